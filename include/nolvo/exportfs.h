// File handles: the operations an instance gives for turning its inodes
// into handles and handles back into directory entries, and the export
// layer's encoder and decoder.
#pragma once

#include "nolvo/types.h"

struct dentry;
struct inode;
struct mount;
struct super_block;
struct fid;

// The type a handle that did not fit reports (the needed length is set).
#define FILEID_INVALID 255
// Kernfs handles: the 64-bit node id, low word first.
#define FILEID_KERNFS 0xfe
// The largest handle a program may pass, in bytes.
#define MAX_HANDLE_SZ 128

// The superblock's s_export_op, slots in order.
struct export_ops {
  // The handle type, or FILEID_INVALID with *max_len set to the words needed.
  int (*encode_fh)(struct inode *inode, u32 *fh, int *max_len, struct inode *parent);
  struct dentry *(*fh_to_dentry)(struct super_block *sb, struct fid *fid, int fh_len, int fh_type);
  struct dentry *(*fh_to_parent)(struct super_block *sb, struct fid *fid, int fh_len, int fh_type);
  int (*get_name)(struct dentry *parent, char *name, struct dentry *child);
  struct dentry *(*get_parent)(struct dentry *child);
};

// The handle type; *max_len (in 32-bit words) becomes the length used or needed.
int exportfs_encode_inode_fh(struct inode *inode, u32 *fid, int *max_len, struct inode *parent);
int exportfs_encode_fh(struct dentry *dentry, u32 *fid, int *max_len, bool connectable);
// The dentry of a handle (reconnected when `acceptable` is given) or an error pointer.
struct dentry *exportfs_decode_fh(struct mount *mnt, struct fid *fid, int fh_len, int fileid_type,
                                  int (*acceptable)(void *context, struct dentry *dentry), void *context);
// Whether the instance's handles can be made and opened again.
bool exportfs_can_decode(const struct super_block *sb);
