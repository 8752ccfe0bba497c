// The AEAD interface: keys, tag sizes and the needs-key rule around an
// implementation's operations, and the shared parts of IV-generating
// wrapper templates.
#include "crypto/aead.h"

#include "crypto/null.h"
#include "crypto/rng.h"
#include "crypto/skcipher.h"
#include "internal.h"
#include "nolvo/export.h"
#include "nolvo/seq_file.h"
#include "nolvo/sprintf.h"

// Runs the implementation's setkey and keeps CRYPTO_TFM_NEED_KEY in step with the outcome. A
// refused key raises the flag even if an earlier key was accepted, so encrypt and decrypt return
// -ENOKEY until a later call succeeds. If the aligned copy cannot be allocated, the implementation
// is not called and the flag stays as it was.
int crypto_aead_setkey(struct crypto_aead *tfm, const u8 *key, unsigned int keylen) {
  unsigned long alignmask = crypto_aead_alignmask(tfm);
  int err;
  if ((unsigned long)key & alignmask) {
    // The alignmask spare bytes leave room to round the start up: with a mask of 15 and a buffer
    // at 0x1008, the key is placed at 0x1010.
    u8 *buffer = (u8 *)kmalloc(keylen + alignmask, GFP_ATOMIC);
    if (!buffer) return -ENOMEM;
    u8 *aligned = (u8 *)(((unsigned long)buffer + alignmask) & ~alignmask);
    memcpy(aligned, key, keylen);
    err = crypto_aead_alg(tfm)->setkey(tfm, aligned, keylen);
    // The copy is key material, so it is wiped before the memory is released; a plain memset just
    // before a free could be dropped by the compiler.
    memzero_explicit(aligned, keylen);
    kfree(buffer);
  } else {
    err = crypto_aead_alg(tfm)->setkey(tfm, key, keylen);
  }
  if (err) {
    crypto_aead_set_flags(tfm, CRYPTO_TFM_NEED_KEY);
    return err;
  }
  crypto_aead_clear_flags(tfm, CRYPTO_TFM_NEED_KEY);
  return 0;
}

// A zero tag length passes only when the algorithm's maximum is itself zero. With a maximum of 16,
// lengths 1 to 16 get through here, and the implementation's hook may narrow them further.
int crypto_aead_setauthsize(struct crypto_aead *tfm, unsigned int authsize) {
  unsigned int max = crypto_aead_maxauthsize(tfm);
  if (authsize > max || (max && !authsize)) return -EINVAL;
  if (crypto_aead_alg(tfm)->setauthsize) {
    int err = crypto_aead_alg(tfm)->setauthsize(tfm, authsize);
    if (err) return err;
  }
  // Stored after the hook has agreed, so a refused length leaves the previous one in force.
  tfm->authsize = authsize;
  return 0;
}

int crypto_aead_encrypt(struct aead_request *req) {
  struct crypto_aead *aead = crypto_aead_reqtfm(req);
  if (crypto_aead_get_flags(aead) & CRYPTO_TFM_NEED_KEY) return -ENOKEY;
  return crypto_aead_alg(aead)->encrypt(req);
}

int crypto_aead_decrypt(struct aead_request *req) {
  struct crypto_aead *aead = crypto_aead_reqtfm(req);
  if (crypto_aead_get_flags(aead) & CRYPTO_TFM_NEED_KEY) return -ENOKEY;
  // On decryption cryptlen includes the tag. With a 16-byte tag, 15 is refused and 16 is an empty
  // message plus its tag, so an implementation can subtract the tag size without wrapping below
  // zero.
  if (req->cryptlen < crypto_aead_authsize(aead)) return -EINVAL;
  return crypto_aead_alg(aead)->decrypt(req);
}

// ---- transforms and the frontend ---------------------------------------

static void crypto_aead_exit_tfm(struct crypto_transform *tfm) {
  struct crypto_aead *aead = __crypto_aead_cast(tfm);
  // Needs no null test, because crypto_aead_init_tfm installs this function just for algorithms
  // that have an exit hook.
  crypto_aead_alg(aead)->exit(aead);
}

static int crypto_aead_init_tfm(struct crypto_transform *tfm) {
  struct crypto_aead *aead = __crypto_aead_cast(tfm);
  struct aead_alg *alg = crypto_aead_alg(aead);
  // Raised before alg->init runs, so an init hook that changes the flag has the last word.
  crypto_aead_set_flags(aead, CRYPTO_TFM_NEED_KEY);
  // Until crypto_aead_setauthsize is called, the transform uses the longest tag.
  aead->authsize = alg->maxauthsize;
  if (alg->exit) tfm->exit = crypto_aead_exit_tfm;
  return alg->init ? alg->init(aead) : 0;
}

static void crypto_aead_free_instance(struct crypto_instance_rec *inst) {
  // Steps from the embedded generic record out to the AEAD instance around it. The free hook is
  // called untested because aead_register_instance refuses an instance without one.
  struct aead_instance *aead = container_of(inst, struct aead_instance, s.base);
  aead->free(aead);
}

