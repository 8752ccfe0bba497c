// Fast-commit replay: after the full journal transactions are replayed,
// recovery hands each fast-commit block to ext4_fc_replay_block twice.  The
// scan pass checks every record (its header and value lie inside the
// block, its length fits its tag) and the tail CRCs, counting the records
// up to the last good tail; the replay pass then re-applies only those.
#include "ext4.h"
#include "ext4_dir.h"
#include "mballoc.h"

#include "nolvo/blk_mq.h"
#include "nolvo/crc32.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"

namespace {

// One state per superblock carries everything between calls: the scan pass fills the tag counts,
// CRC and regions, the replay pass consumes them, and ext4_fc_release_replay_state frees them.
struct ext4_fc_replay_state *RS(struct super_block *sb) { return &EXT4_SB(sb)->s_fc.fc_replay_state; }


// The record at `off` of a `size`-byte block when its header and its value
// lie wholly inside the block and its length fits its tag.
bool record_at(const u8 *blk, u32 size, u32 off, u32 inode_size, struct ext4_fc_tl *tl) {
  // Sums are done in 64 bits so a large offset cannot wrap past the check. The header must be
  // proved inside the block before it is copied, and fc_len is usable only after that copy.
  if ((u64)off + sizeof(*tl) > size) return false;
  memcpy(tl, blk + off, sizeof(*tl));
  if ((u64)off + sizeof(*tl) + tl->fc_len > size) return false;
  return ext4_fc_tag_len_ok(tl->fc_tag, tl->fc_len, inode_size);
}

// ---- scan pass ----------------------------------------------------------------------------------------------

int scan_block(struct super_block *sb, const u8 *blk, u32 size, int index, tid_t expected) {
  struct ext4_fc_replay_state *st = RS(sb);
  u32 isize = EXT4_SB(sb)->s_inode_size;
  // Block 0 starts a new scan, so counters left from an earlier one must not leak in. The region
  // array keeps its allocation and only its use counts drop to zero.
  if (index == 0) {
    st->fc_replay_expected_off = 0;
    st->fc_cur_tag = st->fc_valid_tag = 0;
    st->fc_crc = 0;
    st->fc_regions_used = st->fc_regions_valid = 0;
    struct ext4_fc_tl first;
    memcpy(&first, blk, sizeof(first));
    // An area that does not open with a head record holds nothing to replay. This ends the scan
    // with no error and fc_valid_tag at 0.
    if (first.fc_tag != EXT4_FC_TAG_HEAD) return 0;
  }
  // Blocks must arrive in order without gaps, because the running CRC and the tag count depend on
  // the sequence.
  if (index != st->fc_replay_expected_off) return -EUCLEAN;
  st->fc_replay_expected_off++;
  for (u32 off = 0; off + 1 < size;) {
    struct ext4_fc_tl tl;
    // A malformed record after a good tail just marks the end of the usable log. Before the first
    // good tail there is nothing to fall back on, so it is an error.
    if (!record_at(blk, size, off, isize, &tl)) return st->fc_valid_tag ? 0 : -EUCLEAN;
    const u8 *val = blk + off + sizeof(tl);
    u32 rec_len = (u32)sizeof(tl) + tl.fc_len;
    switch (tl.fc_tag) {
      case EXT4_FC_TAG_ADD_RANGE: {
        struct ext4_fc_add_range ar;
        memcpy(&ar, val, sizeof(ar));
        // The record fields are put back into an on-disk extent so that the extent helpers can
        // decode the split block number and the length. An ee_len above 32768 marks an unwritten
        // extent: 32773 means 5 unwritten blocks.
        struct ext4_disk_extent ex = {ar.fc_ee_block, ar.fc_ee_len, ar.fc_ee_pblk_hi, ar.fc_ee_pblk_lo};
        // The region is only provisional (valid is false) until a good tail moves fc_regions_valid
        // over it.
        int err = ext4_fc_record_regions(sb, ar.fc_ino, ex.ee_block, ext4_ext_pblock(&ex),
                                         ext4_ext_get_actual_len(&ex), false);
        if (err) return err;
      }
        [[fallthrough]];
      case EXT4_FC_TAG_DEL_RANGE:
      case EXT4_FC_TAG_CREAT:
      case EXT4_FC_TAG_LINK:
      case EXT4_FC_TAG_UNLINK:
      case EXT4_FC_TAG_INODE:
      case EXT4_FC_TAG_PAD:
        st->fc_cur_tag++;
        st->fc_crc = ext4_chksum(EXT4_SB(sb), st->fc_crc, blk + off, rec_len);
        break;
      case EXT4_FC_TAG_TAIL: {
        struct ext4_fc_tail tail;
        memcpy(&tail, val, sizeof(tail));
        st->fc_cur_tag++;
        // The sum covers the tail's header and fc_tid but stops before fc_crc, which holds the
        // expected result. Bytes after the 8-byte tail structure are skipped through rec_len and
        // not summed.
        st->fc_crc = ext4_chksum(EXT4_SB(sb), st->fc_crc, blk + off, sizeof(tl) + sizeof(tail.fc_tid));
        // Both the transaction and the checksum must match before the records since the previous
        // tail count. Tags and regions are accepted together so that the two stay in step.
        if (tail.fc_tid == expected && tail.fc_crc == st->fc_crc) {
          st->fc_valid_tag = st->fc_cur_tag;
          st->fc_regions_valid = st->fc_regions_used;
        } else {
          return st->fc_valid_tag ? 0 : -EBADMSG;
        }
        // Each tail closes its own checksum, so the next group of records starts again from 0.
        st->fc_crc = 0;
        break;
      }
      case EXT4_FC_TAG_HEAD: {
        struct ext4_fc_head head;
        memcpy(&head, val, sizeof(head));
        // Any feature bit set here is one this code does not handle, so the scan refuses the area
        // rather than misread it.
        if (head.fc_features) return -EOPNOTSUPP;
        // A head of another transaction is not part of this log. The scan stops there, and groups
        // already accepted stay accepted.
        if (head.fc_tid != expected) return 0;
        st->fc_cur_tag++;
        st->fc_crc = ext4_chksum(EXT4_SB(sb), st->fc_crc, blk + off, rec_len);
        break;
      }
      default:
        return st->fc_valid_tag ? 0 : -ECANCELED;
    }
    off += rec_len;
  }
  return 1;
}

// ---- replay pass ----------------------------------------------------------------------------------------------

int note_modified(struct super_block *sb, u32 ino) {
  struct ext4_fc_replay_state *st = RS(sb);
  for (int i = 0; i < st->fc_modified_inodes_used; i++)
    if (st->fc_modified_inodes[i] == ino) return 0;
  if (st->fc_modified_inodes_used == st->fc_modified_inodes_size) {
    int n = st->fc_modified_inodes_size + 4;
    // The result goes into a separate pointer because a failed krealloc leaves the old array
    // allocated, and the state must keep owning it.
    auto *grown = (u32 *)krealloc(st->fc_modified_inodes, (size_t)n * sizeof(u32), GFP_KERNEL);
    if (!grown) return -ENOMEM;
    st->fc_modified_inodes = grown;
    st->fc_modified_inodes_size = n;
  }
  st->fc_modified_inodes[st->fc_modified_inodes_used++] = ino;
  return 0;
}

// Inode numbers come from the log, so they are bounded before use. Numbers 0 and 1 lie below the
// root inode and are refused.
bool ino_in_range(struct super_block *sb, u32 ino) {
  return ino >= EXT4_ROOT_INO && ino <= EXT4_SB(sb)->s_disk_super->s_inode_count;
}

// Gives null for a bad number as well as for a failed load, so callers need one test. A non-null
// result carries a reference that the caller must drop with iput.
struct inode *replay_iget(struct super_block *sb, u32 ino) {
  if (!ino_in_range(sb, ino)) return nullptr;
  struct inode *inode = ext4_iget(sb, ino, 0);
  return IS_ERR(inode) ? nullptr : inode;
}

// Makes the inode's mapping match the recorded extent, piece by piece, since the current tree may
// cover it with holes and several extents. Example: a record for blocks 100 to 107 at 5000 whose
// first lookup answers 3 blocks moves cur to 103, leaves 5 remaining, and next wants physical
// block 5003.
void replay_add_range(struct super_block *sb, const struct ext4_fc_add_range *ar) {
  struct inode *inode = replay_iget(sb, ar->fc_ino);
  if (!inode) return;
  // The inode is noted before its tree is touched, so its blocks get marked in use at the end even
  // if a later step here gives up.
  if (note_modified(sb, ar->fc_ino) || !(EXT4_I(inode)->i_flags & EXT4_EXTENTS_FL)) {
    iput(inode);
    return;
  }
  struct ext4_disk_extent ex = {ar->fc_ee_block, ar->fc_ee_len, ar->fc_ee_pblk_hi, ar->fc_ee_pblk_lo};
  u32 start = ex.ee_block, remaining = ext4_ext_get_actual_len(&ex);
  u64 pstart = ext4_ext_pblock(&ex);
  bool unwritten = ext4_ext_is_unwritten(&ex);
  u32 cur = start;
  while (remaining > 0) {
    struct ext4_map_request map = {};
    map.m_lblock = cur;
    map.m_len = remaining;
    int ret = ext4_map_blocks(nullptr, inode, &map, 0);
    if (ret < 0) goto out;
    u64 want = pstart + (cur - start);
    if (ret == 0) {
      // A hole: insert an extent at the recorded place.
      struct ext4_extent_path *path = ext4_find_extent(inode, cur, nullptr, 0);
      if (IS_ERR(path)) goto out;
      struct ext4_disk_extent nex = {};
      nex.ee_block = cur;
      ext4_ext_set_len(&nex, map.m_len, unwritten);
      ext4_ext_store_pblock(&nex, want);
      down_write(&EXT4_I(inode)->i_data_sem);
      ret = ext4_ext_insert_extent(nullptr, inode, &path, &nex, 0);
      up_write(&EXT4_I(inode)->i_data_sem);
      ext4_ext_path_free(path);
      if (ret) goto out;
    } else if (map.m_pblock != want) {
      // Mapped elsewhere: point it at the recorded blocks and free the old ones.
      ret = ext4_ext_replay_update_ex(inode, cur, map.m_len, unwritten, want);
      if (ret) goto out;
      ext4_mb_mark_bb(sb, map.m_pblock, (int)map.m_len, false);
    } else {
      // Already at the recorded place, so the physical blocks stay allocated and just the written
      // or unwritten state is brought in line.
      ret = ext4_ext_replay_update_ex(inode, cur, map.m_len, unwritten, map.m_pblock);
      if (ret) goto out;
      ext4_ext_replay_shrink_inode(inode, start + ext4_ext_get_actual_len(&ex));
    }
    cur += map.m_len;
    remaining -= map.m_len;
  }
  ext4_ext_replay_shrink_inode(inode, (u32)(i_size_read(inode) >> sb->s_blocksize_bits));
out:
  iput(inode);
}

// Works in two steps: first the mapped blocks of the range are marked free, then the range is cut
// from the extent tree. The order matters, because the block numbers can be looked up only while
// the tree still maps them.
void replay_del_range(struct super_block *sb, const struct ext4_fc_del_range *dr) {
  struct inode *inode = replay_iget(sb, dr->fc_ino);
  if (!inode) return;
  if (note_modified(sb, dr->fc_ino) || !dr->fc_len) {
    iput(inode);
    return;
  }
  u32 cur = dr->fc_lblk, remaining = dr->fc_len;
  while (remaining > 0) {
    struct ext4_map_request map = {};
    map.m_lblock = cur;
    map.m_len = remaining;
    int ret = ext4_map_blocks(nullptr, inode, &map, 0);
    if (ret < 0 || !map.m_len) break;
    if (ret > 0) ext4_mb_mark_bb(sb, map.m_pblock, (int)map.m_len, false);
    cur += map.m_len;
    remaining -= map.m_len;
  }
  // The end is inclusive: start 10 with length 5 gives 14. The sum is 64-bit and capped at
  // 0xFFFFFFFE, the highest logical block, so a range running past the end does not wrap to a
  // small number.
  u64 last = (u64)dr->fc_lblk + dr->fc_len - 1;
  if (last > 0xFFFFFFFEull) last = 0xFFFFFFFEull;
  // Starts as a failure value so that an inode without an extent tree skips the shrink and the
  // inode write below.
  int removed = -1;
  if (EXT4_I(inode)->i_flags & EXT4_EXTENTS_FL) {
    // The tree changes under the data lock, as every change of it does.
    down_write(&EXT4_I(inode)->i_data_sem);
    removed = ext4_ext_remove_space(inode, dr->fc_lblk, (u32)last);
    up_write(&EXT4_I(inode)->i_data_sem);
  }
  if (removed == 0) {
    ext4_ext_replay_shrink_inode(inode, (u32)(i_size_read(inode) >> sb->s_blocksize_bits));
    ext4_journal_mark_inode_dirty(nullptr, inode, "ext4_fc_replay_del_range", __LINE__);
  }
  iput(inode);
}

// A name in a directory, through a dentry pair built for it.
int replay_link_internal(struct inode *dir, struct inode *inode, const u8 *name, u32 len) {
  ihold(dir);  // the alias takes over a reference of its own
  struct dentry *dir_dentry = d_obtain_alias(dir);
  if (IS_ERR(dir_dentry)) return -ENOMEM;
  struct hashed_name qstr = {};
  qstr.name = name;
  qstr.len = len;
  qstr.hash = full_name_hash(dir_dentry, (const char *)name, len);
  struct dentry *child = d_alloc(dir_dentry, &qstr);
  if (!child) {
    dput(dir_dentry);
    return -ENOMEM;
  }
  struct ext4_disk_dir_entry *de;
  // The name may already be there, because the directory block reached the disk before the crash
  // or an earlier replay was cut short. That counts as done, and -EEXIST becomes 0 on return.
  struct buffer_head *bh = __ext4_find_entry(dir, &child->d_name, &de, nullptr);
  int err;
  if (!IS_ERR_OR_NULL(bh)) {
    brelse(bh);
    err = -EEXIST;
  } else {
    err = __ext4_link(dir, inode, child);
  }
  dput(child);
  dput(dir_dentry);
  return err == -EEXIST ? 0 : err;
}

// A missing inode or a parent that is not a directory makes the record a no-op with result 0, so
// the pass continues. Both references are dropped here; the internal helper takes its own on the
// directory.
int replay_link(struct super_block *sb, const struct ext4_fc_dentry_info *di, const u8 *name, u32 len) {
  struct inode *inode = replay_iget(sb, di->fc_ino);
  if (!inode) return 0;
  struct inode *dir = replay_iget(sb, di->fc_parent_ino);
  int err = 0;
  if (dir) {
    if (S_ISDIR(dir->i_mode)) err = replay_link_internal(dir, inode, name, len);
    iput(dir);
  }
  iput(inode);
  return err;
}

int replay_create(struct super_block *sb, const struct ext4_fc_dentry_info *di, const u8 *name, u32 len) {
  if (!ino_in_range(sb, di->fc_ino)) return 0;
  // The inode is marked in use in its bitmap before it is loaded, as the bitmap on disk may still
  // show it free after the crash.
  int err = ext4_mark_inode_used(sb, di->fc_ino);
  if (err) return err;
  struct inode *inode = replay_iget(sb, di->fc_ino);
  if (!inode) return -EINVAL;
  struct inode *dir = replay_iget(sb, di->fc_parent_ino);
  if (!dir || !S_ISDIR(dir->i_mode)) goto drop;
  // A new directory needs its first block with the dot entries before a name points at it.
  if (S_ISDIR(inode->i_mode) && ext4_dir_init_new(nullptr, dir, inode)) goto drop;
  err = replay_link_internal(dir, inode, name, len);
  if (err) goto drop;
  // The count is set outright rather than adjusted, so a create replayed a second time still
  // leaves 1.
  set_nlink(inode, 1);
  ext4_journal_mark_inode_dirty(nullptr, inode, "ext4_fc_replay_create", __LINE__);
drop:
  if (dir) iput(dir);
  iput(inode);
  return err;
}

// The inverse of replay_link_internal, with the same tolerance: a name that is already gone gives
// -ENOENT, which becomes 0 so that replay can be repeated.
int replay_unlink(struct super_block *sb, const struct ext4_fc_dentry_info *di, const u8 *name, u32 len) {
  struct inode *inode = replay_iget(sb, di->fc_ino);
  struct inode *dir = replay_iget(sb, di->fc_parent_ino);
  int err = 0;
  if (inode && dir && S_ISDIR(dir->i_mode)) {
    struct hashed_name qstr = {};
    qstr.name = name;
    qstr.len = len;
    err = __ext4_unlink(nullptr, dir, &qstr, inode);
  }
  if (dir) iput(dir);
  if (inode) iput(inode);
  return err == -ENOENT ? 0 : err;
}

int write_sync(struct buffer_head *bh) {
  mark_buffer_dirty(bh);
  return sync_dirty_buffer(bh);
}

// Writes the logged inode into its table slot, then reloads it and recomputes what depends on the
// block map. The logged map is not copied for extent inodes, since the range records rebuild that
// tree.
int replay_inode(struct super_block *sb, const u8 *val, u32 len) {
  struct ext4_fc_inode rec;
  memcpy(&rec, val, sizeof(rec));
  u32 ino = rec.fc_ino;
  const u8 *raw = val + sizeof(rec);
  u32 raw_len = len - (u32)sizeof(rec);  // 128 .. s_inode_size, checked by the scan
  if (ino < EXT4_SB(sb)->s_first_ino || !ino_in_range(sb, ino)) return 0;
  struct inode *old = replay_iget(sb, ino);
  if (old) {
    // Done while the old map can still be read. Blocks that remain mapped after the replay are
    // marked in use again by set_bitmaps_and_counters, which finds the inode through
    // note_modified.
    ext4_ext_replay_clear_blocks(old);
    iput(old);
  }
  if (note_modified(sb, ino)) return 0;
  // The inode's table slot, found without an inode.
  struct ext4_inode_loc slot_loc;
  if (ext4_get_inode_loc_raw(sb, ino, &slot_loc)) return 0;
  struct buffer_head *bh = slot_loc.bh;
  u8 *slot = (u8 *)bh->b_bytes + slot_loc.offset;
  constexpr u32 MAP_OFF = __builtin_offsetof(struct ext4_disk_inode, i_block_area);
  constexpr u32 GEN_OFF = __builtin_offsetof(struct ext4_disk_inode, i_generation);
  // Two copies step around the block map. In the ext4 layout i_block spans bytes 40 to 99 and
  // i_generation starts at 100, so a 128-byte inode copies bytes 0 to 39 and 100 to 127.
  memcpy(slot, raw, MAP_OFF);
  memcpy(slot + GEN_OFF, raw + GEN_OFF, raw_len - GEN_OFF);
  constexpr u32 MAP_LEN = sizeof(u32) * EXT4_N_BLOCKS;
  constexpr u32 FLAGS_OFF = __builtin_offsetof(struct ext4_disk_inode, i_flags);
  u32 iflags;
  memcpy(&iflags, slot + FLAGS_OFF, sizeof(iflags));
  if (iflags & EXT4_EXTENTS_FL) {
    struct ext4_disk_extent_header eh;
    memcpy(&eh, slot + MAP_OFF, sizeof(eh));
    // A valid tree already in the slot is kept; the range records then edit it. A slot without the
    // magic gets an empty root, for which the 60-byte area leaves (60 - 12) / 12 = 4 entries.
    if (eh.eh_magic != EXT4_EXT_MAGIC) {
      // An empty tree: magic, no entries, room for 4, depth 0.
      memset(slot + MAP_OFF, 0, MAP_LEN);
      memset(&eh, 0, sizeof(eh));
      eh.eh_magic = EXT4_EXT_MAGIC;
      eh.eh_max = 4;
      memcpy(slot + MAP_OFF, &eh, sizeof(eh));
    }
  } else if (iflags & EXT4_INLINE_DATA_FL) {
    // Inline data lives in the map area itself, and no range record carries it, so here the area
    // must come from the log.
    memcpy(slot + MAP_OFF, raw + MAP_OFF, MAP_LEN);
  }
  // The slot has to be on disk and up to date before replay_iget below reads the inode through it.
  int err = write_sync(bh);
  brelse(bh);
  if (err) return 0;
  ext4_mark_inode_used(sb, ino);
  struct inode *inode = replay_iget(sb, ino);
  if (!inode) return -EFSCORRUPTED;
  // The block count in the logged inode need not match the tree as it stands now, so it is worked
  // out again from the tree.
  if (EXT4_I(inode)->i_flags & EXT4_EXTENTS_FL) ext4_ext_replay_set_iblocks(inode);
  ext4_journal_mark_inode_dirty(nullptr, inode, "ext4_fc_replay_inode", __LINE__);
  struct ext4_inode_loc loc;
  if (!__ext4_get_inode_loc_noinmem(inode, &loc)) {
    write_sync(loc.bh);
    brelse(loc.bh);
  }
  iput(inode);
  blkdev_issue_flush(sb->s_bdev, GFP_NOFS);
  return 0;
}

// Marks in use every block (and extent-tree block) of the modified inodes.
void set_bitmaps_and_counters(struct super_block *sb) {
  struct ext4_fc_replay_state *st = RS(sb);
  for (int i = 0; i < st->fc_modified_inodes_used; i++) {
    struct inode *inode = replay_iget(sb, st->fc_modified_inodes[i]);
    if (!inode) continue;
    // Every logical block, those preallocated past the size included: holes are answered whole.
    const u32 end = 0xFFFFFFFF;
    // The end is 0xFFFFFFFF and the last block looked at is 0xFFFFFFFE. A zero-length answer still
    // moves one block on, so the walk cannot stall.
    for (u32 cur = 0; cur < end;) {
      struct ext4_map_request map = {};
      map.m_lblock = cur;
      map.m_len = end - cur;
      int ret = ext4_map_blocks(nullptr, inode, &map, 0);
      if (ret < 0) break;
      if (ret > 0) {
        if (EXT4_I(inode)->i_flags & EXT4_EXTENTS_FL) {
          struct ext4_extent_path *path = ext4_find_extent(inode, map.m_lblock, nullptr, 0);
          if (!IS_ERR(path)) {
            // Index 0 is the root, which sits inside the inode and has no block of its own, so
            // marking starts at level 1.
            for (int j = 1; j <= ext4_ext_path_depth(path); j++)
              ext4_mb_mark_bb(sb, path[j].p_node_block, 1, true);
            ext4_ext_path_free(path);
          }
        }
        ext4_mb_mark_bb(sb, map.m_pblock, (int)map.m_len, true);
      }
      cur += map.m_len ? map.m_len : 1;
    }
    iput(inode);
  }
}

// Applies records until the count accepted by the scan is used up. Returns 1 when more blocks are
// needed, 0 when finished, or a negative error. The bitmaps are settled once, at the end, because
// records along the way free and remap blocks.
int replay_block(struct super_block *sb, const u8 *blk, u32 size, tid_t expected) {
  struct ext4_fc_replay_state *st = RS(sb);
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  // First call of this pass: the tag budget is taken from the last good tail, and regions recorded
  // after that tail are dropped.
  if (st->fc_current_pass != PASS_REPLAY) {
    st->fc_current_pass = PASS_REPLAY;
    st->fc_replay_num_tags = st->fc_valid_tag;
    st->fc_regions_used = st->fc_regions_valid;
    sbi->s_mount_state |= EXT4_FC_REPLAY;
  }
  if (st->fc_replay_num_tags <= 0) {
    set_bitmaps_and_counters(sb);
    return 0;
  }
  u32 isize = sbi->s_inode_size;
  for (u32 off = 0; off + 1 < size;) {
    struct ext4_fc_tl tl;
    // The scan accepted every record counted: anything else ends the pass.
    if (!record_at(blk, size, off, isize, &tl)) return -EFSCORRUPTED;
    const u8 *val = blk + off + sizeof(tl);
    int ret = 0;
    switch (tl.fc_tag) {
      case EXT4_FC_TAG_ADD_RANGE: {
        struct ext4_fc_add_range ar;
        memcpy(&ar, val, sizeof(ar));
        replay_add_range(sb, &ar);
        break;
      }
      case EXT4_FC_TAG_DEL_RANGE: {
        struct ext4_fc_del_range dr;
        memcpy(&dr, val, sizeof(dr));
        replay_del_range(sb, &dr);
        break;
      }
      case EXT4_FC_TAG_CREAT:
      case EXT4_FC_TAG_LINK:
      case EXT4_FC_TAG_UNLINK: {
        struct ext4_fc_dentry_info di;
        memcpy(&di, val, sizeof(di));
        // Names are looked up and stored with a terminating zero.
        u8 name[EXT4_FC_NAME_MAX + 1];
        // The length check in record_at keeps nlen between 1 and 255, so the name and its zero fit
        // the 256-byte buffer.
        u32 nlen = tl.fc_len - (u32)sizeof(di);
        memcpy(name, val + sizeof(di), nlen);
        name[nlen] = 0;
        if (tl.fc_tag == EXT4_FC_TAG_CREAT)
          ret = replay_create(sb, &di, name, nlen);
        else if (tl.fc_tag == EXT4_FC_TAG_LINK)
          ret = replay_link(sb, &di, name, nlen);
        else
          ret = replay_unlink(sb, &di, name, nlen);
        break;
      }
      case EXT4_FC_TAG_INODE:
        ret = replay_inode(sb, val, tl.fc_len);
        break;
      case EXT4_FC_TAG_PAD:
      case EXT4_FC_TAG_HEAD:
        break;
      case EXT4_FC_TAG_TAIL: {
        struct ext4_fc_tail tail;
        memcpy(&tail, val, sizeof(tail));
        if (tail.fc_tid != expected) ext4_warning(sb, "fast commit tail of transaction %u, expected %u", tail.fc_tid,
                                                  expected);
        break;
      }
      default:
        return -ECANCELED;
    }
    if (ret < 0) return ret;
    // Pads, heads and tails count too, just as the scan counted them. Skipping one here would let
    // the pass run beyond the last good tail.
    if (--st->fc_replay_num_tags == 0) {
      set_bitmaps_and_counters(sb);
      return 0;
    }
    off += (u32)sizeof(tl) + tl.fc_len;
  }
  return 1;
}

}  // namespace

