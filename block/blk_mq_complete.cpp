// The end of a request: completion through the block softirq or at once,
// ending and freeing, requeueing through the queue's requeue list, the
// time-out scan, polling for a request's completion, and in-flight counts.
#include "nolvo/blk_mq.h"
#include "nolvo/elevator.h"
#include "nolvo/bug.h"
#include "nolvo/gendisk.h"
#include "nolvo/hrtimer.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/sched.h"
#include "nolvo/softirq.h"
#include "nolvo/spinlock.h"
#include "nolvo/time.h"
#include "nolvo/timekeeping.h"
#include "blk_internal.h"

namespace {

// The CPU's completion list (there is one CPU).
LIST_HEAD(cpu_done_list);

} // namespace

// ---- completion ---------------------------------------------------------------------------------

bool blk_mq_complete_request_remote(struct request *rq) {
  WRITE_ONCE(rq->state, MQ_RQ_COMPLETE);
  // Polled requests and multi-queue devices complete in place.
  if ((rq->op_flags & REQ_POLLED) || rq->queue->nr_hw_queues >= 2) return false;
  unsigned long flags;
  local_irq_save(flags);
  bool was_empty = list_empty(&cpu_done_list);
  list_add_tail(&rq->done_link, &cpu_done_list);
  if (was_empty) softirq_raise_irqs_off(BLOCK_SOFTIRQ);
  local_irq_restore(flags);
  return true;
}

void blk_mq_complete_request(struct request *rq) {
  if (!blk_mq_complete_request_remote(rq)) rq->queue->driver_ops->finish(rq);
}

void block_softirq_run(struct softirq_action *entry) {
  LIST_HEAD(local);
  local_irq_disable();
  list_splice_init(&cpu_done_list, &local);
  local_irq_enable();
  while (!list_empty(&local)) {
    struct request *rq = list_first_entry(&local, struct request, done_link);
    list_del_init(&rq->done_link);
    rq->queue->driver_ops->finish(rq);
  }
}

int mq_request_done_irq_cpu_dead(unsigned int cpu) {
  // The dead CPU's list is this CPU's list here: only the softirq is raised.
  local_irq_disable();
  softirq_raise_irqs_off(BLOCK_SOFTIRQ);
  local_irq_enable();
  return 0;
}

void __blk_mq_end_request(struct request *rq, blk_status_t status) {
  struct request_queue *q = rq->queue;
  u64 now = ((rq->rq_flags & (RQF_IO_STAT | RQF_STATS)) || q->io_sched) ? (u64)ktime_get() : 0;
  if (rq->rq_flags & RQF_STATS) {
    if (blk_queue_flag_test(q, QUEUE_FLAG_POLL_STATS_ON) && !stat_cb_active(q->poll_cb))
      stat_cb_activate(q->poll_cb, 10);
    stat_record_request(rq, now);
  }
  if (struct sched_instance *e = queue_sched(q); e && e->type->ops.completed_request)
    e->type->ops.completed_request(rq, now);
  request_io_done_count(rq, now);
  if (rq->end_io) {
    if (q->qos_chain) qos_run_done(q, rq);
    rq->end_io(rq, status);
  } else {
    blk_mq_free_request(rq);
  }
}

void blk_mq_end_request(struct request *rq, blk_status_t status) {
  if (blk_update_request(rq, status, rq->data_len)) BUG();
  __blk_mq_end_request(rq, status);
}

// ---- requeueing ----------------------------------------------------------------------------------

void requeue_list_add(struct request *rq, bool at_head, bool kick) {
  struct request_queue *q = rq->queue;
  BUG_ON(rq->rq_flags & RQF_SOFTBARRIER);
  unsigned long flags;
  local_irq_save(flags);
  if (at_head) {
    rq->rq_flags |= RQF_SOFTBARRIER;
    list_add(&rq->queue_link, &q->requeue_list);
  } else {
    list_add_tail(&rq->queue_link, &q->requeue_list);
  }
  local_irq_restore(flags);
  if (kick) blk_mq_kick_requeue_list(q);
}

void blk_mq_requeue_request(struct request *rq, bool kick) {
  mq_reset_for_requeue(rq);
  if (struct sched_instance *e = queue_sched(rq->queue);
      e && (rq->rq_flags & RQF_ELVPRIV) && e->type->ops.requeue_request)
    e->type->ops.requeue_request(rq);
  requeue_list_add(rq, true, kick);
}

void blk_mq_kick_requeue_list(struct request_queue *q) {
  kblockd_mod_delayed_work_on(WORK_CPU_UNBOUND, &q->requeue_work, 0);
}

