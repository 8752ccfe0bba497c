// The network core's busy-poll setting and clock, read by select, poll and
// epoll.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/sched_clock.h"

// Microseconds a poll may spin on files that can be busy-polled before it
// sleeps (net.core's "busy_poll"); 0 turns busy polling off.
extern unsigned int sysctl_net_busy_poll;

// The busy-poll clock: the scheduler clock in units of 1024 ns.
inline unsigned long busy_loop_current_time(void) { return (unsigned long)(sched_clock() >> 10); }

// Whether the busy-poll time has passed since `start` (busy-poll clock).
inline bool busy_loop_timeout(unsigned long start) {
  return busy_loop_current_time() - start > READ_ONCE(sysctl_net_busy_poll);
}
