// Virtually contiguous kernel memory.
//
// Every address of the kernel address space is either free (a range in the
// free tree, augmented with the largest free size below each node so the
// lowest fitting range is found in logarithmic time), busy (a range in the
// busy tree, usually with its kernel_vm_area), or lazily freed (unmapped
// from the page tables but possibly still in the TLB, on the purge list).
// Lazily freed ranges go back to the free tree in batches, after one TLB
// flush that covers them all.
#include "nolvo/kernel.h"
#include "nolvo/bitops.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/highmem.h"
#include "nolvo/memblock.h"
#include "nolvo/mm.h"
#include "nolvo/mutex.h"
#include "nolvo/notifier.h"
#include "nolvo/printk.h"
#include "nolvo/printk_safe.h"
#include "nolvo/rbtree_augmented.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/vmalloc.h"
#include "nolvo/workqueue.h"
#include "nolvo/xarray.h"
#include "nolvo/x86/fault.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/set_memory.h"
#include "nolvo/x86/tlbflush.h"

// The reclaim part of allocation flags: what nested allocations inherit.
#define GFP_RECLAIM_MASK                                                                      \
  (__GFP_RECLAIM | __GFP_HIGH | __GFP_IO | __GFP_FS | __GFP_NOWARN | __GFP_RETRY_MAYFAIL |  \
   __GFP_NOFAIL | __GFP_NORETRY | __GFP_MEMALLOC | __GFP_NOMEMALLOC)

#define ADDRESS_TOP 0xffffffffUL

