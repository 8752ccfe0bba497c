// f2fs: the data path's lookup of file blocks (runs of block addresses
// from the extent cache or the direct nodes, holes and reserved blocks) and
// the reading of page-cache pages of files: readpage, readahead with one
// bio per run of consecutive blocks, the read completion, and the page
// getters of directories and other callers.
#include "f2fs.h"
#include "nolvo/bio.h"
#include "nolvo/bdev.h"
#include "nolvo/buffer_head.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/highmem.h"
#include "nolvo/kernel.h"
#include "nolvo/mempool.h"
#include "nolvo/page-flags.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/swap.h"
#include "nolvo/workqueue.h"

namespace {

// Work a read bio needs after the device delivered its data.  Decryption, decompression and
// verification are not part of this system, so no read ever carries one of their steps.
struct f2fs_bio_post_read_ctx {
  struct bio *bio;
  f2fs_instance *fs;
  u32 steps;
};
struct kmem_cache *post_read_ctx_cache;
struct mempool *post_read_ctx_pool;
constexpr int POST_READ_POOL = 128;
constexpr u32 POST_READ_FEATURES = FEAT_ENCRYPT | FEAT_VERITY | FEAT_COMPRESSION;
constexpr unsigned int MAX_READ_BIO_PAGES = 256;

f2fs_instance *fs_of(struct inode *inode) { return F2FS_SB(inode->i_sb); }

bool compressed_file(struct inode *inode) {
  return S_ISREG(inode->i_mode) && f2fs_inode_has_state(inode, FI_COMPRESSED_FILE);
}

// A page of a swap file in the swap cache: its mapping and index are the swap file's.
bool swap_cache_page(struct page *page) { return PageSwapBacked(page) && page_flag_test(page, PG_swapcache); }
struct address_space *file_mapping_of(struct page *page) {
  return swap_cache_page(page) ? __page_file_mapping(page) : page->mapping;
}
u64 file_index_of(struct page *page) { return swap_cache_page(page) ? __page_file_index(page) : page->index; }



// Has to run before the page's bio is submitted, since the completion handler lowers the counter
// again.
void count_data_read(f2fs_instance *fs) {
  f2fs_inc_page_count(fs, F2FS_RD_DATA);
  f2fs_iostat_account(fs, FS_DATA_READ_IO, BLKSIZE);
}

void zero_uptodate_unlock(struct page *page) {
  zero_page_segments(page, 0, PAGE_SIZE, 0, 0);
  SetPageUptodate(page);
  unlock_page(page);
}

}  // namespace

// A read bio for up to 256 pages; one for a write's read (write_begin) does not start I/O to find
// memory. No read here carries a post-read step that needs the workqueue.
struct bio *f2fs_read_bio_alloc(struct inode *inode, u32 blkaddr, unsigned int pages, u32 op_flags, bool for_write) {
  f2fs_instance *fs = fs_of(inode);
  if (pages > MAX_READ_BIO_PAGES) pages = MAX_READ_BIO_PAGES;
  struct bio *bio = bio_alloc_bioset(for_write ? GFP_NOIO : GFP_KERNEL, pages, &f2fs_bioset);
  if (!bio) return nullptr;
  f2fs_bio_target_device(fs, blkaddr, bio);
  bio->on_complete = f2fs_read_bio_end;
  bio->owner_data = fs;
  bio->op_flags = REQ_OP_READ | op_flags;
  return bio;
}

// ---- block mapping --------------------------------------------------------------------------------------

void f2fs_map_lock(f2fs_instance *fs, int mode, bool take) {
  // Both locks are taken as reader, so mappings run side by side and only a writer of the lock
  // shuts them out. Taking and releasing must pass the same mode, or the wrong lock is released.
  struct rwsem *lock = mode == MAP_MODE_PRE_AIO ? &fs->node_change : &fs->cp_rwsem;
  if (take) down_read(lock);
  else up_read(lock);
}

