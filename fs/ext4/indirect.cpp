// ext4 indirect block maps (ext2/ext3 layout): 12 direct block numbers in
// the inode, then single, double and triple indirect blocks of 32-bit block
// numbers.  Lookup follows the path of one logical block, allocation builds
// the missing branch and splices it in, and truncation and hole punching
// free the data and indirect blocks of a logical range.
#include "ext4.h"
#include "mballoc.h"

#include "nolvo/bio.h"
#include "nolvo/buffer_head.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"

namespace {

constexpr unsigned int DIRECT_BLOCKS = 12;

u32 addr_per_block(struct inode *inode) { return inode->i_sb->s_blocksize / sizeof(u32); }

// The path of logical block b: its depth (0 when b cannot be mapped), the
// offsets and how many further blocks share the last node.
int block_to_path(struct inode *inode, u32 b, u32 offsets[4], u32 *boundary) {
  u64 a = addr_per_block(inode);
  u64 blk = b;
  if (blk < DIRECT_BLOCKS) {
    offsets[0] = (u32)blk;
    *boundary = DIRECT_BLOCKS - 1 - (u32)blk;
    return 1;
  }
  blk -= DIRECT_BLOCKS;
  if (blk < a) {
    offsets[0] = EXT4_IND_SLOT;
    offsets[1] = (u32)blk;
    *boundary = (u32)(a - 1 - blk);
    return 2;
  }
  blk -= a;
  if (blk < a * a) {
    offsets[0] = EXT4_DIND_SLOT;
    offsets[1] = (u32)(blk / a);
    offsets[2] = (u32)(blk % a);
    *boundary = (u32)(a - 1 - blk % a);
    return 3;
  }
  blk -= a * a;
  if (blk / (a * a) < a) {
    offsets[0] = EXT4_TIND_SLOT;
    offsets[1] = (u32)(blk / (a * a));
    offsets[2] = (u32)((blk / a) % a);
    offsets[3] = (u32)(blk % a);
    *boundary = (u32)(a - 1 - blk % a);
    return 4;
  }
  ext4_report_warning(inode->i_sb, "ext4_block_to_path", __LINE__, "block %lu > max in inode %lu", (unsigned long)b,
                      inode->i_ino);
  return 0;
}

// Reads an indirect block, checking its entries the first time.
struct buffer_head *read_indirect(struct inode *inode, u32 block, int *err) {
  struct buffer_head *bh = sb_getblk(inode->i_sb, block);
  if (!bh) {
    *err = -ENOMEM;
    return nullptr;
  }
  if (!buffer_uptodate(bh)) {
    lock_buffer(bh);
    if (ext4_read_locked_buffer(bh, REQ_META_IO | REQ_PRIO_IO) ||
        ext4_check_block_refs("ext4_get_branch", __LINE__, inode, (const u32 *)bh->b_bytes, addr_per_block(inode))) {
      brelse(bh);
      *err = -EIO;
      return nullptr;
    }
  }
  return bh;
}

struct chain_link {
  u32 *slot;
  u32 key;
  struct buffer_head *bh;
};

void release_chain(struct chain_link *chain, int n) {
  for (int i = 0; i < n; i++) brelse(chain[i].bh);
}

// Follows the path: the number of links present (depth when complete), or an error.
int get_branch(struct inode *inode, int depth, const u32 *offsets, struct chain_link *chain) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  chain[0].slot = &ei->i_block_area[offsets[0]];
  chain[0].key = *chain[0].slot;
  chain[0].bh = nullptr;
  int n = 1;
  while (n < depth && chain[n - 1].key) {
    int err = 0;
    struct buffer_head *bh = read_indirect(inode, chain[n - 1].key, &err);
    if (!bh) {
      release_chain(chain, n);
      return err;
    }
    chain[n].bh = bh;
    chain[n].slot = (u32 *)bh->b_bytes + offsets[n];
    chain[n].key = *chain[n].slot;
    n++;
  }
  return n;
}

