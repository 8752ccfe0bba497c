// The extent half of ext4 block mapping: what the tree maps at a logical
// block, holes cached on lookup, allocating and inserting new extents
// (with bigalloc's implied clusters), and turning unwritten extents into
// written ones and back, also for the ranges a finished write covered.
#include "ext4.h"
#include "mballoc.h"

#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/jbd2.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"

namespace {

// Returned by ext4_ext_next_allocated_lblk when no extent follows. It must be tested before any
// masking or shifting, which would turn it into an ordinary looking block or cluster number.
constexpr u32 NO_BLOCK = 0xFFFFFFFF;



u32 min_u32(u32 a, u32 b) { return a < b ? a : b; }

// Records the handle's transaction for fsync, and for fdatasync unless only
// unwritten extents changed.
void note_sync_transaction(handle_t *handle, struct inode *inode, bool datasync) {
  // Without a valid journal handle, or with one that has no transaction attached, there is no id
  // to wait for and both fields keep their old values.
  if (!ext4_handle_valid(handle) || !handle->h_tx) return;
  struct ext4_incore_inode *ei = EXT4_I(inode);
  ei->i_fsync_tid = handle->h_tx->tx_tid;
  if (datasync) ei->i_fdatasync_tid = handle->h_tx->tx_tid;
}

// Caches the hole around lblk (none of a delayed range's blocks) and gives
// its length from lblk.
u32 cache_hole(struct inode *inode, struct ext4_extent_path *path, u32 lblk) {
  int depth = ext4_ext_path_depth(path);
  struct ext4_disk_extent *ex = path[depth].p_ext;
  u32 start, len;
  // The three cases are an empty tree, a block in front of the extent the path landed on, and a
  // block behind it. The empty tree gives a hole of 0xFFFFFFFF blocks from block 0, so start + len
  // still fits in 32 bits.
  if (!ex) {
    start = 0;
    len = 0xFFFFFFFF;
  } else if (lblk < ex->ee_block) {
    // Here the hole is cached only from lblk on, although it may begin earlier.
    start = lblk;
    len = ex->ee_block - lblk;
  } else {
    // The hole starts right behind the extent, not at lblk. With an extent on blocks 0 to 9, the
    // next one at 50 and lblk 20, start is 10 and len is 40.
    start = ex->ee_block + ext4_ext_get_actual_len(ex);
    u32 next = ext4_ext_next_allocated_lblk(path);
    len = next - start;
  }
  // Computed before the delayed check shortens len, because the caller needs the distance to the
  // next extent in the tree whatever gets cached. In the case above that is 10 + 40 - 20 = 30.
  u32 from_lblk = start + len - lblk;
  struct ext4_extent_status es;
  ext4_es_find_matching(inode, ext4_es_pred_delayed, start, start + len - 1, &es);
  if (es.es_length) {
    // A delayed range covering the start of the hole leaves nothing in front of it to cache. One
    // that starts later only cuts the cached part: a delayed block at 30 leaves 10 to 29 cached as
    // a hole, and 30 is still returned.
    if (es.es_start <= start) return from_lblk;
    if (es.es_start - start < len) len = es.es_start - start;
  }
  ext4_es_insert_extent(inode, start, len, EXT4_ES_NO_PBLK, EXT4_ES_HOLE);
  return from_lblk;
}

// Blocks of one logical cluster stay in one physical cluster: serves the
// request from the cluster already holding ex when they share a cluster.
bool implied_cluster_alloc(struct super_block *sb, struct ext4_map_request *map, struct ext4_disk_extent *ex,
                           struct ext4_extent_path *path) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  u32 ratio = sbi->s_cluster_ratio, bits = sbi->s_cluster_bits;
  // The ratio is a power of two, so the mask gives the position inside the cluster. It is 0 for
  // every block when clusters are single blocks.
  u32 off = map->m_lblock & (ratio - 1);
  u32 cluster = map->m_lblock >> bits;
  u32 ee_block = ex->ee_block;
  unsigned int ee_len = ext4_ext_get_actual_len(ex);
  u64 ee_start = ext4_ext_pblock(ex);
  u32 first_cluster = ee_block >> bits, last_cluster = (ee_block + ee_len - 1) >> bits;
  // Only the clusters at the two ends of the extent matter, since a block outside the extent can
  // share a cluster with it only there.
  if (cluster != first_cluster && cluster != last_cluster) return false;
  // An extent may span several clusters, so for its last one the physical address is taken from
  // its last block. With 16-block clusters, an extent of 4 blocks at logical 32 and physical 1600,
  // and a request for 38, ee_start becomes 1603, is rounded down to 1600, and 6 is added to give
  // 1606.
  if (cluster == last_cluster) ee_start += ee_len - 1;
  map->m_pblock = (ee_start & ~(u64)(ratio - 1)) + off;
  // The grant ends at the cluster boundary, and the next two checks also stop it at the following
  // extent, whether that is ex itself or the one after it. Without them the new extent would
  // overlap mapped blocks.
  map->m_len = min_u32(map->m_len, ratio - off);
  if (map->m_lblock < ee_block) map->m_len = min_u32(map->m_len, ee_block - map->m_lblock);
  if (map->m_lblock > ee_block) {
    u32 next = ext4_ext_next_allocated_lblk(path);
    map->m_len = min_u32(map->m_len, next - map->m_lblock);
  }
  return true;
}

