// Sequence counters: readers of often-read state never lock; they read the
// counter (waiting while it is odd), read the state, and retry when the
// counter changed.  Writers, with interrupts disabled, increment it before
// and after the change.
#pragma once

#include "nolvo/compiler.h"

static inline u32 seqcount_read_begin(const u32 *seq) {
  u32 s;
  while ((s = READ_ONCE(*seq)) & 1) __asm__ __volatile__("pause");
  barrier();
  return s;
}

static inline bool seqcount_read_retry(const u32 *seq, u32 start) {
  barrier();
  return READ_ONCE(*seq) != start;
}

static inline void seqcount_write_begin(u32 *seq) {
  WRITE_ONCE(*seq, *seq + 1);
  barrier();
}

static inline void seqcount_write_end(u32 *seq) {
  barrier();
  WRITE_ONCE(*seq, *seq + 1);
}

// fn() read consistently under the counter.
template <typename F> static inline auto seqcount_read(const u32 *seq, F fn) {
  u32 s;
  decltype(fn()) v;
  do {
    s = seqcount_read_begin(seq);
    v = fn();
  } while (seqcount_read_retry(seq, s));
  return v;
}
