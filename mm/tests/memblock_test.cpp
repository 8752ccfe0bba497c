// Boot memory allocator: region tables, allocation with alignment and
// range, exhaustion and the free-range walk, on private instances; and the
// state the boot left in the global one.
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/memblock.h"
#include "nolvo/x86/e820.h"
#include "nolvo/x86/pgtable.h"

namespace {

struct private_mb {
  struct memblock mb;
  struct memblock_region mem[8];
  struct memblock_region res[8];
};

void mb_init(private_mb *p, unsigned long max = 8) {
  memset(p, 0, sizeof(*p));
  p->mb.current_limit = MEMBLOCK_ALLOC_ANYWHERE;
  p->mb.memory = {0, max, 0, p->mem, "memory"};
  p->mb.reserved = {0, max, 0, p->res, "reserved"};
}

phys_addr_t mb_alloc(private_mb *p, phys_addr_t size, phys_addr_t align, phys_addr_t start = 0,
                     phys_addr_t end = MEMBLOCK_ALLOC_ACCESSIBLE) {
  phys_addr_t a = memblock_find_in_range_node(&p->mb, size, align, start, end, NUMA_NO_NODE, 0);
  if (a) memblock_add_range(&p->mb.reserved, a, size, 0, 0);
  return a;
}

bool region_is(const struct memblock_type *t, unsigned long i, phys_addr_t base, phys_addr_t size) {
  return i < t->cnt && t->regions[i].base == base && t->regions[i].size == size;
}

private_mb pm;

} // namespace

// Touching and overlapping additions merge; the total follows.
static void t_add_merges(struct ktest *t) {
  mb_init(&pm);
  memblock_add_range(&pm.mb.memory, 0x3000, 0x1000, 0, 0);
  memblock_add_range(&pm.mb.memory, 0x1000, 0x1000, 0, 0);
  KT_EXPECT_EQ(t, pm.mb.memory.cnt, 2ul);
  memblock_add_range(&pm.mb.memory, 0x2000, 0x1000, 0, 0);
  KT_EXPECT_EQ(t, pm.mb.memory.cnt, 1ul);
  KT_EXPECT_TRUE(t, region_is(&pm.mb.memory, 0, 0x1000, 0x3000));
  // Overlapping both ends and covering the middle.
  memblock_add_range(&pm.mb.memory, 0x800, 0x5000, 0, 0);
  KT_EXPECT_TRUE(t, region_is(&pm.mb.memory, 0, 0x800, 0x5000));
  KT_EXPECT_EQ(t, pm.mb.memory.total_size, 0x5000u);
  // Different flags do not merge.
  memblock_add_range(&pm.mb.memory, 0x5800, 0x800, 0, MEMBLOCK_NOMAP);
  KT_EXPECT_EQ(t, pm.mb.memory.cnt, 2ul);
  KT_EXPECT_EQ(t, pm.mb.memory.total_size, 0x5800u);
}

// Removal splits a region and drops what it covers.
static void t_remove_splits(struct ktest *t) {
  mb_init(&pm);
  memblock_add_range(&pm.mb.memory, 0x10000, 0x10000, 0, 0);
  KT_EXPECT_EQ(t, memblock_remove_range(&pm.mb.memory, 0x14000, 0x2000), 0);
  KT_ASSERT_EQ(t, pm.mb.memory.cnt, 2ul);
  KT_EXPECT_TRUE(t, region_is(&pm.mb.memory, 0, 0x10000, 0x4000));
  KT_EXPECT_TRUE(t, region_is(&pm.mb.memory, 1, 0x16000, 0xa000));
  KT_EXPECT_EQ(t, pm.mb.memory.total_size, 0xe000u);
  // A range over both pieces and beyond removes them.
  memblock_remove_range(&pm.mb.memory, 0x8000, 0x30000);
  KT_EXPECT_EQ(t, pm.mb.memory.cnt, 0ul);
  KT_EXPECT_EQ(t, pm.mb.memory.total_size, 0u);
}

