// The DMA engine core: the registry of controllers and their channels,
// reference counting of channels (with their controller and its module),
// public channels spread over a per-operation table, private channels by
// mask, filter or slave name, waits for completion, unmap records,
// descriptor metadata, the "dma" class and the debugfs summary.
#include "nolvo/dmaengine.h"
#include "nolvo/bug.h"
#include "nolvo/debugfs.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/mempool.h"
#include "nolvo/module.h"
#include "nolvo/printk.h"
#include "nolvo/scatterlist.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/x86/processor.h"

// A channel's class device "dma%dchan%d"; `chan` is cleared when the
// channel is unregistered, so that its files answer -ENODEV.
struct dma_channel_dev {
  struct dma_channel *chan;
  struct device device;
  int controller_id;
};

namespace {

LIST_HEAD(dma_controller_list);
DEFINE_MUTEX(dma_registry_lock);
// Counts dmaengine_get calls not yet undone by dmaengine_put. Channels of non-private controllers
// are brought up to this number of references.
int public_user_count;
DEFINE_IDA(controller_ids);

// The per-processor table of public channels, one slot per operation type
// that public users look up.
struct table_slot {
  struct dma_channel *chan;
};
// Indexed by operation type. Types that is_public_cap refuses keep a null entry, which the loops
// over the table and dma_find_channel test for.
struct table_slot *channel_table[DMA_TX_TYPE_END];

constexpr bool is_public_cap(unsigned int cap) {
  return cap != DMA_INTERRUPT && cap != DMA_PRIVATE && cap != DMA_SLAVE;
}

struct kmem_cache *unmap_cache;
// Stays null if its cache or the pool can't be created; dmaengine_get_unmap_data then returns null
// instead of a record.
struct mempool *unmap_pool;
struct dentry *dmaengine_dir;

// Private is a state, not a fixed property: find_candidate and dma_get_slave_channel set the
// capability bit, and private_release clears it once the private count is back at 0.
bool is_private(const struct dma_controller *d) { return dma_has_cap(DMA_PRIVATE, &d->capability_mask); }

struct module *chan_owner(struct dma_channel *chan) { return chan->device->owner; }

// ---- the table of public channels ----------------------------------------------------------------

// The channel with clients of a public controller with `cap` that has the
// fewest table slots (the first on ties); it gains one.
struct dma_channel *min_chan(unsigned int cap) {
  // Example with channels A and B, both able to copy and XOR: the first operation type takes A and
  // raises it to 1 slot, so the next type finds B at 0 and takes it.
  struct dma_channel *min = nullptr;
  struct dma_controller *device;
  list_for_each_entry(device, &dma_controller_list, registry_link) {
    if (!dma_has_cap((enum dma_transaction_type)cap, &device->capability_mask) || is_private(device)) continue;
    struct dma_channel *chan;
    list_for_each_entry(chan, &device->channels, device_node) {
      // Channels without a reference have no resources allocated, so the table must not offer
      // them.
      if (!chan->client_refs) continue;
      if (!min || chan->table_slots < min->table_slots) min = chan;
    }
  }
  if (min) min->table_slots++;
  return min;
}

// Registry lock held.
void channel_rebalance(void) {
  // Three steps in this order: empty the table, zero the slot counts, then assign again. Counts
  // left from the last round would skew min_chan, and a channel that has gone must not stay in the
  // table even when there is no public user.
  for (unsigned int cap = 0; cap < DMA_TX_TYPE_END; cap++)
    if (channel_table[cap]) channel_table[cap]->chan = nullptr;
  struct dma_controller *device;
  list_for_each_entry(device, &dma_controller_list, registry_link) {
    if (is_private(device)) continue;
    struct dma_channel *chan;
    list_for_each_entry(chan, &device->channels, device_node) chan->table_slots = 0;
  }
  if (!public_user_count) return;
  for (unsigned int cap = 0; cap < DMA_TX_TYPE_END; cap++)
    if (channel_table[cap]) channel_table[cap]->chan = min_chan(cap);
}

// ---- references --------------------------------------------------------------------------------------

// Registry lock held.  The last reference takes the controller out of the
// registry and hands it back to its driver.
void controller_put(struct dma_controller *device) {
  // The count starts at 1 for the registration, and each channel in use adds one. list_del_init
  // leaves the link pointing at itself, so a controller already taken out after -ENODEV can be
  // removed again here without harm.
  if (--device->ref > 0) return;
  list_del_init(&device->registry_link);
  channel_rebalance();
  // Runs with dma_registry_lock held, so the callback must not call functions that take it. It may
  // free the controller, so this is the last use of it here.
  if (device->ops->release) device->ops->release(device);
}

// A public channel holds one client reference per public user.
void balance_ref_count(struct dma_channel *chan) {
  // __module_get is enough because chan_get already holds a module reference when this runs. With
  // 3 public users and a channel at 1, two rounds bring it to 3.
  while (chan->client_refs < public_user_count) {
    __module_get(chan_owner(chan));
    chan->client_refs++;
  }
}

// Registry lock held.  Each client reference holds a module reference;
// the first one also a controller reference and the channel's resources.
int chan_get(struct dma_channel *chan) {
  struct module *owner = chan_owner(chan);
  // An existing reference already pins the module and the resources, so only the counts grow.
  if (chan->client_refs) {
    __module_get(owner);
    chan->client_refs++;
    return 0;
  }
  // The first reference may meet a module being unloaded, and try_module_get then fails. On
  // -ENODEV, find_candidate and dmaengine_get take the controller out of the registry.
  if (!try_module_get(owner)) return -ENODEV;
  if (chan->device->ref <= 0) {
    module_put(owner);
    return -ENODEV;
  }
  chan->device->ref++;
  if (chan->device->ops->alloc_chan_resources) {
    int ret = chan->device->ops->alloc_chan_resources(chan);
    if (ret < 0) {
      controller_put(chan->device);
      module_put(owner);
      return ret;
    }
  }
  chan->client_refs = 1;
  // A public channel catches up at once with the users counted before it got its first reference.
  if (!is_private(chan->device)) balance_ref_count(chan);
  return 0;
}

// Registry lock held.
void chan_put(struct dma_channel *chan) {
  // A channel whose chan_get failed has no reference, and dmaengine_put walks over it too.
  if (!chan->client_refs) return;
  chan->client_refs--;
  module_put(chan_owner(chan));
  if (!chan->client_refs && chan->device->ops->free_chan_resources) {
    // Waits out work still running on the channel before its resources go.
    dmaengine_synchronize(chan);
    chan->device->ops->free_chan_resources(chan);
  }
  // The route goes after the channel's resources.
  if (chan->router && chan->router->route_free) {
    chan->router->route_free(chan->router->dev, chan->route_cookie);
    chan->router = nullptr;
    chan->route_cookie = nullptr;
  }
  // Balances the controller reference taken with the channel's first client reference; this may
  // release the controller.
  if (!chan->client_refs) controller_put(chan->device);
}

// Undoes one private_count step. A controller registered as private starts at 1, so a request and
// release go 1, 2, 1 and it stays private. One that was public goes 0, 1, 0 and loses the
// DMA_PRIVATE bit, making its channels public again.
void private_release(struct dma_controller *device) {
  if (device->private_count && --device->private_count == 0) dma_cap_clear(DMA_PRIVATE, &device->capability_mask);
}

// ---- private candidates ----------------------------------------------------------------------------

struct dma_channel *private_candidate(const dma_cap_mask_t *mask, struct dma_controller *device, dma_filter_fn fn,
                                      void *fn_param) {
  if (mask && !dma_caps_cover(&device->capability_mask, mask)) return nullptr;
  struct dma_channel *chan;
  // A public controller's channels are all private or all public.
  if (device->channel_count > 1 && !is_private(device)) {
    // One busy channel means public users hold the controller, so turning it private is refused. A
    // controller with a single channel needs no such scan, since the loop below skips that channel
    // when busy.
    list_for_each_entry(chan, &device->channels, device_node)
      if (chan->client_refs) return nullptr;
  }
  list_for_each_entry(chan, &device->channels, device_node) {
    if (chan->client_refs) continue;
    if (fn && !fn(chan, fn_param)) continue;
    return chan;
  }
  return nullptr;
}

// Registry lock held: a private channel of `device`, an error, or -EPROBE_DEFER.
struct dma_channel *find_candidate(struct dma_controller *device, const dma_cap_mask_t *mask, dma_filter_fn fn,
                                   void *fn_param) {
  struct dma_channel *chan = private_candidate(mask, device, fn, fn_param);
  if (!chan) return (struct dma_channel *)ERR_PTR(-EPROBE_DEFER);
  // The bit must be set before chan_get, which otherwise would add a reference for each public
  // user: with 3 users the private channel would start at 3 instead of 1.
  dma_cap_set(DMA_PRIVATE, &device->capability_mask);
  device->private_count++;
  int err = chan_get(chan);
  if (!err) return chan;
  // The controller can't be used any more. Because it may leave the registry here, callers that
  // walk the registry use list_for_each_entry_safe.
  if (err == -ENODEV) list_del_init(&device->registry_link);
  private_release(device);
  return (struct dma_channel *)ERR_PTR(err);
}

// ---- class "dma" -----------------------------------------------------------------------------------------

struct dma_channel *dev_to_chan(struct device *dev) { return container_of(dev, struct dma_channel_dev, device)->chan; }

// A channel file's text, made under the registry lock: -ENODEV once the channel has left its device.
template <typename Emit> ssize_t chan_show(struct device *dev, Emit emit) {
  mutex_lock(&dma_registry_lock);
  struct dma_channel *chan = dev_to_chan(dev);
  ssize_t ret = chan ? emit(chan) : -ENODEV;
  mutex_unlock(&dma_registry_lock);
  return ret;
}

ssize_t memcpy_count_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return chan_show(dev, [&](struct dma_channel *chan) { return sysfs_emit(buf, "%lu\n", chan->local->memcpy_count); });
}

