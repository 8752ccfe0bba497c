// The kind list and the fifo kinds on an Ethernet test device: registration
// order and refusals, the default kind, the packet, byte and head-dropping
// limits, blackhole's silent drops and resizing through fifo_set_limit.
#include "net/etherdevice.h"
#include "net/qdisc.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "test_dev.h"
#include "nolvo/string.h"

namespace {

// Exercises the queueing kinds through their operation tables, without sending anything on the
// device. Packets made by packet carry their offer number as the mark, so a dequeue shows which
// ones survived and in what order. Enqueue hands dropped packets back on a to_free list, which the
// caller empties with free_list. Queues are created on transmit queue 0 of a test device, put
// under the routing-netlink lock, and gone before the device is unregistered. The kind list and
// the default kind are shared by the whole system, so the tests undo what they change there.
struct skbuff *packet(u32 len, u32 mark) {
  struct skbuff *skb = alloc_skb(len + 64, GFP_KERNEL);
  skb_reserve(skb, 32);
  memset(skb_put(skb, len), 0, len);
  skb->mark = mark;
  *(u32 *)skb->control_block = len;
  return skb;
}

void free_list(struct skbuff *skb) {
  while (skb) {
    // The link is read before the packet is freed, as the packet may not be touched afterwards. An
    // empty list is fine.
    struct skbuff *next = skb->next;
    skb->next = nullptr;
    kfree_skb(skb);
    skb = next;
  }
}

struct qdisc_kind_ops dup_pfifo = {.id = "pfifo"};
struct skbuff *no_skb(struct Qdisc *q) { return nullptr; }
// A dequeue without a peek is refused, while the reverse, in peek_only, is accepted and filled in.
struct qdisc_kind_ops dequeue_only = {.id = "kt_deq_only", .dequeue = no_skb};
const struct qdisc_class_ops classes_without_find = {};
struct qdisc_kind_ops bad_classes = {.class_ops = &classes_without_find, .id = "kt_bad_cls"};
// Registration writes the missing operations into this struct and links it into the kind list, so
// it has to be writable and outlive its registration.
struct qdisc_kind_ops empty_kind = {.id = "kt_empty"};
// Wrong in two ways, a taken name and a dequeue without a peek. The expected -EEXIST shows that
// the name is checked first.
struct qdisc_kind_ops taken_and_bad = {.id = "pfifo", .dequeue = no_skb};
struct qdisc_kind_ops peek_only = {.id = "kt_peek_only", .peek = no_skb};

void t_registry(struct ktest *t) {
  // Start-up order of the built-in kinds.
  const char *order[] = {"pfifo_fast", "pfifo", "bfifo", "pfifo_head_drop", "mq", "noqueue", "blackhole", "fq_codel"};
  for (const char *name : order) {
    const struct qdisc_kind_ops *k = qdisc_kind_find_name(name);
    KT_EXPECT_TRUE(t, k != nullptr);
    if (k) KT_EXPECT_EQ(t, strcmp(k->id, name), 0);
  }
  KT_EXPECT_TRUE(t, qdisc_kind_find_name("noop") == nullptr);
  const struct qdisc_kind_ops *k = qdisc_kind_find_name("pfifo_fast");
  // Follows the list's own links from pfifo_fast, since lookups by name say nothing about order. A
  // null link ends the loop after one failed check.
  for (int i = 1; k && i < 8; i++) {
    k = k->next;
    KT_EXPECT_TRUE(t, k && !strcmp(k->id, order[i]));
  }
  struct {
    struct qdisc_kind_ops *ops;
    int err;
  } refusals[] = {
      {&dup_pfifo, -EEXIST}, {&taken_and_bad, -EEXIST}, {&dequeue_only, -EINVAL}, {&bad_classes, -EINVAL}};
  // A refused kind never enters the list, so none of these needs unregistering.
  for (auto &r : refusals) KT_EXPECT_EQ(t, register_qdisc(r.ops), r.err);
  KT_EXPECT_EQ(t, unregister_qdisc(&empty_kind), -ENOENT);
  // A kind without queue operations gets the no-op ones.
  KT_EXPECT_EQ(t, register_qdisc(&empty_kind), 0);
  KT_EXPECT_TRUE(t, empty_kind.enqueue && empty_kind.dequeue && empty_kind.peek);
  KT_EXPECT_TRUE(t, qdisc_kind_find_name("kt_empty") == &empty_kind);
  KT_EXPECT_EQ(t, unregister_qdisc(&empty_kind), 0);
  KT_EXPECT_TRUE(t, qdisc_kind_find_name("kt_empty") == nullptr);
  // One that only peeks dequeues nothing rather than through a null slot.
  KT_EXPECT_EQ(t, register_qdisc(&peek_only), 0);
  KT_EXPECT_TRUE(t, peek_only.dequeue != nullptr && peek_only.peek == no_skb);
  KT_EXPECT_EQ(t, unregister_qdisc(&peek_only), 0);
}

void t_default_kind(struct ktest *t) {
  // Sixteen bytes just hold the longest built-in name, pfifo_head_drop, with its 15 characters and
  // terminator. The first buffer keeps the system's default so that the last call can restore it.
  char before[16], name[16];
  qdisc_default_name_get(before, sizeof(before));
  KT_EXPECT_EQ(t, qdisc_default_set("kt_no_such_kind"), -ENOENT);
  qdisc_default_name_get(name, sizeof(name));
  KT_EXPECT_EQ(t, strcmp(name, before), 0);
  KT_EXPECT_EQ(t, qdisc_default_set("pfifo"), 0);
  qdisc_default_name_get(name, sizeof(name));
  KT_EXPECT_EQ(t, strcmp(name, "pfifo"), 0);
  KT_EXPECT_EQ(t, qdisc_default_set(before), 0);
}

// One row: a kind with a limit, packet lengths offered in turn, each
// enqueue's result, then the queue length, backlog, drops and the marks
// left in order.
struct fifo_row {
  const char *kind;
  u32 limit;
  int n;
  u32 len[5];
  // 0 means queued within the limit, 1 that the offered packet was refused, and 2 that it was
  // queued but the limit was already reached. The value 0x20000 is expected from blackhole alone.
  int ret[5];
  // Backlog is in bytes. For pfifo with limit 2 it is 60 + 70 = 130, while pfifo_head_drop loses
  // the oldest packet instead and keeps 70 + 80 = 150.
  u32 qlen, backlog, drops;
  u32 marks[4];
  // Whether TCQ_F_CAN_BYPASS is set once the limit has been applied; it is compared only for kinds
  // that have a change operation.
  bool bypass;
};

// The byte limit is inclusive: four packets of 250 fill 1000 exactly and a fifth of one byte is
// refused. With limit 0, pfifo_head_drop still keeps the newest packet and counts a drop for each
// offer, even the first, when the queue is empty.
const fifo_row fifo_rows[] = {
    {"pfifo", 0, 3, {60, 60, 60}, {1, 1, 1}, 0, 0, 3, {}, false},
    {"pfifo", 2, 3, {60, 70, 80}, {0, 0, 1}, 2, 130, 1, {0, 1}, true},
    {"bfifo", 1000, 5, {250, 250, 250, 250, 1}, {0, 0, 0, 0, 1}, 4, 1000, 1, {0, 1, 2, 3}, false},
    {"pfifo_head_drop", 2, 3, {60, 70, 80}, {0, 0, 2}, 2, 150, 1, {1, 2}, true},
    {"pfifo_head_drop", 0, 3, {60, 70, 80}, {2, 2, 2}, 1, 80, 3, {2}, false},
    {"blackhole", 0, 3, {60, 70, 80}, {0x20000, 0x20000, 0x20000}, 0, 0, 3, {}, false},
};

void t_fifo_limits(struct ktest *t) {
  struct net_device *dev = sched_test_dev({.mac_last = 0x11, .tx_queue_len = 10});
  KT_ASSERT_TRUE(t, dev);
  for (const fifo_row &r : fifo_rows) {
    const struct qdisc_kind_ops *ops = qdisc_kind_find_name(r.kind);
    KT_ASSERT_TRUE(t, ops);
    struct Qdisc *q = qdisc_create_dflt(netdev_get_tx_queue(dev, 0), ops, TC_H_ROOT, nullptr);
    KT_ASSERT_TRUE(t, q);
    if (ops->change) {
      // A four-byte attribute header followed by the limit as one 32-bit word.
      u8 attr[8];
      struct nlattr *nla = (struct nlattr *)attr;
      nla->len = 8;
      nla->type = 2;
      memcpy(attr + 4, &r.limit, 4);
      KT_EXPECT_EQ(t, ops->change(q, nla, nullptr), 0);
      KT_EXPECT_EQ(t, !!(q->flags & TCQ_F_CAN_BYPASS), r.bypass);
    }
    struct skbuff *to_free = nullptr;
    for (int i = 0; i < r.n; i++) {
      int ret = q->enqueue(packet(r.len[i], (u32)i), q, &to_free);
      if (ret != r.ret[i]) KT_FAIL(t, "%s limit %u: packet %d gave %d", r.kind, r.limit, i, ret);
    }
    KT_EXPECT_EQ(t, q->q.qlen, r.qlen);
    KT_EXPECT_EQ(t, q->qstats.backlog, r.backlog);
    KT_EXPECT_EQ(t, q->qstats.drops, r.drops);
    free_list(to_free);
    for (u32 i = 0; i < r.qlen; i++) {
      struct skbuff *skb = q->dequeue(q);
      KT_ASSERT_TRUE(t, skb);
      KT_EXPECT_EQ(t, skb->mark, r.marks[i]);
      kfree_skb(skb);
    }
    KT_EXPECT_TRUE(t, q->dequeue(q) == nullptr);
    KT_EXPECT_EQ(t, q->qstats.backlog, 0u);
    // Packets are counted as they leave, not as they arrive: pfifo_head_drop with limit 2 queues
    // three, loses one and must report 2.
    KT_EXPECT_EQ(t, q->bstats.packets, (u64)r.qlen);
    rtnl_lock();
    qdisc_put(q);
    rtnl_unlock();
  }
  unregister_netdev(dev);
}

void t_fifo_defaults_and_resize(struct ktest *t) {
  struct net_device *dev = sched_test_dev({.mac_last = 0x11, .tx_queue_len = 10});
  KT_ASSERT_TRUE(t, dev);
  struct tx_queue *txq = netdev_get_tx_queue(dev, 0);
  // Without options: the queue length, in frames of MTU plus header for bfifo.
  struct Qdisc *p = qdisc_create_dflt(txq, &pfifo_qdisc_ops, TC_H_ROOT, nullptr);
  struct Qdisc *b = qdisc_create_dflt(txq, &bfifo_qdisc_ops, TC_H_ROOT, nullptr);
  struct Qdisc *pf = qdisc_create_dflt(txq, &pfifo_fast_ops, TC_H_ROOT, nullptr);
  KT_ASSERT_TRUE(t, p && b && pf);
  KT_EXPECT_EQ(t, p->limit, 10u);
  KT_EXPECT_EQ(t, b->limit, 10u * (dev->mtu + dev->hard_header_len));
  KT_EXPECT_EQ(t, fifo_set_limit(p, 3), 0);
  KT_EXPECT_EQ(t, p->limit, 3u);
  // Resizing pfifo_fast reports success yet leaves its limit alone, so a return of 0 does not
  // prove that the limit was applied.
  u32 before = pf->limit;
  KT_EXPECT_EQ(t, fifo_set_limit(pf, 3), 0);
  KT_EXPECT_EQ(t, pf->limit, before);
  // Options shorter than a word are refused.
  u8 attr[8] = {6, 0, 2, 0, 1, 0, 0, 0};
  // The length field says 6, which leaves two payload bytes after the header where the limit needs
  // four.
  KT_EXPECT_EQ(t, pfifo_qdisc_ops.change(p, (struct nlattr *)attr, nullptr), -EINVAL);
  struct Qdisc *child = fifo_create_dflt(p, &bfifo_qdisc_ops, 5000, nullptr);
  // Failure comes back as an error pointer here, so a null check would miss it.
  KT_ASSERT_TRUE(t, !IS_ERR(child));
  KT_EXPECT_EQ(t, child->limit, 5000u);
  rtnl_lock();
  // The child was created with p as its parent but never attached to it, so it needs a put of its
  // own.
  qdisc_put(child);
  qdisc_put(p);
  qdisc_put(b);
  qdisc_put(pf);
  rtnl_unlock();
  unregister_netdev(dev);
}

// A reset hands the queued packets over to be freed once the
// routing-netlink lock is released; the queue is empty at once.
int destructs;
// Runs when a packet is really freed, which tells freeing apart from merely leaving the queue.
void count_destruct(struct skbuff *) { destructs++; }

void t_fifo_reset_frees_after_unlock(struct ktest *t) {
  struct net_device *dev = sched_test_dev({.mac_last = 0x12, .tx_queue_len = 10});
  KT_ASSERT_TRUE(t, dev);
  const struct qdisc_kind_ops *kinds[] = {&pfifo_qdisc_ops, &bfifo_qdisc_ops, &pfifo_head_drop_qdisc_ops};
  for (const struct qdisc_kind_ops *ops : kinds) {
    struct Qdisc *q = qdisc_create_dflt(netdev_get_tx_queue(dev, 0), ops, TC_H_ROOT, nullptr);
    KT_ASSERT_TRUE(t, q);
    struct skbuff *to_free = nullptr;
    // Three packets of 60 bytes stay below each kind's default limit, so none is dropped and
    // to_free stays empty.
    for (u32 i = 0; i < 3; i++) {
      struct skbuff *skb = packet(60, i);
      skb->destructor = count_destruct;
      KT_EXPECT_EQ(t, q->enqueue(skb, q, &to_free), 0);
    }
    // Cleared just before the reset, so that the count covers this queue's packets only and not
    // those of the previous kind.
    destructs = 0;
    rtnl_lock();
    qdisc_reset(q);
    KT_EXPECT_TRUE(t, q->q.head == nullptr && q->q.tail == nullptr);
    KT_EXPECT_EQ(t, q->q.qlen, 0u);
    KT_EXPECT_EQ(t, q->qstats.backlog, 0u);
    // Still zero while the lock is held, although the queue is already empty; all three must be
    // freed by the time the unlock returns.
    KT_EXPECT_EQ(t, destructs, 0);
    rtnl_unlock();
    if (destructs != 3) KT_FAIL(t, "%s: %d packets freed at unlock", ops->id, destructs);
    rtnl_lock();
    qdisc_put(q);
    rtnl_unlock();
  }
  unregister_netdev(dev);
}

const struct ktest_case fifo_cases[] = {
    KTEST_CASE(t_registry),
    KTEST_CASE(t_default_kind),
    KTEST_CASE(t_fifo_limits),
    KTEST_CASE(t_fifo_defaults_and_resize),
    KTEST_CASE(t_fifo_reset_frees_after_unlock),
};

}  // namespace

KTEST_SUITE(qdisc_kinds, fifo_cases);
