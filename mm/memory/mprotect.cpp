// Protection changes: call 125 walks the areas of a range, each area's part
// gets its new flags (merged with a neighbour or split off), and the
// entries of the range are rewritten with the new protection.
#include "nolvo/mman.h"

#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/mm_util.h"
#include "nolvo/rmap.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/swapops.h"
#include "nolvo/syscalls.h"
#include "nolvo/user_pages.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/thread_state.h"
#include "nolvo/x86/tlbflush.h"

// Changes the access rights of a user page range. mprotect_call checks the arguments, then holds
// mmap_lock for writing while it steps through the areas, handing each one's share to
// vm_area_protection_change. That settles limits and commit charge first, then merges or splits,
// and last sets the flags and has page_range_change_protection rewrite the entries. The prev
// pointer links the rounds: the next area is found from where the last one left it. A failure
// stops the walk, and areas already done keep their new rights.
void perf_record_mmap_region(struct vm_area_struct *area);

namespace {

// The terminal-fault guard: every present entry of a raw-frame range must
// be allowed to become inaccessible.
int prot_none_entry(pte_t *pte, unsigned long, unsigned long, struct page_walk *walk) {
  pte_t e = READ_ONCE(*pte);
  if (!pte_present(e)) return 0;
  return x86_pfn_prot_change_ok(e >> PAGE_SHIFT, *(u32 *)walk->walk_data) ? 0 : -EACCES;
}
int prot_none_test(unsigned long, unsigned long, struct page_walk *) { return 0; }
const struct page_walk_ops prot_none_walk = {nullptr, prot_none_entry, nullptr, prot_none_test};

} // namespace

// Returns how many entries were rewritten. Both ends must be page-aligned and start not above end,
// since the loops stop only on equality. pending_flushes stays raised from before the first write
// until after the flush, so others can tell that stale translations may exist.
unsigned long page_range_change_protection(struct vm_area_struct *area, unsigned long start, unsigned long end,
                                           u32 prot, unsigned int flags) {
  struct mm_struct *mm = area->owner_mm;
  u32 bits = x86_supported_prot(prot) & PROT_CHANGE_MASK;
  unsigned long changed = 0;
  atomic_inc(&mm->pending_flushes);
  for (unsigned long addr = start, next; addr != end; addr = next) {
    next = pgd_range_end(addr, end);
    pgd_t *dir = mm_dir_entry(mm, addr);
    pgd_t pde = READ_ONCE(*dir);
    if (!pde) continue;
    if (!pde_names_table(pde)) {
      bad_dir_entry_clear(dir);
      continue;
    }
    pte_t *first = table_map_entry(pde, addr), *pte = first;
    mm_batched_flush_pending(mm);
    for (unsigned long a = addr; a != next; a += PAGE_SIZE, pte++) {
      pte_t old = READ_ONCE(*pte);
      if (pte_present(old)) {
        pte_t e = (old & ~PROT_CHANGE_MASK) | bits;
        // A dirty entry of a write-notified area may be writable at once.
        if ((flags & CHANGE_PROT_DIRTY_ACCT) && (e & _PAGE_DIRTY)) e |= _PAGE_RW;
        WRITE_ONCE(*pte, e);
        changed++;
      } else if (old) {
        swp_entry_t s = pte_to_swp_entry(old);
        // A writable migration entry is turned into a read one, so that finishing the migration
        // does not bring back write access granted before the change.
        if (is_migration_entry(s) && swp_type(s) == SWP_MIGRATION_WRITE) {
          WRITE_ONCE(*pte, swp_entry_to_pte(make_migration_entry(swp_offset(s), false)));
          changed++;
        }
      }
    }
    table_unmap_entry(first);
    _cond_resched();
  }
  if (changed) x86_flush_tlb_address_range(mm, start, end, PAGE_SHIFT, false);
  atomic_dec(&mm->pending_flushes);
  return changed;
}

