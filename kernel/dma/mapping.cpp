// DMA mapping by the direct mapping: DMA addresses are physical addresses
// (through the device's range map), checked against the streaming mask and
// the bus limit; coherent memory comes from the zone the coherent mask
// reaches.  Synchronisation and unmapping only validate their arguments.
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/device.h"
#include "nolvo/dma-mapping.h"
#include "nolvo/export.h"
#include "nolvo/highmem.h"
#include "nolvo/mm.h"
#include "nolvo/scatterlist.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/user_pages.h"
#include "nolvo/vmalloc.h"
#include "nolvo/x86/pgtable.h"

// Turns memory into DMA addresses and checks that the device can reach them. Streaming calls
// translate a physical address through the device's range map, if it has one, and test the last
// byte against the mask and the bus limit; nothing is recorded, so unmapping has nothing to undo.
// Coherent calls allocate whole pages and retry in the DMA zone when the first pages lie too high.
// Both depend on the masks, which have to be set before mapping or allocating.
extern unsigned long min_low_pfn;

static inline const struct dma_range_entry *range_map(struct device *dev) {
  return (const struct dma_range_entry *)dev->dma_offset_map;
}

// Walks the range map up to its zero-sized last entry. With a range of cpu 0x40000000, dma 0 and
// size 0x40000000, phys 0x50000000 becomes 0x10000000; an address in no range gives
// DMA_MAP_FAILED. Without a map the address goes through unchanged.
dma_address phys_to_dma(struct device *dev, u32 phys) {
  const struct dma_range_entry *m = range_map(dev);
  if (!m) return phys;
  for (; m->size; m++)
    if (m->cpu_start <= phys && (u64)(phys - m->cpu_start) < m->size) return (dma_address)(phys - (u32)m->offset);
  return DMA_MAP_FAILED;
}

// The inverse of phys_to_dma, with 0xffffffff for an address outside all ranges.
// dma_direct_get_pages relies on that: a limit beyond the map then does not force the DMA zone.
u32 dma_to_phys(struct device *dev, dma_address addr) {
  const struct dma_range_entry *m = range_map(dev);
  if (!m) return addr;
  for (; m->size; m++)
    if (m->dma_start <= addr && (u64)(addr - m->dma_start) < m->size) return addr + (u32)m->offset;
  return 0xffffffffu;
}

// The cast makes a negative direction a large number, so one comparison catches both ends.
static inline void check_direction(enum dma_direction dir) { BUG_ON((unsigned int)dir > DMA_FROM_DEVICE); }

// The smaller of the non-zero limits.
static u64 min_not_zero(u64 a, u64 b) {
  if (!a) return b;
  if (!b) return a;
  return a < b ? a : b;
}

// The limit the device's bus puts on addresses (0: none).
static inline u64 bus_dma_limit(struct device *dev) { return dev->bus_dma_limit; }

static bool dma_capable(struct device *dev, dma_address addr, size_t size, bool low_rule) {
  if (addr == DMA_MAP_FAILED) return false;
  // Computed in 64 bits, since a 32-bit sum could wrap and pass: 0xfffff000 plus 0x2000 less 1 is
  // 0x100000fff, above any 32-bit mask.
  u64 end = (u64)addr + size - 1;
  if (low_rule) {
    dma_address lowest = phys_to_dma(dev, (u32)(min_low_pfn << 12));
    if (lowest != DMA_MAP_FAILED && (addr < lowest)) return false;
  }
  return end <= min_not_zero(*dev->streaming_mask, bus_dma_limit(dev));
}

// One flag serves all devices, so only the first overflow is logged; later ones show only as
// DMA_MAP_FAILED.
static void report_overflow(struct device *dev, dma_address addr, size_t size) {
  static bool reported;
  if (reported) return;
  reported = true;
  printk(KERN_WARNING "%s %s: DMA addr %pad+%zu overflow (mask %llx, bus limit %llx).\n", dev_driver_string(dev),
         dev_name(dev), &addr, size, dev->streaming_mask ? *dev->streaming_mask : 0ull, bus_dma_limit(dev));
}

