// The loop driver: loop devices presenting a file as a block device, their
// creation and numbers, open and close, and the request path through a
// worker thread to reads and writes of the backing file.
#include "nolvo/kthread.h"
#include "nolvo/blk-cgroup.h"
#include "nolvo/bdev.h"
#include "nolvo/bio.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/file.h"
#include "nolvo/highmem.h"
#include "nolvo/idr.h"
#include "nolvo/init.h"
#include "nolvo/kstrtox.h"
#include "nolvo/miscdevice.h"
#include "nolvo/bitops.h"
#include "nolvo/kernel.h"
#include "nolvo/module.h"
#include "nolvo/gfp.h"
#include "nolvo/moduleparam.h"
#include "nolvo/open.h"
#include "nolvo/path.h"
#include "nolvo/printk.h"
#include "nolvo/ratelimit.h"
#include "nolvo/read_write.h"
#include "nolvo/sched.h"
#include "nolvo/setup.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "nolvo/uio.h"
#include "nolvo/vfs_file_io.h"
#include "loop_internal.h"

// With this prefix the parameters below are set on the kernel command line as loop.max_part= and
// loop.max_loop=.
#define MODULE_PARAM_PREFIX "loop."

// Held here around changes to a device's open count and around creating units or looking them up
// by number. Open reads the disk's driver_data under it, so a unit being withdrawn is either seen
// whole or seen as gone.
DEFINE_MUTEX(loop_control_lock);
// Minor bits given to one device: its first minor is number << loop_part_shift, so with a shift of
// 4 device 3 starts at minor 48. Set once in loop_driver_init, before any unit exists.
int loop_part_shift;

