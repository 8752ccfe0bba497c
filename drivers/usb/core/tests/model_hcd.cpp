// The model host controller: a controller driver without registers whose
// URB queue answers from modelled devices (descriptor tables, strings,
// bulk and interrupt data, stalls and failures).  Built into the test
// image; suites start it themselves.
#include "model_hcd.h"

#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/platform_device.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "nolvo/usb_hub.h"

// Answers USB traffic from tables in memory instead of hardware. Framework callbacks reach their
// model through one pointer in the controller's private area. A submitted URB is linked to its
// endpoint and then either answered at once by model_answer or, under hold_urbs, left on the
// endpoint's list until a completion helper or the unlink work finds it there. Root ports are
// status words that the plug helpers and hub requests edit, with port_change telling the hub
// driver to look. Create must come before add, and the controller's memory is freed last because
// its driver table lies inside it.
static int model_ids;

// The private area holds just a pointer, which model_hcd_create stores right after usb_create_hcd;
// no callback may run before that store.
static struct model_hcd *to_model(struct usb_hcd *hcd) { return *(struct model_hcd **)hcd_priv(hcd); }

static int model_reset(struct usb_hcd *hcd) { return to_model(hcd)->fail_reset; }

// The polling flags are set before the optional poll so that the poll sees them. fail_start is
// returned last, so a start can poll or report death and still fail.
static int model_start(struct usb_hcd *hcd) {
  struct model_hcd *m = to_model(hcd);
  m->started++;
  if (m->set_pollable) {
    hcd->uses_new_polling = 1;
    set_bit(HCD_FLAG_POLL_RH, &hcd->flags);
  }
  if (m->poll_in_start) usb_hcd_poll_rh_status(hcd);
  if (m->die_in_start) usb_hc_died(hcd);
  return m->fail_start;
}

static void model_stop(struct usb_hcd *hcd) { to_model(hcd)->stopped++; }

static int model_frame(struct usb_hcd *) { return 42; }

// Bit n stands for port n, so a change on port 3 gives the byte 0x08. Reading clears the bits:
// each change is reported once, and 0 means there is nothing to report.
static int model_hub_status_data(struct usb_hcd *hcd, char *buf) {
  struct model_hcd *m = to_model(hcd);
  if (!m->port_change) return 0;
  buf[0] = (char)m->port_change;
  m->port_change = 0;
  return 1;
}

static bool model_usb3(struct usb_hcd *hcd) { return (hcd->speed & HCD_MASK) >= HCD_USB3; }

