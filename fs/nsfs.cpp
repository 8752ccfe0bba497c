// Namespace files: the internal "nsfs" filesystem with one inode and one
// dentry per namespace, made on demand and cached in the namespace so that
// every opener shares them, their names "kind:[inode]", and the ioctl
// commands that move between related namespaces.
#include "nolvo/kernel.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/delay.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs_context.h"
#include "nolvo/fs_open.h"
#include "nolvo/fs_struct.h"
#include "nolvo/fs_super.h"
#include "nolvo/init.h"
#include "nolvo/libfs.h"
#include "nolvo/mount.h"
#include "nolvo/nsfs.h"
#include "nolvo/path.h"
#include "nolvo/read_write.h"
#include "nolvo/sched/task.h"
#include "nolvo/seq_file.h"
#include "nolvo/uaccess.h"
#include "nolvo/user_namespace.h"
#include "../startup/boot_services.h"

// Turns a counted namespace reference into a path on one internal mount, building the inode and
// dentry when no live dentry is cached. The reference either moves into the new inode, which gives
// it back on eviction, or is dropped because a cached dentry's inode already holds one. The
// cached_dentry field of the namespace is the state openers share, and it is changed by
// compare-and-exchange. The ioctl commands reach related namespaces through the same path code and
// return new descriptors. nsfs_setup has to run before any of this.
#define NSFS_MAGIC 0x6e736673u

// Set once by nsfs_setup; namespace_get_path and namespace_match dereference it unchecked.
static struct mount *nsfs_mnt;

namespace {

// Holds a namespace only for inodes built by namespace_get_path, so callers establish that first.
// No reference is taken.
struct namespace_header *inode_ns(const struct inode *inode) { return (struct namespace_header *)inode->i_private; }

char *nsfs_dynamic_name(struct dentry *dentry, char *buf, int buflen) {
  struct inode *inode = d_inode(dentry);
  return dynamic_dname(dentry, buf, buflen, "%s:[%lu]", inode_ns(inode)->ops->name, (unsigned long)inode->i_ino);
}

// Clears the cache only if it still names this dentry. A dentry that lost the race in
// namespace_get_path is pruned too, and must not wipe out the winner's pointer.
void nsfs_prune(struct dentry *dentry) {
  struct namespace_header *ns = inode_ns(d_inode(dentry));
  cmpxchg(&ns->cached_dentry, dentry, (struct dentry *)nullptr);
}

const struct dentry_ops nsfs_dentry_ops = {
    .delete_dentry = always_delete_dentry,
    .prune = nsfs_prune,
    .dynamic_name = nsfs_dynamic_name,
};

// Gives back the reference that namespace_get_path moved into i_private. The pointer is read
// before clear_inode, and the put comes last.
void nsfs_evict(struct inode *inode) {
  struct namespace_header *ns = inode_ns(inode);
  clear_inode(inode);
  ns->ops->put(ns);
}

int nsfs_show_path(struct seq_file *m, struct dentry *dentry) {
  struct inode *inode = d_inode(dentry);
  seq_printf(m, "%s:[%lu]", inode_ns(inode)->ops->name, (unsigned long)inode->i_ino);
  return 0;
}

const struct super_ops nsfs_super_ops = {
    .drop_inode = generic_delete_inode,
    .evict_inode = nsfs_evict,
    .statfs = simple_statfs,
    .show_path = nsfs_show_path,
};

// Declared early because ns_file_operations names it before its definition.
long ns_ioctl(struct file *file, unsigned int cmd, unsigned long arg);

int nsfs_init_context(struct fs_context *fc) {
  struct pseudo_context *ctx = init_pseudo(fc, NSFS_MAGIC);
  if (!ctx) return -ENOMEM;
  ctx->ops = &nsfs_super_ops;
  // Dentries from d_alloc_anon get their operations from here, and namespace_dentry_kind
  // recognises them by that table.
  ctx->default_dentry_ops = &nsfs_dentry_ops;
  return 0;
}

struct fs_type nsfs_type = {
    .name = "nsfs",
    .init_fs_context = nsfs_init_context,
    .kill_sb = kill_anon_super,
};

} // namespace

