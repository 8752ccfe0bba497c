// The tick device: choosing it among the registered clock-event devices,
// attaching and starting it, suspend and resume, and the start-up step.
#include "nolvo/kernel.h"
#include "nolvo/cmdline.h"
#include "nolvo/setup.h"
#include "nolvo/spinlock.h"
#include "tick-internal.h"

static struct tick_slot cpu_tick_device;

int tick_keeper_cpu = -2;
s64 tick_interval_ns;
s64 next_tick_time;
s64 jiffies_update_time;
u32 jiffies_seqcount;
struct tick_emulation_state tick_emulation;

// "skew_tick": stored only; with one processor the emulated tick has no
// per-processor offset to skew.
static int skew_tick;

static int __init skew_tick_setup(char *value) {
  if (value) get_option(&value, &skew_tick);
  return 0;
}
early_param("skew_tick", skew_tick_setup);

struct tick_slot *tick_slot_get(void) { return &cpu_tick_device; }

bool tick_in_oneshot_mode(void) { return cpu_tick_device.mode == tick_mode::oneshot; }

bool tick_device_better(struct clockevent_device *cur, struct clockevent_device *fresh) {
  // It must serve processor 0.
  if (!fresh->cpus || !(fresh->cpus[0] & 1ul)) return false;
  // A device without one-shot support never replaces a one-shot-capable
  // one, nor any device once the tick went one-shot.
  if (!(fresh->caps & CE_ONESHOT)) {
    if (cur && (cur->caps & CE_ONESHOT)) return false;
    if (tick_in_oneshot_mode()) return false;
  }
  if (!cur || fresh->rating > cur->rating) return true;
  return fresh->cpus[0] != cur->cpus[0];
}

// Periodic ticks from the device's own periodic mode, or by programming
// one event per tick period.
void tick_start_periodic(struct clockevent_device *dev, bool broadcast) {
  tick_choose_periodic_handler(dev, broadcast);
  if (dev->caps & CE_DUMMY) return;
  if ((dev->caps & CE_PERIODIC) && !bc_oneshot_active()) {
    clockevent_set_state(dev, ce_state::periodic);
    return;
  }
  s64 next;
  u32 seq;
  do {
    seq = jiffies_read_begin();
    next = next_tick_time;
  } while (jiffies_read_retry(seq));
  clockevent_set_state(dev, ce_state::oneshot);
  // Periods already passed are skipped.
  while (clockevent_program(dev, next, false)) next += tick_interval_ns;
}

static void tick_start_oneshot(struct clockevent_device *dev,
                               void (*handler)(struct clockevent_device *), s64 next_event) {
  dev->event_handler = handler;
  clockevent_set_state(dev, ce_state::oneshot);
  clockevent_program(dev, next_event, true);
}

void tick_attach_device(struct clockevent_device *fresh) {
  struct clockevent_device *old = cpu_tick_device.device;
  void (*handler)(struct clockevent_device *) = nullptr;
  s64 next_event = 0;

  if (!old) {
    // The first tick device: this processor keeps jiffies from now on.
    if (tick_keeper_cpu == -2) {
      tick_keeper_cpu = 0;
      next_tick_time = ktime_get();
      tick_interval_ns = TICK_NSEC;
    }
    cpu_tick_device.mode = tick_mode::periodic;
  } else {
    handler = old->event_handler;
    next_event = old->next_event;
    old->event_handler = clockevent_noop_handler;
  }
  cpu_tick_device.device = fresh;

  if (bc_takes_tick(fresh, 0)) return;
  if (cpu_tick_device.mode == tick_mode::periodic)
    tick_start_periodic(fresh, false);
  else
    tick_start_oneshot(fresh, handler, next_event);
}

void tick_offer_device(struct clockevent_device *fresh) {
  struct clockevent_device *cur = cpu_tick_device.device;
  if (!tick_device_better(cur, fresh)) {
    bc_offer_device(fresh);
    return;
  }
  if (!try_module_get(fresh->owner)) return;
  // A broadcast device serving as tick device is not given back.
  if (cur && bc_is_device(cur)) {
    clockevent_stop(cur);
    cur = nullptr;
  }
  clockevent_swap(cur, fresh);
  tick_attach_device(fresh);
  if (fresh->caps & CE_ONESHOT) tick_request_mode_check();
}

void tick_irq_enter_hook(void) { bc_irq_enter_check(); }

void tick_suspend_all(void) {
  if (cpu_tick_device.device) clockevent_stop(cpu_tick_device.device);
  bc_suspend();
}

void tick_resume_all(void) {
  bc_resume();
  bool carried = bc_carries_tick();
  struct clockevent_device *dev = cpu_tick_device.device;
  if (!dev) return;
  clockevent_resume_tick(dev);
  if (carried) return;
  if (cpu_tick_device.mode == tick_mode::periodic) {
    tick_start_periodic(dev, false);
  } else {
    clockevent_set_state(dev, ce_state::oneshot);
    clockevent_program(dev, ktime_get(), true);
  }
}

void __init tick_setup(void) { bc_setup(); }

// ---- the test suite's private state ------------------------------------------

void tick_sandbox_init(struct tick_sandbox *sb) {
  *sb = {};
  INIT_LIST_HEAD(&sb->devices);
  INIT_LIST_HEAD(&sb->released);
  sb->keeper_cpu = -2;
}

static void list_exchange(struct list_head *a, struct list_head *b) {
  LIST_HEAD(tmp);
  list_splice_init(a, &tmp);
  list_splice_init(b, a);
  list_splice_init(&tmp, b);
}

template <typename T> static void value_exchange(T &a, T &b) {
  T t = a;
  a = b;
  b = t;
}

void tick_sandbox_exchange(struct tick_sandbox *sb) {
  unsigned long flags = arch_local_irq_save();
  list_exchange(&clockevent_devices, &sb->devices);
  list_exchange(&clockevents_released, &sb->released);
  value_exchange(cpu_tick_device, sb->cpu_tick);
  value_exchange(tick_keeper_cpu, sb->keeper_cpu);
  value_exchange(tick_interval_ns, sb->interval_ns);
  value_exchange(next_tick_time, sb->next_tick);
  value_exchange(jiffies_update_time, sb->update_time);
  value_exchange(tick_emulation, sb->emulation);
  value_exchange(tick_bc, sb->bc);
  arch_local_irq_restore(flags);
}
