// Page pool: creation and checks of the parameters, allocation from the
// direct cache, the ring and the page allocator, recycling of returned
// pages, and the teardown that waits for pages still in flight.
#include "net/page_pool.h"

#include "nolvo/bottom_half.h"
#include "nolvo/bug.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/mm_types.h"
#include "nolvo/mm_util.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/softirq.h"

namespace {

constexpr unsigned long DEFER_TIME = 100;   // 1 s between release attempts
constexpr unsigned long DEFER_WARN = 6000;  // 60 s before warning of a stall

// ---- the ring -----------------------------------------------------------------------------------------

bool ring_produce(struct page_pool_ring *r, struct page *page) {
  if (r->queue[r->producer]) return false;
  r->queue[r->producer++] = page;
  if (r->producer >= r->size) r->producer = 0;
  return true;
}

struct page *ring_consume(struct page_pool_ring *r) {
  struct page *page = r->queue[r->consumer_head];
  if (!page) return nullptr;
  r->consumer_head++;
  if (r->consumer_head - r->consumer_tail >= r->batch || r->consumer_head >= r->size) {
    // Clear from the newest consumed slot back, so the producer never
    // sees a free slot ahead of an occupied one.
    for (unsigned int h = r->consumer_head; h-- > r->consumer_tail;) r->queue[h] = nullptr;
    r->consumer_tail = r->consumer_head;
    if (r->consumer_head >= r->size) r->consumer_head = r->consumer_tail = 0;
  }
  return page;
}

// ---- mapping and release --------------------------------------------------------------------------

void set_dma_addr(struct page *page, dma_address addr) { page->private_data = addr; }

void sync_for_device(struct page_pool *pool, struct page *page, unsigned int dma_sync_size) {
  unsigned int len = dma_sync_size < pool->p.max_len ? dma_sync_size : pool->p.max_len;
  dma_sync_single_for_device(pool->p.dev, page_pool_get_dma_addr(page) + pool->p.offset, len, pool->p.dma_dir);
}

void return_page(struct page_pool *pool, struct page *page) {
  page_pool_release_page(pool, page);
  put_page(page);
}

struct page *alloc_pages_slow(struct page_pool *pool, gfp_t gfp) {
  if (pool->p.order) gfp |= __GFP_COMP;
  struct page *page = alloc_pages(gfp, pool->p.order);
  if (!page) return nullptr;
  if (pool->p.flags & PP_FLAG_DMA_MAP) {
    dma_address dma = dma_map_page_attrs(pool->p.dev, page, 0, PAGE_SIZE << pool->p.order, pool->p.dma_dir,
                                         DMA_ATTR_SKIP_CPU_SYNC);
    if (dma == DMA_MAP_FAILED) {
      put_page(page);
      return nullptr;
    }
    set_dma_addr(page, dma);
    if (pool->p.flags & PP_FLAG_DMA_SYNC_DEV) sync_for_device(pool, page, pool->p.max_len);
  }
  pool->pages_state_hold_cnt++;
  return page;
}

// Moves up to a refill's worth of pages from the ring into the cache; the
// last one moved, or null when the ring was empty.
struct page *refill_alloc_cache(struct page_pool *pool) {
  struct page *page = nullptr;
  while (pool->alloc.count < PP_ALLOC_CACHE_REFILL) {
    struct page *p = ring_consume(&pool->ring);
    if (!p) break;
    pool->alloc.cache[pool->alloc.count++] = p;
  }
  if (pool->alloc.count) page = pool->alloc.cache[--pool->alloc.count];
  return page;
}

void empty_ring(struct page_pool *pool) {
  local_bh_disable();
  struct page *page;
  while ((page = ring_consume(&pool->ring))) {
    if (page_ref_count(page) != 1)
      printk(KERN_CRIT "%s() page_pool refcnt %d violation\n", "page_pool_empty_ring", page_ref_count(page));
    return_page(pool, page);
  }
  local_bh_enable();
}

void empty_alloc_cache_once(struct page_pool *pool) {
  if (pool->destroy_cnt) return;
  while (pool->alloc.count) return_page(pool, pool->alloc.cache[--pool->alloc.count]);
}

void pool_free(struct page_pool *pool) {
  if (pool->disconnect) pool->disconnect(pool);
  kvfree(pool->ring.queue);
  if (pool->p.flags & PP_FLAG_DMA_MAP) put_device(pool->p.dev);
  kfree(pool);
}

void scrub(struct page_pool *pool) {
  empty_alloc_cache_once(pool);
  pool->destroy_cnt++;
  empty_ring(pool);
}

// One release attempt: the pages still in flight (the pool is freed at 0).
s32 pool_release(struct page_pool *pool) {
  scrub(pool);
  s32 inflight = page_pool_inflight(pool);
  WARN(inflight < 0, "Negative(%d) inflight packet-pages", inflight);
  if (inflight == 0) pool_free(pool);
  return inflight;
}

void release_retry(struct work_item *work) {
  struct page_pool *pool = container_of(to_delayed_work(work), struct page_pool, release_dw);
  s32 inflight = pool_release(pool);
  if (!inflight) return;
  if (time_after_eq(jiffies, pool->defer_warn)) {
    int sec = (int)((long)(jiffies - pool->defer_start) / HZ);
    printk(KERN_WARNING "%s() stalled pool shutdown %d inflight %d sec\n", "page_pool_release_retry", inflight,
           sec);
    pool->defer_warn = jiffies + DEFER_WARN;
  }
  schedule_delayed_work(&pool->release_dw, DEFER_TIME);
}

int pool_init(struct page_pool *pool, const struct page_pool_params *params) {
  pool->p = *params;
  if (pool->p.flags & ~PP_FLAG_ALL) return -EINVAL;
  unsigned int ring_qsize = pool->p.pool_size ? pool->p.pool_size : PP_RING_DEFAULT_SIZE;
  if (ring_qsize > PP_RING_MAX_SIZE) return -E2BIG;
  if (pool->p.flags & PP_FLAG_DMA_MAP) {
    if (pool->p.dma_dir != DMA_BIDIRECTIONAL && pool->p.dma_dir != DMA_FROM_DEVICE) return -EINVAL;
  }
  if (pool->p.flags & PP_FLAG_DMA_SYNC_DEV) {
    if (!(pool->p.flags & PP_FLAG_DMA_MAP) || !pool->p.max_len) return -EINVAL;
  }
  pool->ring.queue = (struct page **)kvzalloc(ring_qsize * sizeof(struct page *), GFP_KERNEL);
  if (!pool->ring.queue) return -ENOMEM;
  pool->ring.size = ring_qsize;
  pool->ring.batch = ring_qsize < 64 ? 1 : 32;
  atomic_set(&pool->pages_state_release_cnt, 0);
  refcount_set(&pool->user_cnt, 1);
  INIT_DELAYED_WORK(&pool->release_dw, release_retry);
  if (pool->p.flags & PP_FLAG_DMA_MAP) get_device(pool->p.dev);
  return 0;
}

}  // namespace

