// ext4 extent tree changes: merging neighbouring extents, inserting an
// extent (splitting full nodes, growing the tree by a level), keeping the
// index keys above a changed leaf right, splitting one extent in two with
// the zero-out fallback, and the journal-credit estimates of these changes.
// Callers hold "&ei->i_data_sem" for writing and a running handle.
#include "ext4.h"
#include "mballoc.h"

#include "nolvo/bitops.h"
#include "nolvo/buffer_head.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "nolvo/rwsem.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

// No valid extent starts here: valid_extent_entries requires start plus length to be at most
// 0xFFFFFFFF, so the highest possible start is 0xFFFFFFFE.
constexpr u32 NO_BLOCK = 0xFFFFFFFF;

// Must give the same number as the limit in ext4_ext_check_header, or new nodes would be rejected
// when read back. A 4096-byte block holds 340 entries.
unsigned int node_max_entries(struct inode *inode) {
  return (unsigned int)((inode->i_sb->s_blocksize - sizeof(struct ext4_disk_extent_header)) /
                        sizeof(struct ext4_disk_extent));
}

// This is the last slot, in use or not, while EXT_LAST_EXTENT is the last entry in use. The two
// are equal only in a full node, and split_tree relies on that.
struct ext4_disk_extent *max_extent(struct ext4_disk_extent_header *eh) {
  return EXT_FIRST_EXTENT(eh) + eh->eh_max - 1;
}
struct ext4_disk_extent_index *max_index(struct ext4_disk_extent_header *eh) {
  return EXT_FIRST_INDEX(eh) + eh->eh_max - 1;
}

// Splits a 48-bit block number: 0x123456789 is stored as low 0x23456789 and high 0x1.
void store_index_child(struct ext4_disk_extent_index *ix, u64 block) {
  ix->ei_child_lo = (u32)block;
  ix->ei_child_hi = (u16)(block >> 32);
  ix->ei_reserved = 0;
}

// The mapping flags' hints for the allocator of new tree blocks.
u32 tree_block_hints(u32 map_flags) {
  u32 hints = 0;
  if (map_flags & EXT4_GET_BLOCKS_DELALLOC_RESERVE) hints |= EXT4_ALLOC_DELALLOC_RESERVED;
  if (map_flags & EXT4_GET_BLOCKS_METADATA_NOFAIL) hints |= EXT4_ALLOC_USE_RESERVED;
  return hints;
}

// Of the mapping flags only EXT4_EX_NO_FAIL is carried into a lookup.
u32 lookup_flags(u32 map_flags) { return map_flags & EXT4_EX_NO_FAIL; }



}  // namespace

// ---- access and dirtying -----------------------------------------------------------------------------------

int ext4_ext_get_access(handle_t *handle, struct inode *, struct ext4_extent_path *level) {
  // Must precede any change to the node. The root has no buffer of its own and reaches the journal
  // with the inode, so there is nothing to request for it.
  if (!level->p_buf) return 0;
  int err = __ext4_journal_get_write_access("ext4_ext_get_access", __LINE__, handle, level->p_buf);
  // An interrupted change must be checked again on the next read.
  if (!err) clear_bit(BH_BITMAP_VERIFIED, &level->p_buf->b_state);
  return err;
}

int __ext4_ext_dirty(const char *where, unsigned int line, handle_t *handle, struct inode *inode,
                     struct ext4_extent_path *level) {
  // Tree changes are made under "&ei->i_data_sem"; a caller without it is warned about and served.
  WARN_ON(!rwsem_is_locked(&EXT4_I(inode)->i_data_sem));
  // The root lives in the inode, so dirtying the inode is enough and there is no block checksum to
  // store.
  if (!level->p_buf) return ext4_journal_mark_inode_dirty(handle, inode, where, line);
  // The checksum is taken at this point, so all changes to the node must be finished before the
  // call.
  ext4_ext_block_csum_set(inode, level->p_hdr);
  int err = __ext4_handle_dirty_metadata(where, line, handle, inode, level->p_buf);
  // The change is complete again, so this undoes the clearing done by ext4_ext_get_access. After a
  // failure the bit stays clear and the next read checks the node.
  if (!err) set_bit(BH_BITMAP_VERIFIED, &level->p_buf->b_state);
  return err;
}
#define ext_dirty(handle, inode, level) __ext4_ext_dirty(__func__, __LINE__, (handle), (inode), (level))

// ---- merging ---------------------------------------------------------------------------------------------

bool ext4_ext_can_merge(struct inode *, struct ext4_disk_extent *left, struct ext4_disk_extent *right) {
  // Both extents must have the same state and be adjacent logically as well as physically. [0, +8)
  // at physical 100 merges with [8, +4) at 108, but not with the same extent at 109. The argument
  // order matters: left must be the lower one.
  if (ext4_ext_is_unwritten(left) != ext4_ext_is_unwritten(right)) return false;
  u64 l1 = ext4_ext_get_actual_len(left), l2 = ext4_ext_get_actual_len(right);
  if ((u64)left->ee_block + l1 != right->ee_block) return false;
  if (l1 + l2 > EXT4_EXT_INIT_MAX_LEN) return false;
  // Unwritten extents have a limit of their own, because the unwritten state is encoded in the
  // length field.
  if (ext4_ext_is_unwritten(left) && l1 + l2 > EXT4_EXT_UNWRITTEN_MAX_LEN) return false;
  return ext4_ext_pblock(left) + l1 == ext4_ext_pblock(right);
}

