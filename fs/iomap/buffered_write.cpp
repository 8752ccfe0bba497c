// Writing extent-mapped files through the page cache: each page is found
// or made and locked, the blocks a write covers only in part are read (or
// zeroed, where the extent holds no data), the bytes are copied in, and
// the page is marked valid and dirty and the file size moved.  Range
// zeroing, unsharing of copy-on-write blocks and write faults on mapped
// pages use the same begin/end pair.
#include "nolvo/fs_iomap.h"
#include "iomap_internal.h"
#include "nolvo/bdev.h"
#include "nolvo/bio.h"
#include "nolvo/blkdev.h"
#include "nolvo/buffer_head.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/highmem.h"
#include "nolvo/kernel.h"
#include "nolvo/lru.h"
#include "nolvo/memcontrol.h"
#include "nolvo/mm.h"
#include "nolvo/pagemap.h"
#include "nolvo/sched.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/uio.h"
#include "nolvo/writeback.h"

namespace {

// Changes file data in locked page-cache pages, one extent at a time. The range loops call
// iomap_apply, which gives a step function the range and its extents. The step returns the bytes
// handled, and the loop moves on by that much until the range is done or a result of zero or less
// stops it. Steps that fill pages bracket the change with iomap_write_begin, which hands over a
// locked, referenced page, and iomap_write_end, which releases it. The target extent (iomap) and
// the extent that supplies old data (srcmap) travel separately, so copy-on-write can read one
// place and write another.
unsigned int offset_in_page(loff_t pos) { return (unsigned int)(pos & (PAGE_SIZE - 1)); }

// True when the device holds nothing worth reading for this block: the source extent is not plain
// mapped data, was only just allocated, or the block starts at or past the end of file.
bool block_needs_zeroing(struct inode *inode, const struct iomap *srcmap, loff_t pos) {
  return srcmap->type != IOMAP_MAPPED || (srcmap->flags & IOMAP_F_NEW) || pos >= i_size_read(inode);
}

// Drops the pages a failed or short write left past the end of file.
void write_failed(struct inode *inode, loff_t pos, unsigned int len) {
  // Bytes inside the file stay cached. With a size of 5000, a failed write of 3000 bytes at 4000
  // drops only 5000 to 6999.
  loff_t size = i_size_read(inode);
  if (pos + (loff_t)len > size) truncate_pagecache_range(inode, max(pos, size), pos + (loff_t)len - 1);
}

// Reads one range of a page from the extent, waiting for it.
int read_block_sync(loff_t block_start, struct page *page, unsigned int poff, unsigned int plen,
                    const struct iomap *srcmap) {
  // The bio and its one vector live on the stack, which works only because submit_bio_wait returns
  // after the read has ended.
  struct bio_vec vec;
  struct bio bio;
  bio_init(&bio, &vec, 1);
  bio.op_flags = REQ_OP_READ;
  bio.cursor.sector = iomap_sector(srcmap, block_start);
  bio.disk = srcmap->bdev->bd_gendisk;
  bio.partition_no = srcmap->bdev->bd_part_number;
  __bio_add_page(&bio, page, plen, poff);
  int ret = submit_bio_wait(&bio);
  bio_uninit(&bio);
  return ret;
}

// Brings in the old bytes around the write before anything is copied, so that write_end_blocks can
// mark the whole written range valid. Only blocks the write touches are looked at.
int prepare_blocks(struct inode *inode, loff_t pos, unsigned int len, unsigned int flags, struct page *page,
                   struct iomap *srcmap) {
  struct iomap_page_state *st = iomap_page_state_create(inode, page);
  loff_t block_size = (loff_t)1 << inode->i_blkbits;
  // Rounded outwards to whole blocks: with 1024-byte blocks, 500 bytes at 1500 give 1024 to 2048.
  loff_t block_start = pos & ~(block_size - 1);
  loff_t block_end = (pos + (loff_t)len + block_size - 1) & ~(block_size - 1);
  unsigned int from = offset_in_page(pos), to = from + len;
  if (PageUptodate(page)) return 0;
  ClearPageError(page);
  do {
    unsigned int poff, plen;
    // Finds the next run of blocks not yet valid, moving block_start past valid ones. A length of
    // zero means that nothing is left to prepare.
    iomap_read_range_adjust(inode, st, &block_start, block_end - block_start, &poff, &plen);
    if (plen == 0) break;
    // A block the write covers whole (or not at all) needs nothing first.
    if (!(flags & IOMAP_WRITE_F_UNSHARE) && (from <= poff || from >= poff + plen) &&
        (to <= poff || to >= poff + plen)) {
      // Neither edge of the write falls inside this run, so the copy fills it and write_end_blocks
      // marks it valid afterwards. Unsharing never skips, because its data has to come from the
      // old blocks.
      block_start += plen;
      continue;
    }
    if (block_needs_zeroing(inode, srcmap, block_start)) {
      // Unsharing rewrites data that already exists, so a block with nothing to read is an error,
      // not a reason to write zeroes.
      if (WARN_ON_ONCE(flags & IOMAP_WRITE_F_UNSHARE)) return -EIO;
      // Clears only what lies on either side of the copy: for a run of 0 to 1023 and a write of
      // 100 to 299, that is 0 to 99 and 300 to 1023.
      zero_page_segments(page, poff, from, to, poff + plen);
    } else {
      int ret = read_block_sync(block_start, page, poff, plen, srcmap);
      if (ret) return ret;
    }
    iomap_set_range_uptodate(page, poff, plen);
    block_start += plen;
  } while (block_start < block_end);
  return 0;
}

// Copies from the page straight into the inline data. The file position indexes inline_data
// directly, so the extent is taken to start at file offset 0.
unsigned int write_end_inline(struct inode *inode, struct page *page, struct iomap *iomap, loff_t pos,
                              unsigned int copied) {
  WARN_ON_ONCE(!PageUptodate(page));
  unsigned long in_page = (unsigned long)iomap->inline_data & (PAGE_SIZE - 1);
  // Inline bytes never reach past their own page.
  if (WARN_ON_ONCE(pos + copied > (loff_t)(PAGE_SIZE - in_page))) return 0;
  char *addr = (char *)kmap_atomic(page);
  memcpy((char *)iomap->inline_data + pos, addr + pos, copied);
  kunmap_atomic(addr);
  // The bytes now live with the inode, so the inode is dirtied here and the page is not.
  __mark_inode_dirty(inode, ISTATE_DIRTY_SYNC | ISTATE_DIRTY_DATASYNC | ISTATE_DIRTY_PAGES);
  return copied;
}

unsigned int write_end_blocks(struct inode *inode, loff_t pos, unsigned int len, unsigned int copied,
                              struct page *page) {
  // A short copy into a page not valid throughout would expose unread
  // blocks: nothing is accepted and the caller retries smaller.
  if (unlikely(copied < len && !PageUptodate(page))) return 0;
  // Using len rather than copied adds nothing after a short copy, since that gets here only with
  // the page already valid throughout.
  iomap_set_range_uptodate(page, offset_in_page(pos), len);
  iomap_set_page_dirty(page);
  return copied;
}

// Copies from the iterator page by page. Returns the bytes written if there were any, and an error
// only when nothing was, so partial progress is never hidden by a later failure.
loff_t write_step(struct inode *inode, loff_t pos, loff_t length, void *data, struct iomap *iomap,
                  struct iomap *srcmap) {
  auto *i = static_cast<struct iov_iter *>(data);
  long status = 0;
  loff_t written = 0;
  do {
    unsigned int offset = offset_in_page(pos);
    // A piece never crosses a page: at offset 4000 of a 4096-byte page, at most 96 bytes go first.
    unsigned long bytes = min((size_t)(PAGE_SIZE - offset), iov_iter_count(i));
  again:
    if ((loff_t)bytes > length) bytes = (unsigned long)length;
    // Touches the source before the page is locked, because the copy below cannot take faults. If
    // the source is a mapping of the very page being written, faulting under its lock would
    // deadlock.
    if (iov_iter_fault_in_readable(i, bytes)) {
      status = -EFAULT;
      break;
    }
    struct page *page;
    status = iomap_write_begin(inode, pos, (unsigned int)bytes, 0, &page, iomap, srcmap);
    if (unlikely(status)) break;
    size_t copied = iov_iter_copy_from_user_atomic(page, i, offset, bytes);
    // The accepted count can be lower than the copied one, even zero, so the iterator and the
    // position advance by this result and not by what was copied.
    copied = iomap_write_end(inode, pos, (unsigned int)bytes, (unsigned int)copied, page, iomap, srcmap);
    _cond_resched();
    iov_iter_advance(i, copied);
    if (unlikely(copied == 0)) {
      // Retry with no more than the current segment, which faulting in
      // has made readable.
      bytes = min((size_t)(PAGE_SIZE - offset), iov_iter_single_seg_count(i));
      goto again;
    }
    pos += (loff_t)copied;
    written += (loff_t)copied;
    length -= (loff_t)copied;
    // Called with no page locked, since it may put the writer to sleep while dirty pages are
    // written out.
    balance_dirty_pages_ratelimited(inode->i_mapping);
  } while (iov_iter_count(i) && length);
  return written ? written : status;
}

// Reads shared data through srcmap and dirties it unchanged, so that it is written again for the
// new extent. Ranges that are not shared, or hold no data, are reported as done untouched.
loff_t unshare_step(struct inode *inode, loff_t pos, loff_t length, void *, struct iomap *iomap,
                    struct iomap *srcmap) {
  loff_t written = 0;
  if (!(iomap->flags & IOMAP_F_SHARED)) return length;
  if (srcmap->type == IOMAP_HOLE || srcmap->type == IOMAP_UNWRITTEN) return length;
  do {
    unsigned int offset = offset_in_page(pos);
    unsigned int bytes = (unsigned int)min((loff_t)(PAGE_SIZE - offset), length);
    struct page *page;
    int status = iomap_write_begin(inode, pos, bytes, IOMAP_WRITE_F_UNSHARE, &page, iomap, srcmap);
    if (unlikely(status)) return status;
    // Nothing is copied in, so bytes stands for the copied count too: the page already holds the
    // right data and only has to become dirty.
    unsigned int n = iomap_write_end(inode, pos, bytes, bytes, page, iomap, srcmap);
    // With zero accepted bytes, length would never shrink and the loop would not end.
    if (WARN_ON_ONCE(n == 0)) return -EIO;
    _cond_resched();
    pos += n;
    written += n;
    length -= n;
    balance_dirty_pages_ratelimited(inode->i_mapping);
  } while (length);
  return written;
}

// Zeroes a range through the page cache. did_zero may be null, and it is set only once a page was
// really written, so skipped holes leave it alone.
loff_t zero_step(struct inode *inode, loff_t pos, loff_t count, void *data, struct iomap *iomap,
                 struct iomap *srcmap) {
  auto *did_zero = static_cast<bool *>(data);
  loff_t written = 0;
  // Holes and unwritten extents read as zeroes already.
  if (srcmap->type == IOMAP_HOLE || srcmap->type == IOMAP_UNWRITTEN) return count;
  do {
    unsigned int offset = offset_in_page(pos);
    unsigned int bytes = (unsigned int)min((loff_t)(PAGE_SIZE - offset), count);
    struct page *page;
    int status = iomap_write_begin(inode, pos, bytes, 0, &page, iomap, srcmap);
    if (status) return status;
    zero_page_segments(page, offset, offset + bytes);
    mark_page_accessed(page);
    unsigned int n = iomap_write_end(inode, pos, bytes, bytes, page, iomap, srcmap);
    if (WARN_ON_ONCE(n == 0)) return -EIO;
    if (did_zero) *did_zero = true;
    pos += n;
    count -= n;
    written += n;
  } while (count > 0);
  return written;
}

// Prepares one extent's share of a page that iomap_page_mkwrite has already locked. A fault brings
// no new bytes, so without buffer heads the page must be valid and only needs its block state and
// dirty mark.
loff_t mkwrite_step(struct inode *inode, loff_t pos, loff_t length, void *data, struct iomap *iomap,
                    struct iomap *) {
  auto *page = static_cast<struct page *>(data);
  if (iomap->flags & IOMAP_F_BUFFER_HEAD) {
    int ret = block_write_begin_common(page, pos, (unsigned int)length, nullptr, iomap);
    if (ret) return ret;
    block_commit_write(page, 0, (unsigned int)length);
  } else {
    WARN_ON_ONCE(!PageUptodate(page));
    iomap_page_state_create(inode, page);
    set_page_dirty(page);
  }
  return length;
}

// -EFAULT is what iomap_page_mkwrite sets for a page truncated meanwhile, so it does not end as a
// bus error; codes not listed, such as -EIO, do.
unsigned int mkwrite_result(int err) {
  switch (err) {
  case 0: return VM_FAULT_PAGE_LOCKED;
  case -EFAULT:
  case -EAGAIN: return VM_FAULT_ENTRY_SET;
  case -ENOMEM: return VM_FAULT_OOM;
  default: return VM_FAULT_BUS_ERROR;
  }
}

} // namespace

