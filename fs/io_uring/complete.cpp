// io_uring completions: posting completion entries, the overflow list and
// its flush, publishing the tail and waking pollers, waiters and the
// registered eventfd, completion batches, dropping request references and
// freeing requests (which releases the next link or fails the chain),
// running request work in the submitting task, and waiting in the enter
// call.
#include "internal.h"

#include "nolvo/eventfd.h"
#include "nolvo/fcntl.h"
#include "nolvo/file.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/signal.h"
#include "nolvo/slab.h"

// Turns finished requests into completion entries and moves requests on to their next step.
// Entries are written under completion_lock against a private tail, which commit_cq_ring then
// publishes before the waiters are woken. A completion without a slot keeps its request on the
// overflow list until a flush, or is counted as lost. Dropping the last reference frees the
// request and starts or fails its chain, usually through task work in the submitter, with the
// worker pool's manager as fallback.
u32 cqring_events(struct ring_ctx *ctx) { return ctx->cached_cq_tail - READ_ONCE(ctx->rings->cq_head); }

// The counters run on without being masked, so their difference is the number of unread entries:
// tail 10 and head 2 make 8, which is full for a ring of 8.
static bool cqring_full(struct ring_ctx *ctx) {
  return ctx->cached_cq_tail - READ_ONCE(ctx->rings->cq_head) == READ_ONCE(ctx->rings->cq_ring_entries);
}

// The next free completion slot, advancing the private tail; null when full.
static struct ring_cqe *get_cqe(struct ring_ctx *ctx) {
  if (cqring_full(ctx)) return nullptr;
  // Masking happens only for the slot index; with a mask of 7, tail 10 lands in slot 2. The caller
  // holds completion_lock, as the private tail has no other protection here.
  u32 tail = ctx->cached_cq_tail++;
  return &ctx->rings->cqes[tail & ctx->cq_mask];
}

static void count_lost_cqe(struct ring_ctx *ctx) {
  ctx->cached_cq_overflow++;
  WRITE_ONCE(ctx->rings->cq_overflow, ctx->cached_cq_overflow);
}

static bool task_in_idle(struct task_struct *task) {
  return task && task->io_uring && atomic_read(&task->io_uring->in_idle);
}

// Called under completion_lock. True means the entry was written; false means it was parked on the
// overflow list or lost. Publishing the tail is left to the caller.
bool fill_cqe(struct io_kiocb *req, s32 res, u32 cflags) {
  struct ring_ctx *ctx = req->ctx;
  struct ring_cqe *cqe = get_cqe(ctx);
  if (cqe) {
    WRITE_ONCE(cqe->user_data, req->user_data);
    WRITE_ONCE(cqe->res, res);
    WRITE_ONCE(cqe->flags, cflags);
    return true;
  }
  // A ring being torn down or a task cancelling its requests must not gain parked requests,
  // because each holds a reference that would delay the end.
  if (ctx->cq_overflow_flushed || task_in_idle(req->task)) {
    count_lost_cqe(ctx);
    return false;
  }
  // The first parked entry raises the flags, and the flush lowers them when the list is empty
  // again. SQ_CQ_OVERFLOW shows the state to user space through the shared ring.
  if (list_empty(&ctx->cq_overflow_list)) {
    set_bit(0, &ctx->sq_check_overflow);
    set_bit(0, &ctx->cq_check_overflow);
    WRITE_ONCE(ctx->rings->sq_flags, ctx->rings->sq_flags | SQ_CQ_OVERFLOW);
  }
  rw_cleanup(req);
  req->result = res;
  req->cmpl.cflags = cflags;
  // The list owns this reference, and cqring_overflow_flush drops it. The result is kept in the
  // request because the entry is written later.
  req_ref_get(req);
  list_add_tail(&req->cmpl.list, &ctx->cq_overflow_list);
  return false;
}

void commit_cq_ring(struct ring_ctx *ctx) {
  flush_timeouts(ctx);
  // The release store makes the entries visible before the tail that covers them.
  smp_store_release(&ctx->rings->cq_tail, ctx->cached_cq_tail);
  while (!list_empty(&ctx->defer_list)) {
    struct defer_entry *de = list_first_entry(&ctx->defer_list, struct defer_entry, list);
    // A draining request waits until the completions before it are posted or lost: with seq 5,
    // tail 4 and overflow 1 it may go. The first one not ready stops the loop and keeps those
    // behind it in order.
    if ((de->req->flags & REQ_IO_DRAIN) && de->seq != ctx->cached_cq_tail + ctx->cached_cq_overflow) break;
    list_del_init(&de->list);
    req_task_queue(de->req);
    kfree(de);
  }
}

