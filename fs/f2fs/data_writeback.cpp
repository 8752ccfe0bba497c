// f2fs data write-back: the in-place or out-of-place decision for a page,
// writing one dirty page under the checkpoint lock, writing a range of dirty
// pages in index order, and the writepage and writepages slots.
#include "dir.h"
#include "nolvo/bio.h"
#include "nolvo/backing-dev.h"
#include "nolvo/blkdev.h"
#include "nolvo/buffer_head.h"
#include "nolvo/limits.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/highmem.h"
#include "nolvo/kernel.h"
#include "nolvo/page-flags.h"
#include "nolvo/pagemap.h"
#include "nolvo/pagevec.h"
#include "nolvo/sched.h"
#include "nolvo/writeback.h"

namespace {

// Value of the page's private_data that forces the page to a new block, see
// f2fs_requires_outplace_update.
constexpr unsigned long ATOMIC_MARK = (unsigned long)-1;
constexpr u8 FADVISE_KEEP_SIZE_BIT = 0x10;
// Bits of sm->ipu_policy. They are tested one by one, and a single matching bit is enough to allow
// an in-place write.
constexpr u32 IPU_FORCE = 0x01, IPU_SSR = 0x02, IPU_UTIL = 0x04, IPU_SSR_UTIL = 0x08, IPU_FSYNC = 0x10,
              IPU_ASYNC = 0x20;

f2fs_instance *fs_of(struct inode *inode) { return F2FS_SB(inode->i_sb); }
bool has(struct inode *inode, f2fs_inode_state b) { return f2fs_inode_has_state(inode, b); }
void set_state(struct inode *inode, f2fs_inode_state b) { F2FS_I(inode)->state_bits |= 1ul << b; }
void clear_state(struct inode *inode, f2fs_inode_state b) { F2FS_I(inode)->state_bits &= ~(1ul << b); }

// The cold mark has no page flag of its own and is kept in PG_owner_priv_1.
bool cold_marked(struct page *page) { return page_flag_test(page, PG_owner_priv_1); }
void clear_cold_mark(struct page *page) { page_flag_clear(page, PG_owner_priv_1); }

bool quota_file(struct inode *) { return false; }  // no quota files in this system

bool utilization_high(f2fs_instance *fs) {
  // A zero block count would divide by zero below, so it counts as low use.
  if (!fs->user_block_count) return false;
  // Widening to u64 first keeps the product from overflowing. The division truncates and the
  // comparison is strict: 709 of 1000 blocks gives 70, which does not exceed a limit of 70.
  return (u64)fs->blocks_in_use * 100 / fs->user_block_count > fs->sm->min_ipu_util;
}

// The three excluded values are markers in a node's address slot, not places on the device, so
// they must be neither range-checked nor overwritten.
bool valid_address(u32 a) { return a != NULL_ADDR && a != NEW_ADDR && a != COMPRESS_ADDR; }

// Sets the keep-size advice so that fsync keeps the size consistent with the blocks written.
void keep_size(struct inode *inode) {
  F2FS_I(inode)->advise |= FADVISE_KEEP_SIZE_BIT;
  f2fs_note_inode_dirty(inode, true);
}

}  // namespace

// Collects the inode and page properties that go with a write. The page may be null, in which case
// the cold flag is simply false.
f2fs_page_placement f2fs_data_placement(struct inode *inode, struct page *page) {
  f2fs_page_placement p = {};
  p.is_dir = S_ISDIR(inode->i_mode);
  p.cold_data = page && cold_marked(page);
  p.compressed_regular = S_ISREG(inode->i_mode) && has(inode, FI_COMPRESSED_FILE);
  p.hot_inode = has(inode, FI_HOT_DATA) || has(inode, FI_ATOMIC_FILE) || has(inode, FI_VOLATILE_FILE);
  p.advise = F2FS_I(inode)->advise;
  p.write_hint = inode->i_write_hint;
  return p;
}

// Takes one page off both the inode's and the filesystem's dirty counts, so it must run once per
// page that stops being dirty. File types other than directories, regular files and symlinks are
// ignored. The inode leaves the dirty list when its count reaches zero.
void f2fs_account_clean_page(struct inode *inode) {
  f2fs_instance *fs = fs_of(inode);
  const bool dir = S_ISDIR(inode->i_mode);
  if (!dir && !S_ISREG(inode->i_mode) && !S_ISLNK(inode->i_mode)) return;
  atomic_dec(&F2FS_I(inode)->dirty_page_count);
  f2fs_dec_page_count(fs, dir ? F2FS_DIRTY_DENTS : F2FS_DIRTY_DATA);
  if (!atomic_read(&F2FS_I(inode)->dirty_page_count)) f2fs_drop_from_dirty_list(inode);
}

