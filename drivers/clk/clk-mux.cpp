// Multiplexer clocks: a register field picks one of several parents.
#include "nolvo/kernel.h"
#include "nolvo/clk-provider.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "clk_reg.h"

namespace {

// Selects a clock's parent through a register field. The framework speaks in parent indexes and
// the hardware in field values, so clk_mux_index_to_val and clk_mux_val_to_index translate between
// them, by table if there is one and by flags otherwise. Changing the parent writes the field
// under mux->lock, and rate requests are passed to the shared mux helper. Registration picks a
// full or a read-only ops table and stores the settings that the callbacks use.
struct clk_mux *to_clk_mux(struct clk_hw *hw) { return container_of(hw, struct clk_mux, hw); }

u8 clk_mux_get_parent(struct clk_hw *hw) {
  struct clk_mux *mux = to_clk_mux(hw);
  // mux->mask is relative to the field, not the register, so the value is shifted down before
  // masking.
  u32 val = clk_reg::read(mux->reg, mux->flags & CLK_MUX_BE_REG) >> mux->shift;
  val &= mux->mask;
  return (u8)clk_mux_val_to_index(hw, mux->table, mux->flags, val);
}

int clk_mux_set_parent(struct clk_hw *hw, u8 index) {
  struct clk_mux *mux = to_clk_mux(hw);
  u32 val = clk_mux_index_to_val(mux->table, mux->flags, index);
  bool big_endian = mux->flags & CLK_MUX_BE_REG;
  clk_reg::lock_guard g(mux->lock);
  u32 reg;
  if (mux->flags & CLK_MUX_UPPER_MASK_WRITE) {
    // The upper half marks which bits the write may change, so the old value need not be read.
    // With shift 4, mask 3 and value 2 the register receives 0x00300020.
    reg = mux->mask << (mux->shift + 16);
  } else {
    reg = clk_reg::read(mux->reg, big_endian);
    // The old selection is cleared first because the new value is ORed in; the bits around the
    // field keep what was read.
    reg &= ~(mux->mask << mux->shift);
  }
  reg |= val << mux->shift;
  clk_reg::write(reg, mux->reg, big_endian);
  return 0;
}

int clk_mux_determine_rate(struct clk_hw *hw, struct clk_rate_req *req) {
  struct clk_mux *mux = to_clk_mux(hw);
  // Only the nearest flag is passed on, since the other mux flags describe the register and not
  // the choice of rate.
  return clk_mux_determine_rate_flags(hw, req, mux->flags & CLK_MUX_NEAREST);
}

} // namespace

unsigned int clk_mux_index_to_val(const u32 *table, unsigned int flags, u8 index) {
  unsigned int val = index;
  // A table overrides the flags completely and must have an entry for every index passed in.
  // Without one, index 2 becomes 4 for one-hot, 3 for plus-one, and stays 2 with neither flag.
  if (table) {
    val = table[index];
  } else {
    if (flags & CLK_MUX_ONE_HOT) val = 1u << index;
    if (flags & CLK_MUX_VALUE_PLUS_ONE) val++;
  }
  return val;
}
EXPORT_SYMBOL(clk_mux_index_to_val);

int clk_mux_val_to_index(struct clk_hw *hw, const u32 *table, unsigned int flags, unsigned int val) {
  int num_parents = (int)clk_hw_get_num_parents(hw);
  if (table) {
    // The search covers one entry per parent and the first match wins, so a value listed twice
    // maps to the lower index.
    for (int i = 0; i < num_parents; i++)
      if (table[i] == val) return i;
    return -EINVAL;
  }
  // __ffs is undefined for zero, hence the test on val. A one-hot value of 4 gives index 2.
  if (val && (flags & CLK_MUX_ONE_HOT)) val = (unsigned int)__ffs(val);
  if (val && (flags & CLK_MUX_VALUE_PLUS_ONE)) val--;
  // The field can hold more values than there are parents, so a result past the last parent is
  // refused.
  if ((int)val >= num_parents) return -EINVAL;
  return (int)val;
}
EXPORT_SYMBOL(clk_mux_val_to_index);

