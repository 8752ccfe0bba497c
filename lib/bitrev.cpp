// The byte bit-reversal table, built at compile time.
#include "nolvo/bitrev.h"
#include "nolvo/export.h"

namespace {
// Wrapping the array in a struct lets a constexpr function return it by value.
struct rev_table {
  u8 v[256];
};

constexpr rev_table make_rev_table() {
  rev_table t{};
  for (unsigned int i = 0; i < 256; i++) {
    unsigned int r = 0;
    // Bit b of i lands at bit 7 - b: 0x12 has bits 1 and 4 set, which become bits 6 and 3, 0x48.
    for (unsigned int b = 0; b < 8; b++)
      if (i & (1u << b)) r |= 0x80u >> b;
    t.v[i] = (u8)r;
  }
  return t;
}

constexpr rev_table rev = make_rev_table();
static_assert(rev.v[0x01] == 0x80 && rev.v[0x0f] == 0xf0 && rev.v[0xa5] == 0xa5 && rev.v[0x12] == 0x48);
} // namespace

#define ROW(n) rev.v[n], rev.v[n + 1], rev.v[n + 2], rev.v[n + 3], rev.v[n + 4], rev.v[n + 5], rev.v[n + 6], rev.v[n + 7]
// 32 entries per use, so the eight starts 0 to 224 fill the table.
#define ROWS(n) ROW(n), ROW(n + 8), ROW(n + 16), ROW(n + 24)
const u8 byte_rev_table[256] = {ROWS(0),   ROWS(32),  ROWS(64),  ROWS(96),
                                ROWS(128), ROWS(160), ROWS(192), ROWS(224)};
EXPORT_SYMBOL(byte_rev_table);
