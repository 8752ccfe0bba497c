// ext4 inodes: where a record lies in the inode tables, its checksum, and
// reading it into the inode cache with every consistency check in order.
#include "ext4.h"
#include "inline.h"
#include "xattr.h"
#include "ext4_dir.h"

#include "nolvo/bio.h"
#include "nolvo/blkdev.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fs_attr.h"
#include "nolvo/kdev_t.h"
#include "nolvo/kernel.h"
#include "nolvo/libfs.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/user_namespace.h"
#include "nolvo/dump_stack.h"
#include "nolvo/pagemap.h"
#include "nolvo/writeback.h"

// Declared ahead because ext4_pick_operations needs the table, which is defined at the end with
// its functions. The extern is also what gives the const object external linkage; without it C++
// would make it local.
extern const struct inode_ops ext4_encrypted_symlink_inode_ops;

namespace {

const struct inode_ops ext4_special_inode_ops = {
    .setattr = ext4_setattr, .getattr = ext4_getattr_common, .listxattr = ext4_xattr_list_names};
// simple_get_link hands out inode->i_link, so this table may be used only where
// ext4_pick_operations has set that pointer to the text in the inode.
const struct inode_ops ext4_fast_symlink_inode_ops = {.get_link = simple_get_link,
                                                      .setattr = ext4_setattr,
                                                      .getattr = ext4_getattr_common,
                                                      .listxattr = ext4_xattr_list_names};

constexpr unsigned int EXTRA_FIELD_END(unsigned int offset, unsigned int width) { return offset + width; }

// Whether a field of the extra part exists in this record.
bool fits_in_inode(const struct ext4_incore_inode *ei, unsigned int offset, unsigned int width) {
  return EXTRA_FIELD_END(offset, width) <= EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize;
}
#define EXT4_FITS(ei, field)                                                                      \
  fits_in_inode(ei, __builtin_offsetof(struct ext4_disk_inode, field), \
                sizeof(((struct ext4_disk_inode *)nullptr)->field))

// The low two bits of the extra word extend the seconds, the upper 30 hold nanoseconds. With
// seconds 0x80000000 and epoch bits 1 the result is -2147483648 + 4294967296 = 2147483648. Without
// the extra word the value stays a signed 32-bit count.
struct sec_nsec64 decode_time(u32 seconds, u32 extra, bool has_extra) {
  struct sec_nsec64 t;
  t.tv_sec = (s32)seconds;
  t.tv_nsec = 0;
  if (has_extra) {
    t.tv_sec += (s64)(extra & 3) << 32;
    t.tv_nsec = (s32)(extra >> 2);
  }
  return t;
}

// Whether the cached inode bitmap of `group` shows every inode of the
// table block holding index `index` free but `index` itself; a bitmap not
// in the cache (or not up to date) proves nothing.
bool others_in_block_free(struct super_block *sb, u32 group, const struct ext4_disk_group_desc *gd, u32 index) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct buffer_head *bitmap = sb_find_get_block(sb, ext4_gd_inode_bitmap_location(sb, gd));
  if (!bitmap) return false;
  // Both bits are needed: the buffer must have been read, and the bitmap must have been set up. If
  // either is missing the answer is false, and the caller reads the block from disk, which is
  // always correct.
  bool free = buffer_uptodate(bitmap) && test_bit(BH_BITMAP_UPTODATE, &bitmap->b_state);
  // The range is the inodes that share one table block, cut at the end of the group. Index 37 with
  // 16 inodes per block gives 32 to 47.
  const u32 first = index - index % sbi->s_inodes_per_block;
  const u32 end = min(first + sbi->s_inodes_per_block, sbi->s_inodes_per_group);
  const unsigned long *bits = (const unsigned long *)bitmap->b_bytes;
  for (u32 i = first; free && i < end; i++)
    if (i != index && test_bit(i, bits)) free = false;
  brelse(bitmap);
  return free;
}

// Locates the table block of inode `ino` and makes it up to date: from
// the cache, as zeroes when `in_mem` says the inode is wholly in memory and
// the cached bitmap shows the block's other inodes free, or read with the
// blocks around it read ahead.  `failed_block` names the block that could
// not be read.
int locate_inode(struct super_block *sb, unsigned long ino, struct ext4_inode_loc *loc, bool in_mem,
                 u64 *failed_block) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  // Refused before any division: the rest relies on a number that lies inside the inode tables,
  // and numbers count from 1.
  if (ino < 2 || ino > sbi->s_disk_super->s_inode_count) return -EFSCORRUPTED;
  u32 group = (u32)((ino - 1) / sbi->s_inodes_per_group);
  struct ext4_disk_group_desc *gd = ext4_get_group_desc(sb, group, nullptr);
  if (!gd) return -EIO;
  // With 8192 inodes per group and 16 records of 256 bytes per block, inode 8195 is index 2 of
  // group 1: the first block of that table, at byte offset 512.
  u32 index = (u32)((ino - 1) % sbi->s_inodes_per_group);
  u64 table = ext4_gd_inode_table_location(sb, gd);
  u64 block = table + index / sbi->s_inodes_per_block;
  loc->group = group;
  loc->offset = (index % sbi->s_inodes_per_block) * sbi->s_inode_size;
  struct buffer_head *bh = sb_getblk(sb, block);
  if (!bh) return -ENOMEM;
  // After a failed write the buffer still holds newer contents than the disk. Marking it up to
  // date keeps them; reading the block again would replace them with the old record.
  if (!buffer_uptodate(bh) && buffer_write_io_error(bh)) set_buffer_uptodate(bh);
  if (!buffer_uptodate(bh)) {
    lock_buffer(bh);
    // Someone else may have read the block while this thread waited for the lock, so the state is
    // tested again under it.
    if (buffer_uptodate(bh)) {
      unlock_buffer(bh);
    } else if (in_mem && others_in_block_free(sb, group, gd, index)) {
      // Nothing on disk in this block is needed: the caller writes the
      // whole record from memory and every other record is free.
      memset(bh->b_bytes, 0, bh->b_size);
      set_buffer_uptodate(bh);
      unlock_buffer(bh);
    } else {
      struct task_plug plug;
      blk_start_plug(&plug);
      if (sbi->s_inode_readahead_blocks) {
        u32 ra = sbi->s_inode_readahead_blocks;
        // Rounds down to a multiple of the window, which works only if the window is a power of
        // two. With 32 blocks, block 1045 gives a start of 1024, raised to the table's first block
        // if that is later.
        u64 start = block & ~(u64)(ra - 1);
        if (start < table) start = table;
        u64 end = start + ra;
        u32 used = sbi->s_inodes_per_group;
        // Records at the end of the table that were never used hold nothing worth reading, so with
        // group checksums the window stops near the last used one.
        if (ext4_has_group_desc_csum(sb)) used -= ext4_gd_itable_unused(sb, gd);
        u64 cap = table + used / sbi->s_inodes_per_block;
        if (end > cap) end = cap;
        for (u64 b = start; b <= end; b++)
          if (b != block) ext4_sb_readahead_unmovable(sb, b);
      }
      bh->b_done = end_buffer_read_sync;
      // The completion handler drops one reference, so an extra one is taken for it; without that
      // the caller's own reference would be gone when the read ends.
      get_bh(bh);
      submit_bh(REQ_OP_READ, REQ_META_IO | REQ_PRIO_IO, bh);
      // Held-back requests are released before the wait. Waiting with the plug still in place
      // could delay the very read being waited for.
      blk_finish_plug(&plug);
      wait_on_buffer(bh);
      if (!buffer_uptodate(bh)) {
        *failed_block = block;
        brelse(bh);
        return -EIO;
      }
    }
  }
  // Set only on success: after an error loc->bh is as the caller left it and there is no reference
  // to drop.
  loc->bh = bh;
  return 0;
}

}  // namespace

