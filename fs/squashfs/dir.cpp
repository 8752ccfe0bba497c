// squashfs directories: the listing is a sequence of runs (a header naming
// the metadata block of the run's inodes and a base inode number, then up
// to 256 entries sorted by name); an extended directory also has an index
// of the listing's metadata blocks with each block's first name, which
// lets reads and lookups start close to where they need to be.  A read
// position is the listing position plus 3 ("." and ".." take 0 to 3).
#include "squashfs.h"

#include "nolvo/dcache.h"
#include "nolvo/dirent.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/kernel.h"
#include "nolvo/libfs.h"
#include "nolvo/printk.h"
#include "nolvo/read_write.h"
#include "nolvo/stat.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

const unsigned char squashfs_filetype_table[] = {DT_UNKNOWN, DT_DIR, DT_REG, DT_LNK, DT_BLK, DT_CHR, DT_FIFO, DT_SOCK};

// Where the listing position f (read position minus 3) is reached through
// the directory index: the block and offset to start reading at, and the
// listing position plus 3 of that start.
// Listing positions are 64-bit: an index entry's 32-bit position of 2 GiB
// or more would turn negative in an int, and so would the offset in the
// block, on which a metadata read makes no progress.
long long find_by_position(struct super_block *sb, u64 *next_block, int *next_offset, u64 index_start,
                           int index_offset, int index_count, long long f_pos) {
  struct squashfs_sb_info *msblk = squashfs_sb(sb);
  long long length = 0;
  if (f_pos <= 3) return f_pos;
  f_pos -= 3;
  for (int i = 0; i < index_count; i++) {
    struct squashfs_dir_index index;
    if (squashfs_read_meta(sb, &index, &index_start, &index_offset, sizeof(index)) < 0) break;
    if (index.index > f_pos) break;
    if (index.size >= SQUASHFS_NAME_LEN) break;  // size + 1 > 256, without the wrap of 0xFFFFFFFF
    if (squashfs_read_meta(sb, nullptr, &index_start, &index_offset, (int)index.size + 1) < 0) break;
    length = index.index;
    *next_block = index.start_block + msblk->dir_table_start;
  }
  *next_offset = (int)((length + *next_offset) % SQUASHFS_METADATA_SIZE);
  return length + 3;
}

int squashfs_dir_iterate(struct file *file, struct dir_context *ctx) {
  struct inode *inode = file_inode(file);
  struct super_block *sb = inode->i_sb;
  struct squashfs_sb_info *msblk = squashfs_sb(sb);
  struct squashfs_incore_inode *sqi = squashfs_i(inode);
  u64 block = sqi->start_block + msblk->dir_table_start;
  int offset = sqi->meta_offset;
  long long length;
  struct squashfs_dir_header dirh;

  struct squashfs_dir_entry *dire = (struct squashfs_dir_entry *)kmalloc(sizeof(struct squashfs_dir_entry) + SQUASHFS_NAME_LEN + 1, GFP_KERNEL);
  if (!dire) {
    pr_err("SQUASHFS error: Failed to allocate squashfs_dir_entry\n");
    return 0;
  }
  while (ctx->pos < 3) {
    const char *name = ctx->pos == 0 ? "." : "..";
    int size = ctx->pos == 0 ? 1 : 2;
    u64 ino = ctx->pos == 0 ? inode->i_ino : (u64)(unsigned int)sqi->parent_ino;
    if (!dir_emit(ctx, name, size, ino, squashfs_filetype_table[1])) goto finish;
    ctx->pos += size;
  }
  length = find_by_position(sb, &block, &offset, sqi->index_start, sqi->index_offset, sqi->index_count, ctx->pos);
  while (length < i_size_read(inode)) {
    if (squashfs_read_meta(sb, &dirh, &block, &offset, sizeof(dirh)) < 0) goto failed_read;
    length += sizeof(dirh);
    // count + 1 > 256, tested on the count itself: 0xFFFFFFFF would wrap
    // to a run of no entries.
    if (dirh.count >= SQUASHFS_DIR_COUNT) goto failed_read;
    unsigned int dir_count = dirh.count + 1;
    while (dir_count--) {
      if (squashfs_read_meta(sb, dire, &block, &offset, sizeof(*dire)) < 0) goto failed_read;
      unsigned int size = dire->size + 1u;
      if (size > SQUASHFS_NAME_LEN) goto failed_read;
      if (squashfs_read_meta(sb, dire->name, &block, &offset, (int)size) < 0) goto failed_read;
      length += sizeof(*dire) + size;
      if (ctx->pos >= length) continue;
      dire->name[size] = '\0';
      unsigned int inode_number = dirh.inode_number + (unsigned int)(int)dire->inode_number;
      if (dire->type > SQUASHFS_SOCKET_TYPE) goto failed_read;
      if (!dir_emit(ctx, dire->name, (int)size, inode_number, squashfs_filetype_table[dire->type])) goto finish;
      ctx->pos = length;
    }
  }
finish:
  kfree(dire);
  return 0;
failed_read:
  pr_err("SQUASHFS error: Unable to read directory block [%llx:%x]\n", block, offset);
  kfree(dire);
  return 0;
}

