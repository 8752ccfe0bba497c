// io_uring's submission-queue polling thread "io_uring-sq": it consumes
// the submission rings of the rings it serves and reaps their polled
// completions, spins while there is work or the idle time has not passed,
// then sets SQ_NEED_WAKEUP in each ring and sleeps until an enter call
// wakes it.  Rings created to attach share one thread.
#include "internal.h"

#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/jiffies.h"
#include "nolvo/kthread.h"
#include "nolvo/mm.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/slab.h"

// Runs submission on behalf of user space from a kernel thread. sq_thread_setup queues a ring on
// the new list of a thread record, the main loop adopts it onto its own list, and sq_thread_pass
// then handles one ring at a time under its creator's credentials. The results of a round are
// combined to choose between spinning, another round at once, and sleep. The record is reference
// counted by its rings, and its ring lists are changed from outside only while the thread is
// parked or does not yet exist.
#define SQ_BATCH_SHARED 8u

// These are bits because the main loop ORs the results of its rings. IDLE with DID_WORK gives 5,
// which is neither SPIN nor exactly IDLE, so the loop goes straight into another round; IDLE with
// SPIN gives 3 and spins.
enum sq_pass { SQT_IDLE = 1, SQT_SPIN = 2, SQT_DID_WORK = 4 };

static inline bool need_resched_now(void) { return test_task_thread_flag(current_task, TIF_NEED_RESCHED); }

static void ring_set_wakeup_flag(struct ring_ctx *ctx) {
  unsigned long flags;
  // The lock protects the read-modify-write, so that a change to another bit of sq_flags made
  // under the same lock is not lost.
  spin_lock_irqsave(&ctx->completion_lock, flags);
  WRITE_ONCE(ctx->rings->sq_flags, ctx->rings->sq_flags | SQ_NEED_WAKEUP);
  spin_unlock_irqrestore(&ctx->completion_lock, flags);
}

static void ring_clear_wakeup_flag(struct ring_ctx *ctx) {
  unsigned long flags;
  spin_lock_irqsave(&ctx->completion_lock, flags);
  WRITE_ONCE(ctx->rings->sq_flags, ctx->rings->sq_flags & ~SQ_NEED_WAKEUP);
  spin_unlock_irqrestore(&ctx->completion_lock, flags);
}

static int sq_wake_function(struct wait_entry *entry, unsigned int mode, int sync, void *key) {
  struct ring_ctx *ctx = container_of(entry, struct ring_ctx, sqo_wait_entry);
  int ret = autoremove_wake_function(entry, mode, sync, key);
  // A nonzero result means this entry really woke the thread. Several rings queue entries for the
  // same task, so the flags of the others are left for the main loop to clear after its sleep.
  if (ret) ring_clear_wakeup_flag(ctx);
  return ret;
}

// ---- the creator's address space ---------------------------------------------------------------

int sq_thread_acquire_mm(struct ring_ctx *ctx) {
  struct task_struct *cur = current_task;
  if (cur->flags & PF_EXITING) return -EFAULT;
  if (cur->mm) return 0;
  if (!(ctx->flags & SETUP_SQPOLL)) return -EFAULT;
  struct mm_struct *mm = READ_ONCE(ctx->sqo_task->mm);
  // The ring pins only the mm structure, so a user count must be taken as well; that fails once
  // the creator's address space is gone. sq_thread_drop_mm gives the count back.
  if (!mm || !mmget_not_zero(mm)) return -EFAULT;
  kthread_use_mm(mm);
  return 0;
}

void sq_thread_drop_mm(void) {
  struct mm_struct *mm = current_task->mm;
  // Leaves an ordinary task's own address space alone and does nothing when none is borrowed, so
  // it can be called freely.
  if (!mm || !(current_task->flags & PF_KTHREAD)) return;
  // The switch away comes first, because the put may be the last one and tear the address space
  // down.
  kthread_unuse_mm(mm);
  mmput(mm);
}

// ---- one pass over a ring ------------------------------------------------------------------------

static u32 sq_pending(struct ring_ctx *ctx) { return smp_load_acquire(&ctx->rings->sq_tail) - ctx->cached_sq_head; }

static bool sq_full(struct ring_ctx *ctx) { return sq_pending(ctx) == ctx->sq_entries; }

