// The open walk: the path to the last component, then that component
// looked up or created (in one step through the filesystem's atomic_open
// when it has one), the checks of the open, the open itself and the
// truncation asked for; and the two special opens, an unnamed temporary
// file in a directory and a path-only open.
#include "nolvo/fs_open.h"

#include "nolvo/bug.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fs_attr.h"
#include "nolvo/fs_perm.h"
#include "nolvo/fs_struct.h"
#include "nolvo/fsnotify.h"
#include "nolvo/mount.h"
#include "nolvo/namei.h"
#include "nolvo/user_namespace.h"
#include "nolvo/wait.h"
#include "namei_internal.h"

namespace {

// Stands in the file's path while atomic_open runs: it must replace it.
struct dentry *const DENTRY_NOT_SET = (struct dentry *)-1L;

inline bool d_can_lookup(const struct dentry *d) { return d_entry_type(d) == DF_DIRECTORY_TYPE; }

// Above zero means usable, zero stale, below zero an error. A dentry without the operation counts
// as usable.
inline int revalidate(struct dentry *dentry, unsigned int flags) {
  if (unlikely(dentry->d_flags & DF_OP_REVALIDATE)) return dentry->d_op->revalidate(dentry, flags);
  return 1;
}

// Both users apply the umask only when this is false; with ACLs a default ACL of the directory may
// decide instead, so the mode is passed on whole.
inline bool instance_has_acls(const struct inode *dir) { return dir->i_sb && (dir->i_sb->s_flags & SB_POSIXACL); }

// The check a creation must pass, made before the filesystem is asked.
int may_create_file(const struct path *dir) {
  struct user_namespace *ns = inode_sb_userns(dir->dentry->d_sb);
  const struct cred *cred = current_cred();
  // The new file will belong to fsuid and fsgid, so both must be expressible in the user namespace
  // of the filesystem instance.
  if (!kuid_has_mapping(ns, cred->fsuid) || !kgid_has_mapping(ns, cred->fsgid)) return -EOVERFLOW;
  return inode_permission(dir->dentry->d_inode, AM_WRITE | AM_EXEC);
}

// Takes over the caller's reference on dentry and returns a referenced dentry or an error pointer.
// The filesystem may have opened the file, perhaps on another dentry, or left the open to the
// later steps.
struct dentry *open_atomically(struct walk_state *w, struct dentry *dentry, struct file *file, unsigned int open_flag,
                               u16 mode) {
  struct inode *dir = w->path.dentry->d_inode;
  if (w->flags & LF_DIRECTORY) open_flag |= O_DIRECTORY;
  file->f_path.dentry = DENTRY_NOT_SET;
  file->f_path.mnt = w->path.mnt;
  // Access mode 3 is read and write to the filesystem.
  if ((open_flag & O_ACCMODE) == 3) open_flag--;
  int err = dir->i_op->atomic_open(dir, dentry, file, open_flag, mode);
  // Ends the in-lookup state if the filesystem left it, so that others waiting for the same name
  // can go on.
  if (d_in_lookup(dentry)) __d_lookup_done(dentry);
  if (!err) {
    if (file->f_mode & FM_OPENED) {
      if (unlikely(dentry != file->f_path.dentry)) {
        dput(dentry);
        // The opened file keeps its own reference on this dentry, so the walk needs one more.
        dentry = dget(file->f_path.dentry);
      }
    } else if (WARN_ON(file->f_path.dentry == DENTRY_NOT_SET)) {
      err = -EIO;
    } else {
      if (file->f_path.dentry) {
        dput(dentry);
        // Not opened: the reference stored in the file passes to the walk, hence no dget. A null
        // there means the dentry passed in is still the right one.
        dentry = file->f_path.dentry;
      }
      if (unlikely(d_is_negative(dentry))) err = -ENOENT;
    }
  }
  if (err) {
    dput(dentry);
    return (struct dentry *)ERR_PTR(err);
  }
  return dentry;
}

// With the directory locked: the last component found, or created.
struct dentry *open_lookup_or_create(struct walk_state *w, struct file *file, const struct open_request *req,
                                     bool got_write) {
  struct dentry *dir = w->path.dentry;
  struct inode *dir_inode = dir->d_inode;
  unsigned int open_flag = req->open_flag;
  u16 mode = req->mode;
  int err, create_error = 0;
  // It lives on this stack, so a dentry allocated with it must leave the in-lookup state before
  // the function returns.
  struct wait_queue_head wq;
  init_waitqueue_head(&wq);

  // Seen reliably because the directory is locked: vfs_rmdir sets the flag under the same lock.
  if (unlikely(dir_inode->i_flags & IF_DEAD)) return (struct dentry *)ERR_PTR(-ENOENT);
  // The caller reads this flag afterwards, so it must tell of this lookup only.
  file->f_mode &= ~FM_CREATED;
  struct dentry *dentry = d_lookup(dir, &w->last);
  // Ends with a dentry this task must look up itself or with one that is known and still valid. A
  // stale one is invalidated and the search begins again with an allocation.
  for (;;) {
    if (!dentry) {
      dentry = d_alloc_parallel(dir, &w->last, &wq);
      if (IS_ERR(dentry)) return dentry;
    }
    if (d_in_lookup(dentry)) break;
    err = revalidate(dentry, w->flags);
    if (likely(err > 0)) break;
    if (err) goto out_dput;
    d_invalidate(dentry);
    dput(dentry);
    dentry = nullptr;
  }
  // A cached positive dentry is opened by the final open.
  if (dentry->d_inode) return dentry;

  // Whether creation is allowed decides only when creation is needed: a
  // refusal takes O_CREAT away and is remembered.
  if (unlikely(!got_write)) open_flag &= ~O_TRUNC;
  if (open_flag & O_CREAT) {
    // An exclusive creation either makes a new, empty file or fails, so there is nothing to
    // truncate.
    if (open_flag & O_EXCL) open_flag &= ~O_TRUNC;
    if (!instance_has_acls(dir_inode)) mode &= (u16)~current_umask();
    create_error = got_write ? may_create_file(&w->path) : -EROFS;
  }
  if (create_error) open_flag &= ~O_CREAT;

  if (dir_inode->i_op->atomic_open) {
    dentry = open_atomically(w, dentry, file, open_flag, mode);
    // The remembered refusal shows only if the file is missing. On a read-only mount, O_CREAT with
    // O_RDONLY opens an existing file, while a missing one gives -EROFS rather than -ENOENT.
    if (unlikely(create_error) && dentry == ERR_PTR(-ENOENT)) dentry = (struct dentry *)ERR_PTR(create_error);
    return dentry;
  }

  if (d_in_lookup(dentry)) {
    // Null means the dentry passed in was used, possibly still negative; another dentry replaces
    // it, and its reference is taken over.
    struct dentry *res = dir_inode->i_op->lookup(dir_inode, dentry, w->flags);
    if (d_in_lookup(dentry)) __d_lookup_done(dentry);
    if (unlikely(res)) {
      if (IS_ERR(res)) {
        err = (int)PTR_ERR(res);
        goto out_dput;
      }
      dput(dentry);
      dentry = res;
    }
  }

  if (!dentry->d_inode && (open_flag & O_CREAT)) {
    // Marks the file as made by this open, which later spares it the write check and the
    // truncation and satisfies O_EXCL.
    file->f_mode |= FM_CREATED;
    if (!dir_inode->i_op->create) {
      err = -EACCES;
      goto out_dput;
    }
    err = dir_inode->i_op->create(dir_inode, dentry, mode, open_flag & O_EXCL);
    if (err) goto out_dput;
  }
  if (unlikely(create_error) && !dentry->d_inode) {
    err = create_error;
    goto out_dput;
  }
  return dentry;

out_dput:
  dput(dentry);
  return (struct dentry *)ERR_PTR(err);
}

// Returns null when the last component is settled, a link body still to be walked, or an error
// pointer. In the first case either the file is opened or created, or the walk stands on the
// object that open_final will open.
const char *open_last_component(struct walk_state *w, struct file *file, const struct open_request *req) {
  struct dentry *dir = w->path.dentry;
  unsigned int open_flag = req->open_flag;
  bool got_write = false;
  struct inode *inode = nullptr;
  u32 seq = 0;
  struct dentry *dentry;

  w->flags |= req->intent;
  // "." and "..": the innermost link entry goes, then as in any walk.
  if (w->last_type != LAST_NORM) return walk_one_component(w, 0);

  if (!(open_flag & O_CREAT)) {
    // A slash after the name, as in "dir/", demands a directory and follows a link to reach it.
    if (w->last.name[w->last.len]) w->flags |= LF_FOLLOW | LF_DIRECTORY;
    dentry = walk_lookup_fast(w, &inode, &seq);
    if (IS_ERR(dentry)) return (const char *)dentry;
    if (likely(dentry)) goto finish_lookup;
    // A miss has left lockless mode already.
    BUG_ON(w->flags & LF_RCU);
  } else {
    // Creation takes locks and may sleep, which lockless mode forbids. The -ECHILD makes
    // open_with_retries start over with references.
    if ((w->flags & LF_RCU) && walk_leave_rcu(w)) return (const char *)ERR_PTR(-ECHILD);
    if (unlikely(w->last.name[w->last.len])) return (const char *)ERR_PTR(-EISDIR);
  }

  // Write access is asked for now and may be missing: the lookup decides
  // whether that is an error.
  if (open_flag & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR)) got_write = !mnt_want_write(w->path.mnt);
  // A plain lookup can share the directory with other lookups; a creation needs it alone.
  if (open_flag & O_CREAT)
    inode_lock(dir->d_inode);
  else
    inode_lock_shared(dir->d_inode);
  dentry = open_lookup_or_create(w, file, req, got_write);
  if (!IS_ERR(dentry) && (file->f_mode & FM_CREATED)) fsnotify_hook_create(dir->d_inode, dentry);
  if (open_flag & O_CREAT)
    inode_unlock(dir->d_inode);
  else
    inode_unlock_shared(dir->d_inode);
  if (got_write) mnt_drop_write(w->path.mnt);
  if (IS_ERR(dentry)) return (const char *)dentry;

