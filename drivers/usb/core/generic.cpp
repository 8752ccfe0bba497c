// The generic whole-device driver "usb" and the choice of a device's
// configuration.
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

// Smallest form: choosing and setting a configuration comes with the generic driver; it binds and does nothing.
int usb_generic_driver_probe(struct usb_device *) { return 0; }

// Smallest form: nothing was set up, so nothing is torn down.
void usb_generic_driver_disconnect(struct usb_device *) {}

static int generic_probe(struct usb_device *udev) { return usb_generic_driver_probe(udev); }
static void generic_disconnect(struct usb_device *udev) { usb_generic_driver_disconnect(udev); }

// Not registered until the generic driver's start-up step comes.
struct usb_whole_device_driver usb_generic_driver = {
    .name = "usb",
    .match = nullptr,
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
