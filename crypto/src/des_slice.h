// DES rounds over many blocks at once, bit-sliced.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/des.h"

namespace des_slice {

// Runs the rounds of `passes` keys in turn (each with its direction, 1
// encrypt, 0 decrypt; one initial and one final permutation around them) on
// the leading blocks of b, as many as fill whole steps of 128 or 256 blocks.
// Returns how many blocks it did; the caller does the rest.
size_t blocks(uint8_t* b, size_t n, const des_ctx* const* keys, const int* dirs, int passes);

}  // namespace des_slice
