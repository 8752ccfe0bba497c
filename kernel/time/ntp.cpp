// The NTP clock discipline: the phase- and frequency-locked loop steering
// the tick length, the leap-second state machine, adjtime() slewing, the
// adjtimex interface and the 11-minute copy of the time to the battery
// clock while the clock is synchronised.
//
// Everything but validation and offset injection runs under the
// timekeeping lock (the tick calls the per-second step under it too), so
// the state here needs no lock of its own.
#include "nolvo/kernel.h"
#include "nolvo/capability.h"
#include "nolvo/cmdline.h"
#include "nolvo/hrtimer.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/kstrtox.h"
#include "nolvo/math64.h"
#include "nolvo/random.h"
#include "nolvo/rtc.h"
#include "nolvo/setup.h"
#include "nolvo/syscalls.h"
#include "nolvo/tick.h"
#include "nolvo/time.h"
#include "nolvo/timekeeping.h"
#include "nolvo/timex.h"
#include "nolvo/uaccess.h"
#include "nolvo/workqueue.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/x86_init.h"

namespace {

// Computes the tick length, in nanoseconds shifted left by 32, that makes the clock follow an
// outside reference. adjtimex_common validates a request, ntp_adjtimex_core stores it and
// ntp_recompute_tick folds tick and frequency into tick_len_base. ntp_second_step then adds a
// share of the remaining offset and slew, giving the length ntp_current_tick returns. It also
// drives leap seconds and lets the error bound grow until the clock counts as unsynchronised.
// Delayed work writes the time to the battery clock while synchronised.
constexpr int ntp_hz = 100;
constexpr s64 max_phase_ns = 500000000;
constexpr s64 max_freq_scaled = 500000ll << 32;
constexpr int shift_pll = 2, shift_fll = 2;
constexpr s64 fll_min_secs = 256, fll_max_secs = 2048;
constexpr s32 max_time_constant = 10;
// One ppm is 65536 interface units and 1000 ns per second: 65536 * 65536000 equals 1000 << 32.
constexpr s64 ppm_scale = 65536000;        // interface frequency unit to ns/s << 32
// Rounded up on purpose of the arithmetic: with the next lower integer, 1 ppm would convert back
// to 65535 after truncation instead of 65536.
constexpr s64 ppm_scale_inv = 34359739;    // and back, after >> 19
constexpr int ppm_scale_inv_shift = 19;
constexpr s32 max_error_us = 16000000;
constexpr s32 error_growth_us = 500;
constexpr s32 max_tai_offset = 100000;
constexpr s32 max_slew_us = 500;           // adjtime() slew per second
constexpr s32 tolerance = 32768000;        // 500 ppm in the interface unit

s32 user_tick_us = 10000;
u32 kernel_tick_ns;
// Length of the current second's ticks, phase correction and slew included; tick_len_base is the
// same without those two.
u64 tick_len_scaled;
u64 tick_len_base;
s32 ntp_time_state = TIME_OK;
s32 ntp_status = STA_UNSYNC;
// Phase error still to be worked off, in ns << 32 and already divided by the 100 ticks of a
// second, so a share of it can be added straight to the tick length.
s64 ntp_offset;
s32 ntp_time_constant = 2;
s32 ntp_maxerror = max_error_us;
s32 ntp_esterror = max_error_us;
s64 ntp_freq;
s64 ntp_reftime;
// Microseconds of adjtime() slew still to be applied, signed.
s32 ntp_adjust;
s64 ntp_tick_adj;
s64 ntp_leap_second_at = TIME64_NEVER;
bool battery_sync_off;

// Arithmetic right shift rounding toward zero.
inline s64 shift_toward_zero(s64 v, int s) { return v < 0 ? -(s64)((u64)-v >> s) : (s64)((u64)v >> s); }
inline s64 shl(s64 v, int s) { return (s64)((u64)v << s); }
inline s64 clamp64(s64 v, s64 lo, s64 hi) { return v < lo ? lo : (v > hi ? hi : v); }

bool ntp_synced() { return !(ntp_status & STA_UNSYNC); }

// Builds the length of a second and divides it by 100. The default 10000 us gives ticks of
// 10000000 ns, and a frequency of +1 ppm adds 1000 ns per second, so 10 ns per tick.
void ntp_recompute_tick() {
  u64 second_length = ((u64)(s64)user_tick_us * 1000 * ntp_hz) << 32;
  second_length += (u64)ntp_tick_adj;
  second_length += (u64)ntp_freq;
  u64 new_base = div64_u64(second_length, ntp_hz);
  kernel_tick_ns = (u32)(new_base >> 32);
  // Adding only the difference keeps the phase correction already running in this second.
  tick_len_scaled += new_base - tick_len_base;
  tick_len_base = new_base;
}

void ntp_offset_update(s64 offset, s64 now_sec) {
  if (!(ntp_status & STA_PLL)) return;
  // Clamped before the multiplication so that a huge microsecond value cannot overflow. In
  // nanosecond mode the next clamp alone bounds it.
  if (!(ntp_status & STA_NANO)) offset = clamp64(offset, -1000000, 1000000) * 1000;
  offset = clamp64(offset, -max_phase_ns, max_phase_ns);

  // With the frequency held, zero seconds makes both frequency terms below vanish, and only the
  // phase is corrected.
  s64 secs = (ntp_status & STA_FREQHOLD) ? 0 : now_sec - ntp_reftime;
  ntp_reftime = now_sec;

  s64 freq_adj = 0;
  ntp_status &= ~STA_MODE;
  // The frequency-locked term needs at least 256 s between updates and the STA_FLL flag; beyond
  // 2048 s it is used without the flag.
  if (secs >= fll_min_secs && ((ntp_status & STA_FLL) || secs > fll_max_secs)) {
    ntp_status |= STA_MODE;
    // Takes a quarter of the measured drift: 1000000 ns over 1000 s is 1000 ns per second, so the
    // frequency moves by 250.
    freq_adj = div64_s64(shl(offset, 32 - shift_fll), secs);
  }
  // Limits how much a long gap can weigh in the phase-locked term: 32 s at time constant 2, 8192 s
  // at 10.
  s64 cap = 1ll << (shift_pll + 1 + ntp_time_constant);
  if (secs > cap) secs = cap;
  // At time constant 2 this is offset * secs / 4096 ns per second, so 1000000 ns after 16 s gives
  // about 3906. Each step of the constant divides the gain by four.
  freq_adj += shl(offset * secs, 32 - 2 * (shift_pll + 2 + ntp_time_constant));

  ntp_freq = clamp64(freq_adj + ntp_freq, -max_freq_scaled, max_freq_scaled);
  ntp_offset = div_s64(shl(offset, 32), ntp_hz);
}

// The battery-clock synchronisation, every 11 minutes while synchronised.
void battery_sync_fn(struct work_item *work);
struct delayed_work_item battery_sync_work;
bool battery_sync_ready;

// Plans the next write for when the fraction of the second equals target_nsec, after 659 whole
// seconds on success or none after a failure. At fraction 0.7 s with a target of 0.5 s the
// remainder is -0.2, which wraps to 0.8, so the wait is 659.8 s.
void battery_sync_schedule(bool failed, long target_nsec) {
  struct sec_nsec64 now, next;
  ktime_get_real_ts64(&now);
  next.tv_sec = failed ? 0 : 659;
  next.tv_nsec = target_nsec - now.tv_nsec;
  if (next.tv_nsec <= 0) next.tv_nsec += NSEC_PER_SEC;
  if (next.tv_nsec >= NSEC_PER_SEC) {
    next.tv_sec++;
    next.tv_nsec -= NSEC_PER_SEC;
  }
  queue_delayed_work(system_power_efficient_wq, &battery_sync_work, timespec64_to_jiffies(&next));
}

void battery_sync_fn(struct work_item *) {
  // Returning without rescheduling ends the cycle; ntp_notify_battery_clock starts it again after
  // an adjtimex call finds the clock synchronised.
  if (!ntp_synced()) return;
  if (!battery_sync_off) {
    struct sec_nsec64 now;
    ktime_get_real_ts64(&now);
    // The clock advances its seconds half a second after being written.
    struct sec_nsec64 to_set = now;
    to_set.tv_nsec -= NSEC_PER_SEC / 2;
    if (to_set.tv_nsec < 0) {
      to_set.tv_sec--;
      to_set.tv_nsec += NSEC_PER_SEC;
    }
    int ret;
    // Accepts five ticks on either side of a whole second. At 12.52 the shifted time is 12.02 and
    // 12 is written; at 12.48 it is 11.98, which rounds up to 12 as well.
    if (to_set.tv_nsec < 5 * (s64)TICK_NSEC || to_set.tv_nsec > NSEC_PER_SEC - 5 * (s64)TICK_NSEC) {
      if (to_set.tv_nsec > NSEC_PER_SEC / 2) to_set.tv_sec++;
      to_set.tv_nsec = 0;
      if (battery_clock_local) to_set.tv_sec -= (s64)sys_tz.tz_minuteswest * 60;
      ret = x86_platform.wallclock_write ? x86_platform.wallclock_write(&to_set) : -ENODEV;
    } else {
      ret = -EAGAIN;  // not near a whole second: soon again
    }
    if (ret != -ENODEV) {
      battery_sync_schedule(ret != 0, NSEC_PER_SEC / 2);
      return;
    }
    // Remembers that the platform has no clock to write, so later rounds go straight to the RTC
    // path.
    battery_sync_off = true;
  }
  struct sec_nsec64 now;
  ktime_get_real_ts64(&now);
  if (battery_clock_local) now.tv_sec -= (s64)sys_tz.tz_minuteswest * 60;
  long target = 0;
  int ret = rtc_write_ntp_time(&now, &target);
  // Without an RTC device there is nothing to retry, so no new round is queued.
  if (ret == -ENODEV) return;
  battery_sync_schedule(ret != 0, target);
}

}  // namespace

