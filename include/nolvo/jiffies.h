// The tick counter and comparisons of tick values.
//
// `jiffies_64` counts ticks (HZ per second); `jiffies` is its low word at the
// same address.  The counter starts 300 seconds before its low word wraps, so
// wrap-around bugs show early.  Tick values are compared by the sign of their
// difference, which stays right across a wrap as long as the two values are
// less than half the counter's range apart.
#pragma once

#include "nolvo/compiler.h"

struct sec_nsec64;

#define HZ 100
#define INITIAL_JIFFIES ((unsigned long)(unsigned int)(-300 * HZ))

extern "C" {
extern u64 jiffies_64;
extern volatile unsigned long jiffies;
}

// True when tick value a is later than b.
constexpr bool time_after(unsigned long a, unsigned long b) { return (long)(b - a) < 0; }
constexpr bool time_before(unsigned long a, unsigned long b) { return time_after(b, a); }
constexpr bool time_after_eq(unsigned long a, unsigned long b) { return (long)(a - b) >= 0; }
constexpr bool time_before_eq(unsigned long a, unsigned long b) { return time_after_eq(b, a); }
// a in [b, c] and in [b, c) respectively.
constexpr bool time_in_range(unsigned long a, unsigned long b, unsigned long c) {
  return time_after_eq(a, b) && time_before_eq(a, c);
}
constexpr bool time_in_range_open(unsigned long a, unsigned long b, unsigned long c) {
  return time_after_eq(a, b) && time_before(a, c);
}

constexpr bool time_after64(u64 a, u64 b) { return (s64)(b - a) < 0; }
constexpr bool time_before64(u64 a, u64 b) { return time_after64(b, a); }
constexpr bool time_after_eq64(u64 a, u64 b) { return (s64)(a - b) >= 0; }
constexpr bool time_before_eq64(u64 a, u64 b) { return time_after_eq64(b, a); }
constexpr bool time_in_range64(u64 a, u64 b, u64 c) {
  return time_after_eq64(a, b) && time_before_eq64(a, c);
}

// Comparisons against the current tick.
static inline bool time_is_before_jiffies(unsigned long a) { return time_after(jiffies, a); }
static inline bool time_is_after_jiffies(unsigned long a) { return time_before(jiffies, a); }
static inline bool time_is_before_eq_jiffies(unsigned long a) { return time_after_eq(jiffies, a); }
static inline bool time_is_after_eq_jiffies(unsigned long a) { return time_before_eq(jiffies, a); }

// ---- conversions ---------------------------------------------------------------------
//
// Time-outs given in milliseconds or microseconds are rounded up to whole
// ticks and saturate at JIFFIES_MAX_DELTA; nanoseconds are truncated.  User
// clock ticks run at HZ too, so the clock_t conversions are the identity.

// The largest time-out in ticks.
#define JIFFIES_MAX_DELTA 0x3ffffffeUL

unsigned int jiffies_to_msecs(unsigned long j);
unsigned int jiffies_to_usecs(unsigned long j);
unsigned long __msecs_to_jiffies(unsigned int m);
unsigned long __usecs_to_jiffies(unsigned int u);
// Seconds from 10,737,418 on (and every negative value) give 1,073,741,800.
unsigned long timespec64_to_jiffies(const struct sec_nsec64 *ts);
void jiffies_to_timespec64(unsigned long j, struct sec_nsec64 *ts);
long jiffies_to_clock_t(long j);
unsigned long clock_t_to_jiffies(unsigned long c);
u64 jiffies_64_to_clock_t(u64 j);
u64 jiffies64_to_nsecs(u64 j);
u64 jiffies64_to_msecs(u64 j);
unsigned long nsecs_to_jiffies(u64 n);
u64 nsecs_to_jiffies64(u64 n);
u64 nsec_to_user_ticks(u64 n);
// jiffies_64 read whole: retried while a tick is writing it.
u64 get_jiffies_64(void);
