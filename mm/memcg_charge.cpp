// Charging pages to memory groups: the per-processor stock of pre-charged
// pages and object bytes, the charge path with limit reclaim, retries and forced charges,
// committing a charge to a page, uncharging freed pages in per-group
// batches, handing a charge to a replacement page, the page-state lock
// that charge moving needs, and the throttling of groups above their high
// limit.
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/memcontrol.h"
#include "nolvo/mm.h"
#include "nolvo/mutex.h"
#include "nolvo/oom.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"
#include "nolvo/swap_cgroup.h"
#include "nolvo/vmscan.h"
#include "nolvo/workqueue.h"

// Pages charged together when fewer are asked for; the rest wait in the stock.
#define MEMCG_STOCK_BATCH 32u
// Limit-reclaim passes before the OOM path is taken.
#define MEMCG_RECLAIM_RETRIES 16
// Charges of at most this many pages retry whenever reclaim freed anything.
#define MEMCG_SMALL_CHARGE 8u
// Page events between threshold checks and between soft-limit tree updates.
#define MEMCG_THRESHOLDS_TARGET 128u
#define MEMCG_SOFTLIMIT_TARGET 1024u

// The stock of this processor (the only one).
struct memcg_charge_stock {
  // Group whose pages are stocked, held by a css reference that stock_refill takes and stock_drain
  // drops. Null means the stock is empty.
  struct mem_cgroup *cached;
  // Pages already counted in the group's counters but not yet used by a charge. They take up room
  // below the limit until consumed or drained.
  unsigned int cached_pages;
  struct object_group *cached_objcg;   // with a reference
  // Bytes already paid for as whole pages and still free for cached_objcg. At most PAGE_SIZE
  // remain once objcg_stock_adjust returns.
  unsigned int cached_bytes;
  struct work_item drain_work;
  unsigned long stock_flags;   // bit 0: a flush is in progress
};

static struct memcg_charge_stock charge_stock;
// Taken with trylock only, so a task that finds a flush under way moves on instead of waiting for
// it.
static DEFINE_MUTEX(percpu_charge_mutex);

// Memory+swap is counted together on the first hierarchy when swap
// accounting is on.
bool memcg_memsw_account(void) { return !memory_cgrp_subsys_on_dfl_key && !READ_ONCE(swap_accounting_off); }

static bool is_root(struct mem_cgroup *memcg) { return memcg == &memcg_root; }

// ---- the stock -----------------------------------------------------------------------

unsigned int memcg_stock_pages(struct mem_cgroup **group) {
  // The group is reported without a reference, and a null argument asks for the page count alone.
  if (group) *group = charge_stock.cached;
  return charge_stock.cached_pages;
}

// Takes nr pages from the stock without touching the counters, since stocked pages were counted
// when they were charged. Requests above the batch fail at once because the stock never keeps more
// than that. Interrupts are off so that the check and the subtraction act on the same stock.
static bool stock_consume(struct mem_cgroup *memcg, unsigned int nr) {
  if (nr > MEMCG_STOCK_BATCH) return false;
  unsigned long flags;
  bool ok = false;
  local_irq_save(flags);
  if (charge_stock.cached == memcg && charge_stock.cached_pages >= nr) {
    charge_stock.cached_pages -= nr;
    ok = true;
  }
  local_irq_restore(flags);
  return ok;
}

// Callers keep interrupts disabled around this. The counters are lowered before css_put because
// the stock's reference may be the last one holding the group.
static void stock_drain(struct memcg_charge_stock *stock) {
  struct mem_cgroup *old = stock->cached;
  if (!old) return;
  if (stock->cached_pages) {
    charge_counter_uncharge(&old->memory, stock->cached_pages);
    if (memcg_memsw_account()) charge_counter_uncharge(&old->swap, stock->cached_pages);
    stock->cached_pages = 0;
  }
  css_put(&old->css);
  stock->cached = nullptr;
}