// On success the caller owns the page's lock and reference and must pass the page to
// iomap_write_end. On failure nothing stays held and *pagep is not set.
int iomap_write_begin(struct inode *inode, loff_t pos, unsigned int len, unsigned int flags, struct page **pagep,
                      struct iomap *iomap, struct iomap *srcmap) {
  const struct iomap_page_ops *page_ops = iomap->page_ops;
  // The range must lie inside both extents, though it may end exactly where they end. Callers
  // split their work to fit beforehand.
  if (WARN_ON_ONCE(pos + (loff_t)len > iomap->offset + (loff_t)iomap->length)) return -EIO;
  if (srcmap != iomap && WARN_ON_ONCE(pos + (loff_t)len > srcmap->offset + (loff_t)srcmap->length)) return -EIO;
  // Tested for each piece, so a killed task leaves a long write between two pages.
  if (task_fatal_signal_pending(current_task)) return -EINTR;
  int status = 0;
  if (page_ops && page_ops->page_prepare) {
    // If this hook fails, page_done is not called. Once it has succeeded, each failure below calls
    // page_done with no page and zero bytes.
    status = page_ops->page_prepare(inode, pos, len, iomap);
    if (status) return status;
  }
  struct page *page = grab_cache_page_write_begin(inode->i_mapping, (unsigned long)(pos >> PAGE_SHIFT), AOP_FLAG_NOFS);
  if (!page) {
    status = -ENOMEM;
    goto out_no_page;
  }
  // iomap_write_end repeats these tests in the same order, and the two must stay in step or a page
  // would be finished differently from how it was begun.
  if (srcmap->type == IOMAP_INLINE) {
    loff_t r = iomap_read_inline_page(inode, page, srcmap);
    if (r < 0) status = (int)r;
  } else if (iomap->flags & IOMAP_F_BUFFER_HEAD) {
    status = block_write_begin_common(page, pos, len, nullptr, srcmap);
  } else {
    status = prepare_blocks(inode, pos, len, flags, page, srcmap);
  }
  if (unlikely(status)) {
    // The lock and reference are given up first, because write_failed may have to lock and drop
    // this same page.
    unlock_page(page);
    put_page(page);
    write_failed(inode, pos, len);
    goto out_no_page;
  }
  *pagep = page;
  return 0;
out_no_page:
  if (page_ops && page_ops->page_done) page_ops->page_done(inode, pos, 0, nullptr, iomap);
  return status;
}

