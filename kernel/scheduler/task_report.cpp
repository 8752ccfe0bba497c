// Task reports: one line per task with its state letter, ids and flags,
// followed by its call trace; and the walk that reports every thread whose
// state matches a filter (SysRq and hung-task reports).
#include "nolvo/kernel.h"
#include "nolvo/x86/unwind.h"
#include "nolvo/sched/task.h"
#include "nolvo/workqueue.h"
#include "sched_internal.h"

// The report letter: 0 for a runnable task, else one plus the highest set
// bit of the state with the exit state, the idle sleep reported as "I".
char task_state_letter(const struct task_struct *p) {
  static const char letters[] = "RSDTtXZPI";
  unsigned long raw = (unsigned long)READ_ONCE(p->state);
  unsigned long state = (raw | (unsigned long)(unsigned int)p->exit_phase) & 0x7f;
  if (raw == TASK_IDLE) state = TASK_DEAD;
  unsigned int index = state ? 32 - (unsigned int)__builtin_clzl(state) : 0;
  return letters[index];
}

void sched_show_task(struct task_struct *p) {
  if (!refcount_inc_not_zero(&p->stack_refs)) return;
  printk(KERN_INFO "task:%-15.15s state:%c", p->comm, task_state_letter(p));
  if (READ_ONCE(p->state) == TASK_RUNNING) pr_cont("  running task    ");
  int ppid = p->pid_ref && p->natural_parent ? p->natural_parent->pid : 0;
  pr_cont(" stack:%5lu pid:%5d ppid:%6d flags:0x%08lx\n", 0ul, p->pid, ppid, p->thread_flags);
  worker_info_print(KERN_INFO, p);
  // A task that is not running is walked from where its stack switch left it.
  x86_show_stack(p, nullptr, KERN_INFO);
  task_stack_ref_drop(p);
}

static bool state_matches(const struct task_struct *p, unsigned long filter) {
  unsigned long state = (unsigned long)READ_ONCE(p->state);
  if (!filter) return true;
  if (!(state & filter)) return false;
  // The idle sleep is uninterruptible but is no hung task.
  return !(filter == TASK_UNINTERRUPTIBLE && state == TASK_IDLE);
}

static void show_group_threads(struct task_struct *leader, unsigned long filter) {
  struct signal_group *sig = leader->signal_group_ref;
  if (!sig) {
    if (state_matches(leader, filter)) sched_show_task(leader);
    return;
  }
  struct task_struct *p;
  list_for_each_entry(p, &sig->threads, signal_thread_link) {
    if (state_matches(p, filter)) sched_show_task(p);
  }
}

void task_states_dump(unsigned long filter) {
  unsigned long flags;
  local_irq_save(flags);
  show_group_threads(&init_task, filter);
  struct task_struct *leader;
  list_for_each_entry(leader, &init_task.all_tasks_link, all_tasks_link) show_group_threads(leader, filter);
  local_irq_restore(flags);
}

// ---- demoting every real-time task -----------------------------------------------------

// The task starts its run-time accounting afresh; the running one (the
// caller) keeps its stamp, which would otherwise charge it all time since
// boot.  A task at a real-time or deadline priority, a boost included,
// becomes a normal task with nice 0 through the policy-change core, with no
// permission check and no regard for its boost; a fair one with a negative
// nice gets nice 0.
static void demote_thread(struct task_struct *p) {
  if (p->flags & PF_KTHREAD) return;
  if (p != runqueue.running) p->fair.run_start = 0;
  if (p->active_prio < 100) {
    struct sched_attributes attr = {};
    attr.policy = SCHED_NORMAL;
    attr.nice = 0;
    sched_policy_change(p, &attr, false, false);
  } else if (p->nice_prio < 120) {
    set_user_nice(p, 0);
  }
}

static void demote_group_threads(struct task_struct *leader) {
  struct signal_group *sig = leader->signal_group_ref;
  if (!sig) {
    demote_thread(leader);
    return;
  }
  struct task_struct *p;
  list_for_each_entry(p, &sig->threads, signal_thread_link) demote_thread(p);
}

void realtime_tasks_demote_all(void) {
  unsigned long flags;
  local_irq_save(flags);
  demote_group_threads(&init_task);
  struct task_struct *leader;
  list_for_each_entry(leader, &init_task.all_tasks_link, all_tasks_link) demote_group_threads(leader);
  local_irq_restore(flags);
}
