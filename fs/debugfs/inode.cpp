// Debugfs: the filesystem (one superblock shared by every mount), its
// mount options and start-up control, and the creation, lookup, removal
// and rename of entries.  File entries keep their owner's operations in
// the entry (tagged) or in a protection record; see file.cpp.
#include "nolvo/kernel.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/debugfs.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fs_super.h"
#include "nolvo/fsnotify.h"
#include "nolvo/init.h"
#include "nolvo/kobject.h"
#include "nolvo/kstrtox.h"
#include "nolvo/libfs.h"
#include "nolvo/mount.h"
#include "nolvo/namei.h"
#include "nolvo/namei_dir.h"
#include "nolvo/path.h"
#include "nolvo/printk.h"
#include "nolvo/seq_file.h"
#include "nolvo/setup.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "nolvo/user_namespace.h"
#include "debugfs_internal.h"

// Creates, looks up, renames and removes the entries of a RAM-only filesystem whose single
// superblock serves both user mounts and kernel callers. Every creator goes through
// start_creating, which pins the filesystem and returns with the parent locked. It then fills in a
// new inode and finishes in end_creating or failed_creating, both of which unlock the parent. A
// successful creation keeps its pin and its dentry reference until debugfs_remove gives them back.
// Nothing can be created until debugfs_init has registered the type, and the start-up option can
// refuse access altogether.
enum : unsigned int { DEBUGFS_ALLOW_API = 1, DEBUGFS_ALLOW_MOUNT = 2 };
static unsigned int debugfs_access = DEBUGFS_ALLOW_API | DEBUGFS_ALLOW_MOUNT;
static bool debugfs_registered;
// The kernel's own mount, managed by simple_pin_fs and simple_release_fs. The count holds one pin
// for each live entry, plus a short one while a removal runs. When it falls to zero the pointer
// goes back to null, which is why debugfs_lookup tests it.
static struct mount *debugfs_mount;
static int debugfs_mount_count;

extern struct kobject *kernel_kobj;

// Runs while early parameters are parsed, before debugfs_init reads the bits. An unknown word
// leaves the default in place and still returns 0; only a missing value is an error.
static int debugfs_kernel_param(char *str) {
  if (!str) return -EINVAL;
  if (!strcmp(str, "on")) debugfs_access = DEBUGFS_ALLOW_API | DEBUGFS_ALLOW_MOUNT;
  else if (!strcmp(str, "no-mount")) debugfs_access = DEBUGFS_ALLOW_API;
  else if (!strcmp(str, "off")) debugfs_access = 0;
  return 0;
}
early_param("debugfs", debugfs_kernel_param);

bool debugfs_initialized(void) { return debugfs_registered; }

// ---- the superblock -------------------------------------------------------------------------------

struct debugfs_mount_opts {
  u32 uid, gid;
  u16 mode;
};

// debugfs_fill_super sets this pointer and debugfs_kill_sb frees what it points to, so it is valid
// for as long as the superblock is in use.
static struct debugfs_mount_opts *fs_opts(struct super_block *sb) {
  return (struct debugfs_mount_opts *)sb->s_fs_private;
}

// Writes straight into opts and resets only the mode, so ids that are not named keep their earlier
// values. After a mount with "uid=1000,mode=750", a remount with "gid=5" leaves uid 1000, gid 5
// and mode 0700. Words that match no prefix are skipped without an error. The string is cut up in
// place by strsep.
static int debugfs_parse_options(char *data, struct debugfs_mount_opts *opts) {
  opts->mode = 0700;
  char *p;
  while (data && (p = strsep(&data, ",")) != nullptr) {
    unsigned int v;
    if (!strncmp(p, "uid=", 4)) {
      if (kstrtouint(p + 4, 10, &v)) return -EINVAL;
      // The number is read in the caller's user namespace. An id with no mapping there comes back
      // as -1 and is refused.
      u32 k = make_kuid(current_user_ns(), v);
      if (k == (u32)-1) return -EINVAL;
      opts->uid = k;
    } else if (!strncmp(p, "gid=", 4)) {
      if (kstrtouint(p + 4, 10, &v)) return -EINVAL;
      u32 k = make_kgid(current_user_ns(), v);
      if (k == (u32)-1) return -EINVAL;
      opts->gid = k;
    } else if (!strncmp(p, "mode=", 5)) {
      if (kstrtouint(p + 5, 8, &v)) return -EINVAL;
      // The value is octal and only the permission, sticky and set-id bits are kept, so
      // "mode=100755" gives 0755 and cannot change the root's file type.
      opts->mode = (u16)(v & 07777);
    }
  }
  return 0;
}

