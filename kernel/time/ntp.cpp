// The NTP layer as timekeeping asks it, in its smallest form until NTP and
// adjtimex exist: a fixed tick length, no leap seconds.
#include "nolvo/kernel.h"
#include "nolvo/tick.h"
#include "nolvo/timekeeping.h"

// Smallest form: the nominal tick, 10 ms scaled by 2^32; no frequency correction is requested.
u64 ntp_current_tick(void) { return (u64)TICK_NSEC << 32; }

// Smallest form: no leap second is ever pending.
s64 ntp_next_leap_time(void) { return TIME_NEVER; }

// Smallest form: there is no NTP state to clear.
void ntp_reset(void) {}

// Smallest form: no leap second, no slewing, no error growth to track.
int ntp_second_step(s64 secs) { return 0; }
