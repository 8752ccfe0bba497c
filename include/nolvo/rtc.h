// Real-time clocks.
#pragma once

#include "nolvo/compiler.h"

// Calendar time as the clock hands it out (user ABI, UTC), with the meaning
// of the POSIX broken-down time.
struct rtc_calendar_time {
  int tm_sec;    // 0-59
  int tm_min;    // 0-59
  int tm_hour;   // 0-23
  int tm_mday;   // 1-31
  int tm_mon;    // 0-11
  int tm_year;   // years since 1900
  int tm_wday;   // 0-6, 0 = Sunday
  int tm_yday;   // 0-365
  int tm_isdst;  // always 0
};
static_assert(sizeof(struct rtc_calendar_time) == 36, "user ABI record");
