// File handles: encoding inodes into handles (the instance's encoder or
// the generic inode-and-generation one), decoding handles into dentries
// with directories reconnected to the tree through their parents, and the
// name-to-handle and open-by-handle calls.
#include "nolvo/exportfs.h"

#include "nolvo/bug.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/dirent.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fs_open.h"
#include "nolvo/fs_struct.h"
#include "nolvo/fsnotify.h"
#include "nolvo/libfs.h"
#include "nolvo/mount.h"
#include "nolvo/namei.h"
#include "nolvo/open.h"
#include "nolvo/path.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/ptrace.h"

namespace {

// Without this flag name_to_handle_call encodes a final symlink itself, not its target.
constexpr int AT_FOLLOW_LINK = 0x400;

// The user record's header; the handle bytes follow.
struct file_handle_header {
  u32 handle_bytes;
  s32 handle_type;
};
// The handle bytes are read and written at sizeof(header) past the user pointer, so padding would
// shift them for user space.
static_assert(sizeof(struct file_handle_header) == 8);

const struct export_ops *sb_export_ops(const struct super_block *sb) {
  return (const struct export_ops *)sb->s_export_op;
}

int generic_encode(struct inode *inode, u32 *fh, int *max_len, struct inode *parent) {
  // Lengths are counted in 32-bit words and max_len works both ways. With a parent and *max_len of
  // 3, it becomes 4 and FILEID_INVALID is returned, so the caller can retry with enough room; fh
  // is not written in that case.
  int need = parent ? 4 : 2;
  if (*max_len < need) {
    *max_len = need;
    return FILEID_INVALID;
  }
  fh[0] = (u32)inode->i_ino;
  fh[1] = inode->i_generation;
  if (parent) {
    fh[2] = (u32)parent->i_ino;
    fh[3] = parent->i_generation;
  }
  *max_len = need;
  // The type tells a decoder the layout: 1 is the inode pair alone, 2 has the parent's pair after
  // it.
  return parent ? 2 : 1;
}

// ---- the generic name search ----

struct name_search {
  // Embedded so that the actor, which is handed only the dir_context, can get back to the search
  // with container_of.
  struct dir_context ctx;
  // Caller's buffer, at least 256 bytes: a name of up to 255 and its terminating zero.
  char *name;
  u64 ino;
  bool found;
  // Counts the entries delivered; a pass that leaves it unchanged marks the end of the directory.
  int sequence;
};

int name_search_actor(struct dir_context *ctx, const char *name, int len, loff_t pos, u64 ino, unsigned int type) {
  struct name_search *s = container_of(ctx, struct name_search, ctx);
  s->sequence++;
  // The length test protects the 256-byte buffer; an entry with a longer name is passed over even
  // if its number matches.
  if (s->ino == ino && len >= 0 && len <= 255) {
    memcpy(s->name, name, (size_t)len);
    s->name[len] = 0;
    s->found = true;
    return 1;
  }
  return 0;
}

int exportfs_get_name_generic(struct mount *mnt, struct dentry *dir, char *name, struct dentry *child) {
  struct inode *dir_inode = d_inode(dir);
  if (!dir_inode || !S_ISDIR(dir_inode->i_mode)) return -ENOTDIR;
  if (!dir_inode->i_fop) return -EINVAL;
  struct path child_path = {mnt, child};
  struct stat_record stat;
  // The number to search for comes from getattr, as the u64 of a stat record, which the actor
  // compares with the u64 the directory reports.
  int err = vfs_getattr_nosec(&child_path, &stat, STATX_INO, 0);
  if (err) return err;
  struct path path = {mnt, dir};
  struct file *file = dentry_open(&path, O_RDONLY, current_cred());
  if (IS_ERR(file)) return (int)PTR_ERR(file);
  err = -EINVAL;
  if (file->f_op->iterate || file->f_op->iterate_shared) {
    struct name_search s = {};
    s.ctx.actor = name_search_actor;
    s.name = name;
    s.ino = stat.ino;
    // One iterate_dir call may deliver only part of the directory, so it is repeated. If the first
    // call delivers 5 entries and the second none, sequence stays at 5 and the search ends with
    // -ENOENT. A match wins over whatever iterate_dir returned.
    while (true) {
      int old_seq = s.sequence;
      err = iterate_dir(file, &s.ctx);
      if (s.found) {
        err = 0;
        break;
      }
      if (err < 0) break;
      if (old_seq == s.sequence) {
        err = -ENOENT;
        break;
      }
    }
  }
  fput(file);
  return err;
}

int get_name(struct mount *mnt, struct dentry *dir, char *name, struct dentry *child) {
  const struct export_ops *nop = sb_export_ops(dir->d_sb);
  // The filesystem's own method comes first; the generic search has to open and read the
  // directory.
  if (nop && nop->get_name) return nop->get_name(dir, name, child);
  return exportfs_get_name_generic(mnt, dir, name, child);
}

bool dentry_connected(struct dentry *dentry) {
  dget(dentry);
  // Walks up until an ancestor without the flag proves the connection. A dentry that is its own
  // parent and still flagged is the top of a detached tree, hence false. The parent is referenced
  // before the child is put, so the walk holds a reference throughout.
  while (dentry->d_flags & DF_DISCONNECTED) {
    struct dentry *parent = dget_parent(dentry);
    dput(dentry);
    if (dentry == parent) {
      dput(parent);
      return false;
    }
    dentry = parent;
  }
  dput(dentry);
  return true;
}

void clear_disconnected(struct dentry *dentry) {
  dget(dentry);
  while (dentry->d_flags & DF_DISCONNECTED) {
    dentry->d_flags &= ~DF_DISCONNECTED;
    struct dentry *parent = dget_parent(dentry);
    dput(dentry);
    // At the top both names mean the same dentry, and the dput after the loop releases the
    // reference that dget_parent took.
    if (parent == dentry) break;
    dentry = parent;
  }
  dput(dentry);
}

// One step up from a root-like directory: its parent, null once it turned
// out to be connected, or an error.
struct dentry *reconnect_one(struct mount *mnt, struct dentry *dentry, char *nbuf) {
  // nop is used without a null test because exportfs_decode_fh has already refused superblocks
  // without operations.
  const struct export_ops *nop = sb_export_ops(dentry->d_sb);
  struct dentry *parent;
  inode_lock(d_inode(dentry));
  parent = nop->get_parent ? nop->get_parent(dentry) : (struct dentry *)ERR_PTR(-EACCES);
  inode_unlock(d_inode(dentry));
  if (IS_ERR(parent)) return parent;
  if (!parent) return (struct dentry *)ERR_PTR(-EACCES);
  int err = get_name(mnt, parent, nbuf, dentry);
  // The parent no longer lists the child, which can happen when it is renamed after get_parent.
  // Whoever moved it may have connected it, so that is checked before giving up.
  if (err == -ENOENT) goto reconnected;
  if (err) goto fail;
  {
    // Looking the name up in the parent is what attaches the detached dentry; normally the lookup
    // returns that very dentry. A different one means the name now leads elsewhere, handled like a
    // missing name.
    struct dentry *tmp = lookup_one_len_unlocked(nbuf, parent, (int)strlen(nbuf));
    if (IS_ERR(tmp)) {
      err = (int)PTR_ERR(tmp);
      goto fail;
    }
    if (tmp != dentry) {
      dput(tmp);
      goto reconnected;
    }
    dput(tmp);
  }
  // The lookup found the dentry but did not give it a parent, so climbing further is impossible.
  if (IS_ROOT(dentry)) {
    err = -ESTALE;
    goto fail;
  }
  return parent;
fail:
  dput(parent);
  return (struct dentry *)ERR_PTR(err);
reconnected:
  dput(parent);
  if (!dentry_connected(dentry)) return (struct dentry *)ERR_PTR(-ESTALE);
  return nullptr;
}

int reconnect_path(struct mount *mnt, struct dentry *target_dir, char *nbuf) {
  struct dentry *dentry = dget(target_dir);
  // For a detached a/bee/sea the loop starts at sea and climbs to bee, a and then the filesystem
  // root, which does not carry the flag and ends it. nbuf is scratch space for one name at a time
  // and needs 256 bytes.
  while (dentry->d_flags & DF_DISCONNECTED) {
    if (WARN_ON_ONCE(dentry == mnt->mnt_sb->s_root)) {
      dput(dentry);
      return -ESTALE;
    }
    // A dentry that already has a parent needs no search, only a step up.
    struct dentry *parent = IS_ROOT(dentry) ? reconnect_one(mnt, dentry, nbuf) : dget_parent(dentry);
    if (!parent) break;
    dput(dentry);
    if (IS_ERR(parent)) return (int)PTR_ERR(parent);
    dentry = parent;
  }
  dput(dentry);
  // The flags go only after the whole chain has been established; clearing them earlier would make
  // dentry_connected report a partial path as connected.
  clear_disconnected(target_dir);
  return 0;
}

struct dentry *find_acceptable_alias(struct dentry *result, int (*acceptable)(void *, struct dentry *), void *ctx) {
  // The caller's reference on result is consumed only when a different alias is returned. On null
  // it is still the caller's to put.
  if (acceptable(ctx, result)) return result;
  struct inode *inode = d_inode(result);
  struct dentry *toput = nullptr, *d;
  hlist_for_each_entry(d, &inode->i_dentry, d_alias) {
    if (d == result) continue;
    dget(d);
    if (toput) dput(toput);
    if (acceptable(ctx, d)) {
      dput(result);
      return d;
    }
    // The reference on the current alias is kept until the next one is held, because the loop
    // still reads its list link to advance.
    toput = d;
  }
  if (toput) dput(toput);
  return nullptr;
}

// With this callback a non-directory is returned as first decoded, with no search for its parent;
// directories are still reconnected first.
int accept_any(void *context, struct dentry *dentry) { return 1; }

}  // namespace

