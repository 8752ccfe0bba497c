// Time units: the tick conversions at their rounding and saturation edges,
// seconds and nanoseconds, the calendar conversion, the copies of time
// records to and from user memory, and the counter helpers.
#include "nolvo/kernel.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/spinlock.h"
#include "nolvo/time.h"
#include "nolvo/timecounter.h"

// Milliseconds and microseconds round up and saturate; nanoseconds truncate.
static void t_tick_conversions(struct ktest *t) {
  // A tick is 10 ms, so 11 ms needs a second tick. 0x7fffffff ms is 214748364.7 ticks and rounds
  // up to 214748365; from 0x80000000, where the top bit is set, the result is the ceiling
  // 0x3ffffffe.
  static const struct {
    unsigned int ms;
    unsigned long ticks;
  } ms_cases[] = {{0, 0}, {1, 1}, {10, 1}, {11, 2}, {0x7fffffff, 214748365}, {0x80000000u, 0x3ffffffe},
                  {0xffffffffu, 0x3ffffffe}};
  for (const auto &c : ms_cases)
    if (__msecs_to_jiffies(c.ms) != c.ticks) KT_FAIL(t, "%u ms: %lu ticks", c.ms, __msecs_to_jiffies(c.ms));
  // 4294947296 us is 429494.73 ticks and still rounds up to 429495; one microsecond more jumps to
  // the ceiling.
  static const struct {
    unsigned int us;
    unsigned long ticks;
  } us_cases[] = {{0, 0}, {1, 1}, {10000, 1}, {10001, 2}, {4294947296u, 429495}, {4294947297u, 0x3ffffffe}};
  for (const auto &c : us_cases)
    if (__usecs_to_jiffies(c.us) != c.ticks) KT_FAIL(t, "%u us: %lu ticks", c.us, __usecs_to_jiffies(c.us));
  // The ceiling here is 1073741800 ticks, a whole 10737418 s at 100 ticks a second, and not
  // 0x3ffffffe. The case one nanosecond below it reaches the same value by rounding up, and a
  // negative second count lands there too.
  static const struct {
    s64 sec;
    s32 nsec;
    unsigned long ticks;
  } ts_cases[] = {{0, 0, 0}, {0, 1, 1}, {1, 0, 100}, {0, 10000000, 1}, {0, 10000001, 2}, {10737417, 999999999, 1073741800},
                  {10737418, 0, 1073741800}, {-1, 0, 1073741800}};
  for (const auto &c : ts_cases) {
    struct sec_nsec64 ts = {c.sec, c.nsec};
    if (timespec64_to_jiffies(&ts) != c.ticks)
      KT_FAIL(t, "{%lld, %d}: %lu ticks", c.sec, c.nsec, timespec64_to_jiffies(&ts));
  }
  // One nanosecond short of two ticks still counts as one: these conversions drop the remainder
  // where the millisecond ones round up.
  KT_EXPECT_EQ(t, nsecs_to_jiffies(19999999), 1ul);
  KT_EXPECT_EQ(t, nsecs_to_jiffies64(20000000), 2ull);
  KT_EXPECT_EQ(t, nsec_to_user_ticks(9999999), 0ull);
  // The product is cut to 32 bits: 0x20000000 * 10 is 0x140000000, which leaves 0x40000000. The
  // 64-bit variant below keeps the whole product.
  KT_EXPECT_EQ(t, jiffies_to_msecs(0x20000000), 0x40000000u);
  KT_EXPECT_EQ(t, jiffies_to_msecs(0x80000000ul), 0u);  // modulo 2^32
  KT_EXPECT_EQ(t, jiffies_to_usecs(3), 30000u);
  KT_EXPECT_EQ(t, jiffies64_to_nsecs(3), 30000000ull);
  KT_EXPECT_EQ(t, jiffies64_to_msecs(1ull << 33), 10ull << 33);
  // User ticks and kernel ticks have the same length here, so the values pass through unchanged,
  // sign included.
  KT_EXPECT_EQ(t, jiffies_to_clock_t(-5), -5l);
  KT_EXPECT_EQ(t, clock_t_to_jiffies(77), 77ul);
  KT_EXPECT_EQ(t, jiffies_64_to_clock_t(1ull << 40), 1ull << 40);
  struct sec_nsec64 ts;
  jiffies_to_timespec64(250, &ts);
  KT_EXPECT_EQ(t, ts.tv_sec, 2ll);
  KT_EXPECT_EQ(t, ts.tv_nsec, 500000000);
}

// The tick counter starts 30,000 ticks before its low word wraps.
static void t_jiffies_start(struct ktest *t) {
  KT_EXPECT_EQ(t, INITIAL_JIFFIES, 0xffff8ad0ul);
  KT_EXPECT_EQ(t, (u32)(INITIAL_JIFFIES + 30000), 0u);
  unsigned long flags;
  // The equality checks need a counter that stands still; with interrupts off, this CPU takes no
  // tick between the reads.
  local_irq_save(flags);
  u64 j64 = get_jiffies_64();
  KT_EXPECT_EQ(t, j64, jiffies_64);
  KT_EXPECT_EQ(t, (u32)j64, (u32)jiffies);
  local_irq_restore(flags);
  // This holds after the low word has wrapped too, because the 64-bit counter carries into its
  // high word.
  KT_EXPECT_GE(t, j64, (u64)INITIAL_JIFFIES);
}