// Runs after completion_lock is dropped, once the tail is published, so a woken task finds the new
// entries.
void cq_events_posted(struct ring_ctx *ctx) {
  if (waitqueue_active(&ctx->cq_wait)) {
    wake_up_interruptible(&ctx->cq_wait);
    kill_fasync(&ctx->cq_fasync, SIGIO, POLL_IN);
  }
  if (waitqueue_active(&ctx->wait)) wake_up(&ctx->wait);
  if (!ctx->cq_ev_fd) return;
  if (READ_ONCE(ctx->rings->cq_flags) & CQ_EVENTFD_DISABLED) return;
  // With eventfd_async set, only completions posted from a worker outside interrupt context signal
  // the eventfd.
  if (ctx->eventfd_async && !((current_task->flags & PF_IO_WORKER) && !in_interrupt())) return;
  eventfd_signal(ctx->cq_ev_fd, 1);
}

// Without a batch the completion is posted at once and one reference dropped. With a batch, result
// and flags wait in the request, and comp_flush does both later under one lock hold.
void req_complete(struct io_kiocb *req, s32 res, u32 cflags, struct comp_state *cs) {
  struct ring_ctx *ctx = req->ctx;
  if (!cs) {
    unsigned long flags;
    spin_lock_irqsave(&ctx->completion_lock, flags);
    fill_cqe(req, res, cflags);
    commit_cq_ring(ctx);
    spin_unlock_irqrestore(&ctx->completion_lock, flags);
    cq_events_posted(ctx);
    put_req(req);
    return;
  }
  rw_cleanup(req);
  req->result = res;
  req->cmpl.cflags = cflags;
  list_add_tail(&req->cmpl.list, &cs->list);
  if (++cs->nr >= COMP_BATCH_MAX) comp_flush(cs);
}

void comp_flush(struct comp_state *cs) {
  if (!cs->nr) return;
  struct ring_ctx *ctx = cs->ctx;
  unsigned long flags;
  spin_lock_irqsave(&ctx->completion_lock, flags);
  while (!list_empty(&cs->list)) {
    struct io_kiocb *req = list_first_entry(&cs->list, struct io_kiocb, cmpl.list);
    // Unlinked before fill_cqe, which may put the same list node on the overflow list.
    list_del_init(&req->cmpl.list);
    fill_cqe(req, req->result, req->cmpl.cflags);
    // Dropping such a request may need completion_lock again, for instance in req_fail_links, so
    // the lock is released around the put.
    if (req->flags & (REQ_FAIL_LINK | REQ_LINK_TIMEOUT | REQ_WORK_INITIALIZED)) {
      spin_unlock_irqrestore(&ctx->completion_lock, flags);
      put_req(req);
      spin_lock_irqsave(&ctx->completion_lock, flags);
    } else {
      put_req(req);
    }
  }
  commit_cq_ring(ctx);
  spin_unlock_irqrestore(&ctx->completion_lock, flags);
  cq_events_posted(ctx);
  cs->nr = 0;
}

// Moves matching parked completions into the ring. Without force it stops when the ring is full
// and leaves the rest parked; with force the rest are counted as lost and released. The result
// tells whether the last matching entry tried got a slot, so one posted entry followed by a full
// ring returns false.
bool cqring_overflow_flush(struct ring_ctx *ctx, bool force, struct task_struct *task, struct files_table *files) {
  if (!force && cqring_full(ctx)) return false;
  bool written = false;
  LIST_HEAD(moved);
  unsigned long flags;
  spin_lock_irqsave(&ctx->completion_lock, flags);
  struct list_head *pos = ctx->cq_overflow_list.next;
  while (pos != &ctx->cq_overflow_list) {
    struct io_kiocb *req = list_entry(pos, struct io_kiocb, cmpl.list);
    pos = pos->next;
    if (!match_task(req, task, files)) continue;
    struct ring_cqe *cqe = get_cqe(ctx);
    written = cqe != nullptr;
    if (!cqe && !force) break;
    list_move_tail(&req->cmpl.list, &moved);
    if (cqe) {
      WRITE_ONCE(cqe->user_data, req->user_data);
      WRITE_ONCE(cqe->res, req->result);
      WRITE_ONCE(cqe->flags, req->cmpl.cflags);
    } else {
      count_lost_cqe(ctx);
    }
  }
  commit_cq_ring(ctx);
  if (list_empty(&ctx->cq_overflow_list)) {
    clear_bit(0, &ctx->sq_check_overflow);
    clear_bit(0, &ctx->cq_check_overflow);
    WRITE_ONCE(ctx->rings->sq_flags, ctx->rings->sq_flags & ~SQ_CQ_OVERFLOW);
  }
  spin_unlock_irqrestore(&ctx->completion_lock, flags);
  cq_events_posted(ctx);
  // The list's references are dropped outside the lock, because a final put can take
  // completion_lock again.
  while (!list_empty(&moved)) {
    struct io_kiocb *req = list_first_entry(&moved, struct io_kiocb, cmpl.list);
    list_del_init(&req->cmpl.list);
    put_req(req);
  }
  return written;
}

