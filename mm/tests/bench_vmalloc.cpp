// vmalloc figures: allocation and free of 64 KiB areas, timed with the
// time-stamp counter, as processor cycles per pair and pairs per second
// when the clock rate is known.  Not run by default: boot with
// "ktest=bench_vmalloc".
#include "nolvo/ktest_bench.h"
#include "nolvo/kernel.h"
#include "nolvo/vmalloc.h"

namespace {

void report(const char *what, unsigned int n, u64 cycles) { ktest_bench_note(n, cycles, "bench_vmalloc: %s", what); }

constexpr unsigned int batch = 256;
void *areas[batch];

} // namespace

// One area at a time: the reservation, page and mapping paths, with the
// lazy purge every few thousand frees.
static void t_bench_pairs(struct ktest *t) {
  constexpr unsigned int n = 20000;
  unsigned int failed = 0;
  u64 start = ktest_cycles();
  for (unsigned int i = 0; i < n; i++) {
    void *p = vmalloc(64 * 1024);
    if (!p) {
      failed++;
      continue;
    }
    vfree(p);
  }
  u64 end = ktest_cycles();
  KT_EXPECT_EQ(t, failed, 0u);
  report("64 KiB vmalloc+vfree pairs", n, end - start);
}

// Many areas alive at once: the free-range search over a fuller space.
static void t_bench_batches(struct ktest *t) {
  constexpr unsigned int rounds = 40;
  unsigned int failed = 0;
  u64 alloc_cycles = 0, free_cycles = 0;
  for (unsigned int r = 0; r < rounds; r++) {
    u64 a = ktest_cycles();
    for (auto &p : areas) {
      p = vmalloc(64 * 1024);
      failed += p == nullptr;
    }
    u64 b = ktest_cycles();
    for (auto p : areas) vfree(p);
    u64 c = ktest_cycles();
    alloc_cycles += b - a;
    free_cycles += c - b;
  }
  KT_EXPECT_EQ(t, failed, 0u);
  report("64 KiB vmalloc (batch)", rounds * batch, alloc_cycles);
  report("64 KiB vfree (batch)", rounds * batch, free_cycles);
}

static const struct ktest_case bench_vmalloc_cases[] = {
    KTEST_CASE(t_bench_pairs),
    KTEST_CASE(t_bench_batches),
};
KTEST_SUITE_CONFIGURED(bench_vmalloc, bench_vmalloc_cases);
