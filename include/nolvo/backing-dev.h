// Backing devices: the record every superblock and block device points to
// for the device its dirty pages go to (read-ahead window, capabilities),
// with its root writeback record and statistics.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/compiler.h"
#include <stdarg.h>
#include "nolvo/types.h"

struct inode;
struct address_space;

// Capability bits.
#define BDI_CAP_WRITEBACK 0x1u         // dirty pages are written back and accounted
#define BDI_CAP_WRITEBACK_ACCT 0x2u    // pages under writeback are counted
#define BDI_CAP_STRICTLIMIT 0x4u

// Statistics of a writeback record.
enum wb_stat_item : int {
  WB_RECLAIMABLE,  // dirty pages
  WB_WRITEBACK,    // pages under writeback
  WB_DIRTIED,      // pages ever dirtied
  WB_WRITTEN,      // pages ever written
  NR_WB_STAT_ITEMS,
};

// Congestion bits of a writeback record.
#define WB_ASYNC_CONGESTED 0x1u
#define WB_SYNC_CONGESTED 0x2u

struct bdi;

// Smallest form: a writeback record is its device, state, statistics and congestion bits until the flusher exists.
struct bdi_wb {
  struct bdi *bdi;
  unsigned long state;
  s64 stat[NR_WB_STAT_ITEMS];
  unsigned long congestion_bits;
};

// Smallest form: a backing device is its allocation defaults and root writeback record until backing devices register.
struct bdi {
  u64 id;
  unsigned int readahead_pages;   // read-ahead window in pages
  unsigned int optimal_io_pages;  // largest useful single I/O in pages
  atomic_t ref_count;
  unsigned int capabilities;      // BDI_CAP_*
  unsigned int min_ratio;
  unsigned int max_ratio;
  unsigned int max_share_1024;
  struct bdi_wb wb;
  char device_name[64];           // the registered name
};

// The record of inodes without a device: no capabilities.
extern struct bdi noop_backing_dev_info;

// A new device with the allocation defaults (capabilities 0x3, windows of
// 32 pages), or null.
struct bdi *bdi_alloc(void);
// Registers the device under the formatted name: 0 or an error; 0 and
// nothing changed when it is registered already.
int bdi_register(struct bdi *bdi, const char *fmt, ...) __printf(2, 3);
int bdi_register_va(struct bdi *bdi, const char *fmt, va_list args) __printf(2, 0);
// The registered name, or "(unknown)".
const char *bdi_dev_name(const struct bdi *bdi);
// Takes a reference; drops one (the last frees the record).
static inline struct bdi *bdi_get(struct bdi *bdi) {
  atomic_inc(&bdi->ref_count);
  return bdi;
}
void bdi_put(struct bdi *bdi);

// The device of an inode's pages: its superblock's, or the no-op record.
struct bdi *inode_to_bdi(struct inode *inode);
// The writeback record an inode's pages are accounted to.
struct bdi_wb *inode_to_wb(struct inode *inode);

static inline bool bdi_cap_writeback(const struct bdi *bdi) {
  return bdi->capabilities & BDI_CAP_WRITEBACK;
}
static inline bool bdi_cap_account_writeback(const struct bdi *bdi) {
  return bdi->capabilities & BDI_CAP_WRITEBACK_ACCT;
}
// The mapping's device writes dirty pages back.
bool mapping_can_writeback(struct address_space *mapping);

static inline void wb_stat_mod(struct bdi_wb *wb, enum wb_stat_item item, s64 delta) {
  wb->stat[item] += delta;
}

// The inode's device reports congestion of the kinds in `mask` (WB_*_CONGESTED).
bool inode_congested(struct inode *inode, unsigned int mask);
// The current task's I/O control group or an ancestor is congested.
bool blk_cgroup_congested(void);
// Waits up to `timeout` ticks for a congested device to clear: the ticks left.
long congestion_wait(int sync, long timeout);
