// Nanosecond counts kept from free-running hardware counters.
#include "nolvo/timecounter.h"

void timecounter_init(struct timecounter *tc, const struct cycle_source *cs, u64 start_ns) {
  tc->source = cs;
  tc->last_cycles = cs->read(cs);
  tc->nsec = start_ns;
  tc->frac_mask = (1ull << cs->shift) - 1;
  tc->frac = 0;
}

// Nanoseconds of `cycles`, with the fraction carried in and out through *frac.
static u64 cycles_to_ns_carry(const struct cycle_source *cs, u64 cycles, u64 frac_mask, u64 *frac) {
  u64 t = cycles * cs->mult + *frac;
  *frac = t & frac_mask;
  return t >> cs->shift;
}

u64 timecounter_read(struct timecounter *tc) {
  const struct cycle_source *cs = tc->source;
  u64 now = cs->read(cs);
  u64 delta = (now - tc->last_cycles) & cs->mask;
  u64 ns = cycles_to_ns_carry(cs, delta, tc->frac_mask, &tc->frac);
  tc->last_cycles = now;
  tc->nsec += ns;
  return tc->nsec;
}

u64 timecounter_cyc2time(const struct timecounter *tc, u64 cycle) {
  const struct cycle_source *cs = tc->source;
  u64 delta = (cycle - tc->last_cycles) & cs->mask;
  // A difference above half the counter's range lies in the past.
  if (delta > cs->mask / 2) {
    delta = (tc->last_cycles - cycle) & cs->mask;
    return tc->nsec - ((delta * cs->mult - tc->frac) >> cs->shift);
  }
  u64 frac = tc->frac;
  return tc->nsec + cycles_to_ns_carry(cs, delta, tc->frac_mask, &frac);
}
