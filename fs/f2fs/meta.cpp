// f2fs: metadata blocks (checkpoint packs, SIT, NAT and SSA blocks) in the
// metadata inode's page cache, indexed by block address: read with retries
// and read-ahead by area, dirtied, written back in runs through the merged
// metadata bio; and the block-address check every unit makes before it
// trusts an address.
#include "f2fs.h"
#include "nolvo/backing-dev.h"
#include "nolvo/bdev.h"
#include "nolvo/blkdev.h"
#include "nolvo/pagemap.h"
#include "nolvo/writeback.h"
#include "nolvo/mm.h"
#include "nolvo/bug.h"
#include "nolvo/dump_stack.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"

namespace {

// Test hook: reads left to fail, and their error.
int fail_reads_left;
int fail_reads_err;

// Before fs->sm exists, the bounds come from the superblock record instead. end is exclusive: the
// first block after the area is refused.
bool in_main_area(f2fs_instance *fs, u32 blkaddr, bool to_volume_end) {
  u32 main_start, end;
  if (fs->sm) {
    main_start = fs->sm->main_blkaddr;
    end = to_volume_end ? fs->sm->seg0_blkaddr + (fs->sm->segment_count << LOG_BLOCKS_PER_SEG)
                        : main_start + (fs->sm->main_segments << LOG_BLOCKS_PER_SEG);
  } else {
    const f2fs_disk_super *raw = fs->super_record;
    main_start = raw->main_blkaddr;
    end = to_volume_end ? raw->segment0_blkaddr + (raw->segment_count << LOG_BLOCKS_PER_SEG)
                        : main_start + (raw->main_segment_count << LOG_BLOCKS_PER_SEG);
  }
  return blkaddr >= main_start && blkaddr < end;
}

}  // namespace

// The block's bit in the live map of its segment (most significant bit first).
bool f2fs_block_live(f2fs_instance *fs, u32 blkaddr) {
  if (!fs->sm || !fs->sm->sit) return false;
  // segno indexes sentries without a range check, so blkaddr has to be a main-area address;
  // f2fs_check_block_address tests the area first.
  u32 segno = f2fs_get_segno(fs, blkaddr);
  u32 off = (blkaddr - fs->sm->seg0_blkaddr) & (BLOCKS_PER_SEG - 1);
  const f2fs_segment_entry *se = &fs->sm->sit->sentries[segno];
  // For off = 10 this is byte 1 and mask 0x80 >> 2 = 0x20.
  return se->live_map[off >> 3] & (0x80u >> (off & 7));
}

void f2fs_meta_fail_reads(f2fs_instance *, int n, int err) {
  fail_reads_left = n;
  fail_reads_err = err;
}