bool ext4_ext_try_to_merge_right(struct inode *inode, struct ext4_extent_path *path, struct ext4_disk_extent *ex) {
  struct ext4_disk_extent_header *eh = path[ext4_ext_path_depth(path)].p_hdr;
  bool merged = false;
  // One call can absorb several successors, since each merge may bring the next one into contact.
  // The caller needs write access to the leaf beforehand and dirties it afterwards. Pointers to
  // entries right of ex are stale once this returns true.
  while (eh->eh_entries > 0 && ex < EXT_LAST_EXTENT(eh)) {
    if (!ext4_ext_can_merge(inode, ex, ex + 1)) break;
    bool unwritten = ext4_ext_is_unwritten(ex);
    ext4_ext_set_len(ex, ext4_ext_get_actual_len(ex) + ext4_ext_get_actual_len(ex + 1), unwritten);
    // Counts the entries behind the absorbed one. With A, B, C, D and ex at A, B is absorbed and
    // two entries, C and D, move down a slot.
    long after = EXT_LAST_EXTENT(eh) - (ex + 1);
    if (after > 0) memmove(ex + 1, ex + 2, (size_t)after * sizeof(*ex));
    eh->eh_entries--;
    merged = true;
    if (eh->eh_entries == 0)
      ext4_report_inode_error(inode, "ext4_ext_try_to_merge_right", __LINE__, 0, EFSCORRUPTED,
                              "eh->eh_entries = 0!");
  }
  return merged;
}

namespace {

// A depth-1 tree whose single leaf fits the root goes back into the root.
void try_to_merge_up(handle_t *handle, struct inode *inode, struct ext4_extent_path *path) {
  struct ext4_disk_extent_header *root = ext4_ext_root_header(inode);
  // This is an optional saving: whenever a condition or the credits are lacking, the tree simply
  // stays at depth 1, which is equally valid.
  if (path[0].p_height != 1 || root->eh_entries != 1 || !path[1].p_hdr || path[1].p_hdr->eh_entries > 4) return;
  if (!ext4_handle_valid(handle)) return;
  if (ext4_handle_top_up_credits(handle, 2, 2, (int)EXT4_SB(inode->i_sb)->s_cluster_ratio) != 0) return;
  // The leaf's block number must be read now, because the copy below overwrites the index entry
  // that holds it.
  u64 blk = ext4_idx_pblock(EXT_FIRST_INDEX(root));
  struct ext4_disk_extent_header *leaf = path[1].p_hdr;
  size_t bytes = sizeof(*leaf) + leaf->eh_entries * sizeof(struct ext4_disk_extent);
  // The chosen extent is kept as a slot number, since the pointer refers to the leaf buffer that
  // is about to be released.
  long chosen = path[1].p_ext ? path[1].p_ext - EXT_FIRST_EXTENT(leaf) : -1;
  memcpy(root, leaf, bytes);
  // The copied header carries the leaf's block-sized capacity, 340 for 4096-byte blocks, so the
  // root's own limit is put back.
  root->eh_max = 4;
  root->eh_depth = 0;
  path[0].p_ext = chosen >= 0 ? EXT_FIRST_EXTENT(root) + chosen : nullptr;
  path[0].p_index = nullptr;
  path[0].p_hdr = root;
  // The path now describes a tree of depth 0. Callers must take the depth from it again before
  // dirtying, and this then marks the inode and not the released leaf.
  path[0].p_height = 0;
  brelse(path[1].p_buf);
  path[1].p_buf = nullptr;
  path[1].p_hdr = nullptr;
  path[1].p_ext = nullptr;
  ext4_free_blocks(handle, inode, nullptr, blk, 1, EXT4_FREE_METADATA | EXT4_FREE_FORGET);
}

}  // namespace

void ext4_ext_merge_around(handle_t *handle, struct inode *inode, struct ext4_extent_path *path,
                           struct ext4_disk_extent *ex) {
  struct ext4_disk_extent_header *eh = path[ext4_ext_path_depth(path)].p_hdr;
  bool merged = false;
  // Starting at the left neighbour also picks up ex and whatever follows it, so a second pass from
  // ex is needed only if nothing merged. Afterwards ex may no longer point to the extent the
  // caller passed.
  if (ex > EXT_FIRST_EXTENT(eh)) merged = ext4_ext_try_to_merge_right(inode, path, ex - 1);
  if (!merged) ext4_ext_try_to_merge_right(inode, path, ex);
  try_to_merge_up(handle, inode, path);
}

// ---- index keys -----------------------------------------------------------------------------------------------

int ext4_ext_correct_indexes(handle_t *handle, struct inode *inode, struct ext4_extent_path *path) {
  int depth = ext4_ext_path_depth(path);
  struct ext4_disk_extent *ex = path[depth].p_ext;
  struct ext4_disk_extent_header *eh = path[depth].p_hdr;
  if (!ex || !eh) {
    ext4_report_inode_error(inode, "ext4_ext_correct_indexes", __LINE__, 0, EFSCORRUPTED,
                            "ex %p == NULL or eh %p == NULL", ex, eh);
    return -EFSCORRUPTED;
  }
  // Only the first extent of a leaf is mirrored in the keys above, and a tree of depth 0 has no
  // keys.
  if (depth == 0 || ex != EXT_FIRST_EXTENT(eh)) return 0;
  u32 border = ex->ee_block;
  for (int k = depth - 1; k >= 0; k--) {
    int err = ext4_ext_get_access(handle, inode, path + k);
    if (err) return err;
    // The key must equal the child's first block, or ext4_ext_read_tree_block rejects the child.
    // If a leaf that began at 100 now begins at 96, its key changes to 96.
    path[k].p_index->ei_block = border;
    err = ext_dirty(handle, inode, path + k);
    if (err) return err;
    // A node's own key depends only on its first entry, so the climb ends at the first level where
    // the changed entry is not the first.
    if (k > 0 && path[k].p_index != EXT_FIRST_INDEX(path[k].p_hdr)) break;
  }
  return 0;
}

// ---- goal ----------------------------------------------------------------------------------------------------

u64 ext4_ext_goal_block(struct inode *inode, struct ext4_extent_path *path, u32 lblk) {
  if (path) {
    int depth = ext4_ext_path_depth(path);
    struct ext4_disk_extent *ex = path[depth].p_ext;
    // Keeps the physical distance equal to the logical one. For an extent at block 100 and
    // physical 5000, block 110 gives 5010 and block 90 gives 4990; the signed arithmetic allows
    // the step back.
    if (ex) return ext4_ext_pblock(ex) + ((s64)lblk - (s64)ex->ee_block);
    // In an empty leaf there is no extent to measure from, so the goal is the leaf's own block.
    if (path[depth].p_buf) return path[depth].p_buf->b_blocknr;
  }
  return ext4_inode_goal_block(inode);
}

