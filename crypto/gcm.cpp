// Galois/Counter Mode: "gcm_base" from a counter-mode skcipher and a GHASH,
// "gcm" from a block cipher's name, "rfc4106" (a salt in the key, an 8-byte
// explicit IV) and "rfc4543" (everything authenticated, nothing
// encrypted).  Every step continues from its inner operation's completion,
// so either inner transform may be asynchronous.
#include "bytes.h"
#include "crypto/aead.h"
#include "crypto/hash.h"
#include "crypto/null.h"
#include "crypto/skcipher.h"
#include "esp_aead.h"
#include "hash_ctr.h"
#include "internal.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

#define GCM_AES_IV_SIZE 12
#define GHASH_BLOCK 16

// The instance holds the counter mode and GHASH (`hash`), a tfm the two
// transforms.
using crypto_gcm_ctx = hash_ctr_tfms;

// `null` is the shared copying transform; each transform holds one reference to it from init to
// exit.
struct crypto_rfc4543_ctx {
  struct crypto_aead *child;
  struct crypto_sync_skcipher *null;
  u8 nonce[4];
};

// The IV area follows the inner request's context, where esp_subreq_iv finds it, so nothing may be
// added behind `subreq`.
struct crypto_rfc4543_req_ctx {
  struct aead_request subreq;
};

// Where the hash of the payload continues.
struct crypto_gcm_ghash_ctx {
  unsigned int cryptlen;
  struct scatterlist *src;
  int (*complete)(struct aead_request *req, u32 flags);
};

// Lives as long as the request. `auth_tag` collects the encrypted first counter block, `iauth_tag`
// first the length block and then the GHASH result.
struct crypto_gcm_req_priv_ctx {
  u8 iv[16];
  u8 auth_tag[16];
  u8 iauth_tag[16];
  struct scatterlist src[3];
  struct scatterlist dst[3];
  struct scatterlist sg;
  struct crypto_gcm_ghash_ctx ghash_ctx;
  // Hashing and ciphering take turns and share this space, so filling in one request destroys the
  // other. It stays last because the inner request's own context runs on behind it.
  union {
    struct ahash_request ahreq;
    struct skcipher_request skreq;
  } u;
};
static_assert(__builtin_offsetof(crypto_gcm_req_priv_ctx, u) == 200 && sizeof(crypto_gcm_req_priv_ctx) == 240);

// Zero bytes that pad the hash input to whole blocks.
static struct {
  u8 buf[16];
  struct scatterlist sg;
} *gcm_zeroes;

// The steps and callbacks find their state through this function, so they arrive at the same
// aligned address for a given request.
static inline struct crypto_gcm_req_priv_ctx *crypto_gcm_reqctx(struct aead_request *req) {
  unsigned long align = crypto_aead_alignmask(crypto_aead_reqtfm(req));
  return (struct crypto_gcm_req_priv_ctx *)align_ptr(aead_request_ctx(req), align);
}

static inline void aead_request_complete(struct aead_request *req, int err) { req->base.complete(&req->base, err); }
static inline u32 aead_request_flags(struct aead_request *req) { return req->base.flags; }

// Bytes that pad a length to a multiple of the block.
static inline unsigned int gcm_remain(unsigned int len) {
  len &= 0xfu;
  return len ? 16 - len : 0;
}