namespace {

// ---- state --------------------------------------------------------------------

struct kmem_cache *vmap_area_cache;

struct rb_tree_root busy_root = RB_ROOT;
LIST_HEAD(vmap_area_list);
struct rb_tree_root free_root = RB_ROOT;
LIST_HEAD(free_vmap_area_list);

unsigned long lazy_free_pages;
struct vmap_area *lazy_purge_list;
DEFINE_MUTEX(purge_lock);
unsigned long purges_done;

atomic_long_t vmalloc_page_total;

struct notifier_block *purge_notifier_chain;

// Kept ready for splitting a free range where no allocation may wait.
struct vmap_area *spare_va;

bool vmap_ready;
// Areas registered before start-up, in address order.
struct kernel_vm_area *vmlist;

inline bool in_nmi_context() { return __preempt_count & NMI_MASK; }

// Tree and list changes run under this lock with interrupts off, so that
// lookups from interrupt handlers see them whole.
DEFINE_SPINLOCK(vmap_area_lock);

inline struct vmap_area *va_of(struct rb_tree_node *n) { return rb_entry(n, struct vmap_area, rb_node); }
inline unsigned long va_size(const struct vmap_area *va) { return va->va_limit - va->va_start; }

struct vmap_area *va_alloc(gfp_t gfp) {
  return (struct vmap_area *)kmem_cache_alloc(vmap_area_cache, gfp & GFP_RECLAIM_MASK);
}
void va_free(struct vmap_area *va) { kmem_cache_free(vmap_area_cache, va); }

// ---- the free tree's augmentation ----------------------------------------------

inline unsigned long subtree_max(struct rb_tree_node *n) { return n ? va_of(n)->subtree_max_free : 0; }

unsigned long compute_subtree_max(struct vmap_area *va) {
  unsigned long m = va_size(va);
  m = max_t(m, subtree_max(va->rb_node.left));
  return max_t(m, subtree_max(va->rb_node.right));
}

void aug_propagate(struct rb_tree_node *rb, struct rb_tree_node *stop) {
  while (rb != stop) {
    struct vmap_area *va = va_of(rb);
    unsigned long m = compute_subtree_max(va);
    if (va->subtree_max_free == m) break;
    va->subtree_max_free = m;
    rb = rb_parent(rb);
  }
}

void aug_copy(struct rb_tree_node *old, struct rb_tree_node *newnode) {
  va_of(newnode)->subtree_max_free = va_of(old)->subtree_max_free;
}

void aug_rotate(struct rb_tree_node *old, struct rb_tree_node *newnode) {
  va_of(newnode)->subtree_max_free = va_of(old)->subtree_max_free;
  va_of(old)->subtree_max_free = compute_subtree_max(va_of(old));
}

const struct rb_augment_callbacks free_augment = {aug_propagate, aug_copy, aug_rotate};

// After a free range changed size: recompute from it to the root.
inline void free_range_resized(struct vmap_area *va) { aug_propagate(&va->rb_node, nullptr); }

// ---- links --------------------------------------------------------------------

// Finds the leaf position of va in a tree; false (with the warning) when
// it overlaps a range already there.
bool find_links(struct vmap_area *va, struct rb_tree_root *root, struct rb_tree_node **parent,
                struct rb_tree_node ***link) {
  struct rb_tree_node **p = &root->node;
  *parent = nullptr;
  while (*p) {
    struct vmap_area *t = va_of(*p);
    *parent = *p;
    if (va->va_limit <= t->va_start) {
      p = &(*p)->left;
    } else if (va->va_start >= t->va_limit) {
      p = &(*p)->right;
    } else {
      WARN(1, "vmalloc bug: 0x%lx-0x%lx overlaps with 0x%lx-0x%lx\n", va->va_start, va->va_limit,
           t->va_start, t->va_limit);
      return false;
    }
  }
  *link = p;
  return true;
}

// The list entry after which a node linked at (parent, link) belongs.
struct list_head *list_position(struct list_head *head, struct rb_tree_node *parent,
                                struct rb_tree_node **link) {
  if (!parent) return head;
  struct vmap_area *p = va_of(parent);
  return link == &parent->right ? &p->list : p->list.prev;
}

bool busy_insert(struct vmap_area *va) {
  struct rb_tree_node *parent, **link;
  if (!find_links(va, &busy_root, &parent, &link)) return false;
  rb_link_node(&va->rb_node, parent, link);
  rb_insert_color(&va->rb_node, &busy_root);
  list_add(&va->list, list_position(&vmap_area_list, parent, link));
  return true;
}

void busy_erase(struct vmap_area *va) {
  rb_erase(&va->rb_node, &busy_root);
  RB_CLEAR_NODE(&va->rb_node);
  list_del(&va->list);
}

void free_link(struct vmap_area *va, struct rb_tree_node *parent, struct rb_tree_node **link) {
  va->subtree_max_free = va_size(va);
  rb_link_node(&va->rb_node, parent, link);
  aug_propagate(parent, nullptr);
  __rb_insert_augmented(&va->rb_node, &free_root, aug_rotate);
  list_add(&va->list, list_position(&free_vmap_area_list, parent, link));
}

bool free_insert(struct vmap_area *va) {
  struct rb_tree_node *parent, **link;
  if (!find_links(va, &free_root, &parent, &link)) return false;
  free_link(va, parent, link);
  return true;
}

void free_erase(struct vmap_area *va) {
  rb_erase_augmented(&va->rb_node, &free_root, &free_augment);
  RB_CLEAR_NODE(&va->rb_node);
  list_del(&va->list);
}

// Returns a range to the free tree, merged with free neighbours on either
// side (merged records are freed).
void free_merge_or_add(struct vmap_area *va) {
  struct rb_tree_node *parent, **link;
  if (!find_links(va, &free_root, &parent, &link)) return;  // leaked after the warning
  struct list_head *pos = list_position(&free_vmap_area_list, parent, link);
  struct list_head *next = pos->next;
  bool merged = false;
  if (next != &free_vmap_area_list) {
    struct vmap_area *sib = list_entry(next, struct vmap_area, list);
    if (sib->va_start == va->va_limit) {
      sib->va_start = va->va_start;
      va_free(va);
      va = sib;
      merged = true;
    }
  }
  if (pos != &free_vmap_area_list) {
    struct vmap_area *sib = list_entry(pos, struct vmap_area, list);
    if (sib->va_limit == va->va_start) {
      if (merged) free_erase(va);
      sib->va_limit = va->va_limit;
      va_free(va);
      va = sib;
      merged = true;
    }
  }
  if (merged)
    free_range_resized(va);
  else
    free_link(va, parent, link);
}

struct vmap_area *busy_find(unsigned long addr) {
  struct rb_tree_node *n = busy_root.node;
  while (n) {
    struct vmap_area *va = va_of(n);
    if (addr < va->va_start)
      n = n->left;
    else if (addr >= va->va_limit)
      n = n->right;
    else
      return va;
  }
  return nullptr;
}

// ---- the free-range search -------------------------------------------------------

// Where a request would start inside va, or false when it does not fit.
bool fits_in(const struct vmap_area *va, unsigned long size, unsigned long align, unsigned long vstart,
             unsigned long *where) {
  unsigned long s = va->va_start > vstart ? va->va_start : vstart;
  unsigned long n = ALIGN_UP(s, align);
  if (n < vstart || n + size < n) return false;
  if (n + size > va->va_limit) return false;
  *where = n;
  return true;
}

// The lowest free range that can hold size bytes at the alignment, at or
// above vstart.
struct vmap_area *lowest_match(unsigned long size, unsigned long align, unsigned long vstart,
                               unsigned long *where) {
  unsigned long length = size + align - 1;
  if (length < size) return nullptr;
  struct rb_tree_node *node = free_root.node;
  while (node) {
    struct vmap_area *va = va_of(node);
    if (subtree_max(node->left) >= length && vstart < va->va_start) {
      node = node->left;
      continue;
    }
    if (fits_in(va, size, align, vstart, where)) return va;
    if (subtree_max(node->right) >= length) {
      node = node->right;
      continue;
    }
    // Climb: test each parent, and descend into the first right subtree
    // that is large enough and starts at or after vstart.
    for (;;) {
      struct rb_tree_node *from = node;
      node = rb_parent(node);
      if (!node) return nullptr;
      if (node->right == from) continue;  // that subtree and its parent were tried
      va = va_of(node);
      if (fits_in(va, size, align, vstart, where)) return va;
      if (subtree_max(node->right) >= length && vstart <= va->va_start) {
        node = node->right;
        break;
      }
    }
  }
  return nullptr;
}

// Cuts [start, start + size) out of the free range va.
int free_clip(struct vmap_area *va, unsigned long start, unsigned long size) {
  unsigned long end = start + size;
  if (va->va_start == start && va->va_limit == end) {
    free_erase(va);
    va_free(va);
    return 0;
  }
  if (va->va_start == start) {
    va->va_start = end;
  } else if (va->va_limit == end) {
    va->va_limit = start;
  } else {
    struct vmap_area *left = spare_va;
    if (left)
      spare_va = nullptr;
    else
      left = va_alloc(GFP_NOWAIT);
    if (!left) return -ENOMEM;
    left->va_start = va->va_start;
    left->va_limit = start;
    va->va_start = end;
    free_range_resized(va);
    free_insert(left);
    return 0;
  }
  free_range_resized(va);
  return 0;
}

// ---- purging ---------------------------------------------------------------------

void purge_fragmented_blocks();

// Returns every lazily freed range to the free tree after one flush of the
// range that covers them and [start, end).  False when none was pending.
bool purge_lazy_locked(unsigned long start, unsigned long end) {
  struct vmap_area *list;
  {
    spin_guard_irqsave g(&vmap_area_lock);
    list = lazy_purge_list;
    lazy_purge_list = nullptr;
  }
  if (!list) return false;
  for (struct vmap_area *va = list; va; va = va->purge_next) {
    start = min_t(start, va->va_start);
    end = max_t(end, va->va_limit);
  }
  x86_flush_kernel_tlb_range(start, end);
  purges_done++;
  for (struct vmap_area *va = list, *next; va; va = next) {
    next = va->purge_next;
    unsigned long nr = va_size(va) >> 12;
    unsigned long left;
    {
      spin_guard_irqsave g(&vmap_area_lock);
      free_merge_or_add(va);
      lazy_free_pages -= nr;
      left = lazy_free_pages;
    }
    if (left < LAZY_PURGE_RESCHED_PAGES && !irqs_disabled()) _cond_resched();
  }
  return true;
}

void purge_lazy() {
  mutex_lock(&purge_lock);
  purge_fragmented_blocks();
  purge_lazy_locked(ADDRESS_TOP, 0);
  mutex_unlock(&purge_lock);
}

// Takes a busy range out of the busy tree and queues it for the next purge;
// purges at once when enough is pending and nobody purges already.
void free_vmap_area_lazy(struct vmap_area *va) {
  unsigned long pending;
  {
    spin_guard_irqsave g(&vmap_area_lock);
    busy_erase(va);
    lazy_free_pages += va_size(va) >> 12;
    pending = lazy_free_pages;
    va->purge_next = lazy_purge_list;
    lazy_purge_list = va;
  }
  if (pending > LAZY_FREE_THRESHOLD_PAGES && mutex_trylock(&purge_lock)) {
    purge_lazy_locked(ADDRESS_TOP, 0);
    mutex_unlock(&purge_lock);
  }
}

unsigned long call_purge_notifiers() {
  unsigned long freed = 0;
  for (struct notifier_block *nb = purge_notifier_chain; nb; nb = nb->next) {
    int ret = nb->notifier_call(nb, 0, &freed);
    if (ret & NOTIFY_STOP_MASK) break;
  }
  return freed;
}

// ---- reserving address space ---------------------------------------------------

// A busy range of size bytes (a page multiple) at the alignment inside
// [vstart, vend); an error pointer (-16 no room or too early, -12).
struct vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart,
                                  unsigned long vend, gfp_t gfp) {
  if (!vmap_ready) return (struct vmap_area *)ERR_PTR(-EBUSY);
  BUG_ON(in_interrupt());
  BUG_ON(!size || (size & 0xfff) || !align || (align & (align - 1)));
  struct vmap_area *va = va_alloc(gfp);
  if (!va) return (struct vmap_area *)ERR_PTR(-ENOMEM);
  if (!spare_va) spare_va = va_alloc(gfp);  // failure is fine: splits then allocate

  bool purged = false;
  for (;;) {
    {
      spin_guard_irqsave g(&vmap_area_lock);
      unsigned long where;
      struct vmap_area *free = lowest_match(size, align, vstart, &where);
      if (free && where + size <= vend && !free_clip(free, where, size)) {
        va->va_start = where;
        va->va_limit = where + size;
        va->area = nullptr;
        if (busy_insert(va)) return va;
        // An overlap was reported; the range is lost but nothing is corrupted.
        break;
      }
    }
    if (!purged) {
      purge_lazy();
      purged = true;
      continue;
    }
    if (gfpflags_allow_blocking(gfp) && call_purge_notifiers()) {
      purged = false;
      continue;
    }
    break;
  }
  if (!(gfp & __GFP_NOWARN) && __printk_ratelimit(__func__))
    pr_warn("vmap allocation for size %lu failed: use vmalloc=<size> to increase size\n", size);
  va_free(va);
  return (struct vmap_area *)ERR_PTR(-EBUSY);
}

