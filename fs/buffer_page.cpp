// Page I/O through buffers for block-mapped filesystems: reading a page
// block by block, writing a dirty page out, preparing a page for a
// buffered write and committing it, the variants without attached
// buffers, extending a file with zeros, zeroing past a truncation point,
// write faults, block-map queries, and the release and state queries the
// page cache asks.  Every routine works on one locked page of 4096 bytes.
#include "nolvo/buffer_head.h"

#include "nolvo/bdev.h"
#include "nolvo/bio.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fs_attr.h"
#include "nolvo/highmem.h"
#include "nolvo/fs_iomap.h"
#include "nolvo/kernel.h"
#include "nolvo/mm.h"
#include "nolvo/pagemap.h"
#include "nolvo/sched.h"
#include "nolvo/spinlock.h"
#include "nolvo/writeback.h"

namespace {

inline unsigned int block_size_bits(unsigned int blocksize) { return blksize_bits(blocksize); }

// The caller holds the buffer lock before coming here, because a buffer has a single b_done slot
// and it belongs to whichever I/O is in progress.
void mark_buffer_async_read(struct buffer_head *bh) {
  bh->b_done = end_buffer_page_read;
  set_buffer_async_read(bh);
}

// Besides naming the completion handler, this sets the flag by which the submit loops of
// __block_write_full_page pick their buffers.
void mark_buffer_async_write_endio(struct buffer_head *bh, void (*handler)(struct buffer_head *, int)) {
  bh->b_done = handler;
  set_buffer_async_write(bh);
}

// Drops what the device's own page cache holds for this one block. A block just given to the file
// may still have an old dirty copy there, and writing that out later would overwrite the file's
// data.
inline void clean_bdev_bh_alias(struct buffer_head *bh) { clean_bdev_aliases(bh->b_device, bh->b_blocknr, 1); }

} // namespace

// The request flags a writeback request asks for.
unsigned int wbc_to_write_flags(struct writeback_request *wbc) {
  // Sync and background exclude each other: under SYNC_ALL a periodic or background request still
  // gets REQ_SYNC_IO. The punt flag is independent of both.
  unsigned int flags = 0;
  if (wbc->punt_to_group) flags |= REQ_CGROUP_PUNT;
  if (wbc->mode == SYNC_ALL)
    flags |= REQ_SYNC_IO;
  else if (wbc->periodic || wbc->background)
    flags |= REQ_BACKGROUND_IO;
  return flags;
}

// b_state reaches only freshly created buffers; existing ones keep the state they have. The page
// lock stops two callers from both finding no buffers and attaching a set each.
struct buffer_head *page_buffers_ensure(struct page *page, struct inode *inode, unsigned long b_state) {
  BUG_ON(!PageLocked(page));
  if (!page_has_buffers(page)) create_empty_buffers(page, 1ul << READ_ONCE(inode->i_blkbits), b_state);
  return page_buffers(page);
}

// ---- reading ----------------------------------------------------------------------------------------

int block_read_full_page(struct page *page, get_block_fn get_block) {
  // When reads are started the page is still locked at the last submit, and the completion side
  // unlocks it; with nothing to read it is unlocked here. The return value is 0 either way, so a
  // failed lookup shows up as PageError.
  struct inode *inode = page->mapping->host;
  struct buffer_head *head = page_buffers_ensure(page, inode, 0);
  unsigned int blocksize = head->b_size, bbits = block_size_bits(blocksize);
  // First file block of the page: 1024-byte blocks give bbits 10, so page 3 starts at block 3 << 2
  // = 12. The cast comes before the shift so that a large index keeps its top bits.
  u64 iblock = (u64)page->index << (PAGE_SHIFT - bbits);
  // Blocks covered by the file size, rounded up: 5000 bytes in 1024-byte blocks give 6023 >> 10 =
  // 5, so blocks 0 to 4 are looked up and later ones are treated like holes.
  u64 lblock = ((u64)i_size_read(inode) + blocksize - 1) >> bbits;
  struct buffer_head *arr[PAGE_SIZE / 512];
  int nr = 0;
  bool fully_mapped = true;
  unsigned int i = 0;
  struct buffer_head *bh = head;
  // A continue in this loop jumps to the condition, so i, iblock and bh move on together for
  // skipped buffers too.
  do {
    if (buffer_uptodate(bh)) continue;
    if (!buffer_mapped(bh)) {
      int err = 0;
      fully_mapped = false;
      if (iblock < lblock) {
        WARN_ON(bh->b_size != blocksize);
        err = get_block(inode, iblock, bh, 0);
        if (err) SetPageError(page);
      }
      // A hole, a block past the end or a failed lookup reads as zeros. After a failure the buffer
      // is not marked uptodate, so a later read of the page tries the block again.
      if (!buffer_mapped(bh)) {
        zero_page_segments(page, i * blocksize, (i + 1) * blocksize);
        if (!err) set_buffer_uptodate(bh);
        continue;
      }
      // The mapper may have filled the block itself.
      if (buffer_uptodate(bh)) continue;
    }
    arr[nr++] = bh;
  } while (i++, iblock++, (bh = bh->b_page_next) != head);
  // A buffer that had to be looked up clears fully_mapped even if the lookup succeeded, so the
  // page can get this flag on a later pass. nobh_write_begin uses it to skip its own lookups.
  if (fully_mapped) SetPageMappedToDisk(page);
  // No completion will come to unlock the page, so it happens here. An earlier get_block error
  // keeps the page from being declared valid.
  if (!nr) {
    if (!PageError(page)) SetPageUptodate(page);
    unlock_page(page);
    return 0;
  }
  // The whole set is locked and marked before the first submit. Completion judges the page
  // finished when no buffer is still marked as an async read, so submitting in this loop could let
  // an early read finish the page too soon.
  for (int k = 0; k < nr; k++) {
    lock_buffer(arr[k]);
    mark_buffer_async_read(arr[k]);
  }
  // Another reader of the device may have brought a block in meanwhile.
  for (int k = 0; k < nr; k++) {
    if (buffer_uptodate(arr[k]))
      end_buffer_page_read(arr[k], 1);
    else
      submit_bh(REQ_OP_READ, 0, arr[k]);
  }
  return 0;
}

