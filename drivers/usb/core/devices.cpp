// The device list: the file "devices" in the debugging directory "usb",
// every device of every registered bus with its descriptors, one text block
// per device.
#include "nolvo/debugfs.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/idr.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/usb_hub.h"
#include "usb_internal.h"

namespace {

// PAGE_LIMIT keeps the last 256 bytes of the buffer back, so that the "(truncated)" line which
// block::add writes beyond the limit still finds room.
constexpr size_t PAGE_BUF = 8192, PAGE_LIMIT = 8192 - 256;

const char *class_name(int cls) {
  switch (cls) {
    case 0: return ">ifc";
    case 1: return "audio";
    case 2: return "comm.";
    case 3: return "HID";
    case 5: return "PID";
    case 6: return "still";
    case 7: return "print";
    case 8: return "stor.";
    case 9: return "hub";
    case 10: return "data";
    case 11: return "scard";
    case 13: return "c-sec";
    case 14: return "video";
    case 15: return "perhc";
    case 16: return "av";
    case 17: return "blbrd";
    case 18: return "bridg";
    case 0xe0: return "wlcon";
    case 0xef: return "misc";
    case 0xfe: return "app.";
    case 0xff: return "vend.";
    default: return "unk.";
  }
}

const char *speed_name(int speed) {
  static const char *const names[] = {"12", "1.5", "12", "480", "480", "5000", "10000"};
  return (speed >= 0 && speed <= 6) ? names[speed] : "??";
}

// Appends to the block unless it would pass the limit: false once truncated.
struct block {
  char *buf;
  // Counts the text in buf. The memcpy in add puts no terminating zero behind it, so a reader must
  // go by len.
  size_t len;
  bool full;
  __printf(2, 3) void add(const char *fmt, ...) {
    // After a truncation even a line that would fit is dropped, so the mark stays the last line of
    // the block.
    if (full) return;
    char line[256];
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(line, sizeof(line), fmt, args);
    va_end(args);
    if (n < 0) return;
    if (len + (size_t)n > PAGE_LIMIT) {
      len += (size_t)snprintf(buf + len, PAGE_BUF - len, "(truncated)\n");
      full = true;
      return;
    }
    memcpy(buf + len, line, (size_t)n);
    len += (size_t)n;
  }
};

void dump_endpoint(block &b, int speed, const struct usb_endpoint_descriptor *desc) {
  char dir = usb_endpoint_dir_in(desc) ? 'I' : 'O';
  static const char *const types[] = {"Ctrl", "Isoc", "Bulk", "Int."};
  const char *type = types[usb_endpoint_type(desc)];
  // A control endpoint carries data both ways, so the direction bit of its address means nothing
  // here.
  if (usb_endpoint_xfer_control(desc)) dir = 'B';
  unsigned int interval = usb_decode_interval(desc, speed);
  char unit = 'u';
  // The interval is in microseconds and turns into milliseconds when it divides evenly: 8000
  // prints as "8ms", 125 stays "125us".
  if (interval % 1000 == 0) {
    unit = 'm';
    interval /= 1000;
  }
  // The low 11 bits hold the packet size, the next two the extra transactions per microframe,
  // which count at high speed. 0x1400 gives 1024 * (1 + 2) = 3072 there.
  unsigned int maxp = desc->wMaxPacketSize & 0x7ff;
  if (speed == USB_SPEED_HIGH) maxp *= 1 + ((desc->wMaxPacketSize >> 11) & 3);
  b.add("E:  Ad=%02x(%c) Atr=%02x(%-4s) MxPS=%4d Ivl=%d%cs\n", desc->bEndpointAddress, dir, desc->bmAttributes, type,
        maxp, interval, unit);
}

void dump_config(block &b, struct usb_device *udev, struct usb_config_entry *config, bool active) {
  if (!config) {
    b.add("(null Cfg. desc.)\n");
    return;
  }
  // bMaxPower counts units of 2 mA, or of 8 mA from SuperSpeed up: 50 prints as 100mA at high
  // speed and as 400mA at SuperSpeed.
  int mul = udev->speed >= USB_SPEED_SUPER ? 8 : 2;
  b.add("C:%c #Ifs=%2d Cfg#=%2d Atr=%02x MxPwr=%3dmA\n", active ? '*' : ' ', config->desc.bNumInterfaces,
        config->desc.bConfigurationValue, config->desc.bmAttributes, config->desc.bMaxPower * mul);
  for (int i = 0; i < USB_MAXIADS && config->intf_assoc[i]; i++) {
    struct usb_interface_assoc_descriptor *iad = config->intf_assoc[i];
    b.add("A:  FirstIf#=%2d IfCount=%2d Cls=%02x(%-5s) Sub=%02x Prot=%02x\n", iad->bFirstInterface,
          iad->bInterfaceCount, iad->bFunctionClass, class_name(iad->bFunctionClass), iad->bFunctionSubClass,
          iad->bFunctionProtocol);
  }
  // bNumInterfaces comes from the descriptor, so the size of the interface arrays bounds the loop
  // as well.
  for (int i = 0; i < config->desc.bNumInterfaces && i < USB_MAXINTERFACES; i++) {
    struct usb_altsetting_set *set = config->intf_cache[i];
    struct usb_interface *intf = config->interface[i];
    if (!set) continue;
    for (unsigned int j = 0; j < set->num_altsetting; j++) {
      struct usb_altsetting *alt = &set->altsetting[j];
      const struct usb_interface_descriptor *desc = &alt->desc;
      const char *driver_name = "";
      bool current = false;
      // Only the active configuration gets stars and driver names. Elsewhere the Driver field
      // stays empty, which is not the same as "(none)", an active interface without a driver.
      if (active && intf) {
        current = intf->cur_altsetting == &intf->altsetting[j];
        driver_name = intf->dev.driver ? intf->dev.driver->name : "(none)";
      }
      b.add("I:%c If#=%2d Alt=%2d #EPs=%2d Cls=%02x(%-5s) Sub=%02x Prot=%02x Driver=%s\n", current ? '*' : ' ',
            desc->bInterfaceNumber, desc->bAlternateSetting, desc->bNumEndpoints, desc->bInterfaceClass,
            class_name(desc->bInterfaceClass), desc->bInterfaceSubClass, desc->bInterfaceProtocol, driver_name);
      for (int e = 0; e < desc->bNumEndpoints; e++) dump_endpoint(b, udev->speed, &alt->endpoint[e].desc);
    }
  }
}

// Called with the device locked by dump_tree. index is the port counted from 0 and count the
// position among the siblings counted from 1; a root hub passes 0 for both.
void dump_device(block &b, struct usb_device *udev, struct usb_bus *bus, int level, int index, int count) {
  int parent_devnum = 0;
  if (level > 0 && udev->parent && udev->parent->devnum > 0) parent_devnum = udev->parent->devnum;
  b.add("\nT:  Bus=%2.2d Lev=%2.2d Prnt=%2.2d Port=%2.2d Cnt=%2.2d Dev#=%3d Spd=%-4s MxCh=%2d\n", bus->busnum, level,
        parent_devnum, index, count, udev->devnum, speed_name(udev->speed), udev->maxchild);
  if (level == 0) {
    // Adding max / 2 before the division rounds the percentage to the nearest: 118 of 800 us is
    // 14.75% and prints as 15%.
    int max = (udev->speed == USB_SPEED_HIGH || udev->speed >= USB_SPEED_SUPER) ? 800 : 900;
    b.add("B:  Alloc=%3d/%3d us (%2d%%), #Int=%3d, #Iso=%3d\n", bus->bandwidth_allocated, max,
          (100 * bus->bandwidth_allocated + max / 2) / max, bus->bandwidth_int_reqs, bus->bandwidth_isoc_reqs);
  }
  const struct usb_device_descriptor *d = &udev->descriptor;
  b.add("D:  Ver=%2x.%02x Cls=%02x(%-5s) Sub=%02x Prot=%02x MxPS=%2d #Cfgs=%3d\n", d->bcdUSB >> 8, d->bcdUSB & 0xff,
        d->bDeviceClass, class_name(d->bDeviceClass), d->bDeviceSubClass, d->bDeviceProtocol, d->bMaxPacketSize0,
        d->bNumConfigurations);
  b.add("P:  Vendor=%04x ProdID=%04x Rev=%2x.%02x\n", d->idVendor, d->idProduct, d->bcdDevice >> 8,
        d->bcdDevice & 0xff);
  if (udev->manufacturer) b.add("S:  Manufacturer=%.100s\n", udev->manufacturer);
  if (udev->product) b.add("S:  Product=%.100s\n", udev->product);
  if (udev->serial) b.add("S:  SerialNumber=%.100s\n", udev->serial);
  for (int i = 0; udev->config && i < d->bNumConfigurations; i++)
    dump_config(b, udev, &udev->config[i], udev->actconfig == &udev->config[i]);
}

// Dumps the device and, depth first, its children; -14 when a copy faults,
// for that device or one below it.
ssize_t dump_tree(char __user **buffer, size_t *nbytes, loff_t *skip_bytes, loff_t *file_offset,
                  struct usb_device *udev, struct usb_bus *bus, int level, int index, int count, char *page) {
  // The whole recursion shares these counters through pointers, so each block goes on where the
  // last one stopped, and a full user buffer ends the walk here.
  if (*nbytes <= 0) return 0;
  if (level > USB_HUB_MAX_DEPTH) return 0;
  block b = {page, 0, false};
  usb_lock_device(udev);
  dump_device(b, udev, bus, level, index, count);
  usb_unlock_device(udev);
  ssize_t total = 0;
  // Blocks wholly before the read position are only subtracted. With 700 bytes to skip, a block of
  // 500 leaves 200, and the next one is copied from its byte 200 on.
  if ((loff_t)b.len <= *skip_bytes) {
    *skip_bytes -= (loff_t)b.len;
  } else {
    size_t length = b.len - (size_t)*skip_bytes;
    if (length > *nbytes) length = *nbytes;
    if (_copy_to_user(*buffer, page + *skip_bytes, length)) return -EFAULT;
    *nbytes -= length;
    *file_offset += (loff_t)length;
    total += (ssize_t)length;
    *buffer += length;
    *skip_bytes = 0;
  }
  // Children, each numbered under its parent.
  struct usb_hub *hub = usb_hub_to_struct_hub(udev);
  int cnt = 0;
  for (int port = 0; hub && port < udev->maxchild; port++) {
    struct usb_device *child = hub->ports[port]->child;
    if (!child) continue;
    // The reference keeps the child's structure alive while its subtree is walked.
    usb_get_dev(child);
    // The child formats into the same page; that is possible because this device's text has
    // already been copied out.
    ssize_t ret = dump_tree(buffer, nbytes, skip_bytes, file_offset, child, bus, level + 1, port, ++cnt, page);
    usb_put_dev(child);
    if (ret < 0) return ret;  // a copy fault ends the whole read
    total += ret;
  }
  return total;
}

// Each read formats the devices again from the first bus on and drops the first *ppos bytes, so a
// device that comes or goes between two reads shifts the text. A result of 0 tells the program
// that the list has ended.
ssize_t usb_device_read(struct file *, char __user *buf, size_t nbytes, loff_t *ppos) {
  if (*ppos < 0) return -EINVAL;
  if (nbytes <= 0) return 0;
  char *page = (char *)kmalloc(PAGE_BUF, GFP_KERNEL);
  if (!page) return -ENOMEM;
  loff_t skip_bytes = *ppos;
  ssize_t total = 0;
  // Held across the whole walk, so the set of registered buses stays the same between the lookups.
  mutex_lock(&usb_bus_idr_lock);
  for (int busnum = 1; busnum < 64; busnum++) {
    struct usb_bus *bus = (struct usb_bus *)idr_find(&usb_bus_idr, (unsigned long)busnum);
    if (!bus || !bus->root_hub) continue;
    struct usb_hcd *hcd = bus_to_hcd(bus);
    // A bus can be in the table while its root hub is not registered; it is left out of the list.
    if (!hcd->rh_registered) continue;
    usb_get_dev(bus->root_hub);
    ssize_t ret = dump_tree(&buf, &nbytes, &skip_bytes, ppos, bus->root_hub, bus, 0, 0, 0, page);
    usb_put_dev(bus->root_hub);
    if (ret < 0) {
      mutex_unlock(&usb_bus_idr_lock);
      kfree(page);
      return ret;
    }
    total += ret;
  }
  mutex_unlock(&usb_bus_idr_lock);
  kfree(page);
  return total;
}

const struct file_ops usb_devices_fops = {.read = usb_device_read};

}  // namespace

struct dentry *usb_debug_root;

void usb_debugfs_init(void) { debugfs_create_file("devices", 0444, usb_debug_root, nullptr, &usb_devices_fops); }

void usb_debugfs_cleanup(void) { debugfs_lookup_and_remove("devices", usb_debug_root); }
