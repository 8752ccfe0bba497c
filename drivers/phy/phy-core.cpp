// The generic PHY framework: the class "phy", PHY creation, lookups and
// providers, consumer gets and puts, and the counted operations.
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/idr.h"
#include "nolvo/init.h"
#include "nolvo/module.h"
#include "nolvo/phy.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

// Publishes PHYs as devices of the class "phy" and lets consumer devices find, hold and operate
// them. A provider creates a PHY and adds a lookup entry; phy_get matches that entry by device
// name and connection id, then pins the provider's module and the PHY's device until phy_put. One
// global mutex guards the lookup and provider lists, while each PHY's own mutex serialises its
// callbacks and use counts. The devm variants store the pointer in a device resource record whose
// release does the matching undo. phy_core_init has to run before PHYs are created, as it supplies
// their class and release function.
static struct device_class *phy_class;
static DEFINE_MUTEX(phy_provider_mutex);  // the lookup and provider lists
static LIST_HEAD(phy_lookup_list);
static LIST_HEAD(phy_provider_list);
static DEFINE_IDA(phy_ida);

// The "couldn't find" warnings: once per kind for the whole system.
static bool warned_phy_resource, warned_provider_resource;

// Stands in when a provider passes no operations, so phy->ops can be followed without a null test
// and each callback simply reads as missing.
static const struct phy_ops no_ops = {};

static void warn_missing(bool *warned, struct device *dev, const char *what) {
  if (*warned) return;
  *warned = true;
  WARN(1, "%s %s: couldn't find %s resource\n", dev_driver_string(dev), dev_name(dev), what);
}

// ---- creation -------------------------------------------------------------------------------------

static void phy_release(struct device *dev) {
  // Runs when the last reference goes, which may be well after phy_destroy if a consumer still
  // holds the PHY. Until then the id stays taken, so no new PHY can get the same number.
  struct phy *phy = to_phy(dev);
  ida_free(&phy_ida, (unsigned int)phy->id);
  kfree(phy);
}

// Failures come back as error pointers, not null. The new PHY is visible in the class once
// device_add succeeds, but phy_get finds it through a lookup entry, which has to be added
// separately.
struct phy *phy_create(struct device *dev, struct fwnode_handle *node, const struct phy_ops *ops) {
  if (WARN_ON(!dev)) return (struct phy *)ERR_PTR(-EINVAL);
  struct phy *phy = (struct phy *)kzalloc(sizeof(*phy), GFP_KERNEL);
  if (!phy) return (struct phy *)ERR_PTR(-ENOMEM);
  int id = ida_alloc(&phy_ida, GFP_KERNEL);
  if (id < 0) {
    dev_err(dev, "unable to get id\n");
    kfree(phy);
    return (struct phy *)ERR_PTR(id);
  }
  // From here on the record is reference counted, so errors below must use put_device instead of
  // kfree.
  device_initialize(&phy->dev);
  __mutex_init(&phy->mutex, "&phy->mutex", nullptr);
  // Has to be set before the error path can drop the reference, because the release function comes
  // from the class.
  phy->dev.class_ = phy_class;
  phy->dev.parent = dev;
  // of_phy_simple_xlate matches on this node, so a PHY without its own is found under its
  // parent's.
  phy->dev.fwnode = node ? node : dev->fwnode;
  phy->id = id;
  phy->ops = ops ? ops : &no_ops;
  // The id keeps names apart under one parent: parent "soc" and id 3 give "phy-soc.3".
  int ret = dev_set_name(&phy->dev, "phy-%s.%d", dev_name(dev), id);
  if (!ret) ret = device_add(&phy->dev);
  if (ret) {
    put_device(&phy->dev);  // the release returns the id and frees the record
    return (struct phy *)ERR_PTR(ret);
  }
  return phy;
}
EXPORT_SYMBOL(phy_create);

