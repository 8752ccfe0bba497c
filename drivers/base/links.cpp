// Device links: a consumer that depends on a supplier outside the parent
// tree.  Links order probing (a consumer waits for its suppliers to bind),
// unbinding (consumers go first), the shutdown order (consumers move behind
// their suppliers), may remove themselves when one side unbinds, and hold
// back a supplier's sync_state until all its consumers are active.  Each
// link shows in /sys/class/devlink.  Also the wait for suppliers that
// firmware nodes describe, and the "waiting_for_supplier" file.
#include "nolvo/kernel.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/fwnode.h"
#include "nolvo/init.h"
#include "nolvo/printk.h"
#include "nolvo/setup.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/srcu.h"
#include "nolvo/string.h"
#include "nolvo/workqueue.h"
#include "base.h"

// Serialises every link change, link states and the devices' link_state.
static DEFINE_MUTEX(link_mutex);
// Walkers that do not take link_mutex (the reorder of the deferred-probe
// worker) read under it; link memory is freed after its grace period.
static struct srcu_struct link_srcu;
// Devices whose sync_state waits for the pause count to reach zero, chained through
// sync_state_entry under link_mutex. Being on this list holds no reference, so
// device_links_driver_cleanup has to take a device off it.
static LIST_HEAD(held_sync_list);
// Starts at one, so sync_state is held back from the first binding until
// sync_state_resume_initcall drops that count. Pauses nest: each one needs its own resume.
static int sync_state_pause_count = 1;
// Devices for which link_suppliers has not yet succeeded, guarded by supplier_wait_mutex. Being
// listed does not hold back a probe by itself; needs_suppliers_for_probe must be set too.
static LIST_HEAD(supplier_wait_list);
static DEFINE_MUTEX(supplier_wait_mutex);
// Held over a whole pass of fw_devlink_link_device and taken before supplier_wait_mutex.
static DEFINE_MUTEX(fw_devlink_lock);
// Zero turns the firmware links off. With sync_state_only, the start value, a missing supplier is
// noted but does not defer the consumer's probe.
u32 fw_devlink_mode = dl::sync_state_only;

// Flags a caller may pass, and those that only managed links may have.
static constexpr u32 add_valid_flags = 0xbf;
static constexpr u32 managed_only_flags = 0xb2;
// device_link_add keeps at most one of these two on a link; with neither set, the link outlives
// the unbinding of both sides.
static constexpr u32 both_autoremove = dl::remove_on_consumer_unbind | dl::remove_on_supplier_unbind;

// Managed and stateless use can share one link: a link may carry both core_managed and
// no_state_tracking, with references counted for each. The state walks below therefore test this
// and not the absence of no_state_tracking.
static inline bool link_managed(const struct device_link *link) { return link->flags & dl::core_managed; }
// A link made only to hold back sync_state: it never orders anything.
static inline bool flags_sync_state_only(u32 flags) { return flags == (dl::core_managed | dl::sync_state_only); }

// The word must match an entry exactly. A missing or unknown word gives -EINVAL and leaves the
// mode as it was.
static int __init fw_devlink_setup(char *arg) {
  static const struct {
    const char *word;
    u32 mode;
  } modes[] = {{"off", 0}, {"permissive", dl::sync_state_only}, {"on", dl::reprobe_consumer},
               {"rpm", dl::reprobe_consumer | dl::runtime_pm}};
  if (!arg) return -EINVAL;
  for (const auto &m : modes)
    if (!strcmp(arg, m.word)) {
      fw_devlink_mode = m.mode;
      return 0;
    }
  return -EINVAL;
}
early_param("fw_devlink", fw_devlink_setup);

// ---- the devlink class ----------------------------------------------------------------------------

static const char *bus_or_class_name(const struct device *dev) {
  if (dev->bus) return dev->bus->name;
  if (dev->class_) return dev->class_->name;
  return "";
}

static inline struct device_link *to_devlink(struct device *dev) {
  return container_of(dev, struct device_link, link_device);
}

// Reads the status without link_mutex, so the text is a snapshot that may be out of date at once.
// The table is indexed by the state's value, so its order must follow the DL_STATE values; a value
// outside it prints "unknown".
static ssize_t status_show(struct device *dev, struct device_attribute_file *attr, char *buf) {
  static const char *const names[] = {"dormant", "available", "consumer probing", "active", "supplier unbinding"};
  int status = to_devlink(dev)->status;
  const char *output = "unknown";
  if (status == DL_STATE_NONE)
    output = "not tracked";
  else if (status >= 0 && status < (int)ARRAY_SIZE(names))
    output = names[status];
  return sysfs_emit(buf, "%s\n", output);
}

static ssize_t auto_remove_on_show(struct device *dev, struct device_attribute_file *attr, char *buf) {
  u32 flags = to_devlink(dev)->flags;
  const char *output = "never";
  if (flags & dl::remove_on_supplier_unbind)
    output = "supplier unbind";
  else if (flags & dl::remove_on_consumer_unbind)
    output = "consumer unbind";
  return sysfs_emit(buf, "%s\n", output);
}

