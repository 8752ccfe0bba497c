// The simple-filesystem library's directories: lookups that only ever add
// negative dentries, links, removals and renames on cached dentries,
// listing through a cursor dentry that stays in the children list so that
// changes under a reader neither skip nor repeat a survivor, permanently
// empty directories, and the removal of a whole tree.
#include "nolvo/libfs.h"
#include "nolvo/dirent.h"
#include "nolvo/errno.h"
#include "nolvo/fs_perm.h"
#include "nolvo/fs_super.h"
#include "nolvo/limits.h"
#include "nolvo/read_write.h"
#include "nolvo/sched.h"
#include "file_neighbours.h"

int always_delete_dentry(const struct dentry *dentry) { return 1; }

const struct dentry_ops simple_dentry_operations = {.delete_dentry = always_delete_dentry};

struct dentry *simple_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags) {
  if (dentry->d_name.len > NAME_MAX) return (struct dentry *)ERR_PTR(-ENAMETOOLONG);
  if (!dentry->d_sb->s_default_dentry_ops) d_set_d_op(dentry, &simple_dentry_operations);
  d_add(dentry, nullptr);
  return nullptr;
}

int simple_empty(struct dentry *dentry) {
  struct dentry *child;
  list_for_each_entry(child, &dentry->d_subdirs, d_child) if (simple_positive(child)) return 0;
  return 1;
}

int simple_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry) {
  struct inode *inode = d_inode(old_dentry);
  inode->i_ctime = dir->i_ctime = dir->i_mtime = current_time(inode);
  inc_nlink(inode);
  ihold(inode);
  dget(dentry);  // the pin that keeps the entry cached
  d_instantiate(dentry, inode);
  return 0;
}

int simple_unlink(struct inode *dir, struct dentry *dentry) {
  struct inode *inode = d_inode(dentry);
  inode->i_ctime = dir->i_ctime = dir->i_mtime = current_time(inode);
  drop_nlink(inode);
  dput(dentry);  // the pin
  return 0;
}

int simple_rmdir(struct inode *dir, struct dentry *dentry) {
  if (!simple_empty(dentry)) return -ENOTEMPTY;
  drop_nlink(d_inode(dentry));
  simple_unlink(dir, dentry);
  drop_nlink(dir);
  return 0;
}

#define RENAME_NOREPLACE 0x1u

int simple_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry,
                  unsigned int flags) {
  struct inode *inode = d_inode(old_dentry);
  bool they_are_dirs = d_is_dir(old_dentry);
  if (flags & ~RENAME_NOREPLACE) return -EINVAL;
  if (!simple_empty(new_dentry)) return -ENOTEMPTY;
  if (d_really_is_positive(new_dentry)) {
    simple_unlink(new_dir, new_dentry);
    if (they_are_dirs) {
      drop_nlink(d_inode(new_dentry));
      drop_nlink(old_dir);
    }
  } else if (they_are_dirs) {
    drop_nlink(old_dir);
    inc_nlink(new_dir);
  }
  old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = inode->i_ctime =
      current_time(old_dir);
  return 0;
}

// ---- listing with a cursor ----------------------------------------------------------------------

int dcache_dir_open(struct inode *inode, struct file *file) {
  file->private_data = dentry_alloc_dir_cursor(file->f_path.dentry);
  return file->private_data ? 0 : -ENOMEM;
}

int dcache_dir_close(struct inode *inode, struct file *file) {
  dput((struct dentry *)file->private_data);
  return 0;
}

