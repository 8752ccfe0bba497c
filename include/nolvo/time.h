// Time units, seconds-and-nanoseconds records, the user layouts of time
// records with their copy helpers, and calendar conversion.
//
// Kernel times are signed 64-bit nanoseconds; TIME_NEVER means no event.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/x86/uaccess.h"

#ifndef TIME_NEVER
// No event: the largest time.
#define TIME_NEVER ((s64)0x7fffffffffffffffLL)
#endif
// The saturated result of adding seconds.
#define TIME64_NEVER ((s64)0x7fffffffffffffffLL)

#define NSEC_PER_USEC 1000LL
#define NSEC_PER_MSEC 1000000LL
#define NSEC_PER_SEC 1000000000LL
#define USEC_PER_SEC 1000000LL

// Clock ids.
#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 1
#define CLOCK_MONOTONIC_RAW 4
#define CLOCK_REALTIME_COARSE 5
#define CLOCK_MONOTONIC_COARSE 6
#define CLOCK_BOOTTIME 7
#define CLOCK_TAI 11

// Seconds and nanoseconds (0 to 999,999,999 when normalised).
struct sec_nsec64 {
  s64 tv_sec;
  s32 tv_nsec;
};

struct interval_spec64 {
  struct sec_nsec64 it_interval;
  struct sec_nsec64 it_value;
};

// ---- user-space layouts --------------------------------------------------------------

// On input only the low half of tv_nsec counts; the high half is padding.
struct user_timespec64 {
  s64 tv_sec;
  s64 tv_nsec;
};
struct old_timespec32 {
  s32 tv_sec;
  s32 tv_nsec;
};
struct user_itimerspec64 {
  struct user_timespec64 it_interval;
  struct user_timespec64 it_value;
};
struct old_itimerspec32 {
  struct old_timespec32 it_interval;
  struct old_timespec32 it_value;
};
struct old_timeval32 {
  s32 tv_sec;
  s32 tv_usec;
};
struct timezone {
  s32 tz_minuteswest;  // minutes west of Greenwich
  s32 tz_dsttime;
};
static_assert(sizeof(user_timespec64) == 16 && __builtin_offsetof(user_timespec64, tv_nsec) == 8);
static_assert(sizeof(old_timespec32) == 8 && __builtin_offsetof(old_timespec32, tv_nsec) == 4);
static_assert(sizeof(user_itimerspec64) == 32 && __builtin_offsetof(user_itimerspec64, it_value) == 16);
static_assert(sizeof(old_itimerspec32) == 16 && __builtin_offsetof(old_itimerspec32, it_value) == 8);
static_assert(sizeof(old_timeval32) == 8 && sizeof(struct timezone) == 8);

// The system's time zone (initially zero).
extern struct timezone sys_tz;

// ---- seconds and nanoseconds -------------------------------------------------------

// Stores sec and nsec with nsec brought into 0..999,999,999.
void set_normalized_timespec64(struct sec_nsec64 *ts, s64 sec, s64 nsec);
// Seconds rounded towards minus infinity and a non-negative remainder.
struct sec_nsec64 ns_to_timespec64(s64 nsec);
struct old_timeval32 ns_to_kernel_old_timeval(s64 nsec);
// a + b, normalised; {TIME64_NEVER, 0} on overflow.
struct sec_nsec64 timespec64_add_saturating(struct sec_nsec64 a, struct sec_nsec64 b);
// Nanoseconds of a record, TIME_NEVER from 9,223,372,036 seconds on.
s64 timespec64_to_ns(const struct sec_nsec64 *ts);
// A time a caller may ask for: seconds not negative, nanoseconds in range.
static inline bool timespec64_valid(const struct sec_nsec64 *ts) {
  return ts->tv_sec >= 0 && (u32)ts->tv_nsec < (u32)NSEC_PER_SEC;
}

// Seconds since 1970-01-01 00:00:00 UTC of a calendar date (mon 1-12);
// hour 24 is midnight of the next day.
s64 mktime64(u32 year, u32 mon, u32 day, u32 hour, u32 min, u32 sec);

// ---- copies between kernel records and user layouts (0 or -EFAULT) --------------------

int get_timespec64(struct sec_nsec64 *ts, const struct user_timespec64 __user *uts);
int put_timespec64(const struct sec_nsec64 *ts, struct user_timespec64 __user *uts);
int get_old_timespec32(struct sec_nsec64 *ts, const struct old_timespec32 __user *uts);
int put_old_timespec32(const struct sec_nsec64 *ts, struct old_timespec32 __user *uts);
int get_itimerspec64(struct interval_spec64 *it, const struct user_itimerspec64 __user *uit);
int put_itimerspec64(const struct interval_spec64 *it, struct user_itimerspec64 __user *uit);
int get_old_itimerspec32(struct interval_spec64 *it, const struct old_itimerspec32 __user *uit);
int put_old_itimerspec32(const struct interval_spec64 *it, struct old_itimerspec32 __user *uit);

// ---- calendar ------------------------------------------------------------------------

// The largest valid seconds of a nanosecond time, and of a time that may be
// set (the former minus thirty years of uptime).
#define TIME_SEC_MAX 9223372035LL
#define TIME_SETTOD_SEC_MAX 8277292035LL

static inline s64 sec_nsec64_to_ns(const struct sec_nsec64 &ts) {
  return ts.tv_sec * NSEC_PER_SEC + ts.tv_nsec;
}
static inline bool sec_nsec64_valid_settod(const struct sec_nsec64 &ts) {
  return ts.tv_sec >= 0 && ts.tv_nsec >= 0 && ts.tv_nsec < NSEC_PER_SEC && ts.tv_sec <= TIME_SETTOD_SEC_MAX;
}
// -1, 0 or 1 as a is before, equal to or after b (both normalised).
static inline int sec_nsec64_compare(const struct sec_nsec64 &a, const struct sec_nsec64 &b) {
  if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec ? -1 : 1;
  if (a.tv_nsec != b.tv_nsec) return a.tv_nsec < b.tv_nsec ? -1 : 1;
  return 0;
}

// Broken-down time (output of time64_to_tm).
struct tm {
  int tm_sec;   // 0-59
  int tm_min;   // 0-59
  int tm_hour;  // 0-23
  int tm_mday;  // 1-31
  int tm_mon;   // 0-11
  int tm_year;  // years since 1900
  int tm_wday;  // 0 = Sunday
  int tm_yday;  // 0-365
};

// Converts seconds since 1970 (plus offset seconds) to calendar time.
void time64_to_tm(time64_t totalsecs, int offset, struct tm *result);
