// The rule engine with a test family whose action answers with the rule's
// table: priorities and insertion order, automatic priorities, goto (forward
// only, unresolved until its target comes, moved when the target goes),
// no-op and inverted rules, device tracking by name across unregister and
// register, and the FIB notifier replay with its sequence check.
#include "net/fib_notifier.h"
#include "net/fib_rules.h"
#include "net/ip_tunnels.h"
#include "net/net_namespace.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "net/socket.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"
#include "dev_fixture.h"
#include "rule_request.h"

namespace {

constexpr int TEST_FAMILY = 43;
constexpr u32 NO_TABLE = 999;  // the action finds no such table: the walk goes on

int t_match(struct fib_rule *, const struct fib_rule_flow *, int) { return 1; }
int t_action(struct fib_rule *rule, const struct fib_rule_flow *, int, struct fib_lookup_arg *arg) {
  if (rule->table == NO_TABLE) return -EAGAIN;
  *(u32 *)arg->result = rule->table;
  return 0;
}
int t_configure(struct fib_rule *, struct skbuff *, struct fib_rule_hdr *, struct nlattr **,
                struct netlink_extended_ack *) {
  return 0;
}
int t_compare(struct fib_rule *, struct fib_rule_hdr *, struct nlattr **) { return 1; }
int t_fill(struct fib_rule *, struct skbuff *, struct fib_rule_hdr *) { return 0; }

const struct fib_rules_ops test_template = {
    .family = TEST_FAMILY, .rule_size = sizeof(struct fib_rule), .addr_size = 4,
    .action = t_action, .match = t_match, .configure = t_configure, .compare = t_compare, .fill = t_fill,
    .nlgroup = 0, .policy = fib_rule_policy,
};

// A set with the usual three kernel rules (tables 255, 254, 253).
struct fib_rules_ops *test_set() {
  struct fib_rules_ops *ops = fib_rules_register(&test_template, &init_net);
  if (IS_ERR(ops)) return nullptr;
  fib_default_rule_add(ops, 0, 255, 0);
  fib_default_rule_add(ops, 32766, 254, 0);
  fib_default_rule_add(ops, 32767, 253, 0);
  return ops;
}

int add(const rule_req &r, const char **msg = nullptr) { return rule_request(RTM_NEWRULE, TEST_FAMILY, r, msg); }
int del(const rule_req &r) { return rule_request(RTM_DELRULE, TEST_FAMILY, r); }

rule_req to_table(s64 prio, u32 table) { return {FR_ACT_TO_TBL, prio, table, -1, nullptr, 0, 0, 0, 0, -1}; }

// The table the walk ends in, or the lookup's error.
s64 lookup(struct fib_rules_ops *ops, int iif = 0) {
  struct fib_rule_flow fl = {iif, 0, 0, 0, 0};
  u32 table = 0;
  struct fib_lookup_arg arg = {};
  arg.result = &table;
  arg.flags = FIB_LOOKUP_NOREF_RULE;
  int err = fib_rules_lookup(ops, &fl, 0, &arg);
  return err ? (s64)err : (s64)table;
}

// The rules' tables in list order.
unsigned int tables(struct fib_rules_ops *ops, u32 *out, unsigned int max) {
  unsigned int n = 0;
  struct fib_rule *r;
  list_for_each_entry(r, &ops->rules_list, list) if (n < max) out[n++] = r->table;
  return n;
}
struct fib_rule *rule_of_table(struct fib_rules_ops *ops, u32 table) {
  struct fib_rule *r;
  list_for_each_entry(r, &ops->rules_list, list) if (r->table == table) return r;
  return nullptr;
}

void done(struct fib_rules_ops *ops) {
  rtnl_lock();
  fib_rules_unregister(ops);
  rtnl_unlock();
}

void t_priorities(struct ktest *t) {
  struct fib_rules_ops *ops = test_set();
  KT_ASSERT_TRUE(t, ops != nullptr);
  KT_EXPECT_TRUE(t, IS_ERR(fib_rules_register(&test_template, &init_net)));  // one set per family
  const u32 same[] = {1, 2, 3};
  for (u32 tb : same) KT_EXPECT_EQ(t, add(to_table(100, tb)), 0);
  // Without a priority: one below the second rule.
  KT_EXPECT_EQ(t, add(to_table(-1, 4)), 0);
  KT_EXPECT_EQ(t, rule_of_table(ops, 4)->pref, 99u);
  u32 got[8];
  const u32 want[] = {255, 4, 1, 2, 3, 254, 253};
  KT_ASSERT_EQ(t, tables(ops, got, 8), 7u);
  for (unsigned int i = 0; i < 7; i++) KT_EXPECT_EQ(t, got[i], want[i]);
  KT_EXPECT_EQ(t, lookup(ops), 255);
  // Delete by priority and table; a second delete finds nothing; permanent rules stay.
  KT_EXPECT_EQ(t, del(to_table(100, 2)), 0);
  KT_EXPECT_EQ(t, del(to_table(100, 2)), -ENOENT);
  rule_req perm = to_table(300, 7);
  perm.flags = FIB_RULE_PERMANENT;
  KT_EXPECT_EQ(t, add(perm), 0);
  KT_EXPECT_EQ(t, del(to_table(300, 7)), -EPERM);
  done(ops);
}

void t_goto_and_nop(struct ktest *t) {
  struct fib_rules_ops *ops = test_set();
  KT_ASSERT_TRUE(t, ops != nullptr);
  const char *msg = nullptr;
  struct {
    rule_req req;
    int err;
    const char *msg;
  } refused[] = {
      {{FR_ACT_GOTO, 200, -1, 100, nullptr, 0, 0, 0, 0, -1}, -EINVAL, "Backward goto not supported"},
      {{FR_ACT_GOTO, 200, -1, 200, nullptr, 0, 0, 0, 0, -1}, -EINVAL, "Backward goto not supported"},
      {{FR_ACT_GOTO, 200, -1, -1, nullptr, 0, 0, 0, 0, -1}, -EINVAL, "Missing goto target for action goto"},
      {{FR_ACT_TO_TBL, 200, 5, 300, nullptr, 0, 0, 0, 0, -1}, -EINVAL, "Unexpected goto"},
  };
  for (auto &c : refused) {
    KT_EXPECT_EQ(t, add(c.req, &msg), c.err);
    KT_EXPECT_STREQ(t, msg, c.msg);
  }
  // The local rule at 0 would decide everything: make it step aside.
  rule_of_table(ops, 255)->table = NO_TABLE;
  KT_EXPECT_EQ(t, add({FR_ACT_NOP, 5, -1, -1, nullptr, 0, 0, 0, 0, -1}), 0);
  KT_EXPECT_EQ(t, add({FR_ACT_GOTO, 10, -1, 50, nullptr, 0, 0, 0, 0, -1}), 0);
  KT_EXPECT_EQ(t, add(to_table(20, 7)), 0);
  // Unresolved: the goto is passed over.
  KT_EXPECT_EQ(t, ops->unresolved_rules, 1);
  KT_EXPECT_EQ(t, lookup(ops), 7);
  KT_EXPECT_EQ(t, add(to_table(50, 5)), 0);
  KT_EXPECT_EQ(t, ops->unresolved_rules, 0);
  KT_EXPECT_EQ(t, lookup(ops), 5);  // jumps over priority 20
  // The target goes: the goto moves to the next rule of its priority, then waits again.
  KT_EXPECT_EQ(t, add(to_table(50, 6)), 0);
  KT_EXPECT_EQ(t, del(to_table(50, 5)), 0);
  KT_EXPECT_EQ(t, lookup(ops), 6);
  KT_EXPECT_EQ(t, del(to_table(50, 6)), 0);
  KT_EXPECT_EQ(t, ops->unresolved_rules, 1);
  KT_EXPECT_EQ(t, lookup(ops), 7);
  // A target at the end of the walk that does not decide: the walk ends there without an answer.
  KT_EXPECT_EQ(t, add(to_table(50, NO_TABLE)), 0);
  KT_EXPECT_EQ(t, del(to_table(20, 7)), 0);
  KT_EXPECT_EQ(t, lookup(ops), 254);
  done(ops);
}

void t_invert_and_empty(struct ktest *t) {
  struct fib_rules_ops *ops = fib_rules_register(&test_template, &init_net);
  KT_ASSERT_TRUE(t, !IS_ERR(ops));
  KT_EXPECT_EQ(t, lookup(ops), -ESRCH);
  rule_req inv = to_table(10, 8);
  inv.flags = FIB_RULE_INVERT;
  KT_EXPECT_EQ(t, add(inv), 0);
  KT_EXPECT_EQ(t, lookup(ops), -ESRCH);  // no selectors, inverted: never matches
  KT_EXPECT_EQ(t, add(to_table(20, NO_TABLE)), 0);
  KT_EXPECT_EQ(t, lookup(ops), -ESRCH);
  done(ops);
}

void t_device_by_name(struct ktest *t) {
  struct fib_rules_ops *ops = test_set();
  KT_ASSERT_TRUE(t, ops != nullptr);
  rule_of_table(ops, 255)->table = NO_TABLE;
  KT_EXPECT_EQ(t, add({FR_ACT_TO_TBL, 10, 9, -1, "rtst7", 0, 0, 0, 0, -1}), 0);
  struct fib_rule *r = rule_of_table(ops, 9);
  KT_EXPECT_EQ(t, r->iifindex, -1);
  KT_EXPECT_EQ(t, lookup(ops, 5), 254);
  struct net_device *dev = dev_test::tst_create("rtst7");
  KT_ASSERT_TRUE(t, dev != nullptr);
  int ifindex = dev->ifindex;
  KT_EXPECT_EQ(t, r->iifindex, ifindex);
  KT_EXPECT_EQ(t, lookup(ops, ifindex), 9);
  KT_EXPECT_EQ(t, lookup(ops, ifindex + 1), 254);
  dev_test::tst_destroy(dev);
  KT_EXPECT_EQ(t, r->iifindex, -1);
  KT_EXPECT_EQ(t, lookup(ops, ifindex), 254);
  dev = dev_test::tst_create("rtst7");
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_EXPECT_EQ(t, r->iifindex, dev->ifindex);
  dev_test::tst_destroy(dev);
  done(ops);
}

// ---- the notifier replay -----------------------------------------------------------------------------

unsigned int seq_value, dumps, changes_left, failures, events;
int dump_error;
unsigned int t_seq(struct net_namespace *) { return seq_value; }
int t_dump(struct net_namespace *, struct notifier_block *, struct netlink_extended_ack *) {
  dumps++;
  if (changes_left) {
    changes_left--;
    seq_value++;
  }
  return dump_error;
}
const struct fib_notifier_ops notifier_template = {TEST_FAMILY, {}, t_seq, t_dump, nullptr, {}};
int count_event(struct notifier_block *, unsigned long, void *ptr) {
  // The replay of the other families' rules is not counted.
  if (((struct fib_notifier_info *)ptr)->family == TEST_FAMILY) events++;
  return NOTIFY_DONE;
}
struct notifier_block subscriber = {count_event, nullptr, 0};
void failed(struct notifier_block *) { failures++; }

void t_notifier_replay(struct ktest *t) {
  struct fib_notifier_ops *ops = fib_notifier_ops_register(&notifier_template, &init_net);
  KT_ASSERT_TRUE(t, !IS_ERR(ops));
  KT_EXPECT_EQ(t, PTR_ERR(fib_notifier_ops_register(&notifier_template, &init_net)), -EEXIST);
  struct fib_notifier_info info = {TEST_FAMILY, nullptr};
  struct {
    unsigned int changes;
    int dump_error;
    int result;
    unsigned int dumps, failures;
  } cases[] = {
      {0, 0, 0, 1, 0},             // a stable state: one replay
      {2, 0, 0, 3, 2},             // changes during two replays: the third holds
      {100, 0, -EBUSY, 5, 5},      // changes during every replay: five tries
      {0, -EIO, -EIO, 1, 0},       // a replay error is returned at once
  };
  for (auto &c : cases) {
    dumps = failures = events = 0;
    changes_left = c.changes;
    dump_error = c.dump_error;
    KT_EXPECT_EQ(t, register_fib_notifier(&init_net, &subscriber, failed, nullptr), c.result);
    KT_EXPECT_EQ(t, dumps, c.dumps);
    KT_EXPECT_EQ(t, failures, c.failures);
    // Subscribed only on success.
    call_fib_notifiers(&init_net, FIB_EVENT_RULE_ADD, &info);
    KT_EXPECT_EQ(t, events, (c.result ? 0u : 1u));
    if (!c.result) KT_EXPECT_EQ(t, unregister_fib_notifier(&init_net, &subscriber), 0);
  }
  dump_error = 0;
  changes_left = 0;
  fib_notifier_ops_unregister(ops);
}

// Rule changes reach subscribers, and the rule replay sends every rule of the family.
unsigned int rule_adds, rule_dels;
int count_rule_event(struct notifier_block *, unsigned long event, void *ptr) {
  auto *info = (struct fib_notifier_info *)ptr;
  if (info->family != TEST_FAMILY) return NOTIFY_DONE;
  if (event == FIB_EVENT_RULE_ADD) rule_adds++;
  if (event == FIB_EVENT_RULE_DEL) rule_dels++;
  return NOTIFY_DONE;
}
struct notifier_block rule_subscriber = {count_rule_event, nullptr, 0};

void t_rule_events(struct ktest *t) {
  struct fib_rules_ops *ops = test_set();
  KT_ASSERT_TRUE(t, ops != nullptr);
  rule_adds = rule_dels = 0;
  KT_EXPECT_EQ(t, fib_rules_dump(&init_net, &rule_subscriber, TEST_FAMILY, nullptr), 0);
  KT_EXPECT_EQ(t, rule_adds, 3u);
  KT_EXPECT_EQ(t, fib_rules_dump(&init_net, &rule_subscriber, TEST_FAMILY + 1, nullptr), -EAFNOSUPPORT);
  KT_ASSERT_EQ(t, register_fib_notifier(&init_net, &rule_subscriber, nullptr, nullptr), 0);
  rtnl_lock();
  unsigned int seq = fib_rules_seq_read(&init_net, TEST_FAMILY);
  rtnl_unlock();
  rule_adds = 0;
  KT_EXPECT_EQ(t, add(to_table(10, 3)), 0);
  KT_EXPECT_EQ(t, del(to_table(10, 3)), 0);
  KT_EXPECT_EQ(t, rule_adds, 1u);
  KT_EXPECT_EQ(t, rule_dels, 1u);
  rtnl_lock();
  KT_EXPECT_EQ(t, fib_rules_seq_read(&init_net, TEST_FAMILY), seq + 2);
  rtnl_unlock();
  unregister_fib_notifier(&init_net, &rule_subscriber);
  done(ops);
}

// A request with a tunnel id: its rule needs the tunnel metadata of received
// packets while it exists.
int tun_id_request(int type, u32 prio, u64 tun_id) {
  struct skbuff *skb = alloc_skb(512, GFP_KERNEL);
  struct nlmsg_header *nlh = nlmsg_put(skb, 0, 1, type, sizeof(struct fib_rule_hdr), NLM_F_REQUEST);
  auto *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
  memset(frh, 0, sizeof(*frh));
  frh->family = TEST_FAMILY;
  frh->action = FR_ACT_TO_TBL;
  nla_put_u32(skb, FRA_PRIORITY, prio);
  nla_put_u32(skb, FRA_TABLE, 9);
  nla_put_u64_64bit(skb, FRA_TUN_ID, tun_id, FRA_PAD);
  return rule_request_send(type, skb, nlh, nullptr);
}

void t_tunnel_id_metadata(struct ktest *t) {
  struct fib_rules_ops *ops = test_set();
  KT_ASSERT_TRUE(t, ops != nullptr);
  int users = atomic_read(&ip_tunnel_metadata_cnt.enabled);
  KT_EXPECT_EQ(t, tun_id_request(RTM_NEWRULE, 40, 0x0500000000000000ull), 0);
  KT_EXPECT_EQ(t, atomic_read(&ip_tunnel_metadata_cnt.enabled), users + 1);
  KT_EXPECT_TRUE(t, ip_tunnel_collect_metadata());
  // A rule without one changes nothing.
  KT_EXPECT_EQ(t, add(to_table(41, 3)), 0);
  KT_EXPECT_EQ(t, del(to_table(41, 3)), 0);
  KT_EXPECT_EQ(t, atomic_read(&ip_tunnel_metadata_cnt.enabled), users + 1);
  KT_EXPECT_EQ(t, tun_id_request(RTM_DELRULE, 40, 0x0500000000000000ull), 0);
  KT_EXPECT_EQ(t, atomic_read(&ip_tunnel_metadata_cnt.enabled), users);
  done(ops);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_priorities),     KTEST_CASE(t_goto_and_nop),     KTEST_CASE(t_invert_and_empty),
    KTEST_CASE(t_device_by_name), KTEST_CASE(t_notifier_replay),  KTEST_CASE(t_rule_events),
    KTEST_CASE(t_tunnel_id_metadata),
};

} // namespace

KTEST_SUITE(fib_rules, cases);
