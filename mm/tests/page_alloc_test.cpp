// Tests of the page allocator: the page record, the zones laid out from the
// boot memory regions, the buddy lists (splitting, merging, placement,
// fallback), allocation flags and watermarks, the per-CPU lists, the free
// checks, the derived settings and the memory reports.  The suite also runs
// with 32 MiB, 256 MiB, 1 GiB and 3 GiB of memory.
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/console.h"
#include "nolvo/kernel.h"
#include "nolvo/math.h"
#include "nolvo/memblock.h"
#include "nolvo/sched.h"
#include "nolvo/sprintf.h"
#include "nolvo/mm.h"
#include "nolvo/notifier.h"
#include "nolvo/oom.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/vmstat.h"
#include "nolvo/x86/fixmap.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/proc_fs.h"
#include "nolvo/stat.h"
#include "../internal.h"
#include "../../fs/kernfs/tests/kernfs_fixture.h"

namespace {

// ---- helpers -------------------------------------------------------------------

char capture_buf[16384];
struct ktest_capture capture_rec;
#define capture_len (capture_rec.len)

void capture_start() { ktest_capture_begin(&capture_rec, capture_buf, sizeof(capture_buf)); }
void capture_stop() { ktest_capture_end(&capture_rec); }
bool captured(const char *text) { return strstr(capture_buf, text) != nullptr; }

struct zone *zone_of(int idx) { return &contig_page_data.node_zones[idx]; }

// Free blocks per order of a zone, and its free-page count, with the
// per-CPU lists emptied first.
struct free_snapshot {
  unsigned long blocks[MAX_ORDER];
  unsigned long free_pages;
};
free_snapshot snapshot(struct zone *zone) {
  drain_local_cpu_pages(nullptr);
  free_snapshot s;
  unsigned long flags;
  local_irq_save(flags);
  for (unsigned int o = 0; o < MAX_ORDER; o++) s.blocks[o] = zone->free_area[o].free_blocks;
  s.free_pages = zone_page_state(zone, NR_FREE_PAGES);
  local_irq_restore(flags);
  return s;
}
bool same(const free_snapshot &a, const free_snapshot &b) {
  if (a.free_pages != b.free_pages) return false;
  for (unsigned int o = 0; o < MAX_ORDER; o++)
    if (a.blocks[o] != b.blocks[o]) return false;
  return true;
}

unsigned long pfn_up(phys_addr_t a) { return (unsigned long)((a + 4095) >> 12); }
unsigned long pfn_down(phys_addr_t a) { return (unsigned long)(a >> 12); }

unsigned long memory_frames_in(unsigned long start, unsigned long end) {
  unsigned long n = 0;
  struct memblock_region *r;
  for_each_mem_region(r) {
    unsigned long s = max(pfn_up(r->base), start), e = min(pfn_down(r->base + r->size), end);
    if (s < e) n += e - s;
  }
  return n;
}

bool on_list(struct list_head *head, struct page *page) {
  struct page *p;
  list_for_each_entry(p, head, lru) if (p == page) return true;
  return false;
}
bool on_pcp(struct zone *zone, struct page *page) {
  for (int t = 0; t < MIGRATE_PCPTYPES; t++)
    if (on_list(&zone->cpu_pages->lists[t], page)) return true;
  return false;
}

} // namespace

// ---- the record ------------------------------------------------------------------

static void t_page_record(struct ktest *t) {
  KT_EXPECT_EQ(t, sizeof(struct page), 40u);
  KT_EXPECT_EQ(t, alignof(struct page), 8u);
  KT_EXPECT_TRUE(t, pfn_to_page(0) == mem_map);
  KT_EXPECT_EQ(t, page_to_pfn(mem_map), 0ul);
  KT_EXPECT_TRUE(t, pfn_valid(max_mapnr - 1));
  KT_EXPECT_FALSE(t, pfn_valid(max_mapnr));
  KT_EXPECT_EQ(t, max_mapnr, contig_page_data.node_start_pfn + contig_page_data.node_spanned_pages);
  KT_EXPECT_TRUE(t, contig_page_data.node_mem_map == pfn_to_page(contig_page_data.node_start_pfn));

  struct page *page = alloc_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, page != nullptr);
  void *addr = page_address(page);
  KT_EXPECT_EQ(t, (unsigned long)addr, 0xc0000000ul + (page_to_pfn(page) << 12));
  KT_EXPECT_TRUE(t, virt_to_page(addr) == page);
  KT_EXPECT_EQ(t, page_ref_count(page), 1);
  KT_EXPECT_EQ(t, atomic_read(&page->_mapcount), -1);
  KT_EXPECT_FALSE(t, page_mapcount_is_typed(page));
  KT_EXPECT_EQ(t, page->index, 0ul);  // not from the emergency reserve
  KT_EXPECT_FALSE(t, PageHighMem(page));
  // Buddy type: the word reads 0xFFFFFF7F and is not a map count.
  __SetPageBuddy(page);
  KT_EXPECT_EQ(t, (unsigned int)atomic_read(&page->_mapcount), 0xFFFFFF7Fu);
  KT_EXPECT_TRUE(t, PageBuddy(page));
  KT_EXPECT_TRUE(t, page_mapcount_is_typed(page));
  KT_EXPECT_FALSE(t, PageTable(page));
  __ClearPageBuddy(page);
  KT_EXPECT_EQ(t, atomic_read(&page->_mapcount), -1);
  __free_page(page);
  // Freeing clears the flag bits but keeps the zone bits.
  KT_EXPECT_EQ(t, page->flags & PAGE_FLAGS_MASK, 0ul);
  KT_EXPECT_EQ(t, page->flags >> ZONES_PGSHIFT, (unsigned long)page_zonenum(page));
}

// ---- zones from the boot memory regions ----------------------------------------------

static void t_zone_layout(struct ktest *t) {
  struct pglist_data *pgdat = &contig_page_data;
  unsigned long node_start = -1ul, node_end = 0;
  struct memblock_region *r;
  for_each_mem_region(r) {
    unsigned long s = pfn_up(r->base), e = pfn_down(r->base + r->size);
    if (s >= e) continue;
    node_start = min(node_start, s);
    node_end = max(node_end, e);
  }
  KT_EXPECT_EQ(t, pgdat->node_start_pfn, node_start);
  KT_EXPECT_EQ(t, pgdat->node_spanned_pages, node_end - node_start);
  KT_EXPECT_EQ(t, pgdat->node_present_count, memory_frames_in(node_start, node_end));

  // "DMA" to 16 MiB, "Normal" to the end of low memory, "HighMem" above it,
  // "Movable" empty; each clamped to the node.
  unsigned long limits[MAX_NR_ZONES + 1] = {node_start, min(4096ul, max_low_pfn), max_low_pfn,
                                            max(max_pfn, max_low_pfn), max(max_pfn, max_low_pfn)};
  unsigned long managed_sum = 0, high_sum = 0;
  for (int i = 0; i < MAX_NR_ZONES; i++) {
    struct zone *z = zone_of(i);
    unsigned long s = clamp(limits[i], node_start, node_end);
    unsigned long e = clamp(limits[i + 1], node_start, node_end);
    if (i == ZONE_MOVABLE) s = e = node_start;
    KT_EXPECT_STREQ(t, z->name, zone_names[i]);
    KT_EXPECT_EQ(t, z->spanned_pages, e - s);
    if (e > s) KT_EXPECT_EQ(t, z->start_pfn, s);
    KT_EXPECT_EQ(t, z->present_count, memory_frames_in(s, e));
    KT_EXPECT_LE(t, z->managed_count, z->present_count);
    KT_EXPECT_TRUE(t, z->zone_node == pgdat);
    // Every frame that is not reserved was handed to the allocator.
    unsigned long unreserved = 0;
    for (unsigned long pfn = z->start_pfn; pfn < zone_end_pfn(z); pfn++) {
      struct page *p = pfn_to_page(pfn);
      if (!PageReserved(p)) unreserved++;
      if (page_zonenum(p) != (unsigned int)i) {
        KT_FAIL(t, "pfn %lx of zone %d has zone bits %u", pfn, i, page_zonenum(p));
        break;
      }
    }
    KT_EXPECT_EQ(t, unreserved, z->managed_count);
    managed_sum += z->managed_count;
    if (i >= ZONE_HIGHMEM) high_sum += z->managed_count;
  }
  KT_EXPECT_GT(t, zone_of(ZONE_DMA)->present_count, 0ul);
  KT_EXPECT_GT(t, zone_of(ZONE_NORMAL)->present_count, 0ul);
  KT_EXPECT_EQ(t, totalram_pages(), managed_sum);
  KT_EXPECT_EQ(t, totalhigh_pages(), high_sum);
  KT_EXPECT_EQ(t, (unsigned long)high_memory, 0xc0000000ul + (max_low_pfn << 12));

  // The zone list: populated zones, highest first, then a null entry.
  struct zoneref *zr = pgdat->node_zone_list._zonerefs;
  for (int i = MAX_NR_ZONES - 1; i >= 0; i--) {
    if (!populated_zone(zone_of(i))) continue;
    KT_EXPECT_TRUE(t, zr->zone == zone_of(i));
    KT_EXPECT_EQ(t, zr->zone_idx, i);
    zr++;
  }
  KT_EXPECT_TRUE(t, zr->zone == nullptr);
  // Every machine of the test set-ups has far more than 4096 movable pages.
  KT_EXPECT_FALSE(t, mobility_grouping_off);
}