struct kernel_vm_area *reserve_area(unsigned long size, unsigned long align, unsigned long flags,
                                    unsigned long start, unsigned long end, gfp_t gfp,
                                    const void *caller) {
  BUG_ON(in_interrupt());
  size = ALIGN_UP(size, 4096UL);
  if (!size) return nullptr;
  if (flags & KVA_IOREMAP) {
    int order = get_count_order((unsigned int)(size >> 12));
    align = 4096UL << clamp(order, 0, 10);
  }
  struct kernel_vm_area *area = (struct kernel_vm_area *)kzalloc(sizeof(*area), gfp & GFP_RECLAIM_MASK);
  if (!area) return nullptr;
  if (!(flags & KVA_NO_GUARD)) size += 4096;
  struct vmap_area *va = size ? alloc_vmap_area(size, align, start, end, gfp) : nullptr;
  if (IS_ERR_OR_NULL(va)) {
    kfree(area);
    return nullptr;
  }
  area->addr = va->va_start;
  area->size = size;
  area->flags = flags;
  area->caller = caller;
  va->area = area;
  return area;
}

struct kernel_vm_area *find_area_at(unsigned long addr) {
  spin_guard_irqsave g(&vmap_area_lock);
  struct vmap_area *va = busy_find(addr);
  return (va && va->area && va->va_start == addr) ? va->area : nullptr;
}

// ---- freeing -------------------------------------------------------------------

void flush_aliases(unsigned long start, unsigned long end, bool flush);

// Frees an area's pages with the direct-map entries of its low pages made
// invalid meanwhile, so that no alias keeps other permissions.
void reset_perms(struct kernel_vm_area *area, bool pages_go) {
  if (!pages_go) {
    vm_unmap_aliases();
    return;
  }
  unsigned long start = ADDRESS_TOP, end = 0;
  bool any = false;
  for (unsigned int i = 0; i < area->page_count; i++) {
    struct page *p = area->pages[i];
    if (!p || PageHighMem(p)) continue;
    unsigned long a = (unsigned long)lowmem_page_address(p);
    start = min_t(start, a);
    end = max_t(end, a + 4096);
    any = true;
  }
  for (unsigned int i = 0; i < area->page_count; i++)
    if (area->pages[i] && !PageHighMem(area->pages[i])) x86_direct_map_page_invalidate(area->pages[i]);
  flush_aliases(start, end, any);
  for (unsigned int i = 0; i < area->page_count; i++)
    if (area->pages[i] && !PageHighMem(area->pages[i])) x86_direct_map_page_restore(area->pages[i]);
}

void free_page_array(struct page **pages) {
  if (is_vmalloc_addr(pages))
    vfree(pages);
  else
    kfree(pages);
}

void release_area(const void *addr, bool pages_go) {
  if (!addr) return;
  if (WARN(((unsigned long)addr & 0xfff), "Trying to vfree() bad address (%p)\n", addr)) return;
  struct kernel_vm_area *area = vmalloc_area_remove((unsigned long)addr);
  if (unlikely(!area)) {
    WARN(1, KERN_ERR "Trying to vfree() nonexistent vm area (%p)\n", addr);
    return;
  }
  if (area->flags & KVA_FLUSH_RESET_PERMS) reset_perms(area, pages_go);
  if (pages_go && area->pages) {
    for (unsigned int i = 0; i < area->page_count; i++) {
      BUG_ON(!area->pages[i]);
      __free_page(area->pages[i]);
    }
    // Only pages vmalloc allocated are counted; a vmap area that took its
    // caller's pages never added them.
    if (area->flags & KVA_ALLOC) atomic_long_sub((long)area->page_count, &vmalloc_page_total);
    free_page_array(area->pages);
  }
  kfree(area);
}

// Frees from interrupt context wait here for the work item; the link sits
// in the first bytes of the area being freed.
struct deferred_free {
  struct deferred_free *next;
};
struct deferred_free *deferred_list;

