// Page-fault handling: vmalloc-area synchronisation and spurious faults on
// kernel addresses, user faults through the generic fault handler, and what
// cannot be resolved: a signal for a user access, an exception-table fixup
// for a kernel access that expects faults, or an oops.
#include "nolvo/uaccess.h"
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/ktest.h"
#include "nolvo/mm.h"
#include "nolvo/oops.h"
#include "nolvo/printk_safe.h"
#include "nolvo/sched.h"
#include "nolvo/signal.h"
#include "nolvo/x86/desc.h"
#include "nolvo/extable.h"
#include "nolvo/x86/extable.h"
#include "nolvo/x86/fault.h"
#include "nolvo/x86/idt.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/segment.h"
#include "nolvo/x86/traps.h"
#include "nolvo/x86/unwind.h"

// Paging-entry bits.
#define PTE_PRESENT 0x001
#define PTE_RW 0x002
#define PTE_USER 0x004
#define PTE_PSE 0x080
#define PTE_PROTNONE 0x100
// Large-page and PROTNONE entries count as present even when the hardware present bit is clear, so
// testing bit 0 alone would miss mappings that the kernel still considers valid.
#define PDE_PRESENT_MASK (PTE_PRESENT | PTE_PSE | PTE_PROTNONE)  // 0x181
#define PTE_PRESENT_MASK (PTE_PRESENT | PTE_PROTNONE)            // 0x101
#define PT_FRAME_MASK 0xfffff000UL
#define LARGE_FRAME_MASK 0xffc00000UL

#define X86_CR4_SMEP (1UL << 20)
#define X86_CR4_SMAP (1UL << 21)
#define X86_EFLAGS_AC_BIT 0x40000UL

#define VMALLOC_OFFSET 0x800000UL

extern "C" unsigned long cr4_shadow;

#include "nolvo/perf_event.h"
#include "nolvo/oom.h"

bool x86_fault_in_kernel_space(unsigned long address) { return address > 0xbfffffffUL; }

// ---------------------------------------------------------------------------
// Page-directory access.  Page directories and kernel page tables lie in
// low memory and are reached through the direct mapping.

static inline u32 *pgd_loaded(void) { return (u32 *)(__PAGE_OFFSET + (read_cr3() & PT_FRAME_MASK)); }
static inline u32 *table_of(u32 pde) { return (u32 *)(__PAGE_OFFSET + (pde & PT_FRAME_MASK)); }
// A 4 MiB entry carries its frame in bits 22 to 31. Bits 12 to 21 are not part of that address and
// must be masked off as well.
static inline u32 pde_frame(u32 pde) { return pde & ((pde & PTE_PSE) ? LARGE_FRAME_MASK : PT_FRAME_MASK); }

// Steps of the vmalloc synchronisation for one directory: copy the
// reference entry when the presence differs, and check that both name the
// same frame.  The reference entry, or 0 when it is not present.
static u32 vmalloc_sync_one(u32 *pgd, unsigned long address) {
  unsigned int i = pgd_index(address);
  u32 ref = x86_reference_pgd()[i];
  // Comparing just the presence bits ignores differences such as the accessed bit. Copying works
  // in both directions: a missing entry is filled in, and a stale one is cleared when the
  // reference has none.
  if ((pgd[i] & PDE_PRESENT_MASK) != (ref & PDE_PRESENT_MASK)) WRITE_ONCE(pgd[i], ref);
  if (!(ref & PDE_PRESENT_MASK)) return 0;
  // Two present entries for one kernel address must lead to the same table or large page;
  // otherwise the directories have diverged and continuing would corrupt memory.
  BUG_ON(pde_frame(pgd[i]) != pde_frame(ref));
  return ref;
}

// Returns 0 when the access can be retried and -1 when the fault is not a missing vmalloc mapping.
// The area starts 8 MiB above low memory, so with low memory ending at 0xf7800000 addresses from
// 0xf8000000 qualify.
int x86_vmalloc_fault(unsigned long address) {
  if (address < (unsigned long)x86_high_memory() + VMALLOC_OFFSET || address >= x86_vmalloc_end())
    return -1;
  // The loaded directory comes from CR3 and not from the current task, because the processor
  // faulted on that one and it may belong to another address space.
  u32 ref = vmalloc_sync_one(pgd_loaded(), address);
  if (!ref) return -1;
  if (ref & PTE_PSE) return 0;
  // Kernel page tables are shared through the directory entry, so once that is copied the table
  // entry needs checking, not copying.
  return (table_of(ref)[pte_index(address)] & PTE_PRESENT_MASK) ? 0 : -1;
}

