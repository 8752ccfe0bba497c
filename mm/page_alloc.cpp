// The page allocator: zones and their buddy free lists, the allocation
// flags and the zone and migrate type they select, the watermark tests, the
// per-CPU lists of single free pages, the fast and slow allocation paths,
// the free paths with their sanity checks, and the small front ends.
//
// One processor without preemption: holding a zone's lock means having
// interrupts disabled, and every free-list operation runs so.
#include "nolvo/kernel.h"
#include "nolvo/bitops.h"
#include "nolvo/bug.h"
#include "nolvo/compaction.h"
#include "nolvo/workqueue.h"
#include "nolvo/dump_stack.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/kstrtox.h"
#include "nolvo/mm.h"
#include "nolvo/memcontrol.h"
#include "nolvo/oops.h"
#include "nolvo/panic.h"
#include "nolvo/ratelimit.h"
#include "nolvo/sched.h"
#include "nolvo/spinlock.h"
#include "nolvo/oom.h"
#include "nolvo/vmscan.h"
#include "nolvo/vmstat.h"
#include "nolvo/x86/fixmap.h"
#include "internal.h"

// ---- globals -------------------------------------------------------------------

struct pglist_data contig_page_data;
struct page *mem_map;
unsigned long max_mapnr;
atomic_long_t _totalram_pages;
atomic_long_t _totalhigh_pages;
// Once set, gfp_migratetype makes each request unmovable, pageblock_set_type stores unmovable for
// the types that have a per-CPU list, and can_steal_fallback stops holding small movable requests
// back.
bool mobility_grouping_off;
// Odd while build_zone_list rewrites the zone list and even once it is complete, so a reader that
// compares the value before and after its walk can tell that the list changed under it.
unsigned int zonelist_update_seq;

// Every request is ANDed with this first; start-up opens it to all 23 bits
// once it can schedule.  The start-up code knows it by its older name.
gfp_t alloc_flag_mask = 0x7ff33f;
// Both names refer to the same storage: a store through one is seen through the other.
extern gfp_t gfp_allowed_mask __attribute__((alias("alloc_flag_mask")));
// The I/O, filesystem and reclaim bits together are 0xcc0, and 0x7fffff without them is 0x7ff33f.
// If one of these flags is renumbered, the build stops here instead of early requests being let
// into reclaim.
static_assert((0x7fffffu & ~(__GFP_IO | __GFP_FS | __GFP_RECLAIM)) == 0x7ff33f);

bool init_on_alloc;
// While this is set, free_pages_prepare zeroes the pages it passes and prep_new_page skips its own
// zeroing, even for __GFP_ZERO. The flag therefore has to be settled before the first page reaches
// a free list.
bool init_on_free;

// "init_on_alloc=" and "init_on_free=": zero pages when handed out or freed.
static int __init early_init_on_alloc(char *buf) {
  bool v;
  // A null value is refused before kstrtobool could read it, and a value that does not parse
  // leaves the flag as it was.
  if (!buf) return -EINVAL;
  int ret = kstrtobool(buf, &v);
  if (!ret) init_on_alloc = v;
  return ret;
}
early_param("init_on_alloc", early_init_on_alloc);

static int __init early_init_on_free(char *buf) {
  bool v;
  if (!buf) return -EINVAL;
  int ret = kstrtobool(buf, &v);
  if (!ret) init_on_free = v;
  return ret;
}
early_param("init_on_free", early_init_on_free);

// Divisor of a zone's managed pages that gives the high mark of its per-CPU lists; 0 leaves the
// sizing to zone_batchsize.
int percpu_pagelist_fraction;

// The one per-CPU set every zone uses until it is given its own.
struct per_cpu_pages boot_pageset;

// Counts printed reports only; a suppressed one changes just bad_page_last_reason.
unsigned long bad_page_reports;
const char *bad_page_last_reason;

// Fallback order between migrate types when the wanted type has no block.
static constexpr int fallbacks[MIGRATE_TYPES][2] = {
    {MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE},    // Unmovable
    {MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE},  // Movable
    {MIGRATE_UNMOVABLE, MIGRATE_MOVABLE},      // Reclaimable
    {MIGRATE_TYPES, MIGRATE_TYPES},            // HighAtomic: none
};

// ---- pageblock flag bitmap -------------------------------------------------------

namespace {

// Bit index of a frame's 4-bit group: blocks counted from the zone start
// rounded down to a whole pageblock.
inline unsigned long pfn_to_bitidx(const struct zone *zone, unsigned long pfn) {
  // With pageblocks of 1024 frames and a zone starting at frame 5000, the base is 4096. Frame 6200
  // is then 2104 frames in, in block 2, and its group starts at bit 8. Without the rounding,
  // blocks counted from an unaligned zone start would not match the real pageblock borders.
  pfn -= zone->start_pfn & ~(pageblock_nr_pages - 1);
  return (pfn >> pageblock_order) * NR_PAGEBLOCK_BITS;
}

} // namespace

// The mask applies after the shift, so it counts from bit 0 of the group. A zone that has no
// bitmap yet reads as 0 for all its blocks.
unsigned long pageblock_flags_get(const struct page *page, unsigned long pfn, unsigned long mask) {
  const struct zone *zone = page_zone(page);
  if (unlikely(!zone->pageblock_bits)) return 0;
  unsigned long bitidx = pfn_to_bitidx(zone, pfn);
  // Word index and shift both count in 32 bits, the size of an unsigned long here: the group at
  // bit 44 is in word 1 at shift 12. As 32 is a multiple of the group size, a group does not
  // straddle two words.
  unsigned long word = READ_ONCE(zone->pageblock_bits[bitidx / 32]);
  return (word >> (bitidx % 32)) & mask;
}

// Flags and mask are passed unshifted, and only the bits named in the mask change. Without a
// bitmap the call does nothing.
void pageblock_flags_set(struct page *page, unsigned long flags, unsigned long pfn,
                         unsigned long mask) {
  struct zone *zone = page_zone(page);
  if (unlikely(!zone->pageblock_bits)) return;
  unsigned long bitidx = pfn_to_bitidx(zone, pfn);
  unsigned long *word_p = &zone->pageblock_bits[bitidx / 32];
  unsigned int shift = bitidx % 32;
  mask <<= shift;
  flags <<= shift;
  // Other blocks of the same word may be written meanwhile: keep their bits.
  unsigned long word = READ_ONCE(*word_p);
  for (;;) {
    // cmpxchg returns the value it found. If that is the expected one the store took place;
    // otherwise the new word is computed again from the found value, so a concurrent change to a
    // neighbouring group survives.
    unsigned long old = cmpxchg(word_p, word, (word & ~mask) | (flags & mask));
    if (old == word) break;
    word = old;
  }
}

void pageblock_set_type(struct page *page, int migratetype) {
  // The high-atomic type lies above the per-CPU types and passes through unchanged, so the reserve
  // still works with grouping off.
  if (unlikely(mobility_grouping_off && migratetype < MIGRATE_PCPTYPES))
    migratetype = MIGRATE_UNMOVABLE;
  pageblock_flags_set(page, (unsigned long)migratetype, page_to_pfn(page), PB_migratetype_mask);
}

// ---- the buddy lists --------------------------------------------------------------

namespace {

// The order is written before the flag because private_data holds an order only while the buddy
// flag is set; page_is_buddy tests the flag first for the same reason.
inline void set_buddy_order(struct page *page, unsigned int order) {
  page->private_data = order;
  __SetPageBuddy(page);
}
inline unsigned int buddy_order(const struct page *page) { return page->private_data; }

// The buddy of a block can be merged with it: a free block head of the same
// order in the same zone.
inline bool page_is_buddy(const struct page *page, const struct page *buddy, unsigned int order) {
  if (!PageBuddy(buddy) || buddy_order(buddy) != order) return false;
  // Frame numbers run on from one zone into the next, so a buddy found by arithmetic can lie in
  // the neighbouring zone. Merging with it would put frames of one zone on the lists of the other.
  return page_zonenum(page) == page_zonenum(buddy);
}

inline struct page *first_free_page(struct free_area *area, int migratetype) {
  return list_first_entry_or_null(&area->free_list[migratetype], struct page, lru);
}

// Only the list and its block count are handled here. The caller marks the page with
// set_buddy_order and keeps the zone's free page count. A block put at the head is the next one
// first_free_page returns, one at the tail the last.
inline void add_to_free_list(struct page *page, struct zone *zone, unsigned int order,
                             int migratetype, bool tail) {
  struct free_area *area = &zone->free_area[order];
  if (tail) list_add_tail(&page->lru, &area->free_list[migratetype]);
  else list_add(&page->lru, &area->free_list[migratetype]);
  area->free_blocks++;
}

// Moves a free block to the tail of another type's list of its order.
inline void move_to_free_list(struct page *page, struct zone *zone, unsigned int order,
                              int migratetype) {
  // free_blocks counts the blocks of an order over all types, so a move between types leaves it
  // alone.
  list_move_tail(&page->lru, &zone->free_area[order].free_list[migratetype]);
}

// This wipes the stored order, so a caller that still needs it must read it beforehand. The zone's
// free page count is left to the caller.
inline void del_page_from_free_list(struct page *page, struct zone *zone, unsigned int order) {
  list_del(&page->lru);
  __ClearPageBuddy(page);
  page->private_data = 0;
  zone->free_area[order].free_blocks--;
}

// The next larger merge looks likely: the block one order up that would
// contain this one has a buddy that is a free block head of that order.
bool buddy_merge_likely(unsigned long pfn, struct page *page, unsigned int order) {
  // The block one order up would already have the largest order, MAX_ORDER - 1, and could not
  // merge any further.
  if (order >= MAX_ORDER - 2) return false;
  // For frame 12 at order 2, the containing order-3 block starts at 12 & ~4 = 8 and its buddy at 8
  // ^ 8 = 0. If a free order-3 block heads at 0, freeing frames 8 to 11 would complete an order-4
  // block, so free_one_block queues frame 12 at the tail to leave it unused longer.
  unsigned long combined_pfn = pfn & ~(1UL << order);
  struct page *higher_page = page + (combined_pfn - pfn);
  unsigned long higher_buddy_pfn = combined_pfn ^ (1UL << (order + 1));
  struct page *higher_buddy = higher_page + (higher_buddy_pfn - combined_pfn);
  return page_is_buddy(higher_page, higher_buddy, order + 1);
}

// Splits a block of order `high` taken for a request of order `low`: the
// upper halves go back to the lists as free blocks of falling order.
void expand(struct zone *zone, struct page *page, unsigned int low, unsigned int high,
            int migratetype) {
  // Taking an order-3 block for one page gives back pages 4 to 7 as order 2, pages 2 and 3 as
  // order 1 and page 1 as order 0; page 0 stays with the caller. The free page count is not
  // touched here, as the caller subtracts only the order it asked for.
  unsigned long size = 1UL << high;
  while (high > low) {
    high--;
    size >>= 1;
    add_to_free_list(&page[size], zone, high, migratetype, false);
    set_buddy_order(&page[size], high);
  }
}

} // namespace

