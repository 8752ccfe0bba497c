// The read and write calls: plain and vectored at the file position (under
// the position lock of a shared file), positional, and flagged.
#include "nolvo/read_write.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/uio.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/syscall.h"

// The position a call works on: a copy of f_pos, none for a stream.
static inline loff_t *file_pos_copy(struct file *file, loff_t *copy) {
  if (file->f_mode & FM_STREAM) return nullptr;
  *copy = file->f_pos;
  return copy;
}

// A call at the file position: fn(file, pos) on the copy, which is stored
// back when the result is not negative.
template <typename F> static long at_file_position(unsigned int fd, F fn) {
  struct fd_ref f = fdget_pos_lock(fd);
  struct file *file = fd_file(f);
  if (!file) return -EBADF;
  loff_t copy;
  loff_t *pos = file_pos_copy(file, &copy);
  long ret = fn(file, pos);
  if (ret >= 0 && pos) file->f_pos = copy;
  fdput_pos(f);
  return ret;
}

// A call at a given position (the file position untouched): -EINVAL for a
// negative one, -ESPIPE without the mode bit.
template <typename F> static long at_position(unsigned int fd, loff_t pos, unsigned int need, F fn) {
  if (pos < 0) return -EINVAL;
  struct fd_ref f = __fdget(fd);
  struct file *file = fd_file(f);
  if (!file) return -EBADF;
  long ret = (file->f_mode & need) ? fn(file, &pos) : -ESPIPE;
  fdput(f);
  return ret;
}

extern "C" long sys_read(struct saved_regs *regs) {
  char __user *buf = (char __user *)regs->cx;
  size_t count = regs->dx;
  return at_file_position((unsigned int)regs->bx,
                          [&](struct file *file, loff_t *pos) { return file_read_dispatch(file, buf, count, pos); });
}

extern "C" long sys_write(struct saved_regs *regs) {
  const char __user *buf = (const char __user *)regs->cx;
  size_t count = regs->dx;
  return at_file_position((unsigned int)regs->bx,
                          [&](struct file *file, loff_t *pos) { return file_write_dispatch(file, buf, count, pos); });
}

extern "C" long ksys_pread64(unsigned int fd, char __user *buf, size_t count, loff_t pos) {
  return at_position(fd, pos, FM_PREAD,
                     [&](struct file *file, loff_t *ppos) { return file_read_dispatch(file, buf, count, ppos); });
}

extern "C" long ksys_pwrite64(unsigned int fd, const char __user *buf, size_t count, loff_t pos) {
  return at_position(fd, pos, FM_PWRITE,
                     [&](struct file *file, loff_t *ppos) { return file_write_dispatch(file, buf, count, ppos); });
}

// Vectored calls: (fd, vectors, count) at the file position, or with
// (position low, high) and, for the flagged ones, per-call flags.
template <bool Write> static long vectored_at_file_position(struct saved_regs *regs, unsigned int flags) {
  const struct iovec __user *vec = (const struct iovec __user *)regs->cx;
  unsigned long vlen = regs->dx;
  return at_file_position((unsigned int)regs->bx, [&](struct file *file, loff_t *pos) {
    return Write ? vfs_writev(file, vec, vlen, pos, flags) : vfs_readv(file, vec, vlen, pos, flags);
  });
}

template <bool Write> static long vectored_at(struct saved_regs *regs, loff_t pos, unsigned int flags) {
  const struct iovec __user *vec = (const struct iovec __user *)regs->cx;
  unsigned long vlen = regs->dx;
  return at_position((unsigned int)regs->bx, pos, Write ? FM_PWRITE : FM_PREAD, [&](struct file *file, loff_t *ppos) {
    return Write ? vfs_writev(file, vec, vlen, ppos, flags) : vfs_readv(file, vec, vlen, ppos, flags);
  });
}

// The flagged calls: position -1 (both halves all ones) means the file position.
template <bool Write> static long vectored_flagged(struct saved_regs *regs) {
  loff_t pos = syscall_arg64(regs->si, regs->di);
  unsigned int flags = (unsigned int)regs->bp;
  return pos == -1 ? vectored_at_file_position<Write>(regs, flags) : vectored_at<Write>(regs, pos, flags);
}

extern "C" long sys_readv(struct saved_regs *regs) { return vectored_at_file_position<false>(regs, 0); }
extern "C" long sys_writev(struct saved_regs *regs) { return vectored_at_file_position<true>(regs, 0); }
extern "C" long sys_preadv(struct saved_regs *regs) {
  return vectored_at<false>(regs, syscall_arg64(regs->si, regs->di), 0);
}
extern "C" long sys_pwritev(struct saved_regs *regs) {
  return vectored_at<true>(regs, syscall_arg64(regs->si, regs->di), 0);
}
extern "C" long sys_preadv2(struct saved_regs *regs) { return vectored_flagged<false>(regs); }
extern "C" long sys_pwritev2(struct saved_regs *regs) { return vectored_flagged<true>(regs); }