// Stores nr pages that the caller has already charged to the group. The stock serves one group at
// a time, so another group's pages are returned first.
static void stock_refill(struct mem_cgroup *memcg, unsigned int nr) {
  unsigned long flags;
  local_irq_save(flags);
  if (charge_stock.cached != memcg) {
    stock_drain(&charge_stock);
    css_get(&memcg->css);
    charge_stock.cached = memcg;
  }
  charge_stock.cached_pages += nr;
  // Overflow empties the whole stock, not just the excess: 20 pages plus 28 makes 48, above 32, so
  // all 48 are uncharged and the reference is dropped.
  if (charge_stock.cached_pages > MEMCG_STOCK_BATCH) stock_drain(&charge_stock);
  local_irq_restore(flags);
}

void memcg_stock_refill(struct mem_cgroup *memcg, unsigned int nr) { stock_refill(memcg, nr); }

// ---- the byte stock of object groups -----------------------------------------------------

unsigned int memcg_byte_stock(struct object_group **objcg) {
  if (objcg) *objcg = charge_stock.cached_objcg;
  return charge_stock.cached_bytes;
}

struct mem_cgroup *objcg_memcg_get(struct object_group *objcg) {
  struct mem_cgroup *memcg;
  // The read lock keeps the group's memory valid between reading the pointer and css_tryget, which
  // fails once the last reference is gone. The caller must css_put the result.
  rcu_read_lock();
  // The object group may be re-homed meanwhile: take whichever group it names now.
  do {
    memcg = READ_ONCE(objcg->memcg);
  } while (!css_tryget(&memcg->css));
  rcu_read_unlock();
  return memcg;
}

// Whole pages go back to the group, the rest stays with the object group.
static void byte_stock_drain(struct memcg_charge_stock *stock) {
  struct object_group *old = stock->cached_objcg;
  if (!old) return;
  unsigned int bytes = stock->cached_bytes;
  if (bytes) {
    // With 4096-byte pages, 5000 bytes split into 1 page to uncharge and 904 bytes to keep. The
    // mask relies on the page size being a power of two.
    unsigned int pages = bytes >> PAGE_SHIFT, rest = bytes & (PAGE_SIZE - 1);
    if (pages) {
      struct mem_cgroup *memcg = objcg_memcg_get(old);
      memcg_kmem_uncharge_pages(memcg, pages);
      css_put(&memcg->css);
    }
    // The remainder is parked in the object group, where objcg_stock_adjust picks it up the next
    // time this object group is cached.
    if (rest) atomic_add((int)rest, &old->charged_bytes);
    stock->cached_bytes = 0;
  }
  stock->cached_objcg = nullptr;
  // Dropped last, as the steps above still use the object group.
  objcg_put(old);
}

// Adds bytes that are already charged to the stock of this object group, first evicting another
// object group if one is cached.
void objcg_stock_adjust(struct object_group *objcg, size_t size) {
  unsigned long flags;
  local_irq_save(flags);
  if (charge_stock.cached_objcg != objcg) {
    byte_stock_drain(&charge_stock);
    objcg_get(objcg);
    charge_stock.cached_objcg = objcg;
    // The exchange takes the parked bytes and leaves zero in one step, so they cannot be counted
    // both here and in the object group.
    charge_stock.cached_bytes = (unsigned int)atomic_xchg(&objcg->charged_bytes, 0);
  }
  charge_stock.cached_bytes += (unsigned int)size;
  // With 4096-byte pages, 4000 stocked bytes plus 200 makes 4200: one page is uncharged, 104 bytes
  // are parked in the object group and the stock ends up empty.
  if (charge_stock.cached_bytes > PAGE_SIZE) byte_stock_drain(&charge_stock);
  local_irq_restore(flags);
}

