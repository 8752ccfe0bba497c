// The register dump of a saved frame, in the 32-bit register set.
#include "nolvo/kernel.h"
#include "nolvo/dump_stack.h"
#include "nolvo/sched.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/traps.h"
#include "nolvo/x86/unwind.h"

// Prints the registers of a saved frame and, in mode 2, the CPU's live control and debug registers
// as well. x86_show_registers picks that mode for kernel frames and puts a task banner before the
// dump and a call trace after it. The debug registers go through a switch because the instruction
// encodes the register number; an unlisted number reads as 0.
static unsigned long read_debug_register(int n) {
  unsigned long v = 0;
  switch (n) {
  case 0: __asm__ __volatile__("movl %%db0, %0" : "=r"(v)); break;
  case 1: __asm__ __volatile__("movl %%db1, %0" : "=r"(v)); break;
  case 2: __asm__ __volatile__("movl %%db2, %0" : "=r"(v)); break;
  case 3: __asm__ __volatile__("movl %%db3, %0" : "=r"(v)); break;
  case 6: __asm__ __volatile__("movl %%db6, %0" : "=r"(v)); break;
  case 7: __asm__ __volatile__("movl %%db7, %0" : "=r"(v)); break;
  }
  return v;
}

// Debug registers with no breakpoint armed and nothing recorded.
#define DR6_IDLE 0xffff0ff0ul
#define DR7_IDLE 0x400ul

// Modes: 0 short, 1 short for user frames, 2 full (control and debug
// registers too).
void x86_show_regs_dump(struct saved_regs *regs, int mode, const char *log_level) {
  // A kernel frame leaves GS alone on entry: the live register is it.
  unsigned long gs = regs->gs;
  if (!frame_from_user(regs)) {
    u16 live;
    __asm__ __volatile__("movw %%gs, %0" : "=r"(live));
    gs = live;
  }
  x86_show_ip(regs, log_level);
  printk("%sEAX: %08lx EBX: %08lx ECX: %08lx EDX: %08lx\n", log_level, regs->ax, regs->bx, regs->cx,
         regs->dx);
  printk("%sESI: %08lx EDI: %08lx EBP: %08lx ESP: %08lx\n", log_level, regs->si, regs->di, regs->bp,
         regs->sp);
  printk("%sDS: %04x ES: %04x FS: %04x GS: %04x SS: %04x EFLAGS: %08lx\n", log_level,
         (u16)regs->ds, (u16)regs->es, (u16)regs->fs, (u16)gs, (u16)regs->ss, regs->flags);
  // Modes 0 and 1 both stop here, so they print the same lines.
  if (mode != 2) return;

  // The control registers are read now, not taken from the frame. The earliest 32-bit processors
  // have no CR4 and fault on reading it, so a negative cpuid_level prints 0 instead.
  unsigned long cr4 = boot_cpu_data.cpuid_level >= 0 ? read_cr4() : 0;
  printk("%sCR0: %08lx CR2: %08lx CR3: %08lx CR4: %08lx\n", log_level, read_cr0(), read_cr2(),
         read_cr3(), cr4);
  unsigned long d0 = read_debug_register(0), d1 = read_debug_register(1);
  unsigned long d2 = read_debug_register(2), d3 = read_debug_register(3);
  unsigned long d6 = read_debug_register(6), d7 = read_debug_register(7);
  // The two debug lines are left out only if all six registers are idle.
  if (!d0 && !d1 && !d2 && !d3 && d6 == DR6_IDLE && d7 == DR7_IDLE) return;
  printk("%sDR0: %08lx DR1: %08lx DR2: %08lx DR3: %08lx\n", log_level, d0, d1, d2, d3);
  printk("%sDR6: %08lx DR7: %08lx\n", log_level, d6, d7);
}

void x86_show_registers(struct saved_regs *regs) {
  show_regs_task_banner(KERN_DEFAULT);
  bool user = frame_from_user(regs);
  x86_show_regs_dump(regs, user ? 1 : 2, KERN_DEFAULT);
  // With no stack given, the trace starts at the stack pointer saved in the frame.
  if (!user) x86_show_trace(current_task, regs, nullptr, KERN_DEFAULT);
}
