// The asynchronous hash interface over scatterlist requests: its own
// algorithms, or an shash driven piece by piece through the adapter; a
// result buffer misaligned for the algorithm goes through a saved state.
#include "crypto/hash.h"

#include "internal.h"
#include "nolvo/highmem.h"
#include "nolvo/scatterlist.h"
#include "nolvo/sched.h"
#include "nolvo/seq_file.h"
#include "nolvo/string.h"

// ---- the hash walk -----------------------------------------------------

static int hash_walk_next(struct crypto_hash_walk *walk) {
  // Maps the current page and offers the longest run inside both the entry and that page. A
  // misaligned start is cut at the next boundary: with a mask of 3 and offset 5, the first piece
  // is 3 bytes, so the following one starts aligned. The mapping stays in place until
  // crypto_hash_walk_done.
  unsigned int offset = walk->offset;
  unsigned int nbytes = walk->entrylen < PAGE_SIZE - offset ? walk->entrylen : (unsigned int)PAGE_SIZE - offset;
  walk->data = (char *)kmap_atomic(walk->pg) + offset;
  if (offset & walk->alignmask) {
    unsigned int to_boundary = walk->alignmask + 1 - (offset & walk->alignmask);
    if (nbytes > to_boundary) nbytes = to_boundary;
  }
  walk->entrylen -= nbytes;
  return (int)nbytes;
}

static int hash_walk_new_entry(struct crypto_hash_walk *walk) {
  struct scatterlist *sg = walk->sg;
  // An entry's offset may exceed a page, so whole pages move into the page pointer and the rest
  // becomes the offset. With 4096-byte pages, offset 5000 is page 1, offset 904.
  walk->pg = sg_page(sg) + (sg->offset >> PAGE_SHIFT);
  walk->offset = sg->offset & (PAGE_SIZE - 1);
  walk->entrylen = sg->length;
  // The entry may be longer than what the request still wants hashed. From here on, total counts
  // just the bytes in later entries.
  if (walk->entrylen > walk->total) walk->entrylen = walk->total;
  walk->total -= walk->entrylen;
  return hash_walk_next(walk);
}

// Returns the size of the first piece, or 0 for an empty request, in which case nothing is mapped
// and crypto_hash_walk_done must not be called.
int crypto_hash_walk_first(struct ahash_request *req, struct crypto_hash_walk *walk) {
  walk->total = req->nbytes;
  if (!walk->total) {
    walk->entrylen = 0;
    return 0;
  }
  walk->alignmask = crypto_ahash_alignmask(crypto_ahash_reqtfm(req));
  walk->sg = req->src;
  walk->flags = req->base.flags;
  return hash_walk_new_entry(walk);
}

// Ends the piece in walk->data and moves to the next. Pass 0 after success or the hashing error;
// the result is the next piece's size, 0 at the end, or the error handed in. After a positive
// result the caller owes another call, since a page is mapped.
int crypto_hash_walk_done(struct crypto_hash_walk *walk, int err) {
  unsigned int alignmask = walk->alignmask;
  // Back to the start of the page, which both the unmap and the next offset are counted from.
  walk->data -= walk->offset;
  if (walk->entrylen && (walk->offset & alignmask) && !err) {
    // The misaligned head is done: the rest of the page from the boundary.
    walk->offset = (walk->offset + alignmask) & ~alignmask;
    unsigned int room = (unsigned int)PAGE_SIZE - walk->offset;
    unsigned int nbytes = walk->entrylen < room ? walk->entrylen : room;
    // Nothing is left in this page if the boundary was its end; the code then falls through to the
    // next page.
    if (nbytes) {
      walk->entrylen -= nbytes;
      walk->data += walk->offset;
      return (int)nbytes;
    }
  }
  kunmap_atomic(walk->data);
  // Has to follow the unmap, because code holding an atomic mapping must not sleep.
  if (walk->flags & CRYPTO_TFM_REQ_MAY_SLEEP) _cond_resched();
  // Tested after the unmap, so a hashing error does not leave the page mapped.
  if (err) return err;
  if (walk->entrylen) {
    // Bytes left in the entry continue at the start of its next page.
    walk->offset = 0;
    walk->pg++;
    return hash_walk_next(walk);
  }
  if (!walk->total) return 0;
  walk->sg = sg_next(walk->sg);
  return hash_walk_new_entry(walk);
}

