// The generic part of the queueing disciplines: the run loop that moves
// packets from a qdisc to its driver, requeueing what the driver refuses;
// allocation and release of qdiscs; the default disciplines a device gets
// when it goes up and the deactivation when it goes down; the transmit
// watchdog and carrier changes; rate parameters of rate-limiting kinds.
#include "net/net_ratelimit.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/napi.h"
#include "net/gen_stats.h"
#include "net/pkt_sched.h"
#include "net/qdisc.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "net/xfrm.h"
#include "nolvo/if_vlan.h"
#include "nolvo/bitops.h"
#include "nolvo/bottom_half.h"
#include "nolvo/bug.h"
#include "nolvo/dump_stack.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/math64.h"
#include "nolvo/module.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "sch_internal.h"

// qdisc_run_budgeted loops: dequeue_batch takes a packet from the requeued list, or builds a batch
// from the parked packet and the kind's dequeue, and qdisc_direct_transmit sends it or requeues
// what is left and schedules another run. A device queue has two qdisc pointers: sleeping_qdisc is
// the configured one, and active_qdisc points to noop_qdisc while the queue is deactivated.
// Activation copies the first to the second. The last qdisc_put resets and destroys a qdisc and
// frees it after an RCU grace period. A pending watchdog timer holds its own device reference.
u32 qdisc_pkt_len(const struct skbuff *skb) { return *(const u32 *)skb->control_block; }

struct net_device *qdisc_dev(const struct Qdisc *q) { return q->dev_queue->dev; }

u32 qdisc_qlen_sum(const struct Qdisc *q) {
  // Kinds with TCQ_F_CPUSTATS count in separately allocated counters; the ordinary fields do not
  // hold their length. The counting helpers below make the same choice.
  if (q->flags & TCQ_F_CPUSTATS) return q->cpu_qstats->qlen;
  return q->q.qlen;
}

// ---- counting -------------------------------------------------------------------------------------------------

void qdisc_qstats_inc(struct Qdisc *q, const struct skbuff *skb) {
  if (q->flags & TCQ_F_CPUSTATS) {
    q->cpu_qstats->qlen++;
    q->cpu_qstats->backlog += qdisc_pkt_len(skb);
  } else {
    q->q.qlen++;
    q->qstats.backlog += qdisc_pkt_len(skb);
  }
}

void qdisc_qstats_dec(struct Qdisc *q, const struct skbuff *skb) {
  if (q->flags & TCQ_F_CPUSTATS) {
    q->cpu_qstats->qlen--;
    q->cpu_qstats->backlog -= qdisc_pkt_len(skb);
  } else {
    q->q.qlen--;
    q->qstats.backlog -= qdisc_pkt_len(skb);
  }
}

void qdisc_count_drop(struct Qdisc *q) {
  if (q->flags & TCQ_F_CPUSTATS)
    q->cpu_qstats->drops++;
  else
    q->qstats.drops++;
}

void qdisc_bstats_update(struct Qdisc *q, const struct skbuff *skb) {
  struct gnet_stats_basic *b = (q->flags & TCQ_F_CPUSTATS) ? q->cpu_bstats : &q->bstats;
  const struct shinfo *sh = skb_shinfo((struct skbuff *)skb);
  b->bytes += qdisc_pkt_len(skb);
  // A segmentation-offload packet counts as the number of wire packets it will become: one with
  // gso_segs 10 adds 10 here, while its bytes are added once.
  b->packets += sh->gso_size ? sh->gso_segs : 1;
}

