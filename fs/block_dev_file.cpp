// The block-device file: the file operations of block-special files, the
// page operations of the device cache, and the device's own direct I/O
// with its multi-bio request record.
#include "nolvo/bdev.h"

#include "nolvo/bio.h"
#include "nolvo/blk_mq.h"
#include "nolvo/blkdev.h"
#include "nolvo/buffer_head.h"
#include "nolvo/migrate.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fs_super.h"
#include "nolvo/gendisk.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/pagemap.h"
#include "nolvo/panic.h"
#include "nolvo/read_write.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/splice.h"
#include "nolvo/uio.h"
#include "nolvo/vfs_file_io.h"
#include "nolvo/writeback.h"

namespace {

// The device inode behind a block-device file, whatever inode it was opened through.
inline struct inode *bdev_file_inode(struct file *file) { return file->f_mapping->host; }

// File blocks and device blocks are the same numbers, so the mapping needs no lookup or allocation
// and create makes no difference.
int bdev_get_block(struct inode *inode, u64 iblock, struct buffer_head *bh, int create) {
  bh->b_device = I_BDEV(inode);
  bh->b_blocknr = iblock;
  set_buffer_mapped(bh);
  return 0;
}

// ---- the device cache's page operations ------------------------------------------------------

int bdev_readpage(struct file *file, struct page *page) { return block_read_full_page(page, bdev_get_block); }

int bdev_writepage(struct page *page, struct writeback_request *wbc) {
  return block_write_full_page(page, bdev_get_block, wbc);
}

void bdev_readahead(struct readahead_request *request) { mpage_readahead(request, bdev_get_block); }

int bdev_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
                     unsigned int flags, struct page **pagep, void **fsdata) {
  return block_write_begin(mapping, pos, len, flags, pagep, bdev_get_block);
}

int bdev_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
                   unsigned int copied, struct page *page, void *fsdata) {
  // The page arrived locked and referenced from bdev_write_begin; both are given up here, whatever
  // count of bytes is returned.
  int ret = block_write_end(file, mapping, pos, len, copied, page, fsdata);
  unlock_page(page);
  put_page(page);
  return ret;
}

// A mounted filesystem may keep its own state on the device's buffers, so its hook, if present,
// decides whether they can go.
int bdev_releasepage(struct page *page, gfp_t gfp) {
  struct super_block *super = I_BDEV(page->mapping->host)->bd_mounted_sb;
  if (super && super->s_op->bdev_try_to_free_page) return super->s_op->bdev_try_to_free_page(super, page, gfp);
  return try_to_free_buffers(page);
}

ssize_t bdev_direct_io(struct kiocb *iocb, struct iov_iter *iter);

} // namespace

const struct aops bdev_aops = {
    .writepage = bdev_writepage,
    .readpage = bdev_readpage,
    .writepages = generic_writepages,
    .readahead = bdev_readahead,
    .write_begin = bdev_write_begin,
    .write_end = bdev_write_end,
    .releasepage = bdev_releasepage,
    .direct_io = bdev_direct_io,
    .migratepage = buffer_migrate_page_norefs,
    .is_dirty_writeback = buffer_check_dirty_writeback,
};

// ---- direct I/O ---------------------------------------------------------------------------------

