// Ethernet framing: the classification of received frames, the header a
// sender builds or caches, address changes and the address held in
// non-volatile memory, the header length drivers copy, and receive offload
// of Ethernet frames inside tunnels.
#include "net/etherdevice.h"
#include "net/gro.h"
#include "net/packet_type.h"
#include "net/skbuff.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/nvmem.h"
#include "nolvo/string.h"
#include "../../../drivers/base/tests/device_fixture.h"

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

// The "mac-address" cell of a device's non-volatile memory: a valid
// address is copied; a multicast one, a cell of the wrong size or no cell
// at all is refused and leaves the buffer alone.
u8 nvmem_bytes[16];
int nvmem_ram_read(void *, unsigned int off, void *val, size_t bytes) {
  if (off + bytes > sizeof(nvmem_bytes)) return -EIO;
  memcpy(val, nvmem_bytes + off, bytes);
  return 0;
}

void t_nvmem_address(struct ktest *t) {
  static const struct nvmem_cell_description cells[] = {
      {"good", 0, 6, 0, 0}, {"multi", 6, 6, 0, 0}, {"short", 12, 4, 0, 0}};
  struct nvmem_cell_table_entry table = {"ktethnv", cells, 3, {}};
  nvmem_add_cell_table(&table);
  struct nvmem_cell_lookup_entry lookups[] = {
      {"ktethnv", "good", "kteth-good", "mac-address", {}},
      {"ktethnv", "multi", "kteth-multi", "mac-address", {}},
      {"ktethnv", "short", "kteth-short", "mac-address", {}},
  };
  nvmem_add_cell_lookups(lookups, 3);
  const u8 good[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  memcpy(nvmem_bytes, good, 6);
  memcpy(nvmem_bytes + 6, mcast, 6);
  struct device_fixture::test_device *provider = device_fixture::test_device_new();
  dev_set_name(&provider->dev, "ktethnvp");
  device_register(&provider->dev);
  struct nvmem_provider_config cfg = {};
  cfg.dev = &provider->dev;
  cfg.name = "ktethnv";
  cfg.id = -1;
  cfg.read_only = true;
  cfg.reg_read = nvmem_ram_read;
  cfg.size = sizeof(nvmem_bytes);
  struct nvmem_provider *nv = nvmem_register(&cfg);
  KT_ASSERT_TRUE(t, !IS_ERR(nv));
  static const struct {
    const char *consumer;
    int result;
  } cases[] = {{"kteth-good", 0}, {"kteth-multi", -EINVAL}, {"kteth-short", -EINVAL}, {"kteth-none", -ENOENT}};
  for (const auto &c : cases) {
    struct device_fixture::test_device *d = device_fixture::test_device_new();
    dev_set_name(&d->dev, "%s", c.consumer);
    device_register(&d->dev);
    u8 mac[6];
    memset(mac, 0xee, 6);
    if (!KT_EXPECT_EQ(t, nvmem_get_mac_address(&d->dev, mac), c.result)) KT_FAIL(t, "%s", c.consumer);
    const u8 untouched[6] = {0xee, 0xee, 0xee, 0xee, 0xee, 0xee};
    KT_EXPECT_EQ(t, memcmp(mac, c.result ? untouched : good, 6), 0);
    device_unregister(&d->dev);
  }
  nvmem_unregister(nv);
  device_unregister(&provider->dev);
  nvmem_del_cell_lookups(lookups, 3);
  nvmem_del_cell_table(&table);
  u8 mac[6];
  KT_EXPECT_EQ(t, eth_platform_get_mac_address(nullptr, mac), -ENODEV);
}

// Frames of len bytes: Ethernet, then IPv4 with a TCP header of doff words
// or UDP, or another type; the head a driver copies.
void t_headlen(struct ktest *t) {
  struct row {
    u16 type;
    u8 ip_proto;  // 0: not IPv4
    u8 doff;
    u32 len;
    u32 want;
  } rows[] = {
      {0x0800, 6, 5, 154, 54},  {0x0800, 6, 8, 154, 66}, {0x0800, 17, 0, 100, 42}, {0x0800, 6, 5, 50, 50},
      {0x88b5, 0, 0, 100, 14},  {0x0800, 6, 5, 10, 10},  {0x0800, 6, 5, 20, 14},
  };
  static u8 frame[160];
  for (const auto &r : rows) {
    memset(frame, 0, sizeof(frame));
    memcpy(frame, own, 6);
    memcpy(frame + 6, other, 6);
    frame[12] = (u8)(r.type >> 8);
    frame[13] = (u8)r.type;
    if (r.ip_proto) {
      u8 *ip = frame + 14;
      ip[0] = 0x45;
      ip[3] = (u8)(r.len - 14);
      ip[8] = 64;
      ip[9] = r.ip_proto;
      ip[12] = 10, ip[15] = 1, ip[16] = 10, ip[19] = 2;
      if (r.ip_proto == 6) ip[20 + 12] = (u8)(r.doff << 4);
    }
    if (!KT_EXPECT_EQ(t, eth_get_headlen(eth_dev(), frame, r.len), r.want))
      KT_FAIL(t, "type %#x proto %u doff %u len %u", r.type, r.ip_proto, r.doff, r.len);
  }
}

// ---- receive offload: Ethernet inside a tunnel ----

constexpr u16 INNER_TYPE = 0x88b5;
struct inner_seen {
  unsigned int calls;
  int parse_off;
  unsigned int depth;
  int complete_off;
} inner;

struct skbuff *inner_receive(struct list_head *, struct skbuff *skb) {
  inner.calls++;
  inner.parse_off = gro_cb_of(skb)->parse_off;
  inner.depth = gro_cb_of(skb)->gro_depth;
  return nullptr;
}
int inner_complete(struct skbuff *, int nhoff) {
  inner.complete_off = nhoff;
  return 77;
}

// A buffer of a tunnel header of 8 bytes, then an Ethernet frame of the
// type from `src`, with the parse offset at the Ethernet header.
struct skbuff *tunnelled(u16 type, const u8 *src, unsigned int depth) {
  struct skbuff *skb = alloc_skb(128, GFP_KERNEL);
  u8 *d = (u8 *)skb_put(skb, 8 + 14 + 20);
  memset(d, 0, 8 + 14 + 20);
  memcpy(d + 8, own, 6);
  memcpy(d + 14, src, 6);
  d[20] = (u8)(type >> 8);
  d[21] = (u8)type;
  struct gro_cb *cb = gro_cb_of(skb);
  memset(cb, 0, sizeof(*cb));
  cb->parse_off = 8;
  cb->gro_depth = depth & 15;
  cb->maybe_same_flow = 1;
  return skb;
}

void t_gro(struct ktest *t) {
  struct packet_offload *po = gro_find_receive_by_type(eth_proto(ETH_P_TEB));
  KT_ASSERT_TRUE(t, po != nullptr);
  KT_EXPECT_TRUE(t, po->gro_receive_fn == eth_gro_receive && po->gro_complete_fn == eth_gro_complete);
  KT_EXPECT_EQ(t, po->priority, 10);
  static struct packet_offload test_po = {eth_proto(INNER_TYPE), 0, nullptr, inner_receive, inner_complete, {}};
  dev_add_offload(&test_po);

  // Held packets: one of the same link header, one from another source.
  struct list_head held;
  INIT_LIST_HEAD(&held);
  struct skbuff *same = tunnelled(INNER_TYPE, other, 0), *foreign = tunnelled(INNER_TYPE, upper, 0);
  list_add_tail(&same->list_link, &held);
  list_add_tail(&foreign->list_link, &held);
  struct row {
    u16 type;
    unsigned int depth;
    bool descends;
  } rows[] = {{INNER_TYPE, 0, true}, {INNER_TYPE, 13, true}, {INNER_TYPE, 14, false}, {INNER_TYPE, 15, false},
              {0x88b6, 0, false}};
  for (const auto &r : rows) {
    inner = {};
    struct skbuff *skb = tunnelled(r.type, other, r.depth);
    KT_EXPECT_TRUE(t, eth_gro_receive(&held, skb) == nullptr);
    struct gro_cb *cb = gro_cb_of(skb);
    bool ok = KT_EXPECT_EQ(t, inner.calls, r.descends ? 1u : 0u) & KT_EXPECT_EQ(t, cb->no_merge != 0, !r.descends);
    if (r.descends) ok &= KT_EXPECT_EQ(t, inner.parse_off, 22) & KT_EXPECT_EQ(t, inner.depth, r.depth + 1);
    // Never wrapping back to a shallow depth.
    KT_EXPECT_GE(t, (unsigned int)cb->gro_depth, r.depth);
    if (!ok) KT_FAIL(t, "type %#x depth %u", r.type, r.depth);
    kfree_skb(skb);
    if (&r == rows) {
      KT_EXPECT_EQ(t, gro_cb_of(same)->maybe_same_flow, 1);
      KT_EXPECT_EQ(t, gro_cb_of(foreign)->maybe_same_flow, 0);
    }
  }
  // The other type is another link header too.
  KT_EXPECT_EQ(t, gro_cb_of(same)->maybe_same_flow, 0);
  list_del(&same->list_link);
  list_del(&foreign->list_link);
  kfree_skb(same);
  kfree_skb(foreign);

  // A buffer too short for the header is not merged.
  struct skbuff *stub = alloc_skb(64, GFP_KERNEL);
  skb_put(stub, 12);
  memset(gro_cb_of(stub), 0, sizeof(struct gro_cb));
  inner = {};
  eth_gro_receive(&held, stub);
  KT_EXPECT_NE(t, gro_cb_of(stub)->no_merge, 0);
  KT_EXPECT_EQ(t, inner.calls, 0u);
  kfree_skb(stub);

  // Completion: the next layer at offset + 14, and the inner link header
  // recorded for encapsulated packets; -ENOSYS without an offload.
  struct skbuff *skb = tunnelled(INNER_TYPE, other, 0);
  skb->encapsulated = 1;
  KT_EXPECT_EQ(t, eth_gro_complete(skb, 8), 77);
  KT_EXPECT_EQ(t, inner.complete_off, 22);
  KT_EXPECT_EQ(t, (int)skb->inner_mac_off, (int)(skb->data - skb->head) + 8);
  kfree_skb(skb);
  skb = tunnelled(0x88b6, other, 0);
  KT_EXPECT_EQ(t, eth_gro_complete(skb, 8), -ENOSYS);
  kfree_skb(skb);
  dev_remove_offload(&test_po);
}

const struct ktest_case eth_cases[] = {
    KTEST_CASE(t_type_trans),
    KTEST_CASE(t_header),
    KTEST_CASE(t_mac_change),
    KTEST_CASE(t_nvmem_address),
    KTEST_CASE(t_headlen),
    KTEST_CASE(t_gro),
};

} // namespace

KTEST_SUITE(ethernet, eth_cases);
