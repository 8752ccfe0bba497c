// Reverse mapping: the anon_vma lineages and their chain links through
// area creation, splitting, merging and fork; the map counts of pages; the
// walk over all mappings of a page and the walks built on it (reference
// counting, cleaning, unmapping, unlocking).
//
// Lock order: mmap_lock, a file mapping's i_mmap_rwsem, the anon_vma
// root's rwsem, then the page-table lock (empty on this build).
#include "nolvo/rmap.h"

#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/highmem.h"
#include "nolvo/kernel.h"
#include "nolvo/lru.h"
#include "nolvo/memcontrol.h"
#include "nolvo/mm_util.h"
#include "nolvo/pagemap.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/swapops.h"
#include "nolvo/x86/tlbflush.h"
#include "../../startup/boot_services.h"

// A chain link ties one area to one anon_vma: it sits in the area's anon_chains list and in the
// anon_vma's chain_tree. A page names an anon_vma, and the tree leads from there to the areas that
// may map it.
static struct kmem_cache *anon_vma_cachep;
static struct kmem_cache *anon_vma_chain_cachep;

LIST_HEAD(swap_mm_list);
static DEFINE_SPINLOCK(swap_mm_list_lock);

void mm_swap_list_add(struct mm_struct *mm) {
  // The unlocked test spares the lock for an mm already listed. It is repeated under the lock
  // because two callers may both pass here, and a second list_add would corrupt the list.
  if (!list_empty(&mm->swap_list_link)) return;
  spin_lock(&swap_mm_list_lock);
  if (list_empty(&mm->swap_list_link)) list_add(&mm->swap_list_link, &swap_mm_list);
  spin_unlock(&swap_mm_list_lock);
}

void mm_swap_list_remove(struct mm_struct *mm) {
  if (list_empty(&mm->swap_list_link)) return;
  spin_lock(&swap_mm_list_lock);
  // The link is left empty rather than dangling, so the list_empty tests stay valid and the mm can
  // be added again.
  list_del_init(&mm->swap_list_link);
  spin_unlock(&swap_mm_list_lock);
}

// ---- the records ----------------------------------------------------------------------

// Objects are type-stable: a lock-free reader may look at a freed and
// reused anon_vma, so the lock and the empty tree survive every reuse.
static void anon_vma_ctor(void *data) {
  struct anon_vma *anon = (struct anon_vma *)data;
  init_rwsem(&anon->rwsem);
  atomic_set(&anon->ref_count, 0);
  anon->chain_tree = RB_ROOT_CACHED;
}

void __init anon_vma_setup(void) {
  anon_vma_cachep = kmem_cache_create("anon_vma", sizeof(struct anon_vma), 0,
                                      SLAB_TYPESAFE_BY_RCU | SLAB_PANIC | SLAB_ACCOUNT, anon_vma_ctor);
  anon_vma_chain_cachep =
      kmem_cache_create("anon_vma_chain", sizeof(struct anon_vma_chain), 0, SLAB_PANIC | SLAB_ACCOUNT, nullptr);
  if (!anon_vma_cachep || !anon_vma_chain_cachep) panic("cannot create the anon_vma caches");
}

static struct anon_vma *anon_vma_alloc(void) {
  struct anon_vma *anon = (struct anon_vma *)kmem_cache_alloc(anon_vma_cachep, GFP_KERNEL);
  if (!anon) return nullptr;
  // The lock and the tree are not touched here: they come from anon_vma_ctor and from the previous
  // use, which must leave the lock free and the tree empty.
  atomic_set(&anon->ref_count, 1);
  anon->child_count = 0;
  anon->active_area_count = 0;
  // A new anon_vma is its own parent and root; anon_chains_fork overwrites both for a child.
  anon->parent_anon = anon;
  anon->root_anon = anon;
  return anon;
}

static void anon_vma_free(struct anon_vma *anon) {
  // With the count at zero, anon_vma_pin can no longer take a reference, so only walkers already
  // at the lock remain to be waited for.
  WARN_ON_ONCE(atomic_read(&anon->ref_count));
  // A walker that found this anon_vma through a page may still hold the
  // root's lock: let it leave first.
  if (rwsem_is_locked(&anon->root_anon->rwsem)) {
    anon_vma_lock_write(anon);
    anon_vma_unlock_write(anon);
  }
  kmem_cache_free(anon_vma_cachep, anon);
}

void anon_vma_free_last(struct anon_vma *anon) {
  // The root is read first because the object may be reused once freed. Each non-root anon_vma
  // holds one reference on its root, taken in anon_chains_fork and given back here, which may free
  // the root too.
  struct anon_vma *root = anon->root_anon;
  anon_vma_free(anon);
  if (root != anon && atomic_dec_and_test(&root->ref_count)) anon_vma_free(root);
}

