// The firmware's reset register: the first reset method of a restart.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/x86/reboot_methods.h"

// Writes the reset value when the fixed table announces a reset register in
// system I/O or memory space; other spaces are left to the next method.
void acpi_reboot(void) {
  if (acpi_disabled) return;
  const struct acpi_table_fadt *f = &acpi_gbl_FADT;
  if (f->header.revision < 2 || !(f->flags & ACPI_FADT_RESET_REGISTER)) return;
  const struct acpi_generic_address *r = &f->reset_register;
  if (!r->address || r->bit_width != 8 || r->bit_offset != 0) return;
  if (r->space_id == ACPI_ADR_SPACE_SYSTEM_IO)
    acpi_os_write_port((unsigned long)r->address, f->reset_value, 8);
  else if (r->space_id == ACPI_ADR_SPACE_SYSTEM_MEMORY)
    acpi_os_write_memory(r->address, f->reset_value, 8);
}
