// The ACPI PM timer as start-up reads it: the 24-bit counter at the I/O
// port the FADT names.
#include "nolvo/kernel.h"
#include "nolvo/acpi_pmtmr.h"
#include "nolvo/x86/io.h"

// The timer's port; 0 until the FADT gives one.
u32 pmtmr_ioport;

u32 acpi_pm_read_early(void) {
  if (!pmtmr_ioport) return 0;
  return inl((u16)pmtmr_ioport) & 0xffffffu;
}
