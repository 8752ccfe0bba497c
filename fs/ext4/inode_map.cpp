// ext4 block mapping: which disk blocks hold an inode's logical blocks,
// answered from the extent-status cache or the block map and checked
// against the filesystem's metadata zone; the buffer wrappers over it, the
// get_block callback of the generic page code, and the iomap operations of
// direct reads, seeking and bmap.
#include "ext4.h"
#include "inline.h"

#include "nolvo/buffer_head.h"
#include "nolvo/bio.h"
#include "nolvo/blkdev.h"
#include "nolvo/jbd2.h"
#include "nolvo/string.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fs_iomap.h"
#include "nolvo/kernel.h"
#include "nolvo/limits.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/rwsem.h"
#include "nolvo/sched.h"

namespace {

bool inode_has_extents(const struct inode *inode) { return EXT4_I(inode)->i_flags & EXT4_EXTENTS_FL; }
bool inode_has_inline_data(const struct inode *inode) { return EXT4_I(inode)->i_flags & EXT4_INLINE_DATA_FL; }

// The returned physical range must lie outside the metadata zone (the
// journal inode's blocks are its own business).
int check_mapped_range(struct inode *inode, const struct ext4_map_request *map) {
  // The journal inode is exempt only while the journal feature is set. For the rest, the whole run
  // of m_len blocks is tested, not just its first block, so m_len must already be trimmed to the
  // mapped length. A bad run is reported with its logical and physical start and becomes
  // -EFSCORRUPTED, so the caller does no I/O on it.
  struct super_block *sb = inode->i_sb;
  if (ext4_has_compat(sb, EXT4_FEATURE_COMPAT_HAS_JOURNAL) &&
      inode->i_ino == EXT4_SB(sb)->s_disk_super->s_journal_inode)
    return 0;
  if (ext4_block_range_is_valid(inode, map->m_pblock, map->m_len)) return 0;
  ext4_report_inode_error(inode, "ext4_map_blocks", __LINE__, map->m_pblock, EFSCORRUPTED,
                          "lblock %lu mapped to illegal pblock %llu (length %d)", (unsigned long)map->m_lblock,
                          (unsigned long long)map->m_pblock, (int)map->m_len);
  return -EFSCORRUPTED;
}

// The inode's extents flag picks the block map format. Both mappers share one result convention: a
// positive count of blocks, 0 when nothing is mapped, or a negative errno.
int call_mapper(struct jbd2_handle *handle, struct inode *inode, struct ext4_map_request *map, u32 flags) {
  if (inode_has_extents(inode)) return ext4_ext_map_blocks(handle, inode, map, flags);
  return ext4_ind_map_blocks(handle, inode, map, flags);
}

// Puts a lookup's answer into the cache.
int cache_answer(struct inode *inode, const struct ext4_map_request *map, int result, u32 flags) {
  // Holes and errors are not inserted here. Zero means there was nothing to store, so the caller
  // keeps its own result.
  if (result <= 0) return 0;
  unsigned int status = (map->m_flags & EXT4_MAP_UNWRITTEN) ? EXT4_ES_UNWRITTEN : EXT4_ES_WRITTEN;
  // An unwritten run that overlaps a delayed range keeps the delayed mark. Inserting it as plain
  // unwritten would lose the record that data for those blocks is still waiting in the page cache.
  // Calls that carry the reserve flag skip this test.
  if (!(flags & EXT4_GET_BLOCKS_DELALLOC_RESERVE) && status == EXT4_ES_UNWRITTEN &&
      ext4_es_range_has_match(inode, ext4_es_pred_delayed, map->m_lblock, map->m_lblock + map->m_len - 1))
    status |= EXT4_ES_DELAYED;
  return ext4_es_insert_extent(inode, map->m_lblock, map->m_len, map->m_pblock, status);
}

}  // namespace

// The indirect blocks touched when mapping nr_blocks blocks.
int ext4_ind_index_credits(struct inode *inode, int nr_blocks) {
  // Each indirect block holds one 32-bit number per mapped block, so 4096-byte blocks give 1024
  // entries. Mapping 2048 blocks costs 2 + 4 = 6, and 2049 blocks round up to 3 + 4 = 7.
  int per_block = (int)(inode->i_sb->s_blocksize / sizeof(u32));
  return (nr_blocks + per_block - 1) / per_block + 4;
}