// ---- making room -----------------------------------------------------------------------------------------

namespace {

// Links the child block ptr under the key logical, next to the path's current entry. The path's
// p_index is not moved, so make_room looks the path up again afterwards.
int insert_index(handle_t *handle, struct inode *inode, struct ext4_extent_path *curp, u32 logical, u64 ptr) {
  int err = ext4_ext_get_access(handle, inode, curp);
  if (err) return err;
  struct ext4_disk_extent_header *eh = curp->p_hdr;
  // Keys must stay strictly rising, so a key that already exists is refused before anything is
  // moved.
  if (logical == curp->p_index->ei_block) {
    ext4_report_inode_error(inode, "ext4_ext_insert_index", __LINE__, 0, EFSCORRUPTED, "logical %d == ei_block %d!",
                            (int)logical, (int)curp->p_index->ei_block);
    return -EFSCORRUPTED;
  }
  if (eh->eh_entries >= eh->eh_max) {
    ext4_report_inode_error(inode, "ext4_ext_insert_index", __LINE__, 0, EFSCORRUPTED, "eh_entries %d >= eh_max %d!",
                            (int)eh->eh_entries, (int)eh->eh_max);
    return -EFSCORRUPTED;
  }
  // The current entry is the closest one, so the new key belongs directly after it or, when
  // smaller, in its place.
  struct ext4_disk_extent_index *ix = logical > curp->p_index->ei_block ? curp->p_index + 1 : curp->p_index;
  if (ix > max_index(eh)) {
    ext4_report_inode_error(inode, "ext4_ext_insert_index", __LINE__, 0, EFSCORRUPTED, "ix > EXT_MAX_INDEX!");
    return -EFSCORRUPTED;
  }
  // Counts the entries from the insertion slot to the end. With three entries and slot 1 this is
  // 2, so slots 1 and 2 move up by one.
  long after = EXT_LAST_INDEX(eh) - ix + 1;
  if (after > 0) memmove(ix + 1, ix, (size_t)after * sizeof(*ix));
  ix->ei_block = logical;
  store_index_child(ix, ptr);
  eh->eh_entries++;
  if (ix > EXT_LAST_INDEX(eh)) {
    ext4_report_inode_error(inode, "ext4_ext_insert_index", __LINE__, 0, EFSCORRUPTED, "ix > EXT_LAST_INDEX!");
    return -EFSCORRUPTED;
  }
  err = ext_dirty(handle, inode, curp);
  if (err) ext4_report_errno(inode->i_sb, "ext4_ext_insert_index", __LINE__, err);
  return err;
}

// A fresh node block: locked, under create access, with an empty header.
struct buffer_head *new_node(handle_t *handle, struct inode *inode, u64 block, u16 depth, const char *who,
                             int *errp) {
  // On success the buffer comes back locked with one reference, and finish_node takes over both.
  // On failure the result is null, nothing is held and *errp is set.
  struct buffer_head *bh = sb_getblk(inode->i_sb, block);
  if (!bh) {
    *errp = -ENOMEM;
    return nullptr;
  }
  lock_buffer(bh);
  int err = __ext4_journal_get_create_access(who, __LINE__, handle, bh);
  if (err) {
    unlock_buffer(bh);
    brelse(bh);
    *errp = err;
    return nullptr;
  }
  // Clears whatever the block held before. The checksum covers unused slots too, so their contents
  // must be defined.
  memset(bh->b_bytes, 0, inode->i_sb->s_blocksize);
  auto *neh = (struct ext4_disk_extent_header *)bh->b_bytes;
  neh->eh_magic = EXT4_EXT_MAGIC;
  neh->eh_entries = 0;
  neh->eh_max = (u16)node_max_entries(inode);
  neh->eh_depth = depth;
  neh->eh_spare = 0;
  return bh;
}

// Checksums, publishes and hands a filled node to the journal.
int finish_node(handle_t *handle, struct inode *inode, struct buffer_head *bh, const char *who) {
  // The node is checksummed before it is marked up to date and unlocked, so another user of the
  // buffer finds it complete. The reference is dropped on errors as well, so bh must not be used
  // after this call.
  ext4_ext_block_csum_set(inode, (struct ext4_disk_extent_header *)bh->b_bytes);
  set_buffer_uptodate(bh);
  unlock_buffer(bh);
  int err = __ext4_handle_dirty_metadata(who, __LINE__, handle, inode, bh);
  brelse(bh);
  return err;
}

int split_tree(handle_t *handle, struct inode *inode, u32 hints, struct ext4_extent_path *path,
               struct ext4_disk_extent *newext, int at) {
  // Level at is the deepest one with a free slot, and every level below it is full. Each of those
  // gets a new right-hand sibling, built from the leaf upwards, and the topmost one is linked into
  // level at. With depth 2 and at 0 that takes a new leaf and a new index node. The path is stale
  // afterwards.
  int depth = ext4_ext_path_depth(path);
  struct ext4_extent_path *leaf = &path[depth];
  if (leaf->p_ext > max_extent(leaf->p_hdr)) {
    ext4_report_inode_error(inode, "ext4_ext_split", __LINE__, 0, EFSCORRUPTED, "p_ext > EXT_MAX_EXTENT!");
    return -EFSCORRUPTED;
  }
  // The first block of the new leaf, and so its key. In a full leaf with extents at 0, 10, 20, 30
  // and p_ext at 10, it is 20, and 20 and 30 move. If p_ext is the last one nothing moves, and the
  // new leaf begins with the new extent.
  u32 border = leaf->p_ext && leaf->p_ext != max_extent(leaf->p_hdr) ? leaf->p_ext[1].ee_block : newext->ee_block;
  // Zeroed so that the cleanup can tell the blocks already allocated from those that were not.
  u64 *ablocks = (u64 *)kcalloc((size_t)depth, sizeof(u64), GFP_NOFS);
  if (!ablocks) return -ENOMEM;
  int err = 0;
  u64 goal = ext4_ext_goal_block(inode, path, newext->ee_block);
  int a;
  // All blocks are allocated before any node is changed, so running out of space here leaves the
  // tree as it was.
  for (a = 0; a < depth - at; a++) {
    u32 count = 1;
    u64 nb = ext4_alloc_meta_blocks(handle, inode, goal, hints, &count, &err);
    if (!nb) {
      if (!err) err = -ENOSPC;
      goto cleanup;
    }
    ablocks[a] = nb;
  }
  {
    u64 newblock = ablocks[--a];
    if (newblock == 0) {
      ext4_report_inode_error(inode, "ext4_ext_split", __LINE__, 0, EFSCORRUPTED, "newblock == 0!");
      err = -EFSCORRUPTED;
      goto cleanup;
    }
    // The split point and the counts below treat the last slot as the last entry, which holds only
    // in a full leaf.
    if (leaf->p_hdr->eh_entries != leaf->p_hdr->eh_max) {
      ext4_report_inode_error(inode, "ext4_ext_split", __LINE__, 0, EFSCORRUPTED, "eh_entries %d != eh_max %d!",
                              (int)leaf->p_hdr->eh_entries, (int)leaf->p_hdr->eh_max);
      err = -EFSCORRUPTED;
      goto cleanup;
    }
    struct buffer_head *bh = new_node(handle, inode, newblock, 0, "ext4_ext_split", &err);
    if (!bh) goto cleanup;
    auto *neh = (struct ext4_disk_extent_header *)bh->b_bytes;
    // The number of extents right of the chosen one. It is 0 when the new leaf is to start empty
    // and receive only the new extent.
    long m = leaf->p_ext ? max_extent(leaf->p_hdr) - leaf->p_ext : 0;
    if (m > 0) {
      memmove(EXT_FIRST_EXTENT(neh), leaf->p_ext + 1, (size_t)m * sizeof(struct ext4_disk_extent));
      neh->eh_entries = (u16)m;
    }
    err = finish_node(handle, inode, bh, "ext4_ext_split");
    if (err) goto cleanup;
    if (m > 0) {
      err = ext4_ext_get_access(handle, inode, leaf);
      if (err) goto cleanup;
      // Lowering the count is what removes the moved extents from the old leaf; their bytes are
      // left in the unused slots.
      leaf->p_hdr->eh_entries = (u16)(leaf->p_hdr->eh_entries - m);
      err = ext_dirty(handle, inode, leaf);
      if (err) goto cleanup;
    }
    // The number of full index levels between level at and the leaf. It is 0 when the leaf's
    // parent has room, and the loop is then skipped.
    int k = depth - at - 1;
    if (k < 0) {
      ext4_report_inode_error(inode, "ext4_ext_split", __LINE__, 0, EFSCORRUPTED, "k %d < 0!", k);
      err = -EFSCORRUPTED;
      goto cleanup;
    }
    for (int i = depth - 1; k > 0; k--, i--) {
      // The node built in the previous round becomes the first child of this one. All new nodes
      // share the key border, because each begins with the same new leaf.
      u64 child = newblock;
      newblock = ablocks[--a];
      struct ext4_disk_extent_header *oh = path[i].p_hdr;
      if (max_index(oh) != EXT_LAST_INDEX(oh)) {
        ext4_report_inode_error(inode, "ext4_ext_split", __LINE__, 0, EFSCORRUPTED,
                                "EXT_MAX_INDEX != EXT_LAST_INDEX ee_block %d!", (int)EXT_LAST_INDEX(oh)->ei_block);
        err = -EFSCORRUPTED;
        goto cleanup;
      }
      bh = new_node(handle, inode, newblock, (u16)(depth - i), "ext4_ext_split", &err);
      if (!bh) goto cleanup;
      neh = (struct ext4_disk_extent_header *)bh->b_bytes;
      struct ext4_disk_extent_index *fidx = EXT_FIRST_INDEX(neh);
      neh->eh_entries = 1;
      fidx->ei_block = border;
      store_index_child(fidx, child);
      // The entries right of the path belong to higher blocks, so they follow the new child into
      // the new node.
      long mi = max_index(oh) - path[i].p_index;
      if (mi > 0) {
        memmove(fidx + 1, path[i].p_index + 1, (size_t)mi * sizeof(*fidx));
        neh->eh_entries = (u16)(neh->eh_entries + mi);
      }
      err = finish_node(handle, inode, bh, "ext4_ext_split");
      if (err) goto cleanup;
      if (mi > 0) {
        err = ext4_ext_get_access(handle, inode, path + i);
        if (err) goto cleanup;
        oh->eh_entries = (u16)(oh->eh_entries - mi);
        err = ext_dirty(handle, inode, path + i);
        if (err) goto cleanup;
      }
    }
    // Links the new branch into the tree; up to here no index entry pointed to it.
    err = insert_index(handle, inode, path + at, border, newblock);
  }
cleanup:
  if (err) {
    for (int i = 0; i < depth; i++)
      if (ablocks[i]) ext4_free_blocks(handle, inode, nullptr, ablocks[i], 1, EXT4_FREE_METADATA);
  }
  kfree(ablocks);
  return err;
}

// Moves the root's contents into a new block and leaves the root with one index entry pointing
// there. This makes the tree one level deeper and frees slots in the root.
int grow_indepth(handle_t *handle, struct inode *inode, u32 hints) {
  struct super_block *sb = inode->i_sb;
  struct ext4_disk_extent_header *root = ext4_ext_root_header(inode);
  // An existing first child gives a goal just in front of it, which keeps tree blocks together. A
  // root without children yields 0 and falls back to the inode's goal.
  u64 goal = root->eh_depth ? ext4_idx_pblock(EXT_FIRST_INDEX(root)) : 0;
  if (goal > EXT4_SB(sb)->s_disk_super->s_first_data_block) {
    hints |= EXT4_ALLOC_TRY_GOAL;
    goal--;
  } else {
    goal = ext4_inode_goal_block(inode);
  }
  int err = 0;
  u32 count = 1;
  u64 newblock = ext4_alloc_meta_blocks(handle, inode, goal, hints, &count, &err);
  if (!newblock) return err ? err : -ENOSPC;
  struct buffer_head *bh = new_node(handle, inode, newblock, 0, "ext4_ext_grow_indepth", &err);
  if (!bh) {
    ext4_free_blocks(handle, inode, nullptr, newblock, 1, EXT4_FREE_METADATA);
    return err;
  }
  // The copy replaces the fresh header, including its depth of 0, so the new node takes over the
  // root's depth and entry count. The rest of the block stays zero from new_node.
  memcpy(bh->b_bytes, root, sizeof(EXT4_I(inode)->i_block_area));
  auto *neh = (struct ext4_disk_extent_header *)bh->b_bytes;
  neh->eh_magic = EXT4_EXT_MAGIC;
  // The copied capacity was the root's 4 and must become that of a whole block before the checksum
  // is taken.
  neh->eh_max = (u16)node_max_entries(inode);
  err = finish_node(handle, inode, bh, "ext4_ext_grow_indepth");
  if (err) return err;
  // The first key stays: an extent's first block and an index entry's key share their bytes.
  root->eh_entries = 1;
  store_index_child(EXT_FIRST_INDEX(root), newblock);
  // Looks at the old depth, so it has to come before the increment.
  if (root->eh_depth == 0) root->eh_max = 4;
  root->eh_depth++;
  return ext4_journal_mark_inode_dirty(handle, inode, "ext4_ext_grow_indepth", __LINE__);
}

int make_room(handle_t *handle, struct inode *inode, u32 map_flags, struct ext4_extent_path **ppath,
              struct ext4_disk_extent *newext) {
  // Returns 0 once *ppath leads to a leaf with a free slot for newext. Splits and growth make the
  // old path stale, so each is followed by a new lookup through ppath, and the caller must reload
  // its pointers from there.
  u32 hints = tree_block_hints(map_flags);
  for (;;) {
    struct ext4_extent_path *path = *ppath;
    int at = ext4_ext_path_depth(path);
    while (at > 0 && path[at].p_hdr->eh_entries >= path[at].p_hdr->eh_max) at--;
    int err;
    // If even the root is full, at stops at 0 and this test fails, so the tree has to grow first.
    if (path[at].p_hdr->eh_entries < path[at].p_hdr->eh_max) {
      err = split_tree(handle, inode, hints, path, newext, at);
      if (err) return err;
      path = ext4_find_extent(inode, newext->ee_block, ppath, lookup_flags(map_flags));
      return IS_ERR(path) ? (int)PTR_ERR(path) : 0;
    }
    err = grow_indepth(handle, inode, hints);
    if (err) return err;
    path = ext4_find_extent(inode, newext->ee_block, ppath, lookup_flags(map_flags));
    if (IS_ERR(path)) return (int)PTR_ERR(path);
    struct ext4_disk_extent_header *eh = path[ext4_ext_path_depth(path)].p_hdr;
    // Growing from depth 0 moves four extents into a block with far more slots, so the work is
    // done. In a deeper tree the leaf is still full, but the root now has one entry of four and
    // the next round can split.
    if (eh->eh_entries < eh->eh_max) return 0;
  }
}

// The first block of the leaf after the path's, or NO_BLOCK.
u32 next_leaf_block(struct ext4_extent_path *path) {
  // Starts above the leaf level: the nearest index entry to the right is the key of the next
  // leaf's first extent.
  for (int d = ext4_ext_path_depth(path) - 1; d >= 0; d--)
    if (path[d].p_index != EXT_LAST_INDEX(path[d].p_hdr)) return path[d].p_index[1].ei_block;
  return NO_BLOCK;
}

}  // namespace

