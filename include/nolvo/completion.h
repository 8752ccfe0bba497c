// Completions: a count of "done" events that waiters consume one each;
// complete_all makes it permanently done (0xFFFFFFFF).  Waiters sleep on
// the completion's own simple wait queue and are woken one at a time,
// first come first served.  A completion must be initialised before use.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/wait.h"

#define COMPLETION_DONE_ALL 0xffffffffu

struct completion {
  unsigned int done_count;
  struct simple_wait_head waiters;
};

#define COMPLETION_INITIALIZER(work) {0, SIMPLE_WAIT_HEAD_INITIALIZER((work).waiters)}
#define DECLARE_COMPLETION(work) struct completion work = COMPLETION_INITIALIZER(work)

static inline void init_completion(struct completion *x) {
  x->done_count = 0;
  init_swait_queue_head(&x->waiters);
}
// Makes a used completion not done again; its waiter queue must be empty.
static inline void reinit_completion(struct completion *x) { x->done_count = 0; }

void complete(struct completion *x);
void complete_all(struct completion *x);
bool try_wait_for_completion(struct completion *x);
bool completion_done(struct completion *x);
void wait_for_completion(struct completion *x);
void wait_for_completion_io(struct completion *x);
// 0, or -ERESTARTSYS when a signal is pending.
int wait_for_completion_interruptible(struct completion *x);
// 0, or -ERESTARTSYS when the kill signal is pending.
int wait_for_completion_killable(struct completion *x);
// The timed forms wait at most `timeout` ticks: the ticks left (at least 1)
// when an event was consumed, 0 when the time ran out, and -ERESTARTSYS for
// the interruptible and killable forms when a signal came first.
unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout);
unsigned long wait_for_completion_io_timeout(struct completion *x, unsigned long timeout);
long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout);
long wait_for_completion_killable_timeout(struct completion *x, unsigned long timeout);
