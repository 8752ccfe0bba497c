// USB HID report I/O: the interrupt-in URB feeding the HID core, the output
// and control request queues, synchronous requests, and recovery from
// transfer errors (retries at 13, 26, 52, 104 ms, halt clearing, reset).
#include "nolvo/kernel.h"
#include "nolvo/bitops.h"
#include "nolvo/errno.h"
#include "nolvo/hid.h"
#include "nolvo/spinlock.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/usb.h"
#include "nolvo/usb_hcd.h"
#include "nolvo/usb_hub.h"
#include "../hid_internal.h"
#include "usbhid.h"

// Moves HID reports between the HID core and a USB interface in two ways: blocking calls that wait
// for one transfer, and URBs whose completion handlers keep the work going. The input URB is
// resubmitted by its own handler, and failures there lead to a timed retry, a halt clear or a
// device reset. Queued requests enter at the head of one of two rings, and the entry at the tail
// is the one in flight or next to go; its completion advances the tail and submits the following
// one. A RUNNING bit marks a URB as in use, and its clearing lets a waiter or a later request
// proceed.
static struct usb_device *usbhid_udev(struct usbhid_state *u) { return interface_to_usbdev(u->intf); }

// ---- synchronous requests -------------------------------------------------------------------------

int usbhid_get_class_descriptor(struct usb_device *dev, int ifnum, u8 type, void *buf, int size) {
  memset(buf, 0, (size_t)size);
  int result = 0;
  for (int retries = 4; retries > 0; retries--) {
    result = usb_control_msg(dev, usb_rcvctrlpipe(dev, 0), USB_REQ_GET_DESCRIPTOR, USB_RECIP_INTERFACE | USB_DIR_IN,
                             (u16)(type << 8), (u16)ifnum, buf, (u16)size, USB_CTRL_GET_TIMEOUT);
    // A short answer is retried just like an error, for up to four transfers. If none is long
    // enough, the last count or error code is returned, so a caller has to compare the result with
    // size and not only test for a negative value.
    if (result >= size) break;
  }
  return result;
}

// wValue holds the duration in its high byte and the report ID in its low byte: idle 4 with report
// 2 gives 0x0402. The cast drops an idle above 255, so 256 would be sent as 0.
int usbhid_set_idle(struct usb_device *dev, int ifnum, int report, int idle) {
  return usb_control_msg(dev, usb_sndctrlpipe(dev, 0), HID_REQ_SET_IDLE, USB_TYPE_CLASS | USB_RECIP_INTERFACE,
                         (u16)(idle << 8 | report), (u16)ifnum, nullptr, 0, USB_CTRL_SET_TIMEOUT);
}

// The protocol numbers report types from 1 while kind counts from 0, hence the increment: kind 2
// with ID 5 becomes 0x0305.
static u16 usbhid_wvalue(unsigned int kind, unsigned int id) { return (u16)((kind + 1) << 8 | id); }

