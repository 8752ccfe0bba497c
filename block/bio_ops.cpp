// Bios once allocated: cursors, adding pages, direct-I/O pages, page
// release and dirtying, cloning and splitting, trimming and clipping,
// zeroing and copying, completion and chaining, waiting.
#include "nolvo/bio.h"
#include "nolvo/blk-cgroup.h"
#include "nolvo/blk-qos.h"
#include "nolvo/blk_request.h"
#include "nolvo/blkdev.h"
#include "nolvo/completion.h"
#include "nolvo/errno.h"
#include "nolvo/gendisk.h"
#include "nolvo/highmem.h"
#include "nolvo/kernel.h"
#include "nolvo/limits.h"
#include "nolvo/mm.h"
#include "nolvo/page-flags.h"
#include "nolvo/pagemap.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"
#include "nolvo/uio.h"
#include "nolvo/workqueue.h"

namespace {

// The frame number is widened before the shift; a 32-bit unsigned long would lose the upper
// address bits.
u64 page_phys(const struct page *page) { return (u64)page_to_pfn(page) << PAGE_SHIFT; }

// Calls fn(page) for every page a biovec touches.
template <typename Fn> void for_each_vec_page(const struct bio_vec *bv, Fn fn) {
  // A zero length at offset 0 would make the last-byte sum below wrap. With 4 KiB pages, offset
  // 4000 and length 200 give the indexes 0 and 4199 >> 12 = 1, so two pages are visited.
  if (!bv->bv_len) return;
  unsigned int first = bv->bv_offset >> PAGE_SHIFT;
  unsigned int last = (bv->bv_offset + bv->bv_len - 1) >> PAGE_SHIFT;
  for (unsigned int p = first; p <= last; p++) fn(bv->bv_page + p);
}

template <typename Fn> void for_each_bio_page(struct bio *bio, Fn fn) {
  // Goes by vec_count, not by the cursor, so pages already advanced over are included, while a bio
  // from bio_clone_fast, whose vec_count stays 0, yields none.
  for (unsigned int i = 0; i < bio->vec_count; i++) for_each_vec_page(&bio->vecs[i], fn);
}

bool size_overflows(const struct bio *bio, unsigned int len) { return bio->cursor.bytes_left > UINT_MAX - len; }

} // namespace

// ---- cursors --------------------------------------------------------------------------------

struct bio_vec cursor_mp_seg(const struct bio_vec *vecs, const struct biovec_cursor *c) {
  const struct bio_vec *bv = &vecs[c->index];
  struct bio_vec seg;
  seg.bv_page = bv->bv_page;
  seg.bv_offset = bv->bv_offset + c->done_in_vec;
  seg.bv_len = min(bv->bv_len - c->done_in_vec, c->bytes_left);
  return seg;
}

// Narrows the span from cursor_mp_seg to the one page it starts in, so that it can be mapped
// alone. At offset 5000 with 6000 bytes left that is the biovec's second page, offset 904, length
// 4096 - 904 = 3192.
struct bio_page_seg cursor_page_seg(const struct bio_vec *vecs, const struct biovec_cursor *c) {
  struct bio_vec mp = cursor_mp_seg(vecs, c);
  struct bio_page_seg seg;
  seg.page = mp.bv_page + (mp.bv_offset >> PAGE_SHIFT);
  seg.offset = mp.bv_offset & (PAGE_SIZE - 1);
  seg.len = min(mp.bv_len, (unsigned int)PAGE_SIZE - seg.offset);
  return seg;
}

bool cursor_advance(const struct bio_vec *vecs, struct biovec_cursor *c, unsigned int n) {
  if (unlikely(n > c->bytes_left)) {
    bvec_short_warning();
    c->bytes_left = 0;
    return false;
  }
  c->bytes_left -= n;
  c->done_in_vec += n;
  // Steps over finished biovecs: with lengths 512 and 4096, advancing 1000 from the start gives
  // index 1 with 488 done. The test for a nonzero done_in_vec stops the loop at the exact end of
  // the last biovec, before it reads an entry beyond the array.
  while (c->done_in_vec && c->done_in_vec >= vecs[c->index].bv_len) {
    c->done_in_vec -= vecs[c->index].bv_len;
    c->index++;
  }
  return true;
}

