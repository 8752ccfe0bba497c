// The crypto API's registry records: algorithms, transforms, the per-
// interface frontends, templates with their instances and spawns, request
// headers and queues, and the routines that algorithm providers share.
#pragma once

#include "nolvo/bug.h"
#include "nolvo/completion.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/list.h"
#include "nolvo/refcount.h"
#include "nolvo/types.h"

struct module;
struct seq_file;
struct sk_buff;
struct scatterlist;

#define CRYPTO_MAX_ALG_NAME 128

// Interface codes (flags bits 0-3).
#define CRYPTO_ALG_TYPE_MASK 0x0000000fu
#define CRYPTO_ALG_TYPE_CIPHER 0x00000001u
#define CRYPTO_ALG_TYPE_COMPRESS 0x00000002u
#define CRYPTO_ALG_TYPE_AEAD 0x00000003u
#define CRYPTO_ALG_TYPE_SKCIPHER 0x00000005u
#define CRYPTO_ALG_TYPE_RNG 0x0000000cu
#define CRYPTO_ALG_TYPE_SHASH 0x0000000eu
#define CRYPTO_ALG_TYPE_AHASH 0x0000000fu
#define CRYPTO_ALG_TYPE_HASH_MASK 0x0000000eu
#define CRYPTO_ALG_TYPE_AHASH_MASK 0x0000000eu

// State and property bits; the same positions serve as lookup type and mask.
#define CRYPTO_ALG_LARVAL 0x00000010u
#define CRYPTO_ALG_DEAD 0x00000020u
#define CRYPTO_ALG_DYING 0x00000040u
#define CRYPTO_ALG_ASYNC 0x00000080u
#define CRYPTO_ALG_NEED_FALLBACK 0x00000100u
#define CRYPTO_ALG_TESTED 0x00000400u
#define CRYPTO_ALG_INSTANCE 0x00000800u
#define CRYPTO_ALG_INTERNAL 0x00002000u
#define CRYPTO_ALG_OPTIONAL_KEY 0x00004000u
#define CRYPTO_NOLOAD 0x00008000u
#define CRYPTO_ALG_ALLOCATES_MEMORY 0x00010000u
// What instances take over from the algorithms they wrap.
#define CRYPTO_ALG_INHERITED_FLAGS (CRYPTO_ALG_ASYNC | CRYPTO_ALG_NEED_FALLBACK | CRYPTO_ALG_ALLOCATES_MEMORY)

// Transform flags: the needs-key mark and the request flags passed inward.
#define CRYPTO_TFM_NEED_KEY 0x00000001u
#define CRYPTO_TFM_REQ_MASK 0x000fff00u
#define CRYPTO_TFM_REQ_MAY_SLEEP 0x00000200u
#define CRYPTO_TFM_REQ_MAY_BACKLOG 0x00000400u

// Events on crypto_chain and the answer of a listener that takes over.
#define CRYPTO_MSG_ALG_REQUEST 0
#define CRYPTO_MSG_ALG_REGISTER 1
#define CRYPTO_MSG_ALG_LOADED 2
#define CRYPTO_NOTIFY_TAKEN 0x8001

struct crypto_transform;
struct crypto_alg;
struct crypto_instance_rec;

// Single-block cipher operations.
struct cipher_alg {
  u32 cia_min_keysize;
  u32 cia_max_keysize;
  int (*cia_setkey)(struct crypto_transform *tfm, const u8 *key, unsigned int keylen);
  void (*cia_encrypt)(struct crypto_transform *tfm, u8 *dst, const u8 *src);
  void (*cia_decrypt)(struct crypto_transform *tfm, u8 *dst, const u8 *src);
};

// Compressor operations.
struct compress_alg {
  int (*coa_compress)(struct crypto_transform *tfm, const u8 *src, unsigned int slen, u8 *dst,
                      unsigned int *dlen);
  int (*coa_decompress)(struct crypto_transform *tfm, const u8 *src, unsigned int slen, u8 *dst,
                        unsigned int *dlen);
};