u64 find_goal(struct inode *inode, struct chain_link *missing) {
  u32 *start = missing->bh ? (u32 *)missing->bh->b_bytes : EXT4_I(inode)->i_block_area;
  for (u32 *p = missing->slot - 1; p >= start; p--)
    if (*p) return *p;
  if (missing->bh) return missing->bh->b_blocknr;
  return ext4_inode_goal_block(inode) & 0xFFFFFFFFull;
}

// Undoes a branch that never made it into the map: the data blocks, and each
// new indirect block forgotten by the journal when its buffer was built.  No
// revoke: a block allocated in this transaction has no older copy in the
// journal to cancel (and the handle need hold no revoke credit).
void free_new_blocks(handle_t *handle, struct inode *inode, const u32 *meta, struct buffer_head **bhs, int nmeta,
                     u64 data, u32 count) {
  if (count) ext4_free_blocks(handle, inode, nullptr, data, count, 0);
  for (int i = 0; i < nmeta; i++) {
    struct buffer_head *bh = bhs ? bhs[i] : nullptr;
    ext4_free_blocks(handle, inode, bh, meta[i], 1, bh ? EXT4_FREE_FORGET : 0);
  }
}

// Allocates k indirect blocks and up to `want` data blocks, builds the
// branch below the missing link and splices it in: the data blocks obtained.
int alloc_and_splice(handle_t *handle, struct inode *inode, struct ext4_map_request *map, u32 flags, int depth,
                     const u32 *offsets, struct chain_link *chain, int present, u32 want) {
  struct chain_link *missing = &chain[present - 1];
  int k = depth - present;
  u64 goal = find_goal(inode, missing);
  u32 meta[4] = {};
  struct buffer_head *bhs[4] = {};
  int err = 0;
  u32 meta_flags = (flags & EXT4_GET_BLOCKS_DELALLOC_RESERVE) ? EXT4_ALLOC_DELALLOC_RESERVED : 0;
  for (int i = 0; i < k; i++) {
    u32 one = 1;
    u64 b = ext4_alloc_meta_blocks(handle, inode, goal, meta_flags, &one, &err);
    if (err) {
      free_new_blocks(handle, inode, meta, nullptr, i, 0, 0);
      return err;
    }
    meta[i] = (u32)b;
    goal = b;
  }
  struct ext4_alloc_request ar = {};
  ar.ar_inode = inode;
  ar.ar_goal = goal;
  ar.ar_len = want;
  ar.ar_lblk = map->m_lblock;
  if (S_ISREG(inode->i_mode)) ar.ar_flags |= EXT4_ALLOC_DATA;
  if (flags & EXT4_GET_BLOCKS_DELALLOC_RESERVE) ar.ar_flags |= EXT4_ALLOC_DELALLOC_RESERVED;
  if (flags & EXT4_GET_BLOCKS_METADATA_NOFAIL) ar.ar_flags |= EXT4_ALLOC_USE_RESERVED;
  u64 data = ext4_mb_allocate_blocks(handle, &ar, &err);
  if (!data || err) {
    free_new_blocks(handle, inode, meta, nullptr, k, 0, 0);
    return err ? err : -ENOSPC;
  }
  u32 count = ar.ar_len;
  if (data + count - 1 > 0xFFFFFFFFull) {
    free_new_blocks(handle, inode, meta, nullptr, k, data, count);
    return -EFSCORRUPTED;
  }
  // The new indirect blocks, top down.
  for (int i = 0; i < k; i++) {
    struct buffer_head *bh = sb_getblk(inode->i_sb, meta[i]);
    if (!bh) {
      err = -ENOMEM;
      break;
    }
    bhs[i] = bh;
    lock_buffer(bh);
    err = __ext4_journal_get_create_access("ext4_alloc_branch", __LINE__, handle, bh);
    if (err) {
      unlock_buffer(bh);
      break;
    }
    memset(bh->b_bytes, 0, inode->i_sb->s_blocksize);
    u32 *entries = (u32 *)bh->b_bytes;
    if (i + 1 < k) {
      entries[offsets[present + i]] = meta[i + 1];
    } else {
      for (u32 j = 0; j < count; j++) entries[offsets[present + i] + j] = (u32)(data + j);
    }
    set_buffer_uptodate(bh);
    unlock_buffer(bh);
    err = __ext4_handle_dirty_metadata("ext4_alloc_branch", __LINE__, handle, inode, bh);
    if (err) break;
  }
  if (!err && missing->bh) err = __ext4_journal_get_write_access("ext4_splice_branch", __LINE__, handle, missing->bh);
  if (err) {
    free_new_blocks(handle, inode, meta, bhs, k, data, count);
    for (int i = 0; i < k; i++) brelse(bhs[i]);
    return err;
  }
  for (int i = 0; i < k; i++) brelse(bhs[i]);
  if (k) {
    *missing->slot = meta[0];
  } else {
    for (u32 j = 0; j < count; j++) missing->slot[j] = (u32)(data + j);
  }
  if (missing->bh)
    err = __ext4_handle_dirty_metadata("ext4_splice_branch", __LINE__, handle, inode, missing->bh);
  else
    err = ext4_journal_mark_inode_dirty(handle, inode, "ext4_splice_branch", __LINE__);
  if (err) return err;
  if (flags & EXT4_GET_BLOCKS_DELALLOC_RESERVE) ext4_da_update_reserve_space(inode, (int)count, 1);
  map->m_pblock = data;
  return (int)count;
}