ssize_t bytes_transferred_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return chan_show(dev,
                   [&](struct dma_channel *chan) { return sysfs_emit(buf, "%lu\n", chan->local->bytes_transferred); });
}

ssize_t in_use_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return chan_show(dev, [&](struct dma_channel *chan) { return sysfs_emit(buf, "%d\n", chan->client_refs); });
}

struct device_attribute_file dev_attr_memcpy_count = {{"memcpy_count", 0444}, memcpy_count_show, nullptr};
struct device_attribute_file dev_attr_bytes_transferred = {{"bytes_transferred", 0444}, bytes_transferred_show,
                                                           nullptr};
struct device_attribute_file dev_attr_in_use = {{"in_use", 0444}, in_use_show, nullptr};
struct sysfs_attribute *dma_dev_attrs[] = {&dev_attr_memcpy_count.attr, &dev_attr_bytes_transferred.attr,
                                           &dev_attr_in_use.attr, nullptr};
struct sysfs_attribute_group dma_dev_group = {nullptr, nullptr, nullptr, dma_dev_attrs, nullptr};
const struct sysfs_attribute_group *dma_dev_groups[] = {&dma_dev_group, nullptr};

// Frees the whole record when the last reference to the class device is dropped, which can be
// later than the channel's own unregistration.
void chan_dev_release(struct device *dev) { kfree(container_of(dev, struct dma_channel_dev, device)); }