// ---- writing out ---------------------------------------------------------------------------------------

int __block_write_full_page(struct inode *inode, struct page *page, get_block_fn get_block,
                            struct writeback_request *wbc, void (*handler)(struct buffer_head *, int)) {
  // Takes a locked page and returns it unlocked, after three passes over the ring: map, lock and
  // mark, submit. A get_block error is returned, yet blocks already mapped still go out through
  // the recover path.
  unsigned int write_flags = wbc_to_write_flags(wbc);
  // A page dirtied without buffers has no record of which blocks changed, so new buffers start out
  // dirty and uptodate and every block up to the end of file is written.
  struct buffer_head *head = page_buffers_ensure(page, inode, BH_DIRTY | BH_UPTODATE), *bh = head;
  unsigned int blocksize = bh->b_size, bbits = block_size_bits(blocksize);
  u64 block = (u64)page->index << (PAGE_SHIFT - bbits);
  // The last block holding file data: size 4096 with 1024-byte blocks gives 4095 >> 10 = 3.
  // Without the minus one it would be 4, a block too many.
  u64 last_block = (u64)((i_size_read(inode) - 1) >> bbits);
  int nr_underway = 0;
  int err = 0;
  // Map what is dirty; past the end of file there is nothing to write.
  do {
    if (block > last_block) {
      clear_buffer_dirty(bh);
      set_buffer_uptodate(bh);
    } else if ((!buffer_mapped(bh) || buffer_delay(bh)) && buffer_dirty(bh)) {
      WARN_ON(bh->b_size != blocksize);
      // A delayed buffer counts as mapped but has no disk block yet, so it comes here as well. The
      // final argument of 1 asks for an allocation, after which the delay mark no longer holds.
      err = get_block(inode, block, bh, 1);
      if (err) goto recover;
      clear_buffer_delay(bh);
      if (buffer_new(bh)) {
        clear_buffer_new(bh);
        clean_bdev_bh_alias(bh);
      }
    }
    bh = bh->b_page_next;
    block++;
  } while (bh != head);
  // Lock what goes out; a busy buffer in a non-waiting pass leaves the page dirty.
  do {
    if (!buffer_mapped(bh)) continue;
    if (wbc->mode != SYNC_NO_WAIT) {
      lock_buffer(bh);
    } else if (!trylock_buffer(bh)) {
      redirty_page_for_writepage(wbc, page);
      continue;
    }
    // The dirty bit is taken under the buffer lock and before submission, so a change made from
    // now on sets it again and is not lost. Marked buffers stay locked until their I/O completes.
    if (test_clear_buffer_dirty(bh))
      mark_buffer_async_write_endio(bh, handler);
    else
      unlock_buffer(bh);
  } while ((bh = bh->b_page_next) != head);
  BUG_ON(PageWriteback(page));
  // Writeback is set before the first submit, so that a write completing at once finds the state
  // it has to end.
  set_page_writeback(page);
  do {
    struct buffer_head *next = bh->b_page_next;
    if (buffer_async_write(bh)) {
      submit_bh_wbc(REQ_OP_WRITE, write_flags, bh, inode->i_write_hint, wbc);
      nr_underway++;
    }
    bh = next;
  } while (bh != head);
  unlock_page(page);
  goto done;

// The map pass was cut short before any buffer was locked, so this path does its own locking, and
// it waits for the locks whatever wbc->mode says.
recover:
  // Write what is mapped; what could not be mapped is given up.
  bh = head;
  do {
    if (buffer_mapped(bh) && buffer_dirty(bh) && !buffer_delay(bh)) {
      lock_buffer(bh);
      mark_buffer_async_write_endio(bh, handler);
    } else {
      clear_buffer_dirty(bh);
    }
  } while ((bh = bh->b_page_next) != head);
  SetPageError(page);
  BUG_ON(PageWriteback(page));
  // The error is recorded in the mapping so that a later fsync can report it; whoever runs
  // writeback is often not the one who wrote the data.
  mapping_set_error(page->mapping, err);
  set_page_writeback(page);
  do {
    struct buffer_head *next = bh->b_page_next;
    if (buffer_async_write(bh)) {
      // The marking loop above tested the dirty bit without clearing it, unlike the normal path,
      // so it is cleared here just before submission.
      clear_buffer_dirty(bh);
      submit_bh_wbc(REQ_OP_WRITE, write_flags, bh, inode->i_write_hint, wbc);
      nr_underway++;
    }
    bh = next;
  } while (bh != head);
  unlock_page(page);
done:
  // Nothing went out (someone wrote the buffers by hand): the page is done.
  if (nr_underway == 0) end_page_writeback(page);
  return err;
}

