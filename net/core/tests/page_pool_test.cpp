// Page pool: the parameter checks, a round trip through the direct cache
// and the ring with DMA mapping, pages whose count was raised, a full
// cache and a full ring, and a destroy that waits for pages in flight.
#include "net/page_pool.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/mm_types.h"
#include "nolvo/softirq.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/workqueue.h"

namespace {

u64 mask = DMA_BIT_MASK(32);

struct test_device {
  struct device *dev = root_device_register("ktest_page_pool");
  test_device() {
    if (IS_ERR(dev)) return;
    dev->streaming_mask = &mask;
    dev->coherent_mask = DMA_BIT_MASK(32);
  }
  ~test_device() {
    if (!IS_ERR(dev)) root_device_unregister(dev);
  }
};

// Runs the body as the pool's NAPI context would: serving a softirq.
struct as_softirq {
  as_softirq() { __preempt_count += SOFTIRQ_OFFSET; }
  ~as_softirq() { __preempt_count -= SOFTIRQ_OFFSET; }
};

void create_checks(struct ktest *t) {
  test_device d;
  KT_ASSERT_TRUE(t, !IS_ERR(d.dev));
  struct {
    unsigned int flags, pool_size;
    enum dma_direction dir;
    unsigned int max_len;
    int err;
    unsigned int ring_size, batch;
  } cases[] = {
      {0, 0, DMA_BIDIRECTIONAL, 0, 0, 1024, 32},
      {0, 32768, DMA_BIDIRECTIONAL, 0, 0, 32768, 32},
      {0, 32769, DMA_BIDIRECTIONAL, 0, -E2BIG, 0, 0},
      {0, 63, DMA_BIDIRECTIONAL, 0, 0, 63, 1},
      {0, 64, DMA_BIDIRECTIONAL, 0, 0, 64, 32},
      {PP_FLAG_DMA_SYNC_DEV, 16, DMA_BIDIRECTIONAL, 2048, -EINVAL, 0, 0},  // sync without mapping
      {PP_FLAG_ALL, 16, DMA_FROM_DEVICE, 0, -EINVAL, 0, 0},                // sync of no length
      {PP_FLAG_ALL, 16, DMA_FROM_DEVICE, 2048, 0, 16, 1},
      {PP_FLAG_DMA_MAP, 16, DMA_TO_DEVICE, 0, -EINVAL, 0, 0},
      {PP_FLAG_DMA_MAP, 16, DMA_NONE, 0, -EINVAL, 0, 0},
      {4, 16, DMA_BIDIRECTIONAL, 0, -EINVAL, 0, 0},
  };
  for (const auto &c : cases) {
    struct page_pool_params pp = {};
    pp.flags = c.flags;
    pp.pool_size = c.pool_size;
    pp.dev = d.dev;
    pp.dma_dir = c.dir;
    pp.max_len = c.max_len;
    static ktest_capture_buffer<512> cap;
    cap.start();
    struct page_pool *pool = page_pool_create(&pp);
    cap.stop();
    if (c.err) {
      KT_EXPECT_EQ(t, PTR_ERR(pool), c.err);
      char want[64];
      snprintf(want, sizeof(want), "page_pool_create() gave up with errno %d", c.err);
      KT_EXPECT_TRUE(t, cap.has(want));
      continue;
    }
    KT_ASSERT_TRUE(t, !IS_ERR(pool));
    KT_EXPECT_EQ(t, pool->ring.size, c.ring_size);
    KT_EXPECT_EQ(t, pool->ring.batch, c.batch);
    KT_EXPECT_EQ(t, refcount_read(&pool->user_cnt), 1u);
    page_pool_destroy(pool);
  }
  page_pool_destroy(nullptr);  // ignored
}

void round_trip(struct ktest *t) {
  test_device d;
  KT_ASSERT_TRUE(t, !IS_ERR(d.dev));
  struct page_pool_params pp = {};
  pp.flags = PP_FLAG_ALL;
  pp.pool_size = 64;
  pp.dev = d.dev;
  pp.dma_dir = DMA_FROM_DEVICE;
  pp.max_len = 1536;
  pp.offset = 256;
  struct page_pool *pool = page_pool_create(&pp);
  KT_ASSERT_TRUE(t, !IS_ERR(pool));

  struct page *a = page_pool_dev_alloc_pages(pool);
  KT_ASSERT_TRUE(t, a != nullptr);
  KT_EXPECT_EQ(t, page_pool_get_dma_addr(a), (dma_address)(page_to_pfn(a) << PAGE_SHIFT));
  KT_EXPECT_EQ(t, pool->pages_state_hold_cnt, 1u);
  KT_EXPECT_EQ(t, page_pool_inflight(pool), 1);

  // Direct recycling from the NAPI context fills the cache; the next
  // allocation takes the same page back, still mapped, without a new hold.
  {
    as_softirq s;
    page_pool_put_page(pool, a, 1500, true);
  }
  KT_EXPECT_EQ(t, pool->alloc.count, 1u);
  KT_EXPECT_TRUE(t, page_pool_dev_alloc_pages(pool) == a);
  KT_EXPECT_EQ(t, pool->pages_state_hold_cnt, 1u);

  // Outside a softirq, even with direct recycling allowed, the page goes
  // to the ring; an empty cache refills from there.
  page_pool_put_page(pool, a, ~0u, true);
  KT_EXPECT_EQ(t, pool->alloc.count, 0u);
  KT_EXPECT_TRUE(t, pool->ring.queue[0] == a);
  KT_EXPECT_TRUE(t, page_pool_dev_alloc_pages(pool) == a);
  KT_EXPECT_EQ(t, pool->pages_state_hold_cnt, 1u);
  KT_EXPECT_EQ(t, page_pool_get_dma_addr(a), (dma_address)(page_to_pfn(a) << PAGE_SHIFT));

  // A page its user still holds a reference on is unmapped and released,
  // never recycled: the pool stops counting it and the next allocation is
  // a fresh page.
  get_page(a);
  page_pool_put_page(pool, a, ~0u, false);
  KT_EXPECT_EQ(t, page_ref_count(a), 1);
  KT_EXPECT_EQ(t, page_pool_get_dma_addr(a), 0u);
  KT_EXPECT_EQ(t, atomic_read(&pool->pages_state_release_cnt), 1);
  KT_EXPECT_EQ(t, page_pool_inflight(pool), 0);
  KT_EXPECT_TRUE(t, pool->ring.queue[pool->ring.consumer_head] == nullptr);
  struct page *b = page_pool_dev_alloc_pages(pool);
  KT_ASSERT_TRUE(t, b != nullptr);
  KT_EXPECT_EQ(t, pool->pages_state_hold_cnt, 2u);
  put_page(a);

  // A page that stops being tracked is the caller's to free.
  page_pool_release_page(pool, b);
  KT_EXPECT_EQ(t, page_pool_inflight(pool), 0);
  put_page(b);
  page_pool_destroy(pool);
}

// 128 direct recycles fill the cache, the 129th goes to the ring; with the
// ring full too, the next page is released to the page allocator.
void full_cache_and_ring(struct ktest *t) {
  struct page_pool_params pp = {};
  pp.pool_size = 4;
  struct page_pool *pool = page_pool_create(&pp);
  KT_ASSERT_TRUE(t, !IS_ERR(pool));
  constexpr unsigned int N = PP_ALLOC_CACHE_SIZE + 5;
  static struct page *pages[N];
  for (auto &p : pages) {
    p = page_pool_dev_alloc_pages(pool);
    KT_ASSERT_TRUE(t, p != nullptr);
  }
  KT_EXPECT_EQ(t, page_pool_inflight(pool), (s32)N);
  {
    as_softirq s;
    for (auto *p : pages) page_pool_put_page(pool, p, ~0u, true);
  }
  KT_EXPECT_EQ(t, pool->alloc.count, PP_ALLOC_CACHE_SIZE);
  KT_EXPECT_TRUE(t, pool->alloc.cache[PP_ALLOC_CACHE_SIZE - 1] == pages[PP_ALLOC_CACHE_SIZE - 1]);
  for (unsigned int i = 0; i < 4; i++) KT_EXPECT_TRUE(t, pool->ring.queue[i] == pages[PP_ALLOC_CACHE_SIZE + i]);
  KT_EXPECT_EQ(t, atomic_read(&pool->pages_state_release_cnt), 1);  // the last one
  KT_EXPECT_EQ(t, page_pool_inflight(pool), (s32)N - 1);

  // Draining the cache, then the ring in order; a ring of fewer than 64
  // slots clears each consumed slot at once, so the producer reuses it.
  for (unsigned int i = 0; i < PP_ALLOC_CACHE_SIZE; i++) page_pool_dev_alloc_pages(pool);
  KT_EXPECT_EQ(t, pool->alloc.count, 0u);
  KT_EXPECT_TRUE(t, page_pool_dev_alloc_pages(pool) == pages[PP_ALLOC_CACHE_SIZE + 3]);  // the last moved
  KT_EXPECT_EQ(t, pool->alloc.count, 3u);
  for (unsigned int i = 0; i < 4; i++) KT_EXPECT_TRUE(t, pool->ring.queue[i] == nullptr);
  KT_EXPECT_EQ(t, pool->ring.consumer_head, 0u);  // wrapped at the end

  // Moving the node flushes the cache back to the page allocator.
  page_pool_update_nid(pool, 0);
  KT_EXPECT_EQ(t, pool->alloc.count, 0u);
  KT_EXPECT_EQ(t, atomic_read(&pool->pages_state_release_cnt), 4);
  for (unsigned int i = 0; i < PP_ALLOC_CACHE_SIZE; i++) page_pool_put_page(pool, pages[i], ~0u, false);
  page_pool_put_page(pool, pages[PP_ALLOC_CACHE_SIZE + 3], ~0u, false);
  KT_EXPECT_EQ(t, page_pool_inflight(pool), 4);  // only the ring's are still the pool's
  page_pool_destroy(pool);
}

int disconnects;
void *disconnected;
void on_disconnect(void *pool) {
  disconnects++;
  disconnected = pool;
}

// Destroy with a page out: the pool stays until a retry after the page
// came back; an XDP memory-model user holds it up as well.
void destroy_waits_for_inflight(struct ktest *t) {
  struct page_pool_params pp = {};
  pp.pool_size = 16;
  struct page_pool *pool = page_pool_create(&pp);
  KT_ASSERT_TRUE(t, !IS_ERR(pool));
  struct page *kept = page_pool_dev_alloc_pages(pool);
  struct page *cached = page_pool_dev_alloc_pages(pool);
  struct page *ringed = page_pool_dev_alloc_pages(pool);
  KT_ASSERT_TRUE(t, kept && cached && ringed);
  {
    as_softirq s;
    page_pool_put_page(pool, cached, ~0u, true);
  }
  page_pool_put_page(pool, ringed, ~0u, false);
  disconnects = 0;
  disconnected = nullptr;
  page_pool_attach_xdp_mem(pool, on_disconnect);
  page_pool_destroy(pool);  // the memory model still uses it
  KT_EXPECT_EQ(t, pool->destroy_cnt, 0u);
  KT_EXPECT_EQ(t, pool->alloc.count, 1u);

  page_pool_destroy(pool);  // the last user: cache and ring are emptied, one page is out
  KT_EXPECT_EQ(t, disconnects, 0);
  KT_EXPECT_EQ(t, pool->alloc.count, 0u);
  KT_EXPECT_EQ(t, page_pool_inflight(pool), 1);
  KT_EXPECT_TRUE(t, delayed_work_pending(&pool->release_dw));

  // A retry with the page still out, once the warning time has come.
  pool->defer_warn = jiffies;
  static ktest_capture_buffer<512> cap;
  cap.start();
  flush_delayed_work(&pool->release_dw);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("page_pool_release_retry() stalled pool shutdown 1 inflight"));
  KT_EXPECT_TRUE(t, time_after(pool->defer_warn, jiffies));
  KT_EXPECT_EQ(t, disconnects, 0);
  KT_EXPECT_EQ(t, pool->destroy_cnt, 2u);
  KT_EXPECT_TRUE(t, delayed_work_pending(&pool->release_dw));