bool exportfs_can_decode(const struct super_block *sb) {
  const struct export_ops *nop = sb_export_ops(sb);
  return nop && nop->fh_to_dentry;
}

int exportfs_encode_inode_fh(struct inode *inode, u32 *fid, int *max_len, struct inode *parent) {
  // An inode without a superblock is allowed and gets the generic encoding.
  const struct export_ops *nop = inode->i_sb ? sb_export_ops(inode->i_sb) : nullptr;
  if (nop && nop->encode_fh) return nop->encode_fh(inode, fid, max_len, parent);
  return generic_encode(inode, fid, max_len, parent);
}

int exportfs_encode_fh(struct dentry *dentry, u32 *fid, int *max_len, bool connectable) {
  struct inode *inode = d_inode(dentry);
  // A directory can be reconnected through get_parent, so only other inodes need their parent
  // recorded in the handle.
  if (connectable && !S_ISDIR(inode->i_mode)) {
    struct dentry *p = dget_parent(dentry);
    int ret = exportfs_encode_inode_fh(inode, fid, max_len, d_inode(p));
    dput(p);
    return ret;
  }
  return exportfs_encode_inode_fh(inode, fid, max_len, nullptr);
}

struct dentry *exportfs_decode_fh(struct mount *mnt, struct fid *fid, int fh_len, int fileid_type,
                                  int (*acceptable)(void *context, struct dentry *dentry), void *context) {
  const struct export_ops *nop = sb_export_ops(mnt->mnt_sb);
  if (!nop || !nop->fh_to_dentry) return (struct dentry *)ERR_PTR(-ESTALE);
  struct dentry *result = nop->fh_to_dentry(mnt->mnt_sb, fid, fh_len, fileid_type);
  // Only -ENOMEM keeps its meaning; a null result and other errors become -ESTALE. The same
  // folding is applied at fail_result, so the -EACCES set below also reaches the caller as
  // -ESTALE.
  if (PTR_ERR(result) == -ENOMEM) return result;
  if (!result || IS_ERR(result)) return (struct dentry *)ERR_PTR(-ESTALE);
  // Without a callback the dentry is returned as it is, possibly still disconnected.
  if (!acceptable) return result;
  char *nbuf = (char *)kmalloc(256, GFP_KERNEL);
  int err = -ENOMEM;
  if (!nbuf) goto fail_result;
  if (d_is_dir(result)) {
    if (result->d_flags & DF_DISCONNECTED) {
      err = reconnect_path(mnt, result, nbuf);
      if (err) goto fail_result;
    }
    if (!acceptable(context, result)) {
      err = -EACCES;
      goto fail_result;
    }
    kfree(nbuf);
    return result;
  }
  {
    // Known aliases are tried first; the costlier way through the parent is taken only when the
    // callback refuses them all.
    struct dentry *alias = find_acceptable_alias(result, acceptable, context);
    if (alias) {
      kfree(nbuf);
      return alias;
    }
    err = -ESTALE;
    if (!nop->fh_to_parent) goto fail_result;
    struct dentry *target_dir = nop->fh_to_parent(mnt->mnt_sb, fid, fh_len, fileid_type);
    if (!target_dir || IS_ERR(target_dir)) {
      err = target_dir && PTR_ERR(target_dir) == -ENOMEM ? -ENOMEM : -ESTALE;
      goto fail_result;
    }
    err = reconnect_path(mnt, target_dir, nbuf);
    if (err) {
      dput(target_dir);
      goto fail_result;
    }
    err = get_name(mnt, target_dir, nbuf, result);
    if (err) {
      dput(target_dir);
      goto fail_result;
    }
    // lookup_one_len needs the directory's inode lock held by its caller.
    inode_lock(d_inode(target_dir));
    struct dentry *nresult = lookup_one_len(nbuf, target_dir, (int)strlen(nbuf));
    // The name may have been given to another file, or removed, since get_name read it; the inode
    // comparison catches both.
    if (!IS_ERR(nresult) && d_inode(nresult) != d_inode(result)) {
      dput(nresult);
      nresult = (struct dentry *)ERR_PTR(-ESTALE);
    }
    inode_unlock(d_inode(target_dir));
    dput(target_dir);
    if (IS_ERR(nresult)) {
      err = (int)PTR_ERR(nresult);
      goto fail_result;
    }
    // The newly found dentry replaces the first one and now has a parent, so the callback gets a
    // second chance.
    dput(result);
    result = nresult;
    alias = find_acceptable_alias(result, acceptable, context);
    if (!alias) {
      err = -ESTALE;
      goto fail_result;
    }
    kfree(nbuf);
    return alias;
  }
fail_result:
  kfree(nbuf);
  dput(result);
  if (err != -ENOMEM) err = -ESTALE;
  return (struct dentry *)ERR_PTR(err);
}

