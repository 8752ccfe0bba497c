// Calls between the files of the USB core.
#pragma once

#include "nolvo/usb_hcd.h"

// The root-hub request path (hcd_urb.cpp) and the controller framework (hcd.cpp).
int rh_urb_enqueue(struct usb_hcd *hcd, struct urb *urb);
int usb_rh_urb_dequeue(struct usb_hcd *hcd, struct urb *urb, int status);
void rh_timer_func(struct wheel_timer *t);
// Builds a string descriptor from ASCII into buf (at most len bytes): the length.
unsigned int ascii2desc(const char *s, u8 *buf, unsigned int len);
// Whether the root hub may wake the system.
bool usb_rh_may_wake(struct usb_hcd *hcd);
// The warnings printed once per boot by the URB path.
extern bool usb_warned_submitted_active;

#ifndef dev_dbg
#define dev_dbg(dev, ...) dev_printk(KERN_DEBUG, (dev), __VA_ARGS__)
#endif

// The registered monitor when the bus is monitored, else null (hcd.cpp).
const struct usb_mon_operations *usb_bus_monitor(struct usb_bus *bus);

// Parses one raw configuration (config.cpp; the fetch path and the tests' mutation loop call it).
int usb_parse_configuration(struct usb_device *dev, int cfgidx, struct usb_config_entry *config, u8 *buffer, int size);

// The sysfs files of devices, root hubs and interfaces and the endpoint devices (sysfs.cpp).
extern const struct sysfs_attribute_group *usb_device_groups[];
extern const struct sysfs_attribute_group *usb_interface_groups[];
int usb_add_device_files(struct usb_device *udev);
void usb_remove_device_files(struct usb_device *udev);
int usb_add_endpoint_device(struct device *parent, struct usb_endpoint_entry *endpoint, struct usb_device *udev);
void usb_remove_endpoint_device(struct usb_endpoint_entry *endpoint);
void usb_add_interface_files(struct usb_interface *intf);
void usb_remove_interface_files(struct usb_interface *intf);
void usb_create_ep_devs(struct device *parent, struct usb_altsetting *alt, struct usb_device *udev);
void usb_remove_ep_devs(struct usb_interface *intf);

// Whether a whole-device driver's table or match function takes the device (driver.cpp).
bool usb_whole_driver_applies(struct usb_device *udev, struct usb_whole_device_driver *udrv);

// The debugging directory "usb" and its device list (devices.cpp).
struct dentry;
extern struct dentry *usb_debug_root;
void usb_debugfs_init(void);
void usb_debugfs_cleanup(void);

// The ACPI bus type "USB" (usb_acpi.cpp).
int usb_acpi_register(void);
void usb_acpi_unregister(void);
