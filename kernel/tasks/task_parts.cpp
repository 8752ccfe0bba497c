// Services of other parts that process creation and release call, in their
// smallest forms until those parts are built (each says what it stands for).
#include "nolvo/kernel.h"
#include "nolvo/slab.h"
#include "nolvo/sched/task.h"
#include "../../startup/boot_services.h"
#include "fork_internal.h"
#include "task_internal.h"

// ---- control groups, performance events, System V semaphores ---------------------

// Smallest form: no control groups exist, so there is no set to prepare.
void cgroup_fork_init(struct task_struct *child) {}
// Smallest form: admits every task (no controller can refuse one yet).
int cgroup_fork_check(struct task_struct *child, struct clone_request *req) { return 0; }
// Smallest form: no control-group controller admitted anything, so nothing is cancelled.
void cgroup_fork_cancel(struct task_struct *child, struct clone_request *req) {}
// Smallest form: there is no control-group set to link the task into before control groups exist.
void cgroup_fork_commit(struct task_struct *child, struct clone_request *req) {}
// Smallest form: the task holds no control-group links before control groups exist.
void cgroup_task_free(struct task_struct *task) {}
// Smallest form: no events exist to inherit.
int perf_event_init_task(struct task_struct *child, u64 clone_flags) { return 0; }
// Smallest form: the child inherited no performance events.
void perf_event_free_task(struct task_struct *child) {}
// Smallest form: no event watches task creation yet.
void perf_event_fork(struct task_struct *child) {}
// Smallest form: no task has a semaphore undo list yet.
int sem_undo_copy(u64 clone_flags, struct task_struct *child) { return 0; }
// Smallest form: there is no semaphore undo list to release before System V IPC exists.
void sem_undo_exit(struct task_struct *task) {}

// ---- secure computing --------------------------------------

// Smallest form: no filter can be installed yet, so every call runs.
int seccomp_syscall_check(struct saved_regs *regs, unsigned long nr) { return 0; }

