// Block offload: a device that cannot offload, a driver whose callback
// takes filters (counts per element and per block), stop-on-error, and the
// replay of existing filters to a driver bound later to a shared block.
#include "net/flow_offload.h"
#include "net/tc_act.h"
#include "net/netdevice.h"
#include "net/pkt_cls.h"
#include "net/qdisc.h"
#include "net/rtnetlink.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/module.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "test_dev.h"

namespace {

struct driver {
  struct netdev_driver_ops ops;
  bool can_offload;
  int answer;  // what the callback returns
  int calls;
  u32 watch_index;     // a shared block index the unbind looks up
  int unbinds_listed;  // unbinds that still found that index in the table
};
struct driver drv;
// The driver's own list of the callbacks it has bound.
LIST_HEAD(drv_cbs);

int driver_cb(int type, void *type_data, void *cb_priv) {
  struct driver *d = (struct driver *)cb_priv;
  d->calls++;
  return d->answer;
}

int fake_setup_tc(struct net_device *dev, int type, void *type_data) {
  if (!drv.can_offload || type != TC_SETUP_BLOCK) return -EOPNOTSUPP;
  struct flow_block_offload *bo = (struct flow_block_offload *)type_data;
  if (bo->command == FLOW_BLOCK_BIND) {
    struct flow_block_cb *b = flow_block_cb_alloc(driver_cb, dev, &drv, nullptr);
    if (IS_ERR(b)) return PTR_ERR(b);
    list_add_tail(&b->list, &bo->cb_list);
    list_add_tail(&b->driver_list, &drv_cbs);
    return 0;
  }
  if (drv.watch_index && tcf_block_lookup(dev_net(dev), drv.watch_index)) drv.unbinds_listed++;
  struct flow_block_cb *b, *next;
  list_for_each_entry_safe(b, next, &bo->block->cb_list, list) {
    if (b->cb_ident != dev) continue;
    list_move_tail(&b->list, &bo->cb_list);
    list_del(&b->driver_list);
  }
  return 0;
}

// A kind that records replays when `replays` is set.
int replays_add, replays_del;
int replay(struct tcf_proto *tp, bool add, void *cb, void *cb_priv, struct netlink_extended_ack *extack) {
  (add ? replays_add : replays_del)++;
  return 0;
}
int k_classify(struct skbuff *, const struct tcf_proto *, struct tcf_result *) { return TC_ACT_UNSPEC; }
int k_init(struct tcf_proto *) { return 0; }
void k_destroy(struct tcf_proto *, bool, struct netlink_extended_ack *) {}
struct tcf_proto_ops replaying = {.kind = "ktreplay", .classify = k_classify, .init = k_init, .destroy = k_destroy,
                                  .reoffload = replay};
struct tcf_proto_ops plain = {.kind = "ktplain", .classify = k_classify, .init = k_init, .destroy = k_destroy};

struct net_device *offload_dev(u8 mac) {
  struct net_device *dev = sched_test_dev({.mac_last = mac});
  if (!dev) return nullptr;
  drv.ops = *dev->driver_ops;
  drv.ops.ndo_setup_tc = fake_setup_tc;
  dev->driver_ops = &drv.ops;
  return dev;
}

void head_change(struct tcf_proto *, void *) {}

struct binding {
  struct Qdisc *q;
  struct tcf_block *block;
  struct tcf_block_binding ei;
  int bind(struct net_device *dev, u32 index) {
    q = qdisc_alloc(netdev_get_tx_queue(dev, 0), &pfifo_qdisc_ops, nullptr);
    q->handle = 0x10000;
    q->parent = TC_H_ROOT;
    ei = {};
    ei.block_index = index;
    ei.chain_head_change = head_change;
    // Qdiscs bind and unbind under the routing-netlink mutex.
    rtnl_lock();
    int err = tcf_block_get_ext(&block, q, &ei, nullptr);
    if (err) qdisc_put(q);
    rtnl_unlock();
    return err;
  }
  void unbind() {
    rtnl_lock();
    tcf_block_put_ext(block, q, &ei);
    qdisc_put(q);
    rtnl_unlock();
  }
};

void t_callbacks(struct ktest *t) {
  drv = {};
  struct net_device *dev = offload_dev(0x51);
  KT_ASSERT_TRUE(t, dev);
  struct tcf_proto tp = {};
  tp.ops = &plain;
  u32 flags = 0;
  unsigned int cnt = 0;

  // A device that cannot offload: counted, and stop-on-error adds fail
  // without calling anything.
  struct binding b;
  KT_ASSERT_EQ(t, b.bind(dev, 0), 0);
  KT_EXPECT_EQ(t, b.block->nooffloaddevcnt, 1u);
  KT_EXPECT_EQ(t, tc_setup_cb_add(b.block, &tp, 1, nullptr, true, &flags, &cnt, true), -EOPNOTSUPP);
  KT_EXPECT_EQ(t, tc_setup_cb_add(b.block, &tp, 1, nullptr, false, &flags, &cnt, true), 0);
  KT_EXPECT_EQ(t, cnt, 0u);
  b.unbind();

  // A driver that takes filters.
  drv.can_offload = true;
  KT_ASSERT_EQ(t, b.bind(dev, 0), 0);
  KT_EXPECT_EQ(t, b.block->nooffloaddevcnt, 0u);
  KT_EXPECT_EQ(t, b.block->lockeddevcnt, 1u);
  KT_EXPECT_EQ(t, tc_setup_cb_call(b.block, 1, nullptr, false, true), 1);
  KT_EXPECT_EQ(t, tc_setup_cb_add(b.block, &tp, 1, nullptr, true, &flags, &cnt, true), 0);
  KT_EXPECT_EQ(t, cnt, 1u);
  KT_EXPECT_EQ(t, flags, TCA_CLS_FLAGS_IN_HW);
  KT_EXPECT_EQ(t, b.block->offloadcnt, 1u);
  // A refusing callback: its error with stop-on-error, else no acceptance.
  drv.answer = -ENOSPC;
  KT_EXPECT_EQ(t, tc_setup_cb_call(b.block, 1, nullptr, true, true), -ENOSPC);
  KT_EXPECT_EQ(t, tc_setup_cb_call(b.block, 1, nullptr, false, true), 0);
  drv.answer = 0;
  KT_EXPECT_EQ(t, tc_setup_cb_destroy(b.block, &tp, 1, nullptr, false, &flags, &cnt, true), 0);
  KT_EXPECT_EQ(t, cnt, 0u);
  KT_EXPECT_EQ(t, flags, 0u);
  KT_EXPECT_EQ(t, b.block->offloadcnt, 0u);
  // Re-offload of one element: add and remove count one each.
  KT_EXPECT_EQ(t, tc_setup_cb_reoffload(b.block, &tp, true, driver_cb, 1, nullptr, &drv, &flags, &cnt), 0);
  KT_EXPECT_EQ(t, b.block->offloadcnt, 1u);
  KT_EXPECT_EQ(t, tc_setup_cb_reoffload(b.block, &tp, false, driver_cb, 1, nullptr, &drv, &flags, &cnt), 0);
  KT_EXPECT_EQ(t, b.block->offloadcnt, 0u);
  drv.answer = -EIO;
  u32 skip_sw = TCA_CLS_FLAGS_SKIP_SW;
  KT_EXPECT_EQ(t, tc_setup_cb_reoffload(b.block, &tp, true, driver_cb, 1, nullptr, &drv, &skip_sw, &cnt), -EIO);
  KT_EXPECT_EQ(t, tc_setup_cb_reoffload(b.block, &tp, true, driver_cb, 1, nullptr, &drv, &flags, &cnt), 0);
  drv.answer = 0;
  b.unbind();
  unregister_netdev(dev);
}

// Filters of a shared block are replayed to a driver that binds later and
// withdrawn when it unbinds; a kind without replay support is fine while
// nothing is in hardware and refuses the bind once something is.
void t_replay(struct ktest *t) {
  drv = {};
  KT_ASSERT_EQ(t, register_tcf_proto_ops(&replaying), 0);
  KT_ASSERT_EQ(t, register_tcf_proto_ops(&plain), 0);
  struct net_device *first = sched_test_dev({.mac_last = 0x52});
  struct net_device *second = offload_dev(0x53);
  KT_ASSERT_TRUE(t, first && second);
  struct binding a, b;
  KT_ASSERT_EQ(t, a.bind(first, 61), 0);
  struct tcf_chain *c0 = tcf_chain_get(a.block, 0, true, false);
  struct tcf_proto *tp1 = tcf_proto_create("ktreplay", 0x0008, 0x10000, c0, false, nullptr);
  struct tcf_proto *tp2 = tcf_proto_create("ktplain", 0x0008, 0x20000, c0, false, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(tp1) && !IS_ERR(tp2));
  KT_EXPECT_EQ(t, tcf_chain_insert_proto(c0, tp1), 0);
  KT_EXPECT_EQ(t, tcf_chain_insert_proto(c0, tp2), 0);
  drv.can_offload = true;
  replays_add = replays_del = 0;
  // The replay walks the filters under the routing-netlink mutex, as the
  // walk requires (it says so when called without it).
  ktest_capture_buffer<2048> cap;
  cap.start();
  KT_ASSERT_EQ(t, b.bind(second, 61), 0);
  KT_EXPECT_EQ(t, replays_add, 1);
  b.unbind();
  KT_EXPECT_EQ(t, replays_del, 1);
  cap.stop();
  KT_EXPECT_FALSE(t, cap.has("RTNL: assertion failed"));
  // Something in hardware.
  a.block->offloadcnt = 1;
  struct netlink_extended_ack ack = {};
  struct tcf_block *blk = nullptr;
  struct Qdisc *q = qdisc_alloc(netdev_get_tx_queue(second, 0), &pfifo_qdisc_ops, nullptr);
  struct tcf_block_binding ei = {};
  ei.block_index = 61;
  ei.chain_head_change = head_change;
  // A device that can offload but has its offload turned off is refused
  // before its driver is asked.
  rtnl_lock();
  KT_EXPECT_EQ(t, tcf_block_get_ext(&blk, q, &ei, &ack), -EOPNOTSUPP);
  rtnl_unlock();
  KT_EXPECT_STREQ(t, ack.msg, "Bind to offloaded block failed as dev has offload disabled");
  KT_EXPECT_EQ(t, replays_add, 1);
  KT_EXPECT_EQ(t, a.block->nooffloaddevcnt, 1u);  // the first device only
  // With offload on, the kind without replay support stops the bind.
  second->features |= NETIF_F_HW_TC;
  ack = {};
  rtnl_lock();
  KT_EXPECT_EQ(t, tcf_block_get_ext(&blk, q, &ei, &ack), -EOPNOTSUPP);
  rtnl_unlock();
  KT_EXPECT_STREQ(t, ack.msg, "Filter HW offload failed - classifier without re-offloading support");
  KT_EXPECT_EQ(t, replays_del, 2);
  // The callback record the failed bind freed left the driver's list.
  KT_EXPECT_TRUE(t, list_empty(&drv_cbs));
  a.block->offloadcnt = 0;
  second->features &= ~NETIF_F_HW_TC;
  rtnl_lock();
  qdisc_put(q);
  rtnl_unlock();
  // The last binding of a shared block takes its index out of the table
  // before the device's offload is unbound.
  drv.watch_index = 62;
  drv.unbinds_listed = 0;
  struct binding alone;
  KT_ASSERT_EQ(t, alone.bind(second, 62), 0);
  alone.unbind();
  KT_EXPECT_EQ(t, drv.unbinds_listed, 0);
  KT_EXPECT_TRUE(t, tcf_block_lookup(dev_net(second), 62) == nullptr);
  drv.watch_index = 0;
  // The walk without the mutex says where it was called.
  cap.start();
  rtnl_lock();
  struct tcf_proto *first_tp = tcf_get_next_proto(c0, nullptr);
  rtnl_unlock();
  struct tcf_proto *next_tp = tcf_get_next_proto(c0, first_tp);
  cap.stop();
  KT_EXPECT_TRUE(t, first_tp == tp1 && next_tp == tp2);
  KT_EXPECT_TRUE(t, cap.has("RTNL: assertion failed at net/sched/cls_api.cpp ("));
  rtnl_lock();
  KT_EXPECT_TRUE(t, tcf_get_next_proto(c0, next_tp) == nullptr);
  rtnl_unlock();
  tcf_proto_put(tp1, false, nullptr);
  tcf_proto_put(tp2, false, nullptr);
  tcf_chain_put(c0, false, false);
  a.unbind();
  unregister_netdev(first);
  unregister_netdev(second);
  unregister_tcf_proto_ops(&replaying);
  unregister_tcf_proto_ops(&plain);
}

// A filter's actions as flow-offload entries: a packet edit gives one entry
// per key, the entry kinds follow the action kinds' parameters, and what
// offload cannot express fails with what the entries took released.
int releases;
void count_release(void *) { releases++; }
struct net_device *mirred_dev(const struct tc_action *, void (**destructor)(void *)) {
  *destructor = count_release;
  return nullptr;
}
struct tc_action_kind k_gact = {.kind = "ktgact", .id = TCA_ID_GACT}, k_pedit = {.kind = "ktpedit", .id = TCA_ID_PEDIT},
                      k_skbedit = {.kind = "ktskbedit", .id = TCA_ID_SKBEDIT},
                      k_police = {.kind = "ktpolice", .id = TCA_ID_POLICE},
                      k_gate = {.kind = "ktgate", .id = TCA_ID_GATE},
                      k_mirred = {.kind = "ktmirred", .id = TCA_ID_MIRRED, .get_dev = mirred_dev};

void t_flow_action(struct ktest *t) {
  struct tc_pedit_key keys[3] = {{0xff, 1, 0}, {0xff00, 2, 4}, {0xffff, 3, 8}};
  struct tc_pedit_key_ex keys_ex[3] = {{1, 0}, {2, 1}, {3, 0}};
  struct tcf_pedit pedit = {};
  pedit.common.ops = &k_pedit;
  pedit.nkeys = 3;
  pedit.keys = keys;
  pedit.keys_ex = keys_ex;
  struct tc_action drop = {};
  drop.ops = &k_gact;
  drop.tcfa_action = TC_ACT_SHOT;
  u8 cookie_bytes[3] = {7, 8, 9};
  struct tc_cookie cookie = {cookie_bytes, 3, {}};
  drop.act_cookie = &cookie;
  drop.hw_stats = 0;
  struct tc_action *acts[TCA_ACT_MAX_PRIO] = {&pedit.common, &drop};
  struct tcf_exts exts = {};
  exts.actions = acts;
  exts.nr_actions = 2;
  KT_EXPECT_EQ(t, tcf_exts_num_actions(&exts), 4u);
  struct flow_rule *rule = flow_rule_alloc(4);
  KT_ASSERT_TRUE(t, rule != nullptr);
  KT_EXPECT_EQ(t, tc_setup_flow_action(&rule->action, &exts), 0);
  static const flow_action_id ids[] = {FLOW_ACTION_MANGLE, FLOW_ACTION_ADD, FLOW_ACTION_MANGLE, FLOW_ACTION_DROP};
  for (int i = 0; i < 4; i++)
    if (!KT_EXPECT_EQ(t, (u32)rule->action.entries[i].id, (u32)ids[i])) ktest_note("entry %d", i);
  KT_EXPECT_EQ(t, rule->action.entries[1].mangle.offset, 4u);
  KT_EXPECT_EQ(t, rule->action.entries[1].mangle.htype, 2u);
  KT_EXPECT_EQ(t, rule->action.entries[3].hw_stats, FLOW_ACTION_HW_STATS_DISABLED);
  auto *c = (struct flow_action_cookie *)rule->action.entries[3].cookie;
  if (KT_EXPECT_TRUE(t, c && c->cookie_len == 3)) KT_EXPECT_MEMEQ(t, c->cookie, cookie_bytes, 3);
  tc_cleanup_flow_action(&rule->action);
  kfree(rule);

  // One-entry kinds, each alone in a filter.
  struct tcf_skbedit mark = {}, both = {};
  mark.common.ops = both.common.ops = &k_skbedit;
  mark.flags = SKBEDIT_F_MARK;
  mark.mark = 0x42;
  both.flags = SKBEDIT_F_MARK | SKBEDIT_F_PRIORITY;
  struct tcf_police police = {};
  police.common.ops = &k_police;
  police.common.tcfa_index = 6;
  police.burst_ns = 2000000;  // 2 ms at 1 Gbit/s
  police.rate_bytes_ps = 125000000;
  struct tcf_gate gate = {};
  gate.common.ops = &k_gate;
  INIT_LIST_HEAD(&gate.entries);
  gate.num_entries = 1;  // but none on the list
  struct tcf_pedit plain = {};
  plain.common.ops = &k_pedit;
  plain.nkeys = 1;
  plain.keys = keys;  // no extended keys
  struct tc_action pipe = {};
  pipe.ops = &k_gact;
  pipe.tcfa_action = TC_ACT_PIPE;
  static struct {
    struct tc_action *act;
    int err;
    flow_action_id id;
  } rows[] = {
      {&mark.common, 0, FLOW_ACTION_MARK},
      {&both.common, -EOPNOTSUPP, FLOW_ACTION_ACCEPT},
      {&police.common, 0, FLOW_ACTION_POLICE},
      {&gate.common, -EINVAL, FLOW_ACTION_ACCEPT},
      {&plain.common, -EOPNOTSUPP, FLOW_ACTION_ACCEPT},
      {&pipe, -EOPNOTSUPP, FLOW_ACTION_ACCEPT},
  };
  int k = 0;
  for (auto &r : rows) {
    struct tc_action *one[TCA_ACT_MAX_PRIO] = {r.act};
    struct tcf_exts e = {};
    e.actions = one;
    e.nr_actions = 1;
    struct flow_rule *fr = flow_rule_alloc(1);
    int err = tc_setup_flow_action(&fr->action, &e);
    if (!KT_EXPECT_EQ(t, err, r.err)) ktest_note("row %d", k);
    if (!err && !KT_EXPECT_EQ(t, (u32)fr->action.entries[0].id, (u32)r.id)) ktest_note("row %d", k);
    if (r.act == &mark.common) KT_EXPECT_EQ(t, fr->action.entries[0].mark, 0x42u);
    if (r.act == &police.common) {
      KT_EXPECT_EQ(t, fr->action.entries[0].police.burst, 250000u);
      KT_EXPECT_EQ(t, fr->action.entries[0].police.index, 6u);
    }
    if (!err) tc_cleanup_flow_action(&fr->action);
    kfree(fr);
    k++;
  }

  // A failure after a redirect releases the device the redirect took.
  struct tcf_mirred mirred = {};
  mirred.common.ops = &k_mirred;
  mirred.eaction = 1;
  struct tc_action *two[TCA_ACT_MAX_PRIO] = {&mirred.common, &pipe};
  struct tcf_exts e2 = {};
  e2.actions = two;
  e2.nr_actions = 2;
  struct flow_rule *fr = flow_rule_alloc(2);
  releases = 0;
  KT_EXPECT_EQ(t, tc_setup_flow_action(&fr->action, &e2), -EOPNOTSUPP);
  KT_EXPECT_EQ(t, releases, 1);
  kfree(fr);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_callbacks),
    KTEST_CASE(t_replay),
    KTEST_CASE(t_flow_action),
};

}  // namespace

KTEST_SUITE(tc_offload, cases);
