// The 32-bit CRCs, one table lookup per byte, and the shift of a running
// value over a run of zero bytes by polynomial multiplication.  The reflected
// CRCs take aligned 32-bit words: the word is folded into the register at
// once and its four bytes are then stepped out through the one table, which
// saves a load, an exclusive-or and a loop test per byte; long buffers go
// as three interleaved runs (see crc_reflected).
#include "nolvo/crc32.h"
#include "nolvo/compiler.h"

namespace {

struct crc32_tab {
  u32 v[256];
};

constexpr crc32_tab make_reflected(u32 poly) {
  crc32_tab t{};
  for (unsigned int i = 0; i < 256; i++) {
    u32 c = i;
    for (int b = 0; b < 8; b++) c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
    t.v[i] = c;
  }
  return t;
}

constexpr crc32_tab make_normal(u32 poly) {
  crc32_tab t{};
  for (unsigned int i = 0; i < 256; i++) {
    u32 c = i << 24;
    for (int b = 0; b < 8; b++) c = (c & 0x80000000u) ? (c << 1) ^ poly : c << 1;
    t.v[i] = c;
  }
  return t;
}

constexpr crc32_tab crc32_table_le = make_reflected(CRC32_POLY_LE);
constexpr crc32_tab crc32c_table_le = make_reflected(CRC32C_POLY_LE);
constexpr crc32_tab crc32_table_be = make_normal(CRC32_POLY_BE);
static_assert(crc32_table_le.v[1] == 0x77073096u && crc32_table_le.v[255] == 0x2d02ef8du);
static_assert(crc32c_table_le.v[1] == 0xf26b8303u && crc32c_table_le.v[255] == 0xad7d5351u);
static_assert(crc32_table_be.v[1] == 0x04c11db7u && crc32_table_be.v[255] == 0xb1f740b4u);

// x * y modulo the polynomial, both in reflected form; straight-line code
// with masks in place of branches.
constexpr u32 gf2_multiply(u32 x, u32 y, u32 modulus) {
  u32 product = (0u - (x & 1)) & y;
#pragma GCC unroll 31
  for (int i = 0; i < 31; i++) {
    product = (product >> 1) ^ ((0u - (product & 1)) & modulus);
    x >>= 1;
    product ^= (0u - (x & 1)) & y;
  }
  return product;
}

constexpr u32 crc_shift(u32 crc, size_t len, u32 poly) {
  // The odd bytes bit by bit, then x^(32 n) by repeated squaring.
  for (size_t i = 0; i < (len & 3) * 8; i++) crc = (crc >> 1) ^ (crc & 1 ? poly : 0);
  size_t n = len / 4;
  u32 power = poly;  // x^32 modulo the polynomial
  while (n) {
    if (n & 1) crc = gf2_multiply(crc, power, poly);
    n >>= 1;
    if (n) power = gf2_multiply(power, power, poly);
  }
  return crc;
}

__always_inline u32 step_byte(const crc32_tab &t, u32 crc) { return (crc >> 8) ^ t.v[crc & 0xff]; }

// Folds the little-endian word at p into the register and steps its bytes.
__always_inline u32 step_word(const crc32_tab &t, u32 crc, const u8 *p) {
  u32 w;
  __builtin_memcpy(&w, p, 4);
  crc ^= w;
  crc = step_byte(t, crc);
  crc = step_byte(t, crc);
  crc = step_byte(t, crc);
  return step_byte(t, crc);
}

// Runs of STRIDE bytes go three at a time as independent registers, so that
// the table loads of one do not wait for those of the others; the CRC being
// linear, the register over a run followed by STRIDE more bytes is that
// register shifted over STRIDE zero bytes (a multiplication by x^(8 STRIDE))
// plus the register of the second run alone, started from 0.
constexpr size_t STRIDE = 256;

template <u32 POLY>
constexpr u32 stride_power = crc_shift(0x80000000u, STRIDE, POLY);  // x^(8 STRIDE); 0x80000000 is 1

template <u32 POLY>
__always_inline u32 crc_reflected(const crc32_tab &t, u32 crc, const u8 *p, size_t len) {
  for (; len && ((uintptr_t)p & 3); len--) crc = step_byte(t, crc ^ *p++);
  for (; len >= 3 * STRIDE; len -= 3 * STRIDE, p += 3 * STRIDE) {
    u32 c1 = 0, c2 = 0;
    for (size_t i = 0; i < STRIDE; i += 4) {
      crc = step_word(t, crc, p + i);
      c1 = step_word(t, c1, p + STRIDE + i);
      c2 = step_word(t, c2, p + 2 * STRIDE + i);
    }
    crc = gf2_multiply(crc, stride_power<POLY>, POLY) ^ c1;
    crc = gf2_multiply(crc, stride_power<POLY>, POLY) ^ c2;
  }
  for (; len >= 16; len -= 16, p += 16) {
    crc = step_word(t, crc, p);
    crc = step_word(t, crc, p + 4);
    crc = step_word(t, crc, p + 8);
    crc = step_word(t, crc, p + 12);
  }
  for (; len >= 4; len -= 4, p += 4) crc = step_word(t, crc, p);
  for (; len; len--) crc = step_byte(t, crc ^ *p++);
  return crc;
}

} // namespace

u32 crc32_le(u32 crc, const void *p, size_t len) { return crc_reflected<CRC32_POLY_LE>(crc32_table_le, crc, (const u8 *)p, len); }
u32 __crc32c_le(u32 crc, const void *p, size_t len) { return crc_reflected<CRC32C_POLY_LE>(crc32c_table_le, crc, (const u8 *)p, len); }

u32 crc32_be(u32 crc, const void *p, size_t len) {
  const u8 *b = (const u8 *)p;
  while (len--) crc = (crc << 8) ^ crc32_table_be.v[(crc >> 24) ^ *b++];
  return crc;
}

u32 crc32_le_shift(u32 crc, size_t len) { return crc_shift(crc, len, CRC32_POLY_LE); }
u32 __crc32c_le_shift(u32 crc, size_t len) { return crc_shift(crc, len, CRC32C_POLY_LE); }
