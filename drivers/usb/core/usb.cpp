// USB devices and interfaces: creation, names and routes, references, the
// device kind's callbacks, and the helpers drivers call (name tables,
// interval decoding, endpoint and altsetting search, the reset lock,
// firmware properties, coherent buffers); the "usbcore.nousb" parameter and
// the core's start-up.
#include "nolvo/acpi_bus.h"
#include "nolvo/errno.h"
#include "nolvo/fwnode.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/moduleparam.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "nolvo/debugfs.h"
#include "nolvo/notifier.h"
#include "nolvo/usb_hcd.h"
#include "nolvo/usb_hub.h"
#include "nolvo/usb_devfs.h"
#include "usb_internal.h"

#undef MODULE_PARAM_PREFIX
// Creates and releases USB device records and brings the core up in dependency order, undoing the
// finished steps if one fails. A new device pins its host controller, gets its path, route, name
// and authorisation from its parent and port, and drops that pin in the release callback once its
// last reference goes. Around this sit helpers for drivers: they turn numbers into names and
// firmware strings back into numbers through the same tables, and search descriptors and the bus.
// Several hand out references or a held lock that the caller must give back.
#define MODULE_PARAM_PREFIX "usbcore."

static bool nousb;
// Mode 0444 makes the parameter readable in sysfs but not writable there, so it is set at boot.
module_param(nousb, bool, 0444);

bool usb_disabled(void) { return nousb; }

// ---- name tables ----------------------------------------------------------------------------------

static const char *const ep_type_names[] = {"ctrl", "isoc", "bulk", "intr"};
// The position is the USB_SPEED_ value, and usb_get_maximum_speed returns positions too, so the
// order must follow the constants.
static const char *const speed_names[] = {"UNKNOWN",  "low-speed",   "full-speed",      "high-speed",
                                          "wireless", "super-speed", "super-speed-plus"};
// The position is the rate returned by usb_get_maximum_ssp_rate; entry 0 stands for no known rate.
static const char *const ssp_rate_names[] = {"UNKNOWN", "super-speed-plus-gen2x1", "super-speed-plus-gen1x2",
                                             "super-speed-plus-gen2x2"};
// Ordered by device state value; a new state needs its name at the same position.
static const char *const state_names[] = {"not attached", "attached", "powered",    "reconnecting", "unauthenticated",
                                          "default",      "addressed", "configured", "suspended"};
static const char *const otg_state_names[] = {"UNDEFINED",    "b_idle",      "b_srp_init", "b_peripheral",
                                              "b_wait_acon",  "b_host",      "a_idle",     "a_wait_vrise",
                                              "a_wait_bcon",  "a_host",      "a_suspend",  "a_peripheral",
                                              "a_wait_vfall", "a_vbus_err"};
// Positions are the mode values: "host" gives 1, "peripheral" 2 and "otg" 3.
static const char *const dr_mode_names[] = {"", "host", "peripheral", "otg"};

// The result is a static string that must not be freed; an out-of-range type yields "unknown"
// instead of reading past the table.
const char *usb_ep_type_string(int ep_type) {
  if (ep_type < 0 || ep_type >= (int)ARRAY_SIZE(ep_type_names)) return "unknown";
  return ep_type_names[ep_type];
}
// Out-of-range speeds are folded into USB_SPEED_UNKNOWN, so they share its table entry.
const char *usb_speed_string(int speed) {
  if (speed < 0 || speed >= (int)ARRAY_SIZE(speed_names)) speed = USB_SPEED_UNKNOWN;
  return speed_names[speed];
}
const char *usb_state_string(int state) {
  if (state < 0 || state >= (int)ARRAY_SIZE(state_names)) return "UNKNOWN";
  return state_names[state];
}
const char *usb_otg_state_string(int state) {
  if (state < 0 || state >= (int)ARRAY_SIZE(otg_state_names)) return "UNDEFINED";
  return otg_state_names[state];
}

// ---- firmware properties --------------------------------------------------------------------------

