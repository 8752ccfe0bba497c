// Tests of the rate limiter: windows, bursts, the suppression report.
// The tick does not run, so the cases move `jiffies` by hand.
#include "nolvo/ktest.h"
#include "nolvo/spinlock.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/console.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk.h"
#include "nolvo/ratelimit.h"
#include "nolvo/string.h"

extern int console_loglevel;

namespace {

// ---- console capture ----

char capture_buf[512];
struct ktest_capture capture;
#define capture_len (capture.len)

void capture_start() { ktest_capture_begin(&capture, capture_buf, sizeof(capture_buf)); }
void capture_stop() { ktest_capture_end(&capture); }

// Keeps the tick counter as it was around a case that moves it.
// The tick is stopped meanwhile (interrupts off), so only the case moves it.
class saved_jiffies {
public:
  saved_jiffies() : flags_(arch_local_irq_save()), saved_(READ_ONCE(jiffies_64)) {}
  ~saved_jiffies() {
    barrier();
    WRITE_ONCE(jiffies_64, saved_);
    arch_local_irq_restore(flags_);
  }

private:
  unsigned long flags_;
  u64 saved_;
};

constexpr const char site[] = "rl_site";

// Calls the limiter n times; returns how many calls were allowed.
int allowed_of(struct ratelimit_record *rs, int n) {
  int ok = 0;
  for (int i = 0; i < n; i++) ok += ___ratelimit(rs, site);
  return ok;
}

// ---- cases ----

void t_jiffies_start(struct ktest *t) {
  // The counter starts 300 seconds before its low word wraps.
  KT_EXPECT_EQ(t, INITIAL_JIFFIES, 0xffff8ad0UL);
  KT_EXPECT_EQ(t, (unsigned long)(READ_ONCE(jiffies_64) >> 32), 0UL);
  KT_EXPECT_EQ(t, jiffies, (unsigned long)READ_ONCE(jiffies_64));

  // `jiffies` is the low word of `jiffies_64`.
  saved_jiffies keep;
  WRITE_ONCE(jiffies_64, 0x123456789abcdef0ULL);
  barrier();
  KT_EXPECT_EQ(t, jiffies, 0x9abcdef0UL);
  jiffies = 7;
  barrier();
  KT_EXPECT_EQ(t, READ_ONCE(jiffies_64), 0x1234567800000007ULL);
}

void t_time_compare(struct ktest *t) {
  struct cmp_case {
    unsigned long a, b;
    bool after, after_eq;
  };
  static const cmp_case cases[] = {
      {2, 1, true, true},
      {1, 1, false, true},
      {1, 2, false, false},
      {5, 0xfffffff0UL, true, true},             // a is later: the counter wrapped
      {0xfffffff0UL, 5, false, false},
      {0x7fffffffUL, 0, true, true},             // the largest distance still seen as later
      {0x80000001UL, 0, false, false},           // more than half the range on reads as earlier
  };
  for (const cmp_case &c : cases) {
    bool ok = KT_EXPECT_EQ(t, time_after(c.a, c.b), c.after);
    ok &= KT_EXPECT_EQ(t, time_before(c.b, c.a), c.after);
    ok &= KT_EXPECT_EQ(t, time_after_eq(c.a, c.b), c.after_eq);
    ok &= KT_EXPECT_EQ(t, time_before_eq(c.b, c.a), c.after_eq);
    if (!ok) ktest_note("a=%#lx b=%#lx", c.a, c.b);
  }
  KT_EXPECT_TRUE(t, time_in_range(0, 0xfffffffeUL, 2));
  KT_EXPECT_TRUE(t, time_in_range(2, 0xfffffffeUL, 2));
  KT_EXPECT_FALSE(t, time_in_range_open(2, 0xfffffffeUL, 2));
  // 64-bit values do not wrap where the low word does.
  KT_EXPECT_FALSE(t, time_after64(1, 0xffffffffULL));
  KT_EXPECT_TRUE(t, time_after64(0x100000001ULL, 0xffffffffULL));
}

// Five seconds, ten per window: the eleventh call in a second is refused and
// reported when the next window starts.
void t_burst_and_report(struct ktest *t) {
  saved_jiffies keep;
  DEFINE_RATELIMIT_RECORD(rs, 5 * HZ, 10);
  const unsigned long start = 1000;
  jiffies = start;
  int ok = 0;
  for (int i = 0; i < 11; i++) {
    jiffies = start + (unsigned long)i * (HZ / 11);   // all within the first second
    ok += ___ratelimit(&rs, site);
  }
  KT_EXPECT_EQ(t, ok, 10);
  KT_EXPECT_EQ(t, rs.printed, 10);
  KT_EXPECT_EQ(t, rs.missed, 1);
  KT_EXPECT_EQ(t, rs.begin, start);

  // The last tick of the window still belongs to it.
  jiffies = start + 5 * HZ;
  capture_start();
  KT_EXPECT_EQ(t, ___ratelimit(&rs, site), 0);
  printk_pending_work();
  capture_stop();
  KT_EXPECT_EQ(t, capture_len, 0u);
  KT_EXPECT_EQ(t, rs.missed, 2);

  // One tick later the window has ended: report, then allow.  The report
  // is stored and left to the printing work (the caller may hold locks a
  // console takes): nothing reaches the console until that work runs.
  jiffies = start + 5 * HZ + 1;
  capture_start();
  KT_EXPECT_EQ(t, ___ratelimit(&rs, site), 1);
  KT_EXPECT_EQ(t, capture_len, 0u);
  printk_pending_work();
  capture_stop();
  KT_EXPECT_STREQ(t, capture_buf, "rl_site: 2 callbacks suppressed\n");
  KT_EXPECT_EQ(t, rs.missed, 0);
  KT_EXPECT_EQ(t, rs.printed, 1);
  KT_EXPECT_EQ(t, rs.begin, start + 5 * HZ + 1);

  // A window that ends with nothing refused reports nothing.
  jiffies = start + 20 * HZ;
  capture_start();
  KT_EXPECT_EQ(t, allowed_of(&rs, 3), 3);
  printk_pending_work();
  capture_stop();
  KT_EXPECT_EQ(t, capture_len, 0u);
}

// The report is a warning: a console that shows warnings shows it, one that
// shows only errors and worse does not.
void t_report_level(struct ktest *t) {
  saved_jiffies keep;
  const int saved_level = console_loglevel;
  struct level_case {
    int console_level;
    bool shown;
  };
  static const level_case cases[] = {{LOGLEVEL_WARNING + 1, true}, {LOGLEVEL_WARNING, false}};
  for (const level_case &c : cases) {
    DEFINE_RATELIMIT_RECORD(rs, 10, 1);
    jiffies = 500;
    KT_EXPECT_EQ(t, allowed_of(&rs, 2), 1);
    jiffies = 511;
    console_loglevel = c.console_level;
    capture_start();
    KT_EXPECT_EQ(t, ___ratelimit(&rs, site), 1);
    printk_pending_work();
    console_loglevel = saved_level;
    capture_stop();
    KT_EXPECT_EQ(t, capture_len != 0, c.shown);
    KT_EXPECT_EQ(t, rs.missed, 0);
  }
}

// Windows keep working across the wrap of the 32-bit counter.
void t_window_across_wrap(struct ktest *t) {
  saved_jiffies keep;
  DEFINE_RATELIMIT_RECORD(rs, 100, 2);
  jiffies = 0xffffffc0UL;                   // 64 ticks before the wrap
  KT_EXPECT_EQ(t, allowed_of(&rs, 3), 2);
  jiffies = 0xffffffc0UL + 100;             // 36 after the wrap: last tick of the window
  KT_EXPECT_EQ(t, allowed_of(&rs, 1), 0);
  jiffies = 0xffffffc0UL + 101;
  capture_start();
  KT_EXPECT_EQ(t, allowed_of(&rs, 3), 2);
  printk_pending_work();
  capture_stop();
  KT_EXPECT_STREQ(t, capture_buf, "rl_site: 2 callbacks suppressed\n");
  KT_EXPECT_EQ(t, rs.begin, 0xffffffc0UL + 101);
}

// Records that do not limit, that allow nothing, or that leave the report to
// their owner.
void t_special_records(struct ktest *t) {
  saved_jiffies keep;
  jiffies = 4000;

  // Interval 0: everything proceeds and the record is not touched.
  DEFINE_RATELIMIT_RECORD(open, 0, 1);
  KT_EXPECT_EQ(t, allowed_of(&open, 50), 50);
  KT_EXPECT_EQ(t, open.printed, 0);
  KT_EXPECT_EQ(t, open.missed, 0);
  KT_EXPECT_EQ(t, open.begin, 0UL);

  // Burst 0: nothing proceeds, in any window.
  DEFINE_RATELIMIT_RECORD(closed, HZ, 0);
  KT_EXPECT_EQ(t, allowed_of(&closed, 5), 0);
  jiffies += 2 * HZ;
  capture_start();
  KT_EXPECT_EQ(t, allowed_of(&closed, 5), 0);
  printk_pending_work();
  capture_stop();
  KT_EXPECT_STREQ(t, capture_buf, "rl_site: 5 callbacks suppressed\n");
  KT_EXPECT_EQ(t, closed.missed, 5);

  // Report left to the owner: no message, and the refused count runs on
  // across windows.
  struct ratelimit_record quiet = RATELIMIT_RECORD_INIT_FLAGS(HZ, 1, RATELIMIT_MSG_ON_RELEASE);
  capture_start();
  for (int w = 0; w < 3; w++) {
    KT_EXPECT_EQ(t, allowed_of(&quiet, 4), 1);
    jiffies += HZ + 1;
  }
  printk_pending_work();
  capture_stop();
  KT_EXPECT_EQ(t, capture_len, 0u);
  KT_EXPECT_EQ(t, quiet.missed, 9);
  KT_EXPECT_EQ(t, quiet.printed, 1);
}

// A record whose window has not started takes the current tick as its start.
void t_window_starts_on_first_use(struct ktest *t) {
  saved_jiffies keep;
  struct ratelimit_record rs;
  ratelimit_record_init(&rs, 50, 1);
  KT_EXPECT_EQ(t, rs.begin, 0UL);
  jiffies = 123456;
  KT_EXPECT_EQ(t, ___ratelimit(&rs, site), 1);
  KT_EXPECT_EQ(t, rs.begin, 123456UL);
  // The window runs from the first use: 50 ticks on it is still open.
  jiffies = 123456 + 50;
  KT_EXPECT_EQ(t, ___ratelimit(&rs, site), 0);
}

const struct ktest_case ratelimit_cases[] = {
    KTEST_CASE(t_jiffies_start),
    KTEST_CASE(t_time_compare),
    KTEST_CASE(t_burst_and_report),
    KTEST_CASE(t_report_level),
    KTEST_CASE(t_window_across_wrap),
    KTEST_CASE(t_special_records),
    KTEST_CASE(t_window_starts_on_first_use),
};

} // namespace

KTEST_SUITE(ratelimit, ratelimit_cases);
