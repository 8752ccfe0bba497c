// Changing ext4 directories: adding an entry (into the first block with
// room, or a new block at the end; into its hash leaf for an indexed
// directory), removing one, the body of a new directory, and the emptiness
// test of rmdir.
#include "ext4.h"
#include "ext4_dir.h"
#include "nolvo/buffer_head.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"

namespace {

unsigned int leaf_end(struct inode *dir) {
  return (unsigned int)dir->i_sb->s_blocksize - (ext4_has_metadata_csum(dir->i_sb) ? 12u : 0u);
}

u8 type_code(const struct super_block *sb, unsigned short mode) {
  if (!ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_FILETYPE)) return 0;
  switch (mode & S_IFMT) {
    case S_IFREG: return 1;
    case S_IFDIR: return 2;
    case S_IFCHR: return 3;
    case S_IFBLK: return 4;
    case S_IFIFO: return 5;
    case S_IFSOCK: return 6;
    case S_IFLNK: return 7;
    default: return 0;
  }
}

unsigned int used_len(const struct ext4_disk_dir_entry *de) {
  return de->inode ? ext4_dir_rec_len(de->name_len) : 0;
}

// Puts the name into the block when a record has room; -ENOSPC otherwise.
int add_to_block(handle_t *handle, struct inode *dir, const struct hashed_name *name, struct inode *inode,
                 struct buffer_head *bh) {
  unsigned int need = ext4_dir_rec_len(name->len), end = leaf_end(dir), off = 0;
  struct ext4_disk_dir_entry *de = nullptr;
  while (off < end) {
    de = (struct ext4_disk_dir_entry *)(bh->b_bytes + off);
    if (ext4_validate_dir_entry(dir, nullptr, de, bh, (const char *)bh->b_bytes, (int)end, off)) return -EFSCORRUPTED;
    if (de->rec_len - used_len(de) >= need) break;
    off += de->rec_len;
  }
  if (off >= end) return -ENOSPC;
  int err = ext4_journal_get_write_access(handle, bh);
  if (err) return err;
  if (de->inode) {
    unsigned int keep = ext4_dir_rec_len(de->name_len);
    auto *next = (struct ext4_disk_dir_entry *)((u8 *)de + keep);
    next->rec_len = (u16)(de->rec_len - keep);
    de->rec_len = (u16)keep;
    de = next;
  }
  de->inode = (u32)inode->i_ino;
  de->name_len = (u8)name->len;
  de->file_type = type_code(dir->i_sb, inode->i_mode);
  memcpy(de->name, name->name, name->len);
  dir->i_mtime = dir->i_ctime = current_time(dir);
  if (ext4_has_metadata_csum(dir->i_sb)) ext4_dirblock_csum_set(dir, bh);
  err = ext4_handle_dirty_metadata(handle, dir, bh);
  if (!err) err = ext4_journal_mark_inode_dirty(handle, dir, "add_dirent_to_buf", __LINE__);
  return err;
}

// A fresh leaf block: one unused record over the whole block and the tail.
void init_leaf(struct inode *dir, struct buffer_head *bh) {
  memset(bh->b_bytes, 0, dir->i_sb->s_blocksize);
  auto *de = (struct ext4_disk_dir_entry *)bh->b_bytes;
  de->rec_len = (u16)leaf_end(dir);
  if (ext4_has_metadata_csum(dir->i_sb))
    ext4_dir_tail_init((struct ext4_disk_dir_tail *)(bh->b_bytes + leaf_end(dir)),
                       (unsigned int)dir->i_sb->s_blocksize);
}

struct buffer_head *append_block(handle_t *handle, struct inode *dir, u32 *block) {
  struct super_block *sb = dir->i_sb;
  u32 max_kb = EXT4_SB(sb)->s_max_dir_size_kb;
  if (max_kb && ((u64)dir->i_size >> 10) + (sb->s_blocksize >> 10) > max_kb) return (struct buffer_head *)ERR_PTR(-ENOSPC);
  *block = (u32)((u64)dir->i_size >> sb->s_blocksize_bits);
  struct buffer_head *bh = ext4_bread(handle, dir, *block, EXT4_GET_BLOCKS_CREATE);
  if (IS_ERR(bh)) return bh;
  if (!bh) return (struct buffer_head *)ERR_PTR(-EIO);
  dir->i_size += sb->s_blocksize;
  EXT4_I(dir)->i_disksize = dir->i_size;
  int err = ext4_journal_mark_inode_dirty(handle, dir, "ext4_append", __LINE__);
  if (!err) err = ext4_journal_get_write_access(handle, bh);
  if (err) {
    brelse(bh);
    return (struct buffer_head *)ERR_PTR(err);
  }
  return bh;
}

}  // namespace

