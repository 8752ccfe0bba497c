// Device quirks: the built-in tables (devices, interfaces, devices behind
// AMD root hubs that lose remote wake-up, ignored endpoints), the
// "usbcore.quirks" parameter whose entries flip flags per device, and the
// detection run when a device's descriptors are read.
#include "nolvo/errno.h"
#include "nolvo/hex.h"
#include "nolvo/mm_util.h"
#include "nolvo/kernel.h"
#include "nolvo/moduleparam.h"
#include "nolvo/mutex.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "usb_internal.h"

#undef MODULE_PARAM_PREFIX
// Works out a set of flag bits for a device and keeps them in udev->quirks. One scanner walks the
// device, interface and resume tables, each closed by an entry with zero match_flags, and ORs
// together the flags of the entries that match. The parameter text becomes a second list, replaced
// as a whole and read under quirk_mutex; its flags are XORed in, so they can set or clear what the
// tables gave. usb_apply_quirks assigns the field afresh and so has to run before
// usb_apply_interface_quirks, which adds bits and needs parsed configurations.
#define MODULE_PARAM_PREFIX "usbcore."

namespace {

constexpr u16 MATCH_DEVICE = USB_DEVICE_ID_MATCH_DEVICE;
constexpr u16 MATCH_INT_VENDOR_INFO = USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_INT_INFO;
constexpr u16 MATCH_DEVICE_INTERFACE = USB_DEVICE_ID_MATCH_DEVICE | USB_DEVICE_ID_MATCH_INT_NUMBER;

constexpr struct usb_id_entry dev(u16 vendor, u16 product, u32 flags) {
  return {MATCH_DEVICE, vendor, product, 0, 0, 0, 0, 0, 0, 0, 0, 0, flags};
}

// Matches accumulate, so the order of rows carries no meaning. The empty last entry stops the
// scan; without it usb_detect_static_quirks would run past the array.
const struct usb_id_entry usb_quirk_list[] = {
    dev(0x0204, 0x6025, 0x2),    dev(0x0218, 0x0201, 0x8),    dev(0x0218, 0x0401, 0x8),    dev(0x03f0, 0x0701, 0x1),
    dev(0x03f0, 0x3f40, 0x40),   dev(0x041e, 0x3020, 0x2),    dev(0x0424, 0x3503, 0x2),    dev(0x045e, 0x00e1, 0x2),
    dev(0x045e, 0x0770, 0x2),    dev(0x045e, 0x07c6, 0x400),  dev(0x046a, 0x0023, 0x2),    dev(0x046d, 0x0825, 0x2),
    dev(0x046d, 0x082d, 0x40),   dev(0x046d, 0x0841, 0x40),   dev(0x046d, 0x0843, 0x40),   dev(0x046d, 0x085b, 0x40),
    dev(0x046d, 0x085c, 0x40),   dev(0x046d, 0x0847, 0x40),   dev(0x046d, 0x0848, 0x40),   dev(0x046d, 0x0853, 0x40),
    dev(0x046d, 0x086c, 0x400),  dev(0x046d, 0x08c1, 0x2),    dev(0x046d, 0x08c2, 0x2),    dev(0x046d, 0x08c3, 0x2),
    dev(0x046d, 0x08c5, 0x2),    dev(0x046d, 0x08c6, 0x2),    dev(0x046d, 0x08c7, 0x2),    dev(0x046d, 0xc122, 0x40),
    dev(0x0471, 0x0155, 0x2),    dev(0x047f, 0xc008, 0x2),    dev(0x047f, 0xc013, 0x2),    dev(0x04b4, 0x0526, 0x8),
    dev(0x04d8, 0x000c, 0x8),    dev(0x04e7, 0x0009, 0x2),    dev(0x04e7, 0x0030, 0x2),    dev(0x04e8, 0x6601, 0x8),
    dev(0x04f3, 0x0089, 0x100),  dev(0x04f3, 0x009b, 0x100),  dev(0x04f3, 0x010c, 0x100),  dev(0x04f3, 0x0125, 0x100),
    dev(0x04f3, 0x016f, 0x100),  dev(0x04f3, 0x0381, 0x400),  dev(0x04f3, 0x21b8, 0x100),  dev(0x0582, 0x0007, 0x2),
    dev(0x0582, 0x0027, 0x2),    dev(0x058f, 0x9254, 0x2),    dev(0x05ac, 0x021a, 0x2),    dev(0x05e3, 0x0612, 0x400),
    dev(0x05cc, 0x2267, 0x2),    dev(0x05e3, 0x0616, 0x400),  dev(0x0638, 0x0a13, 0x1),    dev(0x06a3, 0x0006, 0x8),
    dev(0x06bd, 0x0001, 0x2),    dev(0x06f8, 0x0804, 0x2),    dev(0x06f8, 0x3005, 0x2),    dev(0x06f8, 0xb000, 0x8000),
    dev(0x0763, 0x0192, 0x2),    dev(0x0781, 0x5583, 0x400),  dev(0x0781, 0x5591, 0x400),  dev(0x0853, 0x011b, 0x400),
    dev(0x08ec, 0x1000, 0x2),    dev(0x0904, 0x6101, 0x800),  dev(0x0904, 0x6102, 0x800),  dev(0x0904, 0x6103, 0x800),
    dev(0x0926, 0x0202, 0x8000), dev(0x0926, 0x0208, 0x8000), dev(0x0926, 0x3333, 0x8),    dev(0x0951, 0x1666, 0x400),
    dev(0x0955, 0x7018, 0x2),    dev(0x0955, 0x7019, 0x2),    dev(0x0955, 0x7418, 0x2),    dev(0x0955, 0x7721, 0x2),
    dev(0x0955, 0x7c18, 0x2),    dev(0x0955, 0x7e19, 0x2),    dev(0x0955, 0x7f21, 0x2),    dev(0x0971, 0x2000, 0x4),
    dev(0x09a1, 0x0028, 0x2000), dev(0x0a5c, 0x2021, 0x2),    dev(0x0a92, 0x0091, 0x2),    dev(0x0b05, 0x17e0, 0x200),
    dev(0x0bda, 0x0151, 0x8),    dev(0x0bda, 0x0487, 0x400),  dev(0x0bda, 0x5487, 0x2),    dev(0x0bda, 0x8153, 0x400),
    dev(0x0c45, 0x7056, 0x200),  dev(0x10d6, 0x2200, 0x1),    dev(0x1235, 0x0061, 0x2),    dev(0x12d1, 0x15bb, 0x1000),
    dev(0x12d1, 0x15c3, 0x1000), dev(0x1516, 0x8628, 0x2),    dev(0x1532, 0x0116, 0x80),   dev(0x17ef, 0x1018, 0x2),
    dev(0x17ef, 0x1019, 0x2),    dev(0x17ef, 0x720c, 0x400),  dev(0x17ef, 0x721e, 0x400),  dev(0x17ef, 0xa012, 0x1000),
    dev(0x17ef, 0xa387, 0x400),  dev(0x1908, 0x1315, 0x20),   dev(0x1a0a, 0x0200, 0x80),   dev(0x1a40, 0x0101, 0x4000),
    dev(0x1b1c, 0x1b13, 0x2040), dev(0x1b1c, 0x1b15, 0x2040), dev(0x1b1c, 0x1b20, 0x2040), dev(0x1b1c, 0x1b33, 0x40),
    dev(0x1b1c, 0x1b36, 0x40),   dev(0x1b1c, 0x1b38, 0x2040), dev(0x1c75, 0x0204, 0x8),    dev(0x1de1, 0xc102, 0x400),
    dev(0x1edb, 0xbd3b, 0x400),  dev(0x1edb, 0xbd4f, 0x400),  dev(0x2040, 0x7200, 0x8),    dev(0x2386, 0x3114, 0x400),
    dev(0x2386, 0x3119, 0x400),  dev(0x2386, 0x350e, 0x400),  dev(0x2ca3, 0x0031, 0x400),  dev(0x413c, 0xb062, 0x402),
    dev(0x4296, 0x7570, 0x8),    dev(0x8086, 0xf1a5, 0x2),    {},
};
static_assert(ARRAY_SIZE(usb_quirk_list) == 118 + 1);

// The zero product is not compared: MATCH_INT_VENDOR_INFO tests the vendor and the interface
// class, subclass and protocol, so this row covers every product of vendor 0x046d with an
// interface 0x0e/0x01/0x00.
const struct usb_id_entry usb_interface_quirk_list[] = {
    {MATCH_INT_VENDOR_INFO, 0x046d, 0, 0, 0, 0, 0, 0, 0x0e, 0x01, 0x00, 0, 0x2},
    {},
};

const struct usb_id_entry usb_amd_resume_quirk_list[] = {
    dev(0x17ef, 0x602e, 0x2), dev(0x093a, 0x2500, 0x2), dev(0x093a, 0x2510, 0x2),
    dev(0x093a, 0x2521, 0x2), dev(0x03f0, 0x2b4a, 0x2), dev(0x046d, 0xc05a, 0x2), {},
};

// Here driver_info holds an endpoint address instead of flags. Bit 7 of an address is the
// direction, so 0x01 and 0x81 are two endpoints and need a row each.
constexpr struct usb_id_entry ep(u16 vendor, u16 product, u8 ifnum, u8 address) {
  return {MATCH_DEVICE_INTERFACE, vendor, product, 0, 0, 0, 0, 0, 0, 0, 0, ifnum, address};
}
const struct usb_id_entry usb_endpoint_ignore[] = {
    ep(0x06f8, 0xb000, 5, 0x01), ep(0x06f8, 0xb000, 5, 0x81), ep(0x0926, 0x0202, 1, 0x85),
    ep(0x0926, 0x0208, 1, 0x85), {},
};

// ---- the parameter ------------------------------------------------------------------------------

struct usb_quirk_entry {
  u16 vid;
  u16 pid;
  u32 flags;
};
static_assert(sizeof(usb_quirk_entry) == 8);

// Guards quirk_list and quirk_count as a pair: a writer frees the array, so a reader without the
// lock could walk freed memory.
DEFINE_MUTEX(quirk_mutex);
struct usb_quirk_entry *quirk_list;
unsigned int quirk_count;
// The text as written, for reading back. It limits the whole parameter to 127 characters and the
// terminator.
char quirks_param[128];

// A 16-bit hexadecimal number ending at `end`: its value, or -1.
int parse_hex16(const char *s, const char *end) {
  if (s == end) return -1;
  unsigned int v = 0;
  for (; s < end; s++) {
    int d = hex_to_bin(*s);
    if (d < 0) return -1;
    v = v * 16 + (unsigned int)d;
    // Checking after each digit keeps v from wrapping, however long the text is. "1a0" goes
    // through 1, 26 and 416; "10000" is rejected at its fifth digit.
    if (v > 0xffff) return -1;
  }
  return (int)v;
}

// Replaces the whole list with the entries in the text, written vid:pid:letters and separated by
// commas. Parsing stops at the first malformed entry, keeps those before it and still returns 0:
// "0781:5583:k,zz,0424:3503:b" leaves one entry.
int quirks_param_set(const char *value, const struct kernel_param *kp) {
  char *val = kstrdup(value, GFP_KERNEL);
  if (!val) return -ENOMEM;
  // Comes before the list is touched, so a value too long for quirks_param fails with the current
  // list intact.
  int err = param_set_copystring(val, kp);
  if (err) {
    kfree(val);
    return err;
  }

  mutex_lock(&quirk_mutex);
  if (!*val) {
    kfree(quirk_list);
    quirk_list = nullptr;
    quirk_count = 0;
    goto unlock;
  }
  {
    // One more than the number of commas is an upper bound on the entries, so the array never has
    // to grow. The enclosing braces keep the earlier goto from jumping into the scope of these
    // initialised variables, which C++ forbids.
    unsigned int count = 1;
    for (const char *p = val; *p; p++)
      if (*p == ',') count++;
    kfree(quirk_list);
    quirk_list = (struct usb_quirk_entry *)kcalloc(count, sizeof(*quirk_list), GFP_KERNEL);
    if (!quirk_list) {
      // The old array is already freed; a stale count would make usb_detect_dynamic_quirks index a
      // null pointer.
      quirk_count = 0;
      err = -ENOMEM;
      goto unlock;
    }
    unsigned int i = 0;
    for (char *p = val; p && i < count; i++) {
      char *entry = p;
      char *comma = strchr(entry, ',');
      // Both colon searches are bounded by this end, so a short entry can't borrow a colon from
      // the next one.
      char *entry_end = comma ? comma : entry + strlen(entry);
      p = comma ? comma + 1 : nullptr;
      char *c1 = (char *)memchr(entry, ':', (size_t)(entry_end - entry));
      if (!c1) break;
      char *c2 = (char *)memchr(c1 + 1, ':', (size_t)(entry_end - c1 - 1));
      if (!c2) break;
      int vid = parse_hex16(entry, c1), pid = parse_hex16(c1 + 1, c2);
      if (vid < 0 || pid < 0 || c2 + 1 == entry_end) break;
      u32 flags = 0;
      // Letters a to o select bits 0 to 14, so "bk" gives 0x2 | 0x400 = 0x402. Other characters
      // are skipped, including the newline a shell echo appends.
      for (const char *f = c2 + 1; f < entry_end; f++)
        if (*f >= 'a' && *f <= 'o') flags |= 1u << (*f - 'a');
      quirk_list[i] = {(u16)vid, (u16)pid, flags};
    }
    quirk_count = i;
  }
unlock:
  mutex_unlock(&quirk_mutex);
  kfree(val);
  return err;
}

const struct param_ops_table quirks_param_ops = {0, quirks_param_set, param_get_string, nullptr};
const struct kparam_string quirks_param_string = {sizeof(quirks_param), quirks_param};

// ---- matching -----------------------------------------------------------------------------------

bool id_matches_device(struct usb_device *udev, const struct usb_id_entry *id) {
  if ((id->match_flags & USB_DEVICE_ID_MATCH_VENDOR) && id->idVendor != udev->descriptor.idVendor) return false;
  if ((id->match_flags & USB_DEVICE_ID_MATCH_PRODUCT) && id->idProduct != udev->descriptor.idProduct) return false;
  return true;
}

bool id_matches_altsetting(const struct usb_id_entry *id, const struct usb_interface_descriptor *d) {
  if ((id->match_flags & USB_DEVICE_ID_MATCH_INT_CLASS) && id->bInterfaceClass != d->bInterfaceClass) return false;
  if ((id->match_flags & USB_DEVICE_ID_MATCH_INT_SUBCLASS) && id->bInterfaceSubClass != d->bInterfaceSubClass)
    return false;
  if ((id->match_flags & USB_DEVICE_ID_MATCH_INT_PROTOCOL) && id->bInterfaceProtocol != d->bInterfaceProtocol)
    return false;
  if ((id->match_flags & USB_DEVICE_ID_MATCH_INT_NUMBER) && id->bInterfaceNumber != d->bInterfaceNumber)
    return false;
  return true;
}

// An entry naming interface fields matches when the first altsetting of
// some interface of some configuration does.
bool id_matches_interfaces(struct usb_device *udev, const struct usb_id_entry *id) {
  // Entries made by dev() carry no interface bits and pass here, so they work before the
  // configurations are read.
  if (!(id->match_flags & USB_DEVICE_ID_MATCH_INT_INFO)) return true;
  if (!udev->config) return false;
  for (unsigned int i = 0; i < udev->descriptor.bNumConfigurations; i++) {
    struct usb_config_entry *cfg = &udev->config[i];
    // bNumInterfaces is a byte reported by the device, so the second limit keeps the index inside
    // intf_cache.
    for (unsigned int j = 0; j < cfg->desc.bNumInterfaces && j < USB_MAXINTERFACES; j++) {
      struct usb_altsetting_set *set = cfg->intf_cache[j];
      if (set && set->num_altsetting && id_matches_altsetting(id, &set->altsetting[0].desc)) return true;
    }
  }
  return false;
}

u32 usb_detect_static_quirks(struct usb_device *udev, const struct usb_id_entry *id) {
  u32 quirks = 0;
  for (; id->match_flags; id++) {
    if (!id_matches_device(udev, id) || !id_matches_interfaces(udev, id)) continue;
    quirks |= id->driver_info;
  }
  return quirks;
}

// Returns the bits to flip, or 0 when no entry names the device. The first match wins:
// "0781:5583:k,0781:5583:b" gives 0x400. The flags are copied out under the lock because the entry
// may be freed once it is released.
u32 usb_detect_dynamic_quirks(struct usb_device *udev) {
  u16 vid = udev->descriptor.idVendor, pid = udev->descriptor.idProduct;
  u32 flags = 0;
  mutex_lock(&quirk_mutex);
  for (unsigned int i = 0; i < quirk_count; i++)
    if (quirk_list[i].vid == vid && quirk_list[i].pid == pid) {
      flags = quirk_list[i].flags;
      break;
    }
  mutex_unlock(&quirk_mutex);
  return flags;
}

} // namespace