// Needs interrupts off and a block that is on no list. The merged block goes to the list of the
// given type, whatever lists its buddies came from. The loop ends when the buddy is not free at
// the same order, or at the largest order.
void free_one_block(struct page *page, unsigned long pfn, struct zone *zone, unsigned int order,
                    int migratetype, unsigned int fpi_flags) {
  __mod_zone_freepage_state(zone, 1L << order, migratetype);
  for (;;) {
    // A direct compaction of this zone waiting for a block of this order takes it.
    if (unlikely(compaction_capture_block(zone, page, order, migratetype))) {
      // The captured block reaches no list, so its pages leave the free count again. If it grew by
      // merging, the larger order also takes out the buddies, which were counted when they were
      // freed.
      __mod_zone_freepage_state(zone, -(1L << order), migratetype);
      return;
    }
    if (order >= MAX_ORDER - 1) break;
    // Buddies differ in one frame bit, and the lower of the two starts the merged block. Frame 12
    // at order 2 has buddy 12 ^ 4 = 8; 12 & 8 = 8 starts the order-3 block, whose own buddy is
    // then frame 0.
    unsigned long buddy_pfn = pfn ^ (1UL << order);
    struct page *buddy = page + (buddy_pfn - pfn);
    if (!page_is_buddy(page, buddy, order)) break;
    del_page_from_free_list(buddy, zone, order);
    unsigned long combined_pfn = buddy_pfn & pfn;
    page = page + (combined_pfn - pfn);
    pfn = combined_pfn;
    order++;
  }
  set_buddy_order(page, order);
  bool to_tail;
  if (fpi_flags & FPI_TO_TAIL) to_tail = true;
  else to_tail = buddy_merge_likely(pfn, page, order);
  add_to_free_list(page, zone, order, migratetype, to_tail);
}

// Searches upward from the wanted order and splits the first block found on the lists of this one
// type; null means that none is large enough. The caller has to lower the free page count, and
// rmqueue does so with the type left in page->index.
struct page *take_smallest(struct zone *zone, unsigned int order, int migratetype) {
  for (unsigned int o = order; o < MAX_ORDER; o++) {
    struct free_area *area = &zone->free_area[o];
    struct page *page = first_free_page(area, migratetype);
    if (!page) continue;
    del_page_from_free_list(page, zone, o);
    expand(zone, page, order, o, migratetype);
    page->index = (unsigned long)migratetype;
    return page;
  }
  return nullptr;
}

// Returns the number of free pages moved to the lists of the new type. The pageblock's own type
// stays as it is, so callers set it themselves. Needs interrupts off; the free page count does not
// change.
unsigned long move_free_pages_block(struct zone *zone, struct page *page, int migratetype,
                                    int *num_movable) {
  if (num_movable) *num_movable = 0;
  unsigned long start_pfn = ALIGN_DOWN(page_to_pfn(page), pageblock_nr_pages);
  unsigned long end_pfn = start_pfn + pageblock_nr_pages - 1;
  // A pageblock that starts before the zone is walked from the page itself;
  // one that ends beyond it is walked to the zone's last frame, so that a
  // block reserved there can be given back.
  struct page *start_page = zone_spans_pfn(zone, start_pfn) ? pfn_to_page(start_pfn) : page;
  if (!zone_spans_pfn(zone, end_pfn)) end_pfn = zone_end_pfn(zone) - 1;
  struct page *end_page = pfn_to_page(end_pfn);

  unsigned long pages_moved = 0;
  for (struct page *p = start_page; p <= end_page;) {
    if (!PageBuddy(p)) {
      // Only pages in use get this far. Each page of a compound page is counted, and the LRU flag
      // is looked up on the head.
      if (num_movable && (PageLRU(compound_head(p)) || __PageMovable(p))) (*num_movable)++;
      p++;
      continue;
    }
    unsigned int order = buddy_order(p);
    move_to_free_list(p, zone, order, migratetype);
    // The step must cover the whole free block: its inner pages carry no buddy flag and would be
    // taken for pages in use.
    p += 1UL << order;
    pages_moved += 1UL << order;
  }
  return pages_moved;
}

namespace {

inline bool can_steal_fallback(unsigned int order, int start_mt) {
  // The order passed by take_with_fallback is that of the block found, not of the request. With
  // pageblock_order 10 a movable request qualifies from order 5 up. Unmovable and reclaimable
  // requests qualify at each order, since it is better to convert one pageblock than to scatter
  // such pages over many.
  return order >= pageblock_order / 2 || start_mt == MIGRATE_RECLAIMABLE ||
         start_mt == MIGRATE_UNMOVABLE || mobility_grouping_off;
}

// After a steal: raise the zone's watermark boost (fragmentation event).
bool boost_watermark(struct zone *zone) {
  if (!watermark_boost_factor) return false;
  // In a zone of fewer than four pageblocks, a boost of a whole pageblock would hold back too
  // large a share of the memory.
  if (zone_managed_pages(zone) < pageblock_nr_pages * 4) return false;
  unsigned long high = zone->watermark[WMARK_HIGH];
  // The factor counts in units of 1/10000, and the product is formed in 64 bits because it can
  // exceed 32. A high mark of 2000 pages and a factor of 15000 allow a boost of 3000 pages; with
  // pageblocks of 1024 pages, successive steals raise it to 1024, 2048 and then 3000.
  unsigned long max_boost = (unsigned long)((u64)high * (u64)watermark_boost_factor / 10000);
  if (!max_boost) return false;
  max_boost = max(pageblock_nr_pages, max_boost);
  zone->wmark_boost = min(zone->wmark_boost + pageblock_nr_pages, max_boost);
  return true;
}

void change_pageblock_range(struct page *page, unsigned int order, int migratetype) {
  // The order must be at least pageblock_order, or the shift count would wrap; at exactly
  // pageblock_order one block is changed.
  unsigned long nr = 1UL << (order - pageblock_order);
  while (nr--) {
    pageblock_set_type(page, migratetype);
    page += pageblock_nr_pages;
  }
}

// Takes over (part of) another type's block for the start type.
void steal_suitable_fallback(struct zone *zone, struct page *page, unsigned int alloc_flags,
                             int start_type, bool whole_block) {
  unsigned int current_order = buddy_order(page);
  int old_block_type = get_pageblock_migratetype(page);
  // A block's free list and its pageblock's type can differ. A reserved pageblock keeps its type
  // here, so that reserved_highatomic still matches when the reserve is given back.
  if (old_block_type == MIGRATE_HIGHATOMIC) goto single_page;
  if (current_order >= pageblock_order) {
    // The free block covers whole pageblocks, so no used pages need weighing before the type is
    // changed.
    change_pageblock_range(page, current_order, start_type);
    goto single_page;
  }
  // The boost is raised even if this request may not wake the reclaim thread. The zone flag only
  // leaves a note for rmqueue, which does the waking once interrupts are restored.
  if (boost_watermark(zone) && (alloc_flags & alloc_kswapd))
    set_bit(ZONE_BOOSTED_WATERMARK, &zone->zone_flags);
  if (!whole_block) goto single_page;
  {
    int movable_pages;
    unsigned long free_pages = move_free_pages_block(zone, page, start_type, &movable_pages);
    if (!free_pages) goto single_page;
    // Pages in use that suit the new type count in favour of taking the pageblock. Suppose an
    // unmovable request meets a movable block of 1024 pages with 300 free and 500 movable: the
    // other 224 count as alike, 300 + 224 = 524 reaches half the block, 512, and the block changes
    // type.
    unsigned long alike_pages;
    if (start_type == MIGRATE_MOVABLE) alike_pages = (unsigned long)movable_pages;
    else if (old_block_type == MIGRATE_MOVABLE)
      alike_pages = pageblock_nr_pages - (free_pages + (unsigned long)movable_pages);
    else alike_pages = 0;
    if (free_pages + alike_pages >= (1UL << (pageblock_order - 1)) || mobility_grouping_off)
      pageblock_set_type(page, start_type);
    // The page itself was moved along with the other free pages of its block, so the single move
    // below is not needed.
    return;
  }
single_page:
  move_to_free_list(page, zone, current_order, start_type);
}

} // namespace

// Returns the first fallback type with a block of exactly this order, or -1. can_steal tells
// whether the caller may take over the whole pageblock; with only_stealable set, a type that may
// not be taken over does not count.
int find_fallback_type(struct free_area *area, unsigned int order, int migratetype,
                       bool only_stealable, bool *can_steal) {
  *can_steal = false;
  // The count covers all types, so a nonzero value can still end in -1, for example when only
  // high-atomic blocks are left.
  if (area->free_blocks == 0) return -1;
  for (int i = 0; i < 2; i++) {
    int fallback_mt = fallbacks[migratetype][i];
    if (fallback_mt == MIGRATE_TYPES) break;
    if (list_empty(&area->free_list[fallback_mt])) continue;
    if (can_steal_fallback(order, migratetype)) *can_steal = true;
    if (!only_stealable || *can_steal) return fallback_mt;
  }
  return -1;
}

// Starts at the largest order, so that one steal brings over as many pages as possible and later
// requests seldom need another. True means only that free pages now sit on the start type's lists;
// nothing is handed out, and __rmqueue searches again.
bool take_with_fallback(struct zone *zone, int order, int start_migratetype,
                        unsigned int alloc_flags) {
  int current_order;
  int fallback_mt = -1;
  bool can_steal = false;
  // The signed counter matters: for an order-0 request the loop ends at -1, which an unsigned
  // counter would wrap past.
  for (current_order = MAX_ORDER - 1; current_order >= order; current_order--) {
    fallback_mt = find_fallback_type(&zone->free_area[current_order], current_order,
                                     start_migratetype, false, &can_steal);
    if (fallback_mt == -1) continue;
    // A movable request would split a large unmovable block for nothing:
    // take the smallest block instead.
    if (!can_steal && start_migratetype == MIGRATE_MOVABLE && current_order > order) {
      for (current_order = order; current_order < MAX_ORDER; current_order++) {
        fallback_mt = find_fallback_type(&zone->free_area[current_order], current_order,
                                         start_migratetype, false, &can_steal);
        if (fallback_mt != -1) break;
      }
      if (current_order == MAX_ORDER) return false;
    }
    struct page *page = first_free_page(&zone->free_area[current_order], fallback_mt);
    steal_suitable_fallback(zone, page, alloc_flags, start_migratetype, can_steal);
    return true;
  }
  return false;
}

// Takes a free block off its list for the caller and returns its size in pages, or 0 with nothing
// changed when the zone is too short of memory. The block must be a free head, and interrupts must
// be off.
unsigned long free_block_isolate(struct page *page, unsigned int order) {
  struct zone *zone = page_zone(page);
  int mt = get_pageblock_migratetype(page);
  // The block's size is added to the minimum because the zone must still be above that mark once
  // the block is gone.
  unsigned long watermark = zone->watermark[WMARK_MIN] + (1UL << order);
  if (!zone_watermark_ok(zone, 0, watermark, 0, 0)) return 0;
  __mod_zone_freepage_state(zone, -(1L << order), mt);
  del_page_from_free_list(page, zone, order);
  // A block of (nearly) a whole pageblock becomes movable.
  if (order >= pageblock_order - 1) {
    struct page *endpage = page + (1UL << order) - 1;
    for (; page < endpage; page += pageblock_nr_pages) {
      int block_mt = get_pageblock_migratetype(page);
      // A high-atomic pageblock fails this test and keeps its type, since its pages are still
      // counted in reserved_highatomic.
      if (block_mt < MIGRATE_PCPTYPES) pageblock_set_type(page, MIGRATE_MOVABLE);
    }
  }
  return 1UL << order;
}

