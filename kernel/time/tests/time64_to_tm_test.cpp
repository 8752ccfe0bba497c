// Calendar conversion: the epoch and the second before it, leap days of
// ordinary, century and 400-year leap years, the 32-bit second counter's
// end, years before 1 and far ahead, and offsets that cross days.
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/time.h"

namespace {

struct tm_case {
  time64_t secs;
  int offset;
  // year-1900, month 0-11, day, hour, minute, second, weekday, day of year
  int year, mon, mday, hour, min, sec, wday, yday;
};

const tm_case cases[] = {
    {0, 0, 70, 0, 1, 0, 0, 0, 4, 0},
    {-1, 0, 69, 11, 31, 23, 59, 59, 3, 364},
    {951782400, 0, 100, 1, 29, 0, 0, 0, 2, 59},         // 2000-02-29: a 400-year leap year
    {978307199, 0, 100, 11, 31, 23, 59, 59, 0, 365},    // the last second of 2000
    {-31622400, 0, 68, 11, 31, 0, 0, 0, 2, 365},        // 1968-12-31, before 1970
    {-2203891200, 0, 0, 2, 1, 0, 0, 0, 4, 59},          // 1900 has no February 29
    {4107542400, 0, 200, 2, 1, 0, 0, 0, 1, 59},         // nor has 2100
    {0x7fffffff, 0, 138, 0, 19, 3, 14, 7, 2, 18},       // the 32-bit counter's last second
    {0x80000000LL, 0, 138, 0, 19, 3, 14, 8, 2, 18},     // and the one after it
    {-0x80000000LL, 0, 1, 11, 13, 20, 45, 52, 5, 346},  // its first, 1901-12-13
    {-62135596800LL, 0, -1899, 0, 1, 0, 0, 0, 1, 0},    // 0001-01-01
    {-62135596801LL, 0, -1900, 11, 31, 23, 59, 59, 0, 365},  // year 0 is a leap year
    {253402300799LL, 0, 8099, 11, 31, 23, 59, 59, 5, 364},   // 9999-12-31
    {1000000000000000LL, 0, 31688808, 6, 5, 1, 46, 40, 0, 186},
    {-62167219201LL, 0, -1901, 11, 31, 23, 59, 59, 5, 364},  // year -1 has 365 days
    {-1000000000000000LL, 0, -31688669, 5, 29, 22, 13, 20, 0, 179},
    {0, -1, 69, 11, 31, 23, 59, 59, 3, 364},            // an offset back over midnight
    {86399, 1, 70, 0, 2, 0, 0, 0, 5, 1},                // and forward over it
    {1700000000, -18000, 123, 10, 14, 17, 13, 20, 2, 317},
    {1700000000, 86400 * 400, 124, 11, 18, 22, 13, 20, 3, 352},  // 400 days ahead
};

void t_calendar_fields(struct ktest *t) {
  for (const tm_case &c : cases) {
    struct tm tm;
    memset(&tm, 0x5a, sizeof(tm));
    time64_to_tm(c.secs, c.offset, &tm);
    const int got[] = {tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_wday, tm.tm_yday};
    const int want[] = {c.year, c.mon, c.mday, c.hour, c.min, c.sec, c.wday, c.yday};
    if (memcmp(got, want, sizeof(got)))
      KT_FAIL(t, "%lld%+d: %d-%d-%d %d:%d:%d wday %d yday %d, expected %d-%d-%d %d:%d:%d wday %d yday %d",
              c.secs, c.offset, got[0], got[1], got[2], got[3], got[4], got[5], got[6], got[7], want[0], want[1],
              want[2], want[3], want[4], want[5], want[6], want[7]);
  }
}

// Every day of 1999-2001 follows its predecessor: day of month, month and
// year roll over where they should, and the weekday goes round.
void t_consecutive_days(struct ktest *t) {
  struct tm prev;
  time64_to_tm(915148800 - 86400, 0, &prev);  // 1998-12-31
  for (time64_t s = 915148800; s < 1009843200; s += 86400) {
    struct tm tm;
    time64_to_tm(s, 0, &tm);
    bool new_year = tm.tm_year != prev.tm_year, new_month = tm.tm_mon != prev.tm_mon;
    bool ok = tm.tm_wday == (prev.tm_wday + 1) % 7 && tm.tm_hour == 0 && tm.tm_min == 0 && tm.tm_sec == 0;
    if (new_year)
      ok = ok && tm.tm_year == prev.tm_year + 1 && tm.tm_mon == 0 && tm.tm_mday == 1 && tm.tm_yday == 0 &&
           prev.tm_mon == 11 && prev.tm_mday == 31;
    else if (new_month)
      ok = ok && tm.tm_mon == prev.tm_mon + 1 && tm.tm_mday == 1 && tm.tm_yday == prev.tm_yday + 1;
    else
      ok = ok && tm.tm_mday == prev.tm_mday + 1 && tm.tm_yday == prev.tm_yday + 1;
    if (!ok) {
      KT_FAIL(t, "day %lld: %d-%d-%d after %d-%d-%d", s, tm.tm_year, tm.tm_mon, tm.tm_mday, prev.tm_year,
              prev.tm_mon, prev.tm_mday);
      return;
    }
    prev = tm;
  }
  KT_EXPECT_EQ(t, prev.tm_yday, 364);  // 2001-12-31
}

const struct ktest_case time64_to_tm_cases[] = {
    KTEST_CASE(t_calendar_fields),
    KTEST_CASE(t_consecutive_days),
};

} // namespace

KTEST_SUITE(time64_to_tm, time64_to_tm_cases);
