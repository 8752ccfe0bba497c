// The clocksource registry: conversion factors and limits, selection of the
// best counter (or the one the user named), the watchdog that compares
// counters needing verification against a trusted one, the counter that
// keeps running in suspend, and the text of the sysfs files.
#define pr_fmt(fmt) "clocksource: " fmt
#include "nolvo/kernel.h"
#include "nolvo/clocksource.h"
#include "nolvo/cmdline.h"
#include "nolvo/device.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/kthread.h"
#include "nolvo/math64.h"
#include "nolvo/moduleparam.h"
#include "nolvo/mutex.h"
#include "nolvo/sched/task.h"
#include "nolvo/setup.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/tick.h"
#include "nolvo/timer.h"
#include "nolvo/time.h"
#include "nolvo/timekeeping.h"
#include "nolvo/workqueue.h"
#include "tick-internal.h"

#undef MODULE_PARAM_PREFIX
// Sets the prefix for module_param below, so the boot option reads
// clocksource.max_cswd_read_retries.
#define MODULE_PARAM_PREFIX "clocksource."

// Kept in descending order of rating, so the first usable entry is the best one. Changes to it are
// made with clocksource_mutex held and then watchdog_lock, in that order.
LIST_HEAD(clocksource_list);
static struct clocksource *curr_clocksource;
static struct clocksource *suspend_clocksource;
// The suspend counter's reading at suspend, in its cycles; it has meaning while
// suspend_timing_started is set.
static u64 suspend_start;
static bool suspend_timing_started;
// The counter asked for by the user, at most 31 characters; a first byte of zero means no request.
static char override_name[32];
// Until this is set clocksource_pick() does nothing and the watchdog schedules no work;
// clocksource_done_booting() catches up on both.
static bool boot_done;
// Serialises selection, the override name and registration. It may sleep, so the watchdog check,
// which runs with interrupts off, hands work that needs it to a thread.
static DEFINE_MUTEX(clocksource_mutex);

// The watchdog: its lock (interrupts disabled) covers the watchdog list and
// the watched counters' baselines.
static DEFINE_SPINLOCK(watchdog_lock);
static struct clocksource *watchdog;
static LIST_HEAD(watchdog_list);
static bool watchdog_running;
// A count of requests, not a flag: each check that sees it nonzero takes new baselines and
// consumes one.
static int wd_reset_pending;
static struct work_item watchdog_work;

// Retries after the first attempt, so 3 allows four reads in all.
unsigned long max_cswd_read_retries = 3;
module_param(max_cswd_read_retries, ulong, 0644);

constexpr u32 watchdog_interval_ticks = 50;      // 0.5 s
constexpr s64 watchdog_max_read_delay = 100000;  // ns
constexpr u32 skew_margin_min = 200000;          // twice the read delay
constexpr u32 skew_margin_default = 31250000;    // 1/32 s

// Finds factors for ns = (cycles * mult) >> shift. A larger shift is more precise but needs a
// larger mult. For from = 1000000, to = 1000000000 and maxsec = 600, the 32-bit limit gives shift
// 22 and mult 1000 << 22 = 4194304000; shift 23 would no longer fit.
void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec) {
  // How many bits of headroom the input needs for maxsec seconds.
  u64 tmp = ((u64)maxsec * from) >> 32;
  // Bits allowed for mult. 1 GHz over 600 s is 6e11 cycles, which shifted right by 32 leaves 139,
  // an 8-bit number, so mult must stay below 2^24 for the product to fit 64 bits.
  u32 sftacc = 32;
  while (tmp) {
    tmp >>= 1;
    sftacc--;
  }
  // The largest shift whose multiplier still fits that headroom.
  u32 sft;
  for (sft = 32; sft > 0; sft--) {
    // Adding half the divisor makes the division round to nearest.
    tmp = ((u64)to << sft) + from / 2;
    tmp = div_u64(tmp, from);
    if ((tmp >> sftacc) == 0) break;
  }
  *mult = (u32)tmp;
  *shift = sft;
}

// A record its driver left zeroed has links that point nowhere: not listed.
static inline bool cs_listed(const struct clocksource *cs) { return cs->link.next && !list_empty(&cs->link); }
// The same null test as cs_listed(), for the link on the watchdog list.
static inline bool cs_watched(const struct clocksource *cs) {
  return cs->watch_link.next && !list_empty(&cs->watch_link);
}

// Elapsed cycles from `last` to `now`; a delta with the top bit of the mask
// set means the counter went backwards and counts as none.
static inline u64 clocksource_delta(u64 now, u64 last, u64 mask) {
  // The mask makes a wrap come out right: with a 24-bit mask, now 0x000010 and last 0xfffff0 give
  // 0x20.
  u64 d = (now - last) & mask;
  // With the same 24-bit mask a difference of 0x800000 or more is returned as 0.
  return (d & ~(mask >> 1)) ? 0 : d;
}

// ---- conversion and limits ---------------------------------------------------

