// Writeback requests and the page-by-page writer.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/flex_proportions.h"
#include "nolvo/timer.h"
#include "nolvo/types.h"

struct address_space;
struct page;
struct bdi_wb;
struct inode;
struct task_struct;

enum writeback_sync_mode : int {
  SYNC_NO_WAIT = 0,  // skip pages under writeback, stop after pages_to_write
  SYNC_ALL = 1,      // write every tagged page, waiting for writeback first
};

// Why writeback runs.
enum wb_reason : int {
  WB_REASON_BACKGROUND = 0,
  WB_REASON_VMSCAN = 1,
  WB_REASON_SYNC = 2,
  WB_REASON_PERIODIC = 3,
  WB_REASON_LAPTOP_TIMER = 4,
  WB_REASON_FS_FREE_SPACE = 5,
  WB_REASON_FORKER_THREAD = 6,  // the workqueue's rescuer
  WB_REASON_FOREIGN_FLUSH = 7,
};

// One writeback request, on the caller's stack.
struct writeback_request {
  s32 pages_to_write;          // decremented per page written
  s32 pages_redirtied;
  s64 start_byte, end_byte;    // inclusive; ignored when `cyclic`
  enum writeback_sync_mode mode;
  unsigned int periodic : 1;
  unsigned int background : 1;
  unsigned int tag_first : 1;  // tag the range to-write first, even without waiting
  unsigned int from_reclaim : 1;
  unsigned int cyclic : 1;     // start at the mapping's cursor and wrap
  unsigned int from_sync : 1;
  unsigned int no_owner_tracking : 1;
  unsigned int punt_to_group : 1;
  struct bdi_wb *wb;
  struct inode *inode;
  u32 owner_id, last_candidate_id, top_candidate_id;
  u32 owner_bytes, last_candidate_bytes, top_candidate_bytes;
};

typedef int (*writepage_t)(struct page *page, struct writeback_request *wbc, void *data);

int write_cache_pages(struct address_space *mapping, struct writeback_request *wbc,
                      writepage_t writepage, void *data);
int generic_writepages(struct address_space *mapping, struct writeback_request *wbc);
int mapping_writepages(struct address_space *mapping, struct writeback_request *wbc);
int write_one_page(struct page *page);
void tag_pages_for_writeback(struct address_space *mapping, unsigned long start, unsigned long end);

// Dirty throttling: a writer that dirtied pages of the mapping yields to the limits.
void balance_dirty_pages_ratelimited(struct address_space *mapping);
// Pages this processor dirtied since the last throttle check.
extern unsigned long dirtied_on_cpu;
// Pages dirtied by tasks that exited before they were throttled.
extern unsigned long exited_dirtied;

// The settings ("vm.dirty_*" and the others of the dirty limits).
extern int dirty_background_ratio;
extern unsigned long dirty_background_bytes;
extern int vm_dirty_ratio;
extern unsigned long vm_dirty_bytes;
extern unsigned int dirty_writeback_interval;  // centiseconds
extern unsigned int dirty_expire_interval;     // centiseconds
extern unsigned int dirtytime_expire_interval;  // seconds
extern int vm_highmem_is_dirtyable;

// A domain of dirty limits: the global one and one per memory group.
struct dirty_domain {
  struct prop_global write_completions;  // page-write completions of its records
  struct wheel_timer completion_timer;
  unsigned long period_end;              // 0: the timer is stopped
  unsigned long ceiling_stamp;
  unsigned long ceiling;                 // slowly falling upper bound of the threshold
};
// Sets a domain up (0 or a negative error) and takes it down.
int dirty_domain_init(struct dirty_domain *dom, gfp_t gfp);
void dirty_domain_exit(struct dirty_domain *dom);
// The pages a domain may hold changed: its ceiling starts again from the threshold.
void dirty_domain_size_changed(struct dirty_domain *dom);

