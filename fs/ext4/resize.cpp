// ext4 online resize: growing a mounted filesystem.  The partial last group
// is completed first, then new groups are added a flex group at a time in
// one transaction each (bitmaps and inode tables placed and initialised,
// descriptors written into descriptor blocks taken from the resize inode's
// reservation or appended in the meta_bg layout, the counters raised before
// the group count), and the backup copies of the superblock and of the
// descriptor blocks are refreshed afterwards.  A filesystem without
// reserved descriptor blocks left is converted to meta_bg on the way.
#include "ext4.h"
#include "mballoc.h"

#include "nolvo/blkdev.h"
#include "nolvo/bug.h"
#include "nolvo/buffer_head.h"
#include "nolvo/capability.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/mm_util.h"
#include "nolvo/mount.h"
#include "nolvo/rcupdate.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "nolvo/uaccess.h"

namespace {

constexpr int HANDLE_RESIZE = 7;
constexpr u32 COMPAT_RESIZE_INODE = 0x0010;
constexpr unsigned long RESIZE_INO = 7;
// These on-disk descriptor flags also steer the batch code: setup_new_flex_group_blocks reads them
// to decide which bitmaps and tables it writes, and ext4_setup_new_descs stores the same value in
// the descriptor. Changing a flag between the two steps would make the descriptor disagree with
// what is on disk.
constexpr u16 GD_INODE_UNINIT = EXT4_BG_INODE_UNINIT, GD_BLOCK_UNINIT = EXT4_BG_BLOCK_UNINIT,
              GD_ITABLE_ZEROED = EXT4_BG_INODE_ZEROED;

// One new group.
struct ext4_new_group_spec {
  u32 group;
  u64 block_bitmap;
  u64 inode_bitmap;
  u64 inode_table;
  // Equals the blocks per group except for a partial last group, or when the record comes from the
  // caller of ext4_group_add.
  u32 blocks_count;
  // Taken from the caller's record and only compared with a fifth of blocks_count; it reserves
  // nothing by itself.
  u16 reserved_blocks;
  // Starts as the group's superblock and descriptor overhead. ext4_resize_place_tables adds the
  // bitmaps and inode table blocks that land in this group, which may belong to other groups of
  // the batch.
  u16 metadata_blocks;
  // Clusters left for data. ext4_resize_next_batch starts from the whole group and
  // ext4_resize_place_tables subtracts the metadata; on the single-group path verify_group_input
  // computes it instead.
  u32 free_clusters;
};

// The groups one transaction adds.
struct ext4_new_flex_batch {
  // The groups are consecutive, so a group's index in both arrays is its number minus
  // groups[0].group. Several helpers rely on that subtraction.
  u32 count;
  struct ext4_new_group_spec *groups;
  // One flag word per group, parallel to groups. ext4_resize_next_batch picks the values and
  // ext4_resize_place_tables may clear the block-uninit bit later, so they are final only after
  // placement.
  u16 *flags;
};

struct ext4_fs_info *sbi_of(struct super_block *sb) { return EXT4_SB(sb); }

bool has_resize_inode(struct super_block *sb) { return ext4_has_compat(sb, COMPAT_RESIZE_INODE); }
bool has_meta_bg(struct super_block *sb) { return ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_META_BG); }

// The count is split over two 32-bit halves. The high half is written only with the 64-bit
// feature; without it the bits above 32 are dropped, so n has to fit in the low half. The caller
// needs journal write access to the superblock buffer first.
void set_block_count(struct super_block *sb, u64 n) {
  struct ext4_disk_super *es = sbi_of(sb)->s_disk_super;
  es->s_block_count_lo = (u32)n;
  if (ext4_is_64bit(sb)) es->s_block_count_hi = (u32)(n >> 32);
}

u64 free_block_count(struct super_block *sb) {
  struct ext4_disk_super *es = sbi_of(sb)->s_disk_super;
  return es->s_free_block_count_lo | (ext4_is_64bit(sb) ? (u64)es->s_free_block_count_hi << 32 : 0);
}

void set_free_block_count(struct super_block *sb, u64 n) {
  struct ext4_disk_super *es = sbi_of(sb)->s_disk_super;
  es->s_free_block_count_lo = (u32)n;
  if (ext4_is_64bit(sb)) es->s_free_block_count_hi = (u32)(n >> 32);
}

void set_reserved_block_count(struct super_block *sb, u64 n) {
  struct ext4_disk_super *es = sbi_of(sb)->s_disk_super;
  es->s_reserved_block_count_lo = (u32)n;
  if (ext4_is_64bit(sb)) es->s_reserved_block_count_hi = (u32)(n >> 32);
}

// The backup groups in order: 1, 2, 3, ... or, with sparse_super, 1, 3, 5, 7, 9, 25, 27, 49, 81, ...
u32 ext4_backup_groups_next(struct super_block *sb, u32 *three, u32 *five, u32 *seven) {
  if (!ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_SPARSE_SUPER)) return (*three)++;
  u32 *min = three, mult = 3;
  if (*five < *min) {
    min = five;
    mult = 5;
  }
  if (*seven < *min) {
    min = seven;
    mult = 7;
  }
  u32 r = *min;
  // Multiplied in 64 bits and held at 0xFFFFFFFF on overflow. A wrapped cursor would become small
  // again and callers that loop while the group is below a limit would revisit groups or never
  // end.
  u64 next = (u64)*min * mult;
  *min = next > 0xFFFFFFFFull ? 0xFFFFFFFF : (u32)next;
  return r;
}

// Blocks of a group taken by the superblock copy and the descriptor blocks (with their reservation).
u32 ext4_resize_group_overhead(struct super_block *sb, u32 group) {
  // With 2 descriptor blocks and 256 reserved ones, a group with a superblock copy has 1 + 2 + 256
  // = 259 blocks of overhead. A group with neither a copy nor descriptor blocks has 0, which
  // ext4_resize_place_tables uses to join neighbouring groups into one run.
  u32 n = ext4_group_desc_blocks_in_group(sb, group);
  if (ext4_group_has_sb_backup(sb, group)) n += 1 + sbi_of(sb)->s_disk_super->s_reserved_desc_blocks;
  return n;
}

// At least one credit left: extended by 64, else restarted with 64.
int ext4_resize_top_up(handle_t *handle) {
  if (!ext4_handle_valid(handle)) return 0;
  if (jbd2_handle_buffer_credits(handle) >= 1) return 0;
  // A positive result means the running transaction has no room, so the handle is restarted. A
  // restart lets the earlier changes commit on their own, which is why callers top up before
  // taking write access to a buffer and have dirtied the previous buffer by then. Work done across
  // this call is therefore not atomic.
  int err = jbd2_journal_extend(handle, 64, 0);
  if (err <= 0) return err;
  return jbd2__journal_restart(handle, 64, 0, GFP_NOFS);
}

// An old descriptor-buffer array waiting for its lock-free readers.
struct ext4_array_release {
  // Embedded in the record so that the callback can get back from the entry to the record and its
  // array.
  struct rcu_entry head;
  void *array;
};

// Runs after the grace period and frees both the array and the record that carried it.
void free_array_rcu(struct rcu_entry *head) {
  auto *r = container_of(head, struct ext4_array_release, head);
  kvfree(r->array);
  kfree(r);
}

// Frees the array once every lock-free reader may have finished: queued to
// the grace-period callbacks, or without a record waited for here.
void ext4_free_array_after_grace(void *array) {
  // The record is a small allocation that can fail. The fallback blocks in synchronize_rcu, so
  // this function must be called from a context that may sleep and outside an RCU read section.
  auto *r = (struct ext4_array_release *)kmalloc(sizeof(struct ext4_array_release), GFP_NOFS);
  if (!r) {
    synchronize_rcu();
    kvfree(array);
    return;
  }
  r->array = array;
  call_rcu(&r->head, free_array_rcu);
}

// A bitmap block of a new group, read if needed; null when it cannot be read.
struct buffer_head *ext4_resize_read_bitmap(struct super_block *sb, u64 block) { return sb_bread(sb, block); }

// An array of `count` entries of `size` bytes that may not recurse into the
// filesystem; null when the size does not fit in 32 bits.
void *ext4_resize_alloc_array(u32 count, u32 size) {
  // The division avoids overflowing the product itself. With 8-byte entries the limit is
  // 536870911, so a count of 536870912 is refused. The returned memory is zeroed and is freed with
  // kvfree.
  if (size && count > 0xFFFFFFFFu / size) return nullptr;
  return kvzalloc((size_t)count * size, GFP_NOFS);
}

// A descriptor-buffer array for `index` + 1 blocks, allocated before anything changes; null after the warning.
struct buffer_head **new_desc_array(struct super_block *sb, u32 index, const char *func, unsigned int line) {
  // Sized for the new block only, with no slack, so each added descriptor block costs a new array
  // and a copy of the old pointers.
  auto **n = (struct buffer_head **)ext4_resize_alloc_array(index + 1, sizeof(void *));
  if (!n) ext4_report_warning(sb, func, line, "not enough memory for %lu groups", (unsigned long)index + 1);
  return n;
}

// Publishes the array `n`: the old entries copied and `bh` appended at `index`.
void publish_desc_array(struct super_block *sb, struct buffer_head **n, struct buffer_head *bh, u32 index) {
  struct ext4_fs_info *sbi = sbi_of(sb);
  struct buffer_head **old = sbi->s_desc_buffers;
  // The copy takes s_desc_block_count entries into an array of index + 1, so index must equal that
  // count. It does when groups are added in order: with 64 descriptors a block and 128 groups
  // present, two blocks exist and group 128 gives index 2.
  if (old) memcpy(n, old, (size_t)sbi->s_desc_block_count * sizeof(void *));
  n[index] = bh;
  // The array is complete before it is published, because readers may follow the pointer without a
  // lock. The reference on `bh` now belongs to the array, so callers must not release it after
  // this.
  rcu_assign_pointer(sbi->s_desc_buffers, n);
  sbi->s_desc_block_count++;
  // Readers that fetched the old pointer may still be using it, so the old array is handed to the
  // delayed free. The buffers it names stay referenced through the new array.
  if (old) ext4_free_array_after_grace(old);
}

