// Filesystem types and their instances: the registry of types, creating
// and finding superblocks, anonymous device numbers, the tree-getting
// helpers filesystems call from get_tree, tear-down, freezing, flag
// changes on reconfiguration and the emergency remount and thaw.
#pragma once

#include "nolvo/fs.h"
#include "nolvo/kdev_t.h"

struct fs_context;
struct seq_file;
struct bdev;

// ---- the registry of types ----------------------------------------------------------------------

// 0, or -EBUSY when the record is on a list already or the name is taken.
int register_filesystem(struct fs_type *type);
// 0 after a grace period, or -EINVAL when the record is not registered.
int unregister_filesystem(struct fs_type *type);
// The type named "name" or "name.subtype", loading its module on demand,
// with a module reference the caller drops with filesystem_type_put; or null.
struct fs_type *get_fs_type(const char *name);
struct fs_type *filesystem_type_get(struct fs_type *type);
void filesystem_type_put(struct fs_type *type);
// The text of /proc/filesystems: one "%s\t%s\n" line per type, in registration order.
int filesystems_proc_show(struct seq_file *m, void *v);
// The names of the registered types that need a block device, each ended by a zero byte, the list by another.
void filesystems_bdev_names(char *page, size_t size);

// ---- creating and finding instances -------------------------------------------------------------

// The instance a context describes, found with test (null: none matches)
// or made with set: s_umount held for writing, one active reference.
struct super_block *sget_fc(struct fs_context *fc, int (*test)(struct super_block *, struct fs_context *),
                            int (*set)(struct super_block *, struct fs_context *));
// The same for the legacy mount entry (SB_SUBMOUNT: owned by the initial user namespace).
struct super_block *sget(struct fs_type *type, int (*test)(struct super_block *, void *),
                         int (*set)(struct super_block *, void *), int flags, void *data);

// The standard test and set callbacks.
int set_anon_super(struct super_block *sb, void *data);
int set_anon_super_fc(struct super_block *sb, struct fs_context *fc);
int test_single_super(struct super_block *sb, struct fs_context *fc);
int test_keyed_super(struct super_block *sb, struct fs_context *fc);

// Anonymous device numbers (major 0, minor 1..1048575): 0 or -EMFILE.
int get_anon_bdev(dev_t *p);
void free_anon_bdev(dev_t dev);

// The tree-getting helpers: how instances are shared.
enum vfs_get_super_keying : int {
  vfs_get_single_super = 0,         // one per type
  vfs_get_single_reconf_super = 1,  // one per type, reconfigured when it exists
  vfs_get_keyed_super = 2,          // one per key (the context's sb_private)
  vfs_get_independent_super = 3,    // a new one every time
};
typedef int (*fill_super_fn)(struct super_block *sb, struct fs_context *fc);
int vfs_get_super(struct fs_context *fc, enum vfs_get_super_keying keying, fill_super_fn fill);
int get_tree_nodev(struct fs_context *fc, fill_super_fn fill);
int get_tree_single(struct fs_context *fc, fill_super_fn fill);
int get_tree_single_reconf(struct fs_context *fc, fill_super_fn fill);
int get_tree_keyed(struct fs_context *fc, fill_super_fn fill, void *key);
// Legacy helpers: the root with a reference, or an error pointer.
typedef int (*legacy_fill_fn)(struct super_block *sb, void *data, int silent);
struct dentry *mount_nodev(struct fs_type *type, int flags, void *data, legacy_fill_fn fill);
struct dentry *mount_single(struct fs_type *type, int flags, void *data, legacy_fill_fn fill);
// One instance per block device named by the context's source (legacy: by dev_name).
int get_tree_bdev(struct fs_context *fc, fill_super_fn fill);
struct dentry *mount_bdev(struct fs_type *type, int flags, const char *dev_name, void *data, legacy_fill_fn fill);

// Runs the context's get_tree and finishes the new instance: 0 or an error.
int vfs_get_tree(struct fs_context *fc);
// Whether the caller may create an instance from the context.
bool mount_capable(struct fs_context *fc);

// A private backing device for the instance, named by the format / "%.28s-%ld"
// (type name, counter shared by all instances): 0 or an error.
int super_setup_bdi_name(struct super_block *sb, const char *fmt, ...) __printf(2, 3);
int super_setup_bdi(struct super_block *sb);

// ---- references and tear-down -------------------------------------------------------------------

void deactivate_super(struct super_block *sb);
// The same with s_umount held for writing, which the call releases.
void deactivate_locked_super(struct super_block *sb);
// The shutdown body every kill_sb ends in: releases s_umount.
void generic_shutdown_super(struct super_block *sb);
void kill_anon_super(struct super_block *sb);
void kill_litter_super(struct super_block *sb);
// Shuts a device instance down and closes its device.
void kill_block_super(struct super_block *sb);
// Releases s_umount (shared / exclusive) and a passive reference.
void drop_super(struct super_block *sb);
void drop_super_exclusive(struct super_block *sb);
// Drops a passive reference; the last one frees the record after a grace period.
void put_super(struct super_block *sb);

// ---- finding instances --------------------------------------------------------------------------

// Instances of a block device, with s_umount held shared (or exclusive), or null.
struct super_block *get_super(struct bdev *bdev);
struct super_block *get_super_thawed(struct bdev *bdev);
struct super_block *get_super_exclusive_thawed(struct bdev *bdev);
// With an active reference and no lock, or null.
struct super_block *super_get_active_for_bdev(struct bdev *bdev);
// By device number, with s_umount held shared, or null.
struct super_block *super_get_by_dev(dev_t dev);
// s_umount shared without sleeping, only on an alive, set-up instance with a root.
bool super_trylock_alive(struct super_block *sb);
// fn on every alive, set-up instance (of one type) with s_umount held shared.
void for_each_superblock(void (*fn)(struct super_block *, void *), void *arg);
void iterate_supers_type(struct fs_type *type, void (*fn)(struct super_block *, void *), void *arg);

// ---- freezing and reconfiguration ---------------------------------------------------------------

int freeze_super(struct super_block *sb);
int thaw_super(struct super_block *sb);
// Applies a reconfiguration context to its instance (s_umount held for writing).
int super_reconfigure(struct fs_context *fc);
// Queue the emergency read-only remount and thaw of every instance.
void super_emergency_remount_all(void);
void super_emergency_thaw_all(void);

// Writes the instance's metadata out (caller holds s_umount): 0 or an error.
int sync_filesystem(struct super_block *sb);
// The whole-system sync, and the emergency one that only queues work and never waits.
void ksys_sync(void);
void emergency_sync_schedule(void);
