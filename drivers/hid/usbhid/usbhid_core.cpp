// The USB HID transport "usbhid": binds every interface of class 3, reads
// its HID class descriptor and report descriptor, adds it to the "hid" bus,
// and starts, stops, opens and closes its URBs for the HID core; resets keep
// the binding when the report descriptor did not change.
#include "nolvo/kernel.h"
#include "nolvo/export.h"
#include "nolvo/bitops.h"
#include "nolvo/bug.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/hid.h"
#include "nolvo/init.h"
#include "nolvo/spinlock.h"
#include "nolvo/moduleparam.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/usb.h"
#include "nolvo/usb_hcd.h"
#include "../hid_internal.h"
#include "usbhid.h"

#undef MODULE_PARAM_PREFIX
// Connects USB interfaces to the HID core and manages the life of their URBs. Probe checks for an
// interrupt IN endpoint, builds a hid_dev with its usbhid_state and adds it; the HID core then
// works through the usb_hid_driver table, where parse reads the descriptors, start allocates URBs
// and buffers, and open begins input polling. Stop and close undo start and open. Start, stop,
// open and close share one mutex, while flag bits carry the state to the I/O code. Around a device
// reset, pre_reset silences the URBs and post_reset restarts them once the report descriptor has
// proved unchanged.
#define MODULE_PARAM_PREFIX "usbhid."

// The three interval parameters are read when usbhid_start() fills the URBs, so a value written at
// run time takes effect at the next start. Zero keeps the endpoint's own interval.
static unsigned int hid_mousepoll_interval;
module_param_named(mousepoll, hid_mousepoll_interval, uint, 0644);
static unsigned int hid_jspoll_interval;
module_param_named(jspoll, hid_jspoll_interval, uint, 0644);
static unsigned int hid_kbpoll_interval;
module_param_named(kbpoll, hid_kbpoll_interval, uint, 0644);
static unsigned int ignoreled;  // accepted and shown; no effect here
module_param_named(ignoreled, ignoreled, uint, 0644);
// The array length must agree with the count of 4 that hid_usb_init() passes to hid_quirks_init().
static char *quirks_param[4];
module_param_array_named(quirks, quirks_param, charp, nullptr, 0444);

static struct usb_device *usbhid_udev(struct usbhid_state *u) { return interface_to_usbdev(u->intf); }

// A negative result means the handler is running at this moment, so this spins until it has
// finished. Calling it from the timer's own handler would therefore never return.
static void usbhid_del_timer_sync(struct wheel_timer *t) {
  while (try_to_del_timer_sync(t) < 0) cpu_relax();
}

// ---- parse -----------------------------------------------------------------------------------------

// Boot keyboards and mice are never asked for reports.
static bool usbhid_boot_no_get(const struct usb_altsetting *alt) {
  // Both the subclass and the protocol must match; a keyboard protocol without the boot subclass
  // does not count.
  return alt->desc.bInterfaceSubClass == USB_INTERFACE_SUBCLASS_BOOT &&
         (alt->desc.bInterfaceProtocol == USB_INTERFACE_PROTOCOL_KEYBOARD ||
          alt->desc.bInterfaceProtocol == USB_INTERFACE_PROTOCOL_MOUSE);
}

