// A nanosecond count kept from a free-running hardware counter, for drivers
// that time-stamp with their own counter: each read converts the counter's
// advance (modulo its width) with mult and shift and carries the fraction.
#pragma once

#include "nolvo/compiler.h"

struct cycle_source {
  u64 (*read)(const struct cycle_source *cs);
  u64 mask;   // the counter's width as all-ones
  u32 mult;
  u32 shift;
};

struct timecounter {
  const struct cycle_source *source;
  u64 last_cycles;  // counter value at the last update
  u64 nsec;         // nanoseconds at the last update
  u64 frac_mask;    // 2^shift - 1
  u64 frac;         // carried fractional nanoseconds, scaled by 2^shift
};

void timecounter_init(struct timecounter *tc, const struct cycle_source *cs, u64 start_ns);
// Nanoseconds now; advances the record.
u64 timecounter_read(struct timecounter *tc);
// Nanoseconds of a counter value near the last update (before or after it).
u64 timecounter_cyc2time(const struct timecounter *tc, u64 cycle);
