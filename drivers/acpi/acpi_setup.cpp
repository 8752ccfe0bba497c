// ACPI start-up steps.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_interp.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/reboot.h"
#include "../../startup/boot_services.h"

// The tables were found and reserved during the platform's set-up; from
// now on mappings of firmware memory are recorded and kept.
void __init acpi_early_setup(void) {
  acpi_permanent_mmap = true;
  if (!acpi_disabled) pr_info("ACPI: Core revision %08x\n", 0x20200925);
}

// Switches the machine into ACPI mode.
void __init acpi_subsystem_enable(void) {
  if (acpi_disabled) return;
  if (acpi_enable()) {
    pr_err("ACPI: Unable to enable ACPI\n");
    acpi_disabled = 1;
  }
}

// The sleep states the firmware describes: S0 always, S5 with its \_S5.
static void __init acpi_sleep_init(void) {
  u8 a, b;
  bool s5 = acpi_get_sleep_type_data(5, &a, &b) == AE_OK;
  pr_info("ACPI: (supports S0%s)\n", s5 ? " S5" : "");
  if (s5) {
    pm_power_off_prepare = acpi_power_off_prepare;
    pm_power_off = acpi_power_off;
  }
}

static int __init acpi_bus_init_irq(void) {
  static const char *const models[] = {"PIC", "IOAPIC", "IOSAPIC", "platform specific model", "GIC"};
  if (acpi_irq_model < 0 || acpi_irq_model > 4) {
    pr_warn("ACPI: Unknown interrupt routing model\n");
    return -ENODEV;
  }
  pr_info("ACPI: Using %s for interrupt routing\n", models[acpi_irq_model]);
  union acpi_object arg;
  arg.integer.type = ACPI_TYPE_INTEGER;
  arg.integer.value = (u64)acpi_irq_model;
  struct acpi_object_list args = {1, &arg};
  acpi_status s = acpi_evaluate_object(nullptr, "\\_PIC", &args, nullptr);
  if (s && s != AE_NOT_FOUND) {
    pr_err("ACPI: Evaluating _PIC: 0x%x\n", s);
    return -ENODEV;
  }
  return 0;
}

// Smallest form: the OS layer, the interpreter, the namespace, the SCI, the sleep states and the interrupt model only; the bus and the namespace scan come with the ACPI bus core.
static int __init acpi_init(void) {
  if (acpi_disabled) {
    pr_info("ACPI: Interpreter disabled.\n");
    return -ENODEV;
  }
  acpi_os_initialize();
  acpi_os_initialize_late();
  if (acpi_load_tables()) {
    pr_err("ACPI: Unable to load the System Description Tables\n");
    return -ENODEV;
  }
  if (acpi_events_initialize()) {
    pr_err("ACPI: Unable to start the ACPI Interpreter\n");
    return -ENODEV;
  }
  pr_info("ACPI: Interpreter enabled\n");
  acpi_sleep_init();
  return acpi_bus_init_irq();
}
subsys_initcall(acpi_init);
