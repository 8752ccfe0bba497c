// Scatterlists: entries, chained tables, tables built from page arrays,
// the page and mapping iterators and the copies built on them, and lists
// over freshly allocated page blocks.
#include "nolvo/scatterlist.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/highmem.h"
#include "nolvo/kernel.h"
#include "nolvo/limits.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

// ---- entries --------------------------------------------------------------------------

void sg_init_table(struct scatterlist *sgl, unsigned int nents) {
  // nents must be at least 1, since the end mark goes on entry nents - 1. Zeroing also leaves each
  // page unset, which sgl_free_n_order relies on.
  memset(sgl, 0, sizeof(*sgl) * nents);
  sg_mark_end(&sgl[nents - 1]);
}

// The buffer must lie in the kernel's linear mapping, as virt_to_page requires. With 4 KiB pages
// an address ending in 0x1234 gives offset 0x234. buflen may run past the first page.
void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int buflen) {
  sg_init_table(sg, 1);
  sg_set_page(sg, virt_to_page(buf), buflen, (unsigned int)((unsigned long)buf & (PAGE_SIZE - 1)));
}

// The end mark is tested before stepping, so nothing past the array is read. A chain slot holds no
// data, and the walk goes straight to the first entry of the next array.
struct scatterlist *sg_next(struct scatterlist *sg) {
  if (sg_is_last(sg)) return nullptr;
  sg++;
  if (unlikely(sg_is_chain(sg))) sg = sg_chain_ptr(sg);
  return sg;
}

// Counts up to the end mark, so chain slots are left out.
int sg_nents(struct scatterlist *sg) {
  int n = 0;
  for (; sg; sg = sg_next(sg)) n++;
  return n;
}

int sg_nents_for_len(struct scatterlist *sg, u64 len) {
  if (!len) return 0;
  int n = 0;
  // The sum is 64 bits wide, because several 32-bit lengths can exceed 32 bits. With entries of
  // 4096 bytes, a len of 5000 needs 2; a list that is too short gives -EINVAL.
  u64 total = 0;
  for (; sg; sg = sg_next(sg)) {
    n++;
    total += sg->length;
    if (total >= len) return n;
  }
  return -EINVAL;
}

struct scatterlist *sg_last(struct scatterlist *sgl, unsigned int nents) {
  struct scatterlist *last = nullptr;
  struct scatterlist *sg;
  unsigned int i;
  for_each_sg(sgl, sg, nents, i) last = sg;
  // nents must be nonzero and must match the place of the end mark.
  BUG_ON(!last || !sg_is_last(last));
  return last;
}

// ---- chained tables -------------------------------------------------------------------

namespace {

// Chunks of sg_alloc_table: a whole page for a full chunk, the general
// allocator for smaller ones.
struct scatterlist *sg_chunk_alloc(unsigned int nents, gfp_t flags) {
  // nents alone decides the allocator, and sg_chunk_free decides the same way, so a chunk must be
  // freed with exactly the slot count it was allocated with.
  if (nents == SG_MAX_SINGLE_ALLOC) return (struct scatterlist *)__get_free_page(flags);
  return (struct scatterlist *)kmalloc_array(nents, sizeof(struct scatterlist), flags);
}

void sg_chunk_free(struct scatterlist *sgl, unsigned int nents) {
  if (nents == SG_MAX_SINGLE_ALLOC)
    free_page((unsigned long)sgl);
  else
    kfree(sgl);
}

} // namespace

// Rebuilds the chunk layout from orig_nents, so max_ents, nents_first_chunk and free_fn must match
// the allocation. With max_ents 128 and 300 entries, the chunks hold 127, 127 and 46 entries in
// 128, 128 and 46 slots, because a chunk with a successor gives one slot to the chain.
void __sg_free_table(struct sg_table *table, unsigned int max_ents, unsigned int nents_first_chunk,
                     sg_free_fn *free_fn) {
  struct scatterlist *sgl = table->sgl;
  if (unlikely(!sgl)) return;
  unsigned int left = table->orig_nents;
  unsigned int chunk_cap = nents_first_chunk ? nents_first_chunk : max_ents;
  while (left) {
    unsigned int slots = left;
    unsigned int data = left;
    struct scatterlist *next = nullptr;
    if (slots > chunk_cap) {
      // The link is read before the chunk that holds it is freed.
      next = sg_chain_ptr(&sgl[chunk_cap - 1]);
      slots = chunk_cap;
      data = slots - 1;
    }
    left -= data;
    // A first chunk of the caller's stays where it is.
    if (nents_first_chunk)
      nents_first_chunk = 0;
    else
      free_fn(sgl, slots);
    sgl = next;
    chunk_cap = max_ents;
  }
  // A second free of the same table then returns at once.
  table->sgl = nullptr;
}

