// The block layer's services, in their smallest form until the block
// layer exists.
#include "nolvo/backing-dev.h"
#include "nolvo/bdev.h"
#include "nolvo/blkdev.h"

// Smallest form: no I/O control group exists yet, so none is congested.
bool blk_cgroup_congested(void) { return false; }

// Smallest form: no block device exists before the block layer, so none is read-only.
bool bdev_read_only(struct bdev *bdev) { return false; }

// Smallest form: no block device has a page cache before block devices exist, so there is nothing to write.
int sync_blockdev_nowait(struct bdev *bdev) { return 0; }

// Smallest form: no block device has a page cache before block devices exist, so there is nothing to wait for.
int sync_blockdev_wait(struct bdev *bdev) { return 0; }

int sync_blockdev(struct bdev *bdev) {
  int ret = sync_blockdev_nowait(bdev);
  return ret ? ret : sync_blockdev_wait(bdev);
}

// Smallest form: no block device is in use before block devices exist.
void for_each_block_device(void (*fn)(struct bdev *, void *), void *arg) {}

#include "nolvo/device.h"
// Smallest form: partitions come with the block layer; their device kind has only its name.
const struct device_type partition_device_type = {.name = "partition"};

// Smallest form: no block major is registered before the block layer's major registry, so no line is shown.
void block_major_list_show(struct seq_file *f, unsigned int major) {}
