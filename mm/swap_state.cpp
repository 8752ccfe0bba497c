// The swap cache: one address space per 16384 slots of every area, pages
// indexed by their slot with shadow entries left behind by reclaim; lookup
// with read-ahead hit accounting, the find-or-read path of swap-in, cluster
// read-ahead around the slot and area read-ahead around the faulting
// address, the "page-cluster" setting and the "vma_ra_enabled" switch.
#include "nolvo/kernel.h"
#include "nolvo/backing-dev.h"
#include "nolvo/blkdev.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/init.h"
#include "nolvo/kobject.h"
#include "nolvo/lru.h"
#include "nolvo/memcontrol.h"
#include "nolvo/migrate.h"
#include "nolvo/mm.h"
#include "nolvo/mm_util.h"
#include "nolvo/page-flags.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/shmem_fs.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/swap.h"
#include "nolvo/sysctl.h"
#include "nolvo/sysfs.h"
#include "nolvo/user_pages.h"
#include "nolvo/vmalloc.h"
#include "nolvo/vmstat.h"
#include "nolvo/x86/pgtable.h"

// Keeps pages that have a swap slot findable by that slot, so a fault, reclaim and a second user
// of the slot meet on one page. swap_add_page gives a page a slot on the way out; on the way in,
// swap_readahead picks a window of slots, and swap_cache_get_or_alloc finds or creates the page
// for each one before the read starts. A page in the cache carries its entry in private_data, has
// PG_swapcache set and holds one reference for the tree; changes to the tree and its counters are
// made under the space's xa_lock. Hits seen by swap_cache_lookup feed back into the size of the
// next window.
struct swap_cache_stats swap_cache_info;
bool vma_ra_enabled = true;
int page_cluster;
// State of cluster read-ahead, shared by all devices and tasks: swapin_window reads and updates it
// without a lock, so it only steers a guess.
u32 cluster_ra_last_offset, cluster_ra_last_window;
atomic_t cluster_ra_hits;

// Indexed by swap type; a null pointer means the type has no spaces, and swap_space_count bounds
// the index into the array.
static struct address_space *swap_spaces[MAX_SWAPFILES];
static unsigned int swap_space_count[MAX_SWAPFILES];

// The reclaim-related allocation bits a caller's flags keep for tree nodes.
constexpr gfp_t RECLAIM_MASK = 0xbeee0;

const struct aops swap_aops = {
    .writepage = swap_page_writeout,
    .mark_dirty = swap_page_set_dirty,
    .migratepage = migrate_page,
};

namespace {

// The flag is believed only on a swap-backed page, so code that puts a page in the cache has to
// see that both bits are set.
inline bool in_swap_cache(const struct page *page) {
  return PageSwapBacked(page) && page_flag_test(page, PG_swapcache);
}

} // namespace

// ---- spaces -----------------------------------------------------------------------------------------

struct address_space *swap_cache_space_of(unsigned long value) {
  swp_entry_t entry = {value};
  unsigned int type = swp_type(entry);
  if (type >= MAX_SWAPFILES) return nullptr;
  struct address_space *spaces = READ_ONCE(swap_spaces[type]);
  unsigned long idx = swp_offset(entry) >> SWAP_SPACE_SHIFT;
  if (!spaces || idx >= swap_space_count[type]) return nullptr;
  return &spaces[idx];
}

// Rounds up so that a partly used last space exists too: 40000 slots need 3 spaces. The pointer is
// stored last, once each space is set up, because a lookup takes a non-null pointer as ready for
// use.
int swap_cache_spaces_create(unsigned int type, unsigned long nr_slots) {
  unsigned int n = (unsigned int)DIV_ROUND_UP(nr_slots, SWAP_SPACE_SLOTS);
  struct address_space *spaces = (struct address_space *)kvzalloc(n * sizeof(*spaces), GFP_KERNEL);
  if (!spaces) return -ENOMEM;
  for (unsigned int i = 0; i < n; i++) {
    address_space_init(&spaces[i], nullptr);
    spaces[i].aops = &swap_aops;
    spaces[i].flags |= 1UL << AS_NO_WRITEBACK_TAGS;
  }
  swap_space_count[type] = n;
  WRITE_ONCE(swap_spaces[type], spaces);
  return 0;
}

