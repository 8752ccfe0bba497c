// Counter with CBC-MAC: "cbcmac" (a keyed shash over a single-block
// cipher), "ccm_base" from a counter-mode skcipher and a CBC-MAC, "ccm"
// from a block cipher's name and "rfc4309" (a 3-byte salt in the key, an
// 8-byte explicit IV).  The MAC is synchronous; the counter mode's first
// block masks the tag.
#include "bytes.h"
#include "crypto/aead.h"
#include "crypto/hash.h"
#include "crypto/skcipher.h"
#include "esp_aead.h"
#include "hash_ctr.h"
#include "internal.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

// The instance holds the counter mode and the CBC-MAC (`hash`), a tfm the
// two transforms.
using crypto_ccm_ctx = hash_ctr_tfms;


// Per-request scratch. src and dst each put a 16-byte tag block in front of the payload, so one
// counter-mode pass handles both. The child requests can share memory because their runs don't
// overlap: encryption finishes the MAC first, decryption the counter mode.
struct crypto_ccm_req_priv_ctx {
  u8 odata[16];     // B0, then the computed MAC
  u8 idata[16];     // the associated-data length, padding, the counter IV copy
  u8 auth_tag[16];  // the received tag
  u32 flags;
  struct scatterlist src[3];
  struct scatterlist dst[3];
  union {
    struct ahash_request ahreq;
    struct skcipher_request skreq;
  };
};
static_assert(__builtin_offsetof(crypto_ccm_req_priv_ctx, ahreq) == 176 && sizeof(crypto_ccm_req_priv_ctx) == 216);

struct cbcmac_tfm_ctx {
  struct crypto_transform *child;
};

// len counts the bytes XORed into the running block since it was last encrypted, and is below the
// block size between calls. The block itself follows this header; cbcmac_block finds it.
struct cbcmac_desc_ctx {
  unsigned int len;
};

// Aligns the context pointer for the AEAD, so code that touches this state must come through here
// rather than cast aead_request_ctx itself.
static inline struct crypto_ccm_req_priv_ctx *crypto_ccm_reqctx(struct aead_request *req) {
  unsigned long align = crypto_aead_alignmask(crypto_aead_reqtfm(req));
  return (struct crypto_ccm_req_priv_ctx *)align_ptr(aead_request_ctx(req), align);
}

static inline void aead_request_complete(struct aead_request *req, int err) { req->base.complete(&req->base, err); }

// The payload length, big-endian, in the last csize bytes of the block.
static int set_msg_len(u8 *block, unsigned int msglen, unsigned int csize) {
  // Clears the whole field, since at most its last four bytes are written below: csize 8 and
  // msglen 100 give seven zero bytes and 0x64.
  memset(block, 0, csize);
  block += csize;
  // Four bytes hold any 32-bit msglen. Shorter fields are range-checked: two bytes take 65535,
  // while 65536 gives -EOVERFLOW.
  if (csize >= 4)
    csize = 4;
  else if ((u64)msglen >= (1ull << (8 * csize)))
    return -EOVERFLOW;
  u8 be[4];
  store_be32(be, msglen);
  memcpy(block - csize, be + 4 - csize, csize);
  return 0;
}

static int crypto_ccm_setkey(struct crypto_aead *aead, const u8 *key, unsigned int keylen) {
  crypto_ccm_ctx *ctx = (crypto_ccm_ctx *)crypto_aead_ctx(aead);
  // Both children get the same key, and before it the caller's request flags, with the old ones
  // cleared. If the second setkey fails, the counter mode already has the new key, so the pair
  // matches only after a return of 0.
  crypto_skcipher_clear_flags(ctx->ctr, CRYPTO_TFM_REQ_MASK);
  crypto_skcipher_set_flags(ctx->ctr, crypto_aead_get_flags(aead) & CRYPTO_TFM_REQ_MASK);
  int err = crypto_skcipher_setkey(ctx->ctr, key, keylen);
  if (err) return err;
  crypto_ahash_clear_flags(ctx->hash, CRYPTO_TFM_REQ_MASK);
  crypto_ahash_set_flags(ctx->hash, crypto_aead_get_flags(aead) & CRYPTO_TFM_REQ_MASK);
  return crypto_ahash_setkey(ctx->hash, key, keylen);
}

