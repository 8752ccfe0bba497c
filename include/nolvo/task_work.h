// Task work: functions a task runs in its own context before it next
// returns to user mode, or at its exit.  Each task keeps a stack of
// pending items; once the exiting task has found it empty it is closed.
#pragma once

#include "nolvo/compiler.h"

struct task_struct;

// Embedded in the requester's own record; `func` is called with the item.
struct task_work_item {
  struct task_work_item *next;
  void (*func)(struct task_work_item *item);
};

// How the task learns of new work: not at all, through the notify-resume
// bit, or like a signal (woken from an interruptible sleep).
#define TASK_WORK_NOTIFY_NONE 0
#define TASK_WORK_NOTIFY_RESUME 1
#define TASK_WORK_NOTIFY_SIGNAL 2

// The marker of a closed stack.
extern struct task_work_item task_work_closed;

// Pushes the item: 0, or -ESRCH when the stack is closed.
int task_work_queue(struct task_struct *task, struct task_work_item *item, int notify);
// Unlinks the first queued item with that function: the item, or null.
struct task_work_item *task_work_cancel_by_func(struct task_struct *task, void (*func)(struct task_work_item *));
// Runs the caller's pending work, most recent first, until none is left.
void task_work_run_all(void);
// True when work is queued for the task.
bool task_work_pending(const struct task_struct *task);
