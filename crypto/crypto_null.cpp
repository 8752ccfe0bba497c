// The null algorithms: a cipher, a compressor and a digest that change
// nothing, "ecb(cipher_null)" that copies, and the shared transform of it.
#include "crypto/null.h"

#include "crypto/hash.h"
#include "crypto/skcipher.h"
#include "internal.h"
#include "nolvo/export.h"
#include "nolvo/mutex.h"
#include "nolvo/string.h"

// Guards the pointer and the count below, which change together: the count is above zero just
// while the pointer is set.
static DEFINE_MUTEX(crypto_default_null_skcipher_lock);
static struct crypto_sync_skcipher *crypto_default_null_skcipher;
static int crypto_default_null_skcipher_refcnt;

// `*dlen` is the room in `dst` on entry and the bytes written on return. With slen 10 and room for
// 8 it returns -EINVAL and leaves both `dst` and `*dlen` alone. Serves compression and
// decompression alike.
static int null_compress(struct crypto_transform *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen) {
  if (slen > *dlen) return -EINVAL;
  memcpy(dst, src, slen);
  *dlen = slen;
  return 0;
}

static int null_init(struct shash_desc *desc) { return 0; }
static int null_update(struct shash_desc *desc, const u8 *data, unsigned int len) { return 0; }
// Leaves `out` untouched, so a caller must not expect bytes to be written there.
static int null_final(struct shash_desc *desc, u8 *out) { return 0; }
static int null_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out) { return 0; }
static int null_digest(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out) { return 0; }
static int null_hash_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen) { return 0; }
static int null_skcipher_setkey(struct crypto_skcipher *tfm, const u8 *key, unsigned int keylen) { return 0; }
static int null_setkey(struct crypto_transform *tfm, const u8 *key, unsigned int keylen) { return 0; }
static void null_crypt(struct crypto_transform *tfm, u8 *dst, const u8 *src) { memcpy(dst, src, NULL_BLOCK_SIZE); }

// Copies one mapped stretch at a time until the walk has none left. An error from starting the
// walk is returned as it is when there is nothing to step through.
static int null_skcipher_crypt(struct skcipher_request *req) {
  struct skcipher_walk walk;
  int err = skcipher_walk_virt(&walk, req, false);
  while (walk.nbytes) {
    // In place both addresses are equal and the data is already where it belongs.
    if (walk.src.addr != walk.dst.addr) memcpy(walk.dst.addr, walk.src.addr, walk.nbytes);
    // The 0 tells the walk that no bytes of this stretch were left over.
    err = skcipher_walk_done(&walk, 0);
  }
  return err;
}

// A descsize of 0 works because none of the handlers touches the descriptor's context.
static struct shash_alg digest_null = {
    .init = null_init,
    .update = null_update,
    .final = null_final,
    .finup = null_finup,
    .digest = null_digest,
    .setkey = null_hash_setkey,
    .descsize = 0,
    .digestsize = NULL_DIGEST_SIZE,
    .base = {.cra_flags = 0,
             .cra_blocksize = NULL_BLOCK_SIZE,
             .cra_name = "digest_null",
             .cra_driver_name = "digest_null-generic"},
};

// Copying is its own inverse, so one function serves both directions.
static struct skcipher_alg skcipher_null = {
    .setkey = null_skcipher_setkey,
    .encrypt = null_skcipher_crypt,
    .decrypt = null_skcipher_crypt,
    .min_keysize = NULL_KEY_SIZE,
    .max_keysize = NULL_KEY_SIZE,
    .ivsize = NULL_IV_SIZE,
    .base = {.cra_blocksize = NULL_BLOCK_SIZE,
             .cra_ctxsize = 0,
             .cra_priority = 100,
             .cra_name = "ecb(cipher_null)",
             .cra_driver_name = "ecb-cipher_null"},
};

static struct crypto_alg null_algs[] = {
    {.cra_flags = CRYPTO_ALG_TYPE_CIPHER,
     .cra_blocksize = NULL_BLOCK_SIZE,
     .cra_ctxsize = 0,
     .cra_name = "cipher_null",
     .cra_driver_name = "cipher_null-generic",
     .cra_u = {.cipher = {.cia_min_keysize = NULL_KEY_SIZE,
                          .cia_max_keysize = NULL_KEY_SIZE,
                          .cia_setkey = null_setkey,
                          .cia_encrypt = null_crypt,
                          .cia_decrypt = null_crypt}}},
    {.cra_flags = CRYPTO_ALG_TYPE_COMPRESS,
     .cra_blocksize = NULL_BLOCK_SIZE,
     .cra_ctxsize = 0,
     .cra_name = "compress_null",
     .cra_driver_name = "compress_null-generic",
     .cra_u = {.compress = {.coa_compress = null_compress, .coa_decompress = null_compress}}},
};

// Returns the one shared transform, allocating it for the first user. Each successful call must be
// paired with one crypto_put_default_null_skcipher.
struct crypto_sync_skcipher *crypto_get_default_null_skcipher(void) {
  struct crypto_sync_skcipher *tfm;
  mutex_lock(&crypto_default_null_skcipher_lock);
  tfm = crypto_default_null_skcipher;
  if (!tfm) {
    tfm = crypto_alloc_sync_skcipher("ecb(cipher_null)", 0, 0);
    // A failed allocation leaves the pointer null and the count unchanged, so the next call tries
    // again; the error pointer is returned through `tfm`.
    if (IS_ERR(tfm)) goto unlock;
    crypto_default_null_skcipher = tfm;
  }
  crypto_default_null_skcipher_refcnt++;
unlock:
  mutex_unlock(&crypto_default_null_skcipher_lock);
  return tfm;
}

// The last user clears the pointer under the lock, so a later get allocates a new transform
// instead of finding the old one. Freeing waits until the lock is released, since no one else can
// reach `tfm` by then.
void crypto_put_default_null_skcipher(void) {
  struct crypto_sync_skcipher *tfm = nullptr;
  mutex_lock(&crypto_default_null_skcipher_lock);
  if (!--crypto_default_null_skcipher_refcnt) {
    tfm = crypto_default_null_skcipher;
    crypto_default_null_skcipher = nullptr;
  }
  mutex_unlock(&crypto_default_null_skcipher_lock);
  if (tfm) crypto_free_sync_skcipher(tfm);
}

// Registers in three steps; on failure the labels fall through and undo the finished steps in
// reverse order, so that either everything is registered or nothing is.
int crypto_null_init(void) {
  int ret = crypto_register_algs(null_algs, ARRAY_SIZE(null_algs));
  if (ret) return ret;
  ret = crypto_register_shash(&digest_null);
  if (ret) goto out_unregister_algs;
  ret = crypto_register_skcipher(&skcipher_null);
  if (ret) goto out_unregister_shash;
  return 0;
out_unregister_shash:
  crypto_unregister_shash(&digest_null);
out_unregister_algs:
  crypto_unregister_algs(null_algs, ARRAY_SIZE(null_algs));
  return ret;
}

// Templates in modules share the null transform.
EXPORT_SYMBOL(crypto_get_default_null_skcipher);
EXPORT_SYMBOL(crypto_put_default_null_skcipher);