int ext4_add_entry(handle_t *handle, struct dentry *dentry, struct inode *inode) {
  struct inode *dir = d_inode(dentry->d_parent);
  const struct hashed_name *name = &dentry->d_name;
  struct super_block *sb = dir->i_sb;
  if (!name->len) return -EINVAL;
  if (name->len > EXT4_NAME_LEN) return -ENAMETOOLONG;
  if (ext4_dir_has_index_flag(dir)) {
    struct ext4_dx_frame frames[EXT4_HTREE_LEVEL];
    struct ext4_dx_hash_info hinfo = {};
    struct ext4_dx_frame *frame = dx_probe(name, dir, &hinfo, frames);
    if (IS_ERR(frame)) return (int)PTR_ERR(frame);
    u32 block = frame->at->block & EXT4_DX_BLOCK_MASK;
    struct buffer_head *bh = ext4_dir_read_block(dir, block, dir_block_kind::hashed_leaf);
    int err;
    if (IS_ERR(bh)) {
      err = (int)PTR_ERR(bh);
    } else {
      err = add_to_block(handle, dir, name, inode, bh);
      brelse(bh);
    }
    dx_release(frames);
    // Smallest form: a full hash leaf is not split yet; the name is refused with ENOSPC.
    return err;
  }
  u32 blocks = (u32)((u64)dir->i_size >> sb->s_blocksize_bits);
  for (u32 b = 0; b < blocks; b++) {
    struct buffer_head *bh = ext4_dir_read_block(dir, b, dir_block_kind::leaf);
    if (IS_ERR(bh)) return (int)PTR_ERR(bh);
    if (!bh) continue;
    int err = add_to_block(handle, dir, name, inode, bh);
    brelse(bh);
    if (err != -ENOSPC) return err;
  }
  u32 block;
  struct buffer_head *bh = append_block(handle, dir, &block);
  if (IS_ERR(bh)) return (int)PTR_ERR(bh);
  init_leaf(dir, bh);
  int err = add_to_block(handle, dir, name, inode, bh);
  brelse(bh);
  return err;
}

int ext4_delete_entry(handle_t *handle, struct inode *dir, struct ext4_disk_dir_entry *de_del,
                      struct buffer_head *bh) {
  unsigned int end = leaf_end(dir), off = 0;
  struct ext4_disk_dir_entry *prev = nullptr;
  while (off < end) {
    auto *de = (struct ext4_disk_dir_entry *)(bh->b_bytes + off);
    if (ext4_validate_dir_entry(dir, nullptr, de, bh, (const char *)bh->b_bytes, (int)end, off))
      return -EFSCORRUPTED;
    if (de == de_del) {
      int err = ext4_journal_get_write_access(handle, bh);
      if (err) return err;
      if (prev)
        prev->rec_len = (u16)(prev->rec_len + de->rec_len);
      else
        de->inode = 0;
      if (ext4_has_metadata_csum(dir->i_sb)) ext4_dirblock_csum_set(dir, bh);
      return ext4_handle_dirty_metadata(handle, dir, bh);
    }
    prev = de;
    off += de->rec_len;
  }
  return -ENOENT;
}

int ext4_dir_init_new(handle_t *handle, struct inode *dir, struct inode *inode) {
  u32 block;
  inode->i_size = 0;
  struct buffer_head *bh = append_block(handle, inode, &block);
  if (IS_ERR(bh)) return (int)PTR_ERR(bh);
  init_leaf(inode, bh);
  auto *de = (struct ext4_disk_dir_entry *)bh->b_bytes;
  de->inode = (u32)inode->i_ino;
  de->name_len = 1;
  de->rec_len = (u16)ext4_dir_rec_len(1);
  de->file_type = type_code(inode->i_sb, S_IFDIR);
  de->name[0] = '.';
  de = (struct ext4_disk_dir_entry *)(bh->b_bytes + ext4_dir_rec_len(1));
  de->inode = (u32)dir->i_ino;
  de->name_len = 2;
  de->rec_len = (u16)(leaf_end(inode) - ext4_dir_rec_len(1));
  de->file_type = type_code(inode->i_sb, S_IFDIR);
  de->name[0] = de->name[1] = '.';
  set_nlink(inode, 2);
  if (ext4_has_metadata_csum(inode->i_sb)) ext4_dirblock_csum_set(inode, bh);
  int err = ext4_handle_dirty_metadata(handle, inode, bh);
  brelse(bh);
  return err;
}

bool ext4_empty_dir(struct inode *inode) {
  struct super_block *sb = inode->i_sb;
  u32 blocks = (u32)((u64)inode->i_size >> sb->s_blocksize_bits);
  if (!blocks) return true;
  for (u32 b = 0; b < blocks; b++) {
    struct buffer_head *bh = ext4_dir_read_block(inode, b, dir_block_kind::any);
    if (IS_ERR(bh)) return false;
    if (!bh) continue;
    unsigned int end = (unsigned int)sb->s_blocksize, off = 0;
    while (off < end) {
      auto *de = (struct ext4_disk_dir_entry *)(bh->b_bytes + off);
      if (ext4_validate_dir_entry(inode, nullptr, de, bh, (const char *)bh->b_bytes, (int)end, off)) {
        brelse(bh);
        return false;
      }
      bool dot = b == 0 && ((de->name_len == 1 && de->name[0] == '.') ||
                            (de->name_len == 2 && de->name[0] == '.' && de->name[1] == '.'));
      if (de->inode && de->file_type != EXT4_FT_DIR_CSUM && !dot) {
        brelse(bh);
        return false;
      }
      off += de->rec_len;
    }
    brelse(bh);
  }
  return true;
}

// Points an existing entry at another inode (rename over a name, "..").
int ext4_set_entry_inode(handle_t *handle, struct inode *dir, struct ext4_disk_dir_entry *de, struct buffer_head *bh,
                         struct inode *inode) {
  int err = ext4_journal_get_write_access(handle, bh);
  if (err) return err;
  de->inode = (u32)inode->i_ino;
  de->file_type = type_code(dir->i_sb, inode->i_mode);
  if (ext4_has_metadata_csum(dir->i_sb)) ext4_dirblock_csum_set(dir, bh);
  return ext4_handle_dirty_metadata(handle, dir, bh);
}
