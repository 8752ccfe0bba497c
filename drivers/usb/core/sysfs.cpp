// The sysfs files of USB devices, root hubs and interfaces, and the
// endpoint devices "ep_%02x" with their own files.
#include "nolvo/errno.h"
#include "nolvo/kstrtox.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "nolvo/usb_hub.h"
#include "usb_internal.h"

namespace {

// Turns fields of USB devices, interfaces and endpoints into small text files, and text written to
// some of them into state changes. Macros generate a show function and a dev_attr_ object per
// field; arrays collect these into attribute groups, some with a callback that hides files that
// don't apply. The device and interface groups are exported as arrays, whereas the binary
// descriptors file, the root-hub group and the interface string file are created and removed by
// functions near the end. Values of the active configuration are read under the device lock.
// Endpoints get devices of their own, freed by a release callback.
#define ATTR_RO(_name) \
  struct device_attribute_file dev_attr_##_name = {{#_name, 0444}, _name##_show, nullptr}
// Needs both the _show and the _store function declared before the line that uses it.
#define ATTR_RW(_name) \
  struct device_attribute_file dev_attr_##_name = {{#_name, 0644}, _name##_show, _name##_store}

// A field of the device descriptor.
#define DESC_ATTR(field, fmt)                                                               \
  ssize_t field##_show(struct device *dev, struct device_attribute_file *, char *buf) {     \
    return sprintf(buf, fmt, to_usb_device(dev)->descriptor.field);                         \
  }                                                                                         \
  ATTR_RO(field)

// These print from the descriptor copy inside usb_device, without a lock and without asking the
// device. The field name doubles as the file name, so renaming one would rename the file that user
// space sees.
DESC_ATTR(idVendor, "%04x\n");
DESC_ATTR(idProduct, "%04x\n");
DESC_ATTR(bcdDevice, "%04x\n");
DESC_ATTR(bDeviceClass, "%02x\n");
DESC_ATTR(bDeviceSubClass, "%02x\n");
DESC_ATTR(bDeviceProtocol, "%02x\n");
DESC_ATTR(bNumConfigurations, "%d\n");
DESC_ATTR(bMaxPacketSize0, "%d\n");

// A field of the active configuration, under the device lock; nothing when unconfigured.
#define CONFIG_ATTR(field, fmt, expr)                                                       \
  ssize_t field##_show(struct device *dev, struct device_attribute_file *, char *buf) {     \
    struct usb_device *udev = to_usb_device(dev);                                           \
    if (mutex_lock_interruptible(&udev->dev.mutex)) return -EINTR;                          \
    ssize_t n = 0;                                                                          \
    struct usb_config_entry *actconfig = udev->actconfig;                                   \
    if (actconfig) n = sprintf(buf, fmt, expr);                                             \
    usb_unlock_device(udev);                                                                \
    return n;                                                                               \
  }

// The expression is expanded inside the generated function and may use its locals actconfig and
// udev. It is evaluated only when actconfig is not null; an unconfigured device gives an empty
// file.
CONFIG_ATTR(bNumInterfaces, "%2d\n", actconfig->desc.bNumInterfaces)
ATTR_RO(bNumInterfaces);
CONFIG_ATTR(bmAttributes, "%2x\n", actconfig->desc.bmAttributes)
ATTR_RO(bmAttributes);
// The descriptor counts in units of 2 mA, or 8 mA from SuperSpeed up. A raw 250 on a high-speed
// device prints 500mA; a raw 112 at SuperSpeed prints 896mA.
CONFIG_ATTR(bMaxPower, "%dmA\n", actconfig->desc.bMaxPower * (udev->speed >= USB_SPEED_SUPER ? 8 : 2))
ATTR_RO(bMaxPower);
// The string of the active configuration; nothing when it has none.
ssize_t configuration_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct usb_device *udev = to_usb_device(dev);
  // The lock keeps the configuration and its string in place while they are printed. Waiting
  // interruptibly lets a signal end the read when another task holds the device for long.
  if (mutex_lock_interruptible(&udev->dev.mutex)) return -EINTR;
  ssize_t n = 0;
  if (udev->actconfig && udev->actconfig->string) n = sprintf(buf, "%s\n", udev->actconfig->string);
  usb_unlock_device(udev);
  return n;
}
ATTR_RO(configuration);
CONFIG_ATTR(bConfigurationValue, "%u\n", actconfig->desc.bConfigurationValue)

