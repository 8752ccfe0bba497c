// ext4 extent swapping and online defragmentation: equal logical ranges of
// two extent-mapped files exchange their physical blocks, and a file's data
// moves onto a donor file's (usually contiguous) blocks one page at a time.
#include "ext4.h"
#include "mballoc.h"

#include "nolvo/buffer_head.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/highmem.h"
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

// Whether [lblk, lblk + count) of `inode` lies wholly in unwritten extents: 1 or 0; -ENODATA for a leaf without
// an extent, or the lookup's error.
int range_is_unwritten(struct inode *inode, u32 lblk, u32 count) {
  u64 b = lblk, end = (u64)lblk + count;
  while (b < end) {
    struct ext4_extent_path *path = ext4_find_extent(inode, (u32)b, nullptr, EXT4_EX_NO_CACHE);
    if (IS_ERR(path)) return (int)PTR_ERR(path);
    struct ext4_disk_extent *ex = leaf_extent(path);
    int r = 1;
    u64 ex_end = 0;
    if (!ex) {
      r = -ENODATA;
    } else {
      ex_end = (u64)ex->ee_block + ext4_ext_get_actual_len(ex);
      if (ex->ee_block > b || ex_end <= b || !ext4_ext_is_unwritten(ex)) r = 0;
    }
    ext4_ext_path_free(path);
    if (r <= 0) return r;
    b = ex_end;
  }
  return 1;
}

// Brings the blocks of the locked page in bytes [from, to) up to date from the file's blocks as they are mapped
// now, reading those that are not; a block not mapped (unwritten, or a hole) reads as zeroes.
int read_page_blocks(struct inode *inode, struct page *page, unsigned int from, unsigned int to) {
  struct buffer_head *head = page_buffers_ensure(page, inode, 0), *bh = head;
  unsigned int bsize = head->b_size, start = 0;
  u64 iblock = (u64)page->index << (PAGE_SHIFT - inode->i_blkbits);
  do {
    if (start + bsize <= from || start >= to || buffer_uptodate(bh)) continue;
    if (!buffer_mapped(bh)) {
      int err = ext4_getblock_cb(inode, iblock, bh, 0);
      bh->b_size = bsize;
      if (err) return err;
      if (!buffer_mapped(bh)) {
        zero_page_segments(page, start, start + bsize);
        set_buffer_uptodate(bh);
        continue;
      }
    }
    lock_buffer(bh);
    if (bh_submit_read(bh)) return -EIO;
  } while (start += bsize, iblock++, (bh = bh->b_page_next) != head);
  return 0;
}

// After the swap: the source page's blocks in bytes [from, to) are mapped again (now onto the donor's former
// blocks) and committed as written, so that write-back puts the page's data there.  An unwritten block is left
// clean: it reads as zeroes, as the page does.
int commit_page_blocks(handle_t *handle, struct inode *inode, struct page *page, unsigned int from,
                       unsigned int to) {
  if (!page_has_buffers(page)) create_empty_buffers(page, 1ul << inode->i_blkbits, 0);
  struct buffer_head *head = page_buffers(page), *bh = head;
  unsigned int bsize = head->b_size, start = 0;
  u64 iblock = (u64)page->index << (PAGE_SHIFT - inode->i_blkbits);
  do {
    if (start + bsize <= from || start >= to) continue;
    int err = ext4_getblock_cb(inode, iblock, bh, 0);
    bh->b_size = bsize;
    if (err) return err;
    if (buffer_mapped(bh)) {
      block_commit_write(page, start, start + bsize);
    } else if (!buffer_unwritten(bh)) {
      return -EIO;  // the swap left the block without a mapping
    } else {
      set_buffer_uptodate(bh);
    }
  } while (start += bsize, iblock++, (bh = bh->b_page_next) != head);
  struct ext4_incore_inode *ei = EXT4_I(inode);
  if (ext4_handle_valid(handle) && ei->jinode && ext4_inode_data_journal_mode(inode) == EXT4_INODE_ORDERED_DATA_MODE)
    return jbd2_journal_inode_ranged_write(handle, ei->jinode, ((loff_t)page->index << PAGE_SHIFT) + from,
                                           to - from);
  return 0;
}

// Whether the page's buffers could be given up (a page without buffers has none to keep).
bool release_buffers(struct page *page) { return !page_has_buffers(page) || try_to_release_page(page, 0); }

