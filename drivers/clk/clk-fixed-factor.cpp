// Fixed-factor clocks: the parent's rate times mult over div.
#include "nolvo/kernel.h"
#include "nolvo/clk-provider.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/math64.h"
#include "nolvo/slab.h"

namespace {

// Scales a parent's rate by a constant ratio held in memory, with no register behind it. The
// framework enters through the ops table with a clk_hw, and the recalc and round callbacks step
// from it to the enclosing clk_fixed_factor for mult and div. Both registration calls share
// register_factor, which allocates that wrapper; the unregister calls free it only after the clock
// has been unregistered.
struct clk_fixed_factor *to_clk_fixed_factor(struct clk_hw *hw) {
  return container_of(hw, struct clk_fixed_factor, hw);
}

// Multiplies in 64 bits before dividing, so a product above 32 bits still fits: 24000000 * 3 / 2
// gives 36000000. A zero div reports a rate of 0 instead of reaching the division.
unsigned long clk_factor_recalc_rate(struct clk_hw *hw, unsigned long parent_rate) {
  struct clk_fixed_factor *fix = to_clk_fixed_factor(hw);
  if (!fix->div) return 0;
  return (unsigned long)div_u64((u64)parent_rate * fix->mult, fix->div);
}

long clk_factor_round_rate(struct clk_hw *hw, unsigned long rate, unsigned long *prate) {
  struct clk_fixed_factor *fix = to_clk_fixed_factor(hw);
  if (!fix->div || !fix->mult) return -EINVAL;
  if (clk_hw_get_flags(hw) & CLK_SET_RATE_PARENT) {
    // Works the ratio backwards to find a parent rate: for rate 100 with mult 3 and div 2 it asks
    // for 33 * 2 = 66, and if the parent grants 66 the result is 66 / 2 * 3 = 99.
    unsigned long best_parent = (rate / fix->mult) * fix->div;
    *prate = clk_hw_round_rate(clk_hw_get_parent(hw), best_parent);
  }
  return (long)((*prate / fix->div) * fix->mult);
}

// The factor is fixed: the parent already carries the change.
int clk_factor_set_rate(struct clk_hw *, unsigned long, unsigned long) { return 0; }

struct clk_hw *register_factor(struct device *dev, const char *name, const char *parent_name, unsigned long flags,
                               unsigned int mult, unsigned int div) {
  auto *fix = (struct clk_fixed_factor *)kzalloc(sizeof(struct clk_fixed_factor), GFP_KERNEL);
  if (!fix) return (struct clk_hw *)ERR_PTR(-ENOMEM);
  fix->mult = mult;
  fix->div = div;
  struct clk_parent_desc pdata = {nullptr, nullptr, nullptr, -1};
  struct clk_init_desc init = {};
  init.name = name;
  init.ops = &clk_fixed_factor_ops;
  init.flags = flags;
  if (parent_name)
    init.parent_names = &parent_name;
  else
    init.parent_data = &pdata;
  init.num_parents = 1;
  // init, and the parent name or pdata it points to, live in this stack frame, so hw.init can be
  // followed only until this function returns.
  fix->hw.init = &init;
  int ret = clk_hw_register(dev, &fix->hw);
  if (ret) {
    kfree(fix);
    return (struct clk_hw *)ERR_PTR(ret);
  }
  return &fix->hw;
}

} // namespace

const struct clk_provider_ops clk_fixed_factor_ops = {
    .recalc_rate = clk_factor_recalc_rate,
    .round_rate = clk_factor_round_rate,
    .set_rate = clk_factor_set_rate,
};
EXPORT_SYMBOL(clk_fixed_factor_ops);

struct clk_hw *clk_hw_register_fixed_factor(struct device *dev, const char *name, const char *parent_name,
                                            unsigned long flags, unsigned int mult, unsigned int div) {
  return register_factor(dev, name, parent_name, flags, mult, div);
}
EXPORT_SYMBOL(clk_hw_register_fixed_factor);

struct clk *clk_register_fixed_factor(struct device *dev, const char *name, const char *parent_name,
                                      unsigned long flags, unsigned int mult, unsigned int div) {
  struct clk_hw *hw = register_factor(dev, name, parent_name, flags, mult, div);
  return IS_ERR(hw) ? (struct clk *)hw : hw->clk;
}
EXPORT_SYMBOL(clk_register_fixed_factor);

void clk_hw_unregister_fixed_factor(struct clk_hw *hw) {
  clk_hw_unregister(hw);
  kfree(to_clk_fixed_factor(hw));
}
EXPORT_SYMBOL(clk_hw_unregister_fixed_factor);

void clk_unregister_fixed_factor(struct clk *clk) {
  // The wrapper is reached through hw, so hw has to be fetched while clk is still registered.
  struct clk_hw *hw = __clk_get_hw(clk);
  if (!hw) return;
  clk_unregister(clk);
  kfree(to_clk_fixed_factor(hw));
}
EXPORT_SYMBOL(clk_unregister_fixed_factor);