// The address of this table is also the mark of a namespace file: namespace_file_check compares
// f_op with it.
const struct file_ops ns_file_operations = {
    .llseek = no_llseek,
    .ioctl = ns_ioctl,
    .ioctl_32bit = ns_ioctl,
};

// The namespace's path; consumes the caller's reference on ns.  -EAGAIN: another task made the dentry first.
static int namespace_get_path(struct path *path, struct namespace_header *ns) {
  struct dentry *dentry = READ_ONCE(ns->cached_dentry);
  if (dentry && dentry_get_not_dead(dentry)) {
    // The live dentry's inode already holds a reference on ns, so the caller's is surplus.
    ns->ops->put(ns);
  } else {
    struct super_block *sb = nsfs_mnt->mnt_sb;
    struct inode *inode = new_inode_unlisted(sb);
    if (!inode) {
      ns->ops->put(ns);
      return -ENOMEM;
    }
    inode->i_ino = ns->inum;
    inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
    inode->i_flags |= IF_IMMUTABLE;
    inode->i_mode = S_IFREG | 0444;
    inode->i_fop = &ns_file_operations;
    inode->i_private = ns;  // the inode holds the reference from here on
    dentry = d_alloc_anon(sb);
    if (!dentry) {
      // Dropping the inode runs nsfs_evict, which puts ns; a put here as well would drop the
      // reference twice.
      iput(inode);
      return -ENOMEM;
    }
    d_instantiate(dentry, inode);
    // Set before the exchange below publishes the dentry, so a task that finds it in the cache
    // also finds its kind.
    dentry->d_fsdata = (void *)ns->ops;
    // Succeeds only while the slot is null. If two openers both build a dentry, the second gets
    // the first's pointer back, drops its own dentry, and with it the inode and the namespace
    // reference, and asks for a retry.
    if (cmpxchg(&ns->cached_dentry, (struct dentry *)nullptr, dentry)) {
      d_delete(dentry);
      dput(dentry);
      _cond_resched();
      return -EAGAIN;
    }
  }
  path->mnt = mntget(nsfs_mnt);
  path->dentry = dentry;
  return 0;
}

// Calls get again on each pass, because namespace_get_path uses up the reference whatever its
// result. So get must return a counted namespace, null for -ENOENT, or an error pointer, which is
// passed on.
int ns_get_path_via_callback(struct path *path, struct namespace_header *(*get)(void *), void *data) {
  int ret;
  do {
    struct namespace_header *ns = get(data);
    if (!ns) return -ENOENT;
    if (IS_ERR(ns)) return (int)PTR_ERR(ns);
    ret = namespace_get_path(path, ns);
  } while (ret == -EAGAIN);
  return ret;
}

struct task_ns_request {
  struct task_struct *task;
  const struct ns_kind_ops *ops;
};

static struct namespace_header *task_ns_get(void *data) {
  struct task_ns_request *r = (struct task_ns_request *)data;
  return r->ops->get(r->task);
}

int ns_get_path_for_task(struct path *path, struct task_struct *task, const struct ns_kind_ops *ops) {
  struct task_ns_request r = {task, ops};
  return ns_get_path_via_callback(path, task_ns_get, &r);
}

// Returns what snprintf returns, the full length even when the buffer is too short:
// "net:[4026531992]" with size 8 returns 16 and stores "net:[40".
int namespace_format_name(char *buf, size_t size, struct task_struct *task, const struct ns_kind_ops *ops) {
  struct namespace_header *ns = ops->get(task);
  if (!ns) return -ENOENT;
  // A kind that stands for another one's namespace (pid_for_children) reads as that kind.
  int n = snprintf(buf, size, "%s:[%u]", ops->alt_name ? ops->alt_name : ops->name, ns->inum);
  ops->put(ns);
  return n;
}

bool namespace_file_check(const struct file *file) { return file->f_op == &ns_file_operations; }

// Meaningful only after namespace_file_check; the result is borrowed from the open file.
struct namespace_header *namespace_of_file(const struct file *file) { return inode_ns(file_inode(file)); }