// Root ports: status word in the low half of port_status, change bits in the high half.
static int model_hub_control(struct usb_hcd *hcd, u16 typeReq, u16 wValue, u16 wIndex, char *buf, u16 wLength) {
  struct model_hcd *m = to_model(hcd);
  // The low byte of wIndex is the port; port indicator requests carry their selector in the high
  // byte. Valid ports are 1 to 8, and slot 0 of the port arrays stays unused.
  int port = wIndex & 0xff;
  bool usb3 = model_usb3(hcd);
  // The port power bit sits at a different place in the USB 3 status word, so setting and clearing
  // power both go through this value.
  u32 power = usb3 ? 0x200 : 0x100;
  switch (typeReq) {
    case 0xa000:  // GetHubStatus
      memset(buf, 0, 4);
      return 4;
    case 0xa300:  // GetPortStatus
      if (port < 1 || port > MODEL_HCD_PORTS) return -EPIPE;
      if (port == m->flapping_port) {
        u32 connected = (jiffies / 5) & 1;  // a loose contact: 50 ms on, 50 ms off
        // The contact moves only when the status is read: if the level for the current time
        // differs from the stored bit 0, that bit is replaced and the connection change bit (bit
        // 16) is raised.
        if ((m->port_status[port] & 1) != connected) m->port_status[port] = (m->port_status[port] & ~1u) | connected | (1u << 16);
      }
      memcpy(buf, &m->port_status[port], 4);
      return 4;
    case 0xa006:  // GetHubDescriptor
      if (m->die_in_hub_descriptor) usb_hc_died(hcd);
      if (usb3) {  // the SuperSpeed hub descriptor, 12 bytes
        if (wLength < 12) return -EPIPE;
        memset(buf, 0, 12);
        buf[0] = 12;
        buf[1] = 0x2a;
        buf[2] = (char)(m->hub_ports ? m->hub_ports : MODEL_HCD_PORTS);
        buf[3] = 0x01;  // per-port power switching
        buf[5] = 10;    // 20 ms power-on to good
        return 12;
      }
      if (wLength < 12) return -EPIPE;
      memset(buf, 0, 12);
      buf[0] = 9;
      buf[1] = 0x29;
      // With hub_ports 0 the descriptor claims 8 ports and the answer is 9 bytes. With 9 ports it
      // is 7 + 2 * (9 / 8 + 1) = 11 bytes.
      buf[2] = (char)(m->hub_ports ? m->hub_ports : MODEL_HCD_PORTS);
      buf[3] = (char)(m->indicators ? 0x81 : 0x01);  // per-port power switching, port indicators
      buf[5] = 10;
      buf[8] = 0xff;  // port power control mask
      // Up to 8 ports the 9 bytes the hub driver needs; more claim the removable and mask bytes they need.
      return (buf[2] & 0xff) > 8 ? 7 + 2 * ((buf[2] & 0xff) / 8 + 1) : 9;
    case 0x2303:  // SetPortFeature
      if (port < 1 || port > MODEL_HCD_PORTS) return -EPIPE;
      switch (wValue) {
        case 4:    // reset
        case 28:   // warm reset
          // A reset on an empty port is accepted but changes nothing. On a connected one it
          // enables the port, sets the speed bits and raises the change bit: a powered low-speed
          // port at 0x00000101 becomes 0x00100303 after a normal reset.
          if (m->port_status[port] & 1) {
            u32 speed = 0;
            if (!usb3 && m->port_speed[port] == USB_SPEED_LOW) speed = 0x200;
            if (!usb3 && m->port_speed[port] == USB_SPEED_HIGH) speed = 0x400;
            m->port_status[port] = (m->port_status[port] & ~0x0610u) | 0x2 | speed | (wValue == 4 ? 0x10u << 16 : 0x20u << 16);
          }
          break;
        case 8:
          m->port_status[port] |= power;
          break;
        case 22:
          // Only the first 8 requests are stored, but the count goes on, so it can exceed the
          // array size.
          if (m->indicator_set_count < 8) m->indicator_sets[m->indicator_set_count] = wIndex;
          m->indicator_set_count++;
          break;
        default:
          break;
      }
      return 0;
    case 0x2301:  // ClearPortFeature
      if (port < 1 || port > MODEL_HCD_PORTS) return -EPIPE;
      switch (wValue) {
        case 1:
          m->port_status[port] &= ~0x2u;
          break;
        case 8:
          m->port_status[port] &= ~power;
          break;
        case 16: case 17: case 18: case 19: case 20:
          // The shift comes to 1 << wValue: feature 16 clears bit 16, the connection change, and
          // feature 20 clears bit 20, the reset change set above.
          m->port_status[port] &= ~(1u << (16 + wValue - 16));
          break;
        case 25:
          m->port_status[port] &= ~(0x40u << 16);
          break;
        case 26:
          m->port_status[port] &= ~(0x80u << 16);
          break;
        case 29:
          m->port_status[port] &= ~(0x20u << 16);
          break;
        default:
          break;
      }
      return 0;
    case 0x2308:  // ClearTTBuffer
      // The request is recorded before the configured status is returned, so a refused one is
      // counted too; values beyond the fourth are counted but not stored.
      if (m->tt_clear_count < 4) m->tt_clears[m->tt_clear_count] = wValue;
      m->tt_clear_count++;
      return m->tt_clear_status;
    case 0x8006: {  // GET_DESCRIPTOR(BOS): without capabilities, or a SuperSpeed one (U1 4 us, U2 512 us)
      static const u8 bos[5] = {5, USB_DT_BOS, 5, 0, 0};
      static const u8 ss_bos[15] = {5, USB_DT_BOS, 15, 0, 1, 10, 0x10, 3, 0, 0x0e, 0, 1, 4, 0x00, 0x02};
      const u8 *src = usb3 ? ss_bos : bos;
      unsigned int len = usb3 ? 15 : 5;
      // A short read gets a prefix: asking the SuperSpeed version for 5 bytes returns its first 5,
      // asking for 15 or more returns all 15.
      unsigned int n = wLength < len ? wLength : len;
      memcpy(buf, src, n);
      return (int)n;
    }
    default:
      // Requests the model does not know succeed with no data.
      return 0;
  }
}