// Clears only the tag in the mapping's page tree. The page's own dirty flag and the dirty counts
// stay as they are.
void f2fs_untag_dirty_page(struct page *page) {
  struct address_space *mapping = page->mapping;
  unsigned long flags;
  xa_lock_irqsave(&mapping->pages, flags);
  __xa_clear_mark(&mapping->pages, (u32)page->index, PAGECACHE_TAG_DIRTY);
  xa_unlock_irqrestore(&mapping->pages, flags);
}

// ---- the policy ---------------------------------------------------------------------------------------------

bool f2fs_requires_outplace_update(struct inode *inode, const f2fs_io_request *req) {
  f2fs_instance *fs = fs_of(inode);
  if (fs->opts.mode == FS_MODE_LFS || S_ISDIR(inode->i_mode) || quota_file(inode) || has(inode, FI_ATOMIC_FILE))
    return true;
  // Without a request only the inode-wide conditions above can be judged.
  if (!req) return false;
  if (req->page && cold_marked(req->page)) return true;
  if (req->page && PagePrivate(req->page) && req->page->private_data == ATOMIC_MARK) return true;
  // While checkpointing is disabled, a block the last checkpoint refers to must keep its contents,
  // so new data goes elsewhere.
  return f2fs_is_state(fs, SBI_CP_DISABLED) && f2fs_block_valid_in_checkpoint(fs, req->old_blkaddr);
}

bool f2fs_ipu_policy_allows(struct inode *inode, const f2fs_io_request *req) {
  f2fs_instance *fs = fs_of(inode);
  const u32 policy = fs->sm->ipu_policy;
  if (policy & IPU_FORCE) return true;
  if ((policy & IPU_SSR) && f2fs_need_ssr(fs)) return true;
  if ((policy & IPU_UTIL) && utilization_high(fs)) return true;
  // Unlike the two bits before it, this one needs both conditions at once.
  if ((policy & IPU_SSR_UTIL) && f2fs_need_ssr(fs) && utilization_high(fs)) return true;
  if ((policy & IPU_ASYNC) && req && op_is_write(req->op) && !(req->op_flags & REQ_SYNC_IO) &&
      !f2fs_inode_encrypted(inode))
    return true;
  if ((policy & IPU_FSYNC) && has(inode, FI_NEED_IPU)) return true;
  // Applies whatever the policy bits say: with checkpointing disabled, a block the last checkpoint
  // does not hold can be overwritten without harming it.
  return req && f2fs_is_state(fs, SBI_CP_DISABLED) && !f2fs_block_valid_in_checkpoint(fs, req->old_blkaddr);
}

// Pinned files and files advised as cold skip the policy bits. This is only a preference, since
// chooses_inplace asks f2fs_requires_outplace_update first and that answer wins.
bool f2fs_prefers_inplace_update(struct inode *inode, const f2fs_io_request *req) {
  if (has(inode, FI_PIN_FILE)) return true;
  if (F2FS_I(inode)->advise & FADVISE_COLD_BIT) return true;
  return f2fs_ipu_policy_allows(inode, req);
}

namespace {

bool chooses_inplace(struct inode *inode, const f2fs_io_request *req) {
  return !f2fs_requires_outplace_update(inode, req) && f2fs_prefers_inplace_update(inode, req);
}

}  // namespace

// ---- one page ---------------------------------------------------------------------------------------------------

