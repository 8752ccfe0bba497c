// Page reclaim: the engine that scans the LRU lists of a node, decides
// page by page what to keep, rotate, write or free, puts the survivors
// back and frees the rest; and the isolation and put-back of single pages
// that migration, memory locking and the advice calls use.
//
// Clean file pages are freed, dirty ones are written by kswapd through the
// filesystem's writepage (direct reclaim only marks them and activates
// them); anonymous pages get a swap slot and go out through the swap
// cache while a swap area has room, and stay where they are otherwise.
#include "nolvo/vmscan.h"

#include "nolvo/backing-dev.h"
#include "nolvo/blkdev.h"
#include "nolvo/buffer_head.h"
#include "nolvo/compaction.h"
#include "nolvo/fs.h"
#include "nolvo/init.h"
#include "nolvo/sysctl.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/lru.h"
#include "nolvo/memcontrol.h"
#include "nolvo/mm.h"
#include "nolvo/mm_util.h"
#include "nolvo/mman.h"
#include "nolvo/pagemap.h"
#include "nolvo/pagevec.h"
#include "nolvo/printk.h"
#include "nolvo/ratelimit.h"
#include "nolvo/rmap.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/shrinker.h"
#include "nolvo/swap.h"
#include "nolvo/swap_cgroup.h"
#include "nolvo/timer.h"
#include "nolvo/vmstat.h"
#include "nolvo/writeback.h"
#include "internal.h"

// The weight of anonymous pages out of 200 when scan_targets splits the work. With equal reclaim
// costs, 60 gives anonymous lists 60 parts and file lists 140. A memory group other than the root
// uses its own value instead.
int vm_swappiness = 60;

// The file weight is computed as 200 minus swappiness and cast to an unsigned type, so a larger
// setting would wrap to a huge weight. This bound and that formula must change together.
static const int swappiness_max = 200;
static struct sysctl_table vmscan_sysctls[] = {
    {.name = "swappiness", .data = &vm_swappiness, .maxlen = sizeof(int), .mode = 0644,
     .handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = (void *)&swappiness_max},
    {},
};

static int __init vmscan_sysctls_init(void) {
  register_sysctl("vm", vmscan_sysctls);
  return 0;
}
device_initcall(vmscan_sysctls_init);

namespace {

inline void lru_lock_irq(struct pglist_data *pgdat) { spin_lock_irq(&pgdat->lru_list_lock); }
inline void lru_unlock_irq(struct pglist_data *pgdat) { spin_unlock_irq(&pgdat->lru_list_lock); }

inline struct page *lru_to_page(struct list_head *head) { return list_last_entry(head, struct page, lru); }
inline unsigned long page_nr(struct page *page) { return 1UL << compound_order(page); }

// Swaps an exact expected count for zero in one atomic step. Any extra holder makes it fail, and
// while the count is zero atomic_inc_not_zero fails as well, so nobody can gain a new reference
// that way until page_ref_unfreeze.
inline bool page_ref_freeze(struct page *page, int count) {
  return atomic_cmpxchg(&page->_refcount, count, 0) == count;
}
inline void page_ref_unfreeze(struct page *page, int count) { set_page_count(page, count); }
inline bool page_has_private(const struct page *page) { return PagePrivate(page) || PagePrivate2(page); }
// The swap-cache flag is trusted only on swap-backed pages; the flag alone does not prove that the
// page has a swap slot.
inline bool page_in_swap_cache(const struct page *page) {
  return PageSwapBacked(page) && page_flag_test(page, PG_swapcache);
}

// Pages of free swap (none without an active swap area).
unsigned long free_swap_pages() {
  unsigned long total = 0, free = 0;
  swap_info_totals(&total, &free);
  return free;
}
bool swap_exists() {
  unsigned long total = 0, free = 0;
  swap_info_totals(&total, &free);
  return total != 0;
}

// A null target_cgroup means that the whole node is short of memory, not that one group has
// reached its limit.
inline bool global_reclaim(const struct reclaim_control *rc) { return !rc->target_cgroup; }
// Waiting for writeback in reclaim is sound except under the legacy
// hierarchy's cgroup reclaim.
inline bool writeback_throttling_sane(const struct reclaim_control *rc) {
  return global_reclaim(rc) || memory_cgrp_subsys_on_dfl_key;
}

// Turns a list number into a statistics item by adding it to the first one, so the NR_* items must
// stay in the same order as enum lru_list.
inline unsigned long lru_set_size(struct lru_set *set, enum lru_list list) {
  return memcg_lruvec_stat_read(set, (int)NR_INACTIVE_ANON + (int)list);
}

// Integer square root, rounded down, found one binary digit at a time from the highest power of
// four not above x. For x = 10 the bit starts at 4: r becomes 4 with 6 left, then bit 1 makes r =
// 2 + 1 = 3. Zero shifts the bit away entirely and returns 0.
unsigned int isqrt(unsigned long x) {
  unsigned long r = 0, bit = 1UL << 30;
  while (bit > x) bit >>= 2;
  while (bit) {
    if (x >= r + bit) {
      x -= r + bit;
      r = (r >> 1) + bit;
    } else {
      r >>= 1;
    }
    bit >>= 2;
  }
  return (unsigned int)r;
}

// The buffer cache's verdict on its live buffer heads against their limit.
inline bool buffer_heads_over_limit() { return buffer_heads_over_max != 0; }

} // namespace

bool current_is_kswapd(void) { return current_task && (current_task->flags & PF_KSWAPD); }

// With the controller off, the node's own embedded set holds the pages; with it on, the root
// group's set for this node does. The back pointer to the node is filled in on first use, which is
// why other functions here fall back to node 0 when it is still null.
struct lru_set *node_lru_set(struct pglist_data *pgdat) {
  struct lru_set *set = mem_cgroup_disabled() ? &pgdat->lru_set : &memcg_node(&memcg_root, pgdat->node_id)->lru;
  if (!set->node) set->node = pgdat;
  return set;
}

// ---- the slab credit ---------------------------------------------------------------------

void reclaim_credit_hang(struct reclaim_credit *credit) {
  // A task carries one credit at a time, so a nested hang would overwrite the outer one and lose
  // its count. node_shrink adds the pages counted here to pages_reclaimed after each pass.
  WARN_ON(current_task->reclaim_credit);
  credit->slab_pages_freed = 0;
  current_task->reclaim_credit = credit;
}

void reclaim_credit_remove(struct reclaim_credit *credit) {
  WARN_ON(current_task->reclaim_credit != credit);
  current_task->reclaim_credit = nullptr;
}

// ---- list sizes ------------------------------------------------------------------------------

bool lru_inactive_low_counts(unsigned long inactive, unsigned long active) {
  // The allowed ratio of active to inactive pages grows with the square root of the size. With 4
  // KiB pages, 262144 pages are 1 GiB and give isqrt(10) = 3: 60000 inactive against 202144 active
  // is low, since 180000 < 202144. Below 1 GiB the ratio is 1, so the inactive list is low as soon
  // as it is the smaller one.
  unsigned long gb = (inactive + active) >> (30 - PAGE_SHIFT);
  unsigned long ratio = gb ? isqrt(10 * gb) : 1;
  return (u64)inactive * ratio < active;
}

// Takes the inactive list of either kind and finds its active partner by adding LRU_ACTIVE, so an
// active list must not be passed in.
bool lru_inactive_low(struct lru_set *set, enum lru_list inactive_list) {
  return lru_inactive_low_counts(lru_set_size(set, inactive_list),
                                 lru_set_size(set, (enum lru_list)(inactive_list + LRU_ACTIVE)));
}