int usb_get_maximum_speed(struct device *dev) {
  const char *s = nullptr;
  if (device_property_read_string(dev, "maximum-speed", &s) < 0 || !s) return USB_SPEED_UNKNOWN;
  // The rate names are tried first, since one such as "super-speed-plus-gen2x1" is not in
  // speed_names. Only a rate above 0 counts, so the string "UNKNOWN" falls through to the speed
  // table.
  int rate = match_string(ssp_rate_names, ARRAY_SIZE(ssp_rate_names), s);
  if (rate > 0) return USB_SPEED_SUPER_PLUS;
  int speed = match_string(speed_names, ARRAY_SIZE(speed_names), s);
  // The index is the speed itself: "high-speed" is entry 3. A missing property and an unlisted
  // string both give USB_SPEED_UNKNOWN.
  return speed < 0 ? USB_SPEED_UNKNOWN : speed;
}
// Reads the same property as usb_get_maximum_speed but matches rate names only, so plain
// "super-speed-plus" gives USB_SSP_GEN_UNKNOWN.
int usb_get_maximum_ssp_rate(struct device *dev) {
  const char *s = nullptr;
  if (device_property_read_string(dev, "maximum-speed", &s) < 0 || !s) return USB_SSP_GEN_UNKNOWN;
  int rate = match_string(ssp_rate_names, ARRAY_SIZE(ssp_rate_names), s);
  return rate < 0 ? USB_SSP_GEN_UNKNOWN : rate;
}
int usb_get_dr_mode(struct device *dev) {
  const char *s = nullptr;
  if (device_property_read_string(dev, "dr_mode", &s) < 0 || !s) return USB_DR_MODE_UNKNOWN;
  int mode = match_string(dr_mode_names, ARRAY_SIZE(dr_mode_names), s);
  return mode < 0 ? USB_DR_MODE_UNKNOWN : mode;
}

// ---- interval decoding ----------------------------------------------------------------------------

unsigned int usb_decode_interval(const struct usb_endpoint_descriptor *epd, int speed) {
  unsigned int b = epd->bInterval, interval = 0;
  // Picks the time unit: microframes of 125 microseconds from high speed up, frames of 1000 below.
  bool high = speed >= USB_SPEED_HIGH;
  switch (usb_endpoint_type(epd)) {
    case USB_ENDPOINT_XFER_CONTROL:
      if (speed == USB_SPEED_HIGH) interval = b;
      break;
    case USB_ENDPOINT_XFER_ISOC:
      // The descriptor holds an exponent here: 4 means 1 << 3 = 8 units. Zero is kept apart
      // because the shift would be by -1.
      interval = b ? 1u << (b - 1) : 0;
      break;
    case USB_ENDPOINT_XFER_BULK:
      // For high-speed control and bulk OUT the value is a plain count; at other speeds, and for
      // bulk IN, the result stays 0.
      if (speed == USB_SPEED_HIGH && usb_endpoint_dir_out(epd)) interval = b;
      break;
    case USB_ENDPOINT_XFER_INT:
      if (high)
        interval = b ? 1u << (b - 1) : 0;
      else
        interval = b;
      break;
  }
  // The result is in microseconds. An interrupt bInterval of 4 gives 8 * 125 = 1000 at high speed
  // and 4 * 1000 = 4000 at full speed.
  return interval * (high ? 125 : 1000);
}

// ---- endpoint, interface and altsetting search ----------------------------------------------------

static bool match_endpoint(struct usb_endpoint_descriptor *epd, struct usb_endpoint_descriptor **bulk_in,
                           struct usb_endpoint_descriptor **bulk_out, struct usb_endpoint_descriptor **int_in,
                           struct usb_endpoint_descriptor **int_out) {
  // Puts the endpoint into its slot if that slot is wanted and still empty, so the first match
  // wins. A break means a slot was filled and leads to the completeness test; returning false
  // tells the caller to go on.
  switch (usb_endpoint_type(epd)) {
    case USB_ENDPOINT_XFER_BULK:
      if (usb_endpoint_dir_in(epd)) {
        if (bulk_in && !*bulk_in) {
          *bulk_in = epd;
          break;
        }
      } else if (bulk_out && !*bulk_out) {
        *bulk_out = epd;
        break;
      }
      return false;
    case USB_ENDPOINT_XFER_INT:
      if (usb_endpoint_dir_in(epd)) {
        if (int_in && !*int_in) {
          *int_in = epd;
          break;
        }
      } else if (int_out && !*int_out) {
        *int_out = epd;
        break;
      }
      return false;
    default:
      return false;
  }
  // A null slot pointer means that kind is not wanted and counts as satisfied.
  return (!bulk_in || *bulk_in) && (!bulk_out || *bulk_out) && (!int_in || *int_in) && (!int_out || *int_out);
}