int f2fs_write_data_page_to_disk(f2fs_io_request *req) {
  // req->lock_mode decides how cp_rwsem is handled: 0 takes it before the node lookup, 1 never
  // takes it here, and 2 takes it only once a new block turns out to be needed. A failed attempt
  // to take it gives -EAGAIN, and the caller may try again with another mode.
  struct page *page = req->page;
  struct inode *inode = page->mapping->host;
  f2fs_instance *fs = req->fs;
  const u32 index = (u32)page->index;
  f2fs_dnode_handle dn;
  f2fs_dnode_handle_init(&dn, fs, (u32)inode->i_ino, nullptr, nullptr, 0);
  dn.inode = inode;
  bool forced_inplace = false, took_lock = false;
  int err = 0;
  const f2fs_page_placement placement = f2fs_data_placement(inode, page);
  f2fs_extent_info ei;
  // A hit in the extent cache gives the block address without reading the node or taking the
  // semaphore.
  if (chooses_inplace(inode, req) && f2fs_extent_cache_find(inode, index, &ei)) {
    // For an extent that starts at index 10 on block 5000, page 13 lies on block 5003.
    req->old_blkaddr = ei.start_blkaddr + (index - ei.start_index);
    if (!f2fs_check_block_address(fs, req->old_blkaddr, DATA_GENERIC_ENHANCE)) return -EUCLEAN;
    req->lock_mode = 1;
    forced_inplace = true;
  } else {
    if (req->lock_mode == 0) {
      // The page is already locked here, so this tries for the semaphore instead of sleeping on
      // it.
      if (!down_read_trylock(&fs->cp_rwsem)) return -EAGAIN;
      took_lock = true;
    }
    err = f2fs_find_dnode_for_index(&dn, index, DNODE_LOOKUP);
    if (err) goto out;
    req->old_blkaddr = dn.data_blkaddr;
    // err is still 0 on this path, so the caller goes on to account the page as clean.
    if (req->old_blkaddr == NULL_ADDR) {
      // Truncated meanwhile: nothing to write.
      ClearPageUptodate(page);
      clear_cold_mark(page);
      goto out;
    }
    if (valid_address(req->old_blkaddr) && !f2fs_check_block_address(fs, req->old_blkaddr, DATA_GENERIC_ENHANCE)) {
      err = -EUCLEAN;
      goto out;
    }
  }
  // The choice is made again because old_blkaddr now holds the address from the node. A page whose
  // slot holds only a marker such as NEW_ADDR has no block to overwrite and falls through to the
  // out-of-place path.
  if (forced_inplace || (valid_address(req->old_blkaddr) && chooses_inplace(inode, req))) {
    if (S_ISREG(inode->i_mode) && f2fs_inode_encrypted(inode)) {
      err = -EOPNOTSUPP;
      goto out;
    }
    // The writeback flag has to be set before submission, because the end of the I/O clears it.
    set_page_writeback(page);
    ClearPageError(page);
    // An in-place write leaves the node's address unchanged, so the node and the semaphore can be
    // given up before the data is sent.
    f2fs_dnode_handle_release(&dn);
    if (took_lock) {
      up_read(&fs->cp_rwsem);
      took_lock = false;
    }
    err = f2fs_write_data_in_place(req, placement);
    if (err) {
      // The flag may already be gone when the write fails, and it must not be ended twice.
      if (PageWriteback(page)) end_page_writeback(page);
    } else {
      set_state(inode, FI_UPDATE_WRITE);
    }
    return err;
  }
  // Mode 2 got this far without the semaphore, but allocating a block changes the node and must
  // not overlap a checkpoint. If this fails, the caller's retry with mode 0 takes the semaphore
  // before the lookup.
  if (req->lock_mode == 2) {
    if (!down_read_trylock(&fs->cp_rwsem)) {
      err = -EAGAIN;
      goto out;
    }
    took_lock = true;
    req->lock_mode = 0;
  }
  {
    f2fs_node_info ni;
    err = f2fs_lookup_node_info(fs, dn.nid, &ni);
    if (err) goto out;
    req->node_version = ni.version;
  }
  if (S_ISREG(inode->i_mode) && f2fs_inode_encrypted(inode)) {
    err = -EOPNOTSUPP;
    goto out;
  }
  set_page_writeback(page);
  ClearPageError(page);
  err = f2fs_write_data_to_new_block(&dn, req, placement);
  if (err) {
    end_page_writeback(page);
    goto out;
  }
  set_state(inode, FI_APPEND_WRITE);
  if (index == 0) set_state(inode, FI_FIRST_BLOCK_WRITTEN);
out:
  // Exits that jump here may or may not hold the semaphore; took_lock tells whether this call took
  // it.
  f2fs_dnode_handle_release(&dn);
  if (took_lock) up_read(&fs->cp_rwsem);
  return err;
}

