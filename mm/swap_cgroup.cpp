// The owner of every swap slot: per swap area a table of 16-bit memory
// group IDs, 2048 to a page, so that a slot's charge can be found and
// given back even after its group went away.  Also the "swapaccount="
// boot switch of memory+swap accounting.
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/memcontrol.h"
#include "nolvo/mm.h"
#include "nolvo/mm_util.h"
#include "nolvo/mutex.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/swap.h"
#include "nolvo/swap_cgroup.h"
#include "nolvo/rcupdate.h"

// Keeps the memory group's charge for a swapped-out page with its slot until the slot is freed.
// swap_cgroup_swapon builds an area's table and swap_cgroup_swapoff detaches it; in between,
// record_of turns an offset into an entry, and entries are changed under the area's spinlock. A
// charge arrives through memcg_swap_out or memcg_try_charge_swap, depending on which hierarchy the
// controller runs on. It leaves through memcg_uncharge_swap, which finds the payer by the recorded
// ID. An ID of 0 means that the slot has no owner.
#define SC_PER_PAGE (PAGE_SIZE / sizeof(unsigned short))

struct swap_cgroup_map {
  struct page **map;
  unsigned long length;
  // Guards the entries inside the pages; map and length are set and cleared under
  // swap_cgroup_mutex instead.
  spinlock_t lock;
};

static struct swap_cgroup_map swap_cgroup_maps[MAX_SWAPFILES];
static DEFINE_MUTEX(swap_cgroup_mutex);

bool swap_accounting_off;

int swap_account_parse(const char *s) {
  // Anything but exactly 1 or 0 leaves the switch as it was, and the option still counts as
  // handled.
  if (!strcmp(s, "1")) swap_accounting_off = false;
  else if (!strcmp(s, "0")) swap_accounting_off = true;
  return 1;
}
static int __init setup_swap_account(char *s) { return swap_account_parse(s); }
__setup("swapaccount=", setup_swap_account);

static void free_map_pages(struct page **map, unsigned long length) {
  for (unsigned long i = 0; i < length; i++) {
    if (map[i]) __free_page(map[i]);
    if ((i + 1) % 32 == 0) _cond_resched();
  }
}

int swap_cgroup_swapon(unsigned int type, unsigned long max_pages) {
  // Rounds up so that a partly used last page is included: 5000 slots need (5000 + 2047) / 2048 =
  // 3 pages.
  unsigned long length = (max_pages + SC_PER_PAGE - 1) / SC_PER_PAGE;
  auto **array = (struct page **)kvzalloc(length * sizeof(struct page *), GFP_KERNEL);
  if (array) {
    struct swap_cgroup_map *ctrl = &swap_cgroup_maps[type];
    mutex_lock(&swap_cgroup_mutex);
    spin_lock_init(&ctrl->lock);
    ctrl->map = array;
    ctrl->length = length;
    unsigned long i;
    for (i = 0; i < length; i++) {
      array[i] = alloc_page(GFP_KERNEL | __GFP_ZERO);
      if (!array[i]) break;
      if ((i + 1) % 32 == 0) _cond_resched();
    }
    if (i == length) {
      mutex_unlock(&swap_cgroup_mutex);
      return 0;
    }
    // Pages 0 to i - 1 exist here. The pointer array is freed last, when ctrl no longer refers to
    // it.
    free_map_pages(array, i);
    ctrl->map = nullptr;
    ctrl->length = 0;
    mutex_unlock(&swap_cgroup_mutex);
    kvfree(array);
  }
  pr_info("couldn't allocate enough memory for swap_cgroup\n");
  pr_info("swap_cgroup can be disabled by swapaccount=0 boot option\n");
  return -ENOMEM;
}

void swap_cgroup_swapoff(unsigned int type) {
  struct swap_cgroup_map *ctrl = &swap_cgroup_maps[type];
  mutex_lock(&swap_cgroup_mutex);
  // The table is detached first, so that record_of returns nullptr for this area from then on, and
  // freed after the mutex is dropped. An area whose swapon failed has no table and ends at the
  // null check.
  struct page **map = ctrl->map;
  unsigned long length = ctrl->length;
  ctrl->map = nullptr;
  ctrl->length = 0;
  mutex_unlock(&swap_cgroup_mutex);
  if (!map) return;
  free_map_pages(map, length);
  kvfree(map);
}

