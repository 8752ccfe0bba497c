// The clocksource registry: conversion factors and limits, the order by
// rating, selection and override, the watchdog's demotion of a drifting
// counter and its baselines after resume, the suspend clocksource, the
// sysfs file texts, and the choice made at boot ("clocksource=pit",
// "notsc", "clock=pmtmr" runs).
#include "nolvo/kernel.h"
#include "nolvo/acpi_pmtmr.h"
#include "nolvo/clocksource.h"
#include "nolvo/delay.h"
#include "nolvo/i8253.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/tick.h"
#include "nolvo/timekeeping.h"
#include "nolvo/x86/timer.h"
#include "nolvo/x86/tsc.h"
#include "time_test_util.h"
#include "../../../fs/kernfs/tests/kernfs_fixture.h"

using namespace time_test;

namespace {

capture cap;

// Spins for `ticks` ticks with interrupts on.
void spin_ticks(unsigned long ticks) {
  unsigned long j = jiffies;
  while (jiffies - j < ticks) __asm__ __volatile__("pause");
}

}  // namespace

// A 14,318,180 Hz counter with a 32-bit mask wraps after 299.97 s: the
// conversion is computed for 299 s of input.
static void t_conversion_range(struct ktest *t) {
  static struct fake_cs f;
  fake_init(&f, "ktest-14m", 0, 0);
  f.cs.mask = 0xffffffffull;
  cap.start();
  __clocksource_update_freq_scale(&f.cs, 1, 14318180);
  cap.stop();
  u32 mult, shift;
  clocks_calc_mult_shift(&mult, &shift, 14318180, 1000000000, 299);
  KT_EXPECT_EQ(t, f.cs.mult, mult);
  KT_EXPECT_EQ(t, f.cs.shift, shift);
  // One second of cycles is one second, to the nanosecond's rounding.
  s64 ns = clocksource_cyc2ns(14318180, f.cs.mult, f.cs.shift);
  KT_EXPECT_GE(t, ns, 999999000ll);
  KT_EXPECT_LE(t, ns, 1000001000ll);
  KT_EXPECT_EQ(t, f.cs.max_adjust, (u32)((u64)f.cs.mult * 11 / 100));
  KT_EXPECT_LE(t, f.cs.max_cycles, f.cs.mask);
  KT_EXPECT_GT(t, f.cs.max_idle_ns, 100ull * NSEC_PER_SEC);
  // A fast counter's margin is the floor of twice the read-back delay.
  KT_EXPECT_EQ(t, f.cs.skew_margin, 200000u);
  KT_EXPECT_TRUE(t, cap.has("clocksource: ktest-14m: mask: 0xffffffff max_cycles: 0x"));

  // A counter wider than 32 bits is converted for 600 s at most.
  fake_init(&f, "ktest-wide", 0, 0);
  __clocksource_update_freq_scale(&f.cs, 1000, 2000000);
  clocks_calc_mult_shift(&mult, &shift, 2000000, 1000000, 600 * 1000);
  KT_EXPECT_EQ(t, f.cs.mult, mult);
  KT_EXPECT_EQ(t, f.cs.shift, shift);
}

// The tick counters: "jiffies" and the PIT-corrected "refined-jiffies".
static void t_jiffies_clocksources(struct ktest *t) {
  KT_EXPECT_STREQ(t, clocksource_jiffies.name, "jiffies");
  KT_EXPECT_EQ(t, clocksource_jiffies.rating, 1);
  KT_EXPECT_EQ(t, clocksource_jiffies.mult, 2560000000u);
  KT_EXPECT_EQ(t, clocksource_jiffies.shift, 8u);
  KT_EXPECT_EQ(t, clocksource_jiffies.skew_margin, 32000000u);
  KT_EXPECT_EQ(t, clocksource_jiffies.flags & CS_VALID_FOR_HRES, 0u);
  KT_EXPECT_TRUE(t, listed(&clocksource_jiffies));
  struct clocksource *refined = listed_by_name("refined-jiffies");
  KT_ASSERT_TRUE(t, refined != nullptr);
  KT_EXPECT_EQ(t, refined->rating, 2);
  // 11932 PIT clocks per tick: 25600 "shifted hertz", 10,000,000 ns.
  KT_EXPECT_EQ(t, refined->mult, 10000000u << 8);
  u64 before = clocksource_jiffies.read(&clocksource_jiffies);
  spin_ticks(2);
  KT_EXPECT_GE(t, clocksource_jiffies.read(&clocksource_jiffies) - before, 2ull);
}

