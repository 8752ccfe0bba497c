// ext4 buffered writes: the write_begin / write_end pairs of the three data
// modes (delayed allocation, plain ordered or write-back, journalled data),
// the reservation of one cluster per delayed block, the zeroing of partial
// blocks for truncation and hole punching, and the remaining page operations.
#include "ext4.h"
#include "inline.h"
#include "mballoc.h"

#include "nolvo/buffer_head.h"
#include "nolvo/err.h"
#include "nolvo/file.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/highmem.h"
#include "nolvo/jbd2.h"
#include "nolvo/kernel.h"
#include "nolvo/mm.h"
#include "nolvo/page-flags.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sched.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/writeback.h"
#include "nolvo/migrate.h"
#include "nolvo/libfs.h"

namespace {

// write_begin's private value for write_end.
constexpr uintptr_t DA_WRITE = 0, FALL_BACK_NODELALLOC = 1;
// The journal handle type of page writes.
constexpr int HANDLE_WRITE_PAGE = 2;

// Pages whose dirty data lives in the journal carry the page cache's checked flag.
bool page_checked(struct page *page) { return test_bit(PG_owner_priv_1, &page->flags); }
// Set when a journalled page is dirtied through ext4_journalled_set_page_dirty. While it stays
// set, ext4_releasepage refuses to give up the page's buffers.
void set_page_checked(struct page *page) { set_bit(PG_owner_priv_1, &page->flags); }
void clear_page_checked(struct page *page) { clear_bit(PG_owner_priv_1, &page->flags); }

// The block number a delayed buffer points at until write-back allocates it.
u64 delayed_placeholder(struct super_block *sb) {
  // Valid blocks are numbered below the block count, so the placeholder must lie at or above that
  // count. The usual value does so unless the count exceeds it, and then the all-ones number is
  // used.
  return ext4_blocks_count(sb) > 0xFFFFFFFFFFFF0000ull ? ~0ull : 0xFFFFFFFFFFFF0000ull;
}

// Mapped keeps the buffer code from treating the buffer as a hole, delayed says that no disk block
// stands behind the number yet, and new makes __block_write_begin zero the parts of the block that
// the write does not cover instead of reading them from disk.
void map_delayed_buffer(struct inode *inode, struct buffer_head *bh) {
  bh->b_device = inode->i_sb->s_bdev;
  bh->b_blocknr = delayed_placeholder(inode->i_sb);
  bh->b_state |= BH_MAPPED | BH_NEW | BH_DELAYED;
}

// With a null handle and no flags this is a pure lookup: it allocates nothing. A positive result
// is the count of mapped blocks, and da_map_blocks takes zero as a hole.
int lookup_mapper(struct inode *inode, struct ext4_map_request *map) {
  if (EXT4_I(inode)->i_flags & EXT4_EXTENTS_FL) return ext4_ext_map_blocks(nullptr, inode, map, 0);
  return ext4_ind_map_blocks(nullptr, inode, map, 0);
}

// Claims the cluster from the filesystem-wide counter first, so a full filesystem leaves the
// inode's count untouched. Despite its name, i_reserved_data_blocks counts clusters.
// ext4_da_release_space undoes both steps.
int reserve_one_cluster(struct inode *inode) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  if (ext4_claim_clusters(EXT4_SB(inode->i_sb), 1, 0)) return -ENOSPC;
  spin_lock(&ei->i_block_reservation_lock);
  ei->i_reserved_data_blocks++;
  spin_unlock(&ei->i_block_reservation_lock);
  return 0;
}

// Records block `lblk` as delayed, reserving its cluster unless the cluster
// is already accounted for (bigalloc).  Called with i_data_sem shared.
int insert_delayed_block(struct inode *inode, u32 lblk) {
  struct ext4_fs_info *sbi = EXT4_SB(inode->i_sb);
  bool allocated = false;
  // With one block per cluster no neighbour can share the reservation, so every new delayed block
  // pays for its own, and gives it back if the status cache cannot record it.
  if (sbi->s_cluster_ratio == 1) {
    int err = reserve_one_cluster(inode);
    if (err) return err;
    err = ext4_es_add_delayed_block(inode, lblk, false);
    if (err) ext4_da_release_space(inode, 1);
    return err;
  }
  // Only a reservation made in this call may be undone on failure; one that belongs to a
  // neighbouring delayed block must stay.
  bool reserved = false;
  // A cluster that already holds a delayed block has been paid for. With 16 blocks per cluster,
  // blocks 32 to 47 form cluster 2: if block 35 is delayed, adding block 40 reserves nothing and
  // is recorded with allocated false.
  if (!ext4_es_cluster_has_match(inode, ext4_es_pred_delayed_only, lblk)) {
    if (ext4_es_cluster_has_match(inode, ext4_es_is_mapped, lblk)) {
      allocated = true;
    } else {
      // The status cache may simply not know about the cluster, so the block map is asked before
      // space is claimed. A cluster that is already on disk needs no reservation, and `allocated`
      // passes that fact on to the cache.
      int r = ext4_clu_mapped(inode, lblk >> sbi->s_cluster_bits);
      if (r < 0) return r;
      if (r > 0) {
        allocated = true;
      } else {
        int err = reserve_one_cluster(inode);
        if (err) return err;
        reserved = true;
      }
    }
  }
  int err = ext4_es_add_delayed_block(inode, lblk, allocated);
  // A block the cache could not record holds no reservation.
  if (err && reserved) ext4_da_release_space(inode, 1);
  return err;
}