unsigned long lru_size_below_zone(struct lru_set *set, enum lru_list list, int zone_index) {
  // A negative index means no zone is eligible. A too large one is clamped in the loop below, and
  // the zone at the index itself is included.
  if (zone_index < 0) return 0;
  struct pglist_data *pgdat = set->node ? set->node : NODE_DATA(0);
  // With the controller on, a group's set counts only its own pages per zone.
  struct mem_cgroup *memcg = mem_cgroup_disabled() ? nullptr : lru_set_memcg(set);
  // container_of is valid here because a set that has a memory group is embedded in that group's
  // memcg_node_info. Without a group the zone's own counters are used, which cover all pages of
  // the zone.
  const unsigned long(*own)[NR_LRU_LISTS] =
      memcg ? container_of(set, struct memcg_node_info, lru)->lru_zone_size : nullptr;
  unsigned long size = 0;
  for (int z = 0; z <= min(zone_index, MAX_NR_ZONES - 1); z++) {
    struct zone *zone = &pgdat->node_zones[z];
    if (!managed_zone(zone)) continue;
    size += own ? READ_ONCE(own[z][list])
                : zone_page_state(zone, (enum zone_stat_item)((int)NR_ZONE_INACTIVE_ANON + (int)list));
  }
  return size;
}

// ---- isolation -------------------------------------------------------------------------------

int lru_page_isolate_one(struct page *page, unsigned int mode) {
  if (!PageLRU(page)) return -EINVAL;
  if (PageUnevictable(page) && !(mode & ISOLATE_UNEVICTABLE_OK)) return -EINVAL;
  if (mode & ISOLATE_ASYNC) {
    if (PageWriteback(page)) return -EBUSY;
    if (PageDirty(page)) {
      // The page lock keeps the mapping attached while its operations are read. It is only tried,
      // because lru_isolate_batch calls this function under the LRU spinlock, where sleeping is
      // not allowed.
      if (!trylock_page(page)) return -EBUSY;
      struct address_space *mapping = page_mapping(page);
      bool migratable = !mapping || mapping->aops->migratepage;
      unlock_page(page);
      if (!migratable) return -EBUSY;
    }
  }
  if ((mode & ISOLATE_UNMAPPED_ONLY) && page_mapped(page)) return -EBUSY;
  // A count of zero means the page is already on its way to being freed, and a plain increment
  // would revive it. The LRU flag is cleared only once the reference is held.
  if (!atomic_inc_not_zero(&page->_refcount)) return -EBUSY;
  ClearPageLRU(page);
  return 0;
}

// Takes a single page off its list, with an extra reference for the caller. The caller must
// already hold a reference, because get_page does not guard against a count of zero.
// lru_cache_add_and_put is the way back.
int isolate_lru_page(struct page *page) {
  static DEFINE_RATELIMIT_RECORD(tail_rs, 5 * HZ, 10);
  if (PageTail(page) && ___ratelimit(&tail_rs, "isolate_lru_page")) pr_warn("trying to isolate tail page\n");
  // A cheap look without the lock to turn away most hopeless cases. The answer can change before
  // the lock is taken, so the flag is tested again under it and -EBUSY stays the result if the
  // page has gone.
  if (!PageLRU(page)) return -EBUSY;
  struct pglist_data *pgdat = page_pgdat(page);
  int ret = -EBUSY;
  lru_lock_irq(pgdat);
  if (PageLRU(page)) {
    struct lru_set *set = memcg_page_lru_set(page, pgdat);
    get_page(page);
    ClearPageLRU(page);
    lru_list_del(page, set, page_lru(page));
    ret = 0;
  }
  lru_unlock_irq(pgdat);
  return ret;
}

void lru_cache_add_and_put(struct page *page) {
  // The add comes first, while the reference from isolation still keeps the page alive; dropping
  // that reference first could free it.
  lru_cache_add(page);
  put_page(page);
}

namespace {

// Takes up to `count` eligible pages from the tail of a list onto `dst`:
// the number taken; *scanned gets every page looked at.
unsigned long lru_isolate_batch(unsigned long count, struct lru_set *set, struct list_head *dst,
                                unsigned long *scanned, struct reclaim_control *rc, enum lru_list list) {
  struct list_head *src = &set->lists[list];
  unsigned long taken_zone[MAX_NR_ZONES] = {};
  unsigned long skipped_zone[MAX_NR_ZONES] = {};
  unsigned long looked = 0, total_scan = 0, taken = 0;
  unsigned int mode = rc->allow_unmap ? 0 : ISOLATE_UNMAPPED_ONLY;
  LIST_HEAD(skipped);
  // Only pages from eligible zones use up the count, so a run of pages from higher zones cannot
  // end the batch with nothing taken. Busy pages do count, which ends the loop although they go
  // back onto the same list. A compound page counts with its full size, so the batch may
  // overshoot.
  while (looked < count && !list_empty(src)) {
    struct page *page = lru_to_page(src);
    unsigned long nr = page_nr(page);
    int zid = (int)page_zonenum(page);
    total_scan += nr;
    if (zid > rc->highest_zone) {
      // Parked on a side list, because a page returned to the source at once would be met again in
      // this loop, without ever using up the count.
      list_move(&page->lru, &skipped);
      skipped_zone[zid] += nr;
      continue;
    }
    looked += nr;
    if (lru_page_isolate_one(page, mode) == 0) {
      list_move(&page->lru, dst);
      taken += nr;
      taken_zone[zid] += nr;
    } else {
      // Being freed elsewhere, or busy: to the head, out of the way.
      list_move(&page->lru, src);
    }
  }
  if (!list_empty(&skipped)) {
    // The skipped pages go to the head, the far end from where scanning starts, so that the next
    // batch does not have to step over them again at once.
    list_splice(&skipped, src);
    for (int z = 0; z < MAX_NR_ZONES; z++)
      if (skipped_zone[z]) __count_vm_events((enum vm_event_item)(PGSKIP_DMA + z), (long)skipped_zone[z]);
  }
  // The list sizes are corrected once per zone instead of once per page. This must happen before
  // the caller drops the LRU lock, or the sizes would disagree with the lists.
  for (int z = 0; z < MAX_NR_ZONES; z++)
    if (taken_zone[z]) lru_list_size_add(set, z, list, -(long)taken_zone[z]);
  *scanned = total_scan;
  return taken;
}

} // namespace

// Puts isolated pages back on their lists (the LRU lock held; it is dropped
// around the pages that need more): the pages moved.  Pages whose last
// reference went are left on `list` for the caller to free.
static unsigned long lru_return_isolated(struct lru_set *set, struct list_head *list) {
  struct pglist_data *pgdat = set->node ? set->node : NODE_DATA(0);
  LIST_HEAD(pages_to_free);
  unsigned long moved = 0;
  while (!list_empty(list)) {
    struct page *page = lru_to_page(list);
    // A page that became unevictable, for instance by being locked in memory, goes through the
    // normal add path with the lock dropped. Dropping it is harmless to the walk because `list` is
    // private to the caller.
    if (!page_is_evictable(page)) {
      list_del(&page->lru);
      lru_unlock_irq(pgdat);
      lru_cache_add_and_put(page);
      lru_lock_irq(pgdat);
      continue;
    }
    // The page's own group decides where it goes, which need not be the set that the caller was
    // scanning.
    struct lru_set *own = memcg_page_lru_set(page, pgdat);
    SetPageLRU(page);
    enum lru_list kind = page_lru(page);
    list_del(&page->lru);
    // The page must be flagged and listed before the reference is dropped. If another holder drops
    // the last one afterwards, it finds a normal LRU page to take off; if the last one goes here,
    // the branch below undoes the add.
    lru_list_add(page, own, kind);
    if (put_page_testzero(page)) {
      __ClearPageLRU(page);
      __ClearPageActive(page);
      lru_list_del(page, own, kind);
      if (PageCompound(page)) {
        // Compound pages are freed right here through their destructor, outside the spinlock, so
        // they never reach the list handed back to the caller.
        lru_unlock_irq(pgdat);
        destroy_compound_page(page);
        lru_lock_irq(pgdat);
      } else {
        list_add(&page->lru, &pages_to_free);
      }
    } else {
      unsigned long nr = page_nr(page);
      moved += nr;
      if (PageActive(page)) workingset_clock_advance(own, nr);
    }
  }
  // The loop has emptied `list`, so from here on it holds nothing but single pages with a count of
  // zero. The caller frees them after releasing the lock.
  list_splice(&pages_to_free, list);
  return moved;
}