namespace {

// 1 when the page lies wholly past the end of file (it was unlocked),
// else 0 after zeroing the part of the straddling page past the end.
int page_past_eof(struct page *page, struct inode *inode) {
  // With a size of 5000, end_index is 1 and offset is 904: page 0 is left alone, page 1 has bytes
  // 904 to 4095 cleared, and page 2 is skipped.
  loff_t i_size = i_size_read(inode);
  unsigned long end_index = (unsigned long)(i_size >> PAGE_SHIFT);
  if (page->index < end_index) return 0;
  unsigned int offset = (unsigned int)(i_size & (PAGE_SIZE - 1));
  // A size on a page boundary leaves offset 0, so the page at end_index holds no file data either:
  // for size 8192, page 2 is already past the end.
  if (page->index >= end_index + 1 || !offset) {
    unlock_page(page);
    return 1;
  }
  // The page may be mapped into memory: what lies past the end must read as zeros.
  zero_page_segments(page, offset, PAGE_SIZE);
  return 0;
}

} // namespace

int block_write_full_page(struct page *page, get_block_fn get_block, struct writeback_request *wbc) {
  struct inode *inode = page->mapping->host;
  // A page past the end counts as success; it has been unlocked already and nothing is written.
  if (page_past_eof(page, inode)) return 0;
  return __block_write_full_page(inode, page, get_block, wbc, end_buffer_async_write);
}

int nobh_writepage(struct page *page, get_block_fn get_block, struct writeback_request *wbc) {
  struct inode *inode = page->mapping->host;
  if (page_past_eof(page, inode)) return 0;
  int ret = mpage_writepage(page, get_block, wbc);
  // The fallback needs the page still locked, since page_buffers_ensure insists on it.
  if (ret == -EAGAIN) ret = __block_write_full_page(inode, page, get_block, wbc, end_buffer_async_write);
  return ret;
}

// ---- preparing and committing buffered writes ----------------------------------------------------------

namespace {

// Turns an extent into the state of one buffer, the job get_block does for other callers. A block
// starting at or beyond the extent's end is a caller error.
void iomap_to_bh(struct inode *inode, u64 block, struct buffer_head *bh, struct iomap *iomap) {
  loff_t offset = (loff_t)(block << inode->i_blkbits);
  bh->b_device = iomap->bdev;
  BUG_ON(offset >= iomap->offset + (loff_t)iomap->length);
  switch (iomap->type) {
  // The buffer stays unmapped. The new mark makes the caller zero what the write does not cover,
  // unless the buffer is already valid and the block starts inside the file.
  case IOMAP_HOLE:
    if (!buffer_uptodate(bh) || offset >= i_size_read(inode)) set_buffer_new(bh);
    break;
  // No disk block is chosen yet, so b_blocknr is left alone; the delay mark makes
  // __block_write_full_page ask for one at writeback.
  case IOMAP_DELALLOC:
    if (!buffer_uptodate(bh) || offset >= i_size_read(inode)) set_buffer_new(bh);
    set_buffer_uptodate(bh);
    set_buffer_mapped(bh);
    set_buffer_delay(bh);
    break;
  // The blocks exist on disk but hold no valid data: new leads to zeroing around the write, and
  // unwritten keeps the caller from reading them. The mapped case then fills in the address.
  case IOMAP_UNWRITTEN:
    set_buffer_new(bh);
    set_buffer_unwritten(bh);
    [[fallthrough]];
  case IOMAP_MAPPED:
    if ((iomap->flags & IOMAP_F_NEW) || offset >= i_size_read(inode)) set_buffer_new(bh);
    // The sum is in bytes and shifted last. An extent at file offset 8192 and disk address 1048576
    // puts offset 12288 at byte 1052672, which is block 257 with 4096-byte blocks.
    bh->b_blocknr = (iomap->addr + (u64)offset - (u64)iomap->offset) >> inode->i_blkbits;
    set_buffer_mapped(bh);
    break;
  default:
    break;
  }
}

} // namespace

