// Corked IPv6 output on a raw socket over a test device (MTU 1500): how
// appended data is cut into buffers at the fragment boundary, the size
// limits and what the socket is told of them, several appends making one
// datagram, and the header and option headers of the built packet.
#include "in6_addr_fixture.h"
#include "ip6_dev_fixture.h"
#include "net/checksum.h"
#include "net/inet_sock.h"
#include "net/ip6_route.h"
#include "net/ipv6.h"
#include "net/ipv6_sock.h"
#include "net/net_namespace.h"
#include "net/netfilter.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "net/socket.h"
#include "nolvo/bottom_half.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/mm_types.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"

namespace {

using in6_addr_fixture::a6;

// The device's address and the peer every send goes to (filled by rig_up).
struct in6_addr self, peer;

// The data every send copies from: byte i is i * 7 + 1 (mod 256).
u8 source[70000];

void fill_source() {
  for (unsigned int i = 0; i < sizeof(source); i++) source[i] = (u8)(i * 7 + 1);
}

int copy_source(void *from, char *to, int offset, int len, int odd, struct skbuff *skb) {
  memcpy(to, (const u8 *)from + offset, (size_t)len);
  if (skb->ip_summed != CHECKSUM_PARTIAL) skb->csum = csum_block_add(skb->csum, csum_partial(to, len, 0), odd);
  return 0;
}

int copy_fault(void *, char *, int, int, int, struct skbuff *) { return -EFAULT; }

struct rig {
  struct net_device *dev = nullptr;
  struct socket *sock = nullptr;
  struct sock *sk = nullptr;
  struct flowi6 fl6 = {};
  struct route_dst *dst = nullptr;
};

bool rig_up(struct ktest *t, rig &r) {
  fill_source();
  self = a6(0x2001, 0xdb8, 0, 0, 1);
  peer = a6(0x2001, 0xdb8, 0, 0, 9);
  r.dev = ip6_dev_fixture::up_device(self);
  if (!KT_EXPECT_TRUE(t, r.dev != nullptr)) return false;
  if (!KT_EXPECT_EQ(t, sock_create_kern(&init_net, 10, 3, 253, &r.sock), 0)) return false;
  r.sk = r.sock->sk;
  r.fl6.daddr = peer;
  r.fl6.saddr = self;
  r.fl6.proto = 253;
  r.fl6.oif = r.dev->ifindex;
  r.dst = ip6_route_output_flags(&init_net, r.sk, &r.fl6, 0);
  return KT_EXPECT_EQ(t, (int)r.dst->error, 0) && KT_EXPECT_EQ(t, r.dst->dev, r.dev);
}

void rig_down(rig &r) {
  if (r.dst) dst_release(r.dst);
  if (r.sock) sock_release(r.sock);
  if (r.dev) dev_test::tst_destroy(r.dev);
}

struct ipv6_send_params params_default() {
  struct ipv6_send_params p = {};
  p.hop_limit = 64;
  p.dontfrag = -1;
  return p;
}

int append(rig &r, int length, int transhdrlen, unsigned int flags, struct ipv6_send_params p = params_default()) {
  lock_sock(r.sk);
  int err = ip6_append_data(r.sk, copy_source, source, length, transhdrlen, &p, &r.fl6, r.dst, flags);
  release_sock(r.sk);
  return err;
}

// The buffers on the write queue: their count and lengths.
int queue_lengths(struct sock *sk, unsigned int *lens, int max) {
  int n = 0;
  struct skbuff *skb;
  skb_queue_walk(&sk->write_queue, skb) {
    if (n < max) lens[n] = skb->len;
    n++;
  }
  return n;
}

void flush(rig &r) {
  lock_sock(r.sk);
  ip6_flush_pending_frames(r.sk);
  release_sock(r.sk);
}

// Cutting one send into buffers: each but the last ends at the 8-aligned
// fragment boundary (1488 = 40 + 1448), the last leaves room in front for
// the fragment header; a send that fits is one buffer, with its checksum
// left to the device for a UDP socket.
void t_buffer_boundaries(struct ktest *t) {
  rig r;
  if (!rig_up(t, r)) return rig_down(r);
  const struct {
    int length, transhdrlen;
    u16 protocol;
    int buffers;
    unsigned int lens[3];
    u8 ip_summed;
  } cases[] = {
      {1460, 8, 17, 1, {1500}, CHECKSUM_PARTIAL},
      {1460, 8, 253, 1, {1500}, CHECKSUM_NONE},
      {1461, 8, 17, 2, {1488, 53}, CHECKSUM_NONE},
      {2008, 8, 17, 2, {1488, 600}, CHECKSUM_NONE},
      {1460, 0, 253, 1, {1500}, CHECKSUM_NONE},
      {1461, 0, 253, 2, {1488, 53}, CHECKSUM_NONE},
      {4000, 0, 253, 3, {1488, 1488, 1144}, CHECKSUM_NONE},
  };
  for (auto &c : cases) {
    r.sk->protocol = c.protocol;
    KT_EXPECT_EQ(t, append(r, c.length, c.transhdrlen, 0), 0);
    unsigned int lens[4] = {};
    int n = queue_lengths(r.sk, lens, 4);
    KT_EXPECT_EQ(t, n, c.buffers);
    for (int i = 0; i < n && i < c.buffers; i++) KT_EXPECT_EQ(t, lens[i], c.lens[i]);
    struct skbuff *first = skb_peek(&r.sk->write_queue), *last = skb_peek_tail(&r.sk->write_queue);
    if (first) KT_EXPECT_EQ(t, (u8)first->ip_summed, c.ip_summed);
    if (last) KT_EXPECT_GE(t, skb_headroom(last), ip6_link_reserve(r.dev) + 8);
    KT_EXPECT_EQ(t, inet_sk(r.sk)->cork.length, c.length);
    if (n != c.buffers) ktest_note("length %d header %d", c.length, c.transhdrlen);
    flush(r);
    KT_EXPECT_TRUE(t, skb_queue_empty(&r.sk->write_queue));
    KT_EXPECT_TRUE(t, inet_sk(r.sk)->cork.dst == nullptr);
  }
  r.sk->protocol = 253;
  rig_down(r);
}

// The size checks: what is refused, and what the socket's error queue and
// kept path-MTU notice then hold.
void t_size_limits(struct ktest *t) {
  rig r;
  if (!rig_up(t, r)) return rig_down(r);
  struct ipv6_sock_info *np = inet6_sk(r.sk);
  np->report_errors = 1;
  np->rx_opts_wanted |= rx_path_mtu;
  const struct {
    const char *what;
    u16 protocol;
    int length;
    s8 dontfrag;
    u8 pmtu_mode;
    u32 frag_size;
    int err;
    u32 err_info;    // on the error queue, when err is -EMSGSIZE
    u32 notice_mtu;  // kept path-MTU notice, 0: none
  } cases[] = {
      {"fits the path", 17, 1460, 1, 1, 0, 0, 0, 0},
      {"don't fragment, too big", 17, 1461, 1, 1, 0, -EMSGSIZE, 1500, 1500},
      {"don't fragment on another protocol", 253, 1461, 1, 1, 0, 0, 0, 0},
      {"path-MTU mode do, too big", 253, 1461, -1, 2, 0, -EMSGSIZE, 1500, 0},
      {"fragmented locally", 253, 3000, -1, 1, 0, 0, 0, 0},
      {"over the unjumbo limit", 253, 65536, -1, 1, 0, -EMSGSIZE, 1500, 0},
      {"socket fragment size", 17, 1241, 1, 1, 1280, -EMSGSIZE, 1280, 1280},
      {"fragment size of the header alone", 253, 10, -1, 1, 40, -EMSGSIZE, 40, 0},
  };
  for (auto &c : cases) {
    r.sk->protocol = c.protocol;
    np->pmtu_mode = c.pmtu_mode;
    np->frag_limit = c.frag_size;
    struct ipv6_send_params p = params_default();
    p.dontfrag = c.dontfrag;
    int transhdrlen = c.protocol == 17 ? 8 : 0;
    int err = append(r, c.length, transhdrlen, 0, p);
    KT_EXPECT_EQ(t, err, c.err);
    if (err != c.err) ktest_note("%s", c.what);
    struct skbuff *e = sock_dequeue_err_skb(r.sk);
    KT_EXPECT_EQ(t, e != nullptr, c.err == -EMSGSIZE);
    if (e) {
      KT_EXPECT_EQ(t, skb_err(e)->ee.ee_errno, (u32)EMSGSIZE);
      KT_EXPECT_EQ(t, skb_err(e)->ee.ee_origin, SO_EE_ORIGIN_LOCAL);
      KT_EXPECT_EQ(t, skb_err(e)->ee.ee_info, c.err_info);
      KT_EXPECT_MEMEQ(t, skb_network_header(e) + skb_err(e)->addr_offset, &peer, 16);
      kfree_skb(e);
    }
    struct skbuff *notice = __atomic_exchange_n(&np->pending_rxpmtu, nullptr, __ATOMIC_ACQ_REL);
    KT_EXPECT_EQ(t, notice != nullptr, c.notice_mtu != 0);
    if (notice) {
      u32 mtu;
      memcpy(&mtu, notice->control_block + 28, 4);
      KT_EXPECT_EQ(t, mtu, c.notice_mtu);
      KT_EXPECT_MEMEQ(t, notice->control_block + 8, &peer, 16);
      kfree_skb(notice);
    }
    if (c.err) KT_EXPECT_TRUE(t, skb_queue_empty(&r.sk->write_queue));
    flush(r);
  }
  np->frag_limit = 0;
  np->pmtu_mode = 1;
  r.sk->protocol = 253;

  // MSG_PROBE appends nothing; a copy fault is counted and leaves the cork as it was.
  KT_EXPECT_EQ(t, append(r, 100, 0, 0x10), 0);
  KT_EXPECT_TRUE(t, skb_queue_empty(&r.sk->write_queue));
  KT_EXPECT_EQ(t, append(r, 100, 0, MSG_MORE), 0);
  u64 discards = ip6_stats_read(&init_net, IP6_MIB_OUTDISCARDS);
  lock_sock(r.sk);
  struct ipv6_send_params p = params_default();
  KT_EXPECT_EQ(t, ip6_append_data(r.sk, copy_fault, source, 2000, 0, &p, &r.fl6, r.dst, 0), -EFAULT);
  release_sock(r.sk);
  KT_EXPECT_EQ(t, ip6_stats_read(&init_net, IP6_MIB_OUTDISCARDS) - discards, 1u);
  KT_EXPECT_EQ(t, inet_sk(r.sk)->cork.length, 100);
  flush(r);
  rig_down(r);
}

// On a scatter-gather device a buffer whose 17 page-fragment slots are
// taken refuses more data with -EMSGSIZE before anything is copied: a copy
// that would fault is not reached, and the buffer keeps what it had.
void t_fragment_slots(struct ktest *t) {
  rig r;
  if (!rig_up(t, r)) {
    rig_down(r);
    return;
  }
  netdev_features_t saved = r.dev->features;
  r.dev->features |= NETIF_F_SG;
  KT_EXPECT_EQ(t, append(r, 100, 0, MSG_MORE), 0);
  struct skbuff *skb = skb_peek_tail(&r.sk->write_queue);
  struct page *pg = alloc_page(GFP_KERNEL);
  if (KT_EXPECT_TRUE(t, skb && pg)) {
    // Seventeen one-byte fragments that no new data can extend.
    struct shinfo *sh = skb_shinfo(skb);
    for (unsigned int i = 0; i < MAX_SKB_FRAGS; i++) {
      get_page(pg);
      sh->frags[i] = {pg, 1, 2 * i};
    }
    sh->nr_frags = (u8)MAX_SKB_FRAGS;
    skb->len += MAX_SKB_FRAGS;
    skb->paged_len += MAX_SKB_FRAGS;
    const unsigned int len = skb->len;
    static const struct {
      const char *what;
      ip_getfrag_fn copy;
    } cases[] = {{"copy that faults", copy_fault}, {"copy that works", copy_source}};
    for (auto &c : cases) {
      struct ipv6_send_params p = params_default();
      lock_sock(r.sk);
      int err = ip6_append_data(r.sk, c.copy, source, 100, 0, &p, &r.fl6, r.dst, MSG_MORE);
      release_sock(r.sk);
      if (err != -EMSGSIZE) KT_FAIL(t, "%s: %d, not %d", c.what, err, -EMSGSIZE);
      if (skb->len != len || sh->nr_frags != MAX_SKB_FRAGS) KT_FAIL(t, "%s: the buffer changed", c.what);
    }
    KT_EXPECT_EQ(t, inet_sk(r.sk)->cork.length, 100);
  }
  if (pg) put_page(pg);
  flush(r);
  r.dev->features = saved;
  rig_down(r);
}

// What local output saw of the packets leaving the test device.
struct seen {
  int count;
  unsigned int len;
  u8 data[1600];
} out;

unsigned int record_out(void *, struct skbuff *skb, const struct nf_hook_state *) {
  if (ip6_dev_fixture::own_chatter(skb)) return NF_ACCEPT;
  if (out.count++ == 0) {
    out.len = skb->len;
    unsigned int n = skb->len < sizeof(out.data) ? skb->len : (unsigned int)sizeof(out.data);
    skb_copy_bits(skb, skb_network_offset(skb), out.data, (int)n);
  }
  return NF_ACCEPT;
}

u16 be16_at(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }

// Appends flagged MSG_MORE make one datagram: one packet leaves at the
// push, its payload the sends in order, with the cork's hop limit and
// traffic class and the flow's addresses; the cork is then released.
void t_corked_datagram(struct ktest *t) {
  rig r;
  if (!rig_up(t, r)) return rig_down(r);
  struct nf_hook_ops ops = {};
  ops.hook = record_out;
  ops.pf = NFPROTO_IPV6;
  ops.hooknum = NF_INET_POST_ROUTING;
  KT_ASSERT_EQ(t, nf_register_net_hooks(&init_net, &ops, 1), 0);
  struct ipv6_send_params p = params_default();
  p.hop_limit = 17;
  p.tclass = 0x2c;
  KT_EXPECT_EQ(t, append(r, 300, 0, MSG_MORE, p), 0);
  struct ipv6_send_params later = params_default();
  later.hop_limit = 99;  // only the first append sets up the cork
  lock_sock(r.sk);
  KT_EXPECT_EQ(t, ip6_append_data(r.sk, copy_source, source + 300, 500, 0, &later, &r.fl6, r.dst, MSG_MORE), 0);
  release_sock(r.sk);
  KT_EXPECT_EQ(t, inet_sk(r.sk)->cork.length, 800);
  out = {};
  // The namespace's count of sent packets is read on both sides of the push with bottom halves
  // (and so the switch to other work) held off: the device's own reports and solicitations, sent
  // from timers and work at moments of their own, cannot add to it there.
  local_bh_disable();
  u64 outpkts = ip6_stats_read(&init_net, IP6_MIB_OUTPKTS);
  lock_sock(r.sk);
  int err = ip6_push_pending_frames(r.sk);
  release_sock(r.sk);
  u64 counted = ip6_stats_read(&init_net, IP6_MIB_OUTPKTS) - outpkts;
  local_bh_enable();
  dev_test::tst_drain();
  KT_EXPECT_EQ(t, err, 0);
  KT_EXPECT_EQ(t, out.count, 1);
  KT_EXPECT_EQ(t, out.len, 840u);
  KT_EXPECT_EQ(t, out.data[0] >> 4, 6);
  KT_EXPECT_EQ(t, (int)(be16_at(out.data) >> 4 & 0xff), 0x2c);
  KT_EXPECT_EQ(t, be16_at(out.data + 4), 800);
  KT_EXPECT_EQ(t, out.data[6], 253);
  KT_EXPECT_EQ(t, out.data[7], 17);
  KT_EXPECT_MEMEQ(t, out.data + 8, &self, 16);
  KT_EXPECT_MEMEQ(t, out.data + 24, &peer, 16);
  KT_EXPECT_MEMEQ(t, out.data + 40, source, 800);
  KT_EXPECT_EQ(t, counted, 1u);
  KT_EXPECT_TRUE(t, skb_queue_empty(&r.sk->write_queue));
  KT_EXPECT_TRUE(t, inet_sk(r.sk)->cork.dst == nullptr);
  // Nothing corked: a push sends nothing.
  out = {};
  KT_EXPECT_EQ(t, ip6_push_pending_frames(r.sk), 0);
  KT_EXPECT_EQ(t, out.count, 0);
  nf_unregister_net_hooks(&init_net, &ops, 1);
  rig_down(r);
}

// The one-shot form with transmit options: hop-by-hop and destination
// options (and a routing header, whose first hop becomes the destination
// and which carries the final one last) come between the IPv6 header and
// the data, chained by their next-header bytes; a datagram past the MTU is
// one packet with its buffers chained.
void t_one_shot_with_options(struct ktest *t) {
  rig r;
  if (!rig_up(t, r)) return rig_down(r);
  u8 hop[8] = {0xaa, 0, 1, 4, 0, 0, 0, 0};
  u8 dst1[8] = {0xbb, 0, 1, 4, 0, 0, 0, 0};
  struct in6_addr via = a6(0x2001, 0xdb8, 0, 0, 0x55);
  u8 rth[24] = {0xcc, 2, 0, 1};
  memcpy(rth + 8, &via, 16);
  struct ipv6_tx_options opt = {};
  opt.hopopt = hop;
  opt.dst1opt = dst1;
  opt.opt_flen = 8;
  opt.opt_nflen = 8;
  struct ipv6_send_params p = params_default();
  p.opt = &opt;
  struct inet_cork_state cork = {};
  struct skbuff *skb = ip6_make_packet(r.sk, copy_source, source, 100, 0, &p, &r.fl6, r.dst, 0, &cork);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(skb));
  KT_EXPECT_EQ(t, skb->len, 40u + 8 + 8 + 100);
  const u8 *h = skb->data;
  KT_EXPECT_EQ(t, h[6], NEXTHDR_HOP);
  KT_EXPECT_EQ(t, h[40], NEXTHDR_DEST);
  KT_EXPECT_EQ(t, h[48], 253);
  KT_EXPECT_MEMEQ(t, h + 56, source, 100);
  KT_EXPECT_TRUE(t, cork.dst == nullptr);
  kfree_skb(skb);

