// ext4 write-back: writepages gathers runs of delayed or unwritten blocks
// from the dirty pages into extents of up to 2048 blocks, allocates each
// with one mapping call under a journal handle and submits the pages in
// bios that follow contiguous disk blocks.  Every batch of bios shares an
// I/O-end record; writes into unwritten extents are converted after the
// last bio, on the "ext4-rsv-conversion" workqueue.
#include "ext4.h"
#include "inline.h"
#include "mballoc.h"

#include "nolvo/backing-dev.h"
#include "nolvo/bdev.h"
#include "nolvo/bio.h"
#include "nolvo/jiffies.h"
#include "nolvo/mm_util.h"
#include "nolvo/vmscan.h"
#include "nolvo/blkdev.h"
#include "nolvo/buffer_head.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/highmem.h"
#include "nolvo/jbd2.h"
#include "nolvo/kernel.h"
#include "nolvo/page-flags.h"
#include "nolvo/pagemap.h"
#include "nolvo/pagevec.h"
#include "nolvo/printk.h"
#include "nolvo/ratelimit.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/wait_bit.h"
#include "nolvo/workqueue.h"
#include "nolvo/writeback.h"

namespace {

constexpr int HANDLE_EXT_CONVERT = 11;  // the handle that converts written unwritten ranges

// With 4 KiB blocks this caps one extent at 8 MiB. The journal credits asked for in
// ext4_writepages count on this bound, so the two must change together.
constexpr u32 MAX_WRITEPAGES_EXTENT_LEN = 2048;
constexpr unsigned int IO_END_UNWRITTEN = 0x1;
// The buffer states that call for a mapping request. Buffers join one extent only when both bits
// agree, so a delayed run and an unwritten run are mapped separately.
constexpr unsigned long BH_EXTENT_FLAGS = BH_DELAYED | BH_UNWRITTEN;

// Ties together the bios of one batch and what must happen after the last of them. Its creator
// holds one reference and each bio takes another; whoever drops the last one converts the ranges
// if needed and frees the record.
struct ext4_io_end {
  // Links the record into the inode's i_rsv_conversion_list while it waits for the worker; empty
  // at other times, which io_end_release checks.
  struct list_head list;
  // Reserved journal handle for the conversion, taken over from the mapping handle by
  // map_one_extent. It must be used or given back before the record is released.
  handle_t *handle;
  struct inode *inode;
  // Finished bios of an unwritten record, chained through list_next. Their pages stay under
  // write-back until io_end_release ends them.
  struct bio *completed_bios;
  unsigned int flag;
  atomic_t count;
  // Byte ranges to convert, in the order they were gathered; the tail is the one still growing.
  struct list_head vec_list;
};

// One contiguous byte range of the file, offset and size both in bytes. The size starts at 0 and
// grows as pages of the range are processed.
struct ext4_io_end_vec {
  struct list_head list;
  s64 offset;
  s64 size;
};

// The bio being built. It stays open across pages so that neighbouring pages on contiguous blocks
// share it, hence the final ext4_io_submit_bio call once a batch is complete.
struct ext4_io_submit_state {
  struct writeback_request *wbc;
  struct bio *bio;
  struct ext4_io_end *io_end;
  // The disk block that would extend the open bio; it means something only while bio is set.
  u64 next_block;
};

struct ext4_writeback_ctx {
  struct inode *inode;
  struct writeback_request *wbc;
  // Pages in [first_page, next_page) are locked by this context and not yet submitted. Submitting
  // a page moves first_page up by one, so the range is empty when everything taken was sent.
  // last_page is the inclusive end of the scan.
  unsigned long first_page, next_page, last_page;
  struct ext4_map_request map;
  struct ext4_io_submit_state io;
  // do_map says a journal handle is open, so extents may be gathered; without it the scan stops at
  // the first buffer that needs mapping. scanned_until_end ends the loop in ext4_writepages.
  bool do_map, scanned_until_end;
};

struct kmem_cache *io_end_cachep, *io_end_vec_cachep;
DEFINE_RATELIMIT_RECORD(buffer_io_error_limit, 5 * HZ, 10);

// The I/O-end wait queues, shared by every inode and chosen by its address:
// an inode's last unwritten record converted wakes its queue.
constexpr unsigned int IO_END_WQ_COUNT = 37;
struct wait_queue_head ext4__ioend_wq[IO_END_WQ_COUNT];

struct wait_queue_head *ioend_wq(struct inode *inode) {
  return &ext4__ioend_wq[(unsigned long)inode % IO_END_WQ_COUNT];
}

// ---- I/O-end records ----------------------------------------------------------------------------------

struct ext4_io_end *ext4_io_end_alloc(struct inode *inode, gfp_t gfp) {
  auto *io = (struct ext4_io_end *)kmem_cache_zalloc(io_end_cachep, gfp);
  if (!io) return nullptr;
  INIT_LIST_HEAD(&io->list);
  INIT_LIST_HEAD(&io->vec_list);
  io->inode = inode;
  // The caller's own reference keeps the record alive while bios are still being added, even if
  // the earlier ones have already completed.
  atomic_set(&io->count, 1);
  return io;
}

struct ext4_io_end *ext4_io_end_get(struct ext4_io_end *io) {
  atomic_inc(&io->count);
  return io;
}

struct ext4_io_end_vec *ext4_io_end_add_vec(struct ext4_io_end *io) {
  // GFP_NOFS because this runs with a journal handle open and pages locked: memory reclaim must
  // not come back into the filesystem. Failure is returned as an ERR_PTR, not as null.
  auto *vec = (struct ext4_io_end_vec *)kmem_cache_zalloc(io_end_vec_cachep, GFP_NOFS);
  if (!vec) return (struct ext4_io_end_vec *)ERR_PTR(-ENOMEM);
  INIT_LIST_HEAD(&vec->list);
  list_add_tail(&vec->list, &io->vec_list);
  return vec;
}

// The range now being extended. At least one must have been added, which
// mpage_map_and_submit_extent does before it maps anything.
struct ext4_io_end_vec *ext4_io_end_last_vec(struct ext4_io_end *io) {
  BUG_ON(list_empty(&io->vec_list));
  return list_last_entry(&io->vec_list, struct ext4_io_end_vec, list);
}

// Ends write-back of one page's part [off, off + len) of a bio, buffer by buffer.
void finish_page_part(struct page *page, unsigned int off, unsigned int len, int error) {
  if (error) {
    SetPageError(page);
    // The mapping records -EIO whatever the device's error was, so that a later fsync can report
    // the loss.
    mapping_set_error(page->mapping, -EIO);
  }
  unsigned long flags;
  local_irq_save(flags);
  struct buffer_head *head = page_buffers(page), *bh = head;
  unsigned int start = 0, under_io = 0;
  do {
    unsigned int end = start + bh->b_size;
    // Only buffers lying wholly inside the part are finished. With 1 KiB buffers, off 1024 and len
    // 2048 finish the second and third; if the first or fourth is still marked as under I/O, the
    // page's write-back does not end here but with a later part.
    if (start >= off && end <= off + len) {
      clear_buffer_async_write(bh);
      if (error) {
        set_buffer_write_io_error(bh);
        // Lets through at most 10 messages per 5 seconds, so a failing disk does not flood the
        // log.
        if (___ratelimit(&buffer_io_error_limit, "buffer_io_error"))
          printk(KERN_ERR "Buffer I/O error on device %s, logical block %llu\n", page->mapping->host->i_sb->s_id,
                 (unsigned long long)bh->b_blocknr);
      }
    } else if (buffer_async_write(bh)) {
      under_io++;
    }
    start = end;
    bh = bh->b_page_next;
  } while (bh != head);
  arch_local_irq_restore(flags);
  // Page write-back covers the page as a whole, so it ends only when this walk found no other
  // buffer waiting for a bio.
  if (!under_io) end_page_writeback(page);
}

// A segment may span several physically contiguous pages.
void finish_bio_pages(struct bio *bio) {
  int error = blk_status_to_errno(bio->status);
  bio_for_each_page_range(bio, [&](struct page *page, unsigned int poff, unsigned int n) {
    finish_page_part(page, poff, n, error);
  });
}

void io_end_vecs_free(struct ext4_io_end *io) {
  while (!list_empty(&io->vec_list)) {
    struct ext4_io_end_vec *vec = list_first_entry(&io->vec_list, struct ext4_io_end_vec, list);
    list_del(&vec->list);
    kmem_cache_free(io_end_vec_cachep, vec);
  }
}

// Final teardown, after any conversion. The pages of the kept bios end their write-back here, so a
// waiter on them wakes when the conversion has already been tried.
void io_end_release(struct ext4_io_end *io) {
  BUG_ON(!list_empty(&io->list));
  BUG_ON(io->flag & IO_END_UNWRITTEN);
  WARN_ON(io->handle);
  for (struct bio *bio = io->completed_bios, *next; bio; bio = next) {
    // The link is read first because bio_put may free the bio.
    next = bio->list_next;
    bio->list_next = nullptr;
    finish_bio_pages(bio);
    bio_put(bio);
  }
  io_end_vecs_free(io);
  kmem_cache_free(io_end_cachep, io);
}

// Takes the record out of the inode's count of unwritten records, which map_one_extent raised once
// when it set the flag. It is called whether or not the conversion succeeded, since waiters would
// otherwise sleep on.
void clear_unwritten(struct ext4_io_end *io) {
  if (!(io->flag & IO_END_UNWRITTEN)) return;
  io->flag &= ~IO_END_UNWRITTEN;
  struct ext4_incore_inode *ei = EXT4_I(io->inode);
  if (atomic_dec_and_test(&ei->i_unwritten_count)) wake_up_all(ioend_wq(io->inode));
}

// Converts the written ranges of an unwritten record in its reserved handle.
int ext4_convert_unwritten_io_end_vec(struct ext4_io_end *io) {
  struct inode *inode = io->inode;
  handle_t *handle = nullptr;
  if (io->handle) {
    // The reservation was made when the mapping handle started, so the conversion needs no new
    // journal space. The pointer is cleared whatever the outcome, because the start uses up the
    // reservation and io_end_release warns about a handle left behind.
    handle = __ext4_journal_start_reserved(io->handle, __LINE__, HANDLE_EXT_CONVERT);
    io->handle = nullptr;
    if (IS_ERR(handle)) return (int)PTR_ERR(handle);
  }
  int ret = 0;
  struct ext4_io_end_vec *vec;
  // Stops at the first range that fails; later ranges stay unwritten. The handle is still stopped,
  // and the conversion's error takes precedence over the one from the stop.
  list_for_each_entry(vec, &io->vec_list, list) {
    ret = ext4_convert_unwritten_extents(handle, inode, vec->offset, vec->size);
    if (ret) break;
  }
  if (handle) {
    int err = __ext4_journal_stop("ext4_convert_unwritten_io_end_vec", __LINE__, handle);
    if (!ret) ret = err;
  }
  return ret;
}

// Drops a reference where sleeping is allowed and no handle is open: the last put converts the
// ranges on the spot. Bio completion, or a caller still holding a handle, uses
// ext4_io_end_put_deferred instead.
int ext4_io_end_put(struct ext4_io_end *io) {
  int err = 0;
  if (!atomic_dec_and_test(&io->count)) return 0;
  if (io->flag & IO_END_UNWRITTEN) {
    err = ext4_convert_unwritten_io_end_vec(io);
    clear_unwritten(io);
  }
  io_end_release(io);
  return err;
}

// Drops a reference without starting a transaction: a last put with ranges to convert only queues
// the record for ext4_rsv_conversion_work, which makes it usable from bio completion.
void ext4_io_end_put_deferred(struct ext4_io_end *io) {
  if (!atomic_dec_and_test(&io->count)) return;
  // Nothing to convert, so the record can go at once. An unused reservation is handed back to the
  // journal first.
  if (!(io->flag & IO_END_UNWRITTEN) || list_empty(&io->vec_list)) {
    if (io->handle) {
      jbd2_journal_free_reserved(io->handle);
      io->handle = nullptr;
    }
    clear_unwritten(io);
    io_end_release(io);
    return;
  }
  struct inode *inode = io->inode;
  struct ext4_incore_inode *ei = EXT4_I(inode);
  WARN_ON(EXT4_SB(inode->i_sb)->s_journal && !io->handle);
  unsigned long flags;
  spin_lock_irqsave(&ei->i_completed_io_lock, flags);
  bool was_empty = list_empty(&ei->i_rsv_conversion_list);
  list_add_tail(&io->list, &ei->i_rsv_conversion_list);
  spin_unlock_irqrestore(&ei->i_completed_io_lock, flags);
  // Work is queued only for the first record on the list. The worker takes the whole list in one
  // go under the same lock, so records added to a non-empty list are picked up by the run already
  // queued, and the first one after that run's splice queues a new run.
  if (was_empty) queue_work(EXT4_SB(inode->i_sb)->s_rsv_conversion_wq, &ei->i_rsv_conversion_work);
}

// The block a write bio started at, from its first buffer: by completion
// the bio's cursor has moved past the data and carries the partition's start.
u64 bio_first_block(struct bio *bio, struct inode *inode) {
  if (bio->vec_count) {
    const struct bio_vec &bv = bio->vecs[0];
    // A segment's offset may reach past its first page. With 4 KiB pages an offset of 5120 means
    // the next page at 1024, and the buffer starting at byte 1024 gives the block.
    struct page *page = bv.bv_page + (bv.bv_offset >> PAGE_SHIFT);
    unsigned int off = bv.bv_offset & (PAGE_SIZE - 1), start = 0;
    if (page_has_buffers(page)) {
      struct buffer_head *head = page_buffers(page), *bh = head;
      do {
        if (start == off) return bh->b_blocknr;
        start += bh->b_size;
        bh = bh->b_page_next;
      } while (bh != head);
    }
  }
  // Fallback for a bio without segments or buffers: sectors to blocks, so a shift by 3 with 4 KiB
  // blocks.
  return bio->cursor.sector >> (inode->i_blkbits - 9);
}

// Completion of one write bio. It records an error on the mapping and the superblock, then either
// ends the pages at once or leaves them to the record when unwritten extents are involved.
void ext4_end_bio(struct bio *bio) {
  auto *io = (struct ext4_io_end *)bio->owner_data;
  if (!io) {
    char name[BDEVNAME_SIZE];
    WARN_ONCE(1, "io_end is NULL: %s: sector %llu len %u err %d\n", bio_devname(bio, name),
              (unsigned long long)bio->cursor.sector, bio_sectors(bio), bio->status);
    finish_bio_pages(bio);
    bio_put(bio);
    return;
  }
  struct inode *inode = io->inode;
  if (bio->status) {
    int err = blk_status_to_errno(bio->status);
    ext4_report_warning(inode->i_sb, "ext4_end_bio", __LINE__,
                        "I/O error %d writing to inode %lu starting block %llu)", bio->status, inode->i_ino,
                        (unsigned long long)bio_first_block(bio, inode));
    mapping_set_error(inode->i_mapping, err);
    // Also noted on the superblock, so that a sync of the whole filesystem can learn of it and not
    // only an fsync of this file.
    errseq_set(&inode->i_sb->s_wb_err, err);
  }
  if (io->flag & IO_END_UNWRITTEN) {
    // Pages end only after the conversion: keep the bio on the record.
    unsigned long flags;
    local_irq_save(flags);
    // The bio is linked before the reference is dropped, because that put may be the last one and
    // pass the record on for conversion and release.
    bio->list_next = io->completed_bios;
    io->completed_bios = bio;
    arch_local_irq_restore(flags);
    ext4_io_end_put_deferred(io);
  } else {
    // The record goes first: once the pages end their write-back nothing here holds the inode any
    // longer, and the put still reads it through the record.
    ext4_io_end_put_deferred(io);
    finish_bio_pages(bio);
    bio_put(bio);
  }
}

// ---- bio building --------------------------------------------------------------------------------------

void ext4_io_submit_bio(struct ext4_io_submit_state *io) {
  // Sends the open bio, if there is one; without one it does nothing, so callers may use it freely
  // as a flush.
  if (!io->bio) return;
  io->bio->op_flags = REQ_OP_WRITE | wbc_to_write_flags(io->wbc);
  submit_bio(io->bio);
  io->bio = nullptr;
}

// Adds one buffer to the open bio, or starts a new bio when the disk block does not follow the
// last one or the bio is full. The buffer must already be marked async_write.
void io_submit_add_bh(struct ext4_io_submit_state *io, struct inode *inode, struct page *page,
                      struct buffer_head *bh) {
  unsigned int offset = (unsigned int)((unsigned long)bh->b_bytes & (PAGE_SIZE - 1));
  if (io->bio && bh->b_blocknr != io->next_block) ext4_io_submit_bio(io);
  for (;;) {
    if (!io->bio) {
      struct bio *bio = bio_alloc(GFP_NOIO | __GFP_NOFAIL, BIO_MAX_VECS);
      struct bdev *bdev = bh->b_device;
      bio->disk = bdev->bd_gendisk;
      bio->partition_no = bdev->bd_part_number;
      // Block number to 512-byte sectors: block 100 of 4096 bytes starts at sector 800.
      bio->cursor.sector = bh->b_blocknr * (bh->b_size >> 9);
      bio->on_complete = ext4_end_bio;
      // Each bio holds its own reference, dropped in ext4_end_bio, so the record outlives the last
      // of them.
      bio->owner_data = ext4_io_end_get(io->io_end);
      bio->lifetime_hint = inode->i_write_hint;
      if (io->wbc) wbc_init_bio(io->wbc, bio);
      io->bio = bio;
      io->next_block = bh->b_blocknr;
    }
    // A short add means the bio is full. It is submitted, and the loop opens a new one that starts
    // at this same block.
    if (bio_add_page(io->bio, page, bh->b_size, offset) == (int)bh->b_size) break;
    ext4_io_submit_bio(io);
  }
  // The write-back owner learns whose bytes these are.
  if (io->wbc) wbc_account_cgroup_owner(io->wbc, page, bh->b_size);
  io->next_block++;
  clear_buffer_dirty(bh);
}

// Submits the page's written buffers below `len`; the page is unlocked.
int ext4_write_page_bios(struct ext4_io_submit_state *io, struct page *page, unsigned int len, bool keep_towrite) {
  struct inode *inode = page->mapping->host;
  BUG_ON(!PageLocked(page));
  BUG_ON(PageWriteback(page));
  // Write-back is set before a bio can go out and before the page is unlocked, since completion
  // ends it. With keep_towrite the page keeps its TOWRITE tag, so a running sync pass finds it
  // again.
  __test_set_page_writeback(page, keep_towrite);
  ClearPageError(page);
  // The part past the end of file is zeroed at every write, as a memory mapping can leave bytes
  // there that must not reach the disk.
  if (len < PAGE_SIZE) zero_page_segments(page, len, PAGE_SIZE);
  struct buffer_head *head = page_buffers(page), *bh = head;
  unsigned int start = 0, nr_to_submit = 0;
  do {
    // Buffers that start at or past len need no write. With len 1808 and 1 KiB buffers, those at 0
    // and 1024 are written and those at 2048 and 3072 only marked clean.
    if (start >= len) {
      clear_buffer_dirty(bh);
      set_buffer_uptodate(bh);
    } else if (!buffer_dirty(bh) || buffer_delay(bh) || !buffer_mapped(bh) || buffer_unwritten(bh)) {
      // Delayed and unwritten buffers stay dirty for a later pass that can map them; only a buffer
      // without any mapping loses its dirty bit. The open bio is sent because the run on disk is
      // broken here.
      if (!buffer_mapped(bh)) clear_buffer_dirty(bh);
      ext4_io_submit_bio(io);
    } else {
      clear_buffer_new(bh);
      set_buffer_async_write(bh);
      nr_to_submit++;
    }
    start += bh->b_size;
    bh = bh->b_page_next;
  } while (bh != head);
  // The second walk starts only after all buffers to write are marked. If marking and adding were
  // one walk, an early bio could complete, find no other buffer under I/O and end the page's
  // write-back too soon.
  bh = head;
  do {
    if (buffer_async_write(bh)) io_submit_add_bh(io, inode, page, bh);
    bh = bh->b_page_next;
  } while (bh != head);
  unlock_page(page);
  // With no buffer in a bio there is no completion to end the write-back, so it ends here.
  if (!nr_to_submit) end_page_writeback(page);
  return 0;
}

// Bytes of the page that lie inside the file. For a size of 10000, page 2 gives 10000 - 8192 =
// 1808 and earlier pages give a full page; when the size is a multiple of the page size, the page
// that starts at the end gives 0.
unsigned int page_write_length(struct inode *inode, struct page *page) {
  loff_t size = i_size_read(inode);
  if (page->index == (unsigned long)(size >> PAGE_SHIFT)) return (unsigned int)(size & (PAGE_SIZE - 1));
  return PAGE_SIZE;
}

// ---- gathering --------------------------------------------------------------------------------------

int ext4_writeback_submit_page(struct ext4_writeback_ctx *ctx, struct page *page) {
  BUG_ON(page->index != ctx->first_page);
  clear_page_dirty_for_io(page);
  int err = ext4_write_page_bios(&ctx->io, page, page_write_length(ctx->inode, page), false);
  if (!err) ctx->wbc->pages_to_write--;
  ctx->first_page++;
  return err;
}

// True means the scan may go on. A buffer that needs no mapping is passed over while no extent is
// open, but ends an open one. A buffer that needs mapping opens an extent if do_map allows it, or
// extends the open one.
bool add_buffer_to_extent(struct ext4_writeback_ctx *ctx, u32 lblk, struct buffer_head *bh) {
  struct ext4_map_request *map = &ctx->map;
  if (!buffer_dirty(bh) || !buffer_mapped(bh) || (!buffer_delay(bh) && !buffer_unwritten(bh)))
    return map->m_len == 0;
  if (map->m_len == 0) {
    if (!ctx->do_map) return false;
    map->m_lblock = lblk;
    map->m_len = 1;
    map->m_flags = (u32)(bh->b_state & BH_EXTENT_FLAGS);
    return true;
  }
  if (map->m_len >= MAX_WRITEPAGES_EXTENT_LEN) return false;
  // An extent at block 100 with length 3 takes only block 103, and only if its delayed and
  // unwritten bits equal those of the first buffer.
  if (lblk == map->m_lblock + map->m_len && (u32)(bh->b_state & BH_EXTENT_FLAGS) == map->m_flags) {
    map->m_len++;
    return true;
  }
  return false;
}

// 1: go on with the next page; 0: stop (an extent to map, or the end of file); or an error.
int ext4_writeback_add_page_buffers(struct ext4_writeback_ctx *ctx, struct buffer_head *head, struct buffer_head *bh,
                                    u32 lblk) {
  struct inode *inode = ctx->inode;
  // File size in blocks, rounded up: 5000 bytes in 1 KiB blocks give 5, so blocks 0 to 4 are
  // looked at.
  u32 blocks = (u32)((i_size_read(inode) + (1 << inode->i_blkbits) - 1) >> inode->i_blkbits);
  do {
    if (lblk >= blocks || !add_buffer_to_extent(ctx, lblk, bh)) {
      if (ctx->map.m_len) return 0;
      // Without a handle the page is left locked for ext4_writeback_release_pages and met again
      // once a handle is open. This also applies to a page in which the file ends before its last
      // buffer.
      if (!ctx->do_map) return 0;
      break;
    }
  } while (lblk++, (bh = bh->b_page_next) != head);
  // No extent is open, so the whole page is mapped and can be written now. Otherwise it stays
  // locked until its extent is mapped.
  if (ctx->map.m_len == 0) {
    int err = ext4_writeback_submit_page(ctx, head->b_host_page);
    if (err < 0) return err;
  }
  if (lblk >= blocks) {
    ctx->scanned_until_end = true;
    return 0;
  }
  return 1;
}

// Scans dirty pages from first_page, submitting those that need no mapping, until an extent is
// complete, the page budget runs out or the range ends. On return map holds the extent, with m_len
// 0 for none, and its pages are still locked.
int mpage_prepare_extent_to_map(struct ext4_writeback_ctx *ctx) {
  struct address_space *mapping = ctx->inode->i_mapping;
  struct writeback_request *wbc = ctx->wbc;
  // A sync pass follows the TOWRITE tag set at its start, so pages dirtied meanwhile do not keep
  // it running for ever.
  unsigned int tag = (wbc->mode == SYNC_ALL || wbc->tag_first) ? PAGECACHE_TAG_TOWRITE : PAGECACHE_TAG_DIRTY;
  unsigned int bpp_bits = PAGE_SHIFT - ctx->inode->i_blkbits;
  unsigned long index = ctx->first_page, end = ctx->last_page;
  struct pagevec pvec;
  int err = 0;
  // Pages still wanted by this gathering: each page taken counts once,
  // whether it is submitted now or joins the extent to map.
  s64 left = wbc->pages_to_write;
  ctx->map.m_len = 0;
  // Makes the range of held pages empty, so a scan that finds nothing leaves nothing to release.
  ctx->next_page = index;
  pagevec_init(&pvec);
  while (index <= end) {
    unsigned int nr = pagevec_lookup_range_tag(&pvec, mapping, &index, end, tag);
    if (!nr) break;
    for (unsigned int i = 0; i < nr; i++) {
      struct page *page = pvec.pages[i];
      if (wbc->mode != SYNC_ALL && left <= 0) goto out;
      // An extent must cover consecutive pages. If page 5 was skipped after page 4 joined,
      // next_page is still 5, and page 6 ends the gathering.
      if (ctx->map.m_len > 0 && ctx->next_page != page->index) goto out;
      lock_page(page);
      // Checked again under the page lock: the page may have been cleaned or truncated since the
      // lookup. Background write-back also skips a page already being written, whereas a sync
      // waits for it, because the newer data must go out too.
      if (!PageDirty(page) || (PageWriteback(page) && wbc->mode != SYNC_ALL) || page->mapping != mapping) {
        unlock_page(page);
        continue;
      }
      wait_on_page_writeback(page);
      if (!page_has_buffers(page)) {
        ext4_report_inode_warning(ctx->inode, "mpage_prepare_extent_to_map", __LINE__,
                                  "page %lu does not have buffers attached", page->index);
        clear_page_dirty_for_io(page);
        unlock_page(page);
        continue;
      }
      // While no extent is open, no earlier page is held, so the held range restarts at this page.
      if (ctx->map.m_len == 0) ctx->first_page = page->index;
      ctx->next_page = page->index + 1;
      struct buffer_head *head = page_buffers(page);
      err = ext4_writeback_add_page_buffers(ctx, head, head, (u32)(page->index << bpp_bits));
      if (err <= 0) goto out;
      err = 0;
      left--;
    }
    pagevec_release(&pvec);
    _cond_resched();
  }
  ctx->scanned_until_end = true;
  return 0;
out:
  pagevec_release(&pvec);
  return err;
}

// Unlocks the pages taken but not submitted; with `invalidate`, the blocks
// are given up (their delayed reservations return) and the pages dropped.
void ext4_writeback_release_pages(struct ext4_writeback_ctx *ctx, bool invalidate) {
  struct inode *inode = ctx->inode;
  struct address_space *mapping = inode->i_mapping;
  unsigned long index = ctx->first_page, end = ctx->next_page - 1;
  if (ctx->first_page >= ctx->next_page) return;
  // These pages still need work, so the caller must scan again even if the end of file had been
  // reached.
  ctx->scanned_until_end = false;
  if (invalidate) {
    unsigned int bits = PAGE_SHIFT - inode->i_blkbits;
    // First and last block of the held pages: with four blocks per page, pages 3 to 5 give blocks
    // 12 to 23, which is 12 blocks to drop.
    u32 start = (u32)(index << bits), last = (u32)(((end + 1) << bits) - 1);
    down_write(&EXT4_I(inode)->i_data_sem);
    ext4_es_drop_range(inode, start, last - start + 1);
    up_write(&EXT4_I(inode)->i_data_sem);
  }
  struct pagevec pvec;
  pagevec_init(&pvec);
  while (index <= end) {
    unsigned int nr = pagevec_lookup_range(&pvec, mapping, &index, end);
    if (!nr) break;
    for (unsigned int i = 0; i < nr; i++) {
      struct page *page = pvec.pages[i];
      BUG_ON(!PageLocked(page));
      BUG_ON(PageWriteback(page));
      if (invalidate) {
        if (page_mapped(page)) clear_page_dirty_for_io(page);
        // The page is still locked here, so nobody can read it between the loss of its buffers and
        // the clearing of its uptodate flag.
        block_invalidatepage(page, 0, PAGE_SIZE);
        ClearPageUptodate(page);
      }
      unlock_page(page);
    }
    pagevec_release(&pvec);
  }
}

// ---- mapping gathered extents ---------------------------------------------------------------------------

int map_one_extent(handle_t *handle, struct ext4_writeback_ctx *ctx) {
  struct inode *inode = ctx->inode;
  struct ext4_map_request *map = &ctx->map;
  u32 flags = EXT4_GET_BLOCKS_CREATE | EXT4_GET_BLOCKS_METADATA_NOFAIL | EXT4_GET_BLOCKS_IO_SUBMIT;
  bool unwritten = ext4_writes_to_unwritten(inode);
  if (unwritten) flags |= EXT4_GET_BLOCKS_CREATE | EXT4_GET_BLOCKS_UNWRIT_EXT | EXT4_GET_BLOCKS_PRE_IO;
  // Read before the mapping call, which puts its own result flags into m_flags. Delayed blocks
  // already have space reserved for them, and this flag makes the allocation draw on it.
  if (map->m_flags & BH_DELAYED) flags |= EXT4_GET_BLOCKS_DELALLOC_RESERVE;
  int err = ext4_map_blocks(handle, inode, map, flags);
  if (err < 0) return err;
  if (unwritten && (map->m_flags & EXT4_MAP_UNWRITTEN)) {
    struct ext4_io_end *io = ctx->io.io_end;
    // The reservation moves from the handle to the record, to be used when the I/O is complete. A
    // record needs just one, however many extents it covers.
    if (!io->handle && ext4_handle_valid(handle)) {
      io->handle = handle->h_reserve;
      handle->h_reserve = nullptr;
    }
    // The inode counts records, not extents: a second unwritten extent in the same record must not
    // raise the count again, as clear_unwritten lowers it once.
    if (!(io->flag & IO_END_UNWRITTEN)) {
      io->flag |= IO_END_UNWRITTEN;
      atomic_inc(&EXT4_I(inode)->i_unwritten_count);
    }
  }
  BUG_ON(map->m_len == 0);
  // Freshly allocated blocks may have held metadata whose old buffers are still in the block
  // device's cache; written out later, those would overwrite the new data.
  if (map->m_flags & EXT4_MAP_NEW) clean_bdev_aliases(inode->i_sb->s_bdev, map->m_pblock, map->m_len);
  return 0;
}

// Points the buffers of the mapped part at their blocks and submits the
// fully mapped pages; 0 with the extent cleared when all of it was done.
int mpage_map_and_submit_buffers(struct ext4_writeback_ctx *ctx) {
  struct inode *inode = ctx->inode;
  struct address_space *mapping = inode->i_mapping;
  unsigned int bpp_bits = PAGE_SHIFT - inode->i_blkbits;
  unsigned int blocksize = 1u << inode->i_blkbits;
  unsigned long start = ctx->map.m_lblock >> bpp_bits;
  // Inclusive last page. With four blocks per page, an extent of 7 blocks at block 6 covers blocks
  // 6 to 12 and so pages 1 to 3.
  unsigned long end = (ctx->map.m_lblock + ctx->map.m_len - 1) >> bpp_bits;
  u64 pblock = ctx->map.m_pblock;
  struct ext4_io_end_vec *vec = ext4_io_end_last_vec(ctx->io.io_end);
  struct pagevec pvec;
  pagevec_init(&pvec);
  int err = 0;
  while (start <= end) {
    unsigned int nr = pagevec_lookup_range(&pvec, mapping, &start, end);
    if (!nr) break;
    for (unsigned int i = 0; i < nr; i++) {
      struct page *page = pvec.pages[i];
      u32 lblk = (u32)(page->index << bpp_bits);
      struct buffer_head *head = page_buffers(page), *bh = head;
      s64 io_size = 0;
      bool more = false;
      do {
        // The continue still runs the loop condition, so block and buffer advance together. In
        // that example blocks 4 and 5 of page 1 are passed over this way.
        if (lblk < ctx->map.m_lblock) continue;
        if (lblk >= ctx->map.m_lblock + ctx->map.m_len) {
          // The extent ends inside this page: gather the rest of it.
          ctx->map.m_len = 0;
          ctx->map.m_flags = 0;
          vec->size += io_size;
          err = ext4_writeback_add_page_buffers(ctx, head, bh, lblk);
          if (err > 0) err = 0;
          // A new extent starting right at lblk continues the current byte range. One that starts
          // later leaves a gap of blocks already mapped, so it gets a range of its own: ending at
          // block 13 and resuming at 14 gives a new range at 14 blocks.
          if (!err && ctx->map.m_len && ctx->map.m_lblock > lblk) {
            vec = ext4_io_end_add_vec(ctx->io.io_end);
            if (IS_ERR(vec)) {
              err = (int)PTR_ERR(vec);
            } else {
              vec->offset = (s64)ctx->map.m_lblock << inode->i_blkbits;
            }
          }
          more = true;
          break;
        }
        // A delayed buffer has no disk block yet and receives the next one. An unwritten buffer
        // already has its number, so only the counter moves on.
        if (buffer_delay(bh)) {
          clear_buffer_delay(bh);
          bh->b_blocknr = pblock++;
        } else if (buffer_unwritten(bh)) {
          pblock++;
        }
        clear_buffer_unwritten(bh);
        io_size += blocksize;
      } while (lblk++, (bh = bh->b_page_next) != head);
      // The page is not submitted here: either gathering has dealt with it or part of it still
      // waits for the next mapping.
      if (more || err) {
        pagevec_release(&pvec);
        return err;
      }
      vec->size += io_size;
      err = ext4_writeback_submit_page(ctx, page);
      if (err < 0) {
        pagevec_release(&pvec);
        return err;
      }
    }
    pagevec_release(&pvec);
  }
  ctx->map.m_len = 0;
  ctx->map.m_flags = 0;
  return 0;
}

// Maps and submits until no extent is left, looping because a page at the end of one extent may
// open another. give_up tells the caller to drop the held pages with their data; on a temporary
// failure they stay dirty instead.
int mpage_map_and_submit_extent(handle_t *handle, struct ext4_writeback_ctx *ctx, bool *give_up) {
  struct inode *inode = ctx->inode;
  struct ext4_incore_inode *ei = EXT4_I(inode);
  struct super_block *sb = inode->i_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  bool progress = false;
  struct ext4_io_end_vec *vec = ext4_io_end_add_vec(ctx->io.io_end);
  if (IS_ERR(vec)) return (int)PTR_ERR(vec);
  vec->offset = (s64)ctx->map.m_lblock << inode->i_blkbits;
  int err;
  do {
    u32 first = ctx->map.m_lblock, len = ctx->map.m_len;
    // Sampled before the attempt, so that clusters freed by the attempt itself do not count as a
    // reason to retry.
    u32 pending = sbi->s_pending_free;
    err = map_one_extent(handle, ctx);
    if (err < 0) {
      if (ext4_forced_shutdown(sbi) || (sbi->s_mount_flags & EXT4_MF_FS_ABORTED)) goto invalidate;
      // No space is worth another attempt only while a commit can still give some
      // back: clusters freed before this attempt that wait for their transaction
      // (writepages forces the commit).  What the failed attempt gave back itself
      // (an indirect block taken before the data found no room) only lets the
      // next attempt fail the same way, and with nothing waiting (or without a
      // journal) nothing changes: write-back would retry for ever while a block
      // is free that the mapping cannot use alone.  Free clusters are counted by
      // the descriptors of the groups still usable: the free counter may still
      // count a group whose bitmap turned out bad.
      if (err == -ENOMEM || (err == -ENOSPC && pending && ext4_sum_free_clusters(sb))) {
        // Pages sent in earlier rounds may lie past the on-disk size, so that size is updated
        // before the error goes back.
        if (progress) goto update_disksize;
        return err;
      }
      ext4_msg(sb, KERN_CRIT,
               "Delayed block allocation failed for inode %lu at logical offset %llu with max blocks %u with "
               "error %d",
               inode->i_ino, (unsigned long long)first, len, -err);
      ext4_msg(sb, KERN_CRIT, "This should not happen!! Data will be lost\n");
      if (err == -ENOSPC) {
        unsigned int cb = sbi->s_cluster_bits;
        ext4_msg(sb, KERN_CRIT, "Total free blocks count %lld", (long long)(ext4_sum_free_clusters(sb) << cb));
        ext4_msg(sb, KERN_CRIT, "Free/Dirty block details");
        ext4_msg(sb, KERN_CRIT, "free_blocks=%lld", (long long)(sbi->s_free_clusters_counter << cb));
        ext4_msg(sb, KERN_CRIT, "dirty_blocks=%lld", (long long)(sbi->s_dirty_clusters_counter << cb));
        ext4_msg(sb, KERN_CRIT, "Block reservation details");
        ext4_msg(sb, KERN_CRIT, "i_reserved_data_blocks=%u", ei->i_reserved_data_blocks);
      }
    invalidate:
      // The pages are dropped with their data: the loss stays on the mapping for
      // fsync, which would otherwise see the retry that ends write-back with 0.
      mapping_set_error(inode->i_mapping, err);
      *give_up = true;
      return err;
    }
    progress = true;
    err = mpage_map_and_submit_buffers(ctx);
    if (err < 0) goto update_disksize;
  } while (ctx->map.m_len);
update_disksize : {
  // All pages of this run below first_page have been submitted, so the on-disk size may grow up to
  // there, but not past the file size: first_page 3 gives 12288, cut to 10000 for a 10000-byte
  // file.
  loff_t disksize = (loff_t)ctx->first_page << PAGE_SHIFT;
  if (disksize > ei->i_disksize) {
    down_write(&ei->i_data_sem);
    loff_t size = i_size_read(inode);
    if (disksize > size) disksize = size;
    // Compared again under i_data_sem, because the first test was made without the lock and
    // another task may have raised the size meanwhile.
    if (disksize > ei->i_disksize) ei->i_disksize = disksize;
    up_write(&ei->i_data_sem);
    int err2 = ext4_journal_mark_inode_dirty(handle, inode, "mpage_map_and_submit_extent", __LINE__);
    if (err2) {
      ext4_report_fs_error(sb, "mpage_map_and_submit_extent", __LINE__, -err2, 0, "Failed to mark inode %lu dirty",
                           inode->i_ino);
      if (!err) err = err2;
    }
  }
}
  return err;
}

// Keeps a buffer alive while __ext4_journalled_writepage has its page unlocked; drop_buffer_ref
// undoes it on the way out.
int take_buffer_ref(handle_t *, struct buffer_head *bh) {
  get_bh(bh);
  return 0;
}

int drop_buffer_ref(handle_t *, struct buffer_head *bh) {
  put_bh(bh);
  return 0;
}

// A page whose data goes through the journal: its buffers are logged as
// metadata in a handle and registered for ordered write-out.
int __ext4_journalled_writepage(struct page *page, unsigned int len) {
  struct address_space *mapping = page->mapping;
  struct inode *inode = mapping->host;
  clear_bit(PG_owner_priv_1, &page->flags);
  // A file still kept inline: its bytes go into the inode, whose buffer
  // stands for the page's buffers from here on.
  struct buffer_head *inode_bh = nullptr;
  struct buffer_head *head = nullptr, *bh;
  unsigned int start = 0;
  if (ext4_has_inline_data(inode)) {
    inode_bh = ext4_journalled_write_inline_data(inode, len, page);
    if (!inode_bh) {
      unlock_page(page);
      return 0;
    }
  } else {
    head = page_buffers(page);
    ext4_for_each_page_buffer(nullptr, head, 0, len, nullptr, take_buffer_ref);
  }
  // The page lock must be dropped before a handle is started: other paths take page locks with a
  // handle open, and starting one can wait for a commit. The extra reference keeps the page itself
  // from being freed in between.
  get_page(page);
  unlock_page(page);
  int ret = 0;
  handle_t *handle = __ext4_journal_start_sb(inode->i_sb, __LINE__, 2, ext4_page_write_credits(inode), 0, 0);
  if (IS_ERR(handle)) {
    ret = (int)PTR_ERR(handle);
    put_page(page);
    goto out_no_pagelock;
  }
  lock_page(page);
  put_page(page);
  // The page may have been truncated while it was unlocked. Then there is nothing to log, and that
  // counts as success.
  if (page->mapping != mapping) {
    __ext4_journal_stop("__ext4_journalled_writepage", __LINE__, handle);
    ret = 0;
    goto out;
  }
  if (inode_bh) {
    ret = ext4_journal_mark_inode_dirty(handle, inode, "__ext4_journalled_writepage", __LINE__);
  } else {
    start = 0;
    bh = head;
    do {
      if (start < len && buffer_mapped(bh)) {
        // The journal must be given access to a buffer before the buffer is logged as changed. A
        // failure does not stop the walk; the first error is the one returned.
        int err = ext4_journal_access_fn(handle, bh);
        if (!err) err = ext4_write_end_fn(handle, inode, bh);
        if (err && !ret) ret = err;
      }
      start += bh->b_size;
      bh = bh->b_page_next;
    } while (bh != head);
  }
  if (EXT4_I(inode)->jinode) {
    int err = jbd2_journal_inode_ranged_write(handle, EXT4_I(inode)->jinode, (loff_t)page->index << PAGE_SHIFT, len);
    if (!ret) ret = err;
  }
  // Notes the transaction that a later fdatasync has to wait for. It is read before the handle is
  // stopped, as the handle must not be used after that.
  EXT4_I(inode)->i_fdatasync_tid = handle->h_tx->tx_tid;
  {
    int err = __ext4_journal_stop("__ext4_journalled_writepage", __LINE__, handle);
    if (!ret) ret = err;
  }
  EXT4_I(inode)->i_state_bits |= EXT4_STATE_JDATA_PENDING;
out:
  unlock_page(page);
out_no_pagelock:
  if (inode_bh) {
    brelse(inode_bh);
    return ret;
  }
  ext4_for_each_page_buffer(nullptr, head, 0, len, nullptr, drop_buffer_ref);
  return ret;
}

}  // namespace