int usbhid_raw_request(struct hid_dev *hdev, unsigned char reportnum, u8 *buf, size_t len, unsigned int kind,
                       int request) {
  struct usbhid_state *u = usbhid_of(hdev);
  struct usb_device *dev = usbhid_udev(u);
  // Both branches write buf[0] and may then decrement len, which is unsigned and would wrap from 0
  // to a huge value.
  if (!len) return -EINVAL;
  int ret;
  switch (request) {
    case HID_REQ_GET_REPORT: {
      bool skipped = false;
      buf[0] = reportnum;
      if (reportnum == 0) {
        buf++;
        len--;
        skipped = true;
      }
      ret = usb_control_msg(dev, usb_rcvctrlpipe(dev, 0), HID_REQ_GET_REPORT,
                            USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_INTERFACE, usbhid_wvalue(kind, reportnum),
                            (u16)u->ifnum, buf, (u16)len, USB_CTRL_GET_TIMEOUT);
      // The caller's count includes the ID slot at buf[0] even when it was not transferred: with a
      // 9-byte buffer and report 0, 8 bytes are read and 9 is returned. Errors and a zero count
      // pass through unchanged.
      if (skipped && ret > 0) ret++;
      return ret;
    }
    case HID_REQ_SET_REPORT: {
      bool skipped = false;
      // With the quirk the ID byte is left out of the data, yet wValue below still carries the
      // real report number, so the device can tell which report it gets.
      buf[0] = (kind == HID_OUTPUT_REPORT && (hdev->quirks & HID_Q_SKIP_OUTPUT_REPORT_ID)) ? 0 : reportnum;
      if (buf[0] == 0) {
        buf++;
        len--;
        skipped = true;
      }
      ret = usb_control_msg(dev, usb_sndctrlpipe(dev, 0), HID_REQ_SET_REPORT,
                            USB_DIR_OUT | USB_TYPE_CLASS | USB_RECIP_INTERFACE, usbhid_wvalue(kind, reportnum),
                            (u16)u->ifnum, buf, (u16)len, USB_CTRL_SET_TIMEOUT);
      if (skipped && ret > 0) ret++;
      return ret;
    }
    default: return -EIO;
  }
}

// Borrows only the pipe from urb_out; neither that URB nor the output ring is touched, so the
// report does not wait behind queued ones. A leading 0 means an unnumbered report and is not sent:
// the bytes 00 11 22 go out as 11 22, and the result is 3.
int usbhid_output_report(struct hid_dev *hdev, u8 *buf, size_t len) {
  struct usbhid_state *u = usbhid_of(hdev);
  struct usb_device *dev = usbhid_udev(u);
  if (!u->urb_out) return -ENOSYS;
  if (!len) return -EINVAL;
  bool skipped = false;
  if (buf[0] == 0) {
    buf++;
    len--;
    skipped = true;
  }
  int actual = 0;
  int ret = usb_interrupt_msg(dev, u->urb_out->pipe, buf, (int)len, &actual, USB_CTRL_SET_TIMEOUT);
  if (ret) return ret;
  return skipped ? actual + 1 : actual;
}

int usbhid_idle(struct hid_dev *hdev, int report, int idle, int request) {
  if (request != HID_REQ_SET_IDLE) return -EINVAL;
  struct usbhid_state *u = usbhid_of(hdev);
  return usbhid_set_idle(usbhid_udev(u), u->ifnum, report, idle);
}

// ---- the input URB and error recovery --------------------------------------------------------------

int hid_start_in(struct hid_dev *hdev) {
  struct usbhid_state *u = usbhid_of(hdev);
  int rc = 0;
  unsigned long flags = arch_local_irq_save();
  // IN_RUNNING is taken last, so a call turned away by the first two tests leaves it alone. When
  // the URB is already in flight, or polling is off, nothing is submitted and 0 is returned, which
  // callers treat as no error.
  if (test_bit(USBHID_IN_POLLING, &u->flags) && !test_bit(USBHID_DISCONNECTED, &u->flags) &&
      !test_and_set_bit(USBHID_IN_RUNNING, &u->flags)) {
    rc = usb_submit_urb(u->urb_in, GFP_ATOMIC);
    if (rc != 0) {
      // No completion will follow a failed submission, so the bit has to be given back here or
      // later starts would be skipped.
      clear_bit(USBHID_IN_RUNNING, &u->flags);
      // Remembered for hid_io_error, which then stays with timed retries instead of resetting the
      // device.
      if (rc == -ENOSPC) set_bit(USBHID_NO_BANDWIDTH, &u->flags);
    } else {
      clear_bit(USBHID_NO_BANDWIDTH, &u->flags);
    }
  }
  arch_local_irq_restore(flags);
  return rc;
}

void hid_retry_timeout(struct wheel_timer *t) {
  struct usbhid_state *u = container_of(t, struct usbhid_state, retry_timer);
  // A failed restart goes back to hid_io_error, which normally arms this timer again with a longer
  // delay, so the cycle lasts until a submission works, a reset is scheduled or the device is
  // disconnected.
  if (hid_start_in(u->hdev)) hid_io_error(u->hdev);
}