namespace {

// Maps unit numbers to loop_dev pointers. It is the source for choosing a free number as well as
// for finding a device by number.
struct idr loop_unit_index;
int max_part;
int max_loop;
module_param(max_part, int, 0444);
module_param(max_loop, int, 0444);

struct loop_dev *disk_loop(struct gendisk *disk) { return (struct loop_dev *)disk->driver_data; }

// ---- the request path ------------------------------------------------------------------------------

bool is_write(unsigned int op) { return op & 1; }

// Write and transfer errors: at most 10 messages of each in 500 ticks.
DEFINE_RATELIMIT_RECORD(loop_write_ratelimit, 500, 10);
DEFINE_RATELIMIT_RECORD(loop_transfer_ratelimit, 500, 10);

// Writes one piece of a page at *pos and moves *pos on by the bytes stored, so callers can loop
// without doing their own position arithmetic. A short write counts as failure: 512 bytes stored
// of 4096 gives -EIO, while a negative result is handed back as it is.
int write_segment(struct file *file, struct page *page, unsigned int off, unsigned int len, loff_t *pos) {
  struct bio_vec bv = {page, len, off};
  struct iov_iter iter;
  iov_iter_bvec(&iter, WRITE, &bv, 1, len);
  // A regular backing file is written inside its filesystem's write
  // protection: a frozen filesystem holds the write until it thaws.
  struct inode *inode = file_inode(file);
  // Remembered so that the start and end of the write protection stay paired around the write.
  bool regular = S_ISREG(inode->i_mode);
  if (regular) sb_start_write(inode->i_sb);
  ssize_t n = vfs_iter_write(file, &iter, pos, 0);
  if (regular) sb_end_write(inode->i_sb);
  if (n == (ssize_t)len) return 0;
  // The position after the attempt: where a short write stopped.
  if (__ratelimit(&loop_write_ratelimit))
    pr_err("loop: Write error at byte offset %llu, length %i.\n", (unsigned long long)*pos, (int)len);
  return n >= 0 ? -EIO : (int)n;
}

void zero_fill_request(struct request *rq) {
  for (struct bio *bio = rq->bio; bio; bio = bio->list_next) zero_fill_bio(bio);
}

// Buffered write, one page segment at a time. The first failure ends the request, though earlier
// segments may already be in the file.
int loop_write_plain(struct loop_dev *lo, struct request *rq, loff_t pos) {
  for (struct bio *bio = rq->bio; bio; bio = bio->list_next) {
    struct bio_page_seg seg;
    struct biovec_cursor cur;
    bio_for_each_page_seg(seg, bio, cur) {
      int ret = write_segment(lo->backing_file, seg.page, seg.offset, seg.len, &pos);
      if (ret) return ret;
      // One request can span many segments, so the worker offers the CPU between them.
      _cond_resched();
    }
  }
  return 0;
}

// Buffered read into the request's own pages. vfs_iter_read advances pos, which makes the next
// segment continue where this one ended.
int loop_read_plain(struct loop_dev *lo, struct request *rq, loff_t pos) {
  for (struct bio *bio = rq->bio; bio; bio = bio->list_next) {
    struct bio_page_seg seg;
    struct biovec_cursor cur;
    bio_for_each_page_seg(seg, bio, cur) {
      struct bio_vec bv = {seg.page, seg.len, seg.offset};
      struct iov_iter iter;
      iov_iter_bvec(&iter, READ, &bv, 1, seg.len);
      ssize_t n = vfs_iter_read(lo->backing_file, &iter, &pos, 0);
      if (n < 0) return (int)n;
      if (n < (ssize_t)seg.len) {
        // Past the end of the backing file: zeros.
        zero_fill_request(rq);
        return 0;
      }
      _cond_resched();
    }
  }
  return 0;
}

// Runs the bound transfer and logs a failure at a limited rate. The block argument counts 512-byte
// units of the backing file, hence the shift by 9 to print a byte offset.
int lo_do_transfer(struct loop_dev *lo, int direction, struct page *bpage, unsigned int boff, struct page *dpage,
                   unsigned int doff, int size, u64 block) {
  int ret = lo->transfer(lo, direction, bpage, boff, dpage, doff, size, block);
  if (ret) {
    if (__ratelimit(&loop_transfer_ratelimit))
      pr_err("loop: Transfer error at byte offset %llu, length %i.\n", (unsigned long long)(block << 9), size);
  }
  return ret;
}

// Transforms into a bounce page and writes that, leaving the caller's pages untouched; they may be
// page cache that others are reading. One bounce page is enough because a segment fits in a page
// and is placed at offset 0.
int loop_write_transformed(struct loop_dev *lo, struct request *rq, loff_t pos) {
  // GFP_NOIO keeps the allocation from starting I/O, which could end up waiting for this very
  // device.
  struct page *bounce = alloc_page(GFP_NOIO);
  if (!bounce) return -EIO;
  int ret = 0;
  for (struct bio *bio = rq->bio; bio && !ret; bio = bio->list_next) {
    struct bio_page_seg seg;
    struct biovec_cursor cur;
    bio_for_each_page_seg(seg, bio, cur) {
      // The block number comes from pos before write_segment moves it, and it includes the
      // binding's offset: pos 1049088 gives block 2049.
      ret = lo_do_transfer(lo, 1, bounce, 0, seg.page, seg.offset, (int)seg.len, (u64)pos >> 9);
      if (!ret) ret = write_segment(lo->backing_file, bounce, 0, seg.len, &pos);
      // Leaves only the segment loop; the bio loop then stops on its own !ret test, so the bounce
      // page is freed in one place.
      if (ret) break;
      _cond_resched();
    }
  }
  __free_page(bounce);
  return ret;
}

int loop_read_transformed(struct loop_dev *lo, struct request *rq, loff_t pos) {
  struct page *bounce = alloc_page(GFP_NOIO);
  if (!bounce) return -EIO;
  int ret = 0;
  for (struct bio *bio = rq->bio; bio && !ret; bio = bio->list_next) {
    struct bio_page_seg seg;
    struct biovec_cursor cur;
    bio_for_each_page_seg(seg, bio, cur) {
      // The read advances pos, but the transfer needs the block where the data began, so the start
      // is kept.
      loff_t start = pos;
      struct bio_vec bv = {bounce, seg.len, 0};
      struct iov_iter iter;
      iov_iter_bvec(&iter, READ, &bv, 1, seg.len);
      ssize_t n = vfs_iter_read(lo->backing_file, &iter, &pos, 0);
      if (n < 0) {
        ret = (int)n;
        break;
      }
      // Only the n bytes that were read are transformed; the rest of the bounce page holds nothing
      // from the file.
      ret = lo_do_transfer(lo, 0, bounce, 0, seg.page, seg.offset, (int)n, (u64)start >> 9);
      if (ret) break;
      if (n < (ssize_t)seg.len) {
        zero_fill_request(rq);
        __free_page(bounce);
        return 0;
      }
      _cond_resched();
    }
  }
  __free_page(bounce);
  return ret;
}

// Passes the request's byte range to the backing filesystem's fallocate with the caller's mode
// bits. -EOPNOTSUPP stays distinct, as loop_work_run reports it upward unchanged; other failures
// end there as -EIO.
int loop_punch_or_zero(struct loop_dev *lo, struct request *rq, loff_t pos, int mode) {
  // The queue flag says whether the current binding can do this at all, so the filesystem is not
  // asked when it cannot.
  if (!blk_queue_flag_test(lo->queue, QUEUE_FLAG_CAN_DISCARD)) return -EOPNOTSUPP;
  int ret = vfs_fallocate(lo->backing_file, mode | 0x01, pos, rq->data_len);
  if (ret && ret != -EINVAL && ret != -EOPNOTSUPP) ret = -EIO;
  return ret;
}

// Drops one of the two references set in loop_async_rw, and the last one completes the request.
// The segment array is freed first because the request, and ctx inside it, may be reused once
// completed.
void loop_async_put(struct loop_req_ctx *ctx) {
  if (!atomic_dec_and_test(&ctx->async_refs)) return;
  kfree(ctx->segments);
  ctx->segments = nullptr;
  blk_mq_complete_request(blk_mq_rq_from_pdu(ctx));
}

// Completion callback of the backing I/O. It stores the byte count or error for loop_request_done
// and drops the I/O's reference; it may run before loop_async_rw has returned.
void loop_async_done(struct kiocb *iocb, long ret, long ret2) {
  struct loop_req_ctx *ctx = container_of(iocb, struct loop_req_ctx, iocb);
  ctx->result = ret;
  loop_async_put(ctx);
}

// The whole request as one direct operation on the backing file.  A
// request of one bio is sent from the bio's own segment array, from its
// cursor on; the segments of several bios are gathered into one array.
int loop_async_rw(struct loop_dev *lo, struct request *rq, loff_t pos, bool write) {
  auto *ctx = (struct loop_req_ctx *)blk_mq_rq_to_pdu(rq);
  unsigned int nr = 0;
  // Counts the segments still to be done, walking a copy of each cursor so that the bios
  // themselves do not move.
  for (struct bio *bio = rq->bio; bio; bio = bio->list_next) {
    for (struct biovec_cursor cur = bio->cursor; cur.bytes_left; nr++)
      bio_cursor_advance(bio, &cur, cursor_mp_seg(bio->vecs, &cur).bv_len);
  }
  const struct bio_vec *vecs;
  size_t skip = 0;
  ctx->segments = nullptr;
  if (rq->bio && rq->bio->list_next) {
    // The iterator needs one contiguous array, and separate bios keep separate ones. The array
    // must outlive this function, since the I/O may still be using it, so loop_async_put frees it.
    ctx->segments = (struct bio_vec *)kmalloc_array(nr, sizeof(struct bio_vec), GFP_NOIO);
    if (!ctx->segments) return -EIO;
    unsigned int i = 0;
    for (struct bio *bio = rq->bio; bio; bio = bio->list_next) {
      for (struct biovec_cursor cur = bio->cursor; cur.bytes_left; i++) {
        ctx->segments[i] = cursor_mp_seg(bio->vecs, &cur);
        bio_cursor_advance(bio, &cur, ctx->segments[i].bv_len);
      }
    }
    vecs = ctx->segments;
  } else {
    // A requeued short read resumes inside the bio: its cursor's entry and
    // the bytes already done in it.
    vecs = rq->bio->vecs + rq->bio->cursor.index;
    skip = rq->bio->cursor.done_in_vec;
  }
  // One reference belongs to this submission and one to the completion. Without the first, a fast
  // completion could finish the request while the code below still uses ctx.
  atomic_set(&ctx->async_refs, 2);
  struct iov_iter iter;
  iov_iter_bvec(&iter, write ? WRITE : READ, vecs, nr, rq->data_len);
  // Bytes to pass over in the first entry. For two 4096-byte entries with 1024 bytes done, nr is
  // 2, skip is 1024 and the iterator's count is 7168.
  iter.skip = skip;
  struct kiocb *iocb = &ctx->iocb;
  *iocb = {};
  iocb->ki_file = lo->backing_file;
  iocb->ki_pos = pos;
  iocb->ki_complete = loop_async_done;
  iocb->ki_flags = KI_DIRECT;
  // The backing I/O is charged to the request's group.
  if (ctx->css) kthread_associate_blkcg(ctx->css);
  ssize_t ret = write ? lo->backing_file->f_op->write_iter(iocb, &iter) : lo->backing_file->f_op->read_iter(iocb, &iter);
  // The worker serves requests of other groups too, so the association is cleared after
  // submission.
  if (ctx->css) kthread_associate_blkcg(nullptr);
  // Any result but -EIOCBQUEUED means the operation ended at once and the callback will not run.
  // Its reference is dropped here, and the put below then completes the request.
  if (ret != -EIOCBQUEUED) {
    ctx->result = ret;
    atomic_dec(&ctx->async_refs);
  }
  loop_async_put(ctx);
  // Returns 0 even if the I/O failed, because the error travels in ctx->result; a nonzero return
  // means nothing was submitted and the caller must complete the request.
  return 0;
}

// Runs on the device's worker thread, where blocking on the backing file is allowed. It turns the
// request into file operations and, for synchronous work, records the result and completes it.
void loop_work_run(struct kthread_work *work) {
  struct loop_req_ctx *ctx = container_of(work, struct loop_req_ctx, work);
  struct request *rq = blk_mq_rq_from_pdu(ctx);
  struct loop_dev *lo = (struct loop_dev *)rq->queue->queuedata;
  unsigned int op = req_op(rq);
  int ret;
  if (is_write(op) && (lo->flags & LOOP_FLAG_READ_ONLY)) {
    ret = -EIO;
  } else {
    // Sectors are 512 bytes and the device starts at lo->offset in the file: sector 8 with an
    // offset of 1048576 is file position 1052672. A requeued request has an advanced sector, so it
    // resumes at the right place.
    loff_t pos = (loff_t)(rq->sector << 9) + lo->offset;
    switch (op) {
    case REQ_OP_FLUSH:
      // The second argument 0 asks for a full fsync, metadata included, and not just the data.
      ret = vfs_fsync(lo->backing_file, 0) ? -EIO : 0;
      break;
    case REQ_OP_WRITE_ZEROES:
      ret = loop_punch_or_zero(lo, rq, pos, (rq->op_flags & REQ_NO_UNMAP) ? 0x10 : 0x02);
      break;
    case REQ_OP_DISCARD:
      ret = loop_punch_or_zero(lo, rq, pos, 0x02);
      break;
    case REQ_OP_WRITE:
      // A transfer takes precedence over direct I/O, since its data has to pass through the bounce
      // page.
      if (lo->transfer)
        ret = loop_write_transformed(lo, rq, pos);
      else if (ctx->use_async)
        ret = loop_async_rw(lo, rq, pos, true);
      else
        ret = loop_write_plain(lo, rq, pos);
      break;
    case REQ_OP_READ:
      if (lo->transfer)
        ret = loop_read_transformed(lo, rq, pos);
      else if (ctx->use_async)
        ret = loop_async_rw(lo, rq, pos, false);
      else
        ret = loop_read_plain(lo, rq, pos);
      break;
    default:
      WARN_ON_ONCE(1);
      ret = -EIO;
      break;
    }
  }
  // An asynchronous request completes from its own completion.
  if (ctx->use_async && !ret && (op == REQ_OP_READ || op == REQ_OP_WRITE) && !lo->transfer) return;
  // Errors are narrowed to -EIO except -EOPNOTSUPP, which lets the block layer tell an unsupported
  // operation from a failed one.
  ctx->result = ret == -EOPNOTSUPP ? ret : (ret ? -EIO : 0);
  blk_mq_complete_request(rq);
}

// Called by the block layer to dispatch a request. It only prepares the context and queues the
// work, leaving the file I/O to the worker.
blk_status_t loop_queue_request(struct hctx *h, const struct mq_queue_data *bd) {
  struct request *rq = bd->rq;
  struct loop_dev *lo = (struct loop_dev *)rq->queue->queuedata;
  blk_mq_start_request(rq);
  // Covers unbound devices and those being torn down, which may have no usable worker or backing
  // file.
  if (lo->state != LOOP_BOUND) return BLK_STS_IOERR;
  auto *ctx = (struct loop_req_ctx *)blk_mq_rq_to_pdu(rq);
  unsigned int op = req_op(rq);
  // Decided per request and kept in the context, because completion interprets ctx->result by it:
  // a byte count for asynchronous requests, 0 or an error otherwise.
  ctx->use_async = op != REQ_OP_FLUSH && op != REQ_OP_DISCARD && op != REQ_OP_WRITE_ZEROES && lo->use_direct_io;
  ctx->css = nullptr;
  if (ctx->use_async && rq->bio && rq->bio->cgroup_link) {
    ctx->css = &rq->bio->cgroup_link->blkcg->css;
    // The reference keeps the group alive until loop_request_done drops it. A requeued request
    // passes through here again and takes a new one.
    css_get(ctx->css);
  }
  // The request's item last ran (and finished) on the worker of an earlier binding, which a
  // detach destroyed: it starts afresh for this binding's worker.
  kthread_init_work(&ctx->work, loop_work_run);
  kthread_queue_work(lo->worker, &ctx->work);
  return BLK_STS_OK;
}

// Final step for every completed request: it ends the request, or sends the remainder of a short
// direct read round again.
void loop_request_done(struct request *rq) {
  auto *ctx = (struct loop_req_ctx *)blk_mq_rq_to_pdu(rq);
  if (ctx->css) {
    css_put(ctx->css);
    ctx->css = nullptr;
  }
  long result = ctx->result;
  // Ends here: synchronous requests, errors, full transfers and anything that is not a read. Only
  // an asynchronous read that came back short goes on below.
  if (!ctx->use_async || result < 0 || result == (long)rq->data_len || req_op(rq) != REQ_OP_READ) {
    blk_status_t status = result < 0 ? errno_to_blk_status((int)result) : (blk_status_t)BLK_STS_OK;
    // A direct write that stored less than the request lost the rest.
    if (ctx->use_async && result >= 0 && result != (long)rq->data_len && req_op(rq) == REQ_OP_WRITE)
      status = BLK_STS_IOERR;
    blk_mq_end_request(rq, status);
    return;
  }
  if (result > 0) {
    // A short direct read: the rest is read again.
    blk_update_request(rq, BLK_STS_OK, (unsigned int)result);
    ctx->result = 0;
    blk_mq_requeue_request(rq, true);
    return;
  }
  // The direct read returned nothing, so requeueing would make no progress. The remaining buffers
  // are cleared, so no stale memory shows, and the request ends with an error.
  zero_fill_request(rq);
  blk_mq_end_request(rq, BLK_STS_IOERR);
}

int loop_req_ctx_init(struct tag_set *set, struct request *rq, unsigned int hctx_index, unsigned int node) {
  kthread_init_work(&((struct loop_req_ctx *)blk_mq_rq_to_pdu(rq))->work, loop_work_run);
  return 0;
}

const struct mq_ops loop_mq_ops = {
    .queue_rq = loop_queue_request,
    .finish = loop_request_done,
    .init_request = loop_req_ctx_init,
};

// ---- transfers ------------------------------------------------------------------------------------

// XOR with the key, restarting every 512 bytes of the piece.
int xor_transfer(struct loop_dev *lo, int direction, struct page *bpage, unsigned int boff, struct page *dpage,
                 unsigned int doff, int size, u64 block) {
  unsigned char *b = (unsigned char *)kmap_atomic(bpage) + boff;
  unsigned char *d = (unsigned char *)kmap_atomic(dpage) + doff;
  unsigned char *in = direction ? d : b, *out = direction ? b : d;
  // With a 3-byte key, byte 511 uses key[1] and byte 512 starts again at key[0]. key_size must not
  // be zero here, which xor_setup ensures.
  for (int i = 0; i < size; i++) out[i] = in[i] ^ lo->key[(i & 511) % lo->key_size];
  // Atomic mappings are undone in the reverse order of their creation.
  kunmap_atomic(d);
  kunmap_atomic(b);
  _cond_resched();
  return 0;
}

int xor_setup(struct loop_dev *lo, const struct loop_info_wide *info) {
  return info->key_size ? 0 : -EINVAL;
}

// Type 0 supplies no transfer function; a device without one takes the plain or direct path in
// loop_work_run.
struct loop_transfer_ops none_transfer = {.type = 0};
struct loop_transfer_ops xor_transfer_ops = {.type = 1, .transfer = xor_transfer, .init = xor_setup};

// Indexed by transfer type; an empty slot is null and free for loop_register_transfer.
struct loop_transfer_ops *loop_transfer_table[LOOP_TRANSFER_SLOTS] = {&none_transfer, &xor_transfer_ops};

// Callback for idr_for_each. Returning 0 keeps the walk going, so every device using the transfer
// is released.
int release_if_using(int id, void *p, void *data) {
  auto *lo = (struct loop_dev *)p;
  if (lo->transfer_ops == data) loop_transfer_release(lo);
  return 0;
}

// ---- open and close ----------------------------------------------------------------------------------

int loop_disk_open(struct bdev *bdev, unsigned int mode) {
  int err = mutex_lock_killable(&loop_control_lock);
  if (err) return err;
  struct loop_dev *lo = disk_loop(bdev->bd_gendisk);
  if (!lo)
    err = -ENXIO;
  else
    atomic_inc(&lo->open_count);
  mutex_unlock(&loop_control_lock);
  return err;
}

// Drops an opener; only the last close does more. An autoclear device is then unbound, and another
// bound device has its outstanding requests drained.
void loop_disk_release(struct gendisk *disk, unsigned int mode) {
  struct loop_dev *lo = disk_loop(disk);
  mutex_lock(&loop_control_lock);
  if (atomic_dec_return(&lo->open_count)) {
    mutex_unlock(&loop_control_lock);
    return;
  }
  if ((lo->flags & LOOP_FLAG_AUTOCLEAR) && lo->state == LOOP_BOUND) {
    // The state changes under the lock, so new requests are refused and a second teardown cannot
    // start from here. The lock is released before __loop_clr_fd is called.
    lo->state = LOOP_RUNDOWN;
    mutex_unlock(&loop_control_lock);
    __loop_clr_fd(lo, true);
    return;
  }
  if (lo->state == LOOP_BOUND) {
    // Freezing waits until the requests in flight have finished, and the queue is reopened at
    // once.
    blk_mq_freeze_queue(lo->queue);
    blk_mq_unfreeze_queue(lo->queue);
  }
  mutex_unlock(&loop_control_lock);
}

const struct disk_ops loop_disk_ops = {
    .open = loop_disk_open,
    .release = loop_disk_release,
    .ioctl = loop_disk_ioctl,
};

// ---- attributes ------------------------------------------------------------------------------------

struct loop_dev *attr_loop(struct device *dev) { return disk_loop(dev_to_disk(dev)); }

// Prints the backing file's path, or nothing when no file is bound. The path is referenced under
// the spinlock, then resolved after unlocking, so a concurrent unbind cannot free it meanwhile.
ssize_t backing_file_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct loop_dev *lo = attr_loop(dev);
  char *page = (char *)kmalloc(4096, GFP_KERNEL);
  if (!page) return -ENOMEM;
  struct path path = {};
  spin_lock_irq(&lo->file_lock);
  if (lo->backing_file) {
    path = lo->backing_file->f_path;
    path_get(&path);
  }
  spin_unlock_irq(&lo->file_lock);
  ssize_t ret = 0;
  if (path.dentry) {
    char *p = d_path(&path, page, 4095);
    path_put(&path);
    if (IS_ERR(p))
      ret = PTR_ERR(p);
    else
      ret = sysfs_emit(buf, "%s\n", p);
  }
  kfree(page);
  return ret;
}
ssize_t offset_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%llu\n", (unsigned long long)attr_loop(dev)->offset);
}
ssize_t sizelimit_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%llu\n", (unsigned long long)attr_loop(dev)->size_limit);
}
ssize_t flag_show(char *buf, u32 flags, u32 bit) { return sysfs_emit(buf, "%s\n", (flags & bit) ? "1" : "0"); }
ssize_t autoclear_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return flag_show(buf, attr_loop(dev)->flags, LOOP_FLAG_AUTOCLEAR);
}
ssize_t partscan_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return flag_show(buf, attr_loop(dev)->flags, LOOP_FLAG_PARTSCAN);
}
ssize_t dio_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return flag_show(buf, attr_loop(dev)->flags, LOOP_FLAG_DIRECT_IO);
}