// A write at run time reaches a device only when usb_apply_quirks next runs for it; flags already
// stored in udev->quirks stay as they are.
__level_param_cb(quirks, &quirks_param_ops, &quirks_param_string, 0644, 1);

void usb_apply_quirks(struct usb_device *udev) {
  udev->quirks = usb_detect_static_quirks(udev, usb_quirk_list);
  // Devices right below a root hub of a controller that loses remote
  // wake-up on resume.
  if (udev->level == 1 && udev->bus && bus_to_hcd(udev->bus)->amd_resume_bug)
    udev->quirks |= usb_detect_static_quirks(udev, usb_amd_resume_quirk_list);
  // XOR lets the parameter remove a built-in flag as well as add one. For 0781:5583 the table
  // gives 0x400: "0781:5583:k" turns that into 0, "0781:5583:b" into 0x402.
  udev->quirks ^= usb_detect_dynamic_quirks(udev);
  if (udev->quirks) dev_dbg(&udev->dev, "USB quirks for this device: 0x%x\n", udev->quirks);
  // Decided after the flip, so it follows the combined flags. The field is set here but not
  // cleared when the flag is present.
  if (!(udev->quirks & USB_QUIRK_RESET)) udev->persist_enabled = 1;
}

void usb_apply_interface_quirks(struct usb_device *udev) {
  u32 quirks = usb_detect_static_quirks(udev, usb_interface_quirk_list);
  if (!quirks) return;
  dev_dbg(&udev->dev, "USB interface quirks for this device: 0x%x\n", quirks);
  // ORed in after the parameter's flip, so a flag from the interface table ends up set whatever
  // the parameter did to it.
  udev->quirks |= quirks;
}

// Interface number and endpoint address must both match: endpoint 0x85 of 0926:0202 is ignored on
// interface 1 and kept on the others. The alternate setting's number plays no part.
bool usb_quirk_endpoint_ignored(struct usb_device *udev, struct usb_interface_descriptor *intf,
                                struct usb_endpoint_descriptor *epd) {
  for (const struct usb_id_entry *id = usb_endpoint_ignore; id->match_flags; id++) {
    if (!id_matches_device(udev, id) || !id_matches_altsetting(id, intf)) continue;
    if (id->driver_info == epd->bEndpointAddress) return true;
  }
  return false;
}

// Leaves the same list state as an empty parameter, so lookups return 0 and a later write can
// start over. The stored text is not touched.
void usb_clear_quirk_param(void) {
  mutex_lock(&quirk_mutex);
  kfree(quirk_list);
  quirk_list = nullptr;
  quirk_count = 0;
  mutex_unlock(&quirk_mutex);
}
