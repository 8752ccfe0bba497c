// The slab common layer: creating, merging and destroying named caches, the
// registry of all caches, the kmalloc size classes and the request-size
// lookup, large requests straight from the page allocator, and the helpers
// built on the general allocator.
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/slab.h"
#include "nolvo/memcontrol.h"
#include "nolvo/gfp.h"
#include "nolvo/mm_types.h"
#include "nolvo/mmzone.h"
#include "nolvo/vmstat.h"
#include "nolvo/mutex.h"
#include "nolvo/string.h"
#include "nolvo/dump_stack.h"
#include "nolvo/panic.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/rcupdate.h"
#include "nolvo/workqueue.h"
#include "nolvo/setup.h"
#include "nolvo/cpuhotplug.h"
// Creates, shares and destroys named caches and provides the kmalloc size classes on top of the
// slab layer. Caches sit on cache_registry, and slab_mutex guards that list and the reference
// counts once start-up is over. A create request first looks for an existing cache it can share
// and builds a new record if none fits; destroy undoes one reference and tears the cache down at
// the last. slab_start_up must run first: it builds the two record caches from static storage,
// moves them into real objects, then fills the size-class table that kmalloc_class_for reads.
#define MODULE_PARAM_PREFIX "slab_common."
#include "nolvo/moduleparam.h"

extern unsigned int slub_min_order, slub_max_order, slub_min_objects;

// Rises from 0 to 4: 1 and 2 while the two record caches are made, 3 once the normal and
// reclaimable size classes exist, and 4 when the sysfs view is up.
int slab_bringup_state;
bool slab_nomerge;
// First index is the kind: 0 normal, 1 reclaimable, 2 DMA. The second is the class, where 1 and 2
// stand for 96 and 192 bytes and i from 3 up for 1 << i; column 0 stays empty.
struct kmem_cache *kmalloc_caches[3][14];
static LIST_HEAD(cache_registry);
static DEFINE_MUTEX(slab_mutex);
static struct kmem_cache *kmem_cache_cachep;

// A user copy leaving a cache's whitelist but staying inside the object only
// warns when this is on.
bool usercopy_fallback;
module_param(usercopy_fallback, bool, 0400);

static int __init setup_slab_nomerge(char *s) {
  (void)s;
  slab_nomerge = true;
  // Tells the option parser that the word was handled.
  return 1;
}
__setup_param("slab_nomerge", slab_nomerge_word, setup_slab_nomerge, 0);
__setup_param("slub_nomerge", slub_nomerge_word, setup_slab_nomerge, 0);

// Four masks steer creation: a bit outside the first fails the request, bits outside the second
// are dropped, a bit in the third rules out sharing, and bits in the fourth must be equal in both
// caches to share.
constexpr slab_flags_t accepted_flags = 0x04BFED00u;
constexpr slab_flags_t creation_mask = 0x048EE000u;
constexpr slab_flags_t never_merge = 0x00A90C00u;
constexpr slab_flags_t merge_same = 0x0402C000u;
constexpr unsigned int cache_line = 64;

static constexpr unsigned char small_index[24] = {3, 4, 5, 5, 6, 6, 6, 6, 1, 1, 1, 1,
                                                  7, 7, 7, 7, 2, 2, 2, 2, 2, 2, 2, 2};