// Top-down by default, bottom-up when asked; alignment and the range bound
// the result; reserved ranges are avoided.
static void t_alloc_alignment_and_range(struct ktest *t) {
  mb_init(&pm);
  memblock_add_range(&pm.mb.memory, 0x100000, 0x100000, 0, 0);
  static const struct {
    bool bottom_up;
    phys_addr_t size, align, start, end, want;
  } cases[] = {
      {false, 0x1000, 0x1000, 0, 0, 0x1ff000},
      {false, 0x1000, 0x10000, 0, 0, 0x1f0000},
      {false, 0x1800, 0x1000, 0x150000, 0x160000, 0x15e000},
      {true, 0x1000, 0x10000, 0, 0, 0x100000},
      {true, 0x1000, 0x10000, 0x100001, 0, 0x110000},
      {false, 0x200000, 0x1000, 0, 0, 0},          // larger than memory
      {false, 0x1000, 0x1000, 0x300000, 0x400000, 0},  // outside memory
  };
  for (const auto &c : cases) {
    pm.mb.bottom_up = c.bottom_up;
    phys_addr_t got = memblock_find_in_range_node(&pm.mb, c.size, c.align, c.start, c.end, NUMA_NO_NODE, 0);
    if (got != c.want) KT_FAIL(t, "size %#x align %#x [%#x,%#x): got %#x want %#x", c.size, c.align, c.start, c.end, got, c.want);
    if (got) KT_EXPECT_EQ(t, got % c.align, 0u);
  }
  pm.mb.bottom_up = false;
  // Reserved at the top: the next allocation goes below it.
  memblock_add_range(&pm.mb.reserved, 0x1f0000, 0x10000, 0, 0);
  KT_EXPECT_EQ(t, mb_alloc(&pm, 0x1000, 0x10000), 0x1e0000u);
  KT_EXPECT_TRUE(t, region_is(&pm.mb.reserved, 0, 0x1e0000, 0x1000));
  // The current limit bounds allocations that name no end.
  pm.mb.current_limit = 0x180000;
  KT_EXPECT_EQ(t, mb_alloc(&pm, 0x1000, 0x1000), 0x17f000u);
}

// Allocations run out; a request larger than every free gap fails even when
// the free total would suffice.
static void t_alloc_exhaustion(struct ktest *t) {
  mb_init(&pm);
  memblock_add_range(&pm.mb.memory, 0x10000, 0x3000, 0, 0);
  phys_addr_t a = mb_alloc(&pm, 0x1000, 0x1000);
  phys_addr_t b = mb_alloc(&pm, 0x1000, 0x1000);
  phys_addr_t c = mb_alloc(&pm, 0x1000, 0x1000);
  KT_EXPECT_EQ(t, a, 0x12000u);
  KT_EXPECT_EQ(t, b, 0x11000u);
  KT_EXPECT_EQ(t, c, 0x10000u);
  KT_EXPECT_EQ(t, mb_alloc(&pm, 0x1000, 0x1000), 0u);
  KT_EXPECT_EQ(t, pm.mb.reserved.cnt, 1ul);  // the three merged
  // Free the outer two: 0x2000 free in total, but no 0x2000 gap.
  memblock_remove_range(&pm.mb.reserved, 0x10000, 0x1000);
  memblock_remove_range(&pm.mb.reserved, 0x12000, 0x1000);
  KT_EXPECT_EQ(t, mb_alloc(&pm, 0x2000, 0x1000), 0u);
  KT_EXPECT_EQ(t, mb_alloc(&pm, 0x1000, 0x1000), 0x12000u);
  // Page 0 is never handed out.
  mb_init(&pm);
  memblock_add_range(&pm.mb.memory, 0, 0x1000, 0, 0);
  KT_EXPECT_EQ(t, mb_alloc(&pm, 0x100, 0x10), 0u);
}

// A full table that may not grow refuses the addition and stays intact.
static void t_full_table(struct ktest *t) {
  mb_init(&pm, 2);
  memblock_add_range(&pm.mb.memory, 0x1000, 0x1000, 0, 0);
  memblock_add_range(&pm.mb.memory, 0x3000, 0x1000, 0, 0);
  KT_EXPECT_EQ(t, memblock_add_range(&pm.mb.memory, 0x5000, 0x1000, 0, 0), -ENOMEM);
  KT_EXPECT_EQ(t, pm.mb.memory.cnt, 2ul);
  KT_EXPECT_EQ(t, pm.mb.memory.total_size, 0x2000u);
  // Merging needs no new slot.
  KT_EXPECT_EQ(t, memblock_add_range(&pm.mb.memory, 0x2000, 0x1000, 0, 0), 0);
  KT_EXPECT_EQ(t, pm.mb.memory.cnt, 1ul);
}

