// The kernel tick: 100 per second (HZ), carried by the processor's tick
// device.  Each tick advances jiffies_64 and the wall clock, charges the
// running task and runs the timer wheel, high-resolution timers, RCU, irq
// work, the scheduler tick and the POSIX CPU timers.
#pragma once

#include "nolvo/types.h"
#include "nolvo/compiler.h"
#include "nolvo/clockchips.h"
#include "nolvo/seqcount.h"

// One tick in ns (1,000,000,000 / HZ).
#ifndef TICK_NSEC
#define TICK_NSEC 10000000LL
#endif

enum class tick_mode : int { periodic = 0, oneshot = 1 };

// The role of tick source: the processor's own tick device and the
// broadcast device each have one.
struct tick_slot {
  struct clockevent_device *device;  // none at boot
  tick_mode mode;                    // "Tick Device: mode:"
};

// The processor's tick device.
struct tick_slot *tick_slot_get(void);

// The processor that advances jiffies_64 and the wall clock: -2 until the
// first device is attached, 0 from then on.
extern int tick_keeper_cpu;
extern s64 tick_interval_ns;
// The expected monotonic time of the next periodic tick.
extern s64 next_tick_time;
// Monotonic time up to which jiffies_64 advanced in tick-emulation mode.
extern s64 jiffies_update_time;

// The sequence counter of jiffies_64, next_tick_time and
// jiffies_update_time: even while stable, odd during a write.
extern u32 jiffies_seqcount;
static inline u32 jiffies_read_begin(void) { return seqcount_read_begin(&jiffies_seqcount); }
static inline bool jiffies_read_retry(u32 seq) { return seqcount_read_retry(&jiffies_seqcount, seq); }
static inline void jiffies_write_begin(void) { seqcount_write_begin(&jiffies_seqcount); }
static inline void jiffies_write_end(void) { seqcount_write_end(&jiffies_seqcount); }

// ---- tick side ---------------------------------------------------------------

// Offers a newly registered or released device for the tick role (else
// the broadcast role).
void tick_offer_device(struct clockevent_device *dev);
// Whether `fresh` should replace `cur` (may be null) as tick device.
bool tick_device_better(struct clockevent_device *cur, struct clockevent_device *fresh);
// Makes `fresh` the tick device and starts it in the tick's mode.
void tick_attach_device(struct clockevent_device *fresh);
// Periodic ticks from the device (the broadcast's handler with `broadcast`).
void tick_start_periodic(struct clockevent_device *dev, bool broadcast);
// The tick device's handler in periodic mode.
void tick_periodic_event_handler(struct clockevent_device *dev);
// One periodic tick.
void tick_periodic_advance(void);
// The per-tick work on the running processor; user_tick: user mode was interrupted.
void tick_update_current(int user_tick);

// Programs the tick device for an absolute monotonic time (TIME_NEVER: no
// event needed, the device stops).
int tick_program_next(s64 expires, bool force);
// Switches the tick device to one-shot mode with `handler`: 0 or -EINVAL.
int tick_enter_oneshot_mode(void (*handler)(struct clockevent_device *));
bool tick_in_oneshot_mode(void);
bool tick_oneshot_capable(void);
// Asked on each low-resolution tick: whether the tick may go one-shot now.
bool tick_poll_oneshot_switch(bool allow_idle_mode);
// The switch to high resolution: the tick device goes one-shot under the
// high-resolution interrupt handler (0 or -EINVAL), and the tick goes on
// as a high-resolution timer.
int tick_enter_highres(void);
void tick_start_emulation(void);
// Stops the emulated tick and clears its record.
void tick_stop_emulation(void);
// Asks the next poll to re-examine the one-shot switch.
void tick_request_mode_check(void);

// On every interrupt entry: re-arms a device the broadcast stopped.
void tick_irq_enter_hook(void);
void tick_suspend_all(void);
void tick_resume_all(void);

// Start-up step: the broadcast masks cleared.
void tick_setup(void);

// The monotonic clock (timekeeping).
s64 ktime_get(void);
// The real-time and TAI clocks.
s64 ktime_get_real(void);
s64 ktime_get_clocktai(void);
// The monotonic time; when *seq differs from the clock-set sequence, the
// sequence and the real, boot and TAI offsets are copied out.
s64 tk_now_and_offsets(u32 *seq, s64 *real, s64 *boot, s64 *tai);

// ---- what the tick calls in the other time and scheduler code ---------------

// Timekeeping: jiffies_64 += ticks and the load average (called inside the
// jiffies write section); the wall clock advanced by the elapsed ticks;
// whether the current clocksource is good enough for high resolution.
void tick_advance_jiffies(unsigned long ticks);
void wall_time_update(void);
bool tk_hres_capable(void);
// Charges the tick to the task as user or system time.
struct task_struct;
void process_tick_account(struct task_struct *task, int user_tick);
// High-resolution timers while in low-resolution mode.
void hrtimer_run_lowres(void);
// The timer wheel's earliest bucket expiry (a jiffies value).
unsigned long timer_wheel_next_expiry(void);
void softirq_raise(unsigned int nr);
void rcu_tick_check(int user_tick);
void irq_work_run_on_tick(void);
void scheduler_periodic_tick(void);
void cpu_timers_tick(void);

// ---- the broadcast, as the tick uses it -----------------------------------------

void bc_setup(void);
void bc_offer_device(struct clockevent_device *dev);
bool bc_is_device(struct clockevent_device *dev);
int bc_takes_tick(struct clockevent_device *dev, int cpu);
void tick_choose_periodic_handler(struct clockevent_device *dev, bool broadcast);
void bc_switch_to_oneshot(void);
bool bc_oneshot_active(void);
bool bc_oneshot_available(void);
bool bc_carries_tick(void);
void bc_suspend(void);
void bc_resume(void);
void bc_irq_enter_check(void);
int bc_change_frequency(struct clockevent_device *dev, u32 freq_hz);
// The broadcast device expired for this processor: the idle loop polls.
bool tick_broadcast_expired_check(void);
// The broadcast slot and masks, for the timer list and sysfs.
struct tick_slot *bc_get_device(void);
const unsigned long *bc_get_mask(void);
const unsigned long *bc_get_oneshot_mask(void);
// The timer list printed to the kernel log (the timers' system request
// key, panic).
void timer_list_print_all(void);
// Registers the timer-based broadcast device "bc_hrtimer".
void bc_timer_setup(void);

// ---- the broadcast, for the idle code ------------------------------------------

// Periodic broadcast of this processor's tick, asked for or given up.
#define BC_OFF 0
#define BC_ON 1
#define BC_FORCE 2
void tick_broadcast_control(int mode);
// Around an idle state that stops the local timer, interrupts disabled;
// -EBUSY on entry: that state must not be entered.
#define BC_IDLE_EXIT 0
#define BC_IDLE_ENTER 1
int tick_broadcast_oneshot_control(int transition);