// ---- the address-space operations -----------------------------------------------------------------------

int ext4_writepages(struct address_space *mapping, struct writeback_request *wbc) {
  struct inode *inode = mapping->host;
  struct super_block *sb = inode->i_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  if (ext4_forced_shutdown(sbi)) return -EIO;
  down_read(&sbi->s_writepages_rwsem);
  int ret = 0;
  int rsv_credits = 0;
  bool cycled = true;
  unsigned long writeback_index = 0;
  struct task_plug plug;
  struct ext4_writeback_ctx ctx = {};
  int per = sbi->s_journal ? jbd2_journal_blocks_per_page(inode) : 0;
  bool range_whole = wbc->start_byte == 0 && wbc->end_byte == 0x7FFFFFFFFFFFFFFFll;
  if (!mapping->nr_cached_pages || !mapping_tagged(mapping, PAGECACHE_TAG_DIRTY)) goto out;
  // Data that goes through the journal is not gathered into extents: generic_writepages hands the
  // pages one by one to the writepage operation.
  if (ext4_inode_journals_data(inode)) {
    ret = generic_writepages(mapping, wbc);
    goto out;
  }
  if (ext4_forced_shutdown(sbi) || (sbi->s_mount_flags & EXT4_MF_FS_ABORTED)) {
    ret = -EROFS;
    goto out;
  }
  if (ext4_has_inline_data(inode)) {
    // A delayed write moved the inline bytes to page 0: the area goes before the page is mapped.
    handle_t *handle = __ext4_journal_start_sb(sb, __LINE__, 1, 1, 0, 0);
    if (IS_ERR(handle)) {
      ret = (int)PTR_ERR(handle);
      goto out;
    }
    WARN_ON(EXT4_I(inode)->i_state_bits & EXT4_STATE_MAY_INLINE_DATA);
    ext4_destroy_inline_data(handle, inode);
    __ext4_journal_stop("ext4_writepages", __LINE__, handle);
  }
  // Space for the later conversion is reserved together with each mapping handle, so completion
  // does not have to find journal space of its own.
  if (ext4_writes_to_unwritten(inode))
    rsv_credits = 1 + ext4_meta_credits(inode, (int)(PAGE_SIZE >> inode->i_blkbits), 1);
  ctx.inode = inode;
  ctx.wbc = wbc;
  ctx.io.wbc = wbc;
  if (wbc->cyclic) {
    writeback_index = mapping->writeback_cursor;
    // A cyclic pass that starts in the middle has a second half. From cursor 50 it scans page 50
    // to the end, then wraps round to pages 0 to 49.
    if (writeback_index) cycled = false;
    ctx.first_page = writeback_index;
    ctx.last_page = ~0ul;
  } else {
    ctx.first_page = (unsigned long)(wbc->start_byte >> PAGE_SHIFT);
    ctx.last_page = (unsigned long)(wbc->end_byte >> PAGE_SHIFT);
  }
retry:
  if (wbc->mode == SYNC_ALL || wbc->tag_first) tag_pages_for_writeback(mapping, ctx.first_page, ctx.last_page);
  blk_start_plug(&plug);
  // A first pass writes the pages that need no allocation, without a transaction.
  ctx.do_map = false;
  ctx.scanned_until_end = false;
  ctx.io.io_end = ext4_io_end_alloc(inode, GFP_KERNEL);
  if (!ctx.io.io_end) {
    ret = -ENOMEM;
    goto unplug;
  }
  ret = mpage_prepare_extent_to_map(&ctx);
  // The pass stopped at a page that needs mapping, which is still locked. It is released here so
  // that the next round can start a handle with no page lock held.
  ext4_writeback_release_pages(&ctx, false);
  ext4_io_submit_bio(&ctx.io);
  ext4_io_end_put_deferred(ctx.io.io_end);
  ctx.io.io_end = nullptr;
  while (!ret && !ctx.scanned_until_end && wbc->pages_to_write > 0) {
    ctx.io.io_end = ext4_io_end_alloc(inode, GFP_KERNEL);
    if (!ctx.io.io_end) {
      ret = -ENOMEM;
      break;
    }
    // Credits cover a full extent plus the rest of its last page: 2048 blocks with one block per
    // page, 2051 with four.
    handle_t *handle = __ext4_journal_start_sb(sb, __LINE__, 2, ext4_meta_credits(inode, 2047 + per, per),
                                               rsv_credits, 0);
    if (IS_ERR(handle)) {
      ret = (int)PTR_ERR(handle);
      ext4_msg(sb, KERN_CRIT, "%s: jbd2_start: %ld pages, ino %lu; err %d", "ext4_writepages",
               (long)wbc->pages_to_write, inode->i_ino, ret);
      // No bio was built on this record, so this put is the last and frees it.
      ext4_io_end_put(ctx.io.io_end);
      ctx.io.io_end = nullptr;
      break;
    }
    ctx.do_map = true;
    bool give_up = false;
    ret = mpage_prepare_extent_to_map(&ctx);
    if (!ret && ctx.map.m_len) ret = mpage_map_and_submit_extent(handle, &ctx, &give_up);
    // A handle that is not synchronous is stopped now, so the put below may convert in place.
    // Stopping a synchronous one can wait for a commit, which may itself need these pages unlocked
    // and written; it is therefore stopped only after the bios are sent, and its put must be the
    // deferred one.
    if (!ext4_handle_valid(handle) || !handle->h_is_sync) {
      __ext4_journal_stop("ext4_writepages", __LINE__, handle);
      handle = nullptr;
      ctx.do_map = false;
    }
    ext4_writeback_release_pages(&ctx, give_up);
    // Sent before the record is put: an open bio that was held back would keep its pages under
    // write-back with no one to finish them.
    ext4_io_submit_bio(&ctx.io);
    if (handle) {
      ext4_io_end_put_deferred(ctx.io.io_end);
      __ext4_journal_stop("ext4_writepages", __LINE__, handle);
    } else {
      ext4_io_end_put(ctx.io.io_end);
    }
    ctx.io.io_end = nullptr;
    if (ret == -ENOSPC && sbi->s_journal) {
      // A task being killed retries no more: its pages stay dirty, -28 is returned.
      if (task_fatal_signal_pending(current_task)) break;
      // Blocks freed by the running transaction come back at its commit.
      jbd2_journal_force_commit_nested(sbi->s_journal);
      ret = 0;
      continue;
    }
    if (ret) break;
  }
unplug:
  blk_finish_plug(&plug);
  // The wrapped half runs only if the first half succeeded and left some page budget. It stops
  // just before the page where the first half began.
  if (!ret && !cycled && wbc->pages_to_write > 0) {
    cycled = true;
    ctx.last_page = writeback_index - 1;
    ctx.first_page = 0;
    goto retry;
  }
  // The next cyclic pass resumes at the first page not submitted here.
  if (wbc->cyclic || (range_whole && wbc->pages_to_write > 0)) mapping->writeback_cursor = ctx.first_page;
out:
  up_read(&sbi->s_writepages_rwsem);
  return ret;
}

