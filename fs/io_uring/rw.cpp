// io_uring reads and writes: preparation, the buffer import, the first
// non-blocking attempt with its state saved for a retry, the page-unlock
// retry of buffered reads, the completion callbacks, and the polled
// completion of SETUP_IOPOLL rings.
#include "internal.h"

#include "nolvo/bdev.h"
#include "nolvo/blkdev.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/gendisk.h"
#include "nolvo/iocontext.h"
#include "nolvo/read_write.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/vfs_file_io.h"
#include "nolvo/err.h"

// rw_prep fills the kiocb from the submission entry, then read_issue or write_issue builds an
// iterator and makes the attempt. If that would block, setup_async_rw moves the iterator off the
// stack into the request's async record, and -EAGAIN tells the caller to issue the request again,
// which resumes from that record. Finished transfers go through kiocb_done or the kiocb callback,
// which complete the request on ordinary rings. On SETUP_IOPOLL rings the callback merely marks
// the request, and iopoll_reap, run under uring_lock, collects it from iopoll_list.
static inline bool need_resched(void) { return test_task_thread_flag(current_task, TIF_NEED_RESCHED); }

static void rw_complete(struct kiocb *kiocb, long res, long res2);
static void rw_complete_iopoll(struct kiocb *kiocb, long res, long res2);

static inline struct io_kiocb *req_of_kiocb(struct kiocb *kiocb) {
  return container_of(kiocb, struct io_kiocb, rw.kiocb);
}

// Tells whether a non-blocking attempt is worth making. A device queue without the no-wait flag
// rules it out for a block device and for regular files stored on one; files of other kinds,
// sockets aside, need O_NONBLOCK, or FM_NOWAIT with the matching iterator method.
bool file_supports_async(struct file *file, bool write) {
  struct inode *inode = file_inode(file);
  unsigned int mode = inode->i_mode;
  if (S_ISBLK(mode)) {
    struct bdev *b = inode->i_bdev;
    if (!b || !b->bd_gendisk || !b->bd_gendisk->queue) return true;
    return test_bit(QUEUE_FLAG_NOWAIT_CAPABLE, &b->bd_gendisk->queue->flags);
  }
  if (S_ISSOCK(mode)) return true;
  if (S_ISREG(mode)) {
    struct super_block *sb = inode->i_sb;
    if (sb && sb->s_bdev && sb->s_bdev->bd_gendisk && sb->s_bdev->bd_gendisk->queue &&
        !test_bit(QUEUE_FLAG_NOWAIT_CAPABLE, &sb->s_bdev->bd_gendisk->queue->flags))
      return false;
    return file->f_op != &ring_fops;
  }
  if (file->f_flags & O_NONBLOCK) return true;
  if (!(file->f_mode & FM_NOWAIT)) return false;
  return write ? file->f_op->write_iter != nullptr : file->f_op->read_iter != nullptr;
}

