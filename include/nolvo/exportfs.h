// File handles: the operations an instance gives for turning its inodes
// into handles and handles back into directory entries.
#pragma once

#include "nolvo/types.h"

struct dentry;
struct inode;
struct super_block;
struct fid;

// The type a handle that did not fit reports (the needed length is set).
#define FILEID_INVALID 255
// Kernfs handles: the 64-bit node id, low word first.
#define FILEID_KERNFS 0xfe

// The superblock's s_export_op, slots in order.
struct export_ops {
  // The handle type, or FILEID_INVALID with *max_len set to the words needed.
  int (*encode_fh)(struct inode *inode, u32 *fh, int *max_len, struct inode *parent);
  struct dentry *(*fh_to_dentry)(struct super_block *sb, struct fid *fid, int fh_len, int fh_type);
  struct dentry *(*fh_to_parent)(struct super_block *sb, struct fid *fid, int fh_len, int fh_type);
  int (*get_name)(struct dentry *parent, char *name, struct dentry *child);
  struct dentry *(*get_parent)(struct dentry *child);
};
