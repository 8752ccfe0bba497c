// Page flags and page types.
//
// Bits 0-22 of a page record's `flags` word are the page flags; bits 23-29
// stay zero; bits 30-31 hold the index of the zone the frame belongs to.
// Freeing a page clears the flag bits and keeps the zone bits.
//
// A page that user page tables never map may carry a type in its
// `_mapcount` word instead of a map count: the word starts at -1, a type
// is set by clearing its bit and cleared by setting it again.
#pragma once

#include "nolvo/bitops.h"
#include "nolvo/mm_types.h"

enum pageflags : unsigned int {
  PG_locked = 0,
  PG_referenced = 1,
  PG_uptodate = 2,
  PG_dirty = 3,
  PG_lru = 4,
  PG_active = 5,
  PG_workingset = 6,
  PG_waiters = 7,
  PG_error = 8,
  PG_slab = 9,
  PG_owner_priv_1 = 10,
  PG_arch_1 = 11,
  PG_reserved = 12,
  PG_private = 13,
  PG_private_2 = 14,
  PG_writeback = 15,
  PG_head = 16,
  PG_mappedtodisk = 17,
  PG_reclaim = 18,
  PG_swapbacked = 19,
  PG_unevictable = 20,
  PG_mlocked = 21,
  PG_uncached = 22,
  NR_PAGEFLAGS = 23,

  PG_swapcache = PG_owner_priv_1,  // meaning when "swapbacked" is set too
};

constexpr unsigned long PAGE_FLAGS_MASK = (1UL << NR_PAGEFLAGS) - 1;
static_assert(PG_head_mask == 1UL << PG_head);

// Flags that must be clear when a page is freed: "locked", "lru", "active",
// "slab", "reserved", "private", "private_2", "writeback", "unevictable",
// "mlocked".
constexpr unsigned long PAGE_FLAGS_CHECK_AT_FREE =
    1UL << PG_locked | 1UL << PG_lru | 1UL << PG_active | 1UL << PG_slab | 1UL << PG_reserved |
    1UL << PG_private | 1UL << PG_private_2 | 1UL << PG_writeback | 1UL << PG_unevictable |
    1UL << PG_mlocked;
static_assert(PAGE_FLAGS_CHECK_AT_FREE == 0x30F231);
// Flags that must be clear when a free page is handed out: all of them.
constexpr unsigned long PAGE_FLAGS_CHECK_AT_PREP = PAGE_FLAGS_MASK;
static_assert(PAGE_FLAGS_CHECK_AT_PREP == 0x7FFFFF);

static inline bool page_flag_test(const struct page *page, unsigned int bit) {
  return (page->flags >> bit) & 1;
}
// Every flag update is one read-modify-write instruction on the word.
// Interrupt handlers change flags of pages that process context is working
// on at the same time (a write completion ends "writeback" and clears
// "reclaim", a read completion sets "uptodate" or "error" and unlocks), so a
// plain C update, which the compiler may split into a load, the change and a
// later store, could write back a bit that such a handler changed meanwhile:
// a "writeback" bit brought back that way has no I/O left to end it.
static inline void page_flag_set(struct page *page, unsigned int bit) { set_bit(bit, &page->flags); }
static inline void page_flag_clear(struct page *page, unsigned int bit) { clear_bit(bit, &page->flags); }

// PageX / SetPageX / ClearPageX for the flags the allocator and its users
// test.  One processor, so the single-instruction updates above are atomic
// against interrupts without a bus lock; the forms with two underscores,
// meant for pages nobody else can see yet, are the same updates.
#define PAGEFLAG(uname, bit)                                                          \
  static inline bool Page##uname(const struct page *page) { return page_flag_test(page, bit); } \
  static inline void SetPage##uname(struct page *page) { page_flag_set(page, bit); }          \
  static inline void ClearPage##uname(struct page *page) { page_flag_clear(page, bit); }      \
  static inline void __SetPage##uname(struct page *page) { page_flag_set(page, bit); }        \
  static inline void __ClearPage##uname(struct page *page) { page_flag_clear(page, bit); }

