// DMA pools: equal blocks of coherent DMA memory for one device, carved
// from pages of at least 4096 bytes so that no block crosses the pool's
// boundary.  Each device with pools lists them in its "pools" file.
#include "nolvo/dmapool.h"

#include "nolvo/device.h"
#include "nolvo/dma-mapping.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/kernel.h"
#include "nolvo/list.h"
#include "nolvo/mm.h"
#include "nolvo/mutex.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"

struct dma_block_pool {
  struct list_head page_link;
  spinlock_t lock;
  size_t block_size;
  struct device *dev;
  size_t page_bytes;
  size_t block_boundary;
  char name[32];
  struct list_head pools;
};

struct pool_page {
  struct list_head page_link;
  void *cpu_addr;
  dma_address bus_addr;
  unsigned int blocks_used;
  unsigned int free_offset;
};

static DEFINE_MUTEX(pools_reg_lock);
static DEFINE_MUTEX(pools_lock);

static ssize_t pools_show(struct device *dev, struct device_attribute_file *, char *buf) {
  size_t size = PAGE_SIZE;
  int len = scnprintf(buf, size, "poolinfo - 0.1\n");
  mutex_lock(&pools_lock);
  struct dma_block_pool *pool;
  list_for_each_entry(pool, &dev->dma_pool_list, pools) {
    unsigned int pages = 0, used = 0;
    unsigned long flags;
    struct pool_page *page;
    spin_lock_irqsave(&pool->lock, flags);
    list_for_each_entry(page, &pool->page_link, page_link) {
      pages++;
      used += page->blocks_used;
    }
    spin_unlock_irqrestore(&pool->lock, flags);
    len += scnprintf(buf + len, size - (size_t)len, "%-16s %4u %4zu %4zu %2u\n", pool->name, used,
                     pages * (pool->page_bytes / pool->block_size), pool->block_size, pages);
  }
  mutex_unlock(&pools_lock);
  return len;
}

static const struct device_attribute_file dev_attr_pools = {{"pools", 0444}, pools_show, nullptr};

struct dma_block_pool *dma_pool_create(const char *name, struct device *dev, size_t size, size_t align,
                                       size_t boundary) {
  if (align == 0) align = 1;
  else if (align & (align - 1)) return nullptr;
  if (size == 0) return nullptr;
  if (size < 4) size = 4;
  // A size that wraps when rounded up would give empty blocks.
  if (size > ~(size_t)0 - (align - 1)) return nullptr;
  size = ALIGN_UP(size, align);
  size_t page_bytes = max(size, (size_t)PAGE_SIZE);
  if (!boundary) boundary = page_bytes;
  else if (boundary < size || (boundary & (boundary - 1))) return nullptr;

  auto *pool = (struct dma_block_pool *)kmalloc(sizeof(struct dma_block_pool), GFP_KERNEL);
  if (!pool) return nullptr;
  strscpy(pool->name, name, sizeof(pool->name));
  pool->dev = dev;
  INIT_LIST_HEAD(&pool->page_link);
  spin_lock_init(&pool->lock);
  pool->block_size = size;
  pool->page_bytes = page_bytes;
  pool->block_boundary = boundary;
  INIT_LIST_HEAD(&pool->pools);

  if (dev) {
    mutex_lock(&pools_reg_lock);
    mutex_lock(&pools_lock);
    bool first = list_empty(&dev->dma_pool_list);
    list_add(&pool->pools, &dev->dma_pool_list);
    mutex_unlock(&pools_lock);
    if (first && device_create_file(dev, &dev_attr_pools)) {
      mutex_lock(&pools_lock);
      list_del(&pool->pools);
      mutex_unlock(&pools_lock);
      mutex_unlock(&pools_reg_lock);
      kfree(pool);
      return nullptr;
    }
    mutex_unlock(&pools_reg_lock);
  }
  return pool;
}

// Chains the free blocks of a fresh page through their first 4 bytes,
// moving a block to the next boundary when it would reach it.
static void pool_chain_blocks(struct dma_block_pool *pool, struct pool_page *page) {
  unsigned int offset = 0, next_boundary = (unsigned int)pool->block_boundary;
  do {
    unsigned int next = offset + (unsigned int)pool->block_size;
    if (next + pool->block_size >= next_boundary) {
      next = next_boundary;
      next_boundary += (unsigned int)pool->block_boundary;
    }
    *(unsigned int *)((char *)page->cpu_addr + offset) = next;
    offset = next;
  } while (offset < pool->page_bytes);
}

static struct pool_page *pool_page_alloc(struct dma_block_pool *pool, gfp_t flags) {
  flags &= ~__GFP_ZERO;
  auto *page = (struct pool_page *)kmalloc(sizeof(struct pool_page), flags);
  if (!page) return nullptr;
  unsigned long attrs = (flags & __GFP_NOWARN) ? DMA_ATTR_NO_WARN : 0;
  page->cpu_addr = dma_alloc_attrs(pool->dev, pool->page_bytes, &page->bus_addr, flags, attrs);
  if (!page->cpu_addr) {
    kfree(page);
    return nullptr;
  }
  pool_chain_blocks(pool, page);
  page->blocks_used = 0;
  page->free_offset = 0;
  return page;
}

