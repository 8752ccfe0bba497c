// Copy-up: before an entry that exists only in a lower layer is changed, a
// copy of it is made in the upper layer.  Missing ancestors are copied
// first, top down.  Each copy is built (data, extended attributes, origin
// mark, then size, mode, owner and times) as an unnamed temporary file
// linked into place, or, for other objects and uppers without temporary
// files, under a temporary name in the "work" directory and renamed into
// place, so that it appears whole or not at all.
#define MODULE_PARAM_PREFIX "overlay."
#include "ovl.h"
#include "attrs.h"

#include "nolvo/bug.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/moduleparam.h"
#include "nolvo/fs_attr.h"
#include "nolvo/fs_open.h"
#include "nolvo/fs_perm.h"
#include "nolvo/mount.h"
#include "nolvo/mutex.h"
#include "nolvo/namei.h"
#include "nolvo/namei_dir.h"
#include "nolvo/printk.h"
#include "nolvo/read_write.h"
#include "nolvo/remap_range.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/splice.h"
#include "nolvo/sprintf.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/vfs_file_io.h"
#include "nolvo/xattr.h"

namespace {

// "overlay.check_copy_up" is obsolete: kept so that setting it is not an
// error, it changes nothing and reads as off.
int check_copy_up_set(const char *, const struct kernel_param *) {
  pr_warn("overlayfs: \"check_copy_up\" module option is obsolete\n");
  return 0;
}

int check_copy_up_get(char *buffer, const struct kernel_param *) { return sprintf(buffer, "N\n"); }

const struct param_ops_table check_copy_up_ops = {
    .flags = 0, .set = check_copy_up_set, .get = check_copy_up_get, .free = nullptr};

}  // namespace

module_param_cb(check_copy_up, &check_copy_up_ops, nullptr, 0644);

namespace {

// Data move in chunks of 1 MiB: holes are looked for and fatal signals
// tested between chunks.
constexpr size_t OVL_COPY_CHUNK = 0x100000;
constexpr u32 OVL_STAT_BASIC = 0x7FF, OVL_STAT_TIMES = 0x60;
constexpr unsigned int OVL_FLAG_LARGEFILE = 0x8000;

struct ovl_copy_up_job {
  struct dentry *parent;
  struct dentry *dentry;
  struct path lower_path;
  struct stat_record stat;
  struct stat_record parent_stat;
  char *link;
  struct dentry *dest_dir;
  const char *dest_name;
  int dest_len;
  struct dentry *build_dir;
  bool origin;
  bool metacopy;
  bool indexed;  // the copy gets an index entry (a hard link, kept in the index directory)
};

bool wants_data(unsigned int flags) { return ((flags + 1) & 2) != 0 || (flags & O_TRUNC); }

bool is_special(unsigned short mode) { return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode); }


// Sets one of the overlay's attributes; an upper without attributes answers
// `fallback` instead of failing.
int set_attr_checked(struct ovl_fs_state *ofs, struct dentry *upper, ovl_xattr ox, const void *value, size_t size,
                     int fallback) {
  return ovl_set_attr_checked(&ofs->xattr_unsupported, upper, ox, value, size, fallback);
}

}  // namespace

int ovl_set_origin_attr(struct ovl_fs_state *ofs, struct dentry *lower, struct dentry *upper) {
  struct ovl_handle_buf *fh = nullptr;
  if (ovl_fh_decode_support(lower->d_sb)) {
    fh = ovl_encode_real_handle(lower, false);
    if (IS_ERR(fh)) return (int)PTR_ERR(fh);
  }
  int err = fh ? set_attr_checked(ofs, upper, ovl_xattr::origin, &fh->rec, fh->rec.len, 0)
               : set_attr_checked(ofs, upper, ovl_xattr::origin, "", 0, 0);
  kfree(fh);
  return err;
}


