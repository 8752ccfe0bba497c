// Helpers of the crypto suites: hexadecimal vectors into buffers, and
// scatterlists over a buffer cut at given offsets.
#pragma once

#include "crypto/scatterwalk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace kat {

inline unsigned int hex_len(const char *hex) { return (unsigned int)strlen(hex) / 2; }

inline void hex_to(const char *hex, u8 *out) {
  auto nib = [](char c) { return (u8)(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10); };
  for (; hex[0] && hex[1]; hex += 2) *out++ = (u8)(nib(hex[0]) << 4 | nib(hex[1]));
}

// A zero-filled buffer with room for `extra` more bytes, holding the vector.
inline u8 *unhex(const char *hex, unsigned int extra = 0) {
  u8 *p = (u8 *)kzalloc(hex_len(hex) + extra + 1, GFP_KERNEL);
  if (p) hex_to(hex, p);
  return p;
}

// Up to three entries over buf[0, len), cut at the offsets that lie inside.
inline void sg_split(struct scatterlist *sg, u8 *buf, unsigned int len, unsigned int cut1, unsigned int cut2) {
  unsigned int cuts[4] = {0, 0, 0, 0}, n = 0;
  cuts[n++] = 0;
  if (cut1 > 0 && cut1 < len) cuts[n++] = cut1;
  if (cut2 > cut1 && cut2 < len) cuts[n++] = cut2;
  sg_init_table(sg, n);
  for (unsigned int i = 0; i < n; i++) {
    unsigned int end = i + 1 < n ? cuts[i + 1] : len;
    crypto_sg_set_buf(&sg[i], buf + cuts[i], end - cuts[i]);
  }
}

} // namespace kat