// Null task or null files leaves that test out. A request of another task still matches if that
// task is exiting. With files, one matching member of a chain is enough to match its head.
bool match_task(struct io_kiocb *head, struct task_struct *task, struct files_table *files) {
  if (task && head->task != task) return head->task->flags & PF_EXITING;
  if (!files) return true;
  auto one = [files](struct io_kiocb *req) {
    // A request on a ring file matches whatever table was asked for.
    if (req->file && req->file->f_op == &ring_fops) return true;
    return (req->flags & REQ_WORK_INITIALIZED) && (req->work.flags & WORK_FILES) && req->work.identity &&
           req->work.identity->files == files;
  };
  if (one(head)) return true;
  if (head->flags & REQ_LINK_HEAD) {
    struct io_kiocb *link;
    list_for_each_entry(link, &head->link_list, link_list) if (one(link)) return true;
  }
  return false;
}

// ---- requests going away ------------------------------------------------------------------

struct io_kiocb *req_alloc_one(struct ring_ctx *ctx, bool allow_fallback) {
  struct io_kiocb *req = (struct io_kiocb *)kmem_cache_alloc(req_cachep, GFP_KERNEL | __GFP_NOWARN);
  if (req) return req;
  // The bit hands the ring's single spare request to one user at a time; req_return clears it.
  // While the spare is out, a failed allocation returns null.
  if (allow_fallback && !test_and_set_bit(0, &ctx->fallback_in_use)) return ctx->fallback_req;
  return nullptr;
}

void req_return(struct io_kiocb *req) {
  struct ring_ctx *ctx = req->ctx;
  if (req == ctx->fallback_req)
    clear_bit(0, &ctx->fallback_in_use);
  else
    kmem_cache_free(req_cachep, req);
}

// Per-opcode resources, the async record, the file and the work state.
void req_dismantle(struct io_kiocb *req) {
  rw_cleanup(req);
  if (req->async_data) {
    kfree(req->async_data);
    req->async_data = nullptr;
  }
  if (req->flags & REQ_BUFFER_SELECTED) {
    kfree(req->kbuf);
    req->kbuf = nullptr;
    req->flags &= ~REQ_BUFFER_SELECTED;
  }
  if (req->fixed_file_refs) {
    file_node_put(req->fixed_file_refs);  // a registered file has no reference of its own
    req->fixed_file_refs = nullptr;
  } else if (req->file && !(req->flags & REQ_FIXED_FILE)) {
    fput(req->file);
  }
  req->file = nullptr;
  req_clean_work(req);
}

// Context and task are read first because the request is gone before the end. The ring reference
// goes last, since req_return still uses the context.
void req_free(struct io_kiocb *req) {
  struct ring_ctx *ctx = req->ctx;
  struct task_struct *task = req->task;
  req_dismantle(req);
  struct ring_task_ctx *tctx = task->io_uring;
  tctx->inflight--;
  if (atomic_read(&tctx->in_idle)) wake_up(&tctx->wait);
  task_ref_put(task);
  req_return(req);
  ring_ref_put(ctx);
}

// Posts a cancelled completion for each remaining link and drops two references to it. A link with
// initialized work is freed later in task work, not under completion_lock.
void req_fail_links(struct io_kiocb *req) {
  struct ring_ctx *ctx = req->ctx;
  unsigned long flags;
  spin_lock_irqsave(&ctx->completion_lock, flags);
  while (!list_empty(&req->link_list)) {
    struct io_kiocb *link = list_first_entry(&req->link_list, struct io_kiocb, link_list);
    list_del_init(&link->link_list);
    fill_cqe(link, -ECANCELED, 0);
    if (link->flags & REQ_WORK_INITIALIZED)
      put_req_deferred(link, 2);
    else if (atomic_sub_and_test(2, &link->refs))
      req_free(link);
  }
  commit_cq_ring(ctx);
  spin_unlock_irqrestore(&ctx->completion_lock, flags);
  cq_events_posted(ctx);
}