static int __init ntp_tick_adj_setup(char *value) {
  long long adj;
  if (!value || kstrtoll(value, 0, &adj)) return 0;
  // Given in ns per second, so 1000 speeds the clock up by 1 ppm. It takes effect at the next
  // ntp_recompute_tick.
  ntp_tick_adj = shl(adj, 32);
  return 1;
}
__setup("ntp_tick_adj=", ntp_tick_adj_setup);

u64 ntp_current_tick(void) { return tick_len_scaled; }

// Reports insertions only; a pending deletion yields TIME_NEVER.
s64 ntp_next_leap_time(void) {
  if (ntp_time_state == TIME_INS && (ntp_status & STA_INS)) return ntp_leap_second_at * NSEC_PER_SEC;
  return TIME_NEVER;
}

// Drops slew, phase offset and any planned leap second, but keeps the learned frequency, which
// stays part of the recomputed tick.
void ntp_reset(void) {
  ntp_adjust = 0;
  ntp_status |= STA_UNSYNC;
  ntp_maxerror = max_error_us;
  ntp_esterror = max_error_us;
  ntp_recompute_tick();
  tick_len_scaled = tick_len_base;
  ntp_offset = 0;
  ntp_leap_second_at = TIME64_NEVER;
}

// Returns the correction to the seconds count: -1 repeats a second, 1 skips one, 0 otherwise. It
// has to see each second, because the leap is matched by equality with secs.
int ntp_second_step(s64 secs) {
  int leap = 0;
  switch (ntp_time_state) {
  case TIME_OK:
    if (ntp_status & STA_INS) {
      ntp_time_state = TIME_INS;
      // The next midnight: secs 100000 is 13600 into its day and gives 172800. At exactly midnight
      // the result is the following one.
      ntp_leap_second_at = secs + 86400 - (secs % 86400);
    } else if (ntp_status & STA_DEL) {
      ntp_time_state = TIME_DEL;
      // The last second of the day, which is the one skipped: 100000 gives 172799.
      ntp_leap_second_at = secs + 86400 - ((secs + 1) % 86400);
    }
    break;
  case TIME_INS:
    if (!(ntp_status & STA_INS)) {
      ntp_leap_second_at = TIME64_NEVER;
      ntp_time_state = TIME_OK;
    } else if (secs == ntp_leap_second_at) {
      leap = -1;
      ntp_time_state = TIME_OOP;
      printk_deferred_output(KERN_NOTICE "Clock: inserting leap second 23:59:60 UTC\n");
    }
    break;
  case TIME_DEL:
    if (!(ntp_status & STA_DEL)) {
      ntp_leap_second_at = TIME64_NEVER;
      ntp_time_state = TIME_OK;
    } else if (secs == ntp_leap_second_at) {
      leap = 1;
      ntp_leap_second_at = TIME64_NEVER;
      ntp_time_state = TIME_WAIT;
      printk_deferred_output(KERN_NOTICE "Clock: deleting leap second 23:59:59 UTC\n");
    }
    break;
  case TIME_OOP:
    ntp_leap_second_at = TIME64_NEVER;
    ntp_time_state = TIME_WAIT;
    break;
  case TIME_WAIT:
    // Waits until both request flags are cleared; otherwise one request would schedule another
    // leap second the next day.
    if (!(ntp_status & (STA_INS | STA_DEL))) ntp_time_state = TIME_OK;
    break;
  }

  // Without updates the bound grows by 500 us per second, so from zero it passes 16 s after about
  // 32000 seconds and the clock is marked unsynchronised.
  ntp_maxerror += error_growth_us;
  if (ntp_maxerror > max_error_us) {
    ntp_maxerror = max_error_us;
    ntp_status |= STA_UNSYNC;
  }

  // Starting again from the base removes the correction and slew of the second just ended.
  tick_len_scaled = tick_len_base;
  // At time constant 2 each second works off a sixteenth: of 1 ms, 62500 ns in the first second,
  // then a sixteenth of what is left.
  s64 chunk = shift_toward_zero(ntp_offset, shift_pll + ntp_time_constant);
  ntp_offset -= chunk;
  tick_len_scaled += (u64)chunk;

  // At most 500 us per second, or 5000 ns per tick. A slew of 1200 us is spread as 500, 500 and
  // 200 over three seconds.
  if (ntp_adjust > max_slew_us) {
    ntp_adjust -= max_slew_us;
    tick_len_scaled += (u64)(max_slew_us * 1000 / ntp_hz) << 32;
  } else if (ntp_adjust < -max_slew_us) {
    ntp_adjust += max_slew_us;
    tick_len_scaled -= (u64)(max_slew_us * 1000 / ntp_hz) << 32;
  } else {
    tick_len_scaled += (u64)shl(ntp_adjust * 1000 / ntp_hz, 32);
    ntp_adjust = 0;
  }
  return leap;
}