// Looks the range up first and allocates only if the flags ask for it and the lookup did not
// settle the matter. Returns the number of blocks mapped from m_lblock, 0 for a hole or delayed
// range, or a negative errno. The count may be smaller than requested: m_len is trimmed to match,
// so callers must use the m_len that comes back and ask again for the rest.
int ext4_map_blocks(struct jbd2_handle *handle, struct inode *inode, struct ext4_map_request *map, u32 flags) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  struct ext4_fs_info *sbi = EXT4_SB(inode->i_sb);
  map->m_flags = 0;
  // The count is returned as an int, so a longer request would turn negative and read as an error.
  if (map->m_len > 0x7FFFFFFF) map->m_len = 0x7FFFFFFF;
  if (map->m_lblock == 0xFFFFFFFF) return -EFSCORRUPTED;
  int result;
  struct ext4_extent_status es;
  // A cache hit takes no i_data_sem, so anything put into the cache is visible to other tasks at
  // once. The order of steps in the allocation path below depends on this. During fast-commit
  // replay the cache is bypassed and the block map itself is read.
  if (!(sbi->s_mount_state & EXT4_FC_REPLAY) && ext4_es_lookup_cached(inode, map->m_lblock, nullptr, &es)) {
    u32 past = es.es_start + es.es_length - map->m_lblock;  // blocks of the entry from m_lblock
    if (ext4_es_is_written(&es) || ext4_es_is_unwritten(&es)) {
      // For an entry starting at 100 with length 50 and a request for 64 blocks at 120, past is
      // 30, the physical start moves 20 blocks into the entry and m_len drops to 30.
      map->m_pblock = ext4_es_pblock(&es) + (map->m_lblock - es.es_start);
      map->m_flags |= ext4_es_is_written(&es) ? EXT4_MAP_MAPPED : EXT4_MAP_UNWRITTEN;
      if (past < map->m_len) map->m_len = past;
      result = (int)map->m_len;
    } else {
      // Delayed or hole.
      map->m_pblock = 0;
      // The trimmed length tells the caller how far the hole or delayed range is known to reach,
      // even though the result is 0.
      if (past < map->m_len) map->m_len = past;
      result = 0;
    }
  } else {
    // A shared hold is enough for a lookup with flags 0. The cache is filled before the lock is
    // dropped, so a writer cannot change the map between the lookup and the insertion of its
    // answer.
    down_read(&ei->i_data_sem);
    result = call_mapper(handle, inode, map, 0);
    if (result > 0 && (u32)result != map->m_len)
      ext4_report_warning(inode->i_sb, "ext4_map_blocks", __LINE__,
                          "ES len assertion failed for inode %lu: retval %d != map->m_len %d", inode->i_ino, result,
                          (int)map->m_len);
    int err = cache_answer(inode, map, result, flags);
    if (err < 0) result = err;
    up_read(&ei->i_data_sem);
  }
  if (result > 0 && (map->m_flags & EXT4_MAP_MAPPED)) {
    int err = check_mapped_range(inode, map);
    if (err) return err;
  }
  if (!(flags & EXT4_GET_BLOCKS_CREATE)) return result;
  // Written blocks need no allocation. An unwritten run goes on to the mapper, which may have to
  // convert it, and a caller that asks for conversion goes on even if the lookup found the blocks
  // mapped.
  if (result > 0 && (map->m_flags & EXT4_MAP_MAPPED) && !(flags & EXT4_GET_BLOCKS_CONVERT_UNWRITTEN)) return result;
  // Flags from the lookup must not leak into the second answer; a stale unwritten bit would
  // misclassify newly written blocks.
  map->m_flags &= ~EXT4_MAP_FLAGS;
  // The shared lock was dropped after the lookup, so another task may have allocated the same
  // blocks meanwhile. The mapper therefore runs again under the exclusive lock instead of relying
  // on the first result.
  down_write(&ei->i_data_sem);
  result = call_mapper(handle, inode, map, flags);
  if (result <= 0) {
    up_write(&ei->i_data_sem);
    return result;
  }
  // A migration in progress must not move in a tree that misses these blocks.
  if (map->m_flags & EXT4_MAP_NEW) ei->i_state_bits &= ~EXT4_STATE_MIGRATING;
  if ((u32)result != map->m_len)
    ext4_report_warning(inode->i_sb, "ext4_map_blocks", __LINE__,
                        "ES len assertion failed for inode %lu: retval %d != map->m_len %d", inode->i_ino, result,
                        (int)map->m_len);
  // Zeroing comes before cache_answer and under the lock. If the blocks entered the cache first, a
  // lockless cache hit could hand them out while they still held old disk contents.
  if ((flags & EXT4_GET_BLOCKS_ZERO) && (map->m_flags & EXT4_MAP_MAPPED) && (map->m_flags & EXT4_MAP_NEW)) {
    int err = ext4_zero_physical_blocks(inode, map->m_pblock, map->m_len);
    if (err) {
      up_write(&ei->i_data_sem);
      return err;
    }
  }
  // A range the mapper zeroed out is in the cache as written already.
  bool zeroed_out = (flags & EXT4_GET_BLOCKS_PRE_IO) && ext4_es_lookup_cached(inode, map->m_lblock, nullptr, &es) &&
                    ext4_es_is_written(&es);
  // Inserting the mapper's answer over a range already cached as written could mark it unwritten
  // again, and zeroed blocks would then be treated as still needing conversion.
  if (!zeroed_out) {
    int err = cache_answer(inode, map, result, flags);
    if (err < 0) result = err;
  }
  up_write(&ei->i_data_sem);
  if (result > 0 && (map->m_flags & EXT4_MAP_MAPPED)) {
    int err = check_mapped_range(inode, map);
    if (err) return err;
    // New data blocks of an ordered file must reach the disk before the
    // transaction that links them commits.
    if ((map->m_flags & EXT4_MAP_NEW) && !(map->m_flags & EXT4_MAP_UNWRITTEN) &&
        !(flags & EXT4_GET_BLOCKS_ZERO) && ext4_handle_valid(handle) && ei->jinode &&
        ext4_inode_data_journal_mode(inode) == EXT4_INODE_ORDERED_DATA_MODE) {
      // The cast comes before the shift because m_lblock has 32 bits: with 4096-byte blocks, block
      // 0x100000 is already at byte 4 GiB. Unwritten runs and runs zeroed above are left out,
      // since neither can expose old disk contents after a crash.
      loff_t start = (loff_t)map->m_lblock << inode->i_blkbits;
      loff_t length = (loff_t)map->m_len << inode->i_blkbits;
      // With IO_SUBMIT the caller is sending the data itself, so the commit only has to wait for
      // it; otherwise the commit must also start the write.
      int jerr = (flags & EXT4_GET_BLOCKS_IO_SUBMIT)
                     ? jbd2_journal_inode_ranged_wait(handle, ei->jinode, start, length)
                     : jbd2_journal_inode_ranged_write(handle, ei->jinode, start, length);
      if (jerr) return jerr;
    }
  }
  // The range end is inclusive, hence the minus one. Unwritten runs are noted as well, since they
  // also change the block map.
  if (result > 0 && (map->m_flags & (EXT4_MAP_MAPPED | EXT4_MAP_UNWRITTEN)))
    ext4_fc_note_range(handle, inode, map->m_lblock, map->m_lblock + map->m_len - 1);
  return result;
}