struct page *pageblock_first_page_in_zone(unsigned long start_pfn, unsigned long end_pfn,
                                          struct zone *zone) {
  // The end is exclusive, so the last frame of the block is one below it. Only the two outer
  // frames are looked up; null means that one of them is invalid or belongs to another zone.
  end_pfn--;
  if (!pfn_valid(start_pfn) || !pfn_valid(end_pfn)) return nullptr;
  struct page *start_page = pfn_to_page(start_pfn);
  if (page_zone(start_page) != zone) return nullptr;
  if (page_zone(pfn_to_page(end_pfn)) != zone) return nullptr;
  return start_page;
}

void zone_mark_contiguous(struct zone *zone) {
  unsigned long block_start_pfn = zone->start_pfn;
  // The added 1 makes an aligned start yield a full block. With pageblocks of 1024 frames, a zone
  // starting at 4096 ends its first block at 5120, and so does one starting at 5000.
  unsigned long block_end_pfn = ALIGN_UP(block_start_pfn + 1, pageblock_nr_pages);
  for (; block_start_pfn < zone_end_pfn(zone);
       block_start_pfn = block_end_pfn, block_end_pfn += pageblock_nr_pages) {
    block_end_pfn = min(block_end_pfn, zone_end_pfn(zone));
    if (!pageblock_first_page_in_zone(block_start_pfn, block_end_pfn, zone)) return;
    _cond_resched();
  }
  // Reached only after each block passed; an early return leaves the field as it was.
  zone->contiguous = 1;
}

// Zones are entered from the highest index down, so a request meets its highest permitted zone
// first and falls back to lower ones. Zones without pages are left out, and the entry with a null
// zone ends the list for its walkers.
void build_zone_list(struct pglist_data *pgdat) {
  WRITE_ONCE(zonelist_update_seq, zonelist_update_seq + 1);
  // Keeps the compiler from moving writes to the list ahead of the counter step that makes it odd.
  barrier();
  struct zoneref *zr = pgdat->node_zone_list._zonerefs;
  for (int zt = MAX_NR_ZONES - 1; zt >= 0; zt--) {
    struct zone *zone = &pgdat->node_zones[zt];
    if (!populated_zone(zone)) continue;
    zr->zone = zone;
    zr->zone_idx = zt;
    zr++;
  }
  zr->zone = nullptr;
  zr->zone_idx = 0;
  barrier();
  WRITE_ONCE(zonelist_update_seq, zonelist_update_seq + 1);
}

// ---- the high-atomic reserve ---------------------------------------------------------

void reserve_highatomic_pageblock(struct page *page, struct zone *zone, unsigned int alloc_order) {
  (void)alloc_order;
  // The reserve stops at about 1% of the zone plus one pageblock. For 100000 managed pages and
  // pageblocks of 1024 the limit is 2024: a first block brings the reserve to 1024, a second to
  // 2048, and then no more are added.
  unsigned long max_managed = zone_managed_pages(zone) / 100 + pageblock_nr_pages;
  if (zone->reserved_highatomic >= max_managed) return;
  unsigned long flags;
  local_irq_save(flags);
  // The limit was first read with interrupts on, so it is tested again now that nothing can change
  // it.
  if (zone->reserved_highatomic < max_managed &&
      get_pageblock_migratetype(page) != MIGRATE_HIGHATOMIC) {
    zone->reserved_highatomic += pageblock_nr_pages;
    pageblock_set_type(page, MIGRATE_HIGHATOMIC);
    // The page has just been handed out; what moves to the reserve lists are the free pages around
    // it in the same pageblock.
    move_free_pages_block(zone, page, MIGRATE_HIGHATOMIC, nullptr);
  }
  local_irq_restore(flags);
}

// Gives one reserved pageblock back to the ordinary lists and returns true once free pages were
// moved. They go to the caller's own type, so its next attempt finds them without a fallback.
bool unreserve_highatomic_pageblock(struct zonelist *zonelist, int highest_zoneidx,
                                    int migratetype, bool force) {
  struct zoneref *z;
  struct zone *zone;
  for_each_zone_zonelist(zone, z, zonelist, highest_zoneidx) {
    // Unless forced, the last reserved pageblock of a zone is kept; should_reclaim_retry forces it
    // before giving up.
    if (!force && zone->reserved_highatomic <= pageblock_nr_pages) continue;
    unsigned long flags;
    local_irq_save(flags);
    for (unsigned int order = 0; order < MAX_ORDER; order++) {
      struct page *page = first_free_page(&zone->free_area[order], MIGRATE_HIGHATOMIC);
      if (!page) continue;
      // A free block can sit on the high-atomic list although its pageblock has another type by
      // now. The count drops only for a pageblock still marked as reserved, and the minimum keeps
      // it from wrapping below zero.
      if (get_pageblock_migratetype(page) == MIGRATE_HIGHATOMIC)
        zone->reserved_highatomic -= min(pageblock_nr_pages, zone->reserved_highatomic);
      pageblock_set_type(page, migratetype);
      if (move_free_pages_block(zone, page, migratetype, nullptr)) {
        local_irq_restore(flags);
        return true;
      }
    }
    local_irq_restore(flags);
  }
  return false;
}

// ---- flags: zone and migrate type -----------------------------------------------------

namespace {
// Indexed by the low four flag bits; invalid combinations yield "DMA".
constexpr signed char zone_of_modifiers[16] = {
    ZONE_NORMAL,   // none
    ZONE_DMA,      // DMA
    ZONE_HIGHMEM,  // HIGHMEM
    ZONE_DMA,      // DMA | HIGHMEM: invalid
    ZONE_NORMAL,   // DMA32
    ZONE_DMA,      // DMA | DMA32: invalid
    ZONE_DMA,      // HIGHMEM | DMA32: invalid
    ZONE_DMA,      // invalid
    ZONE_NORMAL,   // MOVABLE
    ZONE_DMA,      // MOVABLE | DMA
    ZONE_MOVABLE,  // MOVABLE | HIGHMEM
    ZONE_DMA,      // invalid
    ZONE_NORMAL,   // MOVABLE | DMA32
    ZONE_DMA,      // invalid
    ZONE_DMA,      // invalid
    ZONE_DMA,      // invalid
};
} // namespace

int gfp_zone(gfp_t flags) { return zone_of_modifiers[flags & GFP_ZONEMASK]; }

int gfp_migratetype(gfp_t flags) {
  if (unlikely(mobility_grouping_off)) return MIGRATE_UNMOVABLE;
  int mt = (int)((flags & GFP_MOVABLE_MASK) >> GFP_MOVABLE_SHIFT);
  // Both mobility bits together name no per-CPU list: treat as unmovable.
  if (WARN_ON_ONCE(mt >= MIGRATE_PCPTYPES)) return MIGRATE_UNMOVABLE;
  return mt;
}

// ---- watermarks ------------------------------------------------------------------------

bool __zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark,
                         int highest_zoneidx, unsigned int alloc_flags, long free_pages) {
  // Signed arithmetic is needed, since the subtractions below can take free_pages under zero in a
  // nearly empty zone.
  long min = (long)mark;
  const bool harder = alloc_flags & (alloc_harder | alloc_oom);
  // Subtracting one page less than the block size, together with the strict comparison below, asks
  // that at least the minimum remains after the block is gone: for order 3, seven pages come off.
  free_pages -= (1L << order) - 1;
  // The discounts build on each other. A mark of 1000 becomes 500 with alloc_high, and then 375
  // with alloc_harder or 250 with alloc_oom.
  if (alloc_flags & alloc_high) min -= min / 2;
  if (harder) {
    if (alloc_flags & alloc_oom) min -= min / 2;
    else min -= min / 4;
  } else {
    // Requests without these rights cannot use the high-atomic reserve, so its pages do not count
    // as free. The whole reserve is subtracted even if part of it is in use, which errs towards
    // refusing.
    free_pages -= (long)z->reserved_highatomic;
  }
  // lowmem_reserve is indexed by the highest zone the request could use: one that had a higher
  // zone to choose from must leave more pages here.
  if (free_pages <= min + z->lowmem_reserve[highest_zoneidx]) return false;
  if (!order) return true;
  // Enough free pages in total do not mean a large enough block, so one non-empty list of
  // sufficient order must exist. High-atomic blocks count only for requests that may take them.
  for (unsigned int o = order; o < MAX_ORDER; o++) {
    struct free_area *area = &z->free_area[o];
    if (!area->free_blocks) continue;
    for (int mt = 0; mt < MIGRATE_PCPTYPES; mt++)
      if (!list_empty(&area->free_list[mt])) return true;
    if (harder && !list_empty(&area->free_list[MIGRATE_HIGHATOMIC])) return true;
  }
  return false;
}

bool zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark,
                       int highest_zoneidx, unsigned int alloc_flags) {
  return __zone_watermark_ok(z, order, mark, highest_zoneidx, alloc_flags,
                             (long)zone_page_state(z, NR_FREE_PAGES));
}

bool zone_watermark_fast(struct zone *z, unsigned int order, unsigned long mark,
                         int highest_zoneidx, unsigned int alloc_flags, gfp_t gfp_mask) {
  long free_pages = (long)zone_page_state(z, NR_FREE_PAGES);
  // Order 0 needs no list search, so the common case is decided by one comparison against the
  // undiscounted mark. Failing it settles nothing, because the full test below may still lower the
  // mark.
  if (!order) {
    long fast_free = free_pages;
    if (!(alloc_flags & (alloc_harder | alloc_oom))) fast_free -= (long)z->reserved_highatomic;
    if (fast_free > (long)mark + z->lowmem_reserve[highest_zoneidx]) return true;
  }
  if (__zone_watermark_ok(z, order, mark, highest_zoneidx, alloc_flags, free_pages)) return true;
  // An atomic order-0 request may dip below a boosted minimum: the boost
  // only exists to wake reclaim early.
  if (!order && (gfp_mask & __GFP_ATOMIC) && z->wmark_boost &&
      (alloc_flags & alloc_wmark_mask) == alloc_wmark_min)
    return __zone_watermark_ok(z, order, z->watermark[WMARK_MIN], highest_zoneidx, alloc_flags,
                               free_pages);
  return false;
}

bool zone_watermark_ok_exact(struct zone *z, unsigned int order, unsigned long mark,
                             int highest_zoneidx) {
  // Takes the snapshot counter instead of the plain one used by the other tests, and passes no
  // flags, so neither discounts nor the high-atomic reserve apply.
  long free_pages = (long)zone_page_state_snapshot(z, NR_FREE_PAGES);
  return __zone_watermark_ok(z, order, mark, highest_zoneidx, 0, free_pages);
}

// ---- page checks and the bad-page report -------------------------------------------------

