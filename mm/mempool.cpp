// Memory pools.
#include "nolvo/mempool.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/mm.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

// Element counts at or above this fail the array's size check.
constexpr long mempool_max_reserve = 1l << 30;

void reserve_push(struct mempool *pool, void *element) { pool->reserve[pool->reserve_count++] = element; }
void *reserve_pop(struct mempool *pool) { return pool->reserve[--pool->reserve_count]; }

void **reserve_array_alloc(long n, gfp_t flags) {
  if (n < 0 || n >= mempool_max_reserve) return nullptr;
  return (void **)kmalloc_array(n ? (size_t)n : 1, sizeof(void *), flags);
}

} // namespace

void mempool_exit(struct mempool *pool) {
  while (pool->reserve_count > 0) pool->free(reserve_pop(pool), pool->callback_arg);
  kfree(pool->reserve);
  pool->reserve = nullptr;
}

void mempool_destroy(struct mempool *pool) {
  if (!pool) return;
  mempool_exit(pool);
  kfree(pool);
}

int mempool_init_node(struct mempool *pool, int min_nr, mempool_alloc_t alloc, mempool_free_t free,
                      void *callback_arg, gfp_t flags, int node) {
  (void)node;
  spin_lock_init(&pool->lock);
  pool->reserve_size = min_nr;
  pool->reserve_count = 0;
  pool->callback_arg = callback_arg;
  pool->alloc = alloc;
  pool->free = free;
  __init_waitqueue_head(&pool->wait, "&pool->wait", nullptr);
  pool->reserve = reserve_array_alloc(min_nr, flags);
  if (!pool->reserve) return -ENOMEM;
  while (pool->reserve_count < pool->reserve_size) {
    void *element = pool->alloc(flags, pool->callback_arg);
    if (!element) {
      mempool_exit(pool);
      return -ENOMEM;
    }
    reserve_push(pool, element);
  }
  return 0;
}

int mempool_init(struct mempool *pool, int min_nr, mempool_alloc_t alloc, mempool_free_t free,
                 void *callback_arg) {
  return mempool_init_node(pool, min_nr, alloc, free, callback_arg, GFP_KERNEL, -1);
}

struct mempool *mempool_create_node(int min_nr, mempool_alloc_t alloc, mempool_free_t free,
                                    void *callback_arg, gfp_t flags, int node) {
  auto *pool = (struct mempool *)kzalloc(sizeof(struct mempool), flags);
  if (!pool) return nullptr;
  if (mempool_init_node(pool, min_nr, alloc, free, callback_arg, flags, node)) {
    kfree(pool);
    return nullptr;
  }
  return pool;
}

struct mempool *mempool_create(int min_nr, mempool_alloc_t alloc, mempool_free_t free, void *callback_arg) {
  return mempool_create_node(min_nr, alloc, free, callback_arg, GFP_KERNEL, -1);
}

void *mempool_alloc(struct mempool *pool, gfp_t flags) {
  flags |= __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN;
  gfp_t round = flags & ~(__GFP_DIRECT_RECLAIM | __GFP_IO);
  for (;;) {
    void *element = pool->alloc(round, pool->callback_arg);
    if (likely(element)) return element;

    unsigned long irqflags;
    spin_lock_irqsave(&pool->lock, irqflags);
    if (likely(pool->reserve_count > 0)) {
      element = reserve_pop(pool);
      spin_unlock_irqrestore(&pool->lock, irqflags);
      return element;
    }
    // The first round spared the allocator reclaim and I/O: try again with
    // everything the caller allows before giving up or waiting.
    if (round != flags) {
      spin_unlock_irqrestore(&pool->lock, irqflags);
      round = flags;
      continue;
    }
    if (!(flags & __GFP_DIRECT_RECLAIM)) {
      spin_unlock_irqrestore(&pool->lock, irqflags);
      return nullptr;
    }
    // Wait for a free; the time-out covers an allocator that recovers
    // without anyone freeing to the pool.
    struct wait_entry wait;
    init_wait_entry(&wait, 0);
    prepare_to_wait(&pool->wait, &wait, TASK_UNINTERRUPTIBLE);
    spin_unlock_irqrestore(&pool->lock, irqflags);
    io_schedule_timeout(5 * HZ);
    finish_wait(&pool->wait, &wait);
  }
}