// Cuts [lblk, lblk + *len) to end before the next allocated cluster.
void trim_to_free_range(struct super_block *sb, struct ext4_extent_path *path, u32 lblk, u32 *len) {
  // A range wrapping past the last block ends there, a neighbour or not.
  if ((u64)lblk + *len > 0xFFFFFFFFull) *len = 0xFFFFFFFF - lblk;
  struct ext4_disk_extent *ex = path[ext4_ext_path_depth(path)].p_ext;
  // An empty tree has no neighbour to run into, so only the wrap limit applies.
  if (!ex) return;
  u32 mask = ~(EXT4_SB(sb)->s_cluster_ratio - 1);
  // The neighbour is rounded down to its cluster start because its whole cluster is taken, not
  // just the blocks it maps. If ex lies before lblk, the next extent is used instead.
  u32 b2 = ex->ee_block & mask;
  if (b2 < lblk) {
    b2 = ext4_ext_next_allocated_lblk(path);
    if (b2 == NO_BLOCK) return;
    b2 &= mask;
  }
  // With 16-block clusters, lblk 20, a length of 100 and the next extent at 70, b2 is 64 and the
  // length becomes 44. If b2 equals lblk the length becomes 0, which ext4_ext_map_blocks reports
  // as corruption.
  if ((u64)lblk + *len > b2 && b2 >= lblk) *len = b2 - lblk;
}

// Describes a stretch of blocks as a written extent that lives only in memory. It serves both as
// the argument for zeroing and later as the record of what to put in the status cache.
void zero_range_of(struct ext4_disk_extent *z, u32 lblk, u32 len, u64 pblk) {
  z->ee_block = lblk;
  ext4_ext_store_pblock(z, pblk);
  ext4_ext_set_len(z, len, false);
}

