// Generic ethtool operations drivers put into their tables.
#include "nolvo/kernel.h"
#include "net/ethtool.h"
#include "net/netdevice.h"

u32 ethtool_op_get_link(struct net_device *dev) { return netif_carrier_ok(dev) ? 1 : 0; }