int block_write_begin_common(struct page *page, loff_t pos, unsigned int len, get_block_fn get_block,
                             struct iomap *iomap) {
  // Readies bytes from..to of the page for a copy: touched blocks get mapped, and partly covered
  // ones get their other bytes from disk or as zeros. iomap is consulted only when get_block is
  // null.
  unsigned int from = (unsigned int)(pos & (PAGE_SIZE - 1)), to = from + len;
  struct inode *inode = page->mapping->host;
  BUG_ON(!PageLocked(page));
  BUG_ON(from > PAGE_SIZE);
  BUG_ON(to > PAGE_SIZE);
  BUG_ON(from > to);
  struct buffer_head *head = page_buffers_ensure(page, inode, 0);
  unsigned int blocksize = head->b_size, bbits = block_size_bits(blocksize);
  u64 block = (u64)page->index << (PAGE_SHIFT - bbits);
  struct buffer_head *wait[2];
  int nwait = 0;
  int err = 0;
  unsigned int block_start = 0, block_end;
  struct buffer_head *bh = head;
  // bh starts out equal to head, so the !block_start test is what lets the first round run; the
  // loop ends when the ring is back at head with block_start past 0.
  for (; bh != head || !block_start; block++, block_start = block_end, bh = bh->b_page_next) {
    block_end = block_start + blocksize;
    if (block_end <= from || block_start >= to) {
      if (PageUptodate(page) && !buffer_uptodate(bh)) set_buffer_uptodate(bh);
      continue;
    }
    // A leftover new mark could make page_zero_new_buffers take existing data for a fresh block
    // and wipe it after an error.
    if (buffer_new(bh)) clear_buffer_new(bh);
    if (!buffer_mapped(bh)) {
      WARN_ON(bh->b_size != blocksize);
      if (get_block) {
        err = get_block(inode, block, bh, 1);
        if (err) break;
      } else {
        iomap_to_bh(inode, block, bh, iomap);
      }
      if (buffer_new(bh)) {
        clean_bdev_bh_alias(bh);
        // The page already has the right contents for the new block, so nothing is zeroed. The
        // buffer is dirtied because the disk block does not have those contents yet.
        if (PageUptodate(page)) {
          clear_buffer_new(bh);
          set_buffer_uptodate(bh);
          mark_buffer_dirty(bh);
          continue;
        }
        // Clears the parts after and before the write. For from 1100, to 1500 and block 1024 to
        // 2047, these are 1500 to 2047 and 1024 to 1099. Where the write runs over a block edge
        // the range has its end at or below its start, and counts as empty.
        if (block_end > to || block_start < from) zero_page_segments(page, to, block_end, block_start, from);
        continue;
      }
    }
    if (PageUptodate(page)) {
      if (!buffer_uptodate(bh)) set_buffer_uptodate(bh);
      continue;
    }
    // A partly covered block must be read first; at most the first and the last.
    if (!buffer_uptodate(bh) && !buffer_delay(bh) && !buffer_unwritten(bh) &&
        (block_start < from || block_end > to)) {
      ll_rw_block(REQ_OP_READ, 0, 1, &bh);
      wait[nwait++] = bh;
    }
  }
  // The wait happens even when get_block failed and broke off the loop, since reads already
  // started are still filling the page.
  while (nwait > 0) {
    struct buffer_head *w = wait[--nwait];
    wait_on_buffer(w);
    if (!buffer_uptodate(w)) err = -EIO;
  }
  // Blocks allocated before the failure now belong to the file, so they are zeroed and dirtied;
  // otherwise their old disk contents could be read through it.
  if (unlikely(err)) page_zero_new_buffers(page, from, to);
  return err;
}

int __block_write_begin(struct page *page, loff_t pos, unsigned int len, get_block_fn get_block) {
  return block_write_begin_common(page, pos, len, get_block, nullptr);
}

int block_write_begin(struct address_space *mapping, loff_t pos, unsigned int len, unsigned int flags,
                      struct page **pagep, get_block_fn get_block) {
  // On success the page goes back locked and referenced, for the write-end step to release. A
  // failed prepare undoes both and stores null in *pagep, while -ENOMEM for want of a page leaves
  // *pagep untouched.
  struct page *page = grab_cache_page_write_begin(mapping, (unsigned long)(pos >> PAGE_SHIFT), flags);
  if (!page) return -ENOMEM;
  int status = __block_write_begin(page, pos, len, get_block);
  if (unlikely(status)) {
    unlock_page(page);
    put_page(page);
    page = nullptr;
  }
  *pagep = page;
  return status;
}

namespace {

// A block is marked valid whole even if the write covered part of it, which relies on the prepare
// step having read or zeroed the rest. A block outside the range that is not uptodate keeps the
// page from becoming so.
int block_commit_range(struct inode *inode, struct page *page, unsigned int from, unsigned int to) {
  bool partial = false;
  struct buffer_head *head = page_buffers(page), *bh = head;
  unsigned int blocksize = bh->b_size, block_start = 0;
  do {
    unsigned int block_end = block_start + blocksize;
    if (block_end <= from || block_start >= to) {
      if (!buffer_uptodate(bh)) partial = true;
    } else {
      set_buffer_uptodate(bh);
      mark_buffer_dirty(bh);
    }
    clear_buffer_new(bh);
    block_start = block_end;
    bh = bh->b_page_next;
  } while (bh != head);
  // Every block is valid now: so is the page.
  if (!partial) SetPageUptodate(page);
  return 0;
}

} // namespace

int block_commit_write(struct page *page, unsigned int from, unsigned int to) {
  block_commit_range(page->mapping->host, page, from, to);
  return 0;
}

int block_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
                    unsigned int copied, struct page *page, void *fsdata) {
  struct inode *inode = mapping->host;
  unsigned int start = (unsigned int)(pos & (PAGE_SIZE - 1));
  if (unlikely(copied < len)) {
    // A short copy into a page that is not valid throughout commits nothing.
    if (!PageUptodate(page)) copied = 0;
    // With start 1000, len 300 and copied cut to 0, new blocks are zeroed over 1000 to 1299, so
    // they do not expose old disk contents. The returned 0 tells the caller that none of its bytes
    // were taken.
    page_zero_new_buffers(page, start + copied, start + len);
  }
  block_commit_range(inode, page, start, start + copied);
  return (int)copied;
}

