// Memory pools over an allocator that the cases switch between working
// and failing, counting what reaches it.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/jiffies.h"
#include "nolvo/kthread.h"
#include "nolvo/ktest.h"
#include "nolvo/mempool.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"

namespace {

struct fake_allocator {
  bool failing;
  int allocated;  // live elements handed out by the allocator itself
  int frees;      // elements that reached the free callback
  gfp_t last_flags;
};

void *fake_alloc(gfp_t flags, void *arg) {
  auto *a = (fake_allocator *)arg;
  a->last_flags = flags;
  if (a->failing) return nullptr;
  void *p = kmalloc(32, GFP_ATOMIC);
  if (p) a->allocated++;
  return p;
}

void fake_free(void *element, void *arg) {
  auto *a = (fake_allocator *)arg;
  a->frees++;
  a->allocated--;
  kfree(element);
}

struct delayed_free {
  struct mempool *pool;
  void *element;
};

int free_later(void *data) {
  auto *d = (delayed_free *)data;
  schedule_timeout_uninterruptible(5);
  mempool_free(d->element, d->pool);
  return 0;
}

// A failing allocator leaves the reserve to serve: exactly reserve_size
// elements, then a caller that may sleep waits for a free and one that may
// not gets nothing.
void t_reserve_serves_then_waits(struct ktest *t) {
  fake_allocator a = {};
  struct mempool pool;
  KT_ASSERT_EQ(t, mempool_init(&pool, 3, fake_alloc, fake_free, &a), 0);
  KT_EXPECT_EQ(t, pool.reserve_count, 3);
  a.failing = true;
  void *got[3];
  for (auto &g : got) {
    g = mempool_alloc(&pool, GFP_NOIO);
    KT_EXPECT_TRUE(t, (g) != nullptr);
  }
  KT_EXPECT_EQ(t, pool.reserve_count, 0);
  // With the reserve to fall back on, the allocator was asked without
  // reclaim or I/O, and never to retry.
  KT_EXPECT_EQ(t, a.last_flags & (__GFP_DIRECT_RECLAIM | __GFP_IO | __GFP_NORETRY | __GFP_NOWARN | __GFP_NOMEMALLOC),
               __GFP_NORETRY | __GFP_NOWARN | __GFP_NOMEMALLOC);
  KT_EXPECT_TRUE(t, !(mempool_alloc(&pool, GFP_ATOMIC)));

  delayed_free d = {&pool, got[1]};
  struct task_struct *k = kthread_run(free_later, &d, "mempool-free");
  KT_ASSERT_TRUE(t, !IS_ERR(k));
  unsigned long start = jiffies;
  void *waited = mempool_alloc(&pool, GFP_NOIO);
  KT_EXPECT_EQ(t, waited, got[1]);
  KT_EXPECT_GE(t, jiffies - start, 1ul);
  KT_EXPECT_LT(t, jiffies - start, (unsigned long)(5 * HZ));

  a.failing = false;
  mempool_free(got[0], &pool);
  mempool_free(got[2], &pool);
  mempool_free(waited, &pool);
  KT_EXPECT_EQ(t, pool.reserve_count, 3);
  KT_EXPECT_EQ(t, a.frees, 0);
  mempool_exit(&pool);
  KT_EXPECT_EQ(t, a.frees, 3);
  KT_EXPECT_EQ(t, a.allocated, 0);
}

// The allocator serves first; a free with the reserve full goes back to it.
void t_free_to_full_reserve_reaches_allocator(struct ktest *t) {
  fake_allocator a = {};
  struct mempool pool;
  KT_ASSERT_EQ(t, mempool_init(&pool, 2, fake_alloc, fake_free, &a), 0);
  void *e = mempool_alloc(&pool, GFP_KERNEL);
  KT_ASSERT_TRUE(t, (e) != nullptr);
  KT_EXPECT_EQ(t, pool.reserve_count, 2);
  KT_EXPECT_EQ(t, a.allocated, 3);
  mempool_free(e, &pool);
  KT_EXPECT_EQ(t, a.frees, 1);
  KT_EXPECT_EQ(t, pool.reserve_count, 2);
  mempool_free(nullptr, &pool);
  KT_EXPECT_EQ(t, a.frees, 1);
  mempool_exit(&pool);
  KT_EXPECT_EQ(t, a.allocated, 0);
}

// Shrinking frees the surplus at once; growing refills from the allocator
// and stops short without an error when it fails.
void t_resize(struct ktest *t) {
  fake_allocator a = {};
  struct mempool pool;
  KT_ASSERT_EQ(t, mempool_init(&pool, 4, fake_alloc, fake_free, &a), 0);
  KT_EXPECT_EQ(t, mempool_resize(&pool, 1), 0);
  KT_EXPECT_EQ(t, pool.reserve_size, 1);
  KT_EXPECT_EQ(t, pool.reserve_count, 1);
  KT_EXPECT_EQ(t, a.frees, 3);
  KT_EXPECT_EQ(t, mempool_resize(&pool, 6), 0);
  KT_EXPECT_EQ(t, pool.reserve_size, 6);
  KT_EXPECT_EQ(t, pool.reserve_count, 6);
  a.failing = true;
  KT_EXPECT_EQ(t, mempool_resize(&pool, 8), 0);
  KT_EXPECT_EQ(t, pool.reserve_size, 8);
  KT_EXPECT_EQ(t, pool.reserve_count, 6);
  // A free refills the short reserve instead of reaching the allocator.
  a.failing = false;
  void *e = mempool_alloc(&pool, GFP_KERNEL);
  mempool_free(e, &pool);
  KT_EXPECT_EQ(t, pool.reserve_count, 7);
  mempool_exit(&pool);
  KT_EXPECT_EQ(t, a.allocated, 0);
}

// A pool without a reserve lives on the allocator and on frees; a failing
// fill undoes itself.
void t_empty_reserve_and_failed_fill(struct ktest *t) {
  fake_allocator a = {};
  struct mempool *pool = mempool_create(0, fake_alloc, fake_free, &a);
  KT_ASSERT_TRUE(t, (pool) != nullptr);
  KT_EXPECT_EQ(t, pool->reserve_count, 0);
  void *e = mempool_alloc(pool, GFP_KERNEL);
  KT_EXPECT_TRUE(t, (e) != nullptr);
  a.failing = true;
  KT_EXPECT_TRUE(t, !(mempool_alloc(pool, GFP_NOWAIT)));
  mempool_free(e, pool);
  KT_EXPECT_EQ(t, a.frees, 1);
  mempool_destroy(pool);
  mempool_destroy(nullptr);

  fake_allocator b = {};
  b.failing = true;
  KT_EXPECT_TRUE(t, !(mempool_create(2, fake_alloc, fake_free, &b)));
  KT_EXPECT_EQ(t, b.allocated, 0);
}

// The slab pair: elements come from and return to the cache.
void t_slab_pool(struct ktest *t) {
  struct kmem_cache *c = kmem_cache_create("mempool-test", 40, 0, 0, nullptr);
  KT_ASSERT_TRUE(t, (c) != nullptr);
  struct mempool *pool = mempool_create_slab_pool(2, c);
  KT_ASSERT_TRUE(t, (pool) != nullptr);
  void *e = mempool_alloc(pool, GFP_KERNEL);
  KT_EXPECT_TRUE(t, (e) != nullptr);
  mempool_free(e, pool);
  mempool_destroy(pool);
  kmem_cache_destroy(c);
}

const struct ktest_case mempool_cases[] = {
    KTEST_CASE(t_reserve_serves_then_waits),
    KTEST_CASE(t_free_to_full_reserve_reaches_allocator),
    KTEST_CASE(t_resize),
    KTEST_CASE(t_empty_reserve_and_failed_fill),
    KTEST_CASE(t_slab_pool),
};

} // namespace

KTEST_SUITE(mempool, mempool_cases);
