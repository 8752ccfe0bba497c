// The mount lists of /proc ("mounts", "mountinfo", "mountstats"): the
// per-process directories name these file tables; the show functions and
// the namespace-level open serve tests and other openers.
#pragma once

#include "nolvo/mount.h"
#include "nolvo/path.h"

struct file;
struct file_ops;
struct inode;
struct poll_table;
struct seq_file;

// One line of a list: 0, SEQ_SKIP (the mount is not reachable from the
// reader's root) or an error.
typedef int (*proc_mount_show_fn)(struct seq_file *m, struct mount *mnt);

// The private part of an open list (the sequential file's private data).
struct proc_mounts {
  struct mount_namespace *ns;  // a reference is held
  struct path root;            // the opener's root; references held
  proc_mount_show_fn show;
  struct mount cursor;         // a list position after the last mount shown
};

int proc_mounts_show(struct seq_file *m, struct mount *mnt);
int proc_mountinfo_show(struct seq_file *m, struct mount *mnt);
int proc_mountstats_show(struct seq_file *m, struct mount *mnt);

// The opens of the per-process files: the namespace and root of the
// inode's task (-EINVAL without a task or namespace, -ENOENT without a root).
int proc_mounts_open(struct inode *inode, struct file *file);
int proc_mountinfo_open(struct inode *inode, struct file *file);
int proc_mountstats_open(struct inode *inode, struct file *file);
int proc_mount_list_open(struct inode *inode, struct file *file, proc_mount_show_fn show);
// A list of ns seen from root, opened on a file: 0 or -ENOMEM.
int proc_mount_list_open_ns(struct file *file, struct mount_namespace *ns, const struct path *root,
                            proc_mount_show_fn show);
// Readable, plus error and priority once the tree changed since the last poll.
unsigned int proc_mount_list_poll(struct file *file, struct poll_table *table);
int proc_mount_list_release(struct inode *inode, struct file *file);

// The tables of /proc/<pid>/mounts, mountinfo and mountstats.
extern const struct file_ops proc_mounts_file_ops;
extern const struct file_ops proc_mountinfo_file_ops;
extern const struct file_ops proc_mountstats_file_ops;