// ---- driving an shash from a request -----------------------------------

int shash_ahash_update(struct ahash_request *req, struct shash_desc *desc) {
  struct crypto_hash_walk walk;
  int nbytes;
  // nbytes changes meaning within each turn: a piece size going into the update, then the update's
  // status, which crypto_hash_walk_done turns into the next size. An error ends the loop as a
  // negative value.
  for (nbytes = crypto_hash_walk_first(req, &walk); nbytes > 0; nbytes = crypto_hash_walk_done(&walk, nbytes))
    nbytes = crypto_shash_update(desc, (const u8 *)walk.data, (unsigned int)nbytes);
  return nbytes;
}

int shash_ahash_finup(struct ahash_request *req, struct shash_desc *desc) {
  struct crypto_hash_walk walk;
  int nbytes = crypto_hash_walk_first(req, &walk);
  // An empty request has no piece to finish with, so the digest comes from final alone.
  if (!nbytes) return crypto_shash_final(desc, req->result);
  do {
    // The last piece goes to finup, which also writes the digest, sparing a separate final call.
    if (crypto_hash_walk_last(&walk))
      nbytes = crypto_shash_finup(desc, (const u8 *)walk.data, (unsigned int)nbytes, req->result);
    else
      nbytes = crypto_shash_update(desc, (const u8 *)walk.data, (unsigned int)nbytes);
    nbytes = crypto_hash_walk_done(&walk, nbytes);
  } while (nbytes > 0);
  return nbytes;
}

// Data lying within one page of the first entry is hashed with a single mapping and one digest
// call. Anything else, an empty request included, goes through init and finup.
int shash_ahash_digest(struct ahash_request *req, struct shash_desc *desc) {
  unsigned int nbytes = req->nbytes;
  struct scatterlist *sg = req->src;
  if (nbytes && sg->offset < PAGE_SIZE) {
    unsigned int fit = (unsigned int)PAGE_SIZE - sg->offset;
    if (sg->length < fit) fit = sg->length;
    // With 4096-byte pages, an entry at offset 4000 offers at most 96 bytes here, even if it is
    // longer.
    if (nbytes <= fit) {
      u8 *data = (u8 *)kmap_atomic(sg_page(sg));
      int err = crypto_shash_digest(desc, data + sg->offset, nbytes, req->result);
      kunmap_atomic(data);
      return err;
    }
  }
  int err = crypto_shash_init(desc);
  return err ? err : shash_ahash_finup(req, desc);
}

// The adapter's transform context holds a single pointer, to the shash that does the work.
static struct crypto_shash **shash_async_ctx(struct ahash_request *req) {
  return (struct crypto_shash **)crypto_ahash_ctx(crypto_ahash_reqtfm(req));
}

static int shash_async_init(struct ahash_request *req) {
  struct shash_desc *desc = (struct shash_desc *)ahash_request_ctx(req);
  // The descriptor lives in the request's context, so init, digest and import, which can each
  // start a hash, must set its transform. Update, final, finup and export rely on that having been
  // done.
  desc->tfm = *shash_async_ctx(req);
  return crypto_shash_init(desc);
}

static int shash_async_update(struct ahash_request *req) {
  return shash_ahash_update(req, (struct shash_desc *)ahash_request_ctx(req));
}

static int shash_async_final(struct ahash_request *req) {
  return crypto_shash_final((struct shash_desc *)ahash_request_ctx(req), req->result);
}

static int shash_async_finup(struct ahash_request *req) {
  return shash_ahash_finup(req, (struct shash_desc *)ahash_request_ctx(req));
}

static int shash_async_digest(struct ahash_request *req) {
  struct shash_desc *desc = (struct shash_desc *)ahash_request_ctx(req);
  desc->tfm = *shash_async_ctx(req);
  return shash_ahash_digest(req, desc);
}

static int shash_async_export(struct ahash_request *req, void *out) {
  return crypto_shash_export((struct shash_desc *)ahash_request_ctx(req), out);
}

static int shash_async_import(struct ahash_request *req, const void *in) {
  struct shash_desc *desc = (struct shash_desc *)ahash_request_ctx(req);
  desc->tfm = *shash_async_ctx(req);
  return crypto_shash_import(desc, in);
}

