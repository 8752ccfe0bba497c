// Buses and drivers: /sys/bus/<bus> with its "devices" and "drivers" sets
// and control files, driver registration with the bind files, the bus side
// of device registration, the bus notifier chain, iteration over a bus,
// subsystem interfaces, and system and virtual subsystems.
#include "nolvo/kernel.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/interrupt.h"
#include "nolvo/mm_util.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "base.h"

// Ties each bus's directory to two klists, one of devices and one of drivers, where the two sides
// meet. A new device goes on the first list in bus_add_device and is offered to drivers by
// bus_probe_device; a new driver goes on the second in bus_add_driver and is offered devices by
// driver_attach. Clearing the autoprobe flag stops both offers and leaves binding to the control
// files. The state is freed when the bus directory is released, not by bus_unregister directly.
// buses_init has to run before bus_register, because bus directories join bus_set.
struct kset *bus_set;
struct kset *system_set;

// ---- bus directories ------------------------------------------------------------------------------

static void bus_release(struct kobject *kobj) {
  struct subsys_core_state *sp = kobj_to_subsys(kobj);
  // Clearing the pointer before the free lets later calls that test bus->subsys see an
  // unregistered bus instead of freed memory.
  sp->bus->subsys = nullptr;
  kfree(sp);
}

// A bus file without show or store reads and writes nothing.
static ssize_t bus_attr_show(struct kobject *kobj, struct sysfs_attribute *attr, char *buf) {
  struct bus_attribute_file *ba = container_of(attr, struct bus_attribute_file, attr);
  return ba->show ? ba->show(kobj_to_subsys(kobj)->bus, buf) : 0;
}

static ssize_t bus_attr_store(struct kobject *kobj, struct sysfs_attribute *attr, const char *buf, size_t count) {
  struct bus_attribute_file *ba = container_of(attr, struct bus_attribute_file, attr);
  // A result of 0 tells the writer that no bytes were taken. Driver files differ: without a
  // handler they fail with -EIO.
  return ba->store ? ba->store(kobj_to_subsys(kobj)->bus, buf, count) : 0;
}

static const struct sysfs_ops bus_sysfs_ops = {
    .show = bus_attr_show,
    .store = bus_attr_store,
};

static const struct kobject_kind bus_kind = {
    .release = bus_release,
    .sysfs_ops = &bus_sysfs_ops,
};

// Compares the kind, not the name, so of the objects this set is asked about only bus directories
// themselves send uevents; the "devices" and "drivers" sets below them do not carry bus_kind.
static int bus_uevent_filter(struct kset *kset, struct kobject *kobj) { return kobj->kind == &bus_kind; }

static const struct kset_uevent_hooks bus_uevent_hooks = {
    .filter = bus_uevent_filter,
};

int bus_create_file(struct bus_type *bus, struct bus_attribute_file *attr) {
  // The bus must be registered: the file hangs on the directory inside its state, which exists
  // only from bus_register until the release.
  if (!bus || !bus->subsys) return -EINVAL;
  return sysfs_create_file(&bus->subsys->subsys.kobj, &attr->attr);
}

void bus_remove_file(struct bus_type *bus, struct bus_attribute_file *attr) {
  if (bus && bus->subsys) sysfs_remove_file(&bus->subsys->subsys.kobj, &attr->attr);
}

// Returns a pointer into the bus state without taking a reference, so the bus must be registered
// and must stay so while the pointer is used. The same holds for the device klist below.
struct kset *bus_get_kset(struct bus_type *bus) { return &bus->subsys->subsys; }
struct klist *bus_get_device_klist(struct bus_type *bus) { return &bus->subsys->devices; }

int bus_register_notifier(struct bus_type *bus, struct notifier_block *nb) {
  // The chain head lives in the bus state, so a notifier can only be added after bus_register has
  // set that up.
  return blocking_notifier_chain_register(&bus->subsys->bus_notifier, nb);
}

int bus_unregister_notifier(struct bus_type *bus, struct notifier_block *nb) {
  return blocking_notifier_chain_unregister(&bus->subsys->bus_notifier, nb);
}

void bus_notify(struct device *dev, enum bus_event event) {
  // Devices without a bus, or whose bus state is gone, are passed over silently. The chain is a
  // blocking one, so callers must be able to sleep.
  if (dev->bus && dev->bus->subsys) blocking_notifier_call_chain(&dev->bus->subsys->bus_notifier, event, dev);
}

