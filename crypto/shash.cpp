// The synchronous hash interface: keys, data and results misaligned for an
// algorithm go through aligned copies; keyed algorithms refuse to hash
// until a key is set.
#include "crypto/hash.h"

#include "internal.h"
#include "nolvo/seq_file.h"
#include "nolvo/string.h"

// Runs synchronous hashes through a per-request shash_desc, checking key state and alignment
// before calling the algorithm's own callbacks. Registration goes through shash_prepare_alg, which
// fills in missing callbacks, so the wrappers can call finup, digest, setkey and the state
// functions without null tests. A transform starts with CRYPTO_TFM_NEED_KEY if its algorithm
// requires a key, and a successful setkey clears it; init, digest and import test the flag, while
// update, final and finup rely on one of those having run first. shash_no_setkey also serves as
// the mark of an algorithm without keys.
static int shash_no_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen) { return -ENOSYS; }

bool crypto_shash_alg_has_setkey(struct shash_alg *alg) { return alg->setkey != shash_no_setkey; }

// An algorithm whose key is optional never gets the flag, so it can hash without one.
static void shash_set_needkey(struct crypto_shash *tfm, struct shash_alg *alg) {
  if (crypto_shash_alg_has_setkey(alg) && !(alg->base.cra_flags & CRYPTO_ALG_OPTIONAL_KEY))
    crypto_shash_set_flags(tfm, CRYPTO_TFM_NEED_KEY);
}

static inline bool shash_needs_key(struct crypto_shash *tfm) {
  return crypto_shash_get_flags(tfm) & CRYPTO_TFM_NEED_KEY;
}

// alignmask is the alignment minus one: with mask 7, an address ending in 0x13 becomes 0x18, and
// an aligned one stays put.
static inline u8 *align_up(u8 *p, unsigned long alignmask) {
  return (u8 *)(((unsigned long)p + alignmask) & ~alignmask);
}

int crypto_shash_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen) {
  struct shash_alg *shash = crypto_shash_alg(tfm);
  unsigned long alignmask = crypto_shash_alignmask(tfm);
  int err;
  if ((unsigned long)key & alignmask) {
    // Counts on kmalloc returning memory aligned to 8 bytes, so only alignment beyond that needs
    // slack: mask 15 adds 8 bytes, mask 7 adds none. GFP_ATOMIC keeps this path from sleeping.
    u8 *buffer = (u8 *)kmalloc(keylen + (alignmask & ~7ul), GFP_ATOMIC);
    if (!buffer) return -ENOMEM;
    u8 *aligned = align_up(buffer, alignmask);
    memcpy(aligned, key, keylen);
    err = shash->setkey(tfm, aligned, keylen);
    // The buffer held a copy of the key, so it is wiped as it is freed.
    kfree_sensitive(buffer);
  } else {
    err = shash->setkey(tfm, key, keylen);
  }
  if (err) {
    // A failed setkey may have left the old key half replaced, so the transform goes back to
    // refusing work until a later setkey succeeds.
    shash_set_needkey(tfm, shash);
    return err;
  }
  crypto_shash_clear_flags(tfm, CRYPTO_TFM_NEED_KEY);
  return 0;
}

int crypto_shash_init(struct shash_desc *desc) {
  if (shash_needs_key(desc->tfm)) return -ENOKEY;
  return crypto_shash_alg(desc->tfm)->init(desc);
}

int crypto_shash_update(struct shash_desc *desc, const u8 *data, unsigned int len) {
  struct shash_alg *shash = crypto_shash_alg(desc->tfm);
  unsigned long alignmask = crypto_shash_alignmask(desc->tfm);
  if (!((unsigned long)data & alignmask)) return shash->update(desc, data, len);
  // The head up to the next boundary through an aligned buffer.
  unsigned int head = (unsigned int)(alignmask + 1 - ((unsigned long)data & alignmask));
  if (head > len) head = len;
  // The array starts on an 8-byte boundary, so with mask 63 aligning skips at most 56 bytes and
  // head is at most 63: 119 bytes in all.
  u8 ubuf[126] __attribute__((aligned(8)));
  u8 *buf = align_up(ubuf, alignmask);
  memcpy(buf, data, head);
  int err = shash->update(desc, buf, head);
  memzero_explicit(buf, head);
  if (err) return err;
  // When the data ends before the boundary, this passes a length of zero, which the algorithm's
  // update must accept.
  return shash->update(desc, data + head, len - head);
}