// Takes the device out of the system and drops the creator's reference; lookup entries are not
// touched and have to be removed separately.
void phy_destroy(struct phy *phy) { device_unregister(&phy->dev); }
EXPORT_SYMBOL(phy_destroy);

static void devm_phy_consume(struct device *, void *res) { phy_destroy(*(struct phy **)res); }

// Serves both kinds of record, created PHYs and consumer gets, since both hold just the PHY
// pointer. The release function passed to devres_release tells them apart.
static int devm_phy_match(struct device *, void *res, void *data) { return *(struct phy **)res == data; }

struct phy *devm_phy_create(struct device *dev, struct fwnode_handle *node, const struct phy_ops *ops) {
  // The record is allocated first, so that once the PHY exists nothing can fail and leave it
  // without its cleanup.
  struct phy **ptr = (struct phy **)devres_alloc(devm_phy_consume, sizeof(*ptr), GFP_KERNEL);
  if (!ptr) return (struct phy *)ERR_PTR(-ENOMEM);
  struct phy *phy = phy_create(dev, node, ops);
  if (IS_ERR(phy)) {
    devres_free(ptr);
    return phy;
  }
  *ptr = phy;
  devres_add(dev, ptr);
  return phy;
}
EXPORT_SYMBOL(devm_phy_create);

// The managed removals carry out the record's action at once.
void devm_phy_destroy(struct device *dev, struct phy *phy) {
  // A nonzero result means that dev has no such record, for instance because the PHY was made with
  // plain phy_create; nothing is destroyed then.
  if (devres_release(dev, devm_phy_consume, devm_phy_match, phy)) warn_missing(&warned_phy_resource, dev, "PHY");
}
EXPORT_SYMBOL(devm_phy_destroy);

// ---- lookups --------------------------------------------------------------------------------------

int phy_create_lookup(struct phy *phy, const char *con_id, const char *dev_id) {
  if (!phy || !con_id || !dev_id) return -EINVAL;
  struct phy_lookup *pl = (struct phy_lookup *)kzalloc(sizeof(*pl), GFP_KERNEL);
  if (!pl) return -ENOMEM;
  // The strings are kept by pointer, not copied, so they must outlive the entry. No reference to
  // the PHY is taken either, so the entry has to go before the PHY does.
  pl->dev_id = dev_id;
  pl->con_id = con_id;
  pl->phy = phy;
  mutex_lock(&phy_provider_mutex);
  // Duplicates are not refused; phy_find takes the first match, so the oldest entry wins.
  list_add_tail(&pl->node, &phy_lookup_list);
  mutex_unlock(&phy_provider_mutex);
  return 0;
}
EXPORT_SYMBOL(phy_create_lookup);

void phy_remove_lookup(struct phy *phy, const char *con_id, const char *dev_id) {
  if (!phy || !con_id || !dev_id) return;
  mutex_lock(&phy_provider_mutex);
  struct phy_lookup *pl;
  list_for_each_entry(pl, &phy_lookup_list, node) {
    // The strings are compared by content, so the caller may pass other copies. Just the first
    // match is removed, and a missing entry is ignored silently.
    if (pl->phy == phy && !strcmp(pl->dev_id, dev_id) && !strcmp(pl->con_id, con_id)) {
      list_del(&pl->node);
      kfree(pl);
      // The loop must stop here, because its next step would read the node just freed.
      break;
    }
  }
  mutex_unlock(&phy_provider_mutex);
}
EXPORT_SYMBOL(phy_remove_lookup);

static struct phy *phy_find(struct device *dev, const char *con_id) {
  const char *devname = dev_name(dev);
  struct phy *phy = nullptr;
  mutex_lock(&phy_provider_mutex);
  struct phy_lookup *pl;
  list_for_each_entry(pl, &phy_lookup_list, node) {
    // dev_id names the consumer's device, not the PHY's, so one con_id can lead to different PHYs
    // for different consumers.
    if (devname && !strcmp(pl->dev_id, devname) && !strcmp(pl->con_id, con_id)) {
      phy = pl->phy;
      break;
    }
  }
  mutex_unlock(&phy_provider_mutex);
  return phy ? phy : (struct phy *)ERR_PTR(-ENODEV);
}