// Both passes rely on these bounds when they copy a record into a fixed structure. A name record
// is 9 to 263 bytes: 8 for the two inode numbers plus 1 to 255 of name. With 256-byte inodes an
// inode record is 132 to 260 bytes.
bool ext4_fc_tag_len_ok(u16 tag, u32 len, u32 inode_size) {
  constexpr u32 DENTRY = sizeof(struct ext4_fc_dentry_info);
  switch (tag) {
    case EXT4_FC_TAG_ADD_RANGE:
      return len == sizeof(struct ext4_fc_add_range);
    case EXT4_FC_TAG_DEL_RANGE:
      return len == sizeof(struct ext4_fc_del_range);
    case EXT4_FC_TAG_CREAT:
    case EXT4_FC_TAG_LINK:
    case EXT4_FC_TAG_UNLINK:
      return len >= DENTRY + 1 && len <= DENTRY + EXT4_FC_NAME_MAX;
    case EXT4_FC_TAG_INODE:
      return len >= sizeof(struct ext4_fc_inode) + EXT4_GOOD_OLD_INODE_SIZE &&
             len <= sizeof(struct ext4_fc_inode) + inode_size;
    case EXT4_FC_TAG_HEAD:
      return len == sizeof(struct ext4_fc_head);
    case EXT4_FC_TAG_TAIL:
      return len >= sizeof(struct ext4_fc_tail);
    default:
      return true;  // pads, and unknown tags the walk itself refuses
  }
}