  opt.srcrt = rth;
  opt.opt_nflen = 8 + 24;
  skb = ip6_make_packet(r.sk, copy_source, source, 100, 0, &p, &r.fl6, r.dst, 0, &cork);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(skb));
  h = skb->data;
  KT_EXPECT_EQ(t, skb->len, 40u + 8 + 24 + 8 + 100);
  KT_EXPECT_MEMEQ(t, h + 24, &via, 16);
  KT_EXPECT_EQ(t, h[6], NEXTHDR_HOP);
  KT_EXPECT_EQ(t, h[40], NEXTHDR_ROUTING);
  KT_EXPECT_EQ(t, h[48], NEXTHDR_DEST);
  KT_EXPECT_MEMEQ(t, h + 56, &peer, 16);
  KT_EXPECT_EQ(t, h[72], 253);
  kfree_skb(skb);

  // Over the MTU: the first buffer's data up to the boundary, the rest chained behind it.
  p.opt = nullptr;
  skb = ip6_make_packet(r.sk, copy_source, source, 3000, 0, &p, &r.fl6, r.dst, 0, &cork);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(skb));
  KT_EXPECT_EQ(t, skb->len, 3040u);
  KT_EXPECT_TRUE(t, skb_has_chain(skb));
  KT_EXPECT_EQ(t, skb_headlen(skb), 1488u);
  u8 tail[16];
  KT_EXPECT_EQ(t, skb_copy_bits(skb, 3040 - 16, tail, 16), 0);
  KT_EXPECT_MEMEQ(t, tail, source + 3000 - 16, 16);
  kfree_skb(skb);

  KT_EXPECT_TRUE(t, ip6_make_packet(r.sk, copy_source, source, 100, 0, &p, &r.fl6, r.dst, 0x10, &cork) == nullptr);
  inet6_sk(r.sk)->pmtu_mode = 2;
  skb = ip6_make_packet(r.sk, copy_source, source, 3000, 0, &p, &r.fl6, r.dst, 0, &cork);
  KT_EXPECT_EQ(t, PTR_ERR(skb), (long)-EMSGSIZE);
  KT_EXPECT_TRUE(t, cork.dst == nullptr);
  inet6_sk(r.sk)->pmtu_mode = 1;
  rig_down(r);
}

