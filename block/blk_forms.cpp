// The services the block core calls of parts not built yet, in their
// smallest forms until those parts of the system exist.
#include "nolvo/bio.h"
#include "nolvo/blkdev.h"
#include "nolvo/gendisk.h"
#include "blk_internal.h"

// Smallest form: no IOMMU is driven, so no device merges segments through one (0).
unsigned long dma_get_merge_boundary(void *dev) { return 0; }
