// The tick broadcast: a clock-event device that keeps running in deep idle
// (the HPET or the PIT) raises the events of a processor whose own device
// stops there, periodically or at the processor's next event.
//
// One processor: every mask is one bit wide (bit 0, processor 0).  Every
// operation runs with interrupts disabled, the only lock of this state.
#include "nolvo/kernel.h"
#include "nolvo/hrtimer.h"
#include "nolvo/spinlock.h"
#include "tick-internal.h"

// Delivers the processor's timer events from a second clock-event device while its own is stopped
// or absent. A device becomes the broadcast through bc_offer_device, and bc_takes_tick and
// tick_broadcast_control decide whether the processor's bit is in the mask it serves. In periodic
// mode the broadcast interrupt calls the tick device's handler directly. In one-shot mode idle
// entry hands the tick device's next_event over, bc_oneshot_handler delivers it or arms for it
// again, and idle exit takes it back. Both paths share tick_bc, so callers that do not disable
// interrupts themselves must already have them off.
struct broadcast_state tick_bc;

namespace {

constexpr unsigned long cpu0 = 1ul;
constexpr unsigned long online_mask = 1ul;

inline struct clockevent_device *bc_dev() { return tick_bc.slot.device; }
inline bool bc_periodic_mode() { return tick_bc.slot.mode == tick_mode::periodic; }

bool missing_reported;
bool dependent_warned;

void bc_missing_handler(const unsigned long *) {
  if (missing_reported) return;
  missing_reported = true;
  printk(KERN_CRIT "Failed to broadcast timer tick. Some CPUs may be unresponsive.\n");
}

// Ensures that bc_deliver finds a function to call; one the driver supplied is kept. The warning
// is printed for the first such device only, but later ones still get the fallback.
void bc_give_missing_handler(struct clockevent_device *dev) {
  if (dev->send_broadcast) return;
  dev->send_broadcast = bc_missing_handler;
  if (!dependent_warned) {
    dependent_warned = true;
    printk(KERN_WARNING "%s depends on broadcast, but no broadcast function available\n", dev->name);
  }
}

void bc_oneshot_handler(struct clockevent_device *dev);
void bc_periodic_handler(struct clockevent_device *dev);

void bc_enter_oneshot(struct clockevent_device *bc) {
  bc->event_handler = bc_oneshot_handler;
  tick_bc.scratch = tick_bc.mask & ~cpu0;
  tick_bc.oneshot |= tick_bc.scratch;
  // TIME_NEVER marks the broadcast as idle, so the first idle entry with a real event compares as
  // earlier and programs it.
  bc->next_event = TIME_NEVER;
}

// The processor's event is handed to the broadcast again (or for the first time).
void bc_restart_oneshot(struct clockevent_device *bc) {
  if (bc->event_handler == bc_oneshot_handler) {
    tick_bc.oneshot &= ~cpu0;
    tick_bc.pending &= ~cpu0;
  } else {
    bc_enter_oneshot(bc);
  }
}

// Wakes the processors in *mask: true when this processor's handler must run here.
bool bc_deliver(unsigned long *mask) {
  bool local = false;
  struct clockevent_device *bc = bc_dev();
  if (*mask & cpu0) {
    *mask &= ~cpu0;
    // A timer-based broadcast fires from an hrtimer callback, which the tick device's own
    // interrupt may be running. Calling that device's handler from here would enter it a second
    // time, so the answer is false.
    local = !(bc->caps & CE_TIMER_BASED);
  }
  if (*mask) {
    struct clockevent_device *td = tick_slot_get()->device;
    if (td && td->send_broadcast) td->send_broadcast(mask);
  }
  return local;
}

void run_local_handler() {
  struct clockevent_device *dev = tick_slot_get()->device;
  if (dev && dev->event_handler) dev->event_handler(dev);
}

void bc_periodic_handler(struct clockevent_device *dev) {
  struct clockevent_device *bc = bc_dev();
  // An interrupt that was already on its way when the broadcast was stopped delivers nothing.
  if (!bc || bc->state == ce_state::shutdown) return;
  tick_bc.scratch = online_mask & tick_bc.mask;
  bool local = bc_deliver(&tick_bc.scratch);
  // The next period counts from the programmed time, not from now, so lateness does not add up:
  // with an interval of 10, an event due at 100 but handled at 103 is followed by one at 110. The
  // device is armed before the local handler runs.
  if (dev->state == ce_state::oneshot) clockevent_program(dev, dev->next_event + tick_interval_ns, true);
  if (local) run_local_handler();
}

void bc_program_event(struct clockevent_device *bc, int cpu, s64 expires) {
  // Switching the handler does not change the device state; the change to one-shot is made here,
  // when the first event is programmed.
  if (bc->state != ce_state::oneshot) clockevent_set_state(bc, ce_state::oneshot);
  clockevent_program(bc, expires, true);
  const unsigned long *cpu_mask = cpu_possible_mask_word;  // processor 0's
  (void)cpu;
  if ((bc->caps & CE_DYNAMIC_IRQ) && bc->cpus != cpu_mask) bc->cpus = cpu_mask;
}

bool oneshot_warned;

// Sorts the handed-over event into due or still to come. At now = 1000, a next_event of 900 sets
// the scratch bit and the tick device's handler runs; a next_event of 1500 becomes next, and the
// broadcast is armed for 1500.
void bc_oneshot_handler(struct clockevent_device *dev) {
  // Cleared first, since the fired event is used up; if nothing is armed below, idle entry must
  // see the broadcast as free.
  dev->next_event = TIME_NEVER;
  tick_bc.scratch = 0;
  s64 now = ktime_get();
  s64 next = TIME_NEVER;
  struct clockevent_device *td = tick_slot_get()->device;
  if ((tick_bc.oneshot & cpu0) && td) {
    if (td->next_event <= now) {
      tick_bc.scratch |= cpu0;
      tick_bc.pending |= cpu0;
    } else {
      next = td->next_event;
    }
  }
  // The processor running this handler is awake, so its bit does not outlast the interrupt.
  tick_bc.pending &= ~cpu0;
  // Adds events that idle exit found already expired. Both sources meet in one bit, so the handler
  // runs once even when both apply.
  tick_bc.scratch |= tick_bc.force;
  tick_bc.force = 0;
  if (tick_bc.scratch & ~online_mask) {
    if (!oneshot_warned) {
      oneshot_warned = true;
      WARN(1, "broadcast mask holds a processor that is not online\n");
    }
    tick_bc.scratch &= online_mask;
  }
  bool local = bc_deliver(&tick_bc.scratch);
  if (next != TIME_NEVER) bc_program_event(dev, 0, next);
  if (local) run_local_handler();
}

// The timer-based broadcast device, for platforms without a timer that
// runs in deep idle.
struct hrtimer bc_timer;

int bc_timer_program(s64 expires, struct clockevent_device *dev) {
  hrtimer_start_range_ns(&bc_timer, expires, 0, HRT_ABS | HRT_PINNED | HRT_HARD);
  // Records which processor the timer depends on; bc_needs_this_cpu reads it to refuse deep idle
  // there.
  dev->bound_cpu = 0;
  return 0;
}

int bc_timer_stop(struct clockevent_device *) {
  hrtimer_try_to_cancel(&bc_timer);
  return 0;
}

// With mult 1 and shift 0 a device tick is one nanosecond. Rating 0 lets a broadcast candidate
// with a positive rating replace it.
struct clockevent_device bc_timer_device = {
    .set_next_time = bc_timer_program,
    .max_delta_ns = 0x7fffffffffffffffull,
    .min_delta_ns = 1,
    .mult = 1,
    .shift = 0,
    .caps = CE_ONESHOT | CE_TAKES_TIME | CE_TIMER_BASED,
    .to_shutdown = bc_timer_stop,
    .min_ticks = 1,
    .max_ticks = 0xffffffffu,
    .name = "bc_hrtimer",
    .rating = 0,
    .irq = -1,
    .bound_cpu = -1,
    .cpus = cpu_possible_mask_word,
};

enum hrtimer_restart bc_timer_fired(struct hrtimer *) {
  if (bc_timer_device.event_handler) bc_timer_device.event_handler(&bc_timer_device);
  // The handler starts the timer again with a new expiry when it needs one, so the callback itself
  // asks for no restart.
  return HRT_NORESTART;
}

}  // namespace

