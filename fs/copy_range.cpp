// Moving data between two files inside the kernel: the
// descriptor-to-descriptor copy calls and copy_file_range, by cloning, by
// the tables' own copy operation or by splicing.
#include "nolvo/read_write.h"
#include "nolvo/remap_range.h"
#include "nolvo/splice.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/kernel.h"
#include "nolvo/uaccess.h"
#include "nolvo/uio.h"
#include "nolvo/x86/ptrace.h"
#include "file_neighbours.h"


static inline loff_t max_bytes_of(struct file *file) { return inode_max_bytes(file_inode(file)); }

// The descriptor-to-descriptor copy: from in_fd at *ppos (its own position
// without a pointer) to out_fd at its position, at most `max` (0: the
// smaller largest file size of the two) as the end of the input.
static long sendfile_engine(int out_fd, int in_fd, loff_t *ppos, size_t count, loff_t max) {
  struct fd_ref in = __fdget((unsigned int)in_fd);
  struct file *in_file = fd_file(in);
  if (!in_file) return -EBADF;
  long ret = -EBADF;
  struct fd_ref out = {0};
  struct file *out_file = nullptr;
  loff_t pos, out_pos;
  if (!(in_file->f_mode & FM_READ)) goto put_in;
  if (!ppos) {
    pos = in_file->f_pos;
  } else {
    pos = *ppos;
    ret = -ESPIPE;
    if (!(in_file->f_mode & FM_PREAD)) goto put_in;
  }
  ret = rw_check_range(READ, in_file, &pos, count);
  if (ret < 0) goto put_in;
  if (count > RW_COUNT_MAX) count = RW_COUNT_MAX;

  ret = -EBADF;
  out = __fdget((unsigned int)out_fd);
  out_file = fd_file(out);
  if (!out_file) goto put_in;
  if (!(out_file->f_mode & FM_WRITE)) goto put_out;
  out_pos = out_file->f_pos;
  ret = rw_check_range(WRITE, out_file, &out_pos, count);
  if (ret < 0) goto put_out;

  if (!max) max = min(max_bytes_of(in_file), max_bytes_of(out_file));
  if (unlikely(pos + (loff_t)count > max)) {
    ret = -EOVERFLOW;
    if (pos >= max) goto put_out;
    count = (size_t)(max - pos);
  }

  file_start_write(out_file);
  ret = do_splice_direct(in_file, &pos, out_file, &out_pos, count, 0);
  file_end_write(out_file);
  if (ret > 0) {
    fsnotify_hook_access(in_file);
    fsnotify_hook_modify(out_file);
    out_file->f_pos = out_pos;
    if (ppos)
      *ppos = pos;
    else
      in_file->f_pos = pos;
  }
  if (pos > max) ret = -EOVERFLOW;
put_out:
  fdput(out);
put_in:
  fdput(in);
  return ret;
}

// sendfile and sendfile64 (out, in, offset pointer or null, count): the
// offset is read and written back as a T, the input ends at `max`.
template <typename T> static long sendfile_call(struct saved_regs *regs, loff_t max) {
  T __user *offset = (T __user *)regs->dx;
  if (!offset) return sendfile_engine((int)regs->bx, (int)regs->cx, nullptr, regs->si, 0);
  T off;
  if (_copy_from_user(&off, offset, sizeof(off))) return -EFAULT;
  loff_t pos = off;
  long ret = sendfile_engine((int)regs->bx, (int)regs->cx, &pos, regs->si, max);
  off = (T)pos;
  if (_copy_to_user(offset, &off, sizeof(off))) return -EFAULT;
  return ret;
}

extern "C" long sys_sendfile(struct saved_regs *regs) { return sendfile_call<s32>(regs, MAX_NON_LFS); }
extern "C" long sys_sendfile64(struct saved_regs *regs) { return sendfile_call<loff_t>(regs, 0); }

ssize_t generic_copy_file_range(struct file *in, loff_t pos_in, struct file *out, loff_t pos_out, size_t len,
                                unsigned int flags) {
  return do_splice_direct(in, &pos_in, out, &pos_out, min(len, (size_t)RW_COUNT_MAX), 0);
}

