// Configuration and interface changes: installing and removing a device's
// configurations and their interfaces, alternate settings, resetting the
// current configuration, turning endpoints on and off, queued configuration
// changes and the authorisation of single interfaces.  The caller holds the
// device lock (the queued change takes it itself).
#include "nolvo/errno.h"
#include "nolvo/mutex.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/usb_hcd.h"
#include "usb_internal.h"

// ---- turning endpoints on and off ------------------------------------------------------------

// Takes an endpoint out of service: disabled, its URBs flushed; with reset_hardware
// its table slot is cleared (endpoint 0 stays) and the controller drops it.
void usb_stop_endpoint(struct usb_device *dev, unsigned int epaddr, bool reset_hardware) {
  unsigned int epnum = epaddr & USB_ENDPOINT_NUMBER_MASK;
  // An address such as 0x81 has the direction bit set and selects ep_in[1], while 0x01 selects
  // ep_out[1], so the two directions of one endpoint number are stopped separately.
  struct usb_endpoint_entry **slot = (epaddr & USB_DIR_IN) ? &dev->ep_in[epnum] : &dev->ep_out[epnum];
  struct usb_endpoint_entry *ep = *slot;
  // The slot is emptied before the flush, so lookups such as the one in usb_reset_endpoint() no
  // longer find the endpoint; ep keeps the pointer for the steps below. Endpoint 0 keeps its slot
  // because control requests still go through it.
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
    // This pass only disables and flushes. The table slots must stay filled, because the second
    // loop finds the entries through them when it has the controller drop each one.
    for (int i = first; i < 16; ++i) {
      usb_stop_endpoint(dev, (unsigned int)i, false);
      usb_stop_endpoint(dev, (unsigned int)i | USB_DIR_IN, false);
    }
    // Taken here, so callers must not hold the mutex already; usb_reset_configuration() therefore
    // stops the endpoints before it locks.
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


// ---- interfaces -------------------------------------------------------------------------------

// The endpoint devices of an interface's current altsetting, made once while
// the interface is registered and not being unregistered.
static void create_intf_ep_devs(struct usb_interface *intf) {
  if (intf->ep_devs_created || intf->unregistering) return;
  usb_create_ep_devs(&intf->dev, intf->cur_altsetting, interface_to_usbdev(intf));
  intf->ep_devs_created = 1;
}

// Clearing the flag lets create_intf_ep_devs() build the endpoint devices anew for another
// altsetting. A second call without a creation in between does nothing.
static void remove_intf_ep_devs(struct usb_interface *intf) {
  if (!intf->ep_devs_created) return;
  usb_remove_ep_devs(intf);
  intf->ep_devs_created = 0;
}

// Runs when the last reference to the interface's device is dropped and gives back what
// usb_set_configuration() took for it: a reference on the altsetting set, one on the parent
// device, and the allocation.
static void usb_interface_release(struct device *dev) {
  struct usb_interface *intf = to_usb_interface(dev);
  struct usb_altsetting_set *set = intf->altsetting_set;
  if (set && --set->ref == 0) usb_altsetting_set_release(set);
  // The parent pointer is read through dev, which lies inside intf, so this has to come before the
  // kfree().
  usb_put_dev(to_usb_device(dev->parent));
  kfree(intf);
}

const struct device_type usb_if_device_type = {
    .name = "usb_interface",
    .groups = usb_interface_groups,
    .uevent = usb_if_uevent,
    .devnode = nullptr,
    .release = usb_interface_release,
    .pm = nullptr,
};

// The work item is embedded in the interface, so a reference on the interface must be held from
// queueing until the usb_put_intf() at the end. That reference is dropped even if the device could
// not be locked and no reset was made; intf may be freed by it.
static void usb_interface_reset_work(struct work_item *work) {
  struct usb_interface *intf = container_of(work, struct usb_interface, reset_ws);
  struct usb_device *udev = interface_to_usbdev(intf);
  if (usb_lock_device_for_reset(udev, intf) == 0) {
    usb_reset_device(udev);
    usb_unlock_device(udev);
  }
  usb_put_intf(intf);
}

// Altsetting number 0 is the default, but it need not be the first array entry or exist at all.
// Without a number 0 the first entry is used, so the result is not null.
static struct usb_altsetting *first_altsetting(struct usb_interface *intf) {
  struct usb_altsetting *alt = usb_altnum_to_altsetting(intf, 0);
  return alt ? alt : &intf->altsetting[0];
}

// The interface association covering interface number `inum`: the first
// match; every further match is reported.
static struct usb_interface_assoc_descriptor *find_iad(struct usb_device *dev, struct usb_config_entry *config,
                                                       u8 inum) {
  struct usb_interface_assoc_descriptor *found = nullptr;
  for (int i = 0; i < USB_MAXIADS && config->intf_assoc[i]; i++) {
    struct usb_interface_assoc_descriptor *iad = config->intf_assoc[i];
    // First interface 2 with a count of 3 covers 2 to 4. With a count of 0 and first 0, last would
    // wrap to the largest unsigned value and match every number, so an empty association is
    // skipped.
    unsigned int first = iad->bFirstInterface, last = first + iad->bInterfaceCount - 1u;
    if (!iad->bInterfaceCount || inum < first || inum > last) continue;
    if (!found)
      found = iad;
    else
      dev_err(&dev->dev, "Interface #%d referenced by multiple IADs\n", inum);
  }
  return found;
}

// Takes down the active configuration, if there is one, and stops the endpoints in either case. A
// caller that still has control requests to send passes skip_ep0, as usb_set_configuration() does.
void usb_unconfigure_device(struct usb_device *dev, int skip_ep0) {
  struct usb_config_entry *config = dev->actconfig;
  if (config) {
    int n = config->desc.bNumInterfaces;
    if (n > USB_MAXINTERFACES) n = USB_MAXINTERFACES;
    // All are marked first, so that no change is made to one of them meanwhile.
    for (int i = 0; i < n; i++)
      if (config->interface[i]) config->interface[i]->unregistering = 1;
    // Unregistering and dropping the references are separate loops, so that a driver being unbound
    // from one interface still finds its sibling interfaces in the configuration.
    for (int i = 0; i < n; i++) {
      struct usb_interface *intf = config->interface[i];
      // An interface whose device_add() failed is in the array without being registered. It is
      // skipped here, but its reference is still dropped in the next loop.
      if (!intf || !device_is_registered(&intf->dev)) continue;
      dev_dbg(&dev->dev, "unregistering interface %s\n", dev_name(&intf->dev));
      remove_intf_ep_devs(intf);
      device_del(&intf->dev);
    }
    for (int i = 0; i < n; i++) {
      if (config->interface[i]) put_device(&config->interface[i]->dev);
      config->interface[i] = nullptr;
    }
  }
  usb_disable_lpm(dev);
  usb_disable_ltm(dev);
  dev->actconfig = nullptr;
  // Only a configured device steps back to the address state; a device in another state, such as
  // one already marked as detached, keeps it.
  if (dev->state == USB_STATE_CONFIGURED) usb_set_device_state(dev, USB_STATE_ADDRESS);
  usb_stop_device_endpoints(dev, skip_ep0 ? 1 : 0);
}

// ---- queued configuration changes ---------------------------------------------------------------

namespace {
// One queued change. It holds a reference on udev until the worker is done, and it sits on
// set_config_list so that cancel_async_set_config() can find it.
struct usb_set_config_request {
  struct usb_device *udev;
  int config;
  struct work_item work;
  struct list_head node;
};
LIST_HEAD(set_config_list);
DEFINE_SPINLOCK(set_config_lock);
// Must be below -1, since -1 is a real request for the unconfigured state and the worker carries
// out anything from -1 upwards.
constexpr int CONFIG_CANCELLED = -999;

// Requests are marked, not removed: their work items are already scheduled, and each worker
// unlinks and frees its own request.
void cancel_async_set_config(struct usb_device *udev) {
  struct usb_set_config_request *req;
  spin_lock(&set_config_lock);
  list_for_each_entry(req, &set_config_list, node) {
    if (req->udev == udev) req->config = CONFIG_CANCELLED;
  }
  spin_unlock(&set_config_lock);
}

void usb_set_config_work(struct work_item *work) {
  struct usb_set_config_request *req = container_of(work, struct usb_set_config_request, work);
  struct usb_device *udev = req->udev;
  // Whoever calls usb_set_configuration() directly holds this lock too. Such a change has
  // therefore either finished, and marked this request as cancelled, or it starts after this one
  // is done.
  usb_lock_device(udev);
  spin_lock(&set_config_lock);
  // Unlinked before the change, because usb_set_configuration() marks what is still listed for the
  // device. It also takes set_config_lock itself, so the lock must be free again by then.
  list_del(&req->node);
  spin_unlock(&set_config_lock);
  if (req->config >= -1) usb_set_configuration(udev, req->config);
  usb_unlock_device(udev);
  usb_put_dev(udev);
  kfree(req);
}
}  // namespace

// Returns 0 once the change is queued; the outcome of the change itself is not reported. As the
// device lock is taken only in the worker, a driver may call this while the lock is held around
// it.
int usb_driver_set_configuration(struct usb_device *udev, int config) {
  struct usb_set_config_request *req = (struct usb_set_config_request *)kmalloc(sizeof(*req), GFP_KERNEL);
  if (!req) return -ENOMEM;
  req->udev = udev;
  req->config = config;
  INIT_WORK(&req->work, usb_set_config_work);
  spin_lock(&set_config_lock);
  list_add_tail(&req->node, &set_config_list);
  spin_unlock(&set_config_lock);
  // The reference has to be taken before schedule_work(), since the worker may run at once and
  // drop it.
  usb_get_dev(udev);
  schedule_work(&req->work);
  return 0;
}

// ---- configurations -------------------------------------------------------------------------------

int usb_set_configuration(struct usb_device *dev, int configuration) {
  struct usb_config_entry *cp = nullptr;
  struct usb_interface **new_interfaces = nullptr;
  struct usb_hcd *hcd = bus_to_hcd(dev->bus);
  int i, ret, nintf = 0;

  // For an unauthorised device any requested value becomes 0, so the call ends in the unconfigured
  // state and not in an error.
  if (dev->authorized == 0 || configuration == -1) {
    configuration = 0;
  } else {
    // Configurations are matched by the value in their descriptor, which need not equal the array
    // index.
    for (i = 0; i < dev->descriptor.bNumConfigurations && dev->config; i++) {
      if (dev->config[i].desc.bConfigurationValue == configuration) {
        cp = &dev->config[i];
        break;
      }
    }
  }
  if (!cp && configuration != 0) return -EINVAL;
  // The value 0 means unconfigured; a configuration numbered 0 is a device's fault, used all the same.
  if (cp && configuration == 0) dev_warn(&dev->dev, "config 0 descriptor??\n");

  // Everything new is allocated before anything changes.
  if (cp) {
    nintf = cp->desc.bNumInterfaces;
    if (nintf > USB_MAXINTERFACES) nintf = USB_MAXINTERFACES;
    // Room for at least one pointer is requested, so a configuration without interfaces does not
    // ask for zero bytes. GFP_NOIO keeps the allocation from starting I/O that might depend on
    // this very device.
    new_interfaces = (struct usb_interface **)kmalloc(sizeof(*new_interfaces) * (size_t)(nintf ? nintf : 1), GFP_NOIO);
    if (!new_interfaces) return -ENOMEM;
    for (int n = 0; n < nintf; ++n) {
      new_interfaces[n] = (struct usb_interface *)kzalloc(sizeof(struct usb_interface), GFP_NOIO);
      if (!new_interfaces[n]) {
        ret = -ENOMEM;
        while (--n >= 0) kfree(new_interfaces[n]);
        kfree(new_interfaces);
        return ret;
      }
    }
    // bMaxPower counts in 2 mA steps, or 8 mA from SuperSpeed on. With 500 mA available, a
    // high-speed value of 251 means 502 mA and warns about 2 mA; the configuration is used all the
    // same.
    int unit = dev->speed >= USB_SPEED_SUPER ? 8 : 2;
    i = (int)dev->bus_mA - cp->desc.bMaxPower * unit;
    if (i < 0) dev_warn(&dev->dev, "new config #%d exceeds power limit by %dmA\n", configuration, -i);
  }

  // Endpoint 0 is kept, because SET_CONFIGURATION is sent through it. From here on the former
  // configuration is gone, even if a later step fails.
  if (dev->state != USB_STATE_ADDRESS) usb_unconfigure_device(dev, 1);
  cancel_async_set_config(dev);

  mutex_lock(hcd->bandwidth_mutex);
  if (dev->actconfig && usb_disable_lpm(dev)) {
    dev_err(&dev->dev, "%s Failed to disable LPM\n", "usb_set_configuration");
    mutex_unlock(hcd->bandwidth_mutex);
    ret = -ENOMEM;
    goto free_interfaces;
  }
  // The controller has to accept the new endpoints before the device is told to switch. The
  // interfaces are not yet in cp->interface at this point, so the error path can free them with
  // plain kfree().
  ret = usb_hcd_alloc_bandwidth(dev, cp, nullptr, nullptr);
  if (ret < 0) {
    if (dev->actconfig) usb_enable_lpm(dev);
    mutex_unlock(hcd->bandwidth_mutex);
    goto free_interfaces;
  }

  for (i = 0; i < nintf; ++i) {
    struct usb_interface *intf = new_interfaces[i];
    cp->interface[i] = intf;
    struct usb_altsetting_set *set = cp->intf_cache[i];
    intf->altsetting_set = set;
    // Dropped again by usb_interface_release(), also when the request below fails and the
    // interfaces go through put_device().
    set->ref++;
    intf->altsetting = set->altsetting;
    intf->num_altsetting = set->num_altsetting;
    intf->authorized = hcd_flag(hcd, HCD_FLAG_INTF_AUTHORIZED);
    struct usb_altsetting *alt = first_altsetting(intf);
    intf->intf_assoc = find_iad(dev, cp, alt->desc.bInterfaceNumber);
    intf->cur_altsetting = alt;
    usb_start_interface_endpoints(dev, intf, true);
    intf->dev.parent = &dev->dev;
    intf->dev.fwnode = dev->dev.fwnode;
    intf->dev.driver = nullptr;
    intf->dev.bus = &usb_bus_type;
    intf->dev.type = &usb_if_device_type;
    INIT_WORK(&intf->reset_ws, usb_interface_reset_work);
    intf->minor = -1;
    // From here on the interface is reference counted and has to be given up with put_device(),
    // not kfree().
    device_initialize(&intf->dev);
    // Bus 1, device path "2.3", configuration 1 and interface 0 give the name "1-2.3:1.0".
    dev_set_name(&intf->dev, "%d-%s:%d.%d", dev->bus->busnum, dev->devpath, configuration,
                 alt->desc.bInterfaceNumber);
    usb_get_dev(dev);
  }
  // Only the array is freed; the interfaces now belong to cp->interface.
  kfree(new_interfaces);
  new_interfaces = nullptr;

  ret = usb_control_msg_send(dev, 0, USB_REQ_SET_CONFIGURATION, 0, (u16)configuration, 0, nullptr, 0,
                             USB_CTRL_SET_TIMEOUT, GFP_NOIO);
  if (ret && cp) {
    // The old configuration is gone: the device stays unconfigured.
    usb_hcd_alloc_bandwidth(dev, nullptr, nullptr, nullptr);
    for (i = 0; i < nintf; ++i) {
      usb_stop_interface_endpoints(dev, cp->interface[i], true);
      put_device(&cp->interface[i]->dev);
      cp->interface[i] = nullptr;
    }
    cp = nullptr;
  }
  dev->actconfig = cp;
  mutex_unlock(hcd->bandwidth_mutex);

  // Reached for a requested value 0 and after a failed request. ret is 0 if the device accepted
  // the value 0, and the error otherwise.
  if (!cp) {
    usb_set_device_state(dev, USB_STATE_ADDRESS);
    return ret;
  }
  usb_set_device_state(dev, USB_STATE_CONFIGURED);

  if (cp->string == nullptr && !(dev->quirks & USB_QUIRK_CONFIG_INTF_STRINGS))
    cp->string = usb_dup_string(dev, cp->desc.iConfiguration);

  usb_unlocked_enable_lpm(dev);
  usb_enable_ltm(dev);

  // Drivers bind as each interface is added; the bandwidth mutex is free, so that probes may change altsettings.
  for (i = 0; i < nintf; ++i) {
    struct usb_interface *intf = cp->interface[i];
    if (!intf) continue;
    dev_dbg(&dev->dev, "adding %s (config #%d, interface %d)\n", dev_name(&intf->dev), configuration,
            intf->cur_altsetting->desc.bInterfaceNumber);
    intf->dev.power.async_suspend = true;
    // A failure costs just this interface: it stays in cp->interface unregistered, the others are
    // still added, and the function returns 0.
    ret = device_add(&intf->dev);
    if (ret != 0) {
      dev_err(&dev->dev, "device_add(%s) --> %d\n", dev_name(&intf->dev), ret);
      continue;
    }
    usb_add_interface_files(intf);
    create_intf_ep_devs(intf);
  }
  return 0;

free_interfaces:
  // new_interfaces is null when the device was being unconfigured, and then nothing has to be
  // freed.
  if (new_interfaces) {
    for (i = 0; i < nintf; ++i) kfree(new_interfaces[i]);
    kfree(new_interfaces);
  }
  return ret;
}

// Sends the active configuration's value again and puts each interface back to its default
// altsetting. The interface devices stay registered, so drivers remain bound, unlike in
// usb_set_configuration().
int usb_reset_configuration(struct usb_device *dev) {
  struct usb_config_entry *config = dev->actconfig;
  struct usb_hcd *hcd = bus_to_hcd(dev->bus);
  if (dev->state == USB_STATE_SUSPENDED) return -EHOSTUNREACH;
  if (!config) return -EINVAL;  // nothing to reset

  usb_stop_device_endpoints(dev, 1);  // all but endpoint 0
  mutex_lock(hcd->bandwidth_mutex);
  if (usb_disable_lpm(dev)) {
    dev_err(&dev->dev, "%s Failed to disable LPM\n", "usb_reset_configuration");
    mutex_unlock(hcd->bandwidth_mutex);
    return -ENOMEM;
  }
  int retval = usb_hcd_alloc_bandwidth(dev, config, nullptr, nullptr);
  if (retval >= 0)
    retval = usb_control_msg_send(dev, 0, USB_REQ_SET_CONFIGURATION, 0, config->desc.bConfigurationValue, 0,
                                  nullptr, 0, USB_CTRL_SET_TIMEOUT, GFP_NOIO);
  // Covers a refused allocation as well as a failed request; after a refusal the request is not
  // sent, so retval still holds the first error.
  if (retval < 0) {
    usb_hcd_alloc_bandwidth(dev, nullptr, nullptr, nullptr);
    usb_enable_lpm(dev);
    mutex_unlock(hcd->bandwidth_mutex);
    return retval;
  }
  mutex_unlock(hcd->bandwidth_mutex);

  int n = config->desc.bNumInterfaces;
  if (n > USB_MAXINTERFACES) n = USB_MAXINTERFACES;
  for (int i = 0; i < n; i++) {
    struct usb_interface *intf = config->interface[i];
    if (!intf) continue;
    struct usb_altsetting *alt = first_altsetting(intf);
    // The files and endpoint devices describe the current altsetting, so they must go before
    // cur_altsetting moves. If it does not move, the endpoint devices stay and
    // create_intf_ep_devs() below finds its flag set.
    if (alt != intf->cur_altsetting) {
      usb_remove_interface_files(intf);
      remove_intf_ep_devs(intf);
    }
    intf->cur_altsetting = alt;
    usb_start_interface_endpoints(dev, intf, true);
    if (device_is_registered(&intf->dev)) {
      usb_add_interface_files(intf);
      create_intf_ep_devs(intf);
    }
  }
  usb_enable_lpm(dev);
  return 0;
}

// The switch goes in the order controller, device, software: bandwidth is exchanged first, then
// the device is asked, and cur_altsetting moves only once that has succeeded.
int usb_set_interface(struct usb_device *dev, int interface, int alternate) {
  struct usb_hcd *hcd = bus_to_hcd(dev->bus);
  if (dev->state == USB_STATE_SUSPENDED) return -EHOSTUNREACH;
  struct usb_interface *iface = usb_ifnum_to_if(dev, (unsigned int)interface);
  if (!iface) {
    dev_dbg(&dev->dev, "selecting invalid interface %d\n", interface);
    return -EINVAL;
  }
  if (iface->unregistering) return -ENODEV;
  struct usb_altsetting *alt = usb_altnum_to_altsetting(iface, (unsigned int)alternate);
  if (!alt) {
    dev_warn(&dev->dev, "selecting invalid altsetting %d\n", alternate);
    return -EINVAL;
  }

  // Flushes without clearing the table slots, so no URB is in flight on endpoints the controller
  // may drop during the bandwidth change. The full removal follows once the device has switched.
  usb_stop_interface_endpoints(dev, iface, false);

  mutex_lock(hcd->bandwidth_mutex);
  if (usb_disable_lpm(dev)) {
    dev_err(&iface->dev, "%s Failed to disable LPM\n", "usb_set_interface");
    mutex_unlock(hcd->bandwidth_mutex);
    return -ENOMEM;
  }
  for (int i = 0; i < iface->cur_altsetting->desc.bNumEndpoints; i++) iface->cur_altsetting->endpoint[i].streams = 0;
  int ret = usb_hcd_alloc_bandwidth(dev, nullptr, iface->cur_altsetting, alt);
  if (ret < 0) {
    dev_info(&dev->dev, "Not enough bandwidth for altsetting %d\n", alternate);
    usb_enable_lpm(dev);
    mutex_unlock(hcd->bandwidth_mutex);
    return ret;
  }

  // A device with this quirk is not sent the request and is treated as if it had stalled. An
  // interface with one altsetting then takes the manual path; one with several fails with -EPIPE.
  if (dev->quirks & USB_QUIRK_NO_SET_INTF)
    ret = -EPIPE;
  else
    ret = usb_control_msg_send(dev, 0, USB_REQ_SET_INTERFACE, USB_RECIP_INTERFACE, (u16)alternate, (u16)interface,
                               nullptr, 0, 5000, GFP_NOIO);

  // A stall on an interface with one altsetting is accepted: the halts are then cleared by hand.
  bool manual = false;
  if (ret == -EPIPE && iface->num_altsetting == 1) {
    dev_dbg(&dev->dev, "manual set_interface for iface %d, alt %d\n", interface, alternate);
    manual = true;
  } else if (ret) {
    // The two altsettings are passed in swapped order, which gives the old one its bandwidth back.
    usb_hcd_alloc_bandwidth(dev, nullptr, alt, iface->cur_altsetting);
    usb_enable_lpm(dev);
    mutex_unlock(hcd->bandwidth_mutex);
    return ret;
  }
  mutex_unlock(hcd->bandwidth_mutex);

  if (iface->cur_altsetting != alt) {
    usb_remove_interface_files(iface);
    remove_intf_ep_devs(iface);
  }
  // Has to run before cur_altsetting changes, since the list of endpoints to stop is read from
  // there.
  usb_stop_interface_endpoints(dev, iface, true);
  iface->cur_altsetting = alt;
  usb_enable_lpm(dev);

  if (manual) {
    // The table slots were emptied above, so usb_clear_halt() clears the halt in the device but
    // finds no entry to reset on the host. The host side is reset by
    // usb_start_interface_endpoints() below.
    for (int i = 0; i < alt->desc.bNumEndpoints; i++) {
      unsigned int epaddr = alt->endpoint[i].desc.bEndpointAddress;
      unsigned int pipe = (unsigned int)__create_pipe(dev, USB_ENDPOINT_NUMBER_MASK & epaddr) |
                          (epaddr & USB_DIR_IN);
      usb_clear_halt(dev, pipe);
    }
  }

  // Data toggles start again in the new altsetting.
  usb_start_interface_endpoints(dev, iface, true);
  if (device_is_registered(&iface->dev)) {
    usb_add_interface_files(iface);
    create_intf_ep_devs(iface);
  }
  return 0;
}

// ---- authorisation of interfaces ------------------------------------------------------------------

void usb_interface_deauthorize(struct usb_interface *intf) {
  // Locks are taken parent first, then interface.
  struct device *parent = intf->dev.parent;
  mutex_lock(&parent->mutex);
  if (intf->authorized) {
    mutex_lock(&intf->dev.mutex);
    intf->authorized = 0;
    mutex_unlock(&intf->dev.mutex);
    // The interface's own mutex is released before this call, because unbinding a driver takes it
    // again; the parent's stays held throughout.
    usb_force_unbind_interface(intf);
  }
  mutex_unlock(&parent->mutex);
}

// Only sets the flag. No driver is bound here, so probing has to be started separately.
void usb_interface_authorize(struct usb_interface *intf) {
  if (!intf->authorized) {
    mutex_lock(&intf->dev.mutex);
    intf->authorized = 1;
    mutex_unlock(&intf->dev.mutex);
  }
}
