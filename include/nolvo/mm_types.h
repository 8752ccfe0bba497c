// The page descriptor.
//
// This is the record as far as the code built so far touches it: the I/O
// vector iterators find a page's memory, take references on pages they
// hand out and check copies against compound pages.  The page allocator
// grows it (frame arithmetic over its descriptor array, lists, mappings).
#pragma once

#include <nolvo/atomic.h>

#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))

// flags bit 31: the page lies in high memory and has no direct mapping.
#define PG_HIGHMEM_BIT 31

struct page {
  unsigned long flags;
  // Reference count; meaningful in the head page of a compound page.
  atomic_t refcount;
  // Tail pages of a compound page point at their head; NULL otherwise.
  struct page *compound_head_page;
  // Head page: the compound order (the page spans 4096 << order bytes).
  unsigned int compound_order;
  // Kernel address of the page's memory while it has one.
  void *virtual_address;
};

static inline bool PageHighMem(const struct page *p) {
  return (p->flags >> PG_HIGHMEM_BIT) & 1;
}

static inline struct page *compound_head(struct page *p) {
  return p->compound_head_page ? p->compound_head_page : p;
}

static inline unsigned int compound_order(const struct page *head) {
  return head->compound_order;
}

// The kernel address of a page's memory.
static inline void *page_address(const struct page *p) { return p->virtual_address; }

static inline void get_page(struct page *p) { atomic_inc(&compound_head(p)->refcount); }
// Drops a reference; releasing the last one is the page allocator's job.
static inline void put_page(struct page *p) { atomic_dec(&compound_head(p)->refcount); }
static inline int page_ref_count(struct page *p) { return atomic_read(&compound_head(p)->refcount); }
