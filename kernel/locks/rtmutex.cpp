// Priority-inheriting mutexes: the waiter trees, taking and handing over
// the lock, the priority chain walk, the sleeping slow path, the entry
// points and the proxy operations of priority-inheriting futexes.
#include "nolvo/rtmutex.h"
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/hrtimer.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/softirq.h"
#include "nolvo/sched/task.h"

// Lends the priority of a mutex's best waiter to its owner and carries the change along a chain of
// owners that are blocked themselves. The lock word holds the owner's task pointer plus a
// has-waiters bit: while the bit is clear, lock and unlock can be one compare-and-exchange;
// otherwise they take a slow path with interrupts off. There, rt_mutex_try_take is tried first,
// rt_mutex_block_task queues and boosts, and the sleep loop retries after each wake-up. Unlock
// leaves the lock ownerless and wakes the best waiter, which completes the take itself. Futex
// callers use the same steps split into start, wait and cleanup.
int max_lock_depth = 1024;

void __rt_mutex_init(struct rt_mutex *lock) {
  lock->waiters = RB_ROOT_CACHED;
  WRITE_ONCE(lock->owner, 0ul);
}

// Must run before the waiter is first used: rt_mutex_remove_waiter tells a queued waiter from an
// unqueued one by whether tree_node is cleared.
void pi_waiter_init(struct pi_waiter *w) {
  RB_CLEAR_NODE(&w->tree_node);
  RB_CLEAR_NODE(&w->pi_tree_node);
  w->task = nullptr;
  w->lock = nullptr;
  w->prio = 0;
  w->deadline = 0;
}

// ---- order and trees -----------------------------------------------------------------

// A waiter's deadline orders it among waiters of the deadline priority.
static inline u64 task_deadline(const struct task_struct *t) { return t->dl.abs_deadline; }

// A lower number is better, so 10 goes before 20. Deadlines count only between equal negative
// priorities; two entries at 50 are equal whatever their deadlines.
static inline bool order_less(int prio_a, u64 dl_a, int prio_b, u64 dl_b) {
  if (prio_a != prio_b) return prio_a < prio_b;
  // The signed difference keeps the order right when the clock value wraps: a deadline 10 below
  // the 64-bit limit against one of 5 gives -15, so it still counts as earlier.
  return prio_a < 0 && (s64)(dl_a - dl_b) < 0;
}
static inline bool waiter_less(const struct pi_waiter *a, const struct pi_waiter *b) {
  return order_less(a->prio, a->deadline, b->prio, b->deadline);
}
// Compares the key the waiter was queued under with the task's present one. A mismatch means the
// waiter's place in the tree is stale and needs a requeue.
static inline bool waiter_equals_task(const struct pi_waiter *w, const struct task_struct *t) {
  return w->prio == t->active_prio && (w->prio >= 0 || w->deadline == task_deadline(t));
}

// The waiter of a node of the lock's tree (pi false) or of an owner's tree (pi true).
static inline struct pi_waiter *node_waiter(struct rb_tree_node *n, bool pi) {
  return pi ? rb_entry(n, struct pi_waiter, pi_tree_node) : rb_entry(n, struct pi_waiter, tree_node);
}

// Inserts after every waiter that is not worse, so equal ones keep arrival order.
static void tree_insert(struct rb_tree_root_cached *root, struct pi_waiter *w, bool pi) {
  struct rb_tree_node *node = pi ? &w->pi_tree_node : &w->tree_node;
  struct rb_tree_node **link = &root->root.node, *parent = nullptr;
  bool leftmost = true;
  while (*link) {
    parent = *link;
    if (waiter_less(w, node_waiter(parent, pi))) {
      link = &parent->left;
    } else {
      link = &parent->right;
      // One step to the right means some waiter goes ahead, so the new node cannot be the
      // leftmost.
      leftmost = false;
    }
  }
  rb_link_node(node, parent, link);
  rb_insert_color(node, &root->root);
  if (leftmost) root->leftmost = node;
}

static void tree_erase(struct rb_tree_root_cached *root, struct rb_tree_node *node) {
  // The successor has to be found while the node is still linked; after the erase rb_next could
  // not reach it.
  if (root->leftmost == node) root->leftmost = rb_next(node);
  rb_erase(node, &root->root);
  // Leaves the node recognisable as unqueued for the RB_EMPTY_NODE test in rt_mutex_remove_waiter.
  RB_CLEAR_NODE(node);
}