// Splitting nanoseconds, normalising, saturating sums.
static void t_seconds_and_nanoseconds(struct ktest *t) {
  // Seconds round towards minus infinity so that the nanoseconds stay within 0 to 999999999: -1.5
  // s is -2 s plus 500000000 ns.
  static const struct {
    s64 ns;
    s64 sec;
    s32 nsec;
  } cases[] = {{0, 0, 0}, {-1, -1, 999999999}, {1, 0, 1}, {-1000000000, -1, 0}, {2500000000ll, 2, 500000000},
               {-1500000000ll, -2, 500000000}};
  for (const auto &c : cases) {
    struct sec_nsec64 ts = ns_to_timespec64(c.ns);
    if (ts.tv_sec != c.sec || ts.tv_nsec != c.nsec)
      KT_FAIL(t, "%lld ns: {%lld, %d}", c.ns, ts.tv_sec, ts.tv_nsec);
  }
  // -1 ns splits into -1 s and 999999999 ns, and the division to microseconds then truncates to
  // 999999.
  struct old_timeval32 tv = ns_to_kernel_old_timeval(-1);
  KT_EXPECT_EQ(t, tv.tv_sec, -1);
  KT_EXPECT_EQ(t, tv.tv_usec, 999999);
  struct sec_nsec64 n;
  set_normalized_timespec64(&n, 5, -1);
  KT_EXPECT_TRUE(t, n.tv_sec == 4 && n.tv_nsec == 999999999);
  // The nanosecond argument may exceed 32 bits and hold several seconds: 3000000001 carries 3 s
  // and leaves 1 ns.
  set_normalized_timespec64(&n, 5, 3000000001ll);
  KT_EXPECT_TRUE(t, n.tv_sec == 8 && n.tv_nsec == 1);
  struct sec_nsec64 sum = timespec64_add_saturating({1, 600000000}, {2, 600000000});
  KT_EXPECT_TRUE(t, sum.tv_sec == 4 && sum.tv_nsec == 200000000);
  // A sum past the limit becomes exactly TIME64_NEVER with zero nanoseconds.
  sum = timespec64_add_saturating({TIME64_NEVER - 1, 0}, {2, 0});
  KT_EXPECT_TRUE(t, sum.tv_sec == TIME64_NEVER && sum.tv_nsec == 0);
  // 9223372036 s is the last whole second that fits a signed 64-bit nanosecond count, with only
  // 854775807 ns to spare. The conversion already saturates there, before any nanoseconds could
  // overflow it.
  struct sec_nsec64 big = {9223372036ll, 0}, small = {1, 5};
  KT_EXPECT_EQ(t, timespec64_to_ns(&big), TIME_NEVER);
  KT_EXPECT_EQ(t, timespec64_to_ns(&small), 1000000005ll);
}

// Hour 24 is accepted and means midnight of the next day. The last case is one second past the
// signed 32-bit range and must stay positive.
static void t_mktime64(struct ktest *t) {
  KT_EXPECT_EQ(t, mktime64(1970, 1, 1, 0, 0, 0), 0ll);
  KT_EXPECT_EQ(t, mktime64(2000, 3, 1, 0, 0, 0), 951868800ll);
  KT_EXPECT_EQ(t, mktime64(1999, 12, 31, 24, 0, 0), mktime64(2000, 1, 1, 0, 0, 0));
  KT_EXPECT_EQ(t, mktime64(2000, 2, 29, 23, 59, 59), 951868799ll);
  KT_EXPECT_EQ(t, mktime64(2038, 1, 19, 3, 14, 8), 0x80000000ll);
}

namespace {
constexpr unsigned long user_base = 0x10800000UL;
} // namespace

