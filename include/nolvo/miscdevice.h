// Misc devices: small drivers that each own one minor of major 10.
#pragma once

#include "nolvo/list.h"
#include "nolvo/types.h"

struct device;
struct file_ops;
struct seq_file;
struct sysfs_attribute_group;

#define MISC_MAJOR 10
#define MISC_DYNAMIC_MINOR 255

struct misc_device {
  int minor;                       // wanted, or MISC_DYNAMIC_MINOR; the minor once registered
  const char *name;
  const struct file_ops *ops;
  struct list_head link;           // in the registry, newest first
  struct device *parent;
  struct device *device;           // made at registration
  const struct sysfs_attribute_group **groups;
  const char *node_name;           // the device node's name when not `name`
  u16 mode;                        // node permission bits; 0 for the default
};

// 0, -EBUSY (no dynamic minor left, or the fixed one is taken) or the device's error.
int misc_register(struct misc_device *misc);
void misc_deregister(struct misc_device *misc);

// The lines of /proc/misc.
extern const struct seq_ops misc_seq_ops;