static inline void lock_tree_insert(struct rt_mutex *lock, struct pi_waiter *w) {
  tree_insert(&lock->waiters, w, false);
}
static inline void lock_tree_erase(struct rt_mutex *lock, struct pi_waiter *w) {
  tree_erase(&lock->waiters, &w->tree_node);
}
// An owner's tree holds just the best waiter of each contended lock it owns, not every waiter.
// Whenever a lock's best waiter changes, the old one must be erased here and the new one inserted.
static inline void pi_tree_insert(struct task_struct *t, struct pi_waiter *w) {
  tree_insert(&t->owned_lock_waiters, w, true);
}
static inline void pi_tree_erase(struct task_struct *t, struct pi_waiter *w) {
  tree_erase(&t->owned_lock_waiters, &w->pi_tree_node);
}
static inline struct pi_waiter *task_top_pi_waiter(const struct task_struct *t) {
  return rb_entry_safe(t->owned_lock_waiters.leftmost, struct pi_waiter, pi_tree_node);
}

// The task runs at the priority of its best waiter, or its own.
static void owner_priority_update(struct task_struct *t) {
  struct pi_waiter *top = task_top_pi_waiter(t);
  rt_mutex_priority_set(t, top ? top->task : nullptr);
}

// Gives the next link of the chain, or null if the task is not blocked on an rt_mutex and the
// chain ends with it.
static inline struct rt_mutex *task_blocked_lock(const struct task_struct *t) {
  return t->blocked_on_waiter ? t->blocked_on_waiter->lock : nullptr;
}

// A set bit makes the compare-and-exchange in the fast paths fail, which sends an unlocking owner
// to the slow path, where it sees the tree.
static inline void set_has_waiters(struct rt_mutex *lock) { WRITE_ONCE(lock->owner, lock->owner | RT_MUTEX_HAS_WAITERS); }

// The has-waiters bit goes once the last waiter has gone.
static inline void clear_has_waiters_if_empty(struct rt_mutex *lock) {
  if (!rt_mutex_has_waiters(lock) && (lock->owner & RT_MUTEX_HAS_WAITERS))
    WRITE_ONCE(lock->owner, lock->owner & ~RT_MUTEX_HAS_WAITERS);
}

struct task_struct *rt_mutex_top_waiter_task(const struct rt_mutex *lock) {
  struct pi_waiter *w = rt_mutex_top_waiter(lock);
  return w ? w->task : nullptr;
}

// ---- the chain walk ------------------------------------------------------------------

static int last_depth_reported;

