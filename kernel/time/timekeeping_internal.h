// What timekeeping calls in the other time code, and its test hooks.
#pragma once

#include "nolvo/time.h"

struct clocksource;

// The conversion state of one clock.
struct clock_reader {
  struct clocksource *clock;
  u64 mask;
  u64 last_cycles;   // the counter at the last accumulation
  u32 mult;          // shifted ns = cycles * mult
  u32 shift;
  u64 shifted_ns;    // ns within the current second, << shift
  s64 base;          // the clock at the start of the current second
  s64 base_wall;     // base plus the real-time offset
};

struct tk_state {
  struct clock_reader mono;  // mult steered by NTP
  struct clock_reader raw;   // nominal mult
  u64 wall_sec;              // CLOCK_REALTIME seconds
  u32 mono_sec;              // CLOCK_MONOTONIC seconds
  struct sec_nsec64 wall_to_mono;
  s64 off_real;              // REALTIME - MONOTONIC
  s64 off_boot;              // BOOTTIME - MONOTONIC
  s64 off_tai;               // off_real + tai_seconds
  s32 tai_seconds;
  u32 clock_set_seq;
  u8 source_change_seq;
  s64 next_leap;             // monotonic time of the pending leap second
  u64 raw_seconds;
  struct sec_nsec64 mono_to_boot;
  u64 cycles_per_tick;
  u64 ns_per_tick_shifted;
  s64 tick_ns_remainder;     // exact shifted tick minus ns_per_tick_shifted
  u64 raw_ns_per_tick;
  u64 ntp_tick_shifted;      // NTP tick length in use, << 32
  s64 ntp_drift;             // NTP time minus clock time, ns << 32
  u32 ntp_drift_shift;
  u32 ntp_mult_bias;         // mult carries +1 for lagging behind NTP
  u32 skip_leap_check;
};


struct module;

// The vDSO time data page: refreshed inside every timekeeping update.
void vdso_publish(struct tk_state *tk);
// The sleep-time histogram.
void sleep_time_record(const struct sec_nsec64 *slept);
struct seq_file;
int sleep_time_show(struct seq_file *m, void *unused);
// Clocksource owners: held while timekeeping reads their counter.
bool try_module_get(struct module *mod);
void module_put(struct module *mod);
void timekeeping_setup(void);

// For the tests: counters of the live record, the suspended flag, and a
// call made with the live record locked for writing.
void tk_test_counters(u32 *clock_set_seq, u8 *source_change_seq, s32 *tai_seconds);
bool tk_test_is_suspended(void);
void tk_test_in_write_section(void (*fn)(void *), void *arg);
// Whether a counter value lies strictly between two others, across a wrap.
bool tk_test_cycle_between(u64 before, u64 test, u64 after);
