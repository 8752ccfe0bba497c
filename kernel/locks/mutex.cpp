// Mutexes and wait/wound mutexes: the fast paths, the sleeping slow path
// shared by both, the unlock slow path with its direct hand-off, and the
// wait/wound ordering rules.
//
// The wait list changes with interrupts disabled; the owner word changes by
// single compare-and-exchange or OR/AND-NOT instructions.  A woken waiter
// that finds the lock taken by a newcomer sets the hand-off bit as first
// waiter; the next unlock then writes the waiter's address with pick-up into
// the owner word, so that no newcomer can take the lock in between.
#include "nolvo/kernel.h"
#include "nolvo/mutex.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/spinlock.h"
#include "nolvo/ww_mutex.h"

static_assert(alignof(struct task_struct) >= 8, "the low three bits of a task address carry the mutex flags");

void __mutex_init(struct mutex *lock, const char *name, void *key) {
  atomic_long_set(&lock->owner, 0);
  INIT_LIST_HEAD(&lock->waiters);
}

static inline unsigned long current_word(void) { return (unsigned long)current_task; }

// One attempt: a free lock (task bits 0) is taken keeping the waiters and a
// stray pick-up bit; a lock handed to the caller (pick-up) is taken keeping
// only the waiters bit.
static bool mutex_try_acquire(struct mutex *lock) {
  unsigned long cur = current_word();
  long owner = atomic_long_read(&lock->owner);
  for (;;) {
    unsigned long task = (unsigned long)owner & ~MUTEX_FLAGS, flags = (unsigned long)owner & MUTEX_FLAGS;
    unsigned long next;
    if (!task)
      next = cur | (flags & ~MUTEX_FLAG_HANDOFF);
    else if (task == cur && (flags & MUTEX_FLAG_PICKUP))
      next = cur | (flags & MUTEX_FLAG_WAITERS);
    else
      return false;
    if (atomic_long_try_cmpxchg(&lock->owner, &owner, (long)next)) return true;
  }
}

static inline bool mutex_fast_lock(struct mutex *lock) {
  long zero = 0;
  return atomic_long_try_cmpxchg(&lock->owner, &zero, (long)current_word());
}

static inline struct mutex_wait_entry *first_waiter(struct mutex *lock) {
  return list_first_entry(&lock->waiters, struct mutex_wait_entry, link);
}

// ---- wait/wound rules ----------------------------------------------------------------

// a - b > 0: a's transaction began after b's.
static inline bool stamp_after(const struct acquire_context *a, const struct acquire_context *b) {
  return (long)(a->age_stamp - b->age_stamp) > 0;
}

static void ww_note_acquired(struct ww_mutex *ww, struct acquire_context *ctx) {
  ctx->held_count++;
  WRITE_ONCE(ww->holder_context, ctx);
}

// Wound-wait: the holder `hold` is younger than `waiter`'s transaction,
// which holds locks: wound it and wake its task so that it notices.
static bool ww_wound(struct mutex *lock, struct acquire_context *waiter, struct acquire_context *hold) {
  struct task_struct *owner = mutex_owner_task((unsigned long)atomic_long_read(&lock->owner));
  if (!hold || !owner) return false;
  if (waiter->held_count && stamp_after(hold, waiter)) {
    hold->wound_flag = 1;
    if (owner != current_task) wake_up_process(owner);
    return true;
  }
  return false;
}

// Run by a new holder with context `hold`: the first waiter with a context
// may have to back off (wait-die: wake it so that it dies) or make the new
// holder back off (wound-wait).  Interrupts off.
static void ww_waiter_check(struct mutex *lock, struct acquire_context *hold) {
  struct mutex_wait_entry *w;
  list_for_each_entry(w, &lock->waiters, link) {
    if (!w->ctx) continue;
    if (hold->die_mode) {
      if (w->ctx->held_count && stamp_after(w->ctx, hold)) wake_up_process(w->task);
      return;
    }
    if (ww_wound(lock, w->ctx, hold)) return;
  }
}

static void ww_waiter_check_irqsave(struct mutex *lock, struct acquire_context *hold) {
  unsigned long flags;
  local_irq_save(flags);
  ww_waiter_check(lock, hold);
  local_irq_restore(flags);
}