struct buffer_head *read_block(struct super_block *sb, u64 block) { return sb_bread(sb, block); }

// ---- backups ------------------------------------------------------------------------------------------------

// Writes `size` bytes of `data` (the rest of each block zeroed) to the backup copies of the block `offset` names.
void update_backups(struct super_block *sb, u64 offset, const void *data, u32 size, bool meta_bg) {
  struct ext4_fs_info *sbi = sbi_of(sb);
  u32 three = 1, five = 5, seven = 7;
  u32 group = 1, last = 0;
  int err = 0;
  handle_t *handle = ext4_start_journal_handle(sb, HANDLE_RESIZE, 64);
  if (IS_ERR(handle)) {
    err = (int)PTR_ERR(handle);
    goto report;
  }
  // A descriptor block of the layout before the first meta group keeps its backups beside the superblock copies.
  if (meta_bg && ext4_block_to_group(sb, offset) < sbi->s_disk_super->s_first_meta_group * sbi->s_descs_per_block &&
      offset < ext4_group_first_block(sb, 0) + 1 + sbi->s_disk_super->s_first_meta_group)
    meta_bg = false;
  if (!meta_bg) {
    // The superblock and the old-style descriptor blocks have a copy at the same offset in each
    // backup group. With 32768 blocks a group, offset 2 is copied to block 32770 in group 1 and to
    // 98306 in group 3.
    group = ext4_backup_groups_next(sb, &three, &five, &seven);
  } else {
    // A meta group's descriptor block sits in its first group and has copies in the second and the
    // last one. With 64 descriptors a block and the primary in group 128, group becomes 129 and
    // last 191.
    group = ext4_block_to_group(sb, offset) + 1;
    last = group + sbi->s_descs_per_block - 2;
  }
  // Backup groups that do not exist yet are passed over, which is normal for a meta group that is
  // only partly filled.
  while (group < sbi->s_group_count) {
    u64 backup = meta_bg ? ext4_group_first_block(sb, group) + (ext4_group_has_sb_backup(sb, group) ? 1 : 0)
                         : (u64)group * sbi->s_blocks_per_group + offset;
    err = ext4_resize_top_up(handle);
    if (err) break;
    // The old content is irrelevant, as the whole block is overwritten, so the buffer is obtained
    // without reading it.
    struct buffer_head *bh = sb_getblk(sb, backup);
    if (!bh) {
      err = -ENOMEM;
      break;
    }
    err = ext4_journal_get_write_access(handle, bh);
    if (err) {
      brelse(bh);
      break;
    }
    lock_buffer(bh);
    memcpy(bh->b_bytes, data, size);
    // A superblock copy is 1024 bytes, so on 4096-byte blocks the remaining 3072 bytes are cleared
    // rather than left with whatever the buffer held. The copy starts at byte 0 of the backup
    // block.
    if (size < sb->s_blocksize) memset((u8 *)bh->b_bytes + size, 0, sb->s_blocksize - size);
    set_buffer_uptodate(bh);
    unlock_buffer(bh);
    int derr = ext4_handle_dirty_metadata(handle, nullptr, bh);
    if (derr) ext4_report_errno(sb, "update_backups", __LINE__, derr);
    brelse(bh);
    // In the meta_bg layout the loop makes at most two rounds: the second group, then a jump to
    // the last one, and it stops there.
    if (!meta_bg) group = ext4_backup_groups_next(sb, &three, &five, &seven);
    else if (group == last) break;
    else group = last;
  }
  {
    int serr = ext4_stop_journal_handle(handle);
    // An error from the loop is more telling than the one from stopping the handle, so the first
    // one is kept.
    if (!err) err = serr;
  }
report:
  if (err) {
    // The resize stands; the stale backups only need a check.
    ext4_warning(sb, "can't update backup for group %u (err %d), forcing fsck on next reboot", group, err);
    // Clearing the valid bit both in memory and in the superblock is what asks for the check. The
    // superblock buffer is dirtied directly because no handle is available here, possibly because
    // starting one failed.
    sbi->s_mount_state &= (u16)~EXT4_VALID_FS;
    sbi->s_disk_super->s_state &= (u16)~EXT4_VALID_FS;
    mark_buffer_dirty(sbi->s_super_buffer);
  }
}

// ---- finishing the last group ------------------------------------------------------------------------------

int ext4_group_extend_no_check(struct super_block *sb, u64 o, u64 add) {
  struct ext4_fs_info *sbi = sbi_of(sb);
  handle_t *handle = ext4_start_journal_handle(sb, HANDLE_RESIZE, 3);
  if (IS_ERR(handle)) {
    int err = (int)PTR_ERR(handle);
    ext4_warning(sb, "error %d on journal start", err);
    return err;
  }
  int err = ext4_journal_get_write_access(handle, sbi->s_super_buffer);
  if (err) {
    ext4_warning(sb, "error %d on journal write access", err);
    ext4_stop_journal_handle(handle);
    return err;
  }
  set_block_count(sb, o + add);
  set_free_block_count(sb, free_block_count(sb) + add);
  // Makes the new blocks usable in the last group's bitmap and descriptor. It shares the handle
  // with the counters above, so both reach the disk together or not at all.
  err = ext4_group_add_blocks(handle, sb, o, add);
  if (err) {
    ext4_stop_journal_handle(handle);
    return err;
  }
  ext4_handle_dirty_super(handle, sb);
  err = ext4_stop_journal_handle(handle);
  if (test_opt(sb, EXT4_MOUNT_DEBUG))
    ext4_msg(sb, KERN_DEBUG, "EXT4-fs: extended group to %llu blocks\n", (unsigned long long)ext4_blocks_count(sb));
  // update_backups starts its own handle, so this waits until the one above is stopped, and it
  // runs only when that succeeded; otherwise the backups could describe a size the primary does
  // not have.
  if (!err) update_backups(sb, sbi->s_super_buffer->b_blocknr, sbi->s_disk_super, 1024, false);
  return err;
}

}  // namespace

int ext4_resize_begin(struct super_block *sb) {
  struct ext4_fs_info *sbi = sbi_of(sb);
  struct ext4_disk_super *es = sbi->s_disk_super;
  // The checks come before the flag is taken, so each early return leaves nothing to undo. A
  // return of 0 means the caller owns the resize and must call ext4_resize_finish on every path.
  if (!capable(CAP_SYS_RESOURCE)) return -EPERM;
  if (es->s_reserved_desc_blocks && !has_resize_inode(sb)) {
    ext4_error(sb, "resize_inode disabled but reserved GDT blocks non-zero");
    return -EFSCORRUPTED;
  }
  // The mounted superblock must be the primary one. With 1024-byte blocks it is in block 1 and the
  // first data block is 1; with 4096-byte blocks both are 0. A mount from the copy at block 32768
  // fails the comparison.
  if ((sbi->s_super_buffer->b_blocknr >> sbi->s_cluster_bits) != es->s_first_data_block) {
    ext4_warning(sb, "won't resize using backup superblock at %llu",
                 (unsigned long long)sbi->s_super_buffer->b_blocknr);
    return -EPERM;
  }
  if (sbi->s_mount_state & EXT4_ERROR_FS) {
    ext4_warning(sb, "There are errors in the filesystem, so online resizing is not allowed");
    return -EPERM;
  }
  if (ext4_has_compat(sb, EXT4_FEATURE_COMPAT_SPARSE_SUPER2)) {
    ext4_msg(sb, KERN_ERR, "Online resizing not supported with sparse_super2");
    return -EOPNOTSUPP;
  }
  // The atomic fetch-or tests and sets in one step, so of two concurrent callers exactly one sees
  // the bit clear and the other gets -EBUSY.
  if (__atomic_fetch_or(&sbi->s_ext4_flags, EXT4_FLAGS_RESIZING, __ATOMIC_SEQ_CST) & EXT4_FLAGS_RESIZING)
    return -EBUSY;
  return 0;
}

void ext4_resize_finish(struct super_block *sb) {
  // Must be called only by the owner of a successful ext4_resize_begin; clearing the flag on a
  // -EBUSY path would let a third caller in beside the running resize.
  __atomic_fetch_and(&sbi_of(sb)->s_ext4_flags, ~EXT4_FLAGS_RESIZING, __ATOMIC_SEQ_CST);
}

