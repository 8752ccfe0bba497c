// Backing devices: the record every superblock and block device points to
// for the device its dirty pages go to (read-ahead window, share limits in
// dirty throttling, capabilities), and the writeback records with their
// lists of dirty inodes, statistics, bandwidth estimate and flusher work.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/compiler.h"
#include "nolvo/flex_proportions.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/rbtree.h"
#include "nolvo/rwsem.h"
#include "nolvo/spinlock.h"
#include "nolvo/timer.h"
#include "nolvo/types.h"
#include "nolvo/wait.h"
#include "nolvo/workqueue.h"
#include "nolvo/xarray.h"
#include <stdarg.h>

struct inode;
struct address_space;
struct device;
struct cgroup_css;
struct dentry;
struct mem_cgroup;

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

// State bits of a writeback record.
enum : unsigned long {
  WB_REGISTERED = 0x1,
  WB_WRITEBACK_RUNNING = 0x2,
  WB_HAS_DIRTY_IO = 0x4,
  WB_START_ALL = 0x8,
};

// The rate every bandwidth estimate starts from (pages per second: 100 MB/s).
constexpr unsigned long WB_INIT_BANDWIDTH = 25600;

struct bdi;

struct bdi_wb {
  struct bdi *bdi;
  unsigned long state;                 // WB_*
  unsigned long last_periodic_flush;   // ticks
  struct list_head b_dirty;            // dirty inodes, oldest-dirtied last
  struct list_head b_io;               // queued for the current pass
  struct list_head b_more_io;          // waiting for another pass
  struct list_head b_dirty_time;       // only their times are dirty
  s64 stat[NR_WB_STAT_ITEMS];
  unsigned long congestion_bits;
  unsigned long bandwidth_stamp, dirtied_at_stamp, written_at_stamp;
  unsigned long write_rate, avg_write_rate, dirty_rate_limit, balanced_rate_limit;  // pages per second
  struct prop_counter_percpu write_completions;   // in the global domain
  struct prop_counter_percpu cgroup_completions;  // in its memory group's domain
  int over_limit;
  int flush_all_reason;                // enum wb_reason of a queued flush of everything
  struct list_head work_list;          // queued flusher work
  struct delayed_work_item dwork;      // the flusher
  unsigned long last_throttle_sleep;
  struct list_head bdi_node;           // in the device's `wb_records`
  // Group records only: the holders (the last one queues the release), the
  // group written for and the link in its record list, the release work.
  atomic_t refs;
  bool dying;                          // killed: lookups no longer find it
  struct mem_cgroup *memcg;            // null for the root record
  struct list_head memcg_node;
  struct cgroup_css *blkcg_css;        // the I/O group written for (the root's for the root record)
  struct list_head blkcg_node;         // in that group's writeback list
  struct work_item release_work;
};

struct bdi {
  u64 id;                         // 1, 2, ... once registered
  struct rb_tree_node rb_node;    // in the tree of registered devices, by id
  struct list_head bdi_list;      // in the list of registered devices
  unsigned int readahead_pages;   // read-ahead window in pages
  unsigned int optimal_io_pages;  // largest useful single I/O in pages
  atomic_t ref_count;
  unsigned int capabilities;      // BDI_CAP_*
  unsigned int min_ratio;
  unsigned int max_ratio;
  unsigned int max_share_1024;
  atomic_t total_write_rate;      // avg_write_rate of the records with dirty inodes
  struct bdi_wb wb;               // the root record
  struct list_head wb_records;    // every record, the root first
  struct xa_array cgroup_wb_tree; // group records by the memory group's ID
  struct mutex cgwb_release_mutex; // record releases against unregistration
  struct rwsem wb_switch_rwsem;   // held for writing by sync: no inode changes records meanwhile
  struct wait_queue_head wb_waitq;
  struct device *device;          // the registered "bdi" device
  char device_name[64];           // the registered name
  struct device *owner;
  struct wheel_timer laptop_timer;
  struct dentry *debug_directory;
};

// The record of inodes without a device: no capabilities.
extern struct bdi noop_backing_dev_info;
// Where flusher work runs.
extern struct workqueue *bdi_wq;

