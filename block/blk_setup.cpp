// Services of block-layer parts not built yet, in their smallest forms
// (the I/O scheduler and bad-block lists), and control-group congestion.
#include "nolvo/backing-dev.h"
#include "nolvo/bdev.h"
#include "nolvo/blkdev.h"
#include "nolvo/capability.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/gendisk.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sysfs.h"
#include "nolvo/uaccess.h"
#include "disk_internal.h"

// No policy of this system marks an I/O control group congested (the
// throttling policy holds bios instead), so none is.
bool blk_cgroup_congested(void) { return false; }

// Smallest form: bad-block lists come with their own part, so no disk has one to show.
ssize_t badblocks_show(struct badblocks *bb, char *page, int unack) { return sysfs_emit(page, "\n"); }
// Smallest form: bad-block lists come with their own part, so no list takes an entry (-ENXIO).
ssize_t badblocks_store(struct badblocks *bb, const char *page, size_t len, int unack) { return -ENXIO; }
