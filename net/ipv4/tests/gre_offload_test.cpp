// GRE offloads: registration for both families, receive coalescing handing
// a packet to the offload of the protocol it carries (and the packets it
// refuses to merge), completion, and segmentation through the carried
// protocol's segmenter with the outer headers and checksums restored.
#include "../../core/tests/dev_fixture.h"
#include "net/checksum.h"
#include "net/gro.h"
#include "net/gso.h"
#include "net/inet_sock.h"
#include "net/ip_tunnels.h"
#include "net/ipv6.h"
#include "net/netdevice.h"
#include "net/packet_type.h"
#include "net/route.h"
#include "net/tcp.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/highmem.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"

namespace {

constexpr u16 INNER = 0x88b5;  // a protocol only the test offload handles
constexpr u16 UNKNOWN = 0x88b6;

int received, completed, complete_off, received_off;
// The checksum state the inner layer is handed.
struct {
  bool sum_kept;
  unsigned int units;
  __wsum sum;
} inner_csum;
struct skbuff *inner_receive(struct list_head *, struct skbuff *skb) {
  received++;
  struct gro_cb *cb = gro_cb_of(skb);
  received_off = cb->parse_off;
  inner_csum = {cb->csum_ok != 0, cb->csum_units, cb->gro_csum};
  return nullptr;
}
int inner_complete(struct skbuff *, int nhoff) {
  completed++;
  complete_off = nhoff;
  return 7;
}
struct packet_offload inner_offload = {eth_proto(INNER), 0, nullptr, inner_receive, inner_complete, {}};

// A GRE packet: the header (flags, protocol, then checksum and key sections) and 16 bytes of payload.
struct skbuff *gre_packet(u16 flags, u16 proto, u32 key = 0x0a0b0c0d, bool bad_csum = false) {
  struct skbuff *skb = alloc_skb(256, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 64);
  u8 hdr[12] = {(u8)(flags >> 8), (u8)flags, (u8)(proto >> 8), (u8)proto};
  unsigned int n = 4, csum_at = 0;
  if (flags & 0x8000) {
    csum_at = n;
    n += 4;
  }
  if (flags & 0x2000) {
    const u32 k = __builtin_bswap32(key);
    memcpy(hdr + n, &k, 4);
    n += 4;
  }
  u8 *p = skb_put(skb, n + 16);
  memcpy(p, hdr, n);
  for (int i = 0; i < 16; i++) p[n + i] = (u8)(i * 7 + 1);
  if (flags & 0x8000) {
    __sum16 sum = csum_fold((__wsum)csum_partial(p, (int)(n + 16), 0));
    if (bad_csum) sum = (__sum16)(sum ^ 0x0101);
    memcpy(p + csum_at, &sum, 2);
  }
  memset(skb->control_block, 0, sizeof(skb->control_block));
  return skb;
}

void t_registered(struct ktest *t) {
  KT_EXPECT_TRUE(t, inet_offloads[47] == &gre_offload);
  KT_EXPECT_TRUE(t, ipv6_offload_table[47] == &gre_offload);
}

void t_coalesce_receive(struct ktest *t) {
  dev_add_offload(&inner_offload);
  static const struct {
    const char *name;
    u16 flags, proto;
    bool bad_csum, encap_seen;
    u8 depth;
    int inner_off;  // where the inner header starts, or -1: flushed
  } rows[] = {
      {"plain", 0, INNER, false, false, 0, 4},
      {"key", 0x2000, INNER, false, false, 0, 8},
      {"checksum and key", 0xa000, INNER, false, false, 0, 12},
      {"bad checksum", 0x8000, INNER, true, false, 0, -1},
      {"sequence", 0x1000, INNER, false, false, 0, -1},
      {"routing", 0x4000, INNER, false, false, 0, -1},
      {"version 1", 0x0001, INNER, false, false, 0, -1},
      {"no inner offload", 0, UNKNOWN, false, false, 0, -1},
      {"already encapsulated", 0, INNER, false, true, 0, -1},
      {"depth 14", 0, INNER, false, false, 14, 4},
      {"depth 15", 0, INNER, false, false, 15, -1},
  };
  for (const auto &r : rows) {
    struct skbuff *skb = gre_packet(r.flags, r.proto, 0x0a0b0c0d, r.bad_csum);
    KT_ASSERT_TRUE(t, skb);
    struct gro_cb *cb = gro_cb_of(skb);
    cb->encap_seen = r.encap_seen;
    cb->gro_depth = r.depth & 15;
    LIST_HEAD(held);
    received = 0;
    KT_EXPECT_TRUE(t, gre_coalesce_receive(&held, skb) == nullptr);
    bool passed = r.inner_off >= 0;
    KT_EXPECT_EQ(t, received, passed ? 1 : 0);
    KT_EXPECT_EQ(t, cb->no_merge != 0, !passed);
    KT_EXPECT_TRUE(t, cb->encap_seen);
    if (passed) {
      KT_EXPECT_EQ(t, received_off, r.inner_off);
      KT_EXPECT_EQ(t, cb->gro_depth, r.depth + 1);
    }
    KT_EXPECT_STREQ(t, received == (passed ? 1 : 0) ? r.name : "(this row)", r.name);
    kfree_skb(skb);
  }

  // Held packets stay the same flow only with the same flags, protocol and key.
  struct skbuff *same = gre_packet(0x2000, INNER), *other_key = gre_packet(0x2000, INNER, 99),
                *no_key = gre_packet(0, INNER), *skb = gre_packet(0x2000, INNER);
  KT_ASSERT_TRUE(t, same && other_key && no_key && skb);
  LIST_HEAD(held);
  struct skbuff *all[] = {same, other_key, no_key};
  for (struct skbuff *p : all) {
    gro_cb_of(p)->maybe_same_flow = 1;
    list_add_tail(&p->list_link, &held);
  }
  gre_coalesce_receive(&held, skb);
  KT_EXPECT_EQ(t, gro_cb_of(same)->maybe_same_flow, 1);
  KT_EXPECT_EQ(t, gro_cb_of(other_key)->maybe_same_flow, 0);
  KT_EXPECT_EQ(t, gro_cb_of(no_key)->maybe_same_flow, 0);
  for (struct skbuff *p : all) {
    list_del(&p->list_link);
    kfree_skb(p);
  }
  kfree_skb(skb);
  dev_remove_offload(&inner_offload);
}

// A GRE checksum checked on the way in leaves the inner layer a running sum
// over what it carries, also when the device did the check: then the sum
// follows from the GRE checksum being right.  A device that checked the
// inner checksum too leaves that check to be used instead.
void t_coalesce_checksum_for_inner(struct ktest *t) {
  dev_add_offload(&inner_offload);
  static const struct {
    const char *name;
    u8 verified;  // checksum levels the device checked
    bool sum_kept;
    unsigned int units;
  } rows[] = {
      {"checked here", 0, true, 0},
      {"GRE checked by the device", 1, true, 0},
      {"GRE and inner checked by the device", 2, false, 1},
  };
  for (const auto &r : rows) {
    struct skbuff *skb = gre_packet(0x8000, INNER);
    KT_ASSERT_TRUE(t, skb);
    gro_cb_of(skb)->csum_units = r.verified & 7;
    LIST_HEAD(held);
    received = 0;
    inner_csum = {};
    gre_coalesce_receive(&held, skb);
    KT_EXPECT_EQ(t, received, 1);
    KT_EXPECT_EQ(t, inner_csum.sum_kept, r.sum_kept);
    KT_EXPECT_EQ(t, inner_csum.units, r.units);
    if (r.sum_kept) {
      // The running sum equals the sum of the 16 payload bytes (either form of zero).
      __wsum payload = (__wsum)csum_partial(skb->data + 8, 16, 0);
      __sum16 diff = csum_fold(csum_sub(inner_csum.sum, payload));
      KT_EXPECT_TRUE(t, diff == 0 || diff == 0xffff);
    }
    KT_EXPECT_STREQ(t, inner_csum.sum_kept == r.sum_kept ? r.name : "(this row)", r.name);
    kfree_skb(skb);
  }
  dev_remove_offload(&inner_offload);
}

void t_coalesce_complete(struct ktest *t) {
  dev_add_offload(&inner_offload);
  static const struct {
    u16 flags, proto;
    int err, inner_off;
  } rows[] = {
      {0, INNER, 7, 4}, {0x2000, INNER, 7, 8}, {0xa000, INNER, 7, 12}, {0, UNKNOWN, -ENOENT, 4},
  };
  for (const auto &r : rows) {
    struct skbuff *skb = gre_packet(r.flags, r.proto);
    KT_ASSERT_TRUE(t, skb);
    completed = 0;
    KT_EXPECT_EQ(t, gre_coalesce_complete(skb, 0), r.err);
    KT_EXPECT_EQ(t, completed, r.err == 7 ? 1 : 0);
    if (completed) KT_EXPECT_EQ(t, complete_off, r.inner_off);
    KT_EXPECT_TRUE(t, skb->encapsulated);
    KT_EXPECT_EQ(t, skb_shinfo(skb)->gso_type, SKB_GSO_GRE);
    KT_EXPECT_EQ(t, (int)skb->inner_mac_off, (int)(skb->data - skb->head) + r.inner_off);
    kfree_skb(skb);
  }
  dev_remove_offload(&inner_offload);
}

// Segmentation refuses packets that are not encapsulated or whose tunnel
// header is short, and hands back the outer view when nothing segments the inner one.
void t_segment(struct ktest *t) {
  struct skbuff *skb = gre_packet(0, UNKNOWN);
  KT_ASSERT_TRUE(t, skb);
  u16 start = (u16)(skb->data - skb->head);
  skb->mac_off = skb->network_off = skb->transport_off = start;
  skb->inner_mac_off = skb->inner_network_off = (u16)(start + 4);
  skb->inner_proto = eth_proto(UNKNOWN);
  skb->protocol = eth_proto(0x0800);
  KT_EXPECT_EQ(t, PTR_ERR(gre_segment(skb, 0)), -EINVAL);
  skb->encapsulated = 1;
  skb->inner_mac_off = (u16)(start + 3);
  KT_EXPECT_EQ(t, PTR_ERR(gre_segment(skb, 0)), -EINVAL);
  skb->inner_mac_off = (u16)(start + 4);
  unsigned int len = skb->len;
  KT_EXPECT_EQ(t, PTR_ERR(gre_segment(skb, 0)), -EPROTONOSUPPORT);
  KT_EXPECT_EQ(t, skb->len, len);
  KT_EXPECT_TRUE(t, skb->data == skb->head + start);
  KT_EXPECT_EQ(t, skb->protocol, eth_proto(0x0800));
  KT_EXPECT_TRUE(t, skb->encapsulated);
  kfree_skb(skb);
}

// A stand-in inner segmenter: two segments of half the payload each, with
// the outer headers copied in front and the payload's sum left in the
// control block, as the real segmenter leaves them.  Paged: each payload
// sits in a page fragment behind an empty head.  Partial: each segment is
// still to be segmented further into segments of 4 bytes.
constexpr unsigned int OUTER = 28;  // a 20-byte outer network header and 8 bytes of GRE
enum class seg_shape { linear, paged, partial } shape;
struct page *payload_pages[2];
struct skbuff *halves(struct skbuff *skb, u64) {
  struct skbuff *first = nullptr, **link = &first;
  unsigned int half = skb->len / 2;
  for (unsigned int i = 0; i < 2; i++) {
    struct skbuff *seg = alloc_skb(256, GFP_KERNEL);
    if (!seg) return (struct skbuff *)ERR_PTR(-ENOMEM);
    skb_reserve(seg, 64);
    memcpy(seg->data - OUTER, skb->data - OUTER, OUTER);
    if (shape == seg_shape::paged) {
      get_page(payload_pages[i]);
      memcpy(lowmem_page_address(payload_pages[i]), skb->data + i * half, half);
      skb_add_rx_frag(seg, 0, payload_pages[i], 0, (int)half, PAGE_SIZE);
      // What lies past the head's end must not be summed.
      memset(seg->tail, 0x5a, 64);
    } else {
      memcpy(skb_put(seg, half), skb->data + i * half, half);
    }
    seg->network_off = (u16)(seg->data - seg->head);
    skb_gso_cb_of(seg)->csum = skb_checksum(seg, 0, (int)half, 0);
    skb_gso_cb_of(seg)->csum_start = (u16)skb_headroom(seg);
    if (shape == seg_shape::partial) {
      skb_shinfo(seg)->gso_size = 4;
      skb_gso_cb_of(seg)->data_offset = (int)skb_headroom(seg);
    }
    *link = seg;
    link = &seg->next;
  }
  return first;
}
struct packet_offload segmenter = {eth_proto(INNER), 0, halves, nullptr, nullptr, {}};

// A GSO GRE packet with a checksum comes back as segments, each with the
// outer headers in front and a GRE checksum over its own payload, read from
// the segment's fragments where it has them.  A segment still to be
// segmented further has its checksum taken with the size adjustment in the
// field.
void t_segment_through_inner(struct ktest *t) {
  dev_add_offload(&segmenter);
  payload_pages[0] = alloc_page(GFP_KERNEL);
  payload_pages[1] = alloc_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, payload_pages[0] && payload_pages[1]);
  static const struct {
    const char *name;
    seg_shape shape;
  } rows[] = {{"linear", seg_shape::linear}, {"paged", seg_shape::paged}, {"partial", seg_shape::partial}};
  for (const auto &r : rows) {
    shape = r.shape;
    struct skbuff *skb = alloc_skb(256, GFP_KERNEL);
    KT_ASSERT_TRUE(t, skb);
    skb_reserve(skb, 64);
    u8 *p = skb_put(skb, OUTER + 32);
    memset(p, 0x45, 20);
    const u8 gre[8] = {0x80, 0, (u8)(INNER >> 8), (u8)INNER, 0, 0, 0, 0};
    memcpy(p + 20, gre, 8);
    for (int i = 0; i < 32; i++) p[OUTER + i] = (u8)(i * 13 + 5);
    u16 start = (u16)(skb->data - skb->head);
    skb->mac_off = skb->network_off = start;
    skb->link_hdr_len = 0;
    skb->transport_off = (u16)(start + 20);
    skb->inner_mac_off = skb->inner_network_off = (u16)(start + OUTER);
    skb->inner_proto = eth_proto(INNER);
    skb->protocol = eth_proto(0x0800);
    skb->encapsulated = 1;
    skb_shinfo(skb)->gso_type = SKB_GSO_GRE | SKB_GSO_GRE_CSUM;
    struct skbuff *segs = gre_segment(skb, 0);
    KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(segs));
    int n = 0;
    bool right = true;
    for (struct skbuff *seg = segs, *next; seg; seg = next, n++) {
      next = seg->next;
      KT_EXPECT_EQ(t, seg->len, OUTER + 16);
      KT_EXPECT_TRUE(t, skb_mac_header(seg) == seg->data);
      KT_EXPECT_TRUE(t, skb_transport_header(seg) == seg->data + 20);
      KT_EXPECT_EQ(t, seg->protocol, eth_proto(0x0800));
      u8 first;
      skb_copy_bits(seg, OUTER, &first, 1);
      KT_EXPECT_EQ(t, first, (u8)(n * 16 * 13 + 5));
      __wsum over = skb_checksum(seg, 20, (int)seg->len - 20, 0);
      if (r.shape == seg_shape::partial) {
        // The field held the adjustment (payload 16 − segment size 4 = 12,
        // bytes 00 0c) while summed.
        static const u8 adj_bytes[2] = {0x00, 0x0c};
        __sum16 adj, field;
        memcpy(&adj, adj_bytes, 2);
        memcpy(&field, seg->data + 24, 2);
        over = csum_add(csum_sub(over, (__wsum)field), (__wsum)adj);
        right &= csum_fold(over) == field;
      } else {
        right &= csum_fold(over) == 0;
      }
      seg->next = nullptr;
      kfree_skb(seg);
    }
    KT_EXPECT_TRUE(t, right);
    KT_EXPECT_EQ(t, n, 2);
    KT_EXPECT_STREQ(t, right ? r.name : "(this row)", r.name);
    kfree_skb(skb);
  }
  __free_page(payload_pages[0]);
  __free_page(payload_pages[1]);
  dev_remove_offload(&segmenter);
}

