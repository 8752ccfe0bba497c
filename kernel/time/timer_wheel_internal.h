// The wheel's own record and the steps the tests drive directly.
#pragma once

#include "nolvo/timer.h"

// 8 levels of 64 buckets; level n has a granularity of 8^n ticks.
#define WHEEL_LEVELS 8
#define WHEEL_LEVEL_BITS 6
#define WHEEL_LEVEL_SIZE (1u << WHEEL_LEVEL_BITS)
#define WHEEL_CLK_SHIFT 3
#define WHEEL_BUCKETS (WHEEL_LEVELS * WHEEL_LEVEL_SIZE)
// `earliest_expiry` of an empty wheel, from its clock.
#define WHEEL_NEXT_MAX_DELTA 0x3fffffffUL

struct timer_wheel_base {
  struct wheel_timer *now_running;   // the timer whose callback runs
  unsigned long wheel_clock;         // jiffies processed up to
  unsigned long earliest_expiry;     // of the earliest non-empty bucket
  unsigned int cpu;
  bool recompute_earliest;           // a removal emptied a bucket
  bool idle;                         // unused in this kernel
  bool has_timers;                   // as of the last computation
  unsigned long bucket_bitmap[WHEEL_BUCKETS / 32];
  struct wheel_timer *buckets[WHEEL_BUCKETS];
};

// The bucket for `expires` against `clock`, and that bucket's expiry.
unsigned int wheel_bucket_for(unsigned long expires, unsigned long clock, unsigned long *bucket_expiry);
// Unlinks a pending timer; with clear_link it is no longer pending.
bool timer_wheel_detach(struct wheel_timer *timer, struct timer_wheel_base *base, bool clear_link);
// An empty wheel whose clock is `jiffies`.
void timer_wheel_base_init(struct timer_wheel_base *base);
// Makes `base` the wheel every operation uses; returns the previous one.
struct timer_wheel_base *timer_wheel_swap(struct timer_wheel_base *base);
// The timer softirq's work on the current wheel.
void timer_wheel_expire(void);
// Runs every due bucket of `base`; interrupts off (callbacks without
// WT_IRQSAFE run with them on).
void timer_wheel_run_due(struct timer_wheel_base *base);
static inline unsigned int timer_bucket_index(const struct wheel_timer *timer) {
  return timer->flags >> WT_ARRAYSHIFT;
}
