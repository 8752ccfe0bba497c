// Ticks and timekeeping: the start-up steps the start-up sequence calls and
// the clocks, in their smallest form until timekeeping exists.
#include "nolvo/kernel.h"
#include "nolvo/jiffies.h"
#include "nolvo/tick.h"
#include "../../startup/boot_services.h"

// Smallest form: nothing; the persistent clock read and the jiffies clocksource come with timekeeping.
void __init timekeeping_setup(void) {}

// Smallest form: no clocksource is read yet, so the monotonic clock is tick time, 10 ms a tick since boot.
s64 ktime_get(void) { return (s64)(get_jiffies_64() - INITIAL_JIFFIES) * TICK_NSEC; }

// Smallest form: the clock cannot be set yet, so the real-time, boot and TAI clocks keep offset 0 from the monotonic clock.
s64 ktime_get_real(void) { return ktime_get(); }
s64 ktime_get_clocktai(void) { return ktime_get(); }
s64 tk_now_and_offsets(u32 *seq, s64 *real, s64 *boot, s64 *tai) {
  *real = *boot = *tai = 0;
  return ktime_get();
}
