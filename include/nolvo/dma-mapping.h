// DMA mapping: bus addresses of buffers for devices, checked against each
// device's masks and translated through its range map; coherent and page
// allocations, managed ones included.  Every device here is cache-coherent
// and there is no IOMMU: a DMA address is the physical address, shifted by
// the range map when the device has one.
#pragma once

#include "nolvo/types.h"
#include "nolvo/gfp.h"

struct device;
struct page;
struct scatterlist;

typedef u32 dma_address;
#define DMA_MAP_FAILED 0xffffffffu
#define DMA_BIT_MASK(n) ((n) >= 64 ? ~0ull : ((1ull << (n)) - 1))

enum dma_direction : int { DMA_BIDIRECTIONAL = 0, DMA_TO_DEVICE = 1, DMA_FROM_DEVICE = 2, DMA_NONE = 3 };

#define DMA_ATTR_NO_KERNEL_MAPPING 0x10ul
#define DMA_ATTR_SKIP_CPU_SYNC 0x20ul
#define DMA_ATTR_NO_WARN 0x100ul

// One range of a device's map; the map ends with an entry of size 0.
struct dma_range_entry {
  u32 cpu_start;
  u32 dma_start;
  u64 size;
  u64 offset;  // cpu_start - dma_start
};

dma_address dma_map_page_attrs(struct device *dev, struct page *page, unsigned long offset, size_t size,
                               enum dma_direction dir, unsigned long attrs);
// A buffer of the kernel's linear map; DMA_MAP_FAILED for a virtually mapped
// one (warned once).
dma_address dma_map_single_attrs(struct device *dev, void *ptr, size_t size, enum dma_direction dir,
                                 unsigned long attrs);
void dma_unmap_page_attrs(struct device *dev, dma_address addr, size_t size, enum dma_direction dir,
                          unsigned long attrs);
int dma_map_sg_attrs(struct device *dev, struct scatterlist *sg, int nents, enum dma_direction dir,
                     unsigned long attrs);
void dma_unmap_sg_attrs(struct device *dev, struct scatterlist *sg, int nents, enum dma_direction dir,
                        unsigned long attrs);
dma_address dma_map_resource(struct device *dev, u32 phys, size_t size, enum dma_direction dir, unsigned long attrs);
void dma_unmap_resource(struct device *dev, dma_address addr, size_t size, enum dma_direction dir,
                        unsigned long attrs);
void dma_sync_single_for_cpu(struct device *dev, dma_address addr, size_t size, enum dma_direction dir);
void dma_sync_single_for_device(struct device *dev, dma_address addr, size_t size, enum dma_direction dir);
void dma_sync_sg_for_cpu(struct device *dev, struct scatterlist *sg, int nents, enum dma_direction dir);
void dma_sync_sg_for_device(struct device *dev, struct scatterlist *sg, int nents, enum dma_direction dir);
bool dma_need_sync(struct device *dev, dma_address addr);
size_t dma_max_mapping_size(struct device *dev);
unsigned long dma_get_merge_boundary(struct device *dev);

void *dma_alloc_attrs(struct device *dev, size_t size, dma_address *handle, gfp_t gfp, unsigned long attrs);
void dma_free_attrs(struct device *dev, size_t size, void *cpu_addr, dma_address handle, unsigned long attrs);
static inline void *dma_alloc_coherent(struct device *dev, size_t size, dma_address *handle, gfp_t gfp) {
  return dma_alloc_attrs(dev, size, handle, gfp, 0);
}
static inline void dma_free_coherent(struct device *dev, size_t size, void *cpu_addr, dma_address handle) {
  dma_free_attrs(dev, size, cpu_addr, handle, 0);
}
void *dmam_alloc_attrs(struct device *dev, size_t size, dma_address *handle, gfp_t gfp, unsigned long attrs);
void dmam_free_coherent(struct device *dev, size_t size, void *cpu_addr, dma_address handle);

struct page *dma_alloc_pages(struct device *dev, size_t size, dma_address *handle, enum dma_direction dir,
                             gfp_t gfp);
void dma_free_pages(struct device *dev, size_t size, struct page *page, dma_address handle, enum dma_direction dir);
void *dma_alloc_noncoherent(struct device *dev, size_t size, dma_address *handle, enum dma_direction dir, gfp_t gfp);
void dma_free_noncoherent(struct device *dev, size_t size, void *vaddr, dma_address handle, enum dma_direction dir);
struct sg_table;
struct vm_area_struct;
int dma_get_sgtable_attrs(struct device *dev, struct sg_table *sgt, void *cpu_addr, dma_address handle, size_t size,
                          unsigned long attrs);
bool dma_can_mmap(struct device *dev);
int dma_mmap_attrs(struct device *dev, struct vm_area_struct *vma, void *cpu_addr, dma_address handle, size_t size,
                   unsigned long attrs);

bool dma_supported(struct device *dev, u64 mask);
int dma_set_mask(struct device *dev, u64 mask);
int dma_set_coherent_mask(struct device *dev, u64 mask);
u64 dma_get_required_mask(struct device *dev);
int dma_direct_set_offset(struct device *dev, u32 cpu_start, u32 dma_start, u64 size);
// Translation through the device's range map (identity without one).
dma_address phys_to_dma(struct device *dev, u32 phys);
u32 dma_to_phys(struct device *dev, dma_address addr);