static constexpr const char *class_names[3][14] = {
    {nullptr, "kmalloc-96", "kmalloc-192", "kmalloc-8", "kmalloc-16", "kmalloc-32", "kmalloc-64",
     "kmalloc-128", "kmalloc-256", "kmalloc-512", "kmalloc-1k", "kmalloc-2k", "kmalloc-4k", "kmalloc-8k"},
    {nullptr, "kmalloc-rcl-96", "kmalloc-rcl-192", "kmalloc-rcl-8", "kmalloc-rcl-16", "kmalloc-rcl-32",
     "kmalloc-rcl-64", "kmalloc-rcl-128", "kmalloc-rcl-256", "kmalloc-rcl-512", "kmalloc-rcl-1k",
     "kmalloc-rcl-2k", "kmalloc-rcl-4k", "kmalloc-rcl-8k"},
    {nullptr, "dma-kmalloc-96", "dma-kmalloc-192", "dma-kmalloc-8", "dma-kmalloc-16", "dma-kmalloc-32",
     "dma-kmalloc-64", "dma-kmalloc-128", "dma-kmalloc-256", "dma-kmalloc-512", "dma-kmalloc-1k",
     "dma-kmalloc-2k", "dma-kmalloc-4k", "dma-kmalloc-8k"},
};

static unsigned int class_size(unsigned int i) { return i == 1 ? 96 : i == 2 ? 192 : 1u << i; }

bool slabs_usable(void) { return slab_bringup_state >= 3; }

// Hardware alignment is halved while at least two objects fit in the line fraction: a 20-byte
// object gets 32, not 64, and a 40-byte one gets 64. The result is at least 8.
static unsigned int calculate_alignment(slab_flags_t flags, unsigned int align, unsigned int size) {
  if (flags & SLAB_HWCACHE_ALIGN) {
    unsigned int ralign = cache_line;
    while (size <= ralign / 2) ralign /= 2;
    align = max(align, ralign);
  }
  align = max(align, 8u);
  return ALIGN_UP(align, 4u);
}

static bool cache_mergeable(const struct kmem_cache *c) {
  // A user-copy whitelist rules sharing out, which also covers the kmalloc classes, as their whole
  // object is whitelisted. The boot record caches are kept out by their refcount of -1.
  return !slab_nomerge && !(c->flags & never_merge) && !c->ctor && !c->usersize && c->refcount >= 0;
}

// Compares the size as it would be laid out, not as asked for: 58 bytes with no alignment becomes
// 60, then 64 at the minimum alignment of 8. The newest caches are tried first.
static struct kmem_cache *find_merge_target(unsigned int size, unsigned int align, slab_flags_t flags,
                                            void (*ctor)(void *)) {
  if (slab_nomerge || ctor) return nullptr;
  size = ALIGN_UP(size, 4u);
  align = calculate_alignment(flags, align, size);
  size = ALIGN_UP(size, align);
  if (flags & never_merge) return nullptr;
  struct kmem_cache *c;
  list_for_each_entry_reverse(c, &cache_registry, cache_list) {
    if (!cache_mergeable(c)) continue;
    if (size > c->size) continue;
    if ((flags & merge_same) != (c->flags & merge_same)) continue;
    // Objects lie c->size apart, so the size must be a multiple of the wanted alignment for each
    // object to meet it.
    if (c->size & (align - 1)) continue;
    // Less than one pointer of 4 bytes may be wasted per object: a request of 64 can share a cache
    // of 64 but not one of 68.
    if (c->size - size >= 4) continue;
    return c;
  }
  return nullptr;
}

static bool in_rodata(const char *s) {
  return s >= __start_rodata && s < __end_rodata;
}

