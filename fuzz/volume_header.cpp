// The volume header reader: any 512 or 1024 bytes (normal header, then the
// hidden one) under a fixed password.
#include <cstdint>
#include <cstring>

#include "VolumeHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < VOLUME_HEADER_SIZE) return 0;
  const uint8_t* hidden = size >= 2 * VOLUME_HEADER_SIZE ? data + VOLUME_HEADER_SIZE : nullptr;
  CRYPTO_CONTEXT* ctx = nullptr;
  int r = read_volume_header(data, hidden, "fuzz-pass", &ctx);
  if ((r == VOLUME_HEADER_OK || r == VOLUME_HEADER_NEW_VERSION) && ctx) crypto_context_free(ctx);
  return 0;
}
