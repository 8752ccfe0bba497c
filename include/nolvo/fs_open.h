// Opening files by name and on found inodes: the request an open walk
// consumes, the walk that looks the last component up or creates it and
// opens it, the step that turns an allocated file into an open one, and
// truncation at open.
#pragma once

#include "nolvo/types.h"

struct cred;
struct dentry;
struct file;
struct filename;
struct inode;
struct mount;
struct path;

// Built from the open calls' flags, consumed by the open walk.
struct open_request {
  unsigned int open_flag;     // as stored in f_flags
  u16 mode;                   // of a file to create (with the regular-file type), else 0
  unsigned int acc_mode;      // AM_* to check
  unsigned int intent;        // LF_OPEN, LF_CREATE, LF_EXCL
  unsigned int lookup_flags;  // LF_*
};

// The filesystem's answer that an open raced with a change: the walk repeats.
#define EOPENSTALE 518

// The open walk from a directory descriptor; the record is not consumed.
struct file *open_by_name_at(int dfd, struct filename *name, const struct open_request *req);
// The same from a given root (start descriptor -1).
struct file *open_by_name_under_root(struct dentry *root, struct mount *mnt, const char *name,
                                     const struct open_request *req);
// An unnamed child of a directory for a temporary file: the new dentry or an error.
struct dentry *vfs_tmpfile(struct dentry *dentry, u16 mode, unsigned int open_flag);

// Opens an allocated file on the inode (its f_path set): 0 or an error,
// after which the file holds nothing.
int file_open_on_inode(struct file *file, struct inode *inode, int (*open)(struct inode *, struct file *));
int open_on_path(const struct path *path, struct file *file);
// For a filesystem's atomic_open: open the file on dentry / leave opening to the walk.
int finish_open(struct file *file, struct dentry *dentry, int (*open)(struct inode *, struct file *));
int finish_no_open(struct file *file, struct dentry *dentry);
struct file *dentry_open(const struct path *path, unsigned int flags, const struct cred *cred);
// Size (and time bits AR_*), with set-id removal, under the inode lock.
int truncate_dentry_to_size(struct dentry *dentry, s64 length, unsigned int time_attrs, struct file *file);
