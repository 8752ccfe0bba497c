// GPIO lines that ACPI firmware describes: GpioIo and GpioInt resources of
// a device's _CRS, found by index or through "<connection>-gpios"
// properties, the GpioInt interrupts of a device, and the counts.
#include "nolvo/kernel.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_resource.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/gpio_acpi.h"
#include "nolvo/fwnode.h"
#include "nolvo/dmi.h"
#include "nolvo/init.h"
#include "nolvo/moduleparam.h"
#include "nolvo/interrupt.h"
#include "nolvo/mutex.h"
#include "nolvo/slab.h"
#include "nolvo/irq.h"
#include "nolvo/printk.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "gpiolib.h"

namespace {

// A null device and a device without an ACPI companion both give a null handle, so callers test
// one result for both cases.
acpi_handle handle_of(const struct device *dev) {
  struct acpi_device *adev = dev ? acpi_companion(dev) : nullptr;
  return adev ? adev->handle : nullptr;
}

// Callback for gpiochip_find(): `data` is the controller's handle. lookup_resource() rejects a
// null handle before searching, so a chip whose parent has no ACPI node can't match by comparing
// null with null.
int match_acpi_handle(struct gpio_chip *gc, void *data) {
  return gc->parent && handle_of(gc->parent) == (acpi_handle)data;
}

// Direction flags from a GpioIo restriction and pin configuration.
int io_restriction_flags(const struct acpi_resource_gpio *agpio) {
  switch (agpio->io_restriction) {
  case ACPI_IO_RESTRICT_INPUT: return GPIOD_IN;
  case ACPI_IO_RESTRICT_OUTPUT:
    // An output-only line starts at the level its pull already gives it, so claiming it as an
    // output does not flip the signal. Without a pull there is no level to derive, and the line is
    // left as it is.
    if (agpio->pin_config == ACPI_PIN_CONFIG_PULLUP) return GPIOD_OUT_HIGH;
    if (agpio->pin_config == ACPI_PIN_CONFIG_PULLDOWN) return GPIOD_OUT_LOW;
    return GPIOD_ASIS;
  default: return GPIOD_ASIS;
  }
}

// State of one walk over a _CRS. lookup_in_resources() fills the search part; lookup_resource()
// counts `index` down and writes `info`, `desc` and `found`.
struct lookup {
  struct acpi_device *adev;
  acpi_handle handle;
  int index;           // resource index still to pass
  unsigned int line;   // line within the resource's pin table
  bool active_low;
  unsigned int quirks;
  struct acpi_gpio_line_info *info;
  struct gpio_line_desc *desc;
  // Set as soon as the wanted resource is reached, even if its line can't be had; `desc` then
  // holds an error pointer.
  bool found;
};

// Walk callback: AE_OK moves on to the next resource, AE_CTRL_TERMINATE ends the walk with the
// answer in `l->desc`.
acpi_status lookup_resource(struct acpi_resource *ares, void *data) {
  struct lookup *l = (struct lookup *)data;
  if (ares->type != ACPI_RESOURCE_TYPE_GPIO || l->found) return AE_OK;
  const struct acpi_resource_gpio *agpio = &ares->data.gpio;
  bool gpioint = agpio->connection_type == ACPI_RESOURCE_GPIO_TYPE_INT;
  if (gpioint && (l->quirks & ACPI_GPIO_QUIRK_ONLY_GPIOIO)) return AE_OK;  // skipped, not counted
  // The count covers GPIO resources alone, other kinds having returned above. With index 2 the
  // first two see 2 and 1 and are passed, and the third sees 0 and is taken.
  if (l->index-- != 0) return AE_OK;
  l->found = true;
  if (l->line >= agpio->pin_table_length) {
    l->desc = (struct gpio_line_desc *)ERR_PTR(-ENOENT);
    return AE_CTRL_TERMINATE;
  }
  u16 pin = acpi_gpio_pin(agpio, l->line);
  // With this quirk the pin is a global GPIO number and not an offset in the named controller, so
  // the controller's path is not looked at. An unknown number asks for a retry, since its chip may
  // register later.
  if (l->quirks & ACPI_GPIO_QUIRK_ABSOLUTE_NUMBER) {
    struct gpio_line_desc *d = gpio_to_desc(pin);
    l->desc = d ? d : (struct gpio_line_desc *)ERR_PTR(-EPROBE_DEFER);
  } else {
    // The controller's path, relative to the consumer's node when not absolute.
    char path[128];
    u16 n = agpio->resource_source.string_length;
    acpi_handle controller = nullptr;
    // The length must leave room for the terminator added below: 127 characters fit the 128-byte
    // buffer, 128 do not.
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
    // The controller exists in the ACPI namespace at this point, so a missing chip means its
    // driver has not registered it yet. That gives -EPROBE_DEFER, where an unknown path gave
    // -ENODEV.
    struct gpio_chip *gc = gpiochip_find(controller, match_acpi_handle);
    if (!gc)
      l->desc = (struct gpio_line_desc *)ERR_PTR(-EPROBE_DEFER);
    else
      l->desc = gpiochip_get_desc(gc, pin);
  }
  // Reached with an error in `l->desc` too, so after a deferral the caller still learns whether
  // the resource is an interrupt; acpi_dev_gpio_irq_get_by() counts on that. The early returns
  // above leave `info` untouched. `info` must not be null.
  struct acpi_gpio_line_info *info = l->info;
  info->acpi_dev = l->adev;
  info->pin_config = agpio->pin_config;
  info->is_interrupt = gpioint;
  info->quirks = l->quirks;
  if (gpioint) {
    // An interrupt resource carries its own polarity, so the caller's `active_low` has no effect
    // on it; it counts for GpioIo resources below.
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
  // Zeroing leaves `found` false and `desc` null, which is how a walk that never reaches the
  // wanted resource is recognised.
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
  // May be an error pointer set by lookup_resource(); -ENOENT above is for a resource that was
  // never reached.
  return l.desc;
}

// Drivers' maps hang on their device's handle under this key.
void acpi_gpio_driver_map_dh(acpi_handle, void *) {}

const struct acpi_gpio_driver_map *driver_map(const struct acpi_device *adev) {
  void *data = nullptr;
  // A failed acpi_get_data() is the usual case of a device whose driver attached no map, and reads
  // as no map.
  if (!adev->handle || acpi_get_data(adev->handle, acpi_gpio_driver_map_dh, &data)) return nullptr;
  return (const struct acpi_gpio_driver_map *)data;
}

// The map entry answering for `propname`, or null.
const struct acpi_gpio_driver_map *map_entry(const struct acpi_device *adev, const char *propname) {
  const struct acpi_gpio_driver_map *m = driver_map(adev);
  // The map is an array closed by an entry with a null name. A null map skips the loop and gives
  // null as well.
  for (; m && m->name; m++)
    if (!strcmp(m->name, propname)) return m;
  return nullptr;
}

// A "<name>" property's group `index`: (resource index, line index,
// active low) and the device the reference names; for a device without
// the property, its driver's map.
struct gpio_line_desc *lookup_by_property(const struct fwnode_handle *fwnode, const char *propname, int index,
                                          struct acpi_gpio_line_info *info) {
  // A group is a reference followed by three integers. For example (ref, 1, 0, 1) means the second
  // GPIO resource in the _CRS of the device `ref`, the first pin of that resource, active low.
  struct fwnode_ref_result args = {};
  int ret = __acpi_node_get_property_reference(fwnode, propname, (unsigned int)index, 3, &args);
  // The driver's map hangs on a device's handle, so it can stand in for a device node and not for
  // a data node.
  if (ret && is_acpi_device_node(fwnode)) {
    struct acpi_device *adev = to_acpi_device_node(fwnode);
    const union acpi_object *obj;
    const struct acpi_gpio_driver_map *m = nullptr;
    // The map is consulted when the property is absent altogether. A property that exists but
    // could not be parsed leaves `m` null, and its own error is returned below.
    if (acpi_dev_get_property(adev, propname, ACPI_TYPE_ANY, &obj)) m = map_entry(adev, propname);
    // The cast turns a negative index into a huge number, so this one comparison rejects both ends
    // of the range.
    if (m && m->data && (unsigned int)index < m->size) {
      const struct acpi_gpio_map_params *p = &m->data[index];
      // Map indices refer to the consumer's own _CRS, and quirks can come from the map alone; the
      // property path below passes 0.
      return lookup_in_resources(adev, (int)p->resource_index, p->line_index, p->active_low, m->quirks, info);
    }
  }
  if (ret) return (struct gpio_line_desc *)ERR_PTR(ret);
  if (!args.fwnode || !is_acpi_device_node(args.fwnode)) return (struct gpio_line_desc *)ERR_PTR(-EINVAL);
  if (args.arg_count != 3) return (struct gpio_line_desc *)ERR_PTR(-EPROTO);
  // The reference decides whose _CRS is searched, which may be another device than the one holding
  // the property.
  return lookup_in_resources(to_acpi_device_node(args.fwnode), (int)args.arg_values[0],
                             (unsigned int)args.arg_values[1], args.arg_values[2] != 0, 0, info);
}

// Whether the device names its lines (properties or a driver's map).
bool has_properties(const struct acpi_device *adev) { return adev->data.pointer != nullptr || driver_map(adev); }

// Merges the firmware's direction into the caller's request flags: -22 on
// a conflict (the callers go on with the result).
int update_request_flags(int *flags, int firmware, unsigned int quirks) {
  // Without a direction from the firmware (GPIOD_ASIS) the caller's flags stand unchanged.
  if (!(firmware & GPIOD_FLAGS_BIT_DIR_SET)) return 0;
  constexpr int dir_mask = GPIOD_FLAGS_BIT_DIR_SET | GPIOD_FLAGS_BIT_DIR_OUT | GPIOD_FLAGS_BIT_DIR_VAL;
  int ret = 0;
  if (*flags & GPIOD_FLAGS_BIT_DIR_SET) {
    int diff = *flags ^ firmware;
    // The output bit must agree, and the level bit matters when the caller asked for an output.
    // Caller out-low against firmware out-high is a conflict; caller input against firmware input
    // is not.
    if ((diff & GPIOD_FLAGS_BIT_DIR_OUT) || ((*flags & GPIOD_FLAGS_BIT_DIR_OUT) && (diff & GPIOD_FLAGS_BIT_DIR_VAL)))
      ret = -EINVAL;
  }
  // With this quirk the caller's direction wins and the flags stay as they were. Otherwise the
  // firmware's three direction bits replace the caller's, even on a conflict, while the caller's
  // other bits are kept.
  if (quirks & ACPI_GPIO_QUIRK_NO_IO_RESTRICTION) {
    if (ret) pr_warn("[Firmware Bug]: GPIO not in correct mode, fixing\n");
    return ret;
  }
  *flags = (*flags & ~dir_mask) | (firmware & dir_mask);
  return ret;
}

}  // namespace

// On true, `*agpio` points into `ares`, so it can be used no longer than the resource itself; in a
// walk, that is until the callback returns. On false it is not written.
bool acpi_gpio_get_irq_resource(struct acpi_resource *ares, struct acpi_resource_gpio **agpio) {
  if (ares->type != ACPI_RESOURCE_TYPE_GPIO) return false;
  if (ares->data.gpio.connection_type != ACPI_RESOURCE_GPIO_TYPE_INT) return false;
  *agpio = &ares->data.gpio;
  return true;
}
EXPORT_SYMBOL(acpi_gpio_get_irq_resource);

struct gpio_line_desc *acpi_gpio_lookup_by_index(struct acpi_device *adev, const char *propname, int index,
                                                 struct acpi_gpio_line_info *info) {
  if (propname) return lookup_by_property(&adev->fwnode, propname, index, info);
  // A plain index names a whole resource, so its first pin is taken. With `active_low` false a
  // GpioIo line comes out active high, while a GpioInt keeps the polarity in its resource.
  return lookup_in_resources(adev, index, 0, false, 0, info);
}

// Turns a consumer's request into a line in two stages, named properties first and plain resource
// indices second, then folds what the firmware says into the caller's request and lookup flags.
// The flags are written only when a line was found.
struct gpio_line_desc *acpi_gpio_lookup_for_consumer(struct device *dev, const char *connection, unsigned int index,
                                                     int *request_flags, unsigned long *lookup_flags) {
  struct acpi_device *adev = acpi_companion(dev);
  if (!adev) return (struct gpio_line_desc *)ERR_PTR(-ENOENT);
  static const char *const suffixes[] = {"gpios", "gpio"};
  struct acpi_gpio_line_info info = {};
  struct gpio_line_desc *desc = (struct gpio_line_desc *)ERR_PTR(-ENOENT);
  // For connection "reset" the names tried are "reset-gpios" and then "reset-gpio"; without a
  // connection they are "gpios" and "gpio".
  for (const char *suffix : suffixes) {
    char propname[32];
    if (connection)
      snprintf(propname, sizeof(propname), "%s-%s", connection, suffix);
    else
      snprintf(propname, sizeof(propname), "%s", suffix);
    desc = acpi_gpio_lookup_by_index(adev, propname, (int)index, &info);
    // A deferral means the line was described but its controller is not there yet. Going on would
    // end in -ENOENT, and the consumer would not try again.
    if (PTR_ERR(desc) == -EPROBE_DEFER) return desc;
    if (!IS_ERR(desc)) break;
  }
  if (IS_ERR(desc)) {
    // Plain resource indices only for a device that names none of its lines.
    if (has_properties(adev) || connection) return (struct gpio_line_desc *)ERR_PTR(-ENOENT);
    desc = acpi_gpio_lookup_by_index(adev, nullptr, (int)index, &info);
    if (IS_ERR(desc)) return desc;
  }
  // An interrupt line is an input, so a request to drive it counts as no matching line.
  if (info.is_interrupt && (*request_flags == GPIOD_OUT_LOW || *request_flags == GPIOD_OUT_HIGH))
    return (struct gpio_line_desc *)ERR_PTR(-ENOENT);
  // The conflict result is dropped on purpose: the flags already hold the direction to use.
  update_request_flags(request_flags, info.flags, info.quirks);
  if (info.pin_config == ACPI_PIN_CONFIG_PULLUP) *lookup_flags |= GPIO_LOOKUP_PULL_UP;
  if (info.pin_config == ACPI_PIN_CONFIG_PULLDOWN) *lookup_flags |= GPIO_LOOKUP_PULL_DOWN;
  if (info.polarity == ACPI_ACTIVE_LOW) *lookup_flags |= GPIO_LOOKUP_ACTIVE_LOW;
  return desc;
}

// Device nodes can be searched by property or by plain index. A data node is searched through its
// properties alone, hence the error for a null name.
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

// Adds up pins, not resources: one resource with 1 pin and another with 3 give 4. AE_OK keeps the
// walk going to the end.
acpi_status count_pins(struct acpi_resource *ares, void *data) {
  if (ares->type == ACPI_RESOURCE_TYPE_GPIO) *(int *)data += ares->data.gpio.pin_table_length;
  return AE_OK;
}

// Lines a property names: a single reference is one; in a package a
// reference takes itself and three arguments, an integer is one line, any
// other element makes the package malformed (-71).  A missing property
// counts the driver map's entry; a property of another kind or a missing
// one without an entry leaves `count` as it was.
int property_count(const struct acpi_device *adev, const char *propname, int count) {
  const union acpi_object *obj;
  // `count` is the caller's result so far. Handing it back when nothing is found lets the second
  // suffix keep the first one's outcome.
  if (acpi_dev_get_property(adev, propname, ACPI_TYPE_ANY, &obj)) {
    const struct acpi_gpio_driver_map *m = map_entry(adev, propname);
    return m ? (int)m->size : count;
  }
  if (obj->type == ACPI_TYPE_LOCAL_REFERENCE) return 1;
  if (obj->type != ACPI_TYPE_PACKAGE) return count;
  int lines = 0;
  // For example (ref, 0, 0, 1, ref, 1, 0, 0) moves `i` from 0 to 4 to 8 and gives 2 lines. In
  // (ref, 0, 0, 1, 0) the lone integer holds a place for a line, which also gives 2.
  for (u32 i = 0; i < obj->package.count;) {
    const union acpi_object *e = &obj->package.elements[i];
    if (e->type == ACPI_TYPE_LOCAL_REFERENCE) {
      i += 4;
    } else if (e->type == ACPI_TYPE_INTEGER) {
      i++;
    } else {
      return -EPROTO;
    }
    lines++;
  }
  return lines;
}

}  // namespace

