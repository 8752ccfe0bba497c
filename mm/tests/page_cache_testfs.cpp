// The page-cache suites' test filesystem.
#include "page_cache_testfs.h"

#include "nolvo/completion.h"
#include "nolvo/errno.h"
#include "nolvo/highmem.h"
#include "nolvo/kernel.h"
#include "nolvo/kthread.h"
#include "nolvo/limits.h"
#include "nolvo/lru.h"
#include "nolvo/mm.h"
#include "nolvo/pagevec.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/vmalloc.h"

namespace testfs {
namespace {

// Backs a cached file with a deterministic byte pattern and, optionally, a memory store, so a test
// can predict the bytes of an unwritten page. The generic read and write paths enter through the
// two tables of hooks, and each hook finds its record from the embedded inode or file. Knobs in
// the record choose failures and delays, while counters and logs record what the cache asked for.
// Page contents are filled in the caller's context; the shared worker only delivers the
// completion. A record must go through init before use and through destroy before it is set up
// again.
struct kthread_worker *io_worker;
// Counts queued completions of all files together, so waiting for zero waits for every file's
// reads.
atomic_t reads_in_flight;

struct read_completion {
  struct kthread_work work;
  struct page *page;
  int err;
};

// Works because the inode is embedded in the record. The mapping must still have its host, so a
// page has to be attached to its mapping when a hook takes this route.
struct tfile *file_of(struct address_space *mapping) {
  return container_of(mapping->host, struct tfile, inode);
}

// Fills a page from the store (written pages) or the pattern, zero past the size.
void fill_page(struct tfile *f, struct page *page) {
  u8 *kaddr = (u8 *)kmap(page);
  u64 base = (u64)page->index << PAGE_SHIFT;
  loff_t size = i_size_read(&f->inode);
  // init seeds the store with the pattern, so a page below store_pages that was never written
  // still reads as the pattern.
  if (f->store && page->index < f->store_pages) {
    memcpy(kaddr, f->store + base, PAGE_SIZE);
  } else {
    // The offset is taken within the file, not the page, so misplaced data shows up: for id 1,
    // offset 0 gives 8 and offset 512 gives 37.
    for (unsigned int i = 0; i < PAGE_SIZE; i++) kaddr[i] = pattern(f->id, base + i);
  }
  if ((loff_t)(base + PAGE_SIZE) > size) {
    // With 4096-byte pages and size 5000, page 1 has base 4096 and keeps 904 bytes; page 2 starts
    // past the size and keeps 0, so it becomes all zeroes.
    unsigned int keep = (loff_t)base >= size ? 0 : (unsigned int)(size - (loff_t)base);
    memset(kaddr + keep, 0, PAGE_SIZE - keep);
  }
  kunmap(page);
}

void read_done(struct kthread_work *work) {
  struct read_completion *rc = container_of(work, struct read_completion, work);
  page_endio(rc->page, false, rc->err);
  put_page(rc->page);
  kfree(rc);
  // Comes last, so once the count reads zero the page reference has been dropped and the record
  // freed.
  atomic_dec(&reads_in_flight);
}

// Returns 0 even for an injected failure, because the error travels through page_endio. The log
// stops at TESTFS_LOG entries while the count goes on.
int t_readpage(struct file *file, struct page *page) {
  struct tfile *f = file_of(page->mapping);
  if (f->reads < TESTFS_LOG) f->read_log[f->reads] = page->index;
  f->reads++;
  int err = 0;
  if ((long)page->index == f->fail_index && f->fail_count > 0) {
    f->fail_count--;
    err = -EIO;
  } else {
    fill_page(f, page);
  }
  struct read_completion *rc = f->async_read ? (struct read_completion *)kmalloc(sizeof(*rc), GFP_KERNEL) : nullptr;
  // Synchronous mode and a failed allocation both end here, so the page is completed in either
  // case.
  if (!rc) {
    page_endio(page, false, err);
    return 0;
  }
  kthread_init_work(&rc->work, read_done);
  rc->page = page;
  rc->err = err;
  // This reference keeps the page alive until read_done drops it.
  get_page(page);
  // Must precede the queueing: the worker could otherwise finish and decrement first, and
  // flush_reads would see a wrong count.
  atomic_inc(&reads_in_flight);
  kthread_queue_work(io_worker, &rc->work);
  return 0;
}

int t_writepage(struct page *page, struct writeback_request *wbc) {
  struct tfile *f = file_of(page->mapping);
  if (f->writes < TESTFS_LOG) f->write_log[f->writes] = page->index;
  f->writes++;
  // Returns with the page still locked and writeback not started, so unlocking is left to the
  // caller.
  if ((long)page->index == f->activate_index) return AOP_WRITEPAGE_ACTIVATE;
  if (f->write_error) {
    unlock_page(page);
    return f->write_error;
  }
  // Writeback is set before the page is unlocked, so nobody can lock the page and find it neither
  // dirty nor under writeback.
  set_page_writeback(page);
  if (f->store && page->index < f->store_pages) {
    u8 *kaddr = (u8 *)kmap(page);
    memcpy(f->store + ((u64)page->index << PAGE_SHIFT), kaddr, PAGE_SIZE);
    kunmap(page);
  }
  // Dirtying after writeback has started leaves the page both dirty and under writeback, so a
  // later pass has to write it again.
  if ((long)page->index == f->redirty_index) set_page_dirty(page);
  unlock_page(page);
  // When the array of held pages is full, further pages end their writeback at once.
  if (f->hold_writeback && f->nheld < ARRAY_SIZE(f->held)) {
    get_page(page);
    f->held[f->nheld++] = page;
    return 0;
  }
  end_page_writeback(page);
  return 0;
}

int t_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
                  unsigned int flags, struct page **pagep, void **fsdata) {
  struct tfile *f = file_of(mapping);
  if (f->write_begins < TESTFS_LOG) f->begin_lens[f->write_begins] = len;
  f->write_begins++;
  if (f->begin_error) return f->begin_error;
  // The page comes back locked and referenced; t_write_end releases both.
  struct page *page = grab_cache_page_write_begin(mapping, (unsigned long)(pos >> PAGE_SHIFT), flags);
  if (!page) return -ENOMEM;
  // A partial write keeps the rest of the page: read it first.
  if (!PageUptodate(page) && len != PAGE_SIZE) {
    fill_page(f, page);
    SetPageUptodate(page);
  }
  *pagep = page;
  return 0;
}

int t_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
                unsigned int copied, struct page *page, void *fsdata) {
  struct inode *inode = mapping->host;
  // The page is not up to date here only when write_begin skipped the fill for a full-page write.
  // If such a 4096-byte write copies just 1000 bytes, the rest of the page is undefined, so 0 is
  // returned.
  if (!PageUptodate(page)) {
    if (copied < len)
      copied = 0;  // a short copy into a page we did not read: take nothing
    else
      SetPageUptodate(page);
  }
  if (pos + (loff_t)copied > i_size_read(inode)) i_size_write(inode, pos + (loff_t)copied);
  if (copied) set_page_dirty(page);
  unlock_page(page);
  put_page(page);
  return (int)copied;
}