void __clocksource_update_freq_scale(struct clocksource *cs, u32 scale, u32 freq) {
  // A freq of zero means the caller has filled in mult and shift itself; they are kept as they
  // are.
  if (freq) {
    // Seconds until the counter wraps, which is the longest span the factors have to cover. For
    // counters wider than 32 bits it is capped at 600 s, since a longer span would cost mult
    // precision.
    u64 sec = div_u64(div_u64(cs->mask, freq), scale);
    if (!sec)
      sec = 1;
    else if (sec > 600 && cs->mask > 0xffffffffull)
      sec = 600;
    // freq counts in units of scale Hz, so the target is divided by scale and the seconds are
    // multiplied by it. With scale 1000 and freq in kHz, the target is 1000000 and the cycle total
    // is unchanged.
    clocks_calc_mult_shift(&cs->mult, &cs->shift, freq, (u32)(NSEC_PER_SEC / scale), (u32)(sec * scale));
  }
  if (scale && freq && !cs->skew_margin) {
    // One counter period in nanoseconds, raised to the minimum when shorter: a 1 MHz counter has
    // 1000 ns and ends up with 200000. A margin set by the driver is left alone.
    cs->skew_margin = (u32)div64_u64(NSEC_PER_SEC, (u64)scale * freq);
    if (cs->skew_margin < skew_margin_min) cs->skew_margin = skew_margin_min;
  } else if (!cs->skew_margin) {
    cs->skew_margin = skew_margin_default;
  }
  WARN_ON_ONCE(cs->skew_margin < skew_margin_min);

  // NTP may move mult by 11 %; the factors must survive that.
  cs->max_adjust = (u32)((u64)cs->mult * 11 / 100);
  // Both tests detect 32-bit wrap-around. The 1 MHz factors show it: 4194304000 plus 11 % exceeds
  // 32 bits, so mult is halved to 2097152000 and shift drops to 21, which keeps the same ratio,
  // and the sum 2327838720 fits.
  while (freq && (cs->mult + cs->max_adjust < cs->mult || cs->mult - cs->max_adjust > cs->mult)) {
    cs->mult >>= 1;
    cs->shift--;
    cs->max_adjust = (u32)((u64)cs->mult * 11 / 100);
  }
  // Factors supplied by the driver are not rescaled by the loop above, so an overflow is reported
  // here.
  WARN_ONCE(!freq && cs->mult + cs->max_adjust < cs->mult,
            "timekeeping: Clocksource %s might overflow on 11%% adjustment\n", cs->name);

  // The largest delta whose product with the highest adjusted mult still fits 64 bits, and no more
  // than the counter can hold.
  u64 max_cycles = div64_u64(~0ull, (u64)cs->mult + cs->max_adjust);
  if (max_cycles > cs->mask) max_cycles = cs->mask;
  cs->max_cycles = max_cycles;
  // Uses the lowest adjusted mult, which gives the shortest time for those cycles, and halves it
  // as a reserve. The 1 MHz counter with a 64-bit mask gets about 3526 s.
  cs->max_idle_ns = ((max_cycles * (cs->mult - cs->max_adjust)) >> cs->shift) / 2;
  pr_info("%s: mask: 0x%llx max_cycles: 0x%llx, max_idle_ns: %lld ns\n", cs->name, cs->mask, cs->max_cycles,
          (long long)cs->max_idle_ns);
}

// ---- the list, by rating --------------------------------------------------------

// After every clocksource of equal or higher rating.
static void clocksource_enqueue(struct clocksource *cs) {
  // Starting at the list head puts a counter that outranks the rest at the front.
  struct list_head *entry = &clocksource_list;
  struct clocksource *tmp;
  list_for_each_entry(tmp, &clocksource_list, link) {
    // The strict comparison leaves equal ratings in order of arrival, so on a tie the earlier
    // counter is picked.
    if (tmp->rating < cs->rating) break;
    entry = &tmp->link;
  }
  list_add(&cs->link, entry);
}

// ---- the watchdog ---------------------------------------------------------------

static struct wheel_timer watchdog_timer;

static void clocksource_watchdog_timer_fn(struct wheel_timer *) { clocksource_watchdog_check(); }

// The timer is set up afresh for each start; clocksource_start_watchdog() calls this when it is
// not running. It is queued on CPU 0.
static void watchdog_timer_arm(void) {
  init_timer_key(&watchdog_timer, clocksource_watchdog_timer_fn, 0, "clocksource_watchdog", nullptr);
  watchdog_timer.expires = jiffies + watchdog_interval_ticks;
  add_timer_on(&watchdog_timer, 0);
}

// del_timer() does not wait for a callback in progress. That matters because the callers hold
// watchdog_lock, which the callback takes too.
static void watchdog_timer_disarm(void) { del_timer(&watchdog_timer); }

// Called with watchdog_lock held. Needs both a watchdog and something to watch, and does nothing
// when already running, so it can be called after any change.
static void clocksource_start_watchdog(void) {
  if (watchdog_running || !watchdog || list_empty(&watchdog_list)) return;
  watchdog_timer_arm();
  watchdog_running = true;
}