// Walks from `task` (a reference held, dropped here) along the locks it is
// blocked on, requeueing its waiter with its current priority and passing
// the change on to each owner.  Each step runs with interrupts off and
// revalidates what the previous step saw.
static int pi_chain_adjust(struct task_struct *task, rt_chain_walk mode, struct rt_mutex *orig_lock,
                           struct rt_mutex *next_lock, struct pi_waiter *orig_waiter, struct task_struct *top_task) {
  // In full mode the walk goes on even where no priority changes, since a deadlock may lie further
  // along. In minimal mode it stops as soon as nothing is left to pass on.
  const bool detect = mode == rt_chain_walk::full;
  struct pi_waiter *top_waiter = orig_waiter;
  int depth = 0;
  unsigned long flags;
  // Example: A at 10 blocks on L1, owned by B at 50, which waits for L2, owned by C at 60. B has
  // already been boosted to 10, so the walk starts at B, requeues its waiter on L2 from 50 to 10,
  // puts it in C's tree and updates C. C is not blocked, so the walk ends.
  for (;;) {
    // With a limit of 1024, the 1025th step gives up and reports the same error as a deadlock. The
    // warning is printed once per value of the limit.
    if (++depth > max_lock_depth) {
      if (last_depth_reported != max_lock_depth) {
        last_depth_reported = max_lock_depth;
        pr_warn("Maximum lock depth %d reached task: %s (%d)\n", max_lock_depth, top_task->comm,
                top_task->thread_id);
      }
      task_ref_put(task);
      return -EDEADLK;
    }
    local_irq_save(flags);
    bool requeue = true;
    struct pi_waiter *waiter = task->blocked_on_waiter;
    // Interrupts were on since the last step, so the task may have stopped waiting, the original
    // lock may have been released, or the task may now wait for a different lock. In each case
    // this walk has nothing left to do.
    if (!waiter || (orig_waiter && !rt_mutex_owner(orig_lock)) || waiter->lock != next_lock) goto out;
    if (top_waiter) {
      if (!task->owned_lock_waiters.leftmost) goto out;
      // Another waiter is now the task's best one, so the change being carried no longer decides
      // its priority. Only deadlock detection has a reason to continue, without requeueing.
      if (top_waiter != task_top_pi_waiter(task)) {
        if (!detect) goto out;
        requeue = false;
      }
    }
    if (waiter_equals_task(waiter, task)) {
      if (!detect) goto out;
      requeue = false;
    }
    {
      struct rt_mutex *lock = waiter->lock;
      // The chain has come back to its start. Example: A owns L2 and blocks on L1, whose owner B
      // waits for L2; the step for B finds L2 owned by A, the top task.
      if (lock == orig_lock || rt_mutex_owner(lock) == top_task) {
        local_irq_restore(flags);
        task_ref_put(task);
        return -EDEADLK;
      }
      if (!requeue) {
        // The reference moves along with the walk: the old task's is dropped, and the owner's is
        // taken before interrupts come back on.
        task_ref_put(task);
        task = rt_mutex_owner(lock);
        if (!task) {
          local_irq_restore(flags);
          return 0;
        }
        task_ref_get(task);
        next_lock = task_blocked_lock(task);
        top_waiter = rt_mutex_top_waiter(lock);
        if (!next_lock) goto out;
        local_irq_restore(flags);
        continue;
      }
      // Remembered before the requeue, because comparing it with the best waiter afterwards shows
      // whether the owner's tree has to change.
      struct pi_waiter *prerequeue_top = rt_mutex_top_waiter(lock);
      // The key may change only while the waiter is out of the lock's tree; changing it in place
      // would break the sort order.
      lock_tree_erase(lock, waiter);
      waiter->prio = task->active_prio;
      waiter->deadline = task_deadline(task);
      lock_tree_insert(lock, waiter);
      task_ref_put(task);

      if (!rt_mutex_owner(lock)) {
        // Being handed over: the new best waiter is the one to take it.
        if (prerequeue_top != rt_mutex_top_waiter(lock)) wake_up_process(rt_mutex_top_waiter(lock)->task);
        local_irq_restore(flags);
        return 0;
      }
      task = rt_mutex_owner(lock);
      task_ref_get(task);
      // The waiter is now the best, so it replaces the former best in the owner's tree. If it was
      // the best before as well, erasing and reinserting it files it under its new key.
      if (waiter == rt_mutex_top_waiter(lock)) {
        pi_tree_erase(task, prerequeue_top);
        pi_tree_insert(task, waiter);
        owner_priority_update(task);
      } else if (prerequeue_top == waiter) {
        // The waiter was the best and has fallen behind, so the owner now borrows from the new
        // best waiter instead.
        pi_tree_erase(task, waiter);
        waiter = rt_mutex_top_waiter(lock);
        pi_tree_insert(task, waiter);
        owner_priority_update(task);
      }
      next_lock = task_blocked_lock(task);
      top_waiter = rt_mutex_top_waiter(lock);
      // In minimal mode, a waiter that is not the best leaves the owner's priority as it was, so
      // there is nothing to pass on.
      if (!next_lock || (!detect && waiter != top_waiter)) goto out;
      local_irq_restore(flags);
      continue;
    }
  out:
    local_irq_restore(flags);
    task_ref_put(task);
    return 0;
  }
}

