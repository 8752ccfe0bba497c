// IPv6 offloads: a TCP-over-IPv6 super-segment sent to a test device
// without TCP segmentation leaves as frames with their own Payload Length,
// sequence number and TCP checksum; segmentation refuses a packet without
// the TCP-over-IPv6 type and one whose upper protocol has no offload;
// receive coalescing merges two segments of a flow, flushes the held one on
// a traffic-class change and keeps apart segments of different labels.
#include "../ip6_offload.h"
#include "../../core/tests/dev_fixture.h"
#include "../../core/tests/skbuff_fixture.h"
#include "net/checksum.h"
#include "net/gro.h"
#include "net/gso.h"
#include "net/inet_sock.h"
#include "net/ipv6.h"
#include "net/netdevice.h"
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
  if (ncaptured < 16)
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

const struct ktest_case cases[] = {
    KTEST_CASE(t_gso_device_without_tso),
    KTEST_CASE(t_gso_refusals),
    KTEST_CASE(t_gro_flow_rules),
    KTEST_CASE(t_udp_l4_segments),
};

} // namespace

KTEST_SUITE(ip6_offload, cases);
