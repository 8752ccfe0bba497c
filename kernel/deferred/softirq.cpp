// Softirqs: the pending mask, raising, the action table, bottom-half
// enabling, the interrupt entry and exit hooks, the hand-off to the
// softirq thread and its registration as the per-CPU thread "ksoftirqd/%u".  The loop that runs the actions is the scheduler's
// (kernel/scheduler/softirq_loop.cpp).
#include "nolvo/kernel.h"
#include "nolvo/cpuhotplug.h"
#include "nolvo/init.h"
#include "nolvo/interrupt.h"
#include "nolvo/kthread.h"
#include "nolvo/sched/task.h"
#include "nolvo/smpboot.h"
#include "nolvo/softirq.h"
#include "nolvo/spinlock.h"
#include "nolvo/tick.h"

struct softirq_action softirq_actions[NR_SOFTIRQS];
u32 softirq_run_counts[NR_SOFTIRQS];
const char *const softirq_names[NR_SOFTIRQS] = {
    "HI", "TIMER", "NET_TX", "NET_RX", "BLOCK", "IRQ_POLL", "TASKLET", "SCHED", "HRTIMER", "RCU",
};
struct task_struct *softirq_thread;

// The tasklet softirqs are never left to the thread.
static constexpr u32 tasklet_softirqs = (1u << HI_SOFTIRQ) | (1u << TASKLET_SOFTIRQ);
static_assert(tasklet_softirqs == 0x41);

void softirq_register_action(unsigned int nr, void (*action)(struct softirq_action *)) {
  softirq_actions[nr].action = action;
}

void softirq_mark_pending(unsigned int nr) { irq_stat.softirq_pending |= 1u << nr; }

void softirq_thread_wake(void) {
  struct task_struct *tsk = READ_ONCE(softirq_thread);
  if (tsk && READ_ONCE(tsk->state) != TASK_RUNNING) wake_up_process(tsk);
}

void softirq_raise_irqs_off(unsigned int nr) {
  softirq_mark_pending(nr);
  // Interrupt exit or the bottom-half enable runs it; from task context
  // the thread is asked.
  if (!in_interrupt()) softirq_thread_wake();
}

void softirq_raise(unsigned int nr) {
  unsigned long flags;
  local_irq_save(flags);
  softirq_raise_irqs_off(nr);
  local_irq_restore(flags);
}

bool softirq_thread_takes_over(void) {
  struct task_struct *tsk = READ_ONCE(softirq_thread);
  return tsk && !(softirq_pending() & tasklet_softirqs) && READ_ONCE(tsk->state) == TASK_RUNNING &&
         !__kthread_should_park(tsk);
}

void softirq_run_pending_now(void) {
  if (in_interrupt()) return;
  unsigned long flags;
  local_irq_save(flags);
  if (softirq_pending() && !softirq_thread_takes_over()) x86_run_softirqs_on_irq_stack();
  local_irq_restore(flags);
}

// ---- bottom halves -------------------------------------------------------------------

void __local_bh_enable_ip(unsigned long ip, unsigned int cnt) {
  WARN_ON_ONCE(in_hardirq());
  // Keep one level of preemption depth while pending softirqs run.
  __preempt_count -= cnt - 1;
  barrier();
  if (!in_interrupt() && softirq_pending()) softirq_run_pending_now();
  barrier();
  __preempt_count -= 1;
}

void _local_bh_enable(void) {
  WARN_ON_ONCE(in_hardirq());
  __preempt_count -= SOFTIRQ_DISABLE_OFFSET;
}

// ---- interrupt entry and exit --------------------------------------------------------

void hardirq_context_enter(void) {
  // An interrupt that ends an idle period lets the tick catch up first,
  // with bottom halves held off so that nothing runs before the handler.
  if ((current_task->flags & PF_IDLE) && !in_interrupt()) {
    local_bh_disable();
    tick_irq_enter_hook();
    _local_bh_enable();
  }
  __preempt_count += HARDIRQ_OFFSET;
}

void hardirq_context_exit(void) {
  local_irq_disable();
  __preempt_count -= HARDIRQ_OFFSET;
  if (in_interrupt() || !softirq_pending() || softirq_thread_takes_over()) return;
  if (!force_irqthreads)
    x86_run_softirqs_on_irq_stack();
  else
    softirq_thread_wake();
}

// ---- the softirq thread ----------------------------------------------------------------

int softirq_thread_should_run(unsigned int cpu) { return (int)softirq_pending(); }

void softirq_thread_body(unsigned int cpu) {
  local_irq_disable();
  if (!softirq_pending()) {
    local_irq_enable();
    return;
  }
  softirq_action_loop();
  local_irq_enable();
  _cond_resched();
}

static struct percpu_thread_desc softirq_thread_desc = {
    .task_slot = &softirq_thread,
    .link = LIST_HEAD_INIT(softirq_thread_desc.link),
    .should_run = softirq_thread_should_run,
    .body = softirq_thread_body,
    .on_create = nullptr,
    .on_setup = nullptr,
    .on_cleanup = nullptr,
    .on_park = nullptr,
    .on_unpark = nullptr,
    .self_parking = false,
    .name_format = "ksoftirqd/%u",
};

static int __init softirq_thread_setup(void) {
  __cpuhp_setup_state(CPUHP_SOFTIRQ_DEAD, "softirq:dead", false, nullptr, nullptr, false);
  BUG_ON(smpboot_register_percpu_thread(&softirq_thread_desc));
  return 0;
}
early_initcall(softirq_thread_setup);