int ovl_copy_data(struct ovl_fs_state *ofs, const struct path *src, const struct path *dst, loff_t len) {
  if (!len) return 0;
  struct file *in = ovl_open_real_path(src, O_RDONLY | OVL_FLAG_LARGEFILE);
  if (IS_ERR(in)) return (int)PTR_ERR(in);
  struct file *out = ovl_open_real_path(dst, O_WRONLY | OVL_FLAG_LARGEFILE);
  if (IS_ERR(out)) {
    fput(in);
    return (int)PTR_ERR(out);
  }
  // A filesystem that shares extents copies the whole file at once.
  long long cloned = do_clone_file_range(in, 0, out, 0, len, 0);
  if (cloned == len) {
    long err = ofs->opts.is_volatile ? 0 : vfs_fsync(out, 0);
    fput(in);
    fput(out);
    return (int)err;
  }
  // Holes are skipped where the source reports its data positions.
  bool skip_holes = (in->f_mode & FM_SEEK) && in->f_op->llseek;
  loff_t data_pos = -1, in_pos = 0, out_pos = 0;
  long err = 0;
  while (len) {
    size_t chunk = len < (loff_t)OVL_COPY_CHUNK ? (size_t)len : OVL_COPY_CHUNK;
    if (task_fatal_signal_pending(current_task)) {
      err = -EINTR;
      break;
    }
    if (skip_holes && data_pos < in_pos) {
      data_pos = vfs_llseek(in, in_pos, SEEK_DATA);
      if (data_pos > in_pos) {
        len -= data_pos - in_pos;
        if (len < 0) len = 0;
        in_pos = out_pos = data_pos;
        continue;
      }
      if (data_pos == -ENXIO) break;
      if (data_pos < 0) skip_holes = false;
    }
    long bytes = do_splice_direct(in, &in_pos, out, &out_pos, chunk, SPLICE_F_MOVE);
    // A source shorter than its size ends the copy there.
    if (bytes <= 0) {
      err = bytes;
      break;
    }
    if (in_pos != out_pos) pr_warn("overlayfs: copy positions disagree (%lld, %lld)\n", in_pos, out_pos);
    len -= bytes;
  }
  if (!err && !ofs->opts.is_volatile) err = vfs_fsync(out, 0);
  fput(in);
  fput(out);
  return (int)err;
}

int ovl_copy_attr_list(struct dentry *newd, struct dentry *oldd) {
  ssize_t list_size = vfs_listxattr(oldd, nullptr, 0);
  if (list_size <= 0) return list_size == -EOPNOTSUPP ? 0 : (int)list_size;
  char *list = (char *)kzalloc((size_t)list_size, GFP_KERNEL);
  if (!list) return -ENOMEM;
  list_size = vfs_listxattr(oldd, list, (size_t)list_size);
  if (list_size <= 0) {
    kfree(list);
    return (int)list_size;
  }
  char *value = nullptr;
  size_t value_cap = 0;
  int err = 0;
  size_t prefix = sizeof(OVL_XATTR_PREFIX) - 1;
  for (char *name = list; name < list + list_size;) {
    size_t slen = strnlen(name, (size_t)(list + list_size - name));
    if (name + slen >= list + list_size) {
      pr_warn("overlayfs: attribute name list runs past its end\n");
      err = -EIO;
      break;
    }
    if (strncmp(name, OVL_XATTR_PREFIX, prefix) != 0) {
      int size;
      for (;;) {
        size = vfs_getxattr(oldd, name, value, value_cap);
        if (size == -ERANGE) size = vfs_getxattr(oldd, name, nullptr, 0);
        if (size < 0 || (size_t)size <= value_cap) break;
        kfree(value);
        value = (char *)kmalloc((size_t)size, GFP_KERNEL);
        value_cap = value ? (size_t)size : 0;
        if (!value) {
          size = -ENOMEM;
          break;
        }
      }
      if (size < 0) {
        err = size;
        break;
      }
      err = vfs_setxattr(newd, name, value, (size_t)size, 0);
      if (err == -EOPNOTSUPP && strcmp(name, "posix_acl_access") && strcmp(name, "posix_acl_default") &&
          strncmp(name, "security.", 9))
        err = 0;
      if (err) break;
    }
    name += slen + 1;
  }
  kfree(value);
  kfree(list);
  return err;
}

int ovl_apply_stat_times(struct dentry *upper, const struct stat_record *stat) {
  struct attr_request attr = {};
  attr.valid = AR_ATIME | AR_MTIME | AR_ATIME_SET | AR_MTIME_SET;
  attr.atime = stat->atime;
  attr.mtime = stat->mtime;
  return notify_change(upper, &attr, nullptr);
}

