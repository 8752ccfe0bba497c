// The table of major 1's minors.
#pragma once

#include "nolvo/types.h"

struct file;
struct file_ops;
struct inode;

#define MEMDEV_COUNT 12

struct memdev {
  const char *name;         // null: no device at this minor
  u16 mode;                 // node permission bits; 0 for the default
  const struct file_ops *ops;
  unsigned int extra_mode;  // FM_* bits added to the open file's mode
};

extern const struct memdev memdev_table[MEMDEV_COUNT];
int mem_dev_open(struct inode *inode, struct file *file);