static int crypto_ccm_setauthsize(struct crypto_aead *tfm, unsigned int authsize) {
  // B0 stores the tag length as (m - 2) / 2 in three bits, so the even sizes from 4 to 16 become 1
  // to 7.
  switch (authsize) {
  case 4:
  case 6:
  case 8:
  case 10:
  case 12:
  case 14:
  case 16:
    return 0;
  }
  return -EINVAL;
}

// B0: flags, nonce and the payload length.
static int format_input(u8 *info, struct aead_request *req, unsigned int cryptlen) {
  // iv[0] holds L - 1 and the length field takes the last L bytes. With iv[0] = 3 the nonce is
  // bytes 1 to 11 and the length bytes 12 to 15.
  unsigned int lp = req->iv[0];
  unsigned int l = lp + 1;
  unsigned int m = crypto_aead_authsize(crypto_aead_reqtfm(req));
  memcpy(info, req->iv, 16);
  // A 16-byte tag gives 8 * 7 = 0x38, an 8-byte tag 8 * 3 = 0x18, clear of the three low bits that
  // hold iv[0].
  info[0] |= (u8)(8 * ((m - 2) / 2));
  // Announces the length header and associated data, which crypto_ccm_auth adds under the same
  // condition.
  if (req->assoclen) info[0] |= 0x40;
  return set_msg_len(info + 16 - l, cryptlen, l);
}

// The encoded associated-data length: 2 bytes, or 0xff 0xfe and 4 bytes.
static unsigned int format_adata(u8 *adata, unsigned int a) {
  // The short form stops at 65279 (0xfeff), because a first byte of 0xff marks the longer one.
  if (a < 65280) {
    store_be16(adata, (u16)a);
    return 2;
  }
  adata[0] = 0xff;
  adata[1] = 0xfe;
  store_be32(adata + 2, a);
  return 6;
}

// Leaves the CBC-MAC of B0, the associated data and cryptlen bytes of plain in pctx->odata. The
// hash must finish inside each call: the list is on the stack, and odata and idata are used twice.
// plain has to be plaintext, so decryption calls this after the counter mode.
static int crypto_ccm_auth(struct aead_request *req, struct scatterlist *plain, unsigned int cryptlen) {
  struct crypto_ccm_req_priv_ctx *pctx = crypto_ccm_reqctx(req);
  crypto_ccm_ctx *ctx = (crypto_ccm_ctx *)crypto_aead_ctx(crypto_aead_reqtfm(req));
  struct ahash_request *ahreq = &pctx->ahreq;
  unsigned int assoclen = req->assoclen;
  struct scatterlist sg[3];
  u8 *odata = pctx->odata, *idata = pctx->idata;
  int err = format_input(odata, req, cryptlen);
  if (err) return err;

  // B0, the length header and the associated data.
  unsigned int ilen = 0;
  sg_init_table(sg, 3);
  crypto_sg_set_buf(&sg[0], odata, 16);
  if (assoclen) {
    ilen = format_adata(idata, assoclen);
    crypto_sg_set_buf(&sg[1], idata, ilen);
    // The third entry becomes a link to req->src, which starts with the associated data but runs
    // on into the payload; the byte count given to the hash is what stops it in time.
    sg_chain(sg, 3, req->src);
  } else {
    sg_chain(sg, 2, req->src);
  }
  ahash_request_set_tfm(ahreq, ctx->hash);
  ahash_request_set_callback(ahreq, pctx->flags, nullptr, nullptr);
  ahash_request_set_crypt(ahreq, sg, nullptr, assoclen + ilen + 16);
  err = crypto_ahash_init(ahreq);
  if (err) return err;
  // Must be done before idata is overwritten with zeros below, as it still holds the length
  // header.
  err = crypto_ahash_update(ahreq);
  if (err) return err;

  // Zeros up to a whole block before the payload.
  unsigned int pad = 16 - (assoclen + ilen) % 16;
  // B0 is a whole block and isn't counted. 20 bytes of associated data and a 2-byte header make
  // 22, so pad is 10; 14 bytes make 16, so pad is 16 and nothing is added. The same goes for no
  // associated data.
  if (pad < 16) {
    memset(idata, 0, pad);
    sg_init_table(sg, 2);
    crypto_sg_set_buf(&sg[0], idata, pad);
    // plain is null when no entry follows the tag block; the zeros then end the message.
    if (plain) sg_chain(sg, 2, plain);
    plain = sg;
    cryptlen += pad;
  }
  // The payload needs no padding, as the cbcmac final step treats a part-filled block as if zeros
  // followed. The result replaces B0 in odata, which is already hashed.
  ahash_request_set_crypt(ahreq, plain, odata, cryptlen);
  return crypto_ahash_finup(ahreq);
}

