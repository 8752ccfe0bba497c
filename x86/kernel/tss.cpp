// This CPU's task-state segment.  The object lives in the kernel image; the
// processor reaches it through its alias in the CPU entry area (+0x5000),
// where the descriptor points.
#include "nolvo/kernel.h"
#include "nolvo/sched.h"
#include "nolvo/x86/desc.h"
#include "nolvo/x86/segment.h"
#include "nolvo/x86/tlbflush.h"
#include "nolvo/x86/tss.h"

__attribute__((aligned(4096), section(".bss..page_aligned"))) struct tss_struct cpu_tss_rw;
bool __tss_limit_invalid;

// Present, DPL 0, available 32-bit TSS; byte granularity.
#define TSS_DESC_FLAGS 0x0089

static void tss_write_descriptor(void) {
  struct cpu_entry_area_view v;
  get_cpu_entry_area(0, &v);
  gdt_page[GDT_ENTRY_TSS] = gdt_entry(TSS_DESC_FLAGS, (u32)v.tss, TSS_LIMIT);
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
  // The ring-0 stack pointer (the entry stack) is the per-CPU set-up's.
  t->x86_tss.ss0 = __KERNEL_DS;
  t->x86_tss.sp1 = current_task->thread.entry_stack_top;
  t->x86_tss.ss1 = __KERNEL_CS;
  tss_reload_task_register();
  __tss_limit_invalid = false;
}

void tss_set_entry_stack(void) {
  struct cpu_entry_area_view v;
  get_cpu_entry_area(0, &v);
  cpu_tss_rw.x86_tss.sp0 = v.entry_stack + ENTRY_STACK_SIZE;
}
