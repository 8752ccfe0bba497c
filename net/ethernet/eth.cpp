// Ethernet framing: what protocol a received frame carries and whom it is
// for, building and caching the 14-byte header, the defaults of an
// Ethernet device, receive offload of Ethernet frames inside tunnels, the
// header length drivers copy, and the address helpers of drivers.
#include "net/etherdevice.h"
#include "net/flow_dissector.h"
#include "net/gro.h"
#include "net/neighbour.h"
#include "net/packet_type.h"
#include "net/skbuff.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/nvmem.h"
#include "nolvo/rcupdate.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

namespace {
// Received frames go through eth_type_trans, which records the link header, strips it and returns
// the protocol in network byte order for the caller to dispatch on. On transmit, eth_header or a
// cached copy of the header is reached through eth_header_ops, which ether_setup installs on
// devices made by alloc_etherdev_mqs. Both directions use dev->address, which eth_mac_addr changes
// by a check followed by a commit. Tunnelled Ethernet enters through eth_packet_offload,
// registered at boot, and moves on to the handler of the inner type.
u16 word_at(const u8 *p, int i) { return (u16)(p[i] << 8 | p[i + 1]); }
} // namespace

__be16 eth_type_trans(struct skbuff *skb, struct net_device *dev) {
  skb->dev = dev;
  skb_reset_mac_header(skb);
  const u8 *eth = skb->data;
  if (skb->len >= ETH_HLEN) {
    // The pull only advances the data pointer, so the 14 header bytes must all lie in the linear
    // part, which is len minus paged_len.
    BUG_ON(skb->len - ETH_HLEN < skb->paged_len);
    __skb_pull(skb, ETH_HLEN);
  }
  // pkttype is written only on a mismatch; a frame for the device's own address keeps the value
  // the buffer arrived with.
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
  // Types start at 0x0600, so the high byte alone decides: 0x0600 is returned as a type, while
  // 0x05ff counts as a length.
  if (eth[12] >= 6) return proto;
  // An 802.3 length: raw 802.3 frames start with 0xffff, the rest are LLC.
  u8 two[2];
  // data differs from eth only once the header has been pulled. A bare 14-byte frame has no
  // payload to copy, so it falls through to 802.2.
  if (skb->data != eth && !skb_copy_bits(skb, 0, two, 2) && two[0] == 0xff && two[1] == 0xff)
    return eth_proto(ETH_P_802_3);
  return eth_proto(ETH_P_802_2);
}

// Returns the header length, negated when the destination is still unknown. Even then the header
// has been pushed, with type and source filled in.
int eth_header(struct skbuff *skb, struct net_device *dev, unsigned short type, const void *daddr,
               const void *saddr, unsigned int len) {
  struct ethhdr *eth = (struct ethhdr *)skb_push(skb, ETH_HLEN);
  // For the two 802.3 kinds the field carries the payload length instead of a type, so len matters
  // only there.
  u16 field = (type == ETH_P_802_3 || type == ETH_P_802_2) ? (u16)len : type;
  eth->h_proto = eth_proto(field);
  memcpy(eth->h_source, saddr ? saddr : dev->address, ETH_ALEN);
  if (daddr) {
    memcpy(eth->h_dest, daddr, ETH_ALEN);
    return ETH_HLEN;
  }
  // These devices need no address resolution, so a zero destination counts as complete.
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
  // An 802.3 header holds the length of its own frame, so one cached copy cannot serve several
  // frames.
  if (type == eth_proto(ETH_P_802_3)) return -1;
  // The header is right-aligned in its HH_DATA_MOD block: with a block of 16 it fills bytes 2 to
  // 15.
  struct ethhdr *eth = (struct ethhdr *)(hh->hh_data + HH_DATA_MOD - ETH_HLEN);
  eth->h_proto = type;
  memcpy(eth->h_source, dev->address, ETH_ALEN);
  memcpy(eth->h_dest, haddr, ETH_ALEN);
  // Readers that see the length see the header.
  __atomic_store_n(&hh->hh_len, ETH_HLEN, __ATOMIC_RELEASE);
  return 0;
}