// Decides whether the text lies in the 60-byte block area. No blocks may be in use other than the
// attribute block, which is counted in 512-byte sectors: a 4096-byte block with one-block clusters
// counts 8, so i_blocks of 8 with an attribute block is still a link kept in the inode. Links
// stored as inline data are excluded.
bool ext4_symlink_is_in_inode(struct inode *inode) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  u64 ea_blocks = ei->i_xattr_block ? (u64)inode->i_sb->s_blocksize >> 9 << EXT4_SB(inode->i_sb)->s_cluster_bits : 0;
  return (ei->i_flags & EXT4_EA_INODE_FL) ? inode->i_size && inode->i_size < 60
                                         : !(ei->i_flags & EXT4_INLINE_DATA_FL) && inode->i_blocks == ea_blocks;
}

// Installs the operation tables by file type. It reads the mode, flags, size and block count, and
// for a link in the inode also the block area, so all of these must be filled in before the call.
void ext4_pick_operations(struct inode *inode) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  if (S_ISREG(inode->i_mode)) {
    ext4_set_file_operations(inode);
  } else if (S_ISDIR(inode->i_mode)) {
    inode->i_op = &ext4_dir_inode_ops;
    inode->i_fop = &ext4_dir_file_ops;
  } else if (S_ISLNK(inode->i_mode)) {
    if (ei->i_flags & EXT4_ENCRYPT_FL) {
      inode->i_op = &ext4_encrypted_symlink_inode_ops;
      // Only an encrypted link kept in blocks needs a mapping that can be read, which
      // ext4_encrypted_link_get uses.
      if (!ext4_symlink_is_in_inode(inode)) {
        inode_nohighmem(inode);
        inode->i_mapping->aops = ext4_pick_address_space_ops(inode);
      }
    } else if (ext4_symlink_is_in_inode(inode)) {
      inode->i_op = &ext4_fast_symlink_inode_ops;
      char *text = (char *)ei->i_block_area;
      // The terminator goes at the size but never past index 59, the last byte of the area, so a
      // damaged size cannot push the write outside it.
      loff_t end = inode->i_size < 59 ? inode->i_size : 59;
      text[end] = 0;
      inode->i_link = text;
    } else {
      ext4_set_block_symlink_operations(inode);
    }
  } else {
    inode->i_op = &ext4_special_inode_ops;
  }
}


// Inode numbers start at 1, hence the subtraction: with 8192 inodes per group, inode 8192 is still
// in group 0 and 8193 opens group 1.
u32 ext4_inode_block_group(const struct super_block *sb, unsigned long ino) {
  return (u32)((ino - 1) / EXT4_SB(sb)->s_inodes_per_group);
}

// Runs over the whole record, in-body attributes included, counting the checksum fields as zero,
// so the result does not depend on what they hold at the time. Both i_checksum_seed and
// i_extra_isize must be set before the call, since they change the result.
u32 ext4_inode_csum(struct inode *inode, const struct ext4_disk_inode *raw) {
  struct ext4_fs_info *sbi = EXT4_SB(inode->i_sb);
  struct ext4_incore_inode *ei = EXT4_I(inode);
  const u8 *bytes = (const u8 *)raw;
  const u16 zero = 0;
  constexpr unsigned int lo_at = __builtin_offsetof(struct ext4_disk_inode, i_checksum_low);
  constexpr unsigned int hi_at = __builtin_offsetof(struct ext4_disk_inode, i_checksum_high);
  u32 crc = ext4_chksum(sbi, ei->i_checksum_seed, bytes, lo_at);
  crc = ext4_chksum(sbi, crc, &zero, 2);
  crc = ext4_chksum(sbi, crc, bytes + lo_at + 2, EXT4_GOOD_OLD_INODE_SIZE - lo_at - 2);
  if (sbi->s_inode_size > EXT4_GOOD_OLD_INODE_SIZE) {
    unsigned int offset = hi_at;
    crc = ext4_chksum(sbi, crc, bytes + EXT4_GOOD_OLD_INODE_SIZE, offset - EXT4_GOOD_OLD_INODE_SIZE);
    // If the extra part is too short for the high half, the two bytes at that place are ordinary
    // record contents and are summed as they stand, by the call that follows.
    if (EXT4_FITS(ei, i_checksum_high)) {
      crc = ext4_chksum(sbi, crc, &zero, 2);
      offset += 2;
    }
    crc = ext4_chksum(sbi, crc, bytes + offset, sbi->s_inode_size - offset);
  }
  return crc;
}

namespace {

bool inode_csum_ok(struct inode *inode, const struct ext4_disk_inode *raw) {
  struct super_block *sb = inode->i_sb;
  // Mirrors the condition under which the writers store a checksum. Testing a record that was
  // written without one would refuse good inodes.
  if (EXT4_SB(sb)->s_disk_super->s_creator_os != 0 || !ext4_has_metadata_csum(sb)) return true;
  u32 stored = raw->i_checksum_low;
  u32 computed = ext4_inode_csum(inode, raw);
  // With room for only the low half on disk, the computed value is cut to 16 bits before the
  // comparison; comparing all 32 would almost never match.
  if (EXT4_SB(sb)->s_inode_size > EXT4_GOOD_OLD_INODE_SIZE && EXT4_FITS(EXT4_I(inode), i_checksum_high))
    stored |= (u32)raw->i_checksum_high << 16;
  else
    computed &= 0xFFFF;
  return stored == computed;
}

}  // namespace

// Always works from the real contents of the table block, for callers that need bytes found only
// in the record, such as inline data. Only -EIO is reported here; other errors go back to the
// caller silently. On success the caller owns the reference in loc->bh.
int __ext4_get_inode_loc_noinmem(struct inode *inode, struct ext4_inode_loc *loc) {
  u64 failed = 0;
  int err = locate_inode(inode->i_sb, inode->i_ino, loc, false, &failed);
  if (err == -EIO)
    ext4_report_inode_error(inode, "__ext4_get_inode_loc_noinmem", __LINE__, failed, EIO,
                            "unable to read itable block");
  return err;
}

// For callers about to write the whole record. It may hand back a zeroed block without any disk
// read, so the old contents of the record must not be relied on unless EXT4_STATE_XATTR is set.
int ext4_get_inode_loc(struct inode *inode, struct ext4_inode_loc *loc) {
  u64 failed = 0;
  // An inode without in-body attributes is wholly in memory: its record is written from there.
  int err = locate_inode(inode->i_sb, inode->i_ino, loc, !(EXT4_I(inode)->i_state_bits & EXT4_STATE_XATTR), &failed);
  if (err == -EIO)
    ext4_report_inode_error(inode, "ext4_get_inode_loc", __LINE__, failed, EIO, "unable to read itable block");
  return err;
}

