// Nexthops of IPv4 routes: multipath lists (their refusals, weights and
// upper bounds, sharing and matching), nexthops that die and come back as
// their device goes down, loses its carrier, comes up or goes away, routes
// that die with the source address they prefer, the source of replies, and
// route metrics.
#include "net/tcp_cong.h"
#include "../fib_kernel_routes.h"
#include "../af_inet_internal.h"
#include "net/netlink.h"
#include "net/socket.h"
#include "../../core/tests/dev_fixture.h"
#include "net/addrconf.h"
#include "net/dst.h"
#include "net/inetdevice.h"
#include "net/ip_fib.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "net/rtnetlink.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/string.h"

namespace {

constexpr __be32 ip(u32 a, u32 b, u32 c, u32 d) { return __builtin_bswap32((a << 24) | (b << 16) | (c << 8) | d); }

// A multipath list as a request carries it: entries of an 8-byte header and attributes.
struct mp_list {
  u8 buf[256];
  int len = 0;
  int entry = -1;
  mp_list &nh(int ifindex, u8 hops = 0, u8 flags = 0) {
    entry = len;
    u16 l = 8;
    __builtin_memcpy(buf + len, &l, 2);
    buf[len + 2] = flags;
    buf[len + 3] = hops;
    __builtin_memcpy(buf + len + 4, &ifindex, 4);
    len += 8;
    return *this;
  }
  // An attribute of the current entry (its payload padded to 4 bytes).
  mp_list &attr(u16 type, const void *data, u16 n) {
    u16 alen = (u16)(4 + n);
    __builtin_memcpy(buf + len, &alen, 2);
    __builtin_memcpy(buf + len + 2, &type, 2);
    __builtin_memset(buf + len + 4, 0, (n + 3u) & ~3u);
    __builtin_memcpy(buf + len + 4, data, n);
    len += 4 + (int)((n + 3u) & ~3u);
    u16 elen = (u16)(len - entry);
    __builtin_memcpy(buf + entry, &elen, 2);
    return *this;
  }
  mp_list &gw(__be32 g) { return attr(5, &g, 4); }
  mp_list &flow(u32 f) { return attr(11, &f, 4); }
  mp_list &via(u16 fam, __be32 g) {
    u8 v[6];
    __builtin_memcpy(v, &fam, 2);
    __builtin_memcpy(v + 2, &g, 4);
    return attr(18, v, 6);
  }
  mp_list &trailing(int n) {
    __builtin_memset(buf + len, 0, (unsigned int)n);
    len += n;
    return *this;
  }
};

struct fib_route_config link_cfg(int oif = 0, const mp_list *mp = nullptr, u8 scope = RT_SCOPE_LINK) {
  struct fib_route_config c = {};
  c.type = RTN_UNICAST;
  c.scope = scope;
  c.oif = oif;
  c.protocol = 3;
  c.table = RT_TABLE_MAIN;
  c.net = &init_net;
  if (mp) {
    c.mp = mp->buf;
    c.mp_len = mp->len;
  }
  return c;
}

struct fib_info *build(const struct fib_route_config &c, const char **msg = nullptr) {
  const char *m = nullptr;
  rtnl_lock();
  struct fib_info *fi = fib_info_build(&c, msg ? msg : &m);
  rtnl_unlock();
  return fi;
}
void put(struct fib_info *fi) {
  rtnl_lock();
  fib_info_release(fi);
  rtnl_unlock();
}

int add_route(u32 table, __be32 dst, u8 len, struct fib_info *fi, u8 type = RTN_UNICAST) {
  const char *msg = nullptr;
  struct fib_route_request req = {dst, len, 0, type, NLM_F_CREATE_FLAG, fi};
  rtnl_lock();
  int err = fib_table_add_route(fib_new_table(&init_net, table), &req, &msg);
  rtnl_unlock();
  return err;
}
int del_route(u32 table, __be32 dst, u8 len) {
  const char *msg = nullptr;
  struct fib_route_request req = {dst, len, 0, 0, 0, nullptr};
  rtnl_lock();
  int err = fib_table_remove_route(fib_table_find(&init_net, table), &req, &msg);
  rtnl_unlock();
  return err;
}

// The looked-up route's nexthop index, or the lookup's error.
int path_of(u32 table, __be32 addr, struct fib_info **fi = nullptr, int flags = FIB_LOOKUP_NOREF) {
  struct fib_flow_key fl = {addr, 0, 0, 0, 0};
  struct fib_lookup_result res = {};
  int err = fib_table_lookup(fib_table_find(&init_net, table), &fl, &res, flags);
  if (err) return err;
  if (fi) *fi = res.info;
  return res.path_index;
}

struct net_device *up_device() {
  struct net_device *dev = dev_test::tst_create();
  if (!dev) return nullptr;
  rtnl_lock();
  dev_change_flags(dev, dev->flags | IFF_UP, nullptr);
  rtnl_unlock();
  return dev;
}

void t_multipath_lists(struct ktest *t) {
  struct net_device *a = up_device(), *b = up_device();
  KT_ASSERT_TRUE(t, a && b);
  int ia = a->ifindex, ib = b->ifindex;

  struct case_t {
    mp_list mp;
    struct fib_route_config c;
    int err;
    const char *text;
  };
  static case_t refused[10];
  unsigned int n = 0;
  refused[n++] = {mp_list().nh(ia).nh(ib).trailing(4), {}, -EINVAL,
                  "Invalid nexthop configuration - extra data after nexthops"};
  refused[n++] = {mp_list().nh(ia).nh(ib, 0, RTNH_F_LINKDOWN), {}, -EINVAL,
                  "Invalid flags for nexthop - can not contain DEAD or LINKDOWN"};
  refused[n++] = {mp_list().nh(ia).gw(ip(10, 0, 0, 1)).via(2, ip(10, 0, 0, 1)), {}, -EINVAL,
                  "Nexthop configuration can not contain both GATEWAY and VIA"};
  refused[n++] = {mp_list().nh(ia).attr(5, "ab", 2), {}, -EINVAL, "Invalid IPv4 address in RTA_GATEWAY"};
  refused[n++] = {mp_list().nh(ia).attr(11, "ab", 2), {}, -EINVAL, "Invalid RTA_FLOW"};
  refused[n++] = {mp_list().nh(ia).via(7, ip(10, 0, 0, 1)), {}, -EINVAL, "Unsupported address family in RTA_VIA"};
  refused[n++] = {mp_list().nh(ia).nh(ib), link_cfg(ib), -EINVAL, "Nexthop device index does not match RTA_OIF"};
  refused[n++] = {mp_list().nh(ia).nh(ib), link_cfg(0, nullptr, RT_SCOPE_HOST), -EINVAL,
                  "Route with host scope can not have multiple nexthops"};
  refused[n++] = {mp_list().nh(ia).flow(5), {}, -EINVAL, "Nexthop class id does not match RTA_FLOW"};
  refused[n++] = {mp_list().nh(ia), {}, -EINVAL,
                  "Gateway, device and multipath can not be specified for this route type"};
  refused[8].c = link_cfg();
  refused[8].c.flow = 6;
  refused[9].c = link_cfg();
  refused[9].c.type = RTN_BLACKHOLE;
  for (unsigned int i = 0; i < n; i++) {
    case_t &k = refused[i];
    if (!k.c.net) k.c = link_cfg();
    k.c.mp = k.mp.buf;
    k.c.mp_len = k.mp.len;
    const char *msg = nullptr;
    struct fib_info *fi = build(k.c, &msg);
    KT_EXPECT_TRUE(t, IS_ERR(fi));
    if (!IS_ERR(fi)) continue;
    KT_EXPECT_EQ(t, (int)PTR_ERR(fi), k.err);
    KT_EXPECT_TRUE(t, msg && !strcmp(msg, k.text));
  }

  // Weights 1 and 3: the first path takes hashes up to a quarter of the space.
  mp_list one_three = mp_list().nh(ia, 0).nh(ib, 2);
  struct fib_info *fi = build(link_cfg(0, &one_three));
  KT_ASSERT_TRUE(t, !IS_ERR(fi));
  KT_EXPECT_EQ(t, fi->nhs, 2);
  KT_EXPECT_TRUE(t, fi->nh[0].dev == a && fi->nh[1].dev == b);
  KT_EXPECT_EQ(t, fi->nh[0].weight, 1);
  KT_EXPECT_EQ(t, fi->nh[1].weight, 3);
  KT_EXPECT_EQ(t, fi->nh[0].upper_bound, 536870911);
  KT_EXPECT_EQ(t, fi->nh[1].upper_bound, 2147483647);
  // The same list shares the record; other weights make another.
  struct fib_info *same = build(link_cfg(0, &one_three));
  mp_list three_one = mp_list().nh(ia, 2).nh(ib, 0);
  struct fib_info *other = build(link_cfg(0, &three_one));
  KT_ASSERT_TRUE(t, !IS_ERR(same) && !IS_ERR(other));
  KT_EXPECT_TRUE(t, same == fi);
  KT_EXPECT_TRUE(t, other != fi);
  KT_EXPECT_EQ(t, other->nh[0].upper_bound, 1610612735);

  // Removal matches a list against the record's nexthops in order.
  mp_list swapped = mp_list().nh(ib).nh(ia), any_dev = mp_list().nh(0).nh(0), bad = mp_list().nh(ia).trailing(2);
  bad.buf[0] = 200;  // longer than the list
  const struct { const mp_list *mp; int want; } matches[] = {
      {&one_three, 0}, {&any_dev, 0}, {&swapped, 1}, {&bad, -EINVAL},
  };
  for (auto &m : matches) {
    struct fib_route_config c = link_cfg(0, m.mp);
    KT_EXPECT_EQ(t, fib_info_nexthops_match(&c, fi), m.want);
  }
  put(fi);
  put(same);
  put(other);
  dev_test::tst_destroy(a);
  dev_test::tst_destroy(b);
}

void t_device_events(struct ktest *t) {
  struct net_device *a = up_device(), *b = up_device();
  KT_ASSERT_TRUE(t, a && b);
  struct in_device *in_a = __in_dev_get_rtnl(a);
  KT_ASSERT_TRUE(t, in_a != nullptr);
  const __be32 single = ip(192, 0, 2, 0), multi = ip(198, 51, 100, 0), host = ip(10, 9, 0, 1);
  mp_list one_three = mp_list().nh(a->ifindex, 0).nh(b->ifindex, 2);
  struct fib_info *fs = build(link_cfg(a->ifindex)), *fm = build(link_cfg(0, &one_three));
  struct fib_route_config hc = link_cfg(a->ifindex, nullptr, RT_SCOPE_HOST);
  hc.type = RTN_LOCAL;
  hc.table = RT_TABLE_LOCAL;
  struct fib_info *fh = build(hc);
  KT_ASSERT_TRUE(t, !IS_ERR(fs) && !IS_ERR(fm) && !IS_ERR(fh));
  KT_EXPECT_EQ(t, add_route(RT_TABLE_MAIN, single, 24, fs), 0);
  KT_EXPECT_EQ(t, add_route(RT_TABLE_MAIN, multi, 24, fm), 0);
  KT_EXPECT_EQ(t, add_route(RT_TABLE_LOCAL, host, 32, fh, RTN_LOCAL), 0);
  struct fib_nh_common *na = &fm->nh[0];

  // Down: the single route goes, the multipath one loses a path, the host route stays.
  rtnl_lock();
  dev_change_flags(a, a->flags & ~IFF_UP, nullptr);
  rtnl_unlock();
  KT_EXPECT_EQ(t, path_of(RT_TABLE_MAIN, single), -EAGAIN);
  KT_EXPECT_EQ(t, na->flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN), RTNH_F_DEAD | RTNH_F_LINKDOWN);
  KT_EXPECT_EQ(t, fm->flags & RTNH_F_DEAD, 0u);
  KT_EXPECT_EQ(t, na->upper_bound, -1);
  KT_EXPECT_EQ(t, fm->nh[1].upper_bound, 2147483647);
  KT_EXPECT_EQ(t, path_of(RT_TABLE_MAIN, multi), 1);
  KT_EXPECT_EQ(t, inet_addr_type(&init_net, host), (unsigned int)RTN_LOCAL);
  // Up again: the path comes back with its share.
  rtnl_lock();
  dev_change_flags(a, a->flags | IFF_UP, nullptr);
  rtnl_unlock();
  KT_EXPECT_EQ(t, na->flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN), 0u);
  KT_EXPECT_EQ(t, na->upper_bound, 536870911);
  KT_EXPECT_EQ(t, path_of(RT_TABLE_MAIN, multi), 0);

  // Carrier lost: link-down only; lookups skip it only when the device asks them to.
  struct { int ignore; int want_path; int want_bound; } carrier[] = {{0, 0, 536870911}, {1, 1, -1}};
  for (auto &c : carrier) {
    in_a->cnf.data[29 - 1] = c.ignore;
    rtnl_lock();
    netif_carrier_off(a);
    link_watch_run_queue();
    rtnl_unlock();
    KT_EXPECT_EQ(t, na->flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN), RTNH_F_LINKDOWN);
    KT_EXPECT_EQ(t, path_of(RT_TABLE_MAIN, multi), c.want_path);
    KT_EXPECT_EQ(t, path_of(RT_TABLE_MAIN, multi, nullptr, FIB_LOOKUP_NOREF | FIB_LOOKUP_IGNORE_LINKSTATE), 0);
    KT_EXPECT_EQ(t, na->upper_bound, c.want_bound);
    rtnl_lock();
    netif_carrier_on(a);
    link_watch_run_queue();
    rtnl_unlock();
    KT_EXPECT_EQ(t, na->flags & RTNH_F_LINKDOWN, 0u);
    KT_EXPECT_EQ(t, path_of(RT_TABLE_MAIN, multi), 0);
  }
  in_a->cnf.data[29 - 1] = 0;
  // A link-down path is reported dead too where the setting of all devices ignores such routes.
  {
    struct ipv4_device_settings *all = &inet_net_defaults(&init_net)->devconf_all;
    struct skbuff *skb = alloc_skb(256, GFP_KERNEL);
    rtnl_lock();
    netif_carrier_off(a);
    link_watch_run_queue();
    rtnl_unlock();
    const int ignores[] = {0, 1};
    for (int ignore : ignores) {
      all->data[29 - 1] = ignore;
      u8 flags = 0;
      KT_EXPECT_EQ(t, fib_nexthop_info(skb, na, 2, &flags, true), 0);
      KT_EXPECT_EQ(t, flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN), ignore ? RTNH_F_DEAD | RTNH_F_LINKDOWN : RTNH_F_LINKDOWN);
    }
    all->data[29 - 1] = 0;
    // The IPv4 view of an IPv6 nexthop (an object of family 10) follows the
    // device's IPv6 setting, whatever the IPv4 ones say.
    struct inet6_device *idev = __in6_dev_get(a);
    KT_ASSERT_TRUE(t, idev != nullptr);
    struct fib_nh_common v6 = {};
    v6.family = 10;
    v6.dev = a;
    v6.flags = RTNH_F_LINKDOWN;
    int saved = idev->cnf.ignore_routes_with_linkdown;
    for (int ignore : ignores) {
      idev->cnf.ignore_routes_with_linkdown = ignore;
      all->data[29 - 1] = !ignore;
      u8 flags = 0;
      KT_EXPECT_EQ(t, fib_nexthop_info(skb, &v6, 2, &flags, true), 0);
      KT_EXPECT_EQ(t, flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN), ignore ? RTNH_F_DEAD | RTNH_F_LINKDOWN : RTNH_F_LINKDOWN);
    }
    idev->cnf.ignore_routes_with_linkdown = saved;
    all->data[29 - 1] = 0;
    rtnl_lock();
    netif_carrier_on(a);
    link_watch_run_queue();
    rtnl_unlock();
    kfree_skb(skb);
  }

  // A forced down spares no scope: the host route's record dies too. Coming up
  // counts every record with a live path through the device.
  rtnl_lock();
  KT_EXPECT_EQ(t, fib_sync_device_down(a, NETDEV_DOWN, false), 0);
  KT_EXPECT_EQ(t, fh->flags & RTNH_F_DEAD, 0u);
  KT_EXPECT_EQ(t, fib_sync_device_up(a, RTNH_F_DEAD), 2);
  KT_EXPECT_EQ(t, fib_sync_device_down(a, NETDEV_DOWN, true), 1);
  KT_EXPECT_EQ(t, fh->flags & RTNH_F_DEAD, RTNH_F_DEAD);
  KT_EXPECT_EQ(t, fib_sync_device_up(a, RTNH_F_DEAD), 2);
  KT_EXPECT_EQ(t, fh->flags & RTNH_F_DEAD, 0u);
  rtnl_unlock();
  KT_EXPECT_EQ(t, inet_addr_type(&init_net, host), (unsigned int)RTN_LOCAL);

  // Going away: every record with a path through it dies and is purged.
  dev_test::tst_destroy(a);
  KT_EXPECT_EQ(t, path_of(RT_TABLE_MAIN, multi), -EAGAIN);
  KT_EXPECT_EQ(t, inet_addr_type(&init_net, host), (unsigned int)RTN_UNICAST);
  dev_test::tst_destroy(b);
}