// Keys the counter mode first, then uses it to derive the GHASH key, so the order of the two
// cannot be swapped.
static int crypto_gcm_setkey(struct crypto_aead *aead, const u8 *key, unsigned int keylen) {
  crypto_gcm_ctx *ctx = (crypto_gcm_ctx *)crypto_aead_ctx(aead);
  struct crypto_ahash *ghash = ctx->hash;
  struct crypto_skcipher *ctr = ctx->ctr;
  // On the heap and not the stack, because the cipher reaches these buffers through a scatterlist
  // and may work on them asynchronously.
  struct setkey_area {
    u8 hash[16];
    u8 iv[16];
    struct crypto_wait_rec wait;
    struct scatterlist sg[1];
  } *data;
  crypto_skcipher_clear_flags(ctr, CRYPTO_TFM_REQ_MASK);
  crypto_skcipher_set_flags(ctr, crypto_aead_get_flags(aead) & CRYPTO_TFM_REQ_MASK);
  int err = crypto_skcipher_setkey(ctr, key, keylen);
  if (err) return err;

  // H = E_K(0^128): the zero block encrypted in place with a zero counter.
  size_t reqoff = (sizeof(*data) + 7) & ~7ul;
  data = (struct setkey_area *)kzalloc(reqoff + sizeof(struct skcipher_request) + crypto_skcipher_reqsize(ctr),
                                       GFP_KERNEL);
  if (!data) return -ENOMEM;
  struct skcipher_request *req = (struct skcipher_request *)((u8 *)data + reqoff);
  crypto_init_wait(&data->wait);
  // kzalloc has zeroed `hash` and `iv`, so XORing the keystream into the zero block leaves the
  // bare encrypted block, which is H.
  sg_init_one(data->sg, data->hash, sizeof(data->hash));
  skcipher_request_set_tfm(req, ctr);
  skcipher_request_set_callback(req, CRYPTO_TFM_REQ_MAY_SLEEP | CRYPTO_TFM_REQ_MAY_BACKLOG, crypto_req_done,
                                &data->wait);
  skcipher_request_set_crypt(req, data->sg, data->sg, sizeof(data->hash), data->iv);
  // Waits for an asynchronous cipher, so setkey has to be called where sleeping is allowed.
  err = crypto_wait_req(crypto_skcipher_encrypt(req), &data->wait);
  if (!err) {
    crypto_ahash_clear_flags(ghash, CRYPTO_TFM_REQ_MASK);
    crypto_ahash_set_flags(ghash, crypto_aead_get_flags(aead) & CRYPTO_TFM_REQ_MASK);
    err = crypto_ahash_setkey(ghash, data->hash, sizeof(data->hash));
  }
  // Wipes the area as well as freeing it, since it holds the hash key.
  kfree_sensitive(data);
  return err;
}

// Accepts tags of 4, 8 and 12 to 16 bytes. There is nothing to store, as the steps ask for the
// size through crypto_aead_authsize.
static int crypto_gcm_setauthsize(struct crypto_aead *tfm, unsigned int authsize) {
  switch (authsize) {
  case 4:
  case 8:
  case 12:
  case 13:
  case 14:
  case 15:
  case 16:
    return 0;
  }
  return -EINVAL;
}

// The tag buffer first, then the caller's lists past the associated data.
static void crypto_gcm_init_common(struct aead_request *req) {
  struct crypto_gcm_req_priv_ctx *pctx = crypto_gcm_reqctx(req);
  // The zeroed buffer is ciphered ahead of the payload and so receives the encrypted first counter
  // block, the mask for the tag.
  memset(pctx->auth_tag, 0, sizeof(pctx->auth_tag));
  memcpy(pctx->iv, req->iv, GCM_AES_IV_SIZE);
  // The 12-byte IV is followed by a 32-bit big-endian counter of 1. That block is spent on the tag
  // buffer, and the payload starts at counter 2.
  store_be32(pctx->iv + GCM_AES_IV_SIZE, 1);

  sg_init_table(pctx->src, 3);
  crypto_sg_set_buf(pctx->src, pctx->auth_tag, sizeof(pctx->auth_tag));
  // Entry 1 either describes the rest of a partly skipped list entry or becomes a link to the
  // entry where the payload begins, which is why each table has three slots.
  struct scatterlist *sg = scatterwalk_ffwd(pctx->src + 1, req->src, req->assoclen);
  if (sg != pctx->src + 1) sg_chain(pctx->src, 2, sg);
  if (req->src != req->dst) {
    sg_init_table(pctx->dst, 3);
    crypto_sg_set_buf(pctx->dst, pctx->auth_tag, sizeof(pctx->auth_tag));
    sg = scatterwalk_ffwd(pctx->dst + 1, req->dst, req->assoclen);
    if (sg != pctx->dst + 1) sg_chain(pctx->dst, 2, sg);
  }
}

// The length covers the tag buffer too: for a 20-byte payload 36 bytes are ciphered, with counter
// 1 for the tag mask, 2 for the first 16 payload bytes and 3 for the last 4.
static void crypto_gcm_init_crypt(struct aead_request *req, unsigned int cryptlen) {
  crypto_gcm_ctx *ctx = (crypto_gcm_ctx *)crypto_aead_ctx(crypto_aead_reqtfm(req));
  struct crypto_gcm_req_priv_ctx *pctx = crypto_gcm_reqctx(req);
  struct skcipher_request *skreq = &pctx->u.skreq;
  // In place pctx->dst has not been set up, so the source list serves both sides.
  struct scatterlist *dst = req->src == req->dst ? pctx->src : pctx->dst;
  skcipher_request_set_tfm(skreq, ctx->ctr);
  skcipher_request_set_crypt(skreq, pctx->src, dst, cryptlen + sizeof(pctx->auth_tag), pctx->iv);
}

