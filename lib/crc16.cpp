// The 16-bit CRC, one table lookup per byte.
#include "nolvo/crc16.h"
#include "nolvo/export.h"

namespace {

struct crc16_tab {
  u16 v[256];
};

constexpr crc16_tab make_crc16_table() {
  crc16_tab t{};
  for (unsigned int i = 0; i < 256; i++) {
    u16 c = (u16)i;
    // Bits leave at the low end, so 0xa001 is the polynomial in reflected form; i = 1 passes
    // through 0xa001 and 0xf001 and ends as 0xc0c1.
    for (int b = 0; b < 8; b++) c = (u16)((c & 1) ? (c >> 1) ^ 0xa001u : c >> 1);
    t.v[i] = c;
  }
  return t;
}

constexpr crc16_tab crc16_tab_value = make_crc16_table();
static_assert(crc16_tab_value.v[1] == 0xc0c1 && crc16_tab_value.v[255] == 0x4040);

} // namespace

// A namespace-scope const is internal to its file by default in C++; extern gives the table
// external linkage.
extern const u16 crc16_table[256];
const u16 crc16_table[256] = {
#define R(i) crc16_tab_value.v[i], crc16_tab_value.v[i + 1], crc16_tab_value.v[i + 2], crc16_tab_value.v[i + 3]
#define R16(i) R(i), R(i + 4), R(i + 8), R(i + 12)
    R16(0),   R16(16),  R16(32),  R16(48),  R16(64),  R16(80),  R16(96),  R16(112),
    R16(128), R16(144), R16(160), R16(176), R16(192), R16(208), R16(224), R16(240),
#undef R16
#undef R
};
EXPORT_SYMBOL(crc16_table);

// The value is neither preset nor inverted, so feeding each result back in continues over split
// buffers.
u16 crc16(u16 crc, const u8 *buffer, size_t len) {
  while (len--) crc = (u16)((crc >> 8) ^ crc16_table[(crc ^ *buffer++) & 0xff]);
  return crc;
}
