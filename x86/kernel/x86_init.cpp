// Platform operation tables and their defaults: the run-time services
// (`x86_platform`), the boot-time set-up steps (`x86_setup_hooks`), the
// per-CPU start-up, IO-APIC and MSI hooks, and the early platform quirks.
#include "nolvo/kernel.h"
#include "nolvo/x86/idle.h"
#include "nolvo/bootparam.h"
#include "nolvo/startup.h"
#include "nolvo/init.h"
#include "nolvo/x86/apic.h"
#include "nolvo/x86/i8259.h"
#include "nolvo/x86/io_apic.h"
#include "nolvo/x86/io.h"
#include "nolvo/x86/tsc.h"
#include "nolvo/x86/x86_init.h"
#include "nolvo/x86/probe_roms.h"
#include "nolvo/x86/pci_x86.h"
#include "nolvo/acpi.h"
#include "nolvo/export.h"
#include "nolvo/memblock.h"
#include "nolvo/x86/pgtable.h"

void x86_setup_noop(void) {}
static void x86_vcpu_pin_noop(int) {}
static void x86_iommu_quiesce_noop(void) {}
static void x86_nmi_setup_noop(void) {}
static int x86_iommu_setup_default(void) { return 0; }
static bool x86_x2apic_unusable(void) { return false; }

// The ISA hole (0xa0000-0xfffff) is never tracked as a memory type.
static bool pat_range_isa_hole(u64 start, u64 end) { return start >= 0xa0000 && end <= 0x100000; }

static u8 nmi_reason_port61(void) { return inb(0x61); }

// ---------------------------------------------------------------------------
// The PC resource reservation and the MP-table steps: this system reads no
// MP table and keeps no list of the PC's video RAM window and standard port
// ranges, so they do nothing.  The AMD C1E idle hook is the idle routines'
// own.

void cmos_wallclock_read(struct sec_nsec64 *ts);
int cmos_wallclock_write(const struct sec_nsec64 *ts);
void standard_io_resources_reserve(void) {}
void video_ram_resource_reserve(void) {}
void mptable_ioapic_ids_setup(void) {}
void mptable_find(void) {}
void mptable_read(void) {}
// Routing through _PRT and the interrupt links (0), or the legacy scan and routers.
int pci_acpi_init(void);
void amd_c1e_idle_hook(void) { x86_amd_c1e_broadcast_setup(); }

// The root pointer the boot loader found, in the boot block.
static void acpi_root_pointer_store(u64 address) { boot_block.acpi_rsdp_addr = address; }
static u64 acpi_root_pointer_load(void) { return boot_block.acpi_rsdp_addr; }

static unsigned int ioapic_register_read(unsigned int n, unsigned int reg) { return ioapic_reg_read((int)n, reg); }

// The operations their owners provide.
const char *e820_memory_map_setup(void);
void kernel_page_tables_setup(void);
void legacy_timer_boot_setup(void);

void x86_pc_reserve_resources(void) {
  video_ram_resource_reserve();
  standard_io_resources_reserve();
}

static void percpu_clockevent_default(void) {
  lapic_timer_register();
  amd_c1e_idle_hook();
}

// ---------------------------------------------------------------------------
// The tables.

struct x86_platform_ops x86_platform = {
    .cpu_khz_calibrate = tsc_calibrate_cpu_khz,
    .tsc_khz_calibrate = tsc_calibrate_tsc_khz,
    .wallclock_read = cmos_wallclock_read,
    .wallclock_write = cmos_wallclock_write,
    .iommu_quiesce = x86_iommu_quiesce_noop,
    .pat_range_untracked = pat_range_isa_hole,
    .nmi_setup = x86_nmi_setup_noop,
    .nmi_reason_read = nmi_reason_port61,
    .sched_clock_save = tsc_sched_clock_save,
    .sched_clock_restore = tsc_sched_clock_restore,
    .apic_post_setup = nullptr,
    .legacy_devices = {X86_LEGACY_I8042_EXPECTED_PRESENT, 1, 1, 0, 0, 1},
    .legacy_features_hook = nullptr,
    .vcpu_pin = x86_vcpu_pin_noop,
    .spare = {nullptr, nullptr},
};
EXPORT_SYMBOL(x86_platform);

__initdata struct x86_init_ops x86_setup_hooks = {
    .probe_option_roms = probe_option_roms,
    .reserve_standard_resources = standard_io_resources_reserve,
    .memory_map_setup = e820_memory_map_setup,
    .ioapic_ids_setup = x86_setup_noop,
    .smp_config_find = mptable_find,
    .smp_config_read = mptable_read,
    .irq_pre_vector_setup = x86_irq_pre_vector_setup,
    .irq_setup = x86_native_irq_setup,
    .irq_mode_select = lapic_irq_mode_select,
    .irq_mode_setup = lapic_irq_mode_setup,
    .pci_msi_domain_create = x86_pci_msi_domain_create,
    .oem_setup = x86_setup_noop,
    .oem_banner = x86_setup_noop,
    .page_tables_setup = kernel_page_tables_setup,
    .percpu_clockevent_setup = lapic_timer_boot_setup,
    .legacy_timer_setup = legacy_timer_boot_setup,
    .wallclock_setup = x86_setup_noop,
    .iommu_setup = x86_iommu_setup_default,
    .pci_arch_setup = nullptr,
    .pci_setup = pci_acpi_init,
    .pci_irq_setup = pirq_setup,
    .pci_irq_fixup = pirq_fixup_irqs,
    .hypervisor_platform_setup = x86_setup_noop,
    .hypervisor_late_setup = x86_setup_noop,
    .x2apic_usable = x86_x2apic_unusable,
    .mem_mapping_setup = x86_setup_noop,
    .after_bootmem_setup = x86_setup_noop,
    .acpi_root_pointer_set = acpi_root_pointer_store,
    .acpi_root_pointer_get = acpi_root_pointer_load,
    .acpi_reduced_hw_setup = x86_reduced_hw_setup,
};