// Grows within the last, partial group and never adds a new one. A request that reaches further is
// cut at the group's end with a warning and still counts as success, so callers have to look at
// the block count to see what was done.
int ext4_group_extend(struct super_block *sb, struct ext4_disk_super *es, u64 n) {
  struct ext4_fs_info *sbi = sbi_of(sb);
  u64 o = ext4_block_count(es, ext4_is_64bit(sb));
  if (test_opt(sb, EXT4_MOUNT_DEBUG))
    ext4_msg(sb, KERN_DEBUG, "extending last group from %llu to %llu blocks", (unsigned long long)o,
             (unsigned long long)n);
  if (n == 0 || n == o) return 0;
  // The block count must still fit in 64 bits when expressed in 512-byte sectors. For 4096-byte
  // blocks the shift is 3, which leaves 61 bits for n.
  if (n > (~0ull >> (sb->s_blocksize_bits - 9))) {
    ext4_msg(sb, KERN_ERR, "filesystem too large to resize to %llu blocks safely", (unsigned long long)n);
    return -EINVAL;
  }
  if (n < o) {
    ext4_warning(sb, "can't shrink FS - resize aborted");
    return -EINVAL;
  }
  // Blocks already present in the last group. With 32768 a group, first data block 0 and o =
  // 100000 this is 1696, so add becomes 31072 and the group would end at 131072. A remainder of 0
  // means the group is full and there is nothing to finish.
  u64 last = (o - es->s_first_data_block) % sbi->s_blocks_per_group;
  if (last == 0) {
    ext4_warning(sb, "need to use ext2online to resize further");
    return -EPERM;
  }
  u64 add = sbi->s_blocks_per_group - last;
  if (o + add < o) {
    ext4_warning(sb, "blocks_count overflow");
    return -EINVAL;
  }
  // Continuing with o = 100000: a goal of 120000 cuts add to 20000, while a goal of 200000 keeps
  // 31072 and gives the warning below.
  if (o + add > n) add = n - o;
  if (o + add < n) ext4_warning(sb, "will only finish group (%llu blocks, %u new)", (unsigned long long)(o + add),
                                (unsigned int)add);
  // Reading the last block shows that the device really reaches that far before any metadata
  // claims so.
  struct buffer_head *bh = read_block(sb, o + add - 1);
  if (!bh) {
    ext4_warning(sb, "can't read last block, resize aborted");
    return -ENOSPC;
  }
  brelse(bh);
  return ext4_group_extend_no_check(sb, o, add);
}