// Queues a waiter with a context in stamp order: right behind the youngest
// older waiter, or at the head when none is older.  Wait-die: a caller that
// holds locks and finds an older waiter dies at once; younger waiters that
// hold locks are woken on the way so that they die.  Interrupts off.
static int ww_add_waiter(struct mutex *lock, struct mutex_wait_entry *me, struct acquire_context *ctx) {
  struct list_head *pos = lock->waiters.next;
  struct mutex_wait_entry *w;
  list_for_each_entry_reverse(w, &lock->waiters, link) {
    if (!w->ctx) continue;
    if (stamp_after(ctx, w->ctx)) {
      if (ctx->die_mode && ctx->held_count) return -EDEADLK;
      pos = w->link.next;
      break;
    }
    if (ctx->die_mode && w->ctx->held_count && stamp_after(w->ctx, ctx)) wake_up_process(w->task);
  }
  list_add_tail(&me->link, pos);
  return 0;
}

// Before each sleep of a transaction that holds locks: must it back off?
static int ww_backoff_check(struct mutex *lock, struct ww_mutex *ww, struct mutex_wait_entry *me,
                            struct acquire_context *ctx) {
  if (!ctx->held_count) return 0;
  if (!ctx->die_mode) return ctx->wound_flag ? -EDEADLK : 0;
  struct acquire_context *hold = READ_ONCE(ww->holder_context);
  if (hold && stamp_after(ctx, hold)) return -EDEADLK;
  for (struct list_head *p = me->link.prev; p != &lock->waiters; p = p->prev)
    if (container_of(p, struct mutex_wait_entry, link)->ctx) return -EDEADLK;
  return 0;
}

// ---- the slow path -------------------------------------------------------------------

static void waiter_unlink(struct mutex *lock, struct mutex_wait_entry *me) {
  list_del(&me->link);
  if (list_empty(&lock->waiters)) atomic_long_andnot((long)MUTEX_FLAGS, &lock->owner);
}

int __sched mutex_lock_common(struct mutex *lock, long state, struct ww_mutex *ww, struct acquire_context *ctx) {
  struct task_struct *cur = current_task;
  if (!ww) ctx = nullptr;
  if (ctx) {
    if (READ_ONCE(ww->holder_context) == ctx) return -EALREADY;
    if (!ctx->held_count) ctx->wound_flag = 0;
  }

  if (mutex_try_acquire(lock)) {
    if (ctx) {
      ww_note_acquired(ww, ctx);
      if (atomic_long_read(&lock->owner) & MUTEX_FLAG_WAITERS) ww_waiter_check_irqsave(lock, ctx);
    }
    return 0;
  }

  unsigned long flags;
  local_irq_save(flags);
  if (mutex_try_acquire(lock)) {
    if (ctx) {
      if (atomic_long_read(&lock->owner) & MUTEX_FLAG_WAITERS) ww_waiter_check(lock, ctx);
      ww_note_acquired(ww, ctx);
    }
    local_irq_restore(flags);
    return 0;
  }

  struct mutex_wait_entry me;
  me.task = cur;
  me.ctx = ctx;
  if (!ctx) {
    list_add_tail(&me.link, &lock->waiters);
  } else {
    int err = ww_add_waiter(lock, &me, ctx);
    if (err) {
      local_irq_restore(flags);
      return err;
    }
  }
  if (list_is_singular(&lock->waiters)) atomic_long_or((long)MUTEX_FLAG_WAITERS, &lock->owner);
  if (ctx && !ctx->die_mode) ww_wound(lock, ctx, READ_ONCE(ww->holder_context));

  int ret = 0;
  set_current_state(state);
  for (;;) {
    if (mutex_try_acquire(lock)) break;
    if (signal_pending_state(state, cur)) {
      ret = -EINTR;
      break;
    }
    if (ctx) {
      ret = ww_backoff_check(lock, ww, &me, ctx);
      if (ret) break;
    }
    local_irq_restore(flags);
    schedule_preempt_off();
    local_irq_save(flags);
    // Woken as first and still without the lock: the next unlock must hand it over.
    if (first_waiter(lock) == &me) atomic_long_or((long)MUTEX_FLAG_HANDOFF, &lock->owner);
    set_current_state(state);
    if (mutex_try_acquire(lock)) break;
  }
  __set_current_state(TASK_RUNNING);

  if (!ret && ctx && !ctx->die_mode && first_waiter(lock) != &me) ww_waiter_check(lock, ctx);
  waiter_unlink(lock, &me);
  if (!ret && ctx) ww_note_acquired(ww, ctx);
  local_irq_restore(flags);
  return ret;
}

int __sched mutex_lock_slow(struct mutex *lock, long state) { return mutex_lock_common(lock, state, nullptr, nullptr); }

