// The USB driver model: the "usb" bus, interface drivers and whole-device
// drivers, id-table matching, dynamic ids ("new_id", "remove_id"),
// probing and unbinding, claiming interfaces, and the uevent variables of
// USB devices and interfaces.
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/kobject.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/sscanf.h"
#include "nolvo/string.h"
#include "usb_internal.h"

// ---- matching -------------------------------------------------------------------------------------

static int usb_id_matches_device(struct usb_device *dev, const struct usb_id_entry *id) {
  // Each flag in match_flags switches on one test, and a field whose flag is clear is ignored
  // whatever it holds. An entry with no flags set therefore fits every device.
  const struct usb_device_descriptor *d = &dev->descriptor;
  if ((id->match_flags & USB_DEVICE_ID_MATCH_VENDOR) && id->idVendor != d->idVendor) return 0;
  if ((id->match_flags & USB_DEVICE_ID_MATCH_PRODUCT) && id->idProduct != d->idProduct) return 0;
  // The revision range includes both ends and each end has its own flag. With lo 0x0100 and hi
  // 0x0199, a bcdDevice of 0x0150 passes while 0x0200 is rejected by the next test.
  if ((id->match_flags & USB_DEVICE_ID_MATCH_DEV_LO) && (id->bcdDevice_lo > d->bcdDevice)) return 0;
  if ((id->match_flags & USB_DEVICE_ID_MATCH_DEV_HI) && (id->bcdDevice_hi < d->bcdDevice)) return 0;
  if ((id->match_flags & USB_DEVICE_ID_MATCH_DEV_CLASS) && (id->bDeviceClass != d->bDeviceClass)) return 0;
  if ((id->match_flags & USB_DEVICE_ID_MATCH_DEV_SUBCLASS) && (id->bDeviceSubClass != d->bDeviceSubClass)) return 0;
  if ((id->match_flags & USB_DEVICE_ID_MATCH_DEV_PROTOCOL) && (id->bDeviceProtocol != d->bDeviceProtocol)) return 0;
  return 1;
}

// Applies the interface half of an entry to one altsetting. It does not check the vendor or
// product numbers, so it relies on usb_id_matches_device having passed first.
static int usb_id_matches_interface(struct usb_device *dev, struct usb_altsetting *intf,
                                    const struct usb_id_entry *id) {
  // On a device whose class is vendor specific, interface class, subclass, protocol and number
  // carry no common meaning. An entry that tests any of them must also name the vendor, or it is
  // refused even if the numbers agree.
  if (dev->descriptor.bDeviceClass == USB_CLASS_VENDOR_SPEC && !(id->match_flags & USB_DEVICE_ID_MATCH_VENDOR) &&
      (id->match_flags & (USB_DEVICE_ID_MATCH_INT_INFO | USB_DEVICE_ID_MATCH_INT_NUMBER)))
    return 0;
  if ((id->match_flags & USB_DEVICE_ID_MATCH_INT_CLASS) && (id->bInterfaceClass != intf->desc.bInterfaceClass))
    return 0;
  if ((id->match_flags & USB_DEVICE_ID_MATCH_INT_SUBCLASS) &&
      (id->bInterfaceSubClass != intf->desc.bInterfaceSubClass))
    return 0;
  if ((id->match_flags & USB_DEVICE_ID_MATCH_INT_PROTOCOL) &&
      (id->bInterfaceProtocol != intf->desc.bInterfaceProtocol))
    return 0;
  if ((id->match_flags & USB_DEVICE_ID_MATCH_INT_NUMBER) && (id->bInterfaceNumber != intf->desc.bInterfaceNumber))
    return 0;
  return 1;
}

// Returns 1 only if both the device half and the interface half of the entry fit. The interface
// half is judged on the current altsetting, so the answer can change when another altsetting is
// selected.
int usb_match_one_id(struct usb_interface *interface, const struct usb_id_entry *id) {
  if (!id) return 0;
  struct usb_altsetting *intf = interface->cur_altsetting;
  struct usb_device *dev = interface_to_usbdev(interface);
  if (!usb_id_matches_device(dev, id)) return 0;
  return usb_id_matches_interface(dev, intf, id);
}