// Clears the pointer first so that new lookups find nothing, then waits for RCU readers before the
// trees and the array go. The count is zeroed only after the loop that needs it.
void swap_cache_spaces_destroy(unsigned int type) {
  struct address_space *spaces = swap_spaces[type];
  WRITE_ONCE(swap_spaces[type], nullptr);
  synchronize_rcu();
  if (spaces)
    for (unsigned int i = 0; i < swap_space_count[type]; i++) xa_destroy(&spaces[i].pages);
  swap_space_count[type] = 0;
  kvfree(spaces);
}

// ---- insertion and removal ----------------------------------------------------------------------------

int swap_cache_insert(struct page *page, swp_entry_t entry, gfp_t gfp, void **shadowp) {
  struct address_space *space = swap_cache_space_of(entry.val);
  if (!space) return -EINVAL;
  unsigned long offset = swp_offset(entry);
  XA_WALK_STATE(xas, &space->pages, offset);
  get_page(page);
  page_flag_set(page, PG_swapcache);
  do {
    unsigned long flags;
    xa_lock_irqsave(&space->pages, flags);
    // Loaded again on each pass, since the lock was dropped and the slot may have changed
    // meanwhile.
    void *old = xas_load(&xas);
    if (old && !xa_is_value(old)) {
      xas_set_err(&xas, -EEXIST);
    } else if (!xas_error(&xas)) {
      // Set before the store, so whoever finds the page in the tree can also read its entry.
      page->private_data = entry.val;
      xas_store(&xas, page);
      if (!xas_error(&xas)) {
        if (xa_is_value(old)) {
          space->nr_shadow_entries--;
          if (shadowp) *shadowp = old;
        }
        space->nr_cached_pages++;
        page_lruvec_stat_add(page, NR_FILE_PAGES, 1);
        swap_cache_info.added++;
      }
    }
    xa_unlock_irqrestore(&space->pages, flags);
  } while (xas_nomem(&xas, gfp));
  int err = xas_error(&xas);
  if (err) {
    page->private_data = 0;
    page_flag_clear(page, PG_swapcache);
    put_page(page);
  }
  return err;
}

// The caller holds the space's xa_lock and the page must be the one stored at entry. A non-null
// shadow takes the page's place and is counted; null empties the slot. The cache's page reference
// and the slot claim are left for the caller to drop, as swap_cache_remove does.
void swap_cache_remove_locked(struct page *page, swp_entry_t entry, void *shadow) {
  struct address_space *space = swap_cache_space_of(entry.val);
  XA_WALK_STATE(xas, &space->pages, swp_offset(entry));
  xas_store(&xas, shadow);
  xas_init_marks(&xas);
  page->private_data = 0;
  page_flag_clear(page, PG_swapcache);
  if (shadow) space->nr_shadow_entries++;
  space->nr_cached_pages--;
  page_lruvec_stat_add(page, NR_FILE_PAGES, -1);
  swap_cache_info.deleted++;
}

// For a page that is in the cache. The entry is copied first because swap_cache_remove_locked
// zeroes private_data, yet it is needed afterwards to release the slot.
void swap_cache_remove(struct page *page) {
  swp_entry_t entry = {page->private_data};
  struct address_space *space = swap_cache_space_of(entry.val);
  unsigned long flags;
  xa_lock_irqsave(&space->pages, flags);
  swap_cache_remove_locked(page, entry, nullptr);
  xa_unlock_irqrestore(&space->pages, flags);
  swap_slot_release_cache(page, entry);
  put_page(page);
}

// Swaps one page for another in the same slot, so nr_cached_pages and the slot claim stay as they
// are. The new page gets its entry and flags before the store makes it visible; the old page loses
// its own only after it has left the tree.
void swap_cache_replace_page(struct page *old, struct page *newpage) {
  swp_entry_t entry = {old->private_data};
  struct address_space *space = swap_cache_space_of(entry.val);
  unsigned long flags;
  // The cache's reference moves with the slot: the new page gains one, and
  // the caller drops the old page's.
  get_page(newpage);
  newpage->private_data = entry.val;
  __SetPageSwapBacked(newpage);
  page_flag_set(newpage, PG_swapcache);
  xa_lock_irqsave(&space->pages, flags);
  XA_WALK_STATE(xas, &space->pages, swp_offset(entry));
  xas_store(&xas, newpage);
  page_lruvec_stat_add(old, NR_FILE_PAGES, -1);
  page_lruvec_stat_add(newpage, NR_FILE_PAGES, 1);
  xa_unlock_irqrestore(&space->pages, flags);
  page_flag_clear(old, PG_swapcache);
  old->private_data = 0;
}