void bio_cursor_advance(const struct bio *bio, struct biovec_cursor *c, unsigned int n) {
  c->sector += n >> SECTOR_SHIFT;
  if (bio_no_advance_iter(bio)) {
    // No data walk: only the byte count moves, with the same over-run rule.
    if (unlikely(n > c->bytes_left)) {
      bvec_short_warning();
      c->bytes_left = 0;
    } else {
      c->bytes_left -= n;
    }
    return;
  }
  cursor_advance(bio->vecs, c, n);
}

unsigned int bio_current_bytes(const struct bio *bio) {
  if (!bio->cursor.bytes_left) return 0;
  unsigned int op = bio_op(bio);
  if (op == REQ_OP_DISCARD || op == REQ_OP_SECURE_ERASE || op == REQ_OP_WRITE_ZEROES) return bio->cursor.bytes_left;
  return cursor_page_seg(bio->vecs, &bio->cursor).len;
}

void bio_issue_stamp_renew(struct bio *bio) {
  // Bit 63 is kept, bits 51 to 62 take the sector count and the lower 51 the time. Twelve bits
  // hold the count modulo 4096, so 5000 sectors are stored as 904.
  u64 keep = bio->issue_stamp & (1ull << 63);
  u64 time = (u64)ktime_get() & ((1ull << 51) - 1);
  u64 size = (u64)(bio_sectors(bio) & 0xfff) << 51;
  bio->issue_stamp = keep | size | time;
}

// ---- adding pages ----------------------------------------------------------------------------

bool __bio_try_merge_page(struct bio *bio, struct page *page, unsigned int len, unsigned int off,
                          bool *same_page) {
  // A clone uses another bio's biovecs, so growing one here would change that bio too.
  if (WARN_ON_ONCE(bio_flagged(bio, BIO_CLONED))) return false;
  if (!bio->vec_count) return false;
  struct bio_vec *last = &bio->vecs[bio->vec_count - 1];
  // The new data must begin at the physical byte where the last biovec ends. If that one covers
  // the first 512 bytes of a page, a piece at offset 512 of the same page fits, and same_page
  // becomes true because the byte before the join lies in that page.
  u64 end = page_phys(last->bv_page) + last->bv_offset + last->bv_len;
  if (end != page_phys(page) + off) return false;
  *same_page = ((end - 1) & PAGE_MASK) == page_phys(page);
  // Physically contiguous pages must also be neighbours in the descriptor array.
  if (!*same_page && last->bv_page + ((last->bv_offset + last->bv_len) >> PAGE_SHIFT) != page + (off >> PAGE_SHIFT))
    return false;
  if (size_overflows(bio, len)) {
    *same_page = false;
    return false;
  }
  last->bv_len += len;
  bio->cursor.bytes_left += len;
  return true;
}

void __bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int off) {
  WARN_ON_ONCE(bio_flagged(bio, BIO_CLONED));
  if (WARN_ON_ONCE(bio->vec_count >= bio->vec_capacity || size_overflows(bio, len))) return;
  struct bio_vec *bv = &bio->vecs[bio->vec_count++];
  bv->bv_page = page;
  bv->bv_len = len;
  bv->bv_offset = off;
  bio->cursor.bytes_left += len;
  if (!bio_flagged(bio, BIO_WORKINGSET_PAGE) && PageWorkingset(compound_head(page)))
    bio_set_flag(bio, BIO_WORKINGSET_PAGE);
}

// Adds all of len or nothing: the result is len or 0. A bio with no free biovec can still take a
// page that merges, so the merge is tried before the capacity test.
int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset) {
  bool same_page = false;
  if (__bio_try_merge_page(bio, page, len, offset, &same_page)) return (int)len;
  if (bio->vec_count >= bio->vec_capacity || size_overflows(bio, len)) return 0;
  __bio_add_page(bio, page, len, offset);
  return (int)len;
}