// The PIT position, while the tick is periodic: 11932 counts a tick.
static void t_pit_clocksource(struct ktest *t) {
  struct clocksource *pit = listed_by_name("pit");
  if (!pit) {
    ktest_note("the pit clocksource is out of service");
    return;
  }
  KT_EXPECT_EQ(t, pit->rating, 110);
  KT_EXPECT_EQ(t, pit->mask, 0xffffffffull);
  KT_EXPECT_EQ(t, pit->flags & (CS_PERIODIC_TICK_ONLY | CS_MUST_VERIFY), CS_PERIODIC_TICK_ONLY);
  u64 a = pit->read(pit);
  spin_ticks(3);
  u64 b = pit->read(pit);
  KT_EXPECT_GE(t, (b - a) & pit->mask, 2ull * PIT_LATCH);
}

// Equal ratings: the later registration goes after the earlier one, which
// stays preferred.
static void t_equal_ratings_keep_order(struct ktest *t) {
  static struct fake_cs a, b;
  fake_init(&a, "ktest-eq-a", 350, CS_CONTINUOUS);
  fake_init(&b, "ktest-eq-b", 350, CS_CONTINUOUS);
  struct clocksource *before = clocksource_current();
  cap.start();
  fake_register(&a);
  fake_register(&b);
  cap.stop();
  KT_EXPECT_TRUE(t, clocksource_current() == &a.cs);
  KT_EXPECT_TRUE(t, a.cs.link.next == &b.cs.link);
  KT_EXPECT_TRUE(t, cap.has("clocksource: Switched to clocksource ktest-eq-a\n"));
  KT_EXPECT_FALSE(t, cap.has("ktest-eq-b\n"));
  // A trusted continuous counter is valid for high resolution at once.
  KT_EXPECT_TRUE(t, a.cs.flags & CS_VALID_FOR_HRES);
  KT_EXPECT_EQ(t, clocksource_unregister(&b.cs), 0);
  KT_EXPECT_EQ(t, clocksource_unregister(&a.cs), 0);
  KT_EXPECT_FALSE(t, listed(&a.cs) || listed(&b.cs));
  KT_EXPECT_TRUE(t, clocksource_current() == before);
  // Not in the list: nothing to do.
  KT_EXPECT_EQ(t, clocksource_unregister(&a.cs), 0);
}

// A watched counter running 25 % fast is demoted at the first comparison:
// rating 0 and a new selection, both from the "kwatchdog" thread.
static void t_drifting_counter_demoted(struct ktest *t) {
  if (is_hpet_enabled()) {
    ktest_note("the HPET is the watchdog: this case runs with \"acpi=off\"");
    return;
  }
  static struct fake_cs wd, drift;
  fake_init(&wd, "ktest-wd", 250, CS_CONTINUOUS);
  fake_init(&drift, "ktest-drift", 400, CS_CONTINUOUS | CS_MUST_VERIFY, 5, 4);
  struct clocksource *before = clocksource_current();
  fake_register(&wd);
  KT_EXPECT_TRUE(t, clocksource_watchdog_current() == &wd.cs);
  cap.start();
  fake_register(&drift);
  KT_EXPECT_TRUE(t, clocksource_current() == &drift.cs);
  // Watched counters are not valid for high resolution until compared.
  KT_EXPECT_EQ(t, drift.cs.flags & CS_VALID_FOR_HRES, 0u);
  clocksource_watchdog_check();  // a baseline, if the timer took none yet
  spin_ticks(3);
  clocksource_watchdog_check();
  KT_EXPECT_TRUE(t, drift.cs.flags & CS_UNSTABLE);
  KT_EXPECT_TRUE(t, flush_until([&] { return clocksource_current() != &drift.cs; }));
  cap.stop();
  KT_EXPECT_EQ(t, drift.cs.rating, 0);
  KT_EXPECT_TRUE(t, list_empty(&drift.cs.watch_link));
  KT_EXPECT_TRUE(t, cap.has("clocksource: timekeeping watchdog on CPU0: Marking clocksource 'ktest-drift' as "
                            "unstable because the skew is too large:\n"));
  KT_EXPECT_TRUE(t, cap.has("'ktest-wd' wd_now: "));
  KT_EXPECT_TRUE(t, cap.has("'ktest-drift' cs_now: "));
  KT_EXPECT_TRUE(t, cap.has("clocksource: Switched to clocksource "));
  KT_EXPECT_TRUE(t, clocksource_current() == before || clocksource_current()->rating >= before->rating);
  KT_EXPECT_EQ(t, clocksource_unregister(&drift.cs), 0);
  KT_EXPECT_EQ(t, clocksource_unregister(&wd.cs), 0);
  KT_EXPECT_TRUE(t, clocksource_watchdog_current() != &wd.cs);
}

