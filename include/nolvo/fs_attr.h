// Attribute changes: every change of an inode's owner, group, mode, size
// or times goes through notify_change; filesystems check a request with
// setattr_prepare and store it with setattr_copy.  Inodes that could not be
// read become bad inodes, whose every operation fails with -EIO.
#pragma once

#include "nolvo/time.h"
#include "nolvo/types.h"

struct dentry;
struct file;
struct inode;

// Which parts of a request are set (`valid`).
enum : unsigned int {
  AR_MODE = 0x1,
  AR_UID = 0x2,
  AR_GID = 0x4,
  AR_SIZE = 0x8,
  AR_ATIME = 0x10,
  AR_MTIME = 0x20,
  AR_CTIME = 0x40,
  AR_ATIME_SET = 0x80,    // the access time is given (else the current time)
  AR_MTIME_SET = 0x100,   // the modification time is given (else the current time)
  AR_FORCE = 0x200,       // no ownership or permission checks (internal callers)
  AR_KILL_SUID = 0x800,
  AR_KILL_SGID = 0x1000,
  AR_FILE = 0x2000,       // `file` is valid
  AR_KILL_PRIV = 0x4000,  // remove the file-capability attribute
  AR_OPEN = 0x8000,       // a truncation at open
  AR_TIMES_SET = 0x10000, // the caller gave explicit times
  AR_TOUCH = 0x20000,     // times set to now by the time-setting calls
};

struct attr_request {
  unsigned int valid;  // AR_*
  u16 mode;            // type bits kept from the inode by the callers
  u32 uid, gid;
  s64 size;
  struct sec_nsec64 atime, mtime, ctime;
  struct file *file;
};

// The caller holds the inode lock.  `delegated` (or null) receives the
// inode whose delegation must be broken before a retry (-EWOULDBLOCK).
int notify_change(struct dentry *dentry, struct attr_request *attr, struct inode **delegated);
int setattr_prepare(struct dentry *dentry, struct attr_request *attr);
void setattr_copy(struct inode *inode, const struct attr_request *attr);
int inode_newsize_ok(const struct inode *inode, s64 size);

void make_bad_inode(struct inode *inode);
bool is_bad_inode(const struct inode *inode);
// For an inode in the new state whose reading failed.
void iget_failed(struct inode *inode);

// The attribute change of the simple filesystems: prepare, size, copy, dirty.
int simple_setattr(struct dentry *dentry, struct attr_request *attr);