void mutex_unlock_slow(struct mutex *lock) {
  long owner = atomic_long_read(&lock->owner);
  for (;;) {
    if (owner & (long)MUTEX_FLAG_HANDOFF) break;
    if (atomic_long_try_cmpxchg(&lock->owner, &owner, owner & (long)MUTEX_FLAGS)) {
      if (!(owner & (long)MUTEX_FLAG_WAITERS)) return;
      break;
    }
  }

  DEFINE_WAKE_QUEUE(wake);
  unsigned long flags;
  local_irq_save(flags);
  struct task_struct *next = nullptr;
  if (!list_empty(&lock->waiters)) {
    next = first_waiter(lock)->task;
    wake_queue_add(&wake, next);
  }
  if (owner & (long)MUTEX_FLAG_HANDOFF) {
    // The word still names the unlocking task: hand the lock to the first waiter.
    long cur = atomic_long_read(&lock->owner);
    for (;;) {
      long handed = (cur & (long)MUTEX_FLAG_WAITERS) | (long)next;
      if (next) handed |= (long)MUTEX_FLAG_PICKUP;
      if (atomic_long_try_cmpxchg(&lock->owner, &cur, handed)) break;
    }
  }
  local_irq_restore(flags);
  wake_queue_run(&wake);
}

// ---- entry points --------------------------------------------------------------------

void __sched mutex_lock(struct mutex *lock) {
  if (!mutex_fast_lock(lock)) mutex_lock_slow(lock, TASK_UNINTERRUPTIBLE);
}

int __sched mutex_lock_interruptible(struct mutex *lock) {
  return mutex_fast_lock(lock) ? 0 : mutex_lock_slow(lock, TASK_INTERRUPTIBLE);
}

int __sched mutex_lock_killable(struct mutex *lock) {
  return mutex_fast_lock(lock) ? 0 : mutex_lock_slow(lock, TASK_KILLABLE);
}

void __sched mutex_lock_io(struct mutex *lock) {
  int token = iowait_section_begin();
  mutex_lock(lock);
  iowait_section_end(token);
}

int mutex_trylock(struct mutex *lock) { return mutex_try_acquire(lock) ? 1 : 0; }

void mutex_unlock(struct mutex *lock) {
  long mine = (long)current_word();
  if (!atomic_long_try_cmpxchg(&lock->owner, &mine, 0)) mutex_unlock_slow(lock);
}

int mutex_trylock_recursive(struct mutex *lock) {
  if (mutex_owner_task((unsigned long)atomic_long_read(&lock->owner)) == current_task) return 2;
  return mutex_trylock(lock);
}

int __sched atomic_dec_and_mutex_lock(atomic_t *cnt, struct mutex *lock) {
  if (atomic_add_unless(cnt, -1, 1)) return 0;
  mutex_lock(lock);
  if (!atomic_dec_and_test(cnt)) {
    mutex_unlock(lock);
    return 0;
  }
  return 1;
}

// ---- wait/wound mutexes --------------------------------------------------------------

void ww_acquire_init(struct acquire_context *ctx, struct ww_class *ww_class) {
  ctx->task = current_task;
  ctx->age_stamp = (unsigned long)atomic_long_inc_return(&ww_class->stamp);
  ctx->held_count = 0;
  ctx->wound_flag = 0;
  ctx->die_mode = ww_class->wait_die ? 1 : 0;
}

void ww_mutex_init(struct ww_mutex *lock) {
  __mutex_init(&lock->base, "ww_mutex", nullptr);
  lock->holder_context = nullptr;
}

static int __sched ww_lock(struct ww_mutex *lock, struct acquire_context *ctx, long state) {
  if (mutex_fast_lock(&lock->base)) {
    if (ctx) {
      ww_note_acquired(lock, ctx);
      if (atomic_long_read(&lock->base.owner) & MUTEX_FLAG_WAITERS) ww_waiter_check_irqsave(&lock->base, ctx);
    }
    return 0;
  }
  return mutex_lock_common(&lock->base, state, lock, ctx);
}

int __sched ww_mutex_lock(struct ww_mutex *lock, struct acquire_context *ctx) {
  return ww_lock(lock, ctx, TASK_UNINTERRUPTIBLE);
}

int __sched ww_mutex_lock_interruptible(struct ww_mutex *lock, struct acquire_context *ctx) {
  return ww_lock(lock, ctx, TASK_INTERRUPTIBLE);
}

void ww_mutex_unlock(struct ww_mutex *lock) {
  struct acquire_context *ctx = lock->holder_context;
  if (ctx) {
    if (ctx->held_count) ctx->held_count--;
    WRITE_ONCE(lock->holder_context, nullptr);
  }
  mutex_unlock(&lock->base);
}
