// Generic file write and range syncing.
//
// A buffered write copies user data into cached pages one page at a time
// through the filesystem's `write_begin` and `write_end`, with the source
// faulted in before the page is locked and copied with page faults off
// while it is; a direct write flushes and drops the cached range first and
// falls back to buffered writing for what the filesystem did not write.
// The range operations start writeback of a byte range, wait for it and
// collect the write-back errors that fsync and friends report.
#include "nolvo/pagemap.h"

#include "nolvo/backing-dev.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/limits.h"
#include "nolvo/pagevec.h"
#include "nolvo/printk.h"
#include "nolvo/ratelimit.h"
#include "nolvo/sched.h"
#include "nolvo/uio.h"
#include "nolvo/vfs_file_io.h"
#include "nolvo/writeback.h"

int pagecache_write_begin(struct file *file, struct address_space *mapping, loff_t pos,
                          unsigned int len, unsigned int flags, struct page **pagep, void **fsdata) {
  return mapping->aops->write_begin(file, mapping, pos, len, flags, pagep, fsdata);
}

int pagecache_write_end(struct file *file, struct address_space *mapping, loff_t pos,
                        unsigned int len, unsigned int copied, struct page *page, void *fsdata) {
  return mapping->aops->write_end(file, mapping, pos, len, copied, page, fsdata);
}

ssize_t generic_perform_write(struct file *file, struct iov_iter *from, loff_t pos) {
  struct address_space *mapping = file->f_mapping;
  const struct aops *aops = mapping->aops;
  long status = 0;
  ssize_t written = 0;
  // An empty source writes nothing: write_begin never sees a zero length.
  while (iov_iter_count(from)) {
    unsigned long offset = (unsigned long)(pos & (loff_t)(PAGE_SIZE - 1));
    unsigned long bytes = min(PAGE_SIZE - offset, (unsigned long)iov_iter_count(from));
    struct page *page;
    void *fsdata = nullptr;
  again:
    // Fault the source in now: the copy below runs with the page locked and
    // page faults off, so a fault there would only shorten it.
    if (unlikely(iov_iter_fault_in_readable(from, bytes))) {
      status = -EFAULT;
      break;
    }
    if (task_fatal_signal_pending(current_task)) {
      status = -EINTR;
      break;
    }
    status = aops->write_begin(file, mapping, pos, (unsigned int)bytes, 0, &page, &fsdata);
    if (unlikely(status < 0)) break;
    unsigned long copied = iov_iter_copy_from_user_atomic(page, from, offset, bytes);
    status = aops->write_end(file, mapping, pos, (unsigned int)bytes, (unsigned int)copied, page, fsdata);
    if (unlikely(status < 0)) break;
    unsigned long accepted = (unsigned long)status;
    _cond_resched();
    iov_iter_advance(from, accepted);
    if (unlikely(accepted == 0)) {
      // The source changed under us: retry with at most one segment.
      bytes = min(PAGE_SIZE - offset, (unsigned long)iov_iter_single_seg_count(from));
      goto again;
    }
    pos += (loff_t)accepted;
    written += (ssize_t)accepted;
    balance_dirty_pages_ratelimited(mapping);
  }
  return written ? written : (ssize_t)status;
}

static DEFINE_RATELIMIT_RECORD(stale_cache_ratelimit, 86400 * HZ, 10);

void dio_warn_stale_pagecache(struct file *file) {
  errseq_set(&file->f_mapping->wb_error_seq, -EIO);
  if (__ratelimit(&stale_cache_ratelimit)) {
    char pathbuf[128];
    const char *path = file_path(file, pathbuf, sizeof(pathbuf));
    if (IS_ERR(path)) path = "(unknown)";
    pr_crit("Page cache invalidation failure on direct I/O.  Possible data corruption due to collision with buffered I/O!\n");
    pr_crit("File: %s PID: %d Comm: %.20s\n", path, current_task->process_id, current_task->comm);
  }
}

