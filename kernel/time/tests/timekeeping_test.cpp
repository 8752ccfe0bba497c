// Timekeeping: setting the clock and its limits, the old time calls with
// their permission checks (stime reports what the clock refused), the
// first time-zone setting, the relations between the clocks, readers that
// never go backwards, the fast readers inside a write section, suspend and
// resume with a persistent clock, snapshots and cross-timestamps.
#include "nolvo/kernel.h"
#include "nolvo/clocksource.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/sched/task.h"
#include "nolvo/spinlock.h"
#include "nolvo/tick.h"
#include "nolvo/time.h"
#include "nolvo/timekeeping.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/syscall.h"
#include "nolvo/x86/x86_init.h"
#include "../timekeeping_internal.h"
#include "time_test_util.h"
#include "../../tasks/tests/task_test_util.h"

using namespace time_test;

namespace {

constexpr unsigned long user_base = 0x10500000UL;
constexpr int cap_sys_time = 25;

long call(unsigned long nr, unsigned long bx, unsigned long cx = 0) { return task_test::syscall(nr, bx, cx); }

// Runs the calls with the current task's credentials less CAP_SYS_TIME.
struct without_sys_time {
  const struct cred *saved;
  struct cred copy;
  without_sys_time() : saved(current_task->subjective_cred), copy(*saved) {
    copy.caps_effective &= ~(1ull << cap_sys_time);
    current_task->subjective_cred = &copy;
  }
  ~without_sys_time() { current_task->subjective_cred = saved; }
};

s64 ts_ns(const struct sec_nsec64 &ts) { return ts.tv_sec * NSEC_PER_SEC + ts.tv_nsec; }

}  // namespace

// The first zone ever set, without a time: the battery clock keeps local
// time and the real-time clock moves by the zone's offset, once.  (It must
// run before any other case sets a zone.)
static void t_first_zone_warps_once(struct ktest *t) {
  ktest_user_window page(t, user_base);
  if (!page) return;
  // A real date first: a clock near 0 cannot go back an hour.
  struct sec_nsec64 date = {1600000000, 0};
  KT_ASSERT_EQ(t, do_settimeofday64(&date), 0);
  page.obj<struct timezone>(0) = {-60, 0};
  s64 before = ktime_get_real_seconds();
  KT_EXPECT_EQ(t, call(79, 0, page.user(0)), 0l);
  s64 moved = ktime_get_real_seconds() - before;
  KT_EXPECT_GE(t, moved, -3601ll);
  KT_EXPECT_LE(t, moved, -3599ll);
  KT_EXPECT_TRUE(t, battery_clock_local);
  KT_EXPECT_EQ(t, sys_tz.tz_minuteswest, -60);
  // Later zone settings do not move the clock.
  page.obj<struct timezone>(0) = {120, 0};
  before = ktime_get_real_seconds();
  KT_EXPECT_EQ(t, call(79, 0, page.user(0)), 0l);
  moved = ktime_get_real_seconds() - before;
  KT_EXPECT_GE(t, moved, 0ll);
  KT_EXPECT_LE(t, moved, 1ll);
  KT_EXPECT_EQ(t, sys_tz.tz_minuteswest, 120);
}

// The largest settable time and what lies outside.
static void t_settimeofday_limits(struct ktest *t) {
  static const struct {
    s64 sec;
    s32 nsec;
    int result;
  } cases[] = {
      {8277292035ll, 0, 0},
      {8277292036ll, 0, -EINVAL},
      {-1, 0, -EINVAL},
      {100, -1, -EINVAL},
      {100, 1000000000, -EINVAL},
      {1700000000, 999999999, 0},
  };
  u32 seq0, seq1;
  u8 src;
  s32 tai;
  for (const auto &c : cases) {
    struct sec_nsec64 ts = {c.sec, c.nsec};
    tk_test_counters(&seq0, &src, &tai);
    s64 mono0 = ktime_get();
    int rc = do_settimeofday64(&ts);
    s64 mono1 = ktime_get();
    tk_test_counters(&seq1, &src, &tai);
    if (rc != c.result) KT_FAIL(t, "{%lld, %d}: %d, expected %d", c.sec, c.nsec, rc, c.result);
    // The monotonic clock never jumps.
    KT_EXPECT_LT(t, mono1 - mono0, NSEC_PER_SEC);
    if (!rc) {
      KT_EXPECT_EQ(t, seq1, seq0 + 1);
      s64 real = ktime_get_real();
      KT_EXPECT_GE(t, real, ts_ns(ts));
      KT_EXPECT_LT(t, real, ts_ns(ts) + NSEC_PER_SEC);
    }
  }
  // A time before the moment of boot: the offset would make real time
  // smaller than monotonic time.
  struct sec_nsec64 early = ns_to_timespec64(ktime_get() / 2);
  KT_EXPECT_EQ(t, do_settimeofday64(&early), -EINVAL);
  struct sec_nsec64 date = {1700000000, 0};
  KT_EXPECT_EQ(t, do_settimeofday64(&date), 0);
}

