// Memory-locked pages, in their smallest form until the memory-locking calls
// exist, and the test whether the current task may lock memory at all.
#include "nolvo/bitops.h"
#include "nolvo/lru.h"
#include "nolvo/mm.h"
#include "nolvo/mman.h"
#include "nolvo/sched/task.h"
#include "nolvo/user_struct.h"
#include "nolvo/vmstat.h"

// Smallest form: marks and counts the page; moving it to the unevictable list waits for memory locking.
void page_mlock(struct page *page) {
  if (__test_and_set_bit(PG_mlocked, &page->flags)) return;
  mod_zone_page_state(page_zone(page), NR_MLOCK, 1);
  count_vm_event(UNEVICTABLE_PGMLOCKED);
}

// Smallest form: unmarks and counts the page; putting it back on its evictable list waits for memory locking.
void page_mlock_clear(struct page *page) {
  if (!__test_and_clear_bit(PG_mlocked, &page->flags)) return;
  mod_zone_page_state(page_zone(page), NR_MLOCK, -1);
  count_vm_event(UNEVICTABLE_PGCLEARED);
}

// Smallest form: clears the mark and its count; the page goes back to its evictable list once memory locking exists.
unsigned int page_munlock(struct page *page) {
  if (!__test_and_clear_bit(PG_mlocked, &page->flags)) return 0;
  mod_zone_page_state(page_zone(page), NR_MLOCK, -1);
  count_vm_event(UNEVICTABLE_PGMUNLOCKED);
  return 0;
}

// Smallest form: clears the area's lock flags; its pages keep their marks until memory locking exists.
void area_munlock_range(struct vm_area_struct *area, unsigned long start, unsigned long end) {
  (void)start;
  (void)end;
  area->flags &= ~VM_LOCKED_CLEAR_MASK;
}

bool can_do_mlock(void) {
  if (rlimit_cur(RLIMIT_MEMLOCK)) return true;
  return capable(CAP_IPC_LOCK);
}

bool user_locked_shm_charge(loff_t size, struct user_struct *user) {
  unsigned long pages = (unsigned long)(((u64)size + PAGE_SIZE - 1) >> PAGE_SHIFT);
  unsigned long limit = rlimit_cur(RLIMIT_MEMLOCK);
  if (limit != RLIM_INFINITY && pages + user->locked_shm_pages > (limit >> PAGE_SHIFT) && !capable(CAP_IPC_LOCK))
    return false;
  user_struct_get(user);
  user->locked_shm_pages += (u32)pages;
  return true;
}

void user_locked_shm_uncharge(loff_t size, struct user_struct *user) {
  user->locked_shm_pages -= (u32)(((u64)size + PAGE_SIZE - 1) >> PAGE_SHIFT);
  user_struct_put(user);
}