static void model_clear_tt_buffer_complete(struct usb_hcd *hcd, struct usb_endpoint_entry *) {
  to_model(hcd)->tt_clear_completions++;
}

// Grants the requested number of streams in full and keeps no record, so freeing them has nothing
// to undo.
static int model_alloc_streams(struct usb_hcd *, struct usb_device *, struct usb_endpoint_entry **, unsigned int,
                               unsigned int num_streams, gfp_t) {
  return (int)num_streams;
}

static int model_free_streams(struct usb_hcd *, struct usb_device *, struct usb_endpoint_entry **, unsigned int,
                              gfp_t) {
  return 0;
}

// The answer of a modelled device to a control request: a length, or -32.
static int model_control(struct model_usb_device *d, const struct usb_ctrlrequest *req, u8 *buf, unsigned int len) {
  d->control_requests++;
  d->last_request = *req;
  unsigned int n = 0;
  const u8 *src = nullptr;
  u8 scratch[256];
  if (req->bRequestType == USB_DIR_IN && req->bRequest == USB_REQ_GET_DESCRIPTOR) {
    u8 type = (u8)(req->wValue >> 8), index = (u8)req->wValue;
    switch (type) {
      case USB_DT_DEVICE:
        // Only reads of exactly 64 bytes count here. With fail_desc64 at 2 the first two fail with
        // -EPROTO and the third gets the 18-byte descriptor.
        if (req->wLength == 64) {
          d->desc64_reads++;
          if (d->fail_desc64 > 0) {
            d->fail_desc64--;
            return -EPROTO;
          }
        }
        src = d->device_desc;
        n = 18;
        break;
      case USB_DT_CONFIG:
        // Since 0 is a real index, a zero-filled model_usb_device stalls its first configuration;
        // set the field to -1 for no stall.
        if (index == d->stall_config_index) return -EPIPE;
        // Byte 17 of the device descriptor is the number of configurations, so it bounds both
        // tables.
        if (!d->configs || index >= d->device_desc[17]) return -EPIPE;
        src = d->configs[index];
        n = d->config_lens[index];
        break;
      case USB_DT_BOS:
        if (!d->bos) return -EPIPE;
        src = d->bos;
        n = d->bos_len;
        break;
      case USB_DT_STRING:
        // Index 0 means no stall, so string 0 cannot be stalled through this field.
        if (index && index == d->stall_string_index) return -EPIPE;
        // A raw answer wins over a table entry with the same index.
        if (index && index == d->raw_string_index && d->raw_string) {
          src = d->raw_string;
          n = d->raw_string_len;
          break;
        }
        if (index == 0) {
          static const u8 english[4] = {4, USB_DT_STRING, 0x09, 0x04};
          src = d->string0 ? d->string0 : english;
          n = d->string0 ? d->string0_len : 4;
          // A non-null string0 with length 0 makes the language table stall.
          if (d->string0 && !d->string0_len) return -EPIPE;
          break;
        }
        for (const struct model_string *s = d->strings; s && s->index; s++) {
          if (s->index != index) continue;
          unsigned int chars = (unsigned int)strlen(s->text);
          // Two header bytes plus two per character: the text "abc" gives a length of 8. Each
          // ASCII character is stored as a UTF-16 unit, low byte first.
          scratch[0] = (u8)(2 + 2 * chars);
          scratch[1] = USB_DT_STRING;
          for (unsigned int i = 0; i < chars && 2 + 2 * i + 1 < sizeof(scratch); i++) {
            scratch[2 + 2 * i] = (u8)s->text[i];
            scratch[3 + 2 * i] = 0;
          }
          src = scratch;
          n = scratch[0];
          // Leaves only the search loop; the src test after it tells a found string from a missing
          // one, which stalls.
          break;
        }
        if (!src) return -EPIPE;
        break;
      default:
        return -EPIPE;
    }
  } else if (req->bRequestType == (USB_DIR_IN | USB_RECIP_DEVICE) && req->bRequest == USB_REQ_GET_STATUS) {
    // Status word 1: self-powered, remote wakeup off.
    scratch[0] = 1;
    scratch[1] = 0;
    src = scratch;
    n = 2;
  } else if (req->bRequestType == 0 && req->bRequest == USB_REQ_SET_ADDRESS && d->fail_set_address > 0) {
    // Counts down to 0, after which SET_ADDRESS falls through to the branch that acknowledges OUT
    // requests.
    d->fail_set_address--;
    return d->fail_set_address_status;
  } else if (!(req->bRequestType & USB_DIR_IN)) {
    return 0;  // every OUT request is acknowledged
  } else {
    return -EPIPE;
  }
  // Clipped by both the request's wLength and the URB's buffer length, so the copy fits whichever
  // is smaller.
  if (n > req->wLength) n = req->wLength;
  if (n > len) n = len;
  memcpy(buf, src, n);
  return (int)n;
}

