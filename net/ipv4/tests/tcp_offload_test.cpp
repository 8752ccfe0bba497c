// TCP's offloads.  Segmentation through IPv4's callback: every segment's
// length, IPv4 id and checksum, sequence number, flags and TCP checksum
// (checked with csum_partial over the bytes as they leave), for payloads
// in the head, in fragments and on a chain, with and without device
// checksumming and scatter-gather; partial segmentation; a device without
// TCP segmentation getting split frames; receive coalescing's merge and
// flush decisions and the completion of a merged packet.
#include "ipv4_fixture.h"
#include "../../core/tests/dev_fixture.h"
#include "../../core/tests/skbuff_fixture.h"
#include "net/checksum.h"
#include "net/gro.h"
#include "net/gso.h"
#include "net/route.h"
#include "net/sock.h"
#include "net/socket.h"
#include "net/tcp.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"

namespace {

using ipv4_test::ip;

constexpr unsigned int ETH = 14, IPH = 20, TCPH = 32;  // TCP header with a 12-byte timestamp option
constexpr unsigned int HDRS = ETH + IPH + TCPH;
constexpr u32 SEQ0 = 1000, ACK = 5000;
constexpr u16 IPID = 0x1234;
const __be32 SADDR = ip(10, 1, 1, 1), DADDR = ip(10, 1, 1, 2);
const u8 TS_OPT[12] = {1, 1, 8, 10, 0, 0, 0, 7, 0, 0, 0, 9};

enum layout { ALL_IN_HEAD, IN_FRAGS, ON_CHAIN };

// Writes the link, IPv4 and TCP headers of a super-segment of `payload` bytes.
void write_headers(u8 *p, unsigned int payload, u8 flags) {
  static const u8 eth[ETH] = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, 0x08, 0x00};
  memcpy(p, eth, ETH);
  auto *iph = (struct ipv4_header *)(p + ETH);
  memset(iph, 0, IPH);
  iph->ver_ihl = 0x45;
  iph->tot_len = __builtin_bswap16((u16)(IPH + TCPH + payload));
  iph->id = __builtin_bswap16(IPID);
  iph->frag_off = __builtin_bswap16(IP_DF);
  iph->ttl = 64;
  iph->protocol = 6;
  iph->saddr = SADDR;
  iph->daddr = DADDR;
  ip_send_check(iph);
  auto *th = (struct tcp_header *)(p + ETH + IPH);
  memset(th, 0, TCPH);
  th->source = tcp_swab16(40000);
  th->dest = tcp_swab16(80);
  th->seq = tcp_swab32(SEQ0);
  th->ack_seq = tcp_swab32(ACK);
  th->doff_res = (TCPH / 4) << 4;
  th->flags = (u8)(TCPHDR_ACK | flags);
  th->window = tcp_swab16(512);
  memcpy(th + 1, TS_OPT, sizeof(TS_OPT));
}

// A super-segment as TCP hands it to the device: data at the link header,
// the checksum left partial with the pseudo-header sum, payload bytes of
// the fixture pattern (position 0 = first payload byte) laid out as asked.
struct skbuff *super_segment(layout l, unsigned int payload, unsigned int mss, u8 flags, bool partial = true) {
  unsigned int in_head = l == ALL_IN_HEAD ? payload : l == ON_CHAIN ? min(payload, mss) : 0;
  struct skbuff *skb = fx_linear(64, 0, HDRS + in_head);
  if (!skb) return nullptr;
  write_headers(skb_put(skb, HDRS), payload, flags);
  fx_fill(skb_put(skb, in_head), in_head, 0);
  unsigned int done = in_head;
  // Fragments of uneven sizes that straddle segment boundaries; chained
  // buffers of one segment each.
  static const unsigned int frag_sizes[] = {700, 3000, 100, 1500, 2200};
  for (unsigned int i = 0; done < payload; i++) {
    if (l == IN_FRAGS) {
      unsigned int n = min(payload - done, frag_sizes[i % 5]);
      if (!fx_add_frag(skb, 16, n, false, 0 - HDRS)) return skb;
      done += n;
    } else {
      unsigned int n = min(payload - done, mss);
      struct skbuff *c = fx_linear(0, n, 0, done);
      if (!c) return skb;
      fx_add_chain(skb, c);
      done += n;
    }
  }
  skb->protocol = eth_proto(ETH_P_IP);
  skb_reset_mac_header(skb);
  skb->network_off = (u16)(skb->mac_off + ETH);
  skb->transport_off = (u16)(skb->network_off + IPH);
  skb->link_hdr_len = ETH;
  struct tcp_header *th = tcp_hdr(skb);
  if (partial) {
    skb->ip_summed = CHECKSUM_PARTIAL;
    th->check = (__sum16)~csum_tcpudp_magic(SADDR, DADDR, TCPH + payload, 6, 0);
    skb->csum_begin_off = skb->transport_off;
    skb->csum_field_off = 16;
  }
  skb_shinfo(skb)->gso_size = (u16)mss;
  skb_shinfo(skb)->gso_segs = (u16)DIV_ROUND_UP(payload, mss);
  skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
  return skb;
}