// Only a namespace's own dentry carries its kind; the instance's root carries none.
const struct ns_kind_ops *namespace_dentry_kind(const struct dentry *dentry) {
  if (dentry->d_op != &nsfs_dentry_ops) return nullptr;
  return (const struct ns_kind_ops *)dentry->d_fsdata;
}

struct namespace_header *namespace_of_dentry(const struct dentry *dentry) {
  return namespace_dentry_kind(dentry) ? inode_ns(d_inode(dentry)) : nullptr;
}

struct file *namespace_file_get(int fd) {
  struct file *file = fget((unsigned int)fd);
  if (!file) return (struct file *)ERR_PTR(-EBADF);
  if (!namespace_file_check(file)) {
    fput(file);
    return (struct file *)ERR_PTR(-EINVAL);
  }
  return file;
}

// The inode number alone is not enough, since another filesystem may use the same one; the device
// number ties it to this instance.
bool namespace_match(const struct namespace_header *ns, dev_t dev, unsigned long ino) {
  return ns->inum == ino && nsfs_mnt->mnt_sb->s_dev == dev;
}

struct related_request {
  struct namespace_header *ns;
  struct namespace_header *(*related)(struct namespace_header *ns);
};

static struct namespace_header *related_get(void *data) {
  struct related_request *r = (struct related_request *)data;
  return r->related(r->ns);
}

// The descriptor is reserved first and filled last, because other threads can use it once
// installed. Each failure in between returns the number.
int open_related_ns(struct namespace_header *ns, struct namespace_header *(*related)(struct namespace_header *)) {
  int fd = get_unused_fd_flags(O_CLOEXEC);
  if (fd < 0) return fd;
  struct related_request r = {ns, related};
  struct path path;
  int err = ns_get_path_via_callback(&path, related_get, &r);
  if (err) {
    put_unused_fd((unsigned int)fd);
    return err;
  }
  struct file *file = dentry_open(&path, O_RDONLY, current_cred());
  path_put(&path);
  if (IS_ERR(file)) {
    put_unused_fd((unsigned int)fd);
    return (int)PTR_ERR(file);
  }
  fd_install((unsigned int)fd, file);
  return fd;
}

// An error pointer is passed on as it is; taking its ns member would shift the value by the
// member's offset.
static struct namespace_header *owner_of(struct namespace_header *ns) {
  struct user_namespace *owner = ns_owner_lookup(ns->ops->owning_userns(ns));
  return IS_ERR(owner) ? (struct namespace_header *)owner : &owner->ns;
}

static struct namespace_header *parent_of(struct namespace_header *ns) { return ns->ops->parent_of(ns); }

namespace {

long ns_ioctl(struct file *file, unsigned int cmd, unsigned long arg) {
  struct namespace_header *ns = namespace_of_file(file);
  switch (cmd) {
  case 0xb701:
    return open_related_ns(ns, owner_of);
  case 0xb702:
    // parent_of calls through this pointer without a test, so kinds without a parent stop here.
    if (!ns->ops->parent_of) return -EINVAL;
    return open_related_ns(ns, parent_of);
  case 0xb703:
    return (long)ns->ops->clone_flag;
  case 0xb704: {
    // container_of below is valid only for a header embedded in a struct user_namespace.
    if (ns->ops->clone_flag != CLONE_NEW_USER_NS) return -EINVAL;
    struct user_namespace *user_ns = container_of(ns, struct user_namespace, ns);
    // An owner with no mapping in the caller's user namespace reads as the overflow id instead of
    // failing.
    u32 uid = from_kuid_munged(current_user_ns(), user_ns->owner);
    return _copy_to_user((void *)arg, &uid, sizeof(uid)) ? -EFAULT : 0;
  }
  default:
    return -ENOTTY;
  }
}

} // namespace

int __init nsfs_setup(void) {
  nsfs_mnt = kern_mount(&nsfs_type);
  if (IS_ERR(nsfs_mnt)) return (int)PTR_ERR(nsfs_mnt);
  // Pseudo filesystems are set up closed to user mounts; clearing the flag lets a namespace file
  // be bind mounted.
  nsfs_mnt->mnt_sb->s_flags &= ~SB_NOUSER;
  return 0;
}