// 0 with the buffer delayed, the number of mapped blocks, or an error.
int da_map_blocks(struct inode *inode, struct ext4_map_request *map, struct buffer_head *bh) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  struct ext4_extent_status es;
  int ret;
  // The cached status is tried first, which spares the walk through the block map. A cached hole
  // goes straight to the reservation, with i_data_sem taken here because the shared tail releases
  // it.
  if (ext4_es_lookup_cached(inode, map->m_lblock, nullptr, &es)) {
    if (ext4_es_is_hole(&es)) {
      down_read(&ei->i_data_sem);
      goto add_delayed;
    }
    // This block was reserved by an earlier write, so only the buffer is set up again. Reserving
    // once more would count the same block twice.
    if (ext4_es_is_delayed(&es) && !ext4_es_is_unwritten(&es)) {
      map_delayed_buffer(inode, bh);
      return 0;
    }
    // The answer is clipped to what remains of the cached extent. For an extent of 10 blocks
    // starting at 100 and a request at 107, `past` is 3, and the physical block is the extent's
    // first one plus 7.
    u32 past = es.es_start + es.es_length - map->m_lblock;
    if (past < map->m_len) map->m_len = past;
    map->m_pblock = ext4_es_pblock(&es) + (map->m_lblock - es.es_start);
    map->m_flags = ext4_es_is_written(&es) ? EXT4_MAP_MAPPED : EXT4_MAP_UNWRITTEN;
    return (int)map->m_len;
  }
  down_read(&ei->i_data_sem);
  // An inode with inline data has no block map to search: its blocks count as holes and become
  // delayed.
  ret = (ei->i_flags & EXT4_INLINE_DATA_FL) ? 0 : lookup_mapper(inode, map);
  if (ret < 0) {
    up_read(&ei->i_data_sem);
    return ret;
  }
  if (ret > 0) {
    if ((u32)ret != map->m_len)
      ext4_report_warning(inode->i_sb, "ext4_da_map_blocks", __LINE__,
                          "ES len assertion failed for inode %lu: retval %d != map->m_len %d", inode->i_ino, ret,
                          (int)map->m_len);
    unsigned int status = (map->m_flags & EXT4_MAP_UNWRITTEN) ? EXT4_ES_UNWRITTEN : EXT4_ES_WRITTEN;
    // Caching the result lets the next write to this range skip the lookup. If the insertion
    // fails, its error replaces the block count and the caller sees a failed mapping.
    int err = ext4_es_insert_extent(inode, map->m_lblock, map->m_len, map->m_pblock, status);
    if (err) ret = err;
    up_read(&ei->i_data_sem);
    return ret;
  }
// Both ways to this label hold i_data_sem shared. The buffer is marked delayed only after the
// reservation succeeded, so a failure leaves it unmapped.
add_delayed:
  ret = insert_delayed_block(inode, map->m_lblock);
  up_read(&ei->i_data_sem);
  if (ret) return ret;
  map_delayed_buffer(inode, bh);
  return 0;
}

bool inode_has_inline_data(struct inode *inode) { return EXT4_I(inode)->i_flags & EXT4_INLINE_DATA_FL; }

// Buffers of the block size, made before any handle is started.
void ensure_buffers(struct inode *inode, struct page *page) {
  if (!page_has_buffers(page)) create_empty_buffers(page, inode->i_sb->s_blocksize, 0);
}

}  // namespace

// Must run before the buffer's contents change, since the journal may need the old contents for a
// transaction that is still committing. An unmapped buffer has no block to journal and is passed
// over.
int ext4_journal_access_fn(handle_t *handle, struct buffer_head *bh) {
  if (!buffer_mapped(bh)) return 0;
  int dirty = buffer_dirty(bh);
  // A buffer dirtied outside the journal is brought under it.
  if (dirty) clear_buffer_dirty(bh);
  int ret = __ext4_journal_get_write_access("do_journal_get_write_access", __LINE__, handle, bh);
  if (!ret && dirty) ret = __ext4_handle_dirty_metadata("do_journal_get_write_access", __LINE__, handle, nullptr, bh);
  return ret;
}

// Walks the page's circular buffer list and calls fn on those that overlap [from, to), stopping at
// the first error with the later buffers untouched. With 1024-byte blocks and the range 1500 to
// 3000, fn gets the second and third buffers. The others are only checked, and one that is not up
// to date sets *partial, if the caller passed it.
int ext4_for_each_page_buffer(handle_t *handle, struct buffer_head *head, unsigned int from, unsigned int to,
                              int *partial, int (*fn)(handle_t *handle, struct buffer_head *bh)) {
  struct buffer_head *bh = head;
  unsigned int start = 0;
  do {
    struct buffer_head *next = bh->b_page_next;
    unsigned int end = start + bh->b_size;
    if (end <= from || start >= to) {
      if (partial && !buffer_uptodate(bh)) *partial = 1;
    } else {
      int err = fn(handle, bh);
      if (err) return err;
    }
    start = end;
    bh = next;
  } while (bh != head);
  return 0;
}

namespace {

int journal_access_fn(handle_t *handle, struct buffer_head *bh) { return ext4_journal_access_fn(handle, bh); }

// Calls fn on every buffer of the page overlapping [from, to), up to the first error.
template <typename Fn>
int walk_page_buffers(struct page *page, unsigned int from, unsigned int to, Fn fn) {
  struct buffer_head *head = page_buffers(page), *bh = head;
  unsigned int start = 0;
  do {
    struct buffer_head *next = bh->b_page_next;
    unsigned int end = start + bh->b_size;
    if (end > from && start < to) {
      int err = fn(bh, start, end);
      if (err) return err;
    }
    start = end;
    bh = next;
  } while (bh != head);
  return 0;
}

}  // namespace