// Expects a locked page whose dirty flag the caller has already cleared. On 0 or a negative error
// the page comes back unlocked; on AOP_WRITEPAGE_ACTIVATE it is dirty again and still locked, and
// the caller must unlock it.
int f2fs_write_one_dirty_page(struct page *page, bool *submitted, struct bio **ipu_bio, u64 *ipu_last,
                              struct writeback_request *wbc, u32 io_kind, u32 packed, bool allow_balance) {
  (void)packed;
  struct inode *inode = page->mapping->host;
  f2fs_instance *fs = fs_of(inode);
  const u32 index = (u32)page->index;
  const loff_t isize = i_size_read(inode);
  const u32 end_index = (u32)(isize >> PAGE_SHIFT);
  const bool special = S_ISDIR(inode->i_mode) || quota_file(inode);
  bool need_balance = false;
  int err = 0;
  f2fs_io_request req = {};
  req.fs = fs;
  req.ino = (u32)inode->i_ino;
  req.type = DATA;
  req.op = REQ_OP_WRITE;
  req.op_flags = wbc_to_write_flags(wbc);
  req.old_blkaddr = NULL_ADDR;
  req.page = page;
  req.lock_mode = 2;
  req.io_kind = io_kind;
  req.wb_control = wbc;
  req.ipu_bio = ipu_bio;
  req.ipu_last_block = ipu_last;
  if (submitted) *submitted = false;

  // After a checkpoint error, file pages are dropped from the dirty accounting with -EIO recorded
  // on the mapping, while directory pages stay dirty.
  if (f2fs_checkpoint_error(fs)) {
    mapping_set_error(page->mapping, -EIO);
    if (S_ISDIR(inode->i_mode)) goto redirty_activate;
    goto done;
  }
  if (f2fs_is_state(fs, SBI_POR_DOING)) goto redirty_activate;
  // With 4096-byte pages and a size of 10000, end_index is 2 and offset 1808: page 2 has bytes
  // 1808 to 4095 zeroed so that no stale memory reaches the disk, and page 3 is skipped. With a
  // size of 8192 the offset is 0 and page 2 is skipped too.
  if (index >= end_index) {
    const u32 offset = (u32)(isize & (PAGE_SIZE - 1));
    if (index > end_index || !offset) goto done;  // beyond the end of the file
    zero_page_segments(page, offset, PAGE_SIZE, 0, 0);
  }
  if (has(inode, FI_DROP_CACHE)) goto done;
  // Page 0 of a volatile file stays dirty in every case; its other pages are written only for
  // reclaim or when memory is short.
  if (has(inode, FI_VOLATILE_FILE) && (index == 0 || (!wbc->from_reclaim && f2fs_memory_allows(fs, F2FS_MEM_BASE))))
    goto redirty_activate;
  if (special) {
    req.lock_mode = 1;
    err = f2fs_write_data_page_to_disk(&req);
    goto result;
  }
  if (!wbc->from_reclaim) {
    need_balance = true;
  } else {
    // Reclaim does not ask for balancing, so it leaves the page dirty when free sections are
    // scarce.
    if (f2fs_lacks_free_sections(fs, 0, 0)) goto redirty_activate;
    set_state(inode, FI_HOT_DATA);
  }
  err = -EAGAIN;
  // Data that fits in the inode needs no block. -EAGAIN means the page must take the ordinary
  // block path; other errors end the attempt.
  if (has(inode, FI_INLINE_DATA)) {
    err = f2fs_copy_page_to_inline_data(inode, page);
    if (!err) goto done;
    if (err != -EAGAIN) {
      keep_size(inode);
      goto result;
    }
  }
  err = f2fs_write_data_page_to_disk(&req);
  // The first try used mode 2. The second takes the semaphore up front, and if that fails as well
  // the page is redirtied below.
  if (err == -EAGAIN) {
    req.lock_mode = 0;
    err = f2fs_write_data_page_to_disk(&req);
  }
  if (err) {
    keep_size(inode);
  } else {
    f2fs_mem_inode *fi = F2FS_I(inode);
    spin_lock(&fi->size_lock);
    // durable_size only grows, and the lock keeps the test and the store together. Page 2 raises
    // it to 12288 with 4096-byte pages. The cast to loff_t keeps the product from wrapping at 32
    // bits.
    if (fi->durable_size < ((loff_t)index + 1) * PAGE_SIZE) fi->durable_size = ((loff_t)index + 1) * PAGE_SIZE;
    spin_unlock(&fi->size_lock);
  }
result:
  // -ENOENT means the block no longer exists, so the page is treated as clean rather than
  // redirtied.
  if (err && err != -ENOENT) {
    redirty_page_for_writepage(wbc, page);
    if (wbc->from_reclaim) return AOP_WRITEPAGE_ACTIVATE;
    unlock_page(page);
    return err;
  }
done:
  f2fs_account_clean_page(inode);
  if (err == -ENOENT) {
    ClearPageUptodate(page);
    clear_cold_mark(page);
  }
  if (wbc->from_reclaim) {
    // Reclaim wants this page freed, so the bio that holds it is sent now instead of waiting for
    // more pages.
    f2fs_flush_merged_bio_if_holds(fs, nullptr, page, 0, DATA);
    clear_state(inode, FI_HOT_DATA);
    if (!atomic_read(&F2FS_I(inode)->dirty_page_count)) f2fs_drop_from_dirty_list(inode);
    submitted = nullptr;
  }
  // Unlocking comes first so that balancing does not run with the page lock held.
  unlock_page(page);
  if (!special && !F2FS_I(inode)->writer && allow_balance) f2fs_balance_free_space(fs, need_balance);
  // Pending bios are pushed out at once, and submitted stays false because nothing is left for the
  // caller to flush.
  if (f2fs_checkpoint_error(fs)) {
    f2fs_flush_merged_bio(fs, DATA);
    if (ipu_bio) f2fs_flush_ipu_bio(fs, ipu_bio, nullptr);
    submitted = nullptr;
  }
  if (submitted) *submitted = req.submitted;
  return 0;
redirty_activate:
  redirty_page_for_writepage(wbc, page);
  return AOP_WRITEPAGE_ACTIVATE;
}