void bc_timer_setup(void) {
  hrtimer_init(&bc_timer, 1, HRT_ABS | HRT_HARD);
  // Set before registration, which may put the device to use at once.
  bc_timer.callback = bc_timer_fired;
  clockevents_register_device(&bc_timer_device);
}

void __init bc_setup(void) {
  tick_bc.mask = tick_bc.requested = tick_bc.oneshot = 0;
  tick_bc.pending = tick_bc.force = tick_bc.scratch = 0;
}

// Receives the devices tick_offer_device did not choose for the tick. A candidate must run in
// idle, not be tied to one processor, support one-shot once the broadcast is in that mode, and
// have a strictly higher rating than the current device; an equal rating changes nothing.
void bc_offer_device(struct clockevent_device *fresh) {
  struct clockevent_device *cur = bc_dev();
  if (fresh->caps & (CE_STOPS_IN_IDLE | CE_DUMMY | CE_PER_CPU)) return;
  if (!bc_periodic_mode() && !(fresh->caps & CE_ONESHOT)) return;
  if (cur && fresh->rating <= cur->rating) return;
  if (!try_module_get(fresh->owner)) return;
  clockevent_swap(cur, fresh);
  // A late interrupt from the replaced device must no longer deliver ticks.
  if (cur) cur->event_handler = clockevent_noop_handler;
  tick_bc.slot.device = fresh;
  if (tick_bc.mask) tick_start_periodic(fresh, true);
  // The tick may now go one-shot although its own device stops in idle.
  if (fresh->caps & CE_ONESHOT) tick_request_mode_check();
}