// The copy has filled the buffer, so it is marked up to date before it is handed to the journal as
// part of the running transaction. ext4_journal_access_fn must have obtained write access for it
// earlier, in write_begin.
int ext4_write_end_fn(handle_t *handle, struct inode *inode, struct buffer_head *bh) {
  if (!buffer_mapped(bh)) return 0;
  set_buffer_uptodate(bh);
  int ret = __ext4_handle_dirty_metadata("write_end_fn", __LINE__, handle, inode, bh);
  return ret;
}

namespace {

int write_end_fn(handle_t *handle, struct inode *inode, struct buffer_head *bh) {
  return ext4_write_end_fn(handle, inode, bh);
}

// The journalled write end's buffer step; the page is locked in its file's mapping.
int write_end_buffer_fn(handle_t *handle, struct buffer_head *bh) {
  return ext4_write_end_fn(handle, bh->b_host_page->mapping->host, bh);
}

// Freshly allocated blocks in the range that the copy did not fill would expose old disk contents,
// so they are zeroed and journalled. On an up-to-date page the memory is already valid, and just
// the new flag is dropped. The zeroing is cut to the overlap: for 1024-byte blocks and the range
// 1500 to 4096, the second buffer is zeroed from 1500 to 2048.
void journalled_zero_new_buffers(handle_t *handle, struct inode *inode, struct page *page, unsigned int from,
                                 unsigned int to) {
  walk_page_buffers(page, from, to, [&](struct buffer_head *bh, unsigned int start, unsigned int end) {
    if (buffer_new(bh)) {
      if (!PageUptodate(page)) {
        zero_page_segments(page, max(from, start), min(to, end));
        write_end_fn(handle, inode, bh);
      }
      clear_buffer_new(bh);
    }
    return 0;
  });
}

// Raises the VFS size and the on-disk size to the end of the copy.
bool update_sizes(struct inode *inode, loff_t end) {
  // Reports whether either size moved, which tells the write end that the inode must be
  // journalled.
  bool changed = false;
  if (end > inode->i_size) {
    i_size_write(inode, end);
    changed = true;
  }
  struct ext4_incore_inode *ei = EXT4_I(inode);
  // The unlocked test spares overwrites the semaphore. It is repeated under the lock because
  // another task may have raised the on-disk size in between, and it must not be moved back.
  if (end > ei->i_disksize) {
    down_write(&ei->i_data_sem);
    if (end > ei->i_disksize) ei->i_disksize = end;
    up_write(&ei->i_data_sem);
    changed = true;
  }
  return changed;
}

// Called after the handle is stopped, once the sizes are final. If the requested end still lies
// past the file size, blocks set up for the missing part are cut off. With size 4096, a write of
// 4096 bytes at 4096 that copies 1000 leaves the size at 5096, below the requested end of 8192, so
// truncation runs. An inode without links keeps its place on the orphan list, as it still has to
// be deleted.
void after_failed_write(struct inode *inode, loff_t pos, unsigned int len) {
  if (pos + len > inode->i_size) {
    ext4_truncate_failed_write(inode);
    if (inode->i_nlink) ext4_orphan_del(nullptr, inode);
  }
}

// The end of a write into an inode's inline area: the bytes taken, or an
// error after the page has been unlocked and released.
int inline_write_end(struct inode *inode, loff_t pos, unsigned int len, unsigned int copied, struct page *page) {
  // On success the page stays locked and referenced, and the caller drops both after raising the
  // sizes.
  int n = ext4_write_inline_data_end(inode, pos, len, copied, page);
  if (n < 0) {
    unlock_page(page);
    put_page(page);
  }
  return n;
}

}  // namespace

bool ext4_inode_journals_data(struct inode *inode) {
  return ext4_inode_data_journal_mode(inode) == EXT4_INODE_JOURNAL_DATA_MODE;
}

// Decides whether ext4_write_begin allocates blocks as unwritten, so that a read before the data
// reaches the disk finds zeroes rather than old contents. It needs extents, because the indirect
// block map has no way to mark a block unwritten.
bool ext4_writes_to_unwritten(struct inode *inode) {
  return test_opt(inode->i_sb, EXT4_MOUNT_DIOREAD_NOLOCK) && S_ISREG(inode->i_mode) &&
         (EXT4_I(inode)->i_flags & EXT4_EXTENTS_FL) && !ext4_inode_journals_data(inode) &&
         test_opt(inode->i_sb, EXT4_MOUNT_DELALLOC);
}

// Compares free clusters with reserved ones in two stages. With 100 dirty clusters, write-back is
// started once fewer than 200 are free, and delayed allocation is given up below 150. Both
// counters are read once at the top, so the write-back started here does not change this call's
// answer.
bool ext4_delalloc_should_stop(struct super_block *sb) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  s64 free = sbi->s_free_clusters_counter, dirty = sbi->s_dirty_clusters_counter;
  if (dirty && free < 2 * dirty) try_to_writeback_inodes_sb(sb, WB_REASON_FS_FREE_SPACE);
  return 2 * free < 3 * dirty || free < dirty;
}

// Extents can describe the whole chunk as one piece, while an indirect file is charged as if every
// block stood alone: for 8 blocks the last argument is 1 or 8.
int ext4_chunk_credits(struct inode *inode, int nr_blocks) {
  return ext4_meta_credits(inode, nr_blocks, (EXT4_I(inode)->i_flags & EXT4_EXTENTS_FL) ? 1 : nr_blocks);
}

