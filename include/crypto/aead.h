// Authenticated encryption with associated data.  Requests hold the
// associated data first, then the payload; encryption appends the tag to
// the ciphertext, decryption checks it.  Also the shared machinery of
// IV-generating wrappers.
#pragma once

#include "crypto/algapi.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

// Defines the algorithm, transform, request and instance records for authenticated encryption,
// with small accessors around them. An algorithm is registered, a transform is allocated by name
// and given its key and tag size, and requests made for that transform carry the data to encrypt
// or decrypt. Generic crypto code deals with the embedded base records, and container_of leads
// from those back to the enclosing types. Templates build instances that hold an algorithm of
// their own and reach an inner one through a spawn.
#define MAX_AEAD_SIZES 512

struct crypto_aead;
struct aead_request;
struct crypto_sync_skcipher;

// What an implementation supplies. The sizes are limits and properties shared by all its
// transforms; the tag size in use is kept per transform in crypto_aead.
struct aead_alg {
  int (*setkey)(struct crypto_aead *tfm, const u8 *key, unsigned int keylen);
  int (*setauthsize)(struct crypto_aead *tfm, unsigned int authsize);
  int (*encrypt)(struct aead_request *req);
  int (*decrypt)(struct aead_request *req);
  int (*init)(struct crypto_aead *tfm);
  void (*exit)(struct crypto_aead *tfm);
  u32 ivsize;
  u32 maxauthsize;
  u32 chunksize;
  // The generic part, from which __crypto_aead_alg finds the whole record, so a bare crypto_alg
  // must not be passed there.
  struct crypto_alg base __attribute__((aligned(8)));
};

struct crypto_aead {
  u32 authsize;
  // Bytes of private context that follow each request; it has to be set before aead_request_alloc
  // sizes one.
  u32 reqsize;
  struct crypto_transform base;
};
static_assert(__builtin_offsetof(crypto_aead, base) == 8);

struct aead_request {
  struct crypto_async_request base;
  u32 assoclen;
  u32 cryptlen;  // encryption: the plaintext; decryption: ciphertext and tag
  u8 *iv;
  struct scatterlist *src;
  struct scatterlist *dst;
  // The implementation's scratch space, reqsize bytes long, in the same allocation as the request.
  void *__ctx[] __attribute__((aligned(8)));
};
static_assert(sizeof(aead_request) == 48);

// Both views of the union put their base at the same offset: head only fills the space of the
// fields before base in aead_alg. The instance can thus be handled as an algorithm or as a generic
// crypto instance.
struct aead_instance {
  void (*free)(struct aead_instance *inst);
  union {
    struct {
      char head[__builtin_offsetof(struct aead_alg, base)];
      struct crypto_instance_rec base;
    } s;
    struct aead_alg alg;
  };
};

// A template's hold on the inner algorithm: crypto_grab_aead fills it, crypto_spawn_aead makes
// transforms from it, and crypto_drop_aead lets go.
struct crypto_aead_spawn {
  struct crypto_spawn_rec base;
};

// The context of an IV-generating wrapper: the salt follows.
struct aead_geniv_ctx {
  struct crypto_aead *child;
  struct crypto_sync_skcipher *sknull;
  u8 salt[] __attribute__((aligned(4)));
};

extern const struct crypto_frontend crypto_aead_type;

