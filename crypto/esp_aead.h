// ESP forms of an inner AEAD (rfc4106 over GCM, rfc4309 over CCM, rfc4543
// over GCM): a salt at the end of the key, an 8-byte explicit IV, and
// associated data of 16 or 20 bytes (the ESP header and that IV).
#pragma once

#include "crypto/aead.h"
#include "crypto/algapi.h"
#include "crypto/scatterwalk.h"

static inline u8 *align_ptr(void *p, unsigned long alignmask) {
  return (u8 *)(((unsigned long)p + alignmask) & ~alignmask);
}

static inline int crypto_ipsec_check_assoclen(unsigned int assoclen) {
  return (assoclen == 16 || assoclen == 20) ? 0 : -EINVAL;
}

// The tfm context of a salted form: the inner AEAD and the salt.
struct esp_ctx {
  struct crypto_aead *child;
  u8 nonce[4];
};

// The request context of a form that hands the inner AEAD the associated
// data without the explicit IV: the lists it builds, then its subrequest.
struct esp_req_ctx {
  struct scatterlist src[3];
  struct scatterlist dst[3];
  struct aead_request subreq;
};
static_assert(sizeof(esp_req_ctx) == 168);

// Takes `saltlen` bytes from the end of the key into `nonce` and keys the
// inner AEAD with the rest.
int esp_setkey_salted(struct crypto_aead *parent, struct crypto_aead *child, u8 *nonce, unsigned int saltlen,
                      const u8 *key, unsigned int keylen);
// Tags of 8, 12 or 16 bytes, passed on to the inner AEAD.
int esp_setauthsize(struct crypto_aead *parent, unsigned int authsize);
// The IV area behind the subrequest's own context.
static inline u8 *esp_subreq_iv(struct aead_request *subreq, struct crypto_aead *child) {
  return align_ptr((u8 *)aead_request_ctx(subreq) + crypto_aead_reqsize(child), crypto_aead_alignmask(child));
}
// Sets up the subrequest of `req` on the tfm's inner AEAD with IV `iv`:
// the associated data without the explicit IV, copied to `hdr`, then the
// payload of the source and destination lists.
struct aead_request *esp_subrequest(struct aead_request *req, u8 *iv, u8 *hdr);
// Spawns the inner AEAD into `*child` and sizes the requests:
// `rctx_size` bytes, the inner request, its alignment and `iv_room`.
int esp_init_child(struct crypto_aead *tfm, struct crypto_aead **child, unsigned int rctx_size,
                   unsigned int iv_room);
void esp_exit_tfm(struct crypto_aead *tfm);
// An instance "TEMPLATE(inner)" of one AEAD spawn whose IV is
// `inner_ivsize` bytes and which is a stream cipher, with an 8-byte IV and
// a context of `ctxsize`; the caller adds the operations and registers it
// with `esp_register`, which frees it on failure.
struct aead_instance *esp_alloc_instance(struct crypto_template_rec *tmpl, struct crypto_attr **tb,
                                         unsigned int ctxsize, unsigned int inner_ivsize);
int esp_register(struct crypto_template_rec *tmpl, struct aead_instance *inst);
