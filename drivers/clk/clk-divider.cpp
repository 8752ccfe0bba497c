// Divider clocks: a register field divides the parent's rate (plain,
// power-of-two, divisor-valued or table-driven fields).
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/clk-provider.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "clk_reg.h"

using clk_reg::div_round_up;

namespace {

struct clk_divider *to_clk_divider(struct clk_hw *hw) { return container_of(hw, struct clk_divider, hw); }

using table_t = const struct clk_divider_table_row *;

// A row with divisor 0 ends the table. Rows whose value does not fit the field are passed over:
// with a width of 2 the mask is 3, so a row with value 4 does not count, however large its
// divisor.
unsigned int table_maxdiv(table_t table, u8 width) {
  unsigned int maxdiv = 0, mask = clk_reg::mask(width);
  for (table_t t = table; t->div; t++)
    if (t->div > maxdiv && t->val <= mask) maxdiv = t->div;
  return maxdiv;
}

// An empty table gives 0xffffffff, the starting value.
unsigned int table_mindiv(table_t table) {
  unsigned int mindiv = 0xffffffffu;
  for (table_t t = table; t->div; t++)
    if (t->div < mindiv) mindiv = t->div;
  return mindiv;
}

// 2^v, stopping at 2^31: a wider power-of-two field names divisors no
// 32-bit divisor can hold.
unsigned long pow2_div(unsigned int v) { return 1ul << (v < 31 ? v : 31); }

// The largest divisor the field can express. A width of 3 has the mask 7, which gives 7 for a
// divisor-valued field, 128 for a power-of-two field and 8 for a plain one.
unsigned long get_maxdiv(table_t table, u8 width, unsigned long flags) {
  if (flags & CLK_DIVIDER_VALUE_IS_DIVISOR) return clk_reg::mask(width);
  if (flags & CLK_DIVIDER_POW2) return pow2_div(clk_reg::mask(width));
  if (table) return table_maxdiv(table, width);
  return clk_reg::mask(width) + 1;
}

// Returns 0 for a value with no row, which cannot be mistaken for a divisor because a 0 ends the
// table.
unsigned int table_div(table_t table, unsigned int val) {
  for (table_t t = table; t->div; t++)
    if (t->val == val) return t->div;
  return 0;
}

// Turns a field value into a divisor. With a width of 3, the value 3 means 3 when divisor-valued,
// 8 as a power of two, 3 when zero means the maximum, and 4 in a plain field. The value 0 means 0,
// 1, 8 and 1 in the same order.
unsigned int get_div(table_t table, unsigned int val, unsigned long flags, u8 width) {
  if (flags & CLK_DIVIDER_VALUE_IS_DIVISOR) return val;
  if (flags & CLK_DIVIDER_POW2) return (unsigned int)pow2_div(val);
  if (flags & CLK_DIVIDER_ZERO_MEANS_MAX) return val ? val : clk_reg::mask(width) + 1;
  if (table) return table_div(table, val);
  return val + 1;
}

// The 0 returned for an unknown divisor may also be a real field value, so divider_get_val checks
// the divisor with is_valid_div beforehand.
unsigned int table_val(table_t table, unsigned int div) {
  for (table_t t = table; t->div; t++)
    if (t->div == div) return t->val;
  return 0;
}

// The inverse of get_div, testing the flags in the same order; the two have to change together.
// With a width of 3, a divisor of 8 becomes 3 as a power of two, 0 when zero means the maximum,
// and 7 in a plain field.
unsigned int get_val(table_t table, unsigned int div, unsigned long flags, u8 width) {
  if (flags & CLK_DIVIDER_VALUE_IS_DIVISOR) return div;
  if (flags & CLK_DIVIDER_POW2) return clk_reg::ilog2(div);
  if (flags & CLK_DIVIDER_ZERO_MEANS_MAX) return div == clk_reg::mask(width) + 1 ? 0 : div;
  if (table) return table_val(table, div);
  return div - 1;
}

bool table_valid_div(table_t table, unsigned int div) {
  for (table_t t = table; t->div; t++)
    if (t->div == div) return true;
  return false;
}

// Tests whether the divisor has a representation, not whether it fits the field's width.
// divider_get_val limits the value afterwards.
bool is_valid_div(table_t table, unsigned int div, unsigned long flags) {
  if (flags & CLK_DIVIDER_POW2) return clk_reg::is_pow2(div);
  if (table) return table_valid_div(table, div);
  return true;
}

// Finds the smallest table divisor not below div, whatever the order of the rows. With divisors 2,
// 4 and 8, asking for 5 gives 8. Asking for 9 gives the starting value 0x7fffffff, which
// divider_bestdiv cuts to the maximum or takes as the end of its search.
unsigned long round_up_table(table_t table, unsigned long div) {
  unsigned long up = 0x7fffffff;
  for (table_t t = table; t->div; t++) {
    if (t->div == div) return t->div;
    if (t->div < div) continue;
    if (t->div - div < up - div) up = t->div;
  }
  return up;
}

// Finds the largest table divisor not above div. With divisors 2, 4 and 8, asking for 5 gives 4,
// while asking for 1 gives 2, the smallest there is.
unsigned long round_down_table(table_t table, unsigned long div) {
  unsigned long down = table_mindiv(table);
  for (table_t t = table; t->div; t++) {
    if (t->div == div) return t->div;
    if (t->div > div) continue;
    if (div - t->div < div - down) down = t->div;
  }
  return down;
}

// Rounding the divisor up keeps the result from exceeding the request: a parent of 1000 and a
// request of 300 give 4, hence 250, where 3 would give more than 300.
unsigned long div_round_up_valid(table_t table, unsigned long parent_rate, unsigned long rate, unsigned long flags) {
  unsigned long div = (unsigned long)div_round_up(parent_rate, rate);
  if (flags & CLK_DIVIDER_POW2) div = clk_reg::roundup_pow2(div);
  if (table) div = round_up_table(table, div);
  return div;
}

unsigned long div_round_closest(table_t table, unsigned long parent_rate, unsigned long rate, unsigned long flags) {
  unsigned long up = (unsigned long)div_round_up(parent_rate, rate);
  unsigned long down = parent_rate / rate;
  if (flags & CLK_DIVIDER_POW2) {
    up = clk_reg::roundup_pow2(up);
    down = clk_reg::rounddown_pow2(down);
  } else if (table) {
    up = round_up_table(table, up);
    down = round_down_table(table, down);
  }
  // A rate above the parent's leaves no divisor below: only up remains.
  if (!up || !down) return up ? up : down;
  // Compares the rates and not the divisors, as equal steps in the divisor are not equal steps in
  // rate. For a parent of 1000 and a request of 300, 4 gives 250 and 3 gives 334; they miss by 50
  // and 34, so 3 is returned. On a tie the larger divisor, with the lower rate, wins.
  unsigned long up_rate = (unsigned long)div_round_up(parent_rate, up);
  unsigned long down_rate = (unsigned long)div_round_up(parent_rate, down);
  return (rate - up_rate) <= (down_rate - rate) ? up : down;
}

unsigned long div_round(table_t table, unsigned long parent_rate, unsigned long rate, unsigned long flags) {
  if (flags & CLK_DIVIDER_NEAREST) return div_round_closest(table, parent_rate, rate, flags);
  return div_round_up_valid(table, parent_rate, rate, flags);
}

// With CLK_DIVIDER_NEAREST the smaller distance wins on either side of the request. Otherwise a
// candidate must not exceed the request and must beat the best so far. Both comparisons are
// strict, so an equal candidate found later does not replace the earlier one.
bool is_best_div(unsigned long rate, unsigned long now, unsigned long best, unsigned long flags) {
  if (flags & CLK_DIVIDER_NEAREST) {
    unsigned long dn = rate > now ? rate - now : now - rate, db = rate > best ? rate - best : best - rate;
    return dn < db;
  }
  return now <= rate && now > best;
}

// Gives the next divisor above div that the field type allows, so that starting from 0 visits 1,
// 2, 4, 8 for powers of two. A table is visited in rising order even if its rows are not sorted.
unsigned long next_div(table_t table, unsigned long div, unsigned long flags) {
  div++;
  if (flags & CLK_DIVIDER_POW2) return clk_reg::roundup_pow2(div);
  if (table) return round_up_table(table, div);
  return div;
}

unsigned long divider_bestdiv(struct clk_hw *hw, struct clk_hw *parent, unsigned long rate,
                              unsigned long *best_parent_rate, table_t table, u8 width, unsigned long flags) {
  // The rate is used as a divisor below, so a request of 0 is handled as 1.
  if (!rate) rate = 1;
  unsigned long maxdiv = get_maxdiv(table, width, flags);
  // The parent's rate may not be changed here, so the divisor follows from it directly. It is then
  // kept between 1 and what the field can hold.
  if (!(clk_hw_get_flags(hw) & CLK_SET_RATE_PARENT)) {
    unsigned long bestdiv = div_round(table, *best_parent_rate, rate, flags);
    if (bestdiv == 0) bestdiv = 1;
    return bestdiv > maxdiv ? maxdiv : bestdiv;
  }
  // Limits the search so that rate * i cannot overflow an unsigned long.
  if (maxdiv > ~0ul / rate) maxdiv = ~0ul / rate;
  unsigned long parent_rate_saved = *best_parent_rate, bestdiv = 0, best = 0;
  for (unsigned long i = next_div(table, 0, flags); i <= maxdiv; i = next_div(table, i, flags)) {
    // For a request of 100 and a parent at 400, the divisor 4 returns here and the parent can stay
    // as it is. The saved rate is written back because an earlier divisor may have overwritten
    // *best_parent_rate.
    if (rate * i == parent_rate_saved) {
      // The parent already gives exactly what this divisor needs.
      *best_parent_rate = parent_rate_saved;
      return i;
    }
    // The parent may be unable to supply rate * i exactly, so the candidate is judged by the rate
    // it offers, divided by i.
    unsigned long parent_rate = clk_hw_round_rate(parent, rate * i);
    unsigned long now = (unsigned long)div_round_up(parent_rate, i);
    if (is_best_div(rate, now, best, flags)) {
      bestdiv = i;
      best = now;
      *best_parent_rate = parent_rate;
    }
  }
  // No divisor gave an acceptable rate, so the slowest combination is used: the largest divisor
  // with the parent asked for a rate of 1.
  if (!bestdiv) {
    bestdiv = get_maxdiv(table, width, flags);
    *best_parent_rate = clk_hw_round_rate(parent, 1);
  }
  return bestdiv;
}

} // namespace

