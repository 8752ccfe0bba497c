// "mq" on a four-queue Ethernet test device: the default root of a device
// with several queues, children of the default kind on the real queues and
// "pfifo_fast" on the others, classes 1..4 only, grafting a child, summed
// counters, and the refusals on one queue or below another qdisc.
#include "net/etherdevice.h"
#include "net/qdisc.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "test_dev.h"
#include "nolvo/string.h"

namespace {

// A packet queued on dev as its transmit path queues it: a later run of
// the queue sends it to the device, and the flow hash finds the namespace
// through it.
struct skbuff *packet(struct net_device *dev, u32 len) {
  struct skbuff *skb = alloc_skb(len + 64, GFP_KERNEL);
  skb->dev = dev;
  skb_reserve(skb, 32);
  memset(skb_put(skb, len), 0, len);
  *(u32 *)skb->control_block = len;
  return skb;
}

void t_default_root(struct ktest *t) {
  struct net_device *dev = sched_test_dev({.mac_last = 0x13, .queues = 4, .real_queues = 2, .open = true});
  KT_ASSERT_TRUE(t, dev);
  struct Qdisc *root = dev->qdisc;
  KT_ASSERT_TRUE(t, root->ops == &mq_qdisc_ops);
  KT_EXPECT_TRUE(t, root->flags & TCQ_F_MQROOT);
  const struct qdisc_class_ops *cops = root->ops->class_ops;
  struct {
    unsigned int queue;
    const char *kind;
  } rows[] = {{0, "fq_codel"}, {1, "fq_codel"}, {2, "pfifo_fast"}, {3, "pfifo_fast"}};
  for (auto &r : rows) {
    struct Qdisc *c = netdev_get_tx_queue(dev, r.queue)->sleeping_qdisc;
    KT_EXPECT_STREQ(t, c->ops->id, r.kind);
    KT_EXPECT_EQ(t, c->parent, r.queue + 1);
    KT_EXPECT_TRUE(t, (c->flags & (TCQ_F_ONETXQUEUE | TCQ_F_NOPARENT)) == (TCQ_F_ONETXQUEUE | TCQ_F_NOPARENT));
    KT_EXPECT_TRUE(t, cops->leaf(root, r.queue + 1) == c);
  }
  const u32 missing[] = {0, 5, 0x10005};
  for (u32 cl : missing) KT_EXPECT_EQ(t, cops->find(root, cl), 0ul);
  KT_EXPECT_EQ(t, cops->find(root, 4), 4ul);

  // The dumped length is the children's sum.
  struct skbuff *to_free = nullptr;
  for (unsigned int i = 0; i < 3; i++) {
    struct Qdisc *c = netdev_get_tx_queue(dev, i)->sleeping_qdisc;
    for (unsigned int k = 0; k <= i; k++) KT_EXPECT_EQ(t, c->enqueue(packet(dev, 100), c, &to_free), 0);
  }
  struct skbuff *msg = alloc_skb(256, GFP_KERNEL);
  KT_EXPECT_EQ(t, root->ops->dump(root, msg), 0);
  kfree_skb(msg);
  KT_EXPECT_EQ(t, root->q.qlen, 6u);
  KT_EXPECT_EQ(t, root->qstats.backlog, 600u);

  // Grafting a pfifo onto class 2 puts the old child back.
  struct Qdisc *fifo = qdisc_create_dflt(netdev_get_tx_queue(dev, 1), &pfifo_qdisc_ops, 2, nullptr);
  KT_ASSERT_TRUE(t, fifo);
  struct Qdisc *old = nullptr;
  rtnl_lock();
  KT_EXPECT_EQ(t, cops->graft(root, 2, fifo, &old, nullptr), 0);
  KT_EXPECT_STREQ(t, old->ops->id, "fq_codel");
  qdisc_put(old);
  rtnl_unlock();
  KT_EXPECT_TRUE(t, netdev_get_tx_queue(dev, 1)->sleeping_qdisc == fifo);
  KT_EXPECT_TRUE(t, fifo->flags & TCQ_F_NOPARENT);
  unregister_netdev(dev);
}

void t_refusals(struct ktest *t) {
  struct net_device *one = sched_test_dev({.mac_last = 0x13, .queues = 1, .real_queues = 1, .open = true});
  struct net_device *four = sched_test_dev({.mac_last = 0x13, .queues = 4, .real_queues = 4, .open = true});
  KT_ASSERT_TRUE(t, one && four);
  KT_EXPECT_STREQ(t, one->qdisc->ops->id, "fq_codel");
  struct {
    struct net_device *dev;
    u32 parent;
  } rows[] = {{one, TC_H_ROOT}, {four, 0x10001}};
  for (auto &r : rows) {
    struct Qdisc *q = qdisc_alloc(netdev_get_tx_queue(r.dev, 0), &mq_qdisc_ops, nullptr);
    q->parent = r.parent;
    KT_EXPECT_EQ(t, mq_qdisc_ops.init(q, nullptr, nullptr), -EOPNOTSUPP);
    rtnl_lock();
    qdisc_put(q);
    rtnl_unlock();
  }
  unregister_netdev(one);
  unregister_netdev(four);
}

const struct ktest_case mq_cases[] = {
    KTEST_CASE(t_default_root),
    KTEST_CASE(t_refusals),
};

}  // namespace

KTEST_SUITE(qdisc_mq, mq_cases);