void deferred_free_work_fn(struct work_item *) {
  struct deferred_free *list;
  {
    spin_guard_irqsave g(&vmap_area_lock);
    list = deferred_list;
    deferred_list = nullptr;
  }
  while (list) {
    struct deferred_free *next = list->next;
    release_area(list, true);
    list = next;
  }
}

DECLARE_WORK(deferred_free_work, deferred_free_work_fn);

void vfree_deferred(const void *addr) {
  // The link is written into the area: only a mapped vmalloc or vmap area
  // starting at the address may take it.
  struct kernel_vm_area *area = ((unsigned long)addr & 0xfff) ? nullptr : find_area_at((unsigned long)addr);
  if (!area || !(area->flags & (KVA_ALLOC | KVA_MAP)) || (area->flags & KVA_UNINITIALIZED)) {
    WARN(1, KERN_ERR "Trying to vfree() nonexistent vm area (%p)\n", addr);
    return;
  }
  auto *node = (struct deferred_free *)addr;
  bool was_empty;
  {
    spin_guard_irqsave g(&vmap_area_lock);
    was_empty = deferred_list == nullptr;
    node->next = deferred_list;
    deferred_list = node;
  }
  if (was_empty) schedule_work(&deferred_free_work);
}

// ---- vm_map_ram blocks ------------------------------------------------------------

struct ram_map_block {
  struct vmap_area *area;     // the 4 MiB range
  unsigned int fresh_pages;   // never handed out, counted from the end
  unsigned int dirty_pages;   // handed out and freed again
  unsigned int dirty_first;   // freed, not yet flushed: [dirty_first, dirty_limit)
  unsigned int dirty_limit;
  struct list_head free_link; // on the list of blocks with fresh pages
  struct list_head purge_link;
  struct rcu_entry rcu;
};

LIST_HEAD(ram_block_free_list);
DEFINE_XA_ARRAY(block_index);

// Blocks are 4 MiB aligned: count them from the 4 MiB boundary at or below
// the start of the space, so every address of a block gives its index.
inline u32 block_index_of(unsigned long addr) {
  return (u32)((addr - (KVA_SPACE_START & ~(RAM_MAP_BLOCK_SIZE - 1))) >> 22);
}

void ram_block_free(struct ram_map_block *vb) {
  xa_erase(&block_index, block_index_of(vb->area->va_start));
  free_vmap_area_lazy(vb->area);
  kfree_rcu(vb, rcu);
}

unsigned long ram_block_new(unsigned int order) {
  auto *vb = (struct ram_map_block *)kmalloc(sizeof(struct ram_map_block), GFP_KERNEL);
  if (!vb) return 0;
  struct vmap_area *va = alloc_vmap_area(RAM_MAP_BLOCK_SIZE, RAM_MAP_BLOCK_SIZE, KVA_SPACE_START,
                                         KVA_SPACE_END, GFP_KERNEL);
  if (IS_ERR(va)) {
    kfree(vb);
    return 0;
  }
  vb->area = va;
  vb->fresh_pages = RAM_MAP_BLOCK_PAGES - (1u << order);
  vb->dirty_pages = 0;
  vb->dirty_first = RAM_MAP_BLOCK_PAGES;
  vb->dirty_limit = 0;
  INIT_LIST_HEAD(&vb->free_link);
  INIT_LIST_HEAD(&vb->purge_link);
  void *old = xa_store(&block_index, block_index_of(va->va_start), vb, GFP_KERNEL);
  if (xa_is_err(old)) {
    free_vmap_area_lazy(va);
    kfree(vb);
    return 0;
  }
  list_add_tail(&vb->free_link, &ram_block_free_list);
  return va->va_start;
}

unsigned long ram_block_alloc(unsigned int count) {
  unsigned int order = (unsigned int)get_count_order(count);
  struct ram_map_block *vb;
  list_for_each_entry(vb, &ram_block_free_list, free_link) {
    if (vb->fresh_pages < (1u << order)) continue;
    unsigned long addr = vb->area->va_start + (unsigned long)(RAM_MAP_BLOCK_PAGES - vb->fresh_pages) * 4096;
    vb->fresh_pages -= 1u << order;
    if (!vb->fresh_pages) list_del_init(&vb->free_link);
    return addr;
  }
  return ram_block_new(order);
}

void ram_block_release(unsigned long addr, unsigned int count) {
  unsigned int order = (unsigned int)get_count_order(count);
  unsigned int n = 1u << order;
  auto *vb = (struct ram_map_block *)xa_load(&block_index, block_index_of(addr));
  BUG_ON(!vb);
  unsigned int offset = (unsigned int)((addr - vb->area->va_start) >> 12);
  vunmap_range_noflush(addr, addr + (unsigned long)n * 4096);
  vb->dirty_first = min_t(vb->dirty_first, offset);
  vb->dirty_limit = max_t(vb->dirty_limit, offset + n);
  vb->dirty_pages += n;
  if (vb->dirty_pages == RAM_MAP_BLOCK_PAGES) {
    BUG_ON(vb->fresh_pages);
    ram_block_free(vb);
  }
}

// Closes and frees the blocks none of whose pages are handed out.
void purge_fragmented_blocks() {
  LIST_HEAD(purge);
  struct ram_map_block *vb, *n;
  list_for_each_entry_safe(vb, n, &ram_block_free_list, free_link) {
    if (vb->fresh_pages + vb->dirty_pages != RAM_MAP_BLOCK_PAGES || vb->dirty_pages == RAM_MAP_BLOCK_PAGES)
      continue;
    vb->fresh_pages = 0;
    vb->dirty_pages = RAM_MAP_BLOCK_PAGES;
    vb->dirty_first = 0;
    vb->dirty_limit = RAM_MAP_BLOCK_PAGES;
    list_del_init(&vb->free_link);
    list_add_tail(&vb->purge_link, &purge);
  }
  list_for_each_entry_safe(vb, n, &purge, purge_link) {
    list_del(&vb->purge_link);
    ram_block_free(vb);
  }
}

void flush_aliases(unsigned long start, unsigned long end, bool flush) {
  if (!vmap_ready) return;
  u32 index = 0;
  for (void *e = xa_find(&block_index, &index, 0xffffffffu, XA_PRESENT); e;
       e = xa_find_after(&block_index, &index, 0xffffffffu, XA_PRESENT)) {
    auto *vb = (struct ram_map_block *)e;
    if (!vb->dirty_pages || vb->dirty_first >= vb->dirty_limit) continue;
    unsigned long base = vb->area->va_start;
    start = min_t(start, base + (unsigned long)vb->dirty_first * 4096);
    end = max_t(end, base + (unsigned long)vb->dirty_limit * 4096);
    flush = true;
  }
  mutex_lock(&purge_lock);
  purge_fragmented_blocks();
  if (!purge_lazy_locked(start, end) && flush) {
    x86_flush_kernel_tlb_range(start, end);
  }
  mutex_unlock(&purge_lock);
}