// ---- insertion ---------------------------------------------------------------------------------------------

int ext4_ext_insert_extent(handle_t *handle, struct inode *inode, struct ext4_extent_path **ppath,
                           struct ext4_disk_extent *newext, u32 map_flags) {
  // *ppath must have been looked up for the new extent's first block. The cheapest way is tried
  // first: extend a touching extent, use a free slot in this leaf, use one in the next leaf, and
  // only then change the tree. make_room may replace *ppath, so callers reload it afterwards.
  struct ext4_extent_path *path = *ppath;
  struct ext4_extent_path *npath = nullptr;
  int depth = ext4_ext_path_depth(path);
  struct ext4_disk_extent_header *eh = path[depth].p_hdr;
  struct ext4_disk_extent *ex = path[depth].p_ext;
  struct ext4_disk_extent *nearex;
  int err = 0;
  if (ext4_ext_get_actual_len(newext) == 0) {
    ext4_report_inode_error(inode, "ext4_ext_insert_extent", __LINE__, 0, EFSCORRUPTED,
                            "ext4_ext_get_actual_len(newext) == 0");
    return -EFSCORRUPTED;
  }
  if (!eh) {
    ext4_report_inode_error(inode, "ext4_ext_insert_extent", __LINE__, 0, EFSCORRUPTED, "path[%d].p_hdr == NULL",
                            depth);
    return -EFSCORRUPTED;
  }
  // With EXT4_GET_BLOCKS_PRE_IO neither this merge nor the one at the end is made; otherwise the
  // pieces of an extent just split would join again.
  if (ex && !(map_flags & EXT4_GET_BLOCKS_PRE_IO)) {
    bool prepend_only = false;
    // A gap after ex rules it out, so the next extent is tried, and only its front can touch. With
    // [0, +4), [20, +4) and a new [16, +4), the second becomes [16, +8) if the physical blocks and
    // the state fit.
    if (ex < EXT_LAST_EXTENT(eh) && (u64)ex->ee_block + ext4_ext_get_actual_len(ex) < newext->ee_block) {
      ex += 1;
      prepend_only = true;
    } else if (ex > EXT_FIRST_EXTENT(eh) &&
               (u64)newext->ee_block + ext4_ext_get_actual_len(newext) < ex->ee_block) {
      ex -= 1;
    }
    if (!prepend_only && ext4_ext_can_merge(inode, ex, newext)) {
      err = ext4_ext_get_access(handle, inode, path + depth);
      if (err) return err;
      // Extending at the end leaves the first block alone, so no index key is affected.
      ext4_ext_set_len(ex, ext4_ext_get_actual_len(ex) + ext4_ext_get_actual_len(newext), ext4_ext_is_unwritten(ex));
      nearex = ex;
      goto merge;
    }
    if (ext4_ext_can_merge(inode, newext, ex)) {
      err = ext4_ext_get_access(handle, inode, path + depth);
      if (err) return err;
      bool unwritten = ext4_ext_is_unwritten(ex);
      unsigned int len = ext4_ext_get_actual_len(ex) + ext4_ext_get_actual_len(newext);
      // Extending at the front lowers both the logical and the physical start. If this is the
      // leaf's first extent, the keys above must follow, which ext4_ext_correct_indexes does
      // below.
      ex->ee_block = newext->ee_block;
      ext4_ext_store_pblock(ex, ext4_ext_pblock(newext));
      ext4_ext_set_len(ex, len, unwritten);
      nearex = ex;
      goto merge;
    }
  }
  if (eh->eh_entries < eh->eh_max) goto has_space;
  {
    u32 next = next_leaf_block(path);
    // An extent past this leaf's end may equally become the first of the next leaf. That costs a
    // key update but avoids splitting the tree.
    if (eh->eh_entries > 0 && newext->ee_block > EXT_LAST_EXTENT(eh)->ee_block && next != NO_BLOCK) {
      // A path of its own is used, so *ppath stays on the original leaf; the cleanup frees it.
      npath = ext4_find_extent(inode, next, nullptr, lookup_flags(map_flags));
      if (IS_ERR(npath)) return (int)PTR_ERR(npath);
      if (ext4_ext_path_depth(npath) != depth) {
        ext4_report_warning(inode->i_sb, "ext4_ext_insert_extent", __LINE__,
                            "inode %lu: next leaf's depth %d differs from %d", inode->i_ino, ext4_ext_path_depth(npath),
                            depth);
        err = -EFSCORRUPTED;
        goto cleanup;
      }
      struct ext4_disk_extent_header *neh = npath[depth].p_hdr;
      if (neh->eh_entries < neh->eh_max) {
        path = npath;
        eh = neh;
        goto has_space;
      }
    }
  }
  err = make_room(handle, inode, map_flags, ppath, newext);
  if (err) goto cleanup;
  // The tree may have gained a level and the leaf may be another one, so path, depth and header
  // are all read again.
  path = *ppath;
  depth = ext4_ext_path_depth(path);
  eh = path[depth].p_hdr;
has_space:
  nearex = path[depth].p_ext;
  err = ext4_ext_get_access(handle, inode, path + depth);
  if (err) goto cleanup;
  // A leaf just made by split_tree can be empty, and the extent then takes slot 0.
  if (!nearex || eh->eh_entries == 0) {
    nearex = EXT_FIRST_EXTENT(eh);
  } else {
    // The path's extent is the last one starting at or before the new block, or else entry 0. The
    // new extent therefore goes right behind it, or in front when it starts lower.
    if (newext->ee_block > nearex->ee_block) {
      nearex++;
    } else if (newext->ee_block == nearex->ee_block) {
      ext4_report_warning(inode->i_sb, "ext4_ext_insert_extent", __LINE__,
                          "inode %lu: an extent at block %u exists already", inode->i_ino, newext->ee_block);
      err = -EFSCORRUPTED;
      goto cleanup;
    }
    // Counts the entries from the insertion slot to the end; it is 0 when the extent is appended.
    long after = EXT_LAST_EXTENT(eh) - nearex + 1;
    if (after > 0) memmove(nearex + 1, nearex, (size_t)after * sizeof(*nearex));
  }
  eh->eh_entries++;
  // ext4_ext_correct_indexes compares this pointer with the first slot to decide whether the keys
  // above have changed.
  path[depth].p_ext = nearex;
  *nearex = *newext;
merge:
  if (!(map_flags & EXT4_GET_BLOCKS_PRE_IO)) ext4_ext_merge_around(handle, inode, path, nearex);
  err = ext4_ext_correct_indexes(handle, inode, path);
  // The depth is taken again because merging may have pulled the leaf into the root. Dirtying
  // comes last so that the checksum covers the merge as well.
  if (!err) err = ext_dirty(handle, inode, path + ext4_ext_path_depth(path));
cleanup:
  ext4_ext_path_free(npath);
  return err;
}

