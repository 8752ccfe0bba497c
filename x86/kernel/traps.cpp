// Processor exception handlers: what a user task receives as a signal and
// what happens in kernel mode (exception-table fixup, warning traps, oops),
// the breakpoint and debug traps, the double fault, and the bookkeeping
// calls around every handler.
#include "nolvo/uaccess.h"
#include "nolvo/kernel.h"
#include "nolvo/atomic.h"
#include "nolvo/bug.h"
#include "nolvo/ktest.h"
#include "nolvo/mm.h"
#include "nolvo/notifier.h"
#include "nolvo/printk_safe.h"
#include "nolvo/sched.h"
#include "nolvo/signal.h"
#include "nolvo/init.h"
#include "nolvo/sysctl.h"
#include "nolvo/extable.h"
#include "nolvo/x86/extable.h"
#include "nolvo/x86/fpu.h"
#include "nolvo/x86/idt.h"
#include "nolvo/x86/msr.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/traps.h"
#include "nolvo/x86/bugs.h"
#include "nolvo/x86/insn.h"
#include "nolvo/x86/tss.h"

// Turns processor exceptions into a signal for a user task, or into a fixup, a warning or an oops
// for kernel code. Most simple traps run through one chain: entry bookkeeping, die notifiers, then
// x86_do_trap, which tries the exception table for kernel frames and sends the signal for user
// frames. Breakpoints and debug traps from kernel mode use NMI-style bookkeeping instead, and text
// being patched is emulated before anything else. Handlers share the task's recorded trap number
// and error code, and what an enter call does must be undone by its matching exit call. This
// variable switches the log line for unhandled signals.
int exception_trace = 1;

static struct sysctl_table exception_trace_sysctls[] = {
    {.name = "exception-trace", .data = &exception_trace, .maxlen = sizeof(int), .mode = 0644,
     .handler = proc_dointvec},
    {},
};

static int __init exception_trace_sysctl_init(void) {
  return register_sysctl("debug", exception_trace_sysctls) ? 0 : -ENOMEM;
}
// Registration waits for a late initcall level, but the variable already has its value of 1, so
// logging works before the sysctl exists.
late_initcall(exception_trace_sysctl_init);

// Published by the code patcher while it rewrites kernel text through a
// temporary INT3; null otherwise.
struct text_poke_vector *text_poke_descriptor;

// Lets the general-protection handler test for UMIP without reading the control register.
extern "C" unsigned long cr4_shadow;

// Set at trap set-up: the processor reports a hypervisor (CPUID 1 ECX bit 31).
bool debug_on_hypervisor;

// The fast system-call entry code: a user single-step into SYSENTER traps
// at its first instructions and is ignored there.
extern "C" const char entry_sysenter_start[];
extern "C" const char entry_sysenter_end[];

// Split-lock detection (Intel processor set-up) and instruction-prevention
// emulation: user-mode faults they may claim.
bool split_lock_handle_user(struct saved_regs *regs, unsigned long error_code);
bool x86_umip_fixup(struct saved_regs *regs);
// Forced SIGTRAP for the debug trap (process-trace architecture part).
void x86_send_sigtrap(struct saved_regs *regs, int error_code, int si_code);

static inline void cond_local_irq_enable(struct saved_regs *regs) {
  // Interrupts come on only if the interrupted code had them on; enabling them inside a region
  // that had disabled them would break its exclusion.
  if (regs->flags & X86_EFLAGS_IF_MASK) local_irq_enable();
}
static inline void cond_local_irq_disable(struct saved_regs *regs) {
  // The exit path expects interrupts off again, so this mirrors the enable above, using the same
  // saved flag. The flags in regs must not change that bit in between.
  if (regs->flags & X86_EFLAGS_IF_MASK) local_irq_disable();
}

static inline void record_trap(int trapnr, unsigned long error_code) {
  // Kept in the task so that code which later handles the signal or the oops can tell which trap
  // caused it. Callers record after a fixup has failed, so a repaired kernel fault leaves the
  // older values in place.
  current_task->thread.trap_number = trapnr;
  current_task->thread.fault_error_code = error_code;
}

// ---------------------------------------------------------------------------
// Entry bookkeeping.

// Indirect-branch prediction barrier (the speculation code calls it on the
// way in when that mitigation is on).
#define MSR_IA32_PRED_CMD 0x49
// Writing bit 0 of this command register issues the barrier. wrmsr takes the value from edx:eax,
// hence the explicit zero in edx.
void entry_ibpb(void) { __asm__ __volatile__("wrmsr" : : "c"(MSR_IA32_PRED_CMD), "a"(1), "d"(0) : "memory"); }