int bio_add_page_bounded(struct request_queue *q, struct bio *bio, struct page *page, unsigned int len,
                         unsigned int offset, unsigned int max_sectors, bool *same_page) {
  if (WARN_ON_ONCE(bio_flagged(bio, BIO_CLONED))) return 0;
  if (((u64)bio->cursor.bytes_left + len) >> SECTOR_SHIFT > max_sectors) return 0;
  if (bio->vec_count > 0) {
    struct bio_vec *last = &bio->vecs[bio->vec_count - 1];
    u64 mask = q->limits.boundary_mask;
    u64 first_byte = page_phys(last->bv_page) + last->bv_offset;
    u64 last_byte = page_phys(page) + offset + len - 1;
    // ORing with the mask gives the last address of the boundary window, so equal results mean one
    // window. With mask 0xffff, 0x1f000 and 0x1ffff both give 0x1ffff, while 0x20000 gives 0x2ffff
    // and rules the merge out.
    if ((first_byte | mask) == (last_byte | mask) && last->bv_len + len <= q->limits.segment_bytes_cap &&
        __bio_try_merge_page(bio, page, len, offset, same_page))
      return (int)len;
    // With a gap rule, a new segment must start and the last end on the boundary.
    if (q->limits.gap_mask &&
        ((offset & q->limits.gap_mask) || ((last->bv_offset + last->bv_len) & q->limits.gap_mask)))
      return 0;
  }
  if (bio->vec_count >= bio->vec_capacity || size_overflows(bio, len)) return 0;
  if (bio->vec_count >= q->limits.segments_cap) return 0;
  struct bio_vec *bv = &bio->vecs[bio->vec_count++];
  bv->bv_page = page;
  bv->bv_len = len;
  bv->bv_offset = offset;
  bio->cursor.bytes_left += len;
  return (int)len;
}

int bio_add_pc_page(struct request_queue *q, struct bio *bio, struct page *page, unsigned int len,
                    unsigned int offset) {
  bool same_page = false;
  return bio_add_page_bounded(q, bio, page, len, offset, q->limits.hw_sectors_cap, &same_page);
}