void sg_free_table(struct sg_table *table) { __sg_free_table(table, SG_MAX_SINGLE_ALLOC, 0, sg_chunk_free); }

int __sg_alloc_table(struct sg_table *table, unsigned int nents, unsigned int max_ents,
                     struct scatterlist *first_chunk, unsigned int nents_first_chunk, gfp_t flags,
                     sg_alloc_fn *alloc_fn) {
  // Cleared before the first check, so a table whose allocation was refused can still be passed to
  // the free function.
  memset(table, 0, sizeof(*table));
  if (nents == 0) return -EINVAL;
  // The first chunk may have its own size; later ones use max_ents. Both walks must switch sizes
  // at the same point.
  unsigned int chunk_cap = first_chunk && nents_first_chunk ? nents_first_chunk : max_ents;
  unsigned int left = nents;
  struct scatterlist *prev = nullptr;
  unsigned int prev_slots = 0;
  do {
    unsigned int slots = left;
    unsigned int data = left;
    // An exact fit needs no chain slot: with a cap of 128, 128 entries take one chunk, while 129
    // take a chunk with 127 entries and another with 2.
    if (slots > chunk_cap) {
      // The chunk's last slot carries the chain to the next one.
      slots = chunk_cap;
      data = slots - 1;
    }
    left -= data;
    struct scatterlist *sg;
    if (first_chunk) {
      sg = first_chunk;
      first_chunk = nullptr;
    } else {
      sg = alloc_fn(slots, flags);
    }
    // Earlier chunks stay in the table for the caller to free. With a cap of 128, a failure on the
    // second chunk leaves 127 entries, and the extra one makes 128. The free walk then passes 128
    // slots, which sends the chunk back to the page allocator and not to kfree.
    if (unlikely(!sg)) {
      // Counting the dangling chain slot lets the free walk find the last chunk whole.
      if (prev) table->nents = ++table->orig_nents;
      return -ENOMEM;
    }
    // This puts an end mark on the last slot. If another chunk follows, sg_chain turns that slot
    // into the link.
    sg_init_table(sg, slots);
    table->orig_nents += data;
    table->nents = table->orig_nents;
    if (prev)
      sg_chain(prev, prev_slots, sg);
    else
      table->sgl = sg;
    if (!left) sg_mark_end(&sg[data - 1]);
    prev = sg;
    prev_slots = slots;
    chunk_cap = max_ents;
  } while (left);
  return 0;
}

int sg_alloc_table(struct sg_table *table, unsigned int nents, gfp_t flags) {
  // Overflow guard of the chunk count.
  if (nents > 214748364u) return -EINVAL;
  // The helper leaves a partial table on failure, so it is freed below with the same chunk size
  // and free function.
  int ret = __sg_alloc_table(table, nents, SG_MAX_SINGLE_ALLOC, nullptr, 0, flags, sg_chunk_alloc);
  if (unlikely(ret)) __sg_free_table(table, SG_MAX_SINGLE_ALLOC, 0, sg_chunk_free);
  return ret;
}

// ---- tables from page arrays ----------------------------------------------------------

