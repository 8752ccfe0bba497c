// Time units: tick conversions, seconds-and-nanoseconds helpers, copies of
// time records to and from their user layouts, and the calendar-to-seconds
// conversion.
#include "nolvo/kernel.h"
#include "nolvo/jiffies.h"
#include "nolvo/math64.h"
#include "nolvo/tick.h"
#include "nolvo/time.h"
#include "nolvo/uaccess.h"

// Converts between ticks, fixed here at 10 ms, and milliseconds, microseconds, nanoseconds, user
// clock ticks and seconds-and-nanoseconds pairs. Time-outs given in milliseconds, microseconds or
// as a timespec round up and saturate, while plain nanosecond counts round down. Signed nanosecond
// sums are normalised so that tv_nsec lies between 0 and 999,999,999 and tv_sec carries the sign.
// The user-layout helpers go through a kernel-side copy and turn a failed copy into -EFAULT.
static_assert(HZ == 100, "the conversions below are written for 100 ticks a second");

struct timezone sys_tz;

// ---- ticks ---------------------------------------------------------------------------

unsigned int jiffies_to_msecs(unsigned long j) { return (unsigned int)(j * (1000 / HZ)); }
unsigned int jiffies_to_usecs(unsigned long j) { return (unsigned int)(j * (1000000 / HZ)); }

unsigned long __msecs_to_jiffies(unsigned int m) {
  // Values with the top bit set, such as -1 passed as unsigned, become the longest time-out.
  if ((int)m < 0) return JIFFIES_MAX_DELTA;
  // Rounds up so that a wait is not cut short: 1 ms and 10 ms give 1 tick, 11 ms gives 2.
  return (m + (1000 / HZ) - 1) / (1000 / HZ);
}

// JIFFIES_MAX_DELTA * 10,000 taken modulo 2^32.
static constexpr unsigned int usecs_cap = (unsigned int)(JIFFIES_MAX_DELTA * (1000000 / HZ));
static_assert(usecs_cap == 4294947296u);

unsigned long __usecs_to_jiffies(unsigned int u) {
  // The cap also keeps the rounding below from wrapping: 4294947296 + 9999 still fits in 32 bits.
  if (u > usecs_cap) return JIFFIES_MAX_DELTA;
  return (u + (1000000 / HZ) - 1) / (1000000 / HZ);
}

// The largest seconds value whose ticks stay below the largest time-out.
static constexpr u64 max_sec_in_jiffies = 10737418;

// Uses multiplications and shifts in place of a 64-bit division. One second and 0 ns gives 100
// ticks; one second and 1 ns gives 101.
unsigned long timespec64_to_jiffies(const struct sec_nsec64 *ts) {
  // A negative tv_sec turns into a huge unsigned value here and so meets the same cap as an
  // overlong time.
  u64 sec = (u64)ts->tv_sec;
  u64 nsec = (u64)(s64)ts->tv_nsec;
  if (sec >= max_sec_in_jiffies) {
    sec = max_sec_in_jiffies;
    nsec = 0;
  }
  // sec * 2^25 * 100, and nsec rounded up to ticks as nsec * (2^54 / 10^7), scaled down by 2^29.
  return (unsigned long)((sec * 3355443200ull + (((nsec + (NSEC_PER_SEC / HZ) - 1) * 1801439851ull) >> 29)) >> 25);
}

void jiffies_to_timespec64(unsigned long j, struct sec_nsec64 *ts) {
  u32 rem;
  // 150 ticks are 1,500,000,000 ns, which split into 1 s and a remainder of 500,000,000 ns.
  ts->tv_sec = (s64)div_u64_rem((u64)j * (NSEC_PER_SEC / HZ), NSEC_PER_SEC, &rem);
  ts->tv_nsec = (s32)rem;
}

long jiffies_to_clock_t(long j) { return j; }
unsigned long clock_t_to_jiffies(unsigned long c) { return c; }
u64 jiffies_64_to_clock_t(u64 j) { return j; }
u64 jiffies64_to_nsecs(u64 j) { return j * (NSEC_PER_SEC / HZ); }
u64 jiffies64_to_msecs(u64 j) { return j * (1000 / HZ); }
unsigned long nsecs_to_jiffies(u64 n) { return (unsigned long)nsecs_to_jiffies64(n); }
// Rounds down, unlike the time-out conversions above: 19,999,999 ns is 1 tick.
u64 nsecs_to_jiffies64(u64 n) { return div_u64(n, NSEC_PER_SEC / HZ); }
u64 nsec_to_user_ticks(u64 n) { return div_u64(n, NSEC_PER_SEC / HZ); }

// A 32-bit processor loads the two halves of jiffies_64 separately, so the read is repeated if a
// tick changed the value meanwhile.
u64 get_jiffies_64(void) {
  u32 seq;
  u64 j;
  do {
    seq = jiffies_read_begin();
    j = READ_ONCE(jiffies_64);
  } while (jiffies_read_retry(seq));
  return j;
}

// ---- seconds and nanoseconds -------------------------------------------------------

void set_normalized_timespec64(struct sec_nsec64 *ts, s64 sec, s64 nsec) {
  // The division truncates towards zero, so a negative nsec can leave a negative remainder. For
  // sec 0 and nsec -1,500,000,000 the carry is -1 and the rest -500,000,000, which the step below
  // turns into {-2, 500000000}.
  s64 carry = div64_s64(nsec, NSEC_PER_SEC);
  nsec -= carry * NSEC_PER_SEC;
  sec += carry;
  if (nsec < 0) {
    nsec += NSEC_PER_SEC;
    sec--;
  }
  ts->tv_sec = sec;
  ts->tv_nsec = (s32)nsec;
}

