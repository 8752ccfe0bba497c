// The tick device in one-shot mode: programming it for the high-resolution
// layer, the switch from periodic mode and the checks that allow it.
#include "nolvo/kernel.h"
#include "nolvo/bitops.h"
#include "nolvo/clocksource.h"
#include "nolvo/cputime.h"
#include "nolvo/hrtimer.h"
#include "nolvo/sched.h"
#include "nolvo/x86/hw_irq.h"
#include "nolvo/x86/ptrace.h"
#include "tick-internal.h"

int tick_program_next(s64 expires, bool force) {
  struct clockevent_device *dev = tick_slot_get()->device;
  if (expires == TIME_NEVER) {
    // Nothing to wait for: the device may stop.
    clockevent_set_state(dev, ce_state::oneshot_stopped);
    dev->next_event = TIME_NEVER;
    return 0;
  }
  if (dev->state == ce_state::oneshot_stopped) clockevent_set_state(dev, ce_state::oneshot);
  return clockevent_program(dev, expires, force);
}

int tick_enter_oneshot_mode(void (*handler)(struct clockevent_device *)) {
  struct tick_slot *slot = tick_slot_get();
  struct clockevent_device *dev = slot->device;
  if (!dev || !(dev->caps & CE_ONESHOT) || (dev->caps & CE_DUMMY)) {
    printk(KERN_INFO "Clockevents: could not switch to one-shot mode:");
    if (!dev)
      pr_cont(" no tick device\n");
    else if (dev->caps & CE_DUMMY)
      pr_cont(" %s is not functional.\n", dev->name);
    else
      pr_cont(" %s does not support one-shot mode.\n", dev->name);
    return -EINVAL;
  }
  slot->mode = tick_mode::oneshot;
  dev->event_handler = handler;
  clockevent_set_state(dev, ce_state::oneshot);
  bc_switch_to_oneshot();
  return 0;
}

bool tick_oneshot_capable(void) {
  struct clockevent_device *dev = tick_slot_get()->device;
  if (!dev || !(dev->caps & CE_ONESHOT)) return false;
  if (!(dev->caps & CE_STOPS_IN_IDLE)) return true;
  return bc_oneshot_available();
}

void tick_request_mode_check(void) { set_bit(0, &tick_emulation.check_mode); }

bool tick_poll_oneshot_switch(bool allow_idle_mode) {
  if (!test_and_clear_bit(0, &tick_emulation.check_mode)) return false;
  if (tick_emulation.nohz_mode != 0) return false;
  if (!tk_hres_capable() || !tick_oneshot_capable()) return false;
  // The idle mode does not exist in this kernel: only the switch to high
  // resolution is answered.
  if (allow_idle_mode) return false;
  // A counter that needs the periodic tick is taken out of service first
  // (in task context); the check is asked for again after that.
  return !clocksource_retire_periodic_only();
}

int tick_enter_highres(void) { return tick_enter_oneshot_mode(hrtimer_interrupt_handler); }

// ---- tick emulation --------------------------------------------------------------

struct hrtimer tick_sched_timer;

unsigned long tick_emulation_ticks_due(s64 now, s64 *update_time) {
  s64 delta = now - *update_time;
  if (delta < TICK_NSEC) return 0;
  unsigned long ticks = 1;
  *update_time += TICK_NSEC;
  delta -= TICK_NSEC;
  // A tick delayed by several periods catches up in one step.
  if (delta >= TICK_NSEC) {
    s64 n = delta / TICK_NSEC;
    ticks += (unsigned long)n;
    *update_time += n * TICK_NSEC;
  }
  return ticks;
}

// Advances jiffies_64 and the wall clock for the periods that passed; the
// count of periods.
static unsigned long tick_emulation_update_jiffies(s64 now) {
  if (now - READ_ONCE(jiffies_update_time) < TICK_NSEC) return 0;
  jiffies_write_begin();
  unsigned long ticks = tick_emulation_ticks_due(now, &jiffies_update_time);
  if (ticks) {
    tick_advance_jiffies(ticks);
    next_tick_time = jiffies_update_time + TICK_NSEC;
  }
  jiffies_write_end();
  if (ticks) wall_time_update();
  return ticks;
}

static enum hrtimer_restart tick_sched_hrtimer_callback(struct hrtimer *timer) {
  s64 now = ktime_get();
  unsigned long ticks = tick_emulation_update_jiffies(now);
  if (tick_emulation.in_idle) tick_emulation.had_idle_tick = true;
  const struct saved_regs *regs = get_irq_regs();
  if (regs) {
    // A tick that came late (interrupts held off, a starved host) moved
    // jiffies by several periods: each is charged to the context it
    // interrupted, as the periodic tick's replay does, so that no period
    // is left uncharged (the ondemand governor reads jiffies less the
    // charged time as idle).
    int user_tick = (regs->cs & 3) == 3;
    if (ticks > 1) process_ticks_account(current_task, user_tick, ticks - 1);
    tick_update_current(user_tick);
  } else
    tick_emulation.next_tick = 0;
  if (tick_emulation.tick_stopped) return HRT_NORESTART;
  hrtimer_forward(timer, now, TICK_NSEC);
  return HRT_RESTART;
}

void tick_start_emulation(void) {
  struct hrtimer *timer = &tick_sched_timer;
  hrtimer_init(timer, CLOCK_MONOTONIC, HRT_ABS | HRT_HARD);
  timer->callback = tick_sched_hrtimer_callback;
  jiffies_write_begin();
  if (!jiffies_update_time) jiffies_update_time = next_tick_time;
  s64 start = jiffies_update_time;
  jiffies_write_end();
  hrtimer_set_expires(timer, start);
  hrtimer_forward(timer, ktime_get(), TICK_NSEC);
  hrtimer_start_range_ns(timer, hrtimer_get_expires(timer), 0, HRT_ABS | HRT_PINNED | HRT_HARD);
}

void tick_stop_emulation(void) {
  if (hrtimer_cpu.hres_active) hrtimer_cancel(&tick_sched_timer);
  tick_emulation = {};
}