int add_address(struct in_device *in_dev, __be32 local, int plen) {
  struct in_address *ifa = inet_alloc_address(in_dev);
  if (!ifa) return -ENOMEM;
  ifa->ifa_local = ifa->ifa_address = local;
  ifa->ifa_prefixlen = (u8)plen;
  ifa->ifa_mask = inet_make_mask(plen);
  strcpy(ifa->ifa_label, in_dev->dev->name);
  set_address_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
  return insert_address(ifa, nullptr, 0, nullptr);
}
void del_address(struct in_device *in_dev, __be32 local) {
  for (struct in_address **ifap = &in_dev->ifa_list; *ifap; ifap = &(*ifap)->ifa_next) {
    if ((*ifap)->ifa_local == local) return delete_address(in_dev, ifap, 1, nullptr, 0);
  }
}

// Routes preferring an address die with it once no local route keeps it; other tables keep theirs.
void t_routes_of_a_source(struct ktest *t) {
  struct net_device *c = up_device();
  KT_ASSERT_TRUE(t, c != nullptr);
  struct in_device *in_dev = __in_dev_get_rtnl(c);
  const __be32 src = ip(10, 20, 0, 1), other = ip(10, 30, 0, 1), dst = ip(203, 0, 113, 0);
  rtnl_lock();
  KT_EXPECT_EQ(t, add_address(in_dev, other, 24), 0);
  rtnl_unlock();
  struct fib_route_config lc = link_cfg(c->ifindex, nullptr, RT_SCOPE_HOST);
  lc.type = RTN_LOCAL;
  lc.table = RT_TABLE_LOCAL;
  struct fib_info *local = build(lc);
  KT_ASSERT_TRUE(t, !IS_ERR(local));
  KT_EXPECT_EQ(t, add_route(RT_TABLE_LOCAL, src, 32, local, RTN_LOCAL), 0);
  struct fib_route_config rc = link_cfg(c->ifindex);
  rc.prefsrc = src;
  struct fib_info *in_main = build(rc);
  // Records are shared across tables: another priority keeps this one of table 77 apart.
  rc.table = 77;
  rc.priority = 5;
  struct fib_info *in_77 = build(rc);
  KT_ASSERT_TRUE(t, !IS_ERR(in_main) && !IS_ERR(in_77));
  KT_EXPECT_TRUE(t, in_main != in_77);
  KT_EXPECT_EQ(t, add_route(RT_TABLE_MAIN, dst, 24, in_main), 0);
  KT_EXPECT_EQ(t, add_route(77, dst, 24, in_77), 0);

  const struct { bool keep_local; int want_main; } cases[] = {{true, 0}, {false, -EAGAIN}};
  for (auto &k : cases) {
    rtnl_lock();
    KT_EXPECT_EQ(t, add_address(in_dev, src, 24), 0);
    rtnl_unlock();
    if (!k.keep_local) KT_EXPECT_EQ(t, del_route(RT_TABLE_LOCAL, src, 32), 0);
    rtnl_lock();
    del_address(in_dev, src);
    rtnl_unlock();
    KT_EXPECT_EQ(t, path_of(RT_TABLE_MAIN, ip(203, 0, 113, 9)), k.want_main);
    KT_EXPECT_EQ(t, path_of(77, ip(203, 0, 113, 9)), 0);
  }
  rtnl_lock();
  KT_EXPECT_EQ(t, fib_info_kill_by_source(c, 0), 0);
  rtnl_unlock();

  // A default gateway is known only on the device that has a live nexthop through it.
  struct fib_route_config gc = link_cfg(c->ifindex, nullptr, RT_SCOPE_UNIVERSE);
  gc.gw_family = 2;
  gc.gw4 = ip(10, 30, 0, 254);
  KT_EXPECT_EQ(t, add_route(RT_TABLE_MAIN, ip(10, 30, 0, 0), 24, build(link_cfg(c->ifindex))), 0);
  struct fib_info *gw = build(gc);
  KT_ASSERT_TRUE(t, !IS_ERR(gw));
  KT_EXPECT_EQ(t, add_route(RT_TABLE_MAIN, 0, 0, gw), 0);
  KT_EXPECT_EQ(t, fib_check_default_gateway(ip(10, 30, 0, 254), c), 0);
  KT_EXPECT_EQ(t, fib_check_default_gateway(ip(10, 30, 0, 253), c), -1);
  KT_EXPECT_EQ(t, fib_check_default_gateway(ip(10, 30, 0, 254), init_net.loopback_dev), -1);
  dev_test::tst_destroy(c);
  KT_EXPECT_EQ(t, path_of(77, ip(203, 0, 113, 9)), -EAGAIN);
  KT_EXPECT_EQ(t, path_of(RT_TABLE_MAIN, ip(10, 30, 0, 9)), -EAGAIN);
}