namespace {

// One biovec of a biovec-array iterator, added as it is.
int iov_step_bvec(struct bio *bio, struct iov_iter *iter) {
  if (WARN_ON_ONCE(bio_op(bio) == REQ_OP_ZONE_APPEND)) return -EINVAL;
  const struct bio_vec *bv = iter->bvec;
  if (WARN_ON_ONCE(iter->skip > bv->bv_len)) return -EINVAL;
  unsigned int len = (unsigned int)min((size_t)(bv->bv_len - iter->skip), iov_iter_count(iter));
  // No page reference is taken here; bio_iov_iter_get_pages marks the bio so that
  // bio_release_pages leaves these pages alone.
  int added = bio_add_page(bio, bv->bv_page, len, bv->bv_offset + (unsigned int)iter->skip);
  if (WARN_ON_ONCE((unsigned int)added != len)) return -EINVAL;
  iov_iter_advance(iter, len);
  return 0;
}

void put_pages_from(struct page **pages, unsigned int from, unsigned int n) {
  for (unsigned int j = from; j < n; j++) put_page(pages[j]);
}

// Pinned pages of any other iterator, their pointers parked at the end of
// the bio's free biovec slots so that filling biovecs from the front never
// overwrites a pointer not yet used.
int iov_step_pages(struct bio *bio, struct iov_iter *iter) {
  unsigned int k = bio->vec_capacity - bio->vec_count;
  static_assert(sizeof(struct bio_vec) >= sizeof(struct page *));
  struct bio_vec *free_area = bio->vecs + bio->vec_count;
  // With 16-byte biovecs, 8-byte pointers and k = 4, the pointers fill bytes 32 to 63 of the free
  // area. Biovec i ends at byte 16i + 16, which is at or before pointer i + 1 at byte 40 + 8i, and
  // pages[i] itself has been read by then.
  struct page **pages = (struct page **)free_area + (k * sizeof(struct bio_vec) / sizeof(struct page *) - k);
  size_t offset = 0;
  ssize_t size = iov_iter_get_pages(iter, pages, INT_MAX, k, &offset);
  if (size <= 0) return size ? (int)size : -EFAULT;
  // With offset 100 and 5000 bytes this is (5100 + 4095) >> 12 = 2 pages, added as pieces of 3996
  // and 1004 bytes; the offset applies to the first page alone.
  unsigned int npages = (unsigned int)((offset + (size_t)size + PAGE_SIZE - 1) >> PAGE_SHIFT);
  bool zone_append = bio_op(bio) == REQ_OP_ZONE_APPEND;
  struct request_queue *q = zone_append && bio->disk ? bio->disk->queue : nullptr;
  unsigned int max_append = 0;
  if (q) max_append = min(q->limits.zone_append_sectors_cap, q->limits.sectors_cap);
  size_t left = (size_t)size;
  for (unsigned int i = 0; i < npages && left; i++) {
    unsigned int len = (unsigned int)min(PAGE_SIZE - offset, left);
    struct page *page = pages[i];
    bool same_page = false;
    // An append cannot be split afterwards, as bio_split refuses it, so it has to stay within the
    // queue's limits from the start. With no disk set there is no queue, and the step fails.
    if (zone_append) {
      int added = q ? bio_add_page_bounded(q, bio, page, len, (unsigned int)offset, max_append, &same_page) : 0;
      if ((unsigned int)added != len) {
        put_pages_from(pages, i, npages);
        iov_iter_advance(iter, (size_t)size - left);
        return -EINVAL;
      }
      if (same_page) put_page(page);
    } else if (__bio_try_merge_page(bio, page, len, (unsigned int)offset, &same_page)) {
      // bio_release_pages puts each page of a biovec once, so a second pin on the page that the
      // last biovec already ends in has to go now.
      if (same_page) put_page(page);
    } else {
      if (WARN_ON_ONCE(bio->vec_count >= bio->vec_capacity || size_overflows(bio, len))) {
        put_pages_from(pages, i, npages);
        return -EINVAL;
      }
      __bio_add_page(bio, page, len, (unsigned int)offset);
    }
    offset = 0;
    left -= len;
  }
  iov_iter_advance(iter, (size_t)size);
  return 0;
}

} // namespace

int bio_iov_iter_get_pages(struct bio *bio, struct iov_iter *iter) {
  if (WARN_ON_ONCE(bio->vec_count)) return -EINVAL;
  bool bvec = iov_iter_is_bvec(iter);
  int ret = 0;
  while (iov_iter_count(iter) && bio->vec_count < bio->vec_capacity) {
    ret = bvec ? iov_step_bvec(bio, iter) : iov_step_pages(bio, iter);
    if (ret) break;
  }
  if (bvec) bio_set_flag(bio, BIO_NO_PAGE_REFS);
  // An error after some pages were added is withheld; the caller sees the shortfall in what
  // remains in the iterator. An iterator that is empty from the start gives 0 with no page added.
  return bio->vec_count ? 0 : ret;
}

// ---- page release and dirtying ------------------------------------------------------------------

void bio_release_pages(struct bio *bio, bool mark_dirty) {
  if (bio_flagged(bio, BIO_NO_PAGE_REFS)) return;
  for_each_bio_page(bio, [mark_dirty](struct page *page) {
    // Dirtied before the put, which may drop the last reference.
    if (mark_dirty && !PageCompound(page)) set_page_dirty_lock(page);
    put_page(page);
  });
}

// A biovec may span several pages that were merged into it: each goes.
void bio_free_pages(struct bio *bio) {
  for_each_bio_page(bio, [](struct page *page) { __free_page(page); });
}

