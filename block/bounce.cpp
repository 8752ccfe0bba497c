// Bounce buffers: before a device that cannot reach every page sees a bio
// with pages above its limit, the bio is replaced by a copy whose
// unreachable pages are pages the device can reach; written data is copied
// in before submission, read data is copied back at completion.
#include "nolvo/bio.h"
#include "nolvo/blk-cgroup.h"
#include "nolvo/blkdev.h"
#include "nolvo/highmem.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/mempool.h"
#include "nolvo/mm.h"
#include "nolvo/mutex.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"
#include "nolvo/vmstat.h"
#include "blk_internal.h"

namespace {

constexpr int POOL_SIZE = 64;
constexpr int ISA_POOL_SIZE = 16;
constexpr unsigned int BIO_SET_RESERVE = 2;
constexpr unsigned int BOUNCE_SEGS = 256;

struct mempool *page_pool;
struct mempool *isa_page_pool;
struct bio_set bounce_bio_set, bounce_bio_split;
bool bio_sets_ready;
DEFINE_MUTEX(isa_mutex);

// Once: the set of bounce copies (with biovecs) and the set of splits, a reserve of 2 each.
void bounce_bio_sets_init(void) {
  if (bio_sets_ready) return;
  if (bioset_init(&bounce_bio_set, BIO_SET_RESERVE, 0, BIOSET_NEED_BVECS)) panic("bounce: cannot make the bio set\n");
  if (bioset_init(&bounce_bio_split, BIO_SET_RESERVE, 0, 0)) panic("bounce: cannot make the split bio set\n");
  bio_sets_ready = true;
}

int init_emergency_pool(void) {
  if (blk_max_pfn <= blk_max_low_pfn) return 0;
  page_pool = mempool_create_page_pool(POOL_SIZE, 0);
  BUG_ON(!page_pool);
  pr_info("bounce: pool size: %d pages\n", POOL_SIZE);
  bounce_bio_sets_init();
  return 0;
}

void *isa_page_alloc(gfp_t gfp, void *data) { return mempool_alloc_pages(gfp | GFP_DMA, data); }

bool page_above(const struct page *page, const struct request_queue *q) {
  return page_to_pfn(page) > q->limits.highest_direct_pfn;
}

// The clone's pages that differ from the source's go back to the pool;
// reads first copy their data back.  The source then completes.
void bounce_bio_finish(struct bio *clone, struct mempool *pool, bool read) {
  struct bio *src = (struct bio *)clone->owner_data;
  struct biovec_cursor sc = src->cursor;
  for (unsigned int i = 0; i < clone->vec_count; i++) {
    struct bio_vec *bv = &clone->vecs[i];
    struct bio_page_seg orig = cursor_page_seg(src->vecs, &sc);
    if (bv->bv_page != orig.page) {
      if (read && !clone->status) {
        char *to = (char *)kmap_atomic(orig.page);
        memcpy(to + orig.offset, (char *)page_address(bv->bv_page) + bv->bv_offset, orig.len);
        kunmap_atomic(to);
      }
      dec_zone_page_state(bv->bv_page, NR_BOUNCE);
      mempool_free(bv->bv_page, pool);
    }
    bio_cursor_advance(src, &sc, orig.len);
  }
  src->status = clone->status;
  bio_endio(src);
  bio_put(clone);
}

void bounce_finish_write_high(struct bio *bio) { bounce_bio_finish(bio, page_pool, false); }
void bounce_finish_read_high(struct bio *bio) { bounce_bio_finish(bio, page_pool, true); }
void bounce_finish_write_low(struct bio *bio) { bounce_bio_finish(bio, isa_page_pool, false); }
void bounce_finish_read_low(struct bio *bio) { bounce_bio_finish(bio, isa_page_pool, true); }

// A copy of the bio's device, flags, position and remaining segments, one
// biovec per single-page segment.
struct bio *bounce_clone(struct bio *src, gfp_t gfp, struct bio_set *bs) {
  unsigned int op = bio_op(src);
  unsigned int nvecs = 0;
  struct bio_page_seg seg;
  struct biovec_cursor cur;
  if (op == REQ_OP_WRITE_SAME)
    nvecs = 1;
  else if (!op_has_no_data_walk(op))
    bio_for_each_page_seg(seg, src, cur) nvecs++;
  struct bio *bio = bio_alloc_bioset(gfp, nvecs, bs);
  if (!bio) return nullptr;
  bio->disk = src->disk;
  bio->partition_no = src->partition_no;
  bio->op_flags = src->op_flags;
  bio->io_priority = src->io_priority;
  bio->lifetime_hint = src->lifetime_hint;
  bio->cursor.sector = src->cursor.sector;
  bio->cursor.bytes_left = src->cursor.bytes_left;
  if (op == REQ_OP_WRITE_SAME) {
    bio->vecs[bio->vec_count++] = src->vecs[0];
  } else if (!op_has_no_data_walk(op)) {
    bio_for_each_page_seg(seg, src, cur) bio->vecs[bio->vec_count++] = {seg.page, seg.len, seg.offset};
  }
  bio_clone_blkg_association(bio, src);
  bio_issue_stamp_renew(bio);
  return bio;
}

} // namespace

