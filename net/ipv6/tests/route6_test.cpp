// IPv6 routes and device records: the special routes and their errors,
// the per-device record and its start values, entry scoring by device,
// link state and interface, multipath bounds, the device match of plain
// lookups, the MTU and advertised MSS of a route, and cookie checks against
// tree changes.
#include "../../core/tests/dev_fixture.h"
#include "net/addrconf.h"
#include "net/ip6_fib.h"
#include "net/ip6_route.h"
#include "net/ipv6.h"
#include "net/ipv6_netns.h"
#include "net/net_namespace.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "../../ipv4/inetpeer.h"
#include "in6_addr_fixture.h"
#include "ip6_dev_fixture.h"
#include "nolvo/string.h"
#include "nolvo/bottom_half.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"

namespace {

using in6_addr_fixture::a6_net;
struct net_namespace *net() { return &init_net; }

struct fib6_info *entry(struct fib6_table *t, const struct in6_addr &d, int dl, struct net_device *dev,
                        u32 metric = 1024, u16 gw = 0, u32 weight = 1) {
  struct fib6_info *rt = fib6_info_new(GFP_KERNEL, true);
  ipv6_addr_prefix(&rt->dst.addr, &d, dl);
  rt->dst.plen = dl;
  rt->metric = metric;
  rt->table = t;
  rt->type = RTN6_UNICAST;
  rt->nh[0].dev = dev;
  dev_hold(dev);
  if (gw) {
    rt->nh[0].gw_family = 10;
    rt->nh[0].gw = a6_net(0xfe80, 0, 0, gw);
  }
  rt->nh[0].weight = weight;
  return rt;
}

int insert(struct fib6_table *t, struct fib6_info *rt) {
  struct nl_info info = {nullptr, net(), 0, false, false};
  local_bh_disable();
  int err = fib6_insert_route(&t->root, rt, &info, nullptr);
  local_bh_enable();
  return err;
}
void remove(struct fib6_info *rt) {
  struct nl_info info = {nullptr, net(), 0, false, false};
  local_bh_disable();
  fib6_remove_route(rt, &info);
  local_bh_enable();
  fib6_info_release(rt);
}

// The entry the table picks for a flow, or null for the null entry.
struct fib6_info *pick(struct fib6_table *t, const struct in6_addr &d, int oif, int strict) {
  struct flowi6 fl = {};
  fl.daddr = d;
  struct fib6_lookup_result res = {};
  rcu_read_lock();
  fib6_table_select(net(), t, oif, &fl, &res, strict);
  rcu_read_unlock();
  return res.f6i == ipv6_net(net())->fib6_null_entry ? nullptr : res.f6i;
}

void t_special_routes(struct ktest *t) {
  struct ipv6_netns_state *s = ipv6_net(net());
  struct {
    struct rt6_entry *rt;
    int error;
  } cases[] = {{s->ip6_null_entry, -ENETUNREACH},
               {s->ip6_prohibit_entry, -EACCES},
               {s->ip6_blk_hole_entry, -EINVAL},
               {s->ip6_policy_failed_entry, -EACCES}};
  for (auto &c : cases) {
    KT_EXPECT_EQ(t, c.rt->dst.error, c.error);
    KT_EXPECT_EQ(t, c.rt->dst.obsolete, DST_OBSOLETE_FORCE_CHK);
    KT_EXPECT_EQ(t, c.rt->route_flags, RTF6_REJECT | RTF6_NONEXTHOP);
    KT_EXPECT_TRUE(t, c.rt->dst.dev == net()->loopback_dev);
    KT_EXPECT_TRUE(t, c.rt->idev && c.rt->idev->dev == net()->loopback_dev);
  }
  struct {
    u8 type;
    int error;
  } types[] = {{RTN6_BLACKHOLE, -EINVAL}, {RTN6_UNREACHABLE, -EHOSTUNREACH}, {RTN6_PROHIBIT, -EACCES},
               {RTN6_THROW, -EAGAIN},     {RTN6_NAT, -EINVAL},               {RTN6_XRESOLVE, -EINVAL},
               {RTN6_POLICY_FAILED, -EACCES}, {RTN6_UNICAST, 0},            {RTN6_LOCAL, 0}};
  for (auto &c : types) KT_EXPECT_EQ(t, ip6_rt_type_to_error(c.type), c.error);
  // A lookup in empty tables ends on the null route.
  struct in6_addr nowhere = a6_net(0x2001, 0xdb8, 0, 1);
  struct rt6_entry *rt = rt6_lookup(net(), &nowhere, nullptr, 0, nullptr, 0);
  KT_EXPECT_TRUE(t, rt == nullptr);
  struct flowi6 fl = {};
  fl.daddr = a6_net(0x2001, 0xdb8, 0, 1);
  struct route_dst *dst = ip6_route_output_flags(net(), nullptr, &fl, 0);
  KT_EXPECT_EQ(t, dst->error, -ENETUNREACH);
  dst_release(dst);
}

// A packet to dst that arrived on dev and carries route rt.
struct skbuff *routed_packet(struct net_device *dev, const struct in6_addr &dst, struct rt6_entry *rt) {
  struct skbuff *skb = alloc_skb(128, GFP_KERNEL);
  skb_reset_network_header(skb);
  u8 *h = skb_put_zero(skb, 40);
  h[0] = 0x60;
  memcpy(h + 24, &dst, 16);
  skb->dev = dev;
  dst_hold(&rt->dst);
  skb->dst_ref = (unsigned long)&rt->dst;
  return skb;
}

// The same as received on dev: its interface index recorded as the receive path's checks do.
struct skbuff *received_packet(struct net_device *dev, const struct in6_addr &dst, struct rt6_entry *rt) {
  struct skbuff *skb = routed_packet(dev, dst, rt);
  ((struct ipv6_skb_cb *)skb->control_block)->iif = dev->ifindex;
  return skb;
}

void t_reject_counters(struct ktest *t) {
  struct ipv6_netns_state *s = ipv6_net(net());
  struct net_device *dev = dev_test::tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct inet6_device *in = __in6_dev_get(dev), *lo = __in6_dev_get(net()->loopback_dev);
  constexpr unsigned int IN_NO_ROUTES = 9, IN_ADDR_ERRORS = 10, OUT_NO_ROUTES = 15;
  const struct in6_addr any = {}, far = a6_net(0x2001, 0xdb8, 0, 1);
  struct {
    const char *what;
    struct rt6_entry *rt;
    bool input;
    struct in6_addr dst;
    struct inet6_device *idev;
    unsigned int field;
  } cases[] = {
      {"no route in", s->ip6_null_entry, true, far, in, IN_NO_ROUTES},
      {"no route in, to ::", s->ip6_null_entry, true, any, in, IN_ADDR_ERRORS},
      {"prohibited in", s->ip6_prohibit_entry, true, far, in, IN_NO_ROUTES},
      {"policy failed in", s->ip6_policy_failed_entry, true, far, in, IN_NO_ROUTES},
      // A sent packet came in on no interface: the namespace alone counts it, not lo.
      {"no route out", s->ip6_null_entry, false, far, nullptr, OUT_NO_ROUTES},
      {"prohibited out", s->ip6_prohibit_entry, false, far, nullptr, OUT_NO_ROUTES},
  };
  for (auto &c : cases) {
    u64 before = c.idev ? c.idev->stats.ipv6[c.field] : 0, ns_before = s->mib.ipv6[c.field];
    u64 lo_before = lo->stats.ipv6[c.field];
    struct skbuff *skb = c.input ? received_packet(dev, c.dst, c.rt) : routed_packet(dev, c.dst, c.rt);
    int ret = c.input ? c.rt->dst.input(skb) : c.rt->dst.output(net(), nullptr, skb);
    KT_EXPECT_EQ(t, ret, 0);
    if ((c.idev && c.idev->stats.ipv6[c.field] != before + 1) || s->mib.ipv6[c.field] != ns_before + 1)
      KT_FAIL(t, "%s: counter %u not counted once", c.what, c.field);
    if (!c.idev && lo->stats.ipv6[c.field] != lo_before) KT_FAIL(t, "%s: counted on lo", c.what);
  }
  // The blackhole drops silently.
  u64 quiet = in->stats.ipv6[IN_NO_ROUTES];
  struct skbuff *skb = received_packet(dev, far, s->ip6_blk_hole_entry);
  KT_EXPECT_EQ(t, s->ip6_blk_hole_entry->dst.input(skb), 0);
  KT_EXPECT_EQ(t, in->stats.ipv6[IN_NO_ROUTES], quiet);
  dev_test::tst_destroy(dev);
}

void t_device_records(struct ktest *t) {
  struct inet6_device *lo6 = __in6_dev_get(net()->loopback_dev);
  KT_ASSERT_TRUE(t, lo6 != nullptr);
  KT_EXPECT_EQ(t, lo6->cnf.accept_dad, -1);
  KT_EXPECT_EQ(t, lo6->cnf.use_tempaddr, -1);
  struct net_device *dev = dev_test::tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct inet6_device *idev = __in6_dev_get(dev);
  KT_ASSERT_TRUE(t, idev != nullptr);
  const struct ipv6_device_config &c = idev->cnf;
  struct {
    const char *name;
    int got, want;
  } values[] = {
      {"hop_limit", c.hop_limit, 64},           {"mtu", c.mtu, (int)dev->mtu},
      {"accept_ra", c.accept_ra, 1},            {"router_solicitations", c.router_solicitations, -1},
      {"rs_interval", c.router_solicitation_interval, 400},
      {"rs_max_interval", c.router_solicitation_max_interval, 360000},
      {"mldv1", c.mldv1_unsolicited_report_interval, 1000}, {"temp_valid", c.temp_valid_lft, 604800},
      {"max_addresses", c.max_addresses, 16},   {"accept_dad", c.accept_dad, 1},
      {"suppress_frag_ndisc", c.suppress_frag_ndisc, 1}, {"enhanced_dad", c.enhanced_dad, 1},
  };
  for (auto &v : values)
    if (v.got != v.want) KT_FAIL(t, "%s: %d, want %d", v.name, v.got, v.want);
  KT_EXPECT_EQ(t, idev->desync_factor, 0xffffffffu);
  KT_EXPECT_EQ(t, ipv6_net(net())->devconf_all->accept_dad, 0);
  // Below 1280 the record goes; raising the MTU brings a new one.
  rtnl_lock();
  KT_EXPECT_EQ(t, dev_set_mtu(dev, 1279), 0);
  KT_EXPECT_TRUE(t, __in6_dev_get(dev) == nullptr);
  KT_EXPECT_EQ(t, dev_set_mtu(dev, 1280), 0);
  KT_EXPECT_TRUE(t, __in6_dev_get(dev) != nullptr && __in6_dev_get(dev)->cnf.mtu == 1280);
  rtnl_unlock();
  dev_test::tst_destroy(dev);
  // "all" and "default" name the namespace's own settings: such a device
  // gets no record, and the record's error refuses its registration.
  const char *reserved[] = {"all", "default"};
  for (const char *name : reserved) {
    struct net_device *d = dev_test::tst_create(name);
    KT_EXPECT_TRUE(t, d == nullptr);
    if (d) dev_test::tst_destroy(d);
  }
  // The registration is refused with the settings directory's error.
  struct net_device *all = alloc_netdev(sizeof(struct dev_test::tst_priv), "all", NET_NAME_ENUM, dev_test::tst_setup);
  KT_ASSERT_TRUE(t, all != nullptr);
  KT_EXPECT_EQ(t, register_netdev(all), -EINVAL);
  free_netdev(all);
  struct net_device *fine = dev_test::tst_create("allx");
  KT_ASSERT_TRUE(t, fine != nullptr && __in6_dev_get(fine) != nullptr);
  // Renaming to a reserved name is refused and the old name keeps its
  // settings; another name takes them along.
  rtnl_lock();
  KT_EXPECT_EQ(t, device_change_name(fine, "default"), -EINVAL);
  KT_EXPECT_EQ(t, strcmp(fine->name, "allx"), 0);
  KT_EXPECT_TRUE(t, __in6_dev_get(fine)->cnf.sysctl_header != nullptr);
  KT_EXPECT_EQ(t, device_change_name(fine, "ally"), 0);
  KT_EXPECT_TRUE(t, __in6_dev_get(fine)->cnf.sysctl_header != nullptr);
  rtnl_unlock();
  dev_test::tst_destroy(fine);
}

// The namespace's IPv6 peer records: one per address, found again by it.
void t_peer_store(struct ktest *t) {
  struct inet_peer_base *base = ipv6_net(net())->peers;
  KT_ASSERT_TRUE(t, base != nullptr);
  struct inet_peer_key k1 = {{__builtin_bswap32(0x20010db8), 0, 0, __builtin_bswap32(1)}, 10}, k2 = k1;
  k2.words[3] = __builtin_bswap32(2);
  struct inet_peer *p1 = inet_getpeer(base, &k1, 1), *p2 = inet_getpeer(base, &k2, 1);
  KT_ASSERT_TRUE(t, p1 && p2);
  KT_EXPECT_TRUE(t, p1 != p2);
  struct inet_peer *again = inet_getpeer(base, &k1, 0);
  KT_EXPECT_TRUE(t, again == p1);
  inet_putpeer(p1);
  inet_putpeer(p2);
  if (again) inet_putpeer(again);
}

void t_scoring(struct ktest *t) {
  struct fib6_table *tb = fib6_new_table(net(), 1100);
  struct net_device *d1 = dev_test::tst_create(), *d2 = dev_test::tst_create();
  KT_ASSERT_TRUE(t, tb && d1 && d2);
  struct in6_addr dst = a6_net(0x2001, 0xdb8, 5);
  struct fib6_info *on1 = entry(tb, dst, 48, d1), *on2 = entry(tb, dst, 48, d2, 1024, 0),
                   *wide = entry(tb, a6_net(0x2001, 0xdb8), 32, d1);
  on2->nh[0].gw_family = 0;
  on2->metric = 1025;
  KT_ASSERT_EQ(t, insert(tb, on1), 0);
  KT_ASSERT_EQ(t, insert(tb, on2), 0);
  KT_ASSERT_EQ(t, insert(tb, wide), 0);
  struct in6_addr host = a6_net(0x2001, 0xdb8, 5, 9);
  // Table: (interface, strict flags, dead first entry) -> entry picked.
  struct {
    int oif;
    int strict;
    bool dead1;
    struct fib6_info *want;
  } cases[] = {
      {0, 0, false, on1},                                       // no interface: the first
      {d2->ifindex, 0, false, on1},                             // another device scores 0 but matches
      {d2->ifindex, RT6_LOOKUP_F_IFACE, false, on2},            // strict: only d2's entry
      {d1->ifindex, RT6_LOOKUP_F_IFACE, false, on1},
      {0, 0, true, on2},                                        // a dead next hop never matches
      {d1->ifindex, RT6_LOOKUP_F_IFACE, true, wide},            // back to the /32 through d1
      {12345, RT6_LOOKUP_F_IFACE, false, nullptr},              // nowhere: the null entry
  };
  for (auto &c : cases) {
    on1->nh[0].flags = c.dead1 ? RTNH6_F_DEAD : 0;
    struct fib6_info *got = pick(tb, host, c.oif, c.strict);
    if (got != c.want) KT_FAIL(t, "oif %d strict %d dead %d: wrong entry", c.oif, c.strict, c.dead1);
  }
  on1->nh[0].flags = 0;
  // Link down: skipped on a device that ignores such routes, unless told to ignore link state.
  on1->nh[0].flags = RTNH6_F_LINKDOWN;
  __in6_dev_get(d1)->cnf.ignore_routes_with_linkdown = 1;
  KT_EXPECT_TRUE(t, pick(tb, host, 0, 0) == on2);
  KT_EXPECT_TRUE(t, pick(tb, host, 0, RT6_LOOKUP_F_IGNORE_LINKSTATE) == on1);
  __in6_dev_get(d1)->cnf.ignore_routes_with_linkdown = 0;
  KT_EXPECT_TRUE(t, pick(tb, host, 0, 0) == on1);
  on1->nh[0].flags = 0;
  remove(on1);
  remove(on2);
  remove(wide);
  // Two gateways of equal metric and reachable-only: no neighbour is known,
  // so the match asks for round robin and the node's pointer moves on.
  struct fib6_info *g1 = entry(tb, dst, 48, d1, 1024, 1), *g2 = entry(tb, dst, 48, d1, 1024, 2);
  KT_ASSERT_EQ(t, insert(tb, g1), 0);
  KT_ASSERT_EQ(t, insert(tb, g2), 0);
  KT_EXPECT_TRUE(t, pick(tb, host, 0, RT6_LOOKUP_F_REACHABLE) == g1);
  KT_EXPECT_TRUE(t, g1->node->rr_next == g2);
  KT_EXPECT_TRUE(t, pick(tb, host, 0, RT6_LOOKUP_F_REACHABLE) == g2);
  remove(g1);
  remove(g2);
  // Weights 1, 1, 2 split the hash space.
  struct fib6_info *w1 = entry(tb, dst, 48, d1, 1024, 1, 1), *w2 = entry(tb, dst, 48, d1, 1024, 2, 1),
                   *w3 = entry(tb, dst, 48, d1, 1024, 3, 2);
  KT_ASSERT_EQ(t, insert(tb, w1), 0);
  KT_ASSERT_EQ(t, insert(tb, w2), 0);
  KT_ASSERT_EQ(t, insert(tb, w3), 0);
  KT_EXPECT_EQ(t, w1->nh[0].upper_bound, 536870911);
  KT_EXPECT_EQ(t, w2->nh[0].upper_bound, 1073741823);
  KT_EXPECT_EQ(t, w3->nh[0].upper_bound, 2147483647);
  // Each hash takes the member whose bound first reaches it.
  struct {
    u32 hash;
    struct fib6_info *want;
  } hashes[] = {{1, w1}, {536870911, w1}, {536870912, w2}, {1073741824, w3}, {2147483647, w3}};
  for (auto &h : hashes) {
    struct flowi6 fl = {};
    fl.daddr = host;
    fl.mp_hash = h.hash;
    struct fib6_lookup_result res = {w1->nh, w1, w1->flags, w1->type};
    fib6_choose_path(net(), &res, &fl, 0, false, nullptr, 0);
    if (res.f6i != h.want) KT_FAIL(t, "hash %u: wrong member", h.hash);
  }
  // A flow's own hash is 31 bits and the same for the same flow.
  struct flowi6 fa = {}, fb = {};
  fa.daddr = fb.daddr = host;
  fa.saddr = fb.saddr = a6_net(0x2001, 0xdb8, 0, 7);
  KT_EXPECT_EQ(t, rt6_multipath_flow_hash(net(), &fa, nullptr, nullptr),
               rt6_multipath_flow_hash(net(), &fb, nullptr, nullptr));
  KT_EXPECT_LT(t, rt6_multipath_flow_hash(net(), &fa, nullptr, nullptr), 0x80000000u);
  remove(w1);
  remove(w2);
  remove(w3);
  dev_test::tst_destroy(d1);
  dev_test::tst_destroy(d2);
}

// A plain lookup among entries of one prefix on two devices: the asked
// interface, else the device holding the flow's source (any device holds a
// global address unless the lookup is strict), else the first entry; a dead
// first entry with neither interface nor source is not passed over for the
// next one.
void t_simple_device_match(struct ktest *t) {
  const struct in6_addr on_a = a6_net(0x2001, 0xdb8, 0x77, 1), on_b = a6_net(0x2001, 0xdb8, 0x78, 1);
  struct net_device *a = ip6_dev_fixture::up_device(on_a), *b = ip6_dev_fixture::up_device(on_b);
  struct fib6_table *tb = fib6_get_table(net(), RT6_TABLE_MAIN);
  KT_ASSERT_TRUE(t, a && b && tb);
  const struct in6_addr prefix = a6_net(0x2001, 0xdb8, 0x79), host = a6_net(0x2001, 0xdb8, 0x79, 9);
  struct fib6_info *via_a = entry(tb, prefix, 64, a), *via_b = entry(tb, prefix, 64, b);
  KT_ASSERT_EQ(t, insert(tb, via_a), 0);
  KT_ASSERT_EQ(t, insert(tb, via_b), 0);
  const struct {
    const char *what;
    int oif;
    const struct in6_addr *saddr;
    int strict;
    bool dead_a;
    struct net_device *want;
  } cases[] = {
      {"nothing asked", 0, nullptr, 0, false, a},
      {"interface b", b->ifindex, nullptr, 0, false, b},
      {"source on b", 0, &on_b, 0, false, a},
      {"source on b, strict", 0, &on_b, 1, false, b},
      {"source on a, strict", 0, &on_a, 1, false, a},
      {"source on b, a dead", 0, &on_b, 0, true, b},
      {"nothing asked, a dead", 0, nullptr, 0, true, nullptr},
  };
  for (auto &c : cases) {
    via_a->nh[0].flags = c.dead_a ? RTNH6_F_DEAD : 0;
    struct rt6_entry *rt = rt6_lookup(net(), &host, c.saddr, c.oif, nullptr, c.strict);
    struct net_device *got = rt ? rt->dst.dev : nullptr;
    // Without a match the lookup backtracks to shorter prefixes, none of them through b.
    bool ok = c.want ? got == c.want : got != b;
    if (!ok) KT_FAIL(t, "%s: wrong device", c.what);
    if (rt) dst_release(&rt->dst);
  }
  via_a->nh[0].flags = 0;
  remove(via_a);
  remove(via_b);
  dev_test::tst_destroy(a);
  dev_test::tst_destroy(b);
}

void t_received_packets(struct ktest *t) {
  struct ipv6_netns_state *s = ipv6_net(net());
  struct net_device *dev = dev_test::tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct fib6_info *e = entry(s->fib6_main_tbl, a6_net(0x2001, 0xdb8, 0x77), 48, dev);
  KT_ASSERT_EQ(t, insert(s->fib6_main_tbl, e), 0);
  struct {
    struct in6_addr dst;
    int error;
    bool routed;
  } cases[] = {{a6_net(0x2001, 0xdb8, 0x77, 5), 0, true}, {a6_net(0x2001, 0xdb8, 0x78, 5), -ENETUNREACH, false}};
  for (auto &c : cases) {
    struct skbuff *skb = routed_packet(dev, c.dst, s->ip6_blk_hole_entry);
    // The old route goes; the new one is attached without a reference.
    KT_EXPECT_EQ(t, ipv6_stub->ipv6_route_input(skb), c.error);
    KT_EXPECT_TRUE(t, skb->dst_ref & SKB_DST_NOREF);
    struct rt6_entry *rt = rt6_of(skb_dst(skb));
    KT_EXPECT_TRUE(t, (rt->from == e) == c.routed);
    if (c.routed) KT_EXPECT_TRUE(t, (rt->route_flags & RTF6_PCPU) && e->nh[0].pcpu_route == rt);
    kfree_skb(skb);
  }
  remove(e);
  dev_test::tst_destroy(dev);
}

// A copy that a socket keeps cached outlives its entry: when the entry goes,
// the copy gives up its device, so that the device can be unregistered
// before the socket looks up again.
void t_cached_copy_outlives_entry(struct ktest *t) {
  struct ipv6_netns_state *s = ipv6_net(net());
  struct net_device *dev = dev_test::tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct fib6_info *e = entry(s->fib6_main_tbl, a6_net(0x2001, 0xdb8, 0x7a), 48, dev);
  KT_ASSERT_EQ(t, insert(s->fib6_main_tbl, e), 0);
  struct skbuff *skb = routed_packet(dev, a6_net(0x2001, 0xdb8, 0x7a, 5), s->ip6_blk_hole_entry);
  KT_EXPECT_EQ(t, ipv6_stub->ipv6_route_input(skb), 0);
  struct route_dst *copy = skb_dst(skb);
  bool pcpu = copy && (rt6_of(copy)->route_flags & RTF6_PCPU) && e->nh[0].pcpu_route == rt6_of(copy);
  if (pcpu) dst_hold(copy);  // as a socket's route cache holds it
  kfree_skb(skb);
  remove(e);
  rcu_barrier();  // the entry's last release runs after a grace period
  KT_ASSERT_TRUE(t, pcpu);
  KT_EXPECT_TRUE(t, copy->dev == blackhole_netdev);
  KT_EXPECT_EQ(t, copy->obsolete, DST_OBSOLETE_DEAD);
  dst_release(copy);
  dev_test::tst_destroy(dev);
}

void t_route_operations(struct ktest *t) {
  struct fib6_table *tb = fib6_new_table(net(), 1101);
  struct net_device *dev = dev_test::tst_create();
  KT_ASSERT_TRUE(t, tb && dev);
  struct fib6_info *e = entry(tb, a6_net(0x2001, 0xdb8, 6), 48, dev);
  KT_ASSERT_EQ(t, insert(tb, e), 0);
  struct fib6_lookup_result res = {e->nh, e, e->flags, e->type};
  struct rt6_entry *rt = ip6_route_create_copy(&res);
  KT_ASSERT_TRUE(t, rt != ipv6_net(net())->ip6_null_entry);
  // MTU metric -> (MTU, advertised MSS).
  struct {
    u32 metric;
    unsigned int mtu, mss;
  } mtus[] = {{1280, 1280, 1220}, {9000, 9000, 8940}, {70000, 65575, 65515}, {0, dev->mtu, dev->mtu - 60}};
  for (auto &m : mtus) {
    struct dst_metrics block = {};
    block.metrics[1] = m.metric;
    unsigned long saved = rt->dst.metrics;
    rt->dst.metrics = (unsigned long)&block | DST_METRICS_READ_ONLY;
    KT_EXPECT_EQ(t, ip6_route_mtu(&rt->dst), m.mtu);
    KT_EXPECT_EQ(t, ip6_route_default_mss(&rt->dst), m.mss);
    rt->dst.metrics = saved;
  }
  // A cookie is the node's serial: valid until the next change under the node.
  u32 cookie = (u32)e->node->serial;
  KT_EXPECT_TRUE(t, ip6_route_check(&rt->dst, cookie) == &rt->dst);
  struct fib6_info *more = entry(tb, a6_net(0x2001, 0xdb8, 6), 48, dev, 2000);
  KT_ASSERT_EQ(t, insert(tb, more), 0);
  KT_EXPECT_TRUE(t, ip6_route_check(&rt->dst, cookie) == nullptr);
  KT_EXPECT_TRUE(t, ip6_route_check(&rt->dst, (u32)e->node->serial) == &rt->dst);
  // Negative advice drops a plain copy: the socket looks up again.
  dst_hold(&rt->dst);
  KT_EXPECT_TRUE(t, rt->dst.ops->negative_advice(&rt->dst) == nullptr);
  dst_release(&rt->dst);
  remove(more);
  remove(e);
  // The collector: a quiet namespace only decays its expiry argument.
  struct ipv6_netns_state *s = ipv6_net(net());
  s->ip6_rt_gc_expire = 3000;
  s->ip6_rt_last_gc = jiffies;
  KT_EXPECT_EQ(t, ip6_route_gc(&s->ip6_dst_ops), 0);
  KT_EXPECT_EQ(t, s->ip6_rt_gc_expire, 3000 - (3000 >> 9));
  // Past the minimum interval it collects, and with few routes resets to half the timeout.
  s->ip6_rt_last_gc = jiffies - 1000;
  s->ip6_rt_gc_expire = 100;
  KT_EXPECT_EQ(t, ip6_route_gc(&s->ip6_dst_ops), 0);
  KT_EXPECT_EQ(t, s->ip6_rt_gc_expire, 3000 - (3000 >> 9));
  dev_test::tst_destroy(dev);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_special_routes),
    KTEST_CASE(t_reject_counters),
    KTEST_CASE(t_device_records),
    KTEST_CASE(t_peer_store),
    KTEST_CASE(t_scoring),
    KTEST_CASE(t_simple_device_match),
    KTEST_CASE(t_received_packets),
    KTEST_CASE(t_cached_copy_outlives_entry),
    KTEST_CASE(t_route_operations),
};

} // namespace

KTEST_SUITE(ipv6_routes, cases);