// Where a lookup of `name` starts: the last index entry whose first name
// is not above it.
long long find_by_name(struct super_block *sb, u64 *next_block, int *next_offset, u64 index_start,
                       int index_offset, int index_count, const char *name, int len) {
  struct squashfs_sb_info *msblk = squashfs_sb(sb);
  long long length = 0;
  struct squashfs_dir_index *index = (struct squashfs_dir_index *)kmalloc(sizeof(struct squashfs_dir_index) + SQUASHFS_NAME_LEN * 2 + 2, GFP_KERNEL);
  if (!index) {
    pr_err("SQUASHFS error: Failed to allocate squashfs_dir_index\n");
    return 3;
  }
  char *str = (char *)index + sizeof(*index) + SQUASHFS_NAME_LEN + 1;
  memcpy(str, name, (size_t)len);
  str[len] = '\0';
  for (int i = 0; i < index_count; i++) {
    if (squashfs_read_meta(sb, index, &index_start, &index_offset, sizeof(*index)) < 0) break;
    if (index->size >= SQUASHFS_NAME_LEN) break;  // size + 1 > 256, without the wrap
    unsigned int size = index->size + 1;
    if (squashfs_read_meta(sb, index->name, &index_start, &index_offset, (int)size) < 0) break;
    index->name[size] = '\0';
    if (strcmp(index->name, str) > 0) break;
    length = index->index;
    *next_block = index->start_block + msblk->dir_table_start;
  }
  *next_offset = (int)((length + *next_offset) % SQUASHFS_METADATA_SIZE);
  kfree(index);
  return length + 3;
}

struct dentry *squashfs_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int) {
  const unsigned char *name = (const unsigned char *)dentry->d_name.name;
  int len = (int)dentry->d_name.len;
  struct super_block *sb = dir->i_sb;
  struct squashfs_sb_info *msblk = squashfs_sb(sb);
  struct squashfs_incore_inode *sqi = squashfs_i(dir);
  u64 block = sqi->start_block + msblk->dir_table_start;
  int offset = sqi->meta_offset, err = 0;
  long long length;
  struct inode *inode = nullptr;
  struct squashfs_dir_header dirh;

  struct squashfs_dir_entry *dire = (struct squashfs_dir_entry *)kmalloc(sizeof(struct squashfs_dir_entry) + SQUASHFS_NAME_LEN + 1, GFP_KERNEL);
  if (!dire) {
    pr_err("SQUASHFS error: Failed to allocate squashfs_dir_entry\n");
    return (struct dentry *)ERR_PTR(-ENOMEM);
  }
  if (len > (int)SQUASHFS_NAME_LEN) {
    err = -ENAMETOOLONG;
    goto failed;
  }
  length = find_by_name(sb, &block, &offset, sqi->index_start, sqi->index_offset, sqi->index_count,
                        (const char *)name, len);
  while (length < i_size_read(dir)) {
    err = squashfs_read_meta(sb, &dirh, &block, &offset, sizeof(dirh));
    if (err < 0) goto read_failure;
    length += sizeof(dirh);
    if (dirh.count >= SQUASHFS_DIR_COUNT) goto data_error;  // count + 1 > 256, without the wrap
    unsigned int dir_count = dirh.count + 1;
    while (dir_count--) {
      err = squashfs_read_meta(sb, dire, &block, &offset, sizeof(*dire));
      if (err < 0) goto read_failure;
      unsigned int size = dire->size + 1u;
      if (size > SQUASHFS_NAME_LEN) goto data_error;
      err = squashfs_read_meta(sb, dire->name, &block, &offset, (int)size);
      if (err < 0) goto read_failure;
      length += sizeof(*dire) + size;
      if (name[0] < (unsigned char)dire->name[0]) goto exit_lookup;
      if (len == (int)size && !memcmp(name, dire->name, (size_t)len)) {
        u64 ino_ref = ((u64)dirh.start_block << 16) + dire->offset;
        unsigned int ino_num = dirh.inode_number + (unsigned int)(int)dire->inode_number;
        inode = squashfs_inode_get(sb, ino_ref, ino_num);
        goto exit_lookup;
      }
    }
  }
exit_lookup:
  kfree(dire);
  return d_splice_alias(inode, dentry);
data_error:
  err = -EIO;
read_failure:
  pr_err("SQUASHFS error: Unable to read directory block [%llx:%x]\n", sqi->start_block + msblk->dir_table_start,
         sqi->meta_offset);
failed:
  kfree(dire);
  return (struct dentry *)ERR_PTR(err);
}

} // namespace

const struct inode_ops squashfs_dir_inode_ops = {.lookup = squashfs_dir_lookup};

const struct file_ops squashfs_dir_ops = [] {
  struct file_ops ops = {};
  ops.llseek = generic_file_llseek;
  ops.read = generic_read_dir;
  ops.iterate_shared = squashfs_dir_iterate;
  return ops;
}();