  if (file->f_mode & (FM_OPENED | FM_CREATED)) {
    // The walk moves onto the file and takes over the reference on dentry. open_final relies on
    // this when it skips walk_complete for such files.
    dput(w->path.dentry);
    w->path.dentry = dentry;
    return nullptr;
  }

finish_lookup:
  // The link whose body ended in this component is finished with and can be released before the
  // next step.
  if (w->depth) walk_put_link(w);
  const char *res = walk_step_into(w, WALK_TRAILING, dentry, inode, seq);
  // What follows is a link body, whose leading components are ordinary lookups. The intent is put
  // back when its own last component arrives here.
  if (unlikely(res)) w->flags &= ~(LF_OPEN | LF_CREATE | LF_EXCL);
  return res;
}

// Truncation at open: write access on the inode for its duration.
int truncate_at_open(struct file *file) {
  struct inode *inode = file->f_path.dentry->d_inode;
  // Fails while writing to the file is denied, and then nothing is truncated.
  int err = get_write_access(inode);
  if (err) return err;
  err = truncate_dentry_to_size(file->f_path.dentry, 0, AR_MTIME | AR_CTIME | AR_OPEN, file);
  put_write_access(inode);
  return err;
}

int open_final(struct walk_state *w, struct file *file, const struct open_request *req) {
  unsigned int open_flag = req->open_flag;
  int err;
  if (!(file->f_mode & (FM_OPENED | FM_CREATED))) {
    // Settles a walk that may still be lockless before the object is used.
    err = walk_complete(w);
    if (err) return err;
  }
  if (open_flag & O_CREAT) {
    // The file was found, not made, so an exclusive creation has failed.
    if ((open_flag & O_EXCL) && !(file->f_mode & FM_CREATED)) return -EEXIST;
    if (d_is_dir(w->path.dentry)) return -EISDIR;
    // Judged by the parent's mode and owner as the walk recorded them, since the path now points
    // at the file.
    err = create_in_sticky_allowed(w->dir_mode, w->dir_uid, d_inode(w->path.dentry));
    if (unlikely(err)) return err;
  }
  if ((w->flags & LF_DIRECTORY) && !d_can_lookup(w->path.dentry)) return -ENOTDIR;

  bool do_truncate = false;
  int acc_mode = (int)req->acc_mode;
  if (file->f_mode & FM_CREATED) {
    // A file this walk created is neither checked for writing nor truncated.
    open_flag &= ~O_TRUNC;
    acc_mode = 0;
  } else if (d_is_reg(w->path.dentry) && (open_flag & O_TRUNC)) {
    // The write access taken during the lookup was dropped there, so the truncation needs its own,
    // held until it is over.
    err = mnt_want_write(w->path.mnt);
    if (err) return err;
    do_truncate = true;
  }
  // The order is check, open, truncate: a file whose open is refused keeps its contents.
  err = may_open_path(&w->path, acc_mode, open_flag);
  if (!err && !(file->f_mode & FM_OPENED)) err = open_on_path(&w->path, file);
  if (!err && do_truncate) err = truncate_at_open(file);
  // A positive value put through ERR_PTR would not be recognised as an error, and the caller would
  // take it for a file.
  if (unlikely(err > 0)) {
    WARN_ON(1);
    err = -EINVAL;
  }
  if (do_truncate) mnt_drop_write(w->path.mnt);
  return err;
}