// Finds the device behind the URB, works out status and data, and gives the URB back. The URB must
// already be linked to its endpoint, and the callers here keep interrupts off.
static void model_answer(struct model_hcd *m, struct urb *urb) {
  struct model_usb_device *d = nullptr;
  for (int p = 1; p <= MODEL_HCD_PORTS; p++)
    if (m->udev[p] == urb->dev) d = m->port_dev[p];
  // A device the hub driver enumerated: found by its root port while plugged in.
  struct usb_device *rh = m->hcd->self.root_hub;
  // The connection bit matters because model_hcd_unplug leaves port_dev set; once it is clear,
  // URBs to an enumerated device end with -EPROTO.
  if (!d && urb->dev->parent == rh && urb->dev->portnum >= 1 && urb->dev->portnum <= MODEL_HCD_PORTS &&
      (m->port_status[urb->dev->portnum] & 1))
    d = m->port_dev[urb->dev->portnum];
  int status = 0;
  u8 *buf = (u8 *)urb->transfer_buffer;
  if (!d) {
    status = -EPROTO;
  } else if (usb_pipecontrol(urb->pipe)) {
    int r = model_control(d, (const struct usb_ctrlrequest *)urb->setup_packet, buf, urb->transfer_buffer_length);
    if (r < 0)
      status = r;
    else
      urb->actual_length = (u32)r;
  } else if (d->last_interval = urb->interval, d->last_pipe = urb->pipe, d->fail_next_status) {
    // The one-shot status goes before the lasting fail_status. The interval and pipe were already
    // recorded in the condition, so failed URBs update them too.
    status = d->fail_next_status;
    d->fail_next_status = 0;
  } else if (d->fail_status) {
    status = d->fail_status;
  } else if (usb_pipein(urb->pipe)) {
    // in_data is not used up: each IN URB gets it from the start. With in_len 10 and a 64-byte
    // buffer, actual_length is 10.
    unsigned int n = d->in_len < urb->transfer_buffer_length ? d->in_len : urb->transfer_buffer_length;
    if (buf && d->in_data) memcpy(buf, d->in_data, n);
    urb->actual_length = n;
  } else {
    // Only the first 64 bytes are kept, but the whole transfer is reported as sent: 100 bytes
    // leave out_len at 64 and actual_length at 100.
    unsigned int n = urb->transfer_buffer_length < sizeof(d->out_data) ? urb->transfer_buffer_length
                                                                         : (unsigned int)sizeof(d->out_data);
    if (buf) memcpy(d->out_data, buf, n);
    d->out_len = n;
    urb->actual_length = urb->transfer_buffer_length;
  }
  // The URB must leave the endpoint's list before it is given back; after the giveback its
  // submitter may reuse or free it, so nothing touches it here.
  usb_hcd_unlink_urb_from_ep(m->hcd, urb);
  usb_hcd_giveback_urb(m->hcd, urb, status);
}

