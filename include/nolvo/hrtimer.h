// High-resolution timers: callbacks at a nanosecond time of the monotonic,
// real, boot or TAI clock, kept per clock in a time-ordered queue and run
// in hard-interrupt context or in softirq 8 ("HRTIMER").  Until the tick
// goes one-shot they run from the periodic tick, with 10 ms resolution.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/time.h"
#include "nolvo/timerqueue.h"

struct task_struct;
struct clockevent_device;
struct restart_record;

enum hrtimer_restart : int { HRT_NORESTART = 0, HRT_RESTART = 1 };

// Modes (bits).
#define HRT_ABS 0x0u
#define HRT_REL 0x1u     // relative to the clock's current time
#define HRT_PINNED 0x2u
#define HRT_SOFT 0x4u    // expires in softirq 8
#define HRT_HARD 0x8u    // expires in hard-interrupt context

#define HRTIMER_STATE_INACTIVE 0
#define HRTIMER_STATE_QUEUED 1

struct hrt_base;

struct hrtimer {
  // The queue node (parent pointing to itself while not queued) and the
  // hard expiry, the latest time the timer should run; the queue is
  // ordered by it.
  struct timerqueue_node queue_node;
  s64 soft_expires;  // the earliest time it may run
  enum hrtimer_restart (*callback)(struct hrtimer *timer);
  struct hrt_base *hrt_base;
  u8 state;
  u8 is_rel;  // unused in this kernel
  u8 soft;
  u8 hard;
};

// A sleeping task's timer; the wake-up callback empties `task`.
struct hrtimer_sleep_rec {
  struct hrtimer timer;
  struct task_struct *task;
};

#define HRTIMER_MAX_CLOCK_BASES 8
#define HRTIMER_HARD_BASES 0x0fu
#define HRTIMER_SOFT_BASES 0xf0u

struct hrtimer_cpu_state;

// One clock's queue.
struct hrt_base {
  struct hrtimer_cpu_state *cpu_state;
  u32 index;
  s32 clock_id;
  u32 running_seq;               // advanced around each callback
  struct hrtimer *now_running;
  struct timerqueue_head queue;
  s64 (*get_time)(void);
  s64 offset;                    // this clock minus the monotonic clock
};

struct hrtimer_cpu_state {
  u32 cpu;
  u32 active_mask;               // bit n: base n has queued timers
  u32 offsets_seq;               // clock-set sequence of the last offset refresh
  u32 hres_active : 1;
  u32 handler_running : 1;
  u32 hang_seen : 1;
  u32 soft_raised : 1;
  u32 nr_events;
  u16 nr_retries;
  u16 nr_hangs;
  u32 max_hang_time;
  s64 expires_next;              // what the tick device is programmed for
  struct hrtimer *first_timer;
  s64 soft_expires_next;
  struct hrtimer *soft_first_timer;
  struct hrt_base bases[HRTIMER_MAX_CLOCK_BASES];
};

extern struct hrtimer_cpu_state hrtimer_cpu;
// 10,000,000 ns until the switch to high resolution, then 1.
extern s32 hrtimer_resolution;

static inline s64 hrtimer_get_expires(const struct hrtimer *timer) { return timer->queue_node.expiry; }
static inline s64 hrtimer_get_soft_expires(const struct hrtimer *timer) { return timer->soft_expires; }
static inline void hrtimer_set_expires(struct hrtimer *timer, s64 time) {
  timer->queue_node.expiry = time;
  timer->soft_expires = time;
}
static inline bool hrtimer_is_queued(const struct hrtimer *timer) { return timer->state & HRTIMER_STATE_QUEUED; }

// a + b, or TIME_NEVER when the sum overflows or is negative.
s64 ktime_add_safe(s64 a, s64 b);
// |t| / divisor with t's sign; approximate for divisors above 32 bits.
s64 __ktime_divns(s64 t, s64 divisor);

void hrtimer_init(struct hrtimer *timer, s32 clock_id, unsigned int mode);
void hrtimer_init_sleeper(struct hrtimer_sleep_rec *sleeper, s32 clock_id, unsigned int mode);
// (Re)arms at `time` (absolute, or relative with HRT_REL) with slack.
void hrtimer_start_range_ns(struct hrtimer *timer, s64 time, u64 slack_ns, unsigned int mode);
static inline void hrtimer_start(struct hrtimer *timer, s64 time, unsigned int mode) {
  hrtimer_start_range_ns(timer, time, 0, mode);
}
// Restarts with the stored soft expiry and slack.
void hrtimer_sleeper_start_expires(struct hrtimer_sleep_rec *sleeper, unsigned int mode);
// 0 not active, 1 dequeued, -1 while its callback runs.
int hrtimer_try_to_cancel(struct hrtimer *timer);
// The same, waiting while the callback runs; never from its own callback.
int hrtimer_cancel(struct hrtimer *timer);
// Moves the expiry past `now` by whole intervals; the number of intervals.
u64 hrtimer_forward(struct hrtimer *timer, s64 now, s64 interval);
bool hrtimer_active(const struct hrtimer *timer);
s64 __hrtimer_get_remaining(const struct hrtimer *timer, bool adjust);

// The tick's hook in low resolution, the device handler in high resolution.
void hrtimer_run_lowres(void);
void hrtimer_interrupt_handler(struct clockevent_device *dev);
// A clock was set: the offsets are refreshed and the device reprogrammed.
void clock_set_notify(void);
void clock_set_notify_later(void);
void hrtimer_resume(void);
void hrtimer_prepare(void);

// Sleeps in the caller's state until the absolute or relative expiry on
// the clock, with slack: 0 when the timer fired, -EINTR when woken earlier.
// A null expiry sleeps until woken; an expiry of 0 does not sleep.
int schedule_hrtimeout_range_clock(const s64 *expires, u64 slack, unsigned int mode, s32 clock_id);
int schedule_hrtimeout_range(const s64 *expires, u64 slack, unsigned int mode);
int schedule_hrtimeout(const s64 *expires, unsigned int mode);
// Sleeps uninterruptibly at least `min` microseconds, ending somewhere up to `max`.
void usleep_range(unsigned long min, unsigned long max);
// Sleeps interruptibly on a prepared sleeper until its timer fired (0) or
// a signal came (-ERESTART_RESTARTBLOCK, 0 or -EFAULT, after writing the
// time left where the task's restart record says).
long hrtimer_sleep_until(struct hrtimer_sleep_rec *sleeper, unsigned int mode);
// The restart of an interrupted relative sleep: on to the recorded expiry.
long hrtimer_sleep_restart(struct restart_record *restart);

// The nanosleep core: sleeps until `time` on the clock; 0, or a restart
// code or -EFAULT when a signal ended the sleep.
long nanosleep_common(s64 time, unsigned int mode, s32 clock_id);
// Writes the remaining time where the restart record says: -ERESTART_RESTARTBLOCK or -EFAULT.
long nanosleep_write_remaining(struct restart_record *restart, struct sec_nsec64 remaining);

// Timer files are told that a clock was set (file I/O services).
void timerfd_notify_clock_set(void);