dma_address dma_map_page_attrs(struct device *dev, struct page *page, unsigned long offset, size_t size,
                               enum dma_direction dir, unsigned long) {
  check_direction(dir);
  // The mask is reached through a pointer that may be null, and dma_capable dereferences it
  // without a test, so this check has to come first.
  if (!dev->streaming_mask) {
    WARN_ONCE(1, "DMA mapping of a device without a DMA mask\n");
    return DMA_MAP_FAILED;
  }
  u32 phys = (u32)(page_to_pfn(page) << 12) + (u32)offset;
  dma_address addr = phys_to_dma(dev, phys);
  if (!dma_capable(dev, addr, size, true)) {
    report_overflow(dev, addr, size);
    return DMA_MAP_FAILED;
  }
  return addr;
}
EXPORT_SYMBOL(dma_map_page_attrs);

// A buffer in the kernel's linear map; a virtually mapped one has no single
// physical run behind it and is refused.
dma_address dma_map_single_attrs(struct device *dev, void *ptr, size_t size, enum dma_direction dir,
                                 unsigned long attrs) {
  if (is_vmalloc_addr(ptr)) {
    WARN_ONCE(1, "%s %s: rejecting DMA map of vmalloc memory\n", dev_driver_string(dev), dev_name(dev));
    return DMA_MAP_FAILED;
  }
  return dma_map_page_attrs(dev, virt_to_page(ptr), (unsigned long)ptr & (PAGE_SIZE - 1), size, dir, attrs);
}
EXPORT_SYMBOL(dma_map_single_attrs);

void dma_unmap_page_attrs(struct device *, dma_address, size_t, enum dma_direction dir, unsigned long) {
  check_direction(dir);
}
EXPORT_SYMBOL(dma_unmap_page_attrs);

int dma_map_sg_attrs(struct device *dev, struct scatterlist *sgl, int nents, enum dma_direction dir,
                     unsigned long attrs) {
  check_direction(dir);
  if (!dev->streaming_mask) {
    WARN_ONCE(1, "DMA mapping of a device without a DMA mask\n");
    return 0;
  }
  struct scatterlist *sg;
  int i;
  for_each_sg(sgl, sg, nents, i) {
    // Each entry is mapped by itself, so the list keeps its length: entries are not merged and
    // dma_length equals length.
    sg->dma_address = dma_map_page_attrs(dev, sg_page(sg), sg->offset, sg->length, dir, attrs);
    // Zero reports failure for the whole list. Entries already mapped need no undoing because
    // mapping keeps no state, but their dma_address fields stay written.
    if (sg->dma_address == DMA_MAP_FAILED) return 0;
    sg->dma_length = sg->length;
  }
  return nents;
}
EXPORT_SYMBOL(dma_map_sg_attrs);

void dma_unmap_sg_attrs(struct device *, struct scatterlist *, int, enum dma_direction dir, unsigned long) {
  check_direction(dir);
}
EXPORT_SYMBOL(dma_unmap_sg_attrs);

dma_address dma_map_resource(struct device *dev, u32 phys, size_t size, enum dma_direction dir, unsigned long) {
  check_direction(dir);
  if (!dev->streaming_mask) {
    WARN_ONCE(1, "DMA mapping of a device without a DMA mask\n");
    return DMA_MAP_FAILED;
  }
  if ((phys >> 12) < max_pfn) {
    WARN_ONCE(1, "rejecting DMA map of RAM as a resource\n");
    return DMA_MAP_FAILED;
  }
  // The physical address serves as the DMA address as it is, without phys_to_dma, so a range map
  // has no effect on resources.
  if (!dma_capable(dev, phys, size, false)) {
    static bool reported;
    if (!reported) {
      reported = true;
      dev_err(dev, "DMA addr %pad+%zu overflow (mask %llx, bus limit %llx).\n", &phys, size, *dev->streaming_mask,
              bus_dma_limit(dev));
    }
    WARN_ON_ONCE(1);
    return DMA_MAP_FAILED;
  }
  return phys;
}
EXPORT_SYMBOL(dma_map_resource);

