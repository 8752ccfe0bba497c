// io_uring cancellation and teardown: a task's requests are cancelled when
// it execs, exits or closes a ring while dying; the last close of a ring
// cancels what can be cancelled, waits for the rest from a workqueue and
// frees the ring; the ring's state is printed in its fdinfo text.
#include "nolvo/cgroup.h"
#include "internal.h"
#include "net/socket.h"

#include "nolvo/bug.h"
#include "nolvo/cred.h"
#include "nolvo/eventfd.h"
#include "nolvo/file.h"
#include "nolvo/gfp.h"
#include "nolvo/mm.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/user_struct.h"

// Cancels io_uring requests by task and file table, and takes a ring apart after its last close.
// Cancelling covers deferred requests, overflowed completions, worker jobs, polls and timeouts,
// and repeats because finished work can bring up more. Sleepers queue on the task's io_uring wait
// queue, which freeing a request wakes while in_idle is raised. Teardown kills the ring's
// reference count, cancels what it can and leaves the final wait and the freeing to a work item.
struct cancel_data {
  struct task_struct *task;
  struct files_table *files;
};

// Selects worker jobs for wq_cancel_cb. With files given, match_task walks the request's link
// list, so a request with a linked timeout is matched under completion_lock, which keeps that list
// still. With null files match_task returns before the walk and needs no lock.
static bool cancel_task_cb(struct io_wq_work *work, void *data) {
  struct io_kiocb *req = container_of(work, struct io_kiocb, work);
  struct cancel_data *cd = (struct cancel_data *)data;
  if (cd->files && (req->flags & REQ_LINK_TIMEOUT)) {
    struct ring_ctx *ctx = req->ctx;
    unsigned long flags;
    spin_lock_irqsave(&ctx->completion_lock, flags);
    bool ret = match_task(req, cd->task, cd->files);
    spin_unlock_irqrestore(&ctx->completion_lock, flags);
    return ret;
  }
  return match_task(req, cd->task, cd->files);
}

// Cancels the front of the drain queue up to the last matching entry. With A, B, C, D queued and A
// and C matching, the backward search stops at C; A, B and C are cancelled, B included although it
// did not match, and D stays.
static void cancel_defer_files(struct ring_ctx *ctx, struct task_struct *task, struct files_table *files) {
  LIST_HEAD(cut);
  unsigned long flags;
  spin_lock_irqsave(&ctx->completion_lock, flags);
  struct defer_entry *de;
  struct list_head *last = nullptr;
  list_for_each_entry_reverse(de, &ctx->defer_list, list) {
    if (match_task(de->req, task, files)) {
      last = &de->list;
      break;
    }
  }
  if (last) {
    // Everything from the head up to and including the last match.
    struct list_head *first = ctx->defer_list.next;
    // Splices the run out by hand: the context's list now starts after the last match, and the
    // local list takes over both ends.
    ctx->defer_list.next = last->next;
    last->next->prev = &ctx->defer_list;
    cut.next = first;
    first->prev = &cut;
    cut.prev = last;
    last->next = &cut;
  }
  spin_unlock_irqrestore(&ctx->completion_lock, flags);
  // Runs after the unlock because req_complete takes completion_lock itself.
  while (!list_empty(&cut)) {
    de = list_first_entry(&cut, struct defer_entry, list);
    list_del_init(&de->list);
    // The links are marked to fail first, since the final put decides what becomes of the chain.
    // Two references go here: one by put_req, the other inside req_complete.
    req_set_fail_links(de->req);
    put_req(de->req);
    req_complete(de->req, -ECANCELED, 0, nullptr);
    kfree(de);
  }
}

// The result is a snapshot: requests may come and go once inflight_lock is dropped, so callers
// compare two counts instead of relying on one.
static unsigned int count_inflight(struct ring_ctx *ctx, struct task_struct *task, struct files_table *files) {
  unsigned int n = 0;
  unsigned long flags;
  spin_lock_irqsave(&ctx->inflight_lock, flags);
  struct io_kiocb *req;
  list_for_each_entry(req, &ctx->inflight_list, inflight_entry) n += match_task(req, task, files);
  spin_unlock_irqrestore(&ctx->inflight_lock, flags);
  return n;
}