static ssize_t runtime_pm_show(struct device *dev, struct device_attribute_file *attr, char *buf) {
  return sysfs_emit(buf, "%d\n", !!(to_devlink(dev)->flags & dl::runtime_pm));
}

static ssize_t sync_state_only_show(struct device *dev, struct device_attribute_file *attr, char *buf) {
  return sysfs_emit(buf, "%d\n", !!(to_devlink(dev)->flags & dl::sync_state_only));
}

static struct device_attribute_file devlink_attr_status = {{"status", 0444}, status_show, nullptr};
static struct device_attribute_file devlink_attr_auto_remove_on = {{"auto_remove_on", 0444}, auto_remove_on_show,
                                                                   nullptr};
static struct device_attribute_file devlink_attr_runtime_pm = {{"runtime_pm", 0444}, runtime_pm_show, nullptr};
static struct device_attribute_file devlink_attr_sync_state_only = {{"sync_state_only", 0444},
                                                                    sync_state_only_show, nullptr};
static struct sysfs_attribute *devlink_attrs[] = {&devlink_attr_status.attr, &devlink_attr_auto_remove_on.attr,
                                                  &devlink_attr_runtime_pm.attr,
                                                  &devlink_attr_sync_state_only.attr, nullptr};
static const struct sysfs_attribute_group devlink_group = {.attrs = devlink_attrs};
static const struct sysfs_attribute_group *devlink_groups[] = {&devlink_group, nullptr};

// The memory goes after a grace period of link_srcu, so walkers under its
// read side never see it freed.
static void device_link_free_work(struct work_item *work) {
  struct device_link *link = container_of(work, struct device_link, removal_work);
  synchronize_srcu(&link_srcu);
  // These are the references that device_link_add took. They are dropped only after the grace
  // period, so a walker that found the link can still follow it to its consumer.
  put_device(link->consumer);
  put_device(link->supplier);
  kfree(link);
}

// Runs when the last reference to link_device goes, which can be inside device_link_delete with
// link_mutex held. The wait for a grace period is left to a work item so that it does not stall
// the holder of that mutex.
static void devlink_dev_release(struct device *dev) {
  struct device_link *link = to_devlink(dev);
  INIT_WORK(&link->removal_work, device_link_free_work);
  queue_work(system_long_wq, &link->removal_work);
}

static struct device_class devlink_class = {
    .name = "devlink",
    .device_groups = devlink_groups,
    .device_release = devlink_dev_release,
};

// The longer of the two "consumer:BUS:NAME" / "supplier:BUS:NAME" names.
static size_t devlink_name_size(const struct device_link *link) {
  // The 11 covers the nine characters of "consumer:" or "supplier:", the colon between bus and
  // name, and the final NUL. For bus "platform" and device "uart0" that is 8 + 5 + 11 = 24, and
  // "consumer:platform:uart0" takes 23 characters plus the NUL.
  size_t s = strlen(bus_or_class_name(link->supplier)) + strlen(dev_name(link->supplier));
  size_t c = strlen(bus_or_class_name(link->consumer)) + strlen(dev_name(link->consumer));
  return (s > c ? s : c) + 11;
}

// Called through the class interface when a link's device is added. It makes four symlinks: two in
// the link's directory pointing at both ends, and one in each end's directory pointing back. A
// failure removes those already made, in reverse order, and returns the error.
static int devlink_add_symlinks(struct device *dev, struct class_interface *intf) {
  struct device_link *link = to_devlink(dev);
  struct device *sup = link->supplier, *con = link->consumer;
  size_t len = devlink_name_size(link);
  char *buf = (char *)kzalloc(len, GFP_KERNEL);
  if (!buf) return -ENOMEM;
  int ret = sysfs_create_link(&dev->kobj, &sup->kobj, "supplier");
  if (ret) goto out;
  ret = sysfs_create_link(&dev->kobj, &con->kobj, "consumer");
  if (ret) goto err_con;
  snprintf(buf, len, "consumer:%s:%s", bus_or_class_name(con), dev_name(con));
  ret = sysfs_create_link(&sup->kobj, &dev->kobj, buf);
  if (ret) goto err_con_dev;
  snprintf(buf, len, "supplier:%s:%s", bus_or_class_name(sup), dev_name(sup));
  ret = sysfs_create_link(&con->kobj, &dev->kobj, buf);
  if (!ret) goto out;
  // The buffer now holds the "supplier:" name, so the name used in the supplier's directory is
  // built again before that symlink can be removed.
  snprintf(buf, len, "consumer:%s:%s", bus_or_class_name(con), dev_name(con));
  sysfs_remove_link(&sup->kobj, buf);
err_con_dev:
  sysfs_remove_link(&dev->kobj, "consumer");
err_con:
  sysfs_remove_link(&dev->kobj, "supplier");
out:
  kfree(buf);
  return ret;
}

