// ext4 extent swapping and online defragmentation: equal logical ranges of
// two extent-mapped files exchange their physical blocks, and a file's data
// moves onto a donor file's (usually contiguous) blocks one page at a time.
#include "ext4.h"
#include "mballoc.h"

#include "nolvo/buffer_head.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/mount.h"
#include "nolvo/uaccess.h"
#include "nolvo/kernel.h"
#include "nolvo/pagemap.h"
#include "nolvo/slab.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"

namespace {

constexpr int HANDLE_MOVE_EXTENTS = 9;
constexpr u32 EXT_MAX_BLOCKS = 0xFFFFFFFF;

bool in_range(u32 b, u32 first, u32 len) { return b >= first && b - first < len; }

struct ext4_disk_extent *leaf_extent(struct ext4_extent_path *path) {
  return path[ext4_ext_path_depth(path)].p_ext;
}

// Splits `ex` of `inode` at `lblk`; both halves keep its unwritten state.
int split_keeping_state(handle_t *handle, struct inode *inode, struct ext4_extent_path **pp,
                        struct ext4_disk_extent *ex, u32 lblk) {
  int flag = ext4_ext_is_unwritten(ex) ? EXT4_SPLIT_UNWRIT_FIRST | EXT4_SPLIT_UNWRIT_SECOND : 0;
  return ext4_split_extent_at(handle, inode, pp, lblk, flag, EXT4_EX_NO_CACHE | EXT4_GET_BLOCKS_PRE_IO);
}

}  // namespace

void ext4_data_sem_lock_pair(struct inode *a, struct inode *b) {
  if (a > b) {
    struct inode *t = a;
    a = b;
    b = t;
  }
  down_write(&EXT4_I(a)->i_data_sem);
  if (b != a) down_write(&EXT4_I(b)->i_data_sem);
}

void ext4_data_sem_unlock_pair(struct inode *a, struct inode *b) {
  up_write(&EXT4_I(a)->i_data_sem);
  if (b != a) up_write(&EXT4_I(b)->i_data_sem);
}

