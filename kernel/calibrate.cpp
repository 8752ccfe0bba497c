// Delay-loop calibration: how many delay-loop iterations fit into one
// tick.  A value already measured, the "lpj=" word, a value from a known
// timer frequency, the platform's own answer, a direct measurement against
// the free-running timer and finally a converging search against the tick
// are tried in that order.
#include "nolvo/kernel.h"
#include "nolvo/delay.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/kstrtox.h"
#include "nolvo/setup.h"
#include "../startup/boot_services.h"

// Finds how many delay-loop iterations fill one tick and publishes the number in loops_per_jiffy.
// calibrate_delay_loop takes the first source that has a value, caches the result in
// cpu_loops_per_jiffy for later calls and prints the BogoMIPS line once. The two measuring
// routines wait for jiffies to advance, so the tick must already be running when they are reached.
unsigned long lpj_from_timer;
static unsigned long lpj_preset;
static unsigned long cpu_loops_per_jiffy;  // this processor's value, 0 until calibrated
static bool calibration_printed;

// Base 0 accepts decimal, hexadecimal with 0x and octal with a leading 0. Malformed text changes
// nothing, and a preset of 0 counts as none.
static int __init lpj_setup(char *value) {
  unsigned long v;
  if (value && !kstrtoul(value, 0, &v)) lpj_preset = v;
  return 1;
}
__setup("lpj=", lpj_setup);

// Hooks for a platform that knows its value or wants to hear the result.
__attribute__((weak)) unsigned long calibrate_delay_known(void) { return 0; }
__attribute__((weak)) void calibrate_delay_done(void) {}

namespace {

constexpr int direct_rounds = 5;

inline unsigned long timer_now() {
  unsigned long v = 0;
  delay_timer_read(&v);
  return v;
}

// Counts timer steps across one tick in five rounds and returns the mean of those that agree. It
// returns 0 if the timer cannot be read or fewer than two rounds agree.
unsigned long calibrate_delay_direct() {
  unsigned long probe;
  if (delay_timer_read(&probe) < 0) return 0;

  unsigned long measured[direct_rounds];
  unsigned long sum = 0;
  int good = 0;
  for (int i = 0; i < direct_rounds; i++) {
    unsigned long pre_start = 0, start = 0, pre_end = 0, end;
    unsigned long tick0 = jiffies;
    while (time_before_eq(jiffies, tick0 + 1)) {
      pre_start = start;
      start = timer_now();
    }
    unsigned long post_start = timer_now();
    end = post_start;
    while (time_before_eq(jiffies, tick0 + 2)) {
      pre_end = end;
      end = timer_now();
    }
    unsigned long post_end = timer_now();
    // The tick edges fall between two timer reads, so the true length lies between rate_min and
    // rate_max. With rate_max 1000, a rate_min of 900 passes since 100 is below 125, while 870 is
    // rejected; an interrupt at an edge widens the gap like that.
    unsigned long rate_max = post_end - pre_start, rate_min = pre_end - post_start;
    if (start >= post_end)
      printk(KERN_NOTICE "calibrate_delay_direct() ignoring timer_rate as we had a TSC wrap around start=%lu >=post_end=%lu\n",
             start, post_end);
    if (start < post_end && pre_start && pre_end && rate_max - rate_min < rate_max / 8) {
      measured[i] = rate_max;
      sum += rate_max;
      good++;
    } else {
      measured[i] = 0;
    }
  }

  // Drops the sample farther from the mean until the spread is under an eighth of it. For 100, 100
  // and 40 the mean is 80 and the spread 60, so 40 goes and the rest give 100.
  while (good > 1) {
    unsigned long estimate = sum / good;
    unsigned long lo = ~0ul, hi = 0;
    int lo_i = -1, hi_i = -1;
    for (int i = 0; i < direct_rounds; i++) {
      if (!measured[i]) continue;
      if (measured[i] < lo) lo = measured[i], lo_i = i;
      if (measured[i] > hi) hi = measured[i], hi_i = i;
    }
    if (hi - lo < estimate / 8) return sum < (unsigned long)good ? 0 : estimate;
    if (hi - estimate < estimate - lo) {
      printk("calibrate_delay_direct() dropping min bogoMips estimate %d = %lu\n", lo_i, lo);
      sum -= lo;
      measured[lo_i] = 0;
    } else {
      printk("calibrate_delay_direct() dropping max bogoMips estimate %d = %lu\n", hi_i, hi);
      sum -= hi;
      measured[hi_i] = 0;
    }
    good--;
  }
  printk(KERN_NOTICE "calibrate_delay_direct() failed to get a good estimate for loops_per_jiffy.\n"
                     "Probably due to long platform interrupts. Consider using \"lpj=\" boot option.\n");
  return 0;
}

void wait_for_tick_start() {
  unsigned long t = jiffies;
  while (t == READ_ONCE(jiffies)) cpu_relax();
}

// Bands of growing trial delays until the tick changes, then a binary
// approximation with 8 bits of precision.
unsigned long calibrate_delay_converge() {
  constexpr unsigned long start_lpj = 4096;
  wait_for_tick_start();
  unsigned long ticks = jiffies;
  unsigned long band = 0, trials = 0, total = 0;
  // Band n makes up to 2^n trials of 4096 * n loops, and the very first trial has no delay at all.
  // The trial that crossed the tick is taken off again below, which leaves a start value on the
  // low side.
  do {
    if (++trials > (1ul << band)) {
      band++;
      trials = 1;
    }
    __delay(start_lpj * band);
    total += band;
  } while (ticks == READ_ONCE(jiffies));
  total -= band;
  unsigned long base = start_lpj * total;
  unsigned long step = start_lpj * (band ? band : 1);

  for (;;) {
    unsigned long value = base, add = step;
    // Adds ever smaller halves and keeps each one whose delay still ends within the tick, until
    // the next is no more than 1/256 of the value.
    while (add > value / 256) {
      value += add;
      wait_for_tick_start();
      ticks = jiffies;
      __delay(value);
      if (ticks != READ_ONCE(jiffies)) value -= add;
      add /= 2;
    }
    // Every trial fit into one tick: the start was far too low.
    if (value + 2 * add != base + 2 * step) return value;
    base = value;
    step *= 4;
  }
}

}  // namespace

void calibrate_delay_loop(void) {
  unsigned long value;
  bool first = !calibration_printed;
  if (cpu_loops_per_jiffy) {
    value = cpu_loops_per_jiffy;
    if (first) printk(KERN_INFO "Calibrating delay loop (skipped) already calibrated this CPU");
  } else if (lpj_preset) {
    value = lpj_preset;
    if (first) printk(KERN_INFO "Calibrating delay loop (skipped) preset value.. ");
  } else if (lpj_from_timer && first) {
    value = lpj_from_timer;
    printk(KERN_INFO "Calibrating delay loop (skipped), value calculated using timer frequency.. ");
  } else if ((value = calibrate_delay_known())) {
  } else if ((value = calibrate_delay_direct())) {
    if (first) printk(KERN_INFO "Calibrating delay using timer specific routine.. ");
  } else {
    if (first) printk(KERN_INFO "Calibrating delay loop... ");
    value = calibrate_delay_converge();
  }
  cpu_loops_per_jiffy = value;
  loops_per_jiffy = value;
  if (first) {
    // With HZ at 250 the divisors are 2000 and 20, so an lpj of 4999000 prints as 2499.50.
    printk(KERN_CONT "%lu.%02lu BogoMIPS (lpj=%lu)\n", value / (500000 / HZ), (value / (5000 / HZ)) % 100, value);
    calibration_printed = true;
  }
  calibrate_delay_done();
}
