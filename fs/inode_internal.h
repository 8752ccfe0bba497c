// What the inode cache calls of services that come with later subsystems,
// and what its two halves share.
#pragma once

struct inode;
struct posix_acl;

// File locks: frees the inode's lock context.
void lock_ctx_free(struct inode *inode);
// ACLs: drops a cached ACL.
void posix_acl_release(struct posix_acl *acl);
// Device files: the inode lets go of its character device (block devices: bdev.h).
void cdev_forget_inode(struct inode *inode);
// The file tables of character-device inodes and FIFOs.
extern const struct file_ops chrdev_default_file_ops;
extern const struct file_ops pipe_file_ops;
// Onto the instance LRU when clean and unused on an active instance.
void inode_add_lru(struct inode *inode);
// The number get_next_ino handed out last (0 at start-up).
extern unsigned long get_next_ino_last;
