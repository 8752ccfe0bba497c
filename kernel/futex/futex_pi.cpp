// Priority-inheriting futexes: the kernel's state of a contended PI word
// (an rt_mutex owned by the word's owner), lock, trylock and unlock, the
// owner fix-up after a hand-over, and the release of a leaving owner's
// states.  Interrupts off serve as the lock of states and buckets.
#include "nolvo/futex.h"

#include "futex_internal.h"
#include "nolvo/bug.h"
#include "nolvo/hrtimer.h"
#include "nolvo/kernel.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/rtmutex.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/slab.h"
#include "nolvo/uaccess.h"

struct pi_futex_state {
  struct list_head list;  // in the owner's owned_pi_states
  struct rt_mutex pi_mutex;
  struct task_struct *owner;
  int refs;
  struct futex_ident ident;
};

// ---- states -----------------------------------------------------------------------------

static int pi_state_refill_spare(void) {
  struct task_struct *cur = current_task;
  if (cur->spare_pi_state) return 0;
  struct pi_futex_state *ps = (struct pi_futex_state *)kzalloc(sizeof(*ps), GFP_KERNEL);
  if (!ps) return -ENOMEM;
  INIT_LIST_HEAD(&ps->list);
  rt_mutex_init(&ps->pi_mutex);
  ps->refs = 1;
  cur->spare_pi_state = ps;
  return 0;
}

static struct pi_futex_state *pi_state_take_spare(void) {
  struct pi_futex_state *ps = (struct pi_futex_state *)current_task->spare_pi_state;
  current_task->spare_pi_state = nullptr;
  return ps;
}

static void pi_state_set_owner(struct pi_futex_state *ps, struct task_struct *owner) {
  if (ps->owner) list_del_init(&ps->list);
  ps->owner = owner;
  if (owner) list_add(&ps->list, &owner->owned_pi_states);
}

// Interrupts off.
static void pi_state_put(struct pi_futex_state *ps) {
  if (--ps->refs) return;
  if (ps->owner) {
    pi_state_set_owner(ps, nullptr);
    rt_mutex_release_owned_by(&ps->pi_mutex);
  }
  if (current_task->spare_pi_state) {
    kfree(ps);
    return;
  }
  *ps = pi_futex_state{};
  INIT_LIST_HEAD(&ps->list);
  rt_mutex_init(&ps->pi_mutex);
  ps->refs = 1;
  current_task->spare_pi_state = ps;
}

// Joins the state of the word's waiters: 0 or -EINVAL.
static int pi_state_attach(u32 uval, struct pi_futex_state *ps, struct pi_futex_state **out) {
  if (!ps) return -EINVAL;
  u32 tid = uval & FUTEX_TID_MASK;
  if (uval & FUTEX_OWNER_DIED) {
    if (!ps->owner) {
      if (tid) return -EINVAL;
      goto ok;
    }
    if (!tid) goto ok;
  }
  if (!ps->owner || (u32)ps->owner->thread_id != tid) return -EINVAL;
ok:
  ps->refs++;
  *out = ps;
  return 0;
}

// A state for the word's owner found in user memory.
// An owner in its futex clean-up is handed back referenced in *exiting
// with -EBUSY.
static int pi_owner_attach(u32 __user *uaddr, u32 uval, const struct futex_ident *ident,
                           struct pi_futex_state **out, struct task_struct **exiting) {
  u32 tid = uval & FUTEX_TID_MASK;
  if (!tid) return -EAGAIN;
  struct task_struct *p = task_lookup_in_own_ns((int)tid);
  if (p && (p->flags & PF_KTHREAD)) return -EPERM;
  if (p && p->futex_exit_state == 1) {
    task_ref_get(p);
    *exiting = p;
    return -EBUSY;
  }
  if (!p || p->futex_exit_state) {
    u32 now;
    if (futex_user_read(&now, uaddr)) return -EFAULT;
    return now == uval ? -ESRCH : -EAGAIN;
  }
  struct pi_futex_state *ps = pi_state_take_spare();
  rt_mutex_init_owned_by(&ps->pi_mutex, p);
  ps->ident = *ident;
  pi_state_set_owner(ps, p);
  *out = ps;
  return 0;
}

