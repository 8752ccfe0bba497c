// Bringing the page allocator up: the zones and the memory map from the
// boot memory allocator's regions, the zone list and the mobility-grouping
// decision, the hand-over of boot memory to the free lists, the per-CPU
// page sets, the watermarks and low-memory reserves with their tuning
// values, and the memory reports.
#include "nolvo/swap.h"
#include "nolvo/kernel.h"
#include "nolvo/bdev.h"
#include "nolvo/init.h"
#include "nolvo/math.h"
#include "nolvo/memblock.h"
#include "nolvo/mm.h"
#include "nolvo/spinlock.h"
#include "nolvo/startup.h"
#include "nolvo/sysctl.h"
#include "nolvo/vmstat.h"
#include "nolvo/x86/pgtable.h"
#include "internal.h"
#include "../startup/boot_services.h"

// Turns the boot allocator's region tables into a working page allocator and then keeps its limits
// tuned. free_area_init fixes the zone borders, allocates one record per frame and leaves every
// record reserved; boot_memory_release later walks memory minus reservations and frees what it
// finds. The order matters: zone spans, memory map, zone list, then the hand-over, after which
// memblock_live is false. From there the tuning values are turned into watermarks and low-memory
// reserves, at start-up and again when a setting that feeds them is written. The reports at the
// end only read counters.
extern "C" char _stext[], _etext[], _sinittext[], _einittext[];

// ---- tuning values and names ----------------------------------------------------------

int min_free_kbytes = 1024;
// -1 stands for no user value: the computed minimum is never negative, so it wins in
// init_per_zone_wmark_min until min_free_kbytes_write stores a value here.
int user_min_free_kbytes = -1;
// In units of 1/10000 of a zone's managed pages: 10 asks for a gap of 0.1% between watermarks.
int watermark_scale_factor = 10;
int watermark_boost_factor = 15000;
// One divisor per zone: the reserve is the managed memory of the zones above, divided by this. 0
// switches the reserve off.
int lowmem_reserve_ratio[MAX_NR_ZONES] = {256, 32, 0, 0};
// Pages held back by reserves and high watermarks over all zones; si_mem_available takes it off
// the free pages.
unsigned long reserved_total;
// Keeps zonelists_build from laying the zones out a second time, and boot_memory_release from
// handing over pages when there is no memory map.
bool free_area_init_done;

// Both name tables are indexed by constant, so their order must follow the zone and migrate-type
// numbering.
const char *const zone_names[MAX_NR_ZONES] = {"DMA", "Normal", "HighMem", "Movable"};
const char *const migratetype_names[MIGRATE_TYPES] = {"Unmovable", "Movable", "Reclaimable",
                                                      "HighAtomic"};

// Highest frame of the DMA zone (16 MiB).
#define MAX_DMA_PFN 4096UL
// Pages the architecture keeps back in the DMA zone.
static unsigned long dma_reserve;

// ---- the boot-memory free-range iterator ------------------------------------------------

namespace {
// One node: a region belongs to node 0 whatever it records.
bool boot_region_skipped(const struct memblock_region *m, int nid, unsigned int flags) {
  // Node 0 and NUMA_NO_NODE select every region; another node number selects none.
  if (nid != NUMA_NO_NODE && nid != 0) return true;
  // The two flags work in opposite ways: MEMBLOCK_MIRROR narrows the walk to mirrored regions,
  // while MEMBLOCK_NOMAP widens it to regions that are otherwise left out.
  if ((flags & MEMBLOCK_MIRROR) && !(m->flags & MEMBLOCK_MIRROR)) return true;
  if ((m->flags & MEMBLOCK_NOMAP) && !(flags & MEMBLOCK_NOMAP)) return true;
  return false;
}
} // namespace

// The ranges of table a not covered by table b, in address order.  The
// index keeps the region of a in its low half and the gap of b in its high
// half; both become all ones when the walk is done.
void next_free_boot_range(u64 *idx, int nid, unsigned int flags, struct memblock_type *type_a,
                          struct memblock_type *type_b, phys_addr_t *out_start,
                          phys_addr_t *out_end, int *out_nid) {
  if (WARN_ONCE(nid == MAX_NUMNODES, "Usage of MAX_NUMNODES is deprecated. Use NUMA_NO_NODE instead\n"))
    nid = NUMA_NO_NODE;
  u32 idx_a = (u32)*idx;
  u32 idx_b = (u32)(*idx >> 32);
  // With memory [0, 100) and a reservation [20, 30), the first call returns [0, 20) and moves to
  // gap 1, the second returns [30, 100) and moves to the next region, and the third finds no
  // region and ends the walk.
  for (; idx_a < type_a->cnt; idx_a++) {
    const struct memblock_region *m = &type_a->regions[idx_a];
    phys_addr_t m_start = m->base;
    phys_addr_t m_end = m->base + m->size;
    int m_nid = m->nid;
    if (boot_region_skipped(m, nid, flags)) continue;
    // With no second table each region comes back whole, and the gap half of the index is just
    // carried along.
    if (!type_b) {
      if (out_start) *out_start = m_start;
      if (out_end) *out_end = m_end;
      if (out_nid) *out_nid = m_nid;
      idx_a++;
      *idx = (u32)idx_a | ((u64)idx_b << 32);
      return;
    }
    // Gap k of table b lies between its regions k-1 and k.
    for (; idx_b < type_b->cnt + 1; idx_b++) {
      // cnt regions leave cnt + 1 gaps: the first starts at address 0, the last runs to
      // PHYS_ADDR_MAX. For the last gap r points past the used entries, so only r[-1] is read.
      const struct memblock_region *r = &type_b->regions[idx_b];
      phys_addr_t r_start = idx_b ? r[-1].base + r[-1].size : 0;
      phys_addr_t r_end = idx_b < type_b->cnt ? r->base : PHYS_ADDR_MAX;
      // Gaps past the region's end belong to the next region.
      if (r_start >= m_end) break;
      // Gaps that end at or before the region's start are passed over for good, because idx_b is
      // not reset for the next region. Both tables must therefore be sorted by address and free of
      // overlaps.
      if (m_start < r_end) {
        if (out_start) *out_start = max(m_start, r_start);
        if (out_end) *out_end = min(m_end, r_end);
        if (out_nid) *out_nid = m_nid;
        // The range that ends first advances.
        if (m_end <= r_end) idx_a++;
        else idx_b++;
        *idx = (u32)idx_a | ((u64)idx_b << 32);
        return;
      }
    }
  }
  *idx = (u64)-1;
}

// Yields the parts of memory that are not reserved, without the NOMAP regions. The cursor holds
// table positions, so a body that adds or removes regions would make the walk skip or repeat
// ranges.
#define for_each_free_boot_range(i, p_start, p_end)                                           \
  for (i = 0, next_free_boot_range(&i, NUMA_NO_NODE, MEMBLOCK_NONE, &memblock.memory,         \
                                   &memblock.reserved, p_start, p_end, nullptr);              \
       i != (u64)-1; next_free_boot_range(&i, NUMA_NO_NODE, MEMBLOCK_NONE, &memblock.memory,  \
                                          &memblock.reserved, p_start, p_end, nullptr))