// ---- iteration ------------------------------------------------------------------------------------

static struct device *next_bus_device(struct klist_iter *i) {
  struct klist_node *n = klist_next(i);
  // The klist node is embedded in the device's core state, so container_of leads to that state and
  // its back pointer to the device. No extra reference is taken: the iterator keeps the current
  // node, and through it the device, only until its next step or exit.
  return n ? container_of(n, struct device_core_state, bus_node)->device : nullptr;
}

static struct klist_node *bus_node_of(struct device *start) {
  // A null start, or a device without core state yet, gives a null node, and the walk then begins
  // at the first device.
  return start && start->core_state ? &start->core_state->bus_node : nullptr;
}

int bus_for_each_dev(struct bus_type *bus, struct device *start, void *data, int (*fn)(struct device *dev, void *data)) {
  if (!bus || !bus->subsys) return -EINVAL;
  // CORE_NODE(bus_node) tells the shared walker which of the several klist nodes in a device's
  // core state links this list; another member here would lead to wrong device pointers.
  return devices_for_each(&bus->subsys->devices, bus_node_of(start), CORE_NODE(bus_node), data, fn);
}

struct device *bus_find_device(struct bus_type *bus, struct device *start, const void *data,
                               int (*match)(struct device *dev, const void *data)) {
  // Null stands for both "no such bus" and "no match". A device that is found comes with a
  // reference, which the caller has to drop with put_device.
  if (!bus || !bus->subsys) return nullptr;
  return devices_find(&bus->subsys->devices, bus_node_of(start), CORE_NODE(bus_node), data, match);
}

// The name as written to a control file: a final newline does not count.
static int device_match_name_text(struct device *dev, const void *name) {
  // sysfs_streq lets a name written by echo, such as "dev0\n", match the device "dev0".
  return sysfs_streq(dev_name(dev), (const char *)name);
}

struct device *bus_find_device_by_name(struct bus_type *bus, struct device *start, const char *name) {
  return bus_find_device(bus, start, name, device_match_name_text);
}

static struct device_driver *next_driver(struct klist_iter *i) {
  struct klist_node *n = klist_next(i);
  return n ? container_of(n, struct driver_core_state, bus_node)->driver : nullptr;
}

int bus_for_each_drv(struct bus_type *bus, struct device_driver *start, void *data,
                     int (*fn)(struct device_driver *drv, void *data)) {
  if (!bus || !bus->subsys) return -EINVAL;
  struct klist_iter i;
  struct device_driver *drv;
  int error = 0;
  // The walk begins after the start driver, not at it, or at the first driver when start is null.
  klist_iter_init_node(&bus->subsys->drivers, &i, start ? &start->core_state->bus_node : nullptr);
  while ((drv = next_driver(&i)) && !error) error = fn(drv, data);
  // Exit is needed even when the callback stopped the walk early, because the iterator still holds
  // the driver node it stands on.
  klist_iter_exit(&i);
  return error;
}

// Finds a device by its numeric id and returns it with a reference, or null. The hint only speeds
// up lookups in list order: with ids 4, 5, 6 and the device of id 4 as hint, a search for 5 ends
// after one step.
struct device *subsys_find_device_by_id(struct bus_type *bus, unsigned int id, struct device *hint) {
  if (!bus || !bus->subsys) return nullptr;
  struct klist_iter i;
  struct device *dev;
  if (hint && hint->core_state) {
    // The iterator starts on the hint's node, so the first step gives the device after it. The
    // hint itself is not tested here, only by the full walk below.
    klist_iter_init_node(&bus->subsys->devices, &i, &hint->core_state->bus_node);
    dev = next_bus_device(&i);
    if (dev && dev->id == id && get_device(dev)) {
      klist_iter_exit(&i);
      return dev;
    }
    klist_iter_exit(&i);
  }
  // The hint did not help, so search the whole list from its head.
  klist_iter_init_node(&bus->subsys->devices, &i, nullptr);
  while ((dev = next_bus_device(&i))) {
    // The reference is taken while the iterator still holds the node; after klist_iter_exit the
    // device could go away. When nothing matches, the loop ends with dev null, which is then the
    // result.
    if (dev->id == id && get_device(dev)) break;
  }
  klist_iter_exit(&i);
  return dev;
}