// A write into an unwritten extent: transfer the blocks to a written
// neighbour, zero short remainders, or split.
int convert_to_initialized(handle_t *handle, struct inode *inode, struct ext4_map_request *map,
                           struct ext4_extent_path **ppath, u32 flags) {
  struct super_block *sb = inode->i_sb;
  struct ext4_extent_path *path = *ppath;
  int depth = ext4_ext_path_depth(path);
  struct ext4_disk_extent_header *eh = path[depth].p_hdr;
  struct ext4_disk_extent *ex = path[depth].p_ext;
  u32 ee_block = ex->ee_block;
  unsigned int ee_len = ext4_ext_get_actual_len(ex);
  u64 ee_pblk = ext4_ext_pblock(ex);
  struct ext4_disk_extent zero1 = {}, zero2 = {};
  // End of file in blocks, rounded up, then raised to the end of this write so that a write
  // extending the file counts its own blocks as inside.
  u64 eof = ((u64)EXT4_I(inode)->i_disksize + sb->s_blocksize - 1) >> sb->s_blocksize_bits;
  if (eof < (u64)map->m_lblock + map->m_len) eof = (u64)map->m_lblock + map->m_len;
  int split_flag = EXT4_SPLIT_VALID_SECOND;
  int err = 0;
  struct ext4_disk_extent *grown = nullptr;
  // The write starts at the front of the extent and leaves a rest. If a written extent sits just
  // before it, both logically and physically, the blocks move over without a new tree entry. With
  // 0 to 9 written, 10 to 29 unwritten and a write of 5 blocks at 10, the result is 0 to 14
  // written and 15 to 29 unwritten.
  if (map->m_lblock == ee_block && map->m_len < ee_len && ex > EXT_FIRST_EXTENT(eh)) {
    struct ext4_disk_extent *prev = ex - 1;
    unsigned int pl = ext4_ext_get_actual_len(prev);
    // The length test is a subtraction on the limit's side and strict, so the grown extent stays
    // below the written maximum.
    if (!ext4_ext_is_unwritten(prev) && (u64)prev->ee_block + pl == ee_block && ext4_ext_pblock(prev) + pl == ee_pblk &&
        pl < EXT4_EXT_INIT_MAX_LEN - map->m_len) {
      // Both extents are in the same leaf, so one access call covers the two changes and must come
      // before either of them.
      err = ext4_ext_get_access(handle, inode, path + depth);
      if (err) return err;
      ex->ee_block = ee_block + map->m_len;
      ext4_ext_store_pblock(ex, ee_pblk + map->m_len);
      ext4_ext_set_len(ex, ee_len - map->m_len, true);
      ext4_ext_set_len(prev, pl + map->m_len, false);
      grown = prev;
    }
  } else if ((u64)map->m_lblock + map->m_len == (u64)ee_block + ee_len && map->m_len < ee_len &&
             ex < EXT_LAST_EXTENT(eh)) {
    // The mirror case: the write ends exactly where the extent ends and a written extent follows.
    // With 10 to 29 unwritten, 30 to 39 written and a write of 25 to 29, ex shrinks to 10 to 24
    // and next becomes 25 to 39. Its logical and physical starts move back by the same amount.
    struct ext4_disk_extent *next = ex + 1;
    unsigned int nl = ext4_ext_get_actual_len(next);
    if (!ext4_ext_is_unwritten(next) && map->m_lblock + map->m_len == next->ee_block &&
        ee_pblk + ee_len == ext4_ext_pblock(next) && nl < EXT4_EXT_INIT_MAX_LEN - map->m_len) {
      err = ext4_ext_get_access(handle, inode, path + depth);
      if (err) return err;
      ext4_ext_set_len(ex, ee_len - map->m_len, true);
      next->ee_block -= map->m_len;
      ext4_ext_store_pblock(next, ext4_ext_pblock(next) - map->m_len);
      ext4_ext_set_len(next, nl + map->m_len, false);
      grown = next;
    }
  }
  if (grown) {
    err = __ext4_ext_dirty("ext4_ext_convert_to_initialized", __LINE__, handle, inode, path + depth);
    // The path now points at the extent that holds the written blocks, since ex no longer contains
    // map->m_lblock.
    path[depth].p_ext = grown;
    return err ? err : (int)map->m_len;
  }
  // Blocks from the write's start to the end of the extent, the most this call can report as
  // mapped.
  u32 allocated = ee_len - (map->m_lblock - ee_block);
  // Zeroing turns extra blocks into written ones, so it is allowed only if the whole extent lies
  // inside the file. Otherwise written blocks would appear beyond its end.
  if ((u64)ee_block + ee_len <= eof) split_flag |= EXT4_SPLIT_MAY_ZEROOUT;
  u32 max_zeroout = 0;
  // The limit is kept in KiB and turned into blocks: 128 KiB with 4096-byte blocks is 128 >> 2 =
  // 32. It stays 0 when zeroing is not allowed, which skips all the zeroing below.
  if (split_flag & EXT4_SPLIT_MAY_ZEROOUT)
    max_zeroout = EXT4_SB(sb)->s_extent_max_zeroout_kb >> (sb->s_blocksize_bits - 10);
  struct ext4_map_request split_map = {};
  split_map.m_lblock = map->m_lblock;
  split_map.m_len = map->m_len;
  if (max_zeroout && allocated > map->m_len) {
    // The rest behind the write is short enough to zero. For an extent on 100 to 149, a limit of
    // 32 and a write of 4 blocks at 120, allocated is 30, so 124 to 149 are zeroed and the range
    // to convert grows to 120 to 149.
    if (allocated <= max_zeroout) {
      u32 tail = map->m_lblock + map->m_len;
      zero_range_of(&zero1, tail, allocated - map->m_len, ee_pblk + (tail - ee_block));
      err = ext4_ext_zeroout(inode, &zero1);
      if (err) return err;
      split_map.m_len = allocated;
    }
    // The same for the part in front, judged by the total from the extent's start. A write of 4
    // blocks at 104 in that extent gives 4 + 4 = 8, so 100 to 103 are zeroed and 100 to 107 are
    // converted together. If the tail was zeroed too, the whole extent becomes written without a
    // split.
    if (split_map.m_lblock - ee_block + split_map.m_len < max_zeroout) {
      if (map->m_lblock != ee_block) {
        zero_range_of(&zero2, ee_block, map->m_lblock - ee_block, ee_pblk);
        err = ext4_ext_zeroout(inode, &zero2);
        if (err) return err;
      }
      split_map.m_len += split_map.m_lblock - ee_block;
      split_map.m_lblock = ee_block;
      // The converted range now starts before the write, so the result goes back to the write's
      // own length, counted from map->m_lblock.
      allocated = map->m_len;
    }
  }
  err = ext4_split_extent(handle, inode, ppath, &split_map, split_flag, flags);
  // A positive result is a length for split_map, which may differ from the caller's range, so it
  // is dropped in favour of allocated.
  if (err > 0) err = 0;
  if (err) return err;
  struct ext4_disk_extent *zeroed[2] = {&zero1, &zero2};
  // The status cache learns about the zeroed ranges only after the split has succeeded, or it
  // would call blocks written that the tree still holds as unwritten. A range that was not used
  // has length 0 and is skipped.
  for (struct ext4_disk_extent *z : zeroed) {
    unsigned int zlen = ext4_ext_get_actual_len(z);
    if (!zlen) continue;
    err = ext4_es_insert_extent(inode, z->ee_block, zlen, ext4_ext_pblock(z), EXT4_ES_WRITTEN);
    if (err) return err;
  }
  return (int)allocated;
}