// Returns the first fitting entry, so specific entries must stand before broad ones in a table. An
// entry with all five tested fields zero ends the table. One that has only driver_info set is
// still examined, and with no match_flags it fits every interface.
const struct usb_id_entry *usb_match_id(struct usb_interface *interface, const struct usb_id_entry *id) {
  if (!id) return nullptr;
  for (; id->idVendor || id->idProduct || id->bDeviceClass || id->bInterfaceClass || id->driver_info; id++) {
    if (usb_match_one_id(interface, id)) return id;
  }
  return nullptr;
}

// Tests just the device half of each entry. The end marker is narrower than in usb_match_id: an
// entry whose vendor and product are both zero stops the walk, even if it holds a device class.
const struct usb_id_entry *usb_device_id_lookup(struct usb_device *udev, const struct usb_id_entry *id) {
  if (!id) return nullptr;
  for (; id->idVendor || id->idProduct; id++) {
    if (usb_id_matches_device(udev, id)) return id;
  }
  return nullptr;
}

// Walks the ids added at run time under the list lock, since writes to "new_id" and "remove_id"
// change the list. The list needs no end marker, so an entry is compared whatever its values are.
// The first fit in order of addition wins.
static const struct usb_id_entry *usb_match_dynamic_id(struct usb_interface *intf, struct usb_driver *drv) {
  struct usb_dynamic_id *dynid;
  const struct usb_id_entry *found = nullptr;
  unsigned long flags;
  spin_lock_irqsave(&drv->dynids.lock, flags);
  list_for_each_entry(dynid, &drv->dynids.list, node) {
    if (usb_match_one_id(intf, &dynid->id)) {
      found = &dynid->id;
      break;
    }
  }
  spin_unlock_irqrestore(&drv->dynids.lock, flags);
  return found;
}

// With both a table and a match callback, both must accept, and the callback runs only after the
// table has. With one of them, that one decides. With neither, the driver applies to every device
// and its probe has the last word.
bool usb_whole_driver_applies(struct usb_device *udev, struct usb_whole_device_driver *udrv) {
  if (udrv->id_table && udrv->match) return usb_device_id_lookup(udev, udrv->id_table) && udrv->match(udev);
  if (udrv->id_table) return usb_device_id_lookup(udev, udrv->id_table) != nullptr;
  if (udrv->match) return udrv->match(udev);
  return true;
}

static int usb_bus_match(struct device *dev, struct device_driver *drv) {
  // Whole devices and interfaces share one bus, so the kind of driver is checked before the cast.
  // Without that check, to_usb_driver or to_usb_whole_device_driver would be applied to a driver
  // of the other kind.
  if (is_usb_device(dev)) {
    if (!is_usb_device_driver(drv)) return 0;
    struct usb_whole_device_driver *udrv = to_usb_whole_device_driver(drv);
    return usb_whole_driver_applies(to_usb_device(dev), udrv);
  }
  if (is_usb_interface(dev)) {
    if (is_usb_device_driver(drv)) return 0;
    struct usb_interface *intf = to_usb_interface(dev);
    struct usb_driver *usb_drv = to_usb_driver(drv);
    // Only yes or no matters here, so the order of static and dynamic ids has no effect.
    // usb_probe_interface repeats the lookup to choose the entry that the driver receives.
    if (usb_match_id(intf, usb_drv->id_table)) return 1;
    if (usb_match_dynamic_id(intf, usb_drv)) return 1;
  }
  return 0;
}

// ---- uevents --------------------------------------------------------------------------------------

static int usb_bus_uevent(struct device *dev, struct uevent_env *env) {
  // An interface reports the values of the device it belongs to, so both kinds of event carry the
  // same PRODUCT and TYPE. Any other kind of device on the bus adds nothing and succeeds.
  struct usb_device *usb_dev;
  if (is_usb_device(dev))
    usb_dev = to_usb_device(dev);
  else if (is_usb_interface(dev))
    usb_dev = interface_to_usbdev(to_usb_interface(dev));
  else
    return 0;
  if (usb_dev->devnum < 0) return -ENODEV;
  if (!usb_dev->bus) return -ENODEV;
  // The numbers are hexadecimal without padding: vendor 0x1234, product 0x0002 and revision 0x0100
  // give "PRODUCT=1234/2/100". TYPE below uses decimal instead.
  if (add_uevent_var(env, "PRODUCT=%x/%x/%x", usb_dev->descriptor.idVendor, usb_dev->descriptor.idProduct,
                     usb_dev->descriptor.bcdDevice))
    return -ENOMEM;
  if (add_uevent_var(env, "TYPE=%d/%d/%d", usb_dev->descriptor.bDeviceClass, usb_dev->descriptor.bDeviceSubClass,
                     usb_dev->descriptor.bDeviceProtocol))
    return -ENOMEM;
  return 0;
}