// One per interface: how transforms of its algorithms are built and shown.
struct crypto_frontend {
  unsigned int (*ctxsize)(struct crypto_alg *alg, u32 type, u32 mask);
  unsigned int (*extsize)(struct crypto_alg *alg);
  int (*init)(struct crypto_transform *tfm, u32 type, u32 mask);
  int (*init_tfm)(struct crypto_transform *tfm);
  void (*show)(struct seq_file *m, struct crypto_alg *alg);
  int (*report)(struct sk_buff *skb, struct crypto_alg *alg);
  void (*free)(struct crypto_instance_rec *inst);
  u32 type;
  u32 maskclear;
  u32 maskset;
  u32 tfmsize;
};

struct crypto_alg {
  struct list_head cra_list;   // in crypto_alg_list; points to itself once removed
  struct list_head cra_users;  // spawns that use this algorithm
  u32 cra_flags;
  u32 cra_blocksize;
  u32 cra_ctxsize;
  u32 cra_alignmask;
  s32 cra_priority;
  refcount_t cra_refcnt;
  char cra_name[CRYPTO_MAX_ALG_NAME];
  char cra_driver_name[CRYPTO_MAX_ALG_NAME];
  const struct crypto_frontend *cra_type;
  union {
    struct cipher_alg cipher;
    struct compress_alg compress;
  } cra_u;
  int (*cra_init)(struct crypto_transform *tfm);
  void (*cra_exit)(struct crypto_transform *tfm);
  void (*cra_destroy)(struct crypto_alg *alg);
  struct module *cra_module;
} __attribute__((aligned(8)));

#define cra_cipher cra_u.cipher
#define cra_compress cra_u.compress

// The common part of every transform; the algorithm's context follows.
struct crypto_transform {
  u32 crt_flags;
  s32 node;
  void (*exit)(struct crypto_transform *tfm);
  struct crypto_alg *__crt_alg;
  void *__crt_ctx[] __attribute__((aligned(8)));
} __attribute__((aligned(8)));
static_assert(sizeof(crypto_transform) == 16);

static inline void *crypto_tfm_ctx(struct crypto_transform *tfm) { return tfm->__crt_ctx; }
static inline void *crypto_tfm_ctx_aligned(struct crypto_transform *tfm) {
  unsigned long a = (unsigned long)tfm->__crt_alg->cra_alignmask;
  return (void *)(((unsigned long)tfm->__crt_ctx + a) & ~a);
}
static inline struct crypto_alg *crypto_tfm_alg(struct crypto_transform *tfm) { return tfm->__crt_alg; }
static inline const char *crypto_tfm_alg_name(struct crypto_transform *tfm) { return tfm->__crt_alg->cra_name; }
static inline const char *crypto_tfm_alg_driver_name(struct crypto_transform *tfm) {
  return tfm->__crt_alg->cra_driver_name;
}
static inline unsigned int crypto_tfm_alg_blocksize(struct crypto_transform *tfm) {
  return tfm->__crt_alg->cra_blocksize;
}
static inline unsigned int crypto_tfm_alg_alignmask(struct crypto_transform *tfm) {
  return tfm->__crt_alg->cra_alignmask;
}
static inline u32 crypto_tfm_get_flags(struct crypto_transform *tfm) { return tfm->crt_flags; }
static inline void crypto_tfm_set_flags(struct crypto_transform *tfm, u32 flags) { tfm->crt_flags |= flags; }
static inline void crypto_tfm_clear_flags(struct crypto_transform *tfm, u32 flags) { tfm->crt_flags &= ~flags; }

// ---- asynchronous requests ---------------------------------------------

struct crypto_async_request;
typedef void (*crypto_completion_t)(struct crypto_async_request *req, int err);

// The common header of every request record.
struct crypto_async_request {
  struct list_head list;
  crypto_completion_t complete;
  void *data;
  struct crypto_transform *tfm;
  u32 flags;
};
static_assert(sizeof(crypto_async_request) == 24);

// Lets a caller sleep until an asynchronous request completes.
struct crypto_wait_rec {
  struct completion completion;
  int err;
};
#define DECLARE_CRYPTO_WAIT(name) struct crypto_wait_rec name = {COMPLETION_INITIALIZER((name).completion), 0}

static inline void crypto_init_wait(struct crypto_wait_rec *wait) {
  init_completion(&wait->completion);
  wait->err = 0;
}
// Completion function for crypto_wait_rec users (the request's data).
void crypto_req_done(struct crypto_async_request *req, int err);
// Waits when err says the request is in progress or queued; its result.
static inline int crypto_wait_req(int err, struct crypto_wait_rec *wait) {
  if (err == -EINPROGRESS || err == -EBUSY) {
    wait_for_completion(&wait->completion);
    reinit_completion(&wait->completion);
    err = wait->err;
  }
  return err;
}