// Takes a bare number, for use where there is no inode in memory. Errors are returned without
// being reported.
int ext4_get_inode_loc_raw(struct super_block *sb, unsigned long ino, struct ext4_inode_loc *loc) {
  u64 failed = 0;
  return locate_inode(sb, ino, loc, false, &failed);
}

void ext4_sync_vfs_flags(struct inode *inode) {
  u32 flags = EXT4_I(inode)->i_flags;
  unsigned int vfs = 0;
  if (flags & EXT4_SYNC_FL) vfs |= IF_SYNC;
  if (flags & EXT4_APPEND_FL) vfs |= IF_APPEND;
  if (flags & EXT4_IMMUTABLE_FL) vfs |= IF_IMMUTABLE;
  if (flags & EXT4_NOATIME_FL) vfs |= IF_NOATIME;
  if (flags & EXT4_DIRSYNC_FL) vfs |= IF_DIRSYNC;
  // Only the bits under the mask are replaced, so VFS flags with no counterpart on disk keep their
  // value, and a flag cleared in i_flags is cleared here too.
  inode->i_flags = (inode->i_flags & ~EXT4_VFS_FLAG_MASK) | vfs;
}

// The seed mixes the filesystem seed, the inode number and the generation. It must be recomputed
// when the generation changes, or checksums written afterwards will not match when __ext4_iget
// reads the record back.
void ext4_refresh_checksum_seed(struct inode *inode) {
  struct ext4_fs_info *sbi = EXT4_SB(inode->i_sb);
  if (!ext4_has_metadata_csum(inode->i_sb)) return;
  u32 le_ino = (u32)inode->i_ino, gen = inode->i_generation;
  u32 crc = ext4_chksum(sbi, sbi->s_checksum_seed, &le_ino, 4);
  EXT4_I(inode)->i_checksum_seed = ext4_chksum(sbi, crc, &gen, 4);
}

// Without the project feature the result is -EOPNOTSUPP and *out is left unset, so the caller must
// test the return value first.
int ext4_get_project_id(struct inode *inode, u32 *out) {
  if (!ext4_has_ro_compat(inode->i_sb, EXT4_FEATURE_RO_COMPAT_PROJECT)) return -EOPNOTSUPP;
  *out = EXT4_I(inode)->i_project_id;
  return 0;
}

int ext4_check_mmap_locked(struct inode *inode) {
  // This shows only that somebody holds the lock, not that it is the calling thread.
  if (WARN_ON_ONCE(!rwsem_is_locked(&EXT4_I(inode)->i_mmap_sem))) return -EINVAL;
  return 0;
}