static inline struct anon_vma_chain *chain_alloc(gfp_t gfp) {
  return (struct anon_vma_chain *)kmem_cache_alloc(anon_vma_chain_cachep, gfp);
}
static inline void chain_free(struct anon_vma_chain *link) { kmem_cache_free(anon_vma_chain_cachep, link); }

// The caller holds the root's lock for write, since the tree changes. Adding at the head keeps the
// area's list newest first, an order that anon_chains_clone and anon_chains_unlink rely on.
static void chain_link(struct vm_area_struct *area, struct anon_vma_chain *link, struct anon_vma *anon) {
  link->area = area;
  link->owner_anon = anon;
  list_add(&link->area_link, &area->anon_chains);
  chain_tree_insert(link, &anon->chain_tree);
}

// Only the trees are changed; the links stay on the area's list, which is how
// anon_chains_tree_put_back finds them again.
void anon_chains_tree_take_out(struct vm_area_struct *area) {
  struct anon_vma_chain *link;
  list_for_each_entry(link, &area->anon_chains, area_link) chain_tree_remove(link, &link->owner_anon->chain_tree);
}

void anon_chains_tree_put_back(struct vm_area_struct *area) {
  struct anon_vma_chain *link;
  list_for_each_entry(link, &area->anon_chains, area_link) chain_tree_insert(link, &link->owner_anon->chain_tree);
}

// ---- lineages --------------------------------------------------------------------------

int anon_root_prepare(struct vm_area_struct *area) {
  // Both allocations may sleep and are made before the lock is taken. Another thread may therefore
  // set anon_root in the meantime, so it is tested under the lock and the loser frees what it did
  // not use.
  struct anon_vma_chain *link = chain_alloc(GFP_KERNEL);
  if (!link) return -ENOMEM;
  struct anon_vma *anon = anon_root_find_mergeable(area), *allocated = nullptr;
  if (!anon) {
    anon = anon_vma_alloc();
    if (!anon) {
      chain_free(link);
      return -ENOMEM;
    }
    // A root without children thus has a count of 1, not 0. anon_chains_unlink takes this one back
    // when the root's own tree becomes empty.
    anon->child_count = 1;  // the root's self-parent link
    allocated = anon;
  }
  anon_vma_lock_write(anon);
  if (likely(!area->anon_root)) {
    area->anon_root = anon;
    chain_link(area, link, anon);
    anon->active_area_count++;
    // Clearing both pointers marks them as used, so the cleanup after the unlock leaves them
    // alone.
    allocated = nullptr;
    link = nullptr;
  }
  anon_vma_unlock_write(anon);
  if (unlikely(allocated)) anon_vma_put(allocated);
  if (unlikely(link)) chain_free(link);
  return 0;
}

// All links of one area share a root: take that root's lock, releasing a
// different one (which should not happen) first.
static struct anon_vma *lock_anon_root(struct anon_vma *held, struct anon_vma *anon) {
  // The root's lock covers the trees and counts of the whole lineage, so a loop over one area's
  // links takes it once and keeps it.
  struct anon_vma *root = anon->root_anon;
  if (root != held) {
    if (WARN_ON_ONCE(held)) up_write(&held->rwsem);
    held = root;
    down_write(&held->rwsem);
  }
  return held;
}
static inline void unlock_anon_root(struct anon_vma *held) {
  if (held) up_write(&held->rwsem);
}

// Links dst to every anon_vma that src is linked to, so pages reachable through src are also
// looked for in dst. The source is walked oldest first because chain_link adds at the head: a list
// C, B, A is visited as A, B, C and comes out as C, B, A again.
int anon_chains_clone(struct vm_area_struct *dst, struct vm_area_struct *src) {
  struct anon_vma *held = nullptr;
  struct anon_vma_chain *plink;
  list_for_each_entry_reverse(plink, &src->anon_chains, area_link) {
    // From the second turn on the root's lock is held, so this attempt must not sleep. If it
    // fails, the lock is dropped for a sleeping allocation, and held is cleared so that
    // lock_anon_root takes it again.
    struct anon_vma_chain *link = chain_alloc(GFP_NOWAIT | __GFP_NOWARN);
    if (unlikely(!link)) {
      unlock_anon_root(held);
      held = nullptr;
      link = chain_alloc(GFP_KERNEL);
      if (!link) {
        // dst has not been added to active_area_count yet. With the pointer left set,
        // anon_chains_unlink would subtract an area that was never counted.
        dst->anon_root = nullptr;
        anon_chains_unlink(dst);
        return -ENOMEM;
      }
    }
    struct anon_vma *anon = plink->owner_anon;
    held = lock_anon_root(held, anon);
    chain_link(dst, link, anon);
    // An anon_vma no area uses any more, with at most one child, is
    // reused rather than growing the lineage by one more level.
    if (!dst->anon_root && src->anon_root && anon->child_count < 2 && anon->active_area_count == 0)
      dst->anon_root = anon;
  }
  // Counts dst whether its anon_root was chosen in the loop or was already set by the caller.
  if (dst->anon_root) dst->anon_root->active_area_count++;
  unlock_anon_root(held);
  return 0;
}