// The names are computed anew, not stored, so both ends must still have the bus, class and device
// names they had when the symlinks were made.
static void devlink_remove_symlinks(struct device *dev, struct class_interface *intf) {
  struct device_link *link = to_devlink(dev);
  struct device *sup = link->supplier, *con = link->consumer;
  sysfs_remove_link(&dev->kobj, "consumer");
  sysfs_remove_link(&dev->kobj, "supplier");
  size_t len = devlink_name_size(link);
  char *buf = (char *)kzalloc(len, GFP_KERNEL);
  // The two symlinks in the link's own directory need no built name and are gone by now. Without a
  // buffer the two in the ends' directories stay, hence the warning.
  if (!buf) {
    WARN(1, "Unable to properly free device link symlinks!\n");
    return;
  }
  snprintf(buf, len, "supplier:%s:%s", bus_or_class_name(sup), dev_name(sup));
  sysfs_remove_link(&con->kobj, buf);
  snprintf(buf, len, "consumer:%s:%s", bus_or_class_name(con), dev_name(con));
  sysfs_remove_link(&sup->kobj, buf);
  kfree(buf);
}

static struct class_interface devlink_class_intf = {
    .cls = &devlink_class,
    .add_dev = devlink_add_symlinks,
    .remove_dev = devlink_remove_symlinks,
};

// After the device core's own start-up (the class set must exist).
static int __init devlink_class_init(void) {
  // Set up before the class exists, since the release of a link device ends in a wait on this
  // structure.
  init_srcu_struct(&link_srcu);
  int ret = class_register(&devlink_class);
  if (ret) return ret;
  ret = class_interface_register(&devlink_class_intf);
  if (ret) class_unregister(&devlink_class);
  return ret;
}
postcore_initcall(devlink_class_init);

// ---- ordering -------------------------------------------------------------------------------------

// 1 when target is dev, below dev, or (through links) depends on dev.
static int device_is_dependent(struct device *dev, void *target) {
  // Asked with the consumer as dev and the supplier as target, this finds cycles before a link is
  // made. If A already consumes B, then adding B as a consumer of A walks B's consumer_links,
  // meets A and returns 1, and device_link_add refuses.
  if (dev == target) return 1;
  int ret = device_for_each_child(dev, target, device_is_dependent);
  if (ret) return ret;
  struct device_link *link;
  list_for_each_entry(link, &dev->consumer_links, supplier_node) {
    // Links of this kind order nothing, so a cycle through them is allowed. The reorder walk has
    // to skip them too, or it could recurse without end.
    if (flags_sync_state_only(link->flags)) continue;
    if (link->consumer == target) return 1;
    ret = device_is_dependent(link->consumer, target);
    if (ret) break;
  }
  return ret;
}

// Goes through the SRCU variant, which takes no link_mutex, so it also works when device_link_add
// already holds that mutex. SRCU read sections may nest.
static int reorder_child(struct device *dev, void *data) {
  device_pm_move_to_tail(dev);
  return 0;
}

// The device, its children and its consumers go to the end of the order
// that shutdown walks backwards.  Called under link_mutex or link_srcu.
static void device_reorder_to_tail(struct device *dev) {
  // A device that is not registered has no place in the set to be moved from, and its children and
  // consumers are left alone too.
  if (!device_is_registered(dev)) return;
  // The device moves first, then its children, then its consumers, so each ends up behind what it
  // depends on. With the order C, D, E, S, where D is a child of C and E a consumer of C,
  // reordering C gives S, C, D, E; shutdown then takes E, D, C, S.
  list_move_tail(&dev->kobj.entry, &devices_set->members);
  device_for_each_child(dev, nullptr, reorder_child);
  struct device_link *link;
  list_for_each_entry(link, &dev->consumer_links, supplier_node) {
    if (flags_sync_state_only(link->flags)) continue;
    device_reorder_to_tail(link->consumer);
  }
}

void device_pm_move_to_tail(struct device *dev) {
  int idx = srcu_read_lock(&link_srcu);
  device_reorder_to_tail(dev);
  srcu_read_unlock(&link_srcu, idx);
}

// ---- adding and deleting --------------------------------------------------------------------------

static void device_link_init_status(struct device_link *link, struct device *consumer, struct device *supplier) {
  // Derives the state that the link would have reached had it existed all along, from the
  // link_state of both ends. Needs link_mutex, or either end could change state between the two
  // reads.
  switch (supplier->link_state) {
    case DL_DEV_DRIVER_BOUND:
      switch (consumer->link_state) {
        case DL_DEV_PROBING: link->status = DL_STATE_CONSUMER_PROBE; break;
        case DL_DEV_DRIVER_BOUND: link->status = DL_STATE_ACTIVE; break;
        default: link->status = DL_STATE_AVAILABLE; break;
      }
      break;
    case DL_DEV_PROBING:
      // With both sides probing, the link starts as "consumer probing". device_links_driver_bound
      // leaves that state alone when the supplier finishes, and expects it when the consumer does.
      link->status = consumer->link_state == DL_DEV_PROBING ? DL_STATE_CONSUMER_PROBE : DL_STATE_DORMANT;
      break;
    case DL_DEV_UNBINDING: link->status = DL_STATE_SUPPLIER_UNBIND; break;
    default: link->status = DL_STATE_DORMANT; break;
  }
}