void subsys_dev_iter_init(struct subsys_dev_iter *iter, struct bus_type *bus, struct device *start,
                          const struct device_type *type) {
  // The iterator holds on to list nodes between calls, so each init needs a matching
  // subsys_dev_iter_exit, also when the caller stops early.
  klist_iter_init_node(&bus->subsys->devices, &iter->ki, bus_node_of(start));
  iter->type = type;
}

struct device *subsys_dev_iter_next(struct subsys_dev_iter *iter) {
  for (;;) {
    struct device *dev = next_bus_device(&iter->ki);
    // Returns at the end of the list, for each device when no type was given, or for a device of
    // the wanted type; others are skipped. The device is not referenced for the caller, who must
    // take a reference to keep it past the next step.
    if (!dev || !iter->type || iter->type == dev->type) return dev;
  }
}

void subsys_dev_iter_exit(struct subsys_dev_iter *iter) { klist_iter_exit(&iter->ki); }

static int bus_rescan_device(struct device *dev, void *data) {
  int ret = 0;
  // A device that already has a driver is left alone and counts as success.
  if (!dev->driver) {
    // The parent's lock is taken before device_attach for buses that ask for it, the same order of
    // parent first that bind_store uses. Changing it in one place only could deadlock.
    if (dev->parent && dev->bus->lock_parent_on_probe) mutex_lock(&dev->parent->mutex);
    ret = device_attach(dev);
    if (dev->parent && dev->bus->lock_parent_on_probe) mutex_unlock(&dev->parent->mutex);
  }
  // Positive results of device_attach become 0, because a nonzero return would end the walk of
  // bus_rescan_devices at the first device that got bound.
  return ret < 0 ? ret : 0;
}

int bus_rescan_devices(struct bus_type *bus) { return bus_for_each_dev(bus, nullptr, nullptr, bus_rescan_device); }

// Insertion sort of the bus's device list by the caller's compare function. With keys 3, 1, 2 the
// sorted list grows as 3, then 1 3, then 1 2 3. It relinks the nodes in place, so no references
// change.
void bus_sort_breadthfirst(struct bus_type *bus, int (*compare)(const struct device *a, const struct device *b)) {
  struct list_head *devices = &bus->subsys->devices.k_list;
  LIST_HEAD(sorted);
  unsigned long flags;
  local_irq_save(flags);
  while (!list_empty(devices)) {
    struct device_core_state *a = list_first_entry(devices, struct device_core_state, bus_node.n_node);
    // If no sorted entry is found to go before, the position stays at the list head, and moving to
    // the tail of the head means the end of the list.
    struct list_head *pos = &sorted;
    struct device_core_state *b;
    list_for_each_entry(b, &sorted, bus_node.n_node) {
      // Stops at the first entry that is not smaller. list_move_tail then links the device just
      // before that entry, so a device equal to one already sorted lands ahead of it.
      if (compare(a->device, b->device) <= 0) {
        pos = &b->bus_node.n_node;
        break;
      }
    }
    list_move_tail(&a->bus_node.n_node, pos);
  }
  // The source list is empty by now, so splicing puts the whole sorted chain back under the
  // klist's own head.
  list_splice(&sorted, devices);
  local_irq_restore(flags);
}

// ---- bus files ------------------------------------------------------------------------------------

static ssize_t bus_uevent_store(struct bus_type *bus, const char *buf, size_t count) {
  int rc = kobject_uevent_from_text(&bus->subsys->subsys.kobj, buf, count);
  return rc ? rc : (ssize_t)count;
}

static struct bus_attribute_file bus_attr_uevent = {{"uevent", 0200}, nullptr, bus_uevent_store};

static ssize_t drivers_probe_store(struct bus_type *bus, const char *buf, size_t count) {
  struct device *dev = bus_find_device_by_name(bus, nullptr, buf);
  if (!dev) return -ENODEV;
  // The scan returns 0 also when no driver took the device, so the write succeeds in that case;
  // any negative error is reported as -EINVAL.
  ssize_t err = bus_rescan_device(dev, nullptr) == 0 ? (ssize_t)count : -EINVAL;
  // Drops the reference that the lookup by name took.
  put_device(dev);
  return err;
}

static ssize_t drivers_autoprobe_show(struct bus_type *bus, char *buf) {
  return sysfs_emit(buf, "%d\n", bus->subsys->drivers_autoprobe);
}

static ssize_t drivers_autoprobe_store(struct bus_type *bus, const char *buf, size_t count) {
  // Only a leading '0' turns probing off: "0\n" clears the flag, while "1", "n" or an empty write
  // set it. Devices and drivers already present are not probed by this change.
  bus->subsys->drivers_autoprobe = !(count && buf[0] == '0');
  return count;
}