subsys_initcall(init_emergency_pool);

int bounce_isa_pool_init(void) {
  mutex_guard lock(&isa_mutex);
  bounce_bio_sets_init();
  if (isa_page_pool) return 0;
  isa_page_pool = mempool_create(ISA_POOL_SIZE, isa_page_alloc, mempool_free_pages, (void *)0ul);
  BUG_ON(!isa_page_pool);
  pr_info("bounce: isa pool size: %d pages\n", ISA_POOL_SIZE);
  return 0;
}

void init_emergency_isa_pool(void) { bounce_isa_pool_init(); }

void queue_bounce_bio(struct request_queue *q, struct bio **bio_slot) {
  struct bio *src = *bio_slot;
  unsigned int op = bio_op(src);
  if (!src->cursor.bytes_left || op == REQ_OP_DISCARD || op == REQ_OP_SECURE_ERASE || op == REQ_OP_WRITE_ZEROES)
    return;
  struct mempool *pool;
  bool isa = q->bounce_alloc_flags & GFP_DMA;
  if (isa) {
    pool = isa_page_pool;
    BUG_ON(!pool);
  } else {
    if (q->limits.highest_direct_pfn >= blk_max_pfn) return;
    pool = page_pool;
    // Without high memory no pool exists and no page lies above low memory.
    if (!pool) return;
  }
  // Every segment is looked at for an unreachable page; only the first 256
  // count towards the part that is bounced now.
  bool bounce = false;
  unsigned int segs = 0, sectors = 0;
  struct bio_page_seg seg;
  struct biovec_cursor cur;
  bio_for_each_page_seg(seg, src, cur) {
    if (page_above(seg.page, q)) bounce = true;
    if (segs < BOUNCE_SEGS) sectors += seg.len >> SECTOR_SHIFT;
    segs++;
  }
  if (!bounce) return;
  bool passthrough = op_is_passthrough(op);
  if (!passthrough && sectors < bio_sectors(src)) {
    struct bio *first = bio_split(src, (int)sectors, GFP_NOIO, &bounce_bio_split);
    bio_chain(first, src);
    submit_bio_noacct(src);
    src = first;
  }
  struct bio *clone = bounce_clone(src, GFP_NOIO, passthrough ? nullptr : &bounce_bio_set);
  BUG_ON(!clone);
  for (unsigned int i = 0; i < clone->vec_count; i++) {
    struct bio_vec *bv = &clone->vecs[i];
    if (!page_above(bv->bv_page, q)) continue;
    struct page *page = (struct page *)mempool_alloc(pool, q->bounce_alloc_flags);
    inc_zone_page_state(page, NR_BOUNCE);
    if (op_is_write(op)) {
      char *from = (char *)kmap_atomic(bv->bv_page);
      memcpy((char *)page_address(page) + bv->bv_offset, from + bv->bv_offset, bv->bv_len);
      kunmap_atomic(from);
    }
    bv->bv_page = page;
  }
  bio_set_flag(clone, BIO_BOUNCED);
  bool write = op_is_write(op);
  if (isa)
    clone->on_complete = write ? bounce_finish_write_low : bounce_finish_read_low;
  else
    clone->on_complete = write ? bounce_finish_write_high : bounce_finish_read_high;
  clone->owner_data = src;
  *bio_slot = clone;
}
