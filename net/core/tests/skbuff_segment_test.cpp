// The generic splitter on its own: the fragment limit per segment, the
// socket charge moving to the last segment, partial segmentation over a
// chain, splitting at chain boundaries, and the per-segment length checks.
#include "net/gso.h"
#include "net/packet_type.h"
#include "net/sock.h"
#include "skbuff_fixture.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"

namespace {

constexpr unsigned int HDR = 28;  // stands for the headers every segment repeats

// A large buffer of the IPv4 protocol: HDR header bytes (0xab) in the head,
// its data just past them, as a protocol's segmentation callback sees it.
struct skbuff *large(unsigned int head_payload, unsigned int mss) {
  struct skbuff *skb = fx_linear(64, 0, HDR + head_payload);
  if (!skb) return nullptr;
  memset(skb_put(skb, HDR), 0xab, HDR);
  fx_fill(skb_put(skb, head_payload), head_payload, 0);
  skb->protocol = eth_proto(ETH_P_IP);
  skb_reset_mac_header(skb);
  skb->network_off = skb->mac_off;
  skb->transport_off = (u16)(skb->mac_off + 20);
  skb_gso_cb_of(skb)->mac_offset = (int)skb_headroom(skb);
  skb_gso_cb_of(skb)->encap_level = 0;
  __skb_pull(skb, HDR);
  skb_shinfo(skb)->gso_size = (u16)mss;
  skb_shinfo(skb)->gso_type = SKB_GSO_UDP_L4;
  return skb;
}

unsigned int count(struct skbuff *segs) {
  unsigned int n = 0;
  for (; segs; segs = segs->next) n++;
  return n;
}

bool headers_ok(struct skbuff *seg) {
  for (unsigned int i = 0; i < HDR; i++)
    if (seg->data[i] != 0xab) return false;
  return true;
}

// 17 fragments of 10 bytes and a chained buffer with one more: a segment
// needing an 18th fragment fails the whole split.
void t_fragment_limit(struct ktest *t) {
  struct row {
    unsigned int mss;
    long want;  // 0, or the error
    unsigned int segs;
  } rows[] = {{180, -EINVAL, 0}, {170, 0, 2}, {90, 0, 2}, {60, 0, 3}};
  for (const row &r : rows) {
    int failures = t->failures;
    fx_live before = fx_live::now();
    struct skbuff *skb = large(0, r.mss);
    KT_ASSERT_TRUE(t, skb != nullptr);
    for (int i = 0; i < 17; i++) KT_ASSERT_TRUE(t, fx_add_frag(skb, 0, 10));
    struct skbuff *c = fx_linear(0, 0, 0);
    KT_ASSERT_TRUE(t, c && fx_add_frag(c, 0, 10, false, 170));
    fx_add_chain(skb, c);
    struct skbuff *segs = skb_segment(skb, NETIF_F_SG | NETIF_F_HW_CSUM);
    if (r.want) {
      KT_EXPECT_EQ(t, PTR_ERR(segs), r.want);
    } else {
      KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(segs));
      KT_EXPECT_EQ(t, count(segs), r.segs);
      unsigned int at = 0;
      for (struct skbuff *s = segs; s; s = s->next) {
        KT_EXPECT_TRUE(t, headers_ok(s));
        KT_EXPECT_TRUE(t, fx_check(s, at - HDR, HDR));
        KT_EXPECT_LE(t, (unsigned int)skb_frag_count(s), MAX_SKB_FRAGS);
        at += s->len - HDR;
      }
      KT_EXPECT_EQ(t, at, 180u);
      kfree_skb_list(segs);
    }
    kfree_skb(skb);
    KT_EXPECT_EQ(t, fx_live::now().head, before.head);
    if (t->failures != failures) ktest_note("mss %u", r.mss);
  }
}

// A segment that would share a chained buffer's head that is no page
// fragment fails instead of taking page references on it.
void t_plain_chained_head(struct ktest *t) {
  fx_live before = fx_live::now();
  struct skbuff *skb = large(0, 120);
  KT_ASSERT_TRUE(t, skb && fx_add_frag(skb, 0, 100));
  struct skbuff *c = fx_linear(0, 50, 0, 100);
  KT_ASSERT_TRUE(t, c != nullptr);
  fx_add_chain(skb, c);
  KT_EXPECT_EQ(t, PTR_ERR(skb_segment(skb, NETIF_F_SG | NETIF_F_HW_CSUM)), (long)-EINVAL);
  // Copied instead, without scatter-gather.
  struct skbuff *segs = skb_segment(skb, 0);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(segs));
  KT_EXPECT_EQ(t, count(segs), 2u);
  KT_EXPECT_TRUE(t, fx_check(segs, 0 - HDR, HDR));
  KT_EXPECT_TRUE(t, fx_check(segs->next, 120 - HDR, HDR));
  kfree_skb_list(segs);
  kfree_skb(skb);
  KT_EXPECT_EQ(t, fx_live::now().head, before.head);
}

