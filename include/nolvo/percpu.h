// Per-processor memory.
//
// An allocation returns one address that names one copy of the object per
// processor; with one processor the address is the copy itself.  Areas are
// carved out of 32 KiB chunks: the first chunk comes from boot memory at
// start-up, later ones from page-allocator blocks.  Each chunk keeps an
// allocation bitmap of 4-byte granules, a boundary bitmap marking where
// areas start and end, and one summary block per page (plus one for the
// whole chunk) so that a search rarely scans bits.  Chunks sit in lists
// ("slots") by their largest free run.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/gfp.h"
#include "nolvo/list.h"
#include "nolvo/types.h"
#include "nolvo/workqueue.h"

#define __percpu

void __percpu *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp);
void __percpu *__alloc_percpu(size_t size, size_t align);
// From the reserved part of the first chunk when start-up set one aside;
// otherwise served like any other request.
void __percpu *alloc_reserved_percpu(size_t size, size_t align);
// A null pointer does nothing.
void free_percpu(void __percpu *p);

// Zeroed metadata memory: up to a page from kmalloc, larger from vmalloc.
void *area_meta_zalloc(size_t size, gfp_t flags);
void area_meta_free(void *p);

// The physical address of per-processor memory.
phys_addr_t cpu_area_phys(void *addr);
// Populated pages times units, for the memory report.
unsigned long cpu_area_pages(void);

#define per_cpu_ptr(ptr, cpu) ((void)(cpu), (ptr))
#define this_cpu_ptr(ptr) (ptr)
#define for_each_possible_cpu(cpu) for ((cpu) = 0; (cpu) < 1; (cpu)++)

// Updates of this processor's copy: one read-modify-write instruction, so
// an interrupt sees the value before or after it, never half-way.
static __always_inline void this_cpu_add_ulong(unsigned long __percpu *p, unsigned long v) {
  __asm__ __volatile__("addl %1, %0" : "+m"(*p) : "ir"(v) : "memory");
}
static __always_inline void this_cpu_sub_ulong(unsigned long __percpu *p, unsigned long v) {
  __asm__ __volatile__("subl %1, %0" : "+m"(*p) : "ir"(v) : "memory");
}

// ---- the allocator's records, for the memory report and the tests ---------

constexpr unsigned int CPU_AREA_GRANULE = 4;          // bytes per bitmap bit
constexpr size_t CPU_AREA_MAX_SIZE = 32768;           // largest request
constexpr size_t CPU_AREA_MAX_ALIGN = 4096;           // largest alignment
constexpr unsigned int CPU_AREA_UNIT_SIZE = 32768;    // bytes per chunk
constexpr unsigned int CPU_AREA_UNIT_PAGES = CPU_AREA_UNIT_SIZE / 4096;
constexpr unsigned int CPU_AREA_MAP_BITS = CPU_AREA_UNIT_SIZE / CPU_AREA_GRANULE;
constexpr unsigned int CPU_AREA_BLOCK_BITS = 4096 / CPU_AREA_GRANULE;  // one page
constexpr int CPU_AREA_NR_SLOTS = 15;
constexpr int CPU_AREA_FREE_SLOT = CPU_AREA_NR_SLOTS - 1;  // completely free chunks
constexpr int CPU_AREA_FAIL_SLOTS = 3;                     // slots below this are "failure" slots
constexpr int CPU_AREA_EMPTY_LOW = 2;                      // empty populated pages kept per type
constexpr int CPU_AREA_EMPTY_HIGH = 4;
constexpr int CPU_AREA_NR_TYPES = 2;                       // 0 plain, 1 charged
constexpr int CPU_AREA_WARN_BUDGET = 10;

// Free-space hints of one page of a chunk or of the whole chunk, in bits.
struct area_summary {
  int skip_run;          // a free run known not to be the largest; no run that
                         // starts before its end is larger, so larger requests
                         // start searching after it (0: none)
  int skip_run_start;
  int best_run;          // size of the largest free run
  int best_run_start;    // its start (ties: the better aligned one)
  int free_at_start;     // free bits at the start
  int free_at_end;       // free bits at the end
  int first_free_bit;    // first free bit; bits_covered when there is none
  int bits_covered;
};
static_assert(sizeof(struct area_summary) == 32);

struct object_group;

struct cpu_area_chunk {
  struct list_head list;               // link in its slot list
  int bytes_free;
  struct area_summary chunk_summary;   // the whole chunk
  void *chunk_base;                    // address of the first byte
  unsigned long *alloc_bits;           // one bit per granule
  unsigned long *bound_bits;           // one bit more: area starts and ends
  struct area_summary *page_summaries; // one per page
  struct page *backing_block;          // page block of a created chunk
  bool fixed_population;               // the start-up chunk
  int lead_offset;                     // hidden bytes at the start and end
  int tail_offset;
  struct object_group **group_vector;  // charged chunks: the group per granule
  int chunk_pages;
  int populated_pages;
  int empty_populated_pages;
  unsigned long populated_bits[1];
};

extern void *pcpu_base_addr;
extern struct cpu_area_chunk *cpu_area_first_chunk;
extern struct list_head cpu_area_slots[CPU_AREA_NR_TYPES][CPU_AREA_NR_SLOTS];
extern int cpu_area_empty_pages[CPU_AREA_NR_TYPES];
extern unsigned long cpu_area_nr_populated;
extern bool cpu_area_atomic_failed;
extern int cpu_area_warn_budget;
// Frees surplus free chunks and keeps empty populated pages ready.
extern struct work_item cpu_area_balance_work;

// The chunk holding an address handed out by the allocator.
struct cpu_area_chunk *cpu_area_chunk_of(const void *addr);
// The slot a chunk belongs in by its free space.
int cpu_area_chunk_slot(const struct cpu_area_chunk *chunk);

