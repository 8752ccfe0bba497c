// Timer figures: processor cycles to arm and disarm a wheel timer and to
// start and cancel a high-resolution timer, with 10,000 other timers armed,
// beside the same operations on empty queues in the same boot and the
// ratio of the two.  Not run by default: boot with "ktest=bench_timers".
#include "nolvo/kernel.h"
#include "nolvo/hrtimer.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest_bench.h"
#include "nolvo/tick.h"
#include "nolvo/timer.h"
#include "nolvo/vmalloc.h"

namespace {

// The multiplier 7919 in scrambled() shares no factor with 10000, so each value below armed comes
// up exactly once; a new count must keep that property.
constexpr unsigned int armed = 10000;
// Twice armed, so i % armed takes the probe through the whole scrambled order two times.
constexpr unsigned int rounds = 20000;

// A scrambled order of 0..armed-1.
inline unsigned int scrambled(unsigned int i) { return (unsigned int)(((u64)i * 7919u + 17u) % armed); }

void report(const char *what, u64 baseline, u64 loaded) {
  ktest_bench_note(rounds, baseline, "bench_timers: %s, none armed (baseline)", what);
  ktest_bench_note(rounds, loaded, "bench_timers: %s, %u armed", what, armed);
  // The ratio is kept in hundredths to stay in integers: 400 cycles against 500 gives 125, printed
  // as 1.25. A zero baseline prints 0.00 instead of dividing by zero.
  u64 ratio100 = baseline ? loaded * 100 / baseline : 0;
  ktest_note("bench_timers: %s: %u armed / none armed = %llu.%02llu", what, armed, ratio100 / 100, ratio100 % 100);
}

void noop_timer(struct wheel_timer *) {}
enum hrtimer_restart noop_hrtimer(struct hrtimer *) { return HRT_NORESTART; }

u64 wheel_pairs(struct wheel_timer *timer) {
  u64 start = ktest_cycles();
  for (unsigned int i = 0; i < rounds; i++) {
    // Expiries from 1 to 40 seconds away, over several levels.
    timer->expires = jiffies + 100 + scrambled(i % armed) * 4 / 10;
    add_timer(timer);
    // Taking the probe off in the same round keeps the number of other armed timers constant and
    // leaves it unqueued when its expiry is next rewritten.
    del_timer(timer);
  }
  return ktest_cycles() - start;
}

u64 hrtimer_pairs(struct hrtimer *timer, s64 base) {
  u64 start = ktest_cycles();
  for (unsigned int i = 0; i < rounds; i++) {
    // With k the scrambled value, the probe lies at k * 1000003 and the armed timers at k *
    // 1000000 + 500, so they never tie: k = 1 gives 1000003 against 1000500.
    hrtimer_start(timer, base + (s64)scrambled(i % armed) * 1000003, HRT_ABS);
    hrtimer_cancel(timer);
  }
  return ktest_cycles() - start;
}

} // namespace

static void t_wheel_add_del(struct ktest *t) {
  auto *timers = (struct wheel_timer *)vmalloc(armed * sizeof(struct wheel_timer));
  KT_ASSERT_TRUE(t, timers != nullptr);
  static struct wheel_timer probe;
  init_timer_key(&probe, noop_timer, 0, nullptr, nullptr);
  // Measured before the array is armed, with the same probe and expiry pattern as the loaded run.
  u64 baseline = wheel_pairs(&probe);
  for (unsigned int i = 0; i < armed; i++) {
    init_timer_key(&timers[i], noop_timer, 0, nullptr, nullptr);
    timers[i].expires = jiffies + 1000 + scrambled(i) * 40;  // 10 s to about 67 minutes
    add_timer(&timers[i]);
  }
  u64 loaded = wheel_pairs(&probe);
  unsigned int still_armed = 0;
  // Each timer must leave the wheel before vfree() releases its memory. The sum also shows whether
  // any expired during the measurement.
  for (unsigned int i = 0; i < armed; i++) still_armed += del_timer(&timers[i]);
  vfree(timers);
  KT_EXPECT_EQ(t, still_armed, armed);
  report("wheel add+del pairs", baseline, loaded);
}

static void t_hrtimer_start_cancel(struct ktest *t) {
  auto *timers = (struct hrtimer *)vmalloc(armed * sizeof(struct hrtimer));
  KT_ASSERT_TRUE(t, timers != nullptr);
  static struct hrtimer probe;
  hrtimer_init(&probe, CLOCK_MONOTONIC, HRT_ABS);
  probe.callback = noop_hrtimer;
  // Read once, so both runs use the same absolute expiries, at least 1000 s ahead.
  s64 base = ktime_get() + 1000 * NSEC_PER_SEC;
  u64 baseline = hrtimer_pairs(&probe, base);
  for (unsigned int i = 0; i < armed; i++) {
    hrtimer_init(&timers[i], CLOCK_MONOTONIC, HRT_ABS);
    timers[i].callback = noop_hrtimer;
    hrtimer_start(&timers[i], base + (s64)scrambled(i) * 1000000 + 500, HRT_ABS);
  }
  u64 loaded = hrtimer_pairs(&probe, base);
  unsigned int still_armed = 0;
  for (unsigned int i = 0; i < armed; i++) still_armed += hrtimer_cancel(&timers[i]);
  vfree(timers);
  KT_EXPECT_EQ(t, still_armed, armed);
  report("hrtimer start+cancel pairs", baseline, loaded);
}

static const struct ktest_case bench_timers_cases[] = {
    KTEST_CASE(t_wheel_add_del),
    KTEST_CASE(t_hrtimer_start_cancel),
};
KTEST_SUITE_CONFIGURED(bench_timers, bench_timers_cases);