// time, stime, gettimeofday and settimeofday through the call table.
static void t_time_calls(struct ktest *t) {
  ktest_user_window page(t, user_base);
  if (!page) return;
  struct sec_nsec64 date = {1700000000, 0};
  KT_ASSERT_EQ(t, do_settimeofday64(&date), 0);

  // time: the seconds, also stored when asked.
  long secs = call(13, 0);
  KT_EXPECT_GE(t, secs, 1700000000l);
  KT_EXPECT_LE(t, secs, 1700000100l);
  long stored = call(13, page.user(0));
  KT_EXPECT_EQ(t, stored, (long)page.obj<s32>(0));
  KT_EXPECT_EQ(t, call(13, 0xbffff000ul), (long)-EFAULT);

  // stime sets the seconds; a time the clock refuses is an error, not
  // success (stime(0) lies before boot).
  page.obj<s32>(0) = 1800000000;
  KT_EXPECT_EQ(t, call(25, page.user(0)), 0l);
  KT_EXPECT_GE(t, ktime_get_real_seconds(), 1800000000ll);
  page.obj<s32>(0) = 0;
  KT_EXPECT_EQ(t, call(25, page.user(0)), (long)-EINVAL);
  page.obj<s32>(0) = -5;
  KT_EXPECT_EQ(t, call(25, page.user(0)), (long)-EINVAL);
  KT_EXPECT_GE(t, ktime_get_real_seconds(), 1800000000ll);
  KT_EXPECT_EQ(t, call(25, 0xbffff000ul), (long)-EFAULT);

  // gettimeofday: nothing asked, nothing done; the time and the zone.
  KT_EXPECT_EQ(t, call(78, 0, 0), 0l);
  page.obj<struct old_timeval32>(64) = {0, -1};
  page.obj<struct timezone>(128) = {-7, -7};
  KT_EXPECT_EQ(t, call(78, page.user(64), page.user(128)), 0l);
  auto &tv = page.obj<struct old_timeval32>(64);
  KT_EXPECT_GE(t, tv.tv_sec, 1800000000);
  KT_EXPECT_GE(t, tv.tv_usec, 0);
  KT_EXPECT_LT(t, tv.tv_usec, 1000000);
  KT_EXPECT_EQ(t, page.obj<struct timezone>(128).tz_minuteswest, sys_tz.tz_minuteswest);
  KT_EXPECT_EQ(t, call(78, 0xbffff000ul, 0), (long)-EFAULT);

  // settimeofday: the microsecond range, the zone range, faults.
  static const struct {
    s32 sec, usec;
    long result;
  } tvs[] = {
      {1900000000, 0, 0},
      {1900000000, 999999, 0},
      {1900000000, 1000000, -EINVAL},  // passes the first check, not the second
      {1900000000, 1000001, -EINVAL},
      {1900000000, -1, -EINVAL},
      {-1, 0, -EINVAL},
  };
  for (const auto &c : tvs) {
    page.obj<struct old_timeval32>(64) = {c.sec, c.usec};
    long rc = call(79, page.user(64), 0);
    if (rc != c.result) KT_FAIL(t, "settimeofday {%d, %d}: %ld, expected %ld", c.sec, c.usec, rc, c.result);
  }
  page.obj<struct timezone>(128) = {901, 0};
  KT_EXPECT_EQ(t, call(79, 0, page.user(128)), (long)-EINVAL);
  page.obj<struct timezone>(128) = {-900, 0};
  KT_EXPECT_EQ(t, call(79, 0, page.user(128)), 0l);
  KT_EXPECT_EQ(t, sys_tz.tz_minuteswest, -900);
  KT_EXPECT_EQ(t, call(79, 0xbffff000ul, 0), (long)-EFAULT);
  KT_EXPECT_EQ(t, call(79, 0, 0xbffff000ul), (long)-EFAULT);

  // Without the right to set the time.
  {
    without_sys_time guard;
    page.obj<s32>(0) = 1800000000;
    KT_EXPECT_EQ(t, call(25, page.user(0)), (long)-EPERM);
    page.obj<struct old_timeval32>(64) = {1900000000, 0};
    KT_EXPECT_EQ(t, call(79, page.user(64), 0), (long)-EPERM);
    KT_EXPECT_EQ(t, call(79, 0, page.user(128)), (long)-EPERM);
    // An invalid time is refused before the right is asked for.
    page.obj<struct old_timeval32>(64) = {-1, 0};
    KT_EXPECT_EQ(t, call(79, page.user(64), 0), (long)-EINVAL);
    // Reading needs no right.
    KT_EXPECT_EQ(t, call(78, page.user(64), 0), 0l);
  }
  page.obj<struct timezone>(128) = {0, 0};
  KT_EXPECT_EQ(t, call(79, 0, page.user(128)), 0l);
}