void bio_dirty_all_pages(struct bio *bio) {
  for_each_bio_page(bio, [](struct page *page) {
    if (!PageCompound(page)) set_page_dirty_lock(page);
  });
}

namespace {

// Bios whose user pages were cleaned before the read completed, linked
// through owner_data; their pages are dirtied again in task context.
struct bio *bio_dirty_queue;

void bio_dirty_fn(struct work_item *work) {
  unsigned long flags;
  local_irq_save(flags);
  struct bio *next = bio_dirty_queue;
  bio_dirty_queue = nullptr;
  local_irq_restore(flags);
  while (next) {
    struct bio *bio = next;
    // The link is read first, because bio_put may free the bio that holds it.
    next = (struct bio *)bio->owner_data;
    bio_release_pages(bio, true);
    bio_put(bio);
  }
}

DECLARE_WORK(bio_dirty_work, bio_dirty_fn);

} // namespace

void bio_redirty_pages_and_put(struct bio *bio) {
  bool all_dirty = true;
  for_each_bio_page(bio, [&all_dirty](struct page *page) {
    if (!all_dirty) return;
    // Compound pages count as dirty, matching bio_release_pages, which does not dirty them either.
    // One clean page sends the whole bio to the work item, since set_page_dirty_lock may sleep and
    // a completion may run where sleeping is barred.
    if (!PageDirty(compound_head(page)) && !PageCompound(page)) all_dirty = false;
  });
  if (all_dirty) {
    bio_release_pages(bio, false);
    bio_put(bio);
    return;
  }
  unsigned long flags;
  local_irq_save(flags);
  // owner_data becomes the queue link, so its former value is lost; the bio now belongs to the
  // work item.
  bio->owner_data = bio_dirty_queue;
  bio_dirty_queue = bio;
  local_irq_restore(flags);
  schedule_work(&bio_dirty_work);
}

// ---- cloning, splitting, position ---------------------------------------------------------------------

void __bio_clone_fast(struct bio *bio, struct bio *src) {
  // A bio with a pool array of its own cannot be the target: its vecs pointer is replaced below,
  // and its pool index would later send the borrowed table to that pool.
  BUG_ON(bio->from_set && bio_pool_index(bio));
  bio->disk = src->disk;
  bio->partition_no = src->partition_no;
  bio_set_flag(bio, BIO_CLONED);
  if (bio_flagged(src, BIO_THROTTLED)) bio_set_flag(bio, BIO_THROTTLED);
  bio->op_flags = src->op_flags;
  bio->io_priority = src->io_priority;
  bio->lifetime_hint = src->lifetime_hint;
  bio->cursor = src->cursor;
  // The table is shared, so it must outlive the clone; the cursor is a copy, so either bio can be
  // advanced without moving the other.
  bio->vecs = src->vecs;
  bio_clone_blkg_association(bio, src);
  bio_issue_stamp_renew(bio);
}

struct bio *bio_clone_fast(struct bio *src, gfp_t flags, struct bio_set *bs) {
  struct bio *bio = bio_alloc_bioset(flags, 0, bs);
  if (!bio) return nullptr;
  __bio_clone_fast(bio, src);
  return bio;
}

struct bio *bio_split(struct bio *bio, int sectors, gfp_t flags, struct bio_set *bs) {
  BUG_ON(sectors <= 0 || (unsigned int)sectors >= bio_sectors(bio));
  if (WARN_ON_ONCE(bio_op(bio) == REQ_OP_ZONE_APPEND)) return nullptr;
  struct bio *split = bio_clone_fast(bio, flags, bs);
  if (!split) return nullptr;
  // Splitting 6 sectors off a 16-sector bio at sector 100 gives a piece of 3072 bytes at sector
  // 100 and leaves the bio with 10 sectors at 106.
  split->cursor.bytes_left = (u32)sectors << SECTOR_SHIFT;
  bio_advance(bio, split->cursor.bytes_left);
  if (bio_flagged(bio, BIO_TRACE_COMPLETION)) bio_set_flag(split, BIO_TRACE_COMPLETION);
  return split;
}

