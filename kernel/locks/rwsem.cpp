// Reader-writer semaphores: the fast paths, the reader and writer slow
// paths and the choice of whom to wake.
//
// The wait list and the count change together with interrupts disabled;
// the count alone changes by single add or compare-and-exchange
// instructions, so the fast paths need no interrupt toggling.  Wake-ups are
// collected into a wake queue and delivered with interrupts enabled again.
#include "nolvo/kernel.h"
#include "nolvo/jiffies.h"
#include "nolvo/rwsem.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/spinlock.h"

void __init_rwsem(struct rwsem *sem, const char *name, void *key) {
  atomic_long_set(&sem->count, 0);
  atomic_long_set(&sem->owner, 0);
  INIT_LIST_HEAD(&sem->waiters);
}

// ---- the owner word ------------------------------------------------------------------

static inline void set_writer_owned(struct rwsem *sem) { atomic_long_set(&sem->owner, (long)current_task); }

// A reader keeps the old 0x2 bit and drops 0x4.
static inline void set_reader_owned_by(struct rwsem *sem, struct task_struct *task) {
  unsigned long old = (unsigned long)atomic_long_read(&sem->owner);
  atomic_long_set(&sem->owner, (long)((unsigned long)task | RWSEM_OWNER_READER | (old & RWSEM_OWNER_RD_NONSPIN)));
}
static inline void set_reader_owned(struct rwsem *sem) { set_reader_owned_by(sem, current_task); }

// An overflow of the reader count: no reader may rely on the owner word any
// more.  A reader-owned word that carries neither non-spin bit gets both.
static void reader_overflow(struct rwsem *sem) {
  WARN_ONCE(1, "rwsem reader count overflow\n");
  long owner = atomic_long_read(&sem->owner);
  while ((owner & (long)RWSEM_OWNER_READER) &&
         !(owner & (long)(RWSEM_OWNER_RD_NONSPIN | RWSEM_OWNER_WR_NONSPIN))) {
    if (atomic_long_try_cmpxchg(&sem->owner, &owner,
                                owner | (long)(RWSEM_OWNER_RD_NONSPIN | RWSEM_OWNER_WR_NONSPIN)))
      break;
  }
}

static inline struct rwsem_wait_entry *first_waiter(struct rwsem *sem) {
  return list_first_entry(&sem->waiters, struct rwsem_wait_entry, link);
}

// ---- choosing whom to wake -----------------------------------------------------------

void rwsem_select_wakeups(struct rwsem *sem, enum rwsem_wake_mode mode, struct wake_queue_list *wake) {
  struct rwsem_wait_entry *first = first_waiter(sem);
  if (first->kind == RWSEM_WAITING_WRITER) {
    // The writer takes the lock itself once it runs.
    if (mode == RWSEM_WAKE_ANY) wake_queue_add(wake, first->task);
    return;
  }
  if (atomic_long_read(&sem->count) < 0) return;

  long adjustment = 0;
  if (mode != RWSEM_WAKE_READ_OWNED) {
    // Reserve the lock for the readers before granting it.
    adjustment = RWSEM_READER_BIAS;
    long old = atomic_long_fetch_add(adjustment, &sem->count);
    if (old & RWSEM_WRITER_LOCKED) {
      // A writer got in first: withdraw; a reader kept waiting too long asks for hand-off.
      atomic_long_add(-adjustment, &sem->count);
      if (!(old & RWSEM_FLAG_HANDOFF) && time_after(jiffies, first->handoff_deadline))
        atomic_long_or(RWSEM_FLAG_HANDOFF, &sem->count);
      return;
    }
    unsigned long owner = (unsigned long)atomic_long_read(&sem->owner);
    atomic_long_set(&sem->owner, (long)((unsigned long)first->task | RWSEM_OWNER_READER |
                                        (first->last_owner & RWSEM_OWNER_RD_NONSPIN) |
                                        (owner & RWSEM_OWNER_RD_NONSPIN)));
  }

  // Every queued reader, in order, up to the limit; writers stay queued.
  LIST_HEAD(granted);
  int woken = 0;
  struct rwsem_wait_entry *w, *tmp;
  list_for_each_entry_safe(w, tmp, &sem->waiters, link) {
    if (w->kind == RWSEM_WAITING_WRITER) continue;
    list_move_tail(&w->link, &granted);
    if (++woken >= RWSEM_MAX_READERS_WAKEUP) break;
  }
  adjustment = woken * RWSEM_READER_BIAS - adjustment;
  if (list_empty(&sem->waiters)) adjustment -= RWSEM_FLAG_WAITERS;
  if (woken && (atomic_long_read(&sem->count) & RWSEM_FLAG_HANDOFF)) adjustment -= RWSEM_FLAG_HANDOFF;
  if (adjustment) atomic_long_add(adjustment, &sem->count);

  list_for_each_entry_safe(w, tmp, &granted, link) {
    struct task_struct *task = w->task;
    task_ref_get(task);
    list_del(&w->link);
    // Clearing the task grants the lock: the record may be gone once this is seen.
    smp_store_release(&w->task, (struct task_struct *)nullptr);
    wake_queue_add_safe(wake, task);
  }
}