int acpi_dev_add_driver_gpios(struct acpi_device *adev, const struct acpi_gpio_driver_map *map) {
  if (!adev || !map || !adev->handle) return -EINVAL;
  // An earlier map under this key is dropped first, so adding again replaces it. Having nothing to
  // detach is normal and the result is not looked at.
  acpi_detach_data(adev->handle, acpi_gpio_driver_map_dh);
  // The pointer itself is attached and driver_map() hands it back, so the map must stay valid
  // until it is removed or replaced.
  if (acpi_attach_data(adev->handle, acpi_gpio_driver_map_dh, const_cast<struct acpi_gpio_driver_map *>(map)))
    return -EINVAL;
  return 0;
}
EXPORT_SYMBOL(acpi_dev_add_driver_gpios);

void acpi_dev_remove_driver_gpios(struct acpi_device *adev) {
  if (adev && adev->handle) acpi_detach_data(adev->handle, acpi_gpio_driver_map_dh);
}
EXPORT_SYMBOL(acpi_dev_remove_driver_gpios);

namespace {
// Run by the device-managed resource code. The entry has no data of its own, since the device is
// enough to find the map.
void devm_driver_gpios_release(struct device *dev, void *) { acpi_dev_remove_driver_gpios(acpi_companion(dev)); }
}  // namespace