int generic_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
                      unsigned int copied, struct page *page, void *fsdata) {
  struct inode *inode = mapping->host;
  loff_t old_size = inode->i_size;
  bool i_size_changed = false;
  copied = (unsigned int)block_write_end(file, mapping, pos, len, copied, page, fsdata);
  // Still under the page lock, so writeback cannot zero past the old size.
  if (pos + copied > inode->i_size) {
    i_size_write(inode, pos + copied);
    i_size_changed = true;
  }
  unlock_page(page);
  put_page(page);
  // A write that starts beyond the old end leaves a gap, and the page that held the old end is no
  // longer the tail of the file, so the page cache is told of the move from old_size to pos.
  if (old_size < pos) pagecache_isize_extended(inode, old_size, pos);
  // Done after the page is unlocked, so that whatever mark_inode_dirty locks or waits for does not
  // nest inside the page lock.
  if (i_size_changed) mark_inode_dirty(inode);
  return (int)copied;
}

// Settles buffers still marked new after a failed or short write, and dirties them so that their
// contents reach the disk. Blocks without the mark held data before the write and are left
// untouched.
void page_zero_new_buffers(struct page *page, unsigned int from, unsigned int to) {
  BUG_ON(!PageLocked(page));
  if (!page_has_buffers(page)) return;
  struct buffer_head *head = page_buffers(page), *bh = head;
  unsigned int block_start = 0;
  do {
    unsigned int block_end = block_start + bh->b_size;
    if (buffer_new(bh) && block_end > from && block_start < to) {
      if (!PageUptodate(page)) {
        // Bytes of the block outside the range may be copied data or zeros from the prepare step,
        // so the range is clipped: 1000 to 1300 against block 1024 to 2047 clears 1024 to 1299.
        unsigned int start = max(from, block_start);
        zero_page_segments(page, start, min(to, block_end));
        set_buffer_uptodate(bh);
      }
      clear_buffer_new(bh);
      mark_buffer_dirty(bh);
    }
    block_start = block_end;
    bh = bh->b_page_next;
  } while (bh != head);
}

// ---- writes without attached buffers -------------------------------------------------------------------

namespace {

// Closes the null-terminated list into the ring that the other routines walk, and hands it to the
// page. A dirty page passes its state on to the buffers, because from here on they decide which
// blocks get written.
void page_attach_unattached_buffers(struct page *page, struct buffer_head *head) {
  BUG_ON(!PageLocked(page));
  spin_lock(&page->mapping->private_lock);
  struct buffer_head *bh = head;
  do {
    if (PageDirty(page)) set_buffer_dirty(bh);
    if (!bh->b_page_next) bh->b_page_next = head;
    bh = bh->b_page_next;
  } while (bh != head);
  attach_page_buffers(page, head);
  spin_unlock(&page->mapping->private_lock);
}

} // namespace

int nobh_write_begin(struct address_space *mapping, loff_t pos, unsigned int len, unsigned int flags,
                     struct page **pagep, void **fsdata, get_block_fn get_block) {
  // The buffers made here hang on *fsdata instead of the page and serve this one write;
  // nobh_write_end frees or attaches them. A page that already has buffers takes the ordinary path
  // and leaves *fsdata null.
  struct inode *inode = mapping->host;
  const unsigned int blkbits = inode->i_blkbits, blocksize = 1u << blkbits;
  unsigned int from = (unsigned int)(pos & (PAGE_SIZE - 1)), to = from + len;
  int ret = 0, nr_reads = 0;
  struct buffer_head *reads[PAGE_SIZE / 512];
  bool is_mapped_to_disk = true;
  struct page *page = grab_cache_page_write_begin(mapping, (unsigned long)(pos >> PAGE_SHIFT), flags);
  if (!page) return -ENOMEM;
  *pagep = page;
  *fsdata = nullptr;
  if (page_has_buffers(page)) {
    ret = __block_write_begin(page, pos, len, get_block);
    if (unlikely(ret)) goto out_release;
    return ret;
  }
  // An earlier read or write found the blocks mapped, so there is nothing to look up or allocate
  // and *fsdata stays null.
  if (PageMappedToDisk(page)) return 0;
  {
    struct buffer_head *head = alloc_page_buffers(page, blocksize, false);
    if (!head) {
      ret = -ENOMEM;
      goto out_release;
    }
    u64 block_in_file = (u64)page->index << (PAGE_SHIFT - blkbits);
    unsigned int block_in_page = 0, block_start = 0;
    struct buffer_head *bh = head;
    for (; block_start < PAGE_SIZE; block_in_page++, block_start += blocksize, bh = bh->b_page_next) {
      unsigned int block_end = block_start + blocksize;
      bh->b_state = 0;
      // Blocks before the write are also looked up with create set. With 1024-byte blocks and to
      // at 1500, blocks 0 and 1 get 1, while 2 and 3 get 0.
      int create = block_start < to ? 1 : 0;
      ret = get_block(inode, block_in_file + block_in_page, bh, create);
      if (ret) goto failed;
      if (!buffer_mapped(bh)) is_mapped_to_disk = false;
      if (buffer_new(bh)) clean_bdev_bh_alias(bh);
      if (PageUptodate(page)) {
        set_buffer_uptodate(bh);
        continue;
      }
      if (buffer_new(bh) || !buffer_mapped(bh)) {
        // Only this block's parts outside the write.
        zero_page_segments(page, block_start, min(from, block_end), max(to, block_start), block_end);
        continue;
      }
      if (buffer_uptodate(bh)) continue;
      if (block_start < from || block_end > to) {
        lock_buffer(bh);
        // The buffers are not attached to the page, so a completion handler that walks the page's
        // ring would not do here.
        bh->b_done = end_buffer_read_unattached;
        submit_bh(REQ_OP_READ, 0, bh);
        reads[nr_reads++] = bh;
      }
    }
    // Only the blocks read must have come in: a block the write covers
    // whole, or a new one, gets its bytes from the copy.
    if (nr_reads) {
      for (int k = 0; k < nr_reads; k++) {
        wait_on_buffer(reads[k]);
        if (!buffer_uptodate(reads[k])) ret = -EIO;
      }
      if (ret) goto failed;
    }
    if (is_mapped_to_disk) SetPageMappedToDisk(page);
    *fsdata = head;
    return 0;
  failed:
    BUG_ON(!ret);
    // The buffers carry what was mapped and made new: attach them so the
    // zeroing below and a later write see them.
    page_attach_unattached_buffers(page, head);
    page_zero_new_buffers(page, from, to);
  }
out_release:
  unlock_page(page);
  put_page(page);
  *pagep = nullptr;
  return ret;
}

