// Overlay files: an open regular file of the overlay is a front for one
// open file of the topmost real inode; reads, writes, seeks, syncs,
// mappings, allocation and advice are passed to it under the mounter's
// credentials and the changed attributes copied back.
#include "ovl.h"

#include "nolvo/bug.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/dirent.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs_open.h"
#include "nolvo/fs_perm.h"
#include "nolvo/mm.h"
#include "nolvo/mount.h"
#include "nolvo/open.h"
#include "nolvo/pagemap.h"
#include "nolvo/read_write.h"
#include "nolvo/atomic.h"
#include "nolvo/slab.h"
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
  const struct cred *old = ovl_creds_begin(file->f_inode->i_sb);
  struct file *rf;
  int err = inode_permission(real, acc);
  if (err) rf = (struct file *)ERR_PTR(err);
  else if (!inode_owner_or_capable(real)) rf = (struct file *)ERR_PTR(-EPERM);
  else rf = open_with_fake_path(&file->f_path, flags, real, OVL_FS(file->f_inode->i_sb)->mounter_creds);
  revert_creds(old);
  return rf;
}

// Brings the real file's changeable flags in line with the overlay file's
// flags: only append, non-blocking and direct may differ.
int change_flags(struct file *rf, unsigned int flags) {
  flags |= OVL_OPEN_FLAGS;
  if (WARN_ON((rf->f_flags ^ flags) & ~OVL_SETFL_MASK)) return -EIO;
  if (((rf->f_flags ^ flags) & O_APPEND) && (file_inode(rf)->i_flags & IF_APPEND)) return -EPERM;
  if (flags & O_DIRECT) {
    if (!rf->f_mapping->aops || !rf->f_mapping->aops->direct_io) return -EINVAL;
  }
  if (rf->f_op->check_flags) {
    int err = rf->f_op->check_flags((int)flags);
    if (err) return err;
  }
  rf->f_flags = (rf->f_flags & ~OVL_SETFL_MASK) | (flags & OVL_SETFL_MASK);
  return 0;
}

// The real file an operation works on: the one opened at open while it
// still is the wanted real inode, else (the entry or its data were copied
// up since) a real file opened for this operation only.
struct ovl_real_file_ref {
  struct file *file;
  bool release;
};

// The real inode that holds the data: the upper one once the data are
// there, else the lower one.
struct inode *ovl_real_data_inode_of(struct inode *inode) {
  struct inode *upper = ovl_upper_inode_of(inode);
  if (upper && (!S_ISREG(inode->i_mode) || !OVL_I(inode)->lower_inode || (OVL_I(inode)->flags & OVL_I_UPPERDATA)))
    return upper;
  struct inode *data = ovl_lower_data_inode_of(inode);
  return data ? data : OVL_I(inode)->lower_inode;
}

int ovl_real_file_get_meta(struct file *file, struct ovl_real_file_ref *ref, bool allow_meta) {
  struct inode *inode = file_inode(file);
  struct file *rf = real_of(file);
  struct inode *want = allow_meta ? ovl_real_inode_of(inode) : ovl_real_data_inode_of(inode);
  ref->file = rf;
  ref->release = false;
  if (file_inode(rf) == want) {
    if ((file->f_flags ^ rf->f_flags) & ~OVL_OPEN_FLAGS) return change_flags(rf, file->f_flags);
    return 0;
  }
  rf = ovl_open_real_file(file, want);
  if (IS_ERR(rf)) return (int)PTR_ERR(rf);
  ref->file = rf;
  ref->release = true;
  return 0;
}

int ovl_real_file_get(struct file *file, struct ovl_real_file_ref *ref) {
  if (S_ISDIR(file_inode(file)->i_mode)) {
    struct file *rf = ovl_dir_current_real_file(file, false);
    if (IS_ERR(rf)) return (int)PTR_ERR(rf);
    ref->file = rf;
    ref->release = false;
    return 0;
  }
  return ovl_real_file_get_meta(file, ref, false);
}