// Writes a single locked page without allocating; the page is unlocked on return. Buffers that
// still need mapping are left for ext4_writepages.
int ext4_writepage(struct page *page, struct writeback_request *wbc) {
  struct inode *inode = page->mapping->host;
  struct ext4_fs_info *sbi = EXT4_SB(inode->i_sb);
  if (ext4_forced_shutdown(sbi)) {
    page->mapping->aops->invalidatepage(page, 0, PAGE_SIZE);
    unlock_page(page);
    return -EIO;
  }
  unsigned int len = page_write_length(inode, page);
  if (!page_has_buffers(page)) {
    ext4_report_inode_warning(inode, "ext4_writepage", __LINE__, "page %lu does not have buffers attached",
                              page->index);
    clear_page_dirty_for_io(page);
    unlock_page(page);
    return 0;
  }
  bool keep_towrite = false;
  bool needs_alloc = false;
  {
    struct buffer_head *head = page_buffers(page), *bh = head;
    unsigned int start = 0;
    do {
      if (start < len && (buffer_delay(bh) || buffer_unwritten(bh))) needs_alloc = true;
      start += bh->b_size;
      bh = bh->b_page_next;
    } while (bh != head);
  }
  if (needs_alloc) {
    // Allocation or conversion cannot happen here: the page stays dirty.
    redirty_page_for_writepage(wbc, page);
    // When a block fills the page nothing else in it can be written, and a task in memory reclaim
    // should not go further either. With smaller blocks, the buffers already mapped are still
    // written below.
    if ((current_task->flags & PF_MEMALLOC) || inode->i_sb->s_blocksize == PAGE_SIZE) {
      WARN_ON_ONCE((current_task->flags & (PF_MEMALLOC | PF_KSWAPD)) == PF_MEMALLOC);
      unlock_page(page);
      return 0;
    }
    // The page is written only in part, so it keeps its TOWRITE tag for the sync pass that must
    // map the rest.
    keep_towrite = true;
  }
  if (test_bit(PG_owner_priv_1, &page->flags) && ext4_inode_journals_data(inode))
    return __ext4_journalled_writepage(page, len);
  struct ext4_io_submit_state io = {};
  io.wbc = wbc;
  io.io_end = ext4_io_end_alloc(inode, GFP_NOFS);
  if (!io.io_end) {
    // The page was not written, so it is marked dirty again before the error is returned.
    redirty_page_for_writepage(wbc, page);
    unlock_page(page);
    return -ENOMEM;
  }
  int ret = ext4_write_page_bios(&io, page, len, keep_towrite);
  ext4_io_submit_bio(&io);
  ext4_io_end_put_deferred(io.io_end);
  return ret;
}

