// The TSC: the CPUID crystal arithmetic, the ART conversion, the
// refinement's 1 % bound, the scale and the scheduler clock, the two
// clocksources' registration, and the unstable mark (printed once, the
// scheduler clock switched to its filtered form).
#include "nolvo/kernel.h"
#include "nolvo/clocksource.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/sched_clock.h"
#include "nolvo/spinlock.h"
#include "nolvo/timekeeping.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/tsc.h"
#include "nolvo/ktest_exports.h"
#include "../../../kernel/time/tests/time_test_util.h"

using namespace time_test;

extern unsigned int vdso_clock_modes_used;

namespace {
capture cap;
}

static void t_cpuid_leaves(struct ktest *t) {
  static const struct {
    u32 eax, ebx, ecx, model, base_mhz;
    unsigned long khz;
    unsigned int counts;
  } cases[] = {
      {2, 100, 24000000, 0x55, 0, 1200000, 240000},  // the crystal named
      {2, 100, 0, 0x55, 2000, 2000000, 400000},      // from the base frequency
      {2, 176, 0, 0x5f, 0, 2200000, 250000},         // the known 25 MHz crystal
      {0, 100, 24000000, 0x55, 0, 0, 0},
      {2, 0, 24000000, 0x55, 0, 0, 0},
      {2, 100, 0, 0x55, 0, 0, 0},                    // no way to the crystal
  };
  for (const auto &c : cases) {
    unsigned int counts = 0;
    unsigned long khz = tsc_khz_from_cpuid_leaves(c.eax, c.ebx, c.ecx, c.model, c.base_mhz, &counts);
    if (khz != c.khz || counts != c.counts)
      KT_FAIL(t, "leaf 0x15 {%u, %u, %u} model %#x: %lu kHz, %u counts", c.eax, c.ebx, c.ecx, c.model, khz, counts);
  }
}

static void t_art_and_refinement_bound(struct ktest *t) {
  unsigned int saved = tsc_khz;
  tsc_khz = 2000000;
  struct counter_value cv = convert_art_ns_to_tsc(1500000);
  tsc_khz = saved;
  KT_EXPECT_EQ(t, cv.cycles, 3000000ull);
  KT_EXPECT_TRUE(t, tsc_refined_acceptable(2000000, 2020000));
  KT_EXPECT_FALSE(t, tsc_refined_acceptable(2000000, 2020001));
  KT_EXPECT_TRUE(t, tsc_refined_acceptable(2000000, 1980000));
  KT_EXPECT_FALSE(t, tsc_refined_acceptable(2000000, 1979999));
}

// The scale converts a second of cycles into a second, and a new scale
// continues where the old one was.
static void t_scale(struct ktest *t) {
  KT_ASSERT_NE(t, tsc_khz, 0u);
  u64 c = rdtsc_read();
  u64 ns = tsc_cycles_to_ns(c + (u64)tsc_khz * 1000) - tsc_cycles_to_ns(c);
  KT_EXPECT_GE(t, ns, 999999000ull);
  KT_EXPECT_LE(t, ns, 1000001000ull);
  unsigned long flags = arch_local_irq_save();
  u64 c0 = rdtsc_read();
  u64 a = sched_clock();
  tsc_set_scale(tsc_khz, rdtsc_read());
  u64 b = sched_clock();
  u64 c1 = rdtsc_read();
  arch_local_irq_restore(flags);
  KT_EXPECT_GE(t, b, a);
  // No jump: the clock moved no further than the cycles that passed (the
  // host may stall the guest for any length of time in between).
  KT_EXPECT_LE(t, b - a, tsc_cycles_to_ns(c1) - tsc_cycles_to_ns(c0) + 1000);
  struct tsc_scale_data d;
  tsc_cyc2ns_snapshot_read(&d);
  tsc_cyc2ns_snapshot_done();
  KT_EXPECT_LE(t, d.shift, 31u);
  KT_EXPECT_NE(t, d.mult, 0u);
}