namespace {

void list_append(struct qdisc_skb_head *l, struct skbuff *skb) {
  skb->next = nullptr;
  if (l->tail)
    l->tail->next = skb;
  else
    l->head = skb;
  // The link is cleared first because the packet may come from a chain whose next pointer would
  // otherwise drag the rest along.
  l->tail = skb;
  l->qlen++;
}

struct skbuff *list_pop(struct qdisc_skb_head *l) {
  struct skbuff *skb = l->head;
  if (!skb) return nullptr;
  l->head = skb->next;
  if (!l->head) l->tail = nullptr;
  l->qlen--;
  skb->next = nullptr;
  return skb;
}

void list_purge(struct qdisc_skb_head *l) {
  struct skbuff *skb;
  while ((skb = list_pop(l))) kfree_skb(skb);
  l->qlen = 0;
}

struct tx_queue *skb_txq(struct net_device *dev, const struct skbuff *skb) {
  unsigned int i = skb->queue_index;
  // An index beyond the device's queues falls back to queue 0 rather than reading past the array.
  return netdev_get_tx_queue(dev, i < dev->tx_queue_count ? i : 0);
}

// Notes that work is pending while the queue is stopped; cleared again if
// the queue came free in between.
void missed_check(struct Qdisc *q, struct tx_queue *txq) {
  // Clearing comes before the test, so a queue that is freed in between still leaves the bit set.
  // If the queue is still stopped, the bit stays clear.
  clear_bit(QDISC_STATE_MISSED, &q->state);
  if (!netif_xmit_frozen_or_stopped(txq)) set_bit(QDISC_STATE_MISSED, &q->state);
}

void requeue(struct skbuff *skb, struct Qdisc *q) {
  while (skb) {
    // The next pointer is read first because list_append clears it.
    struct skbuff *next = skb->next;
    list_append(&q->gso_skb, skb);
    if (q->flags & TCQ_F_CPUSTATS)
      q->cpu_qstats->requeues++;
    else
      q->qstats.requeues++;
    // dequeue_batch already took these packets out of the counts, so they are counted in again.
    qdisc_qstats_inc(q, skb);
    skb = next;
  }
  // Schedules another run, since the caller stops its loop after a refusal.
  __netif_schedule(q);
}

// One batch out of the qdisc, or null.
struct skbuff *dequeue_batch(struct Qdisc *q, bool *validate, int *packets) {
  struct net_device *dev = qdisc_dev(q);
  struct skbuff *skb;
  *packets = 1;
  // Requeued packets go before new ones and leave one at a time, without batching. The packet is
  // looked at first and popped once its queue is known to be free, so nothing has to be put back.
  if (q->gso_skb.head) {
    skb = q->gso_skb.head;
    // A packet bound for IPsec offload is validated again.
    *validate = xfrm_offload(skb) != nullptr;
    struct tx_queue *txq = skb_txq(dev, skb);
    if (netif_xmit_frozen_or_stopped(txq)) {
      missed_check(q, txq);
      return nullptr;
    }
    list_pop(&q->gso_skb);
    qdisc_qstats_dec(q, skb);
    return skb;
  }
  *validate = true;
  // With a single transmit queue the check can come before the dequeue, which leaves the packets
  // under the control of the kind's own policy while the driver is stopped.
  if ((q->flags & TCQ_F_ONETXQUEUE) && netif_xmit_frozen_or_stopped(q->dev_queue)) {
    missed_check(q, q->dev_queue);
    return nullptr;
  }
  if (q->skb_bad_txq.head) {
    struct tx_queue *txq = skb_txq(dev, q->skb_bad_txq.head);
    if (netif_xmit_frozen_or_stopped(txq)) {
      missed_check(q, txq);
      return nullptr;
    }
    // This list holds at most one packet: the batch loop below adds one and stops, and it is
    // emptied here before that loop runs again.
    skb = list_pop(&q->skb_bad_txq);
    qdisc_qstats_dec(q, skb);
  } else {
    skb = q->dequeue(q);
    if (!skb) return nullptr;
  }
  struct skbuff *tail = skb;
  if (q->flags & TCQ_F_ONETXQUEUE) {
    // As many as the queue's byte limit still lets in; a queue whose driver
    // keeps no byte count has no headroom, and the batch is one packet.
    int budget = dql_avail(&q->dev_queue->dql) - (int)qdisc_pkt_len(skb);
    // The test comes before the dequeue, so the last packet may overshoot. With 5000 bytes
    // available and 1500-byte packets the budget runs 3500, 2000, 500, -1000, giving a batch of
    // four.
    while (budget > 0) {
      struct skbuff *n = q->dequeue(q);
      if (!n) break;
      tail->next = n;
      tail = n;
      budget -= (int)qdisc_pkt_len(n);
      (*packets)++;
    }
  } else {
    // Up to eight more packets join the first, as long as they go to the same transmit queue,
    // because the whole chain is handed to one queue.
    for (int i = 0; i < 8; i++) {
      struct skbuff *n = q->dequeue(q);
      if (!n) break;
      if (n->queue_index != skb->queue_index) {
        // A packet for another queue cannot return to its kind's queue, so it is parked and
        // becomes the start of the next fresh batch. The kind's dequeue no longer counts it, hence
        // the increment.
        list_append(&q->skb_bad_txq, n);
        qdisc_qstats_inc(q, n);
        break;
      }
      tail->next = n;
      tail = n;
      (*packets)++;
    }
  }
  tail->next = nullptr;
  return skb;
}

} // namespace