unsigned long divider_recalc_rate(struct clk_hw *hw, unsigned long parent_rate, unsigned int val, table_t table,
                                  unsigned long flags, unsigned long width) {
  unsigned int div = get_div(table, val, flags, (u8)width);
  // A zero divisor comes from a zero in a divisor-valued field or from a value missing in the
  // table. The parent's rate is passed on undivided, with a warning unless the flags allow zero.
  if (!div) {
    WARN(!(flags & CLK_DIVIDER_ALLOW_ZERO), "%s: Zero divisor and CLK_DIVIDER_ALLOW_ZERO not set\n",
         clk_hw_get_name(hw));
    return parent_rate;
  }
  // Rounding up lets the reported rate lead back to the same divisor. 1000 divided by 3 is
  // reported as 334, and divider_get_val turns 334 into 3 again, whereas 333 would give 4.
  return (unsigned long)div_round_up(parent_rate, div);
}
EXPORT_SYMBOL(divider_recalc_rate);

long divider_round_rate_parent(struct clk_hw *hw, struct clk_hw *parent, unsigned long rate, unsigned long *prate,
                               table_t table, u8 width, unsigned long flags) {
  // This must come before the division, as divider_bestdiv may replace *prate with the parent rate
  // that belongs to the divisor it chose.
  unsigned long div = divider_bestdiv(hw, parent, rate, prate, table, width, flags);
  return (long)div_round_up(*prate, div);
}
EXPORT_SYMBOL(divider_round_rate_parent);

