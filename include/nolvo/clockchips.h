// Clock-event devices: programmable interrupt sources (local APIC timer,
// HPET, PIT, companion-chip timers) described to the time code, which picks
// one as the tick device, converts nanosecond deadlines into device ticks
// and keeps each device's state machine.
#pragma once

#include "nolvo/types.h"
#include "nolvo/list.h"

struct module;

#ifndef TIME_NEVER
// "No event": the largest signed 64-bit time.
#define TIME_NEVER ((s64)0x7fffffffffffffffLL)
#endif

// Capability bits (`caps`).
#define CE_PERIODIC 0x01u      // periodic interrupts by itself
#define CE_ONESHOT 0x02u       // programmable for single events
#define CE_TAKES_TIME 0x04u    // takes absolute ns times through set_next_time
#define CE_STOPS_IN_IDLE 0x08u // stops in deep idle: needs the broadcast
#define CE_DUMMY 0x10u         // placeholder: every state change succeeds untouched
#define CE_DYNAMIC_IRQ 0x20u   // its interrupt can be steered (broadcast)
#define CE_PER_CPU 0x40u       // per-processor device
#define CE_TIMER_BASED 0x80u   // software device on a high-resolution timer

// Device states; the timer list shows the value as "mode".
enum class ce_state : int {
  detached = 0,
  shutdown = 1,
  periodic = 2,
  oneshot = 3,
  oneshot_stopped = 4,
};

// One programmable event source.  Owned by its driver (usually a static
// record); the time code links it into its lists and never frees it.
struct clockevent_device {
  // Called by the driver's interrupt handler on each event; set by the
  // time code (periodic, one-shot, broadcast or do-nothing handler).
  void (*event_handler)(struct clockevent_device *dev);
  // Programs an event delta_ticks device ticks from now: 0, or negative
  // when it cannot be set.
  int (*set_next_event)(u32 delta_ticks, struct clockevent_device *dev);
  // Programs an absolute CLOCK_MONOTONIC time (CE_TAKES_TIME devices).
  int (*set_next_time)(s64 expires_ns, struct clockevent_device *dev);
  s64 next_event;       // ns, CLOCK_MONOTONIC; TIME_NEVER: nothing programmed
  u64 max_delta_ns;
  u64 min_delta_ns;     // raised at run time by the minimum-delta retry
  u32 mult;             // ticks = (ns * mult) >> shift
  u32 shift;
  ce_state state;
  u32 caps;             // CE_*
  u32 retries;          // programming attempts of the minimum-delta path
  int (*to_periodic)(struct clockevent_device *dev);
  int (*to_oneshot)(struct clockevent_device *dev);
  int (*to_oneshot_stopped)(struct clockevent_device *dev);
  int (*to_shutdown)(struct clockevent_device *dev);
  int (*on_tick_resume)(struct clockevent_device *dev);
  void (*send_broadcast)(const unsigned long *cpus);
  void (*on_suspend)(struct clockevent_device *dev);
  void (*on_resume)(struct clockevent_device *dev);
  u32 min_ticks;
  u32 max_ticks;
  const char *name;
  int rating;           // higher wins
  int irq;              // negative: none
  int bound_cpu;
  // Processors the device can serve (bit n: processor n); null means this
  // processor only.
  const unsigned long *cpus;
  struct list_head link;  // the device list or the released list
  struct module *owner;   // held while the device is the tick device
};

// Processor masks of one word: the masks of this one-processor kernel.
extern const unsigned long cpu_possible_mask_word[1];  // processor 0
extern const unsigned long cpu_all_mask_word[1];       // every processor

// ---- device side ------------------------------------------------------------

// Registers a device whose mult, shift, min_delta_ns and max_delta_ns are set.
void clockevents_register_device(struct clockevent_device *dev);
// Stores the tick limits, computes the conversion for one-shot devices and
// registers the device.
void clockevents_config_and_register(struct clockevent_device *dev, u32 freq_hz, u32 min_ticks,
                                     u32 max_ticks);
// Device ticks to ns, rounded up, at least 1000.
u64 clockevent_delta2ns(u32 ticks, struct clockevent_device *dev);
// The conversion itself; `is_max` for the maximum delta.
u64 clockevent_ticks_to_ns(u32 ticks, struct clockevent_device *dev, bool is_max);
// Takes a device off the tick role and the lists, on processor `cpu`:
// 0, -ENODEV (other processor), -EBUSY (in use and not replaceable).
int clockevents_unbind_device(struct clockevent_device *dev, int cpu);
// The "unbind_device" write: a device name of 1 to 31 characters (one
// trailing newline dropped).  Returns `len`, -EINVAL, -ENODEV or -EBUSY.
long clockevents_unbind_by_name(const char *buf, size_t len);
// The device's input clock changed: new conversion, reprogrammed.
int clockevents_change_frequency(struct clockevent_device *dev, u32 freq_hz);

// ---- internal, for the tick and the broadcast -------------------------------

int clockevent_set_state(struct clockevent_device *dev, ce_state state);
// State shutdown and no event pending.
void clockevent_stop(struct clockevent_device *dev);
// Programs an absolute monotonic expiry; with `force` a past or refused
// expiry goes through the minimum-delta path.  0 or -ETIME.
int clockevent_program(struct clockevent_device *dev, s64 expires, bool force);
// Takes `old` (may be null) off the tick role and readies `fresh`.
void clockevent_swap(struct clockevent_device *old, struct clockevent_device *fresh);
// The handler of a device being replaced: a late interrupt does nothing.
void clockevent_noop_handler(struct clockevent_device *dev);
void clockevents_suspend_all(void);
void clockevents_resume_all(void);
int clockevent_resume_tick(struct clockevent_device *dev);

// The device the legacy timer interrupt drives (the PIT or the HPET).
extern struct clockevent_device *global_clock_event;

// The clocksource code's conversion factors from one frequency to another,
// exact for `maxsec` seconds of input.
void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec);