// ---- page tables -----------------------------------------------------------------

// The kernel page table under a directory entry, created when none: null
// when it cannot be created or the entry maps a large page.
pte_t *kernel_table_for(unsigned long addr, bool *created) {
  pgd_t *pgd = &swapper_pg_dir[pgd_index(addr)];
  if (!*pgd) {
    unsigned long pt = get_zeroed_page(GFP_KERNEL);
    if (!pt) return nullptr;
    WRITE_ONCE(*pgd, (pgd_t)__pa(pt) | _KERNPG_TABLE);
    *created = true;
  }
  if (WARN_ON((*pgd & _PAGE_PSE) || !(*pgd & _PAGE_PRESENT))) return nullptr;
  return pde_table(*pgd);
}

} // namespace

// The busy areas in address order, named in the crash-dump information.
const struct list_head *vmap_area_list_head(void) { return &vmap_area_list; }

// ---- page-table operations ---------------------------------------------------------

// Reports and clears a directory entry that does not name a page table.
void bad_dir_entry_clear(pgd_t *pgd) {
  pr_err("%s:%d: bad pgd %08lx\n", "mm/pgtable-generic", 50, (unsigned long)*pgd);
  WRITE_ONCE(*pgd, 0u);
}

int vmap_pages_range(unsigned long start, unsigned long end, pgprot_t prot, struct page **pages) {
  bool created = false;
  int err = 0;
  unsigned int i = 0;
  prot = x86_supported_prot(prot);
  for (unsigned long a = start; a < end && !err;) {
    unsigned long next = pgd_range_end(a, end);
    pte_t *table = kernel_table_for(a, &created);
    if (!table) {
      err = -ENOMEM;
      break;
    }
    for (; a < next; a += 4096, i++) {
      pte_t *pte = &table[pte_index(a)];
      struct page *page = pages[i];
      if (WARN_ON(*pte) || WARN_ON(!page)) {
        err = -ENOMEM;
        break;
      }
      WRITE_ONCE(*pte, (pte_t)(page_to_pfn(page) << 12) | prot);
    }
  }
  if (created) x86_sync_kernel_pgd_range(start);
  return err;
}

void vunmap_range_noflush(unsigned long start, unsigned long end) {
  bool cleared_bad = false;
  for (unsigned long a = start; a < end;) {
    unsigned long next = pgd_range_end(a, end);
    pgd_t *pgd = &swapper_pg_dir[pgd_index(a)];
    if (!*pgd) {
      a = next;
      continue;
    }
    if ((*pgd & _PAGE_PSE) || !pde_names_table(*pgd)) {
      bad_dir_entry_clear(pgd);
      cleared_bad = true;
      a = next;
      continue;
    }
    pte_t *table = pde_table(*pgd);
    for (; a < next; a += 4096) {
      pte_t old = __atomic_exchange_n(&table[pte_index(a)], 0u, __ATOMIC_RELAXED);
      WARN_ON(old && !pte_present(old));
    }
  }
  if (cleared_bad) x86_sync_kernel_pgd_range(start);
}

int kernel_range_map_phys(unsigned long start, unsigned long end, u64 phys, pgprot_t prot) {
  BUG_ON(start >= end);
  bool created = false;
  int err = 0;
  prot = x86_supported_prot(prot);
  phys &= ~0xfffULL;
  for (unsigned long a = start; a < end;) {
    unsigned long next = pgd_range_end(a, end);
    pte_t *table = kernel_table_for(a, &created);
    if (!table) {
      err = -ENOMEM;
      break;
    }
    for (; a < next; a += 4096, phys += 4096) {
      pte_t *pte = &table[pte_index(a)];
      BUG_ON(*pte);
      WRITE_ONCE(*pte, ((pte_t)phys & PTE_FRAME_MASK) | prot);
    }
  }
  if (created) x86_sync_kernel_pgd_range(start);
  return err;
}

struct page *vmalloc_to_page(const void *addr) {
  unsigned long a = (unsigned long)addr;
  pgd_t pgd = swapper_pg_dir[pgd_index(a)];
  if (!pgd) return nullptr;
  if (WARN_ON_ONCE((pgd & _PAGE_PSE) || !(pgd & _PAGE_PRESENT))) return nullptr;
  pte_t pte = pde_table(pgd)[pte_index(a)];
  if (!(pte & _PAGE_PRESENT)) return nullptr;
  unsigned long pfn = pte >> 12;
  return pfn_valid(pfn) ? pfn_to_page(pfn) : nullptr;
}

unsigned long vmalloc_to_pfn(const void *addr) {
  struct page *p = vmalloc_to_page(addr);
  return p ? page_to_pfn(p) : 0;
}

// ---- areas ------------------------------------------------------------------

bool is_vmalloc_addr(const void *x) {
  unsigned long a = (unsigned long)x;
  return vmalloc_area_known && a >= KVA_SPACE_START && a < KVA_SPACE_END;
}

struct kernel_vm_area *vmalloc_range_reserve(unsigned long size, unsigned long area_flags,
                                             const void *caller) {
  return reserve_area(size, 1, area_flags, KVA_SPACE_START, KVA_SPACE_END, GFP_KERNEL, caller);
}

bool vmalloc_deferred_free_pending(void) { return work_pending(&deferred_free_work); }

struct kernel_vm_area *vmalloc_area_find(unsigned long addr) {
  spin_guard_irqsave g(&vmap_area_lock);
  struct vmap_area *va = busy_find(addr);
  return va ? va->area : nullptr;
}

struct kernel_vm_area *vmalloc_area_remove(unsigned long addr) {
  struct vmap_area *va;
  {
    spin_guard_irqsave g(&vmap_area_lock);
    va = busy_find(addr);
    if (!va || !va->area || va->va_start != addr) return nullptr;
  }
  struct kernel_vm_area *area = va->area;
  vunmap_range_noflush(va->va_start, va->va_limit);
  free_vmap_area_lazy(va);
  return area;
}