struct kmem_cache *kmem_cache_create_usercopy(const char *name, unsigned int size, unsigned int align,
                                              slab_flags_t flags, unsigned int useroffset,
                                              unsigned int usersize, void (*ctor)(void *)) {
  struct kmem_cache *c = nullptr;
  int err = 0;
  mutex_lock(&slab_mutex);
  if (flags & ~accepted_flags) {
    err = -22;
    goto out;
  }
  flags &= creation_mask;
  // An inconsistent whitelist is dropped with a warning and the cache is still made, with no
  // user-copy region. Testing size against usersize first keeps the subtraction from wrapping.
  if (WARN_ON(!usersize && useroffset) || WARN_ON(size < usersize || size - usersize < useroffset))
    usersize = useroffset = 0;
  if (WARN_ON(useroffset + usersize > size)) usersize = useroffset = 0;
  if (!usersize) {
    c = find_merge_target(size, align, flags, ctor);
    if (c) {
      c->refcount++;
      // The shared cache must cover its largest user, so both sizes can grow here, while the
      // stride c->size already fits.
      c->object_size = max(c->object_size, size);
      c->inuse_size = max(c->inuse_size, ALIGN_UP(size, 4u));
      if (!slab_sysfs_alias(c, name)) goto out;
      // If the alias cannot be recorded, the reference is returned and the request falls through
      // to a cache of its own.
      c->refcount--;
      c = nullptr;
    }
  }
  {
    const char *cname = name;
    // A name in read-only data outlives the cache and is used in place; another may sit in a
    // caller's buffer, so it is copied. The error paths and release_cache repeat the distinction
    // before freeing.
    if (!in_rodata(name)) {
      cname = kstrdup(name, GFP_KERNEL);
      if (!cname) {
        err = -12;
        goto out;
      }
    }
    c = (struct kmem_cache *)kmem_cache_zalloc(kmem_cache_cachep, GFP_KERNEL);
    if (!c) {
      if (cname != name) kfree(cname);
      err = -12;
      goto out;
    }
    c->name = cname;
    c->object_size = size;
    c->size = size;
    c->align = calculate_alignment(flags, align, size);
    c->ctor = ctor;
    c->user_offset = useroffset;
    c->usersize = usersize;
    err = slab_layout_cache(c, flags);
    if (err) {
      if (cname != name) kfree(cname);
      kmem_cache_free(kmem_cache_cachep, c);
      c = nullptr;
      goto out;
    }
    c->refcount = 1;
    // Listed last, so walks of the registry do not meet a half-built cache.
    list_add_tail(&c->cache_list, &cache_registry);
  }
out:
  mutex_unlock(&slab_mutex);
  // Reached with slab_mutex released. A merged or new cache leaves err at 0; a failure panics if
  // the caller passed SLAB_PANIC and otherwise logs and returns null.
  if (err) {
    if (flags & SLAB_PANIC) panic("kmem_cache_create: Failed to create slab '%s'. Error %d\n", name, err);
    pr_warn("kmem_cache_create(%s) failed with error %d\n", name, err);
    dump_stack();
    return nullptr;
  }
  return c;
}

struct kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
                                     slab_flags_t flags, void (*ctor)(void *)) {
  return kmem_cache_create_usercopy(name, size, align, flags, 0, 0, ctor);
}

// The final release of a cache: its CPU and node records, name and record.
static void release_cache(struct kmem_cache *c) {
  slab_release(c);
  if (!in_rodata(c->name)) kfree(c->name);
  kmem_cache_free(kmem_cache_cachep, c);
}

void slab_cache_free_final(struct kmem_cache *c) { release_cache(c); }

bool slab_cache_mergeable(const struct kmem_cache *c) { return cache_mergeable(c); }

// Start-up of the cache view: the "slab" set, then a directory for every
// cache made so far and the aliases recorded meanwhile.
static int __init slab_sysfs_setup(void) {
  mutex_lock(&slab_mutex);
  int err = slab_sysfs_register_set();
  if (err) {
    mutex_unlock(&slab_mutex);
    return err;
  }
  // Set with slab_mutex held, so no cache can be created between the change of state and the walk
  // that adds the earlier ones.
  slab_bringup_state = 4;
  struct kmem_cache *c;
  list_for_each_entry(c, &cache_registry, cache_list) slab_sysfs_add_boot_cache(c);
  slab_sysfs_add_pending_aliases();
  mutex_unlock(&slab_mutex);
  return 0;
}
device_initcall(slab_sysfs_setup);

// Type-safe caches wait for a grace period before they are released.
static LIST_HEAD(rcu_release_list);
static void release_rcu_caches(struct work_item *w);
DECLARE_WORK(slab_rcu_release_work, release_rcu_caches);

