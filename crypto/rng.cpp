// The RNG interface and the shared default generator.  No generator is
// built in: "stdrng" exists only once some provider registers one.
#include "crypto/rng.h"

#include "internal.h"
#include "nolvo/export.h"
#include "nolvo/mutex.h"
#include "nolvo/random.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"

// Puts random generators behind crypto_rng handles and keeps one seeded generator for callers to
// share. crypto_get_default_rng creates it on first use under crypto_default_rng_lock; a put only
// lowers the count, so the generator stays allocated for the next user until
// crypto_del_default_rng frees it. Providers come in through crypto_register_rng, which ties their
// algorithm to crypto_rng_type, the frontend crypto_alloc_rng passes when it looks up a name.
static DEFINE_MUTEX(crypto_default_rng_lock);
struct crypto_rng *crypto_default_rng;
// Gets not yet matched by a put, guarded by the lock above. Zero does not mean that the generator
// is gone.
static unsigned int crypto_default_rng_refcnt;

int crypto_rng_reset(struct crypto_rng *tfm, const u8 *seed, unsigned int slen) {
  u8 *buf = nullptr;
  // A null seed with a nonzero length asks for slen random bytes. With a null seed and zero length
  // the algorithm's seed callback gets both as they are.
  if (!seed && slen) {
    buf = (u8 *)kmalloc(slen, GFP_KERNEL);
    if (!buf) return -ENOMEM;
    // Waits until the random pool is ready, so the call can sleep and can fail before the
    // algorithm is touched.
    int err = wait_for_random_bytes();
    if (err) {
      kfree_sensitive(buf);
      return err;
    }
    get_random_bytes(buf, slen);
    seed = buf;
  }
  int err = crypto_rng_alg(tfm)->seed(tfm, seed, slen);
  // buf is still null when the caller supplied the seed, and freeing null does nothing. Otherwise
  // this wipes the seed copy.
  kfree_sensitive(buf);
  return err;
}

static int crypto_rng_init_tfm(struct crypto_transform *tfm) { return 0; }

static void crypto_rng_show(struct seq_file *m, struct crypto_alg *alg) {
  seq_printf(m, "type         : rng\n");
  seq_printf(m, "seedsize     : %u\n", __crypto_rng_alg(alg)->seedsize);
}

const struct crypto_frontend crypto_rng_type = {
    .ctxsize = nullptr,
    .extsize = crypto_alg_extsize,
    .init = nullptr,
    .init_tfm = crypto_rng_init_tfm,
    .show = crypto_rng_show,
    .report = nullptr,
    .free = nullptr,
    .type = CRYPTO_ALG_TYPE_RNG,
    .maskclear = ~CRYPTO_ALG_TYPE_MASK,
    .maskset = CRYPTO_ALG_TYPE_MASK,
    .tfmsize = __builtin_offsetof(struct crypto_rng, base),
};

struct crypto_rng *crypto_alloc_rng(const char *alg_name, u32 type, u32 mask) {
  return (struct crypto_rng *)crypto_alloc_tfm(alg_name, &crypto_rng_type, type, mask);
}

int crypto_get_default_rng(void) {
  mutex_lock(&crypto_default_rng_lock);
  int err = 0;
  if (!crypto_default_rng) {
    struct crypto_rng *rng = crypto_alloc_rng("stdrng", 0, 0);
    if (IS_ERR(rng)) {
      err = (int)PTR_ERR(rng);
      goto unlock;
    }
    err = crypto_rng_reset(rng, nullptr, crypto_rng_seedsize(rng));
    if (err) {
      crypto_free_rng(rng);
      goto unlock;
    }
    // Published only after seeding worked, so a failed first get leaves the pointer null and the
    // next get tries again.
    crypto_default_rng = rng;
  }
  crypto_default_rng_refcnt++;
unlock:
  mutex_unlock(&crypto_default_rng_lock);
  return err;
}

void crypto_put_default_rng(void) {
  mutex_lock(&crypto_default_rng_lock);
  crypto_default_rng_refcnt--;
  mutex_unlock(&crypto_default_rng_lock);
}

int crypto_del_default_rng(void) {
  int err = -EBUSY;
  mutex_lock(&crypto_default_rng_lock);
  // While any get is outstanding the result is -EBUSY and nothing changes. With no generator
  // allocated the call still succeeds.
  if (!crypto_default_rng_refcnt) {
    if (crypto_default_rng) crypto_free_rng(crypto_default_rng);
    crypto_default_rng = nullptr;
    err = 0;
  }
  mutex_unlock(&crypto_default_rng_lock);
  return err;
}

int crypto_register_rng(struct rng_alg *alg) {
  struct crypto_alg *base = &alg->base;
  if (alg->seedsize > 512) return -EINVAL;
  base->cra_type = &crypto_rng_type;
  // Only the type bits are replaced; the provider's other flags survive.
  base->cra_flags = (base->cra_flags & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_RNG;
  return crypto_register_alg(base);
}

void crypto_unregister_rng(struct rng_alg *alg) { crypto_unregister_alg(&alg->base); }

int crypto_register_rngs(struct rng_alg *algs, int count) {
  for (int i = 0; i < count; i++) {
    // All or nothing: if entry 2 fails, entries 1 and 0 are unregistered again, in that order.
    int err = crypto_register_rng(&algs[i]);
    if (err) {
      while (--i >= 0) crypto_unregister_rng(&algs[i]);
      return err;
    }
  }
  return 0;
}

void crypto_unregister_rngs(struct rng_alg *algs, int count) {
  for (int i = count - 1; i >= 0; --i) crypto_unregister_rng(&algs[i]);
}

// Modules provide generators ("stdrng" among them) and use them.
EXPORT_SYMBOL(crypto_default_rng);
EXPORT_SYMBOL(crypto_rng_reset);
EXPORT_SYMBOL(crypto_alloc_rng);
EXPORT_SYMBOL(crypto_get_default_rng);
EXPORT_SYMBOL(crypto_put_default_rng);
EXPORT_SYMBOL(crypto_del_default_rng);
EXPORT_SYMBOL(crypto_register_rng);
EXPORT_SYMBOL(crypto_unregister_rng);
EXPORT_SYMBOL(crypto_register_rngs);
EXPORT_SYMBOL(crypto_unregister_rngs);
