// Actions: the verdicts of an action list (plain codes, pipe, repeat,
// jumps, goto chain), the check of configured verdicts, index tables and
// the actions that filters bind, through the gact and matchall test kinds.
#include "net/act_api.h"
#include "net/netdevice.h"
#include "nolvo/module.h"
#include "net/net_namespace.h"
#include "net/netlink.h"
#include "net/qdisc.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/kmod.h"
#include "nolvo/ktest.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "tc_fixtures.h"
#include "test_dev.h"

namespace {

// A scripted action: answers verdicts[i] on its i-th call (the last one
// from then on) and counts its calls.
struct script_action {
  struct tc_action common;
  int verdicts[4];
  int nverdicts;
  int calls;
};

int script_act(struct skbuff *skb, const struct tc_action *a, struct tcf_result *res) {
  struct script_action *s = (struct script_action *)a;
  int i = s->calls < s->nverdicts ? s->calls : s->nverdicts - 1;
  s->calls++;
  return s->verdicts[i];
}
int script_dump(struct skbuff *skb, struct tc_action *a, int bind, int ref) { return 1; }
int script_lookup(struct net_namespace *net, struct tc_action **a, u32 index) { return 0; }
int script_init(struct net_namespace *net, struct nlattr *nla, struct nlattr *est, struct tc_action **a, bool ovr,
                bool bind, bool rtnl_held, struct tcf_proto *tp, u32 flags, struct netlink_extended_ack *extack) {
  return -EINVAL;
}
int script_walk(struct net_namespace *net, struct skbuff *skb, struct netlink_dump_cb *cb, int type,
                const struct tc_action_kind *kind, struct netlink_extended_ack *extack) {
  return 0;
}
struct tc_action_kind script_kind = {.kind = "ktscript", .id = 900, .size = sizeof(struct script_action),
                                     .act = script_act, .dump = script_dump, .lookup = script_lookup,
                                     .init = script_init, .walk = script_walk};

struct skbuff *packet() {
  struct skbuff *skb = alloc_skb(128, GFP_KERNEL);
  memset(skb_put(skb, 60), 0, 60);
  return skb;
}

// The result of running actions answering these verdicts (each one fixed),
// with the calls each action got.
struct exec_row {
  int verdicts[3];
  int n;
  int result;
  int calls[3];
};

void t_verdict_table(struct ktest *t) {
  constexpr int J = TC_ACT_JUMP;
  static const struct exec_row rows[] = {
      {{TC_ACT_UNSPEC}, 1, TC_ACT_UNSPEC, {1}},
      {{TC_ACT_OK}, 1, TC_ACT_OK, {1}},
      {{TC_ACT_RECLASSIFY}, 1, TC_ACT_RECLASSIFY, {1}},
      {{TC_ACT_SHOT}, 1, TC_ACT_SHOT, {1}},
      {{TC_ACT_PIPE}, 1, TC_ACT_PIPE, {1}},
      {{TC_ACT_STOLEN}, 1, TC_ACT_STOLEN, {1}},
      {{TC_ACT_QUEUED}, 1, TC_ACT_QUEUED, {1}},
      // An action that keeps asking to repeat is called 32 times, then the
      // list ends with ok.
      {{TC_ACT_REPEAT}, 1, TC_ACT_OK, {32}},
      {{TC_ACT_REDIRECT}, 1, TC_ACT_REDIRECT, {1}},
      {{TC_ACT_TRAP}, 1, TC_ACT_TRAP, {1}},
      // Pipe goes on; anything else ends the list.
      {{TC_ACT_PIPE, TC_ACT_SHOT, TC_ACT_OK}, 3, TC_ACT_SHOT, {1, 1, 0}},
      {{TC_ACT_OK, TC_ACT_SHOT}, 2, TC_ACT_OK, {1, 0}},
      // Jumps from the first action: n = 2 runs the third, n = 3 skips all
      // and returns the jump, n = 4 and n = 0 end with ok.
      {{J + 2, TC_ACT_SHOT, TC_ACT_STOLEN}, 3, TC_ACT_STOLEN, {1, 0, 1}},
      {{J + 3, TC_ACT_SHOT, TC_ACT_STOLEN}, 3, J + 3, {1, 0, 0}},
      {{J + 4, TC_ACT_SHOT, TC_ACT_STOLEN}, 3, TC_ACT_OK, {1, 0, 0}},
      {{J + 0, TC_ACT_SHOT, TC_ACT_STOLEN}, 3, TC_ACT_OK, {1, 0, 0}},
      // A jump back to the second action runs into the jump budget: 31
      // jumps are followed, the 32nd ends with ok.
      {{TC_ACT_PIPE, J + 1, TC_ACT_SHOT}, 3, TC_ACT_OK, {1, 32, 0}},
      // A goto chain without a chain held drops.
      {{TC_ACT_GOTO_CHAIN + 3}, 1, TC_ACT_SHOT, {1}},
  };
  int k = 0;
  for (const struct exec_row &r : rows) {
    struct script_action acts[3] = {};
    struct tc_action *list[3];
    for (int i = 0; i < r.n; i++) {
      acts[i].common.ops = &script_kind;
      acts[i].verdicts[0] = r.verdicts[i];
      acts[i].nverdicts = 1;
      list[i] = &acts[i].common;
    }
    struct skbuff *skb = packet();
    struct tcf_result res = {};
    int got = tcf_action_exec(skb, list, r.n, &res);
    if (!KT_EXPECT_EQ(t, got, r.result)) ktest_note("row %d", k);
    for (int i = 0; i < r.n; i++)
      if (!KT_EXPECT_EQ(t, acts[i].calls, r.calls[i])) ktest_note("row %d action %d", k, i);
    kfree_skb(skb);
    k++;
  }

  // Repeat twice, then ok: three calls.
  struct script_action rep = {};
  rep.common.ops = &script_kind;
  rep.verdicts[0] = rep.verdicts[1] = TC_ACT_REPEAT;
  rep.verdicts[2] = TC_ACT_STOLEN;
  rep.nverdicts = 3;
  struct tc_action *one = &rep.common;
  struct skbuff *skb = packet();
  struct tcf_result res = {};
  KT_EXPECT_EQ(t, tcf_action_exec(skb, &one, 1, &res), TC_ACT_STOLEN);
  KT_EXPECT_EQ(t, rep.calls, 3);
  // A packet marked to skip classification passes without running actions.
  skb->classify_skip = 1;
  KT_EXPECT_EQ(t, tcf_action_exec(skb, &one, 1, &res), TC_ACT_OK);
  KT_EXPECT_EQ(t, rep.calls, 3);
  KT_EXPECT_EQ(t, skb->classify_skip, 0);
  kfree_skb(skb);
  KT_EXPECT_EQ(t, tcf_action_exec(packet(), nullptr, 0, &res), TC_ACT_OK);
}

struct block_fixture {
  struct net_device *dev;
  struct Qdisc *q;
  struct tcf_block *block;
  struct tcf_proto *list;
  struct tcf_chain *chain0;
  struct tcf_proto tp;
  bool setup(u8 mac) {
    dev = sched_test_dev({.mac_last = mac});
    if (!dev) return false;
    q = qdisc_alloc(netdev_get_tx_queue(dev, 0), &pfifo_qdisc_ops, nullptr);
    q->handle = 0x10000;
    q->parent = TC_H_ROOT;
    if (pfifo_qdisc_ops.init(q, nullptr, nullptr)) return false;
    list = nullptr;
    if (tcf_block_get(&block, &list, q, nullptr)) return false;
    chain0 = tcf_chain_get(block, 0, true, false);
    memset(&tp, 0, sizeof(tp));
    tp.chain = chain0;
    return chain0 != nullptr;
  }
  void teardown() {
    tcf_chain_put(chain0, false, false);
    tcf_block_put(block);
    rtnl_lock();
    qdisc_put(q);
    rtnl_unlock();
    unregister_netdev(dev);
  }
};

void t_check_ctrlact(struct ktest *t) {
  struct block_fixture f;
  KT_ASSERT_TRUE(t, f.setup(0x31));
  static const struct { int verdict; int err; } rows[] = {
      {TC_ACT_UNSPEC, 0}, {TC_ACT_OK, 0}, {TC_ACT_SHOT, 0}, {TC_ACT_REPEAT, 0}, {TC_ACT_TRAP, 0},
      {TC_ACT_JUMP + 5, 0}, {9, -EINVAL}, {-2, -EINVAL}, {(int)0x80000000, -EINVAL}, {0x30000000, -EINVAL},
  };
  for (const auto &r : rows) {
    struct tcf_chain *c = nullptr;
    KT_EXPECT_EQ(t, tcf_action_check_ctrlact(r.verdict, &f.tp, &c, nullptr), r.err);
    KT_EXPECT_TRUE(t, c == nullptr);
  }
  struct netlink_extended_ack ack = {};
  struct tcf_chain *c = nullptr;
  KT_EXPECT_EQ(t, tcf_action_check_ctrlact(TC_ACT_GOTO_CHAIN + 7, nullptr, &c, &ack), -EINVAL);
  KT_EXPECT_STREQ(t, ack.msg, "can't goto NULL proto/chain");
  ack = {};
  KT_EXPECT_EQ(t, tcf_action_check_ctrlact(9, nullptr, &c, &ack), -EINVAL);
  KT_EXPECT_STREQ(t, ack.msg, "invalid control action");

  // A goto chain creates the chain held by the action; running the action
  // continues at the chain's first instance.
  KT_ASSERT_EQ(t, tcf_action_check_ctrlact(TC_ACT_GOTO_CHAIN + 7, &f.tp, &c, nullptr), 0);
  KT_ASSERT_TRUE(t, c != nullptr);
  KT_EXPECT_EQ(t, c->index, 7u);
  KT_EXPECT_EQ(t, c->action_refcnt, 1u);
  struct script_action a = {};
  a.common.ops = &script_kind;
  a.verdicts[0] = TC_ACT_GOTO_CHAIN + 7;
  a.nverdicts = 1;
  KT_EXPECT_TRUE(t, tcf_action_set_ctrlact(&a.common, TC_ACT_GOTO_CHAIN + 7, c) == nullptr);
  struct tc_action *one = &a.common;
  struct tcf_result res = {};
  struct tcf_proto marker = {};
  c->filter_chain = &marker;
  struct skbuff *skb = packet();
  KT_EXPECT_EQ(t, tcf_action_exec(skb, &one, 1, &res), TC_ACT_GOTO_CHAIN + 7);
  KT_EXPECT_TRUE(t, res.goto_tp == &marker);
  c->filter_chain = nullptr;
  kfree_skb(skb);
  tcf_chain_put_by_act(tcf_action_set_ctrlact(&a.common, TC_ACT_OK, nullptr));
  f.teardown();
}

void t_registry(struct ktest *t) {
  struct tc_action_kind missing = script_kind;
  missing.walk = nullptr;
  KT_EXPECT_EQ(t, tcf_register_action(&missing, nullptr), -EINVAL);
  KT_ASSERT_EQ(t, tcf_register_action(&script_kind, nullptr), 0);
  struct tc_action_kind same_id = script_kind, same_name = script_kind;
  strcpy(same_id.kind, "ktother");
  same_name.id = 901;
  KT_EXPECT_EQ(t, tcf_register_action(&same_id, nullptr), -EEXIST);
  KT_EXPECT_EQ(t, tcf_register_action(&same_name, nullptr), -EEXIST);
  const struct tc_action_kind *k = tc_action_kind_lookup("ktscript");
  KT_EXPECT_TRUE(t, k == &script_kind);
  if (k) module_put(k->owner);
  struct netlink_extended_ack ack = {};
  KT_EXPECT_EQ(t, PTR_ERR(tc_action_load_kind("a-name-of-sixteen", nullptr, false, &ack)), -EINVAL);
  KT_EXPECT_STREQ(t, ack.msg, "TC action name too long");
  KT_EXPECT_EQ(t, tcf_unregister_action(&script_kind, nullptr), 0);
  KT_EXPECT_EQ(t, tcf_unregister_action(&script_kind, nullptr), -ENOENT);

  // A kind its module registers: the load asks for "act_ktscript" and
  // answers -11 so that the caller replays; the replay finds it.
  request_module_hook = [](const char *name) {
    if (!strcmp(name, "act_ktscript")) tcf_register_action(&script_kind, nullptr);
    return 0;
  };
  KT_EXPECT_EQ(t, PTR_ERR(tc_action_load_kind("ktscript", nullptr, false, nullptr)), -EAGAIN);
  k = tc_action_load_kind("ktscript", nullptr, false, nullptr);
  KT_EXPECT_TRUE(t, k == &script_kind);
  if (!IS_ERR(k)) module_put(k->owner);
  ack = {};
  KT_EXPECT_EQ(t, PTR_ERR(tc_action_load_kind("ktnone", nullptr, false, &ack)), -ENOENT);
  KT_EXPECT_STREQ(t, ack.msg, "Failed to load TC action module");
  request_module_hook = nullptr;
  tcf_unregister_action(&script_kind, nullptr);
}

void t_index_table(struct ktest *t) {
  struct tcf_idrinfo info;
  tcf_idrinfo_init(&info, &init_net);
  KT_ASSERT_EQ(t, tcf_register_action(&script_kind, nullptr), 0);
  u32 index = 0;
  struct tc_action *a = nullptr;
  // Index 0 in an empty table reserves index 1; a reservation is not found.
  KT_EXPECT_EQ(t, tcf_idr_check_alloc(&info, &index, &a, 0), 0);
  KT_EXPECT_EQ(t, index, 1u);
  KT_EXPECT_EQ(t, tcf_idr_search(&info, &a, 1), 0);
  KT_ASSERT_EQ(t, tcf_idr_create(&info, 1, nullptr, &a, &script_kind, 1, false, 0), 0);
  struct tc_action *list[TCA_ACT_MAX_PRIO] = {a};
  tcf_idr_insert_many(list);
  struct tc_action *b = nullptr;
  KT_EXPECT_EQ(t, tcf_idr_search(&info, &b, 1), 1);
  KT_EXPECT_TRUE(t, b == a);
  KT_EXPECT_EQ(t, tcf_idr_release(b, false), 0);
  // A given index that exists is taken with a reference and a bind.
  u32 again = 1;
  KT_EXPECT_EQ(t, tcf_idr_check_alloc(&info, &again, &b, 1), 1);
  KT_EXPECT_EQ(t, a->tcfa_bindcnt, 2);
  KT_EXPECT_EQ(t, tcf_idr_release(b, true), 0);
  // A plain release of an action a filter holds is refused and keeps it.
  list[0] = a;
  KT_EXPECT_EQ(t, tcf_action_release_array(list, 0), -EPERM);
  KT_EXPECT_EQ(t, tcf_idr_search(&info, &b, 1), 1);
  tcf_idr_release(b, false);
  // Freed only with its last reference.
  KT_EXPECT_EQ(t, tcf_idr_release(a, true), 1);
  KT_EXPECT_EQ(t, tcf_idr_search(&info, &b, 1), 0);
  // The next free index after a reservation is the next number.
  index = 0;
  KT_EXPECT_EQ(t, tcf_idr_check_alloc(&info, &index, &a, 0), 0);
  u32 second = 0;
  KT_EXPECT_EQ(t, tcf_idr_check_alloc(&info, &second, &a, 0), 0);
  KT_EXPECT_EQ(t, second, index + 1);
  tcf_idr_cleanup(&info, index);
  tcf_idr_cleanup(&info, second);
  tcf_idrinfo_destroy(&script_kind, &info);
  tcf_unregister_action(&script_kind, nullptr);
}

// Builds an attribute tree in a scratch buffer.
struct attr_builder {
  struct skbuff *skb;
  attr_builder() : skb(alloc_skb(1024, GFP_KERNEL)) {}
  ~attr_builder() { kfree_skb(skb); }
  struct nlattr *gact_list(u32 index, int verdict) {
    struct nlattr *top = nla_nest_start_noflag(skb, 2);
    struct nlattr *entry = nla_nest_start_noflag(skb, 1);
    nla_put_string(skb, TCA_ACT_KIND, "gact");
    struct nlattr *opts = nla_nest_start_noflag(skb, TCA_ACT_OPTIONS);
    struct tc_gen_parms p = {index, 0, verdict, 0, 0};
    nla_put(skb, GACT_PARMS, sizeof(p), &p);
    nla_nest_end(skb, opts);
    nla_nest_end(skb, entry);
    nla_nest_end(skb, top);
    return top;
  }
};

// An action created on its own and bound by two filters' extensions stays
// after one filter goes, and after both.
void t_shared_action(struct ktest *t) {
  KT_ASSERT_EQ(t, tc_fixtures_register(), 0);
  attr_builder b;
  struct nlattr *list = b.gact_list(9, TC_ACT_SHOT);
  struct tc_action *acts[TCA_ACT_MAX_PRIO] = {};
  int init_res[TCA_ACT_MAX_PRIO] = {};
  size_t size = 0;
  rtnl_lock();
  KT_EXPECT_EQ(t, tcf_action_create_list(&init_net, nullptr, list, nullptr, nullptr, false, false, acts, init_res,
                                         &size, true, nullptr),
               1);
  KT_EXPECT_EQ(t, init_res[0], 1);
  struct tc_action *standalone = acts[0];
  struct tcf_exts e1, e2;
  struct nlattr *tb[MATCHALL_MAX + 1] = {};
  tb[MATCHALL_ACT] = list;
  KT_ASSERT_EQ(t, tcf_exts_init(&e1, &init_net, MATCHALL_ACT, 0), 0);
  KT_ASSERT_EQ(t, tcf_exts_init(&e2, &init_net, MATCHALL_ACT, 0), 0);
  KT_EXPECT_EQ(t, tcf_exts_validate(&init_net, nullptr, tb, nullptr, &e1, false, true, nullptr), 0);
  KT_EXPECT_EQ(t, tcf_exts_validate(&init_net, nullptr, tb, nullptr, &e2, false, true, nullptr), 0);
  KT_EXPECT_TRUE(t, e1.actions[0] == standalone && e2.actions[0] == standalone);
  KT_EXPECT_EQ(t, standalone->tcfa_bindcnt, 2);
  struct skbuff *skb = packet();
  struct tcf_result res = {};
  KT_EXPECT_EQ(t, tcf_exts_exec(skb, &e2, &res), TC_ACT_SHOT);
  kfree_skb(skb);
  tcf_exts_destroy(&e1);
  struct tc_action *found = nullptr;
  KT_EXPECT_EQ(t, tcf_idr_search(gact_fixture_idrinfo(&init_net), &found, 9), 1);
  KT_EXPECT_EQ(t, standalone->tcfa_bindcnt, 1);
  KT_EXPECT_EQ(t, this_cpu_ptr(standalone->cpu_bstats)->packets, 1u);
  KT_EXPECT_EQ(t, this_cpu_ptr(standalone->cpu_qstats)->drops, 1u);
  tcf_idr_release(found, false);
  tcf_exts_destroy(&e2);
  KT_EXPECT_EQ(t, tcf_idr_search(gact_fixture_idrinfo(&init_net), &found, 9), 1);
  KT_EXPECT_EQ(t, standalone->tcfa_bindcnt, 0);
  tcf_idr_release(found, false);
  // The creation reference goes last.
  KT_EXPECT_EQ(t, tcf_idr_release(standalone, false), 1);
  KT_EXPECT_EQ(t, tcf_idr_search(gact_fixture_idrinfo(&init_net), &found, 9), 0);

  // A configured verdict outside the codes is refused and leaves no index.
  attr_builder bad;
  acts[0] = nullptr;
  KT_EXPECT_EQ(t, tcf_action_create_list(&init_net, nullptr, bad.gact_list(4, 0x30000000), nullptr, nullptr, false,
                                         false, acts, init_res, &size, true, nullptr),
               -EINVAL);
  KT_EXPECT_EQ(t, tcf_idr_search(gact_fixture_idrinfo(&init_net), &found, 4), 0);
  rtnl_unlock();
  tc_fixtures_unregister();
}

// Statistics as a filter dumps them: the old form of a single-policer
// action is the 36-byte legacy record alone (attribute 3, nothing in the
// filter's extended-statistics attribute 4); other actions add nothing.  A
// full action dump always carries the hardware counters (member 7).
void t_dump_stats(struct ktest *t) {
  struct script_action s = {};
  s.common.ops = &script_kind;
  s.common.tcfa_bstats.bytes = 1500;
  s.common.tcfa_bstats.packets = 3;
  s.common.tcfa_qstats.drops = 2;
  s.common.tcfa_qstats.overlimits = 1;
  struct tc_action *acts[TCA_ACT_MAX_PRIO] = {&s.common};
  struct tcf_exts e = {};
  e.actions = acts;
  e.nr_actions = 1;
  struct {
    bool compat;
    int len;  // bytes the dump adds
  } rows[] = {{true, (int)nla_total_size(36)}, {false, 0}};
  for (const auto &r : rows) {
    s.common.type = r.compat ? TCA_OLD_COMPAT : 0;
    struct skbuff *skb = alloc_skb(1024, GFP_KERNEL);
    KT_EXPECT_EQ(t, tcf_exts_dump_stats(skb, &e), 0);
    if (!KT_EXPECT_EQ(t, (int)skb->len, r.len)) ktest_note("compat %d", r.compat);
    if (r.compat) {
      struct nlattr *legacy = nla_find((struct nlattr *)skb->data, (int)skb->len, 3);
      KT_EXPECT_TRUE(t, nla_find((struct nlattr *)skb->data, (int)skb->len, 4) == nullptr);
      if (KT_EXPECT_TRUE(t, legacy && nla_len(legacy) == 36)) {
        const u8 *d = (const u8 *)nla_data(legacy);
        u64 bytes;
        u32 packets, drops, overlimits;
        memcpy(&bytes, d, 8);
        memcpy(&packets, d + 8, 4);
        memcpy(&drops, d + 12, 4);
        memcpy(&overlimits, d + 16, 4);
        KT_EXPECT_EQ(t, bytes, 1500ull);
        KT_EXPECT_EQ(t, packets, 3u);
        KT_EXPECT_EQ(t, drops, 2u);
        KT_EXPECT_EQ(t, overlimits, 1u);
      }
    }
    kfree_skb(skb);
  }

  s.common.type = 0;
  struct skbuff *skb = alloc_skb(1024, GFP_KERNEL);
  KT_EXPECT_TRUE(t, tcf_action_dump_1(skb, &s.common, 0, 0) > 0);
  struct nlattr *stats = nla_find((struct nlattr *)skb->data, (int)skb->len, TCA_ACT_STATS);
  if (KT_EXPECT_TRUE(t, stats != nullptr)) {
    KT_EXPECT_TRUE(t, nla_find_nested(stats, 1) != nullptr);
    struct nlattr *hw = nla_find_nested(stats, 7);
    KT_EXPECT_TRUE(t, hw && nla_len(hw) == 12);
  }
  kfree_skb(skb);

  // With per-processor statistics (the default) the counters go to the
  // processors' copies and the dump sums them; flags bit 0 keeps them in
  // the action's own counters.
  struct tcf_idrinfo info;
  tcf_idrinfo_init(&info, &init_net);
  for (u32 flags = 0; flags <= TCA_ACT_FLAGS_NO_PERCPU_STATS; flags++) {
    u32 index = 0;
    struct tc_action *a = nullptr;
    KT_ASSERT_EQ(t, tcf_idr_check_alloc(&info, &index, &a, 0), 0);
    KT_ASSERT_EQ(t, tcf_idr_create_from_flags(&info, index, nullptr, &a, &script_kind, 0, flags), 0);
    KT_EXPECT_EQ(t, a->cpu_bstats != nullptr, flags == 0);
    tcf_action_update_stats(a, 100, 2, 1, true);
    KT_EXPECT_EQ(t, a->tcfa_bstats.packets, flags ? 2u : 0u);
    skb = alloc_skb(1024, GFP_KERNEL);
    KT_EXPECT_TRUE(t, tcf_action_dump_1(skb, a, 0, 0) > 0);
    stats = nla_find((struct nlattr *)skb->data, (int)skb->len, TCA_ACT_STATS);
    KT_ASSERT_TRUE(t, stats != nullptr);
    static const int members[] = {1, 7};
    for (int member : members) {
      struct nlattr *m = nla_find_nested(stats, member);
      u64 bytes = 0;
      u32 packets = 0;
      if (m && nla_len(m) == 12) {
        memcpy(&bytes, nla_data(m), 8);
        memcpy(&packets, (const u8 *)nla_data(m) + 8, 4);
      }
      if (!KT_EXPECT_EQ(t, bytes, 100ull) || !KT_EXPECT_EQ(t, packets, 2u)) ktest_note("flags %u member %d", flags, member);
    }
    struct nlattr *q = nla_find_nested(stats, 3);
    u32 drops = 0;
    if (q && nla_len(q) == 20) memcpy(&drops, (const u8 *)nla_data(q) + 8, 4);
    KT_EXPECT_EQ(t, drops, 1u);
    kfree_skb(skb);
    struct tc_action *one[TCA_ACT_MAX_PRIO] = {a};
    tcf_idr_insert_many(one);
    KT_EXPECT_EQ(t, tcf_idr_release(a, false), 1);
  }
  tcf_idrinfo_destroy(&script_kind, &info);
}

// The generic walker's dump of one kind's table: actions at 1..3 and 5,
// reservations at 4 and 6, 5 last used before the limit.  Word 0 resumes after
// the last position the walk reached, the entries it passed over included;
// an action that did not fit is not consumed; word 1 is set for large dumps.
void t_generic_dump(struct ktest *t) {
  struct tcf_idrinfo info;
  tcf_idrinfo_init(&info, &init_net);
  struct tc_action *acts[7] = {};
  for (u32 i = 1; i <= 6; i++) {
    u32 index = i;
    struct tc_action *a = nullptr;
    KT_ASSERT_EQ(t, tcf_idr_check_alloc(&info, &index, &a, 0), 0);
    if (i == 4 || i == 6) continue;
    KT_ASSERT_EQ(t, tcf_idr_create(&info, i, nullptr, &acts[i], &script_kind, 0, false, 0), 0);
    struct tc_action *one[TCA_ACT_MAX_PRIO] = {acts[i]};
    tcf_idr_insert_many(one);
  }
  unsigned long now = jiffies;
  for (u32 i = 1; i <= 3; i++) acts[i]->tcfa_tm.lastuse = now;
  acts[5]->tcfa_tm.lastuse = now - 20;
  struct {
    long start;      // word 0 on entry
    long since;      // word 3
    long flags;      // word 2
    int room;        // tail room left in the message, 0 = plenty
    int placed;
    long next;       // word 0 after
    long count;      // word 1 after
  } rows[] = {
      {0, 0, 0, 0, 4, 6, 0},
      {0, (long)(now - 10), 0, 0, 3, 6, 0},
      {0, (long)(now - 10), 1, 0, 3, 6, 3},
      {2, 0, 0, 0, 2, 6, 0},
      {5, 0, 0, 0, 0, 6, 0},
      {6, 0, 0, 0, 0, 6, 0},
      // Room for one action: the second is not consumed.
      {0, 0, 0, -1, 1, 1, 0},
  };
  int k = 0;
  for (const auto &r : rows) {
    struct skbuff *skb = alloc_skb(2048, GFP_KERNEL);
    KT_ASSERT_TRUE(t, skb != nullptr);
    int room = r.room;
    if (room < 0) {
      // Measure one action's nest, then leave room for it alone.
      struct netlink_dump_cb probe = {};
      struct skbuff *m = alloc_skb(2048, GFP_KERNEL);
      probe.args[0] = 4;  // only action 5
      tcf_generic_walker(&info, m, &probe, 50, &script_kind, nullptr);
      room = (int)m->len + 8;
      kfree_skb(m);
      skb_put(skb, (unsigned int)(skb_tailroom(skb) - room));
    }
    struct netlink_dump_cb cb = {};
    cb.args[0] = r.start;
    cb.args[2] = r.flags;
    cb.args[3] = r.since;
    int got = tcf_generic_walker(&info, skb, &cb, 50, &script_kind, nullptr);
    if (!KT_EXPECT_EQ(t, got, r.placed)) ktest_note("row %d", k);
    if (!KT_EXPECT_EQ(t, cb.args[0], r.next)) ktest_note("row %d", k);
    if (!KT_EXPECT_EQ(t, cb.args[1], r.count)) ktest_note("row %d", k);
    // The nests are numbered from 0 in the message.
    if (got > 0 && r.room == 0) {
      const struct nlattr *first = (const struct nlattr *)skb->data;
      KT_EXPECT_EQ(t, nla_type(first), 0);
    }
    kfree_skb(skb);
    k++;
  }
  struct netlink_dump_cb cb = {};
  struct skbuff *skb = alloc_skb(256, GFP_KERNEL);
  KT_EXPECT_EQ(t, tcf_generic_walker(&info, skb, &cb, 48, &script_kind, nullptr), -EINVAL);
  kfree_skb(skb);
  tcf_idr_cleanup(&info, 4);
  tcf_idr_cleanup(&info, 6);
  for (u32 i = 1; i <= 6; i++)
    if (acts[i]) KT_EXPECT_EQ(t, tcf_idr_release(acts[i], false), 1);
  tcf_idrinfo_destroy(&script_kind, &info);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_verdict_table), KTEST_CASE(t_check_ctrlact), KTEST_CASE(t_registry),
    KTEST_CASE(t_index_table), KTEST_CASE(t_shared_action), KTEST_CASE(t_dump_stats),
    KTEST_CASE(t_generic_dump),
};

}  // namespace

KTEST_SUITE(tc_actions, cases);
