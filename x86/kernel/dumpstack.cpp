// Oops reports, smallest form: header, banner, registers and frame-pointer trace, then the panic path (opcode bytes, entry-frame unwinding and killing only the task come later).
#include <nolvo/kernel.h>
#include <nolvo/dump_stack.h>
#include <nolvo/ktest.h>
#include <nolvo/notifier.h>
#include <nolvo/oops.h>
#include <nolvo/sched.h>
#include <nolvo/signal.h>
#include <nolvo/spinlock.h>
#include <nolvo/x86/processor.h>
#include <nolvo/x86/traps.h>

static int die_counter;
static int die_nest_count;

void x86_show_regs_dump(struct saved_regs *regs, int mode, const char *log_level) {
  unsigned long gs = regs->gs;
  if (!frame_from_user(regs)) __asm__ __volatile__("movl %%gs, %0" : "=r"(gs));
  printk("%sEIP: %pS\n", log_level, (void *)regs->ip);
  printk("%sEAX: %08lx EBX: %08lx ECX: %08lx EDX: %08lx\n", log_level, regs->ax, regs->bx, regs->cx,
         regs->dx);
  printk("%sESI: %08lx EDI: %08lx EBP: %08lx ESP: %08lx\n", log_level, regs->si, regs->di, regs->bp,
         regs->sp);
  printk("%sDS: %04x ES: %04x FS: %04x GS: %04x SS: %04x EFLAGS: %08lx\n", log_level,
         (u16)regs->ds, (u16)regs->es, (u16)regs->fs, (u16)gs, (u16)regs->ss, regs->flags);
  if (mode != 2) return;
  unsigned long cr4 = boot_cpu_data.cpuid_level >= 0 ? read_cr4() : 0;
  printk("%sCR0: %08lx CR2: %08lx CR3: %08lx CR4: %08lx\n", log_level, read_cr0(), read_cr2(),
         read_cr3(), cr4);
}

unsigned long x86_oops_begin(void) {
  oops_start();
  unsigned long flags = arch_local_irq_save();
  die_nest_count++;
  return flags;
}

void x86_oops_end(unsigned long flags, struct saved_regs *regs, int signal) {
  die_nest_count--;
  arch_local_irq_restore(flags);
  oops_finish();
  if (!signal) return;
  ktest_abort("kernel oops");
  if (in_interrupt()) panic("Fatal exception in interrupt");
  // "panic_on_oops" is on: killing only the task needs the task code.
  panic("Fatal exception");
}

int __x86_die(const char *message, struct saved_regs *regs, unsigned long error_code) {
  printk(KERN_DEFAULT "%s: %04lx [#%d]%s%s%s%s%s\n", message, error_code & 0xffff, ++die_counter,
         "", "", "", "", "");
  show_regs_task_banner("");
  x86_show_regs_dump(regs, frame_from_user(regs) ? 1 : 2, "");
  if (!frame_from_user(regs)) dump_stack_trace_from(regs->bp, "");
  if (die_notifier_call_chain(DIE_OOPS, message, regs, error_code,
                              (int)current_task->thread.trap_number, SIGSEGV) == NOTIFY_STOP)
    return 0;
  return SIGSEGV;
}

void x86_die(const char *message, struct saved_regs *regs, unsigned long error_code) {
  unsigned long flags = x86_oops_begin();
  int sig = __x86_die(message, regs, error_code);
  x86_oops_end(flags, regs, sig);
}

void x86_die_addr(const char *message, struct saved_regs *regs, unsigned long error_code,
                  unsigned long fault_address) {
  x86_die(message, regs, error_code);
}