// Encrypted regular files are refused: zeros written straight to disk would not decrypt to zeros.
int ext4_zero_physical_blocks(struct inode *inode, u64 pblk, u32 count) {
  if (S_ISREG(inode->i_mode) && (EXT4_I(inode)->i_flags & EXT4_ENCRYPT_FL)) return -EOPNOTSUPP;
  // The block layer counts in 512-byte sectors, so a 4096-byte block gives a shift of 3 and block
  // 10 starts at sector 80.
  unsigned int shift = inode->i_blkbits - 9;
  int err = blkdev_issue_zeroout(inode->i_sb->s_bdev, pblk << shift, (u64)count << shift, GFP_NOFS, 0);
  return err > 0 ? 0 : err;
}

// Upper estimate of the metadata blocks one transaction may dirty. Each index block and each data
// extent may fall in a different group, so the group count starts at their sum. With 6 index
// blocks and 8 extents that is 14, cut to 10 on a filesystem of only 10 groups.
int ext4_meta_credits(struct inode *inode, int blocks, int extents) {
  struct ext4_fs_info *sbi = EXT4_SB(inode->i_sb);
  int index = inode_has_extents(inode) ? ext4_ext_index_credits(inode, extents) : ext4_ind_index_credits(inode, blocks);
  int groups = index + extents;
  if ((u32)groups > sbi->s_group_count) groups = (int)sbi->s_group_count;
  int descs = index + extents;
  if ((u32)groups > sbi->s_desc_block_count) descs = (int)sbi->s_desc_block_count;
  return index + groups + descs + EXT4_META_FIXED_CREDITS;
}

