// The scheduler clock: nanosecond time stamps for scheduling and the log.
//
// While the raw counter clock (sched_clock) is trusted it is returned with
// an offset ("stable"); once it was found unreliable a filtered clock
// follows it between ticks but stays within one tick of the timekeeping
// clock and never goes backwards.
#pragma once

#include "nolvo/types.h"

extern "C" u64 sched_clock(void);
u64 sched_clock_cpu(int cpu);
// Per-tick refresh of the filtered clock (interrupts disabled).
void sched_clock_per_tick(void);
bool sched_clock_is_stable(void);
// The raw clock is unreliable: switches to the filtered clock (at once
// before the late start-up step, through a work item after it).
void sched_clock_mark_unstable(void);
// In stable mode: recomputes the offset to the timekeeping clock.
void sched_clock_resync_offset(void);
// Around idle periods, suspend and calibration changes of the raw clock.
void sched_clock_idle_sleep_event(void);
void sched_clock_idle_wakeup_event(void);
// Start-up: early (the offset to the timekeeping clock) and late (stable
// unless found unreliable meanwhile).
void sched_clock_setup(void);

// The state, as the tests see it.
struct sched_clock_record {
  u64 raw_at_tick;   // raw clock at the last tick
  u64 mono_at_tick;  // monotonic timekeeping clock at the last tick
  u64 last_value;    // the last value handed out in unstable mode
};
extern struct sched_clock_record sched_clock_rec;
extern s64 sched_clock_timekeeping_offset;
// One filtered read (unstable mode's clock).
u64 sched_clock_filtered(void);