namespace {

void bad_page(struct page *page, const char *reason) {
  static unsigned long resume;
  static unsigned long nr_shown;
  static unsigned long nr_unshown;

  // At most 60 reports per 60 seconds; the rest are only counted.
  if (nr_shown == 60) {
    if (time_before(jiffies, resume)) {
      nr_unshown++;
      goto out;
    }
    if (nr_unshown) {
      pr_alert("BUG: Bad page state: %lu messages suppressed\n", nr_unshown);
      nr_unshown = 0;
    }
    nr_shown = 0;
  }
  // The first report of a group sets the end of its window, which is looked at only when 60 have
  // been shown. The next bad page after that time prints the suppressed count and opens a new
  // group.
  if (nr_shown++ == 0) resume = jiffies + 60 * HZ;

  pr_alert("BUG: Bad page state in process %s  pfn:%05lx\n", current_task->comm,
           page_to_pfn(page));
  dump_page(page, reason);
  modules_print_loaded();
  dump_stack();
  bad_page_reports++;
out:
  bad_page_last_reason = reason;
  // Leave the page looking unmapped so that nothing trips over it again.
  page_mapcount_reset(page);
  add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

// The reason a page is bad, the last matching one of the list; null when good.
const char *page_bad_reason(const struct page *page, unsigned long flags_mask, bool at_free) {
  const char *reason = nullptr;
  if (unlikely(atomic_read(&page->_mapcount) != -1)) reason = "nonzero mapcount";
  if (unlikely(page->mapping != nullptr)) reason = "non-NULL mapping";
  if (unlikely(page_ref_count(page) != 0)) reason = "nonzero _refcount";
  if (unlikely(page->flags & flags_mask))
    reason = at_free ? "PAGE_FLAGS_CHECK_AT_FREE flag(s) set" : "PAGE_FLAGS_CHECK_AT_PREP flag(s) set";
  if (unlikely(page->mem_cgroup)) reason = "page still charged to cgroup";
  return reason;
}

// This quick test must cover the same conditions as page_bad_reason. A condition missing there
// would send a page to bad_page with a null reason.
inline bool page_expected_state(const struct page *page, unsigned long flags_mask) {
  return atomic_read(&page->_mapcount) == -1 && !page->mapping && !page_ref_count(page) &&
         !(page->flags & flags_mask) && !page->mem_cgroup;
}

// The free check of one page: true when it is bad (and reported).
bool check_free_page(struct page *page) {
  if (likely(page_expected_state(page, PAGE_FLAGS_CHECK_AT_FREE))) return false;
  bad_page(page, page_bad_reason(page, PAGE_FLAGS_CHECK_AT_FREE, true));
  return true;
}

} // namespace

bool check_new_page(struct page *page) {
  if (likely(page_expected_state(page, PAGE_FLAGS_CHECK_AT_PREP))) return false;
  bad_page(page, page_bad_reason(page, PAGE_FLAGS_CHECK_AT_PREP, false));
  return true;
}

namespace {
bool check_new_pages(struct page *page, unsigned int order) {
  // One bad page is enough to reject the block, so the search stops there and the pages behind it
  // are neither checked nor reported.
  for (unsigned long i = 0; i < (1UL << order); i++)
    if (unlikely(check_new_page(page + i))) return true;
  return false;
}
} // namespace

// ---- zeroing ------------------------------------------------------------------------------

void clear_pages_of(struct page *page, unsigned int n) {
  for (unsigned int i = 0; i < n; i++) {
    struct page *p = page + i;
    // Low memory has a permanent kernel address. A high page is reached through a temporary
    // mapping, which must be undone before the next one and within which the code may not sleep.
    if (!PageHighMem(p)) {
      memset(lowmem_page_address(p), 0, PAGE_SIZE);
      continue;
    }
    void *addr = kmap_atomic_high_prot(p, PAGE_KERNEL);
    memset(addr, 0, PAGE_SIZE);
    kunmap_atomic_high(addr);
  }
}

// ---- preparing freed pages ----------------------------------------------------------------

bool free_pages_prepare(struct page *page, unsigned int order) {
  // One bad page makes the whole block fail: the function returns false, and callers keep the
  // block off the free lists for good, so that a damaged page is not handed out again.
  int bad = 0;
  if (unlikely(order)) {
    bool compound = PageCompound(page);
    for (unsigned long i = 1; i < (1UL << order); i++) {
      struct page *p = page + i;
      if (compound) {
        // prep_compound_page put TAIL_MAPPING here. It must go before check_free_page runs, which
        // would otherwise report the tail page for its non-null mapping.
        p->mapping = nullptr;
        p->compound_head = 0;
      }
      if (unlikely(check_free_page(p))) {
        bad++;
        continue;
      }
      p->flags &= ~PAGE_FLAGS_MASK;
    }
  }
  // A tagged mapping is normal at this point and is dropped without a report. An untagged pointer
  // left behind stays in place for the check below to find.
  if ((unsigned long)page->mapping & PAGE_MAPPING_FLAGS) page->mapping = nullptr;
  // A kernel page charged to a memory group gives its charge back.
  if (PageKmemcg(page)) memcg_kmem_uncharge_page_order(page, order);
  bad += check_free_page(page);
  if (bad) return false;
  // Flags are cleared only after the check, which would otherwise miss those that must not be set
  // on a freed page.
  page->flags &= ~PAGE_FLAGS_MASK;
  if (init_on_free) clear_pages_of(page, 1U << order);
  return true;
}

// The path for blocks that bypass the per-CPU lists. A block that fails its checks is dropped
// before it is counted as freed.
void free_block_checked(struct page *page, unsigned int order, unsigned int fpi_flags) {
  if (!free_pages_prepare(page, order)) return;
  unsigned long pfn = page_to_pfn(page);
  int migratetype = (int)pageblock_flags_get(page, pfn, PB_migratetype_mask);
  unsigned long flags;
  local_irq_save(flags);
  __count_vm_events(PGFREE, 1L << order);
  free_one_block(page, pfn, page_zone(page), order, migratetype, fpi_flags);
  local_irq_restore(flags);
}

void __init free_boot_pages(struct page *page, unsigned int order) {
  unsigned long nr = 1UL << order;
  for (unsigned long i = 0; i < nr; i++) {
    __ClearPageReserved(page + i);
    // The free check rejects a page that still has references, so the count of each page is forced
    // to 0 before the block is freed.
    set_page_count(page + i, 0);
  }
  page_zone(page)->managed_count += nr;
  free_block_checked(page, order, FPI_TO_TAIL);
}

// ---- per-CPU lists ----------------------------------------------------------------------

void pageset_init(struct per_cpu_pages *pcp) {
  pcp->count = 0;
  // A high mark of 0 with a batch of 1 turns the lists into a pass-through: the first page brings
  // the count to 1, which is over the mark, and free_single_page_commit passes it on to the buddy
  // lists at once.
  pcp->high = 0;
  pcp->batch = 1;
  for (int mt = 0; mt < MIGRATE_PCPTYPES; mt++) INIT_LIST_HEAD(&pcp->lists[mt]);
}

int zone_batchsize(const struct zone *zone) {
  // A zone of 229376 pages gives 224, then 56 after the division by 4. 56 + 28 = 84 rounds down to
  // 64, so the batch is 63. A zone below 8192 pages ends at 0.
  unsigned long b = zone_managed_pages(zone) / 1024;
  if (b > 256) b = 256;  // 1 MB
  b /= 4;
  if (b < 1) b = 1;
  // Powers of two minus one spread the batches over cache colours.
  unsigned long v = b + b / 2;
  unsigned long p = 1;
  while (p * 2 <= v) p *= 2;
  return (int)(p - 1);
}

namespace {
// Updates write batch 1 first so that a racing free never drains more than
// the lists hold under the new bound.
void pageset_update(struct per_cpu_pages *pcp, int high, int batch) {
  WRITE_ONCE(pcp->batch, 1);
  barrier();
  WRITE_ONCE(pcp->high, high);
  barrier();
  WRITE_ONCE(pcp->batch, batch);
}
} // namespace

void pageset_set_high_and_batch(struct zone *zone, struct per_cpu_pages *pcp) {
  // With a fraction of 8, a zone of 80000 pages gets a high mark of 10000. A quarter of that
  // exceeds the cap of 8 * PAGE_SHIFT, so with 4 KB pages the batch is 96.
  if (percpu_pagelist_fraction) {
    int high = (int)(zone_managed_pages(zone) / (unsigned long)percpu_pagelist_fraction);
    int batch = max(1, high / 4);
    if (high / 4 > PAGE_SHIFT * 8) batch = PAGE_SHIFT * 8;
    pageset_update(pcp, high, batch);
  } else {
    int b = zone_batchsize(zone);
    // For a small zone b is 0, which leaves the high mark at 0 and the batch at 1, the same
    // pass-through that pageset_init sets up.
    pageset_update(pcp, 6 * b, max(b, 1));
  }
}

void zone_pcp_init(struct zone *zone) { zone->cpu_pages = &boot_pageset; }

// Works in two passes: pages are first collected from the per-CPU lists onto a private list, then
// merged into the buddy lists one by one. Needs interrupts off, as both sets of lists change.
void free_pcppages_bulk(struct zone *zone, int count, struct per_cpu_pages *pcp) {
  int migratetype = 0;
  int batch_free = 0;
  LIST_HEAD(head);

  // Asking for more pages than the lists hold would leave the search below circling over empty
  // lists without end.
  count = min(pcp->count, count);
  while (count > 0) {
    struct list_head *list;
    // Round robin over the lists: a list visited later gives more pages.
    do {
      // The quota starts again from 0 once it is used up, so full lists give one page per turn,
      // while a list reached after skipping an empty one gives two.
      batch_free++;
      if (++migratetype == MIGRATE_PCPTYPES) migratetype = 0;
      list = &pcp->lists[migratetype];
    } while (list_empty(list));
    // The only non-empty list gives everything that is left.
    if (batch_free == MIGRATE_PCPTYPES) batch_free = count;
    do {
      // Freed pages enter at the head, so the tail holds those unused for longest, the least
      // likely to be still in the processor cache.
      struct page *page = list_last_entry(list, struct page, lru);
      list_del(&page->lru);
      pcp->count--;
      // In this loop continue jumps to the condition, so a bad page still uses up one of the
      // count. It has left the per-CPU list but is not passed on to the buddy lists.
      if (unlikely(check_free_page(page))) continue;
      list_add_tail(&page->lru, &head);
    } while (--count && --batch_free && !list_empty(list));
  }

  struct page *page, *tmp;
  list_for_each_entry_safe(page, tmp, &head, lru) {
    // The index holds the pageblock type found when the page was freed. A high-atomic page waited
    // on the movable list, and this value takes it back to its own.
    int mt = (int)page->index;
    list_del(&page->lru);
    free_one_block(page, page_to_pfn(page), zone, 0, mt, FPI_NONE);
  }
}

namespace {

// Drains every page of one zone's per-CPU lists.
void drain_zone_pages_local(struct zone *zone) {
  unsigned long flags;
  local_irq_save(flags);
  struct per_cpu_pages *pcp = zone->cpu_pages;
  if (pcp && pcp->count) free_pcppages_bulk(zone, pcp->count, pcp);
  local_irq_restore(flags);
}

// Prepares a page for the per-CPU lists; false when it is bad.
bool free_single_page_prepare(struct page *page) {
  if (!free_pages_prepare(page, 0)) return false;
  page->index = (unsigned long)pageblock_flags_get(page, page_to_pfn(page), PB_migratetype_mask);
  return true;
}

// With interrupts off: puts a prepared page on its zone's per-CPU list.
void free_single_page_commit(struct page *page) {
  struct zone *zone = page_zone(page);
  int migratetype = (int)page->index;
  __count_vm_event(PGFREE);
  // The high-atomic type has no per-CPU list, so its pages wait among the movable ones. Only the
  // local copy changes, not page->index.
  if (migratetype >= MIGRATE_PCPTYPES) migratetype = MIGRATE_MOVABLE;
  struct per_cpu_pages *pcp = zone->cpu_pages;
  list_add(&page->lru, &pcp->lists[migratetype]);
  pcp->count++;
  // Only a batch goes back, not the whole content. With a high mark of 378 and a batch of 63, the
  // 378th page triggers a drain that leaves 315 for coming requests.
  if (pcp->count >= pcp->high) free_pcppages_bulk(zone, READ_ONCE(pcp->batch), pcp);
}

} // namespace

void free_single_page(struct page *page) {
  if (!free_single_page_prepare(page)) return;
  unsigned long flags;
  local_irq_save(flags);
  free_single_page_commit(page);
  local_irq_restore(flags);
}

// The first pass does the slower checks with interrupts on and unlinks bad pages; the second only
// moves pages to the per-CPU lists. The caller's list is empty afterwards.
void pages_free_list_to_cpu_cache(struct list_head *list) {
  struct page *page, *next;
  list_for_each_entry_safe(page, next, list, lru) {
    if (!free_single_page_prepare(page)) list_del(&page->lru);
  }
  unsigned long flags;
  int batch_count = 0;
  local_irq_save(flags);
  list_for_each_entry_safe(page, next, list, lru) {
    free_single_page_commit(page);
    // Let interrupts in every 32 pages.
    if (++batch_count == 32) {
      local_irq_restore(flags);
      batch_count = 0;
      local_irq_save(flags);
    }
  }
  local_irq_restore(flags);
  // Each page was linked into a per-CPU list without being unlinked from this one, so the head
  // still points at pages that have moved on and must be reset.
  INIT_LIST_HEAD(list);
}

// Null stands for all populated zones.
void drain_local_cpu_pages(struct zone *zone) {
  if (zone) {
    drain_zone_pages_local(zone);
    return;
  }
  struct zone *z;
  for_each_populated_zone(z) drain_zone_pages_local(z);
}

// The workqueue on which per-processor memory work runs ("mm_percpu_wq");
// created with the memory statistics files.
struct workqueue *mm_percpu_wq;
// Runs the drain work on the processor and waits for it; supplied with the
// workqueue that serves it.
void mm_percpu_drain_work_run(struct workqueue *wq, struct zone *zone) {
  (void)wq;
  drain_local_cpu_pages(zone);
}

void drain_all_cpu_pages(struct zone *zone) {
  static bool drain_running;
  // Only one drain at a time; a drain of everything gives way to a running one.
  if (READ_ONCE(drain_running)) {
    if (!zone) return;
    while (READ_ONCE(drain_running)) _cond_resched();
  }
  // Both exits below must clear this flag; left set, it would keep the next drain of a single zone
  // waiting forever.
  WRITE_ONCE(drain_running, true);
  if (WARN_ON_ONCE(!mm_percpu_wq)) {
    WRITE_ONCE(drain_running, false);
    return;
  }
  bool has_pages = false;
  if (zone) {
    has_pages = zone->cpu_pages && zone->cpu_pages->count;
  } else {
    struct zone *z;
    for_each_populated_zone(z) if (z->cpu_pages && z->cpu_pages->count) has_pages = true;
  }
  if (has_pages) mm_percpu_drain_work_run(mm_percpu_wq, zone);
  WRITE_ONCE(drain_running, false);
}

// ---- taking pages from a zone --------------------------------------------------------------

namespace {

// The writeback limits of the node; none are enforced before dirty-page
// accounting exists.
inline bool node_dirty_ok(struct pglist_data *pgdat) {
  (void)pgdat;
  return true;
}

// Wakes the reclaim thread of a zone's node.
inline void wakeup_kswapd(struct zone *zone, gfp_t gfp_mask, int order, int highest_zoneidx) {
  kswapd_wake_for_zone(zone, gfp_mask, order, highest_zoneidx);
}

// Takes a block of the request's type, stealing from other types if needed.
struct page *__rmqueue(struct zone *zone, unsigned int order, int migratetype,
                       unsigned int alloc_flags) {
  // A successful fallback has only moved blocks to this type's lists, so the search runs again and
  // now finds one. Null means that neither this type nor its fallbacks have a large enough block.
  for (;;) {
    struct page *page = take_smallest(zone, order, migratetype);
    if (page) return page;
    if (!take_with_fallback(zone, (int)order, migratetype, alloc_flags)) return nullptr;
  }
}

// Refills a per-CPU list with up to `count` checked single pages.
int rmqueue_bulk(struct zone *zone, int count, struct list_head *list, int migratetype,
                 unsigned int alloc_flags) {
  // Pages that fail the check are missing from the returned number, which the caller adds to the
  // per-CPU count, but not from i, which lowers the zone's free count.
  int alloced = 0;
  int i;
  for (i = 0; i < count; i++) {
    struct page *page = __rmqueue(zone, 0, migratetype, alloc_flags);
    if (unlikely(!page)) break;
    if (unlikely(check_new_page(page))) continue;
    // Adding at the tail keeps the order in which pages were taken, so pages split from one block
    // are handed out at rising addresses.
    list_add_tail(&page->lru, list);
    alloced++;
  }
  // Pages that failed the check left the free lists too.
  __mod_zone_page_state(zone, NR_FREE_PAGES, -(long)i);
  return alloced;
}

struct page *rmqueue_pcplist(struct zone *zone, int migratetype, unsigned int alloc_flags) {
  unsigned long flags;
  local_irq_save(flags);
  struct per_cpu_pages *pcp = zone->cpu_pages;
  struct list_head *list = &pcp->lists[migratetype];
  if (list_empty(list)) {
    // The list can stay empty after a refill, either because the zone has no block left or because
    // each page taken was bad; both end in null.
    pcp->count += rmqueue_bulk(zone, pcp->batch, list, migratetype, alloc_flags);
    if (unlikely(list_empty(list))) {
      local_irq_restore(flags);
      return nullptr;
    }
  }
  struct page *page = list_first_entry(list, struct page, lru);
  list_del(&page->lru);
  pcp->count--;
  __count_zid_vm_events(PGALLOC_DMA, page_zonenum(page), 1);
  local_irq_restore(flags);
  return page;
}

// Single pages come from the per-CPU lists and larger blocks straight from the buddy lists. Null
// can come back even though the watermark test passed, and the caller then tries its next zone.
struct page *rmqueue(struct zone *zone, unsigned int order, gfp_t gfp_flags,
                     unsigned int alloc_flags, int migratetype) {
  struct page *page;
  if (likely(order == 0)) {
    page = rmqueue_pcplist(zone, migratetype, alloc_flags);
  } else {
    WARN_ON_ONCE((gfp_flags & __GFP_NOFAIL) && order > 1);
    unsigned long flags;
    local_irq_save(flags);
    for (;;) {
      page = nullptr;
      // Requests with alloc_harder try the reserve set aside for them first and fall back to the
      // ordinary lists when it has no suitable block.
      if (alloc_flags & alloc_harder) page = take_smallest(zone, order, MIGRATE_HIGHATOMIC);
      if (!page) page = __rmqueue(zone, order, migratetype, alloc_flags);
      if (!page) break;
      // A block with a bad page stays out of circulation.
      __mod_zone_freepage_state(zone, -(1L << order), (int)page->index);
      if (!check_new_pages(page, order)) break;
    }
    if (page) __count_zid_vm_events(PGALLOC_DMA, page_zonenum(page), 1L << order);
    local_irq_restore(flags);
  }
  // Set by steal_suitable_fallback when it raised the watermark boost. The wakeup waits until here
  // because interrupts were off during the steal.
  if (test_bit(ZONE_BOOSTED_WATERMARK, &zone->zone_flags)) {
    clear_bit(ZONE_BOOSTED_WATERMARK, &zone->zone_flags);
    wakeup_kswapd(zone, 0, 0, zone_idx(zone));
  }
  return page;
}

void prep_compound_page(struct page *page, unsigned int order) {
  unsigned long nr = 1UL << order;
  __SetPageHead(page);
  for (unsigned long i = 1; i < nr; i++) {
    struct page *p = page + i;
    set_page_count(p, 0);
    p->mapping = TAIL_MAPPING;
    // A page structure has an even address, so bit 0 is free to mark a tail page; the rest of the
    // word is the address of the head.
    p->compound_head = (unsigned long)page + 1;
  }
  // The data of the whole block lives in its first tail page, so the order must be at least 1. The
  // pin count uses the second tail page, which an order-1 block does not have.
  page[1].compound_dtor = COMPOUND_PAGE_DTOR;
  page[1].compound_order = (unsigned char)order;
  page[1].compound_pages = (unsigned int)nr;
  atomic_set(&page[1].compound_mapcount, -1);
  if (order >= 2) atomic_set(&page[2].compound_pincount, 0);
}

void prep_new_page(struct page *page, unsigned int order, gfp_t gfp_flags,
                   unsigned int alloc_flags) {
  page->private_data = 0;
  set_page_count(page, 1);
  if ((init_on_alloc || (gfp_flags & __GFP_ZERO)) && !init_on_free)
    clear_pages_of(page, 1U << order);
  if (order && (gfp_flags & __GFP_COMP)) prep_compound_page(page, order);
  // All ones mark a page obtained without watermarks. In the other case 0 replaces the migrate
  // type that take_smallest left there.
  page->index = (alloc_flags & alloc_no_watermarks) ? -1UL : 0;
}

} // namespace

// Walks the zones from the preferred one down and takes the block from the first that passes its
// watermark and can supply it. Null leaves the next step to the caller, which may reclaim, compact
// or come back with wider rights.
struct page *take_page_from_zones(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
                                  const struct alloc_request *ac) {
  struct pglist_data *last_pgdat_dirty_limit = nullptr;
  for (struct zoneref *z = ac->preferred_zoneref; z && z->zone;
       z = zonelist_next_zone_at_or_below(z + 1, ac->highest_zoneidx, ac->nodemask)) {
    struct zone *zone = z->zone;
    if (z->zone_idx > ac->highest_zoneidx) continue;
    if (ac->spread_dirty_pages) {
      if (last_pgdat_dirty_limit == zone->zone_node) continue;
      if (!node_dirty_ok(zone->zone_node)) {
        last_pgdat_dirty_limit = zone->zone_node;
        continue;
      }
    }
    unsigned long mark = wmark_pages(zone, (int)(alloc_flags & alloc_wmark_mask));
    // alloc_no_watermarks overrides a failed test, so such a request can use up a zone down to its
    // last page.
    if (!zone_watermark_fast(zone, order, mark, ac->highest_zoneidx, alloc_flags, gfp_mask) &&
        !(alloc_flags & alloc_no_watermarks))
      continue;
    struct page *page = rmqueue(zone, order, gfp_mask, alloc_flags, ac->migratetype);
    if (page) {
      prep_new_page(page, order, gfp_mask, alloc_flags);
      // A high-order request with alloc_harder succeeded here, so its pageblock joins the reserve
      // to make later ones of the kind likelier to succeed.
      if (unlikely(order && (alloc_flags & alloc_harder)))
        reserve_highatomic_pageblock(page, zone, order);
      return page;
    }
  }
  return nullptr;
}

// ---- the slow path --------------------------------------------------------------------------

namespace {

// Lower values mean more thorough compaction: should_compact_retry counts the priority down until
// it reaches one of these two floors.
constexpr int MIN_COMPACT_PRIORITY = COMPACT_PRIO_SYNC_FULL;
constexpr int MIN_COMPACT_COSTLY_PRIORITY = COMPACT_PRIO_SYNC_LIGHT;
constexpr int MAX_COMPACT_RETRIES = 16;
constexpr int MAX_RECLAIM_RETRIES = 16;
constexpr unsigned int PAGE_ALLOC_COSTLY_ORDER = 3;

inline struct task_struct *cur() { return current_task; }
// Bits 8-15 of the context word count softirq nesting; the lowest of them is
// set while a softirq is being served (disabling bottom halves adds 0x200).
constexpr u32 SOFTIRQ_OFFSET_SERVING = 0x100;
inline bool task_memalloc() { return cur() && (cur()->flags & PF_MEMALLOC); }
inline bool task_oom_victim() { return cur() && test_task_thread_flag(cur(), TIF_MEMDIE); }
inline bool task_rt() { return cur() && cur()->active_prio < 100; }

} // namespace

gfp_t current_gfp_context(gfp_t flags) {
  if (!cur()) return flags;
  unsigned int pflags = cur()->flags;
  // Filesystem work may start I/O, so a task that forbids I/O loses both flags.
  if (pflags & PF_MEMALLOC_NOIO) flags &= ~(__GFP_IO | __GFP_FS);
  else if (pflags & PF_MEMALLOC_NOFS) flags &= ~__GFP_FS;
  return flags;
}

namespace {

unsigned int gfp_to_alloc_flags(gfp_t gfp_mask) {
  unsigned int alloc_flags = alloc_wmark_min | alloc_cpuset;
  // These two bits are copied over unchanged, so __GFP_HIGH and __GFP_KSWAPD_RECLAIM must have the
  // same values as alloc_high and alloc_kswapd.
  alloc_flags |= gfp_mask & (__GFP_HIGH | __GFP_KSWAPD_RECLAIM);
  if (gfp_mask & __GFP_ATOMIC) {
    if (!(gfp_mask & __GFP_NOMEMALLOC)) alloc_flags |= alloc_harder;
    alloc_flags &= ~alloc_cpuset;
  } else if (task_rt() && !in_interrupt()) {
    alloc_flags |= alloc_harder;
  }
  return alloc_flags;
}

// The emergency-reserve right of a request: no_watermarks, oom or none.
unsigned int __gfp_pfmemalloc_flags(gfp_t gfp_mask) {
  // The order of the tests decides: a request that refuses the reserves gets none, even if it also
  // asks for them or runs in a task that is freeing memory.
  if (gfp_mask & __GFP_NOMEMALLOC) return 0;
  if (gfp_mask & __GFP_MEMALLOC) return alloc_no_watermarks;
  // A softirq runs on top of whatever task it interrupted. It may use that task's reserve right
  // only while being served; in other interrupt contexts the state of the current task is ignored.
  bool in_serving_softirq = __preempt_count & SOFTIRQ_OFFSET_SERVING;
  if (in_serving_softirq && task_memalloc()) return alloc_no_watermarks;
  if (!in_interrupt()) {
    if (task_memalloc()) return alloc_no_watermarks;
    if (task_oom_victim()) return alloc_oom;
  }
  return 0;
}

void wake_all_kswapds(unsigned int order, gfp_t gfp_mask, const struct alloc_request *ac) {
  struct zoneref *z;
  struct zone *zone;
  for_each_zone_zonelist(zone, z, ac->zonelist, ac->highest_zoneidx)
    wakeup_kswapd(zone, gfp_mask, (int)order, ac->highest_zoneidx);
}

// Direct compaction: the task counts as freeing memory meanwhile; a block
// captured during the run or found afterwards is the answer.
struct page *alloc_pages_direct_compact(gfp_t gfp_mask, unsigned int order,
                                        unsigned int alloc_flags, const struct alloc_request *ac,
                                        int prio, int *compact_result) {
  // A single page needs no neighbours, so there is nothing for compaction to do.
  if (!order) {
    *compact_result = COMPACT_SKIPPED;
    return nullptr;
  }
  struct page *page = nullptr;
  unsigned int saved = cur() ? cur()->flags : 0;
  // While the flag is set, requests made from within compaction may use the reserves, and
  // alloc_pages_slowpath does not send them into reclaim again. Afterwards only this one bit is
  // restored, and changes to other task flags are kept.
  if (cur()) cur()->flags |= PF_MEMALLOC;
  *compact_result = compact_for_allocation(gfp_mask, order, alloc_flags, ac, prio, &page);
  if (cur()) cur()->flags = (cur()->flags & ~PF_MEMALLOC) | (saved & PF_MEMALLOC);
  if (*compact_result == COMPACT_SKIPPED) return nullptr;
  count_vm_event(COMPACTSTALL);
  // A captured block came straight from free_one_block and did not pass through
  // take_page_from_zones, so it still has to be prepared here.
  if (page) prep_new_page(page, order, gfp_mask, alloc_flags);
  else page = take_page_from_zones(gfp_mask, order, alloc_flags, ac);
  if (page) {
    struct zone *zone = page_zone(page);
    zone->skip_bits_flush = 0;
    // Compaction has just worked for this order in this zone, so the record that makes later runs
    // hold off is cleared.
    zone_compaction_defer_reset(zone, (int)order, true);
    count_vm_event(COMPACTSUCCESS);
    return page;
  }
  count_vm_event(COMPACTFAIL);
  _cond_resched();
  return nullptr;
}

// Direct reclaim of the zone list.
unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask,
                                const unsigned long *nodemask) {
  return direct_reclaim(zonelist, order, gfp_mask, nodemask);
}

unsigned long zone_reclaimable_pages(struct zone *zone) { return zone_reclaimable_count(zone); }

struct page *alloc_pages_direct_reclaim(gfp_t gfp_mask, unsigned int order,
                                        unsigned int alloc_flags, const struct alloc_request *ac,
                                        unsigned long *did_some_progress) {
  _cond_resched();
  unsigned int saved = cur() ? cur()->flags : 0;
  if (cur()) cur()->flags |= PF_MEMALLOC;
  *did_some_progress = try_to_free_pages(ac->zonelist, (int)order, gfp_mask, ac->nodemask);
  if (cur()) cur()->flags = (cur()->flags & ~PF_MEMALLOC) | (saved & PF_MEMALLOC);
  _cond_resched();
  if (!*did_some_progress) return nullptr;

  bool drained = false;
  for (;;) {
    struct page *page = take_page_from_zones(gfp_mask, order, alloc_flags, ac);
    if (page || drained) return page;
    // Reclaimed pages may be stuck where this request cannot use them, in the high-atomic reserve
    // or singly on the per-CPU lists, where they do not merge. Both are released once, and then
    // one last attempt follows.
    unreserve_highatomic_pageblock(ac->zonelist, ac->highest_zoneidx, ac->migratetype, false);
    drain_all_cpu_pages(nullptr);
    drained = true;
  }
}

bool should_reclaim_retry(gfp_t gfp_mask, unsigned int order, const struct alloc_request *ac,
                          unsigned int alloc_flags, bool did_some_progress, int *no_progress_loops) {
  (void)gfp_mask;
  // Progress on costly orders does not reset the counter, since freeing single pages says little
  // about a large block. Such requests reach the limit after 16 rounds even while reclaim keeps
  // freeing.
  if (did_some_progress && order <= PAGE_ALLOC_COSTLY_ORDER) *no_progress_loops = 0;
  else (*no_progress_loops)++;

  // Past the limit, one more round is granted only if giving up the high-atomic reserve freed
  // something.
  if (*no_progress_loops > MAX_RECLAIM_RETRIES)
    return unreserve_highatomic_pageblock(ac->zonelist, ac->highest_zoneidx, ac->migratetype, true);

  // Retry while some zone would pass the minimum with its reclaimable pages.
  bool ret = false;
  struct zoneref *z;
  struct zone *zone;
  for_each_zone_zonelist(zone, z, ac->zonelist, ac->highest_zoneidx) {
    unsigned long reclaimable = zone_reclaimable_pages(zone);
    // The most hopeful case: all reclaimable pages count as free. If no zone passes even then,
    // more reclaim cannot help.
    unsigned long available = reclaimable + zone_page_state_snapshot(zone, NR_FREE_PAGES);
    if (__zone_watermark_ok(zone, order, min_wmark_pages(zone), ac->highest_zoneidx, alloc_flags,
                            (long)available)) {
      // Reclaim stuck behind writeback: wait for write congestion a little.
      if (!did_some_progress &&
          2 * zone_page_state_snapshot(zone, NR_ZONE_WRITE_PENDING) > reclaimable) {
        // More than half of the reclaimable pages await writeback. Sleeping a tenth of a second
        // lets them complete, where an immediate retry would only scan them again.
        schedule_timeout_uninterruptible(HZ / 10);
        return true;
      }
      ret = true;
      break;
    }
  }
  // A workqueue worker has to sleep to let other work of its pool run; merely offering the
  // processor would not do that.
  if (cur() && (cur()->flags & PF_WQ_WORKER)) schedule_timeout_uninterruptible(1);
  else _cond_resched();
  return ret;
}

bool should_compact_retry(const struct alloc_request *ac, unsigned int order,
                          unsigned int alloc_flags, int compact_result, int *compact_priority,
                          int *compaction_retries) {
  (void)ac; (void)alloc_flags;
  if (!order) return false;
  // Compaction reported a block, yet the allocation failed. This is counted, so that a block lost
  // to others again and again cannot keep the loop going.
  if (compact_result == COMPACT_SUCCESS) (*compaction_retries)++;
  int max_retries = MAX_COMPACT_RETRIES;
  int min_priority;
  if (compact_result == COMPACT_COMPLETE) goto check_priority;
  // Skipped for lack of order-0 pages: worth a retry when reclaim could
  // make some zone suitable.
  if (compact_result == COMPACT_SKIPPED) return zonelist_compaction_suitable(ac, (int)order, alloc_flags);
  if (compact_result == COMPACT_DEFERRED || compact_result == COMPACT_PARTIAL_SKIPPED ||
      compact_result == COMPACT_CONTENDED)
    goto check_priority;
  // Costly orders get 16 / 4 = 4 such retries at each priority.
  if (order > PAGE_ALLOC_COSTLY_ORDER) max_retries /= 4;
  if (*compaction_retries <= max_retries) return true;
check_priority:
  min_priority = (order > PAGE_ALLOC_COSTLY_ORDER) ? MIN_COMPACT_COSTLY_PRIORITY
                                                   : MIN_COMPACT_PRIORITY;
  // Each step towards a more thorough mode starts a new count of retries. The priority only falls,
  // so the retries come to an end at its floor.
  if (*compact_priority > min_priority) {
    (*compact_priority)--;
    *compaction_retries = 0;
    return true;
  }
  return false;
}

} // namespace

