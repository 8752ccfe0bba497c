// The clock framework core: one tree of clocks (roots, orphans waiting
// for their parent), registration and unregistration, prepare and enable
// counts, rate planning with listeners, rate protection and ranges,
// parent changes, phase, duty cycle, context save and the late sweep over
// unused clocks.
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/clkdev.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/init.h"
#include "nolvo/list.h"
#include "nolvo/module.h"
#include "nolvo/mutex.h"
#include "nolvo/notifier.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/setup.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/srcu.h"
#include "nolvo/string.h"
#include "clk_core.h"

// Keeps the clocks in a tree hanging from two list heads and carries rate, parent and on/off
// changes through it by recursion over struct clk_core. Consumer calls such as clk_set_rate take
// the prepare lock, a mutex that the holding task may nest; clk_enable and clk_disable take a
// separate spinlock with interrupts off. While one of its own counts (prepare, enable, protect) is
// nonzero, a clock holds one matching count on its parent. A rate change is planned first, put to
// the listeners next, and then applied from the topmost affected clock downwards. struct clk is a
// handle on a shared core, with its own limits and exclusive claims, and core->ref decides when
// that core is freed.
LIST_HEAD(clk_root_list);
LIST_HEAD(clk_orphan_list);

namespace {

// Holds one entry per handle that has listeners, not one per clock. Registration and
// unregistration edit it under the prepare lock.
LIST_HEAD(clk_notifier_list);

// Ties a handle to its chain of listeners. The first clk_notifier_register on the handle creates
// the entry, and the unregister that empties the chain frees it.
struct clk_notifier_entry {
  struct clk *clk;
  struct srcu_notifier_head notifier_head;
  struct list_head node;
};

// ---- locks ----------------------------------------------------------------------------------------

DEFINE_MUTEX(prepare_lock);
// The task holding prepare_lock, or null. A task can compare it with itself without the lock,
// because no other task ever stores this task's pointer here.
struct task_struct *prepare_owner;
// Nesting depth of the holder: 1 after the first lock, back to 0 before the mutex is released.
unsigned int prepare_refcnt;

// Guards the enable counts and is also taken around moves in the tree, because clk_enable walks up
// the parent pointers without holding the prepare lock.
spinlock_t enable_lock;
struct task_struct *enable_owner;
unsigned int enable_refcnt;

// Takes the enable lock, or goes one level deeper if this task already holds it, so that an enable
// or disable callback may itself call clk_enable. The returned flags must go back to the matching
// clk_enable_unlock.
unsigned long clk_enable_lock() {
  unsigned long flags;
  // Interrupts go off before the owner is looked at. Otherwise a handler interrupting the holder
  // would see the same current task and take itself for a nested call.
  local_irq_save(flags);
  if (enable_owner == current_task) {
    enable_refcnt++;
    return flags;
  }
  spin_lock(&enable_lock);
  enable_owner = current_task;
  enable_refcnt = 1;
  return flags;
}

// Undoes one level of clk_enable_lock. Flags from a nested lock were saved with interrupts already
// off, so they are dropped unused.
void clk_enable_unlock(unsigned long flags) {
  WARN_ON_ONCE(enable_owner != current_task);
  WARN_ON_ONCE(enable_refcnt == 0);
  if (--enable_refcnt) return;  // only the outermost release restores interrupts
  // The owner is cleared while the spinlock is still held; clearing it afterwards could wipe out
  // the next holder's mark.
  enable_owner = nullptr;
  spin_unlock(&enable_lock);
  local_irq_restore(flags);
}

} // namespace

// Takes the prepare mutex, or counts one level deeper when this task already holds it. The nesting
// lets provider callbacks and listeners, which run under the lock, call functions such as
// clk_get_rate without deadlocking on themselves.
void clk_prepare_lock(void) {
  if (!mutex_trylock(&prepare_lock)) {
    // The trylock failed, so somebody holds the mutex. If it is this task, waiting would never
    // end, so the depth goes up instead.
    if (prepare_owner == current_task) {
      prepare_refcnt++;
      return;
    }
    mutex_lock(&prepare_lock);
  }
  // A freshly taken mutex must show no owner and depth 0, since the last unlock resets both before
  // it lets go.
  WARN_ON_ONCE(prepare_owner != nullptr);
  WARN_ON_ONCE(prepare_refcnt != 0);
  prepare_owner = current_task;
  prepare_refcnt = 1;
}

// Drops one level; the mutex is released when the depth reaches 0. With two nested locks the count
// runs 2, 1, 0 and the second call unlocks.
void clk_prepare_unlock(void) {
  WARN_ON_ONCE(prepare_owner != current_task);
  WARN_ON_ONCE(prepare_refcnt == 0);
  if (--prepare_refcnt) return;
  prepare_owner = nullptr;
  mutex_unlock(&prepare_lock);
}

namespace {

// Holds the prepare lock for the life of a scope, so that early returns release it too. Objects
// declared after it, such as exclusive_aside, are destroyed before it and therefore still run
// under the lock.
struct prepare_guard {
  prepare_guard() { clk_prepare_lock(); }
  ~prepare_guard() { clk_prepare_unlock(); }
  prepare_guard(const prepare_guard &) = delete;
  prepare_guard &operator=(const prepare_guard &) = delete;
};

// ---- the no-driver table --------------------------------------------------------------------------

int clk_nodrv_prepare_enable(struct clk_hw *) { return -ENXIO; }
// Warns, because reaching it means a count was still held on a clock whose provider has
// unregistered.
void clk_nodrv_disable_unprepare(struct clk_hw *) { WARN_ON_ONCE(1); }
int clk_nodrv_set_rate(struct clk_hw *, unsigned long, unsigned long) { return -ENXIO; }
int clk_nodrv_set_parent(struct clk_hw *, u8) { return -ENXIO; }

// Replaces a core's callbacks in clk_unregister, so that handles still open get -ENXIO instead of
// calling into the departed provider. Its address is also the mark of an unregistered core,
// compared in clk_unregister and clk_core_set_parent_nolock. Callbacks left out are null and take
// the usual fallbacks, such as reporting the software count for is_prepared.
const struct clk_provider_ops clk_nodrv_ops = {
    .prepare = clk_nodrv_prepare_enable,
    .unprepare = clk_nodrv_disable_unprepare,
    .enable = clk_nodrv_prepare_enable,
    .disable = clk_nodrv_disable_unprepare,
    .set_parent = clk_nodrv_set_parent,
    .set_rate = clk_nodrv_set_rate,
};

// ---- tree walks -----------------------------------------------------------------------------------

struct clk_core *clk_core_lookup_in(struct clk_core *core, const char *name) {
  if (!strcmp(core->name, name)) return core;
  struct clk_core *child;
  list_for_each_entry(child, &core->children, child_node) {
    struct clk_core *r = clk_core_lookup_in(child, name);
    if (r) return r;
  }
  return nullptr;
}

// Finds a clock by name among roots and orphans. The caller must keep the tree still, which the
// callers here do with the prepare lock. A core that has been unregistered is off both lists and
// is not found.
struct clk_core *clk_core_lookup(const char *name) {
  if (!name) return nullptr;
  struct list_head *lists[] = {&clk_root_list, &clk_orphan_list};
  for (struct list_head *l : lists) {
    struct clk_core *root;
    list_for_each_entry(root, l, child_node) {
      struct clk_core *r = clk_core_lookup_in(root, name);
      if (r) return r;
    }
  }
  return nullptr;
}

bool clk_core_rate_is_protected(const struct clk_core *core) { return core->protect_count; }
// Asks the hardware when the provider can tell, and otherwise falls back to the software count.
// The two can differ, for example when firmware left a clock running that nobody has prepared.
bool clk_core_is_prepared(struct clk_core *core) {
  if (!core->ops->is_prepared) return core->prepare_count;
  return core->ops->is_prepared(core->hw);
}
bool clk_core_is_enabled(struct clk_core *core) {
  if (!core->ops->is_enabled) return core->enable_count;
  return core->ops->is_enabled(core->hw);
}

// Returns the cached rate without recalculating it. A clock that lists parents but has none
// attached reports 0, since its cached rate rests on an input that is absent.
unsigned long clk_core_get_rate_nolock(struct clk_core *core) {
  if (!core) return 0;
  if (!core->num_parents || core->parent) return core->rate;
  return 0;  // an orphan that needs a parent
}

// The core of the clock a lookup yields for the registering device and this connection id.
struct clk_core *clk_core_get_by_fw_name(struct clk_core *core, const char *fw_name, int *err) {
  const char *dev_id = core->dev ? dev_name(core->dev) : nullptr;
  struct clk_hw *hw = clk_find_hw(dev_id, fw_name);
  if (IS_ERR(hw)) {
    *err = (int)PTR_ERR(hw);
    return nullptr;
  }
  *err = 0;
  return hw->core;
}

// Tries to resolve a parent slot to a core and caches it on success. A slot with a direct hw
// pointer uses that alone; otherwise the connection id is looked up first and the global name
// second. On failure the slot stays empty, so a later call tries again once the parent may have
// registered.
void clk_core_fill_parent_index(struct clk_core *core, u8 index) {
  struct clk_parent_slot *entry = &core->parents[index];
  struct clk_core *parent = nullptr;
  if (entry->hw) {
    parent = entry->hw->core;
  } else {
    // Starts as -ENOENT so that a slot without a connection id goes straight to its name. If the
    // lookup fails with another error, the name is not tried and the slot stays unresolved for
    // now.
    int err = -ENOENT;
    if (entry->fw_name) parent = clk_core_get_by_fw_name(core, entry->fw_name, &err);
    if (!parent && err == -ENOENT && entry->name) parent = clk_core_lookup(entry->name);
  }
  if (parent) entry->core = parent;
}

} // namespace

// Returns the parent at this position, resolving the slot on first use. Null covers a null clock,
// an index past the end and a parent that cannot be found yet.
struct clk_core *clk_core_get_parent_by_index(struct clk_core *core, u8 index) {
  if (!core || index >= core->num_parents || !core->parents) return nullptr;
  if (!core->parents[index].core) clk_core_fill_parent_index(core, index);
  return core->parents[index].core;
}

