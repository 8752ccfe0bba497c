// Backing devices, in their smallest form until devices register: records
// with the allocation defaults, the no-op record for inodes without a
// device, and the lookups the page cache makes.
#include "nolvo/backing-dev.h"

#include "nolvo/bdev.h"

#include "nolvo/fs.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"

struct bdi noop_backing_dev_info;

static void bdi_wb_init(struct bdi_wb *wb, struct bdi *bdi) {
  *wb = {};
  wb->bdi = bdi;
}

// Smallest form: the allocation defaults and the root record; registration, sysfs and per-cgroup records come with backing devices.
struct bdi *bdi_alloc(void) {
  struct bdi *bdi = (struct bdi *)kzalloc(sizeof(*bdi), GFP_KERNEL);
  if (!bdi) return nullptr;
  atomic_set(&bdi->ref_count, 1);
  bdi->min_ratio = 0;
  bdi->max_ratio = 100;
  bdi->max_share_1024 = 1024;
  bdi_wb_init(&bdi->wb, bdi);
  bdi->capabilities = BDI_CAP_WRITEBACK | BDI_CAP_WRITEBACK_ACCT;
  bdi->readahead_pages = 32;
  bdi->optimal_io_pages = 32;
  return bdi;
}

// Smallest form: keeps the name; the "bdi" device, its debug directory and the registry come with backing devices.
int bdi_register_va(struct bdi *bdi, const char *fmt, va_list args) {
  if (bdi->device_name[0]) return 0;
  vsnprintf(bdi->device_name, sizeof(bdi->device_name), fmt, args);
  return 0;
}

int bdi_register(struct bdi *bdi, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int err = bdi_register_va(bdi, fmt, args);
  va_end(args);
  return err;
}

const char *bdi_dev_name(const struct bdi *bdi) {
  if (!bdi || !bdi->device_name[0]) return "(unknown)";
  return bdi->device_name;
}

// Smallest form: frees the record at its last reference (no device is ever registered to unregister).
void bdi_put(struct bdi *bdi) {
  if (bdi && bdi != &noop_backing_dev_info && atomic_dec_and_test(&bdi->ref_count)) kfree(bdi);
}

struct bdi *inode_to_bdi(struct inode *inode) {
  if (!inode || !inode->i_sb) return &noop_backing_dev_info;
  // A device inode writes through its device's own record.
  if (sb_is_blkdev_sb(inode->i_sb)) return I_BDEV(inode)->bd_backing_info;
  if (!inode->i_sb->s_backing_dev) return &noop_backing_dev_info;
  return inode->i_sb->s_backing_dev;
}

// Smallest form: every inode writes through its device's root record (no per-cgroup records yet).
struct bdi_wb *inode_to_wb(struct inode *inode) { return &inode_to_bdi(inode)->wb; }

bool mapping_can_writeback(struct address_space *mapping) {
  return bdi_cap_writeback(inode_to_bdi(mapping->host));
}

bool inode_congested(struct inode *inode, unsigned int mask) {
  return (inode_to_wb(inode)->congestion_bits & mask) != 0;
}

// Smallest form: sleeps the timeout; no device marks congestion to wake the sleeper early.
long congestion_wait(int sync, long timeout) {
  (void)sync;
  return schedule_timeout_uninterruptible(timeout);
}