bool bc_is_device(struct clockevent_device *dev) { return dev && dev == bc_dev(); }

// Returns 1 when the broadcast will drive the new tick device, in which case tick_attach_device
// does not start it, and 0 when the device must be started itself.
int bc_takes_tick(struct clockevent_device *dev, int cpu) {
  unsigned long bit = 1ul << cpu;
  unsigned long flags = arch_local_irq_save();
  struct clockevent_device *bc = bc_dev();
  int ret;
  // A dummy device raises no events, so its processor depends on the broadcast in either mode.
  if (dev->caps & CE_DUMMY) {
    dev->event_handler = tick_periodic_event_handler;
    bc_give_missing_handler(dev);
    tick_bc.mask |= bit;
    if (bc_periodic_mode()) {
      if (bc) tick_start_periodic(bc, true);
    } else if (bc) {
      bc_restart_oneshot(bc);
    }
    ret = 1;
  } else {
    if (!(dev->caps & CE_STOPS_IN_IDLE))
      tick_bc.mask &= ~bit;
    else
      bc_give_missing_handler(dev);
    // A device that stops in idle stays in the mask only if BC_ON or BC_FORCE asked for it
    // earlier.
    if (!(tick_bc.requested & bit)) tick_bc.mask &= ~bit;
    if (bc_periodic_mode()) {
      if (!tick_bc.mask && bc) clockevent_stop(bc);
      ret = (tick_bc.mask & bit) ? 1 : 0;
      // A timer-based broadcast needs a running tick device underneath, so it cannot carry the
      // periodic tick in its place.
      if (!bc || (bc->caps & CE_TIMER_BASED)) ret = 0;
    } else {
      // The processor is awake with a fresh device; marks left by the old one would make the
      // broadcast deliver events for it.
      tick_bc.oneshot &= ~bit;
      tick_bc.pending &= ~bit;
      ret = 0;
    }
  }
  arch_local_irq_restore(flags);
  return ret;
}