// ---- the GHASH step ----------------------------------------------------

static int gcm_hash_update(struct aead_request *req, crypto_completion_t done_fn, struct scatterlist *src,
                           unsigned int len, u32 flags) {
  struct ahash_request *ahreq = &crypto_gcm_reqctx(req)->u.ahreq;
  ahash_request_set_callback(ahreq, flags, done_fn, req);
  ahash_request_set_crypt(ahreq, src, nullptr, len);
  return crypto_ahash_update(ahreq);
}

static int gcm_hash_remain(struct aead_request *req, unsigned int remain, crypto_completion_t done_fn, u32 flags) {
  return gcm_hash_update(req, done_fn, &gcm_zeroes->sg, remain, flags);
}

static void gcm_hash_len_done(struct crypto_async_request *areq, int err);

// The length block: the bit lengths of the associated data and payload.
static int gcm_hash_len(struct aead_request *req, u32 flags) {
  struct crypto_gcm_req_priv_ctx *pctx = crypto_gcm_reqctx(req);
  struct ahash_request *ahreq = &pctx->u.ahreq;
  // Widened before the multiplication, because a 32-bit product would wrap from 512 MiB on.
  store_be64(pctx->iauth_tag, (u64)req->assoclen * 8);
  store_be64(pctx->iauth_tag + 8, (u64)pctx->ghash_ctx.cryptlen * 8);
  sg_init_one(&pctx->sg, pctx->iauth_tag, 16);
  ahash_request_set_callback(ahreq, flags, gcm_hash_len_done, req);
  // The same buffer is the input and receives the digest, so the length block is gone afterwards.
  ahash_request_set_crypt(ahreq, &pctx->sg, pctx->iauth_tag, 16);
  return crypto_ahash_finup(ahreq);
}

// The way out of the hash: encryption goes on to gcm_enc_copy_hash, decryption to
// gcm_dec_hash_continue.
static int gcm_hash_len_continue(struct aead_request *req, u32 flags) {
  return crypto_gcm_reqctx(req)->ghash_ctx.complete(req, flags);
}

// Reached when the payload and its padding are hashed, or directly when there is no payload.
static int gcm_hash_crypt_remain_continue(struct aead_request *req, u32 flags) {
  int err = gcm_hash_len(req, flags);
  return err ? err : gcm_hash_len_continue(req, flags);
}

static void gcm_hash_crypt_remain_done(struct crypto_async_request *areq, int err);

// Pads the payload on its own, so that the length block starts on a block boundary.
static int gcm_hash_crypt_continue(struct aead_request *req, u32 flags) {
  unsigned int remain = gcm_remain(crypto_gcm_reqctx(req)->ghash_ctx.cryptlen);
  if (remain) {
    int err = gcm_hash_remain(req, remain, gcm_hash_crypt_remain_done, flags);
    if (err) return err;
  }
  return gcm_hash_crypt_remain_continue(req, flags);
}

static void gcm_hash_crypt_done(struct crypto_async_request *areq, int err);

// The associated data is now padded or was empty. An empty payload skips its update and its
// padding, and `src` is not looked at.
static int gcm_hash_assoc_remain_continue(struct aead_request *req, u32 flags) {
  struct crypto_gcm_ghash_ctx *gctx = &crypto_gcm_reqctx(req)->ghash_ctx;
  if (gctx->cryptlen) {
    int err = gcm_hash_update(req, gcm_hash_crypt_done, gctx->src, gctx->cryptlen, flags);
    return err ? err : gcm_hash_crypt_continue(req, flags);
  }
  return gcm_hash_crypt_remain_continue(req, flags);
}

static void gcm_hash_assoc_remain_done(struct crypto_async_request *areq, int err);

static int gcm_hash_assoc_continue(struct aead_request *req, u32 flags) {
  unsigned int remain = gcm_remain(req->assoclen);
  if (remain) {
    int err = gcm_hash_remain(req, remain, gcm_hash_assoc_remain_done, flags);
    if (err) return err;
  }
  return gcm_hash_assoc_remain_continue(req, flags);
}

