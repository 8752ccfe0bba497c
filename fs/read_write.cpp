// Reading and writing: the range check every I/O passes, the choice
// between a table's plain and iterator slots, vectored I/O, kernel I/O,
// the write limits, and the read-only file table of page-cache files.
#include "nolvo/read_write.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/pagemap.h"
#include "nolvo/iocontext.h"
#include "nolvo/printk.h"
#include "nolvo/ratelimit.h"
#include "nolvo/signal.h"
#include "nolvo/slab.h"
#include "nolvo/splice.h"
#include "nolvo/uio.h"
#include "nolvo/vfs_file_io.h"
#include "nolvo/sched/task.h"
#include "file_neighbours.h"

// ---- requests -----------------------------------------------------------------------------

static unsigned int kiocb_flags_of(struct file *file) {
  // The open flags are copied into the request, so a later change of f_flags does not reach a
  // request already set up.
  unsigned int flags = 0;
  // The inode behind the mapping can be another one than f_inode, and its sync setting is the one
  // that counts; f_inode serves only when there is no mapping.
  struct inode *host = file->f_mapping ? file->f_mapping->host : file->f_inode;
  if (file->f_flags & O_APPEND) flags |= KI_APPEND;
  if (file->f_flags & O_DIRECT) flags |= KI_DIRECT;
  if ((file->f_flags & O_DSYNC) || (host && inode_is_sync(host))) flags |= KI_DSYNC;
  // O_SYNC includes the O_DSYNC bit, so such a file gets KI_DSYNC and KI_SYNC together, while
  // O_DSYNC alone gives only the first.
  if (file->f_flags & __O_SYNC) flags |= KI_SYNC;
  return flags;
}

// Clears the whole request before filling it, so a position or per-call flags set before this call
// are lost; callers set ki_pos and apply flags afterwards.
void init_sync_kiocb(struct kiocb *iocb, struct file *file) {
  *iocb = {};
  iocb->ki_file = file;
  iocb->ki_flags = kiocb_flags_of(file);
  unsigned int hint = file->f_write_hint;
  if (!hint && file->f_inode) hint = file->f_inode->i_write_hint;
  // A hint too wide for the 16-bit field is dropped, not cut: 0x10001 would otherwise turn into
  // the unrelated hint 1.
  iocb->ki_hint = hint > 0xffff ? 0 : (u16)hint;
  struct io_ctx *ioc = current_task->block_io_context;
  iocb->ki_ioprio = ioc ? ioc->io_priority : 0;
}

// The per-call flags of a vectored call on a request: 0 or -EOPNOTSUPP.
static int kiocb_apply_rw_flags(struct kiocb *iocb, unsigned int flags) {
  if (!flags) return 0;
  if (flags & ~RWF_SUPPORTED) return -EOPNOTSUPP;
  unsigned int add = flags;  // the per-call bits are the request bits
  if (flags & RWF_NOWAIT) {
    // Not waiting is a promise the file has to support, so the request is refused here instead of
    // blocking later.
    if (!(iocb->ki_file->f_mode & FM_NOWAIT)) return -EOPNOTSUPP;
    add |= KI_NOIO;
  }
  if (flags & RWF_SYNC) add |= KI_DSYNC;
  // The request changes only once all checks have passed; a refused call leaves its flags as they
  // were.
  iocb->ki_flags |= add;
  return 0;
}

// ---- the range check ------------------------------------------------------------------------

int rw_check_range(int direction, struct file *file, const loff_t *ppos, size_t count) {
  // A count with the top bit set could not be reported back through the signed return type.
  if (unlikely((ssize_t)count < 0)) return -EINVAL;
  if (!ppos) return 0;
  loff_t pos = *ppos;
  if (unlikely(pos < 0)) {
    if (!(file->f_mode & FM_UNSIGNED_OFFSET)) return -EINVAL;
    // A negative position stands for a large unsigned one, and the end must not wrap past zero.
    // With pos = -4096 there are 4096 bytes left, so a count of 4095 passes and 4096 is refused.
    if ((u64)count >= 0 - (u64)pos) return -EOVERFLOW;
  } else if (unlikely((loff_t)((u64)pos + count) < 0)) {
    // The start is a valid signed offset but the end is not, as with the largest loff_t and a
    // count of 1; only files with unsigned offsets may cross that line.
    if (!(file->f_mode & FM_UNSIGNED_OFFSET)) return -EINVAL;
  }
  return 0;
}