int anon_chains_fork(struct vm_area_struct *child, struct vm_area_struct *parent) {
  // A parent without an anon_root has no lineage to pass on.
  if (!parent->anon_root) return 0;
  // Cleared so that the clone may pick an unused anon_vma, and does not count the child as a user
  // of the parent's.
  child->anon_root = nullptr;
  int err = anon_chains_clone(child, parent);
  if (err) return err;
  if (child->anon_root) return 0;  // an unused anon_vma of the lineage was reused

  // The child gets an anon_vma of its own, so that walks for pages only it has need not visit the
  // parent's areas.
  struct anon_vma *anon = anon_vma_alloc();
  if (!anon) goto out_error;
  anon->active_area_count = 1;
  {
    struct anon_vma_chain *link = chain_alloc(GFP_KERNEL);
    if (!link) {
      // anon is still its own root here, so this put has no root reference to give back.
      anon_vma_put(anon);
      goto out_error;
    }
    // Must come before the lock is taken: anon_vma_lock_write goes through root_anon, and the tree
    // is guarded by the lineage's lock, not by the new object's own.
    anon->root_anon = parent->anon_root->root_anon;
    anon->parent_anon = parent->anon_root;
    // Keeps the root, and the lock in it, alive as long as this anon_vma exists;
    // anon_vma_free_last drops it.
    anon_vma_get(anon->root_anon);
    child->anon_root = anon;
    anon_vma_lock_write(anon);
    chain_link(child, link, anon);
    anon->parent_anon->child_count++;
    anon_vma_unlock_write(anon);
  }
  return 0;

out_error:
  // Takes back the links the clone made; child->anon_root is still null, so no active count is
  // touched.
  anon_chains_unlink(child);
  return -ENOMEM;
}

// Two passes are needed because dropping the last reference can lead to anon_vma_free, which may
// take the root's lock for write. Doing that while held is locked would deadlock.
void anon_chains_unlink(struct vm_area_struct *area) {
  struct anon_vma *held = nullptr;
  struct anon_vma_chain *link, *tmp;
  // First pass, under the lock: out of the trees; links whose anon_vma is
  // left empty are kept for the second pass.
  list_for_each_entry_safe(link, tmp, &area->anon_chains, area_link) {
    struct anon_vma *anon = link->owner_anon;
    held = lock_anon_root(held, anon);
    chain_tree_remove(link, &anon->chain_tree);
    if (RB_EMPTY_ROOT(&anon->chain_tree.root)) {
      // A root is its own parent, so this also removes its self-count. For root A with one child
      // B, A starts at 2: emptying B makes it 1, emptying A makes it 0, as the second pass
      // expects.
      anon->parent_anon->child_count--;
      continue;
    }
    list_del(&link->area_link);
    chain_free(link);
  }
  if (area->anon_root) {
    // Done before the second pass, which checks that the active count is zero.
    area->anon_root->active_area_count--;
    area->anon_root = nullptr;
  }
  unlock_anon_root(held);

  // Second pass, without it: the list is newest first, so a root goes last.
  list_for_each_entry_safe(link, tmp, &area->anon_chains, area_link) {
    struct anon_vma *anon = link->owner_anon;
    WARN_ON_ONCE(anon->child_count || anon->active_area_count);
    // Drops the reference set by anon_vma_alloc. A holder from page_anon_vma_get can keep the
    // object beyond this point.
    anon_vma_put(anon);
    list_del(&link->area_link);
    chain_free(link);
  }
}

// ---- from a page to its anon_vma ------------------------------------------------------------

// The anon_vma of a mapped anonymous page, returned inside a read section
// (the object stays an anon_vma until it ends); null, outside one, for
// any other page.
static struct anon_vma *mapped_page_anon_enter(struct page *page) {
  rcu_read_lock();
  // page_remove_map leaves the mapping word in place after the last unmapping, so the anonymous
  // tag alone does not show that the anon_vma is still in use. The page_mapped test is needed as
  // well.
  unsigned long word = (unsigned long)READ_ONCE(compound_head(page)->mapping);
  if ((word & PAGE_MAPPING_FLAGS) != PAGE_MAPPING_ANON || !page_mapped(page)) {
    rcu_read_unlock();
    return nullptr;
  }
  return (struct anon_vma *)(word - PAGE_MAPPING_ANON);
}