// Returns 0 or a negative errno. The quirks gathered here reach hdev->quirks only at the end, so a
// failed parse leaves that field without them.
static int usbhid_parse(struct hid_dev *hdev) {
  struct usb_interface *intf = to_usb_interface(hdev->dev.parent);
  struct usb_altsetting *alt = intf->cur_altsetting;
  struct usb_device *dev = interface_to_usbdev(intf);
  u32 quirks = hid_lookup_quirk(hdev);
  if (quirks & HID_Q_IGNORE) return -ENODEV;
  if (usbhid_boot_no_get(alt)) quirks |= HID_Q_NO_GET;

  struct hid_descriptor *hdesc = nullptr;
  // A nonzero result means "not found". The class descriptor is looked for after the interface
  // descriptor first, then after the first endpoint. The bNumEndpoints test comes before the
  // second lookup so that endpoint[0] is not read on an interface without endpoints.
  if (__usb_get_extra_descriptor(alt->extra, (unsigned int)alt->extralen, HID_DT_HID, (void **)&hdesc, 0) &&
      (!alt->desc.bNumEndpoints ||
       __usb_get_extra_descriptor(alt->endpoint[0].extra, (unsigned int)alt->endpoint[0].extralen, HID_DT_HID,
                                  (void **)&hdesc, 0))) {
    usbhid_dbg("%s: class descriptor not present\n");
    return -ENODEV;
  }
  // The length check comes before the other fields are used: below 9 bytes the fixed part and one
  // entry would not both fit.
  if (hdesc->bLength < sizeof(struct hid_descriptor)) {
    usbhid_dbg("%s: hid descriptor is too short\n");
    return -EINVAL;
  }
  hdev->version = hdesc->bcdHID;
  hdev->country = hdesc->bCountryCode;

  unsigned int rsize = 0;
  // Six fixed bytes are followed by 3-byte entries, so bLength bounds how many can really be
  // there. With bLength 9 room is (9 - 6) / 3 = 1, and a bNumDescriptors of 5 is cut down to 1.
  unsigned int num = hdesc->bNumDescriptors, room = (hdesc->bLength - 6u) / 3u;
  if (num > room) num = room;
  // If several entries describe a report descriptor, the last one sets the size.
  for (unsigned int n = 0; n < num; n++)
    if (hdesc->desc[n].bDescriptorType == HID_DT_REPORT) rsize = hdesc->desc[n].wDescriptorLength;
  // Zero covers both a missing report entry and one that gives length 0. The upper limit also
  // bounds the allocation below, whose size comes from the device.
  if (!rsize || rsize > HID_MAX_DESCRIPTOR_SIZE) {
    usbhid_dbg("%s: weird size of report descriptor (%u)\n", rsize);
    return -EINVAL;
  }
  u8 *rdesc = (u8 *)kmalloc(rsize, GFP_KERNEL);
  if (!rdesc) return -ENOMEM;
  int ifnum = alt->desc.bInterfaceNumber;
  // Idle rate 0 asks the device to report only on changes. The result is ignored, so a device that
  // refuses the request can still be bound.
  usbhid_set_idle(dev, ifnum, 0, 0);
  int ret = usbhid_get_class_descriptor(dev, ifnum, HID_DT_REPORT, rdesc, (int)rsize);
  if (ret < 0) {
    usbhid_dbg("%s: reading report descriptor failed\n");
    kfree(rdesc);
    return ret;
  }
  ret = hid_parse_report(hdev, rdesc, rsize);
  // Freed before the result is looked at, so success and failure both release it.
  kfree(rdesc);
  if (ret) {
    usbhid_dbg("%s: parsing report descriptor failed\n");
    return ret;
  }
  hdev->quirks |= quirks;
  return 0;
}

// ---- start and stop -------------------------------------------------------------------------------

static unsigned int usbhid_report_len(struct hid_dev *hdev, unsigned int kind) {
  // Finds the longest report of one kind, in bytes; a kind without reports gives 0.
  unsigned int max = 0;
  struct hid_report *report;
  list_for_each_entry(report, &hdev->reports[kind].report_list, list) {
    // Sizes are in bits and round up to whole bytes, plus one byte for the report number if this
    // kind is numbered: 52 bits make 7 bytes, or 8 with the number.
    unsigned int len = DIV_ROUND_UP(report->size, 8) + (hdev->reports[kind].numbered ? 1 : 0);
    if (len > max) max = len;
  }
  return max > HID_BUFFER_MAX ? HID_BUFFER_MAX : max;
}

// Start's failure path comes here with some allocations possibly missing, so the pointers may be
// null. u->bufsize must still hold the size used for allocating.
static void usbhid_free_buffers(struct usb_device *dev, struct usbhid_state *u) {
  usb_free_coherent(dev, u->bufsize, u->in_buf, u->in_buf_dma);
  usb_free_coherent(dev, u->bufsize, u->out_buf, u->out_buf_dma);
  kfree(u->ctrl_setup);
  usb_free_coherent(dev, u->bufsize, u->ctrl_buf, u->ctrl_buf_dma);
  u->in_buf = u->out_buf = u->ctrl_buf = nullptr;
  u->ctrl_setup = nullptr;
}

