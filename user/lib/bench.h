// Benchmarks' timed runs: a step (or a batch of steps) repeated for two
// seconds of wall time, counted, and turned into a rate per second.
#pragma once

#include "sys.h"

namespace bench {

constexpr long long RUN_US = 2000000;

struct run {
  long count;  // -1: a step failed
  long long us;
  long rate() const { return us ? (long)(count * 1000000LL / us) : 0; }
};

// `step` returns false on failure.
template <typename F> run measure(F step) {
  long long start = sys::now_us(), end = start + RUN_US, t = start;
  long n = 0;
  for (; t < end; t = sys::now_us(), n++)
    if (!step()) return {-1, 0};
  return {n, t - start};
}

// `batch` returns how many steps it made, 0 or less on failure.
template <typename F> run measure_batches(F batch) {
  long long start = sys::now_us(), end = start + RUN_US, t = start;
  long n = 0;
  for (; t < end; t = sys::now_us()) {
    long done = batch();
    if (done <= 0) return {-1, 0};
    n += done;
  }
  return {n, t - start};
}

// The time-stamp counter.
inline unsigned long long rdtsc() {
  unsigned int lo, hi;
  asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
  return ((unsigned long long)hi << 32) | lo;
}

// A copy of `words` 32-bit words as one string move: the baseline for
// byte rates.
inline void copy_words(void *dst, const void *src, size_t words) {
  asm volatile("rep movsl" : "+D"(dst), "+S"(src), "+c"(words) : : "memory");
}

// Cycles of the fastest of `tries` copies of `bytes` bytes.
inline unsigned long long fastest_copy(void *dst, const void *src, size_t bytes, int tries) {
  unsigned long long best = ~0ULL;
  for (int i = 0; i < tries; i++) {
    unsigned long long start = rdtsc();
    copy_words(dst, src, bytes / 4);
    unsigned long long cycles = rdtsc() - start;
    if (cycles < best) best = cycles;
  }
  return best;
}

} // namespace bench