// Takes a reference and leaves the read section: null when the object is
// being freed (it may be reused already: only a live count may be raised)
// or the page lost its last mapping meanwhile.
static struct anon_vma *anon_vma_pin(struct anon_vma *anon, struct page *page) {
  bool live = atomic_inc_not_zero(&anon->ref_count);
  // The read section may end only after the attempt to raise the count: until then nothing else
  // keeps the object from being given back.
  rcu_read_unlock();
  if (!live) return nullptr;
  // The count may have been raised on an object already reused for another lineage. A page that is
  // still mapped rules this out, as its anon_vma cannot have been freed.
  if (!page_mapped(page)) {
    anon_vma_put(anon);
    return nullptr;
  }
  return anon;
}

struct anon_vma *page_anon_vma_get(struct page *page) {
  struct anon_vma *anon = mapped_page_anon_enter(page);
  // No read section is left open on either path: mapped_page_anon_enter closes it when it returns
  // null, anon_vma_pin in all other cases.
  return anon ? anon_vma_pin(anon, page) : nullptr;
}

struct anon_vma *page_anon_vma_lock_read(struct page *page) {
  struct anon_vma *anon = mapped_page_anon_enter(page);
  if (!anon) return nullptr;
  struct anon_vma *root = READ_ONCE(anon->root_anon);
  // A trylock does not sleep, so it is allowed inside the read section and avoids touching the
  // reference count in the common case.
  if (down_read_trylock(&root->rwsem)) {
    // Checked again under the lock: from here anon_chains_unlink cannot empty the tree, since it
    // needs the same lock for write.
    if (!page_mapped(page)) {
      up_read(&root->rwsem);
      anon = nullptr;
    }
    rcu_read_unlock();
    return anon;
  }
  // The lock is busy: hold the object while waiting for it.
  anon = anon_vma_pin(anon, page);
  if (!anon) return nullptr;
  anon_vma_lock_read(anon);
  // The reference was needed only for the sleep. With the lock held, the links of a mapped page's
  // areas keep the anon_vma in place.
  if (atomic_dec_and_test(&anon->ref_count)) {
    // The last reference: nobody else keeps it alive.
    anon_vma_unlock_read(anon);
    // The read lock has to be released before this call, because anon_vma_free may take the same
    // lock for write.
    anon_vma_free_last(anon);
    return nullptr;
  }
  return anon;
}

// ---- map counts ----------------------------------------------------------------------------

static void page_set_anon(struct page *page, struct vm_area_struct *area, unsigned long addr, bool exclusive) {
  struct anon_vma *anon = area->anon_root;
  // A page that is not exclusive may also be mapped by older areas of the lineage. The root is
  // used since anon_chains_clone links every descendant area to it, at the price of a longer walk.
  if (!exclusive) anon = anon->root_anon;
  // Address and tag are stored as one word, so the lock-free reader in mapped_page_anon_enter
  // cannot see one without the other.
  WRITE_ONCE(page->mapping, (struct address_space *)((unsigned long)anon + PAGE_MAPPING_ANON));
  page->index = linear_page_index(area, addr);
}

void page_add_anon_map_flags(struct page *page, struct vm_area_struct *area, unsigned long addr,
                             unsigned int flags) {
  // _mapcount is -1 for an unmapped page. The first mapping takes it from -1 to 0 and adds to the
  // statistic; a second, from 0 to 1, does not.
  if (atomic_inc_and_test(&page->_mapcount)) page_lruvec_stat_add(page, NR_ANON_MAPPED, 1);
  // A page that is already anonymous keeps its anon_vma and index, so a further mapping does not
  // move it to another owner.
  if (!PageAnon(page)) page_set_anon(page, area, addr, flags & RMAP_EXCLUSIVE);
}

void page_add_anon_map(struct page *page, struct vm_area_struct *area, unsigned long addr) {
  page_add_anon_map_flags(page, area, addr, 0);
}

void page_add_new_anon_map(struct page *page, struct vm_area_struct *area, unsigned long addr) {
  __SetPageSwapBacked(page);
  // Zero stands for one mapping. A plain store is enough only because a new page has no other
  // mapper that could change the count at the same time.
  atomic_set(&page->_mapcount, 0);
  page_lruvec_stat_add(page, NR_ANON_MAPPED, 1);
  page_set_anon(page, area, addr, true);
}

void page_add_file_map(struct page *page) {
  // Keeps the page's memory cgroup from changing between the map count and the statistic charged
  // to it.
  lock_page_memcg(page);
  if (atomic_inc_and_test(&page->_mapcount)) page_lruvec_stat_add(page, NR_FILE_MAPPED, 1);
  unlock_page_memcg(page);
}

