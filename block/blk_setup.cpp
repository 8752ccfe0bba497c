// Control-group congestion: no policy marks a group congested.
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