// ---- zones and the memory map --------------------------------------------------------------

namespace {

// The first frame of each zone and the frame one past its last; equal values mean an empty zone.
unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES];
unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES];

// pfn_up serves for the start of a range and pfn_down for its end, so partly covered pages drop
// out: [0x1800, 0x4800) gives frames 2 and 3.
inline unsigned long pfn_up(phys_addr_t a) { return (unsigned long)((a + PAGE_SIZE - 1) >> PAGE_SHIFT); }
inline unsigned long pfn_down(phys_addr_t a) { return (unsigned long)(a >> PAGE_SHIFT); }

// Frames of memory regions inside [start, end).
unsigned long __init present_pages_in_range(unsigned long start, unsigned long end) {
  unsigned long nr = 0;
  struct memblock_region *r;
  for_each_mem_region(r) {
    unsigned long s = max(pfn_up(r->base), start);
    unsigned long e = min(pfn_down(r->base + r->size), end);
    // A region with no whole page in the range has e at or below s; without the test the unsigned
    // difference would wrap.
    if (s < e) nr += e - s;
  }
  return nr;
}

// The result spans from the lowest to the highest whole frame, holes included. With no whole frame
// at all it is the empty range 0 to 0.
void __init node_pfn_range(unsigned long *start_pfn, unsigned long *end_pfn) {
  *start_pfn = -1UL;
  *end_pfn = 0;
  struct memblock_region *r;
  for_each_mem_region(r) {
    unsigned long s = pfn_up(r->base), e = pfn_down(r->base + r->size);
    if (s >= e) continue;
    *start_pfn = min(*start_pfn, s);
    *end_pfn = max(*end_pfn, e);
  }
  if (*start_pfn == -1UL) *start_pfn = 0;
}

void __init calculate_node_totalpages(struct pglist_data *pgdat, unsigned long node_start,
                               unsigned long node_end) {
  unsigned long totalpages = 0, realtotalpages = 0;
  for (int i = 0; i < MAX_NR_ZONES; i++) {
    struct zone *zone = &pgdat->node_zones[i];
    unsigned long zs = clamp(arch_zone_lowest_possible_pfn[i], node_start, node_end);
    unsigned long ze = clamp(arch_zone_highest_possible_pfn[i], node_start, node_end);
    unsigned long size = ze - zs;
    // A span includes holes, the present count does not. With RAM at [0x1000, 0x9f000) and from
    // 0x100000 up, a zone from frame 1 to 4096 spans 4095 frames, of which 158 + 3840 = 3998 are
    // present.
    unsigned long real = size ? present_pages_in_range(zs, ze) : 0;
    // An empty zone is put at frame 0, so that loops from its start to its end do not run.
    zone->start_pfn = size ? zs : 0;
    zone->spanned_pages = size;
    zone->present_count = real;
    totalpages += size;
    realtotalpages += real;
  }
  pgdat->node_spanned_pages = totalpages;
  pgdat->node_present_count = realtotalpages;
  printk(KERN_DEBUG "On node %d totalpages: %lu\n", pgdat->node_id, realtotalpages);
}

// One record per frame, from the node's first frame rounded down to a
// whole maximal block to its last rounded up.  The map is taken unzeroed:
// memmap_init initialises every record of it.
void __init alloc_memory_map(struct pglist_data *pgdat) {
  if (!pgdat->node_spanned_pages) return;
  // Free blocks are joined in aligned groups of up to this size, so the rounding gives frames
  // around the node's edges a record as well.
  unsigned long start = ALIGN_DOWN(pgdat->node_start_pfn, 1UL << (MAX_ORDER - 1));
  unsigned long offset = pgdat->node_start_pfn - start;
  unsigned long end = ALIGN_UP(pgdat->node_start_pfn + pgdat->node_spanned_pages,
                               1UL << (MAX_ORDER - 1));
  long size = (long)((end - start) * sizeof(struct page));
  struct page *map = (struct page *)memblock_alloc_try_nid_raw(
      (phys_addr_t)size, 64, 0, MEMBLOCK_ALLOC_ACCESSIBLE, pgdat->node_id);
  if (!map) panic("Failed to allocate %ld bytes for node %d memory map\n", size, pgdat->node_id);
  // map describes the rounded-down start, so the node's own map begins offset records in. mem_map
  // is moved back by the node's start to be indexed by frame number: with a node starting at frame
  // 1, offset is 1 and mem_map equals map again.
  pgdat->node_mem_map = map + offset;
  mem_map = pgdat->node_mem_map - pgdat->node_start_pfn;
  // One past the last frame of the node, not the last frame itself.
  max_mapnr = pgdat->node_start_pfn + pgdat->node_spanned_pages;
}

void __init alloc_pageblock_bits(struct pglist_data *pgdat, struct zone *zone) {
  zone->pageblock_bits = nullptr;
  // A zone may begin or end in the middle of a pageblock. Rounding the start down and the count up
  // gives those partial blocks an entry too.
  unsigned long first = ALIGN_DOWN(zone->start_pfn, pageblock_nr_pages);
  unsigned long blocks = DIV_ROUND_UP(zone_end_pfn(zone) - first, pageblock_nr_pages);
  unsigned long bits = blocks * NR_PAGEBLOCK_BITS;
  // Whole 32-bit words are allocated: 33 bits take 8 bytes.
  unsigned long bytes = ALIGN_UP(bits, 32UL) / 8;
  if (!bytes) return;
  zone->pageblock_bits =
      (unsigned long *)memblock_alloc_try_nid(bytes, 64, 0, MEMBLOCK_ALLOC_ACCESSIBLE, pgdat->node_id);
  if (!zone->pageblock_bits)
    panic("Failed to allocate %ld bytes for zone %s pageblock flags on node %d\n", (long)bytes,
          zone->name, pgdat->node_id);
}

void __init zone_init_free_lists(struct zone *zone) {
  for (unsigned int order = 0; order < MAX_ORDER; order++) {
    for (int t = 0; t < MIGRATE_TYPES; t++) INIT_LIST_HEAD(&zone->free_area[order].free_list[t]);
    zone->free_area[order].free_blocks = 0;
  }
}

// A record as start-up leaves it: one reference, unmapped, reserved, in its
// zone.  Boot memory hand-over frees what is free.
inline void init_single_page(struct page *page, int zone) {
  // Must come first, since it would wipe the zone, the count and the reserved mark set below.
  memset(page, 0, sizeof(*page));
  set_page_zone(page, zone);
  init_page_count(page);
  page_mapcount_reset(page);
  INIT_LIST_HEAD(&page->lru);
  __SetPageReserved(page);
}

