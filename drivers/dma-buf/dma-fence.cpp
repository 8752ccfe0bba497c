// Fences: context allocation, signalling with the callback list, the
// default and any-of waits, status, the stub fence and release.
#include "nolvo/dma-fence.h"
#include "nolvo/atomic64.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/kernel.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/timekeeping.h"

namespace {

// Context 0 belongs to the stub fence.
atomic64_t fence_context_counter = ATOMIC64_INIT(1);

// Guards the one-time setup of stub_fence and is also the stub's own fence lock.
DEFINE_SPINLOCK(stub_lock);
struct dma_fence stub_fence;

const char *stub_name(struct dma_fence *) { return "stub"; }

const struct fence_ops_table stub_ops = {
    false, stub_name, stub_name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// A waiter's callback: wakes the waiting task.
struct wait_callback {
  struct fence_callback base;
  struct task_struct *task;
};

void wait_callback_wake(struct dma_fence *, struct fence_callback *cb) {
  // TASK_NORMAL covers both interruptible and uninterruptible sleepers, the two states the waits
  // below use.
  wake_up_state(container_of(cb, struct wait_callback, base)->task, TASK_NORMAL);
}

// Marks signalling enabled and asks the producer once; false when the
// fence is done (signalled now if the producer says so).  Lock held.
bool enable_signalling_locked(struct dma_fence *fence) {
  // Setting the bit and learning its old value in one step means the producer's hook runs at most
  // once, however many waiters arrive.
  bool was_set = test_and_set_bit(DMA_FENCE_FLAG_ENABLE_SIGNAL_BIT, &fence->flags);
  if (test_bit(DMA_FENCE_FLAG_SIGNALED_BIT, &fence->flags)) return false;
  if (!was_set && fence->ops->enable_signalling && !fence->ops->enable_signalling(fence)) {
    dma_fence_signal_locked(fence);
    return false;
  }
  return true;
}

bool test_signaled_any(struct dma_fence **fences, u32 count, u32 *idx) {
  for (u32 i = 0; i < count; i++) {
    // Reading the flag is enough here: dma_fence_wait_any_timeout gets this far only after
    // dma_fence_add_callback has enabled signalling on each fence.
    if (test_bit(DMA_FENCE_FLAG_SIGNALED_BIT, &fences[i]->flags)) {
      if (idx) *idx = i;
      return true;
    }
  }
  return false;
}

}  // namespace

u64 dma_fence_context_alloc(unsigned int num) {
  WARN_ON(!num);
  // Returns the first number of a block of num contexts. From a counter of 1, a request for 3
  // raises it to 4 and returns 1, so the caller owns 1, 2 and 3 and the next caller starts at 4.
  return (u64)(atomic64_add_return((s64)num, &fence_context_counter) - num);
}
EXPORT_SYMBOL(dma_fence_context_alloc);

void dma_fence_init(struct dma_fence *fence, const struct fence_ops_table *ops, spinlock_t *lock, u64 context,
                    u64 seqno) {
  BUG_ON(!lock);
  BUG_ON(!ops || !ops->driver_name || !ops->timeline_name);
  refcount_set(&fence->refs, 1);
  fence->ops = ops;
  INIT_LIST_HEAD(&fence->callbacks);
  // Only the pointer is kept, so the lock has to live as long as the fence does.
  fence->lock = lock;
  fence->context = context;
  fence->seqno = seqno;
  fence->flags = 0;
  fence->error = 0;
}
EXPORT_SYMBOL(dma_fence_init);

int dma_fence_signal_timestamp_locked(struct dma_fence *fence, s64 timestamp) {
  // The atomic test lets a single caller through; later ones get -EINVAL, so callbacks and
  // timestamp are handled once.
  if (test_and_set_bit(DMA_FENCE_FLAG_SIGNALED_BIT, &fence->flags)) return -EINVAL;
  // The callbacks leave the fence's storage before the time goes there.
  struct list_head pending;
  INIT_LIST_HEAD(&pending);
  list_splice_init(&fence->callbacks, &pending);
  fence->signal_time = timestamp;
  set_bit(DMA_FENCE_FLAG_TIMESTAMP_BIT, &fence->flags);
  while (!list_empty(&pending)) {
    struct fence_callback *cur = list_first_entry(&pending, struct fence_callback, node);
    // The node is emptied before the function runs, which is how dma_fence_remove_callback knows
    // the callback is no longer queued. The fence lock is still held during the call, so a
    // callback must not take it again.
    list_del_init(&cur->node);
    cur->func(fence, cur);
  }
  return 0;
}

int dma_fence_signal_locked(struct dma_fence *fence) { return dma_fence_signal_timestamp_locked(fence, ktime_get()); }
EXPORT_SYMBOL(dma_fence_signal_locked);

int dma_fence_signal(struct dma_fence *fence) {
  if (!fence) return -EINVAL;
  unsigned long flags;
  spin_lock_irqsave(fence->lock, flags);
  int ret = dma_fence_signal_locked(fence);
  spin_unlock_irqrestore(fence->lock, flags);
  return ret;
}
EXPORT_SYMBOL(dma_fence_signal);

void dma_fence_enable_sw_signaling(struct dma_fence *fence) {
  unsigned long flags;
  spin_lock_irqsave(fence->lock, flags);
  enable_signalling_locked(fence);
  spin_unlock_irqrestore(fence->lock, flags);
}
EXPORT_SYMBOL(dma_fence_enable_sw_signaling);

int dma_fence_add_callback(struct dma_fence *fence, struct fence_callback *cb, dma_fence_func_t func) {
  if (WARN_ON(!fence || !func)) return -EINVAL;
  // A quick way out without the lock. The flag is tested again under the lock by
  // enable_signalling_locked, so a signal arriving in between is not missed.
  if (test_bit(DMA_FENCE_FLAG_SIGNALED_BIT, &fence->flags)) {
    // An empty node lets a later dma_fence_remove_callback return false instead of following unset
    // pointers.
    INIT_LIST_HEAD(&cb->node);
    return -ENOENT;
  }
  unsigned long flags;
  int ret = 0;
  spin_lock_irqsave(fence->lock, flags);
  if (enable_signalling_locked(fence)) {
    cb->func = func;
    list_add_tail(&cb->node, &fence->callbacks);
  } else {
    INIT_LIST_HEAD(&cb->node);
    ret = -ENOENT;
  }
  spin_unlock_irqrestore(fence->lock, flags);
  return ret;
}
EXPORT_SYMBOL(dma_fence_add_callback);

// True means the callback was still queued and will not run. Because callbacks run under the fence
// lock, a false result after queueing means the signaller has already taken it off. Calling this
// from inside a callback of the same fence would deadlock.
bool dma_fence_remove_callback(struct dma_fence *fence, struct fence_callback *cb) {
  unsigned long flags;
  spin_lock_irqsave(fence->lock, flags);
  bool queued = !list_empty(&cb->node);
  if (queued) list_del_init(&cb->node);
  spin_unlock_irqrestore(fence->lock, flags);
  return queued;
}
EXPORT_SYMBOL(dma_fence_remove_callback);

int dma_fence_get_status(struct dma_fence *fence) {
  unsigned long flags;
  spin_lock_irqsave(fence->lock, flags);
  int status = 0;
  // Pending gives 0, signalled without error gives 1, and signalled with an error gives that
  // error, such as -EDEADLK.
  if (dma_fence_is_signaled_locked(fence)) status = fence->error ? fence->error : 1;
  spin_unlock_irqrestore(fence->lock, flags);
  return status;
}
EXPORT_SYMBOL(dma_fence_get_status);

long dma_fence_default_wait(struct dma_fence *fence, bool intr, long timeout) {
  // A zero timeout becomes 1 so that a finished fence reports 1, leaving 0 to mean still pending.
  long ret = timeout ? timeout : 1;
  if (test_bit(DMA_FENCE_FLAG_SIGNALED_BIT, &fence->flags)) return ret;
  unsigned long flags;
  spin_lock_irqsave(fence->lock, flags);
  if (intr && task_signal_pending(current_task)) {
    ret = -ERESTARTSYS;
  } else if (!enable_signalling_locked(fence)) {
    // done already: the full result
  } else if (!timeout) {
    ret = 0;
  } else {
    struct wait_callback cb;
    cb.base.func = wait_callback_wake;
    cb.task = current_task;
    list_add(&cb.base.node, &fence->callbacks);
    while (!test_bit(DMA_FENCE_FLAG_SIGNALED_BIT, &fence->flags) && ret > 0) {
      // The state is set before the lock is released. A signal arriving before schedule_timeout
      // then makes the task runnable again, and the wake-up is not lost.
      set_current_state(intr ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE);
      spin_unlock_irqrestore(fence->lock, flags);
      ret = schedule_timeout(ret);
      spin_lock_irqsave(fence->lock, flags);
      if (ret > 0 && intr && task_signal_pending(current_task)) ret = -ERESTARTSYS;
    }
    // The callback lives on this stack and must be off the fence's list before returning; if it
    // has fired, its node is already empty.
    if (!list_empty(&cb.base.node)) list_del_init(&cb.base.node);
    __set_current_state(TASK_RUNNING);
  }
  spin_unlock_irqrestore(fence->lock, flags);
  return ret;
}
EXPORT_SYMBOL(dma_fence_default_wait);

long dma_fence_wait_timeout(struct dma_fence *fence, bool intr, long timeout) {
  if (WARN_ON(timeout < 0)) return -EINVAL;
  if (fence->ops->wait) return fence->ops->wait(fence, intr, timeout);
  return dma_fence_default_wait(fence, intr, timeout);
}
EXPORT_SYMBOL(dma_fence_wait_timeout);

long dma_fence_wait_any_timeout(struct dma_fence **fences, u32 count, bool intr, long timeout, u32 *idx) {
  if (WARN_ON(!fences || !count || timeout < 0)) return -EINVAL;
  // A zero timeout only polls: no callback is queued, and the result is 1 for a signalled fence or
  // 0 for none.
  if (timeout == 0) {
    for (u32 i = 0; i < count; i++) {
      if (dma_fence_is_signaled(fences[i])) {
        if (idx) *idx = i;
        return 1;
      }
    }
    return 0;
  }
  if (count >= (1u << 28)) return -ENOMEM;
  struct wait_callback *cb = (struct wait_callback *)kcalloc(count, sizeof(*cb), GFP_KERNEL);
  if (!cb) return -ENOMEM;
  long ret = timeout;
  u32 added = 0;
  bool done = false;
  for (; added < count; added++) {
    cb[added].task = current_task;
    if (dma_fence_add_callback(fences[added], &cb[added].base, wait_callback_wake)) {
      // this one is signalled already
      if (idx) *idx = added;
      done = true;
      break;
    }
  }
  while (!done && ret > 0) {
    // The state has to be set before the fences are tested, so that a signal between the test and
    // the sleep still ends the sleep.
    set_current_state(intr ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE);
    if (test_signaled_any(fences, count, idx)) break;
    ret = schedule_timeout(ret);
    if (ret > 0 && intr && task_signal_pending(current_task)) ret = -ERESTARTSYS;
  }
  __set_current_state(TASK_RUNNING);
  while (added-- > 0) dma_fence_remove_callback(fences[added], &cb[added].base);
  // The queued callbacks are gone by now; one left behind would write to freed memory when its
  // fence signalled. If the fence at index 2 was already signalled, only 1 and 0 had to be
  // removed.
  kfree(cb);
  return ret;
}
EXPORT_SYMBOL(dma_fence_wait_any_timeout);

struct dma_fence *dma_fence_get_stub(void) {
  unsigned long flags;
  spin_lock_irqsave(&stub_lock, flags);
  // Static storage starts zeroed, so a null ops pointer marks the stub as not set up yet.
  if (!stub_fence.ops) {
    dma_fence_init(&stub_fence, &stub_ops, &stub_lock, 0, 0);
    dma_fence_signal_locked(&stub_fence);
  }
  spin_unlock_irqrestore(&stub_lock, flags);
  // The first reference from dma_fence_init stays with the static object, so balanced gets and
  // puts never reach the release path, which would try to free it.
  return dma_fence_get(&stub_fence);
}
EXPORT_SYMBOL(dma_fence_get_stub);

bool dma_fence_match_context(struct dma_fence *fence, u64 context) {
  struct dma_fence_array *array = to_dma_fence_array(fence);
  if (!array) return fence->context == context;
  // For an array the members' contexts decide, and the array's own context is not looked at.
  for (unsigned int i = 0; i < array->member_count; i++)
    if (array->fences[i]->context != context) return false;
  return true;
}
EXPORT_SYMBOL(dma_fence_match_context);

// The address freed is the fence's own, so an object that embeds a fence and ends here, as an
// array does, must have the fence at its start. The grace period lets RCU readers finish looking
// at it.
void dma_fence_free(struct dma_fence *fence) { kfree_rcu(fence, rcu); }
EXPORT_SYMBOL(dma_fence_free);

void dma_fence_release(struct dma_fence *fence) {
  // The flag is tested first because the callback list's storage holds the signal time once the
  // fence has signalled.
  if (!test_bit(DMA_FENCE_FLAG_SIGNALED_BIT, &fence->flags) && !list_empty(&fence->callbacks)) {
    WARN(1, "Fence %s:%s:%llx:%llx released with pending signals!\n", fence->ops->driver_name(fence),
         fence->ops->timeline_name(fence), (unsigned long long)fence->context, (unsigned long long)fence->seqno);
    // The waiters still hear of it, with the error.
    unsigned long flags;
    spin_lock_irqsave(fence->lock, flags);
    // The error is set before signalling so that the callbacks can already read it.
    dma_fence_set_error(fence, -EDEADLK);
    dma_fence_signal_locked(fence);
    spin_unlock_irqrestore(fence->lock, flags);
  }
  if (fence->ops->release)
    fence->ops->release(fence);
  else
    dma_fence_free(fence);
}
EXPORT_SYMBOL(dma_fence_release);
