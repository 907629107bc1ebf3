// Twofish on vector units: as many whole groups of blocks as the processor's
// vectors take; returns how many blocks were done (0 where none apply).
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/twofish.h"

size_t twofish_simd_blocks(const twofish_ctx* ctx, const uint8_t* in, uint8_t* out, size_t n, bool encrypt);

// The same with AVX-512 VBMI and GFNI byte permutes instead of gathers, in
// groups of 32 blocks; the caller checks twofish_vbmi_present().
bool twofish_vbmi_present();
size_t twofish_vbmi_blocks(const twofish_ctx* ctx, const uint8_t* in, uint8_t* out, size_t n, bool encrypt);