void dma_unmap_resource(struct device *, dma_address, size_t, enum dma_direction dir, unsigned long) {
  check_direction(dir);
}
EXPORT_SYMBOL(dma_unmap_resource);
void dma_sync_single_for_cpu(struct device *, dma_address, size_t, enum dma_direction dir) { check_direction(dir); }
EXPORT_SYMBOL(dma_sync_single_for_cpu);
void dma_sync_single_for_device(struct device *, dma_address, size_t, enum dma_direction dir) {
  check_direction(dir);
}
EXPORT_SYMBOL(dma_sync_single_for_device);
void dma_sync_sg_for_cpu(struct device *, struct scatterlist *, int, enum dma_direction dir) { check_direction(dir); }
EXPORT_SYMBOL(dma_sync_sg_for_cpu);
void dma_sync_sg_for_device(struct device *, struct scatterlist *, int, enum dma_direction dir) {
  check_direction(dir);
}
EXPORT_SYMBOL(dma_sync_sg_for_device);
bool dma_need_sync(struct device *, dma_address) { return false; }
EXPORT_SYMBOL(dma_need_sync);
size_t dma_max_mapping_size(struct device *) { return ~(size_t)0; }
EXPORT_SYMBOL(dma_max_mapping_size);
unsigned long dma_get_merge_boundary(struct device *) { return 0; }
EXPORT_SYMBOL(dma_get_merge_boundary);

// ---------------------------------------------------------------------------
// Coherent memory.

static unsigned int size_order(size_t size) {
  // Rounds up to a power of two pages. For 12288 bytes, 12287 >> 12 is 2, clz gives 30 and the
  // order is 2, so four pages are taken for three. The early return also keeps clz from a zero
  // argument, where it is undefined.
  if (size <= 4096) return 0;
  return (unsigned int)(32 - __builtin_clz((unsigned int)((size - 1) >> 12)));
}

// Allocates pages whose last byte the device can reach, in at most two rounds: first where gfp
// allows, then, if the result lies above the limit, in the DMA zone. Clearing is left to the
// callers, which strip __GFP_ZERO.
static struct page *dma_direct_get_pages(struct device *dev, size_t size, gfp_t gfp) {
  WARN_ON_ONCE(size & 4095);
  u64 limit = min_not_zero(dev->coherent_mask, bus_dma_limit(dev));
  u32 phys_limit = dma_to_phys(dev, (dma_address)(limit > 0xffffffffull ? 0xffffffffu : limit));
  unsigned int order = size_order(size);
  if (phys_limit <= DMA_BIT_MASK(24)) gfp |= GFP_DMA;
  for (;;) {
    struct page *page = alloc_pages(gfp, order);
    if (!page) return nullptr;
    u64 end = (u64)phys_to_dma(dev, (u32)(page_to_pfn(page) << 12)) + size - 1;
    if (end <= limit) return page;
    __free_pages(page, order);
    // The DMA zone holds the lowest memory, so pages from it that miss the limit end the search;
    // another round could not do better.
    if (gfp & GFP_DMA) return nullptr;
    gfp |= GFP_DMA;
  }
}

void *dma_alloc_attrs(struct device *dev, size_t size, dma_address *handle, gfp_t gfp, unsigned long attrs) {
  WARN_ONCE(!dev->coherent_mask, "coherent DMA allocation for a device without a coherent mask\n");
  gfp &= ~(__GFP_DMA | __GFP_HIGHMEM | __GFP_DMA32 | __GFP_ZERO);
  if (attrs & DMA_ATTR_NO_WARN) gfp |= __GFP_NOWARN;
  size = (size + 4095) & ~(size_t)4095;
  struct page *page = dma_direct_get_pages(dev, size, gfp);
  if (!page) return nullptr;
  *handle = phys_to_dma(dev, (u32)(page_to_pfn(page) << 12));
  // The caller gets the page record as an opaque cookie, not an address, and must free it with the
  // same attribute so that dma_free_attrs reads it as one.
  if (attrs & DMA_ATTR_NO_KERNEL_MAPPING) return page;
  if (PageHighMem(page)) {
    dev_info(dev, "Rejecting highmem page from CMA.\n");
    __free_pages(page, size_order(size));
    return nullptr;
  }
  void *addr = page_address(page);
  memset(addr, 0, size);
  return addr;
}

