// Consumers' bulk calls over arrays of clocks, and the managed forms of
// clk_get and the bulk get that give the handles back when the device goes.
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/clk.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"

namespace {

// Returns 0 with the array filled, or an error with every entry null and no handle kept. With four
// ids and a failure at index 2, the put runs over entries 1 and 0, and entries 2 and 3 are still
// null from the first loop.
int __clk_bulk_get(struct device *dev, int num, struct clk_bulk_entry *clks, bool optional) {
  int ret, i;
  // Clearing the whole array first means entries the main loop never reaches hold null rather than
  // whatever the caller left there.
  for (i = 0; i < num; i++) clks[i].clk = nullptr;
  for (i = 0; i < num; i++) {
    struct clk *c = clk_get(dev, clks[i].id);
    if (IS_ERR(c)) {
      ret = (int)PTR_ERR(c);
      // A missing optional clock keeps its null handle and the loop goes on, so a return of 0 does
      // not mean that each entry has a clock. Errors other than -ENOENT still fail the whole call.
      if (optional && ret == -ENOENT) continue;
      // A deferred probe is an expected outcome that is retried later, so it is returned without
      // an error line.
      if (ret != -EPROBE_DEFER) dev_err(dev, "Failed to get clk '%s': %d\n", clks[i].id, ret);
      goto err;
    }
    clks[i].clk = c;
  }
  return 0;
err:
  clk_bulk_put(i, clks);
  return ret;
}

} // namespace

int clk_bulk_get(struct device *dev, int num, struct clk_bulk_entry *clks) {
  return __clk_bulk_get(dev, num, clks, false);
}
EXPORT_SYMBOL(clk_bulk_get);

int clk_bulk_get_optional(struct device *dev, int num, struct clk_bulk_entry *clks) {
  return __clk_bulk_get(dev, num, clks, true);
}
EXPORT_SYMBOL(clk_bulk_get_optional);

// Works from the last entry to the first and nulls each handle, so the array keeps no pointer to a
// clock already given back.
void clk_bulk_put(int num, struct clk_bulk_entry *clks) {
  while (--num >= 0) {
    clk_put(clks[num].clk);
    clks[num].clk = nullptr;
  }
}
EXPORT_SYMBOL(clk_bulk_put);

// No firmware list of a device's clocks exists: always none.
int clk_bulk_get_all(struct device *, struct clk_bulk_entry **) { return 0; }
EXPORT_SYMBOL(clk_bulk_get_all);

// Also frees the array itself, so it must come from the slab allocator. A null or error pointer is
// ignored.
void clk_bulk_put_all(int num, struct clk_bulk_entry *clks) {
  if (IS_ERR_OR_NULL(clks)) return;
  clk_bulk_put(num, clks);
  kfree(clks);
}
EXPORT_SYMBOL(clk_bulk_put_all);

// All or nothing: if entry 2 fails, entries 1 and 0 are unprepared again and entry 2 itself is
// left alone, as its prepare did not succeed.
int clk_bulk_prepare(int num, const struct clk_bulk_entry *clks) {
  int i, ret;
  for (i = 0; i < num; i++) {
    ret = clk_prepare(clks[i].clk);
    if (ret) {
      pr_err("Failed to prepare clk '%s': %d\n", clks[i].id, ret);
      goto err;
    }
  }
  return 0;
err:
  clk_bulk_unprepare(i, clks);
  return ret;
}
EXPORT_SYMBOL(clk_bulk_prepare);

void clk_bulk_unprepare(int num, const struct clk_bulk_entry *clks) {
  while (--num >= 0) clk_unprepare(clks[num].clk);
}
EXPORT_SYMBOL(clk_bulk_unprepare);

int clk_bulk_enable(int num, const struct clk_bulk_entry *clks) {
  int i, ret;
  for (i = 0; i < num; i++) {
    ret = clk_enable(clks[i].clk);
    if (ret) {
      pr_err("Failed to enable clk '%s': %d\n", clks[i].id, ret);
      goto err;
    }
  }
  return 0;
err:
  // Here i is the index that failed, which is also the number of clocks enabled before it.
  clk_bulk_disable(i, clks);
  return ret;
}
EXPORT_SYMBOL(clk_bulk_enable);

void clk_bulk_disable(int num, const struct clk_bulk_entry *clks) {
  while (--num >= 0) clk_disable(clks[num].clk);
}
EXPORT_SYMBOL(clk_bulk_disable);