int vm_area_protection_change(struct vm_area_struct *area, struct vm_area_struct **pprev, unsigned long start,
                              unsigned long end, unsigned long newflags) {
  struct mm_struct *mm = area->owner_mm;
  unsigned long oldflags = area->flags;
  long pages = (long)((end - start) >> PAGE_SHIFT);
  unsigned long charged = 0;
  // Even with nothing to do, the caller reads its next position from *pprev, so it must be set.
  if (newflags == oldflags) {
    *pprev = area;
    return 0;
  }
  if (boot_cpu_has_bug(X86_BUG_L1TF) && (oldflags & (VM_PFNMAP | VM_MIXEDMAP)) &&
      !(newflags & VM_ACCESS_FLAGS)) {
    u32 none = vm_get_page_prot(newflags);
    if (page_range_walk(mm, start, end, &prot_none_walk, &none)) return -EACCES;
  }
  if (newflags & VM_WRITE) {
    // Refuses only when the new flags break a limit that the old flags pass; a process already
    // over its limit may still change protection.
    if (!mm_may_expand(mm, newflags, (unsigned long)pages) && mm_may_expand(mm, oldflags, (unsigned long)pages))
      return -ENOMEM;
    // A private area that turns writable may need its own copy of each page, so all its pages are
    // charged now: 0x4000 bytes cost 4. VM_ACCOUNT records this and outlives a later loss of write
    // access, which prevents a second charge.
    if (!(oldflags & (VM_ACCOUNT | VM_WRITE | VM_HUGETLB | VM_SHARED | VM_NORESERVE))) {
      if (vm_commit_charge_check(mm, pages, current_is_sys_admin_quiet())) return -ENOMEM;
      charged = (unsigned long)pages;
      newflags |= VM_ACCOUNT;
    }
  }

  // For an area at 0x8000 with file_pgoff 10, a start of 0xa000 gives 10 + 2 = 12.
  unsigned long pgoff = area->file_pgoff + ((start - area->start) >> PAGE_SHIFT);
  struct vm_area_struct *merged =
      vm_area_merge(mm, *pprev, start, end, newflags, area->anon_root, area->file, pgoff);
  if (merged) {
    area = merged;
    *pprev = merged;
  } else {
    *pprev = area;
    int err = 0;
    // The last argument picks the side the new area takes: 1 the part below the cut, 0 the part
    // above. Either way area itself ends up as exactly [start, end).
    if (start != area->start) err = vm_area_split(mm, area, start, 1);
    if (!err && end != area->end) err = vm_area_split(mm, area, end, 0);
    if (err) {
      vm_commit_uncharge((long)charged);
      return err;
    }
  }

  area->flags = newflags;
  // Asked after the flags are set but before page_prot is recomputed from them, so the old
  // protection is what gets compared.
  bool dirty_accounting = vm_area_wants_write_notify(area, area->page_prot);
  vm_area_set_page_prot(area);
  page_range_change_protection(area, start, end, area->page_prot, dirty_accounting ? CHANGE_PROT_DIRTY_ACCT : 0);
  // A private locked area that becomes writable gets its copies now.
  if ((oldflags & (VM_WRITE | VM_SHARED | VM_LOCKED)) == VM_LOCKED && (newflags & VM_WRITE))
    area_populate_range(area, start, end, nullptr);
  address_space_counters_add(mm, oldflags, -pages);
  address_space_counters_add(mm, newflags, pages);
  // The performance-event layer records an area that becomes executable.
  if (!(oldflags & VM_EXEC) && (newflags & VM_EXEC)) perf_record_mmap_region(area);
  return 0;
}

long mprotect_call(unsigned long start, unsigned long len, unsigned long prot) {
  struct mm_struct *mm = current_task->mm;
  bool add_exec = (x86_task_personality(current_task) & READ_IMPLIES_EXEC) && (prot & PROT_READ);
  unsigned long grows = prot & (PROT_GROWSDOWN | PROT_GROWSUP);
  prot &= ~grows;
  if (grows == (PROT_GROWSDOWN | PROT_GROWSUP)) return -EINVAL;
  if (start & ~PAGE_MASK) return -EINVAL;
  if (!len) return 0;
  // Rounds up to whole pages: start 0x1000 with len 0x1234 ends at 0x3000. If the rounding or the
  // sum wraps, end lands at or below start and the next line refuses it.
  unsigned long end = start + ((len + PAGE_SIZE - 1) & PAGE_MASK);
  if (end <= start) return -ENOMEM;
  if (prot & ~(PROT_READ | PROT_WRITE | PROT_EXEC | PROT_SEM)) return -EINVAL;

  if (down_write_killable(&mm->mmap_lock)) return -EINTR;
  long err = -ENOMEM;
  struct vm_area_struct *area = find_vma(mm, start), *prev;
  if (!area) goto out;
  if (grows & PROT_GROWSDOWN) {
    if (area->start >= end) goto out;
    start = area->start;
    err = -EINVAL;
    if (!(area->flags & VM_GROWSDOWN)) goto out;
  } else {
    if (area->start > start) goto out;
    if (grows & PROT_GROWSUP) {
      err = -EINVAL;
      goto out;
    }
  }
  prev = start > area->start ? area : area->prev_area;

  for (unsigned long at = start;;) {
    unsigned long newflags = prot & (PROT_READ | PROT_WRITE | PROT_EXEC);
    if (add_exec && (area->flags & VM_MAYEXEC)) newflags |= VM_EXEC;
    // All other flags carry over, the may-bits among them. These sit four places above their
    // access bits, so the check shifts them down: may-write 0x20 lines up with write 0x02.
    newflags |= area->flags & ~VM_ACCESS_FLAGS;
    // Each access bit needs its may-bit.
    if ((newflags & ~(newflags >> 4)) & VM_ACCESS_FLAGS) {
      err = -EACCES;
      goto out;
    }
    unsigned long to = min(area->end, end);
    err = vm_area_protection_change(area, &prev, at, to, newflags);
    if (err) goto out;
    // A merge can make prev reach beyond this round's part, so the walk resumes at whichever end
    // is higher.
    at = max(to, prev->end);
    if (at >= end) goto out;
    area = prev->next_area;
    if (!area || area->start != at) {
      err = -ENOMEM;
      goto out;
    }
  }
out:
  up_write(&mm->mmap_lock);
  return err;
}

// start, length, protection.
extern "C" long sys_mprotect(struct saved_regs *regs) { return mprotect_call(regs->bx, regs->cx, regs->dx); }
