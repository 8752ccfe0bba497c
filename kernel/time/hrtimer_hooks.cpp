// What timekeeping tells the high-resolution timers, in its smallest form
// until they exist.
#include "nolvo/kernel.h"
#include "timekeeping_internal.h"

// Smallest form: no high-resolution timer is queued on a clock whose offset could change.
void clock_set_notify(void) {}
// Smallest form: as clock_set_notify, nothing waits on the changed offsets.
void clock_set_notify_later(void) {}
// Smallest form: no high-resolution timer is queued to restart after resume.
void hrtimer_resume(void) {}
