// The verifier's arithmetic on two scalars: signed and unsigned bounds of
// both widths tracked beside the tracked number, with every overflow
// widening the bounds to the full range.
#include "nolvo/bpf_verifier.h"
#include "nolvo/errno.h"
#include "nolvo/limits.h"

namespace {

// Leaves var_off alone, so a caller that drops the 32-bit ranges must set the known bits itself.
void full32(struct reg_bounds *b) {
  b->s32_min_value = S32_MIN;
  b->s32_max_value = S32_MAX;
  b->u32_min_value = 0;
  b->u32_max_value = U32_MAX;
}

// The 32-bit shifts use this as well: they stop tracking the upper half, and scalar_alu then calls
// zero_extend_low32 before the bounds are used again.
void full64(struct reg_bounds *b) {
  b->smin_value = S64_MIN;
  b->smax_value = S64_MAX;
  b->umin_value = 0;
  b->umax_value = U64_MAX;
}

// True when the operand's bounds disagree: a minimum above its maximum, or known bits that name
// one number while a range still spans several. A constant 5 in var_off with umin_value 4 and
// umax_value 5 is refused, and scalar_alu then gives up on the result instead of computing from
// it. Just the width of the operation is examined.
bool invalid_source(const struct reg_bounds *s, bool alu32) {
  if (alu32) {
    bool known = tnum_is_const(tnum_low32(s->var_off));
    return (known && (s->s32_min_value != s->s32_max_value || s->u32_min_value != s->u32_max_value)) ||
           s->s32_min_value > s->s32_max_value || s->u32_min_value > s->u32_max_value;
  }
  bool known = tnum_is_const(s->var_off);
  return (known && (s->smin_value != s->smax_value || s->umin_value != s->umax_value)) ||
         s->smin_value > s->smax_value || s->umin_value > s->umax_value;
}

// Minimum adds to minimum and maximum to maximum. Each of the four ranges is judged on its own, so
// an overflow in one leaves the others precise. With u32 ranges [1, 2] and [3, 0xffffffff] the
// upper sum wraps to 1, which is below 2, and the u32 range alone is widened.
void add_bounds(struct reg_bounds *d, const struct reg_bounds *s) {
  s32 a, b;
  if (__builtin_add_overflow(d->s32_min_value, s->s32_min_value, &a) ||
      __builtin_add_overflow(d->s32_max_value, s->s32_max_value, &b)) {
    d->s32_min_value = S32_MIN;
    d->s32_max_value = S32_MAX;
  } else {
    d->s32_min_value = a;
    d->s32_max_value = b;
  }
  // Unsigned sums wrap silently; a sum smaller than one of its addends shows that a carry was
  // lost.
  u32 ua = d->u32_min_value + s->u32_min_value, ub = d->u32_max_value + s->u32_max_value;
  if (ua < d->u32_min_value || ub < d->u32_max_value) {
    d->u32_min_value = 0;
    d->u32_max_value = U32_MAX;
  } else {
    d->u32_min_value = ua;
    d->u32_max_value = ub;
  }
  s64 la, lb;
  if (__builtin_add_overflow(d->smin_value, s->smin_value, &la) ||
      __builtin_add_overflow(d->smax_value, s->smax_value, &lb)) {
    d->smin_value = S64_MIN;
    d->smax_value = S64_MAX;
  } else {
    d->smin_value = la;
    d->smax_value = lb;
  }
  u64 va = d->umin_value + s->umin_value, vb = d->umax_value + s->umax_value;
  if (va < d->umin_value || vb < d->umax_value) {
    d->umin_value = 0;
    d->umax_value = U64_MAX;
  } else {
    d->umin_value = va;
    d->umax_value = vb;
  }
  d->var_off = tnum_add(d->var_off, s->var_off);
}

// The ends cross: the smallest difference is the least minuend less the greatest subtrahend, so
// [10, 20] minus [1, 5] gives [5, 19].
void sub_bounds(struct reg_bounds *d, const struct reg_bounds *s) {
  s32 a, b;
  if (__builtin_sub_overflow(d->s32_min_value, s->s32_max_value, &a) ||
      __builtin_sub_overflow(d->s32_max_value, s->s32_min_value, &b)) {
    d->s32_min_value = S32_MIN;
    d->s32_max_value = S32_MAX;
  } else {
    d->s32_min_value = a;
    d->s32_max_value = b;
  }
  // One test covers both ends. If the minimum of d is at least the maximum of s, then with ordered
  // ranges the maximum of d is also at least the minimum of s, and neither subtraction can borrow.
  if (d->u32_min_value < s->u32_max_value) {
    d->u32_min_value = 0;
    d->u32_max_value = U32_MAX;
  } else {
    d->u32_min_value -= s->u32_max_value;
    d->u32_max_value -= s->u32_min_value;
  }
  s64 la, lb;
  if (__builtin_sub_overflow(d->smin_value, s->smax_value, &la) ||
      __builtin_sub_overflow(d->smax_value, s->smin_value, &lb)) {
    d->smin_value = S64_MIN;
    d->smax_value = S64_MAX;
  } else {
    d->smin_value = la;
    d->smax_value = lb;
  }
  if (d->umin_value < s->umax_value) {
    d->umin_value = 0;
    d->umax_value = U64_MAX;
  } else {
    d->umin_value -= s->umax_value;
    d->umax_value -= s->umin_value;
  }
  d->var_off = tnum_sub(d->var_off, s->var_off);
}

void mul_bounds(struct reg_bounds *d, const struct reg_bounds *s) {
  d->var_off = tnum_mul(d->var_off, s->var_off);
  // Both factors must be non-negative and fit in half the width. 0xffff * 0xffff is 0xfffe0001,
  // which still fits in a u32; larger factors could wrap.
  if (d->s32_min_value < 0 || s->s32_min_value < 0 || d->u32_max_value > 0xffff || s->u32_max_value > 0xffff) {
    full32(d);
  } else {
    d->u32_min_value *= s->u32_min_value;
    d->u32_max_value *= s->u32_max_value;
    // A product may fit the unsigned type and still set the sign bit: 0xc000 * 0xc000 is
    // 0x90000000. The signed range is then given up while the unsigned one stays.
    if (d->u32_max_value > (u32)S32_MAX) {
      d->s32_min_value = S32_MIN;
      d->s32_max_value = S32_MAX;
    } else {
      d->s32_min_value = (s32)d->u32_min_value;
      d->s32_max_value = (s32)d->u32_max_value;
    }
  }
  if (d->smin_value < 0 || s->smin_value < 0 || d->umax_value > U32_MAX || s->umax_value > U32_MAX) {
    full64(d);
  } else {
    d->umin_value *= s->umin_value;
    d->umax_value *= s->umax_value;
    if (d->umax_value > (u64)S64_MAX) {
      d->smin_value = S64_MIN;
      d->smax_value = S64_MAX;
    } else {
      d->smin_value = (s64)d->umin_value;
      d->smax_value = (s64)d->umax_value;
    }
  }
}

enum class bitop { AND, OR, XOR };

// AND, OR and XOR: the unsigned bounds from the known bits, the signed ones
// equal to them when neither operand may be negative.
void bit_bounds(struct reg_bounds *d, const struct reg_bounds *s, bitop op) {
  struct tnum t = op == bitop::AND ? tnum_and(d->var_off, s->var_off)
                  : op == bitop::OR ? tnum_or(d->var_off, s->var_off)
                                    : tnum_xor(d->var_off, s->var_off);
  struct tnum t32 = tnum_low32(t);
  // Two non-negative operands have clear sign bits, and AND, OR and XOR all keep a clear bit
  // clear, so the signed range may then copy the unsigned one.
  bool nonneg32 = d->s32_min_value >= 0 && s->s32_min_value >= 0, nonneg64 = d->smin_value >= 0 && s->smin_value >= 0;
  // With the unknown bits all zero the result is value, with all of them one it is value | mask:
  // value 4 and mask 3 give [4, 7]. XOR keeps both limits, while AND and OR each replace one.
  u32 lo32 = (u32)t32.value, hi32 = (u32)(t32.value | t32.mask);
  u64 lo = t.value, hi = t.value | t.mask;
  if (op == bitop::AND) {
    // AND can't exceed either operand, so the smaller of the two maximums bounds the result.
    hi32 = d->u32_max_value < s->u32_max_value ? d->u32_max_value : s->u32_max_value;
    hi = d->umax_value < s->umax_value ? d->umax_value : s->umax_value;
  } else if (op == bitop::OR) {
    // OR can't clear a bit of either operand, so the result is at least the larger of the two
    // minimums.
    lo32 = d->u32_min_value > s->u32_min_value ? d->u32_min_value : s->u32_min_value;
    lo = d->umin_value > s->umin_value ? d->umin_value : s->umin_value;
  }
  d->u32_min_value = lo32;
  d->u32_max_value = hi32;
  if (nonneg32 && hi32 <= (u32)S32_MAX) {
    d->s32_min_value = (s32)lo32;
    d->s32_max_value = (s32)hi32;
  } else {
    d->s32_min_value = S32_MIN;
    d->s32_max_value = S32_MAX;
  }
  d->umin_value = lo;
  d->umax_value = hi;
  if (nonneg64 && hi <= (u64)S64_MAX) {
    d->smin_value = (s64)lo;
    d->smax_value = (s64)hi;
  } else {
    d->smin_value = S64_MIN;
    d->smax_value = S64_MAX;
  }
  d->var_off = t;
}

// Serves both instruction widths. The signed range is dropped because bits may move into the sign
// position. The unsigned one survives up to a maximum of 1 << (31 - k): for k = 4 that is 1 << 27,
// which shifts to 1 << 31 and still fits.
void lsh32_bounds(struct reg_bounds *d, u32 k) {
  d->s32_min_value = S32_MIN;
  d->s32_max_value = S32_MAX;
  // A 64-bit shift may pass a k of up to 63; testing k > 31 first keeps 31 - k from wrapping.
  if (k > 31 || d->u32_max_value > (1u << (31 - k))) {
    d->u32_min_value = 0;
    d->u32_max_value = U32_MAX;
  } else {
    d->u32_min_value <<= k;
    d->u32_max_value <<= k;
  }
}

// The count must be below the operand width, which scalar_alu checks first; otherwise 63 - k and
// the shifts here would be undefined. A logical right shift keeps unsigned order and an arithmetic
// one keeps signed order, so each keeps that range and drops the other.
void shift_bounds(struct reg_bounds *d, u8 op, u32 k, bool alu32) {
  if (op == BPF_LSH) {
    if (alu32) {
      lsh32_bounds(d, k);
      d->var_off = tnum_low32(tnum_shl(tnum_low32(d->var_off), (u8)k));
      full64(d);
      return;
    }
    // A shift by exactly 32 moves the low half into the upper one, so a non-negative s32_max_value
    // of 5 becomes 5 << 32. This has to run before lsh32_bounds, which overwrites the s32 limits.
    d->smax_value = (k == 32 && d->s32_max_value >= 0) ? (s64)d->s32_max_value << 32 : S64_MAX;
    d->smin_value = (k == 32 && d->s32_min_value >= 0) ? (s64)d->s32_min_value << 32 : S64_MIN;
    if (d->umax_value > (1ULL << (63 - k))) {
      d->umin_value = 0;
      d->umax_value = U64_MAX;
    } else {
      d->umin_value <<= k;
      d->umax_value <<= k;
    }
    lsh32_bounds(d, k);
    d->var_off = tnum_shl(d->var_off, (u8)k);
    return;
  }
  if (op == BPF_RSH) {
    if (alu32) {
      d->s32_min_value = S32_MIN;
      d->s32_max_value = S32_MAX;
      // The upper half is cut off before the shift, or its bits would slide down into the 32-bit
      // result.
      d->var_off = tnum_low32(tnum_shr(tnum_low32(d->var_off), (u8)k));
      d->u32_min_value >>= k;
      d->u32_max_value >>= k;
      full64(d);
      return;
    }
    d->smin_value = S64_MIN;
    d->smax_value = S64_MAX;
    d->var_off = tnum_shr(d->var_off, (u8)k);
    d->umin_value >>= k;
    d->umax_value >>= k;
    // Bits of the upper half have moved down, so the old 32-bit ranges no longer describe the low
    // half.
    full32(d);
    return;
  }
  if (alu32) {
    d->s32_min_value >>= k;
    d->s32_max_value >>= k;
    d->var_off = tnum_sar(tnum_low32(d->var_off), (u8)k, 32);
    d->u32_min_value = 0;
    d->u32_max_value = U32_MAX;
    full64(d);
    return;
  }
  d->smin_value >>= k;
  d->smax_value >>= k;
  d->var_off = tnum_sar(d->var_off, (u8)k, 64);
  d->umin_value = 0;
  d->umax_value = U64_MAX;
  full32(d);
}

} // namespace