// Returns a referenced inode or an error pointer, never null. A new inode stays locked until
// everything is checked, so other threads looking for it wait and do not see it half filled. The
// order of the steps matters: later ones use the extra size, flags and sizes set by earlier ones.
struct inode *__ext4_iget(struct super_block *sb, unsigned long ino, unsigned int flags, const char *function,
                          unsigned int line) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  const struct ext4_disk_super *es = sbi->s_disk_super;
  // 1. the number
  if ((!(flags & EXT4_IGET_SPECIAL) && ino < sbi->s_first_ino && ino != EXT4_ROOT_INO) || ino < EXT4_ROOT_INO ||
      ino > es->s_inode_count) {
    // A number from a file handle comes from outside and may simply be out of date, so it gets
    // -ESTALE and no filesystem error is reported.
    if (flags & EXT4_IGET_HANDLE) return (struct inode *)ERR_PTR(-ESTALE);
    ext4_report_fs_error(sb, function, line, EFSCORRUPTED, 0, "inode #%lu: comm %s: iget: illegal inode #", ino,
                         current_task->comm);
    return (struct inode *)ERR_PTR(-EFSCORRUPTED);
  }
  // 2. the cache
  struct inode *inode = iget_locked(sb, ino);
  if (!inode) return (struct inode *)ERR_PTR(-ENOMEM);
  // A cached inode has passed these checks already and is returned as it is. From here on the
  // inode is new and locked, and must end in either unlock_new_inode or iget_failed.
  if (!(inode->i_state & ISTATE_NEW)) return inode;
  struct ext4_incore_inode *ei = EXT4_I(inode);
  // Cleared at the start because the shared error path releases loc.bh even when locating the
  // record failed, and a failed lookup does not set it.
  struct ext4_inode_loc loc = {};
  struct ext4_disk_inode *raw;
  int err;
  s64 size;
  u64 blocks;
  // 3. the record
  err = __ext4_get_inode_loc_noinmem(inode, &loc);
  if (err < 0) goto bad;
  raw = ext4_raw_inode(&loc);
  // 4.-5. unallocated root, stale handles
  if (ino == EXT4_ROOT_INO && raw->i_link_count == 0) {
    ext4_error_inode(inode, function, line, 0, "iget: root inode unallocated");
    err = -EFSCORRUPTED;
    goto bad;
  }
  if ((flags & EXT4_IGET_HANDLE) && raw->i_link_count == 0 && raw->i_mode == 0) {
    err = -ESTALE;
    goto bad;
  }
  // 6. the extra part
  if (sbi->s_inode_size > EXT4_GOOD_OLD_INODE_SIZE) {
    ei->i_extra_isize = raw->i_extra_isize;
    // The extra part must end inside the record and be a multiple of 4, since the attribute magic
    // and entries start right behind it. This is tested before the checksum, whose computation
    // depends on the extra size.
    if (EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize > sbi->s_inode_size || (ei->i_extra_isize & 3)) {
      ext4_error_inode(inode, function, line, 0, "iget: bad extra_isize %u (inode size %u)", ei->i_extra_isize,
                       sbi->s_inode_size);
      err = -EFSCORRUPTED;
      goto bad;
    }
  } else {
    ei->i_extra_isize = 0;
  }
  // 7. the checksum
  if (ext4_has_metadata_csum(sb)) {
    // The seed is built from the raw record because inode->i_generation is not filled in until
    // step 12, so ext4_refresh_checksum_seed would use the wrong value here.
    u32 le_ino = (u32)ino, gen = raw->i_generation;
    u32 crc = ext4_chksum(sbi, sbi->s_checksum_seed, &le_ino, 4);
    ei->i_checksum_seed = ext4_chksum(sbi, crc, &gen, 4);
  }
  // Bad checksums are tolerated during fast-commit replay, when records may be in the middle of
  // being rebuilt.
  if (!inode_csum_ok(inode, raw) && !(sbi->s_mount_state & EXT4_FC_REPLAY)) {
    ext4_report_inode_error(inode, function, line, 0, EFSBADCRC, "iget: checksum invalid");
    err = -EFSBADCRC;
    goto bad;
  }
  // 8. mode, owners, links
  inode->i_mode = raw->i_mode;
  inode->i_uid = raw->i_uid_low;
  inode->i_gid = raw->i_gid_low;
  if (!test_opt(sb, EXT4_MOUNT_NO_UID32)) {
    inode->i_uid |= (u32)raw->i_uid_high << 16;
    inode->i_gid |= (u32)raw->i_gid_high << 16;
  }
  ei->i_project_id = (ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_PROJECT) &&
                      sbi->s_inode_size > EXT4_GOOD_OLD_INODE_SIZE && EXT4_FITS(ei, i_project_id))
                         ? raw->i_project_id
                         : 0;
  set_nlink(inode, raw->i_link_count);
  // Cleared here, well before step 14, which sets EXT4_STATE_XATTR. Clearing it later would lose
  // the mark that the record carries attributes.
  ei->i_state_bits = 0;
  ei->i_inline_offset = 0;
  ei->i_dir_lookup_start = 0;
  ei->i_delete_time = raw->i_delete_time;
  // 9. liveness
  if (!inode->i_nlink && !(inode->i_mode && (sbi->s_mount_state & EXT4_ORPHAN_FS)) &&
      ino != EXT4_BOOT_LOADER_INO) {
    err = -ESTALE;
    goto bad;
  }
  // 10. flags, blocks, attribute block, size
  ei->i_flags = raw->i_flags;
  ext4_sync_vfs_flags(inode);
  blocks = raw->i_blocks_low;
  if (ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_HUGE_FILE)) {
    // The high half makes a 48-bit count. With EXT4_HUGE_FILE_FL that count is in filesystem
    // blocks and is turned into 512-byte sectors: for 4096-byte blocks the shift is 12 - 9 = 3, so
    // 10 blocks become 80 sectors.
    blocks |= (u64)raw->i_blocks_high << 32;
    if (ei->i_flags & EXT4_HUGE_FILE_FL) blocks <<= inode->i_blkbits - 9;
  }
  inode->i_blocks = blocks;
  ei->i_xattr_block = raw->i_xattr_block_low;
  if (ext4_is_64bit(sb)) ei->i_xattr_block |= (u64)raw->i_xattr_block_high << 32;
  size = raw->i_size_low;
  if (S_ISREG(inode->i_mode) || ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_LARGEDIR))
    size = (s64)((u64)raw->i_size_low | (u64)raw->i_size_high << 32);
  // The value is signed, so a high word with its top bit set shows up as negative and is refused
  // before any code computes with the size.
  if (size < 0) {
    ext4_error_inode(inode, function, line, 0, "iget: bad i_size value: %lld", (long long)size);
    err = -EFSCORRUPTED;
    goto bad;
  }
  // 11. an index without the feature
  if (S_ISDIR(inode->i_mode) && (ei->i_flags & EXT4_INDEX_FL) && !ext4_has_compat(sb, EXT4_FEATURE_COMPAT_DIR_INDEX) &&
      ext4_has_metadata_csum(sb)) {
    ext4_error_inode(inode, function, line, 0, "iget: Dir with htree data on filesystem without dir_index feature.");
    err = -EFSCORRUPTED;
    goto bad;
  }
  // 12. the rest of the record
  ei->i_disksize = size;
  inode->i_size = size;
  inode->i_generation = raw->i_generation;
  ei->i_home_group = loc.group;
  ei->i_alloc_group_hint = ~0u;
  memcpy(ei->i_block_area, raw->i_block_area, sizeof(ei->i_block_area));
  INIT_LIST_HEAD(&ei->i_orphan_link);
  // 13. an fsync of the inode waits for the newest transaction that may hold its changes.
  if (sbi->s_journal) {
    jbd2_journal *journal = sbi->s_journal;
    tid_t tid = journal->j_running_transaction    ? journal->j_running_transaction->tx_tid
                : journal->j_commit_transaction ? journal->j_commit_transaction->tx_tid
                                                : journal->j_committed_tid;
    ei->i_fsync_tid = ei->i_fdatasync_tid = tid;
  } else {
    ei->i_fsync_tid = ei->i_fdatasync_tid = 0;
  }
  // 14. in-body attributes
  if (sbi->s_inode_size > EXT4_GOOD_OLD_INODE_SIZE) {
    if (ei->i_extra_isize == 0) {
      // A record that has no extra part yet is given the full one in memory. It reaches the disk
      // with the next ext4_do_update_inode, which stores the extra size along with the fields.
      ei->i_extra_isize = sizeof(struct ext4_disk_inode) - EXT4_GOOD_OLD_INODE_SIZE;
    } else if (EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize + 8 <= sbi->s_inode_size) {
      u32 magic;
      memcpy(&magic, (u8 *)raw + EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize, 4);
      if (magic == EXT4_XATTR_MAGIC) {
        ei->i_state_bits |= EXT4_STATE_XATTR;
        // Has to come before steps 17 and 18: whether the inode holds inline data decides if its
        // block area is checked as a block map and which operations fit it.
        err = ext4_find_inline_data_nolock(inode, raw);
        if (err) goto bad;
      }
    }
  }
  // 15. times and the change counter
  inode->i_ctime = decode_time(raw->i_change_time, raw->i_change_time_extra, EXT4_FITS(ei, i_change_time_extra));
  inode->i_mtime = decode_time(raw->i_modify_time, raw->i_modify_time_extra, EXT4_FITS(ei, i_modify_time_extra));
  inode->i_atime = decode_time(raw->i_access_time, raw->i_access_time_extra, EXT4_FITS(ei, i_access_time_extra));
  if (EXT4_FITS(ei, i_create_time))
    ei->i_create_time = decode_time(raw->i_create_time, raw->i_create_time_extra, EXT4_FITS(ei, i_create_time_extra));
  else
    ei->i_create_time = {};
  // Under the Hurd mount option the version word is left alone here, just as ext4_do_update_inode
  // then does not write it.
  if (!test_opt2(sb, EXT4_MOUNT2_HURD_COMPAT)) {
    u64 version = raw->i_version_low;
    if (sbi->s_inode_size > EXT4_GOOD_OLD_INODE_SIZE && EXT4_FITS(ei, i_version_high))
      version |= (u64)raw->i_version_high << 32;
    // An EA inode's word is its reference count; any other inode's counter is
    // kept shifted, marked queried so that the next change steps it.
    inode->i_version = (ei->i_flags & EXT4_EA_INODE_FL) ? version : version << 1 | 1;
  }
  // 16. the attribute block
  if (ei->i_xattr_block && !ext4_block_range_is_valid(inode, ei->i_xattr_block, 1)) {
    ext4_error_inode(inode, function, line, ei->i_xattr_block, "iget: bad extended attribute block %llu",
                     (unsigned long long)ei->i_xattr_block);
    err = -EFSCORRUPTED;
    goto bad;
  }
  // 17. the block map of files, directories and symlinks kept in blocks.
  if (!ext4_has_inline_data(inode) && !(sbi->s_mount_state & EXT4_FC_REPLAY) &&
      (S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode) ||
       (S_ISLNK(inode->i_mode) && !ext4_symlink_is_in_inode(inode)))) {
    // Inline data has no block map, so it is left out above. The journal's own inode skips the
    // direct block check when it is not mapped by extents.
    if (ei->i_flags & EXT4_EXTENTS_FL) {
      err = ext4_ext_check_inode(inode);
    } else if (!ext4_has_compat(sb, EXT4_FEATURE_COMPAT_HAS_JOURNAL) || ino != sbi->s_disk_super->s_journal_inode) {
      // The direct block numbers must name data blocks.
      err = ext4_check_block_refs(function, line, inode, ei->i_block_area, 12);
    }
    if (err) goto bad;
  }
  // 18. operations by type
  if (S_ISLNK(inode->i_mode) && (inode->i_flags & (IF_APPEND | IF_IMMUTABLE))) {
    ext4_error_inode(inode, function, line, 0, "iget: immutable or append flags not allowed on symlinks");
    err = -EFSCORRUPTED;
    goto bad;
  }
  if (S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode) || S_ISLNK(inode->i_mode)) {
    ext4_pick_operations(inode);
  } else if (S_ISCHR(inode->i_mode) || S_ISBLK(inode->i_mode) || S_ISFIFO(inode->i_mode) || S_ISSOCK(inode->i_mode)) {
    ext4_pick_operations(inode);
    // A nonzero first word is the short form, 8 bits each for major and minor: 0x801 is device
    // 8:1. Otherwise the second word holds the wide form, with the minor split around a 12-bit
    // major.
    u32 w0 = raw->i_block_area[0], w1 = raw->i_block_area[1];
    u32 dev = w0 ? MKDEV((w0 >> 8) & 0xFF, w0 & 0xFF) : MKDEV((w1 & 0xFFF00) >> 8, (w1 & 0xFF) | ((w1 >> 12) & 0xFFF00));
    init_special_inode(inode, inode->i_mode, dev);
  } else if (ino == EXT4_BOOT_LOADER_INO) {
    // The boot loader inode may have no valid type at all. It is still returned, but with
    // operations that fail, so that its special users can get hold of it.
    make_bad_inode(inode);
  } else {
    ext4_error_inode(inode, function, line, 0, "iget: bogus i_mode (%o)", inode->i_mode);
    err = -EFSCORRUPTED;
    goto bad;
  }
  // 19. casefold without the feature
  if ((ei->i_flags & EXT4_CASEFOLD_FL) && !ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_CASEFOLD))
    ext4_error_inode(inode, function, line, 0, "casefold flag without casefold feature");
  brelse(loc.bh);
  // This lets waiting threads see the inode, so it must stay the last step. Any field set after it
  // could be read before it is filled in.
  unlock_new_inode(inode);
  return inode;