// Clearing the pointers matters for the next start, which takes a non-null urb_in or urb_out to
// mean that an endpoint has already been chosen.
static void usbhid_free_urbs(struct usbhid_state *u) {
  usb_free_urb(u->urb_in);
  usb_free_urb(u->urb_ctrl);
  usb_free_urb(u->urb_out);
  u->urb_in = u->urb_ctrl = u->urb_out = nullptr;
}

// The polling-interval parameter for the device's first collection, or 0.
static unsigned int usbhid_poll_parameter(struct hid_dev *hdev) {
  if (!hdev->collection_count) return 0;
  // The first collection decides for the whole hid_dev: if it is the keyboard usage, kbpoll
  // applies to both the IN and the OUT endpoint, whatever collections follow.
  switch (hdev->collections[0].usage) {
    case 0x00010002: return hid_mousepoll_interval;
    case 0x00010004: return hid_jspoll_interval;
    case 0x00010006: return hid_kbpoll_interval;
    default: return 0;
  }
}

// Turns the Num Lock LED off by queueing the first output report that has its usage. It returns
// after that one match, and a device without the usage is sent nothing.
static void usbhid_init_num_lock(struct hid_dev *hdev) {
  struct hid_report *report;
  list_for_each_entry(report, &hdev->reports[HID_OUTPUT_REPORT].report_list, list) {
    for (unsigned int i = 0; i < report->field_count; i++) {
      struct hid_field *f = report->fields[i];
      for (unsigned int u = 0; u < f->usage_count; u++) {
        if (f->usages[u].usage != 0x00080001) continue;
        hid_set_field(f, f->usages[u].usage_index, 0);
        usbhid_submit_report(hdev, report, USB_DIR_OUT);
        return;
      }
    }
  }
}

