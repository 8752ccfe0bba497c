// io-wq: the worker pool that runs io_uring's blocking work in kernel
// threads assuming the submitter's identity.  A manager thread
// "io_wq_manager" creates workers "io_wqe_worker-%d/%d" on demand for two
// accounts: bounded work (regular files and block devices, limited by the
// ring size) and unbounded work (limited by the user's process limit).
// Work of one hash value (writes to one inode) runs one item at a time.
#include "internal.h"

#include "nolvo/cpuhotplug.h"
#include "nolvo/cred.h"
#include "nolvo/err.h"
#include "nolvo/fdtable.h"
#include "nolvo/fs_struct.h"
#include "nolvo/init.h"
#include "nolvo/kthread.h"
#include "nolvo/mm.h"
#include "nolvo/nsproxy.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/signal.h"
#include "nolvo/slab.h"
#include "nolvo/capability.h"
#include "nolvo/user_struct.h"

// Bits of io_wq::state, which are set and never cleared. WQ_EXIT ends the thread loops, WQ_CANCEL
// makes handle_work mark each item it starts as cancelled, and WQ_ERROR accompanies WQ_EXIT when
// the first worker could not be created.
#define WQ_EXIT 0x1ul
#define WQ_CANCEL 0x2ul
#define WQ_ERROR 0x4ul

// Set when the queue holds work but every item's hash is busy. It makes queue_runnable false, so
// idle workers sleep instead of rescanning; an enqueue or the end of a hashed run clears it.
#define WQE_STALLED 0x1u

// WORKER_FREE mirrors membership of free_list, WORKER_BOUND selects the account charged, and
// WORKER_FIXED exempts a worker from the idle timeout.
#define WORKER_UP 0x1u
#define WORKER_RUNNING 0x2u
#define WORKER_FREE 0x4u
#define WORKER_FIXED 0x8u
#define WORKER_BOUND 0x10u

enum { ACCT_BOUND = 0, ACCT_UNBOUND = 1 };

// Tied to the shift by 27 in wq_hash_work, which leaves five bits (0 to 31), and to hash_map,
// which needs one bit per value.
#define WQ_NR_HASH 32

struct wqe_acct {
  int nr_workers;
  int max_workers;
  // Workers of the account that are not blocked, as opposed to nr_workers, which counts those that
  // exist. Reaching zero with runnable work queued is the cue to bring in another worker.
  atomic_t nr_running;
};

struct io_wqe {
  spinlock_t lock;
  // Singly linked through work->next. Queued items of one hash sit next to each other, so a whole
  // run can be cut out in one step.
  struct io_wq_work *first, *last;  // the queue
  // A set bit means some worker is executing a run of that hash; queued items with the same value
  // must wait.
  unsigned long hash_map;
  unsigned int flags;
  int node;
  struct wqe_acct acct[2];
  struct list_head free_list;  // idle workers, newest first
  struct list_head all_list;
  struct io_wq *wq;
  // Last queued item of each hash, or null when none is queued. It must never point to work that
  // has left the queue.
  struct io_wq_work *hash_tail[WQ_NR_HASH];
};

struct io_wq {
  struct io_wqe *wqe;  // node 0, the only one
  unsigned long state;
  wq_do_work_fn *do_work;
  wq_free_work_fn *free_work;
  struct task_struct *manager;
  struct user_struct *user;
  // The manager holds one and each worker one. Whoever drops the last completes `done`, after
  // which the pool may be freed.
  atomic_t refs;  // live threads
  // Used first to report that the manager has started, then to report that the last thread is
  // finished with the pool.
  struct completion done;
  struct hlist_node cpuhp_node;
  // Users sharing the pool through wq_get, unrelated to the thread count in refs.
  atomic_t use_refs;
};

struct io_wqe_worker {
  // Starts at one, owned by the worker itself. worker_exit waits for zero before freeing, so a
  // temporary holder can still use the structure.
  atomic_t ref;
  unsigned int flags;
  struct list_head free_link;
  struct list_head all_link;
  struct task_struct *task;
  struct io_wqe *wqe;
  struct io_wq_work *cur_work;
  // Guards cur_work, so that wq_cancel_cb can inspect the running item while the worker is kept
  // from moving on and freeing it.
  spinlock_t lock;
  struct mm_struct *mm;
  struct cgroup_css *blkcg_css;  // the block-cgroup state it charges I/O to
  const struct cred *cur_creds;
  // The worker's own credentials while a work's are in force, otherwise null.
  const struct cred *saved_creds;
  // The thread's own files, namespaces and fs state, recorded when worker_fn starts. A pointer
  // that differs from these was borrowed from a work and carries a reference to drop.
  struct files_table *restore_files;
  struct nsproxy *restore_nsproxy;
  struct task_fs *restore_fs;
};

static int wq_online_state;