// "tsc-early" from time initialisation, "tsc" once refined (the reference
// reads 0 without an HPET or PM timer: registration goes ahead unrefined).
static void t_registration(struct ktest *t) {
  if (check_tsc_unstable()) {
    ktest_note("the TSC is unstable: no clocksource of its own");
    return;
  }
  KT_EXPECT_EQ(t, clocksource_tsc_early.rating, 299);
  KT_EXPECT_EQ(t, clocksource_tsc_early.flags & CS_CONTINUOUS, CS_CONTINUOUS);
  KT_EXPECT_EQ(t, clocksource_tsc.flags & (CS_CONTINUOUS | CS_VALID_FOR_HRES | CS_VERIFY_PERCPU),
               CS_CONTINUOUS | CS_VALID_FOR_HRES | CS_VERIFY_PERCPU);
  unsigned int khz = tsc_khz;
  // Generous bounds: a loaded host stalls the guest while its clock runs on.
  KT_ASSERT_TRUE(t, flush_until([] { return listed(&clocksource_tsc) || check_tsc_unstable(); }, 3000));
  if (check_tsc_unstable()) {
    ktest_note("the watchdog found the TSC unstable while it was being refined");
    return;
  }
  KT_EXPECT_TRUE(t, listed(&clocksource_tsc));
  KT_EXPECT_FALSE(t, listed(&clocksource_tsc_early));
  KT_EXPECT_EQ(t, clocksource_tsc.rating, 300);
  // With a reference timer the refinement may move the rate, within 1 %.
  KT_EXPECT_TRUE(t, tsc_refined_acceptable(khz, tsc_khz));
  // The enable hook told the shared image the TSC is read there.
  if (clocksource_current() == &clocksource_tsc) KT_EXPECT_TRUE(t, vdso_clock_modes_used & 2u);
}

// Marked twice, reported once; the scheduler clock leaves its stable form
// through a work item, continuously.
static void t_mark_unstable_once(struct ktest *t) {
  bool was_unstable = check_tsc_unstable();
  bool was_stable = sched_clock_is_stable();
  cap.start();
  mark_tsc_unstable("ktest");
  mark_tsc_unstable("ktest again");
  u64 before = sched_clock_cpu(0);
  bool switched = flush_until([] { return !sched_clock_is_stable(); }, 1000);
  u64 after = sched_clock_cpu(0);
  cap.stop();
  KT_EXPECT_TRUE(t, check_tsc_unstable());
  KT_EXPECT_TRUE(t, clocksource_tsc_early.flags & CS_UNSTABLE);
  // Found unstable by the watchdog before refinement, "tsc" was never registered.
  if (!was_unstable) KT_EXPECT_TRUE(t, clocksource_tsc.flags & CS_UNSTABLE);
  KT_EXPECT_EQ(t, cap.count("tsc: Marking TSC unstable due to"), was_unstable ? 0u : 1u);
  KT_EXPECT_FALSE(t, cap.has("ktest again"));
  if (was_stable) {
    KT_EXPECT_TRUE(t, switched);
    KT_EXPECT_TRUE(t, cap.has("TSC found unstable after boot, most likely due to broken BIOS. Use 'tsc=unstable'.\n"));
    KT_EXPECT_TRUE(t, cap.has("sched_clock: Marking unstable ("));
    KT_EXPECT_GE(t, after, before);
  }
}

// What modules reach of the TSC code.
static void t_tsc_exported(struct ktest *t) {
  static const struct ktest_export exports[] = {
      KTEST_EXPORT(tsc_khz),           KTEST_EXPORT(cpu_khz),
      KTEST_EXPORT(sched_clock),       KTEST_EXPORT(check_tsc_unstable),
      KTEST_EXPORT(mark_tsc_unstable), KTEST_EXPORT(recalibrate_cpu_khz),
      KTEST_EXPORT(convert_art_to_tsc), KTEST_EXPORT(convert_art_ns_to_tsc),
  };
  ktest_expect_exported(t, exports);
}

static const struct ktest_case tsc_cases[] = {
    KTEST_CASE(t_cpuid_leaves), KTEST_CASE(t_art_and_refinement_bound), KTEST_CASE(t_scale),
    KTEST_CASE(t_registration),
    // Last: the TSC stays unstable for the rest of the run.
    KTEST_CASE(t_mark_unstable_once),
    KTEST_CASE(t_tsc_exported),
};
KTEST_SUITE(tsc, tsc_cases);
KTEST_TIMING(tsc);
KTEST_CONFIG(tsc, "notsc", "", "notsc");