// Assumes the worst case, with each block of the page mapped separately: 4 blocks for 1 KiB blocks
// in a 4 KiB page. Data journalling adds that count again, because the data blocks themselves go
// into the transaction.
int ext4_page_write_credits(struct inode *inode) {
  journal_t *journal = EXT4_SB(inode->i_sb)->s_journal;
  int per = journal ? jbd2_journal_blocks_per_page(inode) : 0;
  int ret = ext4_meta_credits(inode, per, per);
  if (ext4_inode_journals_data(inode)) ret += per;
  return ret;
}

// Gives the inode the record through which jbd2 tracks its ordered data. Repeated calls are
// harmless, and without a journal there is nothing to attach. ext4_block_zero_range_in_page
// registers its range only if this record exists.
int ext4_attach_journal_inode(struct inode *inode) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  journal_t *journal = EXT4_SB(inode->i_sb)->s_journal;
  if (!journal || ei->jinode) return 0;
  struct jbd2_inode *jinode = jbd2_alloc_inode(GFP_KERNEL);
  if (!jinode) return -ENOMEM;
  // The allocation may sleep: another task may have attached one meanwhile.
  if (ei->jinode) {
    jbd2_free_inode(jinode);
    return 0;
  }
  jbd2_journal_init_jbd_inode(jinode, inode);
  ei->jinode = jinode;
  return 0;
}

// ---- reservation accounting ------------------------------------------------------------------------------------

void ext4_da_release_space(struct inode *inode, int to_free) {
  if (!to_free) return;
  struct ext4_incore_inode *ei = EXT4_I(inode);
  struct ext4_fs_info *sbi = EXT4_SB(inode->i_sb);
  spin_lock(&ei->i_block_reservation_lock);
  // The counter is unsigned and would wrap if more were taken than is held. With 3 clusters
  // reserved and 5 to free, 3 are released, and the same clamped number is taken off the
  // filesystem counter so that both stay in step.
  if ((u32)to_free > ei->i_reserved_data_blocks) {
    ext4_report_warning(inode->i_sb, "ext4_da_release_space", __LINE__,
                        "ext4_da_release_space: ino %lu, to_free %d with only %d reserved data blocks", inode->i_ino,
                        to_free, (int)ei->i_reserved_data_blocks);
    to_free = (int)ei->i_reserved_data_blocks;
  }
  ei->i_reserved_data_blocks -= (u32)to_free;
  sbi->s_dirty_clusters_counter -= to_free;
  spin_unlock(&ei->i_block_reservation_lock);
}

// Consumes reservations for clusters that have now been allocated, where ext4_da_release_space
// hands back ones that were not needed. Both counters drop together under the inode's reservation
// lock, and `used` is limited to what is held.
void ext4_da_update_reserve_space(struct inode *inode, int used, int quota_claim) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  struct ext4_fs_info *sbi = EXT4_SB(inode->i_sb);
  spin_lock(&ei->i_block_reservation_lock);
  if ((u32)used > ei->i_reserved_data_blocks) {
    ext4_report_warning(inode->i_sb, "ext4_da_update_reserve_space", __LINE__,
                        "%s: ino %lu, used %d with only %d reserved data blocks", "ext4_da_update_reserve_space",
                        inode->i_ino, used, (int)ei->i_reserved_data_blocks);
    used = (int)ei->i_reserved_data_blocks;
  }
  ei->i_reserved_data_blocks -= (u32)used;
  sbi->s_dirty_clusters_counter -= used;
  bool none_left = ei->i_reserved_data_blocks == 0;
  spin_unlock(&ei->i_block_reservation_lock);
  if (quota_claim && used) {
    // Converts clusters to bytes: with 16 blocks of 4096 bytes per cluster, the shift is 4 + 12,
    // so 2 clusters add 131072 bytes to the inode.
    inode_add_bytes(inode, (loff_t)used << (sbi->s_cluster_bits + inode->i_blkbits));
    mark_inode_dirty_sync(inode);
  }
  // With no reservation left and no writer holding the file open, preallocated space is unlikely
  // to be used soon and goes back. The test result is taken under the lock, but the discard runs
  // after the spinlock has been released.
  if (none_left && !atomic_read(&inode->i_writecount)) ext4_discard_preallocations(inode, 0);
}

// Starts write-back, which turns the reservations into real blocks, and does not wait for it to
// finish. Without reservations there is nothing to allocate, so the flush is skipped.
int ext4_flush_delalloc_pages(struct inode *inode) {
  if (!EXT4_I(inode)->i_reserved_data_blocks) return 0;
  return filemap_flush(inode->i_mapping);
}

// ---- block getters ---------------------------------------------------------------------------------------------

int ext4_da_prepare_block(struct inode *inode, u64 iblock, struct buffer_head *bh, int create) {
  // This is the block getter that ext4_da_write_begin hands to __block_write_begin, which asks for
  // one block at a time and with create set.
  if (!create || bh->b_size != inode->i_sb->s_blocksize) {
    WARN_ON(1);
    return -EINVAL;
  }
  // Logical block numbers are 32 bits wide in the map request. The check comes before the cast,
  // which would otherwise silently fold a large number onto a low block; 0xFFFFFFFE is the highest
  // one accepted.
  if (iblock > 0xFFFFFFFEull) return -EFSCORRUPTED;
  struct ext4_map_request map = {};
  map.m_lblock = (u32)iblock;
  map.m_len = 1;
  int ret = da_map_blocks(inode, &map, bh);
  // Zero means that da_map_blocks has already set the buffer up as delayed. Only a block that
  // exists on disk continues below.
  if (ret <= 0) return ret;
  bh->b_device = inode->i_sb->s_bdev;
  bh->b_blocknr = map.m_pblock;
  // Replaces just the mapping bits, so that other state such as up to date or dirty survives.
  bh->b_state = (bh->b_state & ~(unsigned long)EXT4_MAP_FLAGS) | map.m_flags;
  // An unwritten block holds no valid data. Marking it new makes a partial write zero the rest of
  // the block instead of reading it from disk.
  if (buffer_unwritten(bh)) bh->b_state |= BH_NEW | BH_MAPPED;
  return 0;
}

