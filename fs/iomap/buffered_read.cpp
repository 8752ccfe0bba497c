// Reading extent-mapped files into the page cache: holes, unwritten and
// new extents and anything past the end of file are zeroed, inline
// extents copied, mapped blocks read through bios that grow while the
// blocks stay contiguous.  Pages holding several blocks carry a block
// state so that a partly valid page is read block by block.
#include "nolvo/fs_iomap.h"
#include "iomap_internal.h"
#include "nolvo/bdev.h"
#include "nolvo/bio.h"
#include "nolvo/blkdev.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/highmem.h"
#include "nolvo/kernel.h"
#include "nolvo/migrate.h"
#include "nolvo/pagemap.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

// PagePrivate tells whether private_data holds a block state. Null means that the page flag alone
// tracks validity, as for a page of a single block.
struct iomap_page_state *page_state(struct page *page) {
  return PagePrivate(page) ? reinterpret_cast<struct iomap_page_state *>(page->private_data) : nullptr;
}

unsigned int blocks_per_page(const struct inode *inode) { return (unsigned int)(PAGE_SIZE >> inode->i_blkbits); }

// Bit i sits in word i / 32 at position i % 32, so block 35 is bit 3 of word 1.
bool state_all_set(const struct iomap_page_state *st, unsigned int nr) {
  for (unsigned int i = 0; i < nr; i++)
    if (!(st->uptodate[i / 32] & (1u << (i % 32)))) return false;
  return true;
}

bool state_test(const struct iomap_page_state *st, unsigned int i) { return st->uptodate[i / 32] & (1u << (i % 32)); }

// Carried through all iomap_apply calls of one read, so that a bio can keep growing from one
// extent into the next.
struct read_ctx {
  struct page *cur_page;
  // True once part of cur_page is in a bio. read_done then unlocks the page and the submitting
  // side must not.
  bool cur_page_in_bio;
  struct bio *bio;
  struct readahead_request *rac;  // null for a single-page read
};

void read_done(struct bio *bio) {
  int error = blk_status_to_errno(bio->status);
  // Contiguous pages share a vector: each page of it is ended.
  bio_for_each_page_range(bio, [&](struct page *page, unsigned int off, unsigned int len) {
    struct iomap_page_state *st = page_state(page);
    if (error) {
      ClearPageUptodate(page);
      SetPageError(page);
    } else {
      iomap_set_range_uptodate(page, off, len);
    }
    // Parts of a page with block state may sit in several bios; the completion that brings the
    // pending bytes to zero unlocks it. A page without state is one block and is unlocked at once.
    // Validity is set first, so whoever gets the lock next sees the result.
    if (!st || atomic_sub_and_test((int)len, &st->read_bytes_pending)) unlock_page(page);
  });
  bio_put(bio);
}

// Handles one run of blocks in cur_page and returns how far the position moved, including blocks
// skipped as already valid. Callers repeat it until their range is used up.
loff_t read_actor(struct inode *inode, loff_t pos, loff_t length, void *data, struct iomap *iomap, struct iomap *) {
  auto *ctx = static_cast<read_ctx *>(data);
  struct page *page = ctx->cur_page;
  struct iomap_page_state *st = iomap_page_state_create(inode, page);
  loff_t orig_pos = pos;
  if (iomap->type == IOMAP_INLINE) {
    WARN_ON_ONCE(pos);
    return iomap_read_inline_page(inode, page, iomap);
  }
  unsigned int poff, plen;
  iomap_read_range_adjust(inode, st, &pos, length, &poff, &plen);
  if (plen == 0) return pos - orig_pos;
  if (iomap->type != IOMAP_MAPPED || (iomap->flags & IOMAP_F_NEW) || pos >= i_size_read(inode)) {
    zero_page_segments(page, poff, poff + plen);
    iomap_set_range_uptodate(page, poff, plen);
    return pos - orig_pos + plen;
  }
  ctx->cur_page_in_bio = true;
  // Counted before the submit_bio below: the older bio may hold an earlier part of this page, and
  // its completion would otherwise reach zero and unlock the page too soon.
  if (st) atomic_add((int)plen, &st->read_bytes_pending);
  u64 sector = iomap_sector(iomap, pos);
  bool same_page = false;
  bool contiguous = ctx->bio && bio_end_sector(ctx->bio) == sector;
  if (contiguous && __bio_try_merge_page(ctx->bio, page, plen, poff, &same_page))
    return pos - orig_pos + plen;
  if (!contiguous || ctx->bio->vec_count == ctx->bio->vec_capacity) {
    gfp_t orig_gfp = mapping_gfp_mask(page->mapping);
    gfp_t gfp = mapping_gfp_constraint(page->mapping, GFP_KERNEL);
    // Read-ahead is optional: its allocations give up early and quietly.
    if (ctx->rac) gfp |= __GFP_NORETRY | __GFP_NOWARN;
    if (ctx->bio) submit_bio(ctx->bio);
    // One vector for each page of the remaining range, up to BIO_MAX_VECS: 10000 bytes ask for 3.
    unsigned int nr_vecs = (unsigned int)min((loff_t)BIO_MAX_VECS, (length + PAGE_SIZE - 1) >> PAGE_SHIFT);
    ctx->bio = bio_alloc(gfp, nr_vecs);
    // The fallback drops the give-up flags and asks for a single vector, which is enough for the
    // current run.
    if (!ctx->bio) ctx->bio = bio_alloc(orig_gfp, 1);
    ctx->bio->op_flags = REQ_OP_READ | (ctx->rac ? REQ_READAHEAD : 0);
    ctx->bio->cursor.sector = sector;
    ctx->bio->disk = iomap->bdev->bd_gendisk;
    ctx->bio->partition_no = iomap->bdev->bd_part_number;
    ctx->bio->on_complete = read_done;
  }
  bio_add_page(ctx->bio, page, plen, poff);
  return pos - orig_pos + plen;
}

