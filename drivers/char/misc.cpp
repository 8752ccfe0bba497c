// Misc devices on major 10: a registry of records, newest first, with
// fixed minors or dynamic ones handed out from 63 downwards, an open that
// hands the file to the driver's operations, and /proc/misc.
#include "nolvo/export.h"
#include "nolvo/kernel.h"
#include "nolvo/bitops.h"
#include "nolvo/bug.h"
#include "nolvo/cdev.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/init.h"
#include "nolvo/kdev_t.h"
#include "nolvo/kmod.h"
#include "nolvo/miscdevice.h"
#include "nolvo/module.h"
#include "nolvo/mutex.h"
#include "nolvo/printk.h"
#include "nolvo/proc_fs.h"
#include "nolvo/read_write.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"

// Registration gives a driver's record its minor, creates its class device and links it into
// misc_devices; deregistration undoes this. An open on the major finds the record by minor and
// swaps the driver's operations into the file, so later calls on that file go straight to the
// driver. misc_lock covers the list, the dynamic minor map and the whole open path. misc_init has
// to run before the first misc_register, because it creates the class that registration uses.
#define DYNAMIC_MINORS 64

namespace {

LIST_HEAD(misc_devices);
DEFINE_MUTEX(misc_lock);
// Bit i set: dynamic minor 63 - i is in use.
constinit u64 dynamic_minor_map;
struct device_class *misc_dev_class;

// Minors outside 0 to 63 fall outside the map and are ignored, so misc_deregister can pass in
// fixed ones too: 144 gives i = -81, while 60 gives bit 3.
void dynamic_minor_release(int minor) {
  int i = DYNAMIC_MINORS - 1 - minor;
  if (i >= 0 && i < DYNAMIC_MINORS) dynamic_minor_map &= ~(1ULL << i);
}

// The lock taken here is held until misc_seq_stop, so the list stays still during the walk.
// seq_file calls stop even when start returns null.
void *misc_seq_start(struct seq_file *m, loff_t *pos) {
  mutex_lock(&misc_lock);
  return seq_list_start(&misc_devices, *pos);
}
void *misc_seq_next(struct seq_file *m, void *v, loff_t *pos) { return seq_list_next(v, &misc_devices, pos); }
void misc_seq_stop(struct seq_file *m, void *v) { mutex_unlock(&misc_lock); }
int misc_seq_show(struct seq_file *m, void *v) {
  const struct misc_device *p = list_entry((struct list_head *)v, struct misc_device, link);
  seq_printf(m, "%3i %s\n", p->minor, p->name ? p->name : "");
  return 0;
}

// The caller holds misc_lock. A match also needs a reference on the owning module, which is handed
// over with the record; if the module is going away, the search moves on.
struct misc_device *misc_find(unsigned int minor) {
  struct misc_device *c;
  list_for_each_entry(c, &misc_devices, link)
    if ((unsigned int)c->minor == minor && try_module_get(c->ops ? c->ops->owner : nullptr)) return c;
  return nullptr;
}

int misc_dev_open(struct inode *inode, struct file *file) {
  unsigned int minor = MINOR(inode->i_rdev);
  mutex_lock(&misc_lock);
  struct misc_device *c = misc_find(minor);
  if (!c) {
    // The lock is dropped because a module being loaded may call misc_register, which takes it.
    // The list can change meanwhile, so the search starts afresh.
    mutex_unlock(&misc_lock);
    request_module("char-major-%d-%d", MISC_MAJOR, minor);
    mutex_lock(&misc_lock);
    c = misc_find(minor);
  }
  int err = -ENODEV;
  if (c) {
    // Set before the driver's open runs, so that it can find its record. That open runs under
    // misc_lock and would deadlock if it registered or deregistered a misc device.
    file->private_data = c;
    file->f_op = c->ops;
    err = c->ops && c->ops->open ? c->ops->open(inode, file) : 0;
  }
  mutex_unlock(&misc_lock);
  return err;
}

const struct file_ops misc_fops = {
    .llseek = noop_llseek,
    .open = misc_dev_open,
};

char *misc_dev_node(struct device *dev, u16 *mode) {
  const struct misc_device *c = (const struct misc_device *)dev_get_drvdata(dev);
  if (mode && c->mode) *mode = c->mode;
  return c->node_name ? kstrdup(c->node_name, GFP_KERNEL) : nullptr;
}

} // namespace

