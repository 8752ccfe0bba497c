// Composite clocks: a multiplexer, a rate part and a gate combined into one
// clock, each part an ordinary clock type of its own.
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/clk-provider.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"

namespace {

// container_of steps back from the embedded hw member to the structure around it, so the pointer
// must be the hw inside a clk_composite. Passing the clk_hw of one of the parts would give a wrong
// address.
struct clk_composite *to_clk_composite(struct clk_hw *hw) { return container_of(hw, struct clk_composite, hw); }

// Every call first lends the composite's core and handle to the part.
struct clk_hw *part(struct clk_hw *hw, struct clk_hw *component) {
  // register_composite copies clk to the parts after a successful registration but does not copy
  // core. This is where a part gets its core, so a callback whose part uses helpers that look at
  // hw->core has to be reached through here.
  component->core = hw->core;
  component->clk = hw->clk;
  return component;
}

// mux_ops is used without a null test because register_composite installs this callback only after
// storing mux_hw and mux_ops and checking that get_parent exists. The other wrappers rely on the
// same arrangement.
u8 composite_get_parent(struct clk_hw *hw) {
  struct clk_composite *c = to_clk_composite(hw);
  return c->mux_ops->get_parent(part(hw, c->mux_hw));
}

int composite_set_parent(struct clk_hw *hw, u8 index) {
  struct clk_composite *c = to_clk_composite(hw);
  return c->mux_ops->set_parent(part(hw, c->mux_hw), index);
}

unsigned long composite_recalc_rate(struct clk_hw *hw, unsigned long parent_rate) {
  struct clk_composite *c = to_clk_composite(hw);
  return c->rate_ops->recalc_rate(part(hw, c->rate_hw), parent_rate);
}

// Three ways are tried in order: the rate part's own determine_rate, a search over the
// multiplexer's parents with round_rate, and the multiplexer's determine_rate. The multiplexer
// comes last because on its own it would pick a parent without regard to what the rate part can
// make of it.
int composite_determine_rate(struct clk_hw *hw, struct clk_rate_req *req) {
  struct clk_composite *c = to_clk_composite(hw);
  const struct clk_provider_ops *rate_ops = c->rate_ops, *mux_ops = c->mux_ops;
  struct clk_hw *rate_hw = c->rate_hw, *mux_hw = c->mux_hw;

  if (rate_hw && rate_ops && rate_ops->determine_rate) return rate_ops->determine_rate(part(hw, rate_hw), req);

  // set_parent is required because the search may name a parent other than the current one. A
  // multiplexer that cannot be switched falls through to its own determine_rate, if it has one.
  if (rate_hw && rate_ops && rate_ops->round_rate && mux_hw && mux_ops && mux_ops->set_parent) {
    // Both parts are asked: the multiplexer for its parents, the rate part to round.
    part(hw, rate_hw);
    // Both loans are made up front because the calls below use rate_hw and mux_hw directly,
    // without going through part() again.
    part(hw, mux_hw);
    req->best_parent_hw = nullptr;
    // With this flag the current parent is kept and just the rate part is asked. It receives the
    // address of best_parent_rate, so it may replace the parent's rate with another one it would
    // like the parent to run at.
    if (clk_hw_get_flags(hw) & CLK_SET_RATE_NO_REPARENT) {
      struct clk_hw *parent = clk_hw_get_parent(mux_hw);
      req->best_parent_hw = parent;
      req->best_parent_rate = clk_hw_get_rate(parent);
      long rate = rate_ops->round_rate(rate_hw, req->rate, &req->best_parent_rate);
      // A negative result is an error code. It has to leave before the cast to unsigned long,
      // which would turn it into an enormous rate.
      if (rate < 0) return (int)rate;
      req->rate = (unsigned long)rate;
      return 0;
    }
    unsigned long best_rate = 0, best_rate_diff = 0;
    // A separate flag marks the first candidate, because a difference of 0 is a real result and
    // cannot also stand for "nothing found yet".
    bool have_best = false;
    for (unsigned int i = 0; i < clk_hw_get_num_parents(mux_hw); i++) {
      struct clk_hw *parent = clk_hw_get_parent_by_index(mux_hw, i);
      if (!parent) continue;
      // This is a fresh copy for each parent, since round_rate may change it. It reaches the
      // request only if this parent becomes the best so far.
      unsigned long parent_rate = clk_hw_get_rate(parent);
      long tmp_rate = rate_ops->round_rate(rate_hw, req->rate, &parent_rate);
      if (tmp_rate < 0) continue;
      unsigned long t = (unsigned long)tmp_rate;
      // The larger value goes first because the operands are unsigned and would wrap otherwise.
      // For a request of 100, results of 90 and 115 give differences of 10 and 15.
      unsigned long diff = t > req->rate ? t - req->rate : req->rate - t;
      // The strict comparison keeps the earlier parent on a tie: for a request of 100, results of
      // 90 and then 110 both differ by 10, and the first parent stays. A rate above the request
      // can win as well.
      if (!have_best || diff < best_rate_diff) {
        have_best = true;
        req->best_parent_hw = parent;
        req->best_parent_rate = parent_rate;
        best_rate_diff = diff;
        best_rate = t;
      }
      // An exact match cannot be improved on, so the remaining parents are not asked.
      if (!diff) break;
    }
    req->rate = best_rate;
    return 0;
  }

  if (mux_hw && mux_ops && mux_ops->determine_rate) return mux_ops->determine_rate(part(hw, mux_hw), req);

  pr_err("clk: clk_composite_determine_rate function called, but no mux or rate callback set!\n");
  return -EINVAL;
}

// Rounds against the parent rate the caller supplies and leaves the multiplexer out of it.
// Choosing between parents is the work of composite_determine_rate.
long composite_round_rate(struct clk_hw *hw, unsigned long rate, unsigned long *prate) {
  struct clk_composite *c = to_clk_composite(hw);
  return c->rate_ops->round_rate(part(hw, c->rate_hw), rate, prate);
}

int composite_set_rate(struct clk_hw *hw, unsigned long rate, unsigned long parent_rate) {
  struct clk_composite *c = to_clk_composite(hw);
  return c->rate_ops->set_rate(part(hw, c->rate_hw), rate, parent_rate);
}

int composite_set_rate_and_parent(struct clk_hw *hw, unsigned long rate, unsigned long parent_rate, u8 index) {
  struct clk_composite *c = to_clk_composite(hw);
  struct clk_hw *rate_hw = part(hw, c->rate_hw), *mux_hw = part(hw, c->mux_hw);
  // This is the rate that switching the parent alone would give. Going from a parent of 100
  // divided by 1 to a parent of 400 with a target of 100, it is 400, so the divisor becomes 4
  // first and the output runs 100, 25, 100. Going back, it is 25, so the multiplexer moves first
  // and the output again runs 100, 25, 100.
  unsigned long temp_rate = c->rate_ops->recalc_rate(rate_hw, parent_rate);
  // Never pass through a rate above both the old and the new one.
  if (temp_rate > rate) {
    c->rate_ops->set_rate(rate_hw, rate, parent_rate);
    c->mux_ops->set_parent(mux_hw, index);
  } else {
    c->mux_ops->set_parent(mux_hw, index);
    c->rate_ops->set_rate(rate_hw, rate, parent_rate);
  }
  return 0;
}

// The three gate wrappers need no test of their callbacks, because register_composite refuses a
// gate that lacks is_enabled, enable or disable.
int composite_is_enabled(struct clk_hw *hw) {
  struct clk_composite *c = to_clk_composite(hw);
  return c->gate_ops->is_enabled(part(hw, c->gate_hw));
}

int composite_enable(struct clk_hw *hw) {
  struct clk_composite *c = to_clk_composite(hw);
  return c->gate_ops->enable(part(hw, c->gate_hw));
}

void composite_disable(struct clk_hw *hw) {
  struct clk_composite *c = to_clk_composite(hw);
  c->gate_ops->disable(part(hw, c->gate_hw));
}

// Builds an ops table that offers what the given parts can do, so that a missing ability shows up
// as a null callback. The table lies inside the allocation and lives as long as the composite. The
// parts stay the caller's: they are not freed here on failure, nor by the unregister functions.
struct clk_hw *register_composite(struct device *dev, const char *name, const char *const *parent_names,
                                  const struct clk_parent_desc *pdata, int num_parents, struct clk_hw *mux_hw,
                                  const struct clk_provider_ops *mux_ops, struct clk_hw *rate_hw,
                                  const struct clk_provider_ops *rate_ops, struct clk_hw *gate_hw,
                                  const struct clk_provider_ops *gate_ops, unsigned long flags) {
  auto *composite = (struct clk_composite *)kzalloc(sizeof(struct clk_composite), GFP_KERNEL);
  if (!composite) return (struct clk_hw *)ERR_PTR(-ENOMEM);
  struct clk_provider_ops *ops = &composite->ops;
  // The composite points to this local structure during registration, so nothing may read it
  // through hw.init after this function has returned.
  struct clk_init_desc init = {};
  init.name = name;
  init.flags = flags;
  init.parent_names = parent_names;
  // Names take precedence: parent_data is passed on only when no names are given.
  init.parent_data = parent_names ? nullptr : pdata;
  init.num_parents = (u8)num_parents;
  // Preset for the checks below, which jump to err before clk_hw_register has supplied a result.
  int ret = -EINVAL;

  if (mux_hw && mux_ops) {
    if (!mux_ops->get_parent) goto err;
    composite->mux_hw = mux_hw;
    composite->mux_ops = mux_ops;
    ops->get_parent = composite_get_parent;
    if (mux_ops->set_parent) ops->set_parent = composite_set_parent;
    // The rate block may install this same function again. That is harmless, since it chooses its
    // method from the stored parts when it is called.
    if (mux_ops->determine_rate) ops->determine_rate = composite_determine_rate;
  }
  if (rate_hw && rate_ops) {
    if (!rate_ops->recalc_rate) goto err;
    ops->recalc_rate = composite_recalc_rate;
    if (rate_ops->determine_rate)
      ops->determine_rate = composite_determine_rate;
    else if (rate_ops->round_rate)
      ops->round_rate = composite_round_rate;
    if (rate_ops->set_rate) {
      // A rate part that can set a rate but not round one gets a warning and no set_rate in the
      // composite, while registration carries on.
      if (rate_ops->determine_rate || rate_ops->round_rate)
        ops->set_rate = composite_set_rate;
      else
        WARN(1, "%s: missing round_rate op is required\n", "__clk_hw_register_composite");
    }
    composite->rate_hw = rate_hw;
    composite->rate_ops = rate_ops;
  }
  // The combined call needs both parts to be changeable, since it orders a set_parent and a
  // set_rate against each other.
  if (mux_hw && mux_ops && rate_hw && rate_ops && mux_ops->set_parent && rate_ops->set_rate)
    ops->set_rate_and_parent = composite_set_rate_and_parent;
  if (gate_hw && gate_ops) {
    if (!gate_ops->is_enabled || !gate_ops->enable || !gate_ops->disable) goto err;
    composite->gate_hw = gate_hw;
    composite->gate_ops = gate_ops;
    ops->is_enabled = composite_is_enabled;
    ops->enable = composite_enable;
    ops->disable = composite_disable;
  }
  init.ops = ops;
  composite->hw.init = &init;
  ret = clk_hw_register(dev, &composite->hw);
  if (ret) goto err;
  // The parts share the composite's handle.
  if (composite->mux_hw) composite->mux_hw->clk = composite->hw.clk;
  if (composite->rate_hw) composite->rate_hw->clk = composite->hw.clk;
  if (composite->gate_hw) composite->gate_hw->clk = composite->hw.clk;
  return &composite->hw;
err:
  kfree(composite);
  return (struct clk_hw *)ERR_PTR(ret);
}

} // namespace

