// GPIO lines that ACPI firmware describes: GpioIo and GpioInt resources of
// a device's _CRS, found by index or through "<connection>-gpios"
// properties, the GpioInt interrupts of a device, and the counts.
#include "nolvo/kernel.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gpio_acpi.h"
#include "nolvo/irq.h"
#include "nolvo/printk.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "gpiolib.h"

namespace {

acpi_handle handle_of(const struct device *dev) {
  struct acpi_device *adev = dev ? acpi_companion(dev) : nullptr;
  return adev ? adev->handle : nullptr;
}

int match_acpi_handle(struct gpio_chip *gc, void *data) {
  return gc->parent && handle_of(gc->parent) == (acpi_handle)data;
}

// Direction flags from a GpioIo restriction and pin configuration.
int io_restriction_flags(const struct acpi_resource_gpio *agpio) {
  switch (agpio->io_restriction) {
  case ACPI_IO_RESTRICT_INPUT: return GPIOD_IN;
  case ACPI_IO_RESTRICT_OUTPUT:
    if (agpio->pin_config == ACPI_PIN_CONFIG_PULLUP) return GPIOD_OUT_HIGH;
    if (agpio->pin_config == ACPI_PIN_CONFIG_PULLDOWN) return GPIOD_OUT_LOW;
    return GPIOD_ASIS;
  default: return GPIOD_ASIS;
  }
}

struct lookup {
  struct acpi_device *adev;
  acpi_handle handle;
  int index;           // resource index still to pass
  unsigned int line;   // line within the resource's pin table
  bool active_low;
  unsigned int quirks;
  struct acpi_gpio_line_info *info;
  struct gpio_line_desc *desc;
  bool found;
};

acpi_status lookup_resource(struct acpi_resource *ares, void *data) {
  struct lookup *l = (struct lookup *)data;
  if (ares->type != ACPI_RESOURCE_TYPE_GPIO || l->found) return AE_OK;
  const struct acpi_resource_gpio *agpio = &ares->data.gpio;
  bool gpioint = agpio->connection_type == ACPI_RESOURCE_GPIO_TYPE_INT;
  if (gpioint && (l->quirks & ACPI_GPIO_QUIRK_ONLY_GPIOIO)) return AE_OK;  // skipped, not counted
  if (l->index-- != 0) return AE_OK;
  l->found = true;
  if (l->line >= agpio->pin_table_length) {
    l->desc = (struct gpio_line_desc *)ERR_PTR(-ENOENT);
    return AE_CTRL_TERMINATE;
  }
  u16 pin = acpi_gpio_pin(agpio, l->line);
  if (l->quirks & ACPI_GPIO_QUIRK_ABSOLUTE_NUMBER) {
    struct gpio_line_desc *d = gpio_to_desc(pin);
    l->desc = d ? d : (struct gpio_line_desc *)ERR_PTR(-EPROBE_DEFER);
  } else {
    // The controller's path, relative to the consumer's node when not absolute.
    char path[128];
    u16 n = agpio->resource_source.string_length;
    acpi_handle controller = nullptr;
    if (!agpio->resource_source.string_ptr || n >= sizeof(path)) {
      l->desc = (struct gpio_line_desc *)ERR_PTR(-ENODEV);
      return AE_CTRL_TERMINATE;
    }
    memcpy(path, agpio->resource_source.string_ptr, n);
    path[n] = 0;
    if (acpi_get_handle(l->handle, path, &controller) || !controller) {
      l->desc = (struct gpio_line_desc *)ERR_PTR(-ENODEV);
      return AE_CTRL_TERMINATE;
    }
    struct gpio_chip *gc = gpiochip_find(controller, match_acpi_handle);
    if (!gc)
      l->desc = (struct gpio_line_desc *)ERR_PTR(-EPROBE_DEFER);
    else
      l->desc = gpiochip_get_desc(gc, pin);
  }
  struct acpi_gpio_line_info *info = l->info;
  info->acpi_dev = l->adev;
  info->pin_config = agpio->pin_config;
  info->is_interrupt = gpioint;
  info->quirks = l->quirks;
  if (gpioint) {
    info->flags = GPIOD_IN;
    info->polarity = agpio->polarity;
    info->triggering = agpio->triggering;
  } else {
    info->flags = io_restriction_flags(agpio);
    info->polarity = l->active_low ? ACPI_ACTIVE_LOW : ACPI_ACTIVE_HIGH;
  }
  return AE_CTRL_TERMINATE;
}

// The line of resource `index`, line `line` of the device's _CRS.
struct gpio_line_desc *lookup_in_resources(struct acpi_device *adev, int index, unsigned int line, bool active_low,
                                           unsigned int quirks, struct acpi_gpio_line_info *info) {
  struct lookup l = {};
  l.adev = adev;
  l.handle = adev->handle;
  l.index = index;
  l.line = line;
  l.active_low = active_low;
  l.quirks = quirks;
  l.info = info;
  acpi_status s = acpi_walk_resources(adev->handle, "_CRS", lookup_resource, &l);
  if (s && !l.found) return (struct gpio_line_desc *)ERR_PTR(-ENOENT);
  if (!l.found) return (struct gpio_line_desc *)ERR_PTR(-ENOENT);
  return l.desc;
}

// A "<name>" property's group `index`: (resource index, line index,
// active low) and the device the reference names.
struct gpio_line_desc *lookup_by_property(const struct fwnode_handle *fwnode, const char *propname, int index,
                                          struct acpi_gpio_line_info *info) {
  struct fwnode_ref_result args = {};
  int ret = __acpi_node_get_property_reference(fwnode, propname, (unsigned int)index, 3, &args);
  if (ret) return (struct gpio_line_desc *)ERR_PTR(ret);
  if (!args.fwnode || !is_acpi_device_node(args.fwnode)) return (struct gpio_line_desc *)ERR_PTR(-EINVAL);
  if (args.arg_count != 3) return (struct gpio_line_desc *)ERR_PTR(-EPROTO);
  return lookup_in_resources(to_acpi_device_node(args.fwnode), (int)args.arg_values[0],
                             (unsigned int)args.arg_values[1], args.arg_values[2] != 0, 0, info);
}

bool has_properties(const struct acpi_device *adev) { return adev->data.pointer != nullptr; }

// Merges the firmware's direction into the caller's request flags: -22 on
// a conflict (the callers go on with the result).
int update_request_flags(int *flags, int firmware, unsigned int quirks) {
  if (!(firmware & GPIOD_FLAGS_BIT_DIR_SET)) return 0;
  constexpr int dir_mask = GPIOD_FLAGS_BIT_DIR_SET | GPIOD_FLAGS_BIT_DIR_OUT | GPIOD_FLAGS_BIT_DIR_VAL;
  int ret = 0;
  if (*flags & GPIOD_FLAGS_BIT_DIR_SET) {
    int diff = *flags ^ firmware;
    if ((diff & GPIOD_FLAGS_BIT_DIR_OUT) || ((*flags & GPIOD_FLAGS_BIT_DIR_OUT) && (diff & GPIOD_FLAGS_BIT_DIR_VAL)))
      ret = -EINVAL;
  }
  if (quirks & ACPI_GPIO_QUIRK_NO_IO_RESTRICTION) {
    if (ret) pr_warn("[Firmware Bug]: GPIO not in correct mode, fixing\n");
    return ret;
  }
  *flags = (*flags & ~dir_mask) | (firmware & dir_mask);
  return ret;
}

}  // namespace

