// The slab allocator: page blocks carved into equal objects, a per-CPU slab
// with a lock-free fast path, the node's partial list, and new slabs from the
// page allocator.  Free objects are chained through a pointer inside them.
#include "nolvo/kernel.h"
#include "nolvo/slab.h"
#include "nolvo/gfp.h"
#include "nolvo/mm_types.h"
#include "nolvo/page-flags.h"
#include "nolvo/mmzone.h"
#include "nolvo/vmstat.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"

unsigned int slub_min_order = 0, slub_max_order = 3, slub_min_objects = 0;
constexpr unsigned int max_objs_per_slab = 32767;
constexpr unsigned int flag_double_cmpxchg = 1u << 30;

namespace {
// slab_counters: in use 0-15, objects 16-30, frozen 31.
inline unsigned int cnt_inuse(unsigned long c) { return c & 0xffff; }
inline unsigned int cnt_objects(unsigned long c) { return (c >> 16) & 0x7fff; }
inline bool cnt_frozen(unsigned long c) { return c >> 31; }
inline unsigned long mk_cnt(unsigned int inuse, unsigned int objs, bool frozen) {
  return inuse | (unsigned long)objs << 16 | (unsigned long)frozen << 31;
}
inline unsigned int oo_order(unsigned int oo) { return oo >> 16; }
inline unsigned int oo_objects(unsigned int oo) { return oo & 0xffff; }

inline void *get_free(const kmem_cache *c, void *obj) { return *(void **)((char *)obj + c->free_ptr_offset); }
inline void set_free(const kmem_cache *c, void *obj, void *next) { *(void **)((char *)obj + c->free_ptr_offset) = next; }

unsigned int order_for(unsigned long bytes) {
  unsigned int o = 0;
  while ((PAGE_SIZE << o) < bytes) o++;
  return o;
}

unsigned int slab_order(unsigned int s, unsigned int min_objects, unsigned int max, unsigned int fraction) {
  if ((PAGE_SIZE << slub_min_order) / s > max_objs_per_slab)
    return order_for((unsigned long)s * max_objs_per_slab) - 1;
  unsigned int order = max(slub_min_order, order_for((unsigned long)min_objects * s));
  for (; order <= max; order++) {
    unsigned long slab = PAGE_SIZE << order;
    if (slab % s <= slab / fraction) return order;
  }
  return max + 1;
}

int choose_slab_order(unsigned int s) {
  unsigned int min_objects = slub_min_objects ? slub_min_objects : 8;
  unsigned int max_objects = (PAGE_SIZE << slub_max_order) / s;
  min_objects = min(min_objects, max_objects);
  while (min_objects > 1) {
    for (unsigned int fraction = 16; fraction >= 4; fraction /= 2) {
      unsigned int order = slab_order(s, min_objects, slub_max_order, fraction);
      if (order <= slub_max_order) return order;
    }
    min_objects--;
  }
  unsigned int order = slab_order(s, 1, slub_max_order, 1);
  if (order <= slub_max_order) return order;
  order = slab_order(s, 1, MAX_ORDER, 1);
  if (order < MAX_ORDER) return order;
  return -22;
}

slab_reciprocal reciprocal_of(unsigned int d) {
  slab_reciprocal r;
  unsigned int l = 0;
  while (l < 32 && (1ull << l) < d) l++;
  r.m = (unsigned int)((((1ull << 32) * ((1ull << l) - d)) / d) + 1);
  r.sh1 = l ? 1 : 0;
  r.sh2 = l ? l - 1 : 0;
  return r;
}

inline unsigned int obj_index(const kmem_cache *c, const page *pg, const void *obj) {
  unsigned int d = (unsigned int)((const char *)obj - (const char *)lowmem_page_address(pg));
  unsigned int hi = (unsigned int)(((unsigned long long)d * c->size_reciprocal.m) >> 32);
  return (hi + ((d - hi) >> c->size_reciprocal.sh1)) >> c->size_reciprocal.sh2;
}

void stat_slab(kmem_cache *c, page *pg, long pages) {
  mod_node_page_state(NODE_DATA(0), (c->flags & SLAB_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE : NR_SLAB_UNRECLAIMABLE,
                      pages);
  (void)pg;
}

page *make_slab(kmem_cache *c, gfp_t flags) {
  flags &= alloc_flag_mask;
  gfp_t pflags = ((flags | c->slab_gfp) | __GFP_NOWARN | __GFP_NORETRY) & ~__GFP_NOFAIL;
  unsigned int oo = c->order_objects;
  if ((pflags & __GFP_DIRECT_RECLAIM) && oo_order(oo) > oo_order(c->min_order_objects))
    pflags = (pflags | __GFP_NOMEMALLOC) & ~(__GFP_RECLAIM | __GFP_NOFAIL);
  page *pg = alloc_pages(pflags, oo_order(oo));
  if (!pg) {
    oo = c->min_order_objects;
    pg = alloc_pages(flags | c->slab_gfp, oo_order(oo));
    if (!pg) return nullptr;
  }
  stat_slab(c, pg, 1l << oo_order(oo));
  unsigned int n = oo_objects(oo);
  pg->slab_owner_cache = c;
  __SetPageSlab(pg);
  if (page_is_pfmemalloc(pg)) SetPageActive(pg);
  char *base = (char *)lowmem_page_address(pg);
  for (unsigned int i = 0; i < n; i++) {
    void *obj = base + i * c->size;
    if (c->ctor) c->ctor(obj);
    set_free(c, obj, i + 1 < n ? base + (i + 1) * c->size : nullptr);
  }
  pg->slab_free_list = base;
  pg->slab_counters = mk_cnt(n, n, true);
  return pg;
}

void discard_slab(kmem_cache *c, page *pg) {
  unsigned int order = compound_order(pg);
  ClearPageActive(pg);
  __ClearPageSlab(pg);
  pg->mapping = nullptr;
  pg->mem_cgroup = 0;
  stat_slab(c, pg, -(1l << order));
  __free_pages(pg, order);
}

// Interrupts off.  Gives a CPU slab back to its node.
void deactivate_slab(kmem_cache *c, page *pg, void *list) {
  slab_node *n = c->cache_node;
  bool had_remote = pg->slab_free_list != nullptr;
  while (list) {
    void *next = get_free(c, list);
    set_free(c, list, pg->slab_free_list);
    pg->slab_free_list = list;
    pg->slab_counters = mk_cnt(cnt_inuse(pg->slab_counters) - 1, cnt_objects(pg->slab_counters), true);
    list = next;
  }
  unsigned long cnt = pg->slab_counters;
  pg->slab_counters = mk_cnt(cnt_inuse(cnt), cnt_objects(cnt), false);
  if (!cnt_inuse(cnt) && n->partial_count >= c->min_partial) {
    discard_slab(c, pg);
  } else if (pg->slab_free_list) {
    if (had_remote) list_add_tail(&pg->slab_list, &n->partial_list);
    else list_add(&pg->slab_list, &n->partial_list);
    n->partial_count++;
  }
  slab_cpu *cpu = c->cpu_record;
  cpu->cpu_page = nullptr;
  cpu->cpu_free_list = nullptr;
  cpu->cpu_tid++;
}

bool may_use_reserve(gfp_t flags) { return alloc_may_use_emergency_reserves(flags); }

// Interrupts off.
void *slow_alloc(kmem_cache *c, gfp_t flags) {
  slab_cpu *cpu = c->cpu_record;
  void *list = nullptr;
  page *pg = cpu->cpu_page;
  if (pg) {
    if (PageSlabPfmemalloc(pg) && !may_use_reserve(flags)) {
      deactivate_slab(c, pg, cpu->cpu_free_list);
      pg = nullptr;
    } else if (cpu->cpu_free_list) {
      list = cpu->cpu_free_list;
    } else if (pg->slab_free_list) {
      list = pg->slab_free_list;
      pg->slab_free_list = nullptr;
      unsigned long cnt = pg->slab_counters;
      pg->slab_counters = mk_cnt(cnt_objects(cnt), cnt_objects(cnt), true);
    } else {
      cpu->cpu_page = nullptr;
      cpu->cpu_tid++;
      pg = nullptr;
    }
  }
  if (!list) {
    slab_node *n = c->cache_node;
    pg = nullptr;
    page *p;
    list_for_each_entry(p, &n->partial_list, slab_list) {
      if (PageSlabPfmemalloc(p) && !may_use_reserve(flags)) continue;
      pg = p;
      break;
    }
    if (pg) {
      list = pg->slab_free_list;
      pg->slab_free_list = nullptr;
      unsigned long cnt = pg->slab_counters;
      pg->slab_counters = mk_cnt(cnt_objects(cnt), cnt_objects(cnt), true);
      list_del(&pg->slab_list);
      n->partial_count--;
    } else {
      gfp_t bad = flags & (__GFP_HIGHMEM | GFP_DMA32 | ~__GFP_BITS_MASK);
      if (bad) {
        gfp_t fixed = flags & ~bad;
        pr_warn("Unexpected gfp: %#x. Fixing up to gfp: %#x. Fix your code!\n", bad, fixed);
        flags = fixed;
      }
      pg = make_slab(c, flags & (__GFP_RECLAIM | __GFP_IO | __GFP_FS | __GFP_HIGH | __GFP_ATOMIC | __GFP_NOWARN |
                                 __GFP_RETRY_MAYFAIL | __GFP_NOFAIL | __GFP_NORETRY | __GFP_MEMALLOC |
                                 __GFP_NOMEMALLOC | GFP_ZONEMASK));
      if (!pg) return nullptr;
      if (cpu->cpu_page) deactivate_slab(c, cpu->cpu_page, cpu->cpu_free_list);
      list = pg->slab_free_list;
      pg->slab_free_list = nullptr;
    }
    cpu->cpu_page = pg;
  }
  void *obj = list;
  if (PageSlabPfmemalloc(pg) && !may_use_reserve(flags)) {
    deactivate_slab(c, pg, get_free(c, obj));
    return obj;
  }
  cpu->cpu_free_list = get_free(c, obj);
  cpu->cpu_tid++;
  return obj;
}

inline bool cpu_cmpxchg(slab_cpu *cpu, void *old_list, unsigned long old_tid, void *new_list, unsigned long new_tid) {
  bool ok;
  __asm__ __volatile__("lock; cmpxchg8b %1\n\tsete %0"
                       : "=q"(ok), "+m"(*(unsigned long long *)&cpu->cpu_free_list), "+a"(old_list), "+d"(old_tid)
                       : "b"(new_list), "c"(new_tid)
                       : "memory", "cc");
  return ok;
}
static_assert(__builtin_offsetof(slab_cpu, cpu_tid) == 4);

void post_alloc(kmem_cache *c, void *obj, gfp_t flags) {
  if (!obj) return;
  bool rcu = c->flags & SLAB_TYPESAFE_BY_RCU;
  if (init_on_free && !c->ctor && !rcu) set_free(c, obj, nullptr);
  if ((flags & __GFP_ZERO) || (init_on_alloc && !c->ctor && !rcu)) memset(obj, 0, c->object_size);
  __atomic_add_fetch(&c->live, 1, __ATOMIC_RELAXED);
}

void *slab_alloc(kmem_cache *c, gfp_t flags) {
  flags &= alloc_flag_mask;
  slab_cpu *cpu = c->cpu_record;
  void *obj;
  for (;;) {
    unsigned long tid = __atomic_load_n(&cpu->cpu_tid, __ATOMIC_ACQUIRE);
    obj = __atomic_load_n(&cpu->cpu_free_list, __ATOMIC_ACQUIRE);
    page *pg = cpu->cpu_page;
    if (!obj || !pg) {
      unsigned long irq = arch_local_irq_save();
      obj = slow_alloc(c, flags);
      arch_local_irq_restore(irq);
      break;
    }
    if (cpu_cmpxchg(cpu, obj, tid, get_free(c, obj), tid + 1)) break;
  }
  post_alloc(c, obj, flags);
  return obj;
}

// Interrupts off.  Frees a chain head..tail of cnt objects into their slab.
void slab_free_list(kmem_cache *c, page *pg, void *head, void *tail, unsigned int cnt) {
  slab_cpu *cpu = c->cpu_record;
  if (pg == cpu->cpu_page) {
    set_free(c, tail, cpu->cpu_free_list);
    cpu->cpu_free_list = head;
    cpu->cpu_tid++;
    return;
  }
  void *prior = pg->slab_free_list;
  unsigned long old = pg->slab_counters;
  set_free(c, tail, prior);
  pg->slab_free_list = head;
  unsigned int inuse = cnt_inuse(old) - cnt;
  pg->slab_counters = mk_cnt(inuse, cnt_objects(old), cnt_frozen(old));
  if (cnt_frozen(old)) return;
  slab_node *n = c->cache_node;
  if (!inuse && n->partial_count >= c->min_partial) {
    if (prior) {
      list_del(&pg->slab_list);
      n->partial_count--;
    }
    discard_slab(c, pg);
  } else if (!prior) {
    list_add_tail(&pg->slab_list, &n->partial_list);
    n->partial_count++;
  }
}

void pre_free(kmem_cache *c, void *obj) {
  if (init_on_free && !c->ctor && !(c->flags & SLAB_TYPESAFE_BY_RCU)) {
    memset(obj, 0, c->object_size);
    if (c->size > c->inuse_size) memset((char *)obj + c->inuse_size, 0, c->size - c->inuse_size);
  }
  __atomic_sub_fetch(&c->live, 1, __ATOMIC_RELAXED);
}

void do_slab_free(kmem_cache *c, page *pg, void *obj) {
  pre_free(c, obj);
  slab_cpu *cpu = c->cpu_record;
  for (;;) {
    unsigned long tid = __atomic_load_n(&cpu->cpu_tid, __ATOMIC_ACQUIRE);
    if (pg != cpu->cpu_page) break;
    void *head = __atomic_load_n(&cpu->cpu_free_list, __ATOMIC_ACQUIRE);
    set_free(c, obj, head);
    if (cpu_cmpxchg(cpu, head, tid, obj, tid + 1)) return;
  }
  unsigned long irq = arch_local_irq_save();
  slab_free_list(c, pg, obj, obj, 1);
  arch_local_irq_restore(irq);
}
} // namespace

int slab_layout_cache(struct kmem_cache *c, slab_flags_t flags) {
  c->flags = flags;
  unsigned int size = ALIGN_UP(c->object_size, 4u);
  c->inuse_size = size;
  if ((flags & SLAB_TYPESAFE_BY_RCU) || c->ctor) {
    c->free_ptr_offset = size;
    size += sizeof(void *);
  } else {
    c->free_ptr_offset = (c->object_size / 2) & ~3u;
  }
  if (!c->align) c->align = sizeof(void *);
  size = ALIGN_UP(size, c->align);
  if (!size) return -22;
  c->size = size;
  c->size_reciprocal = reciprocal_of(size);
  int order = choose_slab_order(size);
  if (order < 0) return -22;
  unsigned int objs = min((unsigned long)max_objs_per_slab, (PAGE_SIZE << order) / size);
  if (!objs) return -22;
  c->slab_gfp = 0;
  if (order) c->slab_gfp |= __GFP_COMP;
  if (flags & SLAB_CACHE_DMA) c->slab_gfp |= GFP_DMA;
  if (flags & SLAB_CACHE_DMA32) c->slab_gfp |= GFP_DMA32;
  if (flags & SLAB_RECLAIM_ACCOUNT) c->slab_gfp |= __GFP_RECLAIMABLE;
  c->order_objects = (unsigned int)order << 16 | objs;
  unsigned int mo = order_for(size);
  c->min_order_objects = mo << 16 | min((unsigned long)max_objs_per_slab, (PAGE_SIZE << mo) / size);
  c->max_order_objects = max(c->max_order_objects, objs);
  c->flags |= flag_double_cmpxchg;
  unsigned int lg = 0;
  while ((2u << lg) <= size) lg++;
  c->min_partial = clamp(lg / 2, 5u, 10u);
  c->cpu_store = {};
  c->cpu_record = &c->cpu_store;
  c->node_store.partial_count = 0;
  INIT_LIST_HEAD(&c->node_store.partial_list);
  c->cache_node = &c->node_store;
  return 0;
}

void *kmem_cache_alloc(struct kmem_cache *c, gfp_t flags) { return slab_alloc(c, flags); }

void kmem_cache_free(struct kmem_cache *c, void *p) {
  if (!c || !p) return;
  page *pg = compound_head(virt_to_page(p));
  if (WARN_ONCE(!PageSlab(pg) || pg->slab_owner_cache != c, "kmem_cache_free: object %p is not of cache %s\n", p,
                c->name))
    return;
  do_slab_free(c, pg, p);
}

int kmem_cache_alloc_bulk(struct kmem_cache *c, gfp_t flags, size_t n, void **p) {
  for (size_t i = 0; i < n; i++) {
    p[i] = slab_alloc(c, flags);
    if (!p[i]) {
      for (size_t j = 0; j < i; j++) kmem_cache_free(c, p[j]);
      return 0;
    }
  }
  return (int)n;
}

void kmem_cache_free_bulk(struct kmem_cache *c, size_t n, void **p) {
  for (size_t i = 0; i < n; i++) {
    if (c) kmem_cache_free(c, p[i]);
    else kfree(p[i]);
  }
}

extern "C" void *__kmalloc(size_t size, gfp_t flags) {
  if (size > 8192) return kmalloc_order(size, flags, order_for(size));
  kmem_cache *c = kmalloc_class_for(size, flags);
  if (ZERO_OR_NULL_PTR(c)) return c;
  return slab_alloc(c, flags);
}

extern "C" void kfree(const void *p) {
  if (ZERO_OR_NULL_PTR(p)) return;
  page *pg = compound_head(virt_to_page(p));
  if (!PageSlab(pg)) {
    if (!PageCompound(pg)) {
      BUG();
      return;
    }
    unsigned int order = compound_order(pg);
    mod_node_page_state(NODE_DATA(0), NR_SLAB_UNRECLAIMABLE, -(1l << order));
    __free_pages(pg, order);
    return;
  }
  do_slab_free(pg->slab_owner_cache, pg, (void *)p);
}

size_t __ksize(const void *p) {
  if (ZERO_OR_NULL_PTR(p)) return 0;
  page *pg = compound_head(virt_to_page(p));
  if (!PageSlab(pg)) return PAGE_SIZE << compound_order(pg);
  return pg->slab_owner_cache->object_size;
}

int kmem_cache_shrink(struct kmem_cache *c) {
  unsigned long irq = arch_local_irq_save();
  slab_cpu *cpu = c->cpu_record;
  if (cpu->cpu_page) deactivate_slab(c, cpu->cpu_page, cpu->cpu_free_list);
  page *pg, *tmp;
  list_for_each_entry_safe(pg, tmp, &c->cache_node->partial_list, slab_list) {
    if (!cnt_inuse(pg->slab_counters)) {
      list_del(&pg->slab_list);
      c->cache_node->partial_count--;
      discard_slab(c, pg);
    }
  }
  arch_local_irq_restore(irq);
  return 0;
}

int slab_shutdown(struct kmem_cache *c) {
  kmem_cache_shrink(c);
  return c->cache_node->partial_count || c->live ? 1 : 0;
}

void slab_release(struct kmem_cache *c) { (void)c; }

// The heap part of the user-copy check: the span must stay inside one object.
const char *slab_check_user_copy(const void *ptr, unsigned long n, struct page *pg, bool to_user) {
  (void)to_user;
  kmem_cache *c = pg->slab_owner_cache;
  char *base = (char *)lowmem_page_address(pg);
  unsigned long off = (unsigned long)((const char *)ptr - base);
  if (off >= (PAGE_SIZE << compound_order(pg))) return c->name;
  off -= (unsigned long)obj_index(c, pg, ptr) * c->size;
  if (off <= c->object_size && n <= c->object_size - off) return nullptr;
  return c->name;
}
