// The USB notifier chain's bus announcements.
#include "nolvo/usb_hcd.h"

// Smallest form: nobody listens on the USB notifier chain yet.
void usb_notify_add_bus(struct usb_bus *) {}
// Smallest form: nobody listens on the USB notifier chain yet.
void usb_notify_remove_bus(struct usb_bus *) {}
