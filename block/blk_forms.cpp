// The bouncing, quality-of-service and statistics services the block
// core calls, in their smallest forms
// until those parts of the system exist.
#include "nolvo/bio.h"
#include "nolvo/blkdev.h"
#include "nolvo/gendisk.h"
#include "blk_internal.h"

// Smallest form: no IOMMU is driven, so no device merges segments through one (0).
unsigned long dma_get_merge_boundary(void *dev) { return 0; }

// Smallest form: bounce buffers are not built (no host here is limited to low memory), so no pool is made.
void init_emergency_isa_pool(void) {}

// Smallest form: bounce buffers are not built (no host here is limited to low memory), so the bio is left as it is.
void queue_bounce_bio(struct request_queue *q, struct bio **bio) {}
