// IPv4 policy rules: the lookup through the three default rules (local,
// main, default, then no answer), unreachable and prohibit rules, a rule
// without a table getting the first free id, a suppressed default route,
// the TOS check, the local table split that keeps the local routes, and
// the source check's ports and class tag.
#include "net/fib_rules.h"
#include "net/inetdevice.h"
#include "net/ip_fib.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/slab.h"
#include "../../core/tests/rule_request.h"
#include "ipv4_fixture.h"

namespace {

constexpr u8 AF_INET_FAMILY = 2;

constexpr __be32 ip(u8 a, u8 b, u8 c, u8 d) {
  return (__be32)((u32)a | (u32)b << 8 | (u32)c << 16 | (u32)d << 24);
}

// A route through lo in a table (created when missing).
int route(u32 table, __be32 dst, u8 len) {
  struct fib_route_config c = {};
  c.type = RTN_UNICAST;
  c.scope = RT_SCOPE_LINK;
  c.oif = 1;
  c.table = table;
  c.net = &init_net;
  const char *msg = nullptr;
  rtnl_lock();
  struct net_device *lo = init_net.loopback_dev;
  if (!(lo->flags & IFF_UP)) dev_change_flags(lo, lo->flags | IFF_UP, nullptr);
  struct fib_info *fi = fib_info_build(&c, &msg);
  struct fib_route_request req = {dst, len, 0, RTN_UNICAST, NLM_F_CREATE_FLAG, fi};
  int err = IS_ERR(fi) ? (int)PTR_ERR(fi) : fib_table_add_route(fib_new_table(&init_net, table), &req, &msg);
  rtnl_unlock();
  return err;
}

// The table that answered, or the lookup's error.
s64 lookup(__be32 dst) {
  struct fib_flow_key fl = {};
  fl.daddr = dst;
  struct fib_lookup_result res = {};
  int err = __fib_lookup(&init_net, &fl, &res, FIB_LOOKUP_NOREF);
  return err ? (s64)err : (s64)res.table->id;
}

rule_req rule(u8 action, s64 prio, s64 table, __be32 dst = 0, u8 dst_len = 0) {
  return {action, prio, table, -1, nullptr, 0, 0, dst_len, dst, -1};
}
int add(const rule_req &r, const char **msg = nullptr) { return rule_request(RTM_NEWRULE, AF_INET_FAMILY, r, msg); }
int del(const rule_req &r) { return rule_request(RTM_DELRULE, AF_INET_FAMILY, r); }

void t_rules(struct ktest *t) {
  // Only the default rules: local, main, default, then nothing.
  KT_EXPECT_FALSE(t, fib4_has_custom_rules(&init_net));
  KT_ASSERT_EQ(t, route(RT_TABLE_LOCAL, ip(10, 9, 9, 9), 32), 0);
  KT_ASSERT_EQ(t, route(RT_TABLE_DEFAULT, ip(198, 51, 100, 0), 24), 0);
  KT_ASSERT_EQ(t, route(RT_TABLE_MAIN, ip(198, 51, 0, 0), 16), 0);
  KT_ASSERT_EQ(t, route(RT_TABLE_DEFAULT, ip(198, 52, 0, 0), 16), 0);
  struct fib_table *main = fib_table_find(&init_net, RT_TABLE_MAIN);
  KT_EXPECT_TRUE(t, fib_table_find(&init_net, RT_TABLE_LOCAL)->trie == main->trie);
  // Split, the local table keeps its own routes only.
  KT_ASSERT_EQ(t, fib_tables_split(&init_net), 0);
  KT_EXPECT_TRUE(t, fib_table_find(&init_net, RT_TABLE_LOCAL)->trie != main->trie);
  KT_EXPECT_EQ(t, fib_tables_split(&init_net), 0);
  struct {
    __be32 dst;
    s64 want;
  } defaults[] = {
      {ip(10, 9, 9, 9), RT_TABLE_LOCAL},
      {ip(198, 51, 7, 7), RT_TABLE_MAIN},
      {ip(198, 51, 100, 7), RT_TABLE_MAIN},  // main's /16 comes first
      {ip(198, 52, 0, 1), RT_TABLE_DEFAULT},
      {ip(203, 0, 113, 7), -ENETUNREACH},
  };
  for (auto &c : defaults) KT_EXPECT_EQ(t, lookup(c.dst), c.want);

  const char *msg = nullptr;
  rule_req tos = rule(FR_ACT_TO_TBL, 10, 5);
  tos.tos = 0x03;
  KT_EXPECT_EQ(t, add(tos, &msg), -EINVAL);
  KT_EXPECT_STREQ(t, msg, "Invalid tos");

  // Refusing rules for two destinations.
  KT_EXPECT_EQ(t, add(rule(FR_ACT_UNREACHABLE, 10, 0, ip(203, 0, 113, 0), 24)), 0);
  KT_EXPECT_EQ(t, add(rule(FR_ACT_PROHIBIT, 11, 0, ip(192, 0, 2, 0), 24)), 0);
  KT_EXPECT_TRUE(t, fib4_has_custom_rules(&init_net));
  KT_EXPECT_EQ(t, lookup(ip(203, 0, 113, 7)), -ENETUNREACH);
  KT_EXPECT_EQ(t, lookup(ip(192, 0, 2, 7)), -EACCES);
  KT_EXPECT_EQ(t, lookup(ip(10, 9, 9, 9)), RT_TABLE_LOCAL);  // the local routes moved with their table

  // No table given: the first id without one; its default route is suppressed, its /24 is not.
  KT_EXPECT_TRUE(t, fib_table_find(&init_net, 1) == nullptr);
  rule_req sup = rule(FR_ACT_TO_TBL, 20, 0);
  sup.suppress_prefixlen = 0;
  KT_EXPECT_EQ(t, add(sup), 0);
  KT_EXPECT_TRUE(t, fib_table_find(&init_net, 1) != nullptr);
  KT_ASSERT_EQ(t, route(1, 0, 0), 0);
  KT_ASSERT_EQ(t, route(1, ip(198, 51, 100, 0), 24), 0);
  KT_EXPECT_EQ(t, lookup(ip(198, 51, 7, 7)), RT_TABLE_MAIN);
  KT_EXPECT_EQ(t, lookup(ip(198, 51, 100, 7)), 1);

  // Every custom rule goes: the tables stay split and lookups keep using the rules.
  KT_EXPECT_EQ(t, del(rule(FR_ACT_UNREACHABLE, 10, -1)), 0);
  KT_EXPECT_EQ(t, del(rule(FR_ACT_PROHIBIT, 11, -1)), 0);
  KT_EXPECT_EQ(t, del(rule(FR_ACT_TO_TBL, 20, 1)), 0);
  KT_EXPECT_EQ(t, lookup(ip(203, 0, 113, 7)), -ENETUNREACH);
  KT_EXPECT_EQ(t, lookup(ip(198, 51, 100, 7)), RT_TABLE_MAIN);
  KT_EXPECT_TRUE(t, fib_table_find(&init_net, RT_TABLE_LOCAL)->trie != main->trie);
  KT_EXPECT_TRUE(t, fib4_has_custom_rules(&init_net));

  // With rules of its own the namespace's sources are judged by the full
  // check: a source the tables call local is refused, though no address has it.
  struct fib_route_config lc = {};
  lc.type = RTN_LOCAL;
  lc.scope = RT_SCOPE_HOST;
  lc.oif = 1;
  lc.table = RT_TABLE_LOCAL;
  lc.net = &init_net;
  const char *lmsg = nullptr;
  rtnl_lock();
  struct fib_info *lfi = fib_info_build(&lc, &lmsg);
  KT_ASSERT_TRUE(t, !IS_ERR(lfi));
  struct fib_route_request lreq = {ip(10, 9, 9, 10), 32, 0, RTN_LOCAL, NLM_F_CREATE_FLAG, lfi};
  KT_EXPECT_EQ(t, fib_table_add_route(fib_table_find(&init_net, RT_TABLE_LOCAL), &lreq, &lmsg), 0);
  rtnl_unlock();
  struct net_device *lo = init_net.loopback_dev;
  struct in_device *in_lo = __in_dev_get_rtnl(lo);
  KT_ASSERT_TRUE(t, in_lo != nullptr);
  in_lo->cnf.data[8 - 1] = 0;  // rp_filter
  u32 itag = 0;
  KT_EXPECT_EQ(t, fib_source_check(nullptr, ip(10, 9, 9, 10), ip(10, 9, 9, 9), 0, 0, lo, in_lo, &itag), -EINVAL);
}

// A rule that selects by port sends the source check's way back where the
// packet's ports say: the sender's port is the flow's destination port.
void t_source_check_ports(struct ktest *t) {
  struct net_device *x = ipv4_test::device_with_address(ip(10, 77, 0, 1), 24);
  KT_ASSERT_TRUE(t, x != nullptr);
  struct in_device *in_x = __in_dev_get_rtnl(x);
  const __be32 sender = ip(203, 0, 113, 9);
  // The way back to the sender through x, in table 300 only.
  struct fib_route_config c = {};
  c.type = RTN_UNICAST;
  c.scope = RT_SCOPE_LINK;
  c.oif = x->ifindex;
  c.table = 300;
  c.net = &init_net;
  const char *msg = nullptr;
  rtnl_lock();
  struct fib_info *fi = fib_info_build(&c, &msg);
  KT_ASSERT_TRUE(t, !IS_ERR(fi));
  struct fib_route_request req = {sender, 32, 0, RTN_UNICAST, NLM_F_CREATE_FLAG, fi};
  KT_EXPECT_EQ(t, fib_table_add_route(fib_new_table(&init_net, 300), &req, &msg), 0);
  rtnl_unlock();
  // Flows to destination port 7777 use table 300.
  struct skbuff *rq = alloc_skb(512, GFP_KERNEL);
  struct nlmsg_header *nlh = nlmsg_put(rq, 0, 1, RTM_NEWRULE, sizeof(struct fib_rule_hdr), NLM_F_REQUEST);
  auto *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
  memset(frh, 0, sizeof(*frh));
  frh->family = AF_INET_FAMILY;
  frh->action = FR_ACT_TO_TBL;
  nla_put_u32(rq, FRA_PRIORITY, 30);
  nla_put_u32(rq, FRA_TABLE, 300);
  const struct fib_rule_port_range port = {7777, 7777};
  nla_put(rq, FRA_DPORT_RANGE, sizeof(port), &port);
  KT_ASSERT_EQ(t, rule_request_send(RTM_NEWRULE, rq, nlh, nullptr), 0);
  KT_EXPECT_TRUE(t, fib4_rules_need_dissection(&init_net));
  // A UDP datagram from the sender's port 7777 to port 5000, under strict reverse-path filtering.
  ipv4_test::packet_shape shape;
  shape.saddr = sender;
  shape.daddr = ip(10, 77, 0, 1);
  shape.protocol = 17;
  struct skbuff *skb = ipv4_test::ipv4_packet(x, shape);
  KT_ASSERT_TRUE(t, skb != nullptr);
  const u16 ports[2] = {__builtin_bswap16(7777), __builtin_bswap16(5000)};
  memcpy(skb->data + 20, ports, sizeof(ports));
  in_x->cnf.data[8 - 1] = 1;  // rp_filter: strict
  u32 itag = 0;
  KT_EXPECT_EQ(t, fib_source_check(skb, sender, ip(10, 77, 0, 1), 0, 0, x, in_x, &itag), 1);
  in_x->cnf.data[8 - 1] = 0;
  kfree_skb(skb);
  dev_test::tst_destroy(x);
}

// The source check's class tag: the route's nexthop has no class id, so
// the class of the rule that chose the table takes its place (its "to" half
// above, its "from" half below).
void t_source_check_class(struct ktest *t) {
  struct net_device *x = ipv4_test::device_with_address(ip(10, 78, 0, 1), 24);
  KT_ASSERT_TRUE(t, x != nullptr);
  struct in_device *in_x = __in_dev_get_rtnl(x);
  struct skbuff *rq = alloc_skb(512, GFP_KERNEL);
  struct nlmsg_header *nlh = nlmsg_put(rq, 0, 1, RTM_NEWRULE, sizeof(struct fib_rule_hdr), NLM_F_REQUEST);
  auto *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
  memset(frh, 0, sizeof(*frh));
  frh->family = AF_INET_FAMILY;
  frh->action = FR_ACT_TO_TBL;
  nla_put_u32(rq, FRA_PRIORITY, 40);
  nla_put_u32(rq, FRA_TABLE, RT_TABLE_MAIN);
  nla_put_u32(rq, FRA_FLOW, (7u << 16) | 5);  // from realm 7 to realm 5
  KT_ASSERT_EQ(t, rule_request_send(RTM_NEWRULE, rq, nlh, nullptr), 0);
  u32 itag = 0xdeadbeef;
  rcu_read_lock();
  KT_EXPECT_EQ(t, fib_source_check(nullptr, ip(10, 78, 0, 9), ip(10, 78, 0, 1), 0, 0, x, in_x, &itag), 1);
  rcu_read_unlock();
  KT_EXPECT_EQ(t, itag, (5u << 16) | 7u);
  rule_req r = rule(FR_ACT_TO_TBL, 40, RT_TABLE_MAIN);
  KT_EXPECT_EQ(t, del(r), 0);
  dev_test::tst_destroy(x);
}

// The source check's class tag: the way back's realm (its nexthop's, else
// the rule's destination realm) in the upper half, the rule's source realm in
// the lower.
void t_source_check_class_tag(struct ktest *t) {
  struct net_device *x = ipv4_test::device_with_address(ip(10, 78, 0, 1), 24);
  KT_ASSERT_TRUE(t, x != nullptr);
  struct in_device *in_x = __in_dev_get_rtnl(x);
  const struct {
    __be32 sender;
    u32 table, prio, nexthop_class, rule_class, want;
  } cases[] = {
      {ip(203, 0, 113, 77), 301, 31, 0, 0x00050007, 0x00070005},  // the rule's realms only
      {ip(203, 0, 113, 78), 302, 32, 0x0009, 0x00050007, 0x00090005},  // the nexthop's realm wins
      {ip(203, 0, 113, 79), 303, 33, 0x0009, 0, 0x00090000},  // no realm from the rule
  };
  for (auto &k : cases) {
    struct fib_route_config c = {};
    c.type = RTN_UNICAST;
    c.scope = RT_SCOPE_LINK;
    c.oif = x->ifindex;
    c.table = k.table;
    c.flow = k.nexthop_class;
    c.net = &init_net;
    const char *msg = nullptr;
    rtnl_lock();
    struct fib_info *fi = fib_info_build(&c, &msg);
    KT_ASSERT_TRUE(t, !IS_ERR(fi));
    struct fib_route_request req = {k.sender, 32, 0, RTN_UNICAST, NLM_F_CREATE_FLAG, fi};
    KT_EXPECT_EQ(t, fib_table_add_route(fib_new_table(&init_net, k.table), &req, &msg), 0);
    rtnl_unlock();
    // The way back to the sender is looked up in the rule's table.
    struct skbuff *rq = alloc_skb(512, GFP_KERNEL);
    struct nlmsg_header *nlh = nlmsg_put(rq, 0, 1, RTM_NEWRULE, sizeof(struct fib_rule_hdr), NLM_F_REQUEST);
    auto *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
    memset(frh, 0, sizeof(*frh));
    frh->family = AF_INET_FAMILY;
    frh->action = FR_ACT_TO_TBL;
    frh->dst_len = 32;
    nla_put(rq, FRA_DST, 4, &k.sender);
    nla_put_u32(rq, FRA_PRIORITY, k.prio);
    nla_put_u32(rq, FRA_TABLE, k.table);
    if (k.rule_class) nla_put_u32(rq, FRA_FLOW, k.rule_class);
    KT_ASSERT_EQ(t, rule_request_send(RTM_NEWRULE, rq, nlh, nullptr), 0);
    in_x->cnf.data[8 - 1] = 2;  // rp_filter: loose, so that the full check runs
    u32 itag = 0xdeadbeef;
    KT_EXPECT_EQ(t, fib_source_check(nullptr, k.sender, ip(10, 78, 0, 1), 0, 0, x, in_x, &itag), 1);
    KT_EXPECT_EQ(t, itag, k.want);
    in_x->cnf.data[8 - 1] = 0;
  }
  dev_test::tst_destroy(x);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_rules),
    KTEST_CASE(t_source_check_ports),
    KTEST_CASE(t_source_check_class),
    KTEST_CASE(t_source_check_class_tag),
};

} // namespace

KTEST_SUITE(fib_rules4, cases);
