// Configuration and interface changes the driver model asks for.
#include "nolvo/errno.h"
#include "nolvo/slab.h"
#include "nolvo/usb_hcd.h"

// Smallest form: selecting an altsetting comes with configuration changes; refused until then.
int usb_set_interface(struct usb_device *, int, int) { return -EOPNOTSUPP; }

// Smallest form: marks the current altsetting's endpoints disabled.
void usb_disable_interface(struct usb_device *, struct usb_interface *intf, bool) {
  struct usb_altsetting *alt = intf->cur_altsetting;
  for (int i = 0; alt && i < alt->desc.bNumEndpoints; i++) alt->endpoint[i].enabled = 0;
}

// Smallest form: marks the current altsetting's endpoints enabled.
void usb_enable_interface(struct usb_device *, struct usb_interface *intf, bool) {
  struct usb_altsetting *alt = intf->cur_altsetting;
  for (int i = 0; alt && i < alt->desc.bNumEndpoints; i++) alt->endpoint[i].enabled = 1;
}

// Smallest form: frees the interface record; the altsetting references come with configuration changes.
static void usb_release_interface(struct device *dev) { kfree(to_usb_interface(dev)); }

const struct device_type usb_if_device_type = {
    .name = "usb_interface",
    .groups = nullptr,
    .uevent = usb_if_uevent,
    .devnode = nullptr,
    .release = usb_release_interface,
    .pm = nullptr,
};
