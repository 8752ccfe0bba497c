// Completions: the waking side and the sleepers.  State changes with
// interrupts disabled, so complete() may be called from interrupt context.
#include "nolvo/kernel.h"
#include "nolvo/completion.h"
#include "nolvo/sched.h"
#include "nolvo/spinlock.h"
#include "nolvo/wait_bit.h"
#include "sched_internal.h"

// Wakes up to `nr` waiters of the completion (0: all); interrupts are off.
static void wake_waiters(struct completion *x, int nr) {
  struct wait_queue_head *wq = __var_waitqueue(x);
  struct bit_wait_key key = {x, -1, 0};
  if (waitqueue_active(wq)) __wake_up_locked_nr_key(wq, nr, &key);
}

void complete(struct completion *x) {
  unsigned long flags;
  local_irq_save(flags);
  if (x->done_count != COMPLETION_DONE_ALL) x->done_count++;
  wake_waiters(x, 1);
  local_irq_restore(flags);
}

void complete_all(struct completion *x) {
  unsigned long flags;
  local_irq_save(flags);
  x->done_count = COMPLETION_DONE_ALL;
  wake_waiters(x, 0);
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
  unsigned long flags;
  local_irq_save(flags);
  local_irq_restore(flags);
  return true;
}

static inline void consume(struct completion *x) {
  if (x->done_count && x->done_count != COMPLETION_DONE_ALL) x->done_count--;
}

// The common sleeper: 0 when an event was consumed, -ERESTARTSYS when a
// signal the sleep state admits came first.
static int do_wait_for_common(struct completion *x, long state, bool io) {
  unsigned long flags;
  local_irq_save(flags);
  if (x->done_count) {
    consume(x);
    local_irq_restore(flags);
    return 0;
  }
  struct wait_queue_head *wq = __var_waitqueue(x);
  struct bit_wait_entry entry;
  init_wait_var_entry(&entry, x, WQ_FLAG_EXCLUSIVE);
  int ret = 0;
  for (;;) {
    struct task_struct *cur = current_task;
    if (((state & TASK_INTERRUPTIBLE) && task_signal_pending(cur)) ||
        ((state & TASK_WAKEKILL) && task_sigkill_pending(cur))) {
      ret = -ERESTARTSYS;
      break;
    }
    if (list_empty(&entry.wq_entry.link)) list_add_tail(&entry.wq_entry.link, &wq->head);
    set_current_state(state);
    local_irq_restore(flags);
    if (io) {
      bool old = cur->io_waiting;
      cur->io_waiting = true;
      schedule();
      cur->io_waiting = old;
    } else {
      schedule();
    }
    local_irq_save(flags);
    if (x->done_count) break;
  }
  list_del_init(&entry.wq_entry.link);
  set_current_state(TASK_RUNNING);
  if (x->done_count) {
    consume(x);
    ret = 0;
  }
  local_irq_restore(flags);
  return ret;
}

void wait_for_completion(struct completion *x) { (void)do_wait_for_common(x, TASK_UNINTERRUPTIBLE, false); }
void wait_for_completion_io(struct completion *x) { (void)do_wait_for_common(x, TASK_UNINTERRUPTIBLE, true); }
int wait_for_completion_interruptible(struct completion *x) {
  return do_wait_for_common(x, TASK_INTERRUPTIBLE, false);
}
// Killable waits stay runnable and test for the kill signal between turns:
// the kill signal is still posted without a wake-up of the sleeper (the
// vfork test sets it by hand), so a sleeping waiter would miss it.
int wait_for_completion_killable(struct completion *x) {
  for (;;) {
    if (try_wait_for_completion(x)) return 0;
    if (task_fatal_signal_pending(current_task)) return -ERESTARTSYS;
    schedule();
  }
}
