// Multi-queue requests: allocation from the tag maps, the submission of a
// bio (merging, plugging, direct issue or insertion), direct issue to the
// driver, and insertion into staging and dispatch lists.
#include "nolvo/blk_mq.h"
#include "nolvo/bug.h"
#include "nolvo/elevator.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gendisk.h"
#include "nolvo/iocontext.h"
#include "nolvo/kernel.h"
#include "nolvo/sched.h"
#include "nolvo/spinlock.h"
#include "nolvo/timekeeping.h"
#include "nolvo/timer.h"
#include "nolvo/writeback.h"
#include "blk_internal.h"

// ---- allocation --------------------------------------------------------------------------------

namespace {

// A request is built around a tag, which picks one of the preallocated requests of a tag map, and
// is then handed to the driver, a scheduler, a plug or a list. Each request carries one usage
// reference on its queue, taken before allocation and dropped in mq_release_request; failure paths
// must drop it themselves. With a scheduler, the scheduler tag names the request from the start
// and mq_claim_driver_tag adds a driver tag just before issue. When the driver is short of
// resources, mq_reset_for_requeue gives that driver tag back. The results of issue feed a busy
// average per hardware queue, which later steers submission between direct issue and insertion.
struct request *mq_fill_new_request(struct mq_alloc_params *data, unsigned int tag) {
  struct request_queue *q = data->q;
  struct sched_instance *e = queue_sched(q);
  struct request *rq;
  if (e) {
    // Under a scheduler a request holds a scheduler tag until dispatch takes a driver tag.
    rq = data->hctx->sched_tags->static_rqs[tag];
    // The scheduler map is filled here, while the driver map is filled in mq_claim_driver_tag for
    // both kinds of request, because the driver tag may not be known yet.
    data->hctx->sched_tags->rqs[tag] = rq;
    rq->tag = -1;
    rq->sched_tag = (s32)tag;
  } else {
    rq = data->hctx->tags->static_rqs[tag];
    rq->tag = (s32)tag;
    rq->sched_tag = -1;
  }
  rq->queue = q;
  rq->sw_queue = data->ctx;
  rq->hctx = data->hctx;
  rq->op_flags = data->op_flags;
  rq->rq_flags = (data->flags & BLK_MQ_REQ_PM) ? RQF_PM : 0;
  if (blk_queue_flag_test(q, QUEUE_FLAG_COUNT_IO)) rq->rq_flags |= RQF_IO_STAT;
  INIT_LIST_HEAD(&rq->queue_link);
  INIT_HLIST_NODE(&rq->hash_link);
  RB_CLEAR_NODE(&rq->sort_node);
  rq->disk = nullptr;
  rq->part = nullptr;
  // The clock is read just when accounting or a scheduler will want the start time; otherwise 0
  // stands for not taken.
  rq->start_time_ns = ((rq->rq_flags & (RQF_IO_STAT | RQF_STATS)) || e) ? (u64)ktime_get() : 0;
  rq->io_start_time_ns = 0;
  rq->stats_sectors = 0;
  rq->nr_phys_segments = 0;
  rq->write_hint = 0;
  rq->ioprio = 0;
  rq->timeout = 0;
  rq->deadline = 0;
  rq->end_io = nullptr;
  rq->end_io_data = nullptr;
  data->ctx->rq_dispatched[request_is_sync(data->op_flags)]++;
  // This single reference is the one blk_mq_free_request drops; the tags go back when the count
  // reaches zero.
  atomic_set(&rq->refcount, 1);
  // Flush and FUA requests bypass the scheduler's preparation. They never get RQF_ELVPRIV here, so
  // blk_mq_free_request neither calls finish_request nor reads elv.icq for them.
  if (!request_is_flush_fua(data->op_flags)) {
    rq->elv.icq = nullptr;
    if (e && e->type->ops.prepare_request) {
      // The io context must be linked before prepare_request runs, so that the hook can find it in
      // the request.
      if (e->type->icq.cache) scheduler_link_io_context(rq);
      e->type->ops.prepare_request(rq);
      rq->rq_flags |= RQF_ELVPRIV;
    }
  }
  data->hctx->queued++;
  return rq;
}

// A request on the CPU's hardware queue for the operation, or none (only
// when it may not wait).
struct request *mq_obtain_tagged_request(struct mq_alloc_params *data) {
  // A no-wait operation becomes a no-wait allocation, so the loop below ends with null instead of
  // sleeping.
  if (data->op_flags & REQ_NO_WAIT) data->flags |= BLK_MQ_REQ_NOWAIT;
  struct sched_instance *e = queue_sched(data->q);
  if (e && !request_is_flush_fua(data->op_flags) && e->type->ops.limit_depth && !(data->flags & BLK_MQ_REQ_RESERVED))
    e->type->ops.limit_depth(data->op_flags, data);
  for (;;) {
    // Looked up again on each pass, since the task may have moved to another CPU while it slept.
    data->ctx = queue_cpu_ctx(data->q);
    data->hctx = swq_hctx_for(data->ctx, data->op_flags);
    // Under a scheduler the queue's own scheduler tags are taken: no share to count.
    if (!e && hctx_tags_shared(data->hctx)) hctx_mark_tag_active(data->hctx);
    int tag = tag_take(data);
    if (tag != -1) return mq_fill_new_request(data, (unsigned int)tag);
    if (data->flags & BLK_MQ_REQ_NOWAIT) return nullptr;
    // The hardware queue went inactive meanwhile: try again.
    msleep(3);
  }
}

// Picks the counter of active requests: one for the whole queue when the tag bitmap is shared,
// otherwise one per hardware queue. Increment and decrement must both go through here to hit the
// same counter.
atomic_t *active_count_of(struct hctx *h) {
  return hctx_shared_bitmap(h) ? &h->queue->nr_active_shared : &h->nr_active;
}

} // namespace