static int find_common_endpoints(struct usb_altsetting *alt, struct usb_endpoint_descriptor **bulk_in,
                                 struct usb_endpoint_descriptor **bulk_out, struct usb_endpoint_descriptor **int_in,
                                 struct usb_endpoint_descriptor **int_out, bool reverse) {
  // Cleared first because match_endpoint takes a non-null slot as already filled. After -ENXIO,
  // slots that did match keep their endpoint and the others are null.
  if (bulk_in) *bulk_in = nullptr;
  if (bulk_out) *bulk_out = nullptr;
  if (int_in) *int_in = nullptr;
  if (int_out) *int_out = nullptr;
  int n = alt->desc.bNumEndpoints;
  for (int k = 0; k < n; k++) {
    // With three endpoints the reverse search visits 2, 1, 0, so the last match in descriptor
    // order wins.
    int i = reverse ? n - 1 - k : k;
    if (match_endpoint(&alt->endpoint[i].desc, bulk_in, bulk_out, int_in, int_out)) return 0;
  }
  // Nothing asked for is found at once.
  if (!bulk_in && !bulk_out && !int_in && !int_out) return 0;
  return -ENXIO;
}

int usb_find_common_endpoints(struct usb_altsetting *alt, struct usb_endpoint_descriptor **bulk_in,
                              struct usb_endpoint_descriptor **bulk_out, struct usb_endpoint_descriptor **int_in,
                              struct usb_endpoint_descriptor **int_out) {
  return find_common_endpoints(alt, bulk_in, bulk_out, int_in, int_out, false);
}
int usb_find_common_endpoints_reverse(struct usb_altsetting *alt, struct usb_endpoint_descriptor **bulk_in,
                                      struct usb_endpoint_descriptor **bulk_out,
                                      struct usb_endpoint_descriptor **int_in,
                                      struct usb_endpoint_descriptor **int_out) {
  return find_common_endpoints(alt, bulk_in, bulk_out, int_in, int_out, true);
}

// Looks up by bInterfaceNumber, as interface numbers need not equal array positions. Only the
// active configuration is searched, and the result carries no new reference.
struct usb_interface *usb_ifnum_to_if(const struct usb_device *dev, unsigned int ifnum) {
  struct usb_config_entry *config = dev->actconfig;
  if (!config) return nullptr;
  // The descriptor's count is also bounded by the array size, since it comes from the device.
  for (int i = 0; i < config->desc.bNumInterfaces && i < USB_MAXINTERFACES; i++) {
    struct usb_interface *intf = config->interface[i];
    if (intf && intf->altsetting[0].desc.bInterfaceNumber == ifnum) return intf;
  }
  return nullptr;
}

// Alternate numbers may have gaps or come out of order, so the number is compared rather than used
// as an index.
struct usb_altsetting *usb_altnum_to_altsetting(const struct usb_interface *intf, unsigned int altnum) {
  for (unsigned int i = 0; i < intf->num_altsetting; i++)
    if (intf->altsetting[i].desc.bAlternateSetting == altnum) return &intf->altsetting[i];
  return nullptr;
}