void page_remove_map(struct page *page) {
  lock_page_memcg(page);
  // True only for the step from 0 to -1, the last mapping. The statistic then falls once, matching
  // the single addition made by the first mapping.
  if (atomic_add_negative(-1, &page->_mapcount)) {
    page_lruvec_stat_add(page, PageAnon(page) ? NR_ANON_MAPPED : NR_FILE_MAPPED, -1);
    if (unlikely(PageMlocked(page))) page_mlock_clear(page);
  }
  unlock_page_memcg(page);
}

// ---- the walks ---------------------------------------------------------------------------------

unsigned long page_address_in_area(struct page *page, struct vm_area_struct *area) {
  // With 4 KiB pages, an area starting at 0x40000000 with file_pgoff 16 holds page index 19 at
  // 0x40000000 + (3 << 12) = 0x40003000.
  unsigned long pgoff = page->index;
  if (pgoff >= area->file_pgoff) {
    unsigned long addr = area->start + ((pgoff - area->file_pgoff) << PAGE_SHIFT);
    // The lower bound catches a sum that wrapped around.
    if (addr >= area->start && addr < area->end) return addr;
    return (unsigned long)-EFAULT;
  }
  // A compound page may begin before the area and still reach into it. With index 8 and order 3 it
  // covers 8 to 15, so an area with file_pgoff 12 sees it from its first address.
  if (PageHead(page) && pgoff + (1UL << compound_order(page)) - 1 >= area->file_pgoff) return area->start;
  return (unsigned long)-EFAULT;
}

// One area of a walk: false ends the walk.
static bool rmap_walk_area(struct page *page, struct vm_area_struct *area, struct reverse_walk_control *rwc) {
  _cond_resched();
  // A skipped area returns true, so the walk goes on to the next one.
  if (rwc->skip_area && rwc->skip_area(area, rwc->cookie)) return true;
  unsigned long addr = page_address_in_area(page, area);
  if (WARN_ON_ONCE(IS_ERR_VALUE(addr))) return true;  // the tree and the area disagree
  if (!rwc->per_area(page, area, addr, rwc->cookie)) return false;
  // Asked after each visited area, so a walk can stop as soon as its goal is reached.
  return !(rwc->finished && rwc->finished(page));
}

static void rmap_walk_anon(struct page *page, struct reverse_walk_control *rwc) {
  // A locker must return the anon_vma with its root locked for read, as the lock is dropped below,
  // or null to give up the walk.
  struct anon_vma *anon = rwc->anon_locker ? rwc->anon_locker(page) : page_anon_vma_lock_read(page);
  if (!anon) return;
  // Both ends are inclusive: a single page has order 0, so last equals first.
  unsigned long first = page->index, last = first + (1UL << compound_order(page)) - 1;
  struct anon_vma_chain *link;
  chain_tree_foreach(link, &anon->chain_tree, first, last) {
    if (!rmap_walk_area(page, link->area, rwc)) break;
  }
  anon_vma_unlock_read(anon);
}

static void rmap_walk_file(struct page *page, struct reverse_walk_control *rwc) {
  struct address_space *mapping = page_mapping(page);
  if (!mapping) return;
  unsigned long first = page->index, last = first + (1UL << compound_order(page)) - 1;
  down_read(&mapping->i_mmap_rwsem);
  struct vm_area_struct *area;
  file_tree_foreach(area, &mapping->map_tree, first, last) {
    if (!rmap_walk_area(page, area, rwc)) break;
  }
  up_read(&mapping->i_mmap_rwsem);
}

void page_rmap_walk(struct page *page, struct reverse_walk_control *rwc) {
  // Mapping and index are taken from the head page, so a tail page is replaced by its head first.
  page = compound_head(page);
  if (PageAnon(page))
    rmap_walk_anon(page, rwc);
  else
    rmap_walk_file(page, rwc);
}

