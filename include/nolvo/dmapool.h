// DMA pools: many small blocks of coherent DMA memory for one device.
#pragma once

#include "nolvo/dma-mapping.h"
#include "nolvo/gfp.h"
#include "nolvo/types.h"

struct device;
struct dma_block_pool;

// Blocks of size bytes at align (0: 1, else a power of two) that never
// cross a multiple of boundary (0: the page size, else a power of two not
// below size); none on bad arguments or without memory.
struct dma_block_pool *dma_pool_create(const char *name, struct device *dev, size_t size, size_t align,
                                       size_t boundary);
// Reports every page that still has a block in use and leaves its memory allocated.
void dma_pool_destroy(struct dma_block_pool *pool);
void *dma_pool_alloc(struct dma_block_pool *pool, gfp_t flags, dma_address *handle);
static inline void *dma_pool_zalloc(struct dma_block_pool *pool, gfp_t flags, dma_address *handle) {
  return dma_pool_alloc(pool, flags | __GFP_ZERO, handle);
}
void dma_pool_free(struct dma_block_pool *pool, void *vaddr, dma_address dma);
// The same, destroyed when the device's managed resources are released.
struct dma_block_pool *dmam_pool_create(const char *name, struct device *dev, size_t size, size_t align,
                                        size_t allocation);
void dmam_pool_destroy(struct dma_block_pool *pool);