// Serves the object from the byte stock when it can, and otherwise charges whole pages and stocks
// the unused tail. Returns 0 or the error of the page charge, in which case no bytes are stocked.
int objcg_charge(struct object_group *objcg, gfp_t gfp, size_t size) {
  unsigned long flags;
  local_irq_save(flags);
  if (charge_stock.cached_objcg == objcg && charge_stock.cached_bytes >= size) {
    charge_stock.cached_bytes -= (unsigned int)size;
    local_irq_restore(flags);
    return 0;
  }
  // Interrupts come back on before the page charge, which may have to reclaim.
  local_irq_restore(flags);
  struct mem_cgroup *memcg = objcg_memcg_get(objcg);
  // For 5000 bytes and 4096-byte pages this gives 1 page and a rest of 904, rounded up to 2 pages;
  // the remaining 3192 bytes go to the byte stock.
  unsigned int pages = (unsigned int)(size >> PAGE_SHIFT), rest = (unsigned int)(size & (PAGE_SIZE - 1));
  if (rest) pages++;
  int ret = memcg_kmem_charge_pages(memcg, gfp, pages);
  // The unused end of the last page waits in the byte stock for the next object.
  if (!ret && rest) objcg_stock_adjust(objcg, PAGE_SIZE - rest);
  css_put(&memcg->css);
  return ret;
}

void memcg_stock_drain_local(void) {
  unsigned long flags;
  local_irq_save(flags);
  byte_stock_drain(&charge_stock);
  stock_drain(&charge_stock);
  // Ends the flush that memcg_stock_drain_all marked before calling here.
  charge_stock.stock_flags &= ~1ul;
  local_irq_restore(flags);
}

// Empties the stock when its pages or its bytes belong to root or a group below it, so that they
// stop counting against root's limit. One match flushes both halves.
void memcg_stock_drain_all(struct mem_cgroup *root) {
  if (!mutex_trylock(&percpu_charge_mutex)) return;
  struct mem_cgroup *memcg = READ_ONCE(charge_stock.cached);
  bool flush = memcg && charge_stock.cached_pages && mem_cgroup_is_descendant(memcg, root);
  struct object_group *objcg = READ_ONCE(charge_stock.cached_objcg);
  // Bytes count too, because the pages behind them are charged to the group that the object group
  // names.
  if (objcg && mem_cgroup_is_descendant(READ_ONCE(objcg->memcg), root)) flush = true;
  if (flush && !(charge_stock.stock_flags & 1ul)) {
    charge_stock.stock_flags |= 1ul;
    memcg_stock_drain_local();
  }
  mutex_unlock(&percpu_charge_mutex);
}

static void stock_drain_work(struct work_item *) { memcg_stock_drain_local(); }

// ---- the charge path -------------------------------------------------------------------

unsigned long memcg_margin(struct mem_cgroup *memcg) {
  // Stays 0 when usage is at or above the limit, which also avoids an unsigned underflow in the
  // subtraction.
  unsigned long margin = 0;
  unsigned long count = charge_counter_read(&memcg->memory), limit = READ_ONCE(memcg->memory.max);
  if (count < limit) margin = limit - count;
  if (memcg_memsw_account()) {
    count = charge_counter_read(&memcg->swap);
    limit = READ_ONCE(memcg->swap.max);
    // The tighter counter wins: 20 pages left in memory and 10 in memory+swap give a margin of 10.
    margin = count < limit ? min(margin, limit - count) : 0;
  }
  return margin;
}

// Gives back a charge that was not committed to a page. The root group is skipped because
// memcg_try_charge never counts it.
void memcg_cancel_charge(struct mem_cgroup *memcg, unsigned int nr) {
  if (!memcg || is_root(memcg)) return;
  charge_counter_uncharge(&memcg->memory, nr);
  if (memcg_memsw_account()) charge_counter_uncharge(&memcg->swap, nr);
}

static bool task_is_dying(struct task_struct *task) {
  return test_task_thread_flag(task, TIF_MEMDIE) || task_fatal_signal_pending(task) || (task->flags & PF_EXITING);
}

// Turns the counter that refused a charge back into its group. memsw must name the right member,
// since the two sit at different offsets in the group.
static struct mem_cgroup *memcg_of_counter(struct charge_counter *c, bool memsw) {
  return memsw ? container_of(c, struct mem_cgroup, swap) : container_of(c, struct mem_cgroup, memory);
}

