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
#include "nolvo/rcupdate.h"
#include "nolvo/setup.h"
#include "nolvo/cmdline.h"
#include "nolvo/dump_stack.h"
#include "nolvo/percpu.h"
#include "nolvo/sched.h"
#include "nolvo/vmscan.h"
#include "nolvo/memcontrol.h"

unsigned int slub_min_order = 0, slub_max_order = 3, slub_min_objects = 0;
// The cache the node records come from; none while it is being laid out.
struct kmem_cache *kmem_cache_node_cachep;
constexpr unsigned int max_objs_per_slab = 32767;
constexpr unsigned int flag_double_cmpxchg = 1u << 30;

static int __init setup_slub_min_order(char *s) {
  get_option(&s, (int *)&slub_min_order);
  return 1;
}
__setup("slub_min_order=", setup_slub_min_order);

static int __init setup_slub_max_order(char *s) {
  get_option(&s, (int *)&slub_max_order);
  slub_max_order = min(slub_max_order, (unsigned int)MAX_ORDER - 1);
  return 1;
}
__setup("slub_max_order=", setup_slub_max_order);

static int __init setup_slub_min_objects(char *s) {
  get_option(&s, (int *)&slub_min_objects);
  return 1;
}
__setup("slub_min_objects=", setup_slub_min_objects);

// Per-cgroup cache directories do not exist in this build: parsed, ignored.
static int __init setup_slub_memcg_sysfs(char *s) {
  (void)s;
  return 1;
}
__setup("slub_memcg_sysfs=", setup_slub_memcg_sysfs);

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