// The free counters agree with the free lists, zone by zone and in total.
static void t_free_counts_match_lists(struct ktest *t) {
  drain_local_cpu_pages(nullptr);
  unsigned long flags;
  local_irq_save(flags);
  unsigned long total = 0;
  bool ok = true;
  unsigned long bad_zone = 0, listed = 0, counted = 0;
  for (int i = 0; i < MAX_NR_ZONES; i++) {
    struct zone *z = zone_of(i);
    unsigned long pages = 0;
    for (unsigned int o = 0; o < MAX_ORDER; o++) {
      unsigned long blocks = 0;
      for (int mt = 0; mt < MIGRATE_TYPES; mt++) {
        struct page *p;
        list_for_each_entry(p, &z->free_area[o].free_list[mt], lru) {
          blocks++;
          if (!PageBuddy(p) || p->private_data != o || page_zonenum(p) != (unsigned int)i ||
              (page_to_pfn(p) & ((1ul << o) - 1)))
            ok = false;
        }
      }
      if (blocks != z->free_area[o].free_blocks) ok = false;
      pages += blocks << o;
    }
    if (pages != zone_page_state(z, NR_FREE_PAGES) && ok) {
      ok = false;
      bad_zone = i;
      listed = pages;
      counted = zone_page_state(z, NR_FREE_PAGES);
    }
    total += pages;
  }
  unsigned long global = global_zone_page_state(NR_FREE_PAGES);
  local_irq_restore(flags);
  if (!ok) KT_FAIL(t, "zone %lu: %lu listed, %lu counted", bad_zone, listed, counted);
  KT_EXPECT_EQ(t, total, global);
}

// ---- flags to zone and type -----------------------------------------------------------

static void t_gfp_zone_table(struct ktest *t) {
  static const struct {
    gfp_t flags;
    int zone;
  } cases[] = {
      {0, ZONE_NORMAL},
      {GFP_DMA32, ZONE_NORMAL},
      {__GFP_MOVABLE, ZONE_NORMAL},
      {__GFP_MOVABLE | GFP_DMA32, ZONE_NORMAL},
      {GFP_DMA, ZONE_DMA},
      {GFP_DMA | __GFP_MOVABLE, ZONE_DMA},
      {__GFP_HIGHMEM, ZONE_HIGHMEM},
      {__GFP_HIGHMEM | __GFP_MOVABLE, ZONE_MOVABLE},
      {GFP_DMA | __GFP_HIGHMEM, ZONE_DMA},   // invalid
      {GFP_DMA | GFP_DMA32, ZONE_DMA},       // invalid
      {0xf, ZONE_DMA},                       // invalid
      {GFP_KERNEL, ZONE_NORMAL},
      {GFP_HIGHUSER_MOVABLE, ZONE_MOVABLE},
  };
  for (const auto &c : cases) {
    if (gfp_zone(c.flags) != c.zone) KT_FAIL(t, "flags %#x: zone %d, want %d", c.flags, gfp_zone(c.flags), c.zone);
  }
  KT_EXPECT_EQ(t, gfp_migratetype(GFP_KERNEL), (int)MIGRATE_UNMOVABLE);
  // Start-up has opened the request mask to all 23 bits.
  KT_EXPECT_EQ(t, alloc_flag_mask, 0x7fffffu);
  KT_EXPECT_EQ(t, gfp_migratetype(GFP_HIGHUSER_MOVABLE), (int)MIGRATE_MOVABLE);
  KT_EXPECT_EQ(t, gfp_migratetype(GFP_KERNEL | __GFP_RECLAIMABLE), (int)MIGRATE_RECLAIMABLE);
}

// ---- allocation, splitting and merging -------------------------------------------------

// Orders 0 to 10 come out aligned and in the zone asked for, and freeing
// merges everything back to the same free blocks; order 11 fails.
static void t_orders_alloc_and_merge_back(struct ktest *t) {
  static const gfp_t flag_sets[] = {GFP_KERNEL, GFP_KERNEL | GFP_DMA, GFP_HIGHUSER_MOVABLE};
  for (gfp_t flags : flag_sets) {
    for (unsigned int order = 0; order < MAX_ORDER; order++) {
      int want_max_zone = gfp_zone(flags);
      free_snapshot before[MAX_NR_ZONES];
      for (int i = 0; i < MAX_NR_ZONES; i++) before[i] = snapshot(zone_of(i));
      struct page *page = alloc_pages(flags | __GFP_NOWARN, order);
      if (!page) {
        // Only the small DMA zone may lack a block of the largest orders.
        if (!(flags & GFP_DMA)) KT_FAIL(t, "order %u flags %#x failed", order, flags);
        continue;
      }
      unsigned long pfn = page_to_pfn(page);
      KT_EXPECT_EQ(t, pfn & ((1ul << order) - 1), 0ul);
      KT_EXPECT_LE(t, (int)page_zonenum(page), want_max_zone);
      KT_EXPECT_EQ(t, page_ref_count(page), 1);
      for (unsigned long i = 1; i < (1ul << order); i++)
        if (page_ref_count(page + i) != 0) KT_FAIL(t, "order %u: page %lu has references", order, i);
      struct zone *z = page_zone(page);
      // A whole pageblock taken for a request is typed for it, stolen or not.
      if (order == MAX_ORDER - 1)
        KT_EXPECT_EQ(t, get_pageblock_migratetype(page), gfp_migratetype(flags));
      free_snapshot during = snapshot(z);
      KT_EXPECT_EQ(t, during.free_pages + (1ul << order), before[zone_idx(z)].free_pages);
      __free_pages(page, order);
      for (int i = 0; i < MAX_NR_ZONES; i++)
        if (!same(snapshot(zone_of(i)), before[i]))
          KT_FAIL(t, "order %u flags %#x: zone %d free blocks differ after the free", order, flags, i);
    }
  }
  KT_EXPECT_TRUE(t, alloc_pages(GFP_KERNEL | __GFP_NOWARN, MAX_ORDER) == nullptr);
  KT_EXPECT_TRUE(t, alloc_pages(GFP_KERNEL | __GFP_NOWARN, 20) == nullptr);
}

// A fully free 1024-frame block, freed one frame at a time in any order,
// ends as one order-10 block and never grows past it.
static void t_single_frames_merge_to_order_10(struct ktest *t) {
  struct page *page = alloc_pages(GFP_KERNEL, MAX_ORDER - 1);
  KT_ASSERT_TRUE(t, page != nullptr);
  struct zone *z = page_zone(page);
  free_snapshot held = snapshot(z);
  split_page(page, MAX_ORDER - 1);
  for (unsigned long i = 0; i < 1024; i++) KT_EXPECT_EQ(t, page_ref_count(page + i), 1);
  // Odd frames first, then even ones from the top down.
  for (unsigned long i = 1; i < 1024; i += 2) __free_page(page + i);
  for (long i = 1022; i >= 0; i -= 2) __free_page(page + i);
  free_snapshot after = snapshot(z);
  KT_EXPECT_TRUE(t, PageBuddy(page));
  KT_EXPECT_EQ(t, page->private_data, 10ul);
  KT_EXPECT_EQ(t, after.free_pages, held.free_pages + 1024);
  KT_EXPECT_EQ(t, after.blocks[10], held.blocks[10] + 1);
}

// A buddy of another zone is never merged, even with type and order alike.
static void t_buddy_of_other_zone_not_merged(struct ktest *t) {
  struct page *page = alloc_pages(GFP_KERNEL, 1);
  KT_ASSERT_TRUE(t, page != nullptr);
  if (page_zonenum(page) != ZONE_NORMAL) {
    __free_pages(page, 1);
    KT_FAIL(t, "no Normal page");
    return;
  }
  struct page *buddy = page + 1;
  struct zone *normal = zone_of(ZONE_NORMAL), *dma = zone_of(ZONE_DMA);
  free_snapshot normal_before = snapshot(normal), dma_before = snapshot(dma);
  int mt = get_pageblock_migratetype(page);

  unsigned long flags;
  local_irq_save(flags);
  set_page_zone(buddy, ZONE_DMA);
  set_page_count(page, 0);
  free_one_block(buddy, page_to_pfn(buddy), dma, 0, mt, FPI_NONE);
  free_one_block(page, page_to_pfn(page), normal, 0, mt, FPI_NONE);
  bool page_alone = PageBuddy(page) && page->private_data == 0;
  bool buddy_alone = PageBuddy(buddy) && buddy->private_data == 0;
  // Take both off the lists again by hand.
  struct page *both[2] = {buddy, page};
  struct zone *zones[2] = {dma, normal};
  for (int i = 0; i < 2; i++) {
    list_del(&both[i]->lru);
    __ClearPageBuddy(both[i]);
    both[i]->private_data = 0;
    zones[i]->free_area[0].free_blocks--;
    __mod_zone_page_state(zones[i], NR_FREE_PAGES, -1);
  }
  set_page_zone(buddy, ZONE_NORMAL);
  local_irq_restore(flags);

  KT_EXPECT_TRUE(t, page_alone);
  KT_EXPECT_TRUE(t, buddy_alone);
  set_page_count(page, 1);
  __free_pages(page, 1);
  KT_EXPECT_TRUE(t, same(snapshot(dma), dma_before));
  free_snapshot normal_after = snapshot(normal);
  KT_EXPECT_EQ(t, normal_after.free_pages, normal_before.free_pages + 2);
}