// ---- write_begin / write_end -----------------------------------------------------------------------------------

namespace {

// On success the page is returned locked and referenced and the handle stays open; the matching
// write end picks the handle up from the task and releases all three. On failure everything is
// released here.
int ext4_write_begin(struct file *, struct address_space *mapping, loff_t pos, unsigned int len, unsigned int flags,
                     struct page **pagep, void **) {
  struct inode *inode = mapping->host;
  if (ext4_forced_shutdown(EXT4_SB(inode->i_sb))) return -EIO;
  // The extra credit pays for putting the inode on the orphan list if the write fails after blocks
  // were allocated.
  int credits = ext4_page_write_credits(inode) + 1;
  unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
  unsigned int from = (unsigned int)(pos & (PAGE_SIZE - 1)), to = from + len;
  int retries = 0;
  struct page *page;
  handle_t *handle;
  int ret;
  if (EXT4_I(inode)->i_state_bits & EXT4_STATE_MAY_INLINE_DATA) {
    // A result of 1 means the write fits into the inode and the page is ready. Zero means that it
    // has to go to blocks, and the ordinary path follows.
    ret = ext4_try_to_write_inline_data(mapping, inode, pos, len, flags, pagep);
    if (ret < 0) return ret;
    if (ret == 1) return 0;
  }
retry_grab:
  page = grab_cache_page_write_begin(mapping, index, flags);
  if (!page) return -ENOMEM;
  ensure_buffers(inode, page);
  // The page lock is dropped before the journal is started. Starting a handle can wait for a
  // commit, and a commit may in turn depend on a task that needs this page's lock. The reference
  // keeps the page in memory meanwhile.
  unlock_page(page);
retry_journal:
  handle = __ext4_journal_start_sb(inode->i_sb, __LINE__, HANDLE_WRITE_PAGE, credits, 0, 0);
  if (IS_ERR(handle)) {
    put_page(page);
    return (int)PTR_ERR(handle);
  }
  lock_page(page);
  // While the page was unlocked, truncation may have removed it from the file. Writing to it would
  // then lose the data, so the handle is stopped and a fresh page is looked up.
  if (page->mapping != mapping) {
    unlock_page(page);
    put_page(page);
    ext4_stop_journal_handle(handle);
    goto retry_grab;
  }
  // Keeps the contents from changing while an earlier write-back of the page is still in flight.
  wait_on_page_writeback(page);
  ret = __block_write_begin(page, pos, len,
                            ext4_writes_to_unwritten(inode) ? ext4_getblock_unwritten_cb : ext4_getblock_cb);
  if (!ret && ext4_inode_journals_data(inode))
    ret = ext4_for_each_page_buffer(handle, page_buffers(page), from, to, nullptr, journal_access_fn);
  if (ret) {
    bool extended = pos + len > inode->i_size;
    unlock_page(page);
    // The orphan entry goes into the same transaction as any blocks just allocated, so that after
    // a crash recovery can trim those past the end of the file. It has to be added before the
    // handle is stopped.
    if (extended && ext4_inode_can_truncate(inode)) ext4_orphan_add(handle, inode);
    ext4_stop_journal_handle(handle);
    if (extended) {
      ext4_truncate_failed_write(inode);
      if (inode->i_nlink) ext4_orphan_del(nullptr, inode);
    }
    // The page is unlocked here but still referenced, so the retry can go back to starting a
    // handle without looking the page up again.
    if (ret == -ENOSPC && ext4_alloc_retry_allowed(inode->i_sb, &retries)) goto retry_journal;
    put_page(page);
    return ret;
  }
  *pagep = page;
  return 0;
}

int ext4_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
                   unsigned int copied, struct page *page, void *fsdata) {
  handle_t *handle = (handle_t *)current_task->journal_info;
  struct inode *inode = mapping->host;
  // Taken before update_sizes moves it, as the later test needs to know whether the write began
  // beyond the old end of the file.
  loff_t old_size = inode->i_size;
  bool in_inode = ext4_has_inline_data(inode);
  int ret = 0;
  if (in_inode) {
    int n = inline_write_end(inode, pos, len, copied, page);
    if (n < 0) {
      ret = n;
      goto stop;
    }
    copied = (unsigned int)n;
  } else {
    copied = (unsigned int)block_write_end(file, mapping, pos, len, copied, page, fsdata);
  }
  {
    // The enclosing block limits the scope of `changed`: the jump to `stop` may not cross an
    // initialised variable that is still visible there.
    bool changed = update_sizes(inode, pos + copied);
    // The page is released before the inode is marked dirty, which keeps the page lock short and
    // avoids journal work under it. The sizes are raised first, while the lock still keeps
    // write-back from seeing the new data beyond the old end.
    unlock_page(page);
    put_page(page);
    if (old_size < pos) pagecache_isize_extended(inode, old_size, pos);
    if (changed || in_inode) ret = ext4_journal_mark_inode_dirty(handle, inode, "ext4_write_end", __LINE__);
    // After a short copy the size falls short of the requested end, and blocks may exist beyond
    // it. The orphan entry covers a crash between stopping the handle and the truncation in
    // after_failed_write.
    if (pos + len > inode->i_size && ext4_inode_can_truncate(inode)) ext4_orphan_add(handle, inode);
  }
stop:
  int ret2 = ext4_stop_journal_handle(handle);
  if (!ret) ret = ret2;
  after_failed_write(inode, pos, len);
  // The first error wins. Otherwise the number of bytes copied is returned, which may be less than
  // `len`.
  return ret ? ret : (int)copied;
}

