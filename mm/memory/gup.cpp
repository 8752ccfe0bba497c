// Getting and pinning user pages: the table lookup, the slow walk that
// faults missing pages in under the map lock (with the retry when a fault
// dropped it), the lockless fast path over the current address space,
// unpinning, faulting addresses in for lock holders, populating ranges,
// core-dump page reads and frame vectors.
#include "nolvo/user_pages.h"

#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/lru.h"
#include "nolvo/mm_util.h"
#include "nolvo/mman.h"
#include "nolvo/pagemap.h"
#include "nolvo/sched.h"
#include "nolvo/swapops.h"
#include "nolvo/vmstat.h"
#include "nolvo/x86/pgtable.h"
#include "fault_internal.h"

namespace {

constexpr unsigned int FAST_FLAGS = GET_WRITE | GET_REF | GET_FORCE | GET_LONGTERM | GET_PIN | GET_FAST_ONLY;
// The lookup's answer for a present entry without a page record.
#define RAW_FRAME ((struct page *)ERR_PTR(-EEXIST))

// True for a private area that may be written: VM_MAYWRITE without VM_SHARED. With both bits set,
// writes reach the shared page itself and the answer is false.
inline bool is_cow_mapping(unsigned long flags) { return (flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE; }

// ---- references and pins ----------------------------------------------------------------

bool page_try_grab(struct page *page, unsigned int flags) {
  if (WARN_ON_ONCE((flags & (GET_REF | GET_PIN)) == (GET_REF | GET_PIN))) return false;
  // With neither flag nothing is taken, yet the lookup succeeds: the caller gets a page it holds
  // no reference on.
  if (!(flags & (GET_REF | GET_PIN))) return true;
  struct page *head = compound_head(page);
  if (WARN_ON_ONCE(page_ref_count(head) <= 0)) return false;
  if (flags & GET_REF) {
    page_ref_add(head, 1);
    return true;
  }
  // Above order 1 pins are counted in the third page record. Order 1 has just records 0 and 1, so
  // it and single pages show a pin as GUP_PIN_BIAS added to the reference count.
  if (compound_order(head) > 1) {
    page_ref_add(head, 1);
    atomic_inc(&head[2].compound_pincount);
  } else {
    page_ref_add(head, GUP_PIN_BIAS);
  }
  mod_node_page_state(page_pgdat(head), NR_FOLL_PIN_ACQUIRED, 1);
  return true;
}

// Drops what page_try_grab took (the last step through the normal release).
void page_grab_undo(struct page *page, unsigned int flags) {
  struct page *head = compound_head(page);
  int refs = 1;
  if (flags & GET_PIN) {
    mod_node_page_state(page_pgdat(head), NR_FOLL_PIN_RELEASED, 1);
    if (compound_order(head) > 1)
      atomic_dec(&head[2].compound_pincount);
    else
      refs = GUP_PIN_BIAS;
  }
  // All references but one are subtracted directly; the last goes through put_page, which frees
  // the page if it was the final one.
  if (refs > 1) page_ref_sub(head, refs - 1);
  put_page(head);
}

// ---- the lookup -------------------------------------------------------------------------------

struct page *no_page_table(struct vm_area_struct *area, unsigned int flags) {
  // A core dump gets an error for a hole in an area that has no file page to offer. Elsewhere null
  // makes the caller fault the page in.
  if ((flags & GET_DUMP) && (vma_is_anonymous(area) || !area->ops->fault)) return (struct page *)ERR_PTR(-EFAULT);
  return nullptr;
}

// A forced write into an area without VM_WRITE leaves the entry read-only even after the copy is
// made. GET_COW says that a copy was made, and the dirty bit that it is still mapped: if it was
// dropped and the file's page came back, the entry is clean and the fault runs again.
bool can_follow_write(pte_t e, unsigned int flags) {
  if (e & _PAGE_RW) return true;
  return (flags & GET_FORCE) && (flags & GET_COW) && (e & _PAGE_DIRTY);
}

// Answers with a page, carrying the reference or pin that flags ask for; null when a fault is
// needed; RAW_FRAME; or another error pointer. The table is unmapped on each way out.
struct page *table_follow_page(struct vm_area_struct *area, unsigned long address, unsigned int flags) {
  struct mm_struct *mm = area->owner_mm;
  if (WARN_ON_ONCE((flags & (GET_REF | GET_PIN)) == (GET_REF | GET_PIN))) return (struct page *)ERR_PTR(-EINVAL);
  pgd_t *dir = mm_dir_entry(mm, address);
  pgd_t pde = READ_ONCE(*dir);
  if (!pde || !pde_present(pde) || !pde_names_table(pde)) return no_page_table(area, flags);

  for (;;) {
    pte_t *ptr = table_map_entry(pde, address);
    pte_t e = READ_ONCE(*ptr);
    if (!pte_present(e)) {
      if (!e) {
        table_unmap_entry(ptr);
        return no_page_table(area, flags);
      }
      swp_entry_t s = pte_to_swp_entry(e);
      table_unmap_entry(ptr);
      if ((flags & GET_MIGRATION) && is_migration_entry(s)) {
        migration_entry_wait_on_pte(mm, (pte_t *)dir, address);
        continue;
      }
      return nullptr;
    }
    if ((flags & GET_WRITE) && !can_follow_write(e, flags)) {
      table_unmap_entry(ptr);
      return nullptr;
    }
    struct page *page = pte_normal_page(area, address, e);
    if (!page) {
      if (flags & GET_DUMP) {
        table_unmap_entry(ptr);
        return (struct page *)ERR_PTR(-EFAULT);
      }
      // The zero page has a page record and is handed out like other pages, except to a core dump,
      // which was turned away above.
      if ((e >> PAGE_SHIFT) == zero_frame()) {
        page = pfn_to_page(zero_frame());
      } else {
        struct page *answer = RAW_FRAME;
        // There is no page record to hold a reference on, so a caller who asks for one gets an
        // error.
        if (flags & GET_REF) {
          answer = (struct page *)ERR_PTR(-EFAULT);
        } else if (flags & GET_TOUCH) {
          pte_t touched = e | _PAGE_ACCESSED | ((flags & GET_WRITE) ? _PAGE_DIRTY : 0);
          if (touched != e) x86_pte_update_access_flags(area, address, ptr, touched, 1);
        }
        table_unmap_entry(ptr);
        return answer;
      }
    }
    if (!page_try_grab(page, flags)) {
      table_unmap_entry(ptr);
      return (struct page *)ERR_PTR(-ENOMEM);
    }
    if (flags & GET_TOUCH) {
      // The caller writes through the page and not through this entry, so the processor will not
      // set the entry's dirty bit; the page is marked here instead.
      if ((flags & GET_WRITE) && !(e & _PAGE_DIRTY) && !PageDirty(page)) set_page_dirty(page);
      mark_page_accessed(page);
    }
    // A busy page is passed over and not waited for. The local batches are drained first so that
    // the page can be found on its LRU list.
    if ((flags & GET_MLOCK) && (area->flags & VM_LOCKED) && page->mapping && trylock_page(page)) {
      lru_drain_local_batches();
      page_mlock(page);
      unlock_page(page);
    }
    table_unmap_entry(ptr);
    return page;
  }
}

// ---- the slow walk ------------------------------------------------------------------------------

int area_access_check(struct vm_area_struct *area, unsigned int flags) {
  unsigned long vm_flags = area->flags;
  if (vm_flags & (VM_IO | VM_PFNMAP)) return -EFAULT;
  if ((flags & GET_ANON) && area->ops) return -EFAULT;
  if (flags & GET_WRITE) {
    // GET_FORCE makes up for a missing VM_WRITE in private areas alone, where the write ends in a
    // copy; a read-only shared area is refused.
    if (!(vm_flags & VM_WRITE) && !((flags & GET_FORCE) && is_cow_mapping(vm_flags))) return -EFAULT;
  } else if (!(vm_flags & VM_READ)) {
    if (!((flags & GET_FORCE) && (vm_flags & VM_MAYREAD))) return -EFAULT;
  }
  return 0;
}

// The error of a fault result, or 0 when it has none.
int fault_result_errno(unsigned int ret, unsigned int flags) {
  // Both callers stop the kernel when this gives 0 for a failed fault, so each bit of
  // VM_FAULT_ANY_ERROR must have an errno here.
  if (ret & VM_FAULT_OOM) return -ENOMEM;
  if (ret & (VM_FAULT_POISON | VM_FAULT_POISON_LARGE)) return (flags & GET_POISON_ERRNO) ? -EHWPOISON : -EFAULT;
  if (ret & (VM_FAULT_BUS_ERROR | VM_FAULT_ACCESS_ERROR)) return -EFAULT;
  return 0;
}

// Faults a missing page in: 0 (look again), -EBUSY (the lock was
// released), -ENOENT (skip the page) or an error.
int fault_in_page(struct vm_area_struct *area, unsigned long address, unsigned int *flags, int *locked) {
  // Locking without populating, as area_populate_range asks for lock-on-fault areas, handles pages
  // already present and skips the missing ones.
  if ((*flags & (GET_MLOCK | GET_POPULATE)) == GET_MLOCK) return -ENOENT;
  unsigned int fault_flags = 0;
  if (*flags & GET_WRITE) fault_flags |= FAULT_ON_WRITE;
  if (*flags & GET_REMOTE) fault_flags |= FAULT_FOREIGN_MM;
  if (locked) fault_flags |= FAULT_MAY_RETRY | FAULT_KILLABLE;
  if (*flags & GET_NOWAIT) fault_flags |= FAULT_MAY_RETRY | FAULT_NO_WAIT;
  if (*flags & GET_TRIED) fault_flags |= FAULT_SECOND_TRY;
  unsigned int ret = handle_mm_fault(area, address, fault_flags, nullptr);
  if (ret & VM_FAULT_ANY_ERROR) {
    int err = fault_result_errno(ret, *flags);
    BUG_ON(!err);
    return err;
  }
  if (ret & VM_FAULT_MUST_RETRY) {
    // A no-wait fault asks for a retry without releasing the map lock, so locked keeps its value
    // then.
    if (locked && !(fault_flags & FAULT_NO_WAIT)) *locked = 0;
    return -EBUSY;
  }
  // The copy exists but its entry stays read-only. GET_COW lets the next lookup accept it; without
  // the flag the same write fault would repeat.
  if ((ret & VM_FAULT_MADE_WRITABLE) && !(area->flags & VM_WRITE)) *flags |= GET_COW;
  return 0;
}

// Looks each page up, faults it in when missing and looks again, with the map lock held by the
// caller. Returns the number of pages done or, if there are none, the error; 0 with *locked
// cleared means a fault released the lock before the first page.
long user_pages_walk(struct mm_struct *mm, unsigned long start, unsigned long nr, unsigned int flags,
                     struct page **pages, struct vm_area_struct **areas, int *locked) {
  if (!nr) return 0;
  if (!(flags & GET_FORCE)) flags |= GET_NUMA;
  struct vm_area_struct *area = nullptr;
  long i = 0, ret = 0;
  while (nr) {
    if (!area || start >= area->end) {
      area = find_extend_vma(mm, start);
      if (!area || area_access_check(area, flags)) {
        ret = -EFAULT;
        break;
      }
    }
    // A fresh copy for each page, so that GET_COW earned by one page does not carry over to the
    // next.
    unsigned int page_flags = flags;
  retry:
    if (task_fatal_signal_pending(current_task)) {
      ret = -EINTR;
      break;
    }
    _cond_resched();
    struct page *page = table_follow_page(area, start, page_flags);
    if (!page) {
      ret = fault_in_page(area, start, &page_flags, locked);
      if (!ret) goto retry;
      if (ret == -EBUSY) {
        ret = 0;
        break;
      }
      if (ret != -ENOENT) break;
      ret = 0;
    } else if (page == RAW_FRAME) {
      // A present frame without a page record: counted, nothing stored.
    } else if (IS_ERR(page)) {
      ret = PTR_ERR(page);
      break;
    } else if (pages) {
      pages[i] = page;
    }
    if (areas) areas[i] = area;
    i++;
    start += PAGE_SIZE;
    nr--;
  }
  // Progress hides the error: three good pages and then a bad address give 3, and a call for the
  // rest meets the error.
  return i ? i : ret;
}

// The walk with the retry of faults that dropped the map lock.
long user_pages_locked_walk(struct mm_struct *mm, unsigned long start, unsigned long nr, struct page **pages,
                            struct vm_area_struct **areas, int *locked, unsigned int flags) {
  if (locked) {
    // Area pointers may go stale once a fault releases the map lock, so areas and locked exclude
    // each other.
    BUG_ON(areas);
    BUG_ON(*locked != 1);
  }
  // Set before the first pin is taken, so the address space is already marked when a pin exists.
  if (flags & GET_PIN) atomic_set(&mm->has_pinned, 1);
  if (pages && !(flags & GET_PIN)) flags |= GET_REF;

  long ret = user_pages_walk(mm, start, nr, flags, pages, areas, locked);
  if (!locked) return ret;
  long done = 0;
  bool dropped = false;
  if (ret > 0) {
    nr -= (unsigned long)ret;
    done += ret;
  }
  if (*locked || !nr) return done ? done : ret;
  // The fault released the lock: the rest comes one page at a time.
  BUG_ON(ret < 0);
  // Moves past what is done: with nr 8 and 3 pages got, 5 remain, starting at start + 0x3000 with
  // 4 KiB pages.
  if (pages) pages += ret;
  start += (unsigned long)ret << PAGE_SHIFT;
  dropped = true;
  while (nr) {
    if (task_fatal_signal_pending(current_task)) {
      if (!done) done = -EINTR;
      break;
    }
    int err = down_read_killable(&mm->mmap_lock);
    if (err) {
      if (!done) done = err;
      break;
    }
    *locked = 1;
    ret = user_pages_walk(mm, start, 1, flags | GET_TRIED, pages, nullptr, locked);
    // The fault released the lock again before the page was got, so the same address is tried once
    // more.
    if (!*locked) {
      BUG_ON(ret != 0);
      continue;
    }
    if (ret != 1) {
      if (!done) done = ret;
      break;
    }
    nr--;
    done++;
    if (pages) pages++;
    start += PAGE_SIZE;
  }
  if (dropped && *locked) {
    up_read(&mm->mmap_lock);
    *locked = 0;
  }
  return done;
}

bool refused(bool cond) { return WARN_ON_ONCE(cond); }

} // namespace

// ---- the slow-path calls ----------------------------------------------------------------------

long get_user_pages(unsigned long start, unsigned long nr, unsigned int flags, struct page **pages,
                    struct vm_area_struct **areas) {
  // GET_PIN is for the pin calls to set. No locked pointer is passed on, so faults here are not
  // allowed to release the caller's map lock.
  if (refused(flags & (GET_PIN | GET_LONGTERM))) return -EINVAL;
  return user_pages_locked_walk(current_task->mm, start, nr, pages, areas, nullptr, flags | GET_TOUCH);
}

long get_user_pages_remote(struct mm_struct *mm, unsigned long start, unsigned long nr, unsigned int flags,
                           struct page **pages, struct vm_area_struct **areas, int *locked) {
  if (refused(flags & (GET_PIN | GET_LONGTERM))) return -EINVAL;
  return user_pages_locked_walk(mm, start, nr, pages, areas, locked, flags | GET_TOUCH | GET_REMOTE);
}

long pin_user_pages_remote(struct mm_struct *mm, unsigned long start, unsigned long nr, unsigned int flags,
                           struct page **pages, struct vm_area_struct **areas, int *locked) {
  if (refused((flags & GET_REF) || ((flags & GET_LONGTERM) && locked))) return -EINVAL;
  return user_pages_locked_walk(mm, start, nr, pages, areas, locked, flags | GET_PIN | GET_TOUCH | GET_REMOTE);
}

long get_user_pages_locked(unsigned long start, unsigned long nr, unsigned int flags, struct page **pages,
                           int *locked) {
  if (refused(flags & (GET_PIN | GET_LONGTERM))) return -EINVAL;
  return user_pages_locked_walk(current_task->mm, start, nr, pages, nullptr, locked, flags | GET_TOUCH);
}

long pin_user_pages(unsigned long start, unsigned long nr, unsigned int flags, struct page **pages,
                    struct vm_area_struct **areas) {
  if (refused(flags & GET_REF)) return -EINVAL;
  // GET_TOUCH is not added, unlike in pin_user_pages_locked, so the lookup marks no page accessed
  // or dirty unless the caller asks for it.
  return user_pages_locked_walk(current_task->mm, start, nr, pages, areas, nullptr, flags | GET_PIN);
}

long pin_user_pages_locked(unsigned long start, unsigned long nr, unsigned int flags, struct page **pages,
                           int *locked) {
  if (refused(flags & (GET_REF | GET_LONGTERM))) return -EINVAL;
  return user_pages_locked_walk(current_task->mm, start, nr, pages, nullptr, locked, flags | GET_PIN | GET_TOUCH);
}

long get_user_pages_unlocked(unsigned long start, unsigned long nr, struct page **pages, unsigned int flags) {
  // GET_PIN is let through because pin_user_pages_unlocked and user_pages_fast call in with it;
  // GET_LONGTERM is refused for them as well.
  if (refused(flags & GET_LONGTERM)) return -EINVAL;
  struct mm_struct *mm = current_task->mm;
  int locked = 1;
  down_read(&mm->mmap_lock);
  long ret = user_pages_locked_walk(mm, start, nr, pages, nullptr, &locked, flags | GET_TOUCH);
  // The walk clears locked when the map lock was given up; a second release would unbalance it.
  if (locked) up_read(&mm->mmap_lock);
  return ret;
}

long pin_user_pages_unlocked(unsigned long start, unsigned long nr, struct page **pages, unsigned int flags) {
  if (refused(flags & GET_REF)) return -EINVAL;
  return get_user_pages_unlocked(start, nr, pages, flags | GET_PIN);
}

// ---- the fast path --------------------------------------------------------------------------------

namespace {

// Grabs the pages of [addr, end) from the tables without any lock
// (interrupts off, so no table can be freed meanwhile): the count got.
long lockless_walk(struct mm_struct *mm, unsigned long addr, unsigned long end, unsigned int flags,
                   struct page **pages) {
  long got = 0;
  for (unsigned long next; addr != end; addr = next) {
    next = pgd_range_end(addr, end);
    pgd_t pde = READ_ONCE(*mm_dir_entry(mm, addr));
    // A short count is no error: user_pages_fast goes on from there by the slow path.
    if (!(pde & PDE_PRESENT_TEST) || !pde_names_table(pde)) return got;
    pte_t *first = table_map_entry(pde, addr), *ptr = first;
    for (; addr != next; addr += PAGE_SIZE, ptr++) {
      pte_t e = READ_ONCE(*ptr);
      // The walk ends at an entry that is not present, not open to user mode, special, or
      // read-only when a write is asked for. Forced writes get no exception here and are left to
      // the slow path.
      if ((e & (_PAGE_PRESENT | _PAGE_USER)) != (_PAGE_PRESENT | _PAGE_USER) || (e & PTE_SPECIAL) ||
          ((flags & GET_WRITE) && !(e & _PAGE_RW)))
        break;
      struct page *page = pfn_to_page(e >> PAGE_SHIFT);
      struct page *head = compound_head(page);
      if (WARN_ON_ONCE(page_ref_count(head) < 0)) break;
      if (!page_try_grab(page, flags)) break;
      // The entry was read without a lock, so the page may have been unmapped and put to other use
      // before it was grabbed. Both the head and the entry are compared again with the reference
      // held, and a mismatch gives it back.
      if (compound_head(page) != head || READ_ONCE(*ptr) != e) {
        page_grab_undo(page, flags);
        break;
      }
      SetPageReferenced(page);
      pages[got++] = page;
    }
    // ptr may have moved past the table's last entry, so the address kept from the start is the
    // one to unmap.
    table_unmap_entry(first);
    if (addr != next) return got;
  }
  return got;
}

// Tries the lockless walk and leaves the remainder to the slow path. A negative nr or a range that
// wraps gives 0: with 32-bit addresses, 2 pages from 0xfffff000 would end at 0x100001000.
int user_pages_fast(unsigned long start, int nr, unsigned int flags, struct page **pages) {
  struct mm_struct *mm = current_task->mm;
  if (WARN_ON_ONCE(flags & ~FAST_FLAGS)) return -EINVAL;
  if (flags & GET_PIN) atomic_set(&mm->has_pinned, 1);
  start &= PAGE_MASK;
  unsigned long len, end;
  if (nr < 0 || __builtin_mul_overflow((unsigned long)nr, PAGE_SIZE, &len) || __builtin_add_overflow(start, len, &end))
    return 0;
  if (end > TASK_SIZE) return -EFAULT;
  if (!nr) return 0;

  long got = 0;
  u32 seq = 0;
  bool fork_running = false;
  if (flags & GET_PIN) {
    // An odd fork_seq means a fork is running, and a pin request then skips the lockless walk. An
    // even value is compared again after the walk; if it moved, the pins are dropped and the whole
    // range goes to the slow path.
    seq = READ_ONCE(mm->fork_seq);
    fork_running = seq & 1;
  }
  if (!fork_running) {
    unsigned long irq;
    local_irq_save(irq);
    got = lockless_walk(mm, start, end, flags, pages);
    local_irq_restore(irq);
    // A fork write-protected entries meanwhile: the pins may be stale.
    if ((flags & GET_PIN) && READ_ONCE(mm->fork_seq) != seq) {
      unpin_user_pages(pages, (unsigned long)got);
      got = 0;
    }
  }
  if (got == nr || (flags & GET_FAST_ONLY)) return (int)got;

  start += (unsigned long)got << PAGE_SHIFT;
  long rest;
  // get_user_pages_unlocked refuses GET_LONGTERM, so the lock is taken here. Passing no locked
  // pointer keeps a fault from releasing it midway.
  if (flags & GET_LONGTERM) {
    down_read(&mm->mmap_lock);
    rest = user_pages_locked_walk(mm, start, (unsigned long)(nr - got), pages + got, nullptr, nullptr, flags);
    up_read(&mm->mmap_lock);
  } else {
    rest = get_user_pages_unlocked(start, (unsigned long)(nr - got), pages + got, flags);
  }
  // Pages already got outweigh a later error, as the caller has to release them.
  if (rest < 0) return got ? (int)got : (int)rest;
  return (int)(got + rest);
}

} // namespace

int get_user_pages_fast(unsigned long start, int nr, unsigned int flags, struct page **pages) {
  if (refused(flags & (GET_PIN | GET_LONGTERM))) return -EINVAL;
  return user_pages_fast(start, nr, flags | GET_REF, pages);
}

int pin_user_pages_fast(unsigned long start, int nr, unsigned int flags, struct page **pages) {
  if (refused(flags & GET_REF)) return -EINVAL;
  return user_pages_fast(start, nr, flags | GET_PIN, pages);
}

int get_user_pages_fast_only(unsigned long start, int nr, unsigned int flags, struct page **pages) {
  // GET_FAST_ONLY returns ahead of the slow path, so no map lock is taken and nothing is faulted
  // in; errors turn into 0 pages.
  int got = user_pages_fast(start, nr, flags | GET_REF | GET_FAST_ONLY, pages);
  return got < 0 ? 0 : got;
}

int pin_user_pages_fast_only(unsigned long start, int nr, unsigned int flags, struct page **pages) {
  if (refused(flags & GET_REF)) return 0;
  int got = user_pages_fast(start, nr, flags | GET_PIN | GET_FAST_ONLY, pages);
  return got < 0 ? 0 : got;
}

// ---- release ---------------------------------------------------------------------------------------

void unpin_user_page(struct page *page) { page_grab_undo(page, GET_PIN); }

void unpin_user_pages(struct page **pages, unsigned long nr) {
  // Catches a negative errno handed on as a count, which would be a huge number as an unsigned
  // long.
  if (WARN_ON_ONCE(IS_ERR_VALUE(nr))) return;
  for (unsigned long i = 0; i < nr; i++) unpin_user_page(pages[i]);
}

void unpin_user_pages_dirty_lock(struct page **pages, unsigned long nr, bool make_dirty) {
  if (!make_dirty) {
    unpin_user_pages(pages, nr);
    return;
  }
  if (WARN_ON_ONCE(IS_ERR_VALUE(nr))) return;
  for (unsigned long i = 0; i < nr; i++) {
    struct page *head = compound_head(pages[i]);
    // Marked dirty while the pin still keeps the page from being freed. A page already dirty is
    // spared the page lock.
    if (!PageDirty(head)) set_page_dirty_lock(head);
    unpin_user_page(head);
  }
}

// ---- other users --------------------------------------------------------------------------------------

int fixup_user_fault(struct mm_struct *mm, unsigned long address, unsigned int fault_flags, bool *unlocked) {
  if (unlocked) fault_flags |= FAULT_MAY_RETRY | FAULT_KILLABLE;
  for (;;) {
    struct vm_area_struct *area = find_extend_vma(mm, address);
    if (!area || address < area->start) return -EFAULT;
    unsigned long need = (fault_flags & FAULT_ON_WRITE) ? VM_WRITE : VM_READ;
    if (!(area->flags & need)) return -EFAULT;
    if ((fault_flags & FAULT_KILLABLE) && task_fatal_signal_pending(current_task)) return -EINTR;
    unsigned int ret = handle_mm_fault(area, address, fault_flags, nullptr);
    if (ret & VM_FAULT_ANY_ERROR) {
      int err = fault_result_errno(ret, 0);
      BUG_ON(!err);
      return err;
    }
    if (!(ret & VM_FAULT_MUST_RETRY)) return 0;
    down_read(&mm->mmap_lock);
    *unlocked = true;
    fault_flags |= FAULT_SECOND_TRY;
  }
}

struct page *page_follow_lookup(struct vm_area_struct *area, unsigned long address, unsigned int flags) {
  struct page *page = table_follow_page(area, address, flags);
  // RAW_FRAME has a meaning in this file alone, so callers get null for it; other error pointers
  // pass through.
  return page == RAW_FRAME ? nullptr : page;
}

long area_populate_range(struct vm_area_struct *area, unsigned long start, unsigned long end, int *locked) {
  unsigned int flags = GET_TOUCH | GET_MLOCK;
  if (!(area->flags & VM_LOCKONFAULT)) flags |= GET_POPULATE;
  // Private writable areas are write-faulted so that their copies exist beforehand. Shared ones
  // are read, which leaves file pages clean that nobody has written to.
  if ((area->flags & (VM_WRITE | VM_SHARED)) == VM_WRITE) flags |= GET_WRITE;
  if (area->flags & VM_ACCESS_FLAGS) flags |= GET_FORCE;
  return user_pages_walk(area->owner_mm, start, (end - start) >> PAGE_SHIFT, flags, nullptr, nullptr, locked);
}

// Goes area by area, with locked telling whether the map lock is held. When area_populate_range
// comes back without it, the next round takes the lock and looks the area up again, since the old
// pointer may be gone.
int populate_user_range(unsigned long start, unsigned long len, bool ignore_errors) {
  struct mm_struct *mm = current_task->mm;
  unsigned long end = start + len;
  struct vm_area_struct *area = nullptr;
  int locked = 0;
  long ret = 0;
  for (unsigned long at = start, next; at < end; at = next) {
    if (!locked) {
      locked = 1;
      down_read(&mm->mmap_lock);
      area = find_vma(mm, at);
    } else if (at >= area->end) {
      area = area->next_area;
    }
    if (!area || area->start >= end) break;
    next = min(end, area->end);
    if (area->flags & (VM_IO | VM_PFNMAP)) continue;
    if (at < area->start) at = area->start;
    ret = area_populate_range(area, at, next, &locked);
    if (ret < 0) {
      if (ignore_errors) {
        // next still marks the end of this area's part, so what is left of it is skipped.
        ret = 0;
        continue;
      }
      break;
    }
    // Advances by the pages done: 3 pages from 0x10000 lead to 0x13000 with 4 KiB pages. After 0
    // pages, as when the lock was lost, the same address is tried again.
    next = at + ((unsigned long)ret << PAGE_SHIFT);
    ret = 0;
  }
  if (locked) up_read(&mm->mmap_lock);
  return (int)ret;
}

struct page *dump_page_get(unsigned long addr) {
  struct mm_struct *mm = current_task->mm;
  if (down_read_killable(&mm->mmap_lock)) return nullptr;
  int locked = 1;
  struct page *page;
  // GET_DUMP makes the zero page and unfilled anonymous memory come back as null here. A page that
  // is returned carries a reference for the caller to drop.
  long ret = user_pages_locked_walk(mm, addr, 1, &page, nullptr, &locked, GET_FORCE | GET_DUMP | GET_REF);
  if (locked) up_read(&mm->mmap_lock);
  return ret == 1 ? page : nullptr;
}

// ---- frame vectors --------------------------------------------------------------------------------------

struct frame_vector *frame_vector_create(unsigned int nr) {
  // The cap keeps the size within 32 bits: 0x0fffffff slots take 0x3ffffffc bytes at 4 bytes each
  // and 0x7ffffff8 at 8, with room left for the header.
  if (WARN_ON_ONCE(nr == 0 || nr > 0x0fffffffu)) return nullptr;
  auto *vec = (struct frame_vector *)kvmalloc_node(sizeof(struct frame_vector) + nr * sizeof(void *), GFP_KERNEL, -1);
  if (!vec) return nullptr;
  vec->nr_allocated = nr;
  vec->nr_frames = 0;
  vec->got_ref = vec->is_pfns = false;
  return vec;
}

void frame_vector_destroy(struct frame_vector *vec) { kvfree(vec); }

// Fills vec with pinned pages for ordinary memory, or with bare frame numbers and no references
// for raw areas. got_ref and is_pfns record which, and put_vaddr_frames depends on them. A shorter
// run returns its count; no frame at all is an error.
int get_vaddr_frames(unsigned long start, unsigned int nr, unsigned int flags, struct frame_vector *vec) {
  struct mm_struct *mm = current_task->mm;
  if (!nr) return 0;
  if (WARN_ON_ONCE(nr > vec->nr_allocated)) nr = vec->nr_allocated;
  down_read(&mm->mmap_lock);
  int locked = 1;
  long ret = 0;
  struct vm_area_struct *area = find_vma(mm, start);
  // find_vma gives the first area ending above start, which may also begin above it.
  if (!area || area->start > start) {
    ret = -EFAULT;
  } else if (!(area->flags & (VM_IO | VM_PFNMAP))) {
    vec->got_ref = true;
    vec->is_pfns = false;
    ret = pin_user_pages_locked(start, nr, flags, frame_vector_pages(vec), &locked);
  } else {
    vec->got_ref = false;
    vec->is_pfns = true;
    unsigned long *pfns = frame_vector_pfns(vec);
    for (;;) {
      while (ret < (long)nr && start + PAGE_SIZE <= area->end) {
        int err = follow_pfn(area, start, &pfns[ret]);
        if (err) {
          // Frames found before the error stand and become the result.
          if (!ret) ret = err;
          goto out;
        }
        start += PAGE_SIZE;
        ret++;
      }
      // A raw-frame area right after may continue the run.
      if (ret >= (long)nr || start < area->end) break;
      area = area->next_area;
      if (!area || area->start != start || !(area->flags & (VM_IO | VM_PFNMAP))) break;
    }
  }
out:
  if (locked) up_read(&mm->mmap_lock);
  if (!ret) ret = -EFAULT;
  if (ret > 0) vec->nr_frames = (u32)ret;
  return (int)ret;
}

void put_vaddr_frames(struct frame_vector *vec) {
  if (vec->got_ref) {
    // The pins belong to pages, so a vector converted to frame numbers in the meantime is
    // converted back before they are dropped.
    if (vec->is_pfns && WARN_ON_ONCE(frame_vector_to_pages(vec))) goto out;
    unpin_user_pages(frame_vector_pages(vec), vec->nr_frames);
    vec->got_ref = false;
  }
out:
  vec->nr_frames = 0;
}

int frame_vector_to_pages(struct frame_vector *vec) {
  if (!vec->is_pfns) return 0;
  unsigned long *pfns = frame_vector_pfns(vec);
  // All frames are checked before the first slot changes, so -EINVAL leaves the vector as it was.
  for (u32 i = 0; i < vec->nr_frames; i++)
    if (!pfn_valid(pfns[i])) return -EINVAL;
  struct page **pages = frame_vector_pages(vec);
  for (u32 i = 0; i < vec->nr_frames; i++) pages[i] = pfn_to_page(pfns[i]);
  vec->is_pfns = false;
  return 0;
}

void frame_vector_to_pfns(struct frame_vector *vec) {
  if (vec->is_pfns) return;
  struct page **pages = frame_vector_pages(vec);
  unsigned long *pfns = frame_vector_pfns(vec);
  for (u32 i = 0; i < vec->nr_frames; i++) pfns[i] = page_to_pfn(pages[i]);
  // got_ref is left alone: pins taken earlier are still held, and put_vaddr_frames drops them.
  vec->is_pfns = true;
}