bool acpi_gpio_get_irq_resource(struct acpi_resource *ares, struct acpi_resource_gpio **agpio) {
  if (ares->type != ACPI_RESOURCE_TYPE_GPIO) return false;
  if (ares->data.gpio.connection_type != ACPI_RESOURCE_GPIO_TYPE_INT) return false;
  *agpio = &ares->data.gpio;
  return true;
}

struct gpio_line_desc *acpi_gpio_lookup_by_index(struct acpi_device *adev, const char *propname, int index,
                                                 struct acpi_gpio_line_info *info) {
  if (propname) return lookup_by_property(&adev->fwnode, propname, index, info);
  return lookup_in_resources(adev, index, 0, false, 0, info);
}

struct gpio_line_desc *acpi_gpio_lookup_for_consumer(struct device *dev, const char *connection, unsigned int index,
                                                     int *request_flags, unsigned long *lookup_flags) {
  struct acpi_device *adev = acpi_companion(dev);
  if (!adev) return (struct gpio_line_desc *)ERR_PTR(-ENOENT);
  static const char *const suffixes[] = {"gpios", "gpio"};
  struct acpi_gpio_line_info info = {};
  struct gpio_line_desc *desc = (struct gpio_line_desc *)ERR_PTR(-ENOENT);
  for (const char *suffix : suffixes) {
    char propname[32];
    if (connection)
      snprintf(propname, sizeof(propname), "%s-%s", connection, suffix);
    else
      snprintf(propname, sizeof(propname), "%s", suffix);
    desc = acpi_gpio_lookup_by_index(adev, propname, (int)index, &info);
    if (PTR_ERR(desc) == -EPROBE_DEFER) return desc;
    if (!IS_ERR(desc)) break;
  }
  if (IS_ERR(desc)) {
    // Plain resource indices only for a device that names none of its lines.
    if (has_properties(adev) || connection) return (struct gpio_line_desc *)ERR_PTR(-ENOENT);
    desc = acpi_gpio_lookup_by_index(adev, nullptr, (int)index, &info);
    if (IS_ERR(desc)) return desc;
  }
  if (info.is_interrupt && (*request_flags == GPIOD_OUT_LOW || *request_flags == GPIOD_OUT_HIGH))
    return (struct gpio_line_desc *)ERR_PTR(-ENOENT);
  update_request_flags(request_flags, info.flags, info.quirks);
  if (info.pin_config == ACPI_PIN_CONFIG_PULLUP) *lookup_flags |= GPIO_LOOKUP_PULL_UP;
  if (info.pin_config == ACPI_PIN_CONFIG_PULLDOWN) *lookup_flags |= GPIO_LOOKUP_PULL_DOWN;
  if (info.polarity == ACPI_ACTIVE_LOW) *lookup_flags |= GPIO_LOOKUP_ACTIVE_LOW;
  return desc;
}

