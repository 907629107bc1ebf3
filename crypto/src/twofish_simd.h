// Twofish on vector units: as many whole groups of blocks as the processor's
// vectors take; returns how many blocks were done (0 where none apply).
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/twofish.h"

size_t twofish_simd_blocks(const twofish_ctx* ctx, const uint8_t* in, uint8_t* out, size_t n, bool encrypt);

// The two ways it has: AVX-512 gathers of the MDS-folded tables (groups of
// 16 blocks), and AVX-512 VBMI and GFNI byte permutes (groups of 16, the
// caller checks twofish_vbmi_present()).
size_t twofish_gather_blocks(const twofish_ctx* ctx, const uint8_t* in, uint8_t* out, size_t n, bool encrypt);
bool twofish_vbmi_present();
size_t twofish_vbmi_blocks(const twofish_ctx* ctx, const uint8_t* in, uint8_t* out, size_t n, bool encrypt);
