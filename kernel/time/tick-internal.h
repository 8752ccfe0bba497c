// State shared by the clock-event and tick files.
#pragma once

#include "nolvo/tick.h"

// The device list (newest first) and the released list: devices taken off
// the tick role, offered again at the next registration.  Changed only with
// interrupts disabled.
extern struct list_head clockevent_devices;
extern struct list_head clockevents_released;

// The tick-emulation record, as far as this kernel uses it: the request to
// re-examine the one-shot switch (bit 0), the emulation mode, which stays
// inactive (0) since there is no tickless idle, the idle flags (never set
// here) and the time of the next tick, cleared when a tick ran outside
// interrupt context.  The emulation timer itself lives apart
// (tick_sched_timer), so that the record can be copied while it is queued.
struct tick_emulation_state {
  unsigned long check_mode;
  int nohz_mode;
  bool in_idle;
  bool had_idle_tick;
  bool tick_stopped;
  s64 next_tick;
};
extern struct tick_emulation_state tick_emulation;

// The high-resolution timer that carries the tick in one-shot mode.
struct hrtimer;
extern struct hrtimer tick_sched_timer;
// Jiffies owed at `now` by emulated ticks last accounted up to
// `*update_time` (which moves on by the whole periods counted).
unsigned long tick_emulation_ticks_due(s64 now, s64 *update_time);

// Device owners are pinned while a device is in use.
#include "nolvo/module.h"

// A device or clocksource name written to a sysfs file: 1 to 31
// characters, one trailing newline dropped.  Its length, or -EINVAL.
long time_device_name_copy(char name[32], const char *buf, size_t len);

// Updates the conversion of a device whose input clock changed and
// reprograms it (a running one-shot event, or the periodic rate).
int clockevent_update_freq(struct clockevent_device *dev, u32 freq_hz);

// The broadcast: its slot and processor masks (bit 0 for processor 0):
// ticks carried in periodic mode, periodic broadcast asked for, events to
// deliver for deep idle, events being delivered, expired events the next
// broadcast runs, and the working mask of one run.  `forced`: BC_FORCE
// was asked, BC_OFF is ignored from then on.
struct broadcast_state {
  struct tick_slot slot;
  unsigned long mask;
  unsigned long requested;
  unsigned long oneshot;
  unsigned long pending;
  unsigned long force;
  unsigned long scratch;
  int forced;
};
extern struct broadcast_state tick_bc;

// A private copy of all registration and selection state.  The test suite
// exchanges the live state with one of these (interrupts disabled) so that
// registering, replacing and unbinding test devices leaves the real tick
// device alone.
struct tick_sandbox {
  struct list_head devices;
  struct list_head released;
  struct tick_slot cpu_tick;
  int keeper_cpu;
  s64 interval_ns;
  s64 next_tick;
  s64 update_time;
  struct tick_emulation_state emulation;
  struct broadcast_state bc;
};
// An empty state: no device, no keeper, periodic mode.
void tick_sandbox_init(struct tick_sandbox *sb);
// Swaps the live state with *sb; called twice, it restores both.
void tick_sandbox_exchange(struct tick_sandbox *sb);