struct request *blk_mq_alloc_request(struct request_queue *q, unsigned int op_flags, unsigned int flags) {
  int ret = blk_queue_wait_enter(q, flags);
  if (ret) return (struct request *)ERR_PTR(ret);
  struct mq_alloc_params data = {q, flags, 0, op_flags, nullptr, nullptr};
  struct request *rq = mq_obtain_tagged_request(&data);
  if (!rq) {
    blk_queue_drop_usage(q);
    return (struct request *)ERR_PTR(-EWOULDBLOCK);
  }
  // The request has no bio yet, so length and sector get neutral values; ~0 marks that no position
  // is set.
  rq->data_len = 0;
  rq->sector = ~0ull;
  rq->bio = rq->bio_tail = nullptr;
  return rq;
}

struct request *blk_mq_alloc_request_hctx(struct request_queue *q, unsigned int op_flags, unsigned int flags,
                                          unsigned int hctx_idx) {
  // Only a reserved or no-wait allocation may name its hardware queue.
  if (WARN_ON_ONCE(!(flags & (BLK_MQ_REQ_NOWAIT | BLK_MQ_REQ_RESERVED)))) return (struct request *)ERR_PTR(-EINVAL);
  if (hctx_idx >= q->nr_hw_queues) return (struct request *)ERR_PTR(-EIO);
  int ret = blk_queue_wait_enter(q, flags);
  if (ret) return (struct request *)ERR_PTR(ret);
  struct mq_alloc_params data = {q, flags, 0, op_flags, nullptr, q->queue_hw_ctx[hctx_idx]};
  struct request *rq;
  int tag;
  // The error is set ahead of each check: -EXDEV when the hardware queue has no software queue or
  // no tags, -EWOULDBLOCK when no tag could be had. Both leave through out, which returns the
  // usage reference.
  ret = -EXDEV;
  if (!data.hctx->nr_ctx || !data.hctx->tags) goto out;
  data.ctx = queue_cpu_ctx(q);
  if (!q->io_sched && hctx_tags_shared(data.hctx)) hctx_mark_tag_active(data.hctx);
  ret = -EWOULDBLOCK;
  tag = tag_take(&data);
  if (tag == -1) goto out;
  rq = mq_fill_new_request(&data, (unsigned int)tag);
  rq->data_len = 0;
  rq->sector = ~0ull;
  rq->bio = rq->bio_tail = nullptr;
  return rq;
out:
  blk_queue_drop_usage(q);
  return (struct request *)ERR_PTR(ret);
}