// Appends a range to the region array, growing it by 4 when full. Entries below fc_regions_valid
// are confirmed; those from there up to fc_regions_used await a good tail.
int ext4_fc_record_regions(struct super_block *sb, u32 ino, u32 lblk, u64 pblk, u32 len, bool valid) {
  struct ext4_fc_replay_state *st = RS(sb);
  // A confirmed region must directly follow the confirmed ones, so provisional entries are
  // overwritten first. Otherwise raising fc_regions_valid below would confirm them as well.
  if (valid && st->fc_regions_used != st->fc_regions_valid) st->fc_regions_used = st->fc_regions_valid;
  if (st->fc_regions_used == st->fc_regions_size) {
    int n = st->fc_regions_size + 4;
    size_t bytes = (size_t)n * sizeof(struct ext4_fc_alloc_region);
    auto *grown = (struct ext4_fc_alloc_region *)krealloc(st->fc_regions, bytes, GFP_KERNEL);
    if (!grown) return -ENOMEM;
    st->fc_regions = grown;
    st->fc_regions_size = n;
  }
  struct ext4_fc_alloc_region *r = &st->fc_regions[st->fc_regions_used++];
  r->ino = ino;
  r->lblk = lblk;
  r->pblk = pblk;
  r->len = len;
  if (valid) st->fc_regions_valid = st->fc_regions_used;
  return 0;
}