static int crypto_ccm_check_iv(const u8 *iv) {
  // L' = L - 1 must be 1..7.
  if (iv[0] < 1 || iv[0] > 7) return -EINVAL;
  return 0;
}

// Checks the IV, clears its counter in the caller's buffer (bytes 12 to 15 for iv[0] = 3) and
// builds the lists of tag block and payload. It must run before crypto_ccm_auth, which needs
// pctx->flags and an iv[0] in range.
static int crypto_ccm_init_crypt(struct aead_request *req, u8 *tag) {
  struct crypto_ccm_req_priv_ctx *pctx = crypto_ccm_reqctx(req);
  u8 *iv = req->iv;
  int err = crypto_ccm_check_iv(iv);
  if (err) return err;
  pctx->flags = req->base.flags;
  // The tag is masked with counter 0.
  memset(iv + 15 - iv[0], 0, iv[0] + 1);

  sg_init_table(pctx->src, 3);
  crypto_sg_set_buf(pctx->src, tag, 16);
  // The result is either built in entries 1 and 2 or is a list elsewhere, as with an assoclen of
  // 0, and then entry 1 becomes a link to it. Both ways sg_next(pctx->src) is the payload.
  struct scatterlist *sg = scatterwalk_ffwd(pctx->src + 1, req->src, req->assoclen);
  if (sg != pctx->src + 1) sg_chain(pctx->src, 2, sg);
  if (req->src != req->dst) {
    sg_init_table(pctx->dst, 3);
    // The same tag buffer as in src, so the tag block is crypted in place even when the payload
    // isn't.
    crypto_sg_set_buf(pctx->dst, tag, 16);
    sg = scatterwalk_ffwd(pctx->dst + 1, req->dst, req->assoclen);
    if (sg != pctx->dst + 1) sg_chain(pctx->dst, 2, sg);
  }
  return 0;
}

// Does the tail of crypto_ccm_encrypt when the counter mode finishes asynchronously: the masked
// tag goes out before the caller is told.
static void crypto_ccm_encrypt_done(struct crypto_async_request *areq, int err) {
  struct aead_request *req = (struct aead_request *)areq->data;
  struct crypto_ccm_req_priv_ctx *pctx = crypto_ccm_reqctx(req);
  if (!err)
    scatterwalk_map_and_copy(pctx->odata, req->dst, req->assoclen + req->cryptlen,
                             crypto_aead_authsize(crypto_aead_reqtfm(req)), 1);
  aead_request_complete(req, err);
}

// The MAC comes first because the counter-mode pass overwrites the plaintext when src and dst are
// the same list, and because odata must hold the MAC before that pass masks it.
static int crypto_ccm_encrypt(struct aead_request *req) {
  crypto_ccm_ctx *ctx = (crypto_ccm_ctx *)crypto_aead_ctx(crypto_aead_reqtfm(req));
  struct crypto_ccm_req_priv_ctx *pctx = crypto_ccm_reqctx(req);
  struct skcipher_request *skreq = &pctx->skreq;
  unsigned int cryptlen = req->cryptlen;
  int err = crypto_ccm_init_crypt(req, pctx->odata);
  if (err) return err;
  err = crypto_ccm_auth(req, sg_next(pctx->src), cryptlen);
  if (err) return err;
  struct scatterlist *dst = req->src != req->dst ? pctx->dst : pctx->src;
  skcipher_request_set_tfm(skreq, ctx->ctr);
  skcipher_request_set_callback(skreq, pctx->flags, crypto_ccm_encrypt_done, req);
  // The 16 extra bytes are the tag block, which uses up counter 0, so the payload starts at
  // counter 1. B0 is already hashed, so req->iv can be handed over directly.
  skcipher_request_set_crypt(skreq, pctx->src, dst, cryptlen + 16, req->iv);
  err = crypto_skcipher_encrypt(skreq);
  // Also taken for -EINPROGRESS, when crypto_ccm_encrypt_done writes the tag instead.
  if (err) return err;
  // With assoclen 20, cryptlen 64 and an 8-byte tag, this fills bytes 84 to 91 of dst.
  scatterwalk_map_and_copy(pctx->odata, req->dst, req->assoclen + cryptlen,
                           crypto_aead_authsize(crypto_aead_reqtfm(req)), 1);
  return 0;
}