// The counterpart, also under watchdog_lock: it stops the timer once the watched list is empty or
// there is no watchdog.
static void clocksource_stop_watchdog(void) {
  if (!watchdog_running || (watchdog && !list_empty(&watchdog_list))) return;
  watchdog_timer_disarm();
  watchdog_running = false;
}

// Without the flag the next check stores new baselines instead of comparing. This is needed when
// the watchdog changes, because wd_last then holds cycles of a different counter.
static void clocksource_reset_watchdog(void) {
  struct clocksource *cs;
  list_for_each_entry(cs, &watchdog_list, watch_link) cs->flags &= ~CS_WATCHDOG_INIT;
}

// Discards the comparison intervals in progress, for when they can't be trusted, as after resume.
// The request is acted on by the next check.
void clocksource_watchdog_reset(void) {
  spin_guard_irqsave guard(&watchdog_lock);
  wd_reset_pending++;
}

// An empty link marks the counter as not watched. A counter that is neither to be verified nor
// continuous gets no CS_VALID_FOR_HRES here, and so can't be picked in one-shot mode.
static void clocksource_enqueue_watchdog(struct clocksource *cs) {
  INIT_LIST_HEAD(&cs->watch_link);
  if (cs->flags & CS_MUST_VERIFY) {
    list_add(&cs->watch_link, &watchdog_list);
    cs->flags &= ~CS_WATCHDOG_INIT;
  } else if (cs->flags & CS_CONTINUOUS) {
    // A trusted counter is valid at once.
    cs->flags |= CS_VALID_FOR_HRES;
  }
}

// The highest-rated counter that needs no verification watches the others;
// with `fallback` the old watchdog is not a candidate.
static void clocksource_select_watchdog(bool fallback) {
  spin_guard_irqsave guard(&watchdog_lock);
  struct clocksource *old = watchdog, *cs;
  struct clocksource *best = nullptr;
  list_for_each_entry(cs, &clocksource_list, link) {
    if (cs->flags & CS_MUST_VERIFY) continue;
    if (fallback && cs == old) continue;
    if (!best || cs->rating > best->rating) best = cs;
  }
  // With no other candidate the old watchdog stays; clocksource_unbind() recognises that as a
  // refusal.
  watchdog = best ? best : old;
  if (watchdog != old) clocksource_reset_watchdog();
  clocksource_start_watchdog();
}

static void clocksource_dequeue_watchdog(struct clocksource *cs) {
  if (cs == watchdog) return;
  // A counter flagged unstable is on the list without needing verification.
  if ((cs->flags & CS_MUST_VERIFY) || cs_watched(cs)) {
    // Harmless for a counter that kwatchdog has already taken off: list_del_init() leaves the link
    // pointing at itself, so a second removal changes nothing.
    list_del_init(&cs->watch_link);
    clocksource_stop_watchdog();
  }
}

// Demotion, with the watchdog lock held.
static void clocksource_demote(struct clocksource *cs) {
  // Losing CS_VALID_FOR_HRES already bars the counter from selection in one-shot mode, before
  // kwatchdog lowers its rating.
  cs->flags &= ~(CS_VALID_FOR_HRES | CS_WATCHDOG_INIT);
  cs->flags |= CS_UNSTABLE;
  // A counter not yet registered has no list position to change; with rating 0 a later
  // registration puts it at the end.
  if (!cs_listed(cs)) {
    cs->rating = 0;
    return;
  }
  // Runs with watchdog_lock held and interrupts off, so the callback must not sleep or call back
  // into clocksource_flag_unstable().
  if (cs->on_unstable) cs->on_unstable(cs);
  // Before boot_done the flag simply stays set until clocksource_done_booting() sorts the list
  // out.
  if (boot_done) schedule_work(&watchdog_work);
}

// For code that finds a counter faulty by its own means. Repeated calls have no further effect.
void clocksource_flag_unstable(struct clocksource *cs) {
  spin_guard_irqsave guard(&watchdog_lock);
  if (cs->flags & CS_UNSTABLE) return;
  // A counter the watchdog does not watch goes on its list all the same:
  // "kwatchdog" takes unstable counters off there, rating 0, and selects
  // another.
  if (cs_listed(cs) && !cs_watched(cs)) list_add(&cs->watch_link, &watchdog_list);
  clocksource_demote(cs);
}

// Where success leads to a comparison and unstable to demotion, skip leaves the baselines
// untouched, so the next comparison spans a longer interval.
enum class wd_read { success, unstable, skip };

