// The clock discipline through adjtimex: validation and rights, the
// frequency clamp and its reporting unit, the TAI offset, a PLL phase
// offset, an inserted leap second seen through timekeeping, adjtime()
// slewing at 500 µs per second, and the copy to the battery clock.
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/rtc.h"
#include "nolvo/sched/task.h"
#include "nolvo/timekeeping.h"
#include "nolvo/timer.h"
#include "nolvo/timex.h"
#include "../timekeeping_internal.h"
#include "time_test_util.h"

using namespace time_test;

namespace {

constexpr int cap_sys_time = 25;

struct without_sys_time {
  const struct cred *saved;
  struct cred copy;
  without_sys_time() : saved(current_task->subjective_cred), copy(*saved) {
    copy.caps_effective &= ~(1ull << cap_sys_time);
    current_task->subjective_cred = &copy;
  }
  ~without_sys_time() { current_task->subjective_cred = saved; }
};

int adj(unsigned modes, struct timex_record *t) {
  t->modes = modes;
  return adjtimex_common(t);
}

int adj(unsigned modes) {
  struct timex_record t = {};
  return adj(modes, &t);
}

// Back to an unsynchronised clock with no corrections.
void ntp_restore() {
  struct timex_record t = {};
  t.status = STA_UNSYNC;
  t.tick = 10000;
  t.maxerror = 16000000;
  t.constant = 0;
  adj(MOD_STATUS | MOD_FREQUENCY | MOD_TICK | MOD_MAXERROR | MOD_TAI, &t);
  t = {};
  t.offset = 0;
  adj(MOD_ADJTIME | MOD_OFFSET, &t);
}

}  // namespace

static void t_validation(struct ktest *t) {
  struct timex_record x = {};
  {
    without_sys_time no;
    // Reading needs no right and returns the state.
    KT_EXPECT_EQ(t, adj(0, &x), TIME_ERROR);
    KT_EXPECT_EQ(t, x.tick, 10000ll);
    KT_EXPECT_EQ(t, x.tolerance, 32768000ll);
    KT_EXPECT_TRUE(t, (x.status & STA_UNSYNC) != 0);
    KT_EXPECT_EQ(t, adj(MOD_MAXERROR), -EPERM);
    KT_EXPECT_EQ(t, adj(MOD_ADJTIME | MOD_OFFSET), -EPERM);
    KT_EXPECT_GE(t, adj(MOD_ADJTIME | MOD_OFFSET | MOD_ADJTIME_READONLY), 0);
  }
  KT_EXPECT_EQ(t, adj(MOD_ADJTIME), -EINVAL);
  static const struct {
    s64 tick;
    int result;
  } ticks[] = {{8999, -EINVAL}, {11001, -EINVAL}, {9000, TIME_ERROR}, {11000, TIME_ERROR}, {10000, TIME_ERROR}};
  for (auto &c : ticks) {
    x = {};
    x.tick = c.tick;
    KT_EXPECT_EQ(t, adj(MOD_TICK, &x), c.result);
    KT_EXPECT_EQ(t, (adj(0, &x), x.tick), c.result < 0 ? 10000ll : c.tick);
  }
  x = {};
  x.time_usec = 1000000;
  KT_EXPECT_EQ(t, adj(MOD_SETOFFSET, &x), -EINVAL);
  x.time_usec = -1;
  KT_EXPECT_EQ(t, adj(MOD_SETOFFSET | MOD_NANO, &x), -EINVAL);
  adj(MOD_MICRO);
}

static void t_frequency_and_tai(struct ktest *t) {
  static const struct {
    s64 in, out;
  } freqs[] = {{65536000, 32768000}, {-65536000, -32768000}, {0x7fffffffffffll, 32768000}, {65536, 65536}, {0, 0}};
  struct timex_record x = {};
  for (auto &c : freqs) {
    x = {};
    x.freq = c.in;
    adj(MOD_FREQUENCY, &x);
    KT_EXPECT_EQ(t, x.freq, c.out);
  }
  x = {};
  x.constant = 100001;
  adj(MOD_TAI, &x);
  KT_EXPECT_EQ(t, x.tai, 0);
  x.constant = 37;
  adj(MOD_TAI, &x);
  KT_EXPECT_EQ(t, x.tai, 37);
  s64 diff = ktime_get_clocktai() - ktime_get_real();
  KT_EXPECT_TRUE(t, diff > 36 * NSEC_PER_SEC && diff <= 37 * NSEC_PER_SEC);
  ntp_restore();
  KT_EXPECT_LT(t, ktime_get_clocktai() - ktime_get_real(), (s64)NSEC_PER_SEC);
}

