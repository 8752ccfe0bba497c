// ARC4: the key schedule and the keystream, x holding the index of the
// next element.
#include "nolvo/arc4.h"
#include "nolvo/export.h"

// Turns the key into a permutation of 0 to 255, then XORs data with bytes drawn from it while
// swapping its elements; x, y and S persist between calls, so successive calls continue one
// keystream.
int arc4_setkey(struct arc4_ctx *ctx, const u8 *in_key, unsigned int key_len) {
  ctx->x = 1;
  ctx->y = 0;
  for (unsigned int i = 0; i < 256; i++) ctx->S[i] = i;
  unsigned int j = 0, k = 0;
  for (unsigned int i = 0; i < 256; i++) {
    u32 a = ctx->S[i];
    j = (j + in_key[k] + a) & 0xff;
    ctx->S[i] = ctx->S[j];
    ctx->S[j] = a;
    if (++k >= key_len) k = 0;
  }
  return 0;
}
EXPORT_SYMBOL(arc4_setkey);

void arc4_crypt(struct arc4_ctx *ctx, u8 *out, const u8 *in, unsigned int len) {
  u32 *const S = ctx->S;
  if (len == 0) return;
  u32 x = ctx->x, y = ctx->y;
  u32 a = S[x];
  y = (y + a) & 0xff;
  u32 b = S[y];
  for (;;) {
    S[y] = a;
    a = (a + b) & 0xff;
    S[x] = b;
    x = (x + 1) & 0xff;
    u32 ta = S[x];
    u32 ty = (y + ta) & 0xff;
    u32 tb = S[ty];
    *out++ = (u8)(*in++ ^ S[a]);
    // Stops before y takes ty: x is already the next index, and the next call adds S[x] to y
    // itself.
    if (--len == 0) break;
    y = ty;
    a = ta;
    b = tb;
  }
  ctx->x = x;
  ctx->y = y;
}
EXPORT_SYMBOL(arc4_crypt);