ssize_t bConfigurationValue_store(struct device *dev, struct device_attribute_file *, const char *buf,
                                  size_t count) {
  struct usb_device *udev = to_usb_device(dev);
  int config;
  // Besides the byte range 0 to 255, -1 is accepted; remove_store passes the same value to
  // unconfigure a device. 256 or text that isn't a decimal number fails before the lock is taken.
  if (kstrtoint(buf, 10, &config) || config < -1 || config > 255) return -EINVAL;
  if (mutex_lock_interruptible(&udev->dev.mutex)) return -EINTR;
  // Done under the device lock so that the configuration files above don't read actconfig while it
  // is being replaced.
  int value = usb_set_configuration(udev, config);
  usb_unlock_device(udev);
  // A store reports success by returning the full count; returning 0 would make many writers try
  // again.
  return value < 0 ? value : (ssize_t)count;
}
ATTR_RW(bConfigurationValue);

// The argument is both the file name and the member of usb_device, so udev->name expands to
// udev->product and so on. The fallback to "" covers a string that is null although its file
// exists, since visibility is settled when the group is created, not at each read.
#define STRING_ATTR(name)                                                                   \
  ssize_t name##_show(struct device *dev, struct device_attribute_file *, char *buf) {      \
    struct usb_device *udev = to_usb_device(dev);                                           \
    if (mutex_lock_interruptible(&udev->dev.mutex)) return -EINTR;                          \
    ssize_t n = sprintf(buf, "%s\n", udev->name ? udev->name : "");                         \
    usb_unlock_device(udev);                                                                \
    return n;                                                                               \
  }                                                                                         \
  ATTR_RO(name)

STRING_ATTR(product);
STRING_ATTR(manufacturer);
STRING_ATTR(serial);

ssize_t speed_show(struct device *dev, struct device_attribute_file *, char *buf) {
  // Indexed by udev->speed, so the order of the strings must follow the values of that
  // enumeration. The figures are megabits per second. The range check below keeps a value outside
  // 0 to 6 from indexing past the array.
  static const char *const speeds[] = {"12", "1.5", "12", "480", "480", "5000", "10000"};
  int s = to_usb_device(dev)->speed;
  return sprintf(buf, "%s\n", (s >= 0 && s <= 6) ? speeds[s] : "unknown");
}
ATTR_RO(speed);

// No lock is taken, so the value is a snapshot that may have changed by the time the reader sees
// it. The expression can use the local udev.
#define INT_ATTR(name, fmt, expr)                                                           \
  ssize_t name##_show(struct device *dev, struct device_attribute_file *, char *buf) {      \
    struct usb_device *udev = to_usb_device(dev);                                           \
    return sprintf(buf, fmt, expr);                                                         \
  }                                                                                         \
  ATTR_RO(name)

INT_ATTR(rx_lanes, "%d\n", (int)udev->rx_lanes);
INT_ATTR(tx_lanes, "%d\n", (int)udev->tx_lanes);
INT_ATTR(busnum, "%d\n", udev->bus->busnum);
INT_ATTR(devnum, "%d\n", udev->devnum);
INT_ATTR(devpath, "%s\n", udev->devpath);
ssize_t version_show(struct device *dev, struct device_attribute_file *, char *buf) {
  u16 bcd = to_usb_device(dev)->descriptor.bcdUSB;
  // The version is binary-coded decimal, so printing its bytes in hex gives the right digits:
  // 0x0210 becomes " 2.10", the leading space coming from the width of two.
  return sprintf(buf, "%2x.%02x\n", bcd >> 8, bcd & 0xff);
}
ATTR_RO(version);
INT_ATTR(maxchild, "%d\n", udev->maxchild);
INT_ATTR(quirks, "0x%x\n", udev->quirks);
INT_ATTR(urbnum, "%d\n", atomic_read(&udev->urbnum));
INT_ATTR(removable, "%s\n", udev->removable == USB_DEVICE_REMOVABLE ? "removable"
                            : udev->removable == USB_DEVICE_FIXED ? "fixed" : "unknown");