namespace {

// One direct request of several bios, in front of its first bio.
struct bdev_dio {
  // For a waiting caller, clearing this to null is the completion signal.
  void *waiter_or_iocb;     // the waiting task, or the kiocb
  // Becomes the request's result if no bio fails.
  unsigned int size;        // bytes submitted so far
  atomic_t bios_in_flight;  // once there is more than one
  bool several_bios : 1;
  bool dirty_on_done : 1;
  bool caller_waits : 1;
  // Must stay last: the pool allocates the fields above as padding in front of the bio, and the
  // bio's inline vectors may follow it.
  struct bio bio;           // the first bio
};

struct bio_set bdev_dio_pool;

// Requests of up to this many pages use vectors on the stack and need no allocation.
constexpr unsigned int DIO_INLINE_BIO_VECS = 4;

inline bool is_sync_kiocb(const struct kiocb *iocb) { return !iocb->ki_complete; }

unsigned int dio_bio_write_op(struct kiocb *iocb) {
  // Writes are marked synchronous because a caller is waiting for the result. With KI_DSYNC,
  // forced unit access puts the data on stable media before completion.
  unsigned int op = REQ_OP_WRITE | REQ_SYNC_IO | REQ_IDLE_IO;
  if (iocb->ki_flags & KI_DSYNC) op |= REQ_FUA_WRITE;
  return op;
}

void bio_set_polled(struct bio *bio, struct kiocb *iocb) {
  bio->op_flags |= REQ_POLLED;
  // An asynchronous polling submitter reaps its own completions, so sleeping for a free request
  // could mean waiting for itself.
  if (!is_sync_kiocb(iocb)) bio->op_flags |= REQ_NO_WAIT;
}

void wake_io_task(struct task_struct *waiter) {
  // Completion can run in the waiter's own context, for instance from blk_poll. The task is then
  // awake and only its state needs resetting.
  if (waiter == current_task)
    __set_current_state(TASK_RUNNING);
  else
    wake_up_process(waiter);
}

void bio_set_bdev(struct bio *bio, struct bdev *bdev) {
  // The throttling mark refers to the disk the bio was last aimed at, so it must not carry over to
  // a different one.
  if (bio->disk != bdev->bd_gendisk) bio_clear_flag(bio, BIO_THROTTLED);
  bio->disk = bdev->bd_gendisk;
  bio->partition_no = bdev->bd_part_number;
}

void bdev_dio_end_io_simple(struct bio *bio) {
  // The task is read first: once owner_data is null, the waiter may return, and the bio on its
  // stack is gone.
  auto *waiter = (struct task_struct *)bio->owner_data;
  WRITE_ONCE(bio->owner_data, nullptr);
  wake_io_task(waiter);
}

// Handles a synchronous request that fits in one bio. Returns the bytes transferred or a negative
// error, and leaves ki_pos for the caller to advance.
ssize_t bdev_direct_io_simple(struct kiocb *iocb, struct iov_iter *iter, unsigned int nr_pages) {
  struct bdev *bdev = I_BDEV(bdev_file_inode(iocb->ki_file));
  loff_t pos = iocb->ki_pos;
  // OR-ing the position with the iterator's alignment bits tests them all at once. With 512-byte
  // blocks, 1024 & 511 is 0 and passes; 1000 & 511 is 488 and fails.
  if ((pos | (loff_t)iov_iter_alignment(iter)) & (loff_t)(bdev_logical_block_size(bdev) - 1)) return -EINVAL;
  struct bio_vec inline_vecs[DIO_INLINE_BIO_VECS], *vecs;
  if (nr_pages <= DIO_INLINE_BIO_VECS) {
    vecs = inline_vecs;
  } else {
    vecs = (struct bio_vec *)kmalloc_array(nr_pages, sizeof(struct bio_vec), GFP_KERNEL);
    if (!vecs) return -ENOMEM;
  }
  // The bio lives on this stack: the loop below waits for its completion.
  struct bio bio;
  bio_init(&bio, vecs, (unsigned short)nr_pages);
  bio_set_bdev(&bio, bdev);
  bio.cursor.sector = (u64)pos >> SECTOR_SHIFT;
  bio.lifetime_hint = iocb->ki_hint;
  bio.owner_data = current_task;
  bio.on_complete = bdev_dio_end_io_simple;
  bio.io_priority = iocb->ki_ioprio;
  bool should_dirty = false;
  ssize_t ret = bio_iov_iter_get_pages(&bio, iter);
  if (unlikely(ret)) goto out;
  // Taken before submission, because bytes_left is consumed as the I/O proceeds.
  ret = bio.cursor.bytes_left;
  if (iov_iter_rw(iter) == READ) {
    bio.op_flags = REQ_OP_READ;
    // Only user memory needs dirtying after a read, since the device writes to it behind the page
    // tables' back.
    if (iter_is_iovec(iter)) should_dirty = true;
  } else {
    bio.op_flags = dio_bio_write_op(iocb);
  }
  if (iocb->ki_flags & KI_NOWAIT) bio.op_flags |= REQ_NO_WAIT;
  if (iocb->ki_flags & KI_HIPRI) bio_set_polled(&bio, iocb);
  {
    blk_qc_t qc = submit_bio(&bio);
    for (;;) {
      // The state is set before the check. A completion arriving between the check and the sleep
      // then makes the task runnable again, and the wake-up isn't lost.
      set_current_state(TASK_UNINTERRUPTIBLE);
      if (!READ_ONCE(bio.owner_data)) break;
      // Sleeps when not polling, and also when a poll found nothing.
      if (!(iocb->ki_flags & KI_HIPRI) || !blk_poll(bdev->bd_gendisk->queue, qc, true)) blk_io_schedule();
    }
    __set_current_state(TASK_RUNNING);
  }
  bio_release_pages(&bio, should_dirty);
  if (unlikely(bio.status)) ret = blk_status_to_errno(bio.status);
out:
  if (vecs != inline_vecs) kfree(vecs);
  bio_uninit(&bio);
  return ret;
}

// Runs once per bio. Each call records an error and releases its own pages; the call that finds no
// other bio in flight also finishes the request.
void bdev_dio_end_io(struct bio *bio) {
  auto *dio = (struct bdev_dio *)bio->owner_data;
  // Copied now because the record may be freed once the request is finished below.
  bool should_dirty = dio->dirty_on_done;
  // The first bio's status stands for the whole request, and the first error recorded is kept.
  if (bio->status && !dio->bio.status) dio->bio.status = bio->status;
  // With a single bio the counter was never set, so several_bios must be tested first.
  if (!dio->several_bios || atomic_dec_and_test(&dio->bios_in_flight)) {
    if (!dio->caller_waits) {
      auto *iocb = (struct kiocb *)dio->waiter_or_iocb;
      long ret;
      if (likely(!dio->bio.status)) {
        ret = (long)dio->size;
        iocb->ki_pos += ret;
      } else {
        ret = blk_status_to_errno(dio->bio.status);
      }
      iocb->ki_complete(iocb, ret, 0);
      // Drops the extra reference taken at submission that kept the record alive after the first
      // bio's own completion.
      if (dio->several_bios) bio_put(&dio->bio);
    } else {
      auto *waiter = (struct task_struct *)dio->waiter_or_iocb;
      // From here the submitter may wake and drop its reference, so the record is not touched
      // again.
      WRITE_ONCE(dio->waiter_or_iocb, nullptr);
      wake_io_task(waiter);
    }
  }
  if (should_dirty) {
    // Pages were dirtied before the read, but writeback may have cleaned them since. This call
    // rechecks them and also releases the pages and the bio.
    bio_redirty_pages_and_put(bio);
  } else {
    bio_release_pages(bio, false);
    bio_put(bio);
  }
}

// Splits a request over as many bios as it needs. The bookkeeping sits in front of the first bio,
// so that bio's reference count also governs the record's lifetime. Asynchronous callers get
// -EIOCBQUEUED and learn the result through ki_complete.
ssize_t bdev_direct_io_multi(struct kiocb *iocb, struct iov_iter *iter, unsigned int nr_pages) {
  struct bdev *bdev = I_BDEV(bdev_file_inode(iocb->ki_file));
  bool is_poll = (iocb->ki_flags & KI_HIPRI) != 0;
  bool is_read = iov_iter_rw(iter) == READ;
  loff_t pos = iocb->ki_pos;
  blk_qc_t qc = BLK_QC_T_NONE;
  int ret = 0;
  if ((pos | (loff_t)iov_iter_alignment(iter)) & (loff_t)(bdev_logical_block_size(bdev) - 1)) return -EINVAL;
  // Not checked for null: an allocation from a bio pool that is allowed to sleep waits for a free
  // entry instead of failing.
  struct bio *bio = bio_alloc_bioset(GFP_KERNEL, nr_pages, &bdev_dio_pool);
  struct bdev_dio *dio = container_of(bio, struct bdev_dio, bio);
  // Kept here too: an asynchronous request may be finished, and its record
  // freed, by the time the submission loop ends.
  bool is_sync = is_sync_kiocb(iocb);
  dio->caller_waits = is_sync;
  if (is_sync) {
    dio->waiter_or_iocb = current_task;
    // Keeps the record readable for the wait loop below, even after the first bio completes;
    // dropped at the end of this function.
    bio_get(bio);
  } else {
    dio->waiter_or_iocb = iocb;
  }
  dio->size = 0;
  dio->several_bios = false;
  dio->dirty_on_done = is_read && iter_is_iovec(iter);
  struct task_plug plug;
  // Plugging batches the bios so neighbours can merge. Polled requests skip it so that they reach
  // the driver at once.
  if (!is_poll) blk_start_plug(&plug);
  for (;;) {
    bio_set_bdev(bio, bdev);
    bio->cursor.sector = (u64)pos >> SECTOR_SHIFT;
    bio->lifetime_hint = iocb->ki_hint;
    bio->owner_data = dio;
    bio->on_complete = bdev_dio_end_io;
    bio->io_priority = iocb->ki_ioprio;
    ret = bio_iov_iter_get_pages(bio, iter);
    if (unlikely(ret)) {
      bio->status = BLK_STS_IOERR;
      // The failed bio goes through the normal completion path, which records the error, counts
      // the bio as finished and drops its reference. Earlier bios may still be in flight.
      bio_endio(bio);
      break;
    }
    if (is_read) {
      bio->op_flags = REQ_OP_READ;
      // Dirtied up front, while sleeping is allowed; the completion handler only has to recheck.
      if (dio->dirty_on_done) bio_dirty_all_pages(bio);
    } else {
      bio->op_flags = dio_bio_write_op(iocb);
    }
    if (iocb->ki_flags & KI_NOWAIT) bio->op_flags |= REQ_NO_WAIT;
    // Both updates must precede submit_bio, after which the bio may already be complete and its
    // record freed.
    dio->size += bio->cursor.bytes_left;
    pos += bio->cursor.bytes_left;
    nr_pages = (unsigned int)iov_iter_npages(iter, BIO_MAX_VECS);
    // No pages left means this is the last bio, and the only one that is marked for polling.
    if (!nr_pages) {
      bool polled = false;
      if (iocb->ki_flags & KI_HIPRI) {
        bio_set_polled(bio, iocb);
        polled = true;
      }
      qc = submit_bio(bio);
      // bdev_file_iopoll reads this cookie to know which hardware queue to poll.
      if (polled) WRITE_ONCE(iocb->ki_cookie, qc);
      break;
    }
    if (!dio->several_bios) {
      // An asynchronous request keeps the record (in the first bio) until its end.
      if (!dio->caller_waits) bio_get(bio);
      dio->several_bios = true;
      // Counts this bio and the next one before either is submitted. If the first completes early,
      // 2 drops to 1 and the request stays open. With three bios, the second raises the count by
      // one for the third.
      atomic_set(&dio->bios_in_flight, 2);
    } else {
      atomic_inc(&dio->bios_in_flight);
    }
    submit_bio(bio);
    bio = bio_alloc(GFP_KERNEL, nr_pages);
  }
  if (!is_poll) blk_finish_plug(&plug);
  if (!is_sync) return -EIOCBQUEUED;
  for (;;) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    if (!READ_ONCE(dio->waiter_or_iocb)) break;
    if (!(iocb->ki_flags & KI_HIPRI) || !blk_poll(bdev->bd_gendisk->queue, qc, true)) blk_io_schedule();
  }
  __set_current_state(TASK_RUNNING);
  // A failure to pin pages takes precedence, then an error from any bio, and only then the byte
  // count.
  ssize_t result = ret;
  if (!result) result = blk_status_to_errno(dio->bio.status);
  if (likely(!result)) result = dio->size;
  bio_put(&dio->bio);
  return result;
}