struct sec_nsec64 ns_to_timespec64(s64 nsec) {
  struct sec_nsec64 ts = {0, 0};
  if (!nsec) return ts;
  s32 rem;
  ts.tv_sec = div_s64_rem(nsec, NSEC_PER_SEC, &rem);
  // Borrows a second for a negative remainder: -1 ns becomes {-1, 999999999}.
  if (rem < 0) {
    ts.tv_sec--;
    rem += NSEC_PER_SEC;
  }
  ts.tv_nsec = rem;
  return ts;
}

struct old_timeval32 ns_to_kernel_old_timeval(s64 nsec) {
  struct sec_nsec64 ts = ns_to_timespec64(nsec);
  return {(s32)ts.tv_sec, ts.tv_nsec / (s32)NSEC_PER_USEC};
}

struct sec_nsec64 timespec64_add_saturating(struct sec_nsec64 a, struct sec_nsec64 b) {
  struct sec_nsec64 res;
  // Wrapping sums: the overflow test below compares the result.
  set_normalized_timespec64(&res, (s64)((u64)a.tv_sec + (u64)b.tv_sec), (s64)a.tv_nsec + b.tv_nsec);
  // For operands that are not negative, a sum smaller than either one means the seconds wrapped or
  // passed the s64 range. A negative operand would meet this test too.
  if (res.tv_sec < a.tv_sec || res.tv_sec < b.tv_sec) return {TIME64_NEVER, 0};
  return res;
}

// The largest seconds value that fits in nanoseconds.
static constexpr s64 ktime_sec_max = TIME_NEVER / NSEC_PER_SEC;

s64 timespec64_to_ns(const struct sec_nsec64 *ts) {
  // Clamping at the whole-second limit leaves room for tv_nsec, so the sum below cannot overflow.
  if (ts->tv_sec >= ktime_sec_max) return TIME_NEVER;
  if (ts->tv_sec <= -ktime_sec_max) return -TIME_NEVER;
  return ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
}

s64 mktime64(u32 year, u32 mon, u32 day, u32 hour, u32 min, u32 sec) {
  // March is month 1 and February month 12, so the leap day comes last.
  if ((int)(mon -= 2) <= 0) {
    mon += 12;
    year -= 1;
  }
  // Counts days from 1 January 1970. For that date the year is 1969 and the month 11: 492 - 19 + 4
  // + 336 + 1 + 718685 - 719499 = 0.
  s64 days = (s64)(year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day) + year * 365 - 719499;
  return ((days * 24 + hour) * 60 + min) * 60 + sec;
}

// ---- user layouts ------------------------------------------------------------------

int get_timespec64(struct sec_nsec64 *ts, const struct user_timespec64 __user *uts) {
  struct user_timespec64 kts;
  // On a failed copy *ts keeps its old content. The nanosecond range is not checked here.
  if (_copy_from_user(&kts, uts, sizeof(kts))) return -EFAULT;
  ts->tv_sec = kts.tv_sec;
  ts->tv_nsec = (s32)kts.tv_nsec;  // the high half is padding
  return 0;
}

int put_timespec64(const struct sec_nsec64 *ts, struct user_timespec64 __user *uts) {
  struct user_timespec64 kts = {ts->tv_sec, ts->tv_nsec};
  return _copy_to_user(uts, &kts, sizeof(kts)) ? -EFAULT : 0;
}

int get_old_timespec32(struct sec_nsec64 *ts, const struct old_timespec32 __user *uts) {
  struct old_timespec32 kts;
  if (_copy_from_user(&kts, uts, sizeof(kts))) return -EFAULT;
  ts->tv_sec = kts.tv_sec;
  ts->tv_nsec = kts.tv_nsec;
  return 0;
}

int put_old_timespec32(const struct sec_nsec64 *ts, struct old_timespec32 __user *uts) {
  struct old_timespec32 kts = {(s32)ts->tv_sec, ts->tv_nsec};
  return _copy_to_user(uts, &kts, sizeof(kts)) ? -EFAULT : 0;
}

int get_itimerspec64(struct interval_spec64 *it, const struct user_itimerspec64 __user *uit) {
  int ret = get_timespec64(&it->it_interval, &uit->it_interval);
  // If this second copy fails, it_interval has already been replaced, so a caller must not use *it
  // after an error.
  return ret ? ret : get_timespec64(&it->it_value, &uit->it_value);
}

int put_itimerspec64(const struct interval_spec64 *it, struct user_itimerspec64 __user *uit) {
  int ret = put_timespec64(&it->it_interval, &uit->it_interval);
  return ret ? ret : put_timespec64(&it->it_value, &uit->it_value);
}

int get_old_itimerspec32(struct interval_spec64 *it, const struct old_itimerspec32 __user *uit) {
  int ret = get_old_timespec32(&it->it_interval, &uit->it_interval);
  return ret ? ret : get_old_timespec32(&it->it_value, &uit->it_value);
}

int put_old_itimerspec32(const struct interval_spec64 *it, struct old_itimerspec32 __user *uit) {
  int ret = put_old_timespec32(&it->it_interval, &uit->it_interval);
  return ret ? ret : put_old_timespec32(&it->it_value, &uit->it_value);
}
