// Inode writeback and its binding to writeback records, in their smallest
// form until the flusher exists.
#include "nolvo/fs.h"
#include "nolvo/kernel.h"
#include "nolvo/pagemap.h"
#include "nolvo/sched.h"
#include "nolvo/wait_bit.h"
#include "nolvo/writeback.h"

// Smallest form: records the dirty kinds in the inode's state (a metadata kind takes the times-only kind over) and tells the filesystem; no flusher lists exist to queue it on.
void __mark_inode_dirty(struct inode *inode, unsigned int kinds) {
  if (kinds & ISTATE_DIRTY_INODE) kinds &= ~ISTATE_DIRTY_TIME;
  struct super_block *sb = inode->i_sb;
  if ((kinds & (ISTATE_DIRTY_INODE | ISTATE_DIRTY_TIME)) && sb && sb->s_op && sb->s_op->dirty_inode)
    sb->s_op->dirty_inode(inode, (int)(kinds & (ISTATE_DIRTY_INODE | ISTATE_DIRTY_TIME)));
  inode->i_state |= kinds;
  if (kinds & ISTATE_DIRTY_INODE) inode->i_state &= ~ISTATE_DIRTY_TIME;
}

// Smallest form: writes the dirty pages and then the record through write_inode, in the caller; no flusher or writeback lists exist.
int write_inode_now(struct inode *inode, int sync) {
  struct address_space *mapping = inode->i_mapping;
  struct writeback_request wbc = {};
  wbc.pages_to_write = 0x7fffffff;
  wbc.end_byte = 0x7fffffffffffffffLL;
  wbc.mode = sync ? SYNC_ALL : SYNC_NO_WAIT;
  inode->i_state |= ISTATE_SYNC;
  int ret = 0;
  if (inode->i_state & ISTATE_DIRTY_PAGES) {
    ret = mapping_writepages(mapping, &wbc);
    if (sync) {
      int err = filemap_fdatawait_keep_errors(mapping);
      if (!ret) ret = err;
    }
    if (!mapping_tagged(mapping, PAGECACHE_TAG_DIRTY)) inode->i_state &= ~ISTATE_DIRTY_PAGES;
  }
  unsigned int dirty = inode->i_state & (ISTATE_DIRTY_INODE | ISTATE_DIRTY_TIME);
  if (dirty) {
    inode->i_state &= ~dirty;
    const struct super_ops *op = inode->i_sb ? inode->i_sb->s_op : nullptr;
    if (op && op->write_inode) {
      int err = op->write_inode(inode, &wbc);
      if (!ret) ret = err;
    }
  }
  inode->i_state &= ~ISTATE_SYNC;
  wake_up_bit(&inode->i_state, ISTATE_SYNC_BIT);
  return ret;
}

// Smallest form: no flusher lists exist, so the inode is on none.
void inode_io_list_del(struct inode *inode) { list_del_init(&inode->i_io_list); }

void inode_wait_for_writeback(struct inode *inode) {
  wait_on_bit(&inode->i_state, ISTATE_SYNC_BIT, TASK_UNINTERRUPTIBLE);
}

// Smallest form: every inode writes through its device's root record, so there is nothing to detach.
void inode_detach_wb(struct inode *inode) { inode->i_wb = nullptr; }

// Smallest form: every inode writes through its device's root record, so there is nothing to attach.
void inode_attach_wb(struct inode *inode, struct page *page) {
  (void)inode;
  (void)page;
}

// Smallest form: the request runs against the inode's device root record; no ownership is tracked.
void wbc_attach_and_unlock_inode(struct writeback_request *wbc, struct inode *inode) {
  wbc->inode = inode;
  wbc->wb = nullptr;
}

// Smallest form: no ownership was tracked, so nothing is handed back.
void wbc_detach_inode(struct writeback_request *wbc) { wbc->inode = nullptr; }

// Smallest form: superblocks keep no list of inodes under writeback yet.
void sb_mark_inode_writeback(struct inode *inode) { (void)inode; }

// Smallest form: superblocks keep no list of inodes under writeback yet.
void sb_clear_inode_writeback(struct inode *inode) { (void)inode; }

// ---- whole instances ------------------------------------------------------------------------------

// "laptop_mode": off.
int laptop_mode;

// "block_dump": off.
int block_dump;

namespace {

// Writes every dirty inode of the instance in the caller, each pinned while it is written.
void write_dirty_inodes(struct super_block *sb, int sync) {
  struct inode *inode, *pinned = nullptr;
  list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
    if (inode->i_state & (ISTATE_NEW | ISTATE_FREEING | ISTATE_WILL_FREE)) continue;
    if (!(inode->i_state & ISTATE_DIRTY)) continue;
    // The pinned inode keeps the walk's place in the list across the write.
    atomic_inc(&inode->i_count);
    if (pinned) iput(pinned);
    pinned = inode;
    (void)write_inode_now(inode, sync);
  }
  if (pinned) iput(pinned);
}

} // namespace

// Smallest form: no flusher threads exist yet, so there is nobody to wake.
void wakeup_flusher_threads(enum wb_reason reason) {}

// Smallest form: no flusher exists, so the instance's dirty inodes are written in the caller without waiting.
void writeback_inodes_sb(struct super_block *sb, enum wb_reason reason) { write_dirty_inodes(sb, 0); }

// Smallest form: no flusher exists, so the instance's dirty inodes are written in the caller, waiting for each.
void sync_inodes_sb(struct super_block *sb) { write_dirty_inodes(sb, 1); }

// Smallest form: laptop mode does not exist yet, so there is no timer to rearm.
void laptop_sync_completion(void) {}
