// The sleep-time statistics, in their smallest form until the timer list
// and its debugfs file exist.
#include "nolvo/kernel.h"
#include "timekeeping_internal.h"

// Smallest form: no histogram is kept; nothing reads it before debugfs exists.
void sleep_time_record(const struct sec_nsec64 *slept) {}
