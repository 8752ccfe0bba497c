// The page-frame descriptor.
//
// Every 4096-byte frame of physical memory has one `page` record.  The
// records form one flat array, `mem_map`, indexed by frame number; a frame
// number is valid exactly when it is below `max_mapnr`.  Low memory is
// mapped linearly at 0xc0000000, so the record of a low-memory kernel
// address and the address of a low-memory record follow by arithmetic;
// frames of the high-memory zones have no permanent address.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/list.h"
#include "nolvo/types.h"

#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))
#define PAGE_OFFSET_BASE 0xc0000000UL

struct address_space;
struct kmem_cache;

// Bits 30-31 of `flags`: the zone index.
#define ZONES_PGSHIFT 30
#define ZONES_MASK 3UL
// Bit of the "head" flag (first page of a compound page).
#define PG_head_mask 0x10000UL

// The record: 36 bytes of fields, aligned to two machine words because the
// slab allocator swaps its free-list and counters words together in one
// double-word compare-exchange.
struct alignas(8) page {
  unsigned long flags;
  // Five words whose meaning depends on the page's current use.
  union {
    // General: free block, per-CPU list, LRU, page cache, anonymous.
    struct {
      struct list_head lru;            // link in exactly one list at a time
      struct address_space *mapping;   // owner; low two bits tag other owners
      unsigned long index;             // offset in the mapping; see below
      unsigned long private_data;      // owner's data; order of a free block head
    };
    // Tail pages of a compound page (the first tail holds the rest).
    struct {
      unsigned long compound_head;     // head + 1 (bit 0 marks a tail)
      unsigned char compound_dtor;     // 1: ordinary compound page
      unsigned char compound_order;
      unsigned short compound_pad;
      atomic_t compound_mapcount;      // mappings as a whole, minus one
      unsigned int compound_pages;     // 1 << order
    };
    // Second tail page (order 2 and above).
    struct {
      unsigned long compound_head_2;
      atomic_t compound_pincount;
    };
    // Slab page.
    struct {
      struct list_head slab_list;
      struct kmem_cache *slab_owner_cache;
      void *slab_free_list;
      unsigned long slab_counters;     // in use 0-15, objects 16-30, frozen 31
    };
  };
  // Map count minus one, or a page type for pages never mapped to user space.
  atomic_t _mapcount;
  // References; 0 for a free page or a tail page.
  atomic_t _refcount;
  // Memory control group the page is charged to, or 0.
  unsigned long mem_cgroup;
};
static_assert(sizeof(struct page) == 40);
static_assert(__builtin_offsetof(struct page, lru) == 4);
static_assert(__builtin_offsetof(struct page, compound_dtor) == 8);
static_assert(__builtin_offsetof(struct page, compound_mapcount) == 12);
static_assert(__builtin_offsetof(struct page, compound_pincount) == 8);
static_assert(__builtin_offsetof(struct page, slab_free_list) % 8 == 0);
static_assert(__builtin_offsetof(struct page, _mapcount) == 24);
static_assert(__builtin_offsetof(struct page, _refcount) == 28);
static_assert(__builtin_offsetof(struct page, mem_cgroup) == 32);

// Compound destructor kinds.
#define NULL_COMPOUND_DTOR 0
#define COMPOUND_PAGE_DTOR 1

// The array of records, element n describing frame n, and the number of
// frames it covers.
extern struct page *mem_map;
extern unsigned long max_mapnr;
// First kernel virtual address above low memory.
extern void *high_memory;

static inline unsigned long page_to_pfn(const struct page *page) {
  return (unsigned long)(page - mem_map);
}
static inline struct page *pfn_to_page(unsigned long pfn) { return mem_map + pfn; }
static inline bool pfn_valid(unsigned long pfn) { return pfn < max_mapnr; }

static inline unsigned int page_zonenum(const struct page *page) {
  return (page->flags >> ZONES_PGSHIFT) & ZONES_MASK;
}
// Zones 2 ("HighMem") and 3 ("Movable") are high memory: the flags word
// read as a signed number is negative.
static inline bool PageHighMem(const struct page *page) { return (long)page->flags < 0; }

// Low memory: linear translation.
static inline void *lowmem_page_address(const struct page *page) {
  return (void *)(PAGE_OFFSET_BASE + (page_to_pfn(page) << PAGE_SHIFT));
}
static inline struct page *virt_to_page(const void *addr) {
  return pfn_to_page(((unsigned long)addr - PAGE_OFFSET_BASE) >> PAGE_SHIFT);
}
static inline unsigned long virt_to_pfn(const void *addr) {
  return ((unsigned long)addr - PAGE_OFFSET_BASE) >> PAGE_SHIFT;
}
static inline void *pfn_to_virt(unsigned long pfn) {
  return (void *)(PAGE_OFFSET_BASE + (pfn << PAGE_SHIFT));
}

// The kernel address of a high-memory page while a kernel mapping of it
// exists, else null (the high-memory mapping code keeps that table).
void *page_address_high(const struct page *page);

// The kernel address of a page's memory: the linear address for low
// memory, the current mapping (or null) for high memory.
static inline void *page_address(const struct page *page) {
  return PageHighMem(page) ? page_address_high(page) : lowmem_page_address(page);
}

// Compound pages.
static inline struct page *compound_head(struct page *page) {
  unsigned long head = page->compound_head;
  return (head & 1) ? (struct page *)(head - 1) : page;
}
static inline const struct page *compound_head(const struct page *page) {
  return compound_head((struct page *)page);
}
static inline unsigned int compound_order(const struct page *page) {
  return (page->flags & PG_head_mask) ? page[1].compound_order : 0;
}

// References.
static inline int page_ref_count(const struct page *page) { return atomic_read(&page->_refcount); }
static inline int page_count(const struct page *page) {
  return page_ref_count(compound_head(page));
}
static inline void set_page_count(struct page *page, int v) { atomic_set(&page->_refcount, v); }
static inline void init_page_count(struct page *page) { set_page_count(page, 1); }
static inline void page_ref_add(struct page *page, int nr) { atomic_add(nr, &page->_refcount); }
static inline void page_ref_sub(struct page *page, int nr) { atomic_sub(nr, &page->_refcount); }
static inline bool page_ref_sub_and_test(struct page *page, int nr) {
  return atomic_sub_and_test(nr, &page->_refcount);
}
static inline bool put_page_testzero(struct page *page) {
  return atomic_dec_and_test(&page->_refcount);
}

// Releases a page whose last reference was dropped: off its LRU list,
// uncharged and freed (a compound head frees its whole block through its
// destructor).
void __put_page(struct page *page);
// Runs the destructor of a compound page whose last reference went.
void destroy_compound_page(struct page *page);

static inline void get_page(struct page *page) { atomic_inc(&compound_head(page)->_refcount); }
static inline void put_page(struct page *page) {
  page = compound_head(page);
  if (put_page_testzero(page)) __put_page(page);
}

#include "nolvo/page-flags.h"