// Replies leave from the route back's preferred source, else its nexthop's
// address, else an address of the receiving device; the specific destination
// of a received packet is the same address.
void t_reply_source(struct ktest *t) {
  struct net_device *c = up_device();
  KT_ASSERT_TRUE(t, c != nullptr);
  struct in_device *in_dev = __in_dev_get_rtnl(c);
  const __be32 mine = ip(10, 40, 0, 1), pref = ip(10, 40, 0, 9);
  rtnl_lock();
  KT_EXPECT_EQ(t, add_address(in_dev, mine, 24), 0);
  rtnl_unlock();
  struct fib_route_config lc = link_cfg(c->ifindex, nullptr, RT_SCOPE_HOST);
  lc.type = RTN_LOCAL;
  lc.table = RT_TABLE_LOCAL;
  KT_EXPECT_EQ(t, add_route(RT_TABLE_LOCAL, pref, 32, build(lc), RTN_LOCAL), 0);
  struct fib_route_config with_src = link_cfg(c->ifindex);
  with_src.prefsrc = pref;
  KT_EXPECT_EQ(t, add_route(RT_TABLE_MAIN, ip(198, 51, 100, 0), 24, build(with_src)), 0);
  KT_EXPECT_EQ(t, add_route(RT_TABLE_MAIN, ip(192, 0, 2, 0), 24, build(link_cfg(c->ifindex))), 0);
  const struct { __be32 src; __be32 want; } cases[] = {
      {ip(198, 51, 100, 7), pref},  // the route back prefers a source
      {ip(192, 0, 2, 7), mine},     // its nexthop's address on the device
      {ip(203, 0, 113, 7), mine},   // no route back: the receiving device's address
      {0, mine},                    // no source at all
  };
  for (auto &k : cases) {
    struct skbuff *skb = dev_test::tst_frame(c, 0x0800, 20);
    KT_ASSERT_TRUE(t, skb != nullptr);
    skb_reset_network_header(skb);
    u8 *iph = skb->data;
    iph[0] = 0x45;
    iph[1] = 0;
    __builtin_memcpy(iph + 12, &k.src, 4);
    __be32 dst = ip(10, 40, 0, 1);
    __builtin_memcpy(iph + 16, &dst, 4);
    KT_EXPECT_EQ(t, fib_packet_reply_source(skb), k.want);
    // What ICMP replies, IP options and packet information name the address by.
    KT_EXPECT_EQ(t, fib_specific_destination(skb), k.want);
    kfree_skb(skb);
  }
  dev_test::tst_destroy(c);
}