void user_entry_enter(struct saved_regs *regs) {}

void user_return_prepare(struct saved_regs *regs) {
  user_return_work(regs);
  // The buffers are cleared after the return work, because that work may itself leave kernel data
  // in them.
  if (READ_ONCE(mds_user_clear)) cpu_buffers_clear();
}

exception_entry_state exception_entry_enter(struct saved_regs *regs) {
  // A trap taken in kernel mode did not cross the user boundary, so neither this nor the exit side
  // does anything for it.
  if (frame_from_user(regs)) user_entry_enter(regs);
  return 0;
}

void exception_entry_exit(struct saved_regs *regs, exception_entry_state state) {
  if (frame_from_user(regs)) user_return_prepare(regs);
}

exception_entry_state nmi_entry_enter(struct saved_regs *regs) {
  // The printk context is raised before the check below, so that a message from a failing BUG_ON
  // is already printed in NMI context.
  printk_safe_context += PRINTK_NMI_CONTEXT_OFFSET;
  // A full nesting field would carry into the neighbouring bits of the preempt count on the next
  // addition.
  BUG_ON((__preempt_count & NMI_MASK) == NMI_MASK);
  __preempt_count += NMI_OFFSET + HARDIRQ_OFFSET;
  return 0;
}

void nmi_entry_exit(struct saved_regs *regs, exception_entry_state state) {
  BUG_ON(!(__preempt_count & NMI_MASK));
  // Undoes the entry in reverse order, with the printk context lowered last.
  __preempt_count -= NMI_OFFSET + HARDIRQ_OFFSET;
  printk_safe_context -= PRINTK_NMI_CONTEXT_OFFSET;
}

// ---------------------------------------------------------------------------
// Common trap paths.

static void show_signal(const char *type, const char *desc, struct saved_regs *regs,
                        unsigned long error_code, int signo) {
  struct task_struct *tsk = current_task;
  // The rate limit is asked last, so signals that are handled or not to be logged do not use up
  // its allowance.
  if (!exception_trace || !signal_would_go_unhandled(tsk, signo) ||
      !__printk_ratelimit("show_signal"))
    return;
  printk(KERN_INFO "traps: %s[%d] %s%s ip:%lx sp:%lx error:%lx", tsk->comm, tsk->pid, type, desc,
         regs->ip, regs->sp, error_code);
  user_address_mapping_print(" in ", regs->ip);
  pr_cont("\n");
}

void x86_do_trap(int trapnr, int signo, const char *message, struct saved_regs *regs,
                 unsigned long error_code, int si_code, void *fault_address) {
  // Kernel mode tries the exception table first: an instruction with an entry there was expected
  // to fault, and the fixup resumes it elsewhere. What remains goes to a waiting test, then to the
  // oops.
  if (!frame_from_user(regs)) {
    if (x86_fixup_exception(regs, trapnr, error_code, 0)) return;
    record_trap(trapnr, error_code);
    if (ktest_trap_hook(regs, trapnr, error_code, 0)) return;
    x86_die(message, regs, error_code);
  }
  record_trap(trapnr, error_code);
  if (ktest_trap_hook(regs, trapnr, error_code, 0)) return;  // a test's own user code traps back
  show_signal("trap ", message, regs, error_code, signo);
  if (!si_code)
    force_sig(signo);
  else
    force_fault_signal(signo, si_code, fault_address);
}

void x86_do_error_trap(struct saved_regs *regs, unsigned long error_code, const char *message,
                       int trapnr, int signo, int si_code, void *fault_address) {
  // The notifiers run before interrupts are enabled, so they see the state as the trap left it.
  // NOTIFY_STOP means one of them has dealt with the trap, and no signal or oops follows.
  if (die_notifier_call_chain(DIE_TRAP, message, regs, error_code, trapnr, signo) == NOTIFY_STOP)
    return;
  cond_local_irq_enable(regs);
  x86_do_trap(trapnr, signo, message, regs, error_code, si_code, fault_address);
  cond_local_irq_disable(regs);
}

// The simple error traps: notifier, fixup or die, signal.
static void simple_error_trap(struct saved_regs *regs, unsigned long error_code,
                              const char *message, int trapnr, int signo, int si_code,
                              void *fault_address) {
  exception_entry_state state = exception_entry_enter(regs);
  x86_do_error_trap(regs, error_code, message, trapnr, signo, si_code, fault_address);
  exception_entry_exit(regs, state);
}