static struct bus_attribute_file bus_attr_drivers_probe = {{"drivers_probe", 0200}, nullptr, drivers_probe_store};
static struct bus_attribute_file bus_attr_drivers_autoprobe = {
    {"drivers_autoprobe", 0644}, drivers_autoprobe_show, drivers_autoprobe_store};

static void klist_devices_get(struct klist_node *n) {
  // Called when a node joins the list, so a device cannot be freed while it is on the bus list or
  // while an iterator stands on it.
  get_device(container_of(n, struct device_core_state, bus_node)->device);
}

static void klist_devices_put(struct klist_node *n) {
  put_device(container_of(n, struct device_core_state, bus_node)->device);
}

// Builds the bus state and its directory step by step; each failure label undoes the steps done
// before it, in reverse order. A new step needs its own label at the matching place.
int bus_register(struct bus_type *bus) {
  struct subsys_core_state *sp = (struct subsys_core_state *)kzalloc(sizeof(*sp), GFP_KERNEL);
  if (!sp) return -ENOMEM;
  sp->bus = bus;
  bus->subsys = sp;
  blocking_notifier_head_init(&sp->bus_notifier);
  int retval = kobject_set_name(&sp->subsys.kobj, "%s", bus->name);
  if (retval) goto out;
  // Set before kset_register: the kset puts the directory under /sys/bus, and the kind supplies
  // the file operations and the release that frees the state.
  sp->subsys.kobj.kset = bus_set;
  sp->subsys.kobj.kind = &bus_kind;
  sp->drivers_autoprobe = true;
  // From here on the state belongs to the directory's reference count, so later failures go
  // through kset_unregister, not a plain kfree.
  retval = kset_register(&sp->subsys);
  if (retval) goto out_name;
  retval = bus_create_file(bus, &bus_attr_uevent);
  if (retval) goto bus_uevent_fail;
  sp->devices_set = kset_create_and_add("devices", nullptr, &sp->subsys.kobj);
  if (!sp->devices_set) {
    retval = -ENOMEM;
    goto bus_devices_fail;
  }
  sp->drivers_set = kset_create_and_add("drivers", nullptr, &sp->subsys.kobj);
  if (!sp->drivers_set) {
    retval = -ENOMEM;
    goto bus_drivers_fail;
  }
  INIT_LIST_HEAD(&sp->interface_list);
  __mutex_init(&sp->mutex, "subsys mutex", nullptr);
  // The get and put hooks make each node hold a device reference. The driver list next to it has
  // no hooks, so membership there keeps no driver state alive.
  klist_init(&sp->devices, klist_devices_get, klist_devices_put);
  klist_init(&sp->drivers, nullptr, nullptr);
  // The probe files come after the lists are set up, since a write to drivers_probe walks the
  // device list at once.
  retval = bus_create_file(bus, &bus_attr_drivers_probe);
  if (retval) goto bus_probe_files_fail;
  retval = bus_create_file(bus, &bus_attr_drivers_autoprobe);
  if (retval) goto bus_autoprobe_fail;
  retval = sysfs_create_groups(&sp->subsys.kobj, bus->directory_groups);
  if (retval) goto bus_groups_fail;
  return 0;

bus_groups_fail:
  bus_remove_file(bus, &bus_attr_drivers_autoprobe);
bus_autoprobe_fail:
  bus_remove_file(bus, &bus_attr_drivers_probe);
bus_probe_files_fail:
  kset_unregister(sp->drivers_set);
bus_drivers_fail:
  kset_unregister(sp->devices_set);
bus_devices_fail:
  bus_remove_file(bus, &bus_attr_uevent);
bus_uevent_fail:
  // The directory's last reference frees the state.
  kset_unregister(&sp->subsys);
  bus->subsys = nullptr;
  return retval;
out_name:
  kfree_const(sp->subsys.kobj.name);
out:
  kfree(sp);
  bus->subsys = nullptr;
  return retval;
}