static int shash_async_setkey(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen) {
  struct crypto_shash *child = *(struct crypto_shash **)crypto_ahash_ctx(tfm);
  int err = crypto_shash_setkey(child, key, keylen);
  // Copies the child's key flag: cleared first, then set again if the child still lacks a key,
  // whatever the return value.
  crypto_ahash_clear_flags(tfm, CRYPTO_TFM_NEED_KEY);
  crypto_ahash_set_flags(tfm, crypto_shash_get_flags(child) & CRYPTO_TFM_NEED_KEY);
  return err;
}

static void crypto_exit_shash_ops_async(struct crypto_transform *tfm) {
  crypto_free_shash(*(struct crypto_shash **)crypto_tfm_ctx(tfm));
}

static int crypto_init_shash_ops_async(struct crypto_transform *tfm) {
  struct crypto_alg *calg = tfm->__crt_alg;
  struct shash_alg *alg = __crypto_shash_alg(calg);
  struct crypto_ahash *crt = __crypto_ahash_cast(tfm);
  struct crypto_shash **ctx = (struct crypto_shash **)crypto_tfm_ctx(tfm);
  // The shash created below is a second transform of the same algorithm and needs a reference of
  // its own. It is put back here just when the creation fails.
  if (!crypto_mod_get(calg)) return -EAGAIN;
  struct crypto_shash *shash = (struct crypto_shash *)crypto_create_tfm_node(calg, &crypto_shash_type, -1);
  if (IS_ERR(shash)) {
    crypto_mod_put(calg);
    return (int)PTR_ERR(shash);
  }
  *ctx = shash;
  tfm->exit = crypto_exit_shash_ops_async;
  crt->init = shash_async_init;
  crt->update = shash_async_update;
  crt->final = shash_async_final;
  crt->finup = shash_async_finup;
  crt->digest = shash_async_digest;
  // A keyless shash keeps the ahash_nosetkey installed by crypto_ahash_init_tfm, so setting a key
  // on it reports -ENOSYS.
  if (crypto_shash_alg_has_setkey(alg)) crt->setkey = shash_async_setkey;
  crt->export_state = shash_async_export;
  crt->import_state = shash_async_import;
  // The new child may already be waiting for a key, and the adapter has to refuse work in the same
  // cases.
  crypto_ahash_set_flags(crt, crypto_shash_get_flags(shash) & CRYPTO_TFM_NEED_KEY);
  // Each request must hold the descriptor and the algorithm's running state behind it.
  crt->reqsize = sizeof(struct shash_desc) + crypto_shash_descsize(shash);
  return 0;
}

// ---- operations --------------------------------------------------------

static int ahash_nosetkey(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen) { return -ENOSYS; }

static inline bool ahash_needs_key(struct crypto_ahash *tfm) {
  return crypto_ahash_get_flags(tfm) & CRYPTO_TFM_NEED_KEY;
}

static void ahash_set_needkey(struct crypto_ahash *tfm) {
  // Hashes that take no key, or can do without one, are not blocked.
  if (tfm->setkey != ahash_nosetkey && !(tfm->base.__crt_alg->cra_flags & CRYPTO_ALG_OPTIONAL_KEY))
    crypto_ahash_set_flags(tfm, CRYPTO_TFM_NEED_KEY);
}

int crypto_ahash_setkey(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen) {
  unsigned long alignmask = crypto_ahash_alignmask(tfm);
  int err;
  if ((unsigned long)key & alignmask) {
    u8 *buffer = (u8 *)kmalloc(keylen + alignmask, GFP_KERNEL);
    if (!buffer) return -ENOMEM;
    u8 *aligned = (u8 *)(((unsigned long)buffer + alignmask) & ~alignmask);
    memcpy(aligned, key, keylen);
    err = tfm->setkey(tfm, aligned, keylen);
    // Wipes the key copy as it frees it.
    kfree_sensitive(buffer);
  } else {
    err = tfm->setkey(tfm, key, keylen);
  }
  if (err) {
    // After a failed attempt the transform counts as keyless even if an earlier key had worked,
    // except where ahash_set_needkey exempts it.
    ahash_set_needkey(tfm);
    return err;
  }
  crypto_ahash_clear_flags(tfm, CRYPTO_TFM_NEED_KEY);
  return 0;
}

int crypto_ahash_init(struct ahash_request *req) {
  struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);
  if (ahash_needs_key(tfm)) return -ENOKEY;
  return tfm->init(req);
}

