// signalfd: what the signal code calls of it.
#pragma once

struct sighand;

// A handler table is being freed: pollers of its signalfd queue are told
// (POLLHUP with the queue-freed bit) so that they unhook first.
void signalfd_cleanup(struct sighand *sighand);