// ---- consumers ------------------------------------------------------------------------------------

struct phy *phy_get(struct device *dev, const char *string) {
  if (!string) {
    WARN(1, "%s %s: missing string\n", dev_driver_string(dev), dev_name(dev));
    return (struct phy *)ERR_PTR(-EINVAL);
  }
  if (dev->fwnode) return (struct phy *)ERR_PTR(-ENODEV);  // no firmware-tree binding here
  struct phy *phy = phy_find(dev, string);
  if (IS_ERR(phy)) return phy;
  // Pins the code behind the callbacks. If the module cannot be pinned, for instance because it is
  // being unloaded, the consumer is told to try its probe again later.
  if (!try_module_get(phy->ops->owner)) return (struct phy *)ERR_PTR(-EPROBE_DEFER);
  get_device(&phy->dev);
  // Records that the consumer depends on the PHY's device; phy_put removes the link again.
  device_link_add(dev, &phy->dev, dl::no_state_tracking);
  return phy;
}
EXPORT_SYMBOL(phy_get);

struct phy *phy_optional_get(struct device *dev, const char *string) {
  struct phy *phy = phy_get(dev, string);
  // Just "no such PHY" becomes null; other errors, such as -EPROBE_DEFER, still reach the caller.
  // Most operations below accept null and return 0, but phy_configure and phy_validate answer
  // -EINVAL.
  return PTR_ERR(phy) == -ENODEV ? nullptr : phy;
}
EXPORT_SYMBOL(phy_optional_get);

void of_phy_put(struct phy *phy) {
  if (IS_ERR_OR_NULL(phy)) return;
  mutex_lock(&phy->mutex);
  // Called on each put, not just on the last one, so a provider's release must allow for other
  // consumers still using the PHY.
  if (phy->ops->release) phy->ops->release(phy);
  mutex_unlock(&phy->mutex);
  // The owner is read through the PHY, so this has to come before put_device, which may free it.
  module_put(phy->ops->owner);
  put_device(&phy->dev);
}
EXPORT_SYMBOL(of_phy_put);

void phy_put(struct device *dev, struct phy *phy) {
  if (IS_ERR_OR_NULL(phy)) return;
  // Done while the reference from phy_get still keeps phy->dev alive.
  device_link_remove(dev, &phy->dev);
  of_phy_put(phy);
}
EXPORT_SYMBOL(phy_put);

static void devm_phy_release(struct device *dev, void *res) { phy_put(dev, *(struct phy **)res); }

static struct phy *devm_get(struct device *dev, const char *string, bool optional) {
  struct phy **ptr = (struct phy **)devres_alloc(devm_phy_release, sizeof(*ptr), GFP_KERNEL);
  if (!ptr) return (struct phy *)ERR_PTR(-ENOMEM);
  struct phy *phy = optional ? phy_optional_get(dev, string) : phy_get(dev, string);
  // An optional get may yield null, and then there is nothing to put later, so the record is
  // dropped as it is for an error.
  if (IS_ERR_OR_NULL(phy)) {
    devres_free(ptr);
    return phy;
  }
  *ptr = phy;
  devres_add(dev, ptr);
  return phy;
}

struct phy *devm_phy_get(struct device *dev, const char *string) { return devm_get(dev, string, false); }
EXPORT_SYMBOL(devm_phy_get);
struct phy *devm_phy_optional_get(struct device *dev, const char *string) { return devm_get(dev, string, true); }
EXPORT_SYMBOL(devm_phy_optional_get);

void devm_phy_put(struct device *dev, struct phy *phy) {
  // Accepts the null that devm_phy_optional_get may have returned, for which no record exists.
  if (!phy) return;
  if (devres_release(dev, devm_phy_release, devm_phy_match, phy)) warn_missing(&warned_phy_resource, dev, "PHY");
}
EXPORT_SYMBOL(devm_phy_put);

