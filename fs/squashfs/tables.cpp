// squashfs tables: the id table (owner and group numbers), the fragment
// table (where each fragment block lies) and the export table (inode
// number to inode reference).  Each is stored in metadata blocks found
// through an index of block positions stored uncompressed; the loaders
// check that each index lies where the table layout says.
#include "squashfs.h"

#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/slab.h"

namespace {

constexpr u64 index_bytes(u64 count, unsigned int entry_size) {
  return (count * entry_size + SQUASHFS_METADATA_SIZE - 1) / SQUASHFS_METADATA_SIZE * 8;
}

// A metadata block and its length word.
constexpr u64 METADATA_SPAN = SQUASHFS_METADATA_SIZE + 2;

// The id and export indexes end exactly at `next`; each entry lies below
// the next one, and the last below the index, each by at most one block.
u64 *load_exact_index(struct super_block *sb, u64 start, u64 next, unsigned int count, unsigned int entry_size) {
  if (count == 0) return (u64 *)ERR_PTR(-EINVAL);
  u64 length = index_bytes(count, entry_size);
  if (length != next - start || next < start) return (u64 *)ERR_PTR(-EINVAL);
  u64 *table = (u64 *)squashfs_read_raw_table(sb, start, (int)length);
  if (IS_ERR(table)) return table;
  unsigned int n = (unsigned int)(length / 8);
  for (unsigned int i = 0; i < n; i++) {
    u64 end = i + 1 < n ? table[i + 1] : start;
    if (table[i] >= end || end - table[i] > METADATA_SPAN) {
      kfree(table);
      return (u64 *)ERR_PTR(-EINVAL);
    }
  }
  return table;
}

} // namespace

u64 *squashfs_load_id_index(struct super_block *sb, u64 start, u64 next, unsigned int count) {
  return load_exact_index(sb, start, next, (u16)count, 4);
}

u64 *squashfs_load_export_index(struct super_block *sb, u64 start, u64 next, unsigned int count) {
  return load_exact_index(sb, start, next, count, 8);
}

u64 *squashfs_load_fragment_index(struct super_block *sb, u64 start, u64 next, unsigned int count) {
  u64 length = index_bytes(count, sizeof(struct squashfs_fragment_entry));
  if (start + length > next || start + length < start) return (u64 *)ERR_PTR(-EINVAL);
  u64 *table = (u64 *)squashfs_read_raw_table(sb, start, (int)length);
  if (IS_ERR(table)) return table;
  if (table[0] >= start) {
    kfree(table);
    return (u64 *)ERR_PTR(-EINVAL);
  }
  return table;
}

int squashfs_id_get(struct super_block *sb, unsigned int index, unsigned int *id) {
  struct squashfs_sb_info *msblk = squashfs_sb(sb);
  if (index >= msblk->id_count) return -EINVAL;
  u64 block = msblk->id_index[index / (SQUASHFS_METADATA_SIZE / 4)];
  int offset = (int)((index * 4) % SQUASHFS_METADATA_SIZE);
  u32 value;
  int err = squashfs_read_meta(sb, &value, &block, &offset, sizeof(value));
  if (err < 0) return err;
  *id = value;
  return 0;
}

int squashfs_fragment_locate(struct super_block *sb, unsigned int fragment, u64 *start_block) {
  struct squashfs_sb_info *msblk = squashfs_sb(sb);
  if (fragment >= msblk->fragment_count) return -EIO;
  u64 block = msblk->fragment_index[fragment / (SQUASHFS_METADATA_SIZE / sizeof(struct squashfs_fragment_entry))];
  int offset = (int)((fragment * sizeof(struct squashfs_fragment_entry)) % SQUASHFS_METADATA_SIZE);
  struct squashfs_fragment_entry entry;
  int err = squashfs_read_meta(sb, &entry, &block, &offset, sizeof(entry));
  if (err < 0) return err;
  if (entry.size > SQUASHFS_DATA_WORD_MAX) return -EIO;
  *start_block = entry.start_block;
  return (int)entry.size;
}
