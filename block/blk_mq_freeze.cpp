// Holding a queue still: freezing (no request inside, nesting) and
// quiescing (no dispatch running), and waking the tag sleepers of a queue
// that dies.
#include "nolvo/blk_mq.h"
#include "nolvo/bug.h"
#include "nolvo/kernel.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"
#include "nolvo/srcu.h"
#include "blk_internal.h"

void blk_freeze_queue_start(struct request_queue *q) {
  mutex_lock(&q->freeze_lock);
  if (++q->freeze_depth == 1) {
    percpu_ref_kill(&q->usage);
    mutex_unlock(&q->freeze_lock);
    // Queued requests drain.
    if (queue_is_mq(q)) blk_mq_run_hw_queues(q, false);
    return;
  }
  mutex_unlock(&q->freeze_lock);
}

void blk_mq_freeze_queue_wait(struct request_queue *q) { wait_event(q->freeze_wait, percpu_ref_is_zero(&q->usage)); }

long blk_mq_freeze_queue_wait_timeout(struct request_queue *q, unsigned long timeout) {
  long left = (long)timeout;
  struct wait_entry we;
  init_wait_entry(&we, 0);
  for (;;) {
    prepare_to_wait_event(&q->freeze_wait, &we, TASK_UNINTERRUPTIBLE);
    bool drained = percpu_ref_is_zero(&q->usage);
    if (drained) {
      if (!left) left = 1;
      break;
    }
    if (!left) break;
    left = schedule_timeout(left);
  }
  finish_wait(&q->freeze_wait, &we);
  return left;
}

void blk_mq_freeze_queue(struct request_queue *q) {
  blk_freeze_queue_start(q);
  blk_mq_freeze_queue_wait(q);
}

void queue_freeze_and_wait(struct request_queue *q) { blk_mq_freeze_queue(q); }

void blk_mq_unfreeze_queue(struct request_queue *q) {
  mutex_guard guard(&q->freeze_lock);
  q->freeze_depth--;
  WARN_ON_ONCE(q->freeze_depth < 0);
  // Only the last unfreeze of a balanced set reopens the queue.
  if (!q->freeze_depth) {
    percpu_ref_resurrect(&q->usage);
    wake_up_all(&q->freeze_wait);
  }
}

bool blk_queue_try_usage(struct request_queue *q) { return percpu_ref_tryget(&q->usage); }

void blk_mq_quiesce_queue_nowait(struct request_queue *q) { blk_queue_flag_set(QUEUE_FLAG_QUIESCED, q); }

void blk_mq_quiesce_queue(struct request_queue *q) {
  blk_mq_quiesce_queue_nowait(q);
  // Every dispatch that missed the flag has left its read section after this.
  bool rcu = false;
  struct hctx *h;
  unsigned int i;
  queue_for_each_hw_ctx(q, h, i) {
    if (h->flags & BLK_MQ_F_BLOCKING)
      synchronize_srcu(h->srcu);
    else
      rcu = true;
  }
  if (rcu) synchronize_rcu();
}

void blk_mq_unquiesce_queue(struct request_queue *q) {
  blk_queue_flag_clear(QUEUE_FLAG_QUIESCED, q);
  blk_mq_run_hw_queues(q, true);
}

void queue_wake_tag_waiters(struct request_queue *q) {
  struct hctx *h;
  unsigned int i;
  queue_for_each_hw_ctx(q, h, i) {
    if (h->nr_ctx && h->tags) tags_wake_all(h->tags, true);
  }
}