struct phy *of_phy_get(struct fwnode_handle *, const char *) { return (struct phy *)ERR_PTR(-ENODEV); }
EXPORT_SYMBOL(of_phy_get);

static void devm_of_phy_release(struct device *, void *) {}

// Firmware trees name no PHY here: the record is made (or -12) and dropped.
static struct phy *devm_of_get(struct device *) {
  void *ptr = devres_alloc(devm_of_phy_release, sizeof(struct phy *), GFP_KERNEL);
  if (!ptr) return (struct phy *)ERR_PTR(-ENOMEM);
  // The record was not added to a device, so it is freed without its release function being
  // called.
  devres_free(ptr);
  return (struct phy *)ERR_PTR(-ENODEV);
}

struct phy *devm_of_phy_get(struct device *dev, struct fwnode_handle *, const char *) { return devm_of_get(dev); }
EXPORT_SYMBOL(devm_of_phy_get);
struct phy *devm_of_phy_get_by_index(struct device *dev, struct fwnode_handle *, int) { return devm_of_get(dev); }
EXPORT_SYMBOL(devm_of_phy_get_by_index);

// ---- providers ------------------------------------------------------------------------------------

static int match_fwnode(struct device *dev, const void *fwnode) { return dev->fwnode == fwnode; }

struct phy *of_phy_simple_xlate(struct device *, struct of_phandle_args *args) {
  if (!args || !args->np || !phy_class) return (struct phy *)ERR_PTR(-ENODEV);
  struct device *dev = class_find_device(phy_class, nullptr, args->np, match_fwnode);
  if (!dev) return (struct phy *)ERR_PTR(-ENODEV);
  // The search returned the device with a reference, which is dropped at once. The caller gets a
  // bare pointer and has to take its own hold, as phy_get does.
  put_device(dev);
  return to_phy(dev);
}
EXPORT_SYMBOL(of_phy_simple_xlate);

struct phy_provider *__of_phy_provider_register(struct device *dev, struct fwnode_handle *children,
                                                struct module *owner,
                                                struct phy *(*of_xlate)(struct device *dev,
                                                                        struct of_phandle_args *args)) {
  // A children node is accepted just when it is the device's own node; null selects that same
  // node.
  if (children && children != dev->fwnode) return (struct phy_provider *)ERR_PTR(-EINVAL);
  struct phy_provider *provider = (struct phy_provider *)kzalloc(sizeof(*provider), GFP_KERNEL);
  if (!provider) return (struct phy_provider *)ERR_PTR(-ENOMEM);
  provider->dev = dev;
  provider->children = children ? children : dev->fwnode;
  provider->owner = owner;
  provider->of_xlate = of_xlate;
  mutex_lock(&phy_provider_mutex);
  list_add_tail(&provider->list, &phy_provider_list);
  mutex_unlock(&phy_provider_mutex);
  return provider;
}
EXPORT_SYMBOL(__of_phy_provider_register);

void of_phy_provider_unregister(struct phy_provider *provider) {
  if (IS_ERR_OR_NULL(provider)) return;
  mutex_lock(&phy_provider_mutex);
  // Unlinked under the mutex before the free, so a walk of the list cannot meet a freed provider.
  list_del(&provider->list);
  mutex_unlock(&phy_provider_mutex);
  kfree(provider);
}
EXPORT_SYMBOL(of_phy_provider_unregister);

static void devm_provider_release(struct device *, void *res) {
  of_phy_provider_unregister(*(struct phy_provider **)res);
}

static int devm_provider_match(struct device *, void *res, void *data) { return *(struct phy_provider **)res == data; }

