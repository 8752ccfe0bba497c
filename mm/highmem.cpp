// High-memory mappings: the persistent kmap window and the page-address
// table.
//
// A slot's count is 0 when free, 1 when mapped but unused (its TLB entry
// may still be cached) and c > 1 when c - 1 holders use it.  Released slots
// keep their mapping, so mapping the same page again is cheap; they are
// dropped together, with one TLB flush of the whole window, when the slot
// search wraps around.  A task that finds every slot held sleeps on
// kmap_wait until a release.
#include "nolvo/kernel.h"
#include "nolvo/highmem.h"
#include "nolvo/init.h"
#include "nolvo/mm.h"
#include "nolvo/mmzone.h"
#include "nolvo/sched.h"
#include "nolvo/spinlock.h"
#include "nolvo/vmstat.h"
#include "nolvo/wait.h"
#include "nolvo/x86/tlbflush.h"

unsigned int kmap_count[KMAP_SLOTS];
unsigned int kmap_last_slot;
DECLARE_WAIT_QUEUE_HEAD(kmap_wait);

namespace {

struct list_head page_address_buckets[PAGE_ADDRESS_BUCKETS];
// Entry n serves slot n.
struct page_address_entry page_address_pool[KMAP_SLOTS];

inline struct list_head *bucket_of(const struct page *page) {
  return &page_address_buckets[((u32)(unsigned long)page * 0x61C88647u) >> 25];
}

inline unsigned long slot_address(unsigned int n) { return kmap_window_base() + (unsigned long)n * 4096; }

void page_address_add(struct page *page, unsigned int slot) {
  struct page_address_entry *e = &page_address_pool[slot];
  e->page = page;
  e->virtual_addr = (void *)slot_address(slot);
  unsigned long flags;
  local_irq_save(flags);
  list_add_tail(&e->list, bucket_of(page));
  local_irq_restore(flags);
}

void page_address_remove(struct page *page) {
  unsigned long flags;
  local_irq_save(flags);
  struct list_head *head = bucket_of(page);
  struct page_address_entry *e;
  list_for_each_entry(e, head, list) {
    if (e->page != page) continue;
    list_del(&e->list);
    e->page = nullptr;
    break;
  }
  local_irq_restore(flags);
}

// Drops every slot that is mapped but unused; one flush covers them all.
void drop_unused_slots() {
  bool dropped = false;
  for (unsigned int i = 0; i < KMAP_SLOTS; i++) {
    if (kmap_count[i] != 1) continue;
    kmap_count[i] = 0;
    BUG_ON(!pkmap_page_table[i]);
    struct page *page = page_address_pool[i].page;
    WRITE_ONCE(pkmap_page_table[i], 0u);
    page_address_remove(page);
    dropped = true;
  }
  if (dropped) x86_flush_kernel_tlb_range(kmap_window_base(), kmap_window_end());
}

void *map_new_slot(struct page *page) {
  for (;;) {
    unsigned int tries = KMAP_SLOTS;
    for (;;) {
      kmap_last_slot = (kmap_last_slot + 1) & (KMAP_SLOTS - 1);
      if (!kmap_last_slot) {
        drop_unused_slots();
        tries = KMAP_SLOTS;
      }
      if (!kmap_count[kmap_last_slot]) {
        unsigned int n = kmap_last_slot;
        WRITE_ONCE(pkmap_page_table[n], (pte_t)(page_to_pfn(page) << 12) | kmap_prot());
        kmap_count[n] = 1;
        page_address_add(page, n);
        return (void *)slot_address(n);
      }
      if (--tries) continue;
      break;
    }
    // Every slot is held: wait for a release.
    struct wait_entry wait;
    init_waitqueue_func_entry(&wait, default_wake_function, current_task);
    set_current_state(TASK_UNINTERRUPTIBLE);
    add_wait_queue(&kmap_wait, &wait);
    schedule();
    remove_wait_queue(&kmap_wait, &wait);
    // Another task may have mapped the page meanwhile.
    if (void *vaddr = page_address(page)) return vaddr;
  }
}

} // namespace

void __init page_address_hash_setup(void) {
  for (auto &b : page_address_buckets) INIT_LIST_HEAD(&b);
}

void *page_address_high(const struct page *page) {
  void *ret = nullptr;
  unsigned long flags;
  local_irq_save(flags);
  struct list_head *head = bucket_of(page);
  if (head->next) {  // the buckets exist from the fifth start-up step on
    struct page_address_entry *e;
    list_for_each_entry(e, head, list) {
      if (e->page == page) {
        ret = e->virtual_addr;
        break;
      }
    }
  }
  local_irq_restore(flags);
  return ret;
}

void *kmap_high(struct page *page) {
  void *vaddr = page_address(page);
  if (!vaddr) vaddr = map_new_slot(page);
  unsigned int n = (unsigned int)(((unsigned long)vaddr - kmap_window_base()) >> 12);
  BUG_ON(n >= KMAP_SLOTS);
  kmap_count[n]++;
  BUG_ON(kmap_count[n] < 2);
  return vaddr;
}

void kunmap_high(struct page *page) {
  void *vaddr = page_address(page);
  BUG_ON(!vaddr);
  unsigned int n = (unsigned int)(((unsigned long)vaddr - kmap_window_base()) >> 12);
  BUG_ON(n >= KMAP_SLOTS);
  // A count must never reach 0 without the flush of a drop.
  BUG_ON(kmap_count[n] < 2);
  if (--kmap_count[n] == 1 && waitqueue_active(&kmap_wait)) wake_up(&kmap_wait);
}

void kmap_drop_unused_mappings(void) { drop_unused_slots(); }

struct page *kmap_to_page(void *addr) {
  unsigned long a = (unsigned long)addr;
  if (a >= kmap_window_base() && a < kmap_window_end()) {
    pte_t pte = pkmap_page_table[(a - kmap_window_base()) >> 12];
    return pte ? pfn_to_page(pte >> 12) : nullptr;
  }
  return virt_to_page(addr);
}

unsigned long highmem_free_pages(void) {
  unsigned long pages = 0;
  struct zone *zone;
  for_each_populated_zone(zone) if (is_highmem(zone)) pages += zone_page_state(zone, NR_FREE_PAGES);
  return pages;
}