// What blkaddr means depends on kind: for META_SIT it is a block index within the table, for the
// other range-checked kinds a device address. The SIT, SSA and CP cases read fs->sm, so it must
// exist by then.
bool f2fs_check_block_address(f2fs_instance *fs, u32 blkaddr, blkaddr_kind kind) {
  switch (kind) {
  case META_NAT:
    return true;
  case META_SIT:
    // Rounds up to whole blocks: with 55 entries to a block, 100 main segments give (100 + 54) /
    // 55 = 2, so indexes 0 and 1 pass.
    return blkaddr < (fs->sm->main_segments + SIT_ENTRY_PER_BLOCK - 1) / SIT_ENTRY_PER_BLOCK;
  case META_SSA:
    return blkaddr >= fs->sm->ssa_blkaddr && blkaddr < fs->sm->main_blkaddr;
  case META_CP:
    return blkaddr >= f2fs_start_cp_addr(fs) && blkaddr < fs->sm->sit->sit_base_addr;
  case META_POR:
    return in_main_area(fs, blkaddr, true);
  case DATA_GENERIC:
  case DATA_GENERIC_ENHANCE:
  case DATA_GENERIC_ENHANCE_READ:
  case DATA_GENERIC_ENHANCE_UPDATE: {
    if (!in_main_area(fs, blkaddr, true)) {
      f2fs_sb_printk(fs, KERN_WARNING "access invalid blkaddr:%u", blkaddr);
      f2fs_set_need_fsck(fs);
      dump_stack();
      return false;
    }
    if (kind == DATA_GENERIC) return true;
    bool live = f2fs_block_live(fs, blkaddr);
    // The sense is turned round here: a live block is what gets logged as an error, yet the result
    // for it is true. False covers both a block not in use and an address outside the area.
    if (kind == DATA_GENERIC_ENHANCE_UPDATE) {
      if (live) {
        f2fs_sb_printk(fs, KERN_ERR "Inconsistent error blkaddr:%u, sit bitmap:%d", blkaddr, 1);
        f2fs_set_need_fsck(fs);
      }
      return live;
    }
    // DATA_GENERIC_ENHANCE_READ gives the same result without the log line, stack dump or fsck
    // mark.
    if (kind == DATA_GENERIC_ENHANCE && !live) {
      f2fs_sb_printk(fs, KERN_ERR "Inconsistent error blkaddr:%u, sit bitmap:%d", blkaddr, 0);
      f2fs_set_need_fsck(fs);
      dump_stack();
    }
    return live;
  }
  case META_GENERIC: {
    u32 seg0 = fs->sm ? fs->sm->seg0_blkaddr : fs->super_record->segment0_blkaddr;
    u32 main_start = fs->sm ? fs->sm->main_blkaddr : fs->super_record->main_blkaddr;
    return blkaddr >= seg0 && blkaddr < main_start;
  }
  case META_MAX:
  default:
    BUG();
  }
}

namespace {

f2fs_instance *meta_fs(struct page *page) { return (f2fs_instance *)page->mapping->private_data; }

// A single-page read of a metadata block into its page (locked; the read's end unlocks it).
int submit_meta_read(f2fs_instance *fs, struct page *page, u32 blkaddr, u32 op_flags, bool for_recovery) {
  f2fs_io_request req = {};
  req.fs = fs;
  req.type = META;
  req.temp = HOT;
  req.op = REQ_OP_READ;
  req.op_flags = op_flags;
  req.page = page;
  req.new_blkaddr = req.old_blkaddr = blkaddr;
  req.for_recovery = for_recovery;
  // On an error no read is under way to unlock the page, so the caller has to do it.
  int err = f2fs_submit_one_page_bio(&req);
  if (!err) f2fs_iostat_account(fs, FS_META_READ_IO, BLKSIZE);
  return err;
}

long write_dirty_meta_pages_of(f2fs_instance *fs, struct address_space *mapping, page_type type, long limit,
                               int io_type);

// Compared in 64 bits. A device of 1 MiB holds blocks 0 to 255, so 256 is already past its end.
bool past_device(f2fs_instance *fs, u32 blkaddr) { return (u64)blkaddr >= (u64)bdev_size(fs->bdev) / BLKSIZE; }

}  // namespace

u8 *f2fs_meta_bytes(struct page *page) { return (u8 *)lowmem_page_address(page); }

// On success the page comes back locked and with a reference, to be given back through
// f2fs_put_meta_page. A failed page allocation is retried, not reported.
struct page *f2fs_get_meta_page_locked(f2fs_instance *fs, u32 blkaddr, bool is_meta) {
  // An address from the disk may lie past the device's end: no read will ever fill it.
  if (past_device(fs, blkaddr)) return (struct page *)ERR_PTR(-EIO);
  struct address_space *mapping = fs->meta_mapping;
  for (;;) {
    struct page *page = find_or_create_page(mapping, blkaddr, GFP_NOFS);
    if (!page) {
      yield();
      continue;
    }
    // Comes before the cached-page test, so an armed failure also hits a block already in the
    // cache.
    if (fail_reads_left > 0) {
      fail_reads_left--;
      f2fs_put_meta_page(page);
      return (struct page *)ERR_PTR(fail_reads_err);
    }
    if (PageUptodate(page)) return page;
    int err = submit_meta_read(fs, page, blkaddr, is_meta ? REQ_META_IO | REQ_PRIO_IO : REQ_PRIO_IO, !is_meta);
    if (err) {
      f2fs_put_meta_page(page);
      return (struct page *)ERR_PTR(err);
    }
    // The end of the read unlocks the page, so taking the lock again is how this waits for it.
    lock_page(page);
    if (page->mapping != mapping) {  // truncated meanwhile
      f2fs_put_meta_page(page);
      continue;
    }
    if (!PageUptodate(page)) {
      f2fs_put_meta_page(page);
      return (struct page *)ERR_PTR(-EIO);
    }
    return page;
  }
}

