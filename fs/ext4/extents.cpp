// ext4 extent trees: the check every node passes before use, reading the
// nodes below the root, the root-to-leaf lookup with its binary searches,
// the neighbour searches, feeding leaves into the extent-status cache and
// pre-caching a whole tree.
#include "ext4.h"

#include "nolvo/bio.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"

// ---- checking a node -------------------------------------------------------------------------------------

namespace {

// The entries a node may hold: 4 in the root, else what fills a block.
unsigned int ext_max_entries(struct inode *inode, bool root) {
  if (root) return 4;
  // A 4096-byte block gives (4096 - 12) / 12 = 340 entries. They end at byte 4092, which leaves
  // four bytes for the checksum tail.
  return (unsigned int)((inode->i_sb->s_blocksize - sizeof(struct ext4_disk_extent_header)) /
                        sizeof(struct ext4_disk_extent));
}

// The tail follows slot number eh_max, not the last entry in use, so it stays put while entries
// come and go. eh_max has to be bounded before this address is read; ext4_ext_check_header does
// that first.
struct ext4_disk_extent_tail *ext_tail(struct ext4_disk_extent_header *eh) {
  return (struct ext4_disk_extent_tail *)((u8 *)eh + sizeof(*eh) + 12u * eh->eh_max);
}

// The sum runs over the header and all eh_max slots, used or not, and stops just before the tail.
// A change to any slot therefore makes the stored value stale until ext4_ext_block_csum_set runs
// again.
u32 ext_block_csum(struct inode *inode, struct ext4_disk_extent_header *eh) {
  return ext4_chksum(EXT4_SB(inode->i_sb), EXT4_I(inode)->i_checksum_seed, eh, sizeof(*eh) + 12u * eh->eh_max);
}

// Entry validation; on an ordering fault *bad_block names the offending
// entry's physical start.
bool valid_extent_entries(struct inode *inode, struct ext4_disk_extent_header *eh, u32 first_lblk, bool root,
                          u64 *bad_block) {
  // The first entry is read before the loop, so a caller passes only nodes with at least one
  // entry. ext4_ext_check_header tests eh_entries > 0 before calling.
  unsigned int entries = eh->eh_entries;
  if (eh->eh_depth == 0) {
    struct ext4_disk_extent *ex = EXT_FIRST_EXTENT(eh);
    // A node below the root must begin exactly at the key its parent holds for it. The root has no
    // parent key, so its first block is free.
    if (!root && ex->ee_block != first_lblk) return false;
    u64 prev_end = 0;
    for (unsigned int i = 0; i < entries; i++, ex++) {
      unsigned int len = ext4_ext_get_actual_len(ex);
      // The end (first block plus length) must stay below 2^32: an extent
      // ending exactly there would be cut short by every 32-bit end computation.
      if (len == 0 || (u64)ex->ee_block + len > 0xFFFFFFFFull) return false;
      if (!ext4_block_range_is_valid(inode, ext4_ext_pblock(ex), len)) return false;
      // Extents may touch but not overlap: after [0, +8) the next may start at 8 or later, while 7
      // fails. prev_end is 64 bits wide so that the sum cannot wrap.
      if (ex->ee_block < prev_end) {
        *bad_block = ext4_ext_pblock(ex);
        return false;
      }
      prev_end = (u64)ex->ee_block + len;
    }
    return true;
  }
  struct ext4_disk_extent_index *ix = EXT_FIRST_INDEX(eh);
  if (!root && ix->ei_block != first_lblk) return false;
  u64 min_next = 0;
  for (unsigned int i = 0; i < entries; i++, ix++) {
    if (!ext4_block_range_is_valid(inode, ext4_idx_pblock(ix), 1)) return false;
    if (ix->ei_block < min_next) {
      *bad_block = ext4_idx_pblock(ix);
      return false;
    }
    // Index keys must rise strictly, because two equal keys would make the binary search
    // ambiguous. With keys 0, 100, 100 the third entry is compared with 101 and fails.
    min_next = (u64)ix->ei_block + 1;
  }
  return true;
}

}  // namespace