bool qdisc_direct_transmit(struct skbuff *skb, struct Qdisc *q, struct net_device *dev, struct tx_queue *txq,
                           void *root_lock, bool validate) {
  // Starts as busy so that a stopped queue, where the driver is not called, takes the same requeue
  // path as a refusal.
  int ret = NETDEV_TX_BUSY;
  if (validate) {
    bool again = false;
    skb = validate_xmit_skb_list(skb, dev, &again);
    // Validation may consume the whole chain. That counts as success: nothing is left to requeue
    // and the run loop may go on.
    if (!skb) return true;
  }
  // Drivers with NETIF_F_LLTX do their own locking, so the queue's owner field is left alone for
  // them.
  bool lockless = dev->features & NETIF_F_LLTX;
  if (!lockless) txq->lock_owner_cpu = 0;
  if (!netif_xmit_frozen_or_stopped(txq))
    skb = netdev_driver_transmit(skb, dev, txq, &ret);
  else
    missed_check(q, txq);
  if (!lockless) txq->lock_owner_cpu = -1;
  if (dev_xmit_complete(ret)) return true;
  if (ret != NETDEV_TX_BUSY && net_ratelimit())
    pr_warn("BUG %s code %d qlen %d\n", dev->name, ret, (int)q->q.qlen);
  // Here skb is what the driver did not take, which may be just the rest of the chain.
  requeue(skb, q);
  return false;
}

void qdisc_run_budgeted(struct Qdisc *q) {
  // Bounds one run so that a busy queue cannot hold the processor. With a quota of 64 and batches
  // of nine, the run ends after the eighth batch, at 72 packets, and schedules itself again.
  int quota = dev_tx_weight;
  for (;;) {
    bool validate;
    int packets;
    struct skbuff *skb = dequeue_batch(q, &validate, &packets);
    if (!skb) return;
    struct net_device *dev = qdisc_dev(q);
    if (!qdisc_direct_transmit(skb, q, dev, skb_txq(dev, skb), nullptr, validate)) return;
    quota -= packets;
    if (quota <= 0) {
      __netif_schedule(q);
      return;
    }
  }
}

// ---- the built-in kinds ---------------------------------------------------------------------------------------

namespace {
// Discards the packet but returns NET_XMIT_CN, without touching the counters, as the one static
// noop_qdisc stands in for the queues of many devices.
int noop_enqueue(struct skbuff *skb, struct Qdisc *q, struct skbuff **to_free) {
  skb->next = *to_free;
  *to_free = skb;
  return NET_XMIT_CN;
}
struct skbuff *noop_dequeue(struct Qdisc *q) { return nullptr; }

int noqueue_init(struct Qdisc *q, struct nlattr *opt, struct netlink_extended_ack *extack) {
  // Runs after qdisc_alloc copied noop_enqueue from the kind's table, and overrides it: a null
  // enqueue marks a qdisc that does not queue.
  q->enqueue = nullptr;
  return 0;
}

struct tx_queue noop_tx_queue = {.lock_owner_cpu = -1};
} // namespace

struct qdisc_kind_ops noop_qdisc_ops = {
    .id = "noop",
    .enqueue = noop_enqueue,
    .dequeue = noop_dequeue,
    .peek = noop_dequeue,
};

// A static object shared by the queues without a configured qdisc. TCQ_F_BUILTIN keeps qdisc_put
// from counting references on it or freeing it.
struct Qdisc noop_qdisc = {
    .enqueue = noop_enqueue,
    .dequeue = noop_dequeue,
    .flags = TCQ_F_BUILTIN,
    .ops = &noop_qdisc_ops,
    .dev_queue = &noop_tx_queue,
    .refcnt = {},
};

struct qdisc_kind_ops noqueue_qdisc_ops = {
    .id = "noqueue",
    .enqueue = noop_enqueue,
    .dequeue = noop_dequeue,
    .peek = noop_dequeue,
    .init = noqueue_init,
};

const struct qdisc_kind_ops *default_qdisc_ops = &pfifo_fast_ops;

// ---- allocation and release ---------------------------------------------------------------------------------

struct Qdisc *qdisc_alloc(struct tx_queue *dev_queue, const struct qdisc_kind_ops *ops,
                          struct netlink_extended_ack *extack) {
  if (!dev_queue) {
    nl_set_err_msg(extack, "No device queue given");
    return (struct Qdisc *)ERR_PTR(-EINVAL);
  }
  // The kind's private data follows the qdisc, whose size is rounded up to a multiple of 32: 300
  // bytes would become 320. The memory is zeroed, and kinds rely on that; fq_codel takes a null
  // flows pointer to mean not yet allocated.
  size_t size = ((sizeof(struct Qdisc) + 31) & ~(size_t)31) + (size_t)ops->private_size;
  struct Qdisc *q = (struct Qdisc *)kzalloc(size, GFP_KERNEL);
  if (!q) return (struct Qdisc *)ERR_PTR(-ENOBUFS);
  if (ops->static_flags & TCQ_F_CPUSTATS) {
    // One processor: the per-processor counters are a single set.
    q->cpu_bstats = (struct gnet_stats_basic *)kzalloc(sizeof(*q->cpu_bstats), GFP_KERNEL);
    q->cpu_qstats = (struct gnet_stats_queue *)kzalloc(sizeof(*q->cpu_qstats), GFP_KERNEL);
    if (!q->cpu_bstats || !q->cpu_qstats) {
      // One of the two may have been allocated, and kfree accepts null for the other.
      kfree(q->cpu_bstats);
      kfree(q->cpu_qstats);
      kfree(q);
      return (struct Qdisc *)ERR_PTR(-ENOBUFS);
    }
  }
  q->flags = ops->static_flags;
  q->enqueue = ops->enqueue;
  q->dequeue = ops->dequeue;
  q->ops = ops;
  q->dev_queue = dev_queue;
  q->running = 0;
  q->empty = true;
  // Held until qdisc_destroy, so the device outlives its qdiscs.
  dev_hold(dev_queue->dev);
  refcount_set(&q->refcnt, 1);
  return q;
}