int t_launder(struct page *page) {
  struct tfile *f = file_of(page->mapping);
  f->launders++;
  // A nonzero result leaves the page dirty, as a failed launder would.
  if (f->launder_result == 0) clear_page_dirty_for_io(page);
  return f->launder_result;
}

int t_release(struct page *page, gfp_t gfp) {
  struct tfile *f = file_of(page->mapping);
  f->releases++;
  // Zero tells the caller that the private data stays, so the flag is left set.
  if (f->refuse_release) return 0;
  ClearPagePrivate(page);
  page->private_data = 0;
  return 1;
}

void t_invalidate(struct page *page, unsigned int offset, unsigned int length) {
  struct tfile *f = file_of(page->mapping);
  f->invalidates++;
  // A partial invalidation leaves live bytes in the page, so its private state is kept.
  if (offset == 0 && length == PAGE_SIZE) {
    ClearPagePrivate(page);
    page->private_data = 0;
  }
}

void t_freepage(struct page *page) {
  // The page has left the mapping: find the file through the count only.
  (void)page;
}

ssize_t t_direct_io(struct kiocb *iocb, struct iov_iter *iter) {
  struct tfile *f = container_of(iocb->ki_file, struct tfile, file);
  f->direct_calls++;
  size_t n = min(iov_iter_count(iter), (size_t)f->direct_limit);
  if (iov_iter_rw(iter) == READ) {
    u8 buf[64];
    size_t done = 0;
    while (done < n) {
      size_t chunk = min(n - done, sizeof(buf));
      for (size_t i = 0; i < chunk; i++) buf[i] = pattern(f->id, (u64)iocb->ki_pos + done + i);
      done += copy_to_iter(buf, chunk, iter);
    }
  } else {
    // A direct write only consumes the iterator; neither the store nor the cache receives the
    // bytes.
    iov_iter_advance(iter, n);
  }
  return (ssize_t)n;
}

