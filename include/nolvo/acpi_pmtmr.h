// The ACPI power-management timer: a 24-bit counter at 3.579545 MHz.
#pragma once

#include "nolvo/types.h"

#define ACPI_PM_TIMER_FREQUENCY 3579545u

// The counter's value read through its I/O port (the verified read); 0
// when no port is known.
u32 acpi_pm_read_early(void);
// The middle of three reads that agree with each other.
u32 acpi_pm_read_verified(void);

// The timer's and the PIT's ports, replaceable for the tests.
struct acpi_pm_port_ops {
  u32 (*inl)(u16 port);
  u8 (*inb)(u16 port);
  void (*outb)(u8 value, u16 port);
  void (*udelay)(unsigned long us);
};
extern const struct acpi_pm_port_ops *acpi_pm_ports;

struct clocksource;
struct pci_dev;
extern struct clocksource clocksource_acpi_pm;
// The start-up checks (monotonicity, rate against PIT channel 2): 0, or
// -22/-19 with the port cleared.
int acpi_pm_verify(void);
void acpi_pm_check_blacklist(struct pci_dev *dev);
void acpi_pm_check_graylist(struct pci_dev *dev);
