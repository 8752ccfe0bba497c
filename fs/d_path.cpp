// Path names: text built backwards from the end of the caller's buffer,
// one "/" plus name per component, walking up through parents and across
// mounts to the caller's root (or an absolute root), with the markers of
// removed entries; the working-directory call built on them; and the two
// attribute copies of stacked filesystems.
#include "nolvo/fs_struct.h"

#include "nolvo/dcache.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/limits.h"
#include "nolvo/mount.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/syscalls.h"
#include "nolvo/uaccess.h"
#include "nolvo/vfs_file_io.h"
#include "nolvo/x86/ptrace.h"
#include "mount_internal.h"

namespace {

// Where the text starts and how many bytes remain before it.
struct text_cursor {
  char *pos;
  int left;
};

bool prepend(struct text_cursor *c, const char *str, int len) {
  c->left -= len;
  if (c->left < 0) return false;
  c->pos -= len;
  memcpy(c->pos, str, len);
  return true;
}

// "/" and the name; a name being changed by a concurrent rename may end
// early at a zero byte (the caller's sequence check then starts over).
bool prepend_name(struct text_cursor *c, const struct hashed_name *name) {
  u32 len = READ_ONCE(name->len);
  const unsigned char *s = READ_ONCE(name->name);
  c->left -= (int)len + 1;
  if (c->left < 0) return false;
  c->pos -= len + 1;
  char *p = c->pos;
  *p++ = '/';
  while (len--) {
    char ch = (char)*s++;
    if (!ch) break;
    *p++ = ch;
  }
  return true;
}

// Results of path_prepend beyond 0 (reached the root).
enum : int { PREPEND_NS_ROOT = 1, PREPEND_DETACHED = 2, PREPEND_ESCAPED = 3 };

int path_prepend_once(const struct path *path, const struct path *root, struct text_cursor *c) {
  struct dentry *dentry = path->dentry;
  struct mount *mnt = path->mnt;
  while (dentry != root->dentry || mnt != root->mnt) {
    if (dentry == mnt->mnt_root || IS_ROOT(dentry)) {
      struct mount *parent = READ_ONCE(mnt->mnt_parent);
      // A root dentry that is not its mount's root: the partial text goes.
      if (dentry != mnt->mnt_root) return PREPEND_ESCAPED;
      if (mnt != parent) {
        dentry = READ_ONCE(mnt->mnt_mountpoint);
        mnt = parent;
        continue;
      }
      struct mount_namespace *ns = READ_ONCE(mnt->mnt_ns);
      return !IS_ERR_OR_NULL(ns) && !mount_ns_is_anon(ns) ? PREPEND_NS_ROOT : PREPEND_DETACHED;
    }
    if (!prepend_name(c, &dentry->d_name)) return -ENAMETOOLONG;
    dentry = dentry->d_parent;
  }
  return 0;
}

// 0 reached root, PREPEND_* otherwise, or -ENAMETOOLONG.  Nothing here
// sleeps, so a pass repeated after a rename or mount change meanwhile sees
// the tree as it is.
int path_prepend(const struct path *path, const struct path *root, struct text_cursor *c) {
  struct text_cursor start = *c;
  int ret;
  rcu_read_lock();
  for (;;) {
    u32 m_seq = seqcount_read_begin(&mount_seq);
    u32 r_seq = rename_lock_read_begin();
    *c = start;
    ret = path_prepend_once(path, root, c);
    if (ret == PREPEND_ESCAPED) *c = start;
    if (rename_lock_read_retry(r_seq) || seqcount_read_retry(&mount_seq, m_seq)) continue;
    break;
  }
  rcu_read_unlock();
  if (ret >= 0 && c->pos == start.pos) {
    // The path is the root itself.
    if (--c->left < 0) return -ENAMETOOLONG;
    *--c->pos = '/';
  }
  return ret;
}

inline struct text_cursor cursor_at_end(char *buf, int buflen) { return {buf + buflen, buflen}; }

// Copies root and working directory as one consistent pair.
void peek_root_and_pwd(struct task_fs *fs, struct path *root, struct path *pwd) {
  u32 seq;
  do {
    seq = seqcount_read_begin(&fs->seq);
    *root = fs->root;
    *pwd = fs->pwd;
  } while (seqcount_read_retry(&fs->seq, seq));
}

} // namespace

char *d_path(const struct path *path, char *buf, int buflen) {
  struct dentry *dentry = path->dentry;
  // A mounted pseudo filesystem's root still gets a real name.
  if (dentry->d_op && dentry->d_op->dynamic_name && (!IS_ROOT(dentry) || dentry != path->mnt->mnt_root))
    return dentry->d_op->dynamic_name(dentry, buf, buflen);
  struct path root = {};
  struct task_fs *fs = current_task->fs;
  if (fs) fs_struct_peek_root(fs, &root);
  struct text_cursor c = cursor_at_end(buf, buflen);
  if (!prepend(&c, "", 1)) return (char *)ERR_PTR(-ENAMETOOLONG);
  if (d_unlinked(dentry) && !prepend(&c, " (deleted)", 10)) return (char *)ERR_PTR(-ENAMETOOLONG);
  int err = path_prepend(path, &root, &c);
  if (err < 0) return (char *)ERR_PTR(err);
  return c.pos;
}

char *file_path(struct file *file, char *buf, int buflen) { return d_path(&file->f_path, buf, buflen); }

