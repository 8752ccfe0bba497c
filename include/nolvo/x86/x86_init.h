// Platform operation tables: run-time services (`x86_platform`), boot-time
// set-up steps (`x86_setup_hooks`), per-CPU start-up, IO-APIC and MSI hooks.
#pragma once

#include "nolvo/types.h"
#include "nolvo/atomic.h"

struct sec_nsec64;
struct pci_dev;
struct irq_domain;

// Legacy devices the platform has (six words inside x86_platform).
struct x86_legacy_devices {
  int kbd_controller;     // 2 expected present, 1 absent by firmware, 0 absent by platform
  int cmos_clock;         // 1: a CMOS real-time clock exists
  int warm_reset_ok;
  int vga_absent;
  int bios_area_reserve;  // reserve from the EBDA (or 640 KiB) up to 1 MiB
  int pnp_bios_ok;
};

#define X86_LEGACY_I8042_PLATFORM_ABSENT 0
#define X86_LEGACY_I8042_FIRMWARE_ABSENT 1
#define X86_LEGACY_I8042_EXPECTED_PRESENT 2

struct x86_platform_ops {
  unsigned long (*cpu_khz_calibrate)(void);
  unsigned long (*tsc_khz_calibrate)(void);
  void (*wallclock_read)(struct sec_nsec64 *ts);
  int (*wallclock_write)(const struct sec_nsec64 *ts);
  void (*iommu_quiesce)(void);
  bool (*pat_range_untracked)(u64 start, u64 end);
  void (*nmi_setup)(void);
  u8 (*nmi_reason_read)(void);
  void (*sched_clock_save)(void);
  void (*sched_clock_restore)(void);
  void (*apic_post_setup)(void);
  struct x86_legacy_devices legacy_devices;
  void (*legacy_features_hook)(void);
  void (*vcpu_pin)(int cpu);
  void *spare[2];
};
static_assert(sizeof(x86_platform_ops) == 21 * 4);

struct x86_init_ops {
  void (*probe_option_roms)(void);
  void (*reserve_standard_resources)(void);
  const char *(*memory_map_setup)(void);
  void (*ioapic_ids_setup)(void);
  void (*smp_config_find)(void);
  void (*smp_config_read)(void);
  void (*irq_pre_vector_setup)(void);
  void (*irq_setup)(void);
  void (*irq_mode_select)(void);
  void (*irq_mode_setup)(void);
  void (*pci_msi_domain_create)(void);
  void (*oem_setup)(void);
  void (*oem_banner)(void);
  void (*page_tables_setup)(void);
  void (*percpu_clockevent_setup)(void);
  void (*legacy_timer_setup)(void);
  void (*wallclock_setup)(void);
  int (*iommu_setup)(void);
  int (*pci_arch_setup)(void);
  int (*pci_setup)(void);
  void (*pci_irq_setup)(void);
  void (*pci_irq_fixup)(void);
  void (*hypervisor_platform_setup)(void);
  void (*hypervisor_late_setup)(void);
  bool (*x2apic_usable)(void);
  void (*mem_mapping_setup)(void);
  void (*after_bootmem_setup)(void);
  void (*acpi_root_pointer_set)(u64 address);
  u64 (*acpi_root_pointer_get)(void);
  void (*acpi_reduced_hw_setup)(void);
};
static_assert(sizeof(x86_init_ops) == 30 * 4);

struct x86_cpu_init_ops {
  void (*percpu_clockevent_setup)(void);
  void (*early_percpu_clock_setup)(void);
  void (*cpu_id_fixup)(void);
};

struct x86_ioapic_ops {
  unsigned int (*ioapic_read)(unsigned int apic, unsigned int reg);
  void (*boot_irq_mode_restore)(void);
};

struct x86_msi_ops {
  void (*msi_restore)(struct pci_dev *dev);
};

extern struct x86_platform_ops x86_platform;
extern struct x86_init_ops x86_setup_hooks;
extern struct x86_cpu_init_ops x86_cpu_hooks;
extern struct x86_ioapic_ops x86_ioapic_hooks;
extern struct x86_msi_ops x86_msi_hooks;

void x86_setup_noop(void);
void x86_msi_restore_hook(struct pci_dev *dev);
// The PCI-MSI domain on the vector domain (null without a local APIC), and
// the start-up hook that makes it the root buses' domain.
struct irq_domain *pci_msi_domain_setup(void);
void x86_pci_msi_domain_create(void);
// Fills a PCI-MSI allocation request: MSI-X, or MSI with contiguous vectors.
struct irq_domain;
struct device;
struct irq_alloc_request;
struct irq_data;
struct irq_vector_cfg;
int pci_msi_prepare(struct irq_domain *domain, struct device *dev, int nvec, struct irq_alloc_request *arg);
// The chip's affinity change, and the message write for a (destination,
// vector) pair it uses.
int msi_affinity_change(struct irq_data *data, const unsigned long *mask, bool force);
void msi_message_update(struct irq_data *data, const struct irq_vector_cfg *cfg);
// The address and data of a message to cfg's vector and destination.
void msi_message_compose(const struct irq_vector_cfg *cfg, struct msi_msg *msg);
// Chipset fix-ups a few boards need before an emergency restart.
void reboot_fixups_run(void);
// Rewrites every cached message of a function (the default restore hook).
void pci_msi_default_restore(struct pci_dev *dev);
bool pnp_bios_disabled(void);
void nmi_ignore_begin(void);
void nmi_ignore_end(void);
// While non-zero, NMI handlers are not run.
extern atomic_t nmi_ignore_count;

// Early platform quirks, by the boot loader's hardware sub-architecture.
void x86_early_platform_quirks(void);
void x86_early_platform_quirks_for(u32 subarch);
// What the quirks put in slots 1 and 3 outside sub-architectures 3 and 4:
// the video RAM window and the standard I/O ranges; the MP-table IO-APIC
// ID fix-up.
void x86_pc_reserve_resources(void);
void mptable_ioapic_ids_setup(void);
// The FADT's boot-architecture flags applied to the legacy record, and the
// reduced-hardware set-up run when the firmware is reduced-hardware.
struct acpi_table_fadt;
void x86_acpi_fadt_platform_adjust(const struct acpi_table_fadt *fadt);
// The BIOS area reserved up to 1 MiB when the legacy record asks for it.
void x86_bios_area_reserve(void);
// Reduced-hardware ACPI: no legacy timer, no 8259.
void x86_reduced_hw_setup(void);

// The default interrupt set-up steps (slots 6 and 7 of x86_setup_hooks).
void x86_irq_pre_vector_setup(void);
void x86_native_irq_setup(void);
