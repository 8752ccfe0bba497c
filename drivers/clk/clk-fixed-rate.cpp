// Fixed-rate clocks: a rate (and accuracy) that never changes.
#include "nolvo/kernel.h"
#include "nolvo/clk-provider.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/slab.h"

namespace {

// Serves clocks whose rate is a stored number, so the rate callback ignores its parent argument.
// All registration goes through __clk_hw_register_fixed_rate, which fills a heap-allocated
// clk_fixed_rate before handing its embedded clk_hw to the framework; the callbacks later recover
// the wrapper from that clk_hw. The two unregister calls end its life, first unregistering the
// clock and then freeing the memory.
struct clk_fixed_rate *to_clk_fixed_rate(struct clk_hw *hw) { return container_of(hw, struct clk_fixed_rate, hw); }

unsigned long clk_fixed_rate_recalc_rate(struct clk_hw *hw, unsigned long) { return to_clk_fixed_rate(hw)->fixed_rate; }

// The flag decides whose accuracy counts: with CLK_FIXED_USE_PARENT_ACCURACY set the parent's
// value passes straight through and the stored fixed_accuracy is ignored.
unsigned long clk_fixed_rate_recalc_accuracy(struct clk_hw *hw, unsigned long parent_accuracy) {
  struct clk_fixed_rate *fixed = to_clk_fixed_rate(hw);
  if (fixed->flags & CLK_FIXED_USE_PARENT_ACCURACY) return parent_accuracy;
  return fixed->fixed_accuracy;
}

} // namespace

const struct clk_provider_ops clk_fixed_rate_ops = {
    .recalc_rate = clk_fixed_rate_recalc_rate,
    .recalc_accuracy = clk_fixed_rate_recalc_accuracy,
};
EXPORT_SYMBOL(clk_fixed_rate_ops);

struct clk_hw *__clk_hw_register_fixed_rate(struct device *dev, void *node, const char *name,
                                            const char *parent_name, const struct clk_hw *parent_hw,
                                            const struct clk_parent_desc *parent_data, unsigned long flags,
                                            unsigned long fixed_rate, unsigned long fixed_accuracy,
                                            unsigned long clk_fixed_flags) {
  auto *fixed = (struct clk_fixed_rate *)kzalloc(sizeof(struct clk_fixed_rate), GFP_KERNEL);
  if (!fixed) return (struct clk_hw *)ERR_PTR(-ENOMEM);
  struct clk_init_desc init = {};
  init.name = name;
  init.ops = &clk_fixed_rate_ops;
  init.flags = flags;
  init.parent_names = parent_name ? &parent_name : nullptr;
  init.parent_hws = parent_hw ? &parent_hw : nullptr;
  init.parent_data = parent_data;
  // A name, a clk_hw or a description each suffice to give the clock its one parent; with none of
  // them it is registered as a root with zero parents.
  init.num_parents = (parent_name || parent_hw || parent_data) ? 1 : 0;
  // Only the low eight bits survive the cast, so 0x101 would be stored as 0x01; flags for this
  // field have to fit in a u8.
  fixed->flags = (u8)clk_fixed_flags;
  fixed->fixed_rate = fixed_rate;
  fixed->fixed_accuracy = fixed_accuracy;
  fixed->hw.init = &init;
  struct clk_hw *hw = &fixed->hw;
  // A device takes precedence: node is used only when dev is null and node is not. With both null
  // the clock is still registered, without a device.
  int ret = (dev || !node) ? clk_hw_register(dev, hw) : of_clk_hw_register(node, hw);
  if (ret) {
    kfree(fixed);
    return (struct clk_hw *)ERR_PTR(ret);
  }
  return hw;
}
EXPORT_SYMBOL(__clk_hw_register_fixed_rate);

struct clk_hw *clk_hw_register_fixed_rate(struct device *dev, const char *name, const char *parent_name,
                                          unsigned long flags, unsigned long fixed_rate) {
  return __clk_hw_register_fixed_rate(dev, nullptr, name, parent_name, nullptr, nullptr, flags, fixed_rate, 0, 0);
}
EXPORT_SYMBOL(clk_hw_register_fixed_rate);

struct clk *clk_register_fixed_rate(struct device *dev, const char *name, const char *parent_name,
                                    unsigned long flags, unsigned long fixed_rate) {
  struct clk_hw *hw = clk_hw_register_fixed_rate(dev, name, parent_name, flags, fixed_rate);
  // The error pointer is passed on under the other type, so callers test the result with IS_ERR,
  // not against null.
  if (IS_ERR(hw)) return (struct clk *)hw;
  return hw->clk;
}
EXPORT_SYMBOL(clk_register_fixed_rate);

void clk_hw_unregister_fixed_rate(struct clk_hw *hw) {
  clk_hw_unregister(hw);
  // hw sits inside the allocation being freed, so the clock must be unregistered first and hw must
  // not be used after this.
  kfree(to_clk_fixed_rate(hw));
}
EXPORT_SYMBOL(clk_hw_unregister_fixed_rate);

void clk_unregister_fixed_rate(struct clk *clk) {
  struct clk_hw *hw = __clk_get_hw(clk);
  if (!hw) return;
  clk_unregister(clk);
  kfree(to_clk_fixed_rate(hw));
}
EXPORT_SYMBOL(clk_unregister_fixed_rate);