// The tests run left to right, so ss_cap is read only once bos and the capability pointer are
// known to be non-null. Byte 3 is the attribute byte of the SuperSpeed capability and 0x2 its LTM
// bit. A slower device or a missing descriptor reads as "no".
INT_ATTR(ltm_capable, "%s\n",
         (udev->speed >= USB_SPEED_SUPER && udev->bos && udev->bos->ss_cap && (udev->bos->ss_cap[3] & 0x2)) ? "yes"
                                                                                                              : "no");

ssize_t avoid_reset_quirk_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sprintf(buf, "%d\n", !!(to_usb_device(dev)->quirks & USB_QUIRK_RESET));
}
ssize_t avoid_reset_quirk_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  struct usb_device *udev = to_usb_device(dev);
  int val;
  if (kstrtoint(buf, 10, &val) || val < 0 || val > 1) return -EINVAL;
  // The store below is a read-modify-write of the whole flag word, so two writers without the lock
  // could lose each other's change. Only the flag changes: persist_enabled, which usb_apply_quirks
  // derived from it, keeps its value.
  if (mutex_lock_interruptible(&udev->dev.mutex)) return -EINTR;
  if (val)
    udev->quirks |= USB_QUIRK_RESET;
  else
    udev->quirks &= ~USB_QUIRK_RESET;
  usb_unlock_device(udev);
  return (ssize_t)count;
}
ATTR_RW(avoid_reset_quirk);

ssize_t authorized_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sprintf(buf, "%u\n", to_usb_device(dev)->authorized);
}
ssize_t authorized_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  struct usb_device *udev = to_usb_device(dev);
  unsigned int val;
  if (kstrtouint(buf, 10, &val)) return -EINVAL;
  // Any non-zero number authorises, so 2 works like 1. A negative result goes back to the writer
  // in place of the count.
  int result = val ? usb_authorize_device(udev) : usb_deauthorize_device(udev);
  return result < 0 ? result : (ssize_t)count;
}
ATTR_RW(authorized);

// What is written doesn't matter; the write itself triggers the removal.
ssize_t remove_store(struct device *dev, struct device_attribute_file *, const char *, size_t count) {
  struct usb_device *udev = to_usb_device(dev);
  int rc = 0;
  usb_lock_device(udev);
  // A device that is already detached is not an error: nothing is done and the write succeeds.
  if (udev->state != USB_STATE_NOTATTACHED) {
    // Unconfiguring first takes down the interfaces while the device is still registered. The
    // result is ignored, so removal goes ahead either way.
    usb_set_configuration(udev, -1);
    rc = usb_remove_device(udev);
  }
  usb_unlock_device(udev);
  return rc < 0 ? rc : (ssize_t)count;
}
struct device_attribute_file dev_attr_remove = {{"remove", 0200}, nullptr, remove_store};

struct sysfs_attribute *dev_attrs[] = {
    &dev_attr_configuration.attr, &dev_attr_bNumInterfaces.attr, &dev_attr_bConfigurationValue.attr,
    &dev_attr_bmAttributes.attr, &dev_attr_bMaxPower.attr, &dev_attr_urbnum.attr, &dev_attr_idVendor.attr,
    &dev_attr_idProduct.attr, &dev_attr_bcdDevice.attr, &dev_attr_bDeviceClass.attr,
    &dev_attr_bDeviceSubClass.attr, &dev_attr_bDeviceProtocol.attr, &dev_attr_bNumConfigurations.attr,
    &dev_attr_bMaxPacketSize0.attr, &dev_attr_speed.attr, &dev_attr_rx_lanes.attr, &dev_attr_tx_lanes.attr,
    &dev_attr_busnum.attr, &dev_attr_devnum.attr, &dev_attr_devpath.attr, &dev_attr_version.attr,
    &dev_attr_maxchild.attr, &dev_attr_quirks.attr, &dev_attr_avoid_reset_quirk.attr, &dev_attr_authorized.attr,
    &dev_attr_remove.attr, &dev_attr_ltm_capable.attr, &dev_attr_removable.attr, nullptr,
};
const struct sysfs_attribute_group dev_attr_grp = {nullptr, nullptr, nullptr, dev_attrs, nullptr};

