// IPv4 routing: the kernel routes an address brings (and takes away), the
// martian rules and route kinds of input routing, the reuse of a stored
// route until the generation moves, the error route of an unknown
// destination, the source and device choices of output routing, and the
// path a flow takes through a route of several paths by each hash policy.
#include "ipv4_fixture.h"
#include "net/arp.h"
#include "net/dst_cache.h"
#include "net/lwtunnel.h"
#include "net/ip_tunnels.h"
#include "nolvo/timer.h"
#include "nolvo/jiffies.h"
#include "net/neighbour.h"
#include "net/ipv6.h"
#include "nolvo/ktest.h"
#include "nolvo/cred.h"
#include "nolvo/nsproxy.h"
#include "nolvo/sched/task.h"
#include "nolvo/user_namespace.h"

namespace {

using ipv4_test::ip;

struct route_seen {
  __be32 dst;
  u8 plen, type;
};
struct route_list {
  route_seen r[32];
  int n;
  __be32 net, mask;  // only routes inside net/mask are listed
};

int collect(struct fib_table *tb, __be32 dst, const struct fib_alias *fa, void *ctx) {
  auto *l = (struct route_list *)ctx;
  if ((dst & l->mask) == l->net && l->n < 32) l->r[l->n++] = {dst, (u8)(32 - fa->slen), fa->type};
  return 0;
}

route_list routes_of(u32 table, __be32 net, int plen) {
  route_list l = {};
  l.mask = inet_make_mask(plen);
  l.net = net & l.mask;
  rtnl_lock();
  fib_table_walk(fib_table_find(&init_net, table), collect, &l);
  rtnl_unlock();
  return l;
}

bool has(const route_list &l, __be32 dst, u8 plen, u8 type) {
  for (int i = 0; i < l.n; i++)
    if (l.r[i].dst == dst && l.r[i].plen == plen && l.r[i].type == type) return true;
  return false;
}

void remove_address(struct net_device *dev, __be32 local, int plen) {
  rtnl_lock();
  struct in_device *in_dev = __in_dev_get_rtnl(dev);
  for (struct in_address **ifap = &in_dev->ifa_list; *ifap; ifap = &(*ifap)->ifa_next) {
    if ((*ifap)->ifa_local == local && (*ifap)->ifa_prefixlen == plen) {
      delete_address(in_dev, ifap, 1, nullptr, 0);
      break;
    }
  }
  rtnl_unlock();
}

void t_kernel_routes(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address(ip(192, 168, 1, 10), 24);
  KT_ASSERT_TRUE(t, dev != nullptr);
  // The broadcast route is asked for twice (explicit and by the mask): one stays.
  route_list local = routes_of(RT_TABLE_LOCAL, ip(192, 168, 1, 0), 24);
  KT_EXPECT_EQ(t, local.n, 3);
  KT_EXPECT_TRUE(t, has(local, ip(192, 168, 1, 10), 32, RTN_LOCAL));
  KT_EXPECT_TRUE(t, has(local, ip(192, 168, 1, 255), 32, RTN_BROADCAST));
  KT_EXPECT_TRUE(t, has(local, ip(192, 168, 1, 0), 32, RTN_BROADCAST));
  route_list main = routes_of(RT_TABLE_MAIN, ip(192, 168, 1, 0), 24);
  KT_EXPECT_EQ(t, main.n, 1);
  KT_EXPECT_TRUE(t, has(main, ip(192, 168, 1, 0), 24, RTN_UNICAST));

  // A /31 has no network broadcasts; a /32 equal to its prefix has no prefix route.
  KT_EXPECT_EQ(t, ipv4_test::add_address(dev, ip(10, 2, 2, 0), 31), 0);
  KT_EXPECT_EQ(t, ipv4_test::add_address(dev, ip(10, 9, 9, 9), 32), 0);
  route_list l31 = routes_of(RT_TABLE_LOCAL, ip(10, 2, 2, 0), 31), m31 = routes_of(RT_TABLE_MAIN, ip(10, 2, 2, 0), 31);
  KT_EXPECT_EQ(t, l31.n, 1);
  KT_EXPECT_TRUE(t, has(m31, ip(10, 2, 2, 0), 31, RTN_UNICAST));
  KT_EXPECT_EQ(t, routes_of(RT_TABLE_LOCAL, ip(10, 9, 9, 9), 32).n, 1);
  KT_EXPECT_EQ(t, routes_of(RT_TABLE_MAIN, ip(10, 9, 9, 9), 32).n, 0);

  // Two addresses with one local address: removing one keeps the host route.
  KT_EXPECT_EQ(t, ipv4_test::add_address(dev, ip(10, 3, 3, 3), 16), 0);
  KT_EXPECT_EQ(t, ipv4_test::add_address(dev, ip(10, 3, 3, 3), 24), 0);
  remove_address(dev, ip(10, 3, 3, 3), 24);
  KT_EXPECT_TRUE(t, has(routes_of(RT_TABLE_LOCAL, ip(10, 3, 3, 3), 32), ip(10, 3, 3, 3), 32, RTN_LOCAL));
  remove_address(dev, ip(10, 3, 3, 3), 16);
  KT_EXPECT_EQ(t, routes_of(RT_TABLE_LOCAL, ip(10, 3, 0, 0), 16).n, 0);

  // The last address of a subnet takes its routes along.
  remove_address(dev, ip(192, 168, 1, 10), 24);
  KT_EXPECT_EQ(t, routes_of(RT_TABLE_LOCAL, ip(192, 168, 1, 0), 24).n, 0);
  KT_EXPECT_EQ(t, routes_of(RT_TABLE_MAIN, ip(192, 168, 1, 0), 24).n, 0);
  dev_test::tst_destroy(dev);
  KT_EXPECT_EQ(t, routes_of(RT_TABLE_LOCAL, ip(10, 0, 0, 0), 8).n, 0);
}

// Routes a received packet: the error and the packet's route (null when none).
int route_in(struct net_device *dev, __be32 src, __be32 dst, struct ipv4_route **rt, struct skbuff **keep = nullptr) {
  struct skbuff *skb = ipv4_test::ipv4_packet(dev, {src, dst});
  if (!skb) return -ENOMEM;
  local_bh_disable();
  int err = ip_route_input_noref(skb, dst, src, 0, dev);
  local_bh_enable();
  *rt = skb_rtable(skb);
  if (keep) *keep = skb;
  else kfree_skb(skb);
  return err;
}

void t_input_routes(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  const struct {
    __be32 src, dst;
    int err;
    u16 type;
    u32 flags;
  } cases[] = {
      {0, ip(255, 255, 255, 255), 0, RTN_BROADCAST, RTCF_BROADCAST | RTCF_LOCAL},  // no source check
      {0, ip(10, 1, 1, 1), -EINVAL, 0, 0},                                         // martian source
      {ip(10, 1, 1, 2), 0, -EINVAL, 0, 0},                                         // martian destination
      {ip(10, 1, 1, 2), ip(127, 0, 0, 1), -EINVAL, 0, 0},                          // loopback off lo
      {ip(127, 0, 0, 1), ip(10, 1, 1, 1), -EINVAL, 0, 0},
      {ip(224, 0, 0, 9), ip(10, 1, 1, 1), -EINVAL, 0, 0},
      {ip(255, 255, 255, 255), ip(10, 1, 1, 1), -EINVAL, 0, 0},
      {ip(10, 1, 1, 2), ip(239, 1, 2, 3), -EINVAL, 0, 0},  // a group this host did not join
      {ip(10, 1, 1, 2), ip(10, 1, 1, 1), 0, RTN_LOCAL, RTCF_LOCAL},
      {ip(10, 1, 1, 2), ip(10, 1, 1, 255), 0, RTN_BROADCAST, RTCF_BROADCAST | RTCF_LOCAL},
      {ip(10, 1, 1, 1), ip(10, 1, 1, 1), -EINVAL, 0, 0},  // our own address as source
      {ip(10, 1, 1, 2), ip(10, 9, 9, 9), 0, RTN_UNREACHABLE, 0},
  };
  u32 martian_src = rt_cache_stat.in_martian_src, martian_dst = rt_cache_stat.in_martian_dst;
  int want_src = 0, want_dst = 0;
  for (auto &c : cases) {
    struct ipv4_route *rt;
    int err = route_in(dev, c.src, c.dst, &rt);
    KT_EXPECT_EQ(t, err, c.err);
    if (c.err) {
      if (!c.dst || ipv4_is_loopback(c.dst)) want_dst++;
      else if (!ipv4_is_multicast(c.dst)) want_src++;
      continue;
    }
    KT_ASSERT_TRUE(t, rt != nullptr);
    KT_EXPECT_EQ(t, rt->route_type, c.type);
    KT_EXPECT_EQ(t, rt->route_flags & (RTCF_LOCAL | RTCF_BROADCAST), c.flags);
    KT_EXPECT_EQ(t, rt->is_input, 1);
  }
  KT_EXPECT_EQ(t, rt_cache_stat.in_martian_src - martian_src, (u32)want_src);
  KT_EXPECT_EQ(t, rt_cache_stat.in_martian_dst - martian_dst, (u32)want_dst);
  dev_test::tst_destroy(dev);
}

void t_stored_routes(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct skbuff *a, *b, *c;
  struct ipv4_route *ra, *rb, *rc;
  KT_EXPECT_EQ(t, route_in(dev, ip(10, 1, 1, 2), ip(10, 1, 1, 1), &ra, &a), 0);
  KT_EXPECT_EQ(t, route_in(dev, ip(10, 1, 1, 3), ip(10, 1, 1, 1), &rb, &b), 0);
  // The second packet borrows the route stored in the nexthop.
  KT_EXPECT_TRUE(t, ra == rb);
  KT_EXPECT_TRUE(t, (b->dst_ref & SKB_DST_NOREF) != 0);
  KT_EXPECT_TRUE(t, rt_is_valid(ra));
  ip_route_cache_flush(&init_net);
  KT_EXPECT_FALSE(t, rt_is_valid(ra));
  KT_EXPECT_EQ(t, route_in(dev, ip(10, 1, 1, 2), ip(10, 1, 1, 1), &rc, &c), 0);
  KT_EXPECT_TRUE(t, rc != ra && rt_is_valid(rc));
  kfree_skb(a);
  kfree_skb(b);
  kfree_skb(c);
  dev_test::tst_destroy(dev);
}

void t_error_route(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct skbuff *skb;
  struct ipv4_route *rt;
  KT_ASSERT_EQ(t, route_in(dev, ip(10, 1, 1, 2), ip(10, 9, 9, 9), &rt, &skb), 0);
  KT_EXPECT_EQ(t, rt->dst.error, -EHOSTUNREACH);
  u64 before = ip_stats_read(&init_net, IPSTATS_MIB_INADDRERRORS);
  local_bh_disable();
  rt->dst.input(skb);  // a device that does not forward: counted, nothing sent
  local_bh_enable();
  KT_EXPECT_EQ(t, ip_stats_read(&init_net, IPSTATS_MIB_INADDRERRORS) - before, 1u);
  dev_test::tst_destroy(dev);
}

// A gateway route of universe scope (by default 10.5.0.0/16 via 10.1.1.254).
int add_gateway_route(struct net_device *dev, __be32 dst = ip(10, 5, 0, 0), u8 plen = 16,
                      __be32 gw = ip(10, 1, 1, 254)) {
  return ipv4_test::add_gateway_route(dev, dst, plen, gw, NLM_F_CREATE_FLAG | NLM_F_APPEND_FLAG);
}

int first_default_index(struct fib_table *tb, __be32 dst, const struct fib_alias *fa, void *ctx) {
  if (dst || fa->slen != 32) return 0;
  *(int *)ctx = fa->default_index;
  return 1;  // the first default route only
}

// Two default routes through link-scope gateways: with no neighbour known to be
// dead the first stays, and it is remembered as the choice.
void t_default_gateways(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_ASSERT_EQ(t, add_gateway_route(dev, 0, 0, ip(10, 1, 1, 253)), 0);
  KT_ASSERT_EQ(t, add_gateway_route(dev, 0, 0, ip(10, 1, 1, 254)), 0);
  struct fib_table *main = fib_table_find(&init_net, RT_TABLE_MAIN);
  KT_EXPECT_EQ(t, main->default_route_count, 2);
  int idx = -7;
  fib_table_walk(main, first_default_index, &idx);
  KT_EXPECT_EQ(t, idx, -1);
  struct ipv4_flow_key fl = {};
  fl.destination = ip(198, 51, 100, 9);
  struct ipv4_route *rt = ip_route_output_key_hash(&init_net, &fl, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(rt));
  KT_EXPECT_EQ(t, rt->uses_gateway, 1);
  KT_EXPECT_EQ(t, rt->gateway, ip(10, 1, 1, 253));
  KT_EXPECT_EQ(t, fl.source, ip(10, 1, 1, 1));
  fib_table_walk(main, first_default_index, &idx);
  KT_EXPECT_EQ(t, idx, 0);
  ip_rt_put(rt);
  dev_test::tst_destroy(dev);
  KT_EXPECT_EQ(t, main->default_route_count, 0);
}

// 10.6.0.0/16 over two paths of weights 1 and 3 through 10.1.1.253 and 10.1.1.254.
int add_two_path_route(struct net_device *dev) {
  u8 mp[32];
  const __be32 gws[2] = {ip(10, 1, 1, 253), ip(10, 1, 1, 254)};
  for (int i = 0; i < 2; i++) {
    u8 *e = mp + 16 * i;
    const u16 elen = 16, alen = 8, atype = 5 /* gateway */;
    const int ifindex = dev->ifindex;
    __builtin_memcpy(e, &elen, 2);
    e[2] = 0;
    e[3] = (u8)(i ? 2 : 0);  // hops: weight - 1
    __builtin_memcpy(e + 4, &ifindex, 4);
    __builtin_memcpy(e + 8, &alen, 2);
    __builtin_memcpy(e + 10, &atype, 2);
    __builtin_memcpy(e + 12, &gws[i], 4);
  }
  struct fib_route_config c = ipv4_test::main_route_config();
  c.mp = mp;
  c.mp_len = sizeof(mp);
  return ipv4_test::add_main_route(c, ip(10, 6, 0, 0), 16);
}

// Paths of a multipath route by flow hash: a quarter of the hash space to the
// first, the rest to the second; a flow bound to a device keeps the lookup's
// path; an ICMP error goes the way of the packet it quotes.
void t_multipath_choice(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_ASSERT_EQ(t, add_two_path_route(dev), 0);
  struct fib_flow_key probe = {ip(10, 6, 0, 1), 0, RT_SCOPE_UNIVERSE, 0, 0};
  struct fib_lookup_result res = {};
  rcu_read_lock();
  KT_ASSERT_EQ(t, fib_lookup(&init_net, &probe, &res, 0), 0);
  struct fib_info *fi = res.info;
  KT_ASSERT_EQ(t, fi->nhs, 2);
  const struct { u32 hash; int path; } bounds[] = {{0, 0}, {536870911, 0}, {536870912, 1}, {2147483647, 1}};
  for (auto &b : bounds) {
    res.nhc = &fi->nh[0];
    res.path_index = 0;
    fib_choose_multipath(&res, b.hash);
    KT_EXPECT_EQ(t, (int)res.path_index, b.path);
    KT_EXPECT_TRUE(t, res.nhc == &fi->nh[b.path]);
  }
  // A path out of use (bound -1) takes no flow, not even hash 0.
  int saved = fi->nh[0].upper_bound;
  WRITE_ONCE(fi->nh[0].upper_bound, -1);
  fib_choose_multipath(&res, 0);
  KT_EXPECT_EQ(t, (int)res.path_index, 1);
  WRITE_ONCE(fi->nh[0].upper_bound, saved);
  rcu_read_unlock();

  int seen[2] = {};
  for (u32 host = 1; host <= 64; host++) {
    for (int bound = 0; bound < 2; bound++) {
      struct ipv4_flow_key fl = {};
      fl.destination = ip(10, 6, 1, host);
      fl.out_ifindex = bound ? dev->ifindex : 0;
      u32 hash = ipv4_multipath_hash(&init_net, &fl, nullptr);
      struct ipv4_route *rt = ip_route_output_key_hash(&init_net, &fl, nullptr);
      KT_ASSERT_TRUE(t, !IS_ERR(rt));
      __be32 want = (!bound && hash > 536870911) ? ip(10, 1, 1, 254) : ip(10, 1, 1, 253);
      KT_EXPECT_EQ(t, rt->gateway, want);
      KT_EXPECT_EQ(t, fl.source, ip(10, 1, 1, 1));
      if (!bound) seen[rt->gateway == ip(10, 1, 1, 254)]++;
      ip_rt_put(rt);
    }
  }
  KT_EXPECT_TRUE(t, seen[0] > 0 && seen[1] > 0);

  // Received packets: both directions hash alike; an ICMP error (not an echo) by its quoted header.
  const __be32 a = ip(192, 0, 2, 7), b = ip(198, 51, 100, 9), c = ip(10, 6, 3, 3), d = ip(10, 6, 4, 4);
  auto flow_hash = [](__be32 s, __be32 x) {
    struct ipv4_flow_key fl = {};
    fl.source = s;
    fl.destination = x;
    return ipv4_multipath_hash(&init_net, &fl, nullptr);
  };
  KT_EXPECT_EQ(t, flow_hash(a, b), flow_hash(b, a));
  const struct { u8 protocol, type; u16 frag_off; __be32 want_s, want_d; } packets[] = {
      {1, 3, 0, c, d}, {1, 11, 0, c, d}, {1, 8, 0, a, b}, {1, 3, 185, a, b}, {17, 3, 0, a, b},
  };
  for (auto &p : packets) {
    struct skbuff *skb = ipv4_test::ipv4_packet(dev, {a, b, p.protocol, 28, 0, p.frag_off});
    KT_ASSERT_TRUE(t, skb != nullptr);
    u8 *icmp = skb->data + 20;
    icmp[0] = p.type;
    __builtin_memcpy(icmp + 8 + 12, &c, 4);
    __builtin_memcpy(icmp + 8 + 16, &d, 4);
    KT_EXPECT_EQ(t, ipv4_multipath_hash(&init_net, nullptr, skb), flow_hash(p.want_s, p.want_d));
    kfree_skb(skb);
  }
  dev_test::tst_destroy(dev);
}

// The shapes of received packets whose path the hash policies choose.
enum class carried { udp, tcp, icmp_error, ipip, gre_key, ip6ip };

constexpr u8 v6_x[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr u8 v6_y[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

// A packet s -> d carrying shape k; the flow inside an ICMP error or a
// tunnel is 10.6.3.3 -> 10.6.4.4 (or v6_x -> v6_y) from port 1000 to 53.
struct skbuff *carrying(struct net_device *dev, carried k, __be32 s, __be32 d, u16 frag_off = 0, u16 sport = 1000,
                        u16 dport = 53, const u8 *inner6_dst = v6_y) {
  static const u8 protocols[] = {17, 6, 1, 4, 47, 41};
  static const unsigned int payloads[] = {8, 20, 36, 28, 36, 48};
  unsigned int i = (unsigned int)k;
  struct skbuff *skb = ipv4_test::ipv4_packet(dev, {s, d, protocols[i], payloads[i], 0, frag_off});
  if (!skb) return nullptr;
  u8 *p = skb->data + 20;
  memset(p, 0, payloads[i]);
  const __be32 c = ip(10, 6, 3, 3), e = ip(10, 6, 4, 4);
  auto inner_ipv4 = [&](u8 *h) {
    h[0] = 0x45;
    h[9] = 17;
    memcpy(h + 12, &c, 4);
    memcpy(h + 16, &e, 4);
    return h + 20;
  };
  if (k == carried::icmp_error) {
    p[0] = 3;  // destination unreachable, quoting the packet
    p = inner_ipv4(p + 8);
  } else if (k == carried::ipip) {
    p = inner_ipv4(p);
  } else if (k == carried::gre_key) {
    p[0] = 0x20;  // key present
    p[2] = 0x08;  // IPv4 inside
    p = inner_ipv4(p + 8);
  } else if (k == carried::ip6ip) {
    p[0] = 0x60;
    p[6] = 17;
    memcpy(p + 8, v6_x, 16);
    memcpy(p + 24, inner6_dst, 16);
    p += 40;
  }
  const __be16 ports[2] = {__builtin_bswap16(sport), __builtin_bswap16(dport)};
  memcpy(p, ports, 4);
  return skb;
}

void set_hash_policy(int policy) { WRITE_ONCE(inet_net_defaults(&init_net)->fib_multipath_hash_policy, policy); }

// The three hash policies: 0 the address pair (an ICMP error by the header it
// quotes), 1 the five-tuple (fragments without ports, an ICMP error and a
// tunnel by the outer header, a transport hash taken as it is), 2 the
// innermost network header.  Each packet hashes as the flow named beside it;
// flows differing only in ports share a path under policy 0 and spread over
// both under policy 1.
void t_multipath_policies(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_ASSERT_EQ(t, add_two_path_route(dev), 0);
  const __be32 a = ip(192, 0, 2, 7), b = ip(198, 51, 100, 9), c = ip(10, 6, 3, 3), e = ip(10, 6, 4, 4);
  auto flow_hash = [](__be32 s, __be32 d, u16 sport, u16 dport, u8 protocol) {
    struct ipv4_flow_key fl = {};
    fl.source = s;
    fl.destination = d;
    fl.source_port = __builtin_bswap16(sport);
    fl.dest_port = __builtin_bswap16(dport);
    fl.protocol = protocol;
    return ipv4_multipath_hash(&init_net, &fl, nullptr);
  };
  const struct {
    int policy;
    carried k;
    __be32 s, d;
    u16 frag_off, sport, dport;
    // The flow it hashes as.
    __be32 fs, fd;
    u16 fsport, fdport;
    u8 fprotocol;
  } cases[] = {
      {0, carried::udp, a, b, 0, 1000, 53, a, b, 0, 0, 0},
      {0, carried::icmp_error, a, b, 0, 0, 0, c, e, 0, 0, 0},
      {1, carried::udp, a, b, 0, 1000, 53, a, b, 1000, 53, 17},
      {1, carried::tcp, b, a, 0, 53, 1000, a, b, 1000, 53, 6},  // the reply direction
      {1, carried::udp, a, b, IP_MF, 1000, 53, a, b, 0, 0, 17},  // first fragment
      {1, carried::udp, a, b, 185, 1000, 53, a, b, 0, 0, 17},    // later fragment
      {1, carried::icmp_error, a, b, 0, 0, 0, a, b, 0, 0, 1},
      {1, carried::ipip, a, b, 0, 0, 0, a, b, 0, 0, 4},
      {2, carried::udp, a, b, 0, 1000, 53, a, b, 0, 0, 0},
      {2, carried::ipip, a, b, 0, 0, 0, c, e, 0, 0, 0},
      {2, carried::gre_key, a, b, 0, 0, 0, c, e, 0, 0, 0},
      {2, carried::icmp_error, a, b, 0, 0, 0, a, b, 0, 0, 0},
  };
  for (auto &r : cases) {
    set_hash_policy(r.policy);
    struct skbuff *skb = carrying(dev, r.k, r.s, r.d, r.frag_off, r.sport, r.dport);
    KT_ASSERT_TRUE(t, skb != nullptr);
    KT_EXPECT_EQ(t, ipv4_multipath_hash(&init_net, nullptr, skb), flow_hash(r.fs, r.fd, r.fsport, r.fdport, r.fprotocol));
    kfree_skb(skb);
  }
  // Policy 2 and an IPv6 packet inside: its addresses count, not the outer ones.
  set_hash_policy(2);
  u32 h6[3] = {};
  const struct { __be32 s, d; const u8 *inner_dst; } six[] = {{a, b, v6_y}, {c, e, v6_y}, {a, b, v6_x}};
  for (int i = 0; i < 3; i++) {
    struct skbuff *skb = carrying(dev, carried::ip6ip, six[i].s, six[i].d, 0, 1000, 53, six[i].inner_dst);
    KT_ASSERT_TRUE(t, skb != nullptr);
    h6[i] = ipv4_multipath_hash(&init_net, nullptr, skb);
    kfree_skb(skb);
  }
  KT_EXPECT_EQ(t, h6[0], h6[1]);
  KT_EXPECT_NE(t, h6[0], h6[2]);
  // Policy 1 takes a packet's transport hash as it is.
  set_hash_policy(1);
  struct skbuff *skb = carrying(dev, carried::udp, a, b);
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb->hash = 0x12345678;
  skb->hash_is_l4 = 1;
  KT_EXPECT_EQ(t, ipv4_multipath_hash(&init_net, nullptr, skb), 0x12345678u >> 1);
  kfree_skb(skb);

  // Output flows to one host from 64 source ports: the path each takes is the one its hash names.
  for (int policy = 0; policy < 2; policy++) {
    set_hash_policy(policy);
    int seen[2] = {};
    for (u16 port = 1000; port < 1064; port++) {
      struct ipv4_flow_key fl = {};
      fl.destination = ip(10, 6, 1, 1);
      fl.protocol = 17;
      fl.source_port = __builtin_bswap16(port);
      fl.dest_port = __builtin_bswap16(53);
      u32 hash = ipv4_multipath_hash(&init_net, &fl, nullptr);  // before routing fills in the source
      struct ipv4_route *rt = ip_route_output_key_hash(&init_net, &fl, nullptr);
      KT_ASSERT_TRUE(t, !IS_ERR(rt));
      KT_EXPECT_EQ(t, rt->gateway, hash > 536870911 ? ip(10, 1, 1, 254) : ip(10, 1, 1, 253));
      seen[rt->gateway == ip(10, 1, 1, 254)]++;
      ip_rt_put(rt);
    }
    KT_EXPECT_EQ(t, seen[0] > 0 && seen[1] > 0, policy == 1);
  }
  set_hash_policy(0);
  dev_test::tst_destroy(dev);
}

void t_output_routes(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_ASSERT_EQ(t, add_gateway_route(dev), 0);
  const int tst = dev->ifindex, lo = 1;
  const struct {
    __be32 src, dst;
    int oif;
    u8 tos;
    int err;
    int want_dev;
    __be32 want_src, want_dst;
    u16 type;
    u8 gateway;
  } cases[] = {
      {0, 0, 0, 0, 0, lo, ip(127, 0, 0, 1), ip(127, 0, 0, 1), RTN_LOCAL, 0},
      {0, ip(10, 1, 1, 5), 0, 0, 0, tst, ip(10, 1, 1, 1), ip(10, 1, 1, 5), RTN_UNICAST, 0},
      {0, ip(10, 1, 1, 5), 0, RTO_ONLINK, 0, tst, ip(10, 1, 1, 1), ip(10, 1, 1, 5), RTN_UNICAST, 0},
      {0, ip(10, 5, 1, 1), 0, 0, 0, tst, ip(10, 1, 1, 1), ip(10, 5, 1, 1), RTN_UNICAST, 1},
      {0, ip(10, 5, 1, 1), 0, RTO_ONLINK, -ENETUNREACH, 0, 0, 0, 0, 0},  // link scope only
      {0, ip(10, 77, 0, 1), 0, 0, -ENETUNREACH, 0, 0, 0, 0, 0},
      {0, ip(10, 77, 0, 1), tst, 0, 0, tst, ip(10, 1, 1, 1), ip(10, 77, 0, 1), RTN_UNICAST, 0},  // on-link
      {ip(10, 1, 1, 1), ip(255, 255, 255, 255), 0, 0, 0, tst, ip(10, 1, 1, 1), ip(255, 255, 255, 255),
       RTN_BROADCAST, 0},
      {ip(10, 7, 7, 7), ip(10, 1, 1, 5), 0, 0, -ENETUNREACH, 0, 0, 0, 0, 0},  // not our address
      {ip(224, 0, 0, 1), ip(10, 1, 1, 5), 0, 0, -EINVAL, 0, 0, 0, 0, 0},
      {0, ip(10, 1, 1, 1), 0, 0, 0, lo, ip(10, 1, 1, 1), ip(10, 1, 1, 1), RTN_LOCAL, 0},
      {0, ip(10, 1, 1, 5), 9999, 0, -ENODEV, 0, 0, 0, 0, 0},
  };
  for (auto &c : cases) {
    struct ipv4_flow_key fl = {};
    fl.source = c.src;
    fl.destination = c.dst;
    fl.out_ifindex = c.oif;
    fl.tos = c.tos;
    struct ipv4_route *rt = ip_route_output_key_hash(&init_net, &fl, nullptr);
    if (c.err) {
      KT_EXPECT_EQ(t, IS_ERR(rt) ? (int)PTR_ERR(rt) : 0, c.err);
      if (!IS_ERR(rt)) ip_rt_put(rt);
      continue;
    }
    KT_ASSERT_TRUE(t, !IS_ERR(rt));
    KT_EXPECT_EQ(t, rt->dst.dev->ifindex, c.want_dev);
    KT_EXPECT_EQ(t, fl.source, c.want_src);
    KT_EXPECT_EQ(t, fl.destination, c.want_dst);
    KT_EXPECT_EQ(t, rt->route_type, c.type);
    KT_EXPECT_EQ(t, rt->uses_gateway, c.gateway);
    KT_EXPECT_EQ(t, rt->is_input, 0);
    ip_rt_put(rt);
  }
  dev_test::tst_destroy(dev);
}

// A blackhole copy of a route keeps its kind and discards whatever it is given.
void t_blackhole_copy(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct ipv4_flow_key fl = {};
  fl.destination = ip(10, 1, 1, 5);
  struct ipv4_route *rt = ip_route_output_key_hash(&init_net, &fl, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(rt));
  struct ipv4_route *bh = ipv4_blackhole_route_make(&init_net, rt);
  KT_ASSERT_TRUE(t, !IS_ERR(bh));
  KT_EXPECT_EQ(t, bh->route_type, rt->route_type);
  KT_EXPECT_EQ(t, bh->route_flags, rt->route_flags);
  KT_EXPECT_TRUE(t, bh->dst.dev == init_net.loopback_dev);
  KT_EXPECT_EQ(t, bh->dst.obsolete, DST_OBSOLETE_DEAD);
  struct skbuff *skb = ipv4_test::ipv4_packet(dev, {ip(10, 1, 1, 1), ip(10, 1, 1, 5)});
  KT_ASSERT_TRUE(t, skb != nullptr);
  u64 out = ip_stats_read(&init_net, IPSTATS_MIB_OUTPKTS);
  KT_EXPECT_EQ(t, bh->dst.output(&init_net, nullptr, skb), 0);  // consumed, never counted as sent
  KT_EXPECT_EQ(t, ip_stats_read(&init_net, IPSTATS_MIB_OUTPKTS), out);
  ip_rt_put(bh);
  ip_rt_put(rt);
  dev_test::tst_destroy(dev);
}

// Neighbour entries of the gateways 10.1.1.253 and 10.1.1.254, made on
// first use and then moved between states as an administrator would.
struct gateway_entries {
  struct net_device *dev;
  struct neighbour *n[2];
  void set(int which, u8 state) {
    if (!state) return;  // no entry (only before one is made)
    __be32 gw = which ? ip(10, 1, 1, 254) : ip(10, 1, 1, 253);
    if (!n[which]) n[which] = __neigh_create(&arp_tbl, &gw, dev, true);
    if (IS_ERR_OR_NULL(n[which])) return;
    static const u8 mac[6] = {0x02, 0, 0, 0, 0, 0x77};
    neigh_update(n[which], (state & NUD_VALID) ? mac : nullptr, state, NEIGH_UPD_OVERRIDE | NEIGH_UPD_ADMIN, 0);
  }
  void release() {
    for (auto *e : n)
      if (!IS_ERR_OR_NULL(e)) neigh_release(e);
  }
};

void set_use_neigh(int on) { WRITE_ONCE(inet_net_defaults(&init_net)->fib_multipath_use_neigh, on); }

// With "fib_multipath_use_neigh" a path whose gateway's neighbour entry has
// failed takes no flow: the first good path stands in, and with no good path
// the lookup's choice stays; without the setting states do not count.
void t_multipath_neighbours(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_ASSERT_EQ(t, add_two_path_route(dev), 0);
  gateway_entries gw = {dev, {}};
  const u32 top = 2147483647;
  const struct {
    u8 state253, state254;
    int use_neigh;
    u32 hash;
    int lookup_path, path;
  } cases[] = {
      {0, NUD_FAILED, 1, top, 1, 0},                  // the failed path's flows move to the good one
      {NUD_FAILED, NUD_FAILED, 1, 0, 1, 1},           // nothing good: the lookup's path
      {NUD_FAILED, NUD_STALE, 1, 0, 0, 1},            // a stale gateway is good
      {NUD_FAILED, NUD_STALE, 0, 0, 1, 0},            // states ignored without the setting
      {NUD_REACHABLE, NUD_FAILED, 1, top, 1, 0},
      {NUD_REACHABLE, NUD_FAILED, 0, top, 0, 1},
  };
  struct fib_flow_key probe = {ip(10, 6, 0, 1), 0, RT_SCOPE_UNIVERSE, 0, 0};
  for (auto &c : cases) {
    gw.set(0, c.state253);
    gw.set(1, c.state254);
    set_use_neigh(c.use_neigh);
    struct fib_lookup_result res = {};
    rcu_read_lock();
    KT_ASSERT_EQ(t, fib_lookup(&init_net, &probe, &res, 0), 0);
    res.nhc = &res.info->nh[c.lookup_path];
    res.path_index = (u8)c.lookup_path;
    fib_choose_multipath(&res, c.hash);
    KT_EXPECT_EQ(t, (int)res.path_index, c.path);
    KT_EXPECT_TRUE(t, res.nhc == &res.info->nh[c.path]);
    rcu_read_unlock();
  }
  // Output routes: every flow avoids the failed gateway.
  gw.set(0, NUD_FAILED);
  gw.set(1, NUD_REACHABLE);
  set_use_neigh(1);
  int via254 = 0;
  for (u32 host = 1; host <= 32; host++) {
    struct ipv4_flow_key fl = {};
    fl.destination = ip(10, 6, 1, host);
    struct ipv4_route *rt = ip_route_output_key_hash(&init_net, &fl, nullptr);
    KT_ASSERT_TRUE(t, !IS_ERR(rt));
    via254 += rt->gateway == ip(10, 1, 1, 254);
    ip_rt_put(rt);
  }
  KT_EXPECT_EQ(t, via254, 32);
  set_use_neigh(0);
  gw.release();
  dev_test::tst_destroy(dev);
}

// Default gateways by their neighbour states, in sequence (the choice is
// remembered on the first default route and steers the next probe).
void t_default_gateway_probes(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_ASSERT_EQ(t, add_gateway_route(dev, 0, 0, ip(10, 1, 1, 253)), 0);
  KT_ASSERT_EQ(t, add_gateway_route(dev, 0, 0, ip(10, 1, 1, 254)), 0);
  struct fib_table *main = fib_table_find(&init_net, RT_TABLE_MAIN);
  gateway_entries gw = {dev, {}};
  const struct {
    u8 state253, state254;
    __be32 gateway;
    int index;
  } cases[] = {
      {0, 0, ip(10, 1, 1, 253), 0},                         // nothing known: the first
      {NUD_FAILED, 0, ip(10, 1, 1, 254), 1},                // first failed, second unknown
      {NUD_FAILED, NUD_STALE, ip(10, 1, 1, 254), 1},        // the stale last choice as last resort
      {NUD_REACHABLE, NUD_STALE, ip(10, 1, 1, 253), 0},     // a reachable gateway wins
      {NUD_STALE, NUD_STALE, ip(10, 1, 1, 254), 1},         // stale ones take turns
      {NUD_STALE, NUD_STALE, ip(10, 1, 1, 253), 0},
      {NUD_FAILED, NUD_FAILED, ip(10, 1, 1, 254), 1},       // both failed: a later one as last resort
  };
  int row = 0, failures = t->failures;
  for (auto &c : cases) {
    gw.set(0, c.state253);
    gw.set(1, c.state254);
    struct ipv4_flow_key fl = {};
    fl.destination = ip(198, 51, 100, 9);
    struct ipv4_route *rt = ip_route_output_key_hash(&init_net, &fl, nullptr);
    KT_ASSERT_TRUE(t, !IS_ERR(rt));
    KT_EXPECT_EQ(t, rt->gateway, c.gateway);
    ip_rt_put(rt);
    int idx = -7;
    fib_table_walk(main, first_default_index, &idx);
    KT_EXPECT_EQ(t, idx, c.index);
    if (t->failures != failures) ktest_note("the case above: table row %d", row);
    failures = t->failures;
    row++;
  }
  gw.release();
  dev_test::tst_destroy(dev);
}

// Default gateways of family 10: their neighbour states come from the IPv6
// neighbour table, so a failed first gateway gives way to a reachable second.
void t_default_gateways_ipv6(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr && ipv6_stub->nd_tbl != nullptr);
  struct in6_addr gws[2] = {};
  struct neighbour *n[2] = {};
  for (int i = 0; i < 2; i++) {
    gws[i].s6_addr[0] = 0xfe;
    gws[i].s6_addr[1] = 0x80;
    gws[i].s6_addr[15] = (u8)(0x53 + i);
    struct fib_route_config c = ipv4_test::main_route_config();
    c.gw_family = 10;
    c.gw6 = gws[i];
    c.oif = dev->ifindex;
    KT_ASSERT_EQ(t, ipv4_test::add_main_route(c, 0, 0, NLM_F_CREATE_FLAG | NLM_F_APPEND_FLAG), 0);
    n[i] = __neigh_create(ipv6_stub->nd_tbl, &gws[i], dev, true);
    KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(n[i]));
  }
  static const u8 mac[6] = {0x02, 0, 0, 0, 0, 0x66};
  neigh_update(n[0], nullptr, NUD_FAILED, NEIGH_UPD_OVERRIDE | NEIGH_UPD_ADMIN, 0);
  neigh_update(n[1], mac, NUD_REACHABLE, NEIGH_UPD_OVERRIDE | NEIGH_UPD_ADMIN, 0);
  struct ipv4_flow_key fl = {};
  fl.destination = ip(198, 51, 100, 9);
  struct ipv4_route *rt = ip_route_output_key_hash(&init_net, &fl, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(rt));
  KT_EXPECT_EQ(t, rt->gateway_family, 10);
  KT_EXPECT_EQ(t, rt->gateway6.s6_addr[15], 0x54);
  ip_rt_put(rt);
  int idx = -7;
  fib_table_walk(fib_table_find(&init_net, RT_TABLE_MAIN), first_default_index, &idx);
  KT_EXPECT_EQ(t, idx, 1);
  for (auto *e : n) neigh_release(e);
  dev_test::tst_destroy(dev);
}

// A table result's MTU: its MTU metric only when "ip_forward_use_pmtu" is
// on or the metric is locked, else a learned path MTU, else the device's;
// a tunnel that takes over output takes its headroom off a route's MTU.
void t_route_mtus(struct ktest *t) {
  struct net_device *a = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, a != nullptr);
  struct metric {
    u16 len, type;
    u32 value;
  };
  const metric unlocked[] = {{8, 2, 1400}}, locked[] = {{8, 1, 1u << 2}, {8, 2, 1400}};
  const struct {
    __be32 dst;
    const metric *mx;
    int mx_len;
  } routes[] = {{ip(10, 8, 0, 0), unlocked, sizeof(unlocked)}, {ip(10, 9, 0, 0), locked, sizeof(locked)}};
  for (auto &r : routes) {
    struct fib_route_config c = ipv4_test::main_route_config();
    c.gw_family = 2;
    c.gw4 = ip(10, 1, 1, 254);
    c.oif = a->ifindex;
    c.mx = r.mx;
    c.mx_len = r.mx_len;
    KT_ASSERT_EQ(t, ipv4_test::add_main_route(c, r.dst, 16), 0);
  }
  int &use_pmtu = inet_net_defaults(&init_net)->ip_forward_use_pmtu;
  const int old_use = use_pmtu;
  const struct {
    __be32 dst;
    int use_pmtu;
    u32 learned, mtu;
  } cases[] = {
      {ip(10, 8, 0, 1), 0, 0, 1500}, {ip(10, 8, 0, 1), 1, 0, 1400}, {ip(10, 9, 0, 1), 0, 0, 1400},
      {ip(10, 8, 0, 2), 0, 1300, 1300}, {ip(10, 9, 0, 2), 0, 1300, 1400},
  };
  for (auto &c : cases) {
    use_pmtu = c.use_pmtu;
    struct fib_flow_key key = {c.dst, 0, RT_SCOPE_UNIVERSE, 0, 0};
    struct fib_lookup_result res;
    rcu_read_lock();
    KT_EXPECT_EQ(t, fib_lookup(&init_net, &key, &res, 0), 0);
    if (c.learned) route_exception_update(&init_net, res.nhc, c.dst, 0, c.learned, false, jiffies + 1000);
    KT_EXPECT_EQ(t, fib_result_mtu(&res, c.dst), c.mtu);
    rcu_read_unlock();
  }
  use_pmtu = old_use;
  struct ipv4_route *rt = rt_dst_alloc(a, 0, RTN_UNICAST, false, false);
  KT_ASSERT_TRUE(t, rt != nullptr);
  struct tunnel_state *lws = lwtunnel_state_alloc(0);
  KT_ASSERT_TRUE(t, lws != nullptr);
  rt->dst.lwtstate = lws;
  const struct {
    u16 flags, headroom;
    unsigned int mtu;
  } tunnels[] = {{LWTUNNEL_STATE_OUTPUT_REDIRECT, 40, 1460}, {LWTUNNEL_STATE_XMIT_REDIRECT, 60, 1440},
                 {LWTUNNEL_STATE_INPUT_REDIRECT, 40, 1500}, {LWTUNNEL_STATE_OUTPUT_REDIRECT, 1500, 1500}};
  for (auto &tn : tunnels) {
    lws->flags = tn.flags;
    lws->headroom = tn.headroom;
    KT_EXPECT_EQ(t, ipv4_route_mtu(&rt->dst), tn.mtu);
  }
  // The advertised MSS is the MTU less 40, at least "min_adv_mss" (256).
  lws->flags = LWTUNNEL_STATE_OUTPUT_REDIRECT;
  lws->headroom = 1200;  // an MTU of 300
  KT_EXPECT_EQ(t, rt->dst.ops->default_advmss(&rt->dst), 260u);
  lws->headroom = 1250;  // an MTU of 250
  KT_EXPECT_EQ(t, rt->dst.ops->default_advmss(&rt->dst), 256u);
  ip_rt_put(rt);
  dev_test::tst_destroy(a);
}