// Returns false with the page outside the cache if no slot is free or the insertion fails; in the
// second case the slot is given back.
bool swap_add_page(struct page *page) {
  swp_entry_t entry = swap_alloc_for_page(page);
  if (!entry.val) return false;
  if (swap_cache_insert(page, entry, __GFP_HIGH | __GFP_NOMEMALLOC | __GFP_NOWARN, nullptr)) {
    swap_slot_release_cache(page, entry);
    return false;
  }
  // Swap holds no copy of the contents yet, so the page must be dirty for reclaim to write it out
  // instead of dropping it.
  set_page_dirty(page);
  return true;
}

// Both ends are inclusive, and pages in the range stay. The range is cut at space borders: 16380
// to 16390 is done as 16380 to 16383 in the first space and 16384 to 16390 in the second.
void swap_cache_clear_shadows(unsigned int type, unsigned long first, unsigned long last) {
  for (unsigned long at = first; at <= last;) {
    struct address_space *space = swap_cache_space_of(swp_entry(type, at).val);
    unsigned long space_end = (at | (SWAP_SPACE_SLOTS - 1));
    unsigned long end = min(space_end, last);
    // A space without shadows is skipped without taking its lock.
    if (space && space->nr_shadow_entries) {
      unsigned long flags;
      xa_lock_irqsave(&space->pages, flags);
      XA_WALK_STATE(xas, &space->pages, at);
      void *old;
      while ((old = xas_find(&xas, (u32)end))) {
        if (!xa_is_value(old)) continue;
        xas_store(&xas, nullptr);
        space->nr_shadow_entries--;
      }
      xa_unlock_irqrestore(&space->pages, flags);
    }
    if (end == last) break;
    at = end + 1;
  }
}

// ---- lookups ------------------------------------------------------------------------------------------

namespace {

// Slots of neighbouring addresses can lie far apart on the device, so one rotating device in use
// turns area read-ahead off for all and leaves cluster read-ahead, which reads adjacent slots.
inline bool area_ra_in_use() { return READ_ONCE(vma_ra_enabled) && !READ_ONCE(swap_rotating_count); }

// The hit count fills the low 6 bits of swap_ra_word; stopping at 63 keeps it from carrying into
// the window field above.
constexpr unsigned long RA_HITS_MAX = 0x3f;

} // namespace

// Returns the page with a reference for the caller to drop, or null. Hits on pages that were read
// ahead are credited to the area when area read-ahead is on, otherwise to the global cluster
// count.
struct page *swap_cache_lookup(swp_entry_t entry, struct vm_area_struct *area, unsigned long addr) {
  if (!get_swap_device(entry)) return nullptr;
  struct address_space *space = swap_cache_space_of(entry.val);
  if (!space) return nullptr;
  struct page *page = find_get_page(space, swp_offset(entry));
  swap_cache_info.lookups++;
  if (!page) return nullptr;
  swap_cache_info.found++;
  bool ra = PageReclaim(page);
  // Read-ahead marks its pages with this flag; clearing it on the first hit makes each such page
  // count once.
  if (ra) ClearPageReclaim(page);
  bool area_ra = area_ra_in_use();
  if (area && area_ra) {
    unsigned long w = READ_ONCE(area->swap_ra_word);
    unsigned long win = (w >> 6) & 0x3f, hits = w & 0x3f;
    if (ra) hits = min(hits + 1, RA_HITS_MAX);
    // The word holds the page address, the window in bits 6 to 11 and the hits in bits 0 to 5.
    // With window 4 and 2 hits the low bits are 0x102, and one more read-ahead hit makes them
    // 0x103.
    WRITE_ONCE(area->swap_ra_word, (addr & PAGE_MASK) | win << 6 | hits);
  }
  if (ra) {
    count_vm_event(SWAP_RA_HIT);
    if (!area || !area_ra) atomic_inc(&cluster_ra_hits);
  }
  return page;
}