// Reads the watchdog around the counter, retrying while the watchdog's
// own read-back is slow.
static wd_read clocksource_watchdog_read(struct clocksource *cs, u64 *csnow, u64 *wdnow) {
  s64 wd_delay = 0;
  unsigned long nretries;
  for (nretries = 0; nretries <= max_cswd_read_retries; nretries++) {
    // An interrupt between the reads would look like a slow counter.
    unsigned long flags = arch_local_irq_save();
    *wdnow = watchdog->read(watchdog);
    *csnow = cs->read(cs);
    // The first and third reads bracket the counter's read, and their distance bounds how far
    // apart the two values can be. The fourth read follows with nothing between, to time the
    // watchdog alone.
    u64 wd_end = watchdog->read(watchdog);
    u64 wd_end2 = watchdog->read(watchdog);
    arch_local_irq_restore(flags);

    wd_delay = clocksource_cyc2ns(clocksource_delta(wd_end, *wdnow, watchdog->mask), watchdog->mult, watchdog->shift);
    // Up to 100000 ns is accepted. With the default of 3 retries, success on the first retry is
    // silent and success after two or more is logged.
    if (wd_delay <= watchdog_max_read_delay) {
      if (nretries > 1 || nretries >= max_cswd_read_retries)
        pr_warn("timekeeping watchdog on CPU%d: %s retried %d times before success\n", 0, watchdog->name,
                (int)nretries);
      return wd_read::success;
    }
    // When two plain watchdog reads are that far apart too, the system is
    // merely busy: the comparison is skipped, not failed.
    s64 wd_seq_delay =
        clocksource_cyc2ns(clocksource_delta(wd_end2, wd_end, watchdog->mask), watchdog->mult, watchdog->shift);
    if (wd_seq_delay > watchdog_max_read_delay / 2) {
      pr_info("timekeeping watchdog on CPU%d: %s wd-wd read-back delay of %lldns\n", 0, watchdog->name,
              (long long)wd_seq_delay);
      pr_info("wd-%s-wd read-back delay of %lldns, clock-skew test skipped!\n", cs->name, (long long)wd_delay);
      return wd_read::skip;
    }
  }
  // Each attempt was slow while the watchdog alone read quickly, so the delay is put down to the
  // counter.
  pr_warn("timekeeping watchdog on CPU%d: %s read-back delay of %lldns, attempt %d, marking unstable\n", 0,
          watchdog->name, (long long)wd_delay, (int)nretries);
  return wd_read::unstable;
}

// One round over the watched counters: read each against the watchdog, compare the time both say
// has passed since the last round, demote those that disagree and validate those that agree. The
// timer callback runs it.
void clocksource_watchdog_check(void) {
  spin_guard_irqsave guard(&watchdog_lock);
  // Catches a callback that was waiting for the lock while the watchdog was being stopped.
  if (!watchdog_running) return;
  // Sampled once so that the whole list gets new baselines in the same round.
  bool reset_pending = wd_reset_pending != 0;

  struct clocksource *cs;
  list_for_each_entry(cs, &watchdog_list, watch_link) {
    // Still waiting for kwatchdog to remove it. Scheduling again here also retries after a thread
    // that could not be started.
    if (cs->flags & CS_UNSTABLE) {
      if (boot_done) schedule_work(&watchdog_work);
      continue;
    }
    u64 csnow, wdnow;
    wd_read rr = clocksource_watchdog_read(cs, &csnow, &wdnow);
    if (rr == wd_read::unstable) {
      clocksource_demote(cs);
      continue;
    }
    if (rr == wd_read::skip) continue;

    // Nothing to compare with yet: this round stores the starting point and the next one judges.
    if (!(cs->flags & CS_WATCHDOG_INIT) || reset_pending) {
      cs->flags |= CS_WATCHDOG_INIT;
      cs->wd_last = wdnow;
      cs->cs_last = csnow;
      continue;
    }
    s64 wd_ns = clocksource_cyc2ns(clocksource_delta(wdnow, cs->wd_last, watchdog->mask), watchdog->mult,
                                   watchdog->shift);
    s64 cs_ns = clocksource_cyc2ns(clocksource_delta(csnow, cs->cs_last, cs->mask), cs->mult, cs->shift);
    u64 wd_last = cs->wd_last, cs_last = cs->cs_last;
    // The baselines advance before the verdict, so each comparison covers just the time since the
    // last good read and small drift does not add up.
    cs->wd_last = wdnow;
    cs->cs_last = csnow;
    if (wd_reset_pending) continue;

    s64 skew = cs_ns - wd_ns;
    if (skew < 0) skew = -skew;
    // Both margins count, since either counter may be off. With the minimum of 200000 ns each the
    // limit is 400000 ns: 500500000 ns against 500000000 ns is a skew of 500000, and the counter
    // is demoted.
    if (skew > (s64)cs->skew_margin + watchdog->skew_margin) {
      pr_warn("timekeeping watchdog on CPU%d: Marking clocksource '%s' as unstable because the skew is too large:\n",
              0, cs->name);
      pr_warn("                      '%s' wd_now: %llx wd_last: %llx mask: %llx\n", watchdog->name, wdnow,
              wd_last, watchdog->mask);
      pr_warn("                      '%s' cs_now: %llx cs_last: %llx mask: %llx\n", cs->name, csnow, cs_last,
              cs->mask);
      clocksource_demote(cs);
      continue;
    }

    if (cs == curr_clocksource && cs->on_tick_stable) cs->on_tick_stable(cs);
    // Agreement with the watchdog proves the counter fit for one-shot mode, provided both are
    // continuous. The flag is set once, so the follow-up below runs on the first pass.
    if (!(cs->flags & CS_VALID_FOR_HRES) && (cs->flags & CS_CONTINUOUS) && (watchdog->flags & CS_CONTINUOUS)) {
      cs->flags |= CS_VALID_FOR_HRES;
      // No selection has run yet; the one at the end of boot will see the flag.
      if (!boot_done) continue;
      // The current clocksource may now carry one-shot ticks; another one
      // waits for a re-selection.
      if (cs == curr_clocksource) {
        tick_request_mode_check();
      } else {
        cs->flags |= CS_RESELECT;
        schedule_work(&watchdog_work);
      }
    }
  }
  if (reset_pending) wd_reset_pending--;
  if (!timer_pending(&watchdog_timer)) {
    // Counted from the previous expiry rather than from the present time, so a late callback does
    // not shift the rhythm.
    watchdog_timer.expires += watchdog_interval_ticks;
    add_timer_on(&watchdog_timer, 0);
  }
}