// Needs s_root, so it can run only once the root directory exists. The type bits survive: a root
// of 040755 with mode 0750 becomes 040750.
static void debugfs_apply_options(struct super_block *sb) {
  struct debugfs_mount_opts *opts = fs_opts(sb);
  struct inode *inode = d_inode(sb->s_root);
  inode->i_mode = (u16)((inode->i_mode & ~07777) | opts->mode);
  inode->i_uid = opts->uid;
  inode->i_gid = opts->gid;
}

static int debugfs_remount(struct super_block *sb, int *, char *data) {
  // Dirty state is written out before any option changes.
  sync_filesystem(sb);
  int err = debugfs_parse_options(data, fs_opts(sb));
  if (!err) debugfs_apply_options(sb);
  return err;
}

// Prints only what differs from the defaults of uid 0, gid 0 and mode 0700. Each item begins with
// a comma because it is appended to an option list already begun, and the mode is octal so that it
// can be passed back as a mount option.
static int debugfs_show_options(struct seq_file *m, struct dentry *root) {
  struct debugfs_mount_opts *opts = fs_opts(root->d_sb);
  if (opts->uid) seq_printf(m, ",uid=%u", from_kuid_munged(&init_user_ns, opts->uid));
  if (opts->gid) seq_printf(m, ",gid=%u", from_kgid_munged(&init_user_ns, opts->gid));
  if (opts->mode != 0700) seq_printf(m, ",mode=%o", opts->mode);
  return 0;
}

static void debugfs_free_inode(struct inode *inode) {
  // Only a symlink owns its i_link string, the copy made by debugfs_create_symlink; it lives
  // exactly as long as the inode.
  if (S_ISLNK(inode->i_mode)) kfree(inode->i_link);
  free_inode_nonrcu(inode);
}

static const struct super_ops debugfs_super_operations = {
    .free_inode = debugfs_free_inode,
    .statfs = simple_statfs,
    .remount_fs = debugfs_remount,
    .show_options = debugfs_show_options,
};

// Frees a file's protection record or an automount point's slot.
static void debugfs_release_dentry(struct dentry *dentry) {
  void *fsd = dentry->d_fsdata;
  // A tagged value points at the owner's operations table, which was never allocated here and must
  // not be freed. Anything untagged is a heap record, or null for directories and symlinks, which
  // kfree accepts.
  if (!((unsigned long)fsd & DEBUGFS_FSDATA_IS_REAL_FOPS_BIT)) kfree(fsd);
}

// An automount point's slot: a record of its own, so that the entry's
// release frees it like a protection record and never frees the function.
struct debugfs_automount_slot {
  debugfs_automount_t f;
};

static struct mount *debugfs_automount(struct path *path) {
  auto *slot = (struct debugfs_automount_slot *)path->dentry->d_fsdata;
  // The inode's i_private carries the data pointer given to debugfs_create_automount.
  return slot->f(path->dentry, d_inode(path->dentry)->i_private);
}

// Deleting on the last put means that looking up a missing name leaves no cached negative dentry.
// Live entries stay because creation keeps a reference to them.
static const struct dentry_ops debugfs_dops = {
    .delete_dentry = always_delete_dentry,
    .release = debugfs_release_dentry,
    .automount = debugfs_automount,
};

