// ACPI start-up steps.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/init.h"
#include "../../startup/boot_services.h"

// The tables were found and reserved during the platform's set-up; from
// now on mappings of firmware memory are recorded and kept.
void __init acpi_early_setup(void) { acpi_permanent_mmap = true; }

// Smallest form: nothing; switching to ACPI mode comes with the ACPI interpreter.
void __init acpi_subsystem_enable(void) {}

// Smallest form: the OS layer's set-up only; the interpreter, the bus and the namespace scan come with the ACPI bus core.
static int __init acpi_init(void) {
  if (acpi_disabled) return 0;
  acpi_os_initialize();
  acpi_os_initialize_late();
  return 0;
}
subsys_initcall(acpi_init);