void rwsem_wake_queued(struct rwsem *sem) {
  DEFINE_WAKE_QUEUE(wake);
  unsigned long flags;
  local_irq_save(flags);
  if (!list_empty(&sem->waiters)) rwsem_select_wakeups(sem, RWSEM_WAKE_ANY, &wake);
  local_irq_restore(flags);
  wake_queue_run(&wake);
}

// ---- readers -------------------------------------------------------------------------

int __sched rwsem_read_wait(struct rwsem *sem, long state) {
  struct task_struct *cur = current_task;
  struct rwsem_wait_entry me;
  me.task = cur;
  me.kind = RWSEM_WAITING_READER;
  me.handoff_deadline = jiffies + 1;
  unsigned long owner = (unsigned long)atomic_long_read(&sem->owner);
  me.last_owner = (owner & RWSEM_OWNER_READER) ? owner : (owner & RWSEM_OWNER_RD_NONSPIN);

  DEFINE_WAKE_QUEUE(wake);
  long adjustment = -RWSEM_READER_BIAS;
  local_irq_disable();
  if (list_empty(&sem->waiters)) {
    if (!(atomic_long_read(&sem->count) & (RWSEM_WRITER_LOCKED | RWSEM_FLAG_HANDOFF))) {
      // Only the waiters bit sent this reader here, and nobody waits: it keeps its hold.
      local_irq_enable();
      set_reader_owned(sem);
      return 0;
    }
    adjustment += RWSEM_FLAG_WAITERS;
  }
  list_add_tail(&me.link, &sem->waiters);
  long count = atomic_long_add_return(adjustment, &sem->count);
  if (!(count & RWSEM_LOCK_MASK) ||
      (!(count & RWSEM_WRITER_LOCKED) && (adjustment & RWSEM_FLAG_WAITERS)))
    rwsem_select_wakeups(sem, RWSEM_WAKE_ANY, &wake);
  local_irq_enable();
  wake_queue_run(&wake);

  for (;;) {
    set_current_state(state);
    if (!smp_load_acquire(&me.task)) break;
    if (signal_pending_state(state, cur)) {
      local_irq_disable();
      if (me.task) {
        list_del(&me.link);
        if (list_empty(&sem->waiters))
          atomic_long_andnot(RWSEM_FLAG_WAITERS | RWSEM_FLAG_HANDOFF, &sem->count);
        local_irq_enable();
        __set_current_state(TASK_RUNNING);
        return -EINTR;
      }
      // Granted meanwhile: the grant wins over the signal.
      local_irq_enable();
      break;
    }
    schedule();
  }
  __set_current_state(TASK_RUNNING);
  return 0;
}

static inline int down_read_common(struct rwsem *sem, long state) {
  long count = atomic_long_add_return(RWSEM_READER_BIAS, &sem->count);
  if (unlikely(count < 0)) reader_overflow(sem);
  if (unlikely(count & RWSEM_READ_FAILED_MASK)) return rwsem_read_wait(sem, state);
  set_reader_owned(sem);
  return 0;
}

void __sched down_read(struct rwsem *sem) { (void)down_read_common(sem, TASK_UNINTERRUPTIBLE); }
int __sched down_read_interruptible(struct rwsem *sem) { return down_read_common(sem, TASK_INTERRUPTIBLE); }
int __sched down_read_killable(struct rwsem *sem) { return down_read_common(sem, TASK_KILLABLE); }

int down_read_trylock(struct rwsem *sem) {
  long count = atomic_long_read(&sem->count);
  while (!(count & RWSEM_READ_FAILED_MASK)) {
    if (atomic_long_try_cmpxchg(&sem->count, &count, count + RWSEM_READER_BIAS)) {
      set_reader_owned(sem);
      return 1;
    }
  }
  return 0;
}

void up_read(struct rwsem *sem) {
  long count = atomic_long_add_return(-RWSEM_READER_BIAS, &sem->count);
  // The last reader leaves with waiters queued and no writer in: wake them.
  if (unlikely((count & (RWSEM_LOCK_MASK | RWSEM_FLAG_WAITERS)) == RWSEM_FLAG_WAITERS)) rwsem_wake_queued(sem);
}

// ---- writers -------------------------------------------------------------------------

enum class writer_position { not_first, first, handoff };

// One attempt for a queued writer, interrupts off.  A writer at the hand-off
// position that finds the lock busy sets the hand-off bit instead; either
// way a busy lock (held by readers or by another writer) is not taken.
static bool rwsem_try_write_lock(struct rwsem *sem, writer_position pos) {
  long count = atomic_long_read(&sem->count);
  long next;
  do {
    bool handoff_set = count & RWSEM_FLAG_HANDOFF;
    if (handoff_set && pos == writer_position::not_first) return false;
    if (count & RWSEM_LOCK_MASK) {
      if (handoff_set || pos != writer_position::handoff) return false;
      next = count | RWSEM_FLAG_HANDOFF;
    } else {
      next = (count | RWSEM_WRITER_LOCKED) & ~RWSEM_FLAG_HANDOFF;
      if (list_is_singular(&sem->waiters)) next &= ~RWSEM_FLAG_WAITERS;
    }
  } while (!atomic_long_try_cmpxchg(&sem->count, &count, next));
  if (count & RWSEM_LOCK_MASK) return false;
  set_writer_owned(sem);
  return true;
}

