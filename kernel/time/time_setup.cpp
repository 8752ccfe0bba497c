// Ticks, timers and timekeeping: the start-up steps the start-up sequence
// calls and the monotonic clock, in their smallest form until time exists.
#include "nolvo/kernel.h"
#include "../../startup/boot_services.h"

// Smallest form: nothing; the wheel's bases and the timer softirq (1) come with the timer wheel.
void __init timer_wheel_setup(void) {}

// Smallest form: nothing; the clock bases and softirq 8 come with high-resolution timers.
void __init hrtimer_setup(void) {}

// Smallest form: nothing; the persistent clock read and the jiffies clocksource come with timekeeping.
void __init timekeeping_setup(void) {}

// Smallest form: no clocksource runs yet, so the monotonic clock stays at 0 ns.
s64 ktime_get(void) { return 0; }