// The zone a frame outside every zone's span is counted with: the nearest.
int __init zone_for_stray_pfn(const struct pglist_data *pgdat, unsigned long pfn) {
  // A frame below the first zone stays with ZONE_DMA; one past the last zone gets the highest
  // non-empty zone that starts at or before it.
  int best = ZONE_DMA;
  for (int i = 0; i < MAX_NR_ZONES; i++) {
    const struct zone *z = &pgdat->node_zones[i];
    if (!z->spanned_pages) continue;
    if (pfn >= z->start_pfn) best = i;
  }
  return best;
}

void __init memmap_init(struct pglist_data *pgdat) {
  unsigned long map_start = ALIGN_DOWN(pgdat->node_start_pfn, 1UL << (MAX_ORDER - 1));
  unsigned long map_end = ALIGN_UP(pgdat->node_start_pfn + pgdat->node_spanned_pages,
                                   1UL << (MAX_ORDER - 1));
  for (int j = 0; j < MAX_NR_ZONES; j++) {
    struct zone *zone = &pgdat->node_zones[j];
    // Walks the whole span, so frames in holes get a valid record too. They stay reserved, because
    // the hand-over only frees ranges the boot allocator lists as memory.
    for (unsigned long pfn = zone->start_pfn; pfn < zone_end_pfn(zone); pfn++) {
      struct page *page = pfn_to_page(pfn);
      init_single_page(page, j);
      // Every pageblock starts out movable.
      if (IS_ALIGNED(pfn, pageblock_nr_pages)) pageblock_set_type(page, MIGRATE_MOVABLE);
    }
  }
  // Records outside the zones (the map's rounding) stay reserved for good.
  for (unsigned long pfn = map_start; pfn < map_end; pfn++) {
    bool in_zone = false;
    for (int j = 0; j < MAX_NR_ZONES && !in_zone; j++)
      in_zone = zone_spans_pfn(&pgdat->node_zones[j], pfn);
    if (!in_zone) init_single_page(pfn_to_page(pfn), zone_for_stray_pfn(pgdat, pfn));
  }
}

void __init free_area_init_core(struct pglist_data *pgdat) {
  spin_lock_init(&pgdat->lru_list_lock);
  lru_set_init(&pgdat->lru_set);
  pgdat->lru_set.node = pgdat;
  init_waitqueue_head(&pgdat->kswapd_wait);
  init_waitqueue_head(&pgdat->pfmemalloc_wait);
  pgdat->wake_highest_zone = MAX_NR_ZONES;
  for (int j = 0; j < MAX_NR_ZONES; j++) {
    struct zone *zone = &pgdat->node_zones[j];
    unsigned long size = zone->spanned_pages;
    unsigned long freesize = zone->present_count;
    // The cost of the zone's own records in whole pages: with 32-byte records, 4096 frames would
    // take 131072 bytes, or 32 pages.
    unsigned long memmap_pages = ALIGN_UP(size * sizeof(struct page), PAGE_SIZE) >> PAGE_SHIFT;
    // Only low zones are charged for the map; a high-memory zone keeps its full present count.
    if (!is_highmem_idx(j)) {
      if (freesize >= memmap_pages) {
        freesize -= memmap_pages;
        if (memmap_pages)
          printk(KERN_DEBUG "  %s zone: %lu pages used for memmap\n", zone_names[j], memmap_pages);
      } else {
        pr_warn("  %s zone: %lu pages exceeds freesize %lu\n", zone_names[j], memmap_pages,
                freesize);
      }
    }
    if (j == 0 && freesize > dma_reserve) {
      freesize -= dma_reserve;
      printk(KERN_DEBUG "  %s zone: %lu pages reserved\n", zone_names[0], dma_reserve);
    }
    // An estimate that serves until the hand-over, when boot_memory_release clears it and the
    // pages actually freed are counted.
    zone->managed_count = freesize;
    zone->name = zone_names[j];
    zone->zone_node = pgdat;
    zone_pcp_init(zone);
    if (populated_zone(zone))
      printk("  %s zone: %lu pages, LIFO batch:%u\n", zone->name, zone->present_count,
             (unsigned int)zone_batchsize(zone));
    zone_init_free_lists(zone);
    // Empty zones have a name and valid list heads by now, so they can be walked, but get no
    // pageblock types and are not marked initialized.
    if (!size) continue;
    alloc_pageblock_bits(pgdat, zone);
    zone->initialized = 1;
  }
  // Runs after the loop because it writes pageblock types, which need the bitmap of each zone with
  // a span.
  memmap_init(pgdat);
}

} // namespace

// max_zone_pfn gives, for each zone below ZONE_MOVABLE, the frame one past its end. The entries
// are expected in rising order.
void __init free_area_init(unsigned long *max_zone_pfn) {
  struct pglist_data *pgdat = &contig_page_data;
  pageset_init(&boot_pageset);

  // Zone limits: each zone starts where the one below ends.
  unsigned long node_start, node_end;
  node_pfn_range(&node_start, &node_end);
  unsigned long start_pfn = node_start;
  for (int i = 0; i < ZONE_MOVABLE; i++) {
    // With RAM from frame 1 and limits 4096, 229376 and 262144, the zones become [1, 4096), [4096,
    // 229376) and [229376, 262144). A limit below the zone's start is raised to it, which leaves
    // the zone empty instead of negative.
    unsigned long end_pfn = max(max_zone_pfn[i], start_pfn);
    arch_zone_lowest_possible_pfn[i] = start_pfn;
    arch_zone_highest_possible_pfn[i] = end_pfn;
    start_pfn = end_pfn;
  }
  // No memory is set aside for movable allocations only.
  arch_zone_lowest_possible_pfn[ZONE_MOVABLE] = arch_zone_highest_possible_pfn[ZONE_MOVABLE] = 0;

  pr_info("Zone ranges:\n");
  for (int i = 0; i < MAX_NR_ZONES; i++) {
    if (i == ZONE_MOVABLE) continue;
    pr_info("  %-8s ", zone_names[i]);
    if (arch_zone_lowest_possible_pfn[i] == arch_zone_highest_possible_pfn[i])
      pr_cont("empty\n");
    else
      pr_cont("[mem %#018Lx-%#018Lx]\n", (u64)arch_zone_lowest_possible_pfn[i] << PAGE_SHIFT,
              ((u64)arch_zone_highest_possible_pfn[i] << PAGE_SHIFT) - 1);
  }
  pr_info("Movable zone start for each node\n");
  pr_info("Early memory node ranges\n");
  struct memblock_region *r;
  for_each_mem_region(r) {
    unsigned long s = pfn_up(r->base), e = pfn_down(r->base + r->size);
    if (s >= e) continue;
    pr_info("  node %3d: [mem %#018Lx-%#018Lx]\n", r->nid < 0 ? 0 : r->nid, (u64)s << PAGE_SHIFT,
            ((u64)e << PAGE_SHIFT) - 1);
  }

  pgdat->node_id = 0;
  pgdat->node_start_pfn = node_start;
  pr_info("Initmem setup node %d [mem %#018Lx-%#018Lx]\n", 0, (u64)node_start << PAGE_SHIFT,
          node_end ? ((u64)node_end << PAGE_SHIFT) - 1 : 0);
  // These three steps depend on each other: the map is sized from the spans computed first, and
  // the last step writes a record for each frame through that map.
  calculate_node_totalpages(pgdat, node_start, node_end);
  alloc_memory_map(pgdat);
  free_area_init_core(pgdat);
  // nr_zones is the highest populated index plus one: with DMA and Normal populated and HighMem
  // empty it becomes 2. Empty zones below the highest one are still included.
  for (int i = MAX_NR_ZONES - 1; i >= 0; i--) {
    if (populated_zone(&pgdat->node_zones[i])) {
      pgdat->nr_zones = i + 1;
      break;
    }
  }
  free_area_init_done = true;
}