// A read-ahead step: the extent's range is read page by page, each page
// of the batch finished (unlocked unless a bio does it) before the next.
void readahead_finish_page(read_ctx *ctx) {
  // A page in a bio stays locked until read_done. The reference dropped next is the one that came
  // with readahead_page.
  if (!ctx->cur_page_in_bio) unlock_page(ctx->cur_page);
  put_page(ctx->cur_page);
  ctx->cur_page = nullptr;
}

loff_t readahead_actor(struct inode *inode, loff_t pos, loff_t length, void *data, struct iomap *iomap,
                       struct iomap *srcmap) {
  auto *ctx = static_cast<read_ctx *>(data);
  loff_t done = 0;
  while (done < length) {
    // A page is finished only at a page boundary: an extent may end in mid-page, and the next
    // iomap_apply call then carries on with the same cur_page.
    if (ctx->cur_page && !((pos + done) & (PAGE_SIZE - 1))) readahead_finish_page(ctx);
    if (!ctx->cur_page) {
      ctx->cur_page = readahead_page(ctx->rac);
      ctx->cur_page_in_bio = false;
      if (WARN_ON_ONCE(!ctx->cur_page)) break;
    }
    loff_t ret = read_actor(inode, pos + done, length - done, ctx, iomap, srcmap);
    // Progress is reported ahead of an error, so iomap_readahead advances past the finished part
    // and meets the error on its next round.
    if (ret <= 0) return done ? done : ret;
    done += ret;
  }
  return done;
}

} // namespace

// Narrows [*pos, *pos + length) to the first run of blocks in its page
// that is not yet valid, and keeps blocks wholly past the end of file for
// a later step (they are zeroed).
void iomap_read_range_adjust(struct inode *inode, struct iomap_page_state *st, loff_t *pos, loff_t length,
                       unsigned int *offp, unsigned int *lenp) {
  loff_t orig_pos = *pos;
  loff_t isize = i_size_read(inode);
  unsigned int block_bits = inode->i_blkbits;
  unsigned int block_size = 1u << block_bits;
  unsigned int poff = (unsigned int)(*pos & (PAGE_SIZE - 1));
  unsigned int plen = (unsigned int)min((loff_t)(PAGE_SIZE - poff), length);
  unsigned int first = poff >> block_bits;
  unsigned int last = (poff + plen - 1) >> block_bits;
  // With 1024-byte blocks, blocks 0 and 3 valid and a whole-page request, the first loop moves
  // poff to 1024 and plen to 3072, and the second cuts plen to 2048, leaving blocks 1 and 2. If
  // every block is valid, plen ends at 0 and read_actor just skips ahead.
  if (st) {
    for (unsigned int i = first; i <= last; i++) {
      if (!state_test(st, i)) break;
      *pos += block_size;
      poff += block_size;
      plen -= block_size;
      first++;
    }
    for (unsigned int i = first; i <= last; i++) {
      if (state_test(st, i)) {
        plen -= (last - i + 1) * block_size;
        last = i - 1;
        break;
      }
    }
  }
  // read_actor decides on zeroing from the start of a run, so a run must not mix blocks before and
  // after the end of file. With size 1500 and 1024-byte blocks, end is 1 and last is 3, so plen
  // drops from 4096 to 2048; the next run starts at 2048 and is zeroed.
  if (orig_pos <= isize && orig_pos + length > isize) {
    unsigned int end = (unsigned int)(((isize - 1) & (PAGE_SIZE - 1)) >> block_bits);
    if (first <= end && last > end) plen -= (last - end) * block_size;
  }
  *offp = poff;
  *lenp = plen;
}

