// The load average: three exponentially decaying averages (1, 5 and 15
// minutes) of the runnable and uninterruptible tasks, sampled every 5 s,
// in fixed point with 11 fraction bits (1.0 = 2048).
#pragma once

#include "nolvo/types.h"

#define LOAD_FSHIFT 11
#define LOAD_FIXED_1 (1ul << LOAD_FSHIFT)
#define LOAD_FREQ (5 * 100 + 1)  // ticks between samples
#define LOAD_EXP_1 1884
#define LOAD_EXP_5 2014
#define LOAD_EXP_15 2037

extern unsigned long avenrun[3];

// Each element = (avenrun[i] + offset) << shift.
void load_average_read(unsigned long *loads, unsigned long offset, int shift);
// The global update (the tick's timekeeping step).
void load_average_update(void);
// One decay step: rounds up while rising, down while falling.
unsigned long load_average_calc(unsigned long old, unsigned long factor, unsigned long active);
// The state the tick works on, exposed for the tests.
extern long load_tasks_total;
extern unsigned long load_update_due;
// Sets the first update 501 ticks from now (start-up).
void load_average_start(void);
// The text of /proc/loadavg: the three averages, the runnable tasks over
// `threads`, and `last_pid`.
int loadavg_format(char *buf, size_t size, int threads, int last_pid);
