// The TSC: the CPUID crystal arithmetic, the ART conversion, the
// refinement's 1 % bound, the scale and the scheduler clock, the two
// clocksources' registration, and the unstable mark (printed once, the
// scheduler clock switched to its filtered form); the cpufreq notifier of a
// TSC that follows the processor's frequency.
#include "nolvo/kernel.h"
#include "nolvo/clocksource.h"
#include "nolvo/cpufreq.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/sched_clock.h"
#include "nolvo/spinlock.h"
#include "nolvo/timekeeping.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/processor.h"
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

// The cpufreq notifier: on the chain only while the TSC follows the
// processor's frequency (a transition notifier keeps fast switching off).
namespace {
struct cpufreq_policy fast_policy;
}

static void t_cpufreq_notifier_registered(struct ktest *t) {
  bool constant = boot_cpu_has(X86_FEATURE_CONSTANT_TSC);
  memset(&fast_policy, 0, sizeof(fast_policy));
  fast_policy.fast_switch_possible = true;
  cap.start();
  cpufreq_enable_fast_switch(&fast_policy);
  cap.stop();
  KT_EXPECT_EQ(t, fast_policy.fast_switch_enabled, constant);
  if (constant) {
    cpufreq_disable_fast_switch(&fast_policy);
    KT_EXPECT_FALSE(t, cap.has("Fast frequency switching not enabled"));
  } else {
    KT_EXPECT_TRUE(t, cap.has("cpufreq: CPU0: Fast frequency switching not enabled\n"));
    // The TSC's callback is among the notifiers listed.
    char line[64];
    snprintf(line, sizeof(line), "cpufreq: %pS\n", (void *)tsc_cpufreq_nb.notifier_call);
    KT_EXPECT_TRUE(t, cap.has(line));
  }
}

// A transition to a higher frequency rescales before the change, one to a
// lower after it, both from the first notification's references; unless
// the delay loops stay constant the TSC is no longer trusted.
static void t_cpufreq_transitions(struct ktest *t) {
  auto notify = [](unsigned long phase, unsigned int old_khz, unsigned int new_khz, unsigned int flags) {
    struct cpufreq_freqs f = {};
    f.old = old_khz;
    f.new_freq = new_khz;
    f.flags = (u8)flags;
    tsc_cpufreq_nb.notifier_call(&tsc_cpufreq_nb, phase, &f);
  };
  if (!boot_cpu_has(X86_FEATURE_TSC)) {
    // No counter to read or rescale: the transitions pass it by.
    notify(CPUFREQ_PRECHANGE, 1000000, 2000000, 0);
    notify(CPUFREQ_POSTCHANGE, 2000000, 500000, 0);
    KT_EXPECT_EQ(t, tsc_khz, 0u);
    return;
  }
  KT_ASSERT_NE(t, tsc_khz, 0u);
  const unsigned int khz = tsc_khz;
  const unsigned long lpj = boot_cpu_data.loops_per_jiffy;
  const bool was_unstable = check_tsc_unstable();
  static const struct {
    unsigned long phase;
    unsigned int old_khz, new_khz, flags;
    unsigned int want_num, want_den;  // tsc_khz afterwards, as a fraction of the boot rate
    bool unstable;
  } steps[] = {
      {CPUFREQ_PRECHANGE, 0, 1000000, 0, 1, 1, false},  // nothing to scale from yet
      {CPUFREQ_PRECHANGE, 1000000, 2000000, CPUFREQ_CONST_LOOPS, 2, 1, false},
      {CPUFREQ_POSTCHANGE, 1000000, 2000000, CPUFREQ_CONST_LOOPS, 2, 1, false},
      {CPUFREQ_PRECHANGE, 2000000, 500000, 0, 2, 1, false},  // down: not before the change
      {CPUFREQ_POSTCHANGE, 2000000, 500000, 0, 1, 2, true},
      {CPUFREQ_PRECHANGE, 500000, 1000000, CPUFREQ_CONST_LOOPS, 1, 1, true},
  };
  cap.start();
  for (const auto &s : steps) {
    notify(s.phase, s.old_khz, s.new_khz, s.flags);
    unsigned int want = (unsigned int)((u64)khz * s.want_num / s.want_den);
    unsigned long want_lpj = (unsigned long)((u64)lpj * s.want_num / s.want_den);
    if (tsc_khz != want || boot_cpu_data.loops_per_jiffy != want_lpj)
      KT_FAIL(t, "event %lu %u -> %u kHz: tsc_khz %u (want %u), loops %lu (want %lu)", s.phase, s.old_khz,
              s.new_khz, tsc_khz, want, (unsigned long)boot_cpu_data.loops_per_jiffy, want_lpj);
    if (!was_unstable) KT_EXPECT_EQ(t, check_tsc_unstable(), s.unstable);
    // The scale follows the new rate: a second of its cycles is a second.
    u64 c = rdtsc_read();
    u64 ns = tsc_cycles_to_ns(c + (u64)tsc_khz * 1000) - tsc_cycles_to_ns(c);
    if (ns < 999999000ull || ns > 1000001000ull) KT_FAIL(t, "%u kHz: a second of cycles is %llu ns", tsc_khz, ns);
  }
  cap.stop();
  if (!was_unstable) KT_EXPECT_EQ(t, cap.count("tsc: Marking TSC unstable due to cpufreq changes"), 1u);
  tsc_khz = khz;
  boot_cpu_data.loops_per_jiffy = (u32)lpj;
}

static const struct ktest_case tsc_cpufreq_cases[] = {
    KTEST_CASE(t_cpufreq_notifier_registered),
    // Last: the TSC stays unstable for the rest of the run.
    KTEST_CASE(t_cpufreq_transitions),
};
KTEST_SUITE(tsc_cpufreq, tsc_cpufreq_cases);
KTEST_CONFIG(tsc_cpufreq, "constant", "-cpu core2duo", "");
KTEST_CONFIG(tsc_cpufreq, "no-tsc", "-cpu qemu32,-tsc", "");