namespace {

// Maps a parent core to its position in the slots, the number that set_parent callbacks receive.
// An empty slot is matched by hw, connection id or name and then caches the core. A null or
// unlisted parent gives -EINVAL.
int clk_fetch_parent_index(struct clk_core *core, struct clk_core *parent) {
  if (!parent) return -EINVAL;
  for (int i = 0; i < core->num_parents; i++) {
    struct clk_parent_slot *slot = &core->parents[i];
    if (slot->core == parent) return i;
    // A slot already resolved to a different core cannot be this parent, so the costlier lookups
    // are skipped.
    if (slot->core) continue;
    bool match = false;
    if (slot->hw) {
      match = slot->hw == parent->hw;
    } else {
      int err = -ENOENT;
      if (slot->fw_name && clk_core_get_by_fw_name(core, slot->fw_name, &err) == parent) match = true;
      else if (slot->name && !strcmp(parent->name, slot->name)) match = true;
    }
    if (match) {
      slot->core = parent;
      return i;
    }
  }
  return -EINVAL;
}

// Passes the orphan mark down, because a clock counts as an orphan when an ancestor is missing,
// not just its direct parent.
void clk_core_update_orphan_status(struct clk_core *core, bool is_orphan) {
  core->orphan = is_orphan;
  struct clk_core *child;
  list_for_each_entry(child, &core->children, child_node) clk_core_update_orphan_status(child, is_orphan);
}

// Moves the clock in the tree (callers hold the enable lock).
void clk_reparent(struct clk_core *core, struct clk_core *new_parent) {
  bool was_orphan = core->orphan;
  list_del(&core->child_node);
  if (new_parent) {
    bool becomes_orphan = new_parent->orphan;
    // A planned move is now done, so the new parent forgets its incoming child. Otherwise
    // clk_change_rate would visit it twice, once in the children list and again through new_child.
    if (new_parent->new_child == core) new_parent->new_child = nullptr;
    list_add(&core->child_node, &new_parent->children);
    // The subtree walk is needed only if the mark changes; a move between two attached parents
    // skips it.
    if (was_orphan != becomes_orphan) clk_core_update_orphan_status(core, becomes_orphan);
  } else {
    list_add(&core->child_node, &clk_orphan_list);
    if (!was_orphan) clk_core_update_orphan_status(core, true);
  }
  core->parent = new_parent;
}

// ---- prepare and enable ---------------------------------------------------------------------------

void clk_core_rate_unprotect(struct clk_core *core);
void clk_core_rate_protect(struct clk_core *core);

// Drops one prepare. At zero it turns off the clock itself and then its parent, the reverse of
// clk_core_prepare, so the input stays up while the clock shuts down. Unbalanced calls and the
// last unprepare of a critical clock warn and change nothing.
void clk_core_unprepare(struct clk_core *core) {
  if (!core) return;
  if (WARN(core->prepare_count == 0, "%s already unprepared\n", core->name)) return;
  if (WARN(core->prepare_count == 1 && (core->flags & CLK_IS_CRITICAL), "Unpreparing critical %s\n", core->name))
    return;
  // Pairs with the protection taken on each successful prepare, so it comes before the early
  // return for counts that stay above zero.
  if (core->flags & CLK_SET_RATE_GATE) clk_core_rate_unprotect(core);
  if (--core->prepare_count > 0) return;
  WARN(core->enable_count > 0, "Unpreparing enabled %s\n", core->name);
  if (core->ops->unprepare) core->ops->unprepare(core->hw);
  clk_core_unprepare(core->parent);
}

// Adds one prepare. On the step from 0 to 1 the parent is prepared first and then the clock
// itself; if the clock's own callback fails, the parent's prepare is given back and the counts are
// as before.
int clk_core_prepare(struct clk_core *core) {
  if (!core) return 0;
  if (core->prepare_count == 0) {
    int ret = clk_core_prepare(core->parent);
    if (ret) return ret;
    if (core->ops->prepare) ret = core->ops->prepare(core->hw);
    if (ret) {
      clk_core_unprepare(core->parent);
      return ret;
    }
  }
  core->prepare_count++;
  // A clock flagged this way must not change rate while prepared, so each prepare adds a
  // protection and each unprepare removes one.
  if (core->flags & CLK_SET_RATE_GATE) clk_core_rate_protect(core);
  return 0;
}

// Drops one enable, with the enable lock held. The clock is switched off before its parent, and
// the parent loses its enable only when this count reaches zero.
void clk_core_disable(struct clk_core *core) {
  if (!core) return;
  if (WARN(core->enable_count == 0, "%s already disabled\n", core->name)) return;
  if (WARN(core->enable_count == 1 && (core->flags & CLK_IS_CRITICAL), "Disabling critical %s\n", core->name))
    return;
  if (--core->enable_count > 0) return;
  if (core->ops->disable) core->ops->disable(core->hw);
  clk_core_disable(core->parent);
}

// Adds one enable, with the enable lock held. The parent comes on first, and a failing callback
// hands the parent's enable back. An unprepared clock is refused with -ESHUTDOWN.
int clk_core_enable(struct clk_core *core) {
  if (!core) return 0;
  if (WARN(core->prepare_count == 0, "Enabling unprepared %s\n", core->name)) return -ESHUTDOWN;
  if (core->enable_count == 0) {
    int ret = clk_core_enable(core->parent);
    if (ret) return ret;
    if (core->ops->enable) ret = core->ops->enable(core->hw);
    if (ret) {
      clk_core_disable(core->parent);
      return ret;
    }
  }
  core->enable_count++;
  return 0;
}

int clk_core_enable_lock(struct clk_core *core) {
  unsigned long flags = clk_enable_lock();
  int ret = clk_core_enable(core);
  clk_enable_unlock(flags);
  return ret;
}

void clk_core_disable_lock(struct clk_core *core) {
  unsigned long flags = clk_enable_lock();
  clk_core_disable(core);
  clk_enable_unlock(flags);
}

// Does both steps in the required order and undoes the prepare if the enable fails, so a failure
// leaves no counts behind. The caller holds the prepare lock; the enable lock is taken inside for
// the second step alone.
int clk_core_prepare_enable(struct clk_core *core) {
  int ret = clk_core_prepare(core);
  if (ret) return ret;
  ret = clk_core_enable_lock(core);
  if (ret) clk_core_unprepare(core);
  return ret;
}

void clk_core_disable_unprepare(struct clk_core *core) {
  clk_core_disable_lock(core);
  clk_core_unprepare(core);
}

// ---- rate protection ------------------------------------------------------------------------------

void clk_core_rate_unprotect(struct clk_core *core) {
  if (!core) return;
  if (WARN(core->protect_count == 0, "%s already unprotected\n", core->name)) return;
  if (--core->protect_count > 0) return;
  clk_core_rate_unprotect(core->parent);
}

void clk_core_rate_protect(struct clk_core *core) {
  if (!core) return;
  if (core->protect_count == 0) clk_core_rate_protect(core->parent);
  core->protect_count++;
}

// Drops every protection of the clock, handing back how many it had.
unsigned int clk_core_rate_nuke_protect(struct clk_core *core) {
  if (!core || core->protect_count == 0) return 0;
  unsigned int count = core->protect_count;
  core->protect_count = 1;
  clk_core_rate_unprotect(core);
  return count;
}

// Reverses clk_core_rate_nuke_protect: one normal protect takes the parent's protection again,
// then the saved count is written over the 1. A saved count of 3 goes 0, 1, 3. The count must
// still be 0 on entry.
void clk_core_rate_restore_protect(struct clk_core *core, unsigned int count) {
  if (!core || !count) return;
  clk_core_rate_protect(core);
  core->protect_count = count;
}

// ---- rates ----------------------------------------------------------------------------------------

unsigned long clk_recalc(struct clk_core *core, unsigned long parent_rate) {
  if (core->ops->recalc_rate) return core->ops->recalc_rate(core->hw, parent_rate);
  return parent_rate;
}

// Calls the listener chains of every handle on this clock, stopping at the first chain that
// returns a stop bit. The result is that answer, or the last chain's result, or NOTIFY_DONE if
// there were no listeners.
int __clk_notify(struct clk_core *core, unsigned long msg, unsigned long old_rate, unsigned long new_rate) {
  int ret = NOTIFY_DONE;
  struct clk_notifier_entry *cn;
  list_for_each_entry(cn, &clk_notifier_list, node) {
    if (cn->clk->core != core) continue;
    struct clk_rate_change_data data = {cn->clk, old_rate, new_rate};
    ret = srcu_notifier_call_chain(&cn->notifier_head, msg, &data);
    if (ret & NOTIFY_STOP_MASK) return ret;
  }
  return ret;
}

// Recomputes the cached accuracy from the parent downwards; a clock without a callback inherits
// its parent's value, and one without a parent starts from 0.
void __clk_recalc_accuracies(struct clk_core *core) {
  unsigned long parent_accuracy = core->parent ? core->parent->accuracy : 0;
  if (core->ops->recalc_accuracy)
    core->accuracy = core->ops->recalc_accuracy(core->hw, parent_accuracy);
  else
    core->accuracy = parent_accuracy;
  struct clk_core *child;
  list_for_each_entry(child, &core->children, child_node) __clk_recalc_accuracies(child);
}

// Refreshes the cached rates of a subtree from the hardware, parent before child, since a child's
// result is computed from the parent's new cached rate. A msg of 0 refreshes without telling
// listeners.
void __clk_recalc_rates(struct clk_core *core, unsigned long msg) {
  unsigned long old_rate = core->rate;
  unsigned long parent_rate = core->parent ? core->parent->rate : 0;
  core->rate = clk_recalc(core, parent_rate);
  if (core->notifier_count && msg) __clk_notify(core, msg, old_rate, core->rate);
  struct clk_core *child;
  list_for_each_entry(child, &core->children, child_node) __clk_recalc_rates(child, msg);
}

// Tells listeners the rates a subtree would get under another parent rate, without storing
// anything. The walk stops at the first veto and returns it. Each child is computed from the
// speculative rate of the clock above, not from the cached one.
int __clk_speculate_rates(struct clk_core *core, unsigned long parent_rate) {
  int ret = NOTIFY_DONE;
  unsigned long new_rate = clk_recalc(core, parent_rate);
  if (core->notifier_count) ret = __clk_notify(core, CLK_EVENT_PRE, core->rate, new_rate);
  if (ret & NOTIFY_STOP_MASK) return ret;
  struct clk_core *child;
  list_for_each_entry(child, &core->children, child_node) {
    ret = __clk_speculate_rates(child, new_rate);
    if (ret & NOTIFY_STOP_MASK) break;
  }
  return ret;
}

bool clk_core_can_round(struct clk_core *core) {
  return core->ops->determine_rate || core->ops->round_rate;
}

// Fills in the current parent as the default choice, so a callback that does not pick another
// parent leaves the present one in the request. The rate and the limits are left to the caller.
void clk_core_init_rate_req(struct clk_core *core, struct clk_rate_req *req) {
  struct clk_core *parent = core ? core->parent : nullptr;
  req->best_parent_hw = parent ? parent->hw : nullptr;
  req->best_parent_rate = parent ? parent->rate : 0;
}

// Rounds with the clock's own callbacks, preferring determine_rate, which can also choose a
// parent. A protected clock answers with its current rate, whatever was asked.
int clk_core_determine_round_nolock(struct clk_core *core, struct clk_rate_req *req) {
  if (clk_core_rate_is_protected(core)) {
    req->rate = core->rate;
  } else if (core->ops->determine_rate) {
    return core->ops->determine_rate(core->hw, req);
  } else if (core->ops->round_rate) {
    // The signed return carries either a rate or a negative error, and the callback may lower or
    // raise the wanted parent rate through the pointer.
    long rate = core->ops->round_rate(core->hw, req->rate, &req->best_parent_rate);
    if (rate < 0) return (int)rate;
    req->rate = (unsigned long)rate;
  } else {
    return -EINVAL;
  }
  return 0;
}

// Finds what rate a request would yield without changing the rate. A clock that cannot round
// passes the question to its parent if flagged CLK_SET_RATE_PARENT, and otherwise answers with its
// current rate. So a gate over a divider returns whatever the divider would round to. A null clock
// gives 0 and success.
int clk_core_round_rate_nolock(struct clk_core *core, struct clk_rate_req *req) {
  if (!core) {
    req->rate = 0;
    return 0;
  }
  clk_core_init_rate_req(core, req);
  if (clk_core_can_round(core)) return clk_core_determine_round_nolock(core, req);
  if (core->flags & CLK_SET_RATE_PARENT) return clk_core_round_rate_nolock(core->parent, req);
  req->rate = core->rate;
  return 0;
}

} // namespace

