// Flexible proportions: shares of recent events per source, old events
// decaying by half per period.  Readers take a snapshot under the global
// record's sequence count, so that the timer starting new periods never
// waits for them.
#include "nolvo/flex_proportions.h"

#include "nolvo/spinlock.h"
#include "nolvo/seqcount.h"

namespace {

// Keeps a decaying event total for a whole and a count for each source, so that a source's share
// is its count over the total. Starting a period ages only the global total and advances the
// period number; a source's count is aged lazily, when it is next incremented or read. Updates run
// with interrupts off, and a reader repeats its snapshot if a new period began meanwhile.
template <typename C> void catch_up(struct prop_global *p, C *pl) {
  if (pl->period == READ_ONCE(p->period)) return;
  unsigned long flags;
  local_irq_save(flags);
  u32 period = p->period;
  if (pl->period < period) {
    u32 d = period - pl->period;
    // Each missed period halves the count: 20 events found two periods late become 5. From 32
    // periods on the result is set to zero, without a shift.
    pl->events = d <= 31 ? pl->events >> d : 0;
    pl->period = period;
  }
  local_irq_restore(flags);
}

// The new-period timer rewrites both counts: keep it out while they move.
template <typename C> void count_event(struct prop_global *p, C *pl) {
  unsigned long flags;
  local_irq_save(flags);
  // Ageing comes first, or the new event would be halved along with the old ones.
  catch_up(p, pl);
  pl->events++;
  p->events++;
  local_irq_restore(flags);
}

template <typename C> void fraction(struct prop_global *p, C *pl, unsigned long *numerator,
                                    unsigned long *denominator) {
  u64 num, den;
  u32 seq;
  do {
    seq = seqcount_read_begin(&p->sequence);
    catch_up(p, pl);
    num = pl->events;
    den = p->events;
  } while (seqcount_read_retry(&p->sequence, seq));
  // A share never exceeds the whole.
  if (num >= den) den = num ? num : 1;
  *numerator = (unsigned long)num;
  *denominator = (unsigned long)den;
}

}  // namespace

int prop_global_init(struct prop_global *p, gfp_t) {
  p->events = 1;
  p->period = 0;
  p->sequence = 0;
  return 0;
}

void prop_global_destroy(struct prop_global *) {}

bool prop_new_period(struct prop_global *p, int periods) {
  if (p->events <= 1) return false;
  unsigned long flags;
  local_irq_save(flags);
  seqcount_write_begin(&p->sequence);
  // Total and period number move inside one write section, so a reader cannot pair the halved
  // total with the old number.
  p->events = periods < 64 ? p->events >> periods : 0;
  p->period += (u32)periods;
  seqcount_write_end(&p->sequence);
  local_irq_restore(flags);
  return true;
}

int prop_counter_single_init(struct prop_counter_single *pl) {
  pl->events = 0;
  pl->period = 0;
  return 0;
}

void prop_counter_single_destroy(struct prop_counter_single *) {}

void prop_counter_single_inc(struct prop_global *p, struct prop_counter_single *pl) {
  count_event(p, pl);
}

void prop_counter_single_fraction(struct prop_global *p, struct prop_counter_single *pl, unsigned long *numerator,
                                  unsigned long *denominator) {
  fraction(p, pl, numerator, denominator);
}

int prop_counter_percpu_init(struct prop_counter_percpu *pl, gfp_t) {
  pl->events = 0;
  pl->period = 0;
  return 0;
}

void prop_counter_percpu_destroy(struct prop_counter_percpu *) {}

void prop_counter_percpu_inc(struct prop_global *p, struct prop_counter_percpu *pl) {
  count_event(p, pl);
}

void prop_counter_percpu_inc_capped(struct prop_global *p, struct prop_counter_percpu *pl, int max_frac) {
  if (max_frac < 1024) {
    unsigned long num, den;
    fraction(p, pl, &num, &den);
    // The cap is in 1024ths: with 256 and a total of 100 the limit is 25, so at 26 neither the
    // source nor the global total counts the event.
    if ((u64)num > ((u64)den * (u64)max_frac) >> 10) return;
  }
  prop_counter_percpu_inc(p, pl);
}

void prop_counter_percpu_fraction(struct prop_global *p, struct prop_counter_percpu *pl, unsigned long *numerator,
                                  unsigned long *denominator) {
  fraction(p, pl, numerator, denominator);
}