int rw_prep(struct io_kiocb *req, const struct ring_sqe *sqe, bool write) {
  struct ring_ctx *ctx = req->ctx;
  struct file *file = req->file;
  struct kiocb *kiocb = &req->rw.kiocb;
  if (S_ISREG(file_inode(file)->i_mode)) req->flags |= REQ_ISREG;
  init_sync_kiocb(kiocb, file);
  kiocb->ki_pos = (loff_t)sqe->off;
  // An offset of -1 asks for the file's own position. It is copied here, and kiocb_done writes the
  // advanced value back to f_pos. Streams are left out because rw_pos gives them no position at
  // all.
  if (kiocb->ki_pos == -1 && !(file->f_mode & FM_STREAM)) {
    req->flags |= REQ_CUR_POS;
    kiocb->ki_pos = file->f_pos;
  }
  unsigned int hint = file->f_write_hint ? file->f_write_hint : file_inode(file)->i_write_hint;
  // ki_hint gets 16 bits, so a larger hint becomes 0 instead of a truncated value.
  kiocb->ki_hint = hint > 0xffff ? 0 : (u16)hint;
  u32 op_flags = sqe->op_flags;
  if (op_flags & ~RWF_SUPPORTED) return -EOPNOTSUPP;
  if (op_flags & RWF_NOWAIT) {
    if (!(file->f_mode & FM_NOWAIT)) return -EOPNOTSUPP;
    kiocb->ki_flags |= KI_NOIO;
  }
  if (op_flags & RWF_SYNC) kiocb->ki_flags |= KI_DSYNC;
  // The RWF bits go into ki_flags unchanged, so the tests of KI_NOWAIT and KI_HIPRI below depend
  // on both sets sharing bit values.
  kiocb->ki_flags |= op_flags;
  if (sqe->ioprio) {
    int ret = ioprio_validate_for_caller(sqe->ioprio);
    if (ret) return ret;
    kiocb->ki_ioprio = sqe->ioprio;
  }
  // REQ_NOWAIT records the caller's own wish. KI_NOWAIT cannot serve for that later, since
  // read_issue and write_issue set or clear it on each attempt.
  if (kiocb->ki_flags & KI_NOWAIT) req->flags |= REQ_NOWAIT;
  // The callback chosen here also steers kiocb_done, which completes a request inline only when it
  // is rw_complete.
  if (ctx->flags & SETUP_IOPOLL) {
    if (!(kiocb->ki_flags & KI_DIRECT) || !file->f_op->poll_completions) return -EOPNOTSUPP;
    kiocb->ki_flags |= KI_HIPRI;
    kiocb->ki_complete = rw_complete_iopoll;
    req->iopoll_completed = 0;
  } else {
    if (kiocb->ki_flags & KI_HIPRI) return -EINVAL;
    kiocb->ki_complete = rw_complete;
  }
  req->rw.addr = sqe->addr;
  // For the vectored opcodes this is a number of vectors, not of bytes.
  req->rw.len = sqe->len;
  req->buf_index = sqe->buf_index;
  if (!(file->f_mode & (write ? FM_WRITE : FM_READ))) return -EBADF;
  return 0;
}

// The buffers of the request as an iterator: the byte count or an error.
// *iovec holds the caller's 8 inline vectors on entry; on return null or a
// heap array the caller owns.
static ssize_t import_buffers(struct io_kiocb *req, int rw, struct iovec **iovec, struct iov_iter *iter) {
  void __user *buf = (void __user *)(unsigned long)req->rw.addr;
  size_t len = (size_t)req->rw.len;
  u8 op = req->opcode;
  if (op == OP_READ_FIXED || op == OP_WRITE_FIXED) {
    *iovec = nullptr;
    return import_fixed(req, rw, iter);
  }
  if (req->buf_index && !(req->flags & REQ_BUFFER_SELECT)) return -EINVAL;
  // A worker runs without uring_lock while the submission path already holds it, so select_buffer
  // has to be told which case this is.
  bool needs_lock = current_task->flags & PF_IO_WORKER;
  if (req->flags & REQ_BUFFER_SELECT) {
    if (op == OP_READ) {
      struct provided_buffer *kbuf = select_buffer(req, &len, req->buf_index, needs_lock);
      if (IS_ERR(kbuf)) return PTR_ERR(kbuf);
      buf = (void __user *)(unsigned long)kbuf->addr;
      // len was passed by address, so the stored length follows whatever select_buffer left in it.
      req->rw.len = len;
    } else if (op == OP_READV) {
      // The first pass takes the length from the caller's vector, and exactly one vector is
      // accepted because a provided buffer is a single range. A repeat takes the length from the
      // buffer already chosen.
      if (!(req->flags & REQ_BUFFER_SELECTED)) {
        if (req->rw.len != 1) return -EINVAL;
        struct iovec one;
        if (_copy_from_user(&one, buf, sizeof(one))) return -EFAULT;
        if ((ssize_t)one.iov_len < 0) return -EINVAL;
        len = one.iov_len;
      } else {
        len = req->kbuf->len;
      }
      struct provided_buffer *kbuf = select_buffer(req, &len, req->buf_index, needs_lock);
      if (IS_ERR(kbuf)) return PTR_ERR(kbuf);
      buf = (void __user *)(unsigned long)kbuf->addr;
      // The range is kept in the first inline vector, so *iovec can be cleared afterwards: there
      // is nothing for the caller to free.
      ssize_t ret = import_single_range(rw, buf, len, *iovec, iter);
      *iovec = nullptr;
      return ret ? ret : (ssize_t)iov_iter_count(iter);
    }
  }
  if (op == OP_READ || op == OP_WRITE) {
    ssize_t ret = import_single_range(rw, buf, len, *iovec, iter);
    *iovec = nullptr;
    return ret ? ret : (ssize_t)iov_iter_count(iter);
  }
  // Up to 8 vectors fit the inline array. With 9, import_iovec allocates an array and leaves it in
  // *iovec.
  return import_iovec(rw, (const struct iovec __user *)buf, (unsigned int)len, 8, iovec, iter);
}

