// The hand-off of USB controllers from the firmware, run as the final PCI
// fix-up on made-up functions whose BARs are register models (OHCI, EHCI,
// xHCI, UHCI: released and never-released ownership, missing and looping
// capability lists, controllers that do not halt, a capability list past
// the BAR), and the UHCI reset check, ASMedia flow control and AMD
// Promontory port checks on bare functions.
#include "nolvo/delay.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/kobject.h"
#include "nolvo/pci.h"
#include "nolvo/string.h"
#include "nolvo/usb_pci_quirks.h"
#include "../../../pci/tests/fake_pci.h"

namespace {

enum : u32 { MEM_BASE = 0xe0100000u, IO_BASE = 0xc000u };

// A controller's registers: a dword array behind BAR 0 with the few
// behaviours the hand-off meets.
enum class hc_kind { ohci, ehci, xhci, uhci };
struct hc_model {
  struct fake_device fd;
  hc_kind kind;
  u32 regs[1024];
  bool bios_releases;  // the firmware gives the controller up when asked
  bool never_halts;
  bool hcreset_sticks;
  int fminterval_reads;
  int op_writes;
  int ir_release_read;  // OHCI: the firmware lets go of IR right after this read of HcControl (0: never)
  int control_reads;
  unsigned int read_cost_us;  // each read takes this long
  int legacy_reads;           // xHCI: reads of the legacy-support capability
};

struct fake_pci fk;
hc_model m;
ktest_capture_buffer<4096> cap;

u32 model_read(struct fake_device *d, int, unsigned long off, unsigned int width) {
  hc_model *h = container_of(d, hc_model, fd);
  if (off / 4 >= ARRAY_SIZE(h->regs)) return 0xffffffffu;
  if (h->read_cost_us) __udelay(h->read_cost_us);
  if (h->kind == hc_kind::xhci && off == 0x110) h->legacy_reads++;
  if (h->kind == hc_kind::ohci && off == 0x34) h->fminterval_reads++;
  u32 v = h->regs[off / 4] >> ((off & 3) * 8);
  if (h->kind == hc_kind::ohci && off == 0x04 && ++h->control_reads == h->ir_release_read) h->regs[1] &= ~0x100u;
  return width == 4 ? v : v & ((1u << (width * 8)) - 1);
}

void model_write(struct fake_device *d, int, unsigned long off, u32 val, unsigned int width) {
  hc_model *h = container_of(d, hc_model, fd);
  if (off / 4 >= ARRAY_SIZE(h->regs)) return;
  u32 &r = h->regs[off / 4];
  unsigned int shift = (off & 3) * 8;
  u32 mask = (width == 4 ? 0xffffffffu : ((1u << (width * 8)) - 1)) << shift;
  val <<= shift;
  switch (h->kind) {
  case hc_kind::ohci:
    if (off == 0x08) {  // HcCommandStatus
      if ((val & 8) && h->bios_releases) h->regs[1] &= ~0x100u;  // IR off
      if (val & 1) h->regs[0x34 / 4] = 0x2edf;                   // reset: the frame interval's default
      return;                                                    // self-clearing bits
    }
    break;
  case hc_kind::ehci:
    if (off >= 0x20) h->op_writes++;
    if (off == 0x24) {  // USBSTS: write 1 to clear
      r &= ~(val & 0x3f);
      return;
    }
    if (off == 0x20 && !(val & 1) && !h->never_halts) h->regs[0x24 / 4] |= 1u << 12;
    break;
  case hc_kind::xhci:
    if (off >= 0x80) h->op_writes++;
    if (off == 0x110 && (val & (1u << 24)) && h->bios_releases) val &= ~(1u << 16);
    if (off == 0x80 && !(val & 1) && !h->never_halts) h->regs[0x84 / 4] |= 1;
    break;
  case hc_kind::uhci:
    if (off == 0 && (val & 2) && !h->hcreset_sticks) val &= ~2u;
    break;
  }
  r = (r & ~mask) | (val & mask);
}

// A function of `cls` with BAR 0 modelled, scanned and added: the
// hand-off runs as the bus adds it, inside the capture.
struct pci_dev *add_controller(struct ktest *t, hc_kind kind, u16 vendor, u16 device, u32 cls, u32 bar_size,
                               void (*setup)(struct fake_fn *fn), bool claim = true) {
  m.kind = kind;
  m.fd.read = model_read;
  m.fd.write = model_write;
  fake_pci_begin(&fk);
  struct fake_fn *fn = fake_fn_add(&fk, 0, (u8)PCI_DEVFN(3, 0), vendor, device, cls, 0);
  if (!KT_EXPECT_TRUE(t, fn != nullptr)) return nullptr;
  if (setup) setup(fn);
  KT_EXPECT_EQ(t, fake_device_begin(&m.fd, fn), 0);
  bool io = kind == hc_kind::uhci;
  KT_EXPECT_EQ(t, fake_device_bar(&m.fd, io ? 4 : 0, bar_size, io, io ? IO_BASE : MEM_BASE), 0);
  if (!KT_EXPECT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr)) return nullptr;
  struct pci_dev *pdev = fake_pci_dev(&fk, 0, (u8)PCI_DEVFN(3, 0));
  if (!KT_EXPECT_TRUE(t, pdev != nullptr)) return nullptr;
  // Only the final fix-up may touch the model: no host driver binds it.
  KT_EXPECT_EQ(t, pci_set_driver_override(pdev, "ktest-no-driver"), 0);
  if (claim) KT_EXPECT_EQ(t, pci_claim_resource(pdev, io ? 4 : 0), 0);
  cap.start();
  pci_bus_add_devices(fk.root);
  cap.stop();
  return pdev;
}