// Intersects the clock's own range with that of every handle. With an unlimited clock and handles
// asking for 100 to 500 and 200 to 400, the result is 200 to 400. The handle list is walked, so
// the caller must keep it still.
void clk_core_get_boundaries(struct clk_core *core, unsigned long *min_rate, unsigned long *max_rate) {
  *min_rate = core->min_rate;
  *max_rate = core->max_rate;
  struct clk *h;
  list_for_each_entry(h, &core->clks, clks_node) {
    if (h->min_rate > *min_rate) *min_rate = h->min_rate;
    if (h->max_rate < *max_rate) *max_rate = h->max_rate;
  }
}

namespace {

// The rate the clock would get if nothing protected it; 0 on error.
unsigned long clk_core_req_round_rate_nolock(struct clk_core *core, unsigned long req_rate) {
  if (!core) return 0;
  // With protections in place the rounding would return the current rate, and
  // clk_core_set_rate_nolock would take any request as already met instead of answering -EBUSY.
  unsigned int cnt = clk_core_rate_nuke_protect(core);
  struct clk_rate_req req = {};
  req.rate = req_rate;
  clk_core_get_boundaries(core, &req.min_rate, &req.max_rate);
  int ret = clk_core_round_rate_nolock(core, &req);
  clk_core_rate_restore_protect(core, cnt);
  return ret ? 0 : req.rate;
}

// Writes the plan into the new_* fields of a clock and its subtree, leaving the current rates
// alone. Children keep their parent, so their new_parent is null and their rates follow from the
// new rate above them.
void clk_calc_subtree(struct clk_core *core, unsigned long new_rate, struct clk_core *new_parent, u8 p_index) {
  core->new_rate = new_rate;
  core->new_parent = new_parent;
  core->new_parent_index = p_index;
  core->new_child = nullptr;
  // The clock still sits in its old parent's list, so the new parent gets a pointer to it; the
  // walks that notify and apply then reach it from the new side as well.
  if (new_parent && new_parent != core->parent) new_parent->new_child = core;
  struct clk_core *child;
  list_for_each_entry(child, &core->children, child_node) {
    child->new_rate = clk_recalc(child, new_rate);
    clk_calc_subtree(child, child->new_rate, nullptr, 0);
  }
}

// Plans a change and returns the topmost clock that has to change, or null if the plan fails. Say
// a divider flagged CLK_SET_RATE_PARENT has a parent at 400 and is asked for 150: if its callback
// answers 150 with a best parent rate of 300, the parent is planned for 300 first and the returned
// top is that parent or one above it.
struct clk_core *clk_calc_new_rates(struct clk_core *core, unsigned long rate) {
  if (!core) return nullptr;
  struct clk_core *top = core;
  struct clk_core *parent = core->parent;
  unsigned long best_parent_rate = parent ? parent->rate : 0;
  unsigned long new_rate;
  unsigned long min_rate, max_rate;
  int p_index = 0;
  clk_core_get_boundaries(core, &min_rate, &max_rate);

  if (clk_core_can_round(core)) {
    struct clk_rate_req req = {};
    req.rate = rate;
    req.min_rate = min_rate;
    req.max_rate = max_rate;
    clk_core_init_rate_req(core, &req);
    if (clk_core_determine_round_nolock(core, &req) < 0) return nullptr;
    best_parent_rate = req.best_parent_rate;
    new_rate = req.rate;
    parent = req.best_parent_hw ? req.best_parent_hw->core : nullptr;
    // A callback may ignore the limits it was given, so its answer is checked again before the
    // plan is accepted.
    if (new_rate < min_rate || new_rate > max_rate) return nullptr;
  } else if (!parent || !(core->flags & CLK_SET_RATE_PARENT)) {
    // Neither this clock nor its parent can supply another rate. The plan records the unchanged
    // rate, and null tells the caller that there is nothing to apply.
    core->new_rate = core->rate;
    return nullptr;
  } else {
    // This clock only passes its parent's rate on, so the whole request goes up and its own new
    // rate is what the parent planned.
    top = clk_calc_new_rates(parent, rate);
    new_rate = parent->new_rate;
    goto out;
  }

