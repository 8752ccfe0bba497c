// Generic file read: the read side of every page-cache filesystem.
//
// The buffered loop finds each page in the cache, starts read-ahead on a
// miss or on a marked page, reads missing or stale pages through the
// filesystem's `readpage`, waits for them and copies the bytes out.  It
// holds at most one page reference at a time and never a page lock across
// the copy; the file size is read only once the page is known up to date,
// so a racing truncation simply ends the read.
#include "nolvo/pagemap.h"

#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/kernel.h"
#include "nolvo/limits.h"
#include "nolvo/lru.h"
#include "nolvo/mm.h"
#include "nolvo/sched.h"
#include "nolvo/uio.h"
#include "nolvo/vfs_file_io.h"

// The read-ahead mark: `reclaim` on a page not under writeback.
static inline bool page_readahead_marked(const struct page *page) {
  return PageReclaim(page) && !PageWriteback(page);
}

static inline void file_accessed(struct file *file) {
  if (!(file->f_flags & O_NOATIME)) touch_atime(&file->f_path);
}

ssize_t generic_file_buffered_read(struct kiocb *iocb, struct iov_iter *iter, ssize_t written) {
  struct file *file = iocb->ki_file;
  struct address_space *mapping = file->f_mapping;
  struct inode *inode = mapping->host;
  struct readahead_window *ra = &file->f_ra;
  loff_t maxbytes = inode_max_bytes(inode);
  struct page *page;
  struct readahead_request request;
  unsigned long index, last_index, prev_index, offset, prev_offset, end_index, nr, ret;
  loff_t isize;
  int error = 0;

  if (unlikely(iocb->ki_pos >= maxbytes)) return 0;
  iov_iter_truncate(iter, (u64)maxbytes);

  index = (unsigned long)(iocb->ki_pos >> PAGE_SHIFT);
  prev_index = (unsigned long)(ra->last_pos >> PAGE_SHIFT);
  prev_offset = (unsigned long)(ra->last_pos & (loff_t)(PAGE_SIZE - 1));
  last_index = (unsigned long)((iocb->ki_pos + (loff_t)iov_iter_count(iter) + (loff_t)PAGE_SIZE - 1) >> PAGE_SHIFT);
  offset = (unsigned long)(iocb->ki_pos & (loff_t)(PAGE_SIZE - 1));
  // A request that already returned data may not be queued.
  if (written && (iocb->ki_flags & KI_WAITQ)) iocb->ki_flags |= KI_NOWAIT;

  for (;;) {
    _cond_resched();
  find_page:
    if (task_fatal_signal_pending(current_task)) {
      error = -EINTR;
      goto out;
    }
    page = find_get_page(mapping, index);
    if (!page) {
      if (iocb->ki_flags & KI_NOIO) goto would_block;
      request = {file, mapping, index, 0, 0};
      page_cache_sync_ra(&request, ra, last_index - index);
      page = find_get_page(mapping, index);
      if (unlikely(!page)) goto no_cached_page;
    }
    if (page_readahead_marked(page)) {
      if (iocb->ki_flags & KI_NOIO) {
        put_page(page);
        goto out;
      }
      request = {file, mapping, index, 0, 0};
      page_cache_async_ra(&request, ra, page, last_index - index);
    }
    if (!PageUptodate(page)) {
      if (iocb->ki_flags & KI_WAITQ) {
        if (written) {
          put_page(page);
          goto out;
        }
        error = page_wait_locked_async(page, iocb->ki_waitq);
      } else {
        if (iocb->ki_flags & KI_NOWAIT) {
          put_page(page);
          goto would_block;
        }
        error = wait_on_page_locked_killable(page);
      }
      if (unlikely(error)) goto readpage_error;
      if (PageUptodate(page)) goto page_ok;
      if (inode->i_blkbits == PAGE_SHIFT || !mapping->aops->is_partially_uptodate) goto page_not_up_to_date;
      if (unlikely(iov_iter_is_pipe(iter))) goto page_not_up_to_date;
      if (!trylock_page(page)) goto page_not_up_to_date;
      if (!page->mapping) goto page_not_up_to_date_locked;
      if (!mapping->aops->is_partially_uptodate(page, offset, iov_iter_count(iter)))
        goto page_not_up_to_date_locked;
      unlock_page(page);
    }
  page_ok:
    // The size only now: the page is known up to date.
    isize = i_size_read(inode);
    end_index = (unsigned long)((isize - 1) >> PAGE_SHIFT);
    if (unlikely(isize <= 0 || index > end_index)) {
      put_page(page);
      goto out;
    }
    nr = PAGE_SIZE;
    if (index == end_index) {
      nr = (unsigned long)((isize - 1) & (loff_t)(PAGE_SIZE - 1)) + 1;
      if (nr <= offset) {
        put_page(page);
        goto out;
      }
    }
    nr -= offset;
    // A sequential reader marks each page once.
    if (prev_index != index || offset != prev_offset) mark_page_accessed(page);
    prev_index = index;
    ret = copy_page_to_iter(page, offset, nr, iter);
    offset += ret;
    index += offset >> PAGE_SHIFT;
    offset &= PAGE_SIZE - 1;
    prev_offset = offset;
    put_page(page);
    written += (ssize_t)ret;
    if (!iov_iter_count(iter)) goto out;
    if (ret < nr) {
      error = -EFAULT;
      goto out;
    }
    continue;

  page_not_up_to_date:
    if (iocb->ki_flags & KI_WAITQ) {
      if (written) {
        put_page(page);
        goto out;
      }
      error = page_lock_async(page, iocb->ki_waitq);
    } else {
      error = lock_page_killable(page);
    }
    if (unlikely(error)) goto readpage_error;

  page_not_up_to_date_locked:
    if (!page->mapping) {
      // Truncated meanwhile.
      unlock_page(page);
      put_page(page);
      continue;
    }
    if (PageUptodate(page)) {
      unlock_page(page);
      goto page_ok;
    }

  readpage:
    if (iocb->ki_flags & (KI_NOIO | KI_NOWAIT)) {
      unlock_page(page);
      put_page(page);
      goto would_block;
    }
    ClearPageError(page);
    error = mapping->aops->readpage(file, page);
    if (unlikely(error)) {
      if (error == AOP_TRUNCATED_PAGE) {
        put_page(page);
        error = 0;
        goto find_page;
      }
      goto readpage_error;
    }
    if (!PageUptodate(page)) {
      if (iocb->ki_flags & KI_WAITQ) {
        if (written) {
          put_page(page);
          goto out;
        }
        error = page_lock_async(page, iocb->ki_waitq);
      } else {
        error = lock_page_killable(page);
      }
      if (unlikely(error)) goto readpage_error;
      if (!PageUptodate(page)) {
        if (!page->mapping) {
          unlock_page(page);
          put_page(page);
          goto find_page;
        }
        unlock_page(page);
        // A failing device: read ahead less from now on.
        ra->max_pages /= 4;
        error = -EIO;
        goto readpage_error;
      }
      unlock_page(page);
    }
    goto page_ok;

  readpage_error:
    put_page(page);
    goto out;

  no_cached_page:
    page = page_cache_alloc(mapping_gfp_mask(mapping));
    if (!page) {
      error = -ENOMEM;
      goto out;
    }
    error = add_to_page_cache_lru(page, mapping, index, mapping_gfp_constraint(mapping, GFP_KERNEL));
    if (error) {
      put_page(page);
      if (error == -EEXIST) {
        error = 0;
        goto find_page;
      }
      goto out;
    }
    goto readpage;
  }

would_block:
  error = -EAGAIN;
out:
  ra->last_pos = ((loff_t)prev_index << PAGE_SHIFT) | (loff_t)prev_offset;
  iocb->ki_pos = ((loff_t)index << PAGE_SHIFT) + (loff_t)offset;
  file_accessed(file);
  return written ? written : error;
}