ssize_t bdev_direct_io(struct kiocb *iocb, struct iov_iter *iter) {
  if (!iov_iter_count(iter)) return 0;
  // Asking for one page more than a bio holds tells a request that just fits from one that needs
  // several bios.
  unsigned int nr_pages = (unsigned int)iov_iter_npages(iter, BIO_MAX_VECS + 1);
  if (!nr_pages) return 0;
  if (is_sync_kiocb(iocb) && nr_pages <= BIO_MAX_VECS) return bdev_direct_io_simple(iocb, iter, nr_pages);
  return bdev_direct_io_multi(iocb, iter, min(nr_pages, (unsigned int)BIO_MAX_VECS));
}

// ---- file operations -----------------------------------------------------------------------------

int bdev_file_release(struct inode *inode, struct file *file) {
  // The device is found through the file's mapping, because the inode passed in is the
  // block-special one and may belong to another filesystem.
  blkdev_put(I_BDEV(bdev_file_inode(file)), file->f_mode);
  return 0;
}

loff_t bdev_file_llseek(struct file *file, loff_t offset, int whence) {
  struct inode *bd_inode = bdev_file_inode(file);
  inode_lock(bd_inode);
  // The device inode's size is the limit; the special file's own inode does not carry the device's
  // length.
  loff_t retval = fixed_size_llseek(file, offset, whence, i_size_read(bd_inode));
  inode_unlock(bd_inode);
  return retval;
}

