// Windowed minimum and maximum: the best value seen within a sliding time
// window, followed with three samples (Kathleen Nichols' filter).
#pragma once

#include "nolvo/types.h"

struct minmax_sample {
  u32 t;  // time, in the caller's unit
  u32 v;  // value
};

// Sample 0 is the current best; 1 and 2 are the best candidates from later
// parts of the window.
struct minmax_tracker {
  struct minmax_sample s[3];
};

static inline u32 minmax_get(const struct minmax_tracker *m) { return m->s[0].v; }

// Every sample becomes (t, value); returns value.
static inline u32 minmax_reset(struct minmax_tracker *m, u32 t, u32 value) {
  m->s[0] = m->s[1] = m->s[2] = minmax_sample{t, value};
  return value;
}

// Take the sample (t, value) in and return the best within `window`.
u32 minmax_running_max(struct minmax_tracker *m, u32 window, u32 t, u32 value);
u32 minmax_track_min(struct minmax_tracker *m, u32 window, u32 t, u32 value);