// A counter its driver flags unstable is taken out of service even when
// the watchdog never watched it: rating 0 and another selection.
static void t_flagged_unstable_reselected(struct ktest *t) {
  static struct fake_cs trusted;
  fake_init(&trusted, "ktest-flagged", 450, CS_CONTINUOUS);
  fake_register(&trusted);
  KT_EXPECT_TRUE(t, clocksource_current() == &trusted.cs);
  cap.start();
  clocksource_flag_unstable(&trusted.cs);
  KT_EXPECT_TRUE(t, trusted.cs.flags & CS_UNSTABLE);
  KT_EXPECT_EQ(t, trusted.cs.flags & CS_VALID_FOR_HRES, 0u);
  KT_EXPECT_TRUE(t, flush_until([&] { return clocksource_current() != &trusted.cs; }));
  cap.stop();
  KT_EXPECT_EQ(t, trusted.cs.rating, 0);
  KT_EXPECT_TRUE(t, list_empty(&trusted.cs.watch_link));
  KT_EXPECT_TRUE(t, cap.has("clocksource: Switched to clocksource "));
  KT_EXPECT_EQ(t, clocksource_unregister(&trusted.cs), 0);
  KT_EXPECT_FALSE(t, listed(&trusted.cs));
}

// After resume the first round only takes baselines; the next one compares.
static void t_resume_takes_baselines(struct ktest *t) {
  static struct fake_cs wd, drift;
  fake_init(&wd, "ktest-wd", 250, CS_CONTINUOUS);
  fake_init(&drift, "ktest-drift2", 40, CS_CONTINUOUS | CS_MUST_VERIFY, 5, 4);
  fake_register(&wd);
  fake_register(&drift);
  cap.start();
  bool demoted_after_resume;
  {
    // Nothing else runs a round in between: the 30 ms pass on the TSC with
    // interrupts off, so that the watchdog's timer cannot fire in them.
    unsigned long flags = arch_local_irq_save();
    clocksource_watchdog_check();
    u64 start = rdtsc_read();
    while (rdtsc_read() - start < (u64)tsc_khz * 30) __asm__ __volatile__("pause");
    clocksource_resume_all();
    clocksource_watchdog_check();
    demoted_after_resume = drift.cs.flags & CS_UNSTABLE;
    arch_local_irq_restore(flags);
  }
  // A round whose interval the host stretched past the watchdog's bound is
  // skipped, so a loaded host may need another.
  for (int round = 0; round < 5 && !(drift.cs.flags & CS_UNSTABLE); round++) {
    spin_ticks(3);
    clocksource_watchdog_check();
  }
  cap.stop();
  KT_EXPECT_FALSE(t, demoted_after_resume);
  KT_EXPECT_TRUE(t, drift.cs.flags & CS_UNSTABLE);
  flush_until([&] { return drift.cs.rating == 0; });
  KT_EXPECT_EQ(t, drift.cs.rating, 0);
  KT_EXPECT_EQ(t, clocksource_unregister(&drift.cs), 0);
  KT_EXPECT_EQ(t, clocksource_unregister(&wd.cs), 0);
}

// The counter that keeps running in suspend, and its timing.
static void t_suspend_clocksource(struct ktest *t) {
  static struct fake_cs ns;
  fake_init(&ns, "ktest-nonstop", 30, CS_CONTINUOUS | CS_SUSPEND_NONSTOP);
  ns.cs.on_suspend = [](struct clocksource *) {};
  cap.start();
  fake_register(&ns);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("clocksource: Nonstop clocksource ktest-nonstop should not supply suspend/resume "
                            "interfaces\n"));
  struct clocksource *tk_cs = tk_clocksource();
  unsigned long flags = arch_local_irq_save();
  clocksource_suspend_timing_start(tk_cs, tk_cs->read(tk_cs));
  __const_udelay(2000 * 4295);  // 2 ms
  u64 ns_slept = clocksource_suspend_timing_stop(tk_cs, tk_cs->read(tk_cs));
  arch_local_irq_restore(flags);
  KT_EXPECT_GE(t, ns_slept, 1900000ull);
  KT_EXPECT_EQ(t, clocksource_unregister(&ns.cs), 0);
  // Without a suspend clocksource nothing is measured.
  if (clocksource_tsc.flags & CS_SUSPEND_NONSTOP) return;
  flags = arch_local_irq_save();
  clocksource_suspend_timing_start(tk_cs, tk_cs->read(tk_cs));
  u64 none = clocksource_suspend_timing_stop(tk_cs, tk_cs->read(tk_cs));
  arch_local_irq_restore(flags);
  KT_EXPECT_EQ(t, none, 0ull);
}