struct clk_hw *clk_hw_register_composite(struct device *dev, const char *name, const char *const *parent_names,
                                         int num_parents, struct clk_hw *mux_hw,
                                         const struct clk_provider_ops *mux_ops, struct clk_hw *rate_hw,
                                         const struct clk_provider_ops *rate_ops, struct clk_hw *gate_hw,
                                         const struct clk_provider_ops *gate_ops, unsigned long flags) {
  return register_composite(dev, name, parent_names, nullptr, num_parents, mux_hw, mux_ops, rate_hw, rate_ops,
                            gate_hw, gate_ops, flags);
}
EXPORT_SYMBOL(clk_hw_register_composite);

struct clk_hw *clk_hw_register_composite_pdata(struct device *dev, const char *name,
                                               const struct clk_parent_desc *parent_data, int num_parents,
                                               struct clk_hw *mux_hw, const struct clk_provider_ops *mux_ops,
                                               struct clk_hw *rate_hw, const struct clk_provider_ops *rate_ops,
                                               struct clk_hw *gate_hw, const struct clk_provider_ops *gate_ops,
                                               unsigned long flags) {
  return register_composite(dev, name, nullptr, parent_data, num_parents, mux_hw, mux_ops, rate_hw, rate_ops,
                            gate_hw, gate_ops, flags);
}
EXPORT_SYMBOL(clk_hw_register_composite_pdata);

