// Helpers of the timekeeping and clocksource tests: counters built on the
// time-stamp counter at a chosen rate, console capture, waiting for the
// watchdog's re-selection thread.
#pragma once

#include "nolvo/kernel.h"
#include "nolvo/clocksource.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/sched.h"
#include "nolvo/startup.h"
#include "nolvo/string.h"
#include "nolvo/x86/tsc.h"

namespace time_test {

// A counter that runs at num/den of the TSC's rate while it claims the
// TSC's frequency: with num != den it drifts.
struct fake_cs {
  struct clocksource cs;
  u32 num, den;
  s64 back;  // taken off every read (a counter read a little behind)
};

inline u64 fake_read(struct clocksource *cs) {
  auto *f = container_of(cs, struct fake_cs, cs);
  u64 t = rdtsc_read();
  return t / f->den * f->num + t % f->den * f->num / f->den - (u64)f->back;
}

inline void fake_init(struct fake_cs *f, const char *name, int rating, u32 flags, u32 num = 1, u32 den = 1) {
  *f = {};
  f->cs.read = fake_read;
  f->cs.mask = ~0ull;
  f->cs.name = name;
  f->cs.rating = rating;
  f->cs.flags = flags;
  f->num = num;
  f->den = den;
}

inline void fake_register(struct fake_cs *f) { clocksource_register_khz(&f->cs, tsc_khz); }

inline bool listed(const struct clocksource *cs) {
  const struct clocksource *c;
  list_for_each_entry(c, &clocksource_list, link) {
    if (c == cs) return true;
  }
  return false;
}

inline struct clocksource *listed_by_name(const char *name) {
  struct clocksource *c;
  list_for_each_entry(c, &clocksource_list, link) {
    if (!strcmp(c->name, name)) return c;
  }
  return nullptr;
}

// Schedules until cond() holds or the ticks ran out; queued work (the
// re-selection thread starts from it) runs by itself in the workers
// meanwhile.
template <typename F> inline bool flush_until(F cond, unsigned long max_ticks = 300) {
  unsigned long end = jiffies + max_ticks;
  while (!cond()) {
    if (!time_before(jiffies, end)) return cond();
    schedule();
  }
  return true;
}

// Console capture into a static buffer.
using capture = ktest_capture_buffer<8192>;

// The boot command line holds the word (whole, a "key=value" included).
inline bool cmdline_has(const char *word) {
  size_t n = strlen(word);
  for (const char *p = saved_cmdline; p && (p = strstr(p, word)); p++) {
    if ((p == saved_cmdline || p[-1] == ' ') && (p[n] == ' ' || p[n] == 0)) return true;
  }
  return false;
}

}  // namespace time_test
