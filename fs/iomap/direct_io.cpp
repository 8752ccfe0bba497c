// Direct I/O over extents: the request is split along the file's extents;
// mapped blocks are read or written by bios built on the caller's pinned
// pages, holes and unwritten extents read as zeroes, inline extents are
// copied.  One record counts the bios in flight; the last to end finishes
// the request (waking the submitter, or completing it asynchronously).
#include "nolvo/fs_iomap.h"
#include "nolvo/bdev.h"
#include "nolvo/bio.h"
#include "nolvo/blkdev.h"
#include "nolvo/blk_mq.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/gendisk.h"
#include "nolvo/fs.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/ratelimit.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uio.h"
#include "nolvo/vfs_file_io.h"
#include "nolvo/wait_bit.h"
#include "nolvo/workqueue.h"
#include "nolvo/writeback.h"
#include "nolvo/dcache.h"
#include "nolvo/direct_io.h"

// Carries one direct request from submission to completion in a single heap record. iomap_dio_rw
// flushes the cached range, and for writes drops it, before iomap_apply passes each extent to
// dio_actor, which sends bios or fills the caller's buffer at once. The submitter and each bio in
// flight hold one count in ref, and the request is finished after the last count goes.
// dio_complete works out the result, moves the file position and frees the record, so nobody may
// touch the record after giving up their own count.
struct iomap_dio {
  struct kiocb *iocb;
  const struct iomap_dio_ops *dops;
  // File size when the request began; reads are cut at this value even if the file changes
  // meanwhile.
  loff_t i_size;
  // Bytes accounted for so far, from bios as they are sent and from holes and inline copies. Zero
  // padding is not included.
  loff_t size;
  // Starts at 1 for the submitter, so bios that end early cannot finish the request during
  // submission.
  atomic_t ref;
  unsigned int flags;
  // Negative errno of the first failure, or 0.
  int error;
  bool wait_for_completion;
  // Used only during submission; the completion side never reads it.
  struct iov_iter *iter;
  // Set to null by the last bio to end, which is the signal the waiting submitter looks for.
  struct task_struct *waiter;
  struct request_queue *last_queue;  // queue of the last bio sent (for polling)
  blk_qc_t cookie;                   // its poll cookie
  struct work_item work;
};

