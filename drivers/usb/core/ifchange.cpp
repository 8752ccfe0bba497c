// Configuration and interface changes the driver model asks for.
#include "nolvo/errno.h"
#include "nolvo/mutex.h"
#include "nolvo/slab.h"
#include "nolvo/usb_hcd.h"

// Smallest form: selecting an altsetting comes with configuration changes; refused until then.
int usb_set_interface(struct usb_device *, int, int) { return -EOPNOTSUPP; }

// ---- turning endpoints on and off ------------------------------------------------------------

// Takes an endpoint out of service: disabled, its URBs flushed; with reset_hardware
// its table slot is cleared (endpoint 0 stays) and the controller drops it.
void usb_stop_endpoint(struct usb_device *dev, unsigned int epaddr, bool reset_hardware) {
  unsigned int epnum = epaddr & USB_ENDPOINT_NUMBER_MASK;
  struct usb_endpoint_entry **slot = (epaddr & USB_DIR_IN) ? &dev->ep_in[epnum] : &dev->ep_out[epnum];
  struct usb_endpoint_entry *ep = *slot;
  if (reset_hardware && epnum != 0) *slot = nullptr;
  if (!ep) return;
  ep->enabled = 0;
  if (dev->bus) {
    usb_hcd_flush_endpoint(dev, ep);
    if (reset_hardware) usb_hcd_disable_endpoint(dev, ep);
  }
}

// Stops endpoints first..15 in both directions; a controller that checks
// bandwidth first gives all of the device's bandwidth back.
void usb_stop_device_endpoints(struct usb_device *dev, int first) {
  struct usb_hcd *hcd = dev->bus ? bus_to_hcd(dev->bus) : nullptr;
  if (hcd && hcd->driver->check_bandwidth) {
    for (int i = first; i < 16; ++i) {
      usb_stop_endpoint(dev, (unsigned int)i, false);
      usb_stop_endpoint(dev, (unsigned int)i | USB_DIR_IN, false);
    }
    mutex_lock(hcd->bandwidth_mutex);
    usb_hcd_alloc_bandwidth(dev, nullptr, nullptr, nullptr);
    mutex_unlock(hcd->bandwidth_mutex);
  }
  for (int i = first; i < 16; ++i) {
    usb_stop_endpoint(dev, (unsigned int)i, true);
    usb_stop_endpoint(dev, (unsigned int)i | USB_DIR_IN, true);
  }
}

// Stops the endpoints of the interface's current alternate setting.
void usb_stop_interface_endpoints(struct usb_device *dev, struct usb_interface *intf, bool reset_hardware) {
  struct usb_altsetting *alt = intf->cur_altsetting;
  for (int i = 0; alt && i < alt->desc.bNumEndpoints; ++i)
    usb_stop_endpoint(dev, alt->endpoint[i].desc.bEndpointAddress, reset_hardware);
}

// Starts the endpoints of the interface's current alternate setting.
void usb_start_interface_endpoints(struct usb_device *dev, struct usb_interface *intf, bool reset_eps) {
  struct usb_altsetting *alt = intf->cur_altsetting;
  for (int i = 0; alt && i < alt->desc.bNumEndpoints; ++i) usb_start_endpoint(dev, &alt->endpoint[i], reset_eps);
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