// Applies the request, then overwrites the record with the resulting state. The order of the mode
// checks matters: status and the unit flags come first, because the time constant and the offset
// are read according to STA_NANO and STA_PLL.
int ntp_adjtimex_core(struct timex_record *t, const struct sec_nsec64 *now, s32 *tai) {
  if (t->modes & MOD_ADJTIME) {
    s32 old = ntp_adjust;
    if (!(t->modes & MOD_ADJTIME_READONLY)) {
      ntp_adjust = (s32)t->offset;
      ntp_recompute_tick();
    }
    t->offset = old;
  } else {
    if (t->modes) {
      if (t->modes & MOD_STATUS) {
        if ((ntp_status & STA_PLL) && !(t->status & STA_PLL)) {
          ntp_time_state = TIME_OK;
          ntp_status = STA_UNSYNC;
          ntp_leap_second_at = TIME64_NEVER;
        }
        // Switching the loop on starts its interval now, so the first offset is not divided over
        // time when it was off.
        if (!(ntp_status & STA_PLL) && (t->status & STA_PLL)) ntp_reftime = now->tv_sec;
        ntp_status = (ntp_status & STA_RONLY) | (t->status & ~STA_RONLY);
      }
      if (t->modes & MOD_NANO) ntp_status |= STA_NANO;
      if (t->modes & MOD_MICRO) ntp_status &= ~STA_NANO;
      if (t->modes & MOD_FREQUENCY) {
        // Clamped before scaling, so a huge value cannot overflow.
        s64 f = clamp64(t->freq, -(max_freq_scaled / ppm_scale) - 1, max_freq_scaled / ppm_scale + 1);
        ntp_freq = clamp64(f * ppm_scale, -max_freq_scaled, max_freq_scaled);
      }
      if (t->modes & MOD_MAXERROR) ntp_maxerror = (s32)clamp64(t->maxerror, 0, max_error_us);
      if (t->modes & MOD_ESTERROR) ntp_esterror = (s32)clamp64(t->esterror, 0, max_error_us);
      if (t->modes & MOD_TIMECONST) {
        s64 c = clamp64(t->constant, -100, 100);
        // In microsecond mode the constant is on a scale four lower: 6 becomes 10, the maximum.
        if (!(ntp_status & STA_NANO)) c += 4;
        ntp_time_constant = (s32)clamp64(c, 0, max_time_constant);
      }
      if ((t->modes & MOD_TAI) && t->constant >= 0 && t->constant <= max_tai_offset) *tai = (s32)t->constant;
      if (t->modes & MOD_OFFSET) ntp_offset_update(t->offset, now->tv_sec);
      if (t->modes & MOD_TICK) user_tick_us = (s32)t->tick;
      if (t->modes & (MOD_OFFSET | MOD_FREQUENCY | MOD_TICK)) ntp_recompute_tick();
    }
    // Undoes the scaling of ntp_offset: times 100 ticks, then back from the 32-bit shift to
    // nanoseconds.
    s64 off = shift_toward_zero(ntp_offset * ntp_hz, 32);
    if (!(ntp_status & STA_NANO)) off /= 1000;
    t->offset = off;
  }

  int result = ntp_time_state;
  if (ntp_status & (STA_UNSYNC | STA_CLOCKERR)) result = TIME_ERROR;

  // Shifting by 19 first keeps the product within 64 bits. For 1 ppm, (1000 << 32) >> 19 is
  // 8192000, and the result is 65536 interface units.
  t->freq = shift_toward_zero((ntp_freq >> ppm_scale_inv_shift) * ppm_scale_inv, 32);
  t->maxerror = ntp_maxerror;
  t->esterror = ntp_esterror;
  t->status = ntp_status;
  t->constant = ntp_time_constant;
  t->precision = 1;
  t->tolerance = tolerance;
  t->tick = user_tick_us;
  t->tai = *tai;
  t->ppsfreq = t->jitter = t->stabil = t->jitcnt = t->calcnt = t->errcnt = t->stbcnt = 0;
  t->shift = 0;
  t->time_sec = now->tv_sec;
  t->time_usec = (ntp_status & STA_NANO) ? now->tv_nsec : now->tv_nsec / 1000;

  // The leap moment may have come before ntp_second_step has handled it; the reply is corrected
  // here so the caller already sees the leap applied, while the stored state stays as it is.
  if (now->tv_sec >= ntp_leap_second_at) {
    if (ntp_time_state == TIME_INS && (ntp_status & STA_INS)) {
      result = TIME_OOP;
      t->tai++;
      t->time_sec--;
    } else if (ntp_time_state == TIME_DEL && (ntp_status & STA_DEL)) {
      result = TIME_WAIT;
      t->tai--;
      t->time_sec++;
    } else if (ntp_time_state == TIME_OOP && now->tv_sec == ntp_leap_second_at) {
      result = TIME_WAIT;
    }
  }
  return result;
}

