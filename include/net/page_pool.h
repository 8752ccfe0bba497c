// Page pool: a receive queue's page allocator.  Pages (mapped for DMA when
// the pool is asked to) come from a small cache the NAPI context owns,
// returned pages are recycled into that cache or into a ring instead of
// going back to the page allocator, and the pool outlives its destroy while
// pages it handed out are still in flight.  One frame per page: a page
// whose count its user raised is released, not recycled.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/dma-mapping.h"
#include "nolvo/gfp.h"
#include "nolvo/refcount.h"
#include "nolvo/types.h"
#include "nolvo/workqueue.h"

struct device;
struct page;

// Parameter flags.
inline constexpr unsigned int PP_FLAG_DMA_MAP = 1;      // the pool maps its pages for DMA
inline constexpr unsigned int PP_FLAG_DMA_SYNC_DEV = 2;  // sync for the device on recycle
inline constexpr unsigned int PP_FLAG_ALL = PP_FLAG_DMA_MAP | PP_FLAG_DMA_SYNC_DEV;

inline constexpr unsigned int PP_ALLOC_CACHE_SIZE = 128;
inline constexpr unsigned int PP_ALLOC_CACHE_REFILL = 64;
inline constexpr unsigned int PP_RING_DEFAULT_SIZE = 1024;
inline constexpr unsigned int PP_RING_MAX_SIZE = 32768;

struct page_pool_params {
  unsigned int flags;
  unsigned int order;
  unsigned int pool_size;   // ring capacity; 0 means 1024
  int nid;                  // memory node (single node here)
  struct device *dev;       // whose DMA mapping is used
  enum dma_direction dma_dir;
  unsigned int max_len;     // bytes synced for the device
  unsigned int offset;      // where in the page the device starts writing
};
static_assert(sizeof(struct page_pool_params) == 8 * sizeof(long), "eight words");

// Single-producer, single-consumer ring of page pointers; an empty slot
// is null.  Consumed slots are cleared lazily, a batch at a time.
struct page_pool_ring {
  unsigned int producer;
  unsigned int consumer_head;
  unsigned int consumer_tail;
  unsigned int size;
  unsigned int batch;
  struct page **queue;
};

struct page_pool {
  struct page_pool_params p;
  struct delayed_work_item release_dw;
  void (*disconnect)(void *pool);
  unsigned long defer_start;
  unsigned long defer_warn;
  u32 pages_state_hold_cnt;
  struct {
    unsigned int count;
    struct page *cache[PP_ALLOC_CACHE_SIZE];
  } alloc;
  struct page_pool_ring ring;
  atomic_t pages_state_release_cnt;
  refcount_t user_cnt;
  u64 destroy_cnt;
};

// The pool, or an error pointer: -7 for a ring above 32768, -12, -22.
struct page_pool *page_pool_create(const struct page_pool_params *params);
// A page for the device to fill, or null.
struct page *page_pool_alloc_pages(struct page_pool *pool, gfp_t gfp);
static inline struct page *page_pool_dev_alloc_pages(struct page_pool *pool) {
  return page_pool_alloc_pages(pool, GFP_ATOMIC | __GFP_NOWARN);
}
// Returns a page: recycled when its count is 1 and it is no reserve page,
// else released and dropped.  `allow_direct`: the caller is the pool's NAPI
// context and may refill the allocation cache.
void page_pool_put_page(struct page_pool *pool, struct page *page, unsigned int dma_sync_size,
                        bool allow_direct);
static inline void page_pool_recycle_direct(struct page_pool *pool, struct page *page) {
  page_pool_put_page(pool, page, ~0u, true);
}
// Stops tracking a page the caller keeps (unmapping it).  The caller must
// not use the pool afterwards: this page may be the one it waited for.
void page_pool_release_page(struct page_pool *pool, struct page *page);
void page_pool_update_nid(struct page_pool *pool, int new_nid);
// Drops the driver's reference; the pool goes once every page is back.
void page_pool_destroy(struct page_pool *pool);
// Registers the pool as an XDP memory model: one more user, and the
// function called when the pool finally goes.
void page_pool_attach_xdp_mem(struct page_pool *pool, void (*disconnect)(void *pool));
// The same under the name the XDP memory models use.
static inline void page_pool_set_xdp_disconnect(struct page_pool *pool, void (*disconnect)(void *pool)) {
  page_pool_attach_xdp_mem(pool, disconnect);
}

// The DMA address of a page the pool mapped; 0 once unmapped.
dma_address page_pool_get_dma_addr(const struct page *page);
// Pages handed out and not yet back.
s32 page_pool_inflight(const struct page_pool *pool);