void dma_free_attrs(struct device *dev, size_t size, void *cpu_addr, dma_address handle, unsigned long attrs) {
  WARN_ON(irqs_disabled());
  if (!cpu_addr) return;
  size = (size + 4095) & ~(size_t)4095;
  // Without that attribute the page is found from the handle, not from cpu_addr, so the handle
  // must be the one the allocation gave out.
  struct page *page = (attrs & DMA_ATTR_NO_KERNEL_MAPPING) ? (struct page *)cpu_addr
                                                            : pfn_to_page(dma_to_phys(dev, handle) >> 12);
  __free_pages(page, size_order(size));
}

struct dma_devres {
  void *vaddr;
  dma_address handle;
  size_t size;
  unsigned long attrs;
};

static void dmam_release(struct device *dev, void *res) {
  struct dma_devres *r = (struct dma_devres *)res;
  dma_free_attrs(dev, r->size, r->vaddr, r->handle, r->attrs);
}

static int dmam_match(struct device *, void *res, void *match_data) {
  struct dma_devres *r = (struct dma_devres *)res, *m = (struct dma_devres *)match_data;
  // The address alone decides the match; a differing size or handle only warns.
  if (r->vaddr != m->vaddr) return 0;
  WARN_ON(r->size != m->size || r->handle != m->handle);
  return 1;
}

void *dmam_alloc_attrs(struct device *dev, size_t size, dma_address *handle, gfp_t gfp, unsigned long attrs) {
  // The record is taken before the memory, so a failure here leaves nothing to undo. It is added
  // to the device only once its fields are filled, since the release function frees by them.
  struct dma_devres *r = (struct dma_devres *)devres_alloc(dmam_release, sizeof(*r), gfp);
  if (!r) return nullptr;
  void *vaddr = dma_alloc_attrs(dev, size, handle, gfp, attrs);
  if (!vaddr) {
    devres_free(r);
    return nullptr;
  }
  r->vaddr = vaddr;
  r->handle = *handle;
  r->size = size;
  r->attrs = attrs;
  devres_add(dev, r);
  return vaddr;
}

void dmam_free_coherent(struct device *dev, size_t size, void *vaddr, dma_address handle) {
  struct dma_devres match = {vaddr, handle, size, 0};
  dma_free_attrs(dev, size, vaddr, handle, 0);
  WARN_ON(devres_destroy(dev, dmam_release, dmam_match, &match));
}

// ---------------------------------------------------------------------------
// Masks.

bool dma_supported(struct device *dev, u64 mask) {
  // A 32-bit mask covers every DMA address. A smaller one must reach the last page of RAM or the
  // end of the first 16 MiB, whichever is lower, so without a range map 24 bits are enough.
  if (mask >= DMA_BIT_MASK(32)) return true;
  u64 lowest = (u64)(max_pfn - 1) * 4096;
  if (lowest > 0xffffff) lowest = 0xffffff;
  return mask >= phys_to_dma(dev, (u32)lowest);
}

int dma_set_mask(struct device *dev, u64 mask) {
  // DMA addresses have 32 bits, so a 64-bit mask is cut to 0xffffffff rather than refused. On
  // failure the old mask stays.
  mask &= 0xffffffffull;
  if (!dev->streaming_mask || !dma_supported(dev, mask)) return -EIO;
  *dev->streaming_mask = mask;
  return 0;
}

int dma_set_coherent_mask(struct device *dev, u64 mask) {
  mask &= 0xffffffffull;
  if (!dma_supported(dev, mask)) return -EIO;
  dev->coherent_mask = mask;
  return 0;
}

u64 dma_get_required_mask(struct device *dev) {
  u64 last = phys_to_dma(dev, (u32)((u64)max_pfn * 4096 - 1));
  // Grows to the first all-ones value that covers the last byte of RAM: 0x08000fff gives
  // 0x0fffffff.
  u64 mask = 1;
  while (mask - 1 < last) mask <<= 1;
  return mask - 1;
}

