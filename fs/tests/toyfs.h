// The toy filesystem of the mount, superblock and file-call suites: a
// registered nodev type ("toyfs") built on the simple-filesystem library,
// whose instances are a root directory and whatever the tests add under
// it, shared as the control record says, with operations that count their
// calls and fail on request; and the helpers that put mounts into a test
// namespace and take them out again.
#pragma once

#include "nolvo/completion.h"
#include "nolvo/dcache.h"
#include "nolvo/fs.h"
#include "nolvo/fs_context.h"
#include "nolvo/fs_super.h"
#include "nolvo/ktest.h"
#include "nolvo/mount.h"
#include "nolvo/path.h"

namespace toyfs {

constexpr unsigned int TOYFS_MAGIC = 0x746f7966;

// How the next instances are made and how their operations answer.
struct control {
  enum vfs_get_super_keying keying;     // how get_tree shares instances
  void *key;                            // for vfs_get_keyed_super
  int fill_error;                       // fill fails with it (after fill_hook)
  void (*fill_hook)(struct super_block *sb);
  int sync_error;                       // sync_fs answers it
  int freeze_error, unfreeze_error;     // freeze_fs / unfreeze_fs answer them
  int reconfigure_error;
  void (*reconfigure_hook)(struct fs_context *fc);
  void (*put_super_hook)(struct super_block *sb);
  loff_t maxbytes;                      // of new instances (0: the largest page-cache size)
  int open_error, flush_error;          // the open and flush slots of regular files answer them
  // What the operations saw.
  int fills, kills, put_supers, reconfigures, syncs, umount_begins;
  int opens, fallocates, fallocate_mode;
};
extern struct control ctl;
extern struct fs_type toy_type;

// Registers the type on first use and resets the control record.
void reset(void);
// A new mount of an instance made as ctl says, or an error pointer.
struct mount *mount(unsigned int sb_flags = 0, const char *source = nullptr);
// A directory, regular file or symbolic link named `name` under `parent`,
// owned by the instance (it goes at unmount) and by the caller's
// filesystem ids.  Directories and files run on the simple-filesystem
// library: cached-dentry directories, files in the page cache.
struct dentry *mkdir(struct dentry *parent, const char *name);
struct dentry *mkfile(struct dentry *parent, const char *name, unsigned short mode = 0644);
struct dentry *mklink(struct dentry *parent, const char *name, const char *body);
// Whether the instance is still linked in its type's list.
bool alive(struct super_block *sb);

// A test namespace with `root` as its root mount (the tree takes the
// reference), installed as the caller's until leave(), which unmounts the
// whole tree.
struct mount_namespace *ns_enter(struct mount *root);
void ns_leave(struct mount_namespace *ns);
// A test namespace around `root` whose root is also the caller's root and
// working directory, until leave() puts the caller's back.
struct scene {
  struct mount_namespace *ns;
  struct mount *root;
  struct path saved_root, saved_pwd;
  bool enter(struct mount *root_mnt);
  void leave();
};
// Attaches `mnt` at (parent, dentry), on top of whatever is mounted there
// already; on success the tree takes the caller's reference.
int attach(struct mount *mnt, struct mount *parent, struct dentry *dentry, unsigned int mnt_flags = 0);
// The unmount body on the root of `mnt`: takes references of its own.
int umount(struct mount *mnt, unsigned int flags);
// Lets the final releases queued on the caller (task work) and on the
// delayed list run.
void let_releases_run(void);

// A call made by a kernel thread of its own, waited for with wait().
struct background {
  void (*fn)(void *arg);
  void *arg;
  struct completion done;
  struct task_struct *task;
  void start(void (*call)(void *), void *call_arg);
  void wait();
};

} // namespace toyfs
