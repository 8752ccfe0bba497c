// The boot reservation of the crash-kernel region that "crashkernel="
// asks for, and the low megabyte a crash kernel needs for its own start-up.
#include "nolvo/kernel.h"
#include "nolvo/crash_core.h"
#include "nolvo/init.h"
#include "nolvo/ioport.h"
#include "nolvo/memblock.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"
#include "nolvo/x86/cmdline.h"
#include "nolvo/x86/pgtable.h"

// The region is aligned to 16 MiB and placed above the first 16 MiB (the
// ISA DMA zone), inside the direct mapping so the loader can write to it.
static constexpr phys_addr_t CRASH_ALIGN = 16ul << 20;

// The word "crashkernel" alone or with a value, not as part of another word.
static bool __init crashkernel_word_given(void) {
  return cmdline_find_bool(boot_cmdline, "crashkernel") > 0 || cmdline_find_value(boot_cmdline, "crashkernel", nullptr, 0) >= 0;
}

void __init crash_region_reserve(void) {
  if (!crashkernel_word_given()) return;
  // The crash kernel starts like a cold boot and needs the first megabyte.
  memblock_reserve(0, 0x100000);
  pr_info("kexec: Reserving the low 1M of memory for crashkernel\n");

  unsigned long long total = memblock_phys_mem_size(), size, base;
  int error = parse_crashkernel(boot_cmdline, total, &size, &base);
  if (error || !size) error = parse_crashkernel_high(boot_cmdline, total, &size, &base);
  if (error || !size) return;
  size = ALIGN_UP(size, 4096ull);
  phys_addr_t limit = (phys_addr_t)(max_low_pfn_mapped << 12);
  phys_addr_t start;
  if (base) {
    // A fixed base is taken only when all of it is free boot memory.
    if (base + size > limit || memblock_find_in_range((phys_addr_t)base, (phys_addr_t)(base + size),
                                                      (phys_addr_t)size, 4096) != (phys_addr_t)base) {
      pr_info("crashkernel reservation failed - memory is in use.\n");
      return;
    }
    start = (phys_addr_t)base;
    memblock_reserve(start, (phys_addr_t)size);
  } else {
    start = memblock_phys_alloc_range((phys_addr_t)size, CRASH_ALIGN, CRASH_ALIGN, limit);
    if (!start) {
      pr_info("crashkernel reservation failed - No suitable area found.\n");
      return;
    }
  }
  pr_info("Reserving %ldMB of memory at %ldMB for crashkernel (System RAM: %ldMB)\n", (long)(size >> 20),
          (long)(start >> 20), (long)(total >> 20));
  crash_region.start = start;
  crash_region.end = start + (phys_addr_t)size - 1;
}

void __init crash_region_insert_resource(void) {
  if (crash_region.end) insert_resource(&iomem_resource, &crash_region);
}