static int model_urb_enqueue(struct usb_hcd *hcd, struct urb *urb, gfp_t) {
  struct model_hcd *m = to_model(hcd);
  unsigned long flags;
  local_irq_save(flags);
  // A non-zero result means the framework refused the URB: it is neither counted nor answered, and
  // the error goes back to the submitter.
  int rc = usb_hcd_link_urb_to_ep(hcd, urb);
  if (rc == 0) {
    m->enqueued++;
    urb->hcpriv = m;
    // Without hold_urbs the giveback happens inside the submission, before this function returns.
    if (!m->hold_urbs) model_answer(m, urb);
  }
  local_irq_restore(flags);
  return rc;
}

// The first URB on a modelled device's queues that unlinked marks (any when all is set).
static struct urb *model_first_urb(struct model_hcd *m, bool unlinked_only) {
  for (int p = 1; p <= MODEL_HCD_PORTS; p++) {
    // Devices attached by a test take precedence; otherwise the one the hub driver enumerated on
    // that port is searched.
    struct usb_device *udev = m->udev[p] ? m->udev[p] : model_hcd_child(m, p);
    if (!udev) continue;
    for (int e = 0; e < 16; e++) {
      struct usb_endpoint_entry *eps[2] = {udev->ep_in[e], udev->ep_out[e]};
      for (struct usb_endpoint_entry *ep : eps) {
        if (!ep) continue;
        struct urb *urb;
        list_for_each_entry(urb, &ep->urb_list, urb_list) {
          if (!unlinked_only || urb->unlinked) return urb;
        }
      }
    }
  }
  return nullptr;
}

// Like hardware, the model lets an unlinked URB go a little later, from work.
static void model_unlink_work(struct work_item *work) {
  struct model_hcd *m = container_of(work, struct model_hcd, unlink_work);
  // One URB per pass, with a fresh search each time, because a completion may change the lists.
  // Interrupts are restored between passes.
  for (;;) {
    unsigned long flags;
    local_irq_save(flags);
    struct urb *urb = model_first_urb(m, true);
    if (urb) {
      usb_hcd_unlink_urb_from_ep(m->hcd, urb);
      usb_hcd_giveback_urb(m->hcd, urb, urb->unlinked);
    }
    local_irq_restore(flags);
    // Only the pointer's value is tested; the URB may be gone after the giveback.
    if (!urb) return;
  }
}

// Only marks the URB through usb_hcd_check_unlink_urb and schedules the work, which finds it by
// that mark. When the check refuses, nothing is counted or scheduled.
static int model_urb_dequeue(struct usb_hcd *hcd, struct urb *urb, int status) {
  struct model_hcd *m = to_model(hcd);
  unsigned long flags;
  local_irq_save(flags);
  int rc = usb_hcd_check_unlink_urb(hcd, urb, status);
  if (rc == 0) {
    m->dequeued++;
    schedule_work(&m->unlink_work);
  }
  local_irq_restore(flags);
  return rc;
}

static void model_endpoint_reset(struct usb_hcd *hcd, struct usb_endpoint_entry *) {
  to_model(hcd)->reset_endpoints++;
}

// Searches again after each answer, so URBs queued on the lists meanwhile are completed too.
// Unlike the unlink work, it answers from the device's data.
void model_hcd_complete_all(struct model_hcd *m) {
  for (;;) {
    unsigned long flags;
    local_irq_save(flags);
    struct urb *urb = model_first_urb(m, false);
    if (urb) model_answer(m, urb);
    local_irq_restore(flags);
    if (!urb) return;
  }
}

void model_hcd_complete_one(struct model_hcd *m) {
  unsigned long flags;
  local_irq_save(flags);
  struct urb *urb = model_first_urb(m, false);
  if (urb) model_answer(m, urb);
  local_irq_restore(flags);
}

// A fixed 30 ms sleep that tests no condition; a caller waiting for a device to come or go should
// use model_hcd_wait_child.
void model_hcd_settle(void) { msleep(30); }