struct sysfs_attribute *dev_string_attrs[] = {&dev_attr_manufacturer.attr, &dev_attr_product.attr,
                                              &dev_attr_serial.attr, nullptr};
// Runs when the group is created. Returning 0 suppresses the file, so a device without a serial
// number has no serial file at all, and a string set later doesn't make one appear by itself.
u16 dev_string_attrs_are_visible(struct kobject *kobj, struct sysfs_attribute *a, int) {
  struct usb_device *udev = to_usb_device(kobj_to_dev(kobj));
  if (a == &dev_attr_manufacturer.attr) return udev->manufacturer ? a->mode : 0;
  if (a == &dev_attr_product.attr) return udev->product ? a->mode : 0;
  if (a == &dev_attr_serial.attr) return udev->serial ? a->mode : 0;
  return a->mode;
}
const struct sysfs_attribute_group dev_string_attr_grp = {nullptr, dev_string_attrs_are_visible, nullptr,
                                                          dev_string_attrs, nullptr};

// "descriptors": the device descriptor, then each configuration as parsed.
ssize_t descriptors_read(struct file *, struct kobject *kobj, struct sysfs_bin_attribute *, char *buf, loff_t off,
                         size_t count) {
  struct usb_device *udev = to_usb_device(kobj_to_dev(kobj));
  size_t nleft = count;
  size_t srclen, n;
  int cfgno;
  if (mutex_lock_interruptible(&udev->dev.mutex)) return -EINTR;
  // The file is one run of bytes: pass -1 is the device descriptor, the later passes are the
  // configurations. Each part that lies wholly before off is subtracted from it. With off 20 and
  // count 100, the 18-byte device descriptor leaves off at 2, so copying starts at byte 2 of
  // configuration 0.
  for (cfgno = -1; cfgno < udev->descriptor.bNumConfigurations && nleft > 0; ++cfgno) {
    const void *src;
    if (cfgno < 0) {
      src = &udev->descriptor;
      srclen = sizeof(struct usb_device_descriptor);
    } else {
      // Without these arrays the read ends with what has been copied so far instead of following a
      // null pointer.
      if (!udev->rawdescriptors || !udev->config) break;
      src = udev->rawdescriptors[cfgno];
      srclen = udev->config[cfgno].desc.wTotalLength;
    }
    if (off < (loff_t)srclen) {
      n = srclen - (size_t)off;
      if (n > nleft) n = nleft;
      memcpy(buf, (const u8 *)src + off, n);
      nleft -= n;
      buf += n;
      // Once something has been copied, the parts that follow are read from their first byte.
      off = 0;
    } else {
      off -= (loff_t)srclen;
    }
  }
  usb_unlock_device(udev);
  // This is 0 when the offset lies at or past the end, which a reader takes as end of file.
  return (ssize_t)(count - nleft);
}
// The size is the 18-byte device descriptor plus the largest value the 16-bit wTotalLength can
// hold, which makes 65553 bytes.
struct sysfs_bin_attribute dev_bin_attr_descriptors = {{"descriptors", 0444}, 18 + 65535, nullptr, descriptors_read,
                                                       nullptr, nullptr};

// Root hubs: the authorisation defaults of their bus.
ssize_t authorized_default_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct usb_hcd *hcd = bus_to_hcd(to_usb_device(dev)->bus);
  return sprintf(buf, "%u\n", (unsigned int)hcd->dev_policy);
}
ssize_t authorized_default_store(struct device *dev, struct device_attribute_file *, const char *buf,
                                 size_t size) {
  struct usb_hcd *hcd = bus_to_hcd(to_usb_device(dev)->bus);
  unsigned int val;
  if (kstrtouint(buf, 10, &val)) return -EINVAL;
  // A number above USB_DEVICE_AUTHORIZE_INTERNAL is not refused but stored as
  // USB_DEVICE_AUTHORIZE_ALL, so the value read back can differ from the one written. The policy
  // sits in the controller structure and therefore applies to the bus, not to the root hub alone.
  hcd->dev_policy = val <= USB_DEVICE_AUTHORIZE_INTERNAL ? (int)val : USB_DEVICE_AUTHORIZE_ALL;
  return (ssize_t)size;
}
ATTR_RW(authorized_default);

