// Priority-inheriting mutexes.
//
// An rt_mutex is a sleeping lock whose owner runs at least at the priority
// of the best task waiting for it, transitively along chains of owners that
// are themselves blocked.  Waiters (`pi_waiter`, on the waiting task's
// stack) sit in the lock's tree in priority order, equal ones in arrival
// order; the lock's best waiter also sits in the owner's `owned_lock_waiters`
// tree, whose leftmost entry lends the owner its priority.
//
// `owner` is the owning task's address with bit 0 set while waiters exist
// (every unlock and trylock then takes the slow path).  Bit 0 alone means
// "ownerless, waiters exist": the lock is being handed to its best waiter,
// which takes it itself when it runs.  All tree and priority changes happen
// with interrupts disabled (one processor); the owner word changes
// otherwise only by compare-and-exchange.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/rbtree.h"
#include "nolvo/types.h"

struct task_struct;
struct wake_queue_list;
struct hrtimer_sleep_rec;

#define RT_MUTEX_HAS_WAITERS 1ul

struct rt_mutex {
  struct rb_tree_root_cached waiters;  // of pi_waiter, best (leftmost) cached
  unsigned long owner;                 // task | RT_MUTEX_HAS_WAITERS
};
static_assert(sizeof(unsigned long) == 4);

#define RT_MUTEX_INITIALIZER {RB_ROOT_CACHED, 0}
#define DEFINE_RT_MUTEX(name) struct rt_mutex name = RT_MUTEX_INITIALIZER

// A task queued on a lock.  Its two nodes are cleared while it is in no tree.
struct pi_waiter {
  struct rb_tree_node tree_node;     // in lock->waiters
  struct rb_tree_node pi_tree_node;  // in the owner's owned_lock_waiters
  struct task_struct *task;
  struct rt_mutex *lock;
  int prio;      // the task's priority when queued or requeued (lower is better)
  u64 deadline;  // the task's deadline, compared only when prio is negative
};

// Chain-walk modes: minimal propagates priority only, full also detects deadlocks.
enum class rt_chain_walk : int { minimal = 0, full = 1 };

// The longest chain walk, in steps ("kernel/max_lock_depth").
extern int max_lock_depth;

void __rt_mutex_init(struct rt_mutex *lock);
static inline void rt_mutex_init(struct rt_mutex *lock) { __rt_mutex_init(lock); }
void pi_waiter_init(struct pi_waiter *waiter);

static inline struct task_struct *rt_mutex_owner(const struct rt_mutex *lock) {
  return (struct task_struct *)(READ_ONCE(lock->owner) & ~RT_MUTEX_HAS_WAITERS);
}
static inline bool rt_mutex_is_locked(const struct rt_mutex *lock) { return rt_mutex_owner(lock) != nullptr; }
static inline bool rt_mutex_has_waiters(const struct rt_mutex *lock) {
  return !RB_EMPTY_ROOT(&lock->waiters.root);
}
// The best waiter, or null.
static inline struct pi_waiter *rt_mutex_top_waiter(const struct rt_mutex *lock) {
  return rb_entry_safe(lock->waiters.leftmost, struct pi_waiter, tree_node);
}
// The best waiter's task, or null.
struct task_struct *rt_mutex_top_waiter_task(const struct rt_mutex *lock);

// ---- lock and unlock -----------------------------------------------------------------

// Sleeps uninterruptibly until the lock is taken.
void rt_mutex_lock(struct rt_mutex *lock);
// 0, or -EINTR when a signal is pending.
int rt_mutex_lock_interruptible(struct rt_mutex *lock);
// As interruptible, with an absolute timeout on the sleeper (or none): 0,
// -EINTR or -ETIMEDOUT (also when both happened).
int rt_mutex_timed_lock(struct rt_mutex *lock, struct hrtimer_sleep_rec *timeout);
// 1 taken, 0 not; refused (0, with a warning) from interrupt or softirq context.
int rt_mutex_trylock(struct rt_mutex *lock);
void rt_mutex_unlock(struct rt_mutex *lock);
// Warns when the lock is still owned.
void rt_mutex_destroy(struct rt_mutex *lock);

// The sleeping side: sleep state 0x1 or 0x2; 0, -EINTR, -ETIMEDOUT or,
// in full mode, -EDEADLK.
int rt_mutex_lock_slow(struct rt_mutex *lock, long state, struct hrtimer_sleep_rec *timeout,
                       rt_chain_walk mode);

// ---- the priority-inheriting futex's helpers ------------------------------------------

// A lock born owned by `task` (a futex word's owner found in user memory).
void rt_mutex_init_owned_by(struct rt_mutex *lock, struct task_struct *task);
// Drops that ownership without waking anyone: owner 0 (bit 0 if waiters remain).
void rt_mutex_release_owned_by(struct rt_mutex *lock);

// Queues `waiter` for `task` (interrupts off): 1 when the task took the
// lock at once, 0 queued, -EDEADLK (full walk).  A failure while the lock
// has no owner counts as queued.
int rt_mutex_proxy_start_core(struct rt_mutex *lock, struct pi_waiter *waiter, struct task_struct *task);
// The same with interrupts handled; any non-zero result leaves no waiter queued.
int rt_mutex_proxy_start(struct rt_mutex *lock, struct pi_waiter *waiter, struct task_struct *task);
// The queued current task sleeps interruptibly until it owns the lock: 0,
// -EINTR or -ETIMEDOUT (the caller started the timer, if any).
int rt_mutex_proxy_wait(struct rt_mutex *lock, struct hrtimer_sleep_rec *timeout, struct pi_waiter *waiter);
// After a failed proxy wait: takes the lock if it can; else dequeues the
// waiter and returns true.  False when the current task owns the lock.
bool rt_mutex_proxy_cleanup(struct rt_mutex *lock, struct pi_waiter *waiter);

// 1 when the current task took a free lock (waiters permitting), 0 when not.
int rt_mutex_try_for_futex(struct rt_mutex *lock);
// The same with interrupts already off.
int rt_mutex_trylock_held(struct rt_mutex *lock);
// The owner lets go: no waiters, owner 0; else the best waiter is woken to take it.
void rt_mutex_release_for_futex(struct rt_mutex *lock);
// The same with interrupts off and the wake-up left to the caller: 1 when
// a waiter was queued on `wake`, 0 when the lock was simply freed.
int rt_mutex_unlock_prepare(struct rt_mutex *lock, struct wake_queue_list *wake);

// ---- the parts below the entry points (interrupts off) --------------------------------

// 1 when `task` now owns the lock; `waiter` is its queued waiter or null.
int rt_mutex_try_take(struct rt_mutex *lock, struct task_struct *task, struct pi_waiter *waiter);
// Queues `waiter` for `task`, boosts the owner and walks the chain: 0 or -EDEADLK.
int rt_mutex_block_task(struct rt_mutex *lock, struct pi_waiter *waiter, struct task_struct *task,
                        rt_chain_walk mode);
// Dequeues a waiter that gave up (nothing when it is not queued) and
// readjusts the owner's priority.
void rt_mutex_remove_waiter(struct rt_mutex *lock, struct pi_waiter *waiter);
// The current owner hands the lock to its best waiter, queued on `wake`.
void rt_mutex_wake_top_waiter(struct wake_queue_list *wake, struct rt_mutex *lock);

// A task's priority changed: a blocked task is requeued and its chain walked.
void pi_task_priority_changed(struct task_struct *task);