// Runs once the last reference is gone. Queue, software queue and hardware queue are read first,
// because after its tag is released the request can be handed out again and its fields
// overwritten.
void mq_release_request(struct request *rq) {
  struct request_queue *q = rq->queue;
  struct sw_queue *ctx = rq->sw_queue;
  struct hctx *h = rq->hctx;
  rq->hctx = nullptr;
  if (rq->tag != -1) tag_release(h->tags, ctx, (unsigned int)rq->tag);
  if (rq->sched_tag != -1) tag_release(h->sched_tags, ctx, (unsigned int)rq->sched_tag);
  // Comes after the tags are back, so that a hardware queue waiting for a tag finds one when it
  // runs again.
  hctx_restart_if_marked(h);
  // Last, as this reference keeps the queue alive for the steps above.
  blk_queue_drop_usage(q);
}

// Undoes the accounting and scheduler state set up for the request, then drops one reference. If
// another holder remains, the tags stay taken until that holder lets go.
void blk_mq_free_request(struct request *rq) {
  struct request_queue *q = rq->queue;
  struct hctx *h = rq->hctx;
  if (rq->rq_flags & RQF_ELVPRIV) {
    struct sched_instance *e = queue_sched(q);
    if (e && e->type->ops.finish_request) e->type->ops.finish_request(rq);
    if (rq->elv.icq) {
      // Drops the reference on the io context that goes with the linked icq, then clears the
      // pointer so it cannot be dropped twice.
      io_ctx_put(((struct io_ctx_link *)rq->elv.icq)->ctx);
      rq->elv.icq = nullptr;
    }
  }
  rq->sw_queue->rq_completed[request_is_sync(rq->op_flags)]++;
  // Only requests counted by mq_claim_driver_tag carry this flag, so a request that never reached
  // that step does not lower the counter.
  if (rq->rq_flags & RQF_MQ_INFLIGHT) atomic_dec(active_count_of(h));
  if (unlikely(laptop_mode && !blk_rq_is_passthrough(rq))) writeback_laptop_io_done(q->bdi);
  if (q->qos_chain) qos_run_done(q, rq);
  // The state must be idle before the reference is dropped, since the request may be reused right
  // after that.
  WRITE_ONCE(rq->state, MQ_RQ_IDLE);
  if (atomic_dec_and_test(&rq->refcount)) mq_release_request(rq);
}

// Valid tags run from 0 to nr_tags - 1. With nr_tags 64, tag 63 reads its slot and tag 64 gives
// null.
struct request *blk_mq_tag_to_rq(struct tag_map *tags, unsigned int tag) {
  return tag < tags->nr_tags ? tags->rqs[tag] : nullptr;
}

unsigned int blk_mq_rq_cpu(struct request *rq) { return rq->sw_queue->cpu; }

// ---- driver tags and the busy average ---------------------------------------------------------

void hctx_busy_update(struct hctx *h, bool busy) {
  unsigned int v = READ_ONCE(h->dispatch_busy);
  if (busy)
    v = (v * 7 + 16) / 8;
  else if (v)
    v = v * 7 / 8;
  else
    return;
  WRITE_ONCE(h->dispatch_busy, v);
}

// Makes sure the request owns a driver tag, and returns false with the request unchanged when none
// is to be had. Calling it for a request that already has a tag is harmless: no second tag is
// taken and the active count does not rise again.
bool mq_claim_driver_tag(struct request *rq) {
  struct hctx *h = rq->hctx;
  if (rq->tag == -1) {
    // Only a request of a scheduler comes here without a driver tag.
    struct tag_map *tags = h->tags;
    if (hctx_tags_shared(h)) hctx_mark_tag_active(h);
    int bit;
    // A scheduler tag below the reserved count came from the reserved pool, so the driver tag
    // comes from the reserved pool too and skips the fair-share check.
    if (h->sched_tags && (unsigned int)rq->sched_tag < h->sched_tags->nr_reserved_tags) {
      bit = __sbitmap_queue_get(tags->breserved_tags);
    } else {
      if (!hctx_may_queue(h, tags->bitmap_tags)) return false;
      bit = __sbitmap_queue_get(tags->bitmap_tags);
      // Ordinary tags are numbered after the reserved ones: with 2 reserved tags, bit 5 becomes
      // tag 7. The shift is skipped for a negative bit, which must stay recognisable as failure.
      if (bit >= 0) bit += (int)tags->nr_reserved_tags;
    }
    if (bit < 0) return false;
    rq->tag = bit;
  }
  // Requests without a scheduler arrive with their tag and are counted here as well. The flag
  // records that this request has been counted.
  if (hctx_tags_shared(h) && !(rq->rq_flags & RQF_MQ_INFLIGHT)) {
    rq->rq_flags |= RQF_MQ_INFLIGHT;
    atomic_inc(active_count_of(h));
  }
  h->tags->rqs[rq->tag] = rq;
  return true;
}

