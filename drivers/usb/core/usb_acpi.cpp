// The ACPI glue of USB devices and ports: their firmware companions, each
// port's location (_PLD) and connect type (_UPC), and port power through
// ACPI power states.
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_interp.h"
#include "nolvo/acpi_utils.h"
#include "nolvo/errno.h"
#include "nolvo/slab.h"
#include "nolvo/usb_hub.h"
#include "usb_internal.h"

// Binds USB devices and ports to their ACPI companions and switches port power through them. Once
// usb_acpi_register has run, the ACPI core asks usb_acpi_find_companion for the companion of a USB
// device or port. A port is looked up by its number under the companion of its hub, and on a match
// its location and connect type are filled in as well. A device below a hub takes the companion
// its port already has, so ports must be bound before the devices plugged into them. The power
// functions reach the same companions through usb_get_hub_port_acpi_handle.
static acpi_handle companion_handle(struct device *dev) {
  struct acpi_device *adev = acpi_companion(dev);
  return adev ? adev->handle : nullptr;
}

// port1 counts from 1. The result is null for a device that is not a hub, a number outside 1 to
// maxchild, an empty port slot or a port without a companion.
acpi_handle usb_get_hub_port_acpi_handle(struct usb_device *hdev, int port1) {
  struct usb_hub *hub = usb_hub_to_struct_hub(hdev);
  if (!hub || port1 < 1 || port1 > hdev->maxchild || !hub->ports[port1 - 1]) return nullptr;
  return companion_handle(&hub->ports[port1 - 1]->dev);
}

// index counts from 0, so index 0 asks about port 1.
bool usb_acpi_power_manageable(struct usb_device *hdev, int index) {
  acpi_handle port_handle = usb_get_hub_port_acpi_handle(hdev, index + 1);
  return port_handle && acpi_bus_power_manageable(port_handle);
}

int usb_acpi_set_power_state(struct usb_device *hdev, int index, bool enable) {
  // Tested apart from the handle, so that a device without hub data gives -ENODEV while a port
  // without a companion gives -EINVAL.
  if (!usb_hub_to_struct_hub(hdev)) return -ENODEV;
  acpi_handle port_handle = usb_get_hub_port_acpi_handle(hdev, index + 1);
  if (!port_handle) return -EINVAL;
  struct acpi_device *adev = nullptr;
  if (acpi_bus_get_device(port_handle, &adev) || !adev) return -EINVAL;
  return acpi_device_set_power(adev, enable ? ACPI_STATE_D0 : ACPI_STATE_D3_COLD);
}

// Location and connect type of a port from its companion's _PLD and _UPC.
static void usb_acpi_get_connect_type(acpi_handle handle, struct usb_port *port) {
  struct acpi_pld_info *pld = nullptr;
  if (!ACPI_SUCCESS(acpi_get_physical_device_location(handle, &pld)) || !pld) return;
  // Bit 31 marks the location as filled in, so it differs from 0 even when token and position are
  // both 0. Token 2 with position 3 gives 0x80000203.
  port->location = 0x80000000u | ((u32)pld->group_token << 8) | pld->group_position;

  struct acpi_buffer buffer = {ACPI_ALLOCATE_BUFFER, nullptr};
  if (ACPI_SUCCESS(acpi_evaluate_object(handle, "_UPC", nullptr, &buffer)) && buffer.pointer) {
    union acpi_object *upc = (union acpi_object *)buffer.pointer;
    if (upc->type == ACPI_TYPE_PACKAGE && upc->package.count == 4 &&
        upc->package.elements[0].type == ACPI_TYPE_INTEGER) {
      // The first element says whether the port is connectable. A port that is not connectable but
      // still visible keeps the connect type it had.
      if (upc->package.elements[0].integer.value)
        port->connect_type = pld->user_visible ? USB_PORT_CONNECT_TYPE_HOT_PLUG : USB_PORT_CONNECT_TYPE_HARD_WIRED;
      else if (!pld->user_visible)
        port->connect_type = USB_PORT_NOT_USED;
    }
  }
  // ACPI_ALLOCATE_BUFFER makes the evaluation allocate the result, which is then ours to free.
  kfree(buffer.pointer);
  kfree(pld);
}

static struct acpi_device *usb_acpi_find_port(struct acpi_device *parent, int raw) {
  if (!parent) return nullptr;
  return acpi_find_child_device(parent, (u64)raw, false);
}

static struct acpi_device *usb_acpi_find_companion_for_port(struct usb_port *port) {
  // A port's parent is the hub's interface, and the parent of that is the hub device.
  struct usb_device *hdev = to_usb_device(port->dev.parent->parent);
  struct acpi_device *adev;
  int port1 = port->portnum;
  if (!hdev->parent) {
    // Root-hub ports answer to the controller's raw port number.
    adev = acpi_companion(&hdev->dev);
    port1 = usb_hcd_find_raw_port_number(bus_to_hcd(hdev->bus), port1);
  } else {
    // The parent to search is the port this hub is itself plugged into.
    acpi_handle parent_handle = usb_get_hub_port_acpi_handle(hdev->parent, hdev->portnum);
    adev = nullptr;
    if (parent_handle) acpi_bus_get_device(parent_handle, &adev);
  }
  adev = usb_acpi_find_port(adev, port1);
  if (adev) usb_acpi_get_connect_type(adev->handle, port);
  return adev;
}

static struct acpi_device *usb_acpi_find_companion_for_device(struct usb_device *udev) {
  if (!udev->parent) {
    // A root hub: the child with address 0 of its controller's companion.
    struct acpi_device *adev = acpi_companion(udev->dev.parent);
    return adev ? acpi_find_child_device(adev, 0, false) : nullptr;
  }
  // Below a hub: the port's companion.
  struct usb_hub *hub = usb_hub_to_struct_hub(udev->parent);
  if (!hub || udev->portnum < 1 || udev->portnum > udev->parent->maxchild) return nullptr;
  return acpi_companion(&hub->ports[udev->portnum - 1]->dev);
}

static bool usb_acpi_bus_match(struct device *dev) {
  return is_usb_device(dev) || dev->type == &usb_port_device_type;
}

static struct acpi_device *usb_acpi_find_companion(struct device *dev) {
  if (is_usb_device(dev)) return usb_acpi_find_companion_for_device(to_usb_device(dev));
  if (dev->type == &usb_port_device_type) return usb_acpi_find_companion_for_port(to_usb_port(dev));
  return nullptr;
}

static struct acpi_bus_type usb_acpi_bus = {
    .list = {},
    .name = "USB",
    .match = usb_acpi_bus_match,
    .find_companion = usb_acpi_find_companion,
    .setup = nullptr,
    .cleanup = nullptr,
};

static bool usb_acpi_registered;

int usb_acpi_register(void) {
  int ret = register_acpi_bus_type(&usb_acpi_bus);
  // Remembered so that unregistering after a failed or absent registration does nothing.
  usb_acpi_registered = ret == 0;
  return ret;
}

void usb_acpi_unregister(void) {
  if (usb_acpi_registered) unregister_acpi_bus_type(&usb_acpi_bus);
  usb_acpi_registered = false;
}
