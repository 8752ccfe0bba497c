// Integer math: common divisors and multiples, powers and roots,
// precomputed reciprocals and rational approximation.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/math64.h"

unsigned long gcd(unsigned long a, unsigned long b) __pure;
unsigned long lcm(unsigned long a, unsigned long b) __pure;
unsigned long lcm_not_zero(unsigned long a, unsigned long b) __pure;

// base ** exp modulo 2^64; exp 0 gives 1.
u64 int_pow(u64 base, unsigned int exp) __pure;

// Floor of the square root.
unsigned long int_sqrt(unsigned long x) __pure;
u32 int_sqrt64(u64 x) __pure;

// Division by a run-time constant d as a multiply and two shifts:
// reciprocal_divide(a, reciprocal_value(d)) == a / d for every 32-bit a.
struct reciprocal_value {
  u32 m;
  u8 sh1, sh2;
};

struct reciprocal_value reciprocal_value(u32 d);

static inline u32 reciprocal_divide(u32 a, struct reciprocal_value r) {
  u32 t = (u32)(((u64)a * r.m) >> 32);
  return (t + ((a - t) >> r.sh1)) >> r.sh2;
}

// A reciprocal for dividends of `prec` bits: m (with is_wide_m when the
// multiplier needs a 33rd bit), the post-shift and the exponent
// ceil(log2 d).  Divisors above 2^31 are not supported.
struct reciprocal_value_adv {
  u32 m;
  u8 sh, exp;
  bool is_wide_m;
};

struct reciprocal_value_adv reciprocal_value_adv(u32 d, u8 prec);

// The fraction closest to given_numerator / given_denominator whose terms
// do not exceed max_numerator and max_denominator.
void rational_best_approximation(unsigned long given_numerator, unsigned long given_denominator,
                                 unsigned long max_numerator, unsigned long max_denominator,
                                 unsigned long *best_numerator, unsigned long *best_denominator);
