// Timed sleeps: tick time-outs on a wheel timer, nanosecond time-outs on a
// high-resolution timer, and the nanosleep core with its restart.  Every
// sleep sets the task's state before it arms the timer, so a wake-up in
// between is not lost.
#include "nolvo/kernel.h"
#include "nolvo/dump_stack.h"
#include "nolvo/hrtimer.h"
#include "nolvo/jiffies.h"
#include "nolvo/sched.h"
#include "nolvo/tick.h"
#include "nolvo/timer.h"
#include "sched_internal.h"

long __sched schedule_timeout(long timeout) {
  if (timeout == MAX_SCHEDULE_TIMEOUT) {
    schedule();
    return timeout;
  }
  if (timeout < 0) {
    pr_err("schedule_timeout: wrong timeout value %lx\n", (unsigned long)timeout);
    dump_stack();
    __set_current_state(TASK_RUNNING);
    return 0;
  }
  unsigned long expire = jiffies + (unsigned long)timeout;
  struct timeout_sleeper sleeper;
  sleeper.task = current_task;
  init_timer_key(&sleeper.timer, timer_wake_task, 0, nullptr, nullptr);
  timer_modify_common(&sleeper.timer, expire, WT_MOD_NOT_PENDING);
  schedule();
  del_timer(&sleeper.timer);
  long left = (long)(expire - jiffies);
  return left < 0 ? 0 : left;
}

long __sched schedule_timeout_interruptible(long timeout) {
  set_current_state(TASK_INTERRUPTIBLE);
  return schedule_timeout(timeout);
}
long __sched schedule_timeout_killable(long timeout) {
  set_current_state(TASK_KILLABLE);
  return schedule_timeout(timeout);
}
long __sched schedule_timeout_uninterruptible(long timeout) {
  set_current_state(TASK_UNINTERRUPTIBLE);
  return schedule_timeout(timeout);
}
long __sched schedule_timeout_idle(long timeout) {
  set_current_state(TASK_IDLE);
  return schedule_timeout(timeout);
}

// A sleep counted as waiting for I/O; nested I/O sleeps keep the outer mark.
long __sched io_schedule_timeout(long timeout) {
  int token = iowait_section_begin();
  long ret = schedule_timeout(timeout);
  iowait_section_end(token);
  return ret;
}

void __sched io_schedule(void) { io_schedule_timeout(MAX_SCHEDULE_TIMEOUT); }

// ---- high-resolution time-outs -------------------------------------------------------

int __sched schedule_hrtimeout_range_clock(const s64 *expires, u64 slack, unsigned int mode, s32 clock_id) {
  if (!expires) {
    schedule();
    return -EINTR;
  }
  if (!*expires) {
    __set_current_state(TASK_RUNNING);
    return 0;
  }
  struct hrtimer_sleep_rec sleeper;
  hrtimer_init_sleeper(&sleeper, clock_id, mode);
  // The start saturates the hard expiry: an overflowing or negative slack
  // gives the largest time.
  hrtimer_start_range_ns(&sleeper.timer, *expires, slack, mode);
  if (sleeper.task) schedule();
  hrtimer_cancel(&sleeper.timer);
  __set_current_state(TASK_RUNNING);
  return sleeper.task ? -EINTR : 0;
}

int __sched schedule_hrtimeout_range(const s64 *expires, u64 slack, unsigned int mode) {
  return schedule_hrtimeout_range_clock(expires, slack, mode, CLOCK_MONOTONIC);
}

int __sched schedule_hrtimeout(const s64 *expires, unsigned int mode) {
  return schedule_hrtimeout_range(expires, 0, mode);
}

void __sched usleep_range(unsigned long min, unsigned long max) {
  s64 expires = ktime_add_safe(ktime_get(), (s64)min * NSEC_PER_USEC);
  u64 slack = (u64)(max - min) * NSEC_PER_USEC;
  // An early wake-up sleeps again until the same absolute expiry.
  for (;;) {
    __set_current_state(TASK_UNINTERRUPTIBLE);
    if (!schedule_hrtimeout_range(&expires, slack, HRT_ABS)) break;
  }
}

// ---- nanosleep -----------------------------------------------------------------------

long __sched hrtimer_sleep_until(struct hrtimer_sleep_rec *sleeper, unsigned int mode) {
  struct task_struct *cur = current_task;
  do {
    set_current_state(TASK_INTERRUPTIBLE);
    hrtimer_sleeper_start_expires(sleeper, mode);
    if (likely(sleeper->task)) schedule();
    hrtimer_cancel(&sleeper->timer);
    mode = HRT_ABS;
  } while (sleeper->task && !task_signal_pending(cur));
  __set_current_state(TASK_RUNNING);
  if (!sleeper->task) return 0;
  struct restart_record *restart = &cur->restart;
  if (restart->restart_remaining_kind == RESTART_REMAINING_NONE) return -ERESTART_RESTARTBLOCK;
  s64 left = __hrtimer_get_remaining(&sleeper->timer, false);
  if (left <= 0) return 0;
  return nanosleep_write_remaining(restart, ns_to_timespec64(left));
}

long __sched hrtimer_sleep_restart(struct restart_record *restart) {
  struct hrtimer_sleep_rec sleeper;
  hrtimer_init_sleeper(&sleeper, restart->restart_clock, HRT_ABS);
  hrtimer_set_expires(&sleeper.timer, restart->restart_expiry);
  return hrtimer_sleep_until(&sleeper, HRT_ABS);
}
