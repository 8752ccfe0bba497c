// f2fs buffered writes: blocks charged and reserved in the direct nodes,
// write_begin handing back a locked page whose block is reserved and whose
// unwritten parts are valid, write_end dirtying it and moving the size, the
// dirty accounting of data pages, the page-cache callbacks shared with the
// node and metadata pages, and the undo of a failed write beyond i_size.
#include "dir.h"
#include "nolvo/cred.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/highmem.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/migrate.h"
#include "nolvo/mutex.h"
#include "nolvo/page-flags.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/rwsem.h"

namespace {


// The failed condition is reported through WARN_ON and the filesystem is marked as needing fsck;
// execution then carries on, so the code after a use must still cope with the broken state.
#define F2FS_BUG_ON(fs, cond)                  \
  do {                                         \
    if (WARN_ON(cond)) f2fs_set_need_fsck(fs); \
  } while (0)

f2fs_instance *fs_of(struct inode *inode) { return F2FS_SB(inode->i_sb); }
bool has(struct inode *inode, f2fs_inode_state b) { return f2fs_inode_has_state(inode, b); }
void set_state(struct inode *inode, f2fs_inode_state b) { F2FS_I(inode)->state_bits |= 1ul << b; }

// The tests run in order: matching fsuid, then group, then capability. A reserve_gid of 0 counts
// as unset, so membership of group 0 grants nothing by itself.
bool may_use_root_reserve(f2fs_instance *fs) {
  if (!f2fs_test_opt(fs, OPT_RESERVE_ROOT)) return false;
  const struct cred *cred = current_cred();
  if (cred->fsuid == fs->opts.reserve_uid) return true;
  if (fs->opts.reserve_gid && in_group_p(fs->opts.reserve_gid)) return true;
  return capable(CAP_SYS_RESOURCE);
}

// Drops the page's private state and the reference it carried; an atomic page is left alone.
void drop_private(struct page *page) {
  // The early return makes a repeated call harmless: the reference is given up together with the
  // flag, so it can't be dropped twice.
  if (!PagePrivate(page)) return;
  page->private_data = 0;
  ClearPagePrivate(page);
  put_page(page);
}

}  // namespace

// ---- charging and reserving blocks ------------------------------------------------------------------

int f2fs_charge_valid_blocks(f2fs_instance *fs, struct inode *inode, u64 *count) {
  // Grants as much of *count as fits and writes the granted number back; -ENOSPC is returned when
  // nothing fits, with both counters back at their old values. Example: with 95 blocks in use, 10
  // asked for and 100 available, in_use becomes 105, d is 5, and 5 blocks are granted with in_use
  // ending at 100.
  u64 k = *count;
  spin_lock(&fs->stat_lock);
  fs->blocks_allocated_since_cp += k;
  u64 in_use = (u64)fs->blocks_in_use + k;
  s64 avail = (s64)fs->user_block_count - fs->current_reserved_blocks;
  if (!may_use_root_reserve(fs)) avail -= fs->opts.root_reserve;
  if (fs->opts.io_bits) avail -= (s64)fs->sm->additional_reserved_segments * BLOCKS_PER_SEG;
  // Written as a comparison first, so that subtracting the unusable blocks can't take the result
  // below zero.
  if (f2fs_is_state(fs, SBI_CP_DISABLED)) avail = fs->unusable_blocks >= avail ? 0 : avail - fs->unusable_blocks;
  if (avail < 0) avail = 0;
  if (in_use > (u64)avail) {
    // The excess is capped at k because usage may already be above the limit before this request;
    // without the cap k would wrap and older charges would be undone.
    const u64 d = min(in_use - (u64)avail, k);
    k -= d;
    in_use -= d;
    fs->blocks_allocated_since_cp -= d;
  }
  fs->blocks_in_use = (u32)in_use;
  spin_unlock(&fs->stat_lock);
  if (!k) return -ENOSPC;
  // Sampled before the inode is dirtied below. An inode that was already dirty without
  // FI_AUTO_RECOVER doesn't gain the mark, so its earlier changes aren't covered by it.
  const bool recover = !has(inode, FI_DIRTY_INODE) || has(inode, FI_AUTO_RECOVER);
  // i_blocks counts 512-byte sectors, hence the shift: with 4096-byte blocks, 3 blocks add 24.
  inode->i_blocks += k << (LOG_BLKSIZE - 9);
  f2fs_note_inode_dirty(inode, true);
  if (recover) set_state(inode, FI_AUTO_RECOVER);
  *count = k;
  return 0;
}

