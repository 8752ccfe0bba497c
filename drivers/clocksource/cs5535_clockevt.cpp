// "cs5535-clockevt": one CS5535/CS5536 MFGPT timer counting at 2048 Hz as
// a periodic and one-shot clock-event device, its compare-2 event on an
// interrupt ("timer_cs5535.irq").
#include "nolvo/kernel.h"
#include "nolvo/clockchips.h"
#include "nolvo/cs5535.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/interrupt.h"
#include "nolvo/moduleparam.h"
#include "nolvo/printk.h"
#include "geode_timers_internal.h"

// Runs one hardware timer as a clock-event device. cs5535_mfgpt_init claims the timer, routes its
// compare-2 event to an interrupt and registers the device. The mode callbacks and mfgpt_tick
// ignore their arguments and share cs5535_event_clock, so that pointer has to be set before the
// handler is installed. A claimed interrupt first stops the timer, and the device's state then
// decides whether it runs again.
constexpr u32 MFGPT_DIVISOR = 16, MFGPT_SCALE = 4;  // divide by 16: 32768 / 16 = 2048 Hz
constexpr u32 MFGPT_HZ = 32768 / MFGPT_DIVISOR;
// The integer division gives 20 counts, the compare value loaded for periodic mode.
constexpr u16 MFGPT_PERIODIC = MFGPT_HZ / 100;  // 100 ticks a second

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "timer_cs5535."
static int timer_irq;
module_param_named(irq, timer_irq, int, 0644);

struct cs5535_mfgpt_timer *cs5535_event_clock;

static void disable_timer(struct cs5535_mfgpt_timer *timer) {
  // Stop the counter and clear both compare events.
  cs5535_mfgpt_write(timer, MFGPT_REG_SETUP, 0x7fff);
}

static void start_timer(struct cs5535_mfgpt_timer *timer, u16 delta) {
  // The compare value and the zeroed counter go in first: the setup write starts the counting,
  // which would otherwise run against the previous values.
  cs5535_mfgpt_write(timer, MFGPT_REG_CMP2, delta);
  cs5535_mfgpt_write(timer, MFGPT_REG_COUNTER, 0);
  cs5535_mfgpt_write(timer, MFGPT_REG_SETUP, 0xc000);
}

static int mfgpt_shutdown(struct clockevent_device *) {
  disable_timer(cs5535_event_clock);
  return 0;
}

static int mfgpt_set_periodic(struct clockevent_device *) {
  disable_timer(cs5535_event_clock);
  start_timer(cs5535_event_clock, MFGPT_PERIODIC);
  return 0;
}

static int mfgpt_next_event(u32 delta, struct clockevent_device *) {
  // The cast loses nothing within the registered limits of 0xf to 0xfffe counts, about 7.3 ms to
  // 32 s at 2048 Hz.
  start_timer(cs5535_event_clock, (u16)delta);
  return 0;
}

// Entering one-shot mode and resuming the tick both use the plain stop, so the counter stays idle
// until mfgpt_next_event loads a delta.
struct clockevent_device cs5535_clockevent = {
    .set_next_event = mfgpt_next_event,
    .caps = CE_PERIODIC | CE_ONESHOT,
    .to_periodic = mfgpt_set_periodic,
    .to_oneshot = mfgpt_shutdown,
    .to_shutdown = mfgpt_shutdown,
    .on_tick_resume = mfgpt_shutdown,
    .name = "cs5535-clockevt",
    .rating = 250,
    .irq = -1,
};

int mfgpt_tick(int, void *) {
  u16 val = cs5535_mfgpt_read(cs5535_event_clock, MFGPT_REG_SETUP);
  // The line is shared: a setup value of 0x8000 masks to 0 and is declined, while 0xc000 leaves
  // 0x4000 and is handled.
  if (!(val & 0x7000)) return IRQ_UNCLAIMED;  // not ours
  disable_timer(cs5535_event_clock);
  if (cs5535_clockevent.state == ce_state::detached || cs5535_clockevent.state == ce_state::shutdown)
    return IRQ_CLAIMED;
  cs5535_mfgpt_write(cs5535_event_clock, MFGPT_REG_COUNTER, 0);
  // Periodic mode restarts before the handler runs, with the compare value still in place from
  // start_timer. A one-shot timer stays stopped unless the handler asks for another event.
  if (cs5535_clockevent.state == ce_state::periodic) cs5535_mfgpt_write(cs5535_event_clock, MFGPT_REG_SETUP, 0xc000);
  if (cs5535_clockevent.event_handler) cs5535_clockevent.event_handler(&cs5535_clockevent);
  return IRQ_CLAIMED;
}

static int __init cs5535_mfgpt_init(void) {
  struct cs5535_mfgpt_timer *timer = cs5535_mfgpt_alloc_timer(-1, MFGPT_DOMAIN_WORKING);
  if (!timer) {
    printk(KERN_ERR "cs5535-clockevt: Could not allocate MFGPT timer\n");
    return -ENODEV;
  }
  cs5535_event_clock = timer;
  if (cs5535_mfgpt_set_irq(timer, MFGPT_CMP2, &timer_irq, 1)) {
    printk(KERN_ERR "cs5535-clockevt: Could not set up IRQ %d\n", timer_irq);
    goto err_timer;
  }
  if (request_irq((unsigned int)timer_irq, mfgpt_tick,
                  IRQ_REQ_SHARED | IRQ_REQ_TIMER | IRQ_REQ_NOBALANCING | IRQ_REQ_NO_THREAD | IRQ_REQ_NO_SUSPEND,
                  "cs5535-clockevt", timer)) {
    printk(KERN_ERR "cs5535-clockevt: Unable to set up the interrupt.\n");
    // Takes back the interrupt routing made above, before the common error path frees the timer.
    cs5535_mfgpt_set_irq(timer, MFGPT_CMP2, &timer_irq, 0);
    goto err_timer;
  }
  cs5535_mfgpt_write(timer, MFGPT_REG_SETUP, (u16)(MFGPT_SCALE | (3 << 8)));
  printk(KERN_INFO "cs5535-clockevt: Registering MFGPT timer as a clock event, using IRQ %d\n", timer_irq);
  cs5535_clockevent.irq = timer_irq;
  clockevents_config_and_register(&cs5535_clockevent, MFGPT_HZ, 0xf, 0xfffe);
  return 0;
err_timer:
  cs5535_mfgpt_free_timer(timer);
  cs5535_event_clock = nullptr;
  printk(KERN_ERR "cs5535-clockevt: Unable to set up the MFGPT clock source\n");
  return -EIO;
}
device_initcall(cs5535_mfgpt_init);