u32 ext4_swap_extents(handle_t *handle, struct inode *inode1, struct inode *inode2, u32 lblk1, u32 lblk2, u32 count,
                      bool mark_unwritten, int *error_out) {
  *error_out = ext4_es_drop_range(inode1, lblk1, count);
  if (*error_out) return 0;
  *error_out = ext4_es_drop_range(inode2, lblk2, count);
  if (*error_out) return 0;
  u32 swapped = 0, first1 = lblk1, first2 = lblk2, total = count;
  while (count) {
    struct ext4_extent_path *path1 = ext4_find_extent(inode1, lblk1, nullptr, EXT4_EX_NO_CACHE);
    if (IS_ERR(path1)) {
      *error_out = (int)PTR_ERR(path1);
      break;
    }
    struct ext4_extent_path *path2 = ext4_find_extent(inode2, lblk2, nullptr, EXT4_EX_NO_CACHE);
    if (IS_ERR(path2)) {
      *error_out = (int)PTR_ERR(path2);
      ext4_ext_path_free(path1);
      break;
    }
    struct ext4_disk_extent *ex1 = leaf_extent(path1), *ex2 = leaf_extent(path2);
    bool stop = !ex1 || !ex2;
    bool again = false;
    if (!stop) {
      u32 e1_blk = ex1->ee_block, e2_blk = ex2->ee_block;
      u32 e1_len = ext4_ext_get_actual_len(ex1), e2_len = ext4_ext_get_actual_len(ex2);
      if (!in_range(lblk1, e1_blk, e1_len) || !in_range(lblk2, e2_blk, e2_len)) {
        // A hole on either side: each side's next extent start, and both skip the larger distance.
        u32 next1 = e1_blk > lblk1 ? e1_blk : ext4_ext_next_allocated_lblk(path1);
        u32 next2 = e2_blk > lblk2 ? e2_blk : ext4_ext_next_allocated_lblk(path2);
        if (next1 == EXT_MAX_BLOCKS || next2 == EXT_MAX_BLOCKS) {
          stop = true;
        } else {
          u32 skip = next1 - lblk1 > next2 - lblk2 ? next1 - lblk1 : next2 - lblk2;
          if (skip > count) skip = count;
          lblk1 += skip;
          lblk2 += skip;
          count -= skip;
          again = true;
        }
      } else if (e1_blk < lblk1 || e2_blk < lblk2) {
        // Split so that both extents begin at their blocks.
        bool first = e1_blk < lblk1;
        *error_out = first ? split_keeping_state(handle, inode1, &path1, ex1, lblk1)
                           : split_keeping_state(handle, inode2, &path2, ex2, lblk2);
        if (*error_out) stop = true;
        else again = true;
      } else {
        u32 len = count;
        if (len > e1_len - (lblk1 - e1_blk)) len = e1_len - (lblk1 - e1_blk);
        if (len > e2_len - (lblk2 - e2_blk)) len = e2_len - (lblk2 - e2_blk);
        if (len != e1_len || len != e2_len) {
          // Split so that both extents end after len blocks.
          bool first = len != e1_len;
          *error_out = first ? split_keeping_state(handle, inode1, &path1, ex1, lblk1 + len)
                             : split_keeping_state(handle, inode2, &path2, ex2, lblk2 + len);
          if (*error_out) stop = true;
          else again = true;
        } else {
          int d1 = ext4_ext_path_depth(path1), d2 = ext4_ext_path_depth(path2);
          *error_out = ext4_ext_get_access(handle, inode1, path1 + d1);
          if (!*error_out) *error_out = ext4_ext_get_access(handle, inode2, path2 + d2);
          if (*error_out) {
            stop = true;
          } else {
            bool ex1_unwritten = ext4_ext_is_unwritten(ex1);
            u64 p1 = ext4_ext_pblock(ex1);
            ext4_ext_store_pblock(ex1, ext4_ext_pblock(ex2));
            ext4_ext_store_pblock(ex2, p1);
            ext4_ext_set_len(ex1, len, ex1_unwritten);
            ext4_ext_set_len(ex2, len, mark_unwritten);
            ext4_ext_merge_around(handle, inode2, path2, ex2);
            ext4_ext_merge_around(handle, inode1, path1, ex1);
            *error_out = __ext4_ext_dirty("ext4_swap_extents", __LINE__, handle, inode2,
                                          path2 + ext4_ext_path_depth(path2));
            int err1 = __ext4_ext_dirty("ext4_swap_extents", __LINE__, handle, inode1,
                                        path1 + ext4_ext_path_depth(path1));
            if (!*error_out) *error_out = err1;
            lblk1 += len;
            lblk2 += len;
            swapped += len;
            count -= len;
            if (*error_out) stop = true;
            else again = true;
          }
        }
      }
    }
    ext4_ext_path_free(path1);
    ext4_ext_path_free(path2);
    if (stop || !again) break;
  }
  // Splitting may have cached pieces of the ranges as they were before the exchange.
  ext4_es_drop_range(inode1, first1, total);
  ext4_es_drop_range(inode2, first2, total);
  return swapped;
}