static void crypto_aead_show(struct seq_file *m, struct crypto_alg *alg) {
  struct aead_alg *aead = __crypto_aead_alg(alg);
  seq_printf(m, "type         : aead\n");
  seq_printf(m, "async        : %s\n", (alg->cra_flags & CRYPTO_ALG_ASYNC) ? "yes" : "no");
  seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
  seq_printf(m, "ivsize       : %u\n", aead->ivsize);
  seq_printf(m, "maxauthsize  : %u\n", aead->maxauthsize);
  seq_printf(m, "geniv        : <none>\n");
}

const struct crypto_frontend crypto_aead_type = {
    .ctxsize = nullptr,
    .extsize = crypto_alg_extsize,
    .init = nullptr,
    .init_tfm = crypto_aead_init_tfm,
    .show = crypto_aead_show,
    .report = nullptr,
    .free = crypto_aead_free_instance,
    .type = CRYPTO_ALG_TYPE_AEAD,
    .maskclear = ~CRYPTO_ALG_TYPE_MASK,
    .maskset = CRYPTO_ALG_TYPE_MASK,
    .tfmsize = __builtin_offsetof(struct crypto_aead, base),
};

struct crypto_aead *crypto_alloc_aead(const char *alg_name, u32 type, u32 mask) {
  return (struct crypto_aead *)crypto_alloc_tfm(alg_name, &crypto_aead_type, type, mask);
}

int crypto_grab_aead(struct crypto_aead_spawn *spawn, struct crypto_instance_rec *inst, const char *name, u32 type,
                     u32 mask) {
  // Must be set before the grab: crypto_grab_spawn gets no frontend argument, so the spawn is what
  // carries it.
  spawn->base.frontend = &crypto_aead_type;
  return crypto_grab_spawn(&spawn->base, inst, name, type, mask);
}

// ---- registration ------------------------------------------------------

static int aead_prepare_alg(struct aead_alg *alg) {
  struct crypto_alg *base = &alg->base;
  unsigned int largest = alg->maxauthsize;
  if (alg->ivsize > largest) largest = alg->ivsize;
  if (alg->chunksize > largest) largest = alg->chunksize;
  // One comparison covers all three sizes: a 16-byte tag, a 12-byte IV and a 64-byte chunk are
  // judged by the 64.
  if (largest > MAX_AEAD_SIZES) return -EINVAL;
  // A chunk size of zero means the algorithm did not give one, and the block size stands in.
  if (!alg->chunksize) alg->chunksize = base->cra_blocksize;
  base->cra_type = &crypto_aead_type;
  // Replaces just the type bits; other flags, such as CRYPTO_ALG_ASYNC, survive.
  base->cra_flags = (base->cra_flags & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_AEAD;
  return 0;
}

int crypto_register_aead(struct aead_alg *alg) {
  int err = aead_prepare_alg(alg);
  if (err) return err;
  return crypto_register_alg(&alg->base);
}

void crypto_unregister_aead(struct aead_alg *alg) { crypto_unregister_alg(&alg->base); }

// All or nothing: if entry 2 fails, entries 1 and 0 are unregistered again and the error of entry
// 2 is returned.
int crypto_register_aeads(struct aead_alg *algs, int count) {
  for (int i = 0; i < count; i++) {
    int err = crypto_register_aead(&algs[i]);
    if (err) {
      while (--i >= 0) crypto_unregister_aead(&algs[i]);
      return err;
    }
  }
  return 0;
}

void crypto_unregister_aeads(struct aead_alg *algs, int count) {
  for (int i = count - 1; i >= 0; --i) crypto_unregister_aead(&algs[i]);
}

int aead_register_instance(struct crypto_template_rec *tmpl, struct aead_instance *inst) {
  if (WARN_ON(!inst->free)) return -EINVAL;
  int err = aead_prepare_alg(&inst->alg);
  if (err) return err;
  return crypto_register_instance(tmpl, aead_crypto_instance(inst));
}

// ---- IV-generating wrappers --------------------------------------------

static int aead_geniv_setkey(struct crypto_aead *tfm, const u8 *key, unsigned int keylen) {
  struct aead_geniv_ctx *ctx = (struct aead_geniv_ctx *)crypto_aead_ctx(tfm);
  // Going through the public call gives the child its own alignment handling and key flag; the
  // wrapper's flag follows from the result returned here.
  return crypto_aead_setkey(ctx->child, key, keylen);
}

static int aead_geniv_setauthsize(struct crypto_aead *tfm, unsigned int authsize) {
  struct aead_geniv_ctx *ctx = (struct aead_geniv_ctx *)crypto_aead_ctx(tfm);
  // The child checks the length against its own limit and records it, and the wrapper's copy is
  // stored by the outer call once this succeeds.
  return crypto_aead_setauthsize(ctx->child, authsize);
}

static void aead_geniv_free(struct aead_instance *inst) {
  crypto_drop_aead((struct crypto_aead_spawn *)aead_instance_ctx(inst));
  kfree(inst);
}

// Builds a wrapper instance around the AEAD named in tb[1]. Its encrypt, decrypt, init and exit
// hooks are still null on return, for the calling template to fill in before registering. Failure
// comes back as an ERR_PTR, not as null.
struct aead_instance *aead_geniv_alloc(struct crypto_template_rec *tmpl, struct crypto_attr **tb) {
  u32 mask;
  int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_AEAD, &mask);
  if (err) return (struct aead_instance *)ERR_PTR(err);
  struct aead_instance *inst =
      (struct aead_instance *)kzalloc(sizeof(*inst) + sizeof(struct crypto_aead_spawn), GFP_KERNEL);
  if (!inst) return (struct aead_instance *)ERR_PTR(-ENOMEM);
  // The spawn lives in the instance's context area, which is why the allocation above adds its
  // size.
  struct crypto_aead_spawn *spawn = (struct crypto_aead_spawn *)aead_instance_ctx(inst);
  err = crypto_grab_aead(spawn, aead_crypto_instance(inst), crypto_attr_alg_name(tb[1]), 0, mask);
  if (err) goto err_free;
  {
    struct aead_alg *alg = crypto_spawn_aead_alg(spawn);
    // Each check sets its error first, so the shared exit can report it.
    err = -EINVAL;
    if (alg->ivsize < sizeof(u64)) goto err_free;
    err = -ENAMETOOLONG;
    // snprintf returns the length the full name needs, so a result at or above the limit means it
    // was cut short. Template "a" over "b" gives "a(b)".
    if (snprintf(inst->alg.base.cra_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl->name, alg->base.cra_name) >=
        CRYPTO_MAX_ALG_NAME)
      goto err_free;
    if (snprintf(inst->alg.base.cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl->name,
                 alg->base.cra_driver_name) >= CRYPTO_MAX_ALG_NAME)
      goto err_free;
    inst->alg.base.cra_priority = alg->base.cra_priority;
    inst->alg.base.cra_blocksize = alg->base.cra_blocksize;
    inst->alg.base.cra_alignmask = alg->base.cra_alignmask;
    inst->alg.base.cra_ctxsize = sizeof(struct aead_geniv_ctx);
    inst->alg.setkey = aead_geniv_setkey;
    inst->alg.setauthsize = aead_geniv_setauthsize;
    inst->alg.ivsize = alg->ivsize;
    inst->alg.maxauthsize = alg->maxauthsize;
    inst->free = aead_geniv_free;
    return inst;
  }
err_free:
  // Also reached when the grab itself failed, so the drop then gets the spawn as the zeroed
  // allocation and the failed grab left it.
  aead_geniv_free(inst);
  return (struct aead_instance *)ERR_PTR(err);
}