int rw_prep_async(struct io_kiocb *req, bool write) {
  // async_data must be allocated already. The vectors are imported straight into the record, so
  // nothing has to be copied out of a stack frame as in setup_async_rw.
  struct async_rw *rw = (struct async_rw *)req->async_data;
  struct iovec *iov = rw->fast_iov;
  ssize_t ret = import_buffers(req, write ? WRITE : READ, &iov, &rw->iter);
  if (ret < 0) return (int)ret;
  if (!iov && rw->iter.iov == nullptr) rw->iter.iov = rw->fast_iov;
  rw->free_iovec = iov;
  rw->bytes_done = 0;
  // Only a heap array needs cleaning up; the inline vectors go with the record.
  if (iov) req->flags |= REQ_NEED_CLEANUP;
  return 0;
}

void rw_cleanup(struct io_kiocb *req) {
  if (!(req->flags & REQ_NEED_CLEANUP)) return;
  switch (req->opcode) {
  case OP_READV:
  case OP_WRITEV:
  case OP_READ_FIXED:
  case OP_WRITE_FIXED:
  case OP_READ:
  case OP_WRITE:
    break;
  default:
    // The other opcodes' own resources.
    if (is_fs_op(req->opcode))
      fs_op_cleanup(req);
    else
      net_op_cleanup(req);
    return;
  }
  struct async_rw *rw = (struct async_rw *)req->async_data;
  if (rw) {
    kfree(rw->free_iovec);
    rw->free_iovec = nullptr;
  }
  req->flags &= ~REQ_NEED_CLEANUP;
}

// Saves the iterator (and the vectors it points at) into the async record.
static int setup_async_rw(struct io_kiocb *req, struct iovec *iovec, struct iovec *fast_iov,
                          struct iov_iter *iter) {
  // A record from an earlier attempt already holds the iterator in use, so there is nothing to
  // save.
  if (req->async_data) return 0;
  struct async_rw *rw = (struct async_rw *)kzalloc(sizeof(*rw), GFP_KERNEL);
  if (!rw) return -ENOMEM;
  req->async_data = rw;
  memcpy(&rw->iter, iter, sizeof(*iter));
  // From here the record owns a heap array. On the -ENOMEM return above it still belongs to the
  // caller, which frees it.
  rw->free_iovec = iovec;
  rw->bytes_done = 0;
  if (iovec) {
    req->flags |= REQ_NEED_CLEANUP;
  } else if (iter_is_iovec(iter)) {
    // The inline vectors sit in the issuing function's stack frame, so the saved iterator must
    // point at the record's copy. If 1 of 3 vectors is used up, off is 1 and seg_count is 2, and
    // entries 1 and 2 land in the same slots of rw->fast_iov.
    unsigned long off = (unsigned long)(iter->iov - fast_iov);
    rw->iter.iov = rw->fast_iov + off;
    memcpy(rw->fast_iov + off, fast_iov + off, sizeof(struct iovec) * iter->seg_count);
  }
  return 0;
}

static loff_t *rw_pos(struct io_kiocb *req) {
  return (req->file->f_mode & FM_STREAM) ? nullptr : &req->rw.kiocb.ki_pos;
}

