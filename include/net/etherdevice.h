// Ethernet II / IEEE 802.3 framing: classification of received frames,
// the Ethernet header operations, the defaults of an Ethernet device and
// the address helpers drivers use.
#pragma once

#include "net/netdevice.h"
#include "nolvo/string.h"

inline constexpr unsigned int ETH_ALEN = 6;
inline constexpr unsigned int ETH_HLEN = 14;

struct ethhdr {
  u8 h_dest[ETH_ALEN];
  u8 h_source[ETH_ALEN];
  __be16 h_proto;
} __attribute__((packed));
static_assert(sizeof(struct ethhdr) == 14, "wire format");

static inline bool is_multicast_ether_addr(const u8 *addr) { return addr[0] & 1; }
static inline bool is_zero_ether_addr(const u8 *addr) {
  return !(addr[0] | addr[1] | addr[2] | addr[3] | addr[4] | addr[5]);
}
static inline bool is_valid_ether_addr(const u8 *addr) {
  return !is_multicast_ether_addr(addr) && !is_zero_ether_addr(addr);
}

extern const struct header_ops eth_header_ops;

int eth_header(struct skbuff *skb, struct net_device *dev, unsigned short type, const void *daddr,
               const void *saddr, unsigned int len);
int eth_header_parse(const struct skbuff *skb, unsigned char *haddr);
__be16 eth_header_parse_protocol(const struct skbuff *skb);
// The cached header of a neighbour whose hardware address is haddr.
int eth_header_cache_fill(const unsigned char *haddr, struct hh_cache *hh, const struct net_device *dev,
                          __be16 type);
void eth_header_cache_update(struct hh_cache *hh, const struct net_device *dev, const unsigned char *haddr);
int eth_header_cache(const struct neighbour *neigh, struct hh_cache *hh, __be16 type);

void ether_setup(struct net_device *dev);
int eth_validate_addr(struct net_device *dev);
int eth_prepare_mac_addr_change(struct net_device *dev, void *p);
void eth_commit_mac_addr_change(struct net_device *dev, void *p);
int eth_mac_addr(struct net_device *dev, void *p);
// "%*phC\n" of the address into a 4096-byte buffer.
int sysfs_format_mac(char *buf, const unsigned char *addr, int len);
int eth_platform_get_mac_address(struct device *dev, u8 *mac_addr);
// The device's non-volatile "mac-address" cell, when it holds a valid
// 6-byte address: 0, -EINVAL, or the lookup's or the read's error.
int nvmem_get_mac_address(struct device *dev, void *addrbuf);
// How many bytes of the frame's headers (link to transport) a driver
// copies into the head: len itself below 14.
u32 eth_get_headlen(const struct net_device *dev, const void *data, u32 len);
// Receive offload of Ethernet frames inside tunnels (protocol 0x6558).
struct skbuff *eth_gro_receive(struct list_head *head, struct skbuff *skb);
// The next layer's completion, or -ENOSYS without an offload for the type.
int eth_gro_complete(struct skbuff *skb, int nhoff);