// Takes a request back from the driver so it can be issued again. Returns true if it had been
// started, false if it was already idle.
bool mq_reset_for_requeue(struct request *rq) {
  struct hctx *h = rq->hctx;
  struct request_queue *q = rq->queue;
  // Both tags are set only under a scheduler, where the request can live on with its scheduler
  // tag. Without one the driver tag is its sole identity and must be kept.
  if (rq->tag != -1 && rq->sched_tag != -1) {
    tag_release(h->tags, rq->sw_queue, (unsigned int)rq->tag);
    rq->tag = -1;
    if (rq->rq_flags & RQF_MQ_INFLIGHT) {
      rq->rq_flags &= ~RQF_MQ_INFLIGHT;
      atomic_dec(active_count_of(h));
    }
  }
  if (q->qos_chain) qos_run_requeue(q, rq);
  if (blk_mq_rq_state(rq) == MQ_RQ_IDLE) return false;
  WRITE_ONCE(rq->state, MQ_RQ_IDLE);
  rq->rq_flags &= ~RQF_TIMED_OUT;
  return true;
}

// ---- insertion ------------------------------------------------------------------------------------

namespace {

// Marks the software queue as having requests for this hardware queue. Testing first avoids
// writing a shared word when the bit is already set.
void swq_mark_pending(struct hctx *h, struct sw_queue *ctx) {
  unsigned int bit = ctx->index_hw[h->type];
  if (!sbitmap_test_bit(&h->ctx_map, bit)) sbitmap_set_bit(&h->ctx_map, bit);
}

} // namespace

void swq_insert_request(struct hctx *h, struct request *rq, bool at_head) {
  struct sw_queue *ctx = rq->sw_queue;
  unsigned long flags;
  local_irq_save(flags);
  if (at_head)
    list_add(&rq->queue_link, &ctx->rq_lists[h->type]);
  else
    list_add_tail(&rq->queue_link, &ctx->rq_lists[h->type]);
  swq_mark_pending(h, ctx);
  local_irq_restore(flags);
}

// Moves a whole batch to the tail, keeping its order and leaving the caller's list empty. Every
// request must belong to the same queue as ctx.
void swq_insert_list(struct hctx *h, struct sw_queue *ctx, struct list_head *list) {
  struct request *rq;
  list_for_each_entry(rq, list, queue_link) BUG_ON(rq->queue != ctx->queue);
  unsigned long flags;
  local_irq_save(flags);
  list_splice_tail_init(list, &ctx->rq_lists[h->type]);
  swq_mark_pending(h, ctx);
  local_irq_restore(flags);
}

// Puts the request on the dispatch list, past the software queues and the scheduler. Callers use
// it for requests the driver had no room for.
void hctx_dispatch_insert(struct request *rq, bool at_head, bool run_queue) {
  struct hctx *h = rq->hctx;
  unsigned long flags;
  local_irq_save(flags);
  if (at_head)
    list_add(&rq->queue_link, &h->dispatch);
  else
    list_add_tail(&rq->queue_link, &h->dispatch);
  local_irq_restore(flags);
  if (run_queue) blk_mq_run_hw_queue(h, false);
}

// ---- direct issue -----------------------------------------------------------------------------------