const struct seq_ops misc_seq_ops = {
    .start = misc_seq_start,
    .stop = misc_seq_stop,
    .next = misc_seq_next,
    .show = misc_seq_show,
};

int misc_register(struct misc_device *misc) {
  const bool dynamic = misc->minor == MISC_DYNAMIC_MINOR;
  INIT_LIST_HEAD(&misc->link);
  mutex_lock(&misc_lock);
  int err = 0;
  if (dynamic) {
    // Picks the lowest clear bit; a full map is caught first because __builtin_ctzll(0) is
    // undefined. With bits 0 to 2 set, i is 3 and the minor 60.
    int i = dynamic_minor_map == ~0ULL ? DYNAMIC_MINORS : __builtin_ctzll(~dynamic_minor_map);
    if (i >= DYNAMIC_MINORS) {
      err = -EBUSY;
      goto out;
    }
    misc->minor = DYNAMIC_MINORS - 1 - i;
    dynamic_minor_map |= 1ULL << i;
  } else {
    struct misc_device *c;
    list_for_each_entry(c, &misc_devices, link)
      if (c->minor == misc->minor) {
        err = -EBUSY;
        goto out;
      }
  }
  misc->device = device_create_with_groups(misc_dev_class, misc->parent, MKDEV(MISC_MAJOR, (unsigned int)misc->minor),
                                           misc, misc->groups, "%s", misc->name);
  if (IS_ERR(misc->device)) {
    err = (int)PTR_ERR(misc->device);
    if (dynamic) {
      dynamic_minor_release(misc->minor);
      // The request marker is put back so that the caller can try again and still get a dynamic
      // minor.
      misc->minor = MISC_DYNAMIC_MINOR;
    }
    goto out;
  }
  // Linked last, so a failed registration leaves the link empty, which is what misc_deregister
  // tests.
  list_add(&misc->link, &misc_devices);
out:
  mutex_unlock(&misc_lock);
  return err;
}
EXPORT_SYMBOL(misc_register);

void misc_deregister(struct misc_device *misc) {
  // A record never registered: its link is empty, or still all zero when it
  // never went through misc_register.  A deregistered one is empty again.
  if (WARN_ON(!misc->link.next || list_empty(&misc->link))) return;
  mutex_lock(&misc_lock);
  list_del_init(&misc->link);
  device_destroy(misc_dev_class, MKDEV(MISC_MAJOR, (unsigned int)misc->minor));
  dynamic_minor_release(misc->minor);
  mutex_unlock(&misc_lock);
}
EXPORT_SYMBOL(misc_deregister);

static int __init misc_init(void) {
  struct proc_dir_entry *entry = proc_create_seq_private("misc", 0444, nullptr, &misc_seq_ops, 0, nullptr);
  misc_dev_class = class_create(nullptr, "misc");
  int err = 0;
  if (IS_ERR(misc_dev_class)) {
    err = (int)PTR_ERR(misc_dev_class);
    goto fail_proc;
  }
  if (__register_chrdev(MISC_MAJOR, 0, 256, "misc", &misc_fops) < 0) {
    pr_err("unable to get major %d for misc devices\n", MISC_MAJOR);
    class_destroy(misc_dev_class);
    err = -EIO;
    goto fail_proc;
  }
  misc_dev_class->devnode = misc_dev_node;
  return 0;
fail_proc:
  // A failed proc entry does not stop the start-up, so entry may be null here.
  if (entry) remove_proc_entry("misc", nullptr);
  return err;
}
arch_initcall(misc_init);