void bio_advance(struct bio *bio, unsigned int bytes) { bio_cursor_advance(bio, &bio->cursor, bytes); }

void bio_trim(struct bio *bio, int offset, int size) {
  if (offset == 0 && ((u32)size << SECTOR_SHIFT) == bio->cursor.bytes_left) return;
  // The advance also subtracts from bytes_left, so the final size is set after it.
  bio_advance(bio, (u32)offset << SECTOR_SHIFT);
  bio->cursor.bytes_left = (u32)size << SECTOR_SHIFT;
}

void bio_cut_to_size(struct bio *bio, unsigned int new_size) {
  if (bio_op(bio) == REQ_OP_READ) {
    struct bio_page_seg seg;
    struct biovec_cursor cur;
    unsigned int before = 0;
    bio_for_each_page_seg(seg, bio, cur) {
      if (before + seg.len > new_size) {
        // The cut-off tail of a read is zeroed so that its buffer shows no stale data. With three
        // 4096-byte pieces and new_size 5000, the first is left alone, the second is zeroed from
        // byte 904 on and the third whole.
        unsigned int from = new_size > before ? new_size - before : 0;
        BUG_ON(seg.offset + seg.len > PAGE_SIZE);
        char *p = (char *)kmap_atomic(seg.page);
        memset(p + seg.offset + from, 0, seg.len - from);
        kunmap_atomic(p);
      }
      before += seg.len;
    }
  }
  bio->cursor.bytes_left = new_size;
}

void bio_shorten(struct bio *bio, unsigned int new_size) {
  if (bio->cursor.bytes_left > new_size) bio_cut_to_size(bio, new_size);
}

void bio_clip_to_device_end(struct bio *bio) {
  struct disk_part *part = disk_part_slot(bio->disk, bio->partition_no);
  u64 limit = part ? part->sector_count : get_capacity(bio->disk);
  if (!limit) return;
  // A bio that starts at or past the end is left as it is. With a limit of 1000 and a start of
  // 996, 16 sectors are cut to 4, or 2048 bytes. The sector is compared with the partition's own
  // size, so it must still be relative to the partition.
  if (bio->cursor.sector >= limit) return;
  u64 room = limit - bio->cursor.sector;
  if (room < bio_sectors(bio)) bio_cut_to_size(bio, (unsigned int)(room << SECTOR_SHIFT));
}

void zero_fill_bio_iter(struct bio *bio, struct biovec_cursor cursor) {
  while (cursor.bytes_left) {
    struct bio_page_seg seg = cursor_page_seg(bio->vecs, &cursor);
    char *p = (char *)kmap_atomic(seg.page);
    memset(p + seg.offset, 0, seg.len);
    kunmap_atomic(p);
    bio_cursor_advance(bio, &cursor, seg.len);
  }
}

void bio_copy_data_iter(struct bio *dst, struct biovec_cursor *dst_iter, struct bio *src,
                        struct biovec_cursor *src_iter) {
  while (src_iter->bytes_left && dst_iter->bytes_left) {
    struct bio_page_seg s = cursor_page_seg(src->vecs, src_iter);
    struct bio_page_seg d = cursor_page_seg(dst->vecs, dst_iter);
    unsigned int n = min(s.len, d.len);
    char *sp = (char *)kmap_atomic(s.page);
    char *dp = (char *)kmap_atomic(d.page);
    memcpy(dp + d.offset, sp + s.offset, n);
    // Atomic mappings nest, so they are released in the reverse order.
    kunmap_atomic(dp);
    kunmap_atomic(sp);
    bio_cursor_advance(src, src_iter, n);
    bio_cursor_advance(dst, dst_iter, n);
  }
}

void bio_copy_data(struct bio *dst, struct bio *src) {
  struct biovec_cursor d = dst->cursor;
  struct biovec_cursor s = src->cursor;
  bio_copy_data_iter(dst, &d, src, &s);
}

