// Container devices: devices on the "container" system bus
// (/sys/devices/system/container) that group others, each with an
// optional step of its own for going offline.
#pragma once

#include "nolvo/device.h"

struct container_dev {
  struct device dev;
  // Called when the container goes offline: 0 or a negative error; none
  // means going offline always succeeds.
  int (*offline)(struct container_dev *cdev);
};

// The "container" bus; a container device sets it as its bus.
extern struct bus_type container_subsys;