int devm_acpi_dev_add_driver_gpios(struct device *dev, const struct acpi_gpio_driver_map *map) {
  struct acpi_device *adev = acpi_companion(dev);
  if (!adev || !map) return -EINVAL;
  // Allocated before the map is attached, so nothing that can fail is left afterwards and a
  // failure needs no detaching.
  void *res = devres_alloc(devm_driver_gpios_release, 0, GFP_KERNEL);
  if (!res) return -ENOMEM;
  int ret = acpi_dev_add_driver_gpios(adev, map);
  if (ret) {
    devres_free(res);
    return ret;
  }
  devres_add(dev, res);
  return 0;
}
EXPORT_SYMBOL(devm_acpi_dev_add_driver_gpios);

void devm_acpi_dev_remove_driver_gpios(struct device *dev) {
  // Finds the entry by its release function and runs it, which detaches the map. The warning fires
  // when no such entry exists, as when this is called without the matching add.
  WARN_ON(devres_release(dev, devm_driver_gpios_release, nullptr, nullptr));
}
EXPORT_SYMBOL(devm_acpi_dev_remove_driver_gpios);

// Counts the lines behind a connection, by property or driver map first. Summing the pins in _CRS
// is left to a device that names no lines and a caller that gave no connection.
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
    // An error from the first suffix survives if the second finds nothing: a malformed "gpios"
    // package with no "gpio" property still reports -EPROTO.
    count = property_count(adev, propname, count);
    if (count > 0) break;
  }
  if (count <= 0 && !has_properties(adev) && !connection) {
    int pins = 0;
    if (acpi_walk_resources(adev->handle, "_CRS", count_pins, &pins) == AE_OK && pins > 0) count = pins;
  }
  // An empty package or an empty map entry counts 0, which is reported as -ENOENT so that callers
  // see either a positive count or an error.
  return count == 0 ? -ENOENT : count;
}

