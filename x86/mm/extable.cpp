// Exception fix-ups during early boot.
#include <nolvo/kernel.h>
#include <nolvo/ktest.h>
#include <nolvo/startup.h>
#include <nolvo/x86/processor.h>
#include <nolvo/x86/ptrace.h>
#include <nolvo/x86/segment.h>

extern "C" int early_recursion_flag;

// Applies the exception table to a faulting kernel instruction.  No table
// is built yet, so no instruction is fixed up.
int x86_fixup_exception(struct saved_regs *regs, int trapnr, unsigned long error_code,
                        unsigned long fault_addr) {
  (void)regs; (void)trapnr; (void)error_code; (void)fault_addr;
  return 0;
}

extern "C" void x86_early_fixup_exception(struct saved_regs *regs, int trapnr) {
  if (trapnr == 2) return;  // NMI
  if (early_recursion_flag > 2) goto halt_loop;
  if (ktest_trap_hook(regs, trapnr, regs->orig_ax, trapnr == 14 ? read_cr2() : 0)) return;
  if (regs->cs != __KERNEL_CS) goto fail;
  if (x86_fixup_exception(regs, trapnr, regs->orig_ax, 0)) return;
fail:
  printk(KERN_EMERG "PANIC: early exception 0x%02x IP %lx:%lx error %lx cr2 0x%lx\n", trapnr,
         regs->cs, regs->ip, regs->orig_ax, read_cr2());
  printk(KERN_EMERG "EAX: %08lx EBX: %08lx ECX: %08lx EDX: %08lx\n", regs->ax, regs->bx, regs->cx, regs->dx);
  printk(KERN_EMERG "ESI: %08lx EDI: %08lx EBP: %08lx EFLAGS: %08lx\n", regs->si, regs->di, regs->bp,
         regs->flags);
  ktest_abort("unexpected trap in early boot");
halt_loop:
  for (;;) native_halt();
}