PAGEFLAG(Locked, PG_locked)
PAGEFLAG(Referenced, PG_referenced)
PAGEFLAG(Uptodate, PG_uptodate)
PAGEFLAG(Dirty, PG_dirty)
PAGEFLAG(LRU, PG_lru)
PAGEFLAG(Active, PG_active)
PAGEFLAG(Workingset, PG_workingset)
PAGEFLAG(Error, PG_error)
PAGEFLAG(Slab, PG_slab)
PAGEFLAG(Reserved, PG_reserved)
PAGEFLAG(Private, PG_private)
PAGEFLAG(Private2, PG_private_2)
PAGEFLAG(Writeback, PG_writeback)
PAGEFLAG(Head, PG_head)
PAGEFLAG(MappedToDisk, PG_mappedtodisk)
PAGEFLAG(Reclaim, PG_reclaim)
PAGEFLAG(SwapBacked, PG_swapbacked)
PAGEFLAG(Unevictable, PG_unevictable)
PAGEFLAG(Mlocked, PG_mlocked)
PAGEFLAG(Uncached, PG_uncached)
#undef PAGEFLAG

// A slab page allocated from the emergency reserve carries "active".
static inline bool PageSlabPfmemalloc(const struct page *page) {
  return PageSlab(page) && PageActive(page);
}

// Tail pages hold the head's address plus 1 in `compound_head`.
static inline bool PageTail(const struct page *page) { return page->compound_head & 1; }
static inline bool PageCompound(const struct page *page) { return PageHead(page) || PageTail(page); }

// ---- page types ----------------------------------------------------------

#define PAGE_TYPE_BASE 0xf0000000u
#define PG_buddy 0x00000080u
#define PG_offline 0x00000100u
#define PG_kmemcg 0x00000200u
#define PG_table 0x00000400u
// The `_mapcount` word of a free buddy block head.
#define PAGE_BUDDY_MAPCOUNT_VALUE (-129)
static_assert((int)~PG_buddy == PAGE_BUDDY_MAPCOUNT_VALUE);

static inline bool page_has_type_bit(const struct page *page, unsigned int type) {
  return ((unsigned int)atomic_read(&page->_mapcount) & (PAGE_TYPE_BASE | type)) == PAGE_TYPE_BASE;
}
static inline void page_type_set(struct page *page, unsigned int type) {
  page->_mapcount.counter &= ~(int)type;
}
static inline void page_type_clear(struct page *page, unsigned int type) {
  page->_mapcount.counter |= (int)type;
}

#define PAGE_TYPE_OPS(uname, type)                                                              \
  static inline bool Page##uname(const struct page *page) { return page_has_type_bit(page, type); } \
  static inline void __SetPage##uname(struct page *page) { page_type_set(page, type); }           \
  static inline void __ClearPage##uname(struct page *page) { page_type_clear(page, type); }

PAGE_TYPE_OPS(Buddy, PG_buddy)
PAGE_TYPE_OPS(Offline, PG_offline)
PAGE_TYPE_OPS(Kmemcg, PG_kmemcg)
PAGE_TYPE_OPS(Table, PG_table)
#undef PAGE_TYPE_OPS

// A page whose word is -1 is neither mapped nor typed; a typed page is not
// mapped either.
static inline bool page_mapcount_is_typed(const struct page *page) {
  return ((unsigned int)atomic_read(&page->_mapcount) & PAGE_TYPE_BASE) == PAGE_TYPE_BASE &&
         atomic_read(&page->_mapcount) != -1;
}
static inline void page_mapcount_reset(struct page *page) { atomic_set(&page->_mapcount, -1); }

// ---- special `mapping` tags ------------------------------------------------

#define PAGE_MAPPING_ANON 0x1UL
#define PAGE_MAPPING_MOVABLE 0x2UL
#define PAGE_MAPPING_FLAGS (PAGE_MAPPING_ANON | PAGE_MAPPING_MOVABLE)
// `mapping` of a tail page (other than the first tail).
#define TAIL_MAPPING ((struct address_space *)0x400)

static inline bool PageAnon(const struct page *page) {
  return (unsigned long)compound_head((struct page *)page)->mapping & PAGE_MAPPING_ANON;
}
// Movable but not on an LRU list: the mapping carries only the movable tag.
static inline bool __PageMovable(const struct page *page) {
  return ((unsigned long)page->mapping & PAGE_MAPPING_FLAGS) == PAGE_MAPPING_MOVABLE;
}

// The emergency-reserve marker an allocation leaves in `index`.
static inline bool page_is_pfmemalloc(const struct page *page) { return page->index == -1UL; }