// Works on the cached altsettings, so the configuration need not be the active one.
struct usb_altsetting *usb_find_alt_setting(struct usb_config_entry *config, unsigned int iface_num,
                                            unsigned int alt_num) {
  if (!config) return nullptr;
  struct usb_altsetting_set *set = nullptr;
  for (int i = 0; i < config->desc.bNumInterfaces && i < USB_MAXINTERFACES; i++) {
    struct usb_altsetting_set *c = config->intf_cache[i];
    if (c && c->num_altsetting && c->altsetting[0].desc.bInterfaceNumber == iface_num) {
      set = c;
      break;
    }
  }
  if (!set) return nullptr;
  for (unsigned int i = 0; i < set->num_altsetting; i++)
    if (set->altsetting[i].desc.bAlternateSetting == alt_num) return &set->altsetting[i];
  pr_debug("Did not find alt setting %u for intf %u, config %u\n", alt_num, iface_num,
           config->desc.bConfigurationValue);
  return nullptr;
}

// Walks a run of descriptors by their length bytes. On success *ptr points into the caller's
// buffer, so it lives only as long as that buffer. Not found and malformed both return -1, leaving
// *ptr untouched.
int __usb_get_extra_descriptor(const u8 *buffer, unsigned int size, unsigned char type, void **ptr,
                               size_t minsize) {
  while (size >= sizeof(struct usb_descriptor_header)) {
    const struct usb_descriptor_header *h = (const struct usb_descriptor_header *)buffer;
    // A length of 0 would keep the walk in place for ever, and one beyond size would run past the
    // buffer and wrap the unsigned remainder.
    if (h->bLength < 2 || h->bLength > size) {
      pr_err("%s: bogus descriptor, type %d length %d\n", "usbcore", h->bDescriptorType, h->bLength);
      return -1;
    }
    // A descriptor of the right type but shorter than minsize is skipped, and the search goes on.
    if (h->bDescriptorType == type && h->bLength >= minsize) {
      *ptr = (void *)buffer;
      return 0;
    }
    buffer += h->bLength;
    size -= h->bLength;
  }
  return -1;
}

// ---- the device kind ------------------------------------------------------------------------------

static void usb_release_dev(struct device *dev) {
  struct usb_device *udev = to_usb_device(dev);
  // Runs when the last reference to the device is dropped. The controller is looked up before
  // anything is freed, and its reference is the one taken in usb_alloc_dev.
  struct usb_hcd *hcd = bus_to_hcd(udev->bus);
  usb_free_configurations(udev);
  usb_free_bos(udev);
  usb_put_hcd(hcd);
  kfree(udev->product);
  kfree(udev->manufacturer);
  kfree(udev->serial);
  kfree(udev);
}

static int usb_dev_uevent(struct device *dev, struct uevent_env *env) {
  struct usb_device *udev = to_usb_device(dev);
  // Zero-padded to three digits: device 12 on bus 1 gives BUSNUM=001 and DEVNUM=012, the same
  // numbers as in the device node's path.
  if (add_uevent_var(env, "BUSNUM=%03d", udev->bus->busnum)) return -ENOMEM;
  if (add_uevent_var(env, "DEVNUM=%03d", udev->devnum)) return -ENOMEM;
  return 0;
}

// Bus 1, device 12 gives "bus/usb/001/012". The string is newly allocated and the caller frees it;
// null means no memory.
static char *usb_devnode(struct device *dev, u16 *, u32 *, u32 *) {
  struct usb_device *udev = to_usb_device(dev);
  return kasprintf(GFP_KERNEL, "bus/usb/%03d/%03d", udev->bus->busnum, udev->devnum);
}

const struct device_type usb_device_type = {
    .name = "usb_device",
    .groups = usb_device_groups,
    .uevent = usb_dev_uevent,
    .devnode = usb_devnode,
    .release = usb_release_dev,
    .pm = nullptr,
};

// ---- creation -------------------------------------------------------------------------------------

struct usb_device *usb_alloc_dev(struct usb_device *parent, struct usb_bus *bus, unsigned int port1) {
  // Returns the device with one reference, to be dropped with usb_put_dev. A null parent makes it
  // the root hub. The zeroed memory lets the fields not set below start at 0 or null.
  struct usb_device *dev = (struct usb_device *)kzalloc(sizeof(*dev), GFP_KERNEL);
  if (!dev) return nullptr;
  struct usb_hcd *usb_hcd = usb_get_hcd(bus_to_hcd(bus));
  if (!usb_hcd) {
    kfree(dev);
    return nullptr;
  }
  // The controller's own setup is skipped for root hubs. It returns zero on failure, and then the
  // controller reference is given back as well.
  if (usb_hcd->driver->alloc_dev && parent && !usb_hcd->driver->alloc_dev(usb_hcd, dev)) {
    usb_put_hcd(bus_to_hcd(bus));
    kfree(dev);
    return nullptr;
  }