// ---- buffers -------------------------------------------------------------------------------------------------

namespace {

// Bridges a buffer_head request to ext4_map_blocks. b_size carries the wanted length in and the
// mapped or hole length out, so a caller can cover several blocks with one call. Success and a
// hole both return 0; the mapped bit in b_state tells them apart.
int map_block_to_buffer(struct inode *inode, u64 iblock, struct buffer_head *bh, u32 flags) {
  if (inode_has_inline_data(inode)) return -ERANGE;
  // Logical block numbers are 32 bits wide in the map request, so a larger one would be truncated
  // by the cast and map the wrong block.
  if (iblock > 0xFFFFFFFFull) return -EFSCORRUPTED;
  struct ext4_map_request map = {};
  map.m_lblock = (u32)iblock;
  map.m_len = bh->b_size >> inode->i_blkbits;
  // Allocation runs in the caller's handle (write_begin and page-mkwrite start one).
  handle_t *handle = (flags & EXT4_GET_BLOCKS_CREATE) ? (handle_t *)current_task->journal_info : nullptr;
  int ret = ext4_map_blocks(handle, inode, &map, flags);
  if (ret > 0) {
    bh->b_device = inode->i_sb->s_bdev;
    bh->b_blocknr = map.m_pblock;
    // An unwritten run carries no mapped bit: the generic reader zeroes it.
    bh->b_state = (bh->b_state & ~(unsigned long)EXT4_MAP_FLAGS) | map.m_flags;
    // A write into an unwritten block treats it as new and mapped, so the rest of it is zeroed.
    if ((flags & EXT4_GET_BLOCKS_CREATE) && (map.m_flags & EXT4_MAP_UNWRITTEN)) bh->b_state |= BH_NEW | BH_MAPPED;
    bh->b_size = (u32)(inode->i_sb->s_blocksize * map.m_len);
    ret = 0;
  } else if (ret == 0) {
    bh->b_size = (u32)(inode->i_sb->s_blocksize * map.m_len);
  }
  return ret;
}

}  // namespace

int ext4_getblock_cb(struct inode *inode, u64 iblock, struct buffer_head *bh, int create) {
  return map_block_to_buffer(inode, iblock, bh, create ? EXT4_GET_BLOCKS_CREATE : 0);
}

int ext4_getblock_unwritten_cb(struct inode *inode, u64 iblock, struct buffer_head *bh, int create) {
  if (!create) return map_block_to_buffer(inode, iblock, bh, 0);
  return map_block_to_buffer(inode, iblock, bh, EXT4_GET_BLOCKS_CREATE | EXT4_GET_BLOCKS_UNWRIT_EXT);
}