int nobh_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
                   unsigned int copied, struct page *page, void *fsdata) {
  struct inode *inode = page->mapping->host;
  auto *head = (struct buffer_head *)fsdata;
  BUG_ON(fsdata && page_has_buffers(page));
  // Zeroing after a short copy works on attached buffers. Attaching the list also sends the write
  // through generic_write_end below, and the list then belongs to the page and is not freed here.
  if (unlikely(copied < len) && head) page_attach_unattached_buffers(page, head);
  if (page_has_buffers(page)) return generic_write_end(file, mapping, pos, len, copied, page, fsdata);
  SetPageUptodate(page);
  set_page_dirty(page);
  if (pos + copied > inode->i_size) {
    i_size_write(inode, pos + copied);
    mark_inode_dirty(inode);
  }
  unlock_page(page);
  put_page(page);
  // The list was not closed into a ring, so it ends at null. The next pointer is read before the
  // buffer is freed, and a null head frees nothing.
  while (head) {
    struct buffer_head *bh = head;
    head = head->b_page_next;
    free_buffer_head(bh);
  }
  return (int)copied;
}

// ---- zeroing and extending ---------------------------------------------------------------------------

int block_truncate_page(struct address_space *mapping, loff_t from, get_block_fn get_block) {
  // Clears from the cut to the end of its block, so old bytes do not reappear if the file grows
  // again. For from 5000 and 1024-byte blocks, offset is 904 and length becomes 120, which clears
  // bytes 904 to 1023 of page 1.
  struct inode *inode = mapping->host;
  unsigned long index = (unsigned long)(from >> PAGE_SHIFT);
  unsigned int offset = (unsigned int)(from & (PAGE_SIZE - 1));
  unsigned int blocksize = 1u << inode->i_blkbits;
  unsigned int length = offset & (blocksize - 1);
  // A block boundary: nothing to zero.
  if (!length) return 0;
  length = blocksize - length;
  u64 iblock = (u64)index << (PAGE_SHIFT - inode->i_blkbits);
  struct page *page = find_or_create_page(mapping, index, mapping_gfp_mask(mapping));
  if (!page) return -ENOMEM;
  if (!page_has_buffers(page)) create_empty_buffers(page, blocksize, 0);
  struct buffer_head *bh = page_buffers(page);
  // Steps to the buffer holding offset: 2500 with 1024-byte blocks moves twice, to the page's
  // block 2.
  for (unsigned int pos = blocksize; offset >= pos; pos += blocksize) {
    bh = bh->b_page_next;
    iblock++;
  }
  int err = 0;
  if (!buffer_mapped(bh)) {
    WARN_ON(bh->b_size != blocksize);
    err = get_block(inode, iblock, bh, 0);
    // A hole needs nothing.
    if (err || !buffer_mapped(bh)) goto unlock;
  }
  if (PageUptodate(page)) set_buffer_uptodate(bh);
  // Delayed and unwritten blocks have no valid data on disk to read. err is set beforehand so that
  // the exit after a failed read returns -EIO.
  if (!buffer_uptodate(bh) && !buffer_delay(bh) && !buffer_unwritten(bh)) {
    err = -EIO;
    ll_rw_block(REQ_OP_READ, 0, 1, &bh);
    wait_on_buffer(bh);
    if (!buffer_uptodate(bh)) goto unlock;
  }
  zero_page_segments(page, offset, offset + length);
  mark_buffer_dirty(bh);
  err = 0;
unlock:
  unlock_page(page);
  put_page(page);
  return err;
}

