// Overlay files: an open regular file of the overlay is a front for one
// open file of the topmost real inode; reads, writes, seeks, syncs,
// mappings, allocation and advice are passed to it under the mounter's
// credentials and the changed attributes copied back.
#include "ovl.h"

#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/dirent.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs_open.h"
#include "nolvo/fs_perm.h"
#include "nolvo/mm.h"
#include "nolvo/open.h"
#include "nolvo/pagemap.h"
#include "nolvo/read_write.h"
#include "nolvo/remap_range.h"
#include "nolvo/splice.h"
#include "nolvo/uio.h"
#include "nolvo/vfs_file_io.h"

namespace {

// What the real file is always opened with: no access-time updates, no change notifications.
constexpr unsigned int OVL_OPEN_FLAGS = O_NOATIME | O_NO_NOTIFY;
// The flags that may change on an open file.
constexpr unsigned int OVL_SETFL_MASK = O_APPEND | O_NONBLOCK | O_DIRECT;
static_assert(OVL_OPEN_FLAGS == 0x4040000u && OVL_SETFL_MASK == 0x4C00u);

struct file *real_of(struct file *file) { return (struct file *)file->private_data; }

struct file *ovl_open_real_file(struct file *file, struct inode *real) {
  unsigned int flags = file->f_flags | OVL_OPEN_FLAGS;
  int acc = AM_OPEN;
  switch (flags & O_ACCMODE) {
  case O_RDONLY: acc |= AM_READ; break;
  case O_WRONLY: acc |= AM_WRITE; break;
  default: acc |= AM_READ | AM_WRITE; break;
  }
  if (flags & O_APPEND) acc |= AM_APPEND;
  const struct cred *old = ovl_override_creds(file->f_inode->i_sb);
  struct file *rf;
  int err = inode_permission(real, acc);
  if (err) rf = (struct file *)ERR_PTR(err);
  else if (!inode_owner_or_capable(real)) rf = (struct file *)ERR_PTR(-EPERM);
  else rf = open_with_fake_path(&file->f_path, flags, real, OVL_FS(file->f_inode->i_sb)->mounter_creds);
  revert_creds(old);
  return rf;
}

// Brings the real file's changeable flags in line with the overlay file's.
int sync_flags(struct file *file, struct file *rf) {
  unsigned int want = file->f_flags | OVL_OPEN_FLAGS;
  if (!((want ^ rf->f_flags) & OVL_SETFL_MASK)) return 0;
  if (((want ^ rf->f_flags) & O_APPEND) && (rf->f_inode->i_flags & IF_APPEND)) return -EPERM;
  if (rf->f_op->check_flags) {
    int err = rf->f_op->check_flags((int)want);
    if (err) return err;
  }
  rf->f_flags = (rf->f_flags & ~OVL_SETFL_MASK) | (want & OVL_SETFL_MASK);
  return 0;
}

int ovl_open(struct inode *inode, struct file *file) {
  bool writes = (file->f_mode & FM_WRITE) || (file->f_flags & O_TRUNC);
  // Writing needs the entry, and for a metadata-only copy its data, in the upper layer.
  if (writes && !S_ISCHR(inode->i_mode) && !S_ISBLK(inode->i_mode)) {
    if (!ovl_inode_upper(inode) && !ovl_has_upper(OVL_FS(inode->i_sb))) return -EROFS;
    int err = ovl_copy_up_for_open(file->f_path.dentry, file->f_flags);
    if (err) return err;
  }
  file->f_flags &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
  // A metadata-only copy still reads its data from the lower file.
  struct inode *real = ovl_inode_real(inode);
  if (!(OVL_I(inode)->flags & OVL_I_UPPERDATA) && OVL_I(inode)->lower_inode) real = OVL_I(inode)->lower_inode;
  struct file *rf = ovl_open_real_file(file, real);
  if (IS_ERR(rf)) return (int)PTR_ERR(rf);
  file->private_data = rf;
  return 0;
}

int ovl_release(struct inode *, struct file *file) {
  fput(real_of(file));
  return 0;
}

void touch_real_atime(struct file *file) {
  if (file->f_flags & O_NOATIME) return;
  struct inode *inode = file_inode(file);
  struct inode *upper = ovl_inode_upper(inode);
  if (upper) {
    inode->i_mtime = upper->i_mtime;
    inode->i_ctime = upper->i_ctime;
  }
  touch_atime(&file->f_path);
}

ssize_t ovl_read_iter(struct kiocb *iocb, struct iov_iter *iter) {
  struct file *file = iocb->ki_file;
  if (!iov_iter_count(iter)) return 0;
  struct file *rf = real_of(file);
  int err = sync_flags(file, rf);
  if (err) return err;
  const struct cred *old = ovl_override_creds(file_inode(file)->i_sb);
  ssize_t ret = vfs_iter_read(rf, iter, &iocb->ki_pos, iocb->ki_flags & 15);
  revert_creds(old);
  touch_real_atime(file);
  return ret;
}

ssize_t ovl_write_iter(struct kiocb *iocb, struct iov_iter *iter) {
  struct file *file = iocb->ki_file;
  struct inode *inode = file_inode(file);
  if (!iov_iter_count(iter)) return 0;
  struct file *rf = real_of(file);
  inode_lock(inode);
  ovl_copyattr(ovl_inode_real(inode), inode);
  ssize_t ret = file_remove_privs(file);
  if (!ret) ret = sync_flags(file, rf);
  if (!ret) {
    unsigned int flags = iocb->ki_flags & 15;
    if (OVL_FS(inode->i_sb)->opts.is_volatile) flags &= ~(KI_DSYNC | KI_SYNC);
    const struct cred *old = ovl_override_creds(inode->i_sb);
    ret = vfs_iter_write(rf, iter, &iocb->ki_pos, flags);
    revert_creds(old);
    ovl_copyattr(ovl_inode_real(inode), inode);
  }
  inode_unlock(inode);
  return ret;
}

loff_t ovl_llseek(struct file *file, loff_t offset, int whence) {
  if (!offset && whence == SEEK_CUR) return file->f_pos;
  if (!offset && whence == SEEK_SET) return vfs_setpos(file, 0, 0);
  struct file *rf = real_of(file);
  struct inode *inode = file_inode(file);
  inode_lock(inode);
  rf->f_pos = file->f_pos;
  const struct cred *old = ovl_override_creds(inode->i_sb);
  loff_t ret = vfs_llseek(rf, offset, whence);
  revert_creds(old);
  file->f_pos = rf->f_pos;
  inode_unlock(inode);
  return ret;
}

int ovl_fsync(struct file *file, loff_t start, loff_t end, int datasync) {
  struct inode *inode = file_inode(file);
  struct ovl_fs_state *ofs = OVL_FS(inode->i_sb);
  if (!ovl_has_upper(ofs) || ofs->opts.is_volatile) return 0;
  struct file *rf = real_of(file);
  // A lower file is never synced.
  if (file_inode(rf) != ovl_inode_upper(inode)) return 0;
  const struct cred *old = ovl_override_creds(inode->i_sb);
  int ret = vfs_fsync_range(rf, start, end, datasync);
  revert_creds(old);
  return ret;
}

int ovl_mmap(struct file *file, struct vm_area_struct *area) {
  struct file *rf = real_of(file);
  if (!rf->f_op->mmap) return -ENODEV;
  if (area->file != file) return -EIO;
  area->file = get_file(rf);
  const struct cred *old = ovl_override_creds(file_inode(file)->i_sb);
  int ret = rf->f_op->mmap(rf, area);
  revert_creds(old);
  if (ret) {
    area->file = file;
    fput(rf);
  } else {
    fput(file);
  }
  touch_real_atime(file);
  return ret;
}

long ovl_fallocate(struct file *file, int mode, loff_t offset, loff_t len) {
  struct inode *inode = file_inode(file);
  const struct cred *old = ovl_override_creds(inode->i_sb);
  long ret = vfs_fallocate(real_of(file), mode, offset, len);
  revert_creds(old);
  ovl_copyattr(ovl_inode_real(inode), inode);
  return ret;
}

int ovl_fadvise(struct file *file, loff_t offset, loff_t len, int advice) {
  const struct cred *old = ovl_override_creds(file_inode(file)->i_sb);
  int ret = vfs_fadvise(real_of(file), offset, len, advice);
  revert_creds(old);
  return ret;
}

enum class ovl_copy_kind { copy, clone, dedupe };

// Copying, cloning or deduplicating between two overlay files is done on their real files.
loff_t ovl_copy_file_data(struct file *in, loff_t pos_in, struct file *out, loff_t pos_out, loff_t len,
                          unsigned int flags, ovl_copy_kind kind) {
  struct file *rin = real_of(in), *rout = real_of(out);
  const struct cred *old = ovl_override_creds(file_inode(out)->i_sb);
  loff_t ret;
  switch (kind) {
  case ovl_copy_kind::copy: ret = vfs_copy_file_range(rin, pos_in, rout, pos_out, (size_t)len, flags); break;
  case ovl_copy_kind::clone: ret = vfs_clone_file_range(rin, pos_in, rout, pos_out, len, flags); break;
  default: ret = vfs_dedupe_file_range_one(rin, pos_in, rout, pos_out, len, flags); break;
  }
  revert_creds(old);
  ovl_copyattr(ovl_inode_real(file_inode(out)), file_inode(out));
  return ret;
}

ssize_t ovl_copy_file_range(struct file *in, loff_t pos_in, struct file *out, loff_t pos_out, size_t len,
                            unsigned int flags) {
  return (ssize_t)ovl_copy_file_data(in, pos_in, out, pos_out, (loff_t)len, flags, ovl_copy_kind::copy);
}

loff_t ovl_remap_range(struct file *in, loff_t pos_in, struct file *out, loff_t pos_out, loff_t len,
                       unsigned int flags) {
  if (flags & ~(REMAP_FILE_DEDUP | REMAP_FILE_ADVISORY)) return -EINVAL;
  // A deduplication must not make a copy-up happen.
  if ((flags & REMAP_FILE_DEDUP) && (!ovl_inode_upper(file_inode(in)) || !ovl_inode_upper(file_inode(out))))
    return -EPERM;
  return ovl_copy_file_data(in, pos_in, out, pos_out, len, flags,
                            (flags & REMAP_FILE_DEDUP) ? ovl_copy_kind::dedupe : ovl_copy_kind::clone);
}

}  // namespace

const struct file_ops ovl_file_operations = {
    .llseek = ovl_llseek,
    .read_iter = ovl_read_iter,
    .write_iter = ovl_write_iter,
    .mmap = ovl_mmap,
    .open = ovl_open,
    .release = ovl_release,
    .fsync = ovl_fsync,
    .splice_read = generic_file_splice_read,
    .fallocate = ovl_fallocate,
    .copy_file_range = ovl_copy_file_range,
    .remap_range = ovl_remap_range,
    .fadvise = ovl_fadvise,
};
