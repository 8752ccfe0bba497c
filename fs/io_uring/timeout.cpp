// io_uring timeouts: OP_TIMEOUT completes after a time or a number of
// other completions, OP_TIMEOUT_REMOVE cancels one, OP_LINK_TIMEOUT cancels
// the request before it in a chain when it takes too long, and
// OP_ASYNC_CANCEL cancels any request by user_data wherever it waits.
#include "internal.h"

#include "nolvo/errno.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/uaccess.h"

// Arms hrtimers for requests and settles, under ctx->completion_lock, the race between a timer
// firing, enough completions arriving and a cancellation. The prep calls check and copy the user's
// arguments; the issue calls arm the timer or look for a victim, and report through completion
// entries rather than return values. Pending timeouts sit on ctx->timeout_list, ordered so that
// flush_timeouts can stop at the first one not yet due. Linked timeouts stay off that list and
// hang on the link_list of the request they guard, where being unlinked decides which side still
// has to act.
struct ring_timespec {
  s64 sec;
  s64 nsec;
};
static_assert(sizeof(ring_timespec) == 16);

// Values from 9223372036 seconds up saturate to the largest s64, since the product leaves the s64
// range just above that. The largest count that is multiplied, 9223372035, leaves room for any s32
// nanosecond part.
static s64 timeout_ktime(const struct timeout_data *data) {
  if (data->ts_sec >= 9223372036LL) return 0x7fffffffffffffffLL;
  return data->ts_sec * 1000000000LL + (s32)data->ts_nsec;
}

static inline struct timeout_data *timeout_of(struct io_kiocb *req) {
  return (struct timeout_data *)req->async_data;
}

int timeout_prep(struct io_kiocb *req, const struct ring_sqe *sqe, bool is_link) {
  if (req->ctx->flags & SETUP_IOPOLL) return -EINVAL;
  if (sqe->ioprio || sqe->buf_index || sqe->len != 1 || sqe->splice_fd_in) return -EINVAL;
  // A linked timeout has no completion count, because it is not queued on timeout_list.
  if (is_link && sqe->off) return -EINVAL;
  u32 flags = sqe->op_flags;
  if (flags & ~TIMEOUT_ABS) return -EINVAL;
  req->timeout.off = (u32)sqe->off;
  if (!req->async_data) {
    req->async_data = kzalloc(sizeof(struct timeout_data), GFP_KERNEL);
    if (!req->async_data) return -ENOMEM;
  }
  struct timeout_data *data = timeout_of(req);
  data->req = req;
  struct ring_timespec ts;
  if (_copy_from_user(&ts, (const void __user *)(unsigned long)sqe->addr, sizeof(ts))) return -EFAULT;
  data->ts_sec = ts.sec;
  data->ts_nsec = (u32)ts.nsec;
  data->mode = (flags & TIMEOUT_ABS) ? HRT_ABS : HRT_REL;
  INIT_LIST_HEAD(&req->timeout.list);
  hrtimer_init(&data->timer, CLOCK_MONOTONIC, data->mode);
  return 0;
}

static enum hrtimer_restart timeout_fn(struct hrtimer *timer) {
  struct timeout_data *data = container_of(timer, struct timeout_data, timer);
  struct io_kiocb *req = data->req;
  struct ring_ctx *ctx = req->ctx;
  unsigned long flags;
  spin_lock_irqsave(&ctx->completion_lock, flags);
  // Harmless if flush_timeouts unlinked the request first and then failed to stop this timer.
  list_del_init(&req->timeout.list);
  // Keeps this entry out of the sequence cached_cq_tail - cq_timeouts, so that one timeout does
  // not help to satisfy another.
  WRITE_ONCE(ctx->cq_timeouts, ctx->cq_timeouts + 1);
  fill_cqe(req, -ETIME, 0);
  commit_cq_ring(ctx);
  spin_unlock_irqrestore(&ctx->completion_lock, flags);
  cq_events_posted(ctx);
  req_set_fail_links(req);
  put_req_deferred(req, 1);
  return HRT_NORESTART;
}