static void ntp_notify_battery_clock(void) {
  if (!READ_ONCE(battery_sync_ready) || !ntp_synced()) return;
  queue_delayed_work(system_power_efficient_wq, &battery_sync_work, 0);
}

// Plain reads and the read-only adjtime query need no privilege. The arguments are checked before
// the clock is touched, so a request refused by these checks changes nothing.
int adjtimex_common(struct timex_record *t) {
  if (t->modes & MOD_ADJTIME) {
    if (!(t->modes & MOD_OFFSET)) return -EINVAL;
    if (!(t->modes & MOD_ADJTIME_READONLY) && !capable(CAP_SYS_TIME)) return -EPERM;
  } else {
    if (t->modes && !capable(CAP_SYS_TIME)) return -EPERM;
    if ((t->modes & MOD_TICK) && (t->tick < 9000 || t->tick > 11000)) return -EINVAL;
  }
  if (t->modes & MOD_SETOFFSET) {
    if (!capable(CAP_SYS_TIME)) return -EPERM;
    // time_usec holds nanoseconds when MOD_NANO is set, so its upper bound depends on the mode.
    s64 limit = (t->modes & MOD_NANO) ? NSEC_PER_SEC : 1000000;
    if (t->time_usec < 0 || t->time_usec >= limit) return -EINVAL;
  }

  add_device_randomness(t, sizeof(*t));

  if (t->modes & MOD_SETOFFSET) {
    struct sec_nsec64 delta = {t->time_sec, (s32)t->time_usec};
    if (!(t->modes & MOD_NANO)) delta.tv_nsec *= 1000;
    int ret = tk_inject_offset(&delta);
    if (ret) return ret;
  }

  // Read after the offset was injected, so the loop works with the already stepped time.
  struct sec_nsec64 now;
  ktime_get_real_ts64(&now);
  add_device_randomness(&now, sizeof(now));

  bool tai_changed = false;
  int result = tk_adjtimex(t, &now, &tai_changed);

  if (t->modes & (MOD_FREQUENCY | MOD_TICK)) tk_advance_frequency();
  // A new TAI offset moves the expiry of queued CLOCK_TAI timers, so the timers must be told.
  if (tai_changed) clock_set_notify();
  ntp_notify_battery_clock();
  return result;
}

