// Reverse mapping: from a page to the page-table entries that map it.
//
// File pages are found through their file's interval tree of areas.  An
// anonymous page points to an anon_vma: a member of a lineage of anon_vmas
// that fork builds, all locked through the lineage's root.  Each anon_vma
// keeps an interval tree of anon_vma_chain links, one per area that may
// map pages of it; each area keeps the list of its own links.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/list.h"
#include "nolvo/mm.h"
#include "nolvo/rbtree.h"
#include "nolvo/rwsem.h"
#include "nolvo/x86/pgtable.h"

struct mem_cgroup;

struct anon_vma {
  struct anon_vma *root_anon;      // the lineage's root; a root points to itself
  struct rwsem rwsem;       // "&anon_vma->rwsem"; only the root's is used
  atomic_t ref_count;              // 1 at creation; each non-root member holds one on its root
  unsigned int child_count;        // anon_vmas whose parent this is, + 1 for a root's self link
  unsigned int active_area_count;  // areas whose anon_root this is
  struct anon_vma *parent_anon;    // the anon_vma this one was forked from (itself for a root)
  struct rb_tree_root_cached chain_tree;
};

struct anon_vma_chain {
  struct vm_area_struct *area;
  struct anon_vma *owner_anon;
  struct list_head area_link;      // in the area's anon_chains, newest first
  struct rb_tree_node tree_node;   // in owner_anon's chain_tree
  unsigned long tree_last;
};

// Creates the "anon_vma" and "anon_vma_chain" caches (start-up; failure is fatal).
void anon_vma_setup(void);

static inline void anon_vma_lock_write(struct anon_vma *anon) { down_write(&anon->root_anon->rwsem); }
static inline void anon_vma_unlock_write(struct anon_vma *anon) { up_write(&anon->root_anon->rwsem); }
static inline void anon_vma_lock_read(struct anon_vma *anon) { down_read(&anon->root_anon->rwsem); }
static inline void anon_vma_unlock_read(struct anon_vma *anon) { up_read(&anon->root_anon->rwsem); }

// Gives an area an anon_vma (a neighbour's when possible) and a link: 0 or -ENOMEM.
int anon_root_prepare(struct vm_area_struct *area);
// Links dst to every anon_vma of src: 0 or -ENOMEM.
int anon_chains_clone(struct vm_area_struct *dst, struct vm_area_struct *src);
// The clone plus a new anon_vma for the child's own copied pages: 0 or -ENOMEM.
int anon_chains_fork(struct vm_area_struct *child, struct vm_area_struct *parent);
// Removes all links of an area, freeing anon_vmas that become empty.
void anon_chains_unlink(struct vm_area_struct *area);
// Frees an anon_vma whose count reached 0 and drops its reference on the root.
void anon_vma_free_last(struct anon_vma *anon);
static inline void anon_vma_get(struct anon_vma *anon) { atomic_inc(&anon->ref_count); }
static inline void anon_vma_put(struct anon_vma *anon) {
  if (atomic_dec_and_test(&anon->ref_count)) anon_vma_free_last(anon);
}

// Take an area's links out of their anon_vmas' trees before its bounds or
// page offset change, and put them back after (the root locked for writing).
void anon_chains_tree_take_out(struct vm_area_struct *area);
void anon_chains_tree_put_back(struct vm_area_struct *area);

// The chain-link interval trees of anon_vmas.
void chain_tree_insert(struct anon_vma_chain *link, struct rb_tree_root_cached *tree);
void chain_tree_remove(struct anon_vma_chain *link, struct rb_tree_root_cached *tree);
struct anon_vma_chain *chain_tree_first(struct rb_tree_root_cached *tree, unsigned long first,
                                        unsigned long last);
struct anon_vma_chain *chain_tree_next(struct anon_vma_chain *link, unsigned long first, unsigned long last);
#define chain_tree_foreach(link, tree, first, last)                          \
  for (link = chain_tree_first(tree, first, last); link; link = chain_tree_next(link, first, last))

// A page's anon_vma with a reference / with its root locked for reading, or null.
struct anon_vma *page_anon_vma_get(struct page *page);
struct anon_vma *page_anon_vma_lock_read(struct page *page);

// Counting mappings of a page.
#define RMAP_EXCLUSIVE 0x1
void page_add_anon_map(struct page *page, struct vm_area_struct *area, unsigned long addr);
void page_add_anon_map_flags(struct page *page, struct vm_area_struct *area, unsigned long addr,
                             unsigned int flags);
void page_add_new_anon_map(struct page *page, struct vm_area_struct *area, unsigned long addr);
void page_add_file_map(struct page *page);
void page_remove_map(struct page *page);

// The page index an area maps at addr.
static inline unsigned long linear_page_index(const struct vm_area_struct *area, unsigned long addr) {
  return area->file_pgoff + ((addr - area->start) >> 12);
}
// The address at which an area maps a page, or -EFAULT.
unsigned long page_address_in_area(struct page *page, struct vm_area_struct *area);

// The walk over all mappings of a page.
struct reverse_walk_control {
  void *cookie;
  bool (*per_area)(struct page *page, struct vm_area_struct *area, unsigned long addr, void *cookie);
  bool (*finished)(struct page *page);
  struct anon_vma *(*anon_locker)(struct page *page);
  bool (*skip_area)(struct vm_area_struct *area, void *cookie);
};
void page_rmap_walk(struct page *page, struct reverse_walk_control *rwc);

// The page-table entries of one area that map a page.
#define PVMW_SYNC 0x1
#define PVMW_MIGRATION 0x2
struct page_mapped_walk {
  struct page *page;
  struct vm_area_struct *area;
  unsigned long address;
  pgd_t *dir_entry;
  pte_t *entry;        // mapped while the walk stands on an entry
  spinlock_t *table_lock;
  unsigned int walk_flags;
};
bool page_mapped_walk_next(struct page_mapped_walk *pvmw);
void page_mapped_walk_done(struct page_mapped_walk *pvmw);

// Mappings that had the accessed bit (cleared on the way); *area_flags gets
// the union of their areas' flags.
int page_reference_count_walk(struct page *page, int is_locked, struct mem_cgroup *memcg,
                              unsigned long *area_flags);
// Write-protects and cleans the page's entries in shared mappings: the number cleaned.
int page_mkclean(struct page *page);

// Flags of page_unmap_all_mappings.
#define UNMAP_MIGRATION 0x1
#define UNMAP_MUNLOCK 0x2
#define UNMAP_IGNORE_MLOCK 0x8
#define UNMAP_BATCH_FLUSH 0x40
// True when no mapping of the page is left.
bool page_unmap_all_mappings(struct page *page, unsigned int flags);
void page_munlock_walk(struct page *page);

// Deferred unmap flushes (never pending on one processor).
void unmap_batch_flush(void);
void unmap_batch_flush_dirty(void);
void mm_batched_flush_pending(struct mm_struct *mm);
// Clears an entry, flushing its TLB entry when it was accessible; the old entry.
pte_t pte_clear_and_flush(struct vm_area_struct *area, unsigned long addr, pte_t *entry);

// Address spaces that hold swap entries, and joining / leaving the list.
extern struct list_head swap_mm_list;
void mm_swap_list_add(struct mm_struct *mm);
void mm_swap_list_remove(struct mm_struct *mm);