int timeout_issue(struct io_kiocb *req) {
  struct ring_ctx *ctx = req->ctx;
  struct timeout_data *data = timeout_of(req);
  struct list_head *entry;
  unsigned long flags;
  spin_lock_irqsave(&ctx->completion_lock, flags);
  u32 off = req->timeout.off;
  if (!off) {
    // Without a count the request goes to the tail, behind the counted ones, so flush_timeouts may
    // stop at the first uncounted entry.
    entry = ctx->timeout_list.prev;
  } else {
    u32 tail = ctx->cached_cq_tail - ctx->cq_timeouts;
    // The target counts completions that are not timeouts: with cached_cq_tail 14 and cq_timeouts
    // 4, tail is 10, and off 5 gives target 15.
    req->timeout.target_seq = tail + off;
    ctx->cq_last_tm_flush = tail;
    // Walks back to the last counted entry due no later than this one. With tail 10 and off 5,
    // target 20 is passed (10 > 5) and target 12 stops the walk (2 <= 5). Distances from tail,
    // unlike raw targets, stay comparable when the u32 sequence wraps.
    for (entry = ctx->timeout_list.prev; entry != &ctx->timeout_list; entry = entry->prev) {
      struct io_kiocb *nxt = list_entry(entry, struct io_kiocb, timeout.list);
      if (!nxt->timeout.off) continue;
      if (nxt->timeout.target_seq - tail <= off) break;
    }
  }
  list_add(&req->timeout.list, entry);
  data->timer.callback = timeout_fn;
  // Started under the lock, which timeout_fn takes first, so an immediate expiry cannot touch the
  // list before the request is on it.
  hrtimer_start(&data->timer, timeout_ktime(data), data->mode);
  spin_unlock_irqrestore(&ctx->completion_lock, flags);
  return 0;
}

// Stops a pending timeout and posts `res` for it; false while its expiry runs.
static bool kill_timeout(struct io_kiocb *req, s32 res) {
  struct timeout_data *data = timeout_of(req);
  // At -1 timeout_fn is already running; it posts its own entry and drops the reference, so doing
  // either here would do it twice.
  if (hrtimer_try_to_cancel(&data->timer) == -1) return false;
  struct ring_ctx *ctx = req->ctx;
  WRITE_ONCE(ctx->cq_timeouts, ctx->cq_timeouts + 1);
  list_del_init(&req->timeout.list);
  fill_cqe(req, res, 0);
  put_req_deferred(req, 1);
  return true;
}

// Completes with result 0 the counted timeouts whose target is reached. It takes no lock and does
// not commit the ring, so the caller must hold completion_lock and publish the entries.
void flush_timeouts(struct ring_ctx *ctx) {
  if (list_empty(&ctx->timeout_list)) return;
  u32 seq = ctx->cached_cq_tail - ctx->cq_timeouts;
  while (!list_empty(&ctx->timeout_list)) {
    struct io_kiocb *req = list_first_entry(&ctx->timeout_list, struct io_kiocb, timeout.list);
    if (!req->timeout.off) break;
    // Both are distances from the last flush, so wrapping does not matter: with last flush 10 and
    // target 15, seq 13 gives 3 of 5 and stops, seq 15 gives 5 of 5 and completes.
    u32 needed = req->timeout.target_seq - ctx->cq_last_tm_flush;
    u32 got = seq - ctx->cq_last_tm_flush;
    if (got < needed) break;
    // Unlinked here so that the loop advances even when kill_timeout returns early because the
    // timer is running.
    list_del_init(&req->timeout.list);
    kill_timeout(req, 0);
  }
  ctx->cq_last_tm_flush = seq;
}

// The caller holds completion_lock and commits the ring. -ENOENT means nothing queued matches,
// -EALREADY that timeout_fn is running and will post its own result.
int timeout_cancel(struct ring_ctx *ctx, u64 user_data) {
  struct io_kiocb *req;
  bool found = false;
  list_for_each_entry(req, &ctx->timeout_list, timeout.list) {
    if (req->user_data == user_data) {
      found = true;
      break;
    }
  }
  if (!found) return -ENOENT;
  if (hrtimer_try_to_cancel(&timeout_of(req)->timer) == -1) return -EALREADY;
  list_del_init(&req->timeout.list);
  req_set_fail_links(req);
  fill_cqe(req, -ECANCELED, 0);
  put_req_deferred(req, 1);
  return 0;
}

