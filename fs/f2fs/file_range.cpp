// f2fs block exchange between file ranges: block addresses the last checkpoint covers move from one
// direct node to another without copying; blocks written since are copied through the page cache so
// that a crash before the next checkpoint cannot lose them. And the move-range command built on it.
#include "dir.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/highmem.h"
#include "nolvo/kernel.h"
#include "nolvo/mm_util.h"
#include "nolvo/mount.h"
#include "nolvo/pagemap.h"
#include "nolvo/slab.h"
#include "nolvo/uaccess.h"

namespace {

bool valid_data_address(u32 a) { return a != NULL_ADDR && a != NEW_ADDR && a != COMPRESS_ADDR; }

// Dirty for the next sync; roll-forward may rebuild the inode when it was clean or already could.
void mark_dirty_for_sync(struct inode *inode) {
  const bool recover = !f2fs_inode_has_state(inode, FI_DIRTY_INODE) || f2fs_inode_has_state(inode, FI_AUTO_RECOVER);
  f2fs_note_inode_dirty(inode, true);
  if (recover) F2FS_I(inode)->state_bits |= 1ul << FI_AUTO_RECOVER;
}

// Step 1 of a batch: the source addresses of src .. src + n - 1. A block the last checkpoint does not
// cover is taken out of its slot now (its address kept in addrs) and flagged for replacement.
int read_source(struct inode *inode, u64 src, u32 n, u32 *addrs, bool *replace) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  for (u32 i = 0; i < n;) {
    f2fs_dnode_handle dn;
    f2fs_dnode_handle_init_inode(&dn, inode);
    int err = f2fs_find_dnode_for_index(&dn, src + i, DNODE_LOOKUP_RA);
    if (err == -ENOENT) {
      if (!dn.max_level) return -ENOENT;
      const u64 next = f2fs_next_dnode_page_offset(dn.geometry, src + i, dn.max_level, dn.cur_level);
      const u64 skip = next > src + i ? next - (src + i) : 1;
      i += (u32)min((u64)skip, n - i);  // slots stay null
      continue;
    }
    if (err) return err;
    const u32 end = f2fs_dnode_slot_count(&dn);
    for (; dn.ofs_in_node < end && i < n; dn.ofs_in_node++, i++) {
      const u32 a = f2fs_dnode_slot_address(&dn, dn.ofs_in_node);
      addrs[i] = a;
      if (!valid_data_address(a)) continue;
      if (!f2fs_check_block_address(fs, a, DATA_GENERIC_ENHANCE)) {
        f2fs_dnode_handle_release(&dn);
        return -EUCLEAN;
      }
      if (!f2fs_block_valid_in_checkpoint(fs, a)) {
        if (fs->opts.mode == FS_MODE_LFS) {
          f2fs_dnode_handle_release(&dn);
          return -EOPNOTSUPP;
        }
        dn.data_blkaddr = NULL_ADDR;
        f2fs_dnode_store_blkaddr(&dn);
        replace[i] = true;
      }
    }
    f2fs_dnode_handle_release(&dn);
  }
  return 0;
}

// A checkpointed block: its contents are copied into a new block of the destination, then the source
// block is freed.
int copy_block(struct inode *src_inode, struct inode *dst_inode, u64 src, u64 dst) {
  struct page *psrc = f2fs_get_locked_data_page(src_inode, (u32)src, true);
  if (IS_ERR(psrc)) return (int)PTR_ERR(psrc);
  struct page *pdst = f2fs_new_data_page_for_write(dst_inode, nullptr, (u32)dst, true);
  if (IS_ERR(pdst)) {
    unlock_page(psrc);
    put_page(psrc);
    return (int)PTR_ERR(pdst);
  }
  f2fs_wait_page_writeback_done(F2FS_SB(dst_inode->i_sb), pdst, DATA, true, true);
  copy_highpage(pdst, psrc);
  set_page_dirty(pdst);
  unlock_page(pdst);
  put_page(pdst);
  unlock_page(psrc);
  put_page(psrc);
  int err = f2fs_free_block_range(src_inode, src, src + 1);
  // The page read for the copy would keep showing the freed block.
  truncate_pagecache_range(src_inode, (loff_t)(src * BLKSIZE), (loff_t)((src + 1) * BLKSIZE) - 1);
  return err;
}