ssize_t generic_file_read_iter(struct kiocb *iocb, struct iov_iter *iter) {
  size_t count = iov_iter_count(iter);
  ssize_t retval = 0;
  if (!count) return 0;
  if (iocb->ki_flags & KI_DIRECT) {
    struct file *file = iocb->ki_file;
    struct address_space *mapping = file->f_mapping;
    loff_t size = i_size_read(mapping->host);
    loff_t last = iocb->ki_pos + (loff_t)count - 1;
    if (iocb->ki_flags & KI_NOWAIT) {
      if (filemap_range_has_page(mapping, iocb->ki_pos, last)) return -EAGAIN;
    } else {
      retval = filemap_write_and_wait_range(mapping, iocb->ki_pos, last);
      if (retval < 0) return retval;
    }
    file_accessed(file);
    if (!mapping->aops->direct_io) return -EINVAL;
    retval = mapping->aops->direct_io(iocb, iter);
    if (retval >= 0) {
      iocb->ki_pos += retval;
      count -= (size_t)retval;
    }
    iov_iter_revert(iter, count - iov_iter_count(iter));
    // Done, failed, or at the end of file: no buffered tail.
    if (retval < 0 || !count || iocb->ki_pos >= size) return retval;
  }
  return generic_file_buffered_read(iocb, iter, retval);
}

// ---- one up-to-date page for kernel users ---------------------------------------------------

static struct page *read_cache_page_common(struct address_space *mapping, unsigned long index,
                                           filler_t filler, void *data, gfp_t gfp) {
  struct page *page;
  int err;
repeat:
  page = find_get_page(mapping, index);
  if (!page) {
    page = page_cache_alloc(gfp);
    if (!page) return (struct page *)ERR_PTR(-ENOMEM);
    err = add_to_page_cache_lru(page, mapping, index, gfp);
    if (unlikely(err)) {
      put_page(page);
      if (err == -EEXIST) goto repeat;
      return (struct page *)ERR_PTR(err);
    }
  fill:
    err = filler ? filler(data, page) : mapping->aops->readpage((struct file *)data, page);
    if (err < 0) {
      put_page(page);
      return (struct page *)ERR_PTR(err);
    }
    wait_on_page_locked(page);
    if (!PageUptodate(page)) {
      put_page(page);
      return (struct page *)ERR_PTR(-EIO);
    }
    goto out;
  }
  if (PageUptodate(page)) goto out;
  wait_on_page_locked(page);
  if (PageUptodate(page)) goto out;
  lock_page(page);
  if (!page->mapping) {
    unlock_page(page);
    put_page(page);
    goto repeat;
  }
  if (PageUptodate(page)) {
    unlock_page(page);
    goto out;
  }
  ClearPageError(page);
  goto fill;
out:
  mark_page_accessed(page);
  return page;
}

struct page *read_cache_page(struct address_space *mapping, unsigned long index, filler_t filler,
                             void *data) {
  return read_cache_page_common(mapping, index, filler, data, mapping_gfp_mask(mapping));
}

struct page *read_cache_page_gfp(struct address_space *mapping, unsigned long index, gfp_t gfp) {
  return read_cache_page_common(mapping, index, nullptr, nullptr, gfp);
}
