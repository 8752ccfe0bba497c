// Bit reversal: byte_rev_table[i] is i with its 8 bits in reverse order;
// the wider reversals swap the bytes and reverse each through the table.
#pragma once

#include "nolvo/types.h"

extern const u8 byte_rev_table[256];

static inline u8 bitrev8(u8 x) { return byte_rev_table[x]; }
static inline u16 bitrev16(u16 x) { return (u16)(bitrev8((u8)(x & 0xff)) << 8 | bitrev8((u8)(x >> 8))); }
static inline u32 bitrev32(u32 x) { return (u32)bitrev16((u16)(x & 0xffff)) << 16 | bitrev16((u16)(x >> 16)); }