// Gives the slot at dn->ofs_in_node a newly allocated block, whether it was a hole, reserved or
// already placed. The caller holds the map lock and reads the new address from dn->data_blkaddr.
int f2fs_allocate_data_block(f2fs_dnode_handle *dn, u32 log) {
  f2fs_instance *fs = dn->fs;
  struct inode *inode = dn->inode;
  if (f2fs_inode_has_state(inode, FI_NO_ALLOC)) return -EPERM;
  f2fs_node_info ni;
  int err = f2fs_lookup_node_info(fs, dn->nid, &ni);
  if (err) return err;
  const u32 old = f2fs_dnode_slot_address(dn, dn->ofs_in_node);
  dn->data_blkaddr = old;
  // Only a hole is charged. A reserved slot was charged when it was reserved, and a placed one
  // swaps one block for another, so the count stays the same.
  if (old == NULL_ADDR) {
    u64 one = 1;
    err = f2fs_charge_valid_blocks(fs, inode, &one);
    if (err) return err;
  }
  const f2fs_disk_summary sum = {dn->nid, ni.version, (u16)dn->ofs_in_node};
  u32 blk = NULL_ADDR;
  err = f2fs_allocate_block_for_write(fs, nullptr, old, &blk, &sum, log == NO_CHECK_TYPE ? CURSEG_WARM_DATA : log,
                                      nullptr);
  if (err) {
    // No block for the slot after all: the block charged for it is given back.
    if (old == NULL_ADDR) f2fs_release_valid_blocks(fs, inode, 1);
    return err;
  }
  // The metadata cache may hold a copy under the old address, which no longer belongs to this
  // file.
  if (old != NULL_ADDR && old != NEW_ADDR && old != COMPRESS_ADDR) f2fs_drop_meta_cache_block(fs, old);
  f2fs_dnode_update_blkaddr(dn, blk);
  return 0;
}

namespace {

bool placed(u32 a) { return a != NULL_ADDR && a != NEW_ADDR && a != COMPRESS_ADDR; }

// Puts the part of the run from the direct node's first index on into the extent cache.
void precache_run(f2fs_dnode_handle *dn, const f2fs_map_request *map, u64 node_start) {
  // Blocks before node_start belong to a direct node walked earlier. A run at 1000 of length 50
  // with node_start 1018 is stored as 32 blocks from 1018, at pblk + 18.
  if (!(map->flags & MAP_MAPPED) || map->lblk + map->len <= node_start) return;
  const u32 from = (u32)max((u64)map->lblk, node_start);
  f2fs_extent_cache_set_range(dn, from, map->pblk + (from - map->lblk), map->lblk + map->len - from);
}

}  // namespace