// The link that follows a finished head, or null (the chain failed or ended).
static struct io_kiocb *req_find_next(struct io_kiocb *req) {
  req->flags &= ~REQ_LINK_HEAD;
  if (req->flags & REQ_LINK_TIMEOUT) kill_linked_timeout(req);
  if (req->flags & REQ_FAIL_LINK) {
    req_fail_links(req);
    return nullptr;
  }
  if (list_empty(&req->link_list)) return nullptr;
  struct io_kiocb *nxt = list_first_entry(&req->link_list, struct io_kiocb, link_list);
  // Takes the finished head out of the circle, leaving the rest joined. With A followed by B and
  // C, B stays linked to C and becomes the new head.
  list_del_init(&req->link_list);
  if (!list_empty(&nxt->link_list)) nxt->flags |= REQ_LINK_HEAD;
  return nxt;
}

struct io_kiocb *put_req_find_next(struct io_kiocb *req) {
  if (!req_ref_put_and_test(req)) return nullptr;
  struct io_kiocb *nxt = (req->flags & REQ_LINK_HEAD) ? req_find_next(req) : nullptr;
  req_free(req);
  return nxt;
}

void put_req(struct io_kiocb *req) {
  struct io_kiocb *nxt = put_req_find_next(req);
  if (nxt) req_task_queue(nxt);
}

// ---- work in the submitting task --------------------------------------------------------------

static void req_task_work_fn(struct task_work_item *item) {
  struct io_kiocb *req = container_of(item, struct io_kiocb, task_work);
  req->task_work_fn(req);
}

int req_task_work_add(struct io_kiocb *req) {
  struct task_struct *task = req->task;
  if (task->flags & PF_EXITING) return -ESRCH;
  req->task_work.func = req_task_work_fn;
  return task_work_queue(task, &req->task_work, TASK_WORK_NOTIFY_SIGNAL);
}

// For when the submitting task is exiting or refuses the work: the worker pool's manager runs it
// instead.
void req_task_work_add_fallback(struct io_kiocb *req) {
  struct task_struct *manager = wq_get_task(req->ctx->io_wq);
  req->task_work.func = req_task_work_fn;
  task_work_queue(manager, &req->task_work, TASK_WORK_NOTIFY_NONE);
  wake_up_process(manager);
}

static void free_in_task(struct io_kiocb *req) {
  struct io_kiocb *nxt = (req->flags & REQ_LINK_HEAD) ? req_find_next(req) : nullptr;
  req_free(req);
  if (nxt) req_task_queue(nxt);
}

// Drops references where freeing in place is not possible. If a request has 3 because the overflow
// list holds one, dropping 2 leaves 1 and the later flush frees it.
void put_req_deferred(struct io_kiocb *req, int refs) {
  if (!atomic_sub_and_test(refs, &req->refs)) return;
  req->task_work_fn = free_in_task;
  if (req_task_work_add(req)) req_task_work_add_fallback(req);
}

void req_task_cancel_err(struct io_kiocb *req, int err) {
  struct ring_ctx *ctx = req->ctx;
  mutex_lock(&ctx->uring_lock);
  unsigned long flags;
  spin_lock_irqsave(&ctx->completion_lock, flags);
  fill_cqe(req, err, 0);
  commit_cq_ring(ctx);
  spin_unlock_irqrestore(&ctx->completion_lock, flags);
  cq_events_posted(ctx);
  // Marked before the references go, because freeing the request decides whether its links run or
  // fail.
  req_set_fail_links(req);
  if (atomic_sub_and_test(2, &req->refs)) free_in_task(req);
  mutex_unlock(&ctx->uring_lock);
}

static void cancel_in_task(struct io_kiocb *req) {
  struct ring_ctx *ctx = req->ctx;
  req_task_cancel_err(req, -ECANCELED);
  ring_ref_put(ctx);
}

void req_task_cancel(struct io_kiocb *req) {
  ring_ref_get_many(req->ctx, 1);
  req->task_work_fn = cancel_in_task;
  req_task_work_add_fallback(req);
}