void mempool_free(void *element, struct mempool *pool) {
  if (unlikely(!element)) return;
  if (unlikely(READ_ONCE(pool->reserve_count) < pool->reserve_size)) {
    unsigned long irqflags;
    spin_lock_irqsave(&pool->lock, irqflags);
    if (likely(pool->reserve_count < pool->reserve_size)) {
      reserve_push(pool, element);
      spin_unlock_irqrestore(&pool->lock, irqflags);
      wake_up(&pool->wait);
      return;
    }
    spin_unlock_irqrestore(&pool->lock, irqflags);
  }
  pool->free(element, pool->callback_arg);
}

int mempool_resize(struct mempool *pool, int new_min_nr) {
  BUG_ON(new_min_nr <= 0);
  unsigned long irqflags;
  spin_lock_irqsave(&pool->lock, irqflags);
  if (new_min_nr <= pool->reserve_size) {
    while (new_min_nr < pool->reserve_count) {
      void *element = reserve_pop(pool);
      spin_unlock_irqrestore(&pool->lock, irqflags);
      pool->free(element, pool->callback_arg);
      spin_lock_irqsave(&pool->lock, irqflags);
    }
    pool->reserve_size = new_min_nr;
    spin_unlock_irqrestore(&pool->lock, irqflags);
    return 0;
  }
  spin_unlock_irqrestore(&pool->lock, irqflags);

  void **grown = reserve_array_alloc(new_min_nr, GFP_KERNEL);
  if (!grown) return -ENOMEM;
  spin_lock_irqsave(&pool->lock, irqflags);
  if (unlikely(new_min_nr <= pool->reserve_size)) {
    // Another resize grew it meanwhile.
    spin_unlock_irqrestore(&pool->lock, irqflags);
    kfree(grown);
    return 0;
  }
  memcpy(grown, pool->reserve, (size_t)pool->reserve_count * sizeof(void *));
  kfree(pool->reserve);
  pool->reserve = grown;
  pool->reserve_size = new_min_nr;
  spin_unlock_irqrestore(&pool->lock, irqflags);

  while (pool->reserve_count < pool->reserve_size) {
    void *element = pool->alloc(GFP_KERNEL, pool->callback_arg);
    if (!element) return 0;
    spin_lock_irqsave(&pool->lock, irqflags);
    if (pool->reserve_count < pool->reserve_size) {
      reserve_push(pool, element);
      spin_unlock_irqrestore(&pool->lock, irqflags);
    } else {
      spin_unlock_irqrestore(&pool->lock, irqflags);
      pool->free(element, pool->callback_arg);
      return 0;
    }
  }
  return 0;
}

// ---- ready-made allocators -----------------------------------------------------------

void *mempool_alloc_slab(gfp_t flags, void *cache) { return kmem_cache_alloc((struct kmem_cache *)cache, flags); }
void mempool_free_slab(void *element, void *cache) { kmem_cache_free((struct kmem_cache *)cache, element); }

void *mempool_kmalloc(gfp_t flags, void *size) { return kmalloc((size_t)size, flags); }
void mempool_kfree(void *element, void *size) { kfree(element); }

void *mempool_alloc_pages(gfp_t flags, void *order) {
  return __alloc_pages_nodemask(flags, (unsigned int)(unsigned long)order, 0, nullptr);
}
void mempool_free_pages(void *element, void *order) {
  __free_pages((struct page *)element, (unsigned int)(unsigned long)order);
}