void bus_unregister(struct bus_type *bus) {
  struct subsys_core_state *sp = bus->subsys;
  if (!sp) return;
  // The root device of a system or virtual subsystem goes first, while the bus state is still
  // whole. Plain buses have none.
  if (bus->root_device) device_unregister(bus->root_device);
  bus->root_device = nullptr;
  sysfs_remove_groups(&sp->subsys.kobj, bus->directory_groups);
  bus_remove_file(bus, &bus_attr_drivers_probe);
  bus_remove_file(bus, &bus_attr_drivers_autoprobe);
  kset_unregister(sp->drivers_set);
  kset_unregister(sp->devices_set);
  bus_remove_file(bus, &bus_attr_uevent);
  // May drop the last reference and free sp through bus_release, so nothing may use sp after this.
  kset_unregister(&sp->subsys);
}

// ---- devices on a bus -----------------------------------------------------------------------------

int bus_add_device(struct device *dev) {
  struct bus_type *bus = dev->bus;
  // A device without a bus is valid and needs no work here.
  if (!bus) return 0;
  struct subsys_core_state *sp = bus->subsys;
  int error = device_add_groups(dev, bus->device_groups);
  if (error) return error;
  // Makes the bus's "devices" directory point at the device; the "subsystem" link below points the
  // other way.
  error = sysfs_create_link(&sp->devices_set->kobj, &dev->kobj, dev_name(dev));
  if (error) goto out_groups;
  error = sysfs_create_link(&dev->kobj, &sp->subsys.kobj, "subsystem");
  if (error) goto out_subsys;
  // Done last, when nothing can fail any more, so the error paths need not take the device off the
  // list. From here on walks of the bus, and drivers that attach, can find it.
  klist_add_tail(&dev->core_state->bus_node, &sp->devices);
  return 0;
out_subsys:
  sysfs_remove_link(&sp->devices_set->kobj, dev_name(dev));
out_groups:
  device_remove_groups(dev, bus->device_groups);
  return error;
}

void bus_probe_device(struct device *dev) {
  struct bus_type *bus = dev->bus;
  if (!bus) return;
  // The flag only governs binding. Interfaces are told of the device below in either case.
  if (bus->subsys->drivers_autoprobe) device_initial_probe(dev);
  // The mutex keeps the interface list steady while the callbacks run, so an add_dev callback must
  // not take it again.
  mutex_lock(&bus->subsys->mutex);
  struct subsys_interface *sif;
  list_for_each_entry(sif, &bus->subsys->interface_list, node) {
    if (sif->add_dev) sif->add_dev(dev, sif);
  }
  mutex_unlock(&bus->subsys->mutex);
}

void bus_remove_device(struct device *dev) {
  struct bus_type *bus = dev->bus;
  if (!bus) return;
  struct subsys_core_state *sp = bus->subsys;
  // Interfaces hear of the removal first, while the device still has its links, its attributes and
  // perhaps its driver.
  mutex_lock(&sp->mutex);
  struct subsys_interface *sif;
  list_for_each_entry(sif, &sp->interface_list, node) {
    if (sif->remove_dev) sif->remove_dev(dev, sif);
  }
  mutex_unlock(&sp->mutex);
  sysfs_remove_link(&dev->kobj, "subsystem");
  sysfs_remove_link(&sp->devices_set->kobj, dev_name(dev));
  device_remove_groups(dev, bus->device_groups);
  // The node may not be on the list, as with a device that never got through bus_add_device;
  // deleting it then would be wrong. Taking it off comes before the driver is released, so new
  // walks of the bus no longer find the device.
  if (klist_node_attached(&dev->core_state->bus_node)) klist_del(&dev->core_state->bus_node);
  device_release_driver(dev);
}

// ---- driver directories ---------------------------------------------------------------------------

static void driver_release(struct kobject *kobj) {
  struct driver_core_state *priv = container_of(kobj, struct driver_core_state, kobj);
  // The driver may already carry a newer state when the last reference to this one goes, or have
  // been cleared by a failed bus_add_driver. Only a pointer that still leads here is reset.
  if (priv->driver->core_state == priv) priv->driver->core_state = nullptr;
  kfree(priv);
}

static ssize_t drv_attr_show(struct kobject *kobj, struct sysfs_attribute *attr, char *buf) {
  struct driver_attribute_file *da = container_of(attr, struct driver_attribute_file, attr);
  return da->show ? da->show(container_of(kobj, struct driver_core_state, kobj)->driver, buf) : -EIO;
}

static ssize_t drv_attr_store(struct kobject *kobj, struct sysfs_attribute *attr, const char *buf, size_t count) {
  struct driver_attribute_file *da = container_of(attr, struct driver_attribute_file, attr);
  return da->store ? da->store(container_of(kobj, struct driver_core_state, kobj)->driver, buf, count) : -EIO;
}

