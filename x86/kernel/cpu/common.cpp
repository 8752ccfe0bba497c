// The kernel GDT and the boot processor's identification record.
#include <nolvo/x86/desc.h>
#include <nolvo/x86/processor.h>

// Flags: G D/B L AVL | P DPL S Type.
#define GDT_CODE 0xc09a
#define GDT_DATA 0xc092
#define GDT_UCODE 0xc0fa
#define GDT_UDATA 0xc0f2
#define GDT_CANARY 0x4092

extern "C" {
__attribute__((section(".data..page_aligned"), aligned(4096))) u64 gdt_page[GDT_ENTRIES] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    gdt_entry(GDT_CODE, 0, 0xfffff),    // 0x60 kernel code
    gdt_entry(GDT_DATA, 0, 0xfffff),    // 0x68 kernel data
    gdt_entry(GDT_UCODE, 0, 0xfffff),   // 0x73 user code
    gdt_entry(GDT_UDATA, 0, 0xfffff),   // 0x7b user data
    0,                                  // 0x80 task-state segment (set with the TSS)
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    gdt_entry(GDT_CANARY, 0, 0x18),     // 0xe0 stack-protector segment
    0, 0,
    0,                                  // 0xf8 double-fault task
};
static_assert(GDT_ENTRY_KERNEL_CS == 12 && GDT_ENTRY_STACK_CANARY == 28 && GDT_ENTRIES == 32);

struct cpu_data boot_cpu_data;
unsigned long mmu_cr4_features;

// The stack-protector segment points at this area (the canary lives at 0x14).
u32 stack_canary_area[6];

// Run once from the 32-bit entry, right after paging is on.
void setup_stack_canary_segment(void) {
  set_desc_base(&gdt_page[GDT_ENTRY_STACK_CANARY], (u32)(unsigned long)stack_canary_area);
}
}