ssize_t interface_authorized_default_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct usb_hcd *hcd = bus_to_hcd(to_usb_device(dev)->bus);
  return sprintf(buf, "%u\n", hcd_flag(hcd, HCD_FLAG_INTF_AUTHORIZED) ? 1u : 0u);
}
ssize_t interface_authorized_default_store(struct device *dev, struct device_attribute_file *, const char *buf,
                                           size_t count) {
  struct usb_hcd *hcd = bus_to_hcd(to_usb_device(dev)->bus);
  bool val;
  if (kstrtobool(buf, &val)) return -EINVAL;
  // The flags word is shared with other controller state, so the bit is changed atomically rather
  // than by a plain assignment that could undo a concurrent change.
  if (val)
    set_bit(HCD_FLAG_INTF_AUTHORIZED, &hcd->flags);
  else
    clear_bit(HCD_FLAG_INTF_AUTHORIZED, &hcd->flags);
  return (ssize_t)count;
}
ATTR_RW(interface_authorized_default);

struct sysfs_attribute *rh_attrs[] = {&dev_attr_authorized_default.attr,
                                      &dev_attr_interface_authorized_default.attr, nullptr};
// Kept out of usb_device_groups, because ordinary devices must not get these files;
// usb_add_device_files adds the group for root hubs.
const struct sysfs_attribute_group rh_attr_grp = {nullptr, nullptr, nullptr, rh_attrs, nullptr};

// ---- interfaces ------------------------------------------------------------------------------------

#define INTF_ATTR(field, fmt)                                                               \
  ssize_t field##_show(struct device *dev, struct device_attribute_file *, char *buf) {     \
    return sprintf(buf, fmt, to_usb_interface(dev)->cur_altsetting->desc.field);            \
  }                                                                                         \
  ATTR_RO(field)

// These follow cur_altsetting, so the output changes when another alternate setting is selected.
INTF_ATTR(bInterfaceNumber, "%02x\n");
INTF_ATTR(bAlternateSetting, "%2d\n");
INTF_ATTR(bNumEndpoints, "%02x\n");
INTF_ATTR(bInterfaceClass, "%02x\n");
INTF_ATTR(bInterfaceSubClass, "%02x\n");
INTF_ATTR(bInterfaceProtocol, "%02x\n");

ssize_t modalias_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct usb_interface *intf = to_usb_interface(dev);
  struct usb_device *udev = interface_to_usbdev(intf);
  struct usb_interface_descriptor *alt = &intf->cur_altsetting->desc;
  // The field order and the upper-case digits have to match the usb: aliases recorded in modules,
  // because user space compares this string with them to find a driver. Vendor 046d with product
  // 082d starts as usb:v046Dp082D.
  return sprintf(buf, "usb:v%04Xp%04Xd%04Xdc%02Xdsc%02Xdp%02Xic%02Xisc%02Xip%02Xin%02X\n",
                 udev->descriptor.idVendor, udev->descriptor.idProduct, udev->descriptor.bcdDevice,
                 udev->descriptor.bDeviceClass, udev->descriptor.bDeviceSubClass, udev->descriptor.bDeviceProtocol,
                 alt->bInterfaceClass, alt->bInterfaceSubClass, alt->bInterfaceProtocol, alt->bInterfaceNumber);
}
ATTR_RO(modalias);

ssize_t supports_autosuspend_show(struct device *dev, struct device_attribute_file *, char *buf) {
  if (mutex_lock_interruptible(&dev->mutex)) return -EINTR;
  // An interface without a driver reports 1. The lock keeps the driver from being unbound between
  // the null test and the read of its flag.
  int s = !dev->driver || to_usb_driver(dev->driver)->supports_autosuspend;
  mutex_unlock(&dev->mutex);
  return sprintf(buf, "%u\n", s);
}
ATTR_RO(supports_autosuspend);

