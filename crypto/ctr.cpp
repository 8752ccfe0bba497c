// Counter mode over a single-block cipher ("ctr"), and the RFC 3686
// construction around a counter-mode skcipher ("rfc3686"): a 4-byte nonce
// from the key, the 8-byte IV and a 32-bit block counter from 1.
#include "bytes.h"
#include "crypto/skcipher.h"
#include "internal.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

#define CTR_RFC3686_NONCE_SIZE 4
#define CTR_RFC3686_IV_SIZE 8
#define CTR_RFC3686_BLOCK_SIZE 16

struct crypto_rfc3686_ctx {
  struct crypto_skcipher *child;
  u8 nonce[CTR_RFC3686_NONCE_SIZE];
};

// `iv` comes first so that aligning the whole context also aligns the IV handed to the child. The
// child's own request context runs on behind `subreq`, which therefore has to stay last.
struct crypto_rfc3686_req_ctx {
  u8 iv[CTR_RFC3686_BLOCK_SIZE];
  struct skcipher_request subreq __attribute__((aligned(8)));
};
static_assert(__builtin_offsetof(crypto_rfc3686_req_ctx, subreq) == 16 && sizeof(crypto_rfc3686_req_ctx) == 56);

// Rounds up to the next multiple of alignmask + 1, which must be a power of two: with mask 15, an
// address ending in 0x03 moves up 13 bytes to one ending in 0x10.
static inline u8 *align_ptr(u8 *p, unsigned long alignmask) {
  return (u8 *)(((unsigned long)p + alignmask) & ~alignmask);
}

// Encrypts successive counter values and XORs them with the data, so the same function also
// decrypts. The counter is advanced in walk.iv, from where the next stretch carries on.
static int crypto_ctr_crypt(struct skcipher_request *req) {
  struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
  struct crypto_transform *cipher = skcipher_cipher_simple(tfm);
  const unsigned int bsize = crypto_tfm_alg_blocksize(cipher);
  unsigned long alignmask = crypto_tfm_alg_alignmask(cipher);
  // Room for a 16-byte block after a shift of up to 15 bytes, so neither the cipher's block size
  // may exceed 16 nor its alignment mask 15.
  u8 stack[16 + 15];
  u8 *keystream = align_ptr(stack, alignmask);
  struct skcipher_walk walk;
  int err = skcipher_walk_virt(&walk, req, false);
  while (walk.nbytes >= bsize) {
    u8 *ctr = (u8 *)walk.iv;
    u8 *src = (u8 *)walk.src.addr, *dst = (u8 *)walk.dst.addr;
    unsigned int nbytes = walk.nbytes;
    // In place the keystream needs a buffer of its own, since writing it to `dst` would destroy
    // the input before the XOR. Out of place it goes directly to `dst` and the source is XORed in.
    if (src == dst) {
      do {
        crypto_cipher_encrypt_one(cipher, keystream, ctr);
        crypto_xor(dst, keystream, bsize);
        crypto_inc(ctr, bsize);
        dst += bsize;
        nbytes -= bsize;
      } while (nbytes >= bsize);
    } else {
      do {
        crypto_cipher_encrypt_one(cipher, dst, ctr);
        crypto_xor(dst, src, bsize);
        crypto_inc(ctr, bsize);
        src += bsize;
        dst += bsize;
        nbytes -= bsize;
      } while (nbytes >= bsize);
    }
    // Hands back the bytes that do not fill a block. From 40 bytes with 16-byte blocks, two blocks
    // are done and 8 bytes are returned to the walk.
    err = skcipher_walk_done(&walk, (int)nbytes);
  }
  if (walk.nbytes) {
    // The final partial block.
    u8 *ctr = (u8 *)walk.iv;
    crypto_cipher_encrypt_one(cipher, keystream, ctr);
    // Uses just the first walk.nbytes bytes of the keystream block; the rest of that block is
    // dropped.
    crypto_xor_cpy((u8 *)walk.dst.addr, keystream, (const u8 *)walk.src.addr, walk.nbytes);
    crypto_inc(ctr, bsize);
    err = skcipher_walk_done(&walk, 0);
  }
  // The keystream would reveal the data it was XORed with, and a plain memset of a dying buffer
  // could be optimised away.
  memzero_explicit(stack, sizeof(stack));
  return err;
}