// ---- managed ----

namespace {

void devm_clk_release(struct device *, void *res) { clk_put(*(struct clk **)res); }
int devm_clk_match(struct device *, void *res, void *data) { return *(struct clk **)res == data; }

// Holds the caller's array by pointer, not a copy, so the array must stay in place until the
// release callback has run.
struct clk_bulk_devres {
  struct clk_bulk_entry *clks;
  int num;
};

void devm_clk_bulk_release(struct device *, void *res) {
  auto *d = (struct clk_bulk_devres *)res;
  clk_bulk_put(d->num, d->clks);
}

// The record is allocated before the clocks are got, so running out of memory leaves no handles to
// undo. It joins the device's list only once filled in, and devres_free on the error path drops it
// without calling the release.
int __devm_clk_bulk_get(struct device *dev, int num, struct clk_bulk_entry *clks, bool optional) {
  auto *d = (struct clk_bulk_devres *)devres_alloc(devm_clk_bulk_release, sizeof(struct clk_bulk_devres),
                                                   GFP_KERNEL);
  if (!d) return -ENOMEM;
  int ret = optional ? clk_bulk_get_optional(dev, num, clks) : clk_bulk_get(dev, num, clks);
  if (ret) {
    devres_free(d);
    return ret;
  }
  d->clks = clks;
  d->num = num;
  devres_add(dev, d);
  return 0;
}

} // namespace

struct clk *devm_clk_get(struct device *dev, const char *id) {
  auto **ptr = (struct clk **)devres_alloc(devm_clk_release, sizeof(struct clk *), GFP_KERNEL);
  if (!ptr) return (struct clk *)ERR_PTR(-ENOMEM);
  struct clk *clk = clk_get(dev, id);
  if (IS_ERR(clk)) {
    devres_free(ptr);
    return clk;
  }
  *ptr = clk;
  devres_add(dev, ptr);
  return clk;
}
EXPORT_SYMBOL(devm_clk_get);

struct clk *devm_clk_get_optional(struct device *dev, const char *id) {
  struct clk *clk = devm_clk_get(dev, id);
  // Only "no such clock" turns into null; other errors, a deferred probe among them, still reach
  // the caller as error pointers.
  if (clk == ERR_PTR(-ENOENT)) return nullptr;
  return clk;
}
EXPORT_SYMBOL(devm_clk_get_optional);

void devm_clk_put(struct device *dev, struct clk *clk) {
  // Finds the record by comparing its stored handle, then removes it and runs its release, so the
  // clock is not put a second time when the device goes. The warning fires if no record matches.
  WARN_ON(devres_release(dev, devm_clk_release, devm_clk_match, clk));
}
EXPORT_SYMBOL(devm_clk_put);

struct clk *devm_get_clk_from_child(struct device *dev, void *, const char *) {
  auto **ptr = (struct clk **)devres_alloc(devm_clk_release, sizeof(struct clk *), GFP_KERNEL);
  if (!ptr) return (struct clk *)ERR_PTR(-ENOMEM);
  // No firmware tree gives a child's clocks.
  devres_free(ptr);
  return (struct clk *)ERR_PTR(-ENOENT);
}
EXPORT_SYMBOL(devm_get_clk_from_child);

int devm_clk_bulk_get(struct device *dev, int num, struct clk_bulk_entry *clks) {
  return __devm_clk_bulk_get(dev, num, clks, false);
}
EXPORT_SYMBOL(devm_clk_bulk_get);

int devm_clk_bulk_get_optional(struct device *dev, int num, struct clk_bulk_entry *clks) {
  return __devm_clk_bulk_get(dev, num, clks, true);
}
EXPORT_SYMBOL(devm_clk_bulk_get_optional);

// Ends in 0 or -ENOMEM, and leaves the caller's pointer unwritten in both cases.
int devm_clk_bulk_get_all(struct device *dev, struct clk_bulk_entry **clks) {
  auto *d = (struct clk_bulk_devres *)devres_alloc(devm_clk_bulk_release, sizeof(struct clk_bulk_devres),
                                                   GFP_KERNEL);
  if (!d) return -ENOMEM;
  int ret = clk_bulk_get_all(dev, clks);
  devres_free(d);  // nothing was got
  return ret;
}
EXPORT_SYMBOL(devm_clk_bulk_get_all);
