// The general-purpose pool allocator.
#include "nolvo/bitmap.h"
#include "nolvo/bitops.h"
#include "nolvo/bug.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/genalloc.h"
#include "nolvo/rcupdate.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/vmalloc.h"

namespace {

// Hands out address ranges from chunks of memory that callers add to a pool, tracking each chunk
// in units of 2^unit_order bytes with one bitmap bit per unit. An allocation walks the chunk list,
// lets a placement function propose a free run of bits, then claims that run with
// compare-and-exchange. No lock is held while claiming, so a proposal may be lost to another
// caller and is then undone and searched again. Freeing clears the same bits and gives the bytes
// back to the chunk's counter. The DMA helpers add address translation and zeroing, and the
// device-managed variants tie a pool's life to a device.
size_t chunk_size(const gen_pool_chunk *c) { return c->last_addr - c->first_addr + 1; }

// Sets the mask's bits only when none is set yet; -EBUSY otherwise.
int set_bits_ll(unsigned long *addr, unsigned long mask) {
  // A failed exchange reloads val, so the next pass tests the word's current bits and not this
  // first reading.
  unsigned long val = READ_ONCE(*addr);
  do {
    if (val & mask) return -EBUSY;
    __builtin_ia32_pause();
  } while (!try_cmpxchg(addr, &val, val | mask));
  return 0;
}

// Clears the bits only if all of them are set. A range that is already partly free therefore gives
// -EBUSY, which is how the free path notices a bad release.
int clear_bits_ll(unsigned long *addr, unsigned long mask) {
  unsigned long val = READ_ONCE(*addr);
  do {
    if ((val & mask) != mask) return -EBUSY;
    __builtin_ia32_pause();
  } while (!try_cmpxchg(addr, &val, val & ~mask));
  return 0;
}

// The bits of nr left undone (0 when all were changed).
unsigned long bitmap_set_ll(unsigned long *map, unsigned long start, unsigned long nr) {
  unsigned long *p = map + BIT_WORD(start);
  const unsigned long size = start + nr;
  // The first word offers only the bits from start upwards. With 32-bit words, start 30 and nr 5,
  // two bits are taken here and three remain for the next word.
  unsigned long bits = BITS_PER_LONG - (start % BITS_PER_LONG);
  unsigned long mask = BITMAP_FIRST_WORD_MASK(start);
  while (nr >= bits) {
    if (set_bits_ll(p, mask)) return nr;
    nr -= bits;
    bits = BITS_PER_LONG;
    mask = ~0ul;
    p++;
  }
  if (nr) {
    // The mask may still be the first word's, so a run inside one word is trimmed at both ends:
    // start 4 and nr 3 give 0x70.
    mask &= BITMAP_LAST_WORD_MASK(size);
    if (set_bits_ll(p, mask)) return nr;
  }
  return 0;
}

// Mirror of bitmap_set_ll with the same return convention: the number of bits not reached, counted
// from the word that refused.
unsigned long bitmap_clear_ll(unsigned long *map, unsigned long start, unsigned long nr) {
  unsigned long *p = map + BIT_WORD(start);
  const unsigned long size = start + nr;
  unsigned long bits = BITS_PER_LONG - (start % BITS_PER_LONG);
  unsigned long mask = BITMAP_FIRST_WORD_MASK(start);
  while (nr >= bits) {
    if (clear_bits_ll(p, mask)) return nr;
    nr -= bits;
    bits = BITS_PER_LONG;
    mask = ~0ul;
    p++;
  }
  if (nr) {
    mask &= BITMAP_LAST_WORD_MASK(size);
    if (clear_bits_ll(p, mask)) return nr;
  }
  return 0;
}

// The acquire loads pair with the release store in gen_pool_add_owner, so a walker that sees a
// chunk also sees its filled-in fields.
gen_pool_chunk *first_chunk(gen_pool *pool) { return smp_load_acquire(&pool->chunk_list); }
gen_pool_chunk *next_chunk(gen_pool_chunk *c) { return smp_load_acquire(&c->next); }

} // namespace

