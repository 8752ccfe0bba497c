// An exec in a process with several threads: the other threads are killed
// and waited for, and a thread that is not the leader takes over the
// leader's identity before the old leader is released.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/signal.h"
#include "nolvo/spinlock.h"
#include "task_internal.h"

// Sleeps killable until cond() holds (checked under the signal lock, held
// on entry and on return): false when a fatal signal ended the wait.
template <typename Cond> static bool dethread_wait(struct sighand *sh, unsigned long *flags, Cond cond) {
  while (!cond()) {
    if (task_fatal_signal_pending(current_task)) return false;
    set_current_state(TASK_KILLABLE);
    spin_unlock_irqrestore(&sh->siglock, *flags);
    schedule();
    spin_lock_irqsave(&sh->siglock, *flags);
  }
  __set_current_state(TASK_RUNNING);
  return true;
}

static void dethread_clear(struct signal_group *sig) {
  sig->exit_waiter = nullptr;
  sig->exit_wait_count = 0;
}

// The caller takes the place of the zombie leader: ids, start times, pid
// links, its place in the task list and among the parent's children.
// Interrupts off.
static void leader_takeover(struct task_struct *cur, struct task_struct *leader) {
  cur->start_time_ns = leader->start_time_ns;
  cur->start_boottime_ns = leader->start_boottime_ns;
  task_ids_swap(cur, leader);
  task_pid_link_transfer(leader, cur, PIDTYPE_TGID);
  task_pid_link_transfer(leader, cur, PIDTYPE_PGID);
  task_pid_link_transfer(leader, cur, PIDTYPE_SID);
  list_replace(&leader->all_tasks_link, &cur->all_tasks_link);
  INIT_LIST_HEAD(&leader->all_tasks_link);
  list_replace(&leader->sibling_link, &cur->sibling_link);
  INIT_LIST_HEAD(&leader->sibling_link);
  cur->natural_parent = leader->natural_parent;
  // The caller keeps its own tracer, if it has one; the old leader's
  // tracer does not come with the identity.
  if (!task_traced(cur)) cur->notify_parent = cur->natural_parent;
  cur->process_leader = cur;
  leader->process_leader = cur;
  cur->exit_notify_signal = SIGCHLD;
  leader->exit_notify_signal = -1;
  BUG_ON(leader->exit_phase != EXIT_ZOMBIE);
  leader->exit_phase = EXIT_DEAD;
  // The old leader goes without a report of its own: a tracer asleep in a
  // wait looks again and finds it gone.
  if (task_traced(leader)) parent_wait_queue_wake(leader, leader->notify_parent);
}

int exec_dethread(void) {
  struct task_struct *cur = current_task;
  struct signal_group *sig = cur->signal_group_ref;
  if (thread_group_empty(cur)) return 0;

  struct sighand *sh = cur->sighand;
  unsigned long flags;
  spin_lock_irqsave(&sh->siglock, flags);
  if ((sig->flags & GROUP_EXITING) || sig->exit_waiter) {
    spin_unlock_irqrestore(&sh->siglock, flags);
    return -EAGAIN;
  }
  sig->exit_waiter = cur;
  int others = thread_group_kill_others(cur);
  // A leader that is not the caller stays a zombie: it is not waited for here.
  sig->exit_wait_count = cur->process_leader == cur ? others : others - 1;
  bool ok = dethread_wait(sh, &flags, [&] { return sig->exit_wait_count == 0; });
  spin_unlock_irqrestore(&sh->siglock, flags);
  if (!ok) goto killed;

  if (cur->process_leader != cur) {
    struct task_struct *leader = cur->process_leader;
    for (;;) {
      local_irq_disable();
      sig->exit_wait_count = -1;
      if (leader->exit_phase == EXIT_ZOMBIE) break;
      set_current_state(TASK_KILLABLE);
      local_irq_enable();
      if (task_fatal_signal_pending(cur)) {
        __set_current_state(TASK_RUNNING);
        goto killed;
      }
      schedule();
    }
    leader_takeover(cur, leader);
    local_irq_enable();
    task_release_dead(leader);
  }
  spin_lock_irqsave(&sh->siglock, flags);
  dethread_clear(sig);
  spin_unlock_irqrestore(&sh->siglock, flags);
  return 0;

killed:
  spin_lock_irqsave(&sh->siglock, flags);
  dethread_clear(sig);
  spin_unlock_irqrestore(&sh->siglock, flags);
  return -EAGAIN;
}
