// The shared half of the ESP forms of an inner AEAD.
#include "esp_aead.h"
#include "internal.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

// With saltlen 4, a 20-byte key yields a 16-byte inner key and the salt from bytes 16 to 19. The
// salt is stored before the inner setkey runs, so it has changed even when that fails.
int esp_setkey_salted(struct crypto_aead *parent, struct crypto_aead *child, u8 *nonce, unsigned int saltlen,
                      const u8 *key, unsigned int keylen) {
  if (keylen < saltlen) return -EINVAL;
  keylen -= saltlen;
  memcpy(nonce, key + keylen, saltlen);
  crypto_aead_clear_flags(child, CRYPTO_TFM_REQ_MASK);
  crypto_aead_set_flags(child, crypto_aead_get_flags(parent) & CRYPTO_TFM_REQ_MASK);
  return crypto_aead_setkey(child, key, keylen);
}

// Reads the parent's context as an esp_ctx, so it suits just those forms that use that layout.
int esp_setauthsize(struct crypto_aead *parent, unsigned int authsize) {
  struct esp_ctx *ctx = (struct esp_ctx *)crypto_aead_ctx(parent);
  if (authsize != 8 && authsize != 12 && authsize != 16) return -EINVAL;
  return crypto_aead_setauthsize(ctx->child, authsize);
}

// `assoclen` must have been checked by the caller, as 8 is subtracted from it here: 16 leaves an
// 8-byte header, 20 leaves 12. `iv` and `hdr` must outlive the call, since the subrequest keeps
// pointing at them.
struct aead_request *esp_subrequest(struct aead_request *req, u8 *iv, u8 *hdr) {
  struct esp_req_ctx *rctx = (struct esp_req_ctx *)aead_request_ctx(req);
  struct esp_ctx *ctx = (struct esp_ctx *)crypto_aead_ctx(crypto_aead_reqtfm(req));
  struct aead_request *subreq = &rctx->subreq;
  scatterwalk_map_and_copy(hdr, req->src, 0, req->assoclen - 8, 0);

  // Entry 0 is the header copy. If the payload starts inside a list entry, scatterwalk_ffwd builds
  // entries 1 and 2 itself; if it starts on an entry boundary, it returns that entry and sg_chain
  // turns entry 1 into a link to it.
  sg_init_table(rctx->src, 3);
  crypto_sg_set_buf(rctx->src, hdr, req->assoclen - 8);
  struct scatterlist *sg = scatterwalk_ffwd(rctx->src + 1, req->src, req->assoclen);
  if (sg != rctx->src + 1) sg_chain(rctx->src, 2, sg);
  if (req->src != req->dst) {
    sg_init_table(rctx->dst, 3);
    crypto_sg_set_buf(rctx->dst, hdr, req->assoclen - 8);
    sg = scatterwalk_ffwd(rctx->dst + 1, req->dst, req->assoclen);
    if (sg != rctx->dst + 1) sg_chain(rctx->dst, 2, sg);
  }
  aead_request_set_tfm(subreq, ctx->child);
  aead_request_set_callback(subreq, req->base.flags, req->base.complete, req->base.data);
  // In place both sides get the same list, so the inner AEAD sees an in-place request too. The
  // length is passed unchanged and so still includes the tag when decrypting.
  aead_request_set_crypt(subreq, rctx->src, req->src == req->dst ? rctx->src : rctx->dst, req->cryptlen, iv);
  aead_request_set_ad(subreq, req->assoclen - 8);
  return subreq;
}

int esp_init_child(struct crypto_aead *tfm, struct crypto_aead **child, unsigned int rctx_size,
                   unsigned int iv_room) {
  struct crypto_aead_spawn *spawn = (struct crypto_aead_spawn *)aead_instance_ctx(aead_alg_instance(tfm));
  struct crypto_aead *aead = crypto_spawn_aead(spawn);
  if (IS_ERR(aead)) return (int)PTR_ERR(aead);
  *child = aead;
  unsigned int align = crypto_aead_alignmask(aead) & ~7u;
  // With rctx_size 168, an inner request size of 100, a mask of 15 and iv_room 24 this is 168 +
  // 104 + 8 + 24 = 304 bytes.
  crypto_aead_set_reqsize(tfm, rctx_size + ((crypto_aead_reqsize(aead) + 7) & ~7u) + align + iv_room);
  return 0;
}

void esp_exit_tfm(struct crypto_aead *tfm) { crypto_free_aead(((struct esp_ctx *)crypto_aead_ctx(tfm))->child); }

static void esp_free_instance(struct aead_instance *inst) {
  crypto_drop_aead((struct crypto_aead_spawn *)aead_instance_ctx(inst));
  kfree(inst);
}

// Returns an instance or an error pointer, never null; on failure everything taken here has
// already been released.
struct aead_instance *esp_alloc_instance(struct crypto_template_rec *tmpl, struct crypto_attr **tb,
                                         unsigned int ctxsize, unsigned int inner_ivsize) {
  u32 mask;
  int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_AEAD, &mask);
  if (err) return (struct aead_instance *)ERR_PTR(err);
  struct aead_instance *inst =
      (struct aead_instance *)kzalloc(sizeof(*inst) + sizeof(struct crypto_aead_spawn), GFP_KERNEL);
  if (!inst) return (struct aead_instance *)ERR_PTR(-ENOMEM);
  inst->free = esp_free_instance;
  struct crypto_aead_spawn *spawn = (struct crypto_aead_spawn *)aead_instance_ctx(inst);
  struct aead_alg *alg;
  err = crypto_grab_aead(spawn, aead_crypto_instance(inst), crypto_attr_alg_name(tb[1]), 0, mask);
  if (err) goto err_free_inst;
  alg = crypto_spawn_aead_alg(spawn);
  // The inner algorithm must have the IV size of its mode and be a stream cipher.
  err = -EINVAL;
  if (alg->ivsize != inner_ivsize || alg->base.cra_blocksize != 1) goto err_free_inst;
  err = -ENAMETOOLONG;
  if (snprintf(inst->alg.base.cra_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl->name, alg->base.cra_name) >=
      CRYPTO_MAX_ALG_NAME)
    goto err_free_inst;
  if (snprintf(inst->alg.base.cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl->name,
               alg->base.cra_driver_name) >= CRYPTO_MAX_ALG_NAME)
    goto err_free_inst;
  inst->alg.base.cra_priority = alg->base.cra_priority;
  inst->alg.base.cra_blocksize = 1;
  inst->alg.base.cra_alignmask = alg->base.cra_alignmask;
  inst->alg.base.cra_ctxsize = ctxsize;
  inst->alg.ivsize = 8;
  inst->alg.chunksize = alg->chunksize;
  inst->alg.maxauthsize = alg->maxauthsize;
  return inst;
err_free_inst:
  esp_free_instance(inst);
  return (struct aead_instance *)ERR_PTR(err);
}

// After an error `inst` is gone, and the caller must not touch it again.
int esp_register(struct crypto_template_rec *tmpl, struct aead_instance *inst) {
  int err = aead_register_instance(tmpl, inst);
  if (err) inst->free(inst);
  return err;
}
