// Descriptor parsing: a device's configurations and BOS set, read and
// turned into parsed records.  The bytes come from the device and are
// untrusted: every count is clamped, every length is checked against what
// remains, and out-of-range endpoint values are corrected with a warning.
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "usb_internal.h"

// Reads configuration and BOS descriptors from a device and builds the records that describe its
// interfaces, altsettings and endpoints. A configuration is walked twice: the first pass counts
// altsettings per interface and fixes how many bytes are usable, the second fills arrays sized
// from those counts. The interface and endpoint parsers return the bytes they consumed, which
// moves their caller forward, or a negative error. Parsed records keep pointers into the raw
// buffers, so those buffers must live as long as the records are read. After a failed
// configuration fetch, the counts cover what was built, so usb_free_configurations can release a
// partial result.
static inline const char *plural(int n) { return n == 1 ? "" : "s"; }

// The offset of the next descriptor of either type in buffer (the length when none).
static int find_next_descriptor(const u8 *buffer, int size, int dt1, int dt2, int *num_skipped) {
  const u8 *buffer0 = buffer;
  int n = 0;
  while (size > 0) {
    // A header takes two bytes, length and type, so a lone trailing byte ends the walk.
    if (size < 2) break;
    const struct usb_descriptor_header *h = (const struct usb_descriptor_header *)buffer;
    if (h->bDescriptorType == dt1 || h->bDescriptorType == dt2) break;
    if (h->bLength < 2) break;  // a zero length would never move on
    buffer += h->bLength;
    size -= h->bLength;
    ++n;
  }
  if (num_skipped) *num_skipped = n;
  // The last bLength may run past the end, leaving size negative; adding it back brings the result
  // to the original length. With 10 bytes and two 7-byte descriptors, the offset is 14 and size is
  // -4, so 10 is returned.
  if (size < 0) return (int)(buffer - buffer0) + size;
  return (int)(buffer - buffer0);
}

// ---- endpoint companions --------------------------------------------------------------------------

static void parse_ssp_isoc_comp(struct device *ddev, int cfgno, int inum, int asnum,
                                struct usb_endpoint_entry *ep, const u8 *buffer, int size) {
  // The size test comes first, so the type byte is not read when too few bytes remain. A missing
  // companion leaves the field as it was, zeroed when the endpoint array was allocated.
  const struct usb_ssp_isoc_ep_comp_descriptor *desc = (const struct usb_ssp_isoc_ep_comp_descriptor *)buffer;
  if (size < USB_DT_SSP_ISOC_EP_COMP_SIZE || desc->bDescriptorType != USB_DT_SSP_ISOC_ENDPOINT_COMP) {
    dev_warn(ddev,
             "Invalid SuperSpeedPlus isoc endpoint companionfor config %d interface %d altsetting %d ep %d.\n",
             cfgno, inum, asnum, ep->desc.bEndpointAddress);
    return;
  }
  memcpy(&ep->ssp_isoc_ep_comp, desc, USB_DT_SSP_ISOC_EP_COMP_SIZE);
}