static inline struct wqe_acct *work_acct(struct io_wqe *wqe, struct io_wq_work *work) {
  return &wqe->acct[(work->flags & WORK_UNBOUND) ? ACCT_UNBOUND : ACCT_BOUND];
}
static inline struct wqe_acct *worker_acct(struct io_wqe *wqe, struct io_wqe_worker *worker) {
  return &wqe->acct[(worker->flags & WORKER_BOUND) ? ACCT_BOUND : ACCT_UNBOUND];
}
static inline bool queue_runnable(struct io_wqe *wqe) { return wqe->first && !(wqe->flags & WQE_STALLED); }

// Dropping the last reference wakes the worker because it may be sleeping in worker_exit until the
// count is zero.
static void worker_release(struct io_wqe_worker *worker) {
  if (atomic_dec_and_test(&worker->ref)) wake_up_process(worker->task);
}

void wq_hash_work(struct io_wq_work *work, void *key) {
  // Only the low 32 bits of the key count, and the top five bits of the product are kept: key 1
  // gives 12 and key 2 gives 24. Different keys may share a value, which merely serializes them.
  // The value is ORed into flags, so the hash bits must be clear beforehand.
  unsigned int bit = ((u32)(unsigned long)key * 0x61C88647u) >> 27;
  work->flags |= WORK_HASHED | (bit << WORK_HASH_SHIFT);
}

struct task_struct *wq_get_task(struct io_wq *wq) { return wq->manager; }

void wq_worker_counts(struct io_wq *wq, int *bounded, int *unbounded) {
  *bounded = wq->wqe->acct[ACCT_BOUND].nr_workers;
  *unbounded = wq->wqe->acct[ACCT_UNBOUND].nr_workers;
}

// ---- waking ---------------------------------------------------------------------------------

static bool activate_free_worker(struct io_wqe *wqe) {
  if (list_empty(&wqe->free_list)) return false;
  struct io_wqe_worker *worker = list_first_entry(&wqe->free_list, struct io_wqe_worker, free_link);
  // Fails when the worker has already given up its own reference in worker_exit. Returning false
  // then lets wake_worker turn to the manager.
  if (!atomic_inc_not_zero(&worker->ref)) return false;
  wake_up_process(worker->task);
  worker_release(worker);
  return true;
}

static void wake_worker(struct io_wqe *wqe, struct wqe_acct *acct) {
  if (!acct->max_workers) pr_warn_once("io-wq is not configured for unbound workers");
  // An idle worker of either account will do, since worker_busy moves it to the account of the
  // work it takes. The manager is woken only while the account is below its limit.
  if (!activate_free_worker(wqe) && acct->nr_workers < acct->max_workers) wake_up_process(wqe->wq->manager);
}

// Called with wqe->lock held. If the account's last running worker stops while work is runnable, a
// replacement is woken so that the queue does not stall behind a blocked worker.
static void dec_running(struct io_wqe *wqe, struct io_wqe_worker *worker) {
  struct wqe_acct *acct = worker_acct(wqe, worker);
  if (atomic_dec_and_test(&acct->nr_running) && queue_runnable(wqe)) wake_worker(wqe, acct);
}

static void inc_running(struct io_wqe *wqe, struct io_wqe_worker *worker) {
  atomic_inc(&worker_acct(wqe, worker)->nr_running);
}

static struct io_wqe_worker *worker_of(struct task_struct *task) {
  return (struct io_wqe_worker *)kthread_data(task);
}

void io_worker_sleeping(struct task_struct *task) {
  struct io_wqe_worker *worker = worker_of(task);
  // Testing WORKER_RUNNING makes the sleeping and running calls pair up: a second call without its
  // counterpart changes no counter. A worker that is not yet up, or has cleared its flags in
  // worker_exit, is ignored.
  if (!worker || !(worker->flags & WORKER_UP) || !(worker->flags & WORKER_RUNNING)) return;
  worker->flags &= ~WORKER_RUNNING;
  unsigned long flags;
  spin_lock_irqsave(&worker->wqe->lock, flags);
  dec_running(worker->wqe, worker);
  spin_unlock_irqrestore(&worker->wqe->lock, flags);
}

void io_worker_running(struct task_struct *task) {
  struct io_wqe_worker *worker = worker_of(task);
  if (!worker || !(worker->flags & WORKER_UP) || (worker->flags & WORKER_RUNNING)) return;
  worker->flags |= WORKER_RUNNING;
  inc_running(worker->wqe, worker);
}

// ---- the worker's identity ------------------------------------------------------------------------

