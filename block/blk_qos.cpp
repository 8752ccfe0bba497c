// Request quality-of-service: the chain of policies of a queue, its hook
// points, and the wait-slot and depth services policies share.
#include "nolvo/blk-qos.h"
#include "nolvo/blkdev.h"
#include "nolvo/kernel.h"
#include "nolvo/sched.h"
#include "blk_internal.h"

namespace {

struct qos_policy *chain_of(struct request_queue *q) { return (struct qos_policy *)q->qos_chain; }

template <typename Fn> void walk(struct request_queue *q, Fn fn) {
  for (struct qos_policy *p = chain_of(q); p; p = p->next) fn(p);
}

} // namespace

void qos_run_throttle(struct request_queue *q, struct bio *bio) {
  walk(q, [&](struct qos_policy *p) { if (p->ops->throttle) p->ops->throttle(p, bio); });
}
void qos_run_track(struct request_queue *q, struct request *rq, struct bio *bio) {
  walk(q, [&](struct qos_policy *p) { if (p->ops->track) p->ops->track(p, rq, bio); });
}
void qos_run_cleanup(struct request_queue *q, struct bio *bio) {
  walk(q, [&](struct qos_policy *p) { if (p->ops->cleanup) p->ops->cleanup(p, bio); });
}
void qos_run_merge(struct request_queue *q, struct request *rq, struct bio *bio) {
  walk(q, [&](struct qos_policy *p) { if (p->ops->merge) p->ops->merge(p, rq, bio); });
}
void qos_run_issue(struct request_queue *q, struct request *rq) {
  walk(q, [&](struct qos_policy *p) { if (p->ops->issue) p->ops->issue(p, rq); });
}
void qos_run_requeue(struct request_queue *q, struct request *rq) {
  walk(q, [&](struct qos_policy *p) { if (p->ops->requeue) p->ops->requeue(p, rq); });
}
void qos_run_done(struct request_queue *q, struct request *rq) {
  walk(q, [&](struct qos_policy *p) { if (p->ops->done) p->ops->done(p, rq); });
}
void qos_run_done_bio(struct request_queue *q, struct bio *bio) {
  walk(q, [&](struct qos_policy *p) { if (p->ops->done_bio) p->ops->done_bio(p, bio); });
}
void qos_run_depth_changed(struct request_queue *q) {
  walk(q, [&](struct qos_policy *p) { if (p->ops->queue_depth_changed) p->ops->queue_depth_changed(p); });
}

void qos_exit_all(struct request_queue *q) {
  struct qos_policy *p;
  while ((p = chain_of(q))) {
    q->qos_chain = p->next;
    if (p->ops->exit) p->ops->exit(p);
  }
}

void qos_add(struct request_queue *q, struct qos_policy *p) {
  p->queue = q;
  p->next = chain_of(q);
  q->qos_chain = p;
}

bool qos_slot_inc_below(struct qos_wait_slot *slot, int limit) {
  int cur = atomic_read(&slot->inflight);
  for (;;) {
    if (cur >= limit) return false;
    int seen = atomic_cmpxchg(&slot->inflight, cur, cur + 1);
    if (seen == cur) return true;
    cur = seen;
  }
}

namespace {

struct qos_waiter {
  struct wait_entry entry;
  struct task_struct *task;
  struct qos_wait_slot *slot;
  qos_acquire_fn acquire;
  void *data;
  bool got_token;
};

int qos_waiter_wake(struct wait_entry *entry, unsigned int mode, int wake_flags, void *key) {
  struct qos_waiter *w = container_of(entry, struct qos_waiter, entry);
  // A waiter that cannot take a slot stops the walk: later sleepers stay asleep.
  if (!w->acquire(w->slot, w->data)) return -1;
  w->got_token = true;
  list_del_init(&entry->link);
  wake_up_process(w->task);
  return 1;
}

} // namespace

void qos_wait_for_slot(struct qos_wait_slot *slot, void *data, qos_acquire_fn acquire, qos_cleanup_fn cleanup) {
  if (!waitqueue_active(&slot->wait) && acquire(slot, data)) return;
  struct qos_waiter w = {};
  init_waitqueue_func_entry(&w.entry, qos_waiter_wake, current_task);
  w.task = current_task;
  w.slot = slot;
  w.acquire = acquire;
  w.data = data;
  bool others = !prepare_to_wait_exclusive(&slot->wait, &w.entry, TASK_UNINTERRUPTIBLE);
  for (;;) {
    if (READ_ONCE(w.got_token)) break;
    if (!others && acquire(slot, data)) {
      finish_wait(&slot->wait, &w.entry);
      // A wake-up may have handed a token meanwhile: give it back.
      if (READ_ONCE(w.got_token)) cleanup(slot, data);
      return;
    }
    io_schedule();
    others = true;
    set_current_state(TASK_UNINTERRUPTIBLE);
  }
  finish_wait(&slot->wait, &w.entry);
}

bool qos_depth_recompute(struct qos_depth *d) {
  if (d->queue_depth == 1) {
    d->max_depth = d->scale_step > 0 ? 1 : 2;
    return d->scale_step <= 0;
  }
  u32 depth = min(d->default_depth, d->queue_depth);
  bool hit = false;
  if (d->scale_step > 0) {
    depth = 1 + ((depth - 1) >> min(d->scale_step, 31));
  } else if (d->scale_step < 0) {
    u32 bound = 3 * d->queue_depth / 4;
    u64 deeper = 1 + ((u64)(depth - 1) << min(-d->scale_step, 31));
    if (deeper > bound) {
      depth = bound;
      hit = true;
    } else {
      depth = (u32)deeper;
    }
  }
  d->max_depth = depth;
  return hit;
}

bool qos_depth_step_up(struct qos_depth *d) {
  if (d->scaled_max) return false;
  d->scale_step--;
  d->scaled_max = qos_depth_recompute(d);
  return true;
}

bool qos_depth_step_down(struct qos_depth *d, bool hard) {
  if (d->max_depth == 1) return false;
  if (d->scale_step < 0 && hard)
    d->scale_step = 0;
  else
    d->scale_step++;
  d->scaled_max = false;
  qos_depth_recompute(d);
  return true;
}
