// General-purpose kernel memory allocation.
#pragma once

#include <nolvo/compiler.h>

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

// A named object cache.
struct kmem_cache {
  const char *name;
  unsigned int size;
  unsigned int align;
  slab_flags_t flags;
  void (*ctor)(void *);
  long live;
};

struct kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
                                     slab_flags_t flags, void (*ctor)(void *));
void *kmem_cache_alloc(struct kmem_cache *c, gfp_t flags);
void kmem_cache_free(struct kmem_cache *c, void *p);
void kmem_cache_destroy(struct kmem_cache *c);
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
