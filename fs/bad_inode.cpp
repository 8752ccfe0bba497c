// Bad inodes: inodes that could not be read keep their place in memory
// until their last reference goes, but every operation on them fails
// with -EIO.
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fs_attr.h"
#include "nolvo/namei.h"

namespace {

// Stubs that return a pointer wrap the error in ERR_PTR, because a plain null would not be seen as
// a failure by a caller testing IS_ERR.
struct dentry *bad_lookup(struct inode *, struct dentry *, unsigned int) { return (struct dentry *)ERR_PTR(-EIO); }
const char *bad_get_link(struct dentry *, struct inode *, struct link_done *) { return (const char *)ERR_PTR(-EIO); }
int bad_permission(struct inode *, int) { return -EIO; }
struct posix_acl *bad_fetch_acl(struct inode *, int) { return (struct posix_acl *)ERR_PTR(-EIO); }
int bad_readlink(struct dentry *, char *, int) { return -EIO; }
int bad_create(struct inode *, struct dentry *, unsigned short, bool) { return -EIO; }
int bad_link(struct dentry *, struct inode *, struct dentry *) { return -EIO; }
int bad_unlink(struct inode *, struct dentry *) { return -EIO; }
int bad_symlink(struct inode *, struct dentry *, const char *) { return -EIO; }
int bad_mkdir(struct inode *, struct dentry *, unsigned short) { return -EIO; }
int bad_rmdir(struct inode *, struct dentry *) { return -EIO; }
int bad_mknod(struct inode *, struct dentry *, unsigned short, u32) { return -EIO; }
int bad_rename(struct inode *, struct dentry *, struct inode *, struct dentry *, unsigned int) { return -EIO; }
int bad_setattr(struct dentry *, struct attr_request *) { return -EIO; }
int bad_getattr(const struct path *, struct stat_record *, u32, unsigned int) { return -EIO; }
ssize_t bad_listxattr(struct dentry *, char *, size_t) { return -EIO; }
int bad_fiemap(struct inode *, struct fiemap_extent_info *, u64, u64) { return -EIO; }
int bad_update_time(struct inode *, struct sec_nsec64 *, int) { return -EIO; }
int bad_atomic_open(struct inode *, struct dentry *, struct file *, unsigned int, unsigned short) { return -EIO; }
int bad_tmpfile(struct inode *, struct dentry *, unsigned short) { return -EIO; }
int bad_store_acl(struct inode *, struct posix_acl *, int) { return -EIO; }

// The address of this table is also the mark of a bad inode, which is_bad_inode compares against,
// so it must not be used for an inode in any other state.
const struct inode_ops bad_inode_ops = {
    .lookup = bad_lookup,
    .get_link = bad_get_link,
    .permission = bad_permission,
    .fetch_acl = bad_fetch_acl,
    .readlink = bad_readlink,
    .create = bad_create,
    .link = bad_link,
    .unlink = bad_unlink,
    .symlink = bad_symlink,
    .mkdir = bad_mkdir,
    .rmdir = bad_rmdir,
    .mknod = bad_mknod,
    .rename = bad_rename,
    .setattr = bad_setattr,
    .getattr = bad_getattr,
    .listxattr = bad_listxattr,
    .fiemap = bad_fiemap,
    .update_time = bad_update_time,
    .atomic_open = bad_atomic_open,
    .tmpfile = bad_tmpfile,
    .store_acl = bad_store_acl,
};

// Failing at open means no file gets as far as reading or writing, so the table needs no other
// operation.
int bad_file_open(struct inode *, struct file *) { return -EIO; }

const struct file_ops bad_file_ops = {.open = bad_file_open};

} // namespace

// Unhashing comes first, so that a later lookup by number does not find this inode and can try a
// fresh read.
void make_bad_inode(struct inode *inode) {
  remove_inode_hash(inode);
  // The mode may never have been read, so it is set to a plain regular file with no permission
  // bits.
  inode->i_mode = S_IFREG;
  inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
  inode->i_op = &bad_inode_ops;
  // The operation table covers only the listing of extended attributes, so the flag is cleared as
  // well.
  inode->i_opflags &= ~IOPF_XATTR;
  inode->i_fop = &bad_file_ops;
}

// The test looks at the operation table alone; mode and flags play no part.
bool is_bad_inode(const struct inode *inode) { return inode->i_op == &bad_inode_ops; }

// The inode must be made bad before it is unlocked, because tasks waiting for it to be read wake
// at the unlock and must already find the failing operations. The final iput consumes the caller's
// reference and may free the inode, so the caller must not touch it afterwards.
void iget_failed(struct inode *inode) {
  make_bad_inode(inode);
  unlock_new_inode(inode);
  iput(inode);
}
