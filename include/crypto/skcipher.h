// The symmetric-cipher interface (skcipher): byte ranges described by two
// scatterlists and an IV, possibly completed later; the walker that hands
// implementations mapped, aligned pieces; simple instances around a
// single-block cipher.
#pragma once

#include "crypto/algapi.h"
#include "crypto/scatterwalk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

// Largest request context of a transform used with a request on the stack.
#define MAX_SYNC_SKCIPHER_REQSIZE 384

// Ties a keyed transform, the algorithm behind it and each request together by embedding generic
// records and stepping between them with container_of. A caller allocates a transform, sets its
// key, then fills a request with transform, callback, lists and IV before it encrypts or decrypts;
// the request leads back to its transform through base.tfm, and the transform to its algorithm
// through __crt_alg. Templates build instances that overlay an algorithm and hold spawns of the
// ciphers they use. An implementation starts a walk, works on nbytes bytes per step and reports
// each step to skcipher_walk_done.
struct crypto_skcipher;
struct skcipher_request;

struct skcipher_alg {
  int (*setkey)(struct crypto_skcipher *tfm, const u8 *key, unsigned int keylen);
  int (*encrypt)(struct skcipher_request *req);
  int (*decrypt)(struct skcipher_request *req);
  int (*init)(struct crypto_skcipher *tfm);
  void (*exit)(struct crypto_skcipher *tfm);
  u32 min_keysize;
  u32 max_keysize;
  u32 ivsize;
  u32 chunksize;  // granularity of a stream cipher; 0 at rest: the block size
  u32 walksize;   // preferred piece size; 0 at rest: the chunk size
  // Stays the last member: skcipher_instance lays a crypto_instance_rec over this offset, so a
  // field placed after base would share its storage with that record.
  struct crypto_alg base;
};

// The public handle. Generic code sees the embedded base, and __crypto_skcipher_cast gets from
// there back to this record.
struct crypto_skcipher {
  u32 reqsize;
  struct crypto_transform base;
};
// reqsize takes 4 bytes and 4 bytes of padding follow, which puts base at 8. A change that moves
// base stops the build here.
static_assert(__builtin_offsetof(crypto_skcipher, base) == 8);

// Same layout as the plain transform but a distinct type, so the compiler keeps the two apart;
// passing &tfm->base converts without any cost.
struct crypto_sync_skcipher {
  struct crypto_skcipher base;
};

struct skcipher_request {
  u32 cryptlen;
  u8 *iv;
  struct scatterlist *src;
  struct scatterlist *dst;
  struct crypto_async_request base;
  // The implementation's per-request state, whose size is the transform's reqsize and not part of
  // sizeof.
  void *__ctx[] __attribute__((aligned(8)));
};
// As 40 is a multiple of 8, the context starts right behind the header, and sizeof plus reqsize is
// the exact size of a request.
static_assert(sizeof(skcipher_request) == 40);

// Reserves 40 + 384 = 424 bytes whatever the transform is: tfm is not evaluated, so its reqsize
// must be at most 384. The bytes start out uninitialised; transform, callback and crypt fields
// must all be set before the request is used.
#define SYNC_SKCIPHER_REQUEST_ON_STACK(name, tfm)                                                           \
  char __##name##_desc[sizeof(struct skcipher_request) + MAX_SYNC_SKCIPHER_REQSIZE] __attribute__((aligned(8))); \
  struct skcipher_request *name = (struct skcipher_request *)__##name##_desc

// One object seen in two ways: head pads s.base to the offset of alg.base, so the template code's
// instance record and the algorithm's generic part start at the same address.
struct skcipher_instance {
  void (*free)(struct skcipher_instance *inst);
  union {
    struct {
      char head[__builtin_offsetof(struct skcipher_alg, base)];
      struct crypto_instance_rec base;
    } s;
    struct skcipher_alg alg;
  };
};

struct crypto_skcipher_spawn {
  struct crypto_spawn_rec base;
};

// A single-block cipher used by an instance.
struct crypto_cipher_spawn {
  struct crypto_spawn_rec base;
};

extern const struct crypto_frontend crypto_skcipher_type;

