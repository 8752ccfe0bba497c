// The fault-test address spaces: see fault_space.h.
#include "fault_space.h"

#include "nolvo/completion.h"
#include "nolvo/err.h"
#include "nolvo/kernel.h"
#include "nolvo/kthread.h"
#include "nolvo/lru.h"
#include "nolvo/mman.h"
#include "nolvo/vmstat.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/pagemap.h"
#include "nolvo/sched.h"
#include "nolvo/signal.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/fault.h"
#include "nolvo/x86/segment.h"
#include "nolvo/x86/tlbflush.h"
#include "nolvo/x86/traps.h"
#include "../fault_internal.h"
#include "../../../kernel/tasks/tests/task_test_util.h"

namespace fault_space {

// Gives fault tests an address space to populate, a thread to run in it, and readers of what the
// faults left behind. A case makes a space, inserts areas, and passes a body to run_in, whose
// thread adopts the space so that user copies fault there. fault_at, user_mode_fault and
// space_clear_check work on the current task's space, so they belong inside such a body. The entry
// readers take no lock and expect nothing else to be changing the tables.
struct mm_struct *space_new(void) { return mm_struct_alloc_for_current(); }

struct vm_area_struct *area_add(struct mm_struct *mm, unsigned long start, unsigned long end, unsigned long flags,
                                u32 prot, struct file *file, unsigned long pgoff) {
  struct vm_area_struct *a = vm_area_struct_alloc(mm);
  if (!a) return nullptr;
  a->start = start;
  a->end = end;
  a->flags = flags;
  a->page_prot = prot;
  if (file) {
    a->file = get_file(file);
    a->file_pgoff = pgoff;
    if (generic_file_mmap(file, a)) {
      vm_area_struct_free(a);
      return nullptr;
    }
  }
  down_write(&mm->mmap_lock);
  int err = vm_area_insert(mm, a);
  // Counted only once the insert has succeeded and under the same write lock, so a refused area
  // leaves the totals untouched.
  if (!err) address_space_counters_add(mm, flags, (long)vma_pages(a));
  up_write(&mm->mmap_lock);
  if (err) {
    vm_area_struct_free(a);
    return nullptr;
  }
  return a;
}

pte_t entry_of(struct mm_struct *mm, unsigned long addr) {
  pgd_t dir = *mm_dir_entry(mm, addr);
  if (!dir) return 0;
  pte_t *ptr = table_map_entry(dir, addr);
  // Copied out while the table is mapped: the table page may lie in high memory, and ptr is good
  // only until the unmap. A missing table and an empty entry both read as 0.
  pte_t e = *ptr;
  table_unmap_entry(ptr);
  return e;
}

struct page *page_of(struct mm_struct *mm, unsigned long addr) {
  pte_t e = entry_of(mm, addr);
  // The zero page's entry is present but special, so it gives null here as well. No reference is
  // taken on a page that is returned.
  if (!(e & _PAGE_PRESENT) || (e & PTE_SPECIAL)) return nullptr;
  return pfn_to_page(e >> PAGE_SHIFT);
}

unsigned int tables_of(struct mm_struct *mm) {
  unsigned int n = 0;
  for (unsigned int i = 0; i < KERNEL_PGD_BOUNDARY; i++) n += mm->pgd[i] != 0;
  return n;
}

namespace {

struct body {
  struct mm_struct *mm;
  void (*fn)(void *);
  void *arg;
  struct completion done;
};

int body_thread(void *data) {
  struct body *b = (struct body *)data;
  kthread_use_mm(b->mm);
  b->fn(b->arg);
  kthread_unuse_mm(b->mm);
  // Off the space altogether: the kernel's own is loaded instead, so that
  // this thread keeps no hold on the space's record.
  kthread_use_mm(&init_mm);
  kthread_unuse_mm(&init_mm);
  // Signalled only after both switches, so once run_in returns the caller can put the space with
  // no hold left by this thread.
  complete(&b->done);
  while (!kthread_should_stop()) {
    // The state is set before the second check: a stop arriving in between makes the thread
    // runnable again, so schedule() cannot sleep through it.
    set_current_state(TASK_INTERRUPTIBLE);
    if (!kthread_should_stop()) schedule();
  }
  __set_current_state(TASK_RUNNING);
  return 0;
}

inline void write_cr2(unsigned long v) { __asm__ __volatile__("mov %0, %%cr2" : : "r"(v)); }

} // namespace

void run_in(struct mm_struct *mm, void (*fn)(void *), void *arg) {
  // Lives on this stack although the thread uses it; kthread_stop below waits for the thread to
  // end before the frame goes.
  struct body b = {mm, fn, arg, {}};
  init_completion(&b.done);
  struct task_struct *k = kthread_run(body_thread, &b, "ktest-space");
  if (IS_ERR(k)) {
    ktest_note("no thread to run in the space: %ld", PTR_ERR(k));
    return;
  }
  wait_for_completion(&b.done);
  kthread_stop(k);
}

bool user_write(unsigned long addr, const void *buf, unsigned long len) {
  // The copy routine returns the number of bytes left uncopied, so 0 means success.
  return !_copy_to_user((void __user *)addr, buf, len);
}
bool user_read(unsigned long addr, void *buf, unsigned long len) {
  return !_copy_from_user(buf, (const void __user *)addr, len);
}
bool user_fill(unsigned long addr, u8 value, unsigned long len) {
  u8 chunk[256];
  memset(chunk, value, sizeof(chunk));
  for (unsigned long done = 0; done < len;) {
    // The last chunk may be short: 600 bytes go as 256, 256 and 88. A failure leaves the earlier
    // chunks written.
    unsigned long n = min(len - done, (unsigned long)sizeof(chunk));
    if (!user_write(addr + done, chunk, n)) return false;
    done += n;
  }
  return true;
}

namespace {
struct user_fault {
  unsigned long addr;
  unsigned long error_code;
};

int user_fault_body(void *arg) {
  auto *f = (struct user_fault *)arg;
  ktest_user_stand_in user;  // the fault returns to user mode
  struct saved_regs regs = {};
  regs.ip = 0xbfff0000UL;  // no instruction is read for these faults
  regs.sp = 0xbfff8000UL;
  regs.cs = __USER_CS;
  regs.ss = __USER_DS;
  regs.flags = 0x202;
  // Interrupts stay off from the write of CR2 until the handler is entered, as another fault in
  // between would replace the address.
  unsigned long flags = arch_local_irq_save();
  write_cr2(f->addr);
  x86_page_fault_handler(&regs, f->error_code);
  arch_local_irq_restore(flags);
  return 0;  // resolved: no signal
}
} // namespace

int user_mode_fault(unsigned long addr, bool write) {
  pte_t e = entry_of(current_task->mm, addr);
  static struct user_fault f;
  // The protection bit follows the entry as it stands: a write to a present page gives 7, a read
  // of an unmapped one gives 4.
  f = {addr, (unsigned long)(X86_PF_USER | (write ? X86_PF_WRITE : 0) | ((e & _PAGE_PRESENT) ? X86_PF_PROT : 0))};
  struct task_struct *p = task_test::build(CLONE_SHARE_VM, user_fault_body, &f);
  if (IS_ERR(p)) return -1;
  int status = task_test::start_to_status(p);
  task_ref_put(p);
  // The low seven bits of a wait status hold the ending signal: SIGBUS gives 7, a normal exit 0.
  return status & 0x7f;
}

unsigned int fault_at(unsigned long addr, unsigned int flags) {
  struct mm_struct *mm = current_task->mm;
  down_read(&mm->mmap_lock);
  struct vm_area_struct *area = find_vma(mm, addr);
  // find_vma gives the first area that ends above addr, which may start beyond it when addr lies
  // in a gap.
  if (!area || area->start > addr) {
    up_read(&mm->mmap_lock);
    return VM_FAULT_ACCESS_ERROR;
  }
  unsigned int ret = handle_mm_fault(area, addr, flags, nullptr);
  // A fault that waited for a page returns with the map lock already released, so releasing it
  // again would unbalance it.
  if (!(ret & VM_FAULT_MUST_RETRY)) up_read(&mm->mmap_lock);
  return ret;
}

void space_put(struct mm_struct *mm) { mmput(mm); }

long page_balance(void) {
  // The LRU batches go first: dropping their references can free pages onto the per-processor
  // lists, which the next call empties.
  lru_drain_local_batches();
  drain_local_cpu_pages(nullptr);
  // Slab pages are added so that a growing cache cancels out: one page fewer free, one more in
  // slab.
  return (long)nr_free_pages() + (long)node_page_state(NODE_DATA(0), NR_SLAB_RECLAIMABLE) +
         (long)node_page_state(NODE_DATA(0), NR_SLAB_UNRECLAIMABLE);
}

void layout_install(struct mm_struct *mm) { x86_choose_mmap_layout(mm); }

void space_clear_check(struct ktest *t, long balance_before) {
  struct mm_struct *mm = current_task->mm;
  down_write(&mm->mmap_lock);
  KT_EXPECT_EQ(t, mm_unmap_range(mm, 0, TASK_SIZE), 0);
  up_write(&mm->mmap_lock);
  KT_EXPECT_EQ(t, mm->area_count, 0);
  KT_EXPECT_EQ(t, tables_of(mm), 0u);
  KT_EXPECT_EQ(t, atomic_long_read(&mm->pgtables_bytes), 0L);
  KT_EXPECT_EQ(t, get_mm_rss(mm), 0UL);
  KT_EXPECT_EQ(t, mm->total_pages, 0UL);
  KT_EXPECT_EQ(t, page_balance(), balance_before);
}

long call(long (*handler)(struct saved_regs *), unsigned long a1, unsigned long a2, unsigned long a3,
          unsigned long a4, unsigned long a5, unsigned long a6) {
  struct saved_regs regs = {};
  // The i386 system-call argument order: bx, cx, dx, si, di, bp.
  regs.bx = a1;
  regs.cx = a2;
  regs.dx = a3;
  regs.si = a4;
  regs.di = a5;
  regs.bp = a6;
  return handler(&regs);
}

case_file::case_file(struct ktest *t, testfs::tfile &f, loff_t size, unsigned long cached, u32 id) : f_(f) {
  made_ = testfs::init(&f, id, size);
  if (!made_) {
    KT_FAIL(t, "no test file");
    return;
  }
  f.async_read = false;
  for (unsigned long i = 0; i < cached; i++) {
    struct page *p = testfs::populate(&f, i);
    if (!p) {
      KT_FAIL(t, "page %lu cannot be cached", i);
      return;
    }
    // Drops the reference that came with populate; the page stays cached.
    put_page(p);
  }
  ready_ = true;
}

case_file::~case_file() {
  // Tests made_, not ready_, so a file whose caching stopped halfway is destroyed too.
  if (made_) testfs::destroy(&f_);
}

} // namespace fault_space