int f2fs_data_writepage(struct page *page, struct writeback_request *wbc) {
  return f2fs_write_one_dirty_page(page, nullptr, nullptr, nullptr, wbc, FS_DATA_IO, 0, true);
}

// ---- a range ------------------------------------------------------------------------------------------------------

int f2fs_write_dirty_range(struct address_space *mapping, struct writeback_request *wbc, u32 io_kind) {
  // Writes the tagged pages in index order, gathering in-place writes in one ipu_bio across the
  // whole loop. For each page the dirty flag is cleared under the page lock before
  // f2fs_write_one_dirty_page runs.
  struct inode *inode = mapping->host;
  f2fs_instance *fs = fs_of(inode);
  const bool waits = wbc->mode == SYNC_ALL;
  if ((u32)atomic_read(&F2FS_I(inode)->dirty_page_count) <= fs->sm->min_hot_blocks) set_state(inode, FI_HOT_DATA);
  else clear_state(inode, FI_HOT_DATA);
  unsigned long index, end, done_index;
  bool range_whole = false;
  if (wbc->cyclic) {
    index = mapping->writeback_cursor;
    end = (unsigned long)-1;
  } else {
    index = (unsigned long)(wbc->start_byte >> PAGE_SHIFT);
    end = (unsigned long)(wbc->end_byte >> PAGE_SHIFT);
    range_whole = wbc->start_byte == 0 && wbc->end_byte == LLONG_MAX;
  }
  // The TOWRITE tag fixes the set of pages at the start, so pages dirtied during the pass cannot
  // keep a waiting write-back going forever.
  const unsigned int tag = waits || wbc->tag_first ? PAGECACHE_TAG_TOWRITE : PAGECACHE_TAG_DIRTY;
  if (tag == PAGECACHE_TAG_TOWRITE) tag_pages_for_writeback(mapping, index, end);
  done_index = index;
  int ret = 0;
  bool done = false, any_submitted = false;
  struct bio *ipu_bio = nullptr;
  u64 ipu_last = 0;
  struct pagevec pvec;
  pagevec_init(&pvec);
  while (!done && index <= end) {
    unsigned int n = pagevec_lookup_range_tag(&pvec, mapping, &index, end, tag);
    if (!n) break;
    for (unsigned int i = 0; i < n && !done; i++) {
      struct page *page = pvec.pages[i];
      // Background passes stop as soon as a waiting one is active; f2fs_data_writepages keeps this
      // count.
      if (atomic_read(&fs->data_sync_writers) && !waits) {
        done = true;
        break;
      }
      done_index = page->index;
    retry_page:
      lock_page(page);
      // The lookup did not lock the page, so it may have been truncated or written by someone else
      // since.
      if (page->mapping != mapping || !PageDirty(page)) {
        unlock_page(page);
        continue;
      }
      if (PageWriteback(page)) {
        if (!waits) {
          unlock_page(page);
          continue;
        }
        f2fs_wait_page_writeback_done(fs, page, DATA, true, true);
      }
      if (!clear_page_dirty_for_io(page)) {
        unlock_page(page);
        continue;
      }
      bool submitted = false;
      int r = f2fs_write_one_dirty_page(page, &submitted, &ipu_bio, &ipu_last, wbc, io_kind, 0, true);
      // This result leaves the page locked and dirty. It is not an error, so ret keeps its value.
      if (r == AOP_WRITEPAGE_ACTIVATE) {
        unlock_page(page);
        any_submitted |= submitted;
        continue;
      }
      if (submitted) {
        wbc->pages_to_write--;
        any_submitted = true;
      }
      ret = r;
      // The page was redirtied and unlocked, so a retry can lock it and pass the same checks
      // again. A background pass leaves it for later and reports no error.
      if (r == -EAGAIN) {
        if (waits) {
          _cond_resched();
          congestion_wait(0, 2);
          goto retry_page;
        }
        ret = 0;
        continue;
      }
      if (r) {
        // Starting after the failed page keeps one bad page from blocking later passes: a failure
        // at 40 resumes at 41.
        done_index = page->index + 1;
        done = true;
        break;
      }
      // The page budget binds only background passes; a waiting one must cover its whole range.
      if (!waits && wbc->pages_to_write <= 0) {
        done = true;
        break;
      }
    }
    pagevec_release(&pvec);
    _cond_resched();
  }
  // A cyclic pass that reached the end does not wrap around itself; the next one starts from page
  // 0.
  if (wbc->cyclic && !done) done_index = 0;
  if (wbc->cyclic || (range_whole && wbc->pages_to_write > 0)) mapping->writeback_cursor = done_index;
  // Bios still being merged are sent before returning, or a caller waiting on these pages would
  // wait for I/O that had not started.
  if (any_submitted) f2fs_flush_merged_bio_if_holds(fs, inode, nullptr, 0, DATA);
  if (ipu_bio) f2fs_flush_ipu_bio(fs, &ipu_bio, nullptr);
  return ret;
}