// One page has at most one candidate entry per area.
bool page_mapped_walk_next(struct page_mapped_walk *pvmw) {
  // Callers start with a null entry and loop until false. The first call finds the entry, and the
  // second only releases it, so a loop body runs at most once per area. A caller that leaves the
  // loop early must call page_mapped_walk_done itself.
  if (pvmw->entry) {
    page_mapped_walk_done(pvmw);
    return false;
  }
  struct mm_struct *mm = pvmw->area->owner_mm;
  pgd_t *dir = (pgd_t *)mm->pgd + pgd_index(pvmw->address);
  pgd_t pde = READ_ONCE(*dir);
  // An absent directory entry, or one that maps a large page, has no table to look into.
  if (!pde_present(pde) || pde_large(pde)) return false;
  pvmw->dir_entry = dir;
  // On success the table stays mapped until page_mapped_walk_done, so a loop body must not sleep.
  pte_t *table = (pte_t *)kmap_atomic(pfn_to_page(pde >> PAGE_SHIFT));
  pte_t *entry = table + pte_index(pvmw->address);
  pte_t e = READ_ONCE(*entry);
  bool migration = pvmw->walk_flags & PVMW_MIGRATION;
  // A cheap rejection that PVMW_SYNC turns off; the comparison below then decides alone.
  if (!(pvmw->walk_flags & PVMW_SYNC) && (migration ? !is_swap_pte(e) : !pte_present(e))) {
    kunmap_atomic(table);
    return false;
  }
  // The table lock is empty on this build: the entry is read again as if under it.
  pvmw->table_lock = &mm->page_table_lock;
  e = READ_ONCE(*entry);
  // The address may by now hold a different page, for instance after a copy on write, so the frame
  // number is compared too.
  unsigned long pfn = page_to_pfn(pvmw->page);
  bool match;
  if (migration) {
    swp_entry_t s = pte_to_swp_entry(e);
    match = is_swap_pte(e) && is_migration_entry(s) && swp_offset(s) == pfn;
  } else {
    match = pte_present(e) && (e >> PAGE_SHIFT) == pfn;
  }
  if (!match) {
    kunmap_atomic(table);
    return false;
  }
  pvmw->entry = entry;
  return true;
}

void page_mapped_walk_done(struct page_mapped_walk *pvmw) {
  // Rounding the entry's address down to its page gives back the table address kmap_atomic
  // returned. The entry is cleared afterwards, so a second call does nothing.
  if (pvmw->entry) kunmap_atomic((void *)((unsigned long)pvmw->entry & PAGE_MASK));
  pvmw->entry = nullptr;
}

pte_t pte_clear_and_flush(struct vm_area_struct *area, unsigned long addr, pte_t *entry) {
  struct mm_struct *mm = area->owner_mm;
  // An atomic exchange, so accessed or dirty bits the processor sets up to this moment are in the
  // returned value and not lost.
  pte_t old = xchg(entry, (pte_t)0);
  // An entry that was not present cannot be cached in the TLB and needs no flush. A PROT_NONE
  // entry may still have a stale translation while another flush of this mm is pending.
  bool accessible = (old & _PAGE_PRESENT) || ((old & _PAGE_PROTNONE) && mm_tlb_flush_pending(mm));
  if (accessible) x86_flush_tlb_address_range(mm, addr, addr + PAGE_SIZE, PAGE_SHIFT, false);
  return old;
}

// ---- reference counting ------------------------------------------------------------------------

namespace {

struct reference_walk {
  // Mappings not yet found. It starts at the map count, and the walk ends when it reaches zero,
  // since no further area can map the page.
  int remaining;
  // Counts areas with an access, while area_flags gathers the flags of those areas.
  int referenced;
  unsigned long area_flags;
  struct mem_cgroup *memcg;
};

bool reference_one(struct page *page, struct vm_area_struct *area, unsigned long addr, void *cookie) {
  struct reference_walk *w = (struct reference_walk *)cookie;
  struct page_mapped_walk pvmw = {page, area, addr, nullptr, nullptr, nullptr, 0};
  int referenced = 0;
  while (page_mapped_walk_next(&pvmw)) {
    if (area->flags & VM_LOCKED) {
      // The loop is left early, so the table must be unmapped here. VM_LOCKED in the flags tells
      // the caller why the walk stopped.
      page_mapped_walk_done(&pvmw);
      w->area_flags |= VM_LOCKED;
      return false;
    }
    // The accessed bit is cleared without a flush: an access the TLB still
    // lets through only ages the page a little later.
    if (x86_pte_clear_accessed(area, pvmw.address, pvmw.entry) && !(area->flags & VM_SEQ_READ)) referenced++;
    w->remaining--;
  }
  if (referenced) {
    w->referenced++;
    w->area_flags |= area->flags;
  }
  return w->remaining > 0;
}

bool reference_skip(struct vm_area_struct *area, void *cookie) {
  struct reference_walk *w = (struct reference_walk *)cookie;
  struct task_struct *owner = area->owner_mm->owner;
  struct mem_cgroup *memcg = owner ? mem_cgroup_from_task(owner) : nullptr;
  // Only areas whose owner belongs to the given cgroup or one below it are counted; an area
  // without an owner is skipped.
  return !memcg || !mem_cgroup_is_descendant(memcg, w->memcg);
}

} // namespace

