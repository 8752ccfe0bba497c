// General-purpose kernel memory allocation.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/list.h"
#include <stdarg.h>

typedef unsigned int gfp_t;
#define GFP_KERNEL 0x0cc0u
#define GFP_ATOMIC 0x0a20u
#define GFP_NOWAIT 0x0800u
#define __GFP_ZERO 0x100u

extern "C" {
void *__kmalloc(size_t size, gfp_t flags);
void kfree(const void *p);
void kvfree(const void *p);
void *kmemdup(const void *src, size_t len, gfp_t gfp);
char *kstrdup(const char *s, gfp_t gfp);
char *kstrndup(const char *s, size_t max, gfp_t gfp);
void *kmemdup_nul(const char *s, size_t len, gfp_t gfp);
size_t ksize(const void *p);
void *krealloc(const void *p, size_t new_size, gfp_t flags);
}

typedef unsigned int slab_flags_t;
#define SLAB_HWCACHE_ALIGN 0x00002000u
#define SLAB_PANIC 0x00040000u
#define SLAB_ACCOUNT 0x04000000u

struct page;
struct work_item;

// The per-CPU part of a cache: the CPU's own free list and its transaction
// id sit side by side so one double-word compare-exchange swaps both.
struct alignas(8) slab_cpu {
  void *cpu_free_list;
  unsigned long cpu_tid;
  struct page *cpu_page;
};
// The record is 12 bytes at 8-byte alignment; the padding is never touched.
constexpr size_t slab_cpu_bytes = __builtin_offsetof(struct slab_cpu, cpu_page) + sizeof(struct page *);
static_assert(slab_cpu_bytes == 12 && alignof(struct slab_cpu) == 8);

// The node part: slabs with some free objects.
struct slab_node {
  unsigned long partial_count;
  struct list_head partial_list;
};

struct slab_reciprocal {
  unsigned int m;
  unsigned char sh1, sh2;
};

// A named object cache.
struct kmem_cache {
  struct slab_cpu *cpu_record;
  slab_flags_t flags;
  unsigned long min_partial;
  unsigned int size;
  unsigned int object_size;
  struct slab_reciprocal size_reciprocal;
  unsigned int free_ptr_offset;
  unsigned int order_objects;       // order << 16 | objects
  unsigned int max_order_objects;
  unsigned int min_order_objects;
  gfp_t slab_gfp;
  int refcount;
  void (*ctor)(void *);
  unsigned int inuse_size;
  unsigned int align;
  unsigned int left_pad;
  const char *name;
  struct list_head cache_list;
  void *sysfs_obj;
  unsigned int user_offset;
  unsigned int usersize;
  struct slab_node *cache_node;
  unsigned long slab_count;         // slabs of the cache, full ones included
  long live;                        // objects handed out and not yet freed
};

#define SLAB_CACHE_DMA 0x00004000u
#define SLAB_CACHE_DMA32 0x00008000u
#define SLAB_RECLAIM_ACCOUNT 0x00020000u
#define SLAB_TYPESAFE_BY_RCU 0x00080000u

struct kmem_cache *kmem_cache_create_usercopy(const char *name, unsigned int size, unsigned int align,
                                              slab_flags_t flags, unsigned int useroffset,
                                              unsigned int usersize, void (*ctor)(void *));