int t_fsync(struct file *file, loff_t start, loff_t end, int datasync) {
  struct tfile *f = container_of(file, struct tfile, file);
  f->fsyncs++;
  return file_write_and_wait_range(file, start, end);
}

const struct file_ops testfs_fops = [] {
  struct file_ops ops = {};
  ops.read_iter = generic_file_read_iter;
  ops.write_iter = generic_file_write_iter;
  ops.fsync = t_fsync;
  ops.mmap = generic_file_mmap;
  return ops;
}();

} // namespace

const struct aops testfs_aops = [] {
  struct aops ops = {};
  ops.writepage = t_writepage;
  ops.readpage = t_readpage;
  ops.mark_dirty = __set_page_dirty_nobuffers;
  ops.write_begin = t_write_begin;
  ops.write_end = t_write_end;
  ops.invalidatepage = t_invalidate;
  ops.releasepage = t_release;
  ops.freepage = t_freepage;
  ops.direct_io = t_direct_io;
  ops.launder_page = t_launder;
  return ops;
}();

bool init(struct tfile *f, u32 id, loff_t size, unsigned long store_pages) {
  if (!io_worker) {
    io_worker = kthread_create_worker(0, "testfs-io");
    if (IS_ERR_OR_NULL(io_worker)) {
      // Clearing the pointer lets the next init try again instead of taking an error pointer for a
      // worker.
      io_worker = nullptr;
      return false;
    }
  }
  memset(f, 0, sizeof(*f));
  f->id = id;
  // Index 0 is a real page, so the zeroes left by memset would select it; -1 matches none.
  f->fail_index = -1;
  f->activate_index = -1;
  f->redirty_index = -1;
  f->async_read = true;
  f->direct_limit = 0x7fffffff;
  f->sb.s_maxbytes = LLONG_MAX;
  f->sb.s_time_granularity = 1;
  f->sb.s_time_min = LLONG_MIN;
  f->sb.s_time_max = LLONG_MAX;
  if (sb_writers_init(&f->sb)) return false;
  f->sb.s_backing_dev = bdi_alloc();
  if (!f->sb.s_backing_dev) return false;
  f->inode.i_mode = S_IFREG | 0644;
  f->inode.i_op = &empty_inode_ops;
  f->inode.i_nlink = 1;
  f->inode.i_sb = &f->sb;
  f->inode.i_blkbits = PAGE_SHIFT;
  init_rwsem(&f->inode.i_rwsem);
  atomic_set(&f->inode.i_count, 1);
  inode_mapping_init(&f->inode, &testfs_aops);
  f->inode.i_size = size;
  f->dentry.d_inode = &f->inode;
  // A dentry that is its own parent is a root, which ends a walk up the path.
  f->dentry.d_parent = &f->dentry;
  f->dentry.d_sb = &f->sb;
  f->mnt.mnt_sb = &f->sb;
  f->mnt.mnt_root = &f->dentry;
  f->file.f_path = {&f->mnt, &f->dentry};
  f->file.f_inode = &f->inode;
  f->file.f_mapping = f->inode.i_mapping;
  f->file.f_op = &testfs_fops;
  f->file.f_mode = FM_READ | FM_WRITE;
  atomic_set(&f->file.f_count, 1);
  file_ra_state_init(&f->file.f_ra, f->file.f_mapping);
  // Sampled now, so that only errors recorded later are reported through this file.
  f->file.f_wb_err = errseq_sample(&f->file.f_mapping->wb_error_seq);
  if (store_pages) {
    f->store = (u8 *)vmalloc(store_pages << PAGE_SHIFT);
    if (!f->store) return false;
    f->store_pages = store_pages;
    for (u64 off = 0; off < ((u64)store_pages << PAGE_SHIFT); off++) f->store[off] = pattern(id, off);
  }
  return true;
}

