// Windowed minimum and maximum trackers.
#include "nolvo/win_minmax.h"
#include "nolvo/compiler.h"

// Ages the samples: a best older than the window gives way to the later
// candidates, and candidates that have fallen a quarter or half a window
// behind are refreshed with the new sample.
static u32 minmax_subwindow_update(struct minmax_tracker *m, u32 window, struct minmax_sample val) {
  u32 dt = val.t - m->s[0].t;
  if (unlikely(dt > window)) {
    m->s[0] = m->s[1];
    m->s[1] = m->s[2];
    m->s[2] = val;
    if (unlikely(val.t - m->s[0].t > window)) {
      m->s[0] = m->s[1];
      m->s[1] = m->s[2];
      m->s[2] = val;
    }
  } else if (unlikely(m->s[1].t == m->s[0].t) && dt > window / 4) {
    m->s[2] = m->s[1] = val;
  } else if (unlikely(m->s[2].t == m->s[1].t) && dt > window / 2) {
    m->s[2] = val;
  }
  return m->s[0].v;
}

// `better(a, b)`: a is at least as good as b.
template <bool Max> static inline bool at_least_as_good(u32 a, u32 b) { return Max ? a >= b : a <= b; }

template <bool Max> static u32 minmax_track(struct minmax_tracker *m, u32 window, u32 t, u32 value) {
  struct minmax_sample val = {t, value};
  if (unlikely(at_least_as_good<Max>(value, m->s[0].v)) || unlikely(t - m->s[2].t > window))
    return minmax_reset(m, t, value);
  if (unlikely(at_least_as_good<Max>(value, m->s[1].v)))
    m->s[2] = m->s[1] = val;
  else if (unlikely(at_least_as_good<Max>(value, m->s[2].v)))
    m->s[2] = val;
  return minmax_subwindow_update(m, window, val);
}

u32 minmax_running_max(struct minmax_tracker *m, u32 window, u32 t, u32 value) {
  return minmax_track<true>(m, window, t, value);
}

u32 minmax_track_min(struct minmax_tracker *m, u32 window, u32 t, u32 value) {
  return minmax_track<false>(m, window, t, value);
}