namespace {

// The count-th positive child after list position p (cursors skipped),
// with a reference; `last` is dropped.  Before yielding the processor the
// cursor is parked at the current position, so that the walk resumes there
// whatever changes meanwhile.
struct dentry *dir_cursor_scan(struct dentry *cursor, struct list_head *p, loff_t count, struct dentry *last) {
  struct dentry *dir = cursor->d_parent, *found = nullptr;
  while ((p = p->next) != &dir->d_subdirs) {
    struct dentry *d = list_entry(p, struct dentry, d_child);
    if (d->d_flags & DF_CURSOR) continue;
    if (simple_positive(d) && !--count) {
      found = dget(d);
      break;
    }
    if (test_task_thread_flag(current_task, TIF_NEED_RESCHED)) {
      list_move(&cursor->d_child, p);
      p = &cursor->d_child;
      _cond_resched();
    }
  }
  dput(last);
  return found;
}

unsigned int dt_type(const struct inode *inode) { return (inode->i_mode >> 12) & 15; }

} // namespace

bool dir_emit_dots(struct file *file, struct dir_context *ctx) {
  if (ctx->pos == 0) {
    if (!dir_emit_dot(file, ctx, file_inode(file)->i_ino)) return false;
    ctx->pos = 1;
  }
  if (ctx->pos == 1) {
    if (!dir_emit_dotdot(ctx, d_inode(file->f_path.dentry->d_parent)->i_ino)) return false;
    ctx->pos = 2;
  }
  return true;
}

int dcache_readdir(struct file *file, struct dir_context *ctx) {
  struct dentry *dentry = file->f_path.dentry;
  struct dentry *cursor = (struct dentry *)file->private_data;
  struct dentry *next = nullptr;
  struct list_head *p;
  if (!dir_emit_dots(file, ctx)) return 0;
  if (ctx->pos == 2)
    p = &dentry->d_subdirs;
  else if (!list_empty(&cursor->d_child))
    p = &cursor->d_child;
  else
    return 0;  // an unlinked cursor: the end was reached
  while ((next = dir_cursor_scan(cursor, p, 1, next)) != nullptr) {
    if (!dir_emit(ctx, (const char *)next->d_name.name, (int)next->d_name.len, d_inode(next)->i_ino,
                  dt_type(d_inode(next))))
      break;
    ctx->pos++;
    p = &next->d_child;
  }
  if (next)
    list_move_tail(&cursor->d_child, &next->d_child);  // just before the one not taken
  else
    list_del_init(&cursor->d_child);
  dput(next);
  return 0;
}

loff_t dcache_dir_lseek(struct file *file, loff_t offset, int whence) {
  struct dentry *dentry = file->f_path.dentry;
  if (whence == SEEK_CUR)
    offset += file->f_pos;
  else if (whence != SEEK_SET)
    return -EINVAL;
  if (offset < 0) return -EINVAL;
  if (offset != file->f_pos) {
    struct dentry *cursor = (struct dentry *)file->private_data;
    struct dentry *to = nullptr;
    inode_lock_shared(d_inode(dentry));
    if (offset > 2) to = dir_cursor_scan(cursor, &dentry->d_subdirs, offset - 2, nullptr);
    if (to)
      list_move(&cursor->d_child, &to->d_child);
    else
      list_del_init(&cursor->d_child);
    inode_unlock_shared(d_inode(dentry));
    dput(to);
    file->f_pos = offset;
  }
  return offset;
}

ssize_t generic_read_dir(struct file *file, char __user *buf, size_t count, loff_t *pos) { return -EISDIR; }

int noop_fsync(struct file *file, loff_t start, loff_t end, int datasync) { return 0; }

const struct file_ops simple_dir_operations = {
    .llseek = dcache_dir_lseek,
    .read = generic_read_dir,
    .iterate_shared = dcache_readdir,
    .open = dcache_dir_open,
    .release = dcache_dir_close,
    .fsync = noop_fsync,
};

const struct inode_ops simple_dir_inode_operations = {.lookup = simple_lookup};

// ---- permanently empty directories --------------------------------------------------------------

namespace {

struct dentry *empty_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags) {
  return (struct dentry *)ERR_PTR(-ENOENT);
}

int empty_dir_setattr(struct dentry *dentry, struct attr_request *attr) { return -EPERM; }

