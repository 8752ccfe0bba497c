// Ethernet framing: what protocol a received frame carries and whom it is
// for, building and caching the 14-byte header, the defaults of an
// Ethernet device and the address helpers of drivers.
#include "net/etherdevice.h"
#include "net/neighbour.h"
#include "net/packet_type.h"
#include "net/skbuff.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

namespace {
u16 word_at(const u8 *p, int i) { return (u16)(p[i] << 8 | p[i + 1]); }
} // namespace

__be16 eth_type_trans(struct skbuff *skb, struct net_device *dev) {
  skb->dev = dev;
  skb_reset_mac_header(skb);
  const u8 *eth = skb->data;
  if (skb->len >= ETH_HLEN) {
    BUG_ON(skb->len - ETH_HLEN < skb->paged_len);
    __skb_pull(skb, ETH_HLEN);
  }
  if (memcmp(eth, dev->address, ETH_ALEN)) {
    if (is_multicast_ether_addr(eth))
      skb->pkttype = memcmp(eth, dev->broadcast, ETH_ALEN) ? PACKET_MULTICAST : PACKET_BROADCAST;
    else
      skb->pkttype = PACKET_OTHERHOST;
    // Frames for foreign addresses bypass receive offload, unless the
    // difference lies only in bits an upper device lets through.
    for (int i = 0; i < 6; i += 2)
      if ((word_at(eth, i) ^ word_at(dev->address, i)) & ~word_at(dev->upper_addr_mask, i)) skb->skip_gro = 1;
  }
  __be16 proto;
  memcpy(&proto, eth + 12, 2);
  if (eth[12] >= 6) return proto;
  // An 802.3 length: raw 802.3 frames start with 0xffff, the rest are LLC.
  u8 two[2];
  if (skb->data != eth && !skb_copy_bits(skb, 0, two, 2) && two[0] == 0xff && two[1] == 0xff)
    return eth_proto(ETH_P_802_3);
  return eth_proto(ETH_P_802_2);
}

int eth_header(struct skbuff *skb, struct net_device *dev, unsigned short type, const void *daddr,
               const void *saddr, unsigned int len) {
  struct ethhdr *eth = (struct ethhdr *)skb_push(skb, ETH_HLEN);
  u16 field = (type == ETH_P_802_3 || type == ETH_P_802_2) ? (u16)len : type;
  eth->h_proto = eth_proto(field);
  memcpy(eth->h_source, saddr ? saddr : dev->address, ETH_ALEN);
  if (daddr) {
    memcpy(eth->h_dest, daddr, ETH_ALEN);
    return ETH_HLEN;
  }
  if (dev->flags & (IFF_LOOPBACK | IFF_NOARP)) {
    memset(eth->h_dest, 0, ETH_ALEN);
    return ETH_HLEN;
  }
  return -ETH_HLEN;
}

int eth_header_parse(const struct skbuff *skb, unsigned char *haddr) {
  memcpy(haddr, skb_mac_header(skb) + ETH_ALEN, ETH_ALEN);
  return ETH_ALEN;
}

__be16 eth_header_parse_protocol(const struct skbuff *skb) {
  __be16 proto;
  memcpy(&proto, skb_mac_header(skb) + 12, 2);
  return proto;
}

int eth_header_cache_fill(const unsigned char *haddr, struct hh_cache *hh, const struct net_device *dev,
                          __be16 type) {
  if (type == eth_proto(ETH_P_802_3)) return -1;
  struct ethhdr *eth = (struct ethhdr *)(hh->hh_data + HH_DATA_MOD - ETH_HLEN);
  eth->h_proto = type;
  memcpy(eth->h_source, dev->address, ETH_ALEN);
  memcpy(eth->h_dest, haddr, ETH_ALEN);
  // Readers that see the length see the header.
  __atomic_store_n(&hh->hh_len, ETH_HLEN, __ATOMIC_RELEASE);
  return 0;
}

void eth_header_cache_update(struct hh_cache *hh, const struct net_device *dev, const unsigned char *haddr) {
  memcpy(hh->hh_data + HH_DATA_MOD - ETH_HLEN, haddr, ETH_ALEN);
}

// A neighbour's cached header: its link-layer address as the destination.
int eth_header_cache(const struct neighbour *neigh, struct hh_cache *hh, __be16 type) {
  return eth_header_cache_fill(neigh->link_addr, hh, neigh->dev, type);
}

const struct header_ops eth_header_ops = {
    .create = eth_header,
    .parse = eth_header_parse,
    .cache = eth_header_cache,
    .cache_update = eth_header_cache_update,
    .validate = nullptr,
    .parse_protocol = eth_header_parse_protocol,
};

void ether_setup(struct net_device *dev) {
  dev->priv_flags |= 0x800;  // the transmit path may send one buffer several times
  dev->header_ops = &eth_header_ops;
  dev->type = ARPHRD_ETHER;
  dev->hard_header_len = ETH_HLEN;
  dev->min_header_len = ETH_HLEN;
  dev->mtu = 1500;
  dev->mtu_min = 68;
  dev->mtu_max = 1500;
  dev->addr_len = ETH_ALEN;
  dev->tx_queue_len = 1000;
  dev->flags = IFF_BROADCAST | IFF_MULTICAST;
  memset(dev->broadcast, 0xff, ETH_ALEN);
}

struct net_device *alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs) {
  return alloc_netdev_mqs(sizeof_priv, "eth%d", NET_NAME_UNKNOWN, ether_setup, txqs, rxqs);
}

int eth_validate_addr(struct net_device *dev) {
  return is_valid_ether_addr(dev->address) ? 0 : -EADDRNOTAVAIL;
}

int eth_prepare_mac_addr_change(struct net_device *dev, void *p) {
  const struct sockaddr_hw *addr = (const struct sockaddr_hw *)p;
  if (!(dev->priv_flags & 0x8000) && netif_running(dev)) return -EBUSY;
  if (!is_valid_ether_addr((const u8 *)addr->sa_data)) return -EADDRNOTAVAIL;
  return 0;
}

void eth_commit_mac_addr_change(struct net_device *dev, void *p) {
  memcpy(dev->address, ((const struct sockaddr_hw *)p)->sa_data, ETH_ALEN);
}

int eth_mac_addr(struct net_device *dev, void *p) {
  int ret = eth_prepare_mac_addr_change(dev, p);
  if (ret < 0) return ret;
  eth_commit_mac_addr_change(dev, p);
  return 0;
}

int sysfs_format_mac(char *buf, const unsigned char *addr, int len) {
  return scnprintf(buf, 4096, "%*phC\n", len, addr);
}

int eth_platform_get_mac_address(struct device *dev, u8 *mac_addr) { return -ENODEV; }