// Fills the endpoint's SuperSpeed companion from the descriptor that should directly follow the
// endpoint descriptor. The raw values are copied first and then corrected in ep->ss_ep_comp; desc
// keeps pointing at the device's bytes, so warnings show what was reported.
static void parse_ss_ep_comp(struct device *ddev, int cfgno, int inum, int asnum, struct usb_endpoint_entry *ep,
                             const u8 *buffer, int size) {
  const struct usb_ss_ep_comp_descriptor *desc = (const struct usb_ss_ep_comp_descriptor *)buffer;
  if (size < USB_DT_SS_EP_COMP_SIZE || desc->bDescriptorType != USB_DT_SS_ENDPOINT_COMP) {
    dev_warn(ddev,
             "No SuperSpeed endpoint companion for config %d  interface %d altsetting %d ep %d: using minimum "
             "values\n",
             cfgno, inum, asnum, ep->desc.bEndpointAddress);
    // Builds a minimal companion: burst and attributes stay zero from the zeroed allocation, and a
    // periodic endpoint gets one packet per interval.
    ep->ss_ep_comp.bLength = USB_DT_SS_EP_COMP_SIZE;
    ep->ss_ep_comp.bDescriptorType = USB_DT_SS_ENDPOINT_COMP;
    if (usb_endpoint_xfer_isoc(&ep->desc) || usb_endpoint_xfer_int(&ep->desc))
      ep->ss_ep_comp.wBytesPerInterval = ep->desc.wMaxPacketSize;
    return;
  }
  memcpy(&ep->ss_ep_comp, desc, USB_DT_SS_EP_COMP_SIZE);
  // Step past this companion, because a SuperSpeedPlus isoc companion, if present, comes next. An
  // oversized bLength makes size negative, which parse_ssp_isoc_comp rejects.
  buffer += desc->bLength;
  size -= desc->bLength;

  // bMaxBurst holds the number of packets in a burst minus one, so 15 means 16 packets; a control
  // endpoint is held to one packet.
  if (usb_endpoint_xfer_control(&ep->desc) && desc->bMaxBurst != 0) {
    dev_warn(ddev,
             "Control endpoint with bMaxBurst = %d in config %d interface %d altsetting %d ep %d: setting to "
             "zero\n",
             desc->bMaxBurst, cfgno, inum, asnum, ep->desc.bEndpointAddress);
    ep->ss_ep_comp.bMaxBurst = 0;
  } else if (desc->bMaxBurst > 15) {
    dev_warn(ddev,
             "Endpoint with bMaxBurst = %d in config %d interface %d altsetting %d ep %d: setting to 15\n",
             desc->bMaxBurst, cfgno, inum, asnum, ep->desc.bEndpointAddress);
    ep->ss_ep_comp.bMaxBurst = 15;
  }

  // The meaning of bmAttributes depends on the transfer type: nothing for control and interrupt,
  // the exponent of the stream count for bulk (16 means 65536 streams), and for isoc the low two
  // bits hold the packet multiplier minus one. An isoc value with bit 7 set announces a further
  // companion and is left alone here.
  if ((usb_endpoint_xfer_control(&ep->desc) || usb_endpoint_xfer_int(&ep->desc)) && desc->bmAttributes != 0) {
    dev_warn(ddev, "%s endpoint with bmAttributes = %d in config %d interface %d altsetting %d ep %d: setting to zero\n",
             usb_endpoint_xfer_control(&ep->desc) ? "Control" : "Int", desc->bmAttributes, cfgno, inum, asnum,
             ep->desc.bEndpointAddress);
    ep->ss_ep_comp.bmAttributes = 0;
  } else if (usb_endpoint_xfer_bulk(&ep->desc) && desc->bmAttributes > 16) {
    dev_warn(ddev,
             "Bulk endpoint with more than 65536 streams in config %d interface %d altsetting %d ep %d: setting to "
             "max\n",
             cfgno, inum, asnum, ep->desc.bEndpointAddress);
    ep->ss_ep_comp.bmAttributes = 16;
  } else if (usb_endpoint_xfer_isoc(&ep->desc) && !(desc->bmAttributes & 0x80) && (desc->bmAttributes & 3) == 3) {
    dev_warn(ddev, "Isoc endpoint has Mult of %d in config %d interface %d altsetting %d ep %d: setting to 3\n",
             (desc->bmAttributes & 3) + 1, cfgno, inum, asnum, ep->desc.bEndpointAddress);
    // A stored 2 means a multiplier of 3.
    ep->ss_ep_comp.bmAttributes = 2;
  }

  int max_tx;
  // The most bytes one service interval can carry. An isoc endpoint with bMaxBurst 2, multiplier
  // bits 1 and 1024-byte packets gets 3 * 2 * 1024 = 6144. For bulk and control the 999999 exceeds
  // what a 16-bit field can hold, so the check below does not fire for them.
  if (usb_endpoint_xfer_isoc(&ep->desc))
    max_tx = (desc->bMaxBurst + 1) * ((desc->bmAttributes & 3) + 1) * usb_endpoint_maxp(&ep->desc);
  else if (usb_endpoint_xfer_int(&ep->desc))
    max_tx = usb_endpoint_maxp(&ep->desc) * (desc->bMaxBurst + 1);
  else
    max_tx = 999999;
  if (desc->wBytesPerInterval > max_tx) {
    dev_warn(ddev,
             "%s endpoint with wBytesPerInterval of %d in config %d interface %d altsetting %d ep %d: setting to "
             "%d\n",
             usb_endpoint_xfer_isoc(&ep->desc) ? "Isoc" : "Int", desc->wBytesPerInterval, cfgno, inum, asnum,
             ep->desc.bEndpointAddress, max_tx);
    // The cast loses nothing: this branch runs when max_tx is below a 16-bit value.
    ep->ss_ep_comp.wBytesPerInterval = (u16)max_tx;
  }

  if (usb_endpoint_xfer_isoc(&ep->desc) && (desc->bmAttributes & 0x80))
    parse_ssp_isoc_comp(ddev, cfgno, inum, asnum, ep, buffer, size);
}

// ---- endpoints ------------------------------------------------------------------------------------

static const unsigned short low_speed_maxpacket_maxes[4] = {8, 0, 0, 8};
// These tables are indexed by transfer type in the order control, isoc, bulk, interrupt. At full
// speed, for instance, isoc may reach 1023 bytes while the others stop at 64.
static const unsigned short full_speed_maxpacket_maxes[4] = {64, 1023, 64, 64};
static const unsigned short high_speed_maxpacket_maxes[4] = {64, 1024, 512, 1024};
static const unsigned short super_speed_maxpacket_maxes[4] = {512, 1024, 1024, 1024};

// A control endpoint owns both directions of its number (ep_in and ep_out,
// and one endpoint context in the host controller), so any other endpoint of
// that number, control or not, would share its slot: it counts as a duplicate.
static bool endpoint_is_duplicate(const struct usb_endpoint_descriptor *e1, const struct usb_endpoint_descriptor *e2) {
  // The address includes the direction bit, so 0x81 and 0x01 are different endpoints unless one of
  // them is a control endpoint.
  if (e1->bEndpointAddress == e2->bEndpointAddress) return true;
  if (usb_endpoint_xfer_control(e1) || usb_endpoint_xfer_control(e2)) {
    if (usb_endpoint_num(e1) == usb_endpoint_num(e2)) return true;
  }
  return false;
}

// Whether another interface's altsettings of this configuration already use
// the endpoint (this interface's other altsettings may reuse it).
static bool config_endpoint_is_duplicate(struct usb_config_entry *config, int inum, int asnum,
                                         const struct usb_endpoint_descriptor *d) {
  // Works while the configuration is still being filled in: bNumInterfaces already holds the final
  // count, num_altsetting grows as altsettings are parsed, and bNumEndpoints counts the endpoints
  // stored so far. Only what has been parsed up to now is compared, so the first of two duplicates
  // is kept.
  for (int i = 0; i < config->desc.bNumInterfaces && i < USB_MAXINTERFACES; ++i) {
    struct usb_altsetting_set *set = config->intf_cache[i];
    if (!set) continue;
    for (unsigned int j = 0; j < set->num_altsetting; ++j) {
      struct usb_altsetting *alt = &set->altsetting[j];
      // The altsetting now being parsed is not skipped, so a repeated address inside it is caught
      // as well.
      if (alt->desc.bInterfaceNumber == inum && alt->desc.bAlternateSetting != asnum) continue;
      for (int k = 0; k < alt->desc.bNumEndpoints; ++k) {
        struct usb_endpoint_descriptor *epd = &alt->endpoint[k].desc;
        if (endpoint_is_duplicate(epd, d)) return true;
      }
    }
  }
  return false;
}

// One-based position of the top set bit, and 0 for 0: 1 gives 1, 10 gives 4, 256 gives 9. The zero
// test is needed because __builtin_clz is undefined for 0.
static int highest_bit(unsigned int v) { return v ? 32 - __builtin_clz(v) : 0; }

