// Early start-up: the early exception table, the boot block and the step
// into the generic start routine.
#include "nolvo/kernel.h"
#include "nolvo/bootparam.h"
#include "nolvo/init.h"
#include "nolvo/ktest.h"
#include "nolvo/x86/desc.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/x86_init.h"
#include "nolvo/startup.h"

extern "C" {
// Filled by the 32-bit entry before paging is on.
__attribute__((aligned(16))) struct boot_block boot_block;
__initdata __aligned(16) char boot_cmdline[BOOT_CMDLINE_SIZE];
unsigned long cr4_shadow;

extern const u8 early_idt_handler_array[32][9];
extern const u8 early_ignore_irq[];
extern int early_recursion_flag;
}

__initdata __aligned(8) gate_desc early_idt_table[256];
static const desc_ptr early_idt_descr __initconst = {sizeof(early_idt_table) - 1, (u32)(unsigned long)early_idt_table};

static void __init install_early_idt(void) {
  for (int i = 0; i < 32; i++)
    pack_gate(&early_idt_table[i], (unsigned long)early_idt_handler_array[i], __KERNEL_CS, GATE_INTERRUPT);
  for (int i = 32; i < 256; i++)
    pack_gate(&early_idt_table[i], (unsigned long)early_ignore_irq, __KERNEL_CS, GATE_INTERRUPT);
  load_idt(&early_idt_descr);
}

// Called by the "ignore" handler with the interrupted ip, cs and flags.
extern "C" void early_report_unknown_interrupt(const unsigned long *frame) {
  printk(KERN_ERR "Unknown interrupt or fault at: %p %p %p\n", (void *)frame[0], (void *)frame[1],
         (void *)frame[2]);
  dump_stack();
  ktest_abort("unexpected interrupt");
}

// Ranges of the boot block kept when a boot loader did not clear it.
struct boot_block_range {
  u16 offset;
  u16 len;
};
static const boot_block_range boot_block_keep[] __initconst = {
    {0x000, 64},  {0x040, 20},  {0x058, 8},   {0x060, 16}, {0x080, 16},   {0x090, 16}, {0x0a0, 16},
    {0x0b0, 16},  {0x1c0, 32},  {0x1e0, 4},   {0x1e4, 4},  {0x1e8, 1},    {0x1e9, 1},  {0x1ea, 1},
    {0x290, 64},  {0x1ec, 1},   {0x1f1, 123}, {0x2d0, 2560}, {0xd00, 492},
};

void __init sanitize_boot_block(struct boot_block *bp) {
  // The entry copied a whole 2048-byte command line; one that fills it
  // without a terminator is cut to 2047 characters here, before anything
  // reads it.
  terminate_cmdline(boot_cmdline, BOOT_CMDLINE_SIZE);
  if (!bp->sentinel) return;
  static __initdata u8 kept[BOOT_BLOCK_SIZE];
  memset(kept, 0, sizeof(kept));
  for (const auto &r : boot_block_keep) memcpy(kept + r.offset, (const u8 *)bp + r.offset, r.len);
  memcpy(bp, kept, sizeof(kept));
}

extern "C" __noreturn __init void early_c_entry(void) {
  install_early_idt();
  cr4_shadow = (boot_cpu_data.cpuid_level >= 0 && (boot_cpu_data.x86_capability[0] & ~1u)) ? read_cr4() : 0;
  sanitize_boot_block(&boot_block);
  // The boot loader's hardware sub-architecture picks the legacy devices
  // and the resource and IO-APIC set-up hooks.
  x86_early_platform_quirks();
  kernel_main_start();
}
