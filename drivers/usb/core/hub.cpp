// Services of the hub driver that the core calls: registering a new device,
// disconnecting one, device states, waking the hub worker, port facts.
#include "nolvo/errno.h"
#include "nolvo/spinlock.h"
#include "nolvo/usb_hcd.h"

static DEFINE_SPINLOCK(device_state_lock);

// Smallest form: registers the device with the driver model; enumeration announcements come with the hub driver.
int usb_new_device(struct usb_device *udev) { return device_add(&udev->dev); }

// Smallest form: marks the device gone, flushes its default endpoint and unregisters it (no children yet).
void usb_disconnect(struct usb_device **pdev) {
  struct usb_device *udev = *pdev;
  usb_set_device_state(udev, USB_STATE_NOTATTACHED);
  usb_hcd_flush_endpoint(udev, &udev->ep0);
  device_del(&udev->dev);
  *pdev = nullptr;
  put_device(&udev->dev);
}

// Smallest form: stores the state under the state lock; children and configuration bookkeeping come with the hub driver.
void usb_set_device_state(struct usb_device *udev, int new_state) {
  unsigned long flags;
  spin_lock_irqsave(&device_state_lock, flags);
  if (udev->state != USB_STATE_NOTATTACHED) udev->state = new_state;
  spin_unlock_irqrestore(&device_state_lock, flags);
}

// Smallest form: there is no hub worker yet to wake.
void usb_kick_hub_wq(struct usb_device *) {}

// Smallest form: without port records no port is known to be hard-wired.
bool usb_port_is_hardwired(struct usb_device *, int) { return false; }

// Smallest form: the removable bits are left as the controller driver reported them.
void usb_hub_adjust_deviceremovable(struct usb_device *, u8 *) {}

// Smallest form: no hub port can be claimed by a process yet.
bool usb_device_is_owned(struct usb_device *) { return false; }

// Link power management and latency tolerance messages: fixed answers, as
// neither is ever turned on.
int usb_disable_lpm(struct usb_device *) { return 0; }
int usb_unlocked_disable_lpm(struct usb_device *) { return 0; }
void usb_enable_lpm(struct usb_device *) {}
void usb_unlocked_enable_lpm(struct usb_device *) {}
int usb_disable_ltm(struct usb_device *) { return 0; }
void usb_enable_ltm(struct usb_device *) {}

// Smallest form: device resets come with the hub driver; refused until then.
int usb_reset_device(struct usb_device *) { return -EOPNOTSUPP; }