// The out-of-memory lock: taken with a try-lock by one request at a time.
bool oom_lock_held;

namespace {

// Runs the out-of-memory killer on the whole system.
bool out_of_memory(gfp_t gfp_mask, int order, const struct alloc_request *ac) {
  struct oom_request req = {};
  req.zone_list = ac->zonelist;
  req.node_mask = ac->nodemask;
  req.alloc_flags = gfp_mask;
  req.order = order;
  return oom_invoke_killer(&req);
}

struct page *alloc_pages_may_oom(gfp_t gfp_mask, unsigned int order,
                                 const struct alloc_request *ac, unsigned long *did_some_progress) {
  *did_some_progress = 0;
  // Another request is already dealing with the shortage. Progress is reported so that the caller
  // tries again after a tick, when a kill may have freed memory.
  if (oom_lock_held) {
    *did_some_progress = 1;
    schedule_timeout_uninterruptible(1);
    return nullptr;
  }
  oom_lock_held = true;
  // One last look before killing, in case memory was freed meanwhile. The high mark makes it
  // succeed only if the zone has recovered well, and direct reclaim is masked out because the lock
  // is held.
  struct page *page = take_page_from_zones((gfp_mask | __GFP_HARDWALL) & ~__GFP_DIRECT_RECLAIM,
                                           order, alloc_wmark_high | alloc_cpuset, ac);
  if (page) goto out;
  // The killer cannot help these.  A core dump would soon use up the
  // reserves that a kill opens to the victim.
  if (cur() && (cur()->flags & PF_DUMPCORE)) goto out;
  if (order > PAGE_ALLOC_COSTLY_ORDER) goto out;
  if (gfp_mask & (__GFP_RETRY_MAYFAIL | __GFP_THISNODE)) goto out;
  if (ac->highest_zoneidx < ZONE_NORMAL) goto out;
  if (out_of_memory(gfp_mask, (int)order, ac) ||
      WARN_ON_ONCE(gfp_mask & __GFP_NOFAIL)) {
    *did_some_progress = 1;
    // A request that must not fail may now draw on the reserves without watermarks, first within
    // its cpuset and then outside it.
    if (gfp_mask & __GFP_NOFAIL) {
      page = take_page_from_zones(gfp_mask, order, alloc_no_watermarks | alloc_cpuset, ac);
      if (!page) page = take_page_from_zones(gfp_mask, order, alloc_no_watermarks, ac);
    }
  }
out:
  oom_lock_held = false;
  return page;
}

// Each round goes through the same stages: wake the reclaim threads, try the lists, reclaim
// directly, compact. The two retry tests then decide on another round, and only when both refuse
// is the out-of-memory killer tried. The counters and the compaction priority live across rounds
// and bound the loop. A null result has been through warn_alloc.
struct page *alloc_pages_slowpath(gfp_t gfp_mask, unsigned int order, struct alloc_request *ac) {
  // An atomic request that may reclaim is a contradiction: it reclaims.
  if (WARN_ON_ONCE((gfp_mask & (__GFP_ATOMIC | __GFP_DIRECT_RECLAIM)) ==
                   (__GFP_ATOMIC | __GFP_DIRECT_RECLAIM)))
    gfp_mask &= ~__GFP_ATOMIC;
  const bool can_direct_reclaim = gfp_mask & __GFP_DIRECT_RECLAIM;
  const bool costly_order = order > PAGE_ALLOC_COSTLY_ORDER;
  struct page *page = nullptr;
  unsigned int alloc_flags;
  unsigned long did_some_progress;
  int compact_priority;
  int compact_result;
  int compaction_retries = 0;
  int no_progress_loops = 0;
  unsigned int reserve_flags;

