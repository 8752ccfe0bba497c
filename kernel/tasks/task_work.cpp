// Task work: a stack per task, pushed from any context with a
// compare-and-swap and run by the task itself.
#include "nolvo/task_work.h"
#include "nolvo/kernel.h"
#include "nolvo/atomic.h"
#include "nolvo/sched/task.h"

struct task_work_item task_work_closed;

bool task_work_pending(const struct task_struct *task) {
  struct task_work_item *head = READ_ONCE(task->task_work_head);
  return head && head != &task_work_closed;
}

int task_work_queue(struct task_struct *task, struct task_work_item *item, int notify) {
  struct task_work_item *head = READ_ONCE(task->task_work_head);
  do {
    if (head == &task_work_closed) return -ESRCH;
    item->next = head;
  } while (!__try_cmpxchg(&task->task_work_head, &head, item));

  switch (notify) {
  case TASK_WORK_NOTIFY_NONE:
    break;
  case TASK_WORK_NOTIFY_RESUME:
    set_task_thread_flag(task, TIF_NOTIFY_RESUME);
    break;
  case TASK_WORK_NOTIFY_SIGNAL: {
    if (READ_ONCE(task->job_control) & JOB_TASK_WORK) break;
    unsigned long flags;
    struct sighand *sighand = task_sighand_lock(task, &flags);
    if (!sighand) break;
    task->job_control |= JOB_TASK_WORK;
    task_signal_wake(task, false);
    task_sighand_unlock(sighand, flags);
    break;
  }
  default:
    WARN_ON_ONCE(1);
  }
  return 0;
}

struct task_work_item *task_work_cancel_by_func(struct task_struct *task, void (*func)(struct task_work_item *)) {
  struct task_work_item *found = nullptr;
  unsigned long flags;
  // Interrupts off: the task's run of its stack cannot take the items
  // meanwhile (it passes through such a section before running them).
  local_irq_save(flags);
  struct task_work_item **link = &task->task_work_head;
  for (struct task_work_item *w = READ_ONCE(*link); w && w != &task_work_closed; w = READ_ONCE(*link)) {
    if (w->func != func) {
      link = &w->next;
      continue;
    }
    // The head may be pushed to concurrently; inner links only change here.
    if (__try_cmpxchg(link, &w, w->next)) {
      found = w;
      break;
    }
  }
  local_irq_restore(flags);
  return found;
}

void task_work_run_all(void) {
  struct task_struct *task = current_task;
  for (;;) {
    struct task_work_item *work = READ_ONCE(task->task_work_head);
    struct task_work_item *replacement;
    do {
      replacement = nullptr;
      if (!work) {
        if (!(task->flags & PF_EXITING)) return;
        replacement = &task_work_closed;
      }
    } while (!__try_cmpxchg(&task->task_work_head, &work, replacement));
    if (!work) return;

    // A cancel running in an interrupts-off section has finished with the items.
    unsigned long flags;
    local_irq_save(flags);
    local_irq_restore(flags);

    while (work) {
      struct task_work_item *next = work->next;
      work->func(work);
      work = next;
      _cond_resched();
    }
  }
}