namespace {

// ---- adding groups ---------------------------------------------------------------------------------------------

// The backups of a reserved primary descriptor block listed in it: their number, or an error.
int verify_reserved_gdb(struct super_block *sb, u32 end, struct buffer_head *primary) {
  // The block is an indirect block of the resize inode whose entries name its copies, in
  // backup-group order. For a primary at block 5, 32768 blocks a group and end 8 with
  // sparse_super, the entries must be 32773, 98309, 163845 and 229381, and the result is 4. That
  // number is also the index of the next free entry.
  const u32 *p = (const u32 *)primary->b_bytes;
  u32 apb = sb->s_blocksize / 4;
  u32 three = 1, five = 5, seven = 7, grp;
  int backups = 0;
  while ((grp = ext4_backup_groups_next(sb, &three, &five, &seven)) < end) {
    // Checked before the entry is read, so the index stays inside the block.
    if ((u32)backups >= apb) return -EFBIG;
    u64 want = (u64)grp * sbi_of(sb)->s_blocks_per_group + primary->b_blocknr;
    if (p[backups] != (u32)want) {
      ext4_warning(sb, "reserved GDT %llu missing grp %d (%llu)", (unsigned long long)primary->b_blocknr, (int)grp,
                   (unsigned long long)want);
      return -EINVAL;
    }
    backups++;
  }
  return backups;
}

// Takes the next reserved descriptor block of the resize inode as the primary block of `group`'s descriptors.
int add_new_gdb(handle_t *handle, struct inode *resize, u32 group) {
  struct super_block *sb = resize->i_sb;
  struct ext4_fs_info *sbi = sbi_of(sb);
  u32 apb = sb->s_blocksize / 4;
  u32 gdb_num = group / sbi->s_descs_per_block;
  // Descriptor blocks follow the superblock directly, so the position is fixed by the index:
  // superblock in block 0 and index 2 give block 3. It has to be a block that the reservation
  // holds, which the lookup below confirms.
  u64 gdblock = sbi->s_super_buffer->b_blocknr + 1 + gdb_num;
  if (test_opt(sb, EXT4_MOUNT_DEBUG))
    ext4_msg(sb, KERN_DEBUG, "EXT4-fs: ext4_add_new_gdb: adding group block %lu\n", (unsigned long)gdb_num);
  struct buffer_head *gdb_bh = read_block(sb, gdblock);
  if (!gdb_bh) return -EIO;
  int backups = verify_reserved_gdb(sb, group, gdb_bh);
  if (backups < 0) {
    brelse(gdb_bh);
    return backups;
  }
  struct buffer_head *dind = read_block(sb, EXT4_I(resize)->i_block_area[EXT4_DIND_SLOT]);
  if (!dind) {
    brelse(gdb_bh);
    return -EIO;
  }
  // The double-indirect block is indexed by descriptor block number, modulo the 32-bit entries in
  // a block. The entry must still name this very block; otherwise it may be in other use and is
  // not taken.
  u32 *data = (u32 *)dind->b_bytes + gdb_num % apb;
  int err = 0;
  if (*data != (u32)gdblock) {
    ext4_warning(sb, "new group %u GDT block %llu not reserved", group, (unsigned long long)gdblock);
    err = -EINVAL;
  }
  if (!err) err = ext4_journal_get_write_access(handle, sbi->s_super_buffer);
  if (!err) err = ext4_journal_get_write_access(handle, gdb_bh);
  if (!err) {
    err = ext4_journal_get_write_access(handle, dind);
    if (err) ext4_report_errno(sb, "add_new_gdb", __LINE__, err);
  }
  // The new array first: once the reservation is changed there is no way back.
  struct buffer_head **n_array = nullptr;
  if (!err) {
    n_array = new_desc_array(sb, gdb_num, __func__, __LINE__);
    if (!n_array) err = -ENOMEM;
  }
  if (!err) {
    *data = 0;
    err = ext4_handle_dirty_metadata(handle, nullptr, dind);
    if (err) ext4_report_errno(sb, "add_new_gdb", __LINE__, err);
  }
  if (!err) {
    // The primary block and its copies leave the resize inode together. i_blocks counts 512-byte
    // sectors, so 4 backups with 4096-byte blocks subtract 5 * 8 = 40.
    resize->i_blocks -= (u64)(backups + 1) << (sb->s_blocksize_bits - 9);
    err = ext4_journal_mark_inode_dirty(handle, resize, "add_new_gdb", __LINE__);
  }
  if (!err) {
    lock_buffer(gdb_bh);
    // Until now the block held the list of its copies. Left in place, those numbers would be taken
    // for group descriptors.
    memset(gdb_bh->b_bytes, 0, sb->s_blocksize);
    unlock_buffer(gdb_bh);
    err = ext4_handle_dirty_metadata(handle, nullptr, gdb_bh);
  }
  brelse(dind);
  if (err) {
    // The array was not published on this path, so it is still private and can be freed at once
    // without a grace period.
    kvfree(n_array);
    brelse(gdb_bh);
    return err;
  }
  publish_desc_array(sb, n_array, gdb_bh, gdb_num);
  // Keeps the invariant that descriptor blocks in use plus reserved ones stay constant in this
  // layout. ext4_resize_fs relies on the sum to see how far the filesystem can grow before it
  // needs meta_bg.
  sbi->s_disk_super->s_reserved_desc_blocks--;
  return ext4_handle_dirty_super(handle, sb);
}

// The descriptor block of a new meta group, at its first group's start (after a superblock copy).
int add_new_gdb_meta_bg(struct super_block *sb, handle_t *handle, u32 group) {
  struct ext4_fs_info *sbi = sbi_of(sb);
  u32 gdb_num = group / sbi->s_descs_per_block;
  u64 gdblock = ext4_group_first_block(sb, group) + (ext4_group_has_sb_backup(sb, group) ? 1 : 0);
  struct buffer_head *gdb_bh = read_block(sb, gdblock);
  if (!gdb_bh) return -EIO;
  struct buffer_head **n_array = new_desc_array(sb, gdb_num, __func__, __LINE__);
  // The array allocation is tested first, so without memory the journal is not touched. kvfree
  // accepts the null array on the shared error path.
  int err = n_array ? ext4_journal_get_write_access(handle, gdb_bh) : -ENOMEM;
  if (err) {
    kvfree(n_array);
    brelse(gdb_bh);
    return err;
  }
  publish_desc_array(sb, n_array, gdb_bh, gdb_num);
  return 0;
}

// Records group `group`'s copies of the reserved descriptor blocks in the resize inode.
int reserve_backup_gdb(handle_t *handle, struct inode *resize, u32 group) {
  struct super_block *sb = resize->i_sb;
  struct ext4_fs_info *sbi = sbi_of(sb);
  u32 reserved = sbi->s_disk_super->s_reserved_desc_blocks;
  u32 apb = sb->s_blocksize / 4;
  auto **primary = (struct buffer_head **)kcalloc(reserved, sizeof(void *), GFP_NOFS);
  if (!primary) return -ENOMEM;
  struct buffer_head *dind = read_block(sb, EXT4_I(resize)->i_block_area[EXT4_DIND_SLOT]);
  int err = dind ? 0 : -EIO, backups = 0;
  u32 res = 0;
  if (dind) {
    // The reserved blocks come right after the descriptor blocks in use, so both the entry index
    // and the block number start at s_desc_block_count. The entry pointer wraps to the start of
    // the block when it runs off the end.
    u32 *start = (u32 *)dind->b_bytes, *data = start + sbi->s_desc_block_count % apb;
    u64 blk = sbi->s_super_buffer->b_blocknr + 1 + sbi->s_desc_block_count;
    for (; res < reserved && !err; res++, blk++) {
      if (*data != (u32)blk) {
        ext4_warning(sb, "reserved block %llu not at offset %ld", (unsigned long long)blk, (long)(data - start));
        err = -EINVAL;
        break;
      }
      primary[res] = read_block(sb, blk);
      if (!primary[res]) {
        err = -EIO;
        break;
      }
      backups = verify_reserved_gdb(sb, group, primary[res]);
      if (backups < 0) {
        err = backups;
        // This block has been read and holds a reference; counting it here makes the release loop
        // at the end include it. The two breaks above happen without a reference, so they leave
        // `res` alone.
        res++;
        break;
      }
      if (++data >= start + apb) data = start;
    }
  }
  for (u32 i = 0; i < res && !err; i++) err = ext4_journal_get_write_access(handle, primary[i]);
  // `backups` will be used as an index, so a full block is refused before the write.
  if (!err && (u32)backups >= apb) err = -EFBIG;
  if (!err) {
    // For group 9 with sparse_super the earlier copies are in 1, 3, 5 and 7, so entry 4 is
    // written. With 32768 blocks a group and a primary at block 5 it becomes 294917.
    u64 base = (u64)group * sbi->s_blocks_per_group;
    for (u32 i = 0; i < reserved && !err; i++) {
      ((u32 *)primary[i]->b_bytes)[backups] = (u32)(base + primary[i]->b_blocknr);
      err = ext4_handle_dirty_metadata(handle, nullptr, primary[i]);
    }
  }
  if (!err) {
    // One copy of each reserved block now belongs to the resize inode, again counted in 512-byte
    // sectors.
    resize->i_blocks += (u64)reserved << (sb->s_blocksize_bits - 9);
    err = ext4_journal_mark_inode_dirty(handle, resize, "reserve_backup_gdb", __LINE__);
  }
  for (u32 i = 0; i < res; i++) brelse(primary[i]);
  brelse(dind);
  kfree(primary);
  return err;
}

int ext4_add_new_descs(handle_t *handle, struct super_block *sb, u32 group, struct inode *resize, u32 count) {
  struct ext4_fs_info *sbi = sbi_of(sb);
  bool meta_bg = has_meta_bg(sb);
  int err = 0;
  // Walks the groups in order, since a group that starts a descriptor block publishes the buffer
  // which the groups after it look up in s_desc_buffers.
  for (u32 i = 0; i < count && !err; i++, group++) {
    u32 off = group % sbi->s_descs_per_block;
    if (off) {
      // The descriptor block exists already, so write access is enough here; the descriptor itself
      // is filled in by ext4_setup_new_descs under the same handle.
      err = ext4_journal_get_write_access(handle, sbi->s_desc_buffers[group / sbi->s_descs_per_block]);
      if (!err && sbi->s_disk_super->s_reserved_desc_blocks && ext4_group_desc_blocks_in_group(sb, group))
        err = resize ? reserve_backup_gdb(handle, resize, group) : -EINVAL;
    } else if (meta_bg) {
      err = add_new_gdb_meta_bg(sb, handle, group);
    } else {
      err = resize ? add_new_gdb(handle, resize, group) : -EINVAL;
    }
  }
  return err;
}

// A zeroed block under the handle, for a new bitmap.
struct buffer_head *bclean(handle_t *handle, struct super_block *sb, u64 block, int *err) {
  // On success the caller gets a referenced buffer with write access and must mark it dirty and
  // release it. On failure the result is null, `err` is set and no reference is left.
  struct buffer_head *bh = sb_getblk(sb, block);
  if (!bh) {
    *err = -ENOMEM;
    return nullptr;
  }
  *err = ext4_journal_get_write_access(handle, bh);
  if (*err) {
    brelse(bh);
    return nullptr;
  }
  lock_buffer(bh);
  memset(bh->b_bytes, 0, sb->s_blocksize);
  set_buffer_uptodate(bh);
  unlock_buffer(bh);
  return bh;
}

int zero_blocks(struct super_block *sb, u64 block, u64 count) {
  // The block layer counts 512-byte sectors, so with 4096-byte blocks both numbers are shifted by
  // 3. The zeroes go straight to the device and not through the journal, which keeps large inode
  // tables from using up credits.
  unsigned int shift = sb->s_blocksize_bits - 9;
  return blkdev_issue_zeroout(sb->s_bdev, block << shift, count << shift, GFP_NOFS, 0);
}

// Sets the bits of clusters [first, last] in the bitmaps of the batch's groups.
int set_flexbg_block_bitmap(struct super_block *sb, handle_t *handle, struct ext4_new_flex_batch *batch, u64 first,
                            u64 last) {
  struct ext4_fs_info *sbi = sbi_of(sb);
  // The range may cross group borders and is cut at each. With 32768 one-block clusters a group
  // and first data block 0, clusters 98300 to 98309 become 4 bits from 32764 in group 2 and 6 bits
  // from 0 in group 3.
  u64 count = last - first + 1;
  u64 block = first << sbi->s_cluster_bits;
  while (count) {
    u32 group = ext4_block_to_group(sb, block);
    u64 start = (block - ext4_group_first_block(sb, group)) >> sbi->s_cluster_bits;
    u64 n = sbi->s_clusters_per_group - start;
    if (n > count) n = count;
    // The subtraction is unsigned, so a group before the batch turns into a huge index and fails
    // the same test as one behind it. A group with the uninit flag has no bitmap written yet and
    // is passed over too.
    u32 i = group - batch->groups[0].group;
    if (i < batch->count && !(batch->flags[i] & GD_BLOCK_UNINIT)) {
      int err = ext4_resize_top_up(handle);
      if (err) return err;
      struct buffer_head *bh = sb_getblk(sb, batch->groups[i].block_bitmap);
      if (!bh) return -ENOMEM;
      err = ext4_journal_get_write_access(handle, bh);
      if (!err) {
        ext4_bitmap_set_run(bh->b_bytes, (int)start, (int)n);
        err = ext4_handle_dirty_metadata(handle, nullptr, bh);
      }
      brelse(bh);
      if (err) return err;
    }
    count -= n;
    block += n << sbi->s_cluster_bits;
  }
  return 0;
}

// Writes the new groups' own blocks in a separate handle before anything refers to them. They lie
// beyond the current block count, so an interrupted run leaves the visible filesystem unchanged.
// This is also why the handle may be restarted halfway.
int setup_new_flex_group_blocks(struct super_block *sb, struct ext4_new_flex_batch *batch) {
  struct ext4_fs_info *sbi = sbi_of(sb);
  u32 reserved = sbi->s_disk_super->s_reserved_desc_blocks;
  bool meta_bg = has_meta_bg(sb);
  handle_t *handle = ext4_start_journal_handle(sb, HANDLE_RESIZE, 64);
  if (IS_ERR(handle)) return (int)PTR_ERR(handle);
  int err = 0;
  for (u32 i = 0; i < batch->count && !err; i++) {
    struct ext4_new_group_spec *g = &batch->groups[i];
    u64 start = ext4_group_first_block(sb, g->group);
    // In the classic layout a group with a superblock copy also carries all descriptor blocks.
    // They are copied from memory here as they stand; the entries for the new groups follow later
    // through update_backups.
    if (!meta_bg && ext4_group_has_sb_backup(sb, g->group)) {
      u32 gdblocks = ext4_group_desc_blocks_in_group(sb, g->group);
      for (u32 j = 0; j < gdblocks && !err; j++) {
        err = ext4_resize_top_up(handle);
        if (err) break;
        struct buffer_head *gdb = sb_getblk(sb, start + 1 + j);
        if (!gdb) {
          err = -ENOMEM;
          break;
        }
        err = ext4_journal_get_write_access(handle, gdb);
        if (!err) {
          lock_buffer(gdb);
          memcpy(gdb->b_bytes, sbi->s_desc_buffers[j]->b_bytes, sb->s_blocksize);
          set_buffer_uptodate(gdb);
          unlock_buffer(gdb);
          err = ext4_handle_dirty_metadata(handle, nullptr, gdb);
        }
        brelse(gdb);
      }
      if (!err && reserved) err = zero_blocks(sb, start + 1 + gdblocks, reserved);
    }
    // For the batch this flag is also the order to do the zeroing now, so that the descriptor
    // later tells the truth about the table.
    if (!err && (batch->flags[i] & GD_ITABLE_ZEROED))
      err = zero_blocks(sb, g->inode_table, sbi->s_itable_blocks_per_group);
    if (!err && !(batch->flags[i] & GD_BLOCK_UNINIT)) {
      err = ext4_resize_top_up(handle);
      // bclean is skipped once topping up has failed, so that its own result does not overwrite
      // the first error.
      struct buffer_head *bh = err ? nullptr : bclean(handle, sb, g->block_bitmap, &err);
      if (bh) {
        // A cluster that is partly covered by overhead counts as used, so the number is rounded
        // up: 259 blocks with 16-block clusters mark 17 bits.
        u32 overhead = ext4_resize_group_overhead(sb, g->group);
        u32 oc = (overhead + sbi->s_cluster_ratio - 1) >> sbi->s_cluster_bits;
        if (oc) ext4_bitmap_set_run(bh->b_bytes, 0, (int)oc);
        u32 clusters = (g->blocks_count + sbi->s_cluster_ratio - 1) >> sbi->s_cluster_bits;
        // Bits past the end of the group are set so that nobody allocates there. A last group of
        // 20000 one-block clusters on 4096-byte blocks gets bits 20000 to 32767 set.
        ext4_bitmap_fill_end((int)clusters, (int)(sb->s_blocksize * 8), bh->b_bytes);
        err = ext4_handle_dirty_metadata(handle, nullptr, bh);
        brelse(bh);
      }
    }
    if (!err && !(batch->flags[i] & GD_INODE_UNINIT)) {
      err = ext4_resize_top_up(handle);
      struct buffer_head *bh = err ? nullptr : bclean(handle, sb, g->inode_bitmap, &err);
      if (bh) {
        // The inode bitmap is padded in the same way: with 8192 inodes a group, the bits from 8192
        // to the end of the block are set.
        ext4_bitmap_fill_end((int)sbi->s_inodes_per_group, (int)(sb->s_blocksize * 8), bh->b_bytes);
        err = ext4_handle_dirty_metadata(handle, nullptr, bh);
        brelse(bh);
      }
    }
  }
  // The placed bitmaps and inode tables, as runs of clusters.
  for (int kind = 0; kind < 3 && !err; kind++) {
    // Neighbouring positions are joined so that each run needs one pass over the bitmaps: sixteen
    // bitmaps in blocks 100 to 115 become one call. The join looks at the end of the run alone, so
    // positions must ascend within a kind, as ext4_resize_place_tables hands them out.
    u64 run_first = 0, run_last = 0;
    bool open = false;
    for (u32 i = 0; i < batch->count && !err; i++) {
      struct ext4_new_group_spec *g = &batch->groups[i];
      u64 b = kind == 0 ? g->block_bitmap : kind == 1 ? g->inode_bitmap : g->inode_table;
      u64 len = kind == 2 ? sbi->s_itable_blocks_per_group : 1;
      u64 first = b >> sbi->s_cluster_bits, last = (b + len - 1) >> sbi->s_cluster_bits;
      if (open && first <= run_last + 1) {
        if (last > run_last) run_last = last;
        continue;
      }
      if (open) err = set_flexbg_block_bitmap(sb, handle, batch, run_first, run_last);
      run_first = first;
      run_last = last;
      open = true;
    }
    // The last run is still open when the loop ends and has to be written here.
    if (open && !err) err = set_flexbg_block_bitmap(sb, handle, batch, run_first, run_last);
  }
  int serr = ext4_stop_journal_handle(handle);
  return err ? err : serr;
}

// Expects the descriptor buffers to be in place with write access, as ext4_add_new_descs leaves
// them, and the bitmaps to be written already, as their checksums are taken from the blocks.
int ext4_setup_new_descs(handle_t *handle, struct super_block *sb, struct ext4_new_flex_batch *batch) {
  struct ext4_fs_info *sbi = sbi_of(sb);
  for (u32 i = 0; i < batch->count; i++) {
    struct ext4_new_group_spec *g = &batch->groups[i];
    u32 group = g->group;
    struct buffer_head *gdb = sbi->s_desc_buffers[group / sbi->s_descs_per_block];
    auto *gd = (struct ext4_disk_group_desc *)(gdb->b_bytes + (group % sbi->s_descs_per_block) * sbi->s_desc_size);
    // The slot may hold old data from the device, and fields not set below must read as zero.
    memset(gd, 0, sbi->s_desc_size);
    ext4_gd_set_block_bitmap_location(sb, gd, g->block_bitmap);
    ext4_gd_set_inode_bitmap_location(sb, gd, g->inode_bitmap);
    ext4_gd_set_inode_table_location(sb, gd, g->inode_table);
    if (ext4_has_metadata_csum(sb)) {
      struct buffer_head *bh = ext4_resize_read_bitmap(sb, g->block_bitmap);
      if (!bh) {
        ext4_report_errno(sb, "ext4_setup_new_descs", __LINE__, -EIO);
        return -EIO;
      }
      ext4_block_bitmap_csum_set(sb, group, gd, bh);
      brelse(bh);
      bh = ext4_resize_read_bitmap(sb, g->inode_bitmap);
      if (!bh) {
        ext4_report_errno(sb, "ext4_setup_new_descs", __LINE__, -EIO);
        return -EIO;
      }
      // The inode checksum covers just the bytes that hold real inode bits: 8192 inodes a group
      // give 1024 bytes.
      ext4_inode_bitmap_csum_set(sb, group, gd, bh, sbi->s_inodes_per_group / 8);
      brelse(bh);
    }
    ext4_gd_set_free_clusters(sb, gd, g->free_clusters);
    // A new group has all its inodes free. With descriptor checksums they are also all recorded as
    // unused in the table, so that its tail need not be scanned.
    ext4_gd_set_free_inodes(sb, gd, sbi->s_inodes_per_group);
    if (ext4_has_group_desc_csum(sb)) ext4_gd_set_itable_unused(sb, gd, sbi->s_inodes_per_group);
    gd->gd_flags = batch->flags[i];
    // The checksum covers the other fields, so it must be computed last; a field changed after
    // this line would make the descriptor look corrupt.
    ext4_gd_update_checksum(sb, group, gd);
    int err = ext4_handle_dirty_metadata(handle, nullptr, gdb);
    if (err) {
      ext4_report_errno(sb, "ext4_setup_new_descs", __LINE__, err);
      return err;
    }
    // Gives the allocator its in-memory record of the group. This has to happen before
    // ext4_resize_update_super raises the group count, and the info array must have been grown by
    // the caller.
    err = ext4_mb_add_group_info(sb, group, gd);
    if (err) return err;
  }
  return 0;
}

// Makes the new groups visible. It runs under ext4_flex_group_add's handle, with write access to
// the superblock and after the descriptors are complete, and it has no failure path.
void ext4_resize_update_super(struct super_block *sb, struct ext4_new_flex_batch *batch) {
  struct ext4_fs_info *sbi = sbi_of(sb);
  struct ext4_disk_super *es = sbi->s_disk_super;
  u64 blocks = 0, free_blocks = 0;
  for (u32 i = 0; i < batch->count; i++) {
    blocks += batch->groups[i].blocks_count;
    free_blocks += (u64)batch->groups[i].free_clusters << sbi->s_cluster_bits;
  }
  u64 old_count = ext4_blocks_count(sb);
  // Keeps the reserved percentage, rounded down to a whole percent. With 50000 reserved of 1000000
  // blocks that is 5, so 327680 new blocks add 16384. Dividing first loses the fraction: 4.9
  // percent counts as 4.
  u64 share = old_count ? ext4_reserved_block_count(es, ext4_is_64bit(sb)) * 100 / old_count * blocks / 100 : 0;
  u32 inodes = sbi->s_inodes_per_group * batch->count;
  set_block_count(sb, old_count + blocks);
  set_free_block_count(sb, free_block_count(sb) + free_blocks);
  es->s_inode_count += inodes;
  es->s_free_inode_count += inodes;
  // Readers that see the new group count must see valid groups.
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  sbi->s_group_count += batch->count;
  // Groups up to this limit have block numbers that fit in 32 bits; with 32768 blocks a group it
  // is 131071.
  u32 mapped_max = 0xFFFFFFFFu / sbi->s_blocks_per_group;
  sbi->s_block_mapped_groups = sbi->s_group_count < mapped_max ? sbi->s_group_count : mapped_max;
  set_reserved_block_count(sb, ext4_reserved_block_count(es, ext4_is_64bit(sb)) + share);
  u64 free_clusters = free_blocks >> sbi->s_cluster_bits;
  sbi->s_free_clusters_counter += (s64)free_clusters;
  sbi->s_free_inodes_counter += inodes;
  if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_FLEX_BG) && sbi->s_log_groups_per_flex && sbi->s_flex_groups) {
    for (u32 i = 0; i < batch->count; i++) {
      // The flex group array must already reach this index, which the callers ensure through
      // ext4_alloc_flex_group_array. With 16 groups to a flex group, group 35 is counted in entry
      // 2.
      struct ext4_flex_group *fg = sbi->s_flex_groups[batch->groups[i].group >> sbi->s_log_groups_per_flex];
      atomic64_add(batch->groups[i].free_clusters, &fg->free_clusters);
      atomic_add((int)sbi->s_inodes_per_group, &fg->free_inodes);
    }
  }
  // The overhead on disk is replaced only when the recalculation returns 0; otherwise the previous
  // value stays.
  if (!ext4_calculate_overhead(sb)) es->s_overhead_clusters = sbi->s_overhead_clusters;
  if (test_opt(sb, EXT4_MOUNT_DEBUG))
    ext4_msg(sb, KERN_DEBUG, "EXT4-fs: added group %u:%llu blocks(%llu free %llu reserved)\n", batch->count,
             (unsigned long long)blocks, (unsigned long long)free_blocks, (unsigned long long)share);
}

