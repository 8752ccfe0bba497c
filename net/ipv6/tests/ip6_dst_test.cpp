// Route lookups of IPv6 senders over two test devices: the route and source
// a flow gets (by the socket's source preferences too), the refusals, a
// socket's cached route kept or dropped, the
// header rebuild of a connected socket, tunnels, and routing-header hops.
#include "../../core/tests/dev_fixture.h"
#include "in6_addr_fixture.h"
#include "ip6_dev_fixture.h"
#include "net/addrconf.h"
#include "net/dst.h"
#include "net/inet_sock.h"
#include "net/ip6_dst.h"
#include "net/ip6_route.h"
#include "net/ipv6.h"
#include "net/ipv6_sock.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "net/socket.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/timer.h"
#include "nolvo/string.h"

namespace {

using in6_addr_fixture::a6;
using ip6_dev_fixture::add_addr;
using ip6_dev_fixture::up_device;

int route(bool add, const struct in6_addr &dst, int len, struct net_device *dev, const struct in6_addr *prefsrc) {
  struct ip6_route_config cfg = {};
  cfg.table = RT6_TABLE_MAIN;
  cfg.metric = 1024;
  cfg.dst = dst;
  cfg.dst_len = len;
  cfg.ifindex = dev->ifindex;
  cfg.flags = RTF6_UP;
  if (prefsrc) cfg.prefsrc = *prefsrc;
  cfg.nlinfo.net = &init_net;
  rtnl_lock();
  int err = add ? ip6_route_config_add(&cfg, GFP_KERNEL, nullptr) : ip6_route_config_del(&cfg, nullptr);
  rtnl_unlock();
  return err;
}

struct flowi6 flow(const struct in6_addr &daddr, const struct in6_addr &saddr = {}) {
  struct flowi6 fl6 = {};
  fl6.daddr = daddr;
  fl6.saddr = saddr;
  return fl6;
}

// a: 2001:db8::1/64, b: 2001:db9::1/64, 2001:dba::/64 on b with a's address as its preferred source.
struct rig {
  struct net_device *a, *b;
  bool ok;
  rig() {
    a = up_device(a6(0x2001, 0xdb8, 0, 0, 1));
    b = up_device(a6(0x2001, 0xdb9, 0, 0, 1));
    const struct in6_addr pref = a6(0x2001, 0xdb8, 0, 0, 1);
    ok = a && b && route(true, a6(0x2001, 0xdba), 64, b, &pref) == 0;
  }
  ~rig() {
    if (a) dev_test::tst_destroy(a);
    if (b) dev_test::tst_destroy(b);
  }
};

// A flow's route and source: address selection by the leaving device, a
// preferred source beating it, a given source kept, and the refusals with
// the one counter that counts missing routes.
void t_lookup_flow(struct ktest *t) {
  rig r;
  KT_ASSERT_TRUE(t, r.ok);
  const struct in6_addr mapped = {{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}}};
  const struct {
    const char *what;
    struct in6_addr daddr, saddr;
    int err;
    struct net_device *dev;
    struct in6_addr chosen;
    u64 noroutes;
  } cases[] = {
      {"on a", a6(0x2001, 0xdb8, 0, 0, 9), {}, 0, r.a, a6(0x2001, 0xdb8, 0, 0, 1), 0},
      {"on b", a6(0x2001, 0xdb9, 0, 0, 9), {}, 0, r.b, a6(0x2001, 0xdb9, 0, 0, 1), 0},
      {"preferred source", a6(0x2001, 0xdba, 0, 0, 9), {}, 0, r.b, a6(0x2001, 0xdb8, 0, 0, 1), 0},
      {"source given", a6(0x2001, 0xdba, 0, 0, 9), a6(0x2001, 0xdb9, 0, 0, 1), 0, r.b, a6(0x2001, 0xdb9, 0, 0, 1),
       0},
      {"no route", a6(0x3fff, 0x77, 0, 0, 9), {}, -ENETUNREACH, nullptr, {}, 1},
      {"no route, source given", a6(0x3fff, 0x77, 0, 0, 9), a6(0x2001, 0xdb8, 0, 0, 1), -ENETUNREACH, nullptr, {},
       1},
      {"mapped source to IPv6", a6(0x2001, 0xdb8, 0, 0, 9), mapped, -EAFNOSUPPORT, nullptr, {}, 0},
  };
  for (auto &c : cases) {
    struct flowi6 fl6 = flow(c.daddr, c.saddr);
    u64 before = ip6_stats_read(&init_net, IP6_MIB_OUTNOROUTES);
    struct route_dst *dst = (struct route_dst *)0x1;
    int err = ip6_dst_lookup(&init_net, nullptr, &dst, &fl6);
    if (err != c.err) KT_FAIL(t, "%s: %d, not %d", c.what, err, c.err);
    if (ip6_stats_read(&init_net, IP6_MIB_OUTNOROUTES) - before != c.noroutes) KT_FAIL(t, "%s: no-route count", c.what);
    if (err) {
      if (dst) KT_FAIL(t, "%s: slot not cleared", c.what);
      continue;
    }
    if (!dst || dst->dev != c.dev) KT_FAIL(t, "%s: wrong device", c.what);
    if (!ipv6_addr_equal(&fl6.saddr, &c.chosen)) KT_FAIL(t, "%s: wrong source", c.what);
    dst_release(dst);
  }
  // The flow form reports errors as error pointers and moves on to the final destination.
  struct flowi6 fl6 = flow(a6(0x3fff, 0x77, 0, 0, 9));
  KT_EXPECT_EQ(t, PTR_ERR(ip6_dst_lookup_flow(&init_net, nullptr, &fl6, nullptr)), (long)-ENETUNREACH);
  fl6 = flow(a6(0x2001, 0xdb9, 0, 0, 9));
  const struct in6_addr final = a6(0x2001, 0xdba, 0, 0, 7);
  struct route_dst *dst = ip6_dst_lookup_flow(&init_net, nullptr, &fl6, &final);
  KT_ASSERT_TRUE(t, !IS_ERR(dst));
  KT_EXPECT_TRUE(t, dst->dev == r.b && ipv6_addr_equal(&fl6.daddr, &final));
  dst_release(dst);
  KT_EXPECT_TRUE(t, ipv6_stub->ipv6_dst_lookup_flow == ip6_dst_lookup_flow);
}

