// The TLB gather: pages an unmapping operation frees, kept until one flush
// covers them all.
#include "nolvo/kernel.h"
#include "nolvo/gfp.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/tlbflush.h"

// Smallest form: no batches yet: the TLB is flushed and the page freed at once, so the gather never fills.
bool tlb_gather_add_page(struct tlb_gather *tlb, struct page *page) {
  __flush_tlb_all();
  __free_pages(page, 0);
  return false;
}

// Smallest form: nothing is ever batched, so there is nothing to flush or free.
void tlb_gather_flush(struct tlb_gather *tlb) {}