// The MAC over the decrypted payload against the received tag.
static int crypto_ccm_verify(struct aead_request *req) {
  struct crypto_ccm_req_priv_ctx *pctx = crypto_ccm_reqctx(req);
  unsigned int authsize = crypto_aead_authsize(crypto_aead_reqtfm(req));
  // On decryption req->cryptlen counts the tag: 72 with an 8-byte tag is 64 bytes of payload.
  unsigned int cryptlen = req->cryptlen - authsize;
  struct scatterlist *dst = sg_next(req->src == req->dst ? pctx->src : pctx->dst);
  int err = crypto_ccm_auth(req, dst, cryptlen);
  if (err) return err;
  // The counter mode has unmasked auth_tag by now. The comparison's time doesn't depend on where
  // the bytes differ, and it stops at authsize because the rest of auth_tag isn't from the
  // message. On -EBADMSG the payload is already in dst, so callers must go by the return value.
  return crypto_memneq(pctx->auth_tag, pctx->odata, authsize) ? -EBADMSG : 0;
}

static void crypto_ccm_decrypt_done(struct crypto_async_request *areq, int err) {
  // Fetched first, since crypto_ccm_verify builds its hash request in the memory of the
  // counter-mode request.
  struct aead_request *req = (struct aead_request *)areq->data;
  // A completion may run where sleeping isn't allowed, so the caller's may-sleep flag must not
  // reach the hash request.
  crypto_ccm_reqctx(req)->flags = 0;
  if (!err) err = crypto_ccm_verify(req);
  aead_request_complete(req, err);
}

static int crypto_ccm_decrypt(struct aead_request *req) {
  crypto_ccm_ctx *ctx = (crypto_ccm_ctx *)crypto_aead_ctx(crypto_aead_reqtfm(req));
  struct crypto_ccm_req_priv_ctx *pctx = crypto_ccm_reqctx(req);
  struct skcipher_request *skreq = &pctx->skreq;
  unsigned int authsize = crypto_aead_authsize(crypto_aead_reqtfm(req));
  unsigned int cryptlen = req->cryptlen - authsize;
  int err = crypto_ccm_init_crypt(req, pctx->auth_tag);
  if (err) return err;
  // The list starts past the associated data, so the tag lies at offset cryptlen.
  scatterwalk_map_and_copy(pctx->auth_tag, sg_next(pctx->src), cryptlen, authsize, 0);
  struct scatterlist *dst = req->src != req->dst ? pctx->dst : pctx->src;
  // The counter mode gets a copy, so a change it makes to its IV can't reach req->iv, from which
  // crypto_ccm_verify builds B0. idata is free until then.
  u8 *iv = pctx->idata;
  memcpy(iv, req->iv, 16);
  skcipher_request_set_tfm(skreq, ctx->ctr);
  skcipher_request_set_callback(skreq, pctx->flags, crypto_ccm_decrypt_done, req);
  skcipher_request_set_crypt(skreq, pctx->src, dst, cryptlen + 16, iv);
  err = crypto_skcipher_decrypt(skreq);
  if (err) return err;
  return crypto_ccm_verify(req);
}

static int crypto_ccm_init_tfm(struct crypto_aead *tfm) {
  // The offset covers the state before the union of child requests; a field added after that union
  // would not be counted in it.
  return hash_ctr_init_tfm(tfm, (unsigned int)__builtin_offsetof(struct crypto_ccm_req_priv_ctx, ahreq));
}

