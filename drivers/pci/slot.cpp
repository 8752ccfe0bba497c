// PCI slots: named physical slots that hot-plug and firmware slot drivers
// register, one kobject each under /sys/bus/pci/slots, with the functions
// of the slot pointing to it.
#include "nolvo/kernel.h"
#include "nolvo/export.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/kobject.h"
#include "nolvo/mutex.h"
#include "nolvo/pci.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "pci_internal.h"

// Creates named slots on a bus, hands out counted references to them and keeps the dev->slot
// pointers in step. pci_create_slot reuses the slot that has the number or builds one and links
// the matching functions; pci_slot_link_function links a single function. pci_destroy_slot drops a
// reference, and the last one runs pci_slot_release. pci_slots_lock covers these steps, with
// pci_topology_lock taken inside it to walk a bus's devices.
struct kset *pci_slots_kset;
static DEFINE_MUTEX(pci_slots_lock);

namespace {
// The sysfs attribute is embedded so that the two dispatchers below can get from it to the typed
// handlers with container_of; a null handler makes that direction fail with -EIO.
struct pci_slot_attribute {
  struct sysfs_attribute attr;
  ssize_t (*show)(struct pci_slot_record *slot, char *buf);
  ssize_t (*store)(struct pci_slot_record *slot, const char *buf, size_t count);
};
}  // namespace

static ssize_t pci_slot_attr_show(struct kobject *kobj, struct sysfs_attribute *attr, char *buf) {
  struct pci_slot_attribute *a = container_of(attr, struct pci_slot_attribute, attr);
  return a->show ? a->show(to_pci_slot(kobj), buf) : -EIO;
}

static ssize_t pci_slot_attr_store(struct kobject *kobj, struct sysfs_attribute *attr, const char *buf, size_t len) {
  struct pci_slot_attribute *a = container_of(attr, struct pci_slot_attribute, attr);
  return a->store ? a->store(to_pci_slot(kobj), buf, len) : -EIO;
}

static const struct sysfs_ops pci_slot_sysfs_ops = {pci_slot_attr_show, pci_slot_attr_store};

static ssize_t address_read_file(struct pci_slot_record *slot, char *buf) {
  // 0xff marks a slot without a device number, so only domain and bus are printed: domain 0, bus 2
  // gives 0000:02, while device 0x1f there gives 0000:02:1f.
  if (slot->number == 0xff)
    return sysfs_emit(buf, "%04x:%02x\n", pci_domain_nr(slot->bus), slot->bus->number);
  return sysfs_emit(buf, "%04x:%02x:%02x\n", pci_domain_nr(slot->bus), slot->bus->number, slot->number);
}

static ssize_t max_speed_read_file(struct pci_slot_record *slot, char *buf) {
  return sysfs_emit(buf, "%s\n", pci_speed_string(slot->bus->max_speed));
}

static ssize_t cur_speed_read_file(struct pci_slot_record *slot, char *buf) {
  return sysfs_emit(buf, "%s\n", pci_speed_string(slot->bus->current_speed));
}

static struct pci_slot_attribute pci_slot_attr_address = {{"address", 0444}, address_read_file, nullptr};
static struct pci_slot_attribute pci_slot_attr_max_speed = {{"max_bus_speed", 0444}, max_speed_read_file, nullptr};
static struct pci_slot_attribute pci_slot_attr_cur_speed = {{"cur_bus_speed", 0444}, cur_speed_read_file, nullptr};

static struct sysfs_attribute *pci_slot_default_attrs[] = {
    &pci_slot_attr_address.attr, &pci_slot_attr_max_speed.attr, &pci_slot_attr_cur_speed.attr, nullptr};
static const struct sysfs_attribute_group pci_slot_default_group = {nullptr, nullptr, nullptr, pci_slot_default_attrs,
                                                                     nullptr};
static const struct sysfs_attribute_group *pci_slot_default_groups[] = {&pci_slot_default_group, nullptr};

// The last reference went: the slot's functions forget it.
static void pci_slot_release(struct kobject *kobj) {
  struct pci_slot_record *slot = to_pci_slot(kobj);
  // The bus is still null when kobject_init_and_add failed, and then no function can point here.
  if (slot->bus) {
    struct pci_dev *dev;
    down_read(&pci_topology_lock);
    list_for_each_entry(dev, &slot->bus->device_list, bus_node) {
      if (PCI_SLOT(dev->devfn) == slot->number) dev->slot = nullptr;
    }
    up_read(&pci_topology_lock);
  }
  // get_slot and pci_slot_link_function walk this list under pci_slots_lock, so pci_create_slot
  // and pci_destroy_slot hold that lock when they drop a reference.
  list_del(&slot->list);
  kfree(slot);
}

static const struct kobject_kind pci_slot_kind = {pci_slot_release, &pci_slot_sysfs_ops, nullptr,
                                                  pci_slot_default_groups, nullptr, nullptr, nullptr};