struct gpio_line_desc *acpi_gpio_lookup_by_node(struct fwnode_handle *fwnode, const char *propname, int index,
                                                struct acpi_gpio_line_info *info) {
  if (is_acpi_device_node(fwnode)) return acpi_gpio_lookup_by_index(to_acpi_device_node(fwnode), propname, index, info);
  if (is_acpi_data_node(fwnode)) {
    if (!propname) return (struct gpio_line_desc *)ERR_PTR(-EINVAL);
    return lookup_by_property(fwnode, propname, index, info);
  }
  return (struct gpio_line_desc *)ERR_PTR(-ENODEV);
}

namespace {

acpi_status count_pins(struct acpi_resource *ares, void *data) {
  if (ares->type == ACPI_RESOURCE_TYPE_GPIO) *(int *)data += ares->data.gpio.pin_table_length;
  return AE_OK;
}

// Lines a property names: a single reference is one; in a package a
// reference takes itself and three arguments, an integer is one line.
int property_count(const struct acpi_device *adev, const char *propname) {
  const union acpi_object *obj;
  if (acpi_dev_get_property(adev, propname, ACPI_TYPE_ANY, &obj)) return -ENOENT;
  if (obj->type == ACPI_TYPE_LOCAL_REFERENCE) return 1;
  if (obj->type != ACPI_TYPE_PACKAGE) return -EPROTO;
  int count = 0;
  for (u32 i = 0; i < obj->package.count;) {
    const union acpi_object *e = &obj->package.elements[i];
    if (e->type == ACPI_TYPE_LOCAL_REFERENCE) {
      i += 4;
    } else if (e->type == ACPI_TYPE_INTEGER) {
      i++;
    } else {
      return -EPROTO;
    }
    count++;
  }
  return count;
}

}  // namespace

int acpi_gpio_line_count(struct device *dev, const char *connection) {
  struct acpi_device *adev = acpi_companion(dev);
  if (!adev) return -ENOENT;
  static const char *const suffixes[] = {"gpios", "gpio"};
  int count = -ENOENT;
  for (const char *suffix : suffixes) {
    char propname[32];
    if (connection)
      snprintf(propname, sizeof(propname), "%s-%s", connection, suffix);
    else
      snprintf(propname, sizeof(propname), "%s", suffix);
    count = property_count(adev, propname);
    if (count == -EPROTO) return count;
    if (count > 0) break;
  }
  if (count <= 0 && !has_properties(adev) && !connection) {
    int pins = 0;
    if (acpi_walk_resources(adev->handle, "_CRS", count_pins, &pins) == AE_OK) count = pins;
  }
  return count <= 0 ? -ENOENT : count;
}

int acpi_dev_gpio_irq_get_by(struct acpi_device *adev, const char *name, int index) {
  if (index < 0) return -ENOENT;
  if (!adev) return -ENODEV;
  int seen = 0;
  for (int i = 0;; i++) {
    struct acpi_gpio_line_info info = {};
    struct gpio_line_desc *desc = acpi_gpio_lookup_by_index(adev, name, i, &info);
    if (IS_ERR(desc) && PTR_ERR(desc) != -EPROBE_DEFER) return (int)PTR_ERR(desc);
    if (!info.is_interrupt) continue;
    if (seen++ != index) continue;
    if (IS_ERR(desc)) return (int)PTR_ERR(desc);
    int irq = gpiod_to_irq(desc);
    if (irq < 0) return irq;
    char label[32];
    snprintf(label, sizeof(label), "GpioInt() %d", index);
    int ret = gpio_apply_lookup_flags(desc, label, 0, info.flags);
    if (ret < 0) return ret;
    unsigned int type;
    if (info.triggering == ACPI_EDGE_SENSITIVE)
      type = info.polarity == ACPI_ACTIVE_BOTH ? IRQ_TYPE_EDGE_BOTH
             : info.polarity == ACPI_ACTIVE_LOW ? IRQ_TYPE_FALLING
                                                 : IRQ_TYPE_RISING;
    else
      type = info.polarity == ACPI_ACTIVE_LOW ? IRQ_TYPE_LOW : IRQ_TYPE_HIGH;
    struct irq_data *d = irq_get_irq_data((unsigned int)irq);
    if (d && type != irqd_get_trigger_type(d)) irq_set_irq_type((unsigned int)irq, type);
    return irq;
  }
}
