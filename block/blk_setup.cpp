// The block layer's services, in their smallest form until the block
// layer exists.
#include "nolvo/backing-dev.h"
#include "nolvo/blkdev.h"

// Smallest form: no request queue exists to hold requests back, so a plug only marks the section.
void blk_start_plug(struct blk_plug *plug) { plug->depth = 1; }

// Smallest form: nothing was held back, so there is nothing to submit.
void blk_finish_plug(struct blk_plug *plug) { plug->depth = 0; }

// Smallest form: no I/O control group exists yet, so none is congested.
bool blk_cgroup_congested(void) { return false; }

// Smallest form: no block device exists before the block layer, so none is read-only.
bool bdev_read_only(struct bdev *bdev) { return false; }

#include "nolvo/device.h"
// Smallest form: partitions come with the block layer; their device kind has only its name.
const struct device_type partition_device_type = {.name = "partition"};