// Handles one ring and reports how busy it was. The start argument is when the thread began or
// last left the idle branch: with start 1000 and an idle time of 250, an empty ring keeps it
// spinning through jiffy 1250. A dying ring gets no such grace period.
static enum sq_pass sq_thread_pass(struct sq_thread_data *sqd, struct ring_ctx *ctx, unsigned long start, bool cap) {
  u32 to_submit;
again:
  if (!list_empty(&ctx->iopoll_list) && !need_resched_now()) iopoll_try_reap(ctx);
  to_submit = sq_pending(ctx);
  if (to_submit && !need_resched_now()) goto submit;
  sq_thread_drop_mm();
  if (!list_empty(&ctx->iopoll_list) || need_resched_now() ||
      (!READ_ONCE(ctx->refs_dead) && time_before_eq(jiffies, start + ctx->sq_thread_idle)))
    return SQT_SPIN;
  // Queues the entry before looking again, so a wake-up that arrives between the two looks is not
  // lost.
  prepare_to_wait(&sqd->wait, &ctx->sqo_wait_entry, TASK_INTERRUPTIBLE);
  if ((ctx->flags & SETUP_IOPOLL) && !list_empty(&ctx->iopoll_list)) {
    finish_wait(&sqd->wait, &ctx->sqo_wait_entry);
    goto again;
  }
  to_submit = sq_pending(ctx);
  if (!to_submit) return SQT_IDLE;  // the entry stays queued for the sleep
submit:
  // Also reached directly from the first look, when the entry may or may not be queued;
  // finish_wait copes with both and restores the running state.
  finish_wait(&sqd->wait, &ctx->sqo_wait_entry);
  ring_clear_wakeup_flag(ctx);
  // Keeps one busy ring from starving the others: with 20 entries pending, a shared thread takes
  // 8, 8 and then 4 over three rounds.
  if (cap && to_submit > SQ_BATCH_SHARED) to_submit = SQ_BATCH_SHARED;
  mutex_lock(&ctx->uring_lock);
  // Tested under uring_lock because disable_sqo_submit sets sqo_dead under it, so no submission
  // starts here after that call has returned.
  if (!READ_ONCE(ctx->refs_dead) && !ctx->sqo_dead) submit_sqes(ctx, to_submit);
  mutex_unlock(&ctx->uring_lock);
  // Submitting may have made room for callers sleeping in sq_thread_wait_room.
  if (!sq_full(ctx) && waitqueue_active(&ctx->sqo_sq_wait)) wake_up(&ctx->sqo_sq_wait);
  return SQT_DID_WORK;
}

// ---- the thread ------------------------------------------------------------------------------------

static void adopt_new_rings(struct sq_thread_data *sqd) {
  mutex_lock(&sqd->ctx_lock);
  while (!list_empty(&sqd->ctx_new_list)) {
    struct ring_ctx *ctx = list_first_entry(&sqd->ctx_new_list, struct ring_ctx, sqd_list);
    // Set up by the thread itself so that current_task is the task to wake. The completion below
    // tells sq_thread_stop that the entry is now usable.
    init_waitqueue_func_entry(&ctx->sqo_wait_entry, sq_wake_function, current_task);
    list_move_tail(&ctx->sqd_list, &sqd->ctx_list);
    complete(&ctx->sq_thread_comp);
  }
  mutex_unlock(&sqd->ctx_lock);
}

