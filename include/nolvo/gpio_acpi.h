// GPIO lines described by ACPI firmware: GpioIo and GpioInt resources of
// a device's _CRS, named by "<connection>-gpios" properties or by index.
#pragma once
#include "nolvo/types.h"
#include "nolvo/acpi_interp.h"

struct acpi_device;
struct device;
struct fwnode_handle;
struct gpio_chip;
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

// A driver's own names for the lines of an ACPI device without (those)
// properties: "<name>" answers like a property of `size` groups.
struct acpi_gpio_map_params {
  unsigned int resource_index;
  unsigned int line_index;
  bool active_low;
};
struct acpi_gpio_driver_map {  // arrays end with an entry without name
  const char *name;
  const struct acpi_gpio_map_params *data;
  unsigned int size;
  unsigned int quirks;
};
// 0, or -22 without a device or a map; a second map replaces the first.
int acpi_dev_add_driver_gpios(struct acpi_device *adev, const struct acpi_gpio_driver_map *map);
void acpi_dev_remove_driver_gpios(struct acpi_device *adev);
// The same for a device's ACPI node, removed again when the device goes:
// 0, -12, or -22 (no ACPI node, no map).
int devm_acpi_dev_add_driver_gpios(struct device *dev, const struct acpi_gpio_driver_map *map);
void devm_acpi_dev_remove_driver_gpios(struct device *dev);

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

// A chip whose parent has an ACPI node: its context (attach, detach) and
// the _AEI events' interrupts (requested when the interrupt side is set
// up, at late start-up for chips registered before it; freed at removal).
void acpi_gpio_chip_attach(struct gpio_chip *gc);
void acpi_gpio_chip_detach(struct gpio_chip *gc);
void acpi_gpiochip_request_interrupts(struct gpio_chip *gc);
void acpi_gpiochip_free_interrupts(struct gpio_chip *gc);

// "gpiolib_acpi.ignore_wake" (controller device name '@' pin, comma
// separated) and "gpiolib_acpi.run_edge_events_on_boot" (-1: the machine
// table decides; after start-up 0 or 1).
extern char *acpi_gpio_ignore_wake;
extern int acpi_gpio_run_edge_events_on_boot;
// Whether the list names this pin of the controller (a malformed list
// is reported once and names nothing).
bool acpi_gpio_in_ignore_list(const char *controller, unsigned int pin);