struct x86_cpu_init_ops x86_cpu_hooks = {
    .percpu_clockevent_setup = percpu_clockevent_default,
    .early_percpu_clock_setup = x86_setup_noop,
    .cpu_id_fixup = nullptr,
};

struct x86_ioapic_ops x86_ioapic_hooks = {
    .ioapic_read = ioapic_register_read,
    .boot_irq_mode_restore = ioapic_boot_irq_mode_restore,
};

struct x86_msi_ops x86_msi_hooks = {
    .msi_restore = pci_msi_default_restore,
};

void x86_msi_restore_hook(struct pci_dev *dev) { x86_msi_hooks.msi_restore(dev); }

bool pnp_bios_disabled(void) { return x86_platform.legacy_devices.pnp_bios_ok == 0; }

atomic_t nmi_ignore_count;
void nmi_ignore_begin(void) { atomic_inc(&nmi_ignore_count); }
void nmi_ignore_end(void) { atomic_dec(&nmi_ignore_count); }

// ---------------------------------------------------------------------------
// Start-up adjustments.

#define X86_SUBARCH_PC 0
#define X86_SUBARCH_XEN 2
#define X86_SUBARCH_INTEL_MID 3
#define X86_SUBARCH_CE4100 4

void x86_early_platform_quirks_for(u32 subarch) {
  struct x86_legacy_devices *legacy = &x86_platform.legacy_devices;
  legacy->kbd_controller = X86_LEGACY_I8042_EXPECTED_PRESENT;
  legacy->cmos_clock = 1;
  legacy->warm_reset_ok = 1;
  legacy->bios_area_reserve = 0;
  legacy->pnp_bios_ok = 1;
  switch (subarch) {
  case X86_SUBARCH_PC:
    legacy->bios_area_reserve = 1;
    break;
  case X86_SUBARCH_XEN:
    legacy->pnp_bios_ok = 0;
    legacy->cmos_clock = 0;
    break;
  case X86_SUBARCH_INTEL_MID:
  case X86_SUBARCH_CE4100:
    legacy->pnp_bios_ok = 0;
    legacy->cmos_clock = 0;
    legacy->kbd_controller = X86_LEGACY_I8042_PLATFORM_ABSENT;
    break;
  }
  if (x86_platform.legacy_features_hook) x86_platform.legacy_features_hook();
  if (subarch != X86_SUBARCH_INTEL_MID && subarch != X86_SUBARCH_CE4100) {
    x86_setup_hooks.reserve_standard_resources = x86_pc_reserve_resources;
    x86_setup_hooks.ioapic_ids_setup = mptable_ioapic_ids_setup;
  }
}

void x86_early_platform_quirks(void) { x86_early_platform_quirks_for(boot_block.hardware_subarch); }

// What the FADT's boot-architecture flags say of the legacy devices, and
// the set-up of reduced-hardware firmware.  Flags beyond the table's
// length are not read.
void __init x86_acpi_fadt_platform_adjust(const struct acpi_table_fadt *fadt) {
  struct x86_legacy_devices *legacy = &x86_platform.legacy_devices;
  if (fadt->header.length >= __builtin_offsetof(struct acpi_table_fadt, boot_flags) + sizeof(fadt->boot_flags)) {
    u16 boot = fadt->boot_flags;
    if (!(boot & ACPI_FADT_LEGACY_DEVICES)) legacy->pnp_bios_ok = 0;
    if (fadt->header.revision > 2 && !(boot & ACPI_FADT_8042) &&
        legacy->kbd_controller != X86_LEGACY_I8042_PLATFORM_ABSENT)
      legacy->kbd_controller = X86_LEGACY_I8042_FIRMWARE_ABSENT;
    if (boot & ACPI_FADT_NO_CMOS_RTC) legacy->cmos_clock = 0;
    if (boot & ACPI_FADT_NO_VGA) legacy->vga_absent = 1;
  }
  if (fadt->header.length >= __builtin_offsetof(struct acpi_table_fadt, flags) + sizeof(fadt->flags) &&
      (fadt->flags & ACPI_FADT_HW_REDUCED) && x86_setup_hooks.acpi_reduced_hw_setup)
    x86_setup_hooks.acpi_reduced_hw_setup();
}

// Where the BIOS area starts: the extended BIOS data area when its segment
// points below 640 KiB (and not into the first 128 KiB), else 640 KiB.
static u32 x86_bios_area_start(u32 ebda) { return ebda >= 0x20000 && ebda < 0xa0000 ? ebda : 0xa0000; }

// On a plain PC the BIOS area, up to 1 MiB, is never handed out as memory,
// whatever the firmware's map says of it.
void __init x86_bios_area_reserve(void) {
  if (!x86_platform.legacy_devices.bios_area_reserve) return;
  u32 ebda = (u32)*(volatile u16 *)__va(0x40e) << 4;
  u32 start = x86_bios_area_start(ebda);
  memblock_reserve(start, 0x100000 - start);
}

// Reduced-hardware firmware has no legacy timer and no 8259.
void x86_reduced_hw_setup(void) {
  x86_setup_hooks.legacy_timer_setup = x86_setup_noop;
  x86_setup_hooks.irq_pre_vector_setup = x86_setup_noop;
  legacy_pic = &null_legacy_pic;
}