// Finds the first run of blocks from map->lblk on, at most map->len long, and returns it in pblk,
// len and flags. A hole at the start is no error: it returns 0 with MAP_MAPPED clear. Each pass of
// the loop walks one direct node, and a run may continue into the next.
int f2fs_map_file_blocks(struct inode *inode, f2fs_map_request *map, bool create, int mode) {
  f2fs_instance *fs = fs_of(inode);
  // 1.
  if (!map->len) return 0;
  const u32 wanted = map->len;
  map->len = 0;
  map->flags = 0;
  u64 index = map->lblk;
  const u64 end = (u64)map->lblk + wanted;
  const bool lfs = fs->opts.mode == FS_MODE_LFS;
  // 2.
  f2fs_extent_info ei;
  // The cache only knows blocks already placed, so allocating calls skip it, as do direct writes
  // in LFS mode, which need new blocks. For an extent at 100 of length 20 and block 5000, a
  // request at 110 for 50 blocks gets block 5010 and length 10.
  if (!create && !(lfs && mode == MAP_MODE_DIO && map->may_create) && f2fs_extent_cache_find(inode, map->lblk, &ei)) {
    map->pblk = ei.start_blkaddr + (map->lblk - ei.start_index);
    map->len = (u32)min((u64)wanted, (u64)ei.start_index + ei.len - map->lblk);
    map->flags = MAP_MAPPED;
    if (map->next_extent) *map->next_extent = map->lblk + map->len;
    if (mode == MAP_MODE_DIO) f2fs_wait_block_range_writeback(inode, map->pblk, map->len);
    return 0;
  }
  int err = 0;
  bool changed = false;  // node pages dirtied by the last direct node walked
  for (;;) {
    // 3.
    if (map->may_create) f2fs_map_lock(fs, mode, true);
    f2fs_dnode_handle dn;
    f2fs_dnode_handle_init(&dn, fs, (u32)inode->i_ino, nullptr, nullptr, 0);
    dn.inode = inode;
    err = f2fs_find_dnode_for_index(&dn, index, map->may_create ? DNODE_ALLOC : DNODE_LOOKUP);
    if (err) {
      changed = dn.node_changed;
      if (mode == MAP_MODE_BMAP) map->pblk = 0;
      if (err == -ENOENT) {
        if (map->may_create && (f2fs_is_state(fs, SBI_IS_SHUTDOWN) || f2fs_checkpoint_error(fs))) {
          err = -EIO;
        } else {
          // A missing node is a hole reaching to the end of its subtree.
          err = 0;
          // The caller can skip straight to this index. The missing node itself is reported as
          // success, along with any run found before it.
          const u32 next = (u32)f2fs_next_dnode_page_offset(dn.geometry, index, dn.max_level, dn.cur_level);
          if (map->next_pgofs) *map->next_pgofs = next;
          if (map->next_extent) *map->next_extent = next;
        }
      }
      break;  // 9.
    }
    const u64 node_start = index;
    const u32 first_ofs = dn.ofs_in_node;
    const u32 node_end = f2fs_dnode_slot_count(&dn);
    u32 last_reserved = first_ofs;
    u64 reserved = 0;
    bool stop = false;
    // 4.
    while (dn.ofs_in_node < node_end) {
      u32 a = f2fs_dnode_slot_address(&dn, dn.ofs_in_node);
      if (placed(a)) {
        // 4.1
        if (!f2fs_check_block_address(fs, a, DATA_GENERIC_ENHANCE)) {
          err = -EUCLEAN;
          stop = true;
          break;
        }
        // In LFS mode a direct write does not overwrite a placed block: the slot gets a new one
        // before the write.
        if (lfs && mode == MAP_MODE_DIO && map->may_create) {
          err = f2fs_allocate_data_block(&dn, map->seg_type);
          if (err) {
            stop = true;
            break;
          }
          a = dn.data_blkaddr;
          F2FS_I(inode)->state_bits |= 1ul << FI_APPEND_WRITE;
        }
      } else if (create) {
        // 4.2, with create.
        if (f2fs_checkpoint_error(fs)) {
          err = -EIO;
          stop = true;
          break;
        }
        // Holes are only counted here and reserved in one batch when the walk reaches the end of
        // the node or of the range.
        if (mode == MAP_MODE_PRE_AIO) {
          if (a == NULL_ADDR) {
            reserved++;
            last_reserved = dn.ofs_in_node;
          }
        } else {
          WARN_ON(mode != MAP_MODE_DIO && mode != MAP_MODE_PRE_DIO);
          err = f2fs_allocate_data_block(&dn, map->seg_type);
          if (err) {
            stop = true;
            break;
          }
          F2FS_I(inode)->state_bits |= 1ul << FI_APPEND_WRITE;
        }
        map->flags |= MAP_NEW;
        a = dn.data_blkaddr;
        if (mode == MAP_MODE_PRE_AIO) a = f2fs_dnode_slot_address(&dn, dn.ofs_in_node);
      } else {
        // 4.2, without create.
        if (mode == MAP_MODE_BMAP) {
          map->pblk = 0;
          stop = true;
          break;
        }
        if (mode == MAP_MODE_PRECACHE) {
          stop = true;
          break;
        }
        // FIEMAP lets a reserved slot through, so that it is reported as an unwritten run; in the
        // other modes left here the slot ends the run like a hole.
        if (!(mode == MAP_MODE_FIEMAP && a == NEW_ADDR)) {
          if (map->next_pgofs) *map->next_pgofs = (u32)index + 1;
          stop = true;
          break;
        }
      }
      // 4.3
      if (mode != MAP_MODE_PRE_AIO) {
        // A run grows by the next address, by another reserved slot if it began with one, or in
        // PRE_DIO mode by any address. With pblk 5000 and len 3 the next block must be 5003;
        // otherwise the run ends and index stays on the block that did not fit.
        if (map->len == 0) {
          map->pblk = a;
          map->len = 1;
          map->flags |= MAP_MAPPED;
          if (a == NEW_ADDR) map->flags |= MAP_UNWRITTEN;
        } else if ((map->pblk != NEW_ADDR && a == map->pblk + map->len) || (map->pblk == NEW_ADDR && a == NEW_ADDR) ||
                   mode == MAP_MODE_PRE_DIO) {
          map->len++;
        } else {
          stop = true;
          break;
        }
      }
      // 4.4
      dn.ofs_in_node++;
      index++;
      if (mode == MAP_MODE_PRE_AIO && (index >= end || dn.ofs_in_node >= node_end)) {
        const u32 walked = dn.ofs_in_node - first_ofs;
        // The reservation starts from the first slot again. Say slots 10 to 14 were walked and 12
        // and 14 are holes: with both filled it stops at 15, which is last_reserved + 1, and the
        // run grows by 5. Stopping at 13 means only one was granted and gives -ENOSPC.
        dn.ofs_in_node = first_ofs;
        err = f2fs_dnode_reserve_blocks(&dn, reserved);
        if (err) {
          stop = true;
          break;
        }
        // The run is what the reservation walked: up to the last slot it filled.
        map->len += dn.ofs_in_node - first_ofs;
        if (reserved && dn.ofs_in_node != last_reserved + 1) {
          // The charge was shortened: fewer blocks than wanted were reserved.
          err = -ENOSPC;
          stop = true;
          break;
        }
        dn.ofs_in_node = first_ofs + walked;
      }
      // 4.5
      if (index >= end) {
        stop = true;
        break;
      }
    }
    if (stop) {
      // 8.
      if (mode == MAP_MODE_DIO && (map->flags & MAP_MAPPED) && map->pblk != NEW_ADDR)
        f2fs_wait_block_range_writeback(inode, map->pblk, map->len);
      if (mode == MAP_MODE_PRECACHE) {
        precache_run(&dn, map, node_start);
        if (map->next_extent) *map->next_extent = (u32)index + 1;
      }
      changed = dn.node_changed;
      f2fs_dnode_handle_release(&dn);
      break;  // 9.
    }
    if (index == node_start) {
      // A node that maps nothing from the index on cannot be walked past.
      f2fs_dnode_handle_release(&dn);
      f2fs_set_need_fsck(fs);
      err = -EUCLEAN;
      break;
    }
    // 5.
    if (mode == MAP_MODE_PRECACHE) precache_run(&dn, map, node_start);
    // 6.-7.
    changed = dn.node_changed;
    f2fs_dnode_handle_release(&dn);
    if (map->may_create) {
      // Free space is balanced with the map lock dropped, and the next pass takes the lock again.
      // The file can change in between, so the next node is looked up afresh.
      f2fs_map_lock(fs, mode, false);
      f2fs_balance_free_space(fs, changed);
    }
  }
  // 9.
  if (map->may_create) {
    // Every break out of the loop leaves the map lock held, so this one release serves success and
    // failure alike.
    f2fs_map_lock(fs, mode, false);
    f2fs_balance_free_space(fs, changed);
  }
  return err;
}

