// Reclaim figures: a file twice the size of memory streamed through the
// page cache in 64 KiB reads, with the pages kswapd (and direct reclaim)
// reclaimed per second, beside the same number of bytes read from a file
// that stays fully cached.  Not run by default: boot with
// "ktest=bench_reclaim" (a 128 MiB guest by default).
#include "page_cache_testfs.h"

#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest_bench.h"
#include "nolvo/mm.h"
#include "nolvo/vmstat.h"
#include "nolvo/x86/cpufeature.h"

using namespace testfs;

namespace {

constexpr size_t chunk = 64 << 10;
char buf[chunk];

unsigned long event(enum vm_event_item e) { return vm_event_states.event[e]; }

// Microseconds from cycles when the clock rate is known, else from ticks.
u64 micros(u64 cycles, unsigned long ticks) {
  if (cpu_khz && cycles) return cycles * 1000 / cpu_khz;
  return (u64)ticks * (1000000 / HZ);
}

} // namespace

static void t_bench_streaming_reclaim(struct ktest *t) {
  static struct tfile big, small;
  loff_t big_size = (loff_t)totalram_pages() * 2 * PAGE_SIZE;
  loff_t small_size = (loff_t)totalram_pages() / 8 * PAGE_SIZE;
  small_size -= small_size % chunk;
  KT_ASSERT_TRUE(t, init(&big, 61, big_size));
  KT_ASSERT_TRUE(t, init(&small, 62, small_size));
  big.async_read = small.async_read = false;
  for (loff_t pos = 0; pos < small_size; pos += chunk) read(&small, pos, buf, chunk);

  unsigned long kswapd0 = event(PGSTEAL_KSWAPD), direct0 = event(PGSTEAL_DIRECT);
  unsigned long t0 = jiffies;
  u64 start = ktest_cycles();
  for (loff_t pos = 0; pos < big_size; pos += chunk) read(&big, pos, buf, chunk);
  u64 us = micros(ktest_cycles() - start, jiffies - t0);
  unsigned long by_kswapd = event(PGSTEAL_KSWAPD) - kswapd0, by_direct = event(PGSTEAL_DIRECT) - direct0;

  t0 = jiffies;
  start = ktest_cycles();
  for (loff_t done = 0; done < big_size;)
    for (loff_t pos = 0; pos < small_size && done < big_size; pos += chunk, done += chunk) read(&small, pos, buf, chunk);
  u64 base_us = micros(ktest_cycles() - start, jiffies - t0);

  u64 mbps = us ? (u64)big_size / us : 0, base_mbps = base_us ? (u64)big_size / base_us : 0;
  ktest_note("bench_reclaim: streaming %lld MiB: %llu pages/s reclaimed by kswapd (%lu pages), %lu by direct reclaim",
             (long long)(big_size >> 20), us ? (u64)by_kswapd * 1000000 / us : 0, by_kswapd, by_direct);
  ktest_note("bench_reclaim: streaming: %llu MB/s; fully cached: %llu MB/s; ratio %llu.%02llu", mbps, base_mbps,
             base_mbps / (mbps ? mbps : 1), base_mbps * 100 / (mbps ? mbps : 1) % 100);
  KT_EXPECT_GT(t, by_kswapd + by_direct, 0ul);
  destroy(&big);
  destroy(&small);
}

static const struct ktest_case bench_reclaim_cases[] = {
    KTEST_CASE(t_bench_streaming_reclaim),
};
KTEST_SUITE_CONFIGURED(bench_reclaim, bench_reclaim_cases);