struct clocksource *clocksource_watchdog_current(void) { return watchdog; }

// The list is sorted by rating, so a new rating means a new position. The counter must already be
// listed, and callers hold both locks.
static void __clocksource_change_rating(struct clocksource *cs, int rating) {
  list_del(&cs->link);
  cs->rating = rating;
  clocksource_enqueue(cs);
}

// Unstable counters leave the watchdog list with rating 0; true when the
// selection must run again.  With the mutex held.
static bool clocksource_watchdog_sort_out(void) {
  bool select = false;
  if (curr_clocksource && (curr_clocksource->flags & CS_UNSTABLE) && (curr_clocksource->flags & CS_VERIFY_PERCPU))
    pr_warn("Checking clocksource %s synchronization from CPU %d.\n", curr_clocksource->name, 0);
  spin_guard_irqsave guard(&watchdog_lock);
  struct clocksource *cs, *tmp;
  // The safe variant is needed because entries are removed during the walk.
  list_for_each_entry_safe(cs, tmp, &watchdog_list, watch_link) {
    if (cs->flags & CS_UNSTABLE) {
      list_del_init(&cs->watch_link);
      // Rating 0 moves the counter to the end of the registry, where it remains registered as a
      // last resort.
      __clocksource_change_rating(cs, 0);
      select = true;
    }
    // Set by the watchdog check on a counter that has just become valid; it keeps its rating and
    // just calls for another selection.
    if (cs->flags & CS_RESELECT) {
      cs->flags &= ~CS_RESELECT;
      select = true;
    }
  }
  clocksource_stop_watchdog();
  return select;
}

static void clocksource_pick(bool skipcur);

void clocksource_watchdog_reselect(void) {
  mutex_lock(&clocksource_mutex);
  if (clocksource_watchdog_sort_out()) clocksource_pick(false);
  mutex_unlock(&clocksource_mutex);
}

// Makes a single pass and exits; each scheduled work item starts a new thread.
static int kwatchdog_main(void *) {
  clocksource_watchdog_reselect();
  return 0;
}

// Selection may sleep and switches timekeeping: it runs in a thread of its own.
static void clocksource_watchdog_work(struct work_item *) {
  struct task_struct *task = kthread_run(kwatchdog_main, nullptr, "kwatchdog");
  if (IS_ERR(task)) pr_warn("kwatchdog could not start: %ld\n", PTR_ERR(task));
}

// ---- the suspend clocksource --------------------------------------------------------

static void clocksource_suspend_consider(struct clocksource *cs) {
  if (!(cs->flags & CS_SUSPEND_NONSTOP)) return;
  if (cs->on_suspend || cs->on_resume)
    pr_warn("Nonstop clocksource %s should not supply suspend/resume interfaces\n", cs->name);
  // On equal ratings the present choice stays.
  if (!suspend_clocksource || cs->rating > suspend_clocksource->rating) suspend_clocksource = cs;
}

// Without fallback the present choice stays unless another counter now outrates it. With fallback
// it is ruled out, and the result may be none at all, in which case suspend time is not measured
// here.
static void clocksource_suspend_select(bool fallback) {
  struct clocksource *old = suspend_clocksource, *cs;
  if (fallback) suspend_clocksource = nullptr;
  list_for_each_entry(cs, &clocksource_list, link) {
    if (fallback && cs == old) continue;
    clocksource_suspend_consider(cs);
  }
}

// Notes the suspend counter's value on the way into suspend. cs is the counter the caller has just
// read and cycles its value, which is reused when both are the same counter.
void clocksource_suspend_timing_start(struct clocksource *cs, u64 cycles) {
  // Cleared first, so that an early return makes the matching stop report 0.
  suspend_timing_started = false;
  struct clocksource *sc = suspend_clocksource;
  if (!sc) return;
  if (sc == cs) {
    suspend_start = cycles;
  } else {
    // A nonzero result from enable means failure.
    if (sc->enable && sc->enable(sc)) {
      static bool warned;
      if (!warned) pr_warn("Failed to enable the non-suspend-able clocksource.\n");
      warned = true;
      return;
    }
    suspend_start = sc->read(sc);
  }
  suspend_timing_started = true;
}