static int sq_thread_main(void *data) {
  struct sq_thread_data *sqd = (struct sq_thread_data *)data;
  const struct cred *old_creds = nullptr;
  unsigned long start = jiffies;
  while (!kthread_should_stop()) {
    // Parking happens here, outside the walks over ctx_list, which is why those walks need no lock
    // against sq_thread_stop removing a ring.
    if (kthread_should_park()) {
      kthread_parkme();
      if (kthread_should_stop()) break;
    }
    __set_current_state(TASK_RUNNING);
    if (!list_empty(&sqd->ctx_new_list)) adopt_new_rings(sqd);
    // True for two or more rings; the second test is needed because an empty list is not singular
    // either.
    bool cap = !list_is_singular(&sqd->ctx_list) && !list_empty(&sqd->ctx_list);
    int ret = 0;
    bool any = false;
    struct ring_ctx *ctx;
    list_for_each_entry(ctx, &sqd->ctx_list, sqd_list) {
      if (current_cred() != ctx->creds) {
        // Back to the thread's own first: every switch holds one reference.
        if (old_creds) revert_creds(old_creds);
        old_creds = override_creds(ctx->creds);
      }
      ret |= sq_thread_pass(sqd, ctx, start, cap);
      any = true;
      // The next ring may belong to another process, and sq_thread_acquire_mm keeps whatever
      // address space is already in place.
      sq_thread_drop_mm();
    }
    if (!any) ret = SQT_IDLE;
    if (ret & SQT_SPIN) {
      run_task_work();
      sq_thread_drop_mm();
      _cond_resched();
    } else if (ret == SQT_IDLE) {
      if (kthread_should_park()) continue;
      list_for_each_entry(ctx, &sqd->ctx_list, sqd_list) ring_set_wakeup_flag(ctx);
      // An entry published after the pass looked but before the flag showed
      // has a submitter that saw no flag and will not wake the thread: look
      // once more now that the flag is visible.
      smp_mb();
      bool pending = false;
      list_for_each_entry(ctx, &sqd->ctx_list, sqd_list) pending |= sq_pending(ctx) != 0;
      // With no rings, no pass has called prepare_to_wait, so the sleeping state must be set here.
      // It precedes the stop and park tests so that a wake-up in between is not lost.
      if (!any) set_current_state(TASK_INTERRUPTIBLE);
      if (!pending && !kthread_should_stop() && !kthread_should_park()) schedule();
      __set_current_state(TASK_RUNNING);
      start = jiffies;
      list_for_each_entry(ctx, &sqd->ctx_list, sqd_list) ring_clear_wakeup_flag(ctx);
    }
  }
  __set_current_state(TASK_RUNNING);
  run_task_work();
  sq_thread_drop_mm();
  if (old_creds) revert_creds(old_creds);
  while (!kthread_should_stop()) {
    if (kthread_should_park())
      kthread_parkme();
    else {
      set_current_state(TASK_INTERRUPTIBLE);
      if (!kthread_should_stop() && !kthread_should_park()) schedule();
      __set_current_state(TASK_RUNNING);
    }
  }
  return 0;
}

// ---- attachment ----------------------------------------------------------------------------------

static void sq_thread_park(struct sq_thread_data *sqd) {
  // The mutex stays held until sq_thread_unpark, so the two calls must be paired and a second
  // parker waits for the first to finish.
  mutex_lock(&sqd->lock);
  if (sqd->thread) kthread_park(sqd->thread);
}

static void sq_thread_unpark(struct sq_thread_data *sqd) {
  if (sqd->thread) kthread_unpark(sqd->thread);
  mutex_unlock(&sqd->lock);
}

static struct sq_thread_data *sqd_alloc(void) {
  struct sq_thread_data *sqd = (struct sq_thread_data *)kzalloc(sizeof(*sqd), GFP_KERNEL);
  if (!sqd) return nullptr;
  atomic_set(&sqd->refs, 1);
  INIT_LIST_HEAD(&sqd->ctx_list);
  INIT_LIST_HEAD(&sqd->ctx_new_list);
  __mutex_init(&sqd->ctx_lock, "&sqd->ctx_lock", nullptr);
  __mutex_init(&sqd->lock, "&sqd->lock", nullptr);
  __init_waitqueue_head(&sqd->wait, "&sqd->wait", nullptr);
  return sqd;
}

static void sqd_put(struct sq_thread_data *sqd) {
  if (!atomic_dec_and_test(&sqd->refs)) return;
  if (sqd->thread) {
    kthread_park(sqd->thread);
    // Waits for the thread to exit, so the record can be freed afterwards without the thread still
    // using it.
    kthread_stop(sqd->thread);
  }
  kfree(sqd);
}

