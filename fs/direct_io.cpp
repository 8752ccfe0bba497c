// Direct I/O through a filesystem's block mapper.  The caller's pages are
// pinned 64 at a time; the mapper is asked for runs as long as the rest
// of the request; contiguous page sections are gathered into bios that
// go straight to the device.  Holes read as zeroes; a write stops at a
// hole (the caller writes the rest through the page cache).  A request
// counts the submitter plus every bio in flight: the last to drop its
// count finishes it, in the caller, in the last bio's end, or on the
// superblock's direct-I/O completion queue.
#include "nolvo/direct_io.h"
#include "nolvo/atomic.h"
#include "nolvo/bdev.h"
#include "nolvo/bio.h"
#include "nolvo/blk_mq.h"
#include "nolvo/blkdev.h"
#include "nolvo/gendisk.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/highmem.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/pagemap.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/uio.h"
#include "nolvo/vfs_file_io.h"
#include "nolvo/wait_bit.h"
#include "nolvo/workqueue.h"
#include "nolvo/writeback.h"

namespace {

constexpr unsigned int DIO_PAGES = 64;
constexpr unsigned int DIO_REAP_EVERY = 64;
constexpr unsigned int DIO_COMPLETE_ASYNC = 0x1;
constexpr unsigned int DIO_COMPLETE_INVALIDATE = 0x2;

struct dio {
  unsigned int flags;
  unsigned int op;  // REQ_OP_READ or REQ_OP_WRITE
  unsigned int req_flags;
  u32 poll_cookie;
  struct gendisk *poll_disk;
  struct inode *inode;
  loff_t size_at_start;
  dio_done_fn done_hook;
  void *owner_data;
  int pin_error;
  unsigned int completes_async;
  bool complete_in_worker;
  bool dirty_on_done;
  int io_error;
  unsigned int in_flight;  // changed with interrupts off: bio ends run in interrupt context
  struct bio *done_bios;   // chained through owner_data
  struct task_struct *waiter;
  struct kiocb *kiocb_ref;
  ssize_t bytes_done;
  // Only the fields above are cleared at allocation.
  union {
    struct page *pages[DIO_PAGES];
    struct work_item deferred_work;
  };
};

struct dio_cursor {
  struct bio *bio;
  unsigned int io_bits;
  unsigned int fs_shift;
  bool head_zeroed;
  int pages_left;
  u64 file_block;
  u64 mapped_left;
  unsigned int bios_since_reap;
  u64 end_block;
  bool boundary;
  get_block_fn get_block;
  dio_submit_fn submit_hook;
  loff_t bio_file_offset;
  u64 bio_end_block;
  u64 next_disk_block;
  struct page *sec_page;
  unsigned int sec_offset;
  unsigned int sec_len;
  u64 sec_block;
  loff_t sec_file_offset;
  struct iov_iter *iter;
  unsigned int win_head, win_tail;
  size_t win_from, win_to;
};

struct kmem_cache *dio_cache;

bool is_write(const struct dio *dio) { return dio->op == REQ_OP_WRITE; }
struct page *zero_page() { return virt_to_page(empty_zero_page); }

void inode_dio_end(struct inode *inode) {
  if (atomic_dec_and_test(&inode->i_dio_count)) wake_up_bit(&inode->i_state, ISTATE_DIO_WAKEUP_BIT);
}

// ---- completion ---------------------------------------------------------------------------------

ssize_t dio_finish(struct dio *dio, ssize_t ret, unsigned int flags) {
  struct kiocb *iocb = dio->kiocb_ref;
  loff_t offset = iocb->ki_pos;
  ssize_t transferred = 0;
  if (ret == -EIOCBQUEUED) ret = 0;
  if (dio->bytes_done) {
    transferred = dio->bytes_done;
    // A read that crossed the end of file reports only the bytes before it.
    if (!is_write(dio) && offset + transferred > dio->size_at_start) transferred = dio->size_at_start - offset;
    if (ret == -EFAULT) ret = 0;
  }
  if (ret == 0) ret = dio->pin_error;
  if (ret == 0) ret = dio->io_error;
  if (ret == 0) ret = transferred;
  if (dio->done_hook) {
    int err = dio->done_hook(iocb, offset, ret, dio->owner_data);
    if (err) ret = err;
  }
  // Pages a buffered reader brought in while the write ran are stale now.
  struct address_space *mapping = dio->inode->i_mapping;
  if ((flags & DIO_COMPLETE_INVALIDATE) && ret > 0 && is_write(dio) && mapping->nr_cached_pages) {
    if (invalidate_inode_pages2_range(mapping, (unsigned long)(offset >> PAGE_SHIFT),
                                      (unsigned long)((offset + ret - 1) >> PAGE_SHIFT)))
      dio_warn_stale_pagecache(iocb->ki_file);
  }
  inode_dio_end(dio->inode);
  if (flags & DIO_COMPLETE_ASYNC) {
    iocb->ki_pos += transferred;
    if (ret > 0 && is_write(dio) && (iocb->ki_flags & KI_DSYNC)) {
      int err = vfs_fsync_range(iocb->ki_file, iocb->ki_pos - ret, iocb->ki_pos - 1, !(iocb->ki_flags & KI_SYNC));
      if (err) ret = err;
    }
    iocb->ki_complete(iocb, ret, 0);
  }
  kmem_cache_free(dio_cache, dio);
  return ret;
}

void dio_deferred_finish(struct work_item *work) {
  struct dio *dio = container_of(work, struct dio, deferred_work);
  dio_finish(dio, 0, DIO_COMPLETE_ASYNC | DIO_COMPLETE_INVALIDATE);
}

// Ends one bio: its error noted, its pages released (dirtied first for
// reads into user memory).
int dio_bio_finish(struct dio *dio, struct bio *bio) {
  blk_status_t status = bio->status;
  if (status) dio->io_error = (status == 12 && (bio->op_flags & REQ_NO_WAIT)) ? -EAGAIN : -EIO;
  if (dio->completes_async && !is_write(dio) && dio->dirty_on_done) {
    bio_redirty_pages_and_put(bio);
  } else {
    bio_release_pages(bio, !is_write(dio) && dio->dirty_on_done);
    bio_put(bio);
  }
  return blk_status_to_errno(status);
}

void dio_bio_done_sync(struct bio *bio) {
  auto *dio = static_cast<struct dio *>(bio->owner_data);
  unsigned long flags;
  local_irq_save(flags);
  bio->owner_data = dio->done_bios;
  dio->done_bios = bio;
  if (--dio->in_flight == 1 && dio->waiter) wake_up_process(dio->waiter);
  local_irq_restore(flags);
}

void dio_bio_done_async(struct bio *bio) {
  auto *dio = static_cast<struct dio *>(bio->owner_data);
  dio_bio_finish(dio, bio);
  unsigned long flags;
  local_irq_save(flags);
  unsigned int remaining = --dio->in_flight;
  if (remaining == 1 && dio->waiter) wake_up_process(dio->waiter);
  local_irq_restore(flags);
  if (remaining) return;
  struct super_block *sb = dio->inode->i_sb;
  bool defer = dio->bytes_done &&
               (dio->complete_in_worker || (is_write(dio) && dio->inode->i_mapping->nr_cached_pages));
  if (defer && sb->s_dio_workqueue) {
    INIT_WORK(&dio->deferred_work, dio_deferred_finish);
    queue_work(sb->s_dio_workqueue, &dio->deferred_work);
  } else {
    dio_finish(dio, 0, DIO_COMPLETE_ASYNC);
  }
}

// The next ended bio of a synchronous request, sleeping while bios are
// in flight and none has ended; null when none is left.
struct bio *dio_await_one(struct dio *dio) {
  unsigned long flags;
  local_irq_save(flags);
  while (dio->in_flight > 1 && !dio->done_bios) {
    __set_current_state(TASK_UNINTERRUPTIBLE);
    dio->waiter = current_task;
    local_irq_restore(flags);
    // Polled requests end only when their queue is polled.
    if (!(dio->kiocb_ref->ki_flags & KI_HIPRI) || !dio->poll_disk ||
        !blk_poll(dio->poll_disk->queue, dio->poll_cookie, true))
      blk_io_schedule();
    local_irq_save(flags);
    dio->waiter = nullptr;
  }
  __set_current_state(TASK_RUNNING);
  struct bio *bio = dio->done_bios;
  if (bio) dio->done_bios = static_cast<struct bio *>(bio->owner_data);
  local_irq_restore(flags);
  return bio;
}

void dio_await_completion(struct dio *dio) {
  while (struct bio *bio = dio_await_one(dio)) dio_bio_finish(dio, bio);
}

// Ends the bios that have completed so far, keeping pinned pages bounded.
int dio_bio_reap(struct dio *dio, struct dio_cursor *cur) {
  int ret = 0;
  if (cur->bios_since_reap < DIO_REAP_EVERY) return 0;
  for (;;) {
    unsigned long flags;
    local_irq_save(flags);
    struct bio *bio = dio->done_bios;
    if (bio) dio->done_bios = static_cast<struct bio *>(bio->owner_data);
    local_irq_restore(flags);
    if (!bio) break;
    int err = dio_bio_finish(dio, bio);
    if (!ret) ret = err;
  }
  cur->bios_since_reap = 0;
  return ret;
}

// ---- bios ---------------------------------------------------------------------------------------

void dio_bio_submit(struct dio *dio, struct dio_cursor *cur) {
  struct bio *bio = cur->bio;
  bio->owner_data = dio;
  unsigned long flags;
  local_irq_save(flags);
  dio->in_flight++;
  local_irq_restore(flags);
  if (dio->completes_async && !is_write(dio) && dio->dirty_on_done) bio_dirty_all_pages(bio);
  dio->poll_disk = bio->disk;
  if (cur->submit_hook) {
    cur->submit_hook(bio, dio->inode, cur->bio_file_offset);
    dio->poll_cookie = ~0u;
  } else {
    dio->poll_cookie = submit_bio(bio);
  }
  cur->bio = nullptr;
  cur->boundary = false;
  cur->bio_file_offset = 0;
}

int dio_new_bio(struct dio *dio, struct dio_cursor *cur, u64 block, struct buffer_head *map_bh) {
  int ret = dio_bio_reap(dio, cur);
  if (ret) return ret;
  BUG_ON(cur->pages_left <= 0);
  unsigned int nr = (unsigned int)min(cur->pages_left, (int)BIO_MAX_VECS);
  struct bio *bio = bio_alloc(GFP_KERNEL, nr);
  bio->disk = map_bh->b_device->bd_gendisk;
  bio->partition_no = map_bh->b_device->bd_part_number;
  bio->cursor.sector = block << (cur->io_bits - 9);
  bio->op_flags = dio->op | dio->req_flags;
  bio->on_complete = dio->completes_async ? dio_bio_done_async : dio_bio_done_sync;
  bio->lifetime_hint = dio->kiocb_ref->ki_hint;
  cur->bio = bio;
  cur->bio_file_offset = cur->sec_file_offset;
  cur->boundary = false;
  cur->bios_since_reap++;
  return 0;
}

// 0 when the pending section went into the bio, 1 when the bio is full.
int dio_bio_add_section(struct dio_cursor *cur) {
  int n = bio_add_page(cur->bio, cur->sec_page, cur->sec_len, cur->sec_offset);
  if (n != (int)cur->sec_len) return 1;
  if (cur->sec_offset + cur->sec_len == PAGE_SIZE) cur->pages_left--;
  get_page(cur->sec_page);
  cur->bio_end_block = cur->sec_block + (cur->sec_len >> cur->io_bits);
  return 0;
}

int dio_send_section(struct dio *dio, struct dio_cursor *cur, struct buffer_head *map_bh) {
  int ret = 0;
  if (cur->bio) {
    loff_t bio_next_offset = cur->bio_file_offset + (loff_t)cur->bio->cursor.bytes_left;
    if (cur->sec_block != cur->bio_end_block || cur->sec_file_offset != bio_next_offset) dio_bio_submit(dio, cur);
  }
  if (!cur->bio) {
    ret = dio_new_bio(dio, cur, cur->sec_block, map_bh);
    if (ret) return ret;
  }
  if (dio_bio_add_section(cur)) {
    dio_bio_submit(dio, cur);
    ret = dio_new_bio(dio, cur, cur->sec_block, map_bh);
    if (!ret) BUG_ON(dio_bio_add_section(cur));
  }
  return ret;
}

// Adds [offset, offset + len) of a page at a device block to the pending
// section, merging it when it continues that section.
int dio_add_section(struct dio *dio, struct dio_cursor *cur, struct page *page, unsigned int offset,
                    unsigned int len, u64 block, struct buffer_head *map_bh) {
  int ret = 0;
  if (is_write(dio)) current_task->io_accounting.write_bytes += len;
  if (cur->sec_page == page && cur->sec_offset + cur->sec_len == offset &&
      cur->sec_block + (cur->sec_len >> cur->io_bits) == block) {
    cur->sec_len += len;
  } else {
    if (cur->sec_page) {
      ret = dio_send_section(dio, cur, map_bh);
      put_page(cur->sec_page);
      cur->sec_page = nullptr;
      if (ret) return ret;
    }
    get_page(page);
    cur->sec_page = page;
    cur->sec_offset = offset;
    cur->sec_len = len;
    cur->sec_block = block;
    cur->sec_file_offset = (loff_t)(cur->file_block << cur->io_bits);
  }
  // The filesystem wants what it mapped on the device before its next
  // mapping block is read.
  if (cur->boundary) {
    ret = dio_send_section(dio, cur, map_bh);
    if (cur->bio) dio_bio_submit(dio, cur);
    put_page(cur->sec_page);
    cur->sec_page = nullptr;
  }
  return ret;
}

// A new filesystem block partly covered by the request: the I/O blocks
// before the data (at the start) or after it (at the end) are written
// with zeroes, so that no old device contents show through.
void dio_zero_block(struct dio *dio, struct dio_cursor *cur, bool end, struct buffer_head *map_bh) {
  cur->head_zeroed = true;
  if (!cur->fs_shift || !buffer_new(map_bh)) return;
  unsigned int n = (unsigned int)(cur->file_block & ((1u << cur->fs_shift) - 1));
  if (!n) return;
  if (end) n = (1u << cur->fs_shift) - n;
  if (dio_add_section(dio, cur, zero_page(), 0, n << cur->io_bits, cur->next_disk_block, map_bh)) return;
  cur->next_disk_block += n;
}

// ---- mapping and walking ------------------------------------------------------------------------

int dio_map_more(struct dio *dio, struct dio_cursor *cur, struct buffer_head *map_bh) {
  if (dio->pin_error) return dio->pin_error;
  struct inode *inode = dio->inode;
  unsigned int blkbits = inode->i_blkbits;
  BUG_ON(cur->file_block >= cur->end_block);
  u64 first = cur->file_block >> cur->fs_shift;
  u64 last = (cur->end_block - 1) >> cur->fs_shift;
  u64 bytes = (last - first + 1) << blkbits;
  u64 most = ~0u & ~((1u << blkbits) - 1);
  map_bh->b_state = 0;
  map_bh->b_size = (u32)min(bytes, most);
  int create = is_write(dio);
  if (dio->flags & DIO_NO_HOLE_FILL) {
    loff_t size = i_size_read(inode);
    if (size && first <= (u64)(size - 1) >> blkbits) create = 0;
  }
  int ret = cur->get_block(inode, first, map_bh, create);
  dio->owner_data = map_bh->b_owner_data;
  if (!ret && buffer_defer_completion(map_bh)) {
    dio->complete_in_worker = true;
    if (!inode->i_sb->s_dio_workqueue) ret = sb_dio_workqueue_init(inode->i_sb);
  }
  return ret;
}

// Pins the next window of the caller's pages.  When a write cannot pin
// its pages after blocks were mapped, those blocks are written from the
// zero page rather than left with old contents.
int dio_refill_pages(struct dio *dio, struct dio_cursor *cur) {
  size_t from = 0;
  ssize_t n = iov_iter_get_pages(cur->iter, dio->pages, 0x7fffffff, DIO_PAGES, &from);
  if (n == 0) n = -EFAULT;
  if (n < 0 && cur->mapped_left && is_write(dio)) {
    if (!dio->pin_error) dio->pin_error = (int)n;
    struct page *zp = zero_page();
    get_page(zp);
    dio->pages[0] = zp;
    cur->win_head = 0;
    cur->win_tail = 1;
    cur->win_from = 0;
    cur->win_to = PAGE_SIZE;
    return 0;
  }
  if (n < 0) return (int)n;
  iov_iter_advance(cur->iter, (size_t)n);
  cur->win_head = 0;
  cur->win_tail = (unsigned int)((from + (size_t)n + PAGE_SIZE - 1) >> PAGE_SHIFT);
  cur->win_from = from;
  cur->win_to = ((from + (size_t)n - 1) & (PAGE_SIZE - 1)) + 1;
  return 0;
}

void dio_release_window(struct dio *dio, struct dio_cursor *cur) {
  while (cur->win_head < cur->win_tail) put_page(dio->pages[cur->win_head++]);
}

int dio_walk(struct dio *dio, struct dio_cursor *cur, struct buffer_head *map_bh) {
  unsigned int blkbits = cur->io_bits;
  unsigned int io_block = 1u << blkbits;
  while (cur->file_block < cur->end_block) {
    if (cur->win_head == cur->win_tail) {
      int ret = dio_refill_pages(dio, cur);
      if (ret) return ret;
    }
    bool first_page = cur->win_head == 0;
    bool last_page = cur->win_head + 1 == cur->win_tail;
    struct page *page = dio->pages[cur->win_head++];
    size_t from = first_page ? cur->win_from : 0;
    size_t to = last_page ? cur->win_to : PAGE_SIZE;
    while (from < to) {
      if (!cur->mapped_left) {
        int ret = dio_map_more(dio, cur, map_bh);
        if (ret) {
          put_page(page);
          return ret;
        }
        if (buffer_mapped(map_bh)) {
          unsigned int fs_bits = dio->inode->i_blkbits;
          cur->mapped_left = map_bh->b_size >> blkbits;
          cur->next_disk_block = map_bh->b_blocknr << cur->fs_shift;
          if (buffer_new(map_bh))
            clean_bdev_aliases(map_bh->b_device, map_bh->b_blocknr, map_bh->b_size >> fs_bits);
          if (cur->fs_shift) {
            u64 r = cur->file_block & ((1u << cur->fs_shift) - 1);
            if (!buffer_new(map_bh)) cur->next_disk_block += r;
            cur->mapped_left = cur->mapped_left > r ? cur->mapped_left - r : 0;
          }
          // A mapping shorter than one I/O block would never advance.
          if (WARN_ON_ONCE(!cur->mapped_left)) {
            put_page(page);
            return -EIO;
          }
        }
      }
      if (!buffer_mapped(map_bh)) {
        // A hole: writes stop here, reads see zeroes up to the end of file.
        if (is_write(dio)) {
          put_page(page);
          return -ENOTBLK;
        }
        loff_t size = i_size_read(dio->inode);
        u64 size_blocks = ((u64)size + io_block - 1) >> blkbits;
        if (cur->file_block >= size_blocks) {
          put_page(page);
          return 0;
        }
        zero_page_segments(page, (unsigned int)from, (unsigned int)from + io_block);
        cur->file_block++;
        from += io_block;
        dio->bytes_done += io_block;
        continue;
      }
      if (cur->fs_shift && !cur->head_zeroed) dio_zero_block(dio, cur, false, map_bh);
      u64 chunk = min(cur->mapped_left, (u64)((to - from) >> blkbits));
      chunk = min(chunk, cur->end_block - cur->file_block);
      BUG_ON(!chunk);
      if (chunk == cur->mapped_left) cur->boundary = buffer_boundary(map_bh);
      int ret = dio_add_section(dio, cur, page, (unsigned int)from, (unsigned int)(chunk << blkbits),
                                cur->next_disk_block, map_bh);
      if (ret) {
        put_page(page);
        return ret;
      }
      cur->next_disk_block += chunk;
      cur->file_block += chunk;
      from += chunk << blkbits;
      dio->bytes_done += (ssize_t)(chunk << blkbits);
      cur->mapped_left -= chunk;
      BUG_ON(cur->file_block > cur->end_block);
      if (cur->file_block == cur->end_block) break;
    }
    put_page(page);
  }
  return 0;
}

int dio_cache_init(void) {
  dio_cache = kmem_cache_create("dio", sizeof(struct dio), 0, SLAB_PANIC, nullptr);
  return 0;
}

} // namespace

