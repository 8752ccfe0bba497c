// Sleeping mutexes.
//
// `owner` holds the owning task's address (tasks are at least 8-byte
// aligned) with three flag bits below it: waiters (the wait list is not
// empty), hand-off (the first waiter wants the lock handed to it at the
// next unlock) and pick-up (the lock was handed to the task in the address
// bits, which has yet to take it).  An uncontended lock or unlock is one
// compare-and-exchange; a contended caller queues at the tail of `waiters`
// and sleeps at once (one processor: nothing to spin for).
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/compiler.h"
#include "nolvo/list.h"

struct task_struct;
struct acquire_context;

#define MUTEX_FLAG_WAITERS 0x01UL
#define MUTEX_FLAG_HANDOFF 0x02UL
#define MUTEX_FLAG_PICKUP 0x04UL
#define MUTEX_FLAGS 0x07UL

// A waiting task's record, on its stack.  Unlinked records carry the list
// poison values.
struct mutex_wait_entry {
  struct list_head link;
  struct task_struct *task;
  struct acquire_context *ctx;  // null for a plain mutex
};

struct mutex {
  atomic_long_t owner;
  struct list_head waiters;  // oldest first (wait/wound mutexes: see ww_mutex.h)
};
static_assert(__builtin_offsetof(struct mutex, owner) == 0 && sizeof(atomic_long_t) == 4);

#define __MUTEX_INITIALIZER(lockname) {ATOMIC_LONG_INIT(0), LIST_HEAD_INIT((lockname).waiters)}
#define DEFINE_MUTEX(lockname) struct mutex lockname = __MUTEX_INITIALIZER(lockname)

// The name and key only name the lock's class.
void __mutex_init(struct mutex *lock, const char *name, void *key);
#define mutex_init(lock) __mutex_init((lock), #lock, nullptr)

static inline struct task_struct *mutex_owner_task(unsigned long owner) {
  return (struct task_struct *)(owner & ~MUTEX_FLAGS);
}
static inline bool mutex_is_locked(const struct mutex *lock) {
  return (atomic_long_read(&lock->owner) & ~MUTEX_FLAGS) != 0;
}

// Sleeps uninterruptibly until the lock is taken.
void mutex_lock(struct mutex *lock);
// 0, or -EINTR when a signal is pending (any signal / the kill signal).
int mutex_lock_interruptible(struct mutex *lock);
int mutex_lock_killable(struct mutex *lock);
// As mutex_lock, the sleep counted as waiting for I/O.
void mutex_lock_io(struct mutex *lock);
// 1 taken, 0 not.
int mutex_trylock(struct mutex *lock);
void mutex_unlock(struct mutex *lock);

// Holds a mutex for the rest of the enclosing block.
class mutex_guard {
 public:
  explicit mutex_guard(struct mutex *lock) : lock_(lock) { mutex_lock(lock_); }
  ~mutex_guard() { mutex_unlock(lock_); }
  mutex_guard(const mutex_guard &) = delete;
  mutex_guard &operator=(const mutex_guard &) = delete;

 private:
  struct mutex *lock_;
};
// 2 when the caller owns the lock already; otherwise as mutex_trylock.
int mutex_trylock_recursive(struct mutex *lock);
// Decrements *cnt; only when that reaches 0 is it done under the lock,
// and then 1 is returned with the lock held.  0 otherwise, not held.
int atomic_dec_and_mutex_lock(atomic_t *cnt, struct mutex *lock);

// The slow paths behind the one-instruction fast paths.
int mutex_lock_slow(struct mutex *lock, long state);
void mutex_unlock_slow(struct mutex *lock);
