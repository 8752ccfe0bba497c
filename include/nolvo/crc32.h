// The 32-bit CRCs: IEEE 802.3 (polynomial 0x04C11DB7) least significant bit
// first (crc32_le) and most significant bit first (crc32_be), and
// Castagnoli (0x1EDC6F41) least significant bit first (__crc32c_le).  Only
// the running value is updated: seeds and inversions are the caller's.
#pragma once

#include "nolvo/types.h"

#define CRC32_POLY_LE 0xedb88320u
#define CRC32_POLY_BE 0x04c11db7u
#define CRC32C_POLY_LE 0x82f63b78u

u32 crc32_le(u32 crc, const void *p, size_t len);
u32 crc32_be(u32 crc, const void *p, size_t len);
u32 __crc32c_le(u32 crc, const void *p, size_t len);

// What crc32_le (__crc32c_le) gives for `len` zero bytes, in O(log len).
u32 crc32_le_shift(u32 crc, size_t len);
u32 __crc32c_le_shift(u32 crc, size_t len);