void tick_choose_periodic_handler(struct clockevent_device *dev, bool broadcast) {
  dev->event_handler = broadcast ? bc_periodic_handler : tick_periodic_event_handler;
}

void tick_broadcast_control(int mode) {
  unsigned long flags = arch_local_irq_save();
  struct clockevent_device *dev = tick_slot_get()->device;
  if (!dev || !(dev->caps & CE_STOPS_IN_IDLE) || (dev->caps & CE_DUMMY)) {
    arch_local_irq_restore(flags);
    return;
  }
  struct clockevent_device *bc = bc_dev();
  // Taken before the switch, so that the broadcast is started or stopped only when the mask
  // changes between empty and occupied. A second BC_ON finds it occupied and restarts nothing.
  bool was_empty = !tick_bc.mask;
  switch (mode) {
  case BC_FORCE:
    tick_bc.forced = 1;
    [[fallthrough]];
  case BC_ON:
    tick_bc.requested |= cpu0;
    if (!(tick_bc.mask & cpu0)) {
      tick_bc.mask |= cpu0;
      // The broadcast now calls this device's handler; left running, the device would raise the
      // same periodic ticks again.
      if (bc && !(bc->caps & CE_TIMER_BASED) && bc_periodic_mode()) clockevent_stop(dev);
    }
    break;
  case BC_OFF:
    if (tick_bc.forced) break;
    tick_bc.requested &= ~cpu0;
    if (tick_bc.mask & cpu0) {
      tick_bc.mask &= ~cpu0;
      if (bc_periodic_mode()) tick_start_periodic(dev, false);
    }
    break;
  default:
    break;
  }
  if (bc) {
    if (!tick_bc.mask && !was_empty) {
      clockevent_stop(bc);
    } else if (tick_bc.mask && was_empty) {
      if (bc_periodic_mode())
        tick_start_periodic(bc, true);
      else
        bc_restart_oneshot(bc);
    }
  }
  arch_local_irq_restore(flags);
}

void bc_switch_to_oneshot(void) {
  unsigned long flags = arch_local_irq_save();
  // Set even without a broadcast device, so that one offered later is judged by the one-shot
  // rules.
  tick_bc.slot.mode = tick_mode::oneshot;
  if (struct clockevent_device *bc = bc_dev()) bc_restart_oneshot(bc);
  arch_local_irq_restore(flags);
}

bool bc_oneshot_active(void) { return tick_bc.slot.mode == tick_mode::oneshot; }

bool bc_oneshot_available(void) {
  struct clockevent_device *bc = bc_dev();
  return bc && (bc->caps & CE_ONESHOT);
}

// tick_resume_all asks this after bc_resume and, if true, does not start the tick device's own
// periodic or one-shot events.
bool bc_carries_tick(void) { return bc_periodic_mode() && (tick_bc.mask & cpu0); }

static bool bc_needs_this_cpu(struct clockevent_device *bc) {
  return (bc->caps & CE_TIMER_BASED) && bc->next_event != TIME_NEVER && bc->bound_cpu == 0;
}

