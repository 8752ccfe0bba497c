// Helpers shared by the task tests: build a kernel-thread child, start it
// and wait until it has made its final switch.
#pragma once

#include "nolvo/kernel.h"
#include "nolvo/jiffies.h"
#include "nolvo/sched/task.h"

namespace task_test {

// A child's body that ends the task at once.
inline int exit_now(void *) { do_exit(0); }

inline struct clone_request kthread_request(u64 flags, int (*fn)(void *), void *arg, int exit_signal = 0) {
  struct clone_request req = {};
  req.flags = flags;
  req.exit_notify_signal = exit_signal;
  req.stack = (unsigned long)fn;
  req.stack_size = (unsigned long)arg;
  return req;
}

// Builds a kernel-thread child without starting it.
inline struct task_struct *build(u64 flags, int (*fn)(void *) = exit_now, void *arg = nullptr,
                                 int exit_signal = 0) {
  struct clone_request req = kthread_request(flags, fn, arg, exit_signal);
  return task_copy_for_clone(nullptr, 0, -1, &req);
}

// Lets every other runnable task run until it blocks or ends.  Under the
// fair class a caller that stays runnable keeps the processor until it is
// ahead of the others in virtual time, so one schedule() does not pass it
// on; the tick count bounds the wait for a task that never blocks.
inline void run_others(unsigned long max_ticks = 100) {
  unsigned long end = jiffies + max_ticks;
  while (runqueue_running_count() > 1 && time_before(jiffies, end)) schedule();
}

// Runs without giving the processor up for two ticks, so that the caller
// is behind a task started just before in virtual time: its next
// schedule() passes the processor on.
inline void fall_behind(void) {
  unsigned long j = jiffies;
  while (jiffies - j < 2) __asm__ __volatile__("pause");
}

// Schedules until cond() holds (or the ticks ran out); true when it holds.
template <typename F> inline bool run_until(F cond, unsigned long max_ticks = 100) {
  unsigned long end = jiffies + max_ticks;
  while (!cond()) {
    if (!time_before(jiffies, end)) return cond();
    schedule();
  }
  return true;
}

// Yields until the task (held by a reference) has ended and switched out for good.
inline void wait_dead(struct task_struct *t) {
  while (READ_ONCE(t->state) != TASK_DEAD || t->kernel_stack) schedule();
}

// Starts a built child, waits for its end and drops the test's reference.
inline void start_and_reap(struct task_struct *t) {
  task_ref_get(t);
  sched_start_new_task(t);
  wait_dead(t);
  task_ref_put(t);
}

// Creates a child through clone_new_task and waits for its end; the
// child's id or the error.
inline long run_child(u64 flags, int (*fn)(void *), void *arg, int exit_signal = 0) {
  struct clone_request req = kthread_request(flags, fn, arg, exit_signal);
  long nr = clone_new_task(&req);
  if (nr <= 0) return nr;
  struct task_struct *t = task_lookup_in_own_ns_get((int)nr);
  if (!t) return nr;  // already gone
  wait_dead(t);
  task_ref_put(t);
  return nr;
}

} // namespace task_test