// Charges first, then walks the slots from ofs_in_node and turns empty ones into NEW_ADDR until
// the granted count is used up or the node ends. Slots that already hold an address are passed
// over without using up count. ofs_in_node is left after the last slot visited.
int f2fs_dnode_reserve_blocks(f2fs_dnode_handle *dn, u64 count) {
  if (!count) return 0;
  if (has(dn->inode, FI_NO_ALLOC)) return -EPERM;
  int err = f2fs_charge_valid_blocks(dn->fs, dn->inode, &count);
  if (err) return err;
  // The slots are about to change in place, so a node page still under writeback has to finish
  // first.
  f2fs_wait_page_writeback_done(dn->fs, dn->node_page, NODE, true, true);
  const u32 end = f2fs_dnode_slot_count(dn);
  for (; count && dn->ofs_in_node < end; dn->ofs_in_node++) {
    if (f2fs_dnode_slot_address(dn, dn->ofs_in_node) != NULL_ADDR) continue;
    dn->data_blkaddr = NEW_ADDR;
    f2fs_dnode_set_slot(dn);
    count--;
  }
  // node_changed is raised when the mark call reports a change; write_begin later uses it to
  // decide whether to balance free space.
  if (f2fs_node_page_mark_dirty(dn->node_page)) dn->node_changed = true;
  return 0;
}

// The multi-block version moves ofs_in_node past the slot it fills, so the offset is saved and put
// back. The caller must have seen NULL_ADDR at this slot, otherwise the loop would reserve a later
// empty one.
int f2fs_dnode_reserve_block(f2fs_dnode_handle *dn) {
  const u32 ofs = dn->ofs_in_node;
  int err = f2fs_dnode_reserve_blocks(dn, 1);
  dn->ofs_in_node = ofs;
  if (!err) dn->data_blkaddr = NEW_ADDR;
  return err;
}

int f2fs_reserve_block_at_index(f2fs_dnode_handle *dn, u64 index) {
  // When the caller supplied the inode page, it keeps the handle on success and must release it;
  // otherwise the handle is released here. Either way data_blkaddr carries the result.
  const bool own = !dn->inode_page;
  int err = f2fs_find_dnode_for_index(dn, index, DNODE_ALLOC);
  if (err) return err;
  if (dn->data_blkaddr == NULL_ADDR) err = f2fs_dnode_reserve_block(dn);
  if (err || own) f2fs_dnode_handle_release(dn);
  return err;
}

// An extent cache hit answers without touching the direct node. Example: an extent starting at
// index 10 and block 500 gives block 503 for index 13. A miss looks up the node and reserves a
// block if the slot is empty.
int f2fs_get_block_for_write(f2fs_dnode_handle *dn, u64 index) {
  f2fs_extent_info ei;
  if (dn->inode && f2fs_extent_cache_find(dn->inode, (u32)index, &ei)) {
    dn->data_blkaddr = ei.start_blkaddr + (u32)(index - ei.start_index);
    return 0;
  }
  return f2fs_reserve_block_at_index(dn, index);
}

// ---- write_begin and write_end ----------------------------------------------------------------------