// The pool starts with no chunks, so allocations fail until gen_pool_add_owner supplies memory.
// The node argument has no effect here. Returns null when out of memory.
struct gen_pool *gen_pool_create(int order, int nid) {
  struct gen_pool *pool = (struct gen_pool *)kzalloc(sizeof(*pool), GFP_KERNEL);
  if (!pool) return nullptr;
  pool->unit_order = order;
  pool->placement = gen_pool_first_fit;
  return pool;
}
EXPORT_SYMBOL(gen_pool_create);

int gen_pool_add_owner(struct gen_pool *pool, unsigned long addr, phys_addr_t phys, size_t size, int nid,
                       void *owner) {
  unsigned long nbits = size >> pool->unit_order;
  // The chunk header and its bitmap share one allocation, so a single vfree releases both. Its
  // zeroed memory marks each unit free.
  size_t nbytes = sizeof(struct gen_pool_chunk) + BITS_TO_LONGS(nbits) * sizeof(long);
  struct gen_pool_chunk *chunk = (struct gen_pool_chunk *)vzalloc_node(nbytes, nid);
  if (!chunk) return -ENOMEM;
  chunk->phys_start = phys;
  chunk->first_addr = addr;
  // The last address is inclusive, so a chunk may end at the very top of the address space without
  // its bound wrapping to zero.
  chunk->last_addr = addr + size - 1;
  chunk->owner_value = owner;
  atomic_set(&chunk->free_bytes, (int)size);
  spin_lock(&pool->lock);
  chunk->next = pool->chunk_list;
  // Publishing comes last: walkers take no lock, and the chunk must be complete and linked to the
  // old list before they can reach it. The spinlock only keeps two adders from losing each other's
  // chunk.
  smp_store_release(&pool->chunk_list, chunk);
  spin_unlock(&pool->lock);
  return 0;
}
EXPORT_SYMBOL(gen_pool_add_owner);

phys_addr_t gen_pool_virt_to_phys(struct gen_pool *pool, unsigned long addr) {
  // All ones is the answer for an address that lies in no chunk.
  phys_addr_t paddr = (phys_addr_t)-1;
  rcu_read_lock();
  for (gen_pool_chunk *c = first_chunk(pool); c; c = next_chunk(c))
    if (addr >= c->first_addr && addr <= c->last_addr) {
      paddr = c->phys_start + (phys_addr_t)(addr - c->first_addr);
      break;
    }
  rcu_read_unlock();
  return paddr;
}
EXPORT_SYMBOL(gen_pool_virt_to_phys);

// Frees the chunks at once, without waiting for walkers, so nobody may be using the pool any more.
// Units still allocated raise a warning but do not stop the release.
void gen_pool_destroy(struct gen_pool *pool) {
  gen_pool_chunk *c = pool->chunk_list;
  while (c) {
    gen_pool_chunk *next = c->next;
    unsigned long end_bit = chunk_size(c) >> pool->unit_order;
    WARN_ON(find_first_bit(c->unit_bits, end_bit) < end_bit);
    vfree(c);
    c = next;
  }
  kfree(pool->pool_name);
  kfree(pool);
}
EXPORT_SYMBOL(gen_pool_destroy);

// Returns the address of the range, or 0 for a zero size or when no chunk has room. On success the
// owner value given with the chunk is stored through owner, if that is not null; otherwise null is
// stored.
unsigned long gen_pool_alloc_algo_owner(struct gen_pool *pool, size_t size, genpool_algo_t algo, void *data,
                                        void **owner) {
  if (owner) *owner = nullptr;
  if (!size) return 0;
  int order = pool->unit_order;
  // Rounds up to whole units: 100 bytes with 32-byte units take 4 units, and 128 bytes are
  // charged.
  unsigned long nbits = (size + (1ul << order) - 1) >> order;
  unsigned long addr = 0;
  rcu_read_lock();
  for (gen_pool_chunk *c = first_chunk(pool); c; c = next_chunk(c)) {
    // Only a cheap filter. The free bytes may be scattered, and the counter is updated after the
    // bits, so the bitmap has the final word.
    if (size > (size_t)atomic_read(&c->free_bytes)) continue;
    unsigned long start_bit = 0, end_bit = chunk_size(c) >> order;
    for (;;) {
      // A placement function reports failure by returning a value at or past end_bit.
      start_bit = algo(c->unit_bits, end_bit, start_bit, (unsigned int)nbits, data, pool, c->first_addr);
      if (start_bit >= end_bit) break;
      unsigned long remain = bitmap_set_ll(c->unit_bits, start_bit, nbits);
      if (!remain) break;
      // A concurrent allocation took part of the area: undo and look again.
      WARN_ON(bitmap_clear_ll(c->unit_bits, start_bit, nbits - remain));
    }
    if (start_bit >= end_bit) continue;
    addr = c->first_addr + (start_bit << order);
    atomic_sub((int)(nbits << order), &c->free_bytes);
    if (owner) *owner = c->owner_value;
    break;
  }
  rcu_read_unlock();
  return addr;
}
EXPORT_SYMBOL(gen_pool_alloc_algo_owner);