// Takes the word for `task` or finds the state to wait on (interrupts
// off): 1 taken, 0 with *ps set, or an error.
static int pi_lock_atomic(u32 __user *uaddr, struct futex_bucket *bucket, const struct futex_ident *ident,
                          struct pi_futex_state **ps, struct task_struct *task, bool set_waiters,
                          struct task_struct **exiting) {
  u32 uval, seen;
  if (futex_user_read(&uval, uaddr)) return -EFAULT;
  u32 tid = (u32)task->thread_id;
  if ((uval & FUTEX_TID_MASK) == tid) return -EDEADLK;
  struct futex_waiter *top = futex_top_waiter(bucket, ident);
  if (top) return pi_state_attach(uval, (struct pi_futex_state *)top->pi_futex_ref, ps);
  if (!(uval & FUTEX_TID_MASK)) {
    u32 next = tid | (uval & FUTEX_OWNER_DIED) | (set_waiters ? FUTEX_WAITERS : 0);
    if (futex_user_cmpxchg(&seen, uaddr, uval, next)) return -EFAULT;
    return seen == uval ? 1 : -EAGAIN;
  }
  if (futex_user_cmpxchg(&seen, uaddr, uval, uval | FUTEX_WAITERS)) return -EFAULT;
  if (seen != uval) return -EAGAIN;
  return pi_owner_attach(uaddr, uval | FUTEX_WAITERS, ident, ps, exiting);
}

// Waits until an exiting owner finished its futex clean-up (or yields
// when there is none) and drops the reference.
static void futex_wait_owner_exit(struct task_struct *exiting) {
  if (!exiting) {
    yield();
    return;
  }
  mutex_lock(&exiting->futex_exit_lock);
  mutex_unlock(&exiting->futex_exit_lock);
  task_ref_put(exiting);
}

// ---- the owner fix-up ---------------------------------------------------------------------

// Writes the new owner into the word and moves the state to it
// (interrupts off; they are enabled for a while when the word's page
// must be faulted in): 0, or the error of a word that cannot be written
// (the state then follows the lock's owner).
static int pi_owner_fixup_core(u32 __user *uaddr, struct pi_futex_state *ps, struct task_struct *newowner) {
  struct task_struct *oldowner = ps->owner;
  for (;;) {
    u32 newtid = (u32)newowner->thread_id | FUTEX_WAITERS;
    if (!ps->owner) newtid |= FUTEX_OWNER_DIED;
    u32 uval, seen;
    int err = futex_user_read(&uval, uaddr);
    if (!err) err = futex_user_cmpxchg(&seen, uaddr, uval, (uval & FUTEX_OWNER_DIED) | newtid);
    if (!err) {
      if (seen == uval) break;
      continue;
    }
    // Not present or not writable as it stands (a page shared since a
    // fork, say): fault it in with interrupts on, then look again.
    local_irq_enable();
    err = futex_fault_in_writable(uaddr);
    local_irq_disable();
    if (ps->owner != oldowner) return 0;  // someone else fixed it meanwhile
    if (err) {
      pi_state_set_owner(ps, rt_mutex_owner(&ps->pi_mutex));
      return err;
    }
    if (newowner != current_task) {
      newowner = rt_mutex_owner(&ps->pi_mutex);
      if (!newowner) return 0;  // being handed over: its taker fixes the word
    }
  }
  pi_state_set_owner(ps, newowner);
  return 0;
}

// After a lock attempt: 1 when the fix-up took the lock, 0, or an error.
static int pi_owner_fixup(u32 __user *uaddr, struct pi_futex_state *ps, bool taken) {
  struct task_struct *cur = current_task;
  if (taken) return ps->owner != cur ? pi_owner_fixup_core(uaddr, ps, cur) : 0;
  if (ps->owner == cur) {
    if (rt_mutex_trylock_held(&ps->pi_mutex)) {
      int err = pi_owner_fixup_core(uaddr, ps, cur);
      return err ? err : 1;
    }
    struct task_struct *owner = rt_mutex_owner(&ps->pi_mutex);
    return owner ? pi_owner_fixup_core(uaddr, ps, owner) : 0;
  }
  if (rt_mutex_owner(&ps->pi_mutex) == cur) {
    WARN_ON_ONCE(1);
    int err = pi_owner_fixup_core(uaddr, ps, cur);
    return err ? err : 1;
  }
  return 0;
}

// ---- lock and unlock --------------------------------------------------------------------