struct model_hcd *model_hcd_create(int flags, bool has_tt) {
  struct model_hcd *m = (struct model_hcd *)kzalloc(sizeof(*m), GFP_KERNEL);
  if (!m) return nullptr;
  INIT_LIST_HEAD(&m->queue);
  INIT_WORK(&m->unlink_work, model_unlink_work);
  m->ops.description = "model_hcd";
  m->ops.product_desc = "Model Host Controller";
  m->ops.hcd_priv_size = sizeof(struct model_hcd *);
  m->ops.flags = flags;
  m->ops.reset = model_reset;
  m->ops.start = model_start;
  m->ops.stop = model_stop;
  m->ops.get_frame_number = model_frame;
  m->ops.urb_enqueue = model_urb_enqueue;
  m->ops.urb_dequeue = model_urb_dequeue;
  m->ops.endpoint_reset = model_endpoint_reset;
  m->ops.hub_status_data = model_hub_status_data;
  m->ops.hub_control = model_hub_control;
  m->ops.alloc_streams = model_alloc_streams;
  m->ops.clear_tt_buffer_complete = model_clear_tt_buffer_complete;
  m->ops.free_streams = model_free_streams;

  struct platform_device_params p = {};
  p.name = "usb_model_hcd";
  // Each controller takes a new number, so several can exist at once without their platform
  // devices sharing a name.
  p.id = model_ids++;
  p.dma_mask_value = DMA_BIT_MASK(32);
  m->pdev = platform_device_register_full(&p);
  // Registration may report failure as null or as an error pointer; both undo the allocation.
  if (IS_ERR_OR_NULL(m->pdev)) {
    kfree(m);
    return nullptr;
  }
  m->hcd = usb_create_hcd(&m->ops, &m->pdev->dev, dev_name(&m->pdev->dev));
  if (!m->hcd) {
    platform_device_unregister(m->pdev);
    kfree(m);
    return nullptr;
  }
  *(struct model_hcd **)hcd_priv(m->hcd) = m;
  m->hcd->has_tt = has_tt;
  return m;
}

// A failed add is returned as it is, and the caller then frees the model with model_hcd_destroy or
// model_hcd_release.
int model_hcd_add(struct model_hcd *m) {
  int r = usb_add_hcd(m->hcd, 0, 0);
  if (r || m->with_hub) return r;
  // Suites that drive the root hub themselves take it back from the hub driver.
  struct usb_device *rh = m->hcd->self.root_hub;
  usb_lock_device(rh);
  // Configuration -1 leaves the root hub unconfigured; the device lock must be held around the
  // change.
  usb_set_configuration(rh, -1);
  usb_unlock_device(rh);
  // Uses the real port count, whatever hub_ports made the descriptor claim.
  rh->maxchild = MODEL_HCD_PORTS;
  return 0;
}

struct usb_device *model_hcd_child(struct model_hcd *m, int port) {
  struct usb_device *rh = m->hcd->self.root_hub;
  // There is no root hub before a successful add, so the answer is then null.
  return rh ? usb_hub_find_child(rh, port) : nullptr;
}

// Overwrites the whole status word, which drops old enable, speed and change bits: a USB 2 port
// becomes 0x00010101. The speed shows only after a port reset. The state must be complete before
// the poll, which can read it through model_hub_status_data.
void model_hcd_plug(struct model_hcd *m, int port, struct model_usb_device *dev, int speed) {
  u32 power = model_usb3(m->hcd) ? 0x200 : 0x100;
  m->port_dev[port] = dev;
  m->port_speed[port] = speed;
  m->port_status[port] = power | 0x1 | (0x1u << 16);
  m->port_change |= (u8)(1u << port);
  usb_hcd_poll_rh_status(m->hcd);
}

// Leaves the port powered with only the connection change raised. port_dev stays set, so the
// cleared connection bit is what stops the device from answering.
void model_hcd_unplug(struct model_hcd *m, int port) {
  u32 power = model_usb3(m->hcd) ? 0x200 : 0x100;
  m->port_status[port] = power | (0x1u << 16);
  m->port_change |= (u8)(1u << port);
  usb_hcd_poll_rh_status(m->hcd);
}