int ext4_journalled_write_end(struct file *, struct address_space *mapping, loff_t pos, unsigned int len,
                              unsigned int copied, struct page *page, void *) {
  handle_t *handle = (handle_t *)current_task->journal_info;
  struct inode *inode = mapping->host;
  loff_t old_size = inode->i_size;
  unsigned int from = (unsigned int)(pos & (PAGE_SIZE - 1)), to = from + len;
  // The transaction id is read through the handle further down, so a handle without a journal
  // cannot be used here.
  BUG_ON(!ext4_handle_valid(handle));
  int ret = 0;
  bool in_inode = ext4_has_inline_data(inode);
  if (in_inode) {
    int n = inline_write_end(inode, pos, len, copied, page);
    if (n < 0) {
      ret = n;
      goto stop;
    }
    copied = (unsigned int)n;
  } else if (copied < len && !PageUptodate(page)) {
    // The page was not fully valid beforehand, so a partly filled block might mix new bytes with
    // garbage. The copy is counted as zero bytes, the new blocks in the whole range are zeroed,
    // and the caller has to try again.
    copied = 0;
    journalled_zero_new_buffers(handle, inode, page, from, to);
  } else {
    // A short copy gets here only if the page was already up to date, so this call just drops the
    // new flag from the buffers of the uncopied tail. The bytes that did arrive are then
    // journalled.
    if (copied < len) journalled_zero_new_buffers(handle, inode, page, from + copied, to);
    ret = ext4_for_each_page_buffer(handle, page_buffers(page), from, from + copied, nullptr, write_end_buffer_fn);
    bool all_uptodate = true;
    // Looks at the whole page, not just the written range: one buffer outside it that was never
    // read keeps the page from being marked up to date.
    walk_page_buffers(page, 0, PAGE_SIZE, [&](struct buffer_head *bh, unsigned int, unsigned int) {
      if (!buffer_uptodate(bh)) all_uptodate = false;
      return 0;
    });
    if (all_uptodate) SetPageUptodate(page);
  }
  {
  bool changed = update_sizes(inode, pos + copied);
  EXT4_I(inode)->i_state_bits |= EXT4_STATE_JDATA_PENDING;
  // Records the transaction that carries this data, so that a later fdatasync knows which commit
  // to wait for.
  EXT4_I(inode)->i_fdatasync_tid = handle->h_tx->tx_tid;
  unlock_page(page);
  put_page(page);
  if (old_size < pos) pagecache_isize_extended(inode, old_size, pos);
  if (changed || in_inode) {
    int err = ext4_journal_mark_inode_dirty(handle, inode, "ext4_journalled_write_end", __LINE__);
    if (!ret) ret = err;
  }
  if (pos + len > inode->i_size && ext4_inode_can_truncate(inode)) ext4_orphan_add(handle, inode);
  }
stop:
  int ret2 = ext4_stop_journal_handle(handle);
  if (!ret) ret = ret2;
  after_failed_write(inode, pos, len);
  return ret ? ret : (int)copied;
}

int ext4_da_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
                        unsigned int flags, struct page **pagep, void **fsdata) {
  struct inode *inode = mapping->host;
  if (ext4_forced_shutdown(EXT4_SB(inode->i_sb))) return -EIO;
  // Falls back to immediate allocation when space runs short, as reservations could then no longer
  // be relied on, and also for symbolic links. The value left in *fsdata sends ext4_da_write_end
  // down the same path.
  if (ext4_delalloc_should_stop(inode->i_sb) || S_ISLNK(inode->i_mode)) {
    *fsdata = (void *)FALL_BACK_NODELALLOC;
    return ext4_write_begin(file, mapping, pos, len, flags, pagep, fsdata);
  }
  *fsdata = (void *)DA_WRITE;
  unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
  int retries = 0;
  struct page *page;
  handle_t *handle;
  int ret;
  if (EXT4_I(inode)->i_state_bits & EXT4_STATE_MAY_INLINE_DATA) {
    ret = ext4_da_write_inline_data_begin(mapping, inode, pos, len, flags, pagep, fsdata);
    if (ret < 0) return ret;
    if (ret == 1) return 0;
  }
retry_grab:
  page = grab_cache_page_write_begin(mapping, index, flags);
  if (!page) return -ENOMEM;
  unlock_page(page);
retry_journal:
  // Blocks are only reserved here, so the inode update is the main cost and one credit is enough.
  // A second covers the superblock, which must gain the large-file feature when a write first ends
  // beyond 2 GiB - 1.
  handle = __ext4_journal_start_sb(inode->i_sb, __LINE__, HANDLE_WRITE_PAGE,
                                   (!ext4_has_ro_compat(inode->i_sb, EXT4_FEATURE_RO_COMPAT_LARGE_FILE) &&
                                    pos + len > 0x7FFFFFFF)
                                       ? 2
                                       : 1,
                                   0, 0);
  if (IS_ERR(handle)) {
    put_page(page);
    return (int)PTR_ERR(handle);
  }
  lock_page(page);
  if (page->mapping != mapping) {
    unlock_page(page);
    put_page(page);
    ext4_stop_journal_handle(handle);
    goto retry_grab;
  }
  wait_on_page_writeback(page);
  ret = __block_write_begin(page, pos, len, ext4_da_prepare_block);
  if (ret < 0) {
    unlock_page(page);
    ext4_stop_journal_handle(handle);
    // Buffers before the failing one may already hold reservations beyond the end of the file, and
    // these are dropped. Unlike in ext4_write_begin, no orphan entry is needed, since this path
    // allocates no disk blocks.
    if (pos + len > inode->i_size) ext4_truncate_failed_write(inode);
    if (ret == -ENOSPC && ext4_alloc_retry_allowed(inode->i_sb, &retries)) goto retry_journal;
    put_page(page);
    return ret;
  }
  *pagep = page;
  return 0;
}