// Brings the listed page directories in line with the reference, one directory entry per 4 MiB. A
// start of 0xf8123000 is rounded down to 0xf8000000, whose directory index is 992.
void x86_sync_kernel_pgd_range(unsigned long start) {
  for (unsigned long a = start & LARGE_FRAME_MASK; x86_fault_in_kernel_space(a) && a < x86_vmalloc_end();
       a += 0x400000UL) {
    for (pgd_t *pgd = x86_page_directory_first(); pgd; pgd = x86_page_directory_next(pgd))
      vmalloc_sync_one(pgd, a);
    // Stops before the address wraps past 4 GiB, which would restart the walk at 0.
    if (a + 0x400000UL < a) break;
  }
}

// Detects a fault caused by a stale TLB entry after permissions were relaxed: returns 1 if the
// tables now allow the access, so that retrying succeeds. The exact comparison admits error codes
// 0x3 and 0x11, which excludes user accesses and not-present faults.
int x86_spurious_kernel_fault(unsigned long error_code, unsigned long address) {
  if (error_code != (X86_PF_WRITE | X86_PF_PROT) && error_code != (X86_PF_INSTR | X86_PF_PROT))
    return 0;
  u32 pde = x86_reference_pgd()[pgd_index(address)];
  if (!(pde & PDE_PRESENT_MASK)) return 0;
  if (pde & PTE_PSE) return (error_code & X86_PF_INSTR) ? 1 : !!(pde & PTE_RW);
  u32 pte = table_of(pde)[pte_index(address)];
  if (!(pte & PTE_PRESENT_MASK)) return 0;
  if (error_code & X86_PF_INSTR) return 1;
  if (!(pte & PTE_RW)) return 0;
  // The processor combines the write permission of both levels. A writable page under a read-only
  // directory entry would fault again on retry, so this case is reported and refused.
  if (!(pde & PTE_RW)) {
    WARN_ONCE(1, "PMD has incorrect permission bits\n");
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Reports.

static bool read_kernel_u32(const void *p, u32 *v) { return !copy_from_kernel_nofault(v, p, sizeof(*v)); }

// Walks the loaded directory, the one the processor used. Reads go through the non-faulting copy,
// so a damaged table cannot cause another fault in the middle of a report.
void x86_dump_fault_pagetable(unsigned long address) {
  u32 pde = 0, pte = 0;
  read_kernel_u32(&pgd_loaded()[pgd_index(address)], &pde);
  printk(KERN_INFO "*pde = %0*Lx ", 8, (unsigned long long)pde);
  // A table frame at or above the end of low memory has no direct mapping to read it through, and
  // a large-page entry has no table below it.
  if ((pde >> 12) < x86_max_low_pfn() && (pde & PDE_PRESENT_MASK) && !(pde & PTE_PSE) &&
      read_kernel_u32(&table_of(pde)[pte_index(address)], &pte))
    pr_cont("*pte = %0*Lx ", 8, (unsigned long long)pte);
  pr_cont("\n");
}

static void show_ldttss(const struct desc_ptr *gdt, const char *name, u16 index) {
  if (!index) {
    printk(KERN_ALERT "%s: NULL\n", name);
    return;
  }
  // The low three bits of a selector hold the privilege level and table choice, and clearing them
  // gives the byte offset: 0x83 becomes 0x80, the sixteenth entry counting from 0.
  u32 offset = index & 0xfff8;
  if (offset + 8 >= gdt->size) {
    printk(KERN_ALERT "%s: 0x%hx -- out of bounds\n", name, index);
    return;
  }
  u32 d[2];
  if (copy_from_kernel_nofault(d, (const void *)(unsigned long)(gdt->address + offset), sizeof(d))) {
    printk(KERN_ALERT "%s: 0x%hx -- GDT entry is not readable\n", name, index);
    return;
  }
  // The descriptor scatters its base over three fields. With d[0] = 0x5000206b and d[1] =
  // 0xff008bc0 the parts 0x5000, 0xc00000 and 0xff000000 combine to 0xffc05000. The limit is
  // 0x206b, printed without applying the granularity bit.
  unsigned long base = (d[0] >> 16) | ((d[1] & 0xff) << 16) | (d[1] & 0xff000000);
  unsigned int limit = (d[0] & 0xffff) | (d[1] & 0xf0000);
  printk(KERN_ALERT "%s: 0x%hx -- base=0x%lx limit=0x%x\n", name, index, base, limit);
}

// The page-table entry that maps an address in the loaded directory, and
// the directory entry above it; false when the table is not reachable.
static bool lookup_loaded(unsigned long address, u32 *pde_out, u32 *pte_out) {
  u32 pde;
  if (!read_kernel_u32(&pgd_loaded()[pgd_index(address)], &pde)) return false;
  *pde_out = pde;
  // A large page has no second level, so the directory entry serves as both results.
  if (pde & PTE_PSE) {
    *pte_out = pde;
    return true;
  }
  if (!(pde & PDE_PRESENT_MASK) || (pde >> 12) >= x86_max_low_pfn()) return false;
  return read_kernel_u32(&table_of(pde)[pte_index(address)], pte_out);
}

void x86_fault_description(struct saved_regs *regs, unsigned long error_code, unsigned long address) {
  if (error_code & X86_PF_INSTR) {
    u32 pde, pte;
    if (lookup_loaded(address, &pde, &pte) && (pte & PTE_PRESENT_MASK) && (pde & PTE_USER) &&
        (cr4_shadow & X86_CR4_SMEP))
      printk(KERN_CRIT "unable to execute userspace code (SMEP?) (uid: %d)\n", (int)current_task->uid);
  }
  // A null structure pointer usually faults at a small member offset, such as 0x14, so the whole
  // first page counts as a null dereference.
  if (address < 0x1000 && !frame_from_user(regs))
    printk(KERN_ALERT "BUG: kernel NULL pointer dereference, address: %px\n", (void *)address);
  else
    printk(KERN_ALERT "BUG: unable to handle page fault for address: %px\n", (void *)address);

  // The first word comes from the error code and the last from the saved frame. They differ when
  // the processor itself makes a supervisor access, such as a descriptor table read, while user
  // code runs.
  printk(KERN_ALERT "#PF: %s %s in %s mode\n", (error_code & X86_PF_USER) ? "user" : "supervisor",
         (error_code & X86_PF_INSTR)  ? "instruction fetch"
         : (error_code & X86_PF_WRITE) ? "write access"
                                       : "read access",
         frame_from_user(regs) ? "user" : "kernel");
  // The order of the tests matters, because the other causes apply just to present entries. For
  // example, 0x2 is a write to a not-present page and 0x3 a write that permissions forbid.
  printk(KERN_ALERT "#PF: error_code(0x%04lx) - %s\n", error_code,
         !(error_code & X86_PF_PROT)   ? "not-present page"
         : (error_code & X86_PF_RSVD) ? "reserved bit violation"
         : (error_code & X86_PF_PK)   ? "protection keys violation"
                                      : "permissions violation");

  if (!(error_code & X86_PF_USER) && frame_from_user(regs)) {
    // An implicit supervisor access on behalf of user code: the tables it used.
    struct desc_ptr idt, gdt;
    u16 ldtr, tr;
    store_idt(&idt);
    store_gdt(&gdt);
    printk(KERN_ALERT "IDT: 0x%lx (limit=0x%hx) GDT: 0x%lx (limit=0x%hx)\n",
           (unsigned long)idt.address, idt.size, (unsigned long)gdt.address, gdt.size);
    __asm__ __volatile__("sldt %0" : "=r"(ldtr));
    __asm__ __volatile__("str %0" : "=r"(tr));
    show_ldttss(&gdt, "LDTR", ldtr);
    show_ldttss(&gdt, "TR", tr);
  }
  x86_dump_fault_pagetable(address);
}

// ---------------------------------------------------------------------------
// Prefetch faults.

// One instruction byte: a user byte must lie below the user-space limit.
static bool fetch_insn_byte(bool user, unsigned long addr, u8 *out) {
  if (user) return addr < __PAGE_OFFSET && !copy_from_user_nofault(out, (const void __user *)addr, 1);
  return !copy_from_kernel_nofault(out, (const void *)addr, 1);
}

// The linear address of the saved instruction pointer.
static unsigned long linear_ip(const struct saved_regs *regs) {
  u16 sel = (u16)regs->cs;
  // Kernel and user code segments are flat.  No task has a local
  // descriptor table yet, so only GDT segments can have a base.
  if (sel == __KERNEL_CS || sel == __USER_CS || (sel & 4)) return regs->ip;
  unsigned int idx = sel >> 3;
  if (idx >= GDT_ENTRIES) return regs->ip;
  u64 d = gdt_page[idx];
  // Base bits 0 to 23 sit in descriptor bits 16 to 39 and base bits 24 to 31 in the top byte. The
  // descriptor 0x12cf9b345678ffff thus gives base 0x12345678.
  unsigned long base = (unsigned long)(((d >> 16) & 0xffffff) | ((d >> 32) & 0xff000000));
  return base + regs->ip;
}

// Decides whether the faulting instruction is a prefetch, which is a mere hint and must not have
// visible effects. Callers then return without a signal or oops. An instruction-fetch fault cannot
// come from the data access of a prefetch.
bool x86_fault_is_prefetch(struct saved_regs *regs, unsigned long error_code, unsigned long address) {
  if (error_code & X86_PF_INSTR) return false;
  bool user = frame_from_user(regs);
  unsigned long instr = linear_ip(regs);
  bool prefetch = false;
  // With page faults disabled, reading an instruction byte that is not resident fails at once
  // instead of entering the sleeping fault path again.
  pagefault_disable();
  // An x86 instruction is at most 15 bytes long. Prefixes are skipped and the first other byte
  // decides: 3e 0f 18 skips 3e, then matches the two-byte opcode 0f 18.
  for (unsigned int i = 0; i < 15; i++) {
    u8 b;
    if (!fetch_insn_byte(user, instr + i, &b)) break;
    u8 hi = b & 0xf0, lo = b & 0x0f;
    // Segment overrides, operand and address size, lock and repeat prefixes.
    if ((hi == 0x20 || hi == 0x30) && (lo & 7) == 6) continue;
    if (hi == 0x60 && lo >= 4 && lo <= 7) continue;
    if (b == 0xf0 || b == 0xf2 || b == 0xf3) continue;
    if (hi == 0x00) {
      u8 next;
      // The second opcode byte is read like the first: a user fault never
      // reads kernel memory here.
      if (fetch_insn_byte(user, instr + i + 1, &next))
        prefetch = b == 0x0f && (next == 0x0d || next == 0x18);
    }
    break;
  }
  pagefault_enable();
  return prefetch;
}

// ---------------------------------------------------------------------------
// Unresolvable faults.

static void set_signal_archinfo(unsigned long address, unsigned long error_code) {
  struct task_struct *tsk = current_task;
  // Kernel addresses are reported as protection faults whether or not they are mapped, so the
  // signal does not tell user code which of them exist.
  if (x86_fault_in_kernel_space(address)) error_code |= X86_PF_PROT;
  tsk->thread.fault_address = address;
  tsk->thread.trap_number = X86_TRAP_PF;
  tsk->thread.fault_error_code = error_code | X86_PF_USER;
}

void x86_kernel_fault_fixup_or_oops(struct saved_regs *regs, unsigned long error_code,
                                    unsigned long address, int signal, int si_code) {
  // Fixups are tried for kernel frames alone. A user frame can arrive here through an implicit
  // supervisor access, and its ip must not be looked up in the kernel's tables.
  if (!frame_from_user(regs)) {
    if (x86_fixup_exception(regs, X86_TRAP_PF, error_code, address)) return;
    if (x86_fault_is_prefetch(regs, error_code, address)) return;
  }
  if (ktest_trap_hook(regs, X86_TRAP_PF, error_code, address)) return;

  // From here the fault is fatal to the interrupted code. The saved flags must reach x86_oops_end,
  // which closes what x86_oops_begin opened.
  unsigned long flags = x86_oops_begin();
  if (oops_printing_allowed()) x86_fault_description(regs, error_code, address);
  if (task_stack_end_corrupted(current_task)) printk(KERN_EMERG "Thread overran stack, or stack corrupted\n");
  int sig = __x86_die("Oops", regs, error_code) ? SIGKILL : 0;
  printk(KERN_DEFAULT "CR2: %016lx\n", address);
  x86_oops_end(flags, regs, sig);
}

static void show_signal_msg(struct saved_regs *regs, unsigned long error_code, unsigned long address) {
  struct task_struct *tsk = current_task;
  // A crash of pid 1 takes the system down with it, so it is logged at the highest level.
  const char *level = tsk->pid > 1 ? KERN_INFO : KERN_EMERG;
  // The rate limit is tested last, so faults that would not be printed anyway do not use up its
  // allowance.
  if (!exception_trace || !signal_would_go_unhandled(tsk, SIGSEGV) || !__printk_ratelimit("show_signal_msg"))
    return;
  printk("%s%s[%d]: segfault at %lx ip %px sp %px error %lx", level, tsk->comm, tsk->pid, address,
         (void *)regs->ip, (void *)regs->sp, error_code);
  user_address_mapping_print(" in ", regs->ip);
  pr_cont("\n");
  x86_show_opcodes(regs, level);
}

void x86_bad_area_nolock(struct saved_regs *regs, unsigned long error_code, unsigned long address,
                         int si_code) {
  // Both tests are needed for a signal: the frame must be from user mode and the access must be a
  // user access. An implicit supervisor access from user mode goes to the kernel path.
  if (frame_from_user(regs) && (error_code & X86_PF_USER)) {
    local_irq_enable();
    if (x86_fault_is_prefetch(regs, error_code, address)) return;
    if (x86_fault_in_kernel_space(address)) error_code |= X86_PF_PROT;
    show_signal_msg(regs, error_code, address);
    set_signal_archinfo(address, error_code);
    if (si_code == SEGV_PKUERR) force_sigsegv_pkey_fault((void *)address, 0);
    force_fault_signal(SIGSEGV, si_code, (void *)address);
    local_irq_disable();
    return;
  }
  x86_kernel_fault_fixup_or_oops(regs, error_code, address, SIGSEGV, si_code);
}

// For callers that do not hold mmap_lock, either because they have not taken it or because it is
// already released.
void x86_bad_area_maperr_nolock(struct saved_regs *regs, unsigned long error_code, unsigned long address) {
  x86_bad_area_nolock(regs, error_code, address, SEGV_MAPERR);
}

void x86_bad_area_maperr(struct saved_regs *regs, unsigned long error_code, unsigned long address) {
  // The caller holds mmap_lock for reading. It is released before the signal or oops work, which
  // must not run under the lock.
  up_read(&current_task->mm->mmap_lock);
  x86_bad_area_nolock(regs, error_code, address, SEGV_MAPERR);
}

// The processor's protection-key feature is never enabled on this
// configuration (two-level paging has no key bits).
static inline bool cpu_has_os_protection_keys(void) { return false; }

void x86_bad_area_access_error(struct saved_regs *regs, unsigned long error_code, unsigned long address,
                               struct vm_area_struct *vma) {
  int si_code = (cpu_has_os_protection_keys() && (error_code & X86_PF_PK)) ? SEGV_PKUERR : SEGV_ACCERR;
  up_read(&current_task->mm->mmap_lock);
  x86_bad_area_nolock(regs, error_code, address, si_code);
}

// A reserved bit set in a paging entry means that the tables themselves are damaged, so no
// exception-table fixup is attempted, even for a kernel access.
void x86_pagetable_corrupt_oops(struct saved_regs *regs, unsigned long error_code, unsigned long address) {
  if (ktest_trap_hook(regs, X86_TRAP_PF, error_code, address)) return;
  unsigned long flags = x86_oops_begin();
  printk(KERN_ALERT "%s: Corrupted page table at address %lx\n", current_task->comm, address);
  x86_dump_fault_pagetable(address);
  int sig = __x86_die("Bad pagetable", regs, error_code) ? SIGKILL : 0;
  x86_oops_end(flags, regs, sig);
}

// Expects mmap_lock to be released already. The tests run in order of precedence: a result with
// both the out-of-memory and bus-error bits set is handled as out of memory.
void x86_fault_error_result(struct saved_regs *regs, unsigned long error_code, unsigned long address,
                            unsigned int result) {
  // A task that is about to be killed gains nothing from out-of-memory or bus-error handling, so
  // its kernel access goes straight to the fixup.
  if (task_sigkill_pending(current_task) && !(error_code & X86_PF_USER)) {
    x86_kernel_fault_fixup_or_oops(regs, error_code, address, 0, 0);
    return;
  }
  if (result & VM_FAULT_OOM) {
    // Kernel code that expects faults gets its error through the fixup, for example as a count of
    // bytes not copied. A user access instead runs the out-of-memory handling and then repeats the
    // instruction.
    if (!(error_code & X86_PF_USER)) {
      x86_kernel_fault_fixup_or_oops(regs, error_code, address, SIGSEGV, SEGV_MAPERR);
      return;
    }
    oom_from_page_fault();
    return;
  }
  if (result & (VM_FAULT_BUS_ERROR | VM_FAULT_POISON | VM_FAULT_POISON_LARGE)) {
    if (!(error_code & X86_PF_USER)) {
      x86_kernel_fault_fixup_or_oops(regs, error_code, address, SIGBUS, BUS_ADRERR);
      return;
    }
    if (x86_fault_is_prefetch(regs, error_code, address)) return;
    set_signal_archinfo(address, error_code);
    force_fault_signal(SIGBUS, BUS_ADRERR, (void *)address);
    return;
  }
  if (result & VM_FAULT_ACCESS_ERROR) {
    x86_bad_area_maperr_nolock(regs, error_code, address);
    return;
  }
  BUG();
}

// ---------------------------------------------------------------------------
// The two paths.

static void do_kern_addr_fault(struct saved_regs *regs, unsigned long error_code, unsigned long address) {
  WARN_ON_ONCE(error_code & X86_PF_PK);
  // Synchronisation can help just when a supervisor access found no mapping. With the protection,
  // user or reserved bit set, a missing directory entry is not the cause.
  if (!(error_code & (X86_PF_RSVD | X86_PF_USER | X86_PF_PROT)) && !x86_vmalloc_fault(address)) return;
  if (x86_spurious_kernel_fault(error_code, address)) return;
  x86_bad_area_maperr_nolock(regs, error_code, address);
}

// Returns true when the area forbids the access. A write (error code 0x6 from user mode) to an
// area without VM_WRITE is refused, while a write-protected page in a writable area passes, which
// lets handle_mm_fault deal with copy-on-write.
static bool access_error(unsigned long error_code, const struct vm_area_struct *vma) {
  if (error_code & X86_PF_PK) return true;
  if (error_code & X86_PF_WRITE) return !(vma->flags & VM_WRITE);
  // A read (an instruction fetch is a read: no execute-disable bit here).
  if (error_code & X86_PF_PROT) return true;
  return !(vma->flags & VM_ACCESS_FLAGS);
}

// The early checks settle faults that must not reach the generic handler, before interrupts are
// enabled or mmap_lock is taken.
static void do_user_addr_fault(struct saved_regs *regs, unsigned long error_code, unsigned long address) {
  struct task_struct *tsk = current_task;
  struct mm_struct *mm = tsk->mm;

  if (error_code & X86_PF_RSVD) {
    x86_pagetable_corrupt_oops(regs, error_code, address);
    return;
  }
  // With SMAP on, kernel code may touch user memory just while the AC flag is set. A clear flag in
  // the saved frame means the access was made outside such a window, so the page is not brought
  // in.
  if ((cr4_shadow & X86_CR4_SMAP) && !(error_code & X86_PF_USER) && !(regs->flags & X86_EFLAGS_AC_BIT)) {
    x86_bad_area_maperr_nolock(regs, error_code, address);
    return;
  }
  // In atomic context, or in a task without a user address space, sleeping for a page is
  // impossible. A copy made under pagefault_disable ends here and fails through its fixup.
  if (faulthandler_disabled() || !mm) {
    x86_bad_area_maperr_nolock(regs, error_code, address);
    return;
  }

  unsigned int flags = FAULT_FLAGS_DEFAULT;
  // Handling may sleep, so interrupts are turned on, but for a kernel frame just when the
  // interrupted code had them on. Enabling them otherwise would break its critical section.
  if (frame_from_user(regs)) {
    local_irq_enable();
    flags |= FAULT_FROM_USER;
  } else if (regs->flags & X86_EFLAGS_IF_MASK) {
    local_irq_enable();
  }
  perf_sw_event(PERF_COUNT_SW_PAGE_FAULTS, 1, regs, address);
  if (error_code & X86_PF_WRITE) flags |= FAULT_ON_WRITE;
  if (error_code & X86_PF_INSTR) flags |= FAULT_INSN_FETCH;

  // The first attempt does not wait, so the exception-table search below is paid for just under
  // contention.
  if (!down_read_trylock(&mm->mmap_lock)) {
    // Waiting for the lock is allowed only where a fault is expected, or a
    // kernel bug holding it would deadlock here.
    if (!frame_from_user(regs) && !search_all_exception_tables(regs->ip)) {
      x86_bad_area_maperr_nolock(regs, error_code, address);
      return;
    }
    down_read(&mm->mmap_lock);
  }

  for (;;) {
    // find_vma returns the first area that ends above the address, so the area may start above it
    // too. For 0xbf7ff000 it can return a stack starting at 0xbf800000, which then has to grow
    // down to cover the fault.
    struct vm_area_struct *vma = find_vma(mm, address);
    if (!vma) {
      x86_bad_area_maperr(regs, error_code, address);
      return;
    }
    if (vma->start > address) {
      // A nonzero result from vm_area_grow_down means that the stack could not be extended.
      if (!(vma->flags & VM_GROWSDOWN) || vm_area_grow_down(vma, address)) {
        x86_bad_area_maperr(regs, error_code, address);
        return;
      }
    }
    if (access_error(error_code, vma)) {
      x86_bad_area_access_error(regs, error_code, address, vma);
      return;
    }

    unsigned int result = handle_mm_fault(vma, address, flags, regs);
    if (result & VM_FAULT_MUST_RETRY) {
      // The lock was released by the fault handler.
      if (task_sigkill_pending(tsk) || (frame_from_user(regs) && task_signal_pending(tsk))) {
        if (!frame_from_user(regs)) x86_kernel_fault_fixup_or_oops(regs, error_code, address, SIGBUS, BUS_ADRERR);
        return;
      }
      // The area is looked up again after the lock is retaken, because it may have been changed or
      // freed meanwhile. The flag tells the handler that this is a repeated attempt.
      flags |= FAULT_SECOND_TRY;
      down_read(&mm->mmap_lock);
      continue;
    }
    up_read(&mm->mmap_lock);
    if (result & VM_FAULT_ANY_ERROR) x86_fault_error_result(regs, error_code, address, result);
    return;
  }
}

extern "C" void x86_page_fault_handler(struct saved_regs *regs, unsigned long error_code) {
  // Read first: a later fault would overwrite it.
  unsigned long address = read_cr2();
  exception_entry_state state = exception_entry_enter(regs);
  if (x86_fault_in_kernel_space(address))
    do_kern_addr_fault(regs, error_code, address);
  else
    do_user_addr_fault(regs, error_code, address);
  // The user path and signal delivery may have enabled interrupts, so they are disabled again
  // before the entry state is unwound.
  local_irq_disable();
  exception_entry_exit(regs, state);
}

// ---------------------------------------------------------------------------
// Kernel layout values.  The kernel page tables provide the reference
// directory, the end of low memory and the fixmap top; until the end of low
// memory is known the boot page tables' direct mapping stands in (it ends at
// the early mapping limit).

extern "C" u32 swapper_pg_dir[1024];
extern void *high_memory;
extern unsigned long max_low_pfn;
extern unsigned long __FIXADDR_TOP;
extern "C" unsigned long early_mapped_pfn_limit;

#define DEFAULT_FIXADDR_TOP 0xfffff000UL
#define CPU_ENTRY_AREA_BELOW_FIXADDR_TOP 0x286000UL
#define VMALLOC_END_BELOW_CPU_ENTRY_AREA 0x802000UL

u32 *x86_reference_pgd(void) { return swapper_pg_dir; }

// Before high_memory is set, the early limit stands in. A limit of 0x2000 pages is 0x2000000
// bytes, which gives 0xc2000000 with a direct mapping at 0xc0000000.
void *x86_high_memory(void) {
  if (high_memory) return high_memory;
  return (void *)(__PAGE_OFFSET + (early_mapped_pfn_limit << 12));
}

unsigned long x86_max_low_pfn(void) {
  if (max_low_pfn) return max_low_pfn;
  return early_mapped_pfn_limit;
}

// Works downward from the fixmap top. With the default, 0xfffff000 - 0x286000 = 0xffd79000 is
// rounded down to 0xffc00000, and subtracting 0x802000 gives 0xff3fe000 as the exclusive end of
// the area.
unsigned long x86_vmalloc_end(void) {
  unsigned long top = __FIXADDR_TOP ? __FIXADDR_TOP : DEFAULT_FIXADDR_TOP;
  unsigned long cpu_entry_area = (top - CPU_ENTRY_AREA_BELOW_FIXADDR_TOP) & LARGE_FRAME_MASK;
  return cpu_entry_area - VMALLOC_END_BELOW_CPU_ENTRY_AREA;
}