// Adds one prepared batch in two stages: the groups' contents first, then descriptors and
// superblock in a single handle, so that a crash shows either none or all of the batch. `resize`
// may be null when the descriptors need nothing from the reservation.
int ext4_flex_group_add(struct super_block *sb, struct inode *resize, struct ext4_new_flex_batch *batch) {
  struct ext4_fs_info *sbi = sbi_of(sb);
  u64 o = ext4_blocks_count(sb);
  // A batch must be non-empty, start right after the last group and find that group full; a gap
  // would shift every later block-to-group calculation.
  if (!batch->count || (o - sbi->s_disk_super->s_first_data_block) % sbi->s_blocks_per_group ||
      batch->groups[0].group != sbi->s_group_count)
    return -EINVAL;
  int err = setup_new_flex_group_blocks(sb, batch);
  if (err) return err;
  u32 dpb = sbi->s_descs_per_block;
  // Enough credits for this handle without topping up, since a restart would split the change. For
  // 16 groups, 64 descriptors a block and 256 reserved blocks the sum is 3 + 1 + 1 + 256 = 261.
  int credits = 3 + 1 + (int)((batch->count + dpb - 1) / dpb) + sbi->s_disk_super->s_reserved_desc_blocks;
  handle_t *handle = ext4_start_journal_handle(sb, HANDLE_RESIZE, credits);
  if (IS_ERR(handle)) return (int)PTR_ERR(handle);
  err = ext4_journal_get_write_access(handle, sbi->s_super_buffer);
  u32 group = batch->groups[0].group;
  if (!err) err = ext4_add_new_descs(handle, sb, group, resize, batch->count);
  if (!err) err = ext4_setup_new_descs(handle, sb, batch);
  if (!err) {
    ext4_resize_update_super(sb, batch);
    err = ext4_handle_dirty_super(handle, sb);
  }
  int serr = ext4_stop_journal_handle(handle);
  if (!err) err = serr;
  if (err) return err;
  // The batch is committed to the handle's transaction by now, so trouble with the copies no
  // longer changes the result.
  update_backups(sb, sbi->s_super_buffer->b_blocknr, sbi->s_disk_super, 1024, false);
  u64 previous = 0;
  u32 last = group + batch->count - 1;
  // Goes over descriptor blocks, not groups: groups 60 to 70 with 64 descriptors a block touch
  // blocks 0 and 1, and each is copied once.
  for (u32 n = group / dpb; n <= last / dpb; n++) {
    struct buffer_head *gdb = sbi->s_desc_buffers[n];
    if (gdb->b_blocknr == previous) continue;
    update_backups(sb, gdb->b_blocknr, gdb->b_bytes, sb->s_blocksize, has_meta_bg(sb));
    previous = gdb->b_blocknr;
  }
  return 0;
}