// Returns the shadow value, or null if the slot is empty or holds a page; the reference that came
// with such a page is dropped here.
void *swap_cache_shadow_lookup(swp_entry_t entry) {
  struct address_space *space = swap_cache_space_of(entry.val);
  if (!space) return nullptr;
  void *e = page_cache_lookup_entry(space, swp_offset(entry));
  if (e && !xa_is_value(e)) {
    put_page((struct page *)e);
    return nullptr;
  }
  return e;
}

struct page *incore_page_lookup(struct address_space *mapping, unsigned long index) {
  void *e = page_cache_lookup_entry(mapping, index);
  if (!e) return nullptr;
  if (!xa_is_value(e)) return (struct page *)e;
  // In a shmem mapping a value entry is a swap entry, so the page may still be in the swap cache.
  // In other mappings a value yields no page.
  if (shmem_mapping(mapping)) return swap_cache_lookup({xa_to_value(e)}, nullptr, 0);
  return nullptr;
}

// Returns a referenced page or null. With is_new false the page was already cached and may still
// be under read by someone else; with is_new true it is locked, charged and in the cache, but its
// contents are unread, so the caller must start swap_page_read.
struct page *swap_cache_get_or_alloc(swp_entry_t entry, gfp_t gfp, struct vm_area_struct *area, unsigned long addr,
                                     bool *is_new) {
  (void)addr;
  *is_new = false;
  struct page *page;
  for (;;) {
    if (!get_swap_device(entry)) return nullptr;
    struct address_space *space = swap_cache_space_of(entry.val);
    if (!space) return nullptr;
    page = find_get_page(space, swp_offset(entry));
    if (page) return page;
    if (!swap_entry_count(entry) && slot_cache_enabled) return nullptr;
    // Allocated before the slot is claimed, so that a failed allocation leaves no claim to undo.
    page = alloc_pages(gfp, 0);
    if (!page) return nullptr;
    int err = swap_slot_claim_cache(entry);
    if (!err) break;
    put_page(page);
    if (err != -EEXIST) return nullptr;
    // -EEXIST means the slot's cache claim is held although the lookup found no page, as when
    // another task has claimed it but not yet inserted. Sleeping a tick lets that task go on
    // before the lookup is repeated.
    schedule_timeout_uninterruptible(1);
  }
  // Done before the insertion because other tasks can find the page from then on, and must see it
  // locked while its contents are missing. The non-atomic setters suffice while no one else can
  // reach the page.
  __SetPageLocked(page);
  __SetPageSwapBacked(page);
  void *shadow = nullptr;
  if (swap_cache_insert(page, entry, gfp & RECLAIM_MASK, &shadow)) {
    swap_slot_release_cache(page, entry);
    __ClearPageLocked(page);
    put_page(page);
    return nullptr;
  }
  struct mm_struct *mm = area ? area->owner_mm : current_task->mm;
  if (memcg_page_charge(page, mm, gfp)) {
    // Drops the tree's entry, the slot claim and the cache's reference; the put_page below then
    // drops the reference from the allocation.
    swap_cache_remove(page);
    __ClearPageLocked(page);
    put_page(page);
    return nullptr;
  }
  if (shadow) workingset_note_refault(page, shadow);
  SetPageWorkingset(page);
  lru_cache_add(page);
  *is_new = true;
  return page;
}

struct page *swap_cache_read_page(swp_entry_t entry, gfp_t gfp, struct vm_area_struct *area, unsigned long addr,
                                  bool sync) {
  bool is_new;
  struct page *page = swap_cache_get_or_alloc(entry, gfp, area, addr, &is_new);
  // Only the task that created the page reads it, so a slot wanted by several tasks at once is
  // read once.
  if (page && is_new) swap_page_read(page, sync);
  return page;
}

// ---- read-ahead ------------------------------------------------------------------------------------------

namespace {

// The smallest power of two at least 4 and at least n.
unsigned int pow2_at_least_4(unsigned int n) {
  unsigned int p = 4;
  while (p < n) p <<= 1;
  return p;
}

} // namespace