// Records stay shared while their hashes grow past a page: 1100 distinct records, each found again.
void t_sharing_survives_growth(struct ktest *t) {
  struct net_device *lo = init_net.loopback_dev;
  rtnl_lock();
  dev_change_flags(lo, lo->flags | IFF_UP, nullptr);
  rtnl_unlock();
  constexpr int N = 1100;
  static struct fib_info *first[N];
  unsigned int missed = 0;
  for (int i = 0; i < N; i++) {
    struct fib_route_config c = link_cfg(lo->ifindex);
    c.priority = 1000 + (u32)i;
    first[i] = build(c);
    if (IS_ERR(first[i])) first[i] = nullptr;
  }
  for (int i = 0; i < N; i++) {
    struct fib_route_config c = link_cfg(lo->ifindex);
    c.priority = 1000 + (u32)i;
    struct fib_info *again = build(c);
    if (IS_ERR(again) || !first[i] || again != first[i]) missed++;
    if (!IS_ERR(again)) put(again);
  }
  KT_EXPECT_EQ(t, missed, 0u);
  for (int i = 0; i < N; i++) {
    if (first[i]) put(first[i]);
  }
}

// Strict reverse-path filtering accepts a source whose route back uses the
// receiving device on any of its paths, not only the one a lookup picks.
void t_source_check_any_path(struct ktest *t) {
  struct net_device *a = up_device(), *b = up_device();
  KT_ASSERT_TRUE(t, a && b);
  struct in_device *in_b = __in_dev_get_rtnl(b);
  rtnl_lock();
  KT_EXPECT_EQ(t, add_address(in_b, ip(10, 50, 0, 1), 24), 0);
  rtnl_unlock();
  mp_list both = mp_list().nh(a->ifindex).nh(b->ifindex);
  KT_EXPECT_EQ(t, add_route(RT_TABLE_MAIN, ip(198, 18, 0, 0), 16, build(link_cfg(0, &both))), 0);
  KT_EXPECT_EQ(t, add_route(RT_TABLE_MAIN, ip(198, 19, 0, 0), 16, build(link_cfg(a->ifindex))), 0);
  const struct { __be32 src; int want; } cases[] = {
      {ip(198, 18, 0, 5), 1},       // a path leaves through b
      {ip(198, 19, 0, 5), -EXDEV},  // the only path leaves through a
  };
  in_b->cnf.data[8 - 1] = 1;
  for (auto &k : cases) {
    u32 itag = 7;
    KT_EXPECT_EQ(t, fib_source_check(nullptr, k.src, ip(10, 50, 0, 1), 0, 0, b, in_b, &itag), k.want);
  }
  in_b->cnf.data[8 - 1] = 0;
  dev_test::tst_destroy(a);
  dev_test::tst_destroy(b);
}