// The record of an offset, or none past the table (a slot of an area
// without a table is never recorded).
static unsigned short *record_of(struct swap_cgroup_map *ctrl, unsigned long offset) {
  unsigned long page = offset / SC_PER_PAGE;
  if (!ctrl->map || page >= ctrl->length) return nullptr;
  return (unsigned short *)page_address(ctrl->map[page]) + offset % SC_PER_PAGE;
}

// Sets n successive slots to id and returns the ID the first one held, or 0 without a table. The
// slots must share one owner, because the caller settles the whole run against that single ID.
unsigned short swap_cgroup_record(swp_entry_t entry, unsigned short id, unsigned int n) {
  struct swap_cgroup_map *ctrl = &swap_cgroup_maps[swp_type(entry)];
  unsigned long offset = swp_offset(entry), flags;
  unsigned short old = 0;
  spin_lock_irqsave(&ctrl->lock, flags);
  unsigned short *rec = record_of(ctrl, offset);
  if (rec) old = *rec;
  for (unsigned int i = 0; i < n && rec; i++) {
    WARN_ON_ONCE(*rec != old);
    *rec = id;
    offset++;
    // The next entry is adjacent unless the offset starts a new page: after slot 2047 comes slot
    // 2048, entry 0 of page 1, which has its own address.
    rec = (offset % SC_PER_PAGE) ? rec + 1 : record_of(ctrl, offset);
  }
  spin_unlock_irqrestore(&ctrl->lock, flags);
  return old;
}

// Replaces the ID only while it still equals old, and returns old on success. A return of 0 means
// nothing was changed, unless old itself was 0.
unsigned short swap_cgroup_exchange(swp_entry_t entry, unsigned short old, unsigned short fresh) {
  struct swap_cgroup_map *ctrl = &swap_cgroup_maps[swp_type(entry)];
  unsigned long flags;
  unsigned short ret = 0;
  spin_lock_irqsave(&ctrl->lock, flags);
  unsigned short *rec = record_of(ctrl, swp_offset(entry));
  if (rec && *rec == old) {
    *rec = fresh;
    ret = old;
  }
  spin_unlock_irqrestore(&ctrl->lock, flags);
  return ret;
}

unsigned short swap_cgroup_lookup(swp_entry_t entry) {
  struct swap_cgroup_map *ctrl = &swap_cgroup_maps[swp_type(entry)];
  unsigned short *rec = record_of(ctrl, swp_offset(entry));
  return rec ? READ_ONCE(*rec) : 0;
}

// ---- charges that follow pages to swap ---------------------------------------------------

// Reclaim moves a first-hierarchy page's charge to its slot as it leaves
// the swap cache: the slot's owner keeps the memory+swap charge.
void memcg_swap_out(struct page *page, swp_entry_t entry) {
  if (mem_cgroup_disabled() || memory_cgrp_subsys_on_dfl_key) return;
  struct mem_cgroup *memcg = page_memcg(page);
  if (!memcg) return;
  // The recorded owner can differ from the page's own group; the swap charge then moves over
  // below.
  struct mem_cgroup *swap_memcg = memcg_id_get_online(memcg);
  unsigned short old = swap_cgroup_record(entry, swap_memcg->id, 1);
  WARN_ON_ONCE(old);
  memcg_stat_add(swap_memcg, MEMCG_SWAP, 1);
  page->mem_cgroup = 0;
  if (memcg != &memcg_root) charge_counter_uncharge(&memcg->memory, 1);
  // With the same group on both sides the memory+swap charge simply stays where it is. Otherwise
  // the new owner is charged before the old one is relieved.
  if (!swap_accounting_off && swap_memcg != memcg) {
    if (swap_memcg != &memcg_root) charge_counter_charge(&swap_memcg->swap, 1);
    charge_counter_uncharge(&memcg->swap, 1);
  }
  memcg_event_count_add(memcg, PGPGOUT, 1);
  memcg->stats_percpu.page_events++;
  memcg_events_tick(memcg, page);
  // The page stopped pointing at the group above, so the reference that went with it is dropped,
  // after the last use of memcg.
  css_put(&memcg->css);
}

