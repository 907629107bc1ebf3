// The soft-key records that arrive from outside the process: the logon
// hand-over found at the start of the logon channel and a sealed soft-key
// record opened under a password given with the input.
#include <cstdint>
#include <cstring>
#include <string>

#include "KeyRecords.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 160) return 0;
  LogonHandoffRecord handoff;
  std::memcpy(&handoff, data, sizeof handoff);
  if (IsLogonHandoffRecord(&handoff)) {
    // The texts the plug-in copies out end inside their fields.
    if (strnlen(handoff.Account, 32) >= 32 || strnlen(handoff.Password, sizeof handoff.Password) >= 32)
      __builtin_trap();
  }
  std::string password(reinterpret_cast<const char*>(data) + 160, std::min<size_t>(size - 160, 64));
  password = password.substr(0, password.find('\0'));
  SoftKeyRecord plain;
  if (UnsealSoftKeyRecord(data, password.c_str(), &plain)) {
    BYTE sealed[160];
    SealSoftKeyRecord(plain, password.c_str(), sealed);
    SoftKeyRecord again;
    if (!UnsealSoftKeyRecord(sealed, password.c_str(), &again) ||
        std::memcmp(&again.RootKey, &plain.RootKey, sizeof plain.RootKey) != 0)
      __builtin_trap();
  }
  return 0;
}