// Finds the interrupt numbered `index` by looking at the lines one after another, then sets its
// line up as an input and returns the interrupt number. The loop ends at the first lookup error
// that is not a deferral, such as -ENOENT past the last resource.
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
    // Deferrals of earlier interrupts were passed over, because their position is known without
    // their chip; one on the wanted interrupt is returned.
    if (IS_ERR(desc)) return (int)PTR_ERR(desc);
    int irq = gpiod_to_irq(desc);
    if (irq < 0) return irq;
    char label[32];
    snprintf(label, sizeof(label), "GpioInt() %d", index);
    int ret = gpio_apply_lookup_flags(desc, label, 0, info.flags);
    if (ret < 0) return ret;
    // The firmware's trigger, unless it names none or the interrupt is
    // already in use with its own.
    unsigned int type = acpi_dev_get_irq_type(info.triggering, info.polarity);
    struct irq_data *d = irq_get_irq_data((unsigned int)irq);
    if (d && type != IRQ_TYPE_NONE && irq_can_request((unsigned int)irq, type) && type != irqd_get_trigger_type(d))
      irq_set_irq_type((unsigned int)irq, type);
    return irq;
  }
}
EXPORT_SYMBOL(acpi_dev_gpio_irq_get_by);

// ---- the chip's context and its ACPI events ---------------------------------------------------

#undef MODULE_PARAM_PREFIX
// Gives the parameters below their command-line names, such as gpiolib_acpi.ignore_wake, so it has
// to stand before the module_param_named() lines.
#define MODULE_PARAM_PREFIX "gpiolib_acpi."

// A comma-separated list of controller@pin entries; null means unset, and acpi_gpio_setup_params()
// may then fill in the machine's default.
char *acpi_gpio_ignore_wake;
// Negative means not chosen; acpi_gpio_setup_params() turns it into 0 or 1 at boot. A value from
// the command line is kept.
int acpi_gpio_run_edge_events_on_boot = -1;
module_param_named(ignore_wake, acpi_gpio_ignore_wake, charp, 0444);
module_param_named(run_edge_events_on_boot, acpi_gpio_run_edge_events_on_boot, int, 0444);

bool acpi_gpio_in_ignore_list(const char *controller, unsigned int pin) {
  // The list is parsed again on each call, so this limits the complaint about a malformed list to
  // one message.
  static bool reported;
  const char *p = acpi_gpio_ignore_wake;
  if (!p || !controller) return false;
  size_t clen = strlen(controller);
  while (*p) {
    const char *at = strchr(p, '@');
    if (!at) goto err;
    {
      // Both length and bytes are compared, so a controller name that is merely a prefix of the
      // entry's does not match.
      bool same = (size_t)(at - p) == clen && !strncmp(p, controller, clen);
      const char *q = at + 1;
      if (*q < '0' || *q > '9') goto err;
      unsigned long v = 0;
      while (*q >= '0' && *q <= '9') v = v * 10 + (unsigned long)(*q++ - '0');
      if (*q != ',' && *q) goto err;
      // With "INT33FF:01@0,INT0002:00@2", controller INT0002:00 and pin 2, the first entry fails
      // on the name and the second matches. A match returns at once, so a malformed entry further
      // on goes unnoticed.
      if (same && v == pin) return true;
      p = *q ? q + 1 : q;
    }
  }
  return false;
err:
  if (!reported) {
    pr_err("Error invalid value for gpiolib_acpi.ignore_wake: %s\n", acpi_gpio_ignore_wake);
    reported = true;
  }
  return false;
}