// Without scatter-gather or device checksums the payload is copied and its
// checksum left in the control block, matching csum_partial over it.
void t_copied_and_summed(struct ktest *t) {
  struct skbuff *skb = large(400, 1000);
  KT_ASSERT_TRUE(t, skb != nullptr);
  KT_ASSERT_TRUE(t, fx_add_frag(skb, 100, 2600));
  skb->ip_summed = CHECKSUM_PARTIAL;
  struct skbuff *segs = skb_segment(skb, 0);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(segs));
  KT_EXPECT_EQ(t, count(segs), 3u);
  unsigned int at = 0;
  for (struct skbuff *s = segs; s; s = s->next) {
    KT_EXPECT_EQ(t, s->paged_len, 0u);
    KT_EXPECT_EQ(t, (int)s->ip_summed, (int)CHECKSUM_NONE);
    KT_EXPECT_TRUE(t, headers_ok(s));
    KT_EXPECT_EQ(t, (unsigned int)skb_gso_cb_of(s)->csum_start, skb_headroom(s) + HDR);
    KT_EXPECT_EQ(t, (unsigned int)csum_fold(skb_gso_cb_of(s)->csum),
                 (unsigned int)csum_fold((__wsum)csum_partial(s->data + HDR, (int)(s->len - HDR), 0)));
    KT_EXPECT_TRUE(t, fx_check(s, at - HDR, HDR));
    at += s->len - HDR;
  }
  KT_EXPECT_EQ(t, at, 3000u);
  kfree_skb_list(segs);
  kfree_skb(skb);
}

// A buffer charged to a socket hands the charge to its last segment.
void t_charge_moves_to_last(struct ktest *t) {
  struct skbuff *skb = large(3000, 1448);
  KT_ASSERT_TRUE(t, skb != nullptr);
  struct sock *owner = (struct sock *)&t;  // never dereferenced: the destructor is put back before freeing
  skb->sk = owner;
  skb->destructor = sock_wfree;
  u32 true_size = skb->true_size;
  struct skbuff *segs = skb_segment(skb, NETIF_F_SG | NETIF_F_HW_CSUM);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(segs));
  struct skbuff *last = segs->prev;
  KT_EXPECT_EQ(t, count(segs), 3u);
  KT_EXPECT_TRUE(t, last->sk == owner && last->destructor == sock_wfree);
  KT_EXPECT_EQ(t, last->true_size, true_size);
  KT_EXPECT_TRUE(t, skb->sk == nullptr && skb->destructor == nullptr);
  KT_EXPECT_TRUE(t, segs->sk == nullptr && segs->destructor == nullptr);
  last->sk = nullptr;
  last->destructor = nullptr;
  kfree_skb_list(segs);
  kfree_skb(skb);
}

// Partial segmentation along a chain of equal page-fragment buffers: two
// super-segments of two, the last plain.
void t_partial_over_chain(struct ktest *t) {
  // The part outside the chain must be as long as each chained buffer.
  struct skbuff *skb = large(0, 500);
  KT_ASSERT_TRUE(t, skb != nullptr);
  KT_ASSERT_TRUE(t, fx_add_frag(skb, 0, 1000));
  for (unsigned int i = 0; i < 2; i++) {
    struct skbuff *c = fx_linear(0, 0, 0);
    KT_ASSERT_TRUE(t, c && fx_add_frag(c, 0, i ? 400 : 1000, false, 1000 + i * 1000));
    fx_add_chain(skb, c);
  }
  netdev_features_t f = NETIF_F_SG | NETIF_F_HW_CSUM | ((netdev_features_t)SKB_GSO_UDP_L4 << NETIF_F_GSO_SHIFT);
  struct skbuff *segs = skb_segment(skb, f);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(segs));
  KT_EXPECT_EQ(t, count(segs), 3u);
  unsigned int want_len[] = {1000, 1000, 400}, want_size[] = {500, 500, 0}, i = 0, at = 0;
  for (struct skbuff *s = segs; s; s = s->next, i++) {
    KT_EXPECT_EQ(t, s->len - HDR, want_len[i]);
    KT_EXPECT_EQ(t, (unsigned int)skb_shinfo(s)->gso_size, want_size[i]);
    KT_EXPECT_EQ(t, (unsigned int)skb_shinfo(s)->gso_segs, 2u);
    KT_EXPECT_EQ(t, skb_shinfo(s)->gso_type & SKB_GSO_PARTIAL, 0u);  // the device does no partial segmentation
    KT_EXPECT_EQ(t, skb_gso_cb_of(s)->data_offset, (int)(skb_headroom(s) + HDR));
    KT_EXPECT_TRUE(t, fx_check(s, at - HDR, HDR));
    at += s->len - HDR;
  }
  kfree_skb_list(segs);
  kfree_skb(skb);
}