// Step 2 of a batch.
int clone_batch(struct inode *src_inode, struct inode *dst_inode, u64 src, u64 dst, u32 n, u32 *addrs, bool *replace,
                bool full) {
  f2fs_instance *fs = F2FS_SB(dst_inode->i_sb);
  for (u32 i = 0; i < n;) {
    if (addrs[i] == NULL_ADDR && !full) {
      i++;
      continue;
    }
    if (replace[i] || addrs[i] == NULL_ADDR) {
      f2fs_dnode_handle dn;
      f2fs_dnode_handle_init_inode(&dn, dst_inode);
      int err = f2fs_find_dnode_for_index(&dn, dst + i, DNODE_ALLOC);
      if (err) return err;
      f2fs_node_info ni;
      if ((err = f2fs_lookup_node_info(fs, dn.nid, &ni))) {
        f2fs_dnode_handle_release(&dn);
        return err;
      }
      const u32 end = f2fs_dnode_slot_count(&dn);
      do {
        f2fs_release_dnode_blocks(&dn, 1);
        if (replace[i]) {
          // The block's charge moves with it.
          src_inode->i_blocks -= 1u << (LOG_BLKSIZE - 9);
          mark_dirty_for_sync(src_inode);
          dst_inode->i_blocks += 1u << (LOG_BLKSIZE - 9);
          mark_dirty_for_sync(dst_inode);
          // The slot's old block was freed just now, so nothing is taken from the segment table for it.
          f2fs_dnode_replace_block(&dn, NULL_ADDR, addrs[i], ni.version, true, false);
          replace[i] = false;
        }
        dn.ofs_in_node++;
        i++;
        const loff_t new_size = (loff_t)(dst + i) * BLKSIZE;
        if (i_size_read(dst_inode) < new_size) f2fs_set_file_size(dst_inode, new_size);
      } while (i < n && dn.ofs_in_node < end && (replace[i] || (addrs[i] == NULL_ADDR && full)));
      f2fs_dnode_handle_release(&dn);
      continue;
    }
    int err = copy_block(src_inode, dst_inode, src + i, dst + i);
    if (err) return err;
    i++;
  }
  return 0;
}

// A failed batch: every block still flagged goes back to its source slot, or is freed when that slot
// is gone.
void roll_back(struct inode *src_inode, u64 src, u32 n, const u32 *addrs, const bool *replace) {
  f2fs_instance *fs = F2FS_SB(src_inode->i_sb);
  for (u32 i = 0; i < n; i++) {
    if (!replace[i]) continue;
    f2fs_dnode_handle dn;
    f2fs_dnode_handle_init_inode(&dn, src_inode);
    if (!f2fs_find_dnode_for_index(&dn, src + i, DNODE_LOOKUP)) {
      f2fs_dnode_update_blkaddr(&dn, addrs[i]);
      f2fs_dnode_handle_release(&dn);
    } else {
      f2fs_release_valid_blocks(fs, src_inode, 1);
      f2fs_free_block_address(fs, addrs[i]);
    }
  }
}

bool regular(struct inode *inode) { return S_ISREG(inode->i_mode); }

}  // namespace

int f2fs_exchange_block_range(struct inode *src_inode, struct inode *dst_inode, u64 src, u64 dst, u64 count,
                              bool full) {
  const u32 batch = 4 * ADDRS_PER_BLOCK;
  while (count) {
    const u32 n = (u32)min((u64)count, batch);
    u32 *addrs = (u32 *)kvzalloc(sizeof(u32) * n, GFP_NOFS);
    bool *replace = (bool *)kvzalloc(sizeof(bool) * n, GFP_NOFS);
    if (!addrs || !replace) {
      kvfree(addrs);
      kvfree(replace);
      return -ENOMEM;
    }
    int err = read_source(src_inode, src, n, addrs, replace);
    if (!err) err = clone_batch(src_inode, dst_inode, src, dst, n, addrs, replace, full);
    if (err) roll_back(src_inode, src, n, addrs, replace);
    kvfree(addrs);
    kvfree(replace);
    if (err) return err;
    src += n;
    dst += n;
    count -= n;
  }
  return 0;
}

struct move_range_arg {
  u32 dst_fd;
  u64 pos_in, pos_out, len;
} __packed;
static_assert(sizeof(move_range_arg) == 28);

