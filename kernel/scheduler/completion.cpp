// Completions: the waking side and the sleepers.  State changes with
// interrupts disabled, so complete() may be called from interrupt context.
#include "nolvo/kernel.h"
#include "nolvo/completion.h"
#include "nolvo/sched.h"
#include "nolvo/spinlock.h"
#include "sched_internal.h"

void complete(struct completion *x) {
  unsigned long flags;
  local_irq_save(flags);
  if (x->done_count != COMPLETION_DONE_ALL) x->done_count++;
  swake_up_locked(&x->waiters);
  local_irq_restore(flags);
}

void complete_all(struct completion *x) {
  unsigned long flags;
  local_irq_save(flags);
  x->done_count = COMPLETION_DONE_ALL;
  swake_up_all_locked(&x->waiters);
  local_irq_restore(flags);
}

bool try_wait_for_completion(struct completion *x) {
  if (!READ_ONCE(x->done_count)) return false;
  bool ret = true;
  unsigned long flags;
  local_irq_save(flags);
  if (!x->done_count)
    ret = false;
  else if (x->done_count != COMPLETION_DONE_ALL)
    x->done_count--;
  local_irq_restore(flags);
  return ret;
}

bool completion_done(struct completion *x) {
  if (!READ_ONCE(x->done_count)) return false;
  // A complete() running on this CPU has finished once interrupts were on.
  unsigned long flags;
  local_irq_save(flags);
  local_irq_restore(flags);
  return true;
}

static inline void consume(struct completion *x) {
  if (x->done_count && x->done_count != COMPLETION_DONE_ALL) x->done_count--;
}

// A signal that ends a wait in `state`: any pending signal for the
// interruptible form, the kill signal in the private set for the killable one.
static bool wait_interrupted(long state) {
  struct task_struct *cur = current_task;
  if (state & TASK_INTERRUPTIBLE) return task_signal_pending(cur);
  if (state & TASK_WAKEKILL) return task_sigkill_pending(cur);
  return false;
}

// The common sleeper, for at most `timeout` ticks.  With an event consumed
// it answers the ticks left (at least 1); 0 when the time ran out first;
// -ERESTARTSYS when a signal the sleep state admits came first.  Sleepers
// queue at the tail of the completion's own queue; complete() wakes the
// first.
static long __sched do_wait_for_common(struct completion *x, long timeout, long state, bool io) {
  unsigned long flags;
  local_irq_save(flags);
  if (x->done_count) {
    consume(x);
    local_irq_restore(flags);
    return timeout ? timeout : 1;
  }
  struct task_struct *cur = current_task;
  struct simple_wait_entry entry;
  entry.task = cur;
  INIT_LIST_HEAD(&entry.link);
  long ret = 0;
  bool interrupted = false;
  do {
    if (wait_interrupted(state)) {
      interrupted = true;
      break;
    }
    swait_link_locked(&x->waiters, &entry);
    set_current_state(state);
    local_irq_restore(flags);
    timeout = io ? io_schedule_timeout(timeout) : schedule_timeout(timeout);
    local_irq_save(flags);
  } while (!x->done_count && timeout);
  swait_unlink_locked(&x->waiters, &entry);
  __set_current_state(TASK_RUNNING);
  // An event that arrived in the same window as a signal or the time-out
  // is still taken.
  if (x->done_count) {
    consume(x);
    ret = timeout ? timeout : 1;
  } else if (interrupted) {
    ret = -ERESTARTSYS;
  }
  local_irq_restore(flags);
  return ret;
}

void __sched wait_for_completion(struct completion *x) {
  (void)do_wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE, false);
}
void __sched wait_for_completion_io(struct completion *x) {
  (void)do_wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE, true);
}
unsigned long __sched wait_for_completion_timeout(struct completion *x, unsigned long timeout) {
  return (unsigned long)do_wait_for_common(x, (long)timeout, TASK_UNINTERRUPTIBLE, false);
}
unsigned long __sched wait_for_completion_io_timeout(struct completion *x, unsigned long timeout) {
  return (unsigned long)do_wait_for_common(x, (long)timeout, TASK_UNINTERRUPTIBLE, true);
}
int __sched wait_for_completion_interruptible(struct completion *x) {
  long r = do_wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE, false);
  return r < 0 ? (int)r : 0;
}
long __sched wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout) {
  return do_wait_for_common(x, (long)timeout, TASK_INTERRUPTIBLE, false);
}
int __sched wait_for_completion_killable(struct completion *x) {
  long r = do_wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_KILLABLE, false);
  return r < 0 ? (int)r : 0;
}
long __sched wait_for_completion_killable_timeout(struct completion *x, unsigned long timeout) {
  return do_wait_for_common(x, (long)timeout, TASK_KILLABLE, false);
}