// A socket asking for identified send time stamps numbers each send call,
// however many buffers it takes; the datagram's first buffer carries the
// number of the call that started it.
void t_timestamp_key(struct ktest *t) {
  rig r;
  if (!rig_up(t, r)) return rig_down(r);
  r.sk->tsflags = 0x80 | 0x2;  // identified, software send stamps
  r.sk->tskey = 5;
  struct ipv6_send_params p = params_default();
  p.tsflags = 0x2;
  const int lengths[] = {100, 3000};
  for (unsigned int i = 0; i < 2; i++) {
    KT_ASSERT_EQ(t, append(r, lengths[i], 0, 0, p), 0);
    struct skbuff *first = skb_peek(&r.sk->write_queue);
    KT_ASSERT_TRUE(t, first != nullptr);
    KT_EXPECT_EQ(t, skb_shinfo(first)->tx_ts_key, 5u + i);
    KT_EXPECT_EQ(t, skb_shinfo(skb_peek_tail(&r.sk->write_queue))->tx_ts_key, i ? 0u : 5u);
    flush(r);
  }
  KT_EXPECT_EQ(t, r.sk->tskey, 7u);
  // Every call takes a number, also one that only adds to the datagram.
  KT_ASSERT_EQ(t, append(r, 100, 0, MSG_MORE, p), 0);
  KT_ASSERT_EQ(t, append(r, 100, 0, MSG_MORE, p), 0);
  KT_EXPECT_EQ(t, skb_shinfo(skb_peek(&r.sk->write_queue))->tx_ts_key, 7u);
  KT_EXPECT_EQ(t, r.sk->tskey, 9u);
  flush(r);
  r.sk->tsflags = 0;
  rig_down(r);
}

struct ktest_case cases[] = {
    KTEST_CASE(t_timestamp_key),
    KTEST_CASE(t_buffer_boundaries),
    KTEST_CASE(t_size_limits),
    KTEST_CASE(t_corked_datagram),
    KTEST_CASE(t_one_shot_with_options),
    KTEST_CASE(t_fragment_slots),
};

} // namespace

KTEST_SUITE(ip6_append, cases);
