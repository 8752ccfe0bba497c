// The general-purpose pool allocator: chunks of addresses the kernel's own
// allocators do not own (device memory, on-chip RAM), handed out in units
// of 2^order bytes.  Each chunk keeps a bitmap of units; bits are claimed
// and released with compare-and-exchange, so allocation and freeing take
// no lock and may run in interrupt context.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/gfp.h"
#include "nolvo/spinlock.h"
#include "nolvo/types.h"

struct device;
struct gen_pool;

// A placement function: the first bit of an area of nr free bits in the
// chunk's bitmap from `start`, or a value at or above `size` for none.
typedef unsigned long (*genpool_algo_t)(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
                                        void *data, struct gen_pool *pool, unsigned long start_addr);

struct gen_pool_chunk {
  struct gen_pool_chunk *next;  // newest first; published with release order
  atomic_t free_bytes;
  phys_addr_t phys_start;
  void *owner_value;
  unsigned long first_addr;
  unsigned long last_addr;  // inclusive
  unsigned long unit_bits[];  // 1 = in use
};

struct gen_pool {
  spinlock_t lock;  // serialises chunk additions
  struct gen_pool_chunk *chunk_list;
  int unit_order;
  genpool_algo_t placement;
  void *placement_data;
  const char *pool_name;
};

struct genpool_data_align {
  int alignment;  // bytes
};
struct genpool_data_fixed {
  unsigned long fixed_offset;  // bytes from the chunk's start
};

struct gen_pool *gen_pool_create(int order, int nid);
int gen_pool_add_owner(struct gen_pool *pool, unsigned long addr, phys_addr_t phys, size_t size, int nid, void *owner);
static inline int gen_pool_add_virt(struct gen_pool *pool, unsigned long addr, phys_addr_t phys, size_t size, int nid) {
  return gen_pool_add_owner(pool, addr, phys, size, nid, nullptr);
}
static inline int gen_pool_add(struct gen_pool *pool, unsigned long addr, size_t size, int nid) {
  return gen_pool_add_virt(pool, addr, (phys_addr_t)-1, size, nid);
}
void gen_pool_destroy(struct gen_pool *pool);
unsigned long gen_pool_alloc_algo_owner(struct gen_pool *pool, size_t size, genpool_algo_t algo, void *data,
                                        void **owner);
static inline unsigned long gen_pool_alloc(struct gen_pool *pool, size_t size) {
  return gen_pool_alloc_algo_owner(pool, size, pool->placement, pool->placement_data, nullptr);
}
void gen_pool_free_owner(struct gen_pool *pool, unsigned long addr, size_t size, void **owner);
static inline void gen_pool_free(struct gen_pool *pool, unsigned long addr, size_t size) {
  gen_pool_free_owner(pool, addr, size, nullptr);
}
void gen_pool_set_algo(struct gen_pool *pool, genpool_algo_t algo, void *data);
phys_addr_t gen_pool_virt_to_phys(struct gen_pool *pool, unsigned long addr);
bool gen_pool_has_addr(struct gen_pool *pool, unsigned long start, size_t size);
size_t gen_pool_avail(struct gen_pool *pool);
size_t gen_pool_size(struct gen_pool *pool);
void gen_pool_for_each_chunk(struct gen_pool *pool,
                             void (*func)(struct gen_pool *pool, struct gen_pool_chunk *chunk, void *data), void *data);

unsigned long gen_pool_first_fit(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
                                 void *data, struct gen_pool *pool, unsigned long start_addr);
unsigned long gen_pool_first_fit_align(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
                                       void *data, struct gen_pool *pool, unsigned long start_addr);
unsigned long gen_pool_fixed_alloc(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
                                   void *data, struct gen_pool *pool, unsigned long start_addr);
unsigned long gen_pool_first_fit_order_align(unsigned long *map, unsigned long size, unsigned long start,
                                             unsigned int nr, void *data, struct gen_pool *pool,
                                             unsigned long start_addr);
unsigned long gen_pool_best_fit(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
                                void *data, struct gen_pool *pool, unsigned long start_addr);

void *gen_pool_dma_alloc(struct gen_pool *pool, size_t size, dma_addr_t *dma);
void *gen_pool_dma_alloc_algo(struct gen_pool *pool, size_t size, dma_addr_t *dma, genpool_algo_t algo, void *data);
void *gen_pool_dma_alloc_align(struct gen_pool *pool, size_t size, dma_addr_t *dma, int align);
void *gen_pool_dma_zalloc(struct gen_pool *pool, size_t size, dma_addr_t *dma);
void *gen_pool_dma_zalloc_algo(struct gen_pool *pool, size_t size, dma_addr_t *dma, genpool_algo_t algo, void *data);
void *gen_pool_dma_zalloc_align(struct gen_pool *pool, size_t size, dma_addr_t *dma, int align);

// A pool destroyed with the device: -EINVAL (error pointer) when the
// device has one of that name already, -ENOMEM.
struct gen_pool *devm_gen_pool_create(struct device *dev, int order, int nid, const char *name);
struct gen_pool *gen_pool_get(struct device *dev, const char *name);
