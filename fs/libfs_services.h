// Services of the buffer cache and the block layer that the library's
// fsync routines call.  Declared here until their owners have headers of
// their own.
#pragma once

struct address_space;
struct bdev;

// Writes the buffers of other mappings associated with the mapping: 0 or an error.
int sync_mapping_buffers(struct address_space *mapping);
// Flushes the device's volatile write cache: 0 or an error.
int blkdev_issue_flush(struct bdev *bdev);
