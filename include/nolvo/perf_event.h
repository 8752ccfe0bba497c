// What program execution tells performance events.
#pragma once

struct task_struct;

// The current task executed a new image.
void perf_exec_notify(void);
// The task's command name changed (exec: by an exec).
void perf_comm_notify(struct task_struct *task, bool exec);
// Drops the task's ownership of the events it created and its per-task events.
void perf_task_events_detach(struct task_struct *task);