ssize_t blkdev_read_iter(struct kiocb *iocb, struct iov_iter *to) {
  loff_t size = i_size_read(bdev_file_inode(iocb->ki_file));
  loff_t pos = iocb->ki_pos;
  if (pos >= size) return 0;
  size -= pos;
  size_t shorted = 0;
  // Trims the request at the device's end. With size 10000, position 9000 and 4096 bytes wanted,
  // 1000 remain and shorted is 3096.
  if (iov_iter_count(to) > (u64)size) {
    shorted = iov_iter_count(to) - (size_t)size;
    iov_iter_truncate(to, (u64)size);
  }
  ssize_t ret = generic_file_read_iter(iocb, to);
  // Gives back the trimmed part so the caller sees what is really left: after reading 1000 of
  // those 4096 bytes, 0 + 3096.
  iov_iter_reexpand(to, iov_iter_count(to) + shorted);
  return ret;
}

ssize_t blkdev_write_iter(struct kiocb *iocb, struct iov_iter *from) {
  struct file *file = iocb->ki_file;
  struct inode *bd_inode = bdev_file_inode(file);
  loff_t size = i_size_read(bd_inode);
  if (bdev_read_only(I_BDEV(bd_inode))) return -EPERM;
  // A device in use as swap must not be written from outside, as that would corrupt swapped-out
  // memory.
  if (bd_inode->i_flags & IF_SWAPFILE) return -ETXTBSY;
  if (!iov_iter_count(from)) return 0;
  // Unlike a regular file, a device cannot grow, so a write starting at or past the end fails; one
  // that crosses the end is cut short.
  if (iocb->ki_pos >= size) return -ENOSPC;
  // Non-blocking writes are accepted only with direct I/O, because the buffered path may have to
  // sleep.
  if ((iocb->ki_flags & (KI_NOWAIT | KI_DIRECT)) == KI_NOWAIT) return -EOPNOTSUPP;
  size -= iocb->ki_pos;
  size_t shorted = 0;
  if (iov_iter_count(from) > (u64)size) {
    shorted = iov_iter_count(from) - (size_t)size;
    iov_iter_truncate(from, (u64)size);
  }
  struct task_plug plug;
  blk_start_plug(&plug);
  ssize_t ret = __generic_file_write_iter(iocb, from);
  if (ret > 0 && (iocb->ki_flags & KI_DSYNC)) {
    // ki_pos has already advanced. If 4096 bytes were written at 8192, it is 12288 and the range
    // synced is 8192 to 12287. Only KI_SYNC asks for more than a data sync.
    int err = vfs_fsync_range(file, iocb->ki_pos - ret, iocb->ki_pos - 1, (iocb->ki_flags & KI_SYNC) ? 0 : 1);
    if (err) ret = err;
  }
  iov_iter_reexpand(from, iov_iter_count(from) + shorted);
  blk_finish_plug(&plug);
  return ret;
}