// Adds the variables that depend on the current altsetting. dev is cast without a check, so it
// must be an interface.
int usb_if_uevent(struct device *dev, struct uevent_env *env) {
  struct usb_interface *intf = to_usb_interface(dev);
  struct usb_device *usb_dev = interface_to_usbdev(intf);
  struct usb_altsetting *alt = intf->cur_altsetting;
  if (add_uevent_var(env, "INTERFACE=%d/%d/%d", alt->desc.bInterfaceClass, alt->desc.bInterfaceSubClass,
                     alt->desc.bInterfaceProtocol))
    return -ENOMEM;
  // Here the hexadecimal digits are upper case and padded to fixed widths, because module aliases
  // are compared as text patterns. Vendor 0x1234, product 0x0002, revision 0x0100, device class 0
  // and interface 3/1/2 number 0 give "usb:v1234p0002d0100dc00dsc00dp00ic03isc01ip02in00".
  if (add_uevent_var(env, "MODALIAS=usb:v%04Xp%04Xd%04Xdc%02Xdsc%02Xdp%02Xic%02Xisc%02Xip%02Xin%02X",
                     usb_dev->descriptor.idVendor, usb_dev->descriptor.idProduct, usb_dev->descriptor.bcdDevice,
                     usb_dev->descriptor.bDeviceClass, usb_dev->descriptor.bDeviceSubClass,
                     usb_dev->descriptor.bDeviceProtocol, alt->desc.bInterfaceClass, alt->desc.bInterfaceSubClass,
                     alt->desc.bInterfaceProtocol, alt->desc.bInterfaceNumber))
    return -ENOMEM;
  return 0;
}

struct bus_type usb_bus_type = {
    .name = "usb",
    .match = usb_bus_match,
    .uevent = usb_bus_uevent,
    .lock_parent_on_probe = true,
};

// ---- interface drivers: probe and unbind ----------------------------------------------------------

static int usb_probe_interface(struct device *dev) {
  struct usb_driver *driver = to_usb_driver(dev->driver);
  struct usb_interface *intf = to_usb_interface(dev);
  struct usb_device *udev = interface_to_usbdev(intf);
  const struct usb_id_entry *id;
  int error = -ENODEV;
  // Zero means that LPM was disabled by this call and has to be enabled again on the way out. The
  // non-zero start value covers drivers that never ask for it, so the enable stays paired with a
  // successful disable.
  int lpm_disable_error = -ENODEV;

  // Cleared before any check, so an attempt that is refused below also uses up the request to
  // rebind.
  intf->needs_binding = 0;
  if (usb_device_is_owned(udev)) return error;

  if (udev->authorized == 0) {
    dev_err(&intf->dev, "Device is not authorized for usage\n");
    return error;
  } else if (intf->authorized == 0) {
    dev_err(&intf->dev, "Interface %d is not authorized for usage\n", intf->altsetting->desc.bInterfaceNumber);
    return error;
  }

  // Dynamic ids come first, so one added by the user overrides a static entry for the same device,
  // including the driver_info that probe sees. The lookup can still fail after a bus match, for
  // example if the id was removed in between.
  id = usb_match_dynamic_id(intf, driver);
  if (!id) id = usb_match_id(intf, driver->id_table);
  if (!id) return error;

  intf->condition = USB_INTERFACE_BINDING;

  if (driver->disable_hub_initiated_lpm) {
    lpm_disable_error = usb_unlocked_disable_lpm(udev);
    if (lpm_disable_error) {
      dev_err(&intf->dev, "%s Failed to disable LPM for driver %s\n", "usb_probe_interface", driver->name);
      error = lpm_disable_error;
      goto err;
    }
  }

  // The flag is left by an earlier unbind that could not return to altsetting 0. The switch is
  // retried here so that the new driver starts from the default setting, and the flag is cleared
  // only on success.
  if (intf->needs_altsetting0) {
    error = usb_set_interface(udev, intf->altsetting[0].desc.bInterfaceNumber, 0);
    if (error < 0) goto err;
    intf->needs_altsetting0 = 0;
  }

  error = driver->probe(intf, id);
  // Any non-zero result from probe counts as failure, positive values included, and is returned
  // unchanged.
  if (error) goto err;

  intf->condition = USB_INTERFACE_BOUND;
  if (!lpm_disable_error) usb_unlocked_enable_lpm(udev);
  return error;

err:
  // Probe may have stored its data or asked for remote wakeup before it failed. Both are reset so
  // that the next driver finds nothing left over.
  usb_set_intfdata(intf, nullptr);
  intf->needs_remote_wakeup = 0;
  intf->condition = USB_INTERFACE_UNBOUND;
  if (driver->disable_hub_initiated_lpm && !lpm_disable_error) usb_unlocked_enable_lpm(udev);
  return error;
}

