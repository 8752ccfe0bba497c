// The page attribute table and the memory-type registry of physical ranges.
#pragma once

#include "nolvo/x86/pgtable.h"

struct file;
struct cpu_data;

extern bool pat_debug_enable;

// Per-processor PAT set-up, run inside the MTRR change sequence.
void x86_pat_init(void);
void x86_pat_disable(const char *reason);
// The PAT value programmed on a processor.
u64 x86_pat_value(const struct cpu_data *c);
// The cache-mode translation from a PAT value, and from the processor's
// own PAT register when PAT is not used.
void x86_pat_init_cache_modes(u64 pat);
void x86_init_cache_modes(void);
// Sets whether PAT is in use; the previous answer.
bool x86_pat_state_set(bool enabled);

// 1 all RAM, 0 no RAM, -1 mixed (the first MiB never counts as RAM).
int x86_pat_range_is_ram(u64 start, u64 end);
enum page_cache_mode x86_lookup_memtype(u64 paddr);
bool pat_pfn_immune_to_uc_mtrr(unsigned long pfn);
// Whether a mapping that asked for `req` may use the granted `got`.
bool x86_memtype_allowed(u64 start, u64 end, enum page_cache_mode req, enum page_cache_mode got);
// The number of device-range reservations.
unsigned int memtype_count(void);

int arch_io_reserve_memtype_wc(u64 start, u64 size);
void arch_io_free_memtype_wc(u64 start, u64 size);
pgprot_t pgprot_writecombine(pgprot_t prot);
pgprot_t pgprot_writethrough(pgprot_t prot);

// /dev/mem mappings: 1 when allowed, with the protection's cache bits set.
int x86_phys_mem_access_prot_allowed(struct file *file, unsigned long pfn, unsigned long size, pgprot_t *prot);
pgprot_t x86_phys_mem_access_prot(struct file *file, unsigned long pfn, unsigned long size, pgprot_t prot);
// Reserves a raw-frame range for a user mapping; 0 or -22.
int x86_reserve_pfn_range(u64 paddr, unsigned long size, pgprot_t *prot, bool strict);