void remove_controller() {
  fake_pci_end(&fk);
  fake_device_end(&m.fd);
  memset(&m, 0, sizeof(m));
}

// ---- OHCI --------------------------------------------------------------------------------------

void t_ohci(struct ktest *t) {
  static const struct {
    u16 vendor, device;
    u32 control;
    bool releases;
    const char *warning;  // null: none
    u32 fminterval_after;
    int release_read;  // the firmware lets go late, after this read of HcControl
  } cases[] = {
      // Left running by the firmware without SMI routing: reset only.
      {0x106b, 0x003f, 0x000000b7, false, nullptr, 0xa7782edf},
      // Firmware-owned, given up on request; remote wake-up kept.
      {0x106b, 0x003f, 0x000003b7, true, nullptr, 0xa7782edf},
      // Firmware-owned for good: taken after 500 ms.
      {0x106b, 0x003f, 0x00000180, false, "OHCI: BIOS handoff failed (BIOS bug?) 00000180", 0xa7782edf},
      // The ULi part whose frame interval must not be read.
      {0x10b9, 0x5237, 0x000000b7, false, nullptr, 0x2edf},
      // Let go during the last 10 ms of the 500: taken over without a warning.
      {0x106b, 0x003f, 0x00000180, false, nullptr, 0xa7782edf, 51},
  };
  for (const auto &c : cases) {
    memset(&m, 0, sizeof(m));
    m.regs[0] = 0x10;
    m.regs[1] = c.control;
    m.regs[0x34 / 4] = 0xa7782edf;
    m.regs[0x10 / 4] = 0x8000007f;
    m.bios_releases = c.releases;
    m.ir_release_read = c.release_read;
    if (!add_controller(t, hc_kind::ohci, c.vendor, c.device, 0x0c0310, 0x1000, nullptr)) return;
    KT_EXPECT_EQ(t, m.regs[1], c.control & 0x200);
    KT_EXPECT_EQ(t, m.regs[0x14 / 4], 0xffffffffu);
    KT_EXPECT_EQ(t, m.regs[0x34 / 4], c.fminterval_after);
    if (c.vendor == 0x10b9) KT_EXPECT_EQ(t, m.fminterval_reads, 0);
    if (c.control & 0x100) KT_EXPECT_EQ(t, m.regs[0x10 / 4], 0x40000000u);
    if (c.warning) KT_EXPECT_TRUE(t, cap.has(c.warning));
    else KT_EXPECT_TRUE(t, !cap.has("handoff failed"));
    remove_controller();
  }
}