// Runs both from the driver core, as the remove callback, and directly from
// usb_driver_release_interface for interfaces that are not registered. It leaves dev->driver set,
// so the caller has to clear it.
static void usb_remove_interface_driver(struct device *dev) {
  struct usb_driver *driver = to_usb_driver(dev->driver);
  struct usb_interface *intf = to_usb_interface(dev);
  struct usb_device *udev = interface_to_usbdev(intf);
  struct usb_altsetting *alt = intf->cur_altsetting;
  struct usb_endpoint_entry *eps[USB_MAXENDPOINTS];
  int j, r = 0, lpm_disable_error = -ENODEV;
  unsigned int i;

  // Set before disconnect runs, so that a driver which calls usb_driver_release_interface on this
  // interface from its disconnect returns early there instead of recursing.
  intf->condition = USB_INTERFACE_UNBINDING;
  if (driver->disable_hub_initiated_lpm) lpm_disable_error = usb_unlocked_disable_lpm(udev);

  // Endpoints are normally stopped before disconnect. A soft_unbind driver keeps them running so
  // that it can still talk to the device in disconnect, unless the device is already detached.
  if (!driver->soft_unbind || udev->state == USB_STATE_NOTATTACHED) usb_stop_interface_endpoints(udev, intf, false);

  driver->disconnect(intf);

  // Collects the endpoints that still have streams after disconnect, from the altsetting that was
  // current on entry. The second bound keeps j inside eps.
  for (i = 0, j = 0; i < alt->desc.bNumEndpoints && j < USB_MAXENDPOINTS; i++) {
    if (alt->endpoint[i].streams) eps[j++] = &alt->endpoint[i];
  }
  if (j) usb_free_streams(intf, eps, (unsigned int)j, GFP_KERNEL);

  // cur_altsetting is read again because disconnect may have switched it. If it is already 0, the
  // endpoints are simply started again for the next driver; otherwise selecting altsetting 0 is
  // needed.
  if (intf->cur_altsetting->desc.bAlternateSetting == 0) {
    usb_start_interface_endpoints(udev, intf, false);
  } else {
    r = usb_set_interface(udev, intf->altsetting[0].desc.bInterfaceNumber, 0);
    // The unbind itself cannot fail, so the missing reset is recorded and usb_probe_interface
    // makes up for it.
    if (r < 0) intf->needs_altsetting0 = 1;
  }

  intf->needs_remote_wakeup = 0;
  usb_set_intfdata(intf, nullptr);
  intf->condition = USB_INTERFACE_UNBOUND;
  if (!lpm_disable_error) usb_unlocked_enable_lpm(udev);
}

// ---- whole-device drivers: probe and unbind -------------------------------------------------------

