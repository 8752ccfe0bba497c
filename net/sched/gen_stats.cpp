// The statistics dumper: the nested statistics attribute of a traffic-control
// object with its basic, rate, queue and kind-specific members, and for old
// readers the legacy record and the extended statistics attribute.
#include "net/gen_stats.h"
#include "net/netlink.h"
#include "net/skbuff.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

// A member failed to fit: the dump ends here and the caller trims.
int put_failure(struct gnet_dump *d) {
  // Releases what gnet_stats_start_copy_compat and gnet_stats_copy_app left held. The lock pointer
  // stays set, so after a -1 the caller must neither add members nor call gnet_stats_finish_copy,
  // which would unlock a second time.
  if (d->lock) spin_unlock_bh(d->lock);
  kfree(d->xstats);
  d->xstats = nullptr;
  d->xstats_len = 0;
  return -1;
}

int put_member(struct gnet_dump *d, int type, const void *buf, int size, int padattr) {
  if (nla_put_64bit(d->skb, type, size, buf, padattr)) return put_failure(d);
  return 0;
}

int copy_basic(const unsigned int *running, struct gnet_dump *d, const struct gnet_stats_basic *cpu,
               const struct gnet_stats_basic *b, int type) {
  // Must start at zero, because the per-processor path of __gnet_stats_copy_basic adds to what it
  // is given.
  struct gnet_stats_basic bstats = {};
  __gnet_stats_copy_basic(running, &bstats, cpu, b);
  // Only the basic member feeds the legacy record, so hardware counters do not overwrite it.
  if (d->compat_tc_stats && type == TCA_STATS_BASIC) {
    d->tc_stats.bytes = bstats.bytes;
    d->tc_stats.packets = (u32)bstats.packets;
  }
  // Without a nest, only the legacy record is wanted.
  if (!d->tail) return 0;
  struct {
    u64 bytes;
    u32 packets;
  } __attribute__((packed)) wire = {bstats.bytes, (u32)bstats.packets};
  static_assert(sizeof(wire) == 12, "netlink ABI record");
  if (put_member(d, type, &wire, sizeof(wire), TCA_STATS_PAD)) return -1;
  // The 32-bit field keeps the low half of the count: 4294967301 packets go out as 5, and the full
  // value follows in its own member. Smaller counts need no second member.
  if (bstats.packets == wire.packets) return 0;
  return put_member(d, TCA_STATS_PKT64, &bstats.packets, sizeof(bstats.packets), TCA_STATS_PAD);
}

}  // namespace

// Opens a dump. A given lock stays held on return, through every member copied, until
// gnet_stats_finish_copy or a failed put releases it. With type 0 no nest is opened and tail stays
// null, so the members reach only the legacy attributes.
int gnet_stats_start_copy_compat(struct skbuff *skb, int type, int tc_stats_type, int xstats_type, spinlock_t *lock,
                                 struct gnet_dump *d, int padattr) {
  memset(d, 0, sizeof(*d));
  d->skb = skb;
  d->compat_tc_stats = tc_stats_type;
  d->compat_xstats = xstats_type;
  d->padattr = padattr;
  if (lock) {
    d->lock = lock;
    spin_lock_bh(lock);
  }
  if (!type) return 0;
  d->tail = (struct nlattr *)skb->tail;
  // An attribute with no payload serves as the nest's header; its length is corrected when the
  // dump is finished.
  if (put_member(d, type, nullptr, 0, padattr)) return -1;
  // A padding attribute placed first is not the nest.
  if (d->tail->type == padattr) d->tail = (struct nlattr *)((u8 *)d->tail + nla_align(d->tail->len));
  return 0;
}

int gnet_stats_start_copy(struct skbuff *skb, int type, spinlock_t *lock, struct gnet_dump *d, int padattr) {
  return gnet_stats_start_copy_compat(skb, type, 0, 0, lock, d, padattr);
}

void __gnet_stats_copy_basic(const unsigned int *running, struct gnet_stats_basic *bstats,
                             const struct gnet_stats_basic *cpu, const struct gnet_stats_basic *b) {
  if (cpu) {
    // One copy per processor, and this system has one.
    unsigned long flags;
    // Keeps an interrupt on this processor from updating the counters between the two reads.
    local_irq_save(flags);
    bstats->bytes += cpu->bytes;
    bstats->packets += cpu->packets;
    local_irq_restore(flags);
    return;
  }
  unsigned int seq;
  // An odd sequence means an update is under way, and a changed one means an update happened
  // during the copy. Reading 6 before and after accepts the pair; 7, or 6 and then 8, tries again.
  // The values are assigned rather than added, so a retry counts nothing twice. Without a
  // sequence, one pass is made.
  do {
    seq = running ? __atomic_load_n(running, __ATOMIC_ACQUIRE) : 0;
    bstats->bytes = b->bytes;
    bstats->packets = b->packets;
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
  } while (running && ((seq & 1) || seq != __atomic_load_n(running, __ATOMIC_RELAXED)));
}

