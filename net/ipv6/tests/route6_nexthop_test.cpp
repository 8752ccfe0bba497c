// IPv6 nexthop objects and the IPv6 routes that point at them: objects
// through link-local gateways, blackholes and fdb ones with their
// messages and refusals; routes by id found by lookups, spread over a
// group's members by the flow hash, described with their object's id,
// refused for objects they cannot take, following a replaced definition,
// deleted by id and taken along when their object goes; redirects for
// them creating exceptions on the member the sender speaks for.
#include "ip6_dev_fixture.h"
#include "in6_addr_fixture.h"
#include "net/checksum.h"
#include "net/ip6_fib.h"
#include "net/ip6_route.h"
#include "net/ipv6_netns.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/nexthop.h"
#include "net/route6_exception.h"
#include "net/rtnetlink.h"
#include "net/socket.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"

namespace {

using in6_addr_fixture::a6;
using in6_addr_fixture::a6_net;
struct net_namespace *net() { return &init_net; }

struct socket *requester() {
  static struct socket *s;
  if (!s && sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s)) s = nullptr;
  return s;
}

// One nexthop request; a negative number leaves its attribute out.
struct nh_req {
  u8 family = 10;
  s64 id = -1, oif = -1;
  struct in6_addr gw = {};
  int gw_len = 0;
  bool blackhole = false, fdb = false;
  const nexthop_grp *grp = nullptr;
  int grp_bytes = 0;
  u16 nlflags = NLM_F_REQUEST | NLM_F_CREATE;
};

int request(int type, const nh_req &r, const char **msg = nullptr) {
  struct skbuff *skb = alloc_skb(512, GFP_KERNEL);
  struct nlmsg_header *nlh = nlmsg_put(skb, 0, 1, type, sizeof(nexthop_message_header), r.nlflags);
  *(nexthop_message_header *)nlmsg_data(nlh) = {r.family, 0, 0, 0, 0};
  if (r.id >= 0) nla_put_u32(skb, NHA_ID, (u32)r.id);
  if (r.grp) nla_put(skb, NHA_GROUP, r.grp_bytes, r.grp);
  if (r.blackhole) nla_put_flag(skb, NHA_BLACKHOLE);
  if (r.oif >= 0) nla_put_u32(skb, NHA_OIF, (u32)r.oif);
  if (r.gw_len) nla_put(skb, NHA_GATEWAY, r.gw_len, &r.gw);
  if (r.fdb) nla_put_flag(skb, NHA_FDB);
  nlh->len = (u32)(skb->tail - (u8 *)nlh);
  skb->sk = requester()->sk;
  struct netlink_extended_ack ext = {};
  rtnl_lock();
  int err = type == RTM_NEWNEXTHOP ? nexthop_new_request(skb, nlh, &ext) : nexthop_delete_request(skb, nlh, &ext);
  rtnl_unlock();
  skb->sk = nullptr;
  kfree_skb(skb);
  if (msg) *msg = ext.msg;
  return err;
}

int add_via(u32 id, struct net_device *dev, const struct in6_addr &gw, u16 extra = 0, const char **msg = nullptr) {
  nh_req r;
  r.id = id;
  r.oif = dev->ifindex;
  r.gw = gw;
  r.gw_len = 16;
  r.nlflags |= extra;
  return request(RTM_NEWNEXTHOP, r, msg);
}

int add_group(u32 id, const nexthop_grp *g, int n) {
  nh_req r;
  r.family = 0;
  r.id = id;
  r.grp = g;
  r.grp_bytes = n * (int)sizeof(nexthop_grp);
  return request(RTM_NEWNEXTHOP, r);
}

int del(u32 id) {
  nh_req r;
  r.family = 0;
  r.id = id;
  return request(RTM_DELNEXTHOP, r);
}

struct nexthop_object *find(u32 id) { return nexthop_find_by_id(net(), id); }

void clear_objects() {
  for (u32 id = 1; id <= 64; id++)
    if (find(id)) del(id);
}