// Worker for one inode's queue: converts the ranges of each record, then ends the pages that were
// waiting on them. It runs in process context, where journal handles can be started.
void ext4_rsv_conversion_work(struct work_item *work) {
  struct ext4_incore_inode *ei = container_of(work, struct ext4_incore_inode, i_rsv_conversion_work);
  struct inode *inode = &ei->vfs_inode;
  struct list_head list;
  INIT_LIST_HEAD(&list);
  unsigned long flags;
  spin_lock_irqsave(&ei->i_completed_io_lock, flags);
  // Taking the whole list at once leaves the shared one empty, which is what makes
  // ext4_io_end_put_deferred queue the work again for later records.
  list_splice_init(&ei->i_rsv_conversion_list, &list);
  spin_unlock_irqrestore(&ei->i_completed_io_lock, flags);
  while (!list_empty(&list)) {
    struct ext4_io_end *io = list_first_entry(&list, struct ext4_io_end, list);
    BUG_ON(!(io->flag & IO_END_UNWRITTEN));
    list_del_init(&io->list);
    int err = ext4_convert_unwritten_io_end_vec(io);
    if (err && !ext4_forced_shutdown(EXT4_SB(inode->i_sb)))
      ext4_msg(inode->i_sb, KERN_EMERG,
               "failed to convert unwritten extents to written extents -- potential data loss!  (inode %lu, error %d)",
               inode->i_ino, err);
    // Done after a failed conversion as well: waiters on the count must wake and the pages must
    // leave write-back.
    clear_unwritten(io);
    io_end_release(io);
  }
}