// Parses one endpoint descriptor into the next free slot of ifp and returns the bytes up to the
// next endpoint or interface descriptor. A rejected endpoint returns its length in the same way,
// so the caller carries on with the next one. Corrections go into endpoint->desc while d keeps the
// device's own values; later tests choose between the two on purpose.
static int usb_parse_endpoint(struct device *ddev, int cfgno, struct usb_config_entry *config, int inum, int asnum,
                              struct usb_altsetting *ifp, int num_ep, const u8 *buffer, int size) {
  struct usb_device *udev = to_usb_device(ddev);
  const u8 *buffer0 = buffer;
  const struct usb_endpoint_descriptor *d = (const struct usb_endpoint_descriptor *)buffer;
  struct usb_endpoint_entry *endpoint;
  int n, i, j, retval;
  unsigned int maxp;
  const unsigned short *maxpacket_maxes;

  // Step over the descriptor before validating it, so that both exits resume the search behind it.
  buffer += d->bLength;
  size -= d->bLength;

  // n is the number of bytes to copy: the longer audio form when the descriptor is long enough,
  // otherwise the standard form. Extra bytes beyond that are not copied.
  if (d->bLength >= USB_DT_ENDPOINT_AUDIO_SIZE) {
    n = USB_DT_ENDPOINT_AUDIO_SIZE;
  } else if (d->bLength >= USB_DT_ENDPOINT_SIZE) {
    n = USB_DT_ENDPOINT_SIZE;
  } else {
    dev_warn(ddev, "config %d interface %d altsetting %d has an invalid endpoint descriptor of length %d, skipping\n",
             cfgno, inum, asnum, d->bLength);
    goto skip_to_next_endpoint_or_interface_descriptor;
  }

  // Without the direction bit the number must be 1 to 15. 0x81 gives 1 and passes; 0x80 gives 0,
  // the default control endpoint, which has no descriptor of its own, and 0x95 gives 21, so both
  // are dropped.
  i = d->bEndpointAddress & ~USB_ENDPOINT_DIR_MASK;
  if (i >= 16 || i == 0) {
    dev_warn(ddev, "config %d interface %d altsetting %d has an invalid endpoint with address 0x%X, skipping\n", cfgno,
             inum, asnum, d->bEndpointAddress);
    goto skip_to_next_endpoint_or_interface_descriptor;
  }

  // The endpoint array has num_ep slots, so descriptors beyond the declared or clamped count are
  // stepped over. The caller reports the mismatch.
  if (ifp->desc.bNumEndpoints >= num_ep) goto skip_to_next_endpoint_or_interface_descriptor;

  if (config_endpoint_is_duplicate(config, inum, asnum, d)) {
    dev_warn(ddev, "config %d interface %d altsetting %d has a duplicate endpoint with address 0x%X, skipping\n",
             cfgno, inum, asnum, d->bEndpointAddress);
    goto skip_to_next_endpoint_or_interface_descriptor;
  }

  if (udev->quirks & USB_QUIRK_ENDPOINT_IGNORE) {
    // The quirk lookup gets a zero-filled copy, so the fields a short descriptor lacks read as
    // zero.
    struct usb_endpoint_descriptor copy = {};
    memcpy(&copy, d, (size_t)n);
    if (usb_quirk_endpoint_ignored(udev, &ifp->desc, &copy)) {
      dev_warn(ddev, "config %d interface %d altsetting %d has an ignored endpoint with address 0x%X, skipping\n",
               cfgno, inum, asnum, d->bEndpointAddress);
      goto skip_to_next_endpoint_or_interface_descriptor;
    }
  }

  // From here on the endpoint is kept. bNumEndpoints serves as both the next free index and the
  // count, so it is raised once the slot has been picked.
  endpoint = &ifp->endpoint[ifp->desc.bNumEndpoints];
  ++ifp->desc.bNumEndpoints;
  memcpy(&endpoint->desc, d, (size_t)n);
  INIT_LIST_HEAD(&endpoint->urb_list);

  // The interval check.
  i = 0;
  // i and j bound the accepted bInterval, and n is the replacement when it falls outside them.
  j = 255;
  n = 0;
  if (usb_endpoint_xfer_int(d)) {
    i = 1;
    switch (udev->speed) {
      case USB_SPEED_SUPER_PLUS:
      case USB_SPEED_SUPER:
      case USB_SPEED_HIGH:
        // At these speeds bInterval is an exponent: the period is 2^(bInterval-1) microframes of
        // 125 us. An out-of-range value is taken as milliseconds: 32 becomes 32 * 8 = 256
        // microframes, highest bit 9, and 2^8 = 256 microframes again. Zero falls back to 7, which
        // is 8 ms.
        n = d->bInterval ? highest_bit((unsigned int)d->bInterval * 8) : 7;
        j = 16;
        // This quirk marks devices that give the interval linearly in frames. Adding 3 converts
        // frames to microframes: 10 becomes 4 + 3 = 7, or 64 microframes. Setting i and j to n
        // makes the range a single value, so the check below rewrites a bInterval that differs,
        // even one that looks valid.
        if (udev->quirks & USB_QUIRK_LINEAR_FRAME_INTR_BINTERVAL) {
          n = d->bInterval ? highest_bit(d->bInterval) + 3 : 3;
          n = clamp(n, 1, 16);
          i = j = n;
        }
        // The same for devices counting in microframes, hence no + 3: 10 becomes 4, or 8
        // microframes.
        if (udev->quirks & USB_QUIRK_LINEAR_UFRAME_INTR_BINTERVAL) {
          n = clamp(highest_bit(d->bInterval), i, j);
          i = j = n;
        }
        break;
      default:
        // At full and low speed the interrupt interval is a plain frame count from 1 to 255, with
        // 10 ms as the fallback.
        n = 10;
        break;
    }
  } else if (usb_endpoint_xfer_isoc(d)) {
    // Isoc intervals are exponents at full speed too. The fallback 7 means 64 microframes at high
    // speed, and 4 means 8 full-speed frames, 8 ms in both cases.
    i = 1;
    j = 16;
    n = udev->speed == USB_SPEED_HIGH ? 7 : 4;
  }
  if (usb_endpoint_xfer_int(d) || usb_endpoint_xfer_isoc(d)) {
    if (d->bInterval < i || d->bInterval > j) {
      dev_warn(ddev,
               "config %d interface %d altsetting %d endpoint 0x%X has an invalid bInterval %d, changing to %d\n",
               cfgno, inum, asnum, d->bEndpointAddress, d->bInterval, n);
      endpoint->desc.bInterval = (u8)n;
    }
  }

  // Low speed has no bulk transfers, so the endpoint is run as an interrupt endpoint polled each
  // frame, with packets of at most 8 bytes. The type is changed before the limit is looked up
  // below; the bulk entry of the low-speed table is 0.
  if (udev->speed == USB_SPEED_LOW && usb_endpoint_xfer_bulk(d)) {
    dev_warn(ddev, "config %d interface %d altsetting %d endpoint 0x%X is Bulk; changing to Interrupt\n", cfgno, inum,
             asnum, d->bEndpointAddress);
    endpoint->desc.bmAttributes = USB_ENDPOINT_XFER_INT;
    endpoint->desc.bInterval = 1;
    if (usb_endpoint_maxp(&endpoint->desc) > 8) endpoint->desc.wMaxPacketSize = 8;
  }

  maxp = (unsigned int)endpoint->desc.wMaxPacketSize;
  // Altsetting 0 of an isoc interface may reserve no bandwidth, so a zero packet size is normal
  // there and draws no warning.
  if (maxp == 0 && !(usb_endpoint_xfer_isoc(d) && asnum == 0)) {
    dev_warn(ddev, "config %d interface %d altsetting %d endpoint 0x%X has invalid wMaxPacketSize 0\n", cfgno, inum,
             asnum, d->bEndpointAddress);
  }

  switch (udev->speed) {
    case USB_SPEED_LOW:
      maxpacket_maxes = low_speed_maxpacket_maxes;
      break;
    case USB_SPEED_FULL:
      maxpacket_maxes = full_speed_maxpacket_maxes;
      break;
    // Speeds not listed here fall back to the high-speed limits.
    case USB_SPEED_HIGH:
    default:
      maxpacket_maxes = high_speed_maxpacket_maxes;
      break;
    case USB_SPEED_SUPER:
    case USB_SPEED_SUPER_PLUS:
      maxpacket_maxes = super_speed_maxpacket_maxes;
      break;
  }
  // Uses the corrected type, so a converted low-speed bulk endpoint gets the interrupt limit of 8.
  j = maxpacket_maxes[usb_endpoint_type(&endpoint->desc)];

  if (!(udev->speed == USB_SPEED_LOW && maxp == 0)) {
    unsigned int mult_bits = 0;
    // High-speed periodic endpoints encode extra transactions per microframe above the size bits.
    // They are taken out before comparing and put back when clamping: 0x1500 splits into 0x1000
    // and 1280 bytes, is cut to 1024 and stored as 0x1400.
    if (udev->speed == USB_SPEED_HIGH && (usb_endpoint_xfer_isoc(d) || usb_endpoint_xfer_int(d))) {
      mult_bits = maxp & USB_EP_MAXP_MULT_MASK;
      maxp &= ~(unsigned int)USB_EP_MAXP_MULT_MASK;
    }
    if (maxp > (unsigned int)j) {
      dev_warn(ddev, "config %d interface %d altsetting %d endpoint 0x%X has invalid maxpacket %d, setting to %d\n",
               cfgno, inum, asnum, d->bEndpointAddress, maxp, j);
      endpoint->desc.wMaxPacketSize = (u16)((unsigned int)j | mult_bits);
    }
  }

  // High-speed bulk packets have to be 512 bytes. A smaller size is reported but kept, while a
  // larger one was already reduced in the descriptor above.
  if (udev->speed == USB_SPEED_HIGH && usb_endpoint_xfer_bulk(d)) {
    if (maxp != 512)
      dev_warn(ddev, "config %d interface %d altsetting %d bulk endpoint 0x%X has invalid maxpacket %d\n", cfgno, inum,
               asnum, d->bEndpointAddress, maxp);
  }

  // buffer now points just behind the endpoint descriptor, where the companion belongs.
  if (udev->speed >= USB_SPEED_SUPER) parse_ss_ep_comp(ddev, cfgno, inum, asnum, endpoint, buffer, size);

  // extra starts before the companion descriptors, so they also remain part of the raw bytes
  // attached to the endpoint. It points into the caller's buffer and is not freed with the
  // endpoint.
  endpoint->extra = buffer;
  i = find_next_descriptor(buffer, size, USB_DT_ENDPOINT, USB_DT_INTERFACE, &n);
  endpoint->extralen = i;
  retval = (int)(buffer - buffer0) + i;
  return retval;

skip_to_next_endpoint_or_interface_descriptor:
  i = find_next_descriptor(buffer, size, USB_DT_ENDPOINT, USB_DT_INTERFACE, nullptr);
  return (int)(buffer - buffer0) + i;
}

