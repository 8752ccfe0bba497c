// Power-off through the S5 sleep state.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_interp.h"
#include "nolvo/spinlock.h"

void acpi_enable_wakeup_devices(u8 sleep_state);

// Wake-capable devices are armed for S5 before the firmware prepares it.
void acpi_power_off_prepare(void) {
  pr_info("ACPI: Preparing to enter system sleep state S%d\n", 5);
  acpi_enable_wakeup_devices(5);
  acpi_enter_sleep_state_prep(5);
  acpi_disable_all_gpes();
  acpi_os_wait_events_complete();
}

void acpi_power_off(void) {
  pr_debug("%s called\n", "acpi_power_off");
  local_irq_disable();
  acpi_enter_sleep_state(5);
}