// Tunnels: a route through the tunnel device itself is a loop; another is
// cached with its source and returned from the cache the next time; a
// destination without a route gives -101.
void t_tunnel_routes(struct ktest *t) {
  struct net_device *a = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, a != nullptr);
  struct net_device *tun = dev_test::tst_create();
  KT_ASSERT_TRUE(t, tun != nullptr);
  struct skbuff *skb = dev_test::tst_frame(a, 0x0800, 64);
  KT_ASSERT_TRUE(t, skb != nullptr);
  struct tunnel_metadata info = {};
  KT_ASSERT_EQ(t, dst_cache_init(&info.dst_cache, GFP_KERNEL), 0);
  // A lookup one tick after the cache was set up counts as later than its reset.
  unsigned long j = jiffies;
  while (jiffies == j) msleep(10);
  info.key.u.ipv4.dst = ip(10, 1, 1, 9);
  __be32 saddr = 0;
  KT_EXPECT_EQ(t, PTR_ERR(ip_route_output_tunnel(skb, a, &init_net, &saddr, &info, 17, true)), (long)-ELOOP);
  KT_EXPECT_TRUE(t, dst_cache_get_ip4(&info.dst_cache, &saddr) == nullptr);
  struct ipv4_route *rt = ip_route_output_tunnel(skb, tun, &init_net, &saddr, &info, 17, true);
  KT_ASSERT_TRUE(t, !IS_ERR(rt));
  KT_EXPECT_TRUE(t, rt->dst.dev == a);
  KT_EXPECT_EQ(t, saddr, ip(10, 1, 1, 1));
  saddr = 0;
  struct ipv4_route *again = ip_route_output_tunnel(skb, tun, &init_net, &saddr, &info, 17, true);
  KT_EXPECT_TRUE(t, again == rt);
  KT_EXPECT_EQ(t, saddr, ip(10, 1, 1, 1));
  if (!IS_ERR(again)) ip_rt_put(again);
  ip_rt_put(rt);
  info.key.u.ipv4.dst = ip(10, 77, 0, 1);
  KT_EXPECT_EQ(t, PTR_ERR(ip_route_output_tunnel(skb, tun, &init_net, &saddr, &info, 17, false)),
               (long)-ENETUNREACH);
  dst_cache_destroy(&info.dst_cache);
  kfree_skb(skb);
  dev_test::tst_destroy(tun);
  dev_test::tst_destroy(a);
}


