// The rules of the page-table code that need no machine state: the layout
// numbers, cache-mode translation, direct-mapping range records, the
// low/high memory split, the user mmap layout and address validity, and the
// statistics of page-table pages.
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/x86/fixmap.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/set_memory.h"
#include "nolvo/x86/vmalloc_early.h"
#include "nolvo/mmzone.h"
#include "nolvo/page-flags.h"
#include "nolvo/vmstat.h"

static void t_layout_numbers(struct ktest *t) {
  KT_EXPECT_EQ(t, __FIXADDR_TOP, 0xfffff000ul);
  KT_EXPECT_EQ(t, cpu_entry_area_base(), 0xffc00000ul);
  KT_EXPECT_EQ(t, pkmap_base(), 0xff400000ul);
  KT_EXPECT_EQ(t, vmalloc_end(), 0xff3fe000ul);
  KT_EXPECT_EQ(t, fixaddr_start(), 0xfffff000ul - 0x59000ul);
  KT_EXPECT_EQ(t, fix_to_virt(FIX_WP_TEST), 0xfffff000ul - 601ul * 4096);
  KT_EXPECT_EQ(t, fix_to_virt(FIX_KMAP_BEGIN), 0xfffff000ul - 68ul * 4096);
  KT_EXPECT_EQ(t, virt_to_fix(fix_to_virt(FIX_BTMAP_BEGIN) + 0x123), (unsigned int)FIX_BTMAP_BEGIN);
  KT_EXPECT_EQ(t, vmalloc_reserve, 0x8000000ul);
  KT_EXPECT_EQ(t, x86_maxmem(), 0x373fe000ul);
  // Every fixmap slot sits under one directory entry, above the CPU entry area.
  KT_EXPECT_EQ(t, pgd_index(fix_to_virt(__end_of_fixed_addresses - 1)), pgd_index(__FIXADDR_TOP));
  KT_EXPECT_GT(t, fix_to_virt(__end_of_fixed_addresses - 1), cpu_entry_area_base() + CPU_ENTRY_AREA_TOTAL_SIZE);
  KT_EXPECT_TRUE(t, vmalloc_area_known);
  KT_EXPECT_LT(t, vmalloc_start(), vmalloc_end());
  // The vmalloc area begins 8 MiB above the end of low memory, wherever
  // that end falls (on the 128 MiB test machine it is not on an 8 MiB
  // boundary).
  KT_EXPECT_EQ(t, vmalloc_start(), (unsigned long)high_memory + 0x800000ul);
}

static void t_cache_modes(struct ktest *t) {
  static const struct {
    enum page_cache_mode mode;
    u32 bits;
    const char *name;
  } modes[] = {
      {_PAGE_CACHE_MODE_WB, 0, "write-back"},         {_PAGE_CACHE_MODE_WC, 0x10, "write-combining"},
      {_PAGE_CACHE_MODE_UC_MINUS, 0x10, "uncached-minus"}, {_PAGE_CACHE_MODE_UC, 0x18, "uncached"},
      {_PAGE_CACHE_MODE_WT, 0x08, "write-through"},   {_PAGE_CACHE_MODE_WP, 0x10, "write-protected"},
  };
  for (const auto &m : modes) {
    KT_EXPECT_EQ(t, cachemode2protval(m.mode), m.bits);
    KT_EXPECT_STREQ(t, cache_mode_name(m.mode), m.name);
  }
  KT_EXPECT_STREQ(t, cache_mode_name(6), "broken");
  static const struct {
    pgprot_t prot;
    enum page_cache_mode mode;
  } back[] = {
      {0x163, _PAGE_CACHE_MODE_WB},        {0x163 | 0x08, _PAGE_CACHE_MODE_WT},
      {0x163 | 0x10, _PAGE_CACHE_MODE_UC_MINUS}, {0x163 | 0x18, _PAGE_CACHE_MODE_UC},
      {0x163 | 0x80, _PAGE_CACHE_MODE_WB},  {0x163 | 0x88, _PAGE_CACHE_MODE_WT},
      {0x163 | 0x90, _PAGE_CACHE_MODE_UC_MINUS}, {0x163 | 0x98, _PAGE_CACHE_MODE_UC},
  };
  for (const auto &b : back) KT_EXPECT_EQ(t, (unsigned int)x86_pgprot_to_cachemode(b.prot), (unsigned int)b.mode);
  KT_EXPECT_FALSE(t, x86_pat_has_wp());
}

static bool mr_is(const struct map_range &m, unsigned long s, unsigned long e, unsigned int mask) {
  return m.start == s && m.end == e && m.page_size_mask == mask;
}

