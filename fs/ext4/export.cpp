// File handles of ext4: a handle names an inode by number and generation,
// and a handle whose inode was freed and reused (another generation) is
// stale.
#include "ext4.h"
#include "ext4_dir.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/exportfs.h"
#include "nolvo/libfs.h"

struct inode *ext4_nfs_get_inode(struct super_block *sb, u64 ino, u32 generation) {
  // Numbers the inode cache cannot hold are stale, not truncated onto another inode.
  if (ino > 0xffffffffull) return (struct inode *)ERR_PTR(-ESTALE);
  struct inode *inode = __ext4_iget(sb, (unsigned long)ino, EXT4_IGET_HANDLE, "ext4_nfs_get_inode", __LINE__);
  if (IS_ERR(inode)) return inode;
  if (generation && inode->i_generation != generation) {
    iput(inode);
    return (struct inode *)ERR_PTR(-ESTALE);
  }
  return inode;
}

namespace {

struct dentry *ext4_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type) {
  return generic_fh_to_dentry(sb, fid, fh_len, fh_type, ext4_nfs_get_inode);
}

struct dentry *ext4_fh_to_parent(struct super_block *sb, struct fid *fid, int fh_len, int fh_type) {
  return generic_fh_to_parent(sb, fid, fh_len, fh_type, ext4_nfs_get_inode);
}

}  // namespace

const struct export_ops ext4_export_ops = {
    .encode_fh = nullptr,
    .fh_to_dentry = ext4_fh_to_dentry,
    .fh_to_parent = ext4_fh_to_parent,
    .get_name = nullptr,
    .get_parent = ext4_get_parent,
};