int open_tmpfile(struct walk_state *w, unsigned int flags, const struct open_request *req, struct file *file) {
  struct path path;
  int err = walk_lookup_at(w, flags | LF_DIRECTORY, &path);
  if (unlikely(err)) return err;
  err = mnt_want_write(path.mnt);
  if (unlikely(err)) goto out;
  {
    struct dentry *child = vfs_tmpfile(path.dentry, req->mode, req->open_flag);
    err = (int)PTR_ERR(child);
    if (IS_ERR(child)) goto out_drop;
    // From here path holds the child instead of the directory, so the path_put at the end releases
    // the right dentry on each way out.
    dput(path.dentry);
    path.dentry = child;
    // The inode was just made: no further permission is needed.
    err = may_open_path(&path, 0, req->open_flag);
    if (err) goto out_drop;
    file->f_path.mnt = path.mnt;
    err = finish_open(file, child, nullptr);
  }
out_drop:
  mnt_drop_write(path.mnt);
out:
  path_put(&path);
  return err;
}

// Neither access to the object nor truncation is dealt with here; the lookup alone decides.
int open_path_only(struct walk_state *w, unsigned int flags, struct file *file) {
  struct path path;
  int err = walk_lookup_at(w, flags, &path);
  if (!err) {
    err = open_on_path(&path, file);
    path_put(&path);
  }
  return err;
}