// ---- freeing ------------------------------------------------------------------------------------------------

struct free_ctx {
  handle_t *handle;
  struct inode *inode;
  int err;
};

// Keeps room in the handle; a restart re-dirties the edited block first.
int ensure_credits(struct free_ctx *fc, struct buffer_head *holder, int revoke) {
  struct inode *inode = fc->inode;
  int restart = ext4_truncate_credits(inode);
  int ret = ext4_handle_top_up_credits(fc->handle, 12, restart, revoke);
  if (ret <= 0) return ret;
  if (holder) __ext4_handle_dirty_metadata("ext4_ind_trunc_restart_fn", __LINE__, fc->handle, inode, holder);
  ext4_journal_mark_inode_dirty(fc->handle, inode, "ext4_ind_trunc_restart_fn", __LINE__);
  BUG_ON(!EXT4_SB(inode->i_sb)->s_journal);
  ext4_discard_preallocations(inode, 0);
  up_write(&EXT4_I(inode)->i_data_sem);
  ret = jbd2__journal_restart(fc->handle, restart, revoke, GFP_NOFS);
  down_write(&EXT4_I(inode)->i_data_sem);
  if (ret) return ret;
  if (holder) ret = __ext4_journal_get_write_access("ext4_ind_truncate_ensure_credits", __LINE__, fc->handle, holder);
  return ret;
}

// Frees a run of contiguous data blocks whose slots are [first, first + count).
void clear_blocks(struct free_ctx *fc, struct buffer_head *holder, u32 *first, u32 count) {
  struct inode *inode = fc->inode;
  u64 start = *first;
  if (!ext4_block_range_is_valid(inode, start, count)) {
    ext4_report_inode_error(inode, "ext4_clear_blocks", __LINE__, start, EFSCORRUPTED,
                            "attempt to clear invalid blocks %llu len %lu", (unsigned long long)start,
                            (unsigned long)count);
    return;
  }
  // Blocks of journalled data are revoked as they are freed.
  int err = ensure_credits(fc, holder, ext4_inode_journals_data(inode) ? (int)count : 0);
  if (err < 0) {
    ext4_report_errno(inode->i_sb, "ext4_clear_blocks", __LINE__, err);
    fc->err = err;
    return;
  }
  for (u32 i = 0; i < count; i++) first[i] = 0;
  ext4_free_blocks(fc->handle, inode, nullptr, start, count, EXT4_FREE_VALIDATED | (u32)ext4_free_data_flags(inode));
}