// The free ranges are the gaps of the reserved table inside each memory
// region, in address order forward and reverse.
static void t_free_range_walk(struct ktest *t) {
  mb_init(&pm);
  memblock_add_range(&pm.mb.memory, 0x1000, 0x4000, 0, 0);
  memblock_add_range(&pm.mb.memory, 0x8000, 0x2000, 0, 0);
  memblock_add_range(&pm.mb.reserved, 0x2000, 0x1000, 0, 0);
  memblock_add_range(&pm.mb.reserved, 0x8000, 0x1000, 0, 0);
  static const phys_addr_t want[][2] = {{0x1000, 0x2000}, {0x3000, 0x5000}, {0x9000, 0xa000}};
  phys_addr_t s, e;
  u64 i;
  unsigned int n = 0;
  for (i = 0, __next_mem_range(&i, NUMA_NO_NODE, 0, &pm.mb.memory, &pm.mb.reserved, &s, &e, nullptr);
       i != (u64)-1; __next_mem_range(&i, NUMA_NO_NODE, 0, &pm.mb.memory, &pm.mb.reserved, &s, &e, nullptr)) {
    KT_ASSERT_LT(t, n, 3u);
    KT_EXPECT_EQ(t, s, want[n][0]);
    KT_EXPECT_EQ(t, e, want[n][1]);
    n++;
  }
  KT_EXPECT_EQ(t, n, 3u);
  n = 3;
  for (i = (u64)-1, __next_mem_range_rev(&i, NUMA_NO_NODE, 0, &pm.mb.memory, &pm.mb.reserved, &s, &e, nullptr);
       i != (u64)-1; __next_mem_range_rev(&i, NUMA_NO_NODE, 0, &pm.mb.memory, &pm.mb.reserved, &s, &e, nullptr)) {
    KT_ASSERT_GE(t, n, 1u);
    n--;
    KT_EXPECT_EQ(t, s, want[n][0]);
    KT_EXPECT_EQ(t, e, want[n][1]);
  }
  KT_EXPECT_EQ(t, n, 0u);
  // No-map regions are skipped unless asked for.
  pm.mem[1].flags = MEMBLOCK_NOMAP;
  unsigned int seen = 0;
  for (i = 0, __next_mem_range(&i, NUMA_NO_NODE, 0, &pm.mb.memory, &pm.mb.reserved, &s, &e, nullptr);
       i != (u64)-1; __next_mem_range(&i, NUMA_NO_NODE, 0, &pm.mb.memory, &pm.mb.reserved, &s, &e, nullptr))
    seen++;
  KT_EXPECT_EQ(t, seen, 2u);
}

// What the boot left: memory regions page-trimmed, below 4 GiB, all RAM of
// the map; the kernel image reserved.
static void t_boot_tables(struct ktest *t) {
  const struct memblock_region *r;
  phys_addr_t total = 0;
  for_each_mem_region(r) {
    KT_EXPECT_EQ(t, r->base & 0xfff, 0u);
    KT_EXPECT_EQ(t, r->size & 0xfff, 0u);
    KT_EXPECT_TRUE(t, e820__covered_by_type(r->base, (u64)r->base + r->size, E820_TYPE_RAM) ||
                          e820__covered_by_type(r->base, (u64)r->base + r->size, E820_TYPE_RESERVED_KERN) ||
                          e820__mapped_any(r->base, (u64)r->base + r->size, E820_TYPE_RAM));
    total += r->size;
  }
  KT_EXPECT_EQ(t, total, memblock.memory.total_size);
  KT_EXPECT_TRUE(t, memblock_is_region_reserved(__pa(_text), __pa(_end) - __pa(_text)));
  for (unsigned long i = 0; i + 1 < memblock.memory.cnt; i++)
    KT_EXPECT_LT(t, memblock.memory.regions[i].base + memblock.memory.regions[i].size,
                 memblock.memory.regions[i + 1].base);
}

static const struct ktest_case memblock_cases[] = {
    KTEST_CASE(t_add_merges),       KTEST_CASE(t_remove_splits), KTEST_CASE(t_alloc_alignment_and_range),
    KTEST_CASE(t_alloc_exhaustion), KTEST_CASE(t_full_table),    KTEST_CASE(t_free_range_walk),
    KTEST_CASE(t_boot_tables),
};
KTEST_SUITE(memblock, memblock_cases);