namespace {

// Machines whose firmware needs other defaults (first match wins).
struct acpi_gpiolib_dmi_quirk {
  bool no_edge_events_on_boot;
  const char *ignore_wake;
};
const struct acpi_gpiolib_dmi_quirk no_edge_events = {true, nullptr};
const struct acpi_gpiolib_dmi_quirk dell_venue = {false, "INT33FC:02@12"};
const struct acpi_gpiolib_dmi_quirk hp_x2 = {false, "INT33FF:01@0,INT0002:00@2"};
const struct acpi_gpiolib_dmi_quirk hp_pavilion_815d = {false, "INT33FC:02@28"};
const struct acpi_gpiolib_dmi_quirk hp_pavilion_813e = {false, "INT33FF:01@0"};
// All strings of an entry must match. The empty last entry ends the table, and driver_data carries
// the settings that acpi_gpio_setup_params() casts back.
const struct dmi_system_id gpiolib_acpi_quirks[] = {
    {nullptr, nullptr, {DMI_MATCH(DMI_SYS_VENDOR, "MINIX"), DMI_MATCH(DMI_PRODUCT_NAME, "Z83-4")},
     (void *)&no_edge_events},
    {nullptr, nullptr, {DMI_MATCH(DMI_SYS_VENDOR, "Wortmann_AG"), DMI_MATCH(DMI_PRODUCT_NAME, "TERRA_PAD_1061")},
     (void *)&no_edge_events},
    {nullptr, nullptr, {DMI_MATCH(DMI_SYS_VENDOR, "Dell Inc."), DMI_MATCH(DMI_PRODUCT_NAME, "Venue 10 Pro 5055")},
     (void *)&dell_venue},
    {nullptr, nullptr, {DMI_MATCH(DMI_SYS_VENDOR, "HP"), DMI_MATCH(DMI_PRODUCT_NAME, "HP x2 Detachable 10-p0XX")},
     (void *)&hp_x2},
    {nullptr, nullptr,
     {DMI_MATCH(DMI_SYS_VENDOR, "Hewlett-Packard"), DMI_MATCH(DMI_PRODUCT_NAME, "HP Pavilion x2 Detachable"),
      DMI_MATCH(DMI_BOARD_NAME, "815D")},
     (void *)&hp_pavilion_815d},
    {nullptr, nullptr,
     {DMI_MATCH(DMI_SYS_VENDOR, "HP"), DMI_MATCH(DMI_PRODUCT_NAME, "HP Pavilion x2 Detachable"),
      DMI_MATCH(DMI_BOARD_NAME, "813E")},
     (void *)&hp_pavilion_813e},
    {},
};

int acpi_gpio_setup_params(void) {
  const struct dmi_system_id *id = dmi_first_match(gpiolib_acpi_quirks);
  const struct acpi_gpiolib_dmi_quirk *quirk = id ? (const struct acpi_gpiolib_dmi_quirk *)id->driver_data : nullptr;
  if (acpi_gpio_run_edge_events_on_boot < 0)
    acpi_gpio_run_edge_events_on_boot = quirk && quirk->no_edge_events_on_boot ? 0 : 1;
  if (!acpi_gpio_ignore_wake && quirk && quirk->ignore_wake) acpi_gpio_ignore_wake = (char *)quirk->ignore_wake;
  return 0;
}
// Has to run before chips register their events: add_event() reads the wake list, and
// request_event_irqs() tests the boot setting for being above 0, which the unset -1 is not.
postcore_initcall(acpi_gpio_setup_params);

// One pin interrupt from a chip's _AEI. add_event() creates it with the line claimed and locked,
// request_event_irqs() requests the interrupt, and acpi_gpiochip_free_interrupts() undoes both.
struct acpi_gpio_event_rec {
  struct list_head node;
  acpi_handle handle;  // the method to run
  bool evt;            // _EVT with the pin as argument, else _Exx/_Lxx without
  unsigned int pin;
  unsigned int irq;
  unsigned long trigger_flags;
  bool is_wake;
  // True once the interrupt has been requested. Teardown must skip free_irq() for events whose
  // request failed or was still waiting.
  bool irq_active;
  struct gpio_line_desc *desc;
};

// A line the operation region claimed for a pin.
struct acpi_gpio_region_conn {
  struct list_head node;
  unsigned int pin;
  struct gpio_line_desc *desc;
};

// Everything kept per chip for ACPI, attached to the controller's handle and found again through
// chip_ctx().
struct acpi_gpio_chip_ctx {
  struct acpi_connection_info region_conn;  // first: the interpreter fills it per access
  // Lines claimed by region accesses, guarded by `conn_lock` and held until the chip is detached.
  struct list_head connections;
  struct mutex conn_lock;
  struct gpio_chip *chip;
  struct list_head events;
  // Linked to itself when the chip is not waiting for late start-up;
  // acpi_gpiochip_free_interrupts() tests for that with list_empty().
  struct list_head deferred_link;
};

// Covers the waiting list and the done flag together, so a chip registering around late start-up
// is either on the list when it is worked off or sees the flag set.
DEFINE_MUTEX(acpi_gpio_deferred_lock);
LIST_HEAD(acpi_gpio_deferred_list);
bool acpi_gpio_deferred_done;

// Its address is the key for the chip's context. Being a different function from the driver-map
// key, it lets one handle carry both.
void acpi_gpio_chip_dh(acpi_handle, void *) {}

acpi_handle chip_handle(struct gpio_chip *gc) { return gc->parent ? handle_of(gc->parent) : nullptr; }

struct acpi_gpio_chip_ctx *chip_ctx(struct gpio_chip *gc) {
  acpi_handle h = chip_handle(gc);
  void *data = nullptr;
  if (!h || acpi_get_data(h, acpi_gpio_chip_dh, &data)) return nullptr;
  return (struct acpi_gpio_chip_ctx *)data;
}

// Runs in the interrupt's thread, where evaluating a method may sleep, and is also called directly
// by request_event_irqs() for edges at boot. The method's result is not used.
irqreturn_t acpi_gpio_event_thread(int, void *data) {
  struct acpi_gpio_event_rec *ev = (struct acpi_gpio_event_rec *)data;
  if (ev->evt) {
    union acpi_object arg;
    // _EVT serves many pins and needs to be told which one fired; an _Exx or _Lxx method already
    // has the pin in its name.
    arg.type = ACPI_TYPE_INTEGER;
    arg.integer.value = ev->pin;
    struct acpi_object_list args = {1, &arg};
    acpi_evaluate_object(ev->handle, nullptr, &args, nullptr);
  } else {
    acpi_evaluate_object(ev->handle, nullptr, nullptr, nullptr);
  }
  return IRQ_CLAIMED;
}

void request_event_irqs(struct acpi_gpio_chip_ctx *ctx) {
  struct acpi_gpio_event_rec *ev;
  list_for_each_entry(ev, &ctx->events, node) {
    // With no primary handler the work is left to the thread, and the one-shot flag keeps the
    // interrupt masked until the thread is done. Otherwise a level interrupt would fire again
    // before the method could clear its cause.
    int ret = request_threaded_irq(ev->irq, nullptr, acpi_gpio_event_thread, ev->trigger_flags | IRQ_REQ_ONESHOT,
                                   "ACPI:Event", ev);
    if (ret) {
      dev_err(ctx->chip->parent, "Failed to setup interrupt handler for %d\n", (int)ev->irq);
      // The record stays on the list with `irq_active` false, so its line is still released at
      // teardown and the other events go on.
      continue;
    }
    if (ev->is_wake) enable_irq_wake(ev->irq);
    ev->irq_active = true;
    // An edge whose line already sits at the level it leads to runs once now.
    if (acpi_gpio_run_edge_events_on_boot > 0 && (ev->trigger_flags & IRQ_TYPE_EDGE_BOTH)) {
      int value = gpiod_get_raw_value_cansleep(ev->desc);
      // A rising edge runs for value 1 and a falling edge for 0; an event on both edges runs for
      // either. A negative value, meaning the read failed, runs nothing.
      if (((ev->trigger_flags & IRQ_TYPE_RISING) && value == 1) || ((ev->trigger_flags & IRQ_TYPE_FALLING) && value == 0))
        acpi_gpio_event_thread((int)ev->irq, ev);
    }
  }
}

struct aei_walk {
  struct acpi_gpio_chip_ctx *ctx;
  acpi_handle parent;
};

// Walk callback for _AEI that prepares one event without requesting its interrupt. Each way out
// returns AE_OK, so an event that can't be set up does not stop the ones after it.
acpi_status add_event(struct acpi_resource *ares, void *data) {
  struct aei_walk *w = (struct aei_walk *)data;
  struct acpi_resource_gpio *agpio;
  if (!acpi_gpio_get_irq_resource(ares, &agpio) || !agpio->pin_table_length) return AE_OK;
  struct gpio_chip *gc = w->ctx->chip;
  unsigned int pin = acpi_gpio_pin(agpio, 0);
  acpi_handle method = nullptr;
  bool evt = false;
  // The name has room for two hex digits, so pins above 255 can be served by _EVT alone. Edge pin
  // 18 looks for _E12, level pin 10 for _L0A.
  if (pin <= 255) {
    char name[5];
    snprintf(name, sizeof(name), "_%c%02X", agpio->triggering == ACPI_EDGE_SENSITIVE ? 'E' : 'L', pin);
    acpi_get_handle(w->parent, name, &method);
  }
  if (!method && acpi_get_handle(w->parent, "_EVT", &method) == AE_OK && method) evt = true;
  if (!method) return AE_OK;
  struct gpio_line_desc *desc = gpiochip_request_own_desc(gc, pin, "ACPI:Event", 0, GPIOD_IN);
  if (IS_ERR(desc)) {
    dev_err(gc->parent, "Failed to request GPIO for pin 0x%04X, err %ld\n", pin, PTR_ERR(desc));
    return AE_OK;
  }
  // Marks the line as used for an interrupt, so that it can't be turned into an output while the
  // event relies on it.
  int ret = gpiochip_lock_as_irq(gc, pin);
  if (ret) {
    dev_err(gc->parent, "Failed to lock GPIO pin 0x%04X as interrupt, err %d\n", pin, ret);
    gpiochip_free_own_desc(desc);
    return AE_OK;
  }
  int irq = gpiod_to_irq(desc);
  // A null `ev` stands for a failed translation as well as a failed allocation, so both share the
  // cleanup below, which undoes the lock and then the claim.
  struct acpi_gpio_event_rec *ev = irq < 0 ? nullptr : (struct acpi_gpio_event_rec *)kzalloc(sizeof(*ev), GFP_KERNEL);
  if (!ev) {
    if (irq < 0) dev_err(gc->parent, "Failed to translate GPIO pin 0x%04X to IRQ, err %d\n", pin, irq);
    gpiochip_unlock_as_irq(gc, pin);
    gpiochip_free_own_desc(desc);
    return AE_OK;
  }
  unsigned long flags = 0;
  // For a level the polarity picks high or low. For an edge, active high means rising, active low
  // means falling, and any other polarity means both.
  if (agpio->triggering == ACPI_LEVEL_SENSITIVE)
    flags = agpio->polarity == ACPI_ACTIVE_HIGH ? IRQ_TYPE_HIGH : IRQ_TYPE_LOW;
  else if (agpio->polarity == ACPI_ACTIVE_HIGH)
    flags = IRQ_TYPE_RISING;
  else if (agpio->polarity == ACPI_ACTIVE_LOW)
    flags = IRQ_TYPE_FALLING;
  else
    flags = IRQ_TYPE_EDGE_BOTH;
  ev->handle = method;
  ev->evt = evt;
  ev->pin = pin;
  ev->irq = (unsigned int)irq;
  ev->trigger_flags = flags;
  // The ignore list names controllers by the ACPI device's name. Without a companion this is null,
  // which matches no entry.
  const char *controller = acpi_companion(gc->parent) ? dev_name(&acpi_companion(gc->parent)->dev) : nullptr;
  ev->is_wake = agpio->wake_capable;
  if (ev->is_wake && acpi_gpio_in_ignore_list(controller, pin)) {
    dev_info(gc->parent, "Ignoring wakeup on pin %u\n", pin);
    ev->is_wake = false;
  }
  ev->desc = desc;
  // Kept in the order of _AEI; teardown walks the list backwards.
  list_add_tail(&ev->node, &w->ctx->events);
  return AE_OK;
}

// Copies the first resource out because the walk's own one is not to be used after the walk, then
// stops.
acpi_status first_resource(struct acpi_resource *ares, void *data) {
  *(struct acpi_resource *)data = *ares;
  return AE_CTRL_TERMINATE;
}

// The line a region access uses for a pin: a connection made before, an
// event's line for a read of a shared resource, or a new own line.
acpi_status region_line(struct acpi_gpio_chip_ctx *ctx, const struct acpi_resource_gpio *agpio, unsigned int pin,
                        u32 function, struct gpio_line_desc **out) {
  struct acpi_gpio_region_conn *conn;
  // The caller holds `conn_lock`; without it two accesses could both miss the pin here and each
  // try to claim it.
  list_for_each_entry(conn, &ctx->connections, node) {
    if (conn->pin == pin) {
      *out = conn->desc;
      return AE_OK;
    }
  }
  // The event already owns the pin, so a second claim would fail. Reading through the event's line
  // disturbs nothing; a write still goes on to make its own claim.
  if (function == ACPI_READ && agpio->shareable) {
    struct acpi_gpio_event_rec *ev;
    list_for_each_entry(ev, &ctx->events, node) {
      if (ev->pin == pin) {
        *out = ev->desc;
        return AE_OK;
      }
    }
  }
  struct gpio_line_desc *desc =
      gpiochip_request_own_desc(ctx->chip, pin, "ACPI:OpRegion", 0, io_restriction_flags(agpio));
  if (IS_ERR(desc)) return AE_ERROR;
  conn = (struct acpi_gpio_region_conn *)kzalloc(sizeof(*conn), GFP_KERNEL);
  if (!conn) {
    gpiochip_free_own_desc(desc);
    return AE_NO_MEMORY;
  }
  conn->pin = pin;
  conn->desc = desc;
  // The claim outlasts this access, so later ones find it above; acpi_gpio_chip_detach() releases
  // it.
  list_add_tail(&conn->node, &ctx->connections);
  *out = desc;
  return AE_OK;
}

// The GeneralPurposeIo space: `address` is the first pin-table index of
// the connection, `bits` the count; bit i of the value is index i.
acpi_status acpi_gpio_region_access(u32 function, u64 address, u32 bits, u64 *value, void *handler_context, void *) {
  struct acpi_gpio_chip_ctx *ctx = (struct acpi_gpio_chip_ctx *)handler_context;
  struct acpi_resource ares = {};
  acpi_status s = AE_BAD_PARAMETER;
  if (ctx->region_conn.connection)
    s = acpi_walk_resource_buffer(ctx->region_conn.connection, ctx->region_conn.length, first_resource, &ares);
  // first_resource() stops the walk this way after its copy, so here it means success.
  if (s == AE_CTRL_TERMINATE) s = AE_OK;
  if (s) return s;
  const struct acpi_resource_gpio *agpio = &ares.data.gpio;
  if (WARN(ares.type != ACPI_RESOURCE_TYPE_GPIO ||
               (function == ACPI_WRITE && agpio->io_restriction == ACPI_IO_RESTRICT_INPUT),
           "ACPI GPIO region: not a GPIO connection, or a write to an input-only one\n"))
    return AE_BAD_PARAMETER;
  // The range is cut at the end of the pin table: address 2 with 4 bits and a table of 5 pins
  // visits indices 2, 3 and 4. The limit of 64 in the loop keeps the shifts within the 64-bit
  // value.
  u64 end = address + bits < agpio->pin_table_length ? address + bits : agpio->pin_table_length;
  for (u64 i = address; i < end && i < 64; i++) {
    unsigned int pin = acpi_gpio_pin(agpio, (unsigned int)i);
    struct gpio_line_desc *desc = nullptr;
    mutex_lock(&ctx->conn_lock);
    s = region_line(ctx, agpio, pin, function, &desc);
    mutex_unlock(&ctx->conn_lock);
    // Pins handled in earlier rounds keep what was written to them; the access is not rolled back.
    if (s) return s;
    if (function == ACPI_WRITE)
      gpiod_set_raw_value_cansleep(desc, (int)((*value >> i) & 1));
    else
      *value |= (u64)(gpiod_get_raw_value_cansleep(desc) > 0) << i;
  }
  return AE_OK;
}

// The parent's "gpio-hog" children: "gpios" (pin, flags; flags non-zero:
// active low), the first of "input", "output-low", "output-high", and
// "line-name".  A failing hog ends the scan.
void acpi_gpio_hogs(struct gpio_chip *gc) {
  struct fwnode_handle *parent = gc->parent->fwnode, *child = nullptr;
  static const struct {
    const char *name;
    int flags;
  } directions[] = {{"input", GPIOD_IN}, {"output-low", GPIOD_OUT_LOW}, {"output-high", GPIOD_OUT_HIGH}};
  while ((child = fwnode_get_next_child_node(parent, child))) {
    if (!fwnode_property_present(child, "gpio-hog")) continue;
    u32 gpios[2];
    if (fwnode_property_read_u32_array(child, "gpios", gpios, 2) || gpios[0] >= gc->ngpio) continue;
    unsigned long lookup_flags = gpios[1] ? (unsigned long)GPIO_LOOKUP_ACTIVE_LOW : 0ul;
    // GPIOD_ASIS is a valid flag value, so -1 marks that no direction property was found; such a
    // child is skipped.
    int request_flags = -1;
    for (const auto &d : directions) {
      if (fwnode_property_present(child, d.name)) {
        request_flags = d.flags;
        break;
      }
    }
    if (request_flags < 0) continue;
    const char *name = nullptr;
    if (fwnode_property_read_string(child, "line-name", &name)) name = nullptr;
    struct gpio_line_desc *desc = gpiochip_get_desc(gc, gpios[0]);
    if (IS_ERR(desc) || gpio_hog_line(desc, name, lookup_flags, request_flags)) {
      dev_err(gc->parent, "Failed to hog GPIO\n");
      // Fetching the next child gives up the current one's reference, so leaving the loop early
      // has to drop it by hand.
      fwnode_handle_put(child);
      break;
    }
  }
}

}  // namespace

