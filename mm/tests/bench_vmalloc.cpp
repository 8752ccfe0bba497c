// vmalloc figures: allocation and free of 64 KiB areas, timed with the
// time-stamp counter, as processor cycles per pair and pairs per second
// when the clock rate is known.  Not run by default: boot with
// "ktest=bench_vmalloc".
#include "nolvo/ktest.h"
#include "nolvo/kernel.h"
#include "nolvo/vmalloc.h"

extern unsigned int cpu_khz __attribute__((weak));

namespace {

inline u64 rdtsc_now() {
  u64 v;
  __asm__ __volatile__("rdtsc" : "=A"(v));
  return v;
}

void report(const char *what, unsigned int n, u64 cycles) {
  u64 each = n ? cycles / n : 0;
  unsigned int khz = &cpu_khz ? cpu_khz : 0;
  if (khz && each)
    ktest_note("bench_vmalloc: %s: %u in %llu cycles, %llu cycles each, %llu per second", what, n, cycles,
               each, (u64)khz * 1000 / each);
  else
    ktest_note("bench_vmalloc: %s: %u in %llu cycles, %llu cycles each", what, n, cycles, each);
}

constexpr unsigned int batch = 256;
void *areas[batch];

} // namespace

// One area at a time: the reservation, page and mapping paths, with the
// lazy purge every few thousand frees.
static void t_bench_pairs(struct ktest *t) {
  constexpr unsigned int n = 20000;
  unsigned int failed = 0;
  u64 start = rdtsc_now();
  for (unsigned int i = 0; i < n; i++) {
    void *p = vmalloc(64 * 1024);
    if (!p) {
      failed++;
      continue;
    }
    vfree(p);
  }
  u64 end = rdtsc_now();
  KT_EXPECT_EQ(t, failed, 0u);
  report("64 KiB vmalloc+vfree pairs", n, end - start);
}

// Many areas alive at once: the free-range search over a fuller space.
static void t_bench_batches(struct ktest *t) {
  constexpr unsigned int rounds = 40;
  unsigned int failed = 0;
  u64 alloc_cycles = 0, free_cycles = 0;
  for (unsigned int r = 0; r < rounds; r++) {
    u64 a = rdtsc_now();
    for (auto &p : areas) {
      p = vmalloc(64 * 1024);
      failed += p == nullptr;
    }
    u64 b = rdtsc_now();
    for (auto p : areas) vfree(p);
    u64 c = rdtsc_now();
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