// ---- splitting one extent ------------------------------------------------------------------------------------

int ext4_ext_zeroout(struct inode *inode, const struct ext4_disk_extent *ex) {
  // Only the disk blocks are overwritten; marking the extent written is left to the caller, after
  // this has succeeded.
  unsigned int len = ext4_ext_get_actual_len(ex);
  if (len == 0) return 0;
  return ext4_zero_physical_blocks(inode, ext4_ext_pblock(ex), len);
}

int ext4_split_extent_at(handle_t *handle, struct inode *inode, struct ext4_extent_path **ppath, u32 split,
                         int split_flag, u32 map_flags) {
  // Cuts one extent in two at split: [100, +50) at 120 becomes [100, +20) and [120, +30), and the
  // UNWRIT flags set the state of each half. If there is no room for the second half,
  // EXT4_SPLIT_MAY_ZEROOUT allows the extent to be kept whole by zeroing what holds no data.
  struct ext4_extent_path *path = *ppath;
  int depth = ext4_ext_path_depth(path);
  struct ext4_disk_extent *ex = path[depth].p_ext;
  constexpr int valid_both = EXT4_SPLIT_VALID_FIRST | EXT4_SPLIT_VALID_SECOND;
  if (!ex) {
    ext4_report_inode_error(inode, "ext4_split_extent_at", __LINE__, 0, EFSCORRUPTED, "unexpected hole at %lu",
                            (unsigned long)split);
    return -EFSCORRUPTED;
  }
  u32 ee_block = ex->ee_block;
  unsigned int ee_len = ext4_ext_get_actual_len(ex);
  u64 newblock = ext4_ext_pblock(ex) + (split - ee_block);
  // The VALID flags name the half whose data must survive a zero-out, so at most one may be set.
  // The other flags make sense only for an unwritten extent, and split must lie inside the extent.
  if ((split_flag & valid_both) == valid_both || ((split_flag & ~valid_both) && !ext4_ext_is_unwritten(ex)) ||
      split < ee_block || split >= (u64)ee_block + ee_len) {
    ext4_report_warning(inode->i_sb, "ext4_split_extent_at", __LINE__,
                        "inode %lu: bad split of [%u, +%u) at %u, flags %#x", inode->i_ino, ee_block, ee_len, split,
                        split_flag);
    return -EINVAL;
  }
  int err = ext4_ext_get_access(handle, inode, path + depth);
  if (err) return err;
  // Nothing lies before the split point, so no second extent is needed and the whole extent takes
  // the state asked for the second half.
  if (split == ee_block) {
    ext4_ext_set_len(ex, ee_len, split_flag & EXT4_SPLIT_UNWRIT_SECOND);
    if (!(map_flags & EXT4_GET_BLOCKS_PRE_IO)) ext4_ext_merge_around(handle, inode, path, ex);
    return ext_dirty(handle, inode, path + ext4_ext_path_depth(path));
  }
  // Saved before the extent is shortened; both the undo and a zero-out of the whole extent need
  // the original.
  struct ext4_disk_extent orig = *ex;
  // The first half is shortened before the second is inserted, so the leaf does not hold two
  // overlapping extents.
  ext4_ext_set_len(ex, split - ee_block, split_flag & EXT4_SPLIT_UNWRIT_FIRST);
  err = ext_dirty(handle, inode, path + depth);
  if (err) goto fix_len;
  {
    struct ext4_disk_extent second = {};
    second.ee_block = split;
    ext4_ext_store_pblock(&second, newblock);
    ext4_ext_set_len(&second, ee_len - (split - ee_block), split_flag & EXT4_SPLIT_UNWRIT_SECOND);
    err = ext4_ext_insert_extent(handle, inode, ppath, &second, map_flags);
    // Success leaves here too. Only a lack of space or quota goes on to the fallback.
    if (err != -ENOSPC && err != -EDQUOT) return err;
    // A failed insertion may have changed the tree above the leaf: find the extent again.
    path = ext4_find_extent(inode, ee_block, ppath, lookup_flags(map_flags));
    if (IS_ERR(path)) return (int)PTR_ERR(path);
    depth = ext4_ext_path_depth(path);
    ex = path[depth].p_ext;
    if (!ex || ex->ee_block != ee_block) {
      ext4_report_inode_error(inode, "ext4_split_extent_at", __LINE__, 0, EFSCORRUPTED, "unexpected hole at %lu",
                              (unsigned long)ee_block);
      return -EFSCORRUPTED;
    }
    if (split_flag & EXT4_SPLIT_MAY_ZEROOUT) {
      struct ext4_disk_extent zero;
      int zerr;
      // The half marked valid is left alone and the other one is zeroed. With neither marked, the
      // whole original range is zeroed.
      if (split_flag & EXT4_SPLIT_VALID_FIRST) {
        zero = second;
      } else if (split_flag & EXT4_SPLIT_VALID_SECOND) {
        zero = *ex;
        ext4_ext_set_len(&zero, split - ee_block, false);
      } else {
        zero = orig;
      }
      // The zeros must reach the blocks before the extent is marked written. In the other order,
      // reads could return what the disk held before.
      zerr = ext4_ext_zeroout(inode, &zero);
      if (!zerr) {
        int aerr = ext4_ext_get_access(handle, inode, path + depth);
        if (aerr) return aerr;
        // Restores the full length and marks the extent written, so one entry again covers both
        // halves.
        ext4_ext_set_len(ex, ee_len, false);
        ext4_ext_merge_around(handle, inode, path, ex);
        aerr = ext_dirty(handle, inode, path + ext4_ext_path_depth(path));
        if (aerr) return aerr;
        unsigned int zlen = ext4_ext_get_actual_len(&zero);
        if (zlen) aerr = ext4_es_insert_extent(inode, zero.ee_block, zlen, ext4_ext_pblock(&zero), EXT4_ES_WRITTEN);
        return aerr;
      }
    }
  }
fix_len:
  {
    int aerr = ext4_ext_get_access(handle, inode, path + depth);
    if (aerr) return aerr;
    // Copying the raw field restores the length and the unwritten state together. The caller still
    // receives the error that made the split fail.
    ex->ee_len = orig.ee_len;
    ext_dirty(handle, inode, path + depth);
  }
  return err;
}