// Allocates everything the interface needs for I/O and leaves input polling to open, except on
// always-polled devices. It returns 0 or -ENOMEM, and on failure nothing allocated here remains.
static int usbhid_start(struct hid_dev *hdev) {
  struct usb_interface *intf = to_usb_interface(hdev->dev.parent);
  struct usb_altsetting *alt = intf->cur_altsetting;
  struct usb_device *dev = interface_to_usbdev(intf);
  struct usbhid_state *u = usbhid_of(hdev);
  mutex_lock(&u->mutex);
  // An earlier stop leaves this bit set, so a second start on the same record has to clear it.
  clear_bit(USBHID_DISCONNECTED, &u->flags);
  // Binding reloaded the quirks from the tables: a boot interface keeps the
  // Get_Report refusal its parse added.
  if (usbhid_boot_no_get(alt)) hdev->quirks |= HID_Q_NO_GET;
  unsigned int bufsize = 0;
  // One size serves all three buffers, so it has to fit the longest report of any kind. If the
  // longest is 20 bytes, the minimum raises it to 64.
  for (unsigned int k = 0; k < HID_REPORT_TYPES; k++) {
    unsigned int len = usbhid_report_len(hdev, k);
    if (len > bufsize) bufsize = len;
  }
  if (bufsize < HID_MIN_BUFFER_SIZE) bufsize = HID_MIN_BUFFER_SIZE;
  if (bufsize > HID_BUFFER_MAX) bufsize = HID_BUFFER_MAX;
  u->bufsize = bufsize;
  // The IN URB asks for no more than the longest input report, even when the buffer is larger.
  // With 8-byte input reports and a 200-byte feature report, bufsize is 200 and insize 8.
  unsigned int insize = usbhid_report_len(hdev, HID_INPUT_REPORT);
  int ret = -ENOMEM;
  u->in_buf = (u8 *)usb_alloc_coherent(dev, bufsize, GFP_KERNEL, &u->in_buf_dma);
  u->out_buf = (u8 *)usb_alloc_coherent(dev, bufsize, GFP_KERNEL, &u->out_buf_dma);
  u->ctrl_setup = (struct usb_ctrlrequest *)kmalloc(sizeof(struct usb_ctrlrequest), GFP_KERNEL);
  u->ctrl_buf = (u8 *)usb_alloc_coherent(dev, bufsize, GFP_KERNEL, &u->ctrl_buf_dma);
  // The four allocations are tested together, since the failure path can release any subset of
  // them.
  if (!u->in_buf || !u->out_buf || !u->ctrl_setup || !u->ctrl_buf) goto fail;

  for (unsigned int n = 0; n < alt->desc.bNumEndpoints; n++) {
    struct usb_endpoint_descriptor *ep = &alt->endpoint[n].desc;
    if (!usb_endpoint_xfer_int(ep)) continue;
    int interval = ep->bInterval;
    if ((hdev->quirks & HID_Q_FULLSPEED_INTERVAL) && dev->speed == USB_SPEED_HIGH) {
      // The device gave its interval in 1 ms frames, but at high speed the field is an exponent n
      // meaning 2^(n-1) microframes of 125 us. For bInterval 10, 10 * 8 = 80 microframes and
      // fls(80) = 7, which gives 64 microframes, or 8 ms.
      int fixed = fls((unsigned int)ep->bInterval * 8);
      hid_info(hdev, "%s: Fixing fullspeed to highspeed interval: %d -> %d\n", hdev->name, ep->bInterval, fixed);
      interval = fixed;
    }
    unsigned int poll = usbhid_poll_parameter(hdev);
    // A parameter overrides the descriptor's interval and also the corrected one.
    if (poll) interval = (int)poll;
    if (usb_endpoint_dir_in(ep)) {
      // The first interrupt endpoint in each direction is used and later ones are skipped.
      if (u->urb_in) continue;
      u->urb_in = usb_alloc_urb(0, GFP_KERNEL);
      if (!u->urb_in) goto fail;
      usb_fill_int_urb(u->urb_in, dev, usb_rcvintpipe(dev, ep->bEndpointAddress), u->in_buf, (int)insize, hid_irq_in,
                       hdev, interval);
      // The buffer came from usb_alloc_coherent() and already has a DMA address. The flag tells
      // the USB core to use that address instead of mapping the buffer itself.
      u->urb_in->transfer_dma = u->in_buf_dma;
      u->urb_in->transfer_flags |= URB_NO_TRANSFER_DMA_MAP;
    } else {
      if (u->urb_out) continue;
      u->urb_out = usb_alloc_urb(0, GFP_KERNEL);
      if (!u->urb_out) goto fail;
      usb_fill_int_urb(u->urb_out, dev, usb_sndintpipe(dev, ep->bEndpointAddress), u->out_buf, 0, hid_irq_out, hdev,
                       interval);
      u->urb_out->transfer_dma = u->out_buf_dma;
      u->urb_out->transfer_flags |= URB_NO_TRANSFER_DMA_MAP;
    }
  }
  u->urb_ctrl = usb_alloc_urb(0, GFP_KERNEL);
  if (!u->urb_ctrl) goto fail;
  usb_fill_control_urb(u->urb_ctrl, dev, 0, (unsigned char *)u->ctrl_setup, u->ctrl_buf, 1, hid_ctrl, hdev);
  u->urb_ctrl->transfer_dma = u->ctrl_buf_dma;
  u->urb_ctrl->transfer_flags |= URB_NO_TRANSFER_DMA_MAP;
  // Set once all URBs and buffers exist. usbhid_restart_io() tests this bit before it touches
  // them.
  set_bit(USBHID_STARTED, &u->flags);

  // Such devices are polled from start to stop, whether or not anyone has them open; open and
  // close leave their IN URB alone. A failed first submission is logged but does not fail the
  // start.
  if (hdev->quirks & HID_Q_ALWAYS_POLL) {
    set_bit(USBHID_IN_POLLING, &u->flags);
    intf->needs_remote_wakeup = 1;
    int r = hid_start_in(hdev);
    if (r) hid_err(hdev, "failed to start in urb: %d\n", r);
  }
  if (alt->desc.bInterfaceSubClass == USB_INTERFACE_SUBCLASS_BOOT &&
      alt->desc.bInterfaceProtocol == USB_INTERFACE_PROTOCOL_KEYBOARD) {
    usbhid_init_num_lock(hdev);
    // Lets a boot keyboard wake the system by default, provided the device is capable of it.
    dev->dev.power.should_wakeup = dev->dev.power.can_wakeup;
  }
  mutex_unlock(&u->mutex);
  return 0;
fail:
  // No URB has been submitted on any path that leads here, so they can be freed without being
  // killed first.
  usbhid_free_urbs(u);
  usbhid_free_buffers(dev, u);
  mutex_unlock(&u->mutex);
  return ret;
}