struct file *walk_open_at(struct walk_state *w, const struct open_request *req, unsigned int flags) {
  struct file *file = file_alloc_empty(req->open_flag, current_cred());
  if (IS_ERR(file)) return file;
  int err;
  if (unlikely(file->f_flags & __O_TMPFILE)) {
    err = open_tmpfile(w, flags, req, file);
  } else if (unlikely(file->f_flags & O_PATH)) {
    err = open_path_only(w, flags, file);
  } else {
    const char *s = walk_init(w, flags);
    // Each round walks to a last component and handles it. If "a/l" is a link to "b/c", the first
    // round passes a and returns "b/c", the second passes b and settles c, and null ends the loop.
    while (!(err = walk_path_components(s, w)) && (s = open_last_component(w, file, req)) != nullptr) {
    }
    if (!err) err = open_final(w, file, req);
    walk_terminate(w);
  }
  if (likely(!err)) {
    // No error must mean an opened file; anything else is reported and becomes -EINVAL.
    if (likely(file->f_mode & FM_OPENED)) return file;
    WARN_ON(1);
    err = -EINVAL;
  }
  fput(file);
  // A stale result of the open becomes the code that sets off the next attempt in
  // open_with_retries: -ECHILD after a lockless walk, -ESTALE otherwise.
  if (err == -EOPENSTALE) err = (flags & LF_RCU) ? -ECHILD : -ESTALE;
  return (struct file *)ERR_PTR(err);
}