// The sysfs texts: current, available, override and unbind.
static void t_files(struct ktest *t) {
  static char page[4096];
  struct clocksource *cur = clocksource_current();
  long n = clocksource_current_show(page);
  char expect[40];
  snprintf(expect, sizeof(expect), "%s\n", cur->name);
  KT_EXPECT_STREQ(t, page, expect);
  KT_EXPECT_EQ(t, n, (long)strlen(expect));

  // Once the tick is one-shot (after the TSC's final clocksource came),
  // only counters valid for high resolution are offered. The tick may
  // switch while the text is made: it is made again until the mode is the
  // same before and after (it switches once).
  bool before, oneshot;
  do {
    before = tick_in_oneshot_mode();
    n = clocksource_available_show(page);
    oneshot = tick_in_oneshot_mode();
  } while (before != oneshot);
  KT_EXPECT_EQ(t, n, (long)strlen(page));
  KT_EXPECT_EQ(t, strstr(page, "jiffies ") != nullptr, !oneshot);
  KT_EXPECT_EQ(t, strstr(page, "refined-jiffies ") != nullptr, !oneshot);
  KT_EXPECT_TRUE(t, strstr(page, cur->name) != nullptr);
  KT_EXPECT_EQ(t, page[n - 1], '\n');

  static const struct {
    const char *text;
    long result;  // 0: the length
  } bad[] = {
      {"", -EINVAL},
      {"\n", -EINVAL},
      {"a-name-of-thirty-two-characters!", -EINVAL},
  };
  for (const auto &b : bad) {
    KT_EXPECT_EQ(t, clocksource_current_store(b.text, strlen(b.text)), b.result);
    KT_EXPECT_EQ(t, clocksource_unbind_store(b.text, strlen(b.text)), b.result);
  }
  KT_EXPECT_EQ(t, clocksource_unbind_store("no-such-clock\n", 14), (long)-ENODEV);

  // The override takes a counter of lower rating.
  static struct fake_cs low;
  fake_init(&low, "ktest-low", 20, CS_CONTINUOUS);
  fake_register(&low);
  KT_EXPECT_TRUE(t, clocksource_current() == cur);
  KT_EXPECT_EQ(t, clocksource_current_store("ktest-low\n", 10), 10l);
  KT_EXPECT_TRUE(t, clocksource_current() == &low.cs);
  // Unbinding the current one selects another first.
  KT_EXPECT_EQ(t, clocksource_unbind_store("ktest-low", 9), 9l);
  KT_EXPECT_FALSE(t, listed(&low.cs));
  KT_EXPECT_TRUE(t, clocksource_current() == cur);
}

// A counter read that lies behind the last accumulation gives the time of
// that accumulation (the coarse time), never an earlier one.
static void t_backwards_read_is_no_time(struct ktest *t) {
  static struct fake_cs f;
  fake_init(&f, "ktest-back", 380, CS_CONTINUOUS);
  struct clocksource *before = clocksource_current();
  fake_register(&f);
  KT_ASSERT_TRUE(t, tk_clocksource() == &f.cs);
  int mismatches = 0;
  for (int i = 0; i < 20; i++) {
    unsigned long flags = arch_local_irq_save();
    // Two ticks of cycles behind: before the last accumulation.
    f.back = (s64)tsc_khz * 20;
    s64 behind = ktime_get();
    f.back = 0;
    struct sec_nsec64 coarse;
    ktime_get_coarse_ts64(&coarse);
    arch_local_irq_restore(flags);
    if (behind != coarse.tv_sec * NSEC_PER_SEC + coarse.tv_nsec) mismatches++;
    spin_ticks(1);
  }
  KT_EXPECT_EQ(t, mismatches, 0);
  KT_EXPECT_EQ(t, clocksource_unregister(&f.cs), 0);
  KT_EXPECT_TRUE(t, tk_clocksource() == before);
}

