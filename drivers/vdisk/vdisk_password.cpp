// The password cache and the trial of a volume's headers.
#include <cstring>

#include "vdisk_internal.h"

namespace vexdisk {

// Tries a volume's headers with the given password or, when that is empty, with up to four
// remembered ones. The cache is a ring shared by all volumes, and a password enters it only after
// opening a header with caching requested.
VDISK_PASSWORD_CACHE g_cache;

int open_volume_password(bool cache, const uint8_t* normal, const uint8_t* hidden, const char* password,
                         CRYPTO_CONTEXT** ctx) {
  size_t len = strnlen(password, VDISK_MAX_PASSWORD);
  if (len) {
    int r = read_volume_header(normal, hidden, password, ctx);
    if (r == 0 && cache) {
      bool found = false;
      for (int i = 0; i < 4; ++i)
        if (g_cache.lengths[i] == static_cast<LONG>(len) && std::memcmp(g_cache.passwords[i], password, len) == 0)
          found = true;
      if (!found) {
        int slot = g_cache.next;
        // Wiping the whole slot keeps a shorter password from leaving the tail of the one it
        // replaces.
        secure_wipe(g_cache.passwords[slot], sizeof g_cache.passwords[slot]);
        std::memcpy(g_cache.passwords[slot], password, len);
        g_cache.lengths[slot] = static_cast<LONG>(len);
        g_cache.empty = 0;
        g_cache.next = (slot + 1) % 4;
      }
    }
    return r;
  }
  if (g_cache.empty) return VDISK_ERR_PASSWORD;
  for (int i = 0; i < 4; ++i) {
    if (!g_cache.lengths[i]) continue;
    int r = read_volume_header(normal, hidden, g_cache.passwords[i], ctx);
    // Only a wrong password moves on to the next entry; success or another error ends the search.
    if (r != VDISK_ERR_PASSWORD) return r;
  }
  return VDISK_ERR_PASSWORD;
}

void WipeCache() {
  secure_wipe(&g_cache, sizeof g_cache);
  g_cache.empty = 1;
}

}  // namespace vexdisk
