// Page allocator figures: allocations and frees of orders 0 and 3, timed
// with the time-stamp counter.  The figures are processor cycles per
// operation; operations per second follow when the processor's clock rate
// is known.  Not run by default: boot with "ktest=bench_pages".
#include "nolvo/ktest_bench.h"
#include "nolvo/kernel.h"
#include "nolvo/mm.h"
#include "nolvo/spinlock.h"

namespace {

constexpr unsigned int max_blocks = 8192;
struct page *blocks[max_blocks];

void report(const char *what, unsigned int order, unsigned int n, u64 cycles) {
  ktest_bench_note(n, cycles, "bench_pages: order %u %s", order, what);
}

// Allocates n blocks, then frees them all: the refill and drain paths.
void bench_batch(struct ktest *t, unsigned int order, unsigned int n) {
  unsigned int got = 0;
  u64 start = ktest_cycles();
  for (; got < n; got++) {
    blocks[got] = alloc_pages(GFP_KERNEL | __GFP_NOWARN, order);
    if (!blocks[got]) break;
  }
  u64 mid = ktest_cycles();
  for (unsigned int i = 0; i < got; i++) __free_pages(blocks[i], order);
  u64 end = ktest_cycles();
  KT_EXPECT_EQ(t, got, n);
  report("allocations (batch)", order, got, mid - start);
  report("frees (batch)", order, got, end - mid);
}

// Allocates and frees one block at a time: the hot path.
void bench_pairs(struct ktest *t, unsigned int order, unsigned int n) {
  unsigned int failed = 0;
  u64 start = ktest_cycles();
  for (unsigned int i = 0; i < n; i++) {
    struct page *p = alloc_pages(GFP_KERNEL | __GFP_NOWARN, order);
    if (!p) {
      failed++;
      continue;
    }
    __free_pages(p, order);
  }
  u64 end = ktest_cycles();
  KT_EXPECT_EQ(t, failed, 0u);
  report("allocation+free pairs", order, n, end - start);
}

} // namespace

static void t_bench_order0(struct ktest *t) {
  bench_batch(t, 0, max_blocks);
  bench_pairs(t, 0, 100000);
}

static void t_bench_order3(struct ktest *t) {
  bench_batch(t, 3, 2048);
  bench_pairs(t, 3, 20000);
}

static const struct ktest_case bench_pages_cases[] = {
    KTEST_CASE(t_bench_order0),
    KTEST_CASE(t_bench_order3),
};
KTEST_SUITE_CONFIGURED(bench_pages, bench_pages_cases);
