// The reset methods of the machine's restart, stepped one at a time so that
// the order can be followed through a recording set of port operations.
#pragma once

#include "nolvo/types.h"

// The hardware operations the methods use.
struct reboot_io {
  void (*outb)(u8 value, u16 port);
  u8 (*inb)(u16 port);
  void (*udelay)(unsigned long usecs);
  void (*acpi_reset)(void);
  void (*board_fixups)(void);
  void (*triple_fault)(void);
  void (*bios_restart)(void);
};
extern const struct reboot_io native_reboot_io;

// The 't' method: an empty interrupt table and a breakpoint reset the
// processor through a triple fault.
void x86_triple_fault(void);

// One walk through the methods: the current and the starting method, the
// second-ACPI-try count, whether 0xcf9 may be used and the warm mode.
struct reboot_walk {
  char method;
  char first;
  int attempt;
  bool cf9_allowed;
  bool warm;
};

// Runs the current method and returns the next one to try.
char reboot_method_step(struct reboot_walk *w, const struct reboot_io *io);

// The next method the restart tries ('a' ACPI, 'k' keyboard, 'b' BIOS,
// 'e' EFI, 'p'/'q' 0xcf9, 't' triple fault).
extern char restart_method;
extern bool restart_is_emergency;
extern const struct dmi_system_id reboot_machine_table[];

// The interrupt routing of every IO-APIC cleared for the restart.
void ioapic_shutdown_for_reboot(void);
// Writes the firmware's reset value to its reset register, when it has one.
void acpi_reboot(void);
