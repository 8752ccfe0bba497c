// The line-discipline semaphore: readers and writers with time-outs,
// writers preferred over new readers, and readers granted in one batch.
#include "nolvo/tty.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"

namespace {

struct ldsem_waiter {
  struct list_head list;
  struct task_struct *task;
};

// Grants every queued reader at once: each turns its wait bias into an
// active bias.  A writer that got in meanwhile makes the grant wait.
void grant_readers(struct ld_semaphore *sem) {
  int adjust = sem->queued_readers * (LDSEM_ACTIVE_BIAS - LDSEM_WAIT_BIAS);
  int count = atomic_add_return(adjust, &sem->count);
  if (count <= 0) {
    atomic_add(-adjust, &sem->count);
    return;
  }
  struct ldsem_waiter *w, *next;
  list_for_each_entry_safe(w, next, &sem->read_wait, list) {
    struct task_struct *task = w->task;
    smp_store_release(&w->task, (struct task_struct *)nullptr);
    wake_up_process(task);
    task_ref_put(task);
  }
  INIT_LIST_HEAD(&sem->read_wait);
  sem->queued_readers = 0;
}

// Under the wait lock: the first writer takes the lock in its own loop;
// without writers the readers are granted.
void wake_locked(struct ld_semaphore *sem) {
  if (!list_empty(&sem->write_wait)) {
    auto *w = list_first_entry(&sem->write_wait, struct ldsem_waiter, list);
    wake_up_process(w->task);
  } else if (!list_empty(&sem->read_wait)) {
    grant_readers(sem);
  }
}

void wake(struct ld_semaphore *sem) {
  unsigned long flags;
  spin_lock_irqsave(&sem->wait_lock, flags);
  wake_locked(sem);
  spin_unlock_irqrestore(&sem->wait_lock, flags);
}

int down_read_slow(struct ld_semaphore *sem, int count, long timeout) {
  struct ldsem_waiter waiter;
  unsigned long flags;
  spin_lock_irqsave(&sem->wait_lock, flags);
  // Turn the read bias into a wait bias, unless the lock came free.
  do {
    if (count > 0) {
      spin_unlock_irqrestore(&sem->wait_lock, flags);
      return 1;
    }
  } while (!atomic_try_cmpxchg(&sem->count, &count, count + LDSEM_WAIT_BIAS - LDSEM_ACTIVE_BIAS));
  count += LDSEM_WAIT_BIAS - LDSEM_ACTIVE_BIAS;  // the count as it now stands
  list_add_tail(&waiter.list, &sem->read_wait);
  sem->queued_readers++;
  waiter.task = current_task;
  task_ref_get(current_task);
  if ((count & LDSEM_ACTIVE_MASK) == 0) wake_locked(sem);
  spin_unlock_irqrestore(&sem->wait_lock, flags);

  for (;;) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    if (!smp_load_acquire(&waiter.task) || !timeout) break;
    timeout = schedule_timeout(timeout);
  }
  __set_current_state(TASK_RUNNING);
  if (!smp_load_acquire(&waiter.task)) return 1;

  spin_lock_irqsave(&sem->wait_lock, flags);
  if (!waiter.task) {  // granted as the time ran out
    spin_unlock_irqrestore(&sem->wait_lock, flags);
    return 1;
  }
  atomic_add(-LDSEM_WAIT_BIAS, &sem->count);
  sem->queued_readers--;
  list_del(&waiter.list);
  spin_unlock_irqrestore(&sem->wait_lock, flags);
  task_ref_put(current_task);
  return 0;
}

// The writer adds the active bias and keeps it when it is the only holder.
bool write_try(struct ld_semaphore *sem) {
  int count = atomic_add_return(LDSEM_ACTIVE_BIAS, &sem->count);
  if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS) return true;
  atomic_add(-LDSEM_ACTIVE_BIAS, &sem->count);
  return false;
}

int down_write_slow(struct ld_semaphore *sem, int count, long timeout) {
  struct ldsem_waiter waiter;
  unsigned long flags;
  spin_lock_irqsave(&sem->wait_lock, flags);
  // Keep only the wait bias as this writer's mark, unless it holds the lock.
  do {
    if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS) {
      spin_unlock_irqrestore(&sem->wait_lock, flags);
      return 1;
    }
  } while (!atomic_try_cmpxchg(&sem->count, &count, count - LDSEM_ACTIVE_BIAS));
  list_add_tail(&waiter.list, &sem->write_wait);
  waiter.task = current_task;
  bool locked = false;
  set_current_state(TASK_UNINTERRUPTIBLE);
  while (timeout) {
    spin_unlock_irqrestore(&sem->wait_lock, flags);
    timeout = schedule_timeout(timeout);
    spin_lock_irqsave(&sem->wait_lock, flags);
    set_current_state(TASK_UNINTERRUPTIBLE);
    locked = write_try(sem);
    if (locked) break;
  }
  if (!locked) atomic_add(-LDSEM_WAIT_BIAS, &sem->count);
  list_del(&waiter.list);
  // Readers that gave way to a writer which gave up are let in.
  if (!locked && list_empty(&sem->write_wait) && !list_empty(&sem->read_wait)) grant_readers(sem);
  spin_unlock_irqrestore(&sem->wait_lock, flags);
  __set_current_state(TASK_RUNNING);
  return locked;
}

} // namespace

void ldsem_init(struct ld_semaphore *sem) {
  atomic_set(&sem->count, 0);
  sem->queued_readers = 0;
  INIT_LIST_HEAD(&sem->read_wait);
  INIT_LIST_HEAD(&sem->write_wait);
  spin_lock_init(&sem->wait_lock);
}

int ldsem_down_read(struct ld_semaphore *sem, long timeout) {
  int count = atomic_add_return(LDSEM_READ_BIAS, &sem->count);
  if (count > 0) return 1;
  return down_read_slow(sem, count, timeout);
}

int ldsem_down_write(struct ld_semaphore *sem, long timeout) {
  int count = atomic_add_return(LDSEM_WRITE_BIAS, &sem->count);
  if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS) return 1;
  return down_write_slow(sem, count, timeout);
}

int ldsem_down_read_trylock(struct ld_semaphore *sem) {
  int count = atomic_read(&sem->count);
  while (count >= 0) {
    if (atomic_try_cmpxchg(&sem->count, &count, count + LDSEM_READ_BIAS)) return 1;
  }
  return 0;
}

int ldsem_down_write_trylock(struct ld_semaphore *sem) {
  int count = atomic_read(&sem->count);
  while ((count & LDSEM_ACTIVE_MASK) == 0) {
    if (atomic_try_cmpxchg(&sem->count, &count, count + LDSEM_WRITE_BIAS)) return 1;
  }
  return 0;
}

void ldsem_up_read(struct ld_semaphore *sem) {
  int count = atomic_add_return(-LDSEM_READ_BIAS, &sem->count);
  if (count < 0 && (count & LDSEM_ACTIVE_MASK) == 0) wake(sem);
}

void ldsem_up_write(struct ld_semaphore *sem) {
  int count = atomic_add_return(-LDSEM_WRITE_BIAS, &sem->count);
  if (count < 0) wake(sem);
}
