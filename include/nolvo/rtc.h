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

// The CMOS clock's registers (serialised by cmos_lock) and its fields.
unsigned char rtc_cmos_read(unsigned char reg);
void rtc_cmos_write(unsigned char value, unsigned char reg);
struct cmos_fields {
  unsigned char sec, min, hour, day, mon, year, century;
  bool has_century;
  bool binary;
};
void cmos_read_fields(struct cmos_fields *f);
s64 cmos_fields_to_seconds(const struct cmos_fields *f);
int mc146818_set_time(struct rtc_calendar_time *tm);