static inline void crypto_request_complete(struct crypto_async_request *req, int err) { req->complete(req, err); }

// A queue of requests with a backlog mark past its limit.
struct crypto_queue_rec {
  struct list_head list;
  struct list_head *backlog;
  u32 qlen;
  u32 max_qlen;
};
void crypto_init_queue(struct crypto_queue_rec *queue, unsigned int max_qlen);
int crypto_enqueue_request(struct crypto_queue_rec *queue, struct crypto_async_request *request);
void crypto_enqueue_request_head(struct crypto_queue_rec *queue, struct crypto_async_request *request);
struct crypto_async_request *crypto_dequeue_request(struct crypto_queue_rec *queue);

// ---- registration and lookup -------------------------------------------

int crypto_register_alg(struct crypto_alg *alg);
void crypto_unregister_alg(struct crypto_alg *alg);
int crypto_register_algs(struct crypto_alg *algs, int count);
void crypto_unregister_algs(struct crypto_alg *algs, int count);

struct crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask);
struct crypto_alg *crypto_find_alg(const char *name, const struct crypto_frontend *frontend, u32 type, u32 mask);
int crypto_has_alg(const char *name, u32 type, u32 mask);
int crypto_type_has_alg(const char *name, const struct crypto_frontend *frontend, u32 type, u32 mask);
struct crypto_alg *crypto_mod_get(struct crypto_alg *alg);
void crypto_mod_put(struct crypto_alg *alg);
void crypto_shoot_alg(struct crypto_alg *alg);

// Transforms: the allocation start (the interface part) or an error.
void *crypto_alloc_tfm_node(const char *alg_name, const struct crypto_frontend *frontend, u32 type, u32 mask,
                            int node);
void *crypto_create_tfm_node(struct crypto_alg *alg, const struct crypto_frontend *frontend, int node);
static inline void *crypto_alloc_tfm(const char *alg_name, const struct crypto_frontend *frontend, u32 type,
                                     u32 mask) {
  return crypto_alloc_tfm_node(alg_name, frontend, type, mask, -1);
}
struct crypto_transform *crypto_alloc_base(const char *alg_name, u32 type, u32 mask);
struct crypto_transform *__crypto_alloc_tfm(struct crypto_alg *alg, u32 type, u32 mask);
void crypto_destroy_tfm(void *mem, struct crypto_transform *tfm);
static inline void crypto_free_tfm(struct crypto_transform *tfm) { crypto_destroy_tfm(tfm, tfm); }

// (alignment mask with the low three bits cleared) + context size.
unsigned int crypto_alg_extsize(struct crypto_alg *alg);

// ---- templates, instances and spawns -----------------------------------

// A template argument: a 4-byte header (length with the header, kind) and
// its payload.
struct crypto_attr {
  u16 rta_len;
  u16 rta_type;
};
static_assert(sizeof(crypto_attr) == 4);
#define CRYPTOA_ALG 1
#define CRYPTOA_TYPE 2
#define CRYPTOA_U32 3
#define CRYPTO_ATTR_PAYLOAD(a) ((unsigned int)(a)->rta_len - (unsigned int)sizeof(struct crypto_attr))
#define CRYPTO_ATTR_DATA(a) ((void *)((char *)(a) + sizeof(struct crypto_attr)))

struct crypto_attr_alg {
  char name[CRYPTO_MAX_ALG_NAME];
};
struct crypto_attr_type {
  u32 type;
  u32 mask;
};
struct crypto_attr_u32 {
  u32 num;
};

struct crypto_template_rec {
  struct list_head list;
  struct hlist_head instances;
  struct module *module;
  int (*create)(struct crypto_template_rec *tmpl, struct crypto_attr **tb);
  char name[CRYPTO_MAX_ALG_NAME];
};

struct crypto_spawn_rec;

struct crypto_instance_rec {
  struct crypto_alg alg;
  struct crypto_template_rec *tmpl;
  union {
    struct hlist_node list;           // after registration: in the template's instances
    struct crypto_spawn_rec *spawns;  // before: the chain of its spawns
  };
  void *__ctx[] __attribute__((aligned(8)));
};