// Call this after the last change to a node, since the sum covers its whole entry area. Without
// metadata checksums the tail is left untouched.
void ext4_ext_block_csum_set(struct inode *inode, struct ext4_disk_extent_header *eh) {
  if (!ext4_has_metadata_csum(inode->i_sb)) return;
  ext_tail(eh)->et_crc = ext_block_csum(inode, eh);
}

// Returns 0, -EFSBADCRC for a checksum mismatch, or -EFSCORRUPTED for every other fault. The order
// of the tests matters: eh_max and eh_entries are bounded before the entries are walked and before
// the tail's address is computed from eh_max. node_block serves only the report.
int ext4_ext_check_header(struct inode *inode, struct ext4_disk_extent_header *eh, int depth, u64 node_block,
                          u32 first_lblk, const char *function, unsigned int line) {
  // A node expected at the root's depth is the root.
  bool root = depth == ext4_ext_root_header(inode)->eh_depth;
  unsigned int max = 0;
  // This doubles as the verdict: it stays null when every test passes.
  const char *why = nullptr;
  int err = -EFSCORRUPTED;
  // valid_extent_entries replaces this with the physical start of the entry that is out of order,
  // so the report then names that block and not the node.
  u64 report_block = node_block;
  if (eh->eh_magic != EXT4_EXT_MAGIC) {
    why = "invalid magic";
  } else if (eh->eh_depth != depth) {
    why = "unexpected eh_depth";
  } else if (eh->eh_max == 0) {
    why = "invalid eh_max";
  } else {
    max = ext_max_entries(inode, root);
    if (eh->eh_max > max) {
      why = "too large eh_max";
    } else if (eh->eh_entries > eh->eh_max) {
      // An empty leaf is accepted, as a file without blocks has one. An index node without entries
      // is not, because a descent would have no child to follow.
      why = "invalid eh_entries";
    } else if (eh->eh_entries == 0 && depth > 0) {
      why = "eh_entries is 0 but eh_depth is > 0";
    } else if (eh->eh_entries > 0 && !valid_extent_entries(inode, eh, first_lblk, root, &report_block)) {
      why = "invalid extent entries";
    } else if (depth > (int)EXT4_EXT_MAX_NODE_DEPTH) {
      // The root is kept inside the inode and has no tail, so only nodes in blocks of their own
      // are compared with a stored checksum.
      why = "too large eh_depth";
    } else if (!root && ext4_has_metadata_csum(inode->i_sb) && ext_tail(eh)->et_crc != ext_block_csum(inode, eh)) {
      why = "extent tree corrupted";
      err = -EFSBADCRC;
    }
  }
  if (!why) return 0;
  ext4_report_inode_error(inode, function, line, 0, -err,
                          "pblk %llu bad header/extent: %s - magic %x, entries %u, max %u(%u), depth %u(%u)",
                          (unsigned long long)report_block, why, eh->eh_magic, eh->eh_entries, eh->eh_max, max,
                          eh->eh_depth, (unsigned int)depth);
  return err;
}

int ext4_ext_check_inode(struct inode *inode) {
  struct ext4_disk_extent_header *eh = ext4_ext_root_header(inode);
  // The root's own depth is passed as the expected one, so the depth comparison cannot fail here.
  // It also makes the node count as the root, which skips the parent-key and checksum tests.
  return ext4_ext_check_header(inode, eh, eh->eh_depth, 0, 0, "ext4_ext_check_inode", __LINE__);
}

// ---- reading nodes and feeding the cache ---------------------------------------------------------------

void ext4_cache_leaf_extents(struct inode *inode, struct ext4_disk_extent_header *eh) {
  // Holds the end of the previous extent, with 0 meaning none yet; after an extent it is at least
  // 1. For extents [0, +8) and [20, +4) the gap goes in as a hole at 8 of 12 blocks. Space before
  // the first and after the last extent is not recorded, since a neighbouring leaf may map it.
  u32 prev = 0;
  struct ext4_disk_extent *ex = EXT_FIRST_EXTENT(eh);
  for (unsigned int i = eh->eh_entries; i > 0; i--, ex++) {
    u32 lblk = ex->ee_block;
    unsigned int len = ext4_ext_get_actual_len(ex);
    if (prev && prev != lblk) ext4_es_cache_if_absent(inode, prev, lblk - prev, EXT4_ES_NO_PBLK, EXT4_ES_HOLE);
    ext4_es_cache_if_absent(inode, lblk, len, ext4_ext_pblock(ex),
                            ext4_ext_is_unwritten(ex) ? EXT4_ES_UNWRITTEN : EXT4_ES_WRITTEN);
    prev = lblk + len;
  }
}