int ovl_apply_stat_attrs(struct dentry *upper, const struct stat_record *stat) {
  int err = 0;
  if (!S_ISLNK(stat->mode)) {
    struct attr_request attr = {};
    attr.valid = AR_MODE;
    attr.mode = stat->mode;
    err = notify_change(upper, &attr, nullptr);
  }
  if (!err) {
    struct attr_request attr = {};
    attr.valid = AR_UID | AR_GID;
    attr.uid = stat->uid;
    attr.gid = stat->gid;
    err = notify_change(upper, &attr, nullptr);
  }
  if (!err) ovl_apply_stat_times(upper, stat);
  return err;
}

namespace {

int copy_up_contents(struct ovl_copy_up_job *c, struct dentry *temp) {
  struct ovl_fs_state *ofs = OVL_FS(c->dentry->d_sb);
  int err;
  // Data go first: writing data after the attributes would remove "security.capability".
  if (S_ISREG(c->stat.mode) && !c->metacopy) {
    if (WARN_ON(ovl_upper_dentry_of(c->dentry))) return -EIO;
    struct path src, dst = {ofs->upper.mnt, temp};
    ovl_lower_data_path(c->dentry, &src);
    err = ovl_copy_data(ofs, &src, &dst, c->stat.size);
    if (err) return err;
  }
  if (!ofs->xattr_unsupported) {
    err = ovl_copy_attr_list(temp, c->lower_path.dentry);
    if (err) return err;
  }
  if (c->origin) {
    err = ovl_set_origin_attr(ofs, c->lower_path.dentry, temp);
    if (err) return err;
  }
  if (c->metacopy) {
    err = set_attr_checked(ofs, temp, ovl_xattr::metacopy, "", 0, -EOPNOTSUPP);
    if (err) return err;
  }
  struct inode *ti = d_inode(temp);
  inode_lock(ti);
  err = 0;
  if (S_ISREG(c->stat.mode)) {
    struct attr_request attr = {};
    attr.valid = AR_SIZE;
    attr.size = c->stat.size;
    err = notify_change(temp, &attr, nullptr);
  }
  if (!err) err = ovl_apply_stat_attrs(temp, &c->stat);
  inode_unlock(ti);
  return err;
}

// Publishes the finished upper object of the entry.
void set_upper(struct ovl_copy_up_job *c, struct dentry *upper) {
  struct ovl_inode *oi = OVL_I(d_inode(c->dentry));
  if (!c->metacopy) oi->flags |= OVL_I_UPPERDATA;
  if (S_ISDIR(c->stat.mode)) oi->flags |= OVL_I_WHITEOUTS;
  ovl_inode_set_upper(&oi->vfs_inode, dget(upper));
}

// Whether a copy goes through the index: a lower non-directory with
// several links (so that all its names keep sharing one upper inode), or
// any non-directory when every file is indexed for export.
bool index_needed(struct ovl_fs_state *ofs, const struct stat_record *stat) {
  if (!ofs->index_dir) return false;
  return (ofs->opts.nfs_export && ofs->opts.index) || (!S_ISDIR(stat->mode) && stat->nlink > 1);
}

// Gives an entry whose upper object exists (in the index) its name in the
// parent's upper directory, as a hard link of that object.
int link_up(struct ovl_copy_up_job *c) {
  struct ovl_fs_state *ofs = OVL_FS(c->dentry->d_sb);
  struct dentry *udir = ovl_upper_dentry_of(c->parent);
  struct dentry *upper = ovl_upper_dentry_of(c->dentry);
  int err = set_attr_checked(ofs, udir, ovl_xattr::impure, "y", 1, 0);
  if (err) return err;
  OVL_I(d_inode(c->parent))->flags |= OVL_I_IMPURE;
  err = ovl_store_lower_nlink(c->dentry);
  if (err) return err;
  struct inode *dir = d_inode(udir);
  inode_lock(dir);
  struct dentry *dest = lookup_one_len((const char *)c->dentry->d_name.name, udir, (int)c->dentry->d_name.len);
  err = IS_ERR(dest) ? (int)PTR_ERR(dest) : 0;
  if (!err) {
    err = d_is_positive(dest) ? -EEXIST : vfs_link(upper, dir, dest, nullptr);
    if (!err) {
      ovl_apply_stat_times(udir, &c->parent_stat);
      OVL_E(c->dentry)->flags |= OVL_E_UPPER_ALIAS;
    }
    dput(dest);
  }
  inode_unlock(dir);
  if (!err) err = ovl_store_upper_nlink(c->dentry);
  return err;
}

// A regular file built as an unnamed temporary file of the work directory
// and linked into place when whole: nothing is left behind on failure.
int copy_up_tmpfile(struct ovl_copy_up_job *c) {
  struct dentry *udir = c->dest_dir;
  struct dentry *temp = vfs_tmpfile(c->build_dir, c->stat.mode, 0);
  if (IS_ERR(temp)) return (int)PTR_ERR(temp);
  int err = copy_up_contents(c, temp);
  if (!err) {
    struct inode *dir = d_inode(udir);
    inode_lock(dir);
    struct dentry *dest = lookup_one_len(c->dest_name, udir, c->dest_len);
    err = IS_ERR(dest) ? (int)PTR_ERR(dest) : 0;
    if (!err) {
      err = d_is_positive(dest) ? -EEXIST : vfs_link(temp, dir, dest, nullptr);
      // The named link is the upper object: the name operations work on it in its directory.
      if (!err) set_upper(c, dest);
      dput(dest);
    }
    inode_unlock(dir);
  }
  dput(temp);
  return err;
}

// The index entry of a copied-up directory (the index directory locked):
// a directory under the lower origin's index name whose "upper" attribute
// names the new upper directory, so that a handle of the origin finds it.
int make_dir_index(struct ovl_copy_up_job *c, struct dentry *upper) {
  struct ovl_fs_state *ofs = OVL_FS(c->dentry->d_sb);
  struct dentry *indexdir = ofs->index_dir;
  struct inode *dir = d_inode(indexdir);
  if (WARN_ON(OVL_I(d_inode(c->dentry))->flags & OVL_I_INDEX)) return -EIO;
  char *name = ovl_index_name_of(c->lower_path.dentry);
  if (IS_ERR(name)) return (int)PTR_ERR(name);
  struct ovl_handle_buf *fh = nullptr;
  struct dentry *temp = ovl_temp_name_lookup(indexdir);
  int err = IS_ERR(temp) ? (int)PTR_ERR(temp) : 0;
  if (err) {
    temp = nullptr;
    goto out;
  }
  err = vfs_mkdir(dir, temp, S_IFDIR);
  if (!err && d_is_negative(temp)) err = -EIO;
  if (err) goto out;
  fh = ovl_encode_real_handle(upper, true);
  err = IS_ERR(fh) ? (int)PTR_ERR(fh) : 0;
  if (err) fh = nullptr;
  if (!err) err = vfs_setxattr(temp, ovl_xattr_name(ovl_xattr::upper), &fh->rec, fh->rec.len, 0);
  if (!err) {
    struct dentry *index = lookup_one_len(name, indexdir, (int)strlen(name));
    err = IS_ERR(index) ? (int)PTR_ERR(index) : 0;
    if (!err) {
      err = vfs_rename(dir, temp, dir, index, nullptr, 0);
      dput(index);
    }
  }
  if (err) vfs_rmdir(dir, temp);
out:
  if (temp) dput(temp);
  kfree(fh);
  kfree(name);
  return err;
}

int copy_up_workdir(struct ovl_copy_up_job *c) {
  struct dentry *work = c->build_dir, *udir = c->dest_dir;
  struct inode *wdir = d_inode(work), *dir = d_inode(udir);
  if (ovl_lock_work_and_upper(work, udir)) return -EIO;
  struct dentry *temp = ovl_temp_name_lookup(work);
  int err = IS_ERR(temp) ? (int)PTR_ERR(temp) : 0;
  if (err) goto out_unlock;
  // The file type only: the umask must not alter the permission bits, which are set afterwards.
  switch (c->stat.mode & S_IFMT) {
  case S_IFREG: err = vfs_create(wdir, temp, S_IFREG, true); break;
  case S_IFDIR: err = vfs_mkdir(wdir, temp, S_IFDIR); break;
  case S_IFLNK: err = vfs_symlink(wdir, temp, c->link); break;
  default: err = vfs_mknod(wdir, temp, c->stat.mode & S_IFMT, c->stat.rdev); break;
  }
  if (!err && d_is_negative(temp)) err = -EIO;
  if (err) goto out_dput;
  err = copy_up_contents(c, temp);
  if (!err && c->indexed && S_ISDIR(c->stat.mode)) err = make_dir_index(c, temp);
  if (!err) {
    struct dentry *dest = lookup_one_len(c->dest_name, udir, c->dest_len);
    err = IS_ERR(dest) ? (int)PTR_ERR(dest) : 0;
    if (!err) {
      if (d_is_positive(dest)) err = -EEXIST;
      else err = vfs_rename(wdir, temp, dir, dest, nullptr, 0);
      dput(dest);
    }
  }
  if (err) {
    ovl_remove_real_entry(wdir, temp);
  } else {
    set_upper(c, temp);
  }
out_dput:
  dput(temp);
out_unlock:
  unlock_rename(work, udir);
  return err;
}

// Fills in the data of a metadata-only copy from its lower data, keeping
// the file capability that writing the data removes.
int copy_up_meta_data(struct ovl_copy_up_job *c, struct ovl_inode *oi) {
  struct ovl_fs_state *ofs = OVL_FS(c->dentry->d_sb);
  struct dentry *upper = oi->upper_dentry;
  struct path src;
  ovl_lower_data_path(c->dentry, &src);
  if (WARN_ON(!upper || !src.dentry)) return -EIO;
  static const char cap_name[] = "security.capability";
  char *cap = nullptr;
  int cap_size = 0, err = 0;
  if (c->stat.size) {
    cap_size = vfs_getxattr(upper, cap_name, nullptr, 0);
    if (cap_size == -ENODATA || cap_size == -EOPNOTSUPP) {
      cap_size = 0;
    } else if (cap_size < 0) {
      return cap_size;
    } else if (cap_size > 0) {
      cap = (char *)kzalloc((size_t)cap_size, GFP_KERNEL);
      if (!cap) return -ENOMEM;
      cap_size = vfs_getxattr(upper, cap_name, cap, (size_t)cap_size);
      if (cap_size < 0) {
        kfree(cap);
        return cap_size;
      }
    }
  }
  struct path dst = {ofs->upper.mnt, upper};
  err = ovl_copy_data(ofs, &src, &dst, c->stat.size);
  if (!err && cap) err = vfs_setxattr(upper, cap_name, cap, (size_t)cap_size, 0);
  if (!err) err = vfs_removexattr(upper, ovl_xattr_name(ovl_xattr::metacopy));
  if (!err) {
    smp_wmb();
    oi->flags |= OVL_I_UPPERDATA;
  }
  kfree(cap);
  return err;
}

// Copies one entry whose parent is already in the upper layer.
int copy_up_single(struct dentry *parent, struct dentry *dentry, unsigned int flags) {
  struct ovl_fs_state *ofs = OVL_FS(dentry->d_sb);
  if (!ofs->work_dir) {
    pr_warn("overlayfs: copy-up without a work directory\n");
    return -EROFS;
  }
  struct ovl_copy_up_job c = {};
  c.parent = parent;
  c.dentry = dentry;
  ovl_lower_path(dentry, &c.lower_path);
  if (!c.lower_path.dentry) return -EIO;
  int err = vfs_getattr(&c.lower_path, &c.stat, OVL_STAT_BASIC, 0);
  if (err) return err;
  c.metacopy = ofs->opts.metacopy && S_ISREG(c.stat.mode) && !wants_data(flags);
  c.build_dir = ofs->work_dir;
  // A disconnected entry (no parent) can only be copied to the index.
  if (parent) {
    c.dest_dir = ovl_upper_dentry_of(parent);
    c.dest_name = (const char *)dentry->d_name.name;
    c.dest_len = (int)dentry->d_name.len;
    struct path ppath = {ofs->upper.mnt, c.dest_dir};
    err = vfs_getattr(&ppath, &c.parent_stat, OVL_STAT_TIMES, 0);
    if (err) return err;
  }
  if (flags & O_TRUNC) c.stat.size = 0;
  if (S_ISLNK(c.stat.mode)) {
    struct link_done done = {};
    const char *body = vfs_get_link(c.lower_path.dentry, &done);
    if (IS_ERR(body)) return (int)PTR_ERR(body);
    size_t n = strlen(body);
    c.link = (char *)kmalloc(n + 1, GFP_KERNEL);
    if (c.link) memcpy(c.link, body, n + 1);
    link_done_run(&done);
    if (!c.link) return -ENOMEM;
  }
  struct ovl_inode *oi = OVL_I(d_inode(dentry));
  err = mutex_lock_interruptible(&oi->lock);
  if (err) {
    kfree(c.link);
    return err;
  }
  char *index_name = nullptr;
  if (!oi->upper_dentry) {
    // A hard-linked file's other names would each get an upper copy of
    // their own (unless the index keeps them together): only directories,
    // single-link objects and indexed copies name their origin.
    c.indexed = index_needed(ofs, &c.stat);
    // An indexed directory is built in the index directory and gets its
    // index entry beside its name; other objects are built in "work" and
    // go to the index itself.
    bool to_index = c.indexed && !S_ISDIR(c.stat.mode);
    if (c.indexed && S_ISDIR(c.stat.mode)) c.build_dir = ofs->index_dir;
    if (to_index) {
      index_name = ovl_index_name_of(c.lower_path.dentry);
      err = IS_ERR(index_name) ? (int)PTR_ERR(index_name) : 0;
      if (err) {
        index_name = nullptr;
        goto unlock;
      }
      c.dest_dir = ofs->index_dir;
      c.dest_name = index_name;
      c.dest_len = (int)strlen(index_name);
    }
    c.origin = c.indexed || S_ISDIR(c.stat.mode) || c.stat.nlink == 1;
    if (!to_index && WARN_ON(!parent)) {
      err = -EIO;
      goto unlock;
    }
    // The parent may now hold an entry whose number comes from its origin.
    if (!to_index) {
      err = set_attr_checked(ofs, c.dest_dir, ovl_xattr::impure, "y", 1, 0);
      if (err) goto unlock;
    }
    err = S_ISREG(c.stat.mode) && ofs->upper_tmpfile_ok ? copy_up_tmpfile(&c) : copy_up_workdir(&c);
    if (err) goto unlock;
    if (c.indexed) oi->flags |= OVL_I_INDEX;
    if (to_index) {
      err = ovl_store_upper_nlink(dentry);
    } else {
      OVL_I(d_inode(parent))->flags |= OVL_I_IMPURE;
      struct inode *pdir = d_inode(c.dest_dir);
      inode_lock(pdir);
      ovl_apply_stat_times(c.dest_dir, &c.parent_stat);
      inode_unlock(pdir);
      OVL_E(dentry)->flags |= OVL_E_UPPER_ALIAS;
    }
    ovl_copyattr(d_inode(oi->upper_dentry), d_inode(dentry));
  }
  if (!err && parent && !(OVL_E(dentry)->flags & OVL_E_UPPER_ALIAS)) err = link_up(&c);
  if (!err && !(oi->flags & OVL_I_UPPERDATA) && wants_data(flags)) err = copy_up_meta_data(&c, oi);
unlock:
  kfree(index_name);
  mutex_unlock(&oi->lock);
  kfree(c.link);
  return err;
}

}  // namespace

