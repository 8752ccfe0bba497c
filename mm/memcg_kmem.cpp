// Kernel memory charged to memory groups: object groups and their
// re-homing when a group goes offline, whole kernel pages allocated with
// __GFP_ACCOUNT, slab objects of accounted caches charged in bytes through
// their slab's per-object group vector, and the lookup from a kernel
// object to its group.
//
// Nothing here runs while `memcg_kmem_enabled_key` is off: the slab and
// page allocators test that one flag before calling in.
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/memcontrol.h"
#include "nolvo/mm.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

struct mem_cgroup *interrupt_active_memcg;

static bool is_root(struct mem_cgroup *memcg) { return memcg == &memcg_root; }

// The group this context charges to in place of its task's own, or none.
static struct mem_cgroup *active_memcg(void) {
  if (in_interrupt()) return READ_ONCE(interrupt_active_memcg);
  return current_task ? READ_ONCE(current_task->active_memcg) : nullptr;
}

struct mem_cgroup *memcg_set_active(struct mem_cgroup *memcg) {
  struct mem_cgroup *old;
  if (in_interrupt()) {
    old = interrupt_active_memcg;
    WRITE_ONCE(interrupt_active_memcg, memcg);
  } else {
    old = current_task->active_memcg;
    WRITE_ONCE(current_task->active_memcg, memcg);
  }
  return old;
}

// Without an active group, interrupt context, kernel threads and tasks
// without an address space charge nothing.
static bool kmem_bypass(void) {
  if (active_memcg()) return false;
  if (in_interrupt() || !current_task || !current_task->mm || (current_task->flags & PF_KTHREAD)) return true;
  return false;
}

// ---- object groups -----------------------------------------------------------------------

struct object_group *objcg_alloc(struct mem_cgroup *memcg) {
  auto *objcg = (struct object_group *)kzalloc(sizeof(struct object_group), GFP_KERNEL);
  if (!objcg) return nullptr;
  atomic_set(&objcg->refcnt, 1);
  objcg->memcg = memcg;
  INIT_LIST_HEAD(&objcg->list);
  return objcg;
}

void objcg_release(struct object_group *objcg) {
  unsigned int bytes = (unsigned int)atomic_xchg(&objcg->charged_bytes, 0);
  WARN_ON_ONCE(bytes & (PAGE_SIZE - 1));
  unsigned long flags;
  local_irq_save(flags);
  struct mem_cgroup *memcg = objcg->memcg;
  if (bytes >> PAGE_SHIFT) memcg_kmem_uncharge_pages(memcg, bytes >> PAGE_SHIFT);
  list_del(&objcg->list);
  css_put(&memcg->css);
  local_irq_restore(flags);
  kfree_rcu(objcg, rcu);
}

void memcg_reparent_objcgs(struct mem_cgroup *memcg, struct mem_cgroup *parent) {
  struct object_group *objcg = memcg->objcg;
  if (!objcg) return;
  WRITE_ONCE(memcg->objcg, nullptr);
  unsigned long flags;
  local_irq_save(flags);
  // The group's own object group takes a parent reference; those re-homed
  // here earlier trade their reference on this group for one on the parent.
  WRITE_ONCE(objcg->memcg, parent);
  css_get(&parent->css);
  struct object_group *iter;
  list_for_each_entry(iter, &memcg->objcg_list, list) {
    WRITE_ONCE(iter->memcg, parent);
    css_get(&parent->css);
    css_put(&memcg->css);
  }
  list_add(&objcg->list, &memcg->objcg_list);
  list_splice_init(&memcg->objcg_list, &parent->objcg_list);
  local_irq_restore(flags);
  // Released when the last object charged through it goes.
  objcg_put(objcg);
}

struct object_group *objcg_for_current_allocation(void) {
  if (kmem_bypass()) return nullptr;
  struct object_group *found = nullptr;
  rcu_read_lock();
  struct mem_cgroup *memcg = active_memcg();
  if (!memcg) memcg = mem_cgroup_from_task(current_task);
  for (; memcg && !is_root(memcg); memcg = parent_mem_cgroup(memcg)) {
    struct object_group *objcg = READ_ONCE(memcg->objcg);
    if (objcg && objcg_tryget(objcg)) {
      found = objcg;
      break;
    }
  }
  rcu_read_unlock();
  return found;
}

// ---- pages ---------------------------------------------------------------------------------

int memcg_kmem_charge_pages(struct mem_cgroup *memcg, gfp_t gfp, unsigned int nr) {
  int ret = memcg_try_charge(memcg, gfp, nr);
  if (ret) return ret;
  if (!memory_cgrp_subsys_on_dfl_key && !is_root(memcg)) {
    struct charge_counter *failed;
    if (!charge_counter_try_charge(&memcg->kmem, nr, &failed)) {
      if (gfp & __GFP_NOFAIL) {
        charge_counter_charge(&memcg->kmem, nr);
        return 0;
      }
      memcg_cancel_charge(memcg, nr);
      return -ENOMEM;
    }
  }
  return 0;
}

void memcg_kmem_uncharge_pages(struct mem_cgroup *memcg, unsigned int nr) {
  if (!memory_cgrp_subsys_on_dfl_key && !is_root(memcg)) charge_counter_uncharge(&memcg->kmem, nr);
  memcg_stock_refill(memcg, nr);
}

int memcg_kmem_charge_page(struct page *page, gfp_t gfp, unsigned int order) {
  if (mem_cgroup_disabled() || kmem_bypass()) return 0;
  struct mem_cgroup *memcg = active_memcg();
  if (memcg) css_get(&memcg->css);
  else memcg = get_mem_cgroup_from_mm(current_task->mm);
  if (!memcg) return 0;
  if (!is_root(memcg)) {
    int ret = memcg_kmem_charge_pages(memcg, gfp, 1u << order);
    if (!ret) {
      // The page keeps the reference.
      page->mem_cgroup = (unsigned long)memcg;
      __SetPageKmemcg(page);
      return 0;
    }
    css_put(&memcg->css);
    return ret;
  }
  css_put(&memcg->css);
  return 0;
}

