// A fixture filesystem instance for the dentry- and inode-cache suites: a
// superblock with its own type, operation tables that count their calls,
// directory inodes that have a lookup operation, and a mount record; and
// a search of the kernel log for the reports the caches make.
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
  struct dentry_ops dops;  // given to new dentries once s_default_dentry_ops points here
  struct mount mnt;
  struct dentry *root;
  // What the operations saw.
  unsigned int dirty_inode_calls;
  int last_dirty_flags;
  unsigned int write_inode_calls;
  unsigned int evict_calls;
  unsigned int dentry_releases;
  int drop_answer;    // of fixture_drop_inode, once ops.drop_inode points at it
  int delete_answer;  // of the delete slot, once dops.delete_dentry is set
};

extern const struct inode_ops dir_inode_ops;

// Sets the instance up active, with times of 1 ns granularity over the
// whole range, and a root directory (inode 1).  Its dentry table has
// `release` (counted) and nothing else until a test adds slots.
bool fixture_init(struct fixture_fs *f, const char *id);
// Takes the tree down as an unmount does, evicts every inode and waits for
// the deferred frees.  True when nothing of the instance is left.
bool fixture_teardown(struct fixture_fs *f);
// A new inode on the instance's list: number, mode (directories get the
// lookup operation), one link.
struct inode *fixture_inode(struct fixture_fs *f, unsigned long ino, unsigned short mode);
// An inode of the instance from the inode cache, filled in (hashed, on the
// instance's list, one reference), or null.
struct inode *fixture_iget(struct fixture_fs *f, unsigned long ino);
// A hashed child of parent: positive with `inode` (its reference is taken
// over), or negative when null.
struct dentry *fixture_child(struct dentry *parent, const char *name, struct inode *inode);
// The salted name of a child of parent.
struct hashed_name fixture_name(const struct dentry *parent, const char *name);
// The answers the tests choose.
int fixture_drop_inode(struct inode *inode);
int fixture_delete_dentry(const struct dentry *dentry);

// The sequence number the next kernel-log record gets, and whether a record
// from `seq` on contains `text` (debug records included).
u64 log_mark(void);
bool log_has_since(u64 seq, const char *text);

} // namespace vfs_fixture