namespace {

// A dirty page of a file that journals its data, met by the commit that
// logged its buffers: nothing is written (the journal carries the data and
// the checkpoint writes it home).  The page is dirtied again when a buffer
// still waits to be logged, is another transaction's, or is queued for the
// next one; the page always stays active.
int journalled_commit_page(struct page *page, struct writeback_request *wbc, void *data) {
  auto *committing = (struct jbd2_transaction *)data;
  if (!page_has_buffers(page)) {
    redirty_page_for_writepage(wbc, page);
    // With this return value the page stays locked, and write_cache_pages unlocks it.
    return AOP_WRITEPAGE_ACTIVATE;
  }
  struct buffer_head *head = page_buffers(page), *bh = head;
  do {
    struct jbd2_journal_head *jh = buffer_jbd(bh) ? bh2jh(bh) : nullptr;
    if (buffer_dirty(bh) || (jh && (jh->b_transaction != committing || jh->b_next_transaction))) {
      redirty_page_for_writepage(wbc, page);
      break;
    }
    bh = bh->b_page_next;
  } while (bh != head);
  return AOP_WRITEPAGE_ACTIVATE;
}

}  // namespace

// The journal's data flush at a commit.  A file that journals its data has
// its pages only looked at (journalled_commit_page): writing them from the
// commit would start a handle in the journal's own thread.  Other files are
// written page by page through writepage, which never allocates (the blocks
// it must write were mapped by writepages).
int ext4_journal_submit_inode_data_buffers(struct jbd2_inode *jinode) {
  struct address_space *mapping = jinode->ji_vfs_inode->i_mapping;
  if (ext4_inode_journals_data(jinode->ji_vfs_inode)) {
    struct writeback_request wbc = {};
    wbc.mode = SYNC_ALL;
    wbc.pages_to_write = 0x7FFFFFFF;
    wbc.start_byte = jinode->ji_dirty_start;
    wbc.end_byte = jinode->ji_dirty_end;
    return write_cache_pages(mapping, &wbc, journalled_commit_page, jinode->ji_tx);
  }
  // Nothing to flush if the mapping cannot be written back or has no dirty page.
  if (!mapping_can_writeback(mapping) || !mapping_tagged(mapping, PAGECACHE_TAG_DIRTY)) return 0;
  struct writeback_request wbc = {};
  wbc.mode = SYNC_ALL;
  // Twice the number of cached pages leaves room for pages added during the flush; the cap keeps
  // the value within 32 bits.
  wbc.pages_to_write = (s32)min(2ul * mapping->nr_cached_pages, 0x7FFFFFFFul);
  wbc.start_byte = jinode->ji_dirty_start;
  wbc.end_byte = jinode->ji_dirty_end;
  return generic_writepages(mapping, &wbc);
}