namespace {

void drop_pages(struct address_space *mapping, loff_t from, loff_t to) {
  loff_t mask = (loff_t)PAGE_SIZE - 1;
  truncate_inode_pages_range(mapping, from & ~mask, (to | mask));
}

// Copies `count` blocks of the source file (from source block `o_blk`, all inside one page) onto the donor's
// blocks from `d_blk`, both ranges written back first, then swaps the two ranges' extents; the blocks swapped
// (0 with *err set).
// The data goes through the block device's buffers; the pages of both ranges are written back before and dropped
// after the swap, so no cached buffer keeps naming a block of before.
u32 move_extent_per_page(struct inode *orig, struct inode *donor, u32 o_blk, u32 d_blk, u32 count, int *err) {
  struct super_block *sb = orig->i_sb;
  unsigned int bits = sb->s_blocksize_bits;
  int retries = 0, busy_tries = 0;
  u32 swapped = 0;
again:
  *err = 0;
  loff_t o_from = (loff_t)o_blk << bits, o_to = ((loff_t)(o_blk + count) << bits) - 1;
  loff_t d_from = (loff_t)d_blk << bits, d_to = ((loff_t)(d_blk + count) << bits) - 1;
  *err = filemap_write_and_wait_range(orig->i_mapping, o_from, o_to);
  if (!*err) *err = filemap_write_and_wait_range(donor->i_mapping, d_from, d_to);
  // Copy each written source block onto the donor's block; unwritten ones read as zeroes anyway.
  for (u32 i = 0; i < count && !*err; i++) {
    struct ext4_map_request om = {}, dm = {};
    om.m_lblock = o_blk + i;
    om.m_len = 1;
    dm.m_lblock = d_blk + i;
    dm.m_len = 1;
    int r = ext4_map_blocks(nullptr, orig, &om, 0);
    int rd = r < 0 ? r : ext4_map_blocks(nullptr, donor, &dm, 0);
    if (r < 0 || rd < 0) {
      *err = r < 0 ? r : rd;
      break;
    }
    if (r == 0 || rd == 0) {
      *err = -ENODATA;
      break;
    }
    if (om.m_flags & EXT4_MAP_UNWRITTEN) continue;
    // File data reaches the disk through the page cache's own bios, so a
    // buffer of the block device (kept, say, from an earlier move) may hold
    // what the block had before: the block is read from the disk.
    struct buffer_head *src = sb_getblk(sb, om.m_pblock);
    if (!src) {
      *err = -ENOMEM;
      break;
    }
    lock_buffer(src);
    clear_buffer_uptodate(src);
    if (ext4_read_locked_buffer(src, 0)) {
      brelse(src);
      *err = -EIO;
      break;
    }
    struct buffer_head *dst = sb_getblk(sb, dm.m_pblock);
    if (!dst) {
      brelse(src);
      *err = -ENOMEM;
      break;
    }
    lock_buffer(dst);
    memcpy(dst->b_bytes, src->b_bytes, sb->s_blocksize);
    set_buffer_uptodate(dst);
    unlock_buffer(dst);
    mark_buffer_dirty(dst);
    // The data is on disk before the transaction that hands the blocks to the source commits.
    if (sync_dirty_buffer(dst)) *err = -EIO;
    brelse(dst);
    brelse(src);
  }
  if (*err) return 0;
  // Write-back may start handles of its own: the move's handle starts once the data is copied.
  handle_t *handle = ext4_start_journal_handle(sb, HANDLE_MOVE_EXTENTS, 2 * ext4_page_write_credits(orig));
  if (IS_ERR(handle)) {
    *err = (int)PTR_ERR(handle);
    return 0;
  }
  {
    ext4_data_sem_lock_pair(orig, donor);
    swapped = ext4_swap_extents(handle, orig, donor, o_blk, d_blk, count, true, err);
    ext4_data_sem_unlock_pair(orig, donor);
    // Cached pages and buffers of both ranges name the blocks of before the swap.  The pages were written back
    // whole, so they are dropped whole (a partial one would be zeroed and dirtied instead).
    drop_pages(orig->i_mapping, o_from, o_to);
    drop_pages(donor->i_mapping, d_from, d_to);
    if (*err && swapped) {
      // Give back what was swapped: the source keeps its data where it was.
      int err2 = 0;
      ext4_data_sem_lock_pair(orig, donor);
      u32 back = ext4_swap_extents(handle, donor, orig, d_blk, o_blk, swapped, false, &err2);
      ext4_data_sem_unlock_pair(orig, donor);
      if (back != swapped) {
        ext4_error_inode_err(orig, "move_extent_per_page", __LINE__, o_blk, -EIO,
                             "Unable to copy data block, data will be lost.");
        *err = -EIO;
      }
      swapped = 0;
    }
  }
  __ext4_journal_stop("move_extent_per_page", __LINE__, handle);
  if (*err == -ENOSPC && ext4_alloc_retry_allowed(sb, &retries)) goto again;
  if (*err == -EBUSY && busy_tries++ < 4 && EXT4_SB(sb)->s_journal &&
      jbd2_journal_force_commit_nested(EXT4_SB(sb)->s_journal))
    goto again;
  return swapped;
}

// The move's argument checks with both inodes and data semaphores held; *len is cut to both files' ends.
int check_move_arguments(struct inode *orig, struct inode *donor, u64 orig_start, u64 donor_start, u64 *len) {
  struct ext4_fs_info *sbi = EXT4_SB(orig->i_sb);
  if (donor->i_mode & (S_ISUID | S_ISGID)) return -EINVAL;
  if (EXT4_I(donor)->i_flags & (EXT4_IMMUTABLE_FL | EXT4_APPEND_FL)) return -EPERM;
  if ((orig->i_flags | donor->i_flags) & IF_SWAPFILE) return -EBUSY;
  const u32 *quota = sbi->s_disk_super->s_quota_inodes;
  auto is_quota = [quota](struct inode *i) { return i->i_ino && (i->i_ino == quota[0] || i->i_ino == quota[1]); };
  if (is_quota(orig) && is_quota(donor)) return -EBUSY;
  if (!(EXT4_I(orig)->i_flags & EXT4_EXTENTS_FL) || !(EXT4_I(donor)->i_flags & EXT4_EXTENTS_FL)) return -EOPNOTSUPP;
  if (!i_size_read(orig) || !i_size_read(donor)) return -EINVAL;
  u32 per_page = PAGE_SIZE >> orig->i_blkbits;
  if ((orig_start & (per_page - 1)) != (donor_start & (per_page - 1))) return -EINVAL;
  if (orig_start >= EXT_MAX_BLOCKS || donor_start >= EXT_MAX_BLOCKS || *len > EXT_MAX_BLOCKS ||
      donor_start + *len >= EXT_MAX_BLOCKS || orig_start + *len >= EXT_MAX_BLOCKS)
    return -EINVAL;
  u64 mask = orig->i_sb->s_blocksize - 1;
  u64 o_end = ((u64)i_size_read(orig) + mask) >> orig->i_blkbits;
  u64 d_end = ((u64)i_size_read(donor) + mask) >> orig->i_blkbits;
  if (orig_start >= o_end) *len = 0;
  else if (orig_start + *len > o_end) *len = o_end - orig_start;
  if (donor_start >= d_end) *len = 0;
  else if (donor_start + *len > d_end) *len = d_end - donor_start;
  return *len ? 0 : -EINVAL;
}

}  // namespace

