// The boot memory allocator: a table of memory regions and a table of
// reserved regions, each kept sorted, non-overlapping and merged.  Free
// memory is memory that no reserved region covers.  It serves allocations
// until the page allocator takes the free memory over.
#pragma once

#include "nolvo/compiler.h"

// Region flags.
#define MEMBLOCK_NONE 0x0
#define MEMBLOCK_HOTPLUG 0x1
#define MEMBLOCK_MIRROR 0x2
#define MEMBLOCK_NOMAP 0x4

#define NUMA_NO_NODE (-1)
#define MAX_NUMNODES 1

#define INIT_MEMBLOCK_REGIONS 128
#define INIT_MEMBLOCK_RESERVED_REGIONS 128

// The whole address range; the accessible limit of allocations.
#define MEMBLOCK_ALLOC_ANYWHERE (~(phys_addr_t)0)
#define MEMBLOCK_ALLOC_ACCESSIBLE 0
#define PHYS_ADDR_MAX (~(phys_addr_t)0)

struct memblock_region {
  phys_addr_t base;
  phys_addr_t size;
  unsigned int flags;
  int nid;
};

struct memblock_type {
  unsigned long cnt;
  unsigned long max;
  phys_addr_t total_size;
  struct memblock_region *regions;
  const char *name;
};

struct memblock {
  bool bottom_up;
  phys_addr_t current_limit;
  struct memblock_type memory;
  struct memblock_type reserved;
};

extern struct memblock memblock;
// Set while region arrays may grow beyond their static size.
extern bool memblock_resize_allowed;
// Cleared when the page allocator has taken boot memory over.
extern bool memblock_live;
// "memblock=debug": log every call.
extern bool memblock_debug;

int memblock_add(phys_addr_t base, phys_addr_t size);
int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid);
int memblock_remove(phys_addr_t base, phys_addr_t size);
int memblock_reserve(phys_addr_t base, phys_addr_t size);
int memblock_free(phys_addr_t base, phys_addr_t size);
int memblock_mark_nomap(phys_addr_t base, phys_addr_t size);
int memblock_clear_nomap(phys_addr_t base, phys_addr_t size);

// Allocation: the highest fitting free range below the limit (the lowest
// above the start when bottom-up).  0 when nothing fits.
phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size,
                                   phys_addr_t align);
phys_addr_t memblock_phys_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                      phys_addr_t end);
phys_addr_t memblock_phys_alloc(phys_addr_t size, phys_addr_t align);
// Zeroed, direct-mapped boot memory, or null.
void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                             phys_addr_t max_addr, int nid);
void *memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                 phys_addr_t max_addr, int nid);
void *memblock_alloc(phys_addr_t size, phys_addr_t align);
// Zeroed boot memory for start-up code that runs before the page allocator.
void *early_alloc(size_t size, size_t align);

void memblock_allow_resize(void);
void memblock_set_current_limit(phys_addr_t limit);
phys_addr_t memblock_get_current_limit(void);
void memblock_set_bottom_up(bool enable);
static inline bool memblock_bottom_up(void) { return memblock.bottom_up; }
// Cuts every memory region to whole pages, dropping what is left empty.
void memblock_trim_memory(phys_addr_t align);
void memblock_dump_all(void);

phys_addr_t memblock_phys_mem_size(void);
phys_addr_t memblock_reserved_size(void);
phys_addr_t memblock_start_of_DRAM(void);
phys_addr_t memblock_end_of_DRAM(void);
bool memblock_is_memory(phys_addr_t addr);
bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size);
bool memblock_is_reserved(phys_addr_t addr);
bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size);

// Iteration over the free ranges (memory minus reserved) in address order,
// or in reverse.  `idx` starts at 0 (forward) or ~0 (reverse) and becomes
// ~0 when done.
void __next_mem_range(u64 *idx, int nid, unsigned int flags, struct memblock_type *type_a,
                      struct memblock_type *type_b, phys_addr_t *out_start, phys_addr_t *out_end,
                      int *out_nid);
void __next_mem_range_rev(u64 *idx, int nid, unsigned int flags, struct memblock_type *type_a,
                          struct memblock_type *type_b, phys_addr_t *out_start,
                          phys_addr_t *out_end, int *out_nid);

#define for_each_free_mem_range(i, nid, flags, p_start, p_end, p_nid)                          \
  for (i = 0, __next_mem_range(&i, nid, flags, &memblock.memory, &memblock.reserved, p_start,  \
                               p_end, p_nid);                                                  \
       i != (u64)-1;                                                                           \
       __next_mem_range(&i, nid, flags, &memblock.memory, &memblock.reserved, p_start, p_end,  \
                        p_nid))
#define for_each_free_mem_range_reverse(i, nid, flags, p_start, p_end, p_nid)                  \
  for (i = (u64)-1, __next_mem_range_rev(&i, nid, flags, &memblock.memory, &memblock.reserved, \
                                         p_start, p_end, p_nid);                               \
       i != (u64)-1;                                                                           \
       __next_mem_range_rev(&i, nid, flags, &memblock.memory, &memblock.reserved, p_start,     \
                            p_end, p_nid))
// Each memory region with its frame range.
#define for_each_mem_region(r) \
  for (r = memblock.memory.regions; r < memblock.memory.regions + memblock.memory.cnt; r++)
#define for_each_reserved_mem_region(r) \
  for (r = memblock.reserved.regions; r < memblock.reserved.regions + memblock.reserved.cnt; r++)

// Operations on a given table, for the allocator itself and its tests.
int memblock_add_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size, int nid,
                       unsigned int flags);
int memblock_remove_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size);
phys_addr_t memblock_find_in_range_node(struct memblock *mb, phys_addr_t size, phys_addr_t align,
                                        phys_addr_t start, phys_addr_t end, int nid,
                                        unsigned int flags);
