// The first-in first-out kinds: "pfifo" (limited in packets), "bfifo"
// (limited in queued bytes), "pfifo_head_drop" (drops the oldest packet when
// full), and "blackhole", which drops everything.  The fifo kinds queue in
// the qdisc's own packet list.
#include "net/gen_stats.h"
#include "net/netdevice.h"
#include "net/pkt_sched.h"
#include "net/netlink.h"
#include "net/qdisc.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "sch_internal.h"

namespace {

// The notice to drivers that offload traffic control ("pfifo" and "bfifo").
inline constexpr int TC_SETUP_QDISC_FIFO = 17;
enum fifo_offload_command : u32 { FIFO_REPLACE = 0, FIFO_DESTROY = 1, FIFO_STATS = 2 };
struct fifo_offload {
  u32 command;
  u32 handle;
  u32 parent;
  // Both pointers stay null for FIFO_REPLACE and FIFO_DESTROY; fifo_dump alone fills them, so the
  // driver can add its counts to the qdisc's own.
  struct {
    struct gnet_stats_basic *bstats;
    struct gnet_stats_queue *qstats;
  } stats;
};

// Tells the two kinds apart from pfifo_head_drop, which shares fifo_init and fifo_dump but sends
// no notices to the driver.
bool fifo_offloads(const struct Qdisc *q) { return q->ops == &pfifo_qdisc_ops || q->ops == &bfifo_qdisc_ops; }

void fifo_offload(struct Qdisc *q, u32 command) {
  struct net_device *dev = qdisc_dev(q);
  // Without this test the call below could go through a driver hook that the device does not
  // offer.
  if (!qdisc_dev_offloads(dev)) return;
  struct fifo_offload opt = {command, q->handle, q->parent, {}};
  dev->driver_ops->ndo_setup_tc(dev, TC_SETUP_QDISC_FIFO, &opt);
}

void fifo_destroy(struct Qdisc *q) { fifo_offload(q, FIFO_DESTROY); }

// Adds at the tail and counts the packet and its bytes. The limit is the caller's business: the
// enqueue functions test it before coming here.
void fifo_append(struct Qdisc *q, struct skbuff *skb) {
  skb->next = nullptr;
  if (q->q.tail)
    q->q.tail->next = skb;
  else
    q->q.head = skb;
  q->q.tail = skb;
  q->q.qlen++;
  q->qstats.backlog += qdisc_pkt_len(skb);
}

struct skbuff *fifo_unlink_head(struct Qdisc *q) {
  struct skbuff *skb = q->q.head;
  if (!skb) return nullptr;
  q->q.head = skb->next;
  // When the last packet leaves, the tail must be cleared too, or the next fifo_append would link
  // behind a packet that is gone.
  if (!q->q.head) q->q.tail = nullptr;
  skb->next = nullptr;
  q->q.qlen--;
  q->qstats.backlog -= qdisc_pkt_len(skb);
  return skb;
}

// Chains the refused packet onto the caller's to_free list instead of freeing it here; the queue
// length and backlog are untouched because it was never queued.
int fifo_drop(struct Qdisc *q, struct skbuff *skb, struct skbuff **to_free) {
  skb->next = *to_free;
  *to_free = skb;
  q->qstats.drops++;
  return NET_XMIT_DROP;
}

int pfifo_enqueue(struct skbuff *skb, struct Qdisc *q, struct skbuff **to_free) {
  if (q->q.qlen < q->limit) {
    fifo_append(q, skb);
    return NET_XMIT_SUCCESS;
  }
  return fifo_drop(q, skb, to_free);
}

int bfifo_enqueue(struct skbuff *skb, struct Qdisc *q, struct skbuff **to_free) {
  // The sum is taken in 64 bits so that a large backlog cannot wrap past the limit. A packet that
  // fills the queue exactly still fits: 8500 queued plus 1500 passes a limit of 10000.
  if ((u64)q->qstats.backlog + qdisc_pkt_len(skb) <= q->limit) {
    fifo_append(q, skb);
    return NET_XMIT_SUCCESS;
  }
  return fifo_drop(q, skb, to_free);
}

int pfifo_tail_enqueue(struct skbuff *skb, struct Qdisc *q, struct skbuff **to_free) {
  if (q->q.qlen < q->limit) {
    fifo_append(q, skb);
    return NET_XMIT_SUCCESS;
  }
  // The byte count is saved before the swap because one packet leaves and another enters, and
  // their sizes may differ.
  u32 before = q->qstats.backlog;
  if (struct skbuff *old = fifo_unlink_head(q)) {
    old->next = *to_free;
    *to_free = old;
  }
  q->qstats.drops++;
  fifo_append(q, skb);
  // The packet count is reported as unchanged, just the byte difference goes up. Dropping 1500
  // bytes and adding 100 passes 1400; the reverse passes -1400, which raises the parents' backlog.
  qdisc_tree_reduce_backlog(q, 0, (int)(before - q->qstats.backlog));
  return NET_XMIT_CN;
}

// Bytes and packets are counted as sent here, not at enqueue, so dropped packets do not enter the
// rate statistics.
struct skbuff *fifo_dequeue(struct Qdisc *q) {
  struct skbuff *skb = fifo_unlink_head(q);
  if (skb) qdisc_bstats_update(q, skb);
  return skb;
}

struct skbuff *fifo_peek(struct Qdisc *q) { return q->q.head; }

// The queued packets are freed once the routing-netlink lock is released.
void fifo_reset(struct Qdisc *q) {
  ASSERT_RTNL();
  // Hands over the whole chain by its two ends, so the list must be cleared right after or the
  // queue would still point at packets it no longer owns.
  rtnl_kfree_skbs(q->q.head, q->q.tail);
  q->q.head = q->q.tail = nullptr;
  q->q.qlen = 0;
  q->qstats.backlog = 0;
}

// Serves as both init and change. Without options the limit comes from the device's queue length,
// in packets or, for bfifo, in frames of full size: 1000 packets at 1514 bytes give 1514000. With
// options the first four bytes are the new limit. Packets already queued stay even if they exceed
// it.
int fifo_init(struct Qdisc *q, struct nlattr *opt, struct netlink_extended_ack *extack) {
  struct net_device *dev = qdisc_dev(q);
  bool bytes = q->ops == &bfifo_qdisc_ops;
  u32 mtu_frame = dev->mtu + dev->hard_header_len;
  if (!opt) {
    u32 limit = dev->tx_queue_len;
    if (bytes) limit *= mtu_frame;
    q->limit = limit;
  } else {
    if (nla_len(opt) < 4) return -EINVAL;
    u32 limit;
    memcpy(&limit, nla_data(opt), 4);
    q->limit = limit;
  }
  // Bypassing the queue is allowed when the limit would admit at least one packet, which for bfifo
  // means one frame of full size.
  bool bypass = bytes ? q->limit >= mtu_frame : q->limit >= 1;
  if (bypass)
    q->flags |= TCQ_F_CAN_BYPASS;
  else
    q->flags &= ~TCQ_F_CAN_BYPASS;
  if (fifo_offloads(q)) fifo_offload(q, FIFO_REPLACE);
  return 0;
}

int fifo_dump(struct Qdisc *q, struct skbuff *skb) {
  if (fifo_offloads(q)) {
    // Asks the driver to refresh the counters before the limit is written out; an error from it
    // ends the dump.
    struct fifo_offload opt = {FIFO_STATS, q->handle, q->parent, {&q->bstats, &q->qstats}};
    int err = qdisc_offload_dump_helper(q, TC_SETUP_QDISC_FIFO, &opt);
    if (err) return err;
  }
  u32 limit = q->limit;
  if (nla_put(skb, 2, sizeof(limit), &limit)) return -1;
  return (int)skb->len;
}

int blackhole_enqueue(struct skbuff *skb, struct Qdisc *q, struct skbuff **to_free) {
  skb->next = *to_free;
  *to_free = skb;
  q->qstats.drops++;
  // Success in the sender's masked view; the packet was consumed here.
  return NET_XMIT_SUCCESS | 0x20000;
}

struct skbuff *blackhole_dequeue(struct Qdisc *q) { return nullptr; }

}  // namespace