// A new device with the allocation defaults (capabilities 0x3, windows of
// 32 pages), or null.
struct bdi *bdi_alloc(void);
// Registers the device under the formatted name ("bdi" class device, debug
// statistics, an id): 0 or an error; 0 and nothing changed when it is
// registered already.
int bdi_register(struct bdi *bdi, const char *fmt, ...) __printf(2, 3);
int bdi_register_va(struct bdi *bdi, const char *fmt, va_list args) __printf(2, 0);
// Sets the device that owns this one (a reference is taken).
void bdi_attach_owner(struct bdi *bdi, struct device *owner);
// Unregisters (flusher stopped, device removed); the record stays until its last reference.
void bdi_detach(struct bdi *bdi);
// The registered name, or "(unknown)".
const char *bdi_dev_name(const struct bdi *bdi);
// The registered device with that id, with a reference, or null.
struct bdi *bdi_find_by_id(u64 id);
// Takes a reference; drops one (the last unregisters and frees the record).
static inline struct bdi *bdi_get(struct bdi *bdi) {
  atomic_inc(&bdi->ref_count);
  return bdi;
}
void bdi_put(struct bdi *bdi);

// The device of an inode's pages: its superblock's, or the no-op record.
struct bdi *inode_to_bdi(struct inode *inode);
// The writeback record an inode's pages are accounted to.
struct bdi_wb *inode_to_wb(struct inode *inode);

// The record of a memory group on the device (the root record for the root
// group), with a reference (null when none exists), and the same creating it.
// The I/O group a memory group's writes are charged to: its control group's
// effective io state (the root's for a memory group outside the hierarchy).
struct cgroup_css *memcg_blkcg_css(struct mem_cgroup *memcg);
struct bdi_wb *wb_find_for_cgroup(struct bdi *bdi, struct mem_cgroup *memcg);
struct bdi_wb *wb_find_or_make(struct bdi *bdi, struct mem_cgroup *memcg, gfp_t gfp);
// Drops a reference from wb_find_for_cgroup/wb_find_or_make (none is held on a root record).
void wb_put(struct bdi_wb *wb);
static inline bool wb_is_root(const struct bdi_wb *wb) { return !wb->memcg; }
// Kills every record of a memory group going offline; no new one is made for it.
void wb_memory_group_gone(struct mem_cgroup *memcg);
struct blkcg;
// The I/O group goes offline: every record it is written for is killed.
void blkcg_writeback_offline(struct blkcg *blkcg);
// Waits until the group records released so far are freed.
void wb_release_flush(void);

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
static inline unsigned long wb_stat(const struct bdi_wb *wb, enum wb_stat_item item) {
  s64 v = READ_ONCE(wb->stat[item]);
  return v < 0 ? 0 : (unsigned long)v;
}
static inline bool wb_has_dirty_io(const struct bdi_wb *wb) { return wb->state & WB_HAS_DIRTY_IO; }
// A device with dirty inodes on any of its records.
bool bdi_has_dirty_io(struct bdi *bdi);
// Queues the record's flusher to run after the periodic interval (an earlier
// queued run keeps its time); only for a registered record.
void wb_schedule_flush(struct bdi_wb *wb);
// Runs the record's flusher at once.
void wb_run_flusher_now(struct bdi_wb *wb);

// The inode's device reports congestion of the kinds in `mask` (WB_*_CONGESTED).
bool inode_congested(struct inode *inode, unsigned int mask);
// The current task's I/O control group or an ancestor is congested.
bool blk_cgroup_congested(void);
void set_bdi_congested(struct bdi *bdi, int sync);
void clear_bdi_congested(struct bdi *bdi, int sync);
// Waits up to `timeout` ticks for a congested device to clear: the ticks left.
long congestion_wait(int sync, long timeout);
// The same, only when some device is congested; else a reschedule and the time left.
long wait_iff_congested(int sync, long timeout);

// Each registered device, in registration order (the caller does not sleep),
// and the lock of that list and of the devices' share settings (bottom halves off).
extern struct list_head bdi_list;
extern spinlock_t bdi_list_lock;
