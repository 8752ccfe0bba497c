// Charge moving on the first hierarchy: when a task moves into a group
// whose "memory.move_charge_at_immigrate" asks for it, the charges of the
// pages (bit 0: anonymous pages and their swap records, bit 1: file pages)
// its address space maps follow it.  The destination is charged in advance
// for everything found, then a second walk re-homes each page and swap
// record, and what was left over is settled.
#include "nolvo/backing-dev.h"
#include "nolvo/cgroup.h"
#include "nolvo/file.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/kernel.h"
#include "nolvo/lru.h"
#include "nolvo/memcontrol.h"
#include "nolvo/mm.h"
#include "nolvo/mm_util.h"
#include "nolvo/pagemap.h"
#include "nolvo/rcupdate.h"
#include "nolvo/rmap.h"
#include "nolvo/rwsem.h"
#include "nolvo/sched.h"
#include "nolvo/swap.h"
#include "nolvo/swap_cgroup.h"
#include "nolvo/swapops.h"
#include "nolvo/user_pages.h"
#include "nolvo/vmscan.h"
#include "nolvo/wait.h"

namespace {

#define MOVE_ANON 0x1ul
#define MOVE_FILE 0x2ul

// The one move in progress (the control-group core runs one attach at a time).
struct memcg_move_state {
  spinlock_t lock;   // from, to and mm against the charge path
  struct mem_cgroup *from;
  struct mem_cgroup *to;
  struct mm_struct *mm;
  unsigned long move_flags;
  unsigned long precharge;
  unsigned long moved_charge;
  unsigned long moved_swap;
  struct task_struct *moving_task;
  struct wait_queue_head waitq;
};

struct memcg_move_state mc = {
    .lock = __SPIN_LOCK_UNLOCKED(mc.lock),
    .waitq = WAIT_QUEUE_HEAD_INITIALIZER(mc.waitq),
};

enum move_target { TARGET_NONE, TARGET_PAGE, TARGET_SWAP };

bool page_tryget(struct page *page) { return atomic_inc_not_zero(&compound_head(page)->_refcount); }

// What one page-table entry holds of `from`'s: a page (its reference passed
// to *pagep when asked for) or a swap record (in *entryp).
enum move_target entry_target(struct vm_area_struct *area, unsigned long addr, pte_t pte, struct page **pagep,
                              swp_entry_t *entryp) {
  struct page *page = nullptr;
  swp_entry_t entry = {0};
  if (pte_present(pte)) {
    page = pte_normal_page(area, addr, pte);
    if (!page) return TARGET_NONE;
    if (PageAnon(page) ? !(mc.move_flags & MOVE_ANON) : !(mc.move_flags & MOVE_FILE)) return TARGET_NONE;
    if (!page_mapped(page) || !page_tryget(page)) return TARGET_NONE;
  } else if (is_swap_pte(pte)) {
    if (!(mc.move_flags & MOVE_ANON)) return TARGET_NONE;
    entry = pte_to_swp_entry(pte);
    if (swp_type(entry) >= MAX_SWAPFILES || !swap_info_table[swp_type(entry)]) return TARGET_NONE;
    struct address_space *space = swap_cache_space_of(entry.val);
    if (space) page = find_get_page(space, swp_offset(entry));
  } else {
    if (!area->file || !(mc.move_flags & MOVE_FILE)) return TARGET_NONE;
    page = find_get_page(area->file->f_mapping, linear_page_index(area, addr));
  }
  enum move_target ret = TARGET_NONE;
  bool compound = false;
  if (page) {
    // Read before the reference goes: the page may be freed with it.
    compound = PageCompound(page);
    if (page_memcg(compound_head(page)) == mc.from) {
      ret = TARGET_PAGE;
      if (pagep) *pagep = page;
    }
    if (!ret || !pagep) put_page(page);
  }
  if (!ret && entry.val && !compound && swap_cgroup_lookup(entry) == mc.from->id) {
    ret = TARGET_SWAP;
    if (entryp) *entryp = entry;
  }
  return ret;
}

int count_table(pgd_t *dir, unsigned long addr, unsigned long next, struct page_walk *walk) {
  pte_t *ptes = table_map_entry(*dir, addr);
  for (unsigned long i = 0; addr + (i << PAGE_SHIFT) < next; i++)
    if (entry_target(walk->area, addr + (i << PAGE_SHIFT), ptes[i], nullptr, nullptr)) mc.precharge++;
  table_unmap_entry(ptes);
  _cond_resched();
  return 0;
}

const struct page_walk_ops count_ops = {.middle_entry = count_table};

int do_precharge(unsigned long count) {
  // All at once without reclaim, else page by page with a short try each.
  if (!memcg_try_charge(mc.to, GFP_KERNEL & ~__GFP_DIRECT_RECLAIM, (unsigned int)count)) {
    mc.precharge += count;
    return 0;
  }
  while (count--) {
    int ret = memcg_try_charge(mc.to, GFP_KERNEL | __GFP_NORETRY, 1);
    if (ret) return ret;
    mc.precharge++;
    _cond_resched();
  }
  return 0;
}

void move_stat(struct mem_cgroup *from, struct mem_cgroup *to, int item) {
  memcg_lruvec_stat_add(&memcg_node(from, 0)->lru, item, -1);
  memcg_lruvec_stat_add(&memcg_node(to, 0)->lru, item, 1);
}

// Re-homes one isolated page's charge and statistics: 0, -EBUSY or -EINVAL.
int move_account(struct page *page, struct mem_cgroup *from, struct mem_cgroup *to) {
  if (!trylock_page(page)) return -EBUSY;
  int ret = -EINVAL;
  if (page_memcg(page) == from) {
    struct mem_cgroup *locked = lock_page_memcg(page);
    if (PageAnon(page)) {
      if (page_mapped(page)) move_stat(from, to, NR_ANON_MAPPED);
    } else {
      move_stat(from, to, NR_FILE_PAGES);
      if (PageSwapBacked(page)) move_stat(from, to, NR_SHMEM);
      if (page_mapped(page)) move_stat(from, to, NR_FILE_MAPPED);
      if (PageDirty(page) && page->mapping && mapping_can_writeback(page->mapping)) move_stat(from, to, NR_FILE_DIRTY);
    }
    if (PageWriteback(page)) move_stat(from, to, NR_WRITEBACK);
    css_get(&to->css);
    css_put(&from->css);
    WRITE_ONCE(page->mem_cgroup, (unsigned long)to);
    memcg_unlock_moved(locked);
    unsigned long flags;
    local_irq_save(flags);
    memcg_event_count_add(to, PGPGIN, 1);
    to->stats_percpu.page_events++;
    memcg_events_tick(to, page);
    memcg_event_count_add(from, PGPGOUT, 1);
    from->stats_percpu.page_events++;
    memcg_events_tick(from, page);
    local_irq_restore(flags);
    ret = 0;
  }
  unlock_page(page);
  return ret;
}

int move_table(pgd_t *dir, unsigned long addr, unsigned long next, struct page_walk *walk) {
  for (;;) {
    pte_t *ptes = table_map_entry(*dir, addr);
    unsigned long i = 0;
    for (; addr + (i << PAGE_SHIFT) < next && mc.precharge; i++) {
      struct page *page = nullptr;
      swp_entry_t entry = {0};
      switch (entry_target(walk->area, addr + (i << PAGE_SHIFT), ptes[i], &page, &entry)) {
        case TARGET_PAGE:
          if (!isolate_lru_page(page)) {
            if (!move_account(page, mc.from, mc.to)) {
              mc.precharge--;
              mc.moved_charge++;
            }
            lru_cache_add_and_put(page);
          }
          put_page(page);
          break;
        case TARGET_SWAP:
          if (swap_cgroup_exchange(entry, mc.from->id, mc.to->id) == mc.from->id) {
            memcg_stat_add(mc.from, MEMCG_SWAP, -1);
            memcg_stat_add(mc.to, MEMCG_SWAP, 1);
            mc.precharge--;
            atomic_inc(&mc.to->id_refs);
            mc.moved_swap++;
          }
          break;
        case TARGET_NONE:
          break;
      }
    }
    table_unmap_entry(ptes);
    _cond_resched();
    addr += i << PAGE_SHIFT;
    if (addr >= next) return 0;
    // The pre-charge ran out: one more page, or the walk ends.
    if (do_precharge(1)) return -ENOMEM;
  }
}

const struct page_walk_ops move_ops = {.middle_entry = move_table};

void move_settle() {
  if (mc.precharge) {
    memcg_cancel_charge(mc.to, (unsigned int)mc.precharge);
    mc.precharge = 0;
  }
  if (mc.moved_charge) {
    memcg_cancel_charge(mc.from, (unsigned int)mc.moved_charge);
    mc.moved_charge = 0;
  }
  if (mc.moved_swap) {
    // The records' memory+swap charge moved; the memory charge taken in
    // advance for them goes.
    if (mc.from != &memcg_root) charge_counter_uncharge(&mc.from->swap, mc.moved_swap);
    memcg_id_put_many(mc.from, (unsigned int)mc.moved_swap);
    if (mc.to != &memcg_root) charge_counter_uncharge(&mc.to->memory, mc.moved_swap);
    mc.moved_swap = 0;
  }
  memcg_oom_recover(mc.from);
  memcg_oom_recover(mc.to);
  wake_up_all(&mc.waitq);
}

void move_clear() {
  struct mm_struct *mm = mc.mm;
  mc.moving_task = nullptr;
  move_settle();
  spin_lock(&mc.lock);
  mc.from = mc.to = nullptr;
  mc.mm = nullptr;
  spin_unlock(&mc.lock);
  if (mm) mmput(mm);
}

}  // namespace