void eth_header_cache_update(struct hh_cache *hh, const struct net_device *dev, const unsigned char *haddr) {
  // The destination comes first in the header, so only those six bytes change; source, type and
  // hh_len stay as the fill left them.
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

// Runs as the setup callback of alloc_netdev_mqs, so a driver can override these defaults
// afterwards. It sets no device address.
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

// Changes nothing itself, so a caller can still back out before the commit. The 0x8000 flag lets a
// running device through.
int eth_prepare_mac_addr_change(struct net_device *dev, void *p) {
  const struct sockaddr_hw *addr = (const struct sockaddr_hw *)p;
  if (!(dev->priv_flags & 0x8000) && netif_running(dev)) return -EBUSY;
  if (!is_valid_ether_addr((const u8 *)addr->sa_data)) return -EADDRNOTAVAIL;
  return 0;
}

// Does no checking of its own and relies on eth_prepare_mac_addr_change having accepted the same
// address.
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
  // buf must hold 4096 bytes. Six address bytes give 17 characters plus the newline, so 18 is
  // returned.
  return scnprintf(buf, 4096, "%*phC\n", len, addr);
}

// This platform has no built-in address to give.
int eth_platform_get_mac_address(struct device *dev, u8 *mac_addr) { return -ENODEV; }

int nvmem_get_mac_address(struct device *dev, void *addrbuf) {
  struct nvmem_cell_entry *cell = nvmem_cell_get(dev, "mac-address");
  if (IS_ERR(cell)) return (int)PTR_ERR(cell);
  size_t len = 0;
  u8 *mac = (u8 *)nvmem_cell_read(cell, &len);
  // The cell can be released here because the read returned a separate buffer, which this function
  // frees below.
  nvmem_cell_put(cell);
  if (IS_ERR(mac)) return (int)PTR_ERR(mac);
  int err = 0;
  // addrbuf is written only on success, so a caller's earlier address survives a failure.
  if (len != ETH_ALEN || !is_valid_ether_addr(mac))
    err = -EINVAL;
  else
    memcpy(addrbuf, mac, ETH_ALEN);
  kfree(mac);
  return err;
}

// For IPv4 with a 32-byte TCP header the result is 14 + 20 + 32 = 66.
u32 eth_get_headlen(const struct net_device *dev, const void *data, u32 len) {
  if (len < ETH_HLEN) return len;
  const struct ethhdr *eth = (const struct ethhdr *)data;
  struct flow_key_set_basic keys;
  memset(&keys, 0, sizeof(keys));
  // When dissection stops early, the headers parsed so far still count, with the Ethernet header
  // as the minimum.
  if (!__skb_flow_dissect(dev ? dev_net(dev) : nullptr, nullptr, &flow_keys_basic_dissector, &keys, data,
                          eth->h_proto, ETH_HLEN, (int)len, FLOW_DISSECTOR_F_PARSE_1ST_FRAG))
    return keys.control.thoff > ETH_HLEN ? keys.control.thoff : ETH_HLEN;
  u32 end = skb_get_payload_offset(nullptr, data, &keys, (int)len);
  // Headers may claim more than the buffer holds, so the result is capped at len.
  return end < len ? end : len;
}

// ---- receive offload ------------------------------------------------------------------------------

struct skbuff *eth_gro_receive(struct list_head *head, struct skbuff *skb) {
  // The shared helper gets the header size and the offset of the type field: a frame at parse
  // offset 8 hands its payload on at 22.
  return gro_receive_link_header(head, skb, ETH_HLEN, 12);
}

int eth_gro_complete(struct skbuff *skb, int nhoff) {
  __be16 type;
  memcpy(&type, skb->data + nhoff + 12, 2);
  // nhoff counts from skb->data but inner_mac_off from skb->head, hence the added distance between
  // them.
  if (skb->encapsulated) skb->inner_mac_off = (u16)(skb->data - skb->head + nhoff);
  // -ENOSYS is the result when no offload is registered for the inner type.
  return gro_complete_by_type(type, skb, nhoff + (int)ETH_HLEN, -ENOSYS);
}

namespace {

// Ethernet frames carried inside tunnels (transparent Ethernet bridging).
struct packet_offload eth_packet_offload = {eth_proto(ETH_P_TEB), 10, nullptr, eth_gro_receive, eth_gro_complete, {}};

int __init eth_offload_init(void) {
  dev_add_offload(&eth_packet_offload);
  return 0;
}

} // namespace

fs_initcall(eth_offload_init);