// Unlocks and releases the page in every case. Returns the bytes accepted; the caller must offer
// the rest again.
unsigned int iomap_write_end(struct inode *inode, loff_t pos, unsigned int len, unsigned int copied,
                             struct page *page, struct iomap *iomap, struct iomap *srcmap) {
  const struct iomap_page_ops *page_ops = iomap->page_ops;
  loff_t old_size = inode->i_size;
  unsigned int ret;
  if (srcmap->type == IOMAP_INLINE) {
    ret = write_end_inline(inode, page, iomap, pos, copied);
  } else if (iomap->flags & IOMAP_F_BUFFER_HEAD) {
    // The same extent that chose buffer heads in iomap_write_begin: a
    // source extent without the flag must not make the page's buffers
    // pass for a block state.
    int r = block_write_end(nullptr, inode->i_mapping, pos, len, copied, page, nullptr);
    ret = r > 0 ? (unsigned int)r : 0;
  } else {
    ret = write_end_blocks(inode, pos, len, copied, page);
  }
  // The size moves with the page still locked, so writeback cannot cut
  // the page at the old end of file meanwhile.
  if (pos + (loff_t)ret > inode->i_size) {
    i_size_write(inode, pos + (loff_t)ret);
    iomap->flags |= IOMAP_F_SIZE_CHANGED;
  }
  unlock_page(page);
  // Needed only when the write starts past the old end and leaves a gap, as with a size of 1000
  // and a write at 5000.
  if (old_size < pos) pagecache_isize_extended(inode, old_size, pos);
  // The hook sees the page unlocked but still referenced, which is why put_page comes after it.
  if (page_ops && page_ops->page_done) page_ops->page_done(inode, pos, ret, page, iomap);
  put_page(page);
  // The size already includes the accepted bytes, so only pages beyond them are dropped.
  if (ret < len) write_failed(inode, pos, len);
  return ret;
}