// Splitting at chain boundaries: every chained buffer becomes a whole
// packet with the head buffer's link header in front.  With a tap's clone
// of the head buffer (a packet socket on the receiving device), the clone
// still reads all its bytes afterwards.
void segment_list_case(struct ktest *t, bool tapped) {
  fx_live before = fx_live::now();
  constexpr unsigned int LINK = 14, NET = 28;
  struct skbuff *skb = fx_linear(64, 0, LINK + NET + 100);
  KT_ASSERT_TRUE(t, skb != nullptr);
  memset(skb_put(skb, LINK), 0xee, LINK);
  memset(skb_put(skb, NET), 0xab, NET);
  fx_fill(skb_put(skb, 100), 100, 0);
  skb->protocol = eth_proto(ETH_P_IP);
  skb->mac_off = (u16)skb_headroom(skb);
  skb->network_off = (u16)(skb->mac_off + LINK);
  skb->transport_off = (u16)(skb->network_off + 20);
  skb->link_hdr_len = LINK;
  skb_gso_cb_of(skb)->mac_offset = (int)skb_headroom(skb);
  __skb_pull(skb, LINK + NET);
  unsigned int sizes[] = {100, 100, 60};
  for (unsigned int i = 1; i < 3; i++) {
    // Received like the first, its headers pulled by the merge.
    struct skbuff *c = fx_linear(64, 0, LINK + NET + sizes[i]);
    KT_ASSERT_TRUE(t, c != nullptr);
    memset(skb_put(c, LINK), 0x11, LINK);
    memset(skb_put(c, NET), 0xab, NET);
    fx_fill(skb_put(c, sizes[i]), sizes[i], 0);
    c->mac_off = (u16)skb_headroom(c);
    c->network_off = (u16)(c->mac_off + LINK);
    __skb_pull(c, LINK + NET);
    fx_add_chain(skb, c);
  }
  skb_shinfo(skb)->gso_size = GSO_BY_FRAGS;
  skb_shinfo(skb)->gso_type = SKB_GSO_UDP_L4 | SKB_GSO_FRAGLIST;
  u32 true_size = skb->true_size;
  struct skbuff *first_chained = skb_chain_first(skb);
  u32 chained_true = first_chained->true_size + first_chained->next->true_size;
  struct skbuff *tap = tapped ? skb_clone(skb, SKB_ATOMIC) : nullptr;
  if (tapped) KT_ASSERT_TRUE(t, tap != nullptr);

  // Back to the network header; the link header is `offset` bytes before it.
  __skb_push(skb, NET);
  struct skbuff *segs = skb_segment_list(skb, NETIF_F_SG, LINK);
  KT_ASSERT_TRUE(t, segs == skb);
  KT_EXPECT_EQ(t, refcount_read(&skb->refs), 2);
  KT_EXPECT_TRUE(t, skb_chain_first(skb) == nullptr);
  KT_EXPECT_EQ(t, skb->len, LINK + NET + 100);
  KT_EXPECT_EQ(t, skb->true_size, true_size - chained_true);
  KT_EXPECT_EQ(t, (unsigned int)skb_shinfo(skb)->gso_size, 0u);
  KT_EXPECT_EQ(t, skb_shinfo(skb)->gso_type, 0u);
  KT_EXPECT_EQ(t, count(segs), 3u);
  KT_EXPECT_TRUE(t, skb->prev == skb->next->next);
  unsigned int i = 0;
  for (struct skbuff *s = segs; s; s = s->next, i++) {
    KT_EXPECT_EQ(t, s->len, LINK + NET + sizes[i]);
    KT_EXPECT_EQ(t, s->data[0], (u8)0xee);
    KT_EXPECT_EQ(t, s->data[LINK - 1], (u8)0xee);
    KT_EXPECT_EQ(t, s->data[LINK], (u8)0xab);
    KT_EXPECT_TRUE(t, fx_check(s, 0 - (LINK + NET), LINK + NET));
    KT_EXPECT_EQ(t, (int)(s->network_off - s->mac_off), (int)LINK);
    KT_EXPECT_EQ(t, (int)s->link_hdr_len, (int)LINK);
  }
  if (tap) {
    static u8 flat[260];
    KT_EXPECT_TRUE(t, skb_chain_first(tap) != nullptr);
    KT_ASSERT_EQ(t, tap->len, 260u);
    KT_EXPECT_EQ(t, skb_copy_bits(tap, 0, flat, (int)tap->len), 0);
    KT_EXPECT_EQ(t, flat[99], fx_pat(99));
    KT_EXPECT_EQ(t, flat[100], fx_pat(0));
    KT_EXPECT_EQ(t, flat[259], fx_pat(59));
    kfree_skb(tap);
  }
  kfree_skb_list(segs);
  kfree_skb(skb);
  KT_EXPECT_EQ(t, fx_live::now().head, before.head);
}

