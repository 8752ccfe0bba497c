// ACPI non-volatile-storage regions: memory the firmware keeps its state in,
// saved and restored around a suspend.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"

// Smallest form: records nothing; the regions are kept with ACPI sleep support, whose saving is their only use.
int acpi_nvs_register(u64 start, u64 size) { return 0; }