int ext4_move_extent_range(struct inode *orig, struct inode *donor, u64 orig_blk, u64 donor_blk, u64 len,
                           u64 *moved_len) {
  *moved_len = 0;
  if (orig->i_sb != donor->i_sb || orig == donor) return -EINVAL;
  if (!S_ISREG(orig->i_mode) || !S_ISREG(donor->i_mode)) return -EINVAL;
  if (ext4_inode_journals_data(orig) || ext4_inode_journals_data(donor)) {
    ext4_msg(orig->i_sb, KERN_ERR, "Online defrag not supported with data journaling");
    return -EOPNOTSUPP;
  }
  if ((EXT4_I(orig)->i_flags | EXT4_I(donor)->i_flags) & EXT4_ENCRYPT_FL) {
    ext4_msg(orig->i_sb, KERN_ERR, "Online defrag not supported for encrypted files");
    return -EOPNOTSUPP;
  }
  lock_two_nondirectories(orig, donor);
  inode_dio_wait(orig);
  inode_dio_wait(donor);
  ext4_data_sem_lock_pair(orig, donor);
  int err = check_move_arguments(orig, donor, orig_blk, donor_blk, &len);
  u64 o_start = orig_blk, o_end = orig_blk + len, d_start = donor_blk;
  u32 per_page = PAGE_SIZE >> orig->i_blkbits;
  bool locked = true;
  while (!err && o_start < o_end) {
    struct ext4_extent_path *path = ext4_find_extent(orig, (u32)o_start, nullptr, EXT4_EX_NO_CACHE);
    if (IS_ERR(path)) {
      err = (int)PTR_ERR(path);
      break;
    }
    struct ext4_disk_extent *ex = leaf_extent(path);
    if (!ex) {
      ext4_ext_path_free(path);
      err = -ENODATA;
      break;
    }
    u64 ex_first = ex->ee_block, ex_end = ex_first + ext4_ext_get_actual_len(ex);
    if (ex_end <= o_start) {
      u32 next = ext4_ext_next_allocated_lblk(path);
      ext4_ext_path_free(path);
      if (next == EXT_MAX_BLOCKS) {
        err = -ENODATA;
        break;
      }
      d_start += next - o_start;
      o_start = next;
      continue;
    }
    ext4_ext_path_free(path);
    if (ex_first > o_start) {
      d_start += ex_first - o_start;
      o_start = ex_first;
      if (o_start >= o_end) break;
    }
    u64 piece = ex_end - o_start;
    if (o_start + piece > o_end) piece = o_end - o_start;
    u32 in_page = (u32)(o_start & (per_page - 1));
    if (piece > per_page - in_page) piece = per_page - in_page;
    ext4_data_sem_unlock_pair(orig, donor);
    locked = false;
    u32 moved = move_extent_per_page(orig, donor, (u32)o_start, (u32)d_start, (u32)piece, &err);
    ext4_data_sem_lock_pair(orig, donor);
    locked = true;
    if (err < 0) break;
    if (moved != piece) {
      // Only part of the piece was swapped: the rest is left where it is.
      o_start += moved;
      err = -ENODATA;
      break;
    }
    o_start += piece;
    d_start += piece;
  }
  u64 moved = o_start > orig_blk ? o_start - orig_blk : 0;
  *moved_len = moved > len ? len : moved;
  if (*moved_len) {
    ext4_discard_preallocations(orig, 0);
    ext4_discard_preallocations(donor, 0);
  }
  if (locked) ext4_data_sem_unlock_pair(orig, donor);
  unlock_two_nondirectories(orig, donor);
  return err;
}

