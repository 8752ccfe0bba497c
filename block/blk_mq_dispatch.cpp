// Running hardware queues: synchronous, asynchronous and delayed runs,
// stopping and starting, the dispatch passes over the dispatch list and
// the staging queues, handing requests to the driver within its budget
// and tags, and the restart and re-run rules when it pushes back.
#include "nolvo/blk_mq.h"
#include "nolvo/bug.h"
#include "nolvo/dump_stack.h"
#include "nolvo/elevator.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"
#include "nolvo/softirq.h"
#include "nolvo/sort.h"
#include "nolvo/spinlock.h"
#include "nolvo/timekeeping.h"
#include "blk_internal.h"

int hctx_read_lock(struct hctx *h) {
  if (h->flags & BLK_MQ_F_BLOCKING) return srcu_read_lock(h->srcu);
  rcu_read_lock();
  return 0;
}

void hctx_read_unlock(struct hctx *h, int idx) {
  if (h->flags & BLK_MQ_F_BLOCKING)
    srcu_read_unlock(h->srcu, idx);
  else
    rcu_read_unlock();
}

bool hctx_has_work(struct hctx *h) {
  if (!list_empty(&h->dispatch) || hctx_has_pending_sw(h)) return true;
  struct sched_instance *e = queue_sched(h->queue);
  return e && e->type->ops.has_work && e->type->ops.has_work(h);
}

namespace {

void hctx_schedule_run(struct hctx *h, bool async, unsigned long msecs) {
  if (unlikely(hctx_stopped(h))) return;
  if (!async && !(h->flags & BLK_MQ_F_BLOCKING) && (h->cpumask & 1)) {
    hctx_run_now(h);
    return;
  }
  int cpu = WORK_CPU_UNBOUND;
  if (h->queue->nr_hw_queues > 1) {
    if (--h->next_cpu_batch <= 0 || h->next_cpu != 0) {
      h->next_cpu = 0;
      h->next_cpu_batch = 8;
    }
    cpu = 0;
  }
  kblockd_mod_delayed_work_on(cpu, &h->run_work, __msecs_to_jiffies((unsigned int)msecs));
}

void budgets_put(struct request_queue *q, unsigned int n) {
  if (!q->driver_ops->put_budget) return;
  while (n--) q->driver_ops->put_budget(q);
}

} // namespace

// A request that keeps its scheduler tag gives its driver tag back.
void driver_tag_put(struct request *rq) {
  if (rq->tag == -1 || rq->sched_tag == -1) return;
  struct hctx *h = rq->hctx;
  tag_release(h->tags, rq->sw_queue, (unsigned int)rq->tag);
  rq->tag = -1;
  if (rq->rq_flags & RQF_MQ_INFLIGHT) {
    rq->rq_flags &= ~RQF_MQ_INFLIGHT;
    atomic_dec(hctx_shared_bitmap(h) ? &h->queue->nr_active_shared : &h->nr_active);
  }
}