struct page *f2fs_read_meta_page(f2fs_instance *fs, u32 blkaddr) { return f2fs_get_meta_page_locked(fs, blkaddr, true); }

struct page *f2fs_read_recovery_page(f2fs_instance *fs, u32 blkaddr) {
  return f2fs_get_meta_page_locked(fs, blkaddr, false);
}

struct page *f2fs_read_meta_page_or_stop(f2fs_instance *fs, u32 blkaddr) {
  struct page *page;
  int tries = 0;
  for (;;) {
    page = f2fs_get_meta_page_locked(fs, blkaddr, true);
    if (!IS_ERR(page)) return page;
    // Just -EIO is tried again: tries reaches 9 at the ninth failure, and then checkpoints are
    // halted. Other errors halt them at once. The error pointer is still returned, so the caller
    // must test for it.
    if (PTR_ERR(page) == -EIO && ++tries < 9) continue;
    f2fs_halt_checkpoints(fs, false);
    return page;
  }
}

void f2fs_put_meta_page(struct page *page) {
  unlock_page(page);
  put_page(page);
}

// start is a table index for META_NAT and META_SIT and a device address for the other kinds. The
// result counts blocks walked over, including those already cached or skipped, not reads sent.
int f2fs_readahead_meta_pages(f2fs_instance *fs, u32 start, int nrpages, blkaddr_kind kind, bool sync) {
  struct address_space *mapping = fs->meta_mapping;
  struct task_plug plug;
  u32 blkno = start;
  int passed = 0;
  blk_start_plug(&plug);
  for (; nrpages-- > 0; blkno++, passed++) {
    if (!f2fs_check_block_address(fs, blkno, kind)) break;
    u32 blkaddr;
    switch (kind) {
    case META_NAT:
      // An index past the NAT's end starts over at 0, as the address check accepts everything for
      // this kind.
      if (blkno >= fs->nm->nat_block_count) blkno = 0;
      blkaddr = f2fs_nat_block_address(fs->nm, blkno);
      break;
    case META_SIT:
      if (blkno >= (fs->sm->sit->sit_blocks)) goto out;
      // The SIT has two copies, sit_blocks apart, and the bitmap tells which one to read. With
      // base 1000, sit_blocks 60 and blkno 10, a set bit 0x20 in byte 1 gives 1000 + 10 + 60 =
      // 1070, a clear one 1010.
      blkaddr = fs->sm->sit->sit_base_addr + blkno +
                ((fs->sm->sit->sit_bitmap[blkno >> 3] & (0x80u >> (blkno & 7))) ? fs->sm->sit->sit_blocks : 0);
      break;
    case META_SSA:
    case META_CP:
    case META_POR:
      blkaddr = blkno;
      break;
    default:
      BUG();
    }
    if (past_device(fs, blkaddr)) continue;
    // Read-ahead is optional, so a page locked by someone else is passed over, not waited for.
    struct page *page = pagecache_get_page(mapping, blkaddr, FIND_LOCK | FIND_CREATE | FIND_NOWAIT, GFP_NOFS);
    if (!page) continue;
    if (PageUptodate(page)) {
      f2fs_put_meta_page(page);
      continue;
    }
    u32 flags = sync ? REQ_META_IO | REQ_PRIO_IO : REQ_READAHEAD;
    if (kind == META_POR) flags &= ~REQ_META_IO;
    // A started read unlocks the page when it ends; the reference can go right away in both cases.
    if (submit_meta_read(fs, page, blkaddr, flags, kind == META_POR)) unlock_page(page);
    put_page(page);
  }
out:
  blk_finish_plug(&plug);
  return passed;
}