// ---- one direction at a time ---------------------------------------------------------------

// What differs between reading (READ: data flows into the buffers) and writing.
template <int Dir> struct rw_dir;
// Lack of the need bit gives -EBADF in the callers, lack of the can bit -EINVAL. plain and iter
// return the slot pointer, which is null when the table has no such slot, so they also serve as
// the test for it.
template <> struct rw_dir<READ> {
  static constexpr unsigned int need = FM_READ, can = FM_CAN_READ;
  static constexpr const char *name = "read";
  static auto plain(const struct file *f) { return f->f_op->read; }
  static auto iter(const struct file *f) { return f->f_op->read_iter; }
  static ssize_t call_plain(struct file *f, void __user *buf, size_t len, loff_t *pos) {
    return f->f_op->read(f, (char __user *)buf, len, pos);
  }
  static void notify(struct file *f) {
    if (!(f->f_mode & FM_NO_NOTIFY)) fsnotify_hook_access(f);
  }
};
template <> struct rw_dir<WRITE> {
  static constexpr unsigned int need = FM_WRITE, can = FM_CAN_WRITE;
  static constexpr const char *name = "write";
  static auto plain(const struct file *f) { return f->f_op->write; }
  static auto iter(const struct file *f) { return f->f_op->write_iter; }
  static ssize_t call_plain(struct file *f, void __user *buf, size_t len, loff_t *pos) {
    return f->f_op->write(f, (const char __user *)buf, len, pos);
  }
  static void notify(struct file *f) {
    if (!(f->f_mode & FM_NO_NOTIFY)) fsnotify_hook_modify(f);
  }
};

// Calls the iterator slot with a synchronous request at *pos (0 without
// a position) and stores the request's position back.
template <int Dir>
static ssize_t iter_slot_call(struct file *file, struct kiocb *iocb, struct iov_iter *iter, loff_t *pos) {
  // The request must already have been through init_sync_kiocb, which would wipe the position set
  // here.
  iocb->ki_pos = pos ? *pos : 0;
  ssize_t ret = rw_dir<Dir>::iter(file)(iocb, iter);
  // The callers keep the request on their stack, so a slot that queued it would go on using memory
  // that is gone after the return.
  BUG_ON(ret == -EIOCBQUEUED);
  // Stored even when the slot failed, so the caller sees whatever position the slot left;
  // kernel_rw stores it only after progress.
  if (pos) *pos = iocb->ki_pos;
  return ret;
}

// Single-buffer I/O from user space. The plain slot wins when the table has both kinds, and the
// iterator slot then is not used.
template <int Dir> static ssize_t rw_dispatch(struct file *file, void __user *buf, size_t count, loff_t *pos) {
  using D = rw_dir<Dir>;
  if (!(file->f_mode & D::need)) return -EBADF;
  if (!(file->f_mode & D::can)) return -EINVAL;
  // Tests the full count, before it is cut to RW_COUNT_MAX; an oversized request inside user space
  // becomes a partial transfer, not an error.
  if (unlikely(!access_ok(buf, count))) return -EFAULT;
  ssize_t ret = rw_check_range(Dir, file, pos, count);
  if (ret) return ret;
  if (count > RW_COUNT_MAX) count = RW_COUNT_MAX;
  // Taken after the last early return, so every path from here on reaches the matching
  // file_end_write.
  if (Dir == WRITE) file_start_write(file);
  if (D::plain(file)) {
    // The slot gets the caller's position pointer itself, possibly null, and is the one to move
    // the position.
    ret = D::call_plain(file, buf, count, pos);
  } else if (D::iter(file)) {
    struct iovec iov = {buf, count};
    struct kiocb kiocb;
    struct iov_iter iter;
    init_sync_kiocb(&kiocb, file);
    iov_iter_init(&iter, Dir, &iov, 1, count);
    ret = iter_slot_call<Dir>(file, &kiocb, &iter, pos);
  } else {
    ret = -EINVAL;
  }
  if (ret > 0) D::notify(file);
  if (Dir == WRITE) file_end_write(file);
  return ret;
}

