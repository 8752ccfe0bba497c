// The architecture set-up step of start-up, memory side: the reference page
// directory takes over, the firmware memory map is built and edited by the
// early set-up words, the boot memory allocator is fed, the RAM disk is
// located (and moved into the direct mapping when needed), the kernel page
// tables are built and the memory resources registered.
#include "nolvo/acpi.h"
#include "nolvo/bootparam.h"
#include "nolvo/x86/apic.h"
#include "nolvo/clocksource.h"
#include "nolvo/i8253.h"
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/vt.h"
#include "nolvo/init.h"
#include "nolvo/crash_core.h"
#include "nolvo/dmi.h"
#include "nolvo/memblock.h"
#include "nolvo/x86/realmode.h"
#include "nolvo/setup.h"
#include "nolvo/startup.h"
#include "nolvo/x86/e820.h"
#include "nolvo/x86/mtrr.h"
#include "nolvo/x86/pat.h"
#include "nolvo/x86/quirks.h"
#include "nolvo/io.h"
#include "nolvo/x86/fixmap.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/tlbflush.h"
#include "nolvo/x86/tsc.h"
#include "nolvo/x86/x86_init.h"

// The early-options copy of the command line parsed here; the handlers may
// keep pointers into it.
static __initdata char arch_early_options[BOOT_CMDLINE_SIZE];

// The page-table step of the platform table.
void kernel_page_tables_setup(void) { x86_paging_init(); }

static void __init x86_report_nx(void) {
  bool has_nx = false;
  if (boot_cpu_data.cpuid_level >= 0 && cpuid_eax(0x80000000) >= 0x80000001)
    has_nx = cpuid_edx(0x80000001) & (1u << 20);
  if (!has_nx) printk(KERN_NOTICE "Notice: NX (Execute Disable) protection missing in CPU!\n");
  else printk(KERN_NOTICE "Notice: NX (Execute Disable) protection cannot be enabled: non-PAE kernel!\n");
}

// Pentium Pro processors before stepping 8 corrupt RAM at 0x70000000
// (erratum 50): that range is taken out of use.
static bool __init ppro_with_ram_bug(void) {
  return !strncmp(boot_cpu_data.x86_vendor_id, "GenuineIntel", 12) && boot_cpu_data.x86 == 6 &&
         boot_cpu_data.x86_model == 1 && boot_cpu_data.x86_stepping < 8;
}

// The kernel image, text to the end of the early-allocation area, must be
// RAM in the map; if it is not, it is made so.
static void __init e820_add_kernel_range(void) {
  u64 start = __pa(_text), size = __pa(_end) - start;
  if (e820__covered_by_type(start, start + size, E820_TYPE_RAM)) return;
  pr_warn(".text .data .bss are not marked as E820_TYPE_RAM!\n");
  e820__cut_range(start, size, E820_TYPE_RAM, false);
  e820__append_range(start, size, E820_TYPE_RAM);
}

// Boot memory reservation of [base, base + size) for a range the boot
// loader described: a range reaching past the end of the physical address
// space is reserved up to that end.
static void __init memblock_reserve_outside_range(u64 base, u64 size) {
  if (base > PHYS_ADDR_MAX) return;
  memblock_reserve((phys_addr_t)base, (phys_addr_t)min_t<u64>(size, PHYS_ADDR_MAX - base));
}

// The boot loader's chain of extra data stays where it is.  The lengths
// come from outside: they are added in 64 bits, and of an indirect node
// only its header and record are mapped.
void __init memblock_reserve_setup_data(void) {
  constexpr unsigned long indirect_node_size = sizeof(struct setup_data) + sizeof(struct setup_indirect);
  u64 pa = boot_block.setup_data;
  while (pa) {
    struct setup_data *data = (struct setup_data *)early_memremap(pa, sizeof(*data));
    if (!data) return;
    u64 next = data->next;
    u32 type = data->type, len = data->len;
    early_memunmap(data, sizeof(*data));
    memblock_reserve_outside_range(pa, sizeof(*data) + (u64)len);
    if (type == SETUP_INDIRECT && len >= sizeof(struct setup_indirect)) {
      struct setup_data *full = (struct setup_data *)early_memremap(pa, indirect_node_size);
      if (full) {
        const struct setup_indirect *ind = (const struct setup_indirect *)full->data;
        if (ind->type != SETUP_INDIRECT) memblock_reserve_outside_range(ind->addr, ind->len);
        early_memunmap(full, indirect_node_size);
      }
    }
    pa = next;
  }
}

static u64 ramdisk_image_addr(void) {
  return boot_block.ramdisk_image | ((u64)boot_block.ext_ramdisk_image << 32);
}
static u64 ramdisk_image_size(void) {
  return boot_block.ramdisk_size | ((u64)boot_block.ext_ramdisk_size << 32);
}

static void __init early_reserve_initrd(void) {
  u64 image = ramdisk_image_addr(), size = ramdisk_image_size();
  if (!boot_block.type_of_loader || !image || !size) return;
  u64 end = ALIGN_UP(image + size, 4096ULL);
  if (end > 0xffffffffULL) return;
  memblock_reserve((phys_addr_t)image, (phys_addr_t)(end - image));
}

