// The watchdog core's per-watchdog state and the device-file half the
// registration calls.
#pragma once

#include "nolvo/cdev.h"
#include "nolvo/device.h"
#include "nolvo/hrtimer.h"
#include "nolvo/kthread.h"
#include "nolvo/mutex.h"
#include "nolvo/watchdog.h"

// Bits of watchdog_cdev_state.status.
#define _WDOG_DEV_OPEN 0
// These are bit numbers within status, not masks: number 2 stands for the value 4.
#define _WDOG_ALLOW_RELEASE 1
#define _WDOG_KEEPALIVE 2

// The device and cdev are embedded by value, so this memory has to last as long as either is in
// use. It can outlast the driver's watchdog_device, which is why code arriving here must check wdd
// for null before following it.
struct watchdog_cdev_state {
  struct device dev;  // "watchdog%d"
  struct cdev cdev;
  struct watchdog_device *wdd;  // null after unregistration
  struct mutex lock;
  s64 last_keepalive;
  s64 last_hw_keepalive;
  s64 open_deadline;
  struct hrtimer timer;
  struct kthread_work work;
  unsigned long status;
};

extern const struct file_ops watchdog_fops;
extern struct kthread_worker *watchdog_kworker;
extern dev_t watchdog_devt;
extern unsigned int watchdog_open_timeout;
extern bool watchdog_handle_boot;
int watchdog_dev_register(struct watchdog_device *wdd);
void watchdog_dev_unregister(struct watchdog_device *wdd);
int watchdog_dev_init(void);
int watchdog_hw_ping(struct watchdog_device *wdd);