// Charges nr pages and returns 0 or -ENOMEM. It tries the stock, then a batch, then the exact
// amount, and after that reclaims, drains the stock and finally calls the OOM path. The force
// label charges past the limit for callers that must not fail.
int memcg_try_charge(struct mem_cgroup *memcg, gfp_t gfp, unsigned int nr) {
  if (is_root(memcg)) return 0;
  // A request for 1 page charges 32 and leaves 31 for the stock; a request for 64 charges exactly
  // 64.
  unsigned int batch = max(MEMCG_STOCK_BATCH, nr);
  int retries = MEMCG_RECLAIM_RETRIES;
  bool drained = false, passed_oom = false;
  // Once memory+swap was the limit, swapping frees nothing for this charge.
  bool may_swap = true;
  struct mem_cgroup *over_limit;
  struct charge_counter *failed;
  unsigned long reclaimed;

retry:
  if (stock_consume(memcg, nr)) return 0;
  {
    if (!memcg_memsw_account() || charge_counter_try_charge(&memcg->swap, batch, &failed)) {
      if (charge_counter_try_charge(&memcg->memory, batch, &failed)) goto done;
      // Memory+swap was charged first, so it is undone when memory refuses. Otherwise the two
      // counters would drift apart.
      if (memcg_memsw_account()) charge_counter_uncharge(&memcg->swap, batch);
      over_limit = memcg_of_counter(failed, false);
    } else {
      over_limit = memcg_of_counter(failed, true);
      may_swap = false;
    }

    // A full batch may not fit where the request itself does, so the exact amount is tried before
    // any reclaim.
    if (batch > nr) {
      batch = nr;
      goto retry;
    }
    // These callers cannot wait here for reclaim, so they go over the limit instead.
    if ((gfp & __GFP_ATOMIC) || (current_task->flags & PF_MEMALLOC)) goto force;
    if (task_in_memcg_oom(current_task)) goto nomem;
    if (!(gfp & __GFP_DIRECT_RECLAIM)) goto nomem;

    memcg_memory_event(over_limit, MEMCG_MAX);
    reclaimed = cgroup_reclaim_pages(over_limit, nr, gfp, may_swap);
    // The margin decides, not the reclaim result, since room may also have come from other tasks.
    // This retry does not use up an attempt.
    if (memcg_margin(over_limit) >= nr) goto retry;
    // Stocked pages fill the limit without backing anything. One drain per call is enough to
    // recover them.
    if (!drained) {
      memcg_stock_drain_all(over_limit);
      drained = true;
      goto retry;
    }
    if (gfp & __GFP_NORETRY) goto nomem;
    if (reclaimed && nr <= MEMCG_SMALL_CHARGE) goto retry;
    if (memcg_wait_for_move(over_limit)) goto retry;
    // Reached when reclaim brought too little room and no charge move was waited for. Together
    // with the reset after a successful OOM call, this bounds the passes made without progress.
    if (retries--) goto retry;
    if (gfp & __GFP_RETRY_MAYFAIL) goto nomem;
    if (gfp & __GFP_NOFAIL) goto force;
    // A dying task gives up after one successful OOM call, as its own exit will release memory.
    if (passed_oom && task_is_dying(current_task)) return -ENOMEM;
    // Smallest order whose block covers the request: 5 pages give order 3, which is 8 pages, and 1
    // page gives order 0.
    int order = 0;
    while ((1u << order) < nr) order++;
    if (memcg_oom(over_limit, gfp, order) == MEMCG_OOM_SUCCESS) {
      passed_oom = true;
      retries = MEMCG_RECLAIM_RETRIES;
      goto retry;
    }
  }
nomem:
  if (!(gfp & __GFP_NOFAIL)) return -ENOMEM;
force:
  // Adds exactly nr with no limit check, so usage may exceed the limit and nothing is left for the
  // stock.
  charge_counter_charge(&memcg->memory, nr);
  if (memcg_memsw_account()) charge_counter_charge(&memcg->swap, nr);
  return 0;

done:
  if (batch > nr) stock_refill(memcg, batch - nr);
  // Note groups above their high limit: reclaimed from a work item in
  // interrupt context, else on the task's way back to user mode.
  for (struct mem_cgroup *mi = memcg; mi; mi = parent_mem_cgroup(mi)) {
    bool over_mem = charge_counter_read(&mi->memory) > READ_ONCE(mi->memory.high);
    if (in_interrupt()) {
      if (over_mem) {
        schedule_work(&mi->high_work);
        break;
      }
      // Swap above its high limit is not acted on in interrupt context; the walk just goes on to
      // the parent.
      continue;
    }
    if (over_mem || charge_counter_read(&mi->swap) > READ_ONCE(mi->swap.high)) {
      // The whole batch is added, including the stocked part. One note is enough, because
      // memcg_handle_over_high walks the ancestors itself.
      current_task->memcg_nr_pages_over_high += batch;
      set_task_thread_flag(current_task, TIF_NOTIFY_RESUME);
      break;
    }
  }
  return 0;
}

