// What the extent library's page-cache paths share among themselves.
#pragma once

#include "nolvo/fs_iomap.h"
#include "nolvo/bio.h"
#include "nolvo/mm_types.h"
#include "nolvo/page-flags.h"

// The page's block state, or null.
static inline struct iomap_page_state *iomap_page_state_of(struct page *page) {
  return PagePrivate(page) ? reinterpret_cast<struct iomap_page_state *>(page->private_data) : nullptr;
}
// Narrows [*pos, *pos + length) to the first run of blocks in its page
// that is not yet valid (*offp, *lenp: the run inside the page).
void iomap_read_range_adjust(struct inode *inode, struct iomap_page_state *st, loff_t *pos, loff_t length,
                             unsigned int *offp, unsigned int *lenp);
// Fills the first page from inline data: PAGE_SIZE, or -EIO for bad inline data.
loff_t iomap_read_inline_page(struct inode *inode, struct page *page, struct iomap *iomap);

// Calls fn(page, offset in page, length) for every page range of an ended
// bio: a vector may span several physically contiguous pages.
template <typename Fn> void iomap_for_each_page_range(struct bio *bio, Fn fn) {
  for (unsigned int i = 0; i < bio->vec_count; i++) {
    const struct bio_vec &bv = bio->vecs[i];
    unsigned int off = bv.bv_offset, left = bv.bv_len;
    while (left) {
      struct page *page = bv.bv_page + (off >> PAGE_SHIFT);
      unsigned int poff = off & (PAGE_SIZE - 1);
      unsigned int n = left < PAGE_SIZE - poff ? left : (unsigned int)(PAGE_SIZE - poff);
      fn(page, poff, n);
      off += n;
      left -= n;
    }
  }
}