static void t_split_ranges(struct ktest *t) {
  struct map_range mr[NR_RANGE_MR];
  const unsigned int lp = PG_LEVEL_4M_MASK;
  bool saved = after_bootmem;
  // Without promotion: head, 4 MiB middle, tail.
  after_bootmem = true;
  int n = x86_split_mem_range(mr, 0x100000, 0x803000, lp);
  KT_ASSERT_EQ(t, n, 3);
  KT_EXPECT_TRUE(t, mr_is(mr[0], 0x100000, 0x400000, 0));
  KT_EXPECT_TRUE(t, mr_is(mr[1], 0x400000, 0x800000, lp));
  KT_EXPECT_TRUE(t, mr_is(mr[2], 0x800000, 0x803000, 0));
  // A start at frame 0 maps its whole first 4 MiB with small pages.
  n = x86_split_mem_range(mr, 0, 0x800000, lp);
  KT_ASSERT_EQ(t, n, 2);
  KT_EXPECT_TRUE(t, mr_is(mr[0], 0, 0x400000, 0));
  KT_EXPECT_TRUE(t, mr_is(mr[1], 0x400000, 0x800000, lp));
  // Without large pages everything merges into one small-page record.
  n = x86_split_mem_range(mr, 0x100000, 0x803000, 0);
  KT_ASSERT_EQ(t, n, 1);
  KT_EXPECT_TRUE(t, mr_is(mr[0], 0x100000, 0x803000, 0));
  // While the boot allocator decides, a tail whose 4 MiB block is all RAM
  // is promoted and merges with the middle; the head over the ISA hole is
  // not.
  after_bootmem = false;
  n = x86_split_mem_range(mr, 0x100000, 0x803000, lp);
  KT_ASSERT_EQ(t, n, 2);
  KT_EXPECT_TRUE(t, mr_is(mr[0], 0x100000, 0x400000, 0));
  KT_EXPECT_TRUE(t, mr_is(mr[1], 0x400000, 0x803000, lp));
  after_bootmem = saved;
}

static void t_lowmem_split(struct ktest *t) {
  const unsigned long maxmem = 0x373fe;
  const unsigned long vmalloc256 = (0xff3fe000ul - 0xc0000000ul - (256ul << 20) - (8ul << 20)) >> 12;
  static char log[1024];
  struct ktest_capture cap;
  struct {
    unsigned long ram, limit, request;
    unsigned long low, hstart, hend;
    const char *msg;
  } cases[] = {
      {0x20000, maxmem, 0, 0x20000, 0x20000, 0x20000, nullptr},
      {0x80000, maxmem, 0, maxmem, maxmem, 0x80000, nullptr},
      {0x20000, maxmem, 0x80000, 0x20000, 0x20000, 0x20000,
       "highmem size (2048MB) is bigger than pages available (512MB)!"},
      {0x20000, maxmem, 0x1e000, 0x20000, 0x20000, 0x20000, "highmem size (480MB) results in <64MB lowmem, ignoring it!"},
      {0x20000, maxmem, 0x8000, 0x18000, 0x18000, 0x20000, nullptr},
      {0x80000, maxmem, 0x10000, maxmem, maxmem, maxmem + 0x10000, nullptr},
      {0x40000, maxmem, 0x20000, maxmem, maxmem, 0x40000,
       "only 140MB highmem pages available, ignoring highmem size of 512MB!"},
      {0x140000, maxmem, 0, maxmem, maxmem, 0x100000, "Warning: only 4GB will be used. Use a HIGHMEM64G enabled kernel!"},
      {0x40000, vmalloc256, 0, vmalloc256, vmalloc256, 0x40000, nullptr},
  };
  for (const auto &c : cases) {
    struct lowmem_split s = {};
    s.max_pfn = c.ram;
    s.maxmem_pfn = c.limit;
    s.highmem_pages = c.request;
    ktest_capture_begin(&cap, log, sizeof(log));
    x86_compute_lowmem_split(&s);
    ktest_capture_end(&cap);
    if (s.max_low_pfn != c.low || s.highstart_pfn != c.hstart || s.highend_pfn != c.hend)
      KT_FAIL(t, "ram %#lx request %#lx: low %#lx high %#lx-%#lx", c.ram, c.request, s.max_low_pfn,
              s.highstart_pfn, s.highend_pfn);
    if (c.msg) KT_EXPECT_TRUE(t, strstr(log, c.msg) != nullptr);
    else KT_EXPECT_STREQ(t, log, "");
  }
}