// Rejects requests that contradict themselves before a lock is taken. An untracked link cannot
// have flags that act on state changes, sync_state_only must stand alone, and reprobe_consumer
// needs a link that is still there when the supplier binds again, so it excludes both
// auto-removals.
static bool device_link_flags_invalid(struct device *consumer, struct device *supplier, u32 flags) {
  if (!consumer || !supplier || consumer == supplier) return true;
  if (flags & ~add_valid_flags) return true;
  if ((flags & dl::no_state_tracking) && (flags & managed_only_flags)) return true;
  if ((flags & dl::sync_state_only) && flags != dl::sync_state_only) return true;
  if ((flags & dl::reprobe_consumer) && (flags & both_autoremove)) return true;
  return false;
}

// There is one link per pair of devices; a further request is merged into it. The managed side
// holds a single reference however often it is asked for, while each no_state_tracking request
// adds one. A managed add and two stateless adds give refs 3; two device_link_del calls leave 1,
// and dropping the managed side deletes the link. Null means refused flags, an unregistered
// supplier, a dependency cycle, no memory or a failed device_add.
struct device_link *device_link_add(struct device *consumer, struct device *supplier, u32 flags) {
  if (device_link_flags_invalid(consumer, supplier, flags)) return nullptr;
  if (!(flags & dl::no_state_tracking)) flags |= dl::core_managed;
  // When both auto-removals are asked for, the one on supplier unbind wins.
  if (flags & dl::remove_on_supplier_unbind) flags &= ~dl::remove_on_consumer_unbind;

  struct device_link *link = nullptr;
  mutex_lock(&link_mutex);
  // Checked under link_mutex, so no other link can close a cycle between this test and the
  // insertion. A sync_state_only request skips the search because it orders nothing.
  if (!device_is_registered(supplier) ||
      (!(flags & dl::sync_state_only) && device_is_dependent(consumer, supplier))) {
    link = nullptr;
    goto out;
  }

  list_for_each_entry(link, &supplier->consumer_links, supplier_node) {
    if (link->consumer != consumer) continue;
    if (flags & dl::runtime_pm) {
      link->flags |= dl::runtime_pm;
      if (flags & dl::runtime_active) link->runtime_active_count++;
    }
    if (flags & dl::no_state_tracking) {
      link->refs++;
      // Such a link has not ordered the consumer so far, but with no_state_tracking it no longer
      // counts as sync-state-only, so the consumer has to be moved now. If that flag was already
      // set, the move was made earlier.
      bool was_sync_only = (link->flags & dl::sync_state_only) && !(link->flags & dl::no_state_tracking);
      link->flags |= dl::no_state_tracking;
      if (was_sync_only) goto reorder;
      goto out;
    }
    // A managed link asked for.
    if (flags & dl::remove_on_supplier_unbind) {
      // On a merge the longer life wins. A link removed on consumer unbind is raised to supplier
      // unbind, but one with neither flag stays permanent. A request with neither flag clears
      // both, and a request for consumer unbind changes nothing.
      if (link->flags & dl::remove_on_consumer_unbind) {
        link->flags &= ~dl::remove_on_consumer_unbind;
        link->flags |= dl::remove_on_supplier_unbind;
      }
    } else if (!(flags & dl::remove_on_consumer_unbind)) {
      link->flags &= ~both_autoremove;
    }
    // So far the link was only stateless, with status DL_STATE_NONE. Managed use takes its own
    // reference, and the state is worked out from where both devices stand now.
    if (!link_managed(link)) {
      link->refs++;
      link->flags |= dl::core_managed;
      device_link_init_status(link, consumer, supplier);
    }
    // The link becomes a full one and starts to order. The cycle search above has already run for
    // this request, so reordering through it ends.
    if ((link->flags & dl::sync_state_only) && !(flags & dl::sync_state_only)) {
      link->flags &= ~dl::sync_state_only;
      goto reorder;
    }
    goto out;
  }

  // After a walk without a match, link points at the list head and not at a real link, so it must
  // be set again here; a failed allocation makes it the null that is returned.
  link = (struct device_link *)kzalloc(sizeof(*link), GFP_KERNEL);
  if (!link) goto out;
  // One is the base count; a request with both runtime_pm and runtime_active raises it to 2 below.
  link->runtime_active_count = 1;
  link->supplier = get_device(supplier);
  link->consumer = get_device(consumer);
  INIT_LIST_HEAD(&link->supplier_node);
  INIT_LIST_HEAD(&link->consumer_node);
  link->flags = flags;
  link->refs = 1;
  device_initialize(&link->link_device);
  link->link_device.power.no_pm = true;
  // Set before the first step that can fail, because the class's device_release is what frees the
  // link.
  link->link_device.class_ = &devlink_class;
  if (dev_set_name(&link->link_device, "%s:%s--%s:%s", bus_or_class_name(supplier), dev_name(supplier),
                   bus_or_class_name(consumer), dev_name(consumer)) ||
      device_add(&link->link_device)) {
    // After device_initialize the link must not be freed directly. This put ends in
    // devlink_dev_release, whose work drops both ends' references and frees the memory.
    put_device(&link->link_device);
    link = nullptr;
    goto out;
  }
  if ((flags & dl::runtime_pm) && (flags & dl::runtime_active)) link->runtime_active_count++;
  if (flags & dl::no_state_tracking)
    link->status = DL_STATE_NONE;
  else
    device_link_init_status(link, consumer, supplier);
  // The link joins the lists only after device_add has succeeded and its status is set, so the
  // failure path above has no list entry to undo.
  list_add_tail(&link->supplier_node, &supplier->consumer_links);
  list_add_tail(&link->consumer_node, &consumer->supplier_links);
  if (flags & dl::sync_state_only) goto out;

reorder:
  // The consumer and everything that depends on it now shut down before the supplier.
  device_reorder_to_tail(consumer);
out:
  mutex_unlock(&link_mutex);
  return link;
}

