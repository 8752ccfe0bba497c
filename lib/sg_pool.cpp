// Chained scatterlist tables served from five memory pools ("sgpool-8" to
// "sgpool-128"), for I/O paths that must not fail for want of memory.
#include "nolvo/bitops.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/mempool.h"
#include "nolvo/printk.h"
#include "nolvo/scatterlist.h"
#include "nolvo/slab.h"

namespace {

constexpr int sg_mempool_reserve = 2;

struct sg_pool {
  unsigned int size;
  const char *name;
  struct kmem_cache *slab;
  struct mempool *pool;
};

struct sg_pool sg_pools[] = {
    {8, "sgpool-8", nullptr, nullptr},   {16, "sgpool-16", nullptr, nullptr},
    {32, "sgpool-32", nullptr, nullptr}, {64, "sgpool-64", nullptr, nullptr},
    {128, "sgpool-128", nullptr, nullptr},
};
static_assert(SG_CHUNK_SIZE == 128);

// The smallest pool whose chunks hold n entries.
unsigned int sg_pool_index(unsigned int nents) {
  BUG_ON(nents == 0 || nents > SG_CHUNK_SIZE);
  return nents <= 8 ? 0 : (unsigned int)get_count_order(nents) - 3;
}

struct scatterlist *sg_pool_alloc(unsigned int nents, gfp_t flags) {
  return (struct scatterlist *)mempool_alloc(sg_pools[sg_pool_index(nents)].pool, flags);
}

void sg_pool_free(struct scatterlist *sgl, unsigned int nents) {
  mempool_free(sgl, sg_pools[sg_pool_index(nents)].pool);
}

void sg_pools_destroy(void) {
  for (auto &p : sg_pools) {
    mempool_destroy(p.pool);
    p.pool = nullptr;
    if (p.slab) kmem_cache_destroy(p.slab);
    p.slab = nullptr;
  }
}

int sg_pool_init(void) {
  for (auto &p : sg_pools) {
    p.slab = kmem_cache_create(p.name, (unsigned int)(p.size * sizeof(struct scatterlist)), 0,
                               SLAB_HWCACHE_ALIGN, nullptr);
    if (!p.slab) {
      printk(KERN_ERR "SG_POOL: can't init sg slab %s\n", p.name);
      sg_pools_destroy();
      return -ENOMEM;
    }
    p.pool = mempool_create_slab_pool(sg_mempool_reserve, p.slab);
    if (!p.pool) {
      printk(KERN_ERR "SG_POOL: can't init sg mempool %s\n", p.name);
      sg_pools_destroy();
      return -ENOMEM;
    }
  }
  return 0;
}

} // namespace

subsys_initcall(sg_pool_init);


void sg_free_table_chained(struct sg_table *table, unsigned int nents_first_chunk) {
  if (table->orig_nents <= nents_first_chunk) return;
  if (nents_first_chunk == 1) nents_first_chunk = 0;
  __sg_free_table(table, SG_CHUNK_SIZE, nents_first_chunk, sg_pool_free);
}

int sg_alloc_table_chained(struct sg_table *table, int nents, struct scatterlist *first_chunk,
                           unsigned int nents_first_chunk) {
  BUG_ON(nents <= 0);
  if (first_chunk && nents_first_chunk && (unsigned int)nents <= nents_first_chunk) {
    table->nents = table->orig_nents = (unsigned int)nents;
    sg_init_table(table->sgl, (unsigned int)nents);
    return 0;
  }
  // A one-entry first chunk cannot hold data and a chain.
  if (nents_first_chunk <= 1) {
    first_chunk = nullptr;
    nents_first_chunk = 0;
  }
  int ret = __sg_alloc_table(table, (unsigned int)nents, SG_CHUNK_SIZE, first_chunk, nents_first_chunk, GFP_ATOMIC,
                             sg_pool_alloc);
  if (unlikely(ret)) sg_free_table_chained(table, nents_first_chunk);
  return ret;
}