// The written range at the end of a write into unwritten extents.
int convert_unwritten_endio(handle_t *handle, struct inode *inode, struct ext4_map_request *map,
                            struct ext4_extent_path **ppath) {
  struct ext4_extent_path *path = *ppath;
  struct ext4_disk_extent *ex = path[ext4_ext_path_depth(path)].p_ext;
  // An extent that starts elsewhere or runs past the range must be split first, because the mark
  // applies to a whole extent. One shorter than the range is converted as it is, and the caller
  // comes back for the rest.
  if (ex->ee_block != map->m_lblock || ext4_ext_get_actual_len(ex) > map->m_len) {
    int err = ext4_ext_split_for_conversion(handle, inode, map, ppath, EXT4_GET_BLOCKS_CONVERT);
    if (err < 0) return err;
    // The split may have moved entries or added tree blocks, so the path is looked up again before
    // ex is used.
    path = ext4_find_extent(inode, map->m_lblock, ppath, 0);
    if (IS_ERR(path)) return (int)PTR_ERR(path);
    ex = path[ext4_ext_path_depth(path)].p_ext;
    if (!ex) {
      ext4_report_inode_error(inode, "ext4_convert_unwritten_extents_endio", __LINE__, 0, EFSCORRUPTED,
                              "unexpected hole at %lu", (unsigned long)map->m_lblock);
      return -EFSCORRUPTED;
    }
  }
  int depth = ext4_ext_path_depth(path);
  int err = ext4_ext_get_access(handle, inode, path + depth);
  if (err) return err;
  // Storing the same length with the flag cleared is what makes the extent written. It must follow
  // the access call, and it comes before merging because the extent now matches written
  // neighbours.
  ext4_ext_set_len(ex, ext4_ext_get_actual_len(ex), false);
  ext4_ext_merge_around(handle, inode, path, ex);
  // The depth is read again here because the merge has worked on the path since depth was taken.
  return __ext4_ext_dirty("ext4_convert_unwritten_extents_endio", __LINE__, handle, inode,
                          path + ext4_ext_path_depth(path));
}