// The device's address and the link-local gateways.
struct addrs {
  struct in6_addr addr = a6_net(0x2001, 0xdb8, 1, 0x15), gw1 = a6(0xfe80, 0, 0, 0, 1), gw2 = a6(0xfe80, 0, 0, 0, 2),
                  gw5 = a6(0xfe80, 0, 0, 0, 5);
};

// The attributes of a message in buf after a header of hlen bytes.
const struct nlattr *attr_of(const u8 *buf, int hlen, int type) {
  auto *nlh = (const struct nlmsg_header *)buf;
  return nla_find(nlmsg_attrdata(nlh, hlen), nlmsg_attrlen(nlh, hlen), type);
}

// A message about an object: its header and attributes.
struct message {
  u8 buf[512];
  nexthop_message_header h;
  const struct nlattr *attr[NHA_MAX + 1];
  bool fill(struct nexthop_object *nh) {
    struct skbuff *skb = alloc_skb(512, GFP_KERNEL);
    bool ok = skb && !nexthop_fill_message(skb, nh, RTM_NEWNEXTHOP, 0, 0, 0);
    if (ok) {
      memcpy(buf, skb->data, skb->len < sizeof(buf) ? skb->len : sizeof(buf));
      memcpy(&h, nlmsg_data((struct nlmsg_header *)buf), sizeof(h));
      for (int t = 0; t <= NHA_MAX; t++) attr[t] = attr_of(buf, sizeof(h), t);
    }
    kfree_skb(skb);
    return ok;
  }
  bool gateway_is(const struct in6_addr &gw) const {
    return attr[NHA_GATEWAY] && nla_len(attr[NHA_GATEWAY]) == 16 && !memcmp(nla_data(attr[NHA_GATEWAY]), &gw, 16);
  }
};

void t_objects(struct ktest *t) {
  const addrs A;
  const struct in6_addr &ADDR = A.addr, &GW1 = A.gw1, &GW2 = A.gw2;
  struct net_device *dev = ip6_dev_fixture::up_device(ADDR);
  KT_ASSERT_TRUE(t, dev);
  KT_ASSERT_EQ(t, add_via(1, dev, GW1), 0);
  struct nexthop_object *nh = find(1);
  KT_ASSERT_TRUE(t, nh && !nh->is_group);
  KT_EXPECT_EQ(t, nh->info->family, 10);
  // What IPv4 routes through it see: the device and the IPv6 gateway.
  KT_EXPECT_TRUE(t, nh->info->nh.dev == dev);
  KT_EXPECT_EQ(t, nh->info->nh.gw_family, 10);
  message m;
  KT_ASSERT_TRUE(t, m.fill(nh));
  KT_EXPECT_EQ(t, m.h.family, 10);
  KT_EXPECT_EQ(t, m.h.scope, 253);
  KT_EXPECT_TRUE(t, m.gateway_is(GW1));
  KT_EXPECT_TRUE(t, m.attr[NHA_OIF] && nla_get_u32(m.attr[NHA_OIF]) == (u32)dev->ifindex);

  // A blackhole of family 10 is bound to lo; an fdb one only carries its gateway.
  nh_req bh;
  bh.id = 2;
  bh.blackhole = true;
  KT_EXPECT_EQ(t, request(RTM_NEWNEXTHOP, bh), 0);
  KT_ASSERT_TRUE(t, find(2) && m.fill(find(2)));
  KT_EXPECT_EQ(t, m.h.family, 10);
  KT_EXPECT_TRUE(t, m.attr[NHA_BLACKHOLE] && !m.attr[NHA_OIF]);
  KT_EXPECT_TRUE(t, find(2)->info->nh.dev == net()->loopback_dev);
  nh_req fdb;
  fdb.id = 3;
  fdb.fdb = true;
  fdb.gw = GW2;
  fdb.gw_len = 16;
  KT_EXPECT_EQ(t, request(RTM_NEWNEXTHOP, fdb), 0);
  KT_ASSERT_TRUE(t, find(3) && m.fill(find(3)));
  KT_EXPECT_TRUE(t, m.attr[NHA_FDB] && !m.attr[NHA_OIF] && m.gateway_is(GW2));

  const struct {
    struct in6_addr gw;
    int gw_len, err;
    const char *msg;
  } refused[] = {
      {GW1, 4, -EINVAL, "Invalid gateway"},
      {ADDR, 16, -EINVAL, "Gateway can not be a local address"},
      {a6(0xff02, 0, 0, 0, 1), 16, -EINVAL, "Invalid gateway address"},
      {a6_net(0x2001, 0xdb8, 0x99, 1), 16, -EHOSTUNREACH, nullptr},
  };
  for (const auto &c : refused) {
    nh_req r;
    r.id = 30;
    r.oif = dev->ifindex;
    r.gw = c.gw;
    r.gw_len = c.gw_len;
    const char *msg = nullptr;
    KT_EXPECT_EQ(t, request(RTM_NEWNEXTHOP, r, &msg), c.err);
    if (c.msg) KT_EXPECT_STREQ(t, msg ? msg : "(none)", c.msg);
    KT_EXPECT_TRUE(t, !find(30));
  }
  clear_objects();
  dev_test::tst_destroy(dev);
}

