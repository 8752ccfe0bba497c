// Reading the system call a task is in from its saved register frame.
#include "nolvo/errno.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/string.h"
#include "nolvo/syscall_snapshot.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/thread_state.h"

int syscall_snapshot_collect(struct task_struct *task, struct syscall_snapshot *snap) {
  if (!task->stack || !refcount_inc_not_zero(&task->stack_refs)) {
    memset(snap, 0, sizeof(*snap));
    snap->number = -1;
    return 0;
  }
  const struct saved_regs *regs = task->stack ? task_pt_regs(task) : nullptr;
  if (!regs) {
    task_stack_ref_drop(task);
    return -EAGAIN;
  }
  snap->user_sp = regs->sp;
  snap->user_ip = regs->ip;
  snap->number = (s32)regs->orig_ax;
  const unsigned long a[6] = {regs->bx, regs->cx, regs->dx, regs->si, regs->di, regs->bp};
  for (int i = 0; i < 6; i++) snap->args[i] = snap->number != -1 ? a[i] : 0;
  task_stack_ref_drop(task);
  return 0;
}

int task_syscall_snapshot(struct task_struct *task, struct syscall_snapshot *snap) {
  if (task != current_task && READ_ONCE(task->state) == TASK_RUNNING) return -EAGAIN;
  return syscall_snapshot_collect(task, snap) ? -EAGAIN : 0;
}