// A written extent made unwritten (for zeroing ranges).
int convert_initialized_extent(handle_t *handle, struct inode *inode, struct ext4_map_request *map,
                               struct ext4_extent_path **ppath, u32 *allocated) {
  // Unwritten extents have a smaller length limit than written ones, so a longer request is cut to
  // half that limit. The change is made in map, which is how the caller learns that less was done.
  if (map->m_len > EXT4_EXT_UNWRITTEN_MAX_LEN) map->m_len = EXT4_EXT_UNWRITTEN_MAX_LEN / 2;
  struct ext4_extent_path *path = *ppath;
  struct ext4_disk_extent *ex = path[ext4_ext_path_depth(path)].p_ext;
  // As at the end of a write, only a whole extent can change its mark, so the range is cut out
  // first and then looked up again.
  if (ex->ee_block != map->m_lblock || ext4_ext_get_actual_len(ex) > map->m_len) {
    int err = ext4_ext_split_for_conversion(handle, inode, map, ppath, EXT4_GET_BLOCKS_CONVERT_UNWRITTEN);
    if (err < 0) return err;
    path = ext4_find_extent(inode, map->m_lblock, ppath, 0);
    if (IS_ERR(path)) return (int)PTR_ERR(path);
    ex = path[ext4_ext_path_depth(path)].p_ext;
    if (!ex) {
      ext4_report_inode_error(inode, "convert_initialized_extent", __LINE__, 0, EFSCORRUPTED,
                              "unexpected hole at %lu", (unsigned long)map->m_lblock);
      return -EFSCORRUPTED;
    }
  }
  int depth = ext4_ext_path_depth(path);
  int err = ext4_ext_get_access(handle, inode, path + depth);
  if (err) return err;
  ext4_ext_set_len(ex, ext4_ext_get_actual_len(ex), true);
  ext4_ext_merge_around(handle, inode, path, ex);
  err = __ext4_ext_dirty("convert_initialized_extent", __LINE__, handle, inode, path + ext4_ext_path_depth(path));
  if (err) return err;
  note_sync_transaction(handle, inode, true);
  map->m_flags |= EXT4_MAP_UNWRITTEN;
  // The extent may end before the request, or the request before the extent. Both values end up as
  // the smaller one, and the caller returns map->m_len as the result.
  if (*allocated > map->m_len) *allocated = map->m_len;
  map->m_len = *allocated;
  return 0;
}

// Handles a block found inside an unwritten extent, with the flags deciding what happens to it.
// newblock and allocated describe the part from the requested block to the extent's end. The order
// of the tests matters: a finished write passes CREATE, UNWRIT_EXT and CONVERT together, so
// CONVERT has to be tested before UNWRIT_EXT, which would leave the extent as it is.
int handle_unwritten(handle_t *handle, struct inode *inode, struct ext4_map_request *map,
                     struct ext4_extent_path **ppath, u32 flags, u32 allocated, u64 newblock) {
  int ret;
  if (flags & EXT4_GET_BLOCKS_PRE_IO) {
    // Before the I/O the extent is only cut to the range and stays unwritten, so a crash before
    // completion does not expose old disk contents. The later call with CONVERT alone marks it
    // written.
    ret = ext4_ext_split_for_conversion(handle, inode, map, ppath, flags | EXT4_GET_BLOCKS_CONVERT);
    if (ret < 0) return ret;
    if (ret == 0) {
      ext4_report_inode_error(inode, "ext4_ext_handle_unwritten_extents", __LINE__, 0, EFSCORRUPTED,
                              "unexpected ret == 0, m_len = %u", map->m_len);
      return -EFSCORRUPTED;
    }
    map->m_flags |= EXT4_MAP_UNWRITTEN | EXT4_MAP_NEW | EXT4_MAP_MAPPED;
    allocated = (u32)ret;
  } else if (flags & EXT4_GET_BLOCKS_CONVERT) {
    ret = convert_unwritten_endio(handle, inode, map, ppath);
    if (ret < 0) return ret;
    note_sync_transaction(handle, inode, true);
    map->m_flags |= EXT4_MAP_MAPPED;
  } else if (flags & EXT4_GET_BLOCKS_UNWRIT_EXT) {
    // Asking for unwritten blocks where they already exist changes nothing in the tree and just
    // reports them.
    map->m_flags |= EXT4_MAP_UNWRITTEN | EXT4_MAP_MAPPED;
  } else if (!(flags & EXT4_GET_BLOCKS_CREATE)) {
    // Reserved blocks that read as zeroes.
    map->m_flags |= EXT4_MAP_UNWRITTEN;
  } else {
    ret = convert_to_initialized(handle, inode, map, ppath, flags);
    if (ret < 0) return ret;
    note_sync_transaction(handle, inode, true);
    if (ret == 0) {
      ext4_report_inode_error(inode, "ext4_ext_handle_unwritten_extents", __LINE__, 0, EFSCORRUPTED,
                              "unexpected ret == 0, m_len = %u", map->m_len);
      return -EFSCORRUPTED;
    }
    map->m_flags |= EXT4_MAP_NEW | EXT4_MAP_MAPPED;
    allocated = (u32)ret;
  }
  map->m_pblock = newblock;
  // A conversion can cover more than was asked, for instance after zeroing a tail, so the reported
  // length is capped at the request.
  if (allocated > map->m_len) allocated = map->m_len;
  map->m_len = allocated;
  return (int)allocated;
}

}  // namespace