// ---- the calls ----

static long name_to_handle_call(int dfd, const char __user *name, void __user *uhandle, int __user *mnt_id,
                                int flags) {
  if (flags & ~(AT_FOLLOW_LINK | AT_EMPTY_PATH)) return -EINVAL;
  unsigned int lf = (flags & AT_FOLLOW_LINK) ? (unsigned int)LF_FOLLOW : 0u;
  if (flags & AT_EMPTY_PATH) lf |= LF_EMPTY;
  struct path path;
  long err = user_path_at_empty(dfd, name, lf, &path, nullptr);
  if (err) return err;
  struct file_handle_header hdr;
  u32 *data = nullptr;
  if (!exportfs_can_decode(path.dentry->d_sb)) {
    err = -EOPNOTSUPP;
    goto out_path;
  }
  if (_copy_from_user(&hdr, uhandle, sizeof(hdr))) {
    err = -EFAULT;
    goto out_path;
  }
  if (hdr.handle_bytes > MAX_HANDLE_SZ) {
    err = -EINVAL;
    goto out_path;
  }
  // The extra 4 bytes give a request with handle_bytes of 0 a real buffer too.
  data = (u32 *)kmalloc(hdr.handle_bytes + 4, GFP_KERNEL);
  if (!data) {
    err = -ENOMEM;
    goto out_path;
  }
  {
    // Bytes are rounded down to whole words: 10 bytes give 2.
    int words = (int)(hdr.handle_bytes >> 2);
    int type = exportfs_encode_fh(path.dentry, data, &words, false);
    u32 room = hdr.handle_bytes;
    hdr.handle_type = type;
    hdr.handle_bytes = (u32)words * 4;
    size_t out = sizeof(hdr) + hdr.handle_bytes;
    // This is also how user space learns the size. With handle_bytes of 0 and the generic encoder,
    // words becomes 2, so 8 is written back in the header with -EOVERFLOW, and no handle data is
    // copied.
    if (hdr.handle_bytes > room || type == FILEID_INVALID || type == -ENOSPC) {
      err = -EOVERFLOW;
      out = sizeof(hdr);
    } else {
      err = 0;
    }
    int id = path.mnt->mnt_id;
    if (_copy_to_user(mnt_id, &id, sizeof(id)) || _copy_to_user(uhandle, &hdr, sizeof(hdr)) ||
        (out > sizeof(hdr) && _copy_to_user((char __user *)uhandle + sizeof(hdr), data, hdr.handle_bytes)))
      err = -EFAULT;
  }
  kfree(data);
out_path:
  path_put(&path);
  return err;
}