  page_pool_put_page(pool, kept, ~0u, false);  // back into the ring
  KT_EXPECT_EQ(t, disconnects, 0);
  flush_delayed_work(&pool->release_dw);  // frees the pool
  KT_EXPECT_EQ(t, disconnects, 1);
  KT_EXPECT_TRUE(t, disconnected == pool);
}

// A page whose count was raised while it sat in the ring is reported at
// destroy and still released.
void ring_page_in_use_at_destroy(struct ktest *t) {
  struct page_pool_params pp = {};
  pp.pool_size = 8;
  struct page_pool *pool = page_pool_create(&pp);
  KT_ASSERT_TRUE(t, !IS_ERR(pool));
  struct page *a = page_pool_dev_alloc_pages(pool);
  KT_ASSERT_TRUE(t, a != nullptr);
  page_pool_put_page(pool, a, ~0u, false);
  get_page(a);
  disconnects = 0;
  page_pool_attach_xdp_mem(pool, on_disconnect);
  page_pool_destroy(pool);
  static ktest_capture_buffer<512> cap;
  cap.start();
  page_pool_destroy(pool);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("page_pool_empty_ring() page_pool refcnt 2 violation"));
  KT_EXPECT_EQ(t, disconnects, 1);  // nothing in flight: freed at once
  KT_EXPECT_EQ(t, page_ref_count(a), 1);
  put_page(a);
}

const struct ktest_case cases[] = {
    KTEST_CASE(create_checks),
    KTEST_CASE(round_trip),
    KTEST_CASE(full_cache_and_ring),
    KTEST_CASE(destroy_waits_for_inflight),
    KTEST_CASE(ring_page_in_use_at_destroy),
};

}  // namespace

KTEST_SUITE(page_pool, cases);
