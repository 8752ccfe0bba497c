// The power-management table of a driver, bus, class or device type: the
// operations a system sleep, hibernation image or runtime power change
// runs on a device.  Each answers 0 or a negative error number.
#pragma once

struct device;

struct dev_pm_ops {
  int (*suspend)(struct device *dev);          // system sleep
  int (*resume)(struct device *dev);           // waking from system sleep
  int (*poweroff)(struct device *dev);         // after the hibernation image was saved
  int (*restore)(struct device *dev);          // after the hibernation image was loaded
  int (*runtime_suspend)(struct device *dev);  // the device idles while the system runs
  int (*runtime_resume)(struct device *dev);
};
