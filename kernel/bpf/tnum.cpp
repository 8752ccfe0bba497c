// Tracked-number arithmetic and the consistency rules between a scalar's
// tracked number and its signed and unsigned, 64- and 32-bit bounds.  Every
// result is an exact 64-bit (wrap-around) result.
#include "nolvo/tnum.h"
#include "nolvo/export.h"
#include "nolvo/sprintf.h"

namespace {

constexpr s64 S64_MIN = (s64)(1ULL << 63), S64_MAX = (s64)((1ULL << 63) - 1);
constexpr s32 S32_MIN = (s32)0x80000000u, S32_MAX = 0x7fffffff;

template <typename T> T max_of(T a, T b) { return a > b ? a : b; }
template <typename T> T min_of(T a, T b) { return a < b ? a : b; }

// The signed/unsigned deduction of one width: the view that cannot cross
// the sign boundary tells the other view its limits.
template <typename S, typename U> void deduce(S &smin, S &smax, U &umin, U &umax) {
  if (smin >= 0 || smax < 0) {
    U lo = max_of((U)smin, umin), hi = min_of((U)smax, umax);
    smin = (S)lo;
    umin = lo;
    smax = (S)hi;
    umax = hi;
  } else if ((S)umax >= 0) {
    smin = (S)umin;
    U hi = min_of((U)smax, umax);
    smax = (S)hi;
    umax = hi;
  } else if ((S)umin < 0) {
    U lo = max_of((U)smin, umin);
    smin = (S)lo;
    umin = lo;
    smax = (S)umax;
  }
}

void tnum_from_bounds(struct reg_bounds *r) {
  struct tnum var64 = tnum_meet(r->var_off, tnum_span(r->umin_value, r->umax_value));
  struct tnum var32 = tnum_meet(tnum_low32(r->var_off), tnum_span(r->u32_min_value, r->u32_max_value));
  r->var_off = tnum_or(tnum_high32(var64), var32);
}

} // namespace

struct tnum tnum_span(u64 min, u64 max) {
  u64 chi = min ^ max;
  int bits = chi ? 64 - __builtin_clzll(chi) : 0;
  if (bits > 63) return tnum_unknown;
  u64 delta = (1ULL << bits) - 1;
  return {min & ~delta, delta};
}

struct tnum tnum_shl(struct tnum a, u8 n) { return {a.value << n, a.mask << n}; }
struct tnum tnum_shr(struct tnum a, u8 n) { return {a.value >> n, a.mask >> n}; }

struct tnum tnum_sar(struct tnum a, u8 n, u8 width) {
  if (width == 32) return {(u32)((s32)(u32)a.value >> n), (u32)((s32)(u32)a.mask >> n)};
  return {(u64)((s64)a.value >> n), (u64)((s64)a.mask >> n)};
}

struct tnum tnum_add(struct tnum a, struct tnum b) {
  u64 sm = a.mask + b.mask, sv = a.value + b.value, sigma = sm + sv;
  u64 mu = (sigma ^ sv) | a.mask | b.mask;
  return {sv & ~mu, mu};
}

struct tnum tnum_sub(struct tnum a, struct tnum b) {
  u64 dv = a.value - b.value, alpha = dv + a.mask, beta = dv - b.mask;
  u64 mu = (alpha ^ beta) | a.mask | b.mask;
  return {dv & ~mu, mu};
}

struct tnum tnum_and(struct tnum a, struct tnum b) {
  u64 alpha = a.value | a.mask, beta = b.value | b.mask, v = a.value & b.value;
  return {v, alpha & beta & ~v};
}

struct tnum tnum_or(struct tnum a, struct tnum b) {
  u64 v = a.value | b.value, mu = a.mask | b.mask;
  return {v, mu & ~v};
}

struct tnum tnum_xor(struct tnum a, struct tnum b) {
  u64 v = a.value ^ b.value, mu = a.mask | b.mask;
  return {v & ~mu, mu};
}

struct tnum tnum_mul(struct tnum a, struct tnum b) {
  struct tnum acc = tnum_constant(a.value * b.value);
  for (u64 v = a.mask, m = b.value | b.mask; m; m >>= 1, v <<= 1)
    if (m & 1) acc = tnum_add(acc, {0, v});
  for (u64 v = b.mask, m = a.value; m; m >>= 1, v <<= 1)
    if (m & 1) acc = tnum_add(acc, {0, v});
  return acc;
}

struct tnum tnum_meet(struct tnum a, struct tnum b) {
  u64 v = a.value | b.value, mu = a.mask & b.mask;
  return {v & ~mu, mu};
}

struct tnum tnum_truncate(struct tnum a, u8 size) {
  if (size >= 8) return a;
  u64 keep = (1ULL << (8 * size)) - 1;
  return {a.value & keep, a.mask & keep};
}