static void gcm_hash_assoc_done(struct crypto_async_request *areq, int err);

// First step after the init. Associated data comes straight from the start of the caller's source
// list; when there is none, its padding is skipped too.
static int gcm_hash_init_continue(struct aead_request *req, u32 flags) {
  if (req->assoclen) {
    int err = gcm_hash_update(req, gcm_hash_assoc_done, req->src, req->assoclen, flags);
    return err ? err : gcm_hash_assoc_continue(req, flags);
  }
  return gcm_hash_assoc_remain_continue(req, flags);
}

static void gcm_hash_init_done(struct crypto_async_request *areq, int err);

// Runs init, associated data, padding, payload, padding, lengths and then the `complete` hook.
// `ghash_ctx` must be filled in first, and the cipher request in the union must be finished, as it
// is overwritten here.
static int gcm_hash(struct aead_request *req, u32 flags) {
  crypto_gcm_ctx *ctx = (crypto_gcm_ctx *)crypto_aead_ctx(crypto_aead_reqtfm(req));
  struct ahash_request *ahreq = &crypto_gcm_reqctx(req)->u.ahreq;
  ahash_request_set_tfm(ahreq, ctx->hash);
  ahash_request_set_callback(ahreq, flags, gcm_hash_init_done, req);
  int err = crypto_ahash_init(ahreq);
  return err ? err : gcm_hash_init_continue(req, flags);
}

// A completion that carries on with the rest of the chain, without
// sleeping, and completes the caller's request unless that is pending again.
// The rest runs without a backlog, so -EBUSY there is a refusal that no
// completion will follow: it completes the request like any other error.
#define GCM_STEP_DONE(name, next)                                         \
  static void name(struct crypto_async_request *areq, int err) {          \
    struct aead_request *req = (struct aead_request *)areq->data;         \
    if (!err) {                                                           \
      err = next(req, 0);                                                 \
      if (err == -EINPROGRESS) return;                                    \
    }                                                                     \
    aead_request_complete(req, err);                                      \
  }

// Each pair names the callback of a step and the function that the synchronous path calls after
// the same step, so both paths run in the same order. A new step needs its pair here as well.
GCM_STEP_DONE(gcm_hash_len_done, gcm_hash_len_continue)
GCM_STEP_DONE(gcm_hash_crypt_remain_done, gcm_hash_crypt_remain_continue)
GCM_STEP_DONE(gcm_hash_crypt_done, gcm_hash_crypt_continue)
GCM_STEP_DONE(gcm_hash_assoc_remain_done, gcm_hash_assoc_remain_continue)
GCM_STEP_DONE(gcm_hash_assoc_done, gcm_hash_assoc_continue)
GCM_STEP_DONE(gcm_hash_init_done, gcm_hash_init_continue)

// ---- encryption and decryption -----------------------------------------

static int gcm_enc_copy_hash(struct aead_request *req, u32 flags) {
  struct crypto_gcm_req_priv_ctx *pctx = crypto_gcm_reqctx(req);
  crypto_xor(pctx->auth_tag, pctx->iauth_tag, 16);
  // Writes just the first authsize bytes, directly behind the ciphertext: with 20 bytes of
  // associated data and 64 of payload, at offset 84.
  scatterwalk_map_and_copy(pctx->auth_tag, req->dst, req->assoclen + req->cryptlen,
                           crypto_aead_authsize(crypto_aead_reqtfm(req)), 1);
  return 0;
}

// GCM hashes the ciphertext, so this runs after the cipher and reads from the destination side.
static int gcm_encrypt_continue(struct aead_request *req, u32 flags) {
  struct crypto_gcm_req_priv_ctx *pctx = crypto_gcm_reqctx(req);
  struct crypto_gcm_ghash_ctx *gctx = &pctx->ghash_ctx;
  // sg_next steps over the tag buffer in entry 0, which is not part of the hashed payload.
  gctx->src = sg_next(req->src == req->dst ? pctx->src : pctx->dst);
  gctx->cryptlen = req->cryptlen;
  gctx->complete = gcm_enc_copy_hash;
  return gcm_hash(req, flags);
}

GCM_STEP_DONE(gcm_encrypt_done, gcm_encrypt_continue)

