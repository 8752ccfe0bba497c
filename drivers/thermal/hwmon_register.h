// The hwmon class's registration calls the thermal zones' bridge uses.
#pragma once
#include "nolvo/device.h"

struct hwmon_chip_info;

struct device *hwmon_device_register_with_info(struct device *dev, const char *name, void *drvdata,
                                               const struct hwmon_chip_info *chip,
                                               const struct sysfs_attribute_group **extra_groups);
void hwmon_device_unregister(struct device *dev);