static int usb_probe_whole_device(struct device *dev) {
  struct usb_whole_device_driver *udriver = to_usb_whole_device_driver(dev->driver);
  struct usb_device *udev = to_usb_device(dev);
  int error = 0;

  // A generic_subclass driver builds on the generic one, so the generic probe runs first and its
  // failure ends the probe before the driver's own is called.
  if (udriver->generic_subclass) error = usb_generic_driver_probe(udev);
  if (error) return error;

  error = udriver->probe(udev);
  // A driver that selects devices by table or callback may still decline one with -ENODEV. The
  // device is then marked for the generic driver and the probe is deferred so that it gets tried
  // again. A driver with neither, or the generic driver itself, just returns its error.
  if (error == -ENODEV && udriver != &usb_generic_driver && (udriver->id_table || udriver->match)) {
    udev->use_generic_driver = 1;
    return -EPROBE_DEFER;
  }
  return error;
}

static void usb_unbind_whole_device(struct device *dev) {
  struct usb_device *udev = to_usb_device(dev);
  struct usb_whole_device_driver *udriver = to_usb_whole_device_driver(dev->driver);
  // Reverse order of the probe: the driver's own part is undone while the generic part is still in
  // place.
  if (udriver->disconnect) udriver->disconnect(udev);
  if (udriver->generic_subclass) usb_generic_driver_disconnect(udev);
}

// ---- claiming -------------------------------------------------------------------------------------

int usb_driver_claim_interface(struct usb_driver *driver, struct usb_interface *iface, void *data) {
  if (!iface) return -ENODEV;
  struct device *dev = &iface->dev;
  int retval = 0;
  // An interface has one driver at a time, so a second claim fails with -EBUSY, even when it comes
  // from the driver that already holds it.
  if (dev->driver) return -EBUSY;
  if (!iface->authorized) return -ENODEV;

  // Saved so that a failed bind can put the flag back. Otherwise a pending rebind would be lost.
  unsigned int needs_binding = iface->needs_binding;
  dev->driver = &driver->drvwrap.driver;
  usb_set_intfdata(iface, data);
  iface->needs_binding = 0;
  iface->condition = USB_INTERFACE_BOUND;

  // An unregistered interface is not yet known to the driver core, so setting the fields above is
  // the whole claim. For a registered one the core has to record the binding, and its failure
  // undoes all four fields.
  if (device_is_registered(dev)) retval = device_bind_driver(dev);
  if (retval) {
    dev->driver = nullptr;
    usb_set_intfdata(iface, nullptr);
    iface->needs_binding = needs_binding;
    iface->condition = USB_INTERFACE_UNBOUND;
  }
  return retval;
}

// Counterpart of usb_driver_claim_interface, also usable on an interface bound through probe. It
// silently does nothing if another driver or none holds the interface, or if it is not fully
// bound, for example when its unbind is already running.
void usb_driver_release_interface(struct usb_driver *driver, struct usb_interface *iface) {
  struct device *dev = &iface->dev;
  if (!dev->driver || dev->driver != &driver->drvwrap.driver) return;
  if (iface->condition != USB_INTERFACE_BOUND) return;
  iface->condition = USB_INTERFACE_UNBINDING;
  if (device_is_registered(dev)) {
    device_release_driver(dev);
  } else {
    // The core has no record of this binding, so its work is done by hand: the remove callback
    // runs under the device mutex and the driver pointer is cleared afterwards.
    mutex_lock(&dev->mutex);
    usb_remove_interface_driver(dev);
    dev->driver = nullptr;
    mutex_unlock(&dev->mutex);
  }
}

// Marks the interface even if nothing was bound, so usb_rebind_marked_interfaces will also try to
// find a driver for one that had none.
void usb_force_unbind_interface(struct usb_interface *intf) {
  struct device_driver *drv = intf->dev.driver;
  if (drv && !is_usb_device_driver(drv)) usb_driver_release_interface(to_usb_driver(drv), intf);
  intf->needs_binding = 1;
}

// Works in two passes: marked interfaces are first unbound, and only then are drivers attached.
// With a single pass, a probe that claims a sibling interface could get -EBUSY because the sibling
// still had its old driver.
void usb_rebind_marked_interfaces(struct usb_device *udev) {
  struct usb_config_entry *config = udev->actconfig;
  if (!config) return;
  for (int i = 0; i < config->desc.bNumInterfaces && i < USB_MAXINTERFACES; ++i) {
    struct usb_interface *intf = config->interface[i];
    if (intf && intf->dev.driver && intf->needs_binding) usb_force_unbind_interface(intf);
  }
  for (int i = 0; i < config->desc.bNumInterfaces && i < USB_MAXINTERFACES; ++i) {
    struct usb_interface *intf = config->interface[i];
    // The flag is read afresh because a probe started earlier in this loop may have claimed this
    // interface, and claiming clears it.
    if (!intf || !intf->needs_binding) continue;
    // Cleared here as well as in probe, since no probe runs when no driver matches and the mark
    // would otherwise remain.
    intf->needs_binding = 0;
    int rc = device_attach(&intf->dev);
    if (rc < 0 && rc != -EPROBE_DEFER) dev_warn(&intf->dev, "rebind failed: %d\n", rc);
  }
}