struct device_class dma_devclass = {
    .name = "dma", .device_groups = dma_dev_groups, .device_release = chan_dev_release,
};

// ---- debugfs ------------------------------------------------------------------------------------------------

void default_summary(struct seq_file *s, struct dma_controller *device) {
  struct dma_channel *chan;
  list_for_each_entry(chan, &device->channels, device_node) {
    // A channel whose class device is gone has no name to show.
    if (!chan->client_refs || !chan->dev) continue;
    seq_printf(s, " %-13s| %s", dma_chan_name(chan), chan->dbg_client_name ? chan->dbg_client_name : "in-use");
    if (chan->router)
      seq_printf(s, " (via router: %s)\n", dev_name(chan->router->dev));
    else
      seq_puts(s, "\n");
  }
}

int summary_show(struct seq_file *s, void *) {
  // The lock keeps controllers from leaving while they are printed; a driver's own summary
  // callback runs under it too.
  mutex_lock(&dma_registry_lock);
  struct dma_controller *device;
  list_for_each_entry(device, &dma_controller_list, registry_link) {
    seq_printf(s, "dma%d (%s): number of channels: %u\n", device->controller_id, dev_name(device->dev),
               device->channel_count);
    if (device->ops->dbg_summary_show)
      device->ops->dbg_summary_show(s, device);
    else
      default_summary(s, device);
    if (!list_is_last(&device->registry_link, &dma_controller_list)) seq_puts(s, "\n");
  }
  mutex_unlock(&dma_registry_lock);
  return 0;
}

int summary_open(struct inode *inode, struct file *file) { return single_open(file, summary_show, nullptr); }

const struct file_ops summary_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = summary_open, .release = single_release};

// ---- channel registration ------------------------------------------------------------------------------------

void free_channel_parts(struct dma_channel *chan) {
  kfree(chan->local);
  chan->local = nullptr;
}

// Builds the counters, the id and the class device, and undoes them on failure. A failed channel
// ends with a null local, which the error path of dma_async_device_register takes as nothing to
// clean up.
int channel_register(struct dma_controller *device, struct dma_channel *chan) {
  chan->local = (struct dma_channel_percpu *)kzalloc(sizeof(*chan->local), GFP_KERNEL);
  if (!chan->local) return -ENOMEM;
  chan->dev = (struct dma_channel_dev *)kzalloc(sizeof(*chan->dev), GFP_KERNEL);
  if (!chan->dev) {
    free_channel_parts(chan);
    return -ENOMEM;
  }
  mutex_lock(&device->chan_mutex);
  int id = ida_alloc(&device->channel_ids, GFP_KERNEL);
  mutex_unlock(&device->chan_mutex);
  if (id < 0) {
    pr_err("dmaengine: %s: unable to alloc ida for chan: %d\n", "__dma_async_device_channel_register", id);
    kfree(chan->dev);
    chan->dev = nullptr;
    free_channel_parts(chan);
    return id;
  }
  chan->channel_id = id;
  chan->device = device;
  chan->dev->chan = chan;
  chan->dev->controller_id = device->controller_id;
  chan->dev->device.class_ = &dma_devclass;
  chan->dev->device.parent = device->dev;
  // Gives names such as dma0chan2 for controller 0 and channel id 2.
  int rc = dev_set_name(&chan->dev->device, "dma%dchan%d", device->controller_id, id);
  if (!rc) rc = device_register(&chan->dev->device);
  if (rc) {
    mutex_lock(&device->chan_mutex);
    ida_free(&device->channel_ids, id);
    mutex_unlock(&device->chan_mutex);
    put_device(&chan->dev->device);  // frees the record through its release
    chan->dev = nullptr;
    free_channel_parts(chan);
    return rc;
  }
  chan->client_refs = 0;
  device->channel_count++;
  return 0;
}

void channel_unregister(struct dma_controller *device, struct dma_channel *chan) {
  // Only a controller without a release callback warns: with one, the driver is told when the last
  // reference goes, so clients may still hold channels here.
  WARN_ONCE(!device->ops->release && chan->client_refs, "%s called while %d clients hold a reference\n",
            "__dma_async_device_channel_unregister", chan->client_refs);
  mutex_lock(&dma_registry_lock);
  device->channel_count--;
  // Cleared under the lock so that a file read either finishes with a live channel or sees null
  // and returns -ENODEV. The lock is dropped before device_unregister because chan_show takes it
  // as well.
  chan->dev->chan = nullptr;
  mutex_unlock(&dma_registry_lock);
  mutex_lock(&device->chan_mutex);
  ida_free(&device->channel_ids, chan->channel_id);
  mutex_unlock(&device->chan_mutex);
  device_unregister(&chan->dev->device);
  chan->dev = nullptr;
  free_channel_parts(chan);
}