// Returns null on failure, unlike qdisc_alloc, which returns an error pointer. The module
// reference taken here passes to the qdisc and is dropped in qdisc_destroy.
struct Qdisc *qdisc_create_dflt(struct tx_queue *dev_queue, const struct qdisc_kind_ops *ops, u32 parent_id,
                               struct netlink_extended_ack *extack) {
  if (!try_module_get(ops->owner)) {
    nl_set_err_msg(extack, "Failed to increase module reference counter");
    return nullptr;
  }
  struct Qdisc *q = qdisc_alloc(dev_queue, ops, extack);
  if (IS_ERR(q)) {
    module_put(ops->owner);
    return nullptr;
  }
  q->parent = parent_id;
  if (ops->init && ops->init(q, nullptr, extack)) {
    // This runs the full destruction, including the kind's reset and destroy, so both must cope
    // with a qdisc whose init stopped halfway.
    qdisc_put(q);
    return nullptr;
  }
  return q;
}

// The kind empties its own queues first; then the two side lists of the run loop are freed. The
// totals are cleared last, which spares a kind's reset from having to do it.
void qdisc_reset(struct Qdisc *q) {
  if (q->ops->reset) q->ops->reset(q);
  list_purge(&q->gso_skb);
  list_purge(&q->skb_bad_txq);
  q->q.qlen = 0;
  q->qstats.backlog = 0;
}

namespace {
void qdisc_free_rcu(struct rcu_entry *head) {
  struct Qdisc *q = container_of(head, struct Qdisc, rcu);
  kfree(q->cpu_bstats);
  kfree(q->cpu_qstats);
  kfree(q);
}

void qdisc_destroy(struct Qdisc *q) {
  // Leaves the hash first, so that lookups no longer find a qdisc that is being taken apart.
  qdisc_hash_del(q);
  qdisc_put_stab((struct qdisc_size_table *)q->stab);
  q->stab = nullptr;
  gen_kill_estimator((struct net_rate_estimator **)&q->rate_est);
  // Reset has to come before destroy: kinds such as fq_codel free the arrays that hold the queued
  // packets in destroy.
  qdisc_reset(q);
  if (q->ops->destroy) q->ops->destroy(q);
  module_put(q->ops->owner);
  dev_put(qdisc_dev(q));
  // The memory stays until readers that picked up the pointer before it was replaced are done.
  call_rcu(&q->rcu, qdisc_free_rcu);
}
} // namespace

void qdisc_put(struct Qdisc *q) {
  if (!q || (q->flags & TCQ_F_BUILTIN)) return;
  if (!refcount_dec_and_test(&q->refcnt)) return;
  qdisc_destroy(q);
}

// For callers without the routing-netlink lock. The lock is taken just when the last reference
// goes, and then covers the destruction.
void qdisc_put_unlocked(struct Qdisc *q) {
  if (!q || (q->flags & TCQ_F_BUILTIN)) return;
  if (!refcount_dec_and_rtnl_lock(&q->refcnt)) return;
  qdisc_destroy(q);
  rtnl_unlock();
}

// Installs q as the configured qdisc but leaves the queue inactive; dev_activate puts it to work.
// The reference to the old one passes to the caller. A null q installs noop_qdisc.
struct Qdisc *dev_graft_qdisc(struct tx_queue *dev_queue, struct Qdisc *q) {
  local_bh_disable();
  struct Qdisc *old = dev_queue->sleeping_qdisc;
  dev_queue->sleeping_qdisc = q ? q : &noop_qdisc;
  dev_queue->active_qdisc = &noop_qdisc;
  local_bh_enable();
  return old;
}

// ---- activation and deactivation -------------------------------------------------------------------------------