// Returns the child node with a reference the caller must drop, or an error pointer with no
// reference held. depth is the depth the child must have, and the key in idx is the block its
// first entry must start at.
struct buffer_head *ext4_ext_read_tree_block(struct inode *inode, struct ext4_disk_extent_index *idx, int depth,
                                             u32 flags, const char *function, unsigned int line) {
  u64 pblk = ext4_idx_pblock(idx);
  gfp_t gfp = (flags & EXT4_EX_NO_FAIL) ? __GFP_NOFAIL : 0;
  struct super_block *sb = inode->i_sb;
  struct buffer_head *bh = __getblk_gfp(sb->s_bdev, pblk, (unsigned int)sb->s_blocksize, gfp);
  if (!bh) return (struct buffer_head *)ERR_PTR(-ENOMEM);
  if (!buffer_uptodate(bh)) {
    lock_buffer(bh);
    int err = ext4_read_locked_buffer(bh, REQ_META_IO | REQ_PRIO_IO);
    if (err) {
      brelse(bh);
      return (struct buffer_head *)ERR_PTR(err);
    }
  }
  // A verified buffer skips both the check and the cache feed. EXT4_EX_RECACHE forces both, which
  // ext4_ext_precache needs for leaves that are already in memory.
  if (test_bit(BH_BITMAP_VERIFIED, &bh->b_state) && !(flags & EXT4_EX_RECACHE)) return bh;
  auto *eh = (struct ext4_disk_extent_header *)bh->b_bytes;
  int err = ext4_ext_check_header(inode, eh, depth, pblk, idx->ei_block, function, line);
  if (err) {
    brelse(bh);
    return (struct buffer_head *)ERR_PTR(err);
  }
  // Set only after the check has passed, so a rejected node is checked again on its next read.
  // ext4_ext_get_access clears the bit while a node is being changed.
  set_bit(BH_BITMAP_VERIFIED, &bh->b_state);
  if (depth == 0 && !(flags & EXT4_EX_NO_CACHE)) ext4_cache_leaf_extents(inode, eh);
  return bh;
}

// ---- lookup ----------------------------------------------------------------------------------------------

void ext4_ext_path_free(struct ext4_extent_path *path) {
  // Null and error pointers are accepted, so the result of ext4_find_extent can be passed here
  // without a test.
  if (IS_ERR_OR_NULL(path)) return;
  ext4_ext_path_release(path);
  kfree(path);
}

void ext4_ext_path_release(struct ext4_extent_path *path) {
  if (!path) return;
  // Drops the buffers of levels 0 to the tree depth but keeps the array for another lookup.
  // path[0].p_height must still describe the tree that filled the path. Clearing each pointer
  // prevents a second brelse when the path is released again.
  unsigned int depth = path[0].p_height;
  for (unsigned int i = 0; i <= depth; i++) {
    if (path[i].p_buf) brelse(path[i].p_buf);
    path[i].p_buf = nullptr;
  }
}

