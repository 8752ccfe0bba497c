// CPU time accounting: each tick charges the whole tick to the interrupted
// task (user, nice, system, softirq, interrupt, guest) or to idle/I/O wait,
// per task and in the system statistics.  Reported user and system times
// are scaled so that they add up to the precise run time.
#pragma once

#include "nolvo/compiler.h"

struct task_struct;

enum cpustat_index : int {
  CPUTIME_USER = 0,
  CPUTIME_NICE = 1,
  CPUTIME_SYSTEM = 2,
  CPUTIME_SOFTIRQ = 3,
  CPUTIME_IRQ = 4,
  CPUTIME_IDLE = 5,
  CPUTIME_IOWAIT = 6,
  CPUTIME_STEAL = 7,
  CPUTIME_GUEST = 8,
  CPUTIME_GUEST_NICE = 9,
  NR_STATS = 10,
};

// The system statistics of the one processor, in nanoseconds.
struct kernel_cpustat {
  u64 cpustat[NR_STATS];
};
extern struct kernel_cpustat kernel_cpustat;

#ifndef TICK_NSEC
#define TICK_NSEC 10000000LL
#endif
// Task flag: the task runs a virtual CPU (its system time is guest time).
#define PF_VCPU 0x1u

// A sampled user/system pair with the run time it is scaled to.
struct task_cputime {
  u64 user_time, system_time, sum_exec_runtime;
};
// The previous report (never decreases).
struct prev_cputime {
  u64 user, system;
};

void process_tick_account(struct task_struct *task, int user_tick);
// TICKS periods at once, charged to the context the tick interrupted.
void process_ticks_account(struct task_struct *task, int user_tick, unsigned long ticks);
void charge_user_time(struct task_struct *task, u64 ns);
void charge_system_time(struct task_struct *task, u32 offset, u64 ns);
void charge_system_index_time(struct task_struct *task, u64 ns, int index);
void charge_guest_time(struct task_struct *task, u64 ns);
void charge_idle_time(u64 ns);
void charge_steal_time(u64 ns);
void charge_idle_ticks(unsigned long ticks);

// The process's user, system and precise run times (exited threads included).
void thread_group_cpu_times_sum(struct task_struct *task, struct task_cputime *times);
// The scaled pair of one thread, and of its whole process.
void task_cputime_adjusted(struct task_struct *task, u64 *user, u64 *system);
void thread_group_cpu_times_scaled(struct task_struct *task, u64 *user, u64 *system);
// Scales `sampled` to its run time, never below *prev, and stores the result in *prev.
void cputime_scale(const struct task_cputime *sampled, struct prev_cputime *prev, u64 *user, u64 *system);
// The scheduler's run time of a task grew by ns: the process totals follow while armed.
void cputime_runtime_charge(struct task_struct *task, u64 ns);