dma_address page_pool_get_dma_addr(const struct page *page) { return (dma_address)page->private_data; }

s32 page_pool_inflight(const struct page_pool *pool) {
  u32 release = (u32)atomic_read(&pool->pages_state_release_cnt);
  return (s32)(pool->pages_state_hold_cnt - release);
}

struct page_pool *page_pool_create(const struct page_pool_params *params) {
  auto *pool = (struct page_pool *)kzalloc(sizeof(struct page_pool), GFP_KERNEL);
  int err = pool ? pool_init(pool, params) : -ENOMEM;
  if (err) {
    printk(KERN_WARNING "%s() gave up with errno %d\n", "page_pool_create", err);
    kfree(pool);
    return (struct page_pool *)ERR_PTR(err);
  }
  return pool;
}

struct page *page_pool_alloc_pages(struct page_pool *pool, gfp_t gfp) {
  if (pool->alloc.count) return pool->alloc.cache[--pool->alloc.count];
  struct page *page = refill_alloc_cache(pool);
  if (page) return page;
  return alloc_pages_slow(pool, gfp);
}

void page_pool_release_page(struct page_pool *pool, struct page *page) {
  if (pool->p.flags & PP_FLAG_DMA_MAP) {
    dma_unmap_page_attrs(pool->p.dev, page_pool_get_dma_addr(page), PAGE_SIZE << pool->p.order, pool->p.dma_dir,
                         DMA_ATTR_SKIP_CPU_SYNC);
    set_dma_addr(page, 0);
  }
  // The pool may go as soon as this count is seen: nothing of it is
  // touched afterwards.
  atomic_inc(&pool->pages_state_release_cnt);
}

void page_pool_put_page(struct page_pool *pool, struct page *page, unsigned int dma_sync_size,
                        bool allow_direct) {
  if (page_ref_count(page) == 1 && !page_is_pfmemalloc(page)) {
    if (pool->p.flags & PP_FLAG_DMA_SYNC_DEV) sync_for_device(pool, page, dma_sync_size);
    if (allow_direct && in_serving_softirq() && pool->alloc.count < PP_ALLOC_CACHE_SIZE) {
      pool->alloc.cache[pool->alloc.count++] = page;
      return;
    }
    bool in_softirq = in_serving_softirq();
    if (!in_softirq) local_bh_disable();
    bool queued = ring_produce(&pool->ring, page);
    if (!in_softirq) local_bh_enable();
    if (queued) return;
    return_page(pool, page);
    return;
  }
  // Shared by its user: stop tracking it and let the last holder free it.
  page_pool_release_page(pool, page);
  put_page(page);
}

void page_pool_update_nid(struct page_pool *pool, int new_nid) {
  pool->p.nid = new_nid;
  while (pool->alloc.count) return_page(pool, pool->alloc.cache[--pool->alloc.count]);
}

void page_pool_attach_xdp_mem(struct page_pool *pool, void (*disconnect)(void *pool)) {
  refcount_inc(&pool->user_cnt);
  pool->disconnect = disconnect;
}

void page_pool_destroy(struct page_pool *pool) {
  if (!pool) return;
  if (WARN_ON(refcount_read(&pool->user_cnt) == 0)) return;
  if (!refcount_dec_and_test(&pool->user_cnt)) return;
  if (!pool_release(pool)) return;
  pool->defer_start = jiffies;
  pool->defer_warn = jiffies + DEFER_WARN;
  schedule_delayed_work(&pool->release_dw, DEFER_TIME);
}