// Moves pages that have become evictable from the unevictable list to the inactive list of their
// kind. The lock is kept across neighbouring pages of the same node and changed only when the node
// changes.
void check_move_unevictable_pages(struct pagevec *pvec) {
  struct pglist_data *locked = nullptr;
  unsigned long rescued = 0, scanned = 0;
  for (unsigned int i = 0; i < pagevec_count(pvec); i++) {
    struct page *page = pvec->pages[i];
    struct pglist_data *pgdat = page_pgdat(page);
    scanned++;
    if (pgdat != locked) {
      if (locked) lru_unlock_irq(locked);
      locked = pgdat;
      lru_lock_irq(pgdat);
    }
    if (!PageLRU(page) || !PageUnevictable(page)) continue;
    if (page_is_evictable(page)) {
      struct lru_set *set = memcg_page_lru_set(page, pgdat);
      lru_list_del(page, set, LRU_UNEVICTABLE);
      // The flag is cleared between the two list operations: the removal names the unevictable
      // list explicitly, and the add must see the page in its new state.
      ClearPageUnevictable(page);
      lru_list_add(page, set, page_lru_base_type(page));
      rescued++;
    }
  }
  // Counted before the unlock because these counter variants rely on interrupts being off. An
  // empty vector takes no lock and counts nothing.
  if (locked) {
    __count_vm_events(UNEVICTABLE_PGRESCUED, (long)rescued);
    __count_vm_events(UNEVICTABLE_PGSCANNED, (long)scanned);
    lru_unlock_irq(locked);
  }
}

// ---- detaching from the mapping ------------------------------------------------------------------

int page_detach_from_mapping(struct address_space *mapping, struct page *page, bool reclaimed,
                             struct mem_cgroup *target) {
  BUG_ON(!PageLocked(page));
  BUG_ON(mapping != page_mapping(page));
  unsigned long flags;
  xa_lock_irqsave(&mapping->pages, flags);
  // One reference belongs to the caller and one per base page to the cache: 2 for a single page,
  // 513 for a page of order 9. Private data must be released beforehand, since its reference would
  // make the freeze fail.
  int expected = 1 + (int)page_nr(page);
  if (!page_ref_freeze(page, expected)) goto cannot_free;
  // The dirty flag must be read after the freeze. Checked earlier, a holder could still write to
  // the page, mark it dirty and drop its reference in between, and the new data would be thrown
  // away with the page.
  if (unlikely(PageDirty(page))) {
    page_ref_unfreeze(page, expected);
    goto cannot_free;
  }
  if (page_in_swap_cache(page)) {
    swp_entry_t entry = {page->private_data};
    // The shadow left in the page's place lets a later fault recognise that the page was evicted
    // recently. It is pointless for a plain removal or for a mapping that is being torn down.
    void *shadow = reclaimed && !mapping_exiting(mapping) ? workingset_evict_shadow(page, target) : nullptr;
    memcg_swap_out(page, entry);
    swap_cache_remove_locked(page, entry, shadow);
    xa_unlock_irqrestore(&mapping->pages, flags);
    // The slot is released only after the entry has left the cache and the lock is dropped;
    // `entry` was copied from the page beforehand for this purpose.
    swap_slot_release_cache(page, entry);
    return 1;
  }
  {
    // Read while the page is still in the cache. Once it has been removed and the lock dropped,
    // the page no longer holds the mapping in place.
    void (*freepage)(struct page *) = mapping->aops->freepage;
    void *shadow = nullptr;
    if (reclaimed && !PageSwapBacked(page) && !mapping_exiting(mapping))
      shadow = workingset_evict_shadow(page, target);
    page_cache_remove_locked(page, shadow);
    xa_unlock_irqrestore(&mapping->pages, flags);
    if (freepage) freepage(page);
  }
  return 1;
cannot_free:
  xa_unlock_irqrestore(&mapping->pages, flags);
  return 0;
}

// Removal for callers that keep the page: no shadow is left, and the frozen count is set back to
// 1, so the caller ends up as the sole owner. The page must be locked, and 0 means it is still in
// use or dirty.
int mapping_remove_page(struct address_space *mapping, struct page *page) {
  if (!page_detach_from_mapping(mapping, page, false, nullptr)) return 0;
  // The cache's reference went with the entry: the caller's is left.
  page_ref_unfreeze(page, 1);
  return 1;
}

// ---- page-out --------------------------------------------------------------------------------------

namespace {

// The verdict also says who holds the page lock: after keep, activate and clean the page is still
// locked, while after success writepage has already unlocked it.
enum class pageout_verdict { keep, activate, success, clean };

// Keeps reclaim from piling onto a congested device, with two exceptions: tasks flagged for swap
// writing, and a task whose own backing device this is.
bool may_write_to_inode(struct inode *inode) {
  if (current_task->flags & PF_SWAPWRITE) return true;
  if (!inode_congested(inode, WB_ASYNC_CONGESTED)) return true;
  return inode_to_bdi(inode) == current_task->backing_dev;
}

void handle_write_error(struct address_space *mapping, struct page *page, int error) {
  lock_page(page);
  // writepage released the page lock, so the page may have been truncated or moved to another
  // mapping since then. The error is recorded only if the page still belongs to the mapping that
  // failed.
  if (page_mapping(page) == mapping) mapping_set_error(mapping, error);
  unlock_page(page);
}

// Starts the write of one dirty page without waiting for it. A page with any further reference is
// kept at once, since it could not be freed after the write and the I/O would gain nothing.
pageout_verdict pageout(struct page *page, struct address_space *mapping, struct page_batch_stats *stats) {
  // The caller's and the cache's references, and the private data's.
  if (page_count(page) - (page_has_private(page) ? 1 : 0) != 2) return pageout_verdict::keep;
  if (!mapping) {
    // Without a mapping there is nowhere to write to. Such a page can still be held by its
    // buffers, and once they are freed the leftover dirty flag has no meaning.
    if (page_has_private(page) && try_to_free_buffers(page)) {
      ClearPageDirty(page);
      pr_info("vmscan: %s: orphaned page\n", "pageout");
      return pageout_verdict::clean;
    }
    return pageout_verdict::keep;
  }
  if (!mapping->aops->writepage) return pageout_verdict::activate;
  if (!may_write_to_inode(mapping->host)) return pageout_verdict::keep;
  // The flag was already clear, so nothing needs writing and the caller may go on to free the
  // page.
  if (!clear_page_dirty_for_io(page)) return pageout_verdict::clean;
  struct writeback_request wbc = {};
  wbc.mode = SYNC_NO_WAIT;
  wbc.pages_to_write = (s32)RECLAIM_BATCH;
  wbc.start_byte = 0;
  wbc.end_byte = 0x7fffffffffffffffLL;
  wbc.from_reclaim = 1;
  // Set before the write starts, because the I/O can finish before writepage returns. If no
  // writeback is running afterwards, the flag is cleared again, as reclaim_page_list reads it as a
  // sign that the page came round while being written.
  SetPageReclaim(page);
  int res = mapping->aops->writepage(page, &wbc);
  if (res < 0) handle_write_error(mapping, page, res);
  if (res == AOP_WRITEPAGE_ACTIVATE) {
    ClearPageReclaim(page);
    return pageout_verdict::activate;
  }
  if (!PageWriteback(page)) ClearPageReclaim(page);
  mod_node_page_state(page_pgdat(page), NR_VMSCAN_WRITE, 1);
  stats->written++;
  return pageout_verdict::success;
}

enum class ref_verdict { reclaim, reclaim_clean, keep, activate };

// Decides from the accessed bits in the page tables and the page's referenced flag. One mapped use
// sets the flag and earns another round on the inactive list; a second one on the next scan
// activates the page. Two uses at once, or an executable mapping of a file page, activate it
// straight away.
ref_verdict page_references(struct page *page, struct reclaim_control *rc, struct page_batch_stats *stats,
                            unsigned long nr) {
  unsigned long area_flags = 0;
  int refs = page_reference_count_walk(page, 1, rc->target_cgroup, &area_flags);
  bool had_referenced = PageReferenced(page);
  ClearPageReferenced(page);
  // A mapping locked in memory overrides the use counts: the page is sent on to the unmap step
  // instead of being activated.
  if (area_flags & VM_LOCKED) return ref_verdict::reclaim;
  if (refs > 0) {
    SetPageReferenced(page);
    if (had_referenced || refs > 1 || ((area_flags & VM_EXEC) && !PageSwapBacked(page)))
      return ref_verdict::activate;
    stats->kept_referenced += (u32)nr;
    return ref_verdict::keep;
  }
  // Referenced earlier but not through a mapping since. Such a file page may go if it is clean,
  // but reclaim_page_list will not start a write for it.
  if (had_referenced && !PageSwapBacked(page)) return ref_verdict::reclaim_clean;
  return ref_verdict::reclaim;
}

// A page whose count suggests a pin for direct I/O.
inline bool page_maybe_pinned(struct page *page) {
  // The pin counter lives in the third page of a compound page, so it exists from order 2 on. For
  // smaller pages a high reference count stands in for it; a page that merely has many users is
  // then kept too, which costs only a missed reclaim.
  if (compound_order(page) >= 2) return atomic_read(&page[2].compound_pincount) > 0;
  return page_ref_count(page) >= 1024;
}

} // namespace

