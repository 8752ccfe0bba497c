// The toy filesystem of the mount and superblock suites.
#include "nolvo/splice.h"
#include "toyfs.h"
#include "../mount_internal.h"

#include "nolvo/err.h"
#include "nolvo/cred.h"
#include "nolvo/fs_struct.h"
#include "nolvo/kernel.h"
#include "nolvo/libfs.h"
#include "nolvo/namei_dir.h"
#include "nolvo/read_write.h"
#include "nolvo/kthread.h"
#include "nolvo/nsproxy.h"
#include "nolvo/pagemap.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/task_work.h"
#include "nolvo/user_namespace.h"
#include "nolvo/workqueue.h"

namespace toyfs {

// Implements a memory-only filesystem whose superblock and file operations take their answers from
// one global record, ctl, and count their calls there. A mount goes through toy_get_tree to
// toy_fill, which builds the root directory; toy_inode then supplies the inode for whatever is
// created below it, by path or by the helpers. The rest puts mounts into a test namespace and
// takes them out again. Call reset first, since it registers the type and sets the keying that
// toy_get_tree reads, and call let_releases_run before checking counts that deferred teardown
// changes.
struct control ctl;

namespace {

// Regular files keep their data in the page cache, as the library's
// memory-only files do; open, flush and fallocate answer as ctl says.
int toy_open(struct inode *inode, struct file *file) {
  // Counted before the answer, so an open made to fail by open_error is counted too.
  ctl.opens++;
  return ctl.open_error;
}

int toy_flush(struct file *file, void *owner) { return ctl.flush_error; }

long toy_fallocate(struct file *file, int mode, loff_t offset, loff_t len) {
  ctl.fallocates++;
  ctl.fallocate_mode = mode;
  return 0;
}

const struct file_ops toy_file_ops = {
    .llseek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .write_iter = generic_file_write_iter,
    .open = toy_open,
    .flush = toy_flush,
    .fsync = noop_fsync,
    .splice_write = iter_file_splice_write,
    .splice_read = generic_file_splice_read,
    .fallocate = toy_fallocate,
};

const struct inode_ops toy_file_inode_ops = {.setattr = simple_setattr, .getattr = simple_getattr};

// Declared ahead because the definition needs the operation tables, whose functions in turn call
// it.
struct inode *toy_inode(struct super_block *sb, unsigned short mode);

// New entries as the library's directories keep them: pinned in the cache.
int toy_add_entry(struct inode *dir, struct dentry *dentry, struct inode *inode) {
  // Callers pass the result of toy_inode unchecked; a null one becomes -ENOMEM here, before the
  // directory is touched.
  if (!inode) return -ENOMEM;
  dir->i_mtime = dir->i_ctime = current_time(dir);
  // A new subdirectory's ".." is a link to its parent, so a directory with one subdirectory goes
  // from 2 links to 3.
  if (S_ISDIR(inode->i_mode)) inc_nlink(dir);
  d_instantiate(dentry, inode);
  // Nothing but the dentry cache records the name, so without this extra reference the entry could
  // be dropped and the file lost.
  dget(dentry);
  return 0;
}

int toy_create_entry(struct inode *dir, struct dentry *dentry, unsigned short mode) {
  return toy_add_entry(dir, dentry, toy_inode(dir->i_sb, mode));
}

int toy_mknod(struct inode *dir, struct dentry *dentry, unsigned short mode, u32 dev) {
  struct inode *inode = toy_inode(dir->i_sb, mode);
  // Devices, fifos and sockets get no operations from toy_inode; they are set up here, before the
  // dentry makes the inode visible.
  if (inode && !S_ISREG(mode) && !S_ISDIR(mode) && !S_ISLNK(mode)) init_special_inode(inode, mode, dev);
  return toy_add_entry(dir, dentry, inode);
}

// The body is the inode's own, freed with it.
int toy_symlink(struct inode *dir, struct dentry *dentry, const char *target) {
  char *body = kstrdup(target, GFP_KERNEL);
  if (!body) return -ENOMEM;
  struct inode *inode = toy_inode(dir->i_sb, S_IFLNK | 0777);
  if (!inode) {
    kfree(body);
    return -ENOMEM;
  }
  inode->i_link = body;
  // i_private marks the body as owned: toy_free_inode frees this pointer, not i_link.
  inode->i_private = body;
  // The size leaves out the terminating null: a target of "abc" gives 3.
  i_size_write(inode, (loff_t)strlen(body));
  return toy_add_entry(dir, dentry, inode);
}

// An unnamed file for O_TMPFILE.
int toy_tmpfile(struct inode *dir, struct dentry *dentry, unsigned short mode) {
  // The mask drops any type bits from the caller, so 0100644 is cut to 0644 and then gets S_IFREG
  // back.
  struct inode *inode = toy_inode(dir->i_sb, (unsigned short)(S_IFREG | (mode & 07777)));
  if (!inode) return -ENOMEM;
  // Unlike toy_add_entry this takes no extra reference: there is no name to keep, so the file goes
  // with its last user.
  d_tmpfile(dentry, inode);
  return 0;
}

void toy_free_inode(struct inode *inode) {
  // Links made by mklink set only i_link, so i_private is null for them and kfree leaves the
  // test's text alone.
  if (S_ISLNK(inode->i_mode)) kfree(inode->i_private);
  free_inode_nonrcu(inode);
}

int toy_create(struct inode *dir, struct dentry *dentry, unsigned short mode, bool excl) {
  return toy_create_entry(dir, dentry, (unsigned short)(S_IFREG | (mode & 07777)));
}

int toy_mkdir(struct inode *dir, struct dentry *dentry, unsigned short mode) {
  return toy_create_entry(dir, dentry, (unsigned short)(S_IFDIR | (mode & 07777)));
}

// The library's rename, and exchange, which moves a subdirectory's link between the parents.
int toy_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry,
               unsigned int flags) {
  if (!(flags & RENAME_EXCHANGE)) return simple_rename(old_dir, old_dentry, new_dir, new_dentry, flags);
  bool old_is_dir = d_is_dir(old_dentry), new_is_dir = d_is_dir(new_dentry);
  // Only a directory swapped with a non-directory across two parents changes link counts. With a
  // directory in A and a file in B, A loses one link and B gains one; two directories would cancel
  // out.
  if (old_dir != new_dir && old_is_dir != new_is_dir) {
    drop_nlink(old_is_dir ? old_dir : new_dir);
    inc_nlink(old_is_dir ? new_dir : old_dir);
  }
  old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = current_time(old_dir);
  return 0;
}

const struct inode_ops toy_dir_ops = {
    .lookup = simple_lookup,
    .create = toy_create,
    .link = simple_link,
    .unlink = simple_unlink,
    .symlink = toy_symlink,
    .mkdir = toy_mkdir,
    .rmdir = simple_rmdir,
    .mknod = toy_mknod,
    .rename = toy_rename,
    .getattr = simple_getattr,
    .tmpfile = toy_tmpfile,
};

const struct aops toy_aops = {
    .readpage = simple_readpage,
    .mark_dirty = __set_page_dirty_nobuffers,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
};

void toy_put_super(struct super_block *sb) {
  // The count goes up before the hook runs, so a hook reading put_supers sees its own call
  // included.
  ctl.put_supers++;
  if (ctl.put_super_hook) ctl.put_super_hook(sb);
}

int toy_sync_fs(struct super_block *sb, int wait) {
  ctl.syncs++;
  return ctl.sync_error;
}

int toy_freeze_fs(struct super_block *sb) { return ctl.freeze_error; }

int toy_unfreeze_fs(struct super_block *sb) { return ctl.unfreeze_error; }

void toy_umount_begin(struct super_block *sb) { ctl.umount_begins++; }

const struct super_ops toy_super_ops = {
    .free_inode = toy_free_inode,
    .put_super = toy_put_super,
    .sync_fs = toy_sync_fs,
    .freeze_fs = toy_freeze_fs,
    .unfreeze_fs = toy_unfreeze_fs,
    .statfs = simple_statfs,
    .umount_begin = toy_umount_begin,
};

struct inode *toy_inode(struct super_block *sb, unsigned short mode) {
  struct inode *inode = new_inode(sb);
  if (!inode) return nullptr;
  inode->i_ino = get_next_ino();
  inode->i_mode = mode;
  inode->i_uid = current_cred()->fsuid;
  inode->i_gid = current_cred()->fsgid;
  inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
  if (S_ISDIR(mode)) {
    inode->i_op = &toy_dir_ops;
    inode->i_fop = &simple_dir_operations;
    // One link for the name in the parent and one for the directory's own ".".
    set_nlink(inode, 2);
  } else if (S_ISREG(mode)) {
    inode->i_op = &toy_file_inode_ops;
    inode->i_fop = &toy_file_ops;
    // The generic read and write iterators work on page cache pages and need these operations to
    // fill and commit them.
    inode->i_mapping->aops = &toy_aops;
  } else if (S_ISLNK(mode)) {
    inode->i_op = &simple_symlink_inode_operations;
  }
  return inode;
}

int toy_fill(struct super_block *sb, struct fs_context *fc) {
  ctl.fills++;
  sb->s_magic = TOYFS_MAGIC;
  sb->s_op = &toy_super_ops;
  sb->s_time_granularity = 1;
  sb->s_maxbytes = ctl.maxbytes ? ctl.maxbytes : 0xffffffff000ll;
  // The hook runs even when fill_error is set, and before there is a root, so it must not rely on
  // s_root.
  if (ctl.fill_hook) ctl.fill_hook(sb);
  if (ctl.fill_error) return ctl.fill_error;
  struct inode *root = toy_inode(sb, S_IFDIR | 0755);
  if (!root) return -ENOMEM;
  // d_make_root takes over the inode and releases it on failure, so no iput is needed here.
  sb->s_root = d_make_root(root);
  return sb->s_root ? 0 : -ENOMEM;
}

int toy_get_tree(struct fs_context *fc) {
  // Keyed sharing goes through get_tree_keyed because the key has to travel with the context; the
  // other modes need none.
  if (ctl.keying == vfs_get_keyed_super) return get_tree_keyed(fc, toy_fill, ctl.key);
  return vfs_get_super(fc, ctl.keying, toy_fill);
}

int toy_reconfigure(struct fs_context *fc) {
  ctl.reconfigures++;
  if (ctl.reconfigure_hook) ctl.reconfigure_hook(fc);
  return ctl.reconfigure_error;
}

const struct fs_context_callbacks toy_context_ops = {
    .get_tree = toy_get_tree,
    .reconfigure = toy_reconfigure,
};

int toy_init_fs_context(struct fs_context *fc) {
  fc->ops = &toy_context_ops;
  return 0;
}

void toy_kill_sb(struct super_block *sb) {
  ctl.kills++;
  // Drops the references that pin entries in the cache, which an ordinary kill would find still in
  // use.
  kill_litter_super(sb);
}

struct dentry *toy_child(struct dentry *parent, const char *name, unsigned short mode) {
  struct inode *inode = toy_inode(parent->d_sb, mode);
  if (!inode) return nullptr;
  struct dentry *d = d_alloc_name(parent, name);
  if (!d) {
    // No dentry owns the inode yet, so it has to be released by hand.
    iput(inode);
    return nullptr;
  }
  // The allocation's reference pins it until the instance goes.
  d_add(d, inode);
  return d;
}

// A single slot: a second ns_enter before ns_leave would overwrite the namespace to go back to, so
// pairs must not nest.
struct mount_namespace *saved_ns;

} // namespace

