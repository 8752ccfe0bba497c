// IPv6 offloads: a TCP-over-IPv6 super-segment sent to a test device
// without TCP segmentation leaves as frames with their own Payload Length,
// sequence number and TCP checksum, and as segments fragmented to a smaller
// path MTU through the route's output; segmentation refuses a packet without
// the TCP-over-IPv6 type and one whose upper protocol has no offload;
// receive coalescing merges two segments of a flow, flushes the held one on
// a traffic-class change and keeps apart segments of different labels; the
// tunnel offloads segment and coalesce TCP carried in IPv6-in-IPv6,
// IPv4-in-IPv6 and IPv6-in-IPv4; a UDP datagram is fragmented in software,
// also inside IPv6-in-IPv6.
#include "../ip6_offload.h"
#include "../../core/tests/dev_fixture.h"
#include "../../core/tests/skbuff_fixture.h"
#include "ip6_dev_fixture.h"
#include "net/checksum.h"
#include "net/gro.h"
#include "net/gso.h"
#include "net/inet_sock.h"
#include "net/ipv6.h"
#include "net/addrconf.h"
#include "nolvo/bottom_half.h"
#include "net/ip6_route.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "net/tcp.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"

namespace {

constexpr unsigned int ETH = 14, IP6H = 40, TCPH = 20, HDRS = ETH + IP6H + TCPH;
constexpr u32 SEQ0 = 1000, ACK = 5000;
const u8 SADDR[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const u8 DADDR[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

void write_headers(u8 *p, unsigned int payload, u8 nexthdr, u32 first_word, u32 seq, u8 flags) {
  static const u8 eth[ETH] = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, 0x86, 0xdd};
  memcpy(p, eth, ETH);
  u8 *ip6 = p + ETH;
  u32 w = __builtin_bswap32(first_word);
  memcpy(ip6, &w, 4);
  ip6[4] = (u8)((TCPH + payload) >> 8);
  ip6[5] = (u8)(TCPH + payload);
  ip6[6] = nexthdr;
  ip6[7] = 64;
  memcpy(ip6 + 8, SADDR, 16);
  memcpy(ip6 + 24, DADDR, 16);
  auto *th = (struct tcp_header *)(ip6 + IP6H);
  memset(th, 0, TCPH);
  th->source = tcp_swab16(40000);
  th->dest = tcp_swab16(80);
  th->seq = tcp_swab32(seq);
  th->ack_seq = tcp_swab32(ACK);
  th->doff_res = (TCPH / 4) << 4;
  th->flags = (u8)(TCPHDR_ACK | flags);
  th->window = tcp_swab16(512);
}

struct skbuff *super_segment(unsigned int payload, unsigned int mss, u32 gso_type, u8 nexthdr = 6) {
  struct skbuff *skb = fx_linear(64, 0, HDRS + payload);
  if (!skb) return nullptr;
  write_headers(skb_put(skb, HDRS), payload, nexthdr, 0x60000000, SEQ0, TCPHDR_PSH);
  fx_fill(skb_put(skb, payload), payload, 0);
  skb->protocol = eth_proto(ETH_P_IPV6);
  skb_reset_mac_header(skb);
  skb->network_off = (u16)(skb->mac_off + ETH);
  skb->transport_off = (u16)(skb->network_off + IP6H);
  skb->link_hdr_len = ETH;
  struct tcp_header *th = tcp_hdr(skb);
  skb->ip_summed = CHECKSUM_PARTIAL;
  th->check = (__sum16)~csum_ipv6_magic(SADDR, DADDR, TCPH + payload, 6, 0);
  skb->csum_begin_off = skb->transport_off;
  skb->csum_field_off = 16;
  skb_shinfo(skb)->gso_size = (u16)mss;
  skb_shinfo(skb)->gso_segs = (u16)DIV_ROUND_UP(payload, mss);
  skb_shinfo(skb)->gso_type = gso_type;
  return skb;
}

struct skbuff *captured[16];
unsigned int ncaptured;

int capture_xmit(struct skbuff *skb, struct net_device *) {
  if (ncaptured < 16 && !ip6_dev_fixture::own_chatter(skb))
    captured[ncaptured++] = skb;
  else
    kfree_skb(skb);
  return NETDEV_TX_OK;
}

// GSO on a test device without TSO: frames of at most the MTU, each right.
void t_gso_device_without_tso(struct ktest *t) {
  struct net_device *dev = dev_test::tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_ASSERT_EQ(t, dev_test::tst_open(dev), 0);
  KT_EXPECT_TRUE(t, (dev->features & NETIF_F_GSO) && !(dev->features & NETIF_F_TSO6));
  static struct netdev_driver_ops ops;
  const struct netdev_driver_ops *old_ops = dev->driver_ops;
  ops = *old_ops;
  ops.ndo_start_xmit = capture_xmit;
  dev->driver_ops = &ops;
  ncaptured = 0;
  const unsigned int mss = 1220, payload = 4 * mss + 300;
  struct skbuff *skb = super_segment(payload, mss, SKB_GSO_TCPV6);
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb->dev = dev;
  KT_EXPECT_EQ(t, dev_queue_xmit(skb), 0);
  dev->driver_ops = old_ops;
  KT_EXPECT_EQ(t, ncaptured, 5u);
  static u8 buf[HDRS + 2048];
  for (unsigned int i = 0; i < ncaptured; i++) {
    struct skbuff *seg = captured[i];
    unsigned int seg_payload = min(payload - i * mss, mss);
    KT_EXPECT_EQ(t, seg->len, HDRS + seg_payload);
    KT_EXPECT_EQ(t, (unsigned int)skb_shinfo(seg)->gso_size, 0u);
    if (seg->len <= sizeof(buf)) {
      KT_EXPECT_EQ(t, skb_copy_bits(seg, 0, buf, (int)seg->len), 0);
      u8 *ip6 = buf + ETH;
      KT_EXPECT_EQ(t, (unsigned int)(ip6[4] << 8 | ip6[5]), TCPH + seg_payload);
      auto *th = (struct tcp_header *)(ip6 + IP6H);
      KT_EXPECT_EQ(t, tcp_swab32(th->seq), SEQ0 + i * mss);
      KT_EXPECT_EQ(t, (bool)(th->flags & TCPHDR_PSH), i + 1 == ncaptured);
      unsigned int tcplen = TCPH + seg_payload;
      if (seg->ip_summed == CHECKSUM_PARTIAL) th->check = csum_fold((__wsum)csum_partial(th, (int)tcplen, 0));
      KT_EXPECT_EQ(t, (unsigned int)csum_ipv6_magic(SADDR, DADDR, tcplen, 6, (__wsum)csum_partial(th, (int)tcplen, 0)),
                   0u);
      bool same = true;
      for (unsigned int k = 0; k < seg_payload; k++)
        if (buf[HDRS + k] != fx_pat(i * mss + k)) same = false;
      KT_EXPECT_TRUE(t, same);
    }
    kfree_skb(seg);
  }
  dev_test::tst_destroy(dev);
}

// A super-segment whose segments exceed the path MTU (the device's IPv6
// MTU below its link MTU) leaves through the route's output as segments
// cut here, the oversized ones fragmented: no frame above the path MTU.
void t_gso_over_path_mtu(struct ktest *t) {
  struct net_device *dev = dev_test::tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_ASSERT_EQ(t, dev_test::tst_open(dev), 0);
  struct in6_addr self, peer;
  memcpy(&self, SADDR, 16);
  memcpy(&peer, DADDR, 16);
  KT_ASSERT_EQ(t, ip6_dev_fixture::add_addr(dev, self), 0);
  const u8 mac[6] = {2, 0, 0, 0, 0, 2};
  KT_ASSERT_EQ(t, ip6_dev_fixture::stale_neighbour(peer, dev, mac), 0);
  __in6_dev_get(dev)->cnf.mtu = 1280;
  struct flowi6 fl6 = {};
  fl6.daddr = peer;
  fl6.oif = dev->ifindex;
  struct route_dst *dst = ip6_route_output_flags(&init_net, nullptr, &fl6, 0);
  KT_ASSERT_EQ(t, dst->error, 0);
  KT_EXPECT_EQ(t, dst->ops->mtu(dst), 1280u);
  static struct netdev_driver_ops ops;
  const struct netdev_driver_ops *old_ops = dev->driver_ops;
  ops = *old_ops;
  ops.ndo_start_xmit = capture_xmit;
  dev->driver_ops = &ops;
  ncaptured = 0;
  const unsigned int mss = 1400, payload = 2 * mss + 100;
  struct skbuff *skb = super_segment(payload, mss, SKB_GSO_TCPV6);
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb_pull(skb, ETH);
  skb->dev = dev;
  skb->local_frag_ok = 1;
  skb_dst_set(skb, dst);
  local_bh_disable();
  rcu_read_lock();
  int err = ip6_output_packet(&init_net, nullptr, skb);
  rcu_read_unlock();
  local_bh_enable();
  dev_test::tst_drain();
  dev->driver_ops = old_ops;
  KT_EXPECT_EQ(t, err, 0);
  KT_EXPECT_GE(t, ncaptured, 5u);  // two segments in two fragments each, the short last one whole
  for (unsigned int i = 0; i < ncaptured; i++) {
    struct skbuff *f = captured[i];
    unsigned int len = f->len - (unsigned int)(skb_network_header(f) - f->data);
    if (len > 1280) KT_FAIL(t, "frame %u: %u bytes", i, len);
    kfree_skb(f);
  }
  dev_test::tst_destroy(dev);
}

// Without the TCP-over-IPv6 type: -EINVAL; an upper protocol without an offload: -EPROTONOSUPPORT.
void t_gso_refusals(struct ktest *t) {
  struct skbuff *skb = super_segment(3000, 1220, SKB_GSO_TCPV4);
  KT_ASSERT_TRUE(t, skb != nullptr);
  KT_EXPECT_EQ(t, PTR_ERR(__skb_gso_segment(skb, NETIF_F_SG | NETIF_F_HW_CSUM, true)), (long)-EINVAL);
  kfree_skb(skb);
  skb = super_segment(3000, 1220, SKB_GSO_TCPV6, 253);
  KT_ASSERT_TRUE(t, skb != nullptr);
  KT_EXPECT_EQ(t, PTR_ERR(__skb_gso_segment(skb, NETIF_F_SG | NETIF_F_HW_CSUM, true)), (long)-EPROTONOSUPPORT);
  kfree_skb(skb);
}

// A UDP datagram of 3 × 1000 + 500 bytes cut at layer 4: each segment has
// its own UDP and IPv6 lengths and a UDP checksum that holds.
void t_udp_l4_segments(struct ktest *t) {
  const unsigned int UDPH = 8, payload = 3500, mss = 1000;
  struct skbuff *skb = fx_linear(64, 0, ETH + IP6H + UDPH + payload);
  KT_ASSERT_TRUE(t, skb != nullptr);
  u8 *p = skb_put(skb, ETH + IP6H + UDPH);
  write_headers(p, 0, 17, 0x60000000, 0, 0);
  u8 eth_hdr[ETH];
  memcpy(eth_hdr, p, ETH);
  u8 *ip6 = p + ETH;
  ip6[4] = (u8)((UDPH + payload) >> 8);
  ip6[5] = (u8)(UDPH + payload);
  u8 *uh = ip6 + IP6H;
  uh[0] = 0x9c, uh[1] = 0x40, uh[2] = 0, uh[3] = 53;
  uh[4] = (u8)((UDPH + payload) >> 8), uh[5] = (u8)(UDPH + payload);
  fx_fill(skb_put(skb, payload), payload, 0);
  skb->protocol = eth_proto(ETH_P_IPV6);
  skb_reset_mac_header(skb);
  skb->network_off = (u16)(skb->mac_off + ETH);
  skb->transport_off = (u16)(skb->network_off + IP6H);
  skb->link_hdr_len = ETH;
  __sum16 pseudo = (__sum16)~csum_ipv6_magic(SADDR, DADDR, UDPH + payload, 17, 0);
  memcpy(uh + 6, &pseudo, 2);
  skb->ip_summed = CHECKSUM_PARTIAL;
  skb->csum_begin_off = skb->transport_off;
  skb->csum_field_off = 6;
  skb_shinfo(skb)->gso_size = (u16)mss;
  skb_shinfo(skb)->gso_segs = 4;
  skb_shinfo(skb)->gso_type = SKB_GSO_UDP_L4;
  struct skbuff *segs = __skb_gso_segment(skb, NETIF_F_SG, true);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(segs));
  unsigned int i = 0;
  static u8 buf[ETH + IP6H + UDPH + 1024];
  for (struct skbuff *s = segs; s; s = s->next, i++) {
    unsigned int seg_payload = min(payload - i * mss, mss);
    KT_EXPECT_EQ(t, s->len, ETH + IP6H + UDPH + seg_payload);
    if (s->len > sizeof(buf)) continue;
    KT_EXPECT_EQ(t, skb_copy_bits(s, 0, buf, (int)s->len), 0);
    const u8 *h6 = buf + ETH, *u = h6 + IP6H;
    KT_EXPECT_EQ(t, (unsigned int)(h6[4] << 8 | h6[5]), UDPH + seg_payload);
    KT_EXPECT_EQ(t, (unsigned int)(u[4] << 8 | u[5]), UDPH + seg_payload);
    KT_EXPECT_EQ(t, (unsigned int)csum_ipv6_magic(SADDR, DADDR, UDPH + seg_payload, 17,
                                                  (__wsum)csum_partial(u, (int)(UDPH + seg_payload), 0)),
                 0u);
  }
  KT_EXPECT_EQ(t, i, 4u);
  kfree_skb_list(segs);
  kfree_skb(skb);
}

// A received segment of 100 bytes (checksum already verified), parsed up to the IPv6 header.
struct skbuff *rx_segment(u32 first_word, u32 seq) {
  const unsigned int payload = 100;
  struct skbuff *skb = fx_linear(64, 0, HDRS + payload);
  if (!skb) return nullptr;
  write_headers(skb_put(skb, HDRS), payload, 6, first_word, seq, 0);
  fx_fill(skb_put(skb, payload), payload, seq - SEQ0);
  skb->mac_off = (u16)(skb->data - skb->head);
  skb->network_off = (u16)(skb->mac_off + ETH);
  skb->protocol = eth_proto(ETH_P_IPV6);
  memset(skb->control_block, 0, sizeof(skb->control_block));
  struct gro_cb *cb = gro_cb_of(skb);
  cb->parse_off = (int)ETH;
  cb->csum_units = 1;
  return skb;
}

// Holds p as the first packet of its flow (its headers pulled past), as the coalescing layer does.
void hold(struct list_head *list, struct skbuff *p) {
  struct gro_cb *cb = gro_cb_of(p);
  cb->parse_off = (int)HDRS;
  cb->seg_count = 1;
  cb->maybe_same_flow = 1;
  skb_shinfo(p)->gso_size = (u16)(p->len - HDRS);
  list_add_tail(&p->list_link, list);
}

void t_gro_flow_rules(struct ktest *t) {
  const struct {
    const char *name;
    u32 held_word, new_word;
    bool merged, flush_held, same_flow;
  } rows[] = {
      {"same flow", 0x60000000, 0x60000000, true, false, true},
      {"another traffic class: the held one is finished", 0x60000000, 0x60400000, false, true, true},
      {"another flow label: another flow", 0x60000001, 0x60000002, false, false, false},
  };
  for (auto &r : rows) {
    int failures = t->failures;
    LIST_HEAD(held);
    struct skbuff *p = rx_segment(r.held_word, SEQ0), *skb = rx_segment(r.new_word, SEQ0 + 100);
    KT_ASSERT_TRUE(t, p && skb);
    hold(&held, p);
    struct skbuff *pp = ipv6_offload_gro_receive(&held, skb);
    KT_EXPECT_EQ(t, pp == p, r.flush_held);
    KT_EXPECT_EQ(t, (int)gro_cb_of(p)->maybe_same_flow, (int)r.same_flow);
    KT_EXPECT_EQ(t, p->len, HDRS + 100 + (r.merged ? 100u : 0u));
    if (r.merged)
      KT_EXPECT_TRUE(t, skb_chain_first(p) == skb);
    else
      kfree_skb(skb);
    list_del(&p->list_link);
    kfree_skb(p);
    if (t->failures != failures) ktest_note("case: %s", r.name);
  }
}

// The nesting counter of receive callbacks: the IPv6 level that raises it
// to 15 is flushed instead of being passed on to TCP.
void t_gro_recursion_limit(struct ktest *t) {
  const struct {
    const char *name;
    unsigned int depth_before;
    bool flushed;
  } rows[] = {
      {"13 levels below: passed on", 13, false},
      {"14 levels below: the fifteenth is flushed", 14, true},
  };
  for (auto &r : rows) {
    int failures = t->failures;
    LIST_HEAD(held);
    struct skbuff *skb = rx_segment(0x60000000, SEQ0);
    KT_ASSERT_TRUE(t, skb != nullptr);
    gro_cb_of(skb)->gro_depth = r.depth_before & 15;
    KT_EXPECT_TRUE(t, ipv6_offload_gro_receive(&held, skb) == nullptr);
    KT_EXPECT_EQ(t, gro_cb_of(skb)->no_merge != 0, r.flushed);
    KT_EXPECT_EQ(t, (unsigned int)gro_cb_of(skb)->gro_depth, r.depth_before + 1);
    kfree_skb(skb);
    if (t->failures != failures) ktest_note("case: %s", r.name);
  }
}

// Tunnel offloads. A packet: Ethernet, an outer IPv6 or IPv4 header
// carrying (41 or 4) an inner IPv6 or IPv4 header, TCP and the payload.
constexpr unsigned int IP4H = 20;
const u8 SADDR4[4] = {192, 0, 2, 1}, DADDR4[4] = {192, 0, 2, 2};

unsigned int iph_len(int family) { return family == 6 ? IP6H : IP4H; }

// Writes an IP header carrying len bytes of next_proto; returns its length.
unsigned int write_ip(u8 *h, int family, unsigned int len, u8 next_proto, u32 first_word, u16 id) {
  if (family == 6) {
    u32 w = __builtin_bswap32(first_word);
    memcpy(h, &w, 4);
    h[4] = (u8)(len >> 8), h[5] = (u8)len, h[6] = next_proto, h[7] = 64;
    memcpy(h + 8, SADDR, 16);
    memcpy(h + 24, DADDR, 16);
    return IP6H;
  }
  memset(h, 0, IP4H);
  h[0] = 0x45, h[2] = (u8)((IP4H + len) >> 8), h[3] = (u8)(IP4H + len), h[4] = (u8)(id >> 8), h[5] = (u8)id;
  h[6] = 0x40, h[8] = 64, h[9] = next_proto;
  memcpy(h + 12, SADDR4, 4);
  memcpy(h + 16, DADDR4, 4);
  ip_send_check((struct ipv4_header *)h);
  return IP4H;
}

// Ethernet + outer + inner + TCP (seq) + payload bytes of the pattern from pat_off.
struct skbuff *tunnel_packet(int outer, int inner, unsigned int payload, u32 seq, u32 first_word = 0x60000000,
                             unsigned int pat_off = 0, u16 inner_id = 300) {
  unsigned int hdrs = ETH + iph_len(outer) + iph_len(inner) + TCPH;
  struct skbuff *skb = fx_linear(64, 0, hdrs + payload);
  if (!skb) return nullptr;
  u8 *p = skb_put(skb, hdrs);
  write_headers(p, 0, 6, 0x60000000, seq, 0);  // Ethernet, and TCP moved below
  struct tcp_header th;
  memcpy(&th, p + ETH + IP6H, TCPH);
  p[12] = outer == 6 ? 0x86 : 0x08, p[13] = outer == 6 ? 0xdd : 0x00;
  u8 *o = p + ETH;
  unsigned int olen = write_ip(o, outer, iph_len(inner) + TCPH + payload, inner == 6 ? 41 : 4, first_word, 7);
  unsigned int ilen = write_ip(o + olen, inner, TCPH + payload, 6, first_word, inner_id);
  memcpy(o + olen + ilen, &th, TCPH);
  fx_fill(skb_put(skb, payload), payload, pat_off);
  skb->protocol = eth_proto(outer == 6 ? ETH_P_IPV6 : ETH_P_IP);
  skb_reset_mac_header(skb);
  skb->network_off = (u16)(skb->mac_off + ETH);
  skb->link_hdr_len = ETH;
  return skb;
}

// Sent with segmentation of an IP-in-IPv6, IPv4-in-IPv6 or IPv6-in-IPv4
// packet: each segment has its outer and inner lengths, the inner IPv4
// identifiers count up, both IPv4 checksums hold and TCP's sequence moves.
void t_tunnel_gso(struct ktest *t) {
  const struct {
    const char *name;
    int outer, inner;
    u32 gso_type;
    long err;
  } rows[] = {
      {"IPv6 in IPv6", 6, 6, SKB_GSO_TCPV6 | SKB_GSO_IPXIP6, 0},
      {"IPv4 in IPv6", 6, 4, SKB_GSO_TCPV4 | SKB_GSO_IPXIP6, 0},
      {"IPv6 in IPv4", 4, 6, SKB_GSO_TCPV6 | SKB_GSO_IPXIP4, 0},
      {"IPv6 in IPv6 without the tunnel type", 6, 6, SKB_GSO_TCPV6, -EINVAL},
      {"IPv6 in IPv4 marked as an IPv6 tunnel", 4, 6, SKB_GSO_TCPV6 | SKB_GSO_IPXIP6, -EINVAL},
      {"IPv4 in IPv6 without the tunnel type", 6, 4, SKB_GSO_TCPV4, -EINVAL},
  };
  const unsigned int mss = 1000, payload = 2 * mss + 400;
  static u8 buf[ETH + 2 * IP6H + TCPH + 1024];
  for (auto &r : rows) {
    int failures = t->failures;
    struct skbuff *skb = tunnel_packet(r.outer, r.inner, payload, SEQ0);
    KT_ASSERT_TRUE(t, skb != nullptr);
    unsigned int olen = iph_len(r.outer), ilen = iph_len(r.inner), hdrs = ETH + olen + ilen + TCPH;
    skb->encapsulated = 1;
    skb->inner_proto = eth_proto(r.inner == 6 ? ETH_P_IPV6 : ETH_P_IP);
    skb->inner_mac_off = skb->inner_network_off = (u16)(skb->network_off + olen);
    skb->transport_off = skb->inner_transport_off = (u16)(skb->inner_network_off + ilen);
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_begin_off = skb->transport_off;
    skb->csum_field_off = 16;
    auto *th = (struct tcp_header *)(skb->head + skb->transport_off);
    th->check = r.inner == 6 ? (__sum16)~csum_ipv6_magic(SADDR, DADDR, TCPH + payload, 6, 0)
                             : (__sum16)~csum_tcpudp_magic(*(const __be32 *)SADDR4, *(const __be32 *)DADDR4,
                                                           TCPH + payload, 6, 0);
    skb_shinfo(skb)->gso_size = (u16)mss;
    skb_shinfo(skb)->gso_segs = 3;
    skb_shinfo(skb)->gso_type = r.gso_type;
    struct skbuff *segs = __skb_gso_segment(skb, NETIF_F_SG | NETIF_F_HW_CSUM, true);
    if (r.err) {
      KT_EXPECT_EQ(t, PTR_ERR(segs), r.err);
    } else {
      KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(segs));
      unsigned int i = 0;
      for (struct skbuff *s = segs; s; s = s->next, i++) {
        unsigned int seg_payload = min(payload - i * mss, mss);
        KT_EXPECT_EQ(t, s->len, hdrs + seg_payload);
        if (s->len > sizeof(buf) || skb_copy_bits(s, 0, buf, (int)s->len)) continue;
        const u8 *o = buf + ETH, *in = o + olen;
        unsigned int inner_len = ilen + TCPH + seg_payload;
        if (r.outer == 6) {
          KT_EXPECT_EQ(t, (unsigned int)(o[4] << 8 | o[5]), inner_len);
        } else {
          KT_EXPECT_EQ(t, (unsigned int)(o[2] << 8 | o[3]), IP4H + inner_len);
          KT_EXPECT_EQ(t, (unsigned int)csum_fold((__wsum)csum_partial(o, IP4H, 0)), 0u);
        }
        if (r.inner == 6) {
          KT_EXPECT_EQ(t, (unsigned int)(in[4] << 8 | in[5]), TCPH + seg_payload);
        } else {
          KT_EXPECT_EQ(t, (unsigned int)(in[2] << 8 | in[3]), inner_len);
          KT_EXPECT_EQ(t, (unsigned int)(in[4] << 8 | in[5]), 300 + i);
          KT_EXPECT_EQ(t, (unsigned int)csum_fold((__wsum)csum_partial(in, IP4H, 0)), 0u);
        }
        auto *sth = (const struct tcp_header *)(in + ilen);
        KT_EXPECT_EQ(t, tcp_swab32(sth->seq), SEQ0 + i * mss);
        bool same = true;
        for (unsigned int k = 0; k < seg_payload; k++)
          if (buf[hdrs + k] != fx_pat(i * mss + k)) same = false;
        KT_EXPECT_TRUE(t, same);
      }
      KT_EXPECT_EQ(t, i, 3u);
      kfree_skb_list(segs);
    }
    kfree_skb(skb);
    if (t->failures != failures) ktest_note("case: %s", r.name);
  }
}