struct device_attribute_file dev_attr_backing_file = {{"backing_file", 0444}, backing_file_show, nullptr};
struct device_attribute_file dev_attr_offset = {{"offset", 0444}, offset_show, nullptr};
struct device_attribute_file dev_attr_sizelimit = {{"sizelimit", 0444}, sizelimit_show, nullptr};
struct device_attribute_file dev_attr_autoclear = {{"autoclear", 0444}, autoclear_show, nullptr};
struct device_attribute_file dev_attr_partscan = {{"partscan", 0444}, partscan_show, nullptr};
struct device_attribute_file dev_attr_dio = {{"dio", 0444}, dio_show, nullptr};

struct sysfs_attribute *loop_attrs[] = {
    &dev_attr_backing_file.attr, &dev_attr_offset.attr,   &dev_attr_sizelimit.attr,
    &dev_attr_autoclear.attr,    &dev_attr_partscan.attr, &dev_attr_dio.attr,
    nullptr,
};

// ---- devices ------------------------------------------------------------------------------------------

struct kobject *loop_number_probe(dev_t devt, int *partno, void *data) {
  struct loop_dev *lo;
  mutex_lock(&loop_control_lock);
  int err = loop_unit_lookup(&lo, (int)(MINOR(devt) >> loop_part_shift));
  if (err < 0) err = loop_unit_add(&lo, (int)(MINOR(devt) >> loop_part_shift));
  struct kobject *kobj = nullptr;
  if (err >= 0) kobj = &disk_to_dev(lo->disk)->kobj;
  // The caller receives a reference, taken before the lock is dropped so the device cannot go away
  // in between.
  if (kobj) get_device(disk_to_dev(lo->disk));
  mutex_unlock(&loop_control_lock);
  *partno = 0;
  return kobj;
}