// Frees the set with its altsettings, their endpoint arrays and strings. It ignores the reference
// count, so the caller must have dropped the last reference. Altsettings cut short by an
// allocation failure work too, as kfree accepts a null endpoint array.
void usb_altsetting_set_release(struct usb_altsetting_set *set) {
  for (unsigned int j = 0; j < set->num_altsetting; j++) {
    struct usb_altsetting *alt = &set->altsetting[j];
    kfree(alt->endpoint);
    kfree(alt->string);
  }
  kfree(set->altsetting);
  kfree(set);
}

// ---- interfaces -----------------------------------------------------------------------------------

static int usb_parse_interface(struct device *ddev, int cfgno, struct usb_config_entry *config, const u8 *buffer,
                               int size, const u8 inums[], const u8 nalts[]) {
  // Parses one interface descriptor and the endpoints behind it into the next free altsetting of
  // its set. It relies on the first pass of usb_parse_configuration, which sized the sets and
  // trimmed the buffer to whole descriptors. A skipped interface is consumed up to the next
  // interface descriptor, its endpoints included.
  const u8 *buffer0 = buffer;
  const struct usb_interface_descriptor *d = (const struct usb_interface_descriptor *)buffer;
  struct usb_altsetting_set *set;
  struct usb_altsetting *alt;
  int i, n, inum, asnum, num_ep, num_ep_orig, retval;

  buffer += d->bLength;
  size -= d->bLength;

  if (d->bLength < USB_DT_INTERFACE_SIZE) goto skip_to_next_interface_descriptor;

  set = nullptr;
  inum = d->bInterfaceNumber;
  // inums, nalts and intf_cache share one index, the order in which interfaces were first seen; it
  // need not equal the interface number.
  for (i = 0; i < config->desc.bNumInterfaces; ++i) {
    if (inums[i] == inum) {
      set = config->intf_cache[i];
      break;
    }
  }
  // The altsetting array has nalts[i] entries. When that count was clamped, surplus altsettings
  // are skipped here instead of running past the array.
  if (!set || set->num_altsetting >= nalts[i]) goto skip_to_next_interface_descriptor;

  asnum = d->bAlternateSetting;
  // If no duplicate turns up, the loop leaves alt on the first unused entry, which is then filled.
  for (i = 0, alt = &set->altsetting[0]; i < (int)set->num_altsetting; ++i, ++alt) {
    if (alt->desc.bAlternateSetting == asnum) {
      dev_warn(ddev, "Duplicate descriptor for config %d interface %d altsetting %d, skipping\n", cfgno, inum, asnum);
      goto skip_to_next_interface_descriptor;
    }
  }

  // Counting the altsetting before its endpoints are parsed lets the duplicate check see them and
  // lets usb_altsetting_set_release free them after a failure.
  ++set->num_altsetting;
  memcpy(&alt->desc, d, USB_DT_INTERFACE_SIZE);

  alt->extra = buffer;
  i = find_next_descriptor(buffer, size, USB_DT_INTERFACE, USB_DT_ENDPOINT, &n);
  alt->extralen = i;
  buffer += i;
  size -= i;

  // The declared count sizes the array, then the field restarts at 0 as a counter that
  // usb_parse_endpoint raises for each endpoint it keeps.
  num_ep = num_ep_orig = alt->desc.bNumEndpoints;
  alt->desc.bNumEndpoints = 0;
  if (num_ep > USB_MAXENDPOINTS) {
    dev_warn(ddev,
             "too many endpoints for config %d interface %d altsetting %d: %d, using maximum allowed: %d\n", cfgno,
             inum, asnum, num_ep, USB_MAXENDPOINTS);
    num_ep = USB_MAXENDPOINTS;
  }
  if (num_ep > 0) {
    alt->endpoint = (struct usb_endpoint_entry *)kcalloc((size_t)num_ep, sizeof(struct usb_endpoint_entry),
                                                         GFP_KERNEL);
    if (!alt->endpoint) return -ENOMEM;
  }

  n = 0;
  while (size >= (int)sizeof(struct usb_descriptor_header)) {
    const struct usb_descriptor_header *h = (const struct usb_descriptor_header *)buffer;
    if (h->bDescriptorType == USB_DT_INTERFACE) break;
    retval = usb_parse_endpoint(ddev, cfgno, config, inum, asnum, alt, num_ep, buffer, size);
    if (retval < 0) return retval;
    if (retval == 0) break;  // no progress: a malformed remainder
    // n counts the endpoint descriptors met, skipped ones included, so the warning below compares
    // what the device sent with what it declared, not what was kept.
    ++n;
    buffer += retval;
    size -= retval;
  }

  if (n != num_ep_orig)
    dev_warn(ddev,
             "config %d interface %d altsetting %d has %d endpoint descriptor%s, different from the interface "
             "descriptor's value: %d\n",
             cfgno, inum, asnum, n, plural(n), num_ep_orig);
  return (int)(buffer - buffer0);

skip_to_next_interface_descriptor:
  // Endpoint descriptors are no stopping point here, because they belong to the interface being
  // skipped.
  i = find_next_descriptor(buffer, size, USB_DT_INTERFACE, USB_DT_INTERFACE, nullptr);
  return (int)(buffer - buffer0) + i;
}