// Moves `count` blocks of the source file from block `o_blk` (all inside one page) onto the donor's blocks
// from `d_blk`: under both pages' locks the two ranges' extents are swapped and the source page's data is
// committed onto its new blocks through the page cache; an unwritten source range whose donor range is
// unwritten too is swapped without copying.  The blocks swapped (0 with *err set).
u32 move_extent_per_page(struct inode *orig, struct inode *donor, u32 o_blk, u32 d_blk, u32 count,
                         bool unwritten, int *err) {
  struct super_block *sb = orig->i_sb;
  unsigned int bits = sb->s_blocksize_bits, per_page_bits = PAGE_SHIFT - bits;
  unsigned long o_index = o_blk >> per_page_bits, d_index = d_blk >> per_page_bits;
  unsigned int from = (o_blk & ((1u << per_page_bits) - 1)) << bits;
  int retries = 0, busy_tries = 0;
  u32 swapped;
  // Dirty buffers cannot be given up: what the pages hold reaches the disk first.  Write-back may start
  // handles of its own, so this is done before the move's handle starts.
  *err = filemap_write_and_wait_range(orig->i_mapping, (loff_t)o_blk << bits,
                                      ((loff_t)(o_blk + count) << bits) - 1);
  if (!*err)
    *err = filemap_write_and_wait_range(donor->i_mapping, (loff_t)d_blk << bits,
                                        ((loff_t)(d_blk + count) << bits) - 1);
  if (*err) return 0;
again:
  *err = 0;
  swapped = 0;
  handle_t *handle = __ext4_journal_start_sb(sb, __LINE__, HANDLE_MOVE_EXTENTS, 2 * ext4_page_write_credits(orig), 0,
                                             ext4_free_revoke_credits(sb));
  if (IS_ERR(handle)) {
    *err = (int)PTR_ERR(handle);
    return 0;
  }
  // The bytes replaced: the last block of the file only up to its size.
  unsigned int replace = count << bits;
  loff_t size = i_size_read(orig);
  u64 last_block = size ? (u64)(size - 1) >> bits : 0;
  if ((u64)o_blk + count - 1 == last_block && (size & (sb->s_blocksize - 1)))
    replace = ((count - 1) << bits) + (unsigned int)(size & (sb->s_blocksize - 1));
  struct page *pages[2] = {nullptr, nullptr};  // source, donor
  bool orig_first = orig < donor;
  pages[orig_first ? 0 : 1] = grab_cache_page_write_begin(orig->i_mapping, o_index, 0);
  if (pages[orig_first ? 0 : 1])
    pages[orig_first ? 1 : 0] = grab_cache_page_write_begin(donor->i_mapping, d_index, 0);
  struct page *opage = pages[orig_first ? 0 : 1], *dpage = pages[orig_first ? 1 : 0];
  if (!opage || !dpage) {
    *err = -ENOMEM;
    goto stop;
  }
  wait_on_page_writeback(opage);
  wait_on_page_writeback(dpage);
  if (unwritten) {
    ext4_data_sem_lock_pair(orig, donor);
    int r = range_is_unwritten(orig, o_blk, count);
    if (r > 0) r = range_is_unwritten(donor, d_blk, count);
    if (r > 0) {
      if (!release_buffers(opage) || !release_buffers(dpage))
        *err = -EBUSY;
      else
        swapped = ext4_swap_extents(handle, orig, donor, o_blk, d_blk, count, true, err);
    } else if (r < 0) {
      *err = r;
    }
    ext4_data_sem_unlock_pair(orig, donor);
    if (r != 0) goto stop;
  }
  // The data copy.
  *err = read_page_blocks(orig, opage, from, from + (count << bits));
  if (*err) goto stop;
  if (!release_buffers(opage) || !release_buffers(dpage)) {
    *err = -EBUSY;
    goto stop;
  }
  ext4_data_sem_lock_pair(orig, donor);
  swapped = ext4_swap_extents(handle, orig, donor, o_blk, d_blk, count, true, err);
  ext4_data_sem_unlock_pair(orig, donor);
  if (!swapped) goto stop;
  if (swapped < count) replace = swapped << bits;
  {
    int cerr = commit_page_blocks(handle, orig, opage, from, from + replace);
    if (cerr) {
      // Give back what was swapped: the source keeps its data where it was.
      int err2 = 0;
      ext4_data_sem_lock_pair(orig, donor);
      u32 back = ext4_swap_extents(handle, donor, orig, d_blk, o_blk, swapped, false, &err2);
      ext4_data_sem_unlock_pair(orig, donor);
      if (back != swapped) {
        ext4_error_inode_err(orig, "move_extent_per_page", __LINE__, o_blk, -EIO,
                             "Unable to copy data block, data will be lost.");
        cerr = -EIO;
      }
      *err = cerr;
      swapped = 0;
    }
  }
stop:
  if (dpage) {
    unlock_page(dpage);
    put_page(dpage);
  }
  if (opage) {
    unlock_page(opage);
    put_page(opage);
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
    bool unwritten = ext4_ext_is_unwritten(ex);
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
    u32 moved = move_extent_per_page(orig, donor, (u32)o_start, (u32)d_start, (u32)piece, unwritten, &err);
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