struct phy_provider *__devm_of_phy_provider_register(struct device *dev, struct fwnode_handle *children,
                                                     struct module *owner,
                                                     struct phy *(*of_xlate)(struct device *dev,
                                                                             struct of_phandle_args *args)) {
  struct phy_provider **ptr =
      (struct phy_provider **)devres_alloc(devm_provider_release, sizeof(*ptr), GFP_KERNEL);
  if (!ptr) return (struct phy_provider *)ERR_PTR(-ENOMEM);
  struct phy_provider *provider = __of_phy_provider_register(dev, children, owner, of_xlate);
  if (IS_ERR(provider)) {
    devres_free(ptr);
    return provider;
  }
  *ptr = provider;
  devres_add(dev, ptr);
  return provider;
}
EXPORT_SYMBOL(__devm_of_phy_provider_register);

void devm_of_phy_provider_unregister(struct device *dev, struct phy_provider *provider) {
  // Finds the record by its provider pointer and runs its release now, so it will not run a second
  // time when the device goes away.
  if (devres_release(dev, devm_provider_release, devm_provider_match, provider))
    warn_missing(&warned_provider_resource, dev, "PHY provider device");
}
EXPORT_SYMBOL(devm_of_phy_provider_unregister);

// ---- operations -----------------------------------------------------------------------------------

int phy_init(struct phy *phy) {
  if (!phy) return 0;
  int ret = 0;
  mutex_lock(&phy->mutex);
  // Only the first user reaches the callback. Two phy_init calls bring the count to 2; the first
  // phy_exit then just lowers it to 1 and the second runs the exit callback. A PHY without the
  // callback is counted all the same.
  if (phy->init_count == 0 && phy->ops->init) {
    ret = phy->ops->init(phy);
    if (ret < 0) {
      dev_err(&phy->dev, "phy init failed --> %d\n", ret);
      goto out;
    }
  }
  // A callback may return a positive value, which counts as success and is not passed on.
  ret = 0;
  phy->init_count++;
out:
  mutex_unlock(&phy->mutex);
  return ret;
}
EXPORT_SYMBOL(phy_init);

int phy_exit(struct phy *phy) {
  if (!phy) return 0;
  int ret = 0;
  mutex_lock(&phy->mutex);
  // Tested before the count drops: if the callback fails, the count stays at 1 and the caller can
  // try again.
  if (phy->init_count == 1 && phy->ops->exit) {
    ret = phy->ops->exit(phy);
    if (ret < 0) {
      dev_err(&phy->dev, "phy exit failed --> %d\n", ret);
      goto out;
    }
  }
  ret = 0;
  phy->init_count--;
out:
  mutex_unlock(&phy->mutex);
  return ret;
}
EXPORT_SYMBOL(phy_exit);

int phy_power_on(struct phy *phy) {
  if (!phy) return 0;
  int ret = 0;
  mutex_lock(&phy->mutex);
  // The power count is separate from init_count and neither is checked against the other, so the
  // order of phy_init and phy_power_on is up to the consumer.
  if (phy->power_count == 0 && phy->ops->power_on) {
    ret = phy->ops->power_on(phy);
    if (ret < 0) {
      dev_err(&phy->dev, "phy poweron failed --> %d\n", ret);
      goto out;
    }
  }
  ret = 0;
  phy->power_count++;
out:
  mutex_unlock(&phy->mutex);
  return ret;
}
EXPORT_SYMBOL(phy_power_on);

int phy_power_off(struct phy *phy) {
  if (!phy) return 0;
  int ret = 0;
  mutex_lock(&phy->mutex);
  // Power stays on while another user is counted, so each phy_power_off must pair with a
  // phy_power_on that succeeded.
  if (phy->power_count == 1 && phy->ops->power_off) {
    ret = phy->ops->power_off(phy);
    if (ret < 0) {
      dev_err(&phy->dev, "phy poweroff failed --> %d\n", ret);
      goto out;
    }
  }
  ret = 0;
  phy->power_count--;
out:
  mutex_unlock(&phy->mutex);
  return ret;
}
EXPORT_SYMBOL(phy_power_off);