int ext4_da_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
                      unsigned int copied, struct page *page, void *fsdata) {
  if ((uintptr_t)fsdata == FALL_BACK_NODELALLOC)
    return ext4_write_end(file, mapping, pos, len, copied, page, fsdata);
  struct inode *inode = mapping->host;
  handle_t *handle = (handle_t *)current_task->journal_info;
  loff_t end = pos + copied;
  if (copied && end > inode->i_size && !inode_has_inline_data(inode)) {
    // Only a block already allocated moves the on-disk size here; delayed
    // blocks leave it to write-back.
    unsigned int last = (unsigned int)((end - 1) & (PAGE_SIZE - 1));
    // Finds the buffer that holds the last byte copied. With 1024-byte blocks and `end` at 6000,
    // the last byte sits at offset 1903 of its page, so the loop advances once and stops at the
    // second buffer.
    struct buffer_head *head = page_buffers(page), *bh = head;
    unsigned int start = 0;
    while (start + bh->b_size <= last) {
      start += bh->b_size;
      bh = bh->b_page_next;
    }
    if (buffer_mapped(bh) && !buffer_delay(bh) && !buffer_unwritten(bh)) {
      struct ext4_incore_inode *ei = EXT4_I(inode);
      down_write(&ei->i_data_sem);
      if (end > ei->i_disksize) ei->i_disksize = end;
      up_write(&ei->i_data_sem);
    }
  }
  int ret;
  // A write that has just moved inline data out to the page cache is marked in fsdata and must
  // finish as an ordinary page write, even though the inode may still carry its inline data.
  if ((uintptr_t)fsdata != EXT4_CONVERTED_INLINE_WRITE &&
      (EXT4_I(inode)->i_state_bits & EXT4_STATE_MAY_INLINE_DATA) && ext4_has_inline_data(inode))
    ret = ext4_da_write_inline_data_end(inode, pos, len, copied, page);
  else
    ret = generic_write_end(file, mapping, pos, len, copied, page, fsdata);
  // The handle opened in ext4_da_write_begin is stopped whether or not the write end succeeded; an
  // error from the write end takes precedence.
  int ret2 = __ext4_journal_stop("ext4_da_write_end", __LINE__, handle);
  return ret ? ret : ret2;
}

// ---- page operations -------------------------------------------------------------------------------------------

int ext4_set_page_dirty(struct page *page) {
  WARN_ON_ONCE(!PageLocked(page) && !PageDirty(page));
  WARN_ON_ONCE(!page_has_buffers(page));
  return __set_page_dirty_buffers(page);
}

// The buffers are left clean on purpose: journalling them needs a handle, which is not available
// here. The checked flag records that the page still has to go through the journal.
int ext4_journalled_set_page_dirty(struct page *page) {
  set_page_checked(page);
  return __set_page_dirty_nobuffers(page);
}

void ext4_invalidatepage(struct page *page, unsigned int offset, unsigned int length) {
  // In this mode file data does not pass through the journal, so a data buffer attached to it
  // would mean that the page was handled under the wrong mode.
  WARN_ON(page_has_buffers(page) && buffer_jbd(page_buffers(page)));
  block_invalidatepage(page, offset, length);
}

void ext4_journalled_invalidatepage(struct page *page, unsigned int offset, unsigned int length) {
  journal_t *journal = EXT4_SB(page->mapping->host->i_sb)->s_journal;
  // A partial invalidation leaves data in the page that may still have to be journalled, so the
  // flag goes only when the whole page does.
  if (offset == 0 && length == PAGE_SIZE) clear_page_checked(page);
  WARN_ON(jbd2_journal_invalidatepage(journal, page, offset, length) < 0);
}

// Returning zero keeps the page. With a journal, jbd2 must decide, because a transaction may still
// refer to the buffers.
int ext4_releasepage(struct page *page, gfp_t) {
  journal_t *journal = EXT4_SB(page->mapping->host->i_sb)->s_journal;
  if (page_checked(page)) return 0;
  if (journal) return jbd2_journal_try_to_free_buffers(journal, page);
  return try_to_free_buffers(page);
}

// Builds one table per data mode: 0 for delayed allocation, 1 for plain writes and 2 for
// journalled data. The begin and end functions must be changed as pairs, since each end relies on
// the handle, page state and fsdata left by its begin.
constexpr struct aops make_aops(int kind) {
  struct aops ops = {};
  ops.writepage = ext4_writepage;
  ops.readpage = ext4_readpage;
  ops.writepages = ext4_writepages;
  ops.mark_dirty = kind == 2 ? ext4_journalled_set_page_dirty : ext4_set_page_dirty;
  ops.readahead = ext4_readahead;
  ops.write_begin = kind == 0 ? ext4_da_write_begin : ext4_write_begin;
  ops.write_end = kind == 0 ? ext4_da_write_end : kind == 1 ? ext4_write_end : ext4_journalled_write_end;
  ops.map_block = ext4_map_for_bmap;
  ops.invalidatepage = kind == 2 ? ext4_journalled_invalidatepage : ext4_invalidatepage;
  ops.releasepage = ext4_releasepage;
  ops.direct_io = noop_direct_IO;  // direct requests go through the file operations
  // Journalled pages do not get this helper, because the journal may hold on to their buffers.
  if (kind != 2) ops.migratepage = buffer_migrate_page;
  ops.is_partially_uptodate = block_is_partially_uptodate;
  ops.error_remove_page = generic_error_remove_page;
  ops.swap_activate = ext4_swap_activate;
  return ops;
}

}  // namespace