struct sock *socket_to(struct socket **sock, const struct in6_addr &peer) {
  if (sock_create_kern(&init_net, AF_INET6, 3, 253, sock)) return nullptr;
  struct sock *sk = (*sock)->sk;
  *sk_v6_daddr(sk) = peer;
  return sk;
}

// A connected socket keeps its route for sends to its peer from its own
// source, looks up again for another destination, another source (a policy
// rule may route it elsewhere) or a wrong interface, and drops the route when a
// more specific route makes its cookie stale.  The route stored for the peer
// is b's, so a kept route and a fresh lookup (on a) differ.
void t_socket_route(struct ktest *t) {
  rig r;
  KT_ASSERT_TRUE(t, r.ok);
  const struct in6_addr peer = a6(0x2001, 0xdb8, 0, 0, 9), other = a6(0x2001, 0xdba, 0, 0, 9);
  struct socket *sock = nullptr;
  struct sock *sk = socket_to(&sock, peer);
  KT_ASSERT_TRUE(t, sk != nullptr);
  struct flowi6 fl6 = flow(a6(0x2001, 0xdb9, 0, 0, 9));
  struct route_dst *cached = ip6_dst_lookup_flow(&init_net, sk, &fl6, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(cached) && cached->dev == r.b);
  // The socket's bound source is the one the route was found for; senders fill it into their flows.
  const struct in6_addr own = fl6.saddr, another = a6(0x2001, 0xdb8, 0, 0, 1);
  inet6_sk(sk)->tx_saddr = own;
  fl6 = flow(peer, own);
  ip6_sk_store_route(sk, cached, &fl6);
  KT_EXPECT_TRUE(t, __sk_dst_get(sk) == cached && inet6_sk(sk)->route_daddr_ref == sk_v6_daddr(sk) &&
                        inet6_sk(sk)->route_saddr_ref == &inet6_sk(sk)->tx_saddr);
  const struct {
    const char *what;
    struct in6_addr daddr, saddr;
    int oif;
    u8 flags;
    bool kept;
  } cases[] = {
      {"to the peer", peer, own, 0, 0, true},
      {"to the peer on the cached route's device", peer, own, r.b->ifindex, 0, true},
      {"to the peer on another device", peer, own, r.a->ifindex, 0, false},
      {"another device, interface not matched", peer, own, r.a->ifindex, FLOWI6_FLAG_SKIP_NH_OIF, true},
      {"to another destination", other, own, 0, 0, false},
      {"to the peer from another source", peer, another, 0, 0, false},
  };
  for (auto &c : cases) {
    fl6 = flow(c.daddr, c.saddr);
    fl6.oif = c.oif;
    fl6.flags = c.flags;
    struct route_dst *dst = ip6_sk_dst_lookup_flow(sk, &fl6, nullptr, false);
    if (IS_ERR(dst)) {
      KT_FAIL(t, "%s: %ld", c.what, PTR_ERR(dst));
      continue;
    }
    if ((dst == cached) != c.kept) KT_FAIL(t, "%s: cached route %s", c.what, c.kept ? "not kept" : "kept");
    dst_release(dst);
  }
  // A connected lookup stores the peer's own route (on a); a more specific
  // route for the peer on b then makes its cookie stale.
  sk_dst_reset(sk);
  inet6_sk(sk)->tx_saddr = {};
  fl6 = flow(peer);
  struct route_dst *dst = ip6_sk_dst_lookup_flow(sk, &fl6, nullptr, true);
  KT_ASSERT_TRUE(t, !IS_ERR(dst) && dst->dev == r.a && __sk_dst_get(sk) == dst);
  dst_release(dst);
  KT_ASSERT_EQ(t, route(true, a6(0x2001, 0xdb8), 96, r.b, nullptr), 0);
  fl6 = flow(peer);
  dst = ip6_sk_dst_lookup_flow(sk, &fl6, nullptr, true);
  KT_EXPECT_TRUE(t, !IS_ERR(dst) && dst->dev == r.b);
  if (!IS_ERR(dst)) dst_release(dst);
  KT_EXPECT_EQ(t, route(false, a6(0x2001, 0xdb8), 96, r.b, nullptr), 0);
  sock_release(sock);
}