// A received tunnel packet (checksums verified), parsed up to the outer header.
struct skbuff *rx_tunnel(int outer, int inner, u32 seq, u32 first_word = 0x60000000) {
  // Inner IPv4 identifiers count up, one per segment.
  struct skbuff *skb = tunnel_packet(outer, inner, 100, seq, first_word, seq - SEQ0, (u16)(300 + (seq - SEQ0) / 100));
  if (!skb) return nullptr;
  memset(skb->control_block, 0, sizeof(skb->control_block));
  struct gro_cb *cb = gro_cb_of(skb);
  cb->parse_off = (int)ETH;
  cb->csum_units = 1;
  return skb;
}

struct skbuff *outer_receive(int outer, struct list_head *head, struct skbuff *skb) {
  return outer == 6 ? ipv6_offload_gro_receive(head, skb) : inet_gro_receive(head, skb);
}

// Receive coalescing of two segments of a tunnelled flow, and their
// completion as one tunnel super-segment: lengths rewritten at both levels,
// the tunnel's segmentation type and the inner protocol recorded.
void t_tunnel_gro(struct ktest *t) {
  const struct {
    const char *name;
    int outer, inner;
    u32 gso_type;
  } rows[] = {
      {"IPv6 in IPv6", 6, 6, SKB_GSO_TCPV6 | SKB_GSO_IPXIP6},
      {"IPv4 in IPv6", 6, 4, SKB_GSO_TCPV4 | SKB_GSO_IPXIP6},
      {"IPv6 in IPv4", 4, 6, SKB_GSO_TCPV6 | SKB_GSO_IPXIP4},
  };
  for (auto &r : rows) {
    int failures = t->failures;
    unsigned int olen = iph_len(r.outer), ilen = iph_len(r.inner), hdrs = ETH + olen + ilen + TCPH;
    LIST_HEAD(held);
    struct skbuff *p = rx_tunnel(r.outer, r.inner, SEQ0), *skb = rx_tunnel(r.outer, r.inner, SEQ0 + 100);
    KT_ASSERT_TRUE(t, p && skb);
    KT_EXPECT_TRUE(t, outer_receive(r.outer, &held, p) == nullptr);  // nothing held yet: p becomes the first
    KT_EXPECT_TRUE(t, gro_cb_of(p)->encap_seen);
    gro_cb_of(p)->seg_count = 1;
    gro_cb_of(p)->maybe_same_flow = 1;
    gro_cb_of(p)->no_merge = 0;
    skb_shinfo(p)->gso_size = 100;
    list_add_tail(&p->list_link, &held);
    gro_cb_of(skb)->maybe_same_flow = 1;
    KT_EXPECT_TRUE(t, outer_receive(r.outer, &held, skb) == nullptr);
    KT_EXPECT_EQ(t, p->len, hdrs + 200);
    KT_EXPECT_TRUE(t, skb_chain_first(p) == skb);
    list_del(&p->list_link);
    int err = r.outer == 6 ? ipv6_offload_gro_complete(p, (int)ETH) : inet_gro_complete(p, (int)ETH);
    KT_EXPECT_EQ(t, err, 0);
    KT_EXPECT_EQ(t, skb_shinfo(p)->gso_type, r.gso_type);
    KT_EXPECT_TRUE(t, p->encapsulated);
    KT_EXPECT_TRUE(t, p->inner_proto == eth_proto(r.inner == 6 ? ETH_P_IPV6 : ETH_P_IP));
    KT_EXPECT_EQ(t, (unsigned int)p->inner_network_off, (unsigned int)(p->data - p->head) + ETH + olen);
    const u8 *o = p->data + ETH, *in = o + olen;
    unsigned int outer_len = r.outer == 6 ? (unsigned int)(o[4] << 8 | o[5]) : (unsigned int)(o[2] << 8 | o[3]) - IP4H;
    unsigned int inner_len = r.inner == 6 ? (unsigned int)(in[4] << 8 | in[5]) + IP6H
                                          : (unsigned int)(in[2] << 8 | in[3]);
    KT_EXPECT_EQ(t, outer_len, ilen + TCPH + 200);
    KT_EXPECT_EQ(t, inner_len, ilen + TCPH + 200);
    kfree_skb(p);
    if (t->failures != failures) ktest_note("case: %s", r.name);
  }
}

