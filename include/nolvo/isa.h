// The "isa" bus: drivers of legacy devices that cannot be enumerated name
// how many instances there may be, and keep those their match accepts.
#pragma once

#include "nolvo/device.h"

struct isa_driver {
  int (*match)(struct device *dev, unsigned int id);
  int (*probe)(struct device *dev, unsigned int id);
  void (*remove)(struct device *dev, unsigned int id);
  void (*shutdown)(struct device *dev, unsigned int id);
  int (*suspend)(struct device *dev, unsigned int id, int state);
  int (*resume)(struct device *dev, unsigned int id);
  struct device_driver driver;
  struct device *devices;  // kept devices, linked through their isa_device's next
};

struct isa_device {
  struct device dev;
  struct device *next;
  unsigned int id;
  u64 dma_mask;
};

extern struct bus_type isa_bus_type;

int isa_register_driver(struct isa_driver *drv, unsigned int ndev);
void isa_unregister_driver(struct isa_driver *drv);
