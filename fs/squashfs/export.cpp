// squashfs file handles: the export table maps inode number n to the inode
// reference of inode n; handles are the VFS's default (32-bit inode number
// and generation, with the parent's in type 2).
#include "squashfs.h"

#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/exportfs.h"
#include "nolvo/kernel.h"
#include "nolvo/libfs.h"

namespace {

// Turns an inode number from a file handle, or the parent number kept in an inode, into a dentry.
// export_lookup reads the inode's reference through the metadata cache, export_iget opens that
// inode, and the three operations differ only in where their number comes from.
long long export_lookup(struct super_block *sb, unsigned int ino_num) {
  struct squashfs_sb_info *msblk = squashfs_sb(sb);
  // Numbers start at 1; testing 0 first keeps ino_num - 1 from wrapping.
  if (ino_num == 0 || ino_num - 1 >= msblk->inode_count) return -ENOENT;
  unsigned int n = ino_num - 1;
  u64 start = msblk->export_index[n / (SQUASHFS_METADATA_SIZE / 8)];
  // With 8192-byte metadata blocks, inode 1026 has n = 1025: export_index[1], offset 8. n * 8 may
  // wrap at 32 bits without harm to the remainder, as 8192 divides 2^32.
  int offset = (int)((n * 8) % SQUASHFS_METADATA_SIZE);
  s64 ino;
  int err = squashfs_read_meta(sb, &ino, &start, &offset, sizeof(ino));
  // A negative reference would look like an error code to export_iget, so it is refused here.
  if (err < 0 || ino < 0) return -ENOENT;
  return ino;
}

struct dentry *export_iget(struct super_block *sb, unsigned int ino_num) {
  long long ino = export_lookup(sb, ino_num);
  if (ino < 0) return (struct dentry *)ERR_PTR(ino);
  return d_obtain_alias(squashfs_inode_get(sb, (u64)ino, ino_num));
}

struct dentry *squashfs_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type) {
  // Lengths count 32-bit words: two hold number and generation, four add the parent's pair.
  if ((fh_type != FILEID_INO32_GEN && fh_type != FILEID_INO32_GEN_PARENT) || fh_len < 2) return nullptr;
  return export_iget(sb, fid->i32.ino);
}

struct dentry *squashfs_fh_to_parent(struct super_block *sb, struct fid *fid, int fh_len, int fh_type) {
  if (fh_type != FILEID_INO32_GEN_PARENT || fh_len < 4) return nullptr;
  return export_iget(sb, fid->i32.parent_ino);
}

struct dentry *squashfs_get_parent(struct dentry *child) {
  struct inode *inode = child->d_inode;
  return export_iget(inode->i_sb, (unsigned int)squashfs_i(inode)->parent_ino);
}

} // namespace

const struct export_ops squashfs_export_ops = {
    .encode_fh = nullptr,
    .fh_to_dentry = squashfs_fh_to_dentry,
    .fh_to_parent = squashfs_fh_to_parent,
    .get_name = nullptr,
    .get_parent = squashfs_get_parent,
};