// ---- EHCI --------------------------------------------------------------------------------------

bool ehci_bios_releases;
void ehci_release(struct fake_fn *fn, int where, int size) {
  // The firmware answers the OS-owned semaphore at byte 0x6b.
  if (ehci_bios_releases && where <= 0x6b && where + size > 0x6b && (fn->cfg[0x68 / 4] & (1u << 24)))
    fn->cfg[0x68 / 4] &= ~(1u << 16);
}
void ehci_one_cap(struct fake_fn *fn) {
  fake_write32(fn, 0x68, 0x00010001);
  fake_set_wmask(fn, 0x68, 0x01010000);
  fake_write32(fn, 0x6c, 0x0000e03f);
  fn->on_write = ehci_release;
}
void ehci_unknown_then_legacy(struct fake_fn *fn) {
  fake_write32(fn, 0x68, 0x0000700a);  // id 0x0a, next at 0x70
  fake_write32(fn, 0x70, 0x00010001);
  fake_set_wmask(fn, 0x70, 0x01010000);
  fake_write32(fn, 0x74, 0x0000e03f);
}
void ehci_loop(struct fake_fn *fn) { fake_write32(fn, 0x68, 0x0000680a); }  // points at itself

void t_ehci(struct ktest *t) {
  static const struct {
    u32 eecp;
    void (*setup)(struct fake_fn *fn);
    bool releases, never_halts;
    int legacy;  // where the legacy capability is, 0: none
    u32 configflag_after;
    const char *warning;
  } cases[] = {
      {0x68, ehci_one_cap, true, false, 0x68, 0, nullptr},
      {0x68, ehci_one_cap, false, false, 0x68, 0, "EHCI: BIOS handoff failed (BIOS bug?) 01010001"},
      // No extended capabilities: only halted and silenced.
      {0x00, nullptr, false, false, 0, 1, nullptr},
      {0x68, ehci_unknown_then_legacy, false, false, 0x70, 0, "EHCI: unrecognized capability 0a"},
      {0x68, ehci_loop, false, false, 0, 1, "EHCI: unrecognized capability 0a"},
      // Never halts: 20 tries, then silenced anyway.
      {0x00, nullptr, false, true, 0, 1, nullptr},
  };
  for (const auto &c : cases) {
    memset(&m, 0, sizeof(m));
    m.regs[0] = 0x01000020;
    m.regs[2] = c.eecp << 8;
    m.regs[0x20 / 4] = 0x00080001;  // running
    m.regs[0x28 / 4] = 0x3f;
    m.regs[0x60 / 4] = 1;  // ports routed to this controller
    m.never_halts = c.never_halts;
    ehci_bios_releases = c.releases;
    if (!add_controller(t, hc_kind::ehci, 0x8086, 0x24cd, 0x0c0320, 0x1000, c.setup)) return;
    struct fake_fn *fn = fake_fn_find(&fk, 0, (u8)PCI_DEVFN(3, 0));
    KT_EXPECT_EQ(t, m.regs[0x20 / 4] & 1, 0u);
    KT_EXPECT_EQ(t, m.regs[0x24 / 4] & (1u << 12), c.never_halts ? 0u : 1u << 12);
    KT_EXPECT_EQ(t, m.regs[0x28 / 4], 0u);
    KT_EXPECT_EQ(t, m.regs[0x60 / 4], c.configflag_after);
    if (c.legacy) {
      u32 legsup = fake_read32(fn, c.legacy);
      KT_EXPECT_EQ(t, legsup & (1u << 16), 0u);
      if (c.setup == ehci_one_cap) KT_EXPECT_EQ(t, legsup & (1u << 24), 1u << 24);
      KT_EXPECT_EQ(t, fake_read32(fn, c.legacy + 4), 0u);
    }
    if (c.warning) KT_EXPECT_TRUE(t, cap.has(c.warning));
    else KT_EXPECT_TRUE(t, !cap.has("EHCI:"));
    remove_controller();
  }
}

