// The open, close and file-attribute calls: the translation of open flags
// into an open request, the in-kernel open entries, truncation, space
// allocation, mode and owner changes, and the access check; and the
// kernel-text forms of those changes that start-up uses.
#pragma once

#include "nolvo/fs_open.h"
#include "nolvo/types.h"
#include "nolvo/uaccess.h"

struct cred;
struct dentry;
struct file;
struct filename;
struct inode;
struct mount;
struct path;

// The user record of the extended open call (little-endian).
struct open_how {
  u64 flags;
  u64 mode;
  u64 resolve;
};
static_assert(sizeof(struct open_how) == 24);
#define OPEN_HOW_SIZE_VER0 24

// Bits of `resolve`.
#define RESOLVE_NO_XDEV 0x1u
#define RESOLVE_NO_MAGICLINKS 0x2u
#define RESOLVE_NO_SYMLINKS 0x4u
#define RESOLVE_BENEATH 0x8u
#define RESOLVE_IN_ROOT 0x10u
#define VALID_RESOLVE_FLAGS 0x1fu

// The open flags a caller may give, those allowed with O_PATH, the
// creating ones and the temporary-file check.
#define VALID_OPEN_FLAGS 0x7fffc3u
#define O_PATH_FLAGS 0x2b0000u
#define O_CREATE_FLAGS 0x400040u
#define O_TMPFILE_MASK 0x410040u
#define O_TMPFILE 0x410000u

// The record the plain open calls make of their arguments (unknown bits dropped).
struct open_how open_how_from_flags(unsigned int flags, unsigned int mode);
// 0 or -EINVAL.
int open_request_build(const struct open_how *how, struct open_request *req);

// The body of the open calls: a new descriptor or an error.
long open_file_at(int dfd, const char __user *filename, const struct open_how *how);
// Opens a kernel path from the working directory / from a given root.
struct file *filp_open(const char *path, int flags, unsigned short mode);
struct file *open_flags_build(struct filename *name, unsigned int flags, unsigned short mode);
struct file *file_open_root(struct dentry *dentry, struct mount *mnt, const char *name, unsigned int flags,
                            unsigned short mode);
// As dentry_open, on an uncounted file and the given inode (stacked filesystems).
struct file *open_with_fake_path(const struct path *path, unsigned int flags, struct inode *inode,
                                 const struct cred *cred);

// Attributes.
long vfs_truncate(const struct path *path, s64 length);
int vfs_fallocate(struct file *file, int mode, s64 offset, s64 len);
int chmod_path(const struct path *path, unsigned short mode);
int chown_path(const struct path *path, u32 user, u32 group);
int chown_at_path(int dfd, const char __user *filename, u32 user, u32 group, unsigned int flags);
int fchown_file(struct file *file, u32 user, u32 group);
int fchown_by_descriptor(unsigned int fd, u32 user, u32 group);

// Bits of fallocate's mode.
#define FALLOC_FL_KEEP_SIZE 0x1
#define FALLOC_FL_PUNCH_HOLE 0x2
#define FALLOC_FL_COLLAPSE_RANGE 0x8
#define FALLOC_FL_ZERO_RANGE 0x10
#define FALLOC_FL_INSERT_RANGE 0x20
#define FALLOC_FL_UNSHARE_RANGE 0x40
#define FALLOC_FL_SUPPORTED_MASK 0x7b

// The kernel-text forms of start-up (the initial RAM filesystem's unpacker
// and the root preparation): 0 or an error.
int init_chmod(const char *filename, unsigned short mode);
// AT_SYMLINK_NOFOLLOW in flags changes a final link itself.
int init_chown(const char *filename, u32 user, u32 group, unsigned int flags);
int init_truncate(const char *filename, s64 length);
int init_chdir(const char *filename);
int init_chroot(const char *filename);