static int crypto_gcm_encrypt(struct aead_request *req) {
  struct crypto_gcm_req_priv_ctx *pctx = crypto_gcm_reqctx(req);
  struct skcipher_request *skreq = &pctx->u.skreq;
  u32 flags = aead_request_flags(req);
  // Lists and counter block must exist before the cipher request points at them.
  crypto_gcm_init_common(req);
  crypto_gcm_init_crypt(req, req->cryptlen);
  skcipher_request_set_callback(skreq, flags, gcm_encrypt_done, req);
  // On synchronous success the hash follows at once with the caller's own flags; if the cipher is
  // pending, gcm_encrypt_done goes on with flags 0.
  int err = crypto_skcipher_encrypt(skreq);
  return err ? err : gcm_encrypt_continue(req, flags);
}

// Needs both the GHASH in `iauth_tag` and the mask in `auth_tag`, so it runs after the decryption.
static int crypto_gcm_verify(struct aead_request *req) {
  struct crypto_gcm_req_priv_ctx *pctx = crypto_gcm_reqctx(req);
  unsigned int authsize = crypto_aead_authsize(crypto_aead_reqtfm(req));
  // cryptlen includes the tag and must be at least authsize, or the unsigned difference wraps.
  // With 80 and 16 the payload is 64 bytes and the tag lies behind it.
  unsigned int cryptlen = req->cryptlen - authsize;
  crypto_xor(pctx->auth_tag, pctx->iauth_tag, 16);
  // The GHASH has been folded into `auth_tag`, which frees `iauth_tag` to take the received tag.
  scatterwalk_map_and_copy(pctx->iauth_tag, req->src, req->assoclen + cryptlen, authsize, 0);
  // crypto_memneq takes the same time wherever the bytes differ, so timing does not show how much
  // of a tag matched.
  return crypto_memneq(pctx->iauth_tag, pctx->auth_tag, authsize) ? -EBADMSG : 0;
}

// Written out instead of using GCM_STEP_DONE, as the check takes no flags and cannot become
// pending.
static void gcm_decrypt_done(struct crypto_async_request *areq, int err) {
  struct aead_request *req = (struct aead_request *)areq->data;
  if (!err) err = crypto_gcm_verify(req);
  aead_request_complete(req, err);
}

// Runs once the ciphertext is hashed. The tag is compared after the payload has been decrypted, so
// on -EBADMSG the destination already holds output, which the caller must discard.
static int gcm_dec_hash_continue(struct aead_request *req, u32 flags) {
  struct crypto_gcm_req_priv_ctx *pctx = crypto_gcm_reqctx(req);
  struct skcipher_request *skreq = &pctx->u.skreq;
  // The cipher request is filled in here and not earlier, since until now the hash request
  // occupied the same memory.
  crypto_gcm_init_crypt(req, pctx->ghash_ctx.cryptlen);
  skcipher_request_set_callback(skreq, flags, gcm_decrypt_done, req);
  int err = crypto_skcipher_decrypt(skreq);
  return err ? err : crypto_gcm_verify(req);
}

// Hashes before it decrypts: in place the decryption overwrites the ciphertext that the hash has
// to read.
static int crypto_gcm_decrypt(struct aead_request *req) {
  struct crypto_gcm_req_priv_ctx *pctx = crypto_gcm_reqctx(req);
  struct crypto_gcm_ghash_ctx *gctx = &pctx->ghash_ctx;
  unsigned int authsize = crypto_aead_authsize(crypto_aead_reqtfm(req));
  crypto_gcm_init_common(req);
  // The ciphertext is on the source side here, even when the destination is a different list.
  gctx->src = sg_next(pctx->src);
  gctx->cryptlen = req->cryptlen - authsize;
  gctx->complete = gcm_dec_hash_continue;
  return gcm_hash(req, aead_request_flags(req));
}

// ---- transforms and instances ------------------------------------------

static int crypto_gcm_init_tfm(struct crypto_aead *tfm) {
  // Passes the size of the fixed part, up to the union, because the space from there on depends on
  // the two inner transforms.
  return hash_ctr_init_tfm(tfm, (unsigned int)__builtin_offsetof(struct crypto_gcm_req_priv_ctx, u));
}

