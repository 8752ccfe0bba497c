// The TLB gather: pages an unmapping operation frees, kept in batches until
// one flush covers the range they were mapped at.  The local batch holds 8
// pages; up to 9 extra batches of one page each hold 1021 more each, and a
// gather whose batches are full asks its caller to flush in between.
#include "nolvo/mmu_gather.h"

#include "nolvo/gfp.h"
#include "nolvo/kernel.h"
#include "nolvo/mm.h"
#include "nolvo/swap.h"
#include "nolvo/x86/tlbflush.h"

static_assert(sizeof(struct gather_batch) + GATHER_EXTRA_PAGES * sizeof(struct page *) == PAGE_SIZE);

static void gather_range_reset(struct tlb_gather *tlb) {
  if (tlb->state & GATHER_WHOLE_SPACE) {
    tlb->range_start = tlb->range_end = TLB_FLUSH_ALL;
  } else {
    tlb->range_start = GATHER_EMPTY_START;
    tlb->range_end = GATHER_EMPTY_END;
  }
  tlb->state &= ~GATHER_FLUSH_BITS;
}

void tlb_gather_begin(struct tlb_gather *tlb, struct mm_struct *mm, unsigned long start, unsigned long end) {
  tlb->mm = mm;
  tlb->state = (start == 0 && end == TLB_FLUSH_ALL) ? GATHER_WHOLE_SPACE : 0;
  tlb->local.next = nullptr;
  tlb->local.count = 0;
  tlb->local.capacity = GATHER_LOCAL_PAGES;
  tlb->active = &tlb->local;
  tlb->extra_batches = 0;
  gather_range_reset(tlb);
  atomic_inc(&mm->pending_flushes);
}

static bool gather_next_batch(struct tlb_gather *tlb) {
  struct gather_batch *b = tlb->active;
  if (b->next) {
    tlb->active = b->next;
    return true;
  }
  if (tlb->extra_batches >= GATHER_MAX_EXTRA_BATCHES) return false;
  struct gather_batch *extra = (struct gather_batch *)__get_free_pages(GFP_NOWAIT | __GFP_NOWARN, 0);
  if (!extra) return false;
  tlb->extra_batches++;
  extra->next = nullptr;
  extra->count = 0;
  extra->capacity = GATHER_EXTRA_PAGES;
  b->next = extra;
  tlb->active = extra;
  return true;
}

bool tlb_gather_add_page(struct tlb_gather *tlb, struct page *page) {
  struct gather_batch *b = tlb->active;
  // A caller that went on after being told to flush: flush for it rather
  // than write past the batch.
  if (WARN_ON_ONCE(b->count == b->capacity)) {
    tlb_gather_flush(tlb);
    b = tlb->active;
  }
  gather_batch_pages(b)[b->count++] = page;
  if (b->count == b->capacity && !gather_next_batch(tlb)) return true;
  return false;
}

// The TLB side of a flush: the gathered range (the whole space for a
// whole-space gather), then an empty range again.
void tlb_gather_flush_tlb(struct tlb_gather *tlb) {
  if (!(tlb->state & GATHER_FLUSH_BITS)) return;
  bool tables_freed = tlb->state & GATHER_TABLES_FREED;
  if (tlb->state & GATHER_WHOLE_SPACE) {
    x86_flush_tlb_address_range(tlb->mm, 0, TLB_FLUSH_ALL, PAGE_SHIFT, tables_freed);
  } else if (tlb->range_start < tlb->range_end) {
    bool dirs_only = !(tlb->state & GATHER_ENTRIES_CLEARED) && (tlb->state & GATHER_DIRS_CLEARED);
    x86_flush_tlb_address_range(tlb->mm, tlb->range_start, tlb->range_end, dirs_only ? 22 : PAGE_SHIFT,
                                tables_freed);
  }
  gather_range_reset(tlb);
}

// The page side: every batched page is released.
void tlb_gather_free_pages(struct tlb_gather *tlb) {
  for (struct gather_batch *b = &tlb->local; b && b->count; b = b->next) {
    release_pages_dropping_swap_cache(gather_batch_pages(b), (int)b->count);
    b->count = 0;
  }
  tlb->active = &tlb->local;
}

void tlb_gather_flush(struct tlb_gather *tlb) {
  tlb_gather_flush_tlb(tlb);
  tlb_gather_free_pages(tlb);
}

void tlb_gather_end(struct tlb_gather *tlb) {
  // Another gather of the same space is under way: its pages may still be
  // reachable through translations this one did not see; flush everything.
  if (atomic_read(&tlb->mm->pending_flushes) > 1) tlb->state |= GATHER_WHOLE_SPACE | GATHER_TABLES_FREED;
  tlb_gather_flush(tlb);
  struct gather_batch *b = tlb->local.next;
  while (b) {
    struct gather_batch *next = b->next;
    free_pages((unsigned long)b, 0);
    b = next;
  }
  tlb->local.next = nullptr;
  tlb->extra_batches = 0;
  atomic_dec(&tlb->mm->pending_flushes);
}