// Shuts I/O down in stages: mark the interface as gone, drain and kill the URBs, end the timer and
// the work, and only then free the memory they use. It sleeps, so it needs process context.
static void usbhid_stop(struct hid_dev *hdev) {
  struct usbhid_state *u = usbhid_of(hdev);
  if (WARN_ON(!u)) return;
  if (hdev->quirks & HID_Q_ALWAYS_POLL) {
    clear_bit(USBHID_IN_POLLING, &u->flags);
    u->intf->needs_remote_wakeup = 0;
  }
  mutex_lock(&u->mutex);
  clear_bit(USBHID_STARTED, &u->flags);
  {
    unsigned long flags = arch_local_irq_save();
    set_bit(USBHID_DISCONNECTED, &u->flags);
    arch_local_irq_restore(flags);
  }
  usbhid_drain_ctrl(u);
  // usb_kill_urb() waits until the completion handler has returned, so no handler is still using
  // the buffers when they are freed. urb_out is null if the interface has no interrupt OUT
  // endpoint.
  usb_kill_urb(u->urb_in);
  usb_kill_urb(u->urb_out);
  usb_kill_urb(u->urb_ctrl);
  usbhid_drain_out(u);
  usbhid_del_timer_sync(&u->retry_timer);
  // This waits for hid_reset_work() with u->mutex held, as usbhid_close() also does. The work must
  // therefore never take that mutex, or both sides would wait forever.
  cancel_work_sync(&u->reset_work);
  hdev->claimed = 0;
  usbhid_free_urbs(u);
  usbhid_free_buffers(usbhid_udev(u), u);
  mutex_unlock(&u->mutex);
}

// ---- open and close -------------------------------------------------------------------------------

static int usbhid_open(struct hid_dev *hdev) {
  // Fails only with -EBUSY, when the bus has no bandwidth left for the IN URB.
  struct usbhid_state *u = usbhid_of(hdev);
  int res = 0;
  mutex_lock(&u->mutex);
  set_bit(USBHID_OPENED, &u->flags);
  // Polling has been running since start, so there is nothing to submit and no backlog to wait
  // for.
  if (hdev->quirks & HID_Q_ALWAYS_POLL) goto done;
  u->intf->needs_remote_wakeup = 1;
  // Set before the first submission, so that the bit already covers reports that complete
  // immediately.
  set_bit(USBHID_RESUMING, &u->flags);
  set_bit(USBHID_IN_POLLING, &u->flags);
  res = hid_start_in(hdev);
  if (res) {
    // Errors other than -ENOSPC go to hid_io_error() for recovery, and the open still succeeds.
    // Lack of bandwidth is reported to the caller, so the flags and the wakeup request are taken
    // back.
    if (res != -ENOSPC) {
      hid_io_error(hdev);
      res = 0;
    } else {
      res = -EBUSY;
      clear_bit(USBHID_OPENED, &u->flags);
      clear_bit(USBHID_IN_POLLING, &u->flags);
      u->intf->needs_remote_wakeup = 0;
    }
  }
  // Reports the device queued while nobody listened arrive now and are dropped.
  if (res == 0) msleep(50);
  clear_bit(USBHID_RESUMING, &u->flags);
done:
  mutex_unlock(&u->mutex);
  return res;
}