// Takes isolated pages and tries to free each one. Pages that survive are left on `list`, still
// isolated, and the caller must put them back. The result counts base pages, and `stats` tells the
// caller why pages stayed. With ignore_references set, recent use does not save a page.
unsigned long reclaim_page_list(struct list_head *list, struct pglist_data *pgdat, struct reclaim_control *rc,
                                struct page_batch_stats *stats, bool ignore_references) {
  LIST_HEAD(ret_pages);
  LIST_HEAD(free_pages);
  unsigned long reclaimed = 0;
  *stats = {};
  while (!list_empty(list)) {
    _cond_resched();
    struct page *page = lru_to_page(list);
    list_del(&page->lru);
    // A locked page is in use by somebody, perhaps for I/O, and waiting for it would hold up the
    // whole batch.
    if (!trylock_page(page)) goto keep;
    {
      unsigned long nr = page_nr(page);
      rc->pages_scanned += (u32)nr;
      if (unlikely(!page_is_evictable(page))) goto activate_locked;
      if (!rc->allow_unmap && page_mapped(page)) goto keep_locked;
      // Writing to swap needs no filesystem locks, so for swap-cache pages permission for I/O is
      // enough. Other pages need __GFP_FS, since the caller may already hold locks that the
      // filesystem would take.
      bool may_enter_fs = (rc->alloc_flags & __GFP_FS) || (page_in_swap_cache(page) && (rc->alloc_flags & __GFP_IO));

      bool dirty = false, writeback = false;
      if (!PageSwapBacked(page) && !PageAnon(page)) {
        dirty = PageDirty(page);
        writeback = PageWriteback(page);
        // With private data the page flags may not tell the full story, so the filesystem may
        // correct both answers.
        if (page_has_private(page)) {
          struct address_space *m = page_mapping(page);
          if (m && m->aops->is_dirty_writeback) m->aops->is_dirty_writeback(page, &dirty, &writeback);
        }
      }
      if (dirty || writeback) stats->dirty++;
      if (dirty && !writeback) stats->unqueued_dirty++;
      struct address_space *mapping = page_mapping(page);
      if (((dirty || writeback) && mapping && mapping->host && inode_congested(mapping->host, WB_ASYNC_CONGESTED)) ||
          (writeback && PageReclaim(page)))
        stats->congested++;

      if (PageWriteback(page)) {
        // The page went round the whole list while its write was still running, on a node already
        // known to be full of such pages. The count makes node_shrink pause kswapd until writes
        // catch up.
        if (current_is_kswapd() && PageReclaim(page) && test_bit(NODE_WRITEBACK_SEEN, &pgdat->reclaim_flags)) {
          stats->immediate++;
          goto activate_locked;
        } else if (writeback_throttling_sane(rc) || !PageReclaim(page) || !may_enter_fs) {
          // The usual case: mark the page and move on. If it is met again under writeback, the
          // mark shows that scanning is faster than the device.
          SetPageReclaim(page);
          stats->writeback++;
          goto activate_locked;
        } else {
          unlock_page(page);
          // Legacy group reclaim has no other brake, so it waits here. The page lock is released
          // first, and the page returns to the tail, where the loop picks it up next.
          wait_on_page_writeback(page);
          list_add_tail(&page->lru, list);
          continue;
        }
      }

      ref_verdict ref = ref_verdict::reclaim;
      if (!ignore_references) {
        ref = page_references(page, rc, stats, nr);
        if (ref == ref_verdict::activate) goto activate_locked;
        if (ref == ref_verdict::keep) goto keep_locked;
      }

      // An anonymous page without a swap slot has nowhere to be written. It needs permission for
      // I/O and must not be pinned, as a device could still write to it after its contents were
      // saved. Adding it to the swap cache gives it a mapping, which is why `mapping` is read
      // again.
      if (PageAnon(page) && PageSwapBacked(page) && !page_in_swap_cache(page)) {
        if (!(rc->alloc_flags & __GFP_IO)) goto keep_locked;
        if (page_maybe_pinned(page)) goto keep_locked;
        if (!swap_add_page(page)) goto activate_locked;
        may_enter_fs = true;
        mapping = page_mapping(page);
      }

      if (page_mapped(page)) {
        bool was_swapbacked = PageSwapBacked(page);
        // The flush of stale translations on other processors is put off and done for many pages
        // at once. It must still happen before a page is written and before it is freed, and both
        // places below see to that.
        if (!page_unmap_all_mappings(page, UNMAP_BATCH_FLUSH)) {
          stats->unmap_failed += (u32)nr;
          // A page that was freeable without writing has turned swap-backed again, so its contents
          // are needed after all. reclaim_clean_file_pages uses this count to correct its
          // statistics.
          if (!was_swapbacked && PageSwapBacked(page)) stats->lazyfree_failed += (u32)nr;
          goto activate_locked;
        }
      }

      if (PageDirty(page)) {
        // Writing single file pages from reclaim is a last resort. It is left to kswapd, on a node
        // flagged as full of unqueued dirty pages, for a page already marked on an earlier round.
        // In all other cases the page is just marked and activated.
        if (!PageSwapBacked(page) &&
            (!current_is_kswapd() || !PageReclaim(page) || !test_bit(NODE_DIRTY_SEEN, &pgdat->reclaim_flags))) {
          mod_node_page_state(pgdat, NR_VMSCAN_IMMEDIATE, (long)nr);
          SetPageReclaim(page);
          goto activate_locked;
        }
        if (ref == ref_verdict::reclaim_clean || !may_enter_fs || !rc->allow_write) goto keep_locked;
        // Until the flush, another processor could keep writing through a stale translation while
        // the page is on its way to disk, and that change would be lost.
        unmap_batch_flush_dirty();
        switch (pageout(page, mapping, stats)) {
        case pageout_verdict::keep:
          goto keep_locked;
        case pageout_verdict::activate:
          goto activate_locked;
        case pageout_verdict::success:
          // The write is still running or the page was dirtied again; a later scan will find it
          // clean. The jump skips the unlock because writepage has already released the lock.
          if (PageWriteback(page) || PageDirty(page)) goto keep;
          if (!trylock_page(page)) goto keep;
          if (PageDirty(page) || PageWriteback(page)) goto keep_locked;
          // The page was unlocked for a while, so the mapping taken earlier may no longer be its
          // own.
          mapping = page_mapping(page);
          break;
        case pageout_verdict::clean:
          break;
        }
      }

      if (page_has_private(page)) {
        // The private data holds a reference of its own, so the exact count needed for detaching
        // cannot be reached until it is released.
        if (!try_to_release_page(page, rc->alloc_flags)) goto activate_locked;
        // A truncated page that was alive only because of its buffers: what remains is the
        // isolation's reference. If somebody else took one briefly, that holder frees the page,
        // and it counts as reclaimed here all the same.
        if (!mapping && page_count(page) == 1) {
          unlock_page(page);
          if (put_page_testzero(page)) goto free_it;
          // A page that only the buffers held: gone from here once its holder lets go.
          reclaimed += nr;
          continue;
        }
      }

      // An anonymous page whose contents may be dropped has no cache reference, so the expected
      // count is 1 instead of 2. If it was written to since, the data matters again and the page
      // stays. The dirty check follows the freeze for the same reason as in
      // page_detach_from_mapping.
      if (PageAnon(page) && !PageSwapBacked(page)) {
        if (!page_ref_freeze(page, 1)) goto keep_locked;
        if (PageDirty(page)) {
          page_ref_unfreeze(page, 1);
          goto keep_locked;
        }
        count_vm_event(PGLAZYFREED);
        memcg_event_count_add(page_memcg(page), PGLAZYFREED, 1);
      } else if (!mapping || !page_detach_from_mapping(mapping, page, true, rc->target_cgroup)) {
        goto keep_locked;
      }
      unlock_page(page);
    free_it:
      reclaimed += nr;
      if (PageCompound(page))
        destroy_compound_page(page);
      else
        list_add(&page->lru, &free_pages);
      continue;
    }
  activate_locked:
    // A page going back while swap runs short, or locked in memory for
    // good, need not keep its slot.
    if (page_in_swap_cache(page) && (memcg_swap_full(page) || PageMlocked(page))) swap_cache_try_free_page(page);
    // Pages locked in memory are not activated, because the put-back sends them to the unevictable
    // list. Index 0 of the statistics is for swap-backed pages and index 1 for file pages.
    if (!PageMlocked(page)) {
      int kind = PageSwapBacked(page) ? 0 : 1;
      SetPageActive(page);
      stats->activated[kind] += (u32)page_nr(page);
      memcg_event_count_add(page_memcg(page), PGACTIVATE, 1);
    }
  keep_locked:
    unlock_page(page);
  keep:
    list_add(&page->lru, &ret_pages);
  }
  memcg_uncharge_page_list(&free_pages);
  // Must come before the pages are handed to the allocator. Otherwise a stale translation could
  // still reach a page that already belongs to someone else.
  unmap_batch_flush();
  pages_free_list_to_cpu_cache(&free_pages);
  list_splice(&ret_pages, list);
  count_vm_events(PGACTIVATE, (long)(stats->activated[0] + stats->activated[1]));
  return reclaimed;
}