// Handles the plain max_loop= boot option. Base 0 accepts decimal, octal and hexadecimal, and
// returning 1 marks the option as handled.
int loop_setup(char *str) {
  kstrtoint(str, 0, &max_loop);
  return 1;
}

} // namespace

__setup("max_loop=", loop_setup);

// Looks up a transfer by type; both an out-of-range type and an empty slot give null.
struct loop_transfer_ops *loop_transfer_at(int type) {
  if (type < 0 || type >= LOOP_TRANSFER_SLOTS) return nullptr;
  return loop_transfer_table[type];
}

int loop_register_transfer(struct loop_transfer_ops *ops) {
  // The unsigned cast turns a negative type into a huge one, so a single comparison rejects both
  // ends. An occupied slot is not replaced.
  if ((unsigned int)ops->type >= LOOP_TRANSFER_SLOTS || loop_transfer_table[ops->type]) return -EINVAL;
  loop_transfer_table[ops->type] = ops;
  return 0;
}

int loop_unregister_transfer(int type) {
  // Type 0 is refused, so the built-in entry without a transfer stays in the table.
  if (type <= 0 || type >= LOOP_TRANSFER_SLOTS || !loop_transfer_table[type]) return -EINVAL;
  struct loop_transfer_ops *ops = loop_transfer_table[type];
  // The slot is emptied first, so later lookups miss the transfer; then devices still using it are
  // released.
  loop_transfer_table[type] = nullptr;
  mutex_lock(&loop_control_lock);
  idr_for_each(&loop_unit_index, release_if_using, ops);
  mutex_unlock(&loop_control_lock);
  return 0;
}

