// Page-fault figures, each beside a baseline from the same boot: anonymous
// write faults over 16 MiB (a write of every byte of untouched memory)
// against the same write over memory already faulted in, and a fork of a
// written 16 MiB space with the child's first write of every page against
// the same write in the parent.  Not run by default: boot with
// "ktest=bench_faults".
#include "nolvo/kernel.h"
#include "nolvo/ktest_bench.h"
#include "nolvo/mm.h"
#include "nolvo/sched.h"
#include "fault_space.h"

using namespace fault_space;

namespace {
constexpr unsigned long A = 0x10000000UL;
constexpr unsigned long SIZE = 16UL << 20;
constexpr unsigned long PAGES = SIZE >> PAGE_SHIFT;
} // namespace

static void t_bench_anonymous_write_faults(struct ktest *t) {
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  KT_ASSERT_TRUE(t, area_add(mm, A, A + SIZE, RW) != nullptr);
  u64 faulting = 0, faulted = 0;
  auto body = [&] {
    u64 t0 = ktest_cycles();
    KT_EXPECT_TRUE(t, user_fill(A, 1, SIZE));
    u64 t1 = ktest_cycles();
    KT_EXPECT_TRUE(t, user_fill(A, 2, SIZE));
    u64 t2 = ktest_cycles();
    faulting = t1 - t0;
    faulted = t2 - t1;
  };
  run_in(mm, body);
  KT_EXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), PAGES);
  ktest_bench_note(PAGES, faulting, "bench_faults: anonymous write faults over 16 MiB");
  ktest_bench_note_vs(PAGES, faulting, PAGES, faulted, "memset of the faulted 16 MiB, per page",
                      "bench_faults: faulting write of 16 MiB, per page");
}

static void t_bench_fork_and_first_writes(struct ktest *t) {
  case_space parent(t);
  KT_ASSERT_TRUE(t, parent);
  KT_ASSERT_TRUE(t, area_add(parent, A, A + SIZE, RW) != nullptr);
  u64 baseline = 0, writes = 0;
  auto fill = [&] {
    KT_EXPECT_TRUE(t, user_fill(A, 1, SIZE));
    u64 t0 = ktest_cycles();
    KT_EXPECT_TRUE(t, user_fill(A, 2, SIZE));
    baseline = ktest_cycles() - t0;
  };
  run_in(parent, fill);
  u64 t0 = ktest_cycles();
  struct mm_struct *child = mm_duplicate(current_task, parent);
  u64 forking = ktest_cycles() - t0;
  KT_ASSERT_TRUE(t, child != nullptr);
  auto first_writes = [&] {
    u64 t1 = ktest_cycles();
    KT_EXPECT_TRUE(t, user_fill(A, 3, SIZE));
    writes = ktest_cycles() - t1;
  };
  run_in(child, first_writes);
  ktest_bench_note(1, forking, "bench_faults: fork of a written 16 MiB space");
  ktest_bench_note(PAGES, writes, "bench_faults: first writes after the fork (copy-on-write)");
  ktest_bench_note_vs(PAGES, forking + writes, PAGES, baseline, "memset of the faulted 16 MiB, per page",
                      "bench_faults: fork plus first writes of 16 MiB, per page");
  space_put(child);
}

static const struct ktest_case bench_cases[] = {
    KTEST_CASE(t_bench_anonymous_write_faults),
    KTEST_CASE(t_bench_fork_and_first_writes),
};
KTEST_SUITE_CONFIGURED(bench_faults, bench_cases);