namespace {

// Step 5 of write_begin: the node-level part. Returns the block address (null when untouched) in *blkaddr.
int prepare_block(struct inode *inode, struct page *page, loff_t pos, unsigned int len, u32 *blkaddr,
                  bool *node_changed) {
  f2fs_instance *fs = fs_of(inode);
  const u32 index = (u32)(pos >> PAGE_SHIFT);
  const bool is_inline = has(inode, FI_INLINE_DATA);
  *blkaddr = NULL_ADDR;
  *node_changed = false;
  // A full-page overwrite of a non-inline file needs no old contents, and without FI_NO_PREALLOC
  // its block is expected to be reserved already, so the node isn't read.
  if (!is_inline && len == PAGE_SIZE && !has(inode, FI_NO_PREALLOC)) return 0;
  // The checkpoint lock when inline data must become a block, the node-change lock otherwise.
  const bool cp_lock = is_inline && pos + len > (loff_t)f2fs_inline_max(inode);
  struct rwsem *lock = cp_lock ? &fs->cp_rwsem : &fs->node_change;
  // A page starting at or past i_size probably needs a new block, so the lock is taken at once.
  // With 4096-byte pages and i_size 5000, a write at 8200 locks first, while one at 4500 first
  // tries a lookup without the lock.
  bool locked = is_inline || (pos & ~(loff_t)(PAGE_SIZE - 1)) >= i_size_read(inode);
  int err = 0;
  // At most two passes: the second starts only from the unlocked lookup, with locked now true, so
  // the lock is taken once and the single up_read after the loop matches it.
  for (;;) {
    if (locked) down_read(lock);
    struct page *ipage = f2fs_read_node_page(fs, (u32)inode->i_ino);
    if (IS_ERR(ipage)) {
      err = (int)PTR_ERR(ipage);
      break;
    }
    f2fs_dnode_handle dn;
    // The inode page serves as both inode and node page. Because inode_page is set,
    // f2fs_reserve_block_at_index leaves the handle held on success, and the results can be read
    // from it below.
    f2fs_dnode_handle_init(&dn, fs, (u32)inode->i_ino, ipage, ipage, 0);
    dn.inode = inode;
    dn.inode_page_locked = true;
    if (is_inline) {
      if (pos + len <= (loff_t)f2fs_inline_max(inode)) {
        f2fs_copy_inline_data_to_page(page, ipage);
        set_state(inode, FI_DATA_EXIST);
        f2fs_note_inode_dirty(inode, false);
        // The inline-pending mark: page 0 holds a newer copy of the inline data.
        if (inode->i_nlink) page_flag_set(ipage, PG_owner_priv_1);
        dn.data_blkaddr = NULL_ADDR;
      } else {
        err = f2fs_convert_inline_page(&dn, page);
        if (!err && dn.data_blkaddr == NULL_ADDR) err = f2fs_get_block_for_write(&dn, index);
      }
    } else if (locked) {
      err = f2fs_get_block_for_write(&dn, index);
    } else {
      f2fs_extent_info ei;
      if (f2fs_extent_cache_find(inode, index, &ei)) {
        dn.data_blkaddr = ei.start_blkaddr + (index - ei.start_index);
      } else {
        // The lookup walks from the inode again by itself, so the handle must stop naming the
        // inode page before that page is unlocked and put.
        dn.inode_page = nullptr;
        dn.node_page = nullptr;
        f2fs_put_node_page(ipage, true);
        err = f2fs_find_dnode_for_index(&dn, index, DNODE_LOOKUP);
        if (err || dn.data_blkaddr == NULL_ADDR) {
          // A failed lookup leaves nothing to release; one that found a hole still holds its node
          // page, which must go before the second pass reads the inode page again.
          if (!err) f2fs_dnode_handle_release(&dn);
          // A hole: reserve it under the node-change lock.
          F2FS_BUG_ON(fs, lock != &fs->node_change);
          locked = true;
          err = 0;
          continue;
        }
      }
    }
    *blkaddr = dn.data_blkaddr;
    *node_changed = dn.node_changed;
    f2fs_dnode_handle_release(&dn);
    break;
  }
  if (locked) up_read(lock);
  return err;
}

}  // namespace

