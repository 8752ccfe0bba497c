// Counting semaphores: the fast paths and the waiting and hand-over slow
// paths, all with interrupts disabled.
#include "nolvo/kernel.h"
#include "nolvo/sched.h"
#include "nolvo/semaphore.h"
#include "nolvo/spinlock.h"

// The record lives on the waiter's stack; whoever ends the wait unlinks it
// (the releaser when it grants, the waiter otherwise) before it goes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
int __sched semaphore_wait(struct semaphore *sem, long state, long ticks) {
  struct task_struct *cur = current_task;
  struct semaphore_wait_entry me;
  me.task = cur;
  me.granted = 0;
  list_add_tail(&me.link, &sem->waiters);
  for (;;) {
    if (signal_pending_state(state, cur)) {
      list_del(&me.link);
      return -EINTR;
    }
    if (ticks <= 0) {
      list_del(&me.link);
      return -ETIME;
    }
    __set_current_state(state);
    local_irq_enable();
    ticks = schedule_timeout(ticks);
    local_irq_disable();
    // The releaser unlinked the record when it handed the unit over.
    if (READ_ONCE(me.granted)) return 0;
  }
}
#pragma GCC diagnostic pop

void semaphore_wake_first(struct semaphore *sem) {
  struct semaphore_wait_entry *w = list_first_entry(&sem->waiters, struct semaphore_wait_entry, link);
  list_del(&w->link);
  WRITE_ONCE(w->granted, 1);
  wake_up_process(w->task);
}

static int __sched down_common(struct semaphore *sem, long state, long ticks) {
  unsigned long flags;
  int ret = 0;
  local_irq_save(flags);
  if (likely(sem->count > 0))
    sem->count--;
  else
    ret = semaphore_wait(sem, state, ticks);
  local_irq_restore(flags);
  return ret;
}

void __sched down(struct semaphore *sem) { (void)down_common(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); }

int __sched down_interruptible(struct semaphore *sem) {
  return down_common(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

int __sched down_killable(struct semaphore *sem) { return down_common(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT); }

int __sched down_timeout(struct semaphore *sem, long ticks) { return down_common(sem, TASK_UNINTERRUPTIBLE, ticks); }

int down_trylock(struct semaphore *sem) {
  unsigned long flags;
  local_irq_save(flags);
  bool taken = sem->count > 0;
  if (taken) sem->count--;
  local_irq_restore(flags);
  return taken ? 0 : 1;
}

void up(struct semaphore *sem) {
  unsigned long flags;
  local_irq_save(flags);
  if (likely(list_empty(&sem->waiters)))
    sem->count++;
  else
    semaphore_wake_first(sem);
  local_irq_restore(flags);
}