  alloc_flags = gfp_to_alloc_flags(gfp_mask);
  ac->preferred_zoneref =
      zonelist_next_zone_at_or_below(ac->zonelist->_zonerefs, ac->highest_zoneidx, ac->nodemask);
  // No zone suits the request's zone limit and node mask, so another search could not succeed.
  if (!ac->preferred_zoneref->zone) goto nopage;

  if (alloc_flags & alloc_kswapd) wake_all_kswapds(order, gfp_mask, ac);

  page = take_page_from_zones(gfp_mask, order, alloc_flags, ac);
  if (page) goto got_pg;

  // Costly orders and unmovable higher orders try asynchronous compaction
  // before reclaim.
  compact_priority = COMPACT_PRIO_SYNC_LIGHT;
  if (can_direct_reclaim && (costly_order || (order > 0 && ac->migratetype != MIGRATE_MOVABLE)) &&
      !alloc_may_use_emergency_reserves(gfp_mask)) {
    page = alloc_pages_direct_compact(gfp_mask, order, alloc_flags, ac, COMPACT_PRIO_ASYNC,
                                      &compact_result);
    if (page) goto got_pg;
    // For a costly request that asked not to retry, compaction that was skipped or put off means
    // reclaim would be heavy with little hope, so it fails at once. Otherwise the later compaction
    // stays asynchronous to keep the delay short.
    if (costly_order && (gfp_mask & __GFP_NORETRY)) {
      if (compact_result == COMPACT_SKIPPED || compact_result == COMPACT_DEFERRED) goto nopage;
      compact_priority = COMPACT_PRIO_ASYNC;
    }
  }

retry:
  // Repeated in each round, so that the reclaim threads do not go back to sleep while this request
  // still loops.
  if (alloc_flags & alloc_kswapd) wake_all_kswapds(order, gfp_mask, ac);
  reserve_flags = __gfp_pfmemalloc_flags(gfp_mask);
  // The reserve right replaces the earlier flags and is not added to them, so the cpuset limit
  // goes too. It is worked out again each round because the task may have become an out-of-memory
  // victim.
  if (reserve_flags) alloc_flags = reserve_flags;
  if (!(alloc_flags & alloc_cpuset) || reserve_flags) {
    ac->nodemask = nullptr;
    ac->preferred_zoneref =
        zonelist_next_zone_at_or_below(ac->zonelist->_zonerefs, ac->highest_zoneidx, nullptr);
  }

