// Tests of the busy-wait delays: the conversion of times into delay units,
// the counter-based waits and the delay loop itself.

#include "nolvo/delay.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/x86/processor.h"

namespace {

u64 recorded_units;
unsigned int recorded_calls;

void record_units(u64 units) {
  recorded_units = units;
  recorded_calls++;
}

u64 read_tsc() {
  u32 lo, hi;
  __asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
  return ((u64)hi << 32) | lo;
}

// Runs `fn` with the wait routine replaced by the recorder.
struct saved_delay_state {
  delay_fn routine;
  delay_step_fn step;
  unsigned long lpj;
  u32 cpu_lpj;
};
saved_delay_state save_delay_state() {
  return {delay_routine, delay_halt_step, loops_per_jiffy, boot_cpu_data.loops_per_jiffy};
}
void restore_delay_state(const saved_delay_state &s) {
  delay_routine = s.routine;
  delay_halt_step = s.step;
  loops_per_jiffy = s.lpj;
  boot_cpu_data.loops_per_jiffy = s.cpu_lpj;
}

void t_time_conversion(struct ktest *t) {
  static const struct {
    char kind;  // 'u' __udelay, 'n' __ndelay, 'c' __const_udelay, 'd' __delay
    unsigned long arg, lpj;
    u64 units;
    u32 cpu_lpj = 0;  // the boot processor's own value; 0: the global one counts
  } cases[] = {
      // 4,992,000 loops a second: high half of 17,180 × 1,248,000 is 4, plus 1.
      {'u', 1, 49920, 5},
      {'u', 0, 49920, 1},
      {'u', 10, 49920, 50},
      {'u', 1000, 49920, 4993},  // rounded so that the wait never ends early
      {'u', 20000, 49920, 99841},
      {'u', 1000, 2500000, 250002},
      {'n', 1, 49920, 1},
      {'n', 1000, 49920, 6},
      {'n', 100000, 49920, 582},
      {'c', 0x10c7, 49920, 5},
      {'u', 1, 0, 1},
      {'d', 12345, 49920, 12345},
      {'d', 0, 49920, 0},
      // The boot processor's value takes precedence over the global one.
      {'u', 1, 2500000, 5, 49920},
      {'u', 1000, 49920, 250002, 2500000},
  };
  saved_delay_state saved = save_delay_state();
  delay_routine = record_units;
  for (const auto &c : cases) {
    loops_per_jiffy = c.lpj;
    boot_cpu_data.loops_per_jiffy = c.cpu_lpj;
    recorded_calls = 0;
    switch (c.kind) {
    case 'u': __udelay(c.arg); break;
    case 'n': __ndelay(c.arg); break;
    case 'c': __const_udelay(c.arg); break;
    default: __delay(c.arg); break;
    }
    KT_EXPECT_EQ(t, recorded_calls, 1u);
    if (!KT_EXPECT_EQ(t, recorded_units, c.units))
      KT_FAIL(t, "%c %lu lpj %lu cpu %u", c.kind, c.arg, c.lpj, c.cpu_lpj);
  }
  restore_delay_state(saved);
}

void t_timer_read(struct ktest *t) {
  saved_delay_state saved = save_delay_state();
  unsigned long v = 0x5a5a5a5a;
  delay_routine = delay_busy_loop;
  KT_EXPECT_EQ(t, delay_timer_read(&v), -1);
  KT_EXPECT_EQ(t, v, 0x5a5a5a5aUL);
  delay_routine = delay_tsc_wait;
  unsigned long before = (unsigned long)read_tsc();
  KT_EXPECT_EQ(t, delay_timer_read(&v), 0);
  KT_EXPECT_GE(t, v - before, 0UL);
  KT_EXPECT_LT(t, v - before, 0x10000000UL);  // low half of a fresh reading
  restore_delay_state(saved);
}

void t_counter_wait(struct ktest *t) {
  static const u64 waits[] = {0, 1, 1000, 200000};
  for (u64 w : waits) {
    u64 start = read_tsc();
    delay_tsc_wait(w);
    KT_EXPECT_GE(t, read_tsc() - start, w);
  }
}

// A halt step that returns early: the first call at once, each later one
// after about a third of the time it is given.  The halt-based wait must
// keep going with the remainder.  The first call's early return leaves the
// whole wait still to come, so only a stall of the guest longer than the
// whole wait, in the few instructions between that return and the wait's
// next counter read, could end the wait after one step.
unsigned int step_calls;
u64 last_step_start, last_step_cycles;
bool remainder_wrong;
u64 first_step_end;
void short_step(u64 start, u64 cycles) {
  bool first = step_calls++ == 0;
  // Each later step starts where the wait read the counter after the last
  // one, and gets exactly what is left.
  if (!first && cycles != last_step_cycles - (start - last_step_start)) remainder_wrong = true;
  last_step_start = start;
  last_step_cycles = cycles;
  if (first) {
    first_step_end = read_tsc();
    return;
  }
  while (read_tsc() - start < cycles / 3 + 1) {
  }
}

void t_halt_wait(struct ktest *t) {
  saved_delay_state saved = save_delay_state();
  delay_halt_step = short_step;

  step_calls = 0;
  delay_halt_wait(0);
  KT_EXPECT_EQ(t, step_calls, 0u);

  constexpr u64 wait = 300000000;
  step_calls = 0;
  remainder_wrong = false;
  u64 start = read_tsc();
  delay_halt_wait(wait);
  KT_EXPECT_GE(t, read_tsc() - start, wait);
  if (first_step_end - start < wait) KT_EXPECT_GE(t, step_calls, 2u);
  KT_EXPECT_FALSE(t, remainder_wrong);
  restore_delay_state(saved);
}

// The loop burns its count: a thousand times more iterations take longer.
void t_busy_loop(struct ktest *t) {
  delay_busy_loop(0);
  delay_busy_loop(1);
  u64 a = read_tsc();
  delay_busy_loop(1000);
  u64 b = read_tsc();
  delay_busy_loop(1000000);
  u64 c = read_tsc();
  KT_EXPECT_GT(t, c - b, b - a);
}

void t_exported(struct ktest *t) {
  static const struct ktest_export syms[] = {KTEST_EXPORT(__delay), KTEST_EXPORT(__const_udelay),
                                             KTEST_EXPORT(__udelay), KTEST_EXPORT(__ndelay),
                                             KTEST_EXPORT(loops_per_jiffy)};
  ktest_expect_exported(t, syms);
}

const struct ktest_case delay_cases[] = {
    KTEST_CASE(t_time_conversion), KTEST_CASE(t_timer_read), KTEST_CASE(t_counter_wait),
    KTEST_CASE(t_halt_wait),       KTEST_CASE(t_busy_loop),      KTEST_CASE(t_exported),
};

}  // namespace

KTEST_SUITE(delay, delay_cases);
