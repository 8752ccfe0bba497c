// Clock-read figures: processor cycles per ktime_get and per sched_clock
// (and the scheduler and fast clocks beside them), each beside two
// baselines of the same boot: the bare TSC read they are built on, and the
// tick time that served as ktime_get before timekeeping (the 64-bit tick
// count under its sequence counter, times 10 ms).  Not run by default:
// boot with "ktest=bench_time".
#include "nolvo/kernel.h"
#include "nolvo/clocksource.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest_bench.h"
#include "nolvo/sched_clock.h"
#include "nolvo/tick.h"
#include "nolvo/timekeeping.h"
#include "nolvo/x86/tsc.h"

namespace {

constexpr unsigned int rounds = 100000;
volatile u64 sink;

template <typename F> u64 measure(F read) {
  u64 start = ktest_cycles();
  for (unsigned int i = 0; i < rounds; i++) sink = read();
  return ktest_cycles() - start;
}

void report(const char *what, u64 cycles, u64 tsc_base, u64 tick_base) {
  ktest_bench_note(rounds, cycles, "bench_time: %s", what);
  u64 r1 = tsc_base ? cycles * 100 / tsc_base : 0, r2 = tick_base ? cycles * 100 / tick_base : 0;
  ktest_note("bench_time: %s / TSC read = %llu.%02llu, / tick time = %llu.%02llu", what, r1 / 100, r1 % 100,
             r2 / 100, r2 % 100);
}

}  // namespace

static void t_clock_reads(struct ktest *t) {
  u64 tsc = measure([] { return rdtsc_read(); });
  u64 tick = measure([] { return (get_jiffies_64() - INITIAL_JIFFIES) * (u64)TICK_NSEC; });
  ktest_bench_note(rounds, tsc, "bench_time: TSC read (baseline)");
  ktest_bench_note(rounds, tick, "bench_time: tick time (baseline)");
  ktest_note("bench_time: clocksource %s", tk_clocksource()->name);
  report("ktime_get", measure([] { return (u64)ktime_get(); }), tsc, tick);
  report("sched_clock", measure([] { return sched_clock(); }), tsc, tick);
  report("sched_clock_cpu", measure([] { return sched_clock_cpu(0); }), tsc, tick);
  report("ktime_get_mono_fast_ns", measure([] { return ktime_get_mono_fast_ns(); }), tsc, tick);
  report("ktime_get_real_ts64", measure([] {
           struct sec_nsec64 ts;
           ktime_get_real_ts64(&ts);
           return (u64)ts.tv_nsec;
         }),
         tsc, tick);
  KT_EXPECT_GT(t, tsc, 0ull);
}

static const struct ktest_case bench_time_cases[] = {KTEST_CASE(t_clock_reads)};
KTEST_SUITE_CONFIGURED(bench_time, bench_time_cases);