fs_initcall(dio_cache_init);

int sb_dio_workqueue_init(struct super_block *sb) {
  struct workqueue *wq = alloc_workqueue("dio/%s", WQ_MEM_RECLAIM, 0, sb->s_id);
  if (!wq) return -ENOMEM;
  // Another request may have installed one meanwhile.
  if (cmpxchg(&sb->s_dio_workqueue, (struct workqueue *)nullptr, wq)) destroy_workqueue(wq);
  return 0;
}

ssize_t __blockdev_direct_IO(struct kiocb *iocb, struct inode *inode, struct bdev *bdev, struct iov_iter *iter,
                             get_block_fn get_block, dio_done_fn done_hook, dio_submit_fn submit_hook,
                             unsigned int flags) {
  size_t count = iov_iter_count(iter);
  loff_t offset = iocb->ki_pos;
  loff_t end = offset + (loff_t)count;
  unsigned long align = (unsigned long)offset | iov_iter_alignment(iter);
  unsigned int i_blkbits = inode->i_blkbits;
  unsigned int io_bits = i_blkbits;
  bool write = iov_iter_rw(iter) == WRITE;
  bool lock_reads = !write && (flags & DIO_LOCK_READS);
  if (!write && !count) return 0;
  auto *dio = static_cast<struct dio *>(kmem_cache_alloc(dio_cache, GFP_KERNEL));
  if (!dio) return -ENOMEM;
  memset(dio, 0, __builtin_offsetof(struct dio, pages));
  dio->flags = flags;
  dio->inode = inode;
  dio->kiocb_ref = iocb;
  dio->done_hook = done_hook;
  if (lock_reads) inode_lock(inode);
  ssize_t ret = 0;
  dio->size_at_start = i_size_read(inode);
  if (!write && offset >= dio->size_at_start) goto fail;
  if (align & ((1u << i_blkbits) - 1)) {
    if (bdev) io_bits = blksize_bits(bdev_logical_block_size(bdev));
    if (!bdev || io_bits > i_blkbits || (align & ((1u << io_bits) - 1))) {
      ret = -EINVAL;
      goto fail;
    }
  }
  if (lock_reads) {
    ret = filemap_write_and_wait_range(inode->i_mapping, offset, end - 1);
    if (ret) goto fail;
  }
  // A write past the end of file is waited for, so that the size is not
  // moved before the data is on the device.
  dio->completes_async = iocb->ki_complete && !(write && end > i_size_read(inode));
  if (write) {
    dio->op = REQ_OP_WRITE;
    dio->req_flags = REQ_SYNC_IO | REQ_IDLE_IO;
    if (iocb->ki_flags & KI_NOWAIT) dio->req_flags |= REQ_NO_WAIT;
  } else {
    dio->op = REQ_OP_READ;
  }
  if (iocb->ki_flags & KI_HIPRI) dio->req_flags |= REQ_POLLED;
  if (dio->completes_async && write) {
    if (iocb->ki_flags & KI_DSYNC) dio->complete_in_worker = true;
    if (!inode->i_sb->s_dio_workqueue) {
      ret = sb_dio_workqueue_init(inode->i_sb);
      if (ret) goto fail;
    }
  }
  atomic_inc(&inode->i_dio_count);
  {
    struct dio_cursor cur = {};
    struct buffer_head map_bh = {};
    cur.io_bits = io_bits;
    cur.fs_shift = i_blkbits - io_bits;
    cur.get_block = get_block;
    cur.submit_hook = submit_hook;
    cur.iter = iter;
    cur.file_block = (u64)offset >> io_bits;
    cur.end_block = (u64)end >> io_bits;
    cur.bio_end_block = ~0ull;
    cur.next_disk_block = ~0ull;
    dio->in_flight = 1;
    dio->dirty_on_done = !write && iter_is_iovec(iter);
    cur.pages_left = (cur.fs_shift ? 2 : 0) + iov_iter_npages(iter, 0x7fffffff);
    struct task_plug plug;
    blk_start_plug(&plug);
    ret = dio_walk(dio, &cur, &map_bh);
    if (ret) dio_release_window(dio, &cur);
    if (ret == -ENOTBLK) ret = 0;
    dio_zero_block(dio, &cur, true, &map_bh);
    if (cur.sec_page) {
      int err = dio_send_section(dio, &cur, &map_bh);
      if (!ret) ret = err;
      put_page(cur.sec_page);
      cur.sec_page = nullptr;
    }
    if (cur.bio) dio_bio_submit(dio, &cur);
    blk_finish_plug(&plug);
    dio_release_window(dio, &cur);
  }
  if (lock_reads) inode_unlock(inode);
  BUG_ON(ret == -EIOCBQUEUED);
  if (dio->completes_async && ret == 0 && dio->bytes_done && (!write || dio->bytes_done == (ssize_t)count))
    ret = -EIOCBQUEUED;
  else
    dio_await_completion(dio);
  {
    unsigned long irq;
    local_irq_save(irq);
    unsigned int left = --dio->in_flight;
    local_irq_restore(irq);
    if (left == 0) return dio_finish(dio, ret, DIO_COMPLETE_INVALIDATE);
  }
  BUG_ON(ret != -EIOCBQUEUED);
  return ret;
fail:
  if (lock_reads) inode_unlock(inode);
  kmem_cache_free(dio_cache, dio);
  return ret;
}