// An entry naming one of the indirect blocks the walk came through (the
// holder itself included) would free that block under its own feet: a loop
// on disk, reported and cleared instead of followed or freed.
bool on_path(u32 block, const u32 *above, int nabove) {
  for (int i = 0; i < nabove; i++)
    if (above[i] == block) return true;
  return false;
}

bool circular_entry(struct free_ctx *fc, u32 block, const u32 *above, int nabove) {
  if (!on_path(block, above, nabove)) return false;
  ext4_report_inode_error(fc->inode, "ext4_free_data", __LINE__, block, EFSCORRUPTED,
                          "circular indirect block detected at block %llu", (unsigned long long)block);
  return true;
}

// Clears one slot of an indirect block (or of the inode, which the caller
// marks dirty) under write access, handing the block to the journal at once:
// nothing stays accessed but undirtied while the walk goes on below another
// slot, where a restart of the handle may come.
bool clear_slot(struct free_ctx *fc, struct buffer_head *holder, u32 *slot) {
  if (!holder) {
    *slot = 0;
    return true;
  }
  int err = __ext4_journal_get_write_access("ext4_free_branches", __LINE__, fc->handle, holder);
  if (err) {
    fc->err = err;
    return false;
  }
  *slot = 0;
  __ext4_handle_dirty_metadata("ext4_free_branches", __LINE__, fc->handle, fc->inode, holder);
  return true;
}

// Frees the data blocks of [start, end) named by `count` slots from `base`
// in `holder` (null: the inode's direct slots).  Write access is taken once,
// before the first change, and kept across handle restarts by clear_blocks.
void free_data(struct free_ctx *fc, struct buffer_head *holder, u32 *slots, u32 count, u64 base, u64 start, u64 end,
               const u32 *above, int nabove) {
  bool accessed = false;
  for (u32 i = 0; i < count && !fc->err; i++) {
    if (!slots[i]) continue;
    u64 lo = base + i;
    if (lo < start || lo >= end) continue;
    if (ext4_handle_aborted(fc->handle)) return;
    if (!accessed && holder) {
      int err = __ext4_journal_get_write_access("ext4_free_data", __LINE__, fc->handle, holder);
      if (err) {
        fc->err = err;
        return;
      }
    }
    accessed = true;
    if (circular_entry(fc, slots[i], above, nabove)) {
      slots[i] = 0;
      continue;
    }
    u32 run = 1;
    while (i + run < count && slots[i + run] == slots[i] + run && base + i + run < end &&
           !on_path(slots[i + run], above, nabove))
      run++;
    clear_blocks(fc, holder, &slots[i], run);
    i += run - 1;
  }
  if (!holder || !accessed || fc->err) return;
  // A block freed and forgotten meanwhile is no longer the journal's: it
  // named itself somewhere below.
  if (!ext4_handle_valid(fc->handle) || buffer_jbd(holder))
    __ext4_handle_dirty_metadata("ext4_free_data", __LINE__, fc->handle, fc->inode, holder);
  else
    ext4_report_inode_error(fc->inode, "ext4_free_data", __LINE__, holder->b_blocknr, EFSCORRUPTED,
                            "circular indirect block detected at block %llu", (unsigned long long)holder->b_blocknr);
}

