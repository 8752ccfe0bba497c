// Page vectors: byte ranges of page-backed memory.
#pragma once

#include "nolvo/mm_types.h"

// Bytes [bv_offset, bv_offset + bv_len) of the memory that starts at
// bv_page.  A vector may run over several consecutive pages: the page that
// holds byte x is the (x / 4096)-th descriptor after bv_page.
struct bio_vec {
  struct page *bv_page;
  unsigned int bv_len;
  unsigned int bv_offset;
};
static_assert(sizeof(bio_vec) == 12);

// The one-time "Attempted to advance past end of bvec iter" warning of
// every walk over page vectors that is asked to go past their end.
void bvec_short_warning(void);
