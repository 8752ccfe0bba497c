// /proc/<pid>/ns: one link per namespace of the task, read as
// "type:[inode number]".
#include "nolvo/kernel.h"
#include "net/net_namespace.h"
#include "nolvo/cgroup.h"
#include "nolvo/dcache.h"
#include "nolvo/dirent.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/ipc.h"
#include "nolvo/libfs.h"
#include "nolvo/mount.h"
#include "nolvo/namei.h"
#include "nolvo/nsfs.h"
#include "nolvo/path.h"
#include "nolvo/pid_namespace.h"
#include "nolvo/read_write.h"
#include "nolvo/sched/task.h"
#include "nolvo/sprintf.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/user_namespace.h"
#include "nolvo/utsname.h"
#include "internal.h"

namespace {

// The kinds a process directory lists, in its order.
const struct ns_kind_ops *const proc_ns_entries[] = {
    &netns_kind_ops, &utsns_kind_ops, &ipcns_kind_ops,  &pidns_kind_ops,
    &pidns_for_children_kind_ops, &userns_kind_ops, &mntns_kind_ops, &cgroupns_kind_ops,
};

// Reading a link's text and following it both ask this first; listing the directory and looking up
// a name in it do not call it.
bool ns_link_allowed(struct task_struct *task) { return ptrace_access_allowed(task, PTRACE_MODE_READ_FSCREDS); }

// The text is built in a kernel buffer and then copied out, so the task reference is held across
// both steps and dropped on one shared exit, whether or not access was granted.
int proc_ns_link_readlink(struct dentry *dentry, char *buf, int len) {
  struct inode *inode = d_inode(dentry);
  const struct ns_kind_ops *ops = PROC_I(inode)->ns_ops;
  struct task_struct *task = proc_inode_task(inode);
  if (!task) return -EACCES;
  int ret = -EACCES;
  if (ns_link_allowed(task)) {
    char text[50];
    int n = namespace_format_name(text, sizeof(text), task, ops);
    ret = n;
    if (n >= 0) {
      // A short user buffer cuts the text silently: the 16 characters of uts:[4026531838] with len
      // 10 copy 10 bytes and return 10. No terminating NUL is added, as readlink reports a length.
      if (n > len) n = len;
      ret = _copy_to_user(buf, text, (unsigned long)n) ? -EFAULT : n;
    }
  }
  task_ref_put(task);
  return ret;
}

const char *proc_ns_link_get_link(struct dentry *dentry, struct inode *inode, struct link_done *done) {
  // A null dentry means the path walk is in RCU mode. Taking references on the task and the
  // namespace does not fit there, so -ECHILD makes the walk start again in reference mode.
  if (!dentry) return (const char *)ERR_PTR(-ECHILD);
  struct task_struct *task = proc_inode_task(inode);
  if (!task) return (const char *)ERR_PTR(-EACCES);
  int err = -EACCES;
  struct path path;
  if (ns_link_allowed(task)) {
    err = ns_get_path_for_task(&path, task, PROC_I(inode)->ns_ops);
    // The walk jumps straight to the namespace's path, because text such as net:[number] names no
    // file that could be resolved. Null is then returned, as there is no target string to follow.
    if (!err) err = path_walk_jump_to_link(&path);
  }
  task_ref_put(task);
  return err ? (const char *)ERR_PTR(err) : nullptr;
}

const struct inode_ops proc_ns_link_inode_ops = {
    .get_link = proc_ns_link_get_link,
    .readlink = proc_ns_link_readlink,
    .setattr = proc_task_setattr,
};

struct dentry *ns_link_instantiate(struct dentry *dentry, struct task_struct *task, const void *ptr) {
  struct inode *inode = proc_task_inode_make(dentry->d_sb, task, S_IFLNK | 0777);
  if (!inode) return (struct dentry *)ERR_PTR(-ENOENT);
  // The operations and ns_ops must be in place before d_splice_alias publishes the inode, since
  // the link methods use ns_ops with no null check.
  inode->i_op = &proc_ns_link_inode_ops;
  PROC_I(inode)->ns_ops = (const struct ns_kind_ops *)ptr;
  proc_task_inode_refresh(inode);
  d_set_d_op(dentry, &proc_task_dentry_ops);
  return d_splice_alias(inode, dentry);
}

struct dentry *proc_ns_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int) {
  struct task_struct *task = proc_inode_task(dir);
  if (!task) return (struct dentry *)ERR_PTR(-ENOENT);
  struct dentry *res = (struct dentry *)ERR_PTR(-ENOENT);
  for (const struct ns_kind_ops *ops : proc_ns_entries) {
    size_t len = strlen(ops->name);
    // Lengths are compared first, so a name that is only a prefix of an entry, or longer than it,
    // does not match.
    if (len == dentry->d_name.len && !memcmp(ops->name, dentry->d_name.name, len)) {
      res = ns_link_instantiate(dentry, task, ops);
      break;
    }
  }
  task_ref_put(task);
  return res;
}

int proc_ns_dir_readdir(struct file *file, struct dir_context *ctx) {
  struct task_struct *task = proc_inode_task(file_inode(file));
  if (!task) return -ENOENT;
  if (dir_emit_dots(file, ctx)) {
    // Positions 0 and 1 are the dots, so position 5 resumes at index 3, pidns_kind_ops. Position
    // 10 gives index 8, past the table, and nothing is emitted.
    for (loff_t i = ctx->pos - 2; i >= 0 && i < (loff_t)ARRAY_SIZE(proc_ns_entries); i++) {
      const struct ns_kind_ops *ops = proc_ns_entries[i];
      if (!proc_emit_cached(file, ctx, ops->name, (unsigned int)strlen(ops->name), ns_link_instantiate, task, ops))
        break;
      // The position moves only after a name was accepted, so a full buffer makes the next call
      // start with the same name.
      ctx->pos++;
    }
  }
  task_ref_put(task);
  return 0;
}

} // namespace

const struct inode_ops proc_ns_dir_inode_ops = {
    .lookup = proc_ns_dir_lookup, .setattr = proc_task_setattr, .getattr = proc_task_getattr};
const struct file_ops proc_ns_dir_file_ops = PROC_DIR_FILE_OPS(proc_ns_dir_readdir);