// Ends input polling but leaves the OUT and control URBs alone, so output already queued, such as
// an LED change, can still go out after the last reader has left.
static void usbhid_close(struct hid_dev *hdev) {
  struct usbhid_state *u = usbhid_of(hdev);
  mutex_lock(&u->mutex);
  {
    unsigned long flags = arch_local_irq_save();
    clear_bit(USBHID_OPENED, &u->flags);
    // Polling is withdrawn before the timer, the work and the IN URB are stopped, so code that
    // tests the bit during the shutdown already sees it clear.
    if (!(hdev->quirks & HID_Q_ALWAYS_POLL)) clear_bit(USBHID_IN_POLLING, &u->flags);
    arch_local_irq_restore(flags);
  }
  if (!(hdev->quirks & HID_Q_ALWAYS_POLL)) {
    usbhid_del_timer_sync(&u->retry_timer);
    cancel_work_sync(&u->reset_work);
    usb_kill_urb(u->urb_in);
    u->intf->needs_remote_wakeup = 0;
  }
  mutex_unlock(&u->mutex);
}

// Accepts every power request and does nothing; the interface's needs_remote_wakeup is handled in
// start, stop, open and close.
static int usbhid_power(struct hid_dev *, int) { return 0; }

struct hid_transport_ops usb_hid_driver = {
    .start = usbhid_start,
    .stop = usbhid_stop,
    .open = usbhid_open,
    .close = usbhid_close,
    .power = usbhid_power,
    .parse = usbhid_parse,
    .request = usbhid_request,
    .wait = usbhid_wait_io,
    .raw_request = usbhid_raw_request,
    .output_report = usbhid_output_report,
    .idle = usbhid_idle,
};
EXPORT_SYMBOL(usb_hid_driver);

// ---- probe and disconnect ---------------------------------------------------------------------------

static int usbhid_probe(struct usb_interface *intf, const struct usb_id_entry *) {
  // Checks the interface before allocating anything, so a refusal at this stage has nothing to
  // undo.
  struct usb_altsetting *alt = intf->cur_altsetting;
  struct usb_device *dev = interface_to_usbdev(intf);
  usbhid_dbg("%s: HID probe called for ifnum %d\n", alt->desc.bInterfaceNumber);
  unsigned int n = 0;
  for (unsigned int i = 0; i < alt->desc.bNumEndpoints; i++)
    if (usb_endpoint_xfer_int(&alt->endpoint[i].desc) && usb_endpoint_dir_in(&alt->endpoint[i].desc)) n++;
  if (!n) {
    dev_err(&intf->dev, "couldn't find an input interrupt endpoint\n");
    return -ENODEV;
  }
  struct hid_dev *hdev = hid_allocate_device();
  if (IS_ERR(hdev)) return (int)PTR_ERR(hdev);
  // Disconnect and both reset callbacks receive just the interface and find the hid_dev through
  // this pointer.
  usb_set_intfdata(intf, hdev);
  hdev->transport = &usb_hid_driver;
  hdev->ff_init_op = nullptr;
  hdev->hiddev_connect_op = hiddev_connect;
  hdev->hiddev_disconnect_op = hiddev_disconnect;
  hdev->hiddev_event_op = hiddev_hid_event;
  hdev->hiddev_report_op = hiddev_report_event;
  hdev->dev.parent = &intf->dev;
  hdev->bus = BUS_USB;
  hdev->vendor = dev->descriptor.idVendor;
  hdev->product = dev->descriptor.idProduct;
  // The device release number stands here until usbhid_parse() replaces it with the HID version
  // from the class descriptor.
  hdev->version = dev->descriptor.bcdDevice;
  // Other protocol values, the boot keyboard's among them, leave dev_kind as the allocation set
  // it.
  if (alt->desc.bInterfaceProtocol == USB_INTERFACE_PROTOCOL_MOUSE) hdev->dev_kind = HID_KIND_USBMOUSE;
  else if (alt->desc.bInterfaceProtocol == 0) hdev->dev_kind = HID_KIND_USBNONE;

  if (dev->manufacturer) strscpy(hdev->name, dev->manufacturer, sizeof(hdev->name));
  if (dev->product) {
    if (dev->manufacturer) strlcat(hdev->name, " ", sizeof(hdev->name));
    strlcat(hdev->name, dev->product, sizeof(hdev->name));
  }
  // Without either string the name is made from the IDs, padded to four hex digits: vendor 0x12
  // and product 0xab give "HID 0012:00ab".
  if (!strlen(hdev->name))
    snprintf(hdev->name, sizeof(hdev->name), "HID %04x:%04x", dev->descriptor.idVendor, dev->descriptor.idProduct);
  snprintf(hdev->phys, sizeof(hdev->phys), "usb-%s-%s", dev->bus->bus_name, dev->devpath);
  size_t len = strlcat(hdev->phys, "/input", sizeof(hdev->phys));
  // strlcat() returns the length it wanted, which can exceed the buffer. The test skips the
  // interface number unless at least one digit and the terminator fit. For interface 1 the path
  // ends in "/input1".
  if (len < sizeof(hdev->phys) - 1)
    snprintf(hdev->phys + len, sizeof(hdev->phys) - len, "%d", intf->altsetting[0].desc.bInterfaceNumber);
  if (dev->descriptor.iSerialNumber && usb_string(dev, dev->descriptor.iSerialNumber, hdev->uniq, 64) <= 0)
    hdev->uniq[0] = 0;

  // The zeroed memory is relied on: flags start clear, the queues empty and the URB pointers null,
  // which start needs when it picks endpoints.
  struct usbhid_state *u = (struct usbhid_state *)kzalloc(sizeof(*u), GFP_KERNEL);
  int ret = -ENOMEM;
  if (!u) goto fail;
  // The state is attached and its wait queue, work, timer and mutex are set up before
  // hid_add_device(), because from that call on the transport's callbacks may use them.
  hdev->driver_data = u;
  u->hdev = hdev;
  u->intf = intf;
  u->ifnum = alt->desc.bInterfaceNumber;
  __init_waitqueue_head(&u->wait, "&usbhid->wait", nullptr);
  INIT_WORK(&u->reset_work, hid_reset_work);
  init_timer_key(&u->retry_timer, hid_retry_timeout, 0, "usbhid retry", nullptr);
  __mutex_init(&u->mutex, "&usbhid->mutex", nullptr);

  ret = hid_add_device(hdev);
  if (ret) {
    // -ENODEV stays quiet: usbhid_parse() uses it for ignored interfaces and for those without a
    // HID class descriptor.
    if (ret != -ENODEV) dev_err(&intf->dev, "can't add hid device: %d\n", ret);
    goto fail_free;
  }
  return 0;
fail_free:
  // driver_data is cleared along with the free, so that hid_destroy_device() below does not see a
  // dangling pointer.
  kfree(u);
  hdev->driver_data = nullptr;
fail:
  usb_set_intfdata(intf, nullptr);
  hid_destroy_device(hdev);
  return ret;
}