int nobh_truncate_page(struct address_space *mapping, loff_t from, get_block_fn get_block) {
  // Zeroes the same bytes as block_truncate_page without putting buffers on the page: a buffer on
  // the stack receives the mapping. If the page turns out to have buffers, the work is handed to
  // block_truncate_page.
  struct inode *inode = mapping->host;
  unsigned long index = (unsigned long)(from >> PAGE_SHIFT);
  unsigned int offset = (unsigned int)(from & (PAGE_SIZE - 1));
  unsigned int blocksize = 1u << inode->i_blkbits;
  unsigned int length = offset & (blocksize - 1);
  if (!length) return 0;
  length = blocksize - length;
  u64 iblock = (u64)index << (PAGE_SHIFT - inode->i_blkbits);
  struct page *page = find_or_create_page(mapping, index, mapping_gfp_mask(mapping));
  if (!page) return -ENOMEM;
  int err;
  if (page_has_buffers(page)) goto has_buffers;
  for (unsigned int pos = blocksize; offset >= pos; pos += blocksize) iblock++;
  {
    struct buffer_head map_bh = {};
    map_bh.b_size = blocksize;
    err = get_block(inode, iblock, &map_bh, 0);
    if (err || !buffer_mapped(&map_bh)) goto unlock;
  }
  if (!PageUptodate(page)) {
    // readpage gives up the page lock, hence no unlock on the error return and a fresh lock_page
    // after it. Buffers may have been attached in between, so that is tested again.
    err = mapping->aops->readpage(nullptr, page);
    if (err) {
      put_page(page);
      return err;
    }
    lock_page(page);
    if (!PageUptodate(page)) {
      err = -EIO;
      goto unlock;
    }
    if (page_has_buffers(page)) goto has_buffers;
  }
  zero_page_segments(page, offset, offset + length);
  set_page_dirty(page);
  err = 0;
unlock:
  unlock_page(page);
  put_page(page);
  return err;
// Lock and reference are dropped first because block_truncate_page finds and locks the page
// itself, and would wait forever on a lock held here.
has_buffers:
  unlock_page(page);
  put_page(page);
  return block_truncate_page(mapping, from, get_block);
}

namespace {

// Zero-fills from the initialised size up to pos, page by page.
int cont_expand_zero(struct file *file, struct address_space *mapping, loff_t pos, loff_t *bytes) {
  struct inode *inode = mapping->host;
  unsigned int blocksize = 1u << inode->i_blkbits;
  unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
  unsigned int offset = (unsigned int)(pos & (PAGE_SIZE - 1));
  unsigned long curidx;
  loff_t curpos;
  struct page *page;
  void *fsdata;
  int err;
  // *bytes is read afresh each round. The loop itself only rounds it up to a block boundary, so it
  // depends on the write calls to move it forward.
  while (index > (curidx = (unsigned long)((curpos = *bytes) >> PAGE_SHIFT))) {
    unsigned int zerofrom = (unsigned int)(curpos & (PAGE_SIZE - 1));
    if (zerofrom & (blocksize - 1)) {
      *bytes |= (blocksize - 1);
      (*bytes)++;
    }
    // zerofrom comes from before the rounding. With *bytes at 5000 and 1024-byte blocks, *bytes
    // becomes 5120, yet zeroing starts at offset 904 and covers 3192 bytes.
    unsigned int len = PAGE_SIZE - zerofrom;
    err = pagecache_write_begin(file, mapping, curpos, len, 0, &page, &fsdata);
    if (err) return err;
    zero_page_segments(page, zerofrom, zerofrom + len);
    err = pagecache_write_end(file, mapping, curpos, len, len, page, fsdata);
    if (err < 0) return err;
    BUG_ON(err != (int)len);
    balance_dirty_pages_ratelimited(mapping);
    // Tested after a page is complete, so a killed task can leave a long extension between two
    // pages.
    if (task_fatal_signal_pending(current_task)) return -EINTR;
  }
  if (index == curidx) {
    unsigned int zerofrom = (unsigned int)(curpos & (PAGE_SIZE - 1));
    // The write itself fills the rest of the last block.
    if (offset <= zerofrom) return 0;
    if (zerofrom & (blocksize - 1)) {
      *bytes |= (blocksize - 1);
      (*bytes)++;
    }
    // The target lies in the page of the initialised size, so only the gap up to the write is
    // cleared.
    unsigned int len = offset - zerofrom;
    err = pagecache_write_begin(file, mapping, curpos, len, 0, &page, &fsdata);
    if (err) return err;
    zero_page_segments(page, zerofrom, zerofrom + len);
    err = pagecache_write_end(file, mapping, curpos, len, len, page, fsdata);
    if (err < 0) return err;
    BUG_ON(err != (int)len);
  }
  return 0;
}

} // namespace

int cont_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
                     unsigned int flags, struct page **pagep, void **fsdata, get_block_fn get_block,
                     loff_t *bytes) {
  struct inode *inode = mapping->host;
  unsigned int blocksize = 1u << inode->i_blkbits;
  int err = cont_expand_zero(file, mapping, pos, bytes);
  if (err) return err;
  // Taken again because *bytes may have moved. If the write reaches past a *bytes that lies inside
  // a block, that block now counts as initialised to its end; a write within *bytes changes
  // nothing.
  unsigned int zerofrom = (unsigned int)(*bytes & (PAGE_SIZE - 1));
  if (pos + len > *bytes && (zerofrom & (blocksize - 1))) {
    *bytes |= (blocksize - 1);
    (*bytes)++;
  }
  return block_write_begin(mapping, pos, len, flags, pagep, get_block);
}

int generic_cont_expand_simple(struct inode *inode, loff_t size) {
  // Grows the file by a write of no bytes at the new size. The mapping's write-begin step has to
  // fill the gap, as cont_write_begin does, and its write-end step has to raise the size, as
  // generic_write_end does.
  struct address_space *mapping = inode->i_mapping;
  struct page *page;
  void *fsdata;
  int err = inode_newsize_ok(inode, size);
  if (err) return err;
  err = pagecache_write_begin(nullptr, mapping, size, 0, AOP_FLAG_CONT_EXPAND, &page, &fsdata);
  if (err) return err;
  err = pagecache_write_end(nullptr, mapping, size, 0, 0, page, fsdata);
  BUG_ON(err > 0);
  return err;
}

