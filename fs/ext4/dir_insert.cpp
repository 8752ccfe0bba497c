// Changing ext4 directories: adding an entry (into the first block with
// room, or a new block at the end; into its hash leaf for an indexed
// directory, splitting a full leaf, splitting or deepening the index, and
// turning a one-block directory that overflows into an indexed one),
// removing one, the body of a new directory, and the emptiness test of rmdir.
#include "ext4.h"
#include "inline.h"
#include "ext4_dir.h"
#include "nolvo/buffer_head.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/sched.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"

// Index blocks carry their own checksum in the tail after the entry slots.
int ext4_handle_dirty_dx_node(handle_t *handle, struct inode *dir, struct buffer_head *bh) {
  ext4_dx_csum_set(dir, (struct ext4_disk_dir_entry *)bh->b_bytes);
  return ext4_handle_dirty_metadata(handle, dir, bh);
}

namespace {

// The bytes a leaf keeps for its checksum tail, and where its records end.
unsigned int csum_size(struct inode *dir) {
  return ext4_has_metadata_csum(dir->i_sb) ? (unsigned int)sizeof(struct ext4_disk_dir_tail) : 0u;
}
unsigned int leaf_end(struct inode *dir) { return (unsigned int)dir->i_sb->s_blocksize - csum_size(dir); }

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

// The directory's change counter: readdir re-checks its position when it moved.
void bump_version(struct inode *dir) { dir->i_version = (dir->i_version & ~1ull) + 2; }

unsigned int used_len(const struct ext4_disk_dir_entry *de) {
  return de->inode ? ext4_dir_rec_len(de->name_len) : 0;
}

// Puts the name into the leaf at the record de (one with room), or when
// none is given at the first record with room; -ENOSPC without room.  The
// directory inode is written before the leaf is dirtied; a failure to
// dirty the leaf wins over the inode write's result.
int add_dirent_to_buf(handle_t *handle, const struct hashed_name *name, struct inode *dir, struct inode *inode,
                      struct ext4_disk_dir_entry *de, struct buffer_head *bh) {
  int err;
  if (!de) {
    err = ext4_find_dest_de(dir, inode, bh, (u8 *)bh->b_bytes, leaf_end(dir), name, &de);
    if (err) return err;
  } else if (de->rec_len - used_len(de) < ext4_dir_rec_len(name->len)) {
    return -ENOSPC;
  }
  err = ext4_journal_get_write_access(handle, bh);
  if (err) {
    ext4_report_errno(dir->i_sb, "add_dirent_to_buf", __LINE__, err);
    return err;
  }
  ext4_dir_entry_fill(dir, de, name, inode);
  int written = ext4_journal_mark_inode_dirty(handle, dir, "add_dirent_to_buf", __LINE__);
  err = ext4_handle_dirty_dirblock(handle, dir, bh);
  if (err) {
    ext4_report_errno(dir->i_sb, "add_dirent_to_buf", __LINE__, err);
    return err;
  }
  return written;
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

struct buffer_head *ext4_append(handle_t *handle, struct inode *dir, u32 *block) {
  struct super_block *sb = dir->i_sb;
  // A directory already at the mount's limit gets no further block.
  u32 max_kb = EXT4_SB(sb)->s_max_dir_size_kb;
  if (max_kb && ((u64)dir->i_size >> 10) >= max_kb) return (struct buffer_head *)ERR_PTR(-ENOSPC);
  *block = (u32)((u64)dir->i_size >> sb->s_blocksize_bits);
  // A block already mapped past the size would be taken over with whatever it holds.
  struct ext4_map_request map = {};
  map.m_lblock = *block;
  map.m_len = 1;
  int mapped = ext4_map_blocks(nullptr, dir, &map, 0);
  if (mapped < 0) return (struct buffer_head *)ERR_PTR(mapped);
  if (mapped > 0) {
    ext4_error_inode(dir, "ext4_append", __LINE__, *block, "Logical block already allocated");
    return (struct buffer_head *)ERR_PTR(-EFSCORRUPTED);
  }
  struct buffer_head *bh = ext4_bread(handle, dir, *block, EXT4_GET_BLOCKS_CREATE);
  if (IS_ERR(bh)) return bh;
  if (!bh) return (struct buffer_head *)ERR_PTR(-EIO);
  dir->i_size += sb->s_blocksize;
  EXT4_I(dir)->i_disksize = dir->i_size;
  int err = ext4_journal_mark_inode_dirty(handle, dir, "ext4_append", __LINE__);
  if (!err) {
    err = ext4_journal_get_write_access(handle, bh);
    if (err) ext4_report_errno(sb, "ext4_append", __LINE__, err);
  }
  if (err) {
    brelse(bh);
    return (struct buffer_head *)ERR_PTR(err);
  }
  return bh;
}

// ---- splitting leaves and growing the index ------------------------------------------------------------

void dx_set_count(struct ext4_disk_dx_entry *entries, unsigned int n) {
  ((struct ext4_disk_dx_countlimit *)entries)->count = (u16)n;
}
void dx_set_limit(struct ext4_disk_dx_entry *entries, unsigned int n) {
  ((struct ext4_disk_dx_countlimit *)entries)->limit = (u16)n;
}

int dirty_leaf(handle_t *handle, struct inode *dir, struct buffer_head *bh) {
  return ext4_handle_dirty_dirblock(handle, dir, bh);
}

// Puts (hash, block) right after the frame's chosen entry; the caller has
// made sure the block has a free slot.
void ext4_dx_insert_entry(struct ext4_dx_frame *frame, u32 hash, u32 block) {
  struct ext4_disk_dx_entry *entries = frame->entries, *at = frame->at + 1;
  unsigned int count = dx_get_count(entries);
  memmove(at + 1, at, (size_t)(entries + count - at) * sizeof(*at));
  at->hash = hash;
  at->block = block;
  dx_set_count(entries, count + 1);
}

// One used record of a leaf being split: its name's hash, its offset in
// the leaf in 4-byte units, and its record length.
struct dx_map_entry {
  u32 hash;
  u16 offs;
  u16 size;
};
static_assert(sizeof(struct dx_map_entry) == 8);

// Builds the map downward from map_end (exclusive); returns the count, the
// map then starting at map_end - count.
int dx_make_map(struct inode *dir, struct buffer_head *bh, const struct ext4_dx_hash_info *hinfo,
                struct dx_map_entry *map_end) {
  const unsigned int end = leaf_end(dir);
  unsigned int off = 0;
  int count = 0;
  while (off < end) {
    auto *de = (struct ext4_disk_dir_entry *)(bh->b_bytes + off);
    if (ext4_validate_dir_entry(dir, nullptr, de, bh, (const char *)bh->b_bytes, (int)end, off))
      return -EFSCORRUPTED;
    if (de->name_len && de->inode) {
      struct ext4_dx_hash_info h = *hinfo;
      ext4_dir_name_hash(dir, (const u8 *)de->name, de->name_len, &h);
      struct dx_map_entry *m = map_end - 1 - count;
      m->hash = h.hash;
      m->offs = (u16)(off >> 2);
      m->size = de->rec_len;
      count++;
      _cond_resched();
    }
    off += de->rec_len;
  }
  return count;
}

// Ascending by hash: a comb sort, then neighbour passes until nothing moves.
void dx_sort_map(struct dx_map_entry *map, unsigned int count) {
  unsigned int gap = count;
  while (gap > 2) {
    gap = gap * 10 / 13;
    if (gap == 9 || gap == 10) gap = 11;
    for (unsigned int i = 0; i + gap < count; i++) {
      if (map[i + gap].hash < map[i].hash) {
        struct dx_map_entry t = map[i];
        map[i] = map[i + gap];
        map[i + gap] = t;
      }
    }
  }
  bool more = true;
  while (more) {
    more = false;
    for (unsigned int i = 0; i + 1 < count; i++) {
      if (map[i + 1].hash < map[i].hash) {
        struct dx_map_entry t = map[i];
        map[i] = map[i + 1];
        map[i + 1] = t;
        more = true;
      }
    }
  }
}

// Moves the used records of a leaf to its front, each cut to its length,
// and stretches the last to the end of the record area; returns the last
// (an unused record over the whole area when none is left).
struct ext4_disk_dir_entry *dx_pack_dirents(struct inode *dir, u8 *base) {
  const unsigned int end = leaf_end(dir);
  u8 *to = base;
  struct ext4_disk_dir_entry *prev = nullptr;
  unsigned int off = 0;
  while (off < end) {
    auto *de = (struct ext4_disk_dir_entry *)(base + off);
    off += de->rec_len;
    if (de->inode && de->name_len) {
      unsigned int rec = ext4_dir_rec_len(de->name_len);
      if ((u8 *)de != to) memmove(to, de, rec);
      prev = (struct ext4_disk_dir_entry *)to;
      prev->rec_len = (u16)rec;
      to += rec;
    }
  }
  if (!prev) {
    prev = (struct ext4_disk_dir_entry *)base;
    prev->inode = 0;
    prev->name_len = 0;
    prev->file_type = 0;
  }
  prev->rec_len = (u16)(end - (unsigned int)((u8 *)prev - base));
  return prev;
}

// Splits the full leaf *bhp, which the frame's chosen entry points at, into
// itself and a new block so that neither is more than half full, and
// indexes the new block.  On success *bhp is the block the name of the
// hash in hinfo belongs in (the other is written and released); its last
// record holds the room.
int do_split(handle_t *handle, struct inode *dir, struct buffer_head **bhp, struct ext4_dx_frame *frame,
             const struct ext4_dx_hash_info *hinfo, struct ext4_disk_dir_entry **place) {
  const unsigned int blocksize = (unsigned int)dir->i_sb->s_blocksize;
  struct buffer_head *bh = *bhp;
  u32 newblock;
  struct buffer_head *bh2 = ext4_append(handle, dir, &newblock);
  if (IS_ERR(bh2)) {
    brelse(bh);
    *bhp = nullptr;
    return (int)PTR_ERR(bh2);
  }
  // The map lies in the upper end of the new block, growing down from its
  // end: a record takes at least 12 bytes, a map entry 8, so it fits.  The
  // records moved to the block's start never reach an entry not read yet:
  // the ones still to move take at least 12 bytes each of what the moved
  // ones leave of the block, their map entries 8.
  auto *map_end = (struct dx_map_entry *)(bh2->b_bytes + blocksize);
  int err = ext4_journal_get_write_access(handle, bh);
  if (!err) err = ext4_journal_get_write_access(handle, frame->bh);
  int count = 0;
  if (!err) {
    count = dx_make_map(dir, bh, hinfo, map_end);
    if (count < 0) err = count;
  }
  if (err) {
    brelse(bh);
    brelse(bh2);
    *bhp = nullptr;
    ext4_report_errno(dir->i_sb, __func__, __LINE__, err);
    return err;
  }
  struct dx_map_entry *map = map_end - count;
  dx_sort_map(map, (unsigned int)count);
  // From the highest hash down, take records while the new block stays
  // below half a block; when that rule reaches the lowest record (a few
  // very long ones), split by count instead.
  unsigned int size = 0, move = 0;
  int i;
  for (i = count - 1; i >= 0; i--) {
    if (size + map[i].size / 2 > blocksize / 2) break;
    size += map[i].size;
    move++;
  }
  const int split = i > 0 ? count - (int)move : count / 2;
  const u32 hash2 = split < count ? map[split].hash : hinfo->hash;
  const u32 continued = split > 0 && split < count && map[split - 1].hash == hash2 ? 1 : 0;

  u8 *to = (u8 *)bh2->b_bytes;
  struct ext4_disk_dir_entry *last2 = nullptr;  // the last record moved
  for (int k = split; k < count; k++) {
    auto *de = (struct ext4_disk_dir_entry *)(bh->b_bytes + map[k].offs * 4u);
    unsigned int rec = ext4_dir_rec_len(de->name_len);
    memcpy(to, de, rec);
    last2 = (struct ext4_disk_dir_entry *)to;
    last2->rec_len = (u16)rec;
    de->inode = 0;
    to += rec;
  }
  // What the map left beyond the moved records is cleared with the tail's room.
  memset(to, 0, blocksize - (unsigned int)(to - (u8 *)bh2->b_bytes));
  if (!last2) last2 = (struct ext4_disk_dir_entry *)bh2->b_bytes;
  last2->rec_len = (u16)(leaf_end(dir) - (unsigned int)((u8 *)last2 - (u8 *)bh2->b_bytes));
  if (ext4_has_metadata_csum(dir->i_sb))
    ext4_dir_tail_init((struct ext4_disk_dir_tail *)(bh2->b_bytes + leaf_end(dir)), blocksize);
  struct ext4_disk_dir_entry *last = dx_pack_dirents(dir, (u8 *)bh->b_bytes);
  if (ext4_has_metadata_csum(dir->i_sb))
    ext4_dir_tail_init((struct ext4_disk_dir_tail *)(bh->b_bytes + leaf_end(dir)), blocksize);

  struct buffer_head *keep = bh, *other = bh2;
  *place = last;
  if (hinfo->hash >= hash2) {
    keep = bh2;
    other = bh;
    *place = last2;
  }
  ext4_dx_insert_entry(frame, hash2 + continued, newblock);
  err = dirty_leaf(handle, dir, other);
  if (!err) err = ext4_handle_dirty_dx_node(handle, dir, frame->bh);
  brelse(other);
  if (err) {
    brelse(keep);
    *bhp = nullptr;
    ext4_report_errno(dir->i_sb, __func__, __LINE__, err);
    return err;
  }
  *bhp = keep;
  return 0;
}

void name_hash_info(struct inode *dir, const struct hashed_name *name, struct ext4_dx_hash_info *hinfo) {
  struct ext4_fs_info *sbi = EXT4_SB(dir->i_sb);
  hinfo->hash_version = (int)sbi->s_default_hash_version;
  if (hinfo->hash_version <= EXT4_DX_HASH_TEA) hinfo->hash_version += (int)sbi->s_hash_unsigned;
  hinfo->seed = sbi->s_hash_seed;
  ext4_dir_name_hash(dir, name->name, (int)name->len, hinfo);
}

// A one-block directory that has no room for the name: its records after
// ".." move to a new block 1, block 0 becomes the index root pointing at
// it, and block 1 is split at once so the name finds room.  Takes over bh.
int make_indexed_dir(handle_t *handle, const struct hashed_name *name, struct inode *dir, struct inode *inode,
                     struct buffer_head *bh) {
  const unsigned int blocksize = (unsigned int)dir->i_sb->s_blocksize;
  int err = ext4_journal_get_write_access(handle, bh);
  if (err) {
    ext4_report_errno(dir->i_sb, __func__, __LINE__, err);
    brelse(bh);
    return err;
  }
  auto *dot = (struct ext4_disk_dir_entry *)bh->b_bytes;
  auto *dotdot = (struct ext4_disk_dir_entry *)(bh->b_bytes + ext4_dir_rec_len(1));
  // The root's fields lie at fixed places after a 12-byte "." and "..".
  if (dot->rec_len != ext4_dir_rec_len(1) || dotdot->rec_len < ext4_dir_rec_len(2) ||
      ext4_dir_rec_len(1) + dotdot->rec_len >= blocksize) {
    ext4_error_inode(dir, "make_indexed_dir", __LINE__, 0, "invalid rec_len for '..'");
    brelse(bh);
    return -EFSCORRUPTED;
  }
  const unsigned int from = ext4_dir_rec_len(1) + dotdot->rec_len;
  if (from >= leaf_end(dir)) {
    ext4_error_inode(dir, "make_indexed_dir", __LINE__, 0, "invalid rec_len for '..'");
    brelse(bh);
    return -EFSCORRUPTED;
  }
  const unsigned int len = leaf_end(dir) - from;
  // Every record that moves but the last must hold: checked where they lie
  // now, so that a damaged one leaves the directory as it was (no second
  // copy of its names in a new block, no index flag over a plain leaf).
  // The last one is stretched to the end of the new block's records.
  unsigned int off = 0;
  for (;;) {
    auto *de = (struct ext4_disk_dir_entry *)(bh->b_bytes + from + off);
    if (off + de->rec_len >= len) break;
    if (ext4_validate_dir_entry(dir, nullptr, de, bh, (const char *)bh->b_bytes + from, (int)len, off)) {
      brelse(bh);
      return -EFSCORRUPTED;
    }
    off += de->rec_len;
  }
  u32 block;
  struct buffer_head *bh2 = ext4_append(handle, dir, &block);
  if (IS_ERR(bh2)) {
    brelse(bh);
    return (int)PTR_ERR(bh2);
  }
  EXT4_I(dir)->i_flags |= EXT4_INDEX_FL;
  init_leaf(dir, bh2);
  memcpy(bh2->b_bytes, bh->b_bytes + from, len);
  auto *de = (struct ext4_disk_dir_entry *)(bh2->b_bytes + off);
  struct ext4_dx_frame frames[EXT4_HTREE_LEVEL] = {};
  struct ext4_dx_hash_info hinfo = {};
  {
    de->rec_len = (u16)(leaf_end(dir) - off);
    // The records that moved become the first hash leaf.
    dotdot->rec_len = (u16)(blocksize - ext4_dir_rec_len(1));
    memset(bh->b_bytes + EXT4_DX_ROOT_INFO_OFFSET, 0, blocksize - EXT4_DX_ROOT_INFO_OFFSET);
    struct ext4_disk_dx_root_info *info = dx_root_info(bh);
    info->info_length = sizeof(*info);
    info->hash_version = (u8)EXT4_SB(dir->i_sb)->s_default_hash_version;
    auto *entries = (struct ext4_disk_dx_entry *)((u8 *)info + sizeof(*info));
    dx_set_limit(entries, dx_root_limit(dir, sizeof(*info)));
    dx_set_count(entries, 1);
    entries[0].block = block;
    name_hash_info(dir, name, &hinfo);
    frames[0].bh = bh;
    frames[0].entries = entries;
    frames[0].at = entries;
    err = ext4_handle_dirty_dx_node(handle, dir, bh);
    if (!err) err = dirty_leaf(handle, dir, bh2);
    struct ext4_disk_dir_entry *place = nullptr;
    if (!err) err = do_split(handle, dir, &bh2, frames, &hinfo, &place);
    if (!err) {
      err = add_dirent_to_buf(handle, name, dir, inode, place, bh2);
      brelse(bh2);
    }
    bh2 = nullptr;
  }
  brelse(bh2);
  brelse(bh);
  // The index flag and the new size stay whatever happened after block 1 came.
  int err2 = ext4_journal_mark_inode_dirty(handle, dir, "make_indexed_dir", __LINE__);
  return err ? err : err2;
}

// A fresh index node over a whole block (one unused record, no name),
// holding the given entries.
int dx_new_node(handle_t *handle, struct inode *dir, const struct ext4_disk_dx_entry *from, unsigned int n,
                struct buffer_head **out, u32 *block) {
  struct buffer_head *bh = ext4_append(handle, dir, block);
  if (IS_ERR(bh)) return (int)PTR_ERR(bh);
  memset(bh->b_bytes, 0, dir->i_sb->s_blocksize);
  auto *de = (struct ext4_disk_dir_entry *)bh->b_bytes;
  de->rec_len = (u16)dir->i_sb->s_blocksize;
  struct ext4_disk_dx_entry *entries = dx_node_entries(bh);
  memcpy(entries, from, n * sizeof(*entries));
  dx_set_count(entries, n);
  dx_set_limit(entries, dx_node_limit(dir));
  *out = bh;
  return 0;
}

enum class dx_grow { done, restart, split_leaf };

// The leaf under `frame` is full and so is its index block.  Splits the
// highest full index block whose parent has a free slot, or, when every
// level up to the root is full, adds a level under the root.
dx_grow dx_grow_index(handle_t *handle, struct inode *dir, struct ext4_dx_frame *frames, struct ext4_dx_frame *frame,
                      int *errp) {
  struct super_block *sb = dir->i_sb;
  const unsigned int levels = (unsigned int)(frame - frames) + 1;
  struct ext4_dx_frame *f = frame;
  while (f > frames && dx_get_count((f - 1)->entries) == dx_get_limit((f - 1)->entries)) f--;
  int err;
  if (f == frames) {
    if (levels >= dx_htree_levels(sb)) {
      ext4_report_warning(sb, "ext4_dx_add_entry", __LINE__,
                          "Directory (ino: %lu) index full, reach max htree level :%d", dir->i_ino, (int)levels);
      if (dx_htree_levels(sb) < EXT4_HTREE_LEVEL)
        ext4_report_warning(sb, "ext4_dx_add_entry", __LINE__,
                            "Large directory feature is not enabled on this filesystem");
      *errp = -ENOSPC;
      return dx_grow::done;
    }
    // A new level: every root entry moves to a new node that the root's
    // single entry then points at.
    struct buffer_head *bh2;
    u32 block;
    err = ext4_journal_get_write_access(handle, frames[0].bh);
    if (err) ext4_report_errno(sb, "ext4_dx_add_entry", __LINE__, err);
    if (!err) err = dx_new_node(handle, dir, frames[0].entries, dx_get_count(frames[0].entries), &bh2, &block);
    if (err) {
      *errp = err;
      return dx_grow::done;
    }
    dx_set_count(frames[0].entries, 1);
    frames[0].entries[0].block = block;
    dx_root_info(frames[0].bh)->indirect_levels++;
    err = ext4_handle_dirty_dx_node(handle, dir, frames[0].bh);
    if (!err) err = ext4_handle_dirty_dx_node(handle, dir, bh2);
    if (err) ext4_report_errno(sb, "ext4_dx_add_entry", __LINE__, err);
    brelse(bh2);
    *errp = err;
    return err ? dx_grow::done : dx_grow::restart;
  }
  // Split f in two; its parent takes the new node's entry.
  struct ext4_dx_frame *parent = f - 1;
  const unsigned int n = dx_get_count(f->entries), keep = n / 2;
  struct buffer_head *bh2;
  u32 block;
  err = ext4_journal_get_write_access(handle, f->bh);
  if (!err) err = ext4_journal_get_write_access(handle, parent->bh);
  if (err) ext4_report_errno(sb, "ext4_dx_add_entry", __LINE__, err);
  if (!err) err = dx_new_node(handle, dir, f->entries + keep, n - keep, &bh2, &block);
  if (err) {
    *errp = err;
    return dx_grow::done;
  }
  const u32 hash2 = f->entries[keep].hash;
  dx_set_count(f->entries, keep);
  ext4_dx_insert_entry(parent, hash2, block);
  err = ext4_handle_dirty_dx_node(handle, dir, bh2);
  if (!err) err = ext4_handle_dirty_dx_node(handle, dir, parent->bh);
  if (!err) err = ext4_handle_dirty_dx_node(handle, dir, f->bh);
  if (err) ext4_report_errno(sb, "ext4_dx_add_entry", __LINE__, err);
  if (err || f != frame) {
    brelse(bh2);
    *errp = err;
    return err ? dx_grow::done : dx_grow::restart;
  }
  // The deepest node split: the path follows its chosen entry.
  if (f->at >= f->entries + keep) {
    struct ext4_disk_dx_entry *entries2 = dx_node_entries(bh2);
    f->at = entries2 + (f->at - (f->entries + keep));
    f->entries = entries2;
    brelse(f->bh);
    f->bh = bh2;
  } else {
    brelse(bh2);
  }
  *errp = 0;
  return dx_grow::split_leaf;
}

// Adds the name through the index; ERR_BAD_DX_DIR when the index is damaged.
int ext4_dx_add_entry(handle_t *handle, const struct hashed_name *name, struct inode *dir, struct inode *inode) {
  struct ext4_dx_frame frames[EXT4_HTREE_LEVEL];
  struct ext4_dx_hash_info hinfo = {};
  for (;;) {
    struct ext4_dx_frame *frame = dx_probe(name, dir, &hinfo, frames);
    if (IS_ERR(frame)) return (int)PTR_ERR(frame);
    struct buffer_head *bh = ext4_dir_read_block(dir, dx_get_block(frame->at), dir_block_kind::hashed_leaf);
    int err;
    if (IS_ERR(bh)) {
      dx_release(frames);
      return (int)PTR_ERR(bh);
    }
    err = add_dirent_to_buf(handle, name, dir, inode, nullptr, bh);
    if (err != -ENOSPC) {
      brelse(bh);
      dx_release(frames);
      return err;
    }
    if (dx_get_count(frame->entries) == dx_get_limit(frame->entries)) {
      dx_grow g = dx_grow_index(handle, dir, frames, frame, &err);
      if (g != dx_grow::split_leaf) {
        brelse(bh);
        dx_release(frames);
        if (g == dx_grow::restart) continue;
        return err;
      }
    }
    struct ext4_disk_dir_entry *place = nullptr;
    err = do_split(handle, dir, &bh, frame, &hinfo, &place);
    if (!err) err = add_dirent_to_buf(handle, name, dir, inode, place, bh);
    brelse(bh);
    dx_release(frames);
    return err;
  }
}

}  // namespace

namespace {

int add_entry(handle_t *handle, struct dentry *dentry, struct inode *inode) {
  struct inode *dir = d_inode(dentry->d_parent);
  const struct hashed_name *name = &dentry->d_name;
  struct super_block *sb = dir->i_sb;
  if (!name->len) return -EINVAL;
  if (name->len > EXT4_NAME_LEN) return -ENAMETOOLONG;
  if (ext4_has_inline_data(dir)) {
    int ret = ext4_try_add_inline_entry(handle, name, dir, inode);
    if (ret) return ret < 0 ? ret : 0;
  }
  bool dx_fallback = false;
  if (ext4_dir_has_index_flag(dir)) {
    int err = ext4_dx_add_entry(handle, name, dir, inode);
    if (err != ERR_BAD_DX_DIR) return err;
    if (ext4_has_metadata_csum(sb)) {
      ext4_error_inode(dir, "ext4_add_entry", __LINE__, 0, "Directory has corrupted htree index.");
      return -EFSCORRUPTED;
    }
    // Without checksums the damaged index is dropped and the directory is
    // filled block by block from now on.
    EXT4_I(dir)->i_flags &= ~EXT4_INDEX_FL;
    dx_fallback = true;
    err = ext4_journal_mark_inode_dirty(handle, dir, "ext4_add_entry", __LINE__);
    if (err) return err;
  }
  u32 blocks = (u32)((u64)dir->i_size >> sb->s_blocksize_bits);
  for (u32 b = 0; b < blocks; b++) {
    struct buffer_head *bh = ext4_dir_read_block(dir, b, dir_block_kind::leaf);
    if (IS_ERR(bh)) return (int)PTR_ERR(bh);
    if (!bh) {
      // A hole inside the directory: the block is allocated and takes the name.
      bh = ext4_bread(handle, dir, b, EXT4_GET_BLOCKS_CREATE);
      if (IS_ERR(bh)) return (int)PTR_ERR(bh);
      if (!bh) return -EIO;
      int err = ext4_journal_get_write_access(handle, bh);
      if (!err) {
        init_leaf(dir, bh);
        err = add_dirent_to_buf(handle, name, dir, inode, (struct ext4_disk_dir_entry *)bh->b_bytes, bh);
      }
      brelse(bh);
      return err;
    }
    int err = add_dirent_to_buf(handle, name, dir, inode, nullptr, bh);
    if (err == -ENOSPC && blocks == 1 && !dx_fallback && ext4_has_compat(sb, EXT4_FEATURE_COMPAT_DIR_INDEX))
      return make_indexed_dir(handle, name, dir, inode, bh);
    brelse(bh);
    if (err != -ENOSPC) return err;
  }
  u32 block;
  struct buffer_head *bh = ext4_append(handle, dir, &block);
  if (IS_ERR(bh)) return (int)PTR_ERR(bh);
  init_leaf(dir, bh);
  int err = add_dirent_to_buf(handle, name, dir, inode, (struct ext4_disk_dir_entry *)bh->b_bytes, bh);
  brelse(bh);
  return err;
}

}  // namespace

u8 ext4_dir_type_code(const struct super_block *sb, unsigned short mode) { return type_code(sb, mode); }

void ext4_dir_bump_version(struct inode *dir) { bump_version(dir); }

void ext4_dir_entry_fill(struct inode *dir, struct ext4_disk_dir_entry *de, const struct hashed_name *name,
                         struct inode *inode) {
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
  ext4_dir_index_flag_fix(dir);
  bump_version(dir);
}

int ext4_find_dest_de(struct inode *dir, [[maybe_unused]] struct inode *inode, struct buffer_head *bh, u8 *area,
                      unsigned int size, const struct hashed_name *name, struct ext4_disk_dir_entry **dest) {
  unsigned int need = ext4_dir_rec_len(name->len), off = 0;
  // A record that starts later than need bytes before the end cannot hold the name.
  while (size >= need && off <= size - need) {
    auto *de = (struct ext4_disk_dir_entry *)(area + off);
    if (__ext4_check_dir_entry("ext4_find_dest_de", __LINE__, dir, nullptr, de, bh, (const char *)area, (int)size,
                               off))
      return -EFSCORRUPTED;
    if (de->inode && de->name_len == name->len && !memcmp(de->name, name->name, name->len)) return -EEXIST;
    if (de->rec_len - used_len(de) >= need) {
      *dest = de;
      return 0;
    }
    off += de->rec_len;
  }
  return -ENOSPC;
}

int ext4_generic_delete_entry(struct inode *dir, struct ext4_disk_dir_entry *de_del, struct buffer_head *bh, u8 *area,
                              unsigned int size, unsigned int csum_size) {
  if (size < csum_size) return -ENOENT;
  unsigned int end = size - csum_size, off = 0;
  struct ext4_disk_dir_entry *prev = nullptr;
  while (off < end) {
    auto *de = (struct ext4_disk_dir_entry *)(area + off);
    if (__ext4_check_dir_entry("ext4_generic_delete_entry", __LINE__, dir, nullptr, de, bh, (const char *)area,
                               (int)end, off))
      return -EFSCORRUPTED;
    if (de == de_del) {
      if (prev)
        prev->rec_len = (u16)(prev->rec_len + de->rec_len);
      else
        de->inode = 0;
      bump_version(dir);
      return 0;
    }
    prev = de;
    off += de->rec_len;
  }
  return -ENOENT;
}

int ext4_add_entry(handle_t *handle, struct dentry *dentry, struct inode *inode) {
  int err = add_entry(handle, dentry, inode);
  // A journal-less fsync of the inode then writes the directories above it too.
  if (!err) EXT4_I(inode)->i_state_bits |= EXT4_STATE_NEW_ENTRY;
  return err;
}

namespace {

int delete_entry(handle_t *handle, struct inode *dir, struct ext4_disk_dir_entry *de_del, struct buffer_head *bh) {
  if (ext4_has_inline_data(dir)) {
    int has_inline = 1;
    int err = ext4_delete_inline_entry(handle, dir, de_del, bh, &has_inline);
    if (has_inline) return err;
  }
  int err = ext4_journal_get_write_access(handle, bh);
  if (err) return err;
  err = ext4_generic_delete_entry(dir, de_del, bh, (u8 *)bh->b_bytes, (unsigned int)dir->i_sb->s_blocksize,
                                  csum_size(dir));
  if (err) return err;
  return ext4_handle_dirty_dirblock(handle, dir, bh);
}

}  // namespace

int ext4_delete_entry(handle_t *handle, struct inode *dir, struct ext4_disk_dir_entry *de_del,
                      struct buffer_head *bh) {
  int err = delete_entry(handle, dir, de_del, bh);
  if (err && err != -ENOENT) ext4_report_errno(dir->i_sb, "ext4_delete_entry", __LINE__, err);
  return err;
}

struct ext4_disk_dir_entry *ext4_dir_init_dots(struct inode *inode, struct ext4_disk_dir_entry *de,
                                               unsigned int blocksize, unsigned int csum_size, u32 parent_ino,
                                               bool dotdot_real_len) {
  const u8 type = type_code(inode->i_sb, S_IFDIR);
  memset(de, 0, ext4_dir_rec_len(1) + ext4_dir_rec_len(2));
  de->inode = (u32)inode->i_ino;
  de->name_len = 1;
  de->rec_len = (u16)ext4_dir_rec_len(1);
  de->file_type = type;
  de->name[0] = '.';
  de = (struct ext4_disk_dir_entry *)((u8 *)de + ext4_dir_rec_len(1));
  de->inode = parent_ino;
  de->name_len = 2;
  de->rec_len = (u16)(dotdot_real_len ? ext4_dir_rec_len(2) : blocksize - csum_size - ext4_dir_rec_len(1));
  de->file_type = type;
  de->name[0] = de->name[1] = '.';
  return (struct ext4_disk_dir_entry *)((u8 *)de + ext4_dir_rec_len(2));
}

int ext4_dir_init_new(handle_t *handle, struct inode *dir, struct inode *inode) {
  u32 block;
  inode->i_size = 0;
  if (EXT4_I(inode)->i_state_bits & EXT4_STATE_MAY_INLINE_DATA) {
    int err = ext4_try_create_inline_dir(handle, dir, inode);
    if (err != -ENOSPC) return err;
    inode->i_size = 0;
  }
  struct buffer_head *bh = ext4_append(handle, inode, &block);
  if (IS_ERR(bh)) return (int)PTR_ERR(bh);
  init_leaf(inode, bh);
  ext4_dir_init_dots(inode, (struct ext4_disk_dir_entry *)bh->b_bytes, (unsigned int)inode->i_sb->s_blocksize,
                     csum_size(inode), (u32)dir->i_ino, false);
  set_nlink(inode, 2);
  int err = ext4_handle_dirty_dirblock(handle, inode, bh);
  set_bit(BH_BITMAP_VERIFIED, &bh->b_state);
  brelse(bh);
  return err;
}

namespace {

bool is_dot(const struct ext4_disk_dir_entry *de) { return de->name[0] == '.' && de->name[1] == 0; }
bool is_dotdot(const struct ext4_disk_dir_entry *de) {
  return de->name[0] == '.' && de->name[1] == '.' && de->name[2] == 0;
}

// Checks the "." and ".." records at the head of block 0: 0, or the name
// of the record that is missing.  A record that fails validation is
// reported by the validation itself.
const char *check_dots(struct inode *inode, struct buffer_head *bh, struct ext4_disk_dir_entry **dotdot) {
  const int size = (int)inode->i_sb->s_blocksize;
  auto *de = (struct ext4_disk_dir_entry *)bh->b_bytes;
  if (ext4_validate_dir_entry(inode, nullptr, de, bh, bh->b_bytes, size, 0) || de->inode != inode->i_ino ||
      !is_dot(de))
    return ".";
  const unsigned int off = de->rec_len;
  de = (struct ext4_disk_dir_entry *)(bh->b_bytes + off);
  if (off + sizeof(*de) > (unsigned int)size ||
      ext4_validate_dir_entry(inode, nullptr, de, bh, bh->b_bytes, size, off) || !de->inode || !is_dotdot(de))
    return "..";
  if (dotdot) *dotdot = de;
  return nullptr;
}

}  // namespace

struct buffer_head *ext4_get_first_dir_block(struct inode *inode, struct ext4_disk_dir_entry **dotdot,
                                             bool *inlined) {
  *inlined = false;
  if (ext4_has_inline_data(inode)) {
    int err;
    struct buffer_head *bh = ext4_get_first_inline_block(inode, dotdot, &err);
    *inlined = true;
    return bh ? bh : (struct buffer_head *)ERR_PTR(err);
  }
  struct buffer_head *bh = ext4_dir_read_block(inode, 0, dir_block_kind::hashed_leaf);
  if (IS_ERR(bh)) return bh;
  if (const char *missing = check_dots(inode, bh, dotdot)) {
    ext4_error_inode(inode, "ext4_get_first_dir_block", __LINE__, 0, "directory missing '%s'", missing);
    brelse(bh);
    return (struct buffer_head *)ERR_PTR(-EFSCORRUPTED);
  }
  return bh;
}

bool ext4_empty_dir(struct inode *inode) {
  struct super_block *sb = inode->i_sb;
  const unsigned int blocksize = (unsigned int)sb->s_blocksize;
  if (ext4_has_inline_data(inode)) {
    int has_inline = 1;
    bool empty = empty_inline_dir(inode, &has_inline);
    if (has_inline) return empty;
  }
  // Smaller than "." and ".." together: nothing here can be trusted.
  if (inode->i_size < (loff_t)(ext4_dir_rec_len(1) + ext4_dir_rec_len(2))) {
    ext4_error_inode(inode, "ext4_empty_dir", __LINE__, 0, "invalid size");
    return false;
  }
  struct buffer_head *bh = ext4_dir_read_block(inode, 0, dir_block_kind::hashed_leaf);
  if (IS_ERR(bh)) return false;
  struct ext4_disk_dir_entry *dotdot = nullptr;
  if (const char *missing = check_dots(inode, bh, &dotdot)) {
    ext4_report_inode_warning(inode, "ext4_empty_dir", __LINE__, "directory missing '%s'", missing);
    brelse(bh);
    return false;
  }
  // Every record after "..", block by block up to the size.
  u64 offset = (u64)((char *)dotdot - bh->b_bytes) + dotdot->rec_len;
  while (offset < (u64)inode->i_size) {
    const unsigned int in_block = (unsigned int)(offset & (blocksize - 1));
    if (!in_block) {
      brelse(bh);
      bh = ext4_dir_read_block(inode, (u32)(offset >> sb->s_blocksize_bits), dir_block_kind::any);
      if (IS_ERR(bh)) return false;
      if (!bh) {
        offset += blocksize;
        continue;
      }
    }
    auto *de = (struct ext4_disk_dir_entry *)(bh->b_bytes + in_block);
    if (in_block + sizeof(*de) > blocksize ||
        ext4_validate_dir_entry(inode, nullptr, de, bh, bh->b_bytes, (int)blocksize, in_block) || de->inode) {
      brelse(bh);
      return false;
    }
    offset += de->rec_len;
  }
  brelse(bh);
  return true;
}

void ext4_dir_index_flag_fix(struct inode *dir) {
  if (!ext4_has_compat(dir->i_sb, EXT4_FEATURE_COMPAT_DIR_INDEX)) EXT4_I(dir)->i_flags &= ~EXT4_INDEX_FL;
}

void ext4_dir_link_inc(struct inode *inode) {
  inc_nlink(inode);
  // An indexed directory past the ordinary maximum counts as "many" (1).
  if (ext4_dir_has_index_flag(inode) && (inode->i_nlink > EXT4_LINK_MAX || inode->i_nlink == 2))
    set_nlink(inode, 1);
}

void ext4_dir_link_dec(struct inode *inode) {
  if (!S_ISDIR(inode->i_mode) || inode->i_nlink > 2) drop_nlink(inode);
}

bool ext4_dir_refuses_subdir(struct inode *dir) {
  return dir->i_nlink >= EXT4_LINK_MAX &&
         !(ext4_has_ro_compat(dir->i_sb, EXT4_FEATURE_RO_COMPAT_DIR_NLINK) && ext4_dir_has_index_flag(dir));
}