// Back to the worker's own state; true when `lock` had to be dropped.
static bool worker_unuse(struct io_wqe *wqe, struct io_wqe_worker *worker, unsigned long *flags) {
  struct task_struct *cur = current_task;
  bool dropped = false;
  if (worker->saved_creds) {
    revert_creds(worker->saved_creds);
    worker->cur_creds = worker->saved_creds = nullptr;
  }
  // Releasing these may sleep, which is not allowed under a spinlock, so the lock is dropped only
  // if something is borrowed. A caller that gets true must take it again and recheck the queue.
  if (cur->files != worker->restore_files || cur->nsproxy != worker->restore_nsproxy ||
      cur->fs != worker->restore_fs || worker->mm) {
    spin_unlock_irqrestore(&wqe->lock, *flags);
    dropped = true;
    if (cur->files != worker->restore_files) {
      struct files_table *files = cur->files;
      // The worker's own table is put back before the borrowed one is released, so the task never
      // points to a table it holds no reference to.
      cur->files = worker->restore_files;
      files_table_put_ref(files);
    }
    if (cur->nsproxy != worker->restore_nsproxy) {
      struct nsproxy *ns = cur->nsproxy;
      cur->nsproxy = worker->restore_nsproxy;
      nsproxy_put(ns);
    }
    if (cur->fs != worker->restore_fs) {
      struct task_fs *fs = cur->fs;
      cur->fs = worker->restore_fs;
      if (--fs->users == 0) fs_struct_free(fs);
    }
    if (worker->mm) {
      kthread_unuse_mm(worker->mm);
      mmput(worker->mm);
      worker->mm = nullptr;
    }
  }
  if (worker->blkcg_css) {
    kthread_associate_blkcg(nullptr);
    worker->blkcg_css = nullptr;
  }
  // The limit set for the last work must not carry over to whatever the thread does next.
  cur->signal_group_ref->rlimits[RLIMIT_FSIZE].rlim_cur = RLIM_INFINITY;
  return dropped;
}

// Switches only what differs from the current state, so consecutive works of one identity cost
// little. A part whose flag is not set stays as the previous work left it until worker_unuse; the
// file size limit is set for every work.
static void impersonate_work(struct io_wqe_worker *worker, struct io_wq_work *work) {
  struct task_struct *cur = current_task;
  struct work_identity *id = work->identity;
  if (work->flags & WORK_FILES) {
    if (!id->files) {
      // Without a file table the work cannot run as its submitter, so do_work is handed it as
      // cancelled.
      work->flags |= WORK_CANCEL;
    } else if (cur->files != id->files || cur->nsproxy != id->nsproxy) {
      struct files_table *old_files = cur->files;
      struct nsproxy *old_ns = cur->nsproxy;
      // References are taken before the pointers are installed, so the task owns what it uses even
      // if the submitter lets go.
      refcount_inc(&id->files->count);
      nsproxy_get(id->nsproxy);
      cur->files = id->files;
      cur->nsproxy = id->nsproxy;
      // The worker's own table and namespaces are not released here: worker_unuse puts them back
      // later and relies on that reference.
      if (old_files != worker->restore_files) files_table_put_ref(old_files);
      if (old_ns != worker->restore_nsproxy) nsproxy_put(old_ns);
    }
  }
  if ((work->flags & WORK_FS) && cur->fs != id->fs) {
    struct task_fs *old = cur->fs;
    id->fs->users++;
    cur->fs = id->fs;
    if (old != worker->restore_fs && --old->users == 0) fs_struct_free(old);
  }
  if ((work->flags & WORK_MM) && worker->mm != id->mm) {
    // The old address space must be left before another is adopted, since a kernel thread can
    // borrow only one at a time.
    if (worker->mm) {
      kthread_unuse_mm(worker->mm);
      mmput(worker->mm);
      worker->mm = nullptr;
    }
    // Fails when the last user of the address space is gone. The work is then cancelled, and
    // worker->mm stays null.
    if (mmget_not_zero(id->mm)) {
      kthread_use_mm(id->mm);
      worker->mm = id->mm;
    } else {
      work->flags |= WORK_CANCEL;
    }
  }
  if ((work->flags & WORK_BLKCG) && worker->blkcg_css != id->blkcg_css) {
    kthread_associate_blkcg(id->blkcg_css);
    worker->blkcg_css = id->blkcg_css;
  }
  if ((work->flags & WORK_CREDS) && worker->cur_creds != id->creds) {
    const struct cred *old = override_creds(id->creds);
    worker->cur_creds = id->creds;
    // override_creds returns what was in force. For the first work that is the worker's own set,
    // which is saved; for a second work it is the first one's, whose reference is dropped.
    if (worker->saved_creds)
      cred_put(old);  // the previous work's
    else
      worker->saved_creds = old;
  }
  cur->signal_group_ref->rlimits[RLIMIT_FSIZE].rlim_cur = (work->flags & WORK_FSIZE) ? id->fsize : RLIM_INFINITY;
}

// ---- the queue ---------------------------------------------------------------------------------

static void queue_remove(struct io_wqe *wqe, struct io_wq_work *work, struct io_wq_work *prev) {
  if (prev)
    prev->next = work->next;
  else
    wqe->first = work->next;
  if (wqe->last == work) wqe->last = prev;
  work->next = nullptr;
}

static void queue_insert(struct io_wqe *wqe, struct io_wq_work *work) {
  work->next = nullptr;
  if (work->flags & WORK_HASHED) {
    unsigned int hash = wq_work_hash_value(work);
    struct io_wq_work *tail = wqe->hash_tail[hash];
    wqe->hash_tail[hash] = work;
    // Joins the queued run of the same hash instead of the end of the queue: with A1, B queued,
    // adding A2 gives A1, A2, B. With no run queued, even if one is executing, the work goes to
    // the end and starts a new run.
    if (tail) {
      work->next = tail->next;
      tail->next = work;
      if (wqe->last == tail) wqe->last = work;
      return;
    }
  }
  if (wqe->last)
    wqe->last->next = work;
  else
    wqe->first = work;
  wqe->last = work;
}

