// Memory pools: a reserve of preallocated elements that guarantees a
// minimum number of allocations succeed when the underlying allocator
// fails.  Allocation tries the allocator first, then the reserve, then
// (when the caller may sleep) waits for an element to come back; freed
// elements refill the reserve before they go back to the allocator.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/gfp.h"
#include "nolvo/spinlock.h"
#include "nolvo/wait.h"

typedef void *(*mempool_alloc_t)(gfp_t flags, void *callback_arg);
typedef void (*mempool_free_t)(void *element, void *callback_arg);

struct mempool {
  spinlock_t lock;       // interrupts off: the reserve is also changed from interrupt context
  int reserve_size;      // the minimum the pool guarantees
  int reserve_count;     // elements now in the reserve
  void **reserve;        // reserve_size element pointers, used as a stack
  void *callback_arg;
  mempool_alloc_t alloc;
  mempool_free_t free;
  struct wait_queue_head wait;  // allocators waiting for an element to be freed
};
typedef struct mempool mempool_t;

// Sets a pool up and fills its reserve: 0 or -ENOMEM (nothing left behind).
int mempool_init_node(struct mempool *pool, int min_nr, mempool_alloc_t alloc, mempool_free_t free,
                      void *callback_arg, gfp_t flags, int node);
int mempool_init(struct mempool *pool, int min_nr, mempool_alloc_t alloc, mempool_free_t free,
                 void *callback_arg);
// The same with the record allocated (zeroed, with the flags); null on failure.
struct mempool *mempool_create_node(int min_nr, mempool_alloc_t alloc, mempool_free_t free,
                                    void *callback_arg, gfp_t flags, int node);
struct mempool *mempool_create(int min_nr, mempool_alloc_t alloc, mempool_free_t free, void *callback_arg);
// Frees every reserved element and the reserve array; destroy also frees
// the record (a null pool does nothing).
void mempool_exit(struct mempool *pool);
void mempool_destroy(struct mempool *pool);
// True once mempool_init set the pool up (and until mempool_exit).
static inline bool mempool_initialized(const struct mempool *pool) { return pool->reserve != nullptr; }

void *mempool_alloc(struct mempool *pool, gfp_t flags);
void mempool_free(void *element, struct mempool *pool);
// Changes the guaranteed minimum (above 0): 0 or -ENOMEM.
int mempool_resize(struct mempool *pool, int new_min_nr);

// Ready-made allocators: slab objects (the argument is the cache), kmalloc
// sizes (the argument is the size) and page blocks (the argument is the order).
void *mempool_alloc_slab(gfp_t flags, void *cache);
void mempool_free_slab(void *element, void *cache);
void *mempool_kmalloc(gfp_t flags, void *size);
void mempool_kfree(void *element, void *size);
void *mempool_alloc_pages(gfp_t flags, void *order);
void mempool_free_pages(void *element, void *order);

static inline int mempool_init_slab_pool(struct mempool *pool, int min_nr, struct kmem_cache *cache) {
  return mempool_init(pool, min_nr, mempool_alloc_slab, mempool_free_slab, (void *)cache);
}
static inline struct mempool *mempool_create_slab_pool(int min_nr, struct kmem_cache *cache) {
  return mempool_create(min_nr, mempool_alloc_slab, mempool_free_slab, (void *)cache);
}
static inline struct mempool *mempool_create_kmalloc_pool(int min_nr, size_t size) {
  return mempool_create(min_nr, mempool_kmalloc, mempool_kfree, (void *)size);
}
static inline struct mempool *mempool_create_page_pool(int min_nr, unsigned int order) {
  return mempool_create(min_nr, mempool_alloc_pages, mempool_free_pages, (void *)(unsigned long)order);
}
