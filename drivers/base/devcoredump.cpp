// Device core dumps: one per failing device, each a "devcd%d" device of
// the class "devcoredump" with a binary "data" file, deleted on a write to
// it, after five minutes, or when dumps are switched off.
#include "nolvo/kernel.h"
#include "nolvo/devcoredump.h"
#include "nolvo/device.h"
#include "nolvo/gfp.h"
#include "nolvo/init.h"
#include "nolvo/kstrtox.h"
#include "nolvo/module.h"
#include "nolvo/scatterlist.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "nolvo/vmalloc.h"
#include "nolvo/workqueue.h"

// Keeps a driver's crash data in a reference-counted device until user space dismisses it, dumps
// are switched off or its time runs out. dev_coredumpm takes over the data, wraps it in a record
// and arms a delayed work; two shorter entry points call it with callbacks for vmalloc memory and
// for page lists. Reads of the file go through the record's read callback, while a write, the
// switch-off and the timeout all lead to devcd_del. Dropping the last reference then frees data
// and record. The constant amounts to 100 ticks a second.
static constexpr unsigned long DEVCD_TIMEOUT = 30000;  // five minutes of ticks

// The device is embedded, so its reference count decides how long the record and the data live.
// The owner module stays pinned for that time, because both callbacks may be code of that module.
struct core_dump_record {
  struct device dump_device;
  struct module *owner;
  void *data;
  size_t data_length;
  ssize_t (*read)(char *buffer, loff_t offset, size_t count, void *data, size_t data_length);
  void (*free)(void *data);
  struct device *failing_device;
  struct delayed_work_item deletion;
};

// Incremented before use, so the first dump is devcd1; the number of a deleted dump is not used
// again.
static unsigned int dump_counter;
static bool dumps_disabled;

static struct core_dump_record *dev_to_devcd(struct device *dev) {
  return container_of(dev, struct core_dump_record, dump_device);
}

// Runs when the last reference to the dump device goes, also after a failed device_add. The free
// callback has to come before module_put, since its code may belong to the owner. kfree comes last
// because the device is part of the record.
static void devcd_dev_release(struct device *dev) {
  struct core_dump_record *devcd = dev_to_devcd(dev);
  devcd->free(devcd->data);
  module_put(devcd->owner);
  // The failing device may have left sysfs before its dump did; then there is no directory to take
  // the link from.
  if (devcd->failing_device->kobj.in_sysfs) sysfs_remove_link(&devcd->failing_device->kobj, "devcoredump");
  put_device(devcd->failing_device);
  kfree(devcd);
}

// device_del takes the files away, then put_device drops the reference that device_initialize
// gave. A reference held elsewhere still delays the release.
static void devcd_del(struct work_item *wk) {
  struct core_dump_record *devcd = container_of(wk, struct core_dump_record, deletion.work);
  device_del(&devcd->dump_device);
  put_device(&devcd->dump_device);
}

static ssize_t devcd_data_read(struct file *, struct kobject *kobj, struct sysfs_bin_attribute *, char *buffer,
                               loff_t offset, size_t count) {
  struct core_dump_record *devcd = dev_to_devcd(container_of(kobj, struct device, kobj));
  return devcd->read(buffer, offset, count, devcd->data, devcd->data_length);
}

static ssize_t devcd_data_write(struct file *, struct kobject *kobj, struct sysfs_bin_attribute *, char *, loff_t,
                                size_t count) {
  struct core_dump_record *devcd = dev_to_devcd(container_of(kobj, struct device, kobj));
  // The written bytes are ignored: a write just moves the pending deletion to now. The worker does
  // the deleting, since device_del waits for running file operations and would wait for this one.
  mod_delayed_work(system_wq, &devcd->deletion, 0);
  return (ssize_t)count;
}

static struct sysfs_bin_attribute devcd_attr_data = {{"data", 0600}, 0, nullptr, devcd_data_read, devcd_data_write,
                                                     nullptr};
static struct sysfs_bin_attribute *devcd_dev_bin_attrs[] = {&devcd_attr_data, nullptr};
static const struct sysfs_attribute_group devcd_dev_group = {.bin_attrs = devcd_dev_bin_attrs};
static const struct sysfs_attribute_group *devcd_dev_groups[] = {&devcd_dev_group, nullptr};

static int devcd_free_now(struct device *dev, void *) {
  struct core_dump_record *devcd = dev_to_devcd(dev);
  // Flushing runs a still pending deletion at once and waits for it, instead of leaving it to the
  // timeout.
  flush_delayed_work(&devcd->deletion);
  return 0;
}

static ssize_t disabled_show(struct device_class *, struct class_attribute_file *, char *buf) {
  return sprintf(buf, "%d\n", dumps_disabled);
}

// Declared ahead because disabled_store walks the class, while the class definition needs the
// groups that lead to disabled_store.
extern struct device_class devcd_class;

static ssize_t disabled_store(struct device_class *, struct class_attribute_file *, const char *buf, size_t count) {
  long tmp;
  // 1 is the sole accepted value: writing 0 gives -EINVAL, so the file cannot switch dumps on
  // again.
  if (kstrtol(buf, 10, &tmp) || tmp != 1) return -EINVAL;
  dumps_disabled = true;
  class_for_each_device(&devcd_class, nullptr, nullptr, devcd_free_now);
  return (ssize_t)count;
}