int blkdev_fsync(struct file *file, loff_t start, loff_t end, int datasync) {
  struct bdev *bdev = I_BDEV(bdev_file_inode(file));
  // Must come before the flush, which only covers data the device has already received.
  int error = file_write_and_wait_range(file, start, end);
  if (error) return error;
  // A device without a volatile cache has nothing to flush.
  error = blkdev_issue_flush(bdev, GFP_KERNEL);
  if (error == -EOPNOTSUPP) error = 0;
  return error;
}

long bdev_file_ioctl(struct file *file, unsigned int cmd, unsigned long arg) {
  struct bdev *bdev = I_BDEV(bdev_file_inode(file));
  // Works on a local copy, so the file's mode stays as it was set at open.
  unsigned int mode = file->f_mode;
  // O_NONBLOCK may have changed since the open.
  if (file->f_flags & O_NONBLOCK)
    mode |= FM_NDELAY;
  else
    mode &= ~FM_NDELAY;
  return blkdev_ioctl(bdev, mode, cmd, arg);
}

#define BDEV_FALLOC_KEEP_SIZE 0x1
#define BDEV_FALLOC_PUNCH_HOLE 0x2
#define BDEV_FALLOC_NO_HIDE_STALE 0x4
#define BDEV_FALLOC_ZERO_RANGE 0x10
// A mode that passes this mask must still match one of the combinations in bdev_file_fallocate's
// switch.
#define BDEV_FALLOC_SUPPORTED \
  (BDEV_FALLOC_KEEP_SIZE | BDEV_FALLOC_PUNCH_HOLE | BDEV_FALLOC_NO_HIDE_STALE | BDEV_FALLOC_ZERO_RANGE)

