// The real-mode trampoline's page below 1 MiB, and the restart that leaves
// protected mode through it.
#include "nolvo/x86/realmode.h"
#include "nolvo/kernel.h"
#include "nolvo/memblock.h"
#include "nolvo/rtc.h"
#include "nolvo/mm_types.h"
#include "nolvo/string.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/reboot_methods.h"
#include "nolvo/x86/thread_state.h"

extern "C" const u8 realmode_trampoline_start[], realmode_trampoline_end[];

struct real_mode_header *real_mode_header;

static constexpr phys_addr_t REAL_MODE_LIMIT = 0x100000;

void __init real_mode_trampoline_reserve(void) {
  size_t size = (size_t)(realmode_trampoline_end - realmode_trampoline_start);
  // The routine's real-mode stack is the top of the page.
  if (WARN_ON(size > PAGE_SIZE / 2)) return;
  phys_addr_t base = memblock_phys_alloc_range(PAGE_SIZE, PAGE_SIZE, 0, REAL_MODE_LIMIT);
  if (!base) {
    pr_info("Cannot allocate the real-mode trampoline below 1 MiB\n");
    return;
  }
  u8 *copy = (u8 *)__va(base);
  memcpy(copy, realmode_trampoline_start, size);
  struct real_mode_header *header = (struct real_mode_header *)copy;
  header->restart += (u32)base;  // an offset in the image, an address in the copy
  real_mode_header = header;
}

void bios_real_mode_restart(int type) {
  local_irq_disable();
  rtc_cmos_write(0x00, 0x8f);  // shutdown status 0, NMI masked
  x86_load_boot_page_directory();
  struct real_mode_header *header = real_mode_header;
  if (header) {
    __asm__ __volatile__("jmp *%1" ::"a"(type), "d"(header->restart) : "memory");
    __builtin_unreachable();
  }
  // No trampoline: the triple fault.
  for (;;) x86_triple_fault();
}
