// Block-device objects: one per whole disk or partition in use.
#pragma once

#include "nolvo/compiler.h"

struct gendisk;

struct bdev {
  u8 bd_part_number;          // partition number, 0 for the whole disk
  struct gendisk *bd_gendisk;  // the disk while open
};

// Writeback of a device's page cache: started, waited for, both (0 or an
// error; a null device has none); and a walk over every device in use.
int sync_blockdev_nowait(struct bdev *bdev);
int sync_blockdev_wait(struct bdev *bdev);
int sync_blockdev(struct bdev *bdev);
void for_each_block_device(void (*fn)(struct bdev *, void *), void *arg);
