// Mapping-call figures, beside a baseline from the same boot: an mmap of
// 64 KiB of anonymous memory, a write to each of its pages and its munmap,
// as pairs per second, against the same writes to 64 KiB that stays mapped.
// Not run by default: boot with "ktest=bench_mmap".
#include "nolvo/err.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest_bench.h"
#include "nolvo/mm.h"
#include "nolvo/mman.h"
#include "nolvo/sched.h"
#include "fault_space.h"

using namespace fault_space;

namespace {
constexpr unsigned long SIZE = 64UL << 10;
constexpr unsigned long PAGES = SIZE >> PAGE_SHIFT;
constexpr unsigned int ROUNDS = 2000;
constexpr unsigned long FLAGS = MAP_PRIVATE | MAP_ANONYMOUS;
constexpr unsigned long PROT = PROT_READ | PROT_WRITE;

bool touch(unsigned long addr) {
  for (unsigned long i = 0; i < PAGES; i++) {
    u8 b = (u8)i;
    if (!user_write(addr + (i << PAGE_SHIFT), &b, 1)) return false;
  }
  return true;
}
} // namespace

static void t_bench_mmap_touch_munmap(struct ktest *t) {
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  layout_install(mm);
  u64 pairs = 0, baseline = 0;
  auto body = [&] {
    unsigned long kept = vm_mmap(nullptr, 0, SIZE, PROT, FLAGS, 0);
    KT_ASSERT_TRUE(t, !IS_ERR_VALUE(kept) && touch(kept));
    u64 t0 = ktest_cycles();
    for (unsigned int r = 0; r < ROUNDS; r++) KT_ASSERT_TRUE(t, touch(kept));
    baseline = ktest_cycles() - t0;
    KT_ASSERT_EQ(t, vm_munmap(kept, SIZE), 0);

    t0 = ktest_cycles();
    for (unsigned int r = 0; r < ROUNDS; r++) {
      unsigned long a = vm_mmap(nullptr, 0, SIZE, PROT, FLAGS, 0);
      KT_ASSERT_TRUE(t, !IS_ERR_VALUE(a) && touch(a));
      KT_ASSERT_EQ(t, vm_munmap(a, SIZE), 0);
    }
    pairs = ktest_cycles() - t0;
    KT_EXPECT_EQ(t, mm->area_count, 0);
  };
  run_in(mm, body);
  ktest_bench_note(ROUNDS, pairs, "bench_mmap: mmap, touch and munmap of 64 KiB anonymous memory, pairs");
  ktest_bench_note_vs(ROUNDS, pairs, ROUNDS, baseline, "touching 64 KiB that stays mapped",
                      "bench_mmap: mmap, touch and munmap of 64 KiB, per pair");
}

static const struct ktest_case bench_cases[] = {
    KTEST_CASE(t_bench_mmap_touch_munmap),
};
KTEST_SUITE_CONFIGURED(bench_mmap, bench_cases);