int crypto_shash_final(struct shash_desc *desc, u8 *out) {
  struct crypto_shash *tfm = desc->tfm;
  struct shash_alg *shash = crypto_shash_alg(tfm);
  unsigned long alignmask = crypto_shash_alignmask(tfm);
  if (!((unsigned long)out & alignmask)) return shash->final(desc, out);
  unsigned int ds = crypto_shash_digestsize(tfm);
  // With mask 63 up to 56 bytes go to alignment, which leaves 71 for the digest.
  u8 ubuf[127] __attribute__((aligned(8)));
  u8 *buf = align_up(ubuf, alignmask);
  int err = shash->final(desc, buf);
  // On failure the caller's buffer stays untouched; the scratch copy is wiped either way.
  if (!err) memcpy(out, buf, ds);
  memzero_explicit(buf, ds);
  return err;
}

// Also installed as the default finup. It goes through the public update and final, which check
// each pointer themselves, so it works for aligned and misaligned arguments alike.
static int shash_finup_unaligned(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out) {
  int err = crypto_shash_update(desc, data, len);
  return err ? err : crypto_shash_final(desc, out);
}

int crypto_shash_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out) {
  struct crypto_shash *tfm = desc->tfm;
  unsigned long alignmask = crypto_shash_alignmask(tfm);
  // ORing the two addresses tests both at once: a low bit set in either one selects the split
  // path.
  if (((unsigned long)data | (unsigned long)out) & alignmask) return shash_finup_unaligned(desc, data, len, out);
  return crypto_shash_alg(tfm)->finup(desc, data, len, out);
}

static int shash_digest_unaligned(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out) {
  int err = crypto_shash_init(desc);
  return err ? err : shash_finup_unaligned(desc, data, len, out);
}

// Calls the algorithm's callbacks directly, since crypto_shash_digest has already checked the key
// and both pointers.
static int shash_default_digest(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out) {
  struct shash_alg *shash = crypto_shash_alg(desc->tfm);
  int err = shash->init(desc);
  return err ? err : shash->finup(desc, data, len, out);
}

int crypto_shash_digest(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out) {
  struct crypto_shash *tfm = desc->tfm;
  unsigned long alignmask = crypto_shash_alignmask(tfm);
  if (shash_needs_key(tfm)) return -ENOKEY;
  if (((unsigned long)data | (unsigned long)out) & alignmask) return shash_digest_unaligned(desc, data, len, out);
  return crypto_shash_alg(tfm)->digest(desc, data, len, out);
}

int crypto_shash_tfm_digest(struct crypto_shash *tfm, const u8 *data, unsigned int len, u8 *out) {
  SHASH_DESC_ON_STACK(desc, tfm);
  desc->tfm = tfm;
  int err = crypto_shash_digest(desc, data, len, out);
  // The hash state follows the descriptor in memory, so both lengths are needed to wipe
  // intermediate state off the stack.
  memzero_explicit(desc, sizeof(*desc) + crypto_shash_descsize(tfm));
  return err;
}

int crypto_shash_export(struct shash_desc *desc, void *out) {
  return crypto_shash_alg(desc->tfm)->export_state(desc, out);
}

int crypto_shash_import(struct shash_desc *desc, const void *in) {
  // Importing stands in for init, so it needs the same key check.
  if (shash_needs_key(desc->tfm)) return -ENOKEY;
  return crypto_shash_alg(desc->tfm)->import_state(desc, in);
}

static int shash_default_export(struct shash_desc *desc, void *out) {
  memcpy(out, shash_desc_ctx(desc), crypto_shash_descsize(desc->tfm));
  return 0;
}

static int shash_default_import(struct shash_desc *desc, const void *in) {
  memcpy(shash_desc_ctx(desc), in, crypto_shash_descsize(desc->tfm));
  return 0;
}

// ---- transforms and the frontend ---------------------------------------

static void crypto_shash_exit_tfm(struct crypto_transform *tfm) {
  struct crypto_shash *hash = __crypto_shash_cast(tfm);
  crypto_shash_alg(hash)->exit_tfm(hash);
}

static int crypto_shash_init_tfm(struct crypto_transform *tfm) {
  struct crypto_shash *hash = __crypto_shash_cast(tfm);
  struct shash_alg *alg = crypto_shash_alg(hash);
  // Set before init_tfm runs, so that the algorithm can change the size for this transform. That
  // is why the limit is checked again afterwards, although registration checked the algorithm's
  // own value.
  hash->descsize = alg->descsize;
  shash_set_needkey(hash, alg);
  // The hook is installed only when the algorithm has an exit_tfm, so crypto_shash_exit_tfm can
  // call it without a test.
  if (alg->exit_tfm) tfm->exit = crypto_shash_exit_tfm;
  if (!alg->init_tfm) return 0;
  int err = alg->init_tfm(hash);
  if (err) return err;
  if (WARN_ON_ONCE(hash->descsize > HASH_MAX_DESCSIZE)) {
    // init_tfm has already succeeded here, so its work is undone before the error is returned.
    if (alg->exit_tfm) alg->exit_tfm(hash);
    return -EINVAL;
  }
  return 0;
}