void ovl_real_file_put(struct ovl_real_file_ref *ref) {
  if (ref->release) fput(ref->file);
}

bool direct_refused(struct kiocb *iocb, struct file *rf) {
  return (iocb->ki_flags & KI_DIRECT) && (!rf->f_mapping->aops || !rf->f_mapping->aops->direct_io);
}

int ovl_open(struct inode *inode, struct file *file) {
  bool writes = (file->f_mode & FM_WRITE) || (file->f_flags & O_TRUNC);
  // Writing needs the entry, and for a metadata-only copy its data, in the upper layer.
  if (writes && !S_ISCHR(inode->i_mode) && !S_ISBLK(inode->i_mode)) {
    if (!ovl_upper_inode_of(inode) && !ovl_has_upper(OVL_FS(inode->i_sb))) return -EROFS;
    int err = ovl_copy_up_for_open(file->f_path.dentry, file->f_flags);
    if (err) return err;
  }
  file->f_flags &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
  // A metadata-only copy still reads its data from the lower file.
  struct inode *real = ovl_real_inode_of(inode);
  if (!(OVL_I(inode)->flags & OVL_I_UPPERDATA) && OVL_I(inode)->lower_inode) real = ovl_lower_data_inode_of(inode);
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
  struct inode *upper = ovl_upper_inode_of(inode);
  if (upper) {
    inode->i_mtime = upper->i_mtime;
    inode->i_ctime = upper->i_ctime;
  }
  touch_atime(&file->f_path);
}

// An asynchronous request on the real file: a clone of the caller's request
// naming the real file, completed into the caller's.  Two references: the
// submitter's and the completion's; the last one releases the real file
// taken over (when it was opened for this request) and frees the record.
struct ovl_aio_req {
  struct kiocb iocb;
  atomic_t refs;
  struct kiocb *orig_iocb;
  struct ovl_real_file_ref real;
};
static_assert(sizeof(struct ovl_aio_req) <= 48);

struct kmem_cache *ovl_aio_request_cachep;

void ovl_aio_put(struct ovl_aio_req *req) {
  if (!atomic_dec_and_test(&req->refs)) return;
  ovl_real_file_put(&req->real);
  kmem_cache_free(ovl_aio_request_cachep, req);
}

void ovl_aio_cleanup(struct ovl_aio_req *req) {
  struct kiocb *orig = req->orig_iocb;
  if (req->iocb.ki_flags & KI_WRITE) {
    struct inode *inode = file_inode(orig->ki_file);
    struct inode *real = file_inode(req->iocb.ki_file);
    if (S_ISREG(real->i_mode)) sb_end_write(real->i_sb);
    ovl_copyattr(ovl_real_inode_of(inode), inode);
  }
  orig->ki_pos = req->iocb.ki_pos;
  ovl_aio_put(req);
}

void ovl_aio_complete(struct kiocb *iocb, long res, long res2) {
  struct ovl_aio_req *req = container_of(iocb, struct ovl_aio_req, iocb);
  struct kiocb *orig = req->orig_iocb;
  ovl_aio_cleanup(req);
  orig->ki_complete(orig, res, res2);
}

// A record for an asynchronous request, taking over the real file's
// release: null when none can be had.
struct ovl_aio_req *ovl_aio_start(struct kiocb *iocb, struct ovl_real_file_ref *real, unsigned int flags) {
  auto *req = (struct ovl_aio_req *)kmem_cache_zalloc(ovl_aio_request_cachep, GFP_KERNEL);
  if (!req) return nullptr;
  req->real = *real;
  real->release = false;
  req->orig_iocb = iocb;
  req->iocb.ki_file = real->file;
  req->iocb.ki_pos = iocb->ki_pos;
  // A page wait armed for the caller's request could not resume the clone.
  req->iocb.ki_flags = flags & ~KI_WAITQ;
  req->iocb.ki_hint = iocb->ki_hint;
  req->iocb.ki_ioprio = iocb->ki_ioprio;
  req->iocb.ki_complete = ovl_aio_complete;
  atomic_set(&req->refs, 2);
  return req;
}