// write_step advances the iterator, so its count is the length still to do. iocb->ki_pos is read
// but not moved here; the caller gets the byte count.
ssize_t iomap_file_buffered_write(struct kiocb *iocb, struct iov_iter *from, const struct iomap_ops *ops) {
  struct inode *inode = iocb->ki_file->f_mapping->host;
  loff_t pos = iocb->ki_pos, ret = 0, written = 0;
  while (iov_iter_count(from)) {
    ret = iomap_apply(inode, pos, (loff_t)iov_iter_count(from), IOMAP_WRITE, ops, from, write_step);
    if (ret <= 0) break;
    pos += ret;
    written += ret;
  }
  return written ? written : ret;
}

// Parts done before an error stay rewritten, and the caller is not told how far the walk got.
int iomap_file_unshare(struct inode *inode, loff_t pos, loff_t len, const struct iomap_ops *ops) {
  while (len > 0) {
    loff_t ret = iomap_apply(inode, pos, len, IOMAP_WRITE, ops, nullptr, unshare_step);
    if (ret <= 0) return (int)ret;
    pos += ret;
    len -= ret;
  }
  return 0;
}

int iomap_zero_range(struct inode *inode, loff_t pos, loff_t len, bool *did_zero, const struct iomap_ops *ops) {
  while (len > 0) {
    loff_t ret = iomap_apply(inode, pos, len, IOMAP_ZERO, ops, did_zero, zero_step);
    if (ret <= 0) return (int)ret;
    pos += ret;
    len -= ret;
  }
  return 0;
}