namespace {

// The last entry whose first block is at most lblk, else entry 0.
struct ext4_disk_extent_index *search_index(struct ext4_disk_extent_header *eh, u32 lblk) {
  struct ext4_disk_extent_index *first = EXT_FIRST_INDEX(eh);
  // The search starts at 1 because entry 0 is the fallback. Entries left of l start at or before
  // lblk, those right of r start after it. With keys 0, 100, 200 and lblk 150, l ends at 2 and
  // entry 1 is returned.
  int l = 1, r = eh->eh_entries - 1;
  while (l <= r) {
    int m = l + (r - l) / 2;
    if (lblk < first[m].ei_block)
      r = m - 1;
    else
      l = m + 1;
  }
  return first + (l - 1);
}

// Null means an empty leaf. The extent returned need not contain lblk: it may end before it, or,
// as entry 0, start after it. For extents at 10 and 30, a lookup of 5 gives the one at 10, so
// callers compare the range themselves.
struct ext4_disk_extent *search_extent(struct ext4_disk_extent_header *eh, u32 lblk) {
  if (eh->eh_entries == 0) return nullptr;
  struct ext4_disk_extent *first = EXT_FIRST_EXTENT(eh);
  int l = 1, r = eh->eh_entries - 1;
  while (l <= r) {
    int m = l + (r - l) / 2;
    if (lblk < first[m].ee_block)
      r = m - 1;
    else
      l = m + 1;
  }
  return first + (l - 1);
}

// The caller's pointer is cleared along with the free, so it cannot reuse or free the old array.
void drop_path(struct ext4_extent_path *path, struct ext4_extent_path **orig_path) {
  ext4_ext_path_free(path);
  if (orig_path) *orig_path = nullptr;
}

}  // namespace

// Records the chosen index entry at each level and the chosen extent at the leaf. A path handed in
// through orig_path is reused or replaced, and on success *orig_path is the returned path. After
// an error the old path is gone and *orig_path is null, so the caller has nothing left to free.
struct ext4_extent_path *ext4_find_extent(struct inode *inode, u32 lblk, struct ext4_extent_path **orig_path,
                                          u32 flags) {
  struct ext4_disk_extent_header *eh = ext4_ext_root_header(inode);
  struct ext4_extent_path *path = orig_path ? *orig_path : nullptr;
  unsigned int depth = eh->eh_depth;
  // The depth sizes the array and bounds the descent, so it is tested before either use.
  if (depth > EXT4_EXT_ROOT_MAX_DEPTH) {
    ext4_report_inode_error(inode, "ext4_find_extent", __LINE__, 0, EFSCORRUPTED,
                            "inode has invalid extent depth: %d", (int)depth);
    drop_path(path, orig_path);
    return (struct ext4_extent_path *)ERR_PTR(-EFSCORRUPTED);
  }
  if (path) {
    // The release goes by the old tree's height, so it must come before path[0].p_height is
    // overwritten and before the array is freed.
    ext4_ext_path_release(path);
    if (path[0].p_max_height < depth) {
      kfree(path);
      path = nullptr;
      if (orig_path) *orig_path = nullptr;
    }
  }
  if (!path) {
    gfp_t gfp = GFP_NOFS | ((flags & EXT4_EX_NO_FAIL) ? __GFP_NOFAIL : 0);
    // One more level than the tree needs is allocated, so the path survives one growth of the
    // tree. At depth 1 this gives three entries and p_max_height 2. The zeroed buffers let a
    // descent that fails halfway be released normally.
    path = (struct ext4_extent_path *)kcalloc(depth + 2, sizeof(*path), gfp);
    if (!path) return (struct ext4_extent_path *)ERR_PTR(-ENOMEM);
    path[0].p_max_height = (u16)(depth + 1);
  }
  path[0].p_hdr = eh;
  // A null buffer marks the level held in the inode; ext4_ext_get_access and __ext4_ext_dirty rely
  // on it.
  path[0].p_buf = nullptr;
  // Deeper leaves are fed to the cache when they are read, but a root that is itself the leaf
  // passes through no read.
  if (depth == 0 && !(flags & EXT4_EX_NO_CACHE)) ext4_cache_leaf_extents(inode, eh);
  for (unsigned int k = 0; k < depth; k++) {
    struct ext4_disk_extent_index *ix = search_index(eh, lblk);
    path[k].p_index = ix;
    path[k].p_node_block = ext4_idx_pblock(ix);
    // Heights count down to the leaf: in a tree of depth 2 the levels carry 2, 1 and 0.
    path[k].p_height = (u16)(depth - k);
    path[k].p_ext = nullptr;
    struct buffer_head *bh = ext4_ext_read_tree_block(inode, ix, (int)(depth - k - 1), flags, "ext4_find_extent",
                                                      __LINE__);
    if (IS_ERR(bh)) {
      path[0].p_height = (u16)depth;
      drop_path(path, orig_path);
      return (struct ext4_extent_path *)bh;
    }
    eh = (struct ext4_disk_extent_header *)bh->b_bytes;
    path[k + 1].p_hdr = eh;
    path[k + 1].p_buf = bh;
  }
  path[0].p_height = (u16)depth;
  struct ext4_extent_path *leaf = &path[depth];
  leaf->p_height = 0;
  leaf->p_index = nullptr;
  leaf->p_ext = search_extent(eh, lblk);
  // At index levels this field names the child block, but at the leaf it is the physical start of
  // the chosen extent. An empty leaf does not set it.
  if (leaf->p_ext) leaf->p_node_block = ext4_ext_pblock(leaf->p_ext);
  if (orig_path) *orig_path = path;
  return path;
}

