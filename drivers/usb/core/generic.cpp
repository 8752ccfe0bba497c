// The generic whole-device driver "usb" and the choice of a device's
// configuration.
#include "nolvo/errno.h"
#include "nolvo/printk.h"
#include "nolvo/usb_hcd.h"
#include "usb_internal.h"

namespace {
const char *plural(int n) { return n == 1 ? "" : "s"; }
} // namespace

int usb_choose_configuration(struct usb_device *udev) {
  // A device a process claimed through its hub port is left unconfigured.
  if (usb_device_is_owned(udev)) return 0;

  int num_configs = udev->descriptor.bNumConfigurations;
  int insufficient_power = 0;
  struct usb_config_entry *best = nullptr, *chosen = nullptr;
  for (int i = 0; i < num_configs && udev->config; i++) {
    struct usb_config_entry *c = &udev->config[i];
    struct usb_interface_descriptor *desc = nullptr;
    if (c->desc.bNumInterfaces > 0 && c->intf_cache[0] && c->intf_cache[0]->num_altsetting)
      desc = &c->intf_cache[0]->altsetting[0].desc;

    unsigned int demand = c->desc.bMaxPower * (udev->speed >= USB_SPEED_SUPER ? 8u : 2u);
    if (demand > udev->bus_mA) {
      insufficient_power++;
      continue;
    }
    if (!desc) {
      if (!best) best = c;
      continue;
    }
    if (desc->bInterfaceClass == 1) {  // audio
      if (desc->bInterfaceProtocol == 0x30) {
        chosen = c;
        break;
      }
      if (i == 0) best = c;
      continue;
    }
    // The first of several configurations offering vendor-specific
    // communications or an interface association: kept, the walk goes on.
    if (i == 0 && num_configs > 1 &&
        ((desc->bInterfaceClass == 2 && desc->bInterfaceSubClass == 2 && desc->bInterfaceProtocol == 0xff) ||
         (desc->bInterfaceClass == 0xef && desc->bInterfaceSubClass == 1 && desc->bInterfaceProtocol == 1))) {
      best = c;
      continue;
    }
    if (udev->descriptor.bDeviceClass != USB_CLASS_VENDOR_SPEC && desc->bInterfaceClass != USB_CLASS_VENDOR_SPEC) {
      chosen = c;
      break;
    }
    if (!best) best = c;
  }
  if (insufficient_power > 0)
    dev_info(&udev->dev, "rejected %d configuration%s due to insufficient available bus power\n",
             insufficient_power, plural(insufficient_power));
  if (!chosen) chosen = best;
  if (chosen) return chosen->desc.bConfigurationValue;
  dev_warn(&udev->dev, "no configuration chosen from %d choice%s\n", num_configs, plural(num_configs));
  return -1;
}

// Chooses a configuration and installs it (a device not authorised is left
// unconfigured), then tells the notifier chain.
int usb_generic_driver_probe(struct usb_device *udev) {
  if (udev->authorized == 0) {
    dev_err(&udev->dev, "Device is not authorized for usage\n");
  } else {
    int c = usb_choose_configuration(udev);
    if (c >= 0) {
      int err = usb_set_configuration(udev, c);
      if (err && err != -ENODEV) dev_err(&udev->dev, "can't set config #%d, error %d\n", c, err);
    }
  }
  usb_notify_device_added(udev);
  return 0;
}

void usb_generic_driver_disconnect(struct usb_device *udev) {
  usb_notify_device_removed(udev);
  if (udev->actconfig) usb_set_configuration(udev, -1);
}

static int check_other_driver(struct device_driver *drv, void *data) {
  struct usb_device *udev = (struct usb_device *)data;
  if (!is_usb_device_driver(drv)) return 0;
  struct usb_whole_device_driver *udrv = to_usb_whole_device_driver(drv);
  if (udrv == &usb_generic_driver) return 0;
  return usb_whole_driver_applies(udev, udrv) ? 1 : 0;
}

// A device marked for the generic driver matches; otherwise only one that no
// other whole-device driver wants.
static bool usb_generic_dev_match(struct usb_device *udev) {
  if (udev->use_generic_driver) return true;
  return bus_for_each_drv(&usb_bus_type, nullptr, udev, check_other_driver) == 0;
}

static int generic_probe(struct usb_device *udev) { return usb_generic_driver_probe(udev); }
static void generic_disconnect(struct usb_device *udev) { usb_generic_driver_disconnect(udev); }

struct usb_whole_device_driver usb_generic_driver = {
    .name = "usb",
    .match = usb_generic_dev_match,
    .probe = generic_probe,
    .disconnect = generic_disconnect,
    .suspend = nullptr,
    .resume = nullptr,
    .dev_groups = nullptr,
    .drvwrap = {},
    .id_table = nullptr,
    .supports_autosuspend = 1,
    .generic_subclass = 0,
};