// Ties a capability to the callback that must exist when a controller claims it; name is for the
// error text.
struct cap_check {
  enum dma_transaction_type cap;
  const char *name;
  bool (*has_op)(const struct dma_controller_ops *ops);
};
// In the order the registration checks them.
const struct cap_check cap_checks[] = {
    {DMA_MEMCPY, "DMA_MEMCPY", [](const dma_controller_ops *o) { return o->prep_dma_memcpy != nullptr; }},
    {DMA_XOR, "DMA_XOR", [](const dma_controller_ops *o) { return o->prep_dma_xor != nullptr; }},
    {DMA_XOR_VAL, "DMA_XOR_VAL", [](const dma_controller_ops *o) { return o->prep_dma_xor_val != nullptr; }},
    {DMA_PQ, "DMA_PQ", [](const dma_controller_ops *o) { return o->prep_dma_pq != nullptr; }},
    {DMA_PQ_VAL, "DMA_PQ_VAL", [](const dma_controller_ops *o) { return o->prep_dma_pq_val != nullptr; }},
    {DMA_MEMSET, "DMA_MEMSET", [](const dma_controller_ops *o) { return o->prep_dma_memset != nullptr; }},
    {DMA_INTERRUPT, "DMA_INTERRUPT", [](const dma_controller_ops *o) { return o->prep_dma_interrupt != nullptr; }},
    {DMA_CYCLIC, "DMA_CYCLIC", [](const dma_controller_ops *o) { return o->prep_dma_cyclic != nullptr; }},
    {DMA_INTERLEAVE, "DMA_INTERLEAVE",
     [](const dma_controller_ops *o) { return o->prep_interleaved_dma != nullptr; }},
};

// Used when a driver leaves ops null, so that the checks have a table to read. Its tx_status is
// null, so such a controller is still refused.
const struct dma_controller_ops no_ops = {};

void managed_unregister(struct device *, void *res) { dma_async_device_unregister(*(struct dma_controller **)res); }

}  // namespace

const char *dma_chan_name(struct dma_channel *chan) { return dev_name(&chan->dev->device); }
EXPORT_SYMBOL(dma_chan_name);

// ---- registration ---------------------------------------------------------------------------------------

int dma_async_device_register(struct dma_controller *device) {
  // Validation comes first, then the channels are registered, and the controller joins the
  // registry last, when it is ready to be found. The driver must have linked its channels into
  // device->channels before the call.
  if (!device) return -ENODEV;
  if (!device->dev) {
    pr_err("dmaengine: DMAdevice must have dev\n");
    return -EIO;
  }
  if (!device->ops) device->ops = &no_ops;
  device->owner = device->dev->driver ? device->dev->driver->owner : nullptr;
  for (const auto &c : cap_checks) {
    if (dma_has_cap(c.cap, &device->capability_mask) && !c.has_op(device->ops)) {
      dev_err(device->dev, "Device claims capability %s, but op is not defined\n", c.name);
      return -EIO;
    }
  }
  if (!device->ops->tx_status) {
    dev_err(device->dev, "Device tx_status is not defined\n");
    return -EIO;
  }
  if (!device->ops->issue_pending) {
    dev_err(device->dev, "Device issue_pending is not defined\n");
    return -EIO;
  }
  device->ref = 1;
  // All five lowest capability bits must be set; 0x0f, for one, is not enough.
  if ((device->capability_mask.bits & 0x1f) == 0x1f) dma_cap_set(DMA_ASYNC_TX, &device->capability_mask);
  int id = ida_alloc(&controller_ids, GFP_KERNEL);
  if (id < 0) return id;
  device->controller_id = id;
  mutex_init(&device->chan_mutex);
  ida_init(&device->channel_ids);
  device->channel_count = 0;
  INIT_LIST_HEAD(&device->registry_link);

  int rc = 0;
  struct dma_channel *chan;
  // Both are cleared for the whole list before the first registration, because on an error the
  // clean-up goes over all channels and skips those whose local is null.
  list_for_each_entry(chan, &device->channels, device_node) {
    chan->local = nullptr;
    chan->dev = nullptr;
  }
  list_for_each_entry(chan, &device->channels, device_node) {
    rc = channel_register(device, chan);
    if (rc < 0) goto err_out;
  }
  mutex_lock(&dma_registry_lock);
  if (public_user_count && !is_private(device)) {
    list_for_each_entry(chan, &device->channels, device_node) {
      // Public users that already exist get references on the new channels too. Only -ENODEV is
      // fatal: after another error the channel has no reference and min_chan passes over it.
      if (chan_get(chan) == -ENODEV) {
        // the driver's module is going away
        rc = -ENODEV;
        mutex_unlock(&dma_registry_lock);
        goto err_out;
      }
    }
  }
  list_add_tail(&device->registry_link, &dma_controller_list);
  if (is_private(device)) device->private_count++;
  channel_rebalance();
  mutex_unlock(&dma_registry_lock);
  if (dmaengine_dir) device->dbg_dir = debugfs_create_dir(dev_name(device->dev), dmaengine_dir);
  return 0;

err_out:
  list_for_each_entry(chan, &device->channels, device_node) {
    if (!chan->local) continue;
    mutex_lock(&dma_registry_lock);
    chan->dev->chan = nullptr;
    mutex_unlock(&dma_registry_lock);
    device_unregister(&chan->dev->device);
    chan->dev = nullptr;
    free_channel_parts(chan);
  }
  device->channel_count = 0;
  ida_free(&controller_ids, device->controller_id);
  return rc;
}
EXPORT_SYMBOL(dma_async_device_register);