// `count` checks of the user's group record; the warning of the first that fails, else 0.
int verify_group_input(struct super_block *sb, struct ext4_new_group_spec *input) {
  struct ext4_fs_info *sbi = sbi_of(sb);
  // The new group begins where the filesystem ends now, so its range is [start, end).
  u64 start = ext4_blocks_count(sb), end = start + input->blocks_count;
  u32 group = input->group;
  u64 itend = input->inode_table + sbi->s_itable_blocks_per_group;
  u32 overhead = ext4_resize_group_overhead(sb, group);
  u64 metaend = start + overhead;
  if (group != sbi->s_group_count) {
    ext4_warning(sb, "Cannot add at group %u (only %u groups)", group, sbi->s_group_count);
    return -EINVAL;
  }
  // Two blocks for the bitmaps, then the overhead and the inode table. For 32768 blocks, 259 of
  // overhead and a table of 512, 31995 remain. The signed type lets a group that is too small show
  // up as a negative value, which is refused below.
  s64 free = (s64)input->blocks_count - 2 - overhead - sbi->s_itable_blocks_per_group;
  // An output: ext4_flex_group_add later puts this number into the descriptor and the counters.
  input->free_clusters = free > 0 ? (u32)free : 0;
  if (test_opt(sb, EXT4_MOUNT_DEBUG))
    ext4_msg(sb, KERN_DEBUG, "EXT4-fs: adding %s group %u: %u blocks (%d free, %u reserved)\n",
             ext4_group_has_sb_backup(sb, group) ? "normal" : "no-super", group, input->blocks_count, (int)free,
             input->reserved_blocks);
  // The upper bound is exclusive, so the last block of a table is tested as itend - 1.
  auto inside = [](u64 b, u64 lo, u64 hi) { return b >= lo && b < hi; };
  if ((start - sbi->s_disk_super->s_first_data_block) % sbi->s_blocks_per_group) {
    ext4_warning(sb, "Last group not full");
  } else if (input->reserved_blocks > input->blocks_count / 5) {
    ext4_warning(sb, "Reserved blocks too high (%u)", input->reserved_blocks);
  } else if (free < 0) {
    ext4_warning(sb, "Bad blocks count %u", input->blocks_count);
  } else if (struct buffer_head *bh = read_block(sb, end - 1); !bh) {
    ext4_warning(sb, "Cannot read last block (%llu)", (unsigned long long)(end - 1));
    return -EIO;
  } else {
    brelse(bh);
    if (!inside(input->block_bitmap, start, end))
      ext4_warning(sb, "Block bitmap not in group (block %llu)", (unsigned long long)input->block_bitmap);
    else if (!inside(input->inode_bitmap, start, end))
      ext4_warning(sb, "Inode bitmap not in group (block %llu)", (unsigned long long)input->inode_bitmap);
    else if (!inside(input->inode_table, start, end) || !inside(itend - 1, start, end))
      ext4_warning(sb, "Inode table not in group (blocks %llu-%llu)", (unsigned long long)input->inode_table,
                   (unsigned long long)(itend - 1));
    else if (input->inode_bitmap == input->block_bitmap)
      ext4_warning(sb, "Block bitmap same as inode bitmap (%llu)", (unsigned long long)input->block_bitmap);
    else if (inside(input->block_bitmap, input->inode_table, itend))
      ext4_warning(sb, "Block bitmap (%llu) in inode table (%llu-%llu)", (unsigned long long)input->block_bitmap,
                   (unsigned long long)input->inode_table, (unsigned long long)(itend - 1));
    else if (inside(input->inode_bitmap, input->inode_table, itend))
      ext4_warning(sb, "Inode bitmap (%llu) in inode table (%llu-%llu)", (unsigned long long)input->inode_bitmap,
                   (unsigned long long)input->inode_table, (unsigned long long)(itend - 1));
    else if (inside(input->block_bitmap, start, metaend))
      ext4_warning(sb, "Block bitmap (%llu) in GDT table (%llu-%llu)", (unsigned long long)input->block_bitmap,
                   (unsigned long long)start, (unsigned long long)(metaend - 1));
    else if (inside(input->inode_bitmap, start, metaend))
      ext4_warning(sb, "Inode bitmap (%llu) in GDT table (%llu-%llu)", (unsigned long long)input->inode_bitmap,
                   (unsigned long long)start, (unsigned long long)(metaend - 1));
    else if (inside(input->inode_table, start, metaend) || inside(itend - 1, start, metaend))
      ext4_warning(sb, "Inode table (%llu-%llu) overlaps GDT table (%llu-%llu)",
                   (unsigned long long)input->inode_table, (unsigned long long)(itend - 1), (unsigned long long)start,
                   (unsigned long long)(metaend - 1));
    else
      return 0;
  }
  // Reached by each branch that only warned; success returns from the innermost else.
  return -EINVAL;
}

}  // namespace

int ext4_group_add(struct super_block *sb, const struct ext4_new_group_input *user) {
  struct ext4_fs_info *sbi = sbi_of(sb);
  struct ext4_disk_super *es = sbi->s_disk_super;
  struct ext4_new_group_spec input = {};
  input.group = user->group;
  input.block_bitmap = user->block_bitmap;
  input.inode_bitmap = user->inode_bitmap;
  input.inode_table = user->inode_table;
  input.blocks_count = user->blocks_count;
  input.reserved_blocks = user->reserved_blocks;
  // The reservation matters for a group with a superblock copy, because that group must also
  // receive copies of the reserved blocks.
  u32 reserved = ext4_group_has_sb_backup(sb, input.group) ? es->s_reserved_desc_blocks : 0;
  u32 off = input.group % sbi->s_descs_per_block;
  // Zero means the group opens a new descriptor block. With sparse_super the backup groups above 1
  // are odd powers, so such a group never needs a backup entry as well; without it the two cases
  // would meet, and that is refused.
  if (!off && !ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_SPARSE_SUPER)) {
    ext4_warning(sb, "Can't resize non-sparse filesystem further");
    return -EPERM;
  }
  // Unsigned addition wraps on overflow, so a sum smaller than the old count reveals it.
  if (ext4_blocks_count(sb) + input.blocks_count < ext4_blocks_count(sb)) {
    ext4_warning(sb, "blocks_count overflow");
    return -EINVAL;
  }
  if ((u64)es->s_inode_count + sbi->s_inodes_per_group > 0xFFFFFFFFull) {
    ext4_warning(sb, "inodes_count overflow");
    return -EINVAL;
  }
  struct inode *resize = nullptr;
  // Otherwise the group fits in an existing descriptor block and has no copies to record, and the
  // null inode is passed on.
  if (reserved || !off) {
    if (!has_resize_inode(sb) || !es->s_reserved_desc_blocks) {
      ext4_warning(sb, "No reserved GDT blocks, can't resize");
      return -EPERM;
    }
    resize = ext4_iget(sb, RESIZE_INO, EXT4_IGET_SPECIAL);
    if (IS_ERR(resize)) {
      ext4_warning(sb, "Error opening resize inode");
      return (int)PTR_ERR(resize);
    }
  }
  int err = verify_group_input(sb, &input);
  // The in-memory arrays are enlarged before the group is added, since later steps index them by
  // the new group number.
  if (!err) err = ext4_alloc_flex_group_array(sb, input.group + 1);
  if (!err) err = ext4_mb_grow_group_info_array(sb, input.group + 1);
  if (!err) {
    u16 flags = 0;
    // A batch of one that borrows local variables; it is used only during the call below. Zero
    // flags make setup_new_flex_group_blocks write both bitmaps.
    struct ext4_new_flex_batch batch = {1, &input, &flags};
    input.metadata_blocks = (u16)ext4_resize_group_overhead(sb, input.group);
    err = ext4_flex_group_add(sb, resize, &batch);
  }
  if (resize) iput(resize);
  return err;
}