static void usbhid_disconnect(struct usb_interface *intf) {
  struct hid_dev *hdev = (struct hid_dev *)usb_get_intfdata(intf);
  if (WARN_ON(!hdev)) return;
  struct usbhid_state *u = usbhid_of(hdev);
  {
    unsigned long flags = arch_local_irq_save();
    // Announces the removal before the teardown begins, so I/O code that tests the bit can already
    // see it while the device is being destroyed.
    set_bit(USBHID_DISCONNECTED, &u->flags);
    arch_local_irq_restore(flags);
  }
  // Destroying the device can still call stop, which uses u, so the record is freed last.
  hid_destroy_device(hdev);
  usb_set_intfdata(intf, nullptr);
  kfree(u);
}

// ---- resets -----------------------------------------------------------------------------------------

static int usbhid_pre_reset(struct usb_interface *intf) {
  struct hid_dev *hdev = (struct hid_dev *)usb_get_intfdata(intf);
  struct usbhid_state *u = usbhid_of(hdev);
  {
    unsigned long flags = arch_local_irq_save();
    // Stays set across the whole reset, and is cleared in post_reset only after the descriptor has
    // been checked.
    set_bit(USBHID_RESET_PENDING, &u->flags);
    arch_local_irq_restore(flags);
  }
  // The timer goes before the URBs, so a retry that is already due cannot resubmit one after it
  // has been killed.
  usbhid_del_timer_sync(&u->retry_timer);
  usb_kill_urb(u->urb_in);
  usb_kill_urb(u->urb_ctrl);
  usb_kill_urb(u->urb_out);
  return 0;
}