// List placement: an order-8 block whose next-larger buddy is a free
// order-9 block goes to the tail; an order-9 block goes to the head.
static void t_free_list_placement(struct ktest *t) {
  struct page *block = alloc_pages(GFP_KERNEL, MAX_ORDER - 1);
  KT_ASSERT_TRUE(t, block != nullptr);
  struct zone *z = page_zone(block);
  unsigned long pfn = page_to_pfn(block);
  int mt = get_pageblock_migratetype(block);
  free_snapshot before = snapshot(z);

  unsigned long flags;
  local_irq_save(flags);
  set_page_count(block, 0);
  free_one_block(block + 512, pfn + 512, z, 9, mt, FPI_NONE);
  bool nine_at_head =
      list_first_entry(&z->free_area[9].free_list[mt], struct page, lru) == block + 512;
  free_one_block(block, pfn, z, 8, mt, FPI_NONE);
  bool eight_at_tail = list_last_entry(&z->free_area[8].free_list[mt], struct page, lru) == block;
  free_one_block(block + 256, pfn + 256, z, 8, mt, FPI_NONE);
  bool merged = PageBuddy(block) && block->private_data == 10;
  local_irq_restore(flags);

  KT_EXPECT_TRUE(t, nine_at_head);
  KT_EXPECT_TRUE(t, eight_at_tail);
  KT_EXPECT_TRUE(t, merged);
  free_snapshot after = snapshot(z);
  KT_EXPECT_EQ(t, after.free_pages, before.free_pages + 1024);
}

// __free_pages of an order-2 block still referenced elsewhere keeps the
// first page and frees pages 2-3 (order 1) and page 1 (order 0).
static void t_free_pages_shared_first_page(struct ktest *t) {
  struct page *page = alloc_pages(GFP_KERNEL, 2);
  KT_ASSERT_TRUE(t, page != nullptr);
  struct zone *z = page_zone(page);
  free_snapshot before = snapshot(z);
  get_page(page);
  __free_pages(page, 2);
  drain_local_cpu_pages(nullptr);
  KT_EXPECT_EQ(t, page_ref_count(page), 1);
  KT_EXPECT_FALSE(t, PageBuddy(page));
  KT_EXPECT_TRUE(t, PageBuddy(page + 2) && page[2].private_data == 1);
  KT_EXPECT_TRUE(t, PageBuddy(page + 1) && page[1].private_data == 0);
  KT_EXPECT_EQ(t, snapshot(z).free_pages, before.free_pages + 3);
  __free_pages(page, 0);
  KT_EXPECT_EQ(t, snapshot(z).free_pages, before.free_pages + 4);
}

static void t_compound_pages(struct ktest *t) {
  static const unsigned int orders[] = {1, 2, 5};
  for (unsigned int order : orders) {
    struct page *head = alloc_pages(GFP_KERNEL | __GFP_COMP, order);
    KT_ASSERT_TRUE(t, head != nullptr);
    struct zone *z = page_zone(head);
    free_snapshot held = snapshot(z);
    KT_EXPECT_TRUE(t, PageHead(head));
    KT_EXPECT_EQ(t, compound_order(head), order);
    KT_EXPECT_EQ(t, head[1].compound_dtor, (unsigned char)COMPOUND_PAGE_DTOR);
    KT_EXPECT_EQ(t, head[1].compound_pages, 1u << order);
    KT_EXPECT_EQ(t, atomic_read(&head[1].compound_mapcount), -1);
    if (order >= 2) KT_EXPECT_EQ(t, atomic_read(&head[2].compound_pincount), 0);
    for (unsigned long i = 1; i < (1ul << order); i++) {
      struct page *tail = head + i;
      if (compound_head(tail) != head || !PageTail(tail) || page_ref_count(tail) != 0 ||
          (i >= 2 && tail->mapping != TAIL_MAPPING))
        KT_FAIL(t, "order %u: tail %lu is not set up", order, i);
    }
    get_page(head + 1);  // a reference through a tail lands on the head
    KT_EXPECT_EQ(t, page_ref_count(head), 2);
    put_page(head + 1);
    put_page(head + (1u << order) - 1);  // the last reference frees the block
    free_snapshot after = snapshot(z);
    KT_EXPECT_EQ(t, after.free_pages, held.free_pages + (1ul << order));
    KT_EXPECT_FALSE(t, PageTail(head + 1));
  }
}

static void t_alloc_exact_and_zeroing(struct ktest *t) {
  struct zone *normal = zone_of(ZONE_NORMAL);
  free_snapshot before = snapshot(normal);
  // 5 pages: an order-3 block whose last 3 pages go back at once.
  void *p = alloc_pages_exact(4 * 4096 + 1, GFP_KERNEL | __GFP_ZERO);
  KT_ASSERT_TRUE(t, p != nullptr);
  struct page *page = virt_to_page(p);
  for (int i = 0; i < 5; i++) KT_EXPECT_EQ(t, page_ref_count(page + i), 1);
  for (int i = 5; i < 8; i++) KT_EXPECT_EQ(t, page_ref_count(page + i), 0);
  bool zero = true;
  for (unsigned long i = 0; i < 5 * 4096; i++)
    if (((unsigned char *)p)[i]) zero = false;
  KT_EXPECT_TRUE(t, zero);
  free_pages_exact(p, 4 * 4096 + 1);
  if (page_zone(page) == normal) KT_EXPECT_TRUE(t, same(snapshot(normal), before));

  unsigned long addr = get_zeroed_page(GFP_KERNEL);
  KT_ASSERT_NE(t, addr, 0ul);
  KT_EXPECT_GE(t, addr, 0xc0000000ul);
  memset((void *)addr, 0x5a, 4096);
  free_page(addr);
  free_page(0);  // does nothing

  // A high-memory page asked for zeroed is zeroed through a temporary map.
  if (populated_zone(zone_of(ZONE_HIGHMEM))) {
    struct page *hp = alloc_page(GFP_HIGHUSER | __GFP_ZERO);
    KT_ASSERT_TRUE(t, hp != nullptr);
    KT_EXPECT_TRUE(t, PageHighMem(hp));
    KT_EXPECT_TRUE(t, page_address(hp) == nullptr);
    unsigned char *m = (unsigned char *)kmap_atomic_high_prot(hp, PAGE_KERNEL);
    bool hz = true;
    for (int i = 0; i < 4096; i++)
      if (m[i]) hz = false;
    memset(m, 0xa5, 4096);
    kunmap_atomic_high(m);
    KT_EXPECT_TRUE(t, hz);
    __free_page(hp);
  }
}

// With "init_on_free" every free page is zeroed when freed; with
// "init_on_alloc" when handed out.
static void t_init_on_alloc_and_free(struct ktest *t) {
  struct page *p = alloc_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, p != nullptr);
  unsigned char *m = (unsigned char *)page_address(p);
  auto zero = [](const unsigned char *b) {
    for (int i = 0; i < 4096; i++)
      if (b[i]) return false;
    return true;
  };
  if (init_on_alloc || init_on_free) KT_EXPECT_TRUE(t, zero(m));
  memset(m, 0x5a, 4096);
  __free_page(p);
  drain_local_cpu_pages(nullptr);
  // The page lies free in the direct mapping: its contents tell.
  if (init_on_free) KT_EXPECT_TRUE(t, zero(m));
  else KT_EXPECT_EQ(t, m[100], 0x5au);
}

// ---- the free checks ------------------------------------------------------------------

static void t_free_checks_catch_corruption(struct ktest *t) {
  static const struct {
    int kind;
    const char *reason;
  } cases[] = {
      {0, "nonzero mapcount"},
      {1, "non-NULL mapping"},
      {2, "nonzero _refcount"},
      {3, "PAGE_FLAGS_CHECK_AT_FREE flag(s) set"},
      {4, "page still charged to cgroup"},
      {5, "page still charged to cgroup"},  // several faults: the last one names it
  };
  capture_start();
  for (const auto &c : cases) {
    struct page *page = alloc_page(GFP_KERNEL);
    KT_ASSERT_TRUE(t, page != nullptr);
    struct zone *z = page_zone(page);
    free_snapshot before = snapshot(z);
    unsigned long reports = bad_page_reports;
    capture_len = 0;
    switch (c.kind) {
    case 0: atomic_set(&page->_mapcount, 0); break;
    case 1: page->mapping = (struct address_space *)0x1000; break;
    case 2: set_page_count(page, 2); break;
    case 3: SetPageLocked(page); break;
    case 4: page->mem_cgroup = 0x1234; break;
    case 5: page->mapping = (struct address_space *)0x1000; page->mem_cgroup = 0x1234; break;
    }
    if (c.kind == 2) free_single_page(page);  // the count is not ours to drop
    else __free_page(page);
    KT_EXPECT_EQ(t, bad_page_reports, reports + 1);
    KT_EXPECT_STREQ(t, bad_page_last_reason, c.reason);
    // The page is left out of circulation and looks unmapped.
    KT_EXPECT_TRUE(t, same(snapshot(z), before));
    KT_EXPECT_FALSE(t, PageBuddy(page));
    KT_EXPECT_EQ(t, atomic_read(&page->_mapcount), -1);
    KT_EXPECT_TRUE(t, captured("BUG: Bad page state in process"));
    KT_EXPECT_TRUE(t, captured(c.reason));
    // The report lists the loaded modules, as an oops does.
    KT_EXPECT_TRUE(t, captured("Modules linked in:"));
    // Mend it and give it back for real.
    page->mapping = nullptr;
    page->mem_cgroup = 0;
    page->flags &= ~PAGE_FLAGS_MASK;
    set_page_count(page, 1);
    __free_page(page);
    free_snapshot after = snapshot(z);
    KT_EXPECT_EQ(t, after.free_pages, before.free_pages + 1);
  }

  // A bad tail page keeps the whole block from the lists.
  struct page *block = alloc_pages(GFP_KERNEL, 2);
  KT_ASSERT_TRUE(t, block != nullptr);
  struct zone *z = page_zone(block);
  free_snapshot before = snapshot(z);
  SetPageSlab(block + 3);
  __free_pages(block, 2);
  KT_EXPECT_STREQ(t, bad_page_last_reason, "PAGE_FLAGS_CHECK_AT_FREE flag(s) set");
  KT_EXPECT_TRUE(t, same(snapshot(z), before));
  ClearPageSlab(block + 3);
  set_page_count(block, 1);
  __free_pages(block, 2);
  KT_EXPECT_EQ(t, snapshot(z).free_pages, before.free_pages + 4);

  // The new-page check refuses any flag at all.
  struct page fake = {};
  atomic_set(&fake._mapcount, -1);
  KT_EXPECT_FALSE(t, check_new_page(&fake));
  SetPageReferenced(&fake);
  KT_EXPECT_TRUE(t, check_new_page(&fake));
  KT_EXPECT_STREQ(t, bad_page_last_reason, "PAGE_FLAGS_CHECK_AT_PREP flag(s) set");
  capture_stop();
}