// f2fs_map_to_buffer puts these flags into b_state unchanged, which works only while the bit
// positions agree.
static_assert(MAP_NEW == 1u << BH_New && MAP_MAPPED == 1u << BH_Mapped && MAP_UNWRITTEN == 1u << BH_Unwritten);

// b_size is the wanted length on entry and the found length on return: 16384 bytes with 4096-byte
// blocks ask for 4 blocks, and a run of 3 returns 12288. A hole returns with the mapped bit clear.
// On error the buffer is left untouched.
int f2fs_map_to_buffer(struct inode *inode, u32 index, struct buffer_head *bh, bool create, int mode,
                       u32 *next_pgofs, u32 seg_type, bool may_create) {
  f2fs_map_request map = {};
  map.lblk = index;
  map.len = bh->b_size >> inode->i_blkbits;
  map.next_pgofs = next_pgofs;
  map.seg_type = seg_type;
  map.may_create = may_create;
  int err = f2fs_map_file_blocks(inode, &map, create, mode);
  if (err) return err;
  bh->b_device = fs_of(inode)->bdev;
  bh->b_blocknr = map.pblk;
  bh->b_state = (bh->b_state & ~(unsigned long)(MAP_NEW | MAP_MAPPED | MAP_UNWRITTEN)) | map.flags;
  bh->b_size = map.len << inode->i_blkbits;
  return 0;
}