// To be called once the task's priority or deadline has changed. If the task is blocked under an
// outdated key, a walk requeues it and adjusts the owners behind it.
void pi_task_priority_changed(struct task_struct *task) {
  unsigned long flags;
  local_irq_save(flags);
  struct pi_waiter *w = task->blocked_on_waiter;
  if (!w || waiter_equals_task(w, task)) {
    local_irq_restore(flags);
    return;
  }
  struct rt_mutex *next_lock = w->lock;
  // Keeps the task alive once interrupts are on again; pi_chain_adjust drops this reference.
  task_ref_get(task);
  local_irq_restore(flags);
  pi_chain_adjust(task, rt_chain_walk::minimal, nullptr, next_lock, nullptr, task);
}

// ---- taking, queueing and handing over (interrupts off) --------------------------------

int rt_mutex_try_take(struct rt_mutex *lock, struct task_struct *task, struct pi_waiter *waiter) {
  // Set before the owner is looked at, even if nobody waits, so that a failed attempt leaves the
  // bit behind. Callers that do not go on to queue a waiter clear it with
  // clear_has_waiters_if_empty.
  set_has_waiters(lock);
  if (rt_mutex_owner(lock)) return 0;
  if (waiter) {
    // A queued waiter takes the lock only as the best one; any other goes back to sleep.
    if (waiter != rt_mutex_top_waiter(lock)) return 0;
    lock_tree_erase(lock, waiter);
  } else if (rt_mutex_has_waiters(lock)) {
    struct pi_waiter *top = rt_mutex_top_waiter(lock);
    // A newcomer may overtake the queue only if it is strictly better than the best waiter. At
    // equal priority the waiter that came first keeps its turn.
    if (!order_less(task->active_prio, task_deadline(task), top->prio, top->deadline)) return 0;
  } else {
    WRITE_ONCE(lock->owner, (unsigned long)task);
    return 1;
  }
  task->blocked_on_waiter = nullptr;
  // The new owner inherits the best remaining waiter. Its priority is not recomputed, as that
  // waiter was not ahead of it in the order just checked.
  if (rt_mutex_has_waiters(lock)) pi_tree_insert(task, rt_mutex_top_waiter(lock));
  WRITE_ONCE(lock->owner, (unsigned long)task | (rt_mutex_has_waiters(lock) ? RT_MUTEX_HAS_WAITERS : 0));
  return 1;
}

int rt_mutex_block_task(struct rt_mutex *lock, struct pi_waiter *waiter, struct task_struct *task,
                        rt_chain_walk mode) {
  struct task_struct *owner = rt_mutex_owner(lock);
  // Returns before the waiter is queued, so the later rt_mutex_remove_waiter finds an empty node
  // and does nothing.
  if (owner == task) return -EDEADLK;
  waiter->task = task;
  waiter->lock = lock;
  waiter->prio = task->active_prio;
  waiter->deadline = task_deadline(task);
  struct pi_waiter *top = rt_mutex_top_waiter(lock);
  lock_tree_insert(lock, waiter);
  task->blocked_on_waiter = waiter;
  // Without an owner there is nobody to boost; the sleep loop will try the lock again.
  if (!owner) return 0;
  bool walk = mode == rt_chain_walk::full;
  if (waiter == rt_mutex_top_waiter(lock)) {
    // The displaced waiter stays in the lock's tree but no longer represents this lock in the
    // owner's.
    if (top) pi_tree_erase(owner, top);
    pi_tree_insert(owner, waiter);
    owner_priority_update(owner);
    if (owner->blocked_on_waiter) walk = true;
  }
  struct rt_mutex *next_lock = task_blocked_lock(owner);
  if (!walk || !next_lock) return 0;
  // The walk runs with interrupts on, so the owner needs a reference, and the lock may have
  // changed hands by the time this returns.
  task_ref_get(owner);
  local_irq_enable();
  int ret = pi_chain_adjust(owner, mode, lock, next_lock, waiter, task);
  local_irq_disable();
  return ret;
}

