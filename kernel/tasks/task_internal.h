// Shared between the exit, wait, pid and signal files of the task code:
// walks over threads and pid users, and the steps one file runs for another.
#pragma once

#include "nolvo/sched/task.h"
#include "nolvo/signal.h"

// ---- threads and relatives -----------------------------------------------------------

#define for_each_thread(group, t) list_for_each_entry(t, &(group)->threads, signal_thread_link)

// The thread after t in its group's list, round to the first.
static inline struct task_struct *next_thread(struct task_struct *t) {
  struct list_head *head = &t->signal_group_ref->threads;
  struct list_head *n = t->signal_thread_link.next;
  if (n == head) n = n->next;
  return list_entry(n, struct task_struct, signal_thread_link);
}

// A leader whose threads are all released, or any thread of such a group.
static inline bool thread_group_empty(const struct task_struct *t) { return list_empty(&t->group_threads_link); }
static inline bool same_thread_group(const struct task_struct *a, const struct task_struct *b) {
  return a->signal_group_ref == b->signal_group_ref;
}
static inline bool task_traced(const struct task_struct *t) { return t->traced_flags & PT_TRACED; }
static inline bool task_stopped_or_traced(const struct task_struct *t) {
  return READ_ONCE(t->state) & (TASK_STOPPED | TASK_TRACED);
}
// The initial namespace's first process.
static inline bool task_is_global_init(const struct task_struct *t) { return t->process_id == 1; }
// Traced by a task outside its natural parent's process.
static inline bool task_tracer_elsewhere(const struct task_struct *t) {
  return !same_thread_group(t->natural_parent, t->notify_parent);
}

// The task behind a link of a pid's list of that type.
static inline struct task_struct *pid_link_task(struct list_head *link, int type) {
  return (struct task_struct *)((char *)(link - type) - __builtin_offsetof(struct task_struct, pid_list_links));
}
#define for_each_pid_task(pid, type, t)                                                         \
  for (struct list_head *__l = (pid) ? (pid)->tasks[type].next : nullptr;                      \
       __l && __l != &(pid)->tasks[type] && ((t) = pid_link_task(__l, type), true); __l = __l->next)

static inline struct pid *task_pgrp(struct task_struct *t) { return t->signal_group_ref->pids[PIDTYPE_PGID]; }
static inline struct pid *task_session(struct task_struct *t) { return t->signal_group_ref->pids[PIDTYPE_SID]; }

// CPU time in clock ticks of 1/100 s.
static inline s32 ns_to_clock_ticks(u64 ns) { return (s32)(ns / 10000000ULL); }

// ---- signals ---------------------------------------------------------------------------

// Frees an entry (not a timer's own) and gives its charge back.
void sigqueue_free(struct sigqueue *q);
void pending_flush(struct pending_set *pending);
void pending_flush_mask(struct pending_set *pending, u64 mask);
// The send with `force` decided from the record and the sender's namespace.
int signal_send_locked(int sig, struct signal_info *info, struct task_struct *task, int type);
// A seized thread's trap notice of a job-control change (woken from a
// listening trace stop too).
void tracer_trap_notify(struct task_struct *task);
// Passes the process-wide signals of `which` to threads that do not block them.
void pending_group_signals_retarget(struct task_struct *task, u64 which);
// Takes part in a group stop: true when that completed it.
bool task_participate_group_stop(struct task_struct *task);
// The mask change of current_blocked_set_raw with the table locked.
void task_blocked_set_locked(struct task_struct *task, u64 set);

// ---- exit and wait ------------------------------------------------------------------------

// Tells the parent of a dead task: true when the task should reap itself.
bool parent_notify_death(struct task_struct *task, int sig);
void parent_wait_queue_wake(struct task_struct *task, struct task_struct *parent);
// True when the process group will be orphaned, not counting `ignored`.
bool process_group_will_be_orphaned(struct pid *pgrp, struct task_struct *ignored);
// Folds a thread's use, or other totals, into totals (under their counter).
void task_usage_add(struct task_usage_totals *to, const struct task_struct *t);
void task_usage_totals_add(struct task_usage_totals *to, const struct task_usage_totals &from);

// ---- services of other parts -----------------------------------------------------------

// Process tracing: the stop that reports a dequeued signal to the tracer
// (its answer: the signal to deliver, 0 for none), the trap stops, the
// release of the tracer's hold, the detach of everything a task traces,
// and the event stops of system calls and exit.
int tracer_signal_stop(int sig, struct signal_info *info);
void tracer_trap_stop(void);
void tracee_unlink(struct task_struct *task);
void tracer_exit_detach(struct task_struct *tracer, struct list_head *dead);
// Secure computing at system-call entry: -1 skips the call.
