// Sector encryption: CBC with a per-sector IV and two whitening words under
// a cipher set, 512-byte sectors numbered from the start of the image file.
// All words are little-endian in memory; buffers are changed in place and
// lengths are multiples of the block size (a trailing partial block is left
// as it is).
#pragma once

#include <cstdint>

// IV (2 words for block size 8, 4 for 16) and whitening of one sector.
// Any other block size gives only the first two IV words and zero whitening.
void sector_iv_whitening(uint64_t sector, int32_t block_size, uint32_t* iv, const uint8_t seed[32],
                         uint32_t whitening[2]);

// CBC with whitening over length bytes.  With set != 0 the whole cascade of
// the set is the block cipher and schedules point at the set's first
// schedule; with set == 0 the single cipher `cipher` with its schedule.
void encrypt_buffer_cbc(uint8_t* buf, uint64_t length, const void* schedules, const uint32_t* iv,
                        const uint32_t whitening[2], int32_t set, int32_t cipher);
void decrypt_buffer_cbc(uint8_t* buf, uint32_t length, const void* schedules, const uint32_t* iv,
                        const uint32_t whitening[2], int32_t set, int32_t cipher);

// A buffer under a set by the set's mode, one IV and whitening for the whole
// buffer (the volume header), and its inverse.
void encrypt_buffer(uint8_t* buf, uint64_t length, const void* schedules, const uint32_t* iv,
                    const uint32_t whitening[2], int32_t set);
void decrypt_buffer(uint8_t* buf, uint64_t length, const void* schedules, const uint32_t* iv,
                    const uint32_t whitening[2], int32_t set);

// Consecutive 512-byte sectors, the first numbered `first`.
void encrypt_sectors(uint8_t* buf, uint64_t first, uint64_t count, const void* schedules, const uint8_t seed[32],
                     int32_t set);
// The same read from `in` and written to `out` (the same buffer, or one not
// overlapping it), `in` left as it was.
void encrypt_sectors_to(const uint8_t* in, uint8_t* out, uint64_t first, uint64_t count, const void* schedules,
                        const uint8_t seed[32], int32_t set);
void decrypt_sectors(uint8_t* buf, uint64_t first, uint32_t count, const void* schedules, const uint8_t seed[32],
                     int32_t set);
