// The IOMMU service the block core calls: this system drives no IOMMU.
#include "nolvo/bio.h"
#include "nolvo/blkdev.h"
#include "nolvo/gendisk.h"
#include "blk_internal.h"

// No device merges segments through an IOMMU (0).
unsigned long dma_get_merge_boundary(void *dev) { return 0; }