// ---- fallbacks ------------------------------------------------------------------------

static void t_find_fallback_type(struct ktest *t) {
  static struct page fakes[MIGRATE_TYPES];
  struct free_area area;
  for (int i = 0; i < MIGRATE_TYPES; i++) INIT_LIST_HEAD(&area.free_list[i]);
  area.free_blocks = 0;
  bool can_steal = true;
  // No free block: no answer, whatever the lists say.
  list_add(&fakes[MIGRATE_MOVABLE].lru, &area.free_list[MIGRATE_MOVABLE]);
  KT_EXPECT_EQ(t, find_fallback_type(&area, 0, MIGRATE_UNMOVABLE, false, &can_steal), -1);
  KT_EXPECT_FALSE(t, can_steal);
  area.free_blocks = 1;

  static const struct {
    unsigned int nonempty;  // bit per type
    unsigned int order;
    int start;
    bool only_stealable;
    int want;
    bool want_steal;
  } cases[] = {
      {1u << MIGRATE_MOVABLE, 0, MIGRATE_UNMOVABLE, false, MIGRATE_MOVABLE, true},
      {1u << MIGRATE_MOVABLE | 1u << MIGRATE_RECLAIMABLE, 0, MIGRATE_UNMOVABLE, false,
       MIGRATE_RECLAIMABLE, true},
      {1u << MIGRATE_UNMOVABLE, 0, MIGRATE_MOVABLE, false, MIGRATE_UNMOVABLE, false},
      {1u << MIGRATE_UNMOVABLE, 0, MIGRATE_MOVABLE, true, -1, false},
      {1u << MIGRATE_UNMOVABLE, 5, MIGRATE_MOVABLE, true, MIGRATE_UNMOVABLE, true},
      {1u << MIGRATE_MOVABLE, 0, MIGRATE_RECLAIMABLE, false, MIGRATE_MOVABLE, true},
      {1u << MIGRATE_UNMOVABLE | 1u << MIGRATE_MOVABLE, 3, MIGRATE_RECLAIMABLE, false,
       MIGRATE_UNMOVABLE, true},
      {0xf, 0, MIGRATE_HIGHATOMIC, false, -1, false},  // no fallback row
      {1u << MIGRATE_HIGHATOMIC, 0, MIGRATE_UNMOVABLE, false, -1, false},
  };
  for (const auto &c : cases) {
    for (int i = 0; i < MIGRATE_TYPES; i++) {
      INIT_LIST_HEAD(&area.free_list[i]);
      if (c.nonempty & (1u << i)) list_add(&fakes[i].lru, &area.free_list[i]);
    }
    int got = find_fallback_type(&area, c.order, c.start, c.only_stealable, &can_steal);
    if (got != c.want || (got != -1 && can_steal != c.want_steal))
      KT_FAIL(t, "start %d order %u lists %#x: got %d steal %d", c.start, c.order, c.nonempty, got,
              can_steal);
  }
}

// ---- the high-atomic reserve -----------------------------------------------------------

static void t_highatomic_reserve(struct ktest *t) {
  struct zone *z = zone_of(ZONE_NORMAL);
  struct page *page = alloc_pages(GFP_KERNEL, 1);
  KT_ASSERT_TRUE(t, page != nullptr);
  if (page_zone(page) != z) {
    __free_pages(page, 1);
    KT_FAIL(t, "no Normal block");
    return;
  }
  int old = get_pageblock_migratetype(page);
  unsigned long before = z->reserved_highatomic;
  KT_ASSERT_NE(t, old, (int)MIGRATE_HIGHATOMIC);
  reserve_highatomic_pageblock(page, z, 1);
  KT_EXPECT_EQ(t, get_pageblock_migratetype(page), (int)MIGRATE_HIGHATOMIC);
  KT_EXPECT_EQ(t, z->reserved_highatomic, before + 1024);
  // Once reserved, the block is not counted again.
  reserve_highatomic_pageblock(page, z, 1);
  KT_EXPECT_EQ(t, z->reserved_highatomic, before + 1024);
  // The block's free pages went to the reserve's lists, and freed pages follow.
  __free_pages(page, 1);
  drain_local_cpu_pages(nullptr);
  unsigned long block = page_to_pfn(page) & ~1023ul;
  bool only_ours = true, any = false;
  for (unsigned int o = 0; o < MAX_ORDER; o++) {
    struct page *p;
    list_for_each_entry(p, &z->free_area[o].free_list[MIGRATE_HIGHATOMIC], lru) {
      any = true;
      if ((page_to_pfn(p) & ~1023ul) != block) only_ours = false;
    }
  }
  KT_EXPECT_TRUE(t, any);
  KT_EXPECT_TRUE(t, only_ours);
  // Ordinary requests may not count the reserve as free.
  KT_EXPECT_FALSE(t, __zone_watermark_ok(z, 0, 1000, ZONE_NORMAL, 0, 1000 + 1024));
  KT_EXPECT_TRUE(t, __zone_watermark_ok(z, 0, 1000, ZONE_NORMAL, alloc_harder, 1000 + 1024));
  // A reserve of one block is left alone unless forced.
  struct zonelist *zl = &contig_page_data.node_zone_list;
  if (before == 0) KT_EXPECT_FALSE(t, unreserve_highatomic_pageblock(zl, ZONE_NORMAL, old, false));
  KT_EXPECT_TRUE(t, unreserve_highatomic_pageblock(zl, ZONE_NORMAL, old, true));
  KT_EXPECT_EQ(t, z->reserved_highatomic, before);
  KT_EXPECT_EQ(t, get_pageblock_migratetype(page), old);
  for (unsigned int o = 0; o < MAX_ORDER; o++)
    if (!list_empty(&z->free_area[o].free_list[MIGRATE_HIGHATOMIC]) && before == 0)
      KT_FAIL(t, "order %u still has reserved blocks", o);
}

// A pageblock cut short by the zone's end still has its free blocks moved
// (a block reserved there must be given back).
static void t_move_block_at_zone_end(struct ktest *t) {
  struct zone *z = zone_of(ZONE_NORMAL);
  unsigned long last = zone_end_pfn(z) - 1;
  unsigned long start = ALIGN_DOWN(last, pageblock_nr_pages);
  if (last - start == pageblock_nr_pages - 1 || start < z->start_pfn) return;  // the zone ends on a block boundary
  unsigned long flags;
  local_irq_save(flags);
  unsigned long free_there = 0;
  for (unsigned long pfn = start; pfn <= last;) {
    struct page *p = pfn_to_page(pfn);
    if (PageBuddy(p)) {
      free_there += 1ul << p->private_data;  // the order of a free block head
      pfn += 1ul << p->private_data;
    } else {
      pfn++;
    }
  }
  struct page *page = pfn_to_page(last);
  int mt = get_pageblock_migratetype(page);
  unsigned long moved = move_free_pages_block(z, page, mt, nullptr);
  local_irq_restore(flags);
  KT_EXPECT_EQ(t, moved, free_there);
}

// ---- watermarks ------------------------------------------------------------------------

static void t_watermark_tests(struct ktest *t) {
  static struct zone z;
  memset(&z, 0, sizeof(z));
  for (unsigned int o = 0; o < MAX_ORDER; o++)
    for (int mt = 0; mt < MIGRATE_TYPES; mt++) INIT_LIST_HEAD(&z.free_area[o].free_list[mt]);
  z.watermark[WMARK_MIN] = 1000;
  z.wmark_boost = 400;
  atomic_long_set(&z.vm_stat[NR_FREE_PAGES], 1200);  // between 1000 and the boosted 1400
  // An atomic order-0 request at the minimum passes on the unboosted mark.
  KT_EXPECT_TRUE(t, zone_watermark_fast(&z, 0, min_wmark_pages(&z), 0, alloc_wmark_min, GFP_ATOMIC));
  KT_EXPECT_FALSE(t, zone_watermark_fast(&z, 0, min_wmark_pages(&z), 0, alloc_wmark_min, GFP_KERNEL));
  KT_EXPECT_FALSE(t, zone_watermark_fast(&z, 0, min_wmark_pages(&z), 0, alloc_wmark_low, GFP_ATOMIC));

  // The full test: high halves, harder takes a quarter, oom a half.
  static const struct {
    long free;
    unsigned long mark;
    unsigned int flags;
    long reserve;
    bool ok;
  } cases[] = {
      {1001, 1000, 0, 0, true},   {1000, 1000, 0, 0, false},
      {1000, 1000, 0, 0, false},  {501, 1000, alloc_high, 0, true},
      {500, 1000, alloc_high, 0, false}, {751, 1000, alloc_harder, 0, true},
      {750, 1000, alloc_harder, 0, false}, {501, 1000, alloc_oom, 0, true},
      {1101, 1000, 0, 100, true}, {1100, 1000, 0, 100, false},
  };
  z.wmark_boost = 0;
  for (const auto &c : cases) {
    z.lowmem_reserve[1] = c.reserve;
    bool ok = __zone_watermark_ok(&z, 0, c.mark, 1, c.flags, c.free);
    if (ok != c.ok) KT_FAIL(t, "free %ld mark %lu flags %#x: %d", c.free, c.mark, c.flags, ok);
  }
  z.lowmem_reserve[1] = 0;
  // The high-atomic reserve is not free for ordinary requests.
  z.reserved_highatomic = 100;
  KT_EXPECT_FALSE(t, __zone_watermark_ok(&z, 0, 1000, 0, 0, 1050));
  KT_EXPECT_TRUE(t, __zone_watermark_ok(&z, 0, 1000, 0, alloc_harder, 1050));
  z.reserved_highatomic = 0;
  // Higher orders need a block of that order or above on a list.
  KT_EXPECT_FALSE(t, __zone_watermark_ok(&z, 3, 10, 0, 0, 5000));
  static struct page blk;
  list_add(&blk.lru, &z.free_area[4].free_list[MIGRATE_HIGHATOMIC]);
  z.free_area[4].free_blocks = 1;
  KT_EXPECT_FALSE(t, __zone_watermark_ok(&z, 3, 10, 0, 0, 5000));
  KT_EXPECT_TRUE(t, __zone_watermark_ok(&z, 3, 10, 0, alloc_harder, 5000));
  list_move(&blk.lru, &z.free_area[4].free_list[MIGRATE_MOVABLE]);
  KT_EXPECT_TRUE(t, __zone_watermark_ok(&z, 3, 10, 0, 0, 5000));
  KT_EXPECT_FALSE(t, __zone_watermark_ok(&z, 5, 10, 0, 0, 5000));
}

