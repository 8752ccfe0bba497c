// The control-group, throttling and multi-queue services the block core
// calls, in their smallest forms until those parts of the block layer exist.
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

// Smallest form: the multi-queue layer is not built, so a bio for a queue without a bio routine is refused as not supported.
blk_qc_t mq_make_request_from_bio(struct bio *bio) {
  struct request_queue *q = bio->disk->queue;
  bio->status = BLK_STS_NOTSUPP;
  bio_endio(bio);
  blk_queue_drop_usage(q);
  return BLK_QC_T_NONE;
}

#include "nolvo/blk_request.h"

// Smallest form: hands the request to the driver's queue_rq without a hardware queue or budget; a refusal ends the request with the driver's status, as requeueing comes with the multi-queue layer.
blk_status_t mq_issue_request_now(struct request *rq, bool last) {
  struct request_queue *q = rq->queue;
  struct mq_queue_data bd = {rq, last};
  blk_status_t status = q->driver_ops && q->driver_ops->queue_rq ? q->driver_ops->queue_rq(rq->hctx, &bd)
                                                                : (blk_status_t)BLK_STS_NOTSUPP;
  if (status != BLK_STS_OK) {
    blk_update_request(rq, status, rq->data_len);
    if (rq->end_io) rq->end_io(rq, status);
  }
  return status;
}

// Smallest form: no IOMMU is driven, so no device merges segments through one (0).
unsigned long dma_get_merge_boundary(void *dev) { return 0; }

// Smallest form: bounce buffers are not built (no host here is limited to low memory), so no pool is made.
void init_emergency_isa_pool(void) {}