// ---- xHCI --------------------------------------------------------------------------------------

void t_xhci(struct ktest *t) {
  static const struct {
    u16 vendor, device;
    u32 hccparams1;
    bool releases, never_halts;
    const char *warning;
    bool touched;  // operational registers written
  } cases[] = {
      {0x1b36, 0x000d, 0x00400000, true, false, nullptr, true},
      // Forced ownership on the TI part, even with a firmware that never answers.
      {0x104c, 0x8241, 0x00400000, false, false, nullptr, true},
      {0x1b36, 0x000d, 0x00400000, false, false, "xHCI BIOS handoff failed (BIOS bug ?) 00010001", true},
      {0x1b36, 0x000d, 0x00400000, true, true, "xHCI HW did not halt within 32000 usec status = 0x0", true},
      // No capability list at all.
      {0x1b36, 0x000d, 0xffffffff, false, false, nullptr, true},
      // A list that starts past the BAR: left alone.
      {0x1b36, 0x000d, 0x04000000, false, false, "xHCI controller failing to respond", false},
  };
  for (const auto &c : cases) {
    memset(&m, 0, sizeof(m));
    m.regs[0] = 0x01000080;
    m.regs[0x10 / 4] = c.hccparams1;
    m.regs[0x100 / 4] = 0x00000402;  // supported protocol, next 4 dwords on
    m.regs[0x110 / 4] = 0x00010001;  // legacy support, firmware-owned
    m.regs[0x114 / 4] = 0xe001e011;  // SMI enables and events
    m.regs[0x80 / 4] = 0x0000040d;   // running with interrupts
    m.bios_releases = c.releases;
    m.never_halts = c.never_halts;
    if (!add_controller(t, hc_kind::xhci, c.vendor, c.device, 0x0c0330, 0x1000, nullptr)) return;
    bool has_legacy = c.hccparams1 == 0x00400000;
    if (has_legacy) {
      // Taken by force after a second: the semaphore as first read, without the firmware's bit.
      bool forced = c.warning && strstr(c.warning, "handoff failed");
      KT_EXPECT_EQ(t, m.regs[0x110 / 4], forced ? 0x00000001u : 0x01000001u);
      KT_EXPECT_EQ(t, m.regs[0x114 / 4], (0xe001e011u & 0xe1fee) | 0xe0000000u);
    } else {
      KT_EXPECT_EQ(t, m.regs[0x110 / 4], 0x00010001u);
    }
    KT_EXPECT_EQ(t, m.regs[0x80 / 4], c.touched ? 0u : 0x40du);
    if (c.touched && !c.never_halts) KT_EXPECT_EQ(t, m.regs[0x84 / 4] & 1, 1u);
    if (!c.touched) KT_EXPECT_EQ(t, m.op_writes, 0);
    if (c.warning) KT_EXPECT_TRUE(t, cap.has(c.warning));
    else KT_EXPECT_TRUE(t, !cap.has("xHCI"));
    remove_controller();
  }
}

