// /sys/firmware/memmap: the firmware's memory map as the platform listed it
// at start-up, one directory per range with its start, inclusive end and
// type.
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/kobject.h"
#include "nolvo/slab.h"
#include "nolvo/sysfs.h"
#include "nolvo/x86/e820.h"

namespace {

struct memmap_dir {
  struct kobject kobj;
  const struct firmware_map_entry *entry;
};

struct kset *memmap_set;
unsigned int shown;  // entries already in sysfs, which also numbers the next

const struct firmware_map_entry *entry_of(struct kobject *kobj) {
  return container_of(kobj, struct memmap_dir, kobj)->entry;
}

ssize_t start_show(struct kobject *kobj, struct kobject_attribute *, char *buf) {
  return firmware_map_start_show(entry_of(kobj), buf);
}
ssize_t end_show(struct kobject *kobj, struct kobject_attribute *, char *buf) {
  return firmware_map_end_show(entry_of(kobj), buf);
}
ssize_t type_show(struct kobject *kobj, struct kobject_attribute *, char *buf) {
  return firmware_map_type_show(entry_of(kobj), buf);
}

struct kobject_attribute start_attr = {{"start", 0444}, start_show, nullptr};
struct kobject_attribute end_attr = {{"end", 0444}, end_show, nullptr};
struct kobject_attribute type_attr = {{"type", 0444}, type_show, nullptr};
struct sysfs_attribute *memmap_attrs[] = {&start_attr.attr, &end_attr.attr, &type_attr.attr, nullptr};
struct sysfs_attribute_group memmap_group = {nullptr, nullptr, nullptr, memmap_attrs, nullptr};
const struct sysfs_attribute_group *memmap_groups[] = {&memmap_group, nullptr};

// The listed entries themselves come from the boot allocator and stay; only
// the directory record is freed.
void memmap_release(struct kobject *kobj) { kfree(container_of(kobj, struct memmap_dir, kobj)); }
const struct kobject_kind memmap_kind = {memmap_release, &kobj_sysfs_ops, nullptr, memmap_groups,
                                         nullptr,        nullptr,         nullptr};

int firmware_map_sysfs_add(const struct firmware_map_entry *e) {
  if (!memmap_set) {
    memmap_set = kset_create_and_add("memmap", nullptr, firmware_kobj);
    if (!memmap_set) return -ENOMEM;
  }
  struct memmap_dir *d = (struct memmap_dir *)kzalloc(sizeof(*d), GFP_KERNEL);
  if (!d) return -ENOMEM;
  d->entry = e;
  d->kobj.kset = memmap_set;
  int ret = kobject_init_and_add(&d->kobj, &memmap_kind, nullptr, "%d", shown);
  if (ret) {
    kobject_put(&d->kobj);
    return ret;
  }
  return 0;
}

}  // namespace

static int firmware_memmap_init(void) {
  for (const struct firmware_map_entry *e; (e = firmware_map_entry_at(shown)); shown++) firmware_map_sysfs_add(e);
  return 0;
}
device_initcall(firmware_memmap_init);