static int debugfs_fill_super(struct super_block *sb, void *data, int) {
  static const struct file_table_entry debug_files[] = {{""}};
  // The zeroed memory supplies the default uid and gid of 0, which the parser does not set itself.
  auto *opts = (struct debugfs_mount_opts *)kzalloc(sizeof(struct debugfs_mount_opts), GFP_KERNEL);
  if (!opts) return -ENOMEM;
  // Attached before anything below can fail, so that the error returns leave the options to
  // debugfs_kill_sb.
  sb->s_fs_private = opts;
  int err = debugfs_parse_options((char *)data, opts);
  if (err) return err;
  err = simple_fill_super(sb, DEBUGFS_MAGIC, debug_files);
  if (err) return err;
  // simple_fill_super installs libfs's own super operations, so these must be set after it.
  // Without them symlink strings would not be freed and the mount options would not be handled.
  sb->s_op = &debugfs_super_operations;
  sb->s_default_dentry_ops = &debugfs_dops;
  debugfs_apply_options(sb);
  return 0;
}

static struct dentry *debugfs_mount_fn(struct fs_type *type, int flags, const char *, void *data) {
  // The test is on the API bit, so "off" is refused here while "no-mount" passes this check.
  if (!(debugfs_access & DEBUGFS_ALLOW_API)) return (struct dentry *)ERR_PTR(-EPERM);
  return mount_single(type, flags, data, debugfs_fill_super);
}

static void debugfs_kill_sb(struct super_block *sb) {
  // The pointer is read first because the superblock may be gone once kill_litter_super returns.
  // The options are freed last so that they outlive the teardown.
  void *opts = sb->s_fs_private;
  kill_litter_super(sb);
  kfree(opts);
}

static struct fs_type debug_fs_type = {
    .name = "debugfs",
    .flags = 0,
    .init_fs_context = nullptr,
    .parameters = nullptr,
    .mount = debugfs_mount_fn,
    .kill_sb = debugfs_kill_sb,
};

// ---- creation ---------------------------------------------------------------------------------------

static struct dentry *start_creating(const char *name, struct dentry *parent) {
  if (!(debugfs_access & DEBUGFS_ALLOW_API)) return (struct dentry *)ERR_PTR(-EPERM);
  if (!debugfs_initialized()) return (struct dentry *)ERR_PTR(-ENOENT);
  if (IS_ERR(parent)) return parent;
  // The pin comes before debugfs_mount is used, since the first entry is what brings the mount
  // into being.
  int err = simple_pin_fs(&debug_fs_type, &debugfs_mount, &debugfs_mount_count);
  if (err) {
    pr_err("debugfs: Unable to pin filesystem for file '%s'\n", name);
    return (struct dentry *)ERR_PTR(err);
  }
  if (!parent) parent = debugfs_mount->mnt_root;
  inode_lock(d_inode(parent));
  struct dentry *dentry;
  // The parent may have been removed while this call waited for its lock. An entry made in a dead
  // directory could no longer be reached by name.
  if (d_inode(parent)->i_flags & IF_DEAD) dentry = (struct dentry *)ERR_PTR(-ENOENT);
  else dentry = lookup_one_len(name, parent, (int)strlen(name));
  // A negative dentry is the wanted result: the name is free. A positive one means it is taken,
  // and its reference is dropped only after the message has used it.
  if (!IS_ERR(dentry) && d_really_is_positive(dentry)) {
    if (d_is_dir(dentry))
      pr_err("debugfs: Directory '%s' with parent '%s' already present!\n", name, parent->d_name.name);
    else
      pr_err("debugfs: File '%s' in directory '%s' already present!\n", name, parent->d_name.name);
    dput(dentry);
    dentry = (struct dentry *)ERR_PTR(-EEXIST);
  }
  if (IS_ERR(dentry)) {
    inode_unlock(d_inode(parent));
    simple_release_fs(&debugfs_mount, &debugfs_mount_count);
  }
  return dentry;
}

// Undoes start_creating. The unlock comes before the dput because it reaches the parent through
// the dentry. The result is always -ENOMEM, so a caller that failed for another reason must return
// its own error.
static struct dentry *failed_creating(struct dentry *dentry) {
  inode_unlock(d_inode(dentry->d_parent));
  dput(dentry);
  simple_release_fs(&debugfs_mount, &debugfs_mount_count);
  return (struct dentry *)ERR_PTR(-ENOMEM);
}