// ---- dynamic ids ----------------------------------------------------------------------------------

ssize_t usb_store_new_id(struct usb_dynids *dynids, const struct usb_id_entry *id_table, struct device_driver *driver,
                         const char *buf, size_t count) {
  // The input is two to five hexadecimal numbers: vendor, product, interface class, then a
  // reference vendor and product. "1234 5678 ff" gives three fields and adds an id limited to
  // class 0xff. With four fields the lone reference vendor has no effect.
  unsigned int idVendor = 0, idProduct = 0, bInterfaceClass = 0, refVendor = 0, refProduct = 0;
  int fields = sscanf(buf, "%x %x %x %x %x", &idVendor, &idProduct, &bInterfaceClass, &refVendor, &refProduct);
  if (fields < 2) return -EINVAL;

  // The zeroed memory matters: without a reference id, driver_info stays 0, and without a class,
  // bInterfaceClass stays 0, which usb_show_dynids takes as "no class".
  struct usb_dynamic_id *dynid = (struct usb_dynamic_id *)kzalloc(sizeof(*dynid), GFP_KERNEL);
  if (!dynid) return -ENOMEM;
  INIT_LIST_HEAD(&dynid->node);
  dynid->id.idVendor = (u16)idVendor;
  dynid->id.idProduct = (u16)idProduct;
  dynid->id.match_flags = USB_DEVICE_ID_MATCH_DEVICE;
  // Class 0 counts as not given, so "1234 5678 0" adds the same id as "1234 5678". It serves as a
  // placeholder when just the reference id is wanted.
  if (fields > 2 && bInterfaceClass) {
    if (bInterfaceClass > 255) {
      kfree(dynid);
      return -EINVAL;
    }
    dynid->id.bInterfaceClass = (u8)bInterfaceClass;
    dynid->id.match_flags |= USB_DEVICE_ID_MATCH_INT_CLASS;
  }
  // The reference pair names an entry of the driver's static table whose driver_info is copied, so
  // the new device is handled like a known one. A pair that is not in the table is an error, and
  // nothing is added.
  if (fields > 4) {
    const struct usb_id_entry *id = id_table;
    if (!id) {
      kfree(dynid);
      return -ENODEV;
    }
    for (; id->match_flags; id++) {
      if (id->idVendor == refVendor && id->idProduct == refProduct) {
        dynid->id.driver_info = id->driver_info;
        break;
      }
    }
    // The loop stops either on the entry it found or on the end marker, and zero match_flags
    // identify the marker.
    if (!id->match_flags) {
      kfree(dynid);
      return -ENODEV;
    }
  }

  unsigned long flags;
  spin_lock_irqsave(&dynids->lock, flags);
  list_add_tail(&dynid->node, &dynids->list);
  spin_unlock_irqrestore(&dynids->lock, flags);

  // The id has to be on the list before this call, which offers the driver to the devices already
  // present; they match through the new entry. The entry stays on the list even if attaching
  // returns an error.
  int retval = driver_attach(driver);
  if (retval) return retval;
  return (ssize_t)count;
}

// Prints one line per id, in the form that "new_id" accepts, such as "1234 5678 ff" or "1234
// 5678". A reference id is not shown, since only its driver_info was kept.
ssize_t usb_show_dynids(struct usb_dynids *dynids, char *buf) {
  struct usb_dynamic_id *dynid;
  size_t count = 0;
  const size_t page = 4096;
  unsigned long flags;
  spin_lock_irqsave(&dynids->lock, flags);  // a "remove_id" write frees entries
  list_for_each_entry(dynid, &dynids->list, node) {
    if (count >= page) break;
    if (dynid->id.bInterfaceClass != 0)
      count += (size_t)scnprintf(&buf[count], page - count, "%04x %04x %02x\n", dynid->id.idVendor,
                                 dynid->id.idProduct, dynid->id.bInterfaceClass);
    else
      count += (size_t)scnprintf(&buf[count], page - count, "%04x %04x\n", dynid->id.idVendor, dynid->id.idProduct);
  }
  spin_unlock_irqrestore(&dynids->lock, flags);
  return (ssize_t)count;
}