// ---- write faults and block maps -------------------------------------------------------------------

int block_page_mkwrite(struct vm_area_struct *area, struct fault_desc *fault, get_block_fn get_block) {
  // Handles the fault like a buffered write from the start of the page. On success the page is
  // returned still locked; on failure it is unlocked.
  struct page *page = fault->page;
  struct inode *inode = file_inode(area->file);
  lock_page(page);
  loff_t size = i_size_read(inode);
  int ret;
  // Truncated meanwhile.
  if (page->mapping != inode->i_mapping || page_offset(page) > size) {
    ret = -EFAULT;
    goto out_unlock;
  }
  {
    // The last page stops at the end of file, so no blocks are allocated beyond it: size 5000 and
    // page 1 give end 904.
    unsigned int end = ((loff_t)(page->index + 1) << PAGE_SHIFT) > size ? (unsigned int)(size & (PAGE_SIZE - 1))
                                                                          : (unsigned int)PAGE_SIZE;
    ret = __block_write_begin(page, 0, end, get_block);
    if (!ret) ret = block_commit_write(page, 0, end);
    if (unlikely(ret < 0)) goto out_unlock;
  }
  set_page_dirty(page);
  // Some devices need the data unchanged while a write is in flight, for checksums for example, so
  // the task may not store into the page until that is over.
  wait_for_stable_page(page);
  return 0;
out_unlock:
  unlock_page(page);
  return ret;
}

u64 generic_block_bmap(struct address_space *mapping, u64 block, get_block_fn get_block) {
  struct inode *inode = mapping->host;
  struct buffer_head tmp = {};
  tmp.b_size = 1u << inode->i_blkbits;
  // The result is not checked. tmp starts zeroed, so a lookup that fills in no block number yields
  // 0.
  get_block(inode, block, &tmp, 0);
  return tmp.b_blocknr;
}

// ---- release and state queries ----------------------------------------------------------------------

namespace {

void discard_buffer(struct buffer_head *bh) {
  // Taking the lock waits for I/O in flight to finish before the mapping is taken away.
  lock_buffer(bh);
  clear_buffer_dirty(bh);
  bh->b_device = nullptr;
  constexpr unsigned long mask = BH_MAPPED | BH_REQUESTED | BH_NEW | BH_DELAYED | BH_UNWRITTEN;
  static_assert(mask == 0x938);
  unsigned long b_state = READ_ONCE(bh->b_state);
  // Other bits of b_state can change without the buffer lock, so the five bits are cleared by
  // compare and exchange, and a miss retries from the value found. The uptodate bit is not in the
  // mask and survives.
  for (;;) {
    unsigned long old = cmpxchg(&bh->b_state, b_state, b_state & ~mask);
    if (old == b_state) break;
    b_state = old;
  }
  unlock_buffer(bh);
}

} // namespace

void block_invalidatepage(struct page *page, unsigned int offset, unsigned int length) {
  BUG_ON(!PageLocked(page));
  if (!page_has_buffers(page)) return;
  unsigned int stop = length + offset;
  // The second test catches a sum that wrapped around.
  BUG_ON(stop > PAGE_SIZE || stop < length);
  struct buffer_head *head = page_buffers(page), *bh = head;
  unsigned int curr_off = 0;
  do {
    unsigned int next_off = curr_off + bh->b_size;
    struct buffer_head *next = bh->b_page_next;
    // Blocks partly inside the range are kept. Offset 1000 and length 3096 with 1024-byte blocks
    // discard blocks 1 to 3 and leave block 0.
    if (next_off > stop) return;
    if (offset <= curr_off) discard_buffer(bh);
    curr_off = next_off;
    bh = next;
  } while (bh != head);
  // The whole page goes: let its buffers go with it.
  if (length == PAGE_SIZE) try_to_release_page(page, 0);
}

int block_is_partially_uptodate(struct page *page, unsigned long from, unsigned long count) {
  if (!page_has_buffers(page)) return 0;
  struct buffer_head *head = page_buffers(page), *bh = head;
  unsigned int blocksize = head->b_size;
  // The range is clipped to the page: from 3000 and count 5000 give 4096.
  unsigned long to = from + min(PAGE_SIZE - from, count);
  // The whole page is involved: a full read is cheaper.
  if (from < blocksize && to > PAGE_SIZE - blocksize) return 0;
  unsigned long block_start = 0;
  do {
    unsigned long block_end = block_start + blocksize;
    if (block_end > from && block_start < to) {
      if (!buffer_uptodate(bh)) return 0;
      if (block_end >= to) break;
    }
    block_start = block_end;
    bh = bh->b_page_next;
  } while (bh != head);
  return 1;
}

void buffer_check_dirty_writeback(struct page *page, bool *dirty, bool *writeback) {
  *dirty = false;
  *writeback = false;
  BUG_ON(!PageLocked(page));
  if (!page_has_buffers(page)) return;
  if (PageWriteback(page)) *writeback = true;
  struct buffer_head *head = page_buffers(page), *bh = head;
  do {
    // A locked buffer may have I/O in progress even when the page's writeback flag is clear, so it
    // is reported as writeback too.
    if (buffer_locked(bh)) *writeback = true;
    if (buffer_dirty(bh)) *dirty = true;
    bh = bh->b_page_next;
  } while (bh != head);
}
