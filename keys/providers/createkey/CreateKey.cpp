// mVCreateKey: builds the plain soft-key record of a new account. Sealing
// and storing it are the caller's.
#include <cstring>
#include <type_traits>

#include "KeyRecords.h"
#include "SoftKey.h"

namespace {

// At most 47 characters into a zeroed 48-byte field.
void CopyText47(char* field, const char* text) {
  for (int i = 0; i < 47 && text[i]; ++i) field[i] = text[i];
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int CreateKeyItem(void* out, unsigned outSize, const char* identity,
                                                                    const char* rootKey, int typeByte,
                                                                    const void* block, int blockSize) {
  if (!out || outSize < sizeof(SoftKeyRecord) || !identity || !rootKey || !block || blockSize != 16) return 0;
  if (std::strlen(rootKey) < 47) return 0;
  SoftKeyRecord r;
  std::memset(&r, 0, sizeof r);
  std::memcpy(r.ProvingText, SOFTKEY_PROVING_TEXT, sizeof SOFTKEY_PROVING_TEXT);
  CopyText47(r.RootKey, rootKey);
  CopyText47(r.Identity, identity);
  std::memset(r.Capability, 0xFF, sizeof r.Capability);
  r.Capability[2] = static_cast<BYTE>(typeByte & 0xFF);
  std::memcpy(r.Block, block, sizeof r.Block);
  std::memcpy(out, &r, sizeof r);
  std::memset(&r, 0, sizeof r);
  return static_cast<int>(sizeof r);
}

static_assert(std::is_same_v<decltype(&CreateKeyItem), CREATE_KEY_ITEM>);
