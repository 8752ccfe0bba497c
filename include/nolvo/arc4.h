// The ARC4 (RC4) stream cipher, for loadable modules.
#pragma once

#include "nolvo/types.h"

struct arc4_ctx {
  u32 S[256];
  u32 x, y;
};
static_assert(sizeof(arc4_ctx) == 1032);

int arc4_setkey(struct arc4_ctx *ctx, const u8 *in_key, unsigned int key_len);
void arc4_crypt(struct arc4_ctx *ctx, u8 *out, const u8 *in, unsigned int len);