// On entry, 0 permits deep idle and -EBUSY refuses it because the tick device is still needed or
// an expired event awaits delivery. Exit returns 0 whenever a broadcast device exists.
static int bc_idle_transition(int transition) {
  struct clockevent_device *bc = bc_dev();
  if (!bc) return -EBUSY;
  struct clockevent_device *dev = tick_slot_get()->device;
  if (transition == BC_IDLE_ENTER) {
    if (bc_needs_this_cpu(bc)) return -EBUSY;
    if (bc_periodic_mode()) return (bc->caps & CE_TIMER_BASED) ? -EBUSY : 0;
    if (tick_bc.oneshot & cpu0) return 0;
    tick_bc.oneshot |= cpu0;
    WARN_ON_ONCE(tick_bc.pending & cpu0);
    // The tick device is shut down unless a timer-based broadcast is, or is about to be, armed on
    // this processor, since that timer would stop with it.
    if (!((bc->caps & CE_TIMER_BASED) && (bc_needs_this_cpu(bc) || dev->next_event < bc->next_event)))
      clockevent_set_state(dev, ce_state::shutdown);
    if (tick_bc.force & cpu0) return -EBUSY;
    // Only an earlier event moves the broadcast. With the broadcast at 5000, an event at 3000
    // reprograms it; one at 8000 does not, and the handler at 5000 finds it not yet due and arms
    // for 8000.
    if (dev->next_event < bc->next_event) {
      bc_program_event(bc, 0, dev->next_event);
      if (bc_needs_this_cpu(bc)) {
        // Programming bound the timer to this processor, so the handover is undone; the tick
        // device was not shut down in this case.
        tick_bc.oneshot &= ~cpu0;
        return -EBUSY;
      }
    }
    return 0;
  }
  // Without the mark, entry handed nothing over or already undid it, and the tick device is left
  // as it is.
  if (!(tick_bc.oneshot & cpu0)) return 0;
  tick_bc.oneshot &= ~cpu0;
  clockevent_set_state(dev, ce_state::oneshot);
  if (tick_bc.pending & cpu0) {
    tick_bc.pending &= ~cpu0;
    return 0;
  }
  if (dev->next_event == TIME_NEVER) return 0;
  // An expired event is left to the broadcast: reprogramming it here would
  // ping-pong with the broadcast interrupt.
  if (dev->next_event <= ktime_get()) {
    tick_bc.force |= cpu0;
    return 0;
  }
  tick_program_next(dev->next_event, true);
  return 0;
}

int tick_broadcast_oneshot_control(int transition) {
  struct clockevent_device *dev = tick_slot_get()->device;
  if (!dev || !(dev->caps & CE_STOPS_IN_IDLE)) return 0;
  return bc_idle_transition(transition);
}

// An interrupt can arrive before idle exit has run. The tick device is made programmable for it,
// while the one-shot mark stays for the exit to clear.
void bc_irq_enter_check(void) {
  struct tick_slot *td = tick_slot_get();
  if ((tick_bc.oneshot & cpu0) && td->device && td->mode == tick_mode::oneshot)
    clockevent_set_state(td->device, ce_state::oneshot);
}

void bc_suspend(void) {
  unsigned long flags = arch_local_irq_save();
  if (struct clockevent_device *bc = bc_dev()) clockevent_stop(bc);
  arch_local_irq_restore(flags);
}

void bc_resume(void) {
  unsigned long flags = arch_local_irq_save();
  if (struct clockevent_device *bc = bc_dev()) {
    clockevent_resume_tick(bc);
    if (tick_bc.mask) {
      if (bc_periodic_mode())
        tick_start_periodic(bc, true);
      else
        clockevent_set_state(bc, ce_state::oneshot);
    }
  }
  arch_local_irq_restore(flags);
}

int bc_change_frequency(struct clockevent_device *dev, u32 freq_hz) {
  if (!bc_is_device(dev)) return -ENODEV;
  return clockevent_update_freq(dev, freq_hz);
}

// True from an idle exit that found its event expired until the broadcast interrupt that delivers
// it.
bool tick_broadcast_expired_check(void) { return (tick_bc.force & cpu0) != 0; }

// These three return pointers to live state, not copies; what they point to can change once
// interrupts are enabled, and tick_sandbox_exchange swaps it in place.
struct tick_slot *bc_get_device(void) { return &tick_bc.slot; }
const unsigned long *bc_get_mask(void) { return &tick_bc.mask; }
const unsigned long *bc_get_oneshot_mask(void) { return &tick_bc.oneshot; }