void t_segment_list(struct ktest *t) {
  segment_list_case(t, false);
  segment_list_case(t, true);
}

// Whether every segment fits: a fixed size, and one per chained buffer;
// behind a tunnel (encap) the segment also carries the 42 bytes from the
// outer to the inner transport header (UDP, Ethernet, IPv4) and its own
// transport header.
void t_validate_lengths(struct ktest *t) {
  struct row {
    u32 gso_type;
    u16 gso_size;
    unsigned int mtu, link_len;
    bool net_ok, mac_ok;
    bool encap = false;
  } rows[] = {
      {SKB_GSO_TCPV4, 1448, 1500, 1514, true, true},   // 20 + 32 + 1448
      {SKB_GSO_TCPV4, 1449, 1500, 1514, false, false},
      {SKB_GSO_TCPV4, 1448, 1499, 1513, false, false},
      {SKB_GSO_UDP_L4, 1472, 1500, 1514, true, true},  // 20 + 8 + 1472
      {SKB_GSO_UDP_L4, 1473, 1500, 1600, false, true},
      {SKB_GSO_SCTP, 1468, 1500, 1514, true, true},    // 20 + 12 + 1468
      {SKB_GSO_UDP_L4, GSO_BY_FRAGS, 1500, 1514, true, true},   // chained heads 1000 and 1472
      {SKB_GSO_UDP_L4, GSO_BY_FRAGS, 1499, 1514, false, true},
      {SKB_GSO_UDP_L4, GSO_BY_FRAGS, 1500, 1513, true, false},
      {SKB_GSO_TCPV4, 1406, 1500, 1514, true, true, true},    // 20 + 42 + 32 + 1406
      {SKB_GSO_TCPV4, 1407, 1500, 1600, false, true, true},
      {SKB_GSO_UDP_L4, 1430, 1500, 1514, true, true, true},   // 20 + 42 + 8 + 1430
      {SKB_GSO_UDP_L4, 1431, 1500, 1514, false, false, true},
      {SKB_GSO_SCTP, 1426, 1500, 1514, true, true, true},     // 20 + 42 + 12 + 1426
      {SKB_GSO_SCTP, 1427, 1500, 1600, false, true, true},
  };
  for (const row &r : rows) {
    struct skbuff *skb = fx_linear(64, 14 + 20 + 42 + 32, 0);
    KT_ASSERT_TRUE(t, skb != nullptr);
    skb->mac_off = (u16)skb_headroom(skb);
    skb->network_off = (u16)(skb->mac_off + 14);
    skb->transport_off = (u16)(skb->network_off + 20);
    skb->inner_transport_off = (u16)(skb->transport_off + 42);
    skb->encapsulated = r.encap;
    // A 32-byte TCP header where the segment's transport header is read,
    // and a 20-byte one at the other place.
    skb->head[skb->transport_off + 12] = (r.encap ? 5 : 8) << 4;
    skb->head[skb->inner_transport_off + 12] = (r.encap ? 8 : 5) << 4;
    if (r.gso_size == GSO_BY_FRAGS) {
      fx_add_chain(skb, fx_linear(0, 1000, 0));
      fx_add_chain(skb, fx_linear(0, 1472, 0));
    }
    skb_shinfo(skb)->gso_type = r.gso_type;
    skb_shinfo(skb)->gso_size = r.gso_size;
    KT_EXPECT_EQ(t, skb_gso_validate_network_len(skb, r.mtu), r.net_ok);
    KT_EXPECT_EQ(t, skb_gso_validate_mac_len(skb, r.link_len), r.mac_ok);
    kfree_skb(skb);
  }
}

const struct ktest_case skbuff_segment_cases[] = {
    KTEST_CASE(t_fragment_limit),     KTEST_CASE(t_plain_chained_head), KTEST_CASE(t_copied_and_summed), KTEST_CASE(t_charge_moves_to_last),
    KTEST_CASE(t_partial_over_chain), KTEST_CASE(t_segment_list),      KTEST_CASE(t_validate_lengths),
};

} // namespace

KTEST_SUITE(skbuff_segment, skbuff_segment_cases);