// Frees everything in [start, end) (logical blocks) mapped by `count`
// slots, each covering `span` blocks from `base`, at `height` levels above
// the data.  `holder` is the indirect block holding the slots (null: the
// inode); `above` lists the nabove indirect blocks from the inode down to it.
// A child is freed before the slot naming it is cleared.
void free_range(struct free_ctx *fc, struct buffer_head *holder, u32 *slots, u32 count, int height, u64 base,
                u64 span, u64 start, u64 end, const u32 *above, int nabove) {
  struct inode *inode = fc->inode;
  if (height == 0) {
    free_data(fc, holder, slots, count, base, start, end, above, nabove);
    return;
  }
  // From the last slot down: a walk an invalid entry ends keeps what lies before it.
  for (u32 i = count; i-- > 0 && !fc->err;) {
    if (!slots[i]) continue;
    u64 lo = base + i * span, hi = lo + span;
    if (hi <= start || lo >= end) continue;
    if (ext4_handle_aborted(fc->handle)) return;
    u32 child = slots[i];
    if (!ext4_block_range_is_valid(inode, child, 1)) {
      ext4_report_inode_error(inode, "ext4_free_branches", __LINE__, child, EFSCORRUPTED,
                              "invalid indirect mapped block %lu (level %d)", (unsigned long)child, height);
      return;
    }
    if (circular_entry(fc, child, above, nabove)) {
      if (!clear_slot(fc, holder, &slots[i])) return;
      continue;
    }
    int err = 0;
    struct buffer_head *bh = read_indirect(inode, child, &err);
    if (!bh) {
      ext4_report_inode_error(inode, "ext4_free_branches", __LINE__, child, -err, "Read failure");
      continue;
    }
    u64 sub = span / addr_per_block(inode);
    u32 path[4];
    for (int j = 0; j < nabove; j++) path[j] = above[j];
    path[nabove] = child;
    // The child hands itself to the journal when it changed.
    free_range(fc, bh, (u32 *)bh->b_bytes, addr_per_block(inode), height - 1, lo, sub, start, end, path, nabove + 1);
    // A block whose part before the range held nothing is freed with the
    // rest, unless what follows the range still goes through it.
    bool whole = lo >= start && hi <= end;
    if (!whole && hi <= end && !fc->err) whole = !memchr_inv(bh->b_bytes, 0, inode->i_sb->s_blocksize);
    brelse(bh);
    if (!whole || fc->err || ext4_handle_aborted(fc->handle)) continue;
    // Nothing of the holder is pending here: a restart needs no block re-dirtied.
    if (ensure_credits(fc, nullptr, (int)EXT4_SB(inode->i_sb)->s_cluster_ratio) < 0) return;
    ext4_free_blocks(fc->handle, inode, nullptr, child, 1, EXT4_FREE_METADATA | EXT4_FREE_FORGET);
    if (!clear_slot(fc, holder, &slots[i])) return;
  }
}

// Frees [start, end) through the inode's 15 slots.
int free_inode_range(handle_t *handle, struct inode *inode, u64 start, u64 end) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  struct free_ctx fc = {handle, inode, 0};
  u64 a = addr_per_block(inode);
  free_range(&fc, nullptr, ei->i_block_area, DIRECT_BLOCKS, 0, 0, 1, start, end, nullptr, 0);
  free_range(&fc, nullptr, &ei->i_block_area[EXT4_IND_SLOT], 1, 1, DIRECT_BLOCKS, a, start, end, nullptr, 0);
  free_range(&fc, nullptr, &ei->i_block_area[EXT4_DIND_SLOT], 1, 2, DIRECT_BLOCKS + a, a * a, start, end, nullptr,
             0);
  free_range(&fc, nullptr, &ei->i_block_area[EXT4_TIND_SLOT], 1, 3, DIRECT_BLOCKS + a + a * a, a * a * a, start,
             end, nullptr, 0);
  return fc.err;
}

u64 indirect_limit_blocks(struct inode *inode) {
  s64 max = EXT4_SB(inode->i_sb)->s_block_mapped_max_bytes;
  return ((u64)max + inode->i_sb->s_blocksize - 1) >> inode->i_blkbits;
}

}  // namespace