bool kill_timeouts(struct ring_ctx *ctx, struct task_struct *task, struct files_table *files) {
  int canceled = 0;
  unsigned long flags;
  spin_lock_irqsave(&ctx->completion_lock, flags);
  struct list_head *pos = ctx->timeout_list.next;
  while (pos != &ctx->timeout_list) {
    struct io_kiocb *req = list_entry(pos, struct io_kiocb, timeout.list);
    // Step first: removal points the node at itself, and following it afterwards would never reach
    // the list head.
    pos = pos->next;
    if (!match_task(req, task, files)) continue;
    req_set_fail_links(req);
    if (kill_timeout(req, -ECANCELED)) canceled++;
  }
  if (canceled) commit_cq_ring(ctx);
  spin_unlock_irqrestore(&ctx->completion_lock, flags);
  if (canceled) cq_events_posted(ctx);
  return canceled != 0;
}

int timeout_remove_prep(struct io_kiocb *req, const struct ring_sqe *sqe) {
  if (req->ctx->flags & SETUP_IOPOLL) return -EINVAL;
  if (req->flags & (REQ_FIXED_FILE | REQ_BUFFER_SELECT)) return -EINVAL;
  if (sqe->ioprio || sqe->buf_index || sqe->len || sqe->op_flags || sqe->splice_fd_in) return -EINVAL;
  req->cancel.addr = sqe->addr;
  return 0;
}

int timeout_remove_issue(struct io_kiocb *req) {
  struct ring_ctx *ctx = req->ctx;
  unsigned long flags;
  spin_lock_irqsave(&ctx->completion_lock, flags);
  int ret = timeout_cancel(ctx, req->cancel.addr);
  // On success two entries go out in one commit: the victim's -ECANCELED from timeout_cancel and
  // this request's own 0.
  fill_cqe(req, ret, 0);
  commit_cq_ring(ctx);
  spin_unlock_irqrestore(&ctx->completion_lock, flags);
  cq_events_posted(ctx);
  if (ret < 0) req_set_fail_links(req);
  put_req(req);
  return 0;
}

// ---- cancellation by user_data ------------------------------------------------------------------

static bool work_has_user_data(struct io_wq_work *work, void *data) {
  struct io_kiocb *req = container_of(work, struct io_kiocb, work);
  return req->user_data == *(u64 *)data;
}

// Tries the io_wq, then timeouts, then polls, moving on only while the answer is -ENOENT.
// `success` is what req reports after a hit: 0 for async_cancel_issue, -ETIME for link_timeout_fn.
static void find_and_cancel(struct ring_ctx *ctx, struct io_kiocb *req, u64 target, int success) {
  int ret;
  switch (wq_cancel_cb(ctx->io_wq, work_has_user_data, &target, false)) {
  case CANCEL_OK:
    ret = 0;
    break;
  case CANCEL_RUNNING:
    ret = -EALREADY;
    break;
  default:
    ret = -ENOENT;
    break;
  }
  unsigned long flags;
  spin_lock_irqsave(&ctx->completion_lock, flags);
  if (ret == -ENOENT) {
    ret = timeout_cancel(ctx, target);
    if (ret == -ENOENT) ret = poll_cancel(ctx, target);
  }
  if (!ret) ret = success;
  fill_cqe(req, ret, 0);
  commit_cq_ring(ctx);
  spin_unlock_irqrestore(&ctx->completion_lock, flags);
  cq_events_posted(ctx);
  if (ret < 0) req_set_fail_links(req);
  if (in_interrupt())
    put_req_deferred(req, 1);
  else
    put_req(req);
}

int async_cancel_prep(struct io_kiocb *req, const struct ring_sqe *sqe) {
  if (req->ctx->flags & SETUP_IOPOLL) return -EINVAL;
  if (req->flags & (REQ_FIXED_FILE | REQ_BUFFER_SELECT)) return -EINVAL;
  if (sqe->ioprio || sqe->off || sqe->len || sqe->op_flags || sqe->splice_fd_in) return -EINVAL;
  req->cancel.addr = sqe->addr;
  return 0;
}

int async_cancel_issue(struct io_kiocb *req) {
  find_and_cancel(req->ctx, req, req->cancel.addr, 0);
  return 0;
}

