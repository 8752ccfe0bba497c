// The TLB gather: the pages an unmapping operation frees are kept in
// batches until one TLB flush covers the range they were mapped at, and are
// freed after it.
#pragma once

#include "nolvo/types.h"

struct mm_struct;
struct page;

// A batch of pages; its page pointers follow the header.  The local batch
// of a gather holds 8, an extra batch fills one page with 1021.
struct gather_batch {
  struct gather_batch *next;
  unsigned int count;
  unsigned int capacity;
};
static inline struct page **gather_batch_pages(struct gather_batch *b) { return (struct page **)(b + 1); }

#define GATHER_LOCAL_PAGES 8
#define GATHER_EXTRA_PAGES ((4096 - sizeof(struct gather_batch)) / sizeof(struct page *))
#define GATHER_MAX_EXTRA_BATCHES 9
static_assert(GATHER_EXTRA_PAGES == 1021);

// Bits of the state byte.
#define GATHER_WHOLE_SPACE 0x01      // the gather covers the whole address space
#define GATHER_TABLES_FREED 0x04     // page tables were freed
#define GATHER_ENTRIES_CLEARED 0x08  // page-table entries were cleared
#define GATHER_DIRS_CLEARED 0x10     // directory entries were cleared
#define GATHER_FLUSH_BITS (GATHER_TABLES_FREED | GATHER_ENTRIES_CLEARED | GATHER_DIRS_CLEARED)

// The empty range, and the range of a whole-space gather.
#define GATHER_EMPTY_START 0xc0000000UL
#define GATHER_EMPTY_END 0UL

// One unmapping operation's gather, on its caller's stack.
struct tlb_gather {
  struct mm_struct *mm;
  unsigned long range_start, range_end;  // [start, end) to flush
  u8 state;
  unsigned int extra_batches;
  struct gather_batch *active;
  struct gather_batch local;
  struct page *local_pages[GATHER_LOCAL_PAGES];
};
static_assert(__builtin_offsetof(struct tlb_gather, local_pages) ==
              __builtin_offsetof(struct tlb_gather, local) + sizeof(struct gather_batch));

// Starts a gather over [start, end) of mm (0 and 0xffffffff: the whole space).
void tlb_gather_begin(struct tlb_gather *tlb, struct mm_struct *mm, unsigned long start, unsigned long end);
// Keeps a page for freeing after the flush: false, or true when the
// batches are full and the caller must flush before adding more.
bool tlb_gather_add_page(struct tlb_gather *tlb, struct page *page);
// Flushes the TLB for the gathered range and frees the batched pages.
void tlb_gather_flush(struct tlb_gather *tlb);
// Its two halves: the TLB flush of the gathered range (then an empty
// range), and the release of the batched pages.
void tlb_gather_flush_tlb(struct tlb_gather *tlb);
void tlb_gather_free_pages(struct tlb_gather *tlb);
// Final flush; frees the extra batches.
void tlb_gather_end(struct tlb_gather *tlb);
// Widens the range to flush by [address, address + size) and notes that
// entries were cleared.
static inline void tlb_gather_note_range(struct tlb_gather *tlb, unsigned long address, unsigned long size) {
  if (address < tlb->range_start) tlb->range_start = address;
  if (address + size > tlb->range_end) tlb->range_end = address + size;
}