// ---- committing and uncharging pages ------------------------------------------------------

// Every so many page events the thresholds are checked, and less often the soft-limit tree.
void memcg_events_tick(struct mem_cgroup *memcg, struct page *page) {
  (void)page;
  struct memcg_cpu_stats *s = &memcg->stats_percpu;
  // The signed difference keeps the comparison right when the event counter wraps. With a target
  // of 128 and 130 events the difference is 2, so the checks run and the next target becomes 258.
  if ((long)(s->page_events - s->targets[0]) < 0) return;
  s->targets[0] = s->page_events + MEMCG_THRESHOLDS_TARGET;
  bool soft = (long)(s->page_events - s->targets[1]) >= 0;
  if (soft) s->targets[1] = s->page_events + MEMCG_SOFTLIMIT_TARGET;
  memcg_threshold_check(memcg);
  if (soft) memcg_soft_limit_update(memcg);
}

static void count_charge_events(struct mem_cgroup *memcg, struct page *page, int event, unsigned long count,
                                long pages) {
  if (count) memcg_event_count_add(memcg, event, count);
  // Charges and uncharges both advance the event count, hence the absolute value. Callers in this
  // file disable interrupts around the update.
  memcg->stats_percpu.page_events += (unsigned long)(pages < 0 ? -pages : pages);
  memcg_events_tick(memcg, page);
}

// The group recorded for a swap-cache page's slot, with a reference, when it is online.
static struct mem_cgroup *memcg_of_swap_entry(struct page *page) {
  swp_entry_t entry = {page->private_data};
  unsigned short id = swap_cgroup_lookup(entry);
  struct mem_cgroup *memcg = nullptr;
  rcu_read_lock();
  struct mem_cgroup *owner = id ? memcg_from_id(id) : nullptr;
  // An id of 0 means no group is recorded. For that or an offline group the result is null, and
  // memcg_page_charge falls back to the group of the mm.
  if (owner && css_tryget_online(&owner->css)) memcg = owner;
  rcu_read_unlock();
  return memcg;
}

int memcg_page_charge(struct page *page, struct mm_struct *mm, gfp_t gfp) {
  if (mem_cgroup_disabled()) return 0;
  struct page *head = compound_head(page);
  struct mem_cgroup *memcg = nullptr;
  if (PageSwapBacked(head) && page_flag_test(head, PG_swapcache)) {
    // A swap-cache page that already has a group was charged earlier, and charging it again would
    // count it twice.
    if (page_memcg(head)) return 0;
    memcg = memcg_of_swap_entry(head);
  }
  if (!memcg) memcg = get_mem_cgroup_from_mm(mm);
  int err = memcg_try_charge(memcg, gfp, 1);
  if (err) {
    css_put(&memcg->css);
    return err;
  }
  // This reference belongs to the page and lasts until uncharge_one drops it. The one from the
  // lookup is released separately at the end.
  css_get(&memcg->css);
  head->mem_cgroup = (unsigned long)memcg;
  unsigned long flags;
  local_irq_save(flags);
  count_charge_events(memcg, head, PGPGIN, 1, 1);
  local_irq_restore(flags);
  // The page now carries the memory+swap charge its slot held.
  if (memcg_memsw_account() && PageSwapBacked(head) && page_flag_test(head, PG_swapcache))
    memcg_uncharge_swap({head->private_data}, 1);
  css_put(&memcg->css);
  return 0;
}