  page = take_page_from_zones(gfp_mask, order, alloc_flags, ac);
  if (page) goto got_pg;
  if (!can_direct_reclaim) goto nopage;
  // A task that is freeing memory must not recurse into reclaim.
  if (task_memalloc()) goto nopage;

  page = alloc_pages_direct_reclaim(gfp_mask, order, alloc_flags, ac, &did_some_progress);
  if (page) goto got_pg;

  page = alloc_pages_direct_compact(gfp_mask, order, alloc_flags, ac, compact_priority,
                                    &compact_result);
  if (page) goto got_pg;

  // One pass of reclaim and compaction is all that such a request allows.
  if (gfp_mask & __GFP_NORETRY) goto nopage;
  if (costly_order && !(gfp_mask & __GFP_RETRY_MAYFAIL)) goto nopage;

  if (should_reclaim_retry(gfp_mask, order, ac, alloc_flags, did_some_progress != 0,
                           &no_progress_loops))
    goto retry;

  // Without reclaim progress there are no new free pages for compaction to work with, so its retry
  // test is skipped.
  if (did_some_progress > 0 &&
      should_compact_retry(ac, order, alloc_flags, compact_result, &compact_priority,
                           &compaction_retries))
    goto retry;

  page = alloc_pages_may_oom(gfp_mask, order, ac, &did_some_progress);
  if (page) goto got_pg;

  // The victim has had its try at the reserves, or refused them. Failing now lets it exit and give
  // back its memory.
  if (task_oom_victim() && ((alloc_flags & alloc_oom) || (gfp_mask & __GFP_NOMEMALLOC)))
    goto nopage;

  if (did_some_progress) {
    // The killer or another request may have freed memory, so the rounds without progress are
    // counted afresh.
    no_progress_loops = 0;
    goto retry;
  }

nopage:
  if (gfp_mask & __GFP_NOFAIL) {
    // A no-fail request that cannot reclaim fails anyway.
    if (WARN_ON_ONCE(!can_direct_reclaim)) goto fail;
    WARN_ON_ONCE(task_memalloc());
    WARN_ON_ONCE(order > PAGE_ALLOC_COSTLY_ORDER);
    // Only the alloc_harder discount is granted here. Removing the watermarks altogether could let
    // a looping request drain what tasks freeing memory depend on.
    page = take_page_from_zones(gfp_mask, order, alloc_harder | alloc_cpuset, ac);
    if (!page) page = take_page_from_zones(gfp_mask, order, alloc_harder, ac);
    if (page) goto got_pg;
    _cond_resched();
    goto retry;
  }
fail:
  warn_alloc(gfp_mask, ac->nodemask, "page allocation failure: order:%u", order);
got_pg:
  return page;
}

} // namespace

bool alloc_may_use_emergency_reserves(gfp_t flags) { return __gfp_pfmemalloc_flags(flags) != 0; }

// ---- the entry point and its front ends ----------------------------------------------------------

struct page *__alloc_pages_nodemask(gfp_t gfp_mask, unsigned int order, int preferred_nid,
                                    const unsigned long *nodemask) {
  (void)preferred_nid;
  // Tested before the order is used in a shift or as a list index. order_for_size relies on this
  // refusal for a size of 0.
  if (unlikely(order >= MAX_ORDER)) {
    WARN_ON_ONCE(!(gfp_mask & __GFP_NOWARN));
    return nullptr;
  }
  gfp_mask &= alloc_flag_mask;

  struct alloc_request ac;
  ac.zonelist = &contig_page_data.node_zone_list;
  ac.nodemask = nodemask;
  ac.highest_zoneidx = gfp_zone(gfp_mask);
  ac.migratetype = gfp_migratetype(gfp_mask);
  ac.spread_dirty_pages = gfp_mask & __GFP_WRITE;
  ac.preferred_zoneref =
      zonelist_next_zone_at_or_below(ac.zonelist->_zonerefs, ac.highest_zoneidx, nodemask);

  // The first attempt stops at the low mark, above the minimum used by the slow path, so
  // background reclaim is woken while there is still room left.
  unsigned int alloc_flags = alloc_wmark_low | (gfp_mask & __GFP_KSWAPD_RECLAIM);
  struct page *page = take_page_from_zones(gfp_mask, order, alloc_flags, &ac);
  if (unlikely(!page)) {
    // The task's limits on I/O and filesystem use matter only to reclaim, so they are applied just
    // for the slow path.
    gfp_t alloc_mask = current_gfp_context(gfp_mask);
    ac.spread_dirty_pages = false;
    ac.nodemask = nodemask;
    page = alloc_pages_slowpath(alloc_mask, order, &ac);
  }
  // Kernel pages asked to be accounted are charged to the caller's memory group.
  if (unlikely(memcg_kmem_enabled_key) && (gfp_mask & __GFP_ACCOUNT) && page &&
      unlikely(memcg_kmem_charge_page(page, gfp_mask, order) != 0)) {
    // A failed charge gives the finished block back, and the caller sees an ordinary allocation
    // failure.
    __free_pages(page, order);
    page = nullptr;
  }
  return page;
}