// Returns the nanoseconds slept, or 0 when no measurement was started. Clearing the flag makes
// each start count once.
u64 clocksource_suspend_timing_stop(struct clocksource *cs, u64 cycles) {
  struct clocksource *sc = suspend_clocksource;
  if (!sc || !suspend_timing_started) return 0;
  suspend_timing_started = false;
  u64 now = sc == cs ? cycles : sc->read(sc);
  u64 ns = 0;
  // mul_u64_u32_shr() keeps the wide intermediate product, so a long sleep can't overflow as a
  // plain 64-bit multiplication could. A reading not above the start yields 0.
  if (now > suspend_start) ns = mul_u64_u32_shr((now - suspend_start) & sc->mask, sc->mult, sc->shift);
  // Undoes the enable made at the start; a counter shared with the caller was not enabled there.
  if (sc != cs && sc->disable) sc->disable(sc);
  return ns;
}

// Goes from the lowest rating to the highest; resume goes the other way, so what was suspended
// last comes back first.
void clocksource_suspend_all(void) {
  struct clocksource *cs;
  list_for_each_entry_reverse(cs, &clocksource_list, link) {
    if (cs->on_suspend) cs->on_suspend(cs);
  }
}

void clocksource_resume_all(void) {
  struct clocksource *cs;
  list_for_each_entry(cs, &clocksource_list, link) {
    if (cs->on_resume) cs->on_resume(cs);
  }
  // Counters may have stopped or restarted during the sleep, so their old baselines would show a
  // false skew.
  clocksource_watchdog_reset();
}

// ---- selection -----------------------------------------------------------------------

static void clocksource_pick(bool skipcur) {
  // Needs clocksource_mutex held. Takes the first usable counter, lets the user's choice replace
  // it, and switches if the result differs from the current one. With skipcur the current counter
  // is not eligible, which is how unbinding forces a move.
  if (!boot_done || list_empty(&clocksource_list)) return;
  bool oneshot = tick_in_oneshot_mode();
  struct clocksource *best = nullptr, *cs;
  list_for_each_entry(cs, &clocksource_list, link) {
    if (skipcur && cs == curr_clocksource) continue;
    if (oneshot && !(cs->flags & CS_VALID_FOR_HRES)) continue;
    best = cs;
    break;
  }
  // With no usable counter the current one stays, and a caller that passed skipcur can tell by
  // comparing.
  if (!best) return;

  // A name that matches no counter leaves the best one in place and is kept, so a counter
  // registered later under it can still win.
  if (override_name[0]) {
    list_for_each_entry(cs, &clocksource_list, link) {
      if (skipcur && cs == curr_clocksource) continue;
      if (strcmp(cs->name, override_name)) continue;
      if (!(cs->flags & CS_VALID_FOR_HRES) && oneshot) {
        if (cs->flags & CS_UNSTABLE) {
          pr_warn("Override clocksource %s is unstable and not HRT compatible - cannot switch while in HRT/NOHZ "
                  "mode\n",
                  cs->name);
          // The wish is dropped for an unstable counter. In the other case the name is kept, and a
          // selection after the watchdog has validated the counter will honour it.
          override_name[0] = '\0';
        } else {
          pr_info("Override clocksource %s is not currently HRT compatible - deferring\n", cs->name);
        }
      } else {
        best = cs;
      }
      break;
    }
  }
  // A nonzero return means timekeeping refused the change; curr_clocksource must then go on naming
  // the counter in use.
  if (curr_clocksource != best && !tk_change_clocksource(best)) {
    pr_info("Switched to clocksource %s\n", best->name);
    curr_clocksource = best;
  }
}

struct clocksource *clocksource_current(void) { return curr_clocksource; }

// ---- registration ----------------------------------------------------------------

int __clocksource_register_scale(struct clocksource *cs, u32 scale, u32 freq) {
  clocksource_check_vdso_mask(cs);
  // Modes 0 to 3 are accepted; any other value becomes 0, and registration goes on.
  if (cs->vdso_mode < 0 || cs->vdso_mode > 3) {
    pr_warn("clocksource %s registered with invalid VDSO mode %d. Disabling VDSO support.\n", cs->name,
            cs->vdso_mode);
    cs->vdso_mode = 0;
  }
  // The factors must be ready before the counter is listed, because selection or the watchdog may
  // use it from then on.
  __clocksource_update_freq_scale(cs, scale, freq);

  mutex_lock(&clocksource_mutex);
  {
    // Held just for the list changes: clocksource_select_watchdog() takes the same lock itself, so
    // it must be released first.
    spin_guard_irqsave guard(&watchdog_lock);
    clocksource_enqueue(cs);
    clocksource_enqueue_watchdog(cs);
  }
  clocksource_pick(false);
  clocksource_select_watchdog(false);
  clocksource_suspend_consider(cs);
  mutex_unlock(&clocksource_mutex);
  return 0;
}