extern "C" void trap_divide_error(struct saved_regs *regs, unsigned long error_code) {
  // The processor pushes no error code for this trap, so 0 is passed on. The signal carries the
  // address of the dividing instruction.
  simple_error_trap(regs, 0, "divide error", X86_TRAP_DE, SIGFPE, FPE_INTDIV, (void *)regs->ip);
}

extern "C" void trap_overflow(struct saved_regs *regs, unsigned long error_code) {
  simple_error_trap(regs, 0, "overflow", X86_TRAP_OF, SIGSEGV, 0, nullptr);
}

extern "C" void trap_coproc_segment_overrun(struct saved_regs *regs, unsigned long error_code) {
  simple_error_trap(regs, 0, "coprocessor segment overrun", X86_TRAP_OLD_MF, SIGFPE, 0, nullptr);
}

extern "C" void trap_invalid_tss(struct saved_regs *regs, unsigned long error_code) {
  // Here the error code is real: it holds the selector that failed, so it is passed on and
  // recorded. The two handlers below do the same.
  simple_error_trap(regs, error_code, "invalid TSS", X86_TRAP_TS, SIGSEGV, 0, nullptr);
}

extern "C" void trap_segment_not_present(struct saved_regs *regs, unsigned long error_code) {
  simple_error_trap(regs, error_code, "segment not present", X86_TRAP_NP, SIGBUS, 0, nullptr);
}

extern "C" void trap_stack_segment(struct saved_regs *regs, unsigned long error_code) {
  simple_error_trap(regs, error_code, "stack segment", X86_TRAP_SS, SIGBUS, 0, nullptr);
}

extern "C" void trap_bounds(struct saved_regs *regs, unsigned long error_code) {
  exception_entry_state state = exception_entry_enter(regs);
  if (die_notifier_call_chain(DIE_TRAP, "bounds", regs, 0, X86_TRAP_BR, SIGSEGV) != NOTIFY_STOP) {
    cond_local_irq_enable(regs);
    // Kernel mode goes to the test hook and the oops without consulting the exception table,
    // unlike the simple traps.
    if (!frame_from_user(regs)) {
      record_trap(X86_TRAP_BR, 0);
      if (ktest_trap_hook(regs, X86_TRAP_BR, 0, 0)) {
        // This early return has to repeat the two closing steps that the normal path takes below.
        cond_local_irq_disable(regs);
        exception_entry_exit(regs, state);
        return;
      }
      x86_die("bounds", regs, 0);
    }
    x86_do_trap(X86_TRAP_BR, SIGSEGV, "bounds", regs, 0, 0, nullptr);
    cond_local_irq_disable(regs);
  }
  exception_entry_exit(regs, state);
}

// ---------------------------------------------------------------------------
// Invalid opcode: warning and assertion traps first.

bool kernel_bug_trap_check(struct saved_regs *regs) {
  u16 insn;
  // An address below the kernel's range cannot hold a kernel warning site, and must not be read as
  // if it did.
  if (regs->ip < __PAGE_OFFSET) return false;
  // The read must tolerate a fault, since the trap may come from a jump to an unmapped address.
  // Any other opcode is a genuine invalid instruction.
  if (copy_from_kernel_nofault(&insn, (const void *)regs->ip, sizeof(insn)) || insn != BUG_INSN_OPCODE)
    return false;
  cond_local_irq_enable(regs);
  int verdict = bug_table_report(regs->ip, regs);
  cond_local_irq_disable(regs);
  if (verdict == BUG_TRAP_TYPE_WARN) {
    // A warning resumes after the trapping instruction; without the step it would trap again at
    // once. For other verdicts the address stays, so the oops that follows points at the site.
    regs->ip += BUG_INSN_LEN;
    return true;
  }
  return false;
}

extern "C" void trap_invalid_opcode(struct saved_regs *regs, unsigned long error_code) {
  // Checked ahead of the notifiers and the signal path, so a kernel warning is not treated as an
  // illegal instruction. It may skip the entry bookkeeping, which does nothing for kernel frames.
  if (!frame_from_user(regs) && kernel_bug_trap_check(regs)) return;
  simple_error_trap(regs, 0, "invalid opcode", X86_TRAP_UD, SIGILL, ILL_ILLOPN, (void *)regs->ip);
}

// ---------------------------------------------------------------------------
// Device not available: the FPU is never restored lazily through this trap.

