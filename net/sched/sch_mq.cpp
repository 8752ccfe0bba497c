// "mq": the root of a device with several transmit queues.  It queues
// nothing itself; each transmit queue gets its own child, presented as
// classes 1..N, and its counters are the sums of its children's.
#include "net/gen_stats.h"
#include "net/netdevice.h"
#include "net/pkt_sched.h"
#include "net/netlink.h"
#include "net/qdisc.h"
#include "net/skbuff.h"
#include "nolvo/bottom_half.h"
#include "nolvo/errno.h"
#include "nolvo/slab.h"
#include "sch_internal.h"

namespace {

// The array is only a hand-over store between creation and activation. mq_init fills it in queue
// order, mq_attach moves each child onto its transmit queue and frees the array, and from then on
// the other methods reach the children through the queues' sleeping_qdisc. A non-null pointer
// therefore means that mq_destroy still has children to release.
struct mq_data {
  struct Qdisc **children;  // made by init, grafted by attach
};
struct mq_data *data(struct Qdisc *q) { return (struct mq_data *)qdisc_priv(q); }

// The notice to drivers that offload traffic control.
inline constexpr int TC_SETUP_QDISC_MQ = 9;
enum mq_offload_command : u32 { MQ_CREATE = 0, MQ_DESTROY = 1, MQ_STATS = 2, MQ_GRAFT = 3 };
struct mq_offload {
  u32 command;
  u32 handle;
  // The command decides which member counts: stats for MQ_STATS, graft for MQ_GRAFT. Create and
  // destroy carry the handle alone.
  union {
    struct {
      struct gnet_stats_basic *bstats;
      struct gnet_stats_queue *qstats;
    } stats;
    struct {
      unsigned long queue;
      u32 child_handle;
    } graft;
  };
};

void mq_offload(struct Qdisc *q, u32 command) {
  struct net_device *dev = qdisc_dev(q);
  if (!qdisc_dev_offloads(dev)) return;
  struct mq_offload opt = {};
  opt.command = command;
  opt.handle = q->handle;
  dev->driver_ops->ndo_setup_tc(dev, TC_SETUP_QDISC_MQ, &opt);
}

// Before attach the children belong to the array and are put here; after attach the pointer is
// null and the transmit queues hold them. Since init fills the array in order, the first null
// entry ends the loop.
void mq_destroy(struct Qdisc *q) {
  struct mq_data *d = data(q);
  mq_offload(q, MQ_DESTROY);
  if (!d->children) return;
  struct net_device *dev = qdisc_dev(q);
  for (unsigned int i = 0; i < dev->tx_queue_count && d->children[i]; i++) qdisc_put(d->children[i]);
  kfree(d->children);
  d->children = nullptr;
}

int mq_init(struct Qdisc *q, struct nlattr *opt, struct netlink_extended_ack *extack) {
  struct net_device *dev = qdisc_dev(q);
  struct mq_data *d = data(q);
  // Class numbers map one to one onto the device's transmit queues, so mq is accepted only as the
  // root and only with at least two queues.
  if (q->parent != TC_H_ROOT || dev->tx_queue_count <= 1) return -EOPNOTSUPP;
  if (dev->tx_queue_count > 0x3FFFFFFFu / sizeof(struct Qdisc *)) return -ENOMEM;
  // The zeroing matters: if a later child cannot be made, the null entries tell mq_destroy where
  // to stop.
  d->children = (struct Qdisc **)kzalloc(dev->tx_queue_count * sizeof(struct Qdisc *), GFP_KERNEL);
  if (!d->children) return -ENOMEM;
  for (unsigned int i = 0; i < dev->tx_queue_count; i++) {
    // Queues beyond the number in use get pfifo_fast instead of the configured default kind.
    const struct qdisc_kind_ops *ops = i < dev->real_tx_queue_count ? default_qdisc_ops : &pfifo_fast_ops;
    struct Qdisc *child =
        qdisc_create_dflt(netdev_get_tx_queue(dev, i), ops, (q->handle & 0xFFFF0000u) | (i + 1), extack);
    if (!child) return -ENOMEM;
    d->children[i] = child;
    child->flags |= TCQ_F_ONETXQUEUE | TCQ_F_NOPARENT;
  }
  q->flags |= TCQ_F_MQROOT;
  mq_offload(q, MQ_CREATE);
  return 0;
}

// Ownership of each child moves from the array to its transmit queue, and the qdisc that was there
// before is put. Only children of queues in use are hashed, the same split mq_change_real_num_tx
// keeps up later.
void mq_attach(struct Qdisc *q) {
  struct net_device *dev = qdisc_dev(q);
  struct mq_data *d = data(q);
  for (unsigned int i = 0; i < dev->tx_queue_count; i++) {
    struct Qdisc *old = dev_graft_qdisc(netdev_get_tx_queue(dev, i), d->children[i]);
    qdisc_put(old);
    if (i < dev->real_tx_queue_count) qdisc_hash_add(d->children[i], false);
  }
  kfree(d->children);
  d->children = nullptr;
}

// The mq qdisc's own counters become the sums of its children's.
int mq_dump(struct Qdisc *q, struct skbuff *skb) {
  struct net_device *dev = qdisc_dev(q);
  // The sums start from zero at each dump, otherwise a second dump would add the children's totals
  // to those of the first.
  q->q.qlen = 0;
  q->bstats = {};
  q->qstats = {};
  for (unsigned int i = 0; i < dev->tx_queue_count; i++) {
    local_bh_disable();
    struct Qdisc *c = netdev_get_tx_queue(dev, i)->sleeping_qdisc;
    const struct gnet_stats_basic *b = (c->flags & TCQ_F_CPUSTATS) ? c->cpu_bstats : &c->bstats;
    const struct gnet_stats_queue *s = (c->flags & TCQ_F_CPUSTATS) ? c->cpu_qstats : &c->qstats;
    // A child with per-processor counters keeps its queue length in both.
    u32 qlen = (c->flags & TCQ_F_CPUSTATS) ? c->qstats.qlen + s->qlen : c->q.qlen;
    q->q.qlen += qlen;
    q->bstats.bytes += b->bytes;
    q->bstats.packets += b->packets;
    q->qstats.qlen += (c->flags & TCQ_F_CPUSTATS) ? qlen : s->qlen;
    q->qstats.backlog += s->backlog;
    q->qstats.drops += s->drops;
    q->qstats.requeues += s->requeues;
    q->qstats.overlimits += s->overlimits;
    local_bh_enable();
  }
  struct mq_offload opt = {};
  opt.command = MQ_STATS;
  opt.handle = q->handle;
  // The driver receives pointers to the sums, not copies, so they must be complete before this
  // call.
  opt.stats.bstats = &q->bstats;
  opt.stats.qstats = &q->qstats;
  return qdisc_offload_dump_helper(q, TC_SETUP_QDISC_MQ, &opt);
}

// Queues that stop or start being in use leave or join the device hash.
void mq_change_real_num_tx(struct Qdisc *q, unsigned int new_real_tx) {
  struct net_device *dev = qdisc_dev(q);
  unsigned int old_real_tx = dev->real_tx_queue_count;
  for (unsigned int i = new_real_tx; i < old_real_tx; i++) {
    struct Qdisc *c = netdev_get_tx_queue(dev, i)->sleeping_qdisc;
    // Only children without a handle are touched here. Going from 8 queues in use to 4 unhashes
    // those of queues 4 to 7; going back hashes them again in the second loop.
    if (c != &noop_qdisc && !c->handle) qdisc_hash_del(c);
  }
  for (unsigned int i = old_real_tx; i < new_real_tx; i++) {
    struct Qdisc *c = netdev_get_tx_queue(dev, i)->sleeping_qdisc;
    if (c != &noop_qdisc && !c->handle) qdisc_hash_add(c, false);
  }
}

struct tx_queue *mq_queue(struct Qdisc *q, unsigned long cl) {
  struct net_device *dev = qdisc_dev(q);
  // Classes count from 1 and queues from 0, so class 1 is queue 0. Zero is refused, which lets
  // mq_find use it for "no such class".
  if (cl < 1 || cl > dev->tx_queue_count) return nullptr;
  return netdev_get_tx_queue(dev, (unsigned int)cl - 1);
}

struct tx_queue *mq_select_queue(struct Qdisc *q, struct tcmsg *tcm) { return mq_queue(q, tcm->tcm_parent & 0xFFFF); }

unsigned long mq_find(struct Qdisc *q, u32 classid) { return mq_queue(q, classid & 0xFFFF) ? (classid & 0xFFFF) : 0; }

struct Qdisc *mq_leaf(struct Qdisc *q, unsigned long cl) {
  struct tx_queue *txq = mq_queue(q, cl);
  return txq ? txq->sleeping_qdisc : nullptr;
}

int mq_graft(struct Qdisc *q, unsigned long cl, struct Qdisc *child, struct Qdisc **old,
             struct netlink_extended_ack *extack) {
  struct net_device *dev = qdisc_dev(q);
  struct tx_queue *txq = mq_queue(q, cl);
  if (!txq) return -ENOENT;
  bool up = dev->flags & IFF_UP;
  // A running device is stopped around the swap and started again afterwards, so the queue's qdisc
  // does not change under active transmission.
  if (up) dev_deactivate(dev);
  *old = dev_graft_qdisc(txq, child);
  // A grafted child needs the same flags that mq_init gives its own children.
  if (child) child->flags |= TCQ_F_ONETXQUEUE | TCQ_F_NOPARENT;
  if (up) dev_activate(dev);
  struct mq_offload opt = {};
  opt.command = MQ_GRAFT;
  opt.handle = q->handle;
  // The driver counts queues from 0: class 3 is reported as queue 2. A removed child is reported
  // with handle 0.
  opt.graft.queue = cl - 1;
  opt.graft.child_handle = child ? child->handle : 0;
  qdisc_offload_graft_helper(dev, q, child, *old, TC_SETUP_QDISC_MQ, &opt, extack);
  return 0;
}

void mq_walk(struct Qdisc *q, struct qdisc_walker *w) {
  struct net_device *dev = qdisc_dev(q);
  if (w->stop) return;
  // Skipped classes count as visited. With skip 2 and 4 queues, fn sees classes 3 and 4 and count
  // ends at 4; a class for which fn fails is not counted.
  w->count = w->skip;
  for (unsigned int cl = (unsigned int)w->skip + 1; cl <= dev->tx_queue_count; cl++) {
    if (w->fn(q, cl, w) < 0) {
      w->stop = 1;
      return;
    }
    w->count++;
  }
}

int mq_class_dump(struct Qdisc *q, unsigned long cl, struct skbuff *skb, struct tcmsg *tcm) {
  struct Qdisc *leaf = mq_leaf(q, cl);
  tcm->tcm_parent = TC_H_ROOT;
  // The class number is or-ed into the handle already in the message, so 0x80010000 becomes
  // 0x80010003 for class 3.
  tcm->tcm_handle |= (u32)cl;
  tcm->tcm_info = leaf ? leaf->handle : 0;
  return 0;
}

// The child's basic and queue counters.
int mq_class_dump_stats(struct Qdisc *q, unsigned long cl, void *dumper) {
  struct gnet_dump *d = (struct gnet_dump *)dumper;
  struct Qdisc *c = mq_leaf(q, cl);
  if (!c) return -1;
  bool percpu = c->flags & TCQ_F_CPUSTATS;
  // The length is worked out as in mq_dump, so a class and the total agree on how a child's
  // packets are counted.
  u32 qlen = percpu ? c->qstats.qlen + c->cpu_qstats->qlen : c->q.qlen;
  if (gnet_stats_copy_basic(nullptr, d, percpu ? c->cpu_bstats : nullptr, &c->bstats) < 0 ||
      gnet_stats_copy_queue(d, percpu ? c->cpu_qstats : nullptr, &c->qstats, qlen) < 0)
    return -1;
  return 0;
}

const struct qdisc_class_ops mq_class_ops = {
    .select_queue = mq_select_queue,
    .graft = mq_graft,
    .leaf = mq_leaf,
    .find = mq_find,
    .walk = mq_walk,
    .dump = mq_class_dump,
    .dump_stats = mq_class_dump_stats,
};

}  // namespace

struct qdisc_kind_ops mq_qdisc_ops = {
    .class_ops = &mq_class_ops,
    .id = "mq",
    .private_size = sizeof(struct mq_data),
    .init = mq_init,
    .destroy = mq_destroy,
    .attach = mq_attach,
    .change_real_num_tx = mq_change_real_num_tx,
    .dump = mq_dump,
};