void free_vm_area(struct kernel_vm_area *area) {
  if (!area) return;
  struct kernel_vm_area *r = vmalloc_area_remove(area->addr);
  WARN_ON(r != area);
  kfree(area);
}

void vm_area_add_early(struct kernel_vm_area *area) {
  BUG_ON(vmap_ready);
  struct kernel_vm_area **p, *tmp;
  for (p = &vmlist; (tmp = *p); p = &tmp->next) {
    if (tmp->addr >= area->addr) {
      BUG_ON(tmp->addr < area->addr + area->size);
      break;
    }
    BUG_ON(tmp->addr + tmp->size > area->addr);
  }
  area->next = *p;
  *p = area;
}

// Takes the lowest gap at the alignment above the start of the space that
// no area placed so far (by either call) covers.
void vm_area_register_early(struct kernel_vm_area *area, unsigned long align) {
  BUG_ON(vmap_ready);
  unsigned long addr = ALIGN_UP(KVA_SPACE_START, align);
  for (struct kernel_vm_area *tmp = vmlist; tmp; tmp = tmp->next) {
    if (tmp->addr + tmp->size <= addr) continue;
    if (tmp->addr >= addr && tmp->addr - addr >= area->size) break;
    addr = ALIGN_UP(tmp->addr + tmp->size, align);
  }
  BUG_ON(addr < KVA_SPACE_START || addr > KVA_SPACE_END || KVA_SPACE_END - addr < area->size);
  area->addr = addr;
  vm_area_add_early(area);
}

// ---- allocation -------------------------------------------------------------

static void *fill_area(struct kernel_vm_area *area, gfp_t gfp, pgprot_t prot, int node) {
  unsigned long nr_pages = vm_area_size(area) >> 12;
  unsigned long array_size = nr_pages * sizeof(struct page *);
  gfp_t nested = (gfp & GFP_RECLAIM_MASK) | __GFP_ZERO;
  gfp_t page_gfp = gfp | __GFP_NOWARN;
  if (!(gfp & (GFP_DMA | GFP_DMA32))) page_gfp |= __GFP_HIGHMEM;
  struct page **pages;
  if (array_size > 4096)
    pages = (struct page **)vmalloc_in_range(array_size, 1, KVA_SPACE_START, KVA_SPACE_END, nested,
                                             PAGE_KERNEL & __default_kernel_pte_mask, 0, node, area->caller);
  else
    pages = (struct page **)kmalloc(array_size, nested);
  if (!pages) {
    free_vm_area(area);
    return nullptr;
  }
  area->pages = pages;
  area->page_count = 0;
  for (unsigned long i = 0; i < nr_pages; i++) {
    struct page *page = alloc_page(page_gfp);
    if (unlikely(!page)) break;
    pages[i] = page;
    area->page_count++;
    if (gfpflags_allow_blocking(gfp)) _cond_resched();
  }
  atomic_long_add((long)area->page_count, &vmalloc_page_total);
  if (area->page_count < nr_pages ||
      vmap_pages_range(area->addr, area->addr + (nr_pages << 12), prot, pages) < 0) {
    warn_alloc(gfp, nullptr, "vmalloc: allocation failure, allocated %ld of %ld bytes",
               (long)area->page_count << 12, (long)area->size);
    release_area((void *)area->addr, true);
    return nullptr;
  }
  return (void *)area->addr;
}

void *vmalloc_in_range(unsigned long size, unsigned long align, unsigned long start, unsigned long end,
                       gfp_t gfp, pgprot_t prot, unsigned long area_flags, int node, const void *caller) {
  unsigned long real_size = size;
  size = ALIGN_UP(size, 4096UL);
  struct kernel_vm_area *area = nullptr;
  if (size && (size >> 12) <= totalram_pages())
    area = reserve_area(size, align, KVA_ALLOC | KVA_UNINITIALIZED | area_flags, start, end, gfp, caller);
  if (!area) {
    warn_alloc(gfp, nullptr, "vmalloc: allocation failure: %lu bytes", real_size);
    return nullptr;
  }
  void *addr = fill_area(area, gfp, prot, node);
  if (!addr) return nullptr;
  area->flags &= ~(unsigned long)KVA_UNINITIALIZED;
  return addr;
}

static inline void *vmalloc_simple(unsigned long size, unsigned long align, gfp_t gfp,
                                   unsigned long area_flags, const void *caller) {
  return vmalloc_in_range(size, align, KVA_SPACE_START, KVA_SPACE_END, gfp,
                          PAGE_KERNEL & __default_kernel_pte_mask, area_flags, NUMA_NO_NODE, caller);
}

#define CALLER __builtin_return_address(0)

extern "C" void *vmalloc(unsigned long size) { return vmalloc_simple(size, 1, GFP_KERNEL, 0, CALLER); }
extern "C" void *vzalloc(unsigned long size) {
  return vmalloc_simple(size, 1, GFP_KERNEL | __GFP_ZERO, 0, CALLER);
}
void *vmalloc_node(unsigned long size, int) { return vmalloc_simple(size, 1, GFP_KERNEL, 0, CALLER); }
void *vzalloc_node(unsigned long size, int) {
  return vmalloc_simple(size, 1, GFP_KERNEL | __GFP_ZERO, 0, CALLER);
}
void *__vmalloc(unsigned long size, gfp_t flags) { return vmalloc_simple(size, 1, flags, 0, CALLER); }
void *vmalloc_user(unsigned long size) {
  return vmalloc_simple(size, 4096, GFP_KERNEL | __GFP_ZERO, KVA_USERMAP, CALLER);
}
void *vmalloc_32(unsigned long size) { return vmalloc_simple(size, 1, GFP_KERNEL | GFP_DMA32, 0, CALLER); }
void *vmalloc_32_user(unsigned long size) {
  return vmalloc_simple(size, 4096, GFP_KERNEL | __GFP_ZERO | GFP_DMA32, KVA_USERMAP, CALLER);
}

// ---- freeing ------------------------------------------------------------------

extern "C" void vfree(const void *addr) {
  BUG_ON(in_nmi_context());
  if (!addr) return;
  if (in_interrupt()) {
    vfree_deferred(addr);
    return;
  }
  release_area(addr, true);
}

void vunmap(const void *addr) {
  BUG_ON(in_interrupt());
  if (addr) release_area(addr, false);
}