void bio_list_copy_data(struct bio *dst, struct bio *src) {
  struct biovec_cursor d = dst->cursor;
  struct biovec_cursor s = src->cursor;
  for (;;) {
    // The two lists need not be cut alike: the helper stops when either bio is used up, that side
    // moves on, and the other resumes where it stood. The copy ends with the shorter list.
    if (!s.bytes_left) {
      src = src->list_next;
      if (!src) break;
      s = src->cursor;
    }
    if (!d.bytes_left) {
      dst = dst->list_next;
      if (!dst) break;
      d = dst->cursor;
    }
    bio_copy_data_iter(dst, &d, src, &s);
  }
}

// ---- completion ------------------------------------------------------------------------------------

namespace {

// A chained part is done: the parent takes its error (its own first) and
// the part goes.  Returns the parent.
struct bio *chain_part_done(struct bio *bio) {
  struct bio *parent = (struct bio *)bio->owner_data;
  if (bio->status && !parent->status) parent->status = bio->status;
  bio_put(bio);
  return parent;
}

// True when the bio may complete now: its last chained part is in.
bool bio_remaining_done(struct bio *bio) {
  // With two parts chained the count is 3, the bio itself and both parts. Three bio_endio calls on
  // it, in whatever order, bring the count to 0, and the last one completes it. An unchained bio
  // does not use the count.
  if (!bio_flagged(bio, BIO_CHAINED)) return true;
  BUG_ON(atomic_read(&bio->pending_parts) <= 0);
  if (atomic_dec_and_test(&bio->pending_parts)) {
    bio_clear_flag(bio, BIO_CHAINED);
    return true;
  }
  return false;
}

void bio_wait_done(struct bio *bio) { complete((struct completion *)bio->owner_data); }

} // namespace

// Also serves as a marker: bio_endio recognises this handler and does its work inside the loop,
// where calling it would nest.
void bio_chain_done(struct bio *bio) { bio_endio(chain_part_done(bio)); }

// A loop, not a recursion: a chain of any length completes on a fixed stack.
void bio_endio(struct bio *bio) {
  for (;;) {
    if (!bio_remaining_done(bio)) return;
    // Every tracked bio, a chained piece as well, is reported done.
    if (bio->disk && bio_flagged(bio, BIO_QOS_TRACKED) && bio->disk->queue->qos_chain)
      qos_run_done_bio(bio->disk->queue, bio);
    if (bio->on_complete == bio_chain_done) {
      bio = chain_part_done(bio);
      continue;
    }
    if (bio->disk && bio_flagged(bio, BIO_TRACE_COMPLETION)) bio_clear_flag(bio, BIO_TRACE_COMPLETION);
    // Done before the handler runs, since that may free the bio; nothing here touches it
    // afterwards.
    bio_uninit(bio);
    if (bio->on_complete) bio->on_complete(bio);
    return;
  }
}

void bio_chain(struct bio *bio, struct bio *parent) {
  // The part's handler and owner_data are taken over, so both must be unused. The parent still
  // needs a bio_endio of its own to take off its initial count, or it does not complete.
  BUG_ON(bio->on_complete || bio->owner_data);
  bio->owner_data = parent;
  bio->on_complete = bio_chain_done;
  bio_set_flag(parent, BIO_CHAINED);
  atomic_inc(&parent->pending_parts);
}

int submit_bio_wait(struct bio *bio) {
  // The completion can live on the stack because the function waits for it before returning. The
  // bio's handler and owner_data are overwritten, and the bio is not put, so the caller still has
  // to do that.
  struct completion done;
  init_completion(&done);
  bio->owner_data = &done;
  bio->on_complete = bio_wait_done;
  bio->op_flags |= REQ_SYNC_IO;
  submit_bio(bio);
  wait_for_completion_io(&done);
  return blk_status_to_errno(bio->status);
}

const char *bio_devname(struct bio *bio, char *buf) {
  if (!bio->disk) {
    strscpy(buf, "?", BDEVNAME_SIZE);
    return buf;
  }
  return disk_name_format(bio->disk, bio->partition_no, buf);
}