// ---- neighbours --------------------------------------------------------------------------------------------

u32 ext4_ext_next_allocated_lblk(struct ext4_extent_path *path) {
  // Goes up from the leaf to the first level with an entry right of the chosen one; that entry's
  // key is the answer. The result is relative to the path's extent, not to the block that was
  // looked up. 0xFFFFFFFF means nothing follows.
  int depth = path[0].p_height;
  if (depth == 0 && !path[0].p_ext) return 0xFFFFFFFF;
  for (int level = depth; level >= 0; level--) {
    struct ext4_extent_path *p = &path[level];
    if (level == depth) {
      if (p->p_ext && p->p_ext != EXT_LAST_EXTENT(p->p_hdr)) return p->p_ext[1].ee_block;
    } else if (p->p_index != EXT_LAST_INDEX(p->p_hdr)) {
      return p->p_index[1].ei_block;
    }
  }
  return 0xFFFFFFFF;
}

int ext4_ext_search_left(struct inode *inode, struct ext4_extent_path *path, u32 *lblk, u64 *pblk) {
  *pblk = 0;
  // On entry *lblk is a block that no extent maps. A return of 0 with *pblk still 0 means there is
  // no left neighbour, and *lblk is then unchanged.
  if (!path) {
    ext4_report_inode_error(inode, "ext4_ext_search_left", __LINE__, 0, EFSCORRUPTED, "path == NULL *logical %d!",
                            (int)*lblk);
    return -EFSCORRUPTED;
  }
  int depth = path[0].p_height;
  struct ext4_disk_extent *ex = path[depth].p_ext;
  if (depth == 0 && !ex) return 0;
  if (!ex) return 0;
  unsigned int len = ext4_ext_get_actual_len(ex);
  // The lookup returns an extent that starts after the block only when it is the very first of the
  // tree. The path must therefore be leftmost at each level, and no left neighbour exists.
  if (*lblk < ex->ee_block) {
    if (ex != EXT_FIRST_EXTENT(path[depth].p_hdr)) {
      ext4_report_inode_error(inode, "ext4_ext_search_left", __LINE__, 0, EFSCORRUPTED,
                              "EXT_FIRST_EXTENT != ex *logical %d ee_block %d!", (int)*lblk, (int)ex->ee_block);
      return -EFSCORRUPTED;
    }
    for (int level = depth - 1; level >= 0; level--) {
      struct ext4_disk_extent_index *ix = path[level].p_index;
      struct ext4_disk_extent_index *first = EXT_FIRST_INDEX(path[level].p_hdr);
      if (ix != first) {
        ext4_report_inode_error(inode, "ext4_ext_search_left", __LINE__, 0, EFSCORRUPTED,
                                "ix (%d) != EXT_FIRST_INDEX (%d) (depth %d)!", ix ? (int)ix->ei_block : 0,
                                first ? (int)first->ei_block : 0, level);
        return -EFSCORRUPTED;
      }
    }
    return 0;
  }
  // Past this test the extent ends before the block, and its last block is the answer. For [10,
  // +5) at physical 1000 and *lblk 20 the results are 14 and 1004.
  if (*lblk < ex->ee_block + len) {
    ext4_report_inode_error(inode, "ext4_ext_search_left", __LINE__, 0, EFSCORRUPTED,
                            "logical %d < ee_block %d + ee_len %d!", (int)*lblk, (int)ex->ee_block, (int)len);
    return -EFSCORRUPTED;
  }
  *lblk = ex->ee_block + len - 1;
  *pblk = ext4_ext_pblock(ex) + len - 1;
  return 0;
}