// A new rating can affect all three roles, so the current counter, the watchdog and the suspend
// counter are each chosen again.
void clocksource_change_rating(struct clocksource *cs, int rating) {
  mutex_lock(&clocksource_mutex);
  {
    spin_guard_irqsave guard(&watchdog_lock);
    __clocksource_change_rating(cs, rating);
  }
  clocksource_pick(false);
  clocksource_select_watchdog(false);
  clocksource_suspend_select(false);
  mutex_unlock(&clocksource_mutex);
}

// With the mutex held.
static int clocksource_unbind(struct clocksource *cs) {
  // Each role the counter fills is handed over before it is unlinked. Without a replacement as
  // watchdog or current counter the result is -EBUSY and it stays registered; the suspend role may
  // be left empty.
  if (cs == watchdog) {
    clocksource_select_watchdog(true);
    if (cs == watchdog) return -EBUSY;
  }
  if (cs == curr_clocksource) {
    clocksource_pick(true);
    if (cs == curr_clocksource) return -EBUSY;
  }
  if (cs == suspend_clocksource) clocksource_suspend_select(true);
  spin_guard_irqsave guard(&watchdog_lock);
  clocksource_dequeue_watchdog(cs);
  // Leaves the link empty, so cs_listed() turns false and unregistering again returns 0 without
  // doing anything.
  list_del_init(&cs->link);
  return 0;
}

int clocksource_unregister(struct clocksource *cs) {
  int rc = 0;
  mutex_lock(&clocksource_mutex);
  if (cs_listed(cs)) rc = clocksource_unbind(cs);
  mutex_unlock(&clocksource_mutex);
  return rc;
}

// ---- counters valid only with the periodic tick ---------------------------------------

static struct work_item retire_work;
static bool retire_queued;

// Unbinding needs the mutex and may switch timekeeping, so it is done from a work item.
static void clocksource_retire_work(struct work_item *) {
  mutex_lock(&clocksource_mutex);
  struct clocksource *cs, *tmp;
  list_for_each_entry_safe(cs, tmp, &clocksource_list, link) {
    if (!(cs->flags & CS_PERIODIC_TICK_ONLY)) continue;
    if (clocksource_unbind(cs))
      pr_warn("%s cannot be taken out of service\n", cs->name);
    else
      pr_info("%s out of service: the tick leaves periodic mode\n", cs->name);
  }
  retire_queued = false;
  mutex_unlock(&clocksource_mutex);
  // Asks for the tick mode to be looked at again now that the counters have been dealt with; done
  // after the mutex is released.
  tick_request_mode_check();
}

// True while a periodic-only counter is still listed, so the tick should not leave periodic mode
// yet. The first such call queues the removal, and later ones do not queue it twice.
bool clocksource_retire_periodic_only(void) {
  struct clocksource *cs;
  bool found = false;
  {
    spin_guard_irqsave guard(&watchdog_lock);
    list_for_each_entry(cs, &clocksource_list, link) {
      if (cs->flags & CS_PERIODIC_TICK_ONLY) found = true;
    }
    if (found && !retire_queued) {
      retire_queued = true;
      schedule_work(&retire_work);
    }
  }
  return found;
}

// ---- start-up ------------------------------------------------------------------------

static int __init clocksource_done_booting(void) {
  mutex_lock(&clocksource_mutex);
  // Gives the selection below a current counter to start from.
  curr_clocksource = &clocksource_jiffies;
  boot_done = true;
  // The result can be ignored because a selection follows in any case. It must come first, so that
  // counters found unstable during boot have dropped to rating 0.
  clocksource_watchdog_sort_out();
  clocksource_pick(false);
  mutex_unlock(&clocksource_mutex);
  return 0;
}
fs_initcall(clocksource_done_booting);

// Early initcalls run before fs_initcall, so watchdog_work is initialised before boot_done allows
// it to be scheduled.
static int __init clocksource_early_work_setup(void) {
  INIT_WORK(&watchdog_work, clocksource_watchdog_work);
  INIT_WORK(&retire_work, clocksource_retire_work);
  return 0;
}
early_initcall(clocksource_early_work_setup);

// Just stores the name, cut to fit; the selection at the end of boot applies it. Returning 1 marks
// the option as handled.
static int __init boot_override_clocksource(char *str) {
  mutex_lock(&clocksource_mutex);
  if (str) strscpy(override_name, str, sizeof(override_name));
  mutex_unlock(&clocksource_mutex);
  return 1;
}
__setup("clocksource=", boot_override_clocksource);

// The older spelling: clock=pmtmr becomes acpi_pm, and any other value is passed on unchanged, so
// clock=tsc asks for tsc.
static int __init boot_override_clock(char *str) {
  if (str && !strcmp(str, "pmtmr")) {
    pr_warn("clock=pmtmr is deprecated - use clocksource=acpi_pm\n");
    return boot_override_clocksource((char *)"acpi_pm");
  }
  pr_warn("clock= boot option is deprecated - use clocksource=xyz\n");
  return boot_override_clocksource(str);
}
__setup("clock=", boot_override_clock);

// ---- the sysfs files ------------------------------------------------------------------

constexpr size_t page_size = 4096;

