// Flush sequencing: a write that asks for a cache flush before it or for
// forced unit access becomes the steps the device needs (flush, data,
// flush), and every request waiting for a flush of one hardware queue is
// served by one flush request.
#include "nolvo/blk_mq.h"
#include "nolvo/bdev.h"
#include "nolvo/blk-cgroup.h"
#include "nolvo/bug.h"
#include "nolvo/gendisk.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/timekeeping.h"
#include "blk_internal.h"

namespace {

unsigned int flush_policy(unsigned long fflags, struct request *rq) {
  unsigned int policy = 0;
  if (rq->data_len >= SECTOR_SIZE) policy |= REQ_FSEQ_DATA;
  if (fflags & (1ul << QUEUE_FLAG_VOLATILE_CACHE)) {
    if (rq->op_flags & REQ_PREFLUSH) policy |= REQ_FSEQ_PREFLUSH;
    if (!(fflags & (1ul << QUEUE_FLAG_HAS_FUA)) && (rq->op_flags & REQ_FUA_WRITE)) policy |= REQ_FSEQ_POSTFLUSH;
  }
  return policy;
}

// The lowest step not done yet.
unsigned int flush_cur_seq(struct request *rq) { return 1u << ffz(rq->flush.seq); }

void flush_restore_request(struct request *rq) {
  // The data step completed the bio's bytes; the bio itself ends with the request.
  rq->bio = rq->bio_tail;
  rq->rq_flags &= ~RQF_FLUSH_SEQ;
  rq->end_io = rq->flush.saved_end_io;
}

void flush_request_done(struct request *flush_rq, blk_status_t error);

// Issues the flush for the pending list unless one runs or it may wait.
void flush_kick(struct request_queue *q, struct flush_queue *fq) {
  struct list_head *pending = &fq->flush_queue[fq->flush_pending_idx];
  if (fq->flush_pending_idx != fq->flush_running_idx || list_empty(pending)) return;
  // Data writes in flight may bring more waiters for a while.
  if (!list_empty(&fq->flush_data_in_flight) &&
      time_before(jiffies, fq->flush_pending_since + FLUSH_PENDING_TIMEOUT))
    return;
  struct request *first = list_first_entry(pending, struct request, flush.list);
  struct request *flush_rq = fq->flush_rq;
  fq->flush_pending_idx ^= 1;
  blk_rq_init(q, flush_rq);
  flush_rq->sw_queue = first->sw_queue;
  flush_rq->hctx = first->hctx;
  if (!q->io_sched) {
    // The flush borrows the first waiter's driver tag, which is already
    // counted active.
    flush_rq->tag = first->tag;
    flush_rq->rq_flags |= RQF_MQ_INFLIGHT;
  } else {
    // It borrows the waiter's scheduler tag and takes a driver tag of its
    // own at dispatch.
    flush_rq->sched_tag = first->sched_tag;
  }
  flush_rq->op_flags = REQ_OP_FLUSH | REQ_PREFLUSH | (first->op_flags & (REQ_FAILFAST_MASK | REQ_DRIVER_FLAG));
  flush_rq->rq_flags |= RQF_FLUSH_SEQ;
  flush_rq->disk = first->disk;
  flush_rq->end_io = flush_request_done;
  atomic_set(&flush_rq->refcount, 1);
  requeue_list_add(flush_rq, false, true);
}

// Marks steps done and moves the request on; interrupts are off.
void flush_seq_advance(struct request *rq, struct flush_queue *fq, unsigned int seq, blk_status_t error) {
  struct request_queue *q = rq->queue;
  struct list_head *pending = &fq->flush_queue[fq->flush_pending_idx];
  BUG_ON(rq->flush.seq & seq);
  rq->flush.seq |= seq;
  seq = error ? REQ_FSEQ_DONE : flush_cur_seq(rq);
  switch (seq) {
    case REQ_FSEQ_PREFLUSH:
    case REQ_FSEQ_POSTFLUSH:
      if (list_empty(pending)) fq->flush_pending_since = jiffies;
      list_move_tail(&rq->flush.list, pending);
      break;
    case REQ_FSEQ_DATA:
      // The data part reaches the driver as soon as possible.
      list_move_tail(&rq->flush.list, &fq->flush_data_in_flight);
      requeue_list_add(rq, true, true);
      break;
    case REQ_FSEQ_DONE:
      BUG_ON(!list_empty(&rq->queue_link));
      list_del_init(&rq->flush.list);
      flush_restore_request(rq);
      blk_mq_end_request(rq, error);
      break;
    default:
      BUG();
  }
  flush_kick(q, fq);
}

void flush_request_done(struct request *flush_rq, blk_status_t error) {
  struct hctx *h = flush_rq->hctx;
  struct flush_queue *fq = h->fq;
  unsigned long flags;
  local_irq_save(flags);
  if (!atomic_dec_and_test(&flush_rq->refcount)) {
    // Another holder (a time-out scan) finishes it later.
    fq->rq_status = error;
    local_irq_restore(flags);
    return;
  }
  if (flush_rq->disk) {
    struct disk_part_stats *st = &flush_rq->disk->whole.stats;
    st->ios[3]++;
    st->nsecs[3] += (u64)ktime_get() - flush_rq->start_time_ns;
  }
  WRITE_ONCE(flush_rq->deadline, 0ul);
  if (fq->rq_status != BLK_STS_OK) {
    error = fq->rq_status;
    fq->rq_status = BLK_STS_OK;
  }
  if (!flush_rq->queue->io_sched) {
    // The borrowed driver tag goes back with its owner.
    flush_rq->tag = -1;
  } else {
    // Its own driver tag goes back; the borrowed scheduler tag stays with its owner.
    driver_tag_put(flush_rq);
    flush_rq->sched_tag = -1;
  }
  struct list_head *running = &fq->flush_queue[fq->flush_running_idx];
  BUG_ON(fq->flush_pending_idx == fq->flush_running_idx);
  fq->flush_running_idx ^= 1;
  // The waiters this flush served are taken off first: a waiter moving on
  // may start the next flush, which makes this list the pending one again,
  // and a request that waits for that flush must not be taken for served.
  LIST_HEAD(served);
  list_splice_init(running, &served);
  struct request *rq, *n;
  list_for_each_entry_safe(rq, n, &served, flush.list) {
    unsigned int seq = flush_cur_seq(rq);
    BUG_ON(seq != REQ_FSEQ_PREFLUSH && seq != REQ_FSEQ_POSTFLUSH);
    flush_seq_advance(rq, fq, seq, error);
  }
  local_irq_restore(flags);
}

void flush_data_done(struct request *rq, blk_status_t error) {
  struct hctx *h = rq->hctx;
  if (rq->queue->io_sched) {
    // The data is done: a flush after it takes a driver tag of its own.
    WARN_ON(rq->tag < 0);
    driver_tag_put(rq);
  }
  unsigned long flags;
  local_irq_save(flags);
  flush_seq_advance(rq, h->fq, REQ_FSEQ_DATA, error);
  local_irq_restore(flags);
  hctx_restart_if_marked(h);
}

} // namespace

