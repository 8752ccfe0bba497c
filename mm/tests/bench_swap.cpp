// Swap figures on a solid-state RAM test disk: a patterned 32 MiB
// anonymous area paged out, its swap-cache copies reclaimed and every page
// faulted back in (MB/s of out plus in), beside memcpy of the same bytes
// page by page in the same boot.  Not run by default: boot with
// "ktest=bench_swap" (the 512 MiB set-up of the swap suite suits it).
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest_bench.h"
#include "nolvo/mm.h"
#include "nolvo/string.h"
#include "nolvo/swap.h"
#include "nolvo/vmalloc.h"
#include "nolvo/vmstat.h"
#include "nolvo/x86/cpufeature.h"
#include "../../fs/tests/call_scene.h"
#include "../memory/tests/fault_space.h"
#include "swap_fixture.h"

extern "C" long sys_madvise(struct saved_regs *regs);

using namespace swap_fixture;

namespace {

constexpr unsigned long P = PAGE_SIZE, MIB = 32, PAGES = MIB * 256;
u8 page_buf[PAGE_SIZE];

u64 micros(u64 cycles, unsigned long ticks) {
  if (cpu_khz && cycles) return cycles * 1000 / cpu_khz;
  return (u64)ticks * (1000000 / HZ);
}

void t_bench_swap_out_in(struct ktest *t) {
  call_scene::scene s(t);
  KT_ASSERT_TRUE(t, s);
  case_disks d;
  KT_ASSERT_TRUE(t, d);
  if (d.make(t, "bench", PAGES + 256, {PAGES + 255, 0, {}}, true)) return;
  KT_ASSERT_EQ(t, swapon_path("bench", 0), 0);
  struct swap_info *si = nullptr;
  for (unsigned int type = 0; type < swap_area_count; type++)
    if (swap_info_table[type]->flags & SWP_LIVE) si = swap_info_table[type];
  KT_ASSERT_TRUE(t, si);
  using namespace fault_space;
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  const unsigned long A = 0x30000000;
  KT_ASSERT_TRUE(t, area_add(mm, A, A + PAGES * P, RW, PROT_WRITABLE) != nullptr);
  u64 us = 0;
  unsigned long bad = 0;
  auto body = [&] {
    for (unsigned long pg = 0; pg < PAGES; pg++) {
      memset(page_buf, (int)(pg * 7 + 1), P);
      user_write(A + pg * P, page_buf, P);
    }
    unsigned long t0 = jiffies;
    u64 start = ktest_cycles();
    call(sys_madvise, A, PAGES * P, 21);
    drop_swap_cache(si);
    for (unsigned long pg = 0; pg < PAGES; pg++) {
      user_read(A + pg * P, page_buf, P);
      if (page_buf[0] != (u8)(pg * 7 + 1) || page_buf[P - 1] != (u8)(pg * 7 + 1)) bad++;
    }
    us = micros(ktest_cycles() - start, jiffies - t0);
  };
  run_in(mm, body);
  KT_EXPECT_EQ(t, bad, 0ul);
  u8 *src = (u8 *)vmalloc(MIB << 20), *dst = (u8 *)vmalloc(MIB << 20);
  KT_ASSERT_TRUE(t, src && dst);
  memset(src, 3, MIB << 20);
  unsigned long t0 = jiffies;
  u64 start = ktest_cycles();
  for (unsigned long pg = 0; pg < PAGES; pg++) memcpy(dst + pg * P, src + pg * P, P);
  u64 base_us = micros(ktest_cycles() - start, jiffies - t0);
  vfree(src);
  vfree(dst);
  // Out plus in moves every byte twice.
  u64 bytes = 2 * (MIB << 20);
  u64 mbps = us ? bytes / us : 0, base_mbps = base_us ? (MIB << 20) / base_us : 0;
  ktest_note("bench_swap: %lu MiB out and in: %llu MB/s; memcpy: %llu MB/s; ratio %llu.%02llu", MIB, mbps, base_mbps,
             base_mbps / (mbps ? mbps : 1), base_mbps * 100 / (mbps ? mbps : 1) % 100);
  KT_EXPECT_EQ(t, swapoff_path("bench"), 0);
}

const struct ktest_case bench_swap_cases[] = {
    KTEST_CASE(t_bench_swap_out_in),
};

} // namespace

KTEST_SUITE_CONFIGURED(bench_swap, bench_swap_cases);
