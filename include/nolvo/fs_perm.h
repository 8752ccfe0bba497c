// Permission checks on inodes and paths: the mode bits, the capability
// overrides, read-only and immutable instances, sticky directories, the
// checks of an open, and the four "protected" settings.
#pragma once

#include "nolvo/types.h"

struct inode;
struct dentry;
struct path;
struct walk_state;
struct sysctl_table;

// Access mask bits.
enum : int {
  AM_EXEC = 0x1,        // execute, or search for directories
  AM_WRITE = 0x2,
  AM_READ = 0x4,
  AM_APPEND = 0x8,
  AM_ACCESS = 0x10,     // the access-check call
  AM_OPEN = 0x20,
  AM_CHDIR = 0x40,
  AM_NOT_BLOCK = 0x80,  // the caller is a lockless walk and must not sleep
};

// "protected_symlinks", "protected_hardlinks" (0..1), "protected_fifos",
// "protected_regular" (0..2); all 0 at start-up.
extern int sysctl_protected_symlinks;
extern int sysctl_protected_hardlinks;
extern int sysctl_protected_fifos;
extern int sysctl_protected_regular;
// Their "fs" entries, registered under /proc/sys/fs at boot (kernel/sysctl_tables.cpp).
extern struct sysctl_table fs_protected_sysctls[];

int inode_permission(struct inode *inode, int mask);
int generic_permission(struct inode *inode, int mask);
int path_permission(const struct path *path, int mask);
// True when the caller may NOT remove or rename the entry because of the sticky bit.
bool __check_sticky(struct inode *dir, struct inode *inode);
bool check_sticky(struct inode *dir, struct inode *inode);
int may_delete_entry(struct inode *dir, struct dentry *victim, bool isdir);
int may_create_entry(struct inode *dir, struct dentry *child);
int may_open_path(const struct path *path, int acc_mode, unsigned int flags);
int link_follow_allowed(const struct walk_state *walk, const struct inode *inode);
int link_source_allowed(const struct path *source);
int create_in_sticky_allowed(u16 dir_mode, u32 dir_uid, const struct inode *inode);
bool mount_allows_devices(const struct path *path);