// The size must round to the same number of units as at allocation, since the pool keeps no record
// of individual lengths.
void gen_pool_free_owner(struct gen_pool *pool, unsigned long addr, size_t size, void **owner) {
  if (owner) *owner = nullptr;
  int order = pool->unit_order;
  unsigned long nbits = (size + (1ul << order) - 1) >> order;
  rcu_read_lock();
  for (gen_pool_chunk *c = first_chunk(pool); c; c = next_chunk(c)) {
    if (addr < c->first_addr || addr > c->last_addr) continue;
    if (WARN_ON(addr + size - 1 > c->last_addr)) break;
    unsigned long start_bit = (addr - c->first_addr) >> order;
    // Bits go first and the counter second, the same order as when allocating.
    if (WARN_ON(bitmap_clear_ll(c->unit_bits, start_bit, nbits))) break;
    atomic_add((int)(nbits << order), &c->free_bytes);
    if (owner) *owner = c->owner_value;
    rcu_read_unlock();
    return;
  }
  rcu_read_unlock();
  WARN_ON(1);  // no chunk holds the range
}
EXPORT_SYMBOL(gen_pool_free_owner);

// The callback runs inside an RCU read section, so it must not sleep.
void gen_pool_for_each_chunk(struct gen_pool *pool,
                             void (*func)(struct gen_pool *pool, struct gen_pool_chunk *chunk, void *data), void *data) {
  rcu_read_lock();
  for (gen_pool_chunk *c = first_chunk(pool); c; c = next_chunk(c)) func(pool, c, data);
  rcu_read_unlock();
}
EXPORT_SYMBOL(gen_pool_for_each_chunk);

bool gen_pool_has_addr(struct gen_pool *pool, unsigned long start, size_t size) {
  bool found = false;
  unsigned long end = start + size - 1;
  rcu_read_lock();
  for (gen_pool_chunk *c = first_chunk(pool); c; c = next_chunk(c))
    if (start >= c->first_addr && start <= c->last_addr && end <= c->last_addr && end >= start) {
      found = true;
      break;
    }
  rcu_read_unlock();
  return found;
}
EXPORT_SYMBOL(gen_pool_has_addr);

// The counters are read one after another without a lock, so with concurrent allocations the sum
// is only an estimate.
size_t gen_pool_avail(struct gen_pool *pool) {
  size_t avail = 0;
  rcu_read_lock();
  for (gen_pool_chunk *c = first_chunk(pool); c; c = next_chunk(c)) avail += (size_t)atomic_read(&c->free_bytes);
  rcu_read_unlock();
  return avail;
}
EXPORT_SYMBOL(gen_pool_avail);

size_t gen_pool_size(struct gen_pool *pool) {
  size_t size = 0;
  rcu_read_lock();
  for (gen_pool_chunk *c = first_chunk(pool); c; c = next_chunk(c)) size += chunk_size(c);
  rcu_read_unlock();
  return size;
}
EXPORT_SYMBOL(gen_pool_size);

// A null function restores first fit. The data pointer is stored as it is, so what it points to
// must stay valid for as long as allocations may use it.
void gen_pool_set_algo(struct gen_pool *pool, genpool_algo_t algo, void *data) {
  rcu_read_lock();
  pool->placement = algo ? algo : gen_pool_first_fit;
  pool->placement_data = data;
  rcu_read_unlock();
}
EXPORT_SYMBOL(gen_pool_set_algo);

