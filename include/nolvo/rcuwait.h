// A single-task wait slot: at most one task waits in it for a condition,
// and a waker that changed the condition wakes whoever is recorded there.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/sched.h"

struct rcuwait {
  struct task_struct *task;
};

static inline void rcuwait_init(struct rcuwait *w) { w->task = nullptr; }

// Wakes the task recorded in the slot, if any: 1 when it woke one.
int rcuwait_wake_up(struct rcuwait *w);

// Sleeps in `state` until the condition holds: 0, or -EINTR when a signal
// the state admits came first.  One waiter at a time.
#define rcuwait_wait_event(w, condition, state)              \
  ({                                                         \
    int __ret = 0;                                           \
    WRITE_ONCE((w)->task, current_task);                     \
    for (;;) {                                               \
      set_current_state(state);                              \
      if (condition) break;                                  \
      if (signal_pending_state((state), current_task)) {     \
        __ret = -EINTR;                                      \
        break;                                               \
      }                                                      \
      schedule();                                            \
    }                                                        \
    WRITE_ONCE((w)->task, (struct task_struct *)nullptr);    \
    __set_current_state(TASK_RUNNING);                       \
    __ret;                                                   \
  })