// Collects a run of pages from one group so that the counters are updated once per run. kmem_pages
// is a part of pages, while pgpgout counts a compound page once whatever its size.
struct uncharge_batch {
  struct mem_cgroup *memcg;
  unsigned long pages;
  unsigned long pgpgout;
  unsigned long kmem_pages;
  struct page *sample;
};

static void uncharge_flush(struct uncharge_batch *b) {
  if (!b->memcg) return;
  if (!is_root(b->memcg)) {
    charge_counter_uncharge(&b->memcg->memory, b->pages);
    if (memcg_memsw_account()) charge_counter_uncharge(&b->memcg->swap, b->pages);
    if (!memory_cgrp_subsys_on_dfl_key && b->kmem_pages) charge_counter_uncharge(&b->memcg->kmem, b->kmem_pages);
    // Called after the counters drop, when there is room that tasks held up by the group's OOM
    // state could use.
    memcg_oom_recover(b->memcg);
  }
  unsigned long flags;
  local_irq_save(flags);
  count_charge_events(b->memcg, b->sample, PGPGOUT, b->pgpgout, (long)b->pages);
  local_irq_restore(flags);
  // Releases the batch's own reference, after the last use of the group.
  css_put(&b->memcg->css);
  *b = {};
}

static void uncharge_one(struct page *page, struct uncharge_batch *b) {
  struct mem_cgroup *memcg = page_memcg(page);
  if (!memcg) {
    // Nothing charged; a freed page keeps no group word.
    page->mem_cgroup = 0;
    return;
  }
  // A change of group closes the current run, so lists with pages of the same group next to each
  // other need fewer counter updates.
  if (b->memcg != memcg) {
    uncharge_flush(b);
    b->memcg = memcg;
    // The batch needs its own reference because the page's is dropped below and could be the last
    // one before the flush.
    css_get(&memcg->css);
  }
  // A compound page of order 3 counts as 8 pages.
  unsigned long nr = 1ul << compound_order(page);
  b->pages += nr;
  b->sample = page;
  if (PageKmemcg(page)) {
    b->kmem_pages += nr;
    __ClearPageKmemcg(page);
  } else {
    b->pgpgout++;
  }
  page->mem_cgroup = 0;
  css_put(&memcg->css);
}

void memcg_uncharge_page(struct page *page) {
  if (mem_cgroup_disabled()) {
    page->mem_cgroup = 0;
    return;
  }
  struct uncharge_batch b = {};
  uncharge_one(compound_head(page), &b);
  uncharge_flush(&b);
}

void memcg_uncharge_page_list(struct list_head *pages) {
  struct uncharge_batch b = {};
  struct page *page;
  if (mem_cgroup_disabled()) {
    list_for_each_entry(page, pages, lru) page->mem_cgroup = 0;
    return;
  }
  list_for_each_entry(page, pages, lru) uncharge_one(page, &b);
  // The last run is still pending when the loop ends; on an empty list this does nothing.
  uncharge_flush(&b);
}

void memcg_migrate_charge(struct page *oldpage, struct page *newpage) {
  if (mem_cgroup_disabled()) return;
  if (page_memcg(newpage)) return;
  struct mem_cgroup *memcg = page_memcg(compound_head(oldpage));
  if (!memcg) return;
  // Charged without a limit check, so the replacement cannot fail. The old page keeps its own
  // charge and reference until it is uncharged, and both count in the meantime.
  charge_counter_charge(&memcg->memory, 1);
  if (memcg_memsw_account()) charge_counter_charge(&memcg->swap, 1);
  css_get(&memcg->css);
  newpage->mem_cgroup = (unsigned long)memcg;
  unsigned long flags;
  local_irq_save(flags);
  count_charge_events(memcg, newpage, PGPGIN, 1, 1);
  local_irq_restore(flags);
}

void mem_cgroup_migrate(struct page *oldpage, struct page *newpage) { memcg_migrate_charge(oldpage, newpage); }

// ---- the page-state lock ---------------------------------------------------------------------