  // From here on the record is reference counted, so it must go through put_device and
  // usb_release_dev; a plain kfree is right only on the failures above.
  device_initialize(&dev->dev);
  dev->dev.bus = &usb_bus_type;
  dev->dev.type = &usb_device_type;
  dev->dev.groups = nullptr;
  dev->state = USB_STATE_ATTACHED;
  dev->active_duration = -jiffies;  // active from now on
  dev->lpm_disable_count = 1;
  atomic_set(&dev->urbnum, 0);
  // Endpoint 0 is filled in by hand, because control transfers are needed before any descriptor
  // can be read from the device.
  INIT_LIST_HEAD(&dev->ep0.urb_list);
  dev->ep0.desc.bLength = USB_DT_ENDPOINT_SIZE;
  dev->ep0.desc.bDescriptorType = USB_DT_ENDPOINT;
  usb_start_endpoint(dev, &dev->ep0, false);
  dev->can_submit = 1;

  if (unlikely(!parent)) {
    // The path "0" marks a root hub; its children test for it below. Ports count from 1, so no
    // other path begins with 0.
    dev->devpath[0] = '0';
    dev->devpath[1] = 0;
    dev->route = 0;
    dev->dev.parent = bus->controller;
    // The DMA device's firmware node, unless it is its ACPI companion: the
    // root hub's companion is that node's child 0, which the ACPI glue finds.
    if (bus->sysdev && !is_acpi_device_node(bus->sysdev->fwnode)) dev->dev.fwnode = bus->sysdev->fwnode;
    dev_set_name(&dev->dev, "usb%d", bus->busnum);
  } else {
    int raw_port = (int)port1;
    // Directly below the root hub the path is just the port and the route is empty. Deeper down
    // the port is appended: port 3 behind path "2" on bus 1 gives "2.3" and the name "1-2.3".
    if (parent->devpath[0] == '0') {
      snprintf(dev->devpath, sizeof(dev->devpath), "%d", port1);
      dev->route = 0;
      raw_port = usb_hcd_find_raw_port_number(usb_hcd, (int)port1);
    } else {
      snprintf(dev->devpath, sizeof(dev->devpath), "%s.%d", parent->devpath, port1);
      // Each hub tier adds four bits, so ports above 15 are stored as 15. For a parent with level
      // 2 and route 0x2, port 5 adds 5 << 4 and gives 0x52.
      dev->route = parent->route + ((port1 < 15 ? port1 : 15) << ((parent->level - 1) * 4));
    }
    (void)raw_port;  // the firmware-node lookup by port has no nodes in this system
    dev->dev.parent = &parent->dev;
    dev_set_name(&dev->dev, "%d-%s", bus->busnum, dev->devpath);
  }

  dev->portnum = (u8)port1;
  dev->bus = bus;
  dev->parent = parent;
  INIT_LIST_HEAD(&dev->filelist);

  // The controller's policy decides whether a new device starts authorised. In each case the root
  // hub does, since without it nothing on the bus could be reached.
  switch (usb_hcd->dev_policy) {
    case USB_DEVICE_AUTHORIZE_INTERNAL:
      dev->authorized = !parent || usb_port_is_hardwired(parent, (int)port1);
      break;
    case USB_DEVICE_AUTHORIZE_ALL:
      dev->authorized = 1;
      break;
    default:
      dev->authorized = !parent;  // the root hub is always authorised
      break;
  }
  dev->wusb = usb_hcd->wireless;
  return dev;
}

// Null is passed through, so a get can be chained on a lookup that may fail.
struct usb_device *usb_get_dev(struct usb_device *dev) {
  if (dev) get_device(&dev->dev);
  return dev;
}
void usb_put_dev(struct usb_device *dev) {
  if (dev) put_device(&dev->dev);
}
struct usb_interface *usb_get_intf(struct usb_interface *intf) {
  if (intf) get_device(&intf->dev);
  return intf;
}
void usb_put_intf(struct usb_interface *intf) {
  if (intf) put_device(&intf->dev);
}

