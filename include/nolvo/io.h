// Mapping device memory: ioremap and its cache-mode variants, and the
// /dev/mem translation helpers.
#pragma once

#include "nolvo/x86/io.h"
#include "nolvo/x86/pgtable.h"

void *ioremap(u64 phys, unsigned long size);
void *ioremap_uc(u64 phys, unsigned long size);
void *ioremap_wc(u64 phys, unsigned long size);
void *ioremap_wt(u64 phys, unsigned long size);
void *ioremap_cache(u64 phys, unsigned long size);
void *ioremap_encrypted(u64 phys, unsigned long size);
void *ioremap_prot(u64 phys, unsigned long size, pgprot_t prot);
void iounmap(volatile void *addr);

int x86_ioremap_change_attr(unsigned long vaddr, unsigned long size, enum page_cache_mode mode);
void *x86_xlate_dev_mem_ptr(u64 phys);
void x86_unxlate_dev_mem_ptr(u64 phys, void *addr);
bool x86_memremap_ram_allowed(u64 phys, unsigned long size, unsigned long flags);
int iomap_create_wc(u64 base, unsigned long size, pgprot_t *prot);
void iomap_free(u64 base, unsigned long size);

// Mappings of memory-like physical ranges: the caching types are tried in
// the order write-back, write-through, write-combining.
#define MEMREMAP_WB 0x1u
#define MEMREMAP_WT 0x2u
#define MEMREMAP_WC 0x4u
void *memremap(u64 phys, size_t size, unsigned long flags);
void memunmap(void *addr);
struct device;
// Released with the device: the address, -ENOMEM or -ENXIO.
void *devm_memremap(struct device *dev, u64 offset, size_t size, unsigned long flags);
void devm_memunmap(struct device *dev, void *addr);

// The memory-type registry the mappings reserve their ranges in.
int memtype_reserve(u64 start, u64 end, enum page_cache_mode req, enum page_cache_mode *ret);
int memtype_free(u64 start, u64 end);
// The memory type of a raw-frame area: duplicated at fork (0 or an
// error), released when its entries are zapped.
struct vm_area_struct;
int pat_pfn_range_copy_reserve(struct vm_area_struct *area);
void pat_pfn_range_untrack(struct vm_area_struct *area, unsigned long pfn, unsigned long size);
// The memory type of a raw-frame range being mapped (0 or an error), of
// one frame being inserted (the protection's cache bits), and of an area
// that was moved.
int pat_pfn_remap_track(struct vm_area_struct *area, pgprot_t *prot, unsigned long pfn, unsigned long addr,
                        unsigned long size);
void pat_pfn_insert_prot(struct vm_area_struct *area, pgprot_t *prot, unsigned long pfn);
void pat_pfn_untrack_moved(struct vm_area_struct *area);
int x86_memtype_kernel_map_sync(u64 base, unsigned long size, enum page_cache_mode mode);
// Reservation for an I/O mapping: the mode granted comes back in *mode;
// 0, or -16 when the granted mode is refused.
int x86_memtype_reserve_io(u64 start, u64 end, enum page_cache_mode *mode);
void x86_memtype_free_io(u64 start, u64 end);
extern bool pat_enabled;