long bdev_file_fallocate(struct file *file, int mode, loff_t start, loff_t len) {
  struct bdev *bdev = I_BDEV(bdev_file_inode(file));
  if (mode & ~BDEV_FALLOC_SUPPORTED) return -EOPNOTSUPP;
  loff_t end = start + len - 1;
  loff_t isize = i_size_read(bdev->bd_host_inode);
  if (start >= isize) return -EINVAL;
  // With KEEP_SIZE the range is clipped. On a 1048576-byte device, start 1044480 and length 8192
  // become length 4096 and end 1048575.
  if (end >= isize) {
    if (!(mode & BDEV_FALLOC_KEEP_SIZE)) return -EINVAL;
    len = isize - start;
    end = start + len - 1;
  }
  // Checked after clipping, so the shortened length has to be block-aligned too.
  if ((start | len) & (loff_t)(bdev_logical_block_size(bdev) - 1)) return -EINVAL;
  // Cached pages go first; a dirty one written back later would overwrite the zeroed or discarded
  // blocks.
  int error = truncate_bdev_range(bdev, file->f_mode, start, end);
  if (error) return error;
  switch (mode) {
  case BDEV_FALLOC_ZERO_RANGE:
  case BDEV_FALLOC_ZERO_RANGE | BDEV_FALLOC_KEEP_SIZE:
    // Zeroes the range while keeping its blocks allocated on the device.
    error = blkdev_issue_zeroout(bdev, (u64)start >> 9, (u64)len >> 9, GFP_KERNEL, BLKDEV_ZERO_NOUNMAP);
    break;
  case BDEV_FALLOC_PUNCH_HOLE | BDEV_FALLOC_KEEP_SIZE:
    // Punching a hole must not fall back to writing zero pages, so it fails on a device that
    // cannot zero the range by itself.
    error = blkdev_issue_zeroout(bdev, (u64)start >> 9, (u64)len >> 9, GFP_KERNEL, BLKDEV_ZERO_NOFALLBACK);
    break;
  case BDEV_FALLOC_PUNCH_HOLE | BDEV_FALLOC_KEEP_SIZE | BDEV_FALLOC_NO_HIDE_STALE:
    // A plain discard makes no promise about what later reads return, which is what NO_HIDE_STALE
    // accepts.
    error = blkdev_issue_discard(bdev, (u64)start >> 9, (u64)len >> 9, GFP_KERNEL, 0);
    break;
  default:
    return -EOPNOTSUPP;
  }
  if (error) return error;
  // Pages dirtied meanwhile are stale now.
  return invalidate_inode_pages2_range(bdev->bd_host_inode->i_mapping, (unsigned long)(start >> PAGE_SHIFT),
                                       (unsigned long)(end >> PAGE_SHIFT));
}