// Applies one instruction to dst in place, with src_reg as the source, or the immediate when
// src_reg is null. The source bounds are copied first, so r1 += r1 works although the helpers
// overwrite d while still reading s. Each path returns 0: a result that can't be tracked becomes
// unknown, not an error.
int scalar_alu(struct verify_env *env, const struct bpf_insn *insn, struct tracked_reg *dst,
               const struct tracked_reg *src_reg) {
  bool alu32 = (insn->code & 0x07) == BPF_ALU;
  u8 op = insn->code & 0xf0;
  struct reg_bounds s;
  if (src_reg) {
    s = src_reg->b;
  } else {
    // The immediate, sign-extended, as a known scalar.
    struct tracked_reg k = {};
    set_reg_const(&k, (u64)(s64)insn->imm);
    s = k.b;
  }
  bool known = alu32 ? tnum_is_const(tnum_low32(s.var_off)) : tnum_is_const(s.var_off);
  // ADD, SUB and AND accept a source known just as a range; the other operators go on with a known
  // number or not at all.
  if (invalid_source(&s, alu32) || (!known && op != BPF_ADD && op != BPF_SUB && op != BPF_AND)) {
    reg_set_unknown(env, dst);
    return 0;
  }
  struct reg_bounds *d = &dst->b;
  switch (op) {
  case BPF_ADD: add_bounds(d, &s); break;
  case BPF_SUB: sub_bounds(d, &s); break;
  case BPF_MUL: mul_bounds(d, &s); break;
  case BPF_AND: bit_bounds(d, &s, bitop::AND); break;
  case BPF_OR: bit_bounds(d, &s, bitop::OR); break;
  case BPF_XOR: bit_bounds(d, &s, bitop::XOR); break;
  case BPF_LSH:
  case BPF_RSH:
  case BPF_ARSH:
    // A count that may reach the width leaves the result undefined: the
    // machine does not reduce it, so nothing is known of the result.
    if (s.umax_value >= (alu32 ? 32u : 64u)) {
      reg_set_unknown(env, dst);
      break;
    }
    shift_bounds(d, op, (u32)s.umax_value, alu32);
    break;
  default:
    reg_set_unknown(env, dst);
    break;
  }
  // A 32-bit instruction zeroes the upper half of its register, so the 64-bit bounds are redone
  // from the low half before sync_bounds runs over both widths.
  if (alu32) zero_extend_low32(d);
  sync_bounds(d);
  return 0;
}
