// The switch to high resolution: once the TSC's final clocksource is in
// use, "pit" is taken out of service and the tick device goes one-shot,
// the tick goes on as a high-resolution timer and timers fire between
// ticks, and a tick held off charges every period it moves jiffies by.
// Watchdog rounds then leave the PIT in one-shot mode (0x38) and
// the TSC current (a TSC-based watchdog stands in for the HPET).  With
// "highres=off" the tick stays periodic.
#include "nolvo/kernel.h"
#include "nolvo/clocksource.h"
#include "nolvo/cputime.h"
#include "nolvo/hrtimer.h"
#include "nolvo/i8253.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/spinlock.h"
#include "nolvo/tick.h"
#include "nolvo/timekeeping.h"
#include "nolvo/x86/apic.h"
#include "nolvo/x86/io.h"
#include "nolvo/x86/timer.h"
#include "nolvo/x86/tsc.h"
#include "../tick-internal.h"
#include "time_test_util.h"

using namespace time_test;

namespace {

capture cap;
struct fake_cs wd;

// Channel 0's mode and access bits, from the read-back status.
bool pit_carries_tick() { return tick_slot_get()->device == &i8253_clockevent; }

u8 pit_mode_bits() {
  unsigned long flags = arch_local_irq_save();
  outb(0xe2, PIT_MODE);
  u8 status = inb(PIT_CH0);
  arch_local_irq_restore(flags);
  return status & 0x3f;
}

// Waits `ns` of monotonic time, scheduling.
void wait_ns(s64 ns) {
  s64 end = ktime_get() + ns;
  while (ktime_get() < end) schedule();
}

// The TSC's final clocksource is registered a second after the refinement
// work first ran.
bool tsc_final_registered() {
  return flush_until([] { return listed(&clocksource_tsc) || check_tsc_unstable(); }, 500) &&
         listed(&clocksource_tsc);
}

struct fired {
  struct hrtimer timer;
  s64 at;
};
enum hrtimer_restart note_time(struct hrtimer *timer) {
  container_of(timer, struct fired, timer)->at = ktime_get();
  return HRT_NORESTART;
}

}  // namespace

// Emulated ticks catch up by whole periods in one step.
static void t_emulation_catch_up(struct ktest *t) {
  static const struct {
    s64 late;  // ns after the last accounted tick
    unsigned long ticks;
    s64 moved;  // how far the accounted time moves
  } cases[] = {
      {0, 0, 0},
      {TICK_NSEC - 1, 0, 0},
      {TICK_NSEC, 1, TICK_NSEC},
      {2 * TICK_NSEC - 1, 1, TICK_NSEC},
      {3 * TICK_NSEC + TICK_NSEC / 2, 3, 3 * TICK_NSEC},
      {250 * TICK_NSEC, 250, 250 * TICK_NSEC},
  };
  for (const auto &c : cases) {
    s64 base = 1000 * TICK_NSEC, upd = base;
    unsigned long ticks = tick_emulation_ticks_due(base + c.late, &upd);
    if (ticks != c.ticks || upd - base != c.moved)
      KT_FAIL(t, "%lld ns late: %lu ticks, moved %lld", c.late, ticks, upd - base);
  }
}

static void t_oneshot_switch(struct ktest *t) {
  fake_init(&wd, "ktest-wd", 250, CS_CONTINUOUS);
  fake_register(&wd);
  bool pit = pit_carries_tick();
  if (pit) KT_EXPECT_TRUE(t, clocksource_watchdog_current() == &wd.cs);
  cap.start();
  bool registered = tsc_final_registered();
  bool hres = registered && flush_until([] { return hrtimer_cpu.hres_active != 0; });
  cap.stop();
  // A TSC estimate from a short reference window may be off by more than
  // the watchdog allows until the refinement corrects it.
  if (!registered && check_tsc_unstable()) {
    ktest_note("the watchdog found the TSC unstable: this case runs with \"acpi=off\"");
    return;
  }
  KT_ASSERT_TRUE(t, registered);
  KT_EXPECT_FALSE(t, listed(&clocksource_tsc_early));
  KT_EXPECT_TRUE(t, clocksource_current() == &clocksource_tsc);
  KT_EXPECT_TRUE(t, cap.has("clocksource: Switched to clocksource tsc\n"));
  KT_ASSERT_TRUE(t, hres);
  // "pit" went before the device left periodic mode.
  KT_EXPECT_TRUE(t, listed_by_name("pit") == nullptr);
  if (pit) KT_EXPECT_TRUE(t, cap.has("clocksource: pit out of service: the tick leaves periodic mode\n"));
  KT_EXPECT_EQ(t, hrtimer_resolution, 1);
  KT_EXPECT_EQ(t, (int)tick_slot_get()->mode, (int)tick_mode::oneshot);
  if (pit) KT_EXPECT_EQ(t, pit_mode_bits(), 0x38);
  // The tick goes on, carried by its high-resolution timer.
  unsigned long j = jiffies;
  wait_ns(50 * NSEC_PER_MSEC);
  KT_EXPECT_GE(t, jiffies - j, 1ul);
  KT_EXPECT_TRUE(t, hrtimer_active(&tick_sched_timer));
}