// The zone limits of this machine: "DMA" up to 16 MiB, "Normal" up to the
// end of low memory, "HighMem" up to the end of RAM.
static void __init zone_sizes_init(void) {
  // A limit of 0 counts as not set: the end of RAM then comes from the boot allocator, and all
  // memory is taken as low memory.
  unsigned long end_pfn = max_pfn ? max_pfn : pfn_down(memblock_end_of_DRAM());
  unsigned long low_pfn = max_low_pfn ? max_low_pfn : end_pfn;
  // With 512 MiB, all of it low, the limits are 4096, 131072, 131072 and 131072, so HighMem comes
  // out empty. The last entry only fills the array; free_area_init does not read it.
  unsigned long max_zone_pfns[MAX_NR_ZONES] = {
      min(MAX_DMA_PFN, low_pfn), low_pfn, max(end_pfn, low_pfn), max(end_pfn, low_pfn)};
  free_area_init(max_zone_pfns);
}

// ---- zone lists and mobility grouping -------------------------------------------------------

bool mobility_grouping_should_be_off(unsigned long movable_pages) {
  // Grouping needs at least one pageblock per type. With 1024-page blocks and 4 types, less than
  // 4096 pages turns it off.
  return movable_pages < pageblock_nr_pages * MIGRATE_TYPES;
}

// Sums what each zone has above its high watermark. The figure therefore shrinks once watermarks
// are set, and differs between a call before compute_watermarks and one after it.
unsigned long free_pages_up_to_zone(int highest_zoneidx) {
  unsigned long sum = 0;
  struct zoneref *z;
  struct zone *zone;
  for_each_zone_zonelist(zone, z, &contig_page_data.node_zone_list, highest_zoneidx) {
    unsigned long size = zone_managed_pages(zone);
    unsigned long high = high_wmark_pages(zone);
    // A zone at or below its high watermark adds nothing; the unsigned difference would otherwise
    // wrap.
    if (size > high) sum += size - high;
  }
  return sum;
}

unsigned long nr_free_buffer_pages(void) { return free_pages_up_to_zone(gfp_zone(GFP_USER)); }

void rebuild_zone_lists(struct pglist_data *pgdat) {
  // Null stands for the only node.
  if (!pgdat) pgdat = &contig_page_data;
  // The list has to exist first, because the page count below walks it.
  build_zone_list(pgdat);
  unsigned long vm_total_pages = free_pages_up_to_zone(gfp_zone(GFP_HIGHUSER_MOVABLE));
  mobility_grouping_off = mobility_grouping_should_be_off(vm_total_pages);
  pr_info("Built %u zonelists, mobility grouping %s.  Total pages: %ld\n", 1u,
          mobility_grouping_off ? "off" : "on", (long)vm_total_pages);
}

// Step 12 of start-up.  The architecture set-up normally laid the zones out
// already; when it did not, they are laid out here from its limits.
void __init zonelists_build(void) {
  if (!free_area_init_done) zone_sizes_init();
  rebuild_zone_lists(&contig_page_data);
}

// ---- handing boot memory over ------------------------------------------------------------------

void node_clear_managed(struct pglist_data *pgdat) {
  // The counts so far are estimates. They must be zero before the hand-over, which adds the
  // released pages one by one or in blocks; otherwise the memory would be counted twice.
  for (int i = 0; i < MAX_NR_ZONES; i++) pgdat->node_zones[i].managed_count = 0;
}

namespace {

// Frees the frames [start, end) in the largest aligned blocks that fit.
unsigned long __init free_boot_pfn_range(unsigned long start, unsigned long end) {
  unsigned long count = 0;
  while (start < end) {
    // The lowest set bit of the frame number is the largest order it is aligned to. Frames 5 to 15
    // go out as blocks of 1 at 5, 2 at 6 and 8 at 8. Frame 0 is aligned to everything and
    // __builtin_ctzl is undefined for it, so it gets the top order directly.
    unsigned int order = start ? (unsigned int)__builtin_ctzl(start) : MAX_ORDER - 1;
    if (order > MAX_ORDER - 1) order = MAX_ORDER - 1;
    while (start + (1UL << order) > end) order--;
    free_boot_pages(pfn_to_page(start), order);
    start += 1UL << order;
    count += 1UL << order;
  }
  return count;
}

// Free low memory of the boot allocator goes to the free lists.
unsigned long __init free_low_boot_memory(void) {
  unsigned long count = 0;
  u64 i;
  phys_addr_t start, end;
  for_each_free_boot_range(i, &start, &end) {
    unsigned long s = pfn_up(start);
    // A free range that crosses the end of low memory is cut here; free_high_boot_memory picks up
    // the rest. Without a low-memory limit, the end of the memory map is the bound.
    unsigned long e = min(pfn_down(end), max_low_pfn ? max_low_pfn : max_mapnr);
    if (s < e) count += free_boot_pfn_range(s, e);
  }
  return count;
}

// Free high memory of the boot allocator goes over page by page.
void __init free_high_boot_memory(void) {
  for (int i = ZONE_HIGHMEM; i < MAX_NR_ZONES; i++) {
    struct zone *zone = &contig_page_data.node_zones[i];
    if (!zone->spanned_pages) continue;
    u64 it;
    phys_addr_t start, end;
    for_each_free_boot_range(it, &start, &end) {
      // The boot ranges are walked again for each zone and cut to its span. An empty intersection
      // has s at or above e, and the inner loop does not run.
      unsigned long s = max(pfn_up(start), zone->start_pfn);
      unsigned long e = min(pfn_down(end), zone_end_pfn(zone));
      // release_high_page keeps the totals itself, while the low-memory path returns a count that
      // boot_memory_release adds.
      for (unsigned long pfn = s; pfn < e; pfn++)
        if (pfn_valid(pfn)) release_high_page(pfn_to_page(pfn));
    }
  }
}

void __init mem_init_print_info(void) {
  unsigned long physpages = contig_page_data.node_present_count;
  unsigned long codesize = (unsigned long)(_etext - _stext);
  unsigned long datasize = (unsigned long)(_edata - _sdata);
  unsigned long rosize = (unsigned long)(__end_rodata - __start_rodata);
  unsigned long bss_size = (unsigned long)(__bss_stop - __bss_start);
  unsigned long init_data_size = (unsigned long)(__init_end - __init_begin);
  // This text is printed as part of the init figure below. When it lies inside the start-up region
  // it is first taken out of init_data_size, so that the sum does not hold it twice.
  unsigned long init_code_size = (unsigned long)(_einittext - _sinittext);
  // The start-up text lies inside the start-up region: count it once.
  if (+_sinittext >= +__init_begin && +_sinittext < +__init_end && init_data_size > init_code_size)
    init_data_size -= init_code_size;
  // Page counts are shifted by PAGE_SHIFT - 10 to give KiB, so 3 pages print as 12K. The reserved
  // figure is present pages minus those handed to the allocator.
  pr_info("Memory: %luK/%luK available (%luK kernel code, %luK rwdata, %luK rodata, %luK init, "
          "%luK bss, %luK reserved, %luK cma-reserved, %luK highmem%s%s)\n",
          nr_free_pages() << (PAGE_SHIFT - 10), physpages << (PAGE_SHIFT - 10), codesize >> 10,
          datasize >> 10, rosize >> 10, (init_data_size + init_code_size) >> 10, bss_size >> 10,
          (physpages - totalram_pages()) << (PAGE_SHIFT - 10), 0UL,
          totalhigh_pages() << (PAGE_SHIFT - 10), "", "");
}

} // namespace