ssize_t intf_authorized_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sprintf(buf, "%u\n", to_usb_interface(dev)->authorized);
}
ssize_t intf_authorized_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  struct usb_interface *intf = to_usb_interface(dev);
  bool val;
  // kstrtobool takes words such as y, n, on and off as well as 1 and 0, unlike the number parsing
  // behind the device's own authorized file.
  if (kstrtobool(buf, &val)) return -EINVAL;
  if (val)
    usb_interface_authorize(intf);
  else
    usb_interface_deauthorize(intf);
  return (ssize_t)count;
}
// Written out by hand because the file is called authorized, and the macro would produce
// dev_attr_authorized, a name already used for devices.
struct device_attribute_file dev_attr_interface_authorized = {{"authorized", 0644}, intf_authorized_show,
                                                              intf_authorized_store};

ssize_t interface_show(struct device *dev, struct device_attribute_file *, char *buf) {
  const char *string = to_usb_interface(dev)->cur_altsetting->string;
  if (!string) return 0;
  return sprintf(buf, "%s\n", string);
}
// Absent from intf_attrs on purpose: usb_add_interface_files creates this file only when the
// altsetting has a string.
ATTR_RO(interface);

struct sysfs_attribute *intf_attrs[] = {
    &dev_attr_bInterfaceNumber.attr,   &dev_attr_bAlternateSetting.attr,  &dev_attr_bNumEndpoints.attr,
    &dev_attr_bInterfaceClass.attr,    &dev_attr_bInterfaceSubClass.attr, &dev_attr_bInterfaceProtocol.attr,
    &dev_attr_modalias.attr,           &dev_attr_supports_autosuspend.attr, &dev_attr_interface_authorized.attr,
    nullptr,
};
const struct sysfs_attribute_group intf_attr_grp = {nullptr, nullptr, nullptr, intf_attrs, nullptr};

// intf_assoc is followed without a null test. That relies on intf_assoc_attrs_are_visible, which
// hides these files for an interface that has no association descriptor.
#define IAD_ATTR(field, fmt)                                                                \
  ssize_t iad_##field##_show(struct device *dev, struct device_attribute_file *, char *buf) { \
    return sprintf(buf, fmt, to_usb_interface(dev)->intf_assoc->field);                       \
  }                                                                                           \
  ATTR_RO(iad_##field)

IAD_ATTR(bFirstInterface, "%02x\n");
IAD_ATTR(bInterfaceCount, "%02d\n");
IAD_ATTR(bFunctionClass, "%02x\n");
IAD_ATTR(bFunctionSubClass, "%02x\n");
IAD_ATTR(bFunctionProtocol, "%02x\n");

struct sysfs_attribute *intf_assoc_attrs[] = {
    &dev_attr_iad_bFirstInterface.attr, &dev_attr_iad_bInterfaceCount.attr, &dev_attr_iad_bFunctionClass.attr,
    &dev_attr_iad_bFunctionSubClass.attr, &dev_attr_iad_bFunctionProtocol.attr, nullptr,
};
u16 intf_assoc_attrs_are_visible(struct kobject *kobj, struct sysfs_attribute *a, int) {
  return to_usb_interface(kobj_to_dev(kobj))->intf_assoc ? a->mode : 0;
}
const struct sysfs_attribute_group intf_assoc_attr_grp = {nullptr, intf_assoc_attrs_are_visible, nullptr,
                                                          intf_assoc_attrs, nullptr};

// ---- endpoint devices ------------------------------------------------------------------------------

struct ep_device {
  // Points into the usb_endpoint_entry rather than to a copy, so that entry has to outlive the
  // endpoint's files.
  struct usb_endpoint_descriptor *desc;
  // Used for its speed when the interval is decoded. No reference is taken here, so the device has
  // to stay around as long as the files can be read.
  struct usb_device *udev;
  // Embedded, so its reference count decides the lifetime of the whole structure.
  struct device dev;
};
// Valid only for a device embedded in an ep_device; the pointer arithmetic gives garbage for any
// other.
struct ep_device *to_ep_device(struct device *d) { return container_of(d, struct ep_device, dev); }

// The C names carry an ep_ prefix because bmAttributes already exists for configurations. The file
// itself keeps the plain field name.
#define EP_ATTR(field, fmt)                                                                 \
  ssize_t ep_##field##_show(struct device *dev, struct device_attribute_file *, char *buf) { \
    return sprintf(buf, fmt, to_ep_device(dev)->desc->field);                                \
  }                                                                                          \
  struct device_attribute_file dev_attr_ep_##field = {{#field, 0444}, ep_##field##_show, nullptr}

