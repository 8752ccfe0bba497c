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

// Smallest form: nothing; switching to ACPI mode comes with the ACPI interpreter.
void __init acpi_subsystem_enable(void) {}

// Smallest form: the OS layer, the interpreter and the namespace only; the bus and the namespace scan come with the ACPI bus core.
static int __init acpi_init(void) {
  if (acpi_disabled) {
    pr_info("ACPI: Interpreter disabled.\n");
    return -ENODEV;
  }
  acpi_os_initialize();
  acpi_os_initialize_late();
  if (acpi_load_tables()) {
    pr_err("ACPI: Unable to load the System Description Tables\n");
    return -ENODEV;
  }
  pr_info("ACPI: Interpreter enabled\n");
  return 0;
}
subsys_initcall(acpi_init);