namespace {

// The entry for the next chunk: the slot after `cur`, or a fresh array
// chained in place of that slot when it is its array's last and more
// than one entry is still needed.
struct scatterlist *next_free_entry(struct sg_table *table, struct scatterlist *cur, unsigned int needed,
                                    gfp_t flags) {
  struct scatterlist *slot = nullptr;
  if (cur) {
    slot = cur + 1;
    // When only one entry is still needed, the last slot can hold it and no chain is required.
    if (!sg_is_last(slot) || needed == 1) return slot;
  }
  unsigned int n = min(needed, (unsigned int)SG_MAX_SINGLE_ALLOC);
  struct scatterlist *sgl = sg_chunk_alloc(n, flags);
  if (!sgl) return (struct scatterlist *)ERR_PTR(-ENOMEM);
  sg_init_table(sgl, n);
  if (slot) {
    slot->offset = 0;
    slot->length = 0;
    // The array's address and the flags share page_link, since alignment leaves the low bits of
    // the address free. SG_END must go, or walks would stop at the link.
    slot->page_link = ((unsigned long)sgl | SG_CHAIN) & ~SG_END;
    // The slot that became a link no longer counts as an entry, so n new slots add only n - 1.
    // Growing a full array of 128 by another 128 gives 255.
    table->orig_nents += n - 1;
  } else {
    table->sgl = sgl;
    // orig_nents counts the slots that are there, which freeing needs. nents starts at 0 and later
    // counts the filled ones.
    table->orig_nents = n;
    table->nents = 0;
  }
  return sgl;
}

bool pages_contiguous(struct page *a, struct page *b) { return page_to_pfn(b) == page_to_pfn(a) + 1; }

} // namespace

struct scatterlist *__sg_alloc_table_from_pages(struct sg_table *sgt, struct page **pages,
                                                unsigned int n_pages, unsigned int offset, unsigned long size,
                                                unsigned int max_segment, struct scatterlist *prv,
                                                unsigned int left_pages, gfp_t gfp_mask) {
  // Rounding down makes every split fall on a page boundary. A limit below one page leaves no room
  // for any segment.
  max_segment = ALIGN_DOWN(max_segment, (unsigned int)PAGE_SIZE);
  if (WARN_ON(max_segment < PAGE_SIZE)) return (struct scatterlist *)ERR_PTR(-EINVAL);
  struct scatterlist *s = prv;
  unsigned int prv_len = 0;
  if (prv) {
    // Appended pages must start at a page boundary, because an offset would leave a gap in the
    // middle of the data.
    if (WARN_ON(offset)) return (struct scatterlist *)ERR_PTR(-EINVAL);
    // Pages that continue the previous last entry grow it first.
    unsigned long next_pfn = (page_to_pfn(sg_page(prv)) * PAGE_SIZE + prv->offset + prv->length) / PAGE_SIZE;
    // Kept so that a failed allocation further down can undo the growth.
    prv_len = prv->length;
    while (n_pages && page_to_pfn(pages[0]) == next_pfn) {
      if (prv->length + PAGE_SIZE > max_segment) break;
      prv->length += PAGE_SIZE;
      next_pfn++;
      pages++;
      n_pages--;
    }
    // All pages went into the previous entry, so no new one is needed. The end mark is set only
    // when the caller has no more pages to append.
    if (!n_pages) {
      if (!left_pages) sg_mark_end(s);
      return s;
    }
  }

  // A chunk ends at a physical discontinuity or when it reaches max_segment.
  auto chunk_end = [&](unsigned int first) {
    // len is the size of the pages before j. With 4 KiB pages and a limit of 8192, pages 10, 11
    // and 12 split after 11, although 12 is contiguous. The limit is a multiple of the page size,
    // so len meets it exactly and cannot wrap.
    unsigned int len = 0;
    unsigned int j = first + 1;
    for (; j < n_pages; j++) {
      len += PAGE_SIZE;
      if (len >= max_segment || !pages_contiguous(pages[j - 1], pages[j])) break;
    }
    return j;
  };
  // The chunks are counted first, because next_free_entry sizes its arrays by the number of
  // entries still needed.
  unsigned int chunks = 0;
  for (unsigned int p = 0; p < n_pages; p = chunk_end(p)) chunks++;
  // No pages and no entry to continue: nothing to build or to end-mark.
  if (!chunks) return (struct scatterlist *)ERR_PTR(-EINVAL);

  unsigned int added = 0;
  unsigned int cur_page = 0;
  for (unsigned int i = 0; i < chunks; i++) {
    unsigned int end = chunk_end(cur_page);
    // The offset takes space from the first chunk only, and size trims the last one. Three
    // contiguous 4 KiB pages with offset 100 have room for 12188 bytes, so a size of 9000 gives
    // one entry of 9000.
    unsigned long chunk_size = ((unsigned long)(end - cur_page) << PAGE_SHIFT) - offset;
    s = next_free_entry(sgt, s, chunks - i + left_pages, gfp_mask);
    if (IS_ERR(s)) {
      // Gives the previous entry its old length back, so it does not claim pages from the failed
      // call.
      if (prv) prv->length = prv_len;
      return s;
    }
    chunk_size = min(size, chunk_size);
    sg_set_page(s, pages[cur_page], (unsigned int)chunk_size, offset);
    added++;
    size -= chunk_size;
    offset = 0;
    cur_page = end;
  }
  // Only filled entries are added here; next_free_entry has already counted the slots.
  sgt->nents += added;
  if (!left_pages) sg_mark_end(s);
  return s;
}

