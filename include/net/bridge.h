// The software Ethernet bridge as other code sees it: making and removing
// bridges and asking about bridge ports.
#pragma once

#include "net/socket.h"
#include "nolvo/types.h"

struct net_device;
struct net_namespace;

// 0 or a negative error: a new bridge device of that name, registered.
int br_bridge_create(struct net_namespace *net, const char *name);
// Under the routing-netlink lock: 0, -ENXIO (no such device), -EPERM (not a
// bridge) or -EBUSY (up).
int br_bridge_delete_by_name(struct net_namespace *net, const char *name);
// True when the device is a bridge port with any of the mask's flag bits.
bool br_port_flag_is_set(const struct net_device *dev, unsigned long flag);
// The port device behind (address, VLAN) on a bridge, or null; under the
// routing-netlink lock.
struct net_device *br_fdb_find_port(const struct net_device *br_dev, const unsigned char *addr, u16 vid);
// Clears the offloaded mark of a port's entries of that VLAN.
void br_fdb_clear_offload(const struct net_device *dev, u16 vid);
// What a bridge netfilter glue puts in `nf_br_ops` (net/netfilter.h): its
// hook on the frames the host sends through a bridge device, nonzero when it
// took the frame.
struct skbuff;
struct nf_br_glue_ops {
  int (*br_dev_xmit_hook)(struct skbuff *skb);
};
// The legacy socket-level bridge ioctls (version, bridge list, create and delete).
struct net_namespace;
int br_ioctl_nodev(struct net_namespace *net, unsigned int cmd, void __user *uarg);

// The VLAN mode of a bridge's hop of a forward path (`dev_fill_forward_path`,
// DEV_PATH_BRIDGE: data {mode, VLAN id, VLAN protocol in network order}).
enum br_path_vlan_mode : unsigned long {
  BR_PATH_VLAN_KEEP = 0,
  BR_PATH_VLAN_TAG = 1,
  BR_PATH_VLAN_UNTAG = 2,
  BR_PATH_VLAN_UNTAG_HW = 3,
};