// The name, or "name-N" with the least N from 1 that is free in the set.
static char *make_slot_name(const char *name) {
  // A hit comes with a reference, dropped at once because only the existence of the name matters.
  // The caller frees the returned string.
  struct kobject *dup = kset_find_obj(pci_slots_kset, name);
  if (!dup) return kstrdup(name, GFP_KERNEL);
  kobject_put(dup);
  size_t len = strlen(name) + 2;  // '-', one digit
  int max = 1, dup_count = 1;
  char *new_name = (char *)kmalloc(len + 1, GFP_KERNEL);
  if (!new_name) return nullptr;
  for (;;) {
    scnprintf(new_name, len + 1, "%s-%d", name, dup_count);
    dup = kset_find_obj(pci_slots_kset, new_name);
    if (!dup) return new_name;
    kobject_put(dup);
    dup_count++;
    // The counter has just gained a digit. For the name "4" the first buffer has 4 bytes, enough
    // for "4-9" and its terminator; at 10 == 1 * 10 it is replaced by one of 5. Without that,
    // scnprintf would cut "4-10" to "4-1", a name already found taken.
    if (dup_count == max * 10) {
      // One digit more.
      max *= 10;
      len++;
      kfree(new_name);
      new_name = (char *)kmalloc(len + 1, GFP_KERNEL);
      if (!new_name) return nullptr;
    }
  }
}

static int rename_slot(struct pci_slot_record *slot, const char *name) {
  char *slot_name = make_slot_name(name);
  if (!slot_name) return -ENOMEM;
  int result = kobject_rename(&slot->kobj, slot_name);
  kfree(slot_name);
  return result;
}

// The slot of that number on the bus, with a reference.
static struct pci_slot_record *get_slot(struct pci_bus *parent, int slot_nr) {
  struct pci_slot_record *slot;
  list_for_each_entry(slot, &parent->slot_list, list) {
    if (slot->number == slot_nr) {
      kobject_get(&slot->kobj);
      return slot;
    }
  }
  return nullptr;
}

// Returns the slot with one reference for the caller, to be given back through pci_destroy_slot,
// or an ERR_PTR on failure; it does not return null.
struct pci_slot_record *pci_create_slot(struct pci_bus *parent, int slot_nr, const char *name, void *hotplug) {
  struct pci_slot_record *slot;
  char *slot_name = nullptr;
  int err = 0;
  if (!pci_slots_kset) return (struct pci_slot_record *)ERR_PTR(-ENODEV);
  mutex_lock(&pci_slots_lock);
  // Both 0xff and -1 mean no device number, so they skip the search, and a bus can carry several
  // such slots.
  if (slot_nr != 0xff && slot_nr != -1) {
    slot = get_slot(parent, slot_nr);
    if (slot) {
      // A caller without a hotplug pointer just shares the slot. One that brings a pointer gets
      // -EBUSY if another is already set, and the reference from get_slot is dropped at put.
      if (hotplug) {
        if (slot->hotplug) {
          err = -EBUSY;
          goto put;
        }
        slot->hotplug = hotplug;
      }
      if (strcmp(kobject_name(&slot->kobj), name)) {
        err = rename_slot(slot, name);
        if (err) goto put;
      }
      goto out;
    }
  }
  slot = (struct pci_slot_record *)kzalloc(sizeof(*slot), GFP_KERNEL);
  if (!slot) {
    err = -ENOMEM;
    goto err;
  }
  // Lets pci_slot_release call list_del even on a slot that never reached a bus list.
  INIT_LIST_HEAD(&slot->list);
  // -1 becomes 0xff in the u8, the value address_read_file tests for.
  slot->number = (u8)slot_nr;
  slot->hotplug = hotplug;
  slot->kobj.kset = pci_slots_kset;
  slot_name = make_slot_name(name);
  if (!slot_name) {
    kfree(slot);
    err = -ENOMEM;
    goto err;
  }
  err = kobject_init_and_add(&slot->kobj, &pci_slot_kind, nullptr, "%s", slot_name);
  kfree(slot_name);
  if (err) {
    // The release frees it; it belongs to no bus yet.
    kobject_put(&slot->kobj);
    goto err;
  }
  slot->bus = parent;
  list_add(&slot->list, &parent->slot_list);
  {
    struct pci_dev *dev;
    down_read(&pci_topology_lock);
    list_for_each_entry(dev, &parent->device_list, bus_node) {
      // PCI_SLOT yields 0 to 31, so a slot_nr of -1 or 0xff links nothing.
      if ((int)PCI_SLOT(dev->devfn) == slot_nr) dev->slot = slot;
    }
    up_read(&pci_topology_lock);
  }
out:
  mutex_unlock(&pci_slots_lock);
  return slot;
put:
  kobject_put(&slot->kobj);
err:
  mutex_unlock(&pci_slots_lock);
  return (struct pci_slot_record *)ERR_PTR(err);
}
EXPORT_SYMBOL(pci_create_slot);

void pci_destroy_slot(struct pci_slot_record *slot) {
  mutex_lock(&pci_slots_lock);
  kobject_put(&slot->kobj);
  mutex_unlock(&pci_slots_lock);
}
EXPORT_SYMBOL(pci_destroy_slot);

void pci_slot_link_function(struct pci_dev *dev) {
  struct pci_slot_record *slot;
  mutex_lock(&pci_slots_lock);
  list_for_each_entry(slot, &dev->bus->slot_list, list) {
    // Serves a function that joins the bus after pci_create_slot made its walk; without a match
    // dev->slot stays as it was.
    if (slot->number == PCI_SLOT(dev->devfn)) dev->slot = slot;
  }
  mutex_unlock(&pci_slots_lock);
}

static int __init pci_slot_init(void) {
  struct kset *pci_bus_kset = bus_get_kset(&pci_bus_type);
  pci_slots_kset = kset_create_and_add("slots", nullptr, &pci_bus_kset->kobj);
  // The set pointer stays null here, so later pci_create_slot calls return -ENODEV.
  if (!pci_slots_kset) {
    pr_err("PCI: Slot initialization failure\n");
    return -ENOMEM;
  }
  return 0;
}
subsys_initcall(pci_slot_init);