void memcg_kmem_uncharge_page_order(struct page *page, unsigned int order) {
  struct mem_cgroup *memcg = page_memcg(page);
  if (!memcg) {
    if (PageKmemcg(page)) __ClearPageKmemcg(page);
    return;
  }
  memcg_kmem_uncharge_pages(memcg, 1u << order);
  page->mem_cgroup = 0;
  css_put(&memcg->css);
  if (PageKmemcg(page)) __ClearPageKmemcg(page);
}

void memcg_split_page_owner(struct page *head, unsigned int nr) {
  struct mem_cgroup *memcg = page_memcg(head);
  if (mem_cgroup_disabled() || !memcg) return;
  for (unsigned int i = 1; i < nr; i++) {
    head[i].mem_cgroup = head->mem_cgroup;
    if (PageKmemcg(head)) __SetPageKmemcg(head + i);
    css_get(&memcg->css);
  }
}

// ---- slab objects ------------------------------------------------------------------------

static inline struct object_group **page_objcg_vector(const struct page *page) {
  return (struct object_group **)(page->mem_cgroup & ~1ul);
}

int slab_page_alloc_objcg_vector(struct page *page, struct kmem_cache *cache, gfp_t gfp) {
  (void)cache;
  size_t n = slab_page_objects(page);
  // The vector itself is never charged, or charging an object could recurse.
  auto **vec = (struct object_group **)kcalloc(n, sizeof(struct object_group *), (gfp & ~__GFP_ACCOUNT) | __GFP_ZERO);
  if (!vec) return -ENOMEM;
  unsigned long expected = 0;
  if (!__atomic_compare_exchange_n(&page->mem_cgroup, &expected, (unsigned long)vec | 1ul, false, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE))
    kfree(vec);
  return 0;
}

void memcg_slab_free_vector(struct page *page) {
  if (page->mem_cgroup & 1ul) kfree(page_objcg_vector(page));
  page->mem_cgroup = 0;
}

// Each charged object counts its slot plus its vector entry.
static size_t charged_size(const struct kmem_cache *cache) { return (size_t)cache->size + sizeof(void *); }

static int slab_stat_item(const struct kmem_cache *cache) {
  return (cache->flags & SLAB_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE : NR_SLAB_UNRECLAIMABLE;
}

// The group's slab statistic in bytes; the node's counts whole slab pages elsewhere.
static void objcg_slab_stat(struct object_group *objcg, struct page *page, int item, long delta) {
  unsigned long flags;
  local_irq_save(flags);
  rcu_read_lock();
  struct mem_cgroup *memcg = READ_ONCE(objcg->memcg);
  struct lru_set *set = &memcg_node(memcg, 0)->lru;
  set->node = page_pgdat(page);
  memcg_lruvec_stat_add(set, item, delta);
  rcu_read_unlock();
  local_irq_restore(flags);
}

bool memcg_slab_pre_charge(struct kmem_cache *cache, gfp_t gfp, size_t n, struct object_group **objcg) {
  *objcg = nullptr;
  if (mem_cgroup_disabled()) return true;
  struct object_group *g = objcg_for_current_allocation();
  if (!g) return true;
  if (objcg_charge(g, gfp, n * charged_size(cache))) {
    objcg_put(g);
    return false;
  }
  *objcg = g;
  return true;
}

void memcg_slab_post_charge(struct kmem_cache *cache, gfp_t gfp, struct object_group *objcg, size_t n, void **p) {
  for (size_t i = 0; i < n; i++) {
    void *obj = p[i];
    if (obj) {
      struct page *page = compound_head(virt_to_page(obj));
      if ((page->mem_cgroup & 1ul) || !slab_page_alloc_objcg_vector(page, cache, gfp)) {
        objcg_get(objcg);
        page_objcg_vector(page)[slab_object_index(cache, page, obj)] = objcg;
        objcg_slab_stat(objcg, page, slab_stat_item(cache), (long)charged_size(cache));
        continue;
      }
    }
    // No object, or no vector to record it in: the charge goes back.
    objcg_stock_adjust(objcg, charged_size(cache));
  }
  objcg_put(objcg);
}

void memcg_slab_uncharge_unused(struct kmem_cache *cache, struct object_group *objcg, size_t n) {
  objcg_stock_adjust(objcg, n * charged_size(cache));
}

void memcg_slab_uncharge(struct kmem_cache *cache, struct page *page, void *obj) {
  struct object_group **vec = page_objcg_vector(page);
  unsigned int index = slab_object_index(cache, page, obj);
  struct object_group *objcg = vec[index];
  if (!objcg) return;
  vec[index] = nullptr;
  objcg_stock_adjust(objcg, charged_size(cache));
  objcg_slab_stat(objcg, page, slab_stat_item(cache), -(long)charged_size(cache));
  objcg_put(objcg);
}

struct mem_cgroup *memcg_from_object(const void *addr) {
  if (mem_cgroup_disabled()) return nullptr;
  struct page *page = compound_head(virt_to_page(addr));
  unsigned long word = READ_ONCE(page->mem_cgroup);
  if (!(word & 1ul)) return (struct mem_cgroup *)word;
  if (!PageSlab(page)) return nullptr;
  struct object_group *objcg = page_objcg_vector(page)[slab_object_index(page->slab_owner_cache, page, addr)];
  return objcg ? READ_ONCE(objcg->memcg) : nullptr;
}