// The smallest order whose block holds the bytes.  Counted from the page
// number of the last byte, so a size past what a shift of a page can reach
// (above 2 GiB) gets an order the page allocator refuses instead of a
// search that never ends.
unsigned int order_for(unsigned long bytes) {
  if (bytes <= PAGE_SIZE) return 0;
  return 32 - (unsigned int)__builtin_clz((unsigned int)((bytes - 1) >> PAGE_SHIFT));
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

// Offset of a byte within its object, without a division.
inline unsigned int offset_in_object(const kmem_cache *c, unsigned int d) {
  unsigned int hi = (unsigned int)(((unsigned long long)d * c->size_reciprocal.m) >> 32);
  unsigned int index = (hi + ((d - hi) >> c->size_reciprocal.sh1)) >> c->size_reciprocal.sh2;
  return d - index * c->size;
}

// Index of the object holding byte d of the slab, without a division.
inline unsigned int index_in_slab(const kmem_cache *c, unsigned int d) {
  unsigned int hi = (unsigned int)(((unsigned long long)d * c->size_reciprocal.m) >> 32);
  return (hi + ((d - hi) >> c->size_reciprocal.sh1)) >> c->size_reciprocal.sh2;
}

// Charged objects: accounting is on and the cache or the request asks for it.
inline bool wants_charge(const kmem_cache *c, gfp_t flags) {
  return unlikely(memcg_kmem_enabled_key) && ((flags & __GFP_ACCOUNT) || (c->flags & SLAB_ACCOUNT));
}

void stat_slab(kmem_cache *c, long pages) {
  mod_node_page_state(NODE_DATA(0), (c->flags & SLAB_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE : NR_SLAB_UNRECLAIMABLE,
                      pages);
}

// Frees a large kmalloc block: a compound block straight from the page allocator.
void free_large_block(page *pg) {
  unsigned int order = compound_order(pg);
  lruvec_page_stat_add(lowmem_page_address(pg), NR_SLAB_UNRECLAIMABLE, -(long)(PAGE_SIZE << order));
  __free_pages(pg, order);
}

page *make_slab(kmem_cache *c, gfp_t flags) {
  // Objects are charged one by one, never their slab's pages.
  flags &= alloc_flag_mask & ~__GFP_ACCOUNT;
  bool sleeps = flags & __GFP_DIRECT_RECLAIM;
  if (sleeps) local_irq_enable();
  gfp_t pflags = ((flags | c->slab_gfp) | __GFP_NOWARN | __GFP_NORETRY) & ~__GFP_NOFAIL;
  unsigned int oo = c->order_objects;
  if ((pflags & __GFP_DIRECT_RECLAIM) && oo_order(oo) > oo_order(c->min_order_objects))
    pflags = (pflags | __GFP_NOMEMALLOC) & ~(__GFP_RECLAIM | __GFP_NOFAIL);
  page *pg = alloc_pages(pflags, oo_order(oo));
  if (!pg) {
    oo = c->min_order_objects;
    pg = alloc_pages(flags | c->slab_gfp, oo_order(oo));
  }
  if (sleeps) local_irq_disable();
  if (!pg) return nullptr;
  stat_slab(c, 1l << oo_order(oo));
  c->slab_count++;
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

// The slab's list link is free once it is on no list: the RCU callback
// record of a type-safe cache's slab lives there.
static_assert(sizeof(struct rcu_entry) <= sizeof(struct list_head));

void free_slab_pages(kmem_cache *c, page *pg) {
  unsigned int order = compound_order(pg);
  ClearPageActive(pg);
  __ClearPageSlab(pg);
  pg->mapping = nullptr;
  if (unlikely(pg->mem_cgroup)) memcg_slab_free_vector(pg);
  stat_slab(c, -(1l << order));
  // A shrinker freed it for a reclaim run: the run counts the pages.
  if (current_task && current_task->reclaim_credit) current_task->reclaim_credit->slab_pages_freed += 1ul << order;
  __free_pages(pg, order);
}

void slab_rcu_free(struct rcu_entry *h) {
  page *pg = container_of((struct list_head *)h, page, slab_list);
  free_slab_pages(pg->slab_owner_cache, pg);
}

void discard_slab(kmem_cache *c, page *pg) {
  c->slab_count--;
  if (c->flags & SLAB_TYPESAFE_BY_RCU) call_rcu((struct rcu_entry *)&pg->slab_list, slab_rcu_free);
  else free_slab_pages(c, pg);
}

// Interrupts off.  Gives a CPU slab back to its node with the CPU's list.
void deactivate_slab(kmem_cache *c, page *pg, void *list) {
  slab_node *n = c->cache_node;
  bool had_remote = pg->slab_free_list != nullptr;
  unsigned int returned = 0;
  while (list) {
    void *next = get_free(c, list);
    set_free(c, list, pg->slab_free_list);
    pg->slab_free_list = list;
    returned++;
    list = next;
  }
  unsigned long cnt = pg->slab_counters;
  unsigned int inuse = cnt_inuse(cnt) - returned;
  pg->slab_counters = mk_cnt(inuse, cnt_objects(cnt), false);
  if (!inuse && n->partial_count >= c->min_partial) {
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

// Takes a slab's whole free list for the CPU; the slab is frozen.
void *take_slab_list(page *pg) {
  void *list = pg->slab_free_list;
  pg->slab_free_list = nullptr;
  unsigned long cnt = pg->slab_counters;
  pg->slab_counters = mk_cnt(cnt_objects(cnt), cnt_objects(cnt), true);
  return list;
}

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
      list = take_slab_list(pg);
    } else {
      // Every object is out: the slab is full and belongs to no one.
      unsigned long cnt = pg->slab_counters;
      pg->slab_counters = mk_cnt(cnt_inuse(cnt), cnt_objects(cnt), false);
      cpu->cpu_page = nullptr;
      cpu->cpu_tid++;
      pg = nullptr;
    }
  }
  if (!list) {
    WARN_ON_ONCE(c->ctor && (flags & __GFP_ZERO));
    slab_node *n = c->cache_node;
    pg = nullptr;
    page *p;
    list_for_each_entry(p, &n->partial_list, slab_list) {
      if (PageSlabPfmemalloc(p) && !may_use_reserve(flags)) continue;
      pg = p;
      break;
    }
    if (pg) {
      list = take_slab_list(pg);
      list_del(&pg->slab_list);
      n->partial_count--;
    } else {
      flags = slab_gfp_fixup(flags);
      pg = make_slab(c, flags & (__GFP_RECLAIM | __GFP_IO | __GFP_FS | __GFP_HIGH | __GFP_ATOMIC | __GFP_NOWARN |
                                 __GFP_RETRY_MAYFAIL | __GFP_NOFAIL | __GFP_NORETRY | __GFP_MEMALLOC |
                                 __GFP_NOMEMALLOC | GFP_ZONEMASK | __GFP_HARDWALL |
                                 __GFP_THISNODE));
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

// One double-word compare-exchange of two adjacent words at p.
inline bool cmpxchg_pair(void *p, unsigned long old_lo, unsigned long old_hi, unsigned long new_lo,
                         unsigned long new_hi) {
  bool ok;
  __asm__ __volatile__("lock; cmpxchg8b %1\n\tsete %0"
                       : "=q"(ok), "+m"(*(unsigned long long *)p), "+a"(old_lo), "+d"(old_hi)
                       : "b"(new_lo), "c"(new_hi)
                       : "memory", "cc");
  return ok;
}
static_assert(__builtin_offsetof(slab_cpu, cpu_tid) == 4);
static_assert(__builtin_offsetof(page, slab_counters) == __builtin_offsetof(page, slab_free_list) + 4);

inline bool cpu_cmpxchg(slab_cpu *cpu, void *old_list, unsigned long old_tid, void *new_list, unsigned long new_tid) {
  return cmpxchg_pair(&cpu->cpu_free_list, (unsigned long)old_list, old_tid, (unsigned long)new_list, new_tid);
}

// The zeroing rules of a fresh object.
inline void init_object(kmem_cache *c, void *obj, gfp_t flags) {
  bool rcu = c->flags & SLAB_TYPESAFE_BY_RCU;
  if (init_on_free && !c->ctor && !rcu) set_free(c, obj, nullptr);
  if ((flags & __GFP_ZERO) || (init_on_alloc && !c->ctor && !rcu)) memset(obj, 0, c->object_size);
}

void *slab_alloc(kmem_cache *c, gfp_t flags) {
  flags &= alloc_flag_mask;
  struct object_group *objcg = nullptr;
  if (wants_charge(c, flags) && !memcg_slab_pre_charge(c, flags, 1, &objcg)) return nullptr;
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
  if (obj) {
    init_object(c, obj, flags);
    c->live++;
  }
  if (unlikely(objcg)) memcg_slab_post_charge(c, flags, objcg, 1, &obj);
  return obj;
}

// The same object freed twice in a row would make the free list a loop and
// hand it out twice: refuse the second free.
bool double_free(kmem_cache *c, void *obj, void *head) {
  if (likely(obj != head)) return false;
  WARN(1, "slab: double free of %p in cache %s\n", obj, c->name);
  return true;
}

// Frees a chain head..tail of cnt objects into a slab that is not the CPU's;
// false when the free was refused.
bool slab_free_chain(kmem_cache *c, page *pg, void *head, void *tail, unsigned int cnt) {
  slab_node *n = c->cache_node;
  for (;;) {
    void *prior = __atomic_load_n(&pg->slab_free_list, __ATOMIC_ACQUIRE);
    unsigned long old = __atomic_load_n(&pg->slab_counters, __ATOMIC_ACQUIRE);
    if (cnt == 1 && double_free(c, head, prior)) return false;
    set_free(c, tail, prior);
    unsigned int inuse = cnt_inuse(old) - cnt;
    unsigned long now = mk_cnt(inuse, cnt_objects(old), cnt_frozen(old));
    bool lists = !cnt_frozen(old) && (!inuse || !prior);
    if (!lists) {
      if (cmpxchg_pair(&pg->slab_free_list, (unsigned long)prior, old, (unsigned long)head, now)) return true;
      continue;
    }
    unsigned long irq = arch_local_irq_save();
    if (!cmpxchg_pair(&pg->slab_free_list, (unsigned long)prior, old, (unsigned long)head, now)) {
      arch_local_irq_restore(irq);
      continue;
    }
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
    arch_local_irq_restore(irq);
    return true;
  }
}

inline void clear_on_free(kmem_cache *c, void *obj) {
  if (init_on_free && !c->ctor && !(c->flags & SLAB_TYPESAFE_BY_RCU)) {
    memset(obj, 0, c->object_size);
    if (c->size > c->inuse_size) memset((char *)obj + c->inuse_size, 0, c->size - c->inuse_size);
  }
}

// Frees a chain of cnt objects of one slab: to the CPU's list when the slab
// is the CPU's, else to the slab itself.  The objects leave the live count
// unless the free is refused.
void free_chain(kmem_cache *c, page *pg, void *head, void *tail, unsigned int cnt) {
  slab_cpu *cpu = c->cpu_record;
  for (;;) {
    unsigned long tid = __atomic_load_n(&cpu->cpu_tid, __ATOMIC_ACQUIRE);
    if (pg != __atomic_load_n(&cpu->cpu_page, __ATOMIC_ACQUIRE)) break;
    void *first = __atomic_load_n(&cpu->cpu_free_list, __ATOMIC_ACQUIRE);
    if (cnt == 1 && double_free(c, head, first)) return;
    set_free(c, tail, first);
    if (cpu_cmpxchg(cpu, first, tid, head, tid + 1)) {
      c->live -= cnt;
      return;
    }
  }
  if (slab_free_chain(c, pg, head, tail, cnt)) c->live -= cnt;
}

void do_slab_free(kmem_cache *c, page *pg, void *obj) {
  if (unlikely(pg->mem_cgroup & 1)) memcg_slab_uncharge(c, pg, obj);
  clear_on_free(c, obj);
  free_chain(c, pg, obj, obj, 1);
}

// Interrupts off.
void flush_cpu_slab(kmem_cache *c) {
  slab_cpu *cpu = c->cpu_record;
  if (cpu->cpu_page) deactivate_slab(c, cpu->cpu_page, cpu->cpu_free_list);
}

// A fresh node record: from the node cache, or, for the node cache itself,
// carved by hand from its first slab.
slab_node *alloc_node_record(kmem_cache *c) {
  slab_node *n;
  if (kmem_cache_node_cachep) {
    n = (slab_node *)kmem_cache_alloc(kmem_cache_node_cachep, GFP_KERNEL);
    if (!n) return nullptr;
    n->partial_count = 0;
    INIT_LIST_HEAD(&n->partial_list);
    return n;
  }
  unsigned long irq = arch_local_irq_save();
  page *pg = make_slab(c, GFP_NOWAIT);
  arch_local_irq_restore(irq);
  if (!pg) return nullptr;
  n = (slab_node *)pg->slab_free_list;
  pg->slab_free_list = get_free(c, n);
  pg->slab_counters = mk_cnt(1, cnt_objects(pg->slab_counters), false);
  n->partial_count = 0;
  INIT_LIST_HEAD(&n->partial_list);
  if (pg->slab_free_list) {
    list_add(&pg->slab_list, &n->partial_list);
    n->partial_count = 1;
  }
  return n;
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
  c->cache_node = alloc_node_record(c);
  if (!c->cache_node) return -22;
  c->cpu_record = (slab_cpu *)__alloc_percpu(slab_cpu_bytes, alignof(slab_cpu));
  if (!c->cpu_record) {
    slab_release(c);
    return -22;
  }
  // Caches made once the cache view is registered get their directory now;
  // earlier ones are added by the view's own start-up.
  if (slab_bringup_state >= 4 && slab_sysfs_add(c)) {
    slab_release(c);
    return -22;
  }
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
  flags &= alloc_flag_mask;
  struct object_group *objcg = nullptr;
  if (wants_charge(c, flags) && !memcg_slab_pre_charge(c, flags, n, &objcg)) return 0;
  slab_cpu *cpu = c->cpu_record;
  unsigned long irq = arch_local_irq_save();
  for (size_t i = 0; i < n; i++) {
    void *obj = cpu->cpu_free_list;
    if (!obj) {
      p[i] = slow_alloc(c, flags);
      if (!p[i]) {
        arch_local_irq_restore(irq);
        c->live += (long)i;
        if (unlikely(objcg)) {
          // The objects obtained are recorded (and uncharged as they are freed).
          memcg_slab_uncharge_unused(c, objcg, n - i);
          memcg_slab_post_charge(c, flags, objcg, i, p);
        }
        kmem_cache_free_bulk(c, i, p);
        return 0;
      }
      continue;
    }
    cpu->cpu_free_list = get_free(c, obj);
    p[i] = obj;
  }
  cpu->cpu_tid++;
  arch_local_irq_restore(irq);
  for (size_t i = 0; i < n; i++) init_object(c, p[i], flags);
  c->live += (long)n;
  if (unlikely(objcg)) memcg_slab_post_charge(c, flags, objcg, n, p);
  return (int)n;
}

namespace {
struct detached_list {
  kmem_cache *cache;
  page *pg;
  void *head, *tail;
  unsigned int cnt;
};

// Gathers, from the end of the array, the objects of the last object's slab
// into one chain; answers where the next round starts.
size_t build_detached_list(kmem_cache *c, size_t size, void **p, detached_list *df) {
  size_t first_skipped = 0;
  int lookahead = 3;
  void *obj;
  df->pg = nullptr;
  do {
    obj = p[--size];
  } while (!obj && size);
  if (!obj) return 0;
  page *pg = compound_head(virt_to_page(obj));
  p[size] = nullptr;
  if (!c) {
    if (!PageSlab(pg)) {
      free_large_block(pg);
      return size;
    }
    df->cache = pg->slab_owner_cache;
  } else {
    df->cache = c;
  }
  df->pg = pg;
  bool charged = pg->mem_cgroup & 1;
  if (unlikely(charged)) memcg_slab_uncharge(df->cache, pg, obj);
  clear_on_free(df->cache, obj);
  set_free(df->cache, obj, nullptr);
  df->head = df->tail = obj;
  df->cnt = 1;
  while (size) {
    obj = p[--size];
    if (!obj) continue;
    if (compound_head(virt_to_page(obj)) == pg) {
      if (unlikely(charged)) memcg_slab_uncharge(df->cache, pg, obj);
      clear_on_free(df->cache, obj);
      set_free(df->cache, obj, df->head);
      df->head = obj;
      df->cnt++;
      p[size] = nullptr;
      continue;
    }
    if (!--lookahead) break;
    if (!first_skipped) first_skipped = size + 1;
  }
  return first_skipped;
}
} // namespace

void kmem_cache_free_bulk(struct kmem_cache *c, size_t n, void **p) {
  if (!n) return;
  do {
    detached_list df;
    n = build_detached_list(c, n, p, &df);
    if (df.pg) free_chain(df.cache, df.pg, df.head, df.tail, df.cnt);
  } while (n);
}

extern "C" void *__kmalloc(size_t size, gfp_t flags) {
  if (size > 8192) return kmalloc_order(size, flags, order_for(size));
  kmem_cache *c = kmalloc_class_for(size, flags);
  if (ZERO_OR_NULL_PTR(c)) return c;
  return slab_alloc(c, flags);
}

void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long caller) {
  (void)caller;
  return __kmalloc(size, flags);
}

extern "C" void kfree(const void *p) {
  if (ZERO_OR_NULL_PTR(p)) return;
  page *pg = compound_head(virt_to_page(p));
  if (!PageSlab(pg)) {
    BUG_ON(!PageCompound(pg));
    free_large_block(pg);
    return;
  }
  do_slab_free(pg->slab_owner_cache, pg, (void *)p);
}

unsigned int slab_page_objects(const struct page *page) { return cnt_objects(page->slab_counters); }

unsigned int slab_object_index(const struct kmem_cache *c, const struct page *page, const void *obj) {
  return index_in_slab(c, (unsigned int)((const char *)obj - (const char *)lowmem_page_address(page)));
}

size_t __ksize(const void *p) {
  if (ZERO_OR_NULL_PTR(p)) return 0;
  page *pg = compound_head(virt_to_page(p));
  if (!PageSlab(pg)) {
    WARN_ON(!PageCompound(pg));
    return PAGE_SIZE << compound_order(pg);
  }
  kmem_cache *c = pg->slab_owner_cache;
  return (c->flags & SLAB_TYPESAFE_BY_RCU) ? c->inuse_size : c->size;
}

int slab_shrink(struct kmem_cache *c) {
  static struct list_head promote[32];
  LIST_HEAD(discard);
  unsigned long irq = arch_local_irq_save();
  flush_cpu_slab(c);
  for (auto &l : promote) INIT_LIST_HEAD(&l);
  slab_node *n = c->cache_node;
  page *pg, *tmp;
  list_for_each_entry_safe(pg, tmp, &n->partial_list, slab_list) {
    unsigned long cnt = pg->slab_counters;
    unsigned int free = cnt_objects(cnt) - cnt_inuse(cnt);
    if (!cnt_inuse(cnt)) {
      list_move(&pg->slab_list, &discard);
      n->partial_count--;
    } else if (free <= 32) {
      list_move(&pg->slab_list, &promote[free - 1]);
    }
  }
  for (int i = 31; i >= 0; i--) list_splice_init(&promote[i], &n->partial_list);
  list_for_each_entry_safe(pg, tmp, &discard, slab_list) {
    list_del(&pg->slab_list);
    discard_slab(c, pg);
  }
  arch_local_irq_restore(irq);
  return 0;
}

// Every slab left after the empty partial ones are freed still holds
// objects: full slabs sit on no list, so they are counted.
int slab_shutdown(struct kmem_cache *c) {
  unsigned long irq = arch_local_irq_save();
  flush_cpu_slab(c);
  slab_node *n = c->cache_node;
  page *pg, *tmp;
  list_for_each_entry_safe(pg, tmp, &n->partial_list, slab_list) {
    if (cnt_inuse(pg->slab_counters)) continue;
    list_del(&pg->slab_list);
    n->partial_count--;
    discard_slab(c, pg);
  }
  arch_local_irq_restore(irq);
  return n->partial_count || c->slab_count ? 1 : 0;
}

void slab_release(struct kmem_cache *c) {
  slab_sysfs_detach(c);
  free_percpu(c->cpu_record);
  c->cpu_record = nullptr;
  if (c->cache_node && kmem_cache_node_cachep) kmem_cache_free(kmem_cache_node_cachep, c->cache_node);
  c->cache_node = nullptr;
}

void slab_flush_cpu(struct kmem_cache *c) {
  unsigned long irq = arch_local_irq_save();
  flush_cpu_slab(c);
  arch_local_irq_restore(irq);
}

extern bool usercopy_fallback;

void check_user_copy_object(const void *ptr, unsigned long n, struct page *pg, bool to_user) {
  pg = compound_head(pg);
  kmem_cache *c = pg->slab_owner_cache;
  const char *base = (const char *)lowmem_page_address(pg);
  if ((const char *)ptr < base) usercopy_abort("SLUB object not in SLUB page?!", nullptr, to_user, 0, n);
  unsigned long offset = offset_in_object(c, (unsigned int)((const char *)ptr - base));
  if (offset >= c->user_offset && offset - c->user_offset <= c->usersize &&
      n <= c->user_offset - offset + c->usersize)
    return;
  unsigned long usable = (c->flags & SLAB_TYPESAFE_BY_RCU) ? c->inuse_size : c->size;
  if (usercopy_fallback && offset <= usable && n <= usable - offset) {
    usercopy_whitelist_warning("SLUB object", c->name, to_user, offset, n);
    return;
  }
  usercopy_abort("SLUB object", c->name, to_user, offset, n);
}
