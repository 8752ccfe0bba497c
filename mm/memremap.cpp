// Memory remapping: a kernel address for a memory-like physical range with
// a chosen caching type, the direct map itself when the range is ordinary
// low RAM, and the device-managed variant.
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/io.h"
#include "nolvo/ioport.h"
#include "nolvo/kernel.h"
#include "nolvo/mm.h"
#include "nolvo/printk.h"
#include "nolvo/vmalloc.h"

namespace {

bool low_ram_frame(unsigned long pfn) { return pfn_valid(pfn) && !PageHighMem(pfn_to_page(pfn)); }

// The direct-map address of RAM whose first and last frames have
// low-memory records: a range running on into high memory has no
// direct-map tail, so it is mapped like any other.
void *try_ram_remap(u64 phys, size_t size, unsigned long flags) {
  unsigned long first = (unsigned long)(phys >> PAGE_SHIFT);
  unsigned long last = (unsigned long)((phys + (size ? size - 1 : 0)) >> PAGE_SHIFT);
  if (low_ram_frame(first) && low_ram_frame(last) && x86_memremap_ram_allowed(phys, size, flags))
    return (void *)((unsigned long)phys + PAGE_OFFSET_BASE);
  return nullptr;
}

} // namespace

void *memremap(u64 phys, size_t size, unsigned long flags) {
  static bool mixed_warned, ram_warned;
  if (!flags) return nullptr;
  int is_ram = region_intersects((resource_size_t)phys, size, IORESOURCE_SYSTEM_RAM, IORES_DESC_NONE);
  if (is_ram == REGION_MIXED) {
    if (!mixed_warned) {
      mixed_warned = true;
      WARN(1, "memremap attempted on mixed range %pa size: %#lx\n", &phys, (unsigned long)size);
    }
    return nullptr;
  }
  void *addr = nullptr;
  if (flags & MEMREMAP_WB) {
    if (is_ram == REGION_INTERSECTS) addr = try_ram_remap(phys, size, flags);
    if (!addr) addr = ioremap_cache(phys, size);
  }
  if (!addr && is_ram == REGION_INTERSECTS && flags != MEMREMAP_WB) {
    if (!ram_warned) {
      ram_warned = true;
      WARN(1, "memremap attempted on ram %pa size: %#lx\n", &phys, (unsigned long)size);
    }
    return nullptr;
  }
  if (!addr && (flags & MEMREMAP_WT)) addr = ioremap_wt(phys, size);
  if (!addr && (flags & MEMREMAP_WC)) addr = ioremap_wc(phys, size);
  return addr;
}

void memunmap(void *addr) {
  if (is_vmalloc_addr(addr)) iounmap(addr);
}

namespace {

void devm_memremap_release(struct device *dev, void *res) {
  (void)dev;
  memunmap(*(void **)res);
}

int devm_memremap_match(struct device *dev, void *res, void *match_data) {
  (void)dev;
  return *(void **)res == match_data;
}

} // namespace

void *devm_memremap(struct device *dev, u64 offset, size_t size, unsigned long flags) {
  void **slot = (void **)devres_alloc_node(devm_memremap_release, sizeof(*slot), GFP_KERNEL, -1);
  if (!slot) return ERR_PTR(-ENOMEM);
  void *addr = memremap(offset, size, flags);
  if (!addr) {
    devres_free(slot);
    return ERR_PTR(-ENXIO);
  }
  *slot = addr;
  devres_add(dev, slot);
  return addr;
}

void devm_memunmap(struct device *dev, void *addr) {
  WARN_ON(devres_release(dev, devm_memremap_release, devm_memremap_match, addr));
}
