// Gate clocks: one register bit switches the clock on or off.
#include "nolvo/kernel.h"
#include "nolvo/clk-provider.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "clk_reg.h"

namespace {

// Switches a clock by setting or clearing a single register bit. Enable and disable both lead to
// clk_gate_endisable, which turns the request into a bit value according to the gate's flags and
// writes it under gate->lock; clk_gate_is_enabled applies the same polarity when reading back. The
// registration wrappers all end in __clk_hw_register_gate, which checks the bit position, fills
// the clk_gate and registers its embedded clk_hw.
struct clk_gate *to_clk_gate(struct clk_hw *hw) { return container_of(hw, struct clk_gate, hw); }

void clk_gate_endisable(struct clk_hw *hw, bool enable) {
  struct clk_gate *gate = to_clk_gate(hw);
  bool big_endian = gate->flags & CLK_GATE_BE_REG;
  // Polarity is settled here once: with CLK_GATE_BIT_DISABLES a 1 in the register means off, so
  // enabling clears the bit and disabling sets it.
  bool set = (gate->flags & CLK_GATE_BIT_DISABLES) ? !enable : enable;
  clk_reg::lock_guard g(gate->lock);
  u32 reg;
  if (gate->flags & CLK_GATE_UPPER_MASK_WRITE) {
    // The upper half names the bit being changed and the lower half carries its value, so no read
    // is needed. For bit 3, setting writes 0x00080008 and clearing writes 0x00080000.
    reg = 1u << (gate->bit_idx + 16);
    if (set) reg |= 1u << gate->bit_idx;
  } else {
    // The register may hold other bits, so it is read, changed in one place and written back, all
    // under the lock; without it, a concurrent change to a neighbouring bit could be lost.
    reg = clk_reg::read(gate->reg, big_endian);
    if (set)
      reg |= 1u << gate->bit_idx;
    else
      reg &= ~(1u << gate->bit_idx);
  }
  clk_reg::write(reg, gate->reg, big_endian);
}

int clk_gate_enable(struct clk_hw *hw) {
  clk_gate_endisable(hw, true);
  return 0;
}

void clk_gate_disable(struct clk_hw *hw) { clk_gate_endisable(hw, false); }

} // namespace

int clk_gate_is_enabled(struct clk_hw *hw) {
  struct clk_gate *gate = to_clk_gate(hw);
  u32 reg = clk_reg::read(gate->reg, gate->flags & CLK_GATE_BE_REG);
  // Flipping the bit makes 1 mean running for both polarities: with bit 3 and a register of 0, the
  // XOR gives 8 and the result is 1.
  if (gate->flags & CLK_GATE_BIT_DISABLES) reg ^= 1u << gate->bit_idx;
  return (reg & (1u << gate->bit_idx)) ? 1 : 0;
}
EXPORT_SYMBOL(clk_gate_is_enabled);

const struct clk_provider_ops clk_gate_ops = {
    .enable = clk_gate_enable,
    .disable = clk_gate_disable,
    .is_enabled = clk_gate_is_enabled,
};
EXPORT_SYMBOL(clk_gate_ops);

struct clk_hw *__clk_hw_register_gate(struct device *dev, void *node, const char *name, const char *parent_name,
                                      const struct clk_hw *parent_hw, const struct clk_parent_desc *parent_data,
                                      unsigned long flags, void *reg, u8 bit_idx, u8 clk_gate_flags,
                                      spinlock_t *lock) {
  // The value and its mask bit must both fit in 32 bits: bit 15 puts the mask at bit 31, while bit
  // 16 would need a shift by 32. The check comes before the allocation, so there is nothing to
  // free on this path.
  if ((clk_gate_flags & CLK_GATE_UPPER_MASK_WRITE) && bit_idx > 15) {
    pr_err("gate bit exceeds LOWORD field\n");
    return (struct clk_hw *)ERR_PTR(-EINVAL);
  }
  auto *gate = (struct clk_gate *)kzalloc(sizeof(struct clk_gate), GFP_KERNEL);
  if (!gate) return (struct clk_hw *)ERR_PTR(-ENOMEM);
  struct clk_init_desc init = {};
  init.name = name;
  init.ops = &clk_gate_ops;
  init.flags = flags;
  init.parent_names = parent_name ? &parent_name : nullptr;
  init.parent_hws = parent_hw ? &parent_hw : nullptr;
  init.parent_data = parent_data;
  init.num_parents = (parent_name || parent_hw || parent_data) ? 1 : 0;
  gate->reg = reg;
  gate->bit_idx = bit_idx;
  gate->flags = clk_gate_flags;
  gate->lock = lock;
  gate->hw.init = &init;
  // The node variant is chosen only if there is a node and no device.
  int ret = (dev || !node) ? clk_hw_register(dev, &gate->hw) : of_clk_hw_register(node, &gate->hw);
  if (ret) {
    // A failed registration leaves ownership here, so the gate is freed and the caller receives
    // just the error code.
    kfree(gate);
    return (struct clk_hw *)ERR_PTR(ret);
  }
  return &gate->hw;
}
EXPORT_SYMBOL(__clk_hw_register_gate);

struct clk_hw *clk_hw_register_gate(struct device *dev, const char *name, const char *parent_name,
                                    unsigned long flags, void *reg, u8 bit_idx, u8 clk_gate_flags,
                                    spinlock_t *lock) {
  return __clk_hw_register_gate(dev, nullptr, name, parent_name, nullptr, nullptr, flags, reg, bit_idx,
                                clk_gate_flags, lock);
}
EXPORT_SYMBOL(clk_hw_register_gate);

struct clk *clk_register_gate(struct device *dev, const char *name, const char *parent_name, unsigned long flags,
                              void *reg, u8 bit_idx, u8 clk_gate_flags, spinlock_t *lock) {
  struct clk_hw *hw = clk_hw_register_gate(dev, name, parent_name, flags, reg, bit_idx, clk_gate_flags, lock);
  return IS_ERR(hw) ? (struct clk *)hw : hw->clk;
}
EXPORT_SYMBOL(clk_register_gate);

void clk_hw_unregister_gate(struct clk_hw *hw) {
  clk_hw_unregister(hw);
  kfree(to_clk_gate(hw));
}
EXPORT_SYMBOL(clk_hw_unregister_gate);

void clk_unregister_gate(struct clk *clk) {
  // hw is looked up before the clock is unregistered, because it is the only way from clk to the
  // gate that has to be freed.
  struct clk_hw *hw = __clk_get_hw(clk);
  if (!hw) return;
  clk_unregister(clk);
  kfree(to_clk_gate(hw));
}
EXPORT_SYMBOL(clk_unregister_gate);