static void t_pll_offset(struct ktest *t) {
  struct timex_record x = {};
  x.status = STA_PLL;
  x.maxerror = 0;
  adj(MOD_STATUS | MOD_MAXERROR, &x);
  x = {};
  x.offset = -500;  // µs
  adj(MOD_OFFSET, &x);
  KT_EXPECT_TRUE(t, x.offset < 0 && x.offset >= -500);
  KT_EXPECT_TRUE(t, (x.status & (STA_PLL | STA_UNSYNC)) == STA_PLL);
  // Clearing the loop cancels a pending leap second.
  x = {};
  x.status = STA_PLL | STA_INS;
  adj(MOD_STATUS, &x);
  x.status = 0;
  KT_EXPECT_EQ(t, adj(MOD_STATUS, &x), TIME_OK);
  KT_EXPECT_EQ(t, x.status, 0);
  KT_EXPECT_EQ(t, ntp_next_leap_time(), TIME_NEVER);
  ntp_restore();
  struct sec_nsec64 now;
  ktime_get_real_ts64(&now);
  do_settimeofday64(&now);  // clears the remaining phase offset
}

// 23:59:57 UTC with STA_INS: 23:59:59 comes twice, the second time shown
// as 23:59:60 with TIME_OOP; then TIME_WAIT, and TIME_OK once cleared.
// Each of the two 23:59:59 seconds must be seen by a poll every 20 ms; a
// loaded host can stall the guest across one of them, so the insertion is
// run again (up to three times) until both were seen.  An insertion that
// goes wrong is never seen right.
static void t_leap_second_insert(struct ktest *t) {
  const s64 midnight = 1800000000ll - 1800000000ll % 86400 + 86400;
  static capture cap;  // as large as the kernel stack itself
  int ins_at_59 = 0, oop_at_59 = 0, seen_wait = 0;
  for (int attempt = 0; attempt < 3 && !(ins_at_59 && oop_at_59 && seen_wait); attempt++) {
    if (attempt) {
      ktest_note("attempt %d: insert at 23:59:59 seen %d, 23:59:60 seen %d, wait seen %d", attempt, ins_at_59,
                 oop_at_59, seen_wait);
      ntp_restore();
    }
    ins_at_59 = oop_at_59 = seen_wait = 0;
    struct sec_nsec64 start = {midnight - 3, 0};
    KT_ASSERT_EQ(t, do_settimeofday64(&start), 0);
    struct timex_record x = {};
    x.status = STA_INS;
    x.maxerror = 0;
    adj(MOD_STATUS | MOD_MAXERROR, &x);
    cap.start();
    unsigned long end = jiffies + 8 * HZ;
    while (time_before(jiffies, end) && !seen_wait) {
      // Refreshed like a daemon would: a clock change elsewhere resets it.
      x = {};
      x.status = STA_INS;
      x.maxerror = 0;
      int r = adj(MOD_STATUS | MOD_MAXERROR, &x);
      s64 real = ktime_get_real_seconds();
      if (r == TIME_INS && real == midnight - 1) ins_at_59++;
      if (r == TIME_OOP) {
        oop_at_59 += real == midnight - 1;
        KT_EXPECT_EQ(t, x.time_sec, midnight - 1);
        KT_EXPECT_EQ(t, x.tai, 1);
      }
      if (r == TIME_WAIT) seen_wait = 1;
      msleep(20);
    }
    cap.stop();
  }
  KT_EXPECT_GT(t, ins_at_59, 0);
  KT_EXPECT_GT(t, oop_at_59, 0);
  KT_EXPECT_EQ(t, seen_wait, 1);
  KT_EXPECT_TRUE(t, cap.has("Clock: inserting leap second 23:59:60 UTC\n"));
  s32 tai = 0;
  u32 set_seq;
  u8 source_seq;
  tk_test_counters(&set_seq, &source_seq, &tai);
  KT_EXPECT_EQ(t, tai, 1);
  struct timex_record x = {};
  x.status = 0;
  x.maxerror = 0;
  adj(MOD_STATUS | MOD_MAXERROR, &x);
  unsigned long end = jiffies + 3 * HZ;
  int r;
  while ((r = adj(0)) == TIME_WAIT && time_before(jiffies, end)) msleep(50);
  KT_EXPECT_EQ(t, r, TIME_OK);
  ntp_restore();
}