struct ip6_route_config route_to(u32 nh_id, const struct in6_addr &dst, int dst_len = 64) {
  struct ip6_route_config cfg = {};
  cfg.table = RT6_TABLE_MAIN;
  cfg.metric = 1024;
  cfg.dst = dst;
  cfg.dst_len = dst_len;
  cfg.flags = RTF6_UP;
  cfg.nh_id = nh_id;
  cfg.nlinfo.net = net();
  return cfg;
}

int route_add(struct ip6_route_config cfg, const char **msg = nullptr) {
  struct netlink_extended_ack ext = {};
  rtnl_lock();
  int err = ip6_route_config_add(&cfg, GFP_KERNEL, &ext);
  rtnl_unlock();
  if (msg) *msg = ext.msg;
  return err;
}

int route_del(struct ip6_route_config cfg) {
  rtnl_lock();
  int err = ip6_route_config_del(&cfg, nullptr);
  rtnl_unlock();
  return err;
}

// The table's choice for a destination and a flow hash: the entry and the
// next hop (null for the null entry).
struct fib6_lookup_result choose(const struct in6_addr &d, u32 hash) {
  struct flowi6 fl = {};
  fl.daddr = d;
  fl.mp_hash = hash;
  struct fib6_lookup_result res = {};
  rcu_read_lock();
  fib6_table_select(net(), fib6_get_table(net(), RT6_TABLE_MAIN), 0, &fl, &res, 0);
  if (res.f6i == ipv6_net(net())->fib6_null_entry) res = {};
  else fib6_choose_path(net(), &res, &fl, 0, false, nullptr, 0);
  rcu_read_unlock();
  return res;
}

// The output route for a destination: its error, and its gateway and device.
int output(const struct in6_addr &d, struct in6_addr *gw = nullptr, struct net_device **dev = nullptr) {
  struct flowi6 fl = {};
  fl.daddr = d;
  struct route_dst *dst = ip6_route_output_flags(net(), nullptr, &fl, 0);
  int err = dst->error;
  if (gw) *gw = rt6_of(dst)->gateway;
  if (dev) *dev = dst->dev;
  dst_release(dst);
  return err;
}