static void release_rcu_caches(struct work_item *w) {
  (void)w;
  LIST_HEAD(to_release);
  mutex_lock(&slab_mutex);
  // Moves the whole batch to a private list, so slab_mutex is not held during the wait in
  // rcu_barrier and later destroys can queue a new batch.
  list_splice_init(&rcu_release_list, &to_release);
  mutex_unlock(&slab_mutex);
  if (list_empty(&to_release)) return;
  rcu_barrier();
  struct kmem_cache *c, *tmp;
  list_for_each_entry_safe(c, tmp, &to_release, cache_list) {
    list_del(&c->cache_list);
    slab_sysfs_release(c);
  }
}

void kmem_cache_destroy(struct kmem_cache *c) {
  if (!c) return;
  mutex_lock(&slab_mutex);
  // Drops one user of a possibly shared cache; the others keep it alive.
  if (--c->refcount) {
    mutex_unlock(&slab_mutex);
    return;
  }
  // Objects still in use stop the teardown: the record stays allocated and listed, since their
  // slabs still refer to it.
  if (slab_shutdown(c)) {
    pr_err("kmem_cache_destroy %s: Slab cache still has objects\n", c->name);
    dump_stack();
    mutex_unlock(&slab_mutex);
    return;
  }
  list_del(&c->cache_list);
  slab_sysfs_unlink(c);
  if (c->flags & SLAB_TYPESAFE_BY_RCU) {
    // The link was just taken off cache_registry and is reused for the waiting list. The work item
    // takes slab_mutex itself, so it cannot pick up the list before the unlock.
    list_add_tail(&c->cache_list, &rcu_release_list);
    schedule_work(&slab_rcu_release_work);
    mutex_unlock(&slab_mutex);
    return;
  }
  mutex_unlock(&slab_mutex);
  slab_sysfs_release(c);
}

int kmem_cache_shrink(struct kmem_cache *c) {
  mutex_lock(&slab_mutex);
  int ret = slab_shrink(c);
  mutex_unlock(&slab_mutex);
  return ret;
}

// All or nothing: if object i fails, the i objects already taken are freed and 0 is returned. A
// null cache fails at the first object.
int bulk_alloc_generic(struct kmem_cache *c, gfp_t flags, size_t n, void **p) {
  for (size_t i = 0; i < n; i++) {
    p[i] = c ? kmem_cache_alloc(c, flags) : nullptr;
    if (!p[i]) {
      bulk_free_generic(c, i, p);
      return 0;
    }
  }
  return (int)n;
}

// A null cache means the pointers came from the general allocator, and each is given to kfree.
void bulk_free_generic(struct kmem_cache *c, size_t n, void **p) {
  for (size_t i = 0; i < n; i++) {
    if (c) kmem_cache_free(c, p[i]);
    else kfree(p[i]);
  }
}

unsigned int kmem_cache_size(struct kmem_cache *c) { return c->object_size; }

// Size 0 yields ZERO_SIZE_PTR cast to a cache, which a caller must check for before using the
// result. DMA wins when both DMA and reclaimable are asked for.
struct kmem_cache *kmalloc_class_for(size_t size, gfp_t flags) {
  if (!size) return (struct kmem_cache *)ZERO_SIZE_PTR;
  unsigned int index;
  if (size <= 192) {
    // One table entry per 8-byte step: 100 bytes gives 99 / 8 = 12, whose entry is 7, the 128-byte
    // class.
    index = small_index[(size - 1) / 8];
  } else {
    if (WARN_ON_ONCE(size > 8192)) return nullptr;
    // Rounds up to a power of two: for 193, 192 has 24 leading zeros, giving class 8 of 256 bytes;
    // 8192 gives 13. The - 1 keeps exact powers in their own class.
    index = 32 - __builtin_clz((unsigned int)size - 1);
  }
  unsigned int kind = (flags & GFP_DMA) ? 2 : (flags & __GFP_RECLAIMABLE) ? 1 : 0;
  return kmalloc_caches[kind][index];
}