static void cancel_all_of_task(struct ring_ctx *ctx, struct task_struct *task) {
  struct cancel_data cd = {task, nullptr};
  // Ends after a pass in which no source reported progress. One pass is not enough, because
  // cancelling a request or running task work can queue a following one.
  for (;;) {
    bool found = wq_cancel_cb(ctx->io_wq, cancel_task_cb, &cd, true) != CANCEL_NOTFOUND;
    if (ctx->flags & SETUP_IOPOLL) {
      while (!list_empty(&ctx->iopoll_list)) {
        iopoll_try_reap(ctx);
        found = true;
      }
    }
    found |= poll_remove_all(ctx, task, nullptr);
    found |= kill_timeouts(ctx, task, nullptr);
    found |= run_task_work();
    if (!found) break;
    _cond_resched();
  }
}

// Waits until no request on the inflight list matches both task and files. Unlike
// cancel_all_of_task it sleeps between passes, so the caller must have raised in_idle on the
// task's context or req_free will not wake it.
static void cancel_files(struct ring_ctx *ctx, struct task_struct *task, struct files_table *files) {
  struct ring_task_ctx *tctx = task->io_uring;
  struct cancel_data cd = {task, files};
  while (!list_empty(&ctx->inflight_list)) {
    unsigned int inflight = count_inflight(ctx, task, files);
    if (!inflight) break;
    wq_cancel_cb(ctx->io_wq, cancel_task_cb, &cd, true);
    poll_remove_all(ctx, task, files);
    kill_timeouts(ctx, task, files);
    cqring_overflow_flush(ctx, true, task, files);
    run_task_work();
    struct wait_entry wait;
    init_wait_entry(&wait, 0);
    // Queues before recounting so that a wake-up in between is not lost. If 5 requests were
    // counted at the top and 4 remain now, the sleep is skipped and another pass starts.
    prepare_to_wait(&tctx->wait, &wait, TASK_UNINTERRUPTIBLE);
    if (inflight == count_inflight(ctx, task, files)) schedule();
    finish_wait(&tctx->wait, &wait);
  }
}

// Null files means everything of the task; otherwise the match is narrowed to requests tied to
// that table. On a ring with a polling thread, the thread takes the place of the current task as
// the owner to match.
void uring_cancel_task_requests(struct ring_ctx *ctx, struct files_table *files) {
  struct task_struct *task = current_task;
  struct sq_thread_data *sqd = ctx->sq_data;
  if (sqd) {
    // The polling thread submitted the requests: cancel its, with it parked.
    disable_sqo_submit(ctx);
    task = sqd->thread;
    // While in_idle is raised, req_free wakes the waiters on this context and fill_cqe counts
    // completions that find no room instead of parking them.
    if (task && task->io_uring) atomic_inc(&task->io_uring->in_idle);
    sq_thread_park_ring(ctx);
  }
  cancel_defer_files(ctx, task, files);
  if (test_bit(0, &ctx->cq_check_overflow)) {
    bool lock = ctx->flags & SETUP_IOPOLL;
    if (lock) mutex_lock(&ctx->uring_lock);
    cqring_overflow_flush(ctx, true, task, files);
    if (lock) mutex_unlock(&ctx->uring_lock);
  }
  if (task) {
    if (!files)
      cancel_all_of_task(ctx, task);
    else
      cancel_files(ctx, task, files);
  }
  if (sqd) {
    if (task && task->io_uring) atomic_dec(&task->io_uring->in_idle);
    sq_thread_unpark_ring(ctx);
  }
}

static void tctx_remove_all_files(struct ring_task_ctx *tctx) {
  while (tctx->nr_files) fput(tctx->files[--tctx->nr_files]);
  tctx->last = nullptr;
}

// Walks the rings this task has registered. The registrations are dropped only when files is
// given; with null files they stay, because io_uring_task_cancel needs them for its next pass.
static void files_cancel(struct files_table *files) {
  struct ring_task_ctx *tctx = current_task->io_uring;
  atomic_inc(&tctx->in_idle);
  for (unsigned int i = 0; i < tctx->nr_files; i++) {
    struct ring_ctx *ctx = ring_ctx_of(tctx->files[i]);
    if (ctx) uring_cancel_task_requests(ctx, files);
  }
  atomic_dec(&tctx->in_idle);
  if (files) tctx_remove_all_files(tctx);
}

void io_uring_cancel_for_exit(struct files_table *files) {
  if (current_task->io_uring) files_cancel(files);
}