// The next runnable work (a whole hashed run), taken off the queue.
static struct io_wq_work *get_next_work(struct io_wqe *wqe) {
  struct io_wq_work *prev = nullptr;
  for (struct io_wq_work *work = wqe->first; work; prev = work, work = work->next) {
    if (!(work->flags & WORK_HASHED)) {
      queue_remove(wqe, work, prev);
      return work;
    }
    unsigned int hash = wq_work_hash_value(work);
    // Another worker is running this hash, so the item is passed over. With A1, A2, B queued and A
    // busy, B is taken and A2 becomes the last item.
    if (wqe->hash_map & (1ul << hash)) continue;
    // Claims the hash until handle_work has finished the whole run.
    wqe->hash_map |= 1ul << hash;
    struct io_wq_work *tail = wqe->hash_tail[hash];
    // Later work of this hash must start a new run in the queue rather than be linked onto the one
    // a worker now owns.
    wqe->hash_tail[hash] = nullptr;
    // Cut work .. tail out; the run keeps its links.
    if (prev)
      prev->next = tail->next;
    else
      wqe->first = tail->next;
    if (wqe->last == tail) wqe->last = prev;
    // handle_work follows next to walk the run, so the end must not lead back into the queue.
    tail->next = nullptr;
    return work;
  }
  return nullptr;
}

// Runs without wqe->lock. do_work may return a follow-up, which is cancelled in turn until the
// chain ends; each item is freed only after do_work has returned its successor.
static void run_cancel(struct io_wq *wq, struct io_wq_work *work) {
  while (work) {
    work->flags |= WORK_CANCEL;
    struct io_wq_work *old = work;
    work = wq->do_work(work);
    wq->free_work(old);
  }
}

static void wqe_enqueue(struct io_wqe *wqe, struct io_wq_work *work) {
  struct io_wq *wq = wqe->wq;
  struct wqe_acct *acct = work_acct(wqe, work);
  // No unbounded worker is running, none is idle, and the user is at the process limit without the
  // privilege to exceed it. The work is cancelled in the caller's context rather than left for a
  // worker that may not come.
  if ((work->flags & WORK_UNBOUND) && !atomic_read(&acct->nr_running) && list_empty(&wqe->free_list) &&
      atomic_read(&wq->user->process_count) >= acct->max_workers &&
      !(capable(CAP_SYS_RESOURCE) || capable(CAP_SYS_ADMIN))) {
    run_cancel(wq, work);
    return;
  }
  // Copied now because a worker may run and free the work as soon as the lock is released.
  unsigned int work_flags = work->flags;
  unsigned long flags;
  spin_lock_irqsave(&wqe->lock, flags);
  queue_insert(wqe, work);
  // The new item may be runnable even if the others are not. If it is not, the next scan sets the
  // flag again.
  wqe->flags &= ~WQE_STALLED;
  spin_unlock_irqrestore(&wqe->lock, flags);
  // With a worker of the account already running, no wake-up is needed: it looks at the queue
  // again when done, and dec_running finds a replacement if it blocks.
  if ((work_flags & WORK_CONCURRENT) || !atomic_read(&acct->nr_running)) wake_worker(wqe, acct);
}

void wq_enqueue(struct io_wq *wq, struct io_wq_work *work) { wqe_enqueue(wq->wqe, work); }

// ---- the worker thread ----------------------------------------------------------------------------

static void worker_busy(struct io_wqe *wqe, struct io_wqe_worker *worker, struct io_wq_work *work) {
  if (worker->flags & WORKER_FREE) {
    worker->flags &= ~WORKER_FREE;
    list_del_init(&worker->free_link);
  }
  bool work_bound = !(work->flags & WORK_UNBOUND);
  bool worker_bound = worker->flags & WORKER_BOUND;
  if (work_bound == worker_bound) return;
  // Must precede the flag change, because worker_acct picks the counter from WORKER_BOUND;
  // inc_running then charges the new account. Going from 2 bounded and 0 unbounded workers, one
  // that takes unbounded work leaves 1 and 1 and adds one to the user's process count.
  dec_running(wqe, worker);
  if (work_bound) {
    worker->flags |= WORKER_BOUND;
    wqe->acct[ACCT_UNBOUND].nr_workers--;
    wqe->acct[ACCT_BOUND].nr_workers++;
    atomic_dec(&wqe->wq->user->process_count);
  } else {
    worker->flags &= ~WORKER_BOUND;
    wqe->acct[ACCT_BOUND].nr_workers--;
    wqe->acct[ACCT_UNBOUND].nr_workers++;
    atomic_inc(&wqe->wq->user->process_count);
  }
  inc_running(wqe, worker);
}

