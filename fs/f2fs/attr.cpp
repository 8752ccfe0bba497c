// f2fs attribute changes: owner, group, mode, times and size of an inode, with the size change
// converting inline data that no longer fits and freeing the blocks beyond a smaller size.
#include "dir.h"
#include "nolvo/dcache.h"
#include "nolvo/errno.h"
#include "nolvo/fs_attr.h"
#include "nolvo/pagemap.h"
#include "nolvo/posix_acl.h"
#include "nolvo/stat.h"

namespace {

constexpr u8 FADVISE_VERITY_BIT = 0x40;

// Bytes a file may keep inline: the inline area less the block-0 slot.
u64 inline_capacity(struct inode *inode) {
  const f2fs_mem_inode *fi = F2FS_I(inode);
  const s64 words = 922 - (s64)fi->i_inline_xattr_size - (s64)(fi->i_extra_isize / 4);
  return words > 0 ? 4 * (u64)words : 0;
}

}  // namespace

int f2fs_inode_setattr(struct dentry *dentry, struct attr_request *attr) {
  struct inode *inode = dentry->d_inode;
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  f2fs_mem_inode *fi = F2FS_I(inode);
  if (f2fs_checkpoint_error(fs)) return -EIO;
  if (inode->i_flags & IF_IMMUTABLE) return -EPERM;
  if ((inode->i_flags & IF_APPEND) && (attr->valid & (AR_MODE | AR_UID | AR_GID | AR_TIMES_SET))) return -EPERM;
  const bool size_change = (attr->valid & AR_SIZE) && S_ISREG(inode->i_mode);
  if (size_change && f2fs_inode_has_state(inode, FI_COMPRESSED_FILE)) return -EOPNOTSUPP;
  int err = setattr_prepare(dentry, attr);
  if (err) return err;
  // No encryption or verity engine: an encrypted inode keeps its size, a verity one every attribute.
  if (((attr->valid & AR_SIZE) && f2fs_inode_encrypted(inode)) || (fi->advise & FADVISE_VERITY_BIT))
    return -EOPNOTSUPP;
  if (((attr->valid & AR_UID) && attr->uid != inode->i_uid) || ((attr->valid & AR_GID) && attr->gid != inode->i_gid)) {
    down_read(&fs->cp_rwsem);
    if (attr->valid & AR_UID) inode->i_uid = attr->uid;
    if (attr->valid & AR_GID) inode->i_gid = attr->gid;
    f2fs_note_inode_dirty(inode, true);
    up_read(&fs->cp_rwsem);
  }
  if (attr->valid & AR_SIZE) {
    const loff_t old_size = i_size_read(inode);
    if ((u64)attr->size > inline_capacity(inode)) {
      err = f2fs_convert_inline_to_blocks(inode);
      if (err) return err;
    }
    down_write(&fi->i_gc_rwsem[1]);
    down_write(&fi->i_mmap_sem);
    truncate_setsize(inode, attr->size);
    if (attr->size <= old_size) err = f2fs_truncate_to_size(inode);
    up_write(&fi->i_mmap_sem);
    up_write(&fi->i_gc_rwsem[1]);
    if (err) return err;
    spin_lock(&fi->size_lock);
    inode->i_mtime = inode->i_ctime = current_time(inode);
    fi->durable_size = i_size_read(inode);
    spin_unlock(&fi->size_lock);
  }
  // Owner and group are stored above already.
  struct attr_request rest = *attr;
  rest.valid &= ~(AR_UID | AR_GID);
  setattr_copy(inode, &rest);
  if ((attr->valid & AR_MODE) && inode->i_op->store_acl) err = posix_acl_chmod(inode, inode->i_mode);
  f2fs_note_inode_dirty(inode, true);
  f2fs_balance_free_space(fs, true);
  return err;
}
