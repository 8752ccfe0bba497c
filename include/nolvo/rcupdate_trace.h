// Tasks-trace RCU: read-side sections that may block and sleep.  A
// section is marked by the current task's nesting count; a grace period
// ends once every task has been seen outside such a section.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/limits.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"

// The slow part of leaving the outermost section of a task a grace
// period waits for: it reports that it left.
void rcu_read_unlock_trace_special(struct task_struct *t, int nesting);

static __always_inline void rcu_read_lock_trace(void) {
  struct task_struct *t = current_task;
  WRITE_ONCE(t->trace_nesting, READ_ONCE(t->trace_nesting) + 1);
  barrier();
}

static __always_inline void rcu_read_unlock_trace(void) {
  struct task_struct *t = current_task;
  int nesting = READ_ONCE(t->trace_nesting) - 1;
  barrier();
  // A check meanwhile sees an unlock in progress, not a reader.
  WRITE_ONCE(t->trace_nesting, INT_MIN);
  barrier();
  if (likely(!READ_ONCE(t->trace_need_qs_word)) || nesting) {
    WRITE_ONCE(t->trace_nesting, nesting);
    return;
  }
  rcu_read_unlock_trace_special(t, nesting);
}

// Queues `func(head)` to run after a tasks-trace grace period, with
// bottom halves disabled, from the grace-period thread.  Any context.
void call_rcu_tasks_trace(struct rcu_entry *head, rcu_callback_t func);
// Waits for a grace period.
void synchronize_rcu_tasks_trace(void);
// Waits until every callback queued before the call has run.
void rcu_barrier_tasks_trace(void);

// Process exit: the task leaves every section it might still be in.
void trace_exit_finish(struct task_struct *t);

// Settings ("rcupdate." parameters): ticks until stall reports (0 or less:
// none), and how long after a grace period starts a running task may be
// checked directly.
extern int rcu_task_stall_timeout;
extern int rcu_task_ipi_delay;