static void set_cur_work(struct io_wqe_worker *worker, struct io_wq_work *work) {
  unsigned long flags;
  spin_lock_irqsave(&worker->lock, flags);
  worker->cur_work = work;
  spin_unlock_irqrestore(&worker->lock, flags);
}

// Entered with `lock` held (flags saved in *flags); returns with it released.
static void handle_work(struct io_wqe_worker *worker, unsigned long *flags) {
  struct io_wqe *wqe = worker->wqe;
  struct io_wq *wq = wqe->wq;
  for (;;) {
  get_next:
    struct io_wq_work *work = get_next_work(wqe);
    if (work)
      worker_busy(wqe, worker, work);
    else if (wqe->first)
      wqe->flags |= WQE_STALLED;
    spin_unlock_irqrestore(&wqe->lock, *flags);
    if (!work) return;
    // Clears a signal meant for earlier work. It comes before set_cur_work, so a cancellation
    // aimed at the new work is not lost.
    flush_signals(current_task);
    _cond_resched();
    set_cur_work(worker, work);
    while (work) {
      // The link and the hash are read before do_work, since the item is freed before they are
      // used.
      struct io_wq_work *next_hashed = work->next;
      unsigned int hash = (work->flags & WORK_HASHED) ? wq_work_hash_value(work) : ~0u;
      impersonate_work(worker, work);
      if (wq->state & WQ_CANCEL) work->flags |= WORK_CANCEL;
      struct io_wq_work *old = work;
      struct io_wq_work *linked = wq->do_work(work);
      work = next_hashed;
      // At the end of a run an unhashed follow-up is executed at once by this worker. A hashed one
      // has to go through the queue to claim its hash, and one that arrives in mid-run is queued
      // as well.
      if (!work && linked && !(linked->flags & WORK_HASHED)) {
        work = linked;
        linked = nullptr;
      }
      // Moves cur_work on before the old item is freed, so that wq_cancel_cb never examines freed
      // work.
      set_cur_work(worker, work);
      wq->free_work(old);
      // Takes wqe->lock itself, so it has to come before the lock is taken below.
      if (linked) wqe_enqueue(wqe, linked);
      // The last item of the run releases the hash, and work that waited for it may now be
      // runnable, so the stall is lifted too.
      if (hash != ~0u && !next_hashed) {
        spin_lock_irqsave(&wqe->lock, *flags);
        wqe->hash_map &= ~(1ul << hash);
        wqe->flags &= ~WQE_STALLED;
        // Jumps with the lock held, as get_next expects, which is why it bypasses the lock at the
        // bottom of the loop.
        if (!work) goto get_next;
        spin_unlock_irqrestore(&wqe->lock, *flags);
      }
    }
    spin_lock_irqsave(&wqe->lock, *flags);
  }
}

static void worker_exit(struct io_wqe_worker *worker) {
  struct io_wqe *wqe = worker->wqe;
  struct io_wq *wq = wqe->wq;
  if (!atomic_dec_and_test(&worker->ref)) {
    for (;;) {
      // The state is set before the count is read, so a wake-up from worker_release in between is
      // not lost.
      set_current_state(TASK_UNINTERRUPTIBLE);
      if (!atomic_read(&worker->ref)) break;
      schedule();
    }
    __set_current_state(TASK_RUNNING);
  }
  unsigned long flags;
  spin_lock_irqsave(&wqe->lock, flags);
  current_task->flags &= ~PF_IO_WORKER;
  // Counters are settled while the flags still tell which account is charged. Clearing the flags
  // afterwards turns the sleeping and running hooks into no-ops, so blocking further on cannot
  // count twice.
  if (worker->flags & WORKER_RUNNING) atomic_dec(&worker_acct(wqe, worker)->nr_running);
  if (!(worker->flags & WORKER_BOUND)) atomic_dec(&wq->user->process_count);
  worker_acct(wqe, worker)->nr_workers--;
  worker->flags = 0;
  list_del_init(&worker->free_link);
  list_del_init(&worker->all_link);
  if (worker_unuse(wqe, worker, &flags)) spin_lock_irqsave(&wqe->lock, flags);
  spin_unlock_irqrestore(&wqe->lock, flags);
  kfree(worker);
  // The last step, because once the final reference is gone wq_destroy may free the pool.
  if (atomic_dec_and_test(&wq->refs)) complete(&wq->done);
}

