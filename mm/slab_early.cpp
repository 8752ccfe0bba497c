// Smallest form of the general allocator and of named object caches until
// the slab allocator exists: power-of-two size classes carved from a static
// arena, each with a free list; freed blocks are reused, never returned.
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {
constexpr size_t arena_size = 2 * 1024 * 1024;
constexpr unsigned int min_shift = 4, max_shift = 17;  // 16 bytes to 128 KiB
__attribute__((aligned(4096))) char arena[arena_size];
size_t arena_used;

struct block_header {
  unsigned int shift;
  unsigned int magic;
  size_t size;
  void *next_free;
};
static_assert(sizeof(block_header) == 16);
constexpr unsigned int live_magic = 0x6b6d616c, free_magic = 0x66726565;
// The header just below an object of a cache aligned beyond 16 bytes: its
// next_free points at the start of the general allocation holding it.
constexpr unsigned int aligned_magic = 0x616c676e;

void *free_lists[max_shift + 1];

unsigned int size_shift(size_t size) {
  unsigned int s = min_shift;
  while ((1u << s) < size + sizeof(block_header)) s++;
  return s;
}

block_header *header_of(const void *p) { return (block_header *)p - 1; }
} // namespace

extern "C" void *__kmalloc(size_t size, gfp_t flags) {
  if (!size) return ZERO_SIZE_PTR;
  if (size > (1u << max_shift) - sizeof(block_header)) return nullptr;
  unsigned int shift = size_shift(size);
  block_header *h;
  if (free_lists[shift]) {
    h = (block_header *)free_lists[shift];
    free_lists[shift] = h->next_free;
  } else {
    size_t bytes = (size_t)1 << shift;
    size_t at = ALIGN_UP(arena_used, bytes < 4096 ? bytes : 4096);
    if (at + bytes > arena_size) return nullptr;
    arena_used = at + bytes;
    h = (block_header *)(arena + at);
  }
  h->shift = shift;
  h->magic = live_magic;
  h->size = size;
  h->next_free = nullptr;
  void *p = h + 1;
  if (flags & __GFP_ZERO) memset(p, 0, size);
  return p;
}

extern "C" void kfree(const void *p) {
  if (ZERO_OR_NULL_PTR(p)) return;
  block_header *h = header_of(p);
  if (h->magic == aligned_magic) {
    h->magic = free_magic;
    p = h->next_free;
    h = header_of(p);
  }
  if (h->magic != live_magic) return;  // not ours, or freed twice
  h->magic = free_magic;
  h->next_free = free_lists[h->shift];
  free_lists[h->shift] = h;
}

extern "C" void kvfree(const void *p) { kfree(p); }

extern "C" size_t ksize(const void *p) {
  if (ZERO_OR_NULL_PTR(p)) return 0;
  if (header_of(p)->magic == aligned_magic) return header_of(p)->size;
  return ((size_t)1 << header_of(p)->shift) - sizeof(block_header);
}

extern "C" void *krealloc(const void *p, size_t new_size, gfp_t flags) {
  if (!new_size) {
    kfree(p);
    return ZERO_SIZE_PTR;
  }
  if (!ZERO_OR_NULL_PTR(p) && ksize(p) >= new_size) {
    header_of(p)->size = new_size;
    return (void *)p;
  }
  void *n = __kmalloc(new_size, flags);
  if (n && !ZERO_OR_NULL_PTR(p)) {
    memcpy(n, p, header_of(p)->size);
    kfree(p);
  }
  return n;
}

extern "C" void *kmemdup(const void *src, size_t len, gfp_t gfp) {
  void *p = __kmalloc(len, gfp);
  if (p && len) memcpy(p, src, len);
  return p;
}

extern "C" char *kstrndup(const char *s, size_t max, gfp_t gfp) {
  if (!s) return nullptr;
  size_t len = strnlen(s, max);
  char *p = (char *)__kmalloc(len + 1, gfp);
  if (p) {
    memcpy(p, s, len);
    p[len] = 0;
  }
  return p;
}

extern "C" char *kstrdup(const char *s, gfp_t gfp) { return s ? kstrndup(s, (size_t)-1, gfp) : nullptr; }

extern "C" void *kmemdup_nul(const char *s, size_t len, gfp_t gfp) {
  if (!s) return nullptr;
  char *p = (char *)__kmalloc(len + 1, gfp);
  if (p) {
    memcpy(p, s, len);
    p[len] = 0;
  }
  return p;
}

// Named caches: each object is a general allocation of the cache's size.
struct kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
                                     slab_flags_t flags, void (*ctor)(void *)) {
  struct kmem_cache *c = (struct kmem_cache *)kzalloc(sizeof(*c), GFP_KERNEL);
  if (!c) return nullptr;
  c->name = name;
  c->size = ALIGN_UP(size, align ? align : sizeof(void *));
  c->align = align;
  c->flags = flags;
  c->ctor = ctor;
  return c;
}

// An object aligned beyond the 16 bytes of general allocations: a general
// allocation with room for the object at its alignment and a header below
// it.  General blocks start on min(block size, 4096) boundaries, 16 bytes
// below the pointer __kmalloc returns.
static void *alloc_aligned(size_t size, size_t align, gfp_t flags) {
  size_t worst = align <= 4096 ? ALIGN_UP(2 * sizeof(block_header), align) : align;
  size_t want = worst + size - sizeof(block_header);
  void *base = __kmalloc(want, flags & ~__GFP_ZERO);
  if (!base) return nullptr;
  unsigned long p = ALIGN_UP((unsigned long)base + sizeof(block_header), align);
  block_header *h = header_of((void *)p);
  h->shift = 0;
  h->magic = aligned_magic;
  h->size = size;
  h->next_free = base;
  if (flags & __GFP_ZERO) memset((void *)p, 0, size);
  return (void *)p;
}

void *kmem_cache_alloc(struct kmem_cache *c, gfp_t flags) {
  void *p = c->align > sizeof(block_header) ? alloc_aligned(c->size, c->align, flags) : __kmalloc(c->size, flags);
  if (p) {
    c->live++;
    if (c->ctor) c->ctor(p);
  }
  return p;
}

void kmem_cache_free(struct kmem_cache *c, void *p) {
  if (!p) return;
  c->live--;
  kfree(p);
}

void kmem_cache_destroy(struct kmem_cache *c) { kfree(c); }