int futex_lock_pi_core(u32 __user *uaddr, unsigned int flags, const s64 *abs_time, bool trylock) {
  int ret = pi_state_refill_spare();
  if (ret) return ret;
  struct hrtimer_sleep_rec sleeper, *to = nullptr;
  if (abs_time && !trylock) {
    to = &sleeper;
    hrtimer_init_sleeper(to, CLOCK_REALTIME, HRT_ABS);
    hrtimer_set_expires(&to->timer, *abs_time);
  }
  struct futex_waiter w;
  for (;;) {
    futex_waiter_init(&w, FUTEX_BITSET_MATCH_ANY);
    ret = futex_ident_get(uaddr, flags & FUTEX_FLAG_SHARED, &w.ident, true);
    if (ret) goto out;
    struct futex_bucket *bucket = futex_bucket_of(&w.ident);
    struct pi_futex_state *ps = nullptr;
    unsigned long irqflags;
    local_irq_save(irqflags);
    struct task_struct *exiting = nullptr;
    ret = pi_lock_atomic(uaddr, bucket, &w.ident, &ps, current_task, false, &exiting);
    if (ret) {
      local_irq_restore(irqflags);
      if (ret == 1) {
        ret = 0;
        goto out;
      }
      if (ret == -EFAULT) {
        ret = futex_fault_in_writable(uaddr);
        if (ret) goto out;
        continue;
      }
      if (ret == -EBUSY || ret == -EAGAIN) {
        futex_wait_owner_exit(exiting);
        if (pi_state_refill_spare()) {
          ret = -ENOMEM;
          goto out;
        }
        continue;
      }
      goto out;
    }
    w.pi_futex_ref = ps;
    futex_queue(&w, bucket);
    bool taken;
    if (trylock) {
      taken = rt_mutex_trylock_held(&ps->pi_mutex);
      ret = taken ? 0 : -EAGAIN;
    } else {
      struct pi_waiter rtw;
      pi_waiter_init(&rtw);
      int r = rt_mutex_proxy_start_core(&ps->pi_mutex, &rtw, current_task);
      local_irq_restore(irqflags);
      if (r == 1) {
        ret = 0;
      } else {
        if (r == 0) {
          if (to) hrtimer_sleeper_start_expires(to, HRT_ABS);
          ret = rt_mutex_proxy_wait(&ps->pi_mutex, to, &rtw);
        } else {
          ret = r;
        }
        // A failed wait, or a refused queueing (a deadlock found by the
        // chain walk), leaves the waiter on the lock: dequeue it unless the
        // lock was taken after all.
        if (ret && !rt_mutex_proxy_cleanup(&ps->pi_mutex, &rtw)) ret = 0;
      }
      local_irq_save(irqflags);
      taken = ret == 0;
    }
    int fix = pi_owner_fixup(uaddr, ps, taken);
    if (fix < 0)
      ret = fix;
    else if (fix == 1 && (ret == -ETIMEDOUT || ret == -EINTR || ret == -EAGAIN))
      ret = 0;
    futex_unqueue(&w);
    pi_state_put(ps);
    local_irq_restore(irqflags);
    break;
  }
out:
  if (to) hrtimer_cancel(&to->timer);
  return ret == -EINTR ? -ERESTARTNOINTR : ret;
}

int futex_pi_unlock_core(u32 __user *uaddr, unsigned int flags) {
  struct task_struct *cur = current_task;
  for (;;) {
    u32 uval, seen;
    if (__get_user_4(&uval, uaddr)) return -EFAULT;
    if ((uval & FUTEX_TID_MASK) != (u32)cur->thread_id) return -EPERM;
    struct futex_ident ident;
    int ret = futex_ident_get(uaddr, flags & FUTEX_FLAG_SHARED, &ident, true);
    if (ret) return ret;
    struct futex_bucket *bucket = futex_bucket_of(&ident);
    unsigned long irqflags;
    local_irq_save(irqflags);
    struct futex_waiter *top = futex_top_waiter(bucket, &ident);
    if (top) {
      struct pi_futex_state *ps = (struct pi_futex_state *)top->pi_futex_ref;
      if (!ps || ps->owner != cur) {
        local_irq_restore(irqflags);
        return -EINVAL;
      }
      struct task_struct *next = rt_mutex_top_waiter_task(&ps->pi_mutex);
      if (!next) {
        // The waiter has not reached the lock yet.
        local_irq_restore(irqflags);
        yield();
        continue;
      }
      ps->refs++;
      int err = futex_user_cmpxchg(&seen, uaddr, uval, FUTEX_WAITERS | (u32)next->thread_id);
      if (err || seen != uval) {
        pi_state_put(ps);
        local_irq_restore(irqflags);
        if (err) {
          ret = futex_fault_in_writable(uaddr);
          if (ret) return ret;
          continue;
        }
        if (seen == (u32)cur->thread_id) continue;
        return -EINVAL;
      }
      pi_state_set_owner(ps, next);
      local_irq_restore(irqflags);
      rt_mutex_release_for_futex(&ps->pi_mutex);
      local_irq_save(irqflags);
      pi_state_put(ps);
      local_irq_restore(irqflags);
      return 0;
    }
    int err = futex_user_cmpxchg(&seen, uaddr, uval, 0);
    local_irq_restore(irqflags);
    if (err) {
      ret = futex_fault_in_writable(uaddr);
      if (ret) return ret;
      continue;
    }
    return seen == uval ? 0 : -EAGAIN;
  }
}

