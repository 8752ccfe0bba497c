// Configuration and interface changes the driver model asks for.
#include "nolvo/errno.h"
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