void hid_io_error(struct hid_dev *hdev) {
  struct usbhid_state *u = usbhid_of(hdev);
  unsigned long flags = arch_local_irq_save();
  if (test_bit(USBHID_DISCONNECTED, &u->flags)) goto done;
  // A new episode after half a second without errors.
  if (time_after(jiffies, u->stop_retry + __msecs_to_jiffies(500))) u->retry_delay = 0;
  if (u->retry_delay == 0) {
    u->retry_delay = 13;
    // The deadline is fixed at the first error of an episode and later errors do not move it. With
    // the test above, the delay starts again at 13 once more than 1500 ms have passed since that
    // first error, or earlier if a good transfer has zeroed it.
    u->stop_retry = jiffies + __msecs_to_jiffies(1000);
  } else if (u->retry_delay < 100) {
    u->retry_delay *= 2;
  }
  if (time_after(jiffies, u->stop_retry)) {
    // Past the deadline the work item takes over and the timer is not armed. If bandwidth was the
    // problem, or a reset is already pending, the timer goes on at the current delay.
    if (!test_bit(USBHID_NO_BANDWIDTH, &u->flags) && !test_and_set_bit(USBHID_RESET_PENDING, &u->flags)) {
      schedule_work(&u->reset_work);
      goto done;
    }
  }
  mod_timer(&u->retry_timer, jiffies + __msecs_to_jiffies(u->retry_delay));
done:
  arch_local_irq_restore(flags);
}

void hid_reset_work(struct work_item *work) {
  struct usbhid_state *u = container_of(work, struct usbhid_state, reset_work);
  struct hid_dev *hdev = u->hdev;
  // Clearing a halt waits for a control transfer, which a completion handler must not do; that is
  // why hid_irq_in only sets the flag and schedules this work. If the clear fails, RESET_PENDING
  // is set in time for the test below, so the reset is queued in the same run.
  if (test_bit(USBHID_CLEAR_HALT, &u->flags)) {
    int rc = usb_clear_halt(usbhid_udev(u), u->urb_in->pipe);
    clear_bit(USBHID_CLEAR_HALT, &u->flags);
    if (rc == 0) hid_start_in(hdev);
    else set_bit(USBHID_RESET_PENDING, &u->flags);
  }
  if (test_bit(USBHID_RESET_PENDING, &u->flags)) usb_queue_reset_device(u->intf);
}

void hid_irq_in(struct urb *urb) {
  struct hid_dev *hdev = (struct hid_dev *)urb->context;
  struct usbhid_state *u = usbhid_of(hdev);
  // Cases that break keep IN_RUNNING and resubmit the URB below; cases that return have cleared
  // the bit, leaving a restart to the work item, the retry timer or a later hid_start_in.
  switch (urb->status) {
    case 0:
      u->retry_delay = 0;
      // While the device is not opened, or is resuming, the data is dropped but the URB keeps
      // running.
      if (test_bit(USBHID_OPENED, &u->flags) && !test_bit(USBHID_RESUMING, &u->flags))
        hid_input_report(hdev, HID_INPUT_REPORT, (u8 *)urb->transfer_buffer, urb->actual_length, 1);
      break;
    case -EPIPE:
      clear_bit(USBHID_IN_RUNNING, &u->flags);
      set_bit(USBHID_CLEAR_HALT, &u->flags);
      schedule_work(&u->reset_work);
      return;
    // The URB was unlinked or the device is gone, so no retry is started.
    case -ECONNRESET:
    case -ENOENT:
    case -ESHUTDOWN:
      clear_bit(USBHID_IN_RUNNING, &u->flags);
      return;
    case -EILSEQ:
    case -EPROTO:
    case -ETIME:
    case -ETIMEDOUT:
      clear_bit(USBHID_IN_RUNNING, &u->flags);
      hid_io_error(hdev);
      return;
    default:
      dev_warn(&urb->dev->dev, "input irq status %d received\n", urb->status);
      break;
  }
  int status = usb_submit_urb(urb, GFP_ATOMIC);
  if (status) {
    clear_bit(USBHID_IN_RUNNING, &u->flags);
    // usb_submit_urb returns -EPERM for a URB that is being killed or is blocked; that is a
    // deliberate stop, and recovery would work against it.
    if (status != -EPERM) {
      struct usb_device *dev = usbhid_udev(u);
      hid_err(hdev, "can't resubmit intr, %s-%s/input%d, status %d\n", dev->bus->bus_name, dev->devpath, u->ifnum,
              status);
      hid_io_error(hdev);
    }
  }
}