EP_ATTR(bLength, "%02x\n");
EP_ATTR(bEndpointAddress, "%02x\n");
EP_ATTR(bmAttributes, "%02x\n");
EP_ATTR(bInterval, "%02x\n");

ssize_t wMaxPacketSize_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sprintf(buf, "%04x\n", usb_endpoint_maxp(to_ep_device(dev)->desc));
}
ATTR_RO(wMaxPacketSize);

ssize_t type_show(struct device *dev, struct device_attribute_file *, char *buf) {
  static const char *const types[] = {"Control", "Isoc", "Bulk", "Interrupt"};
  // The index is the two-bit transfer type from bmAttributes, so it stays within 0 to 3, and the
  // strings must keep the order of the USB type codes.
  return sprintf(buf, "%s\n", types[usb_endpoint_type(to_ep_device(dev)->desc)]);
}
ATTR_RO(type);

ssize_t interval_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct ep_device *ep = to_ep_device(dev);
  unsigned int interval = usb_decode_interval(ep->desc, ep->udev->speed);
  char unit = 'u';
  // The decoded interval is in microseconds, and whole milliseconds are shown as such: 125 prints
  // 125us, 8000 prints 8ms. Zero also divides evenly and prints 0ms.
  if (interval % 1000) {
    unit = 'u';
  } else {
    unit = 'm';
    interval /= 1000;
  }
  return sprintf(buf, "%d%cs\n", interval, unit);
}
ATTR_RO(interval);

ssize_t direction_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct ep_device *ep = to_ep_device(dev);
  const char *direction;
  // Tested before the direction bit, because a control endpoint carries data both ways and that
  // bit says nothing about it.
  if (usb_endpoint_xfer_control(ep->desc))
    direction = "both";
  else if (usb_endpoint_dir_in(ep->desc))
    direction = "in";
  else
    direction = "out";
  return sprintf(buf, "%s\n", direction);
}
ATTR_RO(direction);

struct sysfs_attribute *ep_dev_attrs[] = {
    &dev_attr_ep_bLength.attr,  &dev_attr_ep_bEndpointAddress.attr, &dev_attr_ep_bmAttributes.attr,
    &dev_attr_ep_bInterval.attr, &dev_attr_wMaxPacketSize.attr,      &dev_attr_interval.attr,
    &dev_attr_type.attr,        &dev_attr_direction.attr,           nullptr,
};
const struct sysfs_attribute_group ep_dev_attr_grp = {nullptr, nullptr, nullptr, ep_dev_attrs, nullptr};
const struct sysfs_attribute_group *ep_dev_groups[] = {&ep_dev_attr_grp, nullptr};

// Called by the driver core when the last reference is dropped, which may be later than
// usb_remove_endpoint_device. Nothing else may free the structure.
void ep_device_release(struct device *dev) { kfree(to_ep_device(dev)); }

const struct device_type usb_ep_device_type = {
    .name = "usb_endpoint",
    .groups = nullptr,
    .uevent = nullptr,
    .devnode = nullptr,
    .release = ep_device_release,
    .pm = nullptr,
};

}  // namespace

const struct sysfs_attribute_group *usb_device_groups[] = {&dev_attr_grp, &dev_string_attr_grp, nullptr};
const struct sysfs_attribute_group *usb_interface_groups[] = {&intf_attr_grp, &intf_assoc_attr_grp, nullptr};

int usb_add_device_files(struct usb_device *udev) {
  struct device *dev = &udev->dev;
  int retval = device_create_bin_file(dev, &dev_bin_attr_descriptors);
  if (retval) return retval;
  // A device without a parent is a root hub. If its group can't be created, the binary file is
  // taken away again, so a failed call leaves no files behind.
  if (!udev->parent) {
    retval = sysfs_create_group(&dev->kobj, &rh_attr_grp);
    if (retval) {
      device_remove_bin_file(dev, &dev_bin_attr_descriptors);
      return retval;
    }
  }
  return 0;
}