namespace {

// With tags shared between queues, the hardware queue waits on the tag
// bitmap for a freed tag; true when a driver tag could be had after all.
bool tag_wait_mark(struct hctx *h, struct request *rq) {
  if (!hctx_tags_shared(h)) {
    blk_mq_sched_mark_restart_hctx(h);
    return mq_claim_driver_tag(rq);
  }
  struct sbq_waiter *wait = &h->dispatch_wait;
  if (wait->queue) return false;
  struct sbitmap_queue *sbq = h->tags->bitmap_tags;
  int index = atomic_read(&h->wait_index);
  atomic_set(&h->wait_index, (index + 1) % SBQ_WAIT_QUEUES);
  unsigned long flags;
  local_irq_save(flags);
  if (wait->queue) {
    local_irq_restore(flags);
    return false;
  }
  sbitmap_add_wait_queue(sbq, &sbq->ws[index], wait);
  local_irq_restore(flags);
  if (!mq_claim_driver_tag(rq)) return false;
  local_irq_save(flags);
  sbitmap_del_wait_queue(wait);
  local_irq_restore(flags);
  return true;
}

enum class prep_result { ok, no_tag, no_budget };

prep_result dispatch_prepare(struct request *rq, bool need_budget) {
  struct request_queue *q = rq->queue;
  const struct mq_ops *ops = q->driver_ops;
  if (need_budget && ops->get_budget && !ops->get_budget(q)) {
    driver_tag_put(rq);
    return prep_result::no_budget;
  }
  if (!mq_claim_driver_tag(rq) && !tag_wait_mark(rq->hctx, rq)) {
    if (need_budget && ops->put_budget) ops->put_budget(q);
    return prep_result::no_tag;
  }
  return prep_result::ok;
}

unsigned int dispatch_histogram_slot(unsigned int queued) {
  if (!queued) return 0;
  return min((unsigned int)fls(queued), 6u);
}

// The next staging queue after ctx in the hardware queue's array.
struct sw_queue *next_ctx(struct hctx *h, struct sw_queue *ctx) {
  unsigned short idx = ctx->index_hw[h->type];
  if (++idx == h->nr_ctx) idx = 0;
  return h->ctxs[idx];
}

// One request from the staging queues, walking the pending bits from start.
struct request *swq_take_one(struct hctx *h, struct sw_queue *start) {
  unsigned int depth = h->ctx_map.depth;
  unsigned int off = start ? start->index_hw[h->type] : 0;
  for (unsigned int i = 0; i < depth; i++) {
    unsigned int bit = (off + i) % depth;
    if (!sbitmap_test_bit(&h->ctx_map, bit)) continue;
    struct sw_queue *ctx = h->ctxs[bit];
    struct list_head *list = &ctx->rq_lists[h->type];
    struct request *rq = nullptr;
    unsigned long flags;
    local_irq_save(flags);
    if (!list_empty(list)) {
      rq = list_first_entry(list, struct request, queue_link);
      list_del_init(&rq->queue_link);
    }
    if (list_empty(list)) sbitmap_clear_bit(&h->ctx_map, bit);
    local_irq_restore(flags);
    if (rq) return rq;
  }
  return nullptr;
}

// One request at a time, in turn over the staging queues: 0, or -EAGAIN
// when the dispatch list filled meanwhile.
int swq_dispatch_one_by_one(struct hctx *h) {
  struct request_queue *q = h->queue;
  const struct mq_ops *ops = q->driver_ops;
  struct sw_queue *ctx = READ_ONCE(h->dispatch_from);
  int ret = 0;
  LIST_HEAD(rq_list);
  struct request *rq;
  do {
    if (!list_empty(&h->dispatch)) {
      ret = -EAGAIN;
      break;
    }
    if (!hctx_has_pending_sw(h)) break;
    if (ops->get_budget && !ops->get_budget(q)) break;
    rq = swq_take_one(h, ctx);
    if (!rq) {
      if (ops->put_budget) ops->put_budget(q);
      // The budget was held without dispatching: the other queues may wait on it.
      blk_mq_delay_run_hw_queues(q, 3);
      break;
    }
    list_add(&rq->queue_link, &rq_list);
    ctx = next_ctx(rq->hctx, rq->sw_queue);
  } while (mq_dispatch_list(rq->hctx, &rq_list, 1));
  WRITE_ONCE(h->dispatch_from, ctx);
  return ret;
}

bool need_resched_now(void) { return test_task_thread_flag(current_task, TIF_NEED_RESCHED); }

// Hardware queue, in address order.
int batch_order_by_hctx(void *priv, const struct list_head *a, const struct list_head *b) {
  auto *ra = container_of(a, struct request, queue_link);
  auto *rb = container_of(b, struct request, queue_link);
  return (unsigned long)ra->hctx > (unsigned long)rb->hctx;
}

// One batch from the scheduler: as many requests as the budget gives (one
// while the hardware queue is busy), handed to the driver together so it
// rings the device once.  True when anything went out; *busy when the
// dispatch list filled meanwhile.
bool sched_dispatch_batch(struct hctx *h, struct sched_instance *e, bool *busy) {
  struct request_queue *q = h->queue;
  const struct mq_ops *ops = q->driver_ops;
  const unsigned int max = h->dispatch_busy ? 1 : q->nr_requests;
  unsigned int count = 0;
  bool several = false, rerun = false;
  LIST_HEAD(rq_list);
  while (count < max) {
    if (e->type->ops.has_work && !e->type->ops.has_work(h)) break;
    if (!list_empty(&h->dispatch)) {
      *busy = true;
      break;
    }
    if (ops->get_budget && !ops->get_budget(q)) break;
    struct request *rq = e->type->ops.dispatch_request(h);
    if (!rq) {
      if (ops->put_budget) ops->put_budget(q);
      // The budget was held without dispatching: the other queues may wait on it.
      rerun = true;
      break;
    }
    list_add_tail(&rq->queue_link, &rq_list);
    count++;
    if (rq->hctx != h) several = true;
  }
  if (!count) {
    if (rerun) blk_mq_delay_run_hw_queues(q, 3);
    return false;
  }
  if (!several) return mq_dispatch_list(h, &rq_list, count);
  // Each leading run of one hardware queue goes to it in one list.
  list_sort(nullptr, &rq_list, batch_order_by_hctx);
  bool progress = false;
  while (!list_empty(&rq_list)) {
    struct request *head = list_first_entry(&rq_list, struct request, queue_link);
    LIST_HEAD(run);
    unsigned int n = 0;
    while (!list_empty(&rq_list)) {
      struct request *rq = list_first_entry(&rq_list, struct request, queue_link);
      if (rq->hctx != head->hctx) break;
      list_move_tail(&rq->queue_link, &run);
      n++;
    }
    progress |= mq_dispatch_list(head->hctx, &run, n);
  }
  return progress;
}

// Batches from the scheduler until it runs dry or pushes back: 0, 1 when
// the streak was cut (a second passed or the task must yield) and the
// hardware queue re-runs from the work queue, or -EAGAIN when the dispatch
// list filled meanwhile.
int scheduler_dispatch_streak(struct hctx *h, struct sched_instance *e) {
  const unsigned long end = jiffies + HZ;
  for (;;) {
    bool busy = false;
    bool progress = sched_dispatch_batch(h, e, &busy);
    if (busy) return -EAGAIN;
    if (!progress) return 0;
    if (need_resched_now() || time_after(jiffies, end)) {
      blk_mq_delay_run_hw_queue(h, 0);
      return 1;
    }
  }
}

// 0, 1, or -EAGAIN when the dispatch list refilled meanwhile.
int hctx_dispatch_pass(struct hctx *h) {
  LIST_HEAD(rq_list);
  if (!list_empty(&h->dispatch)) {
    unsigned long flags;
    local_irq_save(flags);
    list_splice_init(&h->dispatch, &rq_list);
    local_irq_restore(flags);
  }
  struct sched_instance *e = queue_sched(h->queue);
  const bool sched_dispatch = e && e->type->ops.dispatch_request;
  if (!list_empty(&rq_list)) {
    blk_mq_sched_mark_restart_hctx(h);
    if (!mq_dispatch_list(h, &rq_list, 0)) return 0;
    return sched_dispatch ? scheduler_dispatch_streak(h, e) : swq_dispatch_one_by_one(h);
  }
  if (sched_dispatch) return scheduler_dispatch_streak(h, e);
  if (h->dispatch_busy) return swq_dispatch_one_by_one(h);
  blk_mq_flush_busy_ctxs(h, &rq_list);
  mq_dispatch_list(h, &rq_list, 0);
  return 0;
}

void hctx_dispatch_entry(struct hctx *h) {
  if (unlikely(hctx_stopped(h) || blk_queue_quiesced(h->queue))) return;
  h->run++;
  if (hctx_dispatch_pass(h) == -EAGAIN && hctx_dispatch_pass(h) == -EAGAIN) blk_mq_run_hw_queue(h, true);
}

} // namespace