// Zeroes from pos to the end of its block: with 4096-byte blocks and pos 5000, that is 3192 bytes,
// up to 8191. A pos on a block boundary needs nothing.
int iomap_truncate_page(struct inode *inode, loff_t pos, bool *did_zero, const struct iomap_ops *ops) {
  loff_t block_size = (loff_t)1 << inode->i_blkbits;
  loff_t off = pos & (block_size - 1);
  if (!off) return 0;
  return iomap_zero_range(inode, pos, block_size - off, did_zero, ops);
}

// On success the page is returned still locked, as VM_FAULT_PAGE_LOCKED tells the fault path.
unsigned int iomap_page_mkwrite(struct fault_desc *fault, const struct iomap_ops *ops) {
  struct page *page = fault->page;
  struct inode *inode = file_inode(fault->area->file);
  // The mapping and size are checked under the page lock, so truncation cannot take the page away
  // between the check and its use.
  lock_page(page);
  loff_t size = i_size_read(inode);
  int err = 0;
  // Truncated meanwhile, or wholly past the end of file.
  if (page->mapping != inode->i_mapping || page_offset(page) >= size) {
    err = -EFAULT;
  } else {
    // Only bytes inside the file count. With 4096-byte pages and a size of 10000, page 1 gets 4096
    // and page 2 gets 1808. A zero length cannot arise, as such a page was refused above.
    loff_t length = (loff_t)page->index < (size >> PAGE_SHIFT) ? (loff_t)PAGE_SIZE : (size & (PAGE_SIZE - 1));
    loff_t offset = page_offset(page);
    while (length > 0) {
      loff_t ret = iomap_apply(inode, offset, length, IOMAP_WRITE | IOMAP_FAULT, ops, page, mkwrite_step);
      if (ret <= 0) {
        err = (int)ret;
        break;
      }
      offset += ret;
      length -= ret;
    }
    if (length <= 0) {
      // The page may still be on its way to a device that needs its contents unchanged, so the
      // writer waits before it may alter them.
      wait_for_stable_page(page);
      return VM_FAULT_PAGE_LOCKED;
    }
  }
  unlock_page(page);
  return mkwrite_result(err);
}

// Returns nonzero only if this call made the page dirty; the mapping and inode are told just in
// that case.
int iomap_set_page_dirty(struct page *page) {
  struct address_space *mapping = page->mapping;
  unsigned long flags;
  // Without a mapping there is no inode to notify, so only the flag is set.
  if (!mapping) {
    local_irq_save(flags);
    bool was = PageDirty(page);
    SetPageDirty(page);
    local_irq_restore(flags);
    return !was;
  }
  lock_page_memcg(page);
  local_irq_save(flags);
  bool newly_dirty = !PageDirty(page);
  SetPageDirty(page);
  local_irq_restore(flags);
  if (newly_dirty) __set_page_dirty(page, mapping, 0);
  unlock_page_memcg(page);
  if (newly_dirty) __mark_inode_dirty(mapping->host, ISTATE_DIRTY_PAGES);
  return newly_dirty;
}