bad:
  // Shared by all failures after iget_locked. iget_failed marks the inode bad, unlocks it and
  // drops the reference, so the inode must not be touched afterwards and only the error goes back.
  brelse(loc.bh);
  iget_failed(inode);
  return (struct inode *)ERR_PTR(err);
}

// ---- writing an inode back under a handle ---------------------------------------------------------------

namespace {

// The reverse of decode_time. For 2147483648 the low word reads as -2147483648, the difference is
// 4294967296 and the epoch bits come out as 1. Only two bits are kept, so times beyond that range
// wrap.
u32 encode_extra(const struct sec_nsec64 &t) {
  return (u32)(((t.tv_sec - (s32)t.tv_sec) >> 32) & 3) | ((u32)t.tv_nsec << 2);
}

// With lazy time: the other cached inodes of the same table block whose
// only dirt is their times get those times (and a new checksum) in this
// buffer, and are clean from then on.
void update_other_inodes_time(struct super_block *sb, unsigned long orig_ino, u8 *block) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  const u32 per_block = sbi->s_inodes_per_block;
  // Finds the first inode of the block, assuming a power-of-two count per block. Inode 37 with 16
  // per block gives (36 & ~15) + 1 = 33, so the loop covers 33 to 48 and i is also the record's
  // index in the buffer.
  unsigned long ino = ((orig_ino - 1) & ~(unsigned long)(per_block - 1)) + 1;
  for (u32 i = 0; i < per_block; i++, ino++) {
    if (ino == orig_ino) continue;
    struct inode *other = find_inode_by_ino_rcu(sb, ino);
    if (!other) continue;
    const u32 state = other->i_state;
    // Inodes that are being set up or torn down are left alone, and so are those with other
    // changes waiting: they get a full update of their own, which writes the times as well.
    if ((state & (ISTATE_NEW | ISTATE_FREEING | ISTATE_WILL_FREE | ISTATE_DIRTY_SYNC | ISTATE_DIRTY_DATASYNC |
                  ISTATE_DIRTY_PAGES)) ||
        !(state & ISTATE_DIRTY_TIME))
      continue;
    other->i_state &= ~ISTATE_DIRTY_TIME;
    struct ext4_incore_inode *ei = EXT4_I(other);
    auto *raw = (struct ext4_disk_inode *)(block + i * sbi->s_inode_size);
    raw->i_change_time = (u32)other->i_ctime.tv_sec;
    raw->i_modify_time = (u32)other->i_mtime.tv_sec;
    raw->i_access_time = (u32)other->i_atime.tv_sec;
    if (EXT4_FITS(ei, i_change_time_extra)) raw->i_change_time_extra = encode_extra(other->i_ctime);
    if (EXT4_FITS(ei, i_modify_time_extra)) raw->i_modify_time_extra = encode_extra(other->i_mtime);
    if (EXT4_FITS(ei, i_access_time_extra)) raw->i_access_time_extra = encode_extra(other->i_atime);
    if (ext4_has_metadata_csum(sb) && sbi->s_disk_super->s_creator_os == 0) {
      // The times are part of the checksummed bytes, so the neighbour's checksum must be renewed
      // with its own seed, or its next read would fail.
      u32 csum = ext4_inode_csum(other, raw);
      raw->i_checksum_low = (u16)csum;
      if (sbi->s_inode_size > EXT4_GOOD_OLD_INODE_SIZE && EXT4_FITS(ei, i_checksum_high))
        raw->i_checksum_high = (u16)(csum >> 16);
    }
  }
}

}  // namespace

// First half of an inode update: finds the table block and gets journal write access to it. On
// success the reference in loc->bh passes to the caller, who normally hands it on to
// ext4_do_update_inode. On failure the caller has nothing to release.
int ext4_reserve_inode_write(handle_t *handle, struct inode *inode, struct ext4_inode_loc *loc) {
  if (ext4_forced_shutdown(EXT4_SB(inode->i_sb))) return -EIO;
  int err = ext4_get_inode_loc(inode, loc);
  if (!err) {
    err = __ext4_journal_get_write_access("ext4_reserve_inode_write", __LINE__, handle, loc->bh);
    if (err) {
      brelse(loc->bh);
      loc->bh = nullptr;
    }
  }
  if (err) ext4_report_errno(inode->i_sb, "ext4_reserve_inode_write", __LINE__, err);
  return err;
}