struct fs_type toy_type = {
    .name = "toyfs",
    .init_fs_context = toy_init_fs_context,
    .kill_sb = toy_kill_sb,
};

void reset(void) {
  static bool registered;
  // The flag is set only on success, so a failed registration is tried again at the next reset.
  if (!registered) registered = register_filesystem(&toy_type) == 0;
  ctl = {};
  // By default mounts do not share instances; a test that wants sharing sets keying after reset.
  ctl.keying = vfs_get_independent_super;
}

struct mount *mount(unsigned int sb_flags, const char *source) {
  return vfs_kern_mount(&toy_type, (int)sb_flags, source, nullptr);
}

struct dentry *mkdir(struct dentry *parent, const char *name) { return toy_child(parent, name, S_IFDIR | 0755); }

struct dentry *mkfile(struct dentry *parent, const char *name, unsigned short mode) {
  return toy_child(parent, name, (unsigned short)(S_IFREG | mode));
}

struct dentry *mklink(struct dentry *parent, const char *name, const char *body) {
  struct dentry *d = toy_child(parent, name, S_IFLNK | 0777);
  if (d) {
    // The body lives as long as the instance: the test's static text.
    d_inode(d)->i_link = (char *)body;
    i_size_write(d_inode(d), (loff_t)strlen(body));
  }
  return d;
}

