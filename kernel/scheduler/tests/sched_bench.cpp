// Benchmark: switches per second between two kernel tasks taking turns
// (each yields to the other), timed with the time-stamp counter, beside a
// baseline of the same boot: a pass through the switch routine with no
// other task to run, which picks the caller again.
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
  while (!bench_stop) yield();
  do_exit(0);
}

void t_switch_rate(struct ktest *t) {
  task_test::run_others();
  u64 c0 = ktest_cycles();
  for (int i = 0; i < bench_rounds; i++) schedule();
  u64 alone = ktest_cycles() - c0;

  bench_stop = false;
  struct task_struct *p = task_test::build(0, bench_partner, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  task_ref_get(p);
  sched_start_new_task(p);
  // Until the partner has run: it starts a slice ahead in virtual time.
  task_test::run_until([p] { return p->involuntary_switches > 0; });
  u64 switches = runqueue.switch_count;
  u64 j0 = jiffies_64;
  c0 = ktest_cycles();
  for (int i = 0; i < bench_rounds; i++) yield();
  u64 cycles = ktest_cycles() - c0;
  u64 ticks = jiffies_64 - j0;
  switches = runqueue.switch_count - switches;
  bench_stop = true;
  task_test::wait_dead(p);
  task_ref_put(p);
  KT_ASSERT_GE(t, switches, (u64)1);
  ktest_bench_note(bench_rounds, alone, "bench_sched: schedule() alone, no switch (baseline)");
  ktest_bench_note(switches, cycles, "bench_sched: switches between two yielding tasks (%llu ticks)", ticks);
  u64 per_switch = cycles / switches, per_alone = alone / bench_rounds;
  u64 ratio100 = per_alone ? per_switch * 100 / per_alone : 0;
  ktest_note("bench_sched: switch / pass alone = %llu.%02llu", ratio100 / 100, ratio100 % 100);
  if (ticks) ktest_note("bench_sched: about %llu switches per second of ticks", switches * HZ / ticks);
}

const struct ktest_case bench_cases[] = {KTEST_CASE(t_switch_rate)};

}  // namespace

KTEST_SUITE_CONFIGURED(bench_sched, bench_cases);
