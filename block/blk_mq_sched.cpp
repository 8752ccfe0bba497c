// Where requests go on their way to a hardware queue: the insertion,
// batch and merge points an I/O scheduler hooks, the I/O-context link of a
// request, and the scheduler tags made when a scheduler is attached.
// Without a scheduler (or without its insert slot) requests take the
// staging-queue road.
#include "nolvo/blk_mq.h"
#include "nolvo/bug.h"
#include "nolvo/elevator.h"
#include "nolvo/errno.h"
#include "nolvo/iocontext.h"
#include "nolvo/kernel.h"
#include "nolvo/module.h"
#include "nolvo/sched.h"
#include "nolvo/spinlock.h"
#include "blk_internal.h"

void scheduler_enqueue_one(struct request *rq, bool at_head, bool run_queue, bool async) {
  struct request_queue *q = rq->queue;
  struct sched_instance *e = queue_sched(q);
  struct hctx *h = rq->hctx;
  WARN_ON(e && rq->tag != -1);
  // Flush sequences and pass-through requests go straight to dispatch.
  if ((rq->rq_flags & RQF_FLUSH_SEQ) || blk_rq_is_passthrough(rq)) {
    hctx_dispatch_insert(rq, (rq->rq_flags & RQF_FLUSH_SEQ) ? true : at_head, false);
  } else if (e) {
    rq->rq_flags |= RQF_SORTED;
    if (e->type->ops.insert_requests) {
      LIST_HEAD(list);
      list_add(&rq->queue_link, &list);
      e->type->ops.insert_requests(h, &list, at_head);
    } else {
      swq_insert_request(h, rq, at_head);
    }
  } else {
    swq_insert_request(h, rq, at_head);
  }
  if (run_queue) blk_mq_run_hw_queue(h, async);
}

void scheduler_enqueue_batch(struct hctx *h, struct sw_queue *ctx, struct list_head *list, bool run_async) {
  struct request_queue *q = h->queue;
  struct sched_instance *e = queue_sched(q);
  percpu_ref_get(&q->usage);
  if (e && e->type->ops.insert_requests) {
    e->type->ops.insert_requests(h, list, false);
  } else {
    // A hardware queue that is not busy takes the batch at once.
    if (!h->dispatch_busy && !e && !run_async) {
      mq_issue_list_now(h, list);
      if (list_empty(list)) goto out;
    }
    swq_insert_list(h, ctx, list);
  }
  blk_mq_run_hw_queue(h, run_async);
out:
  percpu_ref_put(&q->usage);
}

bool scheduler_absorb_bio(struct request_queue *q, struct bio *bio, unsigned int nr_segs) {
  struct sched_instance *e = queue_sched(q);
  if (e && e->type->ops.bio_merge) return e->type->ops.bio_merge(q, bio, nr_segs);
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

bool blk_mq_sched_try_insert_merge(struct request_queue *q, struct request *rq) {
  if (!rq_mergeable(rq)) return false;
  return sched_insert_merge(q, rq);
}

// A notice for schedulers; none needs it.
void blk_mq_sched_request_inserted(struct request *rq) {}

void scheduler_link_io_context(struct request *rq) {
  struct request_queue *q = rq->queue;
  struct io_ctx *ioc = current_task->block_io_context;
  if (!ioc) return;
  unsigned long flags;
  local_irq_save(flags);
  struct io_ctx_link *link = ioc_lookup_icq(ioc, q);
  local_irq_restore(flags);
  if (!link) {
    link = io_ctx_link_create(ioc, q, GFP_ATOMIC);
    if (!link) return;
  }
  io_ctx_get(link->ctx);
  rq->elv.icq = link;
}

namespace {

void sched_tags_free(struct request_queue *q) {
  struct tag_set *set = q->tag_set;
  struct hctx *h;
  unsigned int i;
  queue_for_each_hw_ctx(q, h, i) {
    if (!h->sched_tags) continue;
    tags_free_requests(set, h->sched_tags, i);
    tags_free_map(h->sched_tags, set->flags & ~BLK_MQ_F_TAG_HCTX_SHARED);
    h->sched_tags = nullptr;
  }
}

} // namespace

int scheduler_attach(struct request_queue *q, struct io_sched_type *type) {
  struct tag_set *set = q->tag_set;
  if (!type) {
    q->io_sched = nullptr;
    q->nr_requests = set->queue_depth;
    return 0;
  }
  q->nr_requests = 2 * min(set->queue_depth, 128u);
  struct hctx *h;
  unsigned int i;
  int err = 0;
  queue_for_each_hw_ctx(q, h, i) {
    h->sched_tags = tags_alloc_map(set, i, q->nr_requests, set->reserved_tags, set->flags & ~BLK_MQ_F_TAG_HCTX_SHARED);
    if (!h->sched_tags) {
      err = -ENOMEM;
      break;
    }
    err = tags_alloc_requests(set, h->sched_tags, i, q->nr_requests);
    if (err) break;
  }
  if (!err) err = type->ops.sched_init ? type->ops.sched_init(q, type) : -EINVAL;
  if (err) {
    sched_tags_free(q);
    if (struct sched_instance *e = queue_sched(q)) {
      q->io_sched = nullptr;
      kobject_put(&e->kobj);  // unpins the type
    } else {
      module_put(type->owner);
    }
    q->nr_requests = set->queue_depth;
    return err;
  }
  struct sched_instance *e = queue_sched(q);
  queue_for_each_hw_ctx(q, h, i) {
    if (!type->ops.init_hctx) break;
    err = type->ops.init_hctx(h, i);
    if (err) {
      scheduler_tags_release_requests(q);
      scheduler_detach(q, e);
      kobject_put(&e->kobj);
      return err;
    }
  }
  return 0;
}

void scheduler_detach(struct request_queue *q, struct sched_instance *e) {
  struct hctx *h;
  unsigned int i;
  queue_for_each_hw_ctx(q, h, i) {
    if (h->sched_data && e->type->ops.exit_hctx) {
      e->type->ops.exit_hctx(h, i);
      h->sched_data = nullptr;
    }
  }
  if (e->type->ops.sched_exit) e->type->ops.sched_exit(e);
  // After clean-up the scheduler goes with the queue's last reference,
  // when the driver may have freed its tag set already: the maps are freed
  // with the hardware queue's own copy of the set's flags.
  queue_for_each_hw_ctx(q, h, i) {
    if (!h->sched_tags) continue;
    tags_free_map(h->sched_tags, (unsigned int)h->flags & ~BLK_MQ_F_TAG_HCTX_SHARED);
    h->sched_tags = nullptr;
  }
  q->io_sched = nullptr;
  if (!blk_queue_flag_test(q, QUEUE_FLAG_DEAD)) q->nr_requests = q->tag_set->queue_depth;
}

void scheduler_tags_release_requests(struct request_queue *q) {
  struct hctx *h;
  unsigned int i;
  queue_for_each_hw_ctx(q, h, i) {
    // Requests already released (at clean-up) are not looked at again.
    if (h->sched_tags && !list_empty(&h->sched_tags->page_list)) tags_free_requests(q->tag_set, h->sched_tags, i);
  }
}
