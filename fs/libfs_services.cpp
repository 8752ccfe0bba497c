// Services of the buffer cache and the block layer that the library's
// fsync routines call, in their smallest forms.
#include "libfs_services.h"

// Smallest form: no buffer can be associated with another mapping before the buffer cache exists.
int sync_mapping_buffers(struct address_space *mapping) { return 0; }
// Smallest form: no block device has a write cache before the block layer exists.
int blkdev_issue_flush(struct bdev *bdev) { return 0; }