struct expect {
  unsigned int payload, mss;
  u8 flags;
  unsigned int step;  // sequence step per segment (mss, or more for super-segments)
};

// Checks one frame as it leaves: headers, checksums, payload.  `i` is its index.
bool check_frame(struct ktest *t, struct skbuff *seg, unsigned int i, unsigned int nsegs, const expect &e,
                 unsigned int seg_payload) {
  static u8 buf[HDRS + 4096];
  int failures = t->failures;
  if (!KT_EXPECT_EQ(t, seg->len, HDRS + seg_payload) || seg->len > sizeof(buf)) return false;
  KT_EXPECT_EQ(t, skb_copy_bits(seg, 0, buf, (int)seg->len), 0);
  auto *iph = (struct ipv4_header *)(buf + ETH);
  auto *th = (struct tcp_header *)(buf + ETH + IPH);
  KT_EXPECT_EQ(t, __builtin_bswap16(iph->tot_len), IPH + TCPH + seg_payload);
  KT_EXPECT_EQ(t, __builtin_bswap16(iph->id), (unsigned int)(u16)(IPID + i));
  KT_EXPECT_EQ(t, (unsigned int)ip_header_sum(iph, 5), 0u);
  KT_EXPECT_EQ(t, tcp_swab32(th->seq), SEQ0 + i * e.step);
  KT_EXPECT_EQ(t, tcp_swab32(th->ack_seq), ACK);
  KT_EXPECT_MEMEQ(t, (u8 *)(th + 1), TS_OPT, sizeof(TS_OPT));
  u8 want = (u8)(TCPHDR_ACK | e.flags);
  if (i + 1 < nsegs) want &= (u8)~(TCPHDR_FIN | TCPHDR_PSH);
  if (i) want &= (u8)~TCPHDR_CWR;
  KT_EXPECT_EQ(t, th->flags, want);
  KT_EXPECT_EQ(t, seg->network_off - seg->mac_off, (int)ETH);
  KT_EXPECT_EQ(t, seg->transport_off - seg->mac_off, (int)(ETH + IPH));
  unsigned int tcplen = TCPH + seg_payload;
  if (seg->ip_summed == CHECKSUM_PARTIAL) {
    // Left for the device: the pseudo-header sum in the field, the sum from the TCP header.
    KT_EXPECT_EQ(t, (unsigned int)seg->csum_begin_off, (unsigned int)seg->transport_off);
    KT_EXPECT_EQ(t, (unsigned int)seg->csum_field_off, 16u);
    KT_EXPECT_EQ(t, (unsigned int)th->check, (unsigned int)(u16)~csum_tcpudp_magic(SADDR, DADDR, tcplen, 6, 0));
    th->check = csum_fold((__wsum)csum_partial(th, (int)tcplen, 0));
  }
  KT_EXPECT_EQ(t, (unsigned int)csum_tcpudp_magic(SADDR, DADDR, tcplen, 6, (__wsum)csum_partial(th, (int)tcplen, 0)),
               0u);
  bool payload_ok = true;
  for (unsigned int k = 0; k < seg_payload; k++)
    if (buf[HDRS + k] != fx_pat(i * e.step + k)) payload_ok = false;
  KT_EXPECT_TRUE(t, payload_ok);
  return t->failures == failures;
}

