// Scheduler, idle loop and scheduler clock: the start-up steps the start-up
// sequence calls and the entry points tasks use, in their smallest form
// until the scheduler exists.
#include <nolvo/kernel.h>
#include <nolvo/completion.h>
#include <nolvo/mm.h>
#include <nolvo/uaccess.h>
#include <nolvo/sched/task.h>
#include <nolvo/x86/processor.h>
#include <nolvo/x86/switch_to.h>
#include "../../startup/boot_services.h"

// Smallest form: one round-robin list of runnable tasks; the boot task is the idle task and runs when the list is empty.
static LIST_HEAD(run_list);
static struct task_struct *idle_task = &init_task;
static unsigned long switch_count;

static void enqueue(struct task_struct *t) {
  list_add_tail(&t->run_link, &run_list);
  t->queued_state = 1;
}

static void dequeue(struct task_struct *t) {
  list_del_init(&t->run_link);
  t->queued_state = 0;
}

// Smallest form: the boot task becomes the idle task; classes, groups and bandwidth come with the scheduler.
__weak void __init scheduler_init(void) {
  struct task_struct *t = &init_task;
  t->state = TASK_RUNNING;
  t->flags |= PF_IDLE;
  INIT_LIST_HEAD(&t->run_link);
  t->queued_state = 1;  // it is running, never on the run list
  idle_task = t;
  __preempt_count = PREEMPT_NEED_RESCHED;
}

// Smallest form: nothing; the offset between raw and timekeeping clock comes with the scheduler clock.
__weak void __init sched_clock_setup(void) {}

// Smallest form: nothing; the fair class's granularities come with the fair class.
__weak void __init fair_granularity_init(void) {}

// The switch core: runs with interrupts disabled, returns with them enabled.
static void schedule_core(bool preempt) {
  struct task_struct *prev = current_task;
  long prev_state = prev->state;

  if (prev_state && !preempt) {
    // A sleeper with a signal to take stays runnable.
    if (((prev_state & TASK_INTERRUPTIBLE) && task_signal_pending(prev)) ||
        ((prev_state & TASK_WAKEKILL) && task_fatal_signal_pending(prev)))
      prev->state = TASK_RUNNING;
    else if (prev != idle_task && prev->queued_state == 1)
      dequeue(prev);
  }
  // Round robin: a runnable previous task goes to the back.
  if (prev != idle_task && prev->queued_state == 1) list_move_tail(&prev->run_link, &run_list);
  struct task_struct *next = list_empty(&run_list) ? idle_task : list_first_entry(&run_list, struct task_struct, run_link);

  clear_task_thread_flag(prev, TIF_NEED_RESCHED);
  __preempt_count |= PREEMPT_NEED_RESCHED;
  if (next == prev) {
    local_irq_enable();
    return;
  }
  switch_count++;
  if (!preempt && prev_state)
    prev->voluntary_switches++;
  else
    prev->involuntary_switches++;
  // A kernel thread borrows the address space of the task before it.
  next->active_space = next->mm ? next->mm : prev->active_space;
  if (next->mm && next->mm != prev->active_space && next->mm->pgd) {
    unsigned long cr3 = (unsigned long)next->mm->pgd - __PAGE_OFFSET;
    __asm__ __volatile__("mov %0, %%cr3" ::"r"(cr3) : "memory");
  }
  prev = x86_task_stack_switch(prev, next);
  task_switch_finish(prev);
}

void task_switch_finish(struct task_struct *prev) {
  long prev_state = prev->state;
  local_irq_enable();
  if (prev_state == TASK_DEAD) {
    task_stack_ref_drop(prev);
    task_visible_ref_drop(prev);  // the scheduler's reference
  }
}

void schedule(void) {
  local_irq_disable();
  schedule_core(false);
}

int _cond_resched(void) {
  if (!test_task_thread_flag(current_task, TIF_NEED_RESCHED)) return 0;
  local_irq_disable();
  schedule_core(true);
  return 1;
}

void __noreturn task_final_schedule(void) {
  local_irq_disable();
  current_task->state = TASK_DEAD;
  current_task->flags |= PF_NOFREEZE;
  schedule_core(false);
  BUG();
  for (;;) native_halt();
}

int wake_up_state(struct task_struct *t, unsigned int state) {
  if (t == current_task) {
    if (!(t->state & state)) return 0;
    t->state = TASK_RUNNING;
    return 1;
  }
  unsigned long flags;
  local_irq_save(flags);
  int woke = 0;
  if (t->state & state) {
    if (!t->queued_state) enqueue(t);
    t->state = TASK_RUNNING;
    woke = 1;
  }
  local_irq_restore(flags);
  return woke;
}

int wake_up_process(struct task_struct *t) { return wake_up_state(t, TASK_NORMAL); }

int sched_prepare_forked_task(struct task_struct *t) {
  t->queued_state = 0;
  INIT_LIST_HEAD(&t->run_link);
  t->state = TASK_NEW;
  t->active_prio = t->base_prio;
  t->voluntary_switches = t->involuntary_switches = 0;
  t->boost_donor = nullptr;
  return 0;
}

void sched_fork_attach_group(struct task_struct *t, const struct clone_request *req) {}

void sched_start_new_task(struct task_struct *t) {
  unsigned long flags;
  local_irq_save(flags);
  t->state = TASK_RUNNING;
  enqueue(t);
  local_irq_restore(flags);
}

extern "C" void new_task_first_schedule_finish(struct task_struct *prev) {
  task_switch_finish(prev);
  struct task_struct *cur = current_task;
  if (!(cur->flags & PF_KTHREAD) && cur->child_tid_set_addr)
    (void)put_user((u32)pid_vnr(cur->pid_ref), cur->child_tid_set_addr);
}

// Smallest form: the scheduler has no text section of its own yet, so a wait-channel walk skips nothing.
__weak bool address_in_scheduler_text(unsigned long addr) { return false; }

// Smallest form: switches to a runnable task if there is one.
__weak void schedule_once_preempt_off(void) { schedule(); }

// Smallest form: runs the runnable tasks; with none, halts with interrupts on until the next interrupt.
__weak void __noreturn idle_loop_enter(int hotplug_state) {
  for (;;) {
    local_irq_disable();
    if (!list_empty(&run_list)) {
      schedule_core(true);
      continue;
    }
    // STI holds interrupts off for one more instruction: no wake-up is lost before HLT.
    __asm__ __volatile__("sti; hlt" ::: "memory");
  }
}

// Completions, smallest form while completions have no wait queue: a waiter yields to the other runnable tasks until the count is non-zero.
void wait_for_completion(struct completion *x) {
  while (!READ_ONCE(x->done_count)) schedule();
  if (x->done_count != COMPLETION_DONE_ALL) x->done_count--;
}

int wait_for_completion_killable(struct completion *x) {
  while (!READ_ONCE(x->done_count)) {
    if (task_fatal_signal_pending(current_task)) return -ERESTARTSYS;
    schedule();
  }
  if (x->done_count != COMPLETION_DONE_ALL) x->done_count--;
  return 0;
}
