// Block offload: a device that cannot offload, a driver whose callback
// takes filters (counts per element and per block), stop-on-error, and the
// replay of existing filters to a driver bound later to a shared block.
#include "net/flow_offload.h"
#include "net/netdevice.h"
#include "net/pkt_cls.h"
#include "net/qdisc.h"
#include "net/rtnetlink.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/module.h"
#include "nolvo/string.h"
#include "test_dev.h"

namespace {

struct driver {
  struct netdev_driver_ops ops;
  bool can_offload;
  int answer;  // what the callback returns
  int calls;
};
struct driver drv;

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
    return 0;
  }
  struct flow_block_cb *b, *next;
  list_for_each_entry_safe(b, next, &bo->block->cb_list, list) {
    if (b->cb_ident == dev) list_move_tail(&b->list, &bo->cb_list);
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
    int err = tcf_block_get_ext(&block, q, &ei, nullptr);
    if (err) {
      rtnl_lock();
      qdisc_put(q);
      rtnl_unlock();
    }
    return err;
  }
  void unbind() {
    tcf_block_put_ext(block, q, &ei);
    rtnl_lock();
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
  KT_ASSERT_EQ(t, b.bind(second, 61), 0);
  KT_EXPECT_EQ(t, replays_add, 1);
  b.unbind();
  KT_EXPECT_EQ(t, replays_del, 1);
  // Something in hardware: the kind without replay support stops the bind.
  a.block->offloadcnt = 1;
  struct netlink_extended_ack ack = {};
  struct tcf_block *blk = nullptr;
  struct Qdisc *q = qdisc_alloc(netdev_get_tx_queue(second, 0), &pfifo_qdisc_ops, nullptr);
  struct tcf_block_binding ei = {};
  ei.block_index = 61;
  ei.chain_head_change = head_change;
  KT_EXPECT_EQ(t, tcf_block_get_ext(&blk, q, &ei, &ack), -EOPNOTSUPP);
  KT_EXPECT_STREQ(t, ack.msg, "Filter HW offload failed - classifier without re-offloading support");
  KT_EXPECT_EQ(t, replays_del, 2);
  a.block->offloadcnt = 0;
  rtnl_lock();
  qdisc_put(q);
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

const struct ktest_case cases[] = {
    KTEST_CASE(t_callbacks),
    KTEST_CASE(t_replay),
};

}  // namespace

KTEST_SUITE(tc_offload, cases);
