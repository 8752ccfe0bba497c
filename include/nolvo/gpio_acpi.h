// GPIO lines described by ACPI firmware: GpioIo and GpioInt resources of
// a device's _CRS, named by "<connection>-gpios" properties or by index.
#pragma once
#include "nolvo/types.h"
#include "nolvo/acpi_interp.h"

struct acpi_device;
struct device;
struct fwnode_handle;
struct gpio_line_desc;

// Quirks of a line lookup.
enum : unsigned int {
  ACPI_GPIO_QUIRK_NO_IO_RESTRICTION = 0x01,  // keep the caller's direction
  ACPI_GPIO_QUIRK_ONLY_GPIOIO = 0x02,        // GpioInt resources are not counted
  ACPI_GPIO_QUIRK_ABSOLUTE_NUMBER = 0x04,    // pins are global GPIO numbers
};

// What a lookup found besides the line.
struct acpi_gpio_line_info {
  struct acpi_device *acpi_dev;  // the device whose resource it is
  int flags;                     // request flags the firmware implies
  bool is_interrupt;
  u8 pin_config, polarity, triggering;
  unsigned int quirks;
};

// True, with the resource, when it is a GpioInt connection.
bool acpi_gpio_get_irq_resource(struct acpi_resource *ares, struct acpi_resource_gpio **agpio);
// The interrupt of the device's GpioInt number `index` (counted over the
// GPIO resources, or over the property `name`'s lines): the number, -517
// while its controller is not registered, -2 past the last, or an error.
int acpi_dev_gpio_irq_get_by(struct acpi_device *adev, const char *name, int index);

// The library's lookups (the line is not claimed).
struct gpio_line_desc *acpi_gpio_lookup_by_index(struct acpi_device *adev, const char *propname, int index,
                                                 struct acpi_gpio_line_info *info);
struct gpio_line_desc *acpi_gpio_lookup_for_consumer(struct device *dev, const char *connection, unsigned int index,
                                                     int *request_flags, unsigned long *lookup_flags);
struct gpio_line_desc *acpi_gpio_lookup_by_node(struct fwnode_handle *fwnode, const char *propname, int index,
                                                struct acpi_gpio_line_info *info);
int acpi_gpio_line_count(struct device *dev, const char *connection);
