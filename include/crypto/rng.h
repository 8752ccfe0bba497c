// Deterministic random-number generators registered as algorithms, and the
// shared default generator "stdrng".
#pragma once

#include "crypto/algapi.h"

// Wraps generator algorithms so that callers can seed them and draw bytes through a typed
// transform. The algorithm is found from the transform by container_of, and generation calls
// straight into its record. Users of the shared generator take it with crypto_get_default_rng,
// read crypto_default_rng, and give it back with crypto_put_default_rng.
struct crypto_rng;

struct rng_alg {
  int (*generate)(struct crypto_rng *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int dlen);
  int (*seed)(struct crypto_rng *tfm, const u8 *seed, unsigned int slen);
  void (*set_ent)(struct crypto_rng *tfm, const u8 *data, unsigned int len);
  u32 seedsize;
  struct crypto_alg base;
};

struct crypto_rng {
  struct crypto_transform base;
};
// With base at offset 0, the transform and the crypto_rng have the same address, so
// crypto_free_rng passes one address twice.
static_assert(__builtin_offsetof(crypto_rng, base) == 0);

extern const struct crypto_frontend crypto_rng_type;
// The default generator while it exists, else null.
extern struct crypto_rng *crypto_default_rng;

static inline struct crypto_transform *crypto_rng_tfm(struct crypto_rng *tfm) { return &tfm->base; }
static inline struct rng_alg *__crypto_rng_alg(struct crypto_alg *alg) { return container_of(alg, struct rng_alg, base); }
static inline struct rng_alg *crypto_rng_alg(struct crypto_rng *tfm) { return __crypto_rng_alg(tfm->base.__crt_alg); }
static inline void *crypto_rng_ctx(struct crypto_rng *tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline unsigned int crypto_rng_seedsize(struct crypto_rng *tfm) { return crypto_rng_alg(tfm)->seedsize; }

struct crypto_rng *crypto_alloc_rng(const char *alg_name, u32 type, u32 mask);
static inline void crypto_free_rng(struct crypto_rng *tfm) { crypto_destroy_tfm(tfm, crypto_rng_tfm(tfm)); }
int crypto_rng_reset(struct crypto_rng *tfm, const u8 *seed, unsigned int slen);
// Calls the algorithm directly with no check of its own; the result is whatever generate returns.
// src carries optional extra input and dst receives dlen bytes.
static inline int crypto_rng_generate(struct crypto_rng *tfm, const u8 *src, unsigned int slen, u8 *dst,
                                      unsigned int dlen) {
  return crypto_rng_alg(tfm)->generate(tfm, src, slen, dst, dlen);
}
// Draws bytes without extra input, hence the null source with length 0.
static inline int crypto_rng_get_bytes(struct crypto_rng *tfm, u8 *rdata, unsigned int dlen) {
  return crypto_rng_generate(tfm, nullptr, 0, rdata, dlen);
}

// Returns a status and not the generator, which is read from crypto_default_rng after success.
int crypto_get_default_rng(void);
void crypto_put_default_rng(void);
int crypto_del_default_rng(void);

int crypto_register_rng(struct rng_alg *alg);
void crypto_unregister_rng(struct rng_alg *alg);
int crypto_register_rngs(struct rng_alg *algs, int count);
void crypto_unregister_rngs(struct rng_alg *algs, int count);