// Dropping the last client reference of a record still in the hashes frees nothing.
void t_alive_record_not_freed(struct ktest *t) {
  struct net_device *lo = init_net.loopback_dev;
  struct fib_route_config c = link_cfg(lo->ifindex);
  c.priority = 4242;
  struct fib_info *fi = build(c);
  KT_ASSERT_TRUE(t, !IS_ERR(fi));
  ktest_capture_buffer<256> cap;
  cap.start();
  fib_info_client_put(fi);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("Freeing alive fib_info"));
  KT_EXPECT_TRUE(t, build(c) == fi);  // still there and shared
  refcount_set(&fi->clntref, 1);
  put(fi);
  put(fi);
}

// Route metrics: the refusals with their texts (a route request naming the
// refused attribute), the caps, sharing by all metric values and removal
// that names metrics.
struct metric_list {
  alignas(4) u8 buf[64];
  int len = 0;
  metric_list &add(u16 type, u32 v, u16 n = 4) {
    u16 alen = (u16)(4 + n);
    __builtin_memcpy(buf + len, &alen, 2);
    __builtin_memcpy(buf + len + 2, &type, 2);
    __builtin_memset(buf + len + 4, 0, 4);
    __builtin_memcpy(buf + len + 4, &v, n < 4 ? n : 4);
    len += 4 + (int)((n + 3u) & ~3u);
    return *this;
  }
};