// A firmware that never lets go, behind registers that are slow to read:
// the hand-off still gives up after a second of the clock, not after as
// many polls as a second holds at 10 us each.
void t_xhci_slow_registers(struct ktest *t) {
  memset(&m, 0, sizeof(m));
  m.regs[0] = 0x01000080;
  m.regs[0x10 / 4] = 0x00400000;
  m.regs[0x100 / 4] = 0x00000402;
  m.regs[0x110 / 4] = 0x00010001;
  m.regs[0x80 / 4] = 0x0000040d;
  m.read_cost_us = 40;
  if (!add_controller(t, hc_kind::xhci, 0x1b36, 0x000d, 0x0c0330, 0x1000, nullptr)) return;
  KT_EXPECT_TRUE(t, cap.has("xHCI BIOS handoff failed (BIOS bug ?) 00010001"));
  // 1 s of 50 us polls is at most 20000 reads; counting 10 us steps made 100001.
  KT_EXPECT_LT(t, m.legacy_reads, 25000);
  KT_EXPECT_GT(t, m.legacy_reads, 1);
  remove_controller();
}

// ---- UHCI --------------------------------------------------------------------------------------

void t_uhci_check(struct ktest *t) {
  static const struct {
    u16 legsup, cmd, intr;
    bool reset;
  } cases[] = {
      {0x0000, 0x0048, 0x0000, false},  // configured and suspended: left alone
      {0x0000, 0x0048, 0x0002, false},  // resume interrupt allowed
      {0xdf40, 0x0048, 0x0000, false},  // only read-only and write-1-to-clear bits
      {0x0010, 0x0048, 0x0000, true},   // an SMI enable
      {0x2000, 0x0048, 0x0000, true},   // legacy interrupt routing
      {0x0000, 0x0049, 0x0000, true},   // running
      {0x0000, 0x0040, 0x0000, true},   // not suspended
      {0x0000, 0x0008, 0x0000, true},   // not configured
      {0x0000, 0x0048, 0x0004, true},   // a completion interrupt enabled
  };
  for (const auto &c : cases) {
    memset(&m, 0, sizeof(m));
    m.kind = hc_kind::uhci;
    m.fd.read = model_read;
    m.fd.write = model_write;
    m.regs[0] = c.cmd;
    m.regs[1] = c.intr;
    fake_pci_begin(&fk);
    struct fake_fn *fn = fake_fn_add(&fk, 0, (u8)PCI_DEVFN(3, 0), 0x8086, 0x7020, 0x0c0300, 0);
    KT_ASSERT_TRUE(t, fn != nullptr);
    fake_poke(fn, 0xc0, 2, c.legsup);
    KT_EXPECT_EQ(t, fake_device_begin(&m.fd, fn), 0);
    KT_EXPECT_EQ(t, fake_device_bar(&m.fd, 4, 32, true, IO_BASE), 0);
    struct pci_dev *pdev = fake_bare_dev(&fk, fn);
    KT_ASSERT_TRUE(t, pdev != nullptr);
    KT_EXPECT_EQ(t, uhci_check_and_reset_hc(pdev, IO_BASE), c.reset ? 1 : 0);
    KT_EXPECT_EQ(t, fake_read32(fn, 0xc0) & 0xffff, c.reset ? 0x8f00u : c.legsup);
    KT_EXPECT_EQ(t, m.regs[0] & 0xffff, c.reset ? 0u : c.cmd);
    KT_EXPECT_EQ(t, m.regs[1] & 0xffff, c.reset ? 0u : c.intr);
    fake_bare_dev_free(pdev);
    fake_pci_end(&fk);
    fake_device_end(&m.fd);
  }
}

void t_uhci_handoff(struct ktest *t) {
  for (int sticks = 0; sticks < 2; sticks++) {
    memset(&m, 0, sizeof(m));
    m.regs[0] = 0x0041;  // left running by the firmware
    m.hcreset_sticks = sticks == 1;
    if (!add_controller(t, hc_kind::uhci, 0x8086, 0x7020, 0x0c0300, 32, [](struct fake_fn *fn) {
          fake_poke(fn, 0xc0, 2, 0x2000);
        }))
      return;
    struct fake_fn *fn = fake_fn_find(&fk, 0, (u8)PCI_DEVFN(3, 0));
    KT_EXPECT_EQ(t, fake_read32(fn, 0xc0) & 0xffff, 0x8f00u);
    KT_EXPECT_EQ(t, m.regs[0] & 0xffff, 0u);
    KT_EXPECT_EQ(t, cap.has("HCRESET not completed yet!"), sticks == 1);
    remove_controller();
  }
}

