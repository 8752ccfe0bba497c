// Mounts: a subtree of one filesystem instance attached in the file tree.
#pragma once

#include "nolvo/types.h"

struct dentry;
struct super_block;
struct file;

// Bits of `mnt_flags`.
enum : unsigned int {
  mnt_nosuid = 0x1,
  mnt_nodev = 0x2,
  mnt_noexec = 0x4,
  mnt_noatime = 0x8,
  mnt_nodiratime = 0x10,
  mnt_relatime = 0x20,
  mnt_readonly = 0x40,
};

// Smallest form: a mount is its root, instance and flags until mounts exist.
struct mount {
  struct dentry *mnt_root;
  struct super_block *mnt_sb;
  unsigned int mnt_flags;
};

// Write access for timestamp updates, without the instance's freeze level:
// 0 or -EROFS.
int mount_want_write_nofreeze(struct mount *mnt);
void mount_drop_write_nofreeze(struct mount *mnt);
int mount_want_write_file_nofreeze(struct file *file);
void mount_drop_write_file_nofreeze(struct file *file);
// The child mount of `parent` on `dentry`, or null.
struct mount *mount_hash_lookup_child(struct mount *parent, struct dentry *dentry);
// Takes every mount off a dentry that is going away.
void detach_mounts(struct dentry *dentry);
