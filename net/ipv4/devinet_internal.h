// The address layer's calls into the ARP table, the settings files, the
// routes of addresses and the layer-3 master devices.
#pragma once

#include "net/l3mdev.h"
#include "net/inetdevice.h"

struct neigh_parms *arp_parms_alloc(struct net_device *dev);
void arp_parms_release(struct neigh_parms *parms);
void arp_parms_mark_all_set(struct neigh_parms *parms);
void arp_ifdown(struct net_device *dev);
void arp_send_gratuitous(struct net_device *dev, __be32 addr);
int register_in_device_sysctl(struct in_device *in_dev);
void unregister_in_device_sysctl(struct in_device *in_dev);
void fib_add_ifaddr(struct in_address *ifa);
void fib_del_ifaddr(struct in_address *ifa, struct in_address *iprim);
// Drops the namespace's cached IPv4 routes.
void ip_route_cache_flush(struct net_namespace *net);
// The flags of the IPv4 route a received packet carries (0 without one).
struct skbuff;
u32 ipv4_packet_route_flags(const struct skbuff *skb);
struct net_device *local_table_owner(struct net_namespace *net, __be32 addr);
void devinet_init(void);
inline constexpr u32 RT_TABLE_LOCAL_ID = 255;
u32 l3mdev_table_of(struct net_namespace *net, int master_ifindex);
struct sysctl_table;
// The entry of a settings block's directory by name, or null.
const struct sysctl_table *ipv4_settings_entry(const struct ipv4_device_settings *cnf, const char *name);