// Step 23 of start-up: boot memory goes to the free lists, then the
// architecture checks its layout and the supervisor write protection.
void __init boot_memory_release(void) {
  if (free_area_init_done) {
    // Clearing comes before the first page is freed, so that no released page is lost from the
    // counts.
    node_clear_managed(&contig_page_data);
    unsigned long pages = free_low_boot_memory();
    atomic_long_add((long)pages, &_totalram_pages);
    free_high_boot_memory();
    // Cleared only after both walks, which still read the boot tables. From here on
    // reserved_range_release gives pages to the page allocator and no longer to memblock.
    memblock_live = false;
    mem_init_print_info();
  }
  x86_mem_init_checks();
}

void release_high_page(struct page *page) {
  // The record leaves start-up reserved. The mark is dropped and the count set to one so that
  // __free_pages can drop that last reference and put the page on a free list.
  __ClearPageReserved(page);
  init_page_count(page);
  __free_pages(page, 0);
  page_zone(page)->managed_count++;
  atomic_long_inc(&_totalram_pages);
  atomic_long_inc(&_totalhigh_pages);
}

unsigned long reserved_range_release(void *start, void *end, int poison, const char *name) {
  // Only pages wholly inside the range are released, since the rest of an edge page may be in use:
  // 0x1800 to 0x4800 frees 0x2000 and 0x3000, two pages.
  unsigned long b = ALIGN_UP((unsigned long)start, PAGE_SIZE);
  unsigned long e = ALIGN_DOWN((unsigned long)end, PAGE_SIZE);
  unsigned long pages = 0;
  for (unsigned long pos = b; pos < e; pos += PAGE_SIZE, pages++) {
    // The cast makes a negative poison a huge number, so -1 means no fill, while 0 to 255 is
    // written over the page before it is released.
    if ((unsigned int)poison <= 0xff) memset((void *)pos, poison, PAGE_SIZE);
    // pos is a kernel address in the linear mapping; taking off PAGE_OFFSET_BASE gives the
    // physical address that memblock works with.
    if (memblock_live || !mem_map) {
      // The page allocator has not taken memory over yet: the range goes
      // back to the boot allocator instead.
      memblock_free((phys_addr_t)(pos - PAGE_OFFSET_BASE), PAGE_SIZE);
      // The loop header still advances pos and pages, so pages returned to the boot allocator are
      // part of the result as well.
      continue;
    }
    struct page *page = virt_to_page((void *)pos);
    __ClearPageReserved(page);
    init_page_count(page);
    __free_pages(page, 0);
    // Adjusts the managed count, which was settled by the hand-over and does not yet include this
    // page.
    adjust_managed_page_count(page, 1);
  }
  if (pages && name) pr_info("Freeing %s memory: %ldK\n", name, (long)(pages << (PAGE_SHIFT - 10)));
  return pages;
}

// ---- per-CPU page sets -------------------------------------------------------------------------

namespace {
// One processor: each zone's own set is static.
struct per_cpu_pages zone_pagesets[MAX_NR_ZONES];
// Serialises changes of the per-CPU set sizes.
bool pcp_batch_busy;
} // namespace

// Step 40 of start-up: every populated zone gets its own per-CPU set.
void __init per_cpu_pagesets_setup(void) {
  struct zone *zone;
  for_each_populated_zone(zone) {
    // The set is initialised and sized completely before the zone points to it. The switch is done
    // with interrupts off, so an allocation from an interrupt cannot come in the middle of it.
    struct per_cpu_pages *pcp = &zone_pagesets[zone_idx(zone)];
    pageset_init(pcp);
    pageset_set_high_and_batch(zone, pcp);
    unsigned long flags;
    local_irq_save(flags);
    zone->cpu_pages = pcp;
    local_irq_restore(flags);
  }
}

int percpu_pagelist_fraction_write(int value) {
  // 0 is accepted, as is anything from 8 up; 1 to 7 are refused.
  if (value < 0 || (value >= 1 && value < 8)) return -EINVAL;
  while (READ_ONCE(pcp_batch_busy)) _cond_resched();
  WRITE_ONCE(pcp_batch_busy, true);
  if (value != percpu_pagelist_fraction) {
    percpu_pagelist_fraction = value;
    struct zone *zone;
    for_each_populated_zone(zone) {
      // boot_pageset does not belong to a single zone, so a zone still using it is left alone. Its
      // own set takes its size in per_cpu_pagesets_setup.
      if (zone->cpu_pages != &boot_pageset) pageset_set_high_and_batch(zone, zone->cpu_pages);
    }
  }
  WRITE_ONCE(pcp_batch_busy, false);
  return 0;
}

// Late start-up: the contiguity hint of every zone.
void __init page_alloc_late_setup(void) {
  struct zone *zone;
  for_each_populated_zone(zone) zone_mark_contiguous(zone);
}

// ---- watermarks and reserves -----------------------------------------------------------------------

