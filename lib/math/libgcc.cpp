// The helper calls the compiler emits for 64-bit division and for bit
// operations it does not expand inline on this processor.  No compiler
// runtime library is linked: these serve them from the kernel's own
// division routines.
//
// None of them may use the operation it implements (a 64-bit '/' or '%',
// __builtin_popcount, __builtin_ctzll, ...): the compiler would emit a call
// to the routine itself.  Only 32-bit built-ins, which expand inline, are
// used here.
#include "nolvo/math64.h"

namespace {

__always_inline u64 abs64(s64 v) { return v < 0 ? -(u64)v : (u64)v; }

// Population count of a 32-bit word by summing bit fields in parallel.
__always_inline int popcount32(u32 w) {
  w -= (w >> 1) & 0x55555555u;
  w = (w & 0x33333333u) + ((w >> 2) & 0x33333333u);
  w = (w + (w >> 4)) & 0x0f0f0f0fu;
  return (int)((w * 0x01010101u) >> 24);
}

__always_inline int clrsb32(s32 v) {
  u32 x = v < 0 ? ~(u32)v : (u32)v;
  return x ? __builtin_clz(x) - 1 : 31;
}

} // namespace

extern "C" {

u64 __udivmoddi4(u64 n, u64 d, u64 *rem) {
  u64 r;
  u64 q = div64_u64_rem(n, d, &r);
  if (rem) *rem = r;
  return q;
}

u64 __udivdi3(u64 n, u64 d) { return div64_u64(n, d); }

u64 __umoddi3(u64 n, u64 d) {
  u64 r;
  div64_u64_rem(n, d, &r);
  return r;
}

// Signed forms: the quotient is truncated toward zero and the remainder
// has the dividend's sign.
s64 __divmoddi4(s64 n, s64 d, s64 *rem) {
  u64 r;
  u64 q = div64_u64_rem(abs64(n), abs64(d), &r);
  if (rem) *rem = (s64)(n < 0 ? -r : r);
  return (s64)((n < 0) != (d < 0) ? -q : q);
}

s64 __divdi3(s64 n, s64 d) { return div64_s64(n, d); }

s64 __moddi3(s64 n, s64 d) {
  u64 r;
  div64_u64_rem(abs64(n), abs64(d), &r);
  return (s64)(n < 0 ? -r : r);
}

// One more than the index of the lowest set bit; 0 for 0.
int __ffsdi2(s64 v) {
  u64 x = (u64)v;
  u32 lo = (u32)x, hi = (u32)(x >> 32);
  if (lo) return __builtin_ctz(lo) + 1;
  if (hi) return __builtin_ctz(hi) + 33;
  return 0;
}

// Trailing and leading zero counts (64 for 0, where the built-ins leave
// the result undefined).
int __ctzdi2(u64 x) {
  u32 lo = (u32)x, hi = (u32)(x >> 32);
  if (lo) return __builtin_ctz(lo);
  return hi ? __builtin_ctz(hi) + 32 : 64;
}

int __clzdi2(u64 x) {
  u32 lo = (u32)x, hi = (u32)(x >> 32);
  if (hi) return __builtin_clz(hi);
  return lo ? __builtin_clz(lo) + 32 : 64;
}

int __popcountsi2(u32 w) { return popcount32(w); }

int __popcountdi2(u64 x) { return popcount32((u32)x) + popcount32((u32)(x >> 32)); }

// Number of bits below the sign bit that equal it.
int __clrsbsi2(s32 v) { return clrsb32(v); }

int __clrsbdi2(s64 v) {
  s32 hi = (s32)(v >> 32);
  u32 lo = (u32)v;
  if (hi != 0 && hi != -1) return clrsb32(hi);
  // The high word is all sign: the count runs on into the low word.
  u32 x = hi < 0 ? ~lo : lo;
  if (!x) return 63;
  return 31 + __builtin_clz(x);
}

} // extern "C"
