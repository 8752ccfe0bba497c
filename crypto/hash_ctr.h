// What the AEAD templates built from a keyed hash and a counter mode share
// (GCM's GHASH, CCM's CBC-MAC): the two spawns of an instance, the two
// transforms of a tfm, their set-up and release, the counter-mode check and
// the instance description.
#pragma once

#include "crypto/aead.h"
#include "crypto/hash.h"
#include "crypto/skcipher.h"

struct hash_ctr_spawns {
  struct crypto_skcipher_spawn ctr;
  struct crypto_ahash_spawn hash;
};

struct hash_ctr_tfms {
  struct crypto_skcipher *ctr;
  struct crypto_ahash *hash;
};

// Spawns both transforms into the tfm's context and sizes its requests:
// `subreq_offset` bytes of the template's own request context, then room
// for the larger of the two inner requests.
int hash_ctr_init_tfm(struct crypto_aead *tfm, unsigned int subreq_offset);
void hash_ctr_exit_tfm(struct crypto_aead *tfm);
// Drops both spawns and frees the instance.
void hash_ctr_free(struct aead_instance *inst);
// Grabs the counter mode, which must be ctr() of a 16-byte block cipher.
int hash_ctr_grab_ctr(struct aead_instance *inst, const char *ctr_name, u32 mask, struct skcipher_alg **ctr);
// Names the instance "KIND(<cipher>)" and "BASE(<ctr driver>,<hash driver>)"
// and fills what the two inner algorithms decide: priority, block size 1,
// alignment, chunk size, 16-byte tags, the context and the tfm slots.
int hash_ctr_describe(struct aead_instance *inst, const char *kind, const char *base, struct hash_alg_common *hash,
                      struct skcipher_alg *ctr);
