// Fixed mappings: one-page slots counted down from the fixmap top, the
// boot-time early-ioremap slots and the atomic-map slots.
#pragma once

#include "nolvo/x86/pgtable.h"

enum fixed_addresses : unsigned int {
  FIX_HOLE = 0,
  FIX_DBGP_BASE = 1,
  FIX_EARLYCON_MEM_BASE = 2,
  FIX_APIC_BASE = 3,
  FIX_IO_APIC_BASE_0 = 4,
  FIX_IO_APIC_BASE_END = 67,     // 64 IO-APICs
  FIX_KMAP_BEGIN = 68,           // atomic maps: 20 slots
  FIX_KMAP_END = 87,
  FIX_PCIE_MCFG = 88,
  __end_of_permanent_fixed_addresses = 89,
  FIX_BTMAP_END = 89,            // boot-time slots: 512, one page table
  FIX_BTMAP_BEGIN = 600,
  FIX_WP_TEST = 601,
  __end_of_fixed_addresses = 602,
};
static_assert(FIX_KMAP_END - FIX_KMAP_BEGIN + 1 == 20);
static_assert(FIX_BTMAP_BEGIN - FIX_BTMAP_END + 1 == 512);

#define KM_TYPE_NR 20
#define NR_FIX_BTMAPS 64
#define FIX_BTMAPS_SLOTS 8
#define FIXADDR_SIZE ((unsigned long)__end_of_permanent_fixed_addresses << 12)

static inline unsigned long fix_to_virt(unsigned int idx) { return __FIXADDR_TOP - ((unsigned long)idx << 12); }
static inline unsigned int virt_to_fix(unsigned long vaddr) { return (unsigned int)((__FIXADDR_TOP - (vaddr & PTE_FRAME_MASK)) >> 12); }
// Start of the fixmap area (its permanent slots).
static inline unsigned long fixaddr_start(void) { return __FIXADDR_TOP - FIXADDR_SIZE; }

// Number of permanent slot settings so far ("reservetop" must come first).
extern int fixmaps_set;

// Maps a permanent slot (zero protection clears it).
void x86_fixmap_map(unsigned int idx, u64 phys, pgprot_t prot);
static inline void x86_fixmap_clear(unsigned int idx) { x86_fixmap_map(idx, 0, 0); }

// Boot-time mappings through the early-ioremap slots: up to 8 mappings of
// up to 64 pages each, released in any order.
void early_ioremap_setup(void);
void *early_ioremap(unsigned long phys, unsigned long size);
void *early_memremap(u64 phys, unsigned long size);
void *__early_ioremap(u64 phys, unsigned long size, pgprot_t prot);
void early_iounmap(void *addr, unsigned long size);
static inline void early_memunmap(void *addr, unsigned long size) { early_iounmap(addr, size); }
// Live early mappings (for checks and tests).
unsigned int early_ioremap_live(void);
// The page table that serves the early-ioremap slots, and whether the slots
// were set up.
extern pte_t *bm_pte;
extern bool early_ioremap_ready;

// Atomic maps (stack of the 20 slots 68-87).
extern unsigned int kmap_atomic_idx;
struct page;
void *kmap_atomic_high_prot(struct page *page, pgprot_t prot);
void *kmap_atomic_pfn(unsigned long pfn);
void *iomap_atomic_prot_pfn(unsigned long pfn, pgprot_t prot);
void kunmap_atomic_high(void *addr);
void iounmap_atomic(void *addr);
// Locates the atomic-map page-table entries (boot).
void kmap_atomic_init(void);
