// The xHCI root hubs and the interrupt entry on a register window shared
// by a primary (USB 2, four ports) and a shared (USB 3, two ports)
// instance: hub and BOS descriptors, port status translation, port
// features and the neutral PORTSC writes, the change bitmap with the
// start-up grace, a vanished controller; USBSTS handling of the interrupt
// entry and shutdown's halt and reset.
#include "../xhci.h"

#include "nolvo/bitops.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/interrupt.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/usb.h"
#include "nolvo/usb_hcd.h"

namespace {

ktest_capture_buffer<4096> capture;

constexpr unsigned int OP = 0x40, RT = 0x800;
constexpr u16 GetHubDescriptor = 0xa006, GetDescriptor = 0x8006, GetPortStatus = 0xa300,
              SetPortFeature = 0x2303, ClearPortFeature = 0x2301;

struct pair_fixture {
  u32 *regs = nullptr;  // capability, operational (0x40) and runtime (0x800) registers
  struct usb_host_driver_ops drv = {};
  struct usb_hcd *primary = nullptr, *shared = nullptr;
  struct xhci_controller *x = nullptr;
  struct xhci_root_port ports[6] = {};
  struct xhci_root_port *p2[4] = {}, *p3[2] = {};
  struct xhci_port_protocol protos[2] = {};
  struct device *dev = nullptr;