static const struct sysfs_ops driver_sysfs_ops = {
    .show = drv_attr_show,
    .store = drv_attr_store,
};

static const struct kobject_kind driver_kind = {
    .release = driver_release,
    .sysfs_ops = &driver_sysfs_ops,
};

int driver_create_file(struct device_driver *drv, const struct driver_attribute_file *attr) {
  if (!drv) return -EINVAL;
  return sysfs_create_file(&drv->core_state->kobj, &attr->attr);
}

void driver_remove_file(struct device_driver *drv, const struct driver_attribute_file *attr) {
  if (drv) sysfs_remove_file(&drv->core_state->kobj, &attr->attr);
}

static ssize_t driver_uevent_store(struct device_driver *drv, const char *buf, size_t count) {
  int rc = kobject_uevent_from_text(&drv->core_state->kobj, buf, count);
  return rc ? rc : (ssize_t)count;
}

static ssize_t bind_store(struct device_driver *drv, const char *buf, size_t count) {
  struct device *dev = bus_find_device_by_name(drv->bus, nullptr, buf);
  ssize_t err = -ENODEV;
  // A cheap first test without the device lock: it filters out unknown names, bound devices and
  // drivers that do not match.
  if (dev && !dev->driver && driver_match_device(drv, dev)) {
    if (dev->parent && drv->bus->lock_parent_on_probe) mutex_lock(&dev->parent->mutex);
    mutex_lock(&dev->mutex);
    int ret = -ENODEV;
    // Tested again under the lock, because the device may have been bound or removed since the
    // first look.
    if (!dev->core_state->dead && !dev->driver) ret = driver_probe_device(drv, dev);
    mutex_unlock(&dev->mutex);
    if (dev->parent && drv->bus->lock_parent_on_probe) mutex_unlock(&dev->parent->mutex);
    // A positive result means bound and reports the full count. 0 means the driver did not take
    // the device and becomes -ENODEV; negative errors pass through.
    err = ret > 0 ? (ssize_t)count : ret == 0 ? -ENODEV : ret;
  }
  put_device(dev);
  return err;
}

static ssize_t unbind_store(struct device_driver *drv, const char *buf, size_t count) {
  struct device *dev = bus_find_device_by_name(drv->bus, nullptr, buf);
  ssize_t err = -ENODEV;
  // Only a device bound to this very driver is released; writing the name of a device held by
  // another driver gives -ENODEV.
  if (dev && dev->driver == drv) {
    device_release_driver_internal(dev, drv, dev->parent);
    err = count;
  }
  put_device(dev);
  return err;
}

static struct driver_attribute_file driver_attr_uevent = {{"uevent", 0200}, nullptr, driver_uevent_store};
static struct driver_attribute_file driver_attr_bind = {{"bind", 0200}, nullptr, bind_store};
static struct driver_attribute_file driver_attr_unbind = {{"unbind", 0200}, nullptr, unbind_store};

static int add_bind_files(struct device_driver *drv) {
  int ret = driver_create_file(drv, &driver_attr_unbind);
  if (ret) return ret;
  ret = driver_create_file(drv, &driver_attr_bind);
  // The two files come as a pair: if "bind" cannot be made, "unbind" goes again.
  if (ret) driver_remove_file(drv, &driver_attr_unbind);
  return ret;
}

static void remove_bind_files(struct device_driver *drv) {
  driver_remove_file(drv, &driver_attr_bind);
  driver_remove_file(drv, &driver_attr_unbind);
}

