// Rate limiting of messages and actions.
//
// Each caller owns a record: within every window of `interval` ticks at most
// `burst` occurrences may proceed; the number refused is reported when the
// next window starts.
#pragma once

#include "nolvo/compiler.h"

// Bit 0 of `flags`: do not report the refused count at window boundaries
// (the owner reports it itself when it releases the record).
#define RATELIMIT_MSG_ON_RELEASE 0x1UL

struct ratelimit_record {
  s32 interval;          // window length in ticks; 0 disables limiting
  s32 burst;             // occurrences allowed per window; 0 allows none
  int printed;           // occurrences allowed in the current window
  int missed;            // occurrences refused since the last report
  unsigned long begin;   // tick at which the current window started; 0: not started
  unsigned long flags;
};

#define RATELIMIT_RECORD_INIT_FLAGS(interval_init, burst_init, flags_init) \
  {(interval_init), (burst_init), 0, 0, 0, (flags_init)}
#define RATELIMIT_RECORD_INIT(interval_init, burst_init) \
  RATELIMIT_RECORD_INIT_FLAGS(interval_init, burst_init, 0)
#define DEFINE_RATELIMIT_RECORD(name, interval_init, burst_init) \
  struct ratelimit_record name = RATELIMIT_RECORD_INIT(interval_init, burst_init)

static inline void ratelimit_record_init(struct ratelimit_record *rs, int interval, int burst) {
  *rs = ratelimit_record RATELIMIT_RECORD_INIT(interval, burst);
}

// 1 when this occurrence may proceed, 0 when it is suppressed.  `func` names
// the caller in the suppression report.
int ___ratelimit(struct ratelimit_record *rs, const char *func);
#define __ratelimit(rs) ___ratelimit((rs), __func__)
