// Message digests and keyed hashes: the synchronous interface (shash) over
// flat buffers and a caller-owned descriptor, and the asynchronous one
// (ahash) over scatterlist requests, which also drives shash algorithms.
#pragma once

#include "crypto/algapi.h"
#include "nolvo/slab.h"

// Lets hashes be used and implemented through two interfaces that share one algorithm header. Both
// shash_alg and ahash_alg embed hash_alg_common, so the digest and state sizes can be reached from
// a bare crypto_alg of either kind. The casts between generic and hash records are container_of
// steps at fixed offsets, which is why layouts are asserted. A shash caller supplies a descriptor
// naming the transform and holding the running state; an ahash caller first fills a request with
// transform, callback, source and result. Spawns and instances let templates build hashes on other
// algorithms.
#define HASH_MAX_DIGESTSIZE 64
// SHASH_DESC_ON_STACK reserves this much state after the 8-byte descriptor header, 376 bytes in
// all. A transform with a larger descsize would overrun that buffer, so the limit must grow before
// such a hash is added.
#define HASH_MAX_DESCSIZE 368
#define HASH_MAX_STATESIZE 512

struct crypto_shash;
struct crypto_ahash;
struct ahash_request;

// What both hash interfaces' algorithm records share; the algorithm last.
struct hash_alg_common {
  u32 digestsize;
  u32 statesize;
  // Has to stay last: in a template instance the bytes after this crypto_alg are the rest of
  // crypto_instance_rec, starting with its tmpl pointer.
  struct crypto_alg base;
};

// The state of one running shash computation. Its storage needs the header plus
// crypto_shash_descsize(tfm) bytes, and the caller sets tfm; the stack macro only reserves memory.
struct shash_desc {
  struct crypto_shash *tfm;
  void *__ctx[] __attribute__((aligned(8)));
};
// The 4-byte tfm pointer is padded to 8 by the alignment of __ctx, so the state starts at offset
// 8.
static_assert(sizeof(shash_desc) == 8);

// A descriptor on the stack big enough for every shash.
#define SHASH_DESC_ON_STACK(shash, ctx)                                                                \
  char __##shash##_desc[sizeof(struct shash_desc) + HASH_MAX_DESCSIZE] __attribute__((aligned(8))); \
  struct shash_desc *shash = (struct shash_desc *)__##shash##_desc