// ---- the inactive and active lists ---------------------------------------------------------------

namespace {

inline bool is_file_lru(enum lru_list list) { return list == LRU_INACTIVE_FILE || list == LRU_ACTIVE_FILE; }

// Limits how many pages direct reclaimers may hold off the lists at once; kswapd is exempt, so
// that progress does not depend on them. Callers allowed both I/O and filesystem work get an
// eighth of the limit, such as 1000 for 8000 inactive pages. Restricted callers therefore do not
// get stuck behind them while holding locks the others need.
bool too_many_isolated(struct pglist_data *pgdat, bool file, struct reclaim_control *rc) {
  if (current_is_kswapd()) return false;
  if (!writeback_throttling_sane(rc)) return false;
  unsigned long inactive, isolated;
  if (file) {
    inactive = node_page_state(pgdat, NR_INACTIVE_FILE);
    isolated = node_page_state(pgdat, NR_ISOLATED_FILE);
  } else {
    inactive = node_page_state(pgdat, NR_INACTIVE_ANON);
    isolated = node_page_state(pgdat, NR_ISOLATED_ANON);
  }
  if ((rc->alloc_flags & (__GFP_IO | __GFP_FS)) == (__GFP_IO | __GFP_FS)) inactive >>= 3;
  return isolated > inactive;
}

inline enum node_stat_item isolated_item(bool file) { return file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON; }

inline void count_reclaim_event(struct lru_set *set, struct reclaim_control *rc, enum vm_event_item item,
                                unsigned long nr) {
  if (global_reclaim(rc)) __count_vm_events(item, (long)nr);
  memcg_event_count_add(lru_set_memcg(set), item, nr);
}

} // namespace

// Handles one batch from an inactive list: isolate under the lock, work on the pages without it,
// then take it again to put the survivors back. The return value is the number of base pages
// freed.
unsigned long lru_shrink_inactive(unsigned long count, struct lru_set *set, struct reclaim_control *rc,
                                  enum lru_list list) {
  struct pglist_data *pgdat = set->node ? set->node : NODE_DATA(0);
  bool file = is_file_lru(list);
  if (unlikely(too_many_isolated(pgdat, file, rc))) {
    msleep(100);
    // A dying task reports a full batch as if it had made progress, so that its callers stop
    // reclaiming and let it exit.
    if (task_fatal_signal_pending(current_task)) return RECLAIM_BATCH;
    if (too_many_isolated(pgdat, file, rc)) return 0;
  }
  LIST_HEAD(page_list);
  // Pages still waiting in this processor's batches are on no list yet, and a scan would miss
  // them.
  lru_drain_local_batches();
  lru_lock_irq(pgdat);
  unsigned long scanned = 0;
  unsigned long taken = lru_isolate_batch(count, set, &page_list, &scanned, rc, list);
  __mod_node_page_state(pgdat, isolated_item(file), (long)taken);
  enum vm_event_item scan_item = current_is_kswapd() ? PGSCAN_KSWAPD : PGSCAN_DIRECT;
  count_reclaim_event(set, rc, scan_item, scanned);
  __count_vm_events(file ? PGSCAN_FILE : PGSCAN_ANON, (long)scanned);
  lru_unlock_irq(pgdat);
  if (!taken) return 0;

  struct page_batch_stats stats;
  unsigned long reclaimed = reclaim_page_list(&page_list, pgdat, rc, &stats, false);

  lru_lock_irq(pgdat);
  lru_return_isolated(set, &page_list);
  // Subtracts exactly what was added after isolation, whether the pages were freed or put back.
  // The two amounts must match, or the isolated count would drift and distort too_many_isolated.
  __mod_node_page_state(pgdat, isolated_item(file), -(long)taken);
  enum vm_event_item steal_item = current_is_kswapd() ? PGSTEAL_KSWAPD : PGSTEAL_DIRECT;
  count_reclaim_event(set, rc, steal_item, reclaimed);
  __count_vm_events(file ? PGSTEAL_FILE : PGSTEAL_ANON, (long)reclaimed);
  lru_unlock_irq(pgdat);
  // Pages that had to be written make their kind more expensive, and scan_targets shifts later
  // scanning towards the other kind.
  if (stats.written) lru_note_reclaim_cost(set, file, stats.written);

  memcg_uncharge_page_list(&page_list);
  pages_free_list_to_cpu_cache(&page_list);

  // Every page taken was dirty with no write queued, so the flusher threads are not keeping up
  // with this list.
  if (stats.unqueued_dirty == taken) wakeup_flusher_threads(WB_REASON_VMSCAN);
  rc->pass_tally.dirty += stats.dirty;
  rc->pass_tally.unqueued_dirty += stats.unqueued_dirty;
  rc->pass_tally.congested += stats.congested;
  rc->pass_tally.writeback += stats.writeback;
  rc->pass_tally.immediate += stats.immediate;
  rc->pass_tally.taken += (u32)taken;
  if (file) rc->pass_tally.file_taken += (u32)taken;
  return reclaimed;
}

