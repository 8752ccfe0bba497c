// The IP tunnel core: the protocol probe, stripping outer headers, offload
// marks, an outer header sent for a test tunnel device with its counters
// (a locked path MTU clears DF), and the path-MTU check of a bridged
// tunnel with the too-big replies it builds; metadata routes answered in
// the reply direction and filled in by a driver; a route's encapsulation
// taking the packets IPv4 output sends over it.
#include "ipv4_fixture.h"
#include "net/checksum.h"
#include "net/dst_metadata.h"
#include "net/etherdevice.h"
#include "net/ip_tunnels.h"
#include "net/lwtunnel.h"
#include "nolvo/ktest.h"
#include "nolvo/percpu.h"
#include "nolvo/slab.h"

using namespace ipv4_test;
using namespace dev_test;

namespace {

// A buffer holding len bytes at data, the network header at nh_off.
struct skbuff *raw(unsigned int len, int nh_off, const u8 *bytes = nullptr) {
  struct skbuff *skb = alloc_skb(128 + len, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 128);
  u8 *p = skb_put(skb, len);
  if (bytes) memcpy(p, bytes, len);
  else memset(p, 0, len);
  skb_set_network_header(skb, nh_off);
  return skb;
}

void t_parse_protocol(struct ktest *t) {
  const struct {
    u8 first;
    unsigned int len;
    u16 want;
  } rows[] = {{0x45, 20, 0x0800}, {0x45, 19, 0}, {0x60, 40, 0x86dd}, {0x60, 39, 0}, {0x55, 40, 0}};
  for (const auto &r : rows) {
    struct skbuff *skb = raw(r.len, 0);
    KT_ASSERT_TRUE(t, skb != nullptr);
    skb->data[0] = r.first;
    KT_EXPECT_EQ(t, ip_tunnel_parse_protocol(skb), __builtin_bswap16(r.want));
    KT_EXPECT_EQ(t, ip_tunnel_header_ops.parse_protocol(skb), __builtin_bswap16(r.want));
    kfree_skb(skb);
  }
  KT_EXPECT_TRUE(t, ip_tunnel_header_ops.create == nullptr);
}

// Outer headers of 8 bytes before an Ethernet frame or an IP packet.
void t_pull_header(struct ktest *t) {
  const struct {
    u16 inner;
    bool raw;
    u16 eth_type;
    unsigned int len;
    int err;
    u16 protocol;
  } rows[] = {
      {0x6558, false, 0x0800, 8 + 14 + 20, 0, 0x0800},
      {0x6558, false, 0x0050, 8 + 14 + 20, 0, 0x0004},  // a length field: 802.2
      {0x6558, false, 0x0800, 8 + 10, -ENOMEM, 0},       // no room for the Ethernet header
      {0x6558, true, 0x0800, 8 + 10, 0, 0x6558},         // raw: taken as given
      {0x86dd, false, 0, 8 + 40, 0, 0x86dd},
      {0x0800, false, 0, 6, -ENOMEM, 0},                 // not even the outer header
  };
  for (const auto &r : rows) {
    struct skbuff *skb = raw(r.len, 0);
    KT_ASSERT_TRUE(t, skb != nullptr);
    if (r.len >= 8 + 14) {
      skb->data[8 + 12] = (u8)(r.eth_type >> 8);
      skb->data[8 + 13] = (u8)r.eth_type;
    }
    skb->hash = 77;
    skb->hash_is_sw = 1;
    skb->encapsulated = 1;
    int err = __iptunnel_pull_header(skb, 8, __builtin_bswap16(r.inner), r.raw, false);
    KT_EXPECT_EQ(t, err, r.err);
    if (!err) {
      KT_EXPECT_EQ(t, skb->protocol, __builtin_bswap16(r.protocol));
      KT_EXPECT_EQ(t, skb->len, r.len - 8);
      KT_EXPECT_EQ(t, skb->hash, 0u);
      KT_EXPECT_FALSE(t, skb->encapsulated);
    }
    kfree_skb(skb);
  }
  // A segmented packet keeps its own segmentation, not the tunnel's; a layer-4 hash stays.
  struct skbuff *skb = raw(8 + 40, 0);
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb_shinfo(skb)->gso_size = 1000;
  skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4 | SKB_GSO_GRE | SKB_GSO_UDP_TUNNEL_CSUM;
  skb->hash = 5;
  skb->hash_is_l4 = 1;
  KT_EXPECT_EQ(t, __iptunnel_pull_header(skb, 8, __builtin_bswap16(0x0800), false, false), 0);
  KT_EXPECT_EQ(t, skb_shinfo(skb)->gso_type, SKB_GSO_TCPV4);
  KT_EXPECT_EQ(t, skb->hash, 5u);
  kfree_skb(skb);
}

void t_handle_offloads(struct ktest *t) {
  const struct {
    u16 gso_size;
    u8 ip_summed;
    bool encapsulated;
    u8 ip_summed_after;
  } rows[] = {
      {0, CHECKSUM_NONE, false, CHECKSUM_NONE},
      {0, CHECKSUM_COMPLETE, false, CHECKSUM_NONE},
      {0, CHECKSUM_PARTIAL, true, CHECKSUM_PARTIAL},  // the hardware completes the inner checksum
      {1400, CHECKSUM_PARTIAL, true, CHECKSUM_PARTIAL},
  };
  for (const auto &r : rows) {
    struct skbuff *skb = raw(60, 0);
    KT_ASSERT_TRUE(t, skb != nullptr);
    skb_set_transport_header(skb, 20);
    skb_shinfo(skb)->gso_size = r.gso_size;
    skb_shinfo(skb)->gso_type = r.gso_size ? SKB_GSO_TCPV4 : 0;
    skb->ip_summed = r.ip_summed;
    KT_EXPECT_EQ(t, iptunnel_handle_offloads(skb, SKB_GSO_IPXIP4), 0);
    KT_EXPECT_EQ(t, (bool)skb->encapsulated, r.encapsulated);
    KT_EXPECT_EQ(t, skb->ip_summed, r.ip_summed_after);
    KT_EXPECT_EQ(t, skb->inner_network_off, skb->network_off);
    KT_EXPECT_EQ(t, skb->inner_transport_off, skb->transport_off);
    KT_EXPECT_EQ(t, skb_shinfo(skb)->gso_type, r.gso_size ? SKB_GSO_TCPV4 | SKB_GSO_IPXIP4 : 0u);
    kfree_skb(skb);
  }
}

// A test device as the tunnel: its inner packet leaves through an underlay
// route with an outer IPv4 header; a locked path MTU sends it without DF.
void t_xmit(struct ktest *t) {
  struct net_device *under = device_with_address(ip(10, 7, 7, 1), 24);
  KT_ASSERT_TRUE(t, under != nullptr);
  struct net_device *tun = tst_create("tun%d");
  KT_ASSERT_TRUE(t, tun != nullptr);
  tun->tstats = (struct pcpu_sw_netstats *)__alloc_percpu(sizeof(struct pcpu_sw_netstats), 8);
  KT_ASSERT_TRUE(t, tun->tstats != nullptr);
  for (int pass = 0; pass < 2; pass++) {
    bool locked = pass == 1;
    struct ipv4_flow_key fl = {};
    fl.destination = ip(10, 7, 7, 255);
    fl.out_ifindex = under->ifindex;
    struct ipv4_route *rt = ip_route_output_key_hash(&init_net, &fl, nullptr);
    KT_ASSERT_TRUE(t, !IS_ERR(rt));
    rt->mtu_locked = locked;
    packet_shape inner = {ip(10, 9, 0, 1), ip(10, 9, 0, 2)};
    inner.payload = 100;
    struct skbuff *skb = ipv4_packet(tun, inner);
    KT_ASSERT_TRUE(t, skb != nullptr);
    skb->dev = tun;
    KT_EXPECT_EQ(t, iptunnel_handle_offloads(skb, SKB_GSO_IPXIP4), 0);
    skb->inner_network_off = skb->network_off;
    tst(under)->xmit_count = 0;
    iptunnel_xmit(nullptr, rt, skb, ip(10, 7, 7, 1), ip(10, 7, 7, 255), 4, 0x10, 9, __builtin_bswap16(IP_DF), false);
    KT_EXPECT_EQ(t, tst(under)->xmit_count, 1u);
    const u8 *h = tst(under)->last_head;
    // The test device takes frames without a link header: the outer header comes first.
    KT_EXPECT_EQ(t, tst(under)->last_len, 20u + 120);
    KT_EXPECT_EQ(t, h[0], 0x45);
    KT_EXPECT_EQ(t, h[1], 0x10);
    KT_EXPECT_EQ(t, h[6], locked ? 0 : 0x40);
    KT_EXPECT_EQ(t, h[8], 9);
    KT_EXPECT_EQ(t, h[9], 4);
  }
  struct rtnl_link_stats64 st = {};
  ip_tunnel_get_stats64(tun, &st);
  KT_EXPECT_EQ(t, st.tx_packets, 2ull);
  KT_EXPECT_EQ(t, st.tx_bytes, 240ull);
  free_percpu(tun->tstats);
  tun->tstats = nullptr;
  tst_destroy(tun);
  tst_destroy(under);
}

// ---- the path-MTU check ----

unsigned int learned;
void record_pmtu(struct route_dst *, struct sock *, struct skbuff *, u32 mtu, bool) { learned = mtu; }
unsigned int path_mtu(const struct route_dst *) { return 1450; }

struct pmtu_row {
  const char *name;
  bool v6;
  unsigned int len;  // from the network header
  u16 frag_off;
  u32 saddr, daddr;
  u8 protocol, icmp_type;
  int headroom;
  u8 pkttype;
  bool reply;
  int want;         // 0, or -1 for "a reply"
  unsigned int learn;
};

const pmtu_row pmtu_rows[] = {
    {"df from 10.0.0.1", false, 1500, 0x4000, 0x0a000001, 0x0a000002, 17, 0, 50, PACKET_OTHERHOST, true, -1, 1400},
    {"fits", false, 1400, 0x4000, 0x0a000001, 0x0a000002, 17, 0, 50, PACKET_OTHERHOST, true, 0, 0},
    {"no df", false, 1500, 0, 0x0a000001, 0x0a000002, 17, 0, 50, PACKET_OTHERHOST, true, 0, 1400},
    {"to broadcast", false, 1500, 0x4000, 0x0a000001, 0xffffffff, 17, 0, 50, PACKET_OTHERHOST, true, 0, 1400},
    {"from loopback", false, 1500, 0x4000, 0x7f000001, 0x0a000002, 17, 0, 50, PACKET_OTHERHOST, true, 0, 1400},
    {"icmp error", false, 1500, 0x4000, 0x0a000001, 0x0a000002, 1, 3, 50, PACKET_OTHERHOST, true, 0, 1400},
    {"icmp echo", false, 1500, 0x4000, 0x0a000001, 0x0a000002, 1, 8, 50, PACKET_OTHERHOST, true, -1, 1400},
    {"to this host", false, 1500, 0x4000, 0x0a000001, 0x0a000002, 17, 0, 50, PACKET_HOST, true, 0, 1400},
    {"no reply asked", false, 1500, 0x4000, 0x0a000001, 0x0a000002, 17, 0, 50, PACKET_OTHERHOST, false, 0, 1400},
    {"below 576", false, 1500, 0x4000, 0x0a000001, 0x0a000002, 17, 0, 1000, PACKET_OTHERHOST, true, 0, 450},
    {"ipv6", true, 1500, 0, 0x20010db8, 0x20010db8, 17, 0, 50, PACKET_OTHERHOST, true, -1, 1400},
    {"ipv6 below 1280", true, 1500, 0, 0x20010db8, 0x20010db8, 17, 0, 200, PACKET_OTHERHOST, true, 0, 1250},
    {"ipv6 icmp error", true, 1500, 0, 0x20010db8, 0x20010db8, 58, 1, 50, PACKET_OTHERHOST, true, 0, 1400},
};

const u8 MAC_A[6] = {2, 0, 0, 0, 0, 0xa}, MAC_B[6] = {2, 0, 0, 0, 0, 0xb};

struct skbuff *bridged_packet(const pmtu_row &r) {
  struct skbuff *skb = raw(14 + r.len, 14);
  if (!skb) return nullptr;
  u8 *p = skb->data;
  memcpy(p, MAC_B, 6);
  memcpy(p + 6, MAC_A, 6);
  p[12] = r.v6 ? 0x86 : 0x08;
  p[13] = r.v6 ? 0xdd : 0x00;
  skb_reset_mac_header(skb);
  u8 *nh = p + 14;
  if (r.v6) {
    nh[0] = 0x60;
    nh[4] = (u8)((r.len - 40) >> 8);
    nh[5] = (u8)(r.len - 40);
    nh[6] = r.protocol;
    nh[7] = 33;
    __be32 pre = __builtin_bswap32(r.saddr);
    memcpy(nh + 8, &pre, 4);
    nh[23] = 1;
    memcpy(nh + 24, &pre, 4);
    nh[39] = 2;
    nh[40] = r.icmp_type;
  } else {
    auto *iph = (struct ipv4_header *)nh;
    iph->ver_ihl = 0x45;
    iph->tot_len = __builtin_bswap16((u16)r.len);
    iph->frag_off = __builtin_bswap16(r.frag_off);
    iph->ttl = 33;
    iph->protocol = r.protocol;
    iph->saddr = __builtin_bswap32(r.saddr);
    iph->daddr = __builtin_bswap32(r.daddr);
    ip_send_check(iph);
    nh[20] = r.icmp_type;
  }
  skb->protocol = __builtin_bswap16(r.v6 ? 0x86dd : 0x0800);
  return skb;
}

void t_check_pmtu(struct ktest *t) {
  static struct route_dst_ops encap_ops = {}, own_ops = {};
  encap_ops.mtu = path_mtu;
  own_ops.update_pmtu = record_pmtu;
  struct route_dst encap = {}, own = {};
  encap.ops = &encap_ops;
  own.ops = &own_ops;
  atomic_set(&own.refcnt, 1);
  for (const pmtu_row &r : pmtu_rows) {
    struct skbuff *skb = bridged_packet(r);
    KT_ASSERT_TRUE(t, skb != nullptr);
    skb->pkttype = r.pkttype;
    skb_dst_set_noref(skb, &own);
    learned = 0;
    int fails = t->failures;
    int got = skb_tunnel_check_pmtu(skb, &encap, r.headroom, r.reply);
    KT_EXPECT_EQ(t, learned, r.learn);
    if (r.want == 0) {
      KT_EXPECT_EQ(t, got, 0);
    } else if (!r.v6) {
      // ICMP fragmentation needed, back to the sender, at most 576 bytes of IP.
      KT_EXPECT_EQ(t, got, (int)skb->len);
      KT_EXPECT_LE(t, skb->len - 14, 576u);
      const u8 *p = skb->data;
      KT_EXPECT_MEMEQ(t, p, MAC_A, 6);
      KT_EXPECT_MEMEQ(t, p + 6, MAC_B, 6);
      const auto *iph = (const struct ipv4_header *)(p + 14);
      KT_EXPECT_EQ(t, iph->daddr, __builtin_bswap32(r.saddr));
      KT_EXPECT_EQ(t, iph->protocol, 1);
      KT_EXPECT_EQ(t, iph->ttl, 33);
      KT_EXPECT_EQ(t, __builtin_bswap16(iph->tot_len), skb->len - 14);
      KT_EXPECT_EQ(t, csum_fold(csum_partial(iph, 20, 0)), 0);
      const u8 *icmp = p + 34;
      KT_EXPECT_EQ(t, icmp[0], 3);
      KT_EXPECT_EQ(t, icmp[1], 4);
      KT_EXPECT_EQ(t, icmp[6] << 8 | icmp[7], (int)r.learn);
      KT_EXPECT_EQ(t, csum_fold(csum_partial(icmp, (int)skb->len - 34, 0)), 0);
    } else {
      // ICMPv6 packet too big within 1280 bytes, checksummed over the pseudo-header.
      KT_EXPECT_EQ(t, got, (int)skb->len);
      KT_EXPECT_LE(t, skb->len - 14, 1280u);
      const u8 *ip6 = skb->data + 14;
      KT_EXPECT_EQ(t, ip6[6], 58);
      KT_EXPECT_EQ(t, ip6[23], 2);  // from the packet's destination
      KT_EXPECT_EQ(t, ip6[39], 1);  // to its source
      const u8 *icmp6 = ip6 + 40;
      u32 len = skb->len - 54;
      KT_EXPECT_EQ(t, icmp6[0], 2);
      KT_EXPECT_EQ(t, (u32)(icmp6[4] << 24 | icmp6[5] << 16 | icmp6[6] << 8 | icmp6[7]), r.learn);
      KT_EXPECT_EQ(t, csum_ipv6_magic(ip6 + 8, ip6 + 24, len, 58, csum_partial(icmp6, (int)len, 0)), 0);
    }
    if (t->failures != fails) KT_FAIL(t, "in row \"%s\"", r.name);
    skb_dst_set(skb, nullptr);
    kfree_skb(skb);
  }
}

// A segmented packet fits when each of its segments does, headers of an
// encapsulated one counted to its inner transport header: an IPv4 packet
// carrying GRE (4 bytes), an inner IPv4 header and TCP (20 each) in
// segments of 1340 bytes makes 1404-byte segments.
void t_check_pmtu_segmented(struct ktest *t) {
  static struct route_dst_ops encap_ops = {}, own_ops = {};
  encap_ops.mtu = path_mtu;
  own_ops.update_pmtu = record_pmtu;
  struct route_dst encap = {}, own = {};
  encap.ops = &encap_ops;
  own.ops = &own_ops;
  atomic_set(&own.refcnt, 1);
  const struct {
    int headroom;  // path MTU 1450 less this
    unsigned int learn;
  } rows[] = {{50, 1400}, {46, 0}};
  for (const auto &r : rows) {
    struct skbuff *skb = raw(14 + 64, 14);
    KT_ASSERT_TRUE(t, skb != nullptr);
    u8 *nh = skb->data + 14;
    nh[0] = 0x45;
    nh[24] = 0x45;
    nh[24 + 8] = 64;          // the inner TTL, where a plain TCP header would have its data offset
    nh[44 + 12] = 5 << 4;     // the inner TCP header is 20 bytes
    skb->protocol = __builtin_bswap16(0x0800);
    skb->pkttype = PACKET_OTHERHOST;
    skb_set_transport_header(skb, 14 + 20);
    skb->inner_network_off = (u16)(skb->network_off + 24);
    skb->inner_transport_off = (u16)(skb->network_off + 44);
    skb->encapsulated = 1;
    skb_shinfo(skb)->gso_size = 1340;
    skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4 | SKB_GSO_GRE;
    skb_dst_set_noref(skb, &own);
    learned = 0;
    KT_EXPECT_EQ(t, skb_tunnel_check_pmtu(skb, &encap, r.headroom, false), 0);
    KT_EXPECT_EQ(t, learned, r.learn);
    skb_shinfo(skb)->gso_size = 0;
    skb_dst_set(skb, nullptr);
    kfree_skb(skb);
  }
}

// ---- metadata routes ----

int fills;
int fill_md(struct net_device *, struct skbuff *) { return ++fills; }
const struct netdev_driver_ops md_ops = {.ndo_fill_metadata_dst = fill_md};

// Received metadata answered in the reply direction; a driver filling the
// metadata of a buffer's route works on a private copy.
void t_metadata(struct ktest *t) {
  KT_EXPECT_TRUE(t, iptunnel_metadata_reply(nullptr, GFP_KERNEL) == nullptr);
  struct metadata_dst *rx = metadata_dst_alloc(8, METADATA_IP_TUNNEL, GFP_KERNEL);
  KT_ASSERT_TRUE(t, rx != nullptr);
  KT_EXPECT_EQ(t, rx->dst.flags, (u16)(DST_METADATA | DST_NOCOUNT));
  struct tunnel_metadata *info = &rx->u.tun_info;
  info->key.tun_id = __builtin_bswap64(42);
  info->key.u.ipv4.src = ip(10, 0, 0, 1);
  info->key.u.ipv4.dst = ip(10, 0, 0, 2);
  info->key.tun_flags = tunnel_flag(TUNNEL_KEY | TUNNEL_VXLAN_OPT);
  info->options_len = 4;
  memcpy(ip_tunnel_info_opts(info), "\x01\x02\x03\x04", 4);
  struct metadata_dst *reply = iptunnel_metadata_reply(rx, GFP_KERNEL);
  KT_ASSERT_TRUE(t, reply != nullptr);
  const struct tunnel_metadata *r = &reply->u.tun_info;
  KT_EXPECT_EQ(t, r->key.tun_id, info->key.tun_id);
  KT_EXPECT_EQ(t, r->key.u.ipv4.dst, ip(10, 0, 0, 1));
  KT_EXPECT_EQ(t, r->key.u.ipv4.src, 0u);
  KT_EXPECT_EQ(t, r->key.tun_flags, info->key.tun_flags);
  KT_EXPECT_EQ(t, r->mode, IP_TUNNEL_INFO_TX);
  KT_EXPECT_MEMEQ(t, ip_tunnel_info_opts(r), "\x01\x02\x03\x04", 4);
  KT_EXPECT_TRUE(t, iptunnel_metadata_reply(reply, GFP_KERNEL) == nullptr);  // already for transmit

  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  const struct netdev_driver_ops *saved = dev->driver_ops;
  struct skbuff *skb = tst_frame(dev, 0x0800, 64);
  KT_ASSERT_TRUE(t, skb != nullptr);
  KT_EXPECT_EQ(t, dev_fill_metadata_dst(dev, skb), -EINVAL);  // the driver has no such operation
  dev->driver_ops = &md_ops;
  KT_EXPECT_EQ(t, dev_fill_metadata_dst(dev, skb), -ENOMEM);  // no metadata route
  skb_dst_set(skb, &rx->dst);
  KT_EXPECT_EQ(t, dev_fill_metadata_dst(dev, skb), -EINVAL);  // received, not for transmit
  dst_hold(&reply->dst);
  skb_dst_drop(skb);
  skb_dst_set(skb, &reply->dst);
  fills = 0;
  KT_EXPECT_EQ(t, dev_fill_metadata_dst(dev, skb), 1);
  KT_EXPECT_TRUE(t, skb_dst(skb) != &reply->dst);  // the shared route was copied
  KT_EXPECT_EQ(t, skb_tunnel_info(skb)->key.u.ipv4.dst, ip(10, 0, 0, 1));
  KT_EXPECT_EQ(t, atomic_read(&reply->dst.refcnt), 1);
  dev->driver_ops = saved;
  kfree_skb(skb);
  dst_release(&reply->dst);
  synchronize_rcu();
  rcu_barrier();
  tst_destroy(dev);
}

// ---- a route's encapsulation taking its packets ----

int taken;
int take_xmit(struct skbuff *skb) {
  taken++;
  kfree_skb(skb);
  return LWTUNNEL_XMIT_DONE;
}
int build_taker(struct net_namespace *, struct nlattr *, unsigned int, const void *, struct tunnel_state **ts,
                struct netlink_extended_ack *) {
  struct tunnel_state *lws = lwtunnel_state_alloc(0);
  if (!lws) return -ENOMEM;
  lws->type = LWTUNNEL_ENCAP_RPL;
  lws->flags = LWTUNNEL_STATE_XMIT_REDIRECT;
  *ts = lws;
  return 0;
}
const struct tunnel_encap_ops taker_ops = {build_taker, nullptr, nullptr, nullptr, nullptr,
                                           nullptr,     nullptr, take_xmit, nullptr};

// A route whose encapsulation redirects transmission: IPv4 output hands the
// packet to the kind instead of the neighbour; other routes are untouched.
void t_route_xmit_redirect(struct ktest *t) {
  KT_ASSERT_EQ(t, lwtunnel_encap_add_ops(&taker_ops, LWTUNNEL_ENCAP_RPL), 0);
  struct net_device *dev = device_with_address(ip(10, 8, 8, 1), 24);
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct nlattr encap = {4, 22};
  struct fib_route_config c = ipv4_test::main_route_config(RTN_UNICAST, RT_SCOPE_LINK);
  c.oif = dev->ifindex;
  c.encap = &encap;
  c.encap_type = LWTUNNEL_ENCAP_RPL;
  KT_ASSERT_EQ(t, add_main_route(c, ip(10, 99, 0, 0), 16), 0);
  for (int pass = 0; pass < 2; pass++) {
    struct ipv4_flow_key fl = {};
    fl.destination = pass ? ip(10, 8, 8, 255) : ip(10, 99, 0, 1);
    struct ipv4_route *rt = ip_route_output_key_hash(&init_net, &fl, nullptr);
    KT_ASSERT_TRUE(t, !IS_ERR(rt));
    KT_EXPECT_EQ(t, rt->dst.lwtstate != nullptr, pass == 0);
    packet_shape shape = {ip(10, 8, 8, 1), fl.destination};
    struct skbuff *skb = ipv4_packet(dev, shape);
    KT_ASSERT_TRUE(t, skb != nullptr);
    skb_dst_set(skb, &rt->dst);
    taken = 0;
    tst(dev)->xmit_count = 0;
    ip_local_out(&init_net, nullptr, skb);
    KT_EXPECT_EQ(t, taken, pass == 0 ? 1 : 0);
    KT_EXPECT_EQ(t, tst(dev)->xmit_count, pass == 0 ? 0u : 1u);
  }
  tst_destroy(dev);
  synchronize_rcu();
  rcu_barrier();
  KT_EXPECT_EQ(t, lwtunnel_encap_del_ops(&taker_ops, LWTUNNEL_ENCAP_RPL), 0);
}

const struct ktest_case cases[] = {KTEST_CASE(t_parse_protocol), KTEST_CASE(t_pull_header),
                                   KTEST_CASE(t_handle_offloads), KTEST_CASE(t_xmit), KTEST_CASE(t_check_pmtu), KTEST_CASE(t_check_pmtu_segmented),
                                   KTEST_CASE(t_metadata), KTEST_CASE(t_route_xmit_redirect)};

} // namespace

KTEST_SUITE(ip_tunnel_core, cases);
