// The periodic tick: the tick device's handler, one tick's jiffies and
// wall-clock advance, and the per-tick work on the running processor.
#include "nolvo/kernel.h"
#include "nolvo/bitops.h"
#include "nolvo/jiffies.h"
#include "nolvo/sched.h"
#include "nolvo/posix-timers.h"
#include "nolvo/random.h"
#include "nolvo/softirq.h"
#include "nolvo/x86/hw_irq.h"
#include "tick-internal.h"

void tick_periodic_advance(void) {
  if (tick_keeper_cpu == 0) {
    jiffies_write_begin();
    next_tick_time += tick_interval_ns;
    tick_advance_jiffies(1);
    jiffies_write_end();
    wall_time_update();
  }
  const struct saved_regs *regs = get_irq_regs();
  tick_update_current(regs && (regs->cs & 3) == 3);
}

void tick_periodic_event_handler(struct clockevent_device *dev) {
  s64 next = dev->next_event;
  tick_periodic_advance();
  // The tick went over to high resolution during this tick, or the device
  // runs periodic by itself: nothing to program.
  if (dev->event_handler != tick_periodic_event_handler) return;
  if (dev->state != ce_state::oneshot) return;
  for (;;) {
    next += tick_interval_ns;
    if (!clockevent_program(dev, next, false)) return;
    // The period passed already.  A real clocksource lets the missed tick be
    // accounted; with the jiffies clocksource a replayed tick would itself
    // move that clock, so it is not replayed.
    if (tk_hres_capable()) tick_periodic_advance();
  }
}

void tick_update_current(int user_tick) {
  struct task_struct *task = current_task;
  prandom_add_noise((u32)jiffies, (u32)user_tick, (u32)(unsigned long)task, 0);

  process_tick_account(task, user_tick);
  hrtimer_run_lowres();
  if ((long)(jiffies - timer_wheel_next_expiry()) >= 0) softirq_raise(TIMER_SOFTIRQ);
  rcu_tick_check(user_tick);
  if (__preempt_count & HARDIRQ_MASK) irq_work_run_on_tick();
  scheduler_periodic_tick();
  cpu_timers_tick();
}