void compute_reserved_total(void) {
  struct pglist_data *pgdat = &contig_page_data;
  unsigned long total = 0;
  for (int i = 0; i < MAX_NR_ZONES; i++) {
    struct zone *zone = &pgdat->node_zones[i];
    long max = 0;
    // The largest reserve stands for the zone, because the reserves for different request types
    // overlap and are not added up.
    for (int j = i; j < MAX_NR_ZONES; j++)
      if (zone->lowmem_reserve[j] > max) max = zone->lowmem_reserve[j];
    unsigned long m = (unsigned long)max + high_wmark_pages(zone);
    // A small zone cannot hold back more than it has: reserve 976 and high watermark 60 make 1036,
    // but a zone of 800 managed pages counts 800.
    if (m > zone_managed_pages(zone)) m = zone_managed_pages(zone);
    total += m;
  }
  pgdat->reserved_total = total;
  // The same total is kept on the node and globally, so both must be written together.
  reserved_total = total;
}

void compute_watermarks(void) {
  // From KiB to pages: 4096 KiB are 1024 pages.
  unsigned long pages_min = (unsigned long)min_free_kbytes >> (PAGE_SHIFT - 10);
  unsigned long lowmem_pages = 0;
  struct zone *zone;
  // High memory is left out of the divisor, so the low zones together share out the whole minimum,
  // apart from rounding down.
  for_each_zone(zone) if (!is_highmem(zone)) lowmem_pages += zone_managed_pages(zone);

  for_each_zone(zone) {
    unsigned long flags;
    // Interrupts stay off while one zone's marks change, so an allocation from an interrupt does
    // not see a new minimum beside an old low or high mark.
    local_irq_save(flags);
    unsigned long managed = zone_managed_pages(zone);
    // The share of the minimum this zone keeps, in proportion to its size.
    u64 tmp = lowmem_pages ? (u64)pages_min * managed / lowmem_pages : 0;
    // A high-memory zone gets a small fixed-range minimum instead of a share: 65536 managed pages
    // give 64, and the result stays within 32 to 128.
    if (is_highmem(zone)) {
      zone->watermark[WMARK_MIN] = clamp(managed / 1024, 32UL, 128UL);
    } else {
      zone->watermark[WMARK_MIN] = (unsigned long)tmp;
    }
    unsigned long factor = (unsigned long)watermark_scale_factor;
    // managed * factor / 10000, split into quotient and remainder to keep the products small. With
    // 1024 pages of minimum, 204800 low pages and a zone of 4096, the share is 20, a quarter of it
    // 5 and the scaled value 4. The gap is the larger, 5, so the marks are 20, 25 and 30.
    u64 scaled = (u64)(managed / 10000) * factor + (u64)(managed % 10000) * factor / 10000;
    u64 gap = max(tmp >> 2, scaled);
    // New marks drop any temporary boost that was added to the old ones.
    zone->wmark_boost = 0;
    zone->watermark[WMARK_LOW] = zone->watermark[WMARK_MIN] + (unsigned long)gap;
    zone->watermark[WMARK_HIGH] = zone->watermark[WMARK_MIN] + (unsigned long)(gap * 2);
    local_irq_restore(flags);
  }
  // The total contains the high watermarks just changed.
  compute_reserved_total();
}

void compute_lowmem_reserves(void) {
  struct pglist_data *pgdat = &contig_page_data;
  // The last zone has nothing above it, so it gets no reserve.
  for (int i = 0; i < MAX_NR_ZONES - 1; i++) {
    struct zone *zone = &pgdat->node_zones[i];
    int ratio = lowmem_reserve_ratio[i];
    // A zone with no managed pages has its reserves zeroed; so does one with ratio 0, which also
    // keeps the division below from dividing by zero.
    bool clear = !ratio || !zone_managed_pages(zone);
    unsigned long managed = 0;
    for (int j = i + 1; j < MAX_NR_ZONES; j++) {
      if (clear) {
        zone->lowmem_reserve[j] = 0;
      } else {
        // managed grows with j, so a request that may use higher zones meets a larger reserve.
        // With ratio 256, 200000 pages in the next zone and 50000 in the one after, the reserves
        // are 781 and 976.
        managed += zone_managed_pages(&pgdat->node_zones[j]);
        zone->lowmem_reserve[j] = (long)(managed / (unsigned long)ratio);
      }
    }
  }
  // The total also contains the largest reserve of each zone, so it follows every change here.
  compute_reserved_total();
}

void init_per_zone_wmark_min(void) {
  unsigned long lowmem_kbytes = nr_free_buffer_pages() * (PAGE_SIZE >> 10);
  // The minimum grows with the square root of low memory: 1 GiB is 1048576 KiB, times 16 is
  // 16777216, and the root is 4096 KiB. Four times the memory only doubles it.
  int new_min_free_kbytes = (int)int_sqrt(lowmem_kbytes * 16);
  // A user value is replaced only by a larger computed one, and that is then limited to 128 KiB to
  // 256 MiB. In the other case min_free_kbytes keeps what it had.
  if (new_min_free_kbytes > user_min_free_kbytes) {
    min_free_kbytes = clamp(new_min_free_kbytes, 128, 262144);
  } else {
    pr_warn("min_free_kbytes is not updated to %d because user defined value %d is preferred\n",
            new_min_free_kbytes, user_min_free_kbytes);
  }
  // Recomputed in either case, since the zone sizes may have changed even when the minimum has
  // not.
  compute_watermarks();
  compute_lowmem_reserves();
}

static int __init init_per_zone_wmark_min_call(void) {
  init_per_zone_wmark_min();
  return 0;
}
postcore_initcall(init_per_zone_wmark_min_call);

int min_free_kbytes_write(int value) {
  if (value < 0) return -EINVAL;
  min_free_kbytes = value;
  // Remembered separately, so that a later init_per_zone_wmark_min does not lower the user's
  // choice. The reserves do not depend on this value and need no new computation.
  user_min_free_kbytes = value;
  compute_watermarks();
  return 0;
}

int watermark_scale_factor_write(int value) {
  // 1 to 1000 means 0.01% to 10% of a zone. A refused value leaves the old factor and the
  // watermarks as they were.
  if (value < 1 || value > 1000) return -EINVAL;
  watermark_scale_factor = value;
  compute_watermarks();
  return 0;
}

int lowmem_reserve_ratio_write(const int *values) {
  // Values below 1 become 0, which turns that zone's reserve off. values may be
  // lowmem_reserve_ratio itself, since each element is read before the same one is written.
  for (int i = 0; i < MAX_NR_ZONES; i++) lowmem_reserve_ratio[i] = values[i] < 1 ? 0 : values[i];
  compute_lowmem_reserves();
  return 0;
}

// ---- the "vm" settings ----------------------------------------------------------------------------