#define X86_CR0_TS 0x8

extern "C" void trap_device_not_available(struct saved_regs *regs, unsigned long error_code) {
  exception_entry_state state = exception_entry_enter(regs);
  unsigned long cr0 = read_cr0();
  if (cr0 & X86_CR0_TS) {
    WARN(1, "CR0.TS was set");
    // With TS clear the faulting instruction can run when the handler returns; left set, it would
    // trap again without end.
    __asm__ __volatile__("clts" ::: "memory");
  } else {
    record_trap(X86_TRAP_NM, 0);
    if (!ktest_trap_hook(regs, X86_TRAP_NM, 0, 0)) x86_die("unexpected #NM exception", regs, 0);
  }
  exception_entry_exit(regs, state);
}

// ---------------------------------------------------------------------------
// General protection.

int gp_fault_address_hint(struct saved_regs *regs, unsigned long *address) {
  // Fifteen bytes is the longest instruction the processor accepts. If they cannot all be read,
  // there is no hint.
  u8 insn_buf[15];
  if (copy_from_kernel_nofault(insn_buf, (const void *)regs->ip, sizeof(insn_buf))) return 0;
  // The whole instruction is decoded, so that the address includes the
  // displacement.
  struct insn_decoder d;
  insn_decoder_setup(&d, insn_buf, sizeof(insn_buf), 0);
  if (insn_decode_length(&d)) return 0;
  unsigned long ea = insn_effective_address(&d, regs);
  // All ones stands for an address that could not be worked out.
  if (ea == ~0ul) return 0;
  *address = ea;
  // The caller prints an address for this value alone; 0 means there is nothing to print.
  return 2;
}

void gp_fault_message(struct saved_regs *regs, unsigned long error_code, char *buf) {
  static const char gp_msg[] = "general protection fault";
  strscpy(buf, gp_msg, GP_MSG_SIZE);
  // A non-zero error code names a selector, so a memory address would mislead and the instruction
  // is not decoded.
  if (error_code) {
    snprintf(buf, GP_MSG_SIZE, "segment-related %s", gp_msg);
    return;
  }
  unsigned long addr;
  if (gp_fault_address_hint(regs, &addr) == 2)
    snprintf(buf, GP_MSG_SIZE, "%s, %s 0x%lx", gp_msg, "maybe for address", addr);
}

// The first byte of the user instruction, or -1 when it cannot be read.
static int user_insn_first_byte(struct saved_regs *regs);

// CLI and STI under emulated I/O privilege 3 become no-operations.
static bool fixup_iopl_exception(struct saved_regs *regs) {
  struct task_struct *tsk = current_task;
  if (tsk->thread.io_privilege_emulated != 3) return false;
  int byte = user_insn_first_byte(regs);
  // 0xfa is CLI and 0xfb is STI. An unreadable byte arrives as -1, matches neither, and the fault
  // goes on to its signal.
  if (byte != 0xfa && byte != 0xfb) return false;
  if (!(tsk->thread.cli_sti_warned & 1)) {
    if (__printk_ratelimit("fixup_iopl_exception")) {
      printk(KERN_ERR "traps: %s[%d] attempts to use CLI/STI, pretending it's a NOP, ip:%lx",
             tsk->comm, tsk->pid, regs->ip);
      user_address_mapping_print(" in ", regs->ip);
      pr_cont("\n");
    }
    // Set even when the rate limit swallowed the message, so a task gets at most one attempt at
    // being logged.
    tsk->thread.cli_sti_warned |= 1;
  }
  // Both instructions are one byte long, so this steps over them exactly.
  regs->ip += 1;
  return true;
}

#define X86_CR4_UMIP 0x800