int dma_direct_set_offset(struct device *dev, u32 cpu_start, u32 dma_start, u64 size) {
  if (dev->dma_offset_map) {
    dev_err(dev, "attempt to add DMA range to existing map\n");
    return -EINVAL;
  }
  // Equal starts need no translation, so no map is stored and a later call may still set one.
  if (cpu_start == dma_start) return 0;
  // One entry for the range and one left zeroed, whose size of 0 ends the walks in phys_to_dma and
  // dma_to_phys.
  struct dma_range_entry *map = (struct dma_range_entry *)kzalloc(sizeof(*map) * 2, GFP_KERNEL);
  if (!map) return -ENOMEM;
  // The offset wraps when dma_start is the larger. The lookups use its low 32 bits, where it still
  // works: cpu 0 and dma 0x80000000 turn phys 0x1000 into 0x80001000.
  map[0] = {cpu_start, dma_start, size, (u64)cpu_start - dma_start};
  dev->dma_offset_map = map;
  return 0;
}

// ---------------------------------------------------------------------------
// Page allocations, tables and user mappings.

struct page *dma_alloc_pages(struct device *dev, size_t size, dma_address *handle, enum dma_direction dir,
                             gfp_t gfp) {
  check_direction(dir);
  if (WARN_ON_ONCE(!dev->coherent_mask) || WARN_ON_ONCE(gfp & (__GFP_DMA | __GFP_DMA32 | __GFP_HIGHMEM)))
    return nullptr;
  size = (size + 4095) & ~(size_t)4095;
  struct page *page = dma_direct_get_pages(dev, size, gfp & ~__GFP_ZERO);
  if (!page) return nullptr;
  if (PageHighMem(page)) {
    dev_info(dev, "Rejecting highmem page from CMA.\n");
    __free_pages(page, size_order(size));
    return nullptr;
  }
  memset(page_address(page), 0, size);
  *handle = phys_to_dma(dev, (u32)(page_to_pfn(page) << 12));
  return page;
}

void dma_free_pages(struct device *, size_t size, struct page *page, dma_address, enum dma_direction dir) {
  check_direction(dir);
  size = (size + 4095) & ~(size_t)4095;
  __free_pages(page, size_order(size));
}

void *dma_alloc_noncoherent(struct device *dev, size_t size, dma_address *handle, enum dma_direction dir,
                            gfp_t gfp) {
  struct page *page = dma_alloc_pages(dev, size, handle, dir, gfp);
  return page ? page_address(page) : nullptr;
}

void dma_free_noncoherent(struct device *dev, size_t size, void *vaddr, dma_address handle, enum dma_direction dir) {
  dma_free_pages(dev, size, virt_to_page(vaddr), handle, dir);
}

int dma_get_sgtable_attrs(struct device *dev, struct sg_table *sgt, void *, dma_address handle, size_t size,
                          unsigned long) {
  // One entry is enough because the buffer is physically contiguous.
  int ret = sg_alloc_table(sgt, 1, GFP_KERNEL);
  if (ret) return ret;
  sg_set_page(sgt->sgl, pfn_to_page(dma_to_phys(dev, handle) >> 12), (unsigned int)((size + 4095) & ~(size_t)4095),
              0);
  return 0;
}

bool dma_can_mmap(struct device *) { return true; }

int dma_mmap_attrs(struct device *dev, struct vm_area_struct *vma, void *, dma_address handle, size_t size,
                   unsigned long) {
  unsigned long count = (size + 4095) >> 12;
  unsigned long off = vma->file_pgoff;
  // off is tested first, so that count - off cannot wrap. A two-page buffer mapped from page 1 has
  // room for one page; an area of two gets -ENXIO.
  if (off >= count || vma_pages(vma) > count - off) return -ENXIO;
  unsigned long pfn = dma_to_phys(dev, handle) >> 12;
  return remap_pfn_range(vma, vma->start, pfn + off, vma->end - vma->start, vma->page_prot);
}