// Copies the in-memory inode into its record and hands the block to the journal. Write access must
// have been taken already. The reference in loc->bh is consumed on every path, errors included, so
// callers must not release it again.
int ext4_do_update_inode(handle_t *handle, struct inode *inode, struct ext4_inode_loc *loc) {
  struct buffer_head *bh = loc->bh;
  struct super_block *sb = inode->i_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  if (ext4_forced_shutdown(sbi)) {
    brelse(bh);
    return -EIO;
  }
  struct ext4_incore_inode *ei = EXT4_I(inode);
  struct ext4_disk_inode *raw = ext4_raw_inode(loc);
  const bool hurd = test_opt2(sb, EXT4_MOUNT2_HURD_COMPAT);
  ext4_fc_note_inode(handle, inode);
  // The change counter steps by 2 in its in-memory form, the queried bit cleared
  // (one processor, no preemption: the step cannot be interleaved).
  if ((sb->s_flags & SB_I_VERSION) && !(ei->i_flags & EXT4_EA_INODE_FL))
    inode->i_version = (inode->i_version & ~1ull) + 2;
  // A record taken by a new inode starts from zero: the table entry may hold an old inode's fields.
  if (ei->i_state_bits & EXT4_STATE_NEW) memset(raw, 0, sbi->s_inode_size);
  // Picks one of three forms: up to 2^32 - 1 sectors in the low word alone, up to 2^48 - 1 with
  // the high half, and beyond that a count in filesystem blocks. The choice changes
  // EXT4_HUGE_FILE_FL in i_flags, so the flags must be stored after it.
  u64 blocks = inode->i_blocks;
  if (blocks <= 0xFFFFFFFFull) {
    raw->i_blocks_low = (u32)blocks;
    raw->i_blocks_high = 0;
    ei->i_flags &= ~EXT4_HUGE_FILE_FL;
  } else if (!ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_HUGE_FILE)) {
    brelse(bh);
    ext4_report_errno(sb, "ext4_do_update_inode", __LINE__, -EFBIG);
    return -EFBIG;
  } else if (blocks <= 0xFFFFFFFFFFFFull) {
    raw->i_blocks_low = (u32)blocks;
    raw->i_blocks_high = (u16)(blocks >> 32);
    ei->i_flags &= ~EXT4_HUGE_FILE_FL;
  } else {
    ei->i_flags |= EXT4_HUGE_FILE_FL;
    // The opposite of the shift in __ext4_iget: with 4096-byte blocks 2^48 sectors become 2^45
    // blocks, which again fit in 48 bits.
    blocks >>= inode->i_blkbits - 9;
    raw->i_blocks_low = (u32)blocks;
    raw->i_blocks_high = (u16)(blocks >> 32);
  }
  raw->i_mode = inode->i_mode;
  if (test_opt(sb, EXT4_MOUNT_NO_UID32)) {
    // Only the low halves are kept: an id that does not fit them is stored as the overflow id.
    raw->i_uid_low = (u16)(inode->i_uid < 65536 ? inode->i_uid : (u32)overflowuid);
    raw->i_gid_low = (u16)(inode->i_gid < 65536 ? inode->i_gid : (u32)overflowgid);
    raw->i_uid_high = 0;
    raw->i_gid_high = 0;
  } else {
    raw->i_uid_low = (u16)inode->i_uid;
    raw->i_gid_low = (u16)inode->i_gid;
    // A deleted inode off the orphan list keeps no high halves.
    bool deleted = ei->i_delete_time && list_empty(&ei->i_orphan_link);
    raw->i_uid_high = deleted ? 0 : (u16)(inode->i_uid >> 16);
    raw->i_gid_high = deleted ? 0 : (u16)(inode->i_gid >> 16);
  }
  raw->i_link_count = (u16)inode->i_nlink;
  raw->i_change_time = (u32)inode->i_ctime.tv_sec;
  raw->i_modify_time = (u32)inode->i_mtime.tv_sec;
  raw->i_access_time = (u32)inode->i_atime.tv_sec;
  if (EXT4_FITS(ei, i_change_time_extra)) raw->i_change_time_extra = encode_extra(inode->i_ctime);
  if (EXT4_FITS(ei, i_modify_time_extra)) raw->i_modify_time_extra = encode_extra(inode->i_mtime);
  if (EXT4_FITS(ei, i_access_time_extra)) raw->i_access_time_extra = encode_extra(inode->i_atime);
  if (EXT4_FITS(ei, i_create_time)) raw->i_create_time = (u32)ei->i_create_time.tv_sec;
  if (EXT4_FITS(ei, i_create_time_extra)) raw->i_create_time_extra = encode_extra(ei->i_create_time);
  raw->i_delete_time = ei->i_delete_time;
  raw->i_flags = ei->i_flags;
  if (!hurd) raw->i_xattr_block_high = (u16)(ei->i_xattr_block >> 32);
  raw->i_xattr_block_low = (u32)ei->i_xattr_block;
  // The size: both halves when it changed, and fdatasync then waits for this transaction.
  u64 stored = raw->i_size_low;
  if (S_ISREG(inode->i_mode) || ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_LARGEDIR))
    stored |= (u64)raw->i_size_high << 32;
  bool size_changed = false, set_large_file = false;
  // Compared with what the record held before. A record just zeroed for a new inode compares as 0,
  // so an empty file does not count as a size change.
  if ((u64)ei->i_disksize != stored) {
    raw->i_size_low = (u32)ei->i_disksize;
    raw->i_size_high = (u32)((u64)ei->i_disksize >> 32);
    size_changed = true;
  }
  if (ei->i_disksize > 0x7FFFFFFF &&
      (!ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_LARGE_FILE) || sbi->s_disk_super->s_revision == 0))
    set_large_file = true;
  raw->i_generation = inode->i_generation;
  if (S_ISCHR(inode->i_mode) || S_ISBLK(inode->i_mode)) {
    u32 major = MAJOR(inode->i_rdev), minor = MINOR(inode->i_rdev);
    // Small numbers use the short form that __ext4_iget tries first, and the other words are
    // cleared so that no stale data is left behind.
    if (major < 256 && minor < 256) {
      raw->i_block_area[0] = major << 8 | minor;
      raw->i_block_area[1] = 0;
    } else {
      raw->i_block_area[0] = 0;
      // Device 259:300 gives 0x2C | 0x10300 | 0x100000 = 0x11032C. Reading it back yields major
      // 0x103 and minor 0x2C | 0x100 = 300.
      raw->i_block_area[1] = (minor & 0xFF) | (major << 8) | ((minor & ~0xFFu) << 12);
    }
    raw->i_block_area[2] = 0;
  } else if (!(ei->i_flags & EXT4_INLINE_DATA_FL)) {
    memcpy(raw->i_block_area, ei->i_block_area, sizeof(raw->i_block_area));
  }
  // The change counter: an EA inode keeps the low word of its reference
  // count there raw, any other inode the counter itself (bit 0 of the
  // in-memory form says whether it was queried).
  if (!hurd) {
    u64 version = (ei->i_flags & EXT4_EA_INODE_FL) ? inode->i_version : inode->i_version >> 1;
    raw->i_version_low = (u32)version;
    // The extra part's size is written every time: a record read with none gets the full extra part in
    // memory, and the fields (and the checksum) written below must agree with what the record says.
    if (ei->i_extra_isize) {
      if (EXT4_FITS(ei, i_version_high)) raw->i_version_high = (u32)(version >> 32);
      raw->i_extra_isize = ei->i_extra_isize;
    }
  }
  if (sbi->s_inode_size > EXT4_GOOD_OLD_INODE_SIZE && EXT4_FITS(ei, i_project_id))
    raw->i_project_id = ei->i_project_id;
  if (ext4_has_metadata_csum(sb) && sbi->s_disk_super->s_creator_os == 0) {
    // Must follow every change to this record. A field stored later would not be covered, and the
    // inode would be refused as corrupt at its next read.
    u32 csum = ext4_inode_csum(inode, raw);
    raw->i_checksum_low = (u16)csum;
    if (sbi->s_inode_size > EXT4_GOOD_OLD_INODE_SIZE && EXT4_FITS(ei, i_checksum_high))
      raw->i_checksum_high = (u16)(csum >> 16);
  }
  // Subtracting the offset gives the start of the table block. The neighbours' records lie in the
  // same buffer, so the write access already taken covers them, and their times go out with this
  // one.
  if (sb->s_flags & SB_LAZYTIME) update_other_inodes_time(sb, inode->i_ino, (u8 *)raw - loc->offset);
  int err = __ext4_handle_dirty_metadata("ext4_do_update_inode", __LINE__, handle, nullptr, bh);
  if (!err) {
    // Cleared only once the record was handed over. If it stayed set after that, the next update
    // would zero the record again and wipe whatever lives only there, such as in-body attributes.
    ei->i_state_bits &= ~EXT4_STATE_NEW;
    if (set_large_file) {
      // The first file past 2 GiB on this filesystem: the superblock says so, synchronously.
      err = __ext4_journal_get_write_access("ext4_do_update_inode", __LINE__, handle, sbi->s_super_buffer);
      if (!err) {
        ext4_update_dynamic_rev(sb);
        sbi->s_disk_super->s_ro_compat_features |= EXT4_FEATURE_RO_COMPAT_LARGE_FILE;
        ext4_handle_sync(handle);
        err = __ext4_handle_dirty_super("ext4_do_update_inode", __LINE__, handle, sb);
      }
    }
  }
  if (ext4_handle_valid(handle) && !is_handle_aborted(handle)) {
    // An fsync now waits for this transaction. The fdatasync number moves only when the size
    // changed, so pure time updates do not make fdatasync wait.
    ei->i_fsync_tid = handle->h_tx->tx_tid;
    if (size_changed) ei->i_fdatasync_tid = handle->h_tx->tx_tid;
  }
  brelse(bh);
  if (err) ext4_report_errno(sb, "ext4_do_update_inode", __LINE__, err);
  return err;
}

