// A fixture filesystem instance for the dentry- and inode-cache suites: a
// superblock with its own type, operation tables that count their calls,
// directory inodes that have a lookup operation, and a mount record.
#pragma once

#include "nolvo/dcache.h"
#include "nolvo/fs.h"
#include "nolvo/ktest.h"
#include "nolvo/mount.h"
#include "nolvo/path.h"

namespace vfs_fixture {

struct fixture_fs {
  struct super_block sb;
  struct fs_type type;
  struct super_ops ops;
  struct mount mnt;
  struct dentry *root;
  // What the operations saw.
  unsigned int dirty_inode_calls;
  int last_dirty_flags;
  unsigned int write_inode_calls;
  unsigned int evict_calls;
  unsigned int dentry_releases;
  int drop_answer;  // drop_inode's answer; -1: no drop_inode slot
};

extern const struct inode_ops dir_inode_ops;

// Sets the instance up active, with times of 1 ns granularity over the
// whole range, and a root directory (inode 1).
bool fixture_init(struct fixture_fs *f, const char *id);
// Takes the tree down as an unmount does, evicts every inode and waits for
// the deferred frees.  True when nothing of the instance is left.
bool fixture_teardown(struct fixture_fs *f);
// A new inode on the instance's list: number, mode (directories get the
// lookup operation), one link.
struct inode *fixture_inode(struct fixture_fs *f, unsigned long ino, unsigned short mode);
// A hashed child of parent: positive with `inode` (its reference is taken
// over), or negative when null.
struct dentry *fixture_child(struct dentry *parent, const char *name, struct inode *inode);
// The salted name of a child of parent.
struct hashed_name fixture_name(const struct dentry *parent, const char *name);

} // namespace vfs_fixture