// Creates the device's worker thread and returns it running, or an ERR_PTR. kthread_create leaves
// the thread asleep, which gives time to set it up before the wake-up.
struct kthread_worker *loop_worker_start(struct loop_dev *lo) {
  auto *worker = (struct kthread_worker *)kzalloc(sizeof(struct kthread_worker), GFP_KERNEL);
  if (!worker) return (struct kthread_worker *)ERR_PTR(-ENOMEM);
  kthread_init_worker(worker);
  struct task_struct *task = kthread_create(kthread_worker_fn, worker, "loop%d", lo->number);
  if (IS_ERR(task)) {
    kfree(worker);
    return ERR_CAST<struct kthread_worker>(task);
  }
  worker->task = task;
  set_user_nice(task, -20);
  // The worker's allocations never start I/O or filesystem activity, and
  // dirty-page throttling judges it by its own device only: set before its
  // first run, so they hold from the thread's start.
  task->flags |= PF_MEMALLOC_NOIO | PF_LOCAL_THROTTLE;
  wake_up_process(task);
  return worker;
}

// Detaches the transfer, clearing both pointers even if its release callback reports an error,
// which is passed back. Does nothing harmful when no transfer is set.
int loop_transfer_release(struct loop_dev *lo) {
  struct loop_transfer_ops *ops = lo->transfer_ops;
  int err = 0;
  if (ops && ops->release) err = ops->release(lo);
  lo->transfer = nullptr;
  lo->transfer_ops = nullptr;
  // Dropped last because ops and its release callback may live in that module, which could be
  // unloaded once the reference is gone.
  if (ops) module_put(ops->owner);
  return err;
}