// Ages an active list: pages move to the inactive list without being freed here, and get their
// chance to be used again while they wait there. The exception is referenced executable file
// pages, since losing program code slows every process that runs it.
void lru_shrink_active(unsigned long count, struct lru_set *set, struct reclaim_control *rc, enum lru_list list) {
  struct pglist_data *pgdat = set->node ? set->node : NODE_DATA(0);
  bool file = is_file_lru(list);
  LIST_HEAD(hold);
  LIST_HEAD(active);
  LIST_HEAD(inactive);
  lru_drain_local_batches();
  lru_lock_irq(pgdat);
  unsigned long scanned = 0;
  unsigned long taken = lru_isolate_batch(count, set, &hold, &scanned, rc, list);
  __mod_node_page_state(pgdat, isolated_item(file), (long)taken);
  count_reclaim_event(set, rc, PGREFILL, scanned);
  lru_unlock_irq(pgdat);

  unsigned long deactivated = 0;
  while (!list_empty(&hold)) {
    _cond_resched();
    struct page *page = lru_to_page(&hold);
    list_del(&page->lru);
    if (unlikely(!page_is_evictable(page))) {
      lru_cache_add_and_put(page);
      continue;
    }
    // Buffer heads take up low memory of their own, so when there are too many, they are stripped
    // even from pages that stay. The second test is needed because the buffers may have gone
    // before the lock was obtained.
    if (unlikely(buffer_heads_over_limit()) && page_has_private(page) && trylock_page(page)) {
      if (page_has_private(page)) try_to_release_page(page, 0);
      unlock_page(page);
    }
    unsigned long area_flags = 0;
    if (page_reference_count_walk(page, 0, rc->target_cgroup, &area_flags) > 0 && (area_flags & VM_EXEC) &&
        !PageSwapBacked(page)) {
      // Executable file pages get another trip round the active list.
      list_add(&page->lru, &active);
      continue;
    }
    // The put-back picks the list from this flag, so it must be cleared first. The workingset mark
    // records that the page was once active.
    ClearPageActive(page);
    SetPageWorkingset(page);
    list_add(&page->lru, &inactive);
    deactivated += page_nr(page);
  }

  lru_lock_irq(pgdat);
  lru_return_isolated(set, &active);
  lru_return_isolated(set, &inactive);
  // Each put-back leaves the pages whose last reference went on its list. They are joined here and
  // freed together once the lock is released.
  list_splice(&inactive, &active);
  __count_vm_events(PGDEACTIVATE, (long)deactivated);
  memcg_event_count_add(lru_set_memcg(set), PGDEACTIVATE, deactivated);
  __mod_node_page_state(pgdat, isolated_item(file), -(long)taken);
  lru_unlock_irq(pgdat);
  memcg_uncharge_page_list(&active);
  pages_free_list_to_cpu_cache(&active);
}

// ---- one LRU set -----------------------------------------------------------------------------------

namespace {

enum class scan_balance { equal, fraction, anon_only, file_only };

void scan_targets(struct lru_set *set, struct reclaim_control *rc, unsigned long *targets) {
  struct mem_cgroup *memcg = lru_set_memcg(set);
  int swappiness = vm_swappiness;
  if (!mem_cgroup_disabled() && memcg && memcg != &memcg_root) swappiness = memcg->swappiness;
  // The first matching case wins: no usable swap leaves file pages alone to scan; a group with
  // swappiness 0 likewise; at priority 0, the last resort, both kinds are scanned in full; a tiny
  // file list forces anonymous pages; plenty of idle cache spares them. Otherwise the costs
  // decide.
  scan_balance mode;
  u64 weight[2] = {0, 0};
  u64 denominator = 1;
  bool group_swap_left = mem_cgroup_disabled() || !memcg || memcg == &memcg_root || memcg_nr_swap_pages(memcg) > 0;
  if (!rc->allow_swap || (long)free_swap_pages() <= 0 || !group_swap_left)
    mode = scan_balance::file_only;
  else if (!global_reclaim(rc) && !swappiness)
    mode = scan_balance::file_only;
  else if (!rc->priority && swappiness)
    mode = scan_balance::equal;
  else if (rc->file_lru_tiny)
    mode = scan_balance::anon_only;
  else if (rc->trim_cache_only)
    mode = scan_balance::file_only;
  else {
    mode = scan_balance::fraction;
    u64 a = rc->anon_cost_seen, f = rc->file_cost_seen;
    u64 total = a + f;
    // Adding the total to both sides keeps the two costs within a factor of two, so no kind is
    // starved. With swappiness 60 and both costs 100, each becomes 300 and the weights are 60 *
    // 601 / 301 = 119 and 140 * 601 / 301 = 279, about 30 to 70. The added ones avoid a division
    // by zero when no cost has been seen.
    u64 anon_cost = total + a, file_cost = total + f;
    u64 total_cost = anon_cost + file_cost;
    weight[0] = (u64)swappiness * (total_cost + 1) / (anon_cost + 1);
    weight[1] = (u64)(200 - swappiness) * (total_cost + 1) / (file_cost + 1);
    denominator = weight[0] + weight[1];
    if (!denominator) denominator = 1;
  }
  // A protected group below the target is scanned in proportion to how far
  // its usage exceeds its protection; an offline group is always scanned.
  bool group = !mem_cgroup_disabled() && memcg;
  struct mem_cgroup *target = rc->target_cgroup ? rc->target_cgroup : &memcg_root;
  unsigned long protection = 0, group_size = 0;
  bool protected_group = false;
  if (group && memcg != target) {
    unsigned long min_prot = READ_ONCE(memcg->memory.effective_min);
    unsigned long low_prot = READ_ONCE(memcg->memory.effective_low);
    protection = min_prot;
    if (!rc->low_protection_ignored && low_prot > min_prot) {
      protection = low_prot;
      rc->low_protection_skipped = 1;
    }
    protected_group = min_prot || low_prot;
    // The usage can fall below the protection while this runs. Raising it to at least that value
    // keeps the share below under the list size, so the subtraction cannot wrap.
    if (protected_group) group_size = max(charge_counter_read(&memcg->memory), protection);
  }
  bool offline = group && !css_is_online(&memcg->css);
  for (int list = LRU_INACTIVE_ANON; list <= LRU_ACTIVE_FILE; list++) {
    unsigned long size = lru_size_below_zone(set, (enum lru_list)list, rc->highest_zone);
    unsigned long scan = size;
    if (protected_group) {
      // For a list of 1000 pages, a protection of 100 and a usage of 400, the share held back is
      // 1000 * 100 / 401 = 249, which leaves 751 to scan.
      scan = size - (unsigned long)((u64)size * protection / (group_size + 1));
      scan = max(scan, (unsigned long)RECLAIM_BATCH);
    }
    // Each step down in priority doubles the work: priority 2 scans a quarter of the list,
    // priority 0 all of it.
    scan >>= rc->priority;
    // An offline group gets no new use, and its short lists would round down to zero on each pass.
    // The minimum here and the rounding up below make sure its last pages go too.
    if (!scan && offline) scan = min(size, (unsigned long)RECLAIM_BATCH);
    bool file = is_file_lru((enum lru_list)list);
    switch (mode) {
    case scan_balance::equal:
      break;
    case scan_balance::fraction:
      if (offline)
        scan = (unsigned long)(((u64)scan * weight[file] + denominator - 1) / denominator);
      else
        scan = (unsigned long)((u64)scan * weight[file] / denominator);
      break;
    case scan_balance::file_only:
      if (!file) scan = 0;
      break;
    case scan_balance::anon_only:
      if (file) scan = 0;
      break;
    }
    targets[list] = scan;
  }
}

} // namespace

