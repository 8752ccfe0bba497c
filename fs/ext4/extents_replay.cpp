// Extent-tree tools of fast-commit replay: force one extent to an exact
// range, physical start and written state; merge neighbours; recompute an
// inode's allocated-block count; and release every block an inode uses.
// All run at mount outside any journal handle.
#include "ext4.h"
#include "mballoc.h"

#include "nolvo/err.h"

namespace {

// Every split in this file passes this one flag set, so both cuts of an update run under the same
// rules. The assertion below pins the combined value: redefining one of the flags so that the
// union changes stops the build.
constexpr u32 REPLAY_SPLIT_FLAGS = EXT4_GET_BLOCKS_PRE_IO | EXT4_GET_BLOCKS_METADATA_NOFAIL | EXT4_EX_NO_CACHE |
                                   EXT4_EX_NO_FAIL;
static_assert(REPLAY_SPLIT_FLAGS == 0x50000028);

// The path array has one element per tree level, and the element at index depth is the leaf. The
// result is null when the leaf holds no extent, so callers test it before use.
struct ext4_disk_extent *leaf_extent(struct ext4_extent_path *path) { return path[ext4_ext_path_depth(path)].p_ext; }

// The last extent's end (exclusive), 0 for none, or an error.
s64 last_extent_end(struct inode *inode) {
  // Asking for a block at the very top of the logical space lands on the last extent, since a
  // lookup settles on the extent at or before the block. Nothing is cached from this probe.
  struct ext4_extent_path *path = ext4_find_extent(inode, 0xFFFFFFFE, nullptr, EXT4_EX_NO_CACHE);
  if (IS_ERR(path)) return PTR_ERR(path);
  struct ext4_disk_extent *ex = leaf_extent(path);
  // Widened before the addition, so a sum past 32 bits does not wrap and negative values stay free
  // for errors.
  s64 end = ex ? (s64)ex->ee_block + ext4_ext_get_actual_len(ex) : 0;
  ext4_ext_path_free(path);
  return end;
}

}  // namespace

// Works by cutting: the extent covering start is split at start, then at start + len, and what
// remains is rewritten in place. With an extent of 100..119 and a target of 105 for 5 blocks, the
// first cut leaves 105..119, the second leaves 105..109. An extent that already matches is not
// split.
int ext4_ext_replay_update_ex(struct inode *inode, u32 start, u32 len, bool unwritten, u64 pblk) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  struct ext4_extent_path *path = ext4_find_extent(inode, start, nullptr, 0);
  if (IS_ERR(path)) return (int)PTR_ERR(path);
  struct ext4_disk_extent *ex = leaf_extent(path);
  int ret = 0;
  if (!ex) {
    ret = -EFSCORRUPTED;
    goto out;
  }
  if (ex->ee_block != start || ext4_ext_get_actual_len(ex) != len) {
    // Both halves inherit the unwritten state of the extent being cut; the state the caller wants
    // is applied only at the end, to the exact range.
    int split = ext4_ext_is_unwritten(ex) ? EXT4_SPLIT_UNWRIT_FIRST | EXT4_SPLIT_UNWRIT_SECOND : 0;
    down_write(&ei->i_data_sem);
    ret = ext4_split_extent_at(nullptr, inode, &path, start, split, REPLAY_SPLIT_FLAGS);
    up_write(&ei->i_data_sem);
    if (ret) goto out;
    // A split can rearrange tree nodes, so the old path and ex no longer describe the tree; both
    // are looked up again after each cut.
    ext4_ext_path_free(path);
    path = ext4_find_extent(inode, start, nullptr, 0);
    if (IS_ERR(path)) {
      // An error pointer is not a path, so it must not reach the free at the common exit.
      path = nullptr;
      ret = -1;
      goto out;
    }
    ex = leaf_extent(path);
    // After the first cut an extent has to begin exactly at start; anything else means the tree is
    // not in the expected shape.
    if (!ex || ex->ee_block != start) {
      ret = -EFSCORRUPTED;
      goto out;
    }
    if (ext4_ext_get_actual_len(ex) != len) {
      split = ext4_ext_is_unwritten(ex) ? EXT4_SPLIT_UNWRIT_FIRST | EXT4_SPLIT_UNWRIT_SECOND : 0;
      down_write(&ei->i_data_sem);
      ret = ext4_split_extent_at(nullptr, inode, &path, start + len, split, REPLAY_SPLIT_FLAGS);
      up_write(&ei->i_data_sem);
      if (ret) goto out;
      ext4_ext_path_free(path);
      path = ext4_find_extent(inode, start, nullptr, 0);
      if (IS_ERR(path)) {
        path = nullptr;
        ret = -EINVAL;
        goto out;
      }
      ex = leaf_extent(path);
      if (!ex) {
        ret = -EINVAL;
        goto out;
      }
    }
  }
  // The on-disk length field also encodes the unwritten state, which gives unwritten extents a
  // smaller maximum than written ones.
  if (unwritten && (len == 0 || len > EXT4_EXT_UNWRITTEN_MAX_LEN)) {
    ret = -EFSCORRUPTED;
    goto out;
  }
  // The block count stays as it is; only the state half of the length field changes. The physical
  // start follows, and the leaf is then marked dirty with a null handle because no journal handle
  // exists here.
  ext4_ext_set_len(ex, ext4_ext_get_actual_len(ex), unwritten);
  ext4_ext_store_pblock(ex, pblk);
  down_write(&ei->i_data_sem);
  ret = __ext4_ext_dirty("ext4_ext_replay_update_ex", __LINE__, nullptr, inode, path + ext4_ext_path_depth(path));
  up_write(&ei->i_data_sem);