// Grabs the MAC and the counter mode, checks that they match, fills in the callbacks and
// registers. The instance starts zeroed, and one error path hands it to hash_ctr_free whatever has
// been grabbed by then.
static int crypto_ccm_create_common(struct crypto_template_rec *tmpl, struct crypto_attr **tb, const char *ctr_name,
                                    const char *mac_name) {
  u32 mask;
  int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_AEAD, &mask);
  if (err) return err;
  struct aead_instance *inst =
      (struct aead_instance *)kzalloc(sizeof(*inst) + sizeof(struct hash_ctr_spawns), GFP_KERNEL);
  if (!inst) return -ENOMEM;
  struct hash_ctr_spawns *ictx = (struct hash_ctr_spawns *)aead_instance_ctx(inst);
  struct hash_alg_common *mac;
  struct skcipher_alg *ctr;

  // The MAC must be synchronous.
  err = crypto_grab_ahash(&ictx->hash, aead_crypto_instance(inst), mac_name, 0, mask | CRYPTO_ALG_ASYNC);
  if (err) goto err_free_inst;
  mac = crypto_spawn_ahash_alg(&ictx->hash);
  err = -EINVAL;
  if (strncmp(mac->base.cra_name, "cbcmac(", 7) != 0 || mac->digestsize != 16) goto err_free_inst;

  err = hash_ctr_grab_ctr(inst, ctr_name, mask, &ctr);
  if (err) goto err_free_inst;
  // ctr(X) and cbcmac(X) over the same 16-byte block cipher X.
  err = -EINVAL;
  // Compares what follows "ctr(" and "cbcmac(", closing parenthesis included: ctr(aes) and
  // cbcmac(aes) both leave "aes)".
  if (strcmp(ctr->base.cra_name + 4, mac->base.cra_name + 7) != 0) goto err_free_inst;

  err = hash_ctr_describe(inst, "ccm", "ccm_base", mac, ctr);
  if (err) goto err_free_inst;
  // The caller passes a whole counter block: L - 1, the nonce and room for the counter.
  inst->alg.ivsize = 16;
  inst->alg.init = crypto_ccm_init_tfm;
  inst->alg.setkey = crypto_ccm_setkey;
  inst->alg.setauthsize = crypto_ccm_setauthsize;
  inst->alg.encrypt = crypto_ccm_encrypt;
  inst->alg.decrypt = crypto_ccm_decrypt;
  err = aead_register_instance(tmpl, inst);
  if (!err) return 0;
err_free_inst:
  hash_ctr_free(inst);
  return err;
}

static int crypto_ccm_create(struct crypto_template_rec *tmpl, struct crypto_attr **tb) {
  const char *cipher_name = crypto_attr_alg_name(tb[1]);
  if (IS_ERR(cipher_name)) return (int)PTR_ERR(cipher_name);
  char ctr_name[CRYPTO_MAX_ALG_NAME], mac_name[CRYPTO_MAX_ALG_NAME];
  // snprintf returns the length it needed, so a result of the buffer size or more means the name
  // was cut.
  if (snprintf(ctr_name, CRYPTO_MAX_ALG_NAME, "ctr(%s)", cipher_name) >= CRYPTO_MAX_ALG_NAME) return -ENAMETOOLONG;
  if (snprintf(mac_name, CRYPTO_MAX_ALG_NAME, "cbcmac(%s)", cipher_name) >= CRYPTO_MAX_ALG_NAME)
    return -ENAMETOOLONG;
  return crypto_ccm_create_common(tmpl, tb, ctr_name, mac_name);
}

static int crypto_ccm_base_create(struct crypto_template_rec *tmpl, struct crypto_attr **tb) {
  const char *ctr_name = crypto_attr_alg_name(tb[1]);
  if (IS_ERR(ctr_name)) return (int)PTR_ERR(ctr_name);
  const char *mac_name = crypto_attr_alg_name(tb[2]);
  if (IS_ERR(mac_name)) return (int)PTR_ERR(mac_name);
  return crypto_ccm_create_common(tmpl, tb, ctr_name, mac_name);
}

// ---- RFC 4309 ----------------------------------------------------------

static int crypto_rfc4309_setkey(struct crypto_aead *parent, const u8 *key, unsigned int keylen) {
  struct esp_ctx *ctx = (struct esp_ctx *)crypto_aead_ctx(parent);
  return esp_setkey_salted(parent, ctx->child, ctx->nonce, 3, key, keylen);
}

