// The devlink calls the older interfaces make for a network device: the
// running firmware versions for the ethtool driver information and the
// firmware flash request.
#pragma once

#include "nolvo/types.h"

struct net_device;

// Appends the running versions of the device's devlink instance to buf
// (size bytes, always terminated); writes nothing without one.
void devlink_compat_fw_version(struct net_device *dev, char *buf, size_t size);
// Hands a flash request for the named file to the device's devlink
// instance: 0, -EOPNOTSUPP without one, or the driver's result.
int devlink_compat_flash(struct net_device *dev, const char *file_name);