int page_reference_count_walk(struct page *page, int is_locked, struct mem_cgroup *memcg,
                              unsigned long *area_flags) {
  *area_flags = 0;
  page = compound_head(page);
  struct reference_walk w = {__page_mapcount(page), 0, 0, memcg};
  if (!w.remaining || !page_rmap_target(page)) return 0;
  bool locked_here = false;
  // A file page is locked so that it keeps its mapping during the walk; for an anonymous page the
  // anon_vma lock does that work.
  if (!is_locked && !PageAnon(page)) {
    if (!trylock_page(page)) return 1;  // busy: treat it as referenced
    locked_here = true;
  }
  struct reverse_walk_control rwc = {};
  rwc.cookie = &w;
  rwc.per_area = reference_one;
  rwc.anon_locker = page_anon_vma_lock_read;
  if (memcg) rwc.skip_area = reference_skip;
  page_rmap_walk(page, &rwc);
  *area_flags = w.area_flags;
  if (locked_here) unlock_page(page);
  return w.referenced;
}

// ---- cleaning ------------------------------------------------------------------------------------

namespace {

bool mkclean_one(struct page *page, struct vm_area_struct *area, unsigned long addr, void *cookie) {
  int *cleaned = (int *)cookie;
  struct page_mapped_walk pvmw = {page, area, addr, nullptr, nullptr, nullptr, PVMW_SYNC};
  while (page_mapped_walk_next(&pvmw)) {
    pte_t e = READ_ONCE(*pvmw.entry);
    // An entry that is neither dirty nor writable needs no work and no flush.
    if (!(e & (_PAGE_DIRTY | _PAGE_RW))) continue;
    // The entry is cleared and flushed before the changed one is written, so no processor can go
    // on writing through a stale translation. With write access gone, the next write faults and
    // can be noticed.
    e = pte_clear_and_flush(area, pvmw.address, pvmw.entry);
    WRITE_ONCE(*pvmw.entry, e & ~(pte_t)(_PAGE_RW | _PAGE_DIRTY));
    (*cleaned)++;
  }
  return true;
}

bool skip_private(struct vm_area_struct *area, void *cookie) {
  (void)cookie;
  // A write through a private mapping goes to a copy, so it cannot dirty the file's page.
  return !(area->flags & VM_SHARED);
}

} // namespace

int page_mkclean(struct page *page) {
  int cleaned = 0;
  if (!page_mapped(page) || !page_mapping(page)) return 0;
  struct reverse_walk_control rwc = {};
  rwc.cookie = &cleaned;
  rwc.per_area = mkclean_one;
  rwc.skip_area = skip_private;
  page_rmap_walk(page, &rwc);
  return cleaned;
}

// ---- unmapping -------------------------------------------------------------------------------------

