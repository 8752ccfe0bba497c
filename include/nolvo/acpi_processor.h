// Processor objects as the ACPI scan finds them: ids, the processor block
// and the CPU device they describe (the processor drivers extend this).
#pragma once

#include "nolvo/acpi.h"
#include "nolvo/acpi_interp.h"

struct device;

struct acpi_processor {
  acpi_handle handle;
  u32 acpi_id;
  int phys_id;
  int id;  // logical CPU, or negative when none
  u32 pblk;
  u32 pblk_length;
  bool bm_control;  // bus-master control through PM2
  u32 throttling_address;
  u8 duty_offset, duty_width;
  struct device *dev;
};

// Chipset problems the idle and throttling code works around.
struct acpi_processor_errata {
  bool piix4_throttle;  // PIIX4 below revision 2: no throttling
  bool piix4_fdma;      // floppy DMA active
  u32 piix4_bmisx;      // bus-master status port
};
extern struct acpi_processor_errata acpi_processor_errata;

// The APIC id of the ACPI id (from _MAT or the MADT), or -1.
int acpi_get_phys_id(acpi_handle handle, int type, u32 acpi_id);
// The logical CPU of the ACPI id, or a negative error.
int acpi_get_cpuid(acpi_handle handle, int type, u32 acpi_id);
void acpi_processor_init(void);
void acpi_early_processor_check(void);
// _PDC on every processor with one (Intel and Centaur processors only).
void acpi_early_processor_set_pdc(void);
u32 acpi_processor_pdc_bits(void);
extern bool acpi_processor_nomwait;
void acpi_early_processor_osc(void);

// A C-state table from _CST: count and up to 7 states in slots 1-7 (slot 0
// is never used), each with its latency.
#define ACPI_PROCESSOR_MAX_POWER 8
struct acpi_processor_power {
  int count;
  struct acpi_processor_cx states[ACPI_PROCESSOR_MAX_POWER];
  u32 latency[ACPI_PROCESSOR_MAX_POWER];
};
int acpi_processor_evaluate_cst(acpi_handle handle, u32 cpu, struct acpi_processor_power *info);
bool acpi_processor_claim_cst_control(void);
