// The shared half of the hash-and-counter AEAD templates.
#include "hash_ctr.h"
#include "internal.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

// Carries a hash-and-counter instance from set-up to release. hash_ctr_grab_ctr must accept the
// counter mode before hash_ctr_describe builds names from it, because the naming relies on the
// checked "ctr(" prefix. Each transform then gets its own hash and cipher from the instance's
// spawns, and gives them back on exit.
int hash_ctr_init_tfm(struct crypto_aead *tfm, unsigned int subreq_offset) {
  struct hash_ctr_spawns *spawns = (struct hash_ctr_spawns *)aead_instance_ctx(aead_alg_instance(tfm));
  struct hash_ctr_tfms *ctx = (struct hash_ctr_tfms *)crypto_aead_ctx(tfm);
  struct crypto_ahash *hash = crypto_spawn_ahash(&spawns->hash);
  if (IS_ERR(hash)) return (int)PTR_ERR(hash);
  struct crypto_skcipher *ctr = crypto_spawn_skcipher(&spawns->ctr);
  if (IS_ERR(ctr)) {
    // The context is not filled in yet, so the hash has to be released here.
    crypto_free_ahash(hash);
    return (int)PTR_ERR(ctr);
  }
  ctx->ctr = ctr;
  ctx->hash = hash;
  unsigned int align = crypto_aead_alignmask(tfm) & ~7u;
  unsigned int inner = sizeof(struct skcipher_request) + crypto_skcipher_reqsize(ctr);
  unsigned int hinner = sizeof(struct ahash_request) + crypto_ahash_reqsize(hash);
  // Both inner requests share one area, so they cannot be in use at the same time.
  crypto_aead_set_reqsize(tfm, align + subreq_offset + (inner > hinner ? inner : hinner));
  return 0;
}

void hash_ctr_exit_tfm(struct crypto_aead *tfm) {
  struct hash_ctr_tfms *ctx = (struct hash_ctr_tfms *)crypto_aead_ctx(tfm);
  crypto_free_ahash(ctx->hash);
  crypto_free_skcipher(ctx->ctr);
}

void hash_ctr_free(struct aead_instance *inst) {
  struct hash_ctr_spawns *spawns = (struct hash_ctr_spawns *)aead_instance_ctx(inst);
  crypto_drop_skcipher(&spawns->ctr);
  crypto_drop_ahash(&spawns->hash);
  // The spawns lie in the instance's own context, so this comes last.
  kfree(inst);
}

int hash_ctr_grab_ctr(struct aead_instance *inst, const char *ctr_name, u32 mask, struct skcipher_alg **ctr) {
  struct hash_ctr_spawns *spawns = (struct hash_ctr_spawns *)aead_instance_ctx(inst);
  int err = crypto_grab_skcipher(&spawns->ctr, aead_crypto_instance(inst), ctr_name, 0, mask);
  if (err) return err;
  struct skcipher_alg *alg = crypto_spawn_skcipher_alg(&spawns->ctr);
  // On a mismatch the spawn stays held until hash_ctr_free drops it, and *ctr is not written.
  if (strncmp(alg->base.cra_name, "ctr(", 4) != 0 || alg->ivsize != 16 || alg->base.cra_blocksize != 1)
    return -EINVAL;
  *ctr = alg;
  return 0;
}

int hash_ctr_describe(struct aead_instance *inst, const char *kind, const char *base, struct hash_alg_common *hash,
                      struct skcipher_alg *ctr) {
  // Skipping four characters turns "ctr(aes)" into "aes)", which supplies the closing parenthesis.
  // snprintf returns the untruncated length, so a result at or above the limit means the name did
  // not fit.
  if (snprintf(inst->alg.base.cra_name, CRYPTO_MAX_ALG_NAME, "%s(%s", kind, ctr->base.cra_name + 4) >=
      CRYPTO_MAX_ALG_NAME)
    return -ENAMETOOLONG;
  if (snprintf(inst->alg.base.cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s,%s)", base, ctr->base.cra_driver_name,
               hash->base.cra_driver_name) >= CRYPTO_MAX_ALG_NAME)
    return -ENAMETOOLONG;
  inst->alg.base.cra_priority = (hash->base.cra_priority + ctr->base.cra_priority) / 2;
  inst->alg.base.cra_blocksize = 1;
  // Alignment masks are powers of two minus one, so OR gives the stricter: 7 | 15 is 15.
  inst->alg.base.cra_alignmask = hash->base.cra_alignmask | ctr->base.cra_alignmask;
  inst->alg.base.cra_ctxsize = sizeof(struct hash_ctr_tfms);
  inst->alg.chunksize = ctr->chunksize;
  inst->alg.maxauthsize = 16;
  inst->alg.exit = hash_ctr_exit_tfm;
  inst->free = hash_ctr_free;
  return 0;
}
