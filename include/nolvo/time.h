// Time units, time records and calendar conversion.
#pragma once

#include "nolvo/compiler.h"

#define NSEC_PER_SEC 1000000000LL
#define NSEC_PER_MSEC 1000000L
#define NSEC_PER_USEC 1000L
#define USEC_PER_SEC 1000000L
#define MSEC_PER_SEC 1000L

// Seconds and nanoseconds; tv_nsec lies in 0..999,999,999 when normalised.
struct sec_nsec64 {
  s64 tv_sec;
  s32 tv_nsec;
};
static_assert(sizeof(sec_nsec64) == 12);

// The system's time zone (the settimeofday layout: 8 bytes).
struct timezone {
  s32 tz_minuteswest;  // minutes west of Greenwich
  s32 tz_dsttime;
};
static_assert(sizeof(timezone) == 8);
extern struct timezone sys_tz;

// The largest valid seconds of a nanosecond time, and of a time that may be
// set (the former minus thirty years of uptime).
#define TIME_SEC_MAX 9223372035LL
#define TIME_SETTOD_SEC_MAX 8277292035LL

static inline s64 sec_nsec64_to_ns(const struct sec_nsec64 &ts) {
  return ts.tv_sec * NSEC_PER_SEC + ts.tv_nsec;
}
// The split of a nanosecond time: seconds rounded towards minus infinity,
// a non-negative remainder.
struct sec_nsec64 ns_to_sec_nsec64(s64 ns);
// {sec, nsec} with whole seconds moved out of nsec.
struct sec_nsec64 sec_nsec64_normalised(s64 sec, s64 nsec);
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
