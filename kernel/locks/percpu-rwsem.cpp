// Per-CPU reader-writer semaphores: the reader slow path, the writer side
// and the queue of tasks that `block` holds off.
#include "nolvo/kernel.h"
#include "nolvo/percpu-rwsem.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/spinlock.h"

// Marks a reader's entry on the waiter queue.
#define PERCPU_RWSEM_READER WQ_FLAG_CUSTOM

int __percpu_init_rwsem(struct percpu_rwsem *sem, const char *name, void *key) {
  sem->reader_count = (unsigned long __percpu *)__alloc_percpu(sizeof(unsigned long), sizeof(unsigned long));
  if (!sem->reader_count) return -ENOMEM;
  rcu_sync_init_state(&sem->rss);
  rcuwait_init(&sem->writer_slot);
  __init_waitqueue_head(&sem->waiters, name, key);
  atomic_set(&sem->block, 0);
  return 0;
}

void percpu_free_rwsem(struct percpu_rwsem *sem) {
  if (!sem->reader_count) return;
  rcu_sync_teardown(&sem->rss);
  free_percpu(sem->reader_count);
  sem->reader_count = nullptr;
}

static unsigned long readers_inside(struct percpu_rwsem *sem) {
  unsigned long sum = 0;
  int cpu;
  for_each_possible_cpu(cpu) sum += *per_cpu_ptr(sem->reader_count, cpu);
  return sum;
}

static bool try_read(struct percpu_rwsem *sem) {
  this_cpu_add_ulong(sem->reader_count, 1);
  if (likely(!atomic_read(&sem->block))) return true;
  // A writer is in or on its way: step back out and let it see that.
  this_cpu_sub_ulong(sem->reader_count, 1);
  rcuwait_wake_up(&sem->writer_slot);
  return false;
}

static bool try_write(struct percpu_rwsem *sem) {
  return !atomic_read(&sem->block) && !atomic_xchg(&sem->block, 1);
}

static inline bool try_take(struct percpu_rwsem *sem, bool reader) { return reader ? try_read(sem) : try_write(sem); }

// Wakes a queued task only after taking the lock on its behalf; a failure
// stops the walk with the task still queued.  Readers let the walk go on,
// a writer ends it.
static int percpu_rwsem_waker(struct wait_entry *entry, unsigned int mode, int wake_flags, void *key) {
  bool reader = entry->flags & PERCPU_RWSEM_READER;
  struct percpu_rwsem *sem = (struct percpu_rwsem *)key;
  if (!try_take(sem, reader)) return 1;
  struct task_struct *task = (struct task_struct *)entry->waiter;
  task_ref_get(task);
  list_del_init(&entry->link);
  smp_store_release(&entry->waiter, (void *)nullptr);
  wake_up_process(task);
  task_ref_put(task);
  return reader ? 0 : 1;
}

static void __sched percpu_rwsem_sleep(struct percpu_rwsem *sem, bool reader) {
  struct wait_entry entry;
  bool queued = false;
  unsigned long flags;
  local_irq_save(flags);
  if (!try_take(sem, reader)) {
    init_waitqueue_func_entry(&entry, percpu_rwsem_waker, current_task);
    entry.flags = WQ_FLAG_EXCLUSIVE | (reader ? PERCPU_RWSEM_READER : 0);
    list_add_tail(&entry.link, &sem->waiters.head);
    queued = true;
  }
  local_irq_restore(flags);
  if (!queued) return;
  for (;;) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    if (!smp_load_acquire(&entry.waiter)) break;
    schedule();
  }
  __set_current_state(TASK_RUNNING);
}

bool __sched __percpu_down_read(struct percpu_rwsem *sem, bool try_only) {
  if (likely(try_read(sem))) return true;
  if (try_only) return false;
  percpu_rwsem_sleep(sem, true);
  return true;
}

void __sched percpu_down_write(struct percpu_rwsem *sem) {
  // From here on new readers take the slow path and see `block`.
  rcu_sync_enter_state(&sem->rss);
  if (!try_write(sem)) percpu_rwsem_sleep(sem, false);
  // Readers already inside leave through the slow path and wake this slot.
  rcuwait_wait_event(&sem->writer_slot, readers_inside(sem) == 0, TASK_UNINTERRUPTIBLE);
}

void percpu_up_write(struct percpu_rwsem *sem) {
  smp_store_release(&sem->block.counter, 0);
  __wake_up(&sem->waiters, TASK_NORMAL, 1, sem);
  rcu_sync_exit_state(&sem->rss);
}
