// Exception-table fix-ups: the handler kinds that edit a faulting frame so
// that it resumes at its fix-up, the lookup that picks the kind, and the
// exception handler of early boot.
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/dump_stack.h"
#include "nolvo/export.h"
#include "nolvo/extable.h"
#include "nolvo/ktest.h"
#include "nolvo/startup.h"
#include "nolvo/x86/fpu.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/segment.h"
#include "nolvo/x86/traps.h"
#include "nolvo/x86/bugs.h"
#include "nolvo/x86/cpufeature.h"

// Turns a trap at a kernel instruction that was expected to fail into a resumed execution
// elsewhere. x86_fixup_exception looks up the saved ip in the exception tables and calls the
// handler named by the entry it finds, which edits the saved frame, so the change takes effect
// when the trap returns. Handlers differ in what they add to moving ip: a trap number in ax,
// zeroed results, a one-time warning or reloaded processor state. Early boot uses the same lookup,
// then tries to step over warning traps, and otherwise prints a panic and halts.
extern "C" int early_recursion_flag;

namespace {

// One-time flags, one byte per message.
bool __section(".data.once") uaccess_gp_warned;
bool __section(".data.once") copy_gp_warned;
bool __section(".data.once") fpu_reinit_warned;
bool __section(".data.once") rdmsr_warned;
bool __section(".data.once") wrmsr_warned;

const char uaccess_gp_message[] = "General protection fault in user access. Non-canonical address?";

// A one-time kernel warning printed without the "cut here" line: the
// message, then a warning trap whose report adds the warning taint.
void __printf(2, 3) warn_once_plain(bool *once, const char *fmt, ...) {
  // The flag is set before anything is printed, so a fault taken while printing finds it set and
  // does not warn again.
  if (READ_ONCE(*once)) return;
  WRITE_ONCE(*once, true);
  va_list args;
  va_start(args, fmt);
  vprintk(fmt, args);
  va_end(args);
  printk(KERN_CONT "\n");
  __WARN_FLAGS(BUGFLAGS_WARN_MESSAGE);
}

// Resuming at the faulting address would fault again, so ip moves to the fix-up address computed
// from the entry. The true result tells the lookup that the trap is handled.
bool fixup_ip(const extable_entry *e, saved_regs *regs) {
  regs->ip = ex_fixup_addr(e);
  return true;
}

// Loads the initial register image of every enabled component.  With
// CR0.EM or CR0.TS set the load would trap, so it is skipped.
void fpu_reload_initial_state() {
  if (read_cr0() & 0xc) return;
  fpregs_load_init(xfeatures_enabled);
}

// On a processor with this flaw, loading a null selector leaves the old segment base in place.
bool cpu_has_null_seg_flaw() { return boot_cpu_has_bug(X86_BUG_NULL_SEG); }

} // namespace

// ---- handler kinds ------------------------------------------------------

extern "C" bool ex_handler_default(const struct extable_entry *e, struct saved_regs *regs,
                                   int trapnr, unsigned long error_code, unsigned long fault_addr) {
  return fixup_ip(e, regs);
}
EXPORT_SYMBOL(ex_handler_default);

extern "C" bool ex_handler_fault(const struct extable_entry *e, struct saved_regs *regs, int trapnr,
                                 unsigned long error_code, unsigned long fault_addr) {
  // The fix-up code finds the trap number in ax and can tell causes apart, for example 14 for a
  // page fault and 13 for a general protection fault.
  regs->ax = (unsigned long)trapnr;
  return fixup_ip(e, regs);
}
EXPORT_SYMBOL(ex_handler_fault);

extern "C" bool ex_handler_uaccess(const struct extable_entry *e, struct saved_regs *regs,
                                   int trapnr, unsigned long error_code, unsigned long fault_addr) {
  if (trapnr == X86_TRAP_GP) warn_once_plain(&uaccess_gp_warned, "%s", uaccess_gp_message);
  return fixup_ip(e, regs);
}
EXPORT_SYMBOL(ex_handler_uaccess);

extern "C" bool ex_handler_copy(const struct extable_entry *e, struct saved_regs *regs, int trapnr,
                                unsigned long error_code, unsigned long fault_addr) {
  if (trapnr == X86_TRAP_GP) warn_once_plain(&copy_gp_warned, "%s", uaccess_gp_message);
  regs->ax = (unsigned long)trapnr;
  return fixup_ip(e, regs);
}
EXPORT_SYMBOL(ex_handler_copy);

extern "C" bool ex_handler_rdmsr_unsafe(const struct extable_entry *e, struct saved_regs *regs,
                                        int trapnr, unsigned long error_code,
                                        unsigned long fault_addr) {
  // The report must come before fixup_ip, because it prints the address of the faulting
  // instruction from regs->ip.
  if (!READ_ONCE(rdmsr_warned)) {
    WRITE_ONCE(rdmsr_warned, true);
    pr_warn("unchecked MSR access error: RDMSR from 0x%x at rIP: 0x%lx (%pS)\n",
            (unsigned int)regs->cx, regs->ip, (void *)regs->ip);
    dump_stack_trace_from(regs->bp, KERN_WARNING);
  }
  // RDMSR returns its value in dx:ax. Zeroing both halves makes the interrupted code see a
  // register value of 0 instead of leftovers.
  regs->ax = 0;
  regs->dx = 0;
  return fixup_ip(e, regs);
}
EXPORT_SYMBOL(ex_handler_rdmsr_unsafe);

