// Directory reading: a directory's iterate slot run under its inode lock,
// and the three directory-entry calls, whose callbacks pack the entries
// into their user layouts.
#include "nolvo/dirent.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/kernel.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/vfs_file_io.h"
#include "nolvo/x86/ptrace.h"
#include "file_neighbours.h"

int iterate_dir(struct file *file, struct dir_context *ctx) {
  struct inode *inode = file_inode(file);
  bool shared = file->f_op->iterate_shared != nullptr;
  if (!shared && !file->f_op->iterate) return -ENOTDIR;
  int res = shared ? down_read_killable(&inode->i_rwsem) : down_write_killable(&inode->i_rwsem);
  if (res) return res;
  res = -ENOENT;
  if (!(inode->i_flags & IF_DEAD)) {
    ctx->pos = file->f_pos;
    res = shared ? file->f_op->iterate_shared(file, ctx) : file->f_op->iterate(file, ctx);
    file->f_pos = ctx->pos;
    if (!(file->f_mode & FM_NO_NOTIFY)) fsnotify_hook_access(file);
    if (!(file->f_flags & O_NOATIME)) touch_atime(&file->f_path);
  }
  if (shared)
    inode_unlock_shared(inode);
  else
    inode_unlock(inode);
  return res;
}

int dirent_name_check(const char *name, int len) {
  if (len <= 0 || len >= PATH_MAX || memchr(name, '/', (size_t)len)) return -EIO;
  return 0;
}