void rt_mutex_remove_waiter(struct rt_mutex *lock, struct pi_waiter *waiter) {
  // A proxy start that took the lock at once never queued its waiter.
  if (RB_EMPTY_NODE(&waiter->tree_node)) return;
  bool was_top = waiter == rt_mutex_top_waiter(lock);
  struct task_struct *owner = rt_mutex_owner(lock);
  lock_tree_erase(lock, waiter);
  waiter->task->blocked_on_waiter = nullptr;
  // Only the best waiter of an owned lock sits in an owner's tree, so in the other cases no
  // priority was lent.
  if (!owner || !was_top) return;
  pi_tree_erase(owner, waiter);
  if (rt_mutex_has_waiters(lock)) pi_tree_insert(owner, rt_mutex_top_waiter(lock));
  owner_priority_update(owner);
  struct rt_mutex *next_lock = task_blocked_lock(owner);
  if (!next_lock) return;
  task_ref_get(owner);
  local_irq_enable();
  // The owner may have dropped in priority, and the locks it waits for must learn of that too.
  pi_chain_adjust(owner, rt_chain_walk::minimal, lock, next_lock, nullptr, current_task);
  local_irq_disable();
}

void rt_mutex_wake_top_waiter(struct wake_queue_list *wake, struct rt_mutex *lock) {
  struct pi_waiter *w = rt_mutex_top_waiter(lock);
  struct task_struct *cur = current_task;
  // The caller must own the lock and have interrupts off, and a waiter must exist. The waiter
  // stays in the lock's tree and removes itself in rt_mutex_try_take.
  pi_tree_erase(cur, w);
  owner_priority_update(cur);
  // Ownerless until the waiter runs: nobody worse can take it meanwhile.
  WRITE_ONCE(lock->owner, RT_MUTEX_HAS_WAITERS);
  wake_queue_add(wake, w->task);
}

// ---- the sleeping side ---------------------------------------------------------------

// Until the waiter owns the lock; an interruptible sleep ends on a fired
// timer (first) or a pending signal.  Interrupts off.
static int __sched rt_mutex_sleep_loop(struct rt_mutex *lock, long state, struct hrtimer_sleep_rec *timeout,
                                       struct pi_waiter *waiter) {
  for (;;) {
    // Trying the lock first means that a waiter which can have it gets it, even if its timer has
    // fired or a signal is pending.
    if (rt_mutex_try_take(lock, current_task, waiter)) return 0;
    if (state == TASK_INTERRUPTIBLE) {
      if (timeout && !READ_ONCE(timeout->task)) return -ETIMEDOUT;
      if (task_signal_pending(current_task)) return -EINTR;
    }
    local_irq_enable();
    schedule();
    local_irq_disable();
    // Set again before the next attempt, so a wake-up between that attempt and schedule() makes
    // the task runnable instead of being lost. The first round relies on the caller having set the
    // state.
    set_current_state(state);
  }
}

int __sched rt_mutex_lock_slow(struct rt_mutex *lock, long state, struct hrtimer_sleep_rec *timeout,
                               rt_chain_walk mode) {
  struct task_struct *cur = current_task;
  struct pi_waiter waiter;
  pi_waiter_init(&waiter);
  unsigned long flags;
  local_irq_save(flags);
  if (rt_mutex_try_take(lock, cur, nullptr)) {
    local_irq_restore(flags);
    return 0;
  }
  // The state is set before the waiter becomes visible in the tree, so a wake-up that comes early
  // still counts.
  set_current_state(state);
  if (timeout)
    hrtimer_start_range_ns(&timeout->timer, timeout->timer.soft_expires,
                           (u64)(timeout->timer.queue_node.expiry - timeout->timer.soft_expires),
                           HRT_ABS | (timeout->timer.soft ? HRT_SOFT : 0) | (timeout->timer.hard ? HRT_HARD : 0));
  int ret = rt_mutex_block_task(lock, &waiter, cur, mode);
  if (!ret) ret = rt_mutex_sleep_loop(lock, state, timeout, &waiter);
  __set_current_state(TASK_RUNNING);
  if (ret) {
    // The waiter lives on this stack frame, so it must be out of both trees before the function
    // returns.
    rt_mutex_remove_waiter(lock, &waiter);
    if (ret == -EDEADLK && mode == rt_chain_walk::minimal) {
      // A real deadlock the caller did not ask to be told about: it never ends.
      WARN(1, "rtmutex deadlock detected\n");
      for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        local_irq_enable();
        schedule();
        local_irq_disable();
      }
    }
  }
  clear_has_waiters_if_empty(lock);
  local_irq_restore(flags);
  // The timer is started only after the first attempt has failed, so the early return above has
  // nothing to cancel.
  if (timeout) hrtimer_cancel(&timeout->timer);
  return ret;
}

