// The double-fault task: a hardware task switch through the task gate of
// vector 8 lands on its own stack, so that a fault while delivering a fault
// (a broken kernel stack) can still be reported.
#include "nolvo/kernel.h"
#include "nolvo/x86/desc.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/segment.h"
#include "nolvo/x86/traps.h"
#include "nolvo/x86/tss.h"

// The task's segment sits in the last bytes of its stack page.  The stack
// is two pages: the report paths format messages in on-stack buffers of
// about 2 KiB, more than one page below the segment would hold.
struct doublefault_stack {
  u8 stack[2 * 4096 - sizeof(struct x86_hw_tss)];
  struct x86_hw_tss tss;
};
static_assert(sizeof(doublefault_stack) == 2 * 4096);
static_assert(__builtin_offsetof(doublefault_stack, tss) == 4096 + 0xf98);

extern "C" {
__attribute__((aligned(4096), section(".bss..page_aligned"))) struct doublefault_stack
    doublefault_stack_page;
}

// The page that holds the segment, which the CPU entry area maps at its
// double-fault slot.
__asm__(".globl doublefault_stack_page_base\n"
        ".set doublefault_stack_page_base, doublefault_stack_page + 4096");

#define TSS_DESC_FLAGS 0x0089

void doublefault_tss_descriptor_reset(void) {
  gdt_page[GDT_ENTRY_DOUBLEFAULT_TSS] =
      gdt_entry(TSS_DESC_FLAGS, (u32)(unsigned long)&doublefault_stack_page.tss, TSS_LIMIT);
}

void doublefault_tss_init_cpu(void) {
  struct x86_hw_tss *t = &doublefault_stack_page.tss;
  *t = {};
  t->cr3 = read_cr3();
  t->ip = (u32)(unsigned long)asm_double_fault_task;
  t->flags = 2;
  t->sp = (u32)(unsigned long)t;  // the stack grows down from just below the segment
  t->es = t->ds = __USER_DS;
  t->cs = __KERNEL_CS;
  t->ss = __KERNEL_DS;
  t->fs = 0;
  t->gs = __KERNEL_STACK_CANARY;
  t->ldt = 0;
  t->io_bitmap_base = IO_BITMAP_OFFSET_INVALID;
  doublefault_tss_descriptor_reset();
}

// Called by the task's entry code.  The state of the faulting context is the
// register image the task switch left in the main segment.
extern "C" void __noreturn doublefault_shim(unsigned long error_code) {
  unsigned long cr2 = read_cr2();
  tss_reload_task_register();
  __tss_limit_invalid = false;
  doublefault_tss_descriptor_reset();

  const struct x86_hw_tss *t = &cpu_tss_rw.x86_tss;
  struct saved_regs regs = {};
  regs.ip = t->ip;
  regs.flags = t->flags;
  regs.ax = t->ax;
  regs.cx = t->cx;
  regs.dx = t->dx;
  regs.bx = t->bx;
  regs.sp = t->sp;
  regs.bp = t->bp;
  regs.si = t->si;
  regs.di = t->di;
  regs.es = t->es;
  regs.cs = t->cs;
  regs.ss = t->ss;
  regs.ds = t->ds;
  regs.fs = t->fs;
  regs.gs = t->gs;
  regs.orig_ax = 0;
  trap_double_fault(&regs, 0, cr2);
  panic("cannot return from double fault\n");
}
