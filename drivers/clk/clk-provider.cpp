// Registering clocks: the fixed-rate, gate and fractional-divider kinds and
// their lookup entries.
// Smallest form: a clock records its name, parent and register; no rate is computed, no gate switched and no lookup table kept until the clock framework is built.
#include "nolvo/kernel.h"
#include "nolvo/clk-provider.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "clk_core.h"

namespace {

// Keeps a list of clock records, each owning a copy of its name and linked to its parent. The
// public registration calls all go through clk_register, which checks the name, finds the parent
// and appends the entry while holding clk_list_lock. Parents therefore have to be registered
// before their children. Nothing here removes an entry, so the returned clk pointers and the
// parent links stay valid.
struct clk_entry {
  struct list_head node;
  struct clk clk;
};

LIST_HEAD(clk_list);
DEFINE_MUTEX(clk_list_lock);

// Walks the list without locking, so the caller must hold clk_list_lock. Names are compared by
// content.
struct clk *clk_lookup(const char *name) {
  struct clk_entry *e;
  list_for_each_entry(e, &clk_list, node) if (!strcmp(e->clk.name, name)) return &e->clk;
  return nullptr;
}

struct clk *clk_register(const char *name, const char *parent_name, unsigned long flags, void *reg,
                         unsigned long rate) {
  if (!name) return (struct clk *)ERR_PTR(-EINVAL);
  // Held from the duplicate check to the insertion, so two callers cannot both add the same name;
  // the guard releases it on every return.
  mutex_guard g(&clk_list_lock);
  if (clk_lookup(name)) return (struct clk *)ERR_PTR(-EEXIST);
  struct clk *parent = nullptr;
  // An unknown parent is reported as a deferral, which lets the caller try again once that parent
  // exists.
  if (parent_name && !(parent = clk_lookup(parent_name))) return (struct clk *)ERR_PTR(-EPROBE_DEFER);
  auto *e = (struct clk_entry *)kzalloc(sizeof(struct clk_entry), GFP_KERNEL);
  char *copy = kstrdup(name, GFP_KERNEL);
  // Both allocations are checked together; kfree accepts null, so whichever one succeeded is
  // released.
  if (!e || !copy) {
    kfree(e);
    kfree(copy);
    return (struct clk *)ERR_PTR(-ENOMEM);
  }
  e->clk = {copy, parent, flags, rate, reg};
  list_add_tail(&e->node, &clk_list);
  return &e->clk;
}

} // namespace

struct clk *clk_register_fixed_rate(struct device *, const char *name, const char *parent_name, unsigned long flags,
                                    unsigned long fixed_rate) {
  return clk_register(name, parent_name, flags, nullptr, fixed_rate);
}

struct clk *clk_register_gate(struct device *, const char *name, const char *parent_name, unsigned long flags,
                              void *reg, u8, u8, spinlock_t *) {
  // The recorded rate is 0, since a gate has no fixed rate of its own.
  return clk_register(name, parent_name, flags, reg, 0);
}

struct clk *clk_register_fractional_divider(struct device *, const char *name, const char *parent_name,
                                            unsigned long flags, void *reg, u8, u8, u8, u8, u8, spinlock_t *) {
  return clk_register(name, parent_name, flags, reg, 0);
}

// Only checks the clock, so a failed registration passed straight in comes back as -EINVAL; the
// two names are ignored.
int clk_register_clkdev(struct clk *clk, const char *, const char *) { return IS_ERR_OR_NULL(clk) ? -EINVAL : 0; }

// Gives 0 for null and also for gates and fractional dividers, which are recorded with rate 0.
unsigned long clk_fixed_rate_of(const struct clk *clk) { return clk ? clk->fixed_rate : 0; }
