// Calendar conversion: seconds since 1970-01-01 00:00:00 UTC to broken-down
// time, in the proleptic Gregorian calendar, for any 64-bit count of
// seconds (years before 1 and far beyond 9999 included).
#include "nolvo/kernel.h"
#include "nolvo/math64.h"
#include "nolvo/time.h"

namespace {

constexpr s32 secs_per_day = 86400;

// Division rounded toward minus infinity.
s64 floor_div(s64 a, s32 b) {
  s32 rem;
  s64 q = div_s64_rem(a, b, &rem);
  return rem < 0 ? q - 1 : q;
}

bool is_leap(s64 year) {
  s32 r4, r100, r400;
  div_s64_rem(year, 4, &r4);
  div_s64_rem(year, 100, &r100);
  div_s64_rem(year, 400, &r400);
  return !r4 && (r100 || !r400);
}

// Leap years from year 1 up to y (negative for y below 0).
s64 leaps_thru_end_of(s64 y) { return floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400); }

// Days of the year before each month, common and leap years.
constexpr unsigned short days_before_month[2][12] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335},
};

} // namespace

void time64_to_tm(time64_t totalsecs, int offset, struct tm *result) {
  s32 rem32;
  s64 days = div_s64_rem(totalsecs, secs_per_day, &rem32);
  // The offset moves the time of day; whole days it crosses move the date.
  s64 rem = (s64)rem32 + offset;
  s64 carry = floor_div(rem, secs_per_day);
  days += carry;
  rem -= carry * secs_per_day;

  result->tm_hour = (int)(rem / 3600);
  result->tm_min = (int)(rem % 3600 / 60);
  result->tm_sec = (int)(rem % 60);

  // 1970-01-01 was a Thursday.
  s32 wday;
  div_s64_rem(4 + days, 7, &wday);
  result->tm_wday = wday < 0 ? wday + 7 : wday;

  // Guess the year from 365-day years and correct by the leap days between.
  s64 year = 1970;
  while (days < 0 || days >= (is_leap(year) ? 366 : 365)) {
    s64 guess = year + floor_div(days, 365);
    days -= (guess - year) * 365 + leaps_thru_end_of(guess - 1) - leaps_thru_end_of(year - 1);
    year = guess;
  }
  result->tm_year = (int)(year - 1900);
  result->tm_yday = (int)days;

  const unsigned short *before = days_before_month[is_leap(year)];
  int mon = 11;
  while (before[mon] > days) mon--;
  result->tm_mon = mon;
  result->tm_mday = (int)days - before[mon] + 1;
}
