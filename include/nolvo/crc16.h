// The 16-bit CRC of polynomial 0x8005, least significant bit first.  Only
// the running value is updated: seeds and inversions are the caller's.
#pragma once

#include "nolvo/types.h"

extern const u16 crc16_table[256];

u16 crc16(u16 crc, const u8 *buffer, size_t len);