// Reached on success and on each failure after the first lookup, so the path is freed once and the
// inode is marked dirty even when only some of the cuts were made.
out:
  ext4_ext_path_free(path);
  ext4_journal_mark_inode_dirty(nullptr, inode, "ext4_ext_replay_update_ex", __LINE__);
  return ret;
}

void ext4_ext_replay_shrink_inode(struct inode *inode, u32 end) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  u32 cur = 0;
  while (cur < end) {
    struct ext4_extent_path *path = ext4_find_extent(inode, cur, nullptr, 0);
    if (IS_ERR(path)) return;
    struct ext4_disk_extent *ex = leaf_extent(path);
    if (!ex) {
      ext4_ext_path_free(path);
      ext4_journal_mark_inode_dirty(nullptr, inode, "ext4_ext_replay_shrink_inode", __LINE__);
      return;
    }
    u32 next = ex->ee_block + ext4_ext_get_actual_len(ex);
    // A lookup inside a hole can return the extent before it, whose end is not past cur. Stepping
    // one block then keeps the loop moving: with an extent 0..3 and cur 4, next is 4 and cur
    // becomes 5. This is computed before the merge, which may change ex.
    cur = next > cur ? next : cur + 1;
    down_write(&ei->i_data_sem);
    ext4_ext_merge_around(nullptr, inode, path, ex);
    __ext4_ext_dirty("ext4_ext_replay_shrink_inode", __LINE__, nullptr, inode, path + ext4_ext_path_depth(path));
    up_write(&ei->i_data_sem);
    ext4_ext_path_free(path);
    ext4_journal_mark_inode_dirty(nullptr, inode, "ext4_ext_replay_shrink_inode", __LINE__);
  }
}

// Moves *block past the hole it stands in, using a single mapping query; a mapped block, or one at
// or beyond the size in whole blocks, is left alone.
int ext4_ext_replay_skip_hole(struct inode *inode, u32 *block) {
  u32 size_blocks = (u32)(inode->i_size >> inode->i_sb->s_blocksize_bits);
  if (*block >= size_blocks) return 0;
  struct ext4_map_request map = {};
  map.m_lblock = *block;
  map.m_len = size_blocks - *block;
  int ret = ext4_map_blocks(nullptr, inode, &map, 0);
  if (ret < 0) return ret;
  if (ret == 0) *block += map.m_len;
  return 0;
}

