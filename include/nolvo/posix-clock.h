// POSIX clock devices: a driver's hardware clock as a character device,
// used through its descriptor as the clock id (~fd << 3) | 3.
#pragma once

#include "nolvo/cdev.h"
#include "nolvo/rwsem.h"
#include "nolvo/time.h"

struct device;
struct file;
struct module;
struct poll_table;
struct posix_clock_dev;
struct timex_record;

// Any slot may be empty.
struct posix_clock_dev_ops {
  struct module *owner;
  int (*dev_adjtime)(struct posix_clock_dev *clk, struct timex_record *tx);
  int (*dev_gettime)(struct posix_clock_dev *clk, struct sec_nsec64 *ts);
  int (*dev_getres)(struct posix_clock_dev *clk, struct sec_nsec64 *ts);
  int (*dev_settime)(struct posix_clock_dev *clk, const struct sec_nsec64 *ts);
  long (*dev_ioctl)(struct posix_clock_dev *clk, unsigned int cmd, unsigned long arg);
  int (*dev_open)(struct posix_clock_dev *clk, unsigned int fmode);
  unsigned int (*dev_poll)(struct posix_clock_dev *clk, struct file *file, struct poll_table *wait);
  int (*dev_release)(struct posix_clock_dev *clk);
  ssize_t (*dev_read)(struct posix_clock_dev *clk, unsigned int flags, char __user *buf, size_t count);
};

// Embedded in the driver's own record.
struct posix_clock_dev {
  struct posix_clock_dev_ops ops;
  struct cdev cdev;
  struct device *dev;
  struct rwsem rwsem;  // "&clk->rwsem"
  bool zombie;         // unregistered: calls give -ENODEV
};

int posix_clock_register(struct posix_clock_dev *clk, struct device *dev);
void posix_clock_unregister(struct posix_clock_dev *clk);

// The open file operations of clock devices.
extern const struct file_ops posix_clock_file_ops;
// The clock-id table of descriptor clocks.
struct clock_kind_ops;
extern const struct clock_kind_ops fd_clock_ops;
