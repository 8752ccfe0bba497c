// Seeking: the generic seek operations that file tables use, and the two
// seek calls.
#include "nolvo/read_write.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/limits.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/syscall.h"

static inline bool unsigned_offsets(const struct file *file) { return file->f_mode & FM_UNSIGNED_OFFSET; }

static inline loff_t position_store(struct file *file, loff_t offset) {
  if (offset != file->f_pos) {
    file->f_pos = offset;
    file->f_version = 0;
  }
  return offset;
}

loff_t vfs_setpos(struct file *file, loff_t offset, loff_t maxsize) {
  if (offset < 0 && !unsigned_offsets(file)) return -EINVAL;
  if (offset > maxsize) return -EINVAL;
  return position_store(file, offset);
}

loff_t generic_file_llseek_size(struct file *file, loff_t offset, int whence, loff_t maxsize, loff_t eof) {
  switch (whence) {
  case SEEK_END:
    offset += eof;
    break;
  case SEEK_CUR:
    // No change asked: the position as it is, with no limit applied.
    if (offset == 0) return file->f_pos;
    return vfs_setpos(file, file->f_pos + offset, maxsize);
  case SEEK_DATA:
    // Unsigned: a negative offset is past every end.
    if ((u64)offset >= (u64)eof) return -ENXIO;
    break;
  case SEEK_HOLE:
    if ((u64)offset >= (u64)eof) return -ENXIO;
    offset = eof;
    break;
  }
  return vfs_setpos(file, offset, maxsize);
}

loff_t generic_file_llseek(struct file *file, loff_t offset, int whence) {
  struct inode *inode = file->f_mapping->host;
  return generic_file_llseek_size(file, offset, whence, inode_max_bytes(inode), i_size_read(inode));
}

loff_t fixed_size_llseek(struct file *file, loff_t offset, int whence, loff_t size) {
  if (whence > SEEK_END) return -EINVAL;
  return generic_file_llseek_size(file, offset, whence, size, size);
}

loff_t no_seek_end_llseek(struct file *file, loff_t offset, int whence) {
  if (whence > SEEK_CUR) return -EINVAL;
  return generic_file_llseek_size(file, offset, whence, LLONG_MAX, 0);
}

loff_t no_seek_end_llseek_size(struct file *file, loff_t offset, int whence, loff_t size) {
  if (whence > SEEK_CUR) return -EINVAL;
  return generic_file_llseek_size(file, offset, whence, size, 0);
}

loff_t noop_llseek(struct file *file, loff_t offset, int whence) { return file->f_pos; }

loff_t no_llseek(struct file *file, loff_t offset, int whence) { return -ESPIPE; }

loff_t default_llseek(struct file *file, loff_t offset, int whence) {
  struct inode *inode = file_inode(file);
  loff_t ret;
  inode_lock(inode);
  switch (whence) {
  case SEEK_END:
    offset += i_size_read(inode);
    break;
  case SEEK_CUR:
    if (offset == 0) {
      ret = file->f_pos;
      goto out;
    }
    offset += file->f_pos;
    break;
  case SEEK_DATA:
    if (offset >= i_size_read(inode)) {
      ret = -ENXIO;
      goto out;
    }
    break;
  case SEEK_HOLE:
    if (offset >= i_size_read(inode)) {
      ret = -ENXIO;
      goto out;
    }
    offset = i_size_read(inode);
    break;
  }
  ret = -EINVAL;
  if (offset >= 0 || unsigned_offsets(file)) ret = position_store(file, offset);
out:
  inode_unlock(inode);
  return ret;
}

loff_t vfs_llseek(struct file *file, loff_t offset, int whence) {
  if (!(file->f_mode & FM_SEEK) || !file->f_op->llseek) return -ESPIPE;
  return file->f_op->llseek(file, offset, whence);
}

// A seek call under the position lock: whence above SEEK_HOLE is -EINVAL;
// the result of the seek goes through `finish`.
template <typename F> static long seek_call(unsigned int fd, loff_t offset, unsigned int whence, F finish) {
  struct fd_ref f = fdget_pos_lock(fd);
  struct file *file = fd_file(f);
  if (!file) return -EBADF;
  long ret = whence <= SEEK_MAX ? finish(vfs_llseek(file, offset, (int)whence)) : -EINVAL;
  fdput_pos(f);
  return ret;
}

// lseek (fd, 32-bit offset, whence): a result that does not fit 32 bits is
// -EOVERFLOW, although the position has moved.
extern "C" long sys_lseek(struct saved_regs *regs) {
  return seek_call((unsigned int)regs->bx, (loff_t)(long)regs->cx, (unsigned int)regs->dx, [](loff_t res) {
    long ret = (long)res;
    return res == (loff_t)ret ? ret : (long)-EOVERFLOW;
  });
}

// The 64-bit seek (fd, offset high, offset low, result pointer, whence):
// the new position is stored at the pointer.
extern "C" long sys_llseek(struct saved_regs *regs) {
  void __user *result = (void __user *)regs->si;
  return seek_call((unsigned int)regs->bx, syscall_arg64(regs->dx, regs->cx), (unsigned int)regs->di,
                   [result](loff_t res) -> long {
                     if (res < 0) return (long)res;
                     return _copy_to_user(result, &res, sizeof(res)) ? -EFAULT : 0;
                   });
}