// ---- runs ----------------------------------------------------------------------------------------

void hctx_run_now(struct hctx *h) {
  if (!(h->cpumask & 1) && h->next_cpu == 0) {
    printk(KERN_WARNING "run queue from wrong CPU %d, hctx %s\n", 0, h->cpumask ? "active" : "inactive");
    dump_stack();
  }
  WARN_ON_ONCE(in_interrupt());
  int idx = hctx_read_lock(h);
  hctx_dispatch_entry(h);
  hctx_read_unlock(h, idx);
}

void hctx_run_work(struct work_item *work) {
  struct hctx *h = container_of(to_delayed_work(work), struct hctx, run_work);
  if (hctx_stopped(h)) return;
  hctx_run_now(h);
}

void blk_mq_run_hw_queue(struct hctx *h, bool async) {
  int idx = hctx_read_lock(h);
  bool need_run = !blk_queue_quiesced(h->queue) && hctx_has_work(h);
  hctx_read_unlock(h, idx);
  if (need_run) hctx_schedule_run(h, async, 0);
}

void blk_mq_run_hw_queues(struct request_queue *q, bool async) {
  struct hctx *h;
  unsigned int i;
  queue_for_each_hw_ctx(q, h, i) {
    if (!hctx_stopped(h)) blk_mq_run_hw_queue(h, async);
  }
}