// The hashing operations take a descriptor, while setkey, init_tfm and exit_tfm act on the
// transform, which several descriptors can share.
struct shash_alg {
  int (*init)(struct shash_desc *desc);
  int (*update)(struct shash_desc *desc, const u8 *data, unsigned int len);
  int (*final)(struct shash_desc *desc, u8 *out);
  int (*finup)(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
  int (*digest)(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
  int (*export_state)(struct shash_desc *desc, void *out);
  int (*import_state)(struct shash_desc *desc, const void *in);
  int (*setkey)(struct crypto_shash *tfm, const u8 *key, unsigned int keylen);
  int (*init_tfm)(struct crypto_shash *tfm);
  void (*exit_tfm)(struct crypto_shash *tfm);
  // State bytes per descriptor, without the header. Each transform has its own descsize too, and
  // crypto_shash_descsize reads that one.
  unsigned int descsize;
  // Two views of the same bytes: halg for code that serves both interfaces, and plain field names
  // for shash code. The inner struct must repeat hash_alg_common's fields in the same order, or
  // __crypto_hash_alg_common would read wrong sizes from a shash.
  union {
    struct hash_alg_common halg;
    struct {
      u32 digestsize;
      u32 statesize;
      struct crypto_alg base;
    };
  } __attribute__((aligned(8)));
};

// Data, length and result travel inside the request here, so only keys and exported state are
// passed as arguments.
struct ahash_alg {
  int (*init)(struct ahash_request *req);
  int (*update)(struct ahash_request *req);
  int (*final)(struct ahash_request *req);
  int (*finup)(struct ahash_request *req);
  int (*digest)(struct ahash_request *req);
  int (*export_state)(struct ahash_request *req, void *out);
  int (*import_state)(struct ahash_request *req, const void *in);
  int (*setkey)(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen);
  int (*init_tfm)(struct crypto_ahash *tfm);
  void (*exit_tfm)(struct crypto_ahash *tfm);
  // Ten 4-byte pointers put halg at offset 40 and its crypto_alg at 48, while in shash_alg the
  // crypto_alg sits at 56. A container_of for the wrong kind therefore misses the start of the
  // record by 8 bytes.
  struct hash_alg_common halg __attribute__((aligned(8)));
};

struct crypto_shash {
  u32 descsize;
  // Stays last, since the algorithm's context follows the transform in memory.
  struct crypto_transform base;
};
// The 4-byte descsize is padded to 8 because crypto_transform is 8-byte aligned.
static_assert(__builtin_offsetof(crypto_shash, base) == 8);

// The operations are stored per transform as well as in ahash_alg, so a transform can run
// functions other than those of an ahash_alg, as it must when its algorithm is a shash.
struct crypto_ahash {
  int (*init)(struct ahash_request *req);
  int (*update)(struct ahash_request *req);
  int (*final)(struct ahash_request *req);
  int (*finup)(struct ahash_request *req);
  int (*digest)(struct ahash_request *req);
  int (*export_state)(struct ahash_request *req, void *out);
  int (*import_state)(struct ahash_request *req, const void *in);
  int (*setkey)(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen);
  // Context bytes a request needs after its header. ahash_request_alloc reads this once, so
  // raising it later leaves requests already allocated too small.
  u32 reqsize;
  struct crypto_transform base;
};
// Eight pointers take 32 bytes and reqsize 4; 36 is rounded up to 40 for the aligned base.
static_assert(__builtin_offsetof(crypto_ahash, base) == 40);

struct ahash_request {
  // At offset 0, so the pointer handed to a completion function has the same address as the
  // request.
  struct crypto_async_request base;
  u32 nbytes;
  struct scatterlist *src;
  u8 *result;
  void *priv;  // saved state of the misaligned-result wrapper
  void *__ctx[] __attribute__((aligned(8)));
};
// The 24-byte common header plus four 4-byte fields gives 40, already a multiple of 8, so __ctx
// follows without padding.
static_assert(sizeof(ahash_request) == 40);

// Template instances of each hash interface: the free function, then the
// algorithm record whose embedded crypto_alg is the instance's.
struct shash_instance {
  void (*free)(struct shash_instance *inst);
  union {
    struct {
      // Covers the fields ahead of the crypto_alg, 56 bytes for a shash, so that s.base.alg and
      // alg.base are the same memory. Registration can then work on the instance while hash code
      // sees an ordinary shash_alg.
      char head[__builtin_offsetof(struct shash_alg, base)];
      struct crypto_instance_rec base;
    } s;
    struct shash_alg alg;
  };
};

struct ahash_instance {
  void (*free)(struct ahash_instance *inst);
  union {
    struct {
      // The same overlay as in shash_instance, but with 48 bytes, since ahash_alg has one pointer
      // fewer and no descsize.
      char head[__builtin_offsetof(struct ahash_alg, halg.base)];
      struct crypto_instance_rec base;
    } s;
    struct ahash_alg alg;
  };
};

// Separate wrapper types let the compiler reject a shash spawn passed to the ahash helpers, though
// both hold the same record.
struct crypto_shash_spawn {
  struct crypto_spawn_rec base;
};
struct crypto_ahash_spawn {
  struct crypto_spawn_rec base;
};

extern const struct crypto_frontend crypto_shash_type;
extern const struct crypto_frontend crypto_ahash_type;

// ---- shash -------------------------------------------------------------

static inline struct crypto_transform *crypto_shash_tfm(struct crypto_shash *tfm) { return &tfm->base; }
// Valid only for a transform embedded in a crypto_shash; it steps back 8 bytes without checking
// the type.
static inline struct crypto_shash *__crypto_shash_cast(struct crypto_transform *tfm) {
  return container_of(tfm, struct crypto_shash, base);
}
static inline struct shash_alg *__crypto_shash_alg(struct crypto_alg *alg) {
  return container_of(alg, struct shash_alg, base);
}
static inline struct shash_alg *crypto_shash_alg(struct crypto_shash *tfm) {
  return __crypto_shash_alg(tfm->base.__crt_alg);
}
static inline void *crypto_shash_ctx(struct crypto_shash *tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline void *shash_desc_ctx(struct shash_desc *desc) { return desc->__ctx; }
static inline unsigned int crypto_shash_descsize(struct crypto_shash *tfm) { return tfm->descsize; }
static inline unsigned int crypto_shash_digestsize(struct crypto_shash *tfm) {
  return crypto_shash_alg(tfm)->digestsize;
}
static inline unsigned int crypto_shash_statesize(struct crypto_shash *tfm) { return crypto_shash_alg(tfm)->statesize; }
static inline unsigned int crypto_shash_blocksize(struct crypto_shash *tfm) { return tfm->base.__crt_alg->cra_blocksize; }
static inline unsigned int crypto_shash_alignmask(struct crypto_shash *tfm) { return tfm->base.__crt_alg->cra_alignmask; }
static inline u32 crypto_shash_get_flags(struct crypto_shash *tfm) { return tfm->base.crt_flags; }
// Adds bits to those already set; removing one takes crypto_shash_clear_flags. CRYPTO_TFM_NEED_KEY
// lives in this same word.
static inline void crypto_shash_set_flags(struct crypto_shash *tfm, u32 flags) { tfm->base.crt_flags |= flags; }
static inline void crypto_shash_clear_flags(struct crypto_shash *tfm, u32 flags) { tfm->base.crt_flags &= ~flags; }
static inline const char *crypto_shash_driver_name(struct crypto_shash *tfm) {
  return tfm->base.__crt_alg->cra_driver_name;
}

struct crypto_shash *crypto_alloc_shash(const char *alg_name, u32 type, u32 mask);
// Passes both the start of the allocation and the transform 8 bytes into it, because the two
// addresses differ.
static inline void crypto_free_shash(struct crypto_shash *tfm) { crypto_destroy_tfm(tfm, crypto_shash_tfm(tfm)); }

int crypto_shash_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen);
int crypto_shash_init(struct shash_desc *desc);
int crypto_shash_update(struct shash_desc *desc, const u8 *data, unsigned int len);
int crypto_shash_final(struct shash_desc *desc, u8 *out);
int crypto_shash_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
int crypto_shash_digest(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
int crypto_shash_tfm_digest(struct crypto_shash *tfm, const u8 *data, unsigned int len, u8 *out);
int crypto_shash_export(struct shash_desc *desc, void *out);
int crypto_shash_import(struct shash_desc *desc, const void *in);
bool crypto_shash_alg_has_setkey(struct shash_alg *alg);
bool crypto_hash_alg_has_setkey(struct hash_alg_common *halg);

int crypto_register_shash(struct shash_alg *alg);
void crypto_unregister_shash(struct shash_alg *alg);
int crypto_register_shashes(struct shash_alg *algs, int count);
void crypto_unregister_shashes(struct shash_alg *algs, int count);
int shash_register_instance(struct crypto_template_rec *tmpl, struct shash_instance *inst);
void shash_free_singlespawn_instance(struct shash_instance *inst);

static inline struct crypto_instance_rec *shash_crypto_instance(struct shash_instance *inst) { return &inst->s.base; }
// The template's own data lies behind the whole crypto_instance_rec, so its size must be added
// when the instance is allocated.
static inline void *shash_instance_ctx(struct shash_instance *inst) { return crypto_instance_ctx(&inst->s.base); }
// Only meaningful when the transform's algorithm came from a template; a plain shash_alg has no
// shash_instance around it.
static inline struct shash_instance *shash_alg_instance(struct crypto_shash *shash) {
  return container_of(crypto_shash_alg(shash), struct shash_instance, alg);
}
int crypto_grab_shash(struct crypto_shash_spawn *spawn, struct crypto_instance_rec *inst, const char *name, u32 type,
                      u32 mask);
static inline void crypto_drop_shash(struct crypto_shash_spawn *spawn) { crypto_drop_spawn(&spawn->base); }
static inline struct shash_alg *crypto_spawn_shash_alg(struct crypto_shash_spawn *spawn) {
  return __crypto_shash_alg(spawn->base.alg);
}
// The plain cast relies on crypto_spawn_tfm2 returning the start of the interface record rather
// than its inner transform.
static inline struct crypto_shash *crypto_spawn_shash(struct crypto_shash_spawn *spawn) {
  return (struct crypto_shash *)crypto_spawn_tfm2(&spawn->base);
}

// ---- ahash -------------------------------------------------------------

static inline struct crypto_transform *crypto_ahash_tfm(struct crypto_ahash *tfm) { return &tfm->base; }
static inline struct crypto_ahash *__crypto_ahash_cast(struct crypto_transform *tfm) {
  return container_of(tfm, struct crypto_ahash, base);
}
// Works for a shash as well as an ahash, since both keep the crypto_alg inside the same common
// layout.
static inline struct hash_alg_common *__crypto_hash_alg_common(struct crypto_alg *alg) {
  return container_of(alg, struct hash_alg_common, base);
}
static inline struct hash_alg_common *crypto_hash_alg_common(struct crypto_ahash *tfm) {
  return __crypto_hash_alg_common(tfm->base.__crt_alg);
}
// Use only when the algorithm is known to be a native ahash; for a shash behind an ahash transform
// the result would point into the wrong place.
static inline struct ahash_alg *__crypto_ahash_alg(struct crypto_alg *alg) {
  return container_of(__crypto_hash_alg_common(alg), struct ahash_alg, halg);
}
static inline void *crypto_ahash_ctx(struct crypto_ahash *tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline void *ahash_request_ctx(struct ahash_request *req) { return req->__ctx; }
static inline unsigned int crypto_ahash_reqsize(struct crypto_ahash *tfm) { return tfm->reqsize; }
static inline void crypto_ahash_set_reqsize(struct crypto_ahash *tfm, unsigned int size) { tfm->reqsize = size; }
// Goes through the common part and not __crypto_ahash_alg, because the transform may be driving a
// shash.
static inline unsigned int crypto_ahash_digestsize(struct crypto_ahash *tfm) {
  return crypto_hash_alg_common(tfm)->digestsize;
}
static inline unsigned int crypto_ahash_statesize(struct crypto_ahash *tfm) {
  return crypto_hash_alg_common(tfm)->statesize;
}
static inline unsigned int crypto_ahash_alignmask(struct crypto_ahash *tfm) { return tfm->base.__crt_alg->cra_alignmask; }
static inline u32 crypto_ahash_get_flags(struct crypto_ahash *tfm) { return tfm->base.crt_flags; }
static inline void crypto_ahash_set_flags(struct crypto_ahash *tfm, u32 flags) { tfm->base.crt_flags |= flags; }
static inline void crypto_ahash_clear_flags(struct crypto_ahash *tfm, u32 flags) { tfm->base.crt_flags &= ~flags; }
// Undoes ahash_request_set_tfm: the request stores the inner transform, and this steps back 40
// bytes to the crypto_ahash.
static inline struct crypto_ahash *crypto_ahash_reqtfm(struct ahash_request *req) {
  return __crypto_ahash_cast(req->base.tfm);
}

struct crypto_ahash *crypto_alloc_ahash(const char *alg_name, u32 type, u32 mask);
static inline void crypto_free_ahash(struct crypto_ahash *tfm) { crypto_destroy_tfm(tfm, crypto_ahash_tfm(tfm)); }
int crypto_has_ahash(const char *alg_name, u32 type, u32 mask);

int crypto_ahash_setkey(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen);
int crypto_ahash_init(struct ahash_request *req);
int crypto_ahash_update(struct ahash_request *req);
int crypto_ahash_final(struct ahash_request *req);
int crypto_ahash_finup(struct ahash_request *req);
int crypto_ahash_digest(struct ahash_request *req);
int crypto_ahash_export(struct ahash_request *req, void *out);
int crypto_ahash_import(struct ahash_request *req, const void *in);

static inline void ahash_request_set_tfm(struct ahash_request *req, struct crypto_ahash *tfm) {
  req->base.tfm = crypto_ahash_tfm(tfm);
}
// Replaces the flags as a whole, unlike the transform's flag setters, which add bits. For
// crypto_wait_rec users, complete is crypto_req_done and data is the wait record.
static inline void ahash_request_set_callback(struct ahash_request *req, u32 flags, crypto_completion_t complete,
                                              void *data) {
  req->base.complete = complete;
  req->base.data = data;
  req->base.flags = flags;
}
// Stores the pointers without copying, so the list and the result buffer must stay valid until the
// request has completed.
static inline void ahash_request_set_crypt(struct ahash_request *req, struct scatterlist *src, u8 *result,
                                           unsigned int nbytes) {
  req->src = src;
  req->nbytes = nbytes;
  req->result = result;
}

int crypto_register_ahash(struct ahash_alg *alg);
void crypto_unregister_ahash(struct ahash_alg *alg);
int crypto_register_ahashes(struct ahash_alg *algs, int count);
void crypto_unregister_ahashes(struct ahash_alg *algs, int count);
int ahash_register_instance(struct crypto_template_rec *tmpl, struct ahash_instance *inst);

int crypto_grab_ahash(struct crypto_ahash_spawn *spawn, struct crypto_instance_rec *inst, const char *name, u32 type,
                      u32 mask);
static inline void crypto_drop_ahash(struct crypto_ahash_spawn *spawn) { crypto_drop_spawn(&spawn->base); }
// Returns the common part because the spawned algorithm may be a shash or an ahash.
static inline struct hash_alg_common *crypto_spawn_ahash_alg(struct crypto_ahash_spawn *spawn) {
  return __crypto_hash_alg_common(spawn->base.alg);
}
static inline struct crypto_ahash *crypto_spawn_ahash(struct crypto_ahash_spawn *spawn) {
  return (struct crypto_ahash *)crypto_spawn_tfm2(&spawn->base);
}

// The piece-by-piece walk of a hash request's scatterlist.
struct crypto_hash_walk {
  char *data;
  unsigned int offset;
  unsigned int alignmask;
  struct page *pg;
  unsigned int entrylen;
  unsigned int total;
  struct scatterlist *sg;
  unsigned int flags;
};
int crypto_hash_walk_first(struct ahash_request *req, struct crypto_hash_walk *walk);
int crypto_hash_walk_done(struct crypto_hash_walk *walk, int err);
// True only when nothing is left in the current entry and nothing in total; OR-ing the two gives
// zero just in that case.
static inline int crypto_hash_walk_last(struct crypto_hash_walk *walk) { return !(walk->entrylen | walk->total); }

int shash_ahash_update(struct ahash_request *req, struct shash_desc *desc);
int shash_ahash_finup(struct ahash_request *req, struct shash_desc *desc);
int shash_ahash_digest(struct ahash_request *req, struct shash_desc *desc);

// Allocates 40 bytes plus the transform's reqsize and fills in the transform alone. The callback
// and the data still have to be set before use. Returns null when the allocation fails.
static inline struct ahash_request *ahash_request_alloc(struct crypto_ahash *tfm, gfp_t gfp) {
  struct ahash_request *req =
      (struct ahash_request *)kmalloc(sizeof(struct ahash_request) + crypto_ahash_reqsize(tfm), gfp);
  if (req) ahash_request_set_tfm(req, tfm);
  return req;
}
// Wipes the memory before releasing it, as the request context can hold hash state derived from a
// key or secret data.
static inline void ahash_request_free(struct ahash_request *req) { kfree_sensitive(req); }
