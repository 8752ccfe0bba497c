// The BLAKE2s hashes of 16, 20, 28 and 32 bytes, keyed or not, as shash
// algorithms on the library's compression.
#include "crypto/hash.h"
#include "internal.h"
#include "nolvo/blake2s.h"
#include "nolvo/string.h"

// Four digest sizes share one set of callbacks. The setkey callback stores the key in the
// transform, init feeds it and the digest size into a state kept in the descriptor, and update and
// final pass that state on to the library. Hashing only reads the transform, so several
// descriptors can share it as long as the key isn't changed meanwhile.
struct blake2s_tfm_ctx {
  u8 key[BLAKE2S_KEY_SIZE];
  u32 keylen;
};
static_assert(sizeof(blake2s_tfm_ctx) == 36);

static int crypto_blake2s_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen) {
  struct blake2s_tfm_ctx *tctx = (struct blake2s_tfm_ctx *)crypto_shash_ctx(tfm);
  // Hashing without a key means not calling setkey, which CRYPTO_ALG_OPTIONAL_KEY permits; a zero
  // length here is an error.
  if (keylen == 0 || keylen > BLAKE2S_KEY_SIZE) return -EINVAL;
  // A shorter key leaves the tail of an earlier one in the array, but init passes keylen along, so
  // only the first keylen bytes count.
  memcpy(tctx->key, key, keylen);
  tctx->keylen = keylen;
  return 0;
}

static int crypto_blake2s_init(struct shash_desc *desc) {
  const struct blake2s_tfm_ctx *tctx = (struct blake2s_tfm_ctx *)crypto_shash_ctx(desc->tfm);
  struct blake2s_state *state = (struct blake2s_state *)shash_desc_ctx(desc);
  // The digest size is a BLAKE2s parameter that changes the initial state, so blake2s-128 isn't a
  // cut-down blake2s-256.
  blake2s_init_key(state, crypto_shash_digestsize(desc->tfm), tctx->key, tctx->keylen);
  return 0;
}

static int crypto_blake2s_update(struct shash_desc *desc, const u8 *in, unsigned int inlen) {
  blake2s_update((struct blake2s_state *)shash_desc_ctx(desc), in, inlen);
  return 0;
}

static int crypto_blake2s_final(struct shash_desc *desc, u8 *out) {
  blake2s_final((struct blake2s_state *)shash_desc_ctx(desc), out);
  return 0;
}

#define BLAKE2S_ALG(name, driver, digest_size)                                                           \
  {                                                                                                    \
    .init = crypto_blake2s_init, .update = crypto_blake2s_update, .final = crypto_blake2s_final,        \
    .setkey = crypto_blake2s_setkey, .descsize = sizeof(struct blake2s_state), .digestsize = digest_size, \
    .base = {.cra_flags = CRYPTO_ALG_OPTIONAL_KEY,                                                     \
             .cra_blocksize = BLAKE2S_BLOCK_SIZE,                                                      \
             .cra_ctxsize = sizeof(struct blake2s_tfm_ctx),                                            \
             .cra_priority = 100,                                                                      \
             .cra_name = name,                                                                         \
             .cra_driver_name = driver},                                                               \
  }

static struct shash_alg blake2s_algs[] = {
    BLAKE2S_ALG("blake2s-128", "blake2s-128-generic", 16),
    BLAKE2S_ALG("blake2s-160", "blake2s-160-generic", 20),
    BLAKE2S_ALG("blake2s-224", "blake2s-224-generic", 28),
    BLAKE2S_ALG("blake2s-256", "blake2s-256-generic", 32),
};

int blake2s_generic_init(void) { return crypto_register_shashes(blake2s_algs, ARRAY_SIZE(blake2s_algs)); }