int aead_init_geniv(struct crypto_aead *aead) {
  struct aead_geniv_ctx *ctx = (struct aead_geniv_ctx *)crypto_aead_ctx(aead);
  struct aead_instance *inst = aead_alg_instance(aead);
  int err = crypto_get_default_rng();
  if (err) return err;
  err = crypto_rng_get_bytes(crypto_default_rng, ctx->salt, crypto_aead_ivsize(aead));
  // The generator is released before the error test, so both outcomes give the reference back.
  crypto_put_default_rng();
  if (err) return err;
  ctx->sknull = crypto_get_default_null_skcipher();
  if (IS_ERR(ctx->sknull)) return (int)PTR_ERR(ctx->sknull);
  struct crypto_aead *child = crypto_spawn_aead((struct crypto_aead_spawn *)aead_instance_ctx(inst));
  if (IS_ERR(child)) {
    // The null cipher was taken just before, and must be given back when the child cannot be
    // created.
    crypto_put_default_null_skcipher();
    return (int)PTR_ERR(child);
  }
  ctx->child = child;
  // Leaves room in each request's context for a nested request to the child together with the
  // child's own request context.
  crypto_aead_set_reqsize(aead, crypto_aead_reqsize(child) + sizeof(struct aead_request));
  return 0;
}

// Undoes what a successful aead_init_geniv still holds; the random generator was already released
// there.
void aead_exit_geniv(struct crypto_aead *tfm) {
  struct aead_geniv_ctx *ctx = (struct aead_geniv_ctx *)crypto_aead_ctx(tfm);
  crypto_free_aead(ctx->child);
  crypto_put_default_null_skcipher();
}

// Modules register AEADs and IV-generating templates, and use AEADs.
EXPORT_SYMBOL(crypto_aead_setkey);
EXPORT_SYMBOL(crypto_aead_setauthsize);
EXPORT_SYMBOL(crypto_aead_encrypt);
EXPORT_SYMBOL(crypto_aead_decrypt);
EXPORT_SYMBOL(crypto_alloc_aead);
EXPORT_SYMBOL(crypto_grab_aead);
EXPORT_SYMBOL(crypto_register_aead);
EXPORT_SYMBOL(crypto_unregister_aead);
EXPORT_SYMBOL(crypto_register_aeads);
EXPORT_SYMBOL(crypto_unregister_aeads);
EXPORT_SYMBOL(aead_register_instance);
EXPORT_SYMBOL(aead_geniv_alloc);
EXPORT_SYMBOL(aead_init_geniv);
EXPORT_SYMBOL(aead_exit_geniv);