// Adds one channel to a controller that is already registered. It does not link the channel into
// device->channels, where the walks look for it, and takes no client reference, so min_chan skips
// the channel until something else takes one.
int dma_async_device_channel_register(struct dma_controller *device, struct dma_channel *chan) {
  int rc = channel_register(device, chan);
  if (rc < 0) return rc;
  mutex_lock(&dma_registry_lock);
  channel_rebalance();
  mutex_unlock(&dma_registry_lock);
  return 0;
}
EXPORT_SYMBOL(dma_async_device_channel_register);

void dma_async_device_channel_unregister(struct dma_controller *device, struct dma_channel *chan) {
  channel_unregister(device, chan);
  mutex_lock(&dma_registry_lock);
  channel_rebalance();
  mutex_unlock(&dma_registry_lock);
}
EXPORT_SYMBOL(dma_async_device_channel_unregister);

void dma_async_device_unregister(struct dma_controller *device) {
  debugfs_remove(device->dbg_dir);
  device->dbg_dir = nullptr;
  struct dma_channel *chan;
  list_for_each_entry(chan, &device->channels, device_node) {
    // A channel the driver already unregistered by itself has a null dev and must not be
    // unregistered twice.
    if (chan->dev) channel_unregister(device, chan);
  }
  mutex_lock(&dma_registry_lock);
  // Private from now on: the table no longer hands its channels out.
  dma_cap_set(DMA_PRIVATE, &device->capability_mask);
  channel_rebalance();
  ida_free(&controller_ids, device->controller_id);
  // Drops the reference from registration. While clients still hold channels the controller stays
  // alive, and the last chan_put releases it.
  controller_put(device);
  mutex_unlock(&dma_registry_lock);
}
EXPORT_SYMBOL(dma_async_device_unregister);

int dmaenginem_async_device_register(struct dma_controller *device) {
  // Allocated first, so that after a successful registration nothing is left that can fail.
  void *p = devres_alloc(managed_unregister, sizeof(struct dma_controller *), GFP_KERNEL);
  if (!p) return -ENOMEM;
  int ret = dma_async_device_register(device);
  if (ret) {
    devres_free(p);
    return ret;
  }
  *(struct dma_controller **)p = device;
  devres_add(device->dev, p);
  return 0;
}
EXPORT_SYMBOL(dmaenginem_async_device_register);

// ---- getting channels --------------------------------------------------------------------------------------

void dmaengine_get(void) {
  mutex_lock(&dma_registry_lock);
  // Raised first, since chan_get uses the new number: with two earlier users a channel at 2 goes
  // to 3, and one at 0 is brought to 1 and then straight to 3.
  public_user_count++;
  struct dma_controller *device, *next;
  list_for_each_entry_safe(device, next, &dma_controller_list, registry_link) {
    if (is_private(device)) continue;
    struct dma_channel *chan;
    list_for_each_entry(chan, &device->channels, device_node) {
      int err = chan_get(chan);
      if (err == -ENODEV) {
        // its module is going away
        list_del_init(&device->registry_link);
        break;
      }
    }
  }
  // Going from 0 to 1 user is when the empty table has to be filled. Later users only raise counts
  // that min_chan tests for being nonzero.
  if (public_user_count == 1) channel_rebalance();
  mutex_unlock(&dma_registry_lock);
}
EXPORT_SYMBOL(dmaengine_get);

void dmaengine_put(void) {
  mutex_lock(&dma_registry_lock);
  public_user_count--;
  BUG_ON(public_user_count < 0);
  struct dma_controller *device, *next;
  list_for_each_entry_safe(device, next, &dma_controller_list, registry_link) {
    if (is_private(device)) continue;
    struct dma_channel *chan, *cn;
    list_for_each_entry_safe(chan, cn, &device->channels, device_node) chan_put(chan);
  }
  mutex_unlock(&dma_registry_lock);
}
EXPORT_SYMBOL(dmaengine_put);

// Takes no reference for the caller: the channel is held through the caller's earlier
// dmaengine_get, without which the slots may be null. Types without a slot or a provider also give
// null.
struct dma_channel *dma_find_channel(enum dma_transaction_type tx_type) {
  if ((unsigned int)tx_type >= DMA_TX_TYPE_END || !channel_table[tx_type]) return nullptr;
  return channel_table[tx_type]->chan;
}
EXPORT_SYMBOL(dma_find_channel);

void dma_issue_pending_all(void) {
  mutex_lock(&dma_registry_lock);
  struct dma_controller *device;
  list_for_each_entry(device, &dma_controller_list, registry_link) {
    if (is_private(device)) continue;
    struct dma_channel *chan;
    // Channels without references are passed over because their resources are not allocated.
    list_for_each_entry(chan, &device->channels, device_node)
      if (chan->client_refs) device->ops->issue_pending(chan);
  }
  mutex_unlock(&dma_registry_lock);
}
EXPORT_SYMBOL(dma_issue_pending_all);

struct dma_channel *__dma_request_channel(const dma_cap_mask_t *mask, dma_filter_fn fn, void *fn_param,
                                          const void *np) {
  // No controller has a device-tree node here, so `np` skips none.
  struct dma_channel *chan = nullptr;
  mutex_lock(&dma_registry_lock);
  struct dma_controller *device, *next;
  list_for_each_entry_safe(device, next, &dma_controller_list, registry_link) {
    chan = find_candidate(device, mask, fn, fn_param);
    if (!IS_ERR(chan)) break;
    // find_candidate reports failure as an error pointer, but this function promises null, which
    // dma_request_chan_by_mask tests for.
    chan = nullptr;
  }
  mutex_unlock(&dma_registry_lock);
  return chan;
}
EXPORT_SYMBOL(__dma_request_channel);