// Carries the typed callback through the generic bus walk, which passes on a single pointer. It
// lives on the caller's stack, as the walk ends before usb_for_each_dev returns.
struct each_dev_arg {
  void *data;
  int (*fn)(struct usb_device *, void *);
};

static int each_dev(struct device *dev, void *data) {
  struct each_dev_arg *arg = (struct each_dev_arg *)data;
  // Interfaces sit on the same bus as devices, so they are passed over; 0 lets the walk go on.
  if (!is_usb_device(dev)) return 0;
  return arg->fn(to_usb_device(dev), arg->data);
}

// A nonzero result from fn stops the walk and becomes the return value.
int usb_for_each_dev(void *data, int (*fn)(struct usb_device *, void *)) {
  struct each_dev_arg arg = {data, fn};
  return bus_for_each_dev(&usb_bus_type, nullptr, &arg, each_dev);
}

struct find_interface_arg {
  int minor;
  struct device_driver *drv;
};

static int match_interface_minor(struct device *dev, const void *data) {
  const struct find_interface_arg *arg = (const struct find_interface_arg *)data;
  if (!is_usb_interface(dev)) return 0;
  // Minors are compared only among interfaces bound to this driver, so an equal minor under
  // another driver does not match.
  if (dev->driver != arg->drv) return 0;
  return to_usb_interface(dev)->minor == arg->minor;
}

// The search's reference is dropped before returning, so the caller must know by other means that
// the interface stays, or take its own with usb_get_intf.
struct usb_interface *usb_find_interface(struct usb_driver *drv, int minor) {
  struct find_interface_arg arg = {minor, &drv->drvwrap.driver};
  struct device *dev = bus_find_device(&usb_bus_type, nullptr, &arg, match_interface_minor);
  if (!dev) return nullptr;
  put_device(dev);  // the reference of the search
  return to_usb_interface(dev);
}

// On success the caller holds a reference on the DMA device and must drop it with put_device.
struct device *usb_intf_get_dma_device(struct usb_interface *intf) {
  struct usb_device *udev = interface_to_usbdev(intf);
  if (!udev->bus) return nullptr;
  struct device *dmadev = get_device(udev->bus->sysdev);
  // A controller device without a streaming mask cannot do DMA, so its reference is returned and
  // the caller gets null.
  if (!dmadev || !dmadev->streaming_mask) {
    put_device(dmadev);
    return nullptr;
  }
  return dmadev;
}

// On 0 the caller holds the device's mutex and must release it; on an error it is not held. The
// wait is bounded to about one second.
int usb_lock_device_for_reset(struct usb_device *udev, const struct usb_interface *iface) {
  unsigned long deadline = jiffies + HZ;
  if (udev->state == USB_STATE_NOTATTACHED) return -ENODEV;
  if (udev->state == USB_STATE_SUSPENDED) return -EHOSTUNREACH;
  if (iface && (iface->condition == USB_INTERFACE_UNBINDING || iface->condition == USB_INTERFACE_UNBOUND))
    return -EINTR;
  // Polls instead of blocking: whoever holds the lock may be unbinding this interface and waiting
  // for the caller, and a plain lock would then deadlock.
  while (!mutex_trylock(&udev->dev.mutex)) {
    if (time_after(jiffies, deadline)) return -EBUSY;
    msleep(15);
    // Checked again after each sleep, as the device may have gone or been suspended meanwhile.
    // Waiting on would then be pointless.
    if (udev->state == USB_STATE_NOTATTACHED) return -ENODEV;
    if (udev->state == USB_STATE_SUSPENDED) return -EHOSTUNREACH;
    if (iface && (iface->condition == USB_INTERFACE_UNBINDING || iface->condition == USB_INTERFACE_UNBOUND))
      return -EINTR;
  }
  return 0;
}

int usb_get_current_frame_number(struct usb_device *dev) { return usb_hcd_get_frame_number(dev); }

