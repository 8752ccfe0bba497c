// ARP: the IPv4 neighbour table, the building and sending of ARP packets,
// their receive policy, the ARP ioctls and /proc/net/arp.
#pragma once

#include "net/neighbour.h"
#include "nolvo/types.h"

#ifndef __user
#define __user
#endif

struct net_device;
struct skbuff;
struct net_namespace;
struct neigh_parms;
struct route_dst;

struct arp_header {
  __be16 hw_type;
  __be16 proto_type;
  u8 hw_len;
  u8 proto_len;
  __be16 op;
};
static_assert(sizeof(struct arp_header) == 8, "wire format");

inline constexpr u16 ARPOP_REQUEST = 1, ARPOP_REPLY = 2;
inline constexpr u16 ETH_P_ARP_TYPE = 0x0806;

// The ARP ioctl request (user ABI).
struct arp_request {
  u8 arp_pa[16];       // a sockaddr_in
  u8 arp_ha[16];       // family = hardware type, then the address
  int arp_flags;
  u8 arp_netmask[16];
  char arp_dev[16];
};
static_assert(sizeof(struct arp_request) == 68, "user ABI record");
inline constexpr int ATF_COM = 0x02, ATF_PERM = 0x04, ATF_PUBL = 0x08, ATF_NETMASK = 0x20, ATF_DONTPUB = 0x40;

extern struct neigh_table arp_tbl;

// The length of an ARP packet on a device.
unsigned int arp_hdr_len(const struct net_device *dev);
struct skbuff *arp_create(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip,
                          const u8 *dest_hw, const u8 *src_hw, const u8 *target_hw);
void arp_xmit(struct skbuff *skb);
void arp_send(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip, const u8 *dest_hw,
              const u8 *src_hw, const u8 *target_hw);
int arp_multicast_map(__be32 addr, u8 *haddr, const struct net_device *dev, int dir);
int arp_ioctl_request(struct net_namespace *net, unsigned int cmd, void __user *arg);
// The same on a request already copied in (a get writes its answer into it).
int arp_request_run(struct net_namespace *net, unsigned int cmd, struct arp_request *r);
int arp_invalidate_entry(struct net_device *dev, __be32 ip, bool force);
void arp_device_down(struct net_device *dev);
// The entry for an IPv4 next hop on a device (loopback and point-to-point
// devices share the 0.0.0.0 entry), created when missing; an error pointer on failure.
struct neighbour *ipv4_neigh_for_nexthop(struct net_device *dev, __be32 nexthop);
// Sends a packet through its neighbour entry: by the cached header when the
// entry is connected, unless skip_cache (an IPv4 packet through an IPv6
// gateway, whose cached header carries the other protocol); else by the
// entry's output.
int neigh_output_packet(struct neighbour *n, struct skbuff *skb, bool skip_cache);
// The receive handler of ARP frames (also reached by the tests).
int arp_receive(struct skbuff *skb, struct net_device *dev, struct rx_protocol_handler *pt,
                struct net_device *orig_dev);
void arp_init(void);
