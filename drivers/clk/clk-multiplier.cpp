// Multiplier clocks: a register field multiplies the parent's rate.
#include "nolvo/kernel.h"
#include "nolvo/clk-provider.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "clk_reg.h"

namespace {

// Multiplies the parent's rate by a number kept in a register field. Rounding lets bestmult choose
// a factor, and possibly a new parent rate, without writing anything; setting the rate derives the
// factor again from the final parent rate and stores it under mult->lock. Recalculation reads the
// field back.
struct clk_multiplier *to_clk_multiplier(struct clk_hw *hw) { return container_of(hw, struct clk_multiplier, hw); }

unsigned long clk_multiplier_recalc_rate(struct clk_hw *hw, unsigned long parent_rate) {
  struct clk_multiplier *mult = to_clk_multiplier(hw);
  // Shifts down before masking, so the mask is unshifted: 0x50 with shift 4 and width 3 gives 5.
  unsigned long val = (clk_reg::read(mult->reg, mult->flags & CLK_MULT_BE_REG) >> mult->shift) &
                      clk_reg::mask(mult->width);
  // On hardware where zero means bypass, the parent's rate passes through unchanged, as with a
  // factor of 1.
  if (!val && (mult->flags & CLK_MULT_ZERO_IS_BYPASS)) val = 1;
  return parent_rate * val;
}

// In nearest mode the smaller distance wins, on either side of the target. Otherwise a candidate
// must reach the target and undercut the best so far: for rate 100 and best 120, 110 wins and 90
// does not. Ties keep the earlier choice.
bool is_best_rate(unsigned long rate, unsigned long new_rate, unsigned long best, unsigned long flags) {
  if (flags & CLK_MULT_NEAREST) {
    unsigned long dn = rate > new_rate ? rate - new_rate : new_rate - rate;
    unsigned long db = rate > best ? rate - best : best - rate;
    return dn < db;
  }
  return new_rate >= rate && new_rate < best;
}

unsigned long bestmult(struct clk_hw *hw, unsigned long rate, unsigned long *best_parent_rate, u8 width,
                       unsigned long flags) {
  struct clk_hw *parent = clk_hw_get_parent(hw);
  unsigned long orig_parent_rate = *best_parent_rate;
  unsigned long maxmult = clk_reg::mask(width);
  // With a fixed parent only the factor can vary, and it is rounded down: rate 100 from parent 30
  // gives 3, then is capped at the field's maximum.
  if (!(clk_hw_get_flags(hw) & CLK_SET_RATE_PARENT)) {
    unsigned long bestmult = orig_parent_rate ? rate / orig_parent_rate : 0;
    if (!bestmult && !(flags & CLK_MULT_ZERO_IS_BYPASS)) bestmult = 1;
    return bestmult > maxmult ? maxmult : bestmult;
  }
  unsigned long best = 0xffffffffu, bestm = 0;
  for (unsigned long i = 1; i < maxmult; i++) {
    if (rate == orig_parent_rate * i) {
      *best_parent_rate = orig_parent_rate;  // exact: the parent stays
      return i;
    }
    // Each factor is tried with the parent rate it would need: for rate 100 and factor 3 the
    // parent is asked for 33, and if it grants that the candidate is 99.
    unsigned long parent_rate = clk_hw_round_rate(parent, rate / i);
    unsigned long now = parent_rate * i;
    if (is_best_rate(rate, now, best, flags)) {
      bestm = i;
      best = now;
      *best_parent_rate = parent_rate;
    }
  }
  return bestm;
}

long clk_multiplier_round_rate(struct clk_hw *hw, unsigned long rate, unsigned long *parent_rate) {
  struct clk_multiplier *mult = to_clk_multiplier(hw);
  unsigned long factor = bestmult(hw, rate, parent_rate, mult->width, mult->flags);
  return (long)(*parent_rate * factor);
}

int clk_multiplier_set_rate(struct clk_hw *hw, unsigned long rate, unsigned long parent_rate) {
  struct clk_multiplier *mult = to_clk_multiplier(hw);
  if (!parent_rate) return -EINVAL;
  // Adding half the parent rate rounds to the nearest factor: rate 110 from parent 30 gives 125 /
  // 30 = 4, against 3 when rounding down.
  unsigned long factor = (mult->flags & CLK_MULT_NEAREST) ? (rate + parent_rate / 2) / parent_rate
                                                          : rate / parent_rate;
  bool big_endian = mult->flags & CLK_MULT_BE_REG;
  u32 mask = clk_reg::mask(mult->width);
  clk_reg::lock_guard g(mult->lock);
  u32 val = clk_reg::read(mult->reg, big_endian);
  val &= ~(mask << mult->shift);
  // Masking the factor keeps excess bits from spilling into neighbouring fields.
  val |= ((u32)factor & mask) << mult->shift;
  clk_reg::write(val, mult->reg, big_endian);
  return 0;
}

} // namespace

const struct clk_provider_ops clk_multiplier_ops = {
    .recalc_rate = clk_multiplier_recalc_rate,
    .round_rate = clk_multiplier_round_rate,
    .set_rate = clk_multiplier_set_rate,
};
EXPORT_SYMBOL(clk_multiplier_ops);