// Timers fire from the device's own events, between ticks.
static void t_timers_between_ticks(struct ktest *t) {
  if (check_tsc_unstable()) {
    ktest_note("the watchdog found the TSC unstable: this case runs with \"acpi=off\"");
    return;
  }
  KT_ASSERT_TRUE(t, hrtimer_cpu.hres_active);
  static struct fired f;
  f.at = 0;
  hrtimer_init(&f.timer, CLOCK_MONOTONIC, HRT_REL | HRT_HARD);
  f.timer.callback = note_time;
  u32 events = hrtimer_cpu.nr_events;
  s64 start = ktime_get();
  hrtimer_start(&f.timer, 300000, HRT_REL | HRT_HARD);
  s64 guard = start + 5 * NSEC_PER_SEC;
  while (!READ_ONCE(f.at) && ktime_get() < guard) __asm__ __volatile__("pause");
  KT_ASSERT_NE(t, f.at, 0ll);
  KT_EXPECT_GE(t, f.at - start, 300000ll);
  KT_EXPECT_GT(t, hrtimer_cpu.nr_events, events);
}

// Watchdog rounds with the tick one-shot: the PIT keeps its one-shot mode
// and the TSC stays current.
static void t_watchdog_rounds_keep_oneshot(struct ktest *t) {
  if (!pit_carries_tick()) {
    ktest_note("the PIT does not carry the tick: this PIT case runs with \"acpi=off noapictimer\"");
    return;
  }
  KT_ASSERT_TRUE(t, hrtimer_cpu.hres_active);
  KT_ASSERT_TRUE(t, clocksource_watchdog_current() == &wd.cs);
  int wrong_mode = 0;
  for (int i = 0; i < 8; i++) {
    wait_ns(250 * NSEC_PER_MSEC);
    clocksource_watchdog_check();
    if (pit_mode_bits() != 0x38) wrong_mode++;
  }
  KT_EXPECT_EQ(t, wrong_mode, 0);
  KT_EXPECT_TRUE(t, clocksource_current() == &clocksource_tsc);
  KT_EXPECT_FALSE(t, clocksource_tsc.flags & CS_UNSTABLE);
  KT_EXPECT_FALSE(t, check_tsc_unstable());
}

// An override that is not valid for high resolution waits, while the tick
// is one-shot, until the watchdog validates it.
static void t_override_deferred(struct ktest *t) {
  if (check_tsc_unstable()) {
    ktest_note("the watchdog found the TSC unstable: this case runs with \"acpi=off\"");
    return;
  }
  KT_ASSERT_TRUE(t, hrtimer_cpu.hres_active);
  static char page[4096];
  clocksource_available_show(page);
  KT_EXPECT_TRUE(t, strstr(page, "tsc ") != nullptr);
  KT_EXPECT_TRUE(t, strstr(page, "jiffies") == nullptr);
  static struct fake_cs slow;
  fake_init(&slow, "ktest-slow", 10, CS_CONTINUOUS | CS_MUST_VERIFY);
  fake_register(&slow);
  cap.start();
  KT_EXPECT_EQ(t, clocksource_current_store("ktest-slow\n", 11), 11l);
  KT_EXPECT_TRUE(t, clocksource_current() == &clocksource_tsc);
  clocksource_watchdog_check();
  wait_ns(30 * NSEC_PER_MSEC);
  clocksource_watchdog_check();
  bool switched = flush_until([&] { return clocksource_current() == &slow.cs; });
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("clocksource: Override clocksource ktest-slow is not currently HRT compatible - "
                            "deferring\n"));
  KT_EXPECT_TRUE(t, slow.cs.flags & CS_VALID_FOR_HRES);
  KT_EXPECT_TRUE(t, switched);
  KT_EXPECT_EQ(t, clocksource_unregister(&slow.cs), 0);
  KT_EXPECT_TRUE(t, clocksource_current() == &clocksource_tsc);
  KT_EXPECT_EQ(t, clocksource_unregister(&wd.cs), 0);
}