void blk_mq_delay_run_hw_queue(struct hctx *h, unsigned long msecs) { hctx_schedule_run(h, true, msecs); }

void blk_mq_delay_run_hw_queues(struct request_queue *q, unsigned long msecs) {
  struct hctx *h;
  unsigned int i;
  queue_for_each_hw_ctx(q, h, i) {
    if (!hctx_stopped(h)) blk_mq_delay_run_hw_queue(h, msecs);
  }
}

void blk_mq_stop_hw_queue(struct hctx *h) {
  cancel_delayed_work(&h->run_work);
  set_bit(HCTX_STOPPED, &h->state);
}

void blk_mq_stop_hw_queues(struct request_queue *q) {
  struct hctx *h;
  unsigned int i;
  queue_for_each_hw_ctx(q, h, i) blk_mq_stop_hw_queue(h);
}

void blk_mq_start_hw_queue(struct hctx *h) {
  clear_bit(HCTX_STOPPED, &h->state);
  blk_mq_run_hw_queue(h, false);
}

void blk_mq_start_hw_queues(struct request_queue *q) {
  struct hctx *h;
  unsigned int i;
  queue_for_each_hw_ctx(q, h, i) blk_mq_start_hw_queue(h);
}

void blk_mq_start_stopped_hw_queue(struct hctx *h, bool async) {
  if (!hctx_stopped(h)) return;
  clear_bit(HCTX_STOPPED, &h->state);
  blk_mq_run_hw_queue(h, async);
}

void blk_mq_start_stopped_hw_queues(struct request_queue *q, bool async) {
  struct hctx *h;
  unsigned int i;
  queue_for_each_hw_ctx(q, h, i) blk_mq_start_stopped_hw_queue(h, async);
}

bool blk_mq_queue_stopped(struct request_queue *q) {
  struct hctx *h;
  unsigned int i;
  queue_for_each_hw_ctx(q, h, i) {
    if (hctx_stopped(h)) return true;
  }
  return false;
}

void blk_mq_sched_mark_restart_hctx(struct hctx *h) {
  if (!test_bit(HCTX_SCHED_RESTART, &h->state)) set_bit(HCTX_SCHED_RESTART, &h->state);
}

void hctx_restart_if_marked(struct hctx *h) {
  if (!test_bit(HCTX_SCHED_RESTART, &h->state)) return;
  clear_bit(HCTX_SCHED_RESTART, &h->state);
  blk_mq_run_hw_queue(h, true);
}

// ---- dispatch ------------------------------------------------------------------------------------

void blk_mq_flush_busy_ctxs(struct hctx *h, struct list_head *list) {
  for (unsigned int bit = 0; bit < h->ctx_map.depth; bit++) {
    if (!sbitmap_test_bit(&h->ctx_map, bit)) continue;
    struct sw_queue *ctx = h->ctxs[bit];
    unsigned long flags;
    local_irq_save(flags);
    list_splice_tail_init(&ctx->rq_lists[h->type], list);
    sbitmap_clear_bit(&h->ctx_map, bit);
    local_irq_restore(flags);
  }
}