namespace {

void attach_one_default(struct net_device *dev, struct tx_queue *txq) {
  const struct qdisc_kind_ops *ops = default_qdisc_ops;
  if (dev->priv_flags & IFF_NO_QUEUE)
    ops = &noqueue_qdisc_ops;
  else if (dev->type == 280 /* CAN */)
    ops = &pfifo_fast_ops;
  struct Qdisc *q = qdisc_create_dflt(txq, ops, TC_H_ROOT, nullptr);
  // The queue keeps the qdisc it had; attach_default_qdiscs notices a failure on queue 0 because
  // noop_qdisc is still there.
  if (!q) return;
  // Lets dequeue_batch test the queue before dequeuing and fill batches by bytes, which holds when
  // the qdisc feeds one queue.
  if (dev->tx_queue_count <= 1) q->flags |= TCQ_F_ONETXQUEUE | TCQ_F_NOPARENT;
  txq->sleeping_qdisc = q;
}

void fall_back_to_noqueue(struct net_device *dev);

void attach_default_qdiscs(struct net_device *dev) {
  if (dev->tx_queue_count <= 1 || (dev->priv_flags & IFF_NO_QUEUE)) {
    for (unsigned int i = 0; i < dev->tx_queue_count; i++) attach_one_default(dev, netdev_get_tx_queue(dev, i));
    dev->qdisc = netdev_get_tx_queue(dev, 0)->sleeping_qdisc;
    // Two pointers now lead to the same qdisc, from the queue and from the device, and teardown
    // puts both. The creation reference covers just one of them.
    if (!(dev->qdisc->flags & TCQ_F_BUILTIN)) refcount_inc(&dev->qdisc->refcnt);
  } else {
    // Several queues: an "mq" root gives each its own default child.
    struct Qdisc *q = qdisc_create_dflt(netdev_get_tx_queue(dev, 0), &mq_qdisc_ops, TC_H_ROOT, nullptr);
    if (q) {
      // Here the device takes over the creation reference of the root, so no further one is added.
      dev->qdisc = q;
      q->ops->attach(q);
    }
  }
  if (dev->qdisc == &noop_qdisc) fall_back_to_noqueue(dev);
  if (dev->qdisc != &noop_qdisc) qdisc_hash_add(dev->qdisc, false);
}

void fall_back_to_noqueue(struct net_device *dev) {
  netdev_warn(dev, "default qdisc (%s) fail, fallback to %s\n", default_qdisc_ops->id, noqueue_qdisc_ops.id);
  for (unsigned int i = 0; i < dev->tx_queue_count; i++) {
    struct tx_queue *txq = netdev_get_tx_queue(dev, i);
    qdisc_put(txq->sleeping_qdisc);
    // Must not keep pointing at the qdisc just put, as attach_one_default may fail again and leave
    // this value in place.
    txq->sleeping_qdisc = &noop_qdisc;
  }
  // Set for the length of the loop to make attach_one_default choose the noqueue kind.
  dev->priv_flags |= IFF_NO_QUEUE;
  for (unsigned int i = 0; i < dev->tx_queue_count; i++) attach_one_default(dev, netdev_get_tx_queue(dev, i));
  dev->qdisc = netdev_get_tx_queue(dev, 0)->sleeping_qdisc;
  if (!(dev->qdisc->flags & TCQ_F_BUILTIN)) refcount_inc(&dev->qdisc->refcnt);
  dev->priv_flags ^= IFF_NO_QUEUE;
}

void transition_one_qdisc(struct tx_queue *txq, bool set_trans) {
  struct Qdisc *q = txq->sleeping_qdisc;
  // noop_qdisc is shared between devices, so its state bits are left alone.
  if (!(q->flags & TCQ_F_BUILTIN)) clear_bit(QDISC_STATE_DEACTIVATED, &q->state);
  txq->active_qdisc = q;
  // Zero means nothing has been sent since activation; dev_trans_start skips such queues.
  if (set_trans) txq->last_start_jiffies = 0;
}

void freeze_queues(struct net_device *dev) {
  for (unsigned int i = 0; i < dev->tx_queue_count; i++) set_bit(QUEUE_STATE_FROZEN, &netdev_get_tx_queue(dev, i)->queue_state);
}

void unfreeze_queues(struct net_device *dev) {
  for (unsigned int i = 0; i < dev->tx_queue_count; i++) {
    struct tx_queue *txq = netdev_get_tx_queue(dev, i);
    clear_bit(QUEUE_STATE_FROZEN, &txq->queue_state);
    // Packets may have been held up while the queue was frozen, and without a new run nothing
    // would send them.
    netif_schedule_queue(txq);
  }
}

void deactivate_one(struct tx_queue *txq) {
  struct Qdisc *q = txq->active_qdisc;
  if (!q) return;
  if (!(q->flags & TCQ_F_BUILTIN)) set_bit(QDISC_STATE_DEACTIVATED, &q->state);
  // sleeping_qdisc is left as it is, so a later dev_activate finds the same configuration.
  txq->active_qdisc = &noop_qdisc;
}

void watchdog_down(struct net_device *dev) {
  local_bh_disable();
  freeze_queues(dev);
  // A true result means the timer was pending, and the reference it held is dropped. If it had
  // already fired, the handler drops it instead.
  if (del_timer(&dev->watchdog_timer)) dev_put(dev);
  // Rescheduled with bottom halves still off, so the transmit softirq runs
  // when they come back on rather than waiting for the softirq thread.
  unfreeze_queues(dev);
  local_bh_enable();
}

void reset_configured(struct tx_queue *txq) {
  struct Qdisc *q = txq->sleeping_qdisc;
  if (!q) return;
  local_bh_disable();
  qdisc_reset(q);
  // Packets the bit referred to are gone after the reset.
  if (q->flags & TCQ_F_NOLOCK) clear_bit(QDISC_STATE_MISSED, &q->state);
  local_bh_enable();
}

bool some_qdisc_busy(struct net_device *dev) {
  for (unsigned int i = 0; i < dev->tx_queue_count; i++) {
    struct Qdisc *q = netdev_get_tx_queue(dev, i)->sleeping_qdisc;
    if (!q) continue;
    // A qdisc counts as busy while it is scheduled for a run, not just while one is in progress,
    // because a scheduled run still holds a pointer to it.
    if ((!(q->flags & TCQ_F_NOLOCK) && qdisc_is_running(q)) || test_bit(QDISC_STATE_SCHED, &q->state)) return true;
  }
  return false;
}

void netdev_tx_watchdog(struct wheel_timer *timer) {
  struct net_device *dev = container_of(timer, struct net_device, watchdog_timer);
  // Keeps the queues from transmitting while their start times are compared. Queues are unfrozen
  // and rescheduled on the way out whatever was found.
  freeze_queues(dev);
  bool all_noop = true;
  for (unsigned int i = 0; i < dev->tx_queue_count; i++)
    if (netdev_get_tx_queue(dev, i)->active_qdisc != &noop_qdisc) all_noop = false;
  if (!all_noop && netif_device_present(dev) && netif_running(dev) && netif_carrier_ok(dev)) {
    for (unsigned int i = 0; i < dev->tx_queue_count; i++) {
      struct tx_queue *txq = netdev_get_tx_queue(dev, i);
      // A queue has timed out if it is stopped and its last transmission began more than
      // watchdog_timeo ago. An idle queue that is not stopped does not count.
      if (!netif_xmit_stopped(txq) || !time_after(jiffies, txq->last_start_jiffies + (unsigned long)dev->watchdog_timeo))
        continue;
      txq->trans_timeout++;
      // One flag for the whole system: the message and stack dump appear for the first timeout,
      // while later ones are still counted and passed to the driver.
      static bool warned;
      if (!warned) {
        warned = true;
        pr_info("NETDEV WATCHDOG: %s (%s): transmit queue %u timed out\n", dev->name, netdev_driver_name(dev), i);
        dump_stack();
      }
      dev->driver_ops->ndo_tx_timeout(dev, i);
      // One report per tick is enough, since the driver is asked to recover before the timer fires
      // again.
      break;
    }
    // mod_timer returns 0 when the timer was not pending, and the new pending state then needs its
    // own reference. The dev_put at the end drops the one held by the firing that is now over, so
    // a rearmed timer comes out even.
    if (!mod_timer(&dev->watchdog_timer, round_jiffies(jiffies + (unsigned long)dev->watchdog_timeo))) dev_hold(dev);
  }
  unfreeze_queues(dev);
  dev_put(dev);
}

} // namespace