struct mem_cgroup *lock_page_memcg(struct page *page) {
  struct page *head = compound_head(page);
  if (mem_cgroup_disabled()) return nullptr;
  for (;;) {
    struct mem_cgroup *memcg = page_memcg(head);
    if (!memcg) return nullptr;
    // With no charge move in progress the group is returned without taking the lock, and the
    // unlock functions then find no owner to release.
    if (atomic_read(&memcg->moving_account) <= 0) return memcg;
    unsigned long flags;
    spin_lock_irqsave(&memcg->move_lock, flags);
    // The page may have moved to another group while this task waited for the lock, which would
    // then be the wrong one, so the lookup starts over.
    if (memcg != page_memcg(head)) {
      spin_unlock_irqrestore(&memcg->move_lock, flags);
      continue;
    }
    // Recording the owner lets the unlock side tell whether this task took the slow path. The
    // interrupt flags are stored only while the lock is held.
    memcg->move_lock_task = current_task;
    memcg->move_lock_flags = flags;
    return memcg;
  }
}

// Unlocks through the group that lock_page_memcg returned, which works even if the page names
// another group by now.
void memcg_unlock_moved(struct mem_cgroup *memcg) {
  if (memcg && memcg->move_lock_task == current_task) {
    // Flags and owner are read and cleared before the release, because the next holder writes the
    // same fields.
    unsigned long flags = memcg->move_lock_flags;
    memcg->move_lock_task = nullptr;
    memcg->move_lock_flags = 0;
    spin_unlock_irqrestore(&memcg->move_lock, flags);
  }
}

void unlock_page_memcg(struct page *page) {
  struct mem_cgroup *memcg = page_memcg(compound_head(page));
  if (memcg && memcg->move_lock_task == current_task) {
    unsigned long flags = memcg->move_lock_flags;
    memcg->move_lock_task = nullptr;
    memcg->move_lock_flags = 0;
    spin_unlock_irqrestore(&memcg->move_lock, flags);
  }
}

// ---- the high limit ---------------------------------------------------------------------------

unsigned long memcg_reclaim_high(struct mem_cgroup *memcg, unsigned int nr, gfp_t gfp) {
  unsigned long reclaimed = 0;
  for (struct mem_cgroup *mi = memcg; mi && !is_root(mi); mi = parent_mem_cgroup(mi)) {
    // Usage is read afresh at each level, so an ancestor that reclaim below has already brought
    // under its high limit is skipped.
    if (charge_counter_read(&mi->memory) <= READ_ONCE(mi->memory.high)) continue;
    memcg_memory_event(mi, MEMCG_HIGH);
    reclaimed += cgroup_reclaim_pages(mi, nr, gfp, true);
  }
  return reclaimed;
}

void memcg_high_work(struct work_item *work) {
  struct mem_cgroup *memcg = container_of(work, struct mem_cgroup, high_work);
  memcg_reclaim_high(memcg, MEMCG_STOCK_BATCH, GFP_KERNEL);
}

void memcg_handle_over_high(void) {
  unsigned int nr = current_task->memcg_nr_pages_over_high;
  if (!nr) return;
  struct mem_cgroup *memcg = get_mem_cgroup_from_mm(current_task->mm);
  // Cleared before reclaim starts, so that pages noted while it runs are kept for the next pass.
  current_task->memcg_nr_pages_over_high = 0;
  if (!memcg) return;
  memcg_reclaim_high(memcg, nr, GFP_KERNEL);
  // Swap above its high limit is only counted; the task is not delayed.
  for (struct mem_cgroup *mi = memcg; mi && !is_root(mi); mi = parent_mem_cgroup(mi)) {
    unsigned long usage = charge_counter_read(&mi->swap), high = READ_ONCE(mi->swap.high);
    if (usage <= high) continue;
    // Excess relative to the limit in fixed point with 20 fraction bits: usage 150 over a high of
    // 100 gives 524288, or one half. The cast comes before the shift to avoid overflow, a high of
    // 0 divides by 1, and a tiny relative excess rounds to 0 and raises no event.
    u64 overage = ((u64)(usage - high) << 20) / (high ? high : 1);
    if (overage) memcg_memory_event(mi, MEMCG_SWAP_HIGH);
  }
  css_put(&memcg->css);
}

void memcg_charge_setup(void) { INIT_WORK(&charge_stock.drain_work, stock_drain_work); }