static int worker_fn(void *data) {
  struct io_wqe_worker *worker = (struct io_wqe_worker *)data;
  struct io_wqe *wqe = worker->wqe;
  struct io_wq *wq = wqe->wq;
  struct task_struct *cur = current_task;
  // Lets SIGINT sent by the kernel through, which is how cancellation interrupts work that is
  // sleeping.
  kernel_sigaction(SIGINT, SIG_KTHREAD_KERNEL);
  cur->flags |= PF_IO_WORKER;
  worker->flags |= WORKER_UP | WORKER_RUNNING;
  worker->restore_files = cur->files;
  worker->restore_nsproxy = cur->nsproxy;
  worker->restore_fs = cur->fs;
  inc_running(wqe, worker);
  unsigned long flags;
  while (!(READ_ONCE(wq->state) & WQ_EXIT)) {
    // Set before the queue is examined, so that a wake-up arriving between the check and
    // schedule_timeout keeps the thread from sleeping.
    set_current_state(TASK_INTERRUPTIBLE);
  loop:
    spin_lock_irqsave(&wqe->lock, flags);
    if (queue_runnable(wqe)) {
      __set_current_state(TASK_RUNNING);
      handle_work(worker, &flags);
      goto loop;
    }
    if (!(worker->flags & WORKER_FREE)) {
      worker->flags |= WORKER_FREE;
      list_add(&worker->free_link, &wqe->free_list);
    }
    // The lock was dropped, so work may have been queued meanwhile. The second pass finds nothing
    // borrowed and goes on to sleep.
    if (worker_unuse(wqe, worker, &flags)) goto loop;
    spin_unlock_irqrestore(&wqe->lock, flags);
    // A pending signal would end the interruptible sleep at once.
    flush_signals(cur);
    // A nonzero result means the thread was woken early and looks again. After 500 idle ticks a
    // worker leaves, unless it is the fixed one.
    if (schedule_timeout(500)) continue;
    if ((READ_ONCE(wq->state) & WQ_EXIT) || !(worker->flags & WORKER_FIXED)) break;
  }
  __set_current_state(TASK_RUNNING);
  // Work still queued at shutdown is handled rather than abandoned.
  if (READ_ONCE(wq->state) & WQ_EXIT) {
    spin_lock_irqsave(&wqe->lock, flags);
    if (wqe->first)
      handle_work(worker, &flags);
    else
      spin_unlock_irqrestore(&wqe->lock, flags);
  }
  worker_exit(worker);
  return 0;
}

static bool create_worker(struct io_wq *wq, struct io_wqe *wqe, int index) {
  struct io_wqe_worker *worker = (struct io_wqe_worker *)kzalloc(sizeof(*worker), GFP_KERNEL);
  if (!worker) return false;
  atomic_set(&worker->ref, 1);
  worker->wqe = wqe;
  spin_lock_init(&worker->lock);
  INIT_LIST_HEAD(&worker->free_link);
  INIT_LIST_HEAD(&worker->all_link);
  // The thread does not run until wake_up_process, so the fields, lists and counters below are in
  // place before worker_fn sees them.
  struct task_struct *task = kthread_create(worker_fn, worker, "io_wqe_worker-%d/%d", index, wqe->node);
  if (IS_ERR(task)) {
    kfree(worker);
    return false;
  }
  kthread_bind(task, 0);
  worker->task = task;
  struct wqe_acct *acct = &wqe->acct[index];
  unsigned long flags;
  spin_lock_irqsave(&wqe->lock, flags);
  // Listed as idle before it has run, so need_worker does not ask for a second worker for the same
  // work.
  list_add(&worker->free_link, &wqe->free_list);
  list_add_tail(&worker->all_link, &wqe->all_list);
  worker->flags |= WORKER_FREE;
  if (index == ACCT_BOUND) worker->flags |= WORKER_BOUND;
  // A bounded worker created while the account is empty becomes permanent, so an idle pool keeps a
  // thread ready.
  if (!acct->nr_workers && index == ACCT_BOUND) worker->flags |= WORKER_FIXED;
  acct->nr_workers++;
  spin_unlock_irqrestore(&wqe->lock, flags);
  if (index == ACCT_UNBOUND) atomic_inc(&wq->user->process_count);
  // Counted before the thread starts, so its exit cannot bring refs to zero while the manager is
  // still using the pool.
  atomic_inc(&wq->refs);
  wake_up_process(task);
  return true;
}

// Whether runnable work of the account waits in the queue: a worker made
// for the other account would take it over and outgrow this one's limit.
static bool queue_has_work_for(struct io_wqe *wqe, int index) {
  for (struct io_wq_work *work = wqe->first; work; work = work->next) {
    if ((work->flags & WORK_HASHED) && (wqe->hash_map & (1ul << wq_work_hash_value(work)))) continue;
    if (((work->flags & WORK_UNBOUND) ? ACCT_UNBOUND : ACCT_BOUND) == index) return true;
  }
  return false;
}

static bool need_worker(struct io_wqe *wqe, int index) {
  // Any idle worker can take either kind of work, so none is created while one is free. At most
  // one worker per account is created in each round of the manager.
  if (!list_empty(&wqe->free_list) || !queue_runnable(wqe)) return false;
  if (wqe->acct[index].nr_workers >= wqe->acct[index].max_workers) return false;
  return queue_has_work_for(wqe, index);
}

