// xHCI devices, endpoints and transfers against the command-answering
// register model: endpoint intervals and contexts from descriptors,
// enabling slots (no slot free, the endpoint-context budget of quirk bit
// 5), addressing (the first input context, a device not responding
// re-enables a slot), configuring endpoints (nothing to commit, the
// budget) and resets; TD sizes, bulk TRBs split at 64 KiB boundaries, the
// zero-length TD, inline control data, transfer events with stalls,
// transaction-error retries and cancellation.
#include "xhci_dev_fixture.h"

#include "nolvo/ktest.h"
#include "nolvo/usb.h"
#include "nolvo/usb_ch9.h"
#include "nolvo/usb_hcd.h"
#include "nolvo/mm_types.h"
#include "nolvo/scatterlist.h"

namespace {

void t_endpoint_intervals(struct ktest *t) {
  static struct xhci_controller x;
  struct usb_device *udev = (struct usb_device *)kzalloc(sizeof(struct usb_device), GFP_KERNEL);
  KT_ASSERT_TRUE(t, udev);
  struct {
    int speed;
    u8 attributes, interval;
    u64 quirks;
    unsigned int want;
    const char *warning;
  } cases[] = {
      {USB_SPEED_HIGH, USB_ENDPOINT_XFER_INT, 0, 0, 0, "rounding interval to 1 microframes"},
      {USB_SPEED_HIGH, USB_ENDPOINT_XFER_INT, 20, 0, 15, "rounding interval to 32768 microframes"},
      {USB_SPEED_HIGH, USB_ENDPOINT_XFER_INT, 4, 0, 3, nullptr},
      {USB_SPEED_HIGH, USB_ENDPOINT_XFER_INT, 16, 1ull << 26, 6, nullptr},
      {USB_SPEED_HIGH, USB_ENDPOINT_XFER_BULK, 4, 0, 2, nullptr},
      {USB_SPEED_HIGH, USB_ENDPOINT_XFER_BULK, 0, 0, 0, nullptr},
      {USB_SPEED_FULL, USB_ENDPOINT_XFER_INT, 1, 0, 3, nullptr},
      {USB_SPEED_FULL, USB_ENDPOINT_XFER_INT, 255, 0, 10, nullptr},
      {USB_SPEED_FULL, USB_ENDPOINT_XFER_ISOC, 1, 0, 3, nullptr},
      {USB_SPEED_LOW, USB_ENDPOINT_XFER_INT, 10, 0, 6, nullptr},
      {USB_SPEED_SUPER, USB_ENDPOINT_XFER_INT, 4, 0, 3, nullptr},
      {USB_SPEED_SUPER, USB_ENDPOINT_XFER_BULK, 4, 0, 0, nullptr},
  };
  for (auto &c : cases) {
    struct usb_endpoint_descriptor d = {};
    d.bEndpointAddress = 0x81;
    d.bmAttributes = c.attributes;
    d.bInterval = c.interval;
    udev->speed = c.speed;
    x.quirks = c.quirks;
    capture.start();
    unsigned int got = xhci_endpoint_interval(&x, udev, &d);
    capture.stop();
    if (got != c.want) KT_FAIL(t, "speed %d type %u interval %u: %u, expected %u", c.speed, c.attributes,
                               c.interval, got, c.want);
    if (c.warning) KT_EXPECT_TRUE(t, capture.has(c.warning));
    else KT_EXPECT_FALSE(t, capture.has("rounding interval"));
  }
  kfree(udev);
}

// Endpoint contexts: indexes, types, packet sizes, bursts and payloads.
void t_endpoint_contexts(struct ktest *t) {
  dev_fixture d;
  KT_ASSERT_TRUE(t, d.make(USB_SPEED_FULL));
  d.f.m->slot_answer = 1;
  KT_ASSERT_EQ(t, xhci_alloc_dev(d.hcd, d.udev), 1);
  struct xhci_slot_device *vdev = d.x->devs[d.udev->slot_id];
  struct {
    int speed;
    u8 address, attributes;
    u16 maxp;
    u8 burst, ss_attributes;
    u16 bytes_per_interval;
    unsigned int index;
    u32 ep_info2, tx_info;
  } cases[] = {
      // Full-speed bulk: 48 rounds down to 32.
      {USB_SPEED_FULL, 0x02, USB_ENDPOINT_XFER_BULK, 48, 0, 0, 0, 3, (32u << 16) | (2u << 3) | (3u << 1), 0},
      // High-speed bulk IN is always 512.
      {USB_SPEED_HIGH, 0x81, USB_ENDPOINT_XFER_BULK, 64, 0, 0, 0, 2, (512u << 16) | (6u << 3) | (3u << 1), 0},
      // High-speed interrupt IN with two extra transactions.
      {USB_SPEED_HIGH, 0x83, USB_ENDPOINT_XFER_INT, 0x1000 | 64, 0, 0, 0, 6,
       (64u << 16) | (2u << 8) | (7u << 3) | (3u << 1), (192u << 16) | 192},
      // SuperSpeed isochronous OUT: burst and mult from the companion, no
      // error count, the companion's payload.
      {USB_SPEED_SUPER, 0x01, USB_ENDPOINT_XFER_ISOC, 1024, 3, 1, 6144, 1,
       (1024u << 16) | (3u << 8) | (1u << 3), (6144u << 16) | 6144},
  };
  for (auto &c : cases) {
    d.udev->speed = c.speed;
    struct usb_endpoint_entry ep = {};
    ep.desc.bEndpointAddress = c.address;
    ep.desc.bmAttributes = c.attributes;
    ep.desc.wMaxPacketSize = c.maxp;
    ep.desc.bInterval = 1;
    ep.ss_ep_comp.bMaxBurst = c.burst;
    ep.ss_ep_comp.bmAttributes = c.ss_attributes;
    ep.ss_ep_comp.wBytesPerInterval = c.bytes_per_interval;
    KT_EXPECT_EQ(t, xhci_get_endpoint_index(&ep.desc), c.index);
    KT_ASSERT_EQ(t, xhci_endpoint_ctx_build(d.x, vdev, d.udev, &ep, GFP_KERNEL), 0);
    struct xhci_ep_ctx *ctx = ctx_endpoint(d.x, vdev->input_ctx, c.index);
    struct trb_ring *ring = vdev->endpoints[c.index].pending_ring;
    KT_ASSERT_TRUE(t, ring);
    if (ctx->ep_info2 != c.ep_info2 || ctx->tx_info != c.tx_info)
      KT_FAIL(t, "ep 0x%02x: 0x%08x 0x%08x, expected 0x%08x 0x%08x", c.address, ctx->ep_info2, ctx->tx_info,
              c.ep_info2, c.tx_info);
    KT_EXPECT_EQ(t, ctx->deq, (u64)ring->first_segment->dma | 1);
    KT_EXPECT_EQ(t, ring->segment_count, 2u);
  }
  xhci_reset_bandwidth(d.hcd, d.udev);
  KT_EXPECT_TRUE(t, vdev->endpoints[3].pending_ring == nullptr);
}

void hook_address(struct cmd_model *m, struct xhci_trb *trb) {
  if (TRB_FIELD_TO_TYPE(trb->field[3]) != TRB_ADDR_DEV) return;
  struct xhci_slot_device *vdev = m->xhci->devs[TRB_TO_SLOT_ID(trb->field[3])];
  if (vdev) ctx_slot(m->xhci, vdev->device_ctx)->dev_state = (2u << 27) | 5;
}

void t_slots_and_addresses(struct ktest *t) {
  dev_fixture d;
  KT_ASSERT_TRUE(t, d.make());
  // No slot free.
  d.f.m->code_for[TRB_ENABLE_SLOT] = COMP_NO_SLOTS_AVAILABLE_ERROR;
  capture.start();
  KT_EXPECT_EQ(t, xhci_alloc_dev(d.hcd, d.udev), 0);
  capture.stop();
  KT_EXPECT_TRUE(t, capture.has("Error while assigning device slot ID\n"));
  KT_EXPECT_TRUE(t, capture.has("Max number of devices this xHCI host supports is 32.\n"));
  d.f.m->code_for[TRB_ENABLE_SLOT] = 0;
  d.f.m->slot_answer = 3;
  KT_ASSERT_EQ(t, xhci_alloc_dev(d.hcd, d.udev), 1);
  KT_EXPECT_EQ(t, d.udev->slot_id, 3);
  KT_ASSERT_TRUE(t, d.x->devs[3] && d.x->devs[3]->udev == d.udev);
  // Addressing: the input slot and endpoint-0 contexts of a high-speed
  // device on USB 2 root port 1 (hardware port 2).
  d.f.m->on_command = hook_address;
  d.udev->route = 0x3;
  KT_EXPECT_EQ(t, xhci_address_device(d.hcd, d.udev), 0);
  KT_EXPECT_EQ(t, d.udev->devnum, 5);
  struct xhci_slot_device *vdev = d.x->devs[3];
  struct xhci_slot_ctx *slot = ctx_slot(d.x, vdev->input_ctx);
  KT_EXPECT_EQ(t, slot->dev_info, LAST_CTX(1) | (3u << 20) | 0x3);
  KT_EXPECT_EQ(t, slot->dev_info2, 2u << 16);
  struct xhci_ep_ctx *ep0 = ctx_endpoint(d.x, vdev->input_ctx, 0);
  KT_EXPECT_EQ(t, ep0->ep_info2, (64u << 16) | (4u << 3) | (3u << 1));
  KT_EXPECT_EQ(t, ep0->deq, (u64)vdev->endpoints[0].ring->first_segment->dma | 1);
  KT_EXPECT_EQ(t, ctx_input_control(vdev->input_ctx)->add_flags, 0u);
  // Context only, with the slot already in the default state: nothing queued.
  ctx_slot(d.x, vdev->device_ctx)->dev_state = 1u << 27;
  unsigned int bells = d.f.m->doorbells;
  KT_EXPECT_EQ(t, xhci_enable_device(d.hcd, d.udev), 0);
  KT_EXPECT_EQ(t, d.f.m->doorbells, bells);
  // A device that does not answer: the slot goes, a new one is enabled.
  d.f.m->code_for[TRB_ADDR_DEV] = 4;
  d.f.m->slot_answer = 4;
  capture.start();
  KT_EXPECT_EQ(t, xhci_address_device(d.hcd, d.udev), -EPROTO);
  capture.stop();
  KT_EXPECT_TRUE(t, capture.has("Device not responding to setup address.\n"));
  KT_EXPECT_TRUE(t, d.x->devs[3] == nullptr);
  KT_EXPECT_EQ(t, d.udev->slot_id, 4);
  KT_EXPECT_TRUE(t, d.x->devs[4] != nullptr);
  // The other failures and their errors.
  struct {
    u32 code;
    int err;
  } fails[] = {{22, -ENODEV}, {19, -EINVAL}, {11, -EINVAL}, {99, -EINVAL}};
  for (auto &c : fails) {
    d.f.m->code_for[TRB_ADDR_DEV] = c.code;
    KT_EXPECT_EQ(t, xhci_address_device(d.hcd, d.udev), c.err);
  }
  // A dying controller addresses nothing.
  d.x->run_state = XHCI_STATE_DYING;
  KT_EXPECT_EQ(t, xhci_address_device(d.hcd, d.udev), -ESHUTDOWN);
  d.x->run_state = 0;
  // Freeing: Disable Slot, the record gone.
  bells = d.f.m->doorbells;
  xhci_free_dev(d.hcd, d.udev);
  KT_EXPECT_EQ(t, d.f.m->doorbells, bells + 1);
  KT_EXPECT_TRUE(t, d.x->devs[4] == nullptr);
  // The root hub is left alone.
  KT_EXPECT_EQ(t, xhci_add_endpoint(d.hcd, d.root, &d.root->ep0), 0);
}

// Committing endpoints: nothing beyond endpoint 0 needs no command; an
// added endpoint's ring is installed; the budget of quirk bit 5.
void t_configure(struct ktest *t) {
  dev_fixture d;
  KT_ASSERT_TRUE(t, d.make());
  d.f.m->slot_answer = 1;
  KT_ASSERT_EQ(t, xhci_alloc_dev(d.hcd, d.udev), 1);
  struct xhci_slot_device *vdev = d.x->devs[1];
  unsigned int bells = d.f.m->doorbells;
  KT_EXPECT_EQ(t, xhci_check_bandwidth(d.hcd, d.udev), 0);
  KT_EXPECT_EQ(t, d.f.m->doorbells, bells);
  struct usb_endpoint_entry in = {}, out = {};
  in.desc.bEndpointAddress = 0x81;
  in.desc.bmAttributes = USB_ENDPOINT_XFER_BULK;
  in.desc.wMaxPacketSize = 512;
  out.desc.bEndpointAddress = 0x02;
  out.desc.bmAttributes = USB_ENDPOINT_XFER_BULK;
  out.desc.wMaxPacketSize = 512;
  KT_EXPECT_EQ(t, xhci_add_endpoint(d.hcd, d.udev, &in), 0);
  KT_EXPECT_EQ(t, xhci_add_endpoint(d.hcd, d.udev, &out), 0);
  struct xhci_input_control_ctx *ctrl = ctx_input_control(vdev->input_ctx);
  // The slot flag stays from the empty commit before.
  KT_EXPECT_EQ(t, ctrl->add_flags, 1u | (1u << 3) | (1u << 4));
  KT_EXPECT_EQ(t, xhci_check_bandwidth(d.hcd, d.udev), 0);
  KT_EXPECT_EQ(t, d.f.m->doorbells, bells + 1);
  KT_EXPECT_TRUE(t, vdev->endpoints[2].ring && vdev->endpoints[3].ring);
  KT_EXPECT_TRUE(t, !vdev->endpoints[2].pending_ring && !vdev->endpoints[3].pending_ring);
  // Adding an endpoint that has a ring without dropping it.
  capture.start();
  KT_EXPECT_EQ(t, xhci_add_endpoint(d.hcd, d.udev, &in), -EINVAL);
  capture.stop();
  KT_EXPECT_TRUE(t, capture.has("Trying to add endpoint 0x81 without dropping it.\n"));
  // The bandwidth answer of a full controller.
  struct usb_endpoint_entry more = {};
  more.desc.bEndpointAddress = 0x83;
  more.desc.bmAttributes = USB_ENDPOINT_XFER_INT;
  more.desc.wMaxPacketSize = 8;
  more.desc.bInterval = 4;
  KT_EXPECT_EQ(t, xhci_add_endpoint(d.hcd, d.udev, &more), 0);
  d.f.m->code_for[TRB_CONFIG_EP] = 8;
  KT_EXPECT_EQ(t, xhci_check_bandwidth(d.hcd, d.udev), -ENOSPC);
  xhci_reset_bandwidth(d.hcd, d.udev);
  KT_EXPECT_TRUE(t, vdev->endpoints[6].pending_ring == nullptr && vdev->endpoints[6].ring == nullptr);
  d.f.m->code_for[TRB_CONFIG_EP] = 0;
  // Quirk bit 5 with 64 contexts: 63 in use take one more and refuse two.
  d.x->quirks |= XHCI_EP_LIMIT_QUIRK;
  d.x->limit_active_eps = 64;
  d.x->num_active_eps = 62;
  KT_EXPECT_EQ(t, xhci_add_endpoint(d.hcd, d.udev, &more), 0);
  KT_EXPECT_EQ(t, xhci_check_bandwidth(d.hcd, d.udev), 0);
  KT_EXPECT_EQ(t, d.x->num_active_eps, 63u);
  struct usb_endpoint_entry two = more, three = more;
  two.desc.bEndpointAddress = 0x84;
  three.desc.bEndpointAddress = 0x85;
  KT_EXPECT_EQ(t, xhci_add_endpoint(d.hcd, d.udev, &two), 0);
  KT_EXPECT_EQ(t, xhci_add_endpoint(d.hcd, d.udev, &three), 0);
  capture.start();
  KT_EXPECT_EQ(t, xhci_check_bandwidth(d.hcd, d.udev), -ENOMEM);
  capture.stop();
  KT_EXPECT_TRUE(t, capture.has("Not enough host resources, active endpoint contexts = 63\n"));
  KT_EXPECT_EQ(t, d.x->num_active_eps, 63u);
  xhci_reset_bandwidth(d.hcd, d.udev);
  KT_EXPECT_EQ(t, xhci_add_endpoint(d.hcd, d.udev, &two), 0);
  KT_EXPECT_EQ(t, xhci_check_bandwidth(d.hcd, d.udev), 0);
  KT_EXPECT_EQ(t, d.x->num_active_eps, 64u);
  // A device reset drops the rings and gives the contexts back.
  ctx_slot(d.x, vdev->device_ctx)->dev_state = 3u << 27;
  KT_EXPECT_EQ(t, xhci_reset_device(d.hcd, d.udev), 0);
  KT_EXPECT_TRUE(t, vdev->endpoints[2].ring == nullptr && vdev->endpoints[7].ring == nullptr);
  KT_EXPECT_EQ(t, d.x->num_active_eps, 60u);
}

// The endpoint-context budget of quirk bit 5 across slots: a slot refused
// at a full budget takes nothing from it; a freed slot gives back endpoint
// 0 and its rings; a Disable Slot aborted by the command time-out gives
// nothing back, as the controller may still hold the slot.
void t_slot_budget(struct ktest *t) {
  dev_fixture d;
  KT_ASSERT_TRUE(t, d.make());
  d.x->quirks |= XHCI_EP_LIMIT_QUIRK;
  d.x->limit_active_eps = 64;
  d.x->num_active_eps = 64;
  d.f.m->slot_answer = 1;
  capture.start();
  KT_EXPECT_EQ(t, xhci_alloc_dev(d.hcd, d.udev), 0);
  capture.stop();
  KT_EXPECT_TRUE(t, capture.has("Not enough host resources, active endpoint contexts = 64\n"));
  KT_EXPECT_TRUE(t, d.x->devs[1] == nullptr);
  KT_EXPECT_EQ(t, d.x->num_active_eps, 64u);
  // Endpoint 0 and a bulk endpoint counted, both given back by the slot.
  d.x->num_active_eps = 62;
  KT_ASSERT_EQ(t, xhci_alloc_dev(d.hcd, d.udev), 1);
  KT_EXPECT_EQ(t, d.x->num_active_eps, 63u);
  struct usb_endpoint_entry in = {};
  in.desc.bEndpointAddress = 0x81;
  in.desc.bmAttributes = USB_ENDPOINT_XFER_BULK;
  in.desc.wMaxPacketSize = 512;
  KT_EXPECT_EQ(t, xhci_add_endpoint(d.hcd, d.udev, &in), 0);
  KT_EXPECT_EQ(t, xhci_check_bandwidth(d.hcd, d.udev), 0);
  KT_EXPECT_EQ(t, d.x->num_active_eps, 64u);
  xhci_free_dev(d.hcd, d.udev);
  KT_EXPECT_EQ(t, d.x->num_active_eps, 62u);
  // The controller never answers the Disable Slot: the time-out aborts it.
  KT_ASSERT_EQ(t, xhci_alloc_dev(d.hcd, d.udev), 1);
  KT_EXPECT_EQ(t, d.x->num_active_eps, 63u);
  d.f.m->hang = true;
  d.f.m->abort_events = true;
  xhci_free_dev(d.hcd, d.udev);
  KT_EXPECT_TRUE(t, d.x->devs[1] == nullptr);
  KT_EXPECT_EQ(t, d.x->num_active_eps, 63u);
}

// Entering a test mode disables every slot through the slot disabling,
// which gives the slots' endpoint-context budget back.
void t_test_mode_slots(struct ktest *t) {
  dev_fixture d;
  KT_ASSERT_TRUE(t, d.make());
  for (unsigned int i = 0; i < 2; i++)
    d.ports[i].portsc = (volatile u32 *)(d.x->op_regs + XHCI_OP_PORTSC_BASE + 16 * i);
  d.x->quirks |= XHCI_EP_LIMIT_QUIRK;
  d.x->limit_active_eps = 64;
  d.f.m->slot_answer = 1;
  KT_ASSERT_EQ(t, xhci_alloc_dev(d.hcd, d.udev), 1);
  KT_EXPECT_EQ(t, d.x->num_active_eps, 1u);
  unsigned int bells = d.f.m->doorbells;
  KT_EXPECT_EQ(t, xhci_hub_control(d.hcd, 0x2303, 21, 1 | (1 << 8), nullptr, 0), 0);
  KT_EXPECT_EQ(t, d.f.m->doorbells, bells + 1);
  KT_EXPECT_TRUE(t, d.x->devs[1] == nullptr);
  KT_EXPECT_EQ(t, d.x->num_active_eps, 0u);
  KT_EXPECT_EQ(t, (u32)d.x->test_mode, 1u);
}

// Streams freed by a commit that drops their endpoint and by a device
// reset are reported with the endpoint's address.
void t_stream_warnings(struct ktest *t) {
  dev_fixture d;
  KT_ASSERT_TRUE(t, d.make(USB_SPEED_SUPER));
  KT_ASSERT_EQ(t, d.stream_slot(), 1);
  struct xhci_slot_device *vdev = d.x->devs[1];
  struct usb_endpoint_entry in = {};
  dev_fixture::stream_ep(&in);
  struct usb_endpoint_entry *eps[] = {&in};
  for (int round = 0; round < 2; round++) {
    KT_ASSERT_EQ(t, xhci_add_endpoint(d.hcd, d.udev, &in), 0);
    KT_ASSERT_EQ(t, xhci_check_bandwidth(d.hcd, d.udev), 0);
    KT_ASSERT_EQ(t, xhci_alloc_streams(d.hcd, d.udev, eps, 1, 15, GFP_KERNEL), 15);
    // The controller runs the endpoint (the model leaves its context alone).
    ctx_endpoint(d.x, vdev->device_ctx, 2)->ep_info = EP_STATE_RUNNING;
    capture.start();
    if (round == 0) {
      KT_EXPECT_EQ(t, xhci_drop_endpoint(d.hcd, d.udev, &in), 0);
      KT_EXPECT_EQ(t, xhci_check_bandwidth(d.hcd, d.udev), 0);
    } else {
      ctx_slot(d.x, vdev->device_ctx)->dev_state = 3u << 27;
      KT_EXPECT_EQ(t, xhci_reset_device(d.hcd, d.udev), 0);
    }
    capture.stop();
    KT_EXPECT_TRUE(t, capture.has(round == 0
                                      ? "WARN: endpoint 0x81 has streams on set_interface, freeing streams.\n"
                                      : "WARN: endpoint 0x81 has streams on device reset, freeing streams.\n"));
    KT_EXPECT_TRUE(t, vdev->endpoints[2].stream_set == nullptr && vdev->endpoints[2].ring == nullptr);
    ctx_endpoint(d.x, vdev->device_ctx, 2)->ep_info = 0;
  }
}

// ---- transfers -----------------------------------------------------------------------------------

int completed_status;
unsigned int completions;
void urb_done(struct urb *urb) {
  completed_status = urb->status;
  completions++;
}

struct xfer_fixture {
  dev_fixture d;
  struct usb_endpoint_entry out = {}, in = {};
  struct xhci_slot_device *vdev = nullptr;
  bool make(int speed = USB_SPEED_HIGH) {
    if (!d.make(speed)) return false;
    d.drv.flags &= ~HCD_BH;  // URBs given back at once
    set_bit(HCD_FLAG_RH_RUNNING, &d.hcd->flags);
    set_bit(HCD_FLAG_HW_ACCESSIBLE, &d.hcd->flags);
    d.udev->bus = &d.hcd->self;
    d.udev->can_submit = 1;
    d.f.m->slot_answer = 1;
    d.f.m->on_command = hook_address;
    if (xhci_alloc_dev(d.hcd, d.udev) != 1 || xhci_address_device(d.hcd, d.udev)) return false;
    vdev = d.x->devs[1];
    out.desc.bEndpointAddress = 0x02;
    out.desc.bmAttributes = USB_ENDPOINT_XFER_BULK;
    out.desc.wMaxPacketSize = 512;
    in.desc.bEndpointAddress = 0x81;
    in.desc.bmAttributes = USB_ENDPOINT_XFER_BULK;
    in.desc.wMaxPacketSize = 512;
    out.enabled = in.enabled = 1;
    INIT_LIST_HEAD(&out.urb_list);
    INIT_LIST_HEAD(&in.urb_list);
    d.udev->ep0.desc.bLength = 7;
    d.udev->ep0.desc.wMaxPacketSize = 64;
    d.udev->ep0.enabled = 1;
    INIT_LIST_HEAD(&d.udev->ep0.urb_list);
    if (xhci_add_endpoint(d.hcd, d.udev, &out) || xhci_add_endpoint(d.hcd, d.udev, &in) ||
        xhci_check_bandwidth(d.hcd, d.udev))
      return false;
    const unsigned int running[] = {0, 2, 3};
    for (unsigned int i : running) ctx_endpoint(d.x, vdev->device_ctx, i)->ep_info = EP_STATE_RUNNING;
    d.f.m->auto_events = false;
    return true;
  }
  struct urb *urb(struct usb_endpoint_entry *ep, unsigned int len, dma_address dma, unsigned int pipe_in) {
    struct urb *u = usb_alloc_urb(0, GFP_KERNEL);
    if (!u) return nullptr;
    usb_get_urb(u);  // the give-back drops one reference
    u->dev = d.udev;
    u->ep = ep;
    u->pipe = ((ep == &d.udev->ep0 ? PIPE_CONTROL : PIPE_BULK) << 30) | pipe_in;
    u->transfer_flags = pipe_in ? URB_DIR_IN : 0;
    u->transfer_buffer_length = len;
    u->transfer_dma = dma;
    u->complete = urb_done;
    return u;
  }
  void event(struct trb_ring *ring, struct xhci_trb *trb, u32 code, u32 residue, unsigned int ep_index) {
    (void)ring;
    dma_address a = 0;
    for (struct trb_segment *seg = ring->first_segment;; seg = seg->next) {
      if (trb >= seg->trbs && trb < seg->trbs + TRBS_PER_SEGMENT) a = trb_bus_address(seg, trb);
      if (seg == ring->last_segment) break;
    }
    // An endpoint that halts or stops leaves its dequeue pointer, with
    // that TRB's cycle bit, in the endpoint context, as a controller does.
    if (a && (code == 3 || code == 4 || code == COMP_STALL_ERROR || code == 36 || (code >= 26 && code <= 28)) &&
        !ring->stream_id)
      ctx_endpoint(d.x, vdev->device_ctx, ep_index)->deq = a | (trb->field[3] & TRB_CYCLE);
    post_event(d.f.m, (u32)a, 0, (code << 24) | residue,
               TRB_TYPE(TRB_TRANSFER) | SLOT_ID_FOR_TRB(1) | EP_ID_FOR_TRB(ep_index));
    run_event_loop(d.x);
  }
};

// A controller that reports short bulk transfers as successes: the
// warning that asks for the quirk is rate-limited, not one per transfer.
void t_short_success_warnings(struct ktest *t) {
  xfer_fixture x;
  KT_ASSERT_TRUE(t, x.make());
  struct trb_ring *ring = x.vdev->endpoints[2].ring;  // bulk IN 1
  const char *warning = "WARN Successful completion on short TX for slot 1 ep 2";
  const unsigned int n = 40;  // more than the limit lets through in three windows
  completions = 0;
  capture.start();
  for (unsigned int i = 0; i < n; i++) {
    struct urb *u = x.urb(&x.in, 512, 0x50000, USB_DIR_IN);
    if (!u) break;
    struct xhci_trb *trb = ring->enqueue;
    if (xhci_urb_enqueue(x.d.hcd, u, GFP_KERNEL)) {
      usb_free_urb(u);
      usb_free_urb(u);
      break;
    }
    x.event(ring, trb, COMP_SUCCESS, 100, 2);
    usb_free_urb(u);
  }
  capture.stop();
  KT_EXPECT_EQ(t, completions, n);
  KT_EXPECT_GT(t, capture.count(warning), 0u);
  KT_EXPECT_LT(t, capture.count(warning), n);
}

void t_td_size(struct ktest *t) {
  static struct xhci_controller x;
  struct {
    u16 version;
    unsigned int transferred, len, total, maxp;
    bool last;
    u32 want;
  } cases[] = {
      {0x100, 0, 16, 70000, 512, false, 31},  {0x100, 16, 65536, 70000, 512, false, 9},
      {0x100, 65552, 4448, 70000, 512, true, 0}, {0x100, 0, 100, 100, 64, false, 0},
      {0x096, 0, 4096, 8192, 512, false, 8},  {0x096, 4096, 4096, 8192, 512, true, 4},
      {0x100, 0, 0, 0, 512, false, 0},
  };
  for (auto &c : cases) {
    x.hci_version = c.version;
    u32 r = xhci_td_remainder(&x, c.transferred, c.len, c.total, c.maxp, c.last);
    if (r != c.want) KT_FAIL(t, "version %x %u+%u of %u: %u, expected %u", c.version, c.transferred, c.len,
                             c.total, r, c.want);
  }
}

void t_bulk_and_control_trbs(struct ktest *t) {
  xfer_fixture x;
  KT_ASSERT_TRUE(t, x.make());
  struct trb_ring *ring = x.vdev->endpoints[3].ring;  // bulk OUT 2
  struct xhci_trb *trbs = ring->first_segment->trbs;
  // 70000 bytes from bus address 0x1fff0: 16, 65536 and 4448 bytes.
  struct urb *u = x.urb(&x.out, 70000, 0x1fff0, 0);
  KT_ASSERT_TRUE(t, u);
  KT_ASSERT_EQ(t, xhci_urb_enqueue(x.d.hcd, u, GFP_KERNEL), 0);
  const u32 lens[] = {16, 65536, 4448};
  for (unsigned int i = 0; i < 3; i++) {
    KT_EXPECT_EQ(t, TRB_LEN(trbs[i].field[2]), lens[i]);
    KT_EXPECT_EQ(t, TRB_FIELD_TO_TYPE(trbs[i].field[3]), (u32)TRB_NORMAL);
    KT_EXPECT_EQ(t, trbs[i].field[3] & TRB_CYCLE, 1u);
    KT_EXPECT_EQ(t, !!(trbs[i].field[3] & TRB_CHAIN), i < 2);
    KT_EXPECT_EQ(t, !!(trbs[i].field[3] & TRB_IOC), i == 2);
  }
  KT_EXPECT_EQ(t, trbs[0].field[0], 0x1fff0u);
  KT_EXPECT_EQ(t, trbs[1].field[0], 0x20000u);
  KT_EXPECT_EQ(t, (trbs[1].field[2] >> 17) & 31, 9u);
  // The last TRB's event completes the URB.
  completions = 0;
  x.event(ring, &trbs[2], COMP_SUCCESS, 0, 3);
  KT_EXPECT_EQ(t, completions, 1u);
  KT_EXPECT_EQ(t, completed_status, 0);
  KT_EXPECT_EQ(t, u->actual_length, 70000u);
  KT_EXPECT_TRUE(t, ring->dequeue == &trbs[3]);
  usb_free_urb(u);
  // 1024 bytes with the zero-packet flag on a 512-byte endpoint: a second
  // TD of one empty TRB.
  u = x.urb(&x.out, 1024, 0x40000, 0);
  u->transfer_flags |= URB_ZERO_PACKET;
  KT_ASSERT_EQ(t, xhci_urb_enqueue(x.d.hcd, u, GFP_KERNEL), 0);
  KT_EXPECT_EQ(t, TRB_LEN(trbs[3].field[2]), 1024u);
  KT_EXPECT_EQ(t, trbs[3].field[3] & (TRB_IOC | TRB_CHAIN), TRB_IOC);
  KT_EXPECT_EQ(t, TRB_LEN(trbs[4].field[2]), 0u);
  KT_EXPECT_EQ(t, trbs[4].field[3], TRB_TYPE(TRB_NORMAL) | TRB_IOC | 1);
  x.event(ring, &trbs[3], COMP_SUCCESS, 0, 3);
  KT_EXPECT_EQ(t, completions, 1u);  // the zero-length TD is still out
  x.event(ring, &trbs[4], COMP_SUCCESS, 0, 3);
  KT_EXPECT_EQ(t, completions, 2u);
  usb_free_urb(u);
  // The same URB when the ring has room for the first TD only and cannot
  // grow (its segments would come from memory the controller cannot
  // reach): refused with -12, nothing queued.
  {
    struct xhci_controller *xc = x.d.x;
    struct dma_block_pool *pool = xc->segment_pool;
    u64 mask = xc->dev->coherent_mask;
    xc->dev->coherent_mask = DMA_BIT_MASK(12);
    xc->segment_pool = dma_pool_create("ktest unreachable segments", xc->dev, 4096, 4096, 4096);
    unsigned int free = ring->free_trbs;
    struct xhci_trb *enq = ring->enqueue;
    ring->free_trbs = 1 + (unsigned int)(ring->dequeue - ring->dequeue_segment->trbs);
    u = x.urb(&x.out, 1024, 0x40000, 0);
    u->transfer_flags |= URB_ZERO_PACKET;
    KT_EXPECT_EQ(t, xhci_urb_enqueue(x.d.hcd, u, GFP_KERNEL), -ENOMEM);
    KT_EXPECT_TRUE(t, ring->enqueue == enq);
    KT_EXPECT_TRUE(t, list_empty(&ring->pending_tds));
    KT_EXPECT_TRUE(t, list_empty(&x.out.urb_list));
    KT_EXPECT_TRUE(t, u->hcpriv == nullptr);
    ring->free_trbs = free;
    dma_pool_destroy(xc->segment_pool);
    xc->segment_pool = pool;
    xc->dev->coherent_mask = mask;
    usb_free_urb(u);
    usb_free_urb(u);
  }
  // A 4-byte control OUT: its data inline.
  struct trb_ring *ep0 = x.vdev->endpoints[0].ring;
  struct xhci_trb *c = ep0->enqueue;
  static u8 setup[8] = {0x40, 0x01, 0, 0, 0, 0, 4, 0};
  static u8 data[4] = {0xde, 0xad, 0xbe, 0xef};
  u = x.urb(&x.d.udev->ep0, 4, 0, 0);
  u->setup_packet = setup;
  u->transfer_buffer = data;
  KT_ASSERT_EQ(t, xhci_urb_enqueue(x.d.hcd, u, GFP_KERNEL), 0);
  KT_EXPECT_EQ(t, c[0].field[0], 0x00000140u);
  KT_EXPECT_EQ(t, c[0].field[1], 0x00040000u);
  KT_EXPECT_EQ(t, c[0].field[3], TRB_TYPE(TRB_SETUP) | TRB_IDT | TRB_TX_TYPE(2) | 1);
  KT_EXPECT_EQ(t, c[1].field[0], 0xefbeaddeu);
  KT_EXPECT_EQ(t, c[1].field[3], TRB_TYPE(TRB_DATA) | TRB_IDT | 1);
  KT_EXPECT_EQ(t, TRB_LEN(c[1].field[2]), 4u);
  KT_EXPECT_EQ(t, c[2].field[3], TRB_TYPE(TRB_STATUS) | TRB_IOC | TRB_DIR_IN | 1);
  x.event(ep0, &c[2], COMP_SUCCESS, 0, 0);
  KT_EXPECT_EQ(t, completions, 3u);
  KT_EXPECT_EQ(t, u->actual_length, 4u);
  usb_free_urb(u);
}

// A stall: the URB gets -32, Reset Endpoint and Set TR Dequeue follow and
// the ring's dequeue ends past the TD; transaction errors are retried
// silently four times; a cancelled TD not yet reached becomes No-Ops.
void t_transfer_errors(struct ktest *t) {
  xfer_fixture x;
  KT_ASSERT_TRUE(t, x.make());
  struct trb_ring *ring = x.vdev->endpoints[2].ring;
  struct xhci_trb *trbs = ring->first_segment->trbs;
  struct urb *u = x.urb(&x.in, 512, 0x50000, USB_DIR_IN);
  KT_ASSERT_EQ(t, xhci_urb_enqueue(x.d.hcd, u, GFP_KERNEL), 0);
  KT_EXPECT_EQ(t, trbs[0].field[3] & TRB_ISP, TRB_ISP);
  completions = 0;
  unsigned int bells = x.d.f.m->doorbells;
  x.event(ring, &trbs[0], COMP_STALL_ERROR, 512, 2);
  KT_EXPECT_EQ(t, completions, 1u);
  KT_EXPECT_EQ(t, completed_status, -EPIPE);
  KT_EXPECT_EQ(t, x.d.f.m->doorbells, bells + 1);
  // The model answers Reset Endpoint and Set TR Dequeue at once, so the
  // same pass of the event loop completes them.
  KT_EXPECT_EQ(t, x.vdev->endpoints[2].state & (SET_DEQ_PENDING | EP_HALTED), 0u);
  KT_EXPECT_TRUE(t, ring->dequeue == &trbs[1]);
  usb_free_urb(u);
  // Transaction errors: four silent retries, then -71.
  u = x.urb(&x.in, 512, 0x50000, USB_DIR_IN);
  KT_ASSERT_EQ(t, xhci_urb_enqueue(x.d.hcd, u, GFP_KERNEL), 0);
  for (int i = 0; i < 4; i++) {
    x.event(ring, &trbs[1], 4, 512, 2);
    run_event_loop(x.d.x);  // the soft Reset Endpoint completes
  }
  KT_EXPECT_EQ(t, completions, 1u);
  x.event(ring, &trbs[1], 4, 512, 2);
  KT_EXPECT_EQ(t, completions, 2u);
  KT_EXPECT_EQ(t, completed_status, -EPROTO);
  usb_free_urb(u);
  // Cancelling a TD the controller has not reached.
  u = x.urb(&x.in, 512, 0x50000, USB_DIR_IN);
  KT_ASSERT_EQ(t, xhci_urb_enqueue(x.d.hcd, u, GFP_KERNEL), 0);
  struct xhci_trb *td_trb = &trbs[2];
  KT_EXPECT_EQ(t, xhci_urb_dequeue(x.d.hcd, u, -ECONNRESET), 0);
  run_event_loop(x.d.x);  // Stop Endpoint completes
  KT_EXPECT_EQ(t, completions, 3u);
  KT_EXPECT_EQ(t, completed_status, -ECONNRESET);
  KT_EXPECT_EQ(t, TRB_FIELD_TO_TYPE(td_trb->field[3]), (u32)TRB_TR_NOOP);
  KT_EXPECT_EQ(t, x.vdev->endpoints[2].state & EP_STOP_CMD_PENDING, 0u);
  usb_free_urb(u);
}

// Puts a ring's enqueue and dequeue pointers at TRB idx of its first
// segment, as if the TRBs before it had been used and given back.
void ring_at(struct trb_ring *ring, unsigned int idx) {
  ring->enqueue = ring->dequeue = &ring->first_segment->trbs[idx];
  ring->enqueue_segment = ring->dequeue_segment = ring->first_segment;
}

// The TRB at position i of a TD that starts at TRB 254 of the first
// segment: 254, then the second segment from its first TRB.
struct xhci_trb *trb_from_254(struct trb_ring *ring, unsigned int i) {
  return i == 0 ? &ring->first_segment->trbs[254] : &ring->first_segment->next->trbs[i - 1];
}

constexpr u64 BOUNCE = ~0ull;

// A chained TRB that is the last before a link TRB and does not end on a
// packet boundary (512 bytes): shortened by the remainder when that
// leaves something, else the next packet's bytes go through the
// segment's bounce buffer (copied in for OUT, out for IN once done).
void t_link_alignment(struct ktest *t) {
  struct {
    const char *name;
    bool in;
    u64 dma;
    unsigned int len, n;
    struct {
      u64 addr;
      unsigned int len;
    } trbs[3];
  } cases[] = {
      {"aligned", false, 0x1fe00, 2048, 2, {{0x1fe00, 512}, {0x20000, 1536}}},
      {"shortened", false, 0x1fd00, 2048, 3, {{0x1fd00, 512}, {0x1ff00, 256}, {0x20000, 1280}}},
      {"bounced out", false, 0x1ff00, 2048, 2, {{BOUNCE, 512}, {0x20100, 1536}}},
      {"bounced in", true, 0x1ff00, 2048, 2, {{BOUNCE, 512}, {0x20100, 1536}}},
      // The bounce carries the rest of the URB and completes it.
      {"bounce ends the urb", false, 0x1ff00, 300, 1, {{BOUNCE, 300}}},
  };
  for (auto &c : cases) {
    xfer_fixture x;
    KT_ASSERT_TRUE(t, x.make());
    unsigned int ep_index = c.in ? 2 : 3;
    struct trb_ring *ring = x.vdev->endpoints[ep_index].ring;
    ring_at(ring, 254);
    u8 *buf = (u8 *)kmalloc(c.len, GFP_KERNEL);
    KT_ASSERT_TRUE(t, buf);
    for (unsigned int i = 0; i < c.len; i++) buf[i] = (u8)(i * 7 + 1);
    struct urb *u = x.urb(c.in ? &x.in : &x.out, c.len, c.dma, c.in ? USB_DIR_IN : 0);
    u->transfer_buffer = buf;
    KT_ASSERT_EQ(t, xhci_urb_enqueue(x.d.hcd, u, GFP_KERNEL), 0);
    struct trb_segment *seg = ring->first_segment;
    unsigned int queued = 0;
    for (unsigned int i = 0; i < c.n; i++) {
      struct xhci_trb *trb = trb_from_254(ring, i);
      u64 want = c.trbs[i].addr == BOUNCE ? seg->bounce_dma : c.trbs[i].addr;
      u64 got = trb->field[0] | (u64)trb->field[1] << 32;
      bool last = i + 1 == c.n;
      if (got != want || TRB_LEN(trb->field[2]) != c.trbs[i].len || !!(trb->field[3] & TRB_CHAIN) == last ||
          !!(trb->field[3] & TRB_IOC) != last)
        KT_FAIL(t, "%s: TRB %u at 0x%llx of %u bytes, word 3 0x%x", c.name, i, got, TRB_LEN(trb->field[2]),
                trb->field[3]);
      // TD size: the packets after this TRB (4 packets in 2048 bytes).
      queued += c.trbs[i].len;
      u32 packets = (c.len + 511) / 512;
      u32 want_size = last ? 0 : packets - queued / 512;
      KT_EXPECT_EQ(t, (trb->field[2] >> 17) & 31, want_size);
    }
    bool bounced = c.trbs[0].addr == BOUNCE;
    if (bounced && !c.in) KT_EXPECT_EQ(t, memcmp(seg->bounce_buf, buf, c.trbs[0].len), 0);
    // The controller's IN data lands in the bounce buffer.
    if (bounced && c.in) memset(seg->bounce_buf, 0x5a, c.trbs[0].len);
    completions = 0;
    x.event(ring, trb_from_254(ring, c.n - 1), COMP_SUCCESS, 0, ep_index);
    KT_EXPECT_EQ(t, completions, 1u);
    KT_EXPECT_EQ(t, u->actual_length, c.len);
    if (bounced && c.in) {
      bool copied = true;
      for (unsigned int i = 0; i < c.trbs[0].len; i++) copied &= buf[i] == 0x5a;
      KT_EXPECT_TRUE(t, copied);
      KT_EXPECT_EQ(t, buf[c.trbs[0].len], (u8)(c.trbs[0].len * 7 + 1));
    }
    KT_EXPECT_EQ(t, seg->bounce_used, 0u);
    usb_free_urb(u);
    kfree(buf);
  }
}

// Scatter-list URBs: TRBs per entry (split at 64 KiB boundaries, empty
// entries skipped, the URB length ending the walk), TD sizes across
// entries, a list shorter than the URB refused, and the bounce buffer
// before a link TRB filled from two entries.
void t_scatter_lists(struct ktest *t) {
  struct {
    const char *name;
    unsigned int urb_len;
    unsigned int start;  // first TRB's index in the first segment
    unsigned int n_sg;
    struct {
      u32 dma;
      unsigned int len;
    } sg[3];
    int ret;
    unsigned int n;
    struct {
      u64 addr;
      unsigned int len, td_size;
    } trbs[4];
  } cases[] = {
      {"three entries", 4228, 0, 3, {{0x30000, 100}, {0x41000, 4096}, {0x5fff0, 32}}, 0, 4,
       {{0x30000, 100, 9}, {0x41000, 4096, 1}, {0x5fff0, 16, 1}, {0x60000, 16, 0}}},
      {"urb shorter than the list", 4000, 0, 3, {{0x30000, 100}, {0x41000, 4096}, {0x5fff0, 32}}, 0, 2,
       {{0x30000, 100, 8}, {0x41000, 3900, 0}}},
      {"empty entry", 512, 0, 3, {{0x30000, 100}, {0x40000, 0}, {0x41000, 412}}, 0, 2,
       {{0x30000, 100, 1}, {0x41000, 412, 0}}},
      {"list shorter than the urb", 5000, 0, 3, {{0x30000, 100}, {0x41000, 4096}, {0x5fff0, 32}}, -EINVAL, 0, {}},
      {"bounce from two entries", 1100, 254, 2, {{0x30000, 100}, {0x41000, 1000}}, 0, 2,
       {{BOUNCE, 512, 2}, {0x4119c, 588, 0}}},
  };
  for (auto &c : cases) {
    xfer_fixture x;
    KT_ASSERT_TRUE(t, x.make());
    struct trb_ring *ring = x.vdev->endpoints[3].ring;
    ring_at(ring, c.start);
    struct scatterlist sgl[3];
    u8 *bufs[3] = {};
    sg_init_table(sgl, c.n_sg);
    for (unsigned int i = 0; i < c.n_sg; i++) {
      bufs[i] = (u8 *)kmalloc(c.sg[i].len ? c.sg[i].len : 1, GFP_KERNEL);
      KT_ASSERT_TRUE(t, bufs[i]);
      for (unsigned int j = 0; j < c.sg[i].len; j++) bufs[i][j] = (u8)(i * 50 + j);
      sg_set_page(&sgl[i], virt_to_page(bufs[i]), c.sg[i].len, (unsigned int)((unsigned long)bufs[i] & ~PAGE_MASK));
      sgl[i].dma_address = c.sg[i].dma;
      sgl[i].dma_length = c.sg[i].len;
    }
    struct urb *u = x.urb(&x.out, c.urb_len, 0, 0);
    u->sg = sgl;
    u->num_sgs = u->num_mapped_sgs = (int)c.n_sg;
    struct xhci_trb *before = ring->enqueue;
    int r = xhci_urb_enqueue(x.d.hcd, u, GFP_KERNEL);
    if (r != c.ret) KT_FAIL(t, "%s: %d, expected %d", c.name, r, c.ret);
    if (r) {
      KT_EXPECT_TRUE(t, ring->enqueue == before);
    } else {
      for (unsigned int i = 0; i < c.n; i++) {
        struct xhci_trb *trb = c.start ? trb_from_254(ring, i) : &ring->first_segment->trbs[i];
        u64 want = c.trbs[i].addr == BOUNCE ? ring->first_segment->bounce_dma : c.trbs[i].addr;
        u64 got = trb->field[0] | (u64)trb->field[1] << 32;
        if (got != want || TRB_LEN(trb->field[2]) != c.trbs[i].len || ((trb->field[2] >> 17) & 31) != c.trbs[i].td_size)
          KT_FAIL(t, "%s: TRB %u at 0x%llx of %u bytes, TD size %u", c.name, i, got, TRB_LEN(trb->field[2]),
                  (trb->field[2] >> 17) & 31);
      }
      if (c.trbs[0].addr == BOUNCE) {
        // 100 bytes of the first entry, then 412 of the second.
        const u8 *b = (const u8 *)ring->first_segment->bounce_buf;
        KT_EXPECT_EQ(t, memcmp(b, bufs[0], 100), 0);
        KT_EXPECT_EQ(t, memcmp(b + 100, bufs[1], 412), 0);
      }
      completions = 0;
      struct xhci_trb *last = c.start ? trb_from_254(ring, c.n - 1) : &ring->first_segment->trbs[c.n - 1];
      x.event(ring, last, COMP_SUCCESS, 0, 3);
      KT_EXPECT_EQ(t, completions, 1u);
      KT_EXPECT_EQ(t, u->actual_length, c.urb_len);
    }
    usb_free_urb(u);
    for (auto *b : bufs) kfree(b);
  }
}

// An isochronous IN URB of 8 packets on a version 1.0 controller: one TD
// per packet with IOC on its last TRB, BEI on TDs 0-6 only, SIA without
// contiguous frame ids; the packets' results and the URB's given back
// after the last TD.
// An isochronous IN endpoint 0x83 (index 6) configured and running, and
// an URB of 8 packets of 1000 bytes for it.
struct isoc_fixture {
  xfer_fixture x;
  struct usb_endpoint_entry iso = {};
  struct trb_ring *ring = nullptr;
  bool make() {
    if (!x.make()) return false;
    iso.desc.bEndpointAddress = 0x83;
    iso.desc.bmAttributes = USB_ENDPOINT_XFER_ISOC;
    iso.desc.wMaxPacketSize = 1024;
    iso.desc.bInterval = 1;
    iso.enabled = 1;
    INIT_LIST_HEAD(&iso.urb_list);
    if (xhci_add_endpoint(x.d.hcd, x.d.udev, &iso)) return false;
    x.d.f.m->auto_events = true;  // the Configure Endpoint is waited for
    int r = xhci_check_bandwidth(x.d.hcd, x.d.udev);
    x.d.f.m->auto_events = false;
    if (r) return false;
    ctx_endpoint(x.d.x, x.vdev->device_ctx, 6)->ep_info = EP_STATE_RUNNING;
    ring = x.vdev->endpoints[6].ring;
    return ring != nullptr;
  }
  struct urb *urb() {
    struct urb *u = usb_alloc_urb(8, GFP_KERNEL);
    if (!u) return nullptr;
    usb_get_urb(u);
    u->dev = x.d.udev;
    u->ep = &iso;
    u->pipe = (PIPE_ISOCHRONOUS << 30) | USB_DIR_IN;
    u->transfer_flags = URB_DIR_IN | URB_ISO_ASAP;
    u->transfer_buffer_length = 8 * 1000;
    u->transfer_dma = 0x60000;
    u->number_of_packets = 8;
    u->complete = urb_done;
    for (int i = 0; i < 8; i++) {
      u->iso_frame_desc[i].offset = (unsigned int)i * 1000;
      u->iso_frame_desc[i].length = 1000;
      u->iso_frame_desc[i].status = -EINPROGRESS;
    }
    return u;
  }
};

void t_isoc(struct ktest *t) {
  isoc_fixture f;
  KT_ASSERT_TRUE(t, f.make());
  xfer_fixture &x = f.x;
  struct trb_ring *ring = f.ring;
  struct urb *u = f.urb();
  KT_ASSERT_TRUE(t, u);
  KT_ASSERT_EQ(t, xhci_urb_enqueue(x.d.hcd, u, GFP_KERNEL), 0);
  struct xhci_trb *trbs = ring->first_segment->trbs;
  for (unsigned int i = 0; i < 8; i++) {
    u32 w3 = trbs[i].field[3];
    KT_EXPECT_EQ(t, TRB_FIELD_TO_TYPE(w3), (u32)TRB_ISOC);
    KT_EXPECT_EQ(t, w3 & (TRB_IOC | TRB_SIA | TRB_ISP | TRB_CYCLE), TRB_IOC | TRB_SIA | TRB_ISP | 1u);
    KT_EXPECT_EQ(t, !!(w3 & TRB_BEI), i < 7);
    KT_EXPECT_EQ(t, TRB_LEN(trbs[i].field[2]), 1000u);
  }
  KT_EXPECT_EQ(t, x.d.hcd->self.bandwidth_isoc_reqs, 1);
  completions = 0;
  for (unsigned int i = 0; i < 8; i++)
    x.event(ring, &trbs[i], i == 3 ? COMP_SHORT_PACKET : COMP_SUCCESS, i == 3 ? 400 : 0, 6);
  KT_EXPECT_EQ(t, completions, 1u);
  KT_EXPECT_EQ(t, completed_status, 0);
  KT_EXPECT_EQ(t, u->iso_frame_desc[0].actual_length, 1000u);
  KT_EXPECT_EQ(t, u->iso_frame_desc[3].actual_length, 600u);
  KT_EXPECT_EQ(t, u->actual_length, 7600u);
  KT_EXPECT_EQ(t, x.d.hcd->self.bandwidth_isoc_reqs, 0);
  usb_free_urb(u);
}

// Missed isochronous TDs: a missed-service or no-ping event sets the
// skip, and the endpoint's next event gives back the TDs before its own
// with -18 and no data; an empty-ring event with the skip set gives back
// every TD queued, without it none.
void t_isoc_missed(struct ktest *t) {
  constexpr int X = -EXDEV;
  struct {
    const char *name;
    struct {
      u32 code;
      int trb;  // -1: an address outside the ring
    } events[9];
    unsigned int n_events;
    int status[8];
    unsigned int actual;
  } cases[] = {
      {"missed service over two TDs",
       {{23, -1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 7}},
       7,
       {X, X, 0, 0, 0, 0, 0, 0},
       6000},
      {"no ping response", {{20, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 7}}, 8,
       {X, 0, 0, 0, 0, 0, 0, 0}, 7000},
      {"missed, then the ring ran empty", {{23, -1}, {15, -1}}, 2, {X, X, X, X, X, X, X, X}, 0},
      {"empty ring without a skip",
       {{15, -1}, {1, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 7}},
       9,
       {0, 0, 0, 0, 0, 0, 0, 0},
       8000},
  };
  for (auto &c : cases) {
    isoc_fixture f;
    KT_ASSERT_TRUE(t, f.make());
    struct urb *u = f.urb();
    KT_ASSERT_TRUE(t, u);
    KT_ASSERT_EQ(t, xhci_urb_enqueue(f.x.d.hcd, u, GFP_KERNEL), 0);
    struct xhci_trb *trbs = f.ring->first_segment->trbs;
    completions = 0;
    for (unsigned int i = 0; i < c.n_events; i++) {
      auto &e = c.events[i];
      if (e.trb >= 0) {
        f.x.event(f.ring, &trbs[e.trb], e.code, 0, 6);
      } else {
        post_event(f.x.d.f.m, 0x10, 0, e.code << 24, TRB_TYPE(TRB_TRANSFER) | SLOT_ID_FOR_TRB(1) | EP_ID_FOR_TRB(6));
        run_event_loop(f.x.d.x);
      }
      // Only the last event gives the URB back.
      if (completions != (i + 1 == c.n_events ? 1u : 0u))
        KT_FAIL(t, "%s: %u completions after event %u", c.name, completions, i);
    }
    for (unsigned int i = 0; i < 8; i++) {
      const struct usb_iso_packet_descriptor &fr = u->iso_frame_desc[i];
      unsigned int want_len = c.status[i] ? 0 : 1000;
      if (fr.status != c.status[i] || fr.actual_length != want_len)
        KT_FAIL(t, "%s: frame %u status %d length %u", c.name, i, fr.status, fr.actual_length);
    }
    KT_EXPECT_EQ(t, u->actual_length, c.actual);
    KT_EXPECT_EQ(t, completed_status, 0);
    KT_EXPECT_FALSE(t, f.x.vdev->endpoints[6].skip);
    KT_EXPECT_TRUE(t, list_empty(&f.ring->pending_tds));
    usb_free_urb(u);
  }
}

// Bulk streams: 15 asked of an endpoint whose companion allows 2^4 give 16
// contexts and 15 streams; a second allocation, an endpoint without
// streams and one stream are refused; freeing goes back to the ring.
void t_streams(struct ktest *t) {
  dev_fixture d;
  KT_ASSERT_TRUE(t, d.make(USB_SPEED_SUPER));
  KT_ASSERT_EQ(t, d.stream_slot(), 1);
  struct xhci_slot_device *vdev = d.x->devs[1];
  struct usb_endpoint_entry in = {}, plain = {};
  dev_fixture::stream_ep(&in);
  plain = in;
  plain.desc.bEndpointAddress = 0x02;
  plain.ss_ep_comp.bmAttributes = 0;
  KT_ASSERT_EQ(t, xhci_add_endpoint(d.hcd, d.udev, &in), 0);
  KT_ASSERT_EQ(t, xhci_add_endpoint(d.hcd, d.udev, &plain), 0);
  KT_ASSERT_EQ(t, xhci_check_bandwidth(d.hcd, d.udev), 0);
  struct usb_endpoint_entry *eps[] = {&in};
  struct usb_endpoint_entry *plains[] = {&plain};
  capture.start();
  KT_EXPECT_EQ(t, xhci_alloc_streams(d.hcd, d.udev, plains, 1, 4, GFP_KERNEL), -EINVAL);
  KT_EXPECT_EQ(t, xhci_alloc_streams(d.hcd, d.udev, eps, 1, 0, GFP_KERNEL), -EINVAL);
  capture.stop();
  KT_EXPECT_TRUE(t, capture.has("does not support streams\n"));
  KT_EXPECT_TRUE(t, capture.has("WARN: endpoints can't handle more than one stream.\n"));
  unsigned int bells = d.f.m->doorbells;
  KT_EXPECT_EQ(t, xhci_alloc_streams(d.hcd, d.udev, eps, 1, 15, GFP_KERNEL), 15);
  KT_EXPECT_EQ(t, d.f.m->doorbells, bells + 1);
  struct xhci_endpoint *ep = &vdev->endpoints[2];
  KT_ASSERT_TRUE(t, ep->stream_set);
  KT_EXPECT_EQ(t, ep->stream_set->context_entries, 16u);
  KT_EXPECT_EQ(t, ep->stream_set->stream_count, 16u);
  KT_EXPECT_EQ(t, ep->state & EP_HAS_STREAMS, EP_HAS_STREAMS);
  KT_EXPECT_EQ(t, d.x->cmd_ring_reserved_trbs, 1u);
  KT_EXPECT_EQ(t, in.streams, 15);
  capture.start();
  KT_EXPECT_EQ(t, xhci_alloc_streams(d.hcd, d.udev, eps, 1, 4, GFP_KERNEL), -EINVAL);
  capture.stop();
  KT_EXPECT_TRUE(t, capture.has("already has streams set up.\n"));
  KT_EXPECT_EQ(t, xhci_free_streams(d.hcd, d.udev, eps, 1, GFP_KERNEL), 0);
  KT_EXPECT_TRUE(t, ep->stream_set == nullptr);
  KT_EXPECT_EQ(t, ep->state & EP_HAS_STREAMS, 0u);
  KT_EXPECT_EQ(t, d.x->cmd_ring_reserved_trbs, 0u);
  capture.start();
  KT_EXPECT_EQ(t, xhci_free_streams(d.hcd, d.udev, eps, 1, GFP_KERNEL), -EINVAL);
  capture.stop();
  KT_EXPECT_TRUE(t, capture.has("streams are already disabled!\n"));
  // Quirk bit 19: no streams at all.
  d.x->quirks |= 1ull << 19;
  KT_EXPECT_EQ(t, xhci_alloc_streams(d.hcd, d.udev, eps, 1, 4, GFP_KERNEL), -ENOSYS);
}

// The endpoint commands the model was given: how many of each, and the
// last Set TR Dequeue Pointer's words 0 and 2.
unsigned int reset_eps, set_deqs, config_eps;
u32 set_deq_w0, set_deq_w2;
void hook_endpoint_commands(struct cmd_model *, struct xhci_trb *trb) {
  switch (TRB_FIELD_TO_TYPE(trb->field[3])) {
    case TRB_RESET_EP:
      reset_eps++;
      break;
    case TRB_SET_DEQ:
      set_deqs++;
      set_deq_w0 = trb->field[0];
      set_deq_w2 = trb->field[2];
      break;
    case TRB_CONFIG_EP:
      config_eps++;
      break;
    default:
      break;
  }
}

void watch_endpoint_commands(struct cmd_model *m) {
  reset_eps = set_deqs = config_eps = 0;
  set_deq_w0 = set_deq_w2 = 0;
  m->on_command = hook_endpoint_commands;
}

// A completion code no transfer event carries completes nothing, and the
// TD's own event still does.  A bulk URB cancelled while the controller
// was moving it keeps the bytes its Stopped event reports when the stop
// completion gives it back.
void t_event_codes(struct ktest *t) {
  xfer_fixture x;
  KT_ASSERT_TRUE(t, x.make());
  struct trb_ring *ring = x.vdev->endpoints[2].ring;  // bulk IN 1
  struct xhci_trb *trbs = ring->first_segment->trbs;
  completions = 0;
  struct urb *u = x.urb(&x.in, 512, 0x50000, USB_DIR_IN);
  KT_ASSERT_EQ(t, xhci_urb_enqueue(x.d.hcd, u, GFP_KERNEL), 0);
  capture.start();
  x.event(ring, &trbs[0], 7, 0, 2);  // Resource Error
  capture.stop();
  KT_EXPECT_EQ(t, completions, 0u);
  KT_EXPECT_TRUE(t, capture.has("ERROR Unknown event condition 7 for slot 1 ep 2 , HC probably busted\n"));
  x.event(ring, &trbs[0], COMP_SHORT_PACKET, 12, 2);
  KT_EXPECT_EQ(t, completions, 1u);
  KT_EXPECT_EQ(t, completed_status, 0);
  KT_EXPECT_EQ(t, u->actual_length, 500u);
  usb_free_urb(u);
  // Events naming no endpoint the driver knows: reported, with the event.
  struct {
    u32 slot, ep_id;
    const char *msg;
  } bad[] = {
      {0, 3, "Invalid slot_id 0\n"},
      {1, 0, "Invalid endpoint index 4294967295\n"},
      {5, 3, "No xhci virt device for slot_id 5\n"},
      {1, 6, "ERROR Transfer event for disabled endpoint slot 1 ep 5\n"},
  };
  for (auto &b : bad) {
    capture.start();
    post_event(x.d.f.m, 0x12340, 0, COMP_SUCCESS << 24,
               TRB_TYPE(TRB_TRANSFER) | ((b.slot & 0xff) << 24) | ((b.ep_id & 0x1f) << 16));
    run_event_loop(x.d.x);
    capture.stop();
    if (!capture.has(b.msg)) KT_FAIL(t, "slot %u ep id %u: no \"%s\"", b.slot, b.ep_id, b.msg);
    if (b.ep_id != 6) KT_EXPECT_TRUE(t, capture.has("ERROR Invalid Transfer event\n"));
    KT_EXPECT_TRUE(t, capture.has(" 00012340 00000000 01000000 "));
  }
  KT_EXPECT_EQ(t, completions, 1u);
  // 4096 bytes from 0x1fe00: TRBs of 512 and 3584 bytes.
  struct {
    u32 code;
    unsigned int trb;  // of the TD
    u32 residue;
    unsigned int actual;
  } cases[] = {
      {26, 0, 100, 412},  {26, 1, 1000, 3096},  // Stopped: the bytes before the TRB and those of it
      {27, 1, 1000, 512},                       // Stopped - Length Invalid: the TRB's bytes count as none
      {28, 1, 700, 700},                        // Stopped - Short Packet: the bytes done
  };
  for (auto &c : cases) {
    u = x.urb(&x.in, 4096, 0x1fe00, USB_DIR_IN);
    struct xhci_trb *first = ring->enqueue;
    KT_ASSERT_EQ(t, xhci_urb_enqueue(x.d.hcd, u, GFP_KERNEL), 0);
    // The controller reports the stop on the transfer ring before it
    // answers the Stop Endpoint command.
    x.d.f.m->hang = true;
    KT_EXPECT_EQ(t, xhci_urb_dequeue(x.d.hcd, u, -ECONNRESET), 0);
    x.event(ring, first + c.trb, c.code, c.residue, 2);
    x.d.f.m->hang = false;
    run_commands(x.d.f.m);
    run_event_loop(x.d.x);
    if (completions != 2 || completed_status != -ECONNRESET || u->actual_length != c.actual)
      KT_FAIL(t, "code %u on TRB %u: %u completions, status %d, %u bytes, expected %u", c.code, c.trb,
              completions, completed_status, u->actual_length, c.actual);
    completions = 1;
    usb_free_urb(u);
  }
}

// The new dequeue position after a stall: the controller's cycle bit
// belongs to its dequeue TRB, so a TD that crossed the toggling link
// before the stall keeps that bit.  A stall with no TD queued moves the
// controller to the ring's enqueue position.
void t_dequeue_past_link(struct ktest *t) {
  xfer_fixture x;
  KT_ASSERT_TRUE(t, x.make());
  watch_endpoint_commands(x.d.f.m);
  struct trb_ring *ring = x.vdev->endpoints[2].ring;
  struct trb_segment *last = ring->last_segment, *first = ring->first_segment;
  ring->enqueue = ring->dequeue = &last->trbs[254];
  ring->enqueue_segment = ring->dequeue_segment = last;
  // 512 bytes in the last TRB before the link, 512 after it.
  struct urb *u = x.urb(&x.in, 1024, 0x1fe00, USB_DIR_IN);
  completions = 0;
  KT_ASSERT_EQ(t, xhci_urb_enqueue(x.d.hcd, u, GFP_KERNEL), 0);
  KT_EXPECT_EQ(t, first->trbs[0].field[3] & TRB_CYCLE, 0u);
  x.event(ring, &first->trbs[0], COMP_STALL_ERROR, 512, 2);
  KT_EXPECT_EQ(t, completions, 1u);
  KT_EXPECT_EQ(t, completed_status, -EPIPE);
  KT_EXPECT_EQ(t, set_deqs, 1u);
  KT_EXPECT_EQ(t, set_deq_w0, (u32)trb_bus_address(first, &first->trbs[1]));
  KT_EXPECT_TRUE(t, ring->dequeue == &first->trbs[1]);
  usb_free_urb(u);
  // A stall on the empty ring.
  set_deq_w0 = 0;
  capture.start();
  x.event(ring, &first->trbs[0], COMP_STALL_ERROR, 0, 2);
  capture.stop();
  KT_EXPECT_TRUE(t, capture.has("with no TDs queued?\n"));
  KT_EXPECT_EQ(t, reset_eps, 2u);
  KT_EXPECT_EQ(t, set_deqs, 2u);
  KT_EXPECT_EQ(t, set_deq_w0, (u32)trb_bus_address(ring->enqueue_segment, ring->enqueue) | ring->cycle);
  KT_EXPECT_EQ(t, x.vdev->endpoints[2].state & (SET_DEQ_PENDING | EP_HALTED), 0u);
}

// A controller whose context, after a successful Set TR Dequeue Pointer,
// names another position than the one asked for.
void hook_set_deq_elsewhere(struct cmd_model *m, struct xhci_trb *trb) {
  if (TRB_FIELD_TO_TYPE(trb->field[3]) != TRB_SET_DEQ) return;
  struct xhci_slot_device *vdev = m->xhci->devs[TRB_TO_SLOT_ID(trb->field[3])];
  ctx_endpoint(m->xhci, vdev->device_ctx, TRB_TO_EP_ID(trb->field[3]) - 1)->deq = 0x12340 | 1;
}

// The ring's dequeue pointer follows a Set TR Dequeue Pointer only to
// where the controller's context says it went.
void t_set_deq_mismatch(struct ktest *t) {
  xfer_fixture x;
  KT_ASSERT_TRUE(t, x.make());
  struct trb_ring *ring = x.vdev->endpoints[2].ring;
  struct xhci_trb *trbs = ring->first_segment->trbs;
  x.d.f.m->on_command = hook_set_deq_elsewhere;
  struct urb *u = x.urb(&x.in, 512, 0x50000, USB_DIR_IN);
  completions = 0;
  KT_ASSERT_EQ(t, xhci_urb_enqueue(x.d.hcd, u, GFP_KERNEL), 0);
  capture.start();
  x.event(ring, &trbs[0], COMP_STALL_ERROR, 512, 2);
  capture.stop();
  KT_EXPECT_EQ(t, completions, 1u);
  KT_EXPECT_TRUE(t, capture.has("Mismatch between completed Set TR Deq Ptr command & xHCI internal state.\n"));
  KT_EXPECT_TRUE(t, ring->dequeue == &trbs[0]);
  KT_EXPECT_EQ(t, x.vdev->endpoints[2].state & SET_DEQ_PENDING, 0u);
  usb_free_urb(u);
}

// A babble reported on a No-Op TRB (a TD cancelled before the controller
// reached it) with the endpoint halted: the endpoint is reset and moved
// past the next TD, as for a stall.  A bandwidth overrun is reported.
void t_noop_halt_and_overrun(struct ktest *t) {
  xfer_fixture x;
  KT_ASSERT_TRUE(t, x.make());
  watch_endpoint_commands(x.d.f.m);
  struct trb_ring *ring = x.vdev->endpoints[2].ring;
  struct xhci_trb *trbs = ring->first_segment->trbs;
  struct xhci_ep_ctx *ctx = ctx_endpoint(x.d.x, x.vdev->device_ctx, 2);
  completions = 0;
  struct urb *a = x.urb(&x.in, 512, 0x50000, USB_DIR_IN), *b = x.urb(&x.in, 512, 0x51000, USB_DIR_IN);
  KT_ASSERT_EQ(t, xhci_urb_enqueue(x.d.hcd, a, GFP_KERNEL), 0);
  KT_ASSERT_EQ(t, xhci_urb_enqueue(x.d.hcd, b, GFP_KERNEL), 0);
  ctx->deq = (u64)trb_bus_address(ring->first_segment, &trbs[5]) | 1;  // not yet at TD a
  KT_EXPECT_EQ(t, xhci_urb_dequeue(x.d.hcd, a, -ECONNRESET), 0);
  run_event_loop(x.d.x);
  KT_EXPECT_EQ(t, completions, 1u);
  KT_EXPECT_EQ(t, TRB_FIELD_TO_TYPE(trbs[0].field[3]), (u32)TRB_TR_NOOP);
  ctx->ep_info = (ctx->ep_info & ~EP_STATE_MASK) | EP_STATE_HALTED;
  x.event(ring, &trbs[0], 3, 0, 2);
  KT_EXPECT_EQ(t, reset_eps, 1u);
  KT_EXPECT_EQ(t, set_deqs, 1u);
  KT_EXPECT_EQ(t, set_deq_w0, (u32)trb_bus_address(ring->first_segment, &trbs[2]) | 1);
  ctx->ep_info = (ctx->ep_info & ~EP_STATE_MASK) | EP_STATE_RUNNING;
  KT_EXPECT_EQ(t, xhci_urb_dequeue(x.d.hcd, b, -ECONNRESET), 0);
  run_event_loop(x.d.x);
  KT_EXPECT_EQ(t, completions, 2u);
  usb_free_urb(a);
  usb_free_urb(b);
  struct urb *u = x.urb(&x.in, 512, 0x52000, USB_DIR_IN);
  struct xhci_trb *first = ring->enqueue;
  KT_ASSERT_EQ(t, xhci_urb_enqueue(x.d.hcd, u, GFP_KERNEL), 0);
  capture.start();
  x.event(ring, first, 18, 512, 2);
  capture.stop();
  KT_EXPECT_TRUE(t, capture.has("WARN: bandwidth overrun event for slot 1 ep 2 on endpoint\n"));
  KT_EXPECT_EQ(t, completions, 3u);
  usb_free_urb(u);
}

// Quirk bit 1: after a stall the new dequeue position goes to the
// controller through the Configure Endpoint that follows Reset Endpoint,
// from an input context made for that endpoint alone; no Set TR Dequeue.
void t_reset_ep_quirk(struct ktest *t) {
  xfer_fixture x;
  KT_ASSERT_TRUE(t, x.make());
  x.d.x->quirks |= XHCI_RESET_EP_QUIRK;
  watch_endpoint_commands(x.d.f.m);
  struct trb_ring *ring = x.vdev->endpoints[2].ring;
  struct xhci_trb *trbs = ring->first_segment->trbs;
  struct urb *u = x.urb(&x.in, 512, 0x50000, USB_DIR_IN);
  completions = 0;
  KT_ASSERT_EQ(t, xhci_urb_enqueue(x.d.hcd, u, GFP_KERNEL), 0);
  x.event(ring, &trbs[0], COMP_STALL_ERROR, 512, 2);
  KT_EXPECT_EQ(t, completions, 1u);
  KT_EXPECT_EQ(t, completed_status, -EPIPE);
  KT_EXPECT_EQ(t, reset_eps, 1u);
  KT_EXPECT_EQ(t, set_deqs, 0u);
  KT_EXPECT_EQ(t, config_eps, 1u);
  struct xhci_input_control_ctx *ctrl = ctx_input_control(x.vdev->input_ctx);
  KT_EXPECT_EQ(t, ctrl->add_flags, (1u << 3) | 1u);
  KT_EXPECT_EQ(t, ctrl->drop_flags, 1u << 3);
  KT_EXPECT_EQ(t, ctx_endpoint(x.d.x, x.vdev->input_ctx, 2)->deq,
               (u64)trb_bus_address(ring->first_segment, &trbs[1]) | 1);
  KT_EXPECT_TRUE(t, ring->dequeue == &trbs[1]);
  KT_EXPECT_EQ(t, x.vdev->endpoints[2].state & EP_HALTED, 0u);
  usb_free_urb(u);
}

// Evaluate Context commands: endpoint 0's packet size the input context
// gave at that time, and the add flags; the model's controller takes the
// size into the device context.
unsigned int evaluates;
u32 evaluated_maxp, evaluated_add;
void hook_evaluate(struct cmd_model *m, struct xhci_trb *trb) {
  if (TRB_FIELD_TO_TYPE(trb->field[3]) != TRB_EVAL_CONTEXT) return;
  struct xhci_slot_device *vdev = m->xhci->devs[TRB_TO_SLOT_ID(trb->field[3])];
  evaluates++;
  evaluated_add = ctx_input_control(vdev->input_ctx)->add_flags;
  evaluated_maxp = ctx_endpoint(m->xhci, vdev->input_ctx, 0)->ep_info2 >> 16;
  ctx_endpoint(m->xhci, vdev->device_ctx, 0)->ep_info2 = ctx_endpoint(m->xhci, vdev->input_ctx, 0)->ep_info2;
}

// A full-speed device whose descriptor gives endpoint 0 8-byte packets:
// its first control URB tells the controller with Evaluate Context of
// endpoint 0 alone; the next one finds the sizes equal.
void t_ep0_maxpacket(struct ktest *t) {
  xfer_fixture x;
  KT_ASSERT_TRUE(t, x.make(USB_SPEED_FULL));
  ctx_endpoint(x.d.x, x.vdev->device_ctx, 0)->ep_info2 = (4u << 3) | (3u << 1) | (64u << 16);  // control, 64 bytes
  x.d.udev->ep0.desc.wMaxPacketSize = 8;
  x.d.f.m->on_command = hook_evaluate;
  x.d.f.m->auto_events = true;  // the Evaluate Context is waited for
  evaluates = 0;
  static u8 setup[8] = {0x80, 0x06, 0, 1, 0, 0, 18, 0};
  for (unsigned int i = 0; i < 2; i++) {
    struct urb *u = x.urb(&x.d.udev->ep0, 18, 0x70000, USB_DIR_IN);
    KT_ASSERT_TRUE(t, u);
    u->setup_packet = setup;
    KT_ASSERT_EQ(t, xhci_urb_enqueue(x.d.hcd, u, GFP_KERNEL), 0);
    KT_EXPECT_EQ(t, evaluates, 1u);
    KT_EXPECT_EQ(t, xhci_urb_dequeue(x.d.hcd, u, -ECONNRESET), 0);
    usb_free_urb(u);
  }
  KT_EXPECT_EQ(t, evaluated_maxp, 8u);
  KT_EXPECT_EQ(t, evaluated_add, 1u << 1);
  KT_EXPECT_EQ(t, ctx_input_control(x.vdev->input_ctx)->add_flags, 1u);
}

// Cancelling a URB of stream 3: its TD is found on the stream's ring,
// the controller's dequeue pointer read from the stream's context, and
// the Set TR Dequeue Pointer names stream 3 and moves that ring past the TD.
void t_stream_cancel(struct ktest *t) {
  dev_fixture d;
  KT_ASSERT_TRUE(t, d.make(USB_SPEED_SUPER));
  d.drv.flags &= ~HCD_BH;
  set_bit(HCD_FLAG_RH_RUNNING, &d.hcd->flags);
  set_bit(HCD_FLAG_HW_ACCESSIBLE, &d.hcd->flags);
  d.udev->bus = &d.hcd->self;
  d.udev->can_submit = 1;
  KT_ASSERT_EQ(t, d.stream_slot(), 1);
  struct xhci_slot_device *vdev = d.x->devs[1];
  struct usb_endpoint_entry in = {};
  dev_fixture::stream_ep(&in);
  in.enabled = 1;
  INIT_LIST_HEAD(&in.urb_list);
  KT_ASSERT_EQ(t, xhci_add_endpoint(d.hcd, d.udev, &in), 0);
  KT_ASSERT_EQ(t, xhci_check_bandwidth(d.hcd, d.udev), 0);
  struct usb_endpoint_entry *eps[] = {&in};
  KT_ASSERT_EQ(t, xhci_alloc_streams(d.hcd, d.udev, eps, 1, 15, GFP_KERNEL), 15);
  ctx_endpoint(d.x, vdev->device_ctx, 2)->ep_info = EP_STATE_RUNNING;
  d.f.m->auto_events = false;
  watch_endpoint_commands(d.f.m);
  struct trb_ring *ring = vdev->endpoints[2].stream_set->rings_by_stream[3];
  struct urb *u = usb_alloc_urb(0, GFP_KERNEL);
  KT_ASSERT_TRUE(t, u);
  usb_get_urb(u);
  u->dev = d.udev;
  u->ep = &in;
  u->pipe = (PIPE_BULK << 30) | USB_DIR_IN;
  u->transfer_flags = URB_DIR_IN;
  u->transfer_buffer_length = 1024;
  u->transfer_dma = 0x50000;
  u->stream_id = 3;
  u->complete = urb_done;
  completions = 0;
  KT_ASSERT_EQ(t, xhci_urb_enqueue(d.hcd, u, GFP_KERNEL), 0);
  KT_EXPECT_TRUE(t, !list_empty(&ring->pending_tds));
  KT_EXPECT_EQ(t, xhci_urb_dequeue(d.hcd, u, -ECONNRESET), 0);
  KT_EXPECT_EQ(t, completions, 0u);  // given back by the stop completion
  run_event_loop(d.x);
  KT_EXPECT_EQ(t, completions, 1u);
  KT_EXPECT_EQ(t, completed_status, -ECONNRESET);
  KT_EXPECT_TRUE(t, list_empty(&ring->pending_tds));
  KT_EXPECT_EQ(t, set_deqs, 1u);
  KT_EXPECT_EQ(t, set_deq_w2 >> 16, 3u);
  KT_EXPECT_TRUE(t, ring->dequeue == &ring->first_segment->trbs[1]);
  KT_EXPECT_EQ(t, vdev->endpoints[2].state & (SET_DEQ_PENDING | EP_STOP_CMD_PENDING), 0u);
  usb_free_urb(u);
}

struct ktest_case cases[] = {
    KTEST_CASE(t_endpoint_intervals),
    KTEST_CASE(t_endpoint_contexts),
    KTEST_CASE(t_slots_and_addresses),
    KTEST_CASE(t_configure),
    KTEST_CASE(t_slot_budget),
    KTEST_CASE(t_stream_warnings),
    KTEST_CASE(t_test_mode_slots),
    KTEST_CASE(t_td_size),
    KTEST_CASE(t_bulk_and_control_trbs),
    KTEST_CASE(t_short_success_warnings),
    KTEST_CASE(t_transfer_errors),
    KTEST_CASE(t_streams),
    KTEST_CASE(t_isoc),
    KTEST_CASE(t_isoc_missed),
    KTEST_CASE(t_link_alignment),
    KTEST_CASE(t_scatter_lists),
    KTEST_CASE(t_event_codes),
    KTEST_CASE(t_dequeue_past_link),
    KTEST_CASE(t_reset_ep_quirk),
    KTEST_CASE(t_stream_cancel),
    KTEST_CASE(t_ep0_maxpacket),
    KTEST_CASE(t_set_deq_mismatch),
    KTEST_CASE(t_noop_halt_and_overrun),
};

}  // namespace

KTEST_SUITE(xhci_dev, cases);
