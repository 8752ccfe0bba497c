// Helpers shared by the task tests: build a kernel-thread child, start it,
// wait until it has made its final switch and reap it.
#pragma once

#include "nolvo/kernel.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/sched/task.h"
#include "nolvo/sched_clock.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/segment.h"
#include "nolvo/x86/syscall.h"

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

// A handler address no code runs at: a signal with it is an ordinary one,
// pending and waking sleepers, never taken by a default action.
constexpr unsigned long CAUGHT = 0x1000;

// Builds a kernel-thread child without starting it.
inline struct task_struct *build_plain(u64 flags, int (*fn)(void *) = exit_now, void *arg = nullptr,
                                       int exit_signal = 0) {
  struct clone_request req = kthread_request(flags, fn, arg, exit_signal);
  return task_copy_for_clone(nullptr, 0, -1, &req);
}

// The same; a child with a handler table of its own catches SIGUSR1,
// which the tests send as a signal that interrupts sleeps but does not
// end the child.
inline struct task_struct *build(u64 flags, int (*fn)(void *) = exit_now, void *arg = nullptr,
                                 int exit_signal = 0) {
  struct task_struct *p = build_plain(flags, fn, arg, exit_signal);
  if (!IS_ERR(p) && !(flags & CLONE_SHARE_SIGHAND)) p->sighand->action[SIGUSR1 - 1].handler = (void *)CAUGHT;
  return p;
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
// schedule() passes the processor on.  The run time charged is read from
// the scheduler's clock, not counted in ticks: a guest held up by its host
// takes the missed ticks in a burst, two of them within a few microseconds.
inline void fall_behind(void) {
  unsigned long j = jiffies;
  u64 start = sched_clock_cpu(0);
  while (jiffies - j < 2 || sched_clock_cpu(0) - start < 2 * (u64)(NSEC_PER_SEC / HZ)) __asm__ __volatile__("pause");
}

// Schedules until cond() holds (or the ticks ran out); true when it holds.
// The default bound, ten seconds of ticks, is for conditions that must come
// true: the guest's clock follows the host's, and a loaded host can give the
// guest a small share of a second's ticks.
template <typename F> inline bool run_until(F cond, unsigned long max_ticks = 10 * HZ) {
  unsigned long end = jiffies + max_ticks;
  while (!cond()) {
    if (!time_before(jiffies, end)) return cond();
    schedule();
  }
  return true;
}

// Reaps the exited children of the caller's process that are waiting for it.
inline void reap_exited_children(void) {
  while (kernel_wait4(-1, nullptr, WNOHANG | WAIT_ALL_CHILDREN, nullptr) > 0) {
  }
}

// Yields until the task (held by a reference, or a child not yet reaped)
// has ended and switched out for good; a child of the caller's process is
// reaped.
inline void wait_dead(struct task_struct *t) {
  task_ref_get(t);
  while (READ_ONCE(t->state) != TASK_DEAD || t->kernel_stack) schedule();
  if (READ_ONCE(t->exit_phase) == EXIT_ZOMBIE && t->natural_parent->signal_group_ref == current_task->signal_group_ref)
    kernel_wait4(task_pid_vnr(t), nullptr, WNOHANG | WAIT_ALL_CHILDREN, nullptr);
  task_ref_put(t);
}

// Builds and starts a child running fn(arg); the test holds a reference
// until reap().
inline struct task_struct *start(int (*fn)(void *), void *arg, int exit_signal = 0) {
  struct task_struct *p = build(0, fn, arg, exit_signal);
  if (IS_ERR(p)) return p;
  task_ref_get(p);
  sched_start_new_task(p);
  return p;
}

inline void reap(struct task_struct *p) {
  wait_dead(p);
  task_ref_put(p);
}

// A child that makes one call, keeps its result and notes that it returned.
struct one_call {
  long (*call)(void *arg);
  void *arg;
  long result;
  bool done;
};
inline int one_call_body(void *p) {
  auto *c = (struct one_call *)p;
  c->result = c->call(c->arg);
  WRITE_ONCE(c->done, true);
  do_exit(0);
}
inline struct task_struct *start_call(struct one_call *c) {
  c->done = false;
  return start(one_call_body, c);
}

// Lets other tasks run until the task sleeps in `state`, off the run
// queue; false when it does not within ten seconds of ticks (a turn count
// would not do: the fair class may give the caller back the processor for
// several milliseconds of turns before the other runs).
inline bool wait_asleep(struct task_struct *p, long state) {
  return run_until([p, state] { return READ_ONCE(p->state) == state && READ_ONCE(p->queued_state) == 0; });
}

// Starts a built child, waits for its end and drops the test's reference.
inline void start_and_reap(struct task_struct *t) {
  task_ref_get(t);
  sched_start_new_task(t);
  wait_dead(t);
  task_ref_put(t);
}

// Waits for a started child (held by a reference) to end and reaps it:
// its wait status.  The reference keeps the record readable afterwards.
// A group leader turns zombie before the group's other threads have gone,
// and is reapable only once they have: the wait is tried again until it
// reaps (0 means the child is there but not yet reapable).
inline int reap_status(struct task_struct *p) {
  while (READ_ONCE(p->exit_phase) != EXIT_ZOMBIE) schedule();
  int status = -1;
  while (kernel_wait4(task_pid_vnr(p), &status, WNOHANG | WAIT_ALL_CHILDREN, nullptr) == 0) schedule();
  while (READ_ONCE(p->state) != TASK_DEAD || p->kernel_stack) schedule();
  return status;
}

// Runs a built child and reaps it: its wait status.
inline int start_to_status(struct task_struct *p) {
  task_ref_get(p);
  sched_start_new_task(p);
  return reap_status(p);
}

// A system call made by the caller: its result.
inline long syscall(unsigned long nr, unsigned long a = 0, unsigned long b = 0, unsigned long c = 0,
                    unsigned long d = 0, unsigned long e = 0, unsigned long f = 0) {
  struct saved_regs regs = {};
  regs.bx = a;
  regs.cx = b;
  regs.dx = c;
  regs.si = d;
  regs.di = e;
  regs.bp = f;
  regs.orig_ax = nr;
  regs.ax = (unsigned long)-ENOSYS;
  syscall_dispatch(&regs, nr);
  return (long)regs.ax;
}

// A child standing in for a user task: it sleeps interruptibly and, each
// time it wakes, runs the return-to-user work over a user-mode frame, so
// that its signals take their default actions.  It ends when `stop` is
// set, or when a signal ends it.
struct user_loop {
  bool stop;
  int rounds;
};

inline int user_loop_body(void *arg) {
  auto *l = (struct user_loop *)arg;
  ktest_user_stand_in user;
  struct saved_regs regs = {};
  regs.cs = __USER_CS;
  regs.ss = __USER_DS;
  regs.flags = 0x202;
  regs.orig_ax = (unsigned long)-1;
  while (!READ_ONCE(l->stop)) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (!READ_ONCE(l->stop)) schedule();
    __set_current_state(TASK_RUNNING);
    local_irq_disable();
    user_return_work_loop(&regs, READ_ONCE(current_task->thread_flags));
    local_irq_enable();
    WRITE_ONCE(l->rounds, l->rounds + 1);
  }
  return 0;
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