// ---- linked timeouts -------------------------------------------------------------------------

struct io_kiocb *prep_linked_timeout(struct io_kiocb *req) {
  if (!(req->flags & REQ_LINK_HEAD)) return nullptr;
  if (req->flags & REQ_LINK_TIMEOUT) return nullptr;
  if (list_empty(&req->link_list)) return nullptr;
  struct io_kiocb *nxt = list_first_entry(&req->link_list, struct io_kiocb, link_list);
  if (nxt->opcode != OP_LINK_TIMEOUT) return nullptr;
  // The two marks work as a pair: REQ_LINK_TIMEOUT makes a second call for req return null, and
  // REQ_LTIMEOUT_ACTIVE is what kill_linked_timeout checks before it cancels the timeout.
  nxt->flags |= REQ_LTIMEOUT_ACTIVE;
  req->flags |= REQ_LINK_TIMEOUT;
  return nxt;
}

static enum hrtimer_restart link_timeout_fn(struct hrtimer *timer) {
  struct timeout_data *data = container_of(timer, struct timeout_data, timer);
  struct io_kiocb *req = data->req;
  struct ring_ctx *ctx = req->ctx;
  struct io_kiocb *prev = nullptr;
  unsigned long flags;
  spin_lock_irqsave(&ctx->completion_lock, flags);
  if (!list_empty(&req->link_list)) {
    prev = list_entry(req->link_list.prev, struct io_kiocb, link_list);
    // The reference is taken only while the count is above zero, so a request already on its way
    // out is left alone. It keeps prev valid once the lock is dropped.
    if (atomic_inc_not_zero(&prev->refs))
      list_del_init(&req->link_list);
    else
      prev = nullptr;
  }
  spin_unlock_irqrestore(&ctx->completion_lock, flags);
  if (prev) {
    req_set_fail_links(prev);
    find_and_cancel(ctx, req, prev->user_data, -ETIME);
    put_req_deferred(prev, 1);
  } else {
    spin_lock_irqsave(&ctx->completion_lock, flags);
    fill_cqe(req, -ETIME, 0);
    commit_cq_ring(ctx);
    spin_unlock_irqrestore(&ctx->completion_lock, flags);
    cq_events_posted(ctx);
    put_req_deferred(req, 1);
  }
  return HRT_NORESTART;
}

void queue_linked_timeout(struct io_kiocb *req) {
  struct ring_ctx *ctx = req->ctx;
  unsigned long flags;
  spin_lock_irqsave(&ctx->completion_lock, flags);
  // If the guarded request finished first, kill_linked_timeout has already unlinked and reported
  // this one, and the timer must not be armed.
  if (!list_empty(&req->link_list)) {
    struct timeout_data *data = timeout_of(req);
    data->timer.callback = link_timeout_fn;
    hrtimer_start(&data->timer, timeout_ktime(data), data->mode);
  }
  spin_unlock_irqrestore(&ctx->completion_lock, flags);
  put_req(req);  // the submission reference
}

void kill_linked_timeout(struct io_kiocb *req) {
  struct ring_ctx *ctx = req->ctx;
  struct io_kiocb *link = nullptr;
  bool cancelled = false;
  unsigned long flags;
  spin_lock_irqsave(&ctx->completion_lock, flags);
  if (!list_empty(&req->link_list)) {
    link = list_first_entry(&req->link_list, struct io_kiocb, link_list);
    if (link->flags & REQ_LTIMEOUT_ACTIVE) {
      // Unlinked before the timer is tried: a link_timeout_fn waiting for the lock then finds the
      // list empty and just reports -ETIME. A timer not yet armed counts as cancelled, and
      // queue_linked_timeout leaves it unarmed.
      list_del_init(&link->link_list);
      if (hrtimer_try_to_cancel(&timeout_of(link)->timer) != -1) {
        fill_cqe(link, -ECANCELED, 0);
        commit_cq_ring(ctx);
        cancelled = true;
      }
    }
  }
  req->flags &= ~REQ_LINK_TIMEOUT;
  spin_unlock_irqrestore(&ctx->completion_lock, flags);
  if (cancelled) {
    cq_events_posted(ctx);
    put_req(link);
  }
}