// A tick held off for five periods moves jiffies by all of them and charges
// each to the context it interrupted: no period is left uncharged, which
// the ondemand governor would read as idle.
static void t_late_tick_charges_every_period(struct ktest *t) {
  if (check_tsc_unstable()) {
    ktest_note("the watchdog found the TSC unstable: this case runs with \"acpi=off\"");
    return;
  }
  KT_ASSERT_TRUE(t, hrtimer_cpu.hres_active);
  // Every charged kind once (the guest kinds repeat user and nice).
  auto charged = [] {
    u64 sum = 0;
    for (int i = CPUTIME_USER; i <= CPUTIME_STEAL; i++) sum += kernel_cpustat.cpustat[i];
    return sum;
  };
  unsigned long flags = arch_local_irq_save();
  u64 j0 = get_jiffies_64(), c0 = charged();
  s64 end = ktime_get() + 5 * (s64)TICK_NSEC + (s64)TICK_NSEC / 2;
  while (ktime_get() < end) __asm__ __volatile__("pause");
  arch_local_irq_restore(flags);  // the late tick runs here
  flags = arch_local_irq_save();
  u64 j1 = get_jiffies_64(), c1 = charged();
  arch_local_irq_restore(flags);
  KT_EXPECT_GE(t, j1 - j0, 5ull);
  if (c1 - c0 < (j1 - j0) * TICK_NSEC)
    KT_FAIL(t, "jiffies moved %llu, %llu ns charged", (unsigned long long)(j1 - j0), (unsigned long long)(c1 - c0));
}

static const struct ktest_case highres_cases[] = {
    KTEST_CASE(t_emulation_catch_up),        KTEST_CASE(t_oneshot_switch),   KTEST_CASE(t_timers_between_ticks),
    KTEST_CASE(t_late_tick_charges_every_period), KTEST_CASE(t_watchdog_rounds_keep_oneshot),
    KTEST_CASE(t_override_deferred),
};
KTEST_SUITE(highres, highres_cases);
KTEST_CONFIG(highres, "noacpi", "", "acpi=off noapictimer");
KTEST_TIMING(highres);

// With "highres=off" the tick stays periodic, "pit" stays in service and
// timers keep the tick's resolution.
static void t_highres_off(struct ktest *t) {
  fake_init(&wd, "ktest-wd", 250, CS_CONTINUOUS);
  fake_register(&wd);
  if (!tsc_final_registered() && check_tsc_unstable()) {
    clocksource_unregister(&wd.cs);
    ktest_note("the watchdog found the TSC unstable: this case runs with \"acpi=off\"");
    return;
  }
  KT_EXPECT_TRUE(t, clocksource_current() == &clocksource_tsc);
  unsigned long j = jiffies;
  while (jiffies - j < 30) schedule();
  KT_EXPECT_EQ(t, hrtimer_cpu.hres_active, 0u);
  KT_EXPECT_EQ(t, hrtimer_resolution, (s32)TICK_NSEC);
  KT_EXPECT_EQ(t, (int)tick_slot_get()->mode, (int)tick_mode::periodic);
  if (tick_slot_get()->device == &lapic_clockevent) {
    // The local timer keeps the periodic tick; the global device waits as
    // the broadcast device.
    KT_EXPECT_EQ(t, (int)lapic_clockevent.state, (int)ce_state::periodic);
    KT_EXPECT_TRUE(t, bc_get_device()->device == global_clock_event);
  } else if (is_hpet_enabled()) {
    // The HPET keeps the periodic tick; "pit" is no clock source then.
    KT_EXPECT_TRUE(t, tick_slot_get()->device == global_clock_event);
    KT_EXPECT_TRUE(t, listed_by_name("hpet") != nullptr);
  } else {
    KT_EXPECT_TRUE(t, listed_by_name("pit") != nullptr);
    KT_EXPECT_EQ(t, pit_mode_bits(), 0x34);
  }
  KT_EXPECT_EQ(t, clocksource_unregister(&wd.cs), 0);
}

static const struct ktest_case highres_off_cases[] = {KTEST_CASE(t_highres_off)};
KTEST_SUITE_CONFIGURED(highres_off, highres_off_cases);
KTEST_TIMING(highres_off);
KTEST_CONFIG(highres_off, "run", "", "highres=off");
KTEST_CONFIG(highres_off, "run-noacpi", "", "highres=off acpi=off noapictimer");