int ovl_copy_up_chain(struct dentry *dentry, unsigned int flags) {
  if ((dentry->d_flags & DF_DISCONNECTED) && d_is_dir(dentry)) {
    pr_warn("overlayfs: copy-up of a disconnected directory\n");
    return -EIO;
  }
  const struct cred *old = ovl_creds_begin(dentry->d_sb);
  int err = 0;
  while (!err && !ovl_copied_up_locked(dentry, flags)) {
    // The topmost ancestor not yet in the upper layer goes first.
    struct dentry *next = dget(dentry);
    struct dentry *parent = dget_parent(next);
    while (parent != next && !ovl_upper_dentry_of(parent)) {
      dput(next);
      next = parent;
      parent = dget_parent(next);
    }
    err = copy_up_single(parent == next ? nullptr : parent, next, flags);
    dput(parent);
    dput(next);
  }
  revert_creds(old);
  return err;
}

int ovl_copy_up_for_open(struct dentry *dentry, unsigned int flags) {
  struct inode *inode = d_inode(dentry);
  if (ovl_copied_up_locked(dentry, flags) || is_special(inode->i_mode) || !flags || !wants_data(flags)) return 0;
  struct ovl_fs_state *ofs = OVL_FS(dentry->d_sb);
  int err = mnt_want_write(ofs->upper.mnt);
  if (err) return err;
  err = ovl_copy_up_chain(dentry, flags);
  mnt_drop_write(ofs->upper.mnt);
  return err;
}