bool model_hcd_wait_child(struct model_hcd *m, int port, bool present) {
  for (int i = 0; i < 300; i++) {
    struct usb_device *udev = model_hcd_child(m, port);
    // A child still being enumerated does not count as present; it must have reached the
    // configured state.
    if (present ? (udev && udev->state == USB_STATE_CONFIGURED) : !udev) return true;
    msleep(10);
  }
  return false;
}

// The work uses both the controller and the model, so it is flushed first. The model goes last
// because the driver table is part of it; read any counters before this call.
void model_hcd_destroy(struct model_hcd *m) {
  flush_work(&m->unlink_work);
  usb_put_hcd(m->hcd);
  platform_device_unregister(m->pdev);
  kfree(m);
}

void model_hcd_remove(struct model_hcd *m) {
  // Attached devices are flushed and released while the controller still runs; ports without one
  // are skipped.
  for (int p = 1; p <= MODEL_HCD_PORTS; p++) model_hcd_detach(m, p);
  usb_remove_hcd(m->hcd);
  model_hcd_destroy(m);
}

// Bypasses the hub driver: port_status is untouched and no enumeration takes place. model_answer
// later recognises the device by its udev slot.
struct usb_device *model_hcd_attach(struct model_hcd *m, int port, struct model_usb_device *dev, int speed) {
  struct usb_device *root = m->hcd->self.root_hub;
  struct usb_device *udev = usb_alloc_dev(root, &m->hcd->self, (unsigned int)port);
  if (!udev) return nullptr;
  udev->speed = speed;
  udev->level = 1;
  // Address 1 belongs to the root hub, so port 3 gets address 4. The bit in devmap reserves it
  // until model_hcd_detach clears it.
  udev->devnum = port + 1;
  set_bit(udev->devnum, m->hcd->self.devmap);
  udev->state = USB_STATE_ADDRESS;
  udev->ep0.desc.wMaxPacketSize = 64;
  if (dev && dev->device_desc) memcpy(&udev->descriptor, dev->device_desc, 18);
  m->port_dev[port] = dev;
  m->udev[port] = udev;
  return udev;
}

void model_hcd_detach(struct model_hcd *m, int port) {
  struct usb_device *udev = m->udev[port];
  if (!udev) return;
  // Set before the flush so that the device already counts as gone while its URBs are being
  // cancelled.
  udev->state = USB_STATE_NOTATTACHED;
  for (int e = 0; e < 16; e++) {
    if (udev->ep_in[e]) usb_hcd_flush_endpoint(udev, udev->ep_in[e]);
    // An endpoint entry may serve both directions, as a control endpoint does; the comparison
    // avoids flushing it twice.
    if (udev->ep_out[e] && udev->ep_out[e] != udev->ep_in[e]) usb_hcd_flush_endpoint(udev, udev->ep_out[e]);
  }
  clear_bit(udev->devnum, m->hcd->self.devmap);
  // Cleared only after the flush, because the unlink work finds this device's URBs through the
  // slot.
  m->udev[port] = nullptr;
  m->port_dev[port] = nullptr;
  usb_put_dev(udev);
}

// The root hub's presence decides the path: with one, the controller is removed first; without
// one, it is only freed.
void model_hcd_release(struct model_hcd *m) {
  if (m && m->hcd->self.root_hub)
    model_hcd_remove(m);
  else if (m)
    model_hcd_destroy(m);
}

// The endpoint entries belong to the caller and must outlive their use by the device. Each list is
// initialised before its endpoint starts, and the device is marked configured once all have
// started.
void model_hcd_configure(struct usb_device *udev, struct usb_endpoint_entry *eps,
                         const struct usb_endpoint_descriptor *descs, int n) {
  for (int i = 0; i < n; i++) {
    eps[i].desc = descs[i];
    INIT_LIST_HEAD(&eps[i].urb_list);
    usb_start_endpoint(udev, &eps[i], false);
  }
  udev->state = USB_STATE_CONFIGURED;
}
