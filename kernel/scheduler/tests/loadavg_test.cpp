// The load average and the scheduler clock: the decay arithmetic as a
// table, the first update 511 ticks after the start, a negative total
// counting as 0, the /proc/loadavg text; the filtered clock that never
// goes backwards and stays within a tick of timekeeping, and the stable
// clock's continuity.
#include "nolvo/kernel.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/loadavg.h"
#include "nolvo/sched_clock.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/tick.h"
#include "nolvo/timekeeping.h"
#include "../sched_internal.h"

namespace {

// The tick's load state, saved and restored around a case.
struct load_state {
  unsigned long avenrun_saved[3];
  long total;
  unsigned long due, fold_due;
  long active;
  void save() {
    unsigned long flags = arch_local_irq_save();
    memcpy(avenrun_saved, avenrun, sizeof(avenrun));
    total = load_tasks_total;
    due = load_update_due;
    fold_due = runqueue.load_fold_due;
    active = runqueue.load_active;
    arch_local_irq_restore(flags);
  }
  void restore() {
    unsigned long flags = arch_local_irq_save();
    memcpy(avenrun, avenrun_saved, sizeof(avenrun));
    load_tasks_total = total;
    load_update_due = due;
    runqueue.load_fold_due = fold_due;
    runqueue.load_active = active;
    arch_local_irq_restore(flags);
  }
};

}  // namespace

// One decay step rounds up while rising and down while falling: a steady
// load of one reaches 2048 (1.00) and stays; no load decays to 0.
static void t_decay_table(struct ktest *t) {
  static const struct {
    unsigned long old, factor, active, expect;
  } cases[] = {
      {0, LOAD_EXP_1, 2048, 164},     // (0 + 2048 * 164 + 2047) / 2048
      {0, LOAD_EXP_5, 2048, 34},
      {0, LOAD_EXP_15, 2048, 11},
      {2047, LOAD_EXP_1, 2048, 2048},  // rising: rounded up to the target
      {2048, LOAD_EXP_1, 2048, 2048},
      {1, LOAD_EXP_1, 0, 0},           // falling: rounded down to nothing
      {2048, LOAD_EXP_1, 0, 1884},
      {4096, LOAD_EXP_15, 2048, 4085},  // falling: 4074 + 11, no rounding up
  };
  for (const auto &c : cases) {
    unsigned long got = load_average_calc(c.old, c.factor, c.active);
    if (got != c.expect) KT_FAIL(t, "(%lu, %lu, %lu): %lu, expected %lu", c.old, c.factor, c.active, got, c.expect);
  }
  // Driven with a set count, the 1-minute average climbs to 2048 and stays;
  // with none it falls to 0.
  unsigned long a = 0;
  int steps = 0;
  while (a != 2048 && steps < 1000) {
    a = load_average_calc(a, LOAD_EXP_1, 2048);
    steps++;
  }
  KT_EXPECT_EQ(t, a, 2048ul);
  KT_EXPECT_GT(t, steps, 50);
  for (int i = 0; i < 10; i++) a = load_average_calc(a, LOAD_EXP_1, 2048);
  KT_EXPECT_EQ(t, a, 2048ul);
  while (a && steps < 3000) {
    a = load_average_calc(a, LOAD_EXP_1, 0);
    steps++;
  }
  KT_EXPECT_EQ(t, a, 0ul);
}

// The text of /proc/loadavg, and the read with offset and shift.
static void t_read_and_text(struct ktest *t) {
  load_state s;
  s.save();
  unsigned long flags = arch_local_irq_save();
  avenrun[0] = 2048 + 1024;  // 1.50
  avenrun[1] = 20;           // 0.01 after rounding
  avenrun[2] = 0;
  unsigned long loads[3];
  load_average_read(loads, 10, 5);
  char text[64];
  loadavg_format(text, sizeof(text), 42, 7);
  unsigned int running = runqueue_running_count();
  arch_local_irq_restore(flags);
  s.restore();
  KT_EXPECT_EQ(t, loads[0], (3072ul + 10) << 5);
  KT_EXPECT_EQ(t, loads[2], 10ul << 5);
  char expect[64];
  snprintf(expect, sizeof(expect), "1.50 0.01 0.00 %u/42 7\n", running);
  KT_EXPECT_STREQ(t, text, expect);
}