int ext4_ind_map_blocks(handle_t *handle, struct inode *inode, struct ext4_map_request *map, u32 flags) {
  BUG_ON(EXT4_I(inode)->i_flags & EXT4_EXTENTS_FL);
  BUG_ON((flags & EXT4_GET_BLOCKS_CREATE) && !handle);
  u32 offsets[4];
  u32 boundary = 0;
  struct chain_link chain[4] = {};
  if (map->m_lblock >= indirect_limit_blocks(inode)) return -EIO;
  int depth = block_to_path(inode, map->m_lblock, offsets, &boundary);
  if (!depth) return -EIO;
  int present = get_branch(inode, depth, offsets, chain);
  if (present < 0) return present;
  int count = 0;
  if (present == depth && chain[depth - 1].key) {
    u32 first = chain[depth - 1].key;
    count = 1;
    while ((u32)count < map->m_len && (u32)count <= boundary && chain[depth - 1].slot[count] == first + (u32)count)
      count++;
    map->m_pblock = first;
  } else if (!(flags & EXT4_GET_BLOCKS_CREATE)) {
    // The hole runs to the end of the missing subtree.
    u64 a = addr_per_block(inode);
    u64 hole = 0;
    for (int i = present; i < depth; i++) hole = hole * a + (a - offsets[i] - 1);
    hole += 1;
    map->m_pblock = 0;
    if (hole < map->m_len) map->m_len = (u32)hole;
    release_chain(chain, present);
    return 0;
  } else {
    if (ext4_has_ro_compat(inode->i_sb, EXT4_FEATURE_RO_COMPAT_BIGALLOC)) {
      ext4_report_inode_error(inode, "ext4_ind_map_blocks", __LINE__, 0, EFSCORRUPTED,
                              "Can't allocate blocks for non-extent mapped inodes with bigalloc");
      release_chain(chain, present);
      return -EFSCORRUPTED;
    }
    // The first link whose key is zero is where the branch starts.
    int k = depth - present;
    u32 want;
    if (k > 0) {
      want = map->m_len < boundary + 1 ? map->m_len : boundary + 1;
    } else {
      want = 1;
      u32 *slot = chain[present - 1].slot;
      while (want < map->m_len && want <= boundary && slot[want] == 0) want++;
    }
    count = alloc_and_splice(handle, inode, map, flags, depth, offsets, chain, present, want);
    if (count < 0) {
      release_chain(chain, present);
      return count;
    }
    map->m_flags |= EXT4_MAP_NEW;
    if (ext4_handle_valid(handle)) {
      EXT4_I(inode)->i_fsync_tid = handle->h_tx->tx_tid;
      EXT4_I(inode)->i_fdatasync_tid = handle->h_tx->tx_tid;
    }
  }
  map->m_flags |= EXT4_MAP_MAPPED;
  map->m_len = (u32)count;
  if ((u32)count > boundary) map->m_flags |= EXT4_MAP_BOUNDARY;
  release_chain(chain, present);
  return count;
}

int ext4_ind_truncate(handle_t *handle, struct inode *inode) {
  unsigned int bits = inode->i_blkbits;
  u64 last = ((u64)inode->i_size + (1u << bits) - 1) >> bits;
  u64 limit = indirect_limit_blocks(inode);
  if (last < 0xFFFFFFFFull) ext4_es_drop_range(inode, (u32)last, (u32)(0xFFFFFFFFull - last));
  EXT4_I(inode)->i_disksize = inode->i_size;
  if (last >= limit) return 0;
  return free_inode_range(handle, inode, last, ~0ull);
}

int ext4_ind_remove_space(handle_t *handle, struct inode *inode, u32 start, u32 end) {
  u64 limit = indirect_limit_blocks(inode);
  u64 stop = end < limit ? end : limit;
  if (start >= stop) return 0;
  return free_inode_range(handle, inode, start, stop);
}
