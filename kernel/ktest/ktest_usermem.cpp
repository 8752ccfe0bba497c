// User memory for tests: fresh pages entered into the user half of the
// current page directory, and removed again; and running user code on them.

#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/gfp.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/mm.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/segment.h"
#include "nolvo/x86/tlbflush.h"
#include "nolvo/x86/traps.h"
#include "nolvo/x86/tss.h"

namespace {

constexpr unsigned long user_top = 0xc0000000UL;
constexpr pte_t user_pte_flags = _PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED | _PAGE_DIRTY;

pgd_t *current_pgd(void) { return (pgd_t *)__va(read_cr3() & PTE_FRAME_MASK); }

bool range_ok(unsigned long uaddr, unsigned int pages) {
  if (!pages || (uaddr & (PAGE_SIZE - 1)) || uaddr >= user_top) return false;
  return pages <= (user_top - uaddr) / PAGE_SIZE;
}

// The entry for a user address, null if no page table covers it.
pte_t *user_pte(pgd_t *pgd, unsigned long a) {
  pgd_t e = pgd[pgd_index(a)];
  if (!pde_present(e) || pde_large(e)) return nullptr;
  return pde_table(e) + pte_index(a);
}

bool table_empty(const pte_t *pt) {
  for (unsigned int i = 0; i < PTRS_PER_PTE; i++)
    if (pt[i]) return false;
  return true;
}

} // namespace

void ktest_user_unmap(unsigned long uaddr, unsigned int pages) {
  if (!range_ok(uaddr, pages)) return;
  pgd_t *pgd = current_pgd();
  unsigned long end = uaddr + (unsigned long)pages * PAGE_SIZE;
  for (unsigned long a = uaddr; a < end; a += PAGE_SIZE) {
    pte_t *p = user_pte(pgd, a);
    if (!p || !pte_present(*p)) continue;
    unsigned long frame = *p & PTE_FRAME_MASK;
    *p = 0;
    x86_flush_tlb_one_user(a);
    free_page((unsigned long)__va(frame));
  }
  // Page-table pages the range used and nothing else does.
  bool freed_table = false;
  for (unsigned int i = pgd_index(uaddr); i <= pgd_index(end - 1); i++) {
    pgd_t e = pgd[i];
    if (!pde_present(e) || pde_large(e) || !table_empty(pde_table(e))) continue;
    pgd[i] = 0;
    free_page((unsigned long)pde_table(e));
    freed_table = true;
  }
  if (freed_table) x86_flush_tlb_local();
}

void *ktest_user_map(unsigned long uaddr, unsigned int pages) {
  if (!range_ok(uaddr, pages)) return nullptr;
  pgd_t *pgd = current_pgd();
  unsigned long end = uaddr + (unsigned long)pages * PAGE_SIZE;
  for (unsigned long a = uaddr; a < end; a += PAGE_SIZE) {
    if (pde_large(pgd[pgd_index(a)])) return nullptr;
    pte_t *p = user_pte(pgd, a);
    if (p && *p) return nullptr;  // someone else's mapping: leave it alone
  }
  size_t size = (size_t)pages * PAGE_SIZE;
  u8 *mem = (u8 *)alloc_pages_exact(size, GFP_KERNEL | __GFP_ZERO);
  if (!mem) return nullptr;
  memset(mem, 0, size);
  for (unsigned int i = 0; i < pages; i++) {
    unsigned long a = uaddr + (unsigned long)i * PAGE_SIZE;
    pgd_t *pde = &pgd[pgd_index(a)];
    if (!pde_present(*pde)) {
      unsigned long pt = get_zeroed_page(GFP_KERNEL);
      if (!pt) {
        // Undo the pages entered so far; free the rest directly.
        ktest_user_unmap(uaddr, i ? i : 1);
        free_pages_exact(mem + (size_t)i * PAGE_SIZE, size - (size_t)i * PAGE_SIZE);
        return nullptr;
      }
      *pde = (pgd_t)__pa(pt) | _PAGE_TABLE;
    }
    pde_table(*pde)[pte_index(a)] = (pte_t)__pa(mem + (size_t)i * PAGE_SIZE) | user_pte_flags;
    x86_flush_tlb_one_user(a);
  }
  return mem;
}

// Drops to the user mode that frame describes through the entry code's exit
// to user mode.  The stack pointer at the call becomes the top of entries
// from user mode (the TSS ring-1 field and *entry_top); it comes back only
// through an expected trap.
extern "C" void ktest_user_enter(const struct saved_regs *frame, unsigned long *entry_top);

static_assert(sizeof(struct saved_regs) == 17 * 4, "the frame ktest_user_enter copies");

namespace {
struct user_run {
  struct saved_regs frame;
};

void enter_user(void *arg) {
  auto *r = (user_run *)arg;
  ktest_user_enter(&r->frame, &current_task->thread.entry_stack_top);
}
} // namespace

bool ktest_user_run(unsigned long ip, unsigned long sp, const struct saved_regs *regs,
                    struct ktest_trap_info *info) {
  struct task_struct *tsk = current_task;
  user_run r = {};
  if (regs) r.frame = *regs;
  r.frame.ds = r.frame.es = r.frame.ss = __USER_DS;
  r.frame.fs = r.frame.gs = 0;
  r.frame.cs = __USER_CS;
  r.frame.ip = ip;
  r.frame.sp = sp;
  r.frame.flags = X86_EFLAGS_IF_MASK | 0x2;
  r.frame.orig_ax = (unsigned long)-1;
  const unsigned long saved_top = tsk->thread.entry_stack_top;
  ktest_user_stand_in user;
  bool back = ktest_expect_trap(-1, enter_user, &r, info);
  unsigned long irq;
  local_irq_save(irq);
  tsk->thread.entry_stack_top = saved_top;
  cpu_tss_rw.x86_tss.sp1 = saved_top;
  local_irq_restore(irq);
  return back;
}

ktest_user_stand_in::ktest_user_stand_in() : saved_flags(current_task->flags) {
  current_task->flags &= ~PF_KTHREAD;
}

ktest_user_stand_in::~ktest_user_stand_in() { current_task->flags = saved_flags; }

long ktest_write_user_text(struct ktest *t, struct file *f, const char *text) {
  ktest_user_window win(t, 0x30000000);
  if (!win) return -EFAULT;
  size_t len = strlen(text);
  memcpy(&win.obj<char>(0), text, len);
  loff_t pos = 0;
  return f->f_op->write(f, (const char *)win.user(0), len, &pos);
}
