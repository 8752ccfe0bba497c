// The software bandwidth table of quirk bit 8 against the command model:
// a table of endpoint sets on high-, full- and low-speed devices with the
// blocks they use (interval 0 payloads, packets carried into longer
// intervals, the largest packet first) or the refusal; SuperSpeed totals
// at and over their limit; TTs of single- and multi-TT hubs with the cost
// of an active TT on its root port; a refused Configure Endpoint and a
// device reset that give the reservation back; a hub freed before the
// device behind it.
#include "xhci_dev_fixture.h"

#include "nolvo/ktest.h"
#include "nolvo/usb_hub.h"

namespace {

// The controller's view of Address Device and Configure Endpoint on the
// output contexts: addressed, and added endpoints running.
void hook_contexts(struct cmd_model *m, struct xhci_trb *trb) {
  struct xhci_controller *x = m->xhci;
  struct xhci_slot_device *vdev = x->devs[TRB_TO_SLOT_ID(trb->field[3])];
  if (!vdev) return;
  u32 type = TRB_FIELD_TO_TYPE(trb->field[3]);
  if (type == TRB_ADDR_DEV) ctx_slot(x, vdev->device_ctx)->dev_state = (2u << 27) | 5;
  if (type != TRB_CONFIG_EP || trb->field[0] != (u32)vdev->input_ctx->dma) return;
  struct xhci_input_control_ctx *ctrl = ctx_input_control(vdev->input_ctx);
  for (unsigned int i = 1; i < XHCI_ENDPOINTS; i++) {
    struct xhci_ep_ctx *out = ctx_endpoint(x, vdev->device_ctx, i);
    if (ctrl->drop_flags & (1u << (i + 1))) out->ep_info = EP_STATE_DISABLED;
    if (ctrl->add_flags & (1u << (i + 1))) out->ep_info = EP_STATE_RUNNING;
  }
}

struct bw_fixture {
  dev_fixture d;
  struct usb_device *devs[4] = {};
  struct usb_tt tt = {};
  bool make(int speed) {
    if (!d.make(speed)) return false;
    d.x->quirks |= XHCI_SW_BW_CHECKING;
    d.x->num_hw_ports = 2;
    if (xhci_bw_tables_alloc(d.x, GFP_KERNEL)) return false;
    d.f.m->on_command = hook_contexts;
    return true;
  }
  ~bw_fixture() {
    for (auto *u : devs)
      if (u && u->slot_id) xhci_free_dev(d.hcd, u);
    for (auto *u : devs) kfree(u);
  }
  // A device enabled in the given slot and addressed.
  struct usb_device *device(unsigned int n, int slot, struct usb_device *parent, int speed) {
    struct usb_device *u = n ? (struct usb_device *)kzalloc(sizeof(*u), GFP_KERNEL) : d.udev;
    if (!u) return nullptr;
    if (n) devs[n] = u;
    u->parent = parent;
    u->portnum = 1;
    u->speed = speed;
    d.f.m->slot_answer = (u32)slot;
    if (xhci_alloc_dev(d.hcd, u) != 1 || xhci_address_device(d.hcd, u)) return nullptr;
    return u;
  }
  struct xhci_port_bandwidth *usb2_port() { return &d.x->rh_bw[1]; }
};

struct ep_desc {
  u8 address, attributes;
  u16 maxp;
  u8 interval, burst, mult;
};

struct usb_endpoint_entry make_ep(const ep_desc &e) {
  struct usb_endpoint_entry ep = {};
  ep.desc.bLength = 7;
  ep.desc.bEndpointAddress = e.address;
  ep.desc.bmAttributes = e.attributes;
  ep.desc.wMaxPacketSize = e.maxp;
  ep.desc.bInterval = e.interval;
  ep.ss_ep_comp.bLength = 6;
  ep.ss_ep_comp.bMaxBurst = e.burst;
  ep.ss_ep_comp.bmAttributes = e.mult;
  return ep;
}

// Adds the endpoints and commits them.
int configure(bw_fixture &b, struct usb_device *u, struct usb_endpoint_entry *eps, unsigned int n) {
  for (unsigned int i = 0; i < n; i++)
    if (int r = xhci_add_endpoint(b.d.hcd, u, &eps[i])) return r;
  int r = xhci_check_bandwidth(b.d.hcd, u);
  if (r) xhci_reset_bandwidth(b.d.hcd, u);
  return r;
}

bool table_empty(const struct xhci_bw_table *t) {
  if (t->interval0_payload || t->ss_bw_in || t->ss_bw_out) return false;
  for (auto &iv : t->interval_bw)
    if (iv.num_packets || iv.overhead[0] || iv.overhead[1] || iv.overhead[2] || !list_empty(&iv.endpoints))
      return false;
  return true;
}

constexpr u8 INT = USB_ENDPOINT_XFER_INT, ISO = USB_ENDPOINT_XFER_ISOC;

// Endpoint sets on a device of root port 1 and the blocks its table uses
// (0: refused with the message).
void t_bw_table(struct ktest *t) {
  struct {
    const char *name;
    int speed;
    ep_desc eps[5];
    unsigned int n, blocks;
    const char *refusal;
  } cases[] = {
      // 3 x 1024 bytes every microframe: 768 blocks + 3 x 26, + 322.
      {"hs interval 0", USB_SPEED_HIGH, {{0x81, INT, 0x1000 | 1024, 1}}, 1, 1168, nullptr},
      {"hs two of them", USB_SPEED_HIGH, {{0x81, INT, 0x1000 | 1024, 1}, {0x82, INT, 0x1000 | 1024, 1}}, 2, 0,
       "Not enough bandwidth. Proposed: 1692, Max: 1607\n"},
      // The 64-byte endpoint of interval 3 is carried to the end: 26 + 16.
      {"hs carried to the end", USB_SPEED_HIGH, {{0x81, INT, 0x1000 | 1024, 1}, {0x82, INT, 64, 4}}, 2, 1210,
       nullptr},
      // Four packets every other microframe: one sent slot of 26 + 128.
      {"hs four at interval 1",
       USB_SPEED_HIGH,
       {{0x81, INT, 512, 2}, {0x82, INT, 512, 2}, {0x83, INT, 512, 2}, {0x84, INT, 512, 2}},
       4,
       476,
       nullptr},
      // Five: one sent, one carried with the interval's largest packet.
      {"hs five at interval 1",
       USB_SPEED_HIGH,
       {{0x81, INT, 512, 2}, {0x82, INT, 512, 2}, {0x83, INT, 512, 2}, {0x84, INT, 512, 2}, {0x85, INT, 512, 2}},
       5,
       630,
       nullptr},
      // The larger packet counts though it came second.
      {"hs largest first", USB_SPEED_HIGH, {{0x81, INT, 64, 2}, {0x82, INT, 512, 2}}, 2, 476, nullptr},
      {"fs interrupt", USB_SPEED_FULL, {{0x81, INT, 64, 1}}, 1, 213, nullptr},
      {"fs isochronous", USB_SPEED_FULL, {{0x01, ISO, 1023, 1}}, 1, 1172, nullptr},
      {"fs two isochronous", USB_SPEED_FULL, {{0x01, ISO, 1023, 1}, {0x02, ISO, 1023, 1}}, 2, 0,
       "Not enough bandwidth. Proposed: 2086, Max: 1285\n"},
      // Every 8 ms: 128 overhead + 8 bytes, carried.
      {"ls interrupt", USB_SPEED_LOW, {{0x81, INT, 8, 10}}, 1, 265, nullptr},
  };
  for (auto &c : cases) {
    bw_fixture b;
    KT_ASSERT_TRUE(t, b.make(c.speed));
    KT_ASSERT_TRUE(t, b.device(0, 1, b.d.root, c.speed));
    struct xhci_slot_device *vdev = b.d.x->devs[1];
    KT_ASSERT_TRUE(t, vdev->bw_table == &b.usb2_port()->bw_table);
    struct usb_endpoint_entry eps[5];
    for (unsigned int i = 0; i < c.n; i++) eps[i] = make_ep(c.eps[i]);
    capture.start();
    int r = configure(b, b.d.udev, eps, c.n);
    capture.stop();
    unsigned int used = vdev->bw_table->used_blocks;
    if (c.refusal) {
      if (r != -ENOMEM || !capture.has(c.refusal) || !capture.has("Not enough bandwidth\n"))
        KT_FAIL(t, "%s: %d, not refused as expected", c.name, r);
      // Nothing is left counted.
      KT_EXPECT_TRUE(t, table_empty(vdev->bw_table));
      KT_EXPECT_EQ(t, used, 0u);
      KT_EXPECT_TRUE(t, !vdev->endpoints[2].ring);
    } else if (r || used != c.blocks) {
      KT_FAIL(t, "%s: %d with %u blocks, expected %u", c.name, r, used, c.blocks);
    }
  }
}

// SuperSpeed: each direction's total may reach 3515, not more.
void t_bw_superspeed(struct ktest *t) {
  struct {
    u16 second_maxp;
    int ret;
    unsigned int in_total;
  } cases[] = {
      // 48 x 1008 bytes each microframe: 48 x (63 + 8) + 32 = 3440; 560
      // bytes: 35 + 8 + 32 = 75.
      {560, 0, 3515},
      {561, -ENOMEM, 3440},
  };
  for (auto &c : cases) {
    bw_fixture b;
    KT_ASSERT_TRUE(t, b.make(USB_SPEED_SUPER));
    KT_ASSERT_TRUE(t, b.device(0, 1, b.d.root, USB_SPEED_SUPER));
    struct xhci_slot_device *vdev = b.d.x->devs[1];
    KT_ASSERT_TRUE(t, vdev->bw_table == &b.d.x->rh_bw[0].bw_table);
    struct usb_endpoint_entry iso = make_ep({0x81, ISO, 1008, 1, 15, 2});
    struct usb_endpoint_entry out = make_ep({0x02, INT, 1024, 1, 0, 0});
    KT_ASSERT_EQ(t, configure(b, b.d.udev, &iso, 1), 0);
    KT_ASSERT_EQ(t, configure(b, b.d.udev, &out, 1), 0);
    KT_EXPECT_EQ(t, vdev->bw_table->ss_bw_out, 64u + 8 + 32);
    struct usb_endpoint_entry in = make_ep({0x83, INT, c.second_maxp, 1, 0, 0});
    KT_EXPECT_EQ(t, configure(b, b.d.udev, &in, 1), c.ret);
    KT_EXPECT_EQ(t, vdev->bw_table->ss_bw_in, c.in_total);
  }
}

// A full-speed device behind a high-speed hub counts on the hub's TT; the
// TT's first endpoint costs its root port 125 blocks, refused when they
// are not there, given back when the TT goes idle or the hub goes.
void t_bw_tt(struct ktest *t) {
  bw_fixture b;
  KT_ASSERT_TRUE(t, b.make(USB_SPEED_HIGH));
  struct usb_device *hub = b.device(0, 1, b.d.root, USB_SPEED_HIGH);
  KT_ASSERT_TRUE(t, hub);
  hub->maxchild = 4;
  b.tt.hub = hub;
  KT_ASSERT_EQ(t, xhci_update_hub_device(b.d.hcd, hub, &b.tt, GFP_KERNEL), 0);
  KT_ASSERT_EQ(t, xhci_update_hub_device(b.d.hcd, hub, &b.tt, GFP_KERNEL), 0);  // no second record
  struct xhci_port_bandwidth *rh = b.usb2_port();
  KT_ASSERT_TRUE(t, !list_empty(&rh->tts) && rh->tts.next->next == &rh->tts);
  // The device: the TT's table, not the port's.
  struct usb_device *fs = (struct usb_device *)kzalloc(sizeof(*fs), GFP_KERNEL);
  KT_ASSERT_TRUE(t, fs);
  b.devs[1] = fs;
  fs->parent = hub;
  fs->portnum = 2;
  fs->speed = USB_SPEED_FULL;
  fs->tt = &b.tt;
  fs->ttport = 2;
  b.d.f.m->slot_answer = 2;
  KT_ASSERT_EQ(t, xhci_alloc_dev(b.d.hcd, fs), 1);
  KT_ASSERT_EQ(t, xhci_address_device(b.d.hcd, fs), 0);
  struct xhci_slot_device *vfs = b.d.x->devs[2];
  KT_ASSERT_TRUE(t, vfs->tt_record != nullptr);
  KT_EXPECT_TRUE(t, vfs->bw_table == &vfs->tt_record->bw_table);
  // 125 more blocks than the port has: refused, nothing changed.
  struct usb_endpoint_entry ep = make_ep({0x81, INT, 64, 1});
  rh->bw_table.used_blocks = 1483;
  capture.start();
  KT_EXPECT_EQ(t, configure(b, fs, &ep, 1), -ENOMEM);
  capture.stop();
  KT_EXPECT_TRUE(t, capture.has("Not enough bandwidth on HS bus for newly activated TT.\n"));
  KT_EXPECT_EQ(t, rh->num_active_tts, 0u);
  KT_EXPECT_EQ(t, vfs->tt_record->active_eps, 0u);
  KT_EXPECT_EQ(t, rh->bw_table.used_blocks, 1483u);
  // One block fewer fits exactly.
  rh->bw_table.used_blocks = 1482;
  KT_EXPECT_EQ(t, configure(b, fs, &ep, 1), 0);
  KT_EXPECT_EQ(t, rh->num_active_tts, 1u);
  KT_EXPECT_EQ(t, rh->bw_table.used_blocks, 1607u);
  KT_EXPECT_EQ(t, vfs->bw_table->used_blocks, 213u);
  // A second endpoint on the same TT costs the port nothing more.
  rh->bw_table.used_blocks = 0;
  struct usb_endpoint_entry ep2 = make_ep({0x82, INT, 8, 1});
  KT_EXPECT_EQ(t, configure(b, fs, &ep2, 1), 0);
  KT_EXPECT_EQ(t, rh->num_active_tts, 1u);
  KT_EXPECT_EQ(t, rh->bw_table.used_blocks, 0u);
  // A high-speed device on the port pays for the active TT.
  struct usb_device *hs = b.device(2, 3, hub, USB_SPEED_HIGH);
  KT_ASSERT_TRUE(t, hs);
  struct usb_endpoint_entry big = make_ep({0x81, INT, 0x1000 | 1024, 1});
  KT_EXPECT_EQ(t, configure(b, hs, &big, 1), 0);
  KT_EXPECT_EQ(t, rh->bw_table.used_blocks, 1168u + 125);
  // Both endpoints dropped: the TT idle, its 125 blocks back.
  KT_EXPECT_EQ(t, xhci_drop_endpoint(b.d.hcd, fs, &ep), 0);
  KT_EXPECT_EQ(t, xhci_drop_endpoint(b.d.hcd, fs, &ep2), 0);
  KT_EXPECT_EQ(t, xhci_check_bandwidth(b.d.hcd, fs), 0);
  KT_EXPECT_EQ(t, rh->num_active_tts, 0u);
  KT_EXPECT_EQ(t, rh->bw_table.used_blocks, 1168u);
  KT_EXPECT_TRUE(t, table_empty(vfs->bw_table));
  // Active again, then the hub freed first: its TT record goes, the
  // device behind it is taken off, the port gets its blocks back.
  KT_EXPECT_EQ(t, configure(b, fs, &ep, 1), 0);
  KT_EXPECT_EQ(t, rh->num_active_tts, 1u);
  xhci_free_dev(b.d.hcd, hub);
  KT_EXPECT_TRUE(t, list_empty(&rh->tts));
  KT_EXPECT_EQ(t, rh->num_active_tts, 0u);
  KT_EXPECT_TRUE(t, vfs->tt_record == nullptr && vfs->bw_table == nullptr);
  KT_EXPECT_TRUE(t, list_empty(&vfs->endpoints[2].bw_endpoint_list));
}

// A multi-TT hub: one record per port, the device's by its port; a hub
// without ports has none, and its devices are not counted.
void t_bw_multi_tt(struct ktest *t) {
  struct {
    int ports, ttport;
    bool found;
  } cases[] = {{4, 3, true}, {4, 4, true}, {0, 1, false}};
  for (auto &c : cases) {
    bw_fixture b;
    KT_ASSERT_TRUE(t, b.make(USB_SPEED_HIGH));
    struct usb_device *hub = b.device(0, 1, b.d.root, USB_SPEED_HIGH);
    KT_ASSERT_TRUE(t, hub);
    hub->maxchild = c.ports;
    b.tt.hub = hub;
    b.tt.multi = 1;
    KT_ASSERT_EQ(t, xhci_update_hub_device(b.d.hcd, hub, &b.tt, GFP_KERNEL), 0);
    unsigned int records = 0;
    struct xhci_tt_record *rec;
    list_for_each_entry(rec, &b.usb2_port()->tts, tt_list) records++;
    KT_EXPECT_EQ(t, records, (unsigned int)c.ports);
    struct usb_device *fs = (struct usb_device *)kzalloc(sizeof(*fs), GFP_KERNEL);
    KT_ASSERT_TRUE(t, fs);
    b.devs[1] = fs;
    fs->parent = hub;
    fs->speed = USB_SPEED_FULL;
    fs->tt = &b.tt;
    fs->ttport = c.ttport;
    b.d.f.m->slot_answer = 2;
    KT_ASSERT_EQ(t, xhci_alloc_dev(b.d.hcd, fs), 1);
    capture.start();
    KT_ASSERT_EQ(t, xhci_address_device(b.d.hcd, fs), 0);
    capture.stop();
    struct xhci_slot_device *vfs = b.d.x->devs[2];
    KT_EXPECT_EQ(t, vfs->tt_record != nullptr, c.found);
    if (c.found) KT_EXPECT_EQ(t, vfs->tt_record->ttport, c.ttport);
    KT_EXPECT_EQ(t, capture.has("WARN: Didn't find a matching TT\n"), !c.found);
    struct usb_endpoint_entry ep = make_ep({0x81, INT, 64, 1});
    KT_EXPECT_EQ(t, configure(b, fs, &ep, 1), 0);
    KT_EXPECT_EQ(t, b.usb2_port()->num_active_tts, c.found ? 1u : 0u);
  }
}

// A Configure Endpoint the controller refuses leaves the table as it was;
// so does a device reset's release.
void t_bw_release(struct ktest *t) {
  bw_fixture b;
  KT_ASSERT_TRUE(t, b.make(USB_SPEED_HIGH));
  KT_ASSERT_TRUE(t, b.device(0, 1, b.d.root, USB_SPEED_HIGH));
  struct xhci_slot_device *vdev = b.d.x->devs[1];
  struct usb_endpoint_entry ep = make_ep({0x81, INT, 0x1000 | 1024, 1});
  b.d.f.m->code_for[TRB_CONFIG_EP] = 8;
  KT_EXPECT_EQ(t, configure(b, b.d.udev, &ep, 1), -ENOSPC);
  KT_EXPECT_TRUE(t, table_empty(vdev->bw_table));
  b.d.f.m->code_for[TRB_CONFIG_EP] = 0;
  // Counted once, not twice.
  KT_EXPECT_EQ(t, configure(b, b.d.udev, &ep, 1), 0);
  KT_EXPECT_EQ(t, vdev->bw_table->interval0_payload, 3072u);
  KT_EXPECT_EQ(t, vdev->bw_table->used_blocks, 1168u);
  // A refused drop keeps the endpoint counted.
  KT_EXPECT_EQ(t, xhci_drop_endpoint(b.d.hcd, b.d.udev, &ep), 0);
  b.d.f.m->code_for[TRB_CONFIG_EP] = 7;
  KT_EXPECT_EQ(t, xhci_check_bandwidth(b.d.hcd, b.d.udev), -ENOMEM);
  xhci_reset_bandwidth(b.d.hcd, b.d.udev);
  b.d.f.m->code_for[TRB_CONFIG_EP] = 0;
  KT_EXPECT_EQ(t, vdev->bw_table->interval0_payload, 3072u);
  KT_EXPECT_EQ(t, vdev->bw_table->interval_bw[0].num_packets, 3u);
  // A device reset takes every endpoint off.
  ctx_slot(b.d.x, vdev->device_ctx)->dev_state = 3u << 27;
  KT_EXPECT_EQ(t, xhci_reset_device(b.d.hcd, b.d.udev), 0);
  KT_EXPECT_TRUE(t, table_empty(vdev->bw_table));
  KT_EXPECT_EQ(t, vdev->endpoints[2].bw_info.max_packet_size, 0u);
}

struct ktest_case cases[] = {
    KTEST_CASE(t_bw_table),
    KTEST_CASE(t_bw_superspeed),
    KTEST_CASE(t_bw_tt),
    KTEST_CASE(t_bw_multi_tt),
    KTEST_CASE(t_bw_release),
};

}  // namespace

KTEST_SUITE(xhci_bw, cases);