int phy_set_mode_ext(struct phy *phy, int mode, int submode) {
  if (!phy || !phy->ops->set_mode) return 0;
  mutex_lock(&phy->mutex);
  int ret = phy->ops->set_mode(phy, mode, submode);
  // The stored mode changes on a result of exactly 0, so after a refusal it still names the last
  // mode accepted. The submode is not kept.
  if (!ret) phy->attrs.mode = mode;
  mutex_unlock(&phy->mutex);
  return ret;
}
EXPORT_SYMBOL(phy_set_mode_ext);

int phy_reset(struct phy *phy) {
  // A PHY without this callback counts as reset, so consumers need not know which PHYs support it;
  // phy_calibrate does the same.
  if (!phy || !phy->ops->reset) return 0;
  mutex_lock(&phy->mutex);
  int ret = phy->ops->reset(phy);
  mutex_unlock(&phy->mutex);
  return ret;
}
EXPORT_SYMBOL(phy_reset);

int phy_calibrate(struct phy *phy) {
  if (!phy || !phy->ops->calibrate) return 0;
  mutex_lock(&phy->mutex);
  int ret = phy->ops->calibrate(phy);
  mutex_unlock(&phy->mutex);
  return ret;
}
EXPORT_SYMBOL(phy_calibrate);

int phy_configure(struct phy *phy, union phy_configure_opts *opts) {
  if (!phy) return -EINVAL;
  // Unlike a missing reset, a missing configure is reported, because the caller would otherwise
  // believe that its options had been applied.
  if (!phy->ops->configure) return -EOPNOTSUPP;
  mutex_lock(&phy->mutex);
  int ret = phy->ops->configure(phy, opts);
  mutex_unlock(&phy->mutex);
  return ret;
}
EXPORT_SYMBOL(phy_configure);

int phy_validate(struct phy *phy, int mode, int submode, union phy_configure_opts *opts) {
  if (!phy) return -EINVAL;
  // -EOPNOTSUPP here means that the options could not be checked, not that they are invalid.
  if (!phy->ops->validate) return -EOPNOTSUPP;
  mutex_lock(&phy->mutex);
  int ret = phy->ops->validate(phy, mode, submode, opts);
  mutex_unlock(&phy->mutex);
  return ret;
}
EXPORT_SYMBOL(phy_validate);

// Runtime power management is not offered: the get and put calls refuse a real PHY with -ENOTSUPP,
// while null gives 0 so that optional PHYs need no special case.
int phy_pm_runtime_get(struct phy *phy) { return phy ? -ENOTSUPP : 0; }
EXPORT_SYMBOL(phy_pm_runtime_get);
int phy_pm_runtime_get_sync(struct phy *phy) { return phy ? -ENOTSUPP : 0; }
EXPORT_SYMBOL(phy_pm_runtime_get_sync);
int phy_pm_runtime_put(struct phy *phy) { return phy ? -ENOTSUPP : 0; }
EXPORT_SYMBOL(phy_pm_runtime_put);
int phy_pm_runtime_put_sync(struct phy *phy) { return phy ? -ENOTSUPP : 0; }
EXPORT_SYMBOL(phy_pm_runtime_put_sync);
void phy_pm_runtime_allow(struct phy *) {}
EXPORT_SYMBOL(phy_pm_runtime_allow);
void phy_pm_runtime_forbid(struct phy *) {}
EXPORT_SYMBOL(phy_pm_runtime_forbid);

// ---- start-up -------------------------------------------------------------------------------------

static int phy_core_init(void) {
  struct device_class *cls = class_create(nullptr, "phy");
  if (IS_ERR(cls)) {
    pr_err("failed to create phy class --> %ld\n", PTR_ERR(cls));
    return (int)PTR_ERR(cls);
  }
  // Set before the class is published in phy_class, so a PHY of this class has its release
  // function from the start. If class creation fails, phy_class stays null and of_phy_simple_xlate
  // answers -ENODEV.
  cls->device_release = phy_release;
  phy_class = cls;
  return 0;
}
device_initcall(phy_core_init);
