// Page-cache figures: cached sequential reads of a 4 MiB test file in
// 4 KiB and 64 KiB requests through the generic read path, beside a plain
// memcpy of the same bytes from kernel memory, in MB/s (when the clock
// rate is known) and cycles.  Not run by default: boot with
// "ktest=bench_page_cache".
#include "page_cache_testfs.h"

#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/sprintf.h"
#include "nolvo/ktest_bench.h"
#include "nolvo/string.h"
#include "nolvo/vmalloc.h"
#include "nolvo/x86/cpufeature.h"

using namespace testfs;

namespace {

constexpr size_t file_size = 4u << 20;
constexpr int rounds = 32;

// MB/s from the cycle count when the clock rate is known, else from the ticks.
u64 rate(u64 bytes, u64 cycles, unsigned long ticks) {
  if (cpu_khz && cycles) return bytes * cpu_khz / 1000 / cycles;
  return ticks ? bytes * HZ / ticks / 1000000 : 0;
}

void note_rate(const char *what, u64 bytes, u64 cycles, unsigned long ticks, u64 base_cycles,
               unsigned long base_ticks) {
  u64 mbps = rate(bytes, cycles, ticks), base_mbps = rate(bytes, base_cycles, base_ticks);
  ktest_note("bench_page_cache: %s: %llu MB/s; memcpy: %llu MB/s; ratio %llu.%02llu", what, mbps, base_mbps,
             base_mbps / (mbps ? mbps : 1), base_mbps * 100 / (mbps ? mbps : 1) % 100);
  ktest_bench_note_vs(bytes, cycles, bytes, base_cycles, "memcpy", "bench_page_cache: %s, per byte", what);
}

} // namespace

static void t_bench_cached_sequential_reads(struct ktest *t) {
  static struct tfile f;
  KT_ASSERT_TRUE(t, init(&f, 51, file_size));
  u8 *dst = (u8 *)vmalloc(64 << 10);
  u8 *src = (u8 *)vmalloc(file_size);
  KT_ASSERT_TRUE(t, dst && src);
  memset(src, 0x5a, file_size);
  // Warm the cache once.
  for (size_t pos = 0; pos < file_size; pos += 64 << 10) KT_ASSERT_EQ(t, read(&f, (loff_t)pos, dst, 64 << 10), 64 << 10);
  flush_reads();
  const size_t sizes[] = {4 << 10, 64 << 10};
  for (size_t req : sizes) {
    unsigned long t0 = jiffies;
    u64 start = ktest_cycles();
    for (int r = 0; r < rounds; r++)
      for (size_t pos = 0; pos < file_size; pos += req) {
        if (read(&f, (loff_t)pos, dst, req) != (ssize_t)req) KT_FAIL(t, "short read at %zu", pos);
      }
    u64 cycles = ktest_cycles() - start;
    unsigned long ticks = jiffies - t0;
    t0 = jiffies;
    start = ktest_cycles();
    for (int r = 0; r < rounds; r++)
      for (size_t pos = 0; pos < file_size; pos += req) memcpy(dst, src + pos, req);
    u64 base = ktest_cycles() - start;
    unsigned long base_ticks = jiffies - t0;
    char what[48];
    snprintf(what, sizeof(what), "%zu KiB requests", req >> 10);
    note_rate(what, (u64)file_size * rounds, cycles, ticks, base, base_ticks);
  }
  vfree(src);
  vfree(dst);
  destroy(&f);
}

static const struct ktest_case bench_page_cache_cases[] = {
    KTEST_CASE(t_bench_cached_sequential_reads),
};
KTEST_SUITE_CONFIGURED(bench_page_cache, bench_page_cache_cases);