// ---- a leaving owner ----------------------------------------------------------------------

void futex_exit_pi_states(struct task_struct *task) {
  if (!futex_cmpxchg_ok) return;
  unsigned long irqflags;
  local_irq_save(irqflags);
  while (!list_empty(&task->owned_pi_states)) {
    struct pi_futex_state *ps = list_first_entry(&task->owned_pi_states, struct pi_futex_state, list);
    ps->refs++;
    pi_state_set_owner(ps, nullptr);
    local_irq_restore(irqflags);
    // The best waiter takes the lock and fixes the word up.
    rt_mutex_release_for_futex(&ps->pi_mutex);
    local_irq_save(irqflags);
    pi_state_put(ps);
  }
  local_irq_restore(irqflags);
}

// ---- requeueing onto a PI word ------------------------------------------------------------

// A requeue-to-PI waiter that now owns word 2 leaves word 1's bucket and is
// woken; it points at word 2's bucket without being on it (interrupts off).
static void requeue_pi_wake_owner(struct wake_queue_list *wake, struct futex_waiter *w, struct futex_bucket *b2,
                                  const struct futex_ident *id2) {
  prio_list_remove(&w->node, &w->bucket->chain);
  w->ident = *id2;
  w->bucket = b2;
  WARN_ON_ONCE(!w->proxy_waiter);
  w->proxy_waiter = nullptr;
  wake_queue_add(wake, w->task);
}

int futex_requeue_pi_core(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int n_wake, int n_requeue,
                          const u32 *cmpval) {
  if (uaddr1 == uaddr2 || n_wake != 1) return -EINVAL;
  bool shared = flags & FUTEX_FLAG_SHARED;
  for (;;) {
    int ret = pi_state_refill_spare();
    if (ret) return ret;
    struct futex_ident id1, id2;
    ret = futex_ident_get(uaddr1, shared, &id1, false);
    if (ret) return ret;
    ret = futex_ident_get(uaddr2, shared, &id2, true);
    if (ret) return ret;
    if (futex_ident_equal(&id1, &id2)) return -EINVAL;
    struct futex_bucket *b1 = futex_bucket_of(&id1), *b2 = futex_bucket_of(&id2);
    DEFINE_WAKE_QUEUE(wake);
    unsigned long irqflags;
    local_irq_save(irqflags);
    if (cmpval) {
      ret = futex_word_check(uaddr1, *cmpval, irqflags);
      if (ret > 0) continue;
      if (ret) return ret;
    }
    int handled = 0;
    struct pi_futex_state *ps = nullptr;
    // Word 2 is taken for the top waiter of word 1 if it is free.
    struct futex_waiter *top = futex_top_waiter(b1, &id1);
    if (top) {
      if (!top->proxy_waiter || !futex_ident_equal(&top->requeue_target, &id2)) {
        local_irq_restore(irqflags);
        return -EINVAL;
      }
      struct task_struct *task = top->task;
      struct task_struct *exiting = nullptr;
      ret = pi_lock_atomic(uaddr2, b2, &id2, &ps, task, n_requeue != 0, &exiting);
      if (ret == 1) {
        requeue_pi_wake_owner(&wake, top, b2, &id2);
        handled++;
        // The state the others wait on, owned by the new owner.
        u32 uval;
        struct futex_waiter *w2 = futex_top_waiter(b2, &id2);
        if (futex_user_read(&uval, uaddr2))
          ret = -EFAULT;
        else if (w2 && w2->pi_futex_ref)
          ret = pi_state_attach(uval, (struct pi_futex_state *)w2->pi_futex_ref, &ps);
        else
          ret = n_requeue ? pi_owner_attach(uaddr2, uval, &id2, &ps, &exiting) : 0;
      }
      if (ret == -EFAULT || ret == -EBUSY || ret == -EAGAIN) {
        local_irq_restore(irqflags);
        wake_queue_run(&wake);
        if (handled) {
          if (exiting) task_ref_put(exiting);
          return handled;
        }
        if (ret == -EFAULT) {
          ret = futex_fault_in_writable(uaddr2);
          if (ret) return ret;
        } else {
          futex_wait_owner_exit(exiting);
        }
        continue;
      }
      if (ret) {
        local_irq_restore(irqflags);
        wake_queue_run(&wake);
        return ret;
      }
    }
    struct futex_waiter *w, *tmp;
    futex_for_each_waiter_safe(w, tmp, b1) {
      if (handled - n_wake >= n_requeue) break;
      if (!futex_ident_equal(&w->ident, &id1)) continue;
      if (!w->proxy_waiter || w->pi_futex_ref || !futex_ident_equal(&w->requeue_target, &id2) || !ps) {
        ret = -EINVAL;
        break;
      }
      handled++;
      ps->refs++;
      w->pi_futex_ref = ps;
      // Any non-zero result leaves the proxy waiter off the lock again.
      int r = rt_mutex_proxy_start(&ps->pi_mutex, (struct pi_waiter *)w->proxy_waiter, w->task);
      if (r == 1) {
        requeue_pi_wake_owner(&wake, w, b2, &id2);
        continue;
      }
      if (r) {
        w->pi_futex_ref = nullptr;
        pi_state_put(ps);
        ret = r;
        break;
      }
      futex_requeue_waiter(w, b2, &id2);
    }
    if (ps) pi_state_put(ps);
    local_irq_restore(irqflags);
    wake_queue_run(&wake);
    return ret ? ret : handled;
  }
}