// Checks a whole segment list.
void check_segments(struct ktest *t, struct skbuff *segs, const expect &e) {
  unsigned int nsegs = 0;
  for (struct skbuff *s = segs; s; s = s->next) nsegs++;
  KT_EXPECT_EQ(t, nsegs, DIV_ROUND_UP(e.payload, e.step));
  unsigned int i = 0;
  struct skbuff *last = segs;
  for (struct skbuff *s = segs; s; s = s->next, i++) {
    unsigned int seg_payload = min(e.payload - i * e.step, e.step);
    if (!check_frame(t, s, i, nsegs, e, seg_payload)) ktest_note("segment %u of %u", i, nsegs);
    last = s;
  }
  KT_EXPECT_TRUE(t, segs->prev == last);
}

// Segmentation as the transmit path runs it, for each payload layout and
// device ability: 1448 × n with the last one short (or full).
void t_segment_table(struct ktest *t) {
  constexpr netdev_features_t SG = NETIF_F_SG, CSUM = NETIF_F_HW_CSUM;
  struct row {
    const char *name;
    layout l;
    unsigned int payload;
    netdev_features_t features;
    u8 flags;
    bool partial;
  } rows[] = {
      {"head, device checksums", ALL_IN_HEAD, 3 * 1448, SG | CSUM, TCPHDR_PSH | TCPHDR_FIN | TCPHDR_CWR, true},
      {"head, software checksums", ALL_IN_HEAD, 3 * 1448 + 100, SG, TCPHDR_PSH, true},
      {"head, no scatter-gather", ALL_IN_HEAD, 2 * 1448 + 1, 0, TCPHDR_FIN, true},
      {"fragments, device checksums", IN_FRAGS, 5 * 1448 + 700, SG | CSUM, TCPHDR_PSH | TCPHDR_CWR, true},
      {"fragments, software checksums", IN_FRAGS, 4 * 1448 + 17, SG, TCPHDR_PSH | TCPHDR_FIN, true},
      {"fragments, no scatter-gather", IN_FRAGS, 3 * 1448 + 5, 0, TCPHDR_PSH, true},
      {"fragments, checksum not yet partial", IN_FRAGS, 2 * 1448 + 3, SG | CSUM, 0, false},
      {"chain, device checksums", ON_CHAIN, 4 * 1448 + 300, SG | CSUM, TCPHDR_PSH | TCPHDR_FIN, true},
      {"chain, software checksums", ON_CHAIN, 3 * 1448, SG, TCPHDR_CWR, true},
      {"chain, no scatter-gather", ON_CHAIN, 3 * 1448 + 9, 0, TCPHDR_PSH, true},
  };
  for (const row &r : rows) {
    int failures = t->failures;
    fx_live before = fx_live::now();
    struct skbuff *skb = super_segment(r.l, r.payload, 1448, r.flags, r.partial);
    KT_ASSERT_TRUE(t, skb != nullptr);
    struct skbuff *segs = __skb_gso_segment(skb, r.features, true);
    KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(segs));
    check_segments(t, segs, {r.payload, 1448, r.flags, 1448});
    for (struct skbuff *s = segs; s; s = s->next) {
      bool csum_dev = (r.features & CSUM) != 0;
      if (!KT_EXPECT_EQ(t, s->ip_summed == CHECKSUM_PARTIAL, csum_dev)) break;
      if (!(r.features & SG)) KT_EXPECT_EQ(t, s->paged_len, 0u);
      KT_EXPECT_EQ(t, (unsigned int)skb_shinfo(s)->gso_size, 0u);
    }
    kfree_skb_list(segs);
    kfree_skb(skb);
    KT_EXPECT_EQ(t, fx_live::now().head, before.head);
    if (t->failures != failures) ktest_note("case: %s", r.name);
  }
}

