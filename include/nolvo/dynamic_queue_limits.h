// Dynamic queue limits: how many bytes a transmit queue may hold in flight.
// The limit grows when the queue ran dry while held back, and shrinks by
// the smallest surplus seen over a hold time.  All counters wrap.
#pragma once

#include "nolvo/types.h"

struct dql {
  // The queuing side.
  unsigned int queued;
  unsigned int avail_limit;  // limit + completed
  unsigned int last_queued;
  // The completion side.
  unsigned int limit;
  unsigned int completed;
  unsigned int prev_over;
  unsigned int prev_queued;
  unsigned int prev_last_queued;
  unsigned int min_slack;
  unsigned long slack_since;
  unsigned int limit_max;
  unsigned int limit_min;
  unsigned int hold_time;
};

#define DQL_MAX_LIMIT 0x70000000u

static inline void dql_queued(struct dql *dql, unsigned int count) {
  dql->last_queued = count;
  dql->queued += count;
}
// How much more may be queued (negative when over the limit).
static inline int dql_avail(const struct dql *dql) { return (int)(dql->avail_limit - dql->queued); }

void dql_init(struct dql *dql, unsigned int hold_time);
void dql_reset(struct dql *dql);
void dql_completed(struct dql *dql, unsigned int count);
