// Page vectors: small batches of page pointers.
#pragma once

#include "nolvo/types.h"

struct page;
struct address_space;

#define PAGEVEC_SIZE 15

struct pagevec {
  u8 nr;        // filled slots, from 0
  u8 drained;   // the owner already drained the per-processor batches once
  struct page *pages[PAGEVEC_SIZE];
};
static_assert(sizeof(struct pagevec) == 64);

static inline void pagevec_init(struct pagevec *pvec) {
  pvec->nr = 0;
  pvec->drained = false;
}
static inline void pagevec_reinit(struct pagevec *pvec) { pvec->nr = 0; }
static inline unsigned int pagevec_count(const struct pagevec *pvec) { return pvec->nr; }
static inline unsigned int pagevec_space(const struct pagevec *pvec) { return PAGEVEC_SIZE - pvec->nr; }
// Adds a page; the slots left afterwards (0: the vector is full).
static inline unsigned int pagevec_add(struct pagevec *pvec, struct page *page) {
  pvec->pages[pvec->nr++] = page;
  return pagevec_space(pvec);
}

// Drops one reference on each page (draining the local batches first,
// once per vector) and empties the vector.
void __pagevec_release(struct pagevec *pvec);
static inline void pagevec_release(struct pagevec *pvec) {
  if (pagevec_count(pvec)) __pagevec_release(pvec);
}
// Flushes a caller's vector onto the LRU lists.
void pagevec_lru_add(struct pagevec *pvec);
// Keeps only the real page pointers (a value entry has bit 0 set), in order.
void pagevec_drop_value_entries(struct pagevec *pvec);

// Page-cache lookups into a vector (each page with a reference); the count
// is also stored in `nr`.  Up to 15 pages from *start up to end, advancing *start.
unsigned int pagevec_lookup_range(struct pagevec *pvec, struct address_space *mapping,
                                  unsigned long *start, unsigned long end);
// Up to 15 pages carrying an index mark.
unsigned int pagevec_lookup_range_tag(struct pagevec *pvec, struct address_space *mapping,
                                      unsigned long *index, unsigned long end, unsigned int tag);
unsigned int pagevec_lookup_range_nr_tag(struct pagevec *pvec, struct address_space *mapping,
                                         unsigned long *index, unsigned long end, unsigned int tag,
                                         unsigned int max_pages);
// Up to nr_entries pages or value entries from start on, with their indices.
unsigned int pagevec_lookup_all_entries(struct pagevec *pvec, struct address_space *mapping,
                                        unsigned long start, unsigned int nr_entries,
                                        unsigned long *indices);
// Removes the vector's value entries below `end` from the mapping (when
// they are still there) and compacts the vector to its real pages.
void pagevec_truncate_value_entries(struct address_space *mapping, struct pagevec *pvec,
                                    unsigned long *indices, unsigned long end);