extern "C" void trap_general_protection(struct saved_regs *regs, unsigned long error_code) {
  // The buffer has the full message size because gp_fault_message rewrites it in place further
  // down.
  char desc[GP_MSG_SIZE] = "general protection fault";
  exception_entry_state state = exception_entry_enter(regs);
  cond_local_irq_enable(regs);

  if (frame_from_user(regs)) {
    // The two emulations come before anything is recorded or logged, so a task whose instruction
    // was emulated shows no trace of a fault.
    if ((cr4_shadow & X86_CR4_UMIP) && x86_umip_fixup(regs)) goto exit;
    if (fixup_iopl_exception(regs)) goto exit;
    record_trap(X86_TRAP_GP, error_code);
    show_signal("", desc, regs, error_code, SIGSEGV);
    force_sig(SIGSEGV);
    goto exit;
  }

  // Fixups come before the record and the notifiers: a fault the kernel expected, such as on an
  // MSR access, is not reported to anyone.
  if (x86_fixup_exception(regs, X86_TRAP_GP, error_code, 0)) goto exit;
  record_trap(X86_TRAP_GP, error_code);
  if (die_notifier_call_chain(DIE_GPF, desc, regs, error_code, X86_TRAP_GP, SIGSEGV) == NOTIFY_STOP)
    goto exit;
  if (ktest_trap_hook(regs, X86_TRAP_GP, error_code, 0)) goto exit;
  // The detailed text is built last, since it decodes the instruction and is needed only for the
  // oops.
  gp_fault_message(regs, error_code, desc);
  x86_die_addr(desc, regs, error_code, 0);

exit:
  cond_local_irq_disable(regs);
  exception_entry_exit(regs, state);
}

// ---------------------------------------------------------------------------
// Breakpoint and the text-poke emulation.

#define KERNEL_TEXT_START 0xc1000000UL

static const struct text_poke_patch *text_poke_find(const struct text_poke_vector *desc,
                                                    unsigned long addr) {
  // With a single patch the search is skipped. A record's offset is signed and relative to the
  // text start: 0x1234 means 0xc1001234.
  if (desc->count == 1) {
    const struct text_poke_patch *p = &desc->patches[0];
    return KERNEL_TEXT_START + (unsigned long)(long)p->rel_addr == addr ? p : nullptr;
  }
  // The records are sorted by address.
  int lo = 0, hi = desc->count - 1;
  // An empty vector gives hi = -1, so the loop does not run and null is returned.
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    const struct text_poke_patch *p = &desc->patches[mid];
    unsigned long a = KERNEL_TEXT_START + (unsigned long)(long)p->rel_addr;
    if (a == addr) return p;
    if (a < addr) lo = mid + 1;
    else hi = mid - 1;
  }
  return nullptr;
}

#define INT3_INSN_OPCODE 0xcc
#define RET_INSN_OPCODE 0xc3
#define CALL_INSN_OPCODE 0xe8
#define JMP32_INSN_OPCODE 0xe9
#define JMP8_INSN_OPCODE 0xeb

bool text_poke_int3_emulate(struct saved_regs *regs) {
  if (frame_from_user(regs)) return false;
  struct text_poke_vector *desc = READ_ONCE(text_poke_descriptor);
  if (!desc) return false;
  // The count is raised only from a non-zero value, so a vector the patcher has already closed
  // cannot be taken up again. A failed exchange reloads users, and the test is repeated on the new
  // value.
  int users = READ_ONCE(desc->users);
  do {
    if (!users) return false;
  } while (!__try_cmpxchg(&desc->users, &users, users + 1));

  bool handled = false;
  // The saved address lies after the one-byte INT3, so the patched instruction starts one byte
  // earlier.
  unsigned long ip = regs->ip - 1;
  const struct text_poke_patch *p = text_poke_find(desc, ip);
  if (p) {
    // Displacements count from the end of the whole instruction. A five-byte call at 0xc1001000
    // with displacement 0x20 has next 0xc1001005 and target 0xc1001025.
    unsigned long next = ip + p->len;
    switch (p->opcode) {
    // The final instruction is itself a breakpoint, so the trap is left unhandled and takes the
    // ordinary INT3 path.
    case INT3_INSN_OPCODE:
      break;
    case RET_INSN_OPCODE:
      // Pops the return address as the real instruction would.
      regs->ip = *(unsigned long *)regs->sp;
      regs->sp += 4;
      handled = true;
      break;
    case CALL_INSN_OPCODE:
      // Makes room on the interrupted stack for the return address, which is the instruction after
      // the call and not the one after the INT3.
      regs->sp -= 4;
      *(unsigned long *)regs->sp = next;
      regs->ip = next + (long)p->disp;
      handled = true;
      break;
    case JMP32_INSN_OPCODE:
    case JMP8_INSN_OPCODE:
      regs->ip = next + (long)p->disp;
      handled = true;
      break;
    default:
      BUG();
    }
  }
  // Gives back the count taken above. It comes after the last use of p, which points into the
  // vector the count protects.
  __asm__ __volatile__("decl %0" : "+m"(desc->users) : : "memory");
  return handled;
}