// ---- growing the extra fields --------------------------------------------------------------------------

int __ext4_expand_extra_isize(struct inode *inode, unsigned int new_extra_isize, struct ext4_inode_loc *loc,
                              handle_t *handle, int *no_expand) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  const unsigned int inode_size = EXT4_SB(inode->i_sb)->s_inode_size;
  if (EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize > inode_size || (ei->i_extra_isize & 3)) {
    ext4_error_inode(inode, "__ext4_expand_extra_isize", __LINE__, 0, "bad extra_isize %u (inode size %u)",
                     ei->i_extra_isize, inode_size);
    return -EFSCORRUPTED;
  }
  // Shrinking is refused, because it would cut off fields already in use. An equal size is allowed
  // and changes nothing. The upper limit is the space in the record behind the first 128 bytes.
  if (new_extra_isize < ei->i_extra_isize || new_extra_isize < 4 ||
      new_extra_isize > inode_size - EXT4_GOOD_OLD_INODE_SIZE)
    return -EINVAL;
  struct ext4_disk_inode *raw = ext4_raw_inode(loc);
  u32 magic = 0;
  // The magic is read only if all 4 bytes lie inside the record; otherwise it stays 0, which
  // counts as no attributes.
  if (EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize + 4 <= inode_size)
    memcpy(&magic, (u8 *)raw + EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize, 4);
  if (!(ei->i_state_bits & EXT4_STATE_XATTR) || magic != EXT4_XATTR_MAGIC) {
    // No attributes in the body: the new fields are zeroes.
    memset((u8 *)raw + EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize, 0, new_extra_isize - ei->i_extra_isize);
    // For example, growing from 28 to 32 clears bytes 156 to 159 and only then raises the size, so
    // the fields that now exist read as zero and not as leftovers.
    ei->i_extra_isize = (u16)new_extra_isize;
    return 0;
  }
  // The in-body attributes move out of the way first; when they cannot, no
  // further attempt is made on this inode.
  int err = ext4_expand_extra_isize_ea(inode, new_extra_isize, raw, handle);
  if (err) *no_expand = 1;
  return err;
}

// Runs the growth in a transaction of its own. The reference in loc->bh is consumed on every path:
// released directly on the early errors, otherwise by ext4_do_update_inode.
int ext4_expand_extra_isize(struct inode *inode, unsigned int new_extra_isize, struct ext4_inode_loc *loc) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  if (ei->i_state_bits & EXT4_STATE_NO_EXPAND) {
    brelse(loc->bh);
    return -EOVERFLOW;
  }
  int credits = ext4_data_trans_credits(inode->i_sb);
  handle_t *handle = __ext4_journal_start_sb(inode->i_sb, __LINE__, 1, credits, 0, 0);
  if (IS_ERR(handle)) {
    brelse(loc->bh);
    return (int)PTR_ERR(handle);
  }
  down_write(&ei->xattr_sem);
  bool was_set = ei->i_state_bits & EXT4_STATE_NO_EXPAND;
  ei->i_state_bits |= EXT4_STATE_NO_EXPAND;
  int no_expand = 0;
  int err = __ext4_journal_get_write_access("ext4_expand_extra_isize", __LINE__, handle, loc->bh);
  if (err) {
    brelse(loc->bh);
  } else {
    err = __ext4_expand_extra_isize(inode, new_extra_isize, loc, handle, &no_expand);
    // Called even if the growth failed, because it also releases the buffer. The first error is
    // the one returned.
    int uerr = ext4_do_update_inode(handle, inode, loc);
    if (!err) err = uerr;
  }
  // When the attributes could not be moved, the bit is left set on purpose, and that stops later
  // attempts on this inode while it stays in memory.
  if (!was_set && !no_expand) ei->i_state_bits &= ~EXT4_STATE_NO_EXPAND;
  up_write(&ei->xattr_sem);
  __ext4_journal_stop("ext4_expand_extra_isize", __LINE__, handle);
  return err;
}

namespace {

// One attempt per dirtying to grow the record's extra part to what the
// mount wants; its failure costs nothing but the attempt.
void try_to_expand_extra_isize(handle_t *handle, struct inode *inode, struct ext4_inode_loc *loc) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  struct ext4_fs_info *sbi = EXT4_SB(inode->i_sb);
  if (ei->i_extra_isize >= sbi->s_want_extra_isize || (ei->i_state_bits & EXT4_STATE_NO_EXPAND)) return;
  int credits = ext4_data_trans_credits(inode->i_sb);
  // Moving attributes may touch more blocks than the caller reserved for. If the running handle
  // cannot be extended the attempt is dropped, since running out of credits would be worse than
  // keeping a small extra part.
  if (sbi->s_journal && (!ext4_handle_valid(handle) || jbd2_journal_extend(handle, credits, 0) != 0)) return;
  // Only a trylock: the handle is already running, and waiting here for a thread that holds the
  // lock and itself waits for the journal could deadlock.
  if (!down_write_trylock(&ei->xattr_sem)) return;
  bool was_set = ei->i_state_bits & EXT4_STATE_NO_EXPAND;
  ei->i_state_bits |= EXT4_STATE_NO_EXPAND;
  int no_expand = 0;
  __ext4_expand_extra_isize(inode, sbi->s_want_extra_isize, loc, handle, &no_expand);
  if (!was_set && !no_expand) ei->i_state_bits &= ~EXT4_STATE_NO_EXPAND;
  up_write(&ei->xattr_sem);
}

}  // namespace

