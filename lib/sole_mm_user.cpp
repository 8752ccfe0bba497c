// Whether the current process is the only user of its address space.
#include "nolvo/mm.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched/task.h"

bool current_is_sole_mm_user(void) {
  struct task_struct *task = current_task;
  struct mm_struct *mm = task->mm;
  if (atomic_read(&task->signal_group_ref->live_threads) > 1) return false;
  if (atomic_read(&mm->user_count) == 1) return true;
  // Other users: look for a thread of another process that has the space.
  // A process's threads share one space, so its first thread with a space
  // answers for it.
  bool sole = true;
  rcu_read_lock();
  struct task_struct *p;
  list_for_each_entry(p, &init_task.all_tasks_link, all_tasks_link) {
    if (p->flags & PF_KTHREAD || p == task->process_leader) continue;
    if (p->mm) {
      if (p->mm == mm) sole = false;
      if (!sole) break;
      continue;
    }
    struct task_struct *t;
    list_for_each_entry(t, &p->group_threads_link, group_threads_link) {
      if (!t->mm) continue;
      if (t->mm == mm) sole = false;
      break;
    }
    if (!sole) break;
  }
  rcu_read_unlock();
  return sole;
}