extern "C" void trap_int3(struct saved_regs *regs, unsigned long error_code) {
  // Runs ahead of all bookkeeping and notifiers, as those may themselves pass through text that is
  // being patched.
  if (text_poke_int3_emulate(regs)) return;
  if (frame_from_user(regs)) {
    user_entry_enter(regs);
    if (die_notifier_call_chain(DIE_INT3, "int3", regs, 0, X86_TRAP_BP, SIGTRAP) != NOTIFY_STOP) {
      cond_local_irq_enable(regs);
      x86_do_trap(X86_TRAP_BP, SIGTRAP, "int3", regs, 0, 0, nullptr);
      cond_local_irq_disable(regs);
    }
    user_return_prepare(regs);
  } else {
    // A kernel breakpoint can hit with interrupts off or inside a lock, so it is counted like an
    // NMI and interrupts are not enabled.
    exception_entry_state state = nmi_entry_enter(regs);
    if (die_notifier_call_chain(DIE_INT3, "int3", regs, 0, X86_TRAP_BP, SIGTRAP) != NOTIFY_STOP &&
        !ktest_trap_hook(regs, X86_TRAP_BP, 0, 0))
      x86_die("int3", regs, 0);
    nmi_entry_exit(regs, state);
  }
}

// ---------------------------------------------------------------------------
// Debug trap.

#define DR6_RESERVED 0xffff0ff0UL
// One bit for each of the four hardware breakpoints.
#define DR_TRAP_BITS 0xfUL
#define DR_STEP 0x4000UL
#define DR7_FIXED_1 0x400UL
// The global-enable bits of the four breakpoints: 1, 3, 5 and 7.
#define DR_GLOBAL_ENABLE_MASK 0xaaUL
#define MSR_IA32_DEBUGCTLMSR 0x1d9
#define DEBUGCTLMSR_BTF_BIT 1

static inline unsigned long read_dr6(void) {
  unsigned long v;
  __asm__ __volatile__("mov %%db6, %0" : "=r"(v));
  return v;
}
static inline void write_dr6(unsigned long v) { __asm__ __volatile__("mov %0, %%db6" ::"r"(v)); }
static inline unsigned long read_dr7(void) {
  unsigned long v;
  __asm__ __volatile__("mov %%db7, %0" : "=r"(v));
  return v;
}
static inline void write_dr7(unsigned long v) { __asm__ __volatile__("mov %0, %%db7" ::"r"(v)); }

// DR6 with every status bit reading 1 when set; DR6 is reset for the next trap.
static unsigned long debug_read_clear_dr6(void) {
  unsigned long dr6 = read_dr6();
  write_dr6(DR6_RESERVED);
  // Some DR6 bits report by going to 0, and the exclusive-or turns these round as well. After a
  // single step 0xffff4ff0 becomes 0x4000; with nothing reported the result is 0.
  return dr6 ^ DR6_RESERVED;
}

// Breakpoints are off while the handler runs; the value to restore.
static unsigned long debug_dr7_save(void) {
  unsigned long dr7;
  // Under a hypervisor, touching DR7 may be an expensive exit to the host, so the software copy
  // decides first whether a breakpoint is enabled.
  if (debug_on_hypervisor && !(cpu_dr7 & DR_GLOBAL_ENABLE_MASK)) return 0;
  dr7 = read_dr7();
  // Bit 10 reads as 1 even when nothing is armed, so it is ignored. A return of 0 tells the caller
  // there is nothing to restore.
  if (dr7 & ~DR7_FIXED_1) {
    write_dr7(0);
    return dr7;
  }
  return 0;
}

static bool ip_in_sysenter_entry(unsigned long ip) {
  unsigned long start = (unsigned long)entry_sysenter_start, end = (unsigned long)entry_sysenter_end;
  return ip >= start && ip < end;
}