// Picks a power of two, since the caller turns the result into a mask. Hits since the last call
// give a size: 3 hits give 3 + 2 = 5, rounded up to 8. Without hits it is 2 for a slot next to the
// last recorded one and 1 otherwise.
unsigned int swapin_window(unsigned long offset) {
  unsigned int max = 1u << page_cluster;
  if (max <= 1) return 1;
  // Reading and zeroing in one step makes each hit count for one window only.
  unsigned int hits = (unsigned int)atomic_xchg(&cluster_ra_hits, 0);
  unsigned int pages;
  u32 last = READ_ONCE(cluster_ra_last_offset);
  if (!hits)
    pages = (offset == (unsigned long)last + 1 || offset + 1 == last) ? 2 : 1;
  else
    pages = pow2_at_least_4(hits + 2);
  if (pages > max) pages = max;
  u32 last_win = READ_ONCE(cluster_ra_last_window);
  // The window shrinks by at most half per call, so a run without hits goes 8, 4, 2, 1 instead of
  // collapsing at one stray fault.
  if (pages < last_win / 2) pages = last_win / 2;
  if (!hits) WRITE_ONCE(cluster_ra_last_offset, (u32)offset);
  WRITE_ONCE(cluster_ra_last_window, pages);
  return pages;
}

struct page *swap_readahead_cluster(swp_entry_t entry, gfp_t gfp, struct vm_area_struct *area, unsigned long addr) {
  struct swap_info *si = swap_entry_area(entry);
  if (!si) return nullptr;
  unsigned long offset = swp_offset(entry);
  unsigned long mask = swapin_window(offset) - 1;
  // A device already busy with reads gets the faulting slot alone.
  if (mask && si->file && inode_congested(si->file->f_mapping->host, WB_SYNC_CONGESTED)) mask = 0;
  if (mask) {
    // The window is the aligned block around the slot, not a run that starts at it: offset 37 with
    // mask 7 reads slots 32 to 39. Slot 0 is left out, and the end is kept below slot_limit.
    unsigned long start = offset & ~mask, end = offset | mask;
    if (!start) start = 1;
    if (end >= si->slot_limit) end = si->slot_limit - 1;
    struct task_plug plug;
    blk_start_plug(&plug);
    for (unsigned long o = start; o <= end; o++) {
      bool is_new;
      struct page *page = swap_cache_get_or_alloc(swp_entry((unsigned int)si->type, o), gfp, area, addr, &is_new);
      if (!page) continue;
      if (is_new) {
        swap_page_read(page, false);
        if (o != offset) {
          // The mark lets swap_cache_lookup recognise a later hit. The faulting slot is not
          // marked, as it was asked for and proves nothing about the guess.
          SetPageReclaim(page);
          count_vm_event(SWAP_RA);
        }
      }
      // Drops only this loop's reference; the cache's own keeps the page for a later fault.
      put_page(page);
    }
    blk_finish_plug(&plug);
    lru_drain_local_batches();
  }
  // The loop normally has the faulting page in the cache already, so this finds it and returns it
  // with a reference. If it is missing, it is read here, synchronously only when there was no
  // window.
  return swap_cache_read_page(entry, gfp, area, addr, mask == 0);
}

// Sizes the window from the area's own history and stores it with the new address and zero hits.
// An untouched word starts at 8 before the cap. With previous window 8, no hits and a distant
// address, the guess of 1 is raised to 8 / 2 = 4.
unsigned int swap_vma_window(struct vm_area_struct *area, unsigned long addr, unsigned int max_window) {
  unsigned long w = READ_ONCE(area->swap_ra_word);
  unsigned long f = addr >> PAGE_SHIFT, p = w >> PAGE_SHIFT;
  unsigned int prev_win = (unsigned int)((w >> 6) & 0x3f), hits = (unsigned int)(w & 0x3f);
  unsigned int win;
  if (!w)
    win = 8;
  else if (hits)
    win = pow2_at_least_4(hits + 2);
  else
    win = (f == p + 1 || f + 1 == p) ? 2 : 1;
  if (win > max_window) win = max_window;
  if (win < prev_win / 2) win = prev_win / 2;
  WRITE_ONCE(area->swap_ra_word, (addr & PAGE_MASK) | (unsigned long)win << 6);
  return win;
}