static void pool_report(struct dma_block_pool *pool, const char *fmt, ...) __printf(2, 3);
static void pool_report(struct dma_block_pool *pool, const char *fmt, ...) {
  char line[160];
  va_list args;
  va_start(args, fmt);
  vscnprintf(line, sizeof(line), fmt, args);
  va_end(args);
  if (pool->dev) dev_err(pool->dev, "%s", line);
  else pr_err("%s", line);
}

void dma_pool_destroy(struct dma_block_pool *pool) {
  if (!pool) return;
  if (pool->dev) {
    mutex_lock(&pools_reg_lock);
    mutex_lock(&pools_lock);
    list_del(&pool->pools);
    bool empty = list_empty(&pool->dev->dma_pool_list);
    mutex_unlock(&pools_lock);
    if (empty) device_remove_file(pool->dev, &dev_attr_pools);
    mutex_unlock(&pools_reg_lock);
  }
  struct pool_page *page, *tmp;
  list_for_each_entry_safe(page, tmp, &pool->page_link, page_link) {
    list_del(&page->page_link);
    if (page->blocks_used) {
      // A block is still in the device's hands: its memory stays allocated.
      pool_report(pool, "%s %s, %p busy\n", "dma_pool_destroy", pool->name, page->cpu_addr);
    } else {
      dma_free_attrs(pool->dev, pool->page_bytes, page->cpu_addr, page->bus_addr, 0);
    }
    kfree(page);
  }
  kfree(pool);
}

void *dma_pool_alloc(struct dma_block_pool *pool, gfp_t flags, dma_address *handle) {
  unsigned long irq;
  struct pool_page *page;
  spin_lock_irqsave(&pool->lock, irq);
  list_for_each_entry(page, &pool->page_link, page_link) {
    if (page->free_offset < pool->page_bytes) goto ready;
  }
  spin_unlock_irqrestore(&pool->lock, irq);
  page = pool_page_alloc(pool, flags);
  if (!page) return nullptr;
  spin_lock_irqsave(&pool->lock, irq);
  list_add(&page->page_link, &pool->page_link);
ready: {
  page->blocks_used++;
  unsigned int offset = page->free_offset;
  void *block = (char *)page->cpu_addr + offset;
  page->free_offset = *(unsigned int *)block;
  *handle = page->bus_addr + offset;
  spin_unlock_irqrestore(&pool->lock, irq);
  if (init_on_alloc || (flags & __GFP_ZERO)) memset(block, 0, pool->block_size);
  return block;
}
}

void dma_pool_free(struct dma_block_pool *pool, void *vaddr, dma_address dma) {
  unsigned long irq;
  struct pool_page *page;
  spin_lock_irqsave(&pool->lock, irq);
  list_for_each_entry(page, &pool->page_link, page_link) {
    if (dma >= page->bus_addr && dma - page->bus_addr < pool->page_bytes) goto found;
  }
  spin_unlock_irqrestore(&pool->lock, irq);
  pool_report(pool, "%s %s, %p/%pad (bad dma)\n", "dma_pool_free", pool->name, vaddr, &dma);
  return;
found: {
  // The block is found by its bus address: a CPU address that does not
  // match it cannot put a foreign address on the free chain.
  unsigned int offset = (unsigned int)(dma - page->bus_addr);
  void *block = (char *)page->cpu_addr + offset;
  if (init_on_free) memset(block, 0, pool->block_size);
  page->blocks_used--;
  *(unsigned int *)block = page->free_offset;
  page->free_offset = offset;
  spin_unlock_irqrestore(&pool->lock, irq);
}
}

// ---- managed pools ------------------------------------------------------------------------

static void dmam_pool_release(struct device *, void *res) { dma_pool_destroy(*(struct dma_block_pool **)res); }

static int dmam_pool_match(struct device *, void *res, void *match_data) {
  return *(struct dma_block_pool **)res == match_data;
}

struct dma_block_pool *dmam_pool_create(const char *name, struct device *dev, size_t size, size_t align,
                                        size_t allocation) {
  auto **ptr = (struct dma_block_pool **)devres_alloc(dmam_pool_release, sizeof(struct dma_block_pool *),
                                                      GFP_KERNEL);
  if (!ptr) return nullptr;
  struct dma_block_pool *pool = *ptr = dma_pool_create(name, dev, size, align, allocation);
  if (pool) devres_add(dev, ptr);
  else devres_free(ptr);
  return pool;
}

void dmam_pool_destroy(struct dma_block_pool *pool) {
  struct device *dev = pool->dev;
  WARN_ON(devres_release(dev, dmam_pool_release, dmam_pool_match, pool));
}
