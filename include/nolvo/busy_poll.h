// The network core's busy-poll setting, read by select, poll and epoll.
#pragma once

// Microseconds a poll may spin on files that can be busy-polled before it
// sleeps; 0 turns busy polling off.
extern unsigned int sysctl_net_busy_poll;