int memcg_try_charge_swap(struct page *page, swp_entry_t entry) {
  // A slot taken for no page has nobody to charge.
  if (mem_cgroup_disabled() || !memory_cgrp_subsys_on_dfl_key || !page) return 0;
  struct mem_cgroup *memcg = page_memcg(page);
  if (!memcg) return 0;
  // No slot could be had: the failure is counted, but 0 is returned because there is no slot to
  // give back.
  if (!entry.val) {
    memcg_memory_event(memcg, MEMCG_SWAP_FAIL);
    return 0;
  }
  memcg = memcg_id_get_online(memcg);
  if (!swap_accounting_off && memcg != &memcg_root) {
    struct charge_counter *failed;
    if (!charge_counter_try_charge(&memcg->swap, 1, &failed)) {
      memcg_memory_event(memcg, MEMCG_SWAP_MAX);
      memcg_memory_event(memcg, MEMCG_SWAP_FAIL);
      // Nothing was recorded for the refused slot, so freeing it later finds ID 0 and uncharges
      // nothing. The ID reference taken above must therefore go back here.
      memcg_id_put_many(memcg, 1);
      return -ENOMEM;
    }
  }
  unsigned short old = swap_cgroup_record(entry, memcg->id, 1);
  WARN_ON_ONCE(old);
  memcg_stat_add(memcg, MEMCG_SWAP, 1);
  return 0;
}

void memcg_uncharge_swap(swp_entry_t entry, unsigned int n) {
  // Reading and clearing happen in one locked step, so a second uncharge of the same slots finds 0
  // and stops.
  unsigned short id = swap_cgroup_record(entry, 0, n);
  if (!id) return;
  rcu_read_lock();
  struct mem_cgroup *memcg = memcg_from_id(id);
  if (memcg) {
    if (!swap_accounting_off && memcg != &memcg_root) charge_counter_uncharge(&memcg->swap, n);
    memcg_stat_add(memcg, MEMCG_SWAP, -(long)n);
    memcg_id_put_many(memcg, n);
  }
  rcu_read_unlock();
}

long memcg_nr_swap_pages(struct mem_cgroup *memcg) {
  long nr = READ_ONCE(nr_swap_pages);
  if (mem_cgroup_disabled() || swap_accounting_off || !memory_cgrp_subsys_on_dfl_key) return nr;
  // The tightest level wins: with 1000 slots free, a group using 100 of 300 and a parent using 100
  // of 150, the result is 50. It goes negative when a limit lies below the current usage.
  for (; memcg && memcg != &memcg_root; memcg = parent_mem_cgroup(memcg)) {
    long room = (long)READ_ONCE(memcg->swap.max) - (long)charge_counter_read(&memcg->swap);
    nr = min(nr, room);
  }
  return nr;
}

bool memcg_swap_full(struct page *page) {
  // Full means more than half used: of 1000 slots, 499 free counts as full and 500 does not. For a
  // group, reaching exactly half of either limit is already enough.
  if (READ_ONCE(nr_swap_pages) * 2 < READ_ONCE(swap_total_pages)) return true;
  if (mem_cgroup_disabled() || swap_accounting_off || !memory_cgrp_subsys_on_dfl_key || !page) return false;
  struct mem_cgroup *memcg = page_memcg(compound_head(page));
  for (; memcg && memcg != &memcg_root; memcg = parent_mem_cgroup(memcg)) {
    unsigned long usage = charge_counter_read(&memcg->swap);
    if (usage * 2 >= READ_ONCE(memcg->swap.high) || usage * 2 >= READ_ONCE(memcg->swap.max)) return true;
  }
  return false;
}