static void t_derived_watermarks(struct ktest *t) {
  // The minimum: sqrt(16 x low kilobytes), within 128-262144.
  int want = clamp((int)int_sqrt(nr_free_buffer_pages() * 4 * 16), 128, 262144);
  init_per_zone_wmark_min();
  KT_EXPECT_EQ(t, min_free_kbytes, want);
  unsigned long pages_min = (unsigned long)min_free_kbytes / 4, lowmem = 0;
  for (int i = 0; i < ZONE_HIGHMEM; i++) lowmem += zone_of(i)->managed_count;
  for (int i = 0; i < MAX_NR_ZONES; i++) {
    struct zone *z = zone_of(i);
    unsigned long m = z->managed_count;
    unsigned long tmp = (unsigned long)((u64)pages_min * m / lowmem);
    unsigned long want_min = i >= ZONE_HIGHMEM ? clamp(m / 1024, 32ul, 128ul) : tmp;
    unsigned long gap = max(tmp / 4, m / 10000 * watermark_scale_factor +
                                         m % 10000 * watermark_scale_factor / 10000);
    KT_EXPECT_EQ(t, z->watermark[WMARK_MIN], want_min);
    KT_EXPECT_EQ(t, z->watermark[WMARK_LOW], want_min + gap);
    KT_EXPECT_EQ(t, z->watermark[WMARK_HIGH], want_min + 2 * gap);
    for (int j = 0; j < MAX_NR_ZONES; j++) {
      long want_reserve = 0;
      if (j > i && i < MAX_NR_ZONES - 1 && lowmem_reserve_ratio[i] && m) {
        unsigned long above = 0;
        for (int k = i + 1; k <= j; k++) above += zone_of(k)->managed_count;
        want_reserve = (long)(above / (unsigned long)lowmem_reserve_ratio[i]);
      }
      KT_EXPECT_EQ(t, z->lowmem_reserve[j], want_reserve);
    }
  }
  // A high-memory zone's minimum: managed / 1024 within 32-128.
  struct zone *hz = zone_of(ZONE_HIGHMEM);
  unsigned long saved = hz->managed_count;
  static const struct {
    unsigned long managed, min;
  } hcases[] = {{20000, 32}, {200000, 128}, {80000, 78}};
  for (const auto &c : hcases) {
    hz->managed_count = c.managed;
    compute_watermarks();
    KT_EXPECT_EQ(t, hz->watermark[WMARK_MIN], c.min);
    // Its gap still follows the general rule.
    unsigned long tmp = (unsigned long)((u64)pages_min * c.managed / lowmem);
    unsigned long gap = max(tmp / 4, c.managed / 10000 * 10 + c.managed % 10000 * 10 / 10000);
    KT_EXPECT_EQ(t, hz->watermark[WMARK_HIGH], c.min + 2 * gap);
  }
  hz->managed_count = saved;
  compute_watermarks();

  // reserved_total: per zone the largest reserve against it plus its high mark.
  unsigned long total = 0;
  for (int i = 0; i < MAX_NR_ZONES; i++) {
    struct zone *z = zone_of(i);
    long mx = 0;
    for (int j = i; j < MAX_NR_ZONES; j++) mx = max(mx, z->lowmem_reserve[j]);
    total += min((unsigned long)mx + high_wmark_pages(z), z->managed_count);
  }
  KT_EXPECT_EQ(t, reserved_total, total);
  KT_EXPECT_EQ(t, contig_page_data.reserved_total, total);
}

static void t_tuning_knobs(struct ktest *t) {
  KT_EXPECT_EQ(t, watermark_scale_factor_write(0), -EINVAL);
  KT_EXPECT_EQ(t, watermark_scale_factor_write(1001), -EINVAL);
  KT_EXPECT_EQ(t, watermark_scale_factor, 10);
  KT_EXPECT_EQ(t, watermark_scale_factor_write(1000), 0);
  KT_EXPECT_GT(t, zone_of(ZONE_NORMAL)->watermark[WMARK_LOW] - zone_of(ZONE_NORMAL)->watermark[WMARK_MIN],
               zone_of(ZONE_NORMAL)->managed_count / 11);
  KT_EXPECT_EQ(t, watermark_scale_factor_write(10), 0);

  // A zero ratio clears all of that zone's reserves; negatives count as 0.
  int saved_ratio[MAX_NR_ZONES];
  memcpy(saved_ratio, lowmem_reserve_ratio, sizeof(saved_ratio));
  const int none[MAX_NR_ZONES] = {0, -5, 0, 0};
  KT_EXPECT_EQ(t, lowmem_reserve_ratio_write(none), 0);
  KT_EXPECT_EQ(t, lowmem_reserve_ratio[1], 0);
  for (int j = 0; j < MAX_NR_ZONES; j++) KT_EXPECT_EQ(t, zone_of(ZONE_DMA)->lowmem_reserve[j], 0);
  lowmem_reserve_ratio_write(saved_ratio);
  // Restored: the DMA zone keeps 1/ratio of the normal zone's pages back
  // (none when that zone has fewer pages than the ratio, as at 32 MiB).
  KT_EXPECT_EQ(t, zone_of(ZONE_DMA)->lowmem_reserve[ZONE_NORMAL],
               (long)(zone_managed_pages(zone_of(ZONE_NORMAL)) / (unsigned long)saved_ratio[ZONE_DMA]));
  if (zone_managed_pages(zone_of(ZONE_NORMAL)) >= (unsigned long)saved_ratio[ZONE_DMA])
    KT_EXPECT_GT(t, zone_of(ZONE_DMA)->lowmem_reserve[ZONE_NORMAL], 0);

  // A user value survives the start-up computation when that is not larger.
  int saved_min = min_free_kbytes;
  KT_EXPECT_EQ(t, min_free_kbytes_write(-1), -EINVAL);
  KT_EXPECT_EQ(t, min_free_kbytes_write(300000), 0);
  capture_start();
  init_per_zone_wmark_min();
  capture_stop();
  KT_EXPECT_EQ(t, min_free_kbytes, 300000);
  KT_EXPECT_TRUE(t, captured("min_free_kbytes is not updated to"));
  KT_EXPECT_TRUE(t, captured("because user defined value 300000 is preferred"));
  user_min_free_kbytes = -1;
  int want = clamp((int)int_sqrt(nr_free_buffer_pages() * 4 * 16), 128, 262144);
  init_per_zone_wmark_min();
  KT_EXPECT_EQ(t, min_free_kbytes, want);
  KT_EXPECT_LT(t, min_free_kbytes, 300000);
  (void)saved_min;

  // The per-CPU fraction: 1-7 refused, others resize every zone's set.
  KT_EXPECT_EQ(t, percpu_pagelist_fraction_write(5), -EINVAL);
  KT_EXPECT_EQ(t, percpu_pagelist_fraction, 0);
  KT_EXPECT_EQ(t, percpu_pagelist_fraction_write(8), 0);
  struct zone *n = zone_of(ZONE_NORMAL);
  int high = (int)(n->managed_count / 8);
  KT_EXPECT_EQ(t, n->cpu_pages->high, high);
  KT_EXPECT_EQ(t, n->cpu_pages->batch, high / 4 > 96 ? 96 : max(1, high / 4));
  KT_EXPECT_EQ(t, percpu_pagelist_fraction_write(0), 0);
  KT_EXPECT_EQ(t, n->cpu_pages->high, 6 * zone_batchsize(n));
}