// ---- entry points --------------------------------------------------------------------

static inline bool owner_cmpxchg(struct rt_mutex *lock, unsigned long old, unsigned long nv) {
  return cmpxchg(&lock->owner, old, nv) == old;
}

void rt_mutex_lock(struct rt_mutex *lock) {
  if (owner_cmpxchg(lock, 0, (unsigned long)current_task)) return;
  rt_mutex_lock_slow(lock, TASK_UNINTERRUPTIBLE, nullptr, rt_chain_walk::minimal);
}

int rt_mutex_lock_interruptible(struct rt_mutex *lock) {
  if (owner_cmpxchg(lock, 0, (unsigned long)current_task)) return 0;
  return rt_mutex_lock_slow(lock, TASK_INTERRUPTIBLE, nullptr, rt_chain_walk::minimal);
}

int rt_mutex_timed_lock(struct rt_mutex *lock, struct hrtimer_sleep_rec *timeout) {
  if (owner_cmpxchg(lock, 0, (unsigned long)current_task)) return 0;
  return rt_mutex_lock_slow(lock, TASK_INTERRUPTIBLE, timeout, rt_chain_walk::minimal);
}

// A free lock marked as having waiters: taken only if waiters permit.
static int try_take_marked(struct rt_mutex *lock) {
  unsigned long flags;
  local_irq_save(flags);
  int ret = rt_mutex_trylock_held(lock);
  local_irq_restore(flags);
  return ret;
}

#define NMI_MASK 0xf00000u

int rt_mutex_trylock(struct rt_mutex *lock) {
  // The lock would be recorded as owned by current_task, which in these contexts is merely the
  // task that was interrupted.
  if (WARN_ONCE(in_hardirq() || (__preempt_count & NMI_MASK) || in_serving_softirq(),
                "rt_mutex_trylock from interrupt or softirq context\n"))
    return 0;
  if (owner_cmpxchg(lock, 0, (unsigned long)current_task)) return 1;
  // A quick check with interrupts on; rt_mutex_try_take checks the owner again with them off.
  if (rt_mutex_owner(lock)) return 0;
  return try_take_marked(lock);
}

int rt_mutex_try_for_futex(struct rt_mutex *lock) {
  if (rt_mutex_owner(lock)) return 0;
  return try_take_marked(lock);
}

int rt_mutex_trylock_held(struct rt_mutex *lock) {
  int ret = rt_mutex_try_take(lock, current_task, nullptr);
  // A failed attempt on an owned lock without waiters has just set the bit; left there, it would
  // push the owner's unlock off its fast path.
  clear_has_waiters_if_empty(lock);
  return ret;
}

void rt_mutex_unlock(struct rt_mutex *lock) {
  struct task_struct *cur = current_task;
  if (owner_cmpxchg(lock, (unsigned long)cur, 0)) return;
  unsigned long flags;
  local_irq_save(flags);
  // Only the owner unlocks: anyone else would hand over a lock it does not hold.
  if (WARN_ONCE(rt_mutex_owner(lock) != cur, "rt_mutex_unlock by a task that does not own the lock\n")) {
    local_irq_restore(flags);
    return;
  }
  // The bit can be set while the tree is empty. It is then cleared and the fast release retried;
  // if a contender sets it again in between, the exchange fails and the loop looks at the tree
  // once more.
  while (!rt_mutex_has_waiters(lock)) {
    WRITE_ONCE(lock->owner, lock->owner & ~RT_MUTEX_HAS_WAITERS);
    local_irq_restore(flags);
    if (owner_cmpxchg(lock, (unsigned long)cur, 0)) return;
    local_irq_save(flags);
  }
  DEFINE_WAKE_QUEUE(wake);
  rt_mutex_wake_top_waiter(&wake, lock);
  local_irq_restore(flags);
  wake_queue_run(&wake);
}

void rt_mutex_destroy(struct rt_mutex *lock) { WARN_ONCE(rt_mutex_is_locked(lock), "rt_mutex destroyed while owned\n"); }

// ---- the futex helpers ---------------------------------------------------------------

void rt_mutex_init_owned_by(struct rt_mutex *lock, struct task_struct *task) {
  __rt_mutex_init(lock);
  WRITE_ONCE(lock->owner, (unsigned long)task);
}