int ext4_ext_search_right(struct inode *inode, struct ext4_extent_path *path, u32 *lblk, u64 *pblk,
                          struct ext4_disk_extent *ret_ex) {
  *pblk = 0;
  // Returns 1 with the neighbour's first block in *lblk and *pblk, 0 when nothing lies to the
  // right, or a negative error.
  if (!path) {
    ext4_report_inode_error(inode, "ext4_ext_search_right", __LINE__, 0, EFSCORRUPTED, "path == NULL *logical %d!",
                            (int)*lblk);
    return -EFSCORRUPTED;
  }
  int depth = path[0].p_height;
  struct ext4_disk_extent *ex = path[depth].p_ext;
  if (!ex) return 0;
  unsigned int len = ext4_ext_get_actual_len(ex);
  struct ext4_disk_extent *found = nullptr;
  struct buffer_head *bh = nullptr;
  // The block lies before the whole tree's first extent, so that extent is itself the right
  // neighbour.
  if (*lblk < ex->ee_block) {
    if (ex != EXT_FIRST_EXTENT(path[depth].p_hdr)) {
      ext4_report_inode_error(inode, "ext4_ext_search_right", __LINE__, 0, EFSCORRUPTED,
                              "first_extent(path[%d].p_hdr) != ex", depth);
      return -EFSCORRUPTED;
    }
    for (int level = depth - 1; level >= 0; level--) {
      if (path[level].p_index != EXT_FIRST_INDEX(path[level].p_hdr)) {
        ext4_report_inode_error(inode, "ext4_ext_search_right", __LINE__, 0, EFSCORRUPTED,
                                "ix != EXT_FIRST_INDEX *logical %d!", (int)*lblk);
        return -EFSCORRUPTED;
      }
    }
    found = ex;
  } else if (*lblk < ex->ee_block + len) {
    ext4_report_inode_error(inode, "ext4_ext_search_right", __LINE__, 0, EFSCORRUPTED,
                            "logical %d < ee_block %d + ee_len %d!", (int)*lblk, (int)ex->ee_block, (int)len);
    return -EFSCORRUPTED;
  } else if (ex != EXT_LAST_EXTENT(path[depth].p_hdr)) {
    found = ex + 1;
  } else {
    // Climb to the first level with an entry to the right, then down its leftmost branch.
    int level = depth - 1;
    while (level >= 0 && path[level].p_index == EXT_LAST_INDEX(path[level].p_hdr)) level--;
    // The path is the rightmost one at every level, so no extent follows.
    if (level < 0) return 0;
    // This is a copy, not a pointer, because on the way down the entry's own buffer is released
    // before the entry is used.
    struct ext4_disk_extent_index next = path[level].p_index[1];
    // Counts the levels below the entry: with depth 2, a step right in the root reads a node of
    // depth 1 and then a leaf of depth 0.
    int child_depth = depth - level - 1;
    for (;;) {
      bh = ext4_ext_read_tree_block(inode, &next, child_depth, 0, "ext4_ext_search_right", __LINE__);
      if (IS_ERR(bh)) return (int)PTR_ERR(bh);
      auto *eh = (struct ext4_disk_extent_header *)bh->b_bytes;
      if (eh->eh_entries == 0) {
        // Only a damaged tree has an empty node right of an extent: its first slot holds no neighbour.
        ext4_report_inode_error(inode, "ext4_ext_search_right", __LINE__, 0, EFSCORRUPTED,
                                "pblk %llu bad header/extent: %s", (unsigned long long)bh->b_blocknr,
                                "empty node right of an extent");
        brelse(bh);
        return -EFSCORRUPTED;
      }
      if (child_depth == 0) {
        found = EXT_FIRST_EXTENT(eh);
        break;
      }
      // Keep the first index entry, then let the buffer go.
      next = *EXT_FIRST_INDEX(eh);
      brelse(bh);
      bh = nullptr;
      child_depth--;
    }
  }
  *lblk = found->ee_block;
  *pblk = ext4_ext_pblock(found);
  if (ret_ex) *ret_ex = *found;
  // found may point into this buffer, so everything is copied out before the reference is dropped.
  // When the neighbour came from the path's own leaf, bh is null and the path keeps its buffer.
  if (bh) brelse(bh);
  return 1;
}