// The coarse records are the coarse nanosecond clocks, normalised: a
// date just before a second makes the monotonic one carry a second from
// the real-to-monotonic offset, a date on a second does not.
static void t_coarse_records(struct ktest *t) {
  const s32 nsecs[] = {0, 999999999};
  for (s32 nsec : nsecs) {
    struct sec_nsec64 date = {1700000000, nsec};
    KT_ASSERT_EQ(t, do_settimeofday64(&date), 0);
    struct sec_nsec64 real, mono;
    unsigned long flags = arch_local_irq_save();
    ktime_get_coarse_real_ts64(&real);
    ktime_get_coarse_ts64(&mono);
    s64 real_ns = ktime_get_coarse_with_offset(TK_OFFS_REAL);
    s64 mono_ns = ktime_get_coarse_with_offset(TK_OFFS_BOOT) - ktime_mono_to_any(0, TK_OFFS_BOOT);
    arch_local_irq_restore(flags);
    KT_EXPECT_EQ(t, ts_ns(real), real_ns);
    KT_EXPECT_EQ(t, ts_ns(mono), mono_ns);
    KT_EXPECT_LT(t, (u32)real.tv_nsec, 1000000000u);
    KT_EXPECT_LT(t, (u32)mono.tv_nsec, 1000000000u);
  }
}

// The clocks against each other, and readers that never go backwards.
static void t_clock_relations(struct ktest *t) {
  struct sec_nsec64 date = {1700000000, 500000000};
  KT_ASSERT_EQ(t, do_settimeofday64(&date), 0);
  unsigned long flags = arch_local_irq_save();
  s64 mono = ktime_get(), real = ktime_get_real(), boot = ktime_get_boottime(), tai = ktime_get_clocktai();
  s64 coarse = ktime_get_coarse_with_offset(TK_OFFS_REAL);
  arch_local_irq_restore(flags);
  KT_EXPECT_GE(t, boot, mono);
  KT_EXPECT_GE(t, tai, real);
  KT_EXPECT_GE(t, real, ts_ns(date));
  KT_EXPECT_LE(t, coarse, real);
  KT_EXPECT_GE(t, coarse, real - 2 * TICK_NSEC - NSEC_PER_SEC / 10);
  // The offset is real minus monotonic time (read a moment apart here).
  s64 off = ktime_mono_to_any(1000, TK_OFFS_REAL) - 1000;
  KT_EXPECT_LE(t, off, real - mono);
  KT_EXPECT_GT(t, off, real - mono - NSEC_PER_MSEC);
  struct sec_nsec64 bt;
  getboottime64(&bt);
  KT_EXPECT_EQ(t, ts_ns(bt), ktime_mono_to_any(0, TK_OFFS_REAL) - ktime_mono_to_any(0, TK_OFFS_BOOT));
  struct sec_nsec64 ts;
  ktime_get_real_ts64(&ts);
  KT_EXPECT_EQ(t, ts.tv_sec, ktime_get_real_seconds());
  KT_EXPECT_LT(t, (u32)ts.tv_nsec, 1000000000u);
  KT_EXPECT_EQ(t, ktime_get_seconds(), ktime_get() / NSEC_PER_SEC);
  // The resolution of the counter in use: 1 ns for the TSC, a tick for jiffies.
  u32 res = ktime_get_resolution_ns();
  KT_EXPECT_TRUE(t, res <= 1 || res == TICK_NSEC);

  s64 last[6] = {};
  s64 now[6];
  int backwards = 0;
  unsigned long end = jiffies + 5;
  while (time_before(jiffies, end)) {
    struct sec_nsec64 a, b;
    ktime_get_ts64(&a);
    ktime_get_raw_ts64(&b);
    now[0] = ktime_get();
    now[1] = ktime_get_raw();
    now[2] = (s64)ktime_get_mono_fast_ns();
    now[3] = (s64)ktime_get_raw_fast_ns();
    now[4] = ts_ns(a);
    now[5] = ts_ns(b);
    for (int i = 0; i < 6; i++) {
      if (now[i] < last[i]) backwards++;
      last[i] = now[i];
    }
  }
  KT_EXPECT_EQ(t, backwards, 0);
}