// Makes no key test of its own; init and import, where a hash starts, have done it.
int crypto_ahash_update(struct ahash_request *req) { return crypto_ahash_reqtfm(req)->update(req); }

int crypto_ahash_export(struct ahash_request *req, void *out) {
  return crypto_ahash_reqtfm(req)->export_state(req, out);
}

int crypto_ahash_import(struct ahash_request *req, const void *in) {
  struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);
  if (ahash_needs_key(tfm)) return -ENOKEY;
  return tfm->import_state(req, in);
}

// The caller's result, completion and flags while the result goes to an
// aligned buffer of ours.
struct ahash_saved_state {
  u8 *result;
  crypto_completion_t complete;
  void *data;
  u32 flags;
  void *ubuf[] __attribute__((aligned(8)));
};

static int ahash_save_req(struct ahash_request *req, crypto_completion_t cplt) {
  struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);
  unsigned long alignmask = crypto_ahash_alignmask(tfm);
  unsigned int ds = crypto_ahash_digestsize(tfm);
  gfp_t gfp = (req->base.flags & CRYPTO_TFM_REQ_MAY_SLEEP) ? GFP_KERNEL : GFP_ATOMIC;
  struct ahash_saved_state *priv =
      (struct ahash_saved_state *)kmalloc(sizeof(*priv) + ds + (alignmask & ~7ul), gfp);
  if (!priv) return -ENOMEM;
  priv->result = req->result;
  priv->complete = req->base.complete;
  priv->data = req->base.data;
  priv->flags = req->base.flags;
  req->result = (u8 *)(((unsigned long)priv->ubuf + alignmask) & ~alignmask);
  req->base.complete = cplt;
  // The completion callbacks receive just the base request, and find the full one again through
  // this pointer.
  req->base.data = req;
  req->priv = priv;
  return 0;
}

static void ahash_restore_req(struct ahash_request *req, int err) {
  struct ahash_saved_state *priv = (struct ahash_saved_state *)req->priv;
  // The caller's buffer is written on success alone; after an error it keeps its old contents.
  if (!err) memcpy(priv->result, req->result, crypto_ahash_digestsize(crypto_ahash_reqtfm(req)));
  req->result = priv->result;
  ahash_request_set_callback(req, priv->flags, priv->complete, priv->data);
  // A null priv marks the saved state as gone, which ahash_def_finup_done1 uses to tell a finished
  // final from a pending one.
  req->priv = nullptr;
  kfree_sensitive(priv);
}

// Tells the caller that a backlogged request has started.
static void ahash_notify_einprogress(struct ahash_request *req) {
  struct ahash_saved_state *priv = (struct ahash_saved_state *)req->priv;
  // A copy on the stack carries the caller's data pointer, because the real request must keep ours
  // until the operation ends.
  struct crypto_async_request oreq = req->base;
  oreq.data = priv->data;
  priv->complete(&oreq, -EINPROGRESS);
}

static void ahash_op_unaligned_done(struct crypto_async_request *req, int err) {
  struct ahash_request *areq = (struct ahash_request *)req->data;
  // This is a progress notice, not the end: the saved state must stay for the completion that
  // follows.
  if (err == -EINPROGRESS) {
    ahash_notify_einprogress(areq);
    return;
  }
  ahash_restore_req(areq, err);
  // After the restore, complete is the caller's own function again.
  areq->base.complete(&areq->base, err);
}

static int crypto_ahash_op(struct ahash_request *req, int (*op)(struct ahash_request *)) {
  unsigned long alignmask = crypto_ahash_alignmask(crypto_ahash_reqtfm(req));
  // An aligned result buffer takes the direct path, with no allocation and no change to the
  // request.
  if (!((unsigned long)req->result & alignmask)) return op(req);
  int err = ahash_save_req(req, ahash_op_unaligned_done);
  if (err) return err;
  err = op(req);
  // The operation is still running and will write to our buffer; ahash_op_unaligned_done restores
  // the request later.
  if (err == -EINPROGRESS || err == -EBUSY) return err;
  ahash_restore_req(req, err);
  return err;
}

int crypto_ahash_final(struct ahash_request *req) { return crypto_ahash_op(req, crypto_ahash_reqtfm(req)->final); }
static int ahash_def_finup(struct ahash_request *req);