// adjtime(): 2000 µs slews away in 500 µs steps, one a second, and the
// real-time clock gains the 2 ms against the raw clock.
static void t_adjtime_slew(struct ktest *t) {
  struct timex_record x = {};
  x.offset = 2000;
  KT_ASSERT_GE(t, adj(MOD_ADJTIME | MOD_OFFSET, &x), 0);
  s64 gain0 = ktime_get_real() - ktime_get_raw();
  s64 prev = 2000;
  bool steps_ok = true;
  unsigned long end = jiffies + 7 * HZ;
  while (prev && time_before(jiffies, end)) {
    x = {};
    adj(MOD_ADJTIME | MOD_OFFSET | MOD_ADJTIME_READONLY, &x);
    if (x.offset > prev || x.offset % 500) steps_ok = false;
    prev = x.offset;
    msleep(50);
  }
  KT_EXPECT_TRUE(t, steps_ok);
  KT_EXPECT_EQ(t, prev, 0ll);
  msleep(1100);  // the last second's share is applied
  s64 gained = ktime_get_real() - ktime_get_raw() - gain0;
  KT_EXPECT_TRUE(t, gained > 1500000 && gained < 2500000);
}

// Once synchronised, the time is copied to the CMOS clock at the next
// half second (and every 11 minutes after).
static void t_battery_clock_write(struct ktest *t) {
  const s64 when = mktime64(2031, 5, 6, 7, 8, 9);
  struct cmos_fields f = {};
  // The copy waits for a moment near a whole second, tried once a second
  // by a timer of tick resolution.  A loaded host can make it miss a few,
  // and where the second falls against the tick (chosen by when the clock
  // was set) decides how late the timer runs: a round that saw no copy in
  // 8 s sets the clock again a little later (up to four rounds).
  for (int round = 0; round < 4 && f.year != 0x31; round++) {
    if (round) {
      ktest_note("round %d: no copy yet", round);
      msleep(30 + 20 * round);
    }
    struct sec_nsec64 start = {when, 0};
    KT_ASSERT_EQ(t, do_settimeofday64(&start), 0);
    struct timex_record x = {};
    x.status = 0;
    x.maxerror = 0;
    adj(MOD_STATUS | MOD_MAXERROR, &x);
    unsigned long end = jiffies + 8 * HZ;
    do {
      msleep(100);
      cmos_read_fields(&f);
    } while (time_before(jiffies, end) && f.year != 0x31);
  }
  KT_EXPECT_EQ(t, f.year, 0x31);
  KT_EXPECT_EQ(t, f.mon, 0x05);
  KT_EXPECT_EQ(t, f.day, 0x06);
  s64 cmos = cmos_fields_to_seconds(&f);
  KT_EXPECT_GE(t, cmos, when);
  KT_EXPECT_LE(t, cmos, ktime_get_real_seconds() + 1);
  ntp_restore();
}

// The battery-clock case runs first: once written, the clock's next copy is
// 11 minutes away.
static const struct ktest_case ntp_cases[] = {
    KTEST_CASE(t_battery_clock_write), KTEST_CASE(t_validation),         KTEST_CASE(t_frequency_and_tai), KTEST_CASE(t_pll_offset),
    KTEST_CASE(t_leap_second_insert), KTEST_CASE(t_adjtime_slew),
};
KTEST_SUITE(ntp, ntp_cases);
// The slew and the battery-clock copy are measured against the emulated clocks.
KTEST_TIMING(ntp);
