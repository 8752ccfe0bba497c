// Devpts: the filesystem in which pseudo-terminal slaves appear.  Every
// mount is an instance with its own index allocator and its own "ptmx".
#pragma once

#include "nolvo/types.h"

struct dentry;
struct fs_type;
struct file;
struct mount;
struct super_block;
struct sysctl_table;

#define DEVPTS_SUPER_MAGIC 0x1cd1
#define DEVPTS_NR_MAX 1048576   // highest index + 1 an instance may hand out
#define UNIX98_PTY_SLAVE_MAJOR 136

struct devpts_options {
  bool uid_given;
  bool gid_given;
  u32 uid;
  u32 gid;
  u16 mode;       // permission bits of slave nodes
  u16 ptmxmode;   // permission bits of the instance's "ptmx"
  bool reserve;   // may use the reserved pairs
  int max;
};

struct devpts_instance;
extern struct fs_type devpts_fs_type;

// The instance of the file's devpts (the file on devpts, or "pts" beside
// it), with an active reference on its superblock: or -ENODEV.
struct devpts_instance *devpts_acquire(struct file *file);
void devpts_release(struct devpts_instance *fsi);
// The lowest free index, counted against kernel.pty.max: or -ENOSPC.
int devpts_new_index(struct devpts_instance *fsi);
void devpts_kill_index(struct devpts_instance *fsi, int idx);
// The slave's node "%d" with `priv` as its private data, or an error pointer.
struct dentry *devpts_pty_new(struct devpts_instance *fsi, int index, void *priv);
// The private data of a node on devpts, or null.
void *devpts_get_priv(struct dentry *dentry);
void devpts_pty_kill(struct dentry *dentry);
// The mount of the instance reached from a master's file (with a
// reference), or an error pointer.
struct mount *devpts_mntget(struct file *file, struct devpts_instance *fsi);

// Option text of a mount or remount into `opts`: 0 or -EINVAL.
int devpts_parse_options(char *data, bool mount, struct devpts_options *opts);
struct seq_file;
void devpts_show_options_of(struct seq_file *m, const struct devpts_options *opts);

// kernel.pty: "max", "reserve", "nr".
extern int pty_limit, pty_reserve;
extern int pty_count;
extern struct sysctl_table pty_table[];