unsigned long gen_pool_first_fit(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
                                 void *data, struct gen_pool *pool, unsigned long start_addr) {
  return bitmap_find_next_zero_area(map, size, start, nr, 0);
}
EXPORT_SYMBOL(gen_pool_first_fit);

unsigned long gen_pool_first_fit_align(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
                                       void *data, struct gen_pool *pool, unsigned long start_addr) {
  struct genpool_data_align *d = (struct genpool_data_align *)data;
  int order = pool->unit_order;
  unsigned long alignment = (unsigned long)d->alignment;
  // The alignment is turned into units: 256 bytes with 32-byte units give a mask of 7. One smaller
  // than a unit gives 0, as each unit boundary already meets it. It must be a power of two.
  unsigned long align_mask = ((alignment + (1ul << order) - 1) >> order) - 1;
  // Corrects for a chunk whose own start is not aligned. For a start of 0x1040 and 256-byte
  // alignment the offset is 2 units, so bit 6 qualifies: 0x1040 + 6 * 32 = 0x1100.
  unsigned long align_off = (start_addr & (alignment - 1)) >> order;
  return bitmap_find_next_zero_area_off(map, size, start, nr, align_mask, align_off);
}
EXPORT_SYMBOL(gen_pool_first_fit_align);

unsigned long gen_pool_fixed_alloc(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
                                   void *data, struct gen_pool *pool, unsigned long start_addr) {
  struct genpool_data_fixed *d = (struct genpool_data_fixed *)data;
  int order = pool->unit_order;
  if (WARN_ON(d->fixed_offset & ((1ul << order) - 1))) return size;
  unsigned long want = start + (d->fixed_offset >> order);
  unsigned long bit = bitmap_find_next_zero_area(map, size, want, nr, 0);
  // The search may slide on to a later free run; only the exact position counts, and anything else
  // is reported as failure.
  return bit == want ? bit : size;
}
EXPORT_SYMBOL(gen_pool_fixed_alloc);

unsigned long gen_pool_first_fit_order_align(unsigned long *map, unsigned long size, unsigned long start,
                                             unsigned int nr, void *data, struct gen_pool *pool,
                                             unsigned long start_addr) {
  // Rounds nr up to a power of two: for 5, nr - 1 is 4 with 29 leading zeros, giving 1 << 3 = 8
  // and a mask of 7. A count of 1 is split off because the builtin is undefined for zero.
  unsigned long pow2 = nr <= 1 ? 1 : 1ul << (32 - __builtin_clzl(nr - 1));
  return bitmap_find_next_zero_area(map, size, start, nr, pow2 - 1);
}
EXPORT_SYMBOL(gen_pool_first_fit_order_align);

// Picks the smallest free run that holds nr units, and the lowest one among equals. With free runs
// of 10 and 6 units, a request for 4 goes into the run of 6. An exact fit ends the search early.
unsigned long gen_pool_best_fit(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
                                void *data, struct gen_pool *pool, unsigned long start_addr) {
  // One more than any run can measure, so the first run found is always accepted; start_bit stays
  // at size, meaning failure, if there is none.
  unsigned long start_bit = size, len = size + 1;
  unsigned long index = bitmap_find_next_zero_area(map, size, start, nr, 0);
  while (index < size) {
    unsigned long next_bit = find_next_bit(map, size, index + nr);
    if (next_bit - index < len) {
      len = next_bit - index;
      start_bit = index;
      if (len == nr) return start_bit;
    }
    index = bitmap_find_next_zero_area(map, size, next_bit + 1, nr, 0);
  }
  return start_bit;
}
EXPORT_SYMBOL(gen_pool_best_fit);

void *gen_pool_dma_alloc_algo(struct gen_pool *pool, size_t size, dma_addr_t *dma, genpool_algo_t algo, void *data) {
  if (!pool) return nullptr;
  unsigned long vaddr = gen_pool_alloc_algo_owner(pool, size, algo, data, nullptr);
  if (!vaddr) return nullptr;
  if (dma) *dma = gen_pool_virt_to_phys(pool, vaddr);
  return (void *)vaddr;
}
EXPORT_SYMBOL(gen_pool_dma_alloc_algo);

