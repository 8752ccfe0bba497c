// The I2C core's ACPI binding: client interrupts, enumeration of a
// controller's children, the GenericSerialBus region and reconfiguration.
#include "nolvo/kernel.h"
#include "nolvo/i2c.h"

// Smallest form: ACPI clients get no interrupt from _CRS until the ACPI binding is built.
int i2c_acpi_get_irq(struct i2c_client *) { return 0; }
// Smallest form: an adapter's ACPI children are not enumerated until the ACPI binding is built.
void i2c_acpi_register_devices(struct i2c_adapter *) {}
// Smallest form: no GenericSerialBus region handler is installed until the ACPI binding is built.
int i2c_acpi_install_space_handler(struct i2c_adapter *) { return 0; }
void i2c_acpi_remove_space_handler(struct i2c_adapter *) {}
// Smallest form: no reconfiguration notifier until the ACPI binding is built.
int i2c_acpi_notifier_init(void) { return 0; }