// A flow without a source from a socket that prefers temporary addresses
// gets the device's temporary address; without the preference, or without
// a socket, the public one.
void t_source_preferences(struct ktest *t) {
  const struct in6_addr pub = a6(0x2001, 0xdbb, 0, 0, 1), tmp = a6(0x2001, 0xdbb, 0, 0, 7),
                        peer = a6(0x2001, 0xdbb, 0, 0, 0x55);
  struct net_device *dev = up_device(pub);
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_ASSERT_EQ(t, add_addr(dev, tmp), 0);
  struct inet6_address *ifp = ipv6_address_get(&init_net, &tmp, dev, 1);
  KT_ASSERT_TRUE(t, ifp != nullptr);
  ifp->flags |= IFA6_F_TEMPORARY;
  inet6_address_put(ifp);
  __in6_dev_get(dev)->cnf.use_tempaddr = 0;
  struct socket *sock = nullptr;
  struct sock *sk = socket_to(&sock, peer);
  KT_ASSERT_TRUE(t, sk != nullptr);
  const struct {
    const char *what;
    bool with_socket;
    u8 prefs;
    struct in6_addr want;
  } cases[] = {
      {"no socket", false, 0, pub},
      {"no preference", true, 0, pub},
      {"temporary preferred", true, 1, tmp},
  };
  for (auto &c : cases) {
    inet6_sk(sk)->src_prefs = c.prefs & 7;
    struct flowi6 fl6 = flow(peer);
    struct route_dst *dst = nullptr;
    int err = ip6_dst_lookup(&init_net, c.with_socket ? sk : nullptr, &dst, &fl6);
    if (err) {
      KT_FAIL(t, "%s: %d", c.what, err);
      continue;
    }
    if (!ipv6_addr_equal(&fl6.saddr, &c.want)) KT_FAIL(t, "%s: %pI6c", c.what, &fl6.saddr);
    dst_release(dst);
  }
  sock_release(sock);
  dev_test::tst_destroy(dev);
}

// Rebuilding a connected socket's header: a found route is cached with its
// cookie; no route leaves the soft error and no route capabilities.
void t_rebuild_header(struct ktest *t) {
  rig r;
  KT_ASSERT_TRUE(t, r.ok);
  const struct {
    struct in6_addr peer;
    int err;
  } cases[] = {{a6(0x2001, 0xdb9, 0, 0, 9), 0}, {a6(0x3fff, 0x77, 0, 0, 9), -ENETUNREACH}};
  for (auto &c : cases) {
    struct socket *sock = nullptr;
    struct sock *sk = socket_to(&sock, c.peer);
    KT_ASSERT_TRUE(t, sk != nullptr);
    sk->route_caps = 1;
    KT_EXPECT_EQ(t, inet6_sk_rebuild_header(sk), c.err);
    struct route_dst *dst = __sk_dst_get(sk);
    if (c.err) {
      KT_EXPECT_TRUE(t, dst == nullptr && sk->soft_error == -c.err && sk->route_caps == 0);
    } else {
      KT_ASSERT_TRUE(t, dst && dst->dev == r.b);
      KT_EXPECT_EQ(t, inet6_sk(sk)->route_cookie, ipv6_route_cookie(rt6_of(dst)));
      KT_EXPECT_TRUE(t, inet6_sk(sk)->route_daddr_ref == nullptr);
      KT_EXPECT_EQ(t, inet6_sk_rebuild_header(sk), 0);
      KT_EXPECT_TRUE(t, __sk_dst_get(sk) == dst);  // still valid: kept
    }
    sock_release(sock);
  }
}