// ---- pre-caching -------------------------------------------------------------------------------------------

int ext4_ext_precache(struct inode *inode) {
  // Walks the tree depth first without recursion: i is the current level and p_index the next
  // child to visit there. The semaphore is held for reading throughout, so the tree cannot change
  // under the walk.
  struct ext4_incore_inode *ei = EXT4_I(inode);
  down_read(&ei->i_data_sem);
  int depth = ext4_ext_root_header(inode)->eh_depth;
  // The extents of such a tree sit in the inode, and ext4_find_extent feeds them to the cache
  // itself.
  if (depth == 0) {
    up_read(&ei->i_data_sem);
    return 0;
  }
  struct ext4_extent_path *path = (struct ext4_extent_path *)kcalloc(depth + 1, sizeof(*path), GFP_NOFS);
  if (!path) {
    up_read(&ei->i_data_sem);
    return -ENOMEM;
  }
  path[0].p_hdr = ext4_ext_root_header(inode);
  int err = ext4_ext_check_header(inode, path[0].p_hdr, depth, 0, 0, "ext4_ext_precache", __LINE__);
  if (err) goto out;
  path[0].p_index = EXT_FIRST_INDEX(path[0].p_hdr);
  for (int i = 0; i >= 0 && !err;) {
    // A leaf has already been fed to the cache by the read, and an index node past its last entry
    // is finished. Both give up their buffer and return to the parent.
    if (i == depth || path[i].p_index > EXT_LAST_INDEX(path[i].p_hdr)) {
      brelse(path[i].p_buf);
      path[i].p_buf = nullptr;
      i--;
      continue;
    }
    struct buffer_head *bh =
        ext4_ext_read_tree_block(inode, path[i].p_index++, depth - i - 1, EXT4_EX_RECACHE, "ext4_ext_precache",
                                 __LINE__);
    if (IS_ERR(bh)) {
      err = (int)PTR_ERR(bh);
      break;
    }
    i++;
    path[i].p_buf = bh;
    path[i].p_hdr = (struct ext4_disk_extent_header *)bh->b_bytes;
    path[i].p_index = EXT_FIRST_INDEX(path[i].p_hdr);
  }
  ei->i_state_bits |= EXT4_STATE_EXT_PRECACHED;
out:
  up_read(&ei->i_data_sem);
  // After an error the levels still open hold buffers; those already left, and the root, are null,
  // which brelse ignores.
  for (int i = 0; i <= depth; i++) brelse(path[i].p_buf);
  kfree(path);
  return err;
}

int ext4_ext_precache_if_extents(struct inode *inode) {
  // An inode without extents has no tree to walk, which counts as success.
  if (!(EXT4_I(inode)->i_flags & EXT4_EXTENTS_FL)) return 0;
  return ext4_ext_precache(inode);
}

void ext4_ext_tree_init(handle_t *handle, struct inode *inode) {
  struct ext4_disk_extent_header *eh = ext4_ext_root_header(inode);
  eh->eh_magic = EXT4_EXT_MAGIC;
  eh->eh_entries = 0;
  // Must match what ext_max_entries allows for the root: a 12-byte header and four 12-byte entries
  // fill the inode's 60-byte block area.
  eh->eh_max = 4;
  eh->eh_depth = 0;
  eh->eh_spare = 0;
  ext4_journal_mark_inode_dirty(handle, inode, "ext4_ext_tree_init", __LINE__);
}

void ext4_ext_mount_setup(struct super_block *) {}
void ext4_ext_mount_release(struct super_block *) {}
