// The devlink calls of the older network interfaces.
#include "net/devlink.h"
#include "net/netdevice.h"
#include "nolvo/errno.h"

// Smallest form: no network device has a devlink port until devlink instances come, so there is never a version to append nor an instance to flash.
void devlink_compat_fw_version(struct net_device *, char *, size_t) {}

int devlink_compat_flash(struct net_device *, const char *) { return -EOPNOTSUPP; }
