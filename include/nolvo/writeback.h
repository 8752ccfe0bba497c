// Writeback requests and the page-by-page writer.
#pragma once

#include "nolvo/types.h"

struct address_space;
struct page;
struct bdi_wb;
struct inode;

enum writeback_sync_mode : int {
  SYNC_NO_WAIT = 0,  // skip pages under writeback, stop after pages_to_write
  SYNC_ALL = 1,      // write every tagged page, waiting for writeback first
};

// Why writeback runs.
enum wb_reason : int {
  WB_REASON_BACKGROUND = 0,
  WB_REASON_VMSCAN = 1,
  WB_REASON_SYNC = 2,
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

// Inode dirtying (kinds, ISTATE_* of fs.h: 0x1 sync, 0x2 data sync, 0x4
// pages, 0x800 times only) and the binding of inodes and requests to
// writeback records.
void __mark_inode_dirty(struct inode *inode, unsigned int kinds);
void inode_attach_wb(struct inode *inode, struct page *page);
void wbc_attach_and_unlock_inode(struct writeback_request *wbc, struct inode *inode);
void wbc_detach_inode(struct writeback_request *wbc);
void sb_mark_inode_writeback(struct inode *inode);
void sb_clear_inode_writeback(struct inode *inode);
static inline void mark_inode_dirty(struct inode *inode) { __mark_inode_dirty(inode, 0x7); }
static inline void mark_inode_dirty_sync(struct inode *inode) { __mark_inode_dirty(inode, 0x1); }
// Writes the inode (its pages, then its record) now, waiting when `sync`: 0 or an error.
int write_inode_now(struct inode *inode, int sync);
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
void sync_inodes_sb(struct super_block *sb);
// Laptop mode: set, writeback waits for disk activity; a sync tells it that one ran.
extern int laptop_mode;
// "block_dump": when non-zero every submitted bio is logged at debug level.
extern int block_dump;
void laptop_sync_completion(void);