// Packets the segmenter refuses or leaves whole.
void t_refused_and_left_whole(struct ktest *t) {
  // Not longer than its segment size.
  struct skbuff *skb = super_segment(IN_FRAGS, 1448, 1448, 0);
  KT_ASSERT_TRUE(t, skb != nullptr);
  KT_EXPECT_EQ(t, PTR_ERR(__skb_gso_segment(skb, NETIF_F_SG | NETIF_F_HW_CSUM, true)), (long)-EINVAL);
  kfree_skb(skb);
  // Not TCP over IPv4.
  skb = super_segment(IN_FRAGS, 3000, 1448, 0);
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb_shinfo(skb)->gso_type = SKB_GSO_TCPV6;
  KT_EXPECT_EQ(t, PTR_ERR(__skb_gso_segment(skb, NETIF_F_SG | NETIF_F_HW_CSUM, true)), (long)-EINVAL);
  kfree_skb(skb);
  // A header length below 20 bytes.
  skb = super_segment(IN_FRAGS, 3000, 1448, 0);
  KT_ASSERT_TRUE(t, skb != nullptr);
  tcp_hdr(skb)->doff_res = 4 << 4;
  KT_EXPECT_EQ(t, PTR_ERR(__skb_gso_segment(skb, NETIF_F_SG | NETIF_F_HW_CSUM, true)), (long)-EINVAL);
  kfree_skb(skb);
  // A device that segments TCP itself takes it whole, with the count made right.
  skb = super_segment(IN_FRAGS, 3000, 1448, 0);
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb_shinfo(skb)->gso_segs = 1;
  skb_shinfo(skb)->gso_type |= SKB_GSO_DODGY;
  KT_EXPECT_TRUE(t, __skb_gso_segment(skb, NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_TSO, true) == nullptr);
  KT_EXPECT_EQ(t, (unsigned int)skb_shinfo(skb)->gso_segs, 3u);
  KT_EXPECT_EQ(t, skb->len, HDRS + 3000);
  KT_EXPECT_TRUE(t, skb->data == skb_mac_header(skb));
  kfree_skb(skb);
}

// Partial segmentation: 2500 bytes at 1000 become one super-segment of two
// and a last plain one, ids and lengths written for what the device makes.
void t_partial(struct ktest *t) {
  struct net_device *dev = dev_test::tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  dev->features |= NETIF_F_TSO;
  dev->gso_partial_mask = NETIF_F_TSO;
  struct skbuff *skb = super_segment(IN_FRAGS, 2500, 1000, TCPHDR_PSH);
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb->dev = dev;
  struct skbuff *segs = __skb_gso_segment(skb, NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_GSO_PARTIAL, true);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(segs));
  struct skbuff *last = segs->next;
  KT_ASSERT_TRUE(t, last != nullptr && last->next == nullptr);
  KT_EXPECT_EQ(t, segs->len, HDRS + 2000);
  KT_EXPECT_EQ(t, (unsigned int)skb_shinfo(segs)->gso_size, 1000u);
  KT_EXPECT_EQ(t, (unsigned int)skb_shinfo(segs)->gso_segs, 2u);
  KT_EXPECT_TRUE(t, (skb_shinfo(segs)->gso_type & (SKB_GSO_PARTIAL | SKB_GSO_TCPV4)) == (SKB_GSO_PARTIAL | SKB_GSO_TCPV4));
  KT_EXPECT_EQ(t, last->len, HDRS + 500);
  KT_EXPECT_EQ(t, (unsigned int)skb_shinfo(last)->gso_size, 0u);
  const auto *iph0 = (const struct ipv4_header *)(segs->data + ETH);
  const auto *iph1 = (const struct ipv4_header *)(last->data + ETH);
  // The device cuts the first into 1000-byte segments: its header says so.
  KT_EXPECT_EQ(t, __builtin_bswap16(iph0->tot_len), IPH + TCPH + 1000u);
  KT_EXPECT_EQ(t, __builtin_bswap16(iph1->tot_len), IPH + TCPH + 500u);
  KT_EXPECT_EQ(t, __builtin_bswap16(iph0->id), (unsigned int)IPID);
  KT_EXPECT_EQ(t, __builtin_bswap16(iph1->id), IPID + 2u);
  const auto *th1 = (const struct tcp_header *)(last->data + ETH + IPH);
  KT_EXPECT_EQ(t, tcp_swab32(th1->seq), SEQ0 + 2000);
  KT_EXPECT_EQ(t, th1->flags, (u8)(TCPHDR_ACK | TCPHDR_PSH));
  kfree_skb_list(segs);
  kfree_skb(skb);
  dev_test::tst_destroy(dev);
}