static inline struct crypto_transform *crypto_aead_tfm(struct crypto_aead *tfm) { return &tfm->base; }
static inline struct crypto_aead *__crypto_aead_cast(struct crypto_transform *tfm) {
  return container_of(tfm, struct crypto_aead, base);
}
static inline struct aead_alg *__crypto_aead_alg(struct crypto_alg *alg) { return container_of(alg, struct aead_alg, base); }
// The transform stores only the generic algorithm pointer; the step back to aead_alg is what gives
// access to ivsize, maxauthsize and chunksize.
static inline struct aead_alg *crypto_aead_alg(struct crypto_aead *tfm) { return __crypto_aead_alg(tfm->base.__crt_alg); }
static inline void *crypto_aead_ctx(struct crypto_aead *tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline unsigned int crypto_aead_ivsize(struct crypto_aead *tfm) { return crypto_aead_alg(tfm)->ivsize; }
static inline unsigned int crypto_aead_authsize(struct crypto_aead *tfm) { return tfm->authsize; }
static inline unsigned int crypto_aead_maxauthsize(struct crypto_aead *tfm) { return crypto_aead_alg(tfm)->maxauthsize; }
static inline unsigned int crypto_aead_blocksize(struct crypto_aead *tfm) { return tfm->base.__crt_alg->cra_blocksize; }
static inline unsigned int crypto_aead_chunksize(struct crypto_aead *tfm) { return crypto_aead_alg(tfm)->chunksize; }
static inline unsigned int crypto_aead_alignmask(struct crypto_aead *tfm) { return tfm->base.__crt_alg->cra_alignmask; }
static inline unsigned int crypto_aead_reqsize(struct crypto_aead *tfm) { return tfm->reqsize; }
static inline void crypto_aead_set_reqsize(struct crypto_aead *tfm, unsigned int size) { tfm->reqsize = size; }
static inline u32 crypto_aead_get_flags(struct crypto_aead *tfm) { return tfm->base.crt_flags; }
// Adds to the flags already set; taking any away needs crypto_aead_clear_flags.
static inline void crypto_aead_set_flags(struct crypto_aead *tfm, u32 flags) { tfm->base.crt_flags |= flags; }
static inline void crypto_aead_clear_flags(struct crypto_aead *tfm, u32 flags) { tfm->base.crt_flags &= ~flags; }
static inline const char *crypto_aead_driver_name(struct crypto_aead *tfm) {
  return tfm->base.__crt_alg->cra_driver_name;
}
static inline struct crypto_aead *crypto_aead_reqtfm(struct aead_request *req) { return __crypto_aead_cast(req->base.tfm); }
static inline void *aead_request_ctx(struct aead_request *req) { return req->__ctx; }

struct crypto_aead *crypto_alloc_aead(const char *alg_name, u32 type, u32 mask);
// Passes the enclosing crypto_aead as well as its base, because the base lies inside the
// allocation, not at its start.
static inline void crypto_free_aead(struct crypto_aead *tfm) { crypto_destroy_tfm(tfm, crypto_aead_tfm(tfm)); }

int crypto_aead_setkey(struct crypto_aead *tfm, const u8 *key, unsigned int keylen);
int crypto_aead_setauthsize(struct crypto_aead *tfm, unsigned int authsize);
int crypto_aead_encrypt(struct aead_request *req);
int crypto_aead_decrypt(struct aead_request *req);

static inline void aead_request_set_tfm(struct aead_request *req, struct crypto_aead *tfm) {
  req->base.tfm = crypto_aead_tfm(tfm);
}
// Replaces all the flags of the request instead of adding to them.
static inline void aead_request_set_callback(struct aead_request *req, u32 flags, crypto_completion_t complete,
                                             void *data) {
  req->base.complete = complete;
  req->base.data = data;
  req->base.flags = flags;
}
// Stores pointers only, so both lists and the IV have to stay valid until the request completes.
// With 16 bytes of associated data, 100 of plaintext and a 16-byte tag, cryptlen is 100 to encrypt
// and 116 to decrypt; the associated data is never counted.
static inline void aead_request_set_crypt(struct aead_request *req, struct scatterlist *src, struct scatterlist *dst,
                                          unsigned int cryptlen, u8 *iv) {
  req->src = src;
  req->dst = dst;
  req->cryptlen = cryptlen;
  req->iv = iv;
}
// Kept apart from aead_request_set_crypt, which leaves assoclen alone. A request from
// aead_request_alloc is not zeroed, so the length has to be set even when it is 0.
static inline void aead_request_set_ad(struct aead_request *req, unsigned int assoclen) { req->assoclen = assoclen; }
static inline struct aead_request *aead_request_alloc(struct crypto_aead *tfm, gfp_t gfp) {
  // Room for the private context is reckoned from this transform's reqsize, so the request should
  // not be moved to a transform that needs more. Returns null when memory runs out.
  struct aead_request *req = (struct aead_request *)kmalloc(sizeof(struct aead_request) + crypto_aead_reqsize(tfm), gfp);
  if (req) aead_request_set_tfm(req, tfm);
  return req;
}
// Wipes the block before freeing it, since the context may hold key-dependent data.
static inline void aead_request_free(struct aead_request *req) { kfree_sensitive(req); }

int crypto_register_aead(struct aead_alg *alg);
void crypto_unregister_aead(struct aead_alg *alg);
int crypto_register_aeads(struct aead_alg *algs, int count);
void crypto_unregister_aeads(struct aead_alg *algs, int count);
int aead_register_instance(struct crypto_template_rec *tmpl, struct aead_instance *inst);

static inline struct crypto_instance_rec *aead_crypto_instance(struct aead_instance *inst) { return &inst->s.base; }
static inline void *aead_instance_ctx(struct aead_instance *inst) { return crypto_instance_ctx(&inst->s.base); }
// Valid only for a transform whose algorithm is embedded in an aead_instance; for a plainly
// registered aead_alg the result would point to no instance.
static inline struct aead_instance *aead_alg_instance(struct crypto_aead *aead) {
  return container_of(crypto_aead_alg(aead), struct aead_instance, alg);
}

int crypto_grab_aead(struct crypto_aead_spawn *spawn, struct crypto_instance_rec *inst, const char *name, u32 type,
                     u32 mask);
static inline void crypto_drop_aead(struct crypto_aead_spawn *spawn) { crypto_drop_spawn(&spawn->base); }
// Reads the properties of the inner algorithm without creating a transform, for use while an
// instance is being built.
static inline struct aead_alg *crypto_spawn_aead_alg(struct crypto_aead_spawn *spawn) {
  return __crypto_aead_alg(spawn->base.alg);
}
static inline struct crypto_aead *crypto_spawn_aead(struct crypto_aead_spawn *spawn) {
  // The result may be an error pointer, which the cast passes on unchanged.
  return (struct crypto_aead *)crypto_spawn_tfm2(&spawn->base);
}

// The three helpers for IV-generating wrappers: one builds the instance, the other two set up and
// tear down each transform.
struct aead_instance *aead_geniv_alloc(struct crypto_template_rec *tmpl, struct crypto_attr **tb);
int aead_init_geniv(struct crypto_aead *tfm);
void aead_exit_geniv(struct crypto_aead *tfm);