// ---- configurations -------------------------------------------------------------------------------

int usb_parse_configuration(struct usb_device *dev, int cfgidx, struct usb_config_entry *config, u8 *buffer,
                                   int size) {
  // Fills config from one raw configuration. On failure the sets already built stay in intf_cache
  // for usb_free_configurations. buffer must hold at least USB_DT_CONFIG_SIZE bytes and outlive
  // config, which keeps pointers into it.
  struct device *ddev = &dev->dev;
  u8 *buffer0 = buffer;
  int cfgno, nintf, nintf_orig;
  int i, j, n;
  struct usb_altsetting_set *set;
  u8 *buffer2;
  int size2;
  struct usb_descriptor_header *header;
  int retval;
  u8 inums[USB_MAXINTERFACES], nalts[USB_MAXINTERFACES];
  unsigned int iad_num = 0;

  // The copy precedes validation and may cover bytes the device did not send after a short read;
  // the bLength > size test below then rejects the configuration.
  memcpy(&config->desc, buffer, USB_DT_CONFIG_SIZE);
  nintf = nintf_orig = config->desc.bNumInterfaces;
  // Until the count is set after the first pass, the cleanup code sees a configuration without
  // interfaces.
  config->desc.bNumInterfaces = 0;  // counts the interfaces found

  if (config->desc.bDescriptorType != USB_DT_CONFIG || config->desc.bLength < USB_DT_CONFIG_SIZE ||
      config->desc.bLength > size) {
    dev_err(ddev, "invalid descriptor for config index %d: type = 0x%X, length = %d\n", cfgidx,
            config->desc.bDescriptorType, config->desc.bLength);
    return -EINVAL;
  }
  cfgno = config->desc.bConfigurationValue;

  buffer += config->desc.bLength;
  size -= config->desc.bLength;

  if (nintf > USB_MAXINTERFACES) {
    dev_warn(ddev, "config %d has too many interfaces: %d, using maximum allowed: %d\n", cfgno, nintf,
             USB_MAXINTERFACES);
    nintf = USB_MAXINTERFACES;
  }

  // The first pass: interface numbers and their altsetting counts.
  n = 0;
  // This pass allocates nothing. It checks that each descriptor has a length of at least 2 and
  // fits in what remains, which the later walks rely on. A bad length ends the pass, since the
  // start of the next descriptor is then unknown; continue still advances through the loop header.
  for ((buffer2 = buffer, size2 = size); size2 > 0; (buffer2 += header->bLength, size2 -= header->bLength)) {
    if (size2 < (int)sizeof(struct usb_descriptor_header)) {
      dev_warn(ddev, "config %d descriptor has %d excess byte%s, ignoring\n", cfgno, size2, plural(size2));
      break;
    }
    header = (struct usb_descriptor_header *)buffer2;
    if ((header->bLength > size2) || (header->bLength < 2)) {
      dev_warn(ddev, "config %d has an invalid descriptor of length %d, skipping remainder of the config\n", cfgno,
               header->bLength);
      break;
    }

    if (header->bDescriptorType == USB_DT_INTERFACE) {
      struct usb_interface_descriptor *d = (struct usb_interface_descriptor *)header;
      int inum;
      if (d->bLength < USB_DT_INTERFACE_SIZE) {
        dev_warn(ddev, "config %d has an invalid interface descriptor of length %d, skipping\n", cfgno, d->bLength);
        continue;
      }
      inum = d->bInterfaceNumber;
      // With this quirk the declared interface count is binding, and interface descriptors are
      // ignored once that many distinct interfaces have been found.
      if ((dev->quirks & USB_QUIRK_HONOR_BNUMINTERFACES) && n >= nintf_orig) {
        dev_warn(ddev,
                 "config %d has more interface descriptors, than it declares in bNumInterfaces, ignoring interface "
                 "number: %d\n",
                 cfgno, inum);
        continue;
      }
      // An odd interface number is reported but kept, as lookups go through inums and not by
      // position.
      if (inum >= nintf_orig)
        dev_warn(ddev, "config %d has an invalid interface number: %d but max is %d\n", cfgno, inum, nintf_orig - 1);

      for (i = 0; i < n; ++i) {
        if (inums[i] == inum) break;
      }
      if (i < n) {
        // Stop at 255 so the 8-bit count does not wrap to 0 and lead to an undersized array.
        if (nalts[i] < 255) ++nalts[i];
      } else if (n < USB_MAXINTERFACES) {
        inums[n] = (u8)inum;
        nalts[n] = 1;
        ++n;
      }
    } else if (header->bDescriptorType == USB_DT_INTERFACE_ASSOCIATION) {
      struct usb_interface_assoc_descriptor *d = (struct usb_interface_assoc_descriptor *)header;
      if (d->bLength < USB_DT_INTERFACE_ASSOCIATION_SIZE) {
        dev_warn(ddev, "config %d has an invalid interface association descriptor of length %d, skipping\n", cfgno,
                 d->bLength);
        continue;
      }
      if (iad_num == USB_MAXIADS) {
        dev_warn(ddev, "found more Interface Association Descriptors than allocated for in configuration %d\n",
                 cfgno);
      } else {
        // Points into the raw buffer, so the association is valid only while that buffer is.
        config->intf_assoc[iad_num] = d;
        iad_num++;
      }
    } else if (header->bDescriptorType == USB_DT_DEVICE || header->bDescriptorType == USB_DT_CONFIG) {
      dev_warn(ddev, "config %d contains an unexpected descriptor of type 0x%X, skipping\n", cfgno,
               header->bDescriptorType);
    }
  }
  // Cut the size to the descriptors that passed, so the second pass does not reach the rejected
  // remainder. wTotalLength is rewritten to match, with the configuration descriptor included.
  size = (int)(buffer2 - buffer);
  config->desc.wTotalLength = (u16)(buffer2 - buffer0);

  if (n != nintf)
    dev_warn(ddev, "config %d has %d interface%s, different from the descriptor's value: %d\n", cfgno, n, plural(n),
             nintf_orig);
  else if (n == 0)
    dev_warn(ddev, "config %d has no interfaces?\n", cfgno);
  // The number found replaces the number declared and from here on bounds the loops over
  // intf_cache.
  config->desc.bNumInterfaces = (u8)(nintf = n);

  // Gaps in the numbering are only reported: with interfaces 0 and 2, nintf is 2 and number 1 is
  // missing.
  for (i = 0; i < nintf; ++i) {
    for (j = 0; j < nintf; ++j) {
      if (inums[j] == i) break;
    }
    if (j >= nintf) dev_warn(ddev, "config %d has no interface number %d\n", cfgno, i);
  }

  for (i = 0; i < nintf; ++i) {
    j = nalts[i];
    if (j > USB_MAXALTSETTING) {
      dev_warn(ddev, "too many alternate settings for config %d interface %d: %d, using maximum allowed: %d\n", cfgno,
               inums[i], j, USB_MAXALTSETTING);
      // The clamped value is written back because usb_parse_interface uses nalts as the array
      // size.
      nalts[i] = (u8)(j = USB_MAXALTSETTING);
    }
    set = (struct usb_altsetting_set *)kzalloc(sizeof(*set), GFP_KERNEL);
    if (!set) return -ENOMEM;
    set->altsetting = (struct usb_altsetting *)kcalloc((size_t)j, sizeof(struct usb_altsetting), GFP_KERNEL);
    if (!set->altsetting) {
      kfree(set);
      return -ENOMEM;
    }
    // This reference belongs to the configuration; usb_free_configurations drops it.
    set->ref = 1;
    config->intf_cache[i] = set;
  }

  // Class or vendor descriptors before the first interface belong to the configuration itself.
  config->extra = buffer;
  i = find_next_descriptor(buffer, size, USB_DT_INTERFACE, USB_DT_INTERFACE, &n);
  config->extralen = i;
  buffer += i;
  size -= i;

  // The second pass: each interface descriptor with its endpoints.
  while (size > 0) {
    retval = usb_parse_interface(ddev, cfgno, config, buffer, size, inums, nalts);
    if (retval < 0) return retval;
    if (retval == 0) break;
    buffer += retval;
    size -= retval;
  }

  // An altsetting missing from 0 up to the count is reported and the configuration is still
  // accepted.
  for (i = 0; i < nintf; ++i) {
    set = config->intf_cache[i];
    for (j = 0; j < nalts[i]; ++j) {
      for (n = 0; n < (int)set->num_altsetting; ++n) {
        if (set->altsetting[n].desc.bAlternateSetting == j) break;
      }
      if (n >= (int)set->num_altsetting)
        dev_warn(ddev, "config %d interface %d has no altsetting %d\n", cfgno, inums[i], j);
    }
  }
  return 0;
}

