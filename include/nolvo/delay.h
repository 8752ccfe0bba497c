// Busy-wait delays.
//
// All waits burn units through `delay_routine`: delay-loop iterations at
// first, time-stamp-counter cycles (or counter-timed halts) once the counter
// is calibrated.  Interrupts taken during a wait count as waited time, so a
// wait never ends early but may end late.
#pragma once

#include "nolvo/compiler.h"

#define DELAY_HZ 100  // the tick rate the loop calibration is measured against

typedef void (*delay_fn)(u64 units);
typedef void (*delay_step_fn)(u64 start, u64 cycles);

extern "C" {
// Delay-loop iterations per jiffy, measured at start-up by the delay-loop
// calibration.
extern unsigned long loops_per_jiffy;

// Burns `loops` units of the current delay routine.
void __delay(unsigned long loops);
// Waits xloops × 2^-32 seconds; callers keep xloops below 2^30.
void __const_udelay(unsigned long xloops);
void __udelay(unsigned long usecs);
void __ndelay(unsigned long nsecs);

// Stores the low 32 bits of the time-stamp counter when the delays are
// counter-based and returns 0; -1 otherwise.
int delay_timer_read(unsigned long *timer_val);
}

// The current wait routine and the halt step of the halt-based wait; written
// only during start-up.
extern delay_fn delay_routine;
extern delay_step_fn delay_halt_step;

// The wait routines.
extern "C" void delay_busy_loop(u64 loops);
void delay_tsc_wait(u64 cycles);
void delay_halt_wait(u64 cycles);
void delay_halt_tpause_step(u64 start, u64 cycles);
void delay_halt_mwaitx_step(u64 start, u64 cycles);

// Start-up switches of the wait routine.
void delay_use_counter(void);  // after the counter is calibrated
void delay_use_tpause(void);   // processors with the wait package (16:5)
void delay_use_mwaitx(void);   // AMD processors with MONITORX/MWAITX

// A loops-per-jiffy value the architecture computed from a known timer
// frequency (0: none); the delay-loop calibration may take it.
extern unsigned long lpj_from_timer;