static int crypto_gcm_create_common(struct crypto_template_rec *tmpl, struct crypto_attr **tb, const char *ctr_name,
                                    const char *ghash_name) {
  u32 mask;
  int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_AEAD, &mask);
  if (err) return err;
  struct aead_instance *inst =
      (struct aead_instance *)kzalloc(sizeof(*inst) + sizeof(struct hash_ctr_spawns), GFP_KERNEL);
  if (!inst) return -ENOMEM;
  struct hash_ctr_spawns *ctx = (struct hash_ctr_spawns *)aead_instance_ctx(inst);
  struct hash_alg_common *ghash;
  struct skcipher_alg *ctr;

  err = crypto_grab_ahash(&ctx->hash, aead_crypto_instance(inst), ghash_name, 0, mask);
  if (err) goto err_free_inst;
  ghash = crypto_spawn_ahash_alg(&ctx->hash);
  err = -EINVAL;
  // Another hash with a 16-byte digest would not do, as setkey and the length block are specific
  // to GHASH.
  if (strcmp(ghash->base.cra_name, "ghash") != 0 || ghash->digestsize != 16) goto err_free_inst;

  err = hash_ctr_grab_ctr(inst, ctr_name, mask, &ctr);
  if (err) goto err_free_inst;
  err = hash_ctr_describe(inst, "gcm", "gcm_base", ghash, ctr);
  if (err) goto err_free_inst;
  inst->alg.ivsize = GCM_AES_IV_SIZE;
  inst->alg.init = crypto_gcm_init_tfm;
  inst->alg.setkey = crypto_gcm_setkey;
  inst->alg.setauthsize = crypto_gcm_setauthsize;
  inst->alg.encrypt = crypto_gcm_encrypt;
  inst->alg.decrypt = crypto_gcm_decrypt;
  err = aead_register_instance(tmpl, inst);
  if (!err) return 0;
err_free_inst:
  hash_ctr_free(inst);
  return err;
}

// Turns a cipher name into the two parts that the common code expects: "aes" becomes "ctr(aes)"
// together with "ghash".
static int crypto_gcm_create(struct crypto_template_rec *tmpl, struct crypto_attr **tb) {
  const char *cipher_name = crypto_attr_alg_name(tb[1]);
  if (IS_ERR(cipher_name)) return (int)PTR_ERR(cipher_name);
  char ctr_name[CRYPTO_MAX_ALG_NAME];
  if (snprintf(ctr_name, CRYPTO_MAX_ALG_NAME, "ctr(%s)", cipher_name) >= CRYPTO_MAX_ALG_NAME) return -ENAMETOOLONG;
  return crypto_gcm_create_common(tmpl, tb, ctr_name, "ghash");
}

// Takes both parts by name, as in "gcm_base(ctr(aes),ghash)".
static int crypto_gcm_base_create(struct crypto_template_rec *tmpl, struct crypto_attr **tb) {
  const char *ctr_name = crypto_attr_alg_name(tb[1]);
  if (IS_ERR(ctr_name)) return (int)PTR_ERR(ctr_name);
  const char *ghash_name = crypto_attr_alg_name(tb[2]);
  if (IS_ERR(ghash_name)) return (int)PTR_ERR(ghash_name);
  return crypto_gcm_create_common(tmpl, tb, ctr_name, ghash_name);
}

// ---- RFC 4106 ----------------------------------------------------------

static int crypto_rfc4106_setkey(struct crypto_aead *parent, const u8 *key, unsigned int keylen) {
  struct esp_ctx *ctx = (struct esp_ctx *)crypto_aead_ctx(parent);
  return esp_setkey_salted(parent, ctx->child, ctx->nonce, 4, key, keylen);
}

// Builds the inner request but does not start it, so both directions can share it.
static struct aead_request *crypto_rfc4106_crypt(struct aead_request *req) {
  struct esp_ctx *ctx = (struct esp_ctx *)crypto_aead_ctx(crypto_aead_reqtfm(req));
  struct esp_req_ctx *rctx = (struct esp_req_ctx *)aead_request_ctx(req);
  u8 *iv = esp_subreq_iv(&rctx->subreq, ctx->child);
  // The inner IV (salt and explicit IV), then the ESP header.
  memcpy(iv, ctx->nonce, 4);
  // Bytes 0 to 3 are the salt and 4 to 11 the explicit IV. The header copy begins at byte 12.
  memcpy(iv + 4, req->iv, 8);
  return esp_subrequest(req, iv, iv + GCM_AES_IV_SIZE);
}

static int crypto_rfc4106_encrypt(struct aead_request *req) {
  // Must come before crypto_rfc4106_crypt, which relies on assoclen being at least 8.
  int err = crypto_ipsec_check_assoclen(req->assoclen);
  if (err) return err;
  return crypto_aead_encrypt(crypto_rfc4106_crypt(req));
}