// ---- the output queue -------------------------------------------------------------------------------

static int hid_submit_out(struct hid_dev *hdev) {
  struct usbhid_state *u = usbhid_of(hdev);
  // The tail stays where it is; hid_irq_out moves it once the transfer has ended. After a failed
  // submission the entry is therefore still queued, but without its saved bytes.
  struct hid_output_fifo *e = &u->out_fifo[u->out_tail];
  struct hid_report *report = e->report;
  u->urb_out->transfer_buffer_length = hid_report_bytes(report);
  // An entry whose bytes went with a failed submission is assembled afresh.
  if (e->raw_report) memcpy(u->out_buf, e->raw_report, u->urb_out->transfer_buffer_length);
  else hid_output_report(report, u->out_buf);
  kfree(e->raw_report);
  // Cleared so that neither a second attempt nor usbhid_drain_out uses the freed copy.
  e->raw_report = nullptr;
  usbhid_dbg("%s: submitting out urb\n");
  int r = usb_submit_urb(u->urb_out, GFP_ATOMIC);
  if (r < 0) {
    hid_err(hdev, "usb_submit_urb(out) failed: %d\n", r);
    return r;
  }
  u->last_out = jiffies;
  return 0;
}

static int hid_submit_ctrl(struct hid_dev *hdev) {
  struct usbhid_state *u = usbhid_of(hdev);
  struct usb_device *dev = usbhid_udev(u);
  struct hid_control_fifo *e = &u->ctrl_fifo[u->ctrl_tail];
  struct hid_report *report = e->report;
  unsigned int len = hid_report_bytes(report);
  if (e->dir == USB_DIR_OUT) {
    u->urb_ctrl->pipe = usb_sndctrlpipe(dev, 0);
    u->urb_ctrl->transfer_buffer_length = len;
    if (e->raw_report) memcpy(u->ctrl_buf, e->raw_report, len);
    else hid_output_report(report, u->ctrl_buf);
    kfree(e->raw_report);
    e->raw_report = nullptr;
  } else {
    u->urb_ctrl->pipe = usb_rcvctrlpipe(dev, 0);
    unsigned int maxpacket = (unsigned int)usb_endpoint_maxp(&dev->ep0.desc);
    unsigned int padded = 0;
    if (maxpacket > 0) {
      // The buffer length for a read is rounded up to whole packets, then capped at bufsize: 20
      // bytes with 8-byte packets give 24. wLength below still asks for 20.
      padded = DIV_ROUND_UP(len, maxpacket) * maxpacket;
      if (padded > u->bufsize) padded = u->bufsize;
    }
    u->urb_ctrl->transfer_buffer_length = padded;
  }
  u->urb_ctrl->setup_packet = (unsigned char *)u->ctrl_setup;
  u->ctrl_setup->bRequestType = USB_TYPE_CLASS | USB_RECIP_INTERFACE | e->dir;
  u->ctrl_setup->bRequest = e->dir == USB_DIR_OUT ? HID_REQ_SET_REPORT : HID_REQ_GET_REPORT;
  u->ctrl_setup->wValue = usbhid_wvalue(report->kind, report->id);
  u->ctrl_setup->wIndex = (u16)u->ifnum;
  u->ctrl_setup->wLength = (u16)len;
  usbhid_dbg("%s: submitting ctrl urb: %s wValue=0x%04x wIndex=0x%04x wLength=%u\n",
             u->ctrl_setup->bRequest == HID_REQ_SET_REPORT ? "Set_Report" : "Get_Report", u->ctrl_setup->wValue,
             u->ctrl_setup->wIndex, u->ctrl_setup->wLength);
  int r = usb_submit_urb(u->urb_ctrl, GFP_ATOMIC);
  if (r < 0) {
    hid_err(hdev, "usb_submit_urb(ctrl) failed: %d\n", r);
    return r;
  }
  u->last_ctrl = jiffies;
  return 0;
}