ssize_t vfs_copy_file_range(struct file *in, loff_t pos_in, struct file *out, loff_t pos_out, size_t len,
                            unsigned int flags) {
  struct inode *inode_in = file_inode(in), *inode_out = file_inode(out);
  if (flags) return -EINVAL;
  ssize_t ret = copy_files_check(in, out);
  if (ret) return ret;
  if (inode_out->i_flags & IF_IMMUTABLE) return -EPERM;
  if ((inode_in->i_flags & IF_SWAPFILE) || (inode_out->i_flags & IF_SWAPFILE)) return -ETXTBSY;
  if ((u64)pos_in + len < (u64)pos_in || (u64)pos_out + len < (u64)pos_out) return -EOVERFLOW;
  // Never past the end of the input.
  loff_t size_in = i_size_read(inode_in);
  loff_t count = pos_in >= size_in ? 0 : min((loff_t)len, size_in - pos_in);
  ret = write_limits_check(out, pos_out, &count);
  if (ret) return ret;
  if (inode_in == inode_out && pos_out + count > pos_in && pos_out < pos_in + count) return -EINVAL;
  len = (size_t)count;
  ret = rw_check_range(READ, in, &pos_in, len);
  if (unlikely(ret)) return ret;
  ret = rw_check_range(WRITE, out, &pos_out, len);
  if (unlikely(ret)) return ret;
  if (len == 0) return 0;

  file_start_write(out);
  if (in->f_op->remap_range && inode_in->i_sb == inode_out->i_sb) {
    loff_t cloned = in->f_op->remap_range(in, pos_in, out, pos_out, min(len, (size_t)RW_COUNT_MAX),
                                          REMAP_FILE_CAN_SHORTEN);
    if (cloned > 0) {
      ret = (ssize_t)cloned;
      goto done;
    }
  }
  if (out->f_op->copy_file_range && out->f_op->copy_file_range == in->f_op->copy_file_range)
    ret = out->f_op->copy_file_range(in, pos_in, out, pos_out, len, 0);
  else
    ret = generic_copy_file_range(in, pos_in, out, pos_out, len, 0);
  WARN_ON_ONCE(ret == -EOPNOTSUPP);
done:
  if (ret > 0) {
    fsnotify_hook_access(in);
    fsnotify_hook_modify(out);
  }
  file_end_write(out);
  return ret;
}

// copy_file_range (in fd, in offset pointer, out fd, out offset pointer,
// length, flags): a null pointer means the file's own position.
extern "C" long sys_copy_file_range(struct saved_regs *regs) {
  loff_t __user *off_in = (loff_t __user *)regs->cx, *off_out = (loff_t __user *)regs->si;
  struct fd_ref f_in = __fdget((unsigned int)regs->bx);
  struct file *in = fd_file(f_in);
  if (!in) return -EBADF;
  long ret = -EBADF;
  struct fd_ref f_out = __fdget((unsigned int)regs->dx);
  struct file *out = fd_file(f_out);
  loff_t pos_in, pos_out;
  if (!out) goto put_in;
  ret = -EFAULT;
  if (off_in) {
    if (_copy_from_user(&pos_in, off_in, sizeof(pos_in))) goto put_out;
  } else {
    pos_in = in->f_pos;
  }
  if (off_out) {
    if (_copy_from_user(&pos_out, off_out, sizeof(pos_out))) goto put_out;
  } else {
    pos_out = out->f_pos;
  }
  ret = vfs_copy_file_range(in, pos_in, out, pos_out, regs->di, (unsigned int)regs->bp);
  if (ret > 0) {
    pos_in += ret;
    pos_out += ret;
    if (off_in) {
      if (_copy_to_user(off_in, &pos_in, sizeof(pos_in))) ret = -EFAULT;
    } else {
      in->f_pos = pos_in;
    }
    if (off_out) {
      if (_copy_to_user(off_out, &pos_out, sizeof(pos_out))) ret = -EFAULT;
    } else {
      out->f_pos = pos_out;
    }
  }
put_out:
  fdput(f_out);
put_in:
  fdput(f_in);
  return ret;
}
