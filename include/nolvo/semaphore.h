// Counting semaphores: `count` units; a task that finds none queues at the
// tail of `waiters` and sleeps.  `up` with a waiter present hands its unit
// straight to the oldest waiter (count stays as it is), so no newcomer can
// take it in between.  Interrupts disabled serve as the lock; interrupt
// code may call down_trylock and up.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/list.h"
#include "nolvo/types.h"

struct task_struct;

struct semaphore_wait_entry {
  struct list_head link;
  struct task_struct *task;
  u8 granted;  // set by up() when it handed its unit to this waiter
};

struct semaphore {
  unsigned int count;
  struct list_head waiters;  // oldest first
};

#define __SEMAPHORE_INITIALIZER(name, n) {(n), LIST_HEAD_INIT((name).waiters)}
#define DEFINE_SEMAPHORE(name, n) struct semaphore name = __SEMAPHORE_INITIALIZER(name, n)

static inline void sema_init(struct semaphore *sem, unsigned int count) {
  sem->count = count;
  INIT_LIST_HEAD(&sem->waiters);
}

void down(struct semaphore *sem);
// 0, or -EINTR when a signal is pending (any signal / the kill signal).
int down_interruptible(struct semaphore *sem);
int down_killable(struct semaphore *sem);
// 0, or -ETIME when `ticks` passed without a unit (the wait ignores signals).
int down_timeout(struct semaphore *sem, long ticks);
// 0 when a unit was taken, 1 when none was free (the opposite sense of mutex_trylock).
int down_trylock(struct semaphore *sem);
void up(struct semaphore *sem);

// The slow paths: called with interrupts disabled when no unit is free.
int semaphore_wait(struct semaphore *sem, long state, long ticks);
void semaphore_wake_first(struct semaphore *sem);
