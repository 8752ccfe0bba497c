// Device quirks the core consults.
#include "nolvo/usb_hcd.h"

// Smallest form: no endpoint-ignore list is configured.
bool usb_quirk_endpoint_ignored(struct usb_device *, struct usb_interface_descriptor *,
                                struct usb_endpoint_descriptor *) {
  return false;
}