// Returns a referenced buffer that the caller must release, nullptr for a hole on a plain lookup,
// or an ERR_PTR. An existing block's buffer may not be up to date, as nothing is read here. When
// creation was asked for, a zero result cannot mean a hole and is reported as -ENOSPC.
struct buffer_head *ext4_getblk(struct jbd2_handle *handle, struct inode *inode, u32 block, u32 map_flags) {
  // Allocation happens in a handle (or during fast-commit replay).
  if (WARN_ON_ONCE((map_flags & EXT4_GET_BLOCKS_CREATE) && !handle &&
                   !(EXT4_SB(inode->i_sb)->s_mount_state & EXT4_FC_REPLAY)))
    return (struct buffer_head *)ERR_PTR(-EINVAL);
  struct ext4_map_request map = {};
  map.m_lblock = block;
  map.m_len = 1;
  int err = ext4_map_blocks(handle, inode, &map, map_flags);
  if (err == 0) return (map_flags & EXT4_GET_BLOCKS_CREATE) ? (struct buffer_head *)ERR_PTR(-ENOSPC) : nullptr;
  if (err < 0) return (struct buffer_head *)ERR_PTR(err);
  struct super_block *sb = inode->i_sb;
  struct buffer_head *bh = sb_getblk(sb, map.m_pblock);
  if (!bh) return (struct buffer_head *)ERR_PTR(-ENOMEM);
  if (map.m_flags & EXT4_MAP_NEW) {
    // A new block has no meaningful contents on disk, so it is zeroed in memory rather than read.
    // Create access must be obtained before the contents change, and the buffer lock keeps other
    // tasks from reading it half filled.
    lock_buffer(bh);
    int cerr = __ext4_journal_get_create_access("ext4_getblk", __LINE__, handle, bh);
    if (cerr) {
      unlock_buffer(bh);
      brelse(bh);
      return (struct buffer_head *)ERR_PTR(cerr);
    }
    if (!buffer_uptodate(bh)) {
      memset(bh->b_bytes, 0, sb->s_blocksize);
      set_buffer_uptodate(bh);
    }
    unlock_buffer(bh);
    cerr = __ext4_handle_dirty_metadata("ext4_getblk", __LINE__, handle, inode, bh);
    if (cerr) {
      brelse(bh);
      return (struct buffer_head *)ERR_PTR(cerr);
    }
  }
  return bh;
}

struct buffer_head *ext4_read_inode_block(struct jbd2_handle *handle, struct inode *inode, u32 block,
                                          u32 map_flags) {
  struct buffer_head *bh = ext4_getblk(handle, inode, block, map_flags);
  // Errors and holes pass through unchanged, so callers must check for nullptr as well as for an
  // ERR_PTR.
  if (IS_ERR_OR_NULL(bh) || buffer_uptodate(bh)) return bh;
  lock_buffer(bh);
  int err = ext4_read_locked_buffer(bh, REQ_META_IO | REQ_PRIO_IO);
  if (err) {
    brelse(bh);
    return (struct buffer_head *)ERR_PTR(err);
  }
  return bh;
}

// Maps every block before the first read is submitted, so a mapping error leaves no I/O in flight.
// Holes stay as nullptr slots and are not errors. On success the caller owns a reference to each
// buffer; on failure the whole array is cleared. Without wait, 0 means only that the reads were
// submitted, and the caller must wait and check for up-to-date buffers itself.
int ext4_read_inode_blocks(struct inode *inode, u32 block, unsigned int count, bool wait, struct buffer_head **bhs) {
  unsigned int i, got;
  int err = 0;
  for (got = 0; got < count; got++) {
    struct buffer_head *bh = ext4_getblk(nullptr, inode, block + got, 0);
    if (IS_ERR(bh)) {
      err = (int)PTR_ERR(bh);
      goto fail;
    }
    bhs[got] = bh;
  }
  for (i = 0; i < count; i++) {
    if (!bhs[i] || buffer_uptodate(bhs[i])) continue;
    lock_buffer(bhs[i]);
    // Another task may have finished reading the block while this one waited for the lock, which
    // makes a second read needless.
    if (buffer_uptodate(bhs[i])) {
      unlock_buffer(bhs[i]);
      continue;
    }
    bhs[i]->b_done = end_buffer_read_sync;
    // The completion handler unlocks the buffer and drops one reference. This extra one keeps the
    // caller's own reference intact.
    get_bh(bhs[i]);
    submit_bh(REQ_OP_READ, REQ_META_IO | REQ_PRIO_IO, bhs[i]);
  }
  if (!wait) return 0;
  for (i = 0; i < count; i++) {
    if (!bhs[i]) continue;
    wait_on_buffer(bhs[i]);
    if (!buffer_uptodate(bhs[i])) {
      err = -EIO;
      goto fail;
    }
  }
  return 0;
fail:
  // Only the slots filled so far hold buffers: the rest is whatever the
  // caller's array held, and is cleared without being released.
  for (i = 0; i < count; i++) {
    if (i < got) brelse(bhs[i]);
    bhs[i] = nullptr;
  }
  return err;
}

