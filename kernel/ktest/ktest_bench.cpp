// Benchmark figures as test notes.
#include "nolvo/ktest_bench.h"
#include "nolvo/kernel.h"
#include "nolvo/sprintf.h"
#include "nolvo/x86/cpufeature.h"

void ktest_bench_note(u64 n, u64 cycles, const char *label_fmt, ...) {
  char label[128];
  va_list ap;
  va_start(ap, label_fmt);
  vsnprintf(label, sizeof(label), label_fmt, ap);
  va_end(ap);
  u64 each = n ? cycles / n : 0;
  unsigned int khz = cpu_khz;
  if (khz && each)
    ktest_note("%s: %llu in %llu cycles, %llu cycles each, %llu per second", label, n, cycles, each,
               (u64)khz * 1000 / each);
  else
    ktest_note("%s: %llu in %llu cycles, %llu cycles each", label, n, cycles, each);
}

void ktest_bench_note_vs(u64 n, u64 cycles, u64 base_n, u64 base_cycles, const char *baseline,
                         const char *label_fmt, ...) {
  char label[128];
  va_list ap;
  va_start(ap, label_fmt);
  vsnprintf(label, sizeof(label), label_fmt, ap);
  va_end(ap);
  u64 each = n ? cycles / n : 0;
  u64 base_each = base_n ? base_cycles / base_n : 0;
  // The ratio in hundredths, from the totals so that small figures keep their precision.
  // Both products are kept from overflowing by dropping low bits of both sides alike.
  u64 ratio = 0;
  if (base_cycles && base_n && n) {
    u64 num, den, c = cycles, bc = base_cycles;
    while (__builtin_mul_overflow(c, base_n * 100, &num) || __builtin_mul_overflow(bc, n, &den)) {
      c >>= 1;
      bc >>= 1;
      if (!bc) break;
    }
    ratio = bc ? num / den : 0;
  }
  ktest_note("%s: %llu cycles each (%llu in %llu cycles); %s: %llu cycles each; ratio %llu.%02llu", label, each, n,
             cycles, baseline, base_each, ratio / 100, ratio % 100);
}