long divider_ro_round_rate_parent(struct clk_hw *hw, struct clk_hw *parent, unsigned long rate,
                                  unsigned long *prate, table_t table, u8 width, unsigned long flags,
                                  unsigned int val) {
  // The divisor is fixed by the field value given, so the one thing that can be adjusted is the
  // parent's rate, and that just with CLK_SET_RATE_PARENT.
  unsigned int div = get_div(table, val, flags, width);
  if (clk_hw_get_flags(hw) & CLK_SET_RATE_PARENT) {
    if (!parent) return -EINVAL;
    *prate = clk_hw_round_rate(parent, rate * div);
  }
  if (!div) return (long)*prate;  // a zero field passes the parent's rate
  return (long)div_round_up(*prate, div);
}
EXPORT_SYMBOL(divider_ro_round_rate_parent);

int divider_get_val(unsigned long rate, unsigned long parent_rate, table_t table, u8 width, unsigned long flags) {
  if (!rate) return -EINVAL;
  unsigned int div = (unsigned int)div_round_up(parent_rate, rate);
  // A parent rate of 0 makes the divisor 0, which has no power-of-two exponent.
  if (!div && (flags & CLK_DIVIDER_POW2)) return -EINVAL;
  if (!is_valid_div(table, div, flags)) return -EINVAL;
  unsigned int value = get_val(table, div, flags, width);
  unsigned int mask = clk_reg::mask(width);
  // A divisor too large for the field becomes the field's highest value instead of an error. In a
  // plain field of width 3, a parent of 1000 and a request of 50 need 20, value 19, which is cut
  // to 7 and so divides by 8.
  return (int)(value < mask ? value : mask);
}
EXPORT_SYMBOL(divider_get_val);