// A "vmalloc=" reserve must leave 64 MiB of low memory: with the default
// layout the largest is 0x3b3fe000 bytes, one page more is refused.
static void t_vmalloc_reserve_check(struct ktest *t) {
  static char log[256];
  struct ktest_capture cap;
  static const struct {
    unsigned long reserve, kept;
    const char *msg;
  } cases[] = {
      {0x8000000, 0x8000000, nullptr},
      {0x3b3fe000, 0x3b3fe000, nullptr},
      {0x3b3ff000, 0x8000000, "vmalloc size (939MB) results in <64MB lowmem, ignoring it!"},
      {0x80800000, 0x8000000, "vmalloc size (2048MB) results in <64MB lowmem, ignoring it!"},
      {~0ul, 0x8000000, "vmalloc size (4087MB) results in <64MB lowmem, ignoring it!"},
  };
  const unsigned long saved = vmalloc_reserve;
  for (const auto &c : cases) {
    vmalloc_reserve = c.reserve;
    ktest_capture_begin(&cap, log, sizeof(log));
    x86_vmalloc_reserve_check();
    ktest_capture_end(&cap);
    bool ok = KT_EXPECT_EQ(t, vmalloc_reserve, c.kept);
    ok &= c.msg ? KT_EXPECT_TRUE(t, strstr(log, c.msg) != nullptr) : KT_EXPECT_STREQ(t, log, "");
    ok &= KT_EXPECT_GE(t, x86_maxmem(), 0x4000000ul);  // the floor, and no wrap
    if (!ok) ktest_note("reserve %#lx", c.reserve);
  }
  vmalloc_reserve = saved;
}

static void t_mmap_layout(struct ktest *t) {
  static const struct {
    unsigned int personality;
    unsigned long stack;
    unsigned long base;
    bool bottom_up;
  } cases[] = {
      {0, 8ul << 20, 0xb8000000, false},           // 9 MiB gap raised to 128 MiB
      {0, 1ul << 30, 0xc0000000ul - (1ul << 30) - (1ul << 20), false},
      {0, 3ul << 30, 0x20000000, false},           // capped at 0xa0000000
      {0, ~0ul, 0x20000000, false},                // the sum would overflow
      {ADDR_COMPAT_LAYOUT, 8ul << 20, 0x40000000, true},
  };
  for (const auto &c : cases) {
    struct x86_mmap_layout l;
    x86_mmap_layout_compute(&l, c.personality, 0, c.stack);
    KT_EXPECT_EQ(t, l.mmap_base, c.base);
    KT_EXPECT_EQ(t, l.bottom_up, c.bottom_up);
    KT_EXPECT_EQ(t, l.mmap_legacy_base, 0x40000000ul);
    KT_EXPECT_EQ(t, x86_mmap_base_for(&l, true), 0x40000000ul);
  }
  // Randomised: an offset of at most 255 pages, and the larger gap.
  for (int i = 0; i < 8; i++) {
    struct x86_mmap_layout l;
    x86_mmap_layout_compute(&l, 0, PF_RANDOMIZE, 8ul << 20);
    KT_EXPECT_EQ(t, l.mmap_base & 0xfff, 0ul);
    KT_EXPECT_LE(t, l.mmap_base, 0xb8000000ul);
    KT_EXPECT_GE(t, l.mmap_base, 0xb8000000ul - 255 * 4096);
    KT_EXPECT_GE(t, l.mmap_legacy_base, 0x40000000ul);
    KT_EXPECT_LE(t, l.mmap_legacy_base, 0x40000000ul + 255 * 4096);
  }
  KT_EXPECT_EQ(t, x86_mmap_random_offset(0), 0ul);
  static const struct {
    unsigned long addr, len;
    bool ok;
  } hints[] = {
      {0xbffff000, 0x1000, true}, {0xbffff000, 0x2000, false}, {0, 0xc0000000, true},
      {0x1000, 0xc0000000, false}, {0x10000, 0x1000, true},    {0xc0001000, 0x1000, false},
  };
  for (const auto &h : hints) KT_EXPECT_EQ(t, x86_mmap_hint_ok(h.addr, h.len), h.ok);
}