void lru_shrink_set(struct lru_set *set, struct reclaim_control *rc) {
  unsigned long targets[NR_LRU_LISTS] = {};
  scan_targets(set, rc, targets);
  unsigned long initial[NR_LRU_LISTS];
  for (int i = 0; i < NR_LRU_LISTS; i++) initial[i] = targets[i];
  unsigned long reclaimed = 0;
  // Direct reclaim for the whole node at the first priority works through its full targets.
  // Everyone else stops early once enough pages are freed.
  bool proportional_off = global_reclaim(rc) && !current_is_kswapd() && rc->priority == DEF_PRIORITY;
  struct task_plug plug;
  blk_start_plug(&plug);
  // The active anonymous list is missing from the condition: it is aged along with the others but
  // does not keep the loop running by itself.
  while (targets[LRU_INACTIVE_ANON] || targets[LRU_ACTIVE_FILE] || targets[LRU_INACTIVE_FILE]) {
    for (int list = LRU_INACTIVE_ANON; list <= LRU_ACTIVE_FILE; list++) {
      if (!targets[list]) continue;
      // Small batches in turn keep the lists in step, so that stopping early does not leave one
      // kind fully scanned and the other untouched.
      unsigned long n = min(targets[list], (unsigned long)RECLAIM_BATCH);
      targets[list] -= n;
      bool active = list & LRU_ACTIVE;
      if (!active) {
        reclaimed += lru_shrink_inactive(n, set, rc, (enum lru_list)list);
      } else {
        unsigned int kind_bit = is_file_lru((enum lru_list)list) ? 2 : 1;
        // Bit 1 allows ageing of anonymous pages and bit 2 of file pages, as node_shrink decided
        // for this pass. A refusal is recorded in the control structure.
        if (rc->deactivate_ok & kind_bit)
          lru_shrink_active(n, set, rc, (enum lru_list)list);
        else
          rc->deactivate_skipped = 1;
      }
    }
    _cond_resched();
    if (reclaimed < rc->pages_wanted || proportional_off) continue;
    // Enough reclaimed: scale the remaining work of the smaller kind down
    // to the share already done of the other.
    unsigned long file_left = targets[LRU_INACTIVE_FILE] + targets[LRU_ACTIVE_FILE];
    unsigned long anon_left = targets[LRU_INACTIVE_ANON] + targets[LRU_ACTIVE_ANON];
    if (!file_left || !anon_left) break;
    int stop_base, other_base;
    unsigned long percentage;
    // The kind with less left is stopped, and the other is cut to the same share. If 100 of 200
    // anonymous pages are left, the percentage is 49; a file list of 1000 with 950 left should
    // reach 510 scanned, has done 50, and gets 460 more. A list already past its share gets zero.
    if (file_left > anon_left) {
      percentage = anon_left * 100 / (initial[LRU_INACTIVE_ANON] + initial[LRU_ACTIVE_ANON] + 1);
      stop_base = LRU_INACTIVE_ANON;
      other_base = LRU_INACTIVE_FILE;
    } else {
      percentage = file_left * 100 / (initial[LRU_INACTIVE_FILE] + initial[LRU_ACTIVE_FILE] + 1);
      stop_base = LRU_INACTIVE_FILE;
      other_base = LRU_INACTIVE_ANON;
    }
    targets[stop_base] = targets[stop_base + 1] = 0;
    for (int l = other_base; l <= other_base + 1; l++) {
      unsigned long done = initial[l] - targets[l];
      unsigned long want = initial[l] * (100 - percentage) / 100;
      targets[l] = want - min(want, done);
    }
    // The adjustment is made once; after that the reduced targets are worked off in full.
    proportional_off = true;
  }
  blk_finish_plug(&plug);
  rc->pages_reclaimed += (u32)reclaimed;
  // Anonymous pages are aged even when this pass did not scan them, so that the inactive list has
  // candidates with a use history once swapping starts.
  if (swap_exists() && lru_inactive_low(set, LRU_INACTIVE_ANON))
    lru_shrink_active(RECLAIM_BATCH, set, rc, LRU_ACTIVE_ANON);
}

// ---- one node --------------------------------------------------------------------------------------

namespace {

// A task that writes for a device of its own waits on congestion only when
// that device itself is congested.
bool current_may_throttle() {
  struct task_struct *task = current_task;
  return !(task->flags & PF_LOCAL_THROTTLE) || !task->backing_dev ||
         (task->backing_dev->wb.congestion_bits & WB_ASYNC_CONGESTED);
}

// Reclaim for a high-order request goes on until compaction could make the
// block, while a pass still frees pages and enough inactive pages are left.
bool reclaim_for_compaction_goes_on(struct pglist_data *pgdat, struct reclaim_control *rc, u32 reclaimed) {
  // Applies to blocks above order 3, or to smaller ones once the priority has dropped by more than
  // two steps from the default.
  if (!rc->order || !(rc->order > 3 || rc->priority < DEF_PRIORITY - 2)) return false;
  if (!reclaimed) return false;
  for (int z = 0; z <= rc->highest_zone && z < MAX_NR_ZONES; z++) {
    struct zone *zone = &pgdat->node_zones[z];
    if (!managed_zone(zone)) continue;
    int suitable = zone_compaction_suitable(zone, rc->order, 0, rc->highest_zone);
    if (suitable == COMPACT_CONTINUE || suitable == COMPACT_SUCCESS) return false;
  }
  unsigned long inactive = node_page_state(pgdat, NR_INACTIVE_FILE);
  if (free_swap_pages() > 0) inactive += node_page_state(pgdat, NR_INACTIVE_ANON);
  // Asks for twice the wanted block in inactive pages, 1024 for order 9. With fewer left, another
  // pass is unlikely to free enough.
  return inactive > (2UL << rc->order);
}

} // namespace

struct lru_set *reclaim_target_set(struct pglist_data *pgdat, const struct reclaim_control *rc) {
  if (!rc->target_cgroup || mem_cgroup_disabled()) return node_lru_set(pgdat);
  struct lru_set *set = &memcg_node(rc->target_cgroup, pgdat->node_id)->lru;
  if (!set->node) set->node = pgdat;
  return set;
}

namespace {

// One group's share of a node pass: its LRU set and its shrinkers, unless
// its protection keeps reclaim away.
void group_shrink(struct pglist_data *pgdat, struct reclaim_control *rc, struct mem_cgroup *memcg) {
  struct mem_cgroup *target = rc->target_cgroup ? rc->target_cgroup : &memcg_root;
  // Protection holds against pressure from above, so the target itself is exempt: its own limit is
  // the reason for this reclaim.
  if (memcg != &memcg_root && memcg != target) {
    memcg_calculate_protection(target, memcg);
    unsigned long usage = charge_counter_read(&memcg->memory);
    if (usage <= READ_ONCE(memcg->memory.effective_min)) return;
    if (usage <= READ_ONCE(memcg->memory.effective_low)) {
      // Low protection is a soft promise. It is respected and noted at first; when the caller has
      // set low_protection_ignored, the group is reclaimed and an event tells its owner.
      if (!rc->low_protection_ignored) {
        rc->low_protection_skipped = 1;
        return;
      }
      memcg_memory_event(memcg, MEMCG_LOW);
    }
  }
  struct lru_set *set = &memcg_node(memcg, pgdat->node_id)->lru;
  if (!set->node) set->node = pgdat;
  // The totals in the control structure run across groups, so the differences from here give this
  // group's share for the pressure report.
  u32 scanned = rc->pages_scanned, reclaimed = rc->pages_reclaimed;
  lru_shrink_set(set, rc);
  if (memcg == &memcg_root)
    shrink_slab(rc->alloc_flags, pgdat->node_id, nullptr, rc->priority);
  else
    shrink_slab_cgroup(rc->alloc_flags, pgdat->node_id, memcg, rc->priority);
  memcg_pressure_report(rc->alloc_flags, memcg, false, rc->pages_scanned - scanned, rc->pages_reclaimed - reclaimed);
}

} // namespace