ssize_t file_read_dispatch(struct file *file, char __user *buf, size_t count, loff_t *pos) {
  return rw_dispatch<READ>(file, buf, count, pos);
}

ssize_t file_write_dispatch(struct file *file, const char __user *buf, size_t count, loff_t *pos) {
  // The const is dropped only to share the template; call_plain puts it back before the write slot
  // sees the buffer.
  return rw_dispatch<WRITE>(file, (void __user *)buf, count, pos);
}

// ---- vectored I/O ---------------------------------------------------------------------------

// A table without iterator slots: the plain slot once per segment, until an
// error (reported only when nothing moved) or a short transfer.
template <int Dir>
static ssize_t rw_segment_loop(struct file *file, struct iov_iter *iter, loff_t *pos, unsigned int flags) {
  // A plain slot has no argument for flags, so a flag that changes the result must be refused;
  // RWF_HIPRI alone is let through and ignored.
  if (flags & ~RWF_HIPRI) return -EOPNOTSUPP;
  ssize_t ret = 0;
  while (iov_iter_count(iter)) {
    const struct iovec *v = iter->iov;
    // What is left of the current segment, bounded by the total. With segments of 100 and 50 bytes
    // and 30 already consumed, the total is 120 and len is min(120, 70) = 70.
    size_t len = min(iov_iter_count(iter), v->iov_len - iter->skip);
    ssize_t nr = rw_dir<Dir>::call_plain(file, (char __user *)v->iov_base + iter->skip, len, pos);
    if (nr < 0) {
      // After some bytes have moved, the error is dropped and the byte count returned.
      if (!ret) ret = nr;
      break;
    }
    ret += nr;
    if ((size_t)nr != len) break;
    if (len) {
      iov_iter_advance(iter, len);
    } else {  // an empty segment: on to the next
      // Advancing by zero bytes would leave the loop on this same segment forever, so the segment
      // fields are stepped by hand.
      iter->iov++;
      iter->seg_count--;
      iter->skip = 0;
    }
  }
  return ret;
}

// Common path of the vectored and iterator calls. It takes no write protection itself: rw_vector
// puts file_start_write and file_end_write around it.
template <int Dir> static ssize_t rw_iter(struct file *file, struct iov_iter *iter, loff_t *pos, unsigned int flags) {
  using D = rw_dir<Dir>;
  if (!(file->f_mode & D::need)) return -EBADF;
  if (!(file->f_mode & D::can)) return -EINVAL;
  size_t total = iov_iter_count(iter);
  // An empty read still counts as an access, an empty write does nothing. Both return before the
  // range and the per-call flags are looked at.
  if (!total) {
    if (Dir == READ) D::notify(file);
    return 0;
  }
  if ((ssize_t)total < 0) return -EINVAL;
  ssize_t ret = rw_check_range(Dir, file, pos, total);
  if (ret) return ret;
  if (D::iter(file)) {
    struct kiocb kiocb;
    init_sync_kiocb(&kiocb, file);
    ret = kiocb_apply_rw_flags(&kiocb, flags);
    if (!ret) ret = iter_slot_call<Dir>(file, &kiocb, iter, pos);
  } else {
    ret = rw_segment_loop<Dir>(file, iter, pos, flags);
  }
  // A read at end of file, which returns 0, is notified here, while rw_dispatch notifies only when
  // bytes moved.
  if (Dir == READ ? ret >= 0 : ret > 0) D::notify(file);
  return ret;
}

template <int Dir>
static ssize_t rw_vector(struct file *file, const struct iovec __user *vec, unsigned long vlen, loff_t *pos,
                         unsigned int flags) {
  // Short vectors use the stack array. The pointer is handed to import_iovec by address so that it
  // can be replaced, and after success it must not point at fast any more, because it goes to
  // kfree below.
  struct iovec fast[UIO_FASTIOV], *iov = fast;
  struct iov_iter iter;
  ssize_t ret = import_iovec(Dir, vec, (unsigned int)vlen, UIO_FASTIOV, &iov, &iter);
  if (ret < 0) return ret;
  if (Dir == WRITE) file_start_write(file);
  ret = rw_iter<Dir>(file, &iter, pos, flags);
  if (Dir == WRITE) file_end_write(file);
  kfree(iov);
  return ret;
}

