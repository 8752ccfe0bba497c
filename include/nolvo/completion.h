// Completions: a count of "done" events that waiters consume one each;
// complete_all makes it permanently done (0xFFFFFFFF).
#pragma once

#include <nolvo/compiler.h>

#define COMPLETION_DONE_ALL 0xffffffffu

struct completion {
  unsigned int done_count;
};

#define COMPLETION_INITIALIZER {0}

void complete(struct completion *x);
void complete_all(struct completion *x);
void wait_for_completion(struct completion *x);