namespace {

blk_status_t issue_to_driver(struct hctx *h, struct request *rq, blk_qc_t *cookie, bool last) {
  struct mq_queue_data bd = {rq, last};
  // Worked out before queue_rq, because the request may complete, and its tag be reused, before
  // that call returns.
  blk_qc_t new_cookie = request_to_cookie(h, rq);
  blk_status_t ret = rq->queue->driver_ops->queue_rq(h, &bd);
  switch (ret) {
    case BLK_STS_OK:
      hctx_busy_update(h, false);
      *cookie = new_cookie;
      break;
    case BLK_STS_RESOURCE:
    case BLK_STS_DEV_RESOURCE:
      hctx_busy_update(h, true);
      // A shortage is temporary: the request loses its driver tag under a scheduler and returns to
      // idle, and the caller has to place it somewhere. Other errors are final and left for the
      // caller to end.
      mq_reset_for_requeue(rq);
      break;
    default:
      hctx_busy_update(h, false);
      *cookie = BLK_QC_T_NONE;
      break;
  }
  return ret;
}

// Tries to issue one request. With bypass_insert false, an obstacle here leads to insertion and
// BLK_STS_OK, so a shortage status can come only from the driver. With it true, the request is
// handed back as BLK_STS_RESOURCE, except on a stopped or quiesced queue. After BLK_STS_OK the
// caller no longer owns the request.
blk_status_t mq_issue_now(struct hctx *h, struct request *rq, blk_qc_t *cookie, bool bypass_insert, bool last) {
  struct request_queue *q = rq->queue;
  const struct mq_ops *ops = q->driver_ops;
  bool run_queue = true;
  if (hctx_stopped(h) || blk_queue_quiesced(q)) {
    // Inserted without a run, even when the caller wanted it back.
    run_queue = false;
    bypass_insert = false;
    goto insert;
  }
  // A scheduler orders the requests it has: a new one joins them.
  if (q->io_sched && !bypass_insert) goto insert;
  // The budget is taken before the tag and must be given back if no tag is found, otherwise it
  // would be lost to other requests.
  if (ops->get_budget && !ops->get_budget(q)) goto insert;
  if (!mq_claim_driver_tag(rq)) {
    if (ops->put_budget) ops->put_budget(q);
    goto insert;
  }
  return issue_to_driver(h, rq, cookie, last);
insert:
  if (bypass_insert) return BLK_STS_RESOURCE;
  scheduler_enqueue_one(rq, false, run_queue, false);
  return BLK_STS_OK;
}

bool status_is_shortage(blk_status_t s) { return s == BLK_STS_RESOURCE || s == BLK_STS_DEV_RESOURCE; }

} // namespace

void mq_try_issue_or_insert(struct hctx *h, struct request *rq, blk_qc_t *cookie) {
  int idx = hctx_read_lock(h);
  blk_status_t ret = mq_issue_now(h, rq, cookie, false, true);
  if (status_is_shortage(ret))
    hctx_dispatch_insert(rq, false, true);
  else if (ret != BLK_STS_OK)
    blk_mq_end_request(rq, ret);
  hctx_read_unlock(h, idx);
}

// Variant for callers that place a refused request themselves; the cookie is discarded.
blk_status_t mq_issue_request_now(struct request *rq, bool last) {
  blk_qc_t unused;
  struct hctx *h = rq->hctx;
  int idx = hctx_read_lock(h);
  blk_status_t ret = mq_issue_now(h, rq, &unused, true, last);
  hctx_read_unlock(h, idx);
  return ret;
}

// Issues a list in order until it is empty or a shortage occurs. After a shortage the refused
// request is on the dispatch list, and the rest stay on the caller's list for it to deal with.
void mq_issue_list_now(struct hctx *h, struct list_head *list) {
  int queued = 0, errors = 0;
  while (!list_empty(list)) {
    struct request *rq = list_first_entry(list, struct request, queue_link);
    list_del_init(&rq->queue_link);
    // The request is already unlinked, so an empty list means this is the last one, and the driver
    // is told so.
    blk_status_t ret = mq_issue_request_now(rq, list_empty(list));
    if (ret == BLK_STS_OK) {
      queued++;
      continue;
    }
    errors++;
    if (status_is_shortage(ret)) {
      hctx_dispatch_insert(rq, false, list_empty(list));
      break;
    }
    blk_mq_end_request(rq, ret);
  }
  const struct mq_ops *ops = h->queue->driver_ops;
  // The driver may be holding requests back until it sees the last one. Take A, B and C: A is
  // accepted with last false, B meets a shortage, C is never sent. Then queued is 1, and
  // commit_rqs tells the driver to start A now.
  if ((!list_empty(list) || errors) && ops->commit_rqs && queued) ops->commit_rqs(h);
}

// ---- bio submission ----------------------------------------------------------------------------------

