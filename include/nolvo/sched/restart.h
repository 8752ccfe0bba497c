// Transparent restart of a system call that could not take a lock without
// sleeping.
#pragma once

#include "nolvo/errno.h"
#include "nolvo/sched.h"

// Marks a signal pending on the current task and gives -ERESTARTNOINTR: on
// the way back to user mode the call is restarted without the program
// seeing it.
static inline long syscall_restart_mark(void) {
  set_task_thread_flag(current_task, TIF_SIGPENDING);
  return -ERESTARTNOINTR;
}
