// IPv6 routing for netfilter: a local packet whose destination a hook changed
// is routed again (link-local and multicast destinations through the device
// of their route), a destination without a route reports the route's error,
// the queue's re-routing check, the operations table, the fragmentation
// of bridged packets to their recorded fragment size, and the IPv6 option
// level's hand-over of unknown names to the filter modules.
#include "../../bridge/br_private.h"
#include "../../core/tests/dev_fixture.h"
#include "../../core/net_ns_internal.h"
#include "ip6_dev_fixture.h"
#include "net/dst.h"
#include "net/ip6_fragment.h"
#include "net/ip6_route.h"
#include "net/ipv6.h"
#include "net/net_namespace.h"
#include "net/netfilter.h"
#include "net/netfilter_ipv6.h"
#include "net/netfilter_queue.h"
#include "net/nf_sockopt.h"
#include "net/ipv6_sock.h"
#include "net/socket.h"
#include "net/route.h"
#include "net/skbuff.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/sched/task.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/user_namespace.h"

namespace {

struct in6_addr a6(u16 g0, u16 g1, u16 g2, u16 g7) {
  struct in6_addr a = {};
  a.s6_addr16[0] = __builtin_bswap16(g0);
  a.s6_addr16[1] = __builtin_bswap16(g1);
  a.s6_addr16[2] = __builtin_bswap16(g2);
  a.s6_addr16[7] = __builtin_bswap16(g7);
  return a;
}

u8 pattern(unsigned int i) { return (u8)(i * 5 + 1); }

// A UDP packet of payload pattern bytes from src to dst with `room` bytes in front.
struct skbuff *udp_packet(const struct in6_addr &src, const struct in6_addr &dst, unsigned int payload,
                          unsigned int room = 64) {
  struct skbuff *skb = alloc_skb(room + 40 + payload, GFP_KERNEL);
  skb_reserve(skb, (int)room);
  skb_reset_network_header(skb);
  u8 *h = skb_put_zero(skb, 40 + payload);
  h[0] = 0x60;
  h[4] = (u8)(payload >> 8);
  h[5] = (u8)payload;
  h[6] = NEXTHDR_UDP;
  h[7] = 64;
  memcpy(h + 8, &src, 16);
  memcpy(h + 24, &dst, 16);
  for (unsigned int i = 0; i < payload; i++) h[40 + i] = pattern(i);
  return skb;
}

void set_daddr(struct skbuff *skb, const struct in6_addr &d) { memcpy(skb_network_header(skb) + 24, &d, 16); }

// The output route of a destination (through oif when given), with a reference.
struct route_dst *route_to(const struct in6_addr &d, int oif = 0) {
  struct flowi6 fl6 = {};
  fl6.daddr = d;
  fl6.oif = oif;
  return ip6_route_output_flags(&init_net, nullptr, &fl6, 0);
}

struct two_links {
  struct net_device *one, *two;
  struct in6_addr addr_one, addr_two;
};

bool links_up(struct two_links *l) {
  l->addr_one = a6(0x2001, 0xdb8, 0xa1, 1);
  l->addr_two = a6(0x2001, 0xdb8, 0xa2, 1);
  l->one = ip6_dev_fixture::up_device(l->addr_one);
  l->two = ip6_dev_fixture::up_device(l->addr_two);
  return l->one && l->two;
}

void links_down(struct two_links *l) {
  if (l->one) dev_test::tst_destroy(l->one);
  if (l->two) dev_test::tst_destroy(l->two);
}

// A changed destination takes the route of the new one; ff02::1 and a
// link-local destination keep to the device of the packet's current route.
void t_route_me_harder(struct ktest *t) {
  struct two_links l;
  KT_ASSERT_TRUE(t, links_up(&l));
  struct {
    struct in6_addr to;
    bool via_two;    // the packet's current route goes through the second link
    bool lands_two;  // the new route's device
  } cases[] = {
      {a6(0x2001, 0xdb8, 0xa2, 9), false, true},  // mangled into the second prefix
      {a6(0x2001, 0xdb8, 0xa1, 9), true, false},  // and back into the first
      {a6(0xff02, 0, 0, 1), true, true},          // all nodes: the current route's device
      {a6(0xff02, 0, 0, 1), false, false},
      {a6(0xfe80, 0, 0, 7), true, true},          // link-local: likewise
  };
  for (auto &c : cases) {
    struct skbuff *skb = udp_packet(l.addr_one, c.via_two ? l.addr_two : l.addr_one, 16);
    struct route_dst *cur = route_to(c.via_two ? a6(0x2001, 0xdb8, 0xa2, 9) : a6(0x2001, 0xdb8, 0xa1, 9));
    KT_ASSERT_EQ(t, cur->error, 0);
    skb_dst_set(skb, cur);
    set_daddr(skb, c.to);
    KT_EXPECT_EQ(t, ip6_route_me_harder(&init_net, nullptr, skb), 0);
    struct route_dst *now = skb_dst(skb);
    KT_EXPECT_TRUE(t, now && now->dev == (c.lands_two ? l.two : l.one));
    kfree_skb(skb);
  }
  links_down(&l);
}

// Without any route the route's error comes back, counted as a missing route,
// and the packet keeps the route it had.
void t_no_route(struct ktest *t) {
  struct net_namespace *net = net_namespace_copy(CLONE_NEW_NET_NS, &init_user_ns, &init_net);
  KT_ASSERT_TRUE(t, !IS_ERR(net));
  u64 noroutes = ip6_stats_read(net, IP6_MIB_OUTNOROUTES);
  struct skbuff *skb = udp_packet(a6(0x2001, 0xdb8, 0xa1, 1), a6(0x2001, 0xdb8, 0x99, 1), 8);
  KT_EXPECT_EQ(t, ip6_route_me_harder(net, nullptr, skb), -ENETUNREACH);
  KT_EXPECT_EQ(t, ip6_stats_read(net, IP6_MIB_OUTNOROUTES), noroutes + 1);
  KT_EXPECT_TRUE(t, skb_dst(skb) == nullptr);
  kfree_skb(skb);
  struct flowi6 fl6 = {};
  fl6.daddr = a6(0x2001, 0xdb8, 0x99, 1);
  struct route_dst *dst = nullptr;
  KT_EXPECT_EQ(t, __nf_ip6_route(net, &dst, &fl6, false), -ENETUNREACH);
  KT_EXPECT_TRUE(t, dst == nullptr);
  put_net(net);
  net_cleanup_flush();
}

// A queue entry whose saved key says the packet was sent to `saved` with mark 0.
struct nf_queue_entry *queued(struct skbuff *skb, unsigned int hook, const struct in6_addr &saved) {
  auto *e = (struct nf_queue_entry *)kzalloc(sizeof(struct nf_queue_entry) + sizeof(struct ip6_rt_info), GFP_KERNEL);
  e->skb = skb;
  e->state.hook = hook;
  e->state.pf = NFPROTO_IPV6;
  e->state.net = &init_net;
  auto *rt = (struct ip6_rt_info *)nf_queue_entry_reroute(e);
  memcpy(rt->daddr, &saved, 16);
  memcpy(rt->saddr, skb_network_header(skb) + 8, 16);
  rt->mark = 0;
  return e;
}

// Only a packet of local output whose key changed in the queue is routed again.
void t_queue_reroute(struct ktest *t) {
  struct two_links l;
  KT_ASSERT_TRUE(t, links_up(&l));
  const struct in6_addr far_two = a6(0x2001, 0xdb8, 0xa2, 9);
  struct {
    unsigned int hook;
    u32 mark;             // the mark user space returned
    bool header_changed;  // the destination differs from the saved one
    bool rerouted;
  } cases[] = {
      {NF_INET_LOCAL_OUT, 0, false, false},  // returned unchanged
      {NF_INET_LOCAL_OUT, 7, false, true},   // mark changed
      {NF_INET_LOCAL_OUT, 0, true, true},    // destination changed
      {NF_INET_PRE_ROUTING, 7, true, false},
  };
  for (auto &c : cases) {
    // The packet still rides the first link's route while its header names the second prefix.
    struct skbuff *skb = udp_packet(l.addr_one, far_two, 16);
    skb_dst_set(skb, route_to(a6(0x2001, 0xdb8, 0xa1, 9)));
    struct nf_queue_entry *e = queued(skb, c.hook, c.header_changed ? l.addr_one : far_two);
    skb->mark = c.mark;
    const struct nf_ipv6_ops *ops = nf_ipv6_ops;
    KT_ASSERT_TRUE(t, ops && ops->reroute == nf6_queue_reroute);
    KT_EXPECT_EQ(t, ops->reroute(skb, e), 0);
    KT_EXPECT_TRUE(t, skb_dst(skb)->dev == (c.rerouted ? l.two : l.one));
    kfree(e);
    kfree_skb(skb);
  }
  links_down(&l);
}

void t_ops_table(struct ktest *t) {
  const struct nf_ipv6_ops *ops = nf_ipv6_ops;
  KT_ASSERT_TRUE(t, ops != nullptr);
  KT_EXPECT_TRUE(t, ops->route_input == ip6_route_receive);
  KT_EXPECT_TRUE(t, ops->fragment == ip6_fragment_packet);
  ipv6_netfilter_teardown();
  KT_EXPECT_TRUE(t, nf_ipv6_ops == nullptr);
  KT_EXPECT_EQ(t, ipv6_netfilter_setup(), 0);
  KT_EXPECT_TRUE(t, nf_ipv6_ops == ops);
}

// ---- bridge fragmentation ----------------------------------------------------------------------

constexpr int MAX_SENT = 8;
struct skbuff *sent[MAX_SENT];
int nsent;
int fail_at = -1;  // the output call (from 0) that fails
int calls;

int capture(struct net_namespace *, struct sock *, const struct nf_bridge_frag_data *, struct skbuff *skb) {
  if (calls++ == fail_at || nsent == MAX_SENT) {
    kfree_skb(skb);
    return -ENOBUFS;
  }
  sent[nsent++] = skb;
  return 0;
}

void reset_sent() {
  for (int i = 0; i < nsent; i++) kfree_skb(sent[i]);
  nsent = 0;
  calls = 0;
  fail_at = -1;
}

struct skbuff *bridged(struct net_device *dev, unsigned int payload, u16 max_fragment, u64 stamp) {
  struct skbuff *skb = udp_packet(a6(0x2001, 0xdb8, 0xb0, 1), a6(0x2001, 0xdb8, 0xb0, 2), payload);
  skb->dev = dev;
  skb->timestamp = stamp;
  br_cb(skb)->max_fragment = max_fragment;
  return skb;
}

// Checks the fragments sent: data sizes, offsets, the more flag, one
// identification, the timestamp and the bytes.
void expect_fragments(struct ktest *t, const unsigned int *sizes, int n, u64 stamp) {
  KT_ASSERT_EQ(t, nsent, n);
  unsigned int off = 0;
  u32 id0 = 0;
  for (int i = 0; i < n; i++) {
    u8 h[48];
    struct skbuff *f = sent[i];
    KT_ASSERT_EQ(t, skb_copy_bits(f, skb_network_offset(f), h, 48), 0);
    unsigned int plen = (unsigned int)h[4] << 8 | h[5];
    KT_EXPECT_EQ(t, h[6], (u8)NEXTHDR_FRAGMENT);
    KT_EXPECT_EQ(t, h[40], (u8)NEXTHDR_UDP);
    KT_EXPECT_EQ(t, plen - 8, sizes[i]);
    KT_EXPECT_EQ(t, plen + 40, f->len);
    u16 fo = (u16)(h[42] << 8 | h[43]);
    KT_EXPECT_EQ(t, (unsigned int)(fo & IP6_FRAG_OFFSET_MASK), off);
    KT_EXPECT_EQ(t, (bool)(fo & IP6_FRAG_MORE), i + 1 < n);
    u32 id;
    memcpy(&id, h + 44, 4);
    if (!i) id0 = id;
    KT_EXPECT_EQ(t, id, id0);
    KT_EXPECT_EQ(t, f->timestamp, stamp);
    bool same = true;
    for (unsigned int j = 0; j < sizes[i] && same; j++) {
      u8 c;
      same = !skb_copy_bits(f, skb_network_offset(f) + 48 + (int)j, &c, 1) && c == pattern(off + j);
    }
    KT_EXPECT_TRUE(t, same);
    off += sizes[i];
  }
}

// Copying path: fragments of the recorded size carry the timestamp; an unusable
// size drops the packet, reports 0 and frees it exactly once.
void t_bridge_fragment(struct ktest *t) {
  struct net_device *dev = dev_test::tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_ASSERT_EQ(t, dev->mtu, 1500u);
  const u64 stamp = 0x1234567890ull;
  reset_sent();
  KT_EXPECT_EQ(t, br_ip6_fragment(&init_net, nullptr, bridged(dev, 2960, 1280, stamp), nullptr, capture), 0);
  static const unsigned int at1280[] = {1232, 1232, 496};
  expect_fragments(t, at1280, 3, stamp);
  reset_sent();
  KT_EXPECT_EQ(t, br_ip6_fragment(&init_net, nullptr, bridged(dev, 2960, 1500, stamp), nullptr, capture), 0);
  static const unsigned int at1500[] = {1448, 1448, 64};
  expect_fragments(t, at1500, 3, stamp);
  reset_sent();

  // Sizes below the minimum MTU or above the device's are dropped: 0, nothing sent, one free.
  static const u16 refused[] = {1279, 0, 1501, 9000};
  for (u16 size : refused) {
    struct skbuff *skb = skb_get(bridged(dev, 2960, size, stamp));
    KT_EXPECT_EQ(t, br_ip6_fragment(&init_net, nullptr, skb, nullptr, capture), 0);
    KT_EXPECT_EQ(t, nsent, 0);
    KT_EXPECT_EQ(t, refcount_read(&skb->refs), 1u);
    kfree_skb(skb);
  }
  // An output failure on the copying path drops the rest and still reports 0.
  fail_at = 1;
  struct skbuff *skb = skb_get(bridged(dev, 2960, 1280, stamp));
  KT_EXPECT_EQ(t, br_ip6_fragment(&init_net, nullptr, skb, nullptr, capture), 0);
  KT_EXPECT_EQ(t, nsent, 1);
  KT_EXPECT_EQ(t, refcount_read(&skb->refs), 1u);
  kfree_skb(skb);
  reset_sent();
  dev_test::tst_destroy(dev);
}

// A packet of fragment-sized pieces: cut in place (the second fragment is the
// second piece), and an output error there is passed back with the rest freed.
struct skbuff *chained(struct net_device *dev, unsigned int head, const unsigned int *pieces, int n, u64 stamp) {
  unsigned int room = 40 + 8 + ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
  unsigned int total = head;
  for (int i = 0; i < n; i++) total += pieces[i];
  struct skbuff *skb = udp_packet(a6(0x2001, 0xdb8, 0xb0, 1), a6(0x2001, 0xdb8, 0xb0, 2), head, room);
  u8 *h = skb_network_header(skb);
  h[4] = (u8)(total >> 8);
  h[5] = (u8)total;
  struct skbuff **link = &skb_shinfo(skb)->frag_chain;
  unsigned int pos = head;
  for (int i = 0; i < n; i++) {
    struct skbuff *b = alloc_skb(room + pieces[i], GFP_KERNEL);
    skb_reserve(b, (int)room);
    u8 *p = skb_put(b, pieces[i]);
    for (unsigned int j = 0; j < pieces[i]; j++) p[j] = pattern(pos + j);
    pos += pieces[i];
    *link = b;
    link = &b->next;
    skb->len += b->len;
    skb->paged_len += b->len;
    skb->true_size += b->true_size;
  }
  skb->dev = dev;
  skb->timestamp = stamp;
  br_cb(skb)->max_fragment = 1280;
  return skb;
}

void t_bridge_fraglist(struct ktest *t) {
  struct net_device *dev = dev_test::tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  const u64 stamp = 77;
  static const unsigned int pieces[] = {1232, 400};
  static const unsigned int sizes[] = {1232, 1232, 400};
  reset_sent();
  struct skbuff *skb = chained(dev, 1232, pieces, 2, stamp);
  struct skbuff *second = skb_chain_first(skb);
  KT_EXPECT_EQ(t, br_ip6_fragment(&init_net, nullptr, skb, nullptr, capture), 0);
  expect_fragments(t, sizes, 3, stamp);
  KT_EXPECT_TRUE(t, nsent == 3 && sent[1] == second);
  reset_sent();
  // A piece that is not a multiple of 8 bytes goes the copying way, with the same fragments.
  static const unsigned int odd[] = {1001, 631};
  skb = chained(dev, 1232, odd, 2, stamp);
  second = skb_chain_first(skb);
  KT_EXPECT_EQ(t, br_ip6_fragment(&init_net, nullptr, skb, nullptr, capture), 0);
  expect_fragments(t, sizes, 3, stamp);
  KT_EXPECT_TRUE(t, nsent == 3 && sent[1] != second);
  reset_sent();
  // A piece longer than the fragment payload drops the packet.
  static const unsigned int big[] = {1240, 8};
  skb = chained(dev, 1232, big, 2, stamp);
  KT_EXPECT_EQ(t, br_ip6_fragment(&init_net, nullptr, skb, nullptr, capture), 0);
  KT_EXPECT_EQ(t, nsent, 0);
  reset_sent();
  // A cloned packet goes the copying way before its pieces are looked at:
  // the same long piece is cut into fragments, not dropped.
  static const unsigned int cut[] = {1232, 1232, 16};
  skb = chained(dev, 1232, big, 2, stamp);
  struct skbuff *clone = skb_clone(skb, GFP_KERNEL);
  KT_ASSERT_TRUE(t, clone != nullptr);
  KT_EXPECT_EQ(t, br_ip6_fragment(&init_net, nullptr, skb, nullptr, capture), 0);
  expect_fragments(t, cut, 3, stamp);
  kfree_skb(clone);
  reset_sent();
  // The in-place path reports the output error.
  fail_at = 1;
  skb = chained(dev, 1232, pieces, 2, stamp);
  KT_EXPECT_EQ(t, br_ip6_fragment(&init_net, nullptr, skb, nullptr, capture), -ENOBUFS);
  KT_EXPECT_EQ(t, nsent, 1);
  reset_sent();
  dev_test::tst_destroy(dev);
}

// ---- the option level's filter handlers ----------------------------------------------------------

int filter_sets, filter_gets;
int filter_set(struct sock *, int optval, struct sockopt_value, unsigned int) {
  filter_sets++;
  return optval;
}
int filter_get(struct sock *, int optval, void __user *, int *len) {
  filter_gets++;
  *len = 3;
  return optval;
}

// Names the IPv6 level refuses with ENOPROTOOPT go to the filter modules of
// family 10, which may write a length back; the old packet options (6) are
// the level's own and are never asked of them.
void t_option_fallback(struct ktest *t) {
  struct nf_sockopt_ops named = {}, old = {};
  named.pf = old.pf = NFPROTO_IPV6;
  named.set_optmin = 61, named.set_optmax = 62;  // IPV6_PATHMTU: read-only at this level
  named.get_optmin = 90, named.get_optmax = 91;
  old.set_optmin = 95, old.set_optmax = 96;
  old.get_optmin = 6, old.get_optmax = 7;
  named.set = old.set = filter_set;
  named.get = old.get = filter_get;
  KT_ASSERT_EQ(t, nf_register_sockopt(&named), 0);
  if (nf_register_sockopt(&old)) {
    nf_unregister_sockopt(&named);
    KT_FAIL(t, "the second range is taken");
    return;
  }
  struct socket *sock = nullptr;
  KT_EXPECT_EQ(t, sock_create_kern(&init_net, AF_INET6, SOCK_DGRAM, 17, &sock), 0);
  ktest_user_window win(t, 0x37200000, 1);
  if (sock && win) {
    filter_sets = filter_gets = 0;
    int v = 1;
    struct sockopt_value val;
    val.kernel = &v;
    val.is_kernel = true;
    KT_EXPECT_EQ(t, ipv6_setsockopt(sock->sk, SOL_IPV6, 61, val, 4), 61);
    KT_EXPECT_EQ(t, filter_sets, 1);
    char __user *uout = (char __user *)win.user(0);
    int __user *ulen = (int __user *)win.user(64);
    win.obj<int>(64) = 8;
    KT_EXPECT_EQ(t, ipv6_getsockopt(sock->sk, SOL_IPV6, 90, uout, ulen), 90);
    KT_EXPECT_EQ(t, win.obj<int>(64), 3);
    KT_EXPECT_EQ(t, ipv6_getsockopt(sock->sk, SOL_IPV6, 6, uout, ulen), -ENOPROTOOPT);
    KT_EXPECT_EQ(t, filter_gets, 1);
  }
  if (sock) sock_release(sock);
  nf_unregister_sockopt(&old);
  nf_unregister_sockopt(&named);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_route_me_harder), KTEST_CASE(t_no_route),        KTEST_CASE(t_queue_reroute),
    KTEST_CASE(t_ops_table),       KTEST_CASE(t_bridge_fragment), KTEST_CASE(t_bridge_fraglist),
    KTEST_CASE(t_option_fallback),
};

}  // namespace

KTEST_SUITE(ipv6_netfilter, cases);
