// Calendar arithmetic of the RTC class: broken-down UTC time and seconds
// or nanoseconds since 1970-01-01 00:00:00.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/math64.h"
#include "nolvo/rtc.h"
#include "nolvo/time.h"

static constexpr unsigned char rtc_days_in_month[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
static constexpr unsigned short rtc_ydays[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

static constexpr bool is_leap_year(unsigned int year) {
  return (!(year % 4) && (year % 100)) || !(year % 400);
}

int rtc_month_days(unsigned int month, unsigned int year) {
  return rtc_days_in_month[month] + (is_leap_year(year) && month == 1);
}

int rtc_year_days(unsigned int day, unsigned int month, unsigned int year) {
  return rtc_ydays[is_leap_year(year)][month] + (int)day - 1;
}

s64 rtc_tm_to_time64(const struct rtc_calendar_time *tm) {
  return mktime64((u32)tm->tm_year + 1900, (u32)tm->tm_mon + 1, (u32)tm->tm_mday, (u32)tm->tm_hour,
                  (u32)tm->tm_min, (u32)tm->tm_sec);
}

s64 rtc_tm_to_ktime(const struct rtc_calendar_time *tm) {
  s64 secs = rtc_tm_to_time64(tm);
  if (secs >= 9223372036ll) return 0x7fffffffffffffffll;
  return secs * NSEC_PER_SEC;
}

static s64 leaps_thru_end_of(s64 y) { return y / 4 - y / 100 + y / 400; }

void rtc_time64_to_tm(s64 time, struct rtc_calendar_time *tm) {
  s64 days = time / 86400;
  s64 secs = time % 86400;
  if (secs < 0) {
    secs += 86400;
    days--;
  }
  s64 wday = (days + 4) % 7;
  if (wday < 0) wday += 7;
  tm->tm_wday = (int)wday;

  s64 year = 1970 + days / 365;
  days -= (year - 1970) * 365 + leaps_thru_end_of(year - 1) - leaps_thru_end_of(1969);
  while (days < 0) {
    year -= 1;
    days += 365 + is_leap_year((unsigned int)year);
  }
  tm->tm_year = (int)(year - 1900);
  tm->tm_yday = (int)days + 1;

  int month = 0;
  for (; month < 11; month++) {
    int newdays = (int)days - rtc_month_days((unsigned int)month, (unsigned int)year);
    if (newdays < 0) break;
    days = newdays;
  }
  tm->tm_mon = month;
  tm->tm_mday = (int)days + 1;
  tm->tm_hour = (int)(secs / 3600);
  secs -= (s64)tm->tm_hour * 3600;
  tm->tm_min = (int)(secs / 60);
  tm->tm_sec = (int)(secs - (s64)tm->tm_min * 60);
  tm->tm_isdst = 0;
}

struct rtc_calendar_time rtc_ktime_to_tm(s64 kt) {
  struct sec_nsec64 ts = ns_to_timespec64(kt);
  struct rtc_calendar_time ret;
  if (ts.tv_nsec) ts.tv_sec++;
  rtc_time64_to_tm(ts.tv_sec, &ret);
  return ret;
}

int rtc_valid_tm(const struct rtc_calendar_time *tm) {
  if (tm->tm_year < 70 || tm->tm_year > 2147483647 - 1900 || (unsigned int)tm->tm_mon >= 12 || tm->tm_mday < 1 ||
      tm->tm_mday > rtc_month_days((unsigned int)tm->tm_mon, (unsigned int)tm->tm_year + 1900) ||
      (unsigned int)tm->tm_hour >= 24 || (unsigned int)tm->tm_min >= 60 || (unsigned int)tm->tm_sec >= 60)
    return -EINVAL;
  return 0;
}