// A range reaching past the end of the file is refused at once. With 4096-byte blocks, position
// 5000 and count 4000 give index 1 and last 3, so blocks 1 and 2 are checked.
bool f2fs_range_fully_mapped(struct inode *inode, loff_t pos, size_t count) {
  if (pos + (loff_t)count > i_size_read(inode)) return false;
  u64 index = (u64)pos / BLKSIZE;
  const u64 last = ((u64)pos + count + BLKSIZE - 1) / BLKSIZE;
  while (index < last) {
    f2fs_map_request map = {};
    map.lblk = (u32)index;
    map.len = (u32)(last - index);
    // A length of 0 means a hole or a slot that is only reserved, and either makes the range
    // incomplete.
    if (f2fs_map_file_blocks(inode, &map, false, MAP_MODE_DEFAULT) || !map.len) return false;
    index += map.len;
  }
  return true;
}

// ---- reading pages -------------------------------------------------------------------------------------

int f2fs_read_pages(struct inode *inode, struct readahead_request *rac, struct page *page) {
  // Reads either the pages of rac or the one locked page given, and unlocks each page or leaves
  // that to the read completion. The map and the bio live across the loop, so consecutive pages
  // share one lookup and one request.
  f2fs_instance *fs = fs_of(inode);
  f2fs_mem_inode *fi = F2FS_I(inode);
  // 1.
  u32 n = 1;
  bool drop = false;
  if (rac) {
    n = rac->nr_pages;
    // readahead_index remembers where a readahead in progress began. A second one from the same
    // index finds it there and unlocks its pages unread, leaving them to a later read. The first
    // resets the field to ~0u at its end.
    if (fi->readahead_index == (u32)rac->index)
      drop = true;
    else
      fi->readahead_index = (u32)rac->index;
  }
  // 2.
  f2fs_map_request map = {};
  map.seg_type = 8;
  struct bio *bio = nullptr;
  u32 last_block = 0;
  int ret = 0;
  bool processed = false;
  const u64 file_blocks = ((u64)i_size_read(inode) + BLKSIZE - 1) / BLKSIZE;
  // 3.
  for (u32 left = n; left; left--) {
    if (rac) {
      page = readahead_page(rac);
      if (!page) break;
    }
    processed = true;
    int err = 0;
    if (drop) {
      // 3.1
      unlock_page(page);
      if (rac) put_page(page);
      continue;
    }
    // 3.2
    const u64 index = file_index_of(page);
    const u64 last = min(index + n, file_blocks);
    u32 block;
    if (index >= last) {
      zero_uptodate_unlock(page);
      goto next;
    }
    // 3.3
    if (!((map.flags & MAP_MAPPED) && index > map.lblk && index < (u64)map.lblk + map.len)) {
      // The last run is used again for the pages behind its first: one found at page 10 with
      // length 4 serves 11 to 13, and page 14 needs a new lookup. A hole leaves the flags clear,
      // so the page after it is looked up too.
      map.lblk = (u32)index;
      map.len = (u32)(last - index);
      err = f2fs_map_file_blocks(inode, &map, false, MAP_MODE_DEFAULT);
      if (err) goto failed;
    }
    // 3.4
    if (!(map.flags & MAP_MAPPED) || (map.flags & MAP_UNWRITTEN)) {
      zero_uptodate_unlock(page);
      goto next;
    }
    // 3.5
    block = map.pblk + (u32)(index - map.lblk);
    SetPageMappedToDisk(page);
    if (!f2fs_check_block_address(fs, block, DATA_GENERIC_ENHANCE_READ)) {
      err = -EUCLEAN;
      goto failed;
    }
    // 3.6
    if (bio && (block != last_block + 1 || f2fs_device_index_of(fs, block) != f2fs_device_index_of(fs, last_block))) {
      f2fs_submit_read_bio(fs, bio);
      bio = nullptr;
    }
    f2fs_wait_block_writeback(inode, block);
    for (;;) {
      if (!bio) {
        bio = f2fs_read_bio_alloc(inode, block, n, rac ? REQ_READAHEAD : 0, false);
        if (!bio) {
          err = -ENOMEM;
          goto failed;
        }
      }
      if (bio_add_page(bio, page, BLKSIZE, 0) >= (int)BLKSIZE) break;
      f2fs_submit_read_bio(fs, bio);
      bio = nullptr;
    }
    count_data_read(fs);
    // f2fs_finish_read_pages takes PageError as a failed read, so a flag left from an earlier
    // attempt would spoil a good one.
    ClearPageError(page);
    last_block = block;
    goto next;
  failed:
    // 3.7
    SetPageError(page);
    // Only this page fails. It stays not up to date, and the bio with the pages before it is kept
    // and still submitted.
    zero_page_segments(page, 0, PAGE_SIZE, 0, 0);
    unlock_page(page);
  next:
    ret = err;
    // 3.8
    if (rac) put_page(page);
  }
  // 4.
  if (bio) f2fs_submit_read_bio(fs, bio);
  // 5.
  if (rac && processed && !drop) fi->readahead_index = ~0u;
  // 6.
  return drop ? 0 : ret;
}