int memcg_can_attach(struct cgroup_move_set *tset) {
  if (memory_cgrp_subsys_on_dfl_key) return 0;
  struct task_struct *leader = nullptr;
  struct cgroup_css *dst_css, *css = nullptr;
  for (struct task_struct *p = cgroup_migration_first_task(tset, &dst_css); p;
       p = cgroup_migration_next_task(tset, &dst_css)) {
    if (!task_is_group_leader(p)) continue;
    WARN_ON_ONCE(leader);
    if (leader) continue;
    leader = p;
    css = dst_css;
  }
  if (!leader) return 0;
  struct mem_cgroup *to = mem_cgroup_from_css(css);
  unsigned long flags = READ_ONCE(to->move_charge_at_immigrate);
  if (!flags) return 0;
  struct mem_cgroup *from = mem_cgroup_from_task(leader);
  if (from == to) return 0;
  struct mm_struct *mm = get_task_mm(leader);
  if (!mm) return 0;
  // Only the address space's owner brings its charges along.
  if (mm->owner != leader) {
    mmput(mm);
    return 0;
  }
  spin_lock(&mc.lock);
  mc.mm = mm;
  mc.from = from;
  mc.to = to;
  mc.move_flags = flags;
  spin_unlock(&mc.lock);
  down_read(&mm->mmap_lock);
  page_range_walk(mm, 0, TASK_SIZE, &count_ops, nullptr);
  up_read(&mm->mmap_lock);
  unsigned long count = mc.precharge;
  mc.precharge = 0;
  mc.moving_task = current_task;
  int ret = count ? do_precharge(count) : 0;
  if (ret) move_clear();
  return ret;
}