static void crypto_shash_free_instance(struct crypto_instance_rec *inst) {
  struct shash_instance *shash = container_of(inst, struct shash_instance, s.base);
  shash->free(shash);
}

static void crypto_shash_show(struct seq_file *m, struct crypto_alg *alg) {
  struct shash_alg *salg = __crypto_shash_alg(alg);
  seq_printf(m, "type         : shash\n");
  seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
  seq_printf(m, "digestsize   : %u\n", salg->digestsize);
}

const struct crypto_frontend crypto_shash_type = {
    .ctxsize = nullptr,
    .extsize = crypto_alg_extsize,
    .init = nullptr,
    .init_tfm = crypto_shash_init_tfm,
    .show = crypto_shash_show,
    .report = nullptr,
    .free = crypto_shash_free_instance,
    .type = CRYPTO_ALG_TYPE_SHASH,
    .maskclear = ~CRYPTO_ALG_TYPE_MASK,
    .maskset = CRYPTO_ALG_TYPE_MASK,
    .tfmsize = __builtin_offsetof(struct crypto_shash, base),
};

struct crypto_shash *crypto_alloc_shash(const char *alg_name, u32 type, u32 mask) {
  return (struct crypto_shash *)crypto_alloc_tfm(alg_name, &crypto_shash_type, type, mask);
}

int crypto_grab_shash(struct crypto_shash_spawn *spawn, struct crypto_instance_rec *inst, const char *name, u32 type,
                      u32 mask) {
  // Set first, so the spawn already names its frontend when crypto_grab_spawn runs.
  spawn->base.frontend = &crypto_shash_type;
  return crypto_grab_spawn(&spawn->base, inst, name, type, mask);
}

// ---- registration ------------------------------------------------------

static int shash_prepare_alg(struct shash_alg *alg) {
  struct crypto_alg *base = &alg->base;
  if (alg->digestsize > HASH_MAX_DIGESTSIZE || alg->descsize > HASH_MAX_DESCSIZE ||
      alg->statesize > HASH_MAX_STATESIZE)
    return -EINVAL;
  // Export and import must come as a pair: a custom format on one side could not be read by the
  // default on the other.
  if (!alg->export_state != !alg->import_state) return -EINVAL;
  base->cra_type = &crypto_shash_type;
  base->cra_flags = (base->cra_flags & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_SHASH;
  if (!alg->finup) alg->finup = shash_finup_unaligned;
  if (!alg->digest) alg->digest = shash_default_digest;
  if (!alg->export_state) {
    alg->export_state = shash_default_export;
    alg->import_state = shash_default_import;
    // The default export copies the raw descriptor context, so the exported state is as large as
    // that context.
    alg->statesize = alg->descsize;
  }
  // Must be filled in before any transform exists: crypto_shash_alg_has_setkey compares against
  // this function, and a null pointer would pass for a real setkey.
  if (!alg->setkey) alg->setkey = shash_no_setkey;
  return 0;
}

int crypto_register_shash(struct shash_alg *alg) {
  int err = shash_prepare_alg(alg);
  if (err) return err;
  return crypto_register_alg(&alg->base);
}

void crypto_unregister_shash(struct shash_alg *alg) { crypto_unregister_alg(&alg->base); }

int crypto_register_shashes(struct shash_alg *algs, int count) {
  for (int i = 0; i < count; i++) {
    int err = crypto_register_shash(&algs[i]);
    if (err) {
      while (--i >= 0) crypto_unregister_shash(&algs[i]);
      return err;
    }
  }
  return 0;
}

void crypto_unregister_shashes(struct shash_alg *algs, int count) {
  for (int i = count - 1; i >= 0; --i) crypto_unregister_shash(&algs[i]);
}

int shash_register_instance(struct crypto_template_rec *tmpl, struct shash_instance *inst) {
  // crypto_shash_free_instance calls free without a test, so an instance lacking it is turned away
  // before anything is registered.
  if (WARN_ON(!inst->free)) return -EINVAL;
  int err = shash_prepare_alg(&inst->alg);
  if (err) return err;
  return crypto_register_instance(tmpl, shash_crypto_instance(inst));
}

void shash_free_singlespawn_instance(struct shash_instance *inst) {
  // The spawn lives inside the instance's own memory, so it must be dropped before that memory is
  // freed.
  crypto_drop_spawn((struct crypto_spawn_rec *)shash_instance_ctx(inst));
  kfree(inst);
}
