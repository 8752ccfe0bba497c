// Time units and calendar conversion.
#pragma once

#include "nolvo/compiler.h"

// Broken-down time (output of time64_to_tm).
struct tm {
  int tm_sec;   // 0-59
  int tm_min;   // 0-59
  int tm_hour;  // 0-23
  int tm_mday;  // 1-31
  int tm_mon;   // 0-11
  int tm_year;  // years since 1900
  int tm_wday;  // 0 = Sunday
  int tm_yday;  // 0-365
};

// Converts seconds since 1970 (plus offset seconds) to calendar time.
void time64_to_tm(time64_t totalsecs, int offset, struct tm *result);
