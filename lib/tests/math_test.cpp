// Tests of the 64-bit division routines, the compiler's helper calls,
// multiply-divide, roots, powers, gcd/lcm, reciprocals, rational
// approximation and BCD.
#include "nolvo/bcd.h"
#include "nolvo/ktest.h"
#include "nolvo/limits.h"
#include "nolvo/math.h"
#include "nolvo/math64.h"

namespace {

// Values the compiler cannot see through, so that '/' and '%' on them go
// through the helper calls.
template <typename T> T opaque(T v) {
  // The empty asm names v as a memory operand it both reads and writes, so the compiler must store
  // v and load it back and can assume nothing about its value. Without this, a division of two
  // table constants could be folded at build time and the helper call would go untested.
  asm("" : "+m"(v));
  return v;
}

// Reference 64-bit division: one quotient bit per step.
u64 ref_divmod(u64 n, u64 d, u64 *rem) {
  // Schoolbook division from the top bit down. r stays below d between steps, so after doubling it
  // and adding a bit it is below 2d and one subtraction is enough. For 7 / 2 the last three steps
  // leave r = 1, 1, 1 and set quotient bits 1 and 0, giving 3 remainder 1. d must not be 0; the
  // caller sets its low bit.
  u64 q = 0, r = 0;
  for (int i = 63; i >= 0; i--) {
    bool carry = r >> 63;
    r = (r << 1) | ((n >> i) & 1);
    if (carry || r >= d) {
      r -= d;
      q |= 1ULL << i;
    }
  }
  *rem = r;
  return q;
}

// One state serves all the tests here, so the values a test draws depend on how many were drawn
// before it. The seed is fixed, which makes a failure repeatable when the tests run in the same
// order. It must not be 0: the shifts and XORs below would then yield 0 for ever.
u64 rng_state = 0x9e3779b97f4a7c15ULL;
u64 rng() {
  rng_state ^= rng_state << 13;
  rng_state ^= rng_state >> 7;
  rng_state ^= rng_state << 17;
  return rng_state;
}
// A value with a random number of significant bits (1 to 64).
u64 rng_bits() {
  // This is an upper bound on the length: the top kept bit is not forced to 1, so the result can
  // be shorter and can even be 0. Callers that need a divisor OR in 1. Varying the length gives
  // small operands as often as large ones, where plain 64-bit draws would nearly all have their
  // high word in use.
  int bits = (int)(rng() % 64) + 1;
  u64 v = rng();
  // A shift by 64 is undefined for a 64-bit type, so the full-width case returns v unmasked.
  return bits == 64 ? v : v & ((1ULL << bits) - 1);
}

// ---- 64 / 32 ----

const struct {
  // Each row holds n = q * d + r with r < d. The quotient needs 64 bits because d may be as small
  // as 1. t_compiler_division runs the same rows with d widened to 64 bits.
  u64 n;
  u32 d;
  u64 q;
  u32 r;
} div32_cases[] = {
    {0x0ULL, 0x1u, 0x0ULL, 0x0u},
    {0x1ULL, 0x1u, 0x1ULL, 0x0u},
    {0x5ULL, 0x7u, 0x0ULL, 0x5u},  // dividend below divisor
    {0xffffffffffffffffULL, 0x1u, 0xffffffffffffffffULL, 0x0u},
    {0xffffffffffffffffULL, 0x2u, 0x7fffffffffffffffULL, 0x1u},
    {0xffffffffffffffffULL, 0xffffffffu, 0x100000001ULL, 0x0u},
    {0xffffffffffffffffULL, 0x80000000u, 0x1ffffffffULL, 0x7fffffffu},
    {0x100000000ULL, 0xffffffffu, 0x1ULL, 0x1u},
    {0x8000000000000000ULL, 0x3u, 0x2aaaaaaaaaaaaaaaULL, 0x2u},
    {0x123456789abcdef0ULL, 0x12345u, 0x100005b00205ULL, 0xa497u},
    {0xffffffffULL, 0x100u, 0xffffffULL, 0xffu},
    {0xffffffffULL, 0xffffffffu, 0x1ULL, 0x0u},
    {0x500000000ULL, 0x5u, 0x100000000ULL, 0x0u},  // high word exactly divisible
    {0x4ffffffffULL, 0x5u, 0xffffffffULL, 0x4u},
};

void t_div64_32(struct ktest *t) {
  for (auto &c : div32_cases) {
    // __div64_32 replaces its dividend with the quotient and returns the remainder, so it works on
    // a copy and the table row stays usable for the calls after it.
    u64 n = c.n;
    u32 r = __div64_32(&n, c.d);
    KT_EXPECT_EQ(t, n, c.q);
    KT_EXPECT_EQ(t, r, c.r);

    u32 r2;
    KT_EXPECT_EQ(t, div_u64_rem(c.n, c.d, &r2), c.q);
    KT_EXPECT_EQ(t, r2, c.r);
    KT_EXPECT_EQ(t, div_u64(c.n, c.d), c.q);

    // n holds the quotient by now and has to be loaded again. do_div likewise stores the quotient
    // in its first argument, which must therefore be a variable, and yields the remainder.
    n = c.n;
    u32 r3 = do_div(n, c.d);
    KT_EXPECT_EQ(t, r3, c.r);
    KT_EXPECT_EQ(t, n, c.q);
  }
  // The long division against the processor's division steps.
  for (int i = 0; i < 2000; i++) {
    // orig keeps the dividend for div_u64_rem and for the failure message, since __div64_32
    // overwrites n.
    u64 n = rng_bits(), orig = n;
    // The cast keeps the low 32 bits, which may all be 0; setting bit 0 rules out a zero divisor.
    // It also makes every random divisor odd, so even divisors are covered by the table alone.
    u32 d = (u32)rng_bits() | 1;
    u32 r2;
    u64 q2 = div_u64_rem(orig, d, &r2);
    u32 r = __div64_32(&n, d);
    if (n != q2 || r != r2) {
      KT_FAIL(t, "__div64_32(%llx, %x) = %llx rem %x, want %llx rem %x", orig, d, n, r, q2, r2);
      // Stops at the first mismatch, so that a broken routine does not log up to 2000 lines.
      return;
    }
  }
}

void t_div_s64_rem(struct ktest *t) {
  // The quotient is 64 bits wide even for large divisors: S64_MIN / S32_MIN is 2^63 / 2^31 = 2^32.
  // S64_MIN / -1 has no row because its result, 2^63, does not fit an s64; -S64_MAX / -1 is the
  // closest that does.
  static const struct {
    s64 n;
    s32 d;
    s64 q;
    s32 r;
  } cases[] = {
      {-7LL, 2, -3LL, -1},  // toward zero; the remainder takes the dividend's sign
      {7LL, -2, -3LL, 1},
      {-7LL, -2, 3LL, -1},
      {7LL, 2, 3LL, 1},
      {-1LL, 2, 0LL, -1},
      {0LL, -5, 0LL, 0},
      {S64_MIN, 1, S64_MIN, 0},
      {S64_MIN, S32_MIN, 4294967296LL, 0},
      {S64_MAX, -1, -S64_MAX, 0},
      {-S64_MAX, -1, S64_MAX, 0},
      {S64_MIN, 2147483647, -4294967298LL, -2},
      {S64_MAX, 2147483647, 4294967298LL, 1},
      {-1000000000000000000LL, -3, 333333333333333333LL, -1},
  };
  for (auto &c : cases) {
    s32 r;
    KT_EXPECT_EQ(t, div_s64_rem(c.n, c.d, &r), c.q);
    KT_EXPECT_EQ(t, r, c.r);
    KT_EXPECT_EQ(t, div_s64(c.n, c.d), c.q);
  }
}

// ---- 64 / 64 ----

const struct {
  // Several divisors lie just above 2^32 or 2^63, where an estimate made from the high words is
  // easily one off. Example: (2^32 + 1) * (2^32 - 1) = 2^64 - 1, so the second row divides
  // exactly.
  u64 n, d, q, r;
} div64_cases[] = {
    {0x0ULL, 0x1ULL, 0x0ULL, 0x0ULL},
    {0xffffffffffffffffULL, 0x100000001ULL, 0xffffffffULL, 0x0ULL},
    {0xffffffffffffffffULL, 0xffffffffffffffffULL, 0x1ULL, 0x0ULL},
    {0xfffffffffffffffeULL, 0xffffffffffffffffULL, 0x0ULL, 0xfffffffffffffffeULL},
    {0x5ULL, 0x10000000000ULL, 0x0ULL, 0x5ULL},
    {0x8000000000000000ULL, 0x8000000000000001ULL, 0x0ULL, 0x8000000000000000ULL},
    {0xffffffffffffffffULL, 0x8000000000000000ULL, 0x1ULL, 0x7fffffffffffffffULL},
    {0xffffffffffffffffULL, 0x8000000000000001ULL, 0x1ULL, 0x7ffffffffffffffeULL},
    {0x123456789abcdef0ULL, 0x100000001ULL, 0x12345678ULL, 0x88888878ULL},
    {0xfedcba9876543210ULL, 0x123456789ULL, 0xe0000000ULL, 0x96543210ULL},
    {0xfedcba9876543210ULL, 0xfedcba987654321ULL, 0x10ULL, 0x0ULL},
    {0xffffffffffffffffULL, 0xffffffffULL, 0x100000001ULL, 0x0ULL},
    {0xffffffffffffffffULL, 0x1ffffffffULL, 0x80000000ULL, 0x7fffffffULL},
    {0x8000000000000000ULL, 0x80000001ULL, 0xfffffffeULL, 0x2ULL},
    {0x8ac7230489e80000ULL, 0x3b9aca07ULL, 0x2540be3baULL, 0x1eaULL},
};

void t_div64_u64(struct ktest *t) {
  for (auto &c : div64_cases) {
    u64 r;
    KT_EXPECT_EQ(t, div64_u64_rem(c.n, c.d, &r), c.q);
    KT_EXPECT_EQ(t, r, c.r);
    KT_EXPECT_EQ(t, div64_u64(c.n, c.d), c.q);
  }
  for (int i = 0; i < 3000; i++) {
    // d gets its low bit set because neither routine is given a zero divisor. Both start from the
    // same n and d, and any difference in quotient or remainder ends the test.
    u64 n = rng_bits(), d = rng_bits() | 1, r, rr;
    u64 q = div64_u64_rem(n, d, &r), qq = ref_divmod(n, d, &rr);
    if (q != qq || r != rr) {
      KT_FAIL(t, "div64_u64_rem(%llx, %llx) = %llx rem %llx, want %llx rem %llx", n, d, q, r, qq, rr);
      return;
    }
  }
}

const struct {
  // The remainder has the dividend's sign or is 0, and n = q * d + r holds in each row: -7 = -3 *
  // 2 - 1 and 7 = -3 * -2 + 1.
  s64 n, d, q, r;
} sdiv_cases[] = {
    {-7LL, 2LL, -3LL, -1LL},
    {7LL, -2LL, -3LL, 1LL},
    {-7LL, -2LL, 3LL, -1LL},
    {S64_MIN, 4294967296LL, -2147483648LL, 0LL},
    {S64_MIN, -4611686018427387904LL, 2LL, 0LL},
    {S64_MAX, -S64_MAX, -1LL, 0LL},
    {-S64_MAX, 3LL, -3074457345618258602LL, -1LL},
    {123456789012345LL, -1000LL, -123456789012LL, 345LL},
    {-5LL, 1099511627776LL, 0LL, -5LL},
    {4611686018427387904LL, -8589934593LL, -536870911LL, 8053063681LL},
    {S64_MIN, 1LL, S64_MIN, 0LL},
    {S64_MAX, S64_MIN, 0LL, S64_MAX},
};

void t_div64_s64(struct ktest *t) {
  // Only quotients are checked here; the r column is used by t_compiler_division.
  for (auto &c : sdiv_cases) KT_EXPECT_EQ(t, div64_s64(c.n, c.d), c.q);
}

void t_iter_div(struct ktest *t) {
  static const struct {
    // The quotients are small, 0 to 3, while the remainder is returned through a u64. 0x1ffffffff
    // is 2 * 0xffffffff + 1, a dividend wider than 32 bits with a divisor at the 32-bit limit.
    u64 n;
    u32 d, q;
    u64 r;
  } cases[] = {
      {5, 7, 0, 5},
      {7, 7, 1, 0},
      {1000000123ULL, 1000000000u, 1, 123},
      {3000000007ULL, 1000000000u, 3, 7},
      {0x1ffffffffULL, 0xffffffffu, 2, 1},
      {0, 1, 0, 0},
  };
  for (auto &c : cases) {
    u64 r;
    KT_EXPECT_EQ(t, iter_div_u64_rem(c.n, c.d, &r), c.q);
    KT_EXPECT_EQ(t, r, c.r);
  }
}

// ---- compiler helper calls ----

extern "C" {
// The compiler emits calls to these names by itself, so they are declared by hand to be called
// directly too. C linkage keeps the names unmangled, and the types must match the definitions
// because the linker does not compare them.
u64 __udivmoddi4(u64 n, u64 d, u64 *rem);
s64 __divmoddi4(s64 n, s64 d, s64 *rem);
int __clzdi2(u64 x);
int __ctzdi2(u64 x);
int __clrsbsi2(s32 x);
}

void t_compiler_division(struct ktest *t) {
  for (auto &c : div64_cases) {
    // Each pair is tested twice: through the operators, in whatever way the compiler carries them
    // out, and by a direct call, which reaches the helper even where the operators do not.
    u64 n = opaque(c.n), d = opaque(c.d);
    KT_EXPECT_EQ(t, n / d, c.q);
    KT_EXPECT_EQ(t, n % d, c.r);
    u64 r = 0;
    KT_EXPECT_EQ(t, __udivmoddi4(n, d, &r), c.q);
    KT_EXPECT_EQ(t, r, c.r);
  }
  for (auto &c : div32_cases) {
    // Widening the divisor makes this a 64-by-64 division whose divisor has a zero high word.
    u64 n = opaque(c.n), d = opaque((u64)c.d);
    KT_EXPECT_EQ(t, n / d, c.q);
    KT_EXPECT_EQ(t, n % d, (u64)c.r);
  }
  // Signed: truncation toward zero, remainder with the dividend's sign.
  for (auto &c : sdiv_cases) {
    s64 n = opaque(c.n), d = opaque(c.d);
    KT_EXPECT_EQ(t, n / d, c.q);
    KT_EXPECT_EQ(t, n % d, c.r);
    s64 r = 0;
    KT_EXPECT_EQ(t, __divmoddi4(n, d, &r), c.q);
    KT_EXPECT_EQ(t, r, c.r);
  }
  // Divisor 1 and dividends below the divisor.
  KT_EXPECT_EQ(t, opaque(U64_MAX) / opaque(1ULL), U64_MAX);
  KT_EXPECT_EQ(t, opaque(U64_MAX) % opaque(1ULL), 0ULL);
  // The magnitude of S64_MIN, 2^63, does not fit an s64, so a helper that strips signs has to hold
  // it unsigned. The lines below use it as the divisor: -5 is smaller in magnitude, so the
  // quotient is 0 and the remainder stays -5.
  KT_EXPECT_EQ(t, opaque(S64_MIN) / opaque(1LL), S64_MIN);
  KT_EXPECT_EQ(t, opaque(-5LL) / opaque(S64_MIN), 0LL);
  KT_EXPECT_EQ(t, opaque(-5LL) % opaque(S64_MIN), -5LL);
}

void t_compiler_bits(struct ktest *t) {
  static const struct {
    u64 x;
    // ffs counts from 1 and ctz from 0, so ffs = ctz + 1 in each row. In 0xf0f0000000000000 the
    // lowest set bit is bit 52, hence 53 and 52. Zero has no row because the clz and ctz builtins
    // are undefined for it; ffs and popcount, which define it as 0, are checked after the loop.
    int ffs, ctz, clz, pop;
  } cases[] = {
      {1ULL, 1, 0, 63, 1},
      {0x80000000ULL, 32, 31, 32, 1},
      {0x100000000ULL, 33, 32, 31, 1},
      {0x8000000000000000ULL, 64, 63, 0, 1},
      {0xffffffffffffffffULL, 1, 0, 0, 64},
      {0xf0f0000000000000ULL, 53, 52, 0, 8},
      {0x00000000fffffff0ULL, 5, 4, 32, 28},
      {0x0123456789abcdefULL, 1, 0, 7, 32},
  };
  for (auto &c : cases) {
    u64 x = opaque(c.x);
    KT_EXPECT_EQ(t, __builtin_ffsll((long long)x), c.ffs);
    KT_EXPECT_EQ(t, __builtin_ctzll(x), c.ctz);
    KT_EXPECT_EQ(t, __builtin_clzll(x), c.clz);
    KT_EXPECT_EQ(t, __ctzdi2(x), c.ctz);
    KT_EXPECT_EQ(t, __clzdi2(x), c.clz);
    KT_EXPECT_EQ(t, __builtin_popcountll(x), c.pop);
    KT_EXPECT_EQ(t, __builtin_popcount((u32)x) + __builtin_popcount((u32)(x >> 32)), c.pop);
  }
  KT_EXPECT_EQ(t, __builtin_ffsll(opaque(0LL)), 0);
  KT_EXPECT_EQ(t, __builtin_popcountll(opaque(0ULL)), 0);
  KT_EXPECT_EQ(t, __builtin_popcount(opaque(0u)), 0);

  static const struct {
    s64 x;
    // The number of bits directly below the sign bit that equal it. 0x7fffffff has 33 leading
    // zeros in 64 bits; leaving out the sign bit gives 32. For 0 and -1 all 63 bits match.
    int clrsb;
  } sb[] = {
      {0, 63}, {-1, 63}, {1, 62}, {-2, 62}, {S64_MAX, 0}, {S64_MIN, 0},
      {0xffffffffLL, 31}, {-0x100000000LL, 31}, {0x7fffffffLL, 32}, {0x80000000LL, 31},
  };
  for (auto &c : sb) KT_EXPECT_EQ(t, __builtin_clrsbll(opaque(c.x)), c.clrsb);
  KT_EXPECT_EQ(t, __clrsbsi2(opaque(0)), 31);
  KT_EXPECT_EQ(t, __clrsbsi2(opaque(-1)), 31);
  KT_EXPECT_EQ(t, __clrsbsi2(opaque(0x00ffffff)), 7);
  KT_EXPECT_EQ(t, __clrsbsi2(opaque(S32_MIN)), 0);
}

// ---- multiply-divide ----

void t_mul_u64_u64_div_u64(struct ktest *t) {
  static const struct {
    // want is a * b / c rounded down, with the product taken at full width. For 2^32 * 2^32 /
    // (2^32 + 1) the product 2^64 needs 65 bits, and it equals (2^32 + 1) * (2^32 - 1) + 1, so the
    // result is 0xffffffff. In each row c is nonzero and the quotient fits 64 bits.
    u64 a, b, c, want;
  } cases[] = {
      {1ULL << 40, 1ULL << 40, 1ULL << 40, 1ULL << 40},
      {0, 1ULL << 63, 5, 0},
      {1ULL << 63, 0, 5, 0},
      {3, 5, 2, 7},
      // The product overflows 64 bits; the quotient does not.
      {0x100000000ULL, 0x100000000ULL, 0x100000001ULL, 0xffffffffULL},
      {0x8000000000000000ULL, 6, 4, 0xc000000000000000ULL},
      {0xffffffffffffULL, 0x30000000000ULL, 0x20000000000ULL, 0x17ffffffffffeULL},
      {1000000000000ULL, 1000000000000ULL, 1000000000ULL, 1000000000000000ULL},
      {U64_MAX, U64_MAX, U64_MAX, U64_MAX},
      {U64_MAX, 1000, 1000, U64_MAX},
      {123456789012ULL, 987654321098ULL, 1000000007ULL, 0x6ee5a71d5331ULL},
      {S64_MAX, S64_MAX, 1ULL << 63, 0x7ffffffffffffffeULL},
      {10000000000ULL, 3000000000ULL, 7, 0x3b79ea6fa8d12492ULL},
      {1ULL << 40, (1ULL << 40) - 1, 1ULL << 40, (1ULL << 40) - 1},
      {U64_MAX, U64_MAX - 1, U64_MAX, U64_MAX - 1},
  };
  for (auto &c : cases) KT_EXPECT_EQ(t, mul_u64_u64_div_u64(c.a, c.b, c.c), c.want);
}

// ---- roots, powers, divisors ----

void t_int_pow(struct ktest *t) {
  static const struct {
    // Results are modulo 2^64, and any base to the power 0 is 1, 0 included. (2^32 + 1)^3 keeps
    // only 3 * 2^32 + 1, and 2^64 - 1 acts as -1, whose cube is again all ones.
    u64 base;
    unsigned exp;
    u64 want;
  } cases[] = {
      {0x2ULL, 10, 0x400ULL},
      {0x3ULL, 0, 0x1ULL},
      {0x0ULL, 0, 0x1ULL},
      {0x0ULL, 5, 0x0ULL},
      {0xaULL, 19, 0x8ac7230489e80000ULL},
      {0x2ULL, 64, 0x0ULL},  // modulo 2^64
      {0x3ULL, 40, 0xa8b8b452291fe821ULL},
      {0x7ULL, 100, 0x33be1fc93d3a1a61ULL},
      {0x100000001ULL, 3, 0x300000001ULL},
      {0xffffffffffffffffULL, 3, 0xffffffffffffffffULL},
  };
  for (auto &c : cases) KT_EXPECT_EQ(t, int_pow(c.base, c.exp), c.want);
}

void t_int_sqrt(struct ktest *t) {
  static const struct {
    // Roots round down, so the telling inputs are a square and the number before it: 0xffff
    // squared is 0xfffe0001, and 0xfffe0000 must give 0xfffe. The ULONG_MAX row expects a 32-bit
    // unsigned long.
    unsigned long x, want;
  } cases[] = {
      {0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {15, 3}, {16, 4}, {17, 4},
      {1000000000, 31622}, {0xfffe0001, 0xffff}, {0xfffe0000, 0xfffe}, {ULONG_MAX, 0xffff},
  };
  for (auto &c : cases) KT_EXPECT_EQ(t, int_sqrt(c.x), c.want);

  static const struct {
    // The same boundaries past 32 bits: 0x10001 squared is 0x100020001, so 0x100020000 still gives
    // 0x10000. The largest root, 0xffffffff, just fills the u32 result.
    u64 x;
    u32 want;
  } cases64[] = {
      {0, 0}, {15, 3}, {ULONG_MAX, 0xffff},
      {0x4000000000000000ULL, 0x80000000u},
      {0xffffffffffffffffULL, 0xffffffffu},
      {0x100000000ULL, 0x10000u},
      {0xde0b6b3a7640000ULL, 0x3b9aca00u},
      {0xde0b6b3a763ffffULL, 0x3b9ac9ffu},
      {0x100020000ULL, 0x10000u},
      {0xfffffffe00000001ULL, 0xffffffffu},
      {0xfffffffe00000000ULL, 0xfffffffeu},
  };
  for (auto &c : cases64) KT_EXPECT_EQ(t, int_sqrt64(c.x), c.want);
}

void t_gcd_lcm(struct ktest *t) {
  static const struct {
    // gcd with 0 gives the other number, and 0 for two zeros. For 3 * 1024 and 5 * 512 the shared
    // power of two is 512 and the odd parts have nothing in common.
    unsigned long a, b, gcd;
  } cases[] = {
      {12, 18, 6},  {18, 12, 6},   {0, 0, 0},        {7, 0, 7},       {0, 7, 7},
      {1, 97, 1},   {96, 40, 8},   {48, 180, 12},    {17, 289, 17},   {0x80000000, 0x100000, 0x100000},
      {ULONG_MAX, ULONG_MAX, ULONG_MAX}, {4294967291u, 4294967279u, 1}, {1024, 1024, 1024},
      {3 * 1024, 5 * 512, 512},
  };
  for (auto &c : cases) KT_EXPECT_EQ(t, gcd(c.a, c.b), c.gcd);

  KT_EXPECT_EQ(t, lcm(4, 6), 12ul);
  KT_EXPECT_EQ(t, lcm(0, 5), 0ul);
  KT_EXPECT_EQ(t, lcm(5, 0), 0ul);
  KT_EXPECT_EQ(t, lcm(7, 7), 7ul);
  KT_EXPECT_EQ(t, lcm(0x10001, 0x10000), 0x10000ul);  // wraps modulo 2^32
  // With one argument 0, lcm_not_zero returns the other one instead of 0; only two zeros give 0.
  KT_EXPECT_EQ(t, lcm_not_zero(0, 5), 5ul);
  KT_EXPECT_EQ(t, lcm_not_zero(5, 0), 5ul);
  KT_EXPECT_EQ(t, lcm_not_zero(0, 0), 0ul);
  KT_EXPECT_EQ(t, lcm_not_zero(4, 6), 12ul);
}

// ---- reciprocals ----

void t_reciprocal(struct ktest *t) {
  struct reciprocal_value one = reciprocal_value(1);
  KT_EXPECT_EQ(t, one.m, 1u);
  KT_EXPECT_EQ(t, one.sh1, 0);
  KT_EXPECT_EQ(t, one.sh2, 0);

  static const u32 divisors[] = {1, 2, 3, 5, 7, 10, 24, 641, 1000, 65535, 65536, 0x7fffffff,
                                 0x80000000u, 0x80000001u, 0xfffffffeu, 0xffffffffu};
  for (u32 d : divisors) {
    struct reciprocal_value r = reciprocal_value(d);
    // The quotient steps from 0 to 1 between d - 1 and d, where a rounding error shows first. For
    // large d, d + 1 and 2 * d wrap to small values, which does no harm because each sample is
    // compared with its own a / d.
    u32 samples[] = {0, 1, d - 1, d, d + 1, 2 * d, 0xffffffffu, 0xfffffffeu, 0x80000000u, 12345678};
    for (u32 a : samples) {
      if (reciprocal_divide(a, r) != a / d) KT_FAIL(t, "reciprocal %u / %u", a, d);
    }
    for (int i = 0; i < 100; i++) {
      u32 a = (u32)rng();
      if (reciprocal_divide(a, r) != a / d) KT_FAIL(t, "reciprocal %u / %u", a, d);
    }
  }
}

// With 32-bit precision the advanced reciprocal divides every dividend
// exactly: q = (a * m) >> 32 >> sh, or for a 33-bit multiplier
// t = (a * m) >> 32, q = (t + ((a - t) >> 1)) >> (sh - 1).
u32 adv_divide(u32 a, struct reciprocal_value_adv r) {
  // The product is formed in 64 bits; m is below 2^32, so hi never exceeds a and the subtraction
  // below cannot go negative.
  u32 hi = (u32)(((u64)a * r.m) >> 32);
  if (!r.is_wide_m) return hi >> r.sh;
  // A wide multiplier stands for 2^32 + m, so the quotient is (a + hi) >> sh, but a + hi can
  // overflow 32 bits. Adding half the difference gives (a + hi) / 2 without overflow, and one
  // shift is already done, so sh must be at least 1. Dividing 100 by 7 with m = 613566757 and sh =
  // 3: hi = 14, 14 + 43 = 57, and 57 >> 2 = 14.
  return (hi + ((a - hi) >> 1)) >> (r.sh - 1);
}

void t_reciprocal_adv(struct ktest *t) {
  static const u32 divisors[] = {3, 5, 7, 10, 100, 641, 1000, 1024, 1000000, 0x7fffffff, 0x80000000u};
  for (u32 d : divisors) {
    struct reciprocal_value_adv r = reciprocal_value_adv(d, 32);
    // exp is the base-2 logarithm of d rounded up: 3 for d = 5 and 10 for d = 1024. __builtin_clz
    // is undefined for 0, so d = 1 cannot use this formula and is checked by itself after the
    // loop.
    KT_EXPECT_EQ(t, r.exp, (u8)(32 - __builtin_clz(d - 1)));
    u32 samples[] = {0, 1, d - 1, d, d + 1, 0xffffffffu, 0x80000000u, 987654321};
    for (u32 a : samples) {
      if (adv_divide(a, r) != a / d) KT_FAIL(t, "reciprocal_adv %u / %u (wide %d)", a, d, r.is_wide_m);
    }
    for (int i = 0; i < 100; i++) {
      u32 a = (u32)rng();
      if (adv_divide(a, r) != a / d) KT_FAIL(t, "reciprocal_adv %u / %u (wide %d)", a, d, r.is_wide_m);
    }
  }
  KT_EXPECT_EQ(t, reciprocal_value_adv(1, 32).exp, 0);
}

// ---- rational approximation ----

void t_rational(struct ktest *t) {
  static const struct {
    // best_n / best_d is the closest fraction to n / d with a numerator up to max_n and a
    // denominator up to max_d. For 34909/94574 within 52/15, the continued fraction gives 1/3,
    // 3/8, then 7/19, whose denominator is too large. The fraction between the last two, (3 +
    // 1)/(8 + 3) = 4/11, fits and is nearer than 3/8.
    unsigned long n, d, max_n, max_d, best_n, best_d;
  } cases[] = {
      {314159, 100000, 1000, 1000, 355, 113},
      {3, 4, 10, 10, 3, 4},              // exact within the bounds
      {6, 8, 10, 10, 3, 4},              // reduced
      {1000, 1, 100, 100, 100, 1},       // clamped to max_numerator / 1
      {7, 1, 5, 5, 5, 1},
      {1, 1000, 100, 100, 0, 1},
      {0, 5, 10, 10, 0, 1},
      {2, 3, 1, 1, 1, 1},
      {1000000, 333333, 50, 50, 3, 1},
      {19, 64, 10, 10, 3, 10},
      {1843200, 48000000, 255, 255, 1, 26},
      // Semi-convergents.
      {49757, 27520, 7, 32, 7, 4},
      {34909, 94574, 52, 15, 4, 11},
      {72936, 84187, 7, 12, 7, 8},
      {82491, 94849, 56, 19, 13, 15},
      {55327, 66548, 54, 59, 49, 59},
      {62945, 31817, 48, 52, 47, 24},
      {0xffffffffu, 0x80000001u, 0xffffffffu, 0x10000, 2, 1},
      {0xffffffffu, 0xfffffffbu, ULONG_MAX, ULONG_MAX, 0xffffffffu, 0xfffffffbu},
  };
  for (auto &c : cases) {
    // No row expects a denominator of 0, so a call that leaves the outputs unwritten is reported
    // as a mismatch.
    unsigned long bn = 0, bd = 0;
    rational_best_approximation(c.n, c.d, c.max_n, c.max_d, &bn, &bd);
    if (bn != c.best_n || bd != c.best_d)
      KT_FAIL(t, "%lu/%lu within %lu/%lu: %lu/%lu, want %lu/%lu", c.n, c.d, c.max_n, c.max_d, bn,
              bd, c.best_n, c.best_d);
  }
}

// ---- BCD ----

void t_bcd(struct ktest *t) {
  KT_EXPECT_EQ(t, _bcd2bin(0x59), 59u);
  KT_EXPECT_EQ(t, _bin2bcd(59), 0x59);
  KT_EXPECT_EQ(t, bcd2bin(0x59), 59u);
  KT_EXPECT_EQ(t, bin2bcd(59), 0x59);
  KT_EXPECT_EQ(t, _bcd2bin(0x00), 0u);
  KT_EXPECT_EQ(t, _bcd2bin(0x99), 99u);
  KT_EXPECT_EQ(t, _bcd2bin(0x1a), 20u);  // (low nibble) + 10 x (high nibble), as is
  for (unsigned v = 0; v < 100; v++) {
    unsigned char b = _bin2bcd(opaque(v));
    // Tens go in the high nibble and ones in the low one: 59 becomes 0x50 | 0x09 = 0x59. The loop
    // ends at 99, the largest value two decimal digits hold.
    if (b != (((v / 10) << 4) | (v % 10)) || _bcd2bin(b) != v) KT_FAIL(t, "BCD round trip of %u", v);
  }
}

// A test function runs only if it is listed here. The order matters for the random tests, which
// draw from one shared sequence.
const struct ktest_case math_cases[] = {
    KTEST_CASE(t_div64_32),
    KTEST_CASE(t_div_s64_rem),
    KTEST_CASE(t_div64_u64),
    KTEST_CASE(t_div64_s64),
    KTEST_CASE(t_iter_div),
    KTEST_CASE(t_compiler_division),
    KTEST_CASE(t_compiler_bits),
    KTEST_CASE(t_mul_u64_u64_div_u64),
    KTEST_CASE(t_int_pow),
    KTEST_CASE(t_int_sqrt),
    KTEST_CASE(t_gcd_lcm),
    KTEST_CASE(t_reciprocal),
    KTEST_CASE(t_reciprocal_adv),
    KTEST_CASE(t_rational),
    KTEST_CASE(t_bcd),
};

} // namespace

KTEST_SUITE(math, math_cases);