// On success the page is returned locked and referenced, for write_end to unlock and put. On
// failure *pagep is null and anything reserved beyond i_size is undone.
int f2fs_data_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
                          unsigned int flags, struct page **pagep, void **fsdata) {
  (void)file;
  (void)flags;
  (void)fsdata;
  struct inode *inode = mapping->host;
  f2fs_instance *fs = fs_of(inode);
  const unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
  struct page *page = nullptr;
  u32 blkaddr = NULL_ADDR;
  bool node_changed = false;
  int err = 0;
  *pagep = nullptr;
  if (f2fs_is_state(fs, SBI_CP_DISABLED) && !f2fs_is_state(fs, SBI_POR_DOING) &&
      f2fs_lacks_free_sections(fs, 0, 0)) {
    err = -ENOSPC;
    goto fail;
  }
  // Past the atomic-page memory limit, or after this file's held pages were revoked, no atomic write
  // may grow: every one of them is dropped.
  if ((has(inode, FI_ATOMIC_FILE) && !f2fs_memory_allows(fs, F2FS_MEM_ATOMIC_PAGES)) || has(inode, FI_ATOMIC_REVOKE)) {
    f2fs_undo_failed_write(inode, pos + len);
    f2fs_discard_all_atomic_writes(fs, false);
    return -ENOMEM;
  }
  // Inline data belongs to page 0, so a write to a later page turns it into blocks first, before
  // any page lock is held here.
  if (index) {
    err = f2fs_convert_inline_to_blocks(inode);
    if (err) goto fail;
  }
repeat:
  // A plain lookup: the wait for a stable page comes below, after the node-level part.
  page = pagecache_get_page(mapping, index, FIND_LOCK | FIND_WRITE | FIND_CREATE | FIND_NOFS,
                            mapping_gfp_mask(mapping));
  if (!page) {
    err = -ENOMEM;
    goto fail;
  }
  *pagep = page;
  err = prepare_block(inode, page, pos, len, &blkaddr, &node_changed);
  if (err) goto fail;
  if (node_changed && f2fs_lacks_free_sections(fs, 0, 0)) {
    // The page lock is dropped while space is reclaimed, so the page may be truncated meanwhile. A
    // changed mapping shows that, and the whole lookup starts over.
    unlock_page(page);
    f2fs_balance_free_space(fs, true);
    lock_page(page);
    if (page->mapping != mapping) {
      unlock_page(page);
      put_page(page);
      goto repeat;
    }
  }
  f2fs_wait_page_writeback_done(fs, page, DATA, false, true);
  // A full-page write may return a page that isn't up to date: the copy will cover it all, and
  // write_end marks it after a complete copy.
  if (len == PAGE_SIZE || PageUptodate(page)) return 0;
  // The write begins at the page start and reaches the end of the file, so no old byte survives
  // and no read is needed. With i_size 4196, pos 4096 and len 200, bytes 200 to 4095 are zeroed.
  if (!(pos & (PAGE_SIZE - 1)) && pos + len >= i_size_read(inode)) {
    zero_page_segments(page, len, PAGE_SIZE, 0, 0);
    return 0;
  }
  // NEW_ADDR means reserved but never written: there is nothing on disk to read, and the contents
  // are zeros.
  if (blkaddr == NEW_ADDR) {
    zero_page_segments(page, 0, PAGE_SIZE, 0, 0);
    SetPageUptodate(page);
    return 0;
  }
  if (!f2fs_check_block_address(fs, blkaddr, DATA_GENERIC_ENHANCE_READ)) {
    err = -EUCLEAN;
    goto fail;
  }
  err = f2fs_submit_page_read(inode, page, blkaddr, 0, true);
  if (err) goto fail;
  // Completion of the read unlocks the page, so taking the lock again waits for it. The mapping is
  // checked before the uptodate flag, since a page truncated meanwhile says nothing about whether
  // the read worked.
  lock_page(page);
  if (page->mapping != mapping) {
    unlock_page(page);
    put_page(page);
    goto repeat;
  }
  if (!PageUptodate(page)) {
    err = -EIO;
    goto fail;
  }
  return 0;
fail:
  // The page lock is released before the undo, because truncating the page cache locks the pages
  // it removes and would deadlock on this one.
  if (page) {
    unlock_page(page);
    put_page(page);
    *pagep = nullptr;
  }
  f2fs_undo_failed_write(inode, pos + len);
  return err;
}

int f2fs_data_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
                        unsigned int copied, struct page *page, void *fsdata) {
  (void)file;
  (void)fsdata;
  struct inode *inode = mapping->host;
  if (!PageUptodate(page)) {
    // A short copy into a page that isn't up to date leaves invalid bytes behind, so it counts as
    // nothing written: 120 of 200 bytes copied returns 0. On an up-to-date page the 120 bytes are
    // kept.
    if (copied != len) copied = 0;
    else SetPageUptodate(page);
  }
  if (copied) {
    set_page_dirty(page);
    // The size moves while the page is still locked, and by the bytes really copied rather than by
    // len.
    if (pos + copied > i_size_read(inode)) {
      const bool recover = !has(inode, FI_DIRTY_INODE) || has(inode, FI_AUTO_RECOVER);
      i_size_write(inode, pos + copied);
      f2fs_note_inode_dirty(inode, true);
      if (recover) set_state(inode, FI_AUTO_RECOVER);
    }
  }
  // An unlocked page here is a broken invariant: reported, marked for fsck, and not unlocked again.
  if (PageLocked(page)) unlock_page(page);
  else F2FS_BUG_ON(fs_of(inode), true);
  put_page(page);
  f2fs_note_event_time(fs_of(inode), f2fs_event::request);
  return (int)copied;
}

void f2fs_undo_failed_write(struct inode *inode, loff_t end) {
  // A write ending within i_size can't have left blocks beyond it, so there is nothing to cut and
  // no lock is taken.
  if (end <= i_size_read(inode)) return;
  f2fs_mem_inode *fi = F2FS_I(inode);
  // Both locks are held across the two truncations, so the cached pages go first and can't be
  // faulted back in before their blocks are freed.
  down_write(&fi->i_gc_rwsem[1]);
  down_write(&fi->i_mmap_sem);
  truncate_pagecache(inode, i_size_read(inode));
  f2fs_truncate_file_blocks(inode, i_size_read(inode), true);
  up_write(&fi->i_mmap_sem);
  up_write(&fi->i_gc_rwsem[1]);
}

// ---- dirtying and the page-cache callbacks ----------------------------------------------------------