void __netdev_watchdog_up(struct net_device *dev) {
  // Without a timeout handler there is nobody to tell, so the timer is not started.
  if (!dev->driver_ops || !dev->driver_ops->ndo_tx_timeout) return;
  if (dev->watchdog_timeo <= 0) dev->watchdog_timeo = 500;
  // If the timer is already running it is just moved, and the reference it holds still stands.
  if (!mod_timer(&dev->watchdog_timer, round_jiffies(jiffies + (unsigned long)dev->watchdog_timeo))) dev_hold(dev);
}

// A MAC-based virtual device (private flag): its lower device transmits.
inline constexpr unsigned int IFF_MAC_VIRTUAL = 0x10000;

unsigned long dev_trans_start(struct net_device *dev) {
  if (is_vlan_dev(dev)) dev = vlan_dev_real_dev(dev);
  if (dev->priv_flags & IFF_MAC_VIRTUAL) {
    struct list_head *iter = &dev->lower_adjacency;
    if (struct net_device *lower = netdev_lower_get_next(dev, &iter)) dev = lower;
  }
  unsigned long res = netdev_get_tx_queue(dev, 0)->last_start_jiffies;
  for (unsigned int i = 1; i < dev->tx_queue_count; i++) {
    unsigned long v = netdev_get_tx_queue(dev, i)->last_start_jiffies;
    // Zero is skipped rather than compared: near a wrap of jiffies it could look later than a real
    // start time.
    if (v && time_after(v, res)) res = v;
  }
  return res;
}