// The last reference: the link leaves both lists and its device goes.  Under link_mutex.
static void device_link_delete(struct device_link *link) {
  list_del(&link->supplier_node);
  list_del(&link->consumer_node);
  // Starts the removal of the symlinks and drops the reference held since device_initialize. The
  // memory goes later, from device_link_free_work.
  device_unregister(&link->link_device);
}

// refs is a plain counter, so the caller must hold link_mutex. The link may be gone on return.
static void device_link_put(struct device_link *link) {
  if (--link->refs == 0) device_link_delete(link);
}

// Only for a link that is managed, since it gives back the one reference the managed side holds.
// Stateless holders may keep the link alive, and with the flag cleared the state walks then pass
// it by. Callers walk with the safe list variants because the entry may leave the list here.
static void device_link_drop_managed(struct device_link *link) {
  link->flags &= ~dl::core_managed;
  link->status = DL_STATE_NONE;
  device_link_put(link);
}

static void device_link_put_stateless(struct device_link *link) {
  if (link->flags & dl::no_state_tracking)
    device_link_put(link);
  else
    WARN(1, "Unable to drop a managed device link reference\n");
}

// Each call gives back one device_link_add made with no_state_tracking. A purely managed link is
// left in place with a warning, as its life follows the drivers.
void device_link_del(struct device_link *link) {
  mutex_lock(&link_mutex);
  device_link_put_stateless(link);
  mutex_unlock(&link_mutex);
}

void device_link_remove(struct device *consumer, struct device *supplier) {
  if (WARN_ON(consumer == supplier)) return;
  mutex_lock(&link_mutex);
  struct device_link *link;
  list_for_each_entry(link, &supplier->consumer_links, supplier_node) {
    if (link->consumer == consumer) {
      device_link_put_stateless(link);
      // A pair has at most one link, and after the put this entry may be off the list, so the walk
      // must not go on from it.
      break;
    }
  }
  mutex_unlock(&link_mutex);
}

// ---- sync_state -----------------------------------------------------------------------------------

static bool device_has_sync_state(struct device *dev) {
  return (dev->bus && dev->bus->sync_state) || (dev->driver && dev->driver->sync_state);
}

// Queues the supplier's sync_state on list when all its managed consumers are active.
static void queue_sync_state(struct device *dev, struct list_head *list) {
  // state_synced makes the callback a one-time matter until something outside this function clears
  // it.
  if (!device_has_sync_state(dev) || dev->state_synced) return;
  struct device_link *link;
  list_for_each_entry(link, &dev->consumer_links, supplier_node) {
    if (!link_managed(link)) continue;
    // One managed consumer that is not active is enough to wait. The question is asked again when
    // a consumer's link turns active in device_links_driver_bound. A supplier without managed
    // consumers passes at once.
    if (link->status != DL_STATE_ACTIVE) return;
  }
  dev->state_synced = true;
  // The same list entry serves held_sync_list, so a held device must be taken off that list before
  // it is queued.
  if (WARN_ON(!list_empty(&dev->sync_state_entry))) return;
  // Keeps the device alive after link_mutex is dropped; flush_sync_list gives the reference back.
  get_device(dev);
  list_add_tail(&dev->sync_state_entry, list);
}

static void hold_sync_state(struct device *dev) {
  // A device already held is not added twice, which would corrupt the list.
  if (list_empty(&dev->sync_state_entry) && device_has_sync_state(dev))
    list_add_tail(&dev->sync_state_entry, &held_sync_list);
}

static void hold_or_queue_sync_state(struct device *dev, struct list_head *list) {
  if (sync_state_pause_count)
    hold_sync_state(dev);
  else
    queue_sync_state(dev, list);
}

// Runs the queued callbacks; `bound` is the device whose binding holds its mutex already.
static void flush_sync_list(struct list_head *list, struct device *bound) {
  // Must run without link_mutex, which is why the callers collect a private list first. The
  // callback is looked up again under the device mutex, since the driver may have gone since the
  // device was queued; the bus's callback takes precedence over the driver's.
  struct device *dev, *tmp;
  list_for_each_entry_safe(dev, tmp, list, sync_state_entry) {
    list_del_init(&dev->sync_state_entry);
    // The binding path already holds this mutex for `bound`; taking it again would deadlock.
    if (dev != bound) mutex_lock(&dev->mutex);
    if (dev->bus && dev->bus->sync_state)
      dev->bus->sync_state(dev);
    else if (dev->driver && dev->driver->sync_state)
      dev->driver->sync_state(dev);
    if (dev != bound) mutex_unlock(&dev->mutex);
    put_device(dev);
  }
}