namespace {
struct fast_reads {
  u64 before, inside;
};
void read_fast(void *arg) {
  auto *r = (struct fast_reads *)arg;
  r->inside = ktime_get_real_fast_ns();
}
}  // namespace

// The fast readers answer while the live record is being written (a reader
// of the sequence counter would wait for ever here), with a value from
// before the update.
static void t_fast_reader_inside_update(struct ktest *t) {
  struct fast_reads r;
  r.before = ktime_get_real_fast_ns();
  tk_test_in_write_section(read_fast, &r);
  KT_EXPECT_GE(t, r.inside, r.before);
  KT_EXPECT_LT(t, r.inside - r.before, (u64)NSEC_PER_SEC);
  KT_EXPECT_GE(t, ktime_get_boot_fast_ns(), ktime_get_mono_fast_ns());
  KT_EXPECT_NE(t, random_get_entropy_fallback(), 0ull);
}

namespace {
s64 persistent_sec;
void fake_persistent_clock(struct sec_nsec64 *ts) { *ts = {persistent_sec, 0}; }
}  // namespace

// A suspend while the persistent clock advances 100 s: real and boot time
// move on by 100 s, monotonic time does not.  A suspend first makes the
// previous offset between real time and the persistent clock about 5000 s,
// whatever suspended before: the measured suspend, whose offset is near 0,
// is then taken as it is (no drift correction), so its sleep is exactly the
// persistent clock's 100 s however long the set and the reads took.
static void t_suspend_resume(struct ktest *t) {
  auto saved = x86_platform.wallclock_read;
  x86_platform.wallclock_read = fake_persistent_clock;
  struct sec_nsec64 date = {1700000000, 0};
  KT_ASSERT_EQ(t, do_settimeofday64(&date), 0);
  persistent_sec = 1700000000 - 5000;
  unsigned long flags = arch_local_irq_save();
  KT_EXPECT_EQ(t, tk_suspend(), 0);
  tk_resume();
  arch_local_irq_restore(flags);
  KT_ASSERT_EQ(t, do_settimeofday64(&date), 0);
  persistent_sec = 1700000000;
  flags = arch_local_irq_save();
  s64 mono0 = ktime_get(), real0 = ktime_get_real(), boot0 = ktime_get_boottime();
  s64 off_real0 = ktime_mono_to_any(0, TK_OFFS_REAL), off_boot0 = ktime_mono_to_any(0, TK_OFFS_BOOT);
  KT_EXPECT_EQ(t, tk_suspend(), 0);
  bool suspended = tk_test_is_suspended();
  u64 fast = ktime_get_mono_fast_ns();
  persistent_sec += 100;
  tk_resume();
  s64 mono1 = ktime_get(), real1 = ktime_get_real(), boot1 = ktime_get_boottime();
  s64 off_real1 = ktime_mono_to_any(0, TK_OFFS_REAL), off_boot1 = ktime_mono_to_any(0, TK_OFFS_BOOT);
  arch_local_irq_restore(flags);
  x86_platform.wallclock_read = saved;
  KT_EXPECT_TRUE(t, suspended);
  KT_EXPECT_FALSE(t, tk_test_is_suspended());
  KT_EXPECT_GE(t, (s64)fast, mono0);
  KT_EXPECT_LT(t, mono1 - mono0, NSEC_PER_SEC);
  KT_EXPECT_EQ(t, off_real1 - off_real0, 100 * NSEC_PER_SEC);
  KT_EXPECT_EQ(t, off_boot1 - off_boot0, 100 * NSEC_PER_SEC);
  KT_EXPECT_GE(t, real1 - real0, 100 * NSEC_PER_SEC);
  KT_EXPECT_LT(t, real1 - real0, 101 * NSEC_PER_SEC);
  KT_EXPECT_GE(t, boot1 - boot0, 100 * NSEC_PER_SEC);
  KT_EXPECT_LT(t, boot1 - boot0, 101 * NSEC_PER_SEC);
  KT_EXPECT_TRUE(t, battery_clock_present);
  // The tick runs again.
  unsigned long j = jiffies;
  unsigned long end_tsc_loops = 0;
  while (jiffies == j && ++end_tsc_loops < 200000000ul) __asm__ __volatile__("pause");
  KT_EXPECT_NE(t, jiffies, j);
}