int futex_wait_requeue_pi_core(u32 __user *uaddr, unsigned int flags, u32 val, const s64 *abs_time, u32 bitset,
                               u32 __user *uaddr2) {
  if (uaddr == uaddr2 || !bitset) return -EINVAL;
  int ret = pi_state_refill_spare();
  if (ret) return ret;
  struct hrtimer_sleep_rec sleeper, *to = nullptr;
  if (abs_time) {
    to = &sleeper;
    futex_timeout_init(to, flags, *abs_time);
  }
  struct futex_ident id2;
  ret = futex_ident_get(uaddr2, flags & FUTEX_FLAG_SHARED, &id2, true);
  if (ret) goto out;
  {
    struct pi_waiter rtw;
    pi_waiter_init(&rtw);
    struct futex_waiter w;
    futex_waiter_init(&w, bitset);
    w.proxy_waiter = &rtw;
    w.requeue_target = id2;
    ret = futex_wait_queue_sleep(uaddr, flags, val, &w, to, &id2);
    if (ret) goto out;
    unsigned long irqflags;
    local_irq_save(irqflags);
    struct pi_futex_state *ps = (struct pi_futex_state *)w.pi_futex_ref;
    if (!futex_ident_equal(&w.ident, &id2)) {
      // Not requeued.
      futex_unqueue(&w);
      local_irq_restore(irqflags);
      if (to && !to->task)
        ret = -ETIMEDOUT;
      else
        ret = task_signal_pending(current_task) ? -ERESTARTNOINTR : -EAGAIN;
      goto out;
    }
    if (!w.proxy_waiter) {
      // The requeue took the lock for us.
      if (ps && ps->owner != current_task) ret = pi_owner_fixup_core(uaddr2, ps, current_task);
    } else {
      local_irq_restore(irqflags);
      ret = rt_mutex_proxy_wait(&ps->pi_mutex, to, &rtw);
      if (ret && !rt_mutex_proxy_cleanup(&ps->pi_mutex, &rtw)) ret = 0;
      local_irq_save(irqflags);
      int fix = pi_owner_fixup(uaddr2, ps, ret == 0);
      if (fix < 0)
        ret = fix;
      else if (fix == 1)
        ret = 0;
    }
    futex_unqueue(&w);
    if (ps) pi_state_put(ps);
    local_irq_restore(irqflags);
    if (ret == -EINTR) ret = -EAGAIN;
  }
out:
  if (to) hrtimer_cancel(&to->timer);
  return ret;
}
