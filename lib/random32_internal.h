// The shared pseudo-random generator's state and steps, for its checks.
#pragma once

#include "nolvo/types.h"

struct siprand_words {
  u32 v[4];
};
struct siprand_words prandom_state_get(void);
void prandom_state_set(struct siprand_words w);
// Draws a new key from the strong generator.
void prandom_rekey(void);
// Ticks until the next re-keying for a random word r, before rounding: [4000, 8000).
unsigned long prandom_reseed_delay(u32 r);
// Seeds a caller-owned state from four words: each component raised to its
// minimum where below it, then ten discarded steps.
struct rnd_state;
void rnd_state_seed(struct rnd_state *state, const u32 x[4]);