int empty_dir_getattr(const struct path *path, struct stat_record *stat, u32 request_mask, unsigned int flags) {
  generic_fillattr(d_inode(path->dentry), stat);
  return 0;
}

ssize_t empty_dir_listxattr(struct dentry *dentry, char *buf, size_t size) { return -EOPNOTSUPP; }

// "." and ".." at positions 0 and 1, nothing else.
loff_t empty_dir_llseek(struct file *file, loff_t offset, int whence) {
  return generic_file_llseek_size(file, offset, whence, 2, 2);
}

int empty_dir_readdir(struct file *file, struct dir_context *ctx) {
  dir_emit_dots(file, ctx);
  return 0;
}

} // namespace

const struct inode_ops empty_dir_inode_operations = {
    .lookup = empty_dir_lookup,
    .permission = generic_permission,
    .setattr = empty_dir_setattr,
    .getattr = empty_dir_getattr,
    .listxattr = empty_dir_listxattr,
};

const struct file_ops empty_dir_operations = {
    .llseek = empty_dir_llseek,
    .read = generic_read_dir,
    .iterate_shared = empty_dir_readdir,
    .fsync = noop_fsync,
};

void inode_make_empty_dir(struct inode *inode) {
  set_nlink(inode, 2);
  inode->i_mode = S_IFDIR | 0555;
  inode->i_uid = 0;
  inode->i_gid = 0;
  inode->i_rdev = 0;
  inode->i_size = 0;
  inode->i_blkbits = 12;
  inode->i_blocks = 0;
  inode->i_op = &empty_dir_inode_operations;
  inode->i_opflags &= ~IOPF_XATTR;
  inode->i_fop = &empty_dir_operations;
}

bool inode_is_empty_dir(const struct inode *inode) {
  return inode->i_op == &empty_dir_inode_operations && inode->i_fop == &empty_dir_operations;
}

// ---- removing a tree ----------------------------------------------------------------------------

namespace {

// The next positive child of parent after prev (from the start without
// one), with a reference; prev's reference is dropped.
struct dentry *next_positive_child(struct dentry *parent, struct dentry *prev) {
  struct list_head *p = prev ? &prev->d_child : &parent->d_subdirs;
  struct dentry *child = nullptr;
  while ((p = p->next) != &parent->d_subdirs) {
    struct dentry *d = list_entry(p, struct dentry, d_child);
    if (simple_positive(d)) {
      child = dget(d);
      break;
    }
  }
  dput(prev);
  return child;
}

} // namespace

void simple_recursive_removal(struct dentry *dentry, void (*callback)(struct dentry *)) {
  struct dentry *self = dget(dentry);
  while (true) {
    struct dentry *victim = nullptr, *child;
    struct inode *inode = self->d_inode;
    inode_lock(inode);
    if (d_is_dir(self)) inode->i_flags |= IF_DEAD;
    while ((child = next_positive_child(self, victim)) == nullptr) {
      // Nothing left below: remove this one and go up.
      inode->i_ctime = current_time(inode);
      clear_nlink(inode);
      inode_unlock(inode);
      victim = self;
      self = self->d_parent;
      inode = self->d_inode;
      inode_lock(inode);
      if (simple_positive(victim)) {
        d_invalidate(victim);  // mounts on it go too
        if (d_is_dir(victim))
          fsnotify_hook_rmdir(inode, victim);
        else
          fsnotify_hook_unlink(inode, victim);
        if (callback) callback(victim);
        dput(victim);  // the pin
      } else {
        WARN_ON_ONCE(true);
      }
      if (victim == dentry) {
        inode->i_ctime = inode->i_mtime = current_time(inode);
        if (d_is_dir(dentry)) drop_nlink(inode);
        inode_unlock(inode);
        dput(dentry);
        return;
      }
    }
    inode_unlock(inode);
    self = child;
  }
}