  // A clock flagged CLK_SET_PARENT_GATE may not switch parents while prepared, so a plan that
  // needs a switch is dropped.
  if (parent != core->parent && (core->flags & CLK_SET_PARENT_GATE) && core->prepare_count) return nullptr;
  if (parent && core->num_parents > 1) {
    p_index = clk_fetch_parent_index(core, parent);
    if (p_index < 0) return nullptr;
  }
  // The plan goes up a level just when the parent would really need another rate; if it already
  // runs at the wanted one, this clock stays the top.
  if ((core->flags & CLK_SET_RATE_PARENT) && parent && best_parent_rate != parent->rate)
    top = clk_calc_new_rates(parent, best_parent_rate);
out:
  // Runs after the parent has been planned, because planning the parent writes default new_*
  // values into its whole subtree, this clock included. These values must overwrite those.
  clk_calc_subtree(core, new_rate, parent, (u8)p_index);
  return top;
}

// Tells the listeners of the planned change; the last clock that vetoed, or null.
struct clk_core *clk_propagate_rate_change(struct clk_core *core, unsigned long event) {
  if (core->rate == core->new_rate) return nullptr;
  struct clk_core *fail_clk = nullptr;
  if (core->notifier_count) {
    int ret = __clk_notify(core, event, core->rate, core->new_rate);
    if (ret & NOTIFY_STOP_MASK) fail_clk = core;
  }
  struct clk_core *child;
  list_for_each_entry(child, &core->children, child_node) {
    if (child->new_parent && child->new_parent != core) continue;  // moving elsewhere
    struct clk_core *tmp = clk_propagate_rate_change(child, event);
    if (tmp) fail_clk = tmp;
  }
  // A clock moving under this one is not in the children list yet, so it is visited through
  // new_child; its old parent skips it above.
  if (core->new_child) {
    struct clk_core *tmp = clk_propagate_rate_change(core->new_child, event);
    if (tmp) fail_clk = tmp;
  }
  return fail_clk;
}

// ---- parent changes -------------------------------------------------------------------------------

struct clk_core *__clk_set_parent_before(struct clk_core *core, struct clk_core *parent) {
  struct clk_core *old_parent = core->parent;
  // The clock's callbacks need running parents, so both are held on until the second half, even if
  // the clock itself is unprepared.
  if (core->flags & CLK_OPS_PARENT_ENABLE) {
    clk_core_prepare_enable(old_parent);
    clk_core_prepare_enable(parent);
  }
  // A prepared clock keeps its parents on across the switch.
  if (core->prepare_count) {
    clk_core_prepare_enable(parent);
    clk_core_enable_lock(core);
  }
  unsigned long flags = clk_enable_lock();
  clk_reparent(core, parent);
  clk_enable_unlock(flags);
  return old_parent;
}

// Drops the extra counts from the first half. Continuing that example, disabling the clock now
// reaches the new parent and leaves it at prepare 1, enable 0, and the old parent falls to 0 and
// 0. The clock's one prepare has thereby moved from the old parent to the new.
void __clk_set_parent_after(struct clk_core *core, struct clk_core *parent, struct clk_core *old_parent) {
  if (core->prepare_count) {
    clk_core_disable_lock(core);
    clk_core_disable_unprepare(old_parent);
  }
  if (core->flags & CLK_OPS_PARENT_ENABLE) {
    clk_core_disable_unprepare(parent);
    clk_core_disable_unprepare(old_parent);
  }
}

// Moves the clock in the tree first and then in the hardware. The caller has resolved p_index to
// match parent.
int __clk_set_parent(struct clk_core *core, struct clk_core *parent, u8 p_index) {
  struct clk_core *old_parent = __clk_set_parent_before(core, parent);
  int ret = 0;
  if (parent && core->ops->set_parent) ret = core->ops->set_parent(core->hw, p_index);
  if (ret) {
    unsigned long flags = clk_enable_lock();
    // The hardware refused, so the tree goes back. The closing call then gets the two parents
    // swapped, which makes it drop the counts taken on the parent that was not adopted.
    clk_reparent(core, old_parent);
    clk_enable_unlock(flags);
    __clk_set_parent_after(core, old_parent, parent);
    return ret;
  }
  __clk_set_parent_after(core, parent, old_parent);
  return 0;
}

// `forced` (unregistration of the parent) moves the clock even where a
// caller's change would be refused.
int clk_core_set_parent_nolock(struct clk_core *core, struct clk_core *parent, bool forced = false) {
  if (!core) return 0;
  // Asking for the present parent succeeds before any check, so it works on a protected or
  // prepared clock too.
  if (core->parent == parent) return 0;
  // A clock without its driver is out of the tree and stays out.
  if (core->ops == &clk_nodrv_ops) return -ENXIO;
  if (!forced) {
    if (core->num_parents > 1 && !core->ops->set_parent) return -EPERM;
    if ((core->flags & CLK_SET_PARENT_GATE) && core->prepare_count) return -EBUSY;
    if (clk_core_rate_is_protected(core)) return -EBUSY;
  }
  int p_index = 0;
  unsigned long p_rate = 0;
  if (parent) {
    p_index = clk_fetch_parent_index(core, parent);
    if (p_index < 0) return p_index;
    p_rate = parent->rate;
  }
  // A listener's veto is a refusal: -EBUSY, as for a vetoed rate change (the
  // listener's own positive answer would read as success to callers).
  int ret = __clk_speculate_rates(core, p_rate);
  if ((ret & NOTIFY_STOP_MASK) && !forced) return -EBUSY;
  ret = __clk_set_parent(core, parent, (u8)p_index);
  if (ret) {
    // The old parent is back in place, so the recalculation reads the old rates again, and the
    // event tells listeners that the announced change did not happen.
    __clk_recalc_rates(core, CLK_EVENT_ABORT);
    return ret;
  }
  __clk_recalc_rates(core, CLK_EVENT_POST);
  __clk_recalc_accuracies(core);
  return 0;
}

// ---- applying a planned rate change ---------------------------------------------------------------

void clk_change_rate(struct clk_core *core) {
  unsigned long old_rate = core->rate;
  struct clk_core *parent = core->new_parent ? core->new_parent : core->parent;
  unsigned long best_parent_rate = parent ? parent->rate : 0;
  bool skip_set_rate = false;
  struct clk_core *old_parent = nullptr;

  // This flag means the clock must be running while its rate is set, so it is switched on for the
  // duration.
  if (core->flags & CLK_SET_RATE_UNGATE) clk_core_prepare_enable(core);

  if (core->new_parent && core->new_parent != core->parent) {
    old_parent = __clk_set_parent_before(core, core->new_parent);
    // With this callback, rate and parent go to the hardware in one step, which avoids an
    // intermediate state of old rate with new parent. The separate set_rate is then skipped.
    if (core->ops->set_rate_and_parent) {
      skip_set_rate = true;
      core->ops->set_rate_and_parent(core->hw, core->new_rate, best_parent_rate, core->new_parent_index);
    } else if (core->ops->set_parent) {
      core->ops->set_parent(core->hw, core->new_parent_index);
    }
    __clk_set_parent_after(core, core->new_parent, old_parent);
  }

  if (core->flags & CLK_OPS_PARENT_ENABLE) clk_core_prepare_enable(parent);
  if (!skip_set_rate && core->ops->set_rate) core->ops->set_rate(core->hw, core->new_rate, best_parent_rate);
  // The cache takes what the hardware reports, which may differ from the planned new_rate.
  core->rate = clk_recalc(core, best_parent_rate);

  if (core->flags & CLK_SET_RATE_UNGATE) clk_core_disable_unprepare(core);
  if (core->flags & CLK_OPS_PARENT_ENABLE) clk_core_disable_unprepare(parent);

  if (core->notifier_count && old_rate != core->rate) __clk_notify(core, CLK_EVENT_POST, old_rate, core->rate);
  // For clocks flagged this way the children are planned again now that the hardware has settled,
  // before the loop below applies their plans.
  if (core->flags & CLK_RECALC_NEW_RATES) (void)clk_calc_new_rates(core, core->new_rate);

  struct clk_core *child, *tmp;
  // The next child is fetched before the call, so a child leaving this list during its own change
  // does not break the walk.
  list_for_each_entry_safe(child, tmp, &core->children, child_node) {
    if (child->new_parent && child->new_parent != core) continue;
    clk_change_rate(child);
  }
  // Applied after the existing children. Its move makes clk_reparent clear new_child and link it
  // here as an ordinary child.
  if (core->new_child) clk_change_rate(core->new_child);
}

// Runs a whole rate change: round, plan, ask the listeners, apply. If rounding leads to the
// current rate it returns 0 at once, even for a protected clock. A protected clock otherwise gives
// -EBUSY, as does a veto, and a failed plan gives -EINVAL.
int clk_core_set_rate_nolock(struct clk_core *core, unsigned long req_rate) {
  if (!core) return 0;
  unsigned long rate = clk_core_req_round_rate_nolock(core, req_rate);
  if (rate == clk_core_get_rate_nolock(core)) return 0;
  if (clk_core_rate_is_protected(core)) return -EBUSY;
  struct clk_core *top = clk_calc_new_rates(core, req_rate);
  if (!top) return -EINVAL;
  // Nothing has touched the hardware yet, so a veto needs no rollback beyond the ABORT event.
  if (clk_propagate_rate_change(top, CLK_EVENT_PRE)) {
    clk_propagate_rate_change(top, CLK_EVENT_ABORT);
    return -EBUSY;
  }
  clk_change_rate(top);
  // Keeps the request as asked, not as rounded, so clk_release_handle can try it again once a
  // limiting handle is gone.
  core->req_rate = req_rate;
  return 0;
}

// ---- duty cycle and phase -------------------------------------------------------------------------

int clk_core_reset_duty_cycle_nolock(struct clk_core *core) {
  core->duty.num = 1;
  core->duty.den = 2;
  return 0;
}

int clk_core_update_duty_cycle_nolock(struct clk_core *core);

// Takes the duty cycle from the parent if the clock is flagged to follow it. The parent is
// refreshed first, so the copied value is current; without such a parent it falls back to 1/2.
int clk_core_update_duty_cycle_parent_nolock(struct clk_core *core) {
  if (core->parent && (core->flags & CLK_DUTY_CYCLE_PARENT)) {
    int ret = clk_core_update_duty_cycle_nolock(core->parent);
    core->duty = core->parent->duty;
    return ret;
  }
  return clk_core_reset_duty_cycle_nolock(core);
}

int clk_core_update_duty_cycle_nolock(struct clk_core *core) {
  if (!core->ops->get_duty_cycle) return clk_core_update_duty_cycle_parent_nolock(core);
  struct clk_duty duty = {};
  int ret = core->ops->get_duty_cycle(core->hw, &duty);
  // A denominator of 0 or a fraction above 1 is rejected, because clk_core_get_scaled_duty_cycle
  // divides by den.
  if (!ret && (duty.den == 0 || duty.num > duty.den)) ret = -EINVAL;
  if (ret) {
    clk_core_reset_duty_cycle_nolock(core);
    return ret;
  }
  core->duty = duty;
  return 0;
}

int clk_core_set_duty_cycle_nolock(struct clk_core *core, struct clk_duty *duty);

// Hands the request to the parent and copies back what the parent ended up with. A clock that is
// not flagged for this returns 0 and changes nothing.
int clk_core_set_duty_cycle_parent_nolock(struct clk_core *core, struct clk_duty *duty) {
  if (core->parent && (core->flags & (CLK_DUTY_CYCLE_PARENT | CLK_SET_RATE_PARENT))) {
    int ret = clk_core_set_duty_cycle_nolock(core->parent, duty);
    core->duty = core->parent->duty;
    return ret;
  }
  return 0;
}

int clk_core_set_duty_cycle_nolock(struct clk_core *core, struct clk_duty *duty) {
  if (clk_core_rate_is_protected(core)) return -EBUSY;
  if (!core->ops->set_duty_cycle) return clk_core_set_duty_cycle_parent_nolock(core, duty);
  int ret = core->ops->set_duty_cycle(core->hw, duty);
  if (!ret) core->duty = *duty;
  return ret;
}

// ---- consumer handles -----------------------------------------------------------------------------

struct clk *alloc_clk(struct clk_core *core, const char *dev_id, const char *con_id) {
  auto *clk = (struct clk *)kzalloc(sizeof(struct clk), GFP_KERNEL);
  if (!clk) return (struct clk *)ERR_PTR(-ENOMEM);
  clk->core = core;
  clk->dev_id = dev_id;
  clk->con_id = con_id ? kstrdup(con_id, GFP_KERNEL) : nullptr;
  if (con_id && !clk->con_id) {
    kfree(clk);
    return (struct clk *)ERR_PTR(-ENOMEM);
  }
  // With min_rate zeroed by kzalloc, a new handle accepts the full range and puts no limit on the
  // clock.
  clk->max_rate = ~0ul;
  return clk;
}

void free_clk(struct clk *clk) {
  kfree(clk->con_id);
  kfree(clk);
}

void clk_core_link_consumer(struct clk_core *core, struct clk *clk) {
  clk_prepare_lock();
  list_add(&clk->clks_node, &core->clks);
  clk_prepare_unlock();
}

void clk_core_unlink_consumer(struct clk *clk) { list_del(&clk->clks_node); }

// Frees the strings owned by the slots and then the array. Clearing the pointer makes a second
// call harmless, which __clk_register relies on along its error path.
void clk_core_free_parent_map(struct clk_core *core) {
  if (!core->parents) return;
  for (int i = core->num_parents - 1; i >= 0; i--) {
    kfree(core->parents[i].fw_name);
    kfree(core->parents[i].name);
  }
  kfree(core->parents);
  core->parents = nullptr;
}

// Drops one reference (under the prepare lock); the last frees the core,
// and with it the reference an unregistered core held on its last parent.
void clk_core_put(struct clk_core *core) {
  while (core && --core->ref == 0) {
    struct clk_core *parent = core->parent;
    clk_core_free_parent_map(core);
    kfree(core->name);
    kfree(core);
    core = parent;
  }
}

// ---- registration ---------------------------------------------------------------------------------

int clk_cpy_name(const char **dst, const char *src, bool must_exist) {
  *dst = nullptr;
  if (!src) return must_exist ? -EINVAL : 0;
  *dst = kstrdup(src, GFP_KERNEL);
  return *dst ? 0 : -ENOMEM;
}

// Copies the parent description into slots from the first source given, in the order parent_names,
// parent_data, parent_hws. No slot is resolved to a core here; that waits until the parent is
// needed.
int clk_core_populate_parent_map(struct clk_core *core, const struct clk_init_desc *init) {
  u8 num_parents = init->num_parents;
  if (!num_parents) return 0;
  if (!init->parent_names && !init->parent_data && !init->parent_hws) {
    WARN(1, "Must specify parents if num_parents > 0\n");
    return -EINVAL;
  }
  auto *parents = (struct clk_parent_slot *)kcalloc(num_parents, sizeof(struct clk_parent_slot), GFP_KERNEL);
  core->parents = parents;
  if (!parents) return -ENOMEM;
  for (int i = 0; i < num_parents; i++) {
    struct clk_parent_slot *slot = &parents[i];
    slot->index = -1;
    int ret = 0;
    if (init->parent_names) {
      if (!init->parent_names[i]) {
        WARN(1, "%s: invalid NULL in %s's .parent_names\n", "clk_core_populate_parent_map", core->name);
        ret = -EINVAL;
      } else {
        ret = clk_cpy_name(&slot->name, init->parent_names[i], true);
      }
    } else if (init->parent_data) {
      slot->hw = init->parent_data[i].hw;
      slot->index = init->parent_data[i].index;
      ret = clk_cpy_name(&slot->fw_name, init->parent_data[i].fw_name, false);
      if (!ret) ret = clk_cpy_name(&slot->name, init->parent_data[i].name, false);
    } else {
      slot->hw = init->parent_hws[i];
    }
    if (ret) {
      // What was built is freed: the slots up to this one.
      core->num_parents = (u8)(i + 1);
      clk_core_free_parent_map(core);
      core->num_parents = num_parents;
      return ret;
    }
  }
  return 0;
}

// Reads the current parent from the hardware if there is a choice, and otherwise uses slot 0. Null
// means that the parent is not registered yet or that the clock has none.
struct clk_core *__clk_init_parent(struct clk_core *core) {
  u8 index = 0;
  if (core->num_parents > 1 && core->ops->get_parent) index = core->ops->get_parent(core->hw);
  return clk_core_get_parent_by_index(core, index);
}

// Run after a clock joins the tree, since it may be the parent some orphans wait for. An orphan
// that finds its parent moves with its whole subtree. The next entry is fetched first because the
// move takes the orphan off this list.
void clk_core_reparent_orphans_nolock() {
  struct clk_core *orphan, *tmp;
  list_for_each_entry_safe(orphan, tmp, &clk_orphan_list, child_node) {
    struct clk_core *parent = __clk_init_parent(orphan);
    if (!parent) continue;
    // The tree moves as in a parent change, without provider calls.
    struct clk_core *old = __clk_set_parent_before(orphan, parent);
    __clk_set_parent_after(orphan, parent, old);
    __clk_recalc_accuracies(orphan);
    // The rate was computed without the real parent, so it is refreshed, and msg 0 keeps this from
    // reaching listeners as a rate change.
    __clk_recalc_rates(orphan, 0);
    orphan->req_rate = orphan->rate;
  }
}

// Checks the callbacks, places the clock in the tree and reads its initial state from the
// hardware, all under the prepare lock. On failure the clock is out of the tree again and the
// caller frees it.
int __clk_core_init(struct clk_core *core) {
  prepare_guard g;
  int ret = 0;
  struct clk_core *parent;

  // Names must be unique, since parents are matched by name. The new core is not linked yet, so it
  // cannot find itself.
  if (clk_core_lookup(core->name)) {
    pr_debug("%s: clk %s already initialized\n", __func__, core->name);
    return -EEXIST;
  }
  const struct clk_provider_ops *ops = core->ops;
  // Planning a rate needs a way to round and clk_change_rate reads the result back, so a set_rate
  // without both is refused.
  if (ops->set_rate && !((ops->round_rate || ops->determine_rate) && ops->recalc_rate)) {
    pr_err("%s: %s must implement .round_rate or .determine_rate in addition to .recalc_rate\n",
           "__clk_core_init", core->name);
    return -EINVAL;
  }
  if (ops->set_parent && !ops->get_parent) {
    pr_err("%s: %s must implement .get_parent & .set_parent\n", "__clk_core_init", core->name);
    return -EINVAL;
  }
  if (core->num_parents > 1 && !ops->get_parent) {
    pr_err("%s: %s must implement .get_parent as it has multi parents\n", "__clk_core_init", core->name);
    return -EINVAL;
  }
  // The combined callback is used only when a change switches the parent; pure rate changes and
  // pure parent changes still need the separate ones.
  if (ops->set_rate_and_parent && !(ops->set_parent && ops->set_rate)) {
    pr_err("%s: %s must implement .set_parent & .set_rate\n", "__clk_core_init", core->name);
    return -EINVAL;
  }
  // Runs before the first hardware read below, so a provider can bring its registers into shape
  // for get_parent and recalc_rate.
  if (ops->init) {
    ret = ops->init(core->hw);
    if (ret) return ret;
  }

  parent = core->parent = __clk_init_parent(core);
  if (parent) {
    list_add(&core->child_node, &parent->children);
    // A parent that is itself cut off makes this clock an orphan too, although it sits in that
    // parent's list.
    core->orphan = parent->orphan;
  } else if (core->num_parents) {
    list_add(&core->child_node, &clk_orphan_list);
    core->orphan = true;
  } else {
    list_add(&core->child_node, &clk_root_list);
    core->orphan = false;
  }

  if (ops->recalc_accuracy)
    core->accuracy = ops->recalc_accuracy(core->hw, parent ? parent->accuracy : 0);
  else
    core->accuracy = parent ? parent->accuracy : 0;

  if (ops->get_phase) {
    int phase = ops->get_phase(core->hw);
    if (phase < 0) {
      pr_warn("%s: Failed to get phase for clk '%s'\n", "__clk_core_init", core->name);
      ret = phase;
      goto out;
    }
    core->phase = phase;
  }
  clk_core_update_duty_cycle_nolock(core);

  core->rate = clk_recalc(core, parent ? parent->rate : 0);
  core->req_rate = core->rate;

  // A critical clock is switched on here and holds this prepare and enable from then on, as the
  // matching last drops are refused.
  if (core->flags & CLK_IS_CRITICAL) {
    ret = clk_core_prepare(core);
    if (ret) {
      pr_warn("%s: critical clk '%s' failed to prepare\n", "__clk_core_init", core->name);
      goto out;
    }
    ret = clk_core_enable_lock(core);
    if (ret) {
      pr_warn("%s: critical clk '%s' failed to enable\n", "__clk_core_init", core->name);
      // The critical mark refuses the last unprepare: drop it by hand.
      if (core->flags & CLK_SET_RATE_GATE) clk_core_rate_unprotect(core);
      core->prepare_count = 0;
      if (ops->unprepare) ops->unprepare(core->hw);
      clk_core_unprepare(core->parent);
      goto out;
    }
  }
  // Comes after the rate and accuracy are set, because the orphans compute their own from them.
  clk_core_reparent_orphans_nolock();
  core->ref = 1;
out:
  if (ret) {
    unsigned long flags = clk_enable_lock();
    // Leaves the node pointing at itself, so the core can be freed without a dangling link in the
    // tree.
    list_del_init(&core->child_node);
    clk_enable_unlock(flags);
    core->parent = nullptr;
  }
  return ret;
}

// Builds the core and the provider's own handle, then brings the clock into the tree. The labels
// at the end undo the steps in reverse order.
struct clk *__clk_register(struct device *dev, void *node, struct clk_hw *hw) {
  const struct clk_init_desc *init = hw->init;
  // Cleared even if registration fails, so another attempt has to set init again or it gets
  // -EINVAL.
  hw->init = nullptr;  // providers cannot use it after this
  if (!init) return (struct clk *)ERR_PTR(-EINVAL);
  auto *core = (struct clk_core *)kzalloc(sizeof(struct clk_core), GFP_KERNEL);
  if (!core) return (struct clk *)ERR_PTR(-ENOMEM);
  INIT_LIST_HEAD(&core->children);
  INIT_LIST_HEAD(&core->child_node);
  INIT_LIST_HEAD(&core->clks);
  INIT_LIST_HEAD(&core->debug_node);
  int ret;
  core->name = init->name ? kstrdup(init->name, GFP_KERNEL) : nullptr;
  if (!core->name) {
    ret = init->name ? -ENOMEM : -EINVAL;
    goto fail_name;
  }
  if (WARN_ON(!init->ops)) {
    ret = -EINVAL;
    goto fail_ops;
  }
  core->ops = init->ops;
  core->dev = dev;
  core->fw_node = node;
  core->owner = dev && dev->driver ? dev->driver->owner : nullptr;
  core->hw = hw;
  core->flags = init->flags;
  core->num_parents = init->num_parents;
  core->min_rate = 0;
  core->max_rate = ~0ul;
  // Set before the callbacks run in __clk_core_init, because helpers such as clk_hw_get_flags
  // reach the core through this pointer.
  hw->core = core;