// The move-extents record of the ioctl.
struct ext4_move_extent_record {
  u32 reserved;
  u32 donor_fd;
  u64 orig_start;
  u64 donor_start;
  u64 len;
  u64 moved_len;
};
static_assert(sizeof(struct ext4_move_extent_record) == 40);

int ext4_ioctl_move_ext(struct file *file, unsigned long arg) {
  if ((file->f_mode & (FM_READ | FM_WRITE)) != (FM_READ | FM_WRITE)) return -EBADF;
  struct ext4_move_extent_record me;
  if (_copy_from_user(&me, (const void __user *)arg, sizeof(me))) return -EFAULT;
  me.moved_len = 0;
  struct fd_ref donor = __fdget(me.donor_fd);
  struct file *dfile = fd_file(donor);
  if (!dfile) return -EBADF;
  int err = 0;
  struct super_block *sb = file_inode(file)->i_sb;
  if (!(dfile->f_mode & FM_WRITE)) {
    err = -EBADF;
  } else if (ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_BIGALLOC)) {
    ext4_msg(sb, KERN_ERR, "Online defrag not supported with bigalloc");
    err = -EOPNOTSUPP;
  } else {
    err = mnt_want_write_file(file);
    if (!err) {
      err = ext4_move_extent_range(file_inode(file), file_inode(dfile), me.orig_start, me.donor_start, me.len,
                                   &me.moved_len);
      mnt_drop_write_file(file);
      if (_copy_to_user((void __user *)arg, &me, sizeof(me))) err = -EFAULT;
    }
  }
  fdput(donor);
  return err;
}