static void debug_trap_kernel(struct saved_regs *regs, unsigned long dr6) {
  // Done first, so that a breakpoint on data or code the handler uses cannot trap recursively.
  unsigned long dr7 = debug_dr7_save();
  exception_entry_state state = nmi_entry_enter(regs);
  WARN_ON_ONCE(frame_from_user(regs));

  // The processor clears the branch-step bit when it delivers a debug trap, so a task that is
  // block-stepping needs it set again.
  if (test_task_thread_flag(current_task, TIF_BLOCKSTEP))
    msr_bit_set_safe(MSR_IA32_DEBUGCTLMSR, DEBUGCTLMSR_BTF_BIT);

  if ((dr6 & DR_STEP) && ip_in_sysenter_entry(regs->ip)) dr6 &= ~DR_STEP;

  // Notifiers receive a pointer to dr6 and can clear the bits they have handled. The step bit is
  // therefore tested after the call, not before.
  if (dr6 && die_notifier_call_chain(DIE_DEBUG, "debug", regs, (long)&dr6, 0, SIGTRAP) != NOTIFY_STOP &&
      (dr6 & DR_STEP)) {
    // A test case that expected the trap resumes without single-stepping.
    if (!ktest_trap_hook(regs, X86_TRAP_DB, dr6, 0)) WARN_ON_ONCE(1);
    // Stops the stepping in the interrupted code; with the flag left set, the next instruction
    // would trap again.
    regs->flags &= ~X86_EFLAGS_TF;
  }

  nmi_entry_exit(regs, state);
  // Breakpoints come back as the last step, once the handler's own accesses are over.
  if (dr7) write_dr7(dr7);
}

static void debug_trap_user(struct saved_regs *regs, unsigned long dr6) {
  struct task_struct *tsk = current_task;
  user_entry_enter(regs);
  // Starts the task's status afresh with the step bit alone; what notifiers add to it is merged in
  // below.
  tsk->thread.debug_status = dr6 & DR_STEP;
  clear_task_thread_flag(tsk, TIF_BLOCKSTEP);

  if (die_notifier_call_chain(DIE_DEBUG, "debug", regs, (long)&dr6, 0, SIGTRAP) != NOTIFY_STOP) {
    local_irq_enable();
    unsigned long status = dr6 | tsk->thread.debug_status;
    // A trap that reported no cause, such as the one-byte INT1 instruction, still gets a signal.
    // If bits were reported but neither a step nor a breakpoint is left, none is sent.
    if ((status & (DR_STEP | DR_TRAP_BITS)) || !dr6) {
      // A step takes precedence over a breakpoint: status 0x4001 gives TRAP_TRACE, 0x1 gives
      // TRAP_HWBKPT and 0 gives TRAP_BRKPT.
      int si_code = (status & DR_STEP) ? TRAP_TRACE : (status & DR_TRAP_BITS) ? TRAP_HWBKPT : TRAP_BRKPT;
      x86_send_sigtrap(regs, 0, si_code);
    }
  }
  local_irq_disable();
  user_return_prepare(regs);
}

extern "C" void trap_debug(struct saved_regs *regs, unsigned long error_code) {
  // Read before anything else, because another debug trap would mix its bits with these.
  unsigned long dr6 = debug_read_clear_dr6();
  if (frame_from_user(regs))
    debug_trap_user(regs, dr6);
  else
    debug_trap_kernel(regs, dr6);
}

// ---------------------------------------------------------------------------
// Spurious, math, alignment and IRET traps.

extern "C" void trap_spurious_interrupt_bug(struct saved_regs *regs, unsigned long error_code) {
  exception_entry_state state = exception_entry_enter(regs);
  exception_entry_exit(regs, state);
}

void fpu_math_error_trap(struct saved_regs *regs, int trapnr) {
  const char *str = trapnr == X86_TRAP_MF ? "fpu exception" : "simd exception";
  cond_local_irq_enable(regs);
  if (!frame_from_user(regs)) {
    // Kernel code that expects a math fault is repaired through the exception table, and nothing
    // is recorded.
    if (!x86_fixup_exception(regs, trapnr, 0, 0)) {
      record_trap(trapnr, 0);
      if (die_notifier_call_chain(DIE_TRAP, str, regs, 0, trapnr, SIGFPE) != NOTIFY_STOP &&
          !ktest_trap_hook(regs, trapnr, 0, 0))
        x86_die(str, regs, 0);
    }
  } else {
    // The task's registers may have been saved away and reused (kernel FPU
    // use, a switch): its own image is decoded, brought up to date first.
    struct fpu_state *fpu = task_fpu(current_task);
    fpu_save_current(fpu);
    record_trap(trapnr, 0);
    int si_code = fpu_math_error_code(fpu, trapnr);
    // A code of 0 means the saved image shows no exception to report, so the task continues
    // without a signal.
    if (si_code) force_fault_signal(SIGFPE, si_code, (void *)regs->ip);
  }
  cond_local_irq_disable(regs);
}

extern "C" void trap_coprocessor_error(struct saved_regs *regs, unsigned long error_code) {
  exception_entry_state state = exception_entry_enter(regs);
  fpu_math_error_trap(regs, X86_TRAP_MF);
  exception_entry_exit(regs, state);
}