void req_task_submit(struct io_kiocb *req) {
  struct ring_ctx *ctx = req->ctx;
  // The polling thread runs its task work without an address space: it
  // borrows the creator's for the issue and gives back what it borrowed.
  bool borrowed = !current_task->mm;
  if (ctx->sqo_dead || (borrowed && sq_thread_acquire_mm(ctx))) {
    req_task_cancel_err(req, -EFAULT);
    return;
  }
  mutex_lock(&ctx->uring_lock);
  queue_inline(req, nullptr, nullptr);
  mutex_unlock(&ctx->uring_lock);
  if (borrowed) sq_thread_drop_mm();
}

static void issue_in_task(struct io_kiocb *req) {
  struct ring_ctx *ctx = req->ctx;
  req_task_submit(req);
  ring_ref_put(ctx);
}

// The extra ring reference keeps the context alive until the callback has released its locks, as
// the request may complete and be freed during the issue. If the submitter cannot take the work,
// the request is cancelled, not issued.
void req_task_queue(struct io_kiocb *req) {
  ring_ref_get_many(req->ctx, 1);
  req->task_work_fn = issue_in_task;
  if (!req_task_work_add(req)) {
    wake_up_process(req->task);
    return;
  }
  req->task_work_fn = cancel_in_task;
  req_task_work_add_fallback(req);
}

// ---- waiting in the enter call ------------------------------------------------------------

struct cq_waiter {
  struct wait_entry entry;
  struct ring_ctx *ctx;
  unsigned int to_wait;
  unsigned int nr_timeouts;
};

static bool cq_should_wake(struct cq_waiter *w) {
  struct ring_ctx *ctx = w->ctx;
  return cqring_events(ctx) >= w->to_wait || READ_ONCE(ctx->cq_timeouts) != w->nr_timeouts;
}

static int cq_wake_function(struct wait_entry *entry, unsigned int mode, int wake_flags, void *key) {
  struct cq_waiter *w = container_of(entry, struct cq_waiter, entry);
  // An overflow also wakes the waiter, which then flushes the parked entries itself.
  if (!cq_should_wake(w) && !test_bit(0, &w->ctx->cq_check_overflow)) return 0;
  return autoremove_wake_function(entry, mode, wake_flags, key);
}

// Tries without sleeping first, repeating as long as task work ran, since that may have posted
// completions. The signal mask is installed only after this, so the early return has nothing to
// restore.
int cqring_wait(struct ring_ctx *ctx, int min_events, const void *sig, size_t sigsz) {
  unsigned int min = (unsigned int)min_events;
  do {
    if (test_bit(0, &ctx->cq_check_overflow)) cqring_overflow_flush(ctx, false, nullptr, nullptr);
    if (cqring_events(ctx) >= min) return 0;
  } while (run_task_work());

  if (sig) {
    int err = user_sigmask_install_temporary(sig, sigsz);
    if (err) return err;
  }
  struct cq_waiter w;
  init_wait_entry(&w.entry, 0);
  w.entry.wake_fn = cq_wake_function;
  w.ctx = ctx;
  w.to_wait = min;
  // A timeout firing after this snapshot ends the wait even with fewer than min events.
  w.nr_timeouts = READ_ONCE(ctx->cq_timeouts);
  int ret = 0;
  for (;;) {
    if (test_bit(0, &ctx->cq_check_overflow)) cqring_overflow_flush(ctx, false, nullptr, nullptr);
    // Queues before the checks, so a completion posted between them and schedule still wakes this
    // task.
    prepare_to_wait_exclusive(&ctx->wait, &w.entry, TASK_INTERRUPTIBLE);
    if (task_work_pending(current_task) || (current_task->job_control & JOB_TASK_WORK)) {
      // Leaves the queue before running task work, which may itself sleep, then checks everything
      // again.
      finish_wait(&ctx->wait, &w.entry);
      run_task_work();
      continue;
    }
    if (task_signal_pending(current_task)) {
      ret = -EINTR;
      break;
    }
    if (cq_should_wake(&w)) break;
    if (test_bit(0, &ctx->cq_check_overflow)) {
      finish_wait(&ctx->wait, &w.entry);
      continue;
    }
    schedule();
  }
  finish_wait(&ctx->wait, &w.entry);
  if (sig) user_sigmask_restore(ret == -EINTR);
  // Available entries win over a signal: interrupted with 1 entry ready while waiting for 4, the
  // call returns 0 and not -EINTR.
  return READ_ONCE(ctx->rings->cq_head) == READ_ONCE(ctx->rings->cq_tail) ? ret : 0;
}
