// Opens a function's file under its sysfs directory, mounting sysfs at
// /kt-sys on first use: the open file or an error pointer.
#pragma once

#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/namei_dir.h"
#include "nolvo/open.h"
#include "nolvo/pci.h"
#include "nolvo/sprintf.h"

inline struct file *pci_sysfs_open(struct pci_dev *dev, const char *name, int flags) {
  static bool mounted;
  if (!mounted) {
    init_mkdir("/kt-sys", 0755);
    int m = init_mount("sysfs", "/kt-sys", "sysfs", 0, nullptr);
    mounted = !m || m == -EBUSY;
  }
  char path[96];
  scnprintf(path, sizeof(path), "/kt-sys/bus/pci/devices/%s/%s", pci_name(dev), name);
  return filp_open(path, flags, 0);
}