namespace {

// ---- growing to a size -------------------------------------------------------------------------------------

bool ext4_resize_next_batch(struct super_block *sb, struct ext4_new_flex_batch *batch, u64 n, u32 flex_size) {
  struct ext4_fs_info *sbi = sbi_of(sb);
  u64 o = ext4_blocks_count(sb);
  if (o == n) return false;
  u64 first_data = sbi->s_disk_super->s_first_data_block;
  if (WARN_ON((o - first_data) % sbi->s_blocks_per_group)) return false;
  u32 group = ext4_block_to_group(sb, o);
  u32 last = ext4_block_to_group(sb, n - 1);
  // Index of the last cluster used in the last group, counted from the start of that group.
  u32 last_offset = (u32)(((n - 1 - first_data) % sbi->s_blocks_per_group) >> sbi->s_cluster_bits);
  // flex_size is a power of two, so the OR gives the last group of the current flex group: 20 | 15
  // = 31. A batch that starts at group 20 thus has 12 groups, and later ones start on a border.
  u32 end = group | (flex_size - 1);
  if (end > last) end = last;
  batch->count = end - group + 1;
  bool csum = ext4_has_group_desc_csum(sb);
  for (u32 i = 0; i < batch->count; i++) {
    struct ext4_new_group_spec *g = &batch->groups[i];
    memset(g, 0, sizeof(*g));
    g->group = group + i;
    g->blocks_count = sbi->s_blocks_per_group;
    g->metadata_blocks = (u16)ext4_resize_group_overhead(sb, group + i);
    g->free_clusters = sbi->s_clusters_per_group;
    if (csum) {
      // With descriptor checksums the bitmaps can be left unwritten and marked so. The table is
      // zeroed right away only if no background initialisation is enabled by the mount option.
      batch->flags[i] = GD_INODE_UNINIT | GD_BLOCK_UNINIT;
      if (!test_opt(sb, EXT4_MOUNT_INIT_INODE_TABLE)) batch->flags[i] |= GD_ITABLE_ZEROED;
    } else {
      batch->flags[i] = GD_ITABLE_ZEROED;
    }
  }
  if (end == last) {
    u32 i = batch->count - 1;
    // The filesystem's last group gets a real bitmap, since it may be partial and needs its end
    // padding.
    if (csum) batch->flags[i] &= (u16)~GD_BLOCK_UNINIT;
    if (last_offset != sbi->s_clusters_per_group - 1) {
      batch->groups[i].blocks_count = (last_offset + 1) << sbi->s_cluster_bits;
      // With 32768 clusters a group and last_offset 19999, 12768 clusters are missing and 20000
      // remain.
      batch->groups[i].free_clusters -= sbi->s_clusters_per_group - last_offset - 1;
    }
  }
  return true;
}

// Places every batch group's block bitmap, inode bitmap and inode table, packed after the groups' overhead.
int ext4_resize_place_tables(struct super_block *sb, struct ext4_new_flex_batch *batch, u32 flex_size) {
  struct ext4_fs_info *sbi = sbi_of(sb);
  // When groups hold each other's metadata, a group's used blocks no longer follow from its own
  // descriptor, so a group that receives some must have its bitmap written. Without flex groups
  // the mask changes nothing.
  u16 mask = flex_size > 1 ? (u16)~GD_BLOCK_UNINIT : (u16)0xFFFF;
  u32 first_group = batch->groups[0].group, last_group = first_group + batch->count - 1;
  u32 itb = sbi->s_itable_blocks_per_group;
  u32 src = first_group;
  u64 start_blk = 0, last_blk = 0;
  // Opens the next run of blocks; false when no source group is left.
  auto next_run = [&]() {
    if (src > last_group) return false;
    start_blk = ext4_group_first_block(sb, src);
    last_blk = start_blk + batch->groups[src - first_group].blocks_count;
    start_blk += ext4_resize_group_overhead(sb, src);
    // Groups without overhead extend the run. For groups 16 to 31 with sparse_super, 25 and 27
    // carry copies, so the runs cover 16 to 24, 25 to 26 and 27 to 31.
    for (src++; src <= last_group && ext4_resize_group_overhead(sb, src) == 0; src++)
      last_blk += batch->groups[src - first_group].blocks_count;
    return true;
  };
  auto charge = [&](u64 block, u32 blocks) {
    // Charged to the group in which the block lies, not to the group it serves.
    u32 i = ext4_block_to_group(sb, block) - first_group;
    batch->groups[i].metadata_blocks = (u16)(batch->groups[i].metadata_blocks + blocks);
    batch->flags[i] &= mask;
  };
  if (!next_run()) return -ENOSPC;
  for (u32 i = 0; i < batch->count; i++) {
    while (start_blk >= last_blk)
      if (!next_run()) return -ENOSPC;
    batch->groups[i].block_bitmap = start_blk;
    charge(start_blk++, 1);
  }
  for (u32 i = 0; i < batch->count; i++) {
    while (start_blk >= last_blk)
      if (!next_run()) return -ENOSPC;
    batch->groups[i].inode_bitmap = start_blk;
    charge(start_blk++, 1);
  }
  for (u32 i = 0; i < batch->count; i++) {
    // A table must be contiguous, so a run with too little left is abandoned and the next one
    // opened. A bitmap needs just one free block.
    while (start_blk + itb > last_blk)
      if (!next_run()) return -ENOSPC;
    batch->groups[i].inode_table = start_blk;
    u32 g = ext4_block_to_group(sb, start_blk);
    u64 next_start = ext4_group_first_block(sb, g + 1);
    u32 here = itb;
    // A run can span groups, so a table may cross a border. With 512 blocks and 200 left in the
    // group, 200 are charged here and 312 to the next one.
    if (start_blk + itb > next_start) {
      // The part beyond the group's end is charged to the next group.
      u32 beyond = (u32)(start_blk + itb - next_start);
      charge(next_start, beyond);
      here -= beyond;
    }
    charge(start_blk, here);
    start_blk += itb;
  }
  for (u32 i = 0; i < batch->count; i++) {
    // Done after all placement, when the sums are final, and rounded up to whole clusters.
    u32 mc = (batch->groups[i].metadata_blocks + sbi->s_cluster_ratio - 1) >> sbi->s_cluster_bits;
    batch->groups[i].free_clusters -= mc;
  }
  if (test_opt(sb, EXT4_MOUNT_DEBUG))
    ext4_msg(sb, KERN_DEBUG, "EXT4-fs: adding a flex group with %d groups, flexbg size is %d:\n", (int)batch->count,
             (int)flex_size);
  return 0;
}

// Switches the layout for descriptor blocks added from now on; existing ones stay where they are.
// `resize` is null if there was no resize inode, and then only the superblock changes.
int ext4_convert_meta_bg(struct super_block *sb, struct inode *resize) {
  struct ext4_fs_info *sbi = sbi_of(sb);
  struct ext4_disk_super *es = sbi->s_disk_super;
  ext4_msg(sb, KERN_INFO, "Converting file system to meta_bg");
  int credits = 1;
  if (resize) {
    // The reservation has to be used up, because the resize inode that owns it is emptied here.
    if (es->s_reserved_desc_blocks) {
      ext4_error(sb, "Unexpected non-zero s_reserved_gdt_blocks");
      return -EPERM;
    }
    // An exhausted resize inode owns just its double-indirect block, so i_blocks must be that one
    // block in sectors: 8 for 4096-byte blocks without clusters. Anything else means the inode is
    // not what the code is about to free.
    u64 one_block = 1ull << (resize->i_blkbits - (9 - sbi->s_cluster_bits));
    bool ok = resize->i_blocks == one_block;
    for (unsigned int i = 0; i < EXT4_N_BLOCKS && ok; i++)
      if (i != EXT4_DIND_SLOT && EXT4_I(resize)->i_block_area[i]) ok = false;
    if (!ok || !EXT4_I(resize)->i_block_area[EXT4_DIND_SLOT]) {
      ext4_error(sb, "corrupted/inconsistent resize inode");
      return -EINVAL;
    }
    credits = 4;
  }
  // Freeing the resize inode's block revokes it: the handle needs a revoke credit for it.
  handle_t *handle = __ext4_journal_start_sb(sb, __LINE__, HANDLE_RESIZE, credits, 0, resize ? 1 : 0);
  if (IS_ERR(handle)) return (int)PTR_ERR(handle);
  int err = ext4_journal_get_write_access(handle, sbi->s_super_buffer);
  if (!err) {
    ext4_update_dynamic_rev(sb);
    es->s_compat_features &= ~COMPAT_RESIZE_INODE;
    es->s_incompat_features |= EXT4_FEATURE_INCOMPAT_META_BG;
    // Rounded up so that the descriptor blocks in use keep the old layout: 130 groups with 64
    // descriptors a block give 3. update_backups uses this value to find the copies of the old
    // blocks.
    es->s_first_meta_group = (sbi->s_group_count + sbi->s_descs_per_block - 1) / sbi->s_descs_per_block;
    err = ext4_handle_dirty_super(handle, sb);
    if (err) ext4_report_errno(sb, "ext4_convert_meta_bg", __LINE__, err);
  }
  if (!err && resize) {
    u64 dind = EXT4_I(resize)->i_block_area[EXT4_DIND_SLOT];
    ext4_free_blocks(handle, resize, nullptr, dind, 1, EXT4_FREE_METADATA | EXT4_FREE_FORGET);
    // The slot and the count are cleared in the same handle as the free, so the inode never refers
    // to a released block on disk.
    EXT4_I(resize)->i_block_area[EXT4_DIND_SLOT] = 0;
    resize->i_blocks = 0;
    err = ext4_journal_mark_inode_dirty(handle, resize, "ext4_convert_meta_bg", __LINE__);
    if (err) ext4_report_errno(sb, "ext4_convert_meta_bg", __LINE__, err);
  }
  int serr = ext4_stop_journal_handle(handle);
  return err ? err : serr;
}

}  // namespace

// Runs in passes from `again`, each working from the current block count. A pass may shorten the
// goal to what the reservation allows and keep the full one in `retry`; once that is reached, the
// next pass finds no reservation, converts to meta_bg and continues to the full goal.
int ext4_resize_fs(struct super_block *sb, u64 n) {
  struct ext4_fs_info *sbi = sbi_of(sb);
  struct ext4_disk_super *es = sbi->s_disk_super;
  struct buffer_head *bh = n ? read_block(sb, n - 1) : nullptr;
  if (!bh) {
    ext4_warning(sb, "can't read last block, resize aborted");
    return -ENOSPC;
  }
  brelse(bh);
  // Rounds down to a whole cluster: with a ratio of 16, 100010 becomes 100000.
  if (ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_BIGALLOC)) n &= ~(u64)(sbi->s_cluster_ratio - 1);
  u64 retry = 0;
  struct inode *resize = nullptr;
  struct ext4_new_flex_batch batch = {};
  u32 flex_size = 1u << sbi->s_log_groups_per_flex;
  unsigned long start_tick = jiffies;
  int err = 0;