// The usual way to record a changed inode: reserve the table block, perhaps grow the extra part,
// then write the record. Growth comes before the write so that one update stores both. The handle
// must be running, and a failure is reported under the caller's name and also returned.
int ext4_journal_mark_inode_dirty(handle_t *handle, struct inode *inode, const char *func, unsigned int line) {
  struct ext4_inode_loc loc;
  int err = ext4_reserve_inode_write(handle, inode, &loc);
  if (!err) {
    try_to_expand_extra_isize(handle, inode, &loc);
    err = ext4_do_update_inode(handle, inode, &loc);
  }
  if (err) ext4_report_inode_error(inode, func, line, 0, -err, "mark_inode_dirty error");
  return err;
}

void ext4_dirty_inode(struct inode *inode, int flags) {
  // If only the times changed nothing is written now. The inode stays marked, and its times go out
  // with a later full update or with that of a neighbour in the same table block.
  if ((unsigned int)flags == ISTATE_DIRTY_TIME) return;
  // Two credits cover the table block and the superblock, which ext4_do_update_inode may also
  // change. The function returns nothing, so a failure shows only in the error reports.
  handle_t *handle = __ext4_journal_start_sb(inode->i_sb, __LINE__, 1, 2, 0, 0);
  if (IS_ERR(handle)) return;
  ext4_journal_mark_inode_dirty(handle, inode, "ext4_dirty_inode", __LINE__);
  __ext4_journal_stop("ext4_dirty_inode", __LINE__, handle);
}

// The record was already put into its table block when the inode was dirtied, so nothing is copied
// here. With a journal, a waiting caller gets a commit of the inode's last transaction; without
// one, the table block itself is written out.
int ext4_write_inode(struct inode *inode, struct writeback_request *wbc) {
  struct super_block *sb = inode->i_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  // A thread that is reclaiming memory must not start this work, which may have to wait for I/O or
  // need memory itself.
  if (WARN_ON_ONCE(current_task->flags & PF_MEMALLOC)) return 0;
  if (sb->s_flags & SB_RDONLY) return 0;
  if (ext4_forced_shutdown(sbi)) return -EIO;
  if (sbi->s_journal) {
    // The caller is inside a transaction of its own. Waiting for a commit from there could mean
    // waiting for itself, so it is refused with a stack dump.
    if (current_task->journal_info) {
      dump_stack();
      return -EIO;
    }
    // Ordinary write-back needs nothing: the journal carries the record home.
    if (wbc->mode != SYNC_ALL || wbc->from_sync) return 0;
    return ext4_fc_commit_inode_changes(sbi->s_journal, EXT4_I(inode)->i_fsync_tid);
  }
  struct ext4_inode_loc loc;
  int err = __ext4_get_inode_loc_noinmem(inode, &loc);
  if (err) return err;
  if (wbc->mode == SYNC_ALL && !wbc->from_sync) {
    sync_dirty_buffer(loc.bh);
    // The buffer was submitted but is no longer up to date, which means the write failed. This is
    // the only place on this path where that error reaches the caller.
    if (buffer_req(loc.bh) && !buffer_uptodate(loc.bh)) {
      ext4_report_inode_error(inode, "ext4_write_inode", __LINE__, loc.bh->b_blocknr, EIO, "IO error syncing inode");
      err = -EIO;
    }
  }
  brelse(loc.bh);
  return err;
}

// ---- attributes ----------------------------------------------------------------------------------------

int ext4_getattr_common(const struct path *path, struct stat_record *stat, u32 request_mask, unsigned int) {
  struct inode *inode = d_inode(path->dentry);
  struct ext4_incore_inode *ei = EXT4_I(inode);
  // The creation time is offered only when asked for and when the record has room for it.
  // Otherwise the mask bit stays clear and the caller can tell it is unknown.
  if ((request_mask & STATX_BTIME) && EXT4_FITS(ei, i_create_time)) {
    stat->result_mask |= STATX_BTIME;
    stat->btime = ei->i_create_time;
  }
  // append, compress, encrypt, immutable, nodump and verity share their values with the stat attributes.
  constexpr u32 shown = EXT4_APPEND_FL | EXT4_COMPR_FL | EXT4_ENCRYPT_FL | EXT4_IMMUTABLE_FL | EXT4_NODUMP_FL |
                        EXT4_VERITY_FL;
  // Pins the numeric value of the mask, because the flags are ORed into the attributes without
  // translation. A flag with a different value would be shown as some other attribute.
  static_assert(shown == 0x100874);
  stat->attributes |= ei->i_flags & shown;
  stat->attributes_mask |= shown;
  generic_fillattr(inode, stat);
  return 0;
}

int ext4_regular_getattr(const struct path *path, struct stat_record *stat, u32 request_mask, unsigned int flags) {
  struct inode *inode = d_inode(path->dentry);
  ext4_getattr_common(path, stat, request_mask, flags);
  // Data kept in the inode and clusters reserved for delayed blocks count as blocks already.
  if (ext4_has_inline_data(inode)) stat->blocks += ((u64)i_size_read(inode) + 511) >> 9;
  u64 delayed = EXT4_I(inode)->i_reserved_data_blocks;
  // Converts reserved clusters into sectors: with 4096-byte blocks and one-block clusters the
  // shift is 0 + 12 - 9 = 3, so 3 reserved clusters add 24 sectors.
  stat->blocks += delayed << (EXT4_SB(inode->i_sb)->s_cluster_bits + inode->i_sb->s_blocksize_bits - 9);
  return 0;
}

namespace {

// Encrypted symlinks are not read in this system: their text stays unknown.
const char *ext4_encrypted_link_get(struct dentry *dentry, struct inode *inode, struct link_done *) {
  // No dentry means the path walk is in its non-blocking mode. -ECHILD makes it try again in the
  // mode where reading a page is allowed.
  if (!dentry) return (const char *)ERR_PTR(-ECHILD);
  if (!ext4_symlink_is_in_inode(inode)) {
    // The page is read only so that an I/O error is returned in place of the general refusal. Its
    // contents are not used, and the reference is dropped at once.
    struct page *page = read_cache_page(inode->i_mapping, 0, nullptr, nullptr);
    if (IS_ERR(page)) return (const char *)page;
    put_page(page);
  }
  return (const char *)ERR_PTR(-EOPNOTSUPP);
}

int ext4_encrypted_link_getattr(const struct path *path, struct stat_record *stat, u32 request_mask,
                                unsigned int flags) {
  ext4_getattr_common(path, stat, request_mask, flags);
  return -EOPNOTSUPP;
}

}  // namespace

const struct inode_ops ext4_encrypted_symlink_inode_ops = {.get_link = ext4_encrypted_link_get,
                                                           .setattr = ext4_setattr,
                                                           .getattr = ext4_encrypted_link_getattr,
                                                           .listxattr = ext4_xattr_list_names};
