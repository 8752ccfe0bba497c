// Allocation flags and the page allocator's entry points.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/types.h"

struct page;

typedef unsigned int gfp_t;

// Zone modifiers (the low four bits).
#define GFP_DMA 0x1u
#define __GFP_DMA GFP_DMA
#define __GFP_HIGHMEM 0x2u
#define GFP_DMA32 0x4u
#define __GFP_DMA32 GFP_DMA32
#define __GFP_MOVABLE 0x8u
#define GFP_ZONEMASK 0xfu
// Mobility and placement.
#define __GFP_RECLAIMABLE 0x10u
#define __GFP_HIGH 0x20u
#define __GFP_IO 0x40u
#define __GFP_FS 0x80u
#ifndef __GFP_ZERO
#define __GFP_ZERO 0x100u
#endif
#define __GFP_ATOMIC 0x200u
#define __GFP_DIRECT_RECLAIM 0x400u
#define __GFP_KSWAPD_RECLAIM 0x800u
#define __GFP_WRITE 0x1000u
#define __GFP_NOWARN 0x2000u
#define __GFP_RETRY_MAYFAIL 0x4000u
#define __GFP_NOFAIL 0x8000u
#define __GFP_NORETRY 0x10000u
#define __GFP_MEMALLOC 0x20000u
#define __GFP_COMP 0x40000u
#define __GFP_NOMEMALLOC 0x80000u
#define __GFP_HARDWALL 0x100000u
#define __GFP_THISNODE 0x200000u
#define __GFP_ACCOUNT 0x400000u
#define __GFP_BITS_MASK 0x7fffffu

#define __GFP_RECLAIM (__GFP_DIRECT_RECLAIM | __GFP_KSWAPD_RECLAIM)
#define GFP_MOVABLE_MASK (__GFP_RECLAIMABLE | __GFP_MOVABLE)
#define GFP_MOVABLE_SHIFT 3

// Combinations.
#ifndef GFP_ATOMIC
#define GFP_ATOMIC 0x0a20u
#endif
#ifndef GFP_KERNEL
#define GFP_KERNEL 0x0cc0u
#endif
#ifndef GFP_NOWAIT
#define GFP_NOWAIT 0x0800u
#endif
#define GFP_KERNEL_ACCOUNT (GFP_KERNEL | __GFP_ACCOUNT)
#define GFP_NOIO __GFP_RECLAIM
#define GFP_NOFS (__GFP_RECLAIM | __GFP_IO)
#define GFP_USER (__GFP_RECLAIM | __GFP_IO | __GFP_FS | __GFP_HARDWALL)
#define GFP_HIGHUSER (GFP_USER | __GFP_HIGHMEM)
#define GFP_HIGHUSER_MOVABLE (GFP_HIGHUSER | __GFP_MOVABLE)
#define GFP_TRANSHUGE_LIGHT \
  ((GFP_HIGHUSER_MOVABLE | __GFP_COMP | __GFP_NOMEMALLOC | __GFP_NOWARN) & ~__GFP_RECLAIM)
#define GFP_TRANSHUGE (GFP_TRANSHUGE_LIGHT | __GFP_DIRECT_RECLAIM)
static_assert(GFP_KERNEL == 0xcc0 && GFP_ATOMIC == 0xa20 && GFP_NOWAIT == 0x800);
static_assert(GFP_NOFS == 0xc40 && GFP_NOIO == 0xc00 && GFP_USER == 0x100cc0);
static_assert(GFP_HIGHUSER == 0x100cc2 && GFP_HIGHUSER_MOVABLE == 0x100cca);
static_assert(GFP_KERNEL_ACCOUNT == 0x400cc0);
static_assert(GFP_TRANSHUGE_LIGHT == 0x1c20ca && GFP_TRANSHUGE == 0x1c24ca);

// Every request is ANDed with this mask first.  Until start-up can
// schedule it lacks the reclaim, I/O and filesystem bits (0x7ff33f); the
// first task opens it to all 23 bits.
extern gfp_t alloc_flag_mask;

// The request's flags narrowed by the current task's no-I/O and
// no-filesystem scopes.
gfp_t current_gfp_context(gfp_t flags);

// Zeroing of allocated and freed pages ("init_on_alloc", "init_on_free").
extern bool init_on_alloc;
extern bool init_on_free;

static inline bool gfpflags_allow_blocking(gfp_t flags) { return flags & __GFP_DIRECT_RECLAIM; }

// The highest zone a request may use (zone from flags).
int gfp_zone(gfp_t flags);
// The migrate type of a request ("Unmovable" while mobility grouping is off).
int gfp_migratetype(gfp_t flags);

// ---- entry points ----------------------------------------------------------

#define MAX_ORDER 11

// The single entry point: a block of 2^order frames or null.  Callers that
// name no node pass node 0 and no mask.
struct page *__alloc_pages_nodemask(gfp_t flags, unsigned int order, int preferred_nid,
                                    const unsigned long *nodemask);
static inline struct page *alloc_pages(gfp_t flags, unsigned int order) {
  return __alloc_pages_nodemask(flags, order, 0, nullptr);
}
static inline struct page *alloc_page(gfp_t flags) { return alloc_pages(flags, 0); }

// Drops one reference; the last one frees the block.
void __free_pages(struct page *page, unsigned int order);
#define __free_page(page) __free_pages((page), 0)

// Low-memory addresses instead of page records.
unsigned long __get_free_pages(gfp_t flags, unsigned int order);
#define __get_free_page(flags) __get_free_pages((flags), 0)
unsigned long get_zeroed_page(gfp_t flags);
void free_pages(unsigned long addr, unsigned int order);
#define free_page(addr) free_pages((addr), 0)

// Exactly size bytes rounded up to pages, the rest of the block given back.
void *alloc_pages_exact(size_t size, gfp_t flags);
void free_pages_exact(void *addr, size_t size);

// Frees a block whose reference count already reached zero.
void free_block_any(struct page *page, unsigned int order);
void free_single_page(struct page *page);
struct list_head;
void pages_free_list_to_cpu_cache(struct list_head *list);

struct zone;
void drain_all_cpu_pages(struct zone *zone);
void drain_local_cpu_pages(struct zone *zone);

void free_contig_range(unsigned long pfn, unsigned int nr_pages);

// Whether a request may ignore the watermarks.
bool alloc_may_use_emergency_reserves(gfp_t flags);

// The rate-limited allocation-failure report.
void warn_alloc(gfp_t flags, const unsigned long *nodemask, const char *fmt, ...) __printf(3, 4);

// ---- page fragments ----------------------------------------------------------

// A caller-owned cache that carves small pieces out of one block.
struct frag_cache {
  void *frag_base;          // start of the current block
  u16 frag_offset;          // end of the free space, counting down
  u16 frag_size;            // block size: 32768 or 4096
  unsigned int frag_bias;   // references still owned by the cache
  bool frag_from_reserve;   // the block came from the emergency reserve
};

void *page_frag_alloc(struct frag_cache *nc, unsigned int size, gfp_t flags);
void page_frag_free(void *addr);
void __page_frag_cache_drain(struct page *page, unsigned int count);