int crypto_ahash_finup(struct ahash_request *req) {
  struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);
  // The default finup saves the request itself, its aligned result buffer
  // included; a second saved state around it would be lost when it restores.
  if (tfm->finup == ahash_def_finup) return ahash_def_finup(req);
  return crypto_ahash_op(req, tfm->finup);
}

int crypto_ahash_digest(struct ahash_request *req) {
  struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);
  if (ahash_needs_key(tfm)) return -ENOKEY;
  return crypto_ahash_op(req, tfm->digest);
}

// The finup of an ahash algorithm without one: update, then final.
static void ahash_def_finup_done2(struct crypto_async_request *req, int err) {
  struct ahash_request *areq = (struct ahash_request *)req->data;
  if (err == -EINPROGRESS) return;
  ahash_restore_req(areq, err);
  areq->base.complete(&areq->base, err);
}

// Second half of the default finup, entered once the update has ended, directly or from its
// callback. A failed update skips the final. Any outcome except a pending final restores the
// request before returning.
static int ahash_def_finup_finish1(struct ahash_request *req, int err) {
  if (!err) {
    // Set before final is called, since the completion may arrive before that call returns.
    req->base.complete = ahash_def_finup_done2;
    err = crypto_ahash_reqtfm(req)->final(req);
    if (err == -EINPROGRESS || err == -EBUSY) return err;
  }
  ahash_restore_req(req, err);
  return err;
}

static void ahash_def_finup_done1(struct crypto_async_request *req, int err) {
  struct ahash_request *areq = (struct ahash_request *)req->data;
  if (err == -EINPROGRESS) {
    ahash_notify_einprogress(areq);
    return;
  }
  // A completion callback may run where sleeping is not allowed, so the final must not sleep. The
  // caller's flags are kept in the saved state and come back with the restore.
  areq->base.flags &= ~CRYPTO_TFM_REQ_MAY_SLEEP;
  err = ahash_def_finup_finish1(areq, err);
  if (areq->priv) return;  // the final is still pending
  areq->base.complete(&areq->base, err);
}

// Saves the request even when the result buffer is aligned, because chaining the two steps needs
// the callback slots as well.
static int ahash_def_finup(struct ahash_request *req) {
  int err = ahash_save_req(req, ahash_def_finup_done1);
  if (err) return err;
  err = crypto_ahash_reqtfm(req)->update(req);
  if (err == -EINPROGRESS || err == -EBUSY) return err;
  return ahash_def_finup_finish1(req, err);
}

// ---- transforms and the frontend ---------------------------------------

static void crypto_ahash_exit_tfm(struct crypto_transform *tfm) {
  struct crypto_ahash *hash = __crypto_ahash_cast(tfm);
  __crypto_ahash_alg(tfm->__crt_alg)->exit_tfm(hash);
}

static int crypto_ahash_init_tfm(struct crypto_transform *tfm) {
  struct crypto_ahash *hash = __crypto_ahash_cast(tfm);
  // Installed before the branch, so the shash adapter starts from it too.
  hash->setkey = ahash_nosetkey;
  // An algorithm of another type is treated as an shash and driven through the adapter.
  if (tfm->__crt_alg->cra_type != &crypto_ahash_type) return crypto_init_shash_ops_async(tfm);
  struct ahash_alg *alg = __crypto_ahash_alg(tfm->__crt_alg);
  hash->init = alg->init;
  hash->update = alg->update;
  hash->final = alg->final;
  hash->finup = alg->finup ? alg->finup : ahash_def_finup;
  hash->digest = alg->digest;
  hash->export_state = alg->export_state;
  hash->import_state = alg->import_state;
  if (alg->setkey) {
    hash->setkey = alg->setkey;
    // Has to follow the setkey assignment, as the check looks at that pointer.
    ahash_set_needkey(hash);
  }
  if (alg->exit_tfm) tfm->exit = crypto_ahash_exit_tfm;
  return alg->init_tfm ? alg->init_tfm(hash) : 0;
}

static unsigned int crypto_ahash_extsize(struct crypto_alg *alg) {
  // The adapter stores a pointer to its shash here, not the algorithm's own context, which belongs
  // to the child transform.
  if (alg->cra_type != &crypto_ahash_type) return sizeof(struct crypto_shash *);
  return crypto_alg_extsize(alg);
}

static void crypto_ahash_free_instance(struct crypto_instance_rec *inst) {
  struct ahash_instance *ahash = container_of(inst, struct ahash_instance, s.base);
  ahash->free(ahash);
}