static void t_virt_addr_valid(struct ktest *t) {
  unsigned long low_end = __PAGE_OFFSET + (max_low_pfn << 12);
  KT_EXPECT_TRUE(t, __virt_addr_valid(__PAGE_OFFSET));
  KT_EXPECT_TRUE(t, __virt_addr_valid(low_end - 1));
  KT_EXPECT_TRUE(t, __virt_addr_valid((unsigned long)_text));
  KT_EXPECT_FALSE(t, __virt_addr_valid(0xbfffffff));
  KT_EXPECT_FALSE(t, __virt_addr_valid(low_end));
  KT_EXPECT_FALSE(t, __virt_addr_valid(vmalloc_start()));
  KT_EXPECT_FALSE(t, __virt_addr_valid(pkmap_base()));
  KT_EXPECT_FALSE(t, __virt_addr_valid(cpu_entry_area_base()));
  KT_EXPECT_FALSE(t, __virt_addr_valid(fixaddr_start()));
  KT_EXPECT_TRUE(t, x86_phys_range_ok(0, max_low_pfn << 12));
  KT_EXPECT_FALSE(t, x86_phys_range_ok(0, (max_low_pfn << 12) + 1));
}

// Entry helpers and the small queries.
static void t_entry_helpers(struct ktest *t) {
  pte_t pte = 0x12345000 | PAGE_KERNEL;
  KT_EXPECT_EQ(t, x86_pte_test_and_clear_young(nullptr, 0, &pte), 1);
  KT_EXPECT_EQ(t, pte, 0x12345000u | (PAGE_KERNEL & ~_PAGE_ACCESSED));
  KT_EXPECT_EQ(t, x86_pte_clear_accessed(nullptr, 0, &pte), 0);
  // An update is written only when it differs and the fault set dirty.
  KT_EXPECT_EQ(t, x86_pte_update_access_flags(nullptr, 0, &pte, pte | _PAGE_ACCESSED, 0), 1);
  KT_EXPECT_EQ(t, pte & _PAGE_ACCESSED, 0u);
  KT_EXPECT_EQ(t, x86_pte_update_access_flags(nullptr, 0, &pte, pte | _PAGE_ACCESSED, 1), 1);
  KT_EXPECT_TRUE(t, pte & _PAGE_ACCESSED);
  KT_EXPECT_EQ(t, x86_pte_update_access_flags(nullptr, 0, &pte, pte, 1), 0);
  // /dev/mem: low RAM reads as zeros, device memory is allowed, RAM above
  // the first MiB is not.
  KT_EXPECT_EQ(t, x86_devmem_page_allowed(0), 2);
  KT_EXPECT_EQ(t, x86_devmem_page_allowed(0xb8), 1);
  KT_EXPECT_EQ(t, x86_devmem_page_allowed(0x200), 0);
  // A zero directory entry: no entry, level 3.
  unsigned int level;
  pgd_t zero = 0;
  KT_EXPECT_TRUE(t, x86_lookup_address_in_pgd(&zero, 0x1000, &level) == nullptr);
  KT_EXPECT_EQ(t, level, 3u);
  pgd_t large = 0x00400000 | PAGE_KERNEL_LARGE;
  KT_EXPECT_TRUE(t, x86_lookup_address_in_pgd(&large, 0x123456, &level) == &large);
  KT_EXPECT_EQ(t, level, 2u);
}

// A page-table page of an address space counts in its zone's and the global
// NR_PAGETABLE figures while it is allocated.
static void t_pte_pages_counted(struct ktest *t) {
  const unsigned long global = global_zone_page_state(NR_PAGETABLE);
  struct page *pg = x86_pte_page_alloc(nullptr);
  KT_ASSERT_TRUE(t, pg != nullptr);
  KT_EXPECT_TRUE(t, PageTable(pg));
  struct zone *z = page_zone(pg);
  const unsigned long in_zone = zone_page_state(z, NR_PAGETABLE);
  KT_EXPECT_GE(t, in_zone, 1ul);
  KT_EXPECT_EQ(t, global_zone_page_state(NR_PAGETABLE), global + 1);
  x86_pte_page_free_deferred(nullptr, pg);
  KT_EXPECT_EQ(t, zone_page_state(z, NR_PAGETABLE), in_zone - 1);
  KT_EXPECT_EQ(t, global_zone_page_state(NR_PAGETABLE), global);
}

static const struct ktest_case pgtable_cases[] = {
    KTEST_CASE(t_entry_helpers),
    KTEST_CASE(t_layout_numbers), KTEST_CASE(t_cache_modes),  KTEST_CASE(t_split_ranges),
    KTEST_CASE(t_lowmem_split),   KTEST_CASE(t_mmap_layout), KTEST_CASE(t_virt_addr_valid),
    KTEST_CASE(t_vmalloc_reserve_check), KTEST_CASE(t_pte_pages_counted),
};
KTEST_SUITE(pgtable, pgtable_cases);
