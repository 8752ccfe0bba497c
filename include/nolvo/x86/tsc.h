// The time-stamp counter: frequency calibration, the cycles-to-ns scale of
// the scheduler clock, the "tsc-early" and "tsc" clocksources and the
// unstable mark.
#pragma once

#include "nolvo/types.h"

struct clocksource;
struct counter_value;
struct notifier_block;

// TSC and processor frequency in kHz, 0 until calibrated.
extern unsigned int tsc_khz;
extern unsigned int cpu_khz;

static inline u64 rdtsc_read(void) {
  u64 v;
  __asm__ __volatile__("rdtsc" : "=A"(v));
  return v;
}

// Nanoseconds since the early TSC set-up (tick-based before it).
extern "C" u64 sched_clock(void);

// The cycles-to-ns scale: ns = ((cycles * mult) >> shift) + offset.
struct tsc_scale_data {
  u32 mult;
  u32 shift;
  u64 offset;
};
void tsc_cyc2ns_snapshot_read(struct tsc_scale_data *data);
void tsc_cyc2ns_snapshot_done(void);
u64 tsc_cycles_to_ns(u64 cycles);
// Sets the scale for `khz`, continuous at the counter value `tsc_now`.
void tsc_set_scale(unsigned long khz, u64 tsc_now);
bool tsc_native_clock_in_use(void);

int check_tsc_unstable(void);
void mark_tsc_unstable(const char *reason);
void tsc_mark_async_resets(const char *reason);
unsigned long recalibrate_cpu_khz(void);
struct counter_value convert_art_to_tsc(u64 art);
struct counter_value convert_art_ns_to_tsc(u64 art_ns);

// The platform's calibration defaults.
unsigned long tsc_calibrate_cpu_khz(void);
unsigned long tsc_calibrate_tsc_khz(void);
void tsc_sched_clock_save(void);
void tsc_sched_clock_restore(void);

// Start-up: the early set-up (architecture set-up) and the set-up at time
// initialisation.
void tsc_early_init(void);
void tsc_init(void);

// The TSC-adjust register check (MSR 0x3b); `resume` forces it.
void tsc_adjust_verify(bool resume);

// The clocksources, for the tests.
extern struct clocksource clocksource_tsc_early;
extern struct clocksource clocksource_tsc;

// ---- calibration pieces, exposed for the tests ----------------------------------------

// CPUID leaf 0x15 (and 0x16) arithmetic: the TSC kHz from the registers
// given; sets *lapic_counts to the crystal's counts per tick.
unsigned long tsc_khz_from_cpuid_leaves(u32 eax, u32 ebx, u32 ecx, u32 model, u32 base_mhz,
                                        unsigned int *lapic_counts);
// Whether a refined frequency may replace the estimate (within 1 %).
bool tsc_refined_acceptable(unsigned long estimate, unsigned long refined);
// One run of the refinement work (the first run records the start).
void tsc_refine_run(void);
// Its entry on the cpufreq transition chain, registered when the TSC is not constant.
extern struct notifier_block tsc_cpufreq_nb;

// The local APIC timer's crystal counts per tick, when the TSC code found them.
extern unsigned int lapic_timer_counts;