unsigned int kmem_cache_size(struct kmem_cache *c);
int kmem_cache_shrink(struct kmem_cache *c);
int slab_shrink(struct kmem_cache *c);
void slab_flush_cpu(struct kmem_cache *c);
extern struct kmem_cache *kmem_cache_node_cachep;
void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long caller);
// The cache view's hooks (directory, alias links, final release).
int slab_sysfs_add(struct kmem_cache *c);
// The objects a slab page holds, and the index of one of them (no division).
unsigned int slab_page_objects(const struct page *page);
unsigned int slab_object_index(const struct kmem_cache *c, const struct page *page, const void *obj);
int slab_sysfs_alias(struct kmem_cache *c, const char *name);
void slab_sysfs_unlink(struct kmem_cache *c);
void slab_sysfs_release(struct kmem_cache *c);
// Takes away a directory still held by a cache whose records are released
// without its view (a failed creation); the cache itself is not freed.
void slab_sysfs_detach(struct kmem_cache *c);
// The parts of the cache view that start-up and the registry use.
int slab_sysfs_register_set(void);
void slab_sysfs_add_boot_cache(struct kmem_cache *c);
void slab_sysfs_add_pending_aliases(void);
void slab_unique_name(const struct kmem_cache *c, char *name, size_t size);
bool slab_cache_mergeable(const struct kmem_cache *c);
// Frees the cache's CPU and node records, name and record.
void slab_cache_free_final(struct kmem_cache *c);
int bulk_alloc_generic(struct kmem_cache *c, gfp_t flags, size_t n, void **p);
void bulk_free_generic(struct kmem_cache *c, size_t n, void **p);
struct kmem_cache *kmalloc_class_for(size_t size, gfp_t flags);
void *kmalloc_order(size_t size, gfp_t flags, unsigned int order);
// Clears high-memory, 32-bit DMA and undefined bits from a slab request with
// the "Unexpected gfp" warning; the request as it stands when it has none.
gfp_t slab_gfp_fixup(gfp_t flags);
extern "C" void kfree_sensitive(const void *p);
size_t __ksize(const void *p);
bool slabs_usable(void);
extern int slab_bringup_state;
extern struct kmem_cache *kmalloc_caches[3][14];
int slab_layout_cache(struct kmem_cache *c, slab_flags_t flags);
int slab_shutdown(struct kmem_cache *c);
void slab_release(struct kmem_cache *c);
int kmem_cache_alloc_bulk(struct kmem_cache *c, gfp_t flags, size_t n, void **p);
void kmem_cache_free_bulk(struct kmem_cache *c, size_t n, void **p);
// The heap part of the user-copy check, for a copy of n bytes at ptr inside
// the slab page pg: returns when the copy may go ahead, else stops the kernel.
void check_user_copy_object(const void *ptr, unsigned long n, struct page *pg, bool to_user);
// The user-copy reports (mm/usercopy.cpp): the fatal one and the one-time
// whitelist warning; name is the object kind, detail the cache name or none.
[[noreturn]] void usercopy_abort(const char *name, const char *detail, bool to_user, unsigned long offset,
                                 unsigned long len);
void usercopy_whitelist_warning(const char *name, const char *detail, bool to_user, unsigned long offset,
                                unsigned long len);
char *kasprintf(gfp_t gfp, const char *fmt, ...) __printf(2, 3);
char *kvasprintf(gfp_t gfp, const char *fmt, va_list ap) __printf(2, 0);
// As kvasprintf(), without a copy of read-only text (see lib/kasprintf.cpp);
// free with kfree_const().
const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list ap) __printf(2, 0);

struct kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
                                     slab_flags_t flags, void (*ctor)(void *));
void *kmem_cache_alloc(struct kmem_cache *c, gfp_t flags);
void kmem_cache_free(struct kmem_cache *c, void *p);
void kmem_cache_destroy(struct kmem_cache *c);
// Releases the destroyed SLAB_TYPESAFE_BY_RCU caches after a grace period.
extern struct work_item slab_rcu_release_work;
static inline void *kmem_cache_zalloc(struct kmem_cache *c, gfp_t flags) {
  return kmem_cache_alloc(c, flags | __GFP_ZERO);
}

static inline void *kmalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags); }
static inline void *kzalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags | __GFP_ZERO); }
static inline void *kmalloc_array(size_t n, size_t size, gfp_t flags) {
  size_t bytes;
  if (__builtin_mul_overflow(n, size, &bytes)) return nullptr;
  return __kmalloc(bytes, flags);
}
static inline void *kcalloc(size_t n, size_t size, gfp_t flags) {
  return kmalloc_array(n, size, flags | __GFP_ZERO);
}

// kmalloc(0) and friends return this distinct non-NULL pointer.
#define ZERO_SIZE_PTR ((void *)16)
#define ZERO_OR_NULL_PTR(x) ((unsigned long)(x) <= (unsigned long)ZERO_SIZE_PTR)
