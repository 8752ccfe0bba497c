// Multi-page I/O: pages whose blocks lie in one run on disk go out in one
// growing bio instead of one request per block; a page that does not fit
// the simple case (buffers attached, holes in the middle, partial
// mappings) falls back to the buffer routines.
#include "nolvo/buffer_head.h"

#include "nolvo/bdev.h"
#include "nolvo/bio.h"
#include "nolvo/blkdev.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/highmem.h"
#include "nolvo/kernel.h"
#include "nolvo/pagemap.h"
#include "nolvo/sched.h"
#include "nolvo/writeback.h"

// Sizes the block arrays for the smallest block, 512 bytes: with 4096-byte pages that is 8
// entries.
#define MAX_BUF_PER_PAGE (PAGE_SIZE / 512)

namespace {

// Ends the read or write of every page of every segment.
void mpage_bio_done(struct bio *bio) {
  int err = blk_status_to_errno(bio->status);
  bool is_write = op_is_write(bio_op(bio));
  for (unsigned int i = 0; i < bio->vec_count; i++) {
    struct bio_vec *bv = &bio->vecs[i];
    unsigned int first = bv->bv_offset >> PAGE_SHIFT;
    // The last byte decides the last page. A segment of 4096 bytes at offset 0 ends at byte 4095
    // and covers page 0 alone; without the minus one, page 1 would be ended too.
    unsigned int last = (bv->bv_offset + bv->bv_len - 1) >> PAGE_SHIFT;
    for (unsigned int p = first; p <= last; p++) page_endio(bv->bv_page + p, is_write, err);
  }
  bio_put(bio);
}

// Returns null so that callers can assign the result to their bio pointer and can't go on adding
// pages to a bio already sent.
struct bio *mpage_bio_submit(unsigned int op, unsigned int op_flags, struct bio *bio) {
  bio->on_complete = mpage_bio_done;
  bio->op_flags = op | op_flags;
  bio_clip_to_device_end(bio);
  submit_bio(bio);
  return nullptr;
}

// Keeps only the GFP_KERNEL bits of the mask, since page cache masks can carry bits meant for the
// pages themselves. Under PF_MEMALLOC a failed allocation is retried with half the vectors, such
// as 8, 4, 2, 1, and null comes back once even one vector fails.
struct bio *mpage_bio_alloc(struct bdev *bdev, u64 first_sector, unsigned int nr_vecs, gfp_t gfp) {
  gfp &= GFP_KERNEL;
  struct bio *bio = bio_alloc(gfp, nr_vecs);
  // Allocating for reclaim: fewer vectors rather than none.
  if (!bio && (current_task->flags & PF_MEMALLOC)) {
    while (!bio && (nr_vecs /= 2)) bio = bio_alloc(gfp, nr_vecs);
  }
  if (bio) {
    if (bio->disk != bdev->bd_gendisk) bio_clear_flag(bio, BIO_THROTTLED);
    bio->disk = bdev->bd_gendisk;
    bio->partition_no = bdev->bd_part_number;
    bio->cursor.sector = first_sector;
  }
  return bio;
}

// Lives across the pages of one request. The bio and the mapping carry over from page to page,
// while page and nr_pages are set anew. map_bh describes blocks from file block map_first_block
// on, and bio_last_block is the disk block that the next page must follow to join the bio.
struct mpage_read_state {
  struct bio *bio;
  struct page *page;
  unsigned int nr_pages;
  bool is_readahead;
  u64 bio_last_block;
  struct buffer_head map_bh;  // carries a multi-block mapping from one page to the next
  u64 map_first_block;
  get_block_fn get_block;
};

// The mapping of one block copied into the page's buffers (the filesystem
// filled the page itself).
void map_buffer_to_page(struct page *page, struct buffer_head *bh, unsigned int page_block) {
  struct inode *inode = page->mapping->host;
  if (!page_has_buffers(page)) {
    // One block per page, already valid: nothing to describe.
    if (inode->i_blkbits == PAGE_SHIFT && buffer_uptodate(bh)) {
      SetPageUptodate(page);
      return;
    }
    create_empty_buffers(page, 1ul << inode->i_blkbits, 0);
  }
  struct buffer_head *head = page_buffers(page), *page_bh = head;
  unsigned int block = 0;
  do {
    if (block == page_block) {
      page_bh->b_state = bh->b_state;
      page_bh->b_device = bh->b_device;
      page_bh->b_blocknr = bh->b_blocknr;
      break;
    }
    page_bh = page_bh->b_page_next;
    block++;
  } while (page_bh != head);
}

// Takes one locked page and returns the bio to continue with, or null. The unlock is left to the
// bio's completion, the driver or the buffer routines, except for a page that is complete on
// return, which is unlocked here.
struct bio *mpage_read_one(struct mpage_read_state *args) {
  struct page *page = args->page;
  struct inode *inode = page->mapping->host;
  const unsigned int blkbits = inode->i_blkbits;
  const unsigned int blocks_per_page = PAGE_SIZE >> blkbits;
  const unsigned int blocksize = 1u << blkbits;
  struct buffer_head *map_bh = &args->map_bh;
  u64 blocks[MAX_BUF_PER_PAGE];
  unsigned int page_block = 0, first_hole = blocks_per_page, nblocks, relative_block;
  struct bdev *bdev = nullptr;
  bool fully_mapped = true;
  unsigned int op_flags;
  gfp_t gfp;
  if (args->is_readahead) {
    op_flags = REQ_READAHEAD;
    gfp = mapping_gfp_mask(page->mapping) | __GFP_NORETRY | __GFP_NOWARN;
  } else {
    op_flags = 0;
    gfp = mapping_gfp_constraint(page->mapping, GFP_KERNEL);
  }
  u64 block_in_file, last_block, last_block_in_file;
  unsigned int length;
  // Attached buffers may each have their own state, which a single read of the whole page would
  // ignore.
  if (page_has_buffers(page)) goto confused;