// For a block about to be overwritten whole: nothing is read, and the page is marked up to date
// with whatever it holds, so the caller has to fill all of it.
struct page *f2fs_prepare_meta_page(f2fs_instance *fs, u32 blkaddr) {
  if (past_device(fs, blkaddr)) return (struct page *)ERR_PTR(-EIO);
  struct page *page;
  while (!(page = find_or_create_page(fs->meta_mapping, blkaddr, GFP_NOFS))) yield();
  // A write still in flight must finish first, or the new contents could get into it.
  f2fs_wait_page_writeback_done(fs, page, META, true, true);
  SetPageUptodate(page);
  return page;
}

void f2fs_readahead_meta_page_if_absent(f2fs_instance *fs, u32 blkaddr) {
  struct page *page = find_get_page(fs->meta_mapping, blkaddr);
  bool present = page && PageUptodate(page);
  if (page) put_page(page);
  if (!present) f2fs_readahead_meta_pages(fs, blkaddr, 256, META_POR, true);
}

void f2fs_drop_meta_cache_block(f2fs_instance *fs, u32 blkaddr) {
  if (fs->meta_mapping) invalidate_mapping_pages(fs->meta_mapping, blkaddr, blkaddr);
}

int f2fs_mark_mapping_page_dirty(struct page *page, count_type t) {
  if (!PageUptodate(page)) SetPageUptodate(page);
  // A page already dirty has been counted, so the count rises once per change from clean to dirty;
  // f2fs_meta_write_one lowers it after the write.
  if (PageDirty(page)) return 0;
  __set_page_dirty_nobuffers(page);
  f2fs_inc_page_count(meta_fs(page), t);
  if (!PagePrivate(page)) {
    SetPagePrivate(page);
    get_page(page);
  }
  return 1;
}

int f2fs_meta_set_page_dirty(struct page *page) { return f2fs_mark_mapping_page_dirty(page, F2FS_DIRTY_META); }

// ---- write-back ----------------------------------------------------------------------------------------

int f2fs_meta_write_one(struct page *page, struct writeback_request *wbc, u32 io_type) {
  // Returns 0 with the page unlocked, or AOP_WRITEPAGE_ACTIVATE with it still locked and dirty,
  // for the caller to unlock.
  f2fs_instance *fs = meta_fs(page);
  const bool reclaim = wbc && wbc->from_reclaim;
  // Metadata never goes out after a checkpoint error or during roll-forward, nor for reclaim before
  // the summary area (the checkpoint writes those): it stays dirty.
  if (f2fs_checkpoint_error(fs) || f2fs_is_state(fs, SBI_POR_DOING) || (reclaim && page->index < fs->sm->ssa_blkaddr)) {
    // The page is still in the F2FS_DIRTY_META count, so it is marked dirty again without
    // f2fs_mark_mapping_page_dirty, which would count it twice.
    if (wbc) redirty_page_for_writepage(wbc, page);
    else __set_page_dirty_nobuffers(page);
    return AOP_WRITEPAGE_ACTIVATE;
  }
  f2fs_write_meta_page(fs, page, io_type);
  f2fs_dec_page_count(fs, F2FS_DIRTY_META);
  if (reclaim) f2fs_flush_merged_bio_if_holds(fs, nullptr, page, 0, META);
  unlock_page(page);
  if (f2fs_checkpoint_error(fs)) f2fs_flush_merged_bio(fs, META);
  return 0;
}

int f2fs_meta_writepage(struct page *page, struct writeback_request *wbc) {
  return f2fs_meta_write_one(page, wbc, FS_META_IO);
}

