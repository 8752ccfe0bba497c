// ACPI start-up steps.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_interp.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/dmi.h"
#include "nolvo/x86/i8259.h"
#include "../../startup/boot_services.h"

// The tables were found and reserved during the platform's set-up; from
// now on mappings of firmware memory are recorded and kept.
// These machines' firmware rewrites the DSDT's memory, so the interpreter
// must work from a copy; it always loads definition blocks from one.
static int set_copy_dsdt(const struct dmi_system_id *id) {
  pr_notice("%s detected - force copy of DSDT to local memory\n", id->ident);
  return 0;
}

static const struct dmi_system_id dsdt_dmi_table[] = {
    {set_copy_dsdt, "TOSHIBA Satellite",
     {DMI_MATCH(DMI_SYS_VENDOR, "TOSHIBA"), DMI_MATCH(DMI_PRODUCT_NAME, "Satellite")}, nullptr},
    {},
};

// A failed step leaves ACPI, its PCI handling and its interrupt routing off.
static void __init acpi_early_setup_failed(void) {
  acpi_disabled = 1;
  acpi_pci_disabled = 1;
  acpi_noirq = 1;
}

void __init acpi_early_setup(void) {
  if (acpi_disabled) return;
  pr_info("ACPI: Core revision %08x\n", 0x20200925);
  // Strict mode ("acpi=strict") holds the firmware to the rules.
  if (!acpi_strict) acpi_gbl_enable_interpreter_slack = true;
  acpi_permanent_mmap = true;
  dmi_check_system(dsdt_dmi_table);
  acpi_osi_rev_quirks();
  if (acpi_reallocate_root_table() != AE_OK) {
    pr_err("ACPI: Unable to reallocate ACPI tables\n");
    return acpi_early_setup_failed();
  }
  if (acpi_initialize_subsystem() != AE_OK) {
    pr_err("ACPI: Unable to initialize the ACPI Interpreter\n");
    return acpi_early_setup_failed();
  }
  // The SCI: level-triggered in PIC mode unless "acpi_sci=" said otherwise;
  // through the IO-APIC, the GSI the MADT's override names.
  if (acpi_irq_model == ACPI_IRQ_MODEL_PIC) {
    if (!acpi_sci_flags) acpi_sci_flags = 0xc;  // level trigger, the bus's polarity
    if ((acpi_sci_flags & 0xc) == 0xc) elcr_set_level(acpi_gbl_FADT.sci_interrupt);
  } else if (acpi_sci_override_gsi != 0xffffffffu) {
    acpi_gbl_FADT.sci_interrupt = acpi_sci_override_gsi;
  }
}

// Switches the machine into ACPI mode.
void __init acpi_subsystem_init(void) {
  if (acpi_disabled) return;
  if (acpi_enable()) {
    pr_err("ACPI: Unable to enable ACPI\n");
    acpi_disabled = 1;
  }
}