loff_t iomap_read_inline_page(struct inode *inode, struct page *page, struct iomap *iomap) {
  // The return value is PAGE_SIZE whatever the size of the inline data, which ends the loop in
  // iomap_readpage after one round.
  if (PageUptodate(page)) return PAGE_SIZE;
  loff_t size = i_size_read(inode);
  // Inline bytes fill only the first page and never cross their own page:
  // a filesystem that says otherwise gets an error, not a copy past them.
  unsigned long in_page = (unsigned long)iomap->inline_data & (PAGE_SIZE - 1);
  if (WARN_ON_ONCE(page->index != 0) || WARN_ON_ONCE(size < 0 || size > (loff_t)(PAGE_SIZE - in_page)))
    return -EIO;
  char *addr = (char *)kmap_atomic(page);
  memcpy(addr, iomap->inline_data, (size_t)size);
  memset(addr + size, 0, PAGE_SIZE - (size_t)size);
  kunmap_atomic(addr);
  SetPageUptodate(page);
  return PAGE_SIZE;
}


// Returns the existing state or attaches a new one, and null when one block fills the page.
// __GFP_NOFAIL is why the result is not checked; GFP_NOFS keeps memory reclaim from re-entering
// the filesystem.
struct iomap_page_state *iomap_page_state_create(struct inode *inode, struct page *page) {
  struct iomap_page_state *st = page_state(page);
  unsigned int nr = blocks_per_page(inode);
  if (st || nr <= 1) return st;
  size_t words = (nr + 31) / 32;
  st = (struct iomap_page_state *)kzalloc(sizeof(*st) + words * sizeof(u32), GFP_NOFS | __GFP_NOFAIL);
  // A page that is already valid starts with every bit set, otherwise its blocks would be read
  // again.
  if (PageUptodate(page))
    for (unsigned int i = 0; i < nr; i++) st->uptodate[i / 32] |= 1u << (i % 32);
  // This reference belongs to the attached state: iomap_page_state_release drops it and
  // iomap_migrate_page moves it to the new page.
  get_page(page);
  page->private_data = (unsigned long)st;
  SetPagePrivate(page);
  return st;
}

void iomap_page_state_release(struct page *page) {
  struct iomap_page_state *st = page_state(page);
  if (!st) return;
  struct inode *inode = page->mapping ? page->mapping->host : nullptr;
  WARN_ON_ONCE(atomic_read(&st->read_bytes_pending));
  WARN_ON_ONCE(atomic_read(&st->write_bytes_pending));
  // The page flag and the block bits must agree: the page is valid exactly when all its blocks
  // are. Counting the blocks needs the inode, so the check is skipped once the mapping is gone.
  if (inode) WARN_ON_ONCE(state_all_set(st, blocks_per_page(inode)) != PageUptodate(page));
  ClearPagePrivate(page);
  page->private_data = 0;
  put_page(page);
  kfree(st);
}

void iomap_set_range_uptodate(struct page *page, unsigned int off, unsigned int len) {
  // Once one part has failed, later successes must not make the page look valid.
  if (PageError(page)) return;
  struct iomap_page_state *st = page_state(page);
  if (!st || !page->mapping || !page->mapping->host) {
    SetPageUptodate(page);
    return;
  }
  struct inode *inode = page->mapping->host;
  unsigned int first = off >> inode->i_blkbits;
  unsigned int last = (off + len - 1) >> inode->i_blkbits;
  unsigned long flags;
  // Bios for different parts of a page can complete at the same time; the lock keeps them from
  // losing each other's bits in a shared word.
  spin_lock_irqsave(&st->uptodate_lock, flags);
  for (unsigned int i = first; i <= last; i++) st->uptodate[i / 32] |= 1u << (i % 32);
  bool all = state_all_set(st, blocks_per_page(inode));
  spin_unlock_irqrestore(&st->uptodate_lock, flags);
  if (all) SetPageUptodate(page);
}

