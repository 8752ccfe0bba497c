// The ACPI PM timer, in its smallest form until its driver exists.
#include "nolvo/kernel.h"
#include "nolvo/acpi_pmtmr.h"

// Smallest form: no PM timer port is known before the ACPI tables give one.
u32 acpi_pm_read_early(void) { return 0; }