// Files without the iterator slots: segment by segment through read/write.
static ssize_t loop_rw_iter(int rw, struct io_kiocb *req, struct iov_iter *iter) {
  struct kiocb *kiocb = &req->rw.kiocb;
  struct file *file = req->file;
  if (kiocb->ki_flags & KI_HIPRI) return -EOPNOTSUPP;
  // The plain read and write methods take no flag for not waiting, so the attempt is sent back to
  // be repeated without KI_NOWAIT.
  if (kiocb->ki_flags & KI_NOWAIT) return -EAGAIN;
  ssize_t ret = 0;
  while (iov_iter_count(iter)) {
    // A registered buffer is one user range: the request's own address and
    // length, moved on as bytes go.
    bool fixed = iov_iter_is_bvec(iter);
    if (!fixed && !iter_is_iovec(iter)) return ret ? ret : -EINVAL;
    char __user *base;
    size_t len;
    if (fixed) {
      base = (char __user *)(unsigned long)req->rw.addr;
      len = (size_t)req->rw.len;
    } else {
      base = (char __user *)iter->iov->iov_base + iter->skip;
      len = min(iov_iter_count(iter), iter->iov->iov_len - iter->skip);
      // An empty or used-up vector is stepped over by hand, since moving the iterator by zero
      // bytes would leave the loop on it.
      if (!len) {
        iter->iov++;
        iter->skip = 0;
        iter->seg_count--;
        continue;
      }
    }
    ssize_t nr = rw == READ ? file->f_op->read(file, base, len, rw_pos(req))
                            : file->f_op->write(file, base, len, rw_pos(req));
    if (nr < 0) {
      // An error after some progress is dropped in favour of the byte count.
      if (!ret) ret = nr;
      break;
    }
    ret += nr;
    if (fixed) {
      req->rw.addr += (u64)nr;
      req->rw.len -= (u64)nr;
    }
    if ((size_t)nr != len) break;
    iov_iter_advance(iter, (size_t)nr);
  }
  return ret;
}

static ssize_t do_read(struct io_kiocb *req, struct iov_iter *iter) {
  struct file *file = req->file;
  if (file->f_op->read_iter) return file->f_op->read_iter(&req->rw.kiocb, iter);
  if (file->f_op->read) return loop_rw_iter(READ, req, iter);
  return -EINVAL;
}

static void complete_rw_common(struct kiocb *kiocb, long res, struct comp_state *cs) {
  struct io_kiocb *req = req_of_kiocb(kiocb);
  struct inode *inode = file_inode(req->file);
  if ((res == -EAGAIN || res == -EOPNOTSUPP) && (S_ISREG(inode->i_mode) || S_ISBLK(inode->i_mode)) &&
      !(current_task->flags & PF_IO_WORKER) && !req->ctx->refs_dead)
    req_set_fail_links(req);
  // KI_WRITE marks a write that, on a regular file, still holds the superblock's write protection.
  // Clearing it keeps the release from happening twice.
  if (kiocb->ki_flags & KI_WRITE) {
    if (S_ISREG(inode->i_mode)) sb_end_write(inode->i_sb);
    kiocb->ki_flags &= ~KI_WRITE;
  }
  // A short transfer counts as a failure for linked requests: 4096 bytes read where 8192 were
  // asked completes with 4096 and still fails the links.
  if (res != req->result) req_set_fail_links(req);
  u32 cflags = (req->flags & REQ_BUFFER_SELECTED) ? put_kbuf(req) : 0;
  req_complete(req, (s32)res, cflags, cs);
}

static void rw_complete(struct kiocb *kiocb, long res, long res2) {
  (void)res2;
  complete_rw_common(kiocb, res, nullptr);
}

static void rw_complete_iopoll(struct kiocb *kiocb, long res, long res2) {
  (void)res2;
  struct io_kiocb *req = req_of_kiocb(kiocb);
  if (kiocb->ki_flags & KI_WRITE) {
    struct inode *inode = file_inode(req->file);
    if (S_ISREG(inode->i_mode)) sb_end_write(inode->i_sb);
    kiocb->ki_flags &= ~KI_WRITE;
  }
  // -EAGAIN is left out because iopoll_reap hands such a request to complete_rw_common, which
  // deals with the links.
  if (res != -EAGAIN && res != req->result) req_set_fail_links(req);
  WRITE_ONCE(req->result, (s32)res);
  // The release order puts the result in place before the mark that announces it.
  smp_store_release(&req->iopoll_completed, 1);
}

static void kiocb_done(struct io_kiocb *req, ssize_t ret, struct comp_state *cs) {
  struct kiocb *kiocb = &req->rw.kiocb;
  struct async_rw *rw = (struct async_rw *)req->async_data;
  // Bytes from earlier attempts outrank a late error: with 4096 done, -EIO is reported as 4096 and
  // a further 4096 bytes as 8192.
  if (rw && rw->bytes_done > 0) {
    if (ret < 0)
      ret = rw->bytes_done;
    else
      ret += rw->bytes_done;
  }
  if (req->flags & REQ_CUR_POS) req->file->f_pos = kiocb->ki_pos;
  // Success on an ordinary ring finishes here so that cs can be passed along; the callback used
  // for errors and polled requests has no such argument.
  if (ret >= 0 && kiocb->ki_complete == rw_complete) {
    complete_rw_common(kiocb, ret, cs);
    return;
  }
  switch (ret) {
  // The transfer is under way and its callback will finish the request. read_issue filters this
  // value out before calling, so it arrives here from writes.
  case -EIOCBQUEUED:
    return;
  case -ERESTARTSYS:
  case -ERESTARTNOINTR:
  case -ERESTARTNOHAND:
  case -ERESTART_RESTARTBLOCK:
    // The restart codes are meant for a system call that can be run again. A request has no such
    // call of its own, so user space sees -EINTR.
    ret = -EINTR;
    break;
  }
  kiocb->ki_complete(kiocb, ret, 0);
}