void usb_remove_device_files(struct usb_device *udev) {
  struct device *dev = &udev->dev;
  // Uses the same test as usb_add_device_files and undoes its steps in reverse order.
  if (!udev->parent) sysfs_remove_group(&dev->kobj, &rh_attr_grp);
  device_remove_bin_file(dev, &dev_bin_attr_descriptors);
}

void usb_add_interface_files(struct usb_interface *intf) {
  struct usb_device *udev = interface_to_usbdev(intf);
  struct usb_altsetting *alt = intf->cur_altsetting;
  // The flag makes a repeated call do nothing, and an interface that is being unregistered gets no
  // new file.
  if (intf->sysfs_files_created || intf->unregistering) return;
  // The string is fetched once and then kept in alt->string. Devices with
  // USB_QUIRK_CONFIG_INTF_STRINGS are not asked for it.
  if (!alt->string && !(udev->quirks & USB_QUIRK_CONFIG_INTF_STRINGS))
    alt->string = usb_dup_string(udev, alt->desc.iInterface);
  if (alt->string && device_create_file(&intf->dev, &dev_attr_interface)) {
    // the file is optional: the interface works without it
  }
  // Set even when no file was made: it records that this step has run, not that the file exists.
  intf->sysfs_files_created = 1;
}

void usb_remove_interface_files(struct usb_interface *intf) {
  // To show the string of another altsetting, this function has to run before
  // usb_add_interface_files, which otherwise stops at the flag.
  if (!intf->sysfs_files_created) return;
  device_remove_file(&intf->dev, &dev_attr_interface);
  intf->sysfs_files_created = 0;
}

int usb_add_endpoint_device(struct device *parent, struct usb_endpoint_entry *endpoint, struct usb_device *udev) {
  struct ep_device *ep_dev = (struct ep_device *)kzalloc(sizeof(*ep_dev), GFP_KERNEL);
  if (!ep_dev) return -ENOMEM;
  ep_dev->desc = &endpoint->desc;
  ep_dev->udev = udev;
  ep_dev->dev.groups = ep_dev_groups;
  ep_dev->dev.type = &usb_ep_device_type;
  ep_dev->dev.parent = parent;
  dev_set_name(&ep_dev->dev, "ep_%02x", endpoint->desc.bEndpointAddress);
  int retval = device_register(&ep_dev->dev);
  if (retval) {
    // Once device_register has been called, even if it failed, the structure belongs to its
    // reference count. put_device leads to ep_device_release, which frees it; a plain kfree would
    // bypass that and leak the name.
    put_device(&ep_dev->dev);
    return retval;
  }
  ep_dev->dev.power.async_suspend = true;
  // Set on success only, so null means that there is no device to remove.
  endpoint->ep_dev = &ep_dev->dev;
  return 0;
}

void usb_remove_endpoint_device(struct usb_endpoint_entry *endpoint) {
  if (endpoint->ep_dev) {
    // This can free the structure, so the pointer is cleared right after it and a second call does
    // nothing.
    device_unregister(endpoint->ep_dev);
    endpoint->ep_dev = nullptr;
  }
}

void usb_create_ep_devs(struct device *parent, struct usb_altsetting *alt, struct usb_device *udev) {
  // Results are ignored: a failure costs only that endpoint's files, and the remaining endpoints
  // still get theirs.
  for (int i = 0; i < alt->desc.bNumEndpoints; ++i) usb_add_endpoint_device(parent, &alt->endpoint[i], udev);
}

void usb_remove_ep_devs(struct usb_interface *intf) {
  // Works on the altsetting that is current now. It has to run before cur_altsetting is switched,
  // or the endpoint devices of the old setting would stay registered.
  struct usb_altsetting *alt = intf->cur_altsetting;
  for (int i = 0; alt && i < alt->desc.bNumEndpoints; ++i) usb_remove_endpoint_device(&alt->endpoint[i]);
}
