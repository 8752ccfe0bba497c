// "mq": the root of a device with several transmit queues.  It queues
// nothing itself; each transmit queue gets its own child, presented as
// classes 1..N, and its counters are the sums of its children's.
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/qdisc.h"
#include "net/skbuff.h"
#include "nolvo/bottom_half.h"
#include "nolvo/errno.h"
#include "nolvo/slab.h"
#include "sch_internal.h"

namespace {

struct mq_data {
  struct Qdisc **children;  // made by init, grafted by attach
};
struct mq_data *data(struct Qdisc *q) { return (struct mq_data *)qdisc_priv(q); }

void mq_destroy(struct Qdisc *q) {
  struct mq_data *d = data(q);
  if (!d->children) return;
  struct net_device *dev = qdisc_dev(q);
  for (unsigned int i = 0; i < dev->tx_queue_count && d->children[i]; i++) qdisc_put(d->children[i]);
  kfree(d->children);
  d->children = nullptr;
}

int mq_init(struct Qdisc *q, struct nlattr *opt, struct netlink_extended_ack *extack) {
  struct net_device *dev = qdisc_dev(q);
  struct mq_data *d = data(q);
  if (q->parent != TC_H_ROOT || dev->tx_queue_count <= 1) return -EOPNOTSUPP;
  if (dev->tx_queue_count > 0x3FFFFFFFu / sizeof(struct Qdisc *)) return -ENOMEM;
  d->children = (struct Qdisc **)kzalloc(dev->tx_queue_count * sizeof(struct Qdisc *), GFP_KERNEL);
  if (!d->children) return -ENOMEM;
  for (unsigned int i = 0; i < dev->tx_queue_count; i++) {
    const struct qdisc_kind_ops *ops = i < dev->real_tx_queue_count ? default_qdisc_ops : &pfifo_fast_ops;
    struct Qdisc *child =
        qdisc_create_dflt(netdev_get_tx_queue(dev, i), ops, (q->handle & 0xFFFF0000u) | (i + 1), extack);
    if (!child) return -ENOMEM;
    d->children[i] = child;
    child->flags |= TCQ_F_ONETXQUEUE | TCQ_F_NOPARENT;
  }
  q->flags |= TCQ_F_MQROOT;
  return 0;
}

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
  q->q.qlen = 0;
  q->bstats = {};
  q->qstats = {};
  for (unsigned int i = 0; i < dev->tx_queue_count; i++) {
    local_bh_disable();
    struct Qdisc *c = netdev_get_tx_queue(dev, i)->sleeping_qdisc;
    const struct gnet_stats_basic *b = (c->flags & TCQ_F_CPUSTATS) ? c->cpu_bstats : &c->bstats;
    const struct gnet_stats_queue *s = (c->flags & TCQ_F_CPUSTATS) ? c->cpu_qstats : &c->qstats;
    q->q.qlen += qdisc_qlen_sum(c);
    q->bstats.bytes += b->bytes;
    q->bstats.packets += b->packets;
    q->qstats.qlen += s->qlen;
    q->qstats.backlog += s->backlog;
    q->qstats.drops += s->drops;
    q->qstats.requeues += s->requeues;
    q->qstats.overlimits += s->overlimits;
    local_bh_enable();
  }
  return 0;
}

struct tx_queue *mq_queue(struct Qdisc *q, unsigned long cl) {
  struct net_device *dev = qdisc_dev(q);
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
  if (up) dev_deactivate(dev);
  *old = dev_graft_qdisc(txq, child);
  if (child) child->flags |= TCQ_F_ONETXQUEUE | TCQ_F_NOPARENT;
  if (up) dev_activate(dev);
  return 0;
}

void mq_walk(struct Qdisc *q, struct qdisc_walker *w) {
  struct net_device *dev = qdisc_dev(q);
  if (w->stop) return;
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
  tcm->tcm_handle |= (u32)cl;
  tcm->tcm_info = leaf ? leaf->handle : 0;
  return 0;
}

const struct qdisc_class_ops mq_class_ops = {
    .select_queue = mq_select_queue,
    .graft = mq_graft,
    .leaf = mq_leaf,
    .find = mq_find,
    .walk = mq_walk,
    .dump = mq_class_dump,
};

}  // namespace

struct qdisc_kind_ops mq_qdisc_ops = {
    .class_ops = &mq_class_ops,
    .id = "mq",
    .private_size = sizeof(struct mq_data),
    .init = mq_init,
    .destroy = mq_destroy,
    .attach = mq_attach,
    .dump = mq_dump,
};
