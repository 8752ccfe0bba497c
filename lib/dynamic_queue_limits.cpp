// Dynamic queue limits.
#include "nolvo/bug.h"
#include "nolvo/dynamic_queue_limits.h"
#include "nolvo/jiffies.h"

// Returns a - b, or 0 if b is ahead. The signed test still works after the counters wrap: 3
// against 0xfffffffe gives 5.
static inline unsigned int posdiff(unsigned int a, unsigned int b) { return (int)(a - b) > 0 ? a - b : 0; }

void dql_completed(struct dql *dql, unsigned int count) {
  unsigned int num_queued = READ_ONCE(dql->queued);
  // No more can complete than is still in flight.
  BUG_ON(count > num_queued - dql->completed);
  unsigned int completed = dql->completed + count;
  unsigned int limit = dql->limit;
  unsigned int over = posdiff(num_queued - dql->completed, limit);
  unsigned int prev_inprogress = dql->prev_queued - dql->completed;
  unsigned int inprogress = num_queued - completed;
  bool all_prev_completed = (int)(completed - dql->prev_queued) >= 0;

  if ((over && !inprogress) || (dql->prev_over && all_prev_completed)) {
    // Starved: the queue ran dry while held back by the limit.
    limit += posdiff(completed, dql->prev_queued) + dql->prev_over;
    dql->slack_since = jiffies;
    dql->min_slack = ~0u;
  } else if (inprogress && prev_inprogress && !all_prev_completed) {
    // Limit 3000 and a completion of 1000 leave a slack of 1000. The smallest slack seen during
    // hold_time is what the limit later loses.
    unsigned int slack = posdiff(limit + dql->prev_over, 2 * count);
    unsigned int slack_last_objs = dql->prev_over ? posdiff(dql->prev_last_queued, dql->prev_over) : 0;
    if (slack_last_objs > slack) slack = slack_last_objs;
    if (slack < dql->min_slack) dql->min_slack = slack;
    if (time_after(jiffies, dql->slack_since + dql->hold_time)) {
      limit = posdiff(limit, dql->min_slack);
      dql->slack_since = jiffies;
      dql->min_slack = ~0u;
    }
  }

  if (limit < dql->limit_min) limit = dql->limit_min;
  if (limit > dql->limit_max) limit = dql->limit_max;
  if (limit != dql->limit) {
    dql->limit = limit;
    // The excess was measured against the old limit and no longer applies.
    over = 0;
  }
  // An absolute counter value, not a remaining amount.
  dql->avail_limit = limit + completed;
  dql->prev_last_queued = dql->last_queued;
  dql->completed = completed;
  dql->prev_queued = num_queued;
  dql->prev_over = over;
}

// Clears the counters and the limit but keeps limit_min, limit_max and hold_time.
void dql_reset(struct dql *dql) {
  dql->limit = 0;
  dql->queued = 0;
  dql->completed = 0;
  dql->last_queued = 0;
  dql->prev_queued = 0;
  dql->prev_last_queued = 0;
  dql->prev_over = 0;
  dql->avail_limit = 0;
  dql->min_slack = ~0u;
  dql->slack_since = jiffies;
}

void dql_init(struct dql *dql, unsigned int hold_time) {
  dql->limit_max = DQL_MAX_LIMIT;
  dql->limit_min = 0;
  dql->hold_time = hold_time;
  dql_reset(dql);
}