int f2fs_meta_writepages(struct address_space *mapping, struct writeback_request *wbc) {
  f2fs_instance *fs = (f2fs_instance *)mapping->private_data;
  constexpr s32 BATCH_PAGES = 256;
  // Small amounts wait for the checkpoint, which writes them anyway; so does a held checkpoint lock.
  // The threshold falls to 0 while the device is over its dirty limit.
  const s32 threshold = mapping->host && inode_to_bdi(mapping->host)->wb.over_limit ? 0 : 8 * BATCH_PAGES;
  // The mutex is tried last, so a return for an earlier reason holds no lock. The threshold is
  // normally 8 * 256 = 2048 pages.
  if (f2fs_is_state(fs, SBI_POR_DOING) ||
      (wbc->mode != SYNC_ALL && atomic_read(&fs->page_counts[F2FS_DIRTY_META]) < threshold) ||
      !mutex_trylock(&fs->cp_mutex)) {
    // The dirty metadata left for the checkpoint counts as skipped, so the flusher requeues it.
    wbc->pages_redirtied += atomic_read(&fs->page_counts[F2FS_DIRTY_META]);
    return 0;
  }
  s32 adjust = 0;
  if (wbc->mode != SYNC_ALL) {
    // A batch of 256 is tried whatever was asked, and adjust corrects the budget afterwards: with
    // 100 asked, adjust is 156, and 50 written leave 256 - 50 - 156 = 50.
    adjust = BATCH_PAGES - wbc->pages_to_write;
    wbc->pages_to_write = BATCH_PAGES;
  }
  long written = write_dirty_meta_pages_of(fs, mapping, META, wbc->pages_to_write, FS_META_IO);
  mutex_unlock(&fs->cp_mutex);
  long left = (long)wbc->pages_to_write - written - adjust;
  wbc->pages_to_write = (s32)(left > 0 ? left : 0);
  return 0;
}

const struct aops f2fs_meta_aops = {
    .writepage = f2fs_meta_writepage,
    .writepages = f2fs_meta_writepages,
    .mark_dirty = f2fs_meta_set_page_dirty,
    .invalidatepage = f2fs_invalidate_cached_page,
    .releasepage = f2fs_release_cached_page,
    .migratepage = f2fs_migrate_cached_page,
};

namespace {

long write_dirty_meta_pages_of(f2fs_instance *fs, struct address_space *mapping, page_type type, long limit,
                               int io_type) {
  constexpr unsigned int BATCH = 15;
  struct page *pages[BATCH];
  unsigned long index = 0, last = ~0ul;  // the index before the next page of a limited walk
  long written = 0;
  bool stop = false;
  struct task_plug plug;
  blk_start_plug(&plug);
  struct writeback_request wbc = {};
  wbc.mode = SYNC_NO_WAIT;
  unsigned int nr;
  while (!stop && (nr = find_get_pages_range_tag(mapping, &index, ~0ul, PAGECACHE_TAG_DIRTY, BATCH, pages))) {
    for (unsigned int i = 0; i < nr; i++) {
      struct page *page = pages[i];
      // A limited walk writes one run of consecutive blocks from its first page; a page skipped
      // breaks the run.
      if (last == ~0ul) last = page->index - 1;
      if (limit != LONG_MAX && page->index != last + 1) {
        stop = true;
        break;
      }
      lock_page(page);
      // The page was found without its lock, so by now it may have been truncated or already
      // written by someone else.
      if (page->mapping != mapping || !PageDirty(page)) {
        unlock_page(page);
        continue;
      }
      f2fs_wait_page_writeback_done(fs, page, META, true, true);
      if (!clear_page_dirty_for_io(page)) {
        unlock_page(page);
        continue;
      }
      // The page was kept dirty and is still locked; the pages after it in this batch are left
      // alone.
      if (f2fs_meta_write_one(page, &wbc, (u32)io_type)) {
        unlock_page(page);
        break;
      }
      written++;
      last = page->index;
      if (written >= limit) break;
    }
    // The lookup took a reference on each page found, also on those a break left unvisited.
    for (unsigned int i = 0; i < nr; i++) put_page(pages[i]);
    if (!index) break;  // the lookup reached the end of the index space
    _cond_resched();
  }
  // Written pages may still wait in the merged bio; flushing it sends them to the device.
  if (written) f2fs_flush_merged_bio(fs, type);
  blk_finish_plug(&plug);
  return written;
}

}  // namespace

long f2fs_write_dirty_meta_pages(f2fs_instance *fs, page_type type, long limit, int io_type) {
  return fs->meta_mapping ? write_dirty_meta_pages_of(fs, fs->meta_mapping, type, limit, io_type) : 0;
}