void device_links_supplier_sync_state_pause(void) {
  mutex_lock(&link_mutex);
  sync_state_pause_count++;
  mutex_unlock(&link_mutex);
}

// Only the resume that brings the count to zero does work: from 2 it goes to 1 and the held
// devices stay. At zero each held device is judged anew; one whose consumers are not all active
// just leaves the list and is looked at again when a consumer binds. The callbacks run after
// link_mutex is released.
void device_links_supplier_sync_state_resume(void) {
  LIST_HEAD(sync_list);
  mutex_lock(&link_mutex);
  if (!sync_state_pause_count) {
    // The count stays at zero here, since going below it would wrap or hold sync_state back for
    // good.
    WARN(1, "Unmatched sync_state pause/resume!");
  } else if (--sync_state_pause_count == 0) {
    struct device *dev, *tmp;
    list_for_each_entry_safe(dev, tmp, &held_sync_list, sync_state_entry) {
      list_del_init(&dev->sync_state_entry);
      queue_sync_state(dev, &sync_list);
    }
  }
  mutex_unlock(&link_mutex);
  flush_sync_list(&sync_list, nullptr);
}

// Gives back the count that sync_state_pause_count starts with, so devices bound during start-up
// get their sync_state together.
static int __init sync_state_resume_initcall(void) {
  device_links_supplier_sync_state_resume();
  return 0;
}
late_initcall(sync_state_resume_initcall);

// ---- firmware-described suppliers ------------------------------------------------------------------

// Under the wait-list mutex alone: a binding removes this file while it
// holds the device mutex, and the removal waits for running reads.
static ssize_t waiting_for_supplier_show(struct device *dev, struct device_attribute_file *attr, char *buf) {
  mutex_lock(&supplier_wait_mutex);
  bool val = !list_empty(&dev->supplier_wait_entry) && dev->needs_suppliers_for_probe;
  mutex_unlock(&supplier_wait_mutex);
  return sysfs_emit(buf, "%u\n", val);
}

static struct device_attribute_file dev_attr_waiting_for_supplier = {{"waiting_for_supplier", 0444},
                                                                     waiting_for_supplier_show, nullptr};

// Under supplier_wait_mutex.
static void supplier_wait_add(struct device *dev, bool mandatory) {
  if (list_empty(&dev->supplier_wait_entry)) {
    list_add_tail(&dev->supplier_wait_entry, &supplier_wait_list);
    device_create_file(dev, &dev_attr_waiting_for_supplier);
  }
  // Updated on each call. When not mandatory, the device stays listed for further tries but may
  // probe meanwhile.
  dev->needs_suppliers_for_probe = mandatory;
}

// The file stays when a retry takes the device off the list (it reads 0
// then); it goes once the device is bound or deleted.
static void supplier_wait_remove(struct device *dev) {
  mutex_lock(&supplier_wait_mutex);
  list_del_init(&dev->supplier_wait_entry);
  mutex_unlock(&supplier_wait_mutex);
  // Must come after the unlock: removing the file waits for running reads, and those take
  // supplier_wait_mutex.
  device_remove_file(dev, &dev_attr_waiting_for_supplier);
}

static bool fwnode_links_suppliers(const struct fwnode_handle *fwnode) {
  return fwnode && fwnode->ops && fwnode->ops->link_suppliers;
}

// Retries the devices already waiting, then tries the new one, which is not on the list yet and so
// is not tried twice. From link_suppliers, 0 means done, -ENODEV that a supplier is not there yet,
// and another error must not hold back the probe.
void fw_devlink_link_device(struct device *dev) {
  if (!fw_devlink_mode) return;
  bool permissive = fw_devlink_mode == dl::sync_state_only;
  mutex_lock(&fw_devlink_lock);
  // Devices still waiting may find their suppliers in the new device.
  mutex_lock(&supplier_wait_mutex);
  struct device *waiting, *tmp;
  list_for_each_entry_safe(waiting, tmp, &supplier_wait_list, supplier_wait_entry) {
    struct fwnode_handle *fwnode = waiting->fwnode;
    // No links can be made for this device, so its probe is released although it stays listed.
    if (!fwnode_links_suppliers(fwnode)) {
      waiting->needs_suppliers_for_probe = 0;
      continue;
    }
    int ret = fwnode->ops->link_suppliers(fwnode, waiting);
    // Off the list, the device passes the first test in device_links_check_suppliers; its links
    // alone then decide.
    if (ret == 0)
      list_del_init(&waiting->supplier_wait_entry);
    else if (ret != -ENODEV || permissive)
      waiting->needs_suppliers_for_probe = 0;
  }
  if (fwnode_links_suppliers(dev->fwnode)) {
    int ret = dev->fwnode->ops->link_suppliers(dev->fwnode, dev);
    // In permissive mode the device is listed as not mandatory, so even a missing supplier does
    // not defer it.
    if (ret == -ENODEV)
      supplier_wait_add(dev, !permissive);
    else if (ret)
      supplier_wait_add(dev, false);
  }
  mutex_unlock(&supplier_wait_mutex);
  mutex_unlock(&fw_devlink_lock);
}

// ---- what binding calls ---------------------------------------------------------------------------

