// The sysfs files of USB devices and interfaces and the endpoint devices.
#include "nolvo/usb_hcd.h"
#include "usb_internal.h"

// Smallest form: the per-altsetting files of an interface come with the sysfs attributes; none is made.
void usb_create_sysfs_intf_files(struct usb_interface *intf) { intf->sysfs_files_created = 1; }

// Smallest form: the per-altsetting files of an interface come with the sysfs attributes; none to remove.
void usb_remove_sysfs_intf_files(struct usb_interface *intf) { intf->sysfs_files_created = 0; }

// Smallest form: the "ep_%02x" endpoint devices come with the sysfs attributes; none is made.
void usb_create_ep_devs(struct device *, struct usb_altsetting *, struct usb_device *) {}

// Smallest form: the "ep_%02x" endpoint devices come with the sysfs attributes; none to remove.
void usb_remove_ep_devs(struct usb_interface *intf) { intf->ep_devs_created = 0; }