ssize_t generic_file_direct_write(struct kiocb *iocb, struct iov_iter *from) {
  struct file *file = iocb->ki_file;
  struct address_space *mapping = file->f_mapping;
  struct inode *inode = mapping->host;
  loff_t pos = iocb->ki_pos;
  size_t len = iov_iter_count(from);
  loff_t last = pos + (loff_t)len - 1;
  unsigned long end = (unsigned long)((u64)last >> PAGE_SHIFT);
  ssize_t written;

  if (iocb->ki_flags & KI_NOWAIT) {
    if (filemap_range_has_page(mapping, pos, last)) return -EAGAIN;
  } else {
    written = filemap_write_and_wait_range(mapping, pos, last);
    if (written) return written;
  }
  written = invalidate_inode_pages2_range(mapping, (unsigned long)(pos >> PAGE_SHIFT), end);
  if (written) {
    // A page that would not go: let the caller write through the cache.
    if (written == -EBUSY) return 0;
    return written;
  }
  if (!mapping->aops->direct_io) return -EINVAL;
  written = mapping->aops->direct_io(iocb, from);
  // Pages a racing buffered read brought in are stale now.
  if (written > 0 && mapping->nr_cached_pages &&
      invalidate_inode_pages2_range(mapping, (unsigned long)(pos >> PAGE_SHIFT), end))
    dio_warn_stale_pagecache(file);
  if (written > 0) {
    pos += written;
    len -= (size_t)written;
    if (pos > i_size_read(inode) && !S_ISBLK(inode->i_mode)) {
      i_size_write(inode, pos);
      __mark_inode_dirty(inode, ISTATE_DIRTY_SYNC | ISTATE_DIRTY_DATASYNC | ISTATE_DIRTY_PAGES);
    }
    iocb->ki_pos = pos;
  }
  iov_iter_revert(from, len - iov_iter_count(from));
  return written;
}

ssize_t __generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from) {
  struct file *file = iocb->ki_file;
  struct address_space *mapping = file->f_mapping;
  struct inode *inode = mapping->host;
  ssize_t written = 0;
  ssize_t err;
  // Reclaim and throttling learn which device this task writes to.
  current_task->backing_dev = inode_to_bdi(inode);
  err = file_remove_privs(file);
  if (err) goto out;
  err = file_update_time(file);
  if (err) goto out;

  if (iocb->ki_flags & KI_DIRECT) {
    written = generic_file_direct_write(iocb, from);
    // Nothing left (done, or failed for a reason a buffered write would
    // share): return what the direct write did.
    if (written < 0 || !iov_iter_count(from)) goto out;
    loff_t pos = iocb->ki_pos;
    ssize_t status = generic_perform_write(file, from, pos);
    if (unlikely(status < 0)) {
      err = status;
      goto out;
    }
    loff_t endbyte = pos + status - 1;
    err = filemap_write_and_wait_range(mapping, pos, endbyte);
    if (err == 0) {
      iocb->ki_pos = endbyte + 1;
      written += status;
      invalidate_mapping_pages(mapping, (unsigned long)(pos >> PAGE_SHIFT),
                               (unsigned long)((u64)endbyte >> PAGE_SHIFT));
    }
    // Otherwise only the directly written bytes count; the error stands alone.
  } else {
    written = generic_perform_write(file, from, iocb->ki_pos);
    if (likely(written > 0)) iocb->ki_pos += written;
  }
out:
  current_task->backing_dev = nullptr;
  return written ? written : err;
}

ssize_t generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from) {
  struct file *file = iocb->ki_file;
  struct inode *inode = file->f_mapping->host;
  ssize_t ret;
  inode_lock(inode);
  ret = generic_write_checks(iocb, from);
  if (ret > 0) ret = __generic_file_write_iter(iocb, from);
  inode_unlock(inode);
  if (ret > 0 && (iocb->ki_flags & KI_DSYNC)) {
    int datasync = (iocb->ki_flags & KI_SYNC) ? 0 : 1;
    int err = vfs_fsync_range(file, iocb->ki_pos - ret, iocb->ki_pos - 1, datasync);
    if (err < 0) ret = err;
  }
  return ret;
}

// ---- range syncing --------------------------------------------------------------------------------

