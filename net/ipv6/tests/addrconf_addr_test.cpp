// IPv6 addresses and the routes that follow them: ::1 on lo, the link-local
// address a device forms when it comes up (by each generation mode), the
// refusals of address creation, the order of a device's address list, the
// prefix route shared by addresses of one prefix, what a device going down
// takes with it, the checks of route configuration with their texts, and
// what GRE and IPv6-in-IPv4 tunnel devices configure when they come up, and
// the interrupted mark of a netconf dump's namespace entries.
#include "../../core/tests/dev_fixture.h"
#include "in6_addr_fixture.h"
#include "ip6_dev_fixture.h"
#include "net/addrconf.h"
#include "net/anycast6.h"
#include "net/ip6_fib.h"
#include "net/ip6_route.h"
#include "net/ipv6.h"
#include "net/ipv6_netns.h"
#include "net/ipv6_sock.h"
#include "net/net_namespace.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "net/socket.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"

namespace {

using in6_addr_fixture::a6;
using ip6_dev_fixture::add_addr;

// Drives IPv6 address and route code in init_net with test devices, then reads the result back
// from the address lists, the routing tables or the netlink bytes. A test usually brings a device
// up with up_device or up_as, changes it under RTNL, looks at it through find_addr, route_at or
// has_route, and destroys it at the end. All tests share one namespace and its tables, so devices
// left behind would show up in later tests. Table-driven rows report failures with their label and
// often build on the rows before them.
struct net_namespace *net() { return &init_net; }

// The first entry of a table's node for exactly dst/plen through dev (any device when null).
struct fib6_info *route_at(u32 table, const struct in6_addr &dst, int plen, const struct net_device *dev) {
  // A table that was never created gives null, the same answer as a missing route, so callers
  // can't tell the two apart.
  struct fib6_table *t = fib6_get_table(net(), table);
  if (!t) return nullptr;
  struct fib6_info *found = nullptr;
  rcu_read_lock();
  // The lookup is for the exact prefix, not the longest match, so a covering route such as a
  // default never passes for the one asked for.
  struct fib6_node *fn = fib6_find_exact(&t->root, &dst, plen, nullptr, 0, true);
  // The namespace's null entry can sit in a node without being a configured route, so it is passed
  // over. The first remaining match wins. No reference is taken on it, so the result is good only
  // while the route stays in the table.
  for (struct fib6_info *rt = fn ? fn->routes : nullptr; rt; rt = rt->next)
    if (rt != ipv6_net(net())->fib6_null_entry && (!dev || rt->nh[0].dev == dev)) {
      found = rt;
      break;
    }
  rcu_read_unlock();
  return found;
}

struct inet6_address *find_addr(struct net_device *dev, const struct in6_addr &a) {
  // The final 1 makes the lookup strict: the same address on another device isn't returned.
  struct inet6_address *ifp = ipv6_address_get(net(), &a, dev, 1);
  if (ifp) inet6_address_put(ifp);  // the device list still holds it
  return ifp;
}

void del_addr(struct net_device *dev, const struct in6_addr &a) {
  // Lookup and deletion share one RTNL hold, so no other configuration change comes between them.
  // An address that isn't there is silently ignored, which means callers must check the outcome
  // themselves.
  rtnl_lock();
  struct inet6_address *ifp = ipv6_address_get(net(), &a, dev, 1);
  if (ifp) inet6_address_delete(ifp);
  rtnl_unlock();
}

// Creates a device, sets its IPv6 options and only then opens it, because coming up is what forms
// the link-local address from the mode and secret. Mode 1 forms none, so tests that need an empty
// address list pass it. Returns null with nothing left behind if creating or opening fails;
// otherwise the caller destroys the device.
struct net_device *up_device(int gen_mode = 0, const u8 *secret = nullptr) {
  struct net_device *dev = dev_test::tst_create();
  if (!dev) return nullptr;
  struct inet6_device *idev = __in6_dev_get(dev);
  idev->cnf.addr_gen_mode = gen_mode;
  idev->cnf.accept_dad = 0;  // addresses are usable at once: detection has a suite of its own
  if (secret) {
    memcpy(idev->cnf.stable_secret.secret, secret, 16);
    // The secret bytes count only once this mark is set; mode 2 without it forms no address.
    idev->cnf.stable_secret.initialized = 1;
  }
  // A nonzero result means the open failed, so the device is destroyed here and the caller has
  // nothing to clean up.
  if (dev_test::tst_open(dev)) {
    dev_test::tst_destroy(dev);
    return nullptr;
  }
  return dev;
}

// Checks ::1 and its local route on the namespace's own loopback device. That device isn't created
// here, so it is opened if needed and left up afterwards.
void t_loopback(struct ktest *t) {
  struct net_device *lo = net()->loopback_dev;
  rtnl_lock();
  if (!(lo->flags & IFF_UP)) dev_open(lo, nullptr);
  rtnl_unlock();
  struct inet6_address *ifp = find_addr(lo, in6addr_loopback);
  KT_ASSERT_TRUE(t, ifp != nullptr);
  KT_EXPECT_EQ(t, ifp->prefix_len, 128u);
  KT_EXPECT_EQ(t, ifp->scope, 0x10);
  // Compared for equality rather than by mask, so an extra flag such as tentative or deprecated
  // fails too.
  KT_EXPECT_EQ(t, ifp->flags, IFA6_F_PERMANENT);
  KT_EXPECT_TRUE(t, ipv6_chk_addr(net(), &in6addr_loopback, nullptr, 0));
  struct fib6_info *rt = route_at(RT6_TABLE_LOCAL, in6addr_loopback, 128, lo);
  KT_ASSERT_TRUE(t, rt != nullptr);
  KT_EXPECT_EQ(t, rt->type, RTN6_LOCAL);
  // Again an exact match: a gateway or reject flag on the ::1 route would fail the test.
  KT_EXPECT_EQ(t, rt->flags, RTF6_UP | RTF6_NONEXTHOP | RTF6_LOCAL);
  KT_EXPECT_EQ(t, rt->protocol, 2);
}

// Opens one device per generation mode and compares the address, its routes and the inherited
// identifier with the row. The expected stable-privacy address is computed first on a probe device
// that is never opened; it holds for the later device because test devices share one hardware
// address.
void t_link_local(struct ktest *t) {
  static const u8 secret[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // The stable-privacy address the identifier function gives for fe80::/64.
  struct net_device *probe = dev_test::tst_create();
  KT_ASSERT_TRUE(t, probe != nullptr);
  struct inet6_device *pidev = __in6_dev_get(probe);
  memcpy(pidev->cnf.stable_secret.secret, secret, 16);
  pidev->cnf.stable_secret.initialized = 1;
  // The argument works both ways: it carries the fe80:: prefix in and comes back with the
  // identifier in its lower half.
  struct in6_addr stable = a6(0xfe80);
  KT_ASSERT_EQ(t, ipv6_stable_interface_id(&stable, 0, pidev), 0);
  dev_test::tst_destroy(probe);
  // The fields expect and flags are read only where formed is true. For the EUI-64 row, ff:fe goes
  // into the middle of 02:00:00:00:00:01 and the first byte becomes 00, so the identifier is
  // 00:00:00:ff:fe:00:00:01 and the address fe80::ff:fe00:1.
  struct {
    const char *what;
    int mode;
    const u8 *secret;
    bool formed;
    struct in6_addr expect;
    u32 flags;
  } cases[] = {
      // tst devices have the address 02:00:00:00:00:01: the U/L bit flips to 0.
      {"EUI-64", 0, nullptr, true, a6(0xfe80, 0, 0xff, 0xfe00, 1), IFA6_F_PERMANENT},
      {"none", 1, nullptr, false, {}, 0},
      {"stable without a secret", 2, nullptr, false, {}, 0},
      {"stable with a secret", 2, secret, true, stable, IFA6_F_PERMANENT | IFA6_F_STABLE_PRIVACY},
  };
  for (auto &c : cases) {
    struct net_device *dev = up_device(c.mode, c.secret);
    KT_ASSERT_TRUE(t, dev != nullptr);
    struct inet6_device *idev = __in6_dev_get(dev);
    // Nothing has been added by hand yet, so the first list entry can only be the address formed
    // when the device came up.
    struct inet6_address *ifp = list_empty(&idev->addr_list)
                                    ? nullptr
                                    : list_first_entry(&idev->addr_list, struct inet6_address, if_list);
    // Without an address, the fe80::/64 route must be missing as well, so both are checked
    // separately.
    if (!c.formed) {
      if (ifp) KT_FAIL(t, "%s: an address was formed", c.what);
      if (route_at(RT6_TABLE_MAIN, a6(0xfe80), 64, dev)) KT_FAIL(t, "%s: fe80::/64 without an address", c.what);
    } else if (!ifp) {
      KT_FAIL(t, "%s: no address", c.what);
    } else {
      if (!ipv6_addr_equal(&ifp->addr, &c.expect)) KT_FAIL(t, "%s: %pI6c formed", c.what, &ifp->addr);
      if (ifp->flags != c.flags) KT_FAIL(t, "%s: flags %#x", c.what, ifp->flags);
      if (ifp->scope != 0x20 || ifp->prefix_len != 64 || ifp->state != INET6_IFADDR_STATE_POSTDAD)
        KT_FAIL(t, "%s: scope %#x plen %u state %d", c.what, ifp->scope, ifp->prefix_len, ifp->state);
      // The prefix route is looked up in the main table, while the /128 for the address itself
      // belongs in the local table.
      struct fib6_info *rt = route_at(RT6_TABLE_MAIN, a6(0xfe80), 64, dev);
      if (!rt || rt->metric != 256 || rt->protocol != 2) KT_FAIL(t, "%s: no fe80::/64 metric 256", c.what);
      if (!route_at(RT6_TABLE_LOCAL, c.expect, 128, dev)) KT_FAIL(t, "%s: no local route", c.what);
      u8 id[8];
      // Inheriting takes the identifier from the device's link-local address, so it must equal the
      // last 8 bytes of the expected address.
      if (ipv6_interface_id_inherit(id, idev) || memcmp(id, c.expect.s6_addr + 8, 8))
        KT_FAIL(t, "%s: identifier not inherited", c.what);
    }
    dev_test::tst_destroy(dev);
  }
  // Random mode draws a secret once and forms a stable-privacy address.
  struct net_device *dev = up_device(3);
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct inet6_device *idev = __in6_dev_get(dev);
  // up_device got no secret here, so a set mark can only come from bringing the device up.
  KT_EXPECT_TRUE(t, idev->cnf.stable_secret.initialized != 0);
  KT_EXPECT_TRUE(t, !list_empty(&idev->addr_list) &&
                        (list_first_entry(&idev->addr_list, struct inet6_address, if_list)->flags &
                         IFA6_F_STABLE_PRIVACY));
  dev_test::tst_destroy(dev);
}

void t_create_refusals(struct ktest *t) {
  // Mode 1 keeps both address lists empty, so every result below comes from the addresses the rows
  // add.
  struct net_device *a = up_device(1), *b = up_device(1);
  KT_ASSERT_TRUE(t, a && b);
  // The rows run in order and depend on it: the -EEXIST row needs the address the first row added.
  // The third row adds that same address to b and succeeds, which shows that duplicates are judged
  // per device.
  struct {
    const char *what;
    struct net_device *dev;
    struct in6_addr addr;
    int err;
  } cases[] = {
      {"global", a, a6(0x2001, 0xdb8, 0, 0, 1), 0},
      {"again on the same device", a, a6(0x2001, 0xdb8, 0, 0, 1), -EEXIST},
      {"on another device", b, a6(0x2001, 0xdb8, 0, 0, 1), 0},
      {"loopback on Ethernet", a, in6addr_loopback, -EADDRNOTAVAIL},
      {"unspecified", a, in6addr_any, -EADDRNOTAVAIL},
      {"multicast", a, a6(0xff02, 0, 0, 0, 1), -EADDRNOTAVAIL},
  };
  for (auto &c : cases) {
    int err = add_addr(c.dev, c.addr, 64);
    if (err != c.err) KT_FAIL(t, "%s: %d, not %d", c.what, err, c.err);
  }
  // A disabled device takes none.
  __in6_dev_get(a)->cnf.disable_ipv6 = 1;
  // The address is new to this device, so the refusal comes from disable_ipv6 and not from a
  // duplicate. The setting is cleared again before the device is destroyed.
  KT_EXPECT_EQ(t, add_addr(a, a6(0x2001, 0xdb8, 0, 0, 9), 64), -EACCES);
  __in6_dev_get(a)->cnf.disable_ipv6 = 0;
  dev_test::tst_destroy(b);
  dev_test::tst_destroy(a);
  // The first row's address was on both devices. A null device searches the whole namespace, so
  // this fails if either teardown left it behind.
  KT_EXPECT_FALSE(t, ipv6_chk_addr(net(), &cases[0].addr, nullptr, 0));
}

// Adds five addresses in mixed order, checks how the list sorts them, then deletes and closes to
// see which routes leave with them. Mode 1 matters here: a link-local address formed at open would
// be a sixth entry.
void t_list_order_and_prefix_route(struct ktest *t) {
  struct net_device *dev = up_device(1);
  KT_ASSERT_TRUE(t, dev != nullptr);
  const struct in6_addr g1 = a6(0x2001, 0xdb8, 0, 0, 1), g2 = a6(0x2001, 0xdb8, 0, 0, 2),
                        l1 = a6(0xfe80, 0, 0, 0, 1), l2 = a6(0xfe80, 0, 0, 0, 2), s1 = a6(0xfec0, 0, 0, 0, 1);
  // The scopes are interleaved on purpose, so that neither plain insertion order nor its reverse
  // gives the expected list. Added as l1, g1, l2, s1, g2, the list must read g2, g1, s1, l2, l1.
  const struct in6_addr *added[] = {&l1, &g1, &l2, &s1, &g2};
  for (const struct in6_addr *a : added) {
    KT_ASSERT_EQ(t, add_addr(dev, *a, 64), 0);
    // Without detection the address is usable at once, with its local route.
    if (!route_at(RT6_TABLE_LOCAL, *a, 128, dev)) KT_FAIL(t, "%pI6c: no local route", a);
  }
  // Widest scope first, newest first within a scope.
  const struct in6_addr *order[] = {&g2, &g1, &s1, &l2, &l1};
  unsigned int i = 0;
  struct inet6_address *ifp;
  list_for_each_entry(ifp, &__in6_dev_get(dev)->addr_list, if_list) {
    // The bound keeps the index inside order when the list is too long; counting goes on, so the
    // surplus still fails the check after the loop.
    if (i < 5 && !ipv6_addr_equal(&ifp->addr, order[i])) KT_FAIL(t, "position %u: %pI6c", i, &ifp->addr);
    i++;
  }
  KT_EXPECT_EQ(t, i, 5u);
  // One /64 for two permanent addresses: it stays with the first delete.
  const struct in6_addr p = a6(0x2001, 0xdb8);
  KT_EXPECT_TRUE(t, route_at(RT6_TABLE_MAIN, p, 64, dev) != nullptr);
  del_addr(dev, g1);
  KT_EXPECT_TRUE(t, route_at(RT6_TABLE_MAIN, p, 64, dev) != nullptr);
  // The local /128 belongs to g1 alone and goes with it, although the shared /64 stays for g2.
  KT_EXPECT_TRUE(t, route_at(RT6_TABLE_LOCAL, g1, 128, dev) == nullptr);
  del_addr(dev, g2);
  // With g2 gone no address uses the prefix any more, so now the /64 must be removed.
  KT_EXPECT_TRUE(t, route_at(RT6_TABLE_MAIN, p, 64, dev) == nullptr);
  KT_EXPECT_FALSE(t, ipv6_chk_addr(net(), &g2, dev, 0));
  // Down: the addresses, their local and prefix routes go.
  rtnl_lock();
  // Closing, unlike destroying, keeps the device and its IPv6 state, so its address list can still
  // be inspected below.
  dev_close(dev);
  rtnl_unlock();
  KT_EXPECT_TRUE(t, list_empty(&__in6_dev_get(dev)->addr_list));
  KT_EXPECT_TRUE(t, route_at(RT6_TABLE_MAIN, a6(0xfe80), 64, dev) == nullptr);
  KT_EXPECT_TRUE(t, route_at(RT6_TABLE_LOCAL, l1, 128, dev) == nullptr);
  // The multicast route isn't tied to one address, so it is checked on its own.
  KT_EXPECT_TRUE(t, route_at(RT6_TABLE_LOCAL, a6(0xff00), 8, dev) == nullptr);
  dev_test::tst_destroy(dev);
}

// With keep_addr_on_down a permanent global address survives down and up
// while the link-local one goes; the subnet-router anycast address it holds
// while forwarding is left at down (it is joined again when the address is).
void t_kept_over_down(struct ktest *t) {
  // The default mode 0 is needed: it forms a link-local address, so there is something that must
  // be dropped at down.
  struct net_device *dev = up_device();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct inet6_device *idev = __in6_dev_get(dev);
  // Both settings come before the address is added. Forwarding has to be on by then, because the
  // anycast lookup right after the add expects the subnet-router address to be joined already.
  idev->cnf.keep_addr_on_down = 1;
  idev->cnf.forwarding = 1;
  const struct in6_addr g = in6_addr_fixture::a6_net(0x2001, 0xdb8, 5, 1),
                        subnet_router = in6_addr_fixture::a6_net(0x2001, 0xdb8, 5);
  KT_ASSERT_EQ(t, add_addr(dev, g, 64), 0);
  KT_EXPECT_TRUE(t, ipv6_anycast_lookup(net(), dev, &subnet_router));
  rtnl_lock();
  dev_close(dev);
  rtnl_unlock();
  KT_EXPECT_TRUE(t, find_addr(dev, g) != nullptr);
  KT_EXPECT_FALSE(t, ipv6_anycast_lookup(net(), dev, &subnet_router));
  struct inet6_address *ifp;
  // The loop walks what is left after the close. The global address is expected there, so only
  // link-local entries count as failures.
  list_for_each_entry(ifp, &idev->addr_list, if_list)
    if (ipv6_addr_type(&ifp->addr) & IPV6_ADDR_LINKLOCAL) KT_FAIL(t, "%pI6c kept", &ifp->addr);
  rtnl_lock();
  dev_open(dev, nullptr);
  rtnl_unlock();
  KT_EXPECT_TRUE(t, find_addr(dev, g) != nullptr);
  dev_test::tst_destroy(dev);
}

void t_route_config(struct ktest *t) {
  // The second device is created but never opened, so the rows for a device that is down have a
  // real index to name.
  struct net_device *dev = up_device(1), *down = dev_test::tst_create();
  KT_ASSERT_TRUE(t, dev && down);
  // This address serves several rows: its /64 makes 2001:db8::5 reachable as a gateway, and the
  // address itself is the local one that is refused as a gateway.
  KT_ASSERT_EQ(t, add_addr(dev, a6(0x2001, 0xdb8, 0, 0, 1), 64), 0);
  const int up = dev->ifindex;
  enum : u32 { GW = RTF6_GATEWAY, ONLINK = RTNH6_F_ONLINK };
  // Each row is one route request with the expected error and message; a null msg leaves the text
  // unchecked. Only the last two rows succeed, and their routes stay in the table for the checks
  // after the loop.
  struct {
    const char *what;
    struct in6_addr dst;
    int dst_len, src_len;
    int ifindex;
    u32 flags;
    u16 type;
    struct in6_addr gw;
    int err;
    const char *msg;
  } cases[] = {
      {"prefix 129", a6(0x2001, 0xdb9), 129, 0, up, 0, 1, {}, -EINVAL, "Invalid prefix length"},
      {"source 129", a6(0x2001, 0xdb9), 64, 129, up, 0, 1, {}, -EINVAL, "Invalid source address length"},
      {"type 13", a6(0x2001, 0xdb9), 64, 0, up, 0, 13, {}, -EINVAL, "Invalid route type"},
      {"per-cpu flag", a6(0x2001, 0xdb9), 64, 0, up, RTF6_PCPU, 1, {}, -EINVAL, "Userspace can not set RTF_PCPU"},
      {"cache flag", a6(0x2001, 0xdb9), 64, 0, up, RTF6_CACHE, 1, {}, -EINVAL, "Userspace can not set RTF_CACHE"},
      {"no device", a6(0x2001, 0xdb9), 64, 0, 0, 0, 1, {}, -ENODEV, nullptr},
      {"device down", a6(0x2001, 0xdb9), 64, 0, down->ifindex, 0, 1, {}, -ENETDOWN, "Nexthop device is not up"},
      {"onlink without device", a6(0x2001, 0xdb9), 64, 0, 0, GW | ONLINK, 1, a6(0x2001, 0xdb8, 0, 0, 5), -ENODEV,
       "Nexthop device required for onlink"},
      {"onlink on a down device", a6(0x2001, 0xdb9), 64, 0, down->ifindex, GW | ONLINK, 1,
       a6(0x2001, 0xdb8, 0, 0, 5), -ENETDOWN, "Nexthop device is not up"},
      {"gateway is local", a6(0x2001, 0xdb9), 64, 0, up, GW, 1, a6(0x2001, 0xdb8, 0, 0, 1), -EINVAL,
       "Gateway can not be a local address"},
      {"multicast gateway", a6(0x2001, 0xdb9), 64, 0, up, GW, 1, a6(0xff02, 0, 0, 0, 1), -EINVAL,
       "Invalid gateway address"},
      {"link-local gateway, no device", a6(0x2001, 0xdb9), 64, 0, 0, GW, 1, a6(0xfe80, 0, 0, 0, 9), -EINVAL,
       "Egress device not specified"},
      {"gateway off every prefix", a6(0x2001, 0xdb9), 64, 0, up, GW, 1, a6(0x2001, 0xdc0, 0, 0, 1), -EHOSTUNREACH,
       nullptr},
      {"gateway on the /64", a6(0x2001, 0xdb9), 64, 0, up, GW, 1, a6(0x2001, 0xdb8, 0, 0, 5), 0, nullptr},
      {"device route", a6(0x2001, 0xdba), 48, 0, up, 0, 1, {}, 0, nullptr},
  };
  for (auto &c : cases) {
    // Starting from zeros on each pass keeps a gateway or flag of the previous row out of this
    // request.
    struct ip6_route_config cfg = {};
    cfg.table = RT6_TABLE_MAIN;
    cfg.metric = 1024;
    cfg.dst = c.dst;
    cfg.dst_len = c.dst_len;
    cfg.src_len = c.src_len;
    cfg.ifindex = c.ifindex;
    cfg.flags = RTF6_UP | c.flags;
    cfg.type = c.type;
    cfg.gateway = c.gw;
    cfg.nlinfo.net = net();
    // A fresh ack per row means that a message left by an earlier failure can't satisfy this one.
    struct netlink_extended_ack ack = {};
    rtnl_lock();
    int err = ip6_route_config_add(&cfg, GFP_KERNEL, &ack);
    rtnl_unlock();
    if (err != c.err) KT_FAIL(t, "%s: %d, not %d", c.what, err, c.err);
    if (c.msg && (!ack.msg || strcmp(ack.msg, c.msg))) KT_FAIL(t, "%s: text \"%s\"", c.what, ack.msg ? ack.msg : "");
  }
  // The gateway route lives in the next hop; the route through lo is a reject route.
  struct fib6_info *rt = route_at(RT6_TABLE_MAIN, a6(0x2001, 0xdb9), 64, dev);
  KT_ASSERT_TRUE(t, rt != nullptr);
  // The request carried RTF6_GATEWAY, but the stored route has the flag cleared and records the
  // gateway by its family in the next hop. Code that looks for gateway routes must therefore test
  // gw_family.
  KT_EXPECT_EQ(t, rt->nh[0].gw_family, 10);
  KT_EXPECT_EQ(t, rt->flags & RTF6_GATEWAY, 0u);
  KT_EXPECT_EQ(t, rt->protocol, 3);
  {
    struct ip6_route_config cfg = {};
    cfg.table = RT6_TABLE_MAIN;
    cfg.metric = 1024;
    cfg.dst = a6(0x2001, 0xdbb);
    cfg.dst_len = 64;
    cfg.ifindex = net()->loopback_dev->ifindex;
    cfg.flags = RTF6_UP;
    cfg.nlinfo.net = net();
    rtnl_lock();
    KT_EXPECT_EQ(t, ip6_route_config_add(&cfg, GFP_KERNEL, nullptr), 0);
    rtnl_unlock();
    // The search takes any device, so the check doesn't depend on which one a reject route is
    // stored with.
    struct fib6_info *rej = route_at(RT6_TABLE_MAIN, a6(0x2001, 0xdbb), 64, nullptr);
    // The flags must match exactly: RTF6_UP was in the request but isn't kept on the reject route.
    KT_EXPECT_TRUE(t, rej && rej->flags == (RTF6_REJECT | RTF6_NONEXTHOP));
    rtnl_lock();
    // The same configuration serves as the deletion key, so the test leaves no route on the
    // loopback device, which outlives it.
    KT_EXPECT_EQ(t, ip6_route_config_del(&cfg, nullptr), 0);
    rtnl_unlock();
  }
  // Deleting: by metric, then gone.
  struct ip6_route_config del = {};
  del.table = RT6_TABLE_MAIN;
  del.dst = a6(0x2001, 0xdb9);
  del.dst_len = 64;
  del.nlinfo.net = net();
  // The route was added with metric 1024, so 7 matches nothing and gives -ESRCH. With 1024 the
  // deletion works once, and the repeat gives -ESRCH again because the route is gone.
  del.metric = 7;
  rtnl_lock();
  KT_EXPECT_EQ(t, ip6_route_config_del(&del, nullptr), -ESRCH);
  del.metric = 1024;
  KT_EXPECT_EQ(t, ip6_route_config_del(&del, nullptr), 0);
  KT_EXPECT_EQ(t, ip6_route_config_del(&del, nullptr), -ESRCH);
  // The error code is the same as for a missing route, so only the message shows that the table
  // was what couldn't be found.
  del.table = 77;
  struct netlink_extended_ack ack = {};
  KT_EXPECT_EQ(t, ip6_route_config_del(&del, &ack), -ESRCH);
  rtnl_unlock();
  KT_EXPECT_TRUE(t, ack.msg && !strcmp(ack.msg, "FIB table does not exist"));
  // A smaller device MTU lowers a route's larger MTU metric.
  struct fib6_info *devrt = route_at(RT6_TABLE_MAIN, a6(0x2001, 0xdba), 48, dev);
  KT_ASSERT_TRUE(t, devrt != nullptr);
  // Metrics are numbered from 1 but stored from 0, so metric 2 is read back below as metrics[1].
  // It starts at 1500, above the new device MTU of 1400, and must come down to 1400.
  fib6_info_set_metric(devrt, 2, 1500);
  rtnl_lock();
  KT_EXPECT_EQ(t, dev_set_mtu(dev, 1400), 0);
  rtnl_unlock();
  KT_EXPECT_EQ(t, devrt->metrics->metrics[1], 1400u);
  // The device route goes with its device.
  dev_test::tst_destroy(dev);
  // Destroying the device is the only removal this route gets. The lookup takes any device because
  // the old pointer must not be used any more.
  KT_EXPECT_TRUE(t, route_at(RT6_TABLE_MAIN, a6(0x2001, 0xdba), 48, nullptr) == nullptr);
  dev_test::tst_destroy(down);
}

// A router that disappears takes only its learned default route: another
// router's and configured routes through the same gateway stay.
bool has_route(const struct in6_addr &dst, int plen, const struct in6_addr &gw, u32 metric) {
  // Builds the same exact-prefix lookup as route_at but matches on gateway and metric, so several
  // routes on one node, such as two learned defaults and a configured one, can be told apart.
  struct fib6_table *tb = fib6_get_table(net(), RT6_TABLE_MAIN);
  bool found = false;
  rcu_read_lock();
  struct fib6_node *fn = fib6_find_exact(&tb->root, &dst, plen, nullptr, 0, true);
  // gw_family is tested before the address, so a route without a gateway is never compared by its
  // unused gw field.
  for (struct fib6_info *rt = fn ? fn->routes : nullptr; rt; rt = rt->next)
    if (rt->nh[0].gw_family && ipv6_addr_equal(&rt->nh[0].gw, &gw) && rt->metric == metric) found = true;
  rcu_read_unlock();
  return found;
}

// Sets up two learned defaults and two configured routes through r1, then removes the routers one
// after the other. After each step the learned routes must match the row, and the configured ones
// must still be there.
void t_clean_gateway(struct ktest *t) {
  struct net_device *dev = up_device(1);
  KT_ASSERT_TRUE(t, dev != nullptr);
  const struct in6_addr any = {}, r1 = a6(0xfe80, 0, 0, 0, 1), r2 = a6(0xfe80, 0, 0, 0, 2);
  const struct in6_addr *routers[] = {&r1, &r2};
  for (const auto *gw : routers) {
    struct fib6_info *rt = rt6_default_router_add(net(), gw, dev, 0);
    KT_ASSERT_TRUE(t, rt != nullptr);
    // The add hands back a reference. Dropping it leaves the route to the table, where the checks
    // below look for it.
    fib6_info_release(rt);
  }
  // Configured routes through the first router: a default at 2048 and a /64.
  const struct {
    struct in6_addr dst;
    int plen;
    u32 metric;
  } configured[] = {{any, 0, 2048}, {a6(0x2001, 0xdb7), 64, 1024}};
  for (const auto &c : configured) {
    struct ip6_route_config cfg = {};
    cfg.table = RT6_TABLE_MAIN;
    cfg.metric = c.metric;
    cfg.dst = c.dst;
    cfg.dst_len = c.plen;
    cfg.ifindex = dev->ifindex;
    cfg.flags = RTF6_UP | RTF6_GATEWAY;
    cfg.type = 1;
    cfg.gateway = r1;
    cfg.nlinfo.net = net();
    rtnl_lock();
    KT_EXPECT_EQ(t, ip6_route_config_add(&cfg, GFP_KERNEL, nullptr), 0);
    rtnl_unlock();
  }
  // The first row removes nothing and checks the starting state. Cleaning r1 twice shows that a
  // repeat does no harm and leaves r2's default alone.
  const struct {
    const struct in6_addr *gone;  // the router cleaned before checking
    bool r1_default, r2_default;
  } rows[] = {{nullptr, true, true}, {&r1, false, true}, {&r1, false, true}, {&r2, false, false}};
  for (const auto &row : rows) {
    if (row.gone) rt6_clean_gateway_routes(net(), row.gone);
    KT_EXPECT_EQ(t, has_route(any, 0, r1, 1024), row.r1_default);
    KT_EXPECT_EQ(t, has_route(any, 0, r2, 1024), row.r2_default);
    for (const auto &c : configured) KT_EXPECT_TRUE(t, has_route(c.dst, c.plen, r1, c.metric));
  }
  dev_test::tst_destroy(dev);
  // The configured default survived the cleaning but must go with its device, or it would remain
  // as a default route for later tests.
  KT_EXPECT_FALSE(t, has_route(any, 0, r1, 2048));
}

// A prefix message's bytes, for each flag combination of the option.
void t_prefix_message(struct ktest *t) {
  struct net_device *dev = up_device(1);
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct prefix_info pi = {};
  pi.type = 3;
  pi.length = 4;
  pi.prefix_len = 64;
  // The lifetimes in the option are big-endian, hence the swap; the message carries them in host
  // order. So 604800, which is 0x00093a80, appears in the expected bytes as 80 3a 09 00.
  pi.valid = __builtin_bswap32(2592000);
  pi.preferred = __builtin_bswap32(604800);
  pi.prefix = a6(0x2001, 0xdb8);
  // Option bit 0x80 becomes message bit 0x01 and 0x40 becomes 0x02, so 0xc0 gives 0x03. The 0x20
  // row shows that another option bit isn't passed on.
  const struct {
    u8 option_flags, message_flags;
  } rows[] = {{0xc0, 0x03}, {0x80, 0x01}, {0x40, 0x02}, {0x20, 0x00}};
  const int ifi = dev->ifindex;
  for (const auto &row : rows) {
    pi.flags = row.option_flags;
    struct skbuff *skb = nlmsg_new(256, GFP_KERNEL);
    KT_ASSERT_TRUE(t, skb != nullptr);
    // The expected header shows the argument order: 7 is the port, 9 the sequence number, 52 the
    // message type and 0 the flags.
    KT_EXPECT_EQ(t, inet6_prefix_fill(skb, __in6_dev_get(dev), &pi, 7, 9, 52, 0), 0);
    // The parts add up to the 60 bytes checked: a 16-byte netlink header, 12 bytes of prefix
    // header, a 20-byte prefix attribute and 12 bytes of lifetimes. Two bytes of the interface
    // index are filled in at run time, low byte first.
    const u8 want[60] = {
        60, 0, 0, 0, 52, 0, 0, 0, 9, 0, 0, 0, 7, 0, 0, 0,  // netlink header: length, type, flags, seq, port
        10, 0, 0, 0, (u8)ifi, (u8)(ifi >> 8), 0, 0, 3, 64, row.message_flags, 0,
        20, 0, 1, 0, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // the prefix
        12, 0, 2, 0, 0x80, 0x3a, 0x09, 0x00, 0x00, 0x8d, 0x27, 0x00,  // preferred 604800, valid 2592000
    };
    KT_EXPECT_EQ(t, skb->len, 60u);
    // The length is tested first so that memcmp never runs over a shorter message.
    if (skb->len == 60 && memcmp(skb->data, want, 60)) KT_FAIL(t, "flags %#x: bytes differ", row.option_flags);
    kfree_skb(skb);
  }
  // No room for the attributes: nothing is left half-written.
  struct skbuff *small = nlmsg_new(12, GFP_KERNEL);
  KT_ASSERT_TRUE(t, small != nullptr);
  while (skb_tailroom(small) >= 40) skb_put(small, 4);
  // Less than 40 bytes of room are left now. The 28 bytes of headers may fit, but not the 20-byte
  // prefix attribute after them, so the fill has to undo what it began and return to this length.
  const unsigned int before = small->len;
  KT_EXPECT_EQ(t, inet6_prefix_fill(small, __in6_dev_get(dev), &pi, 0, 0, 52, 0), -EMSGSIZE);
  KT_EXPECT_EQ(t, small->len, before);
  kfree_skb(small);
  dev_test::tst_destroy(dev);
}

// An address message's cache information: creation and update times in
// hundredths of a second since boot, as every listener reads them (the tick
// count starts 300 s before zero).
void t_address_message_times(struct ktest *t) {
  struct net_device *dev = up_device(1);
  KT_ASSERT_TRUE(t, dev != nullptr);
  const struct in6_addr a = a6(0x2001, 0xdb8, 0x77, 0, 1);
  KT_ASSERT_EQ(t, add_addr(dev, a), 0);
  struct inet6_address *ifp = find_addr(dev, a);
  KT_ASSERT_TRUE(t, ifp != nullptr);
  // The two stamps lie on both sides of the wrap. At 100 ticks a second the count starts at
  // -30000, so the first stamp is at -28766 and the second at 570000, yet they must be reported as
  // 1234 and 600000.
  ifp->cstamp = INITIAL_JIFFIES + 1234;  // 12.34 s after boot
  ifp->tstamp = INITIAL_JIFFIES + 600000;  // 6000 s after boot
  struct skbuff *skb = nlmsg_new(256, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb != nullptr);
  KT_EXPECT_EQ(t, inet6_address_fill(skb, ifp, 0, 0, 20, 0, -1), 0);
  // Starting from all ones makes the test fail if the attribute is missing, since neither expected
  // time has that value.
  u32 times[2] = {~0u, ~0u};
  // The attributes start after the 16-byte netlink header and the 8-byte address header.
  for (unsigned int off = 16 + 8; off + 4 <= skb->len;) {
    u16 len, type;
    memcpy(&len, skb->data + off, 2);
    memcpy(&type, skb->data + off + 2, 2);
    // A length under 4 can't even cover the attribute's own header, and a length of 0 would keep
    // the loop at the same offset for good.
    if (len < 4) break;
    // Skips the 4-byte attribute header and the two 4-byte lifetimes; the creation and update
    // times are the last 8 bytes.
    if (type == 6 && len == 4 + 16) memcpy(times, skb->data + off + 4 + 8, 8);
    // Attributes are padded to 4 bytes: a length of 5 moves on by 8, one of 20 by exactly 20.
    off += (len + 3u) & ~3u;
  }
  KT_EXPECT_EQ(t, times[0], 1234u);
  KT_EXPECT_EQ(t, times[1], 600000u);
  kfree_skb(skb);
  dev_test::tst_destroy(dev);
}

// Sets or clears flags of an address on a device.
void mark(struct net_device *dev, const struct in6_addr &a, u32 set) {
  // The bits are added to the flags the address already has, and an address that isn't found is
  // passed over. The flags are written straight into the address, without going through the
  // configuration path.
  struct inet6_address *ifp = find_addr(dev, a);
  if (ifp) ifp->flags |= set;
}

// Gives two devices addresses that differ in one selection rule at a time and checks which source
// is chosen for each destination. The third device has none, for the failure case.
void t_source_selection(struct ktest *t) {
  struct net_device *a = up_device(1), *b = up_device(1), *empty = up_device(1);
  KT_ASSERT_TRUE(t, a && b && empty);
  const struct in6_addr ll = a6(0xfe80, 0, 0, 0, 1), g1 = a6(0x2001, 0xdb8, 0, 0, 1), g2 = a6(0x2001, 0xdb8, 0, 0, 2),
                        n1 = a6(0x2001, 0xdb9, 0, 0, 1), n2 = a6(0x2001, 0xdba, 0, 0, 1),
                        tmp = a6(0x2001, 0xdb8, 0, 3, 7), pub = a6(0x2001, 0xdb8, 0, 3, 1);
  KT_ASSERT_EQ(t, add_addr(a, ll, 64), 0);
  KT_ASSERT_EQ(t, add_addr(a, g1, 64), 0);
  KT_ASSERT_EQ(t, add_addr(a, g2, 64), 0);
  // g2 was added last and so comes first in the list. Choosing g1 over it therefore shows that the
  // deprecated flag decides, not the list order.
  mark(a, g2, IFA6_F_DEPRECATED);
  // On b, two global prefixes beside each other for the longest match, and
  // a temporary and a public address of one prefix.
  KT_ASSERT_EQ(t, add_addr(b, n1, 32), 0);
  KT_ASSERT_EQ(t, add_addr(b, n2, 32), 0);
  KT_ASSERT_EQ(t, add_addr(b, pub, 64), 0);
  KT_ASSERT_EQ(t, add_addr(b, tmp, 64), 0);
  mark(b, tmp, IFA6_F_TEMPORARY);
  // As the rows show, prefs 1 asks for a temporary address and 2 for a public one. For the longest
  // match, 2001:dba::5 shares all 32 prefix bits with n2 but only 30 with n1. The row whose
  // destination is g2 itself names no device and must return g2 although it is deprecated.
  struct {
    const char *what;
    struct in6_addr dst;
    struct net_device *oif;
    unsigned int prefs;
    int tempaddr;  // b's use_tempaddr
    int err;
    struct in6_addr want;
  } cases[] = {
      {"link-local destination through a: its link-local", a6(0xfe80, 0, 0, 0, 2), a, 0, 0, 0, ll},
      {"the destination itself, deprecated or not", g2, nullptr, 0, 0, 0, g2},
      {"preferred over deprecated", a6(0x2001, 0xdb8, 0, 0, 0x99), a, 0, 0, 0, g1},
      {"global scope over link scope", a6(0x2001, 0xdc0, 0, 0, 1), a, 0, 0, 0, g1},
      {"longest matching prefix", a6(0x2001, 0xdba, 0, 0, 5), b, 0, 0, 0, n2},
      {"public by default", a6(0x2001, 0xdb8, 0, 3, 0x55), b, 0, 0, 0, pub},
      {"temporary when asked", a6(0x2001, 0xdb8, 0, 3, 0x55), b, 1, 0, 0, tmp},
      {"temporary by use_tempaddr 2", a6(0x2001, 0xdb8, 0, 3, 0x55), b, 0, 2, 0, tmp},
      {"public asked beats use_tempaddr 2", a6(0x2001, 0xdb8, 0, 3, 0x55), b, 2, 2, 0, pub},
      {"nothing on the device", a6(0xfe80, 0, 0, 0, 2), empty, 0, 0, -EADDRNOTAVAIL, {}},
  };
  for (auto &c : cases) {
    // Set again for each row, so a 2 from one row doesn't carry over into the next.
    __in6_dev_get(b)->cnf.use_tempaddr = c.tempaddr;
    struct in6_addr got = {};
    int err = ipv6_dev_get_saddr(net(), c.oif, &c.dst, c.prefs, &got);
    if (err != c.err) KT_FAIL(t, "%s: %d, not %d", c.what, err, c.err);
    else if (!err && !ipv6_addr_equal(&got, &c.want)) KT_FAIL(t, "%s: %pI6c, not %pI6c", c.what, &got, &c.want);
  }
  // Exact checks: a global address is found from any device, a link-local one only strictly on its own.
  KT_EXPECT_TRUE(t, ipv6_chk_addr(net(), &g1, b, 0));
  KT_EXPECT_FALSE(t, ipv6_chk_addr(net(), &g1, b, 1));
  KT_EXPECT_FALSE(t, ipv6_chk_addr(net(), &ll, b, 0));
  KT_EXPECT_TRUE(t, ipv6_chk_addr(net(), &ll, a, 1));
  // This address is assigned nowhere. It passes because it falls within the /64 of an address on
  // a, while n1 lies outside a's prefixes.
  const struct in6_addr inside = a6(0x2001, 0xdb8, 0, 0, 0x77);
  KT_EXPECT_TRUE(t, ipv6_chk_prefix(&inside, a) && !ipv6_chk_prefix(&n1, a));
  struct in6_addr found;
  // The flag argument names addresses to leave out. Here ll isn't tentative, so it is found; b
  // holds only global addresses and gives -EADDRNOTAVAIL.
  KT_EXPECT_EQ(t, ipv6_link_local_lookup(a, &found, IFA6_F_TENTATIVE), 0);
  KT_EXPECT_TRUE(t, ipv6_addr_equal(&found, &ll));
  KT_EXPECT_EQ(t, ipv6_link_local_lookup(b, &found, IFA6_F_TENTATIVE), -EADDRNOTAVAIL);
  dev_test::tst_destroy(empty);
  dev_test::tst_destroy(b);
  dev_test::tst_destroy(a);
}

// A test device of another kind coming up: its type, flags and hardware address set first.
struct net_device *up_as(u16 type, unsigned int flags, u8 *hw, u8 hw_len, int gen_mode) {
  struct net_device *dev = dev_test::tst_create();
  if (!dev) return nullptr;
  struct inet6_device *idev = __in6_dev_get(dev);
  idev->cnf.addr_gen_mode = gen_mode;
  idev->cnf.accept_dad = 0;
  // Type, flags and address must be in place before the open, since they decide which addresses
  // and routes the device gets when it comes up.
  dev->type = type;
  dev->flags |= flags;
  if (hw) {
    // The device keeps a pointer to the caller's bytes, not a copy, so the array must outlive it.
    // That is why t_tunnel_kinds declares v4 static.
    dev->address = hw;
    dev->addr_len = hw_len;
  }
  if (dev_test::tst_open(dev)) {
    dev_test::tst_destroy(dev);
    return nullptr;
  }
  return dev;
}

void t_tunnel_kinds(struct ktest *t) {
  static u8 v4[4] = {192, 0, 2, 1};
  struct {
    const char *what;
    u16 type;
    unsigned int flags;
    u8 *hw;
    int gen_mode;
    struct in6_addr addr;  // the one address formed, or :: for none
    u32 plen;
    int scope;
    bool fe80_route, mc_route;
  } cases[] = {
      // No link-local address can be formed: the fe80::/64 route comes all the same.
      {"gre", 778, IFF_POINTOPOINT, nullptr, 2, {}, 0, 0, true, true},
      {"sit", 776, 0, v4, 0, a6(0, 0, 0, 0xc000, 0x0201), 96, 0x80, false, false},
      {"sit point-to-point", 776, IFF_POINTOPOINT, v4, 0, a6(0xfe80, 0, 0, 0xc000, 0x0201), 64, 0x20,
       true, true},
      {"sit point-to-point, no link-local wanted", 776, IFF_POINTOPOINT, v4, 1, {}, 0, 0, false, true},
  };
  for (auto &c : cases) {
    // The length 4 is passed for the gre row too, where up_as ignores it because there is no
    // address.
    struct net_device *dev = up_as(c.type, c.flags, c.hw, 4, c.gen_mode);
    KT_ASSERT_TRUE(t, dev != nullptr);
    struct inet6_device *idev = __in6_dev_get(dev);
    unsigned int n = 0;
    struct inet6_address *ifp;
    list_for_each_entry(ifp, &idev->addr_list, if_list) {
      n++;
      // Every address on the list must be the expected one. For rows that expect none, addr is ::
      // with length 0, so whatever was formed is reported here as well as by the count.
      if (!ipv6_addr_equal(&ifp->addr, &c.addr) || ifp->prefix_len != c.plen || ifp->scope != c.scope)
        KT_FAIL(t, "%s: %pI6c/%u scope %#x formed", c.what, &ifp->addr, ifp->prefix_len, ifp->scope);
    }
    if (n != (ipv6_addr_any(&c.addr) ? 0u : 1u)) KT_FAIL(t, "%s: %u addresses", c.what, n);
    // The double negation turns the pointer into a bool, so one comparison catches both a missing
    // route and an unwanted one.
    if (!!route_at(RT6_TABLE_MAIN, a6(0xfe80), 64, dev) != c.fe80_route) KT_FAIL(t, "%s: fe80::/64", c.what);
    if (!!route_at(RT6_TABLE_LOCAL, a6(0xff00), 8, dev) != c.mc_route) KT_FAIL(t, "%s: ff00::/8", c.what);
    dev->type = 1;
    dev_test::tst_destroy(dev);
  }
}

// The netconf dump over a routing-netlink socket, with as many devices as
// fill its first buffer (60-byte entries, 3840 bytes): "all" (-1) and
// "default" (-2) come in the next one. A device added in between marks the
// first entry after it, "all", interrupted.
void t_netconf_dump_interrupted(struct ktest *t) {
  // That is 64 entries. Devices already in the namespace count towards them, so the test creates
  // only the difference.
  constexpr unsigned int FIRST_BUFFER = 3840 / 60;
  unsigned int have = 0;
  struct net_device *d;
  rtnl_lock();
  // Only devices with IPv6 state are counted, because the others have no netconf entry to fill the
  // buffer with.
  for_each_netdev(net(), d) have += __in6_dev_get(d) != nullptr;
  rtnl_unlock();
  KT_ASSERT_TRUE(t, have < FIRST_BUFFER);
  // Filled from index have onwards. The entries before it, and those after a failed create, stay
  // null, which lets the cleanup loop walk the whole array.
  struct net_device *devs[FIRST_BUFFER] = {};
  bool made = true;
  for (unsigned int i = have; i < FIRST_BUFFER; i++) made = made && (devs[i] = dev_test::tst_create()) != nullptr;
  struct socket *s = nullptr;
  struct net_device *extra = nullptr;
  if (made && !sock_create_kern(net(), AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s)) {
    struct sockaddr_netlink a = {AF_NETLINK, 0, 0, 0};
    if (kernel_bind(s, (struct sockaddr *)&a, sizeof(a))) made = false;
  } else {
    made = false;
  }
  KT_EXPECT_TRUE(t, made);
  if (made) {
    u8 req[NLMSG_HDRLEN + 4] __aligned(4) = {};
    auto *nlh = (struct nlmsg_header *)req;
    nlh->len = sizeof(req);
    nlh->type = 82;  // get netconf
    nlh->flags = NLM_F_REQUEST | NLM_F_DUMP;
    nlh->seq = 9;
    req[NLMSG_HDRLEN] = AF_INET6;
    struct sockaddr_netlink to = {AF_NETLINK, 0, 0, 0};
    struct sock_msg msg = {};
    msg.name = &to;
    msg.namelen = sizeof(to);
    struct kvec v = {req, sizeof(req)};
    // The first buffer is made as the request is taken; the rest as they are read.
    KT_EXPECT_EQ(t, kernel_sendmsg(s, &msg, &v, 1, sizeof(req)), (int)sizeof(req));
    // The moment matters: the first buffer has been made but not yet read, so the device list
    // changes in the middle of the dump. Created before the send, this device would be an ordinary
    // entry and nothing would be interrupted.
    extra = dev_test::tst_create();
    // Static keeps 8 KB off the stack, and the size leaves ample room for a 3840-byte dump buffer.
    static u8 in[8192] __aligned(4);
    unsigned int buffers = 0, devices_first = 0, all_marked = 0, namespace_entries = 0;
    bool done = false;
    while (!done) {
      struct sockaddr_storage name = {};
      struct sock_msg rmsg = {};
      rmsg.name = &name;
      struct kvec rv = {in, sizeof(in)};
      // With MSG_DONTWAIT a dump that ends without its closing message stops the loop instead of
      // hanging the test; done then stays false and is reported below.
      int n = kernel_recvmsg(s, &rmsg, &rv, 1, sizeof(in), MSG_DONTWAIT);
      if (n <= 0) break;
      buffers++;
      for (u32 off = 0; off + NLMSG_HDRLEN <= (u32)n;) {
        auto *h = (const struct nlmsg_header *)(in + off);
        // A header claiming less than its own size would advance the offset too little or not at
        // all.
        if (h->len < NLMSG_HDRLEN) break;
        if (h->type == NLMSG_DONE || h->type == NLMSG_ERROR) done = true;
        // The index attribute follows the 4-byte netconf header.
        int index;
        // The 8 skips the 4-byte netconf header and the 4-byte attribute header, so the value
        // itself is read.
        memcpy(&index, (const u8 *)h + NLMSG_HDRLEN + 8, 4);
        // Devices count only in the first buffer, so the total shows that it was exactly full and
        // that the negative indexes came later.
        if (h->type == 80 && index > 0 && buffers == 1) devices_first++;
        if (h->type == 80 && index < 0) {
          namespace_entries++;
          // Only "all" is tested for the mark; "default" counts as a namespace entry and nothing
          // more.
          if (index == -1 && (h->flags & NLM_F_DUMP_INTR)) all_marked++;
        }
        off += nlmsg_align(h->len);
      }
    }
    KT_EXPECT_EQ(t, devices_first, FIRST_BUFFER);
    KT_EXPECT_TRUE(t, buffers >= 2 && done);
    KT_EXPECT_EQ(t, namespace_entries, 2u);
    KT_EXPECT_EQ(t, all_marked, 1u);
  }
  // This cleanup is reached after a failed setup too, so the socket and each device are checked
  // for null before they are released.
  if (s) sock_release(s);
  if (extra) dev_test::tst_destroy(extra);
  for (auto *dev : devs)
    if (dev) dev_test::tst_destroy(dev);
}

// A test added above runs only once it is listed here.
const struct ktest_case cases[] = {
    KTEST_CASE(t_loopback),
    KTEST_CASE(t_link_local),
    KTEST_CASE(t_create_refusals),
    KTEST_CASE(t_list_order_and_prefix_route),
    KTEST_CASE(t_kept_over_down),
    KTEST_CASE(t_route_config),
    KTEST_CASE(t_clean_gateway),
    KTEST_CASE(t_prefix_message),
    KTEST_CASE(t_address_message_times),
    KTEST_CASE(t_source_selection),
    KTEST_CASE(t_tunnel_kinds),
    KTEST_CASE(t_netconf_dump_interrupted),
};

} // namespace

KTEST_SUITE(ipv6_addresses, cases);