static int crypto_ctr_create(struct crypto_template_rec *tmpl, struct crypto_attr **tb) {
  struct skcipher_instance *inst = skcipher_alloc_instance_simple(tmpl, tb);
  if (IS_ERR(inst)) return (int)PTR_ERR(inst);
  struct crypto_alg *alg = skcipher_ialg_simple(inst);
  int err = -EINVAL;
  // A whole number of 32-bit counter words.
  if (alg->cra_blocksize < 4 || (alg->cra_blocksize % 4)) goto out_free;
  // To callers this is a stream cipher that takes any length, while chunksize keeps the real block
  // size, the unit in which the counter advances.
  inst->alg.base.cra_blocksize = 1;
  inst->alg.chunksize = alg->cra_blocksize;
  inst->alg.encrypt = crypto_ctr_crypt;
  inst->alg.decrypt = crypto_ctr_crypt;
  err = skcipher_register_instance(tmpl, inst);
  if (!err) return 0;
out_free:
  inst->free(inst);
  return err;
}

// ---- rfc3686 -----------------------------------------------------------

static int crypto_rfc3686_setkey(struct crypto_skcipher *parent, const u8 *key, unsigned int keylen) {
  struct crypto_rfc3686_ctx *ctx = (struct crypto_rfc3686_ctx *)crypto_skcipher_ctx(parent);
  struct crypto_skcipher *child = ctx->child;
  // Checked before the subtraction, which would otherwise wrap. A 20-byte key gives the child
  // bytes 0 to 15 and the nonce bytes 16 to 19.
  if (keylen < CTR_RFC3686_NONCE_SIZE) return -EINVAL;
  memcpy(ctx->nonce, key + (keylen - CTR_RFC3686_NONCE_SIZE), CTR_RFC3686_NONCE_SIZE);
  keylen -= CTR_RFC3686_NONCE_SIZE;
  // Cleared before being set, so that request flags from an earlier call do not linger on the
  // child.
  crypto_skcipher_clear_flags(child, CRYPTO_TFM_REQ_MASK);
  crypto_skcipher_set_flags(child, crypto_skcipher_get_flags(parent) & CRYPTO_TFM_REQ_MASK);
  return crypto_skcipher_setkey(child, key, keylen);
}

// Also serves decryption, since counter mode XORs the same keystream either way; hence the call to
// encrypt at the end.
static int crypto_rfc3686_crypt(struct skcipher_request *req) {
  struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
  struct crypto_rfc3686_ctx *ctx = (struct crypto_rfc3686_ctx *)crypto_skcipher_ctx(tfm);
  unsigned long align = crypto_skcipher_alignmask(tfm);
  struct crypto_rfc3686_req_ctx *rctx =
      (struct crypto_rfc3686_req_ctx *)align_ptr((u8 *)skcipher_request_ctx(req), align);
  struct skcipher_request *subreq = &rctx->subreq;
  u8 *iv = rctx->iv;
  // Layout of the child's IV: nonce in bytes 0 to 3, the caller's IV in 4 to 11, then 00 00 00 01.
  // It lives in the request context because an asynchronous child may still need it after this
  // function has returned.
  memcpy(iv, ctx->nonce, CTR_RFC3686_NONCE_SIZE);
  memcpy(iv + CTR_RFC3686_NONCE_SIZE, req->iv, CTR_RFC3686_IV_SIZE);
  store_be32(iv + CTR_RFC3686_NONCE_SIZE + CTR_RFC3686_IV_SIZE, 1);
  skcipher_request_set_tfm(subreq, ctx->child);
  // The child completes the caller's request directly, so there is no place for work after the
  // encryption.
  skcipher_request_set_callback(subreq, req->base.flags, req->base.complete, req->base.data);
  skcipher_request_set_crypt(subreq, req->src, req->dst, req->cryptlen, iv);
  return crypto_skcipher_encrypt(subreq);
}

static int crypto_rfc3686_init_tfm(struct crypto_skcipher *tfm) {
  struct skcipher_instance *inst = skcipher_alg_instance(tfm);
  struct crypto_skcipher_spawn *spawn = (struct crypto_skcipher_spawn *)skcipher_instance_ctx(inst);
  struct crypto_rfc3686_ctx *ctx = (struct crypto_rfc3686_ctx *)crypto_skcipher_ctx(tfm);
  struct crypto_skcipher *cipher = crypto_spawn_skcipher(spawn);
  if (IS_ERR(cipher)) return (int)PTR_ERR(cipher);
  ctx->child = cipher;
  // Extra room for alignment beyond 8 bytes: a mask of 15 adds 8, a mask of 7 or less adds
  // nothing.
  unsigned long align = crypto_skcipher_alignmask(tfm) & ~7ul;
  crypto_skcipher_set_reqsize(tfm, (unsigned int)(align + sizeof(struct crypto_rfc3686_req_ctx) +
                                                  crypto_skcipher_reqsize(cipher)));
  return 0;
}