// Sets up the chip's ACPI side. A chip without an ACPI node is left alone, and failures are logged
// without being returned, so the chip itself still registers.
void acpi_gpio_chip_attach(struct gpio_chip *gc) {
  acpi_handle h = chip_handle(gc);
  if (!h) return;
  struct acpi_gpio_chip_ctx *ctx = (struct acpi_gpio_chip_ctx *)kzalloc(sizeof(*ctx), GFP_KERNEL);
  if (!ctx) {
    dev_err(gc->parent, "Failed to allocate memory for ACPI GPIO chip\n");
    return;
  }
  ctx->chip = gc;
  // The lists and the lock must be ready before the handler is installed, since a region access
  // can arrive from then on.
  INIT_LIST_HEAD(&ctx->connections);
  __mutex_init(&ctx->conn_lock, "&achip->conn_lock", nullptr);
  INIT_LIST_HEAD(&ctx->events);
  INIT_LIST_HEAD(&ctx->deferred_link);
  // After a failure here chip_ctx() finds nothing, so the interrupt functions return early for
  // this chip.
  if (acpi_attach_data(h, acpi_gpio_chip_dh, ctx)) {
    dev_err(gc->parent, "Failed to attach ACPI GPIO chip\n");
    kfree(ctx);
    return;
  }
  // A missing region handler is not fatal: hogs and events work without it.
  if (acpi_install_address_space_handler(h, ACPI_ADR_SPACE_GPIO, acpi_gpio_region_access, nullptr, ctx))
    dev_err(gc->parent, "Failed to install GPIO OpRegion handler\n");
  acpi_gpio_hogs(gc);
  // Comes last because it tells devices that depend on this controller that it is ready, and they
  // may use its lines at once.
  acpi_walk_dep_device_list(h);
}