bool usbhid_restart_out_queue(struct usbhid_state *u) {
  struct hid_dev *hdev = (struct hid_dev *)usb_get_intfdata(u->intf);
  if (!hdev || test_bit(USBHID_RESET_PENDING, &u->flags) || u->out_head == u->out_tail) return false;
  set_bit(USBHID_OUT_RUNNING, &u->flags);
  // Returning true means that a submission was tried, not that it worked. On failure the bit is
  // cleared again, and the wake-up lets usbhid_wait_io see it.
  if (hid_submit_out(hdev)) clear_bit(USBHID_OUT_RUNNING, &u->flags);
  wake_up(&u->wait);
  return true;
}

bool usbhid_restart_ctrl_queue(struct usbhid_state *u) {
  struct hid_dev *hdev = (struct hid_dev *)usb_get_intfdata(u->intf);
  if (!hdev || test_bit(USBHID_RESET_PENDING, &u->flags) || u->ctrl_head == u->ctrl_tail) return false;
  set_bit(USBHID_CTRL_RUNNING, &u->flags);
  if (hid_submit_ctrl(hdev)) clear_bit(USBHID_CTRL_RUNNING, &u->flags);
  wake_up(&u->wait);
  return true;
}

void hid_irq_out(struct urb *urb) {
  struct hid_dev *hdev = (struct hid_dev *)urb->context;
  struct usbhid_state *u = usbhid_of(hdev);
  bool dropped = false;
  // Transfer errors are handled like success: the report is not sent again and the queue moves on.
  // Only -ESHUTDOWN empties it.
  switch (urb->status) {
    case 0:
    case -EILSEQ:
    case -EPROTO:
    case -ECONNRESET:
    case -ENOENT:
      break;
    case -ESHUTDOWN:
      dropped = true;
      break;
    default: dev_warn(&urb->dev->dev, "output irq status %d received\n", urb->status);
  }
  unsigned long flags = arch_local_irq_save();
  if (dropped) {
    usbhid_drain_out(u);  // the device is gone: its queued copies go too
  } else if (u->out_head != u->out_tail) {
    u->out_tail = (u8)((u->out_tail + 1) & (HID_OUTPUT_FIFO_SIZE - 1));
    // When the next entry goes out, OUT_RUNNING stays set throughout, so a waiter sees no gap
    // between two transfers. If the submission fails, the entry remains at the tail until a
    // restart.
    if (u->out_head != u->out_tail && hid_submit_out(hdev) == 0) {
      arch_local_irq_restore(flags);
      return;
    }
  }
  clear_bit(USBHID_OUT_RUNNING, &u->flags);
  arch_local_irq_restore(flags);
  wake_up(&u->wait);
}