int bus_add_driver(struct device_driver *drv) {
  struct bus_type *bus = drv->bus;
  struct driver_core_state *priv = (struct driver_core_state *)kzalloc(sizeof(*priv), GFP_KERNEL);
  if (!priv) return -ENOMEM;
  klist_init(&priv->devices, nullptr, nullptr);
  priv->driver = drv;
  drv->core_state = priv;
  // With a null parent passed below, the kset decides where the directory lands: in the bus's
  // "drivers" directory.
  priv->kobj.kset = bus->subsys->drivers_set;
  int error = kobject_init_and_add(&priv->kobj, &driver_kind, nullptr, "%s", drv->name);
  if (error) goto out_put;
  // On the list before the existing devices are walked, so a device added meanwhile can find the
  // driver from its own side.
  klist_add_tail(&priv->bus_node, &bus->subsys->drivers);
  if (bus->subsys->drivers_autoprobe) {
    error = driver_attach(drv);
    if (error) goto out_del_list;
  }
  driver_module_link_add(drv->owner, drv);
  // From here on failures are only logged. The driver already works and may have bound devices, so
  // a missing control file does not undo the registration.
  if (driver_create_file(drv, &driver_attr_uevent)) pr_err("%s: uevent attr (%s) failed\n", "bus_add_driver", drv->name);
  if (sysfs_create_groups(&priv->kobj, bus->driver_groups))
    pr_err("%s: driver_create_groups(%s) failed\n", "bus_add_driver", drv->name);
  if (!drv->no_bind_files && add_bind_files(drv))
    pr_err("%s: add_bind_files(%s) failed\n", "bus_add_driver", drv->name);
  return 0;
out_del_list:
  // Devices bound before the walk stopped, and asynchronous probes already
  // scheduled with this driver, must not outlive its state.
  driver_detach(drv);
  klist_del(&priv->bus_node);
out_put:
  kobject_put(&priv->kobj);
  drv->core_state = nullptr;
  return error;
}

void bus_remove_driver(struct device_driver *drv) {
  if (!drv->bus) return;
  // The bind files go first, so that no new binding can be asked for through them during the
  // teardown.
  if (!drv->no_bind_files) remove_bind_files(drv);
  sysfs_remove_groups(&drv->core_state->kobj, drv->bus->driver_groups);
  driver_remove_file(drv, &driver_attr_uevent);
  // Unlike klist_del, klist_remove waits until no iterator holds the node, which matters because
  // the node is part of the state freed below.
  klist_remove(&drv->core_state->bus_node);
  driver_detach(drv);
  driver_module_link_remove(drv);
  // Last, since the steps above still use the driver's core state; the final reference frees it
  // through driver_release.
  kobject_put(&drv->core_state->kobj);
}

// A bus device's "driver_override" text: the text up to the first newline
// (4095 bytes or more: -EINVAL), stored under the device lock; an empty text
// clears it. 0 or a negative error.
int driver_set_override(struct device *dev, const char **override, const char *buf, size_t count) {
  if (count > 4094) return -EINVAL;
  char *text = kstrndup(buf, count, GFP_KERNEL);
  if (!text) return -ENOMEM;
  // Cuts at the first newline: "abc\n" is stored as "abc", and a lone "\n" becomes the empty text
  // that clears the override.
  char *nl = strchr(text, '\n');
  if (nl) *nl = '\0';
  mutex_lock(&dev->mutex);
  const char *old = *override;
  if (text[0]) {
    *override = text;
  } else {
    kfree(text);
    *override = nullptr;
  }
  mutex_unlock(&dev->mutex);
  // Freed after the swap, when *override no longer leads to the old text; readers that hold the
  // device lock while using it are done by then. kfree accepts the null of a first override.
  kfree(old);
  return 0;
}

struct device_driver *driver_find(const char *name, struct bus_type *bus) {
  struct kobject *k = kset_find_obj(bus->subsys->drivers_set, name);
  if (!k) return nullptr;
  // The directory stays while the driver is registered: no reference is kept.
  kobject_put(k);
  return container_of(k, struct driver_core_state, kobj)->driver;
}

int driver_register(struct device_driver *drv) {
  struct bus_type *bus = drv->bus;
  // Registration before the bus exists is refused here, since the steps below use the bus state
  // without testing it.
  if (!bus || !bus->subsys) {
    pr_err("Driver '%s' was unable to register with bus_type '%s' because the bus was not initialized.\n",
           drv->name, bus ? bus->name : "");
    return -EINVAL;
  }
  // Only a warning: a driver with its own callbacks next to the bus's is still registered.
  if ((bus->probe && drv->probe) || (bus->remove && drv->remove) || (bus->shutdown && drv->shutdown))
    pr_warn("Driver '%s' needs updating - please use bus_type methods\n", drv->name);
  if (driver_find(drv->name, bus)) {
    pr_err("Error: Driver '%s' is already registered, aborting...\n", drv->name);
    return -EBUSY;
  }
  int ret = bus_add_driver(drv);
  if (ret) return ret;
  ret = sysfs_create_groups(&drv->core_state->kobj, drv->groups);
  if (ret) {
    // The driver may already be bound to devices by now, so the full removal is needed, not just
    // dropping the directory.
    bus_remove_driver(drv);
    return ret;
  }
  // Announced only once the driver's attribute groups exist, so that user space reacting to the
  // event finds them.
  kobject_uevent(&drv->core_state->kobj, KOBJ_ADD);
  return 0;
}

