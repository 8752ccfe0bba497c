// The ACPI power-management timer: a 24-bit counter at 3.579545 MHz.
#pragma once

#include "nolvo/types.h"

#define ACPI_PM_TIMER_FREQUENCY 3579545u

// The counter's value read through its I/O port; 0 when no port is known.
u32 acpi_pm_read_early(void);
