// squashfs inodes: an inode reference (the position of its metadata block
// relative to the inode table, and the offset inside it) turned into a VFS
// inode of the right type with its operations, owner and group from the id
// table, and the places where its data, listing or link text start.
#include "squashfs.h"

#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fs_attr.h"
#include "nolvo/kernel.h"
#include "nolvo/namei.h"
#include "nolvo/printk.h"
#include "nolvo/read_write.h"
#include "nolvo/stat.h"

namespace {

// A non-negative result from the metadata reader becomes 0, so callers can test for failure with a
// plain if (err). Both block and offset are passed by address and move past the bytes read, which
// lets the next read carry on from there.
int read_record(struct super_block *sb, void *rec, u64 *block, int *offset, int length) {
  int err = squashfs_read_meta(sb, rec, block, offset, length);
  return err < 0 ? err : 0;
}

} // namespace

// Reads the record twice: first the 16-byte base header, to learn the type, then the full record
// of that type from the same position. Returns 0 or a negative error. On an error the inode may
// already be partly filled, so the caller has to discard it, as squashfs_inode_get does with
// iget_failed.
int squashfs_inode_load(struct inode *inode, u64 ino_ref) {
  struct super_block *sb = inode->i_sb;
  struct squashfs_sb_info *msblk = squashfs_sb(sb);
  struct squashfs_incore_inode *sqi = squashfs_i(inode);
  // The low 16 bits of the reference are the offset inside the uncompressed block and the rest is
  // the block position. With 0x12340056 and a table at 0x60, block becomes 0x1234 + 0x60 = 0x1294
  // and offset 0x56.
  u64 block = (ino_ref >> 16) + msblk->inode_table_start;
  int offset = (int)(ino_ref & 0xFFFF);
  union squashfs_inode_record rec;
  unsigned int uid, gid;
  int err = read_record(sb, &rec.base, &block, &offset, sizeof(rec.base));
  if (err) goto failed_read;
  // The record holds indexes into the id table, not ids, so both are looked up. A failed lookup
  // returns directly and does not log the unreadable inode message, because the record itself was
  // read.
  err = squashfs_id_get(sb, rec.base.uid_index, &uid);
  if (err) return err;
  err = squashfs_id_get(sb, rec.base.gid_index, &gid);
  if (err) return err;
  inode->i_uid = uid;
  inode->i_gid = gid;
  inode->i_ino = rec.base.inode_number;
  // The record stores one time in whole seconds, so it serves for all three timestamps and the
  // nanoseconds are 0.
  inode->i_mtime.tv_sec = inode->i_atime.tv_sec = inode->i_ctime.tv_sec = rec.base.mtime;
  inode->i_mtime.tv_nsec = inode->i_atime.tv_nsec = inode->i_ctime.tv_nsec = 0;
  // Only the permission bits come from the record: its type decides the
  // file type, and stray type bits could not make the two disagree.
  inode->i_mode = rec.base.mode & 07777;
  // Devices, fifos and sockets never set a size below and keep this 0.
  inode->i_size = 0;

  // The first read moved the cursor past the base header. Every full record starts with that
  // header again, so the cursor has to go back to the start of the record.
  block = (ino_ref >> 16) + msblk->inode_table_start;
  offset = (int)(ino_ref & 0xFFFF);
  switch (rec.base.inode_type) {
    case SQUASHFS_REG_TYPE:
    // The braces keep the initialised locals in their own scope, since C++ does not allow a jump
    // to a later case label past such a declaration.
    case SQUASHFS_LREG_TYPE: {
      bool extended = rec.base.inode_type == SQUASHFS_LREG_TYPE;
      u32 fragment, frag_offset;
      u64 start;
      err = read_record(sb, &rec, &block, &offset, extended ? sizeof(rec.lreg) : sizeof(rec.reg));
      if (err) goto failed_read;
      if (extended) {
        fragment = rec.lreg.fragment;
        frag_offset = rec.lreg.fragment_offset;
        start = rec.lreg.start_block;
        set_nlink(inode, rec.lreg.nlink);
        inode->i_size = (loff_t)rec.lreg.file_size;
        // Holes take no space, so they are subtracted before rounding up to 512-byte sectors. A
        // size of 10000 with 4096 hole bytes gives (5904 + 511) >> 9 = 12.
        inode->i_blocks = ((u64)rec.lreg.file_size - rec.lreg.hole_bytes + 511) >> 9;
      } else {
        fragment = rec.reg.fragment;
        frag_offset = rec.reg.fragment_offset;
        start = rec.reg.start_block;
        // The short record has no link count field, so a file stored this way has exactly one
        // link.
        set_nlink(inode, 1);
        inode->i_size = rec.reg.file_size;
        // Rounds up to 512-byte sectors. The signed type makes an empty file work: (-1 >> 9) + 1
        // is 0, while 512 bytes give 1 and 513 give 2.
        inode->i_blocks = (u64)((((s64)inode->i_size - 1) >> 9) + 1);
      }
      // Without a fragment all three fields are still set, so that readers can test fragment_block
      // against SQUASHFS_INVALID_BLK.
      if (fragment == SQUASHFS_INVALID_FRAG) {
        sqi->fragment_block = SQUASHFS_INVALID_BLK;
        sqi->fragment_size = 0;
        sqi->fragment_offset = 0;
      } else {
        u64 frag_block;
        // The result is either a negative error or the fragment's length word, so the sign has to
        // be tested before it is stored.
        int frag_size = squashfs_fragment_locate(sb, fragment, &frag_block);
        if (frag_size < 0) return frag_size;
        sqi->fragment_block = frag_block;
        sqi->fragment_size = frag_size;
        sqi->fragment_offset = (int)frag_offset;
      }
      inode->i_mode |= S_IFREG;
      inode->i_fop = &generic_ro_fops;
      inode->i_mapping->aops = &squashfs_aops;
      sqi->start_block = start;
      // After the read the cursor stands just behind the record, where the file's block list
      // begins.
      sqi->block_list_block = block;
      sqi->meta_offset = offset;
      break;
    }
    case SQUASHFS_DIR_TYPE:
      err = read_record(sb, &rec, &block, &offset, sizeof(rec.dir));
      if (err) goto failed_read;
      set_nlink(inode, rec.dir.nlink);
      inode->i_size = rec.dir.file_size;
      sqi->start_block = rec.dir.start_block;
      sqi->meta_offset = rec.dir.offset;
      // A short directory record has no index, so the count is 0 and index_start and index_offset
      // stay unset. The count must be checked before either is used.
      sqi->index_count = 0;
      sqi->parent_ino = (int)rec.dir.parent_inode;
      goto dir_common;
    case SQUASHFS_LDIR_TYPE:
      err = read_record(sb, &rec, &block, &offset, sizeof(rec.ldir));
      if (err) goto failed_read;
      set_nlink(inode, rec.ldir.nlink);
      inode->i_size = rec.ldir.file_size;
      sqi->start_block = rec.ldir.start_block;
      sqi->meta_offset = rec.ldir.offset;
      // The directory index follows the long record directly, so its position is where the cursor
      // stands now.
      sqi->index_start = block;
      sqi->index_offset = offset;
      sqi->index_count = rec.ldir.index_count;
      sqi->parent_ino = (int)rec.ldir.parent_inode;
    dir_common:
      inode->i_op = &squashfs_dir_inode_ops;
      inode->i_fop = &squashfs_dir_ops;
      inode->i_mode |= S_IFDIR;
      break;
    case SQUASHFS_SYMLINK_TYPE:
    case SQUASHFS_LSYMLINK_TYPE:
      err = read_record(sb, &rec, &block, &offset, sizeof(rec.symlink));
      if (err) goto failed_read;
      set_nlink(inode, rec.symlink.nlink);
      inode->i_size = rec.symlink.symlink_size;
      inode->i_op = &squashfs_symlink_inode_ops;
      inode_nohighmem(inode);
      inode->i_mapping->aops = &squashfs_symlink_aops;
      inode->i_mode |= S_IFLNK;
      // The link text follows the fixed part of the record. Its position has to be saved here,
      // before the reads for the long form move the cursor on.
      sqi->start_block = block;
      sqi->meta_offset = offset;
      if (rec.base.inode_type == SQUASHFS_LSYMLINK_TYPE) {
        u32 xattr;
        err = squashfs_read_meta(sb, nullptr, &block, &offset, (int)rec.symlink.symlink_size);
        if (err < 0) goto failed_read;
        err = read_record(sb, &xattr, &block, &offset, sizeof(xattr));
        if (err) goto failed_read;
      }
      break;
    case SQUASHFS_BLKDEV_TYPE:
    case SQUASHFS_CHRDEV_TYPE:
    case SQUASHFS_LBLKDEV_TYPE:
    case SQUASHFS_LCHRDEV_TYPE: {
      // Works because the long device types are 11 and 12 and the short ones 4 and 5. Renumbering
      // the enum would break this test.
      bool extended = rec.base.inode_type >= SQUASHFS_LBLKDEV_TYPE;
      err = read_record(sb, &rec, &block, &offset, extended ? sizeof(rec.ldev) : sizeof(rec.dev));
      if (err) goto failed_read;
      u16 type = rec.base.inode_type;
      inode->i_mode |= (type == SQUASHFS_BLKDEV_TYPE || type == SQUASHFS_LBLKDEV_TYPE) ? S_IFBLK : S_IFCHR;
      // The long record only appends a field, so nlink and rdev lie at the same offsets in both
      // forms and rec.dev serves for either.
      set_nlink(inode, rec.dev.nlink);
      // The mode passed here needs its S_IFBLK or S_IFCHR bit, so the line that adds it has to
      // come first.
      init_special_inode(inode, inode->i_mode, new_decode_dev(rec.dev.rdev));
      break;
    }
    case SQUASHFS_FIFO_TYPE:
    case SQUASHFS_SOCKET_TYPE:
    case SQUASHFS_LFIFO_TYPE:
    case SQUASHFS_LSOCKET_TYPE: {
      bool extended = rec.base.inode_type >= SQUASHFS_LFIFO_TYPE;
      err = read_record(sb, &rec, &block, &offset, extended ? sizeof(rec.lipc) : sizeof(rec.ipc));
      if (err) goto failed_read;
      u16 type = rec.base.inode_type;
      inode->i_mode |= (type == SQUASHFS_FIFO_TYPE || type == SQUASHFS_LFIFO_TYPE) ? S_IFIFO : S_IFSOCK;
      set_nlink(inode, rec.ipc.nlink);
      init_special_inode(inode, inode->i_mode, 0);
      break;
    }
    default:
      pr_err("SQUASHFS error: Unknown inode type %d in squashfs_iget!\n", rec.base.inode_type);
      return -EINVAL;
  }
  return 0;

failed_read:
  pr_err("SQUASHFS error: Unable to read inode 0x%llx\n", ino_ref);
  return err;
}

// Returns an inode or an ERR_PTR value, never null. An inode already in the cache is returned as
// it is and ino_ref is not used. Only a new one, which comes back locked, is filled and then
// unlocked.
struct inode *squashfs_inode_get(struct super_block *sb, u64 ino_ref, unsigned int ino_number) {
  struct inode *inode = iget_locked(sb, ino_number);
  if (!inode) return (struct inode *)ERR_PTR(-ENOMEM);
  if (!(inode->i_state & ISTATE_NEW)) return inode;
  int err = squashfs_inode_load(inode, ino_ref);
  if (err) {
    iget_failed(inode);
    return (struct inode *)ERR_PTR(err);
  }
  unlock_new_inode(inode);
  return inode;
}
