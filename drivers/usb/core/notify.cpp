// The USB notifier chain: devices and buses coming and going.
#include "nolvo/notifier.h"
#include "nolvo/usb_hcd.h"

namespace {
// Runs one blocking notifier chain for USB arrivals and removals. The event code tells a callback
// what the data pointer is: a usb_device for the two device events, a usb_bus for the two bus
// events. The chain is walked under its rwsem, so callbacks may sleep and events must be announced
// from a context that may sleep too.
struct blocking_notifier_head usb_notifier_list = {RWSEM_INITIALIZER(usb_notifier_list.rwsem), nullptr};
} // namespace

void usb_register_notify(struct notifier_block *nb) { blocking_notifier_chain_register(&usb_notifier_list, nb); }

void usb_unregister_notify(struct notifier_block *nb) { blocking_notifier_chain_unregister(&usb_notifier_list, nb); }

void usb_notify_device_added(struct usb_device *udev) {
  blocking_notifier_call_chain(&usb_notifier_list, USB_DEVICE_ADD, udev);
}

void usb_notify_device_removed(struct usb_device *udev) {
  blocking_notifier_call_chain(&usb_notifier_list, USB_DEVICE_REMOVE, udev);
}

void usb_notify_bus_added(struct usb_bus *ubus) { blocking_notifier_call_chain(&usb_notifier_list, USB_BUS_ADD, ubus); }

void usb_notify_bus_removed(struct usb_bus *ubus) {
  blocking_notifier_call_chain(&usb_notifier_list, USB_BUS_REMOVE, ubus);
}
