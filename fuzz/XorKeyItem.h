// A key item of the fuzz programs: wraps data keys by XOR with 0xA5.
#pragma once
#include "MrvArchive.h"

namespace fuzz {

class XorKeyItem : public IDataKeyProvider {
 public:
  BOOL Encrypt_Data_Key(const BYTE* in, BYTE* out, DWORD length) override {
    for (DWORD i = 0; i < length; ++i) out[i] = in[i] ^ 0xA5;
    return TRUE;
  }
  BOOL Decrypt_Data_Key(const BYTE* in, BYTE* out, DWORD length) override { return Encrypt_Data_Key(in, out, length); }
};

}  // namespace fuzz
