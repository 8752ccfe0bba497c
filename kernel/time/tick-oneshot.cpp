// The tick device in one-shot mode: programming it for the high-resolution
// layer, the switch from periodic mode and the checks that allow it.
#include "nolvo/kernel.h"
#include "nolvo/bitops.h"
#include "nolvo/hrtimer.h"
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
  return !allow_idle_mode;
}

int tick_enter_highres(void) { return tick_enter_oneshot_mode(hrtimer_interrupt_handler); }

// Smallest form: the tick cannot go one-shot yet (the jiffies clocksource is never good enough for high resolution), so there is no tick to emulate.
void tick_start_emulation(void) {}