// Turns a null into a reason: -EPROBE_DEFER while no controller is registered, as one may still
// come, and -ENODEV when there are controllers but none yields a channel.
struct dma_channel *dma_request_chan_by_mask(const dma_cap_mask_t *mask) {
  if (!mask) return (struct dma_channel *)ERR_PTR(-ENODEV);
  struct dma_channel *chan = __dma_request_channel(mask, nullptr, nullptr, nullptr);
  if (!chan) {
    mutex_lock(&dma_registry_lock);
    chan = (struct dma_channel *)ERR_PTR(list_empty(&dma_controller_list) ? -EPROBE_DEFER : -ENODEV);
    mutex_unlock(&dma_registry_lock);
  }
  return chan;
}
EXPORT_SYMBOL(dma_request_chan_by_mask);

// Tries ACPI first and then the controllers' own slave maps. An ACPI error other than
// -EPROBE_DEFER falls through to the maps, and if no map entry matches, that error is what the
// caller gets.
struct dma_channel *dma_request_chan(struct device *dev, const char *name) {
  struct dma_channel *chan = nullptr;
  // Without device-tree nodes the firmware path is ACPI's.
  if (acpi_companion(dev)) {
    chan = acpi_dma_request_slave_chan_by_name(dev, name);
    if (PTR_ERR(chan) == -EPROBE_DEFER) return chan;
  }
  if (!IS_ERR_OR_NULL(chan)) goto found;

  mutex_lock(&dma_registry_lock);
  {
    struct dma_controller *device, *next;
    list_for_each_entry_safe(device, next, &dma_controller_list, registry_link) {
      const struct dma_slave_map *map = nullptr;
      for (int i = 0; i < device->filter.mapcnt; i++) {
        const struct dma_slave_map *m = &device->filter.map[i];
        if (!strcmp(m->devname, dev_name(dev)) && !strcmp(m->slave, name)) {
          map = m;
          break;
        }
      }
      if (!map) continue;
      dma_cap_mask_t mask;
      dma_cap_zero(&mask);
      dma_cap_set(DMA_SLAVE, &mask);
      // On an error the search goes on with the next controller that has an entry; the last error
      // stands if none succeeds.
      chan = find_candidate(device, &mask, device->filter.fn, map->param);
      if (!IS_ERR(chan)) break;
    }
  }
  mutex_unlock(&dma_registry_lock);
  if (IS_ERR(chan)) return chan;
  // Null means no ACPI lookup was made and no map named this client; its controller may not be
  // registered yet, so the caller is asked to retry.
  if (!chan) return (struct dma_channel *)ERR_PTR(-EPROBE_DEFER);

found:
  chan->dbg_client_name = kasprintf(GFP_KERNEL, "%s:%s", dev_name(dev), name);
  chan->name = kasprintf(GFP_KERNEL, "dma:%s", name);
  // chan->slave stays null here, so dma_release_channel won't try to remove links that were never
  // made.
  if (!chan->name) return chan;
  chan->slave = dev;
  // The links only show the pairing in sysfs, so failing to make one does not fail the request.
  if (sysfs_create_link(&chan->dev->device.kobj, &dev->kobj, "slave"))
    dev_warn(dev, "Cannot create DMA %s symlink\n", "slave");
  if (sysfs_create_link(&dev->kobj, &chan->dev->device.kobj, chan->name))
    dev_warn(dev, "Cannot create DMA %s symlink\n", chan->name);
  return chan;
}
EXPORT_SYMBOL(dma_request_chan);

// Claims one given channel with the same steps as find_candidate, setting the private bit before
// chan_get. Returns null if the channel is busy or its first reference can't be taken.
struct dma_channel *dma_get_slave_channel(struct dma_channel *chan) {
  mutex_lock(&dma_registry_lock);
  if (chan->client_refs == 0) {
    struct dma_controller *device = chan->device;
    dma_cap_set(DMA_PRIVATE, &device->capability_mask);
    device->private_count++;
    if (chan_get(chan)) {
      private_release(device);
      chan = nullptr;
    }
  } else {
    chan = nullptr;
  }
  mutex_unlock(&dma_registry_lock);
  return chan;
}
EXPORT_SYMBOL(dma_get_slave_channel);

// Null covers both no free channel and a failed start; the error code is not passed on.
struct dma_channel *dma_get_any_slave_channel(struct dma_controller *device) {
  dma_cap_mask_t mask;
  dma_cap_zero(&mask);
  dma_cap_set(DMA_SLAVE, &mask);
  mutex_lock(&dma_registry_lock);
  struct dma_channel *chan = find_candidate(device, &mask, nullptr, nullptr);
  mutex_unlock(&dma_registry_lock);
  return IS_ERR(chan) ? nullptr : chan;
}
EXPORT_SYMBOL(dma_get_any_slave_channel);

void dma_release_channel(struct dma_channel *chan) {
  mutex_lock(&dma_registry_lock);
  // A private channel has exactly one client reference, since balance_ref_count is skipped for
  // private controllers.
  WARN_ONCE(chan->client_refs != 1, "chan reference count %d != 1\n", chan->client_refs);
  struct dma_controller *device = chan->device;
  private_release(device);
  if (chan->slave) {
    // A null dev means the channel was unregistered while the client held it; then only the
    // client's link is left to remove.
    if (chan->dev) sysfs_remove_link(&chan->dev->device.kobj, "slave");
    sysfs_remove_link(&chan->slave->kobj, chan->name);
    kfree(chan->name);
    chan->name = nullptr;
    chan->slave = nullptr;
  }
  kfree(chan->dbg_client_name);
  chan->dbg_client_name = nullptr;
  // Last: the reference may be the controller's final one, whose release
  // hands the controller and its channels back to their driver.
  chan_put(chan);
  mutex_unlock(&dma_registry_lock);
}
EXPORT_SYMBOL(dma_release_channel);