// Under link_mutex: the links set to "consumer probing" go back after a missing supplier.
static void device_links_missing_supplier(struct device *dev) {
  struct device_link *link;
  // Undoes what device_links_check_suppliers marked before it met the missing supplier. With A
  // available and B dormant, A's link was set to "consumer probing" and goes back to available
  // here.
  list_for_each_entry(link, &dev->supplier_links, consumer_node) {
    if (link->status != DL_STATE_CONSUMER_PROBE) continue;
    if (link->supplier->link_state == DL_DEV_DRIVER_BOUND) {
      link->status = DL_STATE_AVAILABLE;
    } else {
      // Only a sync_state_only link can be marked as probing while its supplier is unbound, as the
      // check lets those through in every state.
      WARN_ON(!(link->flags & dl::sync_state_only));
      link->status = DL_STATE_DORMANT;
    }
  }
}

int device_links_check_suppliers(struct device *dev) {
  // The firmware wait is tested first and returns before a link or link_state is touched.
  mutex_lock(&supplier_wait_mutex);
  bool waiting = !list_empty(&dev->supplier_wait_entry) && dev->needs_suppliers_for_probe;
  mutex_unlock(&supplier_wait_mutex);
  if (waiting) return -EPROBE_DEFER;

  int ret = 0;
  mutex_lock(&link_mutex);
  struct device_link *link;
  list_for_each_entry(link, &dev->supplier_links, consumer_node) {
    if (!link_managed(link)) continue;
    // Available is the one state that lets a consumer start; dormant or "supplier unbinding"
    // defers it. A sync_state_only link does not hold it back.
    if (link->status != DL_STATE_AVAILABLE && !(link->flags & dl::sync_state_only)) {
      device_links_missing_supplier(dev);
      ret = -EPROBE_DEFER;
      break;
    }
    link->status = DL_STATE_CONSUMER_PROBE;
  }
  // Set on deferral too, not just when all suppliers are ready.
  dev->link_state = DL_DEV_PROBING;
  mutex_unlock(&link_mutex);
  return ret;
}

// A binding forced by device_bind_driver: links that could not have let the
// consumer probe stop being managed.
void device_links_force_bind(struct device *dev) {
  // Unlike device_links_check_suppliers this cannot defer: a link that is not available loses its
  // managed side, which may delete it, so the walk has to be the safe one.
  mutex_lock(&link_mutex);
  struct device_link *link, *ln;
  list_for_each_entry_safe(link, ln, &dev->supplier_links, consumer_node) {
    if (!link_managed(link)) continue;
    if (link->status != DL_STATE_AVAILABLE) {
      device_link_drop_managed(link);
      continue;
    }
    link->status = DL_STATE_CONSUMER_PROBE;
  }
  dev->link_state = DL_DEV_PROBING;
  mutex_unlock(&link_mutex);
}

void device_links_driver_bound(struct device *dev) {
  LIST_HEAD(sync_list);
  supplier_wait_remove(dev);
  mutex_lock(&link_mutex);
  struct device_link *link, *ln;
  list_for_each_entry(link, &dev->consumer_links, supplier_node) {
    if (!link_managed(link)) continue;
    // These come from a consumer that added the link while this device was still probing.
    // Resetting them to available would lose the consumer's progress.
    if (link->status == DL_STATE_CONSUMER_PROBE || link->status == DL_STATE_ACTIVE) continue;
    WARN_ON(link->status != DL_STATE_DORMANT);
    link->status = DL_STATE_AVAILABLE;
    // The consumer may have been deferred for want of this supplier, so it is put up for another
    // probe.
    if (link->flags & dl::reprobe_consumer) deferral_add(link->consumer);
  }
  // Comes after the consumer links were updated, because queue_sync_state reads their states.
  hold_or_queue_sync_state(dev, &sync_list);
  list_for_each_entry_safe(link, ln, &dev->supplier_links, consumer_node) {
    if (!link_managed(link)) continue;
    if (link->flags & dl::sync_state_only) {
      device_link_drop_managed(link);
      continue;
    }
    WARN_ON(link->status != DL_STATE_CONSUMER_PROBE);
    link->status = DL_STATE_ACTIVE;
    hold_or_queue_sync_state(link->supplier, &sync_list);
  }
  dev->link_state = DL_DEV_DRIVER_BOUND;
  mutex_unlock(&link_mutex);
  // Callbacks run with link_mutex released. The caller holds this device's mutex, hence it is
  // passed as `bound`.
  flush_sync_list(&sync_list, dev);
}

// Under link_mutex: the device's supplier links after it ends without a driver.
static void supplier_links_no_driver(struct device *dev) {
  struct device_link *link, *ln;
  list_for_each_entry_safe_reverse(link, ln, &dev->supplier_links, consumer_node) {
    if (!link_managed(link)) continue;
    if (link->flags & dl::remove_on_consumer_unbind) {
      device_link_drop_managed(link);
      continue;
    }
    // A link marked "supplier unbinding" is left alone: the supplier is going and settles the
    // state itself in device_links_driver_cleanup.
    if (link->status != DL_STATE_CONSUMER_PROBE && link->status != DL_STATE_ACTIVE) continue;
    // Available only while the supplier is still bound, so a later probe of this device does not
    // start without it.
    if (link->supplier->link_state == DL_DEV_DRIVER_BOUND) {
      link->status = DL_STATE_AVAILABLE;
    } else {
      WARN_ON(!(link->flags & dl::sync_state_only));
      link->status = DL_STATE_DORMANT;
    }
  }
  dev->link_state = DL_DEV_NO_DRIVER;
}