static void crypto_ahash_show(struct seq_file *m, struct crypto_alg *alg) {
  seq_printf(m, "type         : ahash\n");
  seq_printf(m, "async        : %s\n", (alg->cra_flags & CRYPTO_ALG_ASYNC) ? "yes" : "no");
  seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
  seq_printf(m, "digestsize   : %u\n", __crypto_hash_alg_common(alg)->digestsize);
}

// Unlike the frontend of a single type, this one also serves shash algorithms, which is why its
// size and init hooks test cra_type.
const struct crypto_frontend crypto_ahash_type = {
    .ctxsize = nullptr,
    .extsize = crypto_ahash_extsize,
    .init = nullptr,
    .init_tfm = crypto_ahash_init_tfm,
    .show = crypto_ahash_show,
    .report = nullptr,
    .free = crypto_ahash_free_instance,
    .type = CRYPTO_ALG_TYPE_AHASH,
    .maskclear = ~CRYPTO_ALG_TYPE_MASK,
    .maskset = CRYPTO_ALG_TYPE_AHASH_MASK,
    .tfmsize = __builtin_offsetof(struct crypto_ahash, base),
};

struct crypto_ahash *crypto_alloc_ahash(const char *alg_name, u32 type, u32 mask) {
  return (struct crypto_ahash *)crypto_alloc_tfm(alg_name, &crypto_ahash_type, type, mask);
}

int crypto_has_ahash(const char *alg_name, u32 type, u32 mask) {
  return crypto_type_has_alg(alg_name, &crypto_ahash_type, type, mask);
}

int crypto_grab_ahash(struct crypto_ahash_spawn *spawn, struct crypto_instance_rec *inst, const char *name, u32 type,
                      u32 mask) {
  // The spawn has to name its frontend first, as the grab call takes none.
  spawn->base.frontend = &crypto_ahash_type;
  return crypto_grab_spawn(&spawn->base, inst, name, type, mask);
}

bool crypto_hash_alg_has_setkey(struct hash_alg_common *halg) {
  struct crypto_alg *alg = &halg->base;
  // The common part is embedded in both kinds of algorithm, so the type must be checked before
  // casting to either.
  if (alg->cra_type != &crypto_ahash_type) return crypto_shash_alg_has_setkey(__crypto_shash_alg(alg));
  return __crypto_ahash_alg(alg)->setkey != nullptr;
}

// ---- registration ------------------------------------------------------

static int ahash_prepare_alg(struct ahash_alg *alg) {
  struct crypto_alg *base = &alg->halg.base;
  // A zero state size is refused, so each algorithm has to declare how much room its exported
  // state takes.
  if (alg->halg.digestsize > HASH_MAX_DIGESTSIZE || alg->halg.statesize > HASH_MAX_STATESIZE ||
      alg->halg.statesize == 0)
    return -EINVAL;
  base->cra_type = &crypto_ahash_type;
  base->cra_flags = (base->cra_flags & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_AHASH;
  return 0;
}

int crypto_register_ahash(struct ahash_alg *alg) {
  int err = ahash_prepare_alg(alg);
  if (err) return err;
  return crypto_register_alg(&alg->halg.base);
}

void crypto_unregister_ahash(struct ahash_alg *alg) { crypto_unregister_alg(&alg->halg.base); }

// On failure the entries registered so far are removed in reverse order, leaving none behind.
int crypto_register_ahashes(struct ahash_alg *algs, int count) {
  for (int i = 0; i < count; i++) {
    int err = crypto_register_ahash(&algs[i]);
    if (err) {
      while (--i >= 0) crypto_unregister_ahash(&algs[i]);
      return err;
    }
  }
  return 0;
}

void crypto_unregister_ahashes(struct ahash_alg *algs, int count) {
  for (int i = count - 1; i >= 0; --i) crypto_unregister_ahash(&algs[i]);
}

int ahash_register_instance(struct crypto_template_rec *tmpl, struct ahash_instance *inst) {
  // crypto_ahash_free_instance calls this hook without testing it, so an instance lacking one is
  // turned away here.
  if (WARN_ON(!inst->free)) return -EINVAL;
  int err = ahash_prepare_alg(&inst->alg);
  if (err) return err;
  return crypto_register_instance(tmpl, &inst->s.base);
}
