// Opening on a found inode: an allocated file gets its path, inode, page
// cache and operations, write access when it writes, and the table's open
// slot; on failure it holds nothing again.  Also truncation with set-id
// removal, which an open with O_TRUNC ends in.
#include "nolvo/fs_open.h"

#include "nolvo/bug.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/filelock.h"
#include "nolvo/fs.h"
#include "nolvo/fs_attr.h"
#include "nolvo/module.h"
#include "nolvo/mount.h"
#include "nolvo/pagemap.h"
#include "nolvo/path.h"

namespace {

inline bool special_file(unsigned int mode) {
  return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
}

} // namespace

int file_open_on_inode(struct file *f, struct inode *inode, int (*open)(struct inode *, struct file *)) {
  int err;
  path_get(&f->f_path);
  f->f_inode = inode;
  f->f_mapping = inode->i_mapping;
  f->f_wb_err = errseq_sample(&f->f_mapping->wb_error_seq);
  if (inode->i_sb) f->f_sb_err = errseq_sample(&inode->i_sb->s_wb_err);

  if (unlikely(f->f_flags & O_PATH)) {
    f->f_mode = FM_PATH | FM_OPENED;
    f->f_op = &empty_file_ops;
    return 0;
  }

  if ((f->f_mode & FM_WRITE) && !special_file(inode->i_mode)) {
    err = get_write_access(inode);
    if (unlikely(err)) goto cleanup_file;
    err = mount_want_write_nofreeze(f->f_path.mnt);
    if (unlikely(err)) {
      put_write_access(inode);
      goto cleanup_file;
    }
    f->f_mode |= FM_WRITER;
  }
  if (S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode)) f->f_mode |= FM_ATOMIC_POS;

  f->f_op = inode->i_fop;
  if (WARN_ON(!f->f_op || !try_module_get(f->f_op->owner))) {
    f->f_op = nullptr;
    err = -ENODEV;
    goto cleanup_all;
  }
  err = break_lease(inode, f->f_flags);
  if (err) goto cleanup_all;

  // All three are normally allowed; the open slot may take them away.
  f->f_mode |= FM_SEEK | FM_PREAD | FM_PWRITE;
  if (!open) open = f->f_op->open;
  if (open) {
    err = open(inode, f);
    if (err) goto cleanup_all;
  }
  f->f_mode |= FM_OPENED;
  if ((f->f_mode & (FM_READ | FM_WRITE)) == FM_READ) atomic_inc(&inode->i_readcount);
  if ((f->f_mode & FM_READ) && likely(f->f_op->read || f->f_op->read_iter)) f->f_mode |= FM_CAN_READ;
  if ((f->f_mode & FM_WRITE) && likely(f->f_op->write || f->f_op->write_iter)) f->f_mode |= FM_CAN_WRITE;
  f->f_write_hint = 0;
  f->f_flags &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
  file_ra_state_init(&f->f_ra, f->f_mapping->host->i_mapping);
  // The address-space table is final only after the open slot ran; the
  // file is open already, so the caller's fput releases it.
  if ((f->f_flags & O_DIRECT) && (!f->f_mapping->aops || !f->f_mapping->aops->direct_io)) return -EINVAL;
  return 0;

cleanup_all:
  if (WARN_ON_ONCE(err > 0)) err = -EINVAL;
  if (f->f_op) module_put(f->f_op->owner);
  if (f->f_mode & FM_WRITER) {
    put_write_access(inode);
    mount_drop_write_nofreeze(f->f_path.mnt);
    f->f_mode &= ~FM_WRITER;
  }
cleanup_file:
  path_put(&f->f_path);
  f->f_path = {};
  f->f_inode = nullptr;
  return err;
}

int open_on_path(const struct path *path, struct file *file) {
  file->f_path = *path;
  return file_open_on_inode(file, d_inode(path->dentry), nullptr);
}

int finish_open(struct file *file, struct dentry *dentry, int (*open)(struct inode *, struct file *)) {
  BUG_ON(file->f_mode & FM_OPENED);
  file->f_path.dentry = dentry;
  return file_open_on_inode(file, d_inode(dentry), open);
}

int finish_no_open(struct file *file, struct dentry *dentry) {
  file->f_path.dentry = dentry;
  return 0;
}

struct file *dentry_open(const struct path *path, unsigned int flags, const struct cred *cred) {
  BUG_ON(!path->mnt);
  struct file *f = file_alloc_empty(flags, cred);
  if (IS_ERR(f)) return f;
  f->f_path = *path;
  int err = file_open_on_inode(f, d_inode(path->dentry), nullptr);
  if (err) {
    fput(f);
    return (struct file *)ERR_PTR(err);
  }
  return f;
}

int truncate_dentry_to_size(struct dentry *dentry, s64 length, unsigned int time_attrs, struct file *file) {
  if (length < 0) return -EINVAL;
  struct attr_request attr = {};
  attr.size = length;
  attr.valid = AR_SIZE | time_attrs;
  if (file) {
    attr.file = file;
    attr.valid |= AR_FILE;
  }
  // Truncation takes set-id powers and file capabilities away too.
  int kill = dentry_kill_privs_bits(dentry);
  if (kill < 0) return kill;
  if (kill) attr.valid |= (unsigned int)kill | AR_FORCE;
  inode_lock(dentry->d_inode);
  int err = notify_change(dentry, &attr, nullptr);
  inode_unlock(dentry->d_inode);
  return err;
}
