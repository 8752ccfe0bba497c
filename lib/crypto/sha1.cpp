// The SHA-1 compression of one block, with the message schedule kept in a
// ring of sixteen words.
#include "nolvo/sha1.h"

#include "nolvo/bitops.h"
#include "nolvo/export.h"

void sha1_init(u32 *state) {
  state[0] = 0x67452301u;
  state[1] = 0xefcdab89u;
  state[2] = 0x98badcfeu;
  state[3] = 0x10325476u;
  state[4] = 0xc3d2e1f0u;
}
EXPORT_SYMBOL(sha1_init);

// w is the caller's scratch space of at least 16 words. It still holds words derived from the
// message on return, so clearing it is up to the caller.
void sha1_transform(u32 *state, const u8 *data, u32 *w) {
  for (int i = 0; i < 16; i++)
    w[i] = (u32)data[4 * i] << 24 | (u32)data[4 * i + 1] << 16 | (u32)data[4 * i + 2] << 8 | data[4 * i + 3];
  u32 a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int t = 0; t < 80; t++) {
    u32 wt;
    if (t < 16) {
      wt = w[t];
    } else {
      // Modulo 16 the indices mean t-3, t-8, t-14 and t-16. At t = 16 they are w[13], w[8], w[2]
      // and w[0], and the new word then replaces w[0], which no later step needs.
      wt = rol32(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
      w[t & 15] = wt;
    }
    u32 f, k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5a827999u;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ed9eba1u;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8f1bbcdcu;
    } else {
      f = b ^ c ^ d;
      k = 0xca62c1d6u;
    }
    // Computed before the shift below, because it needs the old a and e.
    u32 temp = rol32(a, 5) + f + e + k + wt;
    e = d;
    d = c;
    c = rol32(b, 30);
    b = a;
    a = temp;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}
EXPORT_SYMBOL(sha1_transform);