void t_routes(struct ktest *t) {
  const addrs A;
  const struct in6_addr &ADDR = A.addr, &GW1 = A.gw1, &GW2 = A.gw2, &GW5 = A.gw5;
  struct net_device *dev = ip6_dev_fixture::up_device(ADDR);
  KT_ASSERT_TRUE(t, dev);
  KT_ASSERT_EQ(t, add_via(1, dev, GW1), 0);
  KT_ASSERT_EQ(t, add_via(2, dev, GW2), 0);
  const nexthop_grp g[] = {{1, 0, 0, 0}, {2, 1, 0, 0}};
  KT_ASSERT_EQ(t, add_group(10, g, 2), 0);
  // An IPv4 blackhole is checked on lo like any IPv4 device nexthop: lo must be up.
  rtnl_lock();
  if (!(net()->loopback_dev->flags & IFF_UP))
    dev_change_flags(net()->loopback_dev, net()->loopback_dev->flags | IFF_UP, nullptr);
  rtnl_unlock();
  nh_req bh4;
  bh4.family = 2;
  bh4.id = 7;
  bh4.blackhole = true;
  KT_ASSERT_EQ(t, request(RTM_NEWNEXTHOP, bh4), 0);
  nh_req bh6;
  bh6.id = 3;
  bh6.blackhole = true;
  KT_ASSERT_EQ(t, request(RTM_NEWNEXTHOP, bh6), 0);

  const struct in6_addr P5 = a6_net(0x2001, 0xdb8, 5), P6 = a6_net(0x2001, 0xdb8, 6), P7 = a6_net(0x2001, 0xdb8, 7);
  static const struct {
    u32 id;
    int src_len;
    const char *msg;
  } refused[] = {
      {77, 0, "Nexthop id does not exist"},
      {7, 0, "IPv6 routes can not use an IPv4 nexthop"},
      {1, 64, "IPv6 routes using source address can not use nexthop objects"},
  };
  for (const auto &c : refused) {
    struct ip6_route_config cfg = route_to(c.id, P5);
    cfg.src_len = c.src_len;
    cfg.src = a6_net(0x2001, 0xdb8, 0xb);
    const char *msg = nullptr;
    KT_EXPECT_EQ(t, route_add(cfg, &msg), -EINVAL);
    KT_EXPECT_STREQ(t, msg ? msg : "(none)", c.msg);
  }
  KT_EXPECT_TRUE(t, list_empty(&find(1)->f6i_list));

  KT_ASSERT_EQ(t, route_add(route_to(1, P5)), 0);
  KT_ASSERT_EQ(t, route_add(route_to(10, P6)), 0);
  KT_ASSERT_EQ(t, route_add(route_to(3, P7)), 0);
  KT_EXPECT_FALSE(t, list_empty(&find(1)->f6i_list));
  struct in6_addr gw = {};
  struct net_device *odev = nullptr;
  KT_EXPECT_EQ(t, output(a6_net(0x2001, 0xdb8, 5, 1), &gw, &odev), 0);
  KT_EXPECT_TRUE(t, ipv6_addr_equal(&gw, &GW1));
  KT_EXPECT_TRUE(t, odev == dev);
  struct rt6_entry *rt = rt6_lookup(net(), &P5, nullptr, 0, nullptr, 0);
  KT_ASSERT_TRUE(t, rt);
  KT_EXPECT_TRUE(t, ipv6_addr_equal(&rt->gateway, &GW1));
  KT_ASSERT_TRUE(t, rt->from && rt->from->nexthop_obj == find(1));

  // The route message names the object, and (compatibility mode) its gateway and device.
  struct skbuff *skb = alloc_skb(1024, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb);
  KT_ASSERT_EQ(t, rt6_fill_message(net(), skb, rt->from, nullptr, nullptr, nullptr, 0, 24, 0, 0, 0), 0);
  const struct nlattr *nhid = attr_of(skb->data, 12, 30), *mgw = attr_of(skb->data, 12, 5);
  KT_EXPECT_TRUE(t, nhid && nla_get_u32(nhid) == 1);
  KT_EXPECT_TRUE(t, mgw && !memcmp(nla_data(mgw), &GW1, 16));
  kfree_skb(skb);
  dst_release(&rt->dst);

  // Weights 1 and 2: the first member takes hashes up to 715827882.
  const struct {
    u32 hash;
    const struct in6_addr *gw;
  } spread[] = {{1, &GW1}, {715827882, &GW1}, {715827883, &GW2}, {0x7fffffff, &GW2}};
  for (const auto &c : spread) {
    struct fib6_lookup_result res = choose(P6, c.hash);
    KT_ASSERT_TRUE(t, res.nh);
    KT_EXPECT_TRUE(t, ipv6_addr_equal(&res.nh->gw, c.gw));
  }
  // A blackhole object rejects.
  struct fib6_lookup_result res = choose(P7, 0);
  KT_EXPECT_TRUE(t, res.f6i && (res.fib6_flags & RTF6_REJECT) && res.fib6_type == RTN6_BLACKHOLE);
  KT_EXPECT_EQ(t, output(a6_net(0x2001, 0xdb8, 7, 1)), -EINVAL);

  // A replaced definition is what the route takes from then on; the
  // route's node and every node above it up to the table root get one new
  // serial, so that sockets look up again and a suspended dump sees the
  // change at the root.
  struct fib6_node *node = choose(P5, 0).f6i->node;
  int serial = node->serial;
  struct fib6_node *root = node;
  while (root->up) root = root->up;
  KT_EXPECT_TRUE(t, root != node);
  int root_serial = root->serial;
  KT_EXPECT_EQ(t, add_via(1, dev, GW5, NLM_F_REPLACE), 0);
  KT_EXPECT_EQ(t, output(a6_net(0x2001, 0xdb8, 5, 1), &gw), 0);
  KT_EXPECT_TRUE(t, ipv6_addr_equal(&gw, &GW5));
  KT_EXPECT_NE(t, choose(P5, 0).f6i->node->serial, serial);
  KT_EXPECT_NE(t, root->serial, root_serial);
  for (struct fib6_node *fn = node; fn; fn = fn->up) KT_EXPECT_EQ(t, fn->serial, node->serial);
  // An IPv4 definition cannot replace one IPv6 routes use.
  nh_req v4;
  v4.family = 2;
  v4.id = 1;
  v4.blackhole = true;
  v4.nlflags |= NLM_F_REPLACE;
  const char *msg = nullptr;
  KT_EXPECT_EQ(t, request(RTM_NEWNEXTHOP, v4, &msg), -EINVAL);
  KT_EXPECT_STREQ(t, msg ? msg : "(none)", "IPv6 routes can not use an IPv4 nexthop");

  // Deleting by id: another object's id matches nothing.
  KT_EXPECT_EQ(t, route_del(route_to(2, P7)), -ESRCH);
  KT_EXPECT_EQ(t, route_del(route_to(3, P7)), 0);
  KT_EXPECT_TRUE(t, choose(P7, 0).f6i == nullptr);
  // The routes go with their objects: 1 takes its own and, as the group's
  // last member once 2 is gone, the group's.
  KT_EXPECT_EQ(t, del(2), 0);
  KT_EXPECT_TRUE(t, choose(P6, 0x7fffffff).f6i != nullptr);
  KT_EXPECT_EQ(t, del(1), 0);
  KT_EXPECT_TRUE(t, !find(10));
  KT_EXPECT_TRUE(t, choose(P5, 0).f6i == nullptr);
  KT_EXPECT_TRUE(t, choose(P6, 0).f6i == nullptr);
  KT_EXPECT_EQ(t, output(a6_net(0x2001, 0xdb8, 5, 1)), -ENETUNREACH);
  clear_objects();
  dev_test::tst_destroy(dev);
}