// Tries lockless first, then with references after -ECHILD, then with forced revalidation after
// -ESTALE. Each attempt starts with a new file, so no flags carry over, and an -ESTALE from the
// last one goes to the caller.
struct file *open_with_retries(struct walk_state *w, const struct open_request *req, unsigned int flags) {
  struct file *file = walk_open_at(w, req, flags | LF_RCU);
  if (unlikely(file == ERR_PTR(-ECHILD))) file = walk_open_at(w, req, flags);
  if (unlikely(file == ERR_PTR(-ESTALE))) file = walk_open_at(w, req, flags | LF_REVAL);
  return file;
}

} // namespace

struct file *open_by_name_at(int dfd, struct filename *name, const struct open_request *req) {
  struct walk_state w;
  walk_begin(&w, dfd, name, nullptr);
  struct file *file = open_with_retries(&w, req, req->lookup_flags);
  walk_end(&w);
  return file;
}

struct file *open_by_name_under_root(struct dentry *root, struct mount *mnt, const char *name,
                                     const struct open_request *req) {
  // The starting point is not itself walked, so a link there could not be followed.
  if (d_is_symlink(root) && (req->intent & LF_OPEN)) return (struct file *)ERR_PTR(-ELOOP);
  struct filename *record = name_copy_from_kernel(name);
  if (IS_ERR(record)) return (struct file *)record;
  struct path start = {mnt, root};
  struct walk_state w;
  walk_begin(&w, -1, record, &start);
  // LF_ROOT makes the walk begin at the start given to walk_begin. The record must outlive
  // walk_end, as the walk reads its text.
  struct file *file = open_with_retries(&w, req, req->lookup_flags | LF_ROOT);
  walk_end(&w);
  filename_release(record);
  return file;
}

// Returns a referenced dentry with an inode but no name in the directory. It needs write and
// search permission there, as a named creation would.
struct dentry *vfs_tmpfile(struct dentry *dentry, u16 mode, unsigned int open_flag) {
  struct inode *dir = dentry->d_inode;
  int err = inode_permission(dir, AM_WRITE | AM_EXEC);
  if (err) return (struct dentry *)ERR_PTR(err);
  if (!dir->i_op->tmpfile) return (struct dentry *)ERR_PTR(-EOPNOTSUPP);
  // The dentry is allocated but not hashed, so the placeholder name cannot be found by a lookup.
  struct dentry *child = d_alloc(dentry, &slash_name);
  if (unlikely(!child)) return (struct dentry *)ERR_PTR(-ENOMEM);
  if (!instance_has_acls(dir)) mode &= (u16)~current_umask();
  err = dir->i_op->tmpfile(dir, child, mode);
  // A filesystem that reports success without attaching an inode is treated as a failure, since
  // the state change below needs one.
  if (!err && unlikely(!child->d_inode)) err = -ENOENT;
  if (err) {
    dput(child);
    return (struct dentry *)ERR_PTR(err);
  }
  // Only a file opened without O_EXCL may later be linked into the tree.
  if (!(open_flag & O_EXCL)) child->d_inode->i_state |= ISTATE_LINKABLE;
  return child;
}
