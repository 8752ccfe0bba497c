// System-call bodies, dispatch and exit work, shared by the 0x80 gate and
// the SYSENTER path (x86/entry/syscall_32.S).
#include "nolvo/kernel.h"
#include "nolvo/init.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/signal.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/idt.h"
#include "nolvo/x86/msr.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/segment.h"
#include "nolvo/x86/syscall.h"
#include "nolvo/x86/traps.h"
#include "nolvo/x86/tss.h"
#include "nolvo/x86/vdso.h"

#define MSR_IA32_SYSENTER_CS 0x174
#define MSR_IA32_SYSENTER_ESP 0x175
#define MSR_IA32_SYSENTER_EIP 0x176

// Processor feature word 0 (CPUID leaf 1 EDX) bit 11: SYSENTER/SYSEXIT.
#define X86_FEATURE_SEP_BIT 11

extern "C" long syscall_not_implemented(struct saved_regs *regs) {
  (void)regs;
  return -ENOSYS;
}

void syscall_dispatch_table(struct saved_regs *regs, unsigned long nr, const syscall_fn_t *table) {
  if (likely(nr < NR_syscalls)) {
    nr &= syscall_index_mask(nr, NR_syscalls);
    regs->ax = (unsigned long)table[nr](regs);
  }
}

// ---------------------------------------------------------------------------
// Services of the task code that these paths call.

// The single-step report of the process-trace code: trap 1, error code 0,
// SIGTRAP with TRAP_BRKPT at the user ip.
static void x86_user_single_step_report(struct saved_regs *regs) {
  current_task->thread.trap_number = X86_TRAP_DB;
  current_task->thread.fault_error_code = 0;
  force_fault_signal(SIGTRAP, TRAP_BRKPT, (void *)regs->ip);
}

// The tracer's system-call exit stop (message 2).
static void syscall_exit_trace_report(struct saved_regs *regs) {
  (void)regs;
  if (current_task->traced_flags & PT_TRACED) syscall_trace_report(2);
}

// The base of the shared system-call image in the current address space.
static unsigned long current_vdso_base(void) { return mm_vdso_base(current_task->mm); }

// ---------------------------------------------------------------------------

static inline unsigned long syscall_enter_work(struct saved_regs *regs, unsigned long nr) {
  if (current_task->thread_flags & SYSCALL_ENTRY_WORK_MASK) nr = (unsigned long)syscall_entry_work_check(regs, nr);
  return nr;
}

void syscall_return_to_user(struct saved_regs *regs) {
  unsigned long flags = current_task->thread_flags;
  if (flags & SYSCALL_EXIT_WORK_MASK) {
    bool step = (flags & (1UL << TIF_SINGLESTEP)) && !(flags & (1UL << TIF_SYSCALL_EMU));
    if (step)
      x86_user_single_step_report(regs);
    else if (flags & (1UL << TIF_SYSCALL_TRACE))
      syscall_exit_trace_report(regs);
  }
  local_irq_disable();
  // The return-to-user work loop, then the CPU-buffer clearing.
  user_return_prepare(regs);
}

extern "C" void int80_syscall_body(struct saved_regs *regs) {
  unsigned long nr = regs->orig_ax;
  local_irq_enable();
  nr = syscall_enter_work(regs, nr);
  syscall_dispatch(regs, nr);
  syscall_return_to_user(regs);
}

extern "C" bool sysenter_syscall_body(struct saved_regs *regs) {
  unsigned long nr = regs->orig_ax;
  local_irq_enable();
  // The sixth argument: the EBP that the user side saved at its stack top.
  u32 arg6;
  if (__get_user_4(&arg6, (const void *)regs->sp)) {
    regs->ax = (unsigned long)-EFAULT;
    local_irq_disable();
    user_return_prepare(regs);
    return false;
  }
  regs->bp = arg6;
  nr = syscall_enter_work(regs, nr);
  syscall_dispatch(regs, nr);
  syscall_return_to_user(regs);
  return true;
}

bool sysexit_allowed(const struct saved_regs *regs, unsigned long landing) {
  // SYSEXIT restores only ip, sp, flags and ax, to the fixed user selectors:
  // a tracer or a signal frame that moved ip, cs or ss, or flags that
  // SYSEXIT cannot restore, force the IRET exit.
  return (boot_cpu_data.x86_capability[0] & (1u << X86_FEATURE_SEP_BIT)) &&
         regs->cs == __USER_CS && regs->ss == __USER_DS && regs->ip == landing &&
         !(regs->flags & (X86_EFLAGS_RF | X86_EFLAGS_TF | X86_EFLAGS_VM));
}

extern "C" bool sysenter_syscall_entry(struct saved_regs *regs) {
  unsigned long base = current_vdso_base();
  unsigned long landing = base + VDSO_SYSENTER_LANDING;
  regs->ip = landing;
  if (!sysenter_syscall_body(regs)) return false;
  // Without the image there is no landing point to return to fast.
  return base && sysexit_allowed(regs, landing);
}

extern "C" bool sysenter_syscall_prepare(struct saved_regs *regs) {
  regs->flags |= X86_EFLAGS_IF_MASK;
  regs->sp = regs->bp;  // the user side copied its stack pointer to EBP
  return sysenter_syscall_entry(regs);
}

void cpu_enable_sysenter(void) {
  if (!(boot_cpu_data.x86_capability[0] & (1u << X86_FEATURE_SEP_BIT))) return;
  // The entry stack top is the TSS ring-0 field; without an entry stack
  // SYSENTER stays unconfigured (SYSENTER_CS 0 makes it fault).
  unsigned long entry_stack_top = cpu_tss_rw.x86_tss.sp0;
  if (!entry_stack_top) return;
  cpu_tss_rw.x86_tss.ss1 = __KERNEL_CS;
  u64 cs = __KERNEL_CS, sp = entry_stack_top, ip = (unsigned long)asm_sysenter_syscall;
  msr_write_safe(MSR_IA32_SYSENTER_CS, &cs);
  msr_write_safe(MSR_IA32_SYSENTER_ESP, &sp);
  msr_write_safe(MSR_IA32_SYSENTER_EIP, &ip);
}

// The SYSENTER registers, once the trap set-up has loaded the task-state
// segment (the 0x80 gate is part of the default IDT).
static int __init syscall_entry_init(void) {
  cpu_enable_sysenter();
  return 0;
}
arch_initcall(syscall_entry_init);