void *gen_pool_dma_alloc(struct gen_pool *pool, size_t size, dma_addr_t *dma) {
  if (!pool) return nullptr;
  return gen_pool_dma_alloc_algo(pool, size, dma, pool->placement, pool->placement_data);
}
EXPORT_SYMBOL(gen_pool_dma_alloc);

void *gen_pool_dma_alloc_align(struct gen_pool *pool, size_t size, dma_addr_t *dma, int align) {
  // A local is enough here, because the placement function reads it only during this call.
  struct genpool_data_align data = {align};
  return gen_pool_dma_alloc_algo(pool, size, dma, gen_pool_first_fit_align, &data);
}
EXPORT_SYMBOL(gen_pool_dma_alloc_align);

void *gen_pool_dma_zalloc_algo(struct gen_pool *pool, size_t size, dma_addr_t *dma, genpool_algo_t algo, void *data) {
  void *vaddr = gen_pool_dma_alloc_algo(pool, size, dma, algo, data);
  // Clears the requested bytes only, not the rest of the last unit.
  if (vaddr) memset(vaddr, 0, size);
  return vaddr;
}
EXPORT_SYMBOL(gen_pool_dma_zalloc_algo);

void *gen_pool_dma_zalloc(struct gen_pool *pool, size_t size, dma_addr_t *dma) {
  if (!pool) return nullptr;
  return gen_pool_dma_zalloc_algo(pool, size, dma, pool->placement, pool->placement_data);
}
EXPORT_SYMBOL(gen_pool_dma_zalloc);

void *gen_pool_dma_zalloc_align(struct gen_pool *pool, size_t size, dma_addr_t *dma, int align) {
  struct genpool_data_align data = {align};
  return gen_pool_dma_zalloc_algo(pool, size, dma, gen_pool_first_fit_align, &data);
}
EXPORT_SYMBOL(gen_pool_dma_zalloc_align);

// The device resource holds a pointer to the pool, not the pool itself, hence the extra
// dereference.
static void devm_gen_pool_release(struct device *dev, void *res) { gen_pool_destroy(*(struct gen_pool **)res); }

static int devm_gen_pool_match(struct device *dev, void *res, void *data) {
  struct gen_pool **p = (struct gen_pool **)res;
  const char *name = (const char *)data;
  // A null name matches only an unnamed pool, and strcmp is reached only when both names exist.
  if (!name || !(*p)->pool_name) return !name && !(*p)->pool_name;
  return !strcmp(name, (*p)->pool_name);
}

struct gen_pool *gen_pool_get(struct device *dev, const char *name) {
  struct gen_pool **p = (struct gen_pool **)devres_find(dev, devm_gen_pool_release, devm_gen_pool_match, (void *)name);
  return p ? *p : nullptr;
}
EXPORT_SYMBOL(gen_pool_get);

// Failures come back as error pointers, not null: -EINVAL if the device already has a pool of that
// name, -ENOMEM otherwise. A device can thus hold one unnamed pool.
struct gen_pool *devm_gen_pool_create(struct device *dev, int order, int nid, const char *name) {
  if (gen_pool_get(dev, name)) return (struct gen_pool *)ERR_PTR(-EINVAL);
  char *pool_name = nullptr;
  if (name) {
    pool_name = kstrdup(name, GFP_KERNEL);
    if (!pool_name) return (struct gen_pool *)ERR_PTR(-ENOMEM);
  }
  struct gen_pool **ptr = (struct gen_pool **)devres_alloc_node(devm_gen_pool_release, sizeof(*ptr), GFP_KERNEL, nid);
  if (!ptr) {
    kfree(pool_name);
    return (struct gen_pool *)ERR_PTR(-ENOMEM);
  }
  struct gen_pool *pool = gen_pool_create(order, nid);
  if (!pool) {
    devres_free(ptr);
    kfree(pool_name);
    return (struct gen_pool *)ERR_PTR(-ENOMEM);
  }
  *ptr = pool;
  // From here the pool owns the name copy, and gen_pool_destroy frees it.
  pool->pool_name = pool_name;
  // Registered last, when nothing can fail any more, so the release function never meets a
  // half-built pool.
  devres_add(dev, ptr);
  return pool;
}
EXPORT_SYMBOL(devm_gen_pool_create);
