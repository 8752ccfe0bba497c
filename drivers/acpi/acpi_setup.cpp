// ACPI start-up steps.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_interp.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "../../startup/boot_services.h"

// The tables were found and reserved during the platform's set-up; from
// now on mappings of firmware memory are recorded and kept.
void __init acpi_early_setup(void) {
  acpi_permanent_mmap = true;
  if (!acpi_disabled) pr_info("ACPI: Core revision %08x\n", 0x20200925);
}

// Switches the machine into ACPI mode.
void __init acpi_subsystem_init(void) {
  if (acpi_disabled) return;
  if (acpi_enable()) {
    pr_err("ACPI: Unable to enable ACPI\n");
    acpi_disabled = 1;
  }
}