void blk_mq_delay_kick_requeue_list(struct request_queue *q, unsigned long msecs) {
  kblockd_mod_delayed_work_on(WORK_CPU_UNBOUND, &q->requeue_work, __msecs_to_jiffies((unsigned int)msecs));
}

void requeue_list_drain(struct work_item *work) {
  struct request_queue *q = container_of(to_delayed_work(work), struct request_queue, requeue_work);
  LIST_HEAD(rq_list);
  unsigned long flags;
  local_irq_save(flags);
  list_splice_init(&q->requeue_list, &rq_list);
  local_irq_restore(flags);

  // Soft barriers and prepared requests first, in list order.
  struct request *rq, *next;
  list_for_each_entry_safe(rq, next, &rq_list, queue_link) {
    if (!(rq->rq_flags & (RQF_SOFTBARRIER | RQF_DONTPREP))) continue;
    rq->rq_flags &= ~RQF_SOFTBARRIER;
    list_del_init(&rq->queue_link);
    if (rq->rq_flags & RQF_DONTPREP)
      hctx_dispatch_insert(rq, false, false);
    else
      scheduler_enqueue_one(rq, true, false, false);
  }
  while (!list_empty(&rq_list)) {
    rq = list_first_entry(&rq_list, struct request, queue_link);
    list_del_init(&rq->queue_link);
    scheduler_enqueue_one(rq, false, false, false);
  }
  blk_mq_run_hw_queues(q, false);
}

// ---- time-outs -------------------------------------------------------------------------------------

namespace {

bool timeout_check_one(struct hctx *h, struct request *rq, void *data, bool reserved) {
  auto *next = (unsigned long *)data;
  if (blk_mq_rq_state(rq) != MQ_RQ_IN_FLIGHT || (rq->rq_flags & RQF_TIMED_OUT)) return true;
  unsigned long deadline = READ_ONCE(rq->deadline);
  if (time_before(jiffies, deadline)) {
    if (*next == 0 || time_before(deadline, *next)) *next = deadline;
    return true;
  }
  rq->rq_flags |= RQF_TIMED_OUT;
  const struct mq_ops *ops = rq->queue->driver_ops;
  if (ops->timeout) {
    int r = ops->timeout(rq, reserved);
    if (r == BLK_EH_DONE) return true;
    WARN_ON_ONCE(r != BLK_EH_RESET_TIMER);
  }
  request_timer_add(rq);
  return true;
}

} // namespace

void expired_request_scan(struct work_item *work) {
  struct request_queue *q = container_of(work, struct request_queue, timeout_work);
  unsigned long next = 0;
  if (!blk_queue_try_usage(q)) return;
  queue_busy_iter(q, timeout_check_one, &next);
  if (next != 0) {
    mod_timer(&q->timeout_timer, next);
  } else {
    // Nothing pending: the queue stops counting as a user of shared tags.
    struct hctx *h;
    unsigned int i;
    queue_for_each_hw_ctx(q, h, i) {
      if (h->nr_ctx && h->tags && hctx_tags_shared(h)) hctx_mark_tag_idle(h);
    }
  }
  blk_queue_drop_usage(q);
}

// ---- polling ------------------------------------------------------------------------------------------

int poll_stats_bucket(const struct request *rq) {
  int dir = (int)(req_op(rq) & 1);
  unsigned int sectors = rq->stats_sectors;
  if (!sectors) return -1;
  int bucket = dir + 2 * (fls(sectors) - 1);
  return min(bucket, 14 + dir);
}

