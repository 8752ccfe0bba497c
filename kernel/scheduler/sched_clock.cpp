// The scheduler clock: the raw counter clock plus an offset while it is
// trusted; a filtered clock, kept within one tick of timekeeping, once it
// is not.
#define pr_fmt(fmt) "sched_clock: " fmt
#include "nolvo/kernel.h"
#include "nolvo/init.h"
#include "nolvo/sched_clock.h"
#include "nolvo/spinlock.h"
#include "nolvo/tick.h"
#include "nolvo/timekeeping.h"
#include "nolvo/workqueue.h"

static int clock_stable_switch;   // 1 while the raw clock is trusted
static int clock_running_level;   // 0 before start-up, 1 running, 2 stability decided
static bool clock_stable_early = true;
static s64 stable_offset;
s64 sched_clock_timekeeping_offset;  // timekeeping minus the stable clock
struct sched_clock_record sched_clock_rec;
static struct work_item clock_unstable_work;

bool sched_clock_is_stable(void) { return READ_ONCE(clock_stable_switch) != 0; }

// A fresh pair of timekeeping and raw clock.
static void clock_stamp(void) {
  sched_clock_rec.mono_at_tick = (u64)ktime_get();
  sched_clock_rec.raw_at_tick = sched_clock();
}

static inline u64 wrap_max(u64 x, u64 y) { return (s64)(x - y) > 0 ? x : y; }
static inline u64 wrap_min(u64 x, u64 y) { return (s64)(x - y) < 0 ? x : y; }

// Stores clock as the last value handed out if it still reads old.  One
// processor: interrupts off make the compare and the store one step, and a
// 486 has no eight-byte compare-exchange.
static bool last_value_replace(u64 old, u64 clock) {
  unsigned long flags = arch_local_irq_save();
  bool same = sched_clock_rec.last_value == old;
  if (same) sched_clock_rec.last_value = clock;
  arch_local_irq_restore(flags);
  return same;
}

u64 sched_clock_filtered(void) {
  u64 old, clock;
  do {
    u64 now = sched_clock();
    s64 delta = (s64)(now - sched_clock_rec.raw_at_tick);
    if (delta < 0) delta = 0;
    old = READ_ONCE(sched_clock_rec.last_value);
    u64 gtod = sched_clock_rec.mono_at_tick + sched_clock_timekeeping_offset;
    clock = gtod + (u64)delta;
    u64 lower = wrap_max(gtod, old);
    u64 upper = wrap_max(old, gtod + TICK_NSEC);
    clock = wrap_min(wrap_max(clock, lower), upper);
    // A tick that came in between stored a newer value: start again.
  } while (!last_value_replace(old, clock));
  return clock;
}

u64 sched_clock_cpu(int cpu) {
  if (sched_clock_is_stable()) return sched_clock() + stable_offset;
  if (!READ_ONCE(clock_running_level)) return sched_clock();
  unsigned long flags = arch_local_irq_save();
  u64 clock = sched_clock_filtered();
  arch_local_irq_restore(flags);
  return clock;
}

void sched_clock_per_tick(void) {
  if (sched_clock_is_stable() || !clock_running_level) return;
  clock_stamp();
  sched_clock_filtered();
}

void sched_clock_resync_offset(void) {
  if (!sched_clock_is_stable()) return;
  unsigned long flags = arch_local_irq_save();
  clock_stamp();
  sched_clock_timekeeping_offset = (s64)(sched_clock_rec.raw_at_tick + stable_offset - sched_clock_rec.mono_at_tick);
  arch_local_irq_restore(flags);
}

void sched_clock_idle_sleep_event(void) { sched_clock_cpu(0); }

void sched_clock_idle_wakeup_event(void) {
  if (sched_clock_is_stable()) return;
  unsigned long flags = arch_local_irq_save();
  sched_clock_per_tick();
  arch_local_irq_restore(flags);
}

static void clock_unstable_work_fn(struct work_item *) {
  unsigned long flags = arch_local_irq_save();
  clock_stamp();
  // Continuous with the stable clock it replaces.
  sched_clock_rec.last_value = sched_clock_rec.mono_at_tick + sched_clock_timekeeping_offset;
  arch_local_irq_restore(flags);
  pr_warn("TSC found unstable after boot, most likely due to broken BIOS. Use 'tsc=unstable'.\n");
  pr_info("Marking unstable (%lld, %lld)<-(%lld, %lld)\n", (long long)sched_clock_rec.mono_at_tick,
          (long long)sched_clock_timekeeping_offset, (long long)sched_clock_rec.raw_at_tick, (long long)stable_offset);
  WRITE_ONCE(clock_stable_switch, 0);
}

void sched_clock_mark_unstable(void) {
  clock_stable_early = false;
  if (clock_running_level == 2 && sched_clock_is_stable()) schedule_work(&clock_unstable_work);
}

void __init sched_clock_setup(void) {
  INIT_WORK(&clock_unstable_work, clock_unstable_work_fn);
  clock_running_level = 1;
  unsigned long flags = arch_local_irq_save();
  clock_stamp();
  sched_clock_timekeeping_offset = (s64)(sched_clock_rec.raw_at_tick + stable_offset - sched_clock_rec.mono_at_tick);
  arch_local_irq_restore(flags);
}

static int __init sched_clock_setup_late(void) {
  clock_running_level = 2;
  if (!clock_stable_early) return 0;
  unsigned long flags = arch_local_irq_save();
  // Continuous with the filtered clock at the last stamp.
  stable_offset = (s64)(sched_clock_rec.mono_at_tick + sched_clock_timekeeping_offset - sched_clock_rec.raw_at_tick);
  pr_info("Marking stable (%lld, %lld)->(%lld, %lld)\n", (long long)sched_clock_rec.mono_at_tick,
          (long long)sched_clock_timekeeping_offset, (long long)sched_clock_rec.raw_at_tick, (long long)stable_offset);
  WRITE_ONCE(clock_stable_switch, 1);
  arch_local_irq_restore(flags);
  return 0;
}
late_initcall(sched_clock_setup_late);
