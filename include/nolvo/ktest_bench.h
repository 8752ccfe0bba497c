// Benchmark helpers: time-stamp counter reads and one note per figure.
#pragma once

#include "nolvo/ktest.h"

static inline u64 ktest_cycles(void) {
  u64 v;
  __asm__ __volatile__("rdtsc" : "=A"(v));
  return v;
}

// Notes "LABEL: N in C cycles, E cycles each", with ", R per second" added
// when the processor's clock rate is known.  The label is formatted.
void ktest_bench_note(u64 n, u64 cycles, const char *label_fmt, ...) __printf(3, 4);

// Notes a figure beside a baseline timed in the same boot:
// "LABEL: E cycles each (N in C cycles); BASELINE: B cycles each; ratio R.RR".
void ktest_bench_note_vs(u64 n, u64 cycles, u64 base_n, u64 base_cycles, const char *baseline,
                         const char *label_fmt, ...) __printf(6, 7);