bool alive(struct super_block *sb) {
  struct super_block *s;
  // Compares addresses without following sb, so the pointer may belong to an instance that has
  // already gone.
  hlist_for_each_entry(s, &toy_type.supers, s_type_link) if (s == sb) return true;
  return false;
}

struct mount_namespace *ns_enter(struct mount *root) {
  struct mount_namespace *ns = (struct mount_namespace *)kzalloc(sizeof(*ns), GFP_KERNEL);
  if (!ns) return nullptr;
  refcount_set(&ns->count, 1);
  INIT_LIST_HEAD(&ns->list);
  init_waitqueue_head(&ns->poll);
  ns->user_ns = get_user_ns(&init_user_ns);
  // A nonzero sequence marks a real namespace; mount_dissolve_on_fput treats 0 as anonymous.
  ns->seq = 1;
  ns->root = root;
  // Counts the root itself, so the tests expect 1 again once everything attached below is gone.
  ns->mounts = 1;
  root->mnt_ns = ns;
  list_add(&root->mnt_list, &ns->list);
  saved_ns = current_task->nsproxy->mount_space;
  current_task->nsproxy->mount_space = ns;
  return ns;
}

void ns_leave(struct mount_namespace *ns) {
  // The task is pointed back first, so it never refers to a namespace being freed.
  current_task->nsproxy->mount_space = saved_ns;
  mount_drop_tree(ns->root);
  mount_namespace_free(ns);
}