int ext4_split_extent(handle_t *handle, struct inode *inode, struct ext4_extent_path **ppath,
                      struct ext4_map_request *map, int split_flag, u32 map_flags) {
  // Isolates the mapped range by cutting at its end first and then at its start. For extent [100,
  // +50) and map [110, +20) the cuts are at 130 and 110, giving pieces of 10, 20 and 20 blocks.
  // Returns how many blocks from the map's start lie in the extent, here 20, or a negative error.
  struct ext4_extent_path *path = *ppath;
  int depth = ext4_ext_path_depth(path);
  struct ext4_disk_extent *ex = path[depth].p_ext;
  if (!ex) {
    ext4_report_inode_error(inode, "ext4_split_extent", __LINE__, 0, EFSCORRUPTED, "unexpected hole at %lu",
                            (unsigned long)map->m_lblock);
    return -EFSCORRUPTED;
  }
  u32 ee_block = ex->ee_block;
  unsigned int ee_len = ext4_ext_get_actual_len(ex);
  bool unwritten = ext4_ext_is_unwritten(ex);
  int allocated;
  int err;
  if ((u64)map->m_lblock + map->m_len < (u64)ee_block + ee_len) {
    int flag1 = split_flag & EXT4_SPLIT_MAY_ZEROOUT;
    if (unwritten) flag1 |= EXT4_SPLIT_UNWRIT_FIRST | EXT4_SPLIT_UNWRIT_SECOND;
    // At this first cut the mapped range is in the first half, so data the caller declared valid
    // in the second part has to be protected as the first.
    if (split_flag & EXT4_SPLIT_VALID_SECOND) flag1 |= EXT4_SPLIT_VALID_FIRST;
    // EXT4_GET_BLOCKS_PRE_IO is added so that the two pieces do not merge again before the second
    // cut.
    err = ext4_split_extent_at(handle, inode, ppath, map->m_lblock + map->m_len, flag1,
                               map_flags | EXT4_GET_BLOCKS_PRE_IO);
    if (err) return err;
    allocated = (int)map->m_len;
  } else {
    // The map reaches the extent's end or goes beyond it, so only the rest of the extent counts:
    // map [140, +20) in [100, +50) gives 10.
    allocated = (int)(ee_len - (map->m_lblock - ee_block));
  }
  // The first cut may have moved entries or changed the tree's depth, so the extent is looked up
  // again.
  path = ext4_find_extent(inode, map->m_lblock, ppath, lookup_flags(map_flags));
  if (IS_ERR(path)) return (int)PTR_ERR(path);
  depth = ext4_ext_path_depth(path);
  ex = path[depth].p_ext;
  if (!ex) {
    ext4_report_inode_error(inode, "ext4_split_extent", __LINE__, 0, EFSCORRUPTED, "unexpected hole at %lu",
                            (unsigned long)map->m_lblock);
    return -EFSCORRUPTED;
  }
  // An unwritten extent the first split zeroed out is written whole now:
  // splitting it again would only fail the same way on a full filesystem.
  // Its part before the map held no data either and must not show what the
  // disk had there.
  bool zeroed_out = unwritten && !ext4_ext_is_unwritten(ex);
  if (zeroed_out && map->m_lblock > ee_block) {
    struct ext4_disk_extent head = {};
    head.ee_block = ee_block;
    // The zero-out may have merged the extent with its left neighbour, so ex can start before
    // ee_block; the difference leads to the right physical block.
    ext4_ext_store_pblock(&head, ext4_ext_pblock(ex) + (ee_block - ex->ee_block));
    ext4_ext_set_len(&head, map->m_lblock - ee_block, false);
    err = ext4_ext_zeroout(inode, &head);
    if (err) return err;
    err = ext4_es_insert_extent(inode, ee_block, map->m_lblock - ee_block, ext4_ext_pblock(&head), EXT4_ES_WRITTEN);
    if (err) return err;
  }
  if (map->m_lblock >= ee_block && !zeroed_out) {
    // The state is read again from the extent the new lookup found.
    unwritten = ext4_ext_is_unwritten(ex);
    // For this cut the mapped range is the second half, so the caller's flags for the second part
    // apply unchanged. If the map starts at the extent's start, ext4_split_extent_at only sets the
    // state.
    int flag1 = split_flag & EXT4_SPLIT_VALID_SECOND;
    if (unwritten) flag1 |= EXT4_SPLIT_UNWRIT_FIRST | (split_flag & (EXT4_SPLIT_MAY_ZEROOUT | EXT4_SPLIT_UNWRIT_SECOND));
    err = ext4_split_extent_at(handle, inode, ppath, map->m_lblock, flag1, map_flags);
    if (err) return err;
  }
  return allocated;
}