bool tnum_aligned(struct tnum a, u64 size) {
  if (!size) return true;
  return ((a.value | a.mask) & (size - 1)) == 0;
}

bool tnum_contains(struct tnum a, struct tnum b) {
  if (b.mask & ~a.mask) return false;
  return a.value == (b.value & ~a.mask);
}

struct tnum tnum_with_low32(struct tnum a, u32 c) { return tnum_or(tnum_high32(a), tnum_constant(c)); }

int tnum_strn(char *buf, size_t size, struct tnum a) {
  return snprintf(buf, size, "(%#llx; %#llx)", (unsigned long long)a.value, (unsigned long long)a.mask);
}
EXPORT_SYMBOL_GPL(tnum_strn);

int tnum_bits_text(char *buf, size_t size, struct tnum a) {
  for (size_t n = 0; n < 64; n++) {
    if (n + 1 >= size) break;
    u64 bit = 1ULL << (63 - n);
    buf[n] = (a.mask & bit) ? 'x' : (a.value & bit) ? '1' : '0';
  }
  buf[size - 1 < 64 ? size - 1 : 64] = 0;
  return 64;
}

void set_unbounded64(struct reg_bounds *r) {
  r->smin_value = S64_MIN;
  r->smax_value = S64_MAX;
  r->umin_value = 0;
  r->umax_value = ~0ULL;
}

void set_unbounded32(struct reg_bounds *r) {
  r->s32_min_value = S32_MIN;
  r->s32_max_value = S32_MAX;
  r->u32_min_value = 0;
  r->u32_max_value = ~0u;
}

void set_unbounded(struct reg_bounds *r) {
  set_unbounded64(r);
  set_unbounded32(r);
}

void bounds_from_tnum(struct reg_bounds *r) {
  struct tnum t = tnum_low32(r->var_off);
  r->s32_min_value = max_of(r->s32_min_value, (s32)(u32)(t.value | (t.mask & 0x80000000u)));
  r->s32_max_value = min_of(r->s32_max_value, (s32)(u32)(t.value | (t.mask & 0x7fffffffu)));
  r->u32_min_value = max_of(r->u32_min_value, (u32)t.value);
  r->u32_max_value = min_of(r->u32_max_value, (u32)(t.value | t.mask));
  t = r->var_off;
  r->smin_value = max_of(r->smin_value, (s64)(t.value | (t.mask & (1ULL << 63))));
  r->smax_value = min_of(r->smax_value, (s64)(t.value | (t.mask & ~(1ULL << 63))));
  r->umin_value = max_of(r->umin_value, t.value);
  r->umax_value = min_of(r->umax_value, t.value | t.mask);
}

void sync_bounds(struct reg_bounds *r) {
  bounds_from_tnum(r);
  deduce(r->s32_min_value, r->s32_max_value, r->u32_min_value, r->u32_max_value);
  deduce(r->smin_value, r->smax_value, r->umin_value, r->umax_value);
  tnum_from_bounds(r);
  bounds_from_tnum(r);
}

void bounds_64_to_32(struct reg_bounds *r) {
  set_unbounded32(r);
  if (r->smin_value >= S32_MIN && r->smax_value <= S32_MAX && r->smin_value <= S32_MAX &&
      r->smax_value >= S32_MIN) {
    r->s32_min_value = (s32)r->smin_value;
    r->s32_max_value = (s32)r->smax_value;
  }
  if (r->umin_value <= 0xffffffffULL && r->umax_value <= 0xffffffffULL) {
    r->u32_min_value = (u32)r->umin_value;
    r->u32_max_value = (u32)r->umax_value;
  }
  sync_bounds(r);
}

namespace {
void assign_64_from_32(struct reg_bounds *r) {
  r->umin_value = r->u32_min_value;
  r->umax_value = r->u32_max_value;
  if (r->s32_min_value >= 0 && r->s32_max_value >= 0) {
    r->smin_value = r->s32_min_value;
    r->smax_value = r->s32_max_value;
  } else {
    r->smin_value = 0;
    r->smax_value = 0xffffffffLL;
  }
}
} // namespace

void bounds_32_to_64(struct reg_bounds *r) {
  if (tnum_equals_const(tnum_high32(r->var_off), 0))
    assign_64_from_32(r);
  else
    set_unbounded64(r);
  sync_bounds(r);
}

void zero_extend_low32(struct reg_bounds *r) {
  r->var_off = tnum_low32(r->var_off);
  assign_64_from_32(r);
}

bool bounds_cover(const struct reg_bounds *old, const struct reg_bounds *cur) {
  return old->umin_value <= cur->umin_value && cur->umax_value <= old->umax_value &&
         old->smin_value <= cur->smin_value && cur->smax_value <= old->smax_value &&
         old->u32_min_value <= cur->u32_min_value && cur->u32_max_value <= old->u32_max_value &&
         old->s32_min_value <= cur->s32_min_value && cur->s32_max_value <= old->s32_max_value;
}