int dma_get_slave_caps(struct dma_channel *chan, struct dma_slave_caps *caps) {
  if (!chan || !caps) return -EINVAL;
  struct dma_controller *device = chan->device;
  if (!(dma_has_cap(DMA_SLAVE, &device->capability_mask) || dma_has_cap(DMA_CYCLIC, &device->capability_mask)))
    return -ENXIO;
  // Without any transfer direction the driver has not described its slave abilities, so there is
  // nothing to report.
  if (!device->transfer_directions) return -ENXIO;
  caps->src_addr_widths = device->source_widths;
  caps->dst_addr_widths = device->destination_widths;
  caps->directions = device->transfer_directions;
  caps->min_burst = device->smallest_burst;
  caps->max_burst = device->largest_burst;
  caps->max_sg_burst = device->largest_sg_burst;
  caps->residue_granularity = device->residue_reporting;
  caps->descriptor_reuse = device->reusable_descriptors;
  caps->cmd_pause = device->ops->pause != nullptr;
  caps->cmd_resume = device->ops->resume != nullptr;
  caps->cmd_terminate = device->ops->terminate_all != nullptr;
  // Last, so the driver can overwrite the controller-wide values with ones for this channel.
  if (device->ops->caps) device->ops->caps(chan, caps);
  return 0;
}
EXPORT_SYMBOL(dma_get_slave_caps);

// ---- transfers ----------------------------------------------------------------------------------------------

void dma_async_tx_descriptor_init(struct dma_async_tx_descriptor *tx, struct dma_channel *chan) { tx->chan = chan; }
EXPORT_SYMBOL(dma_async_tx_descriptor_init);

void dma_run_dependencies(struct dma_async_tx_descriptor *) {}
EXPORT_SYMBOL(dma_run_dependencies);

// Busy-waits, so the caller occupies its processor until the transfer ends or 500 jiffies pass.
// Pending work is issued first, as polling a descriptor that was never started would only time
// out.
enum dma_status dma_sync_wait(struct dma_channel *chan, dma_cookie_t cookie) {
  unsigned long deadline = jiffies + 500;
  dma_async_issue_pending(chan);
  for (;;) {
    enum dma_status status = dma_async_is_tx_complete(chan, cookie, nullptr, nullptr);
    if (time_after_eq(jiffies, deadline)) {
      dev_err(chan->device->dev, "%s: timeout!\n", "dma_sync_wait");
      return DMA_ERROR;
    }
    if (status != DMA_IN_PROGRESS) return status;
    cpu_relax();
  }
}
EXPORT_SYMBOL(dma_sync_wait);

enum dma_status dma_wait_for_async_tx(struct dma_async_tx_descriptor *tx) {
  if (!tx) return DMA_COMPLETE;
  unsigned long deadline = jiffies + 500;
  // The cookie may be written by another thread that submits the descriptor, so READ_ONCE makes
  // the loop read it afresh each round. This wait and the one in dma_sync_wait have 500 jiffies
  // each, so a call can take about 1000.
  while (READ_ONCE(tx->cookie) == DMA_COOKIE_NOT_SUBMITTED) {
    if (time_after_eq(jiffies, deadline)) {
      pr_err("%s timeout waiting for descriptor submission\n", "dma_wait_for_async_tx");
      return DMA_ERROR;
    }
    cpu_relax();
  }
  return dma_sync_wait(tx->chan, tx->cookie);
}
EXPORT_SYMBOL(dma_wait_for_async_tx);

struct dma_async_tx_descriptor *dmaengine_prep_slave_single(struct dma_channel *chan, dma_addr_t buf, size_t len,
                                                            enum dma_transfer_direction dir, unsigned long flags) {
  if (!chan || !chan->device || !chan->device->ops->prep_slave_sg) return nullptr;
  // Wraps one already mapped buffer in a list of one entry. The entry lives on the stack, so the
  // prep callback must be done with it by the time it returns.
  struct scatterlist sg;
  sg_init_table(&sg, 1);
  sg.dma_address = buf;
  sg.dma_length = (unsigned int)len;
  sg.length = (unsigned int)len;
  return chan->device->ops->prep_slave_sg(chan, &sg, 1, dir, flags, nullptr);
}
EXPORT_SYMBOL(dmaengine_prep_slave_single);

struct dmaengine_unmap_data *dmaengine_get_unmap_data(struct device *dev, int nr, gfp_t flags) {
  BUG_ON(nr != 1 && nr != 2);
  if (!unmap_pool) return nullptr;
  auto *unmap = (struct dmaengine_unmap_data *)mempool_alloc(unmap_pool, flags);
  if (!unmap) return nullptr;
  // The pool may hand back a used record, so old counts and addresses are wiped. Until the caller
  // sets the three direction counts, a put unmaps nothing.
  memset(unmap, 0, sizeof(*unmap));
  unmap->kref = 1;
  unmap->dev = dev;
  unmap->map_cnt = (u8)nr;
  return unmap;
}
EXPORT_SYMBOL(dmaengine_get_unmap_data);

