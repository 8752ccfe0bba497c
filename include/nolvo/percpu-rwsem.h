// Per-CPU reader-writer semaphores: readers pay one per-CPU increment while
// no writer has come since the last grace period.  A writer turns the
// reader switch on (sending readers to the slow path), sets `block` and
// waits in its slot until the readers already inside have left.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/percpu.h"
#include "nolvo/rcu_sync.h"
#include "nolvo/rcuwait.h"
#include "nolvo/wait.h"

struct percpu_rwsem {
  struct rcu_sync_state rss;
  unsigned long __percpu *reader_count;
  struct rcuwait writer_slot;
  struct wait_queue_head waiters;  // readers and writers blocked by `block`
  atomic_t block;                  // 1 while a writer holds or takes the lock
};

// 0 or -ENOMEM.  The name and key only name the lock's class.
int __percpu_init_rwsem(struct percpu_rwsem *sem, const char *name, void *key);
#define percpu_init_rwsem(sem) __percpu_init_rwsem((sem), #sem, nullptr)
void percpu_free_rwsem(struct percpu_rwsem *sem);

// The reader slow path: true when taken (always, unless `try`).
bool __percpu_down_read(struct percpu_rwsem *sem, bool try_only);

static inline void percpu_down_read(struct percpu_rwsem *sem) {
  if (likely(rcu_sync_is_idle(&sem->rss)))
    this_cpu_add_ulong(sem->reader_count, 1);
  else
    __percpu_down_read(sem, false);
}

static inline bool percpu_down_read_trylock(struct percpu_rwsem *sem) {
  if (likely(rcu_sync_is_idle(&sem->rss))) {
    this_cpu_add_ulong(sem->reader_count, 1);
    return true;
  }
  return __percpu_down_read(sem, true);
}

static inline void percpu_up_read(struct percpu_rwsem *sem) {
  if (likely(rcu_sync_is_idle(&sem->rss))) {
    this_cpu_sub_ulong(sem->reader_count, 1);
  } else {
    this_cpu_sub_ulong(sem->reader_count, 1);
    rcuwait_wake_up(&sem->writer_slot);
  }
}

void percpu_down_write(struct percpu_rwsem *sem);
void percpu_up_write(struct percpu_rwsem *sem);