// A tunnel inside a tunnel: the second encapsulation is flushed, not coalesced.
void t_tunnel_gro_nested(struct ktest *t) {
  struct skbuff *skb = rx_tunnel(6, 6, SEQ0);
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb->data[ETH + IP6H + 6] = 41;  // the inner header claims to carry IPv6 again
  LIST_HEAD(held);
  KT_EXPECT_TRUE(t, ipv6_offload_gro_receive(&held, skb) == nullptr);
  KT_EXPECT_TRUE(t, gro_cb_of(skb)->no_merge != 0);
  KT_EXPECT_EQ(t, gro_cb_of(skb)->parse_off, (int)(ETH + 2 * IP6H));
  kfree_skb(skb);
}

// A UDP datagram of 3000 bytes (header included) fragmented in software at
// 1000: each fragment has a fragment header after the IPv6 header, offsets
// 0, 1000, 2000 with the more-fragments bit clear only on the last, one
// identification, the link and IPv6 headers of the datagram in front, and
// the UDP checksum over the whole datagram holds.  Once with room in front
// of the link header for the fragment header, once with less (room is made).
void udp_fragmentation(struct ktest *t, unsigned int headroom) {
  const unsigned int UDPH = 8, FRAGH = 8, ulen = 3000, mss = 1000;
  struct skbuff *skb = fx_linear(headroom, 0, ETH + IP6H + ulen);
  KT_ASSERT_TRUE(t, skb != nullptr);
  u8 *p = skb_put(skb, ETH + IP6H + UDPH);
  write_headers(p, 0, 17, 0x60000000, 0, 0);
  u8 eth_hdr[ETH];
  memcpy(eth_hdr, p, ETH);
  u8 *ip6 = p + ETH;
  ip6[4] = (u8)(ulen >> 8), ip6[5] = (u8)ulen;
  u8 *uh = ip6 + IP6H;
  uh[0] = 0x9c, uh[1] = 0x40, uh[2] = 0, uh[3] = 53, uh[4] = (u8)(ulen >> 8), uh[5] = (u8)ulen, uh[6] = uh[7] = 0;
  fx_fill(skb_put(skb, ulen - UDPH), ulen - UDPH, 0);
  skb->protocol = eth_proto(ETH_P_IPV6);
  skb_reset_mac_header(skb);
  skb->network_off = (u16)(skb->mac_off + ETH);
  skb->transport_off = (u16)(skb->network_off + IP6H);
  skb->link_hdr_len = ETH;
  skb_shinfo(skb)->gso_size = (u16)mss;
  skb_shinfo(skb)->gso_segs = 3;
  skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
  struct skbuff *segs = __skb_gso_segment(skb, NETIF_F_SG, true);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(segs));
  static u8 whole[3000];
  static u8 buf[ETH + IP6H + 8 + 1024];
  unsigned int i = 0, got = 0;
  u32 ident = 0;
  for (struct skbuff *s = segs; s; s = s->next, i++) {
    KT_EXPECT_EQ(t, s->len, ETH + IP6H + FRAGH + mss);
    if (s->len > sizeof(buf) || skb_copy_bits(s, 0, buf, (int)s->len)) continue;
    const u8 *h6 = buf + ETH, *fh = h6 + IP6H;
    KT_EXPECT_EQ(t, memcmp(buf, eth_hdr, ETH), 0);
    KT_EXPECT_EQ(t, memcmp(h6 + 8, SADDR, 16), 0);
    KT_EXPECT_EQ(t, (unsigned int)(h6[4] << 8 | h6[5]), FRAGH + mss);
    KT_EXPECT_EQ(t, (unsigned int)h6[6], 44u);
    KT_EXPECT_EQ(t, (unsigned int)fh[0], 17u);
    unsigned int off = (unsigned int)(fh[2] << 8 | fh[3]);
    KT_EXPECT_EQ(t, off & ~7u, i * mss);
    KT_EXPECT_EQ(t, off & 1u, s->next ? 1u : 0u);
    u32 id;
    memcpy(&id, fh + 4, 4);
    if (i == 0) ident = id;
    KT_EXPECT_TRUE(t, id != 0 && id == ident);
    if ((off & ~7u) + mss <= sizeof(whole)) {
      memcpy(whole + (off & ~7u), fh + FRAGH, mss);
      got += mss;
    }
  }
  KT_EXPECT_EQ(t, i, 3u);
  KT_EXPECT_EQ(t, got, ulen);
  KT_EXPECT_EQ(t, (unsigned int)csum_ipv6_magic(SADDR, DADDR, ulen, 17, (__wsum)csum_partial(whole, (int)ulen, 0)),
               0u);
  bool same = true;
  for (unsigned int k = 0; k < ulen - UDPH; k++)
    if (whole[UDPH + k] != fx_pat(k)) same = false;
  KT_EXPECT_TRUE(t, same);
  kfree_skb_list(segs);
  kfree_skb(skb);
}