int ovl_copy_up_entry(struct dentry *dentry) {
  if (ovl_copied_up_locked(dentry, 0)) return 0;
  if (!ovl_has_upper(OVL_FS(dentry->d_sb))) return -EROFS;
  return ovl_copy_up_chain(dentry, 0);
}

int ovl_copy_up_entry_data(struct dentry *dentry) {
  if (ovl_copied_up_locked(dentry, O_WRONLY)) return 0;
  if (!ovl_has_upper(OVL_FS(dentry->d_sb))) return -EROFS;
  return ovl_copy_up_chain(dentry, O_WRONLY);
}

// The index entry of a file whose last overlay name is gone: removed, or
// with every file indexed turned into a whiteout, so that exported handles
// of the file go stale.  A copy still linked elsewhere in the upper layer
// keeps its entry.
void ovl_cleanup_index(struct dentry *dentry) {
  struct ovl_fs_state *ofs = OVL_FS(dentry->d_sb);
  struct ovl_dentry_stack *oe = OVL_E(dentry);
  struct dentry *upper = ovl_upper_dentry_of(dentry);
  int err = -EIO;
  if (!oe || !oe->lower_count || !upper || !ofs->index_dir) goto fail;
  {
    char *name = ovl_index_name_of(oe->lower[0].dentry);
    if (IS_ERR(name)) {
      err = (int)PTR_ERR(name);
      goto fail;
    }
    struct inode *uinode = d_inode(upper);
    if (!S_ISDIR(uinode->i_mode) && uinode->i_nlink != 1) {
      ovl_warn_ratelimited("cleanup linked index (%pd2, ino=%lu, nlink=%u)\n", upper, uinode->i_ino,
                           uinode->i_nlink);
      set_nlink(d_inode(dentry), uinode->i_nlink - 1);
      ovl_store_upper_nlink(dentry);
      kfree(name);
      return;
    }
    struct inode *dir = d_inode(ofs->index_dir);
    inode_lock(dir);
    struct dentry *index = lookup_one_len(name, ofs->index_dir, (int)strlen(name));
    err = IS_ERR(index) ? (int)PTR_ERR(index) : 0;
    if (!err) {
      if (ovl_index_all_files(dentry->d_sb)) err = ovl_replace_by_whiteout(ofs, dir, index);
      else if (d_is_positive(index)) err = ovl_remove_real_entry(dir, index);
      dput(index);
    }
    inode_unlock(dir);
    kfree(name);
    if (!err) return;
  }
fail:
  pr_err("overlayfs: cleanup index of '%pd2' failed (%i)\n", dentry, err);
}