namespace {

// Several bios may fail at the same time; swapping only while the field is 0 keeps the first
// error.
void dio_set_error(struct iomap_dio *dio, int error) { __sync_val_compare_and_swap(&dio->error, 0, error); }

ssize_t dio_complete(struct iomap_dio *dio) {
  struct kiocb *iocb = dio->iocb;
  struct inode *inode = file_inode(iocb->ki_file);
  // Saved because ki_pos moves below, while the invalidation still needs the starting position.
  loff_t offset = iocb->ki_pos;
  ssize_t ret = dio->error;
  // The hook's return value replaces the error: zero lets the byte count become the result, and
  // anything else is returned in its place.
  if (dio->dops && dio->dops->end_io) ret = dio->dops->end_io(iocb, dio->size, (int)ret, dio->flags);
  if (likely(!ret)) {
    // With a size of 5000, a read at 4096 that covered 4096 bytes reports 904.
    ret = dio->size;
    // A read that crossed the end of file reports only the bytes before it.
    if (offset + ret > dio->i_size && !(dio->flags & IOMAP_DIO_WRITE)) ret = dio->i_size - offset;
    iocb->ki_pos += ret;
  }
  // Runs after end_io, so pages read back into the cache before the hook finished are dropped too.
  // A failure only warns, since the data has already been written.
  if (!dio->error && dio->size && (dio->flags & IOMAP_DIO_WRITE) && inode->i_mapping->nr_cached_pages) {
    if (invalidate_inode_pages2_range(inode->i_mapping, (unsigned long)(offset >> PAGE_SHIFT),
                                      (unsigned long)((offset + dio->size - 1) >> PAGE_SHIFT)))
      dio_warn_stale_pagecache(iocb->ki_file);
  }
  // Lets go those who wait for the inode's direct I/O to drain, once the stale pages have been
  // dealt with.
  if (atomic_dec_and_test(&inode->i_dio_count)) wake_up_bit(&inode->i_state, ISTATE_DIO_WAKEUP_BIT);
  // The range written ends where the request's position now stands.
  if (ret > 0 && (dio->flags & IOMAP_DIO_NEED_SYNC)) {
    // For 4096 bytes written at 8192 the position is now 12288, so 8192 to 12287 is synced. The
    // last argument limits this to a data sync unless KI_SYNC was asked for.
    int err = vfs_fsync_range(iocb->ki_file, iocb->ki_pos - ret, iocb->ki_pos - 1, !(iocb->ki_flags & KI_SYNC));
    if (err) ret = err;
  }
  kfree(dio);
  return ret;
}

// The iocb is taken out first because dio_complete frees the record it is read from.
void dio_complete_work(struct work_item *work) {
  struct iomap_dio *dio = container_of(work, struct iomap_dio, work);
  struct kiocb *iocb = dio->iocb;
  iocb->ki_complete(iocb, dio_complete(dio), 0);
}

// The last bio may end in the submitter's own context, for example while it polls. It is then
// already running and only its state needs resetting.
void wake_submitter(struct task_struct *waiter) {
  if (waiter == current_task)
    __set_current_state(TASK_RUNNING);
  else
    wake_up_process(waiter);
}

void dio_bio_done(struct bio *bio) {
  auto *dio = static_cast<struct iomap_dio *>(bio->owner_data);
  // Read before the count is dropped, as the record may be freed by another context right after.
  bool should_dirty = dio->flags & IOMAP_DIO_DIRTY;
  if (bio->status) dio_set_error(dio, blk_status_to_errno(bio->status));
  if (atomic_dec_and_test(&dio->ref)) {
    if (dio->wait_for_completion) {
      // Copied to a local before the field is cleared: once the submitter sees null it may finish
      // and free the record.
      struct task_struct *waiter = dio->waiter;
      WRITE_ONCE(dio->waiter, nullptr);
      wake_submitter(waiter);
    } else if (dio->flags & IOMAP_DIO_WRITE) {
      // Write ends may invalidate and sync: done in process context, on
      // the queue made before the first bio went out.
      INIT_WORK(&dio->work, dio_complete_work);
      queue_work(file_inode(dio->iocb->ki_file)->i_sb->s_dio_workqueue, &dio->work);
    } else {
      // Reads have nothing to invalidate or sync, so they are completed directly, without the
      // queue.
      dio_complete_work(&dio->work);
    }
  }
  if (should_dirty) {
    bio_redirty_pages_and_put(bio);
  } else {
    bio_release_pages(bio, false);
    bio_put(bio);
  }
}

void dio_submit(struct iomap_dio *dio, struct iomap *iomap, struct bio *bio, loff_t pos) {
  // Raised before sending, because the bio can end before the submit call returns.
  atomic_inc(&dio->ref);
  struct kiocb *iocb = dio->iocb;
  if (iocb->ki_flags & KI_HIPRI) {
    bio->op_flags |= REQ_POLLED;
    // A request with ki_complete is asynchronous, so its polled bio must not sleep while being
    // queued.
    if (iocb->ki_complete) bio->op_flags |= REQ_NO_WAIT;
  }
  // Taken before submission, after which the bio may no longer exist.
  dio->last_queue = bio->disk->queue;
  if (dio->dops && dio->dops->submit_io)
    dio->cookie = dio->dops->submit_io(file_inode(iocb->ki_file), iomap, bio, pos);
  else
    dio->cookie = submit_bio(bio);
}

void set_bio_device(struct bio *bio, struct bdev *bdev) {
  bio->disk = bdev->bd_gendisk;
  bio->partition_no = bdev->bd_part_number;
}

// Zeroes the part of a block that the request leaves out. A single zero page supplies the data, so
// len must fit in one page. The length is not added to dio->size, as the caller never asked for
// these bytes.
void dio_zero(struct iomap_dio *dio, struct iomap *iomap, loff_t pos, unsigned int len) {
  struct bio *bio = bio_alloc(GFP_KERNEL, 1);
  struct page *page = virt_to_page(empty_zero_page);
  // Balances the release in dio_bio_done, which treats this page like a pinned one.
  get_page(page);
  set_bio_device(bio, iomap->bdev);
  bio->cursor.sector = iomap_sector(iomap, pos);
  bio->owner_data = dio;
  bio->on_complete = dio_bio_done;
  bio->op_flags = REQ_OP_WRITE | REQ_SYNC_IO | REQ_IDLE_IO;
  __bio_add_page(bio, page, len, 0);
  dio_submit(dio, iomap, bio, pos);
}

// Sends bios for one mapped or unwritten extent and returns the bytes sent. An error is returned
// only when none were, so the caller can account for partial progress.
loff_t dio_bio_step(struct inode *inode, loff_t pos, loff_t length, struct iomap_dio *dio, struct iomap *iomap) {
  unsigned int blkbits = __builtin_ctz(bdev_logical_block_size(iomap->bdev) ?: 512);
  unsigned int fs_block_size = 1u << inode->i_blkbits;
  // One mask checks the position, length and buffers together. With 512-byte blocks, position 1024
  // and length 700 combine to 1724, which leaves 188 and is refused.
  unsigned int align = (unsigned int)((pos | length | (loff_t)iov_iter_alignment(dio->iter)) & ((1u << blkbits) - 1));
  if (align) return -EINVAL;
  bool need_zeroout = false;
  if (iomap->type == IOMAP_UNWRITTEN) {
    // Collected in the flags that end_io later receives, so the hook can tell that unwritten
    // blocks were used.
    dio->flags |= IOMAP_DIO_UNWRITTEN;
    need_zeroout = true;
  }
  if (iomap->flags & IOMAP_F_SHARED) dio->flags |= IOMAP_DIO_COW;
  if (iomap->flags & IOMAP_F_NEW) need_zeroout = true;
  bool is_write = dio->flags & IOMAP_DIO_WRITE;
  // A data-sync write needs no sync afterwards when every block it wrote
  // went with forced unit access: only blocks whose extent needs no
  // metadata committed, on a device that honours it.
  bool use_fua = iomap->type == IOMAP_MAPPED && !(iomap->flags & (IOMAP_F_DIRTY | IOMAP_F_SHARED)) &&
                 (dio->flags & IOMAP_DIO_WRITE_FUA) && iomap->bdev->bd_gendisk &&
                 blk_queue_flag_test(iomap->bdev->bd_gendisk->queue, QUEUE_FLAG_HAS_FUA);
  struct iov_iter *iter = dio->iter;
  size_t orig_count = iov_iter_count(iter);
  // Cuts the iterator to this extent, so page counts and pins stop at its end. Each exit below has
  // to restore the length.
  iov_iter_truncate(iter, (u64)length);
  int nr_pages = iov_iter_npages(iter, BIO_MAX_VECS);
  if (nr_pages <= 0) {
    iov_iter_reexpand(iter, orig_count);
    return nr_pages;
  }
  // Zeroes the block's head. With 4096-byte blocks, 1024 bytes at 5120 into a new extent get 4096
  // to 5119 zeroed here and 6144 to 8191 after the loop.
  if (is_write && need_zeroout && (pos & (fs_block_size - 1)))
    dio_zero(dio, iomap, pos & ~(loff_t)(fs_block_size - 1), (unsigned int)(pos & (fs_block_size - 1)));
  loff_t copied = 0;
  int ret = 0;
  while (nr_pages > 0) {
    // A bio already sent has failed, so the iterator is wound back and 0 is returned, which ends
    // the loop in iomap_dio_rw. The error itself waits in the record.
    if (dio->error) {
      iov_iter_revert(iter, (size_t)copied);
      copied = 0;
      ret = 0;
      goto out;
    }
    struct bio *bio = bio_alloc(GFP_KERNEL, (unsigned int)nr_pages);
    set_bio_device(bio, iomap->bdev);
    bio->cursor.sector = iomap_sector(iomap, pos);
    bio->lifetime_hint = dio->iocb->ki_hint;
    bio->io_priority = dio->iocb->ki_ioprio;
    bio->owner_data = dio;
    bio->on_complete = dio_bio_done;
    ret = bio_iov_iter_get_pages(bio, iter);
    if (unlikely(ret)) {
      bio_put(bio);
      // Breaks rather than jumps to the exit, so the last block of what was already sent still
      // gets its tail zeroed.
      break;
    }
    // Read before dio_submit, since the bio may be gone once it has been sent.
    unsigned int n = bio->cursor.bytes_left;
    if (is_write) {
      bio->op_flags = REQ_OP_WRITE | REQ_SYNC_IO | REQ_IDLE_IO;
      if (use_fua)
        bio->op_flags |= REQ_FUA_WRITE;
      else
        dio->flags &= ~IOMAP_DIO_WRITE_FUA;
    } else {
      bio->op_flags = REQ_OP_READ;
      // Dirtied before the device writes into them; dio_bio_done looks at them again, as they may
      // have been cleaned in between.
      if (dio->flags & IOMAP_DIO_DIRTY) bio_dirty_all_pages(bio);
    }
    dio->size += n;
    copied += n;
    nr_pages = iov_iter_npages(iter, BIO_MAX_VECS);
    dio_submit(dio, iomap, bio, pos);
    pos += n;
  }
  // The rest of a partly written block that was never written before (or
  // lies past the old end of file) is zeroed on the device.
  if ((need_zeroout || (is_write && pos >= i_size_read(inode))) && is_write && (pos & (fs_block_size - 1)))
    dio_zero(dio, iomap, pos, fs_block_size - (unsigned int)(pos & (fs_block_size - 1)));
out:
  // Gives back the length beyond this extent: of 10000 bytes with 4096 sent, 5904 remain.
  iov_iter_reexpand(iter, orig_count - (size_t)copied);
  return copied ? copied : ret;
}

// Fills the buffer with zeroes without any I/O. A hole that runs past the end of file is cut back
// later, in iomap_dio_rw and dio_complete.
loff_t dio_hole(loff_t length, struct iomap_dio *dio) {
  size_t n = iov_iter_zero((size_t)length, dio->iter);
  dio->size += (loff_t)n;
  return (loff_t)n;
}

// Copies at once between the caller's buffer and the inline data; no bio is sent and no count
// taken.
loff_t dio_inline(struct inode *inode, loff_t pos, loff_t length, struct iomap_dio *dio, struct iomap *iomap) {
  char *base = static_cast<char *>(iomap->inline_data) + (pos - iomap->offset);
  unsigned long in_page = (unsigned long)iomap->inline_data & (PAGE_SIZE - 1);
  // The copy must stay inside the page that holds the inline data.
  if (WARN_ON_ONCE(pos - iomap->offset + length > (loff_t)(PAGE_SIZE - in_page))) return -EIO;
  size_t copied;
  if (dio->flags & IOMAP_DIO_WRITE) {
    loff_t size = i_size_read(inode);
    // Clears the gap left by a write past the end: with a size of 10 and a write at 50, bytes 10
    // to 49.
    if (pos > size) memset(static_cast<char *>(iomap->inline_data) + (size - iomap->offset), 0, (size_t)(pos - size));
    copied = copy_from_iter(base, (size_t)length, dio->iter);
    if (copied) {
      if (pos + (loff_t)copied > size) i_size_write(inode, pos + (loff_t)copied);
      mark_inode_dirty(inode);
    }
  } else {
    copied = copy_to_iter(base, (size_t)length, dio->iter);
  }
  dio->size += (loff_t)copied;
  return (loff_t)copied;
}

// Lets through at most ten warnings in five seconds.
DEFINE_RATELIMIT_RECORD(collision_limit, 5 * HZ, 10);

// Unwritten extents are treated as holes for reads and as real blocks for writes, which is why
// they are tested apart from both.
loff_t dio_actor(struct inode *inode, loff_t pos, loff_t length, void *data, struct iomap *iomap, struct iomap *) {
  auto *dio = static_cast<struct iomap_dio *>(data);
  switch (iomap->type) {
  case IOMAP_HOLE:
    // Blocks for a write must be allocated before this point, so a hole here is an error.
    if (WARN_ON_ONCE(dio->flags & IOMAP_DIO_WRITE)) return -EIO;
    return dio_hole(length, dio);
  case IOMAP_UNWRITTEN:
    if (!(dio->flags & IOMAP_DIO_WRITE)) return dio_hole(length, dio);
    return dio_bio_step(inode, pos, length, dio, iomap);
  case IOMAP_MAPPED: return dio_bio_step(inode, pos, length, dio, iomap);
  case IOMAP_INLINE: return dio_inline(inode, pos, length, dio, iomap);
  case IOMAP_DELALLOC:
    // The range was flushed before the extents were walked, so delayed allocation here means that
    // a buffered write has come in since.
    if (___ratelimit(&collision_limit, "iomap_dio_actor"))
      pr_warn("Direct I/O collision with buffered writes! File: %pD4 Comm: %.20s\n", dio->iocb->ki_file,
              current_task->comm);
    return -EIO;
  default: WARN_ON_ONCE(1); return -EIO;
  }
}

} // namespace

