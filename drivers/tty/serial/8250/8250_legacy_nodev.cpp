// Legacy ports without their platform device (until the platform bus lands).
#include "nolvo/serial_8250.h"
#include "8250.h"

struct device *serial8250_legacy_device;

int serial8250_legacy_setup(void) {
  serial8250_register_ports(&serial8250_reg, nullptr);
  return 0;
}
