// Request latency statistics: windows that sort finished requests into
// buckets, accumulate their service times and hand the folded results to
// their owner when the window's timer fires.
#include "nolvo/blkdev.h"
#include "blk_internal.h"

void blk_stat_enable_accounting(struct request_queue *q) { blk_queue_flag_set(QUEUE_FLAG_STATS, q); }