// The submitter's part once the real file took the clone: unless it was
// queued, the request is done now.
void ovl_aio_submitted(struct ovl_aio_req *req, ssize_t ret) {
  ovl_aio_put(req);
  if (ret != -EIOCBQUEUED) ovl_aio_cleanup(req);
}

ssize_t ovl_read_iter(struct kiocb *iocb, struct iov_iter *iter) {
  struct file *file = iocb->ki_file;
  if (!iov_iter_count(iter)) return 0;
  struct ovl_real_file_ref real;
  int err = ovl_real_file_get(file, &real);
  if (err) return err;
  ssize_t ret = -EINVAL;
  if (!direct_refused(iocb, real.file)) {
    const struct cred *old = ovl_creds_begin(file_inode(file)->i_sb);
    if (!iocb->ki_complete) {
      ret = vfs_iter_read(real.file, iter, &iocb->ki_pos, iocb->ki_flags & 15);
    } else {
      struct ovl_aio_req *req = ovl_aio_start(iocb, &real, iocb->ki_flags);
      if (!req) {
        ret = -ENOMEM;
      } else {
        ret = vfs_iocb_iter_read(real.file, &req->iocb, iter);
        ovl_aio_submitted(req, ret);
      }
    }
    revert_creds(old);
    touch_real_atime(file);
  }
  ovl_real_file_put(&real);
  return ret;
}

ssize_t ovl_write_iter(struct kiocb *iocb, struct iov_iter *iter) {
  struct file *file = iocb->ki_file;
  struct inode *inode = file_inode(file);
  if (!iov_iter_count(iter)) return 0;
  inode_lock(inode);
  ovl_copyattr(ovl_real_inode_of(inode), inode);
  struct ovl_real_file_ref real = {};
  ssize_t ret = file_remove_privs(file);
  if (!ret) ret = ovl_real_file_get(file, &real);
  if (!ret) {
    if (direct_refused(iocb, real.file)) {
      ret = -EINVAL;
    } else {
      unsigned int flags = iocb->ki_flags;
      if (OVL_FS(inode->i_sb)->opts.is_volatile) flags &= ~(KI_DSYNC | KI_SYNC);
      const struct cred *old = ovl_creds_begin(inode->i_sb);
      struct inode *rinode = file_inode(real.file);
      bool freeze = S_ISREG(rinode->i_mode);
      if (!iocb->ki_complete) {
        if (freeze) sb_start_write(rinode->i_sb);
        ret = vfs_iter_write(real.file, iter, &iocb->ki_pos, flags & 15);
        if (freeze) sb_end_write(rinode->i_sb);
        ovl_copyattr(ovl_real_inode_of(inode), inode);
      } else {
        struct ovl_aio_req *req = ovl_aio_start(iocb, &real, flags | KI_WRITE);
        if (!req) {
          ret = -ENOMEM;
        } else {
          // Held until the request ends (released by its clean-up).
          if (freeze) sb_start_write(rinode->i_sb);
          ret = vfs_iocb_iter_write(real.file, &req->iocb, iter);
          ovl_aio_submitted(req, ret);
        }
      }
      revert_creds(old);
    }
    ovl_real_file_put(&real);
  }
  inode_unlock(inode);
  return ret;
}

loff_t ovl_llseek(struct file *file, loff_t offset, int whence) {
  if (!offset && whence == SEEK_CUR) return file->f_pos;
  if (!offset && whence == SEEK_SET) return vfs_setpos(file, 0, 0);
  struct ovl_real_file_ref real;
  int err = ovl_real_file_get(file, &real);
  if (err) return err;
  struct ovl_inode *oi = OVL_I(file_inode(file));
  // The overlay file's position is the master copy, kept across copy-up.
  mutex_lock(&oi->lock);
  real.file->f_pos = file->f_pos;
  const struct cred *old = ovl_creds_begin(file_inode(file)->i_sb);
  loff_t ret = vfs_llseek(real.file, offset, whence);
  revert_creds(old);
  file->f_pos = real.file->f_pos;
  mutex_unlock(&oi->lock);
  ovl_real_file_put(&real);
  return ret;
}