static ssize_t new_id_show(struct device_driver *driver, char *buf) {
  struct usb_driver *usb_drv = to_usb_driver(driver);
  return usb_show_dynids(&usb_drv->dynids, buf);
}

static ssize_t new_id_store(struct device_driver *driver, const char *buf, size_t count) {
  struct usb_driver *usb_drv = to_usb_driver(driver);
  return usb_store_new_id(&usb_drv->dynids, usb_drv->id_table, driver, buf, count);
}

// Removes the first id with this vendor and product, whatever its interface class. A duplicate
// needs another write. The write succeeds even if no id fits, and devices already bound keep their
// driver.
static ssize_t remove_id_store(struct device_driver *driver, const char *buf, size_t count) {
  struct usb_driver *usb_driver = to_usb_driver(driver);
  unsigned int idVendor, idProduct;
  if (sscanf(buf, "%x %x", &idVendor, &idProduct) < 2) return -EINVAL;
  struct usb_dynamic_id *dynid, *n;
  unsigned long flags;
  spin_lock_irqsave(&usb_driver->dynids.lock, flags);
  // The _safe form holds the next entry in n, because the current one may be freed inside the
  // loop.
  list_for_each_entry_safe(dynid, n, &usb_driver->dynids.list, node) {
    if (dynid->id.idVendor == idVendor && dynid->id.idProduct == idProduct) {
      list_del(&dynid->node);
      kfree(dynid);
      break;
    }
  }
  spin_unlock_irqrestore(&usb_driver->dynids.lock, flags);
  return (ssize_t)count;
}

static struct driver_attribute_file driver_attr_new_id = {
    {"new_id", 0644}, new_id_show, new_id_store};
// Reading "remove_id" prints the same list as "new_id", which shows what can be removed.
static struct driver_attribute_file driver_attr_remove_id = {
    {"remove_id", 0644}, new_id_show, remove_id_store};

// Used both when creating and when removing the files, so no_dynamic_id and probe must not change
// while the driver is registered. A driver without probe could not be bound through a new id.
static bool wants_dynid_files(const struct usb_driver *usb_drv) {
  return !usb_drv->no_dynamic_id && usb_drv->probe != nullptr;
}

// Creates both files or neither: if the second fails, the first is taken away again. A driver that
// wants no files counts as success.
static int usb_create_newid_files(struct usb_driver *usb_drv) {
  if (!wants_dynid_files(usb_drv)) return 0;
  int error = driver_create_file(&usb_drv->drvwrap.driver, &driver_attr_new_id);
  if (error == 0) {
    error = driver_create_file(&usb_drv->drvwrap.driver, &driver_attr_remove_id);
    if (error) driver_remove_file(&usb_drv->drvwrap.driver, &driver_attr_new_id);
  }
  return error;
}

static void usb_remove_newid_files(struct usb_driver *usb_drv) {
  if (!wants_dynid_files(usb_drv)) return;
  driver_remove_file(&usb_drv->drvwrap.driver, &driver_attr_remove_id);
  driver_remove_file(&usb_drv->drvwrap.driver, &driver_attr_new_id);
}

// Empties the list at the end of usb_deregister, when the driver is no longer registered for
// matching.
static void usb_free_dynids(struct usb_driver *usb_drv) {
  struct usb_dynamic_id *dynid, *n;
  unsigned long flags;
  spin_lock_irqsave(&usb_drv->dynids.lock, flags);
  list_for_each_entry_safe(dynid, n, &usb_drv->dynids.list, node) {
    list_del(&dynid->node);
    kfree(dynid);
  }
  spin_unlock_irqrestore(&usb_drv->dynids.lock, flags);
}

// ---- registration ---------------------------------------------------------------------------------