namespace {

struct page *swap_readahead_area(swp_entry_t entry, gfp_t gfp, struct fault_desc *desc) {
  struct vm_area_struct *area = desc->area;
  unsigned long addr = desc->address;
  unsigned int max = page_cluster ? 1u << min(page_cluster, 3) : 1;
  if (swp_type(entry) >= MAX_SWAPFILES) return swap_cache_read_page(entry, gfp, area, addr, false);
  // Must be read before swap_vma_window, which overwrites the word with the current address.
  unsigned long prev = READ_ONCE(area->swap_ra_word) >> PAGE_SHIFT;
  unsigned int win = max == 1 ? 1 : swap_vma_window(area, addr, max);
  if (win <= 1) return swap_cache_read_page(entry, gfp, area, addr, true);
  unsigned long f = addr >> PAGE_SHIFT, first, last;  // [first, last)
  // The window follows the direction of the faults. For page 100 and window 8, a previous fault at
  // 99 gives pages 100 to 107, one at 101 gives 93 to 100, and any other gives 97 to 104.
  if (f == prev + 1) {
    first = f;
    last = f + win;
  } else if (prev == f + 1) {
    first = f + 1 - win;
    last = f + 1;
  } else {
    first = f - (win - 1) / 2;
    last = f + win - (win - 1) / 2;
  }
  // Inside the area and the page table of the fault.
  unsigned long lo = max(area->start, addr & ~((1UL << 22) - 1)) >> PAGE_SHIFT;
  unsigned long hi = min(area->end - 1, addr | ((1UL << 22) - 1)) >> PAGE_SHIFT;
  if (first < lo) first = lo;
  if (last > hi + 1) last = hi + 1;
  pte_t ptes[8];
  unsigned int n = 0;
  pte_t *table = table_map_entry(READ_ONCE(*desc->dir_entry), first << PAGE_SHIFT);
  // The entries are copied because the table must be unmapped before the loop below, which can
  // sleep. They may be stale by then; swap_cache_get_or_alloc checks each slot again.
  for (unsigned long pg = first; pg < last && n < 8; pg++) ptes[n++] = READ_ONCE(table[pg - first]);
  table_unmap_entry(table);
  struct task_plug plug;
  blk_start_plug(&plug);
  for (unsigned int i = 0; i < n; i++) {
    pte_t e = ptes[i];
    // Empty entries and pages already present need no read; types at or above MAX_SWAPFILES are
    // not swap slots.
    if (!e || (e & PTE_PRESENT_TEST)) continue;
    swp_entry_t s = pte_to_swp_entry(e);
    if (swp_type(s) >= MAX_SWAPFILES) continue;
    bool is_new;
    unsigned long at = (first + i) << PAGE_SHIFT;
    struct page *page = swap_cache_get_or_alloc(s, gfp, area, at, &is_new);
    if (!page) continue;
    if (is_new) {
      swap_page_read(page, false);
      if (at != addr) {
        SetPageReclaim(page);
        count_vm_event(SWAP_RA);
      }
    }
    put_page(page);
  }
  blk_finish_plug(&plug);
  lru_drain_local_batches();
  return swap_cache_read_page(entry, gfp, area, addr, false);
}

} // namespace

struct page *swap_readahead(swp_entry_t entry, gfp_t gfp, struct fault_desc *desc) {
  if (area_ra_in_use()) return swap_readahead_area(entry, gfp, desc);
  return swap_readahead_cluster(entry, gfp, desc->area, desc->address);
}

// ---- releasing pages ------------------------------------------------------------------------------------

namespace {

// A page no longer mapped gives up its swap-cache copy when that is free to go.
inline void drop_unmapped_swap_copy(struct page *page) {
  // Only tries the lock, so releasing a page never waits for its holder; a page that is locked
  // simply keeps its swap copy.
  if (in_swap_cache(page) && !page_mapped(page) && trylock_page(page)) {
    swap_cache_try_free_page(page);
    unlock_page(page);
  }
}

} // namespace

// The swap copy goes first, while the caller's reference still keeps the page alive.
void swap_page_release(struct page *page) {
  drop_unmapped_swap_copy(page);
  put_page(page);
}