// A redirect without the redirected header, as a router on dev sends it to us.
void receive_redirect(struct net_device *dev, const struct in6_addr &router, const struct in6_addr &self,
                      const struct in6_addr &target, const struct in6_addr &dest) {
  struct skbuff *skb = ip6_dev_fixture::ipv6_frame(dev, router, self, 58, 40, 255);
  if (!skb) return;
  u8 *m = skb->data + 40;
  memset(m, 0, 40);
  m[0] = 137;
  memcpy(m + 8, &target, 16);
  memcpy(m + 24, &dest, 16);
  __sum16 sum = csum_ipv6_magic(router.s6_addr, self.s6_addr, 40, 58, csum_partial(m, 40, 0));
  memcpy(m + 2, &sum, 2);
  skb->pkttype = PACKET_HOST;
  ip6_dev_fixture::receive(dev, skb);
}

// Redirects for routes through objects: the sender must be one of the
// object's gateways (any member of a group), and the exception hangs off
// that member's next hop.
void t_redirects(struct ktest *t) {
  const addrs A;
  const struct in6_addr &ADDR = A.addr, &GW1 = A.gw1, &GW2 = A.gw2;
  struct net_device *dev = ip6_dev_fixture::up_device(ADDR);
  KT_ASSERT_TRUE(t, dev);
  KT_ASSERT_EQ(t, add_via(1, dev, GW1), 0);
  KT_ASSERT_EQ(t, add_via(2, dev, GW2), 0);
  const nexthop_grp g[] = {{1, 0, 0, 0}, {2, 1, 0, 0}};
  KT_ASSERT_EQ(t, add_group(10, g, 2), 0);
  const struct in6_addr P5 = a6_net(0x2001, 0xdb8, 5), P6 = a6_net(0x2001, 0xdb8, 6);
  KT_ASSERT_EQ(t, route_add(route_to(1, P5)), 0);
  KT_ASSERT_EQ(t, route_add(route_to(10, P6)), 0);
  const struct in6_addr better = a6(0xfe80, 0, 0, 0, 3), stranger = a6(0xfe80, 0, 0, 0, 9),
                        d51 = a6_net(0x2001, 0xdb8, 5, 1), d57 = a6_net(0x2001, 0xdb8, 5, 7),
                        d61 = a6_net(0x2001, 0xdb8, 6, 1), d62 = a6_net(0x2001, 0xdb8, 6, 2);
  const struct {
    const struct in6_addr *dest, *sender, *target;
    u32 hash;  // picks the member whose table is looked at
    bool made, via_gateway;
  } cases[] = {
      {&d51, &GW1, &better, 0, true, true},          // the object's own gateway
      {&d57, &GW1, &d57, 0, true, false},            // on-link: no GATEWAY
      {&d61, &GW2, &better, 0x7fffffff, true, true}, // a group's second member
      {&d62, &stranger, &better, 0, false, false},   // not a next hop of the route
      {&d62, &stranger, &better, 0x7fffffff, false, false},
  };
  for (const auto &c : cases) {
    receive_redirect(dev, *c.sender, ADDR, *c.target, *c.dest);
    struct fib6_lookup_result res = choose(*c.dest, c.hash);
    KT_ASSERT_TRUE(t, res.nh && res.f6i && res.f6i->nexthop_obj);
    rcu_read_lock();
    struct rt6_entry *rt = rt6_exception_lookup(&res, c.dest, nullptr);
    bool made = rt != nullptr, gw_flag = rt && (rt->route_flags & RTF6_GATEWAY);
    bool gw_ok = rt && (!c.via_gateway || ipv6_addr_equal(&rt->gateway, c.target));
    bool cache = rt && (rt->route_flags & RTF6_CACHE);
    rcu_read_unlock();
    if (!KT_EXPECT_EQ(t, made, c.made)) ktest_note("redirect %d", (int)(&c - cases));
    if (!c.made) continue;
    KT_EXPECT_EQ(t, gw_flag, c.via_gateway);
    KT_EXPECT_TRUE(t, gw_ok && cache);
  }
  // The new first hop is what the output route takes.
  struct in6_addr gw = {};
  KT_EXPECT_EQ(t, output(d51, &gw), 0);
  KT_EXPECT_TRUE(t, ipv6_addr_equal(&gw, &better));
  clear_objects();
  dev_test::tst_destroy(dev);
}

const struct ktest_case cases[] = {KTEST_CASE(t_objects), KTEST_CASE(t_routes), KTEST_CASE(t_redirects)};

}  // namespace

KTEST_SUITE(ipv6_nexthop_routes, cases);