// A real-time task (priority below 100) asks for hand-off at once.
static inline bool task_is_realtime(const struct task_struct *t) { return t->active_prio < 100; }

int __sched rwsem_write_wait(struct rwsem *sem, long state) {
  struct task_struct *cur = current_task;
  struct rwsem_wait_entry me;
  me.task = cur;
  me.kind = RWSEM_WAITING_WRITER;
  me.handoff_deadline = jiffies + 1;
  me.last_owner = 0;
  bool nonspin = atomic_long_read(&sem->owner) & (long)(RWSEM_OWNER_RD_NONSPIN | RWSEM_OWNER_WR_NONSPIN);

  DEFINE_WAKE_QUEUE(wake);
  local_irq_disable();
  writer_position pos = list_empty(&sem->waiters) ? writer_position::first : writer_position::not_first;
  list_add_tail(&me.link, &sem->waiters);
  if (pos == writer_position::not_first) {
    long count = atomic_long_read(&sem->count);
    // Nothing holds it for writing: let in whoever is ahead.
    if (!(count & RWSEM_WRITER_LOCKED)) {
      rwsem_select_wakeups(sem, (count & RWSEM_READER_MASK) ? RWSEM_WAKE_READERS : RWSEM_WAKE_ANY, &wake);
      if (wake.first != WAKE_QUEUE_TAIL) {
        local_irq_enable();
        wake_queue_run(&wake);
        local_irq_disable();
      }
    }
  } else {
    atomic_long_or(RWSEM_FLAG_WAITERS, &sem->count);
  }

  set_current_state(state);
  while (!rwsem_try_write_lock(sem, pos)) {
    local_irq_enable();
    for (;;) {
      if (signal_pending_state(state, cur)) goto interrupted;
      schedule();
      set_current_state(state);
      if (pos == writer_position::handoff) break;
      if (pos == writer_position::not_first && first_waiter(sem) == &me) pos = writer_position::first;
      if (!(atomic_long_read(&sem->count) & RWSEM_LOCK_MASK)) break;
      if (pos == writer_position::first && (task_is_realtime(cur) || time_after(jiffies, me.handoff_deadline))) {
        pos = writer_position::handoff;
        break;
      }
    }
    local_irq_disable();
  }
  __set_current_state(TASK_RUNNING);
  list_del(&me.link);
  if (nonspin) atomic_long_or((long)RWSEM_OWNER_RD_NONSPIN, &sem->owner);
  local_irq_enable();
  return 0;

interrupted:
  __set_current_state(TASK_RUNNING);
  local_irq_disable();
  list_del(&me.link);
  if (pos == writer_position::handoff) atomic_long_andnot(RWSEM_FLAG_HANDOFF, &sem->count);
  if (list_empty(&sem->waiters))
    atomic_long_andnot(RWSEM_FLAG_WAITERS, &sem->count);
  else
    rwsem_select_wakeups(sem, RWSEM_WAKE_ANY, &wake);
  local_irq_enable();
  wake_queue_run(&wake);
  return -EINTR;
}

static inline bool write_fast(struct rwsem *sem) {
  long zero = 0;
  if (!atomic_long_try_cmpxchg(&sem->count, &zero, RWSEM_WRITER_LOCKED)) return false;
  set_writer_owned(sem);
  return true;
}

void __sched down_write(struct rwsem *sem) {
  if (!write_fast(sem)) (void)rwsem_write_wait(sem, TASK_UNINTERRUPTIBLE);
}

int __sched down_write_killable(struct rwsem *sem) { return write_fast(sem) ? 0 : rwsem_write_wait(sem, TASK_KILLABLE); }

int down_write_trylock(struct rwsem *sem) { return write_fast(sem) ? 1 : 0; }

void up_write(struct rwsem *sem) {
  atomic_long_set(&sem->owner, 0);
  long old = atomic_long_fetch_add(-RWSEM_WRITER_LOCKED, &sem->count);
  if (unlikely(old & RWSEM_FLAG_WAITERS)) rwsem_wake_queued(sem);
}

void downgrade_write(struct rwsem *sem) {
  long old = atomic_long_fetch_add(RWSEM_READER_BIAS - RWSEM_WRITER_LOCKED, &sem->count);
  set_reader_owned(sem);
  if (old & RWSEM_FLAG_WAITERS) {
    DEFINE_WAKE_QUEUE(wake);
    unsigned long flags;
    local_irq_save(flags);
    if (!list_empty(&sem->waiters)) rwsem_select_wakeups(sem, RWSEM_WAKE_READ_OWNED, &wake);
    local_irq_restore(flags);
    wake_queue_run(&wake);
  }
}