void flush_reads(void) {
  while (atomic_read(&reads_in_flight)) schedule_timeout_uninterruptible(1);
}

// Drops the reference t_writepage took for each held page, after ending its writeback. Resetting
// the count makes a second call harmless.
void complete_writes(struct tfile *f) {
  for (unsigned int i = 0; i < f->nheld; i++) {
    end_page_writeback(f->held[i]);
    put_page(f->held[i]);
  }
  f->nheld = 0;
}

void destroy(struct tfile *f) {
  // Reads and held writeback must end before truncation, which locks each page and waits for its
  // writeback; with nobody left to complete them it would sleep forever.
  flush_reads();
  complete_writes(f);
  f->write_error = 0;
  f->activate_index = -1;
  f->refuse_release = false;
  truncate_inode_pages_final(f->file.f_mapping);
  lru_drain_local_batches();
  bdi_put(f->sb.s_backing_dev);
  sb_writers_free(&f->sb);
  if (f->store) vfree(f->store);
  f->store = nullptr;
}

// The position lives in a local kiocb, so each call starts exactly at pos and the advanced value
// is discarded.
static ssize_t rw(struct tfile *f, loff_t pos, void *buf, size_t len, unsigned int ki_flags, bool is_write,
                  bool user) {
  struct kiocb iocb;
  init_sync_kiocb(&iocb, &f->file);
  iocb.ki_pos = pos;
  iocb.ki_flags = ki_flags;
  struct iov_iter iter;
  struct kvec kv = {buf, len};
  struct iovec uv = {buf, len};
  if (user)
    iov_iter_init(&iter, is_write ? WRITE : READ, &uv, 1, len);
  else
    iov_iter_kvec(&iter, is_write ? WRITE : READ, &kv, 1, len);
  ssize_t ret = is_write ? f->file.f_op->write_iter(&iocb, &iter) : f->file.f_op->read_iter(&iocb, &iter);
  return ret;
}

ssize_t read(struct tfile *f, loff_t pos, void *buf, size_t len, unsigned int ki_flags) {
  return rw(f, pos, buf, len, ki_flags, false, false);
}
ssize_t write(struct tfile *f, loff_t pos, const void *buf, size_t len, unsigned int ki_flags) {
  return rw(f, pos, (void *)buf, len, ki_flags, true, false);
}
ssize_t read_user(struct tfile *f, loff_t pos, unsigned long ubuf, size_t len) {
  return rw(f, pos, (void *)ubuf, len, 0, false, true);
}
ssize_t write_user(struct tfile *f, loff_t pos, unsigned long ubuf, size_t len) {
  return rw(f, pos, (void *)ubuf, len, 0, true, true);
}

struct page *cached(struct tfile *f, unsigned long index) { return find_get_page(f->file.f_mapping, index); }

bool page_bytes_are(struct page *page, unsigned int from, unsigned int to, int value) {
  u8 *kaddr = (u8 *)kmap(page);
  bool ok = true;
  // Stops at the first mismatch; an empty range counts as a match.
  for (unsigned int i = from; i < to && ok; i++) ok = kaddr[i] == (u8)value;
  kunmap(page);
  return ok;
}

// Compares the whole page, including bytes past the file size. With size 5000, page 1 has a zeroed
// tail from byte 904 and does not match.
bool page_matches_pattern(struct tfile *f, struct page *page) {
  u8 *kaddr = (u8 *)kmap(page);
  u64 base = (u64)page->index << PAGE_SHIFT;
  bool ok = true;
  for (unsigned int i = 0; i < PAGE_SIZE && ok; i++) ok = kaddr[i] == pattern(f->id, base + i);
  kunmap(page);
  return ok;
}

// Fills the page directly rather than through t_readpage, so the read count and log stay untouched
// and injected read failures do not apply. A page already up to date keeps its contents.
struct page *populate(struct tfile *f, unsigned long index) {
  struct page *page = find_or_create_page(f->file.f_mapping, index, GFP_KERNEL);
  if (!page) return nullptr;
  if (!PageUptodate(page)) {
    fill_page(f, page);
    SetPageUptodate(page);
  }
  unlock_page(page);
  return page;
}

} // namespace testfs