// The wait for that data: none for a file that journals its data.
int ext4_journal_finish_inode_data_buffers(struct jbd2_inode *jinode) {
  if (ext4_inode_journals_data(jinode->ji_vfs_inode)) return 0;
  return jbd2_journal_finish_inode_data_buffers(jinode);
}

// Prepares the wait queues and both caches. If either cache cannot be made, the other is destroyed
// and the pointers are reset, so a failed setup leaves nothing to tear down.
int ext4_writeback_setup(void) {
  for (auto &wq : ext4__ioend_wq) __init_waitqueue_head(&wq, "&ext4__ioend_wq[i]", nullptr);
  io_end_cachep = kmem_cache_create("ext4_io_end", sizeof(struct ext4_io_end), 0, SLAB_RECLAIM_ACCOUNT, nullptr);
  io_end_vec_cachep = kmem_cache_create("ext4_io_end_vec", sizeof(struct ext4_io_end_vec), 0, 0, nullptr);
  if (!io_end_cachep || !io_end_vec_cachep) {
    if (io_end_cachep) kmem_cache_destroy(io_end_cachep);
    if (io_end_vec_cachep) kmem_cache_destroy(io_end_vec_cachep);
    io_end_cachep = io_end_vec_cachep = nullptr;
    return -ENOMEM;
  }
  return 0;
}

// All records must have been released by now, since a cache may only be destroyed once its objects
// are free.
void ext4_writeback_teardown(void) {
  kmem_cache_destroy(io_end_vec_cachep);
  kmem_cache_destroy(io_end_cachep);
  io_end_cachep = io_end_vec_cachep = nullptr;
}