// Also cleans up after a failed usb_fetch_configurations. It depends on bNumConfigurations
// covering the entries in use and on the zeroed allocations, which leave untouched pointers null.
// Clearing the pointers makes a second call harmless.
void usb_free_configurations(struct usb_device *dev) {
  int c, i;
  if (!dev->config) return;
  if (dev->rawdescriptors) {
    for (i = 0; i < dev->descriptor.bNumConfigurations; i++) kfree(dev->rawdescriptors[i]);
    kfree(dev->rawdescriptors);
    dev->rawdescriptors = nullptr;
  }
  for (c = 0; c < dev->descriptor.bNumConfigurations; c++) {
    struct usb_config_entry *cf = &dev->config[c];
    kfree(cf->string);
    for (i = 0; i < cf->desc.bNumInterfaces && i < USB_MAXINTERFACES; i++) {
      struct usb_altsetting_set *set = cf->intf_cache[i];
      // A set that still has another holder survives and is released when that reference goes.
      if (set && --set->ref == 0) usb_altsetting_set_release(set);
    }
  }
  kfree(dev->config);
  dev->config = nullptr;
}

// Reads each configuration in two steps, the header for its total length and then the whole, and
// parses it. On failure the arrays remain on dev, and the caller has to release them with
// usb_free_configurations.
int usb_fetch_configurations(struct usb_device *dev) {
  struct device *ddev = &dev->dev;
  int ncfg = dev->descriptor.bNumConfigurations;
  unsigned int cfgno, length;
  u8 *bigbuffer;
  struct usb_config_descriptor *desc;
  int result;

  if (ncfg > USB_MAXCONFIG) {
    dev_warn(ddev, "too many configurations: %d, using maximum allowed: %d\n", ncfg, USB_MAXCONFIG);
    // The clamp is stored in the device descriptor too, because the free routine loops up to that
    // count over arrays of ncfg entries.
    dev->descriptor.bNumConfigurations = (u8)(ncfg = USB_MAXCONFIG);
  }
  if (ncfg < 1) {
    dev_err(ddev, "no configurations\n");
    return -EINVAL;
  }

  length = (unsigned int)ncfg * sizeof(struct usb_config_entry);
  dev->config = (struct usb_config_entry *)kzalloc(length, GFP_KERNEL);
  if (!dev->config) return -ENOMEM;
  length = (unsigned int)ncfg * sizeof(char *);
  dev->rawdescriptors = (char **)kzalloc(length, GFP_KERNEL);
  if (!dev->rawdescriptors) return -ENOMEM;
  desc = (struct usb_config_descriptor *)kmalloc(USB_DT_CONFIG_SIZE, GFP_KERNEL);
  if (!desc) return -ENOMEM;

  for (cfgno = 0; cfgno < (unsigned int)ncfg; cfgno++) {
    result = usb_get_descriptor(dev, USB_DT_CONFIG, (u8)cfgno, desc, USB_DT_CONFIG_SIZE);
    if (result < 0) {
      dev_err(ddev, "unable to read config index %d descriptor/%s: %d\n", cfgno, "start", result);
      if (result == -EPIPE) dev_err(ddev, "chopping to %d config(s)\n", cfgno);
      goto err;
    } else if (result < 4) {
      dev_err(ddev, "config index %d descriptor too short (expected %i, got %i)\n", cfgno, USB_DT_CONFIG_SIZE,
              result);
      result = -EINVAL;
      goto err;
    }
    // A total below the header size is raised to it, so the parser can copy a full header from the
    // buffer.
    length = desc->wTotalLength > USB_DT_CONFIG_SIZE ? desc->wTotalLength : USB_DT_CONFIG_SIZE;

    bigbuffer = (u8 *)kmalloc(length, GFP_KERNEL);
    if (!bigbuffer) {
      result = -ENOMEM;
      goto err;
    }
    // Devices with this quirk need a pause between the header read and the full read.
    if (dev->quirks & USB_QUIRK_DELAY_INIT) msleep(200);

    result = usb_get_descriptor(dev, USB_DT_CONFIG, (u8)cfgno, bigbuffer, (int)length);
    if (result < 0) {
      dev_err(ddev, "unable to read config index %d descriptor/%s\n", cfgno, "all");
      kfree(bigbuffer);
      goto err;
    }
    // A short answer is not fatal: parsing goes on with the bytes received.
    if ((unsigned int)result < length) {
      dev_warn(ddev, "config index %d descriptor too short (expected %i, got %i)\n", cfgno, length, result);
      length = (unsigned int)result;
    }

    // Hand the buffer to dev before parsing, as the parsed records point into it and cleanup finds
    // it there even when parsing fails.
    dev->rawdescriptors[cfgno] = (char *)bigbuffer;

    result = usb_parse_configuration(dev, (int)cfgno, &dev->config[cfgno], bigbuffer, (int)length);
    if (result < 0) {
      // The failed configuration may already own sets and a raw buffer, so it is included in the
      // count stored below. Earlier failures in the loop leave the current entry empty and need no
      // such step.
      ++cfgno;
      goto err;
    }
  }
  kfree(desc);
  return 0;

err:
  kfree(desc);
  dev->descriptor.bNumConfigurations = (u8)cfgno;
  return result;
}

