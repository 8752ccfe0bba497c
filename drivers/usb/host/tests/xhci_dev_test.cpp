// xHCI devices and endpoints against the command-answering register
// model: endpoint intervals and contexts from descriptors, enabling slots
// (no slot free, the endpoint-context budget of quirk bit 5), addressing
// (the first input context, a device not responding re-enables a slot),
// configuring endpoints (nothing to commit, the budget) and resets.
#include "xhci_cmd_model.h"

#include "nolvo/ktest.h"
#include "nolvo/usb.h"
#include "nolvo/usb_ch9.h"
#include "nolvo/usb_hcd.h"

namespace {

struct dev_fixture {
  struct usb_host_driver_ops drv = {};
  struct device *dev = nullptr;
  struct usb_hcd *hcd = nullptr;
  struct xhci_controller *x = nullptr;
  cmd_fixture f;
  struct xhci_root_port ports[2] = {};
  struct xhci_root_port *p2[1] = {}, *p3[1] = {};
  struct usb_device *root = nullptr, *udev = nullptr;

  bool make(int speed = USB_SPEED_HIGH) {
    dev = root_device_register("ktest_xhci_dev");
    if (IS_ERR(dev)) {
      dev = nullptr;
      return false;
    }
    struct xhci_driver_overrides over = {};
    xhci_init_driver(&drv, &over);
    hcd = usb_create_hcd(&drv, dev, "ktest_xhci_dev");
    if (!hcd) return false;
    x = hcd_to_xhci(hcd);
    if (!f.make(1, x)) return false;
    f.m->auto_events = true;
    x->hcs_params1 = 32;
    x->hci_version = 0x100;
    x->usb2_hcd = hcd;
    ports[0].hw_index = 0;  // USB 3
    ports[1].hw_index = 1;  // USB 2
    p3[0] = &ports[0];
    p2[0] = &ports[1];
    x->usb2_rhub.ports = p2;
    x->usb2_rhub.num_ports = 1;
    x->usb3_rhub.ports = p3;
    x->usb3_rhub.num_ports = 1;
    mutex_init(&x->mutex);
    root = (struct usb_device *)kzalloc(sizeof(struct usb_device), GFP_KERNEL);
    udev = (struct usb_device *)kzalloc(sizeof(struct usb_device), GFP_KERNEL);
    if (!root || !udev) return false;
    udev->parent = root;
    udev->portnum = 1;
    udev->speed = speed;
    udev->route = 0;
    return true;
  }
  ~dev_fixture() {
    if (x && x->dcbaa)
      for (int slot = 1; slot < (int)XHCI_MAX_SLOTS; slot++) xhci_slot_device_free(x, slot);
    kfree(udev);
    kfree(root);
    // The model goes first; the instance's record outlives it.
    f.teardown();
    if (hcd) usb_put_hcd(hcd);
    if (dev) root_device_unregister(dev);
  }
};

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

struct ktest_case cases[] = {
    KTEST_CASE(t_endpoint_intervals),
    KTEST_CASE(t_endpoint_contexts),
    KTEST_CASE(t_slots_and_addresses),
    KTEST_CASE(t_configure),
};

}  // namespace

KTEST_SUITE(xhci_dev, cases);