// A persistent clock of whole seconds: a suspend whose offset to real
// time is within 2 s of the previous one (here 1.5 s less) takes that
// difference into the suspend time, so the sleep counts 101.5 s.
static void t_suspend_offset_follows_previous(struct ktest *t) {
  auto saved = x86_platform.wallclock_read;
  x86_platform.wallclock_read = fake_persistent_clock;
  // A first suspend 1000 s apart sets the previous offset; no time passes.
  struct sec_nsec64 date = {1700000000, 0};
  KT_ASSERT_EQ(t, do_settimeofday64(&date), 0);
  persistent_sec = 1700000000 - 1000;
  unsigned long flags = arch_local_irq_save();
  KT_EXPECT_EQ(t, tk_suspend(), 0);
  tk_resume();
  arch_local_irq_restore(flags);
  // The second one is 998.5 s apart.
  date = {1700000000, 500000000};
  KT_ASSERT_EQ(t, do_settimeofday64(&date), 0);
  persistent_sec = 1700000000 - 998;
  flags = arch_local_irq_save();
  s64 real0 = ktime_get_real();
  KT_EXPECT_EQ(t, tk_suspend(), 0);
  persistent_sec += 100;
  tk_resume();
  s64 real1 = ktime_get_real();
  arch_local_irq_restore(flags);
  x86_platform.wallclock_read = saved;
  KT_EXPECT_GE(t, real1 - real0, 101 * NSEC_PER_SEC);
  KT_EXPECT_LT(t, real1 - real0, 102 * NSEC_PER_SEC);
}

// One counter read converted to real and raw time.
static void t_snapshot(struct ktest *t) {
  struct time_snapshot snap;
  s64 real0 = ktime_get_real(), raw0 = ktime_get_raw();
  ktime_get_snapshot(&snap);
  s64 real1 = ktime_get_real(), raw1 = ktime_get_raw();
  KT_EXPECT_GE(t, snap.real, real0);
  KT_EXPECT_LE(t, snap.real, real1);
  KT_EXPECT_GE(t, snap.raw, raw0);
  KT_EXPECT_LE(t, snap.raw, raw1);
  u32 seq;
  u8 src;
  s32 tai;
  tk_test_counters(&seq, &src, &tai);
  KT_EXPECT_EQ(t, snap.clock_set_seq, seq);
  KT_EXPECT_EQ(t, snap.source_change_seq, src);
}

namespace {
struct device_clock {
  struct clocksource *source;
  s64 behind;  // cycles before the current counter value
};
int device_read(s64 *device, struct counter_value *cv, void *ctx) {
  auto *d = (struct device_clock *)ctx;
  *device = 42;
  cv->source = d->source;
  cv->cycles = d->source->read(d->source) - (u64)d->behind;
  return 0;
}
}  // namespace