// The page-unlock callback: the locked page the read stopped at is free.
static int readpage_wake(struct wait_entry *entry, unsigned int mode, int sync, void *arg) {
  (void)mode;
  (void)sync;
  struct page_wake_key *key = (struct page_wake_key *)arg;
  struct page_waiter *w = container_of(entry, struct page_waiter, entry);
  // Returning 0 leaves the entry queued. page_match is set for the right page even if the bit
  // differs, which tells the waker that this page has a waiter.
  if (w->page != key->page) return 0;
  key->page_match = 1;
  if (w->bit_nr != key->bit_nr) return 0;
  struct io_kiocb *req = (struct io_kiocb *)entry->waiter;
  // This wait is over, so the flag goes before the request is queued; the retry arms a new wait if
  // it needs one.
  req->rw.kiocb.ki_flags &= ~KI_WAITQ;
  list_del_init(&entry->link);
  req_ref_get(req);  // the retry's submission reference
  req_task_queue(req);
  return 1;
}

// Whether a buffered read may wait for its page asynchronously; arms the wait when so.
static bool rw_should_retry(struct io_kiocb *req) {
  // The async record must exist by now, because the wait entry lives in it and has to outlast the
  // issuing call.
  struct async_rw *rw = (struct async_rw *)req->async_data;
  struct kiocb *kiocb = &req->rw.kiocb;
  struct file *file = req->file;
  if (req->flags & REQ_NOWAIT) return false;
  if (kiocb->ki_flags & (KI_DIRECT | KI_HIPRI)) return false;
  if (file->f_op->poll || !(file->f_mode & FM_BUF_RASYNC)) return false;
  rw->wpq.entry.flags = 0;
  rw->wpq.entry.waiter = req;
  rw->wpq.entry.wake_fn = readpage_wake;
  INIT_LIST_HEAD(&rw->wpq.entry.link);
  // KI_WAITQ takes the place of KI_NOWAIT: on a locked page the read can queue this entry and
  // return -EIOCBQUEUED instead of giving up with -EAGAIN.
  kiocb->ki_flags |= KI_WAITQ;
  kiocb->ki_flags &= ~KI_NOWAIT;
  kiocb->ki_waitq = &rw->wpq;
  return true;
}