namespace {

unsigned int divider_field(struct clk_divider *divider) {
  u32 reg = clk_reg::read(divider->reg, divider->flags & CLK_DIVIDER_BE_REG);
  return (reg >> divider->shift) & clk_reg::mask(divider->width);
}

unsigned long clk_divider_recalc_rate(struct clk_hw *hw, unsigned long parent_rate) {
  struct clk_divider *divider = to_clk_divider(hw);
  return divider_recalc_rate(hw, parent_rate, divider_field(divider), divider->table, divider->flags,
                             divider->width);
}

long clk_divider_round_rate(struct clk_hw *hw, unsigned long rate, unsigned long *prate) {
  struct clk_divider *divider = to_clk_divider(hw);
  // A read-only divider is rounded with the divisor now in the register, while a writable one
  // searches for the best divisor.
  if (divider->flags & CLK_DIVIDER_RO)
    return divider_ro_round_rate_parent(hw, clk_hw_get_parent(hw), rate, prate, divider->table, divider->width,
                                        divider->flags, divider_field(divider));
  return divider_round_rate_parent(hw, clk_hw_get_parent(hw), rate, prate, divider->table, divider->width,
                                   divider->flags);
}

int clk_divider_set_rate(struct clk_hw *hw, unsigned long rate, unsigned long parent_rate) {
  struct clk_divider *divider = to_clk_divider(hw);
  // The value is worked out before the lock is taken, so a rate that cannot be met returns without
  // touching the register.
  int value = divider_get_val(rate, parent_rate, divider->table, divider->width, divider->flags);
  if (value < 0) return value;
  bool big_endian = divider->flags & CLK_DIVIDER_BE_REG;
  u32 mask = clk_reg::mask(divider->width);
  // Held from the read to the write, so that a change made to other fields of the register under
  // the same lock is not lost.
  clk_reg::lock_guard g(divider->lock);
  u32 val;
  // In this layout the upper 16 bits say which of the lower bits a write changes, so no read is
  // needed. For a width of 3, a shift of 4 and a value of 5, the word written is 0x700050.
  if (divider->flags & CLK_DIVIDER_UPPER_MASK_WRITE) {
    val = mask << (divider->shift + 16);
  } else {
    val = clk_reg::read(divider->reg, big_endian);
    val &= ~(mask << divider->shift);
  }
  val |= (u32)value << divider->shift;
  clk_reg::write(val, divider->reg, big_endian);
  return 0;
}

} // namespace