  // With 4096-byte pages and 1024-byte blocks, page 3 starts at file block 12. last_block reaches
  // over all pages still wanted, so one mapper call can serve several of them, but it stops at the
  // end of file: 5000 bytes end after block 5.
  block_in_file = (u64)page->index << (PAGE_SHIFT - blkbits);
  last_block = block_in_file + (u64)args->nr_pages * blocks_per_page;
  last_block_in_file = ((u64)i_size_read(inode) + blocksize - 1) >> blkbits;
  if (last_block > last_block_in_file) last_block = last_block_in_file;

  // The rest of the previous page's mapping first.
  nblocks = map_bh->b_size >> blkbits;
  if (buffer_mapped(map_bh) && block_in_file > args->map_first_block &&
      block_in_file < args->map_first_block + nblocks) {
    // Say the mapping covers 10 blocks from file block 8 and the page starts at block 12 with 4
    // blocks: the offset is 4, 6 blocks are left and the page uses 4. The next page finds 2 left
    // and asks the mapper for the rest.
    unsigned int map_offset = (unsigned int)(block_in_file - args->map_first_block);
    unsigned int last = nblocks - map_offset;
    for (relative_block = 0;; relative_block++) {
      // Tested before the page-full check, so a mapping used up exactly at the end of a page is
      // also marked as spent and not consulted again.
      if (relative_block == last) {
        clear_buffer_mapped(map_bh);
        break;
      }
      if (page_block == blocks_per_page) break;
      blocks[page_block] = map_bh->b_blocknr + map_offset + relative_block;
      page_block++;
      block_in_file++;
    }
    bdev = map_bh->b_device;
  }

  // Then as many mapper calls as the page needs.
  map_bh->b_host_page = page;
  while (page_block < blocks_per_page) {
    map_bh->b_state = 0;
    map_bh->b_size = 0;
    // Past the end of file the mapper is not asked. The cleared state then counts as a hole, and
    // the block is zeroed below.
    if (block_in_file < last_block) {
      map_bh->b_size = (u32)((last_block - block_in_file) << blkbits);
      if (args->get_block(inode, block_in_file, map_bh, 0)) goto confused;
      args->map_first_block = block_in_file;
    }
    if (!buffer_mapped(map_bh)) {
      fully_mapped = false;
      if (first_hole == blocks_per_page) first_hole = page_block;
      page_block++;
      block_in_file++;
      continue;
    }
    // The filesystem filled the page during the mapping.
    if (buffer_uptodate(map_bh)) {
      map_buffer_to_page(page, map_bh, page_block);
      goto confused;
    }
    // A hole followed by data, or data not contiguous on disk.
    if (first_hole != blocks_per_page) goto confused;
    // The first block of a new mapping must directly follow the last block collected, because the
    // page is read as one run.
    if (page_block && blocks[page_block - 1] != map_bh->b_blocknr - 1) goto confused;
    nblocks = map_bh->b_size >> blkbits;
    for (relative_block = 0;; relative_block++) {
      if (relative_block == nblocks) {
        clear_buffer_mapped(map_bh);
        break;
      }
      if (page_block == blocks_per_page) break;
      blocks[page_block] = map_bh->b_blocknr + relative_block;
      page_block++;
      block_in_file++;
    }
    bdev = map_bh->b_device;
  }