// Returns 0 when the request was completed or is in flight, and -EAGAIN when it must be issued
// again from its async record. Import, range and allocation errors are returned with no completion
// made here.
int read_issue(struct io_kiocb *req, bool force_nonblock, struct comp_state *cs) {
  struct iovec inline_vecs[8], *iovec = inline_vecs;
  struct kiocb *kiocb = &req->rw.kiocb;
  struct iov_iter iter_local, *iter = &iter_local;
  struct async_rw *rw = (struct async_rw *)req->async_data;
  ssize_t io_size, ret, ret2;
  // On a reissue the vectors belong to the record, so iovec is null and out_free frees nothing.
  if (rw) {
    iter = &rw->iter;
    iovec = nullptr;
  } else {
    ret = import_buffers(req, READ, &iovec, iter);
    if (ret < 0) return (int)ret;
  }
  io_size = (ssize_t)iov_iter_count(iter);
  // The bytes an earlier attempt moved count toward what was asked.
  req->result = (s32)(io_size + (rw && rw->bytes_done > 0 ? rw->bytes_done : 0));
  ret = 0;
  if (!force_nonblock)
    kiocb->ki_flags &= ~KI_NOWAIT;
  else
    kiocb->ki_flags |= KI_NOWAIT;

  if (force_nonblock && !file_supports_async(req->file, false)) {
    ret = setup_async_rw(req, iovec, inline_vecs, iter);
    // Skips out_free because the record has taken over the vectors.
    if (!ret) return -EAGAIN;
    goto out_free;
  }
  ret = rw_check_range(READ, req->file, rw_pos(req), (size_t)io_size);
  if (ret) goto out_free;

  ret = do_read(req, iter);
  if (ret == -EIOCBQUEUED) {
    ret = 0;
    goto out_free;
  } else if (ret == -EAGAIN) {
    // After a blocking attempt -EAGAIN is the answer to report, except on a polled ring, where the
    // request is tried again.
    if (!force_nonblock && !(req->ctx->flags & SETUP_IOPOLL)) goto done;
    if (req->file->f_flags & O_NONBLOCK) goto done;
    // Puts back what the failed attempt consumed: of 8192 bytes with 6144 left, 2048 are returned
    // to the iterator.
    iov_iter_revert(iter, (size_t)io_size - iov_iter_count(iter));
    ret = 0;
    goto copy_iov;
  } else if (ret < 0) {
    goto done;
  }
  // Only a positive short read of a regular file is retried; the end of the
  // file, or bytes already read for a caller that asked not to wait, finish here.
  if (!ret || !iov_iter_count(iter) || !force_nonblock || (req->file->f_flags & O_NONBLOCK) ||
      !(req->flags & REQ_ISREG) || (req->flags & REQ_NOWAIT))
    goto done;
  // io_size now means what remains, and the loop compares later short reads against it.
  io_size -= ret;
copy_iov:
  ret2 = setup_async_rw(req, iovec, inline_vecs, iter);
  if (ret2) {
    ret = ret2;
    goto out_free;
  }
  iovec = nullptr;  // the record owns it now
  // Further attempts must use the record's iterator, since a queued read outlives this stack
  // frame.
  rw = (struct async_rw *)req->async_data;
  iter = &rw->iter;
  for (;;) {
    // Adds the partial read, or 0 after -EAGAIN. With 8192 bytes asked and 4096 read, bytes_done
    // and io_size are both 4096; a second read of 4096 leaves the loop and kiocb_done reports
    // 8192.
    rw->bytes_done += (s32)ret;
    // With no page wait to arm, the caller has to reissue the request, and bytes_done keeps the
    // progress until then.
    if (!rw_should_retry(req)) {
      kiocb->ki_flags &= ~KI_WAITQ;
      return -EAGAIN;
    }
    ret = do_read(req, iter);
    if (ret == -EIOCBQUEUED) {
      ret = 0;
      goto out_free;
    }
    if (ret > 0 && ret < io_size) {
      // Still short, so the next round arms the wait afresh for the remaining bytes.
      kiocb->ki_flags &= ~KI_WAITQ;
      io_size -= ret;
      continue;
    }
    break;
  }
done:
  kiocb_done(req, ret, cs);
  ret = 0;
out_free:
  if (iovec && iovec != inline_vecs) kfree(iovec);
  return (int)ret;
}