namespace {

// Each file is parsed by the integer handler into a copy of its value; a
// good write then goes through the knob's writer, which keeps the derived
// values in step.
int knob_handler(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos,
                 int (*apply)(const int *values)) {
  // Room for the longest setting, one value per zone; an entry's maxlen must not ask for more.
  int values[MAX_NR_ZONES];
  int count = entry->maxlen / (int)sizeof(int);
  memcpy(values, entry->data, (size_t)count * sizeof(int));
  // The copied entry keeps the limits in extra1 and extra2 but points to the local values, so text
  // that fails to parse or lies out of range does not touch the live setting.
  struct sysctl_table copy = *entry;
  copy.data = values;
  int ret = proc_dointvec_minmax(&copy, write, buffer, lenp, ppos);
  // A read ends here, as does a failed parse; only a good write reaches apply.
  if (ret || !write) return ret;
  return apply(values);
}

int apply_min_free_kbytes(const int *v) { return min_free_kbytes_write(v[0]); }
int apply_watermark_scale_factor(const int *v) { return watermark_scale_factor_write(v[0]); }
// Nothing is derived from this value here, so storing it is enough. The lower bound of 0 comes
// from the table entry.
int apply_watermark_boost_factor(const int *v) {
  watermark_boost_factor = v[0];
  return 0;
}
int apply_percpu_pagelist_fraction(const int *v) { return percpu_pagelist_fraction_write(v[0]); }

int min_free_kbytes_handler(const struct sysctl_table *e, int write, void *buf, size_t *lenp, s64 *ppos) {
  return knob_handler(e, write, buf, lenp, ppos, apply_min_free_kbytes);
}
int watermark_scale_factor_handler(const struct sysctl_table *e, int write, void *buf, size_t *lenp,
                                   s64 *ppos) {
  return knob_handler(e, write, buf, lenp, ppos, apply_watermark_scale_factor);
}
int watermark_boost_factor_handler(const struct sysctl_table *e, int write, void *buf, size_t *lenp,
                                   s64 *ppos) {
  return knob_handler(e, write, buf, lenp, ppos, apply_watermark_boost_factor);
}
// The ratios are parsed in place; whatever the text held, the reserves are
// recomputed from them and the write succeeds.
int lowmem_reserve_ratio_handler(const struct sysctl_table *e, int write, void *buf, size_t *lenp,
                                 s64 *ppos) {
  int ret = proc_dointvec_minmax(e, write, buf, lenp, ppos);
  if (!write) return ret;
  // Passing the live array to its own writer turns negative entries into 0 and brings the reserves
  // in line.
  lowmem_reserve_ratio_write(lowmem_reserve_ratio);
  return 0;
}
int percpu_pagelist_fraction_handler(const struct sysctl_table *e, int write, void *buf, size_t *lenp,
                                     s64 *ppos) {
  return knob_handler(e, write, buf, lenp, ppos, apply_percpu_pagelist_fraction);
}

// A variable because the table takes the limit by address. It has to agree with the range check in
// watermark_scale_factor_write.
const int scale_factor_max = 1000;

// Each handler must match its data: a value changed without its writer would leave watermarks or
// reserves computed from the old one. lowmem_reserve_ratio has no limits here, as its writer sorts
// out small values. The empty entry ends the table.
struct sysctl_table page_alloc_sysctls[] = {
    {.name = "min_free_kbytes", .data = &min_free_kbytes, .maxlen = sizeof(int), .mode = 0644,
     .handler = min_free_kbytes_handler, .extra1 = SYSCTL_ZERO},
    {.name = "watermark_boost_factor", .data = &watermark_boost_factor, .maxlen = sizeof(int),
     .mode = 0644, .handler = watermark_boost_factor_handler, .extra1 = SYSCTL_ZERO},
    {.name = "watermark_scale_factor", .data = &watermark_scale_factor, .maxlen = sizeof(int),
     .mode = 0644, .handler = watermark_scale_factor_handler, .extra1 = SYSCTL_ONE,
     .extra2 = (void *)&scale_factor_max},
    {.name = "percpu_pagelist_fraction", .data = &percpu_pagelist_fraction, .maxlen = sizeof(int),
     .mode = 0644, .handler = percpu_pagelist_fraction_handler, .extra1 = SYSCTL_ZERO},
    {.name = "lowmem_reserve_ratio", .data = lowmem_reserve_ratio,
     .maxlen = (int)sizeof(lowmem_reserve_ratio), .mode = 0644, .handler = lowmem_reserve_ratio_handler},
    {},
};

int __init page_alloc_sysctl_init(void) {
  register_sysctl("vm", page_alloc_sysctls);
  return 0;
}

} // namespace

core_initcall(page_alloc_sysctl_init);

// ---- reports -------------------------------------------------------------------------------------

void si_meminfo(struct sysinfo_mem *val) {
  val->totalram = totalram_pages();
  val->sharedram = global_node_page_state(NR_SHMEM);
  val->freeram = global_zone_page_state(NR_FREE_PAGES);
  val->bufferram = blockdev_cache_page_count();
  val->totalhigh = totalhigh_pages();
  unsigned long freehigh = 0;
  struct zone *zone;
  // Free pages are counted per zone; only the high-memory zones go into this figure, which is part
  // of freeram as well.
  for_each_populated_zone(zone) if (is_highmem(zone)) freehigh += zone_page_state(zone, NR_FREE_PAGES);
  val->freehigh = freehigh;
  // The counts above are in pages; this tells the reader how many bytes one unit is.
  val->mem_unit = PAGE_SIZE;
}

// Estimates what new work could use without swapping. With 10000 pages free, 2000 reserved, a
// low-watermark sum of 1278, 6000 file pages and 1000 reclaimable ones, it gives 8000 + 4722 + 500
// = 13222.
long si_mem_available(void) {
  unsigned long wmark_low = 0;
  struct zone *zone;
  for_each_zone(zone) wmark_low += low_wmark_pages(zone);
  // Signed, because the reserved total can exceed the free pages; a final result below zero is
  // reported as 0.
  long available = (long)global_zone_page_state(NR_FREE_PAGES) - (long)reserved_total;
  unsigned long pagecache =
      global_node_page_state(NR_ACTIVE_FILE) + global_node_page_state(NR_INACTIVE_FILE);
  // Part of the cache is assumed to be needed: half of it or the low-watermark sum, whichever is
  // less. Here 6000 pages lose 1278, while 1000 pages would lose 500. The reclaimable kernel
  // memory below is treated the same way.
  pagecache -= min(pagecache / 2, wmark_low);
  available += (long)pagecache;
  unsigned long reclaimable = global_node_page_state(NR_SLAB_RECLAIMABLE) +
                              global_node_page_state(NR_KERNEL_MISC_RECLAIMABLE);
  available += (long)(reclaimable - min(reclaimable / 2, wmark_low));
  return available < 0 ? 0 : available;
}

namespace {
// Pages to KiB: with 4 KiB pages, 3 becomes 12.
inline unsigned long k(unsigned long pages) { return pages << (PAGE_SHIFT - 10); }

unsigned long zone_pcp_count(const struct zone *zone) {
  // A zone that has no page set yet counts as holding no pages.
  return zone->cpu_pages ? (unsigned long)zone->cpu_pages->count : 0;
}
} // namespace