// Strips zone bits that slab memory cannot use, as highmem pages have no lasting kernel address,
// and bits outside the known range. The request goes on with the rest after a warning.
gfp_t slab_gfp_fixup(gfp_t flags) {
  gfp_t bad = flags & (__GFP_HIGHMEM | GFP_DMA32 | ~__GFP_BITS_MASK);
  if (!bad) return flags;
  gfp_t fixed = flags & ~bad;
  pr_warn("Unexpected gfp: %#x (%pGg). Fixing up to gfp: %#x (%pGg). Fix your code!\n", bad, &bad, fixed, &fixed);
  dump_stack();
  return fixed;
}

void *kmalloc_order(size_t size, gfp_t flags, unsigned int order) {
  (void)size;
  flags = slab_gfp_fixup(flags);
  // __GFP_COMP ties the pages into one compound page, so the block's order can be found again from
  // its address.
  struct page *pg = alloc_pages(flags | __GFP_COMP, order);
  if (!pg) return nullptr;
  // In bytes: the node counts the pages, a charged block's group the bytes.
  lruvec_page_stat_add(lowmem_page_address(pg), NR_SLAB_UNRECLAIMABLE, (long)(PAGE_SIZE << order));
  return lowmem_page_address(pg);
}

extern "C" size_t ksize(const void *p) { return ZERO_OR_NULL_PTR(p) ? 0 : __ksize(p); }

extern "C" void kfree_sensitive(const void *p) {
  // Takes the usable size, not the requested one, so slack the owner may have written to is
  // cleared too.
  size_t n = ksize(p);
  if (n) {
    memset((void *)p, 0, n);
    // Tells the compiler the memory is read here; otherwise it could drop the memset as a dead
    // store before the free.
    __asm__ volatile("" : : "r"(p) : "memory");
  }
  kfree(p);
}

extern "C" void *krealloc(const void *p, size_t new_size, gfp_t flags) {
  if (!new_size) {
    kfree(p);
    return ZERO_SIZE_PTR;
  }
  size_t old = ksize(p);
  // A block with enough room is kept in place, so shrinking does not move or copy it.
  if (old && old >= new_size) return (void *)p;
  void *n = __kmalloc(new_size, flags);
  // On failure the old block is neither freed nor changed, and the caller still owns it.
  if (!n) return nullptr;
  if (old) memcpy(n, p, old);
  kfree(p);
  return n;
}

// ---- start-up ---------------------------------------------------------------

static struct kmem_cache boot_kmem_cache, boot_kmem_cache_node;

static struct kmem_cache *create_boot_cache(struct kmem_cache *c, const char *name, unsigned int size,
                                            slab_flags_t flags) {
  c->name = name;
  c->object_size = c->size = size;
  c->align = calculate_alignment(flags, 0, size);
  // Cache and node records are never copied to or from user space: no whitelist.
  if (slab_layout_cache(c, flags)) panic("Creation of kmalloc slab %s size=%u failed. Reason %d\n", name, size, -22);
  // Negative, so cache_mergeable refuses to share the record caches.
  c->refcount = -1;
  list_add_tail(&c->cache_list, &cache_registry);
  return c;
}

// A static boot record is copied into an object of the cache of caches: the
// CPU slab goes back to the node first, so every slab of the cache is on
// the partial list and learns its new owner.
static struct kmem_cache *bootstrap_copy(struct kmem_cache *st) {
  struct kmem_cache *c = (struct kmem_cache *)kmem_cache_zalloc(kmem_cache_cachep, GFP_NOWAIT);
  if (!c) panic("Out of memory when creating slab %s\n", st->name);
  unsigned long irq = arch_local_irq_save();
  slab_flush_cpu(st);
  memcpy(c, st, sizeof(*c));
  // The copied link still names the old neighbours; this makes them point to the new record in
  // place of the static one.
  list_replace(&st->cache_list, &c->cache_list);
  struct page *p;
  // The copy shares the node record through its pointer, so this walks the same partial list the
  // static cache filled.
  list_for_each_entry(p, &c->cache_node->partial_list, slab_list) p->slab_owner_cache = c;
  arch_local_irq_restore(irq);
  return c;
}