  if (first_hole != blocks_per_page) {
    // With 1024-byte blocks and the first hole at block 3, bytes 3072 to 4095 are zeroed here and
    // 3072 bytes are read. A page that is a hole from block 0 needs no I/O and leaves the current
    // bio as it was.
    zero_page_segments(page, first_hole << blkbits, PAGE_SIZE);
    if (first_hole == 0) {
      SetPageUptodate(page);
      unlock_page(page);
      return args->bio;
    }
  } else if (fully_mapped) {
    SetPageMappedToDisk(page);
  }

  // Not the next block of the bio being built: send that one off first.
  if (args->bio && args->bio_last_block != blocks[0] - 1)
    args->bio = mpage_bio_submit(REQ_OP_READ, op_flags, args->bio);
alloc_new:
  if (!args->bio) {
    if (first_hole == blocks_per_page) {
      // The driver is offered only fully mapped pages and only when no bio is open. A zero return
      // means it has taken the page. The shift turns blocks into 512-byte sectors: block 100 of
      // 1024 bytes is sector 200.
      if (!bdev_page_read_via_driver(bdev, blocks[0] << (blkbits - 9), page)) return args->bio;
    }
    args->bio = mpage_bio_alloc(bdev, blocks[0] << (blkbits - 9), min(args->nr_pages, (unsigned int)BIO_MAX_VECS), gfp);
    if (!args->bio) goto confused;
  }
  length = first_hole << blkbits;
  // The bio has no room for this page. It is sent, which clears the pointer, and the page starts a
  // new one.
  if ((unsigned int)bio_add_page(args->bio, page, length, 0) < length) {
    args->bio = mpage_bio_submit(REQ_OP_READ, op_flags, args->bio);
    goto alloc_new;
  }
  relative_block = (unsigned int)(block_in_file - args->map_first_block);
  nblocks = map_bh->b_size >> blkbits;
  // At a boundary the filesystem expects its next mapping block to be read, so the data goes out
  // ahead of it. After a page with a hole nothing can continue the run either. Otherwise the last
  // block is noted for the next page.
  if ((buffer_boundary(map_bh) && relative_block == nblocks) || first_hole != blocks_per_page)
    args->bio = mpage_bio_submit(REQ_OP_READ, op_flags, args->bio);
  else
    args->bio_last_block = blocks[blocks_per_page - 1];
  return args->bio;

confused:
  // The pages already gathered go out before this one is handled alone. It may be up to date
  // already, if the mapper filled it, and then only needs unlocking.
  if (args->bio) args->bio = mpage_bio_submit(REQ_OP_READ, op_flags, args->bio);
  if (!PageUptodate(page))
    block_read_full_page(page, args->get_block);
  else
    unlock_page(page);
  return args->bio;
}

} // namespace

int mpage_readpage(struct page *page, get_block_fn get_block) {
  struct mpage_read_state args = {};
  args.page = page;
  args.nr_pages = 1;
  args.get_block = get_block;
  args.bio = mpage_read_one(&args);
  if (args.bio) mpage_bio_submit(REQ_OP_READ, 0, args.bio);
  // The result is 0 on every path; a failed read shows in the state of the page.
  return 0;
}

void mpage_readahead(struct readahead_request *request, get_block_fn get_block) {
  struct mpage_read_state args = {};
  args.get_block = get_block;
  args.is_readahead = true;
  struct page *page;
  while ((page = readahead_page(request))) {
    args.page = page;
    // Read anew for each page, as it limits both how far the mapper is asked to look and how many
    // vectors a new bio gets.
    args.nr_pages = request->nr_pages;
    args.bio = mpage_read_one(&args);
    // Drops the reference that came with readahead_page; the page lock, not this reference, covers
    // the read in flight.
    put_page(page);
  }
  if (args.bio) mpage_bio_submit(REQ_OP_READ, REQ_READAHEAD, args.bio);
}

// ---- writing -------------------------------------------------------------------------------------------

