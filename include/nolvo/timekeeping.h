// Timekeeping: the kernel's clocks, computed from the current clocksource.
//
// CLOCK_MONOTONIC counts from boot and skips suspended time; CLOCK_REALTIME
// is the settable wall time; CLOCK_BOOTTIME is monotonic plus the time spent
// suspended; CLOCK_TAI is real time plus the TAI offset; CLOCK_MONOTONIC_RAW
// converts the counter with its nominal rate.  All times are signed 64-bit
// nanoseconds unless given as a sec_nsec64.
#pragma once

#include "nolvo/time.h"

struct clocksource;

// Offset indices for the offset-taking readers.
enum tk_offset_index { TK_OFFS_REAL = 0, TK_OFFS_BOOT = 1, TK_OFFS_TAI = 2 };

s64 ktime_get(void);
s64 ktime_get_with_offset(int index);
s64 ktime_get_coarse_with_offset(int index);
s64 ktime_mono_to_any(s64 t, int index);
s64 ktime_get_raw(void);
s64 ktime_get_real(void);
s64 ktime_get_boottime(void);
s64 ktime_get_clocktai(void);
void ktime_get_ts64(struct sec_nsec64 *ts);
void ktime_get_real_ts64(struct sec_nsec64 *ts);
void ktime_get_raw_ts64(struct sec_nsec64 *ts);
void ktime_get_coarse_ts64(struct sec_nsec64 *ts);
void ktime_get_coarse_real_ts64(struct sec_nsec64 *ts);
s64 ktime_get_seconds(void);
s64 ktime_get_real_seconds(void);
void getboottime64(struct sec_nsec64 *ts);
u32 ktime_get_resolution_ns(void);

// Readers that never wait for a writer (any context, also inside a
// timekeeping update, which they see as not yet done).
u64 ktime_get_mono_fast_ns(void);
u64 ktime_get_raw_fast_ns(void);
u64 ktime_get_boot_fast_ns(void);
u64 ktime_get_real_fast_ns(void);

// One counter read converted to real and raw time.
struct time_snapshot {
  u64 cycles;
  s64 real;
  s64 raw;
  u32 clock_set_seq;
  u8 source_change_seq;
};
void ktime_get_snapshot(struct time_snapshot *snap);

// A device clock correlated with system time.
struct counter_value {
  u64 cycles;
  struct clocksource *source;  // the clocksource the cycles belong to
};
struct device_crosststamp {
  s64 device;
  s64 real_ns;
  s64 raw_ns;
};
typedef int (*crosststamp_fn)(s64 *device, struct counter_value *counter, void *ctx);
int get_device_system_crosststamp(crosststamp_fn fn, void *ctx, struct time_snapshot *history,
                                  struct device_crosststamp *out);

// The current counter value of the timekeeping clocksource; 0 while
// suspended or before one exists.
u64 random_get_entropy_fallback(void);

// Sets CLOCK_REALTIME: 0, or -EINVAL for an invalid time or one that would
// lie before boot.
int do_settimeofday64(const struct sec_nsec64 *ts);

// Listeners told of every timekeeping update (clock-was-set flag, the state).
struct notifier_block;
int pvclock_gtod_register_notifier(struct notifier_block *nb);
int pvclock_gtod_unregister_notifier(struct notifier_block *nb);

// ---- for the time code ---------------------------------------------------------------

// Adds ts to the real-time clock (adjtimex, the time-zone warp).
int tk_inject_offset(const struct sec_nsec64 *ts);
// The first time-zone setting: a battery clock keeping local time.
void tk_warp_local_rtc(void);
extern bool battery_clock_present;
extern bool battery_clock_local;
// Makes `cs` the timekeeping clocksource: 0 when it is now in use, else -1.
int tk_change_clocksource(struct clocksource *cs);
// Monotonic now; when *seq differs from the clock-set sequence, the three
// offsets are copied out and *seq updated.
s64 tk_now_and_offsets(u32 *seq, s64 *real, s64 *boot, s64 *tai);
// System-core suspend and resume of timekeeping.
int tk_suspend(void);
void tk_resume(void);
// The clocksource timekeeping reads.
struct clocksource *tk_clocksource(void);
// Time-zone setting done once: the vDSO copy of sys_tz.
void vdso_publish_zone(void);

// The NTP layer as timekeeping asks it: the tick length (ns scaled by
// 2^32), the next leap time, the reset and the per-second step.
u64 ntp_current_tick(void);
s64 ntp_next_leap_time(void);
void ntp_reset(void);
int ntp_second_step(s64 secs);
// adjtimex's core and its run under the timekeeping lock: the TAI offset
// goes in and out; *tai_changed tells whether it was stored anew.
struct timex_record;
int ntp_adjtimex_core(struct timex_record *t, const struct sec_nsec64 *now, s32 *tai);
int tk_adjtimex(struct timex_record *t, const struct sec_nsec64 *now, bool *tai_changed);
// Applies a changed tick length at once.
void tk_advance_frequency(void);
