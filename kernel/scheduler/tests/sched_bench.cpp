// Benchmark: switches per second between two kernel tasks taking turns
// through schedule(), timed with the time-stamp counter.
#include "nolvo/kernel.h"
#include "nolvo/ktest_bench.h"
#include "nolvo/jiffies.h"
#include "nolvo/sched/task.h"
#include "../sched_internal.h"
#include "../../tasks/tests/task_test_util.h"

namespace {

constexpr int bench_rounds = 20000;
volatile bool bench_stop;

int bench_partner(void *) {
  while (!bench_stop) schedule();
  do_exit(0);
}

void t_switch_rate(struct ktest *t) {
  bench_stop = false;
  struct task_struct *p = task_test::build(0, bench_partner, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  task_ref_get(p);
  sched_start_new_task(p);
  schedule();  // the partner's first run is not timed
  u64 switches = runqueue.switch_count;
  u64 j0 = jiffies_64;
  u64 c0 = ktest_cycles();
  for (int i = 0; i < bench_rounds; i++) schedule();
  u64 cycles = ktest_cycles() - c0;
  u64 ticks = jiffies_64 - j0;
  switches = runqueue.switch_count - switches;
  bench_stop = true;
  task_test::wait_dead(p);
  task_ref_put(p);
  KT_ASSERT_GE(t, switches, (u64)1);
  u64 per_switch = cycles / switches;
  pr_info("bench_sched: %llu switches in %llu cycles (%llu ticks): %llu cycles per switch\n",
          (unsigned long long)switches, (unsigned long long)cycles, (unsigned long long)ticks,
          (unsigned long long)per_switch);
  if (ticks)
    pr_info("bench_sched: about %llu switches per second\n", (unsigned long long)(switches * HZ / ticks));
}

const struct ktest_case bench_cases[] = {KTEST_CASE(t_switch_rate)};

}  // namespace

KTEST_SUITE_CONFIGURED(bench_sched, bench_cases);