int ext4_fc_replay_block(journal_t *journal, struct buffer_head *bh, int pass, int index, tid_t expected) {
  struct super_block *sb = (struct super_block *)journal->j_owner;
  struct ext4_fc_replay_state *st = RS(sb);
  u32 size = journal->j_block_size;
  // The smaller of the two sizes bounds the walk, so records are never read past the buffer.
  if (bh->b_size < size) size = (u32)bh->b_size;
  if (pass == PASS_SCAN) {
    st->fc_current_pass = PASS_SCAN;
    return scan_block(sb, (const u8 *)bh->b_bytes, size, index, expected);
  }
  // Other recovery passes have nothing to do with fast-commit blocks.
  if (pass != PASS_REPLAY) return 0;
  return replay_block(sb, (const u8 *)bh->b_bytes, size, expected);
}

// Tells whether a block belongs to a confirmed region. The range is half-open: pblk 5000 with len
// 8 covers 5000 to 5007. Entries with inode 0 or length 0 are ignored.
bool ext4_fc_replay_block_excluded(struct super_block *sb, u64 block) {
  struct ext4_fc_replay_state *st = RS(sb);
  for (int i = 0; i < st->fc_regions_valid; i++) {
    const struct ext4_fc_alloc_region *r = &st->fc_regions[i];
    if (!r->ino || !r->len) continue;
    if (block >= r->pblk && block < r->pblk + r->len) return true;
  }
  return false;
}

void ext4_fc_release_replay_state(struct super_block *sb) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct ext4_fc_replay_state *st = RS(sb);
  sbi->s_mount_state &= (u16)~EXT4_FC_REPLAY;
  kfree(st->fc_regions);
  kfree(st->fc_modified_inodes);
  // Clearing the whole state removes the freed pointers and their sizes together, so a repeated
  // release or a new scan starts from empty arrays.
  memset(st, 0, sizeof(*st));
}