// ---- ASMedia and AMD Promontory ----------------------------------------------------------------

struct cfg_write {
  int where, size;
  u32 v;
};
cfg_write writes[16];
int nwrites;
void log_write(struct fake_fn *, int where, int size, u32 v) {
  if (nwrites < (int)ARRAY_SIZE(writes)) writes[nwrites] = {where, size, v};
  nwrites++;
}

void t_asmedia(struct ktest *t) {
  static const struct {
    u8 ready;  // what byte 0xe0 reads
    int nwrites;
    const char *warning;
  } cases[] = {{0x00, 6, nullptr},
               {0xff, 0, "usb_asmedia_wait_write: check_ready ERROR"},
               {0x02, 0, "usb_asmedia_wait_write: check_write_ready timeout"}};
  static const cfg_write expected[] = {{0xf8, 4, 0x10423}, {0xfc, 4, 0xfa30}, {0xe0, 1, 2},
                                       {0xf8, 4, 0xba},    {0xfc, 4, 0},      {0xe0, 1, 2}};
  for (const auto &c : cases) {
    fake_pci_begin(&fk);
    struct fake_fn *fn = fake_fn_add(&fk, 0, (u8)PCI_DEVFN(3, 0), 0x1b21, 0x1142, 0x0c0330, 0);
    KT_ASSERT_TRUE(t, fn != nullptr);
    fake_poke(fn, 0xe0, 1, c.ready);
    fake_set_wmask(fn, 0xe0, 0);  // the busy bit is the controller's
    struct pci_dev *pdev = fake_bare_dev(&fk, fn);
    KT_ASSERT_TRUE(t, pdev != nullptr);
    nwrites = 0;
    fk.write_hook = log_write;
    cap.start();
    usb_asmedia_modifyflowcontrol(pdev);
    cap.stop();
    fk.write_hook = nullptr;
    KT_EXPECT_EQ(t, nwrites, c.nwrites);
    for (int i = 0; i < c.nwrites && i < nwrites; i++) {
      KT_EXPECT_EQ(t, writes[i].where, expected[i].where);
      KT_EXPECT_EQ(t, writes[i].size, expected[i].size);
      KT_EXPECT_EQ(t, writes[i].v, expected[i].v);
    }
    if (c.warning) KT_EXPECT_TRUE(t, cap.has(c.warning));
    fake_bare_dev_free(pdev);
    fake_pci_end(&fk);
  }
}

// Promontory's index (0xe8) and data (0xe4) registers: the signature and
// one port-disable byte.
u16 pt_disable_reg;
u8 pt_disable_val;
bool pt_bad_signature;
void pt_read(struct fake_fn *fn, int where, int) {
  if (where != 0xe4) return;
  u16 index = (u16)(fn->cfg[0xe8 / 4] & 0xffff);
  u8 v = 0;
  switch (index) {
  case 0xa520: v = 0x78; break;
  case 0xa521: v = pt_bad_signature ? 0x00 : 0x56; break;
  case 0xa522: v = 0x34; break;
  case 0xa523: v = 0x12; break;
  default: v = index == pt_disable_reg ? pt_disable_val : 0;
  }
  fn->cfg[0xe4 / 4] = v;
}

