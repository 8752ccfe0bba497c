// The tick counter and comparisons of tick values.
//
// `jiffies_64` counts ticks (HZ per second); `jiffies` is its low word at the
// same address.  The counter starts 300 seconds before its low word wraps, so
// wrap-around bugs show early.  Tick values are compared by the sign of their
// difference, which stays right across a wrap as long as the two values are
// less than half the counter's range apart.
#pragma once

#include "nolvo/compiler.h"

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
