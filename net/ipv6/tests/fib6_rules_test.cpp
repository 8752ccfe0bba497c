// IPv6 policy rules: the two rules a namespace starts with, the local
// table answering before main without custom rules, the refused table 0,
// a failed-policy rule answering routes and table results differently, a
// source-prefix rule that picks its own source and passes on a mismatch,
// the rule-list path staying in use after every custom rule is gone, a
// gateway reachable only through a rule's table, received segments
// routed by a port rule, and a redirect without its quoted packet looked up
// as the namespace's root user.
#include "../../core/tests/dev_fixture.h"
#include "../../core/tests/rule_request.h"
#include "../../core/net_ns_internal.h"
#include "in6_addr_fixture.h"
#include "ip6_dev_fixture.h"
#include "net/fib_rules.h"
#include "net/ip6_fib.h"
#include "net/ip6_route.h"
#include "net/ip_fib.h"
#include "net/ipv6.h"
#include "net/ipv6_netns.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "net/socket.h"
#include "nolvo/bottom_half.h"
#include "nolvo/cred.h"
#include "nolvo/sched/task.h"
#include "nolvo/user_namespace.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"

namespace {

constexpr u8 FAMILY = 10;
constexpr u8 ACT_POLICY_FAILED = 12;
constexpr u32 FIND_SOURCE = 0x10000;

using in6_addr_fixture::a6_net;

struct rule6 {
  u8 action;
  u32 priority;
  s64 table;  // negative: no table attribute
  struct in6_addr dst;
  u8 dst_len;
  struct in6_addr src;
  u8 src_len;
  u32 flags;
  bool src_attr = false;  // the source attribute even with no source length
};

int request(int type, const rule6 &r, const char **msg = nullptr) {
  struct skbuff *skb = alloc_skb(512, GFP_KERNEL);
  struct nlmsg_header *nlh = nlmsg_put(skb, 0, 1, type, sizeof(struct fib_rule_hdr), NLM_F_REQUEST);
  auto *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
  memset(frh, 0, sizeof(*frh));
  frh->family = FAMILY;
  frh->action = r.action;
  frh->flags = r.flags;
  frh->dst_len = r.dst_len;
  frh->src_len = r.src_len;
  if (r.dst_len) nla_put(skb, FRA_DST, 16, &r.dst);
  if (r.src_len || r.src_attr) nla_put(skb, FRA_SRC, 16, &r.src);
  nla_put_u32(skb, FRA_PRIORITY, r.priority);
  if (r.table >= 0) nla_put_u32(skb, FRA_TABLE, (u32)r.table);
  return rule_request_send(type, skb, nlh, msg);
}

// A host route through lo in a table (made when missing).
struct fib6_info *route(u32 table_id, const struct in6_addr &d, int dl) {
  struct net_device *lo = init_net.loopback_dev;
  rtnl_lock();
  if (!(lo->flags & IFF_UP)) dev_change_flags(lo, lo->flags | IFF_UP, nullptr);
  rtnl_unlock();
  struct fib6_table *t = fib6_new_table(&init_net, table_id);
  struct fib6_info *rt = fib6_info_new(GFP_KERNEL, true);
  ipv6_addr_prefix(&rt->dst.addr, &d, dl);
  rt->dst.plen = dl;
  rt->metric = 1024;
  rt->table = t;
  rt->type = RTN6_UNICAST;
  rt->nh[0].dev = lo;
  dev_hold(lo);
  rt->nh[0].weight = 1;
  struct nl_info info = {nullptr, &init_net, 0, false, false};
  local_bh_disable();
  int err = fib6_insert_route(&t->root, rt, &info, nullptr);
  local_bh_enable();
  if (err) {
    fib6_info_release(rt);
    return nullptr;
  }
  return rt;
}

void unroute(struct fib6_info *rt) {
  if (!rt) return;
  struct nl_info info = {nullptr, &init_net, 0, false, false};
  local_bh_disable();
  fib6_remove_route(rt, &info);
  local_bh_enable();
  fib6_info_release(rt);
}

// The table a route lookup answered from, or the route's error.
s64 route_table(const struct in6_addr &d) {
  struct flowi6 fl = {};
  fl.daddr = d;
  struct route_dst *dst = ip6_route_lookup(&init_net, &fl, nullptr, 0);
  struct rt6_entry *rt = rt6_of(dst);
  s64 got = dst->error ? (s64)dst->error : (rt->from && rt->from->table ? (s64)rt->from->table->id : -1);
  dst_release(dst);
  return got;
}

// The table a result lookup answered from, or its error.
s64 result_table(const struct in6_addr &d) {
  struct flowi6 fl = {};
  fl.daddr = d;
  struct fib6_lookup_result res = {};
  rcu_read_lock();
  int err = fib6_lookup_result(&init_net, 0, &fl, &res, 0);
  s64 got = err ? (s64)err : res.f6i == ipv6_net(&init_net)->fib6_null_entry ? -1 : (s64)res.f6i->table->id;
  rcu_read_unlock();
  return got;
}

void t_default_rules(struct ktest *t) {
  struct ipv6_netns_state *s = ipv6_net(&init_net);
  KT_ASSERT_TRUE(t, s->fib6_rules_ops != nullptr);
  KT_EXPECT_FALSE(t, s->fib6_has_custom_rules);
  struct {
    u32 pref, table;
  } want[] = {{0, RT_TABLE_LOCAL}, {32766, RT_TABLE_MAIN}};
  unsigned int n = 0;
  struct fib_rule *r;
  list_for_each_entry(r, &s->fib6_rules_ops->rules_list, list) {
    if (!KT_EXPECT_TRUE(t, n < 2)) break;
    KT_EXPECT_EQ(t, r->pref, want[n].pref);
    KT_EXPECT_EQ(t, r->table, want[n].table);
    KT_EXPECT_EQ(t, r->action, FR_ACT_TO_TBL);
    KT_EXPECT_TRUE(t, fib6_rule_default(r));
    n++;
  }
  KT_EXPECT_EQ(t, n, 2u);
}

void t_rules(struct ktest *t) {
  struct ipv6_netns_state *s = ipv6_net(&init_net);
  const struct in6_addr both = a6_net(0x2001, 0xdb8, 0x99, 1);
  struct fib6_info *in_local = route(RT_TABLE_LOCAL, both, 128);
  struct fib6_info *in_main = route(RT_TABLE_MAIN, both, 128);
  struct fib6_info *main_net = route(RT_TABLE_MAIN, a6_net(0x2001, 0xdb8, 1), 48);
  struct fib6_info *t100_net = route(100, a6_net(0x2001, 0xdb8, 1), 48);
  struct fib6_info *main_12 = route(RT_TABLE_MAIN, a6_net(0x2001, 0xdb8, 0x12), 48);
  KT_ASSERT_TRUE(t, in_local && in_main && main_net && t100_net && main_12);

  // Without custom rules: local before main, then main, then nothing.
  KT_EXPECT_EQ(t, route_table(both), RT_TABLE_LOCAL);
  KT_EXPECT_EQ(t, result_table(both), RT_TABLE_LOCAL);
  KT_EXPECT_EQ(t, route_table(a6_net(0x2001, 0xdb8, 1, 5)), RT_TABLE_MAIN);
  KT_EXPECT_EQ(t, route_table(a6_net(0x3fff, 0, 0, 1)), -ENETUNREACH);
  KT_EXPECT_FALSE(t, s->fib6_has_custom_rules);

  // Table 0 is refused.
  const char *msg = nullptr;
  rule6 zero = {FR_ACT_TO_TBL, 10, 0, {}, 0, {}, 0, 0};
  KT_EXPECT_EQ(t, request(RTM_NEWRULE, zero, &msg), -EINVAL);
  KT_EXPECT_STREQ(t, msg, "Invalid table");

  // A failed-policy rule: the route form answers its reject route, the result form -EINVAL.
  rule6 failed = {ACT_POLICY_FAILED, 20, -1, a6_net(0x2001, 0xdb8, 0x12), 48, {}, 0, 0};
  KT_ASSERT_EQ(t, request(RTM_NEWRULE, failed), 0);
  KT_EXPECT_TRUE(t, s->fib6_has_custom_rules);
  KT_EXPECT_EQ(t, route_table(a6_net(0x2001, 0xdb8, 0x12, 1)), -EACCES);
  struct flowi6 fl = {};
  fl.daddr = a6_net(0x2001, 0xdb8, 0x12, 1);
  struct route_dst *dst = ip6_route_lookup(&init_net, &fl, nullptr, 0);
  KT_EXPECT_TRUE(t, rt6_of(dst) == s->ip6_policy_failed_entry);
  dst_release(dst);
  KT_EXPECT_EQ(t, result_table(a6_net(0x2001, 0xdb8, 0x12, 1)), -EINVAL);
  KT_EXPECT_EQ(t, route_table(both), RT_TABLE_LOCAL);  // rule 0 still comes first

  // A source-prefix rule that picks the source itself: lo's source is outside
  // 2001:db8::/32, so table 100 is passed over for main.
  rule6 from = {FR_ACT_TO_TBL, 30, 100, {}, 0, a6_net(0x2001, 0xdb8), 32, FIND_SOURCE};
  KT_ASSERT_EQ(t, request(RTM_NEWRULE, from), 0);
  KT_EXPECT_EQ(t, route_table(a6_net(0x2001, 0xdb8, 1, 5)), RT_TABLE_MAIN);
  KT_EXPECT_EQ(t, result_table(a6_net(0x2001, 0xdb8, 1, 5)), RT_TABLE_MAIN);
  // A flow that carries a matching source is sent to table 100.
  struct flowi6 sfl = {};
  sfl.daddr = a6_net(0x2001, 0xdb8, 1, 5);
  sfl.saddr = a6_net(0x2001, 0xdb8, 7, 7);
  struct route_dst *sdst = ip6_route_output_flags(&init_net, nullptr, &sfl, 0);
  struct rt6_entry *srt = rt6_of(sdst);
  KT_EXPECT_EQ(t, sdst->error, 0);
  KT_EXPECT_TRUE(t, srt->from && srt->from->table && srt->from->table->id == 100);
  dst_release(sdst);
  // Without the find-source flag a flow without a source does not match.
  rule6 strict_from = {FR_ACT_UNREACHABLE, 25, -1, a6_net(0x2001, 0xdb8, 1), 48, a6_net(0x2001, 0xdb8), 32, 0};
  KT_ASSERT_EQ(t, request(RTM_NEWRULE, strict_from), 0);
  KT_EXPECT_EQ(t, route_table(a6_net(0x2001, 0xdb8, 1, 5)), RT_TABLE_MAIN);

  // A deletion naming another source address matches nothing, even without a source length.
  rule6 other_from = strict_from;
  other_from.src = a6_net(0x2001, 0xdb9);
  other_from.src_len = 0;
  other_from.src_attr = true;
  KT_EXPECT_EQ(t, request(RTM_DELRULE, other_from), -ENOENT);

  // Every added rule goes: lookups stay on the rule list and give the default answers.
  KT_EXPECT_EQ(t, request(RTM_DELRULE, strict_from), 0);
  KT_EXPECT_EQ(t, request(RTM_DELRULE, from), 0);
  KT_EXPECT_EQ(t, request(RTM_DELRULE, failed), 0);
  KT_EXPECT_EQ(t, request(RTM_DELRULE, failed), -ENOENT);
  KT_EXPECT_TRUE(t, s->fib6_has_custom_rules);
  KT_EXPECT_EQ(t, route_table(a6_net(0x2001, 0xdb8, 0x12, 1)), RT_TABLE_MAIN);
  KT_EXPECT_EQ(t, route_table(both), RT_TABLE_LOCAL);
  KT_EXPECT_EQ(t, route_table(a6_net(0x3fff, 0, 0, 1)), -ENETUNREACH);
  KT_EXPECT_EQ(t, result_table(a6_net(0x3fff, 0, 0, 1)), -ESRCH);

  unroute(main_12);
  unroute(t100_net);
  unroute(main_net);
  unroute(in_main);
  unroute(in_local);
}

// A gateway reachable only through a table a rule selects: a route through
// it in main is accepted, and refused once the rule is gone.
void t_gateway_through_rule(struct ktest *t) {
  struct net_device *dev = ip6_dev_fixture::up_device(a6_net(0x2001, 0xdb8, 0x95, 1));
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct fib6_table *t102 = fib6_new_table(&init_net, 102);
  KT_ASSERT_TRUE(t, t102 != nullptr);
  struct fib6_info *link = fib6_info_new(GFP_KERNEL, true);
  KT_ASSERT_TRUE(t, link != nullptr);
  link->dst.addr = a6_net(0x2001, 0xdb8, 0x96);
  link->dst.plen = 64;
  link->metric = 1024;
  link->table = t102;
  link->type = RTN6_UNICAST;
  link->nh[0].dev = dev;
  dev_hold(dev);
  link->nh[0].weight = 1;
  struct nl_info info = {nullptr, &init_net, 0, false, false};
  local_bh_disable();
  int err = fib6_insert_route(&t102->root, link, &info, nullptr);
  local_bh_enable();
  KT_ASSERT_EQ(t, err, 0);
  rule6 to102 = {FR_ACT_TO_TBL, 45, 102, a6_net(0x2001, 0xdb8, 0x96), 48, {}, 0, 0};
  KT_ASSERT_EQ(t, request(RTM_NEWRULE, to102), 0);
  struct ip6_route_config cfg = {};
  cfg.table = RT_TABLE_MAIN;
  cfg.metric = 1024;
  cfg.dst = a6_net(0x2001, 0xdb8, 0x94);
  cfg.dst_len = 64;
  cfg.ifindex = dev->ifindex;
  cfg.flags = RTF6_UP | RTF6_GATEWAY;
  cfg.gateway = a6_net(0x2001, 0xdb8, 0x96, 5);
  cfg.nlinfo.net = &init_net;
  rtnl_lock();
  KT_EXPECT_EQ(t, ip6_route_config_add(&cfg, GFP_KERNEL, nullptr), 0);
  KT_EXPECT_EQ(t, ip6_route_config_del(&cfg, nullptr), 0);
  rtnl_unlock();
  KT_EXPECT_EQ(t, request(RTM_DELRULE, to102), 0);
  rtnl_lock();
  KT_EXPECT_EQ(t, ip6_route_config_add(&cfg, GFP_KERNEL, nullptr), -EHOSTUNREACH);
  rtnl_unlock();
  unroute(link);
  dev_test::tst_destroy(dev);
}

// The table the input lookup of a received TCP segment to d, port dport, answers from.
s64 received_table(const struct in6_addr &d, u16 dport) {
  struct skbuff *skb = alloc_skb(128, GFP_KERNEL);
  if (!skb) return -ENOMEM;
  skb_reserve(skb, 32);
  u8 *h = skb_put(skb, 60);
  memset(h, 0, 60);
  h[0] = 0x60;
  h[5] = 20;
  h[6] = 6;
  h[7] = 64;
  const struct in6_addr src = a6_net(0x2001, 0xdb8, 0x98, 2);
  memcpy(h + 8, &src, 16);
  memcpy(h + 24, &d, 16);
  h[40] = 0x9c;  // source port 40000
  h[41] = 0x40;
  h[42] = (u8)(dport >> 8);
  h[43] = (u8)dport;
  h[52] = 0x50;
  skb_reset_network_header(skb);
  skb->transport_off = (u16)(skb->network_off + 40);
  skb->dev = init_net.loopback_dev;
  rcu_read_lock();
  ip6_route_receive(skb);
  struct route_dst *dst = skb_dst(skb);
  struct rt6_entry *rt = rt6_of(dst);
  s64 got = dst->error ? (s64)dst->error : (rt->from && rt->from->table ? (s64)rt->from->table->id : -1);
  rcu_read_unlock();
  kfree_skb(skb);
  return got;
}

// A rule for TCP to port 80 sends received segments to that port to its
// table, and others on to main.  (This leaves the namespace with custom
// rules and a rule that needs the packet's ports: it runs last.)
void t_port_rule(struct ktest *t) {
  const struct in6_addr host = a6_net(0x2001, 0xdb8, 0x97, 1);
  struct fib6_info *in_main = route(RT_TABLE_MAIN, a6_net(0x2001, 0xdb8, 0x97), 48);
  struct fib6_info *in_101 = route(101, a6_net(0x2001, 0xdb8, 0x97), 48);
  KT_ASSERT_TRUE(t, in_main && in_101);
  struct skbuff *skb = alloc_skb(512, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb != nullptr);
  struct nlmsg_header *nlh = nlmsg_put(skb, 0, 1, RTM_NEWRULE, sizeof(struct fib_rule_hdr), NLM_F_REQUEST);
  auto *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
  memset(frh, 0, sizeof(*frh));
  frh->family = FAMILY;
  frh->action = FR_ACT_TO_TBL;
  nla_put_u32(skb, FRA_PRIORITY, 40);
  nla_put_u32(skb, FRA_TABLE, 101);
  nla_put_u8(skb, FRA_IP_PROTO, 6);
  const struct fib_rule_port_range port80 = {80, 80};
  nla_put(skb, FRA_DPORT_RANGE, sizeof(port80), &port80);
  KT_ASSERT_EQ(t, rule_request_send(RTM_NEWRULE, skb, nlh, nullptr), 0);
  KT_EXPECT_EQ(t, received_table(host, 80), 101);
  KT_EXPECT_EQ(t, received_table(host, 81), RT_TABLE_MAIN);
  unroute(in_101);
  unroute(in_main);
}

// A gateway route to d/dl in a table of net through dev.
int gateway_route(struct net_namespace *net, u32 table, const struct in6_addr &d, int dl, struct net_device *dev,
                  const struct in6_addr &gw) {
  struct ip6_route_config cfg = {};
  cfg.table = table;
  cfg.metric = 1024;
  cfg.dst = d;
  cfg.dst_len = (u8)dl;
  cfg.ifindex = dev->ifindex;
  cfg.flags = RTF6_UP | RTF6_GATEWAY;
  cfg.gateway = gw;
  cfg.nlinfo.net = net;
  rtnl_lock();
  int err = ip6_route_config_add(&cfg, GFP_KERNEL, nullptr);
  rtnl_unlock();
  return err;
}

// A redirect that quotes no packet has no socket behind it: its lookup runs
// as the namespace's root user, which in a namespace owned by a user
// namespace mapping root to 1000 is user 1000. A rule for that user sends
// the lookup to the table whose gateway sent the redirect.
void t_headerless_redirect_user(struct ktest *t) {
  struct cred *owner = prepare_creds();
  KT_ASSERT_TRUE(t, owner != nullptr);
  KT_ASSERT_EQ(t, userns_create(owner), 0);
  s64 pos = 0;
  KT_ASSERT_EQ(t, id_map_write(owner->userns, ID_MAP_UID, current_cred(), "0 1000 1\n", 9, &pos), 9);
  struct net_namespace *net = net_namespace_copy(CLONE_NEW_NET_NS, owner->userns, &init_net);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(net));
  struct net_device *dev = dev_test::tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  rtnl_lock();
  int moved = dev_change_net_namespace(dev, net, "tst%d");
  rtnl_unlock();
  KT_ASSERT_EQ(t, moved, 0);
  const struct in6_addr self = a6_net(0x2001, 0xdb8, 0x9a, 1), gw1 = a6_net(0xfe80, 0, 0, 1),
                        gw2 = a6_net(0xfe80, 0, 0, 2), better = a6_net(0xfe80, 0, 0, 3),
                        prefix = a6_net(0x2001, 0xdb8, 0x9b), dest = a6_net(0x2001, 0xdb8, 0x9b, 7);
  KT_ASSERT_EQ(t, dev_test::tst_open(dev), 0);
  KT_ASSERT_EQ(t, ip6_dev_fixture::add_addr(dev, self, 64), 0);
  KT_ASSERT_EQ(t, gateway_route(net, RT6_TABLE_MAIN, prefix, 48, dev, gw1), 0);
  KT_ASSERT_EQ(t, gateway_route(net, 103, prefix, 48, dev, gw2), 0);
  struct socket *req = nullptr;
  KT_ASSERT_EQ(t, sock_create_kern(net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &req), 0);
  struct skbuff *skb = alloc_skb(512, GFP_KERNEL);
  struct nlmsg_header *nlh = nlmsg_put(skb, 0, 1, RTM_NEWRULE, sizeof(struct fib_rule_hdr), NLM_F_REQUEST);
  auto *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
  memset(frh, 0, sizeof(*frh));
  frh->family = FAMILY;
  frh->action = FR_ACT_TO_TBL;
  // The namespace's root asks for a rule for its own root user.
  const struct fib_rule_uid_range users = {0, 0};
  nla_put(skb, FRA_UID_RANGE, sizeof(users), &users);
  nla_put_u32(skb, FRA_PRIORITY, 50);
  nla_put_u32(skb, FRA_TABLE, 103);
  const struct cred *saved = override_creds(owner);
  KT_EXPECT_EQ(t, rule_request_send(RTM_NEWRULE, skb, nlh, nullptr, req), 0);
  revert_creds(saved);
  ip6_dev_fixture::receive_redirect(dev, gw2, self, better, dest);
  // The route user 1000 gets now goes through the redirect's target.
  struct flowi6 fl6 = {};
  fl6.daddr = dest;
  fl6.oif = dev->ifindex;
  fl6.uid = 1000;
  struct route_dst *dst = ip6_route_output_flags(net, nullptr, &fl6, 0);
  struct rt6_entry *rt = rt6_of(dst);
  KT_EXPECT_EQ(t, dst->error, 0);
  KT_EXPECT_TRUE(t, (rt->route_flags & RTF6_CACHE) && ipv6_addr_equal(&rt->gateway, &better));
  dst_release(dst);
  // A "packet too big" about an echo request of ours to another host there
  // is as much the root user's: the path MTU is lowered on that user's route.
  const struct in6_addr other = a6_net(0x2001, 0xdb8, 0x9b, 8);
  struct skbuff *ptb = ip6_dev_fixture::ipv6_frame(dev, gw2, self, 58, 8 + 48, 255);
  KT_ASSERT_TRUE(t, ptb != nullptr);
  u8 *m = ptb->data + 40;
  m[0] = 2;
  m[6] = 1300 >> 8;
  m[7] = 1300 & 0xff;
  u8 *quoted = m + 8;
  quoted[0] = 0x60;
  quoted[5] = 8;
  quoted[6] = 58;
  quoted[7] = 64;
  memcpy(quoted + 8, &self, 16);
  memcpy(quoted + 24, &other, 16);
  quoted[40] = 128;
  __sum16 sum = csum_ipv6_magic(gw2.s6_addr, self.s6_addr, 56, 58, csum_partial(m, 56, 0));
  memcpy(m + 2, &sum, 2);
  ptb->pkttype = PACKET_HOST;
  ip6_dev_fixture::receive(dev, ptb);
  fl6.daddr = other;
  dst = ip6_route_output_flags(net, nullptr, &fl6, 0);
  KT_EXPECT_EQ(t, dst->error, 0);
  KT_EXPECT_EQ(t, ip6_route_mtu(dst), 1300u);
  dst_release(dst);
  sock_release(req);
  // The namespace going away gives the device back to the initial one.
  put_net(net);
  net_cleanup_flush();
  abort_creds(owner);
  dev_test::tst_destroy(dev);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_default_rules),
    KTEST_CASE(t_rules),
    KTEST_CASE(t_gateway_through_rule),
    KTEST_CASE(t_port_rule),
    KTEST_CASE(t_headerless_redirect_user),
};

} // namespace

KTEST_SUITE(fib6_rules, cases);