static struct aead_request *crypto_rfc4309_crypt(struct aead_request *req) {
  struct esp_ctx *ctx = (struct esp_ctx *)crypto_aead_ctx(crypto_aead_reqtfm(req));
  struct esp_req_ctx *rctx = (struct esp_req_ctx *)aead_request_ctx(req);
  u8 *iv = esp_subreq_iv(&rctx->subreq, ctx->child);
  // L' = 3, the salt, the explicit IV; the counter is the inner template's.
  iv[0] = 3;
  memcpy(iv + 1, ctx->nonce, 3);
  // The salt and this fill bytes 1 to 11. Bytes 12 to 15 stay unset here, as crypto_ccm_init_crypt
  // zeroes them for iv[0] = 3.
  memcpy(iv + 4, req->iv, 8);
  return esp_subrequest(req, iv, iv + 16);
}

static int crypto_rfc4309_encrypt(struct aead_request *req) {
  int err = crypto_ipsec_check_assoclen(req->assoclen);
  return err ? err : crypto_aead_encrypt(crypto_rfc4309_crypt(req));
}

static int crypto_rfc4309_decrypt(struct aead_request *req) {
  int err = crypto_ipsec_check_assoclen(req->assoclen);
  return err ? err : crypto_aead_decrypt(crypto_rfc4309_crypt(req));
}

static int crypto_rfc4309_init_tfm(struct crypto_aead *tfm) {
  struct esp_ctx *ctx = (struct esp_ctx *)crypto_aead_ctx(tfm);
  return esp_init_child(tfm, &ctx->child, sizeof(struct esp_req_ctx), 32);
}

static int crypto_rfc4309_create(struct crypto_template_rec *tmpl, struct crypto_attr **tb) {
  struct aead_instance *inst = esp_alloc_instance(tmpl, tb, sizeof(struct esp_ctx), 16);
  if (IS_ERR(inst)) return (int)PTR_ERR(inst);
  inst->alg.init = crypto_rfc4309_init_tfm;
  inst->alg.exit = esp_exit_tfm;
  inst->alg.setkey = crypto_rfc4309_setkey;
  inst->alg.setauthsize = esp_setauthsize;
  inst->alg.encrypt = crypto_rfc4309_encrypt;
  inst->alg.decrypt = crypto_rfc4309_decrypt;
  return esp_register(tmpl, inst);
}

// ---- CBC-MAC -----------------------------------------------------------

static inline u8 *cbcmac_block(struct shash_desc *desc) {
  // The last block of the descriptor context, which cbcmac_create sizes as the header rounded up
  // to the cipher's alignment plus one block. With alignmask 15 and 16-byte blocks, the 4-byte
  // header puts it at offset 16 of 32.
  return (u8 *)shash_desc_ctx(desc) + crypto_shash_descsize(desc->tfm) - crypto_shash_digestsize(desc->tfm);
}

static int crypto_cbcmac_digest_setkey(struct crypto_shash *parent, const u8 *inkey, unsigned int keylen) {
  struct cbcmac_tfm_ctx *ctx = (struct cbcmac_tfm_ctx *)crypto_shash_ctx(parent);
  return crypto_cipher_setkey(ctx->child, inkey, keylen);
}

static int crypto_cbcmac_digest_init(struct shash_desc *pdesc) {
  struct cbcmac_desc_ctx *ctx = (struct cbcmac_desc_ctx *)shash_desc_ctx(pdesc);
  ctx->len = 0;
  memset(cbcmac_block(pdesc), 0, crypto_shash_digestsize(pdesc->tfm));
  return 0;
}

static int crypto_cbcmac_digest_update(struct shash_desc *pdesc, const u8 *p, unsigned int len) {
  struct crypto_transform *tfm = ((struct cbcmac_tfm_ctx *)crypto_shash_ctx(pdesc->tfm))->child;
  struct cbcmac_desc_ctx *ctx = (struct cbcmac_desc_ctx *)shash_desc_ctx(pdesc);
  unsigned int bs = crypto_shash_digestsize(pdesc->tfm);
  u8 *dg = cbcmac_block(pdesc);
  // A block is encrypted as soon as it fills, so how the message is split over calls doesn't
  // matter. With 16-byte blocks, 20 bytes encrypt once and leave len at 4.
  while (len > 0) {
    unsigned int l = len < bs - ctx->len ? len : bs - ctx->len;
    crypto_xor(dg + ctx->len, p, l);
    ctx->len += l;
    len -= l;
    p += l;
    if (ctx->len == bs) {
      crypto_cipher_encrypt_one(tfm, dg, dg);
      ctx->len = 0;
    }
  }
  return 0;
}