void timex_from_old32(struct timex_record *t, const struct timex_record32 *o) {
  *t = {};
  t->modes = (u32)o->word[0];
  t->offset = o->word[1];
  t->freq = o->word[2];
  t->maxerror = o->word[3];
  t->esterror = o->word[4];
  t->status = o->word[5];
  t->constant = o->word[6];
  t->precision = o->word[7];
  t->tolerance = o->word[8];
  t->time_sec = o->word[9];
  t->time_usec = o->word[10];
  t->tick = o->word[11];
  t->ppsfreq = o->word[12];
  t->jitter = o->word[13];
  t->shift = o->word[14];
  t->stabil = o->word[15];
  t->jitcnt = o->word[16];
  t->calcnt = o->word[17];
  t->errcnt = o->word[18];
  t->stbcnt = o->word[19];
}

// Word order has to match timex_from_old32. tai, the last word, only travels outwards, and values
// wider than 32 bits are cut.
void timex_to_old32(struct timex_record32 *o, const struct timex_record *t) {
  *o = {};
  const s64 words[21] = {t->modes,     t->offset,   t->freq,   t->maxerror, t->esterror, t->status,  t->constant,
                         t->precision, t->tolerance, t->time_sec, t->time_usec, t->tick,  t->ppsfreq, t->jitter,
                         t->shift,     t->stabil,   t->jitcnt, t->calcnt,   t->errcnt,   t->stbcnt,  t->tai};
  for (int i = 0; i < 21; i++) o->word[i] = (s32)words[i];
}

// adjtimex, the old 32-bit record.
extern "C" long sys_adjtimex(struct saved_regs *regs) {
  struct timex_record32 __user *u = (struct timex_record32 __user *)regs->bx;
  struct timex_record32 o;
  if (_copy_from_user(&o, u, sizeof(o))) return -EFAULT;
  struct timex_record t;
  timex_from_old32(&t, &o);
  int ret = adjtimex_common(&t);
  // The record is copied back even when ret is an error, and a failed copy replaces that error
  // with -EFAULT.
  timex_to_old32(&o, &t);
  if (_copy_to_user(u, &o, sizeof(o))) return -EFAULT;
  return ret;
}

static int __init ntp_battery_sync_setup(void) {
  INIT_DELAYED_WORK(&battery_sync_work, battery_sync_fn);
  // Set only after the work item is initialised, since ntp_notify_battery_clock takes the flag as
  // leave to queue it.
  WRITE_ONCE(battery_sync_ready, true);
  return 0;
}
core_initcall(ntp_battery_sync_setup);
