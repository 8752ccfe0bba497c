// Integer math: binary gcd, multiples, powers, square roots, reciprocals
// for division by run-time constants, and rational approximation by
// continued fractions.
#include "nolvo/math.h"
#include "nolvo/bug.h"
#include "nolvo/limits.h"

namespace {

__always_inline int bit_width32(u32 x) { return x ? 32 - __builtin_clz(x) : 0; }

__always_inline int bit_width64(u64 x) {
  u32 hi = (u32)(x >> 32);
  return hi ? 64 - __builtin_clz(hi) : bit_width32((u32)x);
}

} // namespace

// Binary gcd: only shifts and subtractions.  The common power of two is
// the lowest set bit of a | b.
unsigned long gcd(unsigned long a, unsigned long b) {
  unsigned long r = a | b;
  if (!a || !b) return r;

  b >>= __builtin_ctzl(b);
  if (b == 1) return r & -r;
  for (;;) {
    a >>= __builtin_ctzl(a);
    if (a == 1) return r & -r;
    if (a == b) return a << __builtin_ctzl(r);
    if (a < b) {
      unsigned long t = a;
      a = b;
      b = t;
    }
    a -= b;
  }
}

unsigned long lcm(unsigned long a, unsigned long b) {
  if (a && b) return (a / gcd(a, b)) * b;
  return 0;
}

unsigned long lcm_not_zero(unsigned long a, unsigned long b) {
  unsigned long l = lcm(a, b);
  if (l) return l;
  return b ? b : a;
}

u64 int_pow(u64 base, unsigned int exp) {
  u64 result = 1;
  while (exp) {
    if (exp & 1) result *= base;
    exp >>= 1;
    base *= base;
  }
  return result;
}

// Digit-by-digit square root in base 4: m walks down the powers of 4 from
// the largest one not above x.
unsigned long int_sqrt(unsigned long x) {
  if (x <= 1) return x;

  unsigned long m = 1UL << ((bit_width32(x) - 1) & ~1);
  unsigned long y = 0;
  while (m) {
    unsigned long b = y + m;
    y >>= 1;
    if (x >= b) {
      x -= b;
      y += m;
    }
    m >>= 2;
  }
  return y;
}

u32 int_sqrt64(u64 x) {
  if (x <= ULONG_MAX) return (u32)int_sqrt((unsigned long)x);

  u64 m = 1ULL << ((bit_width64(x) - 1) & ~1);
  u64 y = 0;
  while (m) {
    u64 b = y + m;
    y >>= 1;
    if (x >= b) {
      x -= b;
      y += m;
    }
    m >>= 2;
  }
  return (u32)y;
}

// With l = ceil(log2 d): m = 2^32 * (2^l - d) / d + 1 (mod 2^32), and
// a / d = (t + ((a - t) >> min(l, 1))) >> max(l - 1, 0), t = a * m >> 32.
struct reciprocal_value reciprocal_value(u32 d) {
  struct reciprocal_value r;
  int l = bit_width32(d - 1);
  u64 m = div_u64(((1ULL << l) - d) << 32, d) + 1;

  r.m = (u32)m;
  r.sh1 = (u8)(l < 1 ? l : 1);
  r.sh2 = (u8)(l > 1 ? l - 1 : 0);
  return r;
}

// The multiplier lies between mlow = 2^(32+l) / d and
// mhigh = (2^(32+l) + 2^(32+l-prec)) / d; both are halved while they stay
// distinct, each halving saving one bit of post-shift.
struct reciprocal_value_adv reciprocal_value_adv(u32 d, u8 prec) {
  struct reciprocal_value_adv r = {};
  int l = bit_width32(d - 1);

  if (WARN(l == 32, "ceil(log2(0x%08x)) == 32, %s doesn't support such divisor", d,
           "reciprocal_value_adv")) {
    // 2^64 does not fit the computation; the caller gets no usable record.
    r.exp = 32;
    return r;
  }

  u64 mlow = div_u64(1ULL << (32 + l), d);
  u64 mhigh = div_u64((1ULL << (32 + l)) + (1ULL << (32 + l - prec)), d);
  int post_shift = l;
  while (post_shift > 0 && (mlow >> 1) < (mhigh >> 1)) {
    mlow >>= 1;
    mhigh >>= 1;
    post_shift--;
  }

  r.m = (u32)mhigh;
  r.sh = (u8)post_shift;
  r.exp = (u8)l;
  r.is_wide_m = mhigh > U32_MAX;
  return r;
}

// Walks the continued-fraction convergents of the given fraction, with the
// current convergent n1/d1 (starting at 1/0) and the previous one n0/d0
// (starting at 0/1).  When the next convergent would break a bound, the
// answer is the best semi-convergent or the current convergent.
void rational_best_approximation(unsigned long given_numerator, unsigned long given_denominator,
                                 unsigned long max_numerator, unsigned long max_denominator,
                                 unsigned long *best_numerator, unsigned long *best_denominator) {
  unsigned long n = given_numerator, d = given_denominator;
  unsigned long n0 = 0, d0 = 1, n1 = 1, d1 = 0;

  while (d) {
    unsigned long a = n / d;
    unsigned long dp = d;
    d = n % d;
    n = dp;

    // The next convergent.  Its terms never exceed those of the given
    // fraction, so they cannot overflow.
    unsigned long n2 = n0 + a * n1;
    unsigned long d2 = d0 + a * d1;

    if (n2 > max_numerator || d2 > max_denominator) {
      // The largest multiplier t that keeps n0 + t*n1 and d0 + t*d1 in bounds.
      unsigned long t = ULONG_MAX;
      if (d1) t = (max_denominator - d0) / d1;
      if (n1 && (max_numerator - n0) / n1 < t) t = (max_numerator - n0) / n1;

      // The semi-convergent with t is better than n1/d1 when 2t > a, or
      // when 2t == a and d1 * (n mod d) < d * d0 (in the terms before this
      // step).  At the first step d1 is 0 and n1/d1 is no fraction at all:
      // the value is clamped to max_numerator / 1.
      bool half = !(a & 1) && t == a / 2;
      if (!d1 || t > a / 2 || (half && (u64)d1 * d < (u64)dp * d0)) {
        n1 = n0 + t * n1;
        d1 = d0 + t * d1;
      }
      break;
    }
    n0 = n1;
    n1 = n2;
    d0 = d1;
    d1 = d2;
  }
  *best_numerator = n1;
  *best_denominator = d1;
}