extern "C" bool ex_handler_wrmsr_unsafe(const struct extable_entry *e, struct saved_regs *regs,
                                        int trapnr, unsigned long error_code,
                                        unsigned long fault_addr) {
  // The attempted value is printed as dx followed by ax: dx = 1 and ax = 0x80 appear as
  // 0x0000000100000080. WRMSR has no result, so no register besides ip is changed.
  if (!READ_ONCE(wrmsr_warned)) {
    WRITE_ONCE(wrmsr_warned, true);
    pr_warn("unchecked MSR access error: WRMSR to 0x%x (tried to write 0x%08x%08x) at rIP: 0x%lx "
            "(%pS)\n",
            (unsigned int)regs->cx, (unsigned int)regs->dx, (unsigned int)regs->ax, regs->ip,
            (void *)regs->ip);
    dump_stack_trace_from(regs->bp, KERN_WARNING);
  }
  return fixup_ip(e, regs);
}
EXPORT_SYMBOL(ex_handler_wrmsr_unsafe);

extern "C" bool ex_handler_fpu_reinit(const struct extable_entry *e, struct saved_regs *regs,
                                      int trapnr, unsigned long error_code,
                                      unsigned long fault_addr) {
  // ip is moved first here, so the warning names the fix-up address and not the instruction that
  // faulted.
  fixup_ip(e, regs);
  warn_once_plain(&fpu_reinit_warned, "Bad FPU state detected at %pB, reinitializing FPU registers.",
                  (void *)regs->ip);
  fpu_reload_initial_state();
  return true;
}

extern "C" bool ex_handler_null_fs(const struct extable_entry *e, struct saved_regs *regs,
                                   int trapnr, unsigned long error_code, unsigned long fault_addr) {
  // Loading a valid selector first replaces the stale base that a null load alone would keep on
  // such a processor.
  if (cpu_has_null_seg_flaw()) __asm__ __volatile__("movw %w0, %%fs" : : "r"(__USER_DS));
  __asm__ __volatile__("movw %w0, %%fs" : : "r"(0));
  // The return from the exception reloads FS from the frame: keep it null.
  regs->fs = 0;
  return fixup_ip(e, regs);
}

// ---- lookup -------------------------------------------------------------

int x86_fixup_exception(struct saved_regs *regs, int trapnr, unsigned long error_code,
                        unsigned long fault_addr) {
  // Returns 1 when the frame was edited and the trap may return, 0 when no entry covers ip or the
  // handler declined.
  const extable_entry *e = search_all_exception_tables(regs->ip);
  if (!e) return 0;
  return ex_handler_addr(e)(e, regs, trapnr, error_code, fault_addr) ? 1 : 0;
}

// Classifies an address without running its handler or touching a frame. The copy handler counts
// as user access, as it differs from the plain one in also reporting the trap number.
int x86_fault_handler_kind(unsigned long ip) {
  const extable_entry *e = search_all_exception_tables(ip);
  if (!e) return EX_HANDLER_NONE;
  ex_handler_t h = ex_handler_addr(e);
  if (h == ex_handler_fault) return EX_HANDLER_FAULT;
  if (h == ex_handler_uaccess || h == ex_handler_copy) return EX_HANDLER_UACCESS;
  return EX_HANDLER_OTHER;
}

// ---- early boot ---------------------------------------------------------

static bool idle_buffer_clear_on() { return READ_ONCE(mds_idle_clear); }
// VERW clears the processor's buffers in its memory-operand form, so the selector has to live in
// memory.
static const u16 verw_selector = __KERNEL_DS;

// HLT ends when an interrupt or NMI arrives, hence the loop, which also repeats the buffer
// clearing before the next halt.
[[noreturn]] static void early_halt_forever(void) {
  for (;;) {
    if (idle_buffer_clear_on()) __asm__ __volatile__("verw %0" : : "m"(verw_selector));
    native_halt();
  }
}

extern "C" void x86_early_fixup_exception(struct saved_regs *regs, int trapnr) {
  if (trapnr == X86_TRAP_NMI) return;
  // An exception while handling two nested ones: stop without printing.
  if (early_recursion_flag > 2) early_halt_forever();

  if (ktest_trap_hook(regs, trapnr, regs->orig_ax, trapnr == X86_TRAP_PF ? read_cr2() : 0)) return;

  // Just the low 16 bits of the saved cs are compared, because the upper half of the pushed slot
  // is not part of the selector.
  if ((u16)regs->cs == __KERNEL_CS) {
    if (x86_fixup_exception(regs, trapnr, regs->orig_ax, 0)) return;
    // A warning is raised by an undefined instruction. Stepping ip over it lets boot continue;
    // without the step the same trap would repeat forever.
    if (trapnr == X86_TRAP_UD && bug_table_report(regs->ip, regs) == BUG_TRAP_TYPE_WARN) {
      regs->ip += BUG_INSN_LEN;
      return;
    }
  }

  printk(KERN_EMERG "PANIC: early exception 0x%02x IP %lx:%lx error %lx cr2 0x%lx\n", trapnr,
         regs->cs & 0xffff, regs->ip, regs->orig_ax, read_cr2());
  dump_stack_regs(regs, KERN_EMERG);
  ktest_abort("unexpected trap in early boot");
  early_halt_forever();
}