int f2fs_data_readpage(struct file *file, struct page *page) {
  (void)file;
  // The page comes in locked and each path sees to its unlocking. An inline read that answers
  // -EAGAIN falls through to the ordinary block read.
  struct inode *inode = file_mapping_of(page)->host;
  // 1.
  if (compressed_file(inode)) {
    unlock_page(page);
    return -EOPNOTSUPP;
  }
  // 2.
  if (f2fs_inode_has_state(inode, FI_INLINE_DATA)) {
    int err = f2fs_read_inline_page(inode, page);
    if (err != -EAGAIN) return err;
  }
  // 3.
  return f2fs_read_pages(inode, nullptr, page);
}

void f2fs_data_readahead(struct readahead_request *rac) {
  struct inode *inode = rac->mapping->host;
  // Compressed and inline files are read page by page through readpage.
  if (compressed_file(inode) || f2fs_inode_has_state(inode, FI_INLINE_DATA)) return;
  f2fs_read_pages(inode, rac, nullptr);
}

// ---- page getters -----------------------------------------------------------------------------------------

int f2fs_submit_page_read(struct inode *inode, struct page *page, u32 blkaddr, u32 op_flags, bool for_write) {
  // On success the read completion unlocks the page. On error it is still locked and nothing has
  // been counted, so the caller unlocks and drops it.
  struct bio *bio = f2fs_read_bio_alloc(inode, blkaddr, 1, op_flags, for_write);
  if (!bio) return -ENOMEM;
  // The cleaner may be moving the block through the metadata cache.
  f2fs_wait_block_writeback(inode, blkaddr);
  if (bio_add_page(bio, page, BLKSIZE, 0) < (int)BLKSIZE) {
    bio_put(bio);
    return -EFAULT;
  }
  ClearPageError(page);
  count_data_read(fs_of(inode));
  f2fs_submit_read_bio(fs_of(inode), bio);
  return 0;
}

// Returns a referenced page that may still be locked with its read under way, or unlocked and up
// to date. Callers must wait for or take the page lock and then test PageUptodate, since a read
// error shows only there.
struct page *f2fs_start_data_page_read(struct inode *inode, u32 index, u32 op_flags, bool for_write) {
  f2fs_instance *fs = fs_of(inode);
  struct address_space *mapping = inode->i_mapping;
  // 1.
  struct page *page = for_write ? grab_cache_page_write_begin(mapping, index, AOP_FLAG_NOFS)
                                : find_or_create_page(mapping, index, mapping_gfp_mask(mapping));
  if (!page) return (struct page *)ERR_PTR(-ENOMEM);
  u32 blkaddr;
  int err = 0;
  f2fs_extent_info ei;
  if (f2fs_extent_cache_find(inode, index, &ei)) {
    // 2.
    blkaddr = ei.start_blkaddr + (index - ei.start_index);
    if (!f2fs_check_block_address(fs, blkaddr, DATA_GENERIC_ENHANCE_READ)) {
      err = -EUCLEAN;
      goto fail;
    }
  } else {
    // 3.
    f2fs_dnode_handle dn;
    f2fs_dnode_handle_init(&dn, fs, (u32)inode->i_ino, nullptr, nullptr, 0);
    dn.inode = inode;
    err = f2fs_find_dnode_for_index(&dn, index, DNODE_LOOKUP);
    if (err) goto fail;
    blkaddr = dn.data_blkaddr;
    f2fs_dnode_handle_release(&dn);
    // A hole is an error here, unlike in f2fs_read_pages, which fills it with zeros.
    if (blkaddr == NULL_ADDR) {
      err = -ENOENT;
      goto fail;
    }
    if (blkaddr != NEW_ADDR && !f2fs_check_block_address(fs, blkaddr, DATA_GENERIC_ENHANCE)) {
      err = -EUCLEAN;
      goto fail;
    }
  }
  // 4.
  if (PageUptodate(page)) {
    // Tested after the lookup, so a hole gives -ENOENT even if the cached page is up to date.
    unlock_page(page);
    return page;
  }
  // 5.
  if (blkaddr == NEW_ADDR) {
    zero_uptodate_unlock(page);
    return page;
  }
  // 6.
  err = f2fs_submit_page_read(inode, page, blkaddr, op_flags, for_write);
  if (err) goto fail;
  return page;
fail:
  // 7.
  unlock_page(page);
  put_page(page);
  return (struct page *)ERR_PTR(err);
}