// Drops only the lock. The dentry reference and the filesystem pin stay behind and keep the entry
// alive until it is removed.
static struct dentry *end_creating(struct dentry *dentry) {
  inode_unlock(d_inode(dentry->d_parent));
  return dentry;
}

// Sets the number and times only; the caller must fill in mode and operations before
// d_instantiate. Returns null when no inode can be allocated.
static struct inode *debugfs_get_inode(struct super_block *sb) {
  struct inode *inode = new_inode(sb);
  if (inode) {
    inode->i_ino = get_next_ino();
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
  }
  return inode;
}

static const struct inode_ops debugfs_file_inode_operations = {.setattr = simple_setattr};
static const struct inode_ops debugfs_dir_inode_operations = {.lookup = simple_lookup, .setattr = simple_setattr};
static const struct inode_ops debugfs_symlink_inode_operations = {.get_link = simple_get_link,
                                                                  .setattr = simple_setattr};

static struct dentry *create_file_common(const char *name, u16 mode, struct dentry *parent, void *data,
                                         const struct file_ops *proxy_fops, const struct file_ops *real_fops) {
  // Callers may pass bare permissions: 0444 becomes 0100444. A mode that names any type other than
  // a regular file stops the kernel at the next line.
  if (!(mode & S_IFMT)) mode |= S_IFREG;
  BUG_ON(!S_ISREG(mode));
  struct dentry *dentry = start_creating(name, parent);
  if (IS_ERR(dentry)) return dentry;
  if (!(debugfs_access & DEBUGFS_ALLOW_API)) {
    // The return value is ignored because it is -ENOMEM, and this case reports -EPERM.
    failed_creating(dentry);
    return (struct dentry *)ERR_PTR(-EPERM);
  }
  struct inode *inode = debugfs_get_inode(dentry->d_sb);
  if (!inode) {
    pr_err("debugfs: out of free dentries, can not create file '%s'\n", name);
    return failed_creating(dentry);
  }
  inode->i_mode = mode;
  inode->i_private = data;
  inode->i_op = &debugfs_file_inode_operations;
  inode->i_fop = proxy_fops;
  // Stored before d_instantiate makes the entry usable, so that an open always finds the owner's
  // operations. The tag tells a plain operations pointer from an allocated record. Null operations
  // are replaced by the no-op table, so the pointer part is never null.
  dentry->d_fsdata = (void *)((unsigned long)(real_fops ? real_fops : &debugfs_noop_file_operations) |
                              DEBUGFS_FSDATA_IS_REAL_FOPS_BIT);
  d_instantiate(dentry, inode);
  fsnotify_hook_create(d_inode(dentry->d_parent), dentry);
  return end_creating(dentry);
}

// The inode gets the full proxy while the owner's table goes into the dentry. With null ops, both
// places use the no-op table.
struct dentry *debugfs_create_file(const char *name, u16 mode, struct dentry *parent, void *data,
                                   const struct file_ops *ops) {
  return create_file_common(name, mode, parent, data, ops ? &debugfs_full_proxy_file_operations
                                                          : &debugfs_noop_file_operations, ops);
}

// Differs from debugfs_create_file only in the proxy table given to the inode, the open proxy in
// place of the full one.
struct dentry *debugfs_create_file_unsafe(const char *name, u16 mode, struct dentry *parent, void *data,
                                          const struct file_ops *ops) {
  return create_file_common(name, mode, parent, data, ops ? &debugfs_open_proxy_file_operations
                                                          : &debugfs_noop_file_operations, ops);
}

struct dentry *debugfs_create_file_size(const char *name, u16 mode, struct dentry *parent, void *data,
                                        const struct file_ops *ops, loff_t size) {
  struct dentry *de = debugfs_create_file(name, mode, parent, data, ops);
  // An error pointer has no inode, so the size is set only on success.
  if (!IS_ERR(de)) d_inode(de)->i_size = size;
  return de;
}