  ret = clk_core_populate_parent_map(core, init);
  if (ret) goto fail_parents;

  hw->clk = alloc_clk(core, nullptr, nullptr);
  if (IS_ERR(hw->clk)) {
    ret = (int)PTR_ERR(hw->clk);
    goto fail_create_clk;
  }
  clk_core_link_consumer(core, hw->clk);

  ret = __clk_core_init(core);
  if (!ret) {
    // Reached only after success and outside the guard held by __clk_core_init, so a failed clock
    // needs no debug cleanup.
    clk_debug_register(core);
    return hw->clk;
  }
  clk_prepare_lock();
  clk_core_unlink_consumer(hw->clk);
  clk_prepare_unlock();
  free_clk(hw->clk);
  hw->clk = nullptr;
fail_create_clk:
  clk_core_free_parent_map(core);
fail_parents:
fail_ops:
  kfree(core->name);
fail_name:
  kfree(core);
  hw->core = nullptr;
  return (struct clk *)ERR_PTR(ret);
}

void clk_core_evict_parent_cache_subtree(struct clk_core *root, struct clk_core *target) {
  for (int i = 0; i < root->num_parents; i++)
    if (root->parents[i].core == target) root->parents[i].core = nullptr;
  struct clk_core *child;
  list_for_each_entry(child, &root->children, child_node) clk_core_evict_parent_cache_subtree(child, target);
}

// Clears the cached pointers to a departing core in the slots of every clock still in the tree.
// Without this, a later lookup by index would return freed memory. The cleared slots are resolved
// anew when next used.
void clk_core_evict_parent_cache(struct clk_core *core) {
  struct list_head *lists[] = {&clk_root_list, &clk_orphan_list};
  for (struct list_head *l : lists) {
    struct clk_core *root;
    list_for_each_entry(root, l, child_node) clk_core_evict_parent_cache_subtree(root, core);
  }
}

} // namespace

// ---- provider side --------------------------------------------------------------------------------

struct clk *clk_register(struct device *dev, struct clk_hw *hw) { return __clk_register(dev, nullptr, hw); }
EXPORT_SYMBOL(clk_register);

int clk_hw_register(struct device *dev, struct clk_hw *hw) {
  return PTR_ERR_OR_ZERO(__clk_register(dev, nullptr, hw));
}
EXPORT_SYMBOL(clk_hw_register);

int of_clk_hw_register(void *node, struct clk_hw *hw) { return PTR_ERR_OR_ZERO(__clk_register(nullptr, node, hw)); }
EXPORT_SYMBOL(of_clk_hw_register);

