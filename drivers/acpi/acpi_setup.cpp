// ACPI start-up steps, in their smallest form.
#include "nolvo/kernel.h"
#include "../../startup/boot_services.h"

// Smallest form: nothing; the tables and "ACPI: Core revision %08x" come with the ACPI layer.
void __init acpi_early_setup(void) {}

// Smallest form: nothing; switching to ACPI mode comes with the ACPI layer.
void __init acpi_subsystem_enable(void) {}