static int crypto_rfc4106_decrypt(struct aead_request *req) {
  int err = crypto_ipsec_check_assoclen(req->assoclen);
  if (err) return err;
  return crypto_aead_decrypt(crypto_rfc4106_crypt(req));
}

static int crypto_rfc4106_init_tfm(struct crypto_aead *tfm) {
  struct esp_ctx *ctx = (struct esp_ctx *)crypto_aead_ctx(tfm);
  // 24 bytes hold the 12-byte inner IV and a header copy of up to 12 bytes, the case of assoclen
  // 20.
  return esp_init_child(tfm, &ctx->child, sizeof(struct esp_req_ctx), 24);
}

static int crypto_rfc4106_create(struct crypto_template_rec *tmpl, struct crypto_attr **tb) {
  struct aead_instance *inst = esp_alloc_instance(tmpl, tb, sizeof(struct esp_ctx), GCM_AES_IV_SIZE);
  if (IS_ERR(inst)) return (int)PTR_ERR(inst);
  inst->alg.init = crypto_rfc4106_init_tfm;
  inst->alg.exit = esp_exit_tfm;
  inst->alg.setkey = crypto_rfc4106_setkey;
  inst->alg.setauthsize = esp_setauthsize;
  inst->alg.encrypt = crypto_rfc4106_encrypt;
  inst->alg.decrypt = crypto_rfc4106_decrypt;
  return esp_register(tmpl, inst);
}

// ---- RFC 4543 ----------------------------------------------------------

static int crypto_rfc4543_setkey(struct crypto_aead *parent, const u8 *key, unsigned int keylen) {
  struct crypto_rfc4543_ctx *ctx = (struct crypto_rfc4543_ctx *)crypto_aead_ctx(parent);
  return esp_setkey_salted(parent, ctx->child, ctx->nonce, 4, key, keylen);
}

static int crypto_rfc4543_setauthsize(struct crypto_aead *parent, unsigned int authsize) {
  struct crypto_rfc4543_ctx *ctx = (struct crypto_rfc4543_ctx *)crypto_aead_ctx(parent);
  // Stricter than the inner GCM, which also takes shorter tags.
  if (authsize != 16) return -EINVAL;
  return crypto_aead_setauthsize(ctx->child, authsize);
}

// Out of place, associated data and payload are copied across first.
static int crypto_rfc4543_copy_src_to_dst(struct aead_request *req, bool enc) {
  struct crypto_aead *aead = crypto_aead_reqtfm(req);
  struct crypto_rfc4543_ctx *ctx = (struct crypto_rfc4543_ctx *)crypto_aead_ctx(aead);
  // When decrypting, the tag is left out: assoclen 16 and cryptlen 80 with a 16-byte tag copy 80
  // bytes.
  unsigned int nbytes = req->assoclen + req->cryptlen - (enc ? 0 : crypto_aead_authsize(aead));
  // The request can live on the stack and do without a callback because the null transform is
  // synchronous.
  SYNC_SKCIPHER_REQUEST_ON_STACK(nreq, ctx->null);
  skcipher_request_set_sync_tfm(nreq, ctx->null);
  skcipher_request_set_callback(nreq, req->base.flags, nullptr, nullptr);
  skcipher_request_set_crypt(nreq, req->src, req->dst, nbytes, nullptr);
  return crypto_skcipher_encrypt(nreq);
}

// Presents the payload to the inner GCM as associated data, so it is authenticated but not
// encrypted.
static int crypto_rfc4543_crypt(struct aead_request *req, bool enc) {
  struct crypto_aead *aead = crypto_aead_reqtfm(req);
  struct crypto_rfc4543_ctx *ctx = (struct crypto_rfc4543_ctx *)crypto_aead_ctx(aead);
  struct crypto_rfc4543_req_ctx *rctx = (struct crypto_rfc4543_req_ctx *)aead_request_ctx(req);
  struct aead_request *subreq = &rctx->subreq;
  unsigned int authsize = crypto_aead_authsize(aead);
  u8 *iv = esp_subreq_iv(subreq, ctx->child);
  if (req->src != req->dst) {
    int err = crypto_rfc4543_copy_src_to_dst(req, enc);
    if (err) return err;
  }
  memcpy(iv, ctx->nonce, 4);
  memcpy(iv + 4, req->iv, 8);
  aead_request_set_tfm(subreq, ctx->child);
  aead_request_set_callback(subreq, req->base.flags, req->base.complete, req->base.data);
  // Encryption passes an empty payload, decryption the bare tag. This has to precede the next
  // call, which reads subreq->cryptlen.
  aead_request_set_crypt(subreq, req->src, req->dst, enc ? 0 : authsize, iv);
  // Encrypting with assoclen 16 and cryptlen 64 gives 80 bytes, and the tag lands at offset 80,
  // right behind the payload. Decrypting with cryptlen 80 gives 16 + 80 - 16, the same 80.
  aead_request_set_ad(subreq, req->assoclen + req->cryptlen - subreq->cryptlen);
  return enc ? crypto_aead_encrypt(subreq) : crypto_aead_decrypt(subreq);
}