namespace {

// Shared by the pages of one writeback pass. fallback_writepage decides what happens to a page
// that does not fit: the filesystem's writepage handles it, or the caller gets -EAGAIN.
struct mpage_write_state {
  struct bio *bio;
  u64 bio_last_block;
  get_block_fn get_block;
  bool fallback_writepage;
};

// Clears dirty on the buffers before the first unmapped one; with too many
// buffer records around, a valid page loses its buffers too.
void page_buffers_clean(struct page *page, unsigned int first_unmapped) {
  if (!page_has_buffers(page)) return;
  struct buffer_head *head = page_buffers(page), *bh = head;
  unsigned int counter = 0;
  do {
    // With first_unmapped 2, buffers 0 and 1 are cleaned and the walk stops. A value above the
    // number of buffers cleans all of them.
    if (counter++ == first_unmapped) break;
    clear_buffer_dirty(bh);
    bh = bh->b_page_next;
  } while (bh != head);
  if (buffer_heads_over_max && PageUptodate(page)) try_to_free_buffers(page);
}

int mpage_write_one(struct page *page, struct writeback_request *wbc, void *data) {
  auto *mpd = (struct mpage_write_state *)data;
  struct bio *bio = mpd->bio;
  struct address_space *mapping = page->mapping;
  struct inode *inode = mapping->host;
  const unsigned int blkbits = inode->i_blkbits;
  const unsigned int blocks_per_page = PAGE_SIZE >> blkbits;
  u64 blocks[MAX_BUF_PER_PAGE];
  unsigned int page_block = 0, first_unmapped = blocks_per_page;
  struct bdev *bdev = nullptr, *boundary_bdev = nullptr;
  bool boundary = false;
  u64 boundary_block = 0;
  loff_t i_size = i_size_read(inode);
  unsigned int op_flags = wbc_to_write_flags(wbc);
  unsigned long end_index;
  unsigned int length;
  int ret = 0;

  if (page_has_buffers(page)) {
    struct buffer_head *head = page_buffers(page), *bh = head;
    do {
      BUG_ON(buffer_locked(bh));
      if (!buffer_mapped(bh)) {
        // Dirty and unmapped: dirtied through a shared mapping.
        if (buffer_dirty(bh)) goto confused;
        if (first_unmapped == blocks_per_page) first_unmapped = page_block;
        // In a do-while loop this still evaluates the condition, which is where bh moves on to the
        // next buffer.
        continue;
      }
      // Mapped after unmapped is a hole in the middle. The page goes out as one run from its
      // start, so only a tail may be unmapped.
      if (first_unmapped != blocks_per_page) goto confused;
      if (!buffer_dirty(bh) || !buffer_uptodate(bh)) goto confused;
      if (page_block && bh->b_blocknr != blocks[page_block - 1] + 1) goto confused;
      blocks[page_block++] = bh->b_blocknr;
      boundary = buffer_boundary(bh);
      if (boundary) {
        boundary_block = bh->b_blocknr;
        boundary_bdev = bh->b_device;
      }
      bdev = bh->b_device;
    } while ((bh = bh->b_page_next) != head);
    if (first_unmapped) goto page_is_mapped;
    // Buffers, but none mapped: the page came from a read over a hole.
    goto confused;
  }

  {
    // No buffers: map the page's blocks up to the end of file.
    BUG_ON(!PageUptodate(page));
    u64 block_in_file = (u64)page->index << (PAGE_SHIFT - blkbits);
    // The block holding the last byte. With 10000 bytes and 1024-byte blocks it is block 9, so
    // page 2, which starts at block 8, maps two blocks and first_unmapped becomes 2.
    u64 last_block = (u64)((i_size - 1) >> blkbits);
    struct buffer_head map_bh = {};
    map_bh.b_host_page = page;
    for (page_block = 0; page_block < blocks_per_page;) {
      map_bh.b_state = 0;
      map_bh.b_size = 1u << blkbits;
      if (mpd->get_block(inode, block_in_file, &map_bh, 1)) goto confused;
      // A newly allocated block may still have an old buffer in the device's cache, and writing
      // that back later would overwrite the file's data.
      if (buffer_new(&map_bh)) clean_bdev_aliases(map_bh.b_device, map_bh.b_blocknr, 1);
      if (buffer_boundary(&map_bh)) {
        boundary_block = map_bh.b_blocknr;
        boundary_bdev = map_bh.b_device;
      }
      if (page_block && map_bh.b_blocknr != blocks[page_block - 1] + 1) goto confused;
      blocks[page_block++] = map_bh.b_blocknr;
      boundary = buffer_boundary(&map_bh);
      bdev = map_bh.b_device;
      if (block_in_file == last_block) break;
      block_in_file++;
    }
    BUG_ON(page_block == 0);
    first_unmapped = page_block;
  }

page_is_mapped:
  // For a size of 10000 bytes, end_index is 2 and the offset 1808, so page 2 is zeroed from byte
  // 1808 on. For 8192 bytes the offset is 0, and page 2 lies wholly past the end.
  end_index = (unsigned long)(i_size >> PAGE_SHIFT);
  if (page->index >= end_index) {
    unsigned int offset = (unsigned int)(i_size & (PAGE_SIZE - 1));
    if (page->index > end_index || !offset) goto confused;
    // The page straddles the end: what lies past it is written as zeros.
    zero_page_segments(page, offset, PAGE_SIZE);
  }
  if (bio && mpd->bio_last_block != blocks[0] - 1) bio = mpage_bio_submit(REQ_OP_WRITE, op_flags, bio);
alloc_new:
  if (!bio) {
    if (first_unmapped == blocks_per_page) {
      // A zero return means the driver has taken the page, so the buffer and writeback steps below
      // are skipped.
      if (!bdev_page_write_via_driver(bdev, blocks[0] << (blkbits - 9), page, wbc)) goto out;
    }
    bio = mpage_bio_alloc(bdev, blocks[0] << (blkbits - 9), BIO_MAX_VECS, GFP_NOFS | __GFP_HIGH);
    if (!bio) goto confused;
    bio->lifetime_hint = inode->i_write_hint;
    wbc_init_bio(wbc, bio);
  }
  // The page's bytes count towards the group that dirtied them.
  wbc_account_cgroup_owner(wbc, page, PAGE_SIZE);
  length = first_unmapped << blkbits;
  if ((unsigned int)bio_add_page(bio, page, length, 0) < length) {
    bio = mpage_bio_submit(REQ_OP_WRITE, op_flags, bio);
    goto alloc_new;
  }
  // Waits until the bio has accepted the page. Earlier exits to confused still need the dirty
  // bits, since the fallback looks at them to see what to write.
  page_buffers_clean(page, first_unmapped);
  BUG_ON(PageWriteback(page));
  // Set before the unlock, so whoever locks the page next sees the write in flight, and before the
  // bio is sent, because its completion ends the writeback.
  set_page_writeback(page);
  unlock_page(page);
  if (boundary || first_unmapped != blocks_per_page) {
    bio = mpage_bio_submit(REQ_OP_WRITE, op_flags, bio);
    // The next metadata block, likely dirty too, goes out right behind.
    if (boundary_block) write_next_boundary_block(boundary_bdev, boundary_block, 1u << blkbits);
  } else {
    mpd->bio_last_block = blocks[blocks_per_page - 1];
  }
  goto out;

confused:
  // Sends the earlier pages first. This also clears the pointer, so the next page starts a new bio
  // instead of joining a run that has been broken.
  if (bio) bio = mpage_bio_submit(REQ_OP_WRITE, op_flags, bio);
  if (mpd->fallback_writepage) {
    ret = mapping->aops->writepage(page, wbc);
    if (ret) mapping_set_error(mapping, ret);
  } else {
    ret = -EAGAIN;
  }
out:
  mpd->bio = bio;
  return ret;
}

unsigned int final_write_flags(struct writeback_request *wbc) { return wbc->mode == SYNC_ALL ? REQ_SYNC_IO : 0; }

} // namespace

