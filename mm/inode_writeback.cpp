// Inode writeback and its binding to writeback records, in their smallest
// form until the flusher exists.
#include "nolvo/fs.h"
#include "nolvo/writeback.h"

// Smallest form: records the dirty kinds in the inode's state; no flusher lists exist to queue it on.
void __mark_inode_dirty(struct inode *inode, unsigned int kinds) { inode->i_state |= kinds; }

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