int ext4_ext_replay_set_iblocks(struct inode *inode) {
  s64 end64 = last_extent_end(inode);
  if (end64 < 0) return (int)end64;
  u32 end = (u32)end64;
  u64 count = 0;
  // Data blocks.
  for (u32 cur = 0; cur < end;) {
    struct ext4_map_request map = {};
    map.m_lblock = cur;
    map.m_len = end - cur;
    int ret = ext4_map_blocks(nullptr, inode, &map, 0);
    if (ret < 0) break;
    if (ret > 0) count += (u32)ret;
    // A zero length would otherwise repeat the same query forever.
    cur += map.m_len ? map.m_len : 1;
  }
  // Tree blocks: one per node entered on the way to each extent.
  if (end) {
    u32 cur = 0;
    if (ext4_ext_replay_skip_hole(inode, &cur)) goto store;
    struct ext4_extent_path *path = ext4_find_extent(inode, cur, nullptr, 0);
    if (IS_ERR(path)) goto store;
    // The root node sits in the inode itself, so a path of depth 2 adds two separate tree blocks.
    // Later paths add only the nodes that differ from the previous path.
    count += (u32)ext4_ext_path_depth(path);
    while (cur < end) {
      struct ext4_disk_extent *ex = leaf_extent(path);
      if (!ex) {
        ext4_ext_path_free(path);
        return 0;
      }
      u32 next = ex->ee_block + ext4_ext_get_actual_len(ex);
      cur = next > cur + 1 ? next : cur + 1;
      if (ext4_ext_replay_skip_hole(inode, &cur)) break;
      if (cur >= end) break;
      struct ext4_extent_path *path2 = ext4_find_extent(inode, cur, nullptr, 0);
      if (IS_ERR(path2)) break;
      // The tree blocks of a path are the children its index levels chose
      // (the leaf level's p_node_block is an extent's data block).
      int d1 = ext4_ext_path_depth(path), d2 = ext4_ext_path_depth(path2);
      int depth = d1 > d2 ? d1 : d2;
      // Levels missing from the shorter path compare as 0. If the previous path went through
      // blocks 50 and 60 and this one goes through 50 and 61, only 61 is new and count grows by
      // one.
      for (int i = 0; i < depth; i++) {
        u64 b1 = i < d1 ? path[i].p_node_block : 0, b2 = i < d2 ? path2[i].p_node_block : 0;
        if (b2 && b2 != b1) count++;
      }
      ext4_ext_path_free(path);
      path = path2;
    }
    ext4_ext_path_free(path);
  }
store:
  // i_blocks is kept in 512-byte units: with 4096-byte blocks each one counts 8, so 10 blocks are
  // stored as 80.
  inode->i_blocks = count * (inode->i_sb->s_blocksize >> 9);
  ext4_journal_mark_inode_dirty(nullptr, inode, "ext4_ext_replay_set_iblocks", __LINE__);
  return 0;
}

int ext4_ext_replay_clear_blocks(struct inode *inode) {
  struct super_block *sb = inode->i_sb;
  s64 end64 = last_extent_end(inode);
  if (end64 <= 0) return end64 < 0 ? (int)end64 : 0;
  u32 end = (u32)end64;
  for (u32 cur = 0; cur < end;) {
    struct ext4_map_request map = {};
    map.m_lblock = cur;
    map.m_len = end - cur;
    int ret = ext4_map_blocks(nullptr, inode, &map, 0);
    if (ret < 0) break;
    if (ret > 0) {
      // The path supplies the tree blocks above this run. Neighbouring runs can share them, so the
      // same tree block may be handed over more than once.
      struct ext4_extent_path *path = ext4_find_extent(inode, map.m_lblock, nullptr, 0);
      if (!IS_ERR(path)) {
        // Each index level names the tree block below it.
        for (int j = 0; j < ext4_ext_path_depth(path); j++) {
          ext4_mb_mark_bb(sb, path[j].p_node_block, 1, false);
          ext4_fc_record_regions(sb, (u32)inode->i_ino, 0, path[j].p_node_block, 1, true);
        }
        ext4_ext_path_free(path);
      }
      ext4_mb_mark_bb(sb, map.m_pblock, (int)map.m_len, false);
      // Data regions carry their logical start, while the tree blocks above are recorded with
      // logical block 0.
      ext4_fc_record_regions(sb, (u32)inode->i_ino, map.m_lblock, map.m_pblock, map.m_len, true);
    }
    cur += map.m_len ? map.m_len : 1;
  }
  return 0;
}
