// Changing directories: the generic create, link, remove and rename
// operations (permission checks, the filesystem's slot, the dentry cache,
// notification), the locked look-ups that prepare them, and the kernel's
// own forms of the directory, time and mount calls for its start-up.
#pragma once

#include "nolvo/path.h"
#include "nolvo/stat.h"
#include "nolvo/time.h"
#include "nolvo/types.h"

struct inode;
struct dentry;
struct filename;

// Flags of the rename calls.
enum : unsigned int {
  RENAME_NOREPLACE = 0x1,
  RENAME_EXCHANGE = 0x2,
  RENAME_WHITEOUT = 0x4,
};
// The unlink call's flag that removes a directory, and the link call's
// flag that follows a final symbolic link (the other flags of the
// directory-relative calls are the stat calls' own).
constexpr unsigned int AT_REMOVEDIR = 0x200;
constexpr unsigned int AT_SYMLINK_FOLLOW = 0x400;

// The generic operations: the caller holds the directory's inode lock
// exclusive and a reference on the dentry.  `delegated` (or null) receives
// an inode whose delegation must be broken before a retry (-EWOULDBLOCK).
int vfs_create(struct inode *dir, struct dentry *dentry, unsigned short mode, bool want_excl);
int vfs_mkdir(struct inode *dir, struct dentry *dentry, unsigned short mode);
int vfs_mknod(struct inode *dir, struct dentry *dentry, unsigned short mode, u32 dev);
int vfs_symlink(struct inode *dir, struct dentry *dentry, const char *oldname);
int vfs_mkobj(struct dentry *dentry, unsigned short mode, int (*f)(struct dentry *, unsigned short, void *),
              void *arg);
int vfs_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry, struct inode **delegated);
int vfs_unlink(struct inode *dir, struct dentry *dentry, struct inode **delegated);
int vfs_rmdir(struct inode *dir, struct dentry *dentry);
// The caller holds lock_rename on both parents.
int vfs_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry,
               struct inode **delegated, unsigned int flags);

// Both parents of a rename, in the order that avoids deadlocks: the child
// of one that is an ancestor of the other (the trap), or null.
struct dentry *lock_rename(struct dentry *p1, struct dentry *p2);
void unlock_rename(struct dentry *p1, struct dentry *p2);

// A negative dentry for a new entry, with its parent (in *path) locked and
// write access to the mount held; only LF_REVAL and LF_DIRECTORY of the
// flags count.  Consumes the record.
struct dentry *path_create_at(int dfd, struct filename *name, struct path *path, unsigned int lookup_flags);
struct dentry *kern_path_create(int dfd, const char *pathname, struct path *path, unsigned int lookup_flags);
struct dentry *user_path_create(int dfd, const char __user *pathname, struct path *path, unsigned int lookup_flags);
void done_path_create(struct path *path, struct dentry *dentry);

// The bodies of the calls, also for kernel callers (the name records are consumed).
int mkdir_at(int dfd, struct filename *name, unsigned short mode);
// dev: the internal device number (major << 20 | minor).
int mknod_at(int dfd, struct filename *name, unsigned short mode, u32 dev);
int symlink_at(struct filename *from, int newdfd, struct filename *to);
int link_at(int olddfd, struct filename *old, int newdfd, struct filename *new_name, int flags);
int unlink_at(int dfd, struct filename *name);
int rmdir_at(int dfd, struct filename *name);
int rename_at(int olddfd, struct filename *from, int newdfd, struct filename *to, unsigned int flags);

// ---- times ----------------------------------------------------------------------------------

// Nanosecond values of a time-setting request that are not times.
constexpr long UTIME_NOW = 0x3fffffff;
constexpr long UTIME_OMIT = 0x3ffffffe;
// Sets the access and modification times (null: both now).
int vfs_utimes(const struct path *path, struct sec_nsec64 *times);
int utimes_at(int dfd, struct filename *name, struct sec_nsec64 *times, int flags);

// ---- the kernel's own forms (start-up helpers) ----------------------------------------------

int init_mkdir(const char *pathname, unsigned short mode);
// dev: the internal device number (major << 20 | minor); FIFOs and sockets get 0.
int init_mknod(const char *filename, unsigned short mode, u32 dev);
int init_link(const char *oldname, const char *newname);
int init_symlink(const char *oldname, const char *newname);
int init_unlink(const char *pathname);
int init_rmdir(const char *pathname);
// Without following a final symbolic link.
int init_utimes(const char *filename, struct sec_nsec64 *ts);
// data_page: a 4096-byte page (its last byte is cleared) or null.
int init_mount(const char *dev_name, const char *dir_name, const char *type_page, unsigned long flags,
               void *data_page);
// Moves the mount at from (followed to its top) onto to.
int init_move_mount(const char *from, const char *to);