// A real GRE-with-checksum packet carrying a TCP super-packet, segmented
// through IPv4 and TCP: whole segments (software checksums), and partial
// segmentation whose super-segment the device cuts further.  Each frame
// as it finally leaves is checked from its bytes alone: the device's part
// is done here (TCP checksum completed; a super-segment cut at the segment
// size with its inner length, IPv4 checksum, sequence and TCP checksum
// rewritten, the outer headers copied as they are), then the GRE checksum
// must verify over the GRE header and all that follows it.
constexpr unsigned int T_ETH = 14, T_OUTER = T_ETH + 20 + 8, T_HDRS = T_OUTER + 20 + 20;
const __be32 T_SRC = 0x0101010a, T_DST = 0x0201010a;  // 10.1.1.1 -> 10.1.1.2

// One frame as it leaves, in `f` (`len` bytes, payload `pay`): TCP's sum
// completed when the device owes it, then both checksums verified.
bool frame_verifies(u8 *f, unsigned int pay, bool tcp_partial) {
  auto *th = (struct tcp_header *)(f + T_OUTER + 20);
  unsigned int tcplen = 20 + pay;
  if (tcp_partial) th->check = csum_fold((__wsum)csum_partial(th, (int)tcplen, 0));
  bool tcp_ok = csum_tcpudp_magic(T_SRC, T_DST, tcplen, 6, (__wsum)csum_partial(th, (int)tcplen, 0)) == 0;
  bool ip_ok = ip_header_sum(f + T_OUTER, 5) == 0;
  bool gre_ok = csum_fold((__wsum)csum_partial(f + T_ETH + 20, (int)(T_HDRS - T_ETH - 20 + pay), 0)) == 0;
  return tcp_ok && ip_ok && gre_ok;
}