int ovl_link_count_begin(struct dentry *dentry) {
  if (WARN_ON(d_is_negative(dentry))) return -ENOENT;
  struct inode *inode = d_inode(dentry);
  // An indexed file gets its name in the upper layer first.
  if (ovl_index_needed(dentry) && !ovl_dentry_has_upper_alias(dentry)) {
    int err = ovl_copy_up_entry(dentry);
    if (err) return err;
  }
  int err = mutex_lock_interruptible(&OVL_I(inode)->lock);
  if (err) return err;
  if (S_ISDIR(inode->i_mode) || !(OVL_I(inode)->flags & OVL_I_INDEX)) return 0;
  const struct cred *old = ovl_creds_begin(dentry->d_sb);
  err = ovl_store_upper_nlink(dentry);
  revert_creds(old);
  if (err) mutex_unlock(&OVL_I(inode)->lock);
  return err;
}

void ovl_link_count_end(struct dentry *dentry) {
  struct inode *inode = d_inode(dentry);
  if ((OVL_I(inode)->flags & OVL_I_INDEX) && inode->i_nlink == 0) {
    const struct cred *old = ovl_creds_begin(dentry->d_sb);
    ovl_cleanup_index(dentry);
    revert_creds(old);
  }
  mutex_unlock(&OVL_I(inode)->lock);
}