void memcg_cancel_attach(struct cgroup_move_set *) {
  if (mc.to) move_clear();
}

void memcg_move_task(void) {
  if (!mc.to) return;
  struct mm_struct *mm = mc.mm;
  lru_drain_all_batches();
  // From now on page-state updates of `from`'s pages take its move lock.
  atomic_inc(&mc.from->moving_account);
  synchronize_rcu();
  // A writer of the map may wait for a charge that waits for this move.
  while (!down_read_trylock(&mm->mmap_lock)) {
    move_settle();
    _cond_resched();
  }
  page_range_walk(mm, 0, TASK_SIZE, &move_ops, nullptr);
  up_read(&mm->mmap_lock);
  atomic_dec(&mc.from->moving_account);
  move_clear();
}

bool memcg_wait_for_move(struct mem_cgroup *memcg) {
  struct mem_cgroup *from = READ_ONCE(mc.from), *to = READ_ONCE(mc.to);
  if (!mc.moving_task || mc.moving_task == current_task || !from || !to) return false;
  spin_lock(&mc.lock);
  bool involved = mc.from && (mem_cgroup_is_descendant(mc.from, memcg) || mem_cgroup_is_descendant(mc.to, memcg));
  spin_unlock(&mc.lock);
  if (!involved) return false;
  struct wait_entry wait;
  init_waitqueue_func_entry(&wait, autoremove_wake_function, current_task);
  INIT_LIST_HEAD(&wait.link);
  prepare_to_wait(&mc.waitq, &wait, TASK_INTERRUPTIBLE);
  if (mc.moving_task) schedule();
  finish_wait(&mc.waitq, &wait);
  return true;
}