// Tunnels: a route through the tunnel itself is a loop; another is cached
// with its source and returned from the cache the next time.
void t_tunnel(struct ktest *t) {
  rig r;
  KT_ASSERT_TRUE(t, r.ok);
  struct skbuff *skb = dev_test::tst_frame(r.a, 0x86dd, 64);
  KT_ASSERT_TRUE(t, skb != nullptr);
  struct tunnel_metadata info = {};
  KT_ASSERT_EQ(t, dst_cache_init(&info.dst_cache, GFP_KERNEL), 0);
  // A lookup one tick after the cache was set up counts as later than its reset.
  unsigned long j = jiffies;
  while (jiffies == j) msleep(10);
  info.key.u.ipv6.dst = a6(0x2001, 0xdb9, 0, 0, 9);
  struct in6_addr saddr = {};
  const struct in6_addr b_addr = a6(0x2001, 0xdb9, 0, 0, 1);
  KT_EXPECT_EQ(t, PTR_ERR(ip6_dst_lookup_tunnel(skb, r.b, &init_net, nullptr, &saddr, &info, 41, true)),
               (long)-ELOOP);
  KT_EXPECT_TRUE(t, dst_cache_get_ip6(&info.dst_cache, &saddr) == nullptr);
  struct route_dst *dst = ip6_dst_lookup_tunnel(skb, r.a, &init_net, nullptr, &saddr, &info, 41, true);
  KT_ASSERT_TRUE(t, !IS_ERR(dst));
  KT_EXPECT_TRUE(t, dst->dev == r.b && ipv6_addr_equal(&saddr, &b_addr));
  saddr = {};
  struct route_dst *again = ip6_dst_lookup_tunnel(skb, r.a, &init_net, nullptr, &saddr, &info, 41, true);
  KT_EXPECT_TRUE(t, again == dst && ipv6_addr_equal(&saddr, &b_addr));
  info.key.u.ipv6.dst = a6(0x3fff, 0x77, 0, 0, 9);
  KT_EXPECT_EQ(t, PTR_ERR(ip6_dst_lookup_tunnel(skb, r.a, &init_net, nullptr, &saddr, &info, 41, false)),
               (long)-ENETUNREACH);
  dst_release(dst);
  dst_release(again);
  dst_cache_destroy(&info.dst_cache);
  kfree_skb(skb);
}

// The first hop of a routing header, by type, within the header's length.
void t_routing_header_hop(struct ktest *t) {
  const struct in6_addr d = a6(0x2001, 0xdb8, 0, 0, 9), h1 = a6(0x2001, 0xdb8, 0, 0, 0x11),
                        h2 = a6(0x2001, 0xdb8, 0, 0, 0x22);
  const struct {
    const char *what;
    u8 type, hdrlen, left;
    bool moves;
    struct in6_addr hop;
  } cases[] = {
      {"type 0", 0, 4, 2, true, h1},
      {"type 2", 2, 2, 1, true, h1},
      {"type 3", 3, 4, 2, false, d},
      {"segments, one left", 4, 4, 1, true, h2},
      {"segments left past the list", 4, 4, 2, false, d},
      {"type 0, too short", 0, 1, 1, false, d},
  };
  for (auto &c : cases) {
    u8 rh[40] = {};
    rh[1] = c.hdrlen;
    rh[2] = c.type;
    rh[3] = c.left;
    memcpy(rh + 8, &h1, 16);
    memcpy(rh + 24, &h2, 16);
    struct ipv6_tx_options opt = {};
    opt.srcrt = rh;
    struct flowi6 fl6 = flow(d);
    struct in6_addr orig = {};
    struct in6_addr *got = fl6_update_dst(&fl6, &opt, &orig);
    if ((got != nullptr) != c.moves) KT_FAIL(t, "%s: moved %d", c.what, got != nullptr);
    if (!ipv6_addr_equal(&fl6.daddr, &c.hop)) KT_FAIL(t, "%s: wrong first hop", c.what);
    if (c.moves && !ipv6_addr_equal(&orig, &d)) KT_FAIL(t, "%s: final destination lost", c.what);
  }
  struct flowi6 fl6 = flow(d);
  struct in6_addr orig;
  KT_EXPECT_TRUE(t, fl6_update_dst(&fl6, nullptr, &orig) == nullptr);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_lookup_flow), KTEST_CASE(t_socket_route), KTEST_CASE(t_source_preferences), KTEST_CASE(t_rebuild_header), KTEST_CASE(t_tunnel),
    KTEST_CASE(t_routing_header_hop),
};

} // namespace

KTEST_SUITE(ip6_dst, cases);