// Copies physical memory through the boot-time slots, 64 pages at a time.
static bool __init copy_from_early_mem(void *dest, u64 src, unsigned long size) {
  const unsigned long chunk_max = NR_FIX_BTMAPS * 4096UL;
  while (size) {
    unsigned long slop = (unsigned long)(src & 0xfff);
    unsigned long clen = min(size, chunk_max - slop);
    void *p = early_memremap(src, clen);
    if (!p) return false;
    memcpy(dest, p, clen);
    early_memunmap(p, clen);
    dest = (char *)dest + clen;
    src += clen;
    size -= clen;
  }
  return true;
}

// The RAM disk is used in place when the direct mapping covers it; else it
// is copied into low memory.
static void __init reserve_initrd(void) {
  u64 image = ramdisk_image_addr(), size = ramdisk_image_size();
  if (!boot_block.type_of_loader || !image || !size) return;
  u64 end = image + size;
  if (end > 0xffffffffULL) {
    pr_err("initrd beyond 4 GiB ignored\n");
    return;
  }
  initrd_start = 0;
  printk(KERN_INFO "RAMDISK: [mem %#010llx-%#010llx]\n", (unsigned long long)image, (unsigned long long)(end - 1));
  if (x86_direct_map_covers((unsigned long)(image >> 12), (unsigned long)(ALIGN_UP(end, 4096ULL) >> 12))) {
    initrd_start = (unsigned long)image + __PAGE_OFFSET;
    initrd_end = initrd_start + (unsigned long)size;
    return;
  }
  unsigned long area = ALIGN_UP((unsigned long)size, 4096UL);
  phys_addr_t dest = memblock_phys_alloc_range(area, 4096, 0, (phys_addr_t)(max_low_pfn_mapped << 12));
  if (!dest || !copy_from_early_mem(__va(dest), image, (unsigned long)size)) {
    pr_err("initrd does not fit in low memory, disabling it\n");
    if (dest) memblock_free(dest, area);
  } else {
    initrd_start = dest + __PAGE_OFFSET;
    initrd_end = initrd_start + (unsigned long)size;
  }
  memblock_free((phys_addr_t)image, (phys_addr_t)(ALIGN_UP(end, 4096ULL) - image));
}

void __init setup_architecture(char **command_line) {
  // The reference directory takes over the start-up mappings of the kernel
  // half and becomes the loaded one.
  memcpy(swapper_pg_dir + KERNEL_PGD_BOUNDARY, early_page_dir + KERNEL_PGD_BOUNDARY,
         KERNEL_PGD_PTRS * sizeof(pgd_t));
  write_cr3(__pa(swapper_pg_dir));
  __flush_tlb_all();
  x86_initialize_tlb_state();
  early_ioremap_setup();

  e820__build_map();
  e820__apply_setup_data_chain();

  strscpy(arch_early_options, boot_cmdline, sizeof(arch_early_options));
  parse_early_options(arch_early_options);
  x86_report_nx();

  e820__protect_setup_data();
  e820__check_user_map();
  e820_add_kernel_range();
  if (ppro_with_ram_bug()) {
    e820__retype_range(0x70000000ULL, 0x40000ULL, E820_TYPE_RAM, E820_TYPE_RESERVED);
    e820__sanitize_table(e820_table_current);
    printk(KERN_INFO "fixed physical RAM map:\n");
    e820__print_map("bad_ppro");
  }

  max_pfn = e820__last_ram_pfn();
  // The memory types: MTRRs first, then PAT inside their change sequence.
  early_cpu_init();
  mtrr_boot_setup();
  if (mtrr_trim_uncovered_ram(max_pfn)) max_pfn = e820__last_ram_pfn();
  if (!pat_enabled) x86_init_cache_modes();
  x86_find_low_pfn_range();

  // The boot allocator: only what the start-up tables map until the
  // direct mapping exists.
  memblock_set_current_limit((phys_addr_t)(early_mapped_pfn_limit << 12));
  e820__feed_boot_allocator();
  memblock_reserve(0, 4096);
  x86_bios_area_reserve();
  memblock_reserve((phys_addr_t)__pa(_text), (phys_addr_t)(__pa(_end) - __pa(_text)));
  early_reserve_initrd();
  memblock_reserve_setup_data();
  // The real-mode trampoline's page, before anything else takes low memory.
  real_mode_trampoline_reserve();
  // The firmware tables are reserved before anything is allocated.
  acpi_boot_table_init();
  // The SMBIOS table: the machine's identity for the quirk tables.
  dmi_scan_firmware();

  x86_init_mem_mapping();
  reserve_initrd();
  crash_region_reserve();

  if (x86_setup_hooks.page_tables_setup) x86_setup_hooks.page_tables_setup();
  else x86_paging_init();
  setup_cpu_entry_areas();

  // The MADT registers the local APIC, the IO-APICs and the interrupt
  // sources; then the local APIC is mapped.
  early_quirks_run();
  acpi_boot_init();
  if (x86_setup_hooks.smp_config_find) x86_setup_hooks.smp_config_find();
  if (x86_setup_hooks.smp_config_read) x86_setup_hooks.smp_config_read();
  lapic_map_and_detect();
  x86_setup_hooks.ioapic_ids_setup();

  x86_setup_hooks.probe_option_roms();
  e820__reserve_resources();
  crash_region_insert_resource();
  if (x86_setup_hooks.reserve_standard_resources) x86_setup_hooks.reserve_standard_resources();
  e820__choose_pci_gap();

  tsc_early_init();
  register_refined_tick_clock(PIT_TICK_RATE);

  default_backend = &vga_con;  // the text console the VTs start on
  *command_line = boot_cmdline;
}