// Looks up map->m_lblock and either reports the mapping, changes its state or allocates blocks for
// it. Returns the number of blocks mapped from there, 0 for a hole when creation was not asked
// for, or a negative error. The length may be shorter than requested, so callers must loop. Every
// exit after a successful lookup goes through out, which frees the path.
int ext4_ext_map_blocks(handle_t *handle, struct inode *inode, struct ext4_map_request *map, u32 flags) {
  struct super_block *sb = inode->i_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct ext4_extent_path *path = ext4_find_extent(inode, map->m_lblock, nullptr, 0);
  if (IS_ERR(path)) return (int)PTR_ERR(path);
  int depth = ext4_ext_path_depth(path);
  int result = 0;
  u32 ratio = sbi->s_cluster_ratio;
  u32 offset = map->m_lblock & (ratio - 1);
  u64 newblock = 0;
  u32 granted = 0, len = 0;
  struct ext4_alloc_request ar = {};
  struct ext4_disk_extent newex = {}, right = {};
  struct ext4_disk_extent *ex = path[depth].p_ext;
  // An empty root at depth 0 is just a file without extents, but a deeper tree that leads to a
  // leaf without an entry is damaged.
  if (depth > 0 && !ex) {
    ext4_report_inode_error(inode, "ext4_ext_map_blocks", __LINE__, 0, EFSCORRUPTED,
                            "bad extent address lblock: %lu, depth: %d pblock %lld", (unsigned long)map->m_lblock,
                            depth, (long long)path[depth].p_node_block);
    result = -EFSCORRUPTED;
    goto out;
  }
  if (ex) {
    u32 ee_block = ex->ee_block;
    unsigned int ee_len = ext4_ext_get_actual_len(ex);
    if (map->m_lblock >= ee_block && (u64)map->m_lblock < (u64)ee_block + ee_len) {
      // Taken before any conversion, which may split or merge the extent but leaves the blocks
      // where they are. For an extent of 10 blocks at logical 100 and physical 5000, block 103
      // gives 5003 with 7 blocks left.
      u64 pblk = ext4_ext_pblock(ex) + (map->m_lblock - ee_block);
      u32 allocated = ee_len - (map->m_lblock - ee_block);
      if (!ext4_ext_is_unwritten(ex)) {
        if (flags & EXT4_GET_BLOCKS_CONVERT_UNWRITTEN) {
          result = convert_initialized_extent(handle, inode, map, &path, &allocated);
          if (!result) {
            map->m_pblock = pblk;
            result = (int)map->m_len;
          }
          goto out;
        }
        map->m_flags |= EXT4_MAP_MAPPED;
        map->m_pblock = pblk;
        if (map->m_len > allocated) map->m_len = allocated;
        result = (int)map->m_len;
        goto out;
      }
      result = handle_unwritten(handle, inode, map, &path, flags, allocated, pblk);
      goto out;
    }
  }
  if (!(flags & EXT4_GET_BLOCKS_CREATE)) {
    // The caller gets the hole's length in map->m_len, so it can step over the whole hole at once.
    u32 hole = cache_hole(inode, path, map->m_lblock);
    map->m_pblock = 0;
    if (map->m_len > hole) map->m_len = hole;
    result = 0;
    goto out;
  }

  // Allocation.
  if (offset && ex && implied_cluster_alloc(sb, map, ex, path)) {
    len = map->m_len;
    // newblock is the start of the cluster on both the shared and the allocated path, and
    // got_blocks adds the offset back.
    newblock = map->m_pblock - offset;
    goto got_blocks;
  }
  // The searches start at the block itself and replace it with the nearest mapped neighbour on
  // each side, whose positions go to the allocator in the request.
  ar.ar_lleft = map->m_lblock;
  result = ext4_ext_search_left(inode, path, &ar.ar_lleft, &ar.ar_pleft);
  if (result) goto out;
  ar.ar_lright = map->m_lblock;
  result = ext4_ext_search_right(inode, path, &ar.ar_lright, &ar.ar_pright, &right);
  if (result < 0) goto out;
  // The extent to the right may begin in this same cluster even when the one on the left does not
  // reach it. A result of 1 says that right was filled in, and it must be cleared so that it is
  // not returned as a block count.
  if (ratio > 1 && result == 1 && implied_cluster_alloc(sb, map, &right, path)) {
    result = 0;
    len = map->m_len;
    newblock = map->m_pblock - offset;
    goto got_blocks;
  }
  result = 0;
  {
    // The on-disk length field also carries the unwritten mark, so the limit depends on the kind
    // of extent being created.
    u32 cap = (flags & EXT4_GET_BLOCKS_UNWRIT_EXT) ? EXT4_EXT_UNWRITTEN_MAX_LEN : EXT4_EXT_INIT_MAX_LEN;
    if (map->m_len > cap) map->m_len = cap;
  }
  len = map->m_len;
  trim_to_free_range(sb, path, map->m_lblock, &len);
  if (len == 0) {
    result = -EFSCORRUPTED;
    ext4_report_inode_error(inode, "ext4_ext_map_blocks", __LINE__, 0, EFSCORRUPTED,
                            "no free range at lblock %lu", (unsigned long)map->m_lblock);
    goto out;
  }
  ar.ar_inode = inode;
  // The allocator works in whole clusters, so goal and logical start are moved back to the cluster
  // boundary.
  ar.ar_goal = ext4_ext_goal_block(inode, path, map->m_lblock) - offset;
  ar.ar_lblk = map->m_lblock - offset;
  // Rounded up to clusters, counting the unused blocks in front. With 16-block clusters, an offset
  // of 6 and a length of 20, (6 + 20 + 15) >> 4 asks for 2 clusters.
  ar.ar_len = (offset + len + ratio - 1) >> sbi->s_cluster_bits;
  if (S_ISREG(inode->i_mode)) ar.ar_flags |= EXT4_ALLOC_DATA;
  if (flags & EXT4_GET_BLOCKS_NO_NORMALIZE) ar.ar_flags |= EXT4_ALLOC_NO_PREALLOC;
  if (flags & EXT4_GET_BLOCKS_DELALLOC_RESERVE) ar.ar_flags |= EXT4_ALLOC_DELALLOC_RESERVED;
  if (flags & EXT4_GET_BLOCKS_METADATA_NOFAIL) ar.ar_flags |= EXT4_ALLOC_USE_RESERVED;
  {
    int err = 0;
    newblock = ext4_mb_allocate_blocks(handle, &ar, &err);
    if (!newblock) {
      result = err ? err : -ENOSPC;
      goto out;
    }
  }
  // The allocator updates ar_len and may grant less than was asked. In the example above a single
  // cluster leaves 16 - 6 = 10 usable blocks, so len drops from 20 to 10.
  granted = ar.ar_len;
  {
    u32 usable = granted * ratio - offset;
    if (usable < len) len = usable;
  }
got_blocks:
  newex.ee_block = map->m_lblock;
  ext4_ext_store_pblock(&newex, newblock + offset);
  ext4_ext_set_len(&newex, len, flags & EXT4_GET_BLOCKS_UNWRIT_EXT);
  if (flags & EXT4_GET_BLOCKS_UNWRIT_EXT) map->m_flags |= EXT4_MAP_UNWRITTEN;
  result = ext4_ext_insert_extent(handle, inode, &path, &newex, flags);
  if (result) {
    // Only blocks allocated by this call are given back, in whole clusters from the cluster's
    // start. For delayed allocations the quota is left alone.
    if (granted) {
      ext4_discard_preallocations(inode, 0);
      u32 fb = (flags & EXT4_GET_BLOCKS_DELALLOC_RESERVE) ? EXT4_FREE_NO_QUOTA_UPDATE : 0;
      ext4_free_blocks(handle, inode, nullptr, newblock, (unsigned long)granted * ratio, fb);
    }
    goto out;
  }
  // Delayed blocks consume their reservations; an allocation made without
  // them over delayed blocks (preallocation) gives those reservations back.
  if (granted && test_opt(sb, EXT4_MOUNT_DELALLOC)) {
    if (flags & EXT4_GET_BLOCKS_DELALLOC_RESERVE) {
      ext4_da_update_reserve_space(inode, (int)granted, 1);
    } else {
      // The count runs over the whole clusters granted, from the first one's start, since
      // reservations are held per cluster and not per block.
      unsigned int reserved =
          ext4_es_count_delayed_clusters(inode, map->m_lblock & ~(ratio - 1), granted * ratio);
      if (reserved) ext4_da_release_space(inode, (int)reserved);
    }
  }
  note_sync_transaction(handle, inode, !(flags & EXT4_GET_BLOCKS_UNWRIT_EXT));
  map->m_flags |= EXT4_MAP_NEW | EXT4_MAP_MAPPED;
  map->m_pblock = newblock + offset;
  map->m_len = len;
  result = (int)len;
out:
  ext4_ext_path_free(path);
  return result;
}

