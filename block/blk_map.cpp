// Pass-through requests over caller buffers: user buffers mapped page by
// page or copied through pages of our own (and copied back at unmap),
// kernel buffers mapped or copied, bios appended within the request's
// merge limits, and executing a request with or without waiting.
#include "nolvo/blk_mq.h"
#include "nolvo/bug.h"
#include "nolvo/completion.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/highmem.h"
#include "nolvo/kernel.h"
#include "nolvo/mm.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/uio.h"
#include "nolvo/vmalloc.h"
#include "nolvo/x86/segment.h"
#include "blk_internal.h"

namespace {

// The private data of a copying bio: the caller's iterator as it was, and
// its segments.
struct user_copy_record {
  // True when the pages were allocated here and not supplied through map_data; they are then freed
  // at unmap.
  bool owns_pages;
  bool no_user_copy;
  // The position before any copying, with iov pointed at segs. The caller's own array may be gone
  // by unmap time: blk_rq_map_user keeps its iovec on the stack.
  struct iov_iter saved_iter;
  struct iovec segs[];
};

unsigned long queue_align_mask(struct request_queue *q) {
  // The mask has a bit set for each address or length bit that must be zero; without a queue,
  // 512-byte alignment is asked for.
  return q ? q->dma_pad_mask | q->dma_align_mask : 511;
}

struct user_copy_record *copy_record_new(const struct iov_iter *iter, gfp_t gfp) {
  // Bounds the allocation below, whose size grows with the caller's segment count.
  if (iter->seg_count > USER_COPY_MAX_SEGS) return nullptr;
  auto *rec = (struct user_copy_record *)kmalloc(
      sizeof(struct user_copy_record) + iter->seg_count * sizeof(struct iovec), gfp);
  if (!rec) return nullptr;
  memcpy(rec->segs, iter->iov, iter->seg_count * sizeof(struct iovec));
  rec->saved_iter = *iter;
  rec->saved_iter.iov = rec->segs;
  return rec;
}

// Multi-page segments of a bio from its cursor.
unsigned int bio_count_segments(const struct bio *bio) {
  unsigned int n = 0;
  // Works on a copy of the cursor, so counting does not consume the bio.
  struct biovec_cursor c = bio->cursor;
  while (c.bytes_left) {
    struct bio_vec bv = cursor_mp_seg(bio->vecs, &c);
    n++;
    cursor_advance(bio->vecs, &c, bv.bv_len);
  }
  return n;
}

// Calls fn(page, offset, len) for each single page of every biovec (the
// cursor may be spent; merged biovecs span several pages): false stops.
template <typename Fn> bool for_each_page_piece(struct bio *bio, Fn fn) {
  for (unsigned int i = 0; i < bio->vec_count; i++) {
    struct bio_vec *bv = &bio->vecs[i];
    unsigned int done = 0;
    while (done < bv->bv_len) {
      unsigned int off = bv->bv_offset + done;
      // Cuts at page ends. With 4096-byte pages, a biovec at offset 1000 of 5000 bytes gives 3096
      // bytes at offset 1000 of the first page, then 1904 at offset 0 of the second.
      unsigned int len = min(bv->bv_len - done, (unsigned int)PAGE_SIZE - (off & (PAGE_SIZE - 1)));
      if (!fn(bv->bv_page + (off >> PAGE_SHIFT), off & (PAGE_SIZE - 1), len)) return false;
      done += len;
    }
  }
  return true;
}

// Copies the user data into every page of the bio: 0 or -EFAULT.
int bio_copy_from_iter(struct bio *bio, struct iov_iter *iter) {
  bool ok = for_each_page_piece(bio, [iter](struct page *page, unsigned int off, unsigned int len) {
    return copy_page_from_iter(page, off, len, iter) == len;
  });
  return ok ? 0 : -EFAULT;
}

// The iterator is taken by value, so the record's saved position does not move;
// bio_copy_from_iter, in contrast, advances its caller's iterator.
int bio_copy_to_iter(struct bio *bio, struct iov_iter iter) {
  bool ok = for_each_page_piece(bio, [&iter](struct page *page, unsigned int off, unsigned int len) {
    return copy_page_to_iter(page, off, len, &iter) == len;
  });
  return ok ? 0 : -EFAULT;
}

void bio_free_all_pages(struct bio *bio) { bio_free_pages(bio); }

// Builds one bio from the front of the iterator and advances it by what that bio holds;
// blk_rq_map_user_iov calls again for the rest. Pages come from map_data when given and are
// allocated otherwise.
int user_copy_part(struct request *rq, struct rq_page_set *map_data, struct iov_iter *iter, gfp_t gfp) {
  struct request_queue *q = rq->queue;
  unsigned int len = (unsigned int)iov_iter_count(iter);
  unsigned int offset = map_data ? (unsigned int)(map_data->offset & (PAGE_SIZE - 1)) : 0;
  struct user_copy_record *rec = copy_record_new(iter, gfp);
  if (!rec) return -ENOMEM;
  rec->owns_pages = !map_data;
  rec->no_user_copy = map_data && map_data->null_mapped;

  int ret = -ENOMEM;
  // Counts the partial first page too: offset 512 with 8192 bytes needs three 4096-byte pages.
  // Longer transfers are capped here and spread over several bios.
  unsigned int nr_pages = min((unsigned int)DIV_ROUND_UP(offset + len, PAGE_SIZE), (unsigned int)BIO_MAX_VECS);
  struct bio *bio = bio_kmalloc(gfp, nr_pages);
  if (!bio) goto free_record;
  bio->op_flags |= req_op(rq);
  {
    unsigned int run = 0, i = 0;
    if (map_data) {
      // Each map_data entry is a block of 2^page_order pages. With order 2 and offset 20480, i is
      // 5, which selects entry 1 and page 1 within it.
      run = 1u << map_data->page_order;
      i = (unsigned int)(map_data->offset / PAGE_SIZE);
    }
    while (len) {
      unsigned int bytes = min((unsigned int)PAGE_SIZE - offset, len);
      struct page *page;
      if (map_data) {
        // The caller's pages are used up before the data is; ret still holds -ENOMEM from its
        // initial value.
        if (i == (unsigned int)map_data->nr_entries * run) goto cleanup;
        page = map_data->pages[i / run] + (i % run);
        i++;
      } else {
        page = alloc_page(q->bounce_alloc_flags | gfp);
        if (!page) goto cleanup;
      }
      if ((unsigned int)bio_add_pc_page(q, bio, page, bytes, offset) < bytes) {
        // The request gets less than asked; the caller maps the rest next.
        if (!map_data) __free_page(page);
        break;
      }
      len -= bytes;
      offset = 0;
    }
  }
  // Moves the shared offset on, so that the next bio starts in the page set where this one ended.
  if (map_data) map_data->offset += bio->cursor.bytes_left;
  // With from_user set, the pages are filled from the user buffer even for a read; null_mapped
  // suppresses only the ordinary write copy.
  if ((iov_iter_rw(iter) == WRITE && !rec->no_user_copy) || (map_data && map_data->from_user)) {
    ret = bio_copy_from_iter(bio, iter);
    if (ret) goto cleanup;
  } else {
    // A read copies the pages back in full at unmap, so bytes the device leaves unwritten must be
    // zero and not old memory contents.
    if (rec->owns_pages) zero_fill_bio(bio);
    // No copy moved the iterator on this path, and without the advance the caller's loop would not
    // end.
    iov_iter_advance(iter, bio->cursor.bytes_left);
  }
  // A non-null owner_data is also how blk_rq_unmap_user tells a copying bio from a directly mapped
  // one.
  bio->owner_data = rec;
  ret = blk_rq_append_bio(rq, &bio);
  if (ret) goto cleanup;
  // The unmap walks this bio after its completion.
  bio_get(bio);
  return 0;
cleanup:
  // Pages from map_data belong to the caller and stay; the labels then fall through to drop the
  // bio and the record.
  if (!map_data) bio_free_all_pages(bio);
  bio_put(bio);
free_record:
  kfree(rec);
  return ret;
}

int user_map_part(struct request *rq, struct iov_iter *iter, gfp_t gfp) {
  struct request_queue *q = rq->queue;
  if (!iov_iter_count(iter)) return -EINVAL;
  struct bio *bio = bio_kmalloc(gfp, (unsigned int)iov_iter_npages(iter, BIO_MAX_VECS));
  if (!bio) return -ENOMEM;
  bio->op_flags |= req_op(rq);
  int ret;
  while (iov_iter_count(iter)) {
    struct page **pages;
    size_t offs;
    // Takes references on the user pages of the next stretch and allocates the array holding them;
    // offs is the data's offset in the first page. The iterator does not move until the advance
    // below.
    ssize_t bytes = iov_iter_get_pages_alloc(iter, &pages, 0x7fffffff, &offs);
    if (bytes <= 0) {
      ret = bytes ? (int)bytes : -EFAULT;
      goto out_unmap;
    }
    // An offset of 100 with 8192 bytes touches three 4096-byte pages, though the data would fill
    // only two.
    unsigned int npages = (unsigned int)DIV_ROUND_UP(offs + (size_t)bytes, PAGE_SIZE);
    unsigned int j;
    size_t added = 0;
    for (j = 0; j < npages; j++) {
      struct page *page = pages[j];
      unsigned int n = (unsigned int)min((size_t)(PAGE_SIZE - offs), (size_t)bytes);
      bool same_page = false;
      if (!bio_add_page_bounded(q, bio, page, n, (unsigned int)offs, q->limits.hw_sectors_cap, &same_page)) {
        if (same_page) put_page(page);
        break;
      }
      // A page merged into the previous one keeps only one reference.
      if (same_page) put_page(page);
      added += n;
      bytes -= n;
      offs = 0;
    }
    // Advances only by what the bio took. The pages from j on are released and will be looked up
    // again for the next bio.
    iov_iter_advance(iter, added);
    while (j < npages) put_page(pages[j++]);
    kvfree(pages);
    // Part of the stretch did not fit: the rest goes into the next bio.
    if (bytes) break;
  }
  // The unmap walks this bio after its completion.
  bio_get(bio);
  ret = blk_rq_append_bio(rq, &bio);
  if (ret) goto out_put;
  return 0;
out_put:
  bio_put(bio);
out_unmap:
  // The device has not run, so the pages are released without being marked dirty. An append
  // failure first passes out_put to drop the extra reference.
  bio_release_pages(bio, false);
  bio_put(bio);
  return ret;
}

// The copy record's read-back and release: 0, -EINTR or -EFAULT.
int user_copy_finish(struct bio *bio) {
  auto *rec = (struct user_copy_record *)bio->owner_data;
  int ret = 0;
  // Skipping the whole block leaks no pages: no_user_copy requires map_data, and with map_data the
  // pages are the caller's.
  if (!rec->no_user_copy) {
    // Without the caller's address space there is nowhere to copy to.
    if (!current_task->mm)
      ret = -EINTR;
    else if (!op_is_write(bio_op(bio)))
      ret = bio_copy_to_iter(bio, rec->saved_iter);
    // Runs whether or not the copy back succeeded, so an error does not keep the pages.
    if (rec->owns_pages) bio_free_all_pages(bio);
  }
  kfree(rec);
  bio->owner_data = nullptr;
  bio_put(bio);
  return ret;
}

// ---- kernel buffers ---------------------------------------------------------------------------------

void kern_map_done(struct bio *bio) { bio_put(bio); }

void kern_copy_done(struct bio *bio) {
  bio_free_all_pages(bio);
  bio_put(bio);
}

void kern_copy_read_done(struct bio *bio) {
  char *p = (char *)bio->owner_data;
  // A failed read leaves the caller's buffer untouched. The buffer must stay valid until this
  // completion handler has run.
  if (!bio->status) {
    // p is captured by reference, so each piece lands directly behind the one before it in the
    // buffer.
    for_each_page_piece(bio, [&p](struct page *page, unsigned int off, unsigned int len) {
      memcpy(p, (char *)page_address(page) + off, len);
      p += len;
      return true;
    });
  }
  kern_copy_done(bio);
}

bool on_current_stack(const void *addr) {
  unsigned long base = (unsigned long)current_task->kernel_stack;
  unsigned long a = (unsigned long)addr;
  // A task without a recorded stack base matches no address.
  return base && a >= base && a < base + THREAD_SIZE;
}

struct bio *kern_copy(struct request_queue *q, void *data, unsigned int len, gfp_t gfp, bool reading) {
  unsigned long addr = (unsigned long)data;
  unsigned long start = addr >> PAGE_SHIFT;
  // Counts the pages the buffer touches: with 4096-byte pages, address 0x1ff0 and length 0x20 give
  // 2. The copy starts at offset 0 of each page, so it may need fewer.
  unsigned long end = (addr + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
  struct bio *bio = bio_kmalloc(gfp, (unsigned int)(end - start));
  if (!bio) return (struct bio *)ERR_PTR(-ENOMEM);
  char *p = (char *)data;
  while (len) {
    unsigned int bytes = min(len, (unsigned int)PAGE_SIZE);
    // Highmem is masked out because page_address is used on these pages, here and at completion,
    // without mapping them first.
    struct page *page = alloc_page((q->bounce_alloc_flags | gfp) & ~__GFP_HIGHMEM);
    if (!page) {
      bio_free_all_pages(bio);
      bio_put(bio);
      return (struct bio *)ERR_PTR(-ENOMEM);
    }
    if (!reading) memcpy(page_address(page), p, bytes);
    if ((unsigned int)bio_add_pc_page(q, bio, page, bytes, 0) < bytes) {
      __free_page(page);
      break;
    }
    len -= bytes;
    p += bytes;
  }
  // The chosen handler also marks the bio as a copy: blk_rq_map_kern compares on_complete to
  // decide whether the pages must be freed.
  if (reading) {
    bio->on_complete = kern_copy_read_done;
    bio->owner_data = data;
  } else {
    bio->on_complete = kern_copy_done;
  }
  return bio;
}

struct bio *kern_map(struct request_queue *q, void *data, unsigned int len, gfp_t gfp) {
  unsigned long addr = (unsigned long)data;
  unsigned long start = addr >> PAGE_SHIFT;
  unsigned long end = (addr + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
  // Neighbouring vmalloc addresses need not be neighbouring physical pages, so each page is
  // translated on its own.
  const bool vmalloced = is_vmalloc_addr(data);
  struct bio *bio = bio_kmalloc(gfp, (unsigned int)(end - start));
  if (!bio) return (struct bio *)ERR_PTR(-ENOMEM);
  unsigned int offset = (unsigned int)(addr & (PAGE_SIZE - 1));
  char *p = (char *)data;
  while (len) {
    unsigned int bytes = min((unsigned int)PAGE_SIZE - offset, len);
    struct page *page = vmalloced ? vmalloc_to_page(p) : virt_to_page(p);
    // Unlike the user paths, a buffer that does not fit is an error and not a shorter bio. The
    // pages are the caller's, so only the bio is dropped.
    if ((unsigned int)bio_add_pc_page(q, bio, page, bytes, offset) < bytes) {
      bio_put(bio);
      return (struct bio *)ERR_PTR(-EINVAL);
    }
    p += bytes;
    len -= bytes;
    offset = 0;
  }
  bio->on_complete = kern_map_done;
  return bio;
}

void execute_done_sync(struct request *rq, blk_status_t status) { complete((struct completion *)rq->end_io_data); }

} // namespace

// ---- appending --------------------------------------------------------------------------------------------

int blk_rq_append_bio(struct request *rq, struct bio **bio) {
  // Bouncing may replace the bio by a copy; the original is remembered so that a refused append
  // can hand it back.
  struct bio *orig = *bio;
  queue_bounce_bio(rq->queue, bio);
  unsigned int nr_segs = bio_count_segments(*bio);
  // The first bio sets up the request's counts, priority and disk; the merge limits are tested
  // only from the second one on.
  if (!rq->bio) {
    rq->nr_phys_segments = (u16)nr_segs;
    rq->data_len = (*bio)->cursor.bytes_left;
    (*bio)->list_next = nullptr;
    rq->bio = rq->bio_tail = *bio;
    rq->ioprio = (*bio)->io_priority;
    if ((*bio)->disk) rq->disk = (*bio)->disk;
    return 0;
  }
  if (!request_back_merge_fits(rq, *bio, nr_segs)) {
    // Drops the bounce copy and restores the caller's pointer, so the caller's error path releases
    // the bio and pages it built itself.
    if (orig != *bio) {
      bio_put(*bio);
      *bio = orig;
    }
    return -EINVAL;
  }
  rq->nr_phys_segments = (u16)(rq->nr_phys_segments + nr_segs);
  blk_rq_bio_append(rq, *bio);
  rq->data_len += (*bio)->cursor.bytes_left;
  return 0;
}

// ---- user buffers --------------------------------------------------------------------------------------------

int blk_rq_map_user_iov(struct request_queue *q, struct request *rq, struct rq_page_set *map_data,
                        const struct iov_iter *iter, gfp_t gfp) {
  struct bio *first = nullptr;
  int ret = -EINVAL;
  if (!iter_is_iovec(iter)) goto fail;
  {
    // Copies when the caller supplies pages, or when alignment or the gap rule forbids direct
    // mapping: with a mask of 511, a user address ending in 0x010 forces a copy.
    bool copy = map_data || (iov_iter_alignment(iter) & queue_align_mask(q)) ||
                (q->limits.gap_mask && (iov_iter_gap_alignment(iter) & q->limits.gap_mask));
    // A local iterator is consumed, which leaves the caller's one unchanged.
    struct iov_iter i = *iter;
    do {
      ret = copy ? user_copy_part(rq, map_data, &i, gfp) : user_map_part(rq, &i, gfp);
      if (ret) goto unmap;
      // Remembers the head of the bio list, from which a failure in a later pass unmaps the
      // earlier bios.
      if (!first) first = rq->bio;
    } while (iov_iter_count(&i));
  }
  return 0;
unmap:
  if (first) blk_rq_unmap_user(first);
fail:
  rq->bio = nullptr;
  return ret;
}

int blk_rq_map_user(struct request_queue *q, struct request *rq, struct rq_page_set *map_data, void *ubuf,
                    unsigned long len, gfp_t gfp) {
  struct iovec iov;
  struct iov_iter i;
  int ret = import_single_range(op_is_write(req_op(rq)) ? WRITE : READ, ubuf, len, &iov, &i);
  if (unlikely(ret < 0)) return ret;
  return blk_rq_map_user_iov(q, rq, map_data, &i, gfp);
}

int blk_rq_unmap_user(struct bio *bio) {
  int ret = 0;
  while (bio) {
    struct bio *mapped = bio;
    // A bounced bio is unmapped through the bio it copies.
    if (unlikely(bio_flagged(bio, BIO_BOUNCED))) mapped = (struct bio *)bio->owner_data;
    // Read before the puts below, since they may free the bio.
    struct bio *next = bio->list_next;
    if (mapped->owner_data) {
      int r = user_copy_finish(mapped);
      // The first error is kept, and the remaining bios are still unmapped.
      if (r && !ret) ret = r;
    } else {
      // The device wrote into the pages of a read.
      bio_release_pages(mapped, !op_is_write(bio_op(mapped)));
      bio_put(mapped);
    }
    // Without bouncing this is the second put on the same bio: one is for the allocation, one for
    // the bio_get made when it was mapped.
    bio_put(bio);
    bio = next;
  }
  return ret;
}

// ---- kernel buffers ---------------------------------------------------------------------------------------------

int blk_rq_map_kern(struct request_queue *q, struct request *rq, void *kbuf, unsigned int len, gfp_t gfp) {
  const bool reading = !op_is_write(req_op(rq));
  unsigned long addr = (unsigned long)kbuf;
  if (len > (q->limits.hw_sectors_cap << SECTOR_SHIFT) || !len || !kbuf) return -EINVAL;
  struct bio *bio;
  // A buffer on the stack may not be handed to a device.
  if (((addr | len) & queue_align_mask(q)) || on_current_stack(kbuf))
    bio = kern_copy(q, kbuf, len, gfp, reading);
  else
    bio = kern_map(q, kbuf, len, gfp);
  if (IS_ERR(bio)) return (int)PTR_ERR(bio);
  bio->op_flags &= ~REQ_OP_MASK;
  bio->op_flags |= req_op(rq);
  int ret = blk_rq_append_bio(rq, &bio);
  if (unlikely(ret)) {
    // A failed append leaves the bio built above in place, so its handler still tells copied
    // pages, which are freed, from the caller's own.
    if (bio->on_complete == kern_copy_done || bio->on_complete == kern_copy_read_done) bio_free_all_pages(bio);
    bio_put(bio);
    return ret;
  }
  return 0;
}

// ---- execution ----------------------------------------------------------------------------------------------------

void blk_execute_rq_nowait(struct request_queue *q, struct gendisk *disk, struct request *rq, bool at_head,
                           rq_end_io_fn done) {
  WARN_ON(irqs_disabled());
  WARN_ON(!blk_rq_is_passthrough(rq));
  // All fields are set before the enqueue, because the request may complete, and call done, before
  // this function returns.
  rq->disk = disk;
  rq->end_io = done;
  request_io_start_count(rq);
  scheduler_enqueue_one(rq, at_head, true, false);
}

void blk_execute_rq(struct request_queue *q, struct gendisk *disk, struct request *rq, bool at_head) {
  // The completion may live on the stack because the function does not return before
  // execute_done_sync has signalled it.
  struct completion wait;
  init_completion(&wait);
  rq->end_io_data = &wait;
  blk_execute_rq_nowait(q, disk, rq, at_head, execute_done_sync);
  wait_for_completion_io(&wait);
}