struct qdisc_kind_ops pfifo_qdisc_ops = {
    .id = "pfifo",
    .enqueue = pfifo_enqueue,
    .dequeue = fifo_dequeue,
    .peek = fifo_peek,
    .init = fifo_init,
    .reset = fifo_reset,
    .destroy = fifo_destroy,
    .change = fifo_init,
    .dump = fifo_dump,
};

struct qdisc_kind_ops bfifo_qdisc_ops = {
    .id = "bfifo",
    .enqueue = bfifo_enqueue,
    .dequeue = fifo_dequeue,
    .peek = fifo_peek,
    .init = fifo_init,
    .reset = fifo_reset,
    .destroy = fifo_destroy,
    .change = fifo_init,
    .dump = fifo_dump,
};

struct qdisc_kind_ops pfifo_head_drop_qdisc_ops = {
    .id = "pfifo_head_drop",
    .enqueue = pfifo_tail_enqueue,
    .dequeue = fifo_dequeue,
    .peek = fifo_peek,
    .init = fifo_init,
    .reset = fifo_reset,
    .change = fifo_init,
    .dump = fifo_dump,
};

struct qdisc_kind_ops blackhole_qdisc_ops = {
    .id = "blackhole",
    .enqueue = blackhole_enqueue,
    .dequeue = blackhole_dequeue,
    .peek = blackhole_dequeue,
};

int fifo_set_limit(struct Qdisc *q, unsigned int limit) {
  const char *id = q->ops->id;
  // Compares four characters after the first, so "pfifo", "bfifo" and "pfifo_head_drop" match. The
  // test for an empty id keeps id + 1 inside the string. Other kinds return 0 and keep their
  // limit, which callers see as success.
  if (!id[0] || strncmp(id + 1, "fifo", 4) || !q->ops->change) return 0;
  // Builds a one-value attribute in the form fifo_init parses, so a limit set from inside the
  // kernel takes the same path as one set by a user.
  struct nlattr *nla = (struct nlattr *)kmalloc(NLA_HDRLEN + sizeof(u32), GFP_KERNEL);
  if (!nla) return -ENOMEM;
  nla->len = NLA_HDRLEN + sizeof(u32);
  nla->type = 36;
  memcpy(nla_data(nla), &limit, sizeof(u32));
  int err = q->ops->change(q, nla, nullptr);
  kfree(nla);
  return err;
}

struct Qdisc *fifo_create_dflt(struct Qdisc *parent, const struct qdisc_kind_ops *ops, unsigned int limit,
                               struct netlink_extended_ack *extack) {
  // The child's parent id is the parent's major number with minor 1: handle 0x00050000 gives
  // 0x00050001.
  struct Qdisc *q = qdisc_create_dflt(parent->dev_queue, ops, (parent->handle & 0xFFFF0000u) | 1, extack);
  if (!q) return (struct Qdisc *)ERR_PTR(-ENOMEM);
  int err = fifo_set_limit(q, limit);
  // The new qdisc holds one reference, so this put destroys it. Callers get an error pointer on
  // failure, not null, and must test with IS_ERR.
  if (err < 0) {
    qdisc_put(q);
    return (struct Qdisc *)ERR_PTR(err);
  }
  return q;
}
