// Ethernet framing: the classification of received frames, and the
// header a sender builds or caches.
#include "net/etherdevice.h"
#include "net/packet_type.h"
#include "net/skbuff.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"

namespace {

const u8 own[6] = {0x02, 0, 0, 0, 0, 1};
const u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const u8 mcast[6] = {0x01, 0, 0x5e, 0, 0, 1};
const u8 other[6] = {0x02, 0, 0, 0, 0, 2};
const u8 upper[6] = {0x02, 0, 0, 0, 0, 3};  // differs from own only in the mask bits

struct net_device *eth_dev() {
  static struct net_device *dev;
  if (!dev) {
    dev = alloc_etherdev_mqs(0, 1, 1);
    memcpy(dev->address, own, 6);
    dev->upper_addr_mask[5] = 0x02;
  }
  return dev;
}

// The frame classification table: destination, type/length field, first
// payload bytes, frame length; expected protocol, packet kind, GRO skip.
void t_type_trans(struct ktest *t) {
  struct net_device *dev = eth_dev();
  KT_EXPECT_STREQ(t, dev->name, "eth%d");
  KT_EXPECT_EQ(t, dev->name_assign_type, NET_NAME_UNKNOWN);
  KT_EXPECT_EQ(t, dev->header_ops == &eth_header_ops, true);
  struct row {
    const u8 *dst;
    u16 type;
    u16 payload;
    unsigned int len;
    u16 proto;
    u8 pkttype, skip_gro;
  } rows[] = {
      {own, 0x0800, 0, 60, 0x0800, PACKET_HOST, 0},
      {bcast, 0x0806, 0, 60, 0x0806, PACKET_BROADCAST, 1},
      {mcast, 0x86dd, 0, 60, 0x86dd, PACKET_MULTICAST, 1},
      {other, 0x0800, 0, 60, 0x0800, PACKET_OTHERHOST, 1},
      {upper, 0x0800, 0, 60, 0x0800, PACKET_OTHERHOST, 0},
      {own, 0x0600, 0, 60, 0x0600, PACKET_HOST, 0},      // the smallest type
      {own, 0x05ff, 0xffff, 60, ETH_P_802_3, PACKET_HOST, 0},
      {own, 0x002e, 0xaaaa, 60, ETH_P_802_2, PACKET_HOST, 0},
      {own, 0x0010, 0, 14, ETH_P_802_2, PACKET_HOST, 0},  // nothing after the header
  };
  for (const row &r : rows) {
    struct skbuff *skb = alloc_skb(128, GFP_KERNEL);
    KT_ASSERT_TRUE(t, skb != nullptr);
    u8 *p = skb_put(skb, r.len);
    memset(p, 0, r.len);
    memcpy(p, r.dst, 6);
    memcpy(p + 6, other, 6);
    p[12] = (u8)(r.type >> 8);
    p[13] = (u8)r.type;
    if (r.len > 15) {
      p[14] = (u8)(r.payload >> 8);
      p[15] = (u8)r.payload;
    }
    __be16 proto = eth_type_trans(skb, dev);
    KT_EXPECT_EQ(t, proto, eth_proto(r.proto));
    KT_EXPECT_EQ(t, skb->pkttype, r.pkttype);
    KT_EXPECT_EQ(t, skb->skip_gro, r.skip_gro);
    KT_EXPECT_EQ(t, skb->len, r.len - 14);
    KT_EXPECT_TRUE(t, skb->dev == dev && skb_mac_header(skb) == p);
    u8 src[6];
    KT_EXPECT_EQ(t, eth_header_parse(skb, src), 6);
    KT_EXPECT_EQ(t, memcmp(src, other, 6), 0);
    kfree_skb(skb);
  }
}

// Building: an 802.3 type writes the length, a missing destination is
// incomplete (-14) unless the device needs no resolution; the cache skips
// 802.3 frames and publishes 14 for the rest.
void t_header(struct ktest *t) {
  struct net_device *dev = eth_dev();
  struct skbuff *skb = alloc_skb(128, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb_reserve(skb, 64);
  KT_EXPECT_EQ(t, eth_header(skb, dev, ETH_P_802_2, other, nullptr, 100), 14);
  KT_EXPECT_EQ(t, skb->data[12] * 256 + skb->data[13], 100);
  KT_EXPECT_EQ(t, memcmp(skb->data + 6, own, 6), 0);
  KT_EXPECT_EQ(t, eth_header(skb, dev, 0x0800, nullptr, nullptr, 0), -14);
  dev->flags |= IFF_NOARP;
  KT_EXPECT_EQ(t, eth_header(skb, dev, 0x0800, nullptr, nullptr, 0), 14);
  KT_EXPECT_TRUE(t, is_zero_ether_addr(skb->data));
  dev->flags &= ~IFF_NOARP;
  kfree_skb(skb);

  struct hh_cache hh = {};
  KT_EXPECT_EQ(t, eth_header_cache_fill(other, &hh, dev, eth_proto(ETH_P_802_3)), -1);
  KT_EXPECT_EQ(t, hh.hh_len, 0u);
  KT_EXPECT_EQ(t, eth_header_cache_fill(other, &hh, dev, eth_proto(0x0800)), 0);
  KT_EXPECT_EQ(t, hh.hh_len, 14u);
  KT_EXPECT_EQ(t, memcmp(hh.hh_data + 2, other, 6), 0);
  eth_header_cache_update(&hh, dev, bcast);
  KT_EXPECT_EQ(t, memcmp(hh.hh_data + 2, bcast, 6), 0);
  KT_EXPECT_EQ(t, memcmp(hh.hh_data + 8, own, 6), 0);
}

// Address changes: an invalid address -99; a running device that does not
// allow live changes -16.
void t_mac_change(struct ktest *t) {
  struct net_device *dev = eth_dev();
  struct sockaddr_hw sa = {};
  memcpy(sa.sa_data, mcast, 6);
  KT_EXPECT_EQ(t, eth_mac_addr(dev, &sa), -EADDRNOTAVAIL);
  memcpy(sa.sa_data, other, 6);
  set_bit(LINK_RUNNING, &dev->link_state_bits);
  KT_EXPECT_EQ(t, eth_mac_addr(dev, &sa), -EBUSY);
  clear_bit(LINK_RUNNING, &dev->link_state_bits);
  KT_EXPECT_EQ(t, eth_mac_addr(dev, &sa), 0);
  KT_EXPECT_EQ(t, memcmp(dev->address, other, 6), 0);
  memcpy(dev->address, own, 6);
  char buf[4096];
  KT_EXPECT_EQ(t, sysfs_format_mac(buf, own, 6), 18);
  KT_EXPECT_STREQ(t, buf, "02:00:00:00:00:01\n");
}

const struct ktest_case eth_cases[] = {
    KTEST_CASE(t_type_trans),
    KTEST_CASE(t_header),
    KTEST_CASE(t_mac_change),
};

} // namespace

KTEST_SUITE(ethernet, eth_cases);
