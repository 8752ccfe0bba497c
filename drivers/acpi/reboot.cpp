// The reset through the FADT's reset register: system memory, I/O or a
// byte in the configuration space of a function on bus 0.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_utils.h"
#include "nolvo/delay.h"
#include "nolvo/pci.h"

void acpi_reboot(void) {
  if (acpi_disabled) return;
  const struct acpi_generic_address *rr = &acpi_gbl_FADT.reset_register;
  if (acpi_gbl_FADT.header.revision <= 1 || !(acpi_gbl_FADT.flags & ACPI_FADT_RESET_REGISTER)) return;
  u8 value = acpi_gbl_FADT.reset_value;
  switch (rr->space_id) {
    case 2: {  // PCI configuration space: device in bits 32-47, function in 16-31
      struct pci_bus *bus0 = pci_find_bus(0, 0);
      if (!bus0) break;
      unsigned int devfn = PCI_DEVFN((unsigned int)(rr->address >> 32) & 0xffff, (unsigned int)(rr->address >> 16) & 0xffff);
      pci_bus_write_config_byte(bus0, devfn, (int)(rr->address & 0xffff), value);
      break;
    }
    case 0:
      pr_debug("ACPI MEMORY or I/O RESET_REG.\n");
      acpi_os_write_memory(rr->address, value, 8);
      break;
    case 1:
      pr_debug("ACPI MEMORY or I/O RESET_REG.\n");
      acpi_os_write_port((unsigned long)rr->address, value, 8);
      break;
  }
  // The reset may take a moment to act; the caller tries other ways after.
  for (int i = 0; i < 15; i++) __udelay(1000);
}
