// x86 platform steps of the start-up sequence, in their smallest form until
// the platform code that owns each of them is built.
#include "nolvo/kernel.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/bootparam.h"
#include "nolvo/init.h"
#include "nolvo/random.h"
#include "nolvo/startup.h"
#include "nolvo/x86/io.h"
#include "nolvo/x86/segment.h"
#include "../../startup/boot_services.h"

// Smallest form: takes the RAM disk the early page tables map and returns the boot command line.
__weak void __init setup_architecture(char **command_line) {
  u32 start = boot_block.ramdisk_image, size = boot_block.ramdisk_size;
  u64 end = (u64)start + size;
  if (start && size && end <= (u64)early_mapped_pfn_limit << 12) {
    printk(KERN_INFO "RAMDISK: [mem %#010llx-%#010llx]\n", (u64)start, end - 1);
    initrd_start = start + __PAGE_OFFSET;
    initrd_end = (unsigned long)(end + __PAGE_OFFSET);
  }
  *command_line = boot_cmdline;
}

// Smallest form of the interrupt set-up: masks every 8259 line, so no device interrupt reaches the early gates.
__weak void __init x86_irq_setup(void) {
  outb(0xff, 0x21);
  outb(0xff, 0xa1);
}

// Smallest form: installs no late time hook; the TSC and the legacy timer come with platform time.
__weak void __init x86_time_setup(void) {}
__weak void (*x86_late_time_hook)(void);

// Smallest form: nothing; the patching address space comes with kernel text patching.
__weak void __init text_poke_area_init(void) {}

// Smallest form: nothing; bug checks and mitigation selection come with CPU set-up.
__weak void __init cpu_bugs_check(void) {}

// Smallest form: nothing; the check for "TSC halt in AMD C1E" comes with the idle routines.
__weak void __init x86_post_acpi_check(void) {}

// Smallest form: nothing; the boot processor uses the legacy PIC mode, where there is nothing to do.
__weak void __init local_timer_late_setup(void) {}

// Gives the start-up region back to the page allocator.
void release_init_memory(void) { x86_free_initmem(); }

// Smallest form: leaves kernel text writable; write-protection comes with the kernel page tables.
__weak void x86_protect_kernel_text(void) {}

extern "C" u32 stack_canary_area[6];

// The start-up stack-protector canary: 8 random bytes plus the time-stamp
// counter; its low 32 bits go into the canary area (word 5, offset 0x14),
// and fork_setup gives them to the boot task.  Unprotected: it changes the
// canary under its own frame.
__weak __no_stack_protector void __init boot_stack_canary_setup(void) {
  u64 canary, tsc;
  get_random_bytes(&canary, sizeof(canary));
  __asm__ __volatile__("rdtsc" : "=A"(tsc));
  canary += tsc;
  stack_canary_area[5] = (u32)canary;
}