int ovl_fsync(struct file *file, loff_t start, loff_t end, int datasync) {
  struct inode *inode = file_inode(file);
  int ret = ovl_upper_sync_state(OVL_FS(inode->i_sb));
  if (ret <= 0) return ret;
  struct ovl_real_file_ref real;
  ret = ovl_real_file_get_meta(file, &real, !datasync);
  if (ret) return ret;
  // A lower file is never synced.
  if (file_inode(real.file) == ovl_upper_inode_of(inode)) {
    const struct cred *old = ovl_creds_begin(inode->i_sb);
    ret = vfs_fsync_range(real.file, start, end, datasync);
    revert_creds(old);
  }
  ovl_real_file_put(&real);
  return ret;
}

int ovl_mmap(struct file *file, struct vm_area_struct *area) {
  struct file *rf = real_of(file);
  if (!rf->f_op->mmap) return -ENODEV;
  if (WARN_ON(area->file != file)) return -EIO;
  area->file = get_file(rf);
  const struct cred *old = ovl_creds_begin(file_inode(file)->i_sb);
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
  struct ovl_real_file_ref real;
  int err = ovl_real_file_get(file, &real);
  if (err) return err;
  const struct cred *old = ovl_creds_begin(inode->i_sb);
  long ret = vfs_fallocate(real.file, mode, offset, len);
  revert_creds(old);
  ovl_copyattr(ovl_real_inode_of(inode), inode);
  ovl_real_file_put(&real);
  return ret;
}

int ovl_fadvise(struct file *file, loff_t offset, loff_t len, int advice) {
  struct ovl_real_file_ref real;
  int ret = ovl_real_file_get(file, &real);
  if (ret) return ret;
  const struct cred *old = ovl_creds_begin(file_inode(file)->i_sb);
  ret = vfs_fadvise(real.file, offset, len, advice);
  revert_creds(old);
  ovl_real_file_put(&real);
  return ret;
}

ssize_t ovl_splice_write(struct pipe_info *pipe, struct file *out, loff_t *ppos, size_t len, unsigned int flags) {
  struct inode *inode = file_inode(out);
  inode_lock(inode);
  ovl_copyattr(ovl_real_inode_of(inode), inode);
  struct ovl_real_file_ref real = {};
  ssize_t ret = file_remove_privs(out);
  if (!ret) ret = ovl_real_file_get(out, &real);
  if (!ret) {
    const struct cred *old = ovl_creds_begin(inode->i_sb);
    sb_start_write(file_inode(real.file)->i_sb);
    ret = iter_file_splice_write(pipe, real.file, ppos, len, flags);
    sb_end_write(file_inode(real.file)->i_sb);
    revert_creds(old);
    ovl_copyattr(ovl_real_inode_of(inode), inode);
    ovl_real_file_put(&real);
  }
  inode_unlock(inode);
  return ret;
}

enum class ovl_copy_kind { copy, clone, dedupe };

// Copying, cloning or deduplicating between two overlay files is done on their real files.
loff_t ovl_copy_file_data(struct file *in, loff_t pos_in, struct file *out, loff_t pos_out, loff_t len,
                          unsigned int flags, ovl_copy_kind kind) {
  struct ovl_real_file_ref rout, rin;
  int err = ovl_real_file_get(out, &rout);
  if (err) return err;
  err = ovl_real_file_get(in, &rin);
  if (err) {
    ovl_real_file_put(&rout);
    return err;
  }
  const struct cred *old = ovl_creds_begin(file_inode(out)->i_sb);
  loff_t ret;
  switch (kind) {
  case ovl_copy_kind::copy: ret = vfs_copy_file_range(rin.file, pos_in, rout.file, pos_out, (size_t)len, flags); break;
  case ovl_copy_kind::clone: ret = vfs_clone_file_range(rin.file, pos_in, rout.file, pos_out, len, flags); break;
  default: ret = vfs_dedupe_file_range_one(rin.file, pos_in, rout.file, pos_out, len, flags); break;
  }
  revert_creds(old);
  ovl_copyattr(ovl_real_inode_of(file_inode(out)), file_inode(out));
  ovl_real_file_put(&rin);
  ovl_real_file_put(&rout);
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
  if ((flags & REMAP_FILE_DEDUP) && (!ovl_upper_inode_of(file_inode(in)) || !ovl_upper_inode_of(file_inode(out))))
    return -EPERM;
  return ovl_copy_file_data(in, pos_in, out, pos_out, len, flags,
                            (flags & REMAP_FILE_DEDUP) ? ovl_copy_kind::dedupe : ovl_copy_kind::clone);
}