static int manager_fn(void *data) {
  struct io_wq *wq = (struct io_wq *)data;
  struct io_wqe *wqe = wq->wqe;
  atomic_set(&wq->refs, 1);
  if (!create_worker(wq, wqe, ACCT_BOUND)) {
    // `done` is completed here and again when refs drops to zero below; wq_create waits for both
    // before it frees the pool.
    wq->state |= WQ_ERROR | WQ_EXIT;
    complete(&wq->done);
    goto out;
  }
  complete(&wq->done);
  while (!(READ_ONCE(wq->state) & WQ_EXIT)) {
    run_task_work();
    unsigned long flags;
    spin_lock_irqsave(&wqe->lock, flags);
    bool fork_bound = need_worker(wqe, ACCT_BOUND);
    bool fork_unbound = need_worker(wqe, ACCT_UNBOUND);
    spin_unlock_irqrestore(&wqe->lock, flags);
    // Done outside the lock because allocation and thread creation may sleep. A failure is not
    // fatal: the next round evaluates the need again.
    if (fork_bound) create_worker(wq, wqe, ACCT_BOUND);
    if (fork_unbound) create_worker(wq, wqe, ACCT_UNBOUND);
    set_current_state(TASK_INTERRUPTIBLE);
    // The conditions are tested after the state is set, so a wake-up in between is kept. The
    // timeout makes the manager check for needed workers even if nobody wakes it.
    if (!(READ_ONCE(wq->state) & WQ_EXIT) && !task_work_pending(current_task)) schedule_timeout(100);
    __set_current_state(TASK_RUNNING);
  }
  run_task_work();
out:
  if (atomic_dec_and_test(&wq->refs)) {
    complete(&wq->done);
    return 0;
  }
  if (wq->state & WQ_ERROR) {
    struct io_wqe_worker *worker;
    list_for_each_entry(worker, &wqe->all_list, all_link) wake_up_process(worker->task);
  }
  return 0;
}

// ---- creation, sharing, cancellation and destruction ---------------------------------------------

struct io_wq *wq_create(unsigned int bounded, const struct wq_data *data) {
  if (WARN_ON_ONCE(!data->free_work || !data->do_work) || WARN_ON_ONCE(!bounded))
    return (struct io_wq *)ERR_PTR(-EINVAL);
  struct io_wq *wq = (struct io_wq *)kzalloc(sizeof(*wq), GFP_KERNEL);
  if (!wq) return (struct io_wq *)ERR_PTR(-ENOMEM);
  // Passing false registers the pool without invoking the callback, as no workers exist yet.
  int ret = __cpuhp_state_add_instance(wq_online_state, &wq->cpuhp_node, false);
  if (ret) {
    kfree(wq);
    return (struct io_wq *)ERR_PTR(ret);
  }
  wq->free_work = data->free_work;
  wq->do_work = data->do_work;
  wq->user = data->user;
  struct io_wqe *wqe = (struct io_wqe *)kzalloc(sizeof(*wqe), GFP_KERNEL);
  ret = -ENOMEM;
  if (!wqe) goto err;
  wq->wqe = wqe;
  wqe->wq = wq;
  wqe->node = 0;
  spin_lock_init(&wqe->lock);
  wqe->acct[ACCT_BOUND].max_workers = (int)bounded;
  // Without a user the unbounded limit stays zero. Otherwise it is the process limit, capped to
  // fit an int, so an unlimited value becomes 0x7fffffff.
  if (wq->user) {
    unsigned long nproc = current_rlimit(RLIMIT_NPROC);
    wqe->acct[ACCT_UNBOUND].max_workers = nproc > 0x7fffffff ? 0x7fffffff : (int)nproc;
  }
  INIT_LIST_HEAD(&wqe->free_list);
  INIT_LIST_HEAD(&wqe->all_list);
  init_completion(&wq->done);
  {
    struct task_struct *manager = kthread_create(manager_fn, wq, "io_wq_manager");
    if (IS_ERR(manager)) {
      ret = (int)PTR_ERR(manager);
      goto err;
    }
    // Keeps the task structure valid after the thread ends, since wq_destroy still wakes it.
    task_ref_get(manager);
    wq->manager = manager;
    wake_up_process(manager);
    wait_for_completion(&wq->done);
    if (wq->state & WQ_ERROR) {
      wait_for_completion(&wq->done);
      task_ref_put(manager);
      ret = -ENOMEM;
      goto err;
    }
  }
  atomic_set(&wq->use_refs, 1);
  reinit_completion(&wq->done);
  return wq;
// wq->wqe may still be null here, which kfree accepts.
err:
  __cpuhp_state_remove_instance(wq_online_state, &wq->cpuhp_node, false);
  kfree(wq->wqe);
  kfree(wq);
  return (struct io_wq *)ERR_PTR(ret);
}

// Sharing requires the same callbacks. It also fails once the user count has reached zero, so a
// pool being destroyed cannot be revived.
bool wq_get(struct io_wq *wq, const struct wq_data *data) {
  if (data->free_work != wq->free_work || data->do_work != wq->do_work) return false;
  return atomic_inc_not_zero(&wq->use_refs);
}

