// The PIT's channel 0: the clock-event device "pit" (periodic ticks and
// one-shot events) and, while it ticks periodically, the clocksource "pit"
// that combines the tick count with the channel's current count.
#include "nolvo/kernel.h"
#include "nolvo/clockchips.h"
#include "nolvo/clocksource.h"
#include "nolvo/init.h"
#include "nolvo/x86/timer.h"
#include "nolvo/i8253.h"
#include "nolvo/jiffies.h"
#include "nolvo/spinlock.h"
#include "nolvo/x86/io.h"

// Mode words of port 0x43, all for channel 0 with low-then-high byte access.
constexpr u8 pit_rate_generator = 0x34;  // mode 2
constexpr u8 pit_sw_strobe = 0x38;       // mode 4
constexpr u8 pit_interrupt_on_count = 0x30;  // mode 0
constexpr u8 pit_latch_ch0 = 0x00;

bool clear_counter_on_shutdown = true;

// Each PIT access is followed by the platform's I/O delay, which gives
// slow chipsets time between accesses.
static inline void pit_outb(u8 value, u16 port) {
  outb(value, port);
  native_io_delay();
}
static inline u8 pit_inb(u16 port) {
  u8 v = inb(port);
  native_io_delay();
  return v;
}

static void pit_load_tick_count(void) {
  pit_outb(pit_rate_generator, PIT_MODE);
  pit_outb(PIT_LATCH & 0xff, PIT_CH0);
  pit_outb(PIT_LATCH >> 8, PIT_CH0);
}

static int pit_set_periodic(struct clockevent_device *dev) {
  pit_load_tick_count();
  return 0;
}

static int pit_set_oneshot(struct clockevent_device *dev) {
  pit_outb(pit_sw_strobe, PIT_MODE);
  return 0;
}

static int pit_next_event(u32 delta, struct clockevent_device *dev) {
  pit_outb(delta & 0xff, PIT_CH0);
  pit_outb((delta >> 8) & 0xff, PIT_CH0);
  return 0;
}

// Only a channel that was started is stopped: mode 0 with no count loaded
// leaves its output low, so no further interrupt comes.
static int pit_shutdown(struct clockevent_device *dev) {
  if (dev->state != ce_state::periodic && dev->state != ce_state::oneshot) return 0;
  pit_outb(pit_interrupt_on_count, PIT_MODE);
  if (clear_counter_on_shutdown) {
    pit_outb(0, PIT_CH0);
    pit_outb(0, PIT_CH0);
  }
  return 0;
}

struct clockevent_device i8253_clockevent = {
    .event_handler = nullptr,
    .set_next_event = pit_next_event,
    .set_next_time = nullptr,
    .next_event = 0,
    .max_delta_ns = 0,
    .min_delta_ns = 0,
    .mult = 0,
    .shift = 0,
    .state = ce_state::detached,
    .caps = CE_PERIODIC,
    .retries = 0,
    .to_periodic = pit_set_periodic,
    .to_oneshot = nullptr,
    .to_oneshot_stopped = nullptr,
    .to_shutdown = pit_shutdown,
    .on_tick_resume = nullptr,
    .send_broadcast = nullptr,
    .on_suspend = nullptr,
    .on_resume = nullptr,
    .min_ticks = 0,
    .max_ticks = 0,
    .name = "pit",
    .rating = 0,
    .irq = 0,
    .bound_cpu = 0,
    .cpus = nullptr,
    .link = {nullptr, nullptr},
    .owner = nullptr,
};

void clockevent_i8253_init(bool oneshot) {
  if (oneshot) {
    i8253_clockevent.caps |= CE_ONESHOT;
    i8253_clockevent.to_oneshot = pit_set_oneshot;
  }
  i8253_clockevent.cpus = cpu_possible_mask_word;
  clockevents_config_and_register(&i8253_clockevent, PIT_TICK_RATE, 0xf, 0x7fff);
}

// ---- the counter --------------------------------------------------------------

static int old_count;
static u32 old_jiffies;

u64 pit_clocksource_position(u32 j, int count) {
  // Within one tick the count only goes down; a higher count means the
  // latch caught the reload late.  Time must not run backwards.
  if (count > old_count && j == old_jiffies) count = old_count;
  old_count = count;
  old_jiffies = j;
  return (u64)(u32)(j * PIT_LATCH) + (u64)(PIT_LATCH - 1 - count);
}

u64 pit_clocksource_read(void) {
  unsigned long flags = arch_local_irq_save();
  u32 j = (u32)jiffies;
  pit_outb(pit_latch_ch0, PIT_MODE);
  int count = pit_inb(PIT_CH0);
  count |= pit_inb(PIT_CH0) << 8;
  // Above the tick count the channel lost its programming: set it back.
  if (count > (int)PIT_LATCH) {
    pit_load_tick_count();
    count = PIT_LATCH - 1;
  }
  u64 pos = pit_clocksource_position(j, count);
  arch_local_irq_restore(flags);
  return pos;
}

static u64 pit_clocksource_cs_read(struct clocksource *) { return pit_clocksource_read(); }

// The position means something only while channel 0 reloads 11932 every
// tick: the clocksource is retired before the tick leaves periodic mode.
struct clocksource i8253_clocksource = {
    .read = pit_clocksource_cs_read,
    .mask = 0xffffffffull,
    .name = "pit",
    .rating = 110,
    .flags = CS_PERIODIC_TICK_ONLY,
};

static int __init pit_clocksource_init(void) {
  if (is_hpet_enabled() || i8253_clockevent.state != ce_state::periodic) return 0;
  return clocksource_register_hz(&i8253_clocksource, PIT_TICK_RATE);
}
arch_initcall(pit_clocksource_init);