// Detaches a clock from its provider and from the tree. The core itself lives on while consumer
// handles refer to it, answering through the no-driver table. The handle passed in is freed here
// and must not be used again.
void clk_unregister(struct clk *clk) {
  if (!clk || WARN_ON_ONCE(IS_ERR(clk))) return;
  struct clk_core *core = clk->core;
  clk_debug_unregister(core);
  clk_prepare_lock();
  if (core->ops == &clk_nodrv_ops) {
    pr_err("%s: unregistered clock: %s\n", "clk_unregister", core->name);
    clk_prepare_unlock();
    return;
  }
  const struct clk_provider_ops *ops = core->ops;
  unsigned long flags = clk_enable_lock();
  // Swapped under the enable lock, because clk_enable reads the table holding that lock alone. The
  // old table is kept in a local variable for the terminate call.
  core->ops = &clk_nodrv_ops;
  clk_enable_unlock(flags);
  if (ops->terminate) ops->terminate(core->hw);

  // The children become orphans (and hear the usual notifications).
  struct clk_core *child, *t;
  // Runs before the parent cache is cleared, so that the children already sit in the orphan list
  // when that walk passes over them.
  list_for_each_entry_safe(child, t, &core->children, child_node) clk_core_set_parent_nolock(child, nullptr, true);

  clk_core_evict_parent_cache(core);
  list_del_init(&core->child_node);
  // Consumer handles may keep the core, and with it calls that walk up to
  // its parent, past that parent's own unregistration: it holds the parent.
  if (core->parent) core->parent->ref++;
  if (core->prepare_count) pr_warn("%s: unregistering prepared clock: %s\n", "clk_unregister", core->name);
  if (core->protect_count) pr_warn("%s: unregistering protected clock: %s\n", "clk_unregister", core->name);
  clk_core_unlink_consumer(clk);
  if (core->hw) core->hw->clk = nullptr;
  // Drops the reference set at registration. If no consumer handle remains, the core is freed
  // here, so it is not touched after this.
  clk_core_put(core);
  clk_prepare_unlock();
  free_clk(clk);
}
EXPORT_SYMBOL(clk_unregister);

void clk_hw_unregister(struct clk_hw *hw) {
  if (hw) clk_unregister(hw->clk);
}
EXPORT_SYMBOL(clk_hw_unregister);

namespace {

void devm_clk_unregister_cb(struct device *, void *res) { clk_unregister(*(struct clk **)res); }
void devm_clk_hw_unregister_cb(struct device *, void *res) { clk_hw_unregister(*(struct clk_hw **)res); }
// Both kinds of resource hold a single pointer, so one comparison serves the clk and the hw
// variants.
int devm_clk_match(struct device *, void *res, void *data) { return *(void **)res == data; }

} // namespace

// Registers a clock that is unregistered when the device's resources are released. The record is
// allocated first, so running out of memory leaves no registered clock to undo.
struct clk *devm_clk_register(struct device *dev, struct clk_hw *hw) {
  auto **res = (struct clk **)devres_alloc(devm_clk_unregister_cb, sizeof(struct clk *), GFP_KERNEL);
  if (!res) return (struct clk *)ERR_PTR(-ENOMEM);
  struct clk *clk = clk_register(dev, hw);
  if (IS_ERR(clk)) {
    devres_free(res);
    return clk;
  }
  *res = clk;
  devres_add(dev, res);
  return clk;
}
EXPORT_SYMBOL(devm_clk_register);

int devm_clk_hw_register(struct device *dev, struct clk_hw *hw) {
  auto **res = (struct clk_hw **)devres_alloc(devm_clk_hw_unregister_cb, sizeof(struct clk_hw *), GFP_KERNEL);
  if (!res) return -ENOMEM;
  int ret = clk_hw_register(dev, hw);
  if (ret) {
    devres_free(res);
    return ret;
  }
  *res = hw;
  devres_add(dev, res);
  return 0;
}
EXPORT_SYMBOL(devm_clk_hw_register);

// Unregisters ahead of the automatic release and warns if the device has no matching record.
void devm_clk_unregister(struct device *dev, struct clk *clk) {
  WARN_ON(devres_release(dev, devm_clk_unregister_cb, devm_clk_match, clk));
}
EXPORT_SYMBOL(devm_clk_unregister);

void devm_clk_hw_unregister(struct device *dev, struct clk_hw *hw) {
  WARN_ON(devres_release(dev, devm_clk_hw_unregister_cb, devm_clk_match, hw));
}
EXPORT_SYMBOL(devm_clk_hw_unregister);

const char *__clk_get_name(const struct clk *clk) { return clk ? clk->core->name : nullptr; }
EXPORT_SYMBOL(__clk_get_name);
const char *clk_hw_get_name(const struct clk_hw *hw) { return hw->core->name; }
EXPORT_SYMBOL(clk_hw_get_name);
unsigned int clk_hw_get_num_parents(const struct clk_hw *hw) { return hw->core->num_parents; }
EXPORT_SYMBOL(clk_hw_get_num_parents);
unsigned long clk_hw_get_flags(const struct clk_hw *hw) { return hw->core->flags; }
EXPORT_SYMBOL(clk_hw_get_flags);
struct clk_hw *__clk_get_hw(struct clk *clk) { return clk ? clk->core->hw : nullptr; }
EXPORT_SYMBOL(__clk_get_hw);

struct clk_hw *clk_hw_get_parent(const struct clk_hw *hw) {
  return hw->core->parent ? hw->core->parent->hw : nullptr;
}
EXPORT_SYMBOL(clk_hw_get_parent);

struct clk_hw *clk_hw_get_parent_by_index(const struct clk_hw *hw, unsigned int index) {
  // Checked before the narrowing to u8, since 256 would otherwise turn into 0 and pass for the
  // first parent.
  if (index >= hw->core->num_parents) return nullptr;
  struct clk_core *parent = clk_core_get_parent_by_index(hw->core, (u8)index);
  return parent ? parent->hw : nullptr;
}
EXPORT_SYMBOL(clk_hw_get_parent_by_index);

int clk_hw_get_parent_index(struct clk_hw *hw) {
  struct clk_hw *parent = clk_hw_get_parent(hw);
  if (WARN_ON(parent == nullptr)) return -EINVAL;
  return clk_fetch_parent_index(hw->core, parent->core);
}
EXPORT_SYMBOL(clk_hw_get_parent_index);

unsigned long clk_hw_get_rate(const struct clk_hw *hw) { return clk_core_get_rate_nolock(hw ? hw->core : nullptr); }
EXPORT_SYMBOL(clk_hw_get_rate);
bool clk_hw_rate_is_protected(const struct clk_hw *hw) { return clk_core_rate_is_protected(hw->core); }
EXPORT_SYMBOL(clk_hw_rate_is_protected);
bool clk_hw_is_prepared(const struct clk_hw *hw) { return clk_core_is_prepared(hw->core); }
EXPORT_SYMBOL(clk_hw_is_prepared);
bool clk_hw_is_enabled(const struct clk_hw *hw) { return clk_core_is_enabled(hw->core); }
EXPORT_SYMBOL(clk_hw_is_enabled);
bool __clk_is_enabled(struct clk *clk) { return clk ? clk_core_is_enabled(clk->core) : false; }
EXPORT_SYMBOL(__clk_is_enabled);

// Stores the limits without adjusting the current rate; they take effect the next time a rate is
// planned or rounded.
void clk_hw_set_rate_range(struct clk_hw *hw, unsigned long min_rate, unsigned long max_rate) {
  hw->core->min_rate = min_rate;
  hw->core->max_rate = max_rate;
}
EXPORT_SYMBOL(clk_hw_set_rate_range);

unsigned long clk_hw_round_rate(struct clk_hw *hw, unsigned long rate) {
  struct clk_rate_req req = {};
  req.rate = rate;
  clk_core_get_boundaries(hw->core, &req.min_rate, &req.max_rate);
  int ret = clk_core_round_rate_nolock(hw->core, &req);
  return ret ? 0 : req.rate;
}
EXPORT_SYMBOL(clk_hw_round_rate);

int __clk_determine_rate(struct clk_hw *hw, struct clk_rate_req *req) {
  if (!hw) {
    req->rate = 0;
    return 0;
  }
  return clk_core_round_rate_nolock(hw->core, req);
}
EXPORT_SYMBOL(__clk_determine_rate);

// Picks the parent whose rate best suits the request. By default this is the highest rate not
// above it; with CLK_MUX_DETERMINE_CLOSEST it is the nearest on either side. For a request of 100
// and parents at 80 and 110, the default picks 80 and the closest mode 110. On equal merit the
// earlier parent stays, and no suitable parent gives -EINVAL.
int clk_mux_determine_rate_flags(struct clk_hw *hw, struct clk_rate_req *req, unsigned long flags) {
  struct clk_core *core = hw->core, *parent, *best_parent = nullptr;
  unsigned long best = 0;
  struct clk_rate_req parent_req = *req;
  int ret;

  // The clock must keep its parent, so there is no comparison: the answer is what the present
  // parent runs at or, if it may be changed, could be set to.
  if (core->flags & CLK_SET_RATE_NO_REPARENT) {
    parent = core->parent;
    if (core->flags & CLK_SET_RATE_PARENT) {
      ret = clk_core_round_rate_nolock(parent, &parent_req);
      if (ret) return ret;
      best = parent_req.rate;
    } else if (parent) {
      best = clk_core_get_rate_nolock(parent);
    } else {
      best = clk_core_get_rate_nolock(core);
    }
    best_parent = parent;
    goto out;
  }

  for (int i = 0; i < core->num_parents; i++) {
    parent = clk_core_get_parent_by_index(core, (u8)i);
    if (!parent) continue;
    unsigned long rate;
    if (core->flags & CLK_SET_RATE_PARENT) {
      // Each parent starts from a fresh copy, because rounding overwrites the request and the next
      // parent would otherwise be asked for the previous result.
      parent_req = *req;
      if (clk_core_round_rate_nolock(parent, &parent_req)) continue;
      rate = parent_req.rate;
    } else {
      rate = clk_core_get_rate_nolock(parent);
    }
    bool better;
    if (flags & CLK_MUX_DETERMINE_CLOSEST) {
      // Signed differences are used because an unsigned 80 - 100 would wrap to a huge distance.
      long d_new = (long)rate - (long)req->rate, d_best = (long)best - (long)req->rate;
      if (d_new < 0) d_new = -d_new;
      if (d_best < 0) d_best = -d_best;
      better = d_new < d_best;
    } else {
      better = rate <= req->rate && rate > best;
    }
    if (better) {
      best_parent = parent;
      best = rate;
    }
  }
  if (!best_parent) return -EINVAL;
out:
  if (best_parent) req->best_parent_hw = best_parent->hw;
  req->best_parent_rate = best;
  req->rate = best;
  return 0;
}
EXPORT_SYMBOL(clk_mux_determine_rate_flags);

int __clk_mux_determine_rate(struct clk_hw *hw, struct clk_rate_req *req) {
  return clk_mux_determine_rate_flags(hw, req, 0);
}
EXPORT_SYMBOL(__clk_mux_determine_rate);