// Follows the return values of read_issue, but a short write is not continued: bytes_done stays 0
// and the partial count is reported as it is.
int write_issue(struct io_kiocb *req, bool force_nonblock, struct comp_state *cs) {
  struct iovec inline_vecs[8], *iovec = inline_vecs;
  struct kiocb *kiocb = &req->rw.kiocb;
  struct iov_iter iter_local, *iter = &iter_local;
  struct async_rw *rw = (struct async_rw *)req->async_data;
  struct inode *inode = file_inode(req->file);
  ssize_t io_size, ret, ret2;
  bool frozen = false;
  if (rw) {
    iter = &rw->iter;
    iovec = nullptr;
  } else {
    ret = import_buffers(req, WRITE, &iovec, iter);
    if (ret < 0) return (int)ret;
  }
  io_size = (ssize_t)iov_iter_count(iter);
  req->result = (s32)io_size;
  if (!force_nonblock)
    kiocb->ki_flags &= ~KI_NOWAIT;
  else
    kiocb->ki_flags |= KI_NOWAIT;

  if (force_nonblock && !file_supports_async(req->file, true)) goto copy_iov;
  // A buffered write to a regular file gets no first attempt; it is saved for a call that may
  // block.
  if (force_nonblock && (req->flags & REQ_ISREG) && !(kiocb->ki_flags & KI_DIRECT)) goto copy_iov;

  ret = rw_check_range(WRITE, req->file, rw_pos(req), (size_t)io_size);
  if (ret) goto out_free;
  if (req->flags & REQ_ISREG) {
    // Holds off a filesystem freeze until the write is done. The completion path normally releases
    // it, and frozen tells copy_iov that this attempt took it and must give it back.
    sb_start_write(inode->i_sb);
    frozen = true;
  }
  // Set before the method runs, because the completion may arrive before it returns and releases
  // the protection only if it sees this flag.
  kiocb->ki_flags |= KI_WRITE;
  if (req->file->f_op->write_iter)
    ret2 = req->file->f_op->write_iter(kiocb, iter);
  else if (req->file->f_op->write)
    ret2 = loop_rw_iter(WRITE, req, iter);
  else
    ret2 = -EINVAL;
  // A file that cannot do this write without waiting is treated like one that would block, so the
  // retry runs with KI_NOWAIT off.
  if (ret2 == -EOPNOTSUPP && (kiocb->ki_flags & KI_NOWAIT)) ret2 = -EAGAIN;
  if (ret2 == -EAGAIN && (req->file->f_flags & O_NONBLOCK)) goto done;
  if (!force_nonblock || ret2 != -EAGAIN) {
    if ((req->ctx->flags & SETUP_IOPOLL) && ret2 == -EAGAIN) goto copy_iov;
  done:
    kiocb_done(req, ret2, cs);
    ret = 0;
    goto out_free;
  }
copy_iov:
  if (frozen) {
    // Not written after all: the retry takes the protection again.
    sb_end_write(inode->i_sb);
    kiocb->ki_flags &= ~KI_WRITE;
  }
  // After the early jumps nothing has been consumed and this reverts by 0.
  iov_iter_revert(iter, (size_t)io_size - iov_iter_count(iter));
  ret = setup_async_rw(req, iovec, inline_vecs, iter);
  if (!ret) return -EAGAIN;
out_free:
  if (iovec && iovec != inline_vecs) kfree(iovec);
  return (int)ret;
}

// ---- polled completion --------------------------------------------------------------------------

void iopoll_req_issued(struct io_kiocb *req) {
  struct ring_ctx *ctx = req->ctx;
  bool in_worker = current_task->flags & PF_IO_WORKER;
  // uring_lock guards iopoll_list. The submission path already holds it, and taking it again there
  // would deadlock.
  if (in_worker) mutex_lock(&ctx->uring_lock);
  // poll_multi_file turns true once two listed requests differ in their file and stays so until a
  // request finds the list empty. While it is false the listed requests share one file, so
  // comparing with the first is enough.
  if (list_empty(&ctx->iopoll_list)) {
    ctx->poll_multi_file = false;
  } else if (!ctx->poll_multi_file) {
    struct io_kiocb *first = list_first_entry(&ctx->iopoll_list, struct io_kiocb, iopoll_entry);
    if (first->file != req->file) ctx->poll_multi_file = true;
  }
  // A request that is already finished goes to the front, where iopoll_reap finds it before it
  // meets a pending one.
  if (READ_ONCE(req->iopoll_completed))
    list_add(&req->iopoll_entry, &ctx->iopoll_list);
  else
    list_add_tail(&req->iopoll_entry, &ctx->iopoll_list);
  // A sleeping polling thread would not see it until its next wake-up.
  if (ctx->sq_data) sq_thread_wake(ctx);
  if (in_worker) mutex_unlock(&ctx->uring_lock);
}