void dev_activate(struct net_device *dev) {
  // Default qdiscs are attached even without a carrier, but the queues stay on noop_qdisc until
  // this is called with the carrier present.
  if (dev->qdisc == &noop_qdisc) attach_default_qdiscs(dev);
  if (!netif_carrier_ok(dev)) return;
  for (unsigned int i = 0; i < dev->tx_queue_count; i++) transition_one_qdisc(netdev_get_tx_queue(dev, i), true);
  if (dev->ingress_queue && dev->ingress_queue->sleeping_qdisc) transition_one_qdisc(dev->ingress_queue, false);
  if (dev->tx_queue_count) {
    // The transitions above set the start times to zero; queue 0 gets the present time so the
    // device shows a recent start.
    netdev_get_tx_queue(dev, 0)->last_start_jiffies = jiffies;
    __netdev_watchdog_up(dev);
  }
}

// Works in three passes so that a list of devices shares one synchronize_net. First new packets
// are diverted to noop_qdisc, then, after readers of the old pointers are done, the configured
// qdiscs are emptied, and last the runs still scheduled are waited for. Emptying earlier would let
// a sender in progress add packets after the reset.
void dev_deactivate_list(struct list_head *head) {
  struct net_device *dev;
  list_for_each_entry(dev, head, close_link) {
    for (unsigned int i = 0; i < dev->tx_queue_count; i++) deactivate_one(netdev_get_tx_queue(dev, i));
    if (dev->ingress_queue) deactivate_one(dev->ingress_queue);
    watchdog_down(dev);
  }
  synchronize_net();
  list_for_each_entry(dev, head, close_link) {
    for (unsigned int i = 0; i < dev->tx_queue_count; i++) reset_configured(netdev_get_tx_queue(dev, i));
    if (dev->ingress_queue) reset_configured(dev->ingress_queue);
  }
  list_for_each_entry(dev, head, close_link) {
    while (some_qdisc_busy(dev)) schedule_timeout_uninterruptible(1);
  }
}

void dev_deactivate(struct net_device *dev) {
  LIST_HEAD(single);
  list_add(&dev->close_link, &single);
  dev_deactivate_list(&single);
  // The list head is on this function's stack, so the device must be unlinked before returning.
  list_del_init(&dev->close_link);
}

void dev_qdisc_init(struct net_device *dev) {
  dev->qdisc = &noop_qdisc;
  for (unsigned int i = 0; i < dev->tx_queue_count; i++) {
    struct tx_queue *txq = netdev_get_tx_queue(dev, i);
    txq->active_qdisc = &noop_qdisc;
    txq->sleeping_qdisc = &noop_qdisc;
  }
  if (dev->ingress_queue) dev->ingress_queue->active_qdisc = dev->ingress_queue->sleeping_qdisc = &noop_qdisc;
  init_timer_key(&dev->watchdog_timer, netdev_tx_watchdog, 0, "dev->watchdog_timer", nullptr);
}

void dev_qdiscs_teardown(struct net_device *dev) {
  for (unsigned int i = 0; i < dev->tx_queue_count; i++) {
    struct tx_queue *txq = netdev_get_tx_queue(dev, i);
    struct Qdisc *old = txq->sleeping_qdisc;
    // Both pointers are replaced before the put, so the queue does not lead to a qdisc that is
    // being destroyed.
    txq->active_qdisc = txq->sleeping_qdisc = &noop_qdisc;
    qdisc_put(old);
  }
  if (dev->ingress_queue) {
    struct Qdisc *old = dev->ingress_queue->sleeping_qdisc;
    dev->ingress_queue->active_qdisc = dev->ingress_queue->sleeping_qdisc = &noop_qdisc;
    qdisc_put(old);
  }
  // A reference of its own, apart from those of the queues.
  qdisc_put(dev->qdisc);
  dev->qdisc = &noop_qdisc;
  // The timer should have been stopped by deactivation; a pending one would still hold a device
  // reference.
  WARN_ON(timer_pending(&dev->watchdog_timer));
}

int dev_qdisc_apply_tx_queue_length(struct net_device *dev) {
  bool up = dev->flags & IFF_UP;
  int ret = 0;
  // The queues are idle while kinds resize them. A failure ends the loop, with queues handled
  // before it keeping their new length, and the device is activated again either way.
  if (up) dev_deactivate(dev);
  for (unsigned int i = 0; i < dev->tx_queue_count; i++) {
    struct Qdisc *q = netdev_get_tx_queue(dev, i)->sleeping_qdisc;
    if (q && q->ops->change_tx_queue_len) ret = q->ops->change_tx_queue_len(q, dev->tx_queue_len);
    if (ret) break;
  }
  if (up) dev_activate(dev);
  return ret;
}