// The memory comes from the bus's buffer pools, and *dma receives its address for the device. Null
// is returned when the device has no bus.
void *usb_alloc_coherent(struct usb_device *dev, size_t size, gfp_t mem_flags, dma_address *dma) {
  if (!dev || !dev->bus) return nullptr;
  return usb_pool_buffer_alloc(dev->bus, size, mem_flags, dma);
}
// Size and DMA address must be those of the allocation; a null addr is ignored.
void usb_free_coherent(struct usb_device *dev, size_t size, void *addr, dma_address dma) {
  if (!dev || !dev->bus || !addr) return;
  usb_pool_buffer_free(dev->bus, size, addr, dma);
}

// ---- start-up -------------------------------------------------------------------------------------

// The files of devices and interfaces come and go with them.
static int usb_bus_notify(struct notifier_block *, unsigned long action, void *data) {
  // Adds the sysfs files when a device or interface joins the bus and takes them away while it is
  // being removed. Anything else on the bus is left alone.
  struct device *dev = (struct device *)data;
  switch (action) {
    case bus_event_device_added:
      if (is_usb_device(dev))
        usb_add_device_files(to_usb_device(dev));
      else if (is_usb_interface(dev))
        usb_add_interface_files(to_usb_interface(dev));
      break;
    case bus_event_device_removing:
      if (is_usb_device(dev))
        usb_remove_device_files(to_usb_device(dev));
      else if (is_usb_interface(dev))
        usb_remove_interface_files(to_usb_interface(dev));
      break;
    default:
      break;
  }
  return 0;
}
static struct notifier_block usb_bus_nb = {usb_bus_notify, nullptr, 0};

static int __init usb_core_setup(void) {
  // The debugging directory exists even without the USB core.
  usb_debug_root = debugfs_create_dir("usb", nullptr);
  // With nousb set, start-up reports success yet registers nothing, so the bus type and drivers
  // stay absent.
  if (usb_disabled()) return 0;
  usb_debugfs_init();
  // Without ACPI there is nothing to glue: the bus type is then left out.
  int retval = usb_acpi_register();
  // Only -ENODEV is let through; retval is overwritten by the next step.
  if (retval && retval != -ENODEV) goto acpi_register_failed;
  retval = bus_register(&usb_bus_type);
  if (retval) goto bus_register_failed;
  retval = usb_major_init();
  if (retval) goto major_init_failed;
  // Registered before any driver, so devices that appear later get their files.
  retval = bus_register_notifier(&usb_bus_type, &usb_bus_nb);
  if (retval) goto bus_notifier_failed;
  retval = usb_register_driver(&usbfs_driver, nullptr, "usbcore");
  if (retval) goto driver_register_failed;
  retval = usb_devio_init();
  if (retval) goto usb_devio_init_failed;
  retval = usb_hub_init();
  if (retval) goto hub_init_failed;
  // The generic device driver comes last, when the bus, the usbfs driver and the hub code it
  // relies on are in place.
  retval = usb_register_device_driver(&usb_generic_driver, nullptr);
  if (!retval) return 0;
  // Reached only if that last step failed. Control then falls through the labels below, which undo
  // the steps in reverse order.
  usb_hub_cleanup();
// Each label undoes the step before the one that failed. If usb_hub_init fails, the devio part,
// usbfs driver, notifier, majors, bus type, ACPI glue and debugfs entries go in that order; a new
// step needs its label at the matching place.
hub_init_failed:
  usb_devio_cleanup();
usb_devio_init_failed:
  usb_deregister(&usbfs_driver);
driver_register_failed:
  bus_unregister_notifier(&usb_bus_type, &usb_bus_nb);
bus_notifier_failed:
  usb_major_cleanup();
major_init_failed:
  bus_unregister(&usb_bus_type);
bus_register_failed:
  usb_acpi_unregister();
acpi_register_failed:
  usb_debugfs_cleanup();
  return retval;
}
// Subsystem initcalls run before the device-level ones, so built-in USB drivers find the bus type
// already registered.
subsys_initcall(usb_core_setup);
