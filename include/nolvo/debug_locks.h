// The switch that turns lock debugging off after the first report.
#pragma once

// 1 while lock debugging is on; set to 0 once, for good.
extern int debug_locks;
// Set: turning it off raises no console level (tests that provoke reports).
extern int debug_locks_silent;

// 1 when this call turned lock debugging off and the system is not told to
// stay silent (the console then prints everything); 0 otherwise.
int debug_locks_off(void);
// 1 when this call turned it off, without touching the console.
int __debug_locks_off(void);