static long open_by_handle_call(int mountdirfd, void __user *uhandle, unsigned int flags) {
  // Opening by handle skips the directory permission checks of a path walk, so the capability is
  // demanded up front.
  if (!capable(CAP_DAC_READ_SEARCH)) return -EPERM;
  struct file_handle_header hdr;
  if (_copy_from_user(&hdr, uhandle, sizeof(hdr))) return -EFAULT;
  if (!hdr.handle_bytes || hdr.handle_bytes > MAX_HANDLE_SZ) return -EINVAL;
  // Allocating a whole struct fid besides the handle bytes, zeroed, keeps a decoder that reads
  // fixed fields of a short handle inside the buffer.
  struct fid *fid = (struct fid *)kzalloc(hdr.handle_bytes + sizeof(struct fid), GFP_KERNEL);
  if (!fid) return -ENOMEM;
  long ret;
  struct path path;
  if (_copy_from_user(fid, (char __user *)uhandle + sizeof(hdr), hdr.handle_bytes)) {
    kfree(fid);
    return -EFAULT;
  }
  if (mountdirfd == AT_FDCWD) {
    struct task_fs *fs = current_task->fs;
    path.mnt = mntget(fs->pwd.mnt);
  } else {
    struct fd_ref f = fdget_raw_light((unsigned int)mountdirfd);
    struct file *file = fd_file(f);
    if (!file) {
      kfree(fid);
      return -EBADF;
    }
    // Only the mount of this descriptor matters, not which file it refers to. Its reference is
    // taken before fdput lets the file go.
    path.mnt = mntget(file->f_path.mnt);
    fdput(f);
  }
  path.dentry = exportfs_decode_fh(path.mnt, fid, (int)(hdr.handle_bytes >> 2), hdr.handle_type, accept_any, nullptr);
  kfree(fid);
  if (IS_ERR(path.dentry)) {
    ret = PTR_ERR(path.dentry);
    // path.dentry holds an error here, so path_put cannot be used and the mount is put alone.
    mntput(path.mnt);
    return ret;
  }
  int fd = get_unused_fd_flags(flags);
  if (fd < 0) {
    path_put(&path);
    return fd;
  }
  // The empty name opens the decoded dentry itself.
  struct file *file = file_open_root(path.dentry, path.mnt, "", flags, 0);
  if (IS_ERR(file)) {
    put_unused_fd((unsigned int)fd);
    path_put(&path);
    return PTR_ERR(file);
  }
  if (!(file->f_mode & FM_NO_NOTIFY)) fsnotify_hook_open(file);
  // From here on another thread can close the descriptor, so file must not be used afterwards; the
  // notification is sent before for that reason.
  fd_install((unsigned int)fd, file);
  path_put(&path);
  return fd;
}

extern "C" long sys_name_to_handle_at(struct saved_regs *regs) {
  return name_to_handle_call((int)regs->bx, (const char __user *)regs->cx, (void __user *)regs->dx,
                             (int __user *)regs->si, (int)regs->di);
}

extern "C" long sys_open_by_handle_at(struct saved_regs *regs) {
  return open_by_handle_call((int)regs->bx, (void __user *)regs->cx, (unsigned int)regs->dx);
}