int filemap_writeback_range(struct address_space *mapping, loff_t start, loff_t end, int sync_mode) {
  if (!mapping_can_writeback(mapping) || !mapping_tagged(mapping, PAGECACHE_TAG_DIRTY)) return 0;
  struct writeback_request wbc = {};
  wbc.mode = (enum writeback_sync_mode)sync_mode;
  wbc.pages_to_write = 0x7FFFFFFF;
  wbc.start_byte = start;
  wbc.end_byte = end;
  // An inode not yet given a per-device record gets one before it is written for.
  if (mapping->host && !mapping->host->i_wb) inode_attach_wb(mapping->host, nullptr);
  wbc_attach_and_unlock_inode(&wbc, mapping->host);
  int ret = mapping_writepages(mapping, &wbc);
  wbc_detach_inode(&wbc);
  return ret;
}

int filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end) {
  return filemap_writeback_range(mapping, start, end, SYNC_ALL);
}

int filemap_fdatawrite(struct address_space *mapping) {
  return filemap_writeback_range(mapping, 0, LLONG_MAX, SYNC_ALL);
}

int filemap_flush(struct address_space *mapping) {
  return filemap_writeback_range(mapping, 0, LLONG_MAX, SYNC_NO_WAIT);
}

void filemap_wait_writeback_range(struct address_space *mapping, loff_t start_byte, loff_t end_byte) {
  if (end_byte < start_byte) return;
  unsigned long index = pagecache_index_of((u64)start_byte);
  unsigned long end = pagecache_index_of((u64)end_byte);
  struct pagevec pvec;
  pagevec_init(&pvec);
  while (index <= end) {
    unsigned int nr = pagevec_lookup_range_tag(&pvec, mapping, &index, end, PAGECACHE_TAG_WRITEBACK);
    if (!nr) break;
    for (unsigned int i = 0; i < nr; i++) {
      struct page *page = pvec.pages[i];
      wait_on_page_writeback(page);
      ClearPageError(page);
    }
    pagevec_release(&pvec);
    _cond_resched();
    if (index == ULONG_MAX) break;
  }
}

int filemap_fdatawait_range(struct address_space *mapping, loff_t start, loff_t end) {
  filemap_wait_writeback_range(mapping, start, end);
  return filemap_check_errors(mapping);
}

// The flags' error without clearing them: an I/O error wins.
static int filemap_check_and_keep_errors(struct address_space *mapping) {
  if (test_bit(AS_EIO, &mapping->flags)) return -EIO;
  if (test_bit(AS_ENOSPC, &mapping->flags)) return -ENOSPC;
  return 0;
}

int filemap_fdatawait_range_keep_errors(struct address_space *mapping, loff_t start, loff_t end) {
  filemap_wait_writeback_range(mapping, start, end);
  return filemap_check_and_keep_errors(mapping);
}

int filemap_fdatawait_keep_errors(struct address_space *mapping) {
  return filemap_fdatawait_range_keep_errors(mapping, 0, LLONG_MAX);
}

int file_fdatawait_range(struct file *file, loff_t start, loff_t end) {
  filemap_wait_writeback_range(file->f_mapping, start, end);
  return file_check_and_advance_wb_err(file);
}

int filemap_write_and_wait_range(struct address_space *mapping, loff_t start, loff_t end) {
  if (!mapping->nr_cached_pages) return filemap_check_errors(mapping);
  int err = filemap_writeback_range(mapping, start, end, SYNC_ALL);
  // A device error here means no writeback was started worth waiting for.
  if (err == -EIO) {
    filemap_check_errors(mapping);
    return err;
  }
  filemap_wait_writeback_range(mapping, start, end);
  int err2 = filemap_check_errors(mapping);
  return err ? err : err2;
}

int file_write_and_wait_range(struct file *file, loff_t start, loff_t end) {
  struct address_space *mapping = file->f_mapping;
  int err = 0;
  if (mapping->nr_cached_pages) {
    err = filemap_writeback_range(mapping, start, end, SYNC_ALL);
    if (err != -EIO) filemap_wait_writeback_range(mapping, start, end);
  }
  int err2 = file_check_and_advance_wb_err(file);
  return err ? err : err2;
}
