// 64-bit division for a processor whose divide instruction takes a 64-bit
// dividend but yields only a 32-bit quotient.
//
// Nothing in this file may divide 64-bit values with the C operators: the
// compiler turns those into its helper calls, which are served by the
// routines here (lib/math/libgcc.cpp), and would recurse.
#include "nolvo/math64.h"

namespace {

// Index of the highest set bit, plus one; 0 for 0.
__always_inline int bit_width32(u32 x) { return x ? 32 - __builtin_clz(x) : 0; }

// Floor of log2; -1 for 0.
__always_inline int log2_floor64(u64 x) {
  u32 hi = (u32)(x >> 32);
  if (hi) return 63 - __builtin_clz(hi);
  return bit_width32((u32)x) - 1;
}

__always_inline u64 abs64(s64 v) { return v < 0 ? -(u64)v : (u64)v; }

} // namespace

// Binary long division.  A high word at least as large as the divisor is
// divided first; the rest is found by shifting the divisor (and a one-bit
// marker) up to just below the remaining dividend and then subtracting it
// back down, one marker position at a time.
u32 __div64_32(u64 *n, u32 base) {
  u64 rem = *n;
  u64 b = base;
  u64 res = 0, d = 1;
  u32 high = (u32)(rem >> 32);

  if (high >= base) {
    high /= base;
    res = (u64)high << 32;
    rem -= (u64)(high * base) << 32;
  }

  if (rem) {
    while ((s64)b > 0 && b < rem) {
      b += b;
      d += d;
    }
    do {
      if (rem >= b) {
        rem -= b;
        res += d;
      }
      b >>= 1;
      d >>= 1;
    } while (d);
  }

  *n = res;
  return (u32)rem;
}

s64 div_s64_rem(s64 dividend, s32 divisor, s32 *remainder) {
  u32 urem;
  u32 udivisor = divisor < 0 ? -(u32)divisor : (u32)divisor;
  u64 quotient = div_u64_rem(abs64(dividend), udivisor, &urem);

  *remainder = dividend < 0 ? -(s32)urem : (s32)urem;
  if ((dividend < 0) != (divisor < 0)) quotient = -quotient;
  return (s64)quotient;
}

// A divisor with a non-zero high word is normalised: both operands shifted
// right by n = fls(divisor's high word) leave a 32-bit divisor with its top
// bit set, whose quotient is the true one or one too large.  Taking one
// off and correcting once upward gives the exact quotient.
u64 div64_u64_rem(u64 dividend, u64 divisor, u64 *remainder) {
  u32 high = (u32)(divisor >> 32);

  if (high == 0) {
    u32 rem32;
    u64 quot = div_u64_rem(dividend, (u32)divisor, &rem32);
    *remainder = rem32;
    return quot;
  }

  int n = bit_width32(high);
  u64 quot = div_u64(dividend >> n, (u32)(divisor >> n));
  if (quot != 0) quot--;
  u64 rem = dividend - quot * divisor;
  if (rem >= divisor) {
    quot++;
    rem -= divisor;
  }
  *remainder = rem;
  return quot;
}

u64 div64_u64(u64 dividend, u64 divisor) {
  u64 remainder;
  return div64_u64_rem(dividend, divisor, &remainder);
}

s64 div64_s64(s64 dividend, s64 divisor) {
  u64 quot = div64_u64(abs64(dividend), abs64(divisor));
  return (s64)((dividend < 0) != (divisor < 0) ? -quot : quot);
}

u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder) {
  u32 ret = 0;
  while (dividend >= divisor) {
    // Keeps the compiler from replacing the loop by a division.
    asm("" : "+rm"(dividend));
    dividend -= divisor;
    ret++;
  }
  *remainder = dividend;
  return ret;
}

// The 128-bit product a * r of two 64-bit values divided by c, for r < c
// (so the quotient fits 64 bits): the product is formed from 32-bit
// partial products as two words, then divided by shift and subtract.
static u64 mul_div_below(u64 a, u64 r, u64 c) {
  u32 a0 = (u32)a, a1 = (u32)(a >> 32), r0 = (u32)r, r1 = (u32)(r >> 32);
  u64 p00 = (u64)a0 * r0, p01 = (u64)a0 * r1, p10 = (u64)a1 * r0, p11 = (u64)a1 * r1;
  u64 mid = (p00 >> 32) + (u32)p01 + (u32)p10;
  u64 lo = (mid << 32) | (u32)p00;
  u64 hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);

  // hi < c throughout; a remainder that overflows on the shift is still
  // at least c, and the wrapped subtraction gives the right value.
  u64 rem = hi, quot = 0;
  for (int i = 63; i >= 0; i--) {
    bool carry = rem >> 63;
    rem = (rem << 1) | ((lo >> i) & 1);
    quot <<= 1;
    if (carry || rem >= c) {
      rem -= c;
      quot |= 1;
    }
  }
  return quot;
}

// a * b / c = (b / c) * a + (b mod c) * a / c.  The first product can
// overflow only when the result cannot fit anyway.  The second term is
// below a, and is computed exactly: shifting the remainder and c right
// until a * r fits 64 bits would give results off by up to a half.
u64 mul_u64_u64_div_u64(u64 a, u64 b, u64 c) {
  if (log2_floor64(a) + log2_floor64(b) <= 62) return div64_u64(a * b, c);

  u64 rem;
  u64 res = div64_u64_rem(b, c, &rem) * a;
  if (!rem) return res;
  if (log2_floor64(a) + log2_floor64(rem) <= 62) return res + div64_u64(a * rem, c);
  return res + mul_div_below(a, rem, c);
}