struct socket *dump_socket();

void t_metrics(struct ktest *t) {
  struct net_device *lo = init_net.loopback_dev;
  const struct { metric_list mx; const char *text; } refused[] = {
      {metric_list().add(18, 1), "Invalid metric type"},
      {metric_list().add(3, 1, 2), "Invalid attribute in metrics"},
      {metric_list().add(12, 0x10), "Unknown flag set in feature mask in metrics attribute"},
      {metric_list().add(16, 0x63627563), "Unknown tcp congestion algorithm"},
  };
  for (auto &r : refused) {
    struct fib_route_config c = link_cfg(lo->ifindex);
    c.mx = r.mx.buf;
    c.mx_len = r.mx.len;
    const char *msg = nullptr;
    struct fib_info *fi = build(c, &msg);
    KT_EXPECT_TRUE(t, IS_ERR(fi) && PTR_ERR(fi) == -EINVAL);
    KT_EXPECT_TRUE(t, msg && !strcmp(msg, r.text));
  }
  // Through a route request the answer names a metric of the wrong length as the bad attribute.
  {
    struct skbuff *skb = alloc_skb(512, GFP_KERNEL);
    KT_ASSERT_TRUE(t, skb);
    struct nlmsg_header *nlh = nlmsg_put(skb, 0, 1, 24, 12, NLM_F_REQUEST | NLM_F_CREATE);
    u8 *rtm = (u8 *)nlmsg_data(nlh);
    __builtin_memset(rtm, 0, 12);
    rtm[0] = 2;                // family
    rtm[1] = 24;               // destination length
    rtm[4] = RT_TABLE_MAIN;
    rtm[5] = 3;                // protocol: boot
    rtm[6] = RT_SCOPE_LINK;
    rtm[7] = RTN_UNICAST;
    const __be32 dst = ip(198, 41, 0, 0);
    nla_put(skb, 1, 4, &dst);
    nla_put_u32(skb, 4, (u32)lo->ifindex);
    const metric_list two = metric_list().add(3, 1, 2);
    struct nlattr *nest = nla_nest_start_noflag(skb, 8);
    const u8 *bad_at = skb->tail;
    __builtin_memcpy(skb_put(skb, (unsigned int)two.len), two.buf, (size_t)two.len);
    nla_nest_end(skb, nest);
    nlh->len = (u32)(skb->tail - (u8 *)nlh);
    skb->sk = dump_socket()->sk;
    struct netlink_extended_ack ext = {};
    rtnl_lock();
    KT_EXPECT_EQ(t, fib_route_add_request(skb, nlh, &ext), -EINVAL);
    rtnl_unlock();
    KT_EXPECT_TRUE(t, ext.bad_attr == (const struct nlattr *)bad_at);
    skb->sk = nullptr;
    kfree_skb(skb);
  }
  metric_list capped = metric_list().add(2, 70000).add(8, 70000).add(10, 300).add(12, 1).add(3, 5).add(3, 6);
  struct fib_route_config c = link_cfg(lo->ifindex);
  c.mx = capped.buf;
  c.mx_len = capped.len;
  struct fib_info *fi = build(c);
  KT_ASSERT_TRUE(t, !IS_ERR(fi));
  const struct { int type; u32 want; } slots[] = {{2, 65520}, {8, 65495}, {10, 255}, {12, 1}, {3, 6}, {4, 0}};
  for (auto &k : slots) KT_EXPECT_EQ(t, fi->metrics->metrics[k.type - 1], k.want);
  {
    // A known congestion-control name is stored as its key.
    metric_list algo = metric_list().add(16, 0x6f6e6572);  // "reno"
    struct fib_route_config ca = link_cfg(lo->ifindex);
    ca.mx = algo.buf;
    ca.mx_len = algo.len;
    struct fib_info *fa = build(ca);
    KT_ASSERT_TRUE(t, !IS_ERR(fa));
    KT_EXPECT_EQ(t, fa->metrics->metrics[16 - 1], tcp_reno.key);
    KT_EXPECT_EQ(t, fa->metrics->metrics[12 - 1], 0u);
    put(fa);
  }
  // The same values share the record; another window does not, nor does none at all.
  struct fib_info *same = build(c);
  metric_list other_window = metric_list().add(2, 70000).add(8, 70000).add(10, 300).add(12, 1).add(3, 7);
  struct fib_route_config o = c;
  o.mx = other_window.buf;
  o.mx_len = other_window.len;
  struct fib_info *other = build(o), *plain = build(link_cfg(lo->ifindex));
  KT_ASSERT_TRUE(t, !IS_ERR(same) && !IS_ERR(other) && !IS_ERR(plain));
  KT_EXPECT_TRUE(t, same == fi);
  KT_EXPECT_TRUE(t, other != fi && plain != fi);
  // Removal that names metrics takes only a route whose values equal them.
  KT_EXPECT_EQ(t, add_route(RT_TABLE_MAIN, ip(198, 51, 100, 0), 24, same), 0);
  metric_list wrong = metric_list().add(3, 7), right = metric_list().add(3, 6).add(12, 1);
  const struct { const metric_list *mx; int want; } removals[] = {{&wrong, -ESRCH}, {&right, 0}};
  for (auto &r : removals) {
    struct fib_route_config d = link_cfg();
    d.dst = ip(198, 51, 100, 0);
    d.dst_len = 24;
    d.scope = RT_SCOPE_NOWHERE;
    d.mx = r.mx->buf;
    d.mx_len = r.mx->len;
    rtnl_lock();
    KT_EXPECT_EQ(t, fib_table_remove_config(fib_table_find(&init_net, RT_TABLE_MAIN), &d, nullptr), r.want);
    rtnl_unlock();
  }
  put(fi);
  put(other);
  put(plain);

  // The route ioctl's MTU, window and initial RTT become metrics 8 (MTU - 40), 3 and 4 (x 8).
  struct fib_info *via = build(link_cfg(lo->ifindex));
  KT_ASSERT_TRUE(t, !IS_ERR(via));
  KT_EXPECT_EQ(t, add_route(RT_TABLE_MAIN, ip(198, 51, 100, 0), 24, via), 0);
  u8 rt[84] = {};
  const u16 two = 2, flags = 0x0001 | 0x0002 | 0x0040 | 0x0080 | 0x0100, irtt = 30;
  const __be32 dst = ip(192, 0, 2, 0), gw = ip(198, 51, 100, 1), mask = ip(255, 255, 255, 0);
  const u32 mtu = 1500, window = 4096;
  __builtin_memcpy(rt + 4, &two, 2);
  __builtin_memcpy(rt + 8, &dst, 4);
  __builtin_memcpy(rt + 20, &two, 2);
  __builtin_memcpy(rt + 24, &gw, 4);
  __builtin_memcpy(rt + 36, &two, 2);
  __builtin_memcpy(rt + 40, &mask, 4);
  __builtin_memcpy(rt + 52, &flags, 2);
  __builtin_memcpy(rt + 72, &mtu, 4);
  __builtin_memcpy(rt + 76, &window, 4);
  __builtin_memcpy(rt + 80, &irtt, 2);
  KT_EXPECT_EQ(t, fib_route_ioctl(&init_net, 0x890b, rt), 0);
  struct fib_info *got = nullptr;
  KT_EXPECT_EQ(t, path_of(RT_TABLE_MAIN, ip(192, 0, 2, 9), &got), 0);
  KT_ASSERT_TRUE(t, got != nullptr);
  KT_EXPECT_EQ(t, got->metrics->metrics[8 - 1], 1460u);
  KT_EXPECT_EQ(t, got->metrics->metrics[3 - 1], 4096u);
  KT_EXPECT_EQ(t, got->metrics->metrics[4 - 1], 240u);
  KT_EXPECT_EQ(t, fib_route_ioctl(&init_net, 0x890c, rt), 0);
  KT_EXPECT_EQ(t, del_route(RT_TABLE_MAIN, ip(198, 51, 100, 0), 24), 0);
}