const struct sysfs_attribute_group loop_attr_group = {.name = "loop", .attrs = loop_attrs};

// Creates a unit and returns its number, or a negative error. A negative number picks the lowest
// free one; a specific number already taken gives -EEXIST. Failures unwind through the labels in
// reverse order of setup.
int loop_unit_add(struct loop_dev **out, int number) {
  auto *lo = (struct loop_dev *)kzalloc(sizeof(struct loop_dev), GFP_KERNEL);
  if (!lo) return -ENOMEM;
  lo->state = LOOP_UNBOUND;
  // A number whose first minor lies past the 20-bit minor range would take
  // device numbers of the next majors.
  const int limit = 1 << (MINORBITS - loop_part_shift);
  int err;
  if (number >= limit) {
    err = -EINVAL;
  } else if (number >= 0) {
    // A range of exactly one number: the allocation gets that number or fails with -ENOSPC.
    err = idr_alloc(&loop_unit_index, lo, number, number + 1, GFP_KERNEL);
    if (err == -ENOSPC) err = -EEXIST;
  } else {
    err = idr_alloc(&loop_unit_index, lo, 0, limit, GFP_KERNEL);
  }
  if (err < 0) goto out_free;
  number = err;
  lo->tag_set.ops = &loop_mq_ops;
  lo->tag_set.nr_hw_queues = 1;
  lo->tag_set.queue_depth = 128;
  lo->tag_set.numa_node = -1;
  // The block layer allocates this much beside each request, so a loop_req_ctx needs no allocation
  // during I/O.
  lo->tag_set.cmd_size = sizeof(struct loop_req_ctx);
  lo->tag_set.flags = BLK_MQ_F_SHOULD_MERGE | BLK_MQ_F_STACKING;
  lo->tag_set.driver_data = lo;
  err = blk_mq_alloc_tag_set(&lo->tag_set);
  if (err) goto out_idr;
  lo->queue = blk_mq_init_queue(&lo->tag_set);
  if (IS_ERR(lo->queue)) {
    err = (int)PTR_ERR(lo->queue);
    goto out_set;
  }
  lo->queue->queuedata = lo;
  blk_queue_max_hw_sectors(lo->queue, 2560);
  // Buffered I/O handles a request page by page, so merging requests would gain little there.
  blk_queue_flag_set(QUEUE_FLAG_MERGES_OFF, lo->queue);
  err = -ENOMEM;
  lo->disk = alloc_disk(1 << loop_part_shift);
  if (!lo->disk) goto out_queue;
  if (!loop_part_shift) lo->disk->flags |= DISK_NO_PART_SCAN;
  lo->disk->flags |= DISK_EXT_NUMBERS;
  atomic_set(&lo->open_count, 0);
  lo->number = number;
  spin_lock_init(&lo->file_lock);
  lo->disk->major = LOOP_MAJOR;
  lo->disk->base_minor = number << loop_part_shift;
  lo->disk->ops = &loop_disk_ops;
  lo->disk->driver_data = lo;
  lo->disk->queue = lo->queue;
  snprintf(lo->disk->name, sizeof(lo->disk->name), "loop%d", number);
  // Last, because the disk can be opened and read as soon as it is added; the fields above must
  // already be in place.
  add_disk(lo->disk);
  *out = lo;
  return number;
out_queue:
  blk_cleanup_queue(lo->queue);
out_set:
  blk_mq_free_tag_set(&lo->tag_set);
out_idr:
  idr_remove(&loop_unit_index, number);
out_free:
  kfree(lo);
  return err;
}