char *d_path_under_root(const struct path *path, const struct path *root, char *buf, int buflen) {
  struct text_cursor c = cursor_at_end(buf, buflen);
  if (!prepend(&c, "", 1)) return (char *)ERR_PTR(-ENAMETOOLONG);
  int err = path_prepend(path, root, &c);
  if (err < 0) return (char *)ERR_PTR(err);
  return err > 0 ? nullptr : c.pos;
}

char *d_path_absolute(const struct path *path, char *buf, int buflen) {
  struct path root = {};
  struct text_cursor c = cursor_at_end(buf, buflen);
  if (!prepend(&c, "", 1)) return (char *)ERR_PTR(-ENAMETOOLONG);
  int err = path_prepend(path, &root, &c);
  if (err > PREPEND_NS_ROOT) err = -EINVAL;
  if (err < 0) return (char *)ERR_PTR(err);
  return c.pos;
}

char *dentry_path_raw(struct dentry *dentry, char *buf, int buflen) {
  if (buflen < 2) return (char *)ERR_PTR(-ENAMETOOLONG);
  char *start;
  bool fits;
  rcu_read_lock();
  for (;;) {
    u32 r_seq = rename_lock_read_begin();
    struct text_cursor c = cursor_at_end(buf, buflen);
    prepend(&c, "", 1);
    // A root alone reads "/".
    start = c.pos - 1;
    *start = '/';
    fits = true;
    for (struct dentry *d = dentry; !IS_ROOT(d); d = d->d_parent) {
      if (!prepend_name(&c, &d->d_name)) {
        fits = false;
        break;
      }
      start = c.pos;
    }
    if (!rename_lock_read_retry(r_seq)) break;
  }
  rcu_read_unlock();
  return fits ? start : (char *)ERR_PTR(-ENAMETOOLONG);
}

char *dentry_path_deleted(struct dentry *dentry, char *buf, int buflen) {
  char *marker = nullptr;
  if (d_unlinked(dentry)) {
    struct text_cursor c = cursor_at_end(buf, buflen);
    if (!prepend(&c, "//deleted", 10)) return (char *)ERR_PTR(-ENAMETOOLONG);
    marker = c.pos;
    // The path's terminating zero lands on the marker's first "/".
    buflen = c.left + 1;
  }
  char *text = dentry_path_raw(dentry, buf, buflen);
  if (!IS_ERR(text) && marker) *marker = '/';
  return text;
}

char *dynamic_dname(struct dentry *dentry, char *buf, int buflen, const char *fmt, ...) {
  char temp[64];
  va_list args;
  va_start(args, fmt);
  int size = vsnprintf(temp, sizeof(temp), fmt, args) + 1;
  va_end(args);
  if (size > (int)sizeof(temp) || size > buflen) return (char *)ERR_PTR(-ENAMETOOLONG);
  return (char *)memcpy(buf + buflen - size, temp, size);
}

char *d_name_deleted_simple(struct dentry *dentry, char *buf, int buflen) {
  // Such dentries are never renamed.
  struct text_cursor c = cursor_at_end(buf, buflen);
  if (!prepend(&c, " (deleted)", 11) || !prepend(&c, (const char *)dentry->d_name.name, (int)dentry->d_name.len) ||
      !prepend(&c, "/", 1))
    return (char *)ERR_PTR(-ENAMETOOLONG);
  return c.pos;
}

// getcwd (buffer, size): the length copied, zero included.
extern "C" long sys_getcwd(struct saved_regs *regs) {
  char __user *ubuf = (char __user *)regs->bx;
  unsigned long size = regs->cx;
  char *page = (char *)kmem_cache_alloc(names_cachep, GFP_KERNEL);
  if (!page) return -ENOMEM;
  struct path root, pwd;
  peek_root_and_pwd(current_task->fs, &root, &pwd);
  long ret = -ENOENT;
  if (pwd.dentry && !d_unlinked(pwd.dentry)) {
    struct text_cursor c = cursor_at_end(page, PATH_MAX);
    prepend(&c, "", 1);
    ret = path_prepend(&pwd, &root, &c);
    if (ret > 0) ret = prepend(&c, "(unreachable)", 13) ? 0 : -ENAMETOOLONG;
    if (!ret) {
      unsigned long len = (unsigned long)(page + PATH_MAX - c.pos);
      ret = -ERANGE;
      if (len <= size) ret = _copy_to_user(ubuf, c.pos, len) ? -EFAULT : (long)len;
    }
  }
  kmem_cache_free(names_cachep, page);
  return ret;
}

// ---- stacked filesystems --------------------------------------------------------------------

void fsstack_copy_inode_size(struct inode *dst, const struct inode *src) {
  i_size_write(dst, i_size_read(src));
  dst->i_blocks = src->i_blocks;
}

void fsstack_copy_attr_all(struct inode *dst, const struct inode *src) {
  dst->i_mode = src->i_mode;
  dst->i_uid = src->i_uid;
  dst->i_gid = src->i_gid;
  dst->i_rdev = src->i_rdev;
  dst->i_atime = src->i_atime;
  dst->i_mtime = src->i_mtime;
  dst->i_ctime = src->i_ctime;
  dst->i_blkbits = src->i_blkbits;
  dst->i_flags = src->i_flags;
  set_nlink(dst, src->i_nlink);
}