// Flag ioctls of overlay files and directories.
constexpr unsigned int OVL_IOC_GETFLAGS = 0x80046601u;
constexpr unsigned int OVL_IOC_SETFLAGS = 0x40046602u;
constexpr unsigned int OVL_IOC_FSGETXATTR = 0x801C581Fu;
constexpr unsigned int OVL_IOC_FSSETXATTR = 0x401C5820u;

long ovl_real_ioctl(struct file *file, unsigned int cmd, unsigned long arg) {
  struct ovl_real_file_ref real;
  int err = ovl_real_file_get(file, &real);
  if (err) return err;
  long ret = vfs_ioctl(real.file, cmd, arg);
  ovl_real_file_put(&real);
  return ret;
}

long ovl_ioctl_set_flags(struct file *file, unsigned int cmd, unsigned long arg) {
  struct inode *inode = file_inode(file);
  if (!inode_owner_or_capable(inode)) return -EACCES;
  long ret = mnt_want_write_file(file);
  if (ret) return ret;
  inode_lock(inode);
  // Changing an immutable file's flags must not copy its data up first.
  if (!ovl_inode_has_upper_data(inode) && (inode->i_flags & IF_IMMUTABLE) && !capable(CAP_IMMUTABLE)) {
    ret = -EPERM;
  } else {
    ret = ovl_copy_up_for_open(file->f_path.dentry, O_WRONLY);
    if (!ret) {
      ret = ovl_real_ioctl(file, cmd, arg);
      ovl_copy_real_flags(ovl_real_inode_of(inode), inode);
    }
  }
  inode_unlock(inode);
  mnt_drop_write_file(file);
  return ret;
}

}  // namespace

long ovl_ioctl(struct file *file, unsigned int cmd, unsigned long arg) {
  switch (cmd) {
  case OVL_IOC_GETFLAGS:
  case OVL_IOC_FSGETXATTR: return ovl_real_ioctl(file, cmd, arg);
  case OVL_IOC_SETFLAGS:
  case OVL_IOC_FSSETXATTR: return ovl_ioctl_set_flags(file, cmd, arg);
  default: return -ENOTTY;
  }
}

int ovl_aio_cache_init(void) {
  ovl_aio_request_cachep = kmem_cache_create("ovl_aio_req", sizeof(struct ovl_aio_req), 0, SLAB_HWCACHE_ALIGN, nullptr);
  return ovl_aio_request_cachep ? 0 : -ENOMEM;
}

void ovl_aio_cache_destroy(void) {
  kmem_cache_destroy(ovl_aio_request_cachep);
  ovl_aio_request_cachep = nullptr;
}

const struct file_ops ovl_file_operations = {
    .llseek = ovl_llseek,
    .read_iter = ovl_read_iter,
    .write_iter = ovl_write_iter,
    .ioctl = ovl_ioctl,
    .mmap = ovl_mmap,
    .open = ovl_open,
    .release = ovl_release,
    .fsync = ovl_fsync,
    .splice_write = ovl_splice_write,
    .splice_read = generic_file_splice_read,
    .fallocate = ovl_fallocate,
    .copy_file_range = ovl_copy_file_range,
    .remap_range = ovl_remap_range,
    .fadvise = ovl_fadvise,
};