struct dentry *debugfs_create_dir(const char *name, struct dentry *parent) {
  struct dentry *dentry = start_creating(name, parent);
  if (IS_ERR(dentry)) return dentry;
  struct inode *inode = debugfs_get_inode(dentry->d_sb);
  if (!inode) {
    pr_err("debugfs: out of free dentries, can not create directory '%s'\n", name);
    return failed_creating(dentry);
  }
  inode->i_mode = S_IFDIR | 0755;
  inode->i_op = &debugfs_dir_inode_operations;
  inode->i_fop = &simple_dir_operations;
  // Counts the directory's own "." entry. The parent gains a link further down for the new
  // directory's "..".
  inc_nlink(inode);
  d_instantiate(dentry, inode);
  inc_nlink(d_inode(dentry->d_parent));
  fsnotify_hook_mkdir(d_inode(dentry->d_parent), dentry);
  return end_creating(dentry);
}

struct dentry *debugfs_create_automount(const char *name, struct dentry *parent, debugfs_automount_t f,
                                        void *data) {
  // Allocated before start_creating, so that a failure here has no lock or pin to undo.
  auto *slot = (struct debugfs_automount_slot *)kmalloc(sizeof(struct debugfs_automount_slot), GFP_KERNEL);
  if (!slot) return (struct dentry *)ERR_PTR(-ENOMEM);
  slot->f = f;
  struct dentry *dentry = start_creating(name, parent);
  if (IS_ERR(dentry)) {
    kfree(slot);
    return dentry;
  }
  struct inode *inode = debugfs_get_inode(dentry->d_sb);
  if (!inode) {
    pr_err("debugfs: out of free dentries, can not create automount '%s'\n", name);
    // The slot is not yet in d_fsdata, so the dentry's release will not free it and this path
    // must. After the assignment to d_fsdata the dentry owns it.
    kfree(slot);
    return failed_creating(dentry);
  }
  inode_make_empty_dir(inode);
  inode->i_flags |= IF_AUTOMOUNT;
  inode->i_private = data;
  dentry->d_fsdata = slot;
  inc_nlink(inode);
  d_instantiate(dentry, inode);
  inc_nlink(d_inode(dentry->d_parent));
  fsnotify_hook_mkdir(d_inode(dentry->d_parent), dentry);
  return end_creating(dentry);
}

struct dentry *debugfs_create_symlink(const char *name, struct dentry *parent, const char *target) {
  // A private copy, so the caller's target string need not outlive this call. It belongs to this
  // function until i_link takes it over, hence the kfree on both error paths.
  char *link = kstrdup(target, GFP_KERNEL);
  if (!link) return (struct dentry *)ERR_PTR(-ENOMEM);
  struct dentry *dentry = start_creating(name, parent);
  if (IS_ERR(dentry)) {
    kfree(link);
    return dentry;
  }
  struct inode *inode = debugfs_get_inode(dentry->d_sb);
  if (!inode) {
    pr_err("debugfs: out of free dentries, can not create symlink '%s'\n", name);
    kfree(link);
    return failed_creating(dentry);
  }
  inode->i_mode = S_IFLNK | 0777;
  inode->i_op = &debugfs_symlink_inode_operations;
  inode->i_link = link;
  d_instantiate(dentry, inode);
  fsnotify_hook_create(d_inode(dentry->d_parent), dentry);
  return end_creating(dentry);
}

// ---- lookup, removal, rename --------------------------------------------------------------------------

struct dentry *debugfs_lookup(const char *name, struct dentry *parent) {
  if (!debugfs_initialized() || IS_ERR_OR_NULL(name) || IS_ERR(parent)) return nullptr;
  if (!debugfs_mount) return nullptr;
  if (!parent) parent = debugfs_mount->mnt_root;
  struct dentry *dentry = lookup_positive_unlocked(name, parent, (int)strlen(name));
  return IS_ERR(dentry) ? nullptr : dentry;
}

// Runs for each entry that the recursive removal takes out. Only regular files have owner
// operations that may still be running, so only they are drained. The release gives back the pin
// taken when the entry was created.
static void remove_one(struct dentry *victim) {
  if (d_is_reg(victim)) debugfs_file_drain(victim);
  simple_release_fs(&debugfs_mount, &debugfs_mount_count);
}