void t_amd_pt_port(struct ktest *t) {
  static const struct {
    u16 device;
    int port;
    bool bad_signature;
    u16 reg;
    u8 val;
    bool enabled;
  } cases[] = {
      {0x43b9, 0, false, 0xb521, 0x00, true},  {0x43b9, 0, false, 0xb521, 0x02, false},
      {0x43ba, 7, false, 0xb522, 0x01, false}, {0x43bb, 2, false, 0xd520, 0x80, false},
      {0x43bb, 3, false, 0xd521, 0xfe, true},  {0x43bc, 4, false, 0xd523, 0x01, false},
      {0x43bc, 0, false, 0xd522, 0x10, false}, {0x43b9, 0, true, 0xb521, 0x00, false},
      {0x43d5, 0, false, 0xb521, 0x00, false},  // not a Promontory part
  };
  for (const auto &c : cases) {
    fake_pci_begin(&fk);
    struct fake_fn *fn = fake_fn_add(&fk, 0, (u8)PCI_DEVFN(3, 0), 0x1022, c.device, 0x0c0330, 0);
    KT_ASSERT_TRUE(t, fn != nullptr);
    fn->on_read = pt_read;
    pt_disable_reg = c.reg;
    pt_disable_val = c.val;
    pt_bad_signature = c.bad_signature;
    struct pci_dev *pdev = fake_bare_dev(&fk, fn);
    KT_ASSERT_TRUE(t, pdev != nullptr);
    KT_EXPECT_EQ(t, usb_amd_pt_check_port(pdev, c.port), c.enabled);
    fake_bare_dev_free(pdev);
    fake_pci_end(&fk);
  }
}

void t_sb800_prefetch(struct ktest *t) {
  fake_pci_begin(&fk);
  struct fake_fn *fn = fake_fn_add(&fk, 0, (u8)PCI_DEVFN(3, 0), 0x1002, 0x4397, 0x0c0310, 0);
  KT_ASSERT_TRUE(t, fn != nullptr);
  fake_poke(fn, 0x50, 2, 0x1081);
  struct pci_dev *pdev = fake_bare_dev(&fk, fn);
  KT_ASSERT_TRUE(t, pdev != nullptr);
  sb800_prefetch(pdev, true);
  KT_EXPECT_EQ(t, fake_read32(fn, 0x50) & 0xffff, 0x1381u);
  sb800_prefetch(pdev, false);
  KT_EXPECT_EQ(t, fake_read32(fn, 0x50) & 0xffff, 0x1081u);
  fake_bare_dev_free(pdev);
  fake_pci_end(&fk);
}

// A function that cannot be enabled (its BAR never claimed) is left as it is.
void t_enable_fails(struct ktest *t) {
  memset(&m, 0, sizeof(m));
  m.regs[0] = 0x01000020;
  m.regs[0x20 / 4] = 0x00080001;
  m.regs[0x28 / 4] = 0x3f;
  if (!add_controller(t, hc_kind::ehci, 0x8086, 0x24cd, 0x0c0320, 0x1000, nullptr, false)) return;
  KT_EXPECT_TRUE(t, cap.has("Can't enable PCI device, BIOS handoff failed."));
  KT_EXPECT_EQ(t, m.op_writes, 0);
  KT_EXPECT_EQ(t, m.regs[0x20 / 4], 0x00080001u);
  remove_controller();
}