// Before the end of boot no counter has been chosen, and the name of the jiffies clocksource is
// shown.
long clocksource_current_show(char *buf) {
  mutex_lock(&clocksource_mutex);
  const char *name = curr_clocksource ? curr_clocksource->name : clocksource_jiffies.name;
  long n = snprintf(buf, page_size, "%s\n", name);
  mutex_unlock(&clocksource_mutex);
  return n;
}

// Success means the name was stored, not that a switch took place: an unknown or deferred counter
// still returns len. The current file shows the outcome.
long clocksource_current_store(const char *buf, size_t len) {
  char name[32];
  long n = time_device_name_copy(name, buf, len);
  if (n < 0) return n;
  mutex_lock(&clocksource_mutex);
  strscpy(override_name, name, sizeof(override_name));
  clocksource_pick(false);
  mutex_unlock(&clocksource_mutex);
  return (long)len;
}

long clocksource_available_show(char *buf) {
  size_t n = 0;
  mutex_lock(&clocksource_mutex);
  bool oneshot = tick_in_oneshot_mode();
  struct clocksource *cs;
  list_for_each_entry(cs, &clocksource_list, link) {
    // The same test as in clocksource_pick(), so the list shows what could be chosen in the
    // present tick mode.
    if (oneshot && !(cs->flags & CS_VALID_FOR_HRES)) continue;
    // Room is kept for the final newline.
    n += scnprintf(buf + n, page_size - n - 1, "%s ", cs->name);
  }
  mutex_unlock(&clocksource_mutex);
  n += scnprintf(buf + n, page_size - n, "\n");
  return (long)n;
}

// Returns -ENODEV for an unknown name and -EBUSY when the counter can't be replaced.
long clocksource_unbind_store(const char *buf, size_t len) {
  char name[32];
  long n = time_device_name_copy(name, buf, len);
  if (n < 0) return n;
  long rc = -ENODEV;
  mutex_lock(&clocksource_mutex);
  struct clocksource *cs;
  // The plain walk is enough although the entry may be unlinked, since the loop ends before
  // following its link.
  list_for_each_entry(cs, &clocksource_list, link) {
    if (strcmp(cs->name, name)) continue;
    rc = clocksource_unbind(cs);
    break;
  }
  mutex_unlock(&clocksource_mutex);
  return rc ? rc : (long)len;
}

// ---- the "clocksource" bus ---------------------------------------------------------------

// /sys/devices/system/clocksource/clocksource0 carries the three files.
static struct bus_type clocksource_subsys = {
    .name = "clocksource",
    .device_name_prefix = "clocksource",
};
static struct device clocksource_sysfs_device;

static ssize_t current_clocksource_show(struct device *, struct device_attribute_file *, char *buf) {
  return clocksource_current_show(buf);
}
static ssize_t current_clocksource_store(struct device *, struct device_attribute_file *, const char *buf,
                                         size_t count) {
  return clocksource_current_store(buf, count);
}
static ssize_t available_clocksource_show(struct device *, struct device_attribute_file *, char *buf) {
  return clocksource_available_show(buf);
}
static ssize_t unbind_clocksource_store(struct device *, struct device_attribute_file *, const char *buf,
                                        size_t count) {
  return clocksource_unbind_store(buf, count);
}

// The mode bits match the handlers: this file reads and writes, the next is read-only, and the
// unbind file is write-only for the owner.
static struct device_attribute_file dev_attr_current_clocksource = {
    {"current_clocksource", 0644}, current_clocksource_show, current_clocksource_store};
static struct device_attribute_file dev_attr_available_clocksource = {
    {"available_clocksource", 0444}, available_clocksource_show, nullptr};
static struct device_attribute_file dev_attr_unbind_clocksource = {
    {"unbind_clocksource", 0200}, nullptr, unbind_clocksource_store};

static struct sysfs_attribute *clocksource_sysfs_attrs[] = {
    &dev_attr_current_clocksource.attr, &dev_attr_available_clocksource.attr,
    &dev_attr_unbind_clocksource.attr, nullptr};
static const struct sysfs_attribute_group clocksource_sysfs_group = {.name = nullptr,
                                                                     .attrs = clocksource_sysfs_attrs};
static const struct sysfs_attribute_group *clocksource_sysfs_groups[] = {&clocksource_sysfs_group, nullptr};

// The device is a static object, so there is nothing to free, but the driver core expects a
// release function.
static void clocksource_sysfs_release(struct device *) {}

static int __init clocksource_sysfs_init(void) {
  int err = subsys_system_register(&clocksource_subsys, nullptr);
  if (err) return err;
  // The bus prefix and this id together form the name clocksource0.
  clocksource_sysfs_device.id = 0;
  clocksource_sysfs_device.bus = &clocksource_subsys;
  clocksource_sysfs_device.release = clocksource_sysfs_release;
  // Set before registration so that the files are created along with the device.
  clocksource_sysfs_device.groups = clocksource_sysfs_groups;
  err = device_register(&clocksource_sysfs_device);
  // device_register() takes a reference even when it fails, so it is dropped with put_device().
  if (err) put_device(&clocksource_sysfs_device);
  return err;
}
device_initcall(clocksource_sysfs_init);
