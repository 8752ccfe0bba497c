// The 8253/8254 programmable interval timer (PIT): channel 0 as the
// clock-event device "pit" and as a counter combined with the tick count.
#pragma once

#include "nolvo/types.h"

struct clockevent_device;

// Input frequency and the channel-0 count of one tick at HZ 100.
#define PIT_TICK_RATE 1193182u
#define PIT_LATCH 11932u

#define PIT_CH0 0x40
#define PIT_CH2 0x42
#define PIT_MODE 0x43

// Cleared by platforms whose PIT must keep its count when it is shut down.
extern bool clear_counter_on_shutdown;

extern struct clockevent_device i8253_clockevent;

// Registers channel 0 as "pit" (periodic, plus one-shot with `oneshot`).
void clockevent_i8253_init(bool oneshot);

// The counter position: tick count × PIT_LATCH plus the counts elapsed in
// the current tick.  Interrupts are disabled inside.
u64 pit_clocksource_read(void);
// The same position from a tick count `j` and a latched count, never running
// backwards within one tick (the remembered state is updated).
u64 pit_clocksource_position(u32 j, int count);
