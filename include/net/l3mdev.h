// L3 master devices: a device that owns a routing domain, whose enslaved
// devices (L3 slaves) route through the master's own forwarding table.
// The routing code asks here which master a device or interface index
// belongs to and which table it uses; a master's driver supplies the
// operations and may register the table-id lookup.  Every lookup runs
// inside the caller's RCU read-side section and takes no reference.
#pragma once

#include "nolvo/types.h"

struct fib_lookup_arg;
struct fib_rule_flow;
struct flowi6;
struct ipv4_flow_key;
struct net_device;
struct net_namespace;
struct route_dst;
struct sock;
struct skbuff;

// A master driver's operations.
struct l3mdev_master_ops {
  u32 (*fib_table_id)(const struct net_device *master);
  // Packet paths: the master may take a received packet (returning another
  // one, or null when it consumed it) or a locally sent one.
  struct skbuff *(*l3_rcv)(struct net_device *master, struct skbuff *skb, u16 proto);
  struct skbuff *(*l3_out)(struct net_device *master, struct sock *sk, struct skbuff *skb, u16 proto);
  struct route_dst *(*link_scope_route)(const struct net_device *master, struct flowi6 *fl6);
};

// Flag of a flow key redirected to its master.
inline constexpr u8 FLOWI_FLAG_L3MDEV_SRC = 0x04;
// The only device type of the table-id registration.
inline constexpr int L3MDEV_TYPE_VRF = 1;

bool netif_is_l3_master(const struct net_device *dev);
bool netif_is_l3_slave(const struct net_device *dev);
// Whether ifindex names an L3 master (outside an RCU read-side section too).
bool netif_index_is_l3_master(struct net_namespace *net, int ifindex);
// The master of a device (itself for a master), or null.
struct net_device *l3mdev_master_dev_rcu(const struct net_device *dev);

int l3mdev_master_ifindex_rcu(const struct net_device *dev);
int l3mdev_master_ifindex_by_index(struct net_namespace *net, int ifindex);
int l3mdev_master_upper_ifindex_by_index_rcu(struct net_namespace *net, int ifindex);
u32 l3mdev_fib_table_rcu(const struct net_device *dev);
// The same outside an RCU read-side section.
u32 l3mdev_fib_table(const struct net_device *dev);
u32 l3mdev_fib_table_by_index(struct net_namespace *net, int ifindex);
struct route_dst *l3mdev_link_scope_lookup(struct net_namespace *net, struct flowi6 *fl6);
void l3mdev_update_flow(struct net_namespace *net, struct ipv4_flow_key *fl);
// The same for an IPv6 flow; its mark is the flow's skip-next-hop-interface
// flag (the same bit).
void l3mdev_update_flow6(struct net_namespace *net, struct flowi6 *fl6);
int l3mdev_rule_table_match(struct net_namespace *net, const struct fib_rule_flow *fl, struct fib_lookup_arg *arg);
int l3mdev_table_lookup_register(int type, int (*fn)(struct net_namespace *net, u32 table_id));
void l3mdev_table_lookup_unregister(int type, int (*fn)(struct net_namespace *net, u32 table_id));
int l3mdev_ifindex_lookup_by_table_id(int type, struct net_namespace *net, u32 table_id);

// The packet paths: the packet a master hands back (the same one when the
// device has no master operation), or null when the master consumed it.
// Output is offered to the master of the route's device when that is an L3
// slave.
// IPv4 receive also offers the packet to a device with an L3 receive handler.
struct skbuff *l3mdev_ip6_rcv(struct skbuff *skb);
struct skbuff *l3mdev_ip6_out(struct sock *sk, struct skbuff *skb);
struct skbuff *l3mdev_ip_rcv(struct skbuff *skb);
struct skbuff *l3mdev_ip_out(struct sock *sk, struct skbuff *skb);