again:
  {
    u64 o = ext4_blocks_count(sb);
    ext4_msg(sb, KERN_INFO, "resizing filesystem from %llu to %llu blocks", (unsigned long long)o,
             (unsigned long long)n);
    if (n < o) {
      ext4_warning(sb, "can't shrink FS - resize aborted");
      err = -EINVAL;
      goto out;
    }
    if (n == o) goto out;
    u64 first_data = es->s_first_data_block;
    u32 ng = ext4_block_to_group(sb, n - 1);
    // Keeps the 32-bit inode count from wrapping; with 8192 inodes a group the limit is 524287.
    if (ng >= 0xFFFFFFFFu / sbi->s_inodes_per_group) {
      ext4_warning(sb, "resize would cause inodes_count overflow");
      err = -EINVAL;
      goto out;
    }
    u32 og = ext4_block_to_group(sb, o - 1);
    u32 offset = (u32)(((o - 1 - first_data) % sbi->s_blocks_per_group) >> sbi->s_cluster_bits);
    u32 dpb = sbi->s_descs_per_block;
    u64 n_desc = ((u64)ng + 1 + dpb - 1) / dpb, o_desc = ((u64)sbi->s_group_count + dpb - 1) / dpb;
    if (has_resize_inode(sb)) {
      if (has_meta_bg(sb)) {
        ext4_error(sb, "resize_inode and meta_bg enabled simultaneously");
        err = -EINVAL;
        goto out;
      }
      if (n_desc > o_desc + es->s_reserved_desc_blocks) {
        retry = n;
        // The furthest size that existing and reserved descriptor blocks can describe. With 1 in
        // use, 1 reserved, 64 descriptors a block and 32768 blocks a group, it is 4194304 blocks.
        // With nothing reserved and full descriptor blocks it equals the current size, which
        // triggers the conversion below.
        n = (o_desc + es->s_reserved_desc_blocks) * dpb * sbi->s_blocks_per_group + first_data;
        ng = ext4_block_to_group(sb, n - 1);
      }
      if (!resize) {
        resize = ext4_iget(sb, RESIZE_INO, EXT4_IGET_SPECIAL);
        if (IS_ERR(resize)) {
          ext4_warning(sb, "Error opening resize inode");
          err = (int)PTR_ERR(resize);
          // Cleared so that the common exit does not call iput on an error pointer.
          resize = nullptr;
          goto out;
        }
      }
    }
    if ((!has_resize_inode(sb) && !has_meta_bg(sb)) || (has_resize_inode(sb) && n == o)) {
      err = ext4_convert_meta_bg(sb, resize);
      if (err) goto out;
      if (resize) {
        iput(resize);
        resize = nullptr;
      }
      // A goal cut to the reservation starts again at the full size; an
      // uncut one goes on with the meta_bg layout.
      if (retry) {
        n = retry;
        retry = 0;
        goto again;
      }
    }
    // The last new group must hold its own metadata.
    if (ng > og && ext4_group_first_block(sb, ng) + ext4_resize_group_overhead(sb, ng) + 2 + sbi->s_itable_blocks_per_group +
                           sbi->s_cluster_ratio >= n) {
      // Drops the last group when it would be too small and ends at the previous one. With no
      // overhead, a table of 512 and a ratio of 1, a last group of 515 blocks or fewer is dropped.
      n = ext4_group_first_block(sb, ng);
      retry = 0;
      if (resize) {
        iput(resize);
        resize = nullptr;
      }
      goto again;
    }
    // Either the goal is inside the current last group, or that group is filled first, since
    // ext4_flex_group_add insists on a full one. For o = 100000 and 32768 one-block clusters a
    // group, offset is 1695 and add 31072.
    u64 add = ng == og ? n - o : (u64)(sbi->s_clusters_per_group - (offset + 1)) << sbi->s_cluster_bits;
    if (add > 0) {
      err = ext4_group_extend_no_check(sb, o, add);
      if (err) goto out;
    }
    if (ext4_blocks_count(sb) == n && !retry) goto out;
    err = ext4_alloc_flex_group_array(sb, ng + 1);
    if (!err) err = ext4_mb_grow_group_info_array(sb, ng + 1);
    if (err) goto out;
    // The arrays depend on flex_size alone, so they are allocated once and kept for further
    // passes.
    if (!batch.groups) {
      if (flex_size >= 107374182u) {
        err = -ENOMEM;
        goto out;
      }
      batch.groups =
          (struct ext4_new_group_spec *)ext4_resize_alloc_array(flex_size, sizeof(struct ext4_new_group_spec));
      batch.flags = (u16 *)ext4_resize_alloc_array(flex_size, sizeof(u16));
      if (!batch.groups || !batch.flags) {
        err = -ENOMEM;
        goto out;
      }
    }
    unsigned long last_report = start_tick;
    while (ext4_resize_next_batch(sb, &batch, n, flex_size)) {
      if (jiffies - last_report >= 1000) {
        last_report = jiffies;
        ext4_msg(sb, KERN_INFO, "resized to %llu blocks", (unsigned long long)ext4_blocks_count(sb));
      }
      if (ext4_resize_place_tables(sb, &batch, flex_size)) break;
      // Each batch is complete on its own, so an error here leaves the filesystem at the size
      // reached by the batches before it.
      err = ext4_flex_group_add(sb, resize, &batch);
      if (err) break;
    }
    if (!err && retry) {
      n = retry;
      retry = 0;
      if (resize) {
        iput(resize);
        resize = nullptr;
      }
      goto again;
    }
  }
out:
  // Common exit for success and failure; the pointers may still be null. The final message prints
  // the size actually reached, which can be below the goal.
  kvfree(batch.groups);
  kvfree(batch.flags);
  if (resize) iput(resize);
  if (err) ext4_warning(sb, "error (%d) occurred during file system resize", err);
  ext4_msg(sb, KERN_INFO, "resized filesystem to %llu", (unsigned long long)ext4_blocks_count(sb));
  return err;
}

// ---- the ioctl commands ------------------------------------------------------------------------------------

namespace {

// Flushes the journal so the resize is on disk in its final place.
int flush_journal(struct super_block *sb) {
  journal_t *journal = sbi_of(sb)->s_journal;
  if (!journal) return 0;
  // Holds off new handles and waits for running ones, so the caller must not have a handle open.
  // The unlock has to follow even if the flush fails, or later updates would hang.
  jbd2_journal_lock_updates(journal);
  int err = jbd2_journal_flush(journal);
  jbd2_journal_unlock_updates(journal);
  return err;
}

// Write access for a resize already begun; refused on bigalloc file systems.
int resize_want_write(struct file *file, struct super_block *sb) {
  if (ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_BIGALLOC)) {
    ext4_msg(sb, KERN_ERR, "Online resizing not supported with bigalloc");
    return -EOPNOTSUPP;
  }
  // A return of 0 means write access is held and must be given back through resize_end_write.
  return mnt_want_write_file(file);
}

// Ends the writing part of a resize: journal flushed, write access dropped; the resize's own error comes first.
int resize_end_write(struct file *file, struct super_block *sb, int err) {
  // Flushed while write access is still held, and also after a failed resize, since part of it may
  // have been done.
  int ferr = flush_journal(sb);
  mnt_drop_write_file(file);
  return err ? err : ferr;
}

}  // namespace

int ext4_ioctl_group_extend(struct file *file, unsigned long arg) {
  struct super_block *sb = file_inode(file)->i_sb;
  int err = ext4_resize_begin(sb);
  if (err) return err;
  u32 n;
  // The resize has already begun here, so a failed copy must still go through ext4_resize_finish
  // below. The size is a 32-bit number in this command.
  if (_copy_from_user(&n, (const void __user *)arg, sizeof(n))) {
    err = -EFAULT;
  } else if (!(err = resize_want_write(file, sb))) {
    err = resize_end_write(file, sb, ext4_group_extend(sb, sbi_of(sb)->s_disk_super, n));
  }
  ext4_resize_finish(sb);
  return err;
}

int ext4_ioctl_group_add(struct file *file, unsigned long arg) {
  struct super_block *sb = file_inode(file)->i_sb;
  struct ext4_new_group_input rec;
  // Copied before the resize begins, so this return has nothing to release.
  if (_copy_from_user(&rec, (const void __user *)arg, sizeof(rec))) return -EFAULT;
  int err = ext4_resize_begin(sb);
  if (err) return err;
  if (!(err = resize_want_write(file, sb))) {
    err = resize_end_write(file, sb, ext4_group_add(sb, &rec));
    // Background zeroing of the inode table is asked for only after the group was added and the
    // flush succeeded.
    if (!err && ext4_has_group_desc_csum(sb) && test_opt(sb, EXT4_MOUNT_INIT_INODE_TABLE))
      err = ext4_register_li_request(sb, rec.group);
  }
  ext4_resize_finish(sb);
  return err;
}

int ext4_ioctl_resize_fs(struct file *file, unsigned long arg) {
  struct super_block *sb = file_inode(file)->i_sb;
  u64 n;
  if (_copy_from_user(&n, (const void __user *)arg, sizeof(n))) return -EFAULT;
  int err = ext4_resize_begin(sb);
  if (err) return err;
  if (!(err = resize_want_write(file, sb))) {
    // Remembered before growing, because it is also the number of the first new group, from which
    // background initialisation starts.
    u32 o_group = sbi_of(sb)->s_group_count;
    err = ext4_resize_fs(sb, n);
    // Called whether or not the resize succeeded, as some batches may have gone in before an
    // error, and ahead of the journal flush.
    if (sbi_of(sb)->s_journal) ext4_fc_flag_ineligible(sb, EXT4_FC_REASON_RESIZE);
    err = resize_end_write(file, sb, err);
    // A resize that only filled the last group adds no inode tables, so there is nothing to
    // initialise.
    if (!err && sbi_of(sb)->s_group_count > o_group && ext4_has_group_desc_csum(sb) &&
        test_opt(sb, EXT4_MOUNT_INIT_INODE_TABLE))
      err = ext4_register_li_request(sb, o_group);
  }
  ext4_resize_finish(sb);
  return err;
}