// ---- conversion after writes ----------------------------------------------------------------------------

int ext4_convert_unwritten_extents(handle_t *handle, struct inode *inode, loff_t offset, loff_t len) {
  unsigned int bits = inode->i_blkbits;
  u32 lblk = (u32)(offset >> bits);
  // The end is rounded up so that a partly covered last block is included. With 4096-byte blocks,
  // offset 1000 and length 8000 give blocks 0 to 2, so remaining is 3.
  u32 end = (u32)(((u64)offset + (u64)len + (1u << bits) - 1) >> bits);
  u32 remaining = end - lblk;
  int credits = 0;
  // A caller that brings its own handle keeps it for the whole range. Without one, each round
  // starts and stops a handle of its own, so credits also tells the loop who owns the handle.
  if (!handle) credits = ext4_metadata_credits(inode, (int)remaining);
  int ret = 0, ret2 = 0;
  while (remaining) {
    if (credits) {
      handle = ext4_start_journal_handle(inode->i_sb, 3, credits);
      if (IS_ERR(handle)) return (int)PTR_ERR(handle);
    }
    struct ext4_map_request map = {};
    map.m_lblock = lblk;
    map.m_len = remaining;
    // One call may cover less than remaining, because a mapping ends with its extent. The loop
    // moves on by the returned count, and a count of 0 ends it, as it would otherwise never
    // finish.
    ret = ext4_map_blocks(handle, inode, &map, EXT4_GET_BLOCKS_CREATE | EXT4_GET_BLOCKS_UNWRIT_EXT |
                                                   EXT4_GET_BLOCKS_CONVERT);
    if (ret <= 0)
      ext4_report_warning(inode->i_sb, "ext4_convert_unwritten_extents", __LINE__,
                          "inode #%lu: block %u: len %u: ext4_ext_map_blocks returned %d", inode->i_ino, map.m_lblock,
                          map.m_len, ret);
    ret2 = ext4_journal_mark_inode_dirty(handle, inode, "ext4_convert_unwritten_extents", __LINE__);
    // The handle is stopped even when the mapping failed, and before the loop is left. An earlier
    // error from marking the inode takes precedence over one from stopping.
    if (credits) {
      int ret3 = ext4_stop_journal_handle(handle);
      if (!ret2) ret2 = ret3;
      handle = nullptr;
    }
    if (ret <= 0 || ret2) break;
    lblk += (u32)ret;
    remaining -= (u32)ret;
  }
  // A failed or empty mapping result wins. Otherwise ret is a positive block count, which is not
  // passed on, and the caller gets 0 or the error in ret2. An empty range returns 0.
  return ret <= 0 ? ret : ret2;
}