namespace {

// Removes the page from one area, or handles its mlock state. True continues with the next area;
// false ends the walk with the page still mapped.
bool unmap_one(struct page *page, struct vm_area_struct *area, unsigned long addr, void *cookie) {
  unsigned int flags = *(unsigned int *)cookie;
  struct mm_struct *mm = area->owner_mm;
  struct page_mapped_walk pvmw = {page, area, addr, nullptr, nullptr, nullptr, 0};

  // The unlock walk looks only at locked areas.
  if ((flags & UNMAP_MUNLOCK) && !(area->flags & VM_LOCKED)) return true;

  while (page_mapped_walk_next(&pvmw)) {
    if (!(flags & UNMAP_IGNORE_MLOCK)) {
      if (area->flags & VM_LOCKED) {
        // A locked area keeps its page: the page is marked and the walk ends without touching the
        // entry.
        page_mlock(page);
        page_mapped_walk_done(&pvmw);
        return false;
      }
      if (flags & UNMAP_MUNLOCK) continue;
    }
    unsigned long address = pvmw.address;
    pte_t old = pte_clear_and_flush(area, address, pvmw.entry);
    // The dirty bit lived only in the entry just cleared; moving it to the page keeps the data
    // from being dropped as clean.
    if (old & _PAGE_DIRTY) set_page_dirty(page);
    // The peak is recorded before the counters below go down, or the highest value could be
    // missed.
    unsigned long rss = get_mm_rss(mm);
    if (mm->peak_rss < rss) mm->peak_rss = rss;

    if (flags & UNMAP_MIGRATION) {
      WARN_ON_ONCE(!PageLocked(page));
      // The entry keeps the frame number and whether the mapping was writable. The mm's counters
      // are unchanged on this path.
      swp_entry_t s = make_migration_entry(page_to_pfn(page), old & _PAGE_RW);
      WRITE_ONCE(*pvmw.entry, swp_entry_to_pte(s));
    } else if (!PageAnon(page)) {
      // No entry is put in place: a file page can be found again through its file.
      add_mm_counter(mm, PageSwapBacked(page) ? MM_SHMEMPAGES : MM_FILEPAGES, -1);
    } else if (PageSwapBacked(page)) {
      if (!page_flag_test(page, PG_swapcache)) {
        // A swap-backed anonymous page must have a slot before it can go.
        WARN_ON_ONCE(1);
        // The old entry goes back before any counter or map count has changed, so nothing else
        // needs undoing.
        WRITE_ONCE(*pvmw.entry, old);
        page_mapped_walk_done(&pvmw);
        return false;
      }
      swp_entry_t s = {page->private_data};
      // The new swap entry needs its own count on the slot, taken before the entry is written. If
      // that fails, the mapping is restored and the walk ends.
      if (swap_slot_dup(s, 1) < 0) {
        WRITE_ONCE(*pvmw.entry, old);
        page_mapped_walk_done(&pvmw);
        return false;
      }
      // The mm is listed before the swap entry is written, so an mm with such an entry can be
      // found through swap_mm_list.
      mm_swap_list_add(mm);
      add_mm_counter(mm, MM_ANONPAGES, -1);
      add_mm_counter(mm, MM_SWAPENTS, 1);
      WRITE_ONCE(*pvmw.entry, swp_entry_to_pte(s));
    } else {
      // Lazily freeable: dropped when nobody wrote or looked at it since.
      if (page_ref_count(page) == 1 + __page_mapcount(page) && !PageDirty(page)) {
        // The test allows one reference for each mapping and one for the caller, so a page mapped
        // once must have a count of 2. The entry stays empty and the contents are given up.
        add_mm_counter(mm, MM_ANONPAGES, -1);
      } else {
        WRITE_ONCE(*pvmw.entry, old);
        // The page is in use again, so it is made swap-backed and later unmapping takes the swap
        // path instead of dropping it.
        __SetPageSwapBacked(page);
        page_mapped_walk_done(&pvmw);
        return false;
      }
    }
    // The map count goes down before the mapping's reference is dropped, while that reference
    // still holds the page.
    page_remove_map(page);
    put_page(page);
  }
  return true;
}

bool page_not_mapped(struct page *page) { return !page_mapped(page); }

// The temporary stack of a program being executed is never migrated.
bool skip_exec_stack(struct vm_area_struct *area, void *cookie) {
  (void)cookie;
  const unsigned long mask = VM_GROWSDOWN | VM_SEQ_READ | VM_RAND_READ;
  // All three flags must be set. Sequential and random read hints contradict each other, so an
  // ordinary stack does not carry both.
  return (area->flags & mask) == mask;
}

} // namespace

bool page_unmap_all_mappings(struct page *page, unsigned int flags) {
  struct reverse_walk_control rwc = {};
  rwc.cookie = &flags;
  rwc.per_area = unmap_one;
  rwc.finished = page_not_mapped;
  rwc.anon_locker = page_anon_vma_lock_read;
  if ((flags & UNMAP_MIGRATION) && PageAnon(page)) rwc.skip_area = skip_exec_stack;
  page_rmap_walk(page, &rwc);
  // The answer comes from the map count, not from the walk, because skipped areas or a failed swap
  // slot can leave mappings behind.
  return !page_mapped(page);
}

void page_munlock_walk(struct page *page) {
  // UNMAP_IGNORE_MLOCK is not set, so unmap_one removes nothing here: it passes over areas without
  // VM_LOCKED, and on the first locked area that maps the page it calls page_mlock and stops.
  unsigned int flags = UNMAP_MUNLOCK;
  struct reverse_walk_control rwc = {};
  rwc.cookie = &flags;
  rwc.per_area = unmap_one;
  rwc.finished = page_not_mapped;
  page_rmap_walk(page, &rwc);
}

// ---- deferred flushes --------------------------------------------------------------------------------

void unmap_batch_flush(void) {
  struct task_struct *t = current_task;
  if (!t->unmap_flush_required) return;
  x86_flush_tlb_local();
  // Both marks are cleared together, as the one flush covers writable and read-only entries alike.
  t->unmap_flush_required = 0;
  t->unmap_flush_writable = 0;
}

void unmap_batch_flush_dirty(void) {
  // A pending flush without the writable mark is left for unmap_batch_flush.
  if (current_task->unmap_flush_writable) unmap_batch_flush();
}

void mm_batched_flush_pending(struct mm_struct *mm) {
  if (!mm->batched_flush_pending) return;
  x86_flush_tlb_address_range(mm, 0, TLB_FLUSH_ALL, PAGE_SHIFT, false);
  // Cleared only after the flush, so the mark stays visible while stale translations may remain.
  mm->batched_flush_pending = false;
}