// Once requests add LOCAL routes of their own, a source that is one of them is
// refused although no device has it as an address. (Last: the mark stays.)
void t_custom_local_routes(struct ktest *t) {
  struct net_device *lo = init_net.loopback_dev;
  struct in_device *in_dev = __in_dev_get_rtnl(lo);
  KT_ASSERT_TRUE(t, in_dev != nullptr);
  struct fib_route_config lc = link_cfg(lo->ifindex, nullptr, RT_SCOPE_HOST);
  lc.type = RTN_LOCAL;
  lc.table = RT_TABLE_LOCAL;
  const __be32 mine = ip(10, 99, 0, 1);
  KT_EXPECT_EQ(t, add_route(RT_TABLE_LOCAL, mine, 32, build(lc), RTN_LOCAL), 0);
  const int want[] = {0, -EINVAL};  // before and after the mark
  for (int w : want) {
    u32 itag = 0;
    KT_EXPECT_EQ(t, fib_source_check(nullptr, mine, ip(127, 0, 0, 1), 0, 0, lo, in_dev, &itag), w);
    fib_note_custom_local_route(&init_net);
  }
  KT_EXPECT_EQ(t, del_route(RT_TABLE_LOCAL, mine, 32), 0);
}

// One strict route dump of table 77 in parts of at most 120 bytes, the
// callback kept between parts: the destinations it names, in order.  The
// hook runs after the first part.
struct socket *dump_socket() {
  static struct socket *s;
  if (!s && sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s)) s = nullptr;
  return s;
}
template <typename H>
int dump_table77(int oif, __be32 *dsts, int max, H &&after_first, u8 table = 77, u16 *first_flags = nullptr) {
  struct skbuff *req = alloc_skb(256, GFP_KERNEL);
  struct nlmsg_header *nlh = nlmsg_put(req, 0, 1, 26, 12, NLM_F_REQUEST | NLM_F_DUMP);
  u8 *rtm = (u8 *)nlmsg_data(nlh);
  __builtin_memset(rtm, 0, 12);
  rtm[0] = 2;   // family
  rtm[4] = table;
  if (oif) nla_put_u32(req, 4, (u32)oif);
  nlh->len = (u32)(req->tail - (u8 *)nlh);
  req->sk = dump_socket()->sk;
  struct netlink_extended_ack ext = {};
  struct netlink_dump_cb cb = {};
  cb.skb = req;
  cb.nlh = nlh;
  cb.extack = &ext;
  cb.strict_check = true;
  int n = 0, err = 0;
  for (int part = 0; part < 16; part++) {
    struct skbuff *out = alloc_skb(4096, GFP_KERNEL);
    skb_reserve(out, skb_tailroom(out) - 120);
    out->sk = req->sk;
    rtnl_lock();
    err = fib_route_dump_request(out, &cb);
    rtnl_unlock();
    int rem = (int)out->len;
    for (auto *m = (struct nlmsg_header *)out->data; nlmsg_ok(m, rem); m = nlmsg_next(m, &rem)) {
      const struct nlattr *dst = nla_find(nlmsg_attrdata(m, 12), nlmsg_attrlen(m, 12), 1);
      if (n < max) dsts[n] = dst ? nla_get_u32(dst) : 0;
      if (!n && first_flags) *first_flags = m->flags;
      n++;
    }
    out->sk = nullptr;
    bool done = err <= 0;
    kfree_skb(out);
    if (done) break;
    if (!part) after_first();
  }
  req->sk = nullptr;
  kfree_skb(req);
  return err < 0 ? err : n;
}

