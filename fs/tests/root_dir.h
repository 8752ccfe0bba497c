// The root of the test block filesystems: a directory inode 1, mode 0755,
// with the caller's inode operations and the simple directory file
// operations, made the superblock's root dentry.
#pragma once

#include "nolvo/dcache.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/libfs.h"
#include "nolvo/stat.h"

namespace test_fs {

// 0, or -ENOMEM when the inode or its dentry cannot be had.
inline int make_root_dir(struct super_block *sb, const struct inode_ops *iops) {
  struct inode *root = new_inode(sb);
  if (!root) return -ENOMEM;
  root->i_ino = 1;
  root->i_mode = S_IFDIR | 0755;
  root->i_op = iops;
  root->i_fop = &simple_dir_operations;
  sb->s_root = d_make_root(root);
  return sb->s_root ? 0 : -ENOMEM;
}

}  // namespace test_fs