ssize_t vfs_readv(struct file *file, const struct iovec __user *vec, unsigned long vlen, loff_t *pos,
                  unsigned int flags) {
  return rw_vector<READ>(file, vec, vlen, pos, flags);
}

ssize_t vfs_writev(struct file *file, const struct iovec __user *vec, unsigned long vlen, loff_t *pos,
                   unsigned int flags) {
  return rw_vector<WRITE>(file, vec, vlen, pos, flags);
}

// Insists on the iterator slot, because the fallback in rw_iter reads the segments as user-space
// iovecs, which an iterator from a kernel caller need not hold.
template <int Dir> static ssize_t iter_rw_checked(struct file *file, struct iov_iter *iter, loff_t *pos, unsigned int flags) {
  if (!rw_dir<Dir>::iter(file)) return -EINVAL;
  return rw_iter<Dir>(file, iter, pos, flags);
}

ssize_t vfs_iter_read(struct file *file, struct iov_iter *iter, loff_t *pos, unsigned int flags) {
  return iter_rw_checked<READ>(file, iter, pos, flags);
}

// Unlike vfs_writev, this does not call file_start_write; that is left to the caller.
ssize_t vfs_iter_write(struct file *file, struct iov_iter *iter, loff_t *pos, unsigned int flags) {
  return iter_rw_checked<WRITE>(file, iter, pos, flags);
}

// The caller owns the request and has set its position and flags. A result of -EIOCBQUEUED is
// allowed here and passed back, and being negative it raises no notification.
template <int Dir> static ssize_t iocb_rw(struct file *file, struct kiocb *iocb, struct iov_iter *iter) {
  using D = rw_dir<Dir>;
  if (!D::iter(file)) return -EINVAL;
  if (!(file->f_mode & D::need)) return -EBADF;
  if (!(file->f_mode & D::can)) return -EINVAL;
  size_t total = iov_iter_count(iter);
  ssize_t ret = 0;
  if (total) {
    ret = rw_check_range(Dir, file, &iocb->ki_pos, total);
    if (ret < 0) return ret;
    ret = D::iter(file)(iocb, iter);
  } else if (Dir == WRITE) {
    return 0;
  }
  if (Dir == READ ? ret >= 0 : ret > 0) D::notify(file);
  return ret;
}

ssize_t vfs_iocb_iter_read(struct file *file, struct kiocb *iocb, struct iov_iter *iter) {
  return iocb_rw<READ>(file, iocb, iter);
}

ssize_t vfs_iocb_iter_write(struct file *file, struct kiocb *iocb, struct iov_iter *iter) {
  return iocb_rw<WRITE>(file, iocb, iter);
}

// ---- kernel I/O -----------------------------------------------------------------------------

template <int Dir> static ssize_t kernel_rw(struct file *file, void *buf, size_t count, loff_t *pos) {
  using D = rw_dir<Dir>;
  // A static in a template exists once per instantiation, so read and write warnings are limited
  // separately.
  static DEFINE_RATELIMIT_RECORD(unsupported, 5 * HZ, 10);
  // A kernel caller using a file not opened for this direction is a programming error, hence the
  // warning that the user-space path does not give.
  if (WARN_ON_ONCE(!(file->f_mode & D::need))) return -EBADF;
  if (!(file->f_mode & D::can)) return -EINVAL;
  // The buffer is a kernel address, which a plain slot taking user pointers cannot handle. A table
  // with both slots is refused too, since user I/O would take the plain one.
  if (unlikely(!D::iter(file) || D::plain(file))) {
    if (__ratelimit(&unsupported))
      pr_warn("kernel %s not supported for file %pD4 (pid: %d comm: %.20s)\n", D::name, file,
              current_task->thread_id, current_task->comm);
    return -EINVAL;
  }
  if (count > RW_COUNT_MAX) count = RW_COUNT_MAX;
  struct kvec iov = {buf, count};
  struct kiocb kiocb;
  struct iov_iter iter;
  init_sync_kiocb(&kiocb, file);
  kiocb.ki_pos = pos ? *pos : 0;
  iov_iter_kvec(&iter, Dir, &iov, 1, count);
  ssize_t ret = D::iter(file)(&kiocb, &iter);
  BUG_ON(ret == -EIOCBQUEUED);
  if (ret > 0) {
    if (pos) *pos = kiocb.ki_pos;
    D::notify(file);
  }
  return ret;
}