// Runs one or more passes over all groups of the target on this node. Each pass first decides from
// the target's statistics which lists may be aged and how to balance them, then shrinks every
// group, and finally uses the tally to decide whether to throttle.
void node_shrink(struct pglist_data *pgdat, struct reclaim_control *rc) {
  struct lru_set *target = reclaim_target_set(pgdat, rc);
  bool progress = false;
  for (;;) {
    rc->pass_tally = {};
    u32 reclaimed_before = rc->pages_reclaimed;
    u32 scanned_before = rc->pages_scanned;
    // Both costs are read under the lock so that they belong together; scan_targets uses the same
    // pair for every group of the pass.
    lru_lock_irq(pgdat);
    rc->anon_cost_seen = (u32)target->anon_reclaim_cost;
    rc->file_cost_seen = (u32)target->file_reclaim_cost;
    lru_unlock_irq(pgdat);

    if (!rc->deactivate_forced) {
      unsigned int ok = 0;
      unsigned long anon_act = memcg_lruvec_stat_read(target, WORKINGSET_ACTIVATE_ANON);
      unsigned long file_act = memcg_lruvec_stat_read(target, WORKINGSET_ACTIVATE_FILE);
      // An active list may be aged if its pages refaulted since the snapshot, as then the inactive
      // pages compete with the active ones, or if its inactive list is too short. Otherwise the
      // active pages are left alone.
      if (anon_act != target->refault_snapshot[0] || lru_inactive_low(target, LRU_INACTIVE_ANON)) ok |= 1;
      if (file_act != target->refault_snapshot[1] || lru_inactive_low(target, LRU_INACTIVE_FILE)) ok |= 2;
      rc->deactivate_ok = ok;
    } else {
      rc->deactivate_ok = 3;
    }
    unsigned long inactive_file = lru_set_size(target, LRU_INACTIVE_FILE);
    // There is enough inactive cache for this priority and no sign of file refaults, so old cache
    // can go before anything is swapped.
    rc->trim_cache_only = (inactive_file >> rc->priority) && !(rc->deactivate_ok & 2);
    rc->file_lru_tiny = 0;
    if (global_reclaim(rc)) {
      unsigned long free = 0, high = 0;
      unsigned long file = node_page_state(pgdat, NR_ACTIVE_FILE) + node_page_state(pgdat, NR_INACTIVE_FILE);
      for (int z = 0; z < MAX_NR_ZONES; z++) {
        struct zone *zone = &pgdat->node_zones[z];
        if (!managed_zone(zone)) continue;
        free += zone_page_state(zone, NR_FREE_PAGES);
        high += high_wmark_pages(zone);
      }
      // Even freeing all file pages would not lift the node above its high watermarks, so scanning
      // them alone is futile. The switch to anonymous pages is made only if enough inactive ones
      // exist and their active list need not be disturbed.
      rc->file_lru_tiny = file + free <= high && !(rc->deactivate_ok & 1) &&
                          (node_page_state(pgdat, NR_INACTIVE_ANON) >> rc->priority);
    }

    // Every group of the target's subtree, the target first; with the
    // controller off the node's own set and the global shrinkers.
    struct mem_cgroup *memcg = memcg_iter(rc->target_cgroup, nullptr, nullptr);
    if (!memcg) {
      _cond_resched();
      lru_shrink_set(target, rc);
      shrink_slab(rc->alloc_flags, pgdat->node_id, nullptr, rc->priority);
    }
    for (; memcg; memcg = memcg_iter(rc->target_cgroup, memcg, nullptr)) {
      _cond_resched();
      group_shrink(pgdat, rc, memcg);
    }

    // Shrinkers report through the credit and not through the LRU path. It is cleared after being
    // added, so that another pass does not count the same pages twice.
    rc->pages_reclaimed += (u32)rc->slab_credit.slab_pages_freed;
    rc->slab_credit.slab_pages_freed = 0;
    memcg_pressure_report(rc->alloc_flags, rc->target_cgroup, true, rc->pages_scanned - scanned_before,
                          rc->pages_reclaimed - reclaimed_before);
    progress = rc->pages_reclaimed != reclaimed_before;

    if (current_is_kswapd()) {
      // All pages taken in this pass were under writeback. From now on reclaim_page_list counts
      // such pages as immediate, which leads to the wait below.
      if (rc->pass_tally.writeback && rc->pass_tally.writeback == rc->pass_tally.taken)
        set_bit(NODE_WRITEBACK_SEEN, &pgdat->reclaim_flags);
      if (rc->pass_tally.unqueued_dirty == rc->pass_tally.file_taken)
        set_bit(NODE_DIRTY_SEEN, &pgdat->reclaim_flags);
      if (rc->pass_tally.immediate) congestion_wait(0, HZ / 10);
    }
    // Every dirty page met sits on a congested device. The flag stays on the set and makes direct
    // reclaimers pause up to a tenth of a second instead of scanning on in vain.
    if ((current_is_kswapd() || (!global_reclaim(rc) && memory_cgrp_subsys_on_dfl_key)) && rc->pass_tally.dirty &&
        rc->pass_tally.dirty == rc->pass_tally.congested)
      set_bit(LRU_CONGESTED, &target->lru_state_flags);
    if (!current_is_kswapd() && current_may_throttle() && !rc->hibernating &&
        test_bit(LRU_CONGESTED, &target->lru_state_flags))
      congestion_wait(0, HZ / 10);
    if (!reclaim_for_compaction_goes_on(pgdat, rc, rc->pages_reclaimed - reclaimed_before)) break;
  }
  if (progress) pgdat->reclaim_failures = 0;
}

// ---- the page-out advice and contiguous ranges ------------------------------------------------------

unsigned long reclaim_page_batch(struct list_head *list) {
  struct reclaim_control rc = {};
  rc.alloc_flags = GFP_KERNEL;
  rc.priority = DEF_PRIORITY;
  rc.allow_write = 1;
  rc.allow_unmap = 1;
  rc.allow_swap = 1;
  rc.highest_zone = MAX_NR_ZONES - 1;
  unsigned long reclaimed = 0;
  LIST_HEAD(node_list);
  while (!list_empty(list)) {
    struct page *page = lru_to_page(list);
    struct pglist_data *pgdat = page_pgdat(page);
    list_move(&page->lru, &node_list);
    // Without the flag, a page that survives goes back to an inactive list unless
    // reclaim_page_list activates it again.
    ClearPageActive(page);
    if (list_empty(list)) {
      struct page_batch_stats stats;
      reclaimed += reclaim_page_list(&node_list, pgdat, &rc, &stats, false);
      while (!list_empty(&node_list)) {
        struct page *p = lru_to_page(&node_list);
        list_del(&p->lru);
        // Survivors go back one by one, and each drops the reference that its isolation took.
        lru_cache_add_and_put(p);
      }
    }
  }
  return reclaimed;
}

// Frees the clean file pages among already isolated ones, so that they need not be migrated out of
// a range. Neither writing nor swapping is allowed in the control structure, and pages that do not
// qualify stay on `list` untouched.
unsigned long reclaim_clean_file_pages(struct zone *zone, struct list_head *list) {
  struct reclaim_control rc = {};
  rc.alloc_flags = GFP_KERNEL;
  rc.priority = DEF_PRIORITY;
  rc.allow_unmap = 1;
  rc.highest_zone = MAX_NR_ZONES - 1;
  LIST_HEAD(clean);
  struct page *page, *next;
  list_for_each_entry_safe(page, next, list, lru) {
    if (!PageSwapBacked(page) && !PageDirty(page) && !__PageMovable(page) && !PageUnevictable(page)) {
      ClearPageActive(page);
      list_move(&page->lru, &clean);
    }
  }
  struct page_batch_stats stats;
  // References are ignored because the range has to be emptied, however recently its pages were
  // used.
  unsigned long reclaimed = reclaim_page_list(&clean, zone->zone_node, &rc, &stats, true);
  // Pages that could not be freed rejoin the rest, still isolated, and remain the caller's to
  // handle.
  list_splice(&clean, list);
  mod_node_page_state(zone->zone_node, NR_ISOLATED_FILE, -(long)reclaimed);
  // These pages were counted as isolated file pages but have turned swap-backed, so they will be
  // put back as anonymous ones. Moving the count now keeps both statistics balanced when the
  // caller subtracts them.
  mod_node_page_state(zone->zone_node, NR_ISOLATED_ANON, (long)stats.lazyfree_failed);
  mod_node_page_state(zone->zone_node, NR_ISOLATED_FILE, -(long)stats.lazyfree_failed);
  return reclaimed;
}