int f2fs_data_writepages(struct address_space *mapping, struct writeback_request *wbc) {
  struct inode *inode = mapping->host;
  f2fs_instance *fs = fs_of(inode);
  f2fs_mem_inode *fi = F2FS_I(inode);
  const bool waits = wbc->mode == SYNC_ALL;
  const u32 dirty = (u32)atomic_read(&fi->dirty_page_count);
  if (!mapping->aops->writepage) return 0;
  if (!dirty && !waits) return 0;
  // The checks below decide whether to put the work off; a waiting call is put off only by
  // recovery or defragmentation.
  const bool special = S_ISDIR(inode->i_mode) || quota_file(inode);
  // A device over its dirty limit gets even a few directory pages written.
  const u32 to_skip = inode_to_bdi(inode)->wb.over_limit ? 0 : fs->blocks_per_segment;
  bool skip = f2fs_is_state(fs, SBI_POR_DOING) ||
              (special && !waits && dirty < to_skip && f2fs_memory_allows(fs, F2FS_MEM_DIRTY_DENTS)) ||
              has(inode, FI_DO_DEFRAG);
  if (!skip && !waits && atomic_read(&fs->data_sync_writers)) {
    // A waiting write-back has priority; the pages this task has plugged go out first.
    if (current_task->plug) blk_plug_flush_pending(current_task->plug, false);
    skip = true;
  }
  if (skip) {
    // Reports the untouched pages to the write-back code as still dirty.
    wbc->pages_redirtied += (s32)dirty;
    return 0;
  }
  // Raised before the pass so that background passes give way, and dropped after it on the single
  // path below.
  if (waits) atomic_inc(&fs->data_sync_writers);
  // Large writes of regular files take turns on one mutex so that their pages are not interleaved.
  // A waiting write of a small uncompressed file goes without it: with min_seq_blocks at 16, 10
  // dirty pages do not take the mutex.
  const bool serial = !fi->writer && S_ISREG(inode->i_mode) && !quota_file(inode) &&
                      !(!has(inode, FI_COMPRESSED_FILE) && waits && dirty < fs->sm->min_seq_blocks);
  if (serial) mutex_lock(&fs->writepages);
  struct task_plug plug;
  blk_start_plug(&plug);
  // Writes issued by the task recorded as the inode's checkpoint writer are accounted as
  // checkpoint I/O.
  const u32 kind = fi->cp_writer == current_task ? FS_CP_DATA_IO : FS_DATA_IO;
  int ret = f2fs_write_dirty_range(mapping, wbc, kind);
  blk_finish_plug(&plug);
  if (serial) mutex_unlock(&fs->writepages);
  if (waits) atomic_dec(&fs->data_sync_writers);
  if (!atomic_read(&fi->dirty_page_count)) f2fs_drop_from_dirty_list(inode);
  return ret;
}
