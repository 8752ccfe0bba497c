// Clocksources: free-running counters that timekeeping reads between ticks
// (the TSC, the PIT position, the jiffies counter ...).  The registry keeps
// them ordered by rating, computes their conversion factors and limits,
// selects the best one (or the one the user named) and runs the watchdog
// that compares counters needing verification against a trusted one.
#pragma once

#include "nolvo/types.h"
#include "nolvo/list.h"

struct module;

// Flag bits (`flags`).
#define CS_CONTINUOUS 0x01u        // counts continuously
#define CS_MUST_VERIFY 0x02u       // needs the watchdog
#define CS_WATCHDOG_INIT 0x10u     // the watchdog has a baseline for it
#define CS_VALID_FOR_HRES 0x20u    // good enough for high resolution and one-shot ticks
#define CS_UNSTABLE 0x40u
#define CS_SUSPEND_NONSTOP 0x80u   // keeps counting in suspend
#define CS_RESELECT 0x100u         // selection must be re-run
#define CS_VERIFY_PERCPU 0x200u    // check consistency across processors when unstable
// The counter is meaningful only while the tick device runs periodically
// (the PIT position); it is retired before the tick goes one-shot.
#define CS_PERIODIC_TICK_ONLY 0x400u

// Provided and owned by its driver.
struct clocksource {
  u64 (*read)(struct clocksource *cs);
  u64 mask;             // all ones in the counter's width
  u32 mult;             // ns = (cycles * mult) >> shift
  u32 shift;
  u64 max_idle_ns;      // longest time between reads (half the safe range)
  u32 max_adjust;       // largest change NTP may make to mult (11 %)
  u32 skew_margin;      // ns of uncertainty allowed by the watchdog
  u64 max_cycles;       // largest delta that converts without overflow
  const char *name;
  struct list_head link;  // the clocksource list
  int rating;
  int vdso_mode;        // 0 none, 1 TSC, 2 and 3 other counters
  u32 flags;            // CS_*
  int (*enable)(struct clocksource *cs);
  void (*disable)(struct clocksource *cs);
  void (*on_suspend)(struct clocksource *cs);
  void (*on_resume)(struct clocksource *cs);
  void (*on_unstable)(struct clocksource *cs);     // the watchdog demoted it
  void (*on_tick_stable)(struct clocksource *cs);  // a watchdog check of the current one passed
  struct list_head watch_link;  // the watchdog list
  u64 cs_last;          // this counter at the last check
  u64 wd_last;          // the watchdog at the last check
  struct module *owner;
};

// The most precise mult/shift pair converting `from` Hz into `to` Hz
// without overflow for `maxsec` seconds of input.
void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec);

// The architecture's check of a registering counter: a user-space clock
// mode needs a full 64-bit mask, else the mode is turned off with a warning.
void clocksource_check_vdso_mask(struct clocksource *cs);

// Registers a counter running at scale * freq Hz (freq 0: the driver set
// mult and shift itself).  Always 0.
int __clocksource_register_scale(struct clocksource *cs, u32 scale, u32 freq);
static inline int clocksource_register_hz(struct clocksource *cs, u32 hz) {
  return __clocksource_register_scale(cs, 1, hz);
}
static inline int clocksource_register_khz(struct clocksource *cs, u32 khz) {
  return __clocksource_register_scale(cs, 1000, khz);
}
static inline int clocksource_register(struct clocksource *cs) { return __clocksource_register_scale(cs, 1, 0); }
// (Re)computes conversion, margins and limits.
void __clocksource_update_freq_scale(struct clocksource *cs, u32 scale, u32 freq);
void clocksource_change_rating(struct clocksource *cs, int rating);
// 0, or -EBUSY when it cannot be replaced.
int clocksource_unregister(struct clocksource *cs);
// Marks a counter unstable (any context).
void clocksource_flag_unstable(struct clocksource *cs);

// Cycles to ns with the counter's own factors.
static inline s64 clocksource_cyc2ns(u64 cycles, u32 mult, u32 shift) { return (s64)((cycles * mult) >> shift); }

// The counter "jiffies" (the default) and the PIT-corrected copy.
extern struct clocksource clocksource_jiffies;
void register_refined_tick_clock(u32 cycles_per_second);

// ---- for timekeeping and the tick ------------------------------------------------

// The current clocksource (timekeeping's, once selection ran).
struct clocksource *clocksource_current(void);
// Suspend timing: the counter value at suspend; at resume the ns slept,
// measured with the clocksource that keeps running (0 when none).
void clocksource_suspend_timing_start(struct clocksource *cs, u64 cycles);
u64 clocksource_suspend_timing_stop(struct clocksource *cs, u64 cycles);
void clocksource_suspend_all(void);
void clocksource_resume_all(void);
// The next watchdog round only takes new baselines.
void clocksource_watchdog_reset(void);
// True while a registered clocksource needs the periodic tick; asks for it
// to be retired (a work item), after which the mode check is requested again.
bool clocksource_retire_periodic_only(void);

// ---- the watchdog, for its timer and the tests -------------------------------------

// One watchdog round (the timer callback's work).
void clocksource_watchdog_check(void);
// The deferred re-selection ("kwatchdog"), run once in the caller's task.
void clocksource_watchdog_reselect(void);
struct clocksource *clocksource_watchdog_current(void);
// Read retries of the watchdog (module parameter "clocksource.max_cswd_read_retries").
extern unsigned long max_cswd_read_retries;

// The registry as a test sees it: the list of registered clocksources.
extern struct list_head clocksource_list;

// ---- the sysfs files, as text operations on a page buffer ---------------------------

// "current_clocksource": the name and a newline; the store takes 1 to 31
// characters (one trailing newline dropped) and returns `len` or -EINVAL.
long clocksource_current_show(char *buf);
long clocksource_current_store(const char *buf, size_t len);
// "available_clocksource": the names, each followed by a blank, then a newline.
long clocksource_available_show(char *buf);
// "unbind_clocksource": `len`, -EINVAL, -ENODEV or -EBUSY.
long clocksource_unbind_store(const char *buf, size_t len);
