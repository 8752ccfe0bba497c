// Controller set-up and run against a register window: waiting for a
// register, halting, starting and resetting, and a controller that is gone.
#include "../xhci.h"

#include "nolvo/device.h"
#include "nolvo/dma-mapping.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/slab.h"
#include "nolvo/timer.h"
#include "nolvo/string.h"
#include "nolvo/usb.h"
#include "nolvo/usb_hcd.h"

namespace {

struct run_model {
  u32 regs[64];  // the operational registers
  struct xhci_controller xhci;
  u32 &cmd() { return regs[XHCI_OP_USBCMD / 4]; }
  u32 &sts() { return regs[XHCI_OP_USBSTS / 4]; }
  void init(u32 usbcmd, u32 usbsts) {
    memset(this, 0, sizeof(*this));
    xhci.op_regs = (u8 *)regs;
    cmd() = usbcmd;
    sts() = usbsts;
  }
};

run_model model;
ktest_capture_buffer<2048> capture;

void t_wait_register(struct ktest *t) {
  struct {
    const char *name;
    u32 value, mask, expected;
    u64 timeout_us;
    int result;
  } cases[] = {
      {"already matching", 0x1, 0x1, 0x1, 1000, 0},
      {"matching with no timeout", 0x10, 0x11, 0x10, 0, 0},
      {"never matching", 0x0, 0x1, 0x1, 2000, -110},
      {"all ones is gone", 0xffffffffu, 0x1, 0x0, 2000, -19},
      {"all ones without a timeout", 0xffffffffu, 0x2, 0x0, 0, -19},
      {"all ones matching the mask", 0xffffffffu, 0x1, 0x1, 2000, 0},
  };
  for (auto &c : cases) {
    volatile u32 reg = c.value;
    int r = xhci_wait_register(&reg, c.mask, c.expected, c.timeout_us);
    if (r != c.result) KT_FAIL(t, "%s: %d, expected %d", c.name, r, c.result);
  }
}

void t_halt(struct ktest *t) {
  const u32 enables = CMD_RUN | CMD_EIE | CMD_HSEIE | CMD_EWE;
  // Already halted: the run bit is left as it is, the enables go.
  model.init(enables | CMD_RESET, STS_HALT);
  KT_EXPECT_EQ(t, xhci_controller_halt(&model.xhci), 0);
  KT_EXPECT_EQ(t, model.cmd(), CMD_RUN | CMD_RESET);
  KT_EXPECT_EQ(t, model.xhci.run_state, XHCI_STATE_HALTED);
  KT_EXPECT_EQ(t, model.xhci.cmd_ring_state, CMD_RING_STATE_STOPPED);
  // Running and never halting: run is cleared, the wait runs out, the
  // state is not marked halted.
  model.init(enables, 0);
  model.xhci.cmd_ring_state = CMD_RING_STATE_RUNNING;
  KT_EXPECT_EQ(t, xhci_controller_halt(&model.xhci), -110);
  KT_EXPECT_EQ(t, model.cmd(), 0u);
  KT_EXPECT_EQ(t, model.xhci.run_state, 0u);
  KT_EXPECT_EQ(t, model.xhci.cmd_ring_state, CMD_RING_STATE_RUNNING);
}

void t_start(struct ktest *t) {
  // The controller leaves halted: run set, halted state cleared, the
  // start-up grace ends 50 ticks on.
  model.init(CMD_EIE, 0);
  model.xhci.run_state = XHCI_STATE_HALTED;
  unsigned long before = jiffies;
  KT_EXPECT_EQ(t, xhci_controller_start(&model.xhci), 0);
  KT_EXPECT_EQ(t, model.cmd(), CMD_EIE | CMD_RUN);
  KT_EXPECT_EQ(t, model.xhci.run_state, 0u);
  KT_EXPECT_GE(t, model.xhci.grace_deadline, before + XHCI_START_GRACE_TICKS);
  KT_EXPECT_LE(t, model.xhci.grace_deadline, jiffies + XHCI_START_GRACE_TICKS);
  // It stays halted: -110 and still marked halted.
  model.init(0, STS_HALT);
  model.xhci.run_state = XHCI_STATE_HALTED;
  KT_EXPECT_EQ(t, xhci_controller_start(&model.xhci), -110);
  KT_EXPECT_EQ(t, model.xhci.run_state, XHCI_STATE_HALTED);
  KT_EXPECT_EQ(t, model.xhci.grace_deadline, 0ul);
}

void t_reset(struct ktest *t) {
  // Gone: -19 and nothing written.
  model.init(0, 0xffffffffu);
  KT_EXPECT_EQ(t, xhci_controller_reset(&model.xhci, 1000), -19);
  KT_EXPECT_EQ(t, model.cmd(), 0u);
  // Running: 0 without resetting, the controller keeps running.
  model.init(CMD_RUN, 0);
  KT_EXPECT_EQ(t, xhci_controller_reset(&model.xhci, 1000), 0);
  KT_EXPECT_EQ(t, model.cmd(), CMD_RUN);
  // Halted: the reset bit is set; a controller that never clears it runs
  // the wait out.
  model.init(0, STS_HALT);
  KT_EXPECT_EQ(t, xhci_controller_reset(&model.xhci, 2000), -110);
  KT_EXPECT_EQ(t, model.cmd(), CMD_RESET);
  // Quirk bit 12 waits a millisecond first, with the same outcome.
  model.init(0, STS_HALT);
  model.xhci.quirks = 1ull << 12;
  KT_EXPECT_EQ(t, xhci_controller_reset(&model.xhci, 2000), -110);
  KT_EXPECT_EQ(t, model.cmd(), CMD_RESET);
}

// The glue's rules in the tests: bit 40, and a record of the quirks it saw.
u64 quirks_seen;
void glue_quirks(struct device *, struct xhci_controller *xhci) {
  quirks_seen = xhci->quirks;
  xhci->quirks |= 1ull << 40;
}

void t_read_params(struct ktest *t) {
  struct {
    const char *name;
    u16 version;
    unsigned long long param;
    int link_quirk;
    u64 seen, quirks;
    u32 hcc2;
  } cases[] = {
      {"0x96 gets no bit 4", 0x96, 0, 0, 0, 1ull << 40, 0},
      {"0x97 gets bit 4", 0x97, 0, 0, 0, (1ull << 40) | (1ull << 4), 0},
      {"0x100 reads no HCCPARAMS2", 0x100, 0, 0, 0, (1ull << 40) | (1ull << 4), 0},
      {"0x110 reads HCCPARAMS2", 0x110, 0, 0, 0, (1ull << 40) | (1ull << 4), 0x10},
      {"the parameter before the glue", 0x100, 0x40, 0, 0x40, (1ull << 40) | (1ull << 4) | 0x40, 0},
      {"0x95 with link_quirk", 0x95, 0, 1, 0, (1ull << 40) | 1, 0},
      {"0x95 without link_quirk", 0x95, 0, 0, 0, 1ull << 40, 0},
      {"0x96 ignores link_quirk", 0x96, 0, 1, 0, 1ull << 40, 0},
  };
  static u32 cap[512];
  unsigned long long saved_param = xhci_quirks_param;
  int saved_link = xhci_link_quirk_param;
  for (auto &c : cases) {
    memset(cap, 0, sizeof(cap));
    cap[0] = 0x20u | ((u32)c.version << 16);
    cap[XHCI_CAP_HCSPARAMS1 / 4] = 0x08000140;
    cap[XHCI_CAP_HCCPARAMS1 / 4] = 0x002000ff;
    cap[XHCI_CAP_RTSOFF / 4] = 0x400 | 0x1f;
    cap[XHCI_CAP_HCCPARAMS2 / 4] = 0x10;
    struct xhci_controller x;
    memset(&x, 0, sizeof(x));
    x.cap_regs = (u8 *)cap;
    xhci_quirks_param = c.param;
    xhci_link_quirk_param = c.link_quirk;
    quirks_seen = ~0ull;
    xhci_read_params(&x, glue_quirks);
    xhci_link_quirk_check(&x);
    if (quirks_seen != c.seen) KT_FAIL(t, "%s: the glue saw %llx", c.name, (unsigned long long)quirks_seen);
    if (x.quirks != c.quirks) KT_FAIL(t, "%s: quirks %llx", c.name, (unsigned long long)x.quirks);
    if (x.hcc_params2 != c.hcc2) KT_FAIL(t, "%s: HCCPARAMS2 %x", c.name, x.hcc_params2);
    KT_EXPECT_TRUE(t, x.op_regs == (u8 *)cap + 0x20);
    KT_EXPECT_TRUE(t, x.run_regs == (u8 *)cap + 0x400);
    KT_EXPECT_EQ(t, x.hci_version, c.version);
    KT_EXPECT_EQ(t, x.hcs_params1, 0x08000140u);
    KT_EXPECT_EQ(t, x.hcc_params1, 0x002000ffu);
  }
  xhci_quirks_param = saved_param;
  xhci_link_quirk_param = saved_link;
}

void t_interrupts(struct ktest *t) {
  // Vectors by interrupter count (HCSPARAMS1 bits 8-18).
  struct {
    u32 interrupters;
    unsigned int vectors;
  } vcases[] = {{1, 1}, {2, 2}, {8, 2}, {1024, 2}, {0, 0}};
  struct xhci_controller x;
  for (auto &c : vcases) {
    memset(&x, 0, sizeof(x));
    x.hcs_params1 = (c.interrupters << 8) | 0x40 | (4u << 24);
    if (xhci_msix_vector_count(&x) != c.vectors)
      KT_FAIL(t, "%u interrupters: %u vectors", c.interrupters, xhci_msix_vector_count(&x));
  }
  // 40000 ns is written as 160; IMOD's counter half, USBCMD's other bits
  // and IMAN's other bits are kept; a pending interrupt is not cleared here.
  static u32 ops[16], run[64];
  memset(&x, 0, sizeof(x));
  memset(ops, 0, sizeof(ops));
  memset(run, 0, sizeof(run));
  x.op_regs = (u8 *)ops;
  x.run_regs = (u8 *)run;
  x.ir_set = (u8 *)run + XHCI_RT_IR0;
  x.irq_moderation_ns = 40000;
  ops[0] = CMD_RUN;
  run[(XHCI_RT_IR0 + XHCI_IR_IMOD) / 4] = 0xabcd0fa0;
  run[(XHCI_RT_IR0 + XHCI_IR_IMAN) / 4] = 0x100 | IMAN_IP;
  xhci_interrupter_enable(&x);
  KT_EXPECT_EQ(t, run[(XHCI_RT_IR0 + XHCI_IR_IMOD) / 4], 0xabcd00a0u);
  KT_EXPECT_EQ(t, ops[0], CMD_RUN | CMD_EIE);
  KT_EXPECT_EQ(t, run[(XHCI_RT_IR0 + XHCI_IR_IMAN) / 4], 0x100u | IMAN_IE);
  // The frame number is MFINDEX in frames.
  run[XHCI_RT_MFINDEX / 4] = 0x3fff;
  KT_EXPECT_EQ(t, xhci_frame_number(&x), 0x7ff);
  run[XHCI_RT_MFINDEX / 4] = 0x0f;
  KT_EXPECT_EQ(t, xhci_frame_number(&x), 1);
}

int fake_reset(struct usb_hcd *) { return 7; }
int fake_start(struct usb_hcd *) { return 8; }

void t_driver_table(struct ktest *t) {
  static struct usb_host_driver_ops drv;
  struct xhci_driver_overrides over = {};
  over.extra_priv_size = 16;
  over.reset = fake_reset;
  xhci_init_driver(&drv, &over);
  KT_EXPECT_STREQ(t, drv.description, "xhci-hcd");
  KT_EXPECT_STREQ(t, drv.product_desc, "xHCI Host Controller");
  KT_EXPECT_EQ(t, drv.hcd_priv_size, (size_t)3256);
  KT_EXPECT_EQ(t, drv.flags, 0x0147);
  KT_EXPECT_TRUE(t, drv.reset == fake_reset);
  KT_EXPECT_TRUE(t, drv.start == xhci_run);  // an empty override leaves the slot
  KT_EXPECT_TRUE(t, drv.irq == xhci_irq && drv.stop == xhci_stop && drv.shutdown == xhci_shutdown);
  KT_EXPECT_TRUE(t, drv.hub_control == xhci_hub_control && drv.hub_status_data == xhci_hub_status_data);
  KT_EXPECT_TRUE(t, drv.pci_suspend == nullptr && drv.bus_suspend == nullptr && drv.port_power == nullptr);
  KT_ASSERT_TRUE(t, drv.update_device && drv.set_usb2_hw_lpm && drv.enable_usb3_lpm_timeout &&
                        drv.disable_usb3_lpm_timeout);
  KT_EXPECT_EQ(t, drv.update_device(nullptr, nullptr), 0);
  KT_EXPECT_EQ(t, drv.set_usb2_hw_lpm(nullptr, nullptr, 1), 0);
  over.start = fake_start;
  over.extra_priv_size = 0;
  xhci_init_driver(&drv, &over);
  KT_EXPECT_TRUE(t, drv.start == fake_start);
  KT_EXPECT_EQ(t, drv.hcd_priv_size, (size_t)3240);

  // The raw port number of each instance's ports, through the shared record.
  static unsigned long hcd_mem[(sizeof(struct usb_hcd) + XHCI_PRIV_SIZE) / sizeof(unsigned long) + 1];
  static struct usb_hcd shared;
  memset(hcd_mem, 0, sizeof(hcd_mem));
  memset(&shared, 0, sizeof(shared));
  struct usb_hcd *primary = (struct usb_hcd *)hcd_mem;
  primary->primary_hcd = primary;
  primary->shared_hcd = &shared;
  shared.primary_hcd = primary;
  struct xhci_controller *x = hcd_to_xhci(&shared);
  KT_ASSERT_TRUE(t, x == (struct xhci_controller *)hcd_priv(primary));
  struct xhci_root_port p[4] = {};
  struct xhci_root_port *u2[2] = {&p[2], &p[3]}, *u3[2] = {&p[0], &p[1]};
  for (unsigned int i = 0; i < 4; i++) p[i].hw_index = i;
  x->usb2_rhub.ports = u2;
  x->usb2_rhub.num_ports = 2;
  x->usb3_rhub.ports = u3;
  x->usb3_rhub.num_ports = 2;
  KT_EXPECT_EQ(t, drv.find_raw_port_number(primary, 1), 3);
  KT_EXPECT_EQ(t, drv.find_raw_port_number(primary, 2), 4);
  KT_EXPECT_EQ(t, drv.find_raw_port_number(&shared, 1), 1);
  KT_EXPECT_EQ(t, drv.find_raw_port_number(&shared, 2), 2);
}

void t_immediate_data(struct ktest *t) {
  struct {
    const char *name;
    unsigned int pipe_type;
    bool in;
    u16 maxp;
    u32 len, flags;
    int num_sgs;
    bool idt;
  } cases[] = {
      {"control OUT of 8 bytes", PIPE_CONTROL, false, 64, 8, 0, 0, true},
      {"bulk OUT of 0 bytes", PIPE_BULK, false, 512, 0, 0, 0, true},
      {"9 bytes", PIPE_BULK, false, 512, 9, 0, 0, false},
      {"IN", PIPE_CONTROL, true, 64, 8, 0, 0, false},
      {"isochronous", PIPE_ISOCHRONOUS, false, 64, 8, 0, 0, false},
      {"maximum packet 7", PIPE_INTERRUPT, false, 7, 4, 0, 0, false},
      {"maximum packet 8", PIPE_INTERRUPT, false, 8, 4, 0, 0, true},
      {"mapped by the submitter", PIPE_BULK, false, 512, 4, URB_NO_TRANSFER_DMA_MAP, 0, false},
      {"a scatter list", PIPE_BULK, false, 512, 4, 0, 1, false},
  };
  for (auto &c : cases) {
    struct usb_endpoint_entry ep;
    struct urb urb;
    memset(&ep, 0, sizeof(ep));
    memset(&urb, 0, sizeof(urb));
    ep.desc.wMaxPacketSize = c.maxp;
    urb.ep = &ep;
    urb.pipe = (c.pipe_type << 30) | (c.in ? USB_DIR_IN : 0);
    urb.transfer_flags = c.flags | (c.in ? URB_DIR_IN : 0);
    urb.transfer_buffer_length = c.len;
    urb.num_sgs = c.num_sgs;
    if (xhci_urb_suitable_for_idt(&urb) != c.idt) KT_FAIL(t, "%s: immediate data %d", c.name, !c.idt);
  }
}

// The generic set-up of both instances on one record: the shared one takes
// its speed class from the USB 3 minor revision, the primary sets its bus
// up, reads the registers and gives back a halt that fails.
void t_gen_setup(struct ktest *t) {
  static unsigned long hcd_mem[(sizeof(struct usb_hcd) + XHCI_PRIV_SIZE) / sizeof(unsigned long) + 1];
  static struct usb_hcd shared;
  static struct usb_device rh2, rh3;
  static u32 regs[1024];
  struct usb_hcd *primary = (struct usb_hcd *)hcd_mem;
  struct {
    u8 minor;
    int speed, rh_speed;
    unsigned int lanes;
    const char *msg;
  } cases[] = {
      {0x00, HCD_USB3, USB_SPEED_SUPER, 0, "Host supports USB 3.0 SuperSpeed\n"},
      {0x01, HCD_USB31, USB_SPEED_SUPER_PLUS, 0, "Host supports USB 3.1 SuperSpeed\n"},
      {0x10, HCD_USB31, USB_SPEED_SUPER_PLUS, 0, "Host supports USB 3.1 Enhanced SuperSpeed\n"},
      {0x1f, HCD_USB31, USB_SPEED_SUPER_PLUS, 0, "Host supports USB 3.1 Enhanced SuperSpeed\n"},
      {0x20, HCD_USB32, USB_SPEED_SUPER_PLUS, 2, "Host supports USB 3.2 Enhanced SuperSpeed\n"},
      {0x30, HCD_USB3, USB_SPEED_SUPER, 0, "Host supports USB 3.3 Enhanced SuperSpeed\n"},
  };
  for (auto &c : cases) {
    memset(hcd_mem, 0, sizeof(hcd_mem));
    memset(&shared, 0, sizeof(shared));
    memset(&rh3, 0, sizeof(rh3));
    primary->primary_hcd = primary;
    shared.primary_hcd = primary;
    shared.speed = HCD_USB3;
    shared.self.root_hub = &rh3;
    rh3.speed = USB_SPEED_SUPER;
    struct xhci_controller *x = hcd_to_xhci(&shared);
    x->usb3_rhub.min_rev = c.minor;
    capture.start();
    KT_EXPECT_EQ(t, xhci_gen_setup(&shared, nullptr), 0);
    capture.stop();
    if (!capture.has(c.msg)) KT_FAIL(t, "minor 0x%x: no \"%s\"", c.minor, c.msg);
    if (shared.speed != c.speed || rh3.speed != c.rh_speed || rh3.rx_lanes != c.lanes || rh3.tx_lanes != c.lanes)
      KT_FAIL(t, "minor 0x%x: speed 0x%x, root hub %d, lanes %u/%u", c.minor, shared.speed, rh3.speed,
              rh3.rx_lanes, rh3.tx_lanes);
    KT_EXPECT_TRUE(t, x->usb3_hcd == &shared);
    KT_EXPECT_EQ(t, shared.self.sg_tablesize, ~0u);
    KT_EXPECT_TRUE(t, shared.self.no_sg_constraint && shared.self.no_stop_on_short);
  }
  // The primary: a controller that never halts.
  memset(regs, 0, sizeof(regs));
  regs[0] = 0x01100040;  // CAPLENGTH 0x40, version 1.1
  regs[XHCI_CAP_HCSPARAMS1 / 4] = 0x04000820;
  regs[XHCI_CAP_RTSOFF / 4] = 0x800;
  regs[(0x40 + XHCI_OP_USBCMD) / 4] = CMD_RUN | CMD_EIE;
  primary->regs = regs;
  primary->self.root_hub = &rh2;
  KT_EXPECT_EQ(t, xhci_gen_setup(primary, glue_quirks), -110);
  struct xhci_controller *x = hcd_to_xhci(primary);
  KT_EXPECT_TRUE(t, x->usb2_hcd == primary && x->usb2_rhub.hcd == primary);
  KT_EXPECT_EQ(t, primary->speed, HCD_USB2);
  KT_EXPECT_EQ(t, rh2.speed, (int)USB_SPEED_HIGH);
  KT_EXPECT_TRUE(t, primary->has_tt);
  KT_EXPECT_TRUE(t, x->op_regs == (u8 *)regs + 0x40 && x->run_regs == (u8 *)regs + 0x800);
  KT_EXPECT_EQ(t, x->hci_version, 0x110);
  KT_EXPECT_EQ(t, x->quirks, (1ull << 40) | (1ull << 4));
  KT_EXPECT_EQ(t, regs[(0x40 + XHCI_OP_USBCMD) / 4], 0u);
  KT_EXPECT_EQ(t, x->run_state & XHCI_STATE_HALTED, 0u);
}

// A register window the memory set-up can run on: capability, operational
// and runtime registers, the doorbells and two supported-protocol
// capabilities (USB 2 port 1, USB 3 port 2).
struct setup_window {
  u32 regs[4096];
  static constexpr unsigned int op = 0x80, run = 0x3000, db = 0x2000, xecp = 0x1000;
  u32 &reg(unsigned int off) { return regs[off / 4]; }
  void build(struct xhci_controller *x) {
    reg(0) = op | 0x0100u << 16;
    reg(XHCI_CAP_HCSPARAMS1) = 32 | 1u << 8 | 2u << 24;
    reg(XHCI_CAP_HCCPARAMS1) = (xecp / 4) << 16;
    reg(XHCI_CAP_DBOFF) = db;
    reg(XHCI_CAP_RTSOFF) = run;
    reg(op + XHCI_OP_PAGESIZE) = 1;
    reg(op + XHCI_OP_USBSTS) = STS_HALT;
    reg(xecp) = XHCI_EXT_CAPS_PROTOCOL | 2u << 24 | 4u << 8;
    reg(xecp + 8) = 1 | 1u << 8;
    reg(xecp + 16) = XHCI_EXT_CAPS_PROTOCOL | 3u << 24;
    reg(xecp + 24) = 2 | 1u << 8;
    x->cap_regs = (u8 *)regs;
    x->op_regs = (u8 *)regs + op;
    x->run_regs = (u8 *)regs + run;
    x->hcs_params1 = reg(XHCI_CAP_HCSPARAMS1);
    x->hcc_params1 = reg(XHCI_CAP_HCCPARAMS1);
    x->hci_version = 0x100;
  }
};

u64 run_dma_mask = DMA_BIT_MASK(32);

// An instance on a set-up window, not yet set up: a device of its own
// name, no PCI function and no interrupt line.
struct window_rig {
  struct device *dev;
  struct usb_hcd *hcd;
  setup_window *w;
  struct xhci_controller *x;
};

// Makes the rig, each step a check of the case: false where one failed,
// with nothing left behind.
bool rig_make(struct ktest *t, window_rig *g, const char *name) {
  static struct usb_host_driver_ops drv;
  struct xhci_driver_overrides over = {};
  xhci_init_driver(&drv, &over);
  *g = {};
  g->dev = root_device_register(name);
  if (!KT_EXPECT_TRUE(t, !IS_ERR(g->dev))) return false;
  g->dev->streaming_mask = &run_dma_mask;
  g->dev->coherent_mask = DMA_BIT_MASK(32);
  g->hcd = usb_create_hcd(&drv, g->dev, name);
  g->w = (setup_window *)kzalloc(sizeof(setup_window), GFP_KERNEL);
  if (!g->hcd || !g->w) {
    kfree(g->w);
    if (g->hcd) usb_put_hcd(g->hcd);
    root_device_unregister(g->dev);
    KT_FAIL(t, "no instance or window");
    return false;
  }
  struct xhci_controller *x = hcd_to_xhci(g->hcd);
  x->dev = g->dev;
  x->usb2_hcd = g->hcd;
  spin_lock_init(&x->lock);
  mutex_init(&x->mutex);
  g->w->build(x);
  g->x = x;
  return true;
}

// Gives back what the set-up left and the rig itself.
void rig_free(window_rig *g) {
  if (g->x->dcbaa || g->x->segment_pool) xhci_memory_teardown(g->x);
  usb_put_hcd(g->hcd);
  root_device_unregister(g->dev);
  kfree(g->w);
}

// A primary whose start fails is not stopped by the framework and goes
// with the probe: the start gives back the set-up's memory itself.  Here
// the controller is no PCI function and has no interrupt line.
void t_failed_start(struct ktest *t) {
  window_rig g;
  if (!rig_make(t, &g, "ktest_xhci_run")) return;
  struct xhci_controller *x = g.x;
  int r = xhci_memory_setup(x, GFP_KERNEL);
  KT_EXPECT_EQ(t, r, 0);
  if (!r) {
    capture.start();
    r = xhci_run(g.hcd);
    capture.stop();
    KT_EXPECT_EQ(t, r, -EINVAL);
    KT_EXPECT_TRUE(t, capture.has("No msi-x/msi found and no IRQ in BIOS\n"));
    KT_EXPECT_TRUE(t, !x->dcbaa && !x->cmd_ring && !x->event_ring && !x->erst.entries && !x->segment_pool &&
                          !x->device_pool && !x->hw_ports && !x->lpm_command);
    // The interrupter was never enabled.
    KT_EXPECT_EQ(t, g.w->reg(setup_window::op + XHCI_OP_USBCMD) & CMD_EIE, 0u);
  }
  rig_free(&g);
}

// The stop of a controller with the compliance-mode recovery timer, whose
// only USB 3 port has reached U0 after the timer was last armed: the timer
// still pending would read the ports the stop frees, so it goes.
void t_stop_recovery_timer(struct ktest *t) {
  window_rig g;
  if (!rig_make(t, &g, "ktest_xhci_stop")) return;
  struct xhci_controller *x = g.x;
  int r = xhci_memory_setup(x, GFP_KERNEL);
  KT_EXPECT_EQ(t, r, 0);
  if (!r) {
    KT_EXPECT_EQ(t, x->usb3_rhub.num_ports, 1u);
    x->quirks |= XHCI_COMP_MODE_QUIRK;
    xhci_compliance_timer_start(x);
    x->port_status_u0 = 1;
    xhci_stop(g.hcd);
    KT_EXPECT_FALSE(t, timer_pending(&x->comp_mode_recovery_timer));
    KT_EXPECT_TRUE(t, !x->dcbaa && !x->hw_ports);
    del_timer(&x->comp_mode_recovery_timer);
  }
  rig_free(&g);
}

struct ktest_case cases[] = {
    KTEST_CASE(t_gen_setup),
    KTEST_CASE(t_immediate_data),
    KTEST_CASE(t_driver_table),
    KTEST_CASE(t_interrupts),
    KTEST_CASE(t_read_params),
    KTEST_CASE(t_wait_register),
    KTEST_CASE(t_halt),
    KTEST_CASE(t_start),
    KTEST_CASE(t_reset),
    KTEST_CASE(t_failed_start),
    KTEST_CASE(t_stop_recovery_timer),
};

}  // namespace

KTEST_SUITE(xhci_run, cases);