extern "C" void trap_simd_error(struct saved_regs *regs, unsigned long error_code) {
  exception_entry_state state = exception_entry_enter(regs);
  fpu_math_error_trap(regs, X86_TRAP_XF);
  exception_entry_exit(regs, state);
}

extern "C" void trap_alignment_check(struct saved_regs *regs, unsigned long error_code) {
  static const char str[] = "alignment check";
  exception_entry_state state = exception_entry_enter(regs);
  if (die_notifier_call_chain(DIE_TRAP, str, regs, error_code, X86_TRAP_AC, SIGBUS) == NOTIFY_STOP)
    goto exit;
  // In kernel mode there is no signal to send: unless a test claims the trap, it ends in an oops.
  if (!frame_from_user(regs)) {
    record_trap(X86_TRAP_AC, error_code);
    if (!ktest_trap_hook(regs, X86_TRAP_AC, error_code, 0))
      x86_die("Split lock detected\n", regs, error_code);
    goto exit;
  }
  local_irq_enable();
  // The split-lock code sees the fault first; SIGBUS goes out only when it declines.
  if (!split_lock_handle_user(regs, error_code))
    x86_do_trap(X86_TRAP_AC, SIGBUS, str, regs, error_code, BUS_ADRALN, nullptr);
  local_irq_disable();
exit:
  exception_entry_exit(regs, state);
}

extern "C" void trap_iret_error(struct saved_regs *regs, unsigned long error_code) {
  exception_entry_state state = exception_entry_enter(regs);
  // Enabled without looking at the saved flags, unlike the simple traps, and turned off again
  // below before the exit bookkeeping.
  local_irq_enable();
  if (die_notifier_call_chain(DIE_TRAP, "iret exception", regs, 0, X86_TRAP_IRET, SIGILL) != NOTIFY_STOP)
    x86_do_trap(X86_TRAP_IRET, SIGILL, "iret exception", regs, 0, ILL_BADSTK, nullptr);
  local_irq_disable();
  exception_entry_exit(regs, state);
}

// ---------------------------------------------------------------------------
// Double fault: reached from the double-fault task's shim.

extern "C" void trap_double_fault(struct saved_regs *regs, unsigned long error_code,
                                  unsigned long cr2) {
  static const char str[] = "double fault";
  // There is no matching exit call, since this path ends in panic.
  nmi_entry_enter(regs);
  // The result is ignored: no notifier can stop a double fault from being fatal.
  die_notifier_call_chain(DIE_TRAP, str, regs, error_code, X86_TRAP_DF, SIGSEGV);
  record_trap(X86_TRAP_DF, error_code);
  printk(KERN_EMERG "traps: PANIC: double fault, error_code: 0x%lx\n", error_code);
  x86_die(str, regs, error_code);
  panic("Machine halted.");
}

// ---------------------------------------------------------------------------
// Vectors from 0x20 up that nothing has claimed.

extern "C" void trap_unknown_vector(struct saved_regs *regs, unsigned long vector) {
  // Only the low byte is the vector, so 0xffffff45 is handled as 0x45.
  vector &= 0xff;
  exception_entry_state state = exception_entry_enter(regs);
  if (!ktest_trap_hook(regs, (int)vector, 0, 0) && __printk_ratelimit("ack_bad_irq"))
    printk(KERN_ERR "unexpected IRQ trap at vector %02lx\n", vector);
  exception_entry_exit(regs, state);
}

// ---------------------------------------------------------------------------

static int user_insn_first_byte(struct saved_regs *regs) {
  u8 byte;
  unsigned long ip = insn_linear_ip(regs);
  // A zero linear address counts as failure, like an unreadable byte. Real bytes come back as 0 to
  // 255, so -1 cannot be mistaken for one.
  if (!ip || __get_user_1(&byte, (const void __user *)ip)) return -1;
  return byte;
}

void trap_setup(void) {
  u32 a, b, c, d;
  // Leaf 1 is queried only if the processor has it; otherwise the hypervisor flag stays false and
  // DR7 is read directly.
  if (boot_cpu_data.cpuid_level >= 1) {
    cpuid(1, &a, &b, &c, &d);
    debug_on_hypervisor = (c >> 31) & 1;
  }
  // The processor's exception state is prepared before the gates that rely on it are installed.
  cpu_init_exception_handling();
  idt_setup_traps();
  idt_setup_unknown_vectors();
  // The per-CPU set-up: descriptor tables, the entry stack in the TSS, the
  // double-fault task and the FPU.
  cpu_init_this();
}