void wq_destroy(struct io_wq *wq) {
  if (!atomic_dec_and_test(&wq->use_refs)) return;
  // Unregistered first, since the hot-plug callback walks the workers through wqe, which is freed
  // below.
  __cpuhp_state_remove_instance(wq_online_state, &wq->cpuhp_node, false);
  struct io_wqe *wqe = wq->wqe;
  unsigned long flags;
  spin_lock_irqsave(&wqe->lock, flags);
  // Set before the wake-ups, so every woken thread sees it. A worker the manager adds after this
  // walk finds the bit when it starts.
  wq->state |= WQ_EXIT;
  struct io_wqe_worker *worker;
  list_for_each_entry(worker, &wqe->all_list, all_link) wake_up_process(worker->task);
  spin_unlock_irqrestore(&wqe->lock, flags);
  wake_up_process(wq->manager);
  // Returns only when the manager and all workers have dropped their references, so nothing
  // touches the memory freed next.
  wait_for_completion(&wq->done);
  task_ref_put(wq->manager);
  kfree(wqe);
  kfree(wq);
}

void wq_cancel_all(struct io_wq *wq) {
  struct io_wqe *wqe = wq->wqe;
  // Set before the signals: items started later are cancelled by handle_work, while those already
  // running are interrupted by SIGINT. Queued items stay queued until a worker takes them.
  wq->state |= WQ_CANCEL;
  unsigned long flags;
  spin_lock_irqsave(&wqe->lock, flags);
  struct io_wqe_worker *worker;
  list_for_each_entry(worker, &wqe->all_list, all_link) send_sig(SIGINT, worker->task, 1);
  spin_unlock_irqrestore(&wqe->lock, flags);
}

// Queued work is searched first, then running work. Without `all` the first match ends the search;
// with it, CANCEL_RUNNING takes precedence even if queued items were cancelled too.
enum wq_cancel wq_cancel_cb(struct io_wq *wq, wq_match_fn *match, void *data, bool all) {
  struct io_wqe *wqe = wq->wqe;
  int nr_pending = 0, nr_running = 0;
  unsigned long flags;
retry:
  spin_lock_irqsave(&wqe->lock, flags);
  {
    struct io_wq_work *prev = nullptr;
    for (struct io_wq_work *work = wqe->first; work; prev = work, work = work->next) {
      if (!match(work, data)) continue;
      if (work->flags & WORK_HASHED) {
        unsigned int hash = wq_work_hash_value(work);
        // Removing the end of a run moves the tail back: cancelling A2 from A1, A2 leaves A1 as
        // tail, and cancelling a lone A1 leaves null.
        if (wqe->hash_tail[hash] == work) {
          if (prev && (prev->flags & WORK_HASHED) && wq_work_hash_value(prev) == hash)
            wqe->hash_tail[hash] = prev;
          else
            wqe->hash_tail[hash] = nullptr;
        }
      }
      queue_remove(wqe, work, prev);
      spin_unlock_irqrestore(&wqe->lock, flags);
      run_cancel(wq, work);
      nr_pending++;
      if (!all) return CANCEL_OK;
      // The lock was released for run_cancel, so prev and work may be stale and the scan restarts
      // at the head.
      goto retry;
    }
  }
  struct io_wqe_worker *worker;
  list_for_each_entry(worker, &wqe->all_list, all_link) {
    if (!atomic_inc_not_zero(&worker->ref)) continue;
    unsigned long wflags;
    spin_lock_irqsave(&worker->lock, wflags);
    struct io_wq_work *cur = worker->cur_work;
    // Evaluated under worker->lock, which keeps cur_work from being replaced and freed during the
    // match. Work marked WORK_NO_CANCEL is not signalled.
    bool hit = cur && !(cur->flags & WORK_NO_CANCEL) && match(cur, data);
    if (hit) send_sig(SIGINT, worker->task, 1);
    spin_unlock_irqrestore(&worker->lock, wflags);
    worker_release(worker);
    if (hit) {
      nr_running++;
      if (!all) break;
    }
  }
  spin_unlock_irqrestore(&wqe->lock, flags);
  if (nr_running) return CANCEL_RUNNING;
  if (nr_pending) return CANCEL_OK;
  return CANCEL_NOTFOUND;
}

// ---- processor hot-plug ----------------------------------------------------------------------------

static int wq_cpu_online(unsigned int cpu, struct hlist_node *node) {
  (void)cpu;
  struct io_wq *wq = container_of(node, struct io_wq, cpuhp_node);
  struct io_wqe *wqe = wq->wqe;
  unsigned long flags;
  spin_lock_irqsave(&wqe->lock, flags);
  struct io_wqe_worker *worker;
  // Stops user space from changing the affinity of the workers.
  list_for_each_entry(worker, &wqe->all_list, all_link) worker->task->flags |= PF_NO_SETAFFINITY;
  spin_unlock_irqrestore(&wqe->lock, flags);
  return 0;
}

static int io_wq_init(void) {
  int ret = cpuhp_setup_state_multi(CPUHP_AP_ONLINE_DYN, "io-wq/online", wq_cpu_online, nullptr);
  if (ret < 0) return ret;
  // For a dynamic state a positive result is the number allotted, which wq_create and wq_destroy
  // need to add and remove their instances.
  wq_online_state = ret;
  return 0;
}
subsys_initcall(io_wq_init);