// The three files are reached under /sys/devices/system/clocksource.
static void t_sysfs_files(struct ktest *t) {
  kernfs_fixture::sysfs_mount s;
  KT_ASSERT_TRUE(t, !IS_ERR(s.mnt));
  const char *dir = "devices/system/clocksource/clocksource0/";
  char path[96], text[256], want[40];
  snprintf(path, sizeof(path), "%scurrent_clocksource", dir);
  snprintf(want, sizeof(want), "%s\n", clocksource_current()->name);
  KT_EXPECT_EQ(t, kernfs_fixture::read_text(s.mnt, path, text, sizeof(text)), (ssize_t)strlen(want));
  KT_EXPECT_STREQ(t, text, want);
  snprintf(path, sizeof(path), "%savailable_clocksource", dir);
  ssize_t n = kernfs_fixture::read_text(s.mnt, path, text, sizeof(text));
  KT_EXPECT_GT(t, n, (ssize_t)0);
  KT_EXPECT_TRUE(t, strstr(text, clocksource_current()->name) != nullptr);
  kernfs_fixture::expect_open(t, s.mnt, path, O_WRONLY, -EACCES);
  snprintf(path, sizeof(path), "%sunbind_clocksource", dir);
  KT_EXPECT_EQ(t, kernfs_fixture::write_file(s.mnt, path, "no-such-clock\n"), (ssize_t)-ENODEV);
  kernfs_fixture::expect_open(t, s.mnt, path, O_RDONLY, -EACCES);
}

static const struct ktest_case clocksource_cases[] = {
    KTEST_CASE(t_conversion_range),        KTEST_CASE(t_jiffies_clocksources),
    KTEST_CASE(t_pit_clocksource),         KTEST_CASE(t_equal_ratings_keep_order),
    KTEST_CASE(t_drifting_counter_demoted), KTEST_CASE(t_resume_takes_baselines),
    KTEST_CASE(t_suspend_clocksource),     KTEST_CASE(t_files),
    KTEST_CASE(t_backwards_read_is_no_time),
    KTEST_CASE(t_flagged_unstable_reselected),
    KTEST_CASE(t_sysfs_files),
};
KTEST_SUITE(clocksource, clocksource_cases);
KTEST_CONFIG(clocksource, "noacpi", "", "acpi=off");
KTEST_TIMING(clocksource);

// ---- the choice at boot ---------------------------------------------------------------

static void t_boot_choice(struct ktest *t) {
  struct clocksource *cur = clocksource_current();
  KT_ASSERT_TRUE(t, cur != nullptr);
  if (cmdline_has("clocksource=pit")) {
    KT_EXPECT_STREQ(t, cur->name, "pit");
    return;
  }
  if (cmdline_has("notsc")) {
    KT_EXPECT_TRUE(t, check_tsc_unstable());
    // Flagged unstable before it registered: rating 0, then unregistered at
    // device initialisation.
    KT_EXPECT_FALSE(t, listed(&clocksource_tsc_early));
    KT_EXPECT_FALSE(t, listed(&clocksource_tsc));
    // Without the TSC the best counter left: the HPET's, else the PIT's
    // while the PIT carries the periodic tick, else the jiffies.
    const char *want = is_hpet_enabled()                                  ? "hpet"
                       : tick_slot_get()->device == &i8253_clockevent ? "pit"
                                                                        : "refined-jiffies";
    KT_EXPECT_STREQ(t, cur->name, want);
    return;
  }
  if (cmdline_has("clock=pmtmr")) {
    // The deprecated word names "acpi_pm" as the override: the PM timer
    // registered at start-up runs the time keeping.
    KT_EXPECT_TRUE(t, cur == &clocksource_acpi_pm);
    KT_EXPECT_STREQ(t, cur->name, "acpi_pm");
    return;
  }
  // The TSC is selected as soon as selection starts.
  KT_EXPECT_TRUE(t, !strncmp(cur->name, "tsc", 3));
  KT_EXPECT_TRUE(t, listed(&clocksource_tsc_early) || listed(&clocksource_tsc));
  KT_EXPECT_EQ(t, clocksource_tsc_early.rating, 299);
}

static const struct ktest_case clocksource_boot_cases[] = {KTEST_CASE(t_boot_choice)};
KTEST_SUITE(clocksource_boot, clocksource_boot_cases);
KTEST_TIMING(clocksource_boot);
KTEST_CONFIG(clocksource_boot, "pit", "", "clocksource=pit acpi=off noapictimer");
KTEST_CONFIG(clocksource_boot, "notsc-noacpi", "", "notsc acpi=off");
KTEST_CONFIG(clocksource_boot, "notsc", "", "notsc");
KTEST_CONFIG(clocksource_boot, "pmtmr", "", "clock=pmtmr");