// The task's outstanding requests: its own and those the polling threads of
// its rings submitted.
static s64 task_inflight(struct ring_task_ctx *tctx) {
  s64 inflight = READ_ONCE(tctx->inflight);
  for (unsigned int i = 0; i < tctx->nr_files; i++) {
    struct ring_ctx *ctx = ring_ctx_of(tctx->files[i]);
    struct task_struct *thread = ctx && ctx->sq_data ? ctx->sq_data->thread : nullptr;
    if (thread && thread->io_uring) inflight += READ_ONCE(thread->io_uring->inflight);
  }
  return inflight;
}

void io_uring_task_cancel(void) {
  struct ring_task_ctx *tctx = current_task->io_uring;
  if (!tctx) return;
  atomic_inc(&tctx->in_idle);
  // Makes one pass even if the count below would be zero at once.
  if (tctx->sqpoll) files_cancel(nullptr);
  for (;;) {
    s64 inflight = task_inflight(tctx);
    if (!inflight) break;
    files_cancel(nullptr);
    struct wait_entry wait;
    init_wait_entry(&wait, 0);
    prepare_to_wait(&tctx->wait, &wait, TASK_UNINTERRUPTIBLE);
    // The same count as above, or a task whose polling threads hold requests never sleeps.
    if (inflight == task_inflight(tctx)) schedule();
    finish_wait(&tctx->wait, &wait);
  }
  atomic_dec(&tctx->in_idle);
  // Comes after the loop because both the counting and the cancelling find the rings through this
  // array.
  tctx_remove_all_files(tctx);
}

void io_uring_task_context_free(struct task_struct *task) {
  struct ring_task_ctx *tctx = task->io_uring;
  if (!tctx) return;
  WARN_ON_ONCE(tctx->nr_files);
  // The identity is either the one embedded in the context or a separate allocation. By now a
  // separate one should have a single reference left, and it is freed here directly.
  WARN_ON_ONCE(tctx->identity != &tctx->__identity && atomic_read(&tctx->identity->count) != 1);
  if (tctx->identity != &tctx->__identity) kfree(tctx->identity);
  kfree(tctx->files);
  kfree(tctx);
  task->io_uring = nullptr;
}

// ---- closing and teardown -----------------------------------------------------------------------

int ring_flush_file(struct file *file, void *owner) {
  (void)owner;
  struct ring_ctx *ctx = ring_ctx_of(file);
  struct task_struct *cur = current_task;
  struct ring_task_ctx *tctx = cur->io_uring;
  if (ctx && (task_fatal_signal_pending(cur) || (cur->flags & PF_EXITING))) uring_cancel_task_requests(ctx, nullptr);
  if (!tctx) return 0;
  // Goes on only at exactly two references, the closer's and the one in the task's array. At
  // three, someone else still has the ring open and the registration stays.
  if (atomic_read(&file->f_count) != 2) return 0;
  if (ctx && ctx->sq_data) {
    disable_sqo_submit(ctx);
    if (cur != ctx->sqo_task) return 0;
  }
  for (unsigned int i = 0; i < tctx->nr_files; i++) {
    if (tctx->files[i] != file) continue;
    // Fills the hole with the last entry, so order is not kept: removing slot 0 of 3 moves slot 2
    // there and leaves a count of 2.
    tctx->files[i] = tctx->files[--tctx->nr_files];
    if (tctx->last == file) tctx->last = nullptr;
    fput(file);
    break;
  }
  return 0;
}

static bool cancel_ctx_cb(struct io_wq_work *work, void *data) {
  struct io_kiocb *req = container_of(work, struct io_kiocb, work);
  return req->ctx == data;
}

// Reaps polled completions between short waits, since requests still holding the ring may need
// that reaping to finish. The ring is freed only after ref_comp completes.
static void ring_exit_work(struct work_item *work) {
  struct ring_ctx *ctx = container_of(work, struct ring_ctx, exit_work);
  do {
    if (ctx->flags & SETUP_IOPOLL) iopoll_try_reap(ctx);
  } while (!wait_for_completion_timeout(&ctx->ref_comp, 5));
  ring_ctx_free(ctx);
}

