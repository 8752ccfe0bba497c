// /sys/kernel/boot_params: the saved boot parameter block ("version",
// "data") and, when the chain is not empty, one directory
// "setup_data"/N per node with its "type" and "data".
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/kobject.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/sysfs.h"
#include "nolvo/x86/e820.h"

// Publishes the saved boot parameters in sysfs as read-only files, set up once at arch_initcall
// time. The callbacks keep no data of their own: they hand the request to the boot_params helpers,
// and the per-node ones first work out which node they serve, from the directory's name or from a
// number stored in the attribute. Set-up builds the tree from the top down, and a failure unwinds
// it from the bottom up.
extern struct kobject *kernel_kobj;

namespace {

ssize_t version_show(struct kobject *, struct kobject_attribute *, char *buf) { return boot_params_version_show(buf); }

ssize_t data_read(struct file *, struct kobject *, struct sysfs_bin_attribute *, char *buf, loff_t off, size_t count) {
  return boot_params_data_read(buf, off, count);
}

struct kobject_attribute version_attr = {{"version", 0444}, version_show, nullptr};
// Sysfs walks this list and the binary one below until the null entry, so a new file has to go
// before it.
struct sysfs_attribute *boot_params_attrs[] = {&version_attr.attr, nullptr};
struct sysfs_bin_attribute data_attr = {{"data", 0444}, 4096, nullptr, data_read, nullptr, nullptr};
struct sysfs_bin_attribute *boot_params_bin_attrs[] = {&data_attr, nullptr};
const struct sysfs_attribute_group boot_params_group = {
    nullptr, nullptr, nullptr, boot_params_attrs, boot_params_bin_attrs};

// One node_type_attr serves all node directories, so the node is told only by the directory's
// name, which must stay the plain decimal number that add_setup_node gives it.
ssize_t node_type_show(struct kobject *kobj, struct kobject_attribute *, char *buf) {
  return boot_params_setup_data_type_show(kobject_name(kobj), buf);
}

ssize_t node_data_read(struct file *, struct kobject *, struct sysfs_bin_attribute *attr, char *buf, loff_t off,
                       size_t count) {
  // The number is stored in the pointer itself, not behind it: node 0 has a null private_data,
  // which is a valid value here.
  return boot_params_setup_data_read((int)(unsigned long)attr->private_data, buf, off, count);
}

struct kobject_attribute node_type_attr = {{"type", 0444}, node_type_show, nullptr};

// What one node's directory holds, so that a failed set-up can take it
// down again.
struct setup_node_dir {
  struct kobject *kobj;
  // Owned by this record until set-up succeeds; sysfs uses the attribute for as long as the file
  // exists.
  struct sysfs_bin_attribute *data;
};

// Node nr's directory under parent: its "type" file and a "data" file of
// the node's data length.
int add_setup_node(struct kobject *parent, int nr, struct setup_node_dir *out) {
  // A negative size is an error code and is returned before anything is made; out is filled in
  // only on success.
  long size = boot_params_setup_data_size(nr);
  if (size < 0) return (int)size;
  char name[16];
  snprintf(name, sizeof(name), "%d", nr);
  struct kobject *kobj = kobject_create_and_add(name, parent);
  if (!kobj) return -ENOMEM;
  int ret = sysfs_create_file_ns(kobj, &node_type_attr.attr, nullptr);
  if (ret) goto out_put;
  {
    // Each node needs an attribute of its own because size and number differ. The inner block
    // keeps bin out of the way of the earlier goto out_put, since C++ forbids a jump past an
    // initialisation into its scope.
    struct sysfs_bin_attribute *bin = (struct sysfs_bin_attribute *)kzalloc(sizeof(struct sysfs_bin_attribute), GFP_KERNEL);
    if (!bin) {
      ret = -ENOMEM;
      goto out_type;
    }
    bin->attr.name = "data";
    bin->attr.mode = 0444;
    bin->size = size;
    bin->private_data = (void *)(unsigned long)nr;
    bin->read = node_data_read;
    ret = sysfs_create_bin_file(kobj, bin);
    if (ret) {
      kfree(bin);
      goto out_type;
    }
    out->kobj = kobj;
    out->data = bin;
  }
  return 0;
out_type:
  sysfs_remove_file_ns(kobj, &node_type_attr.attr, nullptr);
out_put:
  kobject_put(kobj);
  return ret;
}

void remove_setup_node(struct setup_node_dir *n) {
  sysfs_remove_bin_file(n->kobj, n->data);
  // Only after the file is gone may its attribute be freed.
  kfree(n->data);
  sysfs_remove_file_ns(n->kobj, &node_type_attr.attr, nullptr);
  kobject_put(n->kobj);
}

// A failure takes down what was made, in reverse order.
int __init boot_params_sysfs_setup(void) {
  // Declared before the first goto, because the clean-up labels below use them.
  struct kobject *setup = nullptr;
  struct setup_node_dir *made = nullptr;
  int nodes, i = 0;
  struct kobject *dir = kobject_create_and_add("boot_params", kernel_kobj);
  if (!dir) return -ENOMEM;
  int ret = sysfs_create_group(dir, &boot_params_group);
  if (ret) goto out_dir;
  nodes = boot_params_setup_data_count();
  if (!nodes) return 0;
  if (nodes < 0) {
    ret = nodes;
    goto out_group;
  }
  setup = kobject_create_and_add("setup_data", dir);
  if (!setup) {
    ret = -ENOMEM;
    goto out_group;
  }
  made = (struct setup_node_dir *)kcalloc((size_t)nodes, sizeof(*made), GFP_KERNEL);
  if (!made) {
    ret = -ENOMEM;
    goto out_setup;
  }
  for (i = 0; i < nodes; i++) {
    ret = add_setup_node(setup, i, &made[i]);
    if (ret) goto out_nodes;
  }
  // Only the bookkeeping array goes; the directories and their attributes stay in use.
  kfree(made);
  return 0;
// If node 2 fails, add_setup_node has already undone its own part, so i counts down from 2 and
// nodes 1 and 0 are removed.
out_nodes:
  while (i--) remove_setup_node(&made[i]);
  kfree(made);
out_setup:
  kobject_put(setup);
out_group:
  sysfs_remove_group(dir, &boot_params_group);
out_dir:
  kobject_put(dir);
  return ret;
}
arch_initcall(boot_params_sysfs_setup);

} // namespace