int mpage_writepage(struct page *page, get_block_fn get_block, struct writeback_request *wbc) {
  // No fallback here: a filesystem's writepage may itself be built on this function, and calling
  // it again would recurse. A page that does not fit yields -EAGAIN.
  struct mpage_write_state mpd = {nullptr, 0, get_block, false};
  int ret = mpage_write_one(page, wbc, &mpd);
  if (mpd.bio) mpage_bio_submit(REQ_OP_WRITE, final_write_flags(wbc), mpd.bio);
  return ret;
}

int mpage_writepages(struct address_space *mapping, struct writeback_request *wbc, get_block_fn get_block) {
  struct task_plug plug;
  int ret;
  // The plug holds requests back until the finish below, so that neighbouring ones can be merged.
  // The last bio has to be submitted before that.
  blk_start_plug(&plug);
  if (!get_block) {
    ret = generic_writepages(mapping, wbc);
  } else {
    struct mpage_write_state mpd = {nullptr, 0, get_block, true};
    ret = write_cache_pages(mapping, wbc, mpage_write_one, &mpd);
    if (mpd.bio) mpage_bio_submit(REQ_OP_WRITE, final_write_flags(wbc), mpd.bio);
  }
  blk_finish_plug(&plug);
  return ret;
}

// The count can't be reached by a page's few buffers, so the walk goes all the way round.
void page_buffers_clean_all(struct page *page) { page_buffers_clean(page, ~0u); }

void write_next_boundary_block(struct bdev *bdev, u64 block, unsigned int size) {
  // Looks only at what is already cached and reads nothing in. If the block after the boundary has
  // no buffer, there is nothing to write.
  struct buffer_head *bh = __find_get_block(bdev, block + 1, size);
  if (!bh) return;
  if (buffer_dirty(bh)) ll_rw_block(REQ_OP_WRITE, 0, 1, &bh);
  put_bh(bh);
}