namespace {

// The state of one directory-entry call: where the next record goes, the
// length of the previous one (0 before the first), the bytes left.
struct getdents_state {
  struct dir_context ctx;
  char __user *current_dir;
  int prev_reclen;
  int count;
  int error;
};

// Writes the name and its terminating zero at `to`: false on a fault.
bool put_name(char __user *to, const char *name, int namelen) {
  const char zero = 0;
  return !_copy_to_user(to, name, (unsigned long)namelen) && !_copy_to_user(to + namelen, &zero, 1);
}

// The checks both packing callbacks make once the record length is known:
// 0 to write the record, or the error to stop with.
int record_admit(struct getdents_state *buf, int reclen) {
  buf->error = -EINVAL;  // what the call reports if no record fits
  if (reclen > buf->count) return -EINVAL;
  if (buf->prev_reclen && task_signal_pending(current_task)) return -EINTR;
  // From the previous record (whose next-offset field is written) to the end of this one.
  if (!access_ok(buf->current_dir - buf->prev_reclen, (unsigned long)(buf->prev_reclen + reclen)))
    return buf->error = -EFAULT;
  return 0;
}

void record_done(struct getdents_state *buf, int reclen) {
  buf->prev_reclen = reclen;
  buf->current_dir += reclen;
  buf->count -= reclen;
}

int filldir64(struct dir_context *ctx, const char *name, int namelen, loff_t offset, u64 ino, unsigned int d_type) {
  struct getdents_state *buf = container_of(ctx, struct getdents_state, ctx);
  int reclen = (int)ALIGN_UP(offsetof(struct dirent64_layout, d_name) + (size_t)namelen + 1, sizeof(u64));
  buf->error = dirent_name_check(name, namelen);
  if (buf->error) return buf->error;
  int err = record_admit(buf, reclen);
  if (err) return err;
  auto *dirent = (struct dirent64_layout __user *)buf->current_dir;
  auto *prev = (struct dirent64_layout __user *)(buf->current_dir - buf->prev_reclen);
  struct dirent64_layout head = {ino, 0, (u16)reclen, (u8)d_type};
  s64 off = offset;
  if (_copy_to_user(&prev->d_off, &off, sizeof(off)) ||
      _copy_to_user(&dirent->d_ino, &head.d_ino, sizeof(head.d_ino)) ||
      _copy_to_user(&dirent->d_reclen, &head.d_reclen, sizeof(head.d_reclen) + sizeof(head.d_type)) ||
      !put_name(dirent->d_name, name, namelen))
    return buf->error = -EFAULT;
  record_done(buf, reclen);
  return 0;
}

int filldir(struct dir_context *ctx, const char *name, int namelen, loff_t offset, u64 ino, unsigned int d_type) {
  struct getdents_state *buf = container_of(ctx, struct getdents_state, ctx);
  int reclen = (int)ALIGN_UP(offsetof(struct dirent_layout, d_name) + (size_t)namelen + 2, sizeof(u32));
  buf->error = dirent_name_check(name, namelen);
  if (buf->error) return buf->error;
  buf->error = -EINVAL;
  if (reclen > buf->count) return -EINVAL;
  if (ino > 0xffffffffull) return buf->error = -EOVERFLOW;
  int err = record_admit(buf, reclen);
  if (err) return err;
  auto *dirent = (struct dirent_layout __user *)buf->current_dir;
  auto *prev = (struct dirent_layout __user *)(buf->current_dir - buf->prev_reclen);
  u32 off = (u32)offset, d_ino = (u32)ino;
  u16 len = (u16)reclen;
  u8 type = (u8)d_type;
  if (_copy_to_user(&prev->d_off, &off, sizeof(off)) || _copy_to_user(&dirent->d_ino, &d_ino, sizeof(d_ino)) ||
      _copy_to_user(&dirent->d_reclen, &len, sizeof(len)) || !put_name(dirent->d_name, name, namelen) ||
      _copy_to_user(buf->current_dir + reclen - 1, &type, 1))
    return buf->error = -EFAULT;
  record_done(buf, reclen);
  return 0;
}

// The body of both directory-entry calls: the bytes written, or an error.
template <typename Layout>
long getdents_common(unsigned long fd, char __user *dirent, unsigned long count, filldir_t fill) {
  struct getdents_state buf = {};
  buf.ctx.actor = fill;
  buf.current_dir = dirent;
  buf.count = (int)min(count, (unsigned long)INT_MAX);
  struct fd_ref f = fdget_pos_lock((unsigned int)fd);
  struct file *file = fd_file(f);
  if (!file) return -EBADF;
  long error = iterate_dir(file, &buf.ctx);
  if (error >= 0) error = buf.error;
  if (buf.prev_reclen) {
    // The last record's next-offset field holds where the directory stands now.
    decltype(Layout::d_off) pos = (decltype(Layout::d_off))buf.ctx.pos;
    auto *last = (Layout __user *)(buf.current_dir - buf.prev_reclen);
    if (_copy_to_user(&last->d_off, &pos, sizeof(pos)))
      error = -EFAULT;
    else
      error = (long)(min(count, (unsigned long)INT_MAX) - (unsigned long)buf.count);
  }
  fdput_pos(f);
  return error;
}

// Old readdir: one entry per call.
struct readdir_state {
  struct dir_context ctx;
  struct old_dirent_layout __user *dirent;
  int result;
};

int fillonedir(struct dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino, unsigned int d_type) {
  struct readdir_state *buf = container_of(ctx, struct readdir_state, ctx);
  if (buf->result) return -EINVAL;
  buf->result = dirent_name_check(name, namlen);
  if (buf->result) return buf->result;
  if (ino > 0xffffffffull) return buf->result = -EOVERFLOW;
  buf->result++;
  struct old_dirent_layout __user *dirent = buf->dirent;
  if (!access_ok(dirent, offsetof(struct old_dirent_layout, d_name) + (unsigned long)namlen + 1))
    return buf->result = -EFAULT;
  struct old_dirent_layout head = {(u32)ino, (u32)offset, (u16)namlen};
  if (_copy_to_user(dirent, &head, sizeof(head)) || !put_name(dirent->d_name, name, namlen))
    return buf->result = -EFAULT;
  return 0;
}

} // namespace

extern "C" long sys_getdents(struct saved_regs *regs) {
  return getdents_common<struct dirent_layout>(regs->bx, (char __user *)regs->cx, regs->dx, filldir);
}

extern "C" long sys_getdents64(struct saved_regs *regs) {
  return getdents_common<struct dirent64_layout>(regs->bx, (char __user *)regs->cx, regs->dx, filldir64);
}

extern "C" long sys_old_readdir(struct saved_regs *regs) {
  struct fd_ref f = fdget_pos_lock((unsigned int)regs->bx);
  struct file *file = fd_file(f);
  if (!file) return -EBADF;
  struct readdir_state buf = {};
  buf.ctx.actor = fillonedir;
  buf.dirent = (struct old_dirent_layout __user *)regs->cx;
  long error = iterate_dir(file, &buf.ctx);
  if (buf.result) error = buf.result;
  fdput_pos(f);
  return error;
}