static int crypto_cbcmac_digest_final(struct shash_desc *pdesc, u8 *out) {
  struct crypto_transform *tfm = ((struct cbcmac_tfm_ctx *)crypto_shash_ctx(pdesc->tfm))->child;
  struct cbcmac_desc_ctx *ctx = (struct cbcmac_desc_ctx *)shash_desc_ctx(pdesc);
  unsigned int bs = crypto_shash_digestsize(pdesc->tfm);
  u8 *dg = cbcmac_block(pdesc);
  // Positions the XOR didn't reach count as zero padding. With len 0 the last block is already
  // encrypted, and a second round would change the MAC; an empty message returns the zero block
  // from init.
  if (ctx->len) crypto_cipher_encrypt_one(tfm, dg, dg);
  memcpy(out, dg, bs);
  return 0;
}

// Each transform gets its own cipher, and so its own key; cbcmac_exit_tfm frees it.
static int cbcmac_init_tfm(struct crypto_shash *tfm) {
  struct shash_instance *inst = shash_alg_instance(tfm);
  struct crypto_cipher_spawn *spawn = (struct crypto_cipher_spawn *)shash_instance_ctx(inst);
  struct crypto_transform *cipher = crypto_spawn_cipher(spawn);
  if (IS_ERR(cipher)) return (int)PTR_ERR(cipher);
  ((struct cbcmac_tfm_ctx *)crypto_shash_ctx(tfm))->child = cipher;
  return 0;
}

static void cbcmac_exit_tfm(struct crypto_shash *tfm) {
  crypto_free_tfm(((struct cbcmac_tfm_ctx *)crypto_shash_ctx(tfm))->child);
}

static int cbcmac_create(struct crypto_template_rec *tmpl, struct crypto_attr **tb) {
  u32 mask;
  int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_SHASH, &mask);
  if (err) return err;
  struct shash_instance *inst =
      (struct shash_instance *)kzalloc(sizeof(*inst) + sizeof(struct crypto_cipher_spawn), GFP_KERNEL);
  if (!inst) return -ENOMEM;
  struct crypto_cipher_spawn *spawn = (struct crypto_cipher_spawn *)shash_instance_ctx(inst);
  struct crypto_alg *alg;
  err = crypto_grab_cipher(spawn, shash_crypto_instance(inst), crypto_attr_alg_name(tb[1]), 0, mask);
  if (err) goto err_free_inst;
  alg = crypto_spawn_cipher_alg(spawn);
  err = crypto_inst_setname(shash_crypto_instance(inst), tmpl->name, alg);
  if (err) goto err_free_inst;
  inst->alg.base.cra_priority = alg->cra_priority;
  // Messages may have any length, so the hash reports 1. The cipher's block size becomes the
  // digest size, which the callbacks read back as their block length.
  inst->alg.base.cra_blocksize = 1;
  inst->alg.digestsize = alg->cra_blocksize;
  inst->alg.descsize = ((sizeof(struct cbcmac_desc_ctx) + alg->cra_alignmask) & ~alg->cra_alignmask) + alg->cra_blocksize;
  inst->alg.base.cra_ctxsize = sizeof(struct cbcmac_tfm_ctx);
  inst->alg.init_tfm = cbcmac_init_tfm;
  inst->alg.exit_tfm = cbcmac_exit_tfm;
  inst->alg.init = crypto_cbcmac_digest_init;
  inst->alg.update = crypto_cbcmac_digest_update;
  inst->alg.final = crypto_cbcmac_digest_final;
  inst->alg.setkey = crypto_cbcmac_digest_setkey;
  inst->free = shash_free_singlespawn_instance;
  err = shash_register_instance(tmpl, inst);
  if (!err) return 0;
err_free_inst:
  shash_free_singlespawn_instance(inst);
  return err;
}

static struct crypto_template_rec crypto_ccm_tmpls[] = {
    {.create = cbcmac_create, .name = "cbcmac"},
    {.create = crypto_ccm_base_create, .name = "ccm_base"},
    {.create = crypto_ccm_create, .name = "ccm"},
    {.create = crypto_rfc4309_create, .name = "rfc4309"},
};

int crypto_ccm_module_init(void) { return crypto_register_templates(crypto_ccm_tmpls, ARRAY_SIZE(crypto_ccm_tmpls)); }