// The same settings as files under /proc/sys/vm: their modes, the values
// they show, the range checks and what a good write recomputes.
static void t_vm_settings_files(struct ktest *t) {
  struct mount *mnt = kern_mount(&proc_fs_type);
  KT_ASSERT_TRUE(t, !IS_ERR(mnt));
  static const struct {
    const char *name;
    const char *text;
  } shown[] = {
      {"sys/vm/min_free_kbytes", nullptr},
      {"sys/vm/watermark_scale_factor", "10\n"},
      {"sys/vm/watermark_boost_factor", "15000\n"},
      {"sys/vm/lowmem_reserve_ratio", "256\t32\t0\t0\n"},
      {"sys/vm/percpu_pagelist_fraction", "0\n"},
  };
  char text[64];
  for (const auto &r : shown) {
    struct path p;
    if (!KT_EXPECT_EQ(t, kernfs_fixture::lookup(mnt, r.name, &p), 0)) continue;
    struct stat_record st = {};
    KT_EXPECT_EQ(t, vfs_getattr(&p, &st, 0x7ff, 0), 0);
    path_put(&p);
    KT_EXPECT_EQ(t, st.mode, (u16)(S_IFREG | 0644));
    ssize_t n = kernfs_fixture::read_text(mnt, r.name, text, sizeof(text));
    char want[32];
    if (!r.text) snprintf(want, sizeof(want), "%d\n", min_free_kbytes);
    if (n < 0 || strcmp(text, r.text ? r.text : want))
      KT_FAIL(t, "%s: %d \"%s\"", r.name, (int)n, n > 0 ? text : "");
  }

  static const struct {
    const char *name;
    const char *text;
    long ret;  // 0: the whole text is taken
  } writes[] = {
      {"sys/vm/watermark_scale_factor", "0", -EINVAL},
      {"sys/vm/watermark_scale_factor", "1001", -EINVAL},
      {"sys/vm/watermark_boost_factor", "-1", -EINVAL},
      {"sys/vm/min_free_kbytes", "-1", -EINVAL},
      {"sys/vm/percpu_pagelist_fraction", "5", -EINVAL},
      {"sys/vm/percpu_pagelist_fraction", "-8", -EINVAL},
  };
  for (const auto &w : writes) {
    ssize_t r = kernfs_fixture::write_file(mnt, w.name, w.text);
    if (r != (w.ret ? w.ret : (ssize_t)strlen(w.text)))
      KT_FAIL(t, "%s <- %s: %d", w.name, w.text, (int)r);
  }
  KT_EXPECT_EQ(t, watermark_scale_factor, 10);
  KT_EXPECT_EQ(t, watermark_boost_factor, 15000);
  KT_EXPECT_EQ(t, percpu_pagelist_fraction, 0);
  KT_EXPECT_EQ(t, user_min_free_kbytes, -1);

  // A good scale factor spreads the watermarks at once.
  struct zone *n = zone_of(ZONE_NORMAL);
  KT_EXPECT_EQ(t, kernfs_fixture::write_file(mnt, "sys/vm/watermark_scale_factor", "1000"), 4);
  KT_EXPECT_GT(t, n->watermark[WMARK_LOW] - n->watermark[WMARK_MIN], n->managed_count / 11);
  KT_EXPECT_EQ(t, kernfs_fixture::write_file(mnt, "sys/vm/watermark_scale_factor", "10"), 2);
  KT_EXPECT_LT(t, n->watermark[WMARK_LOW] - n->watermark[WMARK_MIN], n->managed_count / 11 + 1);

  // Ratios at or below 0 are stored as 0 and clear the zone's reserves.
  KT_EXPECT_EQ(t, kernfs_fixture::write_file(mnt, "sys/vm/lowmem_reserve_ratio", "0 -5 0 0"), 8);
  KT_EXPECT_EQ(t, lowmem_reserve_ratio[1], 0);
  for (int j = 0; j < MAX_NR_ZONES; j++) KT_EXPECT_EQ(t, zone_of(ZONE_DMA)->lowmem_reserve[j], 0);
  KT_EXPECT_EQ(t, kernfs_fixture::write_file(mnt, "sys/vm/lowmem_reserve_ratio", "256 32 0 0"), 10);
  KT_EXPECT_EQ(t, zone_of(ZONE_DMA)->lowmem_reserve[ZONE_NORMAL],
               (long)(zone_managed_pages(zone_of(ZONE_NORMAL)) / 256));

  // A written minimum is remembered as the user's value.
  int saved_min = min_free_kbytes;
  char value[16];
  snprintf(value, sizeof(value), "%d", saved_min + 4);
  KT_EXPECT_EQ(t, kernfs_fixture::write_file(mnt, "sys/vm/min_free_kbytes", value), (ssize_t)strlen(value));
  KT_EXPECT_EQ(t, min_free_kbytes, saved_min + 4);
  KT_EXPECT_EQ(t, user_min_free_kbytes, saved_min + 4);
  min_free_kbytes = saved_min;
  user_min_free_kbytes = -1;
  compute_watermarks();
  kernfs_fixture::unmount(mnt);
}

// ---- per-CPU lists -----------------------------------------------------------------------

static void t_batch_table(struct ktest *t) {
  static struct zone z;
  static const struct {
    unsigned long managed;
    int fraction, batchsize, high, batch;
  } cases[] = {
      {4000, 0, 0, 0, 1},        {8191, 0, 0, 0, 1},        {8192, 0, 1, 6, 1},
      {20000, 0, 3, 18, 3},      {176128, 0, 63, 378, 63},  {1000000, 0, 63, 378, 63},
      {500000, 1000, 63, 500, 96}, {8000, 8, 0, 1000, 96},  {1600, 8, 0, 200, 50},
      {16, 8, 0, 2, 1},
  };
  int saved = percpu_pagelist_fraction;
  for (const auto &c : cases) {
    z.managed_count = c.managed;
    struct per_cpu_pages pcp;
    pageset_init(&pcp);
    percpu_pagelist_fraction = c.fraction;
    pageset_set_high_and_batch(&z, &pcp);
    if (zone_batchsize(&z) != c.batchsize || pcp.high != c.high || pcp.batch != c.batch)
      KT_FAIL(t, "managed %lu fraction %d: batchsize %d high %d batch %d", c.managed, c.fraction,
              zone_batchsize(&z), pcp.high, pcp.batch);
  }
  percpu_pagelist_fraction = saved;
}

namespace {
void pcp_drain_case(struct ktest *t, int zone_index, gfp_t flags) {
  struct zone *z = zone_of(zone_index);
  drain_local_cpu_pages(nullptr);
  struct per_cpu_pages *pcp = z->cpu_pages;
  KT_ASSERT_TRUE(t, pcp != &boot_pageset);
  int high = pcp->high, batch = pcp->batch;
  KT_EXPECT_EQ(t, high, 6 * zone_batchsize(z));
  int n = high ? high : 4;
  static struct page *pages[1024];
  KT_ASSERT_TRUE(t, n <= 1024);
  int got = 0;
  while (got < n) {
    struct page *p = alloc_page(flags);
    KT_ASSERT_TRUE(t, p != nullptr);
    if (page_zone(p) != z) {
      __free_page(p);
      KT_FAIL(t, "page outside zone %d", zone_index);
      break;
    }
    pages[got++] = p;
  }
  drain_local_cpu_pages(nullptr);
  unsigned long free_before = zone_page_state(z, NR_FREE_PAGES);
  for (int i = 0; i < got - 1; i++) __free_page(pages[i]);
  if (high) {
    KT_EXPECT_EQ(t, pcp->count, got - 1);
    KT_EXPECT_EQ(t, zone_page_state(z, NR_FREE_PAGES), free_before);
  } else {
    // Every free went straight back to the buddy lists.
    KT_EXPECT_EQ(t, pcp->count, 0);
    KT_EXPECT_EQ(t, zone_page_state(z, NR_FREE_PAGES), free_before + got - 1);
  }
  __free_page(pages[got - 1]);
  bool one_type = true;
  for (int i = 0; i < got; i++)
    if (pages[i]->index != pages[0]->index) one_type = false;
  if (high) {
    KT_EXPECT_EQ(t, pcp->count, high - batch);
    KT_EXPECT_EQ(t, zone_page_state(z, NR_FREE_PAGES), free_before + batch);
    // Oldest first within a list; pages of one type share one list.
    for (int i = 0; one_type && i < got; i++)
      if (on_pcp(z, pages[i]) != (i >= batch))
        KT_FAIL(t, "page %d of %d %s on the per-CPU list", i, got, i >= batch ? "not" : "still");
  } else {
    KT_EXPECT_EQ(t, pcp->count, 0);
  }
  drain_local_cpu_pages(nullptr);
  KT_EXPECT_EQ(t, pcp->count, 0);
}
} // namespace

// A free that brings a set to `high` drains `batch` pages, oldest first; a
// set with `high` 0 (the DMA zone, and small zones) hands every free
// straight back.
static void t_pcp_drain_on_high(struct ktest *t) {
  pcp_drain_case(t, ZONE_DMA, GFP_KERNEL | GFP_DMA);
  pcp_drain_case(t, ZONE_NORMAL, GFP_KERNEL);
}

// A list of pages goes back in one call; bad pages are left out.
static void t_free_page_list(struct ktest *t) {
  struct zone *z = zone_of(ZONE_NORMAL);
  free_snapshot before = snapshot(z);
  LIST_HEAD(list);
  int n = 0;
  for (int i = 0; i < 100; i++) {
    struct page *p = alloc_page(GFP_KERNEL);
    if (!p) break;
    if (page_zone(p) != z) {
      __free_page(p);
      continue;
    }
    set_page_count(p, 0);
    list_add(&p->lru, &list);
    n++;
  }
  KT_ASSERT_TRUE(t, n > 0);
  pages_free_list_to_cpu_cache(&list);
  KT_EXPECT_TRUE(t, list_empty(&list));
  KT_EXPECT_TRUE(t, same(snapshot(z), before));
}

// ---- running out ------------------------------------------------------------------------