// Copies to and from user memory: the 64-bit layout's padding and sign
// extension, the old layout's truncation, the order of the interval pair,
// and -EFAULT off the mapped page.
static void t_user_copies(struct ktest *t) {
  ktest_user_window page(t, user_base);
  if (!page) return;
  // These pointers reach the same page as the __user ones below, so the checks see the bytes a
  // copy stored and can plant input for the next one. The records sit at offsets 0, 64 and 128 and
  // do not overlap.
  auto *u64ts = &page.obj<struct user_timespec64>(0);
  auto *uit = &page.obj<struct old_itimerspec32>(64);
  auto *user64 = (struct user_timespec64 __user *)user_base;
  auto *userit = (struct old_itimerspec32 __user *)(user_base + 64);
  struct sec_nsec64 ts;
  u64ts->tv_sec = -3;
  u64ts->tv_nsec = (s64)0x1234567800000005ll;  // the high half is padding
  KT_EXPECT_EQ(t, get_timespec64(&ts, user64), 0);
  KT_EXPECT_TRUE(t, ts.tv_sec == -3 && ts.tv_nsec == 5);
  ts = {7, -2};
  KT_EXPECT_EQ(t, put_timespec64(&ts, user64), 0);
  KT_EXPECT_TRUE(t, u64ts->tv_sec == 7 && u64ts->tv_nsec == -2);  // sign-extended
  // The four fields differ, so a swapped interval and value would show. 0x100000001 loses its high
  // word and is stored as 1.
  struct interval_spec64 it = {{0x100000001ll, 2}, {3, 4}};
  KT_EXPECT_EQ(t, put_old_itimerspec32(&it, userit), 0);
  KT_EXPECT_TRUE(t, uit->it_interval.tv_sec == 1 && uit->it_interval.tv_nsec == 2);
  KT_EXPECT_TRUE(t, uit->it_value.tv_sec == 3 && uit->it_value.tv_nsec == 4);
  uit->it_value.tv_sec = -9;
  struct interval_spec64 back;
  KT_EXPECT_EQ(t, get_old_itimerspec32(&back, userit), 0);
  KT_EXPECT_TRUE(t, back.it_interval.tv_sec == 1 && back.it_value.tv_sec == -9 && back.it_value.tv_nsec == 4);
  struct interval_spec64 it64 = {{5, 6}, {7, 8}}, it64_back;
  auto *userit64 = (struct user_itimerspec64 __user *)(user_base + 128);
  KT_EXPECT_EQ(t, put_itimerspec64(&it64, userit64), 0);
  KT_EXPECT_EQ(t, get_itimerspec64(&it64_back, userit64), 0);
  KT_EXPECT_TRUE(t, it64_back.it_interval.tv_sec == 5 && it64_back.it_value.tv_nsec == 8);
  // Each record below starts on the mapped page and ends beyond it: only 4 of the 8 bytes fit
  // here, so a copy that checked just the start would miss the fault.
  struct old_timespec32 __user *edge = (struct old_timespec32 __user *)(user_base + 4096 - 4);
  KT_EXPECT_EQ(t, get_old_timespec32(&ts, edge), -EFAULT);
  KT_EXPECT_EQ(t, put_old_timespec32(&ts, edge), -EFAULT);
  KT_EXPECT_EQ(t, get_timespec64(&ts, (struct user_timespec64 __user *)(user_base + 4096 - 8)), -EFAULT);
  KT_EXPECT_EQ(t, put_itimerspec64(&it64, (struct user_itimerspec64 __user *)(user_base + 4096 - 16)), -EFAULT);
}

namespace {
// The test sets this by hand, and read_fake returns it as the current cycle count.
u64 fake_counter;
u64 read_fake(const struct cycle_source *) { return fake_counter; }
} // namespace

// The counter helpers: the advance modulo the counter's width, the carried
// fraction, and times of counter values before and after the last update.
static void t_timecounter(struct ktest *t) {
  static const struct cycle_source cs = {read_fake, 0xffffffffull, 5, 2};  // 32 bits, 1.25 ns a cycle
  struct timecounter tc;
  // The count must be set before the init call, which takes it as the starting point for the first
  // advance.
  fake_counter = 0xfffffff0ull;
  timecounter_init(&tc, &cs, 1000);
  KT_EXPECT_EQ(t, tc.frac_mask, 3ull);
  // The difference modulo 2^32 is 32 cycles; 32 * 5 >> 2 is 40 ns on top of the initial 1000.
  fake_counter = 0x10;  // 0x20 cycles later, across the wrap
  KT_EXPECT_EQ(t, timecounter_read(&tc), 1040ull);
  // 3 * 5 is 15 quarter nanoseconds: 3 ns are added and 3 quarters wait in frac for the next read.
  fake_counter = 0x13;  // 3 cycles: 3.75 ns, the fraction carried
  KT_EXPECT_EQ(t, timecounter_read(&tc), 1043ull);
  KT_EXPECT_EQ(t, tc.frac, 3ull);
  fake_counter = 0x14;  // one more: 1.25 + 0.75 = 2 ns
  KT_EXPECT_EQ(t, timecounter_read(&tc), 1045ull);
  KT_EXPECT_EQ(t, timecounter_cyc2time(&tc, 0x14 + 8), 1055ull);
  // Modulo the counter's width this value lies 0xfffffff8 cycles ahead; it has to be taken as 8
  // cycles back, which is 10 ns before 1045.
  KT_EXPECT_EQ(t, timecounter_cyc2time(&tc, 0x14 - 8), 1035ull);
  KT_EXPECT_EQ(t, tc.nsec, 1045ull);  // unchanged
}

// A test function runs with the suite only if it is listed here.
static const struct ktest_case time_units_cases[] = {
    KTEST_CASE(t_tick_conversions), KTEST_CASE(t_jiffies_start), KTEST_CASE(t_seconds_and_nanoseconds),
    KTEST_CASE(t_mktime64),         KTEST_CASE(t_user_copies),   KTEST_CASE(t_timecounter),
};
KTEST_SUITE(time_units, time_units_cases);