ssize_t kernel_read(struct file *file, void *buf, size_t count, loff_t *pos) {
  ssize_t ret = rw_check_range(READ, file, pos, count);
  return ret ? ret : kernel_rw<READ>(file, buf, count, pos);
}

// Neither checks the range nor takes write protection; kernel_write does both first, and a direct
// caller has to see to them itself.
ssize_t __kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos) {
  return kernel_rw<WRITE>(file, (void *)buf, count, pos);
}

ssize_t kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos) {
  ssize_t ret = rw_check_range(WRITE, file, pos, count);
  if (ret) return ret;
  file_start_write(file);
  ret = __kernel_write(file, buf, count, pos);
  file_end_write(file);
  return ret;
}

// ---- write limits ---------------------------------------------------------------------------

int write_limits_check(struct file *file, loff_t pos, loff_t *count) {
  struct inode *inode = file->f_mapping ? file->f_mapping->host : file->f_inode;
  unsigned long limit = current_rlimit(RLIMIT_FSIZE);
  if (limit != RLIM_INFINITY) {
    // With a limit of 1000, a write of 300 bytes at 900 is cut to 100, while one starting at 1000
    // gets the signal and -EFBIG.
    if (pos >= (loff_t)limit) {
      send_sig(SIGXFSZ, current_task, 0);
      return -EFBIG;
    }
    *count = min(*count, (loff_t)limit - pos);
  }
  // The file-size maximum applies after the resource limit and sends no signal. A file opened
  // without O_LARGEFILE is held to the smaller bound.
  loff_t max_size = (file->f_flags & O_LARGEFILE) ? inode_max_bytes(inode) : MAX_NON_LFS;
  if (unlikely(pos >= max_size)) return -EFBIG;
  *count = min(*count, max_size - pos);
  return 0;
}

// Returns the number of bytes to write, 0 for nothing to do, or an error. It may move ki_pos and
// shorten the iterator, so callers must use both as they stand afterwards.
ssize_t generic_write_checks(struct kiocb *iocb, struct iov_iter *from) {
  struct file *file = iocb->ki_file;
  struct inode *inode = file->f_mapping->host;
  if (inode->i_flags & IF_SWAPFILE) return -ETXTBSY;
  if (!iov_iter_count(from)) return 0;
  // Must come before the limits, which are to be tested at the real write position. The caller has
  // to keep the file from growing until the write is done, or the position is stale.
  if (iocb->ki_flags & KI_APPEND) iocb->ki_pos = i_size_read(inode);
  // Not waiting is accepted only together with direct I/O.
  if ((iocb->ki_flags & KI_NOWAIT) && !(iocb->ki_flags & KI_DIRECT)) return -EINVAL;
  loff_t count = (loff_t)iov_iter_count(from);
  int ret = write_limits_check(file, iocb->ki_pos, &count);
  if (ret) return ret;
  iov_iter_truncate(from, (u64)count);
  return (ssize_t)iov_iter_count(from);
}

int copy_files_check(struct file *in, struct file *out) {
  struct inode *inode_in = file_inode(in), *inode_out = file_inode(out);
  if (S_ISDIR(inode_in->i_mode) || S_ISDIR(inode_out->i_mode)) return -EISDIR;
  if (!S_ISREG(inode_in->i_mode) || !S_ISREG(inode_out->i_mode)) return -EINVAL;
  // An appending out file is refused because its writes go to the end, not to the position the
  // caller names.
  if (!(in->f_mode & FM_READ) || !(out->f_mode & FM_WRITE) || (out->f_flags & O_APPEND)) return -EBADF;
  return 0;
}

// Regular files of a read-only filesystem whose data lives in the page
// cache: generic seek, the page-cache read loop, mappings that may not be
// both shared and writable, and splice from the page cache; no write slot.
const struct file_ops generic_ro_fops = {
    .llseek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .mmap = generic_file_readonly_mmap,
    .splice_read = generic_file_splice_read,
};