// Without reclaim an exhausted zone fails cleanly: no hang, a report once,
// and everything comes back.
static void t_exhaustion_fails_cleanly(struct ktest *t) {
  free_snapshot before[MAX_NR_ZONES];
  for (int i = 0; i < MAX_NR_ZONES; i++) before[i] = snapshot(zone_of(i));
  LIST_HEAD(held);
  unsigned long n = 0;
  // An exhausted request of this kind would otherwise end in the OOM
  // killer, which has no process to choose here: switched off, the request
  // fails instead, which is what is measured.
  oom_killer_disable();
  for (;;) {
    struct page *p = alloc_pages(GFP_KERNEL | __GFP_NOWARN, 0);
    if (!p) break;
    set_page_count(p, 0);
    list_add(&p->lru, &held);
    n++;
  }
  KT_EXPECT_GT(t, n, 1000ul);
  // Nothing is left above the minimum of the low zones.
  for (int i = 0; i < ZONE_HIGHMEM; i++) {
    struct zone *z = zone_of(i);
    if (populated_zone(z))
      KT_EXPECT_LE(t, zone_page_state(z, NR_FREE_PAGES),
                   low_wmark_pages(z) + (unsigned long)z->lowmem_reserve[ZONE_NORMAL] + 1024);
  }
  // The failure is reported, by this task.  A rate-limit window holds one
  // report, and another task that needs memory while the test holds it all
  // (a kernel thread started by a timer's work, say) may take it, even
  // during this call: so each attempt starts a fresh window, and only one
  // without another task's report counts.
  char own[64];
  snprintf(own, sizeof(own), "%s: page allocation failure: order:0", current_task->comm);
  // Reclaim in the request may still find a page (a shrinker's cache, an
  // object freed after a grace period): it is held like the others and the
  // request repeated, until one fails.
  bool counted = false;
  unsigned int failures = 0;
  // Each success holds its page, so memory runs out well before the bound.
  for (int attempt = 0; attempt < 65536 && !counted; attempt++) {
    ratelimit_record_init(&warn_alloc_ratelimit, 1000, 1);
    capture_start();
    struct page *p = alloc_pages(GFP_KERNEL, 0);
    capture_stop();
    if (p) {
      set_page_count(p, 0);
      list_add(&p->lru, &held);
      continue;
    }
    failures++;
    counted = captured(own) || !captured("page allocation failure");
  }
  KT_EXPECT_GT(t, failures, 0u);
  KT_EXPECT_TRUE(t, captured(own));
  KT_EXPECT_TRUE(t, captured("mode:0xcc0(GFP_KERNEL)"));
  KT_EXPECT_TRUE(t, captured("Mem-Info:"));
  // An atomic request may still dip below the minimum.
  struct page *a = alloc_pages(GFP_ATOMIC | __GFP_NOWARN, 0);
  if (a) __free_page(a);
  pages_free_list_to_cpu_cache(&held);
  oom_killer_enable();
  // Reclaim found nothing while memory was held: the node is hopeful again
  // now that it is back.
  NODE_DATA(0)->reclaim_failures = 0;
  for (int i = 0; i < MAX_NR_ZONES; i++)
    if (!same(snapshot(zone_of(i)), before[i])) KT_FAIL(t, "zone %d did not come back", i);
}

// A task dumping core that runs out of memory fails its request rather than
// have the OOM killer run for it: the killer's first step, the OOM
// notifiers, is never reached from that task.
namespace {
LIST_HEAD(core_dump_held);
struct task_struct *core_dump_task;
unsigned int core_dump_oom_calls;
// Gives all held memory back (so that whoever ran the killer succeeds) and
// counts the calls made by the dumping task.
int core_dump_oom_notify(struct notifier_block *, unsigned long, void *data) {
  if (current_task == core_dump_task) core_dump_oom_calls++;
  unsigned long n = 0;
  struct page *p;
  list_for_each_entry(p, &core_dump_held, lru) n++;
  if (n) {
    pages_free_list_to_cpu_cache(&core_dump_held);
    *(unsigned long *)data += n;
  }
  return NOTIFY_OK;
}
struct notifier_block core_dump_oom_nb = {core_dump_oom_notify, nullptr, 0};
} // namespace

static void t_no_oom_kill_while_dumping_core(struct ktest *t) {
  free_snapshot before[MAX_NR_ZONES];
  for (int i = 0; i < MAX_NR_ZONES; i++) before[i] = snapshot(zone_of(i));
  oom_killer_disable();
  for (;;) {
    struct page *p = alloc_pages(GFP_KERNEL | __GFP_NOWARN, 0);
    if (!p) break;
    set_page_count(p, 0);
    list_add(&p->lru, &core_dump_held);
  }
  core_dump_task = current_task;
  core_dump_oom_calls = 0;
  KT_ASSERT_EQ(t, register_oom_notifier(&core_dump_oom_nb), 0);
  oom_killer_enable();
  const unsigned int saved = current_task->flags & PF_DUMPCORE;
  current_task->flags |= PF_DUMPCORE;
  // Reclaim may still find a page now and then: hold it and ask again.
  // Each success holds its page, so the loop ends when memory does.
  bool failed = false;
  for (unsigned long attempt = 0; attempt < (1ul << 22) && !core_dump_oom_calls; attempt++) {
    struct page *p = alloc_pages(GFP_KERNEL | __GFP_NOWARN, 0);
    if (!p) {
      failed = true;
      break;
    }
    set_page_count(p, 0);
    list_add(&p->lru, &core_dump_held);
  }
  current_task->flags = (current_task->flags & ~PF_DUMPCORE) | saved;
  oom_killer_disable();
  unregister_oom_notifier(&core_dump_oom_nb);
  pages_free_list_to_cpu_cache(&core_dump_held);
  oom_killer_enable();
  KT_EXPECT_TRUE(t, failed);
  KT_EXPECT_EQ(t, core_dump_oom_calls, 0u);
  NODE_DATA(0)->reclaim_failures = 0;
  for (int i = 0; i < MAX_NR_ZONES; i++)
    if (!same(snapshot(zone_of(i)), before[i])) KT_FAIL(t, "zone %d did not come back", i);
}

// ---- mobility grouping -----------------------------------------------------------------------

static void t_mobility_grouping_threshold(struct ktest *t) {
  KT_EXPECT_TRUE(t, mobility_grouping_should_be_off(4095));
  KT_EXPECT_FALSE(t, mobility_grouping_should_be_off(4096));
  KT_EXPECT_TRUE(t, mobility_grouping_should_be_off(0));

  // Rebuild the zone list as a machine whose movable-usable pages number
  // 4095, then 4096, then the real count.
  unsigned long saved[MAX_NR_ZONES];
  for (int i = 0; i < MAX_NR_ZONES; i++) saved[i] = zone_of(i)->managed_count;
  static const struct {
    unsigned long pages;
    const char *line;
    bool off;
  } cases[] = {
      {4095, "Built 1 zonelists, mobility grouping off.  Total pages: 4095", true},
      {4096, "Built 1 zonelists, mobility grouping on.  Total pages: 4096", false},
  };
  for (const auto &c : cases) {
    capture_start();
    unsigned long flags;
    local_irq_save(flags);
    for (int i = 0; i < MAX_NR_ZONES; i++) zone_of(i)->managed_count = high_wmark_pages(zone_of(i));
    zone_of(ZONE_DMA)->managed_count += c.pages;
    rebuild_zone_lists(nullptr);
    bool off = mobility_grouping_off;
    int mt = gfp_migratetype(GFP_HIGHUSER_MOVABLE);
    for (int i = 0; i < MAX_NR_ZONES; i++) zone_of(i)->managed_count = saved[i];
    mobility_grouping_off = false;
    local_irq_restore(flags);
    capture_stop();
    KT_EXPECT_EQ(t, off, c.off);
    KT_EXPECT_EQ(t, mt, c.off ? (int)MIGRATE_UNMOVABLE : (int)MIGRATE_MOVABLE);
    KT_EXPECT_TRUE(t, captured(c.line));
  }
  // While off, movable pageblocks are written as unmovable; HighAtomic stays.
  struct page *page = alloc_pages(GFP_KERNEL, MAX_ORDER - 1);
  KT_ASSERT_TRUE(t, page != nullptr);
  int old = get_pageblock_migratetype(page);
  unsigned long flags;
  local_irq_save(flags);
  mobility_grouping_off = true;
  pageblock_set_type(page, MIGRATE_MOVABLE);
  int written = get_pageblock_migratetype(page);
  pageblock_set_type(page, MIGRATE_HIGHATOMIC);
  int atomic_written = get_pageblock_migratetype(page);
  mobility_grouping_off = false;
  pageblock_set_type(page, old);
  local_irq_restore(flags);
  KT_EXPECT_EQ(t, written, (int)MIGRATE_UNMOVABLE);
  KT_EXPECT_EQ(t, atomic_written, (int)MIGRATE_HIGHATOMIC);
  __free_pages(page, MAX_ORDER - 1);

  capture_start();
  rebuild_zone_lists(nullptr);
  capture_stop();
  KT_EXPECT_FALSE(t, mobility_grouping_off);
  KT_EXPECT_TRUE(t, captured("mobility grouping on.  Total pages: "));
}

// ---- fragments ----------------------------------------------------------------------------

static void t_page_fragments(struct ktest *t) {
  struct frag_cache nc = {};
  char *first = (char *)page_frag_alloc(&nc, 100, GFP_KERNEL);
  KT_ASSERT_TRUE(t, first != nullptr);
  struct page *head = compound_head(virt_to_page(first));
  KT_EXPECT_EQ(t, nc.frag_size, 32768u);
  KT_EXPECT_TRUE(t, first == (char *)page_address(head) + 32768 - 100);
  char *second = (char *)page_frag_alloc(&nc, 200, GFP_KERNEL);
  KT_EXPECT_TRUE(t, second == first - 200);
  KT_EXPECT_EQ(t, nc.frag_bias, 32769u - 2);
  // Too large for any block: none, and the cache stays usable.
  KT_EXPECT_TRUE(t, page_frag_alloc(&nc, 40000, GFP_KERNEL) == nullptr);
  page_frag_free(first);
  page_frag_free(second);
  char *again = (char *)page_frag_alloc(&nc, 32768, GFP_KERNEL);
  KT_EXPECT_TRUE(t, again != nullptr);
  page_frag_free(again);
  __page_frag_cache_drain(compound_head(virt_to_page(nc.frag_base)), nc.frag_bias);
}

// ---- counters and reports --------------------------------------------------------------------