void *vmap(struct page **pages, unsigned int count, unsigned long area_flags, pgprot_t prot) {
  if (count > totalram_pages()) return nullptr;
  struct kernel_vm_area *area = reserve_area((unsigned long)count << 12, 1, area_flags | KVA_MAP,
                                             KVA_SPACE_START, KVA_SPACE_END, GFP_KERNEL, CALLER);
  if (!area) return nullptr;
  unsigned long addr = area->addr;
  if (vmap_pages_range(addr, addr + ((unsigned long)count << 12), prot, pages) < 0) {
    vunmap((void *)addr);
    return nullptr;
  }
  if (area_flags & KVA_MAP_PUT_PAGES) {
    area->pages = pages;
    area->page_count = count;
  }
  return (void *)addr;
}

// ---- vm_map_ram --------------------------------------------------------------

void *vm_map_ram(struct page **pages, unsigned int count, int) {
  unsigned long addr;
  if (count > RAM_MAP_MAX_PAGES) {
    struct vmap_area *va = alloc_vmap_area((unsigned long)count << 12, 4096, KVA_SPACE_START,
                                           KVA_SPACE_END, GFP_KERNEL);
    if (IS_ERR(va)) return nullptr;
    addr = va->va_start;
  } else {
    if (WARN_ON(!count)) return nullptr;
    addr = ram_block_alloc(count);
    if (!addr) return nullptr;
  }
  if (vmap_pages_range(addr, addr + ((unsigned long)count << 12), PAGE_KERNEL & __default_kernel_pte_mask,
                       pages) < 0) {
    vm_unmap_ram((void *)addr, count);
    return nullptr;
  }
  return (void *)addr;
}

void vm_unmap_ram(const void *mem, unsigned int count) {
  unsigned long addr = (unsigned long)mem;
  BUG_ON(!addr);
  BUG_ON(addr < KVA_SPACE_START || addr >= KVA_SPACE_END);
  BUG_ON(addr & 0xfff);
  if (count <= RAM_MAP_MAX_PAGES) {
    ram_block_release(addr, count);
    return;
  }
  struct vmap_area *va;
  {
    spin_guard_irqsave g(&vmap_area_lock);
    va = busy_find(addr);
  }
  BUG_ON(!va);
  vunmap_range_noflush(va->va_start, va->va_limit);
  free_vmap_area_lazy(va);
}

void vm_unmap_aliases(void) { flush_aliases(ADDRESS_TOP, 0, false); }

// ---- mapping into user areas ----------------------------------------------------

int remap_vmalloc_range_partial(struct vm_area_struct *vma, unsigned long uaddr, void *kaddr,
                                unsigned long pgoff, unsigned long size) {
  if (pgoff > (ADDRESS_TOP >> 12)) return -EINVAL;
  unsigned long off = pgoff << 12;
  unsigned long rounded = ALIGN_UP(size, 4096UL);
  if (rounded < size) return -EINVAL;
  size = rounded;
  unsigned long k = (unsigned long)kaddr;
  if ((uaddr & 0xfff) || (k & 0xfff)) return -EINVAL;
  struct kernel_vm_area *area = find_area_at(k);
  if (!area) return -EINVAL;
  if (!(area->flags & (KVA_USERMAP | KVA_DMA_COHERENT))) return -EINVAL;
  if (off + size < off || off + size > vm_area_size(area)) return -EINVAL;
  k += off;
  while (size) {
    int ret = vm_insert_page(vma, uaddr, vmalloc_to_page((void *)k));
    if (ret) return ret;
    uaddr += 4096;
    k += 4096;
    size -= 4096;
  }
  vma->flags |= VM_DONTEXPAND | VM_DONTDUMP;
  return 0;
}

int remap_vmalloc_range(struct vm_area_struct *vma, void *addr, unsigned long pgoff) {
  return remap_vmalloc_range_partial(vma, vma->start, addr, pgoff, vma->end - vma->start);
}

// ---- reading for the memory image -------------------------------------------------

static void read_mapped(char *buf, unsigned long addr, unsigned long count) {
  while (count) {
    unsigned long offset = addr & 0xfff;
    unsigned long n = min_t(4096 - offset, count);
    struct page *p = vmalloc_to_page((void *)addr);
    if (p) {
      char *map = (char *)kmap_atomic(p);
      memcpy(buf, map + offset, n);
      kunmap_atomic(map);
    } else {
      memset(buf, 0, n);
    }
    buf += n;
    addr += n;
    count -= n;
  }
}

long vread(char *buf, char *addr, unsigned long count) {
  unsigned long a = (unsigned long)addr;
  unsigned long requested = count;
  char *out = buf;
  if (a + count < a) count = 0UL - a;  // clip at the top of the address space
  struct vmap_area *va;
  list_for_each_entry(va, &vmap_area_list, list) {
    if (!count) break;
    struct kernel_vm_area *vm = va->area;
    if (!vm) continue;
    unsigned long vaddr = vm->addr, vend = vaddr + vm_area_size(vm);
    if (a >= vend) continue;
    if (a < vaddr) {
      unsigned long gap = min_t(vaddr - a, count);
      memset(out, 0, gap);
      out += gap;
      a += gap;
      count -= gap;
      if (!count) break;
    }
    unsigned long n = min_t(vend - a, count);
    if (vm->flags & KVA_IOREMAP)
      memset(out, 0, n);
    else
      read_mapped(out, a, n);
    out += n;
    a += n;
    count -= n;
  }
  if (out == buf) return 0;
  if ((unsigned long)(out - buf) < requested) memset(out, 0, requested - (unsigned long)(out - buf));
  return (long)requested;
}

// ---- notifiers, counters -------------------------------------------------------

int register_vmap_purge_notifier(struct notifier_block *nb) {
  struct notifier_block **p = &purge_notifier_chain;
  while (*p && (*p)->priority >= nb->priority) p = &(*p)->next;
  nb->next = *p;
  *p = nb;
  return 0;
}

int unregister_vmap_purge_notifier(struct notifier_block *nb) {
  for (struct notifier_block **p = &purge_notifier_chain; *p; p = &(*p)->next) {
    if (*p == nb) {
      *p = nb->next;
      return 0;
    }
  }
  return -ENOENT;
}

unsigned long vmalloc_nr_pages(void) { return (unsigned long)atomic_long_read(&vmalloc_page_total); }

// ---- the vmalloc list ---------------------------------------------------------

