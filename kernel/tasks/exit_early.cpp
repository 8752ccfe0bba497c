// Task exit, smallest form until exit and wait are built: an ending task is reaped at once, as though its parent ignored its exit signal.
#include "nolvo/kernel.h"
#include "nolvo/completion.h"
#include "nolvo/sched/task.h"
#include "fork_internal.h"

// Unlinks a task that has ended from every list and pid and drops what it
// holds besides its credentials and signal group (released with the record).
static void task_release_self(struct task_struct *tsk) {
  struct signal_group *sig = tsk->signal_group_ref;
  unsigned long flags;
  local_irq_save(flags);
  // Children go to the namespace's reaper (or the boot task when there is none).
  struct task_struct *reaper = init_pid_ns.reaper && init_pid_ns.reaper != tsk ? init_pid_ns.reaper : &init_task;
  while (!list_empty(&tsk->child_list)) {
    struct task_struct *child = list_first_entry(&tsk->child_list, struct task_struct, sibling_link);
    list_move_tail(&child->sibling_link, &reaper->child_list);
    child->natural_parent = reaper;
    if (child->notify_parent == tsk) child->notify_parent = reaper;
  }
  if (!list_empty(&tsk->tracee_link)) list_del_init(&tsk->tracee_link);
  if (task_is_group_leader(tsk)) {
    list_del_init(&tsk->sibling_link);
    list_del_init(&tsk->all_tasks_link);
    pid_detach_task(tsk, PIDTYPE_TGID);
    pid_detach_task(tsk, PIDTYPE_PGID);
    pid_detach_task(tsk, PIDTYPE_SID);
    leader_count--;
  } else {
    list_del_init(&tsk->group_threads_link);
  }
  list_del_init(&tsk->signal_thread_link);
  sig->thread_count--;
  atomic_dec(&sig->live_threads);
  if (sig->next_target == tsk) sig->next_target = sig->thread_count ? tsk->process_leader : nullptr;
  pid_detach_task(tsk, PIDTYPE_PID);
  task_total--;
  tsk->exit_phase = EXIT_DEAD;
  atomic_dec(&tsk->objective_cred->user->process_count);
  local_irq_restore(flags);
}

void __noreturn do_exit(long code) {
  struct task_struct *tsk = current_task;
  if (tsk->flags & PF_EXITING) task_final_schedule();
  tsk->flags |= PF_EXITING;
  tsk->exit_status = (int)code;

  // The address space is released: a vfork caller waiting for that goes on.
  unsigned long flags;
  local_irq_save(flags);
  struct completion *vfork = tsk->vfork_completion;
  tsk->vfork_completion = nullptr;
  if (vfork) complete(vfork);
  local_irq_restore(flags);

  x86_thread_release_state(tsk);
  if (tsk->files) files_put(tsk->files);
  tsk->files = nullptr;
  if (tsk->fs) fs_put(tsk->fs);
  tsk->fs = nullptr;
  task_nsproxy_exit(tsk);
  if (tsk->block_io_context) io_context_put(tsk->block_io_context);
  tsk->block_io_context = nullptr;

  // The threads of a process point at its leader: a leader goes only
  // after the group's other threads (it stays runnable until then).
  while (task_is_group_leader(tsk) && !list_empty(&tsk->group_threads_link)) schedule();

  task_release_self(tsk);
  sighand_put(tsk->sighand);
  tsk->sighand = nullptr;
  task_visible_ref_drop(tsk);  // the reaper's reference
  task_final_schedule();
}
