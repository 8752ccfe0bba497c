// "pfifo_fast": three bands of fixed-size packet rings, chosen by the
// packet's priority; band 0 is served first. The rings take no lock and
// the statistics are kept per processor.
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/qdisc.h"
#include "net/skbuff.h"
#include "nolvo/bitops.h"
#include "nolvo/errno.h"
#include "nolvo/spinlock.h"
#include "nolvo/mm_util.h"
#include "nolvo/slab.h"
#include "sch_internal.h"

namespace {

// Keeps packets in arrival order within a band and serves a band only when the ones below it are
// empty. Enqueue turns the priority into a band and fills that band's ring; dequeue, peek and
// reset read the rings at their consumer position. A null slot marks both free space for the
// producer and the end of the queue for the consumer, so neither compares positions with the
// other. Init must allocate the arrays first, and reset must drain the packets before destroy
// frees the arrays.
inline constexpr int PFIFO_FAST_BANDS = 3;
inline constexpr unsigned int RING_MAX = 1048576;
// Indexed by the low four bits of the priority: 6 and 7 go to band 0, 0 to band 1, 1 to band 2,
// and 22 wraps onto 6.
const u8 prio2band[16] = {1, 2, 2, 2, 1, 2, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};

// Slots from consumer_tail up to consumer_head are consumed but still hold their old pointers, so
// ring_produce sees them as taken and can refuse before size packets are waiting. A size of zero
// means there is no array to touch.
struct skb_ring {
  unsigned int producer;
  unsigned int consumer_head;
  unsigned int consumer_tail;
  unsigned int size;
  unsigned int batch;
  struct skbuff **queue;
};

struct pfifo_fast_priv {
  struct skb_ring q[PFIFO_FAST_BANDS];
};

struct pfifo_fast_priv *priv(struct Qdisc *q) { return (struct pfifo_fast_priv *)qdisc_priv(q); }

// With a batch of 32, a ring of 10 slots would free nothing until its end was reached; small rings
// clear each slot at once.
unsigned int ring_batch(unsigned int size) { return size < 64 ? 1 : 32; }

struct skbuff *ring_peek(const struct skb_ring *r) { return r->size ? r->queue[r->consumer_head] : nullptr; }

// Takes the packet at the consumer head; consumed slots are cleared in
// groups so that producer and consumer stay apart.
struct skbuff *ring_consume(struct skb_ring *r) {
  struct skbuff *skb = ring_peek(r);
  if (!skb) return nullptr;
  unsigned int head = ++r->consumer_head;
  if (head - r->consumer_tail >= r->batch || head >= r->size) {
    // Runs from the top down, so a producer waiting for the slot at consumer_tail gets in after
    // the whole group is clear. With a batch of 32, the 32nd packet clears slots 31 to 0.
    for (unsigned int i = head; i-- > r->consumer_tail;) r->queue[i] = nullptr;
    r->consumer_tail = head;
  }
  if (head >= r->size) r->consumer_head = r->consumer_tail = 0;
  return skb;
}

int ring_produce(struct skb_ring *r, struct skbuff *skb) {
  if (!r->size || r->queue[r->producer]) return -1;
  r->queue[r->producer] = skb;
  if (++r->producer >= r->size) r->producer = 0;
  return 0;
}

int pfifo_fast_enqueue(struct skbuff *skb, struct Qdisc *q, struct skbuff **to_free) {
  struct skb_ring *r = &priv(q)->q[prio2band[skb->priority & 15]];
  if (ring_produce(r, skb)) {
    skb->next = *to_free;
    *to_free = skb;
    qdisc_count_drop(q);
    return NET_XMIT_DROP;
  }
  qdisc_qstats_inc(q, skb);
  return NET_XMIT_SUCCESS;
}

struct skbuff *pfifo_fast_dequeue(struct Qdisc *q) {
  struct pfifo_fast_priv *p = priv(q);
  for (int pass = 0; pass < 2; pass++) {
    for (int band = 0; band < PFIFO_FAST_BANDS; band++) {
      struct skbuff *skb = ring_consume(&p->q[band]);
      if (!skb) continue;
      qdisc_qstats_dec(q, skb);
      qdisc_bstats_update(q, skb);
      return skb;
    }
    // The bit is cleared before the second scan, so a mark set later survives this call. Without a
    // mark, or after the second scan, the qdisc counts as empty.
    if (pass || !test_and_clear_bit(QDISC_STATE_MISSED, &q->state)) break;
  }
  q->empty = true;
  return nullptr;
}

struct skbuff *pfifo_fast_peek(struct Qdisc *q) {
  struct pfifo_fast_priv *p = priv(q);
  for (int band = 0; band < PFIFO_FAST_BANDS; band++) {
    struct skbuff *skb = ring_peek(&p->q[band]);
    if (skb) return skb;
  }
  return nullptr;
}

int ring_alloc(struct skb_ring *r, unsigned int size) {
  if (size > RING_MAX) return -ENOMEM;
  struct skbuff **a = (struct skbuff **)kvzalloc((size_t)size * sizeof(*a), GFP_KERNEL);
  if (!a) return -ENOMEM;
  r->queue = a;
  r->size = size;
  r->batch = ring_batch(size);
  r->producer = r->consumer_head = r->consumer_tail = 0;
  return 0;
}

void pfifo_fast_destroy(struct Qdisc *q) {
  struct pfifo_fast_priv *p = priv(q);
  for (struct skb_ring &r : p->q) {
    kvfree(r.queue);
    r.queue = nullptr;
    r.size = 0;
  }
}

int pfifo_fast_init(struct Qdisc *q, struct nlattr *opt, struct netlink_extended_ack *extack) {
  unsigned int len = qdisc_dev(q)->tx_queue_len;
  if (!len) return -EINVAL;
  struct pfifo_fast_priv *p = priv(q);
  // Each band gets the full queue length: with 1000, the three rings have 3000 slots.
  for (struct skb_ring &r : p->q) {
    int err = ring_alloc(&r, len);
    if (err) return err;  // destroy frees what was allocated
  }
  q->flags |= TCQ_F_CAN_BYPASS;
  return 0;
}

void pfifo_fast_reset(struct Qdisc *q) {
  struct pfifo_fast_priv *p = priv(q);
  for (struct skb_ring &r : p->q) {
    struct skbuff *skb;
    while ((skb = ring_consume(&r))) kfree_skb(skb);
  }
  if (q->flags & TCQ_F_CPUSTATS) {
    q->cpu_qstats->qlen = 0;
    q->cpu_qstats->backlog = 0;
  }
}

int pfifo_fast_change_tx_queue_len(struct Qdisc *q, unsigned int new_len) {
  struct pfifo_fast_priv *p = priv(q);
  struct skb_ring fresh[PFIFO_FAST_BANDS] = {};
  for (int band = 0; band < PFIFO_FAST_BANDS; band++) {
    // All new rings are built before an old one is touched, so a failure leaves the queue as it
    // was.
    if (ring_alloc(&fresh[band], new_len)) {
      for (int i = 0; i < band; i++) kvfree(fresh[i].queue);
      return -ENOMEM;
    }
  }
  for (int band = 0; band < PFIFO_FAST_BANDS; band++) {
    struct skb_ring *old = &p->q[band], *n = &fresh[band];
    unsigned long flags;
    local_irq_save(flags);
    unsigned int moved = 0;
    struct skbuff *skb;
    while ((skb = ring_consume(old))) {
      // Packets come out oldest first, so a shorter ring loses the newest: of five waiting with
      // new_len 3, slots 0 to 2 are filled and two packets are freed.
      if (moved < new_len) {
        n->queue[moved++] = skb;
      } else {
        // What no longer fits leaves the counts with the ring.
        qdisc_qstats_dec(q, skb);
        kfree_skb(skb);
      }
    }
    // A full ring puts the producer back at slot 0, which is occupied and so refuses packets until
    // it is consumed.
    n->producer = moved == new_len ? 0 : moved;
    struct skbuff **old_array = old->queue;
    *old = *n;
    local_irq_restore(flags);
    kvfree(old_array);
  }
  return 0;
}

int pfifo_fast_dump(struct Qdisc *q, struct skbuff *skb) {
  struct {
    u32 bands;
    u8 priomap[16];
  } opt = {PFIFO_FAST_BANDS, {}};
  static_assert(sizeof(opt) == 20, "netlink ABI record");
  for (int i = 0; i < 16; i++) opt.priomap[i] = prio2band[i];
  if (nla_put(skb, 2, sizeof(opt), &opt)) return -1;
  return (int)skb->len;
}

} // namespace

struct qdisc_kind_ops pfifo_fast_ops = {
    .id = "pfifo_fast",
    .private_size = sizeof(struct pfifo_fast_priv),
    .static_flags = TCQ_F_NOLOCK | TCQ_F_CPUSTATS,
    .enqueue = pfifo_fast_enqueue,
    .dequeue = pfifo_fast_dequeue,
    .peek = pfifo_fast_peek,
    .init = pfifo_fast_init,
    .reset = pfifo_fast_reset,
    .destroy = pfifo_fast_destroy,
    .change_tx_queue_len = pfifo_fast_change_tx_queue_len,
    .dump = pfifo_fast_dump,
};