// The first global update comes 511 ticks after the start (501 + 10), not
// before; a negative folded total counts as no load.
static void t_first_update_timing(struct ktest *t) {
  load_state s;
  s.save();
  bool early = false, fold_seen = false;
  unsigned long start, first, due;
  long folded;
  // The suite runs on the guest's counted clock, so no catch-up advance of
  // jiffies passes the 501st tick and the update's own together: this task
  // sees a jiffies value between the two, and the update takes that fold.
  {
    unsigned long flags = arch_local_irq_save();
    load_average_start();
    start = jiffies;
    memset(avenrun, 0, sizeof(avenrun));
    runqueue.load_active = 0;
    load_tasks_total = 0;
    arch_local_irq_restore(flags);
    // This task is runnable all along: the fold finds one active task.
    // The average is read before jiffies: a tick between the two reads
    // must not make the update of the 511th tick look early.
    for (;;) {
      unsigned long load = READ_ONCE(avenrun[0]);
      unsigned long now = jiffies;
      if (!time_before(now, start + LOAD_FREQ + 10)) break;
      if (!time_before(now, start + LOAD_FREQ)) fold_seen = true;
      if (load) early = true;
      __asm__ __volatile__("pause");
    }
    while (jiffies == start + LOAD_FREQ + 10) __asm__ __volatile__("pause");
    first = READ_ONCE(avenrun[0]);
    due = load_update_due;
    folded = READ_ONCE(load_tasks_total);
  }
  // A negative total (a wrapped uninterruptible count) is no load.
  unsigned long flags = arch_local_irq_save();
  load_tasks_total = -3;
  avenrun[0] = 2048;
  load_update_due = jiffies - LOAD_FREQ - 10;
  load_average_update();
  unsigned long after_negative = avenrun[0];
  arch_local_irq_restore(flags);
  s.restore();
  KT_EXPECT_FALSE(t, early);
  KT_EXPECT_TRUE(t, fold_seen);
  KT_EXPECT_GE(t, folded, 1l);
  KT_EXPECT_EQ(t, first, load_average_calc(0, LOAD_EXP_1, (unsigned long)folded * LOAD_FIXED_1));
  KT_EXPECT_EQ(t, due, start + 2 * LOAD_FREQ);
  KT_EXPECT_EQ(t, after_negative, 1884ul);
}

// ---- the scheduler clock ---------------------------------------------------------------

// The filtered clock never goes backwards and stays within one tick of
// the timekeeping time of the last stamp, however far the raw clock runs.
static void t_filtered_clock(struct ktest *t) {
  struct sched_clock_record saved = sched_clock_rec;
  unsigned long flags = arch_local_irq_save();
  sched_clock_rec.mono_at_tick = (u64)ktime_get();
  sched_clock_rec.raw_at_tick = sched_clock();
  sched_clock_rec.last_value = 0;
  u64 gtod = sched_clock_rec.mono_at_tick + sched_clock_timekeeping_offset;
  u64 prev = 0, first = sched_clock_filtered();
  int backwards = 0, beyond = 0;
  for (int i = 0; i < 2000; i++) {
    u64 v = sched_clock_filtered();
    if (v < prev) backwards++;
    if (v > gtod + TICK_NSEC) beyond++;
    prev = v;
  }
  // A stamp 50 ms old: capped at one tick past it.
  sched_clock_rec.raw_at_tick = sched_clock() - 50 * NSEC_PER_MSEC;
  u64 capped = sched_clock_filtered();
  // A last value ahead of the candidate holds the clock there.
  sched_clock_rec.raw_at_tick = sched_clock();
  sched_clock_rec.last_value = gtod + 5 * NSEC_PER_MSEC;
  u64 held = sched_clock_filtered();
  sched_clock_rec = saved;
  arch_local_irq_restore(flags);
  KT_EXPECT_GE(t, first, gtod);
  KT_EXPECT_EQ(t, backwards, 0);
  KT_EXPECT_EQ(t, beyond, 0);
  KT_EXPECT_EQ(t, capped, gtod + TICK_NSEC);
  KT_EXPECT_GE(t, held, gtod + 5 * NSEC_PER_MSEC);
}

// The stable clock: the raw clock plus an offset, continuous with itself
// and running with timekeeping.
static void t_stable_clock(struct ktest *t) {
  if (!sched_clock_is_stable()) {
    ktest_note("the scheduler clock is unstable");
    return;
  }
  u64 prev = sched_clock_cpu(0);
  int backwards = 0;
  s64 mono0 = ktime_get();
  u64 c0 = sched_clock_cpu(0);
  unsigned long j = jiffies;
  while (jiffies - j < 5) {
    u64 v = sched_clock_cpu(0);
    if (v < prev) backwards++;
    prev = v;
  }
  s64 dm = ktime_get() - mono0;
  s64 dc = (s64)(sched_clock_cpu(0) - c0);
  KT_EXPECT_EQ(t, backwards, 0);
  // Both count the same TSC: within 1 % of each other.
  KT_EXPECT_LT(t, (dc > dm ? dc - dm : dm - dc) * 100, dm);
  // A resynchronised offset changes nothing for the stable clock itself.
  u64 a = sched_clock_cpu(0);
  sched_clock_resync_offset();
  KT_EXPECT_GE(t, sched_clock_cpu(0), a);
}

static const struct ktest_case loadavg_cases[] = {
    KTEST_CASE(t_decay_table),    KTEST_CASE(t_read_and_text), KTEST_CASE(t_first_update_timing),
    KTEST_CASE(t_filtered_clock), KTEST_CASE(t_stable_clock),
};
KTEST_SUITE(loadavg, loadavg_cases);
KTEST_TIMING(loadavg);