struct clk *clk_register_composite(struct device *dev, const char *name, const char *const *parent_names,
                                   int num_parents, struct clk_hw *mux_hw, const struct clk_provider_ops *mux_ops,
                                   struct clk_hw *rate_hw, const struct clk_provider_ops *rate_ops,
                                   struct clk_hw *gate_hw, const struct clk_provider_ops *gate_ops,
                                   unsigned long flags) {
  struct clk_hw *hw = clk_hw_register_composite(dev, name, parent_names, num_parents, mux_hw, mux_ops, rate_hw,
                                                rate_ops, gate_hw, gate_ops, flags);
  // An error pointer is passed on with just its type changed, so callers test the result with
  // IS_ERR. Reading hw->clk from it would dereference the error code.
  return IS_ERR(hw) ? (struct clk *)hw : hw->clk;
}
EXPORT_SYMBOL(clk_register_composite);

void clk_hw_unregister_composite(struct clk_hw *hw) {
  struct clk_composite *composite = to_clk_composite(hw);
  // Unregistering comes before freeing because the clock's ops table is stored inside the
  // composite.
  clk_hw_unregister(hw);
  kfree(composite);
}
EXPORT_SYMBOL(clk_hw_unregister_composite);

void clk_unregister_composite(struct clk *clk) {
  // The hw pointer is fetched first because the handle must not be used once clk_unregister has
  // been called on it.
  struct clk_hw *hw = __clk_get_hw(clk);
  if (!hw) return;
  clk_unregister(clk);
  kfree(to_clk_composite(hw));
}
EXPORT_SYMBOL(clk_unregister_composite);