struct crypto_spawn_rec {
  struct list_head list;  // in the used algorithm's users
  struct crypto_alg *alg;
  union {
    struct crypto_instance_rec *inst;  // after registration
    struct crypto_spawn_rec *next;     // before: the next spawn of the instance
  };
  const struct crypto_frontend *frontend;
  u32 mask;
  bool dead;
  bool registered;
};

static inline void *crypto_instance_ctx(struct crypto_instance_rec *inst) { return inst->__ctx; }

int crypto_register_template(struct crypto_template_rec *tmpl);
int crypto_register_templates(struct crypto_template_rec *tmpls, int count);
void crypto_unregister_template(struct crypto_template_rec *tmpl);
void crypto_unregister_templates(struct crypto_template_rec *tmpls, int count);
struct crypto_template_rec *crypto_lookup_template(const char *name);
void crypto_tmpl_put(struct crypto_template_rec *tmpl);

int crypto_register_instance(struct crypto_template_rec *tmpl, struct crypto_instance_rec *inst);
void crypto_unregister_instance(struct crypto_instance_rec *inst);
int crypto_inst_setname(struct crypto_instance_rec *inst, const char *name, struct crypto_alg *alg);

int crypto_grab_spawn(struct crypto_spawn_rec *spawn, struct crypto_instance_rec *inst, const char *name, u32 type,
                      u32 mask);
void crypto_drop_spawn(struct crypto_spawn_rec *spawn);
struct crypto_transform *crypto_spawn_tfm(struct crypto_spawn_rec *spawn, u32 type, u32 mask);
void *crypto_spawn_tfm2(struct crypto_spawn_rec *spawn);
static inline struct crypto_alg *crypto_spawn_alg(struct crypto_spawn_rec *spawn) { return spawn->alg; }

void crypto_remove_spawns(struct crypto_alg *alg, struct list_head *list, struct crypto_alg *nalg);
void crypto_remove_final(struct list_head *list);

struct crypto_attr_type *crypto_get_attr_type(struct crypto_attr **tb);
int crypto_check_attr_type(struct crypto_attr **tb, u32 type, u32 *mask_ret);
const char *crypto_attr_alg_name(struct crypto_attr *rta);
int crypto_attr_u32(struct crypto_attr *rta, u32 *num);

// ---- shared routines ---------------------------------------------------

// Adds one to a `size`-byte big-endian number.
void crypto_inc(u8 *a, unsigned int size);
void __crypto_xor(u8 *dst, const u8 *src1, const u8 *src2, unsigned int len);
static inline void crypto_xor(u8 *dst, const u8 *src, unsigned int size) { __crypto_xor(dst, dst, src, size); }
static inline void crypto_xor_cpy(u8 *dst, const u8 *src1, const u8 *src2, unsigned int size) {
  __crypto_xor(dst, src1, src2, size);
}

// Non-zero when the areas differ, in time that depends on the size alone.
unsigned long __crypto_memneq(const void *a, const void *b, size_t size);
static inline int crypto_memneq(const void *a, const void *b, size_t size) { return __crypto_memneq(a, b, size) != 0; }

// ---- single-block ciphers and compressors ------------------------------

int crypto_cipher_setkey(struct crypto_transform *tfm, const u8 *key, unsigned int keylen);
void crypto_cipher_encrypt_one(struct crypto_transform *tfm, u8 *dst, const u8 *src);
void crypto_cipher_decrypt_one(struct crypto_transform *tfm, u8 *dst, const u8 *src);
int crypto_comp_compress(struct crypto_transform *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);
int crypto_comp_decompress(struct crypto_transform *tfm, const u8 *src, unsigned int slen, u8 *dst,
                           unsigned int *dlen);
static inline struct crypto_transform *crypto_alloc_cipher(const char *name, u32 type, u32 mask) {
  return crypto_alloc_base(name, (type & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_CIPHER, mask | CRYPTO_ALG_TYPE_MASK);
}
static inline struct crypto_transform *crypto_alloc_comp(const char *name, u32 type, u32 mask) {
  return crypto_alloc_base(name, (type & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_COMPRESS,
                           mask | CRYPTO_ALG_TYPE_MASK);
}