// ---- a device without TCP segmentation --------------------------------------------------------------

struct skbuff *captured[16];
unsigned int ncaptured;

int capture_xmit(struct skbuff *skb, struct net_device *) {
  // Only the case's IPv4 frames (an opened device may send IPv6 listener reports meanwhile).
  if (ncaptured < 16 && skb->protocol == eth_proto(ETH_P_IP))
    captured[ncaptured++] = skb;
  else
    kfree_skb(skb);
  return NETDEV_TX_OK;
}

// Devices do generic segmentation, so a TCP socket routed over one that
// cannot segment TCP still builds super-segments; the transmit path cuts
// them into frames that fit.
void t_device_without_tso(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_EXPECT_TRUE(t, (dev->features & NETIF_F_GSO) && !(dev->features & NETIF_F_TSO));

  // The socket's capabilities over it.
  struct ipv4_flow_key fl = {};
  fl.destination = DADDR;
  struct ipv4_route *rt = ip_route_output_key_hash(&init_net, &fl, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(rt));
  KT_EXPECT_TRUE(t, rt->dst.dev == dev);
  struct socket *sock = nullptr;
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_STREAM, 0, &sock), 0);
  struct sock *sk = sock->sk;
  sk->gso_type = SKB_GSO_TCPV4;
  sk_setup_caps(sk, &rt->dst);
  KT_EXPECT_TRUE(t, (sk->route_caps & (NETIF_F_TSO | NETIF_F_SG | NETIF_F_HW_CSUM)) ==
                        (NETIF_F_TSO | NETIF_F_SG | NETIF_F_HW_CSUM));
  KT_EXPECT_GT(t, (unsigned int)sk->gso_max_segs, 1u);
  sock_release(sock);

  // A super-segment sent to it leaves as frames of at most the MTU.
  static struct netdev_driver_ops ops;
  const struct netdev_driver_ops *old_ops = dev->driver_ops;
  ops = *old_ops;
  ops.ndo_start_xmit = capture_xmit;
  dev->driver_ops = &ops;
  ncaptured = 0;
  const unsigned int payload = 6 * 1448 + 1000;
  struct skbuff *skb = super_segment(IN_FRAGS, payload, 1448, TCPHDR_PSH | TCPHDR_FIN);
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb->dev = dev;
  KT_EXPECT_EQ(t, dev_queue_xmit(skb), 0);
  dev->driver_ops = old_ops;
  KT_EXPECT_EQ(t, ncaptured, 7u);
  expect e = {payload, 1448, TCPHDR_PSH | TCPHDR_FIN, 1448};
  for (unsigned int i = 0; i < ncaptured; i++) {
    KT_EXPECT_LE(t, captured[i]->len, ETH + dev->mtu);
    KT_EXPECT_EQ(t, (unsigned int)skb_shinfo(captured[i])->gso_size, 0u);
    check_frame(t, captured[i], i, 7, e, min(payload - i * 1448, 1448u));
    kfree_skb(captured[i]);
  }
  dev_test::tst_destroy(dev);
}

// ---- receive coalescing ---------------------------------------------------------------------------

// A received segment after its link and IPv4 headers were parsed: the
// parse offset at the TCP header, the checksum already verified.
struct skbuff *rx_segment(u32 seq, unsigned int payload, u8 flags, u16 window = 512, u32 tsval = 7) {
  struct skbuff *skb = fx_linear(64, 0, HDRS + payload);
  if (!skb) return nullptr;
  u8 *p = skb_put(skb, HDRS);
  write_headers(p, payload, flags);
  auto *th = (struct tcp_header *)(p + ETH + IPH);
  th->seq = tcp_swab32(seq);
  th->window = tcp_swab16(window);
  u32 ts = __builtin_bswap32(tsval);
  memcpy((u8 *)(th + 1) + 4, &ts, 4);
  fx_fill(skb_put(skb, payload), payload, seq - SEQ0);
  skb->network_off = (u16)(skb->data - skb->head + ETH);
  skb->mac_off = (u16)(skb->data - skb->head);
  memset(skb->control_block, 0, sizeof(skb->control_block));
  struct gro_cb *cb = gro_cb_of(skb);
  cb->parse_off = (int)(ETH + IPH);
  cb->csum_units = 1;
  cb->ip_id_atomic = 1;
  return skb;
}