bool is_flush_request(struct request *rq) { return rq->end_io == flush_request_done; }

void flush_insert(struct request *rq) {
  struct request_queue *q = rq->queue;
  unsigned long fflags = q->flags;
  unsigned int policy = flush_policy(fflags, rq);
  struct flush_queue *fq = rq->hctx->fq;
  rq->op_flags &= ~REQ_PREFLUSH;
  if (!(fflags & (1ul << QUEUE_FLAG_HAS_FUA))) rq->op_flags &= ~REQ_FUA_WRITE;
  rq->op_flags |= REQ_SYNC_IO;
  if (!policy) {
    blk_mq_end_request(rq, BLK_STS_OK);
    return;
  }
  BUG_ON(rq->bio != rq->bio_tail);
  if (policy == REQ_FSEQ_DATA) {
    hctx_dispatch_insert(rq, false, false);
    return;
  }
  rq->flush.seq = 0;
  INIT_LIST_HEAD(&rq->flush.list);
  rq->rq_flags |= RQF_FLUSH_SEQ;
  rq->flush.saved_end_io = rq->end_io;
  rq->end_io = flush_data_done;
  unsigned long flags;
  local_irq_save(flags);
  flush_seq_advance(rq, fq, REQ_FSEQ_ACTIONS & ~policy, BLK_STS_OK);
  local_irq_restore(flags);
}

int blkdev_issue_flush(struct bdev *bdev, gfp_t gfp) {
  struct bio *bio = bio_alloc(gfp, 0);
  if (bio->disk != bdev->bd_gendisk) bio_clear_flag(bio, BIO_THROTTLED);
  bio->disk = bdev->bd_gendisk;
  bio->partition_no = bdev->bd_part_number;
  bio_associate_blkg(bio);
  bio->op_flags = REQ_OP_WRITE | REQ_PREFLUSH;
  int ret = submit_bio_wait(bio);
  bio_put(bio);
  return ret;
}

struct flush_queue *flush_queue_alloc(int node, int cmd_size, gfp_t flags) {
  auto *fq = (struct flush_queue *)kzalloc(sizeof(struct flush_queue), flags);
  if (!fq) return nullptr;
  size_t rq_size = ALIGN_UP(sizeof(struct request) + (size_t)cmd_size, (size_t)blk_cache_line());
  fq->flush_rq = (struct request *)kzalloc(rq_size, flags);
  if (!fq->flush_rq) {
    kfree(fq);
    return nullptr;
  }
  INIT_LIST_HEAD(&fq->flush_queue[0]);
  INIT_LIST_HEAD(&fq->flush_queue[1]);
  INIT_LIST_HEAD(&fq->flush_data_in_flight);
  return fq;
}

void flush_queue_free(struct flush_queue *fq) {
  if (!fq) return;
  kfree(fq->flush_rq);
  kfree(fq);
}