namespace {

int move_range(struct file *file_in, struct file *file_out, u64 pos_in, u64 pos_out, u64 len) {
  struct inode *src = file_inode(file_in), *dst = file_inode(file_out);
  f2fs_instance *fs = F2FS_SB(src->i_sb);
  if (file_in->f_path.mnt != file_out->f_path.mnt || src->i_sb != dst->i_sb) return -EXDEV;
  if (fs->read_only || sb_rdonly(src->i_sb)) return -EROFS;
  if (!regular(src) || !regular(dst)) return -EINVAL;
  if (f2fs_inode_encrypted(src) || f2fs_inode_encrypted(dst)) return -EOPNOTSUPP;
  if ((s64)pos_in < 0 || (s64)pos_out < 0 || (s64)len < 0) return -EINVAL;
  if (src == dst) {
    if (pos_in == pos_out) return 0;
    if (pos_out > pos_in && pos_out < pos_in + len) return -EINVAL;
  }
  inode_lock(src);
  if (src != dst && !down_write_trylock(&dst->i_rwsem)) {
    inode_unlock(src);
    return -EBUSY;
  }
  f2fs_mem_inode *si = F2FS_I(src), *di = F2FS_I(dst);
  int err = -EINVAL;
  const u64 src_size = (u64)i_size_read(src);
  const u64 dst_size = (u64)i_size_read(dst);
  u64 new_size = dst_size;
  if (pos_in + len < pos_in || pos_in + len > src_size) goto out;
  if (!len) len = src_size - pos_in;
  // Moves after the whole blocks of the source; a tail ending at the size takes the partial block.
  if (pos_out + len > dst_size) new_size = pos_out + len;
  if (pos_in + len == src_size) len = (pos_in + len + BLKSIZE - 1) / BLKSIZE * BLKSIZE - pos_in;
  err = 0;
  if (!len) goto out;
  err = -EINVAL;
  if ((pos_in | (pos_in + len) | pos_out) & (BLKSIZE - 1)) goto out;
  // Overlap checks with the rounded length: the destination may not start inside the source range.
  if (src == dst && pos_out > pos_in && pos_out < pos_in + len) goto out;
  if ((err = f2fs_convert_inline_to_blocks(src))) goto out;
  if ((err = f2fs_convert_inline_to_blocks(dst))) goto out;
  if ((err = filemap_write_and_wait_range(src->i_mapping, (loff_t)pos_in, (loff_t)(pos_in + len - 1)))) goto out;
  if ((err = filemap_write_and_wait_range(dst->i_mapping, (loff_t)pos_out, (loff_t)(pos_out + len - 1)))) goto out;
  f2fs_balance_free_space(fs, true);
  down_write(&si->i_gc_rwsem[1]);
  if (src != dst && !down_write_trylock(&di->i_gc_rwsem[1])) {
    err = -EBUSY;
    up_write(&si->i_gc_rwsem[1]);
    goto out;
  }
  down_read(&fs->cp_rwsem);
  // Cached pages of both ranges would hide the moved blocks.
  truncate_pagecache_range(src, (loff_t)pos_in, (loff_t)(pos_in + len - 1));
  truncate_pagecache_range(dst, (loff_t)pos_out, (loff_t)(pos_out + len - 1));
  f2fs_extent_tree_clear(src);
  if (src != dst) f2fs_extent_tree_clear(dst);
  err = f2fs_exchange_block_range(src, dst, pos_in / BLKSIZE, pos_out / BLKSIZE, len / BLKSIZE, false);
  if (!err) f2fs_set_file_size(dst, (loff_t)new_size);
  else if ((u64)i_size_read(dst) != dst_size) f2fs_set_file_size(dst, (loff_t)dst_size);
  up_read(&fs->cp_rwsem);
  if (src != dst) up_write(&di->i_gc_rwsem[1]);
  up_write(&si->i_gc_rwsem[1]);
out:
  if (src != dst) inode_unlock(dst);
  inode_unlock(src);
  return err;
}

}  // namespace

int f2fs_ioctl_move_range(struct file *file, unsigned long arg) {
  move_range_arg range;
  if (_copy_from_user(&range, (const void __user *)arg, sizeof(range))) return -EFAULT;
  if (!(file->f_mode & FM_READ) || !(file->f_mode & FM_WRITE)) return -EBADF;
  struct file *dst = fget(range.dst_fd);
  if (!dst) return -EBADF;
  if (!(dst->f_mode & FM_WRITE)) {
    fput(dst);
    return -EBADF;
  }
  int err = mnt_want_write_file(file);
  if (!err) {
    err = move_range(file, dst, range.pos_in, range.pos_out, range.len);
    mnt_drop_write_file(file);
  }
  fput(dst);
  return err;
}
