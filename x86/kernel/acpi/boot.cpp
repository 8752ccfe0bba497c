// ACPI at start-up on x86: the tables found and reserved before the boot
// allocator hands memory out, the FADT's values (PM timer, SCI, century),
// the MADT walk that registers the local APIC, the IO-APICs and the
// interrupt-source overrides, the HPET table, and the "acpi=" words.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/init.h"
#include "nolvo/setup.h"
#include "nolvo/string.h"

int acpi_noirq;
int acpi_strict;
int acpi_pci_disabled;
int acpi_irq_model = ACPI_IRQ_MODEL_PIC;
bool acpi_lapic;
bool acpi_ioapic;
u16 acpi_sci_flags;
u32 acpi_sci_override_gsi = 0xffffffffu;
u64 hpet_base_address;
extern u32 pmtmr_ioport;

// "acpi=off" leaves ACPI out; "noirq" keeps the tables but routes no
// interrupt through them; "strict" refuses tables that bend the rules.
static int __init acpi_cmdline(char *value) {
  if (!value) return -EINVAL;
  if (!strcmp(value, "off")) {
    acpi_disabled = 1;
    acpi_pci_disabled = 1;
    acpi_noirq = 1;
  } else if (!strcmp(value, "noirq")) {
    acpi_noirq = 1;
    acpi_pci_disabled = 1;
  } else if (!strcmp(value, "strict")) {
    acpi_strict = 1;
  } else {
    printk(KERN_WARNING "ACPI: Unknown option \"%s\"\n", value);
  }
  return 0;
}
early_param("acpi", acpi_cmdline);

// The FADT's timer port: the extended block when it is an I/O address.
static void __init acpi_fadt_values(void) {
  struct acpi_table_fadt *fadt = &acpi_gbl_FADT;
  if (fadt->header.length < 116) return;
  u64 port = fadt->pm_timer_block;
  if (fadt->header.length >= ACPI_FADT_OFFSET_XPM_TIMER + sizeof(struct acpi_generic_address) &&
      fadt->xpm_timer_block.address) {
    if (fadt->xpm_timer_block.space_id != ACPI_ADR_SPACE_SYSTEM_IO) return;
    port = fadt->xpm_timer_block.address;
  }
  if (fadt->pm_timer_length != 4 || port > 0xffff) port = 0;
  pmtmr_ioport = (u32)port;
  if (pmtmr_ioport) printk(KERN_INFO "ACPI: PM-Timer IO Port: 0x%x\n", pmtmr_ioport);
}

void __init acpi_boot_table_init(void) {
  if (acpi_disabled) return;
  if (acpi_table_init()) {
    acpi_disabled = 1;
    return;
  }
  acpi_reserve_initial_tables();
  acpi_fadt_values();
}