void debugfs_remove(struct dentry *dentry) {
  if (IS_ERR_OR_NULL(dentry)) return;
  // Holds the mount while remove_one drops the entries' own pins. For a directory with two files
  // the count goes from 3 to 4, down to 1 after three callbacks, and to 0 at the final release.
  // Without this pin the mount could go away in the middle of the walk.
  simple_pin_fs(&debug_fs_type, &debugfs_mount, &debugfs_mount_count);
  simple_recursive_removal(dentry, remove_one);
  simple_release_fs(&debugfs_mount, &debugfs_mount_count);
}

void debugfs_lookup_and_remove(const char *name, struct dentry *parent) {
  struct dentry *dentry = debugfs_lookup(name, parent);
  if (!dentry) return;
  debugfs_remove(dentry);
  // Drops the reference taken by the lookup; the one from creation went with the removal.
  dput(dentry);
}

// On success returns old_dentry itself, now under its new name, with no extra reference. Error
// pointers and a null old_dentry are passed back, and a target name already in use gives -EINVAL.
struct dentry *debugfs_rename(struct dentry *old_dir, struct dentry *old_dentry, struct dentry *new_dir,
                              const char *new_name) {
  if (IS_ERR(old_dir)) return old_dir;
  if (IS_ERR(new_dir)) return new_dir;
  if (IS_ERR_OR_NULL(old_dentry)) return old_dentry;
  struct hashed_name old_name = old_dentry->d_name;
  // d_move changes the dentry's name, but the move notice sent afterwards must carry the old one,
  // hence the copy.
  char *saved = kstrdup((const char *)old_name.name, GFP_KERNEL);
  if (!saved) return (struct dentry *)ERR_PTR(-ENOMEM);
  // Locks both directories in a fixed order. The returned trap, if any, is an ancestor that may be
  // neither source nor target, since moving it would put a directory beneath itself.
  struct dentry *trap = lock_rename(new_dir, old_dir);
  struct dentry *dentry = nullptr;
  int err = -EINVAL;
  if (d_really_is_negative(old_dir) || d_really_is_negative(new_dir) || d_really_is_negative(old_dentry) ||
      old_dentry == trap || d_mountpoint(old_dentry))
    goto fail;
  dentry = lookup_one_len(new_name, new_dir, (int)strlen(new_name));
  if (IS_ERR(dentry)) {
    err = (int)PTR_ERR(dentry);
    // Cleared so that the fail path does not call dput on an error pointer.
    dentry = nullptr;
    goto fail;
  }
  if (dentry == trap || d_really_is_positive(dentry)) goto fail;
  {
    bool isdir = d_is_dir(old_dentry);
    err = simple_rename(d_inode(old_dir), old_dentry, d_inode(new_dir), dentry, 0);
    if (err) goto fail;
    d_move(old_dentry, dentry);
    struct hashed_name n = HASHED_NAME_INIT(saved, (u32)strlen(saved));
    fsnotify_hook_move(d_inode(old_dir), d_inode(new_dir), &n, isdir, nullptr, old_dentry);
  }
  unlock_rename(new_dir, old_dir);
  dput(dentry);
  kfree(saved);
  return old_dentry;
fail:
  if (dentry) dput(dentry);
  unlock_rename(new_dir, old_dir);
  kfree(saved);
  return (struct dentry *)ERR_PTR(err);
}

// ---- start-up -------------------------------------------------------------------------------------------

static int __init debugfs_init(void) {
  if (!(debugfs_access & DEBUGFS_ALLOW_MOUNT)) return -EPERM;
  // The mount point under the kernel object is made first and taken away again if registration
  // fails. debugfs_registered turns true only when both steps succeeded; until then start_creating
  // answers -ENOENT.
  int err = sysfs_create_mount_point(kernel_kobj, "debug");
  if (err) return err;
  err = register_filesystem(&debug_fs_type);
  if (err) sysfs_remove_mount_point(kernel_kobj, "debug");
  else debugfs_registered = true;
  return err;
}
postcore_initcall(debugfs_init);

struct mount *debugfs_internal_mount(void) { return debugfs_mount; }