static inline struct crypto_transform *crypto_skcipher_tfm(struct crypto_skcipher *tfm) { return &tfm->base; }
// Valid just for a transform embedded in a crypto_skcipher; for another kind the subtraction of 8
// bytes gives a meaningless pointer.
static inline struct crypto_skcipher *__crypto_skcipher_cast(struct crypto_transform *tfm) {
  return container_of(tfm, struct crypto_skcipher, base);
}
static inline struct skcipher_alg *__crypto_skcipher_alg(struct crypto_alg *alg) {
  return container_of(alg, struct skcipher_alg, base);
}
static inline struct skcipher_alg *crypto_skcipher_alg(struct crypto_skcipher *tfm) {
  return __crypto_skcipher_alg(tfm->base.__crt_alg);
}
static inline void *crypto_skcipher_ctx(struct crypto_skcipher *tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline unsigned int crypto_skcipher_ivsize(struct crypto_skcipher *tfm) { return crypto_skcipher_alg(tfm)->ivsize; }
static inline unsigned int crypto_skcipher_blocksize(struct crypto_skcipher *tfm) {
  return tfm->base.__crt_alg->cra_blocksize;
}
static inline unsigned int crypto_skcipher_alignmask(struct crypto_skcipher *tfm) {
  return tfm->base.__crt_alg->cra_alignmask;
}
static inline unsigned int crypto_skcipher_chunksize(struct crypto_skcipher *tfm) {
  return crypto_skcipher_alg(tfm)->chunksize;
}
static inline unsigned int crypto_skcipher_walksize(struct crypto_skcipher *tfm) {
  return crypto_skcipher_alg(tfm)->walksize;
}
static inline unsigned int crypto_skcipher_min_keysize(struct crypto_skcipher *tfm) {
  return crypto_skcipher_alg(tfm)->min_keysize;
}
static inline unsigned int crypto_skcipher_max_keysize(struct crypto_skcipher *tfm) {
  return crypto_skcipher_alg(tfm)->max_keysize;
}
static inline unsigned int crypto_skcipher_reqsize(struct crypto_skcipher *tfm) { return tfm->reqsize; }
// skcipher_request_alloc reads this value when it allocates, so set it before requests exist; a
// later increase leaves earlier requests too small.
static inline void crypto_skcipher_set_reqsize(struct crypto_skcipher *tfm, unsigned int size) { tfm->reqsize = size; }
static inline u32 crypto_skcipher_get_flags(struct crypto_skcipher *tfm) { return tfm->base.crt_flags; }
// Adds bits and keeps those already set: 0x1 with flags 0x4 becomes 0x5. Dropping a bit takes
// crypto_skcipher_clear_flags.
static inline void crypto_skcipher_set_flags(struct crypto_skcipher *tfm, u32 flags) { tfm->base.crt_flags |= flags; }
static inline void crypto_skcipher_clear_flags(struct crypto_skcipher *tfm, u32 flags) {
  tfm->base.crt_flags &= ~flags;
}
static inline const char *crypto_skcipher_driver_name(struct crypto_skcipher *tfm) {
  return tfm->base.__crt_alg->cra_driver_name;
}
static inline struct crypto_skcipher *crypto_skcipher_reqtfm(struct skcipher_request *req) {
  return __crypto_skcipher_cast(req->base.tfm);
}
static inline void *skcipher_request_ctx(struct skcipher_request *req) { return req->__ctx; }

static inline struct crypto_skcipher *crypto_sync_skcipher_base(struct crypto_sync_skcipher *tfm) {
  return &tfm->base;
}

struct crypto_skcipher *crypto_alloc_skcipher(const char *alg_name, u32 type, u32 mask);
struct crypto_sync_skcipher *crypto_alloc_sync_skcipher(const char *alg_name, u32 type, u32 mask);
// Hands over both pointers, because the embedded transform lies 8 bytes into the object and is not
// its start.
static inline void crypto_free_skcipher(struct crypto_skcipher *tfm) {
  crypto_destroy_tfm(tfm, crypto_skcipher_tfm(tfm));
}
static inline void crypto_free_sync_skcipher(struct crypto_sync_skcipher *tfm) { crypto_free_skcipher(&tfm->base); }
int crypto_has_skcipher(const char *alg_name, u32 type, u32 mask);

int crypto_skcipher_setkey(struct crypto_skcipher *tfm, const u8 *key, unsigned int keylen);
static inline int crypto_sync_skcipher_setkey(struct crypto_sync_skcipher *tfm, const u8 *key, unsigned int keylen) {
  return crypto_skcipher_setkey(&tfm->base, key, keylen);
}
int crypto_skcipher_encrypt(struct skcipher_request *req);
int crypto_skcipher_decrypt(struct skcipher_request *req);

static inline void skcipher_request_set_tfm(struct skcipher_request *req, struct crypto_skcipher *tfm) {
  req->base.tfm = crypto_skcipher_tfm(tfm);
}
static inline void skcipher_request_set_sync_tfm(struct skcipher_request *req, struct crypto_sync_skcipher *tfm) {
  skcipher_request_set_tfm(req, &tfm->base);
}
// Replaces the flags as a whole, unlike crypto_skcipher_set_flags, so pass every wanted flag in
// one call.
static inline void skcipher_request_set_callback(struct skcipher_request *req, u32 flags,
                                                 crypto_completion_t complete, void *data) {
  req->base.complete = complete;
  req->base.data = data;
  req->base.flags = flags;
}
// Stores pointers and copies nothing: the lists and the IV buffer must stay valid until the
// request has completed, which may be after the encrypt or decrypt call returns.
static inline void skcipher_request_set_crypt(struct skcipher_request *req, struct scatterlist *src,
                                              struct scatterlist *dst, unsigned int cryptlen, void *iv) {
  req->src = src;
  req->dst = dst;
  req->cryptlen = cryptlen;
  req->iv = (u8 *)iv;
}
// Gives null when memory runs out. On success just the transform is set; callback, flags, lists,
// length and IV still hold whatever the memory held. A reqsize of 100 makes an allocation of 140
// bytes.
static inline struct skcipher_request *skcipher_request_alloc(struct crypto_skcipher *tfm, gfp_t gfp) {
  struct skcipher_request *req =
      (struct skcipher_request *)kmalloc(sizeof(struct skcipher_request) + crypto_skcipher_reqsize(tfm), gfp);
  if (req) skcipher_request_set_tfm(req, tfm);
  return req;
}
static inline void skcipher_request_free(struct skcipher_request *req) { kfree_sensitive(req); }
// Needs the transform still set, as the length comes from its reqsize; that is read before the
// wipe clears the pointer. Afterwards the request needs skcipher_request_set_tfm again before any
// reuse.
static inline void skcipher_request_zero(struct skcipher_request *req) {
  memzero_explicit(req, sizeof(*req) + crypto_skcipher_reqsize(crypto_skcipher_reqtfm(req)));
}

int crypto_register_skcipher(struct skcipher_alg *alg);
void crypto_unregister_skcipher(struct skcipher_alg *alg);
int crypto_register_skciphers(struct skcipher_alg *algs, int count);
void crypto_unregister_skciphers(struct skcipher_alg *algs, int count);
int skcipher_register_instance(struct crypto_template_rec *tmpl, struct skcipher_instance *inst);

static inline struct crypto_instance_rec *skcipher_crypto_instance(struct skcipher_instance *inst) {
  return &inst->s.base;
}
static inline void *skcipher_instance_ctx(struct skcipher_instance *inst) {
  return crypto_instance_ctx(&inst->s.base);
}
// Holds just for a transform whose algorithm lives inside an instance. An algorithm registered on
// its own has no instance around it.
static inline struct skcipher_instance *skcipher_alg_instance(struct crypto_skcipher *skcipher) {
  return container_of(crypto_skcipher_alg(skcipher), struct skcipher_instance, alg);
}

int crypto_grab_skcipher(struct crypto_skcipher_spawn *spawn, struct crypto_instance_rec *inst, const char *name,
                         u32 type, u32 mask);
static inline void crypto_drop_skcipher(struct crypto_skcipher_spawn *spawn) { crypto_drop_spawn(&spawn->base); }
static inline struct skcipher_alg *crypto_spawn_skcipher_alg(struct crypto_skcipher_spawn *spawn) {
  return __crypto_skcipher_alg(spawn->base.alg);
}
// A plain cast rather than container_of, so crypto_spawn_tfm2 has to return the start of the
// crypto_skcipher, not its embedded base.
static inline struct crypto_skcipher *crypto_spawn_skcipher(struct crypto_skcipher_spawn *spawn) {
  return (struct crypto_skcipher *)crypto_spawn_tfm2(&spawn->base);
}

// The caller's type bits are replaced by the cipher type, and the mask is widened to compare all
// of them, so no other kind of algorithm can match. The frontend is cleared first because
// crypto_grab_spawn receives this same spawn.
static inline int crypto_grab_cipher(struct crypto_cipher_spawn *spawn, struct crypto_instance_rec *inst,
                                     const char *name, u32 type, u32 mask) {
  spawn->base.frontend = nullptr;
  return crypto_grab_spawn(&spawn->base, inst, name, (type & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_CIPHER,
                           mask | CRYPTO_ALG_TYPE_MASK);
}
static inline void crypto_drop_cipher(struct crypto_cipher_spawn *spawn) { crypto_drop_spawn(&spawn->base); }
static inline struct crypto_alg *crypto_spawn_cipher_alg(struct crypto_cipher_spawn *spawn) { return spawn->base.alg; }
// Returns a bare crypto_transform, with no skcipher record around it, so __crypto_skcipher_cast
// must not be applied to the result.
static inline struct crypto_transform *crypto_spawn_cipher(struct crypto_cipher_spawn *spawn) {
  return crypto_spawn_tfm(&spawn->base, CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
}

// Simple instances: the template's name around a single-block cipher.
struct skcipher_instance *skcipher_alloc_instance_simple(struct crypto_template_rec *tmpl, struct crypto_attr **tb);
// Relies on the first pointer in the transform's context being the single-block cipher; a
// transform with another context layout must not be passed.
static inline struct crypto_transform *skcipher_cipher_simple(struct crypto_skcipher *tfm) {
  return *(struct crypto_transform **)crypto_skcipher_ctx(tfm);
}
// Relies on the instance context beginning with the crypto_cipher_spawn, and on that spawn having
// been grabbed already.
static inline struct crypto_alg *skcipher_ialg_simple(struct skcipher_instance *inst) {
  return crypto_spawn_cipher_alg((struct crypto_cipher_spawn *)skcipher_instance_ctx(inst));
}

// ---- the walker --------------------------------------------------------

#define SKCIPHER_WALK_PHYS 0x1
#define SKCIPHER_WALK_SLOW 0x2
#define SKCIPHER_WALK_COPY 0x4
#define SKCIPHER_WALK_DIFF 0x8
// Each flag is a bit of its own, so they combine in skcipher_walk.flags.
#define SKCIPHER_WALK_SLEEP 0x10

struct skcipher_walk_side {
  struct page *page;     // physical mode: the page
  unsigned long offset;  // physical mode: the offset in it
  void *addr;            // virtual mode: the mapped address
};

// Holds the whole state of one pass over a request, so it has to live from the start function to
// the last step.
struct skcipher_walk {
  struct skcipher_walk_side src, dst;
  struct scatter_walk in;
  unsigned int nbytes;  // bytes in the current step
  struct scatter_walk out;
  unsigned int total;  // bytes left
  struct list_head buffers;  // pending output buffers (physical mode)
  u8 *page;    // bounce page
  u8 *buffer;  // small buffer
  u8 *oiv;     // the caller's IV
  // Kept apart from oiv so that the IV in use can lie in another buffer without losing the
  // caller's address.
  void *iv;    // the IV in use
  unsigned int ivsize;
  int flags;
  unsigned int blocksize;
  unsigned int stride;
  unsigned int alignmask;
};

// Named here since the two AEAD start functions take just a pointer to it, which needs no full
// definition.
struct aead_request;

int skcipher_walk_virt(struct skcipher_walk *walk, struct skcipher_request *req, bool atomic);
int skcipher_walk_async(struct skcipher_walk *walk, struct skcipher_request *req);
int skcipher_walk_aead_encrypt(struct skcipher_walk *walk, struct aead_request *req, bool atomic);
int skcipher_walk_aead_decrypt(struct skcipher_walk *walk, struct aead_request *req, bool atomic);
int skcipher_walk_done(struct skcipher_walk *walk, int err);
void skcipher_walk_complete(struct skcipher_walk *walk, int err);
// Clears the sleep bit and leaves the others: flags 0x12 become 0x02. Call it on a started walk
// before entering a section that must not sleep.
static inline void skcipher_walk_atomise(struct skcipher_walk *walk) { walk->flags &= ~SKCIPHER_WALK_SLEEP; }
