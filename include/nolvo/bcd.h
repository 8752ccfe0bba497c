// Packed binary-coded decimal: one decimal digit per nibble of a byte.
#pragma once

#include "nolvo/compiler.h"

unsigned _bcd2bin(unsigned char val) __attribute__((const));
unsigned char _bin2bcd(unsigned val) __attribute__((const));

// Constants are converted at compile time; other values call the routines.
#define bcd2bin(x) \
  (__builtin_constant_p((u8)(x)) ? ((u8)(x) & 0x0f) + ((u8)(x) >> 4) * 10 : _bcd2bin(x))
#define bin2bcd(x) \
  (__builtin_constant_p(x) ? (unsigned char)((((x) / 10) << 4) + (x) % 10) : _bin2bcd(x))