static void crypto_rfc3686_exit_tfm(struct crypto_skcipher *tfm) {
  crypto_free_skcipher(((struct crypto_rfc3686_ctx *)crypto_skcipher_ctx(tfm))->child);
}

// The spawn lies in the same allocation, behind the instance, so it must be dropped before the
// memory is freed.
static void crypto_rfc3686_free(struct skcipher_instance *inst) {
  crypto_drop_skcipher((struct crypto_skcipher_spawn *)skcipher_instance_ctx(inst));
  kfree(inst);
}

static int crypto_rfc3686_create(struct crypto_template_rec *tmpl, struct crypto_attr **tb) {
  u32 mask;
  int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_SKCIPHER, &mask);
  if (err) return err;
  struct skcipher_instance *inst =
      (struct skcipher_instance *)kzalloc(sizeof(*inst) + sizeof(struct crypto_skcipher_spawn), GFP_KERNEL);
  if (!inst) return -ENOMEM;
  struct crypto_skcipher_spawn *spawn = (struct crypto_skcipher_spawn *)skcipher_instance_ctx(inst);
  struct skcipher_alg *alg;
  err = crypto_grab_skcipher(spawn, skcipher_crypto_instance(inst), crypto_attr_alg_name(tb[1]), 0, mask);
  if (err) goto err_free_inst;
  alg = crypto_spawn_skcipher_alg(spawn);
  // The inner algorithm must be a counter-mode stream cipher.
  err = -EINVAL;
  // A 16-byte IV leaves room for nonce, IV and counter, and a block size of 1 lets the request
  // length pass through unrounded.
  if (alg->ivsize != CTR_RFC3686_BLOCK_SIZE || alg->base.cra_blocksize != 1) goto err_free_inst;
  err = -ENAMETOOLONG;
  // snprintf returns the length the full name would need, so a result at or above the limit means
  // the name was cut short.
  if (snprintf(inst->alg.base.cra_name, CRYPTO_MAX_ALG_NAME, "rfc3686(%s)", alg->base.cra_name) >=
      CRYPTO_MAX_ALG_NAME)
    goto err_free_inst;
  if (snprintf(inst->alg.base.cra_driver_name, CRYPTO_MAX_ALG_NAME, "rfc3686(%s)", alg->base.cra_driver_name) >=
      CRYPTO_MAX_ALG_NAME)
    goto err_free_inst;
  inst->alg.base.cra_priority = alg->base.cra_priority;
  inst->alg.base.cra_blocksize = 1;
  inst->alg.base.cra_alignmask = alg->base.cra_alignmask;
  inst->alg.ivsize = CTR_RFC3686_IV_SIZE;
  inst->alg.chunksize = alg->chunksize;
  // Callers see key sizes with the nonce included: 16 to 32 bytes for the child become 20 to 36.
  inst->alg.min_keysize = alg->min_keysize + CTR_RFC3686_NONCE_SIZE;
  inst->alg.max_keysize = alg->max_keysize + CTR_RFC3686_NONCE_SIZE;
  inst->alg.setkey = crypto_rfc3686_setkey;
  inst->alg.encrypt = crypto_rfc3686_crypt;
  inst->alg.decrypt = crypto_rfc3686_crypt;
  inst->alg.base.cra_ctxsize = sizeof(struct crypto_rfc3686_ctx);
  inst->alg.init = crypto_rfc3686_init_tfm;
  inst->alg.exit = crypto_rfc3686_exit_tfm;
  inst->free = crypto_rfc3686_free;
  err = skcipher_register_instance(tmpl, inst);
  if (!err) return 0;
err_free_inst:
  crypto_rfc3686_free(inst);
  return err;
}

static struct crypto_template_rec crypto_ctr_tmpls[] = {
    {.create = crypto_ctr_create, .name = "ctr"},
    {.create = crypto_rfc3686_create, .name = "rfc3686"},
};

int crypto_ctr_init(void) { return crypto_register_templates(crypto_ctr_tmpls, ARRAY_SIZE(crypto_ctr_tmpls)); }