static void t_vm_counters(struct ktest *t) {
  for (int i = 0; i < NR_VMSTAT_ITEMS; i++)
    if (!vmstat_text[i]) KT_FAIL(t, "statistics name %d missing", i);
  static const struct {
    int idx;
    const char *name;
  } names[] = {{0, "nr_free_pages"},     {11, "nr_free_cma"},       {12, "nr_inactive_anon"},
               {48, "nr_kernel_stack"},  {49, "nr_dirty_threshold"}, {51, "pgpgin"},
               {51 + PGFREE, "pgfree"},  {51 + PGALLOC_NORMAL, "pgalloc_normal"},
               {117, "swap_ra_hit"}};
  for (const auto &n : names) KT_EXPECT_STREQ(t, vmstat_text[n.idx], n.name);

  static unsigned long ev[NR_VM_EVENT_ITEMS];
  all_vm_events(ev);
  unsigned long freed = ev[PGFREE], normal = ev[PGALLOC_NORMAL];
  struct page *p = alloc_pages(GFP_KERNEL, 3);
  KT_ASSERT_TRUE(t, p != nullptr);
  bool in_normal = page_zonenum(p) == ZONE_NORMAL;
  __free_pages(p, 3);
  all_vm_events(ev);
  KT_EXPECT_EQ(t, ev[PGFREE], freed + 8);
  if (in_normal) KT_EXPECT_EQ(t, ev[PGALLOC_NORMAL], normal + 8);

  struct sysinfo_mem si;
  si_meminfo(&si);
  KT_EXPECT_EQ(t, si.totalram, totalram_pages());
  KT_EXPECT_EQ(t, si.totalhigh, totalhigh_pages());
  KT_EXPECT_EQ(t, si.mem_unit, 4096u);
  KT_EXPECT_LE(t, si.freehigh, si.freeram);
  KT_EXPECT_GE(t, si_mem_available(), 0);
  KT_EXPECT_LE(t, (unsigned long)si_mem_available(), si.freeram);
}

static void t_free_area_report(struct ktest *t) {
  drain_local_cpu_pages(nullptr);
  capture_start();
  print_free_areas(0, nullptr);
  capture_stop();
  KT_EXPECT_TRUE(t, captured("active_anon:"));
  KT_EXPECT_TRUE(t, captured(" free_pcp:0 free_cma:0\n"));
  KT_EXPECT_TRUE(t, captured("Node 0 active_anon:"));
  KT_EXPECT_TRUE(t, captured("all_unreclaimable? no\n"));
  KT_EXPECT_TRUE(t, captured("lowmem_reserve[]: 0 "));
  KT_EXPECT_TRUE(t, captured(" total pagecache pages\n"));
  // Each zone's free line ends with its free total.
  struct zone *z = zone_of(ZONE_DMA);
  char line[64];
  snprintf(line, sizeof(line), "= %lukB\n", zone_page_state(z, NR_FREE_PAGES) * 4);
  KT_EXPECT_TRUE(t, captured("DMA: "));
  KT_EXPECT_TRUE(t, captured(line));
  KT_EXPECT_TRUE(t, captured("kB ("));
  KT_EXPECT_TRUE(t, captured("*4096kB "));
}

// ---- the boot-memory free-range iterator ---------------------------------------------------

static void t_next_free_boot_range(struct ktest *t) {
  static struct memblock_region mem[] = {
      {0x1000, 0x9e000, MEMBLOCK_NONE, 0},
      {0x100000, 0x1f00000, MEMBLOCK_NONE, 0},
      {0x3000000, 0x100000, MEMBLOCK_NOMAP, 0},
  };
  static struct memblock_region res[] = {
      {0x0, 0x2000, 0, 0},
      {0x500000, 0x100000, 0, 0},
      {0x1ff0000, 0x10000, 0, 0},
  };
  struct memblock_type a = {3, 3, 0x1f9e000, mem, "memory"};
  struct memblock_type b = {3, 3, 0x112000, res, "reserved"};
  static const struct {
    phys_addr_t start, end;
  } want[] = {{0x2000, 0x9f000}, {0x100000, 0x500000}, {0x600000, 0x1ff0000}};
  u64 i = 0;
  phys_addr_t s, e;
  unsigned int n = 0;
  for (next_free_boot_range(&i, NUMA_NO_NODE, MEMBLOCK_NONE, &a, &b, &s, &e, nullptr);
       i != (u64)-1; next_free_boot_range(&i, NUMA_NO_NODE, MEMBLOCK_NONE, &a, &b, &s, &e, nullptr)) {
    if (n < ARRAY_SIZE(want) && (s != want[n].start || e != want[n].end))
      KT_FAIL(t, "range %u: %#x-%#x", n, s, e);
    n++;
  }
  KT_EXPECT_EQ(t, n, 3u);
  // Asking for "no map" regions too adds the last one whole.
  n = 0;
  for (i = 0, next_free_boot_range(&i, 0, MEMBLOCK_NOMAP, &a, &b, &s, &e, nullptr); i != (u64)-1;
       next_free_boot_range(&i, 0, MEMBLOCK_NOMAP, &a, &b, &s, &e, nullptr))
    n++;
  KT_EXPECT_EQ(t, n, 4u);
  KT_EXPECT_EQ(t, s, 0x3000000u);
  // Mirrored memory only: none here.  Another node: none.
  i = 0;
  next_free_boot_range(&i, NUMA_NO_NODE, MEMBLOCK_MIRROR, &a, &b, &s, &e, nullptr);
  KT_EXPECT_EQ(t, i, (u64)-1);
  i = 0;
  next_free_boot_range(&i, 5, MEMBLOCK_NONE, &a, &b, &s, &e, nullptr);
  KT_EXPECT_EQ(t, i, (u64)-1);
  // The old "all nodes" value counts as any node.
  i = 0;
  next_free_boot_range(&i, MAX_NUMNODES, MEMBLOCK_NONE, &a, &b, &s, &e, nullptr);
  KT_EXPECT_EQ(t, s, 0x2000u);
  // Without a table b the regions come whole.
  i = 0;
  next_free_boot_range(&i, NUMA_NO_NODE, MEMBLOCK_NONE, &a, nullptr, &s, &e, nullptr);
  KT_EXPECT_EQ(t, s, 0x1000u);
  KT_EXPECT_EQ(t, e, 0x9f000u);
}

static void t_zones_contiguous(struct ktest *t) {
  // The late set-up marked the zones; holes inside a zone are still its own.
  for (int i = 0; i < MAX_NR_ZONES; i++) {
    struct zone *z = zone_of(i);
    if (!populated_zone(z)) continue;
    unsigned char was = z->contiguous;
    z->contiguous = 0;
    zone_mark_contiguous(z);
    KT_EXPECT_EQ(t, z->contiguous, was);
  }
  struct zone *dma = zone_of(ZONE_DMA);
  KT_EXPECT_TRUE(t, pageblock_first_page_in_zone(dma->start_pfn, dma->start_pfn + 1, dma) ==
                        pfn_to_page(dma->start_pfn));
  KT_EXPECT_TRUE(t, pageblock_first_page_in_zone(4095, 4097, dma) == nullptr);
  KT_EXPECT_TRUE(t, pageblock_first_page_in_zone(max_mapnr - 1, max_mapnr + 1, dma) == nullptr);
}

// After every case above, the counters still agree with the lists.
static void t_free_counts_still_match(struct ktest *t) { t_free_counts_match_lists(t); }

static const struct ktest_case page_alloc_cases[] = {
    KTEST_CASE(t_page_record),
    KTEST_CASE(t_zone_layout),
    KTEST_CASE(t_free_counts_match_lists),
    KTEST_CASE(t_gfp_zone_table),
    KTEST_CASE(t_orders_alloc_and_merge_back),
    KTEST_CASE(t_single_frames_merge_to_order_10),
    KTEST_CASE(t_buddy_of_other_zone_not_merged),
    KTEST_CASE(t_free_list_placement),
    KTEST_CASE(t_free_pages_shared_first_page),
    KTEST_CASE(t_compound_pages),
    KTEST_CASE(t_alloc_exact_and_zeroing),
    KTEST_CASE(t_init_on_alloc_and_free),
    KTEST_CASE(t_free_checks_catch_corruption),
    KTEST_CASE(t_find_fallback_type),
    KTEST_CASE(t_highatomic_reserve),
    KTEST_CASE(t_move_block_at_zone_end),
    KTEST_CASE(t_watermark_tests),
    KTEST_CASE(t_derived_watermarks),
    KTEST_CASE(t_tuning_knobs),
    KTEST_CASE(t_vm_settings_files),
    KTEST_CASE(t_batch_table),
    KTEST_CASE(t_pcp_drain_on_high),
    KTEST_CASE(t_free_page_list),
    KTEST_CASE(t_exhaustion_fails_cleanly),
    KTEST_CASE(t_no_oom_kill_while_dumping_core),
    KTEST_CASE(t_mobility_grouping_threshold),
    KTEST_CASE(t_page_fragments),
    KTEST_CASE(t_vm_counters),
    KTEST_CASE(t_free_area_report),
    KTEST_CASE(t_next_free_boot_range),
    KTEST_CASE(t_zones_contiguous),
    KTEST_CASE(t_free_counts_still_match),
};
KTEST_SUITE(page_alloc, page_alloc_cases);
KTEST_CONFIG_SMALL(page_alloc, "32M", "-m 32M", "");
KTEST_CONFIG(page_alloc, "256M", "-m 256M", "");
KTEST_CONFIG(page_alloc, "1G", "-m 1G", "");
KTEST_CONFIG(page_alloc, "3G", "-m 3G", "");
KTEST_CONFIG(page_alloc, "init_on", "", "init_on_alloc=1 init_on_free=1");