int __clk_mux_determine_rate_closest(struct clk_hw *hw, struct clk_rate_req *req) {
  return clk_mux_determine_rate_flags(hw, req, CLK_MUX_DETERMINE_CLOSEST);
}
EXPORT_SYMBOL(__clk_mux_determine_rate_closest);

int clk_hw_set_parent(struct clk_hw *hw, struct clk_hw *parent) {
  return clk_core_set_parent_nolock(hw->core, parent ? parent->core : nullptr);
}
EXPORT_SYMBOL(clk_hw_set_parent);

// Writes the enable state back to the hardware according to the software count. It calls both
// callbacks unchecked, so it suits only clocks that have enable and disable.
int clk_gate_restore_context(struct clk_hw *hw) {
  struct clk_core *core = hw->core;
  if (core->enable_count)
    core->ops->enable(hw);
  else
    core->ops->disable(hw);
  return 0;
}
EXPORT_SYMBOL(clk_gate_restore_context);

namespace {

// Saves children before their parent and stops at the first error. clk_core_restore_context goes
// the other way, parent first, so a child is restored on an input that is already set up.
int clk_core_save_context(struct clk_core *core) {
  struct clk_core *child;
  list_for_each_entry(child, &core->children, child_node) {
    int ret = clk_core_save_context(child);
    if (ret < 0) return ret;
  }
  if (core->ops && core->ops->save_context) return core->ops->save_context(core->hw);
  return 0;
}

void clk_core_restore_context(struct clk_core *core) {
  if (core->ops && core->ops->restore_context) core->ops->restore_context(core->hw);
  struct clk_core *child;
  list_for_each_entry(child, &core->children, child_node) clk_core_restore_context(child);
}

} // namespace

int clk_save_context(void) {
  struct list_head *lists[] = {&clk_root_list, &clk_orphan_list};
  for (struct list_head *l : lists) {
    struct clk_core *core;
    list_for_each_entry(core, l, child_node) {
      int ret = clk_core_save_context(core);
      if (ret < 0) return ret;
    }
  }
  return 0;
}
EXPORT_SYMBOL(clk_save_context);

void clk_restore_context(void) {
  struct list_head *lists[] = {&clk_root_list, &clk_orphan_list};
  for (struct list_head *l : lists) {
    struct clk_core *core;
    list_for_each_entry(core, l, child_node) clk_core_restore_context(core);
  }
}
EXPORT_SYMBOL(clk_restore_context);

void clk_hw_move_to_parent(struct clk_hw *hw, struct clk_hw *new_parent) {
  if (!hw) return;
  struct clk_core *core = hw->core;
  clk_reparent(core, new_parent ? new_parent->core : nullptr);
  __clk_recalc_accuracies(core);
  __clk_recalc_rates(core, CLK_EVENT_POST);
}
EXPORT_SYMBOL(clk_hw_move_to_parent);

unsigned int clk_get_enable_count(struct clk *clk) { return clk ? clk->core->enable_count : 0; }
EXPORT_SYMBOL(clk_get_enable_count);

// ---- consumer side --------------------------------------------------------------------------------

namespace {

// A call made on behalf of a handle sets its own protections aside.
struct exclusive_aside {
  struct clk *clk;
  explicit exclusive_aside(struct clk *c) : clk(c) {
    if (clk->exclusive_count) clk_core_rate_unprotect(clk->core);
  }
  ~exclusive_aside() {
    if (clk->exclusive_count) clk_core_rate_protect(clk->core);
  }
};

} // namespace

// Must come before clk_enable. It takes a mutex and may sleep, so it is not for atomic context. A
// null handle succeeds and does nothing.
int clk_prepare(struct clk *clk) {
  if (!clk) return 0;
  prepare_guard g;
  return clk_core_prepare(clk->core);
}
EXPORT_SYMBOL(clk_prepare);

void clk_unprepare(struct clk *clk) {
  if (IS_ERR_OR_NULL(clk)) return;
  prepare_guard g;
  clk_core_unprepare(clk->core);
}
EXPORT_SYMBOL(clk_unprepare);

// Needs the clock prepared and returns -ESHUTDOWN otherwise. It takes just the spinlock, not the
// prepare mutex.
int clk_enable(struct clk *clk) {
  if (!clk) return 0;
  return clk_core_enable_lock(clk->core);
}
EXPORT_SYMBOL(clk_enable);

void clk_disable(struct clk *clk) {
  if (IS_ERR_OR_NULL(clk)) return;
  clk_core_disable_lock(clk->core);
}
EXPORT_SYMBOL(clk_disable);

// Clocks flagged CLK_GET_RATE_NOCACHE can change without the framework knowing, so their subtree
// is read from the hardware again before answering.
unsigned long clk_core_get_rate_recalc(struct clk_core *core) {
  if (core && (core->flags & CLK_GET_RATE_NOCACHE)) __clk_recalc_rates(core, 0);
  return clk_core_get_rate_nolock(core);
}

unsigned long clk_get_rate(struct clk *clk) {
  if (!clk) return 0;
  prepare_guard g;
  return clk_core_get_rate_recalc(clk->core);
}
EXPORT_SYMBOL(clk_get_rate);

int clk_set_rate(struct clk *clk, unsigned long rate) {
  if (!clk) return 0;
  prepare_guard g;
  exclusive_aside a(clk);
  return clk_core_set_rate_nolock(clk->core, rate);
}
EXPORT_SYMBOL(clk_set_rate);

// Sets the rate and claims exclusivity under one hold of the lock, so no other caller can slip in
// between. The handle's earlier claims are not set aside: if it already holds one, a different
// rate gives -EBUSY, while the same rate succeeds and raises its count from 1 to 2.
int clk_set_rate_exclusive(struct clk *clk, unsigned long rate) {
  if (!clk) return 0;
  prepare_guard g;
  int ret = clk_core_set_rate_nolock(clk->core, rate);
  if (!ret) {
    clk_core_rate_protect(clk->core);
    clk->exclusive_count++;
  }
  return ret;
}
EXPORT_SYMBOL(clk_set_rate_exclusive);

// Tells which rate clk_set_rate would aim for, within the limits of all handles. A negative value
// is an error.
long clk_round_rate(struct clk *clk, unsigned long rate) {
  if (!clk) return 0;
  prepare_guard g;
  exclusive_aside a(clk);
  struct clk_rate_req req = {};
  req.rate = rate;
  clk_core_get_boundaries(clk->core, &req.min_rate, &req.max_rate);
  int ret = clk_core_round_rate_nolock(clk->core, &req);
  return ret ? ret : (long)req.rate;
}
EXPORT_SYMBOL(clk_round_rate);

int clk_rate_exclusive_get(struct clk *clk) {
  if (!clk) return 0;
  prepare_guard g;
  clk_core_rate_protect(clk->core);
  clk->exclusive_count++;
  return 0;
}
EXPORT_SYMBOL(clk_rate_exclusive_get);

// The handle's own count is checked first, so a surplus put cannot remove a protection that
// belongs to another handle.
void clk_rate_exclusive_put(struct clk *clk) {
  if (!clk) return;
  prepare_guard g;
  if (WARN_ON(clk->exclusive_count <= 0)) return;
  clk_core_rate_unprotect(clk->core);
  clk->exclusive_count--;
}
EXPORT_SYMBOL(clk_rate_exclusive_put);

namespace {

// Tests whether a range overlaps the clock's own range and that of every handle, each taken
// separately. Touching ends count as overlap, so 100 to 200 and 200 to 300 are compatible.
bool clk_core_check_boundaries(struct clk_core *core, unsigned long min_rate, unsigned long max_rate) {
  if (min_rate > core->max_rate || max_rate < core->min_rate) return false;
  struct clk *user;
  list_for_each_entry(user, &core->clks, clks_node)
      if (min_rate > user->max_rate || max_rate < user->min_rate) return false;
  return true;
}

} // namespace

int clk_set_rate_range(struct clk *clk, unsigned long min, unsigned long max) {
  if (!clk) return 0;
  if (min > max) {
    pr_err("%s: clk %s dev %s con %s: invalid range [%lu, %lu]\n", "clk_set_rate_range", clk->core->name,
           clk->dev_id, clk->con_id, min, max);
    return -EINVAL;
  }
  prepare_guard g;
  exclusive_aside a(clk);
  unsigned long old_min = clk->min_rate, old_max = clk->max_rate;
  // Stored before the check, because the check also visits this handle. Moving from 100-200 to
  // 300-400 would otherwise be refused for clashing with its own old limits.
  clk->min_rate = min;
  clk->max_rate = max;
  // The new limits must meet the clock's own range and every handle's; a
  // refused range leaves the handle's old limits in force.
  if (!clk_core_check_boundaries(clk->core, min, max)) {
    clk->min_rate = old_min;
    clk->max_rate = old_max;
    return -EINVAL;
  }
  unsigned long rate = clk_core_get_rate_nolock(clk->core);
  int ret = 0;
  // The rate is moved only if it lies outside the new range, and then just to the nearer edge: at
  // 300, a range of 400 to 800 asks for 400, and 100 to 200 asks for 200. If that fails, the old
  // limits return.
  if (rate < min)
    ret = clk_core_set_rate_nolock(clk->core, min);
  else if (rate > max)
    ret = clk_core_set_rate_nolock(clk->core, max);
  if (ret) {
    clk->min_rate = old_min;
    clk->max_rate = old_max;
  }
  return ret;
}
EXPORT_SYMBOL(clk_set_rate_range);

int clk_set_min_rate(struct clk *clk, unsigned long rate) {
  if (!clk) return 0;
  return clk_set_rate_range(clk, rate, clk->max_rate);
}
EXPORT_SYMBOL(clk_set_min_rate);

int clk_set_max_rate(struct clk *clk, unsigned long rate) {
  if (!clk) return 0;
  return clk_set_rate_range(clk, clk->min_rate, rate);
}
EXPORT_SYMBOL(clk_set_max_rate);

// Returns the handle made when the parent was registered, without taking a reference, so it is not
// to be released by the caller.
struct clk *clk_get_parent(struct clk *clk) {
  if (!clk) return nullptr;
  prepare_guard g;
  struct clk_core *parent = clk->core->parent;
  return parent ? parent->hw->clk : nullptr;
}
EXPORT_SYMBOL(clk_get_parent);

int clk_set_parent(struct clk *clk, struct clk *parent) {
  if (!clk) return 0;
  prepare_guard g;
  exclusive_aside a(clk);
  return clk_core_set_parent_nolock(clk->core, parent ? parent->core : nullptr);
}
EXPORT_SYMBOL(clk_set_parent);