// Tells whether any extent has a block in logical cluster lclu: 1 if so, 0 if not, or a negative
// error. The lookup uses the cluster's first block, so an extent that starts later in the cluster
// has to be checked for separately.
int ext4_clu_mapped(struct inode *inode, u32 lclu) {
  struct ext4_fs_info *sbi = EXT4_SB(inode->i_sb);
  u32 bits = sbi->s_cluster_bits;
  struct ext4_extent_path *path = ext4_find_extent(inode, lclu << bits, nullptr, 0);
  if (IS_ERR(path)) return (int)PTR_ERR(path);
  int depth = ext4_ext_path_depth(path);
  int mapped = 0;
  struct ext4_disk_extent *ex = path[depth].p_ext;
  if (depth > 0 && !ex) {
    ext4_report_inode_error(inode, "ext4_clu_mapped", __LINE__, 0, EFSCORRUPTED,
                            "bad extent address - lblock: %lu, depth: %d, pblock: %lld", (unsigned long)(lclu << bits),
                            depth, (long long)path[depth].p_node_block);
    mapped = -EFSCORRUPTED;
  } else if (ex) {
    u32 first = ex->ee_block >> bits;
    u32 last = (ex->ee_block + ext4_ext_get_actual_len(ex) - 1) >> bits;
    // If the extent found starts in a later cluster, nothing in front of it is mapped and the
    // answer stays 0.
    if (lclu >= first) {
      if (lclu <= last) {
        mapped = 1;
      } else {
        // The extent found ends before this cluster, but the next one may begin inside it. With
        // 16-block clusters, extents at 0 to 9 and from 40 on, and lclu 2, the lookup of block 32
        // lands on the first extent, and 40 >> 4 = 2 shows that the cluster is in use.
        u32 next = ext4_ext_next_allocated_lblk(path);
        if (next != NO_BLOCK && lclu == next >> bits) mapped = 1;
      }
    }
  }
  ext4_ext_path_free(path);
  return mapped;
}
