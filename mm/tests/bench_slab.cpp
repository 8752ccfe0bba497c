// General allocator figures: kmalloc/kfree pairs of 32, 256 and 4096 bytes,
// timed with the time-stamp counter.  Cycles per pair; pairs per second
// follow when the processor's clock rate is known.  Not run by default:
// boot with "ktest=bench_slab".
#include "nolvo/ktest_bench.h"
#include "nolvo/kernel.h"
#include "nolvo/slab.h"

namespace {

void bench_pairs(struct ktest *t, size_t size, unsigned int n) {
  unsigned int failed = 0;
  u64 start = ktest_cycles();
  for (unsigned int i = 0; i < n; i++) {
    void *p = kmalloc(size, GFP_KERNEL);
    if (!p) {
      failed++;
      continue;
    }
    kfree(p);
  }
  u64 cycles = ktest_cycles() - start;
  KT_EXPECT_EQ(t, failed, 0u);
  ktest_bench_note(n, cycles, "bench_slab: kmalloc+kfree %u-byte pairs", (unsigned)size);
}

} // namespace

static void t_bench_kmalloc(struct ktest *t) {
  bench_pairs(t, 32, 200000);
  bench_pairs(t, 256, 200000);
  bench_pairs(t, 4096, 100000);
}

static const struct ktest_case bench_slab_cases[] = {KTEST_CASE(t_bench_kmalloc)};
KTEST_SUITE_CONFIGURED(bench_slab, bench_slab_cases);
