// The control-group, throttling, bouncing, quality-of-service and
// statistics services the block core calls, in their smallest forms
// until those parts of the system exist.
#include "nolvo/bio.h"
#include "nolvo/blkdev.h"
#include "nolvo/gendisk.h"
#include "blk_internal.h"

// Smallest form: the root block group needs control groups, so a queue has no group data to set up.
int blkcg_init_queue(struct request_queue *q) { return 0; }

// Smallest form: no group data was set up, so there is nothing to tear down.
void blkcg_exit_queue(struct request_queue *q) {}

// Smallest form: without control groups there is no punt worker; the bio is submitted by its caller.
bool blkcg_punt_bio_submit(struct bio *bio) { return false; }

// Smallest form: the throttling policy is not built, so every bio passes at once.
bool blk_throtl_bio(struct bio *bio) { return false; }

// Smallest form: the throttling policy is not built, so a split changes no budget.
void blk_throtl_charge_bio_split(struct bio *bio) {}

// Smallest form: without control groups a bio is charged to no group.
void blkcg_bio_issue_init(struct bio *bio) {}

// Smallest form: no IOMMU is driven, so no device merges segments through one (0).
unsigned long dma_get_merge_boundary(void *dev) { return 0; }

// Smallest form: bounce buffers are not built (no host here is limited to low memory), so no pool is made.
void init_emergency_isa_pool(void) {}

// Smallest form: bounce buffers are not built (no host here is limited to low memory), so the bio is left as it is.
void queue_bounce_bio(struct request_queue *q, struct bio **bio) {}


// Smallest form: no quality-of-service policy is registered, so a chain is always empty and calls nothing.
void qos_run_throttle(struct request_queue *q, struct bio *bio) {}
// Smallest form: no quality-of-service policy is registered, so a chain is always empty and calls nothing.
void qos_run_track(struct request_queue *q, struct request *rq, struct bio *bio) {}
// Smallest form: no quality-of-service policy is registered, so a chain is always empty and calls nothing.
void qos_run_cleanup(struct request_queue *q, struct bio *bio) {}
// Smallest form: no quality-of-service policy is registered, so a chain is always empty and calls nothing.
void qos_run_issue(struct request_queue *q, struct request *rq) {}
// Smallest form: no quality-of-service policy is registered, so a chain is always empty and calls nothing.
void qos_run_requeue(struct request_queue *q, struct request *rq) {}
// Smallest form: no quality-of-service policy is registered, so a chain is always empty and calls nothing.
void qos_run_done(struct request_queue *q, struct request *rq) {}

// Smallest form: the latency-statistics windows come with the storage periphery, so no window records the request.
void stat_record_request(struct request *rq, u64 now) {}
