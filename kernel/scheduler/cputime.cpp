// CPU time accounting by tick sampling, the process totals and the
// scaling of reported user and system times to the precise run time.
#include "nolvo/kernel.h"
#include "nolvo/cgroup.h"
#include "nolvo/cputime.h"
#include "nolvo/spinlock.h"
#include "nolvo/math64.h"
#include "nolvo/softirq.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/seqcount.h"
#include "cpuacct.h"

// Adds sampled tick time and exact run time to the counters of tasks, processes, groups and the
// whole CPU, and merges the two kinds when times are reported. process_ticks_account sorts a tick
// into user, guest, system, interrupt or idle time, while cputime_runtime_charge takes exact
// nanoseconds. For a report, cputime_scale uses the sampled times only as a ratio to split the
// exact run time, and a saved prev_cputime keeps both parts from going backwards.
struct kernel_cpustat kernel_cpustat;

namespace {

bool task_nice_positive(const struct task_struct *task) { return task->nice_prio > 120; }

// The process totals follow the thread's times while its CPU timers are armed.
void process_totals_add(struct task_struct *task, int kind, u64 ns) {
  struct signal_group *sig = task->signal_group_ref;
  // Time that passes while active_flag is clear is not added later, so these totals are no
  // lifetime sum.
  if (sig && READ_ONCE(sig->cpu_timers.active_flag)) sig->cputime_totals[kind] += ns;
}

} // namespace

void cputime_runtime_charge(struct task_struct *task, u64 ns) {
  process_totals_add(task, CPUCLOCK_SCHED, ns);
  cgroup_account_cputime(task, ns);
  cpu_acct_charge(task, ns);
}

void charge_user_time(struct task_struct *task, u64 ns) {
  task->user_time += ns;
  process_totals_add(task, CPUCLOCK_VIRT, ns);
  process_totals_add(task, CPUCLOCK_PROF, ns);
  int index = task_nice_positive(task) ? CPUTIME_NICE : CPUTIME_USER;
  kernel_cpustat.cpustat[index] += ns;
  cgroup_account_cputime_field(task, index, ns);
  cpu_acct_charge_stat(task, index, ns);
}

void charge_guest_time(struct task_struct *task, u64 ns) {
  task->user_time += ns;
  process_totals_add(task, CPUCLOCK_VIRT, ns);
  process_totals_add(task, CPUCLOCK_PROF, ns);
  task->guest_time += ns;
  int index = task_nice_positive(task) ? CPUTIME_NICE : CPUTIME_USER;
  kernel_cpustat.cpustat[index] += ns;
  // Guest time is in two counters at once: 4 ms raise both CPUTIME_USER and CPUTIME_GUEST by 4 ms.
  // A reader adding up all counters must leave one out.
  kernel_cpustat.cpustat[index == CPUTIME_NICE ? CPUTIME_GUEST_NICE : CPUTIME_GUEST] += ns;
  // The groups see guest time as user (or nice) time.
  cgroup_account_cputime_field(task, index, ns);
  cpu_acct_charge_stat(task, index, ns);
}

void charge_system_index_time(struct task_struct *task, u64 ns, int index) {
  task->system_time += ns;
  process_totals_add(task, CPUCLOCK_PROF, ns);
  kernel_cpustat.cpustat[index] += ns;
  cgroup_account_cputime_field(task, index, ns);
  cpu_acct_charge_stat(task, index, ns);
}

void charge_system_time(struct task_struct *task, u32 offset, u64 ns) {
  // `offset` is the interrupt count the caller itself adds, HARDIRQ_OFFSET for a tick. Equality
  // means the tick hit the task directly; inside another handler or a softirq the time is not the
  // guest's.
  if ((task->flags & PF_VCPU) && (__preempt_count & INTERRUPT_MASK) == offset) {
    charge_guest_time(task, ns);
    return;
  }
  int index;
  // Hard interrupt bits beyond the caller's own mean that another handler was interrupted. This is
  // tested first, so a handler running on top of a softirq counts as interrupt time.
  if ((__preempt_count & HARDIRQ_MASK) != offset) index = CPUTIME_IRQ;
  else if (__preempt_count & SOFTIRQ_OFFSET) index = CPUTIME_SOFTIRQ;
  else index = CPUTIME_SYSTEM;
  charge_system_index_time(task, ns, index);
}