void dmaengine_unmap_put(struct dmaengine_unmap_data *unmap) {
  if (!unmap || --unmap->kref > 0) return;
  struct device *dev = unmap->dev;
  // The address array holds three runs in a fixed order: to the device, from the device, both
  // ways. The index carries on from one loop to the next: with to_cnt 1 and from_cnt 1, addr[0] is
  // unmapped as DMA_TO_DEVICE and addr[1] as DMA_FROM_DEVICE.
  unsigned int i = 0, cnt = unmap->to_cnt;
  for (; i < cnt; i++) dma_unmap_page_attrs(dev, unmap->addr[i], unmap->len, DMA_TO_DEVICE, 0);
  cnt += unmap->from_cnt;
  for (; i < cnt; i++) dma_unmap_page_attrs(dev, unmap->addr[i], unmap->len, DMA_FROM_DEVICE, 0);
  cnt += unmap->bidi_cnt;
  for (; i < cnt; i++) {
    // A zero address marks an unused slot; the two-way run is the only one checked for gaps.
    if (!unmap->addr[i]) continue;
    dma_unmap_page_attrs(dev, unmap->addr[i], unmap->len, DMA_BIDIRECTIONAL, 0);
  }
  mempool_free(unmap, unmap_pool);
}
EXPORT_SYMBOL(dmaengine_unmap_put);

// ---- descriptor metadata -------------------------------------------------------------------------------

static int metadata_mode_check(struct dma_async_tx_descriptor *desc, enum dma_desc_metadata_mode mode) {
  // The first use fixes the descriptor's mode, if the controller supports it. After an attach has
  // set client mode, asking for the pointer gives -EINVAL, so the two ways can't be mixed on one
  // descriptor.
  if (!desc->desc_metadata_mode) {
    if (!desc->chan || !(desc->chan->device->metadata_modes & mode)) return -ENOTSUPP;
    desc->desc_metadata_mode = mode;
  } else if (desc->desc_metadata_mode != mode) {
    return -EINVAL;
  }
  return 0;
}

int dmaengine_desc_attach_metadata(struct dma_async_tx_descriptor *desc, void *data, size_t len) {
  if (!desc) return -EINVAL;
  int ret = metadata_mode_check(desc, DESC_METADATA_CLIENT);
  if (ret) return ret;
  if (!desc->metadata_ops || !desc->metadata_ops->attach) return -ENOTSUPP;
  return desc->metadata_ops->attach(desc, data, len);
}
EXPORT_SYMBOL(dmaengine_desc_attach_metadata);

void *dmaengine_desc_get_metadata_ptr(struct dma_async_tx_descriptor *desc, size_t *payload_len, size_t *max_len) {
  if (!desc) return ERR_PTR(-EINVAL);
  int ret = metadata_mode_check(desc, DESC_METADATA_ENGINE);
  if (ret) return ERR_PTR(ret);
  if (!desc->metadata_ops || !desc->metadata_ops->get_ptr) return ERR_PTR(-ENOTSUPP);
  return desc->metadata_ops->get_ptr(desc, payload_len, max_len);
}
EXPORT_SYMBOL(dmaengine_desc_get_metadata_ptr);

// Uses the same engine mode as dmaengine_desc_get_metadata_ptr, so both calls can be made on one
// descriptor, but not after a client attach.
int dmaengine_desc_set_metadata_len(struct dma_async_tx_descriptor *desc, size_t payload_len) {
  if (!desc) return -EINVAL;
  int ret = metadata_mode_check(desc, DESC_METADATA_ENGINE);
  if (ret) return ret;
  if (!desc->metadata_ops || !desc->metadata_ops->set_len) return -ENOTSUPP;
  return desc->metadata_ops->set_len(desc, payload_len);
}
EXPORT_SYMBOL(dmaengine_desc_set_metadata_len);

// ---- start-up -------------------------------------------------------------------------------------------------

static int __init dma_channel_table_init(void) {
  int err = 0;
  for (unsigned int cap = 0; cap < DMA_TX_TYPE_END; cap++) {
    if (!is_public_cap(cap)) continue;
    channel_table[cap] = (struct table_slot *)kzalloc(sizeof(struct table_slot), GFP_KERNEL);
    if (!channel_table[cap]) {
      err = -ENOMEM;
      break;
    }
  }
  if (err) {
    pr_err("dmaengine: dmaengine dma_channel_table_init failure: %d\n", err);
    for (unsigned int cap = 0; cap < DMA_TX_TYPE_END; cap++) {
      // kfree accepts null, so slots never allocated need no test; the cleared pointers make
      // dma_find_channel return null.
      kfree(channel_table[cap]);
      channel_table[cap] = nullptr;
    }
  }
  return err;
}

static int __init dma_bus_init(void) {
  unmap_cache = kmem_cache_create("dmaengine-unmap-2", sizeof(struct dmaengine_unmap_data), 64, 0, nullptr);
  // A missing cache or pool does not stop the start-up; only the table and the class can.
  if (unmap_cache) unmap_pool = mempool_create_slab_pool(1, unmap_cache);
  int err = dma_channel_table_init();
  if (err) return err;
  err = class_register(&dma_devclass);
  if (!err) {
    dmaengine_dir = debugfs_create_dir("dmaengine", nullptr);
    debugfs_create_file("summary", 0444, dmaengine_dir, nullptr, &summary_fops);
  }
  return err;
}
// Runs at postcore level, ahead of the device initcalls, because registering a controller needs
// the class and the channel table.
postcore_initcall(dma_bus_init);
