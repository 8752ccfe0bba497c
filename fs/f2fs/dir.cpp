// f2fs directory operations on the read side: a name looked up level by level through the hashed
// buckets, the parent entry, the emptiness test and listing by block and slot positions.
#include "dir.h"
#include "nolvo/blkdev.h"
#include "nolvo/dirent.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/highmem.h"
#include "nolvo/jiffies.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/ratelimit.h"
#include "nolvo/sched.h"

namespace {

// Blocks of a block-based directory, never beyond the largest file.
u32 dir_blocks(struct inode *dir) {
  const u64 blocks = ((u64)i_size_read(dir) + BLKSIZE - 1) / BLKSIZE;
  const u32 limit = F2FS_SB(dir->i_sb)->file_block_limit;
  return blocks < limit ? (u32)blocks : limit;
}

// One level's bucket for the key: an entry (its page in *res_page), or none; a read error other than
// a hole ends the search with the error in *res_page.
f2fs_disk_dirent *find_in_level(struct inode *dir, u32 level, const f2fs_name_key *key, struct page **res_page) {
  f2fs_mem_inode *fi = F2FS_I(dir);
  const u32 slots = f2fs_dir_slots(key->disk_name_len);
  const u32 bucket = key->hash % f2fs_dir_level_buckets(level, fi->dir_level);
  u64 index = f2fs_dir_bucket_first_block(level, fi->dir_level, bucket);
  const u64 end = index + f2fs_dir_bucket_blocks(level);
  const u32 limit = F2FS_SB(dir->i_sb)->file_block_limit;
  f2fs_disk_dirent *de = nullptr;
  bool room = false;
  for (; index < end; index++) {
    if (index >= limit) {  // no file has a block there: a hole
      room = true;
      continue;
    }
    struct page *page = f2fs_lookup_data_page(dir, (u32)index);
    if (IS_ERR(page)) {
      if (PTR_ERR(page) == -ENOENT) {
        room = true;
        continue;
      }
      *res_page = page;
      break;
    }
    f2fs_dentry_view v;
    f2fs_block_view(&v, dir, (f2fs_dir_block *)kmap(page));
    int max_run = 0;
    de = f2fs_view_find_entry(&v, key, &max_run);
    if (de) {
      *res_page = page;
      break;
    }
    if (max_run >= (int)slots) room = true;
    f2fs_dir_put_page(page);
  }
  if (!de && room && fi->cached_hash != key->hash) {
    fi->cached_hash = key->hash;
    fi->cached_level = level;
  }
  return de;
}

}  // namespace

void f2fs_dir_put_page(struct page *page) {
  kunmap(page);
  put_page(page);
}

f2fs_disk_dirent *f2fs_dir_lookup(struct inode *dir, const f2fs_name_key *key, struct page **res_page) {
  f2fs_mem_inode *fi = F2FS_I(dir);
  f2fs_disk_dirent *de = nullptr;
  *res_page = nullptr;
  if (f2fs_inode_has_state(dir, FI_INLINE_DENTRY)) {
    de = f2fs_inline_dir_lookup(dir, key, res_page);
  } else if (dir_blocks(dir)) {
    if (fi->dir_depth > MAX_DIR_HASH_DEPTH) {
      f2fs_sb_printk(F2FS_SB(dir->i_sb), KERN_WARNING "Corrupted max_depth of %lu: %u", dir->i_ino, fi->dir_depth);
      fi->dir_depth = MAX_DIR_HASH_DEPTH;
      // A read-only mount keeps the clamp in memory: the inode is never written back there.
      if (!sb_rdonly(dir->i_sb)) f2fs_note_inode_dirty(dir, true);
    }
    for (u32 level = 0; level < fi->dir_depth; level++) {
      de = find_in_level(dir, level, key, res_page);
      if (de || IS_ERR(*res_page)) break;
    }
  }
  if (!de) fi->lookup_task = current_task;
  return de;
}

f2fs_disk_dirent *f2fs_dir_find_entry(struct inode *dir, const u8 *name, u32 len, struct page **res_page) {
  f2fs_name_key key;
  int err = f2fs_name_key_setup(dir, name, len, &key);
  if (err) {
    *res_page = (struct page *)ERR_PTR(err);
    return nullptr;
  }
  f2fs_disk_dirent *de = f2fs_dir_lookup(dir, &key, res_page);
  f2fs_name_key_release(&key);
  return de;
}

f2fs_disk_dirent *f2fs_dir_parent_entry(struct inode *dir, struct page **res_page) {
  return f2fs_dir_find_entry(dir, (const u8 *)"..", 2, res_page);
}

u32 f2fs_dir_inode_by_name(struct inode *dir, const u8 *name, u32 len, struct page **res_page) {
  f2fs_disk_dirent *de = f2fs_dir_find_entry(dir, name, len, res_page);
  if (!de) return 0;
  const u32 ino = de->ino;
  f2fs_dir_put_page(*res_page);
  return ino;
}

