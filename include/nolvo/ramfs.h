// Ramfs: files that live only in the page cache, never written back and
// without a size limit.
#pragma once

#include "nolvo/types.h"

struct fs_context;
struct inode;
struct super_block;
struct fs_type;

#define RAMFS_MAGIC 0x858458F6u

extern struct fs_type ramfs_fs_type;

// Sets a mount context up for ramfs (root mode 0755 until "mode" says
// otherwise): 0 or -ENOMEM.
int ramfs_mount_init(struct fs_context *fc);
// A new inode of the given mode (device number for special files), or null.
struct inode *ramfs_inode_new(struct super_block *sb, const struct inode *dir, unsigned short mode, u32 dev);
void ramfs_mount_kill(struct super_block *sb);