static int crypto_rfc4543_encrypt(struct aead_request *req) {
  int err = crypto_ipsec_check_assoclen(req->assoclen);
  return err ? err : crypto_rfc4543_crypt(req, true);
}

static int crypto_rfc4543_decrypt(struct aead_request *req) {
  int err = crypto_ipsec_check_assoclen(req->assoclen);
  return err ? err : crypto_rfc4543_crypt(req, false);
}

static int crypto_rfc4543_init_tfm(struct crypto_aead *tfm) {
  struct crypto_rfc4543_ctx *ctx = (struct crypto_rfc4543_ctx *)crypto_aead_ctx(tfm);
  // Room for the IV alone; unlike RFC 4106 no header copy is needed, since the caller's lists are
  // used as they are.
  int err = esp_init_child(tfm, &ctx->child, sizeof(struct crypto_rfc4543_req_ctx), GCM_AES_IV_SIZE);
  if (err) return err;
  struct crypto_sync_skcipher *null = crypto_get_default_null_skcipher();
  if (IS_ERR(null)) {
    // The child was already created, so it is released before the error is returned.
    crypto_free_aead(ctx->child);
    return (int)PTR_ERR(null);
  }
  ctx->null = null;
  return 0;
}

// Gives back what init took: the child and one reference to the shared null transform.
static void crypto_rfc4543_exit_tfm(struct crypto_aead *tfm) {
  struct crypto_rfc4543_ctx *ctx = (struct crypto_rfc4543_ctx *)crypto_aead_ctx(tfm);
  crypto_free_aead(ctx->child);
  crypto_put_default_null_skcipher();
}

static int crypto_rfc4543_create(struct crypto_template_rec *tmpl, struct crypto_attr **tb) {
  struct aead_instance *inst = esp_alloc_instance(tmpl, tb, sizeof(struct crypto_rfc4543_ctx), GCM_AES_IV_SIZE);
  if (IS_ERR(inst)) return (int)PTR_ERR(inst);
  inst->alg.init = crypto_rfc4543_init_tfm;
  inst->alg.exit = crypto_rfc4543_exit_tfm;
  inst->alg.setkey = crypto_rfc4543_setkey;
  inst->alg.setauthsize = crypto_rfc4543_setauthsize;
  inst->alg.encrypt = crypto_rfc4543_encrypt;
  inst->alg.decrypt = crypto_rfc4543_decrypt;
  return esp_register(tmpl, inst);
}

static struct crypto_template_rec crypto_gcm_tmpls[] = {
    {.create = crypto_gcm_base_create, .name = "gcm_base"},
    {.create = crypto_gcm_create, .name = "gcm"},
    {.create = crypto_rfc4106_create, .name = "rfc4106"},
    {.create = crypto_rfc4543_create, .name = "rfc4543"},
};

int crypto_gcm_module_init(void) {
  // Allocated before the templates are registered, because from then on an instance can be created
  // and its hash may ask for padding.
  gcm_zeroes = (decltype(gcm_zeroes))kzalloc(sizeof(*gcm_zeroes), GFP_KERNEL);
  if (!gcm_zeroes) return -ENOMEM;
  sg_init_one(&gcm_zeroes->sg, gcm_zeroes->buf, sizeof(gcm_zeroes->buf));
  int err = crypto_register_templates(crypto_gcm_tmpls, ARRAY_SIZE(crypto_gcm_tmpls));
  if (err) {
    kfree(gcm_zeroes);
    // Reset so that no pointer to freed memory stays behind after a failed registration.
    gcm_zeroes = nullptr;
  }
  return err;
}
