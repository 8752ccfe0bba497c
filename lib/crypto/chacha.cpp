// The ChaCha permutation: alternating column and diagonal rounds of the
// quarter-round (rotations 16, 12, 8, 7), two rounds per iteration.
#include "nolvo/chacha.h"
#include "nolvo/bitops.h"
#include "nolvo/bug.h"
#include "nolvo/string.h"

namespace {

#define QR(a, b, c, d)                                         \
  do {                                                         \
    a += b; d = rol32(d ^ a, 16);                              \
    c += d; b = rol32(b ^ c, 12);                              \
    a += b; d = rol32(d ^ a, 8);                               \
    c += d; b = rol32(b ^ c, 7);                               \
  } while (0)

// Each pass does a column round and a diagonal round, so rounds has to be even; 13 would run 14.
void chacha_permute(u32 *x, int rounds) {
  WARN_ON(rounds != 20 && rounds != 12);
  for (int i = 0; i < rounds; i += 2) {
    QR(x[0], x[4], x[8], x[12]);
    QR(x[1], x[5], x[9], x[13]);
    QR(x[2], x[6], x[10], x[14]);
    QR(x[3], x[7], x[11], x[15]);
    QR(x[0], x[5], x[10], x[15]);
    QR(x[1], x[6], x[11], x[12]);
    QR(x[2], x[7], x[8], x[13]);
    QR(x[3], x[4], x[9], x[14]);
  }
}

#undef QR

} // namespace

void chacha_block_generic(u32 *state, u8 *stream, int rounds) {
  u32 x[16];
  memcpy(x, state, sizeof(x));
  chacha_permute(x, rounds);
  // Adding the input words back keeps the block from being undone by running the permutation
  // backwards.
  for (int i = 0; i < 16; i++) x[i] += state[i];
  memcpy(stream, x, sizeof(x));  // little-endian words
  memzero_explicit(x, sizeof(x));
  // Advancing the counter here lets successive calls yield successive keystream blocks. It wraps
  // from 0xffffffff to 0 and leaves state[13] alone.
  state[12]++;
}

void hchacha_block_generic(const u32 *state, u32 *out, int rounds) {
  u32 x[16];
  memcpy(x, state, sizeof(x));
  chacha_permute(x, rounds);
  memcpy(&out[0], &x[0], 16);
  // The subkey is words 0-3 and 12-15 of the permuted state, without adding the input back; state
  // is not changed, so no counter moves.
  memcpy(&out[4], &x[12], 16);
  memzero_explicit(x, sizeof(x));
}