void charge_idle_time(u64 ns) {
  kernel_cpustat.cpustat[runqueue_iowait_count() > 0 ? CPUTIME_IOWAIT : CPUTIME_IDLE] += ns;
}

void charge_steal_time(u64 ns) { kernel_cpustat.cpustat[CPUTIME_STEAL] += ns; }

void charge_idle_ticks(unsigned long ticks) {
  if (ticks) charge_idle_time(ticks * (u64)TICK_NSEC);
}

void process_ticks_account(struct task_struct *task, int user_tick, unsigned long ticks) {
  u64 ns = ticks * (u64)TICK_NSEC;
  // The idle task's tick is idle time only if nothing but the tick's own interrupt is active; a
  // softirq running on top of the idle task is charged as system time.
  if (user_tick)
    charge_user_time(task, ns);
  else if (task != cpu_idle_task(0) || (__preempt_count & INTERRUPT_MASK) != HARDIRQ_OFFSET)
    charge_system_time(task, HARDIRQ_OFFSET, ns);
  else
    charge_idle_time(ns);
}

void process_tick_account(struct task_struct *task, int user_tick) { process_ticks_account(task, user_tick, 1); }

void thread_group_cpu_times_sum(struct task_struct *task, struct task_cputime *times) {
  struct signal_group *sig = task->signal_group_ref;
  if (sig == current_task->signal_group_ref) task_runtime_now(current_task);
  // One processor: with interrupts off the totals cannot change under us.
  unsigned long flags;
  local_irq_save(flags);
  // Start from the dead threads' sums, then add the threads still linked; a thread must be in one
  // of the two, not both.
  times->user_time = sig->dead_threads.user_time;
  times->system_time = sig->dead_threads.system_time;
  times->sum_exec_runtime = sig->dead_threads.run_time;
  struct task_struct *t;
  list_for_each_entry(t, &sig->threads, signal_thread_link) {
    times->user_time += t->user_time;
    times->system_time += t->system_time;
    times->sum_exec_runtime += task_runtime_now(t);
  }
  local_irq_restore(flags);
}

void cputime_scale(const struct task_cputime *sampled, struct prev_cputime *prev, u64 *user, u64 *system) {
  unsigned long flags;
  local_irq_save(flags);
  u64 rtime = sampled->sum_exec_runtime;
  u64 stime = sampled->system_time, utime = sampled->user_time;
  // With no new run time to hand out, the last report is repeated. Past this point prev->user +
  // prev->system < rtime holds, which the corrections below rely on.
  if (prev->user + prev->system >= rtime) {
    *user = prev->user;
    *system = prev->system;
    local_irq_restore(flags);
    return;
  }
  if (stime == 0) {
    utime = rtime;
  } else if (utime == 0) {
    stime = rtime;
  } else {
    // Sampled system 3 and user 1 with a run time of 100 give a system time of 75; user time is
    // the rest, 25.
    stime = mul_u64_u64_div_u64(stime, rtime, stime + utime);
  }
  if (stime == 0 && utime == 0) utime = rtime;
  if (stime < prev->system) stime = prev->system;
  utime = rtime - stime;
  // With 75 and 25 computed and 60 system, 30 user reported before, user is raised to 30 and
  // system becomes 70. That cannot fall below the old 60, because the old sum was under rtime.
  if (utime < prev->user) {
    utime = prev->user;
    stime = rtime - utime;
  }
  prev->user = utime;
  prev->system = stime;
  *user = utime;
  *system = stime;
  local_irq_restore(flags);
}

void task_cputime_adjusted(struct task_struct *task, u64 *user, u64 *system) {
  struct task_cputime t = {task->user_time, task->system_time, task_runtime_now(task)};
  cputime_scale(&t, &task->prev_times, user, system);
}

void thread_group_cpu_times_scaled(struct task_struct *task, u64 *user, u64 *system) {
  struct task_cputime t;
  thread_group_cpu_times_sum(task, &t);
  cputime_scale(&t, &task->signal_group_ref->prev_times, user, system);
}
