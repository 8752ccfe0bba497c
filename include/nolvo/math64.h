// 64-bit division.  The processor divides a 64-bit value by a 32-bit one
// only when the quotient fits 32 bits, so every 64-bit division goes
// through these routines (the compiler's own helper calls included).
#pragma once

#include "nolvo/compiler.h"

// Divides *dividend by divisor in place by binary long division; returns
// the remainder.  The generic routine, for callers that want it.
u32 __div64_32(u64 *dividend, u32 divisor);

// 64 / 32 with one processor division step per half.
static __always_inline u64 div_u64_rem(u64 dividend, u32 divisor, u32 *remainder) {
  u32 lo = (u32)dividend, hi = (u32)(dividend >> 32), qhi = 0, qlo;
  if (hi >= divisor) {
    qhi = hi / divisor;
    hi = hi % divisor;
  }
  asm("divl %4" : "=a"(qlo), "=d"(hi) : "0"(lo), "1"(hi), "rm"(divisor));
  *remainder = hi;
  return ((u64)qhi << 32) | qlo;
}

static __always_inline u64 div_u64(u64 dividend, u32 divisor) {
  u32 remainder;
  return div_u64_rem(dividend, divisor, &remainder);
}

// Signed 64 / 32: the quotient is truncated toward zero and the remainder
// has the dividend's sign.
s64 div_s64_rem(s64 dividend, s32 divisor, s32 *remainder);

static inline s64 div_s64(s64 dividend, s32 divisor) {
  s32 remainder;
  return div_s64_rem(dividend, divisor, &remainder);
}

// Full 64 / 64 division.
u64 div64_u64_rem(u64 dividend, u64 divisor, u64 *remainder);
u64 div64_u64(u64 dividend, u64 divisor);
s64 div64_s64(s64 dividend, s64 divisor);

// Division by repeated subtraction, for callers whose quotient is known
// to be small (a few steps beat one full division).
u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder);

// (a * mul) >> shift with a 96-bit intermediate product (shift below 64);
// the result is exact modulo 2^64.
static __always_inline u64 mul_u64_u32_shr(u64 a, u32 mul, unsigned int shift) {
  u64 lo = (u64)(u32)a * mul;
  u64 hi = (u64)(u32)(a >> 32) * mul;
  u64 mid = (lo >> 32) + (u32)hi;
  u64 low64 = (mid << 32) | (u32)lo;      // bits 0..63 of the product
  u32 top = (u32)((hi >> 32) + (mid >> 32));  // bits 64..95
  if (!shift) return low64;
  return (low64 >> shift) | ((u64)top << (64 - shift));
}

// a * b / c without overflow of the intermediate product (the result
// wraps only when it does not fit 64 bits itself).
u64 mul_u64_u64_div_u64(u64 a, u64 b, u64 c);

// do_div(n, base): divides the 64-bit lvalue n by the 32-bit base in place
// and yields the 32-bit remainder.
#define do_div(n, base)                                         \
  ({                                                            \
    u32 __do_div_rem;                                           \
    (n) = div_u64_rem((n), (base), &__do_div_rem);              \
    __do_div_rem;                                               \
  })