namespace {

bool need_resched_now(void) { return test_task_thread_flag(current_task, TIF_NEED_RESCHED); }

// The adaptive hybrid sleep: half the mean service time of the request's
// bucket; the first call attaches the poll window and sleeps 0.
s64 poll_adaptive_nsecs(struct request_queue *q, struct request *rq) {
  if (!blk_queue_flag_test_and_set(QUEUE_FLAG_POLL_STATS_ON, q)) {
    stat_cb_attach(q, q->poll_cb);
    return 0;
  }
  int bucket = poll_stats_bucket(rq);
  if (bucket < 0 || !q->poll_stat[bucket].nr_samples) return 0;
  return (s64)((q->poll_stat[bucket].mean + 1) / 2);
}

bool poll_hybrid_sleep(struct request_queue *q, struct request *rq) {
  if (rq->rq_flags & RQF_MQ_POLL_SLEPT) return false;
  s64 nsecs = q->poll_delay_ns > 0 ? q->poll_delay_ns : poll_adaptive_nsecs(q, rq);
  if (!nsecs) return false;
  rq->rq_flags |= RQF_MQ_POLL_SLEPT;
  struct hrtimer_sleep_rec hs;
  hrtimer_init_sleeper(&hs, CLOCK_MONOTONIC, HRT_REL);
  hrtimer_set_expires(&hs.timer, nsecs);
  unsigned int mode = HRT_REL;
  do {
    if (blk_mq_rq_state(rq) == MQ_RQ_COMPLETE) break;
    set_current_state(TASK_UNINTERRUPTIBLE);
    hrtimer_sleeper_start_expires(&hs, mode);
    if (hs.task) io_schedule();
    hrtimer_cancel(&hs.timer);
    mode = HRT_ABS;
  } while (hs.task && !task_signal_pending(current_task));
  __set_current_state(TASK_RUNNING);
  return true;
}

bool poll_hybrid(struct request_queue *q, struct hctx *h, blk_qc_t cookie) {
  if (q->poll_delay_ns == -1) return false;
  struct request *rq;
  if (cookie_is_internal(cookie)) {
    if (!h->sched_tags) return false;
    rq = blk_mq_tag_to_rq(h->sched_tags, cookie_to_tag(cookie));
  } else {
    rq = blk_mq_tag_to_rq(h->tags, cookie_to_tag(cookie));
  }
  if (!rq) return false;
  return poll_hybrid_sleep(q, rq);
}

} // namespace

int blk_poll(struct request_queue *q, blk_qc_t cookie, bool spin) {
  if (cookie == BLK_QC_T_NONE || !blk_queue_flag_test(q, QUEUE_FLAG_CAN_POLL)) return 0;
  if (current_task->plug) blk_plug_flush_pending(current_task->plug, false);
  unsigned int num = cookie_to_queue_num(cookie);
  if (num >= q->nr_hw_queues || !q->driver_ops->poll) return 0;
  struct hctx *h = q->queue_hw_ctx[num];
  // A sleep first, if it pays, saves the spinning.
  if (poll_hybrid(q, h, cookie)) return 1;
  h->poll_considered++;
  long state = READ_ONCE(current_task->state);
  do {
    h->poll_invoked++;
    int ret = q->driver_ops->poll(h);
    if (ret > 0) {
      h->poll_success++;
      __set_current_state(TASK_RUNNING);
      return ret;
    }
    if (signal_pending_state(state, current_task)) __set_current_state(TASK_RUNNING);
    if (READ_ONCE(current_task->state) == TASK_RUNNING) return 1;
    if (ret < 0 || !spin) break;
    cpu_relax();
  } while (!need_resched_now());
  __set_current_state(TASK_RUNNING);
  return 0;
}

// ---- in-flight queries ----------------------------------------------------------------------------------

namespace {

bool inflight_one(struct hctx *h, struct request *rq, void *data, bool reserved) {
  auto *busy = (bool *)data;
  if (blk_mq_rq_state(rq) == MQ_RQ_IDLE) return true;
  *busy = true;
  return false;
}

struct inflight_count {
  struct disk_part *part;
  unsigned int counts[2];
};

bool count_inflight_one(struct hctx *h, struct request *rq, void *data, bool reserved) {
  auto *c = (struct inflight_count *)data;
  if (blk_mq_rq_state(rq) == MQ_RQ_IN_FLIGHT && (!c->part->number || rq->part == c->part))
    c->counts[op_is_write(req_op(rq))]++;
  return true;
}

} // namespace

bool blk_mq_queue_inflight(struct request_queue *q) {
  bool busy = false;
  queue_busy_iter(q, inflight_one, &busy);
  return busy;
}

unsigned int mq_count_inflight(struct request_queue *q, struct disk_part *part) {
  struct inflight_count c = {part, {0, 0}};
  queue_busy_iter(q, count_inflight_one, &c);
  return c.counts[0] + c.counts[1];
}

void mq_count_inflight_rw(struct request_queue *q, struct disk_part *part, unsigned int inflight[2]) {
  struct inflight_count c = {part, {0, 0}};
  queue_busy_iter(q, count_inflight_one, &c);
  inflight[0] = c.counts[0];
  inflight[1] = c.counts[1];
}

void request_ref_drop(struct request *rq) {
  if (is_flush_request(rq))
    rq->end_io(rq, BLK_STS_OK);
  else if (atomic_dec_and_test(&rq->refcount))
    mq_release_request(rq);
}