// ---- iomap -------------------------------------------------------------------------------------------------------

namespace {

// Turns a byte range into whole blocks, rounding outward at both ends. With 4096-byte blocks,
// offset 5000 and length 3000 end at byte 7999, so first and last are both 1 and m_len is 1. The
// length must be positive, because last is taken from the final byte.
int range_to_map(struct inode *inode, loff_t offset, loff_t length, struct ext4_map_request *map) {
  unsigned int bits = inode->i_blkbits;
  u64 first = (u64)offset >> bits;
  if (first > 0xFFFFFFFEull) return -EINVAL;
  u64 last = (u64)(offset + length - 1) >> bits;
  // Block 0xFFFFFFFF is rejected by ext4_map_blocks, so a range running past the last usable block
  // is cut short, while one that starts there fails with -EINVAL.
  if (last > 0xFFFFFFFEull) last = 0xFFFFFFFE;
  *map = {};
  map->m_lblock = (u32)first;
  map->m_len = (u32)(last - first + 1);
  return 0;
}

// Whether an fdatasync would still have to write something for this inode.
bool inode_datasync_dirty(struct inode *inode) {
  journal_t *journal = EXT4_SB(inode->i_sb)->s_journal;
  if (journal) {
    // A committed transaction means nothing is left to write. Otherwise, with fast commit enabled,
    // membership of the fast-commit list decides; without it, the open transaction alone makes the
    // inode dirty.
    if (jbd2_transaction_committed(journal, EXT4_I(inode)->i_fdatasync_tid)) return false;
    if (test_opt2(inode->i_sb, EXT4_MOUNT2_JOURNAL_FAST_COMMIT)) return !list_empty(&EXT4_I(inode)->i_fc.i_fc_link);
    return true;
  }
  // Without a journal: buffers on the private list or data-sync-dirty state.
  return inode_has_buffer_list(inode) || (inode->i_state & ISTATE_DIRTY_DATASYNC);
}

void fill_iomap(struct inode *inode, struct iomap *iomap, const struct ext4_map_request *map, loff_t offset,
                loff_t length) {
  unsigned int bits = inode->i_blkbits;
  iomap->flags = 0;
  // I/O that reaches past the current size counts as dirty too, because the size change has to be
  // made durable along with the data.
  if (inode_datasync_dirty(inode) || offset + length > i_size_read(inode)) iomap->flags |= IOMAP_F_DIRTY;
  if (map->m_flags & EXT4_MAP_NEW) iomap->flags |= IOMAP_F_NEW;
  iomap->bdev = inode->i_sb->s_bdev;
  // The reported range is made of whole blocks, so it may begin before the requested offset and
  // end after the requested length.
  iomap->offset = (loff_t)map->m_lblock << bits;
  iomap->length = (u64)map->m_len << bits;
  // The unwritten test comes first, so a run carrying both flags is reported as unwritten and its
  // old disk contents are not taken for data.
  if (map->m_flags & EXT4_MAP_UNWRITTEN) {
    iomap->type = IOMAP_UNWRITTEN;
    iomap->addr = map->m_pblock << bits;
  } else if (map->m_flags & EXT4_MAP_MAPPED) {
    iomap->type = IOMAP_MAPPED;
    iomap->addr = map->m_pblock << bits;
    if (!inode_has_extents(inode)) iomap->flags |= IOMAP_F_MERGED;
  } else {
    iomap->type = IOMAP_HOLE;
    iomap->addr = IOMAP_NULL_ADDR;
  }
}

// Allocation for a direct write, in chunks of at most 4096 blocks.  Holes of
// indirect-mapped files inside the size are not filled (-ENOTBLK: buffered).
int iomap_alloc(struct inode *inode, struct ext4_map_request *map, unsigned int flags) {
  if (map->m_len > 4096) map->m_len = 4096;
  int credits = ext4_metadata_credits(inode, (int)map->m_len);
  int retries = 0;
  int ret;
  WARN_ON(!(flags & IOMAP_DIRECT));
  do {
    handle_t *handle = __ext4_journal_start_sb(inode->i_sb, __LINE__, 3, credits, 0, 0);
    if (IS_ERR(handle)) return (int)PTR_ERR(handle);
    u32 m_flags;
    // Blocks at or past the size are out of reach of readers until the size grows, so they are
    // allocated directly. Inside the size, extent files get unwritten blocks, which read as zeros
    // until the data has landed. Indirect files cannot mark blocks unwritten, so there the flags
    // stay 0 and the call is a pure lookup.
    if (((loff_t)map->m_lblock << inode->i_blkbits) >= i_size_read(inode))
      m_flags = EXT4_GET_BLOCKS_CREATE;
    else if (inode_has_extents(inode))
      m_flags = EXT4_GET_BLOCKS_CREATE | EXT4_GET_BLOCKS_UNWRIT_EXT | EXT4_GET_BLOCKS_PRE_IO;
    else
      m_flags = 0;
    ret = ext4_map_blocks(handle, inode, map, m_flags);
    if (ret == 0 && m_flags == 0) ret = -ENOTBLK;
    // The handle is closed before a retry is considered, so each attempt runs in its own
    // transaction handle.
    __ext4_journal_stop("ext4_iomap_alloc", __LINE__, handle);
  } while (ret == -ENOSPC && ext4_alloc_retry_allowed(inode->i_sb, &retries));
  return ret;
}

int ext4_iomap_map_begin(struct inode *inode, loff_t offset, loff_t length, unsigned int flags, struct iomap *iomap,
                         struct iomap *) {
  if (inode_has_inline_data(inode)) {
    WARN_ON(1);
    return -ERANGE;
  }
  struct ext4_map_request map;
  int err = range_to_map(inode, offset, length, &map);
  if (err) return err;
  int ret;
  if (flags & IOMAP_WRITE) {
    ret = 0;
    // A write wholly inside the size may hit blocks already written; a lookup then avoids starting
    // a transaction.
    if (offset + length <= i_size_read(inode)) {
      ret = ext4_map_blocks(nullptr, inode, &map, 0);
      if (ret < 0) return ret;
    }
    // A written run is used even if it is shorter than the request. If 3 of 8 blocks are written,
    // the iomap covers those 3 and the iomap core asks again for the remaining 5.
    if (ret <= 0 || !(map.m_flags & EXT4_MAP_MAPPED)) {
      // The lookup may have trimmed m_len and set flags, so the request is rebuilt from the byte
      // range before allocating.
      ret = range_to_map(inode, offset, length, &map);
      if (ret) return ret;
      ret = iomap_alloc(inode, &map, flags);
      if (ret < 0) return ret;
    }
  } else {
    ret = ext4_map_blocks(nullptr, inode, &map, 0);
    if (ret < 0) return ret;
  }
  fill_iomap(inode, iomap, &map, offset, length);
  return 0;
}

// A direct overwrite of blocks already allocated and written: a lookup, no transaction.
int ext4_iomap_begin_overwrite(struct inode *inode, loff_t offset, loff_t length, unsigned int flags,
                               struct iomap *iomap, struct iomap *srcmap) {
  // Clearing the write flag sends the call down the lookup branch, so no block is allocated even
  // if the caller was wrong about the range.
  int ret = ext4_iomap_map_begin(inode, offset, length, flags & ~IOMAP_WRITE, iomap, srcmap);
  WARN_ON_ONCE(!ret && iomap->type != IOMAP_MAPPED);
  return ret;
}

// Uses the same -ENOTBLK as iomap_alloc, the code that sends a direct write to the buffered path.
int ext4_iomap_finish(struct inode *, loff_t, loff_t, s32 written, unsigned int flags, struct iomap *) {
  if ((flags & (IOMAP_WRITE | IOMAP_DIRECT)) && written == 0) return -ENOTBLK;
  return 0;
}

int ext4_iomap_report_begin(struct inode *inode, loff_t offset, loff_t length, unsigned int, struct iomap *iomap,
                            struct iomap *) {
  if (ext4_has_inline_data(inode)) {
    int ret = ext4_inline_data_iomap(inode, iomap);
    // -EAGAIN means the data is no longer inline, and the normal block lookup below takes over. An
    // offset at or past the end of the inline data gives -ENOENT.
    if (ret != -EAGAIN) return !ret && (u64)offset >= iomap->length ? -ENOENT : ret;
  }
  // An indirect map cannot address offsets this large. The zeroed request carries no flags, so
  // fill_iomap reports the range as a hole without a lookup that would fail.
  if (!inode_has_extents(inode) && offset >= EXT4_SB(inode->i_sb)->s_block_mapped_max_bytes) {
    struct ext4_map_request map = {};
    if (range_to_map(inode, offset, length, &map)) return -EINVAL;
    fill_iomap(inode, iomap, &map, offset, length);
    return 0;
  }
  struct ext4_map_request map;
  int err = range_to_map(inode, offset, length, &map);
  if (err) return err;
  int ret = ext4_map_blocks(nullptr, inode, &map, 0);
  if (ret < 0) return ret;
  bool delayed = false;
  // A zero result covers both holes and delayed blocks, so the cache is searched to separate them.
  // For a request at block 10 with delayed blocks 14 to 16, the first call reports a 4-block hole.
  // The next call, at block 14, finds the entry starting there and reports 3 delayed blocks.
  if (ret == 0) {
    struct ext4_extent_status es;
    ext4_es_find_matching(inode, ext4_es_pred_delayed, map.m_lblock, map.m_lblock + map.m_len - 1, &es);
    if (es.es_length) {
      if (es.es_start > map.m_lblock) {
        if (es.es_start - map.m_lblock < map.m_len) map.m_len = es.es_start - map.m_lblock;
      } else {
        map.m_len = es.es_start + es.es_length - map.m_lblock;
        delayed = true;
      }
    }
  }
  fill_iomap(inode, iomap, &map, offset, length);
  // fill_iomap sees no mapped flag and writes a hole with a null address; only the type is
  // changed, since delayed blocks have no disk address yet.
  if (delayed) iomap->type = IOMAP_DELALLOC;
  return 0;
}

}  // namespace