unsigned long __get_free_pages(gfp_t flags, unsigned int order) {
  // The result is a kernel address, which a high page need not have, so high memory is excluded
  // whatever the caller asked for.
  struct page *page = alloc_pages(flags & ~__GFP_HIGHMEM, order);
  if (!page) return 0;
  return (unsigned long)lowmem_page_address(page);
}

unsigned long get_zeroed_page(gfp_t flags) { return __get_free_pages(flags | __GFP_ZERO, 0); }

namespace {
// Returns a block whose last reference was dropped.
inline void free_the_page(struct page *page, unsigned int order) {
  if (order == 0) free_single_page(page);
  else free_block_checked(page, order, FPI_NONE);
}
} // namespace

void free_block_any(struct page *page, unsigned int order) { free_the_page(page, order); }

void __free_pages(struct page *page, unsigned int order) {
  // If another holder still has a reference to the first page of a plain order-2 block, pages 2
  // and 3 are freed as order 1 and page 1 as order 0. Page 0 goes back when that holder drops it.
  // A compound block stays whole until its last reference goes.
  if (put_page_testzero(page)) {
    free_the_page(page, order);
  } else if (!PageHead(page)) {
    // Someone else holds the first page only: free the rest of the block.
    while (order-- > 0) free_the_page(page + (1UL << order), order);
  }
}

void free_pages(unsigned long addr, unsigned int order) {
  // Address 0 is ignored, so the result of a failed __get_free_pages may be passed in.
  if (addr) __free_pages(virt_to_page((void *)addr), order);
}

namespace {
// An ordinary compound page goes back as one block.
void free_compound_page(struct page *page) {
  // The charge must go first, because the free check rejects a page that still points to a memory
  // group.
  memcg_uncharge_page(page);
  free_block_checked(page, compound_order(page), FPI_NONE);
}
// By the destructor index of the first tail page.
void (*const compound_page_dtors[])(struct page *page) = {nullptr, free_compound_page};
// Ties the table to the index that prep_compound_page stores: a new destructor needs both a table
// entry and a matching constant.
static_assert(ARRAY_SIZE(compound_page_dtors) == COMPOUND_PAGE_DTOR + 1);
} // namespace

void destroy_compound_page(struct page *page) {
  unsigned int dtor = page[1].compound_dtor;
  // Index 0 is a null entry. Such a page, or one with an index beyond the table, is reported and
  // left alone instead of being freed through a bad pointer.
  if (WARN_ON_ONCE(dtor >= ARRAY_SIZE(compound_page_dtors) || !compound_page_dtors[dtor])) return;
  compound_page_dtors[dtor](page);
}

// For blocks allocated without __GFP_COMP. The first page already has its reference; with one on
// each of the others, every page must from now on be freed singly.
void split_page(struct page *page, unsigned int order) {
  for (unsigned long i = 1; i < (1UL << order); i++) {
    set_page_count(page + i, 1);
  }
  // Each page also carries the head's memory-group charge (and its type).
  memcg_split_page_owner(page, 1u << order);
}

namespace {
void *make_alloc_exact(unsigned long addr, unsigned int order, size_t size) {
  if (!addr) return nullptr;
  unsigned long alloc_end = addr + (PAGE_SIZE << order);
  // For 20480 bytes with 4 KB pages, five pages are used out of an order-3 block of eight, and the
  // last three are freed at once.
  unsigned long used = addr + ALIGN_UP(size, PAGE_SIZE);
  split_page(virt_to_page((void *)addr), order);
  while (used < alloc_end) {
    free_page(used);
    used += PAGE_SIZE;
  }
  return (void *)addr;
}

// The smallest order whose block holds size bytes (0 bytes: no order does).
unsigned int order_for_size(size_t size) {
  // Subtracting 1 keeps exact sizes from rounding up: 16384 bytes give 3 and order 2, 16385 bytes
  // give 4 and order 3. A size of 0 wraps to the largest value and yields an order that the
  // allocator refuses.
  size_t pages = (size - 1) >> PAGE_SHIFT;
  unsigned int order = 0;
  while (pages) {
    order++;
    pages >>= 1;
  }
  return order;
}
} // namespace

void *alloc_pages_exact(size_t size, gfp_t flags) {
  unsigned int order = order_for_size(size);
  if (WARN_ON_ONCE(flags & __GFP_COMP)) flags &= ~__GFP_COMP;
  unsigned long addr = __get_free_pages(flags, order);
  return make_alloc_exact(addr, order, size);
}

void free_pages_exact(void *virt, size_t size) {
  unsigned long addr = (unsigned long)virt;
  // The size must round up to the same number of pages as at allocation, as the rest of the
  // original block was already freed then.
  unsigned long end = addr + ALIGN_UP(size, PAGE_SIZE);
  while (addr < end) {
    free_page(addr);
    addr += PAGE_SIZE;
  }
}

void free_contig_range(unsigned long pfn, unsigned int nr_pages) {
  unsigned int count = 0;
  for (; nr_pages--; pfn++) {
    struct page *page = pfn_to_page(pfn);
    // A page with other references is only counted for the warning; its reference is dropped like
    // the rest, and the last holder frees it.
    count += page_count(page) != 1;
    __free_page(page);
  }
  WARN(count != 0, "%d pages are still in use!\n", (int)count);
}

void adjust_managed_page_count(struct page *page, long count) {
  // The count may be negative. The zone and the system totals change together so that they keep
  // agreeing.
  page_zone(page)->managed_count += count;
  atomic_long_add(count, &_totalram_pages);
  if (PageHighMem(page)) atomic_long_add(count, &_totalhigh_pages);
}

// ---- page fragments ------------------------------------------------------------------------

namespace {
constexpr unsigned int PAGE_FRAG_CACHE_MAX_ORDER = 3;
constexpr unsigned int PAGE_FRAG_CACHE_MAX_SIZE = PAGE_SIZE << PAGE_FRAG_CACHE_MAX_ORDER;

struct page *page_frag_refill(struct frag_cache *nc, gfp_t gfp_mask) {
  // The block is used through its linear address: low memory only.
  gfp_mask &= ~__GFP_HIGHMEM;
  gfp_t gfp = gfp_mask;
  // The large block is only an optimisation, so this attempt gives up early, stays quiet and
  // leaves the reserves alone. The single-page fallback uses the caller's own flags.
  gfp_mask |= __GFP_COMP | __GFP_NOWARN | __GFP_NORETRY | __GFP_NOMEMALLOC;
  struct page *page = alloc_pages(gfp_mask, PAGE_FRAG_CACHE_MAX_ORDER);
  // With 4 KB pages the large block has 32768 bytes, which still fits the 16-bit field.
  nc->frag_size = page ? (u16)PAGE_FRAG_CACHE_MAX_SIZE : (u16)PAGE_SIZE;
  if (!page) page = alloc_pages(gfp, 0);
  // After a failure the null base makes the next page_frag_alloc start with a refill.
  nc->frag_base = page ? page_address(page) : nullptr;
  return page;
}
} // namespace

void __page_frag_cache_drain(struct page *page, unsigned int count) {
  // Drops several references at once; the block is freed only if no fragment still holds one.
  if (page_ref_sub_and_test(page, (int)count)) free_the_page(page, compound_order(page));
}

// Fragments are cut from the end of the block downward, each holding one reference to it. No
// alignment is added: an offset is the block size less the sizes handed out, so callers that need
// aligned fragments must round their sizes.
void *page_frag_alloc(struct frag_cache *nc, unsigned int fragsz, gfp_t gfp_mask) {
  struct page *page;
  int offset;
  if (unlikely(!nc->frag_base)) {
  refill:
    page = page_frag_refill(nc, gfp_mask);
    if (!page) return nullptr;
    // The cache owns the extra references and hands them out one by one.
    page_ref_add(page, (int)PAGE_FRAG_CACHE_MAX_SIZE);
    nc->frag_from_reserve = page_is_pfmemalloc(page);
    // The bias is the number of references the cache still owns. With 4 KB pages it starts at
    // 32769, like the page's count. After three fragments it is 32766, and subtracting that when
    // the block is used up leaves 3, one for each fragment still out. Even with fragments of one
    // byte the bias does not reach 0.
    nc->frag_bias = PAGE_FRAG_CACHE_MAX_SIZE + 1;
    nc->frag_offset = nc->frag_size;
  }
  offset = (int)nc->frag_offset - (int)fragsz;
  if (unlikely(offset < 0)) {
    page = virt_to_page(nc->frag_base);
    if (!page_ref_sub_and_test(page, (int)nc->frag_bias)) goto refill;
    // A block from the emergency reserves goes back as soon as it is used up, so that ordinary
    // fragments do not keep holding it.
    if (unlikely(nc->frag_from_reserve)) {
      free_the_page(page, compound_order(page));
      goto refill;
    }
    // Every fragment came back: reuse the block.
    set_page_count(page, (int)PAGE_FRAG_CACHE_MAX_SIZE + 1);
    nc->frag_bias = PAGE_FRAG_CACHE_MAX_SIZE + 1;
    offset = (int)nc->frag_size - (int)fragsz;
    // The request exceeds even an empty block, which is just one page after a failed large
    // allocation. The block stays in the cache for smaller requests.
    if (unlikely(offset < 0)) return nullptr;
  }
  nc->frag_bias--;
  nc->frag_offset = (u16)offset;
  return (char *)nc->frag_base + offset;
}

void page_frag_free(void *addr) {
  // A fragment can start in any page of the block, but the reference count is that of the head.
  struct page *page = compound_head(virt_to_page(addr));
  if (unlikely(put_page_testzero(page))) free_the_page(page, compound_order(page));
}

// ---- the failure report ---------------------------------------------------------------------

namespace {
bool has_managed_dma() {
  return managed_zone(&contig_page_data.node_zones[ZONE_DMA]);
}
} // namespace

struct ratelimit_record warn_alloc_ratelimit = RATELIMIT_RECORD_INIT(1000, 1);

void warn_alloc(gfp_t gfp_mask, const unsigned long *nodemask, const char *fmt, ...) {
  // The quiet flag is tested first, so requests that asked for silence do not use up the rate
  // limit. A failed DMA request is not reported when that zone has no managed pages, as it could
  // not have succeeded.
  if ((gfp_mask & __GFP_NOWARN) || !___ratelimit(&warn_alloc_ratelimit, "warn_alloc") ||
      ((gfp_mask & __GFP_DMA) && !has_managed_dma()))
    return;
  va_list args;
  va_start(args, fmt);
  struct va_format vaf = {fmt, &args};
  // A local copy stands in for a null mask; with a width of 0 bits it prints as an empty list.
  unsigned long nodes = nodemask ? *nodemask : 0;
  pr_warn("%s: %pV, mode:%#x(%pGg), nodemask=%*pbl", current_task->comm, &vaf, gfp_mask,
          &gfp_mask, nodemask ? 1 : 0, &nodes);
  va_end(args);
  pr_cont("\n");
  dump_stack();
  report_memory_totals(0, nodemask);
}