void qdisc_tell_tx_queue_count(struct net_device *dev, unsigned int new_real_tx) {
  struct Qdisc *q = dev->qdisc;
  if (q && q->ops->change_real_num_tx) q->ops->change_real_num_tx(q, new_real_tx);
}

void netif_carrier_on(struct net_device *dev) {
  // The atomic test makes repeated calls harmless: just a real change of state counts and raises
  // an event.
  if (test_and_clear_bit(LINK_NO_CARRIER, &dev->link_state_bits)) {
    // Before registration the bit still changes, but nothing is counted or announced.
    if (dev->reg_state == NETREG_UNINITIALIZED) return;
    dev->carrier_up_count++;
    linkwatch_fire_event(dev);
    if (netif_running(dev)) __netdev_watchdog_up(dev);
  }
}

void netif_carrier_off(struct net_device *dev) {
  if (!test_and_set_bit(LINK_NO_CARRIER, &dev->link_state_bits)) {
    if (dev->reg_state == NETREG_UNINITIALIZED) return;
    dev->carrier_down_count++;
    linkwatch_fire_event(dev);
  }
}

// ---- rate parameters ---------------------------------------------------------------------------------------------

void psched_ratecfg_precompute(struct psched_ratecfg *r, const struct tc_ratespec *conf, u64 rate64) {
  memset(r, 0, sizeof(*r));
  r->overhead = conf->overhead;
  r->mpu = conf->mpu;
  // The larger of the two is used: conf->rate serves when rate64 is zero or smaller, and rate64
  // carries rates that do not fit the older field.
  r->rate_bytes_ps = conf->rate > rate64 ? conf->rate : rate64;
  r->linklayer = conf->linklayer & 0xF;
  r->mult = 1;
  // A rate of zero leaves mult 1 and shift 0, which avoids dividing by zero below.
  if (!r->rate_bytes_ps) return;
  u64 factor = 1000000000ull;
  // Finds mult and shift so that bytes * mult >> shift is the sending time in nanoseconds, with
  // mult as large as 32 bits allow for precision. At 125000000 bytes per second the loop stops at
  // shift 28 with mult 2^31, and 1500 bytes give 12000 ns. After 34 doublings the factor is about
  // 1.7e19, and one more would overflow 64 bits, so very high rates stop there with a smaller
  // mult.
  for (int i = 0; i < 35; i++) {
    r->mult = (u32)div64_u64(factor, r->rate_bytes_ps);
    if ((r->mult & (1u << 31)) || i == 34) break;
    r->shift++;
    factor <<= 1;
  }
}

// ---- filter lists of classifier-only hooks ------------------------------------------------------------------

namespace {
// Does nothing itself: the callback exists so that rcu_barrier has something to wait for, which
// proves that a grace period has passed.
void mini_qdisc_rcu_done(struct rcu_entry *) {}
}  // namespace

void mini_qdisc_pair_swap(struct mini_Qdisc_pair *pair, struct tcf_proto *filter_list) {
  struct mini_Qdisc *old = *pair->p_miniq;
  if (!filter_list) {
    // Readers see no filters from here on. The barrier waits for a callback queued by an earlier
    // swap, whose entry lies inside the pair and must not be pending when the pair is freed.
    rcu_assign_pointer(*pair->p_miniq, nullptr);
    rcu_barrier();
    return;
  }
  // The two records take turns: the one not published is filled and then published, so readers do
  // not see a record while it changes. The first swap uses miniq1.
  struct mini_Qdisc *next = (!old || old == &pair->miniq2) ? &pair->miniq1 : &pair->miniq2;
  // Readers of the record about to be reused are gone once its last
  // callback ran.
  rcu_barrier();
  // Written before the pointer is published, so a reader that finds the record also finds its
  // filters.
  next->filter_list = filter_list;
  rcu_assign_pointer(*pair->p_miniq, next);
  if (old) call_rcu(&old->rcu, mini_qdisc_rcu_done);
}

void mini_qdisc_pair_init(struct mini_Qdisc_pair *pair, struct Qdisc *q, struct mini_Qdisc **p_miniq) {
  // Both records share the qdisc's counters, so a swap does not split or reset the statistics.
  pair->miniq1.cpu_bstats = q->cpu_bstats;
  pair->miniq1.cpu_qstats = q->cpu_qstats;
  pair->miniq2.cpu_bstats = q->cpu_bstats;
  pair->miniq2.cpu_qstats = q->cpu_qstats;
  pair->p_miniq = p_miniq;
}

void mini_qdisc_pair_block_init(struct mini_Qdisc_pair *pair, struct tcf_block *block) {
  pair->miniq1.block = block;
  pair->miniq2.block = block;
}