int gnet_stats_copy_basic(const unsigned int *running, struct gnet_dump *d, const struct gnet_stats_basic *cpu,
                          const struct gnet_stats_basic *b) {
  return copy_basic(running, d, cpu, b, TCA_STATS_BASIC);
}

int gnet_stats_copy_basic_hw(const unsigned int *running, struct gnet_dump *d, const struct gnet_stats_basic *cpu,
                             const struct gnet_stats_basic *b) {
  return copy_basic(running, d, cpu, b, TCA_STATS_BASIC_HW);
}

int gnet_stats_copy_rate_est(struct gnet_dump *d, struct net_rate_estimator **rate_est) {
  struct gnet_stats_rate_est64 sample;
  // An object without an estimator simply has no rate member.
  if (!gen_estimator_read(rate_est, &sample)) return 0;
  struct {
    u32 bps;
    u32 pps;
  } wire = {sample.bps > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)sample.bps, (u32)sample.pps};
  static_assert(sizeof(wire) == 8, "netlink ABI record");
  if (d->compat_tc_stats) {
    d->tc_stats.bps = wire.bps;
    d->tc_stats.pps = wire.pps;
  }
  if (!d->tail) return 0;
  if (put_member(d, TCA_STATS_RATE_EST, &wire, sizeof(wire), TCA_STATS_PAD)) return -1;
  // A rate above 32 bits was capped at 0xFFFFFFFF and so differs from the sample; only then is the
  // 64-bit member added.
  if (wire.bps == sample.bps) return 0;
  return put_member(d, TCA_STATS_RATE_EST64, &sample, sizeof(sample), TCA_STATS_PAD);
}

void __gnet_stats_copy_queue(struct gnet_stats_queue *qstats, const struct gnet_stats_queue *cpu,
                             const struct gnet_stats_queue *q, u32 qlen) {
  // Per-processor counters are added to the caller's totals, so qstats must hold meaningful values
  // on entry; the plain counters replace them.
  if (cpu) {
    qstats->backlog += cpu->backlog;
    qstats->drops += cpu->drops;
    qstats->requeues += cpu->requeues;
    qstats->overlimits += cpu->overlimits;
  } else {
    qstats->backlog = q->backlog;
    qstats->drops = q->drops;
    qstats->requeues = q->requeues;
    qstats->overlimits = q->overlimits;
  }
  // The queue length is the caller's figure on both paths, never the one in the counter records.
  qstats->qlen = qlen;
}

int gnet_stats_copy_queue(struct gnet_dump *d, const struct gnet_stats_queue *cpu, const struct gnet_stats_queue *q,
                          u32 qlen) {
  struct gnet_stats_queue qstats = {};
  __gnet_stats_copy_queue(&qstats, cpu, q, qlen);
  if (d->compat_tc_stats) {
    d->tc_stats.drops = qstats.drops;
    d->tc_stats.qlen = qstats.qlen;
    d->tc_stats.backlog = qstats.backlog;
    d->tc_stats.overlimits = qstats.overlimits;
  }
  static_assert(sizeof(qstats) == 20, "netlink ABI record");
  if (!d->tail) return 0;
  return put_member(d, TCA_STATS_QUEUE, &qstats, sizeof(qstats), TCA_STATS_PAD);
}

int gnet_stats_copy_app(struct gnet_dump *d, const void *st, int len) {
  if (d->compat_xstats) {
    kfree(d->xstats);
    // The copy is kept because the legacy attribute is written only at the end of the dump. The
    // allocation must not sleep, since the statistics lock may be held; an earlier copy has been
    // freed, so the last call wins.
    d->xstats = kmemdup(st, (size_t)len, GFP_ATOMIC);
    if (!d->xstats) return put_failure(d);
    d->xstats_len = len;
  }
  if (!d->tail) return 0;
  return put_member(d, TCA_STATS_APP, st, len, TCA_STATS_PAD);
}

int gnet_stats_finish_copy(struct gnet_dump *d) {
  // The nest is closed before the legacy attributes are added, so they follow it as siblings
  // instead of becoming part of it.
  if (d->tail) d->tail->len = (u16)(d->skb->tail - (u8 *)d->tail);
  // A failed put has already dropped the lock and freed the copy, so these returns skip the
  // clean-up below.
  if (d->compat_tc_stats && put_member(d, d->compat_tc_stats, &d->tc_stats, sizeof(d->tc_stats), d->padattr))
    return -1;
  if (d->compat_xstats && d->xstats && put_member(d, d->compat_xstats, d->xstats, d->xstats_len, d->padattr))
    return -1;
  if (d->lock) spin_unlock_bh(d->lock);
  kfree(d->xstats);
  d->xstats = nullptr;
  d->xstats_len = 0;
  return 0;
}
