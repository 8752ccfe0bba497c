// Flexible proportions: an estimate of which share of recent events each
// source produced.  A global record counts all events and numbers the
// periods; each source's local counter counts its own and is halved once
// per period that passed, lazily, the next time it is touched.
#pragma once

#include "nolvo/gfp.h"
#include "nolvo/types.h"

struct prop_global {
  u64 events;  // all events, at least 1 in use so that fractions have a denominator
  u32 period;
  u32 sequence;  // odd while a new period is being started
};

struct prop_counter_single {
  u32 events;
  u32 period;
};

// The counter the writeback code uses (one processor: a plain count).
struct prop_counter_percpu {
  u64 events;
  u32 period;
};

int prop_global_init(struct prop_global *p, gfp_t gfp);
void prop_global_destroy(struct prop_global *p);
// Starts `periods` new periods: false (and nothing changed) when there is
// at most the initial event.
bool prop_new_period(struct prop_global *p, int periods);

int prop_counter_single_init(struct prop_counter_single *pl);
void prop_counter_single_destroy(struct prop_counter_single *pl);
void prop_counter_single_inc(struct prop_global *p, struct prop_counter_single *pl);
void prop_counter_single_fraction(struct prop_global *p, struct prop_counter_single *pl, unsigned long *numerator,
                                  unsigned long *denominator);

int prop_counter_percpu_init(struct prop_counter_percpu *pl, gfp_t gfp);
void prop_counter_percpu_destroy(struct prop_counter_percpu *pl);
void prop_counter_percpu_inc(struct prop_global *p, struct prop_counter_percpu *pl);
// Counts the event only while the source's share stays at most max_frac/1024.
void prop_counter_percpu_inc_capped(struct prop_global *p, struct prop_counter_percpu *pl, int max_frac);
void prop_counter_percpu_fraction(struct prop_global *p, struct prop_counter_percpu *pl, unsigned long *numerator,
                                  unsigned long *denominator);
