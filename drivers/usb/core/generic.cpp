// The generic whole-device driver "usb".
#include "nolvo/usb_hcd.h"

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