void ring_teardown(struct ring_ctx *ctx) {
  mutex_lock(&ctx->uring_lock);
  ring_ref_kill(ctx);
  // Set before the flush so that later completions without a slot are counted as lost. Parked on
  // the overflow list, they would keep their requests, and through them the ring, referenced.
  ctx->cq_overflow_flushed = true;
  if (ctx->sq_data) ctx->sqo_dead = true;
  cqring_overflow_flush(ctx, true, nullptr, nullptr);
  mutex_unlock(&ctx->uring_lock);
  kill_timeouts(ctx, nullptr, nullptr);
  poll_remove_all(ctx, nullptr, nullptr);
  if (ctx->io_wq) wq_cancel_cb(ctx->io_wq, cancel_ctx_cb, ctx, true);
  if (ctx->flags & SETUP_IOPOLL) iopoll_try_reap(ctx);
  unregister_personalities(ctx);
  ring_unaccount_mem(ctx);
  INIT_WORK(&ctx->exit_work, ring_exit_work);
  queue_work(system_unbound_wq, &ctx->exit_work);
}

void ring_ctx_free(struct ring_ctx *ctx) {
  // The polling thread and the workers go first, as they use what is released below.
  sq_thread_stop(ctx);
  if (ctx->io_wq) wq_destroy(ctx->io_wq);
  unregister_buffers(ctx);
  if (ctx->sqo_task) task_ref_put(ctx->sqo_task);
  if (ctx->sqo_blkcg_css) css_put(ctx->sqo_blkcg_css);
  if (ctx->file_data) {
    // Uninterruptible here: the exit work has no signals to wait out.
    while (unregister_files(ctx) == -EINTR) {
    }
  }
  destroy_buffers(ctx);
  if (ctx->cq_ev_fd) eventfd_ctx_put(ctx->cq_ev_fd);
  if (ctx->ring_sock) {
    ctx->ring_sock->file = nullptr;
    sock_release(ctx->ring_sock);
  }
  if (ctx->mm_account) mmdrop(ctx->mm_account);
  if (ctx->rings) free_pages((unsigned long)ctx->rings, ctx->rings_order);
  if (ctx->sq_sqes) free_pages((unsigned long)ctx->sq_sqes, ctx->sqes_order);
  if (ctx->user) user_struct_put(ctx->user);
  if (ctx->creds) cred_put(ctx->creds);
  kfree(ctx->cancel_hash);
  if (ctx->fallback_req) kmem_cache_free(req_cachep, ctx->fallback_req);
  kfree(ctx);
}

int ring_release(struct inode *inode, struct file *file) {
  (void)inode;
  struct ring_ctx *ctx = ring_ctx_of(file);
  file->private_data = nullptr;
  if (ctx) ring_teardown(ctx);
  return 0;
}

void ring_show_fdinfo(struct seq_file *m, struct file *file) {
  struct ring_ctx *ctx = ring_ctx_of(file);
  // The extra reference keeps the ring from being freed while it is printed; a ring whose
  // references are already killed prints nothing.
  if (!ctx || !ring_ref_tryget(ctx)) return;
  // Only tried: the sequential file's lock is taken in the other order by readers.
  bool has_lock = mutex_trylock(&ctx->uring_lock);
  // Without the lock the thread is not looked up, so -1 can also mean that the ring was busy.
  struct task_struct *thread = has_lock && ctx->sq_data ? ctx->sq_data->thread : nullptr;
  seq_printf(m, "SqThread:\t%d\n", thread ? task_pid_vnr(thread) : -1);
  seq_printf(m, "SqThreadCpu:\t%d\n", thread ? 0 : -1);
  seq_printf(m, "UserFiles:\t%u\n", ctx->nr_user_files);
  if (has_lock)
    show_registered(m, ctx);
  else
    seq_printf(m, "UserBufs:\t%u\n", ctx->nr_user_bufs);
  seq_puts(m, "PollList:\n");
  unsigned long flags;
  spin_lock_irqsave(&ctx->completion_lock, flags);
  // The table has two to the power of cancel_hash_bits buckets, so 4 bits give 16. completion_lock
  // keeps the chains stable during the walk.
  for (unsigned int i = 0; i < (1u << ctx->cancel_hash_bits); i++) {
    struct io_kiocb *req;
    hlist_for_each_entry(req, &ctx->cancel_hash[i], hash_node)
        seq_printf(m, "  op=%d, task_works=%d\n", req->opcode, task_work_pending(req->task) ? 1 : 0);
  }
  spin_unlock_irqrestore(&ctx->completion_lock, flags);
  if (has_lock) mutex_unlock(&ctx->uring_lock);
  ring_ref_put(ctx);
}