bool scene::enter(struct mount *root_mnt) {
  root = root_mnt;
  ns = ns_enter(root_mnt);
  if (!ns) return false;
  struct task_fs *fs = current_task->fs;
  fs_struct_get_root(fs, &saved_root);
  fs_struct_get_pwd(fs, &saved_pwd);
  // Borrows the caller's pointers without taking references; the setters below take their own.
  struct path p = {root_mnt, root_mnt->mnt_root};
  fs_struct_set_root(fs, &p);
  fs_struct_set_pwd(fs, &p);
  return true;
}

void scene::leave() {
  struct task_fs *fs = current_task->fs;
  // Root and working directory must move off the test tree before ns_leave, as they hold
  // references to its root mount.
  fs_struct_set_root(fs, &saved_root);
  fs_struct_set_pwd(fs, &saved_pwd);
  path_put(&saved_root);
  path_put(&saved_pwd);
  ns_leave(ns);
  let_releases_run();
}

int attach(struct mount *mnt, struct mount *parent, struct dentry *dentry, unsigned int mnt_flags) {
  struct path path = {mntget(parent), dget(dentry)};
  struct mountpoint *mp = mountpoint_lock(&path);
  // On failure mp is an error pointer and there is nothing to unlock; the caller still owns its
  // reference to mnt.
  int err = PTR_ERR_OR_ZERO(mp);
  if (!err) {
    err = mount_add(mnt, mp, &path, mnt_flags);
    mountpoint_unlock(mp);
  }
  path_put(&path);
  return err;
}

int umount(struct mount *mnt, unsigned int flags) {
  // No path_put follows, because mount_umount_path consumes both references, whether or not it
  // succeeds.
  struct path path = {mntget(mnt), dget(mnt->mnt_root)};
  return mount_umount_path(&path, flags);
}

void let_releases_run(void) {
  // One release can queue another at an earlier stage, such as a work item that leads to a new RCU
  // callback, so the stages are repeated.
  for (int i = 0; i < 3; i++) {
    task_work_run_all();
    schedule_timeout_uninterruptible(2);
    rcu_barrier();
    flush_workqueue(system_wq);
  }
}

namespace {

int background_body(void *arg) {
  struct background *b = (struct background *)arg;
  b->fn(b->arg);
  // Must be the last use of b: once completed, the waiter may return and the object may go out of
  // scope.
  complete(&b->done);
  return 0;
}

} // namespace

void background::start(void (*call)(void *), void *call_arg) {
  fn = call;
  arg = call_arg;
  // Has to come before the thread starts, which may complete before kthread_run returns.
  init_completion(&done);
  task = kthread_run(background_body, this, "toyfs-bg");
  if (IS_ERR(task)) {
    task = nullptr;
    // Without a thread the call runs here, before start returns, and a later wait finds it already
    // completed.
    fn(arg);
    complete(&done);
  }
}

// Each start completes once, which satisfies one wait, so pair them one to one.
void background::wait() { wait_for_completion(&done); }

} // namespace toyfs