int sq_thread_setup(struct ring_ctx *ctx, const struct ring_params *p) {
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  struct sq_thread_data *sqd;
  if (p->flags & SETUP_ATTACH_POOL) {
    struct file *f = fget(p->wq_fd);
    if (!f) return -ENXIO;
    struct ring_ctx *other = f->f_op == &ring_fops ? ring_ctx_of(f) : nullptr;
    sqd = other ? other->sq_data : nullptr;
    // The reference is taken before the file is dropped, as the other ring might otherwise go away
    // and free the record.
    if (sqd) atomic_inc(&sqd->refs);
    fput(f);
    if (!sqd) return -EINVAL;
  } else {
    sqd = sqd_alloc();
    if (!sqd) return -ENOMEM;
  }
  // Stored early so that sq_thread_stop can find and undo a set-up that fails further down.
  ctx->sq_data = sqd;
  init_completion(&ctx->sq_thread_comp);
  sq_thread_park(sqd);
  mutex_lock(&sqd->ctx_lock);
  list_add(&ctx->sqd_list, &sqd->ctx_new_list);
  mutex_unlock(&sqd->ctx_lock);
  sq_thread_unpark(sqd);
  unsigned long idle = __msecs_to_jiffies(p->sq_thread_idle);
  // An idle time of 0 selects one second.
  ctx->sq_thread_idle = idle ? idle : HZ;
  if (sqd->thread) return 0;
  if ((p->flags & SETUP_SQ_AFFINITY) && p->sq_thread_cpu != 0) return -EINVAL;  // the only processor
  struct task_struct *thread = kthread_create(sq_thread_main, sqd, "io_uring-sq");
  if (IS_ERR(thread)) return (int)PTR_ERR(thread);
  int err = task_ctx_alloc(thread);
  if (err) {
    kthread_stop(thread);
    return err;
  }
  // Published only once the task context exists, so a thread that failed half-way is never seen by
  // the other functions. The new thread does not run until sq_thread_start wakes it.
  sqd->thread = thread;
  return 0;
}

void sq_thread_start(struct ring_ctx *ctx) {
  struct sq_thread_data *sqd = ctx->sq_data;
  if (sqd && sqd->thread) wake_up_process(sqd->thread);
}

void sq_thread_stop(struct ring_ctx *ctx) {
  struct sq_thread_data *sqd = ctx->sq_data;
  if (!sqd) return;
  bool listed = !list_empty(&ctx->sqd_list);
  if (sqd->thread && listed) {
    wake_up_process(sqd->thread);  // it may never have run
    // Until the thread has adopted the ring, the wait entry is not initialised and the finish_wait
    // below could not use it.
    wait_for_completion(&ctx->sq_thread_comp);
  }
  sq_thread_park(sqd);
  mutex_lock(&sqd->ctx_lock);
  if (listed) list_del_init(&ctx->sqd_list);
  mutex_unlock(&sqd->ctx_lock);
  // The wait queue outlives this ring when others share the thread, so an entry left on it would
  // point into freed memory.
  if (sqd->thread) finish_wait(&sqd->wait, &ctx->sqo_wait_entry);
  sq_thread_unpark(sqd);
  // Comes after unparking, since dropping the last reference frees the record together with the
  // mutex.
  sqd_put(sqd);
  ctx->sq_data = nullptr;
}

// Submission through the thread ends for good: enter calls report -EOWNERDEAD.
void disable_sqo_submit(struct ring_ctx *ctx) {
  mutex_lock(&ctx->uring_lock);
  ctx->sqo_dead = true;
  // For a ring still disabled, ring_create skipped the start, so it happens now.
  if (ctx->flags & SETUP_RINGS_DISABLED) {
    ctx->flags &= ~SETUP_RINGS_DISABLED;
    sq_thread_start(ctx);
  }
  mutex_unlock(&ctx->uring_lock);
  ring_set_wakeup_flag(ctx);
}

// Leaves the thread record locked until sq_thread_unpark_ring is called; a ring without a polling
// thread is unaffected.
void sq_thread_park_ring(struct ring_ctx *ctx) {
  if (ctx->sq_data) sq_thread_park(ctx->sq_data);
}

void sq_thread_unpark_ring(struct ring_ctx *ctx) {
  if (ctx->sq_data) sq_thread_unpark(ctx->sq_data);
}

// Enter-call side: wakes the thread, or waits for room in the submission ring.
void sq_thread_wake(struct ring_ctx *ctx) {
  if (ctx->sq_data && waitqueue_active(&ctx->sq_data->wait)) wake_up(&ctx->sq_data->wait);
}

int sq_thread_wait_room(struct ring_ctx *ctx) {
  struct wait_entry wait;
  init_wait_entry(&wait, 0);
  int ret = 0;
  for (;;) {
    prepare_to_wait(&ctx->sqo_sq_wait, &wait, TASK_INTERRUPTIBLE);
    if (ctx->sqo_dead) {
      ret = -EOWNERDEAD;
      break;
    }
    if (!sq_full(ctx)) break;
    // A signal ends the wait with 0 as well, so a return of 0 does not prove that there is room.
    if (task_signal_pending(current_task)) break;
    schedule();
  }
  finish_wait(&ctx->sqo_sq_wait, &wait);
  return ret;
}