struct bdi;
// The global background and hard thresholds in pages.
void global_dirty_thresholds(unsigned long *background, unsigned long *dirty);
// The record's share of a threshold (by its recent write completions).
unsigned long wb_share_of(struct bdi_wb *wb, unsigned long threshold);
// Whether background writeback should go on for the record.
bool wb_above_background(struct bdi_wb *wb);
// Whether a node's dirty and writeback pages stay within its share.
struct pglist_data;
bool node_dirty_within_limit(struct pglist_data *pgdat);
// The flusher's bandwidth update after writing (no rate-limit update).
void wb_bandwidth_refresh(struct bdi_wb *wb, unsigned long start_time);
// A device's minimum and maximum share of the threshold, per cent: 0 or -EINVAL.
int bdi_set_min_share(struct bdi *bdi, unsigned int min_ratio);
int bdi_set_max_ratio(struct bdi *bdi, unsigned int max_ratio);
// Recomputes the rate-limit step and the global ceiling from the thresholds.
void dirty_ratelimit_refresh(void);
// Start-up: the global dirty domain, the rate-limit step, and the
// processor states "mm/writeback:online" and "mm/writeback:dead" that
// recompute the step.
#define CPUHP_MM_WRITEBACK_DEAD 13
void dirty_writeback_setup(void);
// Counts one completed page write of the record.
void wb_writeout_inc(struct bdi_wb *wb);
// A task that exits hands its unthrottled pages on.
void dirty_task_exit(struct task_struct *task);
// The laptop-mode timer of a device: set up, re-armed after I/O, stopped everywhere after a sync.
void laptop_timer_init(struct bdi *bdi);
void laptop_timer_rearm(struct bdi *bdi);
void laptop_timers_stop(void);
void writeback_laptop_io_done(struct bdi *bdi);

// The flusher work of a record (queued on the "writeback" workqueue).
struct work_item;
void wb_flush_workfn(struct work_item *work);
// Starts background writeback on the record.
void wb_start_background_writeback(struct bdi_wb *wb);
// Asks every record with dirty inodes of the device to write everything.
void flusher_wake_device(struct bdi *bdi, enum wb_reason reason);

// Inode dirtying (kinds, ISTATE_* of fs.h: 0x1 sync, 0x2 data sync, 0x4
// pages, 0x800 times only) and the binding of inodes and requests to
// writeback records.
void __mark_inode_dirty(struct inode *inode, unsigned int kinds);
void inode_attach_wb(struct inode *inode, struct page *page);
void wbc_attach_and_unlock_inode(struct writeback_request *wbc, struct inode *inode);
void wbc_detach_inode(struct writeback_request *wbc);
// Filesystems count each page they submit for its memory group: the votes
// that find an inode's pages mostly dirtied by another group.
void wbc_account_cgroup_owner(struct writeback_request *wbc, struct page *page, size_t bytes);
struct bio;
// Charges a writeback bio (its disk set) to the I/O group of the record written for.
void wbc_init_bio(struct writeback_request *wbc, struct bio *bio);
// Starts moving the inode to the record of the memory group with that ID.
void inode_switch_records(struct inode *inode, unsigned short memcg_id);
// The inode's writeback is kept per memory group (both controllers on the
// unified hierarchy, a writing device, an instance that supports it).
bool inode_cgwb_enabled(struct inode *inode);
void sb_mark_inode_writeback(struct inode *inode);
void sb_clear_inode_writeback(struct inode *inode);
static inline void mark_inode_dirty(struct inode *inode) { __mark_inode_dirty(inode, 0x7); }
static inline void mark_inode_dirty_sync(struct inode *inode) { __mark_inode_dirty(inode, 0x1); }
// Writes the inode (its pages, then its record) now, waiting when `sync`: 0 or an error.
int write_inode_now(struct inode *inode, int sync);
int sync_inode(struct inode *inode, struct writeback_request *wbc);
int sync_inode_metadata(struct inode *inode, int wait);
// Off the flusher's lists; waits until the inode is not under writeback;
// lets it go from its writeback owner.
void inode_io_list_del(struct inode *inode);
void inode_wait_for_writeback(struct inode *inode);
void inode_detach_wb(struct inode *inode);

// Writeback of whole instances: wakes the flushers; starts writeback of an
// instance's dirty inodes; writes them and waits.
struct super_block;
void wakeup_flusher_threads(enum wb_reason reason);
void writeback_inodes_sb(struct super_block *sb, enum wb_reason reason);
void writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason);
void try_to_writeback_inodes_sb(struct super_block *sb, enum wb_reason reason);
void sync_inodes_sb(struct super_block *sb);
struct wait_queue_head;
// A completion of queued flusher work: 1 for the waiter plus one per queued work.
struct wb_completion {
  atomic_t count;
  struct wait_queue_head *waitq;
};
// Starts writing `nr` pages (0: 125 % of the group's dirty pages) of the
// memory group's record on the device with that id, signalling `done`:
// 0, -2 (no such device, group or record) or -12.
int cgroup_flush_by_id(u64 bdi_id, unsigned short memcg_id, unsigned long nr, enum wb_reason reason,
                       struct wb_completion *done);
// At unmount: waits for inode switches between writeback records in flight.
void cgroup_switch_drain(void);
// Laptop mode: set, writeback waits for disk activity; a sync tells it that one ran.
extern int laptop_mode;
// "block_dump": when non-zero every submitted bio is logged at debug level.
extern int block_dump;
void laptop_sync_completion(void);
