// This CPU's task-state segment, smallest form: kept in the kernel image and loaded at trap set-up until the CPU entry area holds it.
#include "nolvo/kernel.h"
#include "nolvo/sched.h"
#include "nolvo/x86/desc.h"
#include "nolvo/x86/segment.h"
#include "nolvo/x86/tss.h"

__attribute__((aligned(4096), section(".bss..page_aligned"))) struct tss_struct cpu_tss_rw;
bool __tss_limit_invalid;

// Present, DPL 0, available 32-bit TSS; byte granularity.
#define TSS_DESC_FLAGS 0x0089

static void tss_write_descriptor(void) {
  gdt_page[GDT_ENTRY_TSS] = gdt_entry(TSS_DESC_FLAGS, (u32)(unsigned long)&cpu_tss_rw, TSS_LIMIT);
}

static inline void load_task_register(u16 sel) { __asm__ __volatile__("ltr %0" ::"r"(sel) : "memory"); }

void tss_reload_task_register(void) {
  tss_write_descriptor();
  load_task_register(GDT_ENTRY_TSS_SEL);
}

void tss_setup_boot_cpu(void) {
  struct tss_struct *t = &cpu_tss_rw;
  // No I/O bitmap is valid: every port access from user mode faults.
  t->x86_tss.io_bitmap_base = IO_BITMAP_OFFSET_INVALID;
  t->io_bitmap_prev_sequence = 0;
  t->io_bitmap_prev_max = 0;
  memset(t->io_bitmap_bitmap, 0xff, sizeof(t->io_bitmap_bitmap));
  // The entry stack comes with the CPU entry area; until then the ring-0
  // field is 0 and no entry lands on an entry stack.
  t->x86_tss.ss0 = __KERNEL_DS;
  t->x86_tss.sp1 = current_task->thread.entry_stack_top;
  t->x86_tss.ss1 = __KERNEL_CS;
  tss_reload_task_register();
  __tss_limit_invalid = false;
}