// On failure, arrays already attached stay in sgt with orig_nents covering them, so the caller can
// release them with sg_free_table.
int sg_alloc_table_from_pages(struct sg_table *sgt, struct page **pages, unsigned int n_pages,
                              unsigned int offset, unsigned long size, gfp_t gfp_mask) {
  memset(sgt, 0, sizeof(*sgt));
  struct scatterlist *last =
      __sg_alloc_table_from_pages(sgt, pages, n_pages, offset, size, 0xfffff000u, nullptr, 0, gfp_mask);
  return IS_ERR(last) ? (int)PTR_ERR(last) : 0;
}

// ---- page iteration ---------------------------------------------------------------------

namespace {

// Counts the pages touched from the start of the entry's first page. With 4 KiB pages, 4096 bytes
// at offset 100 touch 2.
unsigned int sg_page_count(const struct scatterlist *sg) {
  return (unsigned int)((sg->offset + sg->length + PAGE_SIZE - 1) >> PAGE_SHIFT);
}
unsigned int sg_dma_page_count(const struct scatterlist *sg) {
  return (unsigned int)((sg->offset + sg->dma_length + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

// Count selects whether the CPU or the DMA length decides how many pages an entry has; the walk is
// otherwise the same.
template <unsigned int (*Count)(const struct scatterlist *)>
bool page_iter_next(struct sg_page_iter *piter) {
  if (!piter->__nents || !piter->sg) return false;
  // The advance is 0 on the first call, so that call yields the starting page, and 1 from then on.
  piter->sg_pgoffset += piter->__pg_advance;
  piter->__pg_advance = 1;
  // Carries the surplus into later entries, which also handles a start beyond the first one. With
  // entries of 2 and 3 pages, page offset 3 becomes page 1 of the second entry. Entries without
  // pages are passed over.
  while (piter->sg_pgoffset >= Count(piter->sg)) {
    piter->sg_pgoffset -= Count(piter->sg);
    piter->sg = sg_next(piter->sg);
    if (!--piter->__nents || !piter->sg) return false;
  }
  return true;
}

} // namespace

// Only records the position. A next call must succeed before the current page may be used.
void __sg_page_iter_start(struct sg_page_iter *piter, struct scatterlist *sglist, unsigned int nents,
                          unsigned long pgoffset) {
  piter->__pg_advance = 0;
  piter->__nents = nents;
  piter->sg = sglist;
  piter->sg_pgoffset = (unsigned int)pgoffset;
}

bool __sg_page_iter_next(struct sg_page_iter *piter) { return page_iter_next<sg_page_count>(piter); }
bool __sg_page_iter_dma_next(struct sg_page_iter *piter) { return page_iter_next<sg_dma_page_count>(piter); }

// ---- mapping iteration ------------------------------------------------------------------

void sg_miter_start(struct sg_mapping_iter *miter, struct scatterlist *sgl, unsigned int nents,
                    unsigned int flags) {
  memset(miter, 0, sizeof(*miter));
  // The caller must state at least one direction; the warning does not stop the iteration.
  WARN_ON(!(flags & (SG_MITER_TO_SG | SG_MITER_FROM_SG)));
  __sg_page_iter_start(&miter->piter, sgl, nents, 0);
  miter->__flags = flags;
}

namespace {

// Moves to the next page with data when the current one is used up.
bool miter_next_page(struct sg_mapping_iter *miter) {
  // Bytes left over from a partly consumed page are handed out before the iterator moves on.
  if (miter->__remaining) return true;
  if (!__sg_page_iter_next(&miter->piter)) return false;
  struct scatterlist *sg = miter->piter.sg;
  // The entry's own offset applies on its first page only, and may lie in a later page.
  unsigned int off = miter->piter.sg_pgoffset ? 0 : sg->offset;
  // With 4 KiB pages, offset 5000 moves one page on and leaves 904 as the offset within that page,
  // so at most 3192 bytes remain there.
  miter->piter.sg_pgoffset += off >> PAGE_SHIFT;
  off &= PAGE_SIZE - 1;
  miter->__offset = off;
  // What is left of the entry from this position, then cut to the end of the page.
  unsigned long left = sg->offset + sg->length - ((unsigned long)miter->piter.sg_pgoffset << PAGE_SHIFT) - off;
  miter->__remaining = (unsigned int)min(left, PAGE_SIZE - off);
  return true;
}

} // namespace

void sg_miter_stop(struct sg_mapping_iter *miter) {
  WARN_ON(miter->consumed > miter->length);
  // Without a mapping there is nothing to settle, so repeated stops do no harm.
  if (!miter->addr) return;
  // consumed decides where the next mapping starts. If the caller lowers it from 4096 to 1000, the
  // next one begins 1000 bytes further on and covers the other 3096.
  miter->__offset += (unsigned int)miter->consumed;
  miter->__remaining -= (unsigned int)miter->consumed;
  if (miter->__flags & SG_MITER_ATOMIC)
    kunmap_atomic(miter->addr);
  else
    kunmap(miter->page);
  miter->page = nullptr;
  miter->addr = nullptr;
  miter->length = 0;
  miter->consumed = 0;
}

// The previous mapping ends here, so its addr must not be used after this call. With
// SG_MITER_ATOMIC the caller must not sleep until the next call or a stop.
bool sg_miter_next(struct sg_mapping_iter *miter) {
  sg_miter_stop(miter);
  if (!miter_next_page(miter)) return false;
  miter->page = sg_page_iter_page(&miter->piter);
  // The whole piece counts as consumed unless the caller lowers consumed before going on.
  miter->consumed = miter->length = miter->__remaining;
  void *base = (miter->__flags & SG_MITER_ATOMIC) ? kmap_atomic(miter->page) : kmap(miter->page);
  miter->addr = (char *)base + miter->__offset;
  return true;
}

// Moves on without mapping any page. Skipping exactly to the end of the list returns true, and the
// next sg_miter_next then returns false; going further returns false. A zero or negative offset
// moves nothing.
bool sg_miter_skip(struct sg_mapping_iter *miter, long offset) {
  sg_miter_stop(miter);
  while (offset > 0) {
    if (!miter_next_page(miter)) return false;
    unsigned int n = (unsigned int)min((unsigned long)offset, (unsigned long)miter->__remaining);
    miter->__offset += n;
    miter->__remaining -= n;
    offset -= n;
  }
  return true;
}

// ---- copies -----------------------------------------------------------------------------

size_t sg_copy_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, long skip,
                      bool to_buffer) {
  struct sg_mapping_iter miter;
  sg_miter_start(&miter, sgl, nents, SG_MITER_ATOMIC | (to_buffer ? SG_MITER_FROM_SG : SG_MITER_TO_SG));
  // A skip past the end copies nothing. No page is mapped yet, so no stop is needed.
  if (!sg_miter_skip(&miter, skip)) return 0;
  size_t done = 0;
  while (done < buflen && sg_miter_next(&miter)) {
    size_t n = min(miter.length, buflen - done);
    if (to_buffer)
      memcpy((char *)buf + done, miter.addr, n);
    else
      memcpy(miter.addr, (const char *)buf + done, n);
    // Tells the iterator how much of the piece was really used, which matters when the buffer ends
    // inside it.
    miter.consumed = n;
    done += n;
  }
  // The loop can end because buflen is reached while a page is still mapped. The result is below
  // buflen when the list is shorter.
  sg_miter_stop(&miter);
  return done;
}

size_t sg_copy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen) {
  // The const can be cast away because the buffer is only read in this direction.
  return sg_copy_buffer(sgl, nents, (void *)buf, buflen, 0, false);
}
size_t sg_copy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen) {
  return sg_copy_buffer(sgl, nents, buf, buflen, 0, true);
}
// skip counts bytes of the list; the buffer is used from its start.
size_t sg_pcopy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen,
                            long skip) {
  return sg_copy_buffer(sgl, nents, (void *)buf, buflen, skip, false);
}
size_t sg_pcopy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, long skip) {
  return sg_copy_buffer(sgl, nents, buf, buflen, skip, true);
}