int ext4_ext_split_for_conversion(handle_t *handle, struct inode *inode, struct ext4_map_request *map,
                                  struct ext4_extent_path **ppath, u32 map_flags) {
  struct ext4_extent_path *path = *ppath;
  struct ext4_disk_extent *ex = path[ext4_ext_path_depth(path)].p_ext;
  int split_flag = 0;
  if (map_flags & EXT4_GET_BLOCKS_CONVERT_UNWRITTEN) {
    // Zero-out is not permitted here, so a lack of space during the split is returned to the
    // caller.
    split_flag = EXT4_SPLIT_VALID_FIRST;
  } else if ((map_flags & EXT4_GET_BLOCKS_CONVERT) && ex) {
    unsigned int bits = inode->i_sb->s_blocksize_bits;
    // The file size in blocks, rounded up: 10000 bytes with 4096-byte blocks give 3. The next line
    // raises it to the map's end if that lies further out.
    u64 eof = ((u64)EXT4_I(inode)->i_disksize + inode->i_sb->s_blocksize - 1) >> bits;
    if (eof < (u64)map->m_lblock + map->m_len) eof = (u64)map->m_lblock + map->m_len;
    // The mapped part stays unwritten after the split, and it is protected from zeroing because it
    // is treated as holding data.
    split_flag = EXT4_SPLIT_UNWRIT_SECOND | EXT4_SPLIT_VALID_SECOND;
    // A zero-out turns the whole extent into written blocks, so it is allowed only when the extent
    // does not reach past that end.
    if ((u64)ex->ee_block + ext4_ext_get_actual_len(ex) <= eof) split_flag |= EXT4_SPLIT_MAY_ZEROOUT;
  }
  return ext4_split_extent(handle, inode, ppath, map, split_flag, map_flags | EXT4_GET_BLOCKS_PRE_IO);
}

// ---- credits ---------------------------------------------------------------------------------------------

int ext4_ext_index_credits(struct inode *inode, int nr_extents) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  if ((ei->i_flags & EXT4_INLINE_DATA_FL) && ei->i_inline_offset) return 1;
  int depth = ext4_ext_root_header(inode)->eh_depth;
  // Each level counts twice for a single extent and three times for several: at depth 2 that is 4
  // or 6. A tree held entirely in the inode gives 0.
  return nr_extents <= 1 ? depth * 2 : depth * 3;
}

int ext4_ext_single_extent_credits(struct inode *inode, int nr_blocks, struct ext4_extent_path *path) {
  if (path) {
    struct ext4_disk_extent_header *eh = path[ext4_ext_path_depth(path)].p_hdr;
    // One bitmap and one group descriptor, plus the fixed metadata credits.
    if (eh && eh->eh_entries < eh->eh_max) return 2 + EXT4_META_FIXED_CREDITS;
  }
  return ext4_metadata_credits(inode, nr_blocks);
}
