// A register model of an EHCI controller's window for the suites: capability
// registers, a command register whose reset and run bits the model obeys
// (with switches for a controller that never finishes its reset, never
// halts, refuses to run or is gone), status bits cleared by writing 1,
// schedule status following the enable bits and ports whose reset enables
// a high-speed device and whose owner bit takes the device away; and a
// fixture that makes a controller on it.
#pragma once

#include "../ehci.h"

#include "nolvo/ioport.h"
#include "nolvo/ktest.h"
#include "nolvo/platform_device.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/usb.h"

namespace ehci_model_ns {

using namespace ehci;

constexpr unsigned CAPLEN = 0x20, NPORTS = 4, MAXPORTS = 8, WINDOW = 0x100;

// What sits on a modelled port.
enum model_dev : u8 { NO_DEV, HIGH_SPEED, FULL_SPEED, LOW_SPEED };

struct ehci_model {
  struct iomap_model io;
  u8 window[WINDOW] __aligned(4);  // the cookie range, never read
  u32 hcs, hcc;
  u32 op[(WINDOW - CAPLEN) / 4];
  u32 sts_events;                  // event bits of USBSTS (cleared by writing 1)
  bool gone, reset_stuck, never_halt, refuse_run;
  u32 cmd_log[32];
  u32 portsc_written[MAXPORTS];    // the last value written to each PORTSC
  model_dev port_dev[MAXPORTS];
  unsigned cmd_writes, sts_writes;
};

inline u32 &opreg(struct ehci_model *m, unsigned off) { return m->op[off / 4]; }

inline u32 model_read(struct iomap_model *io, unsigned long off, unsigned int) {
  auto *m = container_of(io, struct ehci_model, io);
  if (m->gone) return ~0u;
  if (off == CAPLENGTH) return 0x01000000u | CAPLEN;  // HCIVERSION 1.00
  if (off == HCSPARAMS) return m->hcs;
  if (off == HCCPARAMS) return m->hcc;
  if (off < CAPLEN || off >= WINDOW) return 0;
  unsigned o = (unsigned)off - CAPLEN;
  if (o == USBSTS) {
    u32 cmd = opreg(m, USBCMD);
    u32 sts = m->sts_events;
    bool running = (cmd & CMD_RUN) && !m->refuse_run;
    if (!running && !m->never_halt) sts |= STS_HALT;
    if (cmd & CMD_PSE) sts |= STS_PSS;
    if (cmd & CMD_ASE) sts |= STS_ASS;
    return sts;
  }
  return opreg(m, o);
}

inline void model_write(struct iomap_model *io, unsigned long off, u32 val, unsigned int) {
  auto *m = container_of(io, struct ehci_model, io);
  if (m->gone || off < CAPLEN || off >= WINDOW) return;
  unsigned o = (unsigned)off - CAPLEN;
  switch (o) {
    case USBCMD:
      if (m->cmd_writes < 32) m->cmd_log[m->cmd_writes] = val;
      m->cmd_writes++;
      if ((val & CMD_RESET) && !m->reset_stuck) {
        memset(m->op, 0, sizeof(m->op));
        m->sts_events = 0;
        opreg(m, USBCMD) = 0x00080000;
        return;
      }
      opreg(m, USBCMD) = val;
      return;
    case USBSTS:
      m->sts_writes++;
      m->sts_events &= ~(val & 0x3f);
      return;
    default:
      if (o >= PORTSC0 && o < PORTSC0 + 4 * MAXPORTS) {
        unsigned p = (o - PORTSC0) / 4;
        m->portsc_written[p] = val;
        u32 old = opreg(m, o);
        // Connect, line status and over-current are the port's; change bits clear by writing 1.
        constexpr u32 ro = PORT_CONNECT | PORT_OC | (3u << 10);
        u32 next = (val & ~(PORT_RWC_BITS | ro)) | (old & ro) | (old & PORT_RWC_BITS & ~val);
        if ((old & PORT_RESET) && !(next & PORT_RESET) && m->port_dev[p] == HIGH_SPEED) next |= PORT_PE;
        if (next & PORT_OWNER) next &= ~(PORT_CONNECT | PORT_PE);  // the device is the companion's now
        opreg(m, o) = next;
        return;
      }
      opreg(m, o) = val;
  }
}

// Each fixture gets a window and a device id of its own; suites pass their own base.
inline int model_ids;
inline unsigned model_base = 0xfd000000u;

struct ehci_fixture {
  struct ehci_model *m;
  struct platform_device *pdev;
  struct usb_host_driver_ops drv;
  struct usb_hcd *hcd;
  bool added;
};

inline bool fixture_make(struct ehci_fixture *f, u32 hcc, u32 hcs = NPORTS | (1u << 4)) {
  *f = {};
  f->m = (struct ehci_model *)kzalloc(sizeof(struct ehci_model), GFP_KERNEL);
  if (!f->m) return false;
  f->m->hcs = hcs;  // by default four ports with power switches
  f->m->hcc = hcc;
  f->m->io.kind = IORESOURCE_MEM;
  f->m->io.bus_start = model_base + 0x1000u * (unsigned)model_ids;
  f->m->io.len = WINDOW;
  f->m->io.cookie = f->m->window;
  f->m->io.read = model_read;
  f->m->io.write = model_write;
  if (iomap_model_add(&f->m->io)) {
    kfree(f->m);
    return false;
  }
  struct platform_device_params p = {};
  p.name = "ehci_model";
  p.id = model_ids++;
  p.dma_mask_value = DMA_BIT_MASK(32);
  f->pdev = platform_device_register_full(&p);
  if (IS_ERR_OR_NULL(f->pdev)) {
    iomap_model_remove(&f->m->io);
    kfree(f->m);
    return false;
  }
  ehci_init_driver(&f->drv, nullptr);
  f->hcd = usb_create_hcd(&f->drv, &f->pdev->dev, dev_name(&f->pdev->dev));
  if (!f->hcd) return false;
  f->hcd->regs = f->m->window;
  return true;
}

inline int fixture_add(struct ehci_fixture *f) {
  int r = usb_add_hcd(f->hcd, 0, 0);
  f->added = r == 0;
  return r;
}

// A controller made and started, each step a check of the case: false where one failed.
inline bool fixture_up(struct ktest *t, struct ehci_fixture *f, u32 hcc = 0, u32 hcs = NPORTS | (1u << 4)) {
  return KT_EXPECT_TRUE(t, fixture_make(f, hcc, hcs)) && KT_EXPECT_EQ(t, fixture_add(f), 0);
}

inline void fixture_free(struct ehci_fixture *f) {
  if (f->hcd) {
    if (f->added) usb_remove_hcd(f->hcd);
    usb_put_hcd(f->hcd);
  }
  if (!IS_ERR_OR_NULL(f->pdev)) platform_device_unregister(f->pdev);
  if (f->m) {
    iomap_model_remove(&f->m->io);
    kfree(f->m);
  }
}


}  // namespace ehci_model_ns