static struct kmem_cache *create_kmalloc_class(unsigned int kind, unsigned int index, slab_flags_t flags) {
  const char *name = class_names[kind][index];
  unsigned int size = class_size(index);
  struct kmem_cache *c = (struct kmem_cache *)kmem_cache_zalloc(kmem_cache_cachep, GFP_NOWAIT);
  if (!c) panic("Out of memory when creating slab %s\n", name);
  c->name = name;
  c->object_size = c->size = size;
  c->align = calculate_alignment(flags, 0, size);
  c->user_offset = 0;
  // The whole object may be copied to or from user space, as kmalloc callers decide the contents.
  c->usersize = size;
  int err = slab_layout_cache(c, flags);
  if (err) panic("Creation of kmalloc slab %s size=%u failed. Reason %d\n", name, size, err);
  c->refcount = 1;
  list_add_tail(&c->cache_list, &cache_registry);
  kmalloc_caches[kind][index] = c;
  return c;
}

// The processor hot-plug state "slub:dead": a gone processor's slab of
// every cache goes back to the node.
#define CPUHP_SLUB_DEAD 11
static int slab_cpu_dead(unsigned int cpu) {
  (void)cpu;
  mutex_lock(&slab_mutex);
  struct kmem_cache *c;
  list_for_each_entry(c, &cache_registry, cache_list) slab_flush_cpu(c);
  mutex_unlock(&slab_mutex);
  return 0;
}

void slab_start_up(void) {
  if (slab_bringup_state) return;
  slab_bringup_state = 1;
  create_boot_cache(&boot_kmem_cache_node, "kmem_cache_node", sizeof(struct slab_node), SLAB_HWCACHE_ALIGN);
  kmem_cache_node_cachep = &boot_kmem_cache_node;
  slab_bringup_state = 2;
  kmem_cache_cachep = create_boot_cache(&boot_kmem_cache, "kmem_cache", sizeof(struct kmem_cache), SLAB_HWCACHE_ALIGN);
  // The static record supplies the object for its own replacement; from here on new records come
  // from the moved cache, starting with the copy of the node cache.
  kmem_cache_cachep = bootstrap_copy(&boot_kmem_cache);
  kmem_cache_node_cachep = bootstrap_copy(&boot_kmem_cache_node);
  for (unsigned int kind = 0; kind < 2; kind++) {
    slab_flags_t f = kind ? SLAB_RECLAIM_ACCOUNT : 0;
    for (unsigned int i = 3; i <= 13; i++) {
      if (!kmalloc_caches[kind][i]) create_kmalloc_class(kind, i, f);
      // Classes 1 and 2 are made right after 64 and 128, so the registry lists the sizes in rising
      // order: 64, 96, 128, 192, 256.
      if (i == 6 && !kmalloc_caches[kind][1]) create_kmalloc_class(kind, 1, f);
      if (i == 7 && !kmalloc_caches[kind][2]) create_kmalloc_class(kind, 2, f);
    }
  }
  slab_bringup_state = 3;
  for (unsigned int i = 1; i <= 13; i++)
    if (kmalloc_caches[0][i]) create_kmalloc_class(2, i, SLAB_CACHE_DMA);
  __cpuhp_setup_state(CPUHP_SLUB_DEAD, "slub:dead", false, nullptr, slab_cpu_dead, false);
  pr_info("SLUB: HWalign=%d, Order=%u-%u, MinObjects=%u, CPUs=%u, Nodes=%u\n", (int)cache_line, slub_min_order,
          slub_max_order, slub_min_objects, 1u, 1u);
}