void print_free_areas(unsigned int filter, const unsigned long *nodemask) {
  (void)filter;
  (void)nodemask;
  unsigned long free_pcp = 0;
  struct zone *zone;
  // Pages parked in per-CPU sets are not on the free lists, so they are reported apart from the
  // free count.
  for_each_populated_zone(zone) free_pcp += zone_pcp_count(zone);

  printk("active_anon:%lu inactive_anon:%lu isolated_anon:%lu\n"
         " active_file:%lu inactive_file:%lu isolated_file:%lu\n"
         " unevictable:%lu dirty:%lu writeback:%lu\n"
         " slab_reclaimable:%lu slab_unreclaimable:%lu\n"
         " mapped:%lu shmem:%lu pagetables:%lu bounce:%lu\n"
         " free:%lu free_pcp:%lu free_cma:%lu\n",
         global_node_page_state(NR_ACTIVE_ANON), global_node_page_state(NR_INACTIVE_ANON),
         global_node_page_state(NR_ISOLATED_ANON), global_node_page_state(NR_ACTIVE_FILE),
         global_node_page_state(NR_INACTIVE_FILE), global_node_page_state(NR_ISOLATED_FILE),
         global_node_page_state(NR_UNEVICTABLE), global_node_page_state(NR_FILE_DIRTY),
         global_node_page_state(NR_WRITEBACK), global_node_page_state(NR_SLAB_RECLAIMABLE),
         global_node_page_state(NR_SLAB_UNRECLAIMABLE), global_node_page_state(NR_FILE_MAPPED),
         global_node_page_state(NR_SHMEM), global_zone_page_state(NR_PAGETABLE),
         global_zone_page_state(NR_BOUNCE), global_zone_page_state(NR_FREE_PAGES), free_pcp, 0UL);

  struct pglist_data *pgdat = &contig_page_data;
  // The kernel-stack counter is already in KiB, so it is the one size here that does not go
  // through k().
  printk("Node %d active_anon:%lukB inactive_anon:%lukB active_file:%lukB inactive_file:%lukB "
         "unevictable:%lukB isolated(anon):%lukB isolated(file):%lukB mapped:%lukB dirty:%lukB "
         "writeback:%lukB shmem:%lukB writeback_tmp:%lukB kernel_stack:%lukB "
         "all_unreclaimable? %s\n",
         pgdat->node_id, k(node_page_state(pgdat, NR_ACTIVE_ANON)),
         k(node_page_state(pgdat, NR_INACTIVE_ANON)), k(node_page_state(pgdat, NR_ACTIVE_FILE)),
         k(node_page_state(pgdat, NR_INACTIVE_FILE)), k(node_page_state(pgdat, NR_UNEVICTABLE)),
         k(node_page_state(pgdat, NR_ISOLATED_ANON)), k(node_page_state(pgdat, NR_ISOLATED_FILE)),
         k(node_page_state(pgdat, NR_FILE_MAPPED)), k(node_page_state(pgdat, NR_FILE_DIRTY)),
         k(node_page_state(pgdat, NR_WRITEBACK)), k(node_page_state(pgdat, NR_SHMEM)),
         k(node_page_state(pgdat, NR_WRITEBACK_TEMP)), node_page_state(pgdat, NR_KERNEL_STACK_KB),
         pgdat->reclaim_failures >= 16 ? "yes" : "no");

  for_each_populated_zone(zone) {
    // With one processor the local set is the only one, so free_pcp and local_pcp show the same
    // number.
    printk("%s free:%lukB min:%lukB low:%lukB high:%lukB reserved_highatomic:%luKB "
           "active_anon:%lukB inactive_anon:%lukB active_file:%lukB inactive_file:%lukB "
           "unevictable:%lukB writepending:%lukB present:%lukB managed:%lukB mlocked:%lukB "
           "pagetables:%lukB bounce:%lukB free_pcp:%lukB local_pcp:%ukB free_cma:%lukB\n",
           zone->name, k(zone_page_state(zone, NR_FREE_PAGES)), k(min_wmark_pages(zone)),
           k(low_wmark_pages(zone)), k(high_wmark_pages(zone)), k(zone->reserved_highatomic),
           k(zone_page_state(zone, NR_ZONE_ACTIVE_ANON)),
           k(zone_page_state(zone, NR_ZONE_INACTIVE_ANON)),
           k(zone_page_state(zone, NR_ZONE_ACTIVE_FILE)),
           k(zone_page_state(zone, NR_ZONE_INACTIVE_FILE)),
           k(zone_page_state(zone, NR_ZONE_UNEVICTABLE)),
           k(zone_page_state(zone, NR_ZONE_WRITE_PENDING)), k(zone->present_count),
           k(zone_managed_pages(zone)), k(zone_page_state(zone, NR_MLOCK)),
           k(zone_page_state(zone, NR_PAGETABLE)), k(zone_page_state(zone, NR_BOUNCE)),
           k(zone_pcp_count(zone)), (unsigned int)k(zone_pcp_count(zone)), 0UL);
    printk("lowmem_reserve[]:");
    for (int i = 0; i < MAX_NR_ZONES; i++) pr_cont(" %ld", zone->lowmem_reserve[i]);
    pr_cont("\n");
  }

  for_each_populated_zone(zone) {
    unsigned long nr[MAX_ORDER];
    unsigned char types[MAX_ORDER];
    unsigned long total = 0;
    unsigned long flags;
    // The lists are copied to local arrays with interrupts off, so the counts fit together; the
    // slow printing waits until interrupts are on again.
    local_irq_save(flags);
    for (unsigned int order = 0; order < MAX_ORDER; order++) {
      struct free_area *area = &zone->free_area[order];
      nr[order] = area->free_blocks;
      // A block of this order holds 1 << order pages: 3 blocks of order 2 add 12 pages and print
      // as 3*16kB.
      total += nr[order] << order;
      types[order] = 0;
      for (int t = 0; t < MIGRATE_TYPES; t++)
        if (!list_empty(&area->free_list[t])) types[order] |= 1 << t;
    }
    local_irq_restore(flags);
    printk("%s: ", zone->name);
    for (unsigned int order = 0; order < MAX_ORDER; order++) {
      pr_cont("%lu*%lukB ", nr[order], k(1UL << order));
      if (nr[order]) {
        // One letter for each type with a non-empty list, in the order of migratetype_names; E
        // stands for Reclaimable. Bits 0 and 1 set in types print as (UM).
        static const char letters[MIGRATE_TYPES] = {'U', 'M', 'E', 'H'};
        char tmp[MIGRATE_TYPES + 1];
        int n = 0;
        for (int t = 0; t < MIGRATE_TYPES; t++)
          if (types[order] & (1 << t)) tmp[n++] = letters[t];
        tmp[n] = '\0';
        pr_cont("(%s) ", tmp);
      }
    }
    pr_cont("= %lukB\n", k(total));
  }
  printk("%ld total pagecache pages\n", (long)global_node_page_state(NR_FILE_PAGES));
  swap_cache_report();
}