// Tears down in order: the disk goes first so no new users arrive, then the queue, then the tags
// it used. lo is freed at the end, as the queue and the tag set refer to it.
void loop_unit_remove(struct loop_dev *lo) {
  del_gendisk(lo->disk);
  blk_cleanup_queue(lo->queue);
  blk_mq_free_tag_set(&lo->tag_set);
  put_disk(lo->disk);
  kfree(lo);
}

// Makes the unit unreachable through open and by number. It must precede loop_unit_remove, which
// frees the structure used here.
void loop_unit_forget(struct loop_dev *lo) {
  lo->disk->driver_data = nullptr;
  idr_remove(&loop_unit_index, lo->number);
}

// Returns the unit's number and sets *out, or returns -ENODEV with *out untouched. A negative
// number asks for any unbound device.
int loop_unit_lookup(struct loop_dev **out, int number) {
  if (number < 0) return loop_unit_first_unbound(out);
  struct loop_dev *lo = (struct loop_dev *)idr_find(&loop_unit_index, (unsigned long)number);
  if (!lo) return -ENODEV;
  *out = lo;
  return number;
}

int loop_unit_first_unbound(struct loop_dev **out) {
  int id = 0;
  // idr_get_next moves id to the next number in use, so gaps are skipped: with units 0 and 3, id
  // goes 0, 1, then 3.
  for (struct loop_dev *lo; (lo = (struct loop_dev *)idr_get_next(&loop_unit_index, &id)); id++) {
    if (lo->state == LOOP_UNBOUND) {
      *out = lo;
      return id;
    }
  }
  return -ENODEV;
}