const struct clk_provider_ops clk_mux_ops = {
    .determine_rate = clk_mux_determine_rate,
    .set_parent = clk_mux_set_parent,
    .get_parent = clk_mux_get_parent,
};
EXPORT_SYMBOL(clk_mux_ops);

const struct clk_provider_ops clk_mux_ro_ops = {
    .get_parent = clk_mux_get_parent,
};
EXPORT_SYMBOL(clk_mux_ro_ops);

struct clk_hw *__clk_hw_register_mux(struct device *dev, void *node, const char *name, u8 num_parents,
                                     const char *const *parent_names, const struct clk_hw **parent_hws,
                                     const struct clk_parent_desc *parent_data, unsigned long flags, void *reg,
                                     u8 shift, u32 mask, u8 clk_mux_flags, const u32 *table, spinlock_t *lock) {
  if (clk_mux_flags & CLK_MUX_UPPER_MASK_WRITE) {
    // Measures the field from its lowest to its highest set bit; a zero mask is handled apart
    // because __ffs needs a set bit. Mask 0x3 has width 2, so shift 14 just fits in the lower 16
    // bits and shift 15 is rejected.
    int width = mask ? fls(mask) - (int)__ffs(mask) : 0;
    if (width + shift > 16) {
      pr_err("mux value exceeds LOWORD field\n");
      return (struct clk_hw *)ERR_PTR(-EINVAL);
    }
  }
  auto *mux = (struct clk_mux *)kzalloc(sizeof(struct clk_mux), GFP_KERNEL);
  if (!mux) return (struct clk_hw *)ERR_PTR(-ENOMEM);
  struct clk_init_desc init = {};
  init.name = name;
  // The read-only table has no set_parent or determine_rate, so the framework can see the current
  // parent but has no callback to change it.
  init.ops = (clk_mux_flags & CLK_MUX_RO) ? &clk_mux_ro_ops : &clk_mux_ops;
  init.flags = flags;
  init.parent_names = parent_names;
  init.parent_data = parent_data;
  init.parent_hws = parent_hws;
  init.num_parents = num_parents;
  mux->reg = reg;
  mux->shift = shift;
  mux->mask = mask;
  mux->flags = clk_mux_flags;
  mux->lock = lock;
  // Just the pointer is kept, so the table must live as long as the mux.
  mux->table = table;
  mux->hw.init = &init;
  int ret = (dev || !node) ? clk_hw_register(dev, &mux->hw) : of_clk_hw_register(node, &mux->hw);
  if (ret) {
    kfree(mux);
    return (struct clk_hw *)ERR_PTR(ret);
  }
  return &mux->hw;
}
EXPORT_SYMBOL(__clk_hw_register_mux);

struct clk *clk_register_mux_table(struct device *dev, const char *name, const char *const *parent_names,
                                   u8 num_parents, unsigned long flags, void *reg, u8 shift, u32 mask,
                                   u8 clk_mux_flags, const u32 *table, spinlock_t *lock) {
  // This form identifies parents by name only and passes no node, so registration always takes the
  // clk_hw_register path.
  struct clk_hw *hw = __clk_hw_register_mux(dev, nullptr, name, num_parents, parent_names, nullptr, nullptr, flags,
                                            reg, shift, mask, clk_mux_flags, table, lock);
  return IS_ERR(hw) ? (struct clk *)hw : hw->clk;
}
EXPORT_SYMBOL(clk_register_mux_table);

void clk_hw_unregister_mux(struct clk_hw *hw) {
  clk_hw_unregister(hw);
  // Frees the mux itself but not its table, which belongs to the caller.
  kfree(to_clk_mux(hw));
}
EXPORT_SYMBOL(clk_hw_unregister_mux);

void clk_unregister_mux(struct clk *clk) {
  struct clk_hw *hw = __clk_get_hw(clk);
  if (!hw) return;
  clk_unregister(clk);
  kfree(to_clk_mux(hw));
}
EXPORT_SYMBOL(clk_unregister_mux);