// Same walk as sg_copy_buffer with a fill in place of the copy, so skip and a short list behave
// alike.
size_t sg_zero_buffer(struct scatterlist *sgl, unsigned int nents, size_t buflen, long skip) {
  struct sg_mapping_iter miter;
  sg_miter_start(&miter, sgl, nents, SG_MITER_ATOMIC | SG_MITER_TO_SG);
  if (!sg_miter_skip(&miter, skip)) return 0;
  size_t done = 0;
  while (done < buflen && sg_miter_next(&miter)) {
    size_t n = min(miter.length, buflen - done);
    memset(miter.addr, 0, n);
    miter.consumed = n;
    done += n;
  }
  sg_miter_stop(&miter);
  return done;
}

// ---- lists over allocated page blocks -----------------------------------------------------

struct scatterlist *sgl_alloc_order(u64 length, unsigned int order, bool chainable, gfp_t gfp,
                                    unsigned int *nent_p) {
  u64 elem = (u64)PAGE_SIZE << order;
  // The total must fit in 32 bits.
  if (length >> 32) return nullptr;
  // Rounds up to whole blocks. With 4 KiB pages and order 0, 10000 bytes take 3 entries of 4096,
  // 4096 and 1808 bytes.
  u64 count = (length + elem - 1) >> (PAGE_SHIFT + order);
  unsigned int nent = (unsigned int)count;
  if ((u64)nent * elem < length) return nullptr;
  unsigned int nalloc = nent;
  if (chainable) {
    // One spare entry, never filled, for the caller's chain.
    if (nalloc + 1 < nalloc) return nullptr;
    nalloc++;
  }
  // A length of 0 fails here, unless chainable has added the spare entry.
  if (!nalloc) return nullptr;
  // GFP_DMA is meant for the data pages, so it is left out for the array of entries.
  auto *sgl = (struct scatterlist *)kmalloc_array(nalloc, sizeof(struct scatterlist), gfp & ~GFP_DMA);
  if (!sgl) return nullptr;
  sg_init_table(sgl, nalloc);
  struct scatterlist *sg = sgl;
  while (length) {
    unsigned int n = (unsigned int)min(length, elem);
    struct page *page = alloc_pages(gfp, order);
    if (!page) {
      // Entries not filled yet have no page, and the free walk passes over them, so a partial list
      // can be released this way.
      sgl_free_order(sgl, (int)order);
      return nullptr;
    }
    sg_set_page(sg, page, n, 0);
    length -= n;
    sg = sg_next(sg);
  }
  // The spare entry is not counted.
  if (nent_p) *nent_p = nent;
  return sgl;
}

struct scatterlist *sgl_alloc(u64 length, gfp_t gfp, unsigned int *nent_p) {
  return sgl_alloc_order(length, 0, false, gfp, nent_p);
}

// order must be the one used for allocation. The walk follows chains and frees pages found there
// too, so nents has to stop it before entries that belong to someone else.
void sgl_free_n_order(struct scatterlist *sgl, int nents, int order) {
  struct scatterlist *sg = sgl;
  for (int i = 0; i < nents && sg; i++) {
    struct page *page = sg_page(sg);
    if (page) __free_pages(page, (unsigned int)order);
    sg = sg_next(sg);
  }
  // Frees the first array only; arrays chained to it remain the caller's.
  kfree(sgl);
}

// INT_MAX leaves it to the end mark to stop the walk.
void sgl_free_order(struct scatterlist *sgl, int order) { sgl_free_n_order(sgl, INT_MAX, order); }
void sgl_free(struct scatterlist *sgl) { sgl_free_order(sgl, 0); }