// Returns the page unlocked, with a reference for the caller to drop. A cached page that is up to
// date is returned without looking up its block.
struct page *f2fs_lookup_data_page(struct inode *inode, u32 index) {
  struct page *page = find_get_page(inode->i_mapping, index);
  if (page && PageUptodate(page)) return page;
  if (page) put_page(page);
  page = f2fs_start_data_page_read(inode, index, 0, false);
  if (IS_ERR(page)) return page;
  wait_on_page_locked(page);
  if (!PageUptodate(page)) {
    put_page(page);
    return (struct page *)ERR_PTR(-EIO);
  }
  return page;
}

struct page *f2fs_get_locked_data_page(struct inode *inode, u32 index, bool for_write) {
  for (;;) {
    struct page *page = f2fs_start_data_page_read(inode, index, 0, for_write);
    if (IS_ERR(page)) return page;
    // Waits for the read, whose completion releases this lock. The page was unlocked until now, so
    // its mapping is tested before its content is trusted.
    lock_page(page);
    if (page->mapping != inode->i_mapping) {
      // Truncated meanwhile.
      unlock_page(page);
      put_page(page);
      continue;
    }
    if (!PageUptodate(page)) {
      unlock_page(page);
      put_page(page);
      return (struct page *)ERR_PTR(-EIO);
    }
    return page;
  }
}

// ---- the post-read stage ------------------------------------------------------------------------------

int f2fs_start_post_read_workqueue(f2fs_instance *fs) {
  // Without any of these features no queue is made and post_read_wq is left alone; the release
  // function accepts a null one.
  if (!(fs->super_record->features & POST_READ_FEATURES)) return 0;
  fs->post_read_wq = alloc_workqueue("f2fs_post_read_wq", WQ_UNBOUND_POOLS | WQ_HIGH_PRIORITY, 1);
  return fs->post_read_wq ? 0 : -ENOMEM;
}

void f2fs_release_post_read_workqueue(f2fs_instance *fs) {
  if (fs->post_read_wq) destroy_workqueue(fs->post_read_wq);
  fs->post_read_wq = nullptr;
}

int f2fs_post_read_pool_setup() {
  post_read_ctx_cache =
      kmem_cache_create("f2fs_bio_post_read_ctx", sizeof(f2fs_bio_post_read_ctx), 0, 0, nullptr);
  if (!post_read_ctx_cache) return -ENOMEM;
  post_read_ctx_pool = mempool_create_slab_pool(POST_READ_POOL, post_read_ctx_cache);
  if (!post_read_ctx_pool) {
    kmem_cache_destroy(post_read_ctx_cache);
    post_read_ctx_cache = nullptr;
    return -ENOMEM;
  }
  return 0;
}

void f2fs_post_read_pool_teardown() {
  // The pool goes before the cache, because its reserved elements were allocated from that cache.
  if (post_read_ctx_pool) mempool_destroy(post_read_ctx_pool);
  if (post_read_ctx_cache) kmem_cache_destroy(post_read_ctx_cache);
  post_read_ctx_pool = nullptr;
  post_read_ctx_cache = nullptr;
}