// Returns 0 even after a failure, which shows in the page's error flag instead. Each round may
// cover only part of the page, for example a hole of 1024 bytes first and the mapped 3072 after
// it.
int iomap_readpage(struct page *page, const struct iomap_ops *ops) {
  struct inode *inode = page->mapping->host;
  read_ctx ctx = {page, false, nullptr, nullptr};
  for (unsigned int poff = 0; poff < PAGE_SIZE;) {
    loff_t ret = iomap_apply(inode, page_offset(page) + poff, PAGE_SIZE - poff, 0, ops, &ctx, read_actor);
    if (ret <= 0) {
      WARN_ON_ONCE(ret == 0);
      SetPageError(page);
      break;
    }
    poff += (unsigned int)ret;
  }
  // With a bio, read_done unlocks the page, even if a later part failed to map. Without one nobody
  // else will, so it is unlocked here.
  if (ctx.bio) {
    submit_bio(ctx.bio);
    WARN_ON_ONCE(!ctx.cur_page_in_bio);
  } else {
    WARN_ON_ONCE(ctx.cur_page_in_bio);
    unlock_page(page);
  }
  return 0;
}

// Answers 1 only if every block the range touches is valid: with 1024-byte blocks, from 1000 and
// count 100 touch blocks 0 and 1. Without block state nothing finer than the page flag is known,
// so the answer is 0.
int iomap_is_partially_uptodate(struct page *page, unsigned long from, unsigned long count) {
  struct iomap_page_state *st = page_state(page);
  if (!st || !page->mapping || !page->mapping->host) return 0;
  struct inode *inode = page->mapping->host;
  unsigned long len = min(count, PAGE_SIZE - from);
  if (!len) return 0;
  unsigned int first = (unsigned int)(from >> inode->i_blkbits);
  unsigned int last = (unsigned int)((from + len - 1) >> inode->i_blkbits);
  for (unsigned int i = first; i <= last; i++)
    if (!state_test(st, i)) return 0;
  return 1;
}

int iomap_releasepage(struct page *page, gfp_t) {
  // A dirty page or one under writeback keeps its state until that ends.
  if (PageDirty(page) || PageWriteback(page)) return 0;
  iomap_page_state_release(page);
  return 1;
}

void iomap_invalidatepage(struct page *page, unsigned int offset, unsigned int len) {
  // When only part of the page goes, the state must stay, since the remaining blocks still need
  // it.
  if (offset != 0 || len != PAGE_SIZE) return;
  WARN_ON_ONCE(PageWriteback(page));
  if (PageDirty(page)) __cancel_dirty_page(page);
  iomap_page_state_release(page);
}

void iomap_readahead(struct readahead_request *rac, const struct iomap_ops *ops) {
  struct inode *inode = rac->mapping->host;
  loff_t pos = (loff_t)rac->index << PAGE_SHIFT;
  loff_t length = (loff_t)rac->nr_pages << PAGE_SHIFT;
  read_ctx ctx = {nullptr, false, nullptr, rac};
  while (length > 0) {
    loff_t ret = iomap_apply(inode, pos, length, 0, ops, &ctx, readahead_actor);
    if (ret <= 0) {
      WARN_ON_ONCE(ret == 0);
      break;
    }
    pos += ret;
    length -= ret;
  }
  // The last bio has no successor to push it out, and the last page no following page boundary to
  // finish it, so both are dealt with here.
  if (ctx.bio) submit_bio(ctx.bio);
  if (ctx.cur_page) readahead_finish_page(&ctx);
}

int iomap_migrate_page(struct address_space *mapping, struct page *newpage, struct page *page, int mode) {
  // The block state is touched only after the mapping has moved, so a failure leaves the old page
  // intact.
  int ret = migrate_page_move_mapping(mapping, newpage, page, 0);
  if (ret) return ret;
  // The block state goes with the page, and its page reference too.
  if (PagePrivate(page)) {
    unsigned long st = page->private_data;
    ClearPagePrivate(page);
    page->private_data = 0;
    put_page(page);
    get_page(newpage);
    newpage->private_data = st;
    SetPagePrivate(newpage);
  }
  // In this mode the caller copies the data itself, so only the page flags are carried over.
  if (mode == MIGRATE_SYNC_NO_COPY)
    migrate_page_states(newpage, page);
  else
    migrate_page_copy(newpage, page);
  return 0;
}