// A device clock against system time: in the current interval, from the
// history before it, and with the wrong clocksource.
static void t_crosststamp(struct ktest *t) {
  struct device_clock d = {tk_clocksource(), 0};
  struct device_crosststamp x;
  s64 real0 = ktime_get_real();
  KT_EXPECT_EQ(t, get_device_system_crosststamp(device_read, &d, nullptr, &x), 0);
  KT_EXPECT_EQ(t, x.device, 42ll);
  KT_EXPECT_GE(t, x.real_ns, real0);
  KT_EXPECT_LE(t, x.real_ns, ktime_get_real());

  // Cycles from before the last accumulation need a history that covers them.
  struct time_snapshot history;
  ktime_get_snapshot(&history);
  unsigned long j = jiffies;
  while (jiffies - j < 3) __asm__ __volatile__("pause");
  d.behind = (s64)(d.source->read(d.source) - history.cycles) / 2;
  KT_EXPECT_EQ(t, get_device_system_crosststamp(device_read, &d, nullptr, &x), -EINVAL);
  KT_EXPECT_EQ(t, get_device_system_crosststamp(device_read, &d, &history, &x), 0);
  KT_EXPECT_GT(t, x.real_ns, history.real);
  KT_EXPECT_GT(t, x.raw_ns, history.raw);
  KT_EXPECT_LT(t, x.real_ns, ktime_get_real());
  struct time_snapshot stale = history;
  stale.source_change_seq++;
  KT_EXPECT_EQ(t, get_device_system_crosststamp(device_read, &d, &stale, &x), -EINVAL);

  d.source = &clocksource_jiffies;
  KT_EXPECT_EQ(t, get_device_system_crosststamp(device_read, &d, &history, &x), -ENODEV);
}

// Counter values strictly inside an interval, also when the counter
// wrapped inside it (a 32-bit counter); values outside are not.
static void t_cycle_between(struct ktest *t) {
  static const struct {
    u64 before, test, after;
    bool inside;
  } cases[] = {
      {10, 15, 20, true},
      {10, 10, 20, false},
      {10, 20, 20, false},
      {10, 25, 20, false},
      {10, 5, 20, false},
      {0xfffffff0, 0xfffffff8, 0x10, true},
      {0xfffffff0, 0x8, 0x10, true},
      {0xfffffff0, 0x20, 0x10, false},
      {0xfffffff0, 0x80000000, 0x10, false},
      {0xfffffff0, 0xfffffff0, 0x10, false},
      {7, 7, 7, false},
  };
  for (const auto &c : cases) {
    bool inside = tk_test_cycle_between(c.before, c.test, c.after);
    if (inside != c.inside) ktest_note("%llx < %llx < %llx", c.before, c.test, c.after);
    KT_EXPECT_EQ(t, inside, c.inside);
  }
}

// A history from long ago across a clock setting: the real-time
// correction follows the raw one scaled by the two multipliers, without the
// product overflowing.
static void t_crosststamp_old_history(struct ktest *t) {
  struct device_clock d = {tk_clocksource(), 0};
  struct device_crosststamp x;
  struct time_snapshot history;
  ktime_get_snapshot(&history);
  unsigned long j = jiffies;
  while (jiffies - j < 3) __asm__ __volatile__("pause");
  d.behind = (s64)(d.source->read(d.source) - history.cycles) / 2;
  // Some 28 hours before, and a clock setting since.
  constexpr s64 long_ago = 100000ll * NSEC_PER_SEC;
  history.raw -= long_ago;
  history.real -= long_ago;
  history.clock_set_seq++;
  KT_EXPECT_EQ(t, get_device_system_crosststamp(device_read, &d, &history, &x), 0);
  struct time_snapshot now;
  ktime_get_snapshot(&now);
  // Real minus raw barely moves over the interval; an overflowed product
  // would move it by hours.
  s64 moved = (x.real_ns - x.raw_ns) - (now.real - now.raw);
  if (moved < 0) moved = -moved;
  KT_EXPECT_LT(t, moved, 100ll * NSEC_PER_SEC);
}

static const struct ktest_case timekeeping_cases[] = {
    KTEST_CASE(t_first_zone_warps_once),  KTEST_CASE(t_settimeofday_limits), KTEST_CASE(t_time_calls),
    KTEST_CASE(t_clock_relations),        KTEST_CASE(t_fast_reader_inside_update),
    KTEST_CASE(t_suspend_resume),         KTEST_CASE(t_snapshot),            KTEST_CASE(t_crosststamp),
    KTEST_CASE(t_crosststamp_old_history), KTEST_CASE(t_cycle_between),
    KTEST_CASE(t_suspend_offset_follows_previous),
    KTEST_CASE(t_coarse_records),
};
KTEST_SUITE(timekeeping, timekeeping_cases);
KTEST_TIMING(timekeeping);