  bool make() {
    regs = (u32 *)kzalloc(0x1000, GFP_KERNEL);
    dev = root_device_register("ktest_xhci_hub");
    if (!regs || IS_ERR(dev)) {
      if (IS_ERR(dev)) dev = nullptr;
      return false;
    }
    struct xhci_driver_overrides over = {};
    xhci_init_driver(&drv, &over);
    primary = usb_create_hcd(&drv, dev, "ktest_xhci_hub");
    if (!primary) return false;
    shared = usb_create_shared_hcd(&drv, dev, "ktest_xhci_hub", primary);
    if (!shared) return false;
    primary->speed = HCD_USB2;
    shared->speed = HCD_USB3;
    x = hcd_to_xhci(primary);
    x->dev = dev;
    spin_lock_init(&x->lock);
    x->cap_regs = (u8 *)regs;
    x->op_regs = (u8 *)regs + OP;
    x->run_regs = (u8 *)regs + RT;
    x->ir_set = x->run_regs + XHCI_RT_IR0;
    x->usb2_hcd = primary;
    x->usb3_hcd = shared;
    x->usb2_rhub.hcd = primary;
    x->usb3_rhub.hcd = shared;
    // Hardware ports 0-1 are USB 3, 2-5 USB 2.
    for (unsigned int i = 0; i < 6; i++) {
      ports[i].portsc = (volatile u32 *)((u8 *)regs + OP + XHCI_OP_PORTSC_BASE + 16 * i);
      ports[i].hw_index = i;
      init_completion(&ports[i].u3_exit_done);
      init_completion(&ports[i].rexit_done);
      bool usb3 = i < 2;
      ports[i].rhub = usb3 ? &x->usb3_rhub : &x->usb2_rhub;
      ports[i].hcd_portnum = (u8)(usb3 ? i : i - 2);
      ports[i].proto = &protos[usb3 ? 1 : 0];
      if (usb3)
        p3[i] = &ports[i];
      else
        p2[i - 2] = &ports[i];
    }
    protos[0].major = 2;
    protos[1].major = 3;
    x->usb2_rhub.ports = p2;
    x->usb2_rhub.num_ports = 4;
    x->usb3_rhub.ports = p3;
    x->usb3_rhub.num_ports = 2;
    x->port_caps = protos;
    x->num_port_caps = 2;
    return true;
  }
  ~pair_fixture() {
    if (primary) del_timer(&primary->rh_timer);
    if (shared) del_timer(&shared->rh_timer);
    if (shared) usb_put_hcd(shared);
    if (primary) usb_put_hcd(primary);
    if (dev) root_device_unregister(dev);
    kfree(regs);
  }
  u32 &portsc(unsigned int hw) { return regs[(OP + XHCI_OP_PORTSC_BASE + 16 * hw) / 4]; }
  u32 &op(unsigned int off) { return regs[(OP + off) / 4]; }
  int control(struct usb_hcd *h, u16 req, u16 value, u16 index, u8 *buf, u16 len) {
    return xhci_hub_control(h, req, value, index, (char *)buf, len);
  }
  u32 status(struct usb_hcd *h, unsigned int port1, int *ret = nullptr) {
    u8 b[8] = {};
    int r = control(h, GetPortStatus, 0, (u16)port1, b, 4);
    if (ret) *ret = r;
    return (u32)b[0] | (u32)b[1] << 8 | (u32)b[2] << 16 | (u32)b[3] << 24;
  }
};

void t_hub_descriptors(struct ktest *t) {
  pair_fixture f;
  KT_ASSERT_TRUE(t, f.make());
  u8 b[16];
  // Ports 2 and 4 of the USB 2 hub carry non-removable devices.
  f.portsc(3) = PORT_DEV_REMOVE;
  f.portsc(5) = PORT_DEV_REMOVE;
  memset(b, 0xaa, sizeof(b));
  KT_EXPECT_EQ(t, f.control(f.primary, GetHubDescriptor, 0x2900, 0, b, 15), 9);
  const u8 usb2[9] = {9, 0x29, 4, 0x0a, 0, 10, 0, 0x14, 0xff};
  KT_EXPECT_MEMEQ(t, b, usb2, 9);
  f.x->hcc_params1 = 1u << 3;  // port power control
  KT_EXPECT_EQ(t, f.control(f.primary, GetHubDescriptor, 0x2900, 0, b, 15), 9);
  KT_EXPECT_EQ(t, b[3], 0x09);
  f.portsc(1) = PORT_DEV_REMOVE;
  KT_EXPECT_EQ(t, f.control(f.shared, GetHubDescriptor, 0x2a00, 0, b, 12), 12);
  const u8 usb3[12] = {12, 0x2a, 2, 0x09, 0, 50, 0, 0, 0, 0, 0x04, 0};
  KT_EXPECT_MEMEQ(t, b, usb3, 12);
  KT_EXPECT_EQ(t, f.control(f.shared, GetHubDescriptor, 0x2900, 0, b, 12), -EPIPE);
  KT_EXPECT_EQ(t, f.control(f.shared, GetHubDescriptor, 0x2a00, 0, b, 11), -EPIPE);
  // The BOS descriptor belongs to the USB 3 hub only.
  KT_EXPECT_EQ(t, f.control(f.primary, GetDescriptor, 0x0f00, 0, b, 15), -EPIPE);
}

void t_bos(struct ktest *t) {
  pair_fixture f;
  KT_ASSERT_TRUE(t, f.make());
  u8 b[64];
  // USB 3.0 only: the header and the SuperSpeed capability.
  memset(b, 0, sizeof(b));
  KT_EXPECT_EQ(t, f.control(f.shared, GetDescriptor, 0x0f00, 0, b, 64), 15);
  const u8 ss[15] = {5, 0x0f, 15, 0, 1, 0x0a, 0x10, 3, 0, 8, 0, 3, 0, 0, 0};
  KT_EXPECT_MEMEQ(t, b, ss, 15);
  // Latency tolerance and the exit latencies of quirk bit 11.
  f.x->hcc_params1 = 1u << 6;
  f.x->quirks = XHCI_LPM_SUPPORT_QUIRK;
  f.x->hcs_params3 = 0x01230004u;
  KT_EXPECT_EQ(t, f.control(f.shared, GetDescriptor, 0x0f00, 0, b, 64), 15);
  KT_EXPECT_EQ(t, b[8], 2);
  KT_EXPECT_EQ(t, b[12], 4);
  KT_EXPECT_EQ(t, b[13] | b[14] << 8, 0x0123);
  f.x->hcc_params1 = 0;
  f.x->quirks = 0;
  // SuperSpeedPlus without PSI dwords: the 43-byte template.
  f.protos[1].minor = 0x10;
  KT_EXPECT_EQ(t, f.control(f.shared, GetDescriptor, 0x0f00, 0, b, 64), 43);
  KT_EXPECT_EQ(t, b[2], 43);
  KT_EXPECT_EQ(t, b[4], 2);
  KT_EXPECT_EQ(t, b[15], 0x1c);
  KT_EXPECT_EQ(t, b[27] | b[28] << 8 | b[29] << 16 | b[30] << 24, 0x00050034);
  KT_EXPECT_EQ(t, b[39] | b[40] << 8 | b[41] << 16 | b[42] << 24, 0x000a40b5);
  // A short request gets what it asked for.
  KT_EXPECT_EQ(t, f.control(f.shared, GetDescriptor, 0x0f00, 0, b, 5), 5);
  KT_EXPECT_EQ(t, b[2], 43);
  // One symmetric 10 Gb/s PSI: two attributes, receive and transmit.
  u32 psi = 1 | (3u << 4) | (10u << 16) | (1u << 14);
  f.protos[1].psi = &psi;
  f.protos[1].psi_count = 1;
  f.protos[1].psi_uid_count = 1;
  memset(b, 0, sizeof(b));
  KT_EXPECT_EQ(t, f.control(f.shared, GetDescriptor, 0x0f00, 0, b, 64), 35);
  KT_EXPECT_EQ(t, b[2], 35);
  KT_EXPECT_EQ(t, b[15], 20);
  KT_EXPECT_EQ(t, b[19], 1);  // two attributes, one id
  u32 rx = b[27] | b[28] << 8 | b[29] << 16 | (u32)b[30] << 24;
  u32 tx = b[31] | b[32] << 8 | b[33] << 16 | (u32)b[34] << 24;
  KT_EXPECT_EQ(t, rx, 0x000a4031u);
  KT_EXPECT_EQ(t, tx, 0x000a40b1u);
  // Room for the header only: no attributes written, the length asked.
  memset(b, 0, sizeof(b));
  KT_EXPECT_EQ(t, f.control(f.shared, GetDescriptor, 0x0f00, 0, b, 30), 30);
  KT_EXPECT_EQ(t, b[27], 0);
}

void t_port_status(struct ktest *t) {
  pair_fixture f;
  KT_ASSERT_TRUE(t, f.make());
  const u32 on = PORT_CONNECT | PORT_PE | PORT_POWER;
  struct {
    const char *name;
    bool usb3;
    u32 portsc;
    u32 status;
  } cases[] = {
      {"high speed in U0", false, on | (XDEV_HS << 10), 0x0503},
      {"low speed with a connect change", false, on | (XDEV_LS << 10) | PORT_CSC, 0x10303},
      {"suspended", false, on | XDEV_U3, 0x0107},
      {"in L1", false, on | XDEV_U2, 0x0123},
      {"reset ending", false, on | PORT_RESET | PORT_RC | PORT_PEC | PORT_OCC | PORT_OC, 0x1a011b},
      {"USB 2 ignores link changes", false, on | PORT_PLC | PORT_WRC | PORT_CEC, 0x0103},
      {"USB 3 in U0", true, on | (XDEV_SS_SPEED << 10), 0x0203},
      {"USB 3 link change", true, on | XDEV_U2 | PORT_PLC, 0x400243},
      {"USB 3 warm reset and config error", true, on | PORT_WRC | PORT_CEC, 0xa00203},
      {"cold attach in U0", true, PORT_POWER | PORT_CAS, 0x0341},
      {"cold attach when inactive", true, PORT_POWER | PORT_CAS | XDEV_INACTIVE, 0x02c1},
      {"resume shown as U3, its change hidden", true, on | XDEV_RESUME | PORT_PLC, 0x0263},
  };
  for (auto &c : cases) {
    unsigned int hw = c.usb3 ? 0 : 2;
    f.portsc(hw) = c.portsc;
    int r;
    u32 s = f.status(c.usb3 ? f.shared : f.primary, 1, &r);
    if (r != 0 || s != c.status) KT_FAIL(t, "%s: %d 0x%x, expected 0x%x", c.name, r, s, c.status);
  }
  u8 b[8];
  // The extended status is for USB 3.1 and later hubs.
  capture.start();
  KT_EXPECT_EQ(t, f.control(f.shared, GetPortStatus, 2, 1, b, 8), -EINVAL);
  capture.stop();
  KT_EXPECT_TRUE(t, capture.has("get ext port status invalid parameter\n"));
  f.shared->speed = HCD_USB31;
  f.portsc(0) = on | (5u << 10);
  f.regs[(OP + XHCI_OP_PORTSC_BASE + 8) / 4] = 0x00420000u;
  KT_EXPECT_EQ(t, f.control(f.shared, GetPortStatus, 2, 1, b, 8), 0);
  KT_EXPECT_EQ(t, b[4], 0x55);
  KT_EXPECT_EQ(t, b[5], 0x42);
  // Port numbers outside the hub stall.
  KT_EXPECT_EQ(t, f.control(f.primary, GetPortStatus, 0, 0, b, 4), -EPIPE);
  KT_EXPECT_EQ(t, f.control(f.primary, GetPortStatus, 0, 5, b, 4), -EPIPE);
  KT_EXPECT_EQ(t, f.control(f.shared, GetPortStatus, 0, 3, b, 4), -EPIPE);
  // A vanished controller: -19 and declared dead.
  f.portsc(2) = 0xffffffffu;
  capture.start();
  KT_EXPECT_EQ(t, f.control(f.primary, GetPortStatus, 0, 1, b, 4), -ENODEV);
  capture.stop();
  KT_EXPECT_EQ(t, f.x->run_state & XHCI_STATE_DYING, XHCI_STATE_DYING);
}

// Port features and what they write to PORTSC (change bits never cleared
// by accident, the enable bit never written back).
void t_port_features(struct ktest *t) {
  pair_fixture f;
  KT_ASSERT_TRUE(t, f.make());
  const u32 on = PORT_CONNECT | PORT_PE | PORT_POWER | (XDEV_HS << 10);
  const u32 changes = PORT_CSC | PORT_PEC | PORT_RC | PORT_PLC;
  const u32 neutral = PORT_CONNECT | PORT_POWER | (XDEV_HS << 10);
  struct {
    const char *name;
    bool usb3;
    u16 req, feature, index;
    u32 before;
    int ret;
    u32 after;
  } cases[] = {
      {"reset", false, SetPortFeature, 4, 1, on | changes, 0, neutral | PORT_RESET},
      {"warm reset", true, SetPortFeature, 28, 1, on | changes, 0, neutral | PORT_WR},
      {"power off", false, ClearPortFeature, 8, 1, on | changes, 0, neutral & ~PORT_POWER},
      {"power on", false, SetPortFeature, 8, 1, PORT_CONNECT, 0, PORT_CONNECT | PORT_POWER},
      {"clear connect change", false, ClearPortFeature, 16, 1, on | changes, 0, neutral | PORT_CSC},
      {"clear reset change", false, ClearPortFeature, 20, 1, on | changes, 0, neutral | PORT_RC},
      {"clear link change", true, ClearPortFeature, 25, 1, on | changes, 0, neutral | PORT_PLC},
      {"clear warm reset change", true, ClearPortFeature, 29, 1, on | PORT_WRC, 0, neutral | PORT_WRC},
      {"disable a USB 2 port", false, ClearPortFeature, 1, 1, on, 0, neutral | PORT_PE},
      {"USB 3 ports are not disabled", true, ClearPortFeature, 1, 1, on, 0, on},
      {"link state U2 does nothing", true, SetPortFeature, 5, 1 | (2 << 8), on | changes, 0, on | changes},
      {"link state disabled", true, SetPortFeature, 5, 1 | (4 << 8), on, 0, neutral | 0xfe0000u | PORT_PE},
      {"link state RxDetect", true, SetPortFeature, 5, 1 | (5 << 8), on | XDEV_U3, 0,
       neutral | XDEV_RXDETECT | PORT_LINK_STROBE},
      {"link state beyond U3", true, SetPortFeature, 5, 1 | (7 << 8), on, -EPIPE, on},
      {"link state of a disabled port", true, SetPortFeature, 5, 1 | (1 << 8), on & ~PORT_PE, -ENODEV,
       on & ~PORT_PE},
      {"compliance without the capability", true, SetPortFeature, 5, 1 | (10 << 8), 0, 0, 0},
      {"wake mask", true, SetPortFeature, 27, 1 | (5 << 8), on | PORT_WKDISC_E | changes, 0,
       neutral | PORT_WKCONN_E | PORT_WKOC_E},
      {"U1 timeout on USB 2", false, SetPortFeature, 23, 1 | (9 << 8), on, -EPIPE, on},
      {"test mode 6", false, SetPortFeature, 21, 1 | (6 << 8), on, -EPIPE, on},
      {"test mode on USB 3", true, SetPortFeature, 21, 1 | (1 << 8), on, -EPIPE, on},
      {"an unknown feature", false, SetPortFeature, 30, 1, on, -EPIPE, on},
      {"resume a port in reset", false, ClearPortFeature, 2, 1, on | PORT_RESET, -EPIPE, on | PORT_RESET},
  };
  for (auto &c : cases) {
    unsigned int hw = c.usb3 ? 0 : 2;
    f.portsc(hw) = c.before;
    int r = f.control(c.usb3 ? f.shared : f.primary, c.req, c.feature, c.index, nullptr, 0);
    u32 after = f.portsc(hw);
    if (r != c.ret || after != c.after)
      KT_FAIL(t, "%s: %d 0x%08x, expected %d 0x%08x", c.name, r, after, c.ret, c.after);
  }
  // U1 and U2 time-outs go to PORTPMSC of a USB 3 port.
  u32 &pmsc = f.regs[(OP + XHCI_OP_PORTSC_BASE + 4) / 4];
  pmsc = 0xabcd0000u;
  KT_EXPECT_EQ(t, f.control(f.shared, SetPortFeature, 23, 1 | (0x7f << 8), nullptr, 0), 0);
  KT_EXPECT_EQ(t, f.control(f.shared, SetPortFeature, 24, 1 | (0x20 << 8), nullptr, 0), 0);
  KT_EXPECT_EQ(t, pmsc, 0xabcd207fu);
  // Leaving a test mode never entered.
  capture.start();
  KT_EXPECT_EQ(t, f.control(f.primary, ClearPortFeature, 21, 1, nullptr, 0), 0);
  capture.stop();
  KT_EXPECT_TRUE(t, capture.has("Not in test mode, do nothing.\n"));
  // A connected port may not go to compliance mode.
  f.x->hcc_params2 = 1u << 3;
  f.portsc(0) = on;
  KT_EXPECT_EQ(t, f.control(f.shared, SetPortFeature, 5, 1 | (10 << 8), nullptr, 0), -EPIPE);
  f.portsc(0) = PORT_POWER;
  KT_EXPECT_EQ(t, f.control(f.shared, SetPortFeature, 5, 1 | (10 << 8), nullptr, 0), 0);
  KT_EXPECT_EQ(t, f.portsc(0), PORT_POWER | XDEV_COMP_MODE | PORT_LINK_STROBE);
  // Change-suspend: reported until cleared.
  f.x->usb2_rhub.bus_state.port_c_suspend = 1;
  f.portsc(2) = on;
  KT_EXPECT_EQ(t, f.status(f.primary, 1) & (1u << 18), 1u << 18);
  KT_EXPECT_EQ(t, f.control(f.primary, ClearPortFeature, 18, 1, nullptr, 0), 0);
  KT_EXPECT_EQ(t, f.x->usb2_rhub.bus_state.port_c_suspend, 0u);
  KT_EXPECT_EQ(t, f.status(f.primary, 1) & (1u << 18), 0u);
}

// The USB 2 resume: a Resume link starts a 40 ms deadline and reports as
// is; while it runs the port reads suspended.
void t_usb2_resume(struct ktest *t) {
  pair_fixture f;
  KT_ASSERT_TRUE(t, f.make());
  const u32 on = PORT_CONNECT | PORT_PE | PORT_POWER | (XDEV_HS << 10);
  f.portsc(3) = on | XDEV_RESUME;
  struct xhci_hub_state *bs = &f.x->usb2_rhub.bus_state;
  unsigned long before = jiffies;
  KT_EXPECT_EQ(t, f.status(f.primary, 2), 0x0403u);
  KT_EXPECT_EQ(t, bs->resuming_ports, 2u);
  KT_EXPECT_GE(t, bs->resume_done[1], before + 4);
  bs->resume_done[1] = jiffies + 100;
  KT_EXPECT_EQ(t, f.status(f.primary, 2), 0x0507u);
  // Not enabled: the status is invalid and the request stalls.
  f.portsc(3) = (on & ~PORT_PE) | XDEV_RESUME;
  int r;
  f.status(f.primary, 2, &r);
  KT_EXPECT_EQ(t, r, -EPIPE);
  // The link back in U0 ends the resume.
  f.portsc(3) = on;
  KT_EXPECT_EQ(t, f.status(f.primary, 2), 0x0503u);
  KT_EXPECT_EQ(t, bs->resuming_ports, 0u);
  KT_EXPECT_EQ(t, bs->resume_done[1], 0ul);
}

void t_status_data(struct ktest *t) {
  pair_fixture f;
  KT_ASSERT_TRUE(t, f.make());
  char b[4];
  set_bit(HCD_FLAG_POLL_RH, &f.primary->flags);
  // The start-up grace reports a change with no port change.
  f.x->grace_deadline = jiffies + 50;
  KT_EXPECT_EQ(t, xhci_hub_status_data(f.primary, b), 1);
  KT_EXPECT_EQ(t, b[0], 0);
  // Once it has passed it is forgotten; nothing changed stops the polling.
  f.x->grace_deadline = jiffies - 1;
  KT_EXPECT_EQ(t, xhci_hub_status_data(f.primary, b), 0);
  KT_EXPECT_EQ(t, f.x->grace_deadline, 0ul);
  KT_EXPECT_FALSE(t, test_bit(HCD_FLAG_POLL_RH, &f.primary->flags));
  // A reset change alone: no bit, the polling stays on.
  set_bit(HCD_FLAG_POLL_RH, &f.primary->flags);
  f.portsc(3) = PORT_RC;
  KT_EXPECT_EQ(t, xhci_hub_status_data(f.primary, b), 0);
  KT_EXPECT_TRUE(t, test_bit(HCD_FLAG_POLL_RH, &f.primary->flags));
  // Connect change on port 2, link change on port 4, a passed deadline on port 3.
  f.portsc(3) = PORT_CSC;
  f.portsc(5) = PORT_PLC;
  f.x->usb2_rhub.bus_state.resume_done[2] = jiffies - 1;
  KT_EXPECT_EQ(t, xhci_hub_status_data(f.primary, b), 1);
  KT_EXPECT_EQ(t, (u8)b[0], (1u << 2) | (1u << 3) | (1u << 4));
  // The USB 3 hub sees its own ports only.
  f.portsc(1) = PORT_WRC;
  KT_EXPECT_EQ(t, xhci_hub_status_data(f.shared, b), 1);
  KT_EXPECT_EQ(t, (u8)b[0], 1u << 2);
  f.portsc(0) = 0xffffffffu;
  capture.start();
  KT_EXPECT_EQ(t, xhci_hub_status_data(f.shared, b), -ENODEV);
  capture.stop();
  KT_EXPECT_EQ(t, f.x->run_state & XHCI_STATE_DYING, XHCI_STATE_DYING);
}

// The interrupt entry by USBSTS, and shutdown.
void t_interrupt_entry(struct ktest *t) {
  pair_fixture f;
  KT_ASSERT_TRUE(t, f.make());
  u32 &sts = f.op(XHCI_OP_USBSTS);
  u32 &iman = f.regs[(RT + XHCI_RT_IR0 + XHCI_IR_IMAN) / 4];
  u32 &erdp = f.regs[(RT + XHCI_RT_IR0 + XHCI_IR_ERDP) / 4];
  sts = 0;
  KT_EXPECT_EQ(t, xhci_irq(f.primary), IRQ_UNCLAIMED);
  // Halted: the event is acknowledged and the dequeue pointer written
  // back with the busy bit, without running the event loop.
  f.x->run_state = XHCI_STATE_HALTED;
  sts = STS_EINT | STS_HALT;
  iman = IMAN_IE;
  erdp = 0x1000;
  KT_EXPECT_EQ(t, xhci_irq(f.primary), IRQ_CLAIMED);
  KT_EXPECT_EQ(t, sts, STS_EINT);  // the write-1-to-clear bit written alone
  KT_EXPECT_EQ(t, iman, IMAN_IE | IMAN_IP);
  KT_EXPECT_EQ(t, erdp, 0x1000u | (u32)ERST_EHB);
  // With MSI-X the pending bit is left alone.
  f.primary->msix_enabled = 1;
  iman = IMAN_IE;
  sts = STS_EINT;
  KT_EXPECT_EQ(t, xhci_irq(f.primary), IRQ_CLAIMED);
  KT_EXPECT_EQ(t, iman, IMAN_IE);
  f.primary->msix_enabled = 0;
  // A host system error halts the controller.
  f.x->run_state = 0;
  sts = STS_EINT | STS_FATAL | STS_HALT;
  f.op(XHCI_OP_USBCMD) = CMD_RUN | CMD_EIE;
  capture.start();
  KT_EXPECT_EQ(t, xhci_irq(f.shared), IRQ_CLAIMED);
  capture.stop();
  KT_EXPECT_TRUE(t, capture.has("WARNING: Host System Error\n"));
  KT_EXPECT_EQ(t, f.op(XHCI_OP_USBCMD) & CMD_EIE, 0u);
  KT_EXPECT_EQ(t, f.x->run_state, XHCI_STATE_HALTED);
  // Gone: declared dead, still handled.
  sts = 0xffffffffu;
  capture.start();
  KT_EXPECT_EQ(t, xhci_irq(f.primary), IRQ_CLAIMED);
  capture.stop();
  KT_EXPECT_TRUE(t, capture.has("xHCI host controller not responding, assume dead\n"));
  KT_EXPECT_EQ(t, f.x->run_state & XHCI_STATE_DYING, XHCI_STATE_DYING);

  // Shutdown quiesces and halts (the run bit stays as USBSTS reads halted
  // already); quirk bits 44 and 18 also reset (the reset bit never clears
  // here, so the reset runs out).
  struct {
    u64 quirks;
    u32 usbcmd;
  } cases[] = {{0, CMD_RUN}, {XHCI_RESET_TO_DEFAULT, CMD_RUN | CMD_RESET}, {XHCI_SPURIOUS_WAKEUP, CMD_RUN | CMD_RESET}};
  for (auto &c : cases) {
    f.x->quirks = c.quirks;
    f.op(XHCI_OP_USBCMD) = CMD_RUN | CMD_EIE;
    sts = STS_HALT;
    set_bit(HCD_FLAG_POLL_RH, &f.primary->flags);
    xhci_shutdown(f.primary);
    KT_EXPECT_EQ(t, f.op(XHCI_OP_USBCMD), c.usbcmd);
    KT_EXPECT_FALSE(t, test_bit(HCD_FLAG_POLL_RH, &f.primary->flags));
  }
}

struct ktest_case cases[] = {
    KTEST_CASE(t_hub_descriptors), KTEST_CASE(t_bos),         KTEST_CASE(t_port_status),
    KTEST_CASE(t_port_features),   KTEST_CASE(t_usb2_resume), KTEST_CASE(t_status_data),
    KTEST_CASE(t_interrupt_entry),
};

}  // namespace

KTEST_SUITE(xhci_hub, cases);
