// Tracked numbers: a 64-bit value whose bits are each known (0 or 1) or
// unknown, and the bounds of one verifier register kept consistent with it.
#pragma once

#include "nolvo/types.h"

struct tnum {
  u64 value;  // known bits; unknown bits are 0 here
  u64 mask;   // 1 for every unknown bit
};

inline constexpr struct tnum tnum_unknown = {0, ~0ULL};

static inline struct tnum tnum_constant(u64 c) { return {c, 0}; }
static inline bool tnum_is_const(struct tnum a) { return a.mask == 0; }
static inline bool tnum_is_unknown(struct tnum a) { return a.mask == ~0ULL; }
static inline bool tnum_equals_const(struct tnum a, u64 c) { return a.mask == 0 && a.value == c; }

struct tnum tnum_span(u64 min, u64 max);
struct tnum tnum_shl(struct tnum a, u8 n);
struct tnum tnum_shr(struct tnum a, u8 n);
struct tnum tnum_sar(struct tnum a, u8 n, u8 width);
struct tnum tnum_add(struct tnum a, struct tnum b);
struct tnum tnum_sub(struct tnum a, struct tnum b);
struct tnum tnum_and(struct tnum a, struct tnum b);
struct tnum tnum_or(struct tnum a, struct tnum b);
struct tnum tnum_xor(struct tnum a, struct tnum b);
struct tnum tnum_mul(struct tnum a, struct tnum b);
struct tnum tnum_meet(struct tnum a, struct tnum b);
struct tnum tnum_truncate(struct tnum a, u8 size);
bool tnum_aligned(struct tnum a, u64 size);
bool tnum_contains(struct tnum a, struct tnum b);
static inline struct tnum tnum_low32(struct tnum a) { return tnum_truncate(a, 4); }
static inline struct tnum tnum_high32(struct tnum a) { return {a.value & ~0xffffffffULL, a.mask & ~0xffffffffULL}; }
struct tnum tnum_with_low32(struct tnum a, u32 c);
// "(value; mask)" in hexadecimal; returns what the formatter returns.
int tnum_strn(char *buf, size_t size, struct tnum a);
// 64 characters "x", "1" or "0", most significant bit first.
int tnum_bits_text(char *buf, size_t size, struct tnum a);

// The numeric views of one scalar beside its tracked number.
struct reg_bounds {
  struct tnum var_off;
  s64 smin_value, smax_value;
  u64 umin_value, umax_value;
  s32 s32_min_value, s32_max_value;
  u32 u32_min_value, u32_max_value;
};

void set_unbounded(struct reg_bounds *r);
void set_unbounded64(struct reg_bounds *r);
void set_unbounded32(struct reg_bounds *r);
void bounds_from_tnum(struct reg_bounds *r);
void sync_bounds(struct reg_bounds *r);
void bounds_64_to_32(struct reg_bounds *r);
void bounds_32_to_64(struct reg_bounds *r);
void zero_extend_low32(struct reg_bounds *r);
bool bounds_cover(const struct reg_bounds *old, const struct reg_bounds *cur);