// One reaping pass: completes what the walk finds done.
static int iopoll_reap(struct ring_ctx *ctx, unsigned int *nr_events, unsigned int min) {
  // Spinning on one request's file would keep those of other files waiting, so it needs a single
  // file. It is also off once min is reached, and thus from the start when min is 0.
  bool spin = !ctx->poll_multi_file && *nr_events < min;
  LIST_HEAD(done);
  int ret = 0;
  struct list_head *pos = ctx->iopoll_list.next;
  while (pos != &ctx->iopoll_list) {
    struct io_kiocb *req = list_entry(pos, struct io_kiocb, iopoll_entry);
    // The next entry is read before this one can move to done, which would otherwise lead the walk
    // into that list.
    pos = pos->next;
    if (READ_ONCE(req->iopoll_completed)) {
      list_move_tail(&req->iopoll_entry, &done);
      continue;
    }
    // With something in hand, a pending request ends the walk, so finished ones are posted without
    // more polling.
    if (!list_empty(&done)) break;
    ret = req->file->f_op->poll_completions(&req->rw.kiocb, spin);
    // An error ends the walk but not the pass: what is on done is still posted before ret is
    // returned.
    if (ret < 0) break;
    if (READ_ONCE(req->iopoll_completed)) list_move_tail(&req->iopoll_entry, &done);
    if (ret && spin) spin = false;
    ret = 0;
  }
  LIST_HEAD(again);
  LIST_HEAD(posted);
  unsigned long flags;
  spin_lock_irqsave(&ctx->completion_lock, flags);
  while (!list_empty(&done)) {
    struct io_kiocb *req = list_first_entry(&done, struct io_kiocb, iopoll_entry);
    list_del_init(&req->iopoll_entry);
    // No entry is posted for -EAGAIN here, nor is it counted. The request is set aside until
    // completion_lock is released, and its result becomes 0 so that complete_rw_common sees a
    // mismatch and fails the links.
    if (READ_ONCE(req->result) == -EAGAIN) {
      req->result = 0;
      req->iopoll_completed = 0;
      list_add_tail(&req->iopoll_entry, &again);
      continue;
    }
    fill_cqe(req, req->result, (req->flags & REQ_BUFFER_SELECTED) ? put_kbuf(req) : 0);
    (*nr_events)++;
    list_add_tail(&req->cmpl.list, &posted);
  }
  commit_cq_ring(ctx);
  spin_unlock_irqrestore(&ctx->completion_lock, flags);
  cq_events_posted(ctx);
  while (!list_empty(&posted)) {
    struct io_kiocb *req = list_first_entry(&posted, struct io_kiocb, cmpl.list);
    // The request is unlinked first, because put_req may drop the last reference.
    list_del_init(&req->cmpl.list);
    put_req(req);
  }
  while (!list_empty(&again)) {
    struct io_kiocb *req = list_first_entry(&again, struct io_kiocb, iopoll_entry);
    list_del_init(&req->iopoll_entry);
    complete_rw_common(&req->rw.kiocb, -EAGAIN, nullptr);
  }
  return ret;
}

// Returns 0 once min events are in, 1 when the list is empty or the CPU is wanted elsewhere, and a
// negative value on a polling error. With min 0 it makes at most one pass.
static int iopoll_getevents(struct ring_ctx *ctx, unsigned int *nr_events, unsigned int min) {
  while (!list_empty(&ctx->iopoll_list) && !need_resched()) {
    int ret = iopoll_reap(ctx, nr_events, min);
    if (ret < 0) return ret;
    if (*nr_events >= min) return 0;
  }
  return 1;
}

int iopoll_check(struct ring_ctx *ctx, unsigned int min) {
  unsigned int nr_events = 0;
  int iters = 0, ret = 0;
  mutex_lock(&ctx->uring_lock);
  do {
    // Overflowed entries are flushed first, so that the test below can find them and end the call
    // without polling.
    if (test_bit(0, &ctx->cq_check_overflow)) cqring_overflow_flush(ctx, false, nullptr, nullptr);
    if (cqring_events(ctx)) break;
    // On every eighth round (8 & 7 is 0) the lock is let go. Workers need it to add requests to
    // iopoll_list, so holding it throughout could mean polling for something that cannot arrive.
    if (!(++iters & 7)) {
      mutex_unlock(&ctx->uring_lock);
      run_task_work();
      mutex_lock(&ctx->uring_lock);
    }
    ret = iopoll_getevents(ctx, &nr_events, min);
    // 0 means enough events and a negative value an error; 1 is no failure and is reset before the
    // loop test.
    if (ret <= 0) break;
    ret = 0;
  } while (min && !nr_events && !need_resched());
  mutex_unlock(&ctx->uring_lock);
  return ret < 0 ? ret : 0;
}

// Reaps without spinning and stops at the first pass that posts nothing, so requests still pending
// can remain on the list.
void iopoll_try_reap(struct ring_ctx *ctx) {
  mutex_lock(&ctx->uring_lock);
  while (!list_empty(&ctx->iopoll_list)) {
    unsigned int nr_events = 0;
    iopoll_reap(ctx, &nr_events, 0);
    if (!nr_events) break;
    // The lock is dropped before giving up the CPU, so that tasks waiting for it can run
    // meanwhile.
    if (need_resched()) {
      mutex_unlock(&ctx->uring_lock);
      _cond_resched();
      mutex_lock(&ctx->uring_lock);
    }
  }
  mutex_unlock(&ctx->uring_lock);
}