int bdev_file_iopoll(struct kiocb *iocb, bool spin) {
  struct bdev *bdev = I_BDEV(bdev_file_inode(iocb->ki_file));
  return blk_poll(bdev->bd_gendisk->queue, READ_ONCE(iocb->ki_cookie), spin);
}

} // namespace

int bdev_file_open(struct inode *inode, struct file *file) {
  file->f_flags |= O_LARGEFILE;
  file->f_mode |= FM_NOWAIT | FM_BUF_RASYNC;
  // The open flags are turned into mode bits before bdev_open, which receives the mode;
  // bdev_file_release later passes the file's mode to blkdev_put.
  if (file->f_flags & O_NONBLOCK) file->f_mode |= FM_NDELAY;
  if (file->f_flags & O_EXCL) file->f_mode |= FM_EXCL;
  if ((file->f_flags & O_ACCMODE) == 3) file->f_mode |= FM_WRITE_IOCTL;
  struct bdev *bdev = bdev_for_inode(inode);
  if (!bdev) return -ENOMEM;
  // Redirects the file to the device's own page cache. bdev_file_inode and the operations built on
  // it depend on this.
  file->f_mapping = bdev->bd_host_inode->i_mapping;
  // Takes the current writeback error position, so the file's later syncs report only errors newer
  // than this.
  file->f_wb_err = errseq_sample(&file->f_mapping->wb_error_seq);
  return bdev_open(bdev, file->f_mode, file);
}

const struct file_ops bdev_file_ops = {
    .llseek = bdev_file_llseek,
    .read_iter = blkdev_read_iter,
    .write_iter = blkdev_write_iter,
    .poll_completions = bdev_file_iopoll,
    .ioctl = bdev_file_ioctl,
    .mmap = generic_file_mmap,
    .open = bdev_file_open,
    .release = bdev_file_release,
    .fsync = blkdev_fsync,
    .splice_write = iter_file_splice_write,
    .splice_read = generic_file_splice_read,
    .fallocate = bdev_file_fallocate,
};

int bdev_dio_setup(void) {
  // The front padding equals the bio's offset in bdev_dio, which is what lets container_of step
  // from a pool bio back to its record. Four entries stay in reserve so allocation can make
  // progress when memory is short.
  return bioset_init(&bdev_dio_pool, 4, __builtin_offsetof(struct bdev_dio, bio), BIOSET_NEED_BVECS);
}

device_initcall(bdev_dio_setup);