void t_segment_tcp(struct ktest *t) {
  constexpr unsigned int PAY = 2500, MSS = 1000;
  static u8 seg_bytes[T_HDRS + PAY], out[T_HDRS + MSS];
  struct net_device *dev = dev_test::tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  const netdev_features_t kind = (netdev_features_t)(SKB_GSO_TCPV4 | SKB_GSO_GRE | SKB_GSO_GRE_CSUM) << NETIF_F_GSO_SHIFT;
  static const struct {
    const char *name;
    netdev_features_t features;
    unsigned int frames;  // as they finally leave
  } rows[] = {{"whole", NETIF_F_SG, 3}, {"partial", NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_GSO_PARTIAL, 3}};
  for (const auto &r : rows) {
    dev->features = kind;
    dev->gso_partial_mask = kind;
    dev->encap_features = r.features;
    struct skbuff *skb = alloc_skb(T_HDRS + PAY + 64, GFP_KERNEL);
    KT_ASSERT_TRUE(t, skb != nullptr);
    skb_reserve(skb, 32);
    u8 *p = skb_put(skb, T_HDRS + PAY);
    memset(p, 0, T_HDRS);
    p[12] = 0x08;
    auto *oip = (struct ipv4_header *)(p + T_ETH);
    oip->ver_ihl = 0x45;
    oip->tot_len = __builtin_bswap16((u16)(T_HDRS - T_ETH + PAY));
    oip->ttl = 64;
    oip->protocol = 47;
    oip->saddr = 0x0100a8c0;
    oip->daddr = 0x0200a8c0;
    ip_send_check(oip);
    u8 *gre = p + T_ETH + 20;
    gre[0] = 0x80;  // checksum present, version 0
    gre[2] = 0x08;  // carries IPv4
    auto *iip = (struct ipv4_header *)(p + T_OUTER);
    iip->ver_ihl = 0x45;
    iip->tot_len = __builtin_bswap16((u16)(40 + PAY));
    iip->ttl = 64;
    iip->protocol = 6;
    iip->saddr = T_SRC;
    iip->daddr = T_DST;
    ip_send_check(iip);
    auto *th = (struct tcp_header *)(iip + 1);
    th->source = __builtin_bswap16(40000);
    th->dest = __builtin_bswap16(80);
    th->seq = __builtin_bswap32(7000);
    th->doff_res = 5 << 4;
    th->flags = TCPHDR_ACK;
    th->window = __builtin_bswap16(512);
    th->check = (__sum16)~csum_tcpudp_magic(T_SRC, T_DST, 20 + PAY, 6, 0);
    for (unsigned int i = 0; i < PAY; i++) p[T_HDRS + i] = (u8)(i * 7 + 3);
    skb->dev = dev;
    skb->protocol = eth_proto(0x0800);
    skb_reset_mac_header(skb);
    skb->link_hdr_len = T_ETH;
    skb->network_off = (u16)(skb->mac_off + T_ETH);
    skb->transport_off = (u16)(skb->mac_off + T_ETH + 20);
    skb->encapsulated = 1;
    skb->inner_proto = eth_proto(0x0800);
    skb->inner_mac_off = skb->inner_network_off = (u16)(skb->mac_off + T_OUTER);
    skb->inner_transport_off = (u16)(skb->mac_off + T_OUTER + 20);
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_begin_off = skb->inner_transport_off;
    skb->csum_field_off = 16;
    skb_shinfo(skb)->gso_size = MSS;
    skb_shinfo(skb)->gso_segs = 3;
    skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4 | SKB_GSO_GRE | SKB_GSO_GRE_CSUM;
    struct skbuff *segs = __skb_gso_segment(skb, r.features, true);
    KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(segs));
    unsigned int frames = 0, sent = 0, bad = 0;
    for (struct skbuff *s = segs; s; s = s->next) {
      unsigned int pay = s->len - T_HDRS;
      if (s->len < T_HDRS || s->len > sizeof(seg_bytes) || skb_copy_bits(s, 0, seg_bytes, (int)s->len)) {
        bad++;
        break;
      }
      bool tcp_partial = s->ip_summed == CHECKSUM_PARTIAL;
      unsigned int cut = skb_shinfo(s)->gso_size ? skb_shinfo(s)->gso_size : pay;
      for (unsigned int at = 0; at < pay; at += cut, frames++) {
        unsigned int n = pay - at < cut ? pay - at : cut;
        memcpy(out, seg_bytes, T_HDRS);
        memcpy(out + T_HDRS, seg_bytes + T_HDRS + at, n);
        if (cut != pay) {
          // The device's cut: the inner headers rewritten for this piece.
          auto *ci = (struct ipv4_header *)(out + T_OUTER);
          ci->tot_len = __builtin_bswap16((u16)(40 + n));
          ip_send_check(ci);
          auto *ct = (struct tcp_header *)(ci + 1);
          ct->seq = __builtin_bswap32(__builtin_bswap32(ct->seq) + at);
          ct->check = 0;
          ct->check = (__sum16)~csum_tcpudp_magic(T_SRC, T_DST, 20 + n, 6, 0);
        }
        if (out[T_HDRS] != (u8)((sent + at) * 7 + 3) || !frame_verifies(out, n, tcp_partial || cut != pay)) bad++;
      }
      sent += pay;
    }
    KT_EXPECT_EQ(t, sent, PAY);
    KT_EXPECT_EQ(t, frames, r.frames);
    KT_EXPECT_STREQ(t, bad ? "(checksum fails)" : r.name, r.name);
    kfree_skb_list(segs);
    if (segs != skb) kfree_skb(skb);
  }
  dev_test::tst_destroy(dev);
}

const struct ktest_case cases[] = {KTEST_CASE(t_registered), KTEST_CASE(t_coalesce_receive), KTEST_CASE(t_coalesce_checksum_for_inner),
                                   KTEST_CASE(t_coalesce_complete), KTEST_CASE(t_segment),
                                   KTEST_CASE(t_segment_through_inner), KTEST_CASE(t_segment_tcp)};

}  // namespace

KTEST_SUITE(gre_offload, cases);