const struct iomap_ops ext4_iomap_ops_alloc = {.iomap_begin = ext4_iomap_map_begin, .iomap_end = ext4_iomap_finish};
const struct iomap_ops ext4_iomap_ops_overwrite = {.iomap_begin = ext4_iomap_begin_overwrite,
                                                   .iomap_end = ext4_iomap_finish};
const struct iomap_ops ext4_iomap_ops_report = {.iomap_begin = ext4_iomap_report_begin, .iomap_end = nullptr};

// The caller gets a bare disk block number that it may read outside the filesystem, so the data
// must be at its final place first. Zero stands for a hole, inline data or a failed journal flush.
unsigned long ext4_map_for_bmap(struct address_space *mapping, unsigned long block) {
  struct inode *inode = mapping->host;
  down_read(&inode->i_rwsem);
  unsigned long result = 0;
  if (inode_has_inline_data(inode)) goto out;
  // Delayed blocks have no disk block until they are written.
  if (mapping_tagged(mapping, PAGECACHE_TAG_DIRTY) && test_opt(inode->i_sb, EXT4_MOUNT_DELALLOC))
    filemap_write_and_wait_range(mapping, 0, LLONG_MAX);
  if (EXT4_SB(inode->i_sb)->s_journal && (EXT4_I(inode)->i_state_bits & EXT4_STATE_JDATA_PENDING)) {
    // Journalled data is home only after a flush of the journal.
    journal_t *journal = EXT4_SB(inode->i_sb)->s_journal;
    EXT4_I(inode)->i_state_bits &= ~EXT4_STATE_JDATA_PENDING;
    // Locking updates waits for running handles and holds off new ones, so the flush can empty the
    // log without new transactions refilling it.
    jbd2_journal_lock_updates(journal);
    int err = jbd2_journal_flush(journal);
    jbd2_journal_unlock_updates(journal);
    if (err) goto out;
  }
  // iomap_bmap asks without the write flag, so the allocating operations only perform a lookup
  // here.
  result = (unsigned long)iomap_bmap(mapping, block, &ext4_iomap_ops_alloc);
out:
  up_read(&inode->i_rwsem);
  return result;
}