// ---- the BOS set ----------------------------------------------------------------------------------

void usb_free_bos(struct usb_device *dev) {
  // The capability pointers lead into desc, so they end with it and need no kfree of their own.
  if (!dev->bos) return;
  kfree(dev->bos->desc);
  kfree(dev->bos);
  dev->bos = nullptr;
}

// The shortest length of a device capability by its type (0: no minimum).
static int bos_desc_len(u8 cap_type) {
  // Types without a minimum return 0, so their capabilities pass the length check.
  switch (cap_type) {
    case USB_CAP_TYPE_WIRELESS_USB:
      return USB_DT_USB_WIRELESS_CAP_SIZE;
    case USB_CAP_TYPE_EXT:
      return USB_DT_USB_EXT_CAP_SIZE;
    case USB_SS_CAP_TYPE:
      return USB_DT_USB_SS_CAP_SIZE;
    case CONTAINER_ID_TYPE:
      return USB_DT_USB_SS_CONTN_ID_SIZE;
    case USB_SSP_CAP_TYPE:
      return USB_DT_USB_SSP_CAP_SIZE(1);
    case USB_PTM_CAP_TYPE:
      return USB_DT_USB_PTM_ID_SIZE;
    default:
      return 0;
  }
}

// Reads the BOS header to learn the total length, then the whole set, and records where the known
// capabilities lie in it. A malformed capability shortens the set instead of failing it, so the
// capabilities before it stay usable.
int usb_fetch_bos(struct usb_device *dev) {
  struct device *ddev = &dev->dev;
  struct usb_bos_descriptor *bos;
  struct usb_dev_cap_header *cap;
  u8 *buffer, *buffer0;
  int length, total_len, num, i, ssac;
  u8 cap_type;
  int ret;

  bos = (struct usb_bos_descriptor *)kzalloc(sizeof(*bos), GFP_KERNEL);
  if (!bos) return -ENOMEM;

  ret = usb_get_descriptor(dev, USB_DT_BOS, 0, bos, USB_DT_BOS_SIZE);
  if (ret < USB_DT_BOS_SIZE || bos->bLength < USB_DT_BOS_SIZE) {
    dev_err(ddev, "unable to get BOS descriptor or descriptor too short\n");
    // A short but successful read has no error code of its own, so one is supplied.
    if (ret >= 0) ret = -ENOMSG;
    kfree(bos);
    return ret;
  }

  // Take the values out first, since the temporary header is freed before the full read.
  length = bos->bLength;
  total_len = bos->wTotalLength;
  num = bos->bNumDeviceCaps;
  kfree(bos);
  if (total_len < length) return -EINVAL;

  dev->bos = (struct usb_bos_set *)kzalloc(sizeof(*dev->bos), GFP_KERNEL);
  if (!dev->bos) return -ENOMEM;

  buffer = (u8 *)kzalloc((size_t)total_len, GFP_KERNEL);
  if (!buffer) {
    ret = -ENOMEM;
    goto err;
  }
  // Attached before the read, so usb_free_bos on the error path frees the buffer as well.
  dev->bos->desc = (struct usb_bos_descriptor *)buffer;

  ret = usb_get_descriptor(dev, USB_DT_BOS, 0, buffer, total_len);
  if (ret < total_len) {
    dev_err(ddev, "unable to get BOS descriptor set\n");
    if (ret >= 0) ret = -ENOMSG;
    goto err;
  }

  buffer0 = buffer;
  total_len -= length;
  buffer += length;

  for (i = 0; i < num; i++) {
    cap = (struct usb_dev_cap_header *)buffer;
    // The header must fit before bLength can be trusted to be there, hence the order of the two
    // tests. The count becomes i, the number of capabilities already walked.
    if (total_len < (int)sizeof(*cap) || total_len < cap->bLength) {
      dev->bos->desc->bNumDeviceCaps = (u8)i;
      break;
    }
    cap_type = cap->bDevCapabilityType;
    length = cap->bLength;
    if (length < bos_desc_len(cap_type)) {
      dev->bos->desc->bNumDeviceCaps = (u8)i;
      break;
    }
    // A wrong descriptor type is stepped over by its length but still counts towards num.
    if (cap->bDescriptorType != USB_DT_DEVICE_CAPABILITY) {
      dev_warn(ddev, "descriptor type invalid, skip\n");
      goto skip_to_next_descriptor;
    }
    switch (cap_type) {
      case USB_CAP_TYPE_EXT:
        dev->bos->ext_cap = buffer;
        break;
      case USB_SS_CAP_TYPE:
        dev->bos->ss_cap = buffer;
        break;
      case USB_SSP_CAP_TYPE: {
        u32 attributes;
        // memcpy avoids a misaligned 32-bit read, as capabilities follow one another without
        // padding.
        memcpy(&attributes, buffer + 4, sizeof(attributes));
        ssac = (int)(attributes & USB_SSP_SUBLINK_SPEED_ATTRIBS);
        // The attribute field gives the number of speed entries minus one, at 4 bytes each after
        // 12 fixed bytes. A value of 3 needs 16 + 4 * 3 = 28 bytes; a shorter capability is not
        // recorded.
        if (length >= 16 + 4 * ssac) dev->bos->ssp_cap = buffer;
        break;
      }
      case CONTAINER_ID_TYPE:
        dev->bos->ss_id = buffer;
        break;
      case USB_PTM_CAP_TYPE:
        dev->bos->ptm_cap = buffer;
        break;
      default:
        break;
    }
  skip_to_next_descriptor:
    total_len -= length;
    buffer += length;
  }
  // The stored total shrinks to the bytes walked, so trailing data is left out of the set.
  dev->bos->desc->wTotalLength = (u16)(buffer - buffer0);
  return 0;

err:
  usb_free_bos(dev);
  return ret;
}