void release_pages_dropping_swap_cache(struct page **pages, int nr) {
  // Pages still waiting in this CPU's batches are moved on to the LRU lists before their swap
  // copies are tried.
  lru_drain_local_batches();
  for (int i = 0; i < nr; i++) drop_unmapped_swap_copy(pages[i]);
  release_pages(pages, nr);
}

// ---- totals and report ----------------------------------------------------------------------------------

unsigned long swap_cache_total_pages(void) {
  unsigned long total = 0;
  for (unsigned int type = 0; type < MAX_SWAPFILES; type++) {
    struct address_space *spaces = READ_ONCE(swap_spaces[type]);
    if (!spaces) continue;
    struct swap_info *si = swap_info_table[type];
    if (!si || !(si->flags & SWP_LIVE)) continue;
    for (unsigned int i = 0; i < swap_space_count[type]; i++) total += spaces[i].nr_cached_pages;
  }
  return total;
}

unsigned long swap_cache_page_count(void) { return swap_cache_total_pages(); }

void swap_cache_report(void) {
  unsigned long total, free;
  swap_info_totals(&total, &free);
  printk("%lu pages in swap cache\n", swap_cache_total_pages());
  printk("Swap cache stats: add %lu, delete %lu, find %lu/%lu\n", (unsigned long)swap_cache_info.added,
         (unsigned long)swap_cache_info.deleted, (unsigned long)swap_cache_info.found,
         (unsigned long)swap_cache_info.lookups);
  // Turns pages into kB: with 4 kB pages the shift is 2, so 1000 pages print as 4000kB.
  printk("Free swap  = %ldkB\n", READ_ONCE(nr_swap_pages) << (PAGE_SHIFT - 10));
  printk("Total swap = %lukB\n", total << (PAGE_SHIFT - 10));
}

// ---- settings ---------------------------------------------------------------------------------------------

namespace {

ssize_t vma_ra_enabled_show(struct kobject *, struct kobject_attribute *, char *buf) {
  return sysfs_emit(buf, "%s\n", vma_ra_enabled ? "true" : "false");
}

ssize_t vma_ra_enabled_store(struct kobject *, struct kobject_attribute *, const char *buf, size_t count) {
  // Only the start is compared, so the newline that echo adds does no harm. Other input returns
  // -EINVAL and leaves the setting as it was.
  if (!strncmp(buf, "true", 4) || !strncmp(buf, "1", 1))
    vma_ra_enabled = true;
  else if (!strncmp(buf, "false", 5) || !strncmp(buf, "0", 1))
    vma_ra_enabled = false;
  else
    return -EINVAL;
  return (ssize_t)count;
}

struct kobject_attribute vma_ra_enabled_attr = {{"vma_ra_enabled", 0644}, vma_ra_enabled_show, vma_ra_enabled_store};
struct sysfs_attribute *swap_attrs[] = {&vma_ra_enabled_attr.attr, nullptr};
const struct sysfs_attribute_group swap_attr_group = {"swap", nullptr, nullptr, swap_attrs, nullptr};

// The lower bound of zero keeps negative numbers out of a value used as a shift count; the empty
// entry ends the table.
struct sysctl_table swap_sysctls[] = {
    {.name = "page-cluster", .data = &page_cluster, .maxlen = sizeof(int), .mode = 0644,
     .handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO},
    {},
};

} // namespace

extern struct kobject *kernel_kobj;
struct kobject *mm_kobj;

static int __init swap_state_setup(void) {
  // The value is a power of two: below 4096 pages of memory the window is at most 4 pages,
  // otherwise 8.
  page_cluster = totalram_pages() < 4096 ? 2 : 3;
  register_sysctl("vm", swap_sysctls);
  mm_kobj = kobject_create_and_add("mm", kernel_kobj);
  if (!mm_kobj) {
    pr_err("failed to create swap kobject\n");
    return -ENOMEM;
  }
  // A failure here is only logged, as swapping works without the switch and vma_ra_enabled keeps
  // its default.
  if (sysfs_create_group(mm_kobj, &swap_attr_group)) pr_err("failed to register swap group\n");
  return 0;
}
device_initcall(swap_state_setup);