// A page of an atomic-write file outside its commit is held in memory instead of being dirtied.
int f2fs_data_mark_dirty(struct page *page) {
  if (!PageUptodate(page)) SetPageUptodate(page);
  // A swap-cache page of a swap file carries no f2fs accounting.
  if (PageSwapBacked(page) && page_flag_test(page, PG_swapcache)) return __set_page_dirty_nobuffers(page);
  struct inode *inode = page->mapping->host;
  if (has(inode, FI_ATOMIC_FILE) && !has(inode, FI_ATOMIC_COMMIT)) {
    if (f2fs_is_atomic_page(page)) return 0;
    f2fs_hold_atomic_page(inode, page);
    return 1;
  }
  // The page is counted on its change from clean to dirty, so dirtying it again must not count it
  // twice.
  if (PageDirty(page)) return 0;
  __set_page_dirty_nobuffers(page);
  f2fs_note_dirty_page(inode, page);
  return 1;
}

void f2fs_invalidate_cached_page(struct page *page, unsigned int offset, unsigned int length) {
  struct inode *inode = page->mapping->host;
  if (!inode) {
    // The node manager's own mapping: whole pages only.
    if (offset || length != PAGE_SIZE) return;
    if (PageDirty(page)) f2fs_dec_page_count((f2fs_instance *)page->mapping->private_data, F2FS_DIRTY_NODES);
    page_flag_clear(page, PG_owner_priv_1);
    drop_private(page);
    return;
  }
  f2fs_instance *fs = fs_of(inode);
  // For inodes from root_ino upwards, a partial invalidation leaves the page and its accounting
  // alone, since the rest of it is still valid.
  if (inode->i_ino >= fs->root_ino && (offset || length != PAGE_SIZE)) return;
  // The dirty count is lowered here because a discarded page won't reach writeback; which counter
  // depends on whether the inode is the metadata, node or an ordinary one.
  if (PageDirty(page)) {
    if (inode->i_ino == fs->meta_ino) f2fs_dec_page_count(fs, F2FS_DIRTY_META);
    else if (inode->i_ino == fs->node_ino) f2fs_dec_page_count(fs, F2FS_DIRTY_NODES);
    else f2fs_account_clean_page(inode);
  }
  page_flag_clear(page, PG_owner_priv_1);  // the cold-data mark
  if (f2fs_is_atomic_page(page)) {
    f2fs_release_atomic_page(inode, page);
    return;
  }
  drop_private(page);
}

int f2fs_release_cached_page(struct page *page, gfp_t gfp) {
  (void)gfp;
  // Returning 0 refuses the release: a dirty page has unwritten data, and an atomic page is still
  // named by its held-page entry.
  if (PageDirty(page)) return 0;
  if (f2fs_is_atomic_page(page)) return 0;
  page_flag_clear(page, PG_owner_priv_1);
  drop_private(page);
  return 1;
}

int f2fs_migrate_cached_page(struct address_space *mapping, struct page *newpage, struct page *page, int mode) {
  if (f2fs_is_atomic_page(page)) {
    // The held-page entry names the page: it moves with it, out of the commit's way.
    if (mode != MIGRATE_SYNC) return -EBUSY;
    struct inode *inode = mapping->host;
    f2fs_mem_inode *fi = F2FS_I(inode);
    // Trying the lock rather than waiting keeps migration from blocking on a holder; -EAGAIN lets
    // it be attempted again.
    if (!mutex_trylock(&fi->inmem_lock)) return -EAGAIN;
    // The extra count of 1 stands for the reference owned by the held-page entry, which the put
    // and get below move from the old page to the new one.
    int err = migrate_page_move_mapping(mapping, newpage, page, 1);
    if (err) {
      mutex_unlock(&fi->inmem_lock);
      return err;
    }
    f2fs_replace_atomic_page(inode, page, newpage);
    mutex_unlock(&fi->inmem_lock);
    put_page(page);
    get_page(newpage);
  } else {
    int err = migrate_page_move_mapping(mapping, newpage, page, 0);
    if (err) return err;
  }
  if (PagePrivate(page)) {
    // The private state moves with its own reference: the new page gains one, and drop_private
    // gives up the old page's. A new page that already has private state keeps it.
    if (!PagePrivate(newpage)) {
      newpage->private_data = page->private_data;
      SetPagePrivate(newpage);
      get_page(newpage);
    }
    drop_private(page);
  }
  // With MIGRATE_SYNC_NO_COPY the caller moves the contents itself, so just the page flags and
  // state are carried over.
  if (mode != MIGRATE_SYNC_NO_COPY) migrate_page_copy(newpage, page);
  else migrate_page_states(newpage, page);
  return 0;
}