const struct aops ext4_delalloc_aops = make_aops(0);
const struct aops ext4_plain_aops = make_aops(1);
const struct aops ext4_journalled_data_aops = make_aops(2);

// ---- zeroing partial blocks ------------------------------------------------------------------------------------

int ext4_block_zero_range_in_page(handle_t *handle, struct address_space *mapping, loff_t from, loff_t length) {
  struct inode *inode = mapping->host;
  unsigned long index = (unsigned long)(from >> PAGE_SHIFT);
  unsigned int offset = (unsigned int)(from & (PAGE_SIZE - 1));
  unsigned int blocksize = inode->i_sb->s_blocksize;
  // Limits the work to one block. With 1024-byte blocks and offset 2500, 452 bytes of the block
  // lie before the offset, so at most 572 are zeroed.
  unsigned int max = blocksize - (offset & (blocksize - 1));
  if ((loff_t)max < length) length = max;
  // The caller may have a handle open, so the allocation must not re-enter the filesystem to
  // reclaim memory: that could wait on the very transaction this task holds.
  struct page *page = find_or_create_page(mapping, index, mapping_gfp_constraint(mapping, ~__GFP_FS));
  if (!page) return -ENOMEM;
  ensure_buffers(inode, page);
  struct buffer_head *bh = page_buffers(page);
  unsigned int pos = blocksize;
  // Starts at the page's first block and advances together with the buffer. For offset 2500 and
  // 1024-byte blocks the loop takes two steps and ends at the third buffer.
  u64 iblock = (u64)index << (PAGE_SHIFT - inode->i_blkbits);
  while (offset >= pos) {
    bh = bh->b_page_next;
    iblock++;
    pos += blocksize;
  }
  int err = 0;
  // A block the journal saw freed is no longer this file's to write.
  if (buffer_freed(bh)) goto unlock;
  if (!buffer_mapped(bh)) {
    err = ext4_getblock_cb(inode, iblock, bh, 0);
    if (err || !buffer_mapped(bh)) goto unlock;  // a hole reads as zeroes already
  }
  if (PageUptodate(page)) set_buffer_uptodate(bh);
  // Only part of the block is overwritten, so the rest must be read in first or it would be
  // written back as garbage.
  if (!buffer_uptodate(bh)) {
    lock_buffer(bh);
    err = bh_submit_read(bh);
    if (err) goto unlock;
  }
  if (ext4_inode_journals_data(inode)) {
    // Journal access has to be obtained before the bytes are zeroed, as the journal may still need
    // the old contents.
    err = __ext4_journal_get_write_access("ext4_block_zero_page_range", __LINE__, handle, bh);
    if (err) goto unlock;
  }
  zero_page_segments(page, offset, offset + (unsigned int)length);
  if (ext4_inode_journals_data(inode)) {
    err = __ext4_handle_dirty_metadata("__ext4_block_zero_page_range", __LINE__, handle, inode, bh);
  } else {
    mark_buffer_dirty(bh);
    // In ordered mode the zeroed range is attached to the transaction, so that it reaches the disk
    // before the commit. Otherwise a crash could leave the new size in place with old bytes still
    // in the block.
    if (ext4_inode_data_journal_mode(inode) == EXT4_INODE_ORDERED_DATA_MODE && EXT4_I(inode)->jinode &&
        ext4_handle_valid(handle))
      err = jbd2_journal_inode_ranged_write(handle, EXT4_I(inode)->jinode, from, length);
  }
unlock:
  unlock_page(page);
  put_page(page);
  return err;
}

// Zeroes just the partial blocks at the two edges and leaves whole blocks in between to the
// caller. With 4096-byte blocks, start 1000 and length 10000, it clears 1000 to 4095 and 8192 to
// 10999, and skips the block at 4096.
int ext4_zero_partial_range(handle_t *handle, struct inode *inode, loff_t start, loff_t length) {
  struct address_space *mapping = inode->i_mapping;
  unsigned int bits = inode->i_blkbits;
  loff_t blocksize = (loff_t)1 << bits;
  // The end is inclusive, so a range that stops exactly on a block boundary does not count the
  // next block as touched.
  loff_t end = start + length - 1;
  if ((start >> bits) == (end >> bits)) {
    if (length == blocksize && !(start & (blocksize - 1))) return 0;  // a whole block: freed, not zeroed
    return ext4_block_zero_range_in_page(handle, mapping, start, length);
  }
  int err = 0;
  if (start & (blocksize - 1)) {
    err = ext4_block_zero_range_in_page(handle, mapping, start, blocksize - (start & (blocksize - 1)));
    if (err) return err;
  }
  // `end + 1` is the first byte after the range. If it is block-aligned, the last block is covered
  // up to its end and needs no zeroing here.
  if ((end + 1) & (blocksize - 1)) err = ext4_block_zero_range_in_page(handle, mapping, end & ~(blocksize - 1),
                                                                       ((end + 1) & (blocksize - 1)));
  return err;
}
