// What the kernfs and sysfs suites share: a registered filesystem type
// ("kernfs_test") that mounts any test tree with any namespace tag, and
// the VFS steps the suites go through on a mount: open by path, read and
// write at a position, list a directory, read a link body; and a kernel
// mount of sysfs for the suites that read and write its files.
#pragma once

#include "nolvo/err.h"
#include "nolvo/file.h"
#include "nolvo/kernfs.h"
#include "nolvo/ktest.h"
#include "nolvo/mount.h"
#include "nolvo/path.h"
#include "nolvo/sysfs.h"

namespace kernfs_fixture {

constexpr unsigned int KERNFS_TEST_MAGIC = 0x6b667374;

// A directory, or a file with an empty operation table, in a test tree.
struct kernfs_node *mkdir(struct kernfs_node *parent, const char *name, const void *tag = nullptr);
struct kernfs_node *mkfile(struct kernfs_node *parent, const char *name, const void *tag = nullptr, s64 size = 0);

// A kernel mount of the tree showing the directories tagged ns_tag, or an
// error pointer.  *new_sb says whether the mount made a new instance.
struct mount *mount_tree(struct kernfs_tree *tree, const void *ns_tag = nullptr, bool *new_sb = nullptr);
// Takes the mount away and lets the final releases run.
void unmount(struct mount *mnt);

// The place `path` names below the mount's root: 0 or an error.
int lookup(struct mount *mnt, const char *path, struct path *out, unsigned int flags = 0);
// An open file on `path` (the open walk from the mount's root), or an error pointer.
struct file *open(struct mount *mnt, const char *path, unsigned int flags);
// Closes a file and lets its release run now.
void close(struct file *file);
ssize_t read_at(struct file *file, char *buf, size_t count, loff_t pos);
ssize_t write_at(struct file *file, const char *buf, size_t count, loff_t pos);
// The whole text of a file from position 0 (at most size - 1 bytes,
// terminated): the length or an error.
ssize_t read_text(struct mount *mnt, const char *path, char *buf, size_t size);
// The names of a directory, each followed by a space, read `per_call`
// entries per iterate_dir call ("." and ".." included): the count or an error.
int list_dir(struct mount *mnt, const char *path, char *out, size_t size, int per_call = 1000);
// Opens `path` with `flags` and checks the result (0: it opened; the file is closed again).
void expect_open(struct ktest *t, struct mount *mnt, const char *path, unsigned int flags, long error);
// The body of the link at `path` (terminated): its length or an error.
int link_body(struct mount *mnt, const char *path, char *buf, size_t size);
// Writes `count` bytes of `buf` at position 0 of `path`: the count
// written or an error.
ssize_t write_file(struct mount *mnt, const char *path, const char *buf, size_t count);
// Writes the string `buf` (without its terminator) the same way.
ssize_t write_file(struct mount *mnt, const char *path, const char *buf);

// A kernel mount of sysfs for one test, taken away at the end of its scope.
struct sysfs_mount {
  struct mount *mnt = kern_mount(&sysfs_fs_type);
  ~sysfs_mount() {
    if (!IS_ERR(mnt)) unmount(mnt);
  }
};

} // namespace kernfs_fixture
