// Clock lookups: (device id, connection id) pairs bound to registered
// clocks, the best match by score, and getting and putting handles.
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/clkdev.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "clk_core.h"

namespace {

// Keeps one list of entries that tie a device id, a connection id or both to a clk_hw, and answers
// clock requests from it. Registration calls build an entry and append it; clk_get and clk_get_sys
// pick the best entry, then have clk_hw_create_clk make a handle that clk_put gives back. The list
// is walked and changed under clocks_mutex, while allocating and freeing entries happens outside
// it. Device-managed registration stores the entry pointer in a devres record, whose release drops
// the entry.
LIST_HEAD(clocks);
DEFINE_MUTEX(clocks_mutex);

// The best match (callers hold the mutex): device id scores 2, connection id 1.
struct clkdev_lookup *clk_find(const char *dev_id, const char *con_id) {
  // An id missing from an entry is a wildcard, while one that is present must equal the caller's.
  // For ("uart0", "baud") the possible best is 3: an entry with only "baud" scores 1, one with
  // only "uart0" replaces it with 2, and a full match scores 3 and ends the walk. An entry with
  // neither id scores 0 and is not returned.
  struct clkdev_lookup *p, *cl = nullptr;
  int match, best_found = 0, best_possible = 0;
  if (dev_id) best_possible += 2;
  if (con_id) best_possible += 1;
  list_for_each_entry(p, &clocks, node) {
    match = 0;
    if (p->dev_id) {
      if (!dev_id || strcmp(p->dev_id, dev_id)) continue;
      match += 2;
    }
    if (p->con_id) {
      if (!con_id || strcmp(p->con_id, con_id)) continue;
      match += 1;
    }
    // Strictly greater, so on a tie the entry added first wins.
    if (match > best_found) {
      cl = p;
      if (match != best_possible)
        best_found = match;
      else
        break;
    }
  }
  return cl;
}

struct clkdev_lookup *vclkdev_alloc(struct clk_hw *hw, const char *con_id, const char *dev_fmt, va_list ap) {
  // Zeroed memory leaves both id pointers null, which clk_find reads as wildcards until they are
  // set below.
  auto *cl = (struct clkdev_lookup *)kzalloc(sizeof(struct clkdev_lookup), GFP_KERNEL);
  if (!cl) return nullptr;
  cl->hw = hw;
  if (con_id) {
    // The ids are copied into the entry, so the caller's strings need not outlive the call. An id
    // too long for its buffer is cut short, and strcmp then fails against the full one.
    strscpy(cl->con_id_buf, con_id, sizeof(cl->con_id_buf));
    cl->con_id = cl->con_id_buf;
  }
  if (dev_fmt) {
    vsnprintf(cl->dev_id_buf, sizeof(cl->dev_id_buf), dev_fmt, ap);
    cl->dev_id = cl->dev_id_buf;
  }
  return cl;
}

void __clkdev_add(struct clkdev_lookup *cl) {
  mutex_guard g(&clocks_mutex);
  list_add_tail(&cl->node, &clocks);
}

struct clkdev_lookup *vclkdev_create(struct clk_hw *hw, const char *con_id, const char *dev_fmt, va_list ap) {
  struct clkdev_lookup *cl = vclkdev_alloc(hw, con_id, dev_fmt, ap);
  if (cl) __clkdev_add(cl);
  return cl;
}

struct clkdev_lookup *do_clk_register_clkdev(struct clk_hw *hw, const char *con_id, const char *dev_id) {
  if (!dev_id) return clkdev_hw_create(hw, con_id, nullptr);
  // The "%s" keeps a percent sign in dev_id from being read as a format.
  return clkdev_hw_create(hw, con_id, "%s", dev_id);
}

} // namespace

struct clk_hw *clk_find_hw(const char *dev_id, const char *con_id) {
  mutex_guard g(&clocks_mutex);
  struct clkdev_lookup *cl = clk_find(dev_id, con_id);
  // hw is read while the mutex is still held, as the entry may be freed once it is released.
  return cl ? cl->hw : (struct clk_hw *)ERR_PTR(-ENOENT);
}

struct clkdev_lookup *clkdev_alloc(struct clk *clk, const char *con_id, const char *dev_fmt, ...) {
  va_list ap;
  va_start(ap, dev_fmt);
  struct clkdev_lookup *cl = vclkdev_alloc(__clk_get_hw(clk), con_id, dev_fmt, ap);
  va_end(ap);
  return cl;
}
EXPORT_SYMBOL(clkdev_alloc);

struct clkdev_lookup *clkdev_hw_alloc(struct clk_hw *hw, const char *con_id, const char *dev_fmt, ...) {
  va_list ap;
  va_start(ap, dev_fmt);
  struct clkdev_lookup *cl = vclkdev_alloc(hw, con_id, dev_fmt, ap);
  va_end(ap);
  return cl;
}
EXPORT_SYMBOL(clkdev_hw_alloc);

struct clkdev_lookup *clkdev_create(struct clk *clk, const char *con_id, const char *dev_fmt, ...) {
  va_list ap;
  va_start(ap, dev_fmt);
  struct clkdev_lookup *cl = vclkdev_create(__clk_get_hw(clk), con_id, dev_fmt, ap);
  va_end(ap);
  return cl;
}
EXPORT_SYMBOL(clkdev_create);