// A flow built from a header without a socket belongs to the root user of
// the namespace's owner: user 0 here, user 1000 in a namespace owned by a
// user namespace whose root is user 1000 (as received traffic is).
void t_flow_owner_without_socket(struct ktest *t) {
  struct ipv4_header iph = {};
  iph.saddr = ip(10, 1, 1, 1);
  iph.daddr = ip(10, 1, 1, 9);
  struct ipv4_flow_key fl;
  ipv4_build_flow_key(&init_net, &fl, nullptr, &iph, 0, 0, 17, 0, 0);
  KT_EXPECT_EQ(t, fl.uid, 0u);
  struct cred *child = prepare_creds();
  KT_ASSERT_TRUE(t, child);
  child->euid = 1000;
  KT_ASSERT_EQ(t, userns_create(child), 0);
  s64 pos = 0;
  KT_ASSERT_EQ(t, id_map_write(child->userns, ID_MAP_UID, current_cred(), "0 1000 1", 8, &pos), 8);
  struct task_struct *cur = current_task;
  struct nsproxy *saved = cur->nsproxy;
  nsproxy_get(saved);
  struct nsproxy *n = nsproxy_create_from(CLONE_NEW_NET_NS, cur, child->userns, cur->fs);
  if (KT_EXPECT_FALSE(t, IS_ERR(n))) {
    task_nsproxy_switch(cur, n);
    fl = {};
    ipv4_build_flow_key(n->net_space, &fl, nullptr, &iph, 0, 0, 17, 0, 0);
    KT_EXPECT_EQ(t, fl.uid, 1000u);
    task_nsproxy_switch(cur, saved);
  } else {
    nsproxy_put(saved);
  }
  abort_creds(child);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_kernel_routes), KTEST_CASE(t_input_routes),  KTEST_CASE(t_stored_routes),
    KTEST_CASE(t_error_route),   KTEST_CASE(t_output_routes), KTEST_CASE(t_blackhole_copy),
    KTEST_CASE(t_default_gateways), KTEST_CASE(t_multipath_neighbours), KTEST_CASE(t_default_gateway_probes), KTEST_CASE(t_default_gateways_ipv6), KTEST_CASE(t_multipath_choice), KTEST_CASE(t_multipath_policies),
    KTEST_CASE(t_tunnel_routes),
    KTEST_CASE(t_route_mtus), KTEST_CASE(t_flow_owner_without_socket),
};

} // namespace

KTEST_SUITE(ipv4_routing, cases);
