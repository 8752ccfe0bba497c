// Completions: a count of "done" events that waiters consume one each;
// complete_all makes it permanently done (0xFFFFFFFF).  Waiters sleep as
// exclusive entries on the hashed wait queue of the completion's address,
// so they are woken one at a time, first come first served, and a
// completion needs nothing but its count set to 0 before use.
#pragma once

#include "nolvo/compiler.h"

#define COMPLETION_DONE_ALL 0xffffffffu

struct completion {
  unsigned int done_count;
};

#define COMPLETION_INITIALIZER {0}
#define DECLARE_COMPLETION(name) struct completion name = COMPLETION_INITIALIZER

static inline void init_completion(struct completion *x) { x->done_count = 0; }
static inline void reinit_completion(struct completion *x) { x->done_count = 0; }

void complete(struct completion *x);
void complete_all(struct completion *x);
bool try_wait_for_completion(struct completion *x);
bool completion_done(struct completion *x);
void wait_for_completion(struct completion *x);
void wait_for_completion_io(struct completion *x);
int wait_for_completion_interruptible(struct completion *x);
int wait_for_completion_killable(struct completion *x);