bool f2fs_dir_is_empty(struct inode *dir) {
  if (f2fs_inode_has_state(dir, FI_INLINE_DENTRY)) return f2fs_inline_dir_is_empty(dir);
  const u32 blocks = dir_blocks(dir);
  for (u32 index = 0; index < blocks; index++) {
    struct page *page = f2fs_get_locked_data_page(dir, index, false);
    if (IS_ERR(page)) {
      if (PTR_ERR(page) == -ENOENT) continue;
      return false;
    }
    const f2fs_dir_block *block = (const f2fs_dir_block *)kmap(page);
    // Block 0 starts with "." and "..".
    const bool used = f2fs_next_used_slot(block->bitmap, NR_DENTRY_IN_BLOCK, index ? 0 : 2) < NR_DENTRY_IN_BLOCK;
    kunmap(page);
    unlock_page(page);
    put_page(page);
    if (used) return false;
  }
  return true;
}

namespace {

int fill_dentries_walk(struct dir_context *ctx, const f2fs_dentry_view *v, u64 start_pos, bool readahead) {
  static DEFINE_RATELIMIT_RECORD(zero_namelen_limit, 5 * HZ, 10);
  f2fs_instance *fs = F2FS_SB(v->dir->i_sb);
  bool listed = false;
  u32 slot = (u32)((u64)ctx->pos % v->max_slots);
  while (slot < v->max_slots) {
    slot = f2fs_next_used_slot(v->bitmap, v->max_slots, slot);
    if (slot >= v->max_slots) break;
    const f2fs_disk_dirent *de = &v->entries[slot];
    if (!de->namelen) {
      // A follower slot seen as the start of an entry: the first slot, or right after a listed entry.
      if (slot == 0 || listed) {
        if (__ratelimit(&zero_namelen_limit))
          printk("%sF2FS-fs (%s): invalid namelen(0), ino:%u, run fsck to fix.\n", KERN_WARNING, fs->devname,
                 de->ino);
        f2fs_set_need_fsck(fs);
      }
      slot++;
      ctx->pos = (loff_t)(start_pos + slot);
      continue;
    }
    const unsigned char type = f2fs_dirent_type_to_dt(de);
    const u32 slots = f2fs_dir_slots(de->namelen);
    if (slots > v->max_slots - slot || de->namelen > F2FS_NAME_LEN) {
      f2fs_sb_printk(fs, KERN_WARNING "%s: corrupted namelen=%d, run fsck to fix.", "f2fs_fill_dentries",
                     (int)de->namelen);
      f2fs_set_need_fsck(fs);
      return -EUCLEAN;
    }
    if (f2fs_inode_encrypted(v->dir)) return -EOPNOTSUPP;
    if (!dir_emit(ctx, (const char *)v->names[slot], de->namelen, de->ino, type)) return 1;
    // The lister is likely to look at the inode next: its node page is on its way.
    if (readahead) f2fs_readahead_node_page(fs, de->ino);
    slot += slots;
    ctx->pos = (loff_t)(start_pos + slot);
    listed = true;
  }
  return 0;
}

}  // namespace

int f2fs_fill_dentries(struct dir_context *ctx, const f2fs_dentry_view *v, u64 start_pos) {
  if (F2FS_SB(v->dir->i_sb)->readdir_ra != 1) return fill_dentries_walk(ctx, v, start_pos, false);
  // The read-aheads of the walk gather on the plug and go out together.
  struct task_plug plug;
  blk_start_plug(&plug);
  int err = fill_dentries_walk(ctx, v, start_pos, true);
  blk_finish_plug(&plug);
  return err;
}

int f2fs_dir_readdir(struct file *file, struct dir_context *ctx) {
  struct inode *dir = file_inode(file);
  if (f2fs_inode_encrypted(dir)) return -EOPNOTSUPP;
  if (f2fs_inode_has_state(dir, FI_INLINE_DENTRY)) {
    int err = f2fs_inline_dir_readdir(file, ctx);
    return err < 0 ? err : 0;
  }
  const u32 blocks = dir_blocks(dir);
  struct readahead_window *ra = &file->f_ra;
  for (u64 n = (u64)ctx->pos / NR_DENTRY_IN_BLOCK; n < blocks; n++) {
    if (task_fatal_signal_pending(current_task)) return -ERESTARTSYS;
    _cond_resched();
    if (blocks - n > 1 && (n < ra->start || n >= (u64)ra->start + ra->size)) {
      struct readahead_request request = {file, dir->i_mapping, (unsigned long)n, 0, 0};
      page_cache_sync_ra(&request, ra, blocks - n < 4 ? (unsigned long)(blocks - n) : 4);
    }
    struct page *page = f2fs_lookup_data_page(dir, (u32)n);
    if (IS_ERR(page)) {
      if (PTR_ERR(page) != -ENOENT) return (int)PTR_ERR(page);
    } else {
      f2fs_dentry_view v;
      f2fs_block_view(&v, dir, (f2fs_dir_block *)kmap(page));
      int err = f2fs_fill_dentries(ctx, &v, n * NR_DENTRY_IN_BLOCK);
      f2fs_dir_put_page(page);
      if (err) return err < 0 ? err : 0;
    }
    ctx->pos = (loff_t)((n + 1) * NR_DENTRY_IN_BLOCK);
  }
  return 0;
}

int f2fs_dir_open(struct inode *inode, struct file *file) {
  (void)file;
  return f2fs_inode_encrypted(inode) ? -EACCES : 0;
}