// Holds skb as the first packet of its flow, as the coalescing layer does.
void hold(struct list_head *list, struct skbuff *skb) {
  struct gro_cb *cb = gro_cb_of(skb);
  cb->seg_count = 1;
  cb->maybe_same_flow = 1;
  skb_shinfo(skb)->gso_size = (u16)(skb->len - (unsigned int)cb->parse_off);
  list_add_tail(&skb->list_link, list);
}

void t_gro_decisions(struct ktest *t) {
  struct row {
    const char *name;
    u32 seq;
    unsigned int payload;
    u8 flags;
    u16 window;
    u32 tsval;
    bool merged, flush_held;
  } rows[] = {
      {"next in order", SEQ0 + 1448, 1448, 0, 512, 7, true, false},
      {"with PSH: merged, then flushed", SEQ0 + 1448, 1448, TCPHDR_PSH, 512, 7, true, true},
      {"with FIN: merged, then flushed", SEQ0 + 1448, 1448, TCPHDR_FIN, 512, 7, true, true},
      {"shorter: merged, ends the merge", SEQ0 + 1448, 500, 0, 512, 7, true, true},
      {"longer than the first", SEQ0 + 1448, 1449, 0, 512, 7, false, true},
      {"a pure ACK", SEQ0 + 1448, 0, 0, 512, 7, false, true},
      {"a different window", SEQ0 + 1448, 1448, 0, 1024, 7, false, true},
      {"a different timestamp", SEQ0 + 1448, 1448, 0, 512, 8, false, true},
      {"out of order", SEQ0 + 2 * 1448, 1448, 0, 512, 7, false, true},
      {"with CWR", SEQ0 + 1448, 1448, TCPHDR_CWR, 512, 7, false, true},
      {"with RST", SEQ0 + 1448, 1448, TCPHDR_RST, 512, 7, false, true},
  };
  for (const row &r : rows) {
    int failures = t->failures;
    LIST_HEAD(held);
    struct skbuff *p = rx_segment(SEQ0, 1448, 0);
    struct skbuff *skb = rx_segment(r.seq, r.payload, r.flags, r.window, r.tsval);
    KT_ASSERT_TRUE(t, p && skb);
    // The held packet's headers were pulled past when it was held.
    gro_cb_of(p)->parse_off = (int)HDRS;
    hold(&held, p);
    // Another flow held first must not be chosen.
    struct skbuff *other = rx_segment(SEQ0, 1448, 0);
    KT_ASSERT_TRUE(t, other != nullptr);
    ((struct tcp_header *)(other->data + ETH + IPH))->source = tcp_swab16(40001);
    gro_cb_of(other)->parse_off = (int)HDRS;
    hold(&held, other);
    list_del(&other->list_link);
    list_add(&other->list_link, &held);

    struct skbuff *pp = tcp4_gro_receive(&held, skb);
    KT_EXPECT_EQ(t, (int)gro_cb_of(skb)->maybe_same_flow, (int)r.merged);
    KT_EXPECT_EQ(t, pp == p, r.flush_held);
    KT_EXPECT_TRUE(t, pp != other);
    KT_EXPECT_EQ(t, (int)gro_cb_of(other)->maybe_same_flow, 0);
    KT_EXPECT_EQ(t, p->len, HDRS + 1448 + (r.merged ? r.payload : 0));
    if (r.merged) {
      const auto *th2 = (const struct tcp_header *)(p->data + ETH + IPH);
      KT_EXPECT_EQ(t, th2->flags & (TCPHDR_PSH | TCPHDR_FIN), r.flags & (TCPHDR_PSH | TCPHDR_FIN));
      KT_EXPECT_TRUE(t, fx_check(p, 0 - HDRS, HDRS));
      // A plain head joins the held packet's chain and is freed with it.
      KT_EXPECT_TRUE(t, skb_chain_first(p) == skb);
    } else {
      kfree_skb(skb);
    }
    list_del(&p->list_link);
    list_del(&other->list_link);
    kfree_skb(other);
    kfree_skb(p);
    if (t->failures != failures) ktest_note("case: %s", r.name);
  }
}

