// Ticks, timers and timekeeping: the start-up steps the start-up sequence
// calls and the monotonic clock, in their smallest form until time exists.
#include "nolvo/kernel.h"
#include "../../startup/boot_services.h"

// Smallest form: nothing; the tick devices and the broadcast masks come with clock events.
__weak void __init tick_setup(void) {}

// Smallest form: nothing; the wheel's bases and the timer softirq (1) come with the timer wheel.
__weak void __init timer_wheel_setup(void) {}

// Smallest form: nothing; the clock bases and softirq 8 come with high-resolution timers.
__weak void __init hrtimer_setup(void) {}
