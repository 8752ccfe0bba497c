// Tick time-outs for sleepers, smallest form until the timer wheel exists: no timer wakes the sleeper, so it stays on the run queue and gives the processor to others until a wake-up sets it running, a signal its state admits arrives, or the tick count passes the deadline.
#include "nolvo/kernel.h"
#include "nolvo/sched.h"
#include "nolvo/jiffies.h"
#include "nolvo/dump_stack.h"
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
  struct task_struct *cur = current_task;
  for (;;) {
    long state = READ_ONCE(cur->state);
    if (!state || signal_pending_state(state, cur) || time_after_eq(jiffies, expire)) break;
    schedule_pick_and_switch(true);
  }
  __set_current_state(TASK_RUNNING);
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