// A bad checksum is never merged; completion leaves the merged packet ready to be cut again.
void t_gro_checksum_and_complete(struct ktest *t) {
  LIST_HEAD(held);
  struct skbuff *p = rx_segment(SEQ0, 1448, TCPHDR_CWR);
  KT_ASSERT_TRUE(t, p != nullptr);
  gro_cb_of(p)->parse_off = (int)HDRS;
  hold(&held, p);

  // Verified in software here: a corrupted byte is caught.
  struct skbuff *bad = rx_segment(SEQ0 + 1448, 1448, 0);
  KT_ASSERT_TRUE(t, bad != nullptr);
  gro_cb_of(bad)->csum_units = 0;
  auto *th = (struct tcp_header *)(bad->data + ETH + IPH);
  th->check = csum_tcpudp_magic(SADDR, DADDR, TCPH + 1448, 6, (__wsum)csum_partial(th, TCPH + 1448, 0));
  bad->data[HDRS + 10] ^= 0x40;
  KT_EXPECT_TRUE(t, tcp4_gro_receive(&held, bad) == nullptr);
  KT_EXPECT_EQ(t, (int)gro_cb_of(bad)->no_merge, 1);
  KT_EXPECT_EQ(t, p->len, HDRS + 1448);
  bad->data[HDRS + 10] ^= 0x40;
  kfree_skb(bad);

  struct skbuff *next = rx_segment(SEQ0 + 1448, 1448, 0);
  KT_ASSERT_TRUE(t, next != nullptr);
  th = (struct tcp_header *)(next->data + ETH + IPH);
  th->check = csum_tcpudp_magic(SADDR, DADDR, TCPH + 1448, 6, (__wsum)csum_partial(th, TCPH + 1448, 0));
  gro_cb_of(next)->csum_units = 0;
  KT_EXPECT_TRUE(t, tcp4_gro_receive(&held, next) == nullptr);
  KT_EXPECT_EQ(t, (int)gro_cb_of(next)->maybe_same_flow, 1);
  KT_EXPECT_TRUE(t, skb_chain_first(p) == next);
  list_del(&p->list_link);

  KT_EXPECT_EQ(t, tcp4_gro_complete(p, (int)(ETH + IPH)), 0);
  KT_EXPECT_EQ(t, (unsigned int)skb_shinfo(p)->gso_segs, 2u);
  KT_EXPECT_EQ(t, skb_shinfo(p)->gso_type, SKB_GSO_TCPV4 | SKB_GSO_TCP_FIXEDID | SKB_GSO_TCP_ECN);
  KT_EXPECT_EQ(t, (int)p->ip_summed, (int)CHECKSUM_PARTIAL);
  KT_EXPECT_EQ(t, (unsigned int)p->csum_begin_off, (unsigned int)p->transport_off);
  KT_EXPECT_EQ(t, (unsigned int)p->transport_off, (unsigned int)(p->data - p->head) + ETH + IPH);
  const auto *pth = (const struct tcp_header *)(p->data + ETH + IPH);
  KT_EXPECT_EQ(t, (unsigned int)pth->check,
               (unsigned int)(u16)~csum_tcpudp_magic(SADDR, DADDR, TCPH + 2 * 1448, 6, 0));
  kfree_skb(p);
}

const struct ktest_case tcp_offload_cases[] = {
    KTEST_CASE(t_segment_table),      KTEST_CASE(t_refused_and_left_whole), KTEST_CASE(t_partial),
    KTEST_CASE(t_device_without_tso), KTEST_CASE(t_gro_decisions),          KTEST_CASE(t_gro_checksum_and_complete),
};

} // namespace

KTEST_SUITE(tcp_offload, tcp_offload_cases);
