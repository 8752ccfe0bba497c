// Services of other parts that process creation and release call, in their
// smallest forms until those parts are built (each says what it stands for).
#include "nolvo/kernel.h"
#include "nolvo/slab.h"
#include "nolvo/sched/task.h"
#include "../../startup/boot_services.h"
#include "fork_internal.h"
#include "task_internal.h"

// ---- I/O context --------------------------------------------------------------

// Smallest form: frees a context at its last reference (no requests can be queued on one yet).
void io_context_put(struct io_context *ioc) {
  atomic_dec(&ioc->nr_tasks);
  atomic_dec(&ioc->active_ref);
  if (refcount_dec_and_test(&ioc->refs)) kfree(ioc);
}

// ---- performance events, System V semaphores ---------------------------------------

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

// ---- secure computing, core dumps --------------------------------------

// Smallest form: no filter can be installed yet, so every call runs.
int seccomp_syscall_check(struct saved_regs *regs, unsigned long nr) { return 0; }
// Smallest form: no core file is written (the writer comes with core dumps).
void coredump_write(const struct signal_info *info) {}
