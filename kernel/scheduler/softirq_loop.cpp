// The softirq loop: runs the pending actions, lowest number first, in at
// most 10 passes and within one tick, and leaves what keeps coming back
// to the softirq thread.
#include "nolvo/kernel.h"
#include "nolvo/jiffies.h"
#include "nolvo/rcupdate.h"
#include "nolvo/softirq.h"
#include "nolvo/spinlock.h"
#include "sched_internal.h"

static constexpr int softirq_max_passes = 10;

// Calls one action and repairs a context word the action left changed.
static void softirq_run_action(unsigned int nr) {
  struct softirq_action *entry = &softirq_actions[nr];
  if (!entry->action) return;  // 5 and 7 have none and are never raised
  softirq_run_counts[nr]++;
  u32 before = preempt_count_nesting();
  entry->action(entry);
  u32 after = preempt_count_nesting();
  if (unlikely(after != before)) {
    pr_err("softirq: huh, entered softirq %u %s %p with preempt_count %08x, exited with %08x?\n", nr,
           softirq_names[nr], (void *)entry->action, before, after);
    preempt_count_nesting_restore(before);
  }
}

void softirq_action_loop(void) {
  struct task_struct *cur = current_task;
  unsigned long end = jiffies + 1;
  __preempt_count += SOFTIRQ_OFFSET;
  // The interrupted task's reserve allocation right is not the actions'.
  unsigned int saved_flags = cur->flags;
  cur->flags &= ~PF_MEMALLOC;
  u32 pending = softirq_pending();
  int passes_left = softirq_max_passes;
  for (;;) {
    irq_stat.softirq_pending &= ~0xffffu;
    local_irq_enable();
    for (u32 mask = pending; mask; mask &= mask - 1) softirq_run_action(__ffs(mask));
    if (cur == softirq_thread) rcu_report_quiescent();
    local_irq_disable();
    pending = softirq_pending();
    if (!pending) break;
    if (time_before(jiffies, end) && !test_task_thread_flag(cur, TIF_NEED_RESCHED) && --passes_left) continue;
    softirq_thread_wake();
    break;
  }
  __preempt_count -= SOFTIRQ_OFFSET;
  WARN_ON_ONCE(in_interrupt());
  cur->flags = (cur->flags & ~PF_MEMALLOC) | (saved_flags & PF_MEMALLOC);
}
