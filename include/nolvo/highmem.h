// High-memory mappings.  Pages of the high-memory zones have no address in
// the direct mapping; kmap gives such a page a kernel address from the
// persistent window of 1024 slots that lasts until kunmap (and may sleep
// for a free slot), kmap_atomic a short-lived one from the per-processor
// atomic slots that must not sleep.  page_address answers the current
// kernel address of any page.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/list.h"
#include "nolvo/mm_types.h"
#include "nolvo/sched.h"
#include "nolvo/x86/fixmap.h"
#include "nolvo/x86/pgtable.h"

// The window: slot n at kmap_window_base() + n * 4096.
#define KMAP_SLOTS LAST_PKMAP
static inline unsigned long kmap_window_base(void) { return pkmap_base(); }
static inline unsigned long kmap_window_end(void) { return pkmap_base() + KMAP_SLOTS * 4096UL; }

// The kernel page table entries of the window (entry n maps slot n).
extern pte_t *pkmap_page_table;
// Per slot: 0 free, 1 mapped but unused (flush before reuse), c > 1 held
// by c - 1 users.
extern unsigned int kmap_count[KMAP_SLOTS];
extern unsigned int kmap_last_slot;
struct wait_queue_head;
extern struct wait_queue_head kmap_wait;

// The page-address table: 128 buckets of {page, address} entries, entry n
// serving slot n.
#define PAGE_ADDRESS_BUCKETS 128
struct page_address_entry {
  struct page *page;
  void *virtual_addr;
  struct list_head list;
};

// The protection of window slots and atomic maps.
static inline pgprot_t kmap_prot(void) { return PAGE_KERNEL & __default_kernel_pte_mask & __supported_pte_mask; }

// The slot address of a high-memory page; may sleep until a slot is free.
void *kmap_high(struct page *page);
// Releases one hold on a high-memory page's slot.
void kunmap_high(struct page *page);
// Unmaps every slot that is mapped but unused, with one flush.
void kmap_drop_unused_mappings(void);
// The page a kernel address maps: window slots by their entry, other
// addresses by the direct-mapping rule.
struct page *kmap_to_page(void *addr);
// Free pages of the high-memory zones.
unsigned long highmem_free_pages(void);
// Start-up: the page-address buckets.
void page_address_hash_setup(void);

// Any page: low pages answer their direct address.
static inline void *kmap(struct page *page) {
  if (!PageHighMem(page)) return lowmem_page_address(page);
  return kmap_high(page);
}
static inline void kunmap(struct page *page) {
  if (PageHighMem(page)) kunmap_high(page);
}

// Atomic maps nest as a stack: release in the reverse order.  Preemption
// and page faults stay off while one is held.
static inline void *kmap_atomic_prot(struct page *page, pgprot_t prot) {
  __preempt_count++;
  pagefault_disable();
  if (!PageHighMem(page)) return lowmem_page_address(page);
  return kmap_atomic_high_prot(page, prot);
}
static inline void *kmap_atomic(struct page *page) { return kmap_atomic_prot(page, kmap_prot()); }
static inline void kunmap_atomic(void *addr) {
  kunmap_atomic_high(addr);  // ignores addresses outside the atomic slots
  pagefault_enable();
  __preempt_count--;
}

// Copies one page of any zone to another.
static inline void copy_highpage(struct page *dst, struct page *src) {
  void *d = kmap_atomic(dst);
  void *s = kmap_atomic(src);
  __builtin_memcpy(d, s, 4096);
  kunmap_atomic(s);
  kunmap_atomic(d);
}

// Zeroes a page of any zone.
static inline void clear_highpage(struct page *page) {
  void *kaddr = kmap_atomic(page);
  __builtin_memset(kaddr, 0, 4096);
  kunmap_atomic(kaddr);
}

// Zeroes bytes [start1, end1) and [start2, end2) of a page of any zone
// (empty ranges are skipped).
static inline void zero_page_segments(struct page *page, unsigned int start1, unsigned int end1,
                                      unsigned int start2 = 0, unsigned int end2 = 0) {
  if (end1 <= start1 && end2 <= start2) return;
  char *kaddr = (char *)kmap_atomic(page);
  if (end1 > start1) __builtin_memset(kaddr + start1, 0, end1 - start1);
  if (end2 > start2) __builtin_memset(kaddr + start2, 0, end2 - start2);
  kunmap_atomic(kaddr);
}