// The southbridge is found from the SMBus function and its revision; the
// record is probed once, shared, and cleared by the last user.
void t_amd_chipset(struct ktest *t) {
  static const struct {
    u16 vendor, device;
    u8 rev;
    bool pll, hang, prefetch, wakeup;
  } cases[] = {
      {0x1002, 0x4385, 0x14, false, true, false, false},  // SB600
      {0x1002, 0x4385, 0x3a, true, true, false, false},   // SB700 with the hang symptom
      {0x1002, 0x4385, 0x3c, false, false, false, false}, // SB700 past the PLL revisions
      {0x1002, 0x4385, 0x42, true, false, true, false},   // SB800
      {0x1002, 0x4385, 0x60, false, false, false, false}, // other AMD
      {0x1022, 0x780b, 0x14, true, false, false, false},  // Hudson-2
      {0x1022, 0x780b, 0x16, true, false, false, false},  // Bolton
      {0x1022, 0x780b, 0x39, false, false, false, true},  // Yangtze
      {0x1022, 0x145c, 0x00, false, false, false, true},  // Taishan
      {0x8086, 0x7113, 0x03, false, false, false, false}, // not AMD
  };
  for (const auto &c : cases) {
    fake_pci_begin(&fk);
    struct fake_fn *fn = fake_fn_add(&fk, 0, (u8)PCI_DEVFN(0x14, 0), c.vendor, c.device, 0x0c0500, 0);
    KT_ASSERT_TRUE(t, fn != nullptr);
    fn->cfg[2] = (fn->cfg[2] & ~0xffu) | c.rev;
    KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
    pci_bus_add_devices(fk.root);
    struct pci_dev *smbus = fake_pci_dev(&fk, 0, (u8)PCI_DEVFN(0x14, 0));
    KT_ASSERT_TRUE(t, smbus != nullptr);
    int refs = (int)refcount_read(&smbus->dev.kobj.refcount);
    KT_EXPECT_EQ(t, usb_amd_quirk_pll_check(), c.pll);
    KT_EXPECT_EQ(t, usb_amd_hang_symptom_quirk(), c.hang);
    KT_EXPECT_EQ(t, usb_amd_prefetch_quirk(), c.prefetch);
    KT_EXPECT_EQ(t, usb_hcd_amd_remote_wakeup_quirk(smbus), c.wakeup);
    // The record holds the SMBus function only when the PLL workaround needs it.
    KT_EXPECT_EQ(t, (int)refcount_read(&smbus->dev.kobj.refcount), refs + (c.pll ? 1 : 0));
    for (int i = 0; i < 4; i++) usb_amd_dev_put();
    KT_EXPECT_EQ(t, (int)refcount_read(&smbus->dev.kobj.refcount), refs);
    fake_pci_end(&fk);
  }
}

// Shared ports go to the xHCI only when an Intel EHCI is there.
void t_intel_ports(struct ktest *t) {
  for (int with_ehci = 0; with_ehci < 2; with_ehci++) {
    fake_pci_begin(&fk);
    struct fake_fn *x = fake_fn_add(&fk, 0, (u8)PCI_DEVFN(0x14, 0), 0x8086, 0x1e31, 0x0c0330, 0);
    KT_ASSERT_TRUE(t, x != nullptr);
    fake_write32(x, 0xdc, 0x0000000f);
    fake_write32(x, 0xd4, 0x00003fff);
    if (with_ehci) KT_ASSERT_TRUE(t, fake_fn_add(&fk, 0, (u8)PCI_DEVFN(0x1d, 0), 0x8086, 0x1e26, 0x0c0320, 0));
    KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
    struct pci_dev *xdev = fake_pci_dev(&fk, 0, (u8)PCI_DEVFN(0x14, 0));
    KT_ASSERT_TRUE(t, xdev != nullptr);
    cap.start();
    usb_enable_intel_xhci_ports(xdev);
    cap.stop();
    KT_EXPECT_EQ(t, fake_read32(x, 0xd8), with_ehci ? 0x0000000fu : 0u);
    KT_EXPECT_EQ(t, fake_read32(x, 0xd0), with_ehci ? 0x00003fffu : 0u);
    usb_disable_xhci_ports(xdev);
    KT_EXPECT_EQ(t, fake_read32(x, 0xd8), 0u);
    KT_EXPECT_EQ(t, fake_read32(x, 0xd0), 0u);
    fake_pci_end(&fk);
  }
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_amd_chipset),
    KTEST_CASE(t_intel_ports),
    KTEST_CASE(t_enable_fails),
    KTEST_CASE(t_ohci),     KTEST_CASE(t_ehci),     KTEST_CASE(t_xhci),          KTEST_CASE(t_uhci_check),
    KTEST_CASE(t_xhci_slow_registers),
    KTEST_CASE(t_uhci_handoff), KTEST_CASE(t_asmedia), KTEST_CASE(t_amd_pt_port), KTEST_CASE(t_sb800_prefetch),
};

} // namespace

KTEST_SUITE(usb_pci_quirks, cases);