bool mq_dispatch_list(struct hctx *h, struct list_head *list, unsigned int nr_budgets) {
  struct request_queue *q = h->queue;
  const struct mq_ops *ops = q->driver_ops;
  prep_result prep = prep_result::ok;
  unsigned int queued = 0, errors = 0;
  bool needs_resource = false;
  blk_status_t ret = BLK_STS_OK;
  LIST_HEAD(zone_list);

  if (list_empty(list)) return false;
  do {
    struct request *rq = list_first_entry(list, struct request, queue_link);
    WARN_ON_ONCE(h != rq->hctx);
    prep = dispatch_prepare(rq, !nr_budgets);
    if (prep != prep_result::ok) break;
    list_del_init(&rq->queue_link);
    // The driver may ring the device once a batch ends.
    bool last = list_empty(list) || !mq_claim_driver_tag(list_first_entry(list, struct request, queue_link));
    if (nr_budgets) nr_budgets--;
    struct mq_queue_data bd = {rq, last};
    ret = ops->queue_rq(h, &bd);
    if (ret == BLK_STS_OK) {
      queued++;
      continue;
    }
    if (ret == BLK_STS_RESOURCE || ret == BLK_STS_DEV_RESOURCE) {
      if (ret == BLK_STS_RESOURCE) needs_resource = true;
      // The request goes back first; the next gives its driver tag back.
      if (!list_empty(list)) driver_tag_put(list_first_entry(list, struct request, queue_link));
      list_add(&rq->queue_link, list);
      mq_reset_for_requeue(rq);
      break;
    }
    if (ret == BLK_STS_ZONE_RESOURCE) {
      list_add(&rq->queue_link, &zone_list);
      mq_reset_for_requeue(rq);
      needs_resource = true;
      continue;
    }
    errors++;
    blk_mq_end_request(rq, BLK_STS_IOERR);
  } while (!list_empty(list));

  list_splice_tail_init(&zone_list, list);
  h->dispatched[dispatch_histogram_slot(queued)]++;
  if ((!list_empty(list) || errors || needs_resource || ret == BLK_STS_DEV_RESOURCE) && ops->commit_rqs && queued)
    ops->commit_rqs(h);

  if (!list_empty(list)) {
    bool no_tag = prep == prep_result::no_tag && hctx_tags_shared(h);
    budgets_put(q, nr_budgets);
    unsigned long flags;
    local_irq_save(flags);
    list_splice_tail_init(list, &h->dispatch);
    local_irq_restore(flags);
    if (prep == prep_result::no_budget) needs_resource = true;
    bool needs_restart = test_bit(HCTX_SCHED_RESTART, &h->state);
    if (!needs_restart || (no_tag && !h->dispatch_wait.queue))
      blk_mq_run_hw_queue(h, true);
    else if (needs_resource)
      blk_mq_delay_run_hw_queue(h, 3);
    hctx_busy_update(h, true);
    return false;
  }
  hctx_busy_update(h, false);
  return queued + errors != 0;
}

int hctx_dispatch_waiter_wake(struct wait_entry *wait, unsigned int mode, int flags, void *key) {
  struct hctx *h = container_of(container_of(wait, struct sbq_waiter, wait), struct hctx, dispatch_wait);
  // A driver tag was freed.
  if (h->dispatch_wait.queue) sbitmap_del_wait_queue(&h->dispatch_wait);
  blk_mq_run_hw_queue(h, true);
  return 1;
}

void blk_mq_start_request(struct request *rq) {
  struct request_queue *q = rq->queue;
  if (blk_queue_flag_test(q, QUEUE_FLAG_STATS)) {
    rq->io_start_time_ns = (u64)ktime_get();
    rq->stats_sectors = (u16)(rq->data_len >> SECTOR_SHIFT);
    rq->rq_flags |= RQF_STATS;
    if (q->qos_chain) qos_run_issue(q, rq);
  }
  WARN_ON_ONCE(blk_mq_rq_state(rq) != MQ_RQ_IDLE);
  request_timer_add(rq);
  WRITE_ONCE(rq->state, MQ_RQ_IN_FLIGHT);
}