int usb_register_driver(struct usb_driver *new_driver, struct module *owner, const char *mod_name) {
  if (usb_disabled()) return -ENODEV;

  // The flag is 0 here and 1 in usb_register_device_driver; the two kinds also get different probe
  // and remove callbacks on the same bus.
  new_driver->drvwrap.for_devices = 0;
  new_driver->drvwrap.driver.name = new_driver->name;
  new_driver->drvwrap.driver.bus = &usb_bus_type;
  new_driver->drvwrap.driver.probe = usb_probe_interface;
  new_driver->drvwrap.driver.remove = usb_remove_interface_driver;
  new_driver->drvwrap.driver.owner = owner;
  new_driver->drvwrap.driver.module_name = mod_name;
  new_driver->drvwrap.driver.device_groups = new_driver->dev_groups;
  // Must come before driver_register, which can match and probe present devices at once, and both
  // of those walk this list under this lock.
  spin_lock_init(&new_driver->dynids.lock);
  INIT_LIST_HEAD(&new_driver->dynids.list);

  int retval = driver_register(&new_driver->drvwrap.driver);
  if (retval) return retval;

  retval = usb_create_newid_files(new_driver);
  if (retval) {
    // Devices may have been bound since driver_register, so the driver is fully unregistered and
    // not just reported as failed.
    driver_unregister(&new_driver->drvwrap.driver);
    pr_err("%s: error %d registering interface driver %s\n", "usbcore", retval, new_driver->name);
    return retval;
  }
  pr_info("%s: registered new interface driver %s\n", "usbcore", new_driver->name);
  return 0;
}

void usb_deregister(struct usb_driver *driver) {
  pr_info("%s: deregistering interface driver %s\n", "usbcore", driver->name);
  // The order matters. Removing the files first stops new ids from being written, and the ids are
  // freed last because matching and probing use the list until the driver is unregistered.
  usb_remove_newid_files(driver);
  driver_unregister(&driver->drvwrap.driver);
  usb_free_dynids(driver);
}

// Called for each device after a new whole-device driver is registered. It moves a device over
// only if the generic driver holds it and the new driver applies, so devices with another
// specialised driver are left alone.
static int usb_reprobe_generic_bound(struct usb_device *udev, void *data) {
  struct usb_whole_device_driver *new_udriver = (struct usb_whole_device_driver *)data;
  if (udev->dev.driver != &usb_generic_driver.drvwrap.driver) return 0;
  if (!usb_whole_driver_applies(udev, new_udriver)) return 0;
  int ret = device_reprobe(&udev->dev);
  if (ret && ret != -EPROBE_DEFER) dev_err(&udev->dev, "Failed to reprobe device (error %d)\n", ret);
  // Returns 0 even after a failed reprobe, because a non-zero value would end the walk and skip
  // the remaining devices.
  return 0;
}

int usb_register_device_driver(struct usb_whole_device_driver *new_udriver, struct module *owner) {
  if (usb_disabled()) return -ENODEV;
  new_udriver->drvwrap.for_devices = 1;
  new_udriver->drvwrap.driver.name = new_udriver->name;
  new_udriver->drvwrap.driver.bus = &usb_bus_type;
  new_udriver->drvwrap.driver.probe = usb_probe_whole_device;
  new_udriver->drvwrap.driver.remove = usb_unbind_whole_device;
  new_udriver->drvwrap.driver.owner = owner;
  new_udriver->drvwrap.driver.device_groups = new_udriver->dev_groups;

  int retval = driver_register(&new_udriver->drvwrap.driver);
  if (!retval) {
    pr_info("%s: registered new device driver %s\n", "usbcore", new_udriver->name);
    // Must follow registration, since the reprobe can choose the new driver only once the bus
    // knows it. Failures of single devices do not affect the result of the registration.
    usb_for_each_dev(new_udriver, usb_reprobe_generic_bound);
  } else {
    pr_err("%s: error %d registering device driver %s\n", "usbcore", retval, new_udriver->name);
  }
  return retval;
}

void usb_deregister_device_driver(struct usb_whole_device_driver *udriver) {
  pr_info("%s: deregistering device driver %s\n", "usbcore", udriver->name);
  driver_unregister(&udriver->drvwrap.driver);
}