// Takes the owner from the lock word, so the caller need not be the owner. It wakes nobody.
void rt_mutex_release_owned_by(struct rt_mutex *lock) {
  unsigned long flags;
  local_irq_save(flags);
  // The best waiter leaves the old owner's tree too: it no longer lends it
  // its priority, and the owner must not keep a pointer to it.
  struct task_struct *owner = rt_mutex_owner(lock);
  if (owner && rt_mutex_has_waiters(lock)) {
    pi_tree_erase(owner, rt_mutex_top_waiter(lock));
    owner_priority_update(owner);
  }
  WRITE_ONCE(lock->owner, rt_mutex_has_waiters(lock) ? RT_MUTEX_HAS_WAITERS : 0ul);
  local_irq_restore(flags);
}

// Expects interrupts off and the caller to be the owner. On 1 the caller must run the wake queue
// once interrupts are on again.
int rt_mutex_unlock_prepare(struct rt_mutex *lock, struct wake_queue_list *wake) {
  if (!rt_mutex_has_waiters(lock)) {
    WRITE_ONCE(lock->owner, 0ul);
    return 0;
  }
  rt_mutex_wake_top_waiter(wake, lock);
  return 1;
}

void rt_mutex_release_for_futex(struct rt_mutex *lock) {
  DEFINE_WAKE_QUEUE(wake);
  unsigned long flags;
  local_irq_save(flags);
  bool queued = rt_mutex_unlock_prepare(lock, &wake);
  local_irq_restore(flags);
  if (queued) wake_queue_run(&wake);
}

// Returns 1 if the task got the lock at once, 0 if its waiter is queued, or a negative error. On
// an error the waiter may still be queued, and removing it is left to the caller.
int rt_mutex_proxy_start_core(struct rt_mutex *lock, struct pi_waiter *waiter, struct task_struct *task) {
  if (rt_mutex_try_take(lock, task, nullptr)) return 1;
  int ret = rt_mutex_block_task(lock, waiter, task, rt_chain_walk::full);
  // Handed over meanwhile: the waiter stays queued and takes it when it runs.
  if (ret && !rt_mutex_owner(lock)) ret = 0;
  return ret;
}

int rt_mutex_proxy_start(struct rt_mutex *lock, struct pi_waiter *waiter, struct task_struct *task) {
  unsigned long flags;
  local_irq_save(flags);
  int ret = rt_mutex_proxy_start_core(lock, waiter, task);
  // Also runs when the result is 1; the waiter was not queued then, so the call returns at once,
  // provided pi_waiter_init has been run on it.
  if (ret) rt_mutex_remove_waiter(lock, waiter);
  local_irq_restore(flags);
  return ret;
}

// Waits for the current task on a waiter that a proxy start has queued. On a timeout or signal the
// waiter stays queued, and rt_mutex_proxy_cleanup has to settle the outcome.
int rt_mutex_proxy_wait(struct rt_mutex *lock, struct hrtimer_sleep_rec *timeout, struct pi_waiter *waiter) {
  unsigned long flags;
  local_irq_save(flags);
  set_current_state(TASK_INTERRUPTIBLE);
  int ret = rt_mutex_sleep_loop(lock, TASK_INTERRUPTIBLE, timeout, waiter);
  __set_current_state(TASK_RUNNING);
  clear_has_waiters_if_empty(lock);
  local_irq_restore(flags);
  return ret;
}

bool rt_mutex_proxy_cleanup(struct rt_mutex *lock, struct pi_waiter *waiter) {
  unsigned long flags;
  local_irq_save(flags);
  // A last attempt, as the lock may have been handed to this waiter after its wait had failed.
  rt_mutex_try_take(lock, current_task, waiter);
  bool cleanup = false;
  // The owner is tested rather than the result above, because the attempt also returns 0 when the
  // current task already owns the lock. False therefore means that the caller holds the lock,
  // whatever its wait returned.
  if (rt_mutex_owner(lock) != current_task) {
    rt_mutex_remove_waiter(lock, waiter);
    cleanup = true;
  }
  clear_has_waiters_if_empty(lock);
  local_irq_restore(flags);
  return cleanup;
}