void hid_ctrl(struct urb *urb) {
  struct hid_dev *hdev = (struct hid_dev *)urb->context;
  struct usbhid_state *u = usbhid_of(hdev);
  bool dropped = false;
  int status = urb->status;
  unsigned long flags = arch_local_irq_save();
  switch (status) {
    case 0:
      // This must come before the tail moves, because the entry at the tail holds the direction
      // and report kind of the finished transfer.
      if (u->ctrl_fifo[u->ctrl_tail].dir == USB_DIR_IN)
        hid_input_report(hdev, u->ctrl_fifo[u->ctrl_tail].report->kind, (u8 *)urb->transfer_buffer,
                         urb->actual_length, 0);
      break;
    case -ESHUTDOWN:
      dropped = true;
      break;
    case -EILSEQ:
    case -EPROTO:
    case -ECONNRESET:
    case -ENOENT:
    case -EPIPE:
      break;
    default: dev_warn(&urb->dev->dev, "ctrl urb status %d received\n", status);
  }
  if (dropped) {
    usbhid_drain_ctrl(u);
  } else if (u->ctrl_head != u->ctrl_tail) {
    // No mask is used on this ring: the u8 cast wraps the index from 255 to 0.
    u->ctrl_tail = (u8)(u->ctrl_tail + 1);
    if (u->ctrl_head != u->ctrl_tail && hid_submit_ctrl(hdev) == 0) {
      arch_local_irq_restore(flags);
      return;
    }
  }
  clear_bit(USBHID_CTRL_RUNNING, &u->flags);
  arch_local_irq_restore(flags);
  wake_up(&u->wait);
}

// ---- queueing --------------------------------------------------------------------------------------

static void usbhid_unlink_stuck(struct urb *urb, unsigned long last, unsigned int running_bit,
                                struct usbhid_state *u, bool (*restart)(struct usbhid_state *)) {
  // An idle queue is simply started. Otherwise the new entry waits for the running transfer,
  // unless that one was submitted more than five seconds ago.
  if (!test_bit(running_bit, &u->flags)) {
    restart(u);
    return;
  }
  if (time_after(jiffies, last + 5 * HZ)) {
    // Blocked while it is unlinked, so its completion cannot start the next entry.
    usb_block_urb(urb);
    usb_unlink_urb(urb);
    usb_unpoison_urb(urb);
    // If the completion has already run, the blocked URB could not be resubmitted and the queue
    // stands still, so it is restarted here. If the completion is yet to come, it will advance the
    // queue itself.
    if (!test_bit(running_bit, &u->flags)) restart(u);
  }
}

static void __usbhid_submit_report(struct hid_dev *hdev, struct hid_report *report, unsigned char dir) {
  struct usbhid_state *u = usbhid_of(hdev);
  if ((hdev->quirks & HID_Q_NO_GET) && dir == USB_DIR_IN) return;
  if (u->urb_out && dir == USB_DIR_OUT && report->kind == HID_OUTPUT_REPORT) {
    u8 head = (u8)((u->out_head + 1) & (HID_OUTPUT_FIFO_SIZE - 1));
    // One slot is kept empty, since equal indices mean an empty ring. The mask needs a
    // power-of-two size: with 64 slots, head 63 is followed by 0.
    if (head == u->out_tail) {
      hid_warn(hdev, "output queue full\n");
      return;
    }
    u8 *raw = hid_alloc_report_buf(report, GFP_ATOMIC);
    if (!raw) {
      hid_warn(hdev, "output queueing failed\n");
      return;
    }
    // The report is turned into bytes now, so later changes to its field values do not alter what
    // this request sends.
    hid_output_report(report, raw);
    u->out_fifo[u->out_head].raw_report = raw;
    u->out_fifo[u->out_head].report = report;
    u->out_head = head;
    usbhid_unlink_stuck(u->urb_out, u->last_out, USBHID_OUT_RUNNING, u, usbhid_restart_out_queue);
    return;
  }
  // Reads, feature reports, and output reports on a device without an output URB go through the
  // control ring.
  u8 head = (u8)(u->ctrl_head + 1);
  if (head == u->ctrl_tail) {
    hid_warn(hdev, "control queue full\n");
    return;
  }
  u8 *raw = nullptr;
  if (dir == USB_DIR_OUT) {
    raw = hid_alloc_report_buf(report, GFP_ATOMIC);
    if (!raw) {
      hid_warn(hdev, "control queueing failed\n");
      return;
    }
    hid_output_report(report, raw);
  }
  u->ctrl_fifo[u->ctrl_head].raw_report = raw;
  u->ctrl_fifo[u->ctrl_head].report = report;
  u->ctrl_fifo[u->ctrl_head].dir = dir;
  u->ctrl_head = head;
  usbhid_unlink_stuck(u->urb_ctrl, u->last_ctrl, USBHID_CTRL_RUNNING, u, usbhid_restart_ctrl_queue);
}