extern struct misc_device loop_control_misc;

// Fixes the numbering from the parameters, then registers the control device, the major and the
// number probe before creating the initial units.
static int __init loop_driver_init(void) {
  idr_init(&loop_unit_index);
  loop_part_shift = 0;
  if (max_part > 0) {
    // Rounds up to whole bits: max_part 10 gives a shift of 4 and becomes 15, leaving one of the
    // 16 minors for the whole disk.
    loop_part_shift = fls(max_part);
    max_part = (1 << loop_part_shift) - 1;
  }
  if ((1ul << loop_part_shift) > DISK_MAX_PARTS) return -EINVAL;
  // All requested devices must fit the 20-bit minor space. The cast also makes a negative max_loop
  // huge, so it is rejected here.
  if ((unsigned long)max_loop > 1ul << (20 - loop_part_shift)) return -EINVAL;
  int count = max_loop ? max_loop : 8;
  // An explicit max_loop limits creation on demand to its own minors, 4 devices with a shift of 4
  // making 64. Without it, 8 units are created now and the probe covers every minor.
  unsigned long range = max_loop ? (unsigned long)max_loop << loop_part_shift : 1ul << 20;
  int err = misc_register(&loop_control_misc);
  if (err < 0) return err;
  if (register_blkdev(LOOP_MAJOR, "loop")) {
    misc_deregister(&loop_control_misc);
    return -EIO;
  }
  blk_register_region(MKDEV(LOOP_MAJOR, 0), range, nullptr, loop_number_probe, nullptr, nullptr);
  mutex_lock(&loop_control_lock);
  for (int i = 0; i < count; i++) {
    struct loop_dev *lo;
    // The result is not checked: a unit that cannot be created does not stop the others or the
    // driver's start.
    loop_unit_add(&lo, i);
  }
  mutex_unlock(&loop_control_lock);
  pr_info("loop: module loaded\n");
  return 0;
}
device_initcall(loop_driver_init);