// Call acpi_gpiochip_free_interrupts() first: it finds the events through the context freed here,
// and afterwards their lines and interrupts could no longer be reached.
void acpi_gpio_chip_detach(struct gpio_chip *gc) {
  acpi_handle h = chip_handle(gc);
  if (!h) return;
  struct acpi_gpio_chip_ctx *ctx = chip_ctx(gc);
  if (!ctx) {
    dev_warn(gc->parent, "Failed to retrieve ACPI GPIO chip\n");
    return;
  }
  // The handler goes before the connections, so that no region access can pick up a line while it
  // is being freed.
  if (acpi_remove_address_space_handler(h, ACPI_ADR_SPACE_GPIO, acpi_gpio_region_access)) {
    dev_err(gc->parent, "Failed to remove GPIO OpRegion handler\n");
  } else {
    struct acpi_gpio_region_conn *conn, *tmp;
    list_for_each_entry_safe(conn, tmp, &ctx->connections, node) {
      gpiochip_free_own_desc(conn->desc);
      list_del(&conn->node);
      kfree(conn);
    }
  }
  // The key is removed before the memory is freed, so chip_ctx() can't hand out a stale context.
  acpi_detach_data(h, acpi_gpio_chip_dh);
  kfree(ctx);
}

void acpi_gpiochip_request_interrupts(struct gpio_chip *gc) {
  // Without `to_irq` the chip can't translate a line into an interrupt, so no event could be set
  // up.
  if (!gc->parent || !gc->to_irq) return;
  struct acpi_gpio_chip_ctx *ctx = chip_ctx(gc);
  if (!ctx) return;
  struct aei_walk w = {ctx, chip_handle(gc)};
  acpi_walk_resources(w.parent, "_AEI", add_event, &w);
  // Lines are claimed right away by add_event(), but before late start-up the interrupts wait on
  // the list. The flag is read under the lock that the late call holds while it works the list
  // off.
  mutex_lock(&acpi_gpio_deferred_lock);
  if (!acpi_gpio_deferred_done) {
    list_add(&ctx->deferred_link, &acpi_gpio_deferred_list);
    mutex_unlock(&acpi_gpio_deferred_lock);
    return;
  }
  mutex_unlock(&acpi_gpio_deferred_lock);
  request_event_irqs(ctx);
}
EXPORT_SYMBOL(acpi_gpiochip_request_interrupts);