struct clkdev_lookup *clkdev_hw_create(struct clk_hw *hw, const char *con_id, const char *dev_fmt, ...) {
  va_list ap;
  va_start(ap, dev_fmt);
  struct clkdev_lookup *cl = vclkdev_create(hw, con_id, dev_fmt, ap);
  va_end(ap);
  return cl;
}
EXPORT_SYMBOL(clkdev_hw_create);

void clkdev_add(struct clkdev_lookup *cl) {
  // Entries from the alloc calls already carry hw; one filled in by hand may have only clk.
  if (!cl->hw) cl->hw = __clk_get_hw(cl->clk);
  __clkdev_add(cl);
}
EXPORT_SYMBOL(clkdev_add);

void clkdev_add_array(struct clkdev_lookup *cl, size_t num) {
  // One hold covers the whole batch, so a lookup sees all of it or none. __clkdev_add would take
  // the mutex again and deadlock.
  mutex_guard g(&clocks_mutex);
  for (size_t i = 0; i < num; i++) {
    cl[i].hw = __clk_get_hw(cl[i].clk);
    list_add_tail(&cl[i].node, &clocks);
  }
}
EXPORT_SYMBOL(clkdev_add_array);

void clkdev_drop(struct clkdev_lookup *cl) {
  {
    mutex_guard g(&clocks_mutex);
    // Unlinked under the mutex before the free, so no walk can reach freed memory. The entry must
    // be on the list and have its own heap allocation.
    list_del(&cl->node);
  }
  kfree(cl);
}
EXPORT_SYMBOL(clkdev_drop);

int clk_register_clkdev(struct clk *clk, const char *con_id, const char *dev_id) {
  // An error pointer from a failed clock registration comes back as its error code.
  if (IS_ERR(clk)) return (int)PTR_ERR(clk);
  return do_clk_register_clkdev(__clk_get_hw(clk), con_id, dev_id) ? 0 : -ENOMEM;
}
EXPORT_SYMBOL(clk_register_clkdev);

int clk_hw_register_clkdev(struct clk_hw *hw, const char *con_id, const char *dev_id) {
  if (IS_ERR(hw)) return (int)PTR_ERR(hw);
  return do_clk_register_clkdev(hw, con_id, dev_id) ? 0 : -ENOMEM;
}
EXPORT_SYMBOL(clk_hw_register_clkdev);

namespace {

void devm_clkdev_release(struct device *, void *res) { clkdev_drop(*(struct clkdev_lookup **)res); }
int devm_clk_match_clkdev(struct device *, void *res, void *data) { return *(void **)res == data; }

} // namespace

int devm_clk_hw_register_clkdev(struct device *dev, struct clk_hw *hw, const char *con_id, const char *dev_id) {
  if (IS_ERR(hw)) return (int)PTR_ERR(hw);
  // Allocated before the entry, so a failure here leaves nothing to unlink.
  auto **cl = (struct clkdev_lookup **)devres_alloc(devm_clkdev_release, sizeof(struct clkdev_lookup *), GFP_KERNEL);
  if (!cl) return -ENOMEM;
  *cl = do_clk_register_clkdev(hw, con_id, dev_id);
  if (!*cl) {
    // Not yet attached to the device, so it is freed directly and the release callback does not
    // run.
    devres_free(cl);
    return -ENOMEM;
  }
  devres_add(dev, cl);
  return 0;
}
EXPORT_SYMBOL(devm_clk_hw_register_clkdev);

void devm_clk_release_clkdev(struct device *dev, const char *con_id, const char *dev_id) {
  struct clkdev_lookup *cl;
  {
    mutex_guard g(&clocks_mutex);
    cl = clk_find(dev_id, con_id);
  }
  if (WARN_ON(!cl)) return;
  // Matches on the entry's address; the devres release then runs clkdev_drop.
  WARN_ON(devres_release(dev, devm_clkdev_release, devm_clk_match_clkdev, cl));
}
EXPORT_SYMBOL(devm_clk_release_clkdev);

int clk_add_alias(const char *alias, const char *alias_dev_name, const char *con_id, struct device *dev) {
  struct clk *r = clk_get(dev, con_id);
  if (IS_ERR(r)) return (int)PTR_ERR(r);
  struct clkdev_lookup *l = alias_dev_name ? clkdev_create(r, alias, "%s", alias_dev_name)
                                           : clkdev_create(r, alias, nullptr);
  // The entry keeps the clk_hw, not this handle, so the handle can go back whether or not the
  // alias was created.
  clk_put(r);
  return l ? 0 : -ENODEV;
}
EXPORT_SYMBOL(clk_add_alias);

// ---- handles ----

struct clk *clk_get_sys(const char *dev_id, const char *con_id) {
  struct clk_hw *hw = clk_find_hw(dev_id, con_id);
  return clk_hw_create_clk(nullptr, hw, dev_id, con_id);
}
EXPORT_SYMBOL(clk_get_sys);

struct clk *clk_get(struct device *dev, const char *con_id) {
  const char *dev_id = dev ? dev_name(dev) : nullptr;
  // May be an error pointer, which is passed on as it is.
  struct clk_hw *hw = clk_find_hw(dev_id, con_id);
  return clk_hw_create_clk(dev, hw, dev_id, con_id);
}
EXPORT_SYMBOL(clk_get);

void clk_put(struct clk *clk) { clk_release_handle(clk); }
EXPORT_SYMBOL(clk_put);