// A route dump names every route once, in key order, though routes come and
// go between its parts; a device filter keeps the routes with any path
// through the device.
void t_route_dump(struct ktest *t) {
  struct net_device *a = up_device(), *b = up_device();
  KT_ASSERT_TRUE(t, a && b);
  mp_list both = mp_list().nh(a->ifindex).nh(b->ifindex);
  KT_ASSERT_EQ(t, add_route(77, ip(198, 20, 0, 0), 16, build(link_cfg(0, &both))), 0);
  KT_ASSERT_EQ(t, add_route(77, ip(198, 21, 0, 0), 16, build(link_cfg(a->ifindex))), 0);
  KT_ASSERT_EQ(t, add_route(77, ip(198, 22, 0, 0), 16, build(link_cfg(b->ifindex))), 0);
  KT_ASSERT_EQ(t, add_route(77, ip(198, 23, 0, 0), 16, build(link_cfg(a->ifindex))), 0);
  __be32 got[8] = {};
  KT_EXPECT_EQ(t, dump_table77(b->ifindex, got, 8, [] {}), 2);
  KT_EXPECT_EQ(t, got[0], ip(198, 20, 0, 0));
  KT_EXPECT_EQ(t, got[1], ip(198, 22, 0, 0));
  // A route added before the dump's place after its first part is not part of it.
  KT_EXPECT_EQ(t, dump_table77(0, got, 8, [&] {
    KT_EXPECT_EQ(t, add_route(77, ip(198, 19, 0, 0), 16, build(link_cfg(a->ifindex))), 0);
  }), 4);
  const __be32 want[] = {ip(198, 20, 0, 0), ip(198, 21, 0, 0), ip(198, 22, 0, 0), ip(198, 23, 0, 0)};
  for (int i = 0; i < 4; i++) KT_EXPECT_EQ(t, got[i], want[i]);
  // A strict dump of every table without exceptions is a filtered one.
  u16 first = 0;
  KT_EXPECT_GT(t, dump_table77(0, got, 8, [] {}, 0, &first), 0);
  KT_EXPECT_EQ(t, first, (u16)(NLM_F_MULTI | NLM_F_DUMP_FILTERED));
  // A dump of every table resumes at its bucket and place in it: a table made
  // between parts in a bucket it has passed (256 is in bucket 0) changes
  // nothing it names.
  {
    static __be32 before[64], during[64];
    int n = dump_table77(0, before, 64, [] {}, 0);
    KT_EXPECT_EQ(t, dump_table77(0, during, 64, [&] {
      KT_EXPECT_EQ(t, add_route(256, ip(198, 18, 0, 0), 16, build(link_cfg(a->ifindex))), 0);
    }, 0), n);
    for (int i = 0; i < n && i < 64; i++) KT_EXPECT_EQ(t, during[i], before[i]);
    KT_EXPECT_EQ(t, del_route(256, ip(198, 18, 0, 0), 16), 0);
  }
  // A driver marks a route offloaded: the route, and no other, carries the mark.
  struct fib_info *fi21 = nullptr;
  KT_ASSERT_EQ(t, path_of(77, ip(198, 21, 0, 1), &fi21), 0);
  struct fib_route_fill_info hw = {fi21, 77, ip(198, 21, 0, 0), 16, 0, RTN_UNICAST, 1, 1};
  fib_alias_hw_flags_set(&init_net, &hw);
  hw.dst = ip(198, 22, 0, 0);  // another route's record: no match
  fib_alias_hw_flags_set(&init_net, &hw);
  const struct { __be32 dst; u8 marks; } marked[] = {{ip(198, 21, 0, 0), 1}, {ip(198, 22, 0, 0), 0}};
  for (auto &m : marked) {
    u32 key;
    struct hlist_head *leaf = fib_table_leaf_from(fib_table_find(&init_net, 77), __builtin_bswap32(m.dst), &key);
    KT_ASSERT_TRUE(t, leaf && key == __builtin_bswap32(m.dst));
    struct fib_alias *fa = hlist_entry(leaf->first, struct fib_alias, link);
    KT_EXPECT_EQ(t, (u8)(fa->offloaded + fa->trapped), (u8)(2 * m.marks));
  }
  const __be32 all[] = {ip(198, 19, 0, 0), ip(198, 20, 0, 0), ip(198, 21, 0, 0), ip(198, 22, 0, 0), ip(198, 23, 0, 0)};
  for (__be32 d : all) KT_EXPECT_EQ(t, del_route(77, d, 16), 0);
  dev_test::tst_destroy(a);
  dev_test::tst_destroy(b);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_route_dump),
    KTEST_CASE(t_multipath_lists),
    KTEST_CASE(t_device_events),
    KTEST_CASE(t_routes_of_a_source),
    KTEST_CASE(t_reply_source),
    KTEST_CASE(t_sharing_survives_growth),
    KTEST_CASE(t_source_check_any_path),
    KTEST_CASE(t_alive_record_not_freed),
    KTEST_CASE(t_metrics),
    KTEST_CASE(t_custom_local_routes),
};

} // namespace

KTEST_SUITE(fib_nexthops, cases);