void driver_unregister(struct device_driver *drv) {
  // Catches a second unregister, or one after a failed registration, where the core state is
  // already null.
  if (!drv || !drv->core_state) {
    WARN(1, "Unexpected driver unregister!\n");
    return;
  }
  sysfs_remove_groups(&drv->core_state->kobj, drv->groups);
  bus_remove_driver(drv);
}

static struct klist_node *driver_node_of(struct device *start) {
  return start ? &start->core_state->driver_node : nullptr;
}

int driver_for_each_device(struct device_driver *drv, struct device *start, void *data,
                           int (*fn)(struct device *dev, void *data)) {
  if (!drv || !drv->core_state) return -EINVAL;
  // Same walker as for a bus, but over the devices bound to this driver, which are linked through
  // driver_node instead of bus_node.
  return devices_for_each(&drv->core_state->devices, driver_node_of(start), CORE_NODE(driver_node), data, fn);
}

struct device *driver_find_device(struct device_driver *drv, struct device *start, const void *data,
                                  int (*match)(struct device *dev, const void *data)) {
  if (!drv || !drv->core_state) return nullptr;
  return devices_find(&drv->core_state->devices, driver_node_of(start), CORE_NODE(driver_node), data, match);
}

// ---- subsystem interfaces -------------------------------------------------------------------------

int subsys_interface_register(struct subsys_interface *sif) {
  if (!sif || !sif->subsys || !sif->subsys->subsys) return -ENODEV;
  // The record is passed as void pointer and turned back by the template step, which matches the
  // type given here. Without an add_dev callback the interface still joins the list but no device
  // is visited.
  subsys_interface_attach(sif->subsys->subsys, &sif->node, CORE_NODE(bus_node),
                          sif->add_dev ? interface_add_dev<struct subsys_interface> : nullptr, sif);
  return 0;
}

void subsys_interface_unregister(struct subsys_interface *sif) {
  if (!sif || !sif->subsys || !sif->subsys->subsys) return;
  subsys_interface_detach(sif->subsys->subsys, &sif->node, CORE_NODE(bus_node),
                          sif->remove_dev ? interface_remove_dev<struct subsys_interface> : nullptr, sif);
}

// ---- system and virtual subsystems ----------------------------------------------------------------

static void subsys_root_release(struct device *dev) { kfree(dev); }

// Registers the bus, then a root device of the same name below the given parent, which carries the
// subsystem's own attribute groups.
static int subsys_register(struct bus_type *subsys, const struct sysfs_attribute_group **groups,
                           struct kobject *parent_of_root) {
  int err = bus_register(subsys);
  if (err) return err;
  struct device *dev = (struct device *)kzalloc(sizeof(*dev), GFP_KERNEL);
  if (!dev) {
    err = -ENOMEM;
    goto err_dev;
  }
  err = dev_set_name(dev, "%s", subsys->name);
  if (err) {
    // Before device_register a plain kfree is enough; after it has been called, even if it failed,
    // put_device must do the freeing through subsys_root_release.
    kfree(dev);
    goto err_dev;
  }
  dev->kobj.parent = parent_of_root;
  dev->groups = groups;
  dev->release = subsys_root_release;
  err = device_register(dev);
  if (err) {
    put_device(dev);
    goto err_dev;
  }
  // Stored only on success, so bus_unregister on the error path does not unregister a root device
  // that was never added.
  subsys->root_device = dev;
  return 0;
err_dev:
  bus_unregister(subsys);
  return err;
}

int subsys_system_register(struct bus_type *subsys, const struct sysfs_attribute_group **groups) {
  return subsys_register(subsys, groups, &system_set->kobj);
}

int subsys_virtual_register(struct bus_type *subsys, const struct sysfs_attribute_group **groups) {
  struct kobject *virtual_parent = virtual_device_parent();
  if (!virtual_parent) return -ENOMEM;
  return subsys_register(subsys, groups, virtual_parent);
}

int buses_init(void) {
  bus_set = kset_create_and_add("bus", &bus_uevent_hooks, nullptr);
  if (!bus_set) return -ENOMEM;
  // Needs devices_set, so the devices part has to be started before this one.
  system_set = kset_create_and_add("system", nullptr, &devices_set->kobj);
  return system_set ? 0 : -ENOMEM;
}