void usbhid_submit_report(struct hid_dev *hdev, struct hid_report *report, unsigned char dir) {
  struct usbhid_state *u = usbhid_of(hdev);
  unsigned long flags = arch_local_irq_save();
  // Tested with interrupts already off, so on this CPU no handler runs between the test and the
  // queueing.
  if (!test_bit(USBHID_DISCONNECTED, &u->flags)) __usbhid_submit_report(hdev, report, dir);
  arch_local_irq_restore(flags);
}

void usbhid_request(struct hid_dev *hdev, struct hid_report *report, int request) {
  switch (request) {
    case HID_REQ_GET_REPORT: usbhid_submit_report(hdev, report, USB_DIR_IN); break;
    case HID_REQ_SET_REPORT: usbhid_submit_report(hdev, report, USB_DIR_OUT); break;
    default: break;
  }
}

// Frees the bytes of the output requests still queued on the control queue.
void usbhid_drain_ctrl(struct usbhid_state *u) {
  unsigned long flags = arch_local_irq_save();
  for (; u->ctrl_tail != u->ctrl_head; u->ctrl_tail = (u8)(u->ctrl_tail + 1)) {
    kfree(u->ctrl_fifo[u->ctrl_tail].raw_report);
    u->ctrl_fifo[u->ctrl_tail].raw_report = nullptr;
  }
  arch_local_irq_restore(flags);
}

// Frees what is left on the output queue once its URB is dead.
void usbhid_drain_out(struct usbhid_state *u) {
  unsigned long flags = arch_local_irq_save();
  for (; u->out_tail != u->out_head; u->out_tail = (u8)((u->out_tail + 1) & (HID_OUTPUT_FIFO_SIZE - 1))) {
    kfree(u->out_fifo[u->out_tail].raw_report);
    u->out_fifo[u->out_tail].raw_report = nullptr;
  }
  arch_local_irq_restore(flags);
}

int usbhid_wait_io(struct hid_dev *hdev) {
  struct usbhid_state *u = usbhid_of(hdev);
  // Waits for the RUNNING bits, not for empty rings: an entry stranded by a failed submission does
  // not hold it up.
  if (!wait_event_timeout(u->wait,
                          !test_bit(USBHID_CTRL_RUNNING, &u->flags) && !test_bit(USBHID_OUT_RUNNING, &u->flags),
                          10 * HZ)) {
    usbhid_dbg("%s: timeout waiting for ctrl or out queue to clear\n");
    return -1;
  }
  return 0;
}

void usbhid_init_reports(struct hid_dev *hdev) {
  struct usbhid_state *u = usbhid_of(hdev);
  static const unsigned int kinds[] = {HID_INPUT_REPORT, HID_FEATURE_REPORT};
  for (unsigned int kind : kinds) {
    struct hid_report *report;
    list_for_each_entry(report, &hdev->reports[kind].report_list, list)
      usbhid_submit_report(hdev, report, USB_DIR_IN);
  }
  bool timed_out = false;
  while (usbhid_wait_io(hdev) < 0) {
    timed_out = true;
    // Killing the URB completes only the request in flight, and its handler may submit the next
    // one. Hence the loop, which waits up to ten seconds again after each round.
    if (test_bit(USBHID_CTRL_RUNNING, &u->flags)) usb_kill_urb(u->urb_ctrl);
    if (test_bit(USBHID_OUT_RUNNING, &u->flags)) usb_kill_urb(u->urb_out);
  }
  if (timed_out) hid_warn(hdev, "timeout initializing reports\n");
}