// Returns the bytes transferred, a negative error, or -EIOCBQUEUED, in which case ki_complete
// delivers the result later.
ssize_t iomap_dio_rw(struct kiocb *iocb, struct iov_iter *iter, const struct iomap_ops *ops,
                     const struct iomap_dio_ops *dops, bool wait_for_completion) {
  struct address_space *mapping = iocb->ki_file->f_mapping;
  struct inode *inode = file_inode(iocb->ki_file);
  size_t count = iov_iter_count(iter);
  loff_t pos = iocb->ki_pos;
  // The last byte, not one past it: 4096 bytes at 4096 touch only page 1.
  loff_t end = pos + (loff_t)count - 1;
  unsigned int iomap_flags = IOMAP_DIRECT;
  if (!count) return 0;
  // Without ki_complete there is no way to report a later end, so such a caller has to wait.
  if (WARN_ON_ONCE(!iocb->ki_complete && !wait_for_completion)) return -EIO;
  auto *dio = (struct iomap_dio *)kzalloc(sizeof(struct iomap_dio), GFP_KERNEL);
  if (!dio) return -ENOMEM;
  dio->iocb = iocb;
  atomic_set(&dio->ref, 1);
  dio->i_size = i_size_read(inode);
  dio->dops = dops;
  dio->iter = iter;
  dio->waiter = current_task;
  dio->cookie = BLK_QC_T_NONE;
  // Known before the first bio can end.
  dio->wait_for_completion = wait_for_completion;
  ssize_t ret = 0;
  if (iov_iter_rw(iter) == READ) {
    if (pos >= dio->i_size) {
      kfree(dio);
      return 0;
    }
    if (iter_is_iovec(iter)) dio->flags |= IOMAP_DIO_DIRTY;
  } else {
    iomap_flags |= IOMAP_WRITE;
    dio->flags |= IOMAP_DIO_WRITE;
    // A data-sync (not fully sync) write tries forced unit access first;
    // any block written without it brings the sync back.
    if (iocb->ki_flags & KI_DSYNC) {
      dio->flags |= IOMAP_DIO_NEED_SYNC;
      if (!(iocb->ki_flags & KI_SYNC)) dio->flags |= IOMAP_DIO_WRITE_FUA;
    }
  }
  if (iocb->ki_flags & KI_NOWAIT) {
    // Cached pages might have to be written out first, which could block.
    if (filemap_range_has_page(mapping, pos, end)) {
      kfree(dio);
      return -EAGAIN;
    }
    iomap_flags |= IOMAP_NOWAIT;
  }
  // A direct read must find cached changes on the device, and a later writeback must not overwrite
  // what a direct write puts there.
  ret = filemap_write_and_wait_range(mapping, pos, end);
  if (ret) {
    kfree(dio);
    return ret;
  }
  if (iov_iter_rw(iter) == WRITE &&
      invalidate_inode_pages2_range(mapping, (unsigned long)(pos >> PAGE_SHIFT), (unsigned long)(end >> PAGE_SHIFT))) {
    kfree(dio);
    // A cached page could not be dropped, so the caller is told to write through the page cache
    // instead.
    return -ENOTBLK;
  }
  if (iov_iter_rw(iter) == WRITE && !wait_for_completion && !inode->i_sb->s_dio_workqueue) {
    ret = sb_dio_workqueue_init(inode->i_sb);
    if (ret) {
      kfree(dio);
      return ret;
    }
  }
  // Raised after the last early return, so dio_complete is the one place that lowers it.
  atomic_inc(&inode->i_dio_count);
  struct task_plug plug;
  blk_start_plug(&plug);
  do {
    ret = iomap_apply(inode, pos, (loff_t)count, iomap_flags, ops, dio, dio_actor);
    if (ret <= 0) {
      // -ENOTBLK: what was done stands; the caller writes the rest buffered.
      if (ret == -ENOTBLK) ret = 0;
      break;
    }
    pos += ret;
    if (iov_iter_rw(iter) == READ && pos >= dio->i_size) {
      // With a size of 5000 and pos at 8192, 3192 bytes are wound back, so the iterator agrees
      // with the count reported.
      iov_iter_revert(iter, (size_t)(pos - dio->i_size));
      break;
    }
    count -= (size_t)ret;
  } while (count > 0 && iov_iter_count(iter));
  blk_finish_plug(&plug);
  // Recorded rather than returned, because bios already sent must end before the record can go.
  if (ret < 0) dio_set_error(dio, (int)ret);
  // Settled while the submitter still holds its count, since dio_complete may run elsewhere right
  // after that is dropped.
  if (dio->flags & IOMAP_DIO_WRITE_FUA) dio->flags &= ~IOMAP_DIO_NEED_SYNC;
  // Remembered for the request's poller (poll_completions).
  WRITE_ONCE(iocb->ki_cookie, dio->cookie);
  WRITE_ONCE(iocb->ki_private, dio->last_queue);
  // Drops the submitter's count. If bios remain and the caller does not wait, the record now
  // belongs to them and must not be touched again.
  if (!atomic_dec_and_test(&dio->ref)) {
    if (!wait_for_completion) return -EIOCBQUEUED;
    // Polled bios end only when their queue is polled.
    bool poll = (iocb->ki_flags & KI_HIPRI) && dio->last_queue;
    for (;;) {
      // The state is set before waiter is tested, so a wake-up arriving between the test and the
      // sleep is not lost.
      set_current_state(TASK_UNINTERRUPTIBLE);
      if (!READ_ONCE(dio->waiter)) break;
      if (!poll || !blk_poll(dio->last_queue, dio->cookie, true)) blk_io_schedule();
    }
    __set_current_state(TASK_RUNNING);
  }
  return dio_complete(dio);
}

// Returns 0 while no queue is stored, which is the case until iomap_dio_rw has sent a bio and
// saved its queue.
int iomap_dio_iopoll(struct kiocb *kiocb, bool spin) {
  auto *q = static_cast<struct request_queue *>(READ_ONCE(kiocb->ki_private));
  if (!q) return 0;
  return blk_poll(q, READ_ONCE(kiocb->ki_cookie), spin);
}