namespace {

void request_fill_from_bio(struct request *rq, struct bio *bio, unsigned int nr_segs) {
  // Read-ahead is optional work, so it should fail quickly rather than be retried.
  if (bio->op_flags & REQ_READAHEAD) rq->op_flags |= REQ_FAILFAST_MASK;
  rq->sector = bio->cursor.sector;
  rq->data_len = bio->cursor.bytes_left;
  bio->list_next = nullptr;
  rq->bio = rq->bio_tail = bio;
  rq->nr_phys_segments = (u16)nr_segs;
  rq->write_hint = bio->lifetime_hint;
  rq->ioprio = bio->io_priority;
  rq->disk = bio->disk;
  request_io_start_count(rq);
}

// Plugging pays when requests can be merged or batched for the driver.
bool plug_worthwhile(struct request_queue *q) {
  return q->nr_hw_queues == 1 || (q->tag_set->flags & BLK_MQ_F_TAG_HCTX_SHARED) || q->driver_ops->commit_rqs ||
         !blk_queue_flag_test(q, QUEUE_FLAG_SOLID_STATE);
}

} // namespace

// The caller's usage reference on the queue passes to the request on success. When the bio is
// merged or no request is obtained, queue_exit drops it and no cookie is returned.
blk_qc_t mq_make_request_from_bio(struct bio *bio) {
  struct request_queue *q = bio->disk->queue;
  const bool is_sync = request_is_sync(bio->op_flags);
  const bool is_flush_fua = request_is_flush_fua(bio->op_flags);
  const bool merges_off = blk_queue_flag_test(q, QUEUE_FLAG_MERGES_OFF);
  struct request *same_queue_rq = nullptr;
  unsigned int nr_segs = 1;
  struct task_plug *plug;
  struct request *rq;
  blk_qc_t cookie;

  // This and the split take the address of bio and may replace it, so they must come before
  // merging and before the request is filled.
  queue_bounce_bio(q, &bio);
  bio_split_for_queue(&bio, &nr_segs);
  // Merging is tried first in the task's own plug, then in the scheduler. A merged bio needs no
  // request or tag of its own.
  if (!is_flush_fua && !merges_off && plug_merge_attempt(q, bio, nr_segs, &same_queue_rq)) goto queue_exit;
  if (!merges_off && bio_mergeable(bio) && scheduler_absorb_bio(q, bio, nr_segs)) goto queue_exit;
  bio_set_flag(bio, BIO_QOS_TRACKED);
  if (q->qos_chain) qos_run_throttle(q, bio);
  {
    struct mq_alloc_params data = {q, 0, 0, bio->op_flags, nullptr, nullptr};
    rq = mq_obtain_tagged_request(&data);
    if (unlikely(!rq)) {
      // Undoes the throttling step above, as no request will exist to report completion.
      if (q->qos_chain) qos_run_cleanup(q, bio);
      if (bio->op_flags & REQ_NO_WAIT) bio_wouldblock_error(bio);
      goto queue_exit;
    }
    if (q->qos_chain) qos_run_track(q, rq, bio);
    cookie = request_to_cookie(data.hctx, rq);
    request_fill_from_bio(rq, bio, nr_segs);

    plug = current_task->plug;
    if (is_flush_fua) {
      // Flush and FUA requests go through the flush code, and are neither plugged nor passed to
      // the scheduler here.
      flush_insert(rq);
      blk_mq_run_hw_queue(data.hctx, true);
    } else if (plug && plug_worthwhile(q)) {
      plug_add_request_batched(plug, rq);
    } else if (q->io_sched) {
      scheduler_enqueue_one(rq, false, true, true);
    } else if (plug && !merges_off) {
      // The plug keeps one request of this queue: the previous one goes out.
      if (list_empty(&plug->mq_list)) same_queue_rq = nullptr;
      // The older request is unlinked and uncounted before the new one is added, so that rq_count
      // matches the list. It is issued after the new one is safely plugged.
      if (same_queue_rq) {
        list_del_init(&same_queue_rq->queue_link);
        plug->rq_count--;
      }
      plug_add_request(plug, rq);
      if (same_queue_rq) mq_try_issue_or_insert(same_queue_rq->hctx, same_queue_rq, &cookie);
    } else if ((q->nr_hw_queues > 1 && is_sync) || !data.hctx->dispatch_busy) {
      // Direct issue is for synchronous requests on a multi-queue device, or for a hardware queue
      // whose busy average has fallen to 0. An asynchronous request meeting an average of 2 is
      // inserted instead, where it can be batched.
      mq_try_issue_or_insert(data.hctx, rq, &cookie);
    } else {
      scheduler_enqueue_one(rq, false, true, true);
    }
  }
  return cookie;
queue_exit:
  blk_queue_drop_usage(q);
  return BLK_QC_T_NONE;
}