void acpi_gpiochip_free_interrupts(struct gpio_chip *gc) {
  if (!gc->parent || !gc->to_irq) return;
  struct acpi_gpio_chip_ctx *ctx = chip_ctx(gc);
  if (!ctx) return;
  mutex_lock(&acpi_gpio_deferred_lock);
  // Takes a waiting chip off the list so late start-up doesn't touch its events after they are
  // freed. The link is empty if the chip was never queued or has been served.
  if (!list_empty(&ctx->deferred_link)) list_del_init(&ctx->deferred_link);
  mutex_unlock(&acpi_gpio_deferred_lock);
  struct acpi_gpio_event_rec *ev, *tmp;
  list_for_each_entry_safe_reverse(ev, tmp, &ctx->events, node) {
    // The interrupt must be gone before its line is unlocked and released, and before the record
    // passed to its handler is freed. Wake is switched off only where request_event_irqs()
    // switched it on.
    if (ev->irq_active) {
      if (ev->is_wake) disable_irq_wake(ev->irq);
      free_irq(ev->irq, ev);
    }
    gpiochip_unlock_as_irq(gc, ev->pin);
    gpiochip_free_own_desc(ev->desc);
    list_del(&ev->node);
    kfree(ev);
  }
}
EXPORT_SYMBOL(acpi_gpiochip_free_interrupts);

namespace {

// Late start-up: the events of chips registered so far get their interrupts.
int acpi_gpio_handle_deferred_request_irqs(void) {
  mutex_lock(&acpi_gpio_deferred_lock);
  struct acpi_gpio_chip_ctx *ctx, *tmp;
  list_for_each_entry_safe(ctx, tmp, &acpi_gpio_deferred_list, deferred_link) {
    // Leaves the link pointing to itself, so a later acpi_gpiochip_free_interrupts() sees that the
    // chip is no longer queued.
    list_del_init(&ctx->deferred_link);
    request_event_irqs(ctx);
  }
  // Set before the lock is dropped; chips registering from now on request their interrupts
  // directly.
  acpi_gpio_deferred_done = true;
  mutex_unlock(&acpi_gpio_deferred_lock);
  return 0;
}
// Runs after the earlier start-up levels, so built-in drivers have had the chance to install what
// the event methods may use, such as operation region handlers.
late_initcall(acpi_gpio_handle_deferred_request_irqs);

}  // namespace