namespace {

struct text_sink {
  char *buf;
  size_t size;
  size_t len;
};

__printf(2, 3) void emit(struct text_sink *s, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char dummy[1];
  int n = s->len < s->size ? vsnprintf(s->buf + s->len, s->size - s->len, fmt, ap)
                           : vsnprintf(dummy, 0, fmt, ap);
  va_end(ap);
  if (n > 0) s->len += (size_t)n;
}

struct flag_word {
  unsigned long bit;
  const char *word;
};
constexpr flag_word flag_words[] = {
    {KVA_IOREMAP, " ioremap"}, {KVA_ALLOC, " vmalloc"},       {KVA_MAP, " vmap"},
    {KVA_USERMAP, " user"},    {KVA_DMA_COHERENT, " dma-coherent"},
};

} // namespace

size_t vmallocinfo_show(char *buf, size_t size) {
  struct text_sink s = {buf, size, 0};
  if (size) buf[0] = 0;
  mutex_lock(&purge_lock);
  struct vmap_area *va;
  list_for_each_entry(va, &vmap_area_list, list) {
    if (!va->area) {
      emit(&s, "0x%pK-0x%pK %7ld vm_map_ram\n", (void *)va->va_start, (void *)va->va_limit,
           (long)va_size(va));
      continue;
    }
    struct kernel_vm_area *v = va->area;
    emit(&s, "0x%pK-0x%pK %7ld", (void *)v->addr, (void *)(v->addr + v->size), (long)v->size);
    if (v->caller) emit(&s, " %pS", v->caller);
    if (v->page_count) emit(&s, " pages=%d", (int)v->page_count);
    if (v->phys) emit(&s, " phys=%pa", &v->phys);
    for (const auto &f : flag_words)
      if (v->flags & f.bit) emit(&s, "%s", f.word);
    if (is_vmalloc_addr(v->pages)) emit(&s, " vpages");
    emit(&s, "\n");
  }
  for (struct vmap_area *p = lazy_purge_list; p; p = p->purge_next)
    emit(&s, "0x%pK-0x%pK %7ld unpurged vm_area\n", (void *)p->va_start, (void *)p->va_limit,
         (long)va_size(p));
  mutex_unlock(&purge_lock);
  return s.len;
}

// ---- start-up -------------------------------------------------------------------

void __init vmalloc_setup(void) {
  vmap_area_cache = kmem_cache_create("vmap_area", sizeof(struct vmap_area), 0, SLAB_PANIC, nullptr);
  for (struct kernel_vm_area *tmp = vmlist; tmp; tmp = tmp->next) {
    struct vmap_area *va = va_alloc(GFP_NOWAIT);
    if (WARN_ON_ONCE(!va)) continue;
    va->va_start = tmp->addr;
    va->va_limit = tmp->addr + tmp->size;
    va->area = tmp;
    busy_insert(va);
  }
  // Every gap between the early areas, from address 1 to the top, is free.
  unsigned long start = 1;
  struct vmap_area *busy;
  list_for_each_entry(busy, &vmap_area_list, list) {
    if (busy->va_start > start) {
      struct vmap_area *f = va_alloc(GFP_NOWAIT);
      if (WARN_ON_ONCE(!f)) break;
      f->va_start = start;
      f->va_limit = busy->va_start;
      free_insert(f);
    }
    start = busy->va_limit;
  }
  if (start < ADDRESS_TOP) {
    struct vmap_area *f = va_alloc(GFP_NOWAIT);
    if (!WARN_ON_ONCE(!f)) {
      f->va_start = start;
      f->va_limit = ADDRESS_TOP;
      free_insert(f);
    }
  }
  vmap_ready = true;
}

// ---- checks ----------------------------------------------------------------------

unsigned long vmap_lazy_pages(void) { return lazy_free_pages; }
unsigned long vmap_purge_count(void) { return purges_done; }

int vmap_trees_check(void) {
  spin_guard_irqsave g(&vmap_area_lock);
  int faults = 0;
  unsigned long nodes = 0, entries = 0;
  for (struct rb_tree_node *n = rb_first_postorder(&free_root); n; n = rb_next_postorder(n)) {
    nodes++;
    if (va_of(n)->subtree_max_free != compute_subtree_max(va_of(n))) faults++;
  }
  unsigned long last = 0;
  struct vmap_area *va;
  list_for_each_entry(va, &free_vmap_area_list, list) {
    entries++;
    // Free ranges never touch: neighbours are merged.
    if (va->va_start >= va->va_limit || (entries > 1 && va->va_start <= last)) faults++;
    last = va->va_limit;
  }
  if (nodes != entries) faults++;
  nodes = entries = 0;
  last = 0;
  for (struct rb_tree_node *n = rb_first(&busy_root); n; n = rb_next(n)) nodes++;
  list_for_each_entry(va, &vmap_area_list, list) {
    entries++;
    if (va->va_start >= va->va_limit || va->va_start < last) faults++;
    last = va->va_limit;
  }
  if (nodes != entries) faults++;
  // No busy range lies in a free one.
  struct vmap_area *f = list_first_entry_or_null(&free_vmap_area_list, struct vmap_area, list);
  list_for_each_entry(va, &vmap_area_list, list) {
    while (f && f->va_limit <= va->va_start)
      f = list_is_last(&f->list, &free_vmap_area_list) ? nullptr : list_next_entry(f, list);
    if (f && f->va_start < va->va_limit) faults++;
  }
  return faults;
}

unsigned long vmap_free_bytes(unsigned long *largest) {
  spin_guard_irqsave g(&vmap_area_lock);
  unsigned long total = 0, big = 0;
  struct vmap_area *va;
  list_for_each_entry(va, &free_vmap_area_list, list) {
    unsigned long s = max_t(va->va_start, (unsigned long)KVA_SPACE_START);
    unsigned long e = min_t(va->va_limit, (unsigned long)KVA_SPACE_END);
    if (s >= e) continue;
    total += e - s;
    big = max_t(big, e - s);
  }
  if (largest) *largest = big;
  return total;
}

bool vm_map_ram_block_counts(const void *addr, unsigned int *fresh, unsigned int *dirty) {
  unsigned long a = (unsigned long)addr;
  if (!is_vmalloc_addr(addr)) return false;
  auto *vb = (struct ram_map_block *)xa_load(&block_index, block_index_of(a));
  if (!vb) return false;
  *fresh = vb->fresh_pages;
  *dirty = vb->dirty_pages;
  return true;
}
