// Where requests go on their way to a hardware queue: the insertion,
// batch and merge points an I/O scheduler would hook.  Only "none" exists,
// so requests take the staging-queue road.
#include "nolvo/blk_mq.h"
#include "nolvo/kernel.h"
#include "nolvo/spinlock.h"
#include "blk_internal.h"

void scheduler_enqueue_one(struct request *rq, bool at_head, bool run_queue, bool async) {
  struct hctx *h = rq->hctx;
  // Flush sequences and pass-through requests go straight to dispatch.
  if ((rq->rq_flags & RQF_FLUSH_SEQ) || blk_rq_is_passthrough(rq)) {
    hctx_dispatch_insert(rq, (rq->rq_flags & RQF_FLUSH_SEQ) ? true : at_head, false);
  } else {
    swq_insert_request(h, rq, at_head);
  }
  if (run_queue) blk_mq_run_hw_queue(h, async);
}

void scheduler_enqueue_batch(struct hctx *h, struct sw_queue *ctx, struct list_head *list, bool run_async) {
  struct request_queue *q = h->queue;
  percpu_ref_get(&q->usage);
  // A hardware queue that is not busy takes the batch at once.
  if (!h->dispatch_busy && !run_async) {
    mq_issue_list_now(h, list);
    if (list_empty(list)) goto out;
  }
  swq_insert_list(h, ctx, list);
  blk_mq_run_hw_queue(h, run_async);
out:
  percpu_ref_put(&q->usage);
}

bool scheduler_absorb_bio(struct request_queue *q, struct bio *bio, unsigned int nr_segs) {
  struct sw_queue *ctx = queue_cpu_ctx(q);
  struct hctx *h = swq_hctx_for(ctx, bio->op_flags);
  struct list_head *list = &ctx->rq_lists[h->type];
  if (!(h->flags & BLK_MQ_F_SHOULD_MERGE) || list_empty(list)) return false;
  unsigned long flags;
  local_irq_save(flags);
  bool merged = blk_bio_list_merge(q, list, bio, nr_segs);
  if (merged) ctx->rq_merged++;
  local_irq_restore(flags);
  return merged;
}