void t_udp_fragmentation(struct ktest *t) { udp_fragmentation(t, 64); }
void t_udp_fragmentation_short_headroom(struct ktest *t) { udp_fragmentation(t, 2); }

// The same datagram inside IPv6-in-IPv6: the fragment header goes after the
// inner IPv6 header; each fragment keeps the link and outer headers, and
// the outer Payload Length covers the inner header, fragment header and data.
void t_tunnel_udp_fragmentation(struct ktest *t) {
  const unsigned int UDPH = 8, FRAGH = 8, ulen = 3000, mss = 1000, hdrs = ETH + 2 * IP6H;
  struct skbuff *skb = fx_linear(64, 0, hdrs + ulen);
  KT_ASSERT_TRUE(t, skb != nullptr);
  u8 *p = skb_put(skb, hdrs + UDPH);
  write_headers(p, 0, 41, 0x60000000, 0, 0);
  u8 link[ETH];
  memcpy(link, p, ETH);
  write_ip(p + ETH, 6, IP6H + ulen, 41, 0x60000000, 0);
  write_ip(p + ETH + IP6H, 6, ulen, 17, 0x60000000, 0);
  u8 *uh = p + hdrs;
  uh[0] = 0x9c, uh[1] = 0x40, uh[2] = 0, uh[3] = 53, uh[4] = (u8)(ulen >> 8), uh[5] = (u8)ulen, uh[6] = uh[7] = 0;
  fx_fill(skb_put(skb, ulen - UDPH), ulen - UDPH, 0);
  skb->protocol = eth_proto(ETH_P_IPV6);
  skb_reset_mac_header(skb);
  skb->network_off = (u16)(skb->mac_off + ETH);
  skb->link_hdr_len = ETH;
  skb->encapsulated = 1;
  skb->inner_proto = eth_proto(ETH_P_IPV6);
  skb->inner_mac_off = skb->inner_network_off = (u16)(skb->network_off + IP6H);
  skb->transport_off = skb->inner_transport_off = (u16)(skb->inner_network_off + IP6H);
  skb_shinfo(skb)->gso_size = (u16)mss;
  skb_shinfo(skb)->gso_segs = 3;
  skb_shinfo(skb)->gso_type = SKB_GSO_UDP | SKB_GSO_IPXIP6;
  struct skbuff *segs = __skb_gso_segment(skb, NETIF_F_SG, true);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(segs));
  static u8 buf[hdrs + 8 + 1024];
  unsigned int i = 0;
  for (struct skbuff *s = segs; s; s = s->next, i++) {
    KT_EXPECT_EQ(t, s->len, hdrs + FRAGH + mss);
    if (s->len > sizeof(buf) || skb_copy_bits(s, 0, buf, (int)s->len)) continue;
    const u8 *o = buf + ETH, *in = o + IP6H, *fh = in + IP6H;
    KT_EXPECT_EQ(t, memcmp(buf, link, ETH), 0);
    KT_EXPECT_EQ(t, (unsigned int)(o[4] << 8 | o[5]), IP6H + FRAGH + mss);
    KT_EXPECT_EQ(t, (unsigned int)o[6], 41u);
    KT_EXPECT_EQ(t, (unsigned int)(in[4] << 8 | in[5]), FRAGH + mss);
    KT_EXPECT_EQ(t, (unsigned int)in[6], 44u);
    KT_EXPECT_EQ(t, (unsigned int)fh[0], 17u);
    unsigned int off = (unsigned int)(fh[2] << 8 | fh[3]);
    KT_EXPECT_EQ(t, off & ~7u, i * mss);
    KT_EXPECT_EQ(t, off & 1u, s->next ? 1u : 0u);
    if (i) KT_EXPECT_EQ(t, (unsigned int)fh[FRAGH], (unsigned int)fx_pat(i * mss - UDPH));
  }
  KT_EXPECT_EQ(t, i, 3u);
  kfree_skb_list(segs);
  kfree_skb(skb);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_gso_device_without_tso),
    KTEST_CASE(t_gso_refusals),
    KTEST_CASE(t_gso_over_path_mtu),
    KTEST_CASE(t_gro_flow_rules),
    KTEST_CASE(t_gro_recursion_limit),
    KTEST_CASE(t_udp_l4_segments),
    KTEST_CASE(t_tunnel_gso),
    KTEST_CASE(t_tunnel_gro),
    KTEST_CASE(t_tunnel_gro_nested),
    KTEST_CASE(t_udp_fragmentation),
    KTEST_CASE(t_udp_fragmentation_short_headroom),
    KTEST_CASE(t_tunnel_udp_fragmentation),
};

} // namespace

KTEST_SUITE(ip6_offload, cases);
