// The non-cryptographic generator.
// Smallest form: a fixed-seed xorshift generator, not unpredictable.
#include "nolvo/random.h"

namespace {

// xorshift64* steps; each stream keeps its own state.
constinit u64 prandom_state = 0xda3e39cb94b95bdbULL;

u64 next(u64 &s) {
  s ^= s >> 12;
  s ^= s << 25;
  s ^= s >> 27;
  return s * 0x2545f4914f6cdd1dULL;
}

void fill(u64 &s, void *buf, size_t n) {
  u8 *p = (u8 *)buf;
  while (n) {
    u64 v = next(s);
    for (int k = 0; k < 8 && n; k++, n--) {
      *p++ = (u8)v;
      v >>= 8;
    }
  }
}

} // namespace

void prandom_bytes(void *buf, size_t n) { fill(prandom_state, buf, n); }