static struct class_attribute_file class_attr_disabled = {{"disabled", 0644}, disabled_show, disabled_store};
static struct sysfs_attribute *devcd_class_attrs[] = {&class_attr_disabled.attr, nullptr};
static const struct sysfs_attribute_group devcd_class_group = {.attrs = devcd_class_attrs};
static const struct sysfs_attribute_group *devcd_class_groups[] = {&devcd_class_group, nullptr};

struct device_class devcd_class = {
    .name = "devcoredump",
    .directory_groups = devcd_class_groups,
    .device_groups = devcd_dev_groups,
    .device_release = devcd_dev_release,
};

static int devcd_match_failing(struct device *dev, const void *failing) {
  return dev_to_devcd(dev)->failing_device == (const struct device *)failing;
}

// Takes ownership of data on every path: it is freed right away when no dump is made, otherwise by
// the device's release. The caller must not use or free it afterwards, and is not told which of
// the two happened.
void dev_coredumpm(struct device *dev, struct module *owner, void *data, size_t data_length, gfp_t gfp,
                   ssize_t (*read)(char *buffer, loff_t offset, size_t count, void *data, size_t data_length),
                   void (*free)(void *data)) {
  if (dumps_disabled) goto free;
  {
    // While an earlier dump of the same device exists, the new data is dropped. The match comes
    // back with a reference, hence the put_device. The braces end the scope of existing before the
    // label, as C++ forbids a goto into the scope of an initialised variable.
    struct device *existing = class_find_device(&devcd_class, nullptr, dev, devcd_match_failing);
    if (existing) {
      put_device(existing);
      goto free;
    }
  }
  if (!try_module_get(owner)) goto free;
  {
    struct core_dump_record *devcd = (struct core_dump_record *)kzalloc(sizeof(*devcd), gfp);
    if (!devcd) {
      module_put(owner);
      goto free;
    }
    devcd->owner = owner;
    devcd->data = data;
    devcd->data_length = data_length;
    devcd->read = read;
    devcd->free = free;
    // Held until the release, so that devcd_match_failing and the link removal work on a device
    // that still exists.
    devcd->failing_device = get_device(dev);
    INIT_DELAYED_WORK(&devcd->deletion, devcd_del);
    // From here on the record belongs to the reference count, so an error must end in put_device
    // and not in kfree.
    device_initialize(&devcd->dump_device);
    dev_set_name(&devcd->dump_device, "devcd%d", (int)__atomic_add_fetch(&dump_counter, 1, __ATOMIC_SEQ_CST));
    devcd->dump_device.class_ = &devcd_class;
    if (device_add(&devcd->dump_device)) {
      put_device(&devcd->dump_device);  // its release frees the data and drops the references
      return;
    }
    sysfs_create_link(&devcd->dump_device.kobj, &dev->kobj, "failing_device");
    sysfs_create_link(&dev->kobj, &devcd->dump_device.kobj, "devcoredump");
    schedule_delayed_work(&devcd->deletion, DEVCD_TIMEOUT);
    return;
  }
free:
  free(data);
}

static ssize_t devcd_readv(char *buffer, loff_t offset, size_t count, void *data, size_t data_length) {
  // At or past the end the result is 0, which a reader takes as end of file. With 100 bytes of
  // data, a read of 64 at offset 80 copies 20.
  if (offset < 0 || (size_t)offset >= data_length) return 0;
  size_t n = min(count, data_length - (size_t)offset);
  memcpy(buffer, (char *)data + offset, n);
  return (ssize_t)n;
}

static void devcd_freev(void *data) { vfree(data); }

void dev_coredumpv(struct device *dev, void *data, size_t data_length, gfp_t gfp) {
  dev_coredumpm(dev, nullptr, data, data_length, gfp, devcd_readv, devcd_freev);
}

static ssize_t devcd_read_from_sgtable(char *buffer, loff_t offset, size_t count, void *data, size_t data_length) {
  // Unlike in devcd_readv, an offset past the end is an error. One exactly at the end passes,
  // count becomes 0 and the reader sees end of file.
  if (offset < 0 || (size_t)offset > data_length) return -EINVAL;
  if ((size_t)offset + count > data_length) count = data_length - (size_t)offset;
  struct scatterlist *table = (struct scatterlist *)data;
  return (ssize_t)sg_pcopy_to_buffer(table, sg_nents(table), buffer, count, (long)offset);
}

// Frees a page list along with its tables, which may be several arrays joined by chain entries.
// chunk is the start of the current array and sg walks through it. The page of an entry is freed
// as a single page, so entries must not stand for larger blocks.
static void devcd_free_sgtable(void *data) {
  struct scatterlist *chunk = (struct scatterlist *)data, *sg = chunk;
  for (;;) {
    if (sg_is_chain(sg)) {
      // The link lies in the array that is about to be freed, so it is read first.
      struct scatterlist *next = sg_chain_ptr(sg);
      kfree(chunk);
      chunk = sg = next;
      continue;
    }
    if (sg_page(sg)) __free_page(sg_page(sg));
    if (sg_is_last(sg)) break;
    sg++;
  }
  kfree(chunk);
}

void dev_coredumpsg(struct device *dev, struct scatterlist *table, size_t data_length, gfp_t gfp) {
  dev_coredumpm(dev, nullptr, table, data_length, gfp, devcd_read_from_sgtable, devcd_free_sgtable);
}

static int __init devcoredump_init(void) { return class_register(&devcd_class); }
fs_initcall(devcoredump_init);
