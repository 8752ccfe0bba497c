// GHASH, the hash of GCM, as a keyed shash on the 4K multiplication table
// of its key.
#include "crypto/gf128mul.h"
#include "crypto/hash.h"
#include "internal.h"
#include "nolvo/string.h"

// Keeps a running 16-byte value per message, XORs input into it and multiplies it by the key's
// table whenever a block fills up. The table belongs to the transform and is shared by its
// descriptors, while the buffer and the partial-block count live in each descriptor. A key must be
// set before data is hashed, and init must start each message.
#define GHASH_BLOCK_SIZE 16
#define GHASH_DIGEST_SIZE 16

struct ghash_ctx {
  struct gf128mul_4k *gf128;
};

struct ghash_desc_ctx {
  u8 buffer[GHASH_BLOCK_SIZE];
  u32 bytes;  // missing from the pending partial block
};
static_assert(sizeof(ghash_desc_ctx) == 20);

static int ghash_init(struct shash_desc *desc) {
  memset(shash_desc_ctx(desc), 0, sizeof(struct ghash_desc_ctx));
  return 0;
}

static int ghash_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen) {
  struct ghash_ctx *ctx = (struct ghash_ctx *)crypto_shash_ctx(tfm);
  if (keylen != GHASH_BLOCK_SIZE) return -EINVAL;
  // The old table goes before the new one is built. If that allocation fails, the pointer becomes
  // null, so neither a later setkey nor the exit frees the old table twice.
  if (ctx->gf128) gf128mul_free_4k(ctx->gf128);
  be128 k;
  memcpy(&k, key, GHASH_BLOCK_SIZE);
  ctx->gf128 = gf128mul_init_4k_lle(&k);
  memzero_explicit(&k, sizeof(k));
  if (!ctx->gf128) return -ENOMEM;
  return 0;
}

static int ghash_update(struct shash_desc *desc, const u8 *src, unsigned int srclen) {
  struct ghash_desc_ctx *dctx = (struct ghash_desc_ctx *)shash_desc_ctx(desc);
  struct ghash_ctx *ctx = (struct ghash_ctx *)crypto_shash_ctx(desc->tfm);
  u8 *dst = dctx->buffer;
  // With 5 bytes pending, bytes is 11 and input resumes at offset 5. A following 30-byte update
  // uses 11 to finish that block, 16 for a whole one, and leaves 3 pending with bytes at 13.
  if (dctx->bytes) {
    unsigned int n = srclen < dctx->bytes ? srclen : dctx->bytes;
    u8 *pos = dst + (GHASH_BLOCK_SIZE - dctx->bytes);
    dctx->bytes -= n;
    srclen -= n;
    while (n--) *pos++ ^= *src++;
    if (!dctx->bytes) gf128mul_4k_lle((be128 *)dst, ctx->gf128);
  }
  while (srclen >= GHASH_BLOCK_SIZE) {
    crypto_xor(dst, src, GHASH_BLOCK_SIZE);
    gf128mul_4k_lle((be128 *)dst, ctx->gf128);
    src += GHASH_BLOCK_SIZE;
    srclen -= GHASH_BLOCK_SIZE;
  }
  if (srclen) {
    // Set before the loop below counts srclen down.
    dctx->bytes = GHASH_BLOCK_SIZE - srclen;
    while (srclen--) *dst++ ^= *src++;
  }
  return 0;
}

static int ghash_final(struct shash_desc *desc, u8 *dst) {
  struct ghash_desc_ctx *dctx = (struct ghash_desc_ctx *)shash_desc_ctx(desc);
  struct ghash_ctx *ctx = (struct ghash_ctx *)crypto_shash_ctx(desc->tfm);
  // The missing bytes count as zeros, since XOR with zero leaves the buffer as it is. An empty
  // message skips this and yields 16 zero bytes.
  if (dctx->bytes) gf128mul_4k_lle((be128 *)dctx->buffer, ctx->gf128);
  dctx->bytes = 0;
  memcpy(dst, dctx->buffer, GHASH_BLOCK_SIZE);
  return 0;
}

static void ghash_exit_tfm(struct crypto_transform *tfm) {
  struct ghash_ctx *ctx = (struct ghash_ctx *)crypto_tfm_ctx(tfm);
  if (ctx->gf128) gf128mul_free_4k(ctx->gf128);
}

static struct shash_alg ghash_alg = {
    .init = ghash_init,
    .update = ghash_update,
    .final = ghash_final,
    .setkey = ghash_setkey,
    .descsize = sizeof(struct ghash_desc_ctx),
    .digestsize = GHASH_DIGEST_SIZE,
    .base = {.cra_blocksize = GHASH_BLOCK_SIZE,
             .cra_ctxsize = sizeof(struct ghash_ctx),
             .cra_priority = 100,
             .cra_name = "ghash",
             .cra_driver_name = "ghash-generic",
             .cra_exit = ghash_exit_tfm},
};

int ghash_generic_init(void) { return crypto_register_shash(&ghash_alg); }
