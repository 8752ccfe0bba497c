// The timer wheel: callbacks run at a `jiffies` value from the timer
// softirq, never early, late by at most the granularity of the level the
// timer was filed in (1 tick for deltas up to 62 ticks, 8 up to 503, and
// so on by eight).
#pragma once

#include "nolvo/compiler.h"

struct task_struct;

struct wheel_timer {
  struct {
    struct wheel_timer *next;         // the next timer in the bucket
    struct wheel_timer **prev_link;   // the previous `next` or the bucket head; null: not pending
  } bucket_link;
  unsigned long expires;              // the jiffies value the callback is due at
  void (*callback)(struct wheel_timer *timer);
  u32 flags;                          // WT_*, bits 22-31 the bucket index
};
static_assert(sizeof(wheel_timer) == 20);

#define WT_CPUMASK 0x0003ffffu
#define WT_MIGRATING 0x00040000u
#define WT_DEFERRABLE 0x00080000u
#define WT_PINNED 0x00100000u
#define WT_IRQSAFE 0x00200000u   // the callback runs with interrupts disabled
#define WT_INIT_FLAGS (WT_DEFERRABLE | WT_PINNED | WT_IRQSAFE)
#define WT_ARRAYSHIFT 22
#define WT_ARRAYMASK 0xffc00000u
// `next` of a timer taken off its bucket.
#define WT_POISON ((struct wheel_timer *)0x122)

// Options of timer_modify_common.
#define WT_MOD_PENDING_ONLY 0x1u
#define WT_MOD_REDUCE 0x2u
#define WT_MOD_NOT_PENDING 0x4u

// Prepares a timer; only the WT_INIT_FLAGS options may be given.  The name
// and key label the timer for lock checking and are not used.
void init_timer_key(struct wheel_timer *timer, void (*callback)(struct wheel_timer *), u32 flags,
                    const char *name, void *key);

static inline bool timer_pending(const struct wheel_timer *timer) {
  return READ_ONCE(timer->bucket_link.prev_link) != nullptr;
}

// Arms a timer that is not pending at its `expires`.
void add_timer(struct wheel_timer *timer);
void add_timer_on(struct wheel_timer *timer, int cpu);
// (Re)arms: 1 when it was pending before, else 0.
int mod_timer(struct wheel_timer *timer, unsigned long expires);
// The same, but only for a pending timer (0 and nothing done otherwise).
int mod_timer_pending(struct wheel_timer *timer, unsigned long expires);
// The same, but a pending timer only ever moves earlier.
int timer_reduce(struct wheel_timer *timer, unsigned long expires);
// Disarms: 1 when it was pending.  On one processor this is also the
// synchronous delete.
int del_timer(struct wheel_timer *timer);
// -1 while the callback runs right now, else as del_timer.
int try_to_del_timer_sync(struct wheel_timer *timer);
int timer_modify_common(struct wheel_timer *timer, unsigned long expires, unsigned int options);

// Rounding of time-outs to whole seconds, so that timers fire together.
unsigned long __round_jiffies(unsigned long j, int cpu);
unsigned long __round_jiffies_relative(unsigned long j, int cpu);
unsigned long round_jiffies(unsigned long j);
unsigned long round_jiffies_relative(unsigned long j);
unsigned long __round_jiffies_up(unsigned long j, int cpu);
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu);
unsigned long round_jiffies_up(unsigned long j);
unsigned long round_jiffies_up_relative(unsigned long j);

// Sleeps at least `msecs` milliseconds, uninterruptibly.
void msleep(unsigned int msecs);
// Sleeps until the time passed or a signal is pending; the milliseconds left.
unsigned long msleep_interruptible(unsigned int msecs);

// The timer of a time-out and the task it wakes (schedule_timeout).
struct timeout_sleeper {
  struct wheel_timer timer;
  struct task_struct *task;
};
// Its callback: wakes the task stored beside the timer.
void timer_wake_task(struct wheel_timer *timer);

// Start-up step and the tick's question.
void timer_wheel_setup(void);
unsigned long timer_wheel_next_expiry(void);
