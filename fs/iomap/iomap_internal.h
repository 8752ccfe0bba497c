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