static void usbhid_restart_io(struct hid_dev *hdev) {
  struct usbhid_state *u = usbhid_of(hdev);
  // Past errors no longer count after a reset, so the retry delay starts over.
  u->retry_delay = 0;
  // Before start and after stop there are no URBs to restart.
  if (!test_bit(USBHID_STARTED, &u->flags)) return;
  if (hid_start_in(hdev) < 0) hid_io_error(hdev);
  // With interrupts off, a completion on this CPU cannot slip in between testing a running bit and
  // restarting that queue.
  unsigned long flags = arch_local_irq_save();
  if (u->urb_out && !test_bit(USBHID_OUT_RUNNING, &u->flags)) usbhid_restart_out_queue(u);
  if (!test_bit(USBHID_CTRL_RUNNING, &u->flags)) usbhid_restart_ctrl_queue(u);
  arch_local_irq_restore(flags);
}

static int usbhid_post_reset(struct usb_interface *intf) {
  struct usb_device *dev = interface_to_usbdev(intf);
  struct hid_dev *hdev = (struct hid_dev *)usb_get_intfdata(intf);
  struct usbhid_state *u = usbhid_of(hdev);
  struct usb_altsetting *alt = intf->cur_altsetting;
  // The length may be 0 if no descriptor was stored; asking for 1 byte then keeps the allocation
  // valid.
  u8 *rdesc = (u8 *)kmalloc(hdev->dev_descriptor_len ? hdev->dev_descriptor_len : 1, GFP_KERNEL);
  if (!rdesc) return -ENOMEM;
  int status = usbhid_get_class_descriptor(dev, alt->desc.bInterfaceNumber, HID_DT_REPORT, rdesc,
                                           (int)hdev->dev_descriptor_len);
  if (status < 0) {
    usbhid_dbg("%s: reading report descriptor failed (post_reset)\n");
    kfree(rdesc);
    return status;
  }
  // From here status holds the memcmp() result: 0 means identical, and any difference ends in
  // -EPERM, since the parsed reports would no longer describe the device.
  status = memcmp(rdesc, hdev->dev_descriptor, hdev->dev_descriptor_len);
  kfree(rdesc);
  if (status != 0) {
    usbhid_dbg("%s: report descriptor changed\n");
    return -EPERM;
  }
  {
    unsigned long flags = arch_local_irq_save();
    // Both bits must be clear before usbhid_restart_io() runs. The earlier error returns leave
    // RESET_PENDING set.
    clear_bit(USBHID_RESET_PENDING, &u->flags);
    clear_bit(USBHID_CLEAR_HALT, &u->flags);
    arch_local_irq_restore(flags);
  }
  // A reset makes the device forget its idle rate, so the request made in parse is repeated.
  usbhid_set_idle(dev, alt->desc.bInterfaceNumber, 0, 0);
  usbhid_restart_io(hdev);
  return 0;
}

// Matches on the interface class alone, so vendor, product and protocol play no part. The empty
// entry ends the table.
static const struct usb_id_entry hid_usb_ids[] = {
    {USB_DEVICE_ID_MATCH_INT_CLASS, 0, 0, 0, 0, 0, 0, 0, USB_INTERFACE_CLASS_HID, 0, 0, 0, 0},
    {},
};

struct usb_driver usbhid_driver = {
    .name = "usbhid",
    .probe = usbhid_probe,
    .disconnect = usbhid_disconnect,
    .pre_reset = usbhid_pre_reset,
    .post_reset = usbhid_post_reset,
    .id_table = hid_usb_ids,
    .supports_autosuspend = 1,
};

// ---- start-up ---------------------------------------------------------------------------------------

static int hid_usb_init(void) {
  // The quirk tables come first because registering can probe devices that are already plugged in,
  // and parse looks their quirks up. If registration fails, the tables are released again.
  hid_quirks_init(quirks_param, BUS_USB, 4);
  int ret = usb_register(&usbhid_driver);
  if (ret) {
    hid_quirks_exit(BUS_USB);
    return ret;
  }
  pr_info("usbhid: USB HID core driver\n");
  return 0;
}
device_initcall(hid_usb_init);