const struct clk_provider_ops clk_divider_ops = {
    .recalc_rate = clk_divider_recalc_rate,
    .round_rate = clk_divider_round_rate,
    .set_rate = clk_divider_set_rate,
};
EXPORT_SYMBOL(clk_divider_ops);

// Leaving out set_rate is what makes a divider read-only to the clock code;
// __clk_hw_register_divider selects this table for CLK_DIVIDER_RO.
const struct clk_provider_ops clk_divider_ro_ops = {
    .recalc_rate = clk_divider_recalc_rate,
    .round_rate = clk_divider_round_rate,
};
EXPORT_SYMBOL(clk_divider_ro_ops);

struct clk_hw *__clk_hw_register_divider(struct device *dev, void *node, const char *name, const char *parent_name,
                                         const struct clk_hw *parent_hw, const struct clk_parent_desc *parent_data,
                                         unsigned long flags, void *reg, u8 shift, u8 width, u8 clk_divider_flags,
                                         table_t table, spinlock_t *lock) {
  // The field must lie within the lower 16 bits, since the upper half holds its write mask. A
  // shift of 12 leaves room for a width of 4, but not 5.
  if ((clk_divider_flags & CLK_DIVIDER_UPPER_MASK_WRITE) && width + shift > 16) {
    pr_warn("divider value exceeds LOWORD field\n");
    return (struct clk_hw *)ERR_PTR(-EINVAL);
  }
  auto *div = (struct clk_divider *)kzalloc(sizeof(struct clk_divider), GFP_KERNEL);
  if (!div) return (struct clk_hw *)ERR_PTR(-ENOMEM);
  struct clk_init_desc init = {};
  init.name = name;
  init.ops = (clk_divider_flags & CLK_DIVIDER_RO) ? &clk_divider_ro_ops : &clk_divider_ops;
  init.flags = flags;
  // These take the addresses of the function's own parameters, so like init itself they are valid
  // just until this function returns.
  init.parent_names = parent_name ? &parent_name : nullptr;
  init.parent_hws = parent_hw ? &parent_hw : nullptr;
  init.parent_data = parent_data;
  init.num_parents = (parent_name || parent_hw || parent_data) ? 1 : 0;
  div->reg = reg;
  div->shift = shift;
  div->width = width;
  div->flags = clk_divider_flags;
  div->lock = lock;
  div->table = table;
  div->hw.init = &init;
  // The node is used for registration only when there is no device; a device takes precedence if
  // both are given.
  int ret = (dev || !node) ? clk_hw_register(dev, &div->hw) : of_clk_hw_register(node, &div->hw);
  if (ret) {
    kfree(div);
    return (struct clk_hw *)ERR_PTR(ret);
  }
  return &div->hw;
}
EXPORT_SYMBOL(__clk_hw_register_divider);

struct clk *clk_register_divider_table(struct device *dev, const char *name, const char *parent_name,
                                       unsigned long flags, void *reg, u8 shift, u8 width, u8 clk_divider_flags,
                                       table_t table, spinlock_t *lock) {
  struct clk_hw *hw = __clk_hw_register_divider(dev, nullptr, name, parent_name, nullptr, nullptr, flags, reg, shift,
                                                width, clk_divider_flags, table, lock);
  return IS_ERR(hw) ? (struct clk *)hw : hw->clk;
}
EXPORT_SYMBOL(clk_register_divider_table);

void clk_hw_unregister_divider(struct clk_hw *hw) {
  clk_hw_unregister(hw);
  // Freed after unregistering, because the hw that clk_hw_unregister works on is part of this
  // allocation.
  kfree(to_clk_divider(hw));
}
EXPORT_SYMBOL(clk_hw_unregister_divider);

void clk_unregister_divider(struct clk *clk) {
  // The hw has to be looked up while the handle is still valid, before clk_unregister. A handle
  // without one is ignored.
  struct clk_hw *hw = __clk_get_hw(clk);
  if (!hw) return;
  clk_unregister(clk);
  kfree(to_clk_divider(hw));
}
EXPORT_SYMBOL(clk_unregister_divider);