void device_links_no_driver(struct device *dev) {
  mutex_lock(&link_mutex);
  struct device_link *link;
  list_for_each_entry(link, &dev->consumer_links, supplier_node) {
    if (!link_managed(link)) continue;
    // A consumer can have added such a link during this device's own probe. As no driver stays
    // bound here, the link falls back to dormant.
    if (link->status == DL_STATE_CONSUMER_PROBE || link->status == DL_STATE_ACTIVE)
      link->status = DL_STATE_DORMANT;
  }
  supplier_links_no_driver(dev);
  mutex_unlock(&link_mutex);
}

// True when a managed consumer is probing or active. The walk stops there, so links before it are
// already marked "supplier unbinding" while later ones are not; link_state changes in both cases.
bool device_links_busy(struct device *dev) {
  bool busy = false;
  mutex_lock(&link_mutex);
  struct device_link *link;
  list_for_each_entry(link, &dev->consumer_links, supplier_node) {
    if (!link_managed(link)) continue;
    if (link->status == DL_STATE_CONSUMER_PROBE || link->status == DL_STATE_ACTIVE) {
      busy = true;
      break;
    }
    // Closes the link to new probes, since device_links_check_suppliers accepts only available
    // ones.
    link->status = DL_STATE_SUPPLIER_UNBIND;
  }
  dev->link_state = DL_DEV_UNBINDING;
  mutex_unlock(&link_mutex);
  return busy;
}

// Each time link_mutex is dropped the list may change, so the walk starts over. With C1 active and
// C2 available, the first pass marks C1 and unbinds it; the second passes C1, marks C2 and ends.
void device_links_unbind_consumers(struct device *dev) {
start:
  mutex_lock(&link_mutex);
  struct device_link *link;
  list_for_each_entry(link, &dev->consumer_links, supplier_node) {
    if (!link_managed(link) || (link->flags & dl::sync_state_only)) continue;
    int status = link->status;
    // The probe needs link_mutex to finish, so the wait has to happen without it.
    if (status == DL_STATE_CONSUMER_PROBE) {
      mutex_unlock(&link_mutex);
      wait_for_device_probe();
      goto start;
    }
    // Marked before the mutex is released, so the consumer cannot bind again through this link and
    // the next pass does not find it active.
    link->status = DL_STATE_SUPPLIER_UNBIND;
    if (status == DL_STATE_ACTIVE) {
      // Unbinding may delete the link and with it the link's reference, so the consumer needs one
      // of its own until the release is done.
      struct device *consumer = get_device(link->consumer);
      mutex_unlock(&link_mutex);
      device_release_driver_internal(consumer, nullptr, consumer->parent);
      put_device(consumer);
      goto start;
    }
  }
  mutex_unlock(&link_mutex);
}

// Runs once the driver is gone, when the consumers must already be unbound. Consumer links become
// dormant, or go if they were to end with the supplier; then the device's links to its own
// suppliers are settled.
void device_links_driver_cleanup(struct device *dev) {
  mutex_lock(&link_mutex);
  struct device_link *link, *ln;
  list_for_each_entry_safe(link, ln, &dev->consumer_links, supplier_node) {
    if (!link_managed(link)) continue;
    WARN_ON(link->flags & dl::remove_on_consumer_unbind);
    WARN_ON(link->status != DL_STATE_SUPPLIER_UNBIND);
    if (link->flags & dl::remove_on_supplier_unbind)
      device_link_drop_managed(link);
    else
      link->status = DL_STATE_DORMANT;
  }
  // Without a driver the device must not get a held sync_state later. This does nothing if the
  // entry is on no list.
  list_del_init(&dev->sync_state_entry);
  supplier_links_no_driver(dev);
  mutex_unlock(&link_mutex);
}

void device_links_purge(struct device *dev) {
  // A link's own device has no links, and its removal runs under link_mutex.
  if (dev->class_ == &devlink_class) return;
  supplier_wait_remove(dev);
  mutex_lock(&link_mutex);
  struct device_link *link, *ln;
  list_for_each_entry_safe_reverse(link, ln, &dev->supplier_links, consumer_node) {
    WARN_ON(link->status == DL_STATE_ACTIVE);
    // Deletes whatever refs says, because one end is going away. A holder of a stateless reference
    // must not use its link pointer after this.
    device_link_delete(link);
  }
  list_for_each_entry_safe_reverse(link, ln, &dev->consumer_links, supplier_node) {
    // By now consumers must be unbound and device_links_driver_cleanup must have run, which leaves
    // tracked links dormant; stateless ones have no state.
    WARN_ON(link->status != DL_STATE_DORMANT && link->status != DL_STATE_NONE);
    device_link_delete(link);
  }
  mutex_unlock(&link_mutex);
}
