// Smallest form of the general allocator until slab caches exist: a bump
// allocator over a static arena; kfree only accepts the pointer.
#include <nolvo/slab.h>
#include <nolvo/string.h>

namespace {
constexpr size_t arena_size = 512 * 1024;
__attribute__((aligned(16))) char arena[arena_size];
size_t arena_used;

struct header {
  size_t size;
  size_t pad[3];
};
static_assert(sizeof(header) == 16);
} // namespace

extern "C" void *__kmalloc(size_t size, gfp_t flags) {
  if (!size) return ZERO_SIZE_PTR;
  size_t need = ALIGN_UP(size, 16) + sizeof(header);
  if (size > arena_size || need > arena_size - arena_used) return nullptr;
  header *h = (header *)(arena + arena_used);
  arena_used += need;
  h->size = size;
  void *p = h + 1;
  if (flags & __GFP_ZERO) memset(p, 0, size);
  return p;
}

extern "C" void kfree(const void *p) { (void)p; }
extern "C" void kvfree(const void *p) { kfree(p); }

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
