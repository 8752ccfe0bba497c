// DMA buffer pools of a host controller: four pools of 32, 128, 512 and
// 2048-byte blocks ("buffer-%d") that small coherent buffers come from;
// larger ones are coherent allocations of their own.
#include "nolvo/dmapool.h"
#include "nolvo/errno.h"
#include "nolvo/genalloc.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/usb_hcd.h"

// Creates, uses and destroys the DMA pools behind small USB buffers. Allocation and free make the
// same choice in the same order: controller-local memory first, then plain kmalloc for controllers
// without DMA, then the smallest pool that fits, then a coherent allocation. That choice depends
// on the size, so a buffer has to be freed with the size it was allocated with.
static const size_t pool_max[4] = {32, 128, 512, 2048};

static bool hcd_uses_dma(const struct usb_hcd *hcd) { return hcd->driver->flags & HCD_DMA; }

int usb_buffer_pools_create(struct usb_hcd *hcd) {
  // Controllers with local memory or without DMA get no pools, because allocation returns before
  // it reaches them.
  if (hcd->localmem_pool || !hcd_uses_dma(hcd)) return 0;
  for (int i = 0; i < 4; i++) {
    size_t size = pool_max[i];
    char name[16];
    snprintf(name, sizeof(name), "buffer-%d", (int)size);
    // The block size doubles as the alignment, so a 512-byte block starts on a 512-byte boundary.
    hcd->pool[i] = dma_pool_create(name, hcd->self.sysdev, size, size, 0);
    if (!hcd->pool[i]) {
      usb_buffer_pools_destroy(hcd);
      return -ENOMEM;
    }
  }
  return 0;
}

void usb_buffer_pools_destroy(struct usb_hcd *hcd) {
  for (int i = 0; i < 4; i++) {
    dma_pool_destroy(hcd->pool[i]);
    hcd->pool[i] = nullptr;
  }
}

void *usb_pool_buffer_alloc(struct usb_bus *bus, size_t size, gfp_t mem_flags, dma_address *dma) {
  struct usb_hcd *hcd = bus_to_hcd(bus);
  if (size == 0) return nullptr;
  if (hcd->localmem_pool) return gen_pool_dma_alloc(hcd->localmem_pool, size, dma);
  // No DMA address exists for kmalloc memory here, so the caller gets the all-ones value instead.
  if (!hcd_uses_dma(hcd)) {
    *dma = ~(dma_address)0;
    return kmalloc(size, mem_flags);
  }
  // The first fit wins: 100 bytes come from the 128-byte pool, 2048 from the last one, and 2049
  // fall through to a coherent allocation.
  for (int i = 0; i < 4; i++)
    if (size <= pool_max[i]) return dma_pool_alloc(hcd->pool[i], mem_flags, dma);
  return dma_alloc_attrs(hcd->self.sysdev, size, dma, mem_flags,
                         (mem_flags & __GFP_NOWARN) ? DMA_ATTR_NO_WARN : 0);
}

void usb_pool_buffer_free(struct usb_bus *bus, size_t size, void *addr, dma_address dma) {
  struct usb_hcd *hcd = bus_to_hcd(bus);
  if (!addr) return;
  if (hcd->localmem_pool) {
    gen_pool_free(hcd->localmem_pool, (unsigned long)addr, size);
    return;
  }
  if (!hcd_uses_dma(hcd)) {
    kfree(addr);
    return;
  }
  for (int i = 0; i < 4; i++) {
    if (size <= pool_max[i]) {
      dma_pool_free(hcd->pool[i], addr, dma);
      return;
    }
  }
  dma_free_coherent(hcd->self.sysdev, size, addr, dma);
}
