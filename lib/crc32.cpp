// The 32-bit CRCs, one table lookup per byte, and the shift of a running
// value over a run of zero bytes by polynomial multiplication.
#include "nolvo/crc32.h"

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

inline u32 crc_reflected(const crc32_tab &t, u32 crc, const u8 *p, size_t len) {
  while (len--) crc = (crc >> 8) ^ t.v[(crc ^ *p++) & 0xff];
  return crc;
}

// x * y modulo the polynomial, both in reflected form.
u32 gf2_multiply(u32 x, u32 y, u32 modulus) {
  u32 product = x & 1 ? y : 0;
  for (int i = 0; i < 31; i++) {
    product = (product >> 1) ^ (product & 1 ? modulus : 0);
    x >>= 1;
    product ^= x & 1 ? y : 0;
  }
  return product;
}

u32 crc_shift(u32 crc, size_t len, u32 poly) {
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

} // namespace

u32 crc32_le(u32 crc, const void *p, size_t len) { return crc_reflected(crc32_table_le, crc, (const u8 *)p, len); }
u32 __crc32c_le(u32 crc, const void *p, size_t len) { return crc_reflected(crc32c_table_le, crc, (const u8 *)p, len); }

u32 crc32_be(u32 crc, const void *p, size_t len) {
  const u8 *b = (const u8 *)p;
  while (len--) crc = (crc << 8) ^ crc32_table_be.v[(crc >> 24) ^ *b++];
  return crc;
}

u32 crc32_le_shift(u32 crc, size_t len) { return crc_shift(crc, len, CRC32_POLY_LE); }
u32 __crc32c_le_shift(u32 crc, size_t len) { return crc_shift(crc, len, CRC32C_POLY_LE); }