bool clk_has_parent(struct clk *clk, struct clk *parent) {
  if (!clk || !parent) return true;
  struct clk_core *core = clk->core, *p = parent->core;
  if (core->parent == p) return true;
  for (int i = 0; i < core->num_parents; i++)
    if (core->parents[i].name && !strcmp(core->parents[i].name, p->name)) return true;
  return false;
}
EXPORT_SYMBOL(clk_has_parent);

unsigned long clk_core_get_accuracy_recalc(struct clk_core *core) {
  if (core && (core->flags & CLK_GET_ACCURACY_NOCACHE)) __clk_recalc_accuracies(core);
  return core ? core->accuracy : 0;
}

unsigned long clk_get_accuracy(struct clk *clk) {
  if (!clk) return 0;
  prepare_guard g;
  return clk_core_get_accuracy_recalc(clk->core);
}
EXPORT_SYMBOL(clk_get_accuracy);

int clk_core_get_phase(struct clk_core *core) {
  if (!core->ops->get_phase) return 0;
  int ret = core->ops->get_phase(core->hw);
  if (ret >= 0) core->phase = ret;
  return ret;
}

int clk_get_phase(struct clk *clk) {
  if (!clk) return 0;
  prepare_guard g;
  return clk_core_get_phase(clk->core);
}
EXPORT_SYMBOL(clk_get_phase);

int clk_set_phase(struct clk *clk, int degrees) {
  if (!clk) return 0;
  // Brings the angle into 0 to 359 before the provider sees it: 450 becomes 90, and -90 stays -90
  // after the remainder and then becomes 270.
  degrees %= 360;
  if (degrees < 0) degrees += 360;
  prepare_guard g;
  exclusive_aside a(clk);
  struct clk_core *core = clk->core;
  if (clk_core_rate_is_protected(core)) return -EBUSY;
  if (!core->ops->set_phase) return -EINVAL;
  int ret = core->ops->set_phase(core->hw, degrees);
  if (!ret) core->phase = degrees;
  return ret;
}
EXPORT_SYMBOL(clk_set_phase);

int clk_set_duty_cycle(struct clk *clk, unsigned int num, unsigned int den) {
  if (!clk) return 0;
  if (den == 0 || num > den) return -EINVAL;
  struct clk_duty duty = {num, den};
  prepare_guard g;
  exclusive_aside a(clk);
  return clk_core_set_duty_cycle_nolock(clk->core, &duty);
}
EXPORT_SYMBOL(clk_set_duty_cycle);

int clk_core_get_scaled_duty_cycle(struct clk_core *core, unsigned int scale) {
  prepare_guard g;
  int ret = clk_core_update_duty_cycle_nolock(core);
  if (ret) return ret;
  struct clk_duty *d = &core->duty;
  // Computes scale * num / den in two parts, so the product does not overflow 32 bits. With scale
  // 3000000000 and a duty of 2/4, the direct product would be 6000000000; here it is 750000000 * 2
  // plus 0, which is 1500000000. The result is rounded down.
  return (int)((scale / d->den) * d->num + ((scale % d->den) * d->num) / d->den);
}

int clk_get_scaled_duty_cycle(struct clk *clk, unsigned int scale) {
  if (!clk) return 0;
  return clk_core_get_scaled_duty_cycle(clk->core, scale);
}
EXPORT_SYMBOL(clk_get_scaled_duty_cycle);

// Two different handles match when they share a core, and two null pointers match as equal.
// Otherwise an error or null pointer matches nothing.
bool clk_is_match(const struct clk *p, const struct clk *q) {
  if (p == q) return true;
  if (IS_ERR_OR_NULL(p) || IS_ERR_OR_NULL(q)) return false;
  return p->core == q->core;
}
EXPORT_SYMBOL(clk_is_match);

// Adds a listener to the handle's chain, creating the chain on first use. The count kept on the
// core lets rate changes skip the list search for clocks without listeners.
int clk_notifier_register(struct clk *clk, struct notifier_block *nb) {
  if (!clk || !nb) return -EINVAL;
  prepare_guard g;
  struct clk_notifier_entry *cn;
  list_for_each_entry(cn, &clk_notifier_list, node) if (cn->clk == clk) goto found;
  cn = (struct clk_notifier_entry *)kzalloc(sizeof(*cn), GFP_KERNEL);
  if (!cn) return -ENOMEM;
  cn->clk = clk;
  srcu_init_notifier_head(&cn->notifier_head);
  list_add(&cn->node, &clk_notifier_list);
found:
  int ret = srcu_notifier_chain_register(&cn->notifier_head, nb);
  clk->core->notifier_count++;
  return ret;
}
EXPORT_SYMBOL(clk_notifier_register);

int clk_notifier_unregister(struct clk *clk, struct notifier_block *nb) {
  if (!clk || !nb) return -EINVAL;
  prepare_guard g;
  struct clk_notifier_entry *cn;
  list_for_each_entry(cn, &clk_notifier_list, node) if (cn->clk == clk) goto found;
  return -ENOENT;
found:
  int ret = srcu_notifier_chain_unregister(&cn->notifier_head, nb);
  if (ret) return ret;
  clk->core->notifier_count--;
  // The last listener is gone, so the entry is unlinked first and then its chain's srcu state is
  // cleaned up before the memory is freed.
  if (!cn->notifier_head.head) {
    list_del(&cn->node);
    cleanup_srcu_struct(&cn->notifier_head.srcu);
    kfree(cn);
  }
  return 0;
}
EXPORT_SYMBOL(clk_notifier_unregister);

// ---- handles for the lookup code ------------------------------------------------------------------

struct clk *clk_hw_create_clk(struct device *dev, struct clk_hw *hw, const char *dev_id, const char *con_id) {
  if (IS_ERR_OR_NULL(hw)) return (struct clk *)hw;
  struct clk_core *core = hw->core;
  struct clk *clk = alloc_clk(core, dev_id, con_id);
  if (IS_ERR(clk)) return clk;
  clk->dev = dev;
  // Taken before the handle is linked, so if the module is going away the handle can simply be
  // freed.
  if (!try_module_get(core->owner)) {
    free_clk(clk);
    return (struct clk *)ERR_PTR(-ENOENT);
  }
  clk_prepare_lock();
  core->ref++;
  list_add(&clk->clks_node, &core->clks);
  clk_prepare_unlock();
  return clk;
}

// Ends a consumer handle: its leftover exclusive claims, its limits, and its references on the
// core and the module go with it.
void clk_release_handle(struct clk *clk) {
  if (!clk || WARN_ON_ONCE(IS_ERR(clk))) return;
  struct clk_core *core = clk->core;
  clk_prepare_lock();
  if (WARN_ON(clk->exclusive_count)) {
    // Removes the forgotten claims at once. With 3 claims and a protect count of 4, the count
    // drops by 2 to 2 and the unprotect brings it to 1, leaving the other holder's protection. The
    // final step uses the normal path so that the parent is released if the count reaches 0.
    core->protect_count -= (clk->exclusive_count - 1);
    clk_core_rate_unprotect(core);
    clk->exclusive_count = 0;
  }
  list_del(&clk->clks_node);
  // Without this handle's limits the requested rate may be reachable again.
  if (clk->min_rate > core->req_rate || clk->max_rate < core->req_rate)
    clk_core_set_rate_nolock(core, core->req_rate);
  // Read before clk_core_put, which may free the core. The module is released last, once nothing
  // here can call its code.
  struct module *owner = core->owner;
  clk_core_put(core);
  clk_prepare_unlock();
  module_put(owner);
  free_clk(clk);
}

struct clk_core *clk_core_find_by_name(const char *name) {
  prepare_guard g;
  return clk_core_lookup(name);
}

struct clk *clk_lookup_by_name(const char *name) {
  struct clk_core *core = clk_core_find_by_name(name);
  return core ? core->hw->clk : nullptr;
}

// ---- the late sweep -------------------------------------------------------------------------------

namespace {

bool clk_ignore_unused;

// Runs when the option is on the kernel command line; returning 1 marks it as handled.
int __init clk_ignore_unused_setup(char *) {
  clk_ignore_unused = true;
  return 1;
}
__setup("clk_ignore_unused", clk_ignore_unused_setup);

// Unprepares clocks that the hardware reports as prepared though nobody holds them, children
// before parents. Without is_prepared there is no way to tell, so such a clock is left alone. A
// dedicated unprepare_unused callback takes precedence over the ordinary one.
void clk_unprepare_unused_subtree(struct clk_core *core) {
  struct clk_core *child;
  list_for_each_entry(child, &core->children, child_node) clk_unprepare_unused_subtree(child);
  if (core->prepare_count || (core->flags & CLK_IGNORE_UNUSED)) return;
  if (!core->ops->is_prepared) return;
  if (core->ops->is_prepared(core->hw)) {
    if (core->ops->unprepare_unused)
      core->ops->unprepare_unused(core->hw);
    else if (core->ops->unprepare)
      core->ops->unprepare(core->hw);
  }
}

void clk_disable_unused_subtree(struct clk_core *core) {
  struct clk_core *child;
  list_for_each_entry(child, &core->children, child_node) clk_disable_unused_subtree(child);
  // Some clocks can only be accessed while their parent runs. This is done before the spinlock is
  // taken, because preparing may sleep.
  if (core->flags & CLK_OPS_PARENT_ENABLE) clk_core_prepare_enable(core->parent);
  unsigned long flags = clk_enable_lock();
  // The count is tested under the enable lock, so a clk_enable on another processor cannot start
  // the clock between this test and the switch-off.
  if (!core->enable_count && !(core->flags & CLK_IGNORE_UNUSED) && core->ops->is_enabled &&
      core->ops->is_enabled(core->hw)) {
    if (core->ops->disable_unused)
      core->ops->disable_unused(core->hw);
    else if (core->ops->disable)
      core->ops->disable(core->hw);
  }
  clk_enable_unlock(flags);
  if (core->flags & CLK_OPS_PARENT_ENABLE) clk_core_disable_unprepare(core->parent);
}

} // namespace

int clk_disable_unused(void) {
  prepare_guard g;
  struct list_head *lists[] = {&clk_root_list, &clk_orphan_list};
  struct clk_core *core;
  // The disable pass covers the whole tree before the unprepare pass begins, so an unused clock is
  // gated before it is unprepared.
  for (struct list_head *l : lists) list_for_each_entry(core, l, child_node) clk_disable_unused_subtree(core);
  for (struct list_head *l : lists) list_for_each_entry(core, l, child_node) clk_unprepare_unused_subtree(core);
  return 0;
}

static int __init clk_disable_unused_step(void) {
  if (clk_ignore_unused) {
    pr_warn("clk: Not disabling unused clocks\n");
    return 0;
  }
  return clk_disable_unused();
}
// Runs late in boot so that built-in drivers have had the chance to claim their clocks first.
late_initcall(clk_disable_unused_step);
