// The ethtool change notices.
#include "net/ethtool.h"
#include "net/netdevice.h"

// Smallest form: no notice reaches a listener until the ethtool netlink family brings its monitor group.
void ethtool_notify(struct net_device *, unsigned int, const void *) {}
