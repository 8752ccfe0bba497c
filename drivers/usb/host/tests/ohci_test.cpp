// The OHCI controller on a register model: the reset and run bits obeyed,
// interrupt status cleared by writing 1 with separate enable and disable
// registers, firmware that holds the controller until asked (or forever),
// a frame-interval register that loses FSMPS, and a worker that runs the
// lists on every clock tick as the controller would: the periodic branch
// of the frame from the HCCA, then the control and bulk lists, each ED's
// TDs from its head pointer (SETUP and OUT bytes kept, IN bytes served
// from a table, short with or without rounding, stalls and NAKs on
// demand), retired TDs chained into the HCCA done head with WDH.
#include "../ohci.h"

#include "nolvo/completion.h"
#include "nolvo/delay.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/ioport.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/debugfs.h"
#include "nolvo/file.h"
#include "nolvo/fs_open.h"
#include "nolvo/path.h"
#include "../../../../fs/debugfs/debugfs_internal.h"
#include "nolvo/pci.h"
#include "nolvo/platform_device.h"
#include "nolvo/mm.h"
#include "nolvo/scatterlist.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "nolvo/usb.h"
#include "nolvo/x86/pgtable.h"

using namespace ohci;

namespace {

constexpr unsigned WINDOW = 0x100;

struct ohci_model {
  struct iomap_model io;
  u8 window[WINDOW] __aligned(4);
  u32 reg[WINDOW / 4];
  u32 intr_status, intr_enable;
  bool firmware_owned, firmware_stuck, fsmps_lost, gone;
  unsigned hcr_writes;
  // The function behind the ports.
  u8 setup[8];
  unsigned setups;
  u8 in_data[512];
  unsigned in_len, in_pos;
  u8 out_data[12288];
  unsigned out_len;
  bool stall, nak_in;
  bool lists_off;  // frames pass, the lists are not run
  u32 done_accum;
  // Root ports: the port registers' state, resets asked for, devices that leave on reset.
  bool level_rhsc;  // RHSC stays raised while a port change is pending
  u32 rh_status_written;  // HcRhStatus takes commands: the last one
  u16 frame_now;          // the frame the worker runs
  unsigned iso_in_bytes, iso_out_bytes;
  unsigned prs_writes[15];
  bool disconnect_on_reset[15];
  unsigned garbage_reads;  // the AMD-756's: this many reads of HcRhDescriptorA or a port status come back with junk
};

constexpr unsigned PORT_CHANGES = 0x1f0000u;

void port_write(struct ohci_model *m, unsigned p, u32 val) {
  u32 &ps = m->reg[(HC_RH_PORTSTATUS + 4 * p) / 4];
  ps &= ~(val & PORT_CHANGES);
  if (val & RH_PS_CCS) ps &= ~RH_PS_PES;
  if ((val & RH_PS_PES) && (ps & RH_PS_CCS)) ps |= RH_PS_PES;
  if (val & RH_PS_PSS) ps |= RH_PS_PSS;
  if (val & (1u << 3)) ps = (ps & ~RH_PS_PSS) | (1u << 18);
  if (val & (1u << 4)) {
    m->prs_writes[p]++;
    if (ps & RH_PS_CCS) ps |= RH_PS_PES | (1u << 20);
    if (m->disconnect_on_reset[p]) ps = (ps & ~(RH_PS_CCS | RH_PS_PES)) | (1u << 16);
  }
  if (val & (1u << 8)) ps |= 1u << 8;
  if (val & (1u << 9)) ps &= ~(1u << 8);
}

u32 model_read(struct iomap_model *io, unsigned long off, unsigned int) {
  auto *m = container_of(io, struct ohci_model, io);
  if (m->gone) return ~0u;
  if (off >= WINDOW) return 0;
  switch (off) {
    case HC_REVISION:
      return 0x10;
    case HC_INTRSTATUS: {
      u32 st = m->intr_status;
      if (m->level_rhsc)
        for (unsigned p = 0; p < 15; p++)
          if (m->reg[(HC_RH_PORTSTATUS + 4 * p) / 4] & PORT_CHANGES) st |= OHCI_INTR_RHSC;
      return st;
    }
    case HC_INTRENABLE:
    case HC_INTRDISABLE:
      return m->intr_enable;
    case HC_FMINTERVAL:
      return m->fsmps_lost ? m->reg[off / 4] & 0x80003fffu : m->reg[off / 4];
    default:
      if (m->garbage_reads && off == HC_RH_A) {
        m->garbage_reads--;
        return m->reg[off / 4] | 0xfc0fe000u;
      }
      if (m->garbage_reads && off >= HC_RH_PORTSTATUS && off < HC_RH_PORTSTATUS + 4 * 15) {
        m->garbage_reads--;
        return m->reg[off / 4] | 0xffe0fce0u;
      }
      return m->reg[off / 4];
  }
}

void model_write(struct iomap_model *io, unsigned long off, u32 val, unsigned int) {
  auto *m = container_of(io, struct ohci_model, io);
  if (m->gone || off >= WINDOW) return;
  switch (off) {
    case HC_CMDSTATUS:
      if (val & OHCI_HCR) {
        m->hcr_writes++;
        m->reg[HC_CONTROL / 4] = (m->reg[HC_CONTROL / 4] & ~OHCI_CTRL_HCFS) | OHCI_USB_SUSPEND;
        m->intr_enable = 0;
      }
      if ((val & OHCI_OCR) && m->firmware_owned && !m->firmware_stuck) m->reg[HC_CONTROL / 4] &= ~OHCI_CTRL_IR;
      m->reg[off / 4] |= val & (OHCI_CLF | OHCI_BLF);
      return;
    case HC_INTRSTATUS:
      m->intr_status &= ~val;
      return;
    case HC_INTRENABLE:
      m->intr_enable |= val;
      return;
    case HC_INTRDISABLE:
      m->intr_enable &= ~val;
      return;
    case HC_CONTROL:
      // The firmware's routing bit is not the driver's to change.
      m->reg[off / 4] = (val & ~OHCI_CTRL_IR) | (m->reg[off / 4] & OHCI_CTRL_IR);
      return;
    case HC_RH_STATUS:
      m->rh_status_written = val;
      return;
    default:
      if (off >= HC_RH_PORTSTATUS && off < HC_RH_PORTSTATUS + 4 * 15) {
        port_write(m, (unsigned)(off - HC_RH_PORTSTATUS) / 4, val);
        return;
      }
      m->reg[off / 4] = val;
  }
}

int model_ids;

struct ohci_fixture {
  struct ohci_model *m;
  struct platform_device *pdev;
  struct usb_host_driver_ops drv;
  struct usb_hcd *hcd;
  bool added;
};

bool fixture_make(struct ohci_fixture *f, const struct ohci_driver_overrides *over = nullptr) {
  *f = {};
  f->m = (struct ohci_model *)kzalloc(sizeof(struct ohci_model), GFP_KERNEL);
  if (!f->m) return false;
  f->m->reg[HC_FMINTERVAL / 4] = FI;
  f->m->reg[HC_RH_A / 4] = 2;  // two ports
  f->m->io.kind = IORESOURCE_MEM;
  f->m->io.bus_start = 0xfc000000u + 0x1000u * (unsigned)model_ids;
  f->m->io.len = WINDOW;
  f->m->io.cookie = f->m->window;
  f->m->io.read = model_read;
  f->m->io.write = model_write;
  if (iomap_model_add(&f->m->io)) {
    kfree(f->m);
    return false;
  }
  struct platform_device_params p = {};
  p.name = "ohci_model";
  p.id = model_ids++;
  p.dma_mask_value = DMA_BIT_MASK(32);
  f->pdev = platform_device_register_full(&p);
  if (IS_ERR_OR_NULL(f->pdev)) {
    iomap_model_remove(&f->m->io);
    kfree(f->m);
    return false;
  }
  ohci_init_driver(&f->drv, over);
  f->hcd = usb_create_hcd(&f->drv, &f->pdev->dev, dev_name(&f->pdev->dev));
  if (!f->hcd) return false;
  f->hcd->regs = f->m->window;
  return true;
}

int fixture_add(struct ohci_fixture *f) {
  int r = usb_add_hcd(f->hcd, 0, 0);
  f->added = r == 0;
  return r;
}

void fixture_free(struct ohci_fixture *f) {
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

// A controller made and started, each step a check of the case: false where one failed.
bool fixture_up(struct ktest *t, struct ohci_fixture *f) {
  return KT_EXPECT_TRUE(t, fixture_make(f)) && KT_EXPECT_EQ(t, fixture_add(f), 0);
}

u32 reg(struct ohci_fixture *f, unsigned off) { return f->m->reg[off / 4]; }

void t_driver_table(struct ktest *t) {
  static const struct ohci_driver_overrides over = {"glue product", 48, nullptr};
  struct usb_host_driver_ops a, b;
  ohci_init_driver(&a, nullptr);
  ohci_init_driver(&b, &over);
  KT_EXPECT_STREQ(t, a.description, "ohci_hcd");
  KT_EXPECT_STREQ(t, a.product_desc, "OHCI Host Controller");
  KT_EXPECT_STREQ(t, b.product_desc, "glue product");
  KT_EXPECT_EQ(t, a.flags, 0x13);
  KT_EXPECT_EQ(t, b.hcd_priv_size, sizeof(struct ohci_hcd) + 48);
  KT_EXPECT_TRUE(t, a.reset == ohci_setup && a.hub_control == ohci_hub_control);
}

// Set-up and run: the take-over from firmware, the registers written, and the two failures of the frame interval.
void t_setup_and_run(struct ktest *t) {
  static const struct {
    bool firmware, fsmps_lost;
    int ret;
    const char *msg;
  } cases[] = {
      {false, false, 0, nullptr},
      {true, false, 0, nullptr},
      {false, true, -EOVERFLOW, "init err ("},
  };
  for (const auto &c : cases) {
    struct ohci_fixture f;
    KT_ASSERT_TRUE(t, fixture_make(&f));
    f.m->firmware_owned = c.firmware;
    if (c.firmware) f.m->reg[HC_CONTROL / 4] = OHCI_CTRL_IR;
    f.m->fsmps_lost = c.fsmps_lost;
    ktest_capture_buffer<2048> cap;
    cap.start();
    int r = fixture_add(&f);
    cap.stop();
    KT_EXPECT_EQ(t, r, c.ret);
    struct ohci_hcd *o = hcd_to_ohci(f.hcd);
    if (c.msg) {
      KT_EXPECT_TRUE(t, cap.has(c.msg));
      KT_EXPECT_TRUE(t, cap.has("can't start"));
      KT_EXPECT_EQ(t, f.m->hcr_writes, 2u);  // tried again with the init-reset quirk
    } else if (r == 0) {
      KT_EXPECT_EQ(t, reg(&f, HC_CONTROL), 0x83u);
      KT_EXPECT_EQ(t, reg(&f, HC_HCCA), (u32)o->hcca_dma);
      KT_EXPECT_EQ(t, o->hcca_dma & 0xff, 0u);
      KT_EXPECT_EQ(t, reg(&f, HC_FMINTERVAL) & 0x7fffffffu, 0x27782edfu);
      KT_EXPECT_EQ(t, reg(&f, HC_FMINTERVAL) & FIT, FIT);  // inverted from the register's
      KT_EXPECT_EQ(t, reg(&f, HC_PERIODICSTART), 0x2a2fu);
      KT_EXPECT_EQ(t, f.m->intr_enable, 0x8000005au);
      KT_EXPECT_EQ(t, reg(&f, HC_RH_A) & (RH_A_NOCP | RH_A_OCPM | RH_A_NPS), RH_A_OCPM);
      KT_EXPECT_EQ(t, reg(&f, HC_RH_B), 0xffff0000u);
      KT_EXPECT_EQ(t, f.m->rh_status_written, RH_HS_LPSC);
      KT_EXPECT_EQ(t, o->num_ports, 2);
      KT_EXPECT_EQ(t, (int)o->rh_state, (int)OHCI_RH_RUNNING);
      // Quiet ports: the first root-hub poll stops polling and leaves RHSC on.
      KT_EXPECT_FALSE(t, hcd_flag(f.hcd, HCD_FLAG_POLL_RH));
      o->hcca->frame_no = 0x1234;
      KT_EXPECT_EQ(t, f.drv.get_frame_number(f.hcd), 0x1234);
      KT_EXPECT_EQ(t, reg(&f, HC_CONTROL) & OHCI_CTRL_IR, 0u);
    }
    fixture_free(&f);
  }
}

// The interrupt: gone, unclaimed, unrecoverable error, root-hub change.
void t_interrupt(struct ktest *t) {
  static const struct {
    u32 status;
    bool gone;
    irqreturn_t ret;
    bool dies;
    const char *msg;
  } cases[] = {
      {0, false, IRQ_UNCLAIMED, false, nullptr},
      {OHCI_INTR_SO, false, IRQ_UNCLAIMED, false, nullptr},  // not enabled
      {OHCI_INTR_UE, false, IRQ_CLAIMED, true, "OHCI Unrecoverable Error, disabled"},
      {OHCI_INTR_RHSC, false, IRQ_CLAIMED, false, nullptr},
      {0, true, IRQ_CLAIMED, true, nullptr},
  };
  for (const auto &c : cases) {
    struct ohci_fixture f;
    if (!fixture_up(t, &f)) return;
    struct ohci_hcd *o = hcd_to_ohci(f.hcd);
    f.m->intr_status = c.status;
    f.m->gone = c.gone;
    ktest_capture_buffer<2048> cap;
    cap.start();
    unsigned long flags;
    local_irq_save(flags);
    irqreturn_t r = f.drv.irq(f.hcd);
    local_irq_restore(flags);
    cap.stop();
    f.m->gone = false;
    KT_EXPECT_EQ(t, r, c.ret);
    KT_EXPECT_EQ(t, hcd_flag(f.hcd, HCD_FLAG_DEAD), c.dies);
    if (c.msg) KT_EXPECT_TRUE(t, cap.has(c.msg));
    if (c.dies) KT_EXPECT_EQ(t, (int)o->rh_state, (int)OHCI_RH_HALTED);
    if (c.status == OHCI_INTR_RHSC) {
      // Disabled by the handler, on again from the root-hub poll that found the ports quiet.
      KT_EXPECT_EQ(t, f.m->intr_enable & OHCI_INTR_RHSC, OHCI_INTR_RHSC);
      KT_EXPECT_EQ(t, f.m->intr_status, 0u);
    }
    fixture_free(&f);
  }
}

// ---- devices ------------------------------------------------------------------------------------------

struct usb_endpoint_entry eps[4];

void ep_init(struct usb_device *udev, unsigned i, u8 addr, u8 type, u16 maxp, u8 interval) {
  eps[i] = {};
  eps[i].desc = {7, USB_DT_ENDPOINT, addr, type, maxp, interval};
  eps[i].enabled = 1;
  INIT_LIST_HEAD(&eps[i].urb_list);
  if (addr & USB_DIR_IN)
    udev->ep_in[addr & 0xf] = &eps[i];
  else
    udev->ep_out[addr & 0xf] = &eps[i];
}

struct usb_device *attach(struct ohci_fixture *f) {
  struct usb_device *udev = usb_alloc_dev(f->hcd->self.root_hub, &f->hcd->self, 1);
  if (!udev) return nullptr;
  udev->speed = USB_SPEED_FULL;
  udev->level = 1;
  udev->devnum = 3;
  udev->state = USB_STATE_CONFIGURED;
  udev->ep0.desc.wMaxPacketSize = 64;
  ep_init(udev, 0, 0x81, USB_ENDPOINT_XFER_BULK, 64, 0);
  ep_init(udev, 1, 0x02, USB_ENDPOINT_XFER_BULK, 64, 0);
  ep_init(udev, 2, 0x83, USB_ENDPOINT_XFER_INT, 8, 64);
  return udev;
}

void detach(struct usb_device *udev) {
  for (auto &ep : eps)
    if (ep.enabled) usb_hcd_disable_endpoint(udev, &ep);
  usb_hcd_disable_endpoint(udev, &udev->ep0);
  for (int i = 0; i < 16; i++) udev->ep_in[i] = udev->ep_out[i] = nullptr;
  udev->state = USB_STATE_NOTATTACHED;
  usb_put_dev(udev);
}

// A started controller with the full-speed device attached, each step a check of the case: nullptr where
// one failed.
struct usb_device *device_up(struct ktest *t, struct ohci_fixture *f) {
  if (!fixture_up(t, f)) return nullptr;
  struct usb_device *udev = attach(f);
  KT_EXPECT_TRUE(t, udev != nullptr);
  return udev;
}

void device_down(struct usb_device *udev, struct ohci_fixture *f) {
  detach(udev);
  fixture_free(f);
}

void noop_complete(struct urb *) {}

// The text of the controller's debug file usb/ohci/<bus>/name, read as a reader would.
bool read_debug_file(struct ktest *t, struct usb_hcd *hcd, const char *name, char *text, size_t size) {
  const char *path[] = {"usb", "ohci", hcd->self.bus_name, name};
  struct dentry *d = nullptr;
  for (const char *part : path) {
    struct dentry *next = debugfs_lookup(part, d);
    if (d) dput(d);
    if (IS_ERR_OR_NULL(next)) return false;
    d = next;
  }
  struct path p = {debugfs_internal_mount(), d};
  struct file *f = dentry_open(&p, O_RDONLY, current_cred());
  dput(d);
  if (IS_ERR(f)) return false;
  text[0] = 0;
  {
    ktest_user_window win(t, 0x30000000, 1);
    if (win) {
      loff_t pos = 0;
      ssize_t n = f->f_op->read(f, (char *)win.user(0), size - 1, &pos);
      if (n > 0) memcpy(text, &win.obj<char>(0), (size_t)n);
      text[n > 0 ? n : 0] = 0;
    }
  }
  __fput_sync(f);
  return true;
}

struct hc_worker;
void worker_start(struct hc_worker *w, struct ohci_fixture *f);
void worker_stop(struct hc_worker *w);
struct hc_worker *idle_worker(struct ohci_fixture *f);

// The TDs of URBs, seen before the controller runs them.
void t_tds(struct ktest *t) {
  struct ohci_fixture f;
  struct usb_device *udev = device_up(t, &f);
  if (!udev) return;
  struct hc_worker *w = idle_worker(&f);
  u8 *buf = (u8 *)kzalloc(12288, GFP_KERNEL);
  static u8 setup_in[8] = {0x80, 6, 0, 1, 0, 0, 8, 0};
  static u8 setup_none[8] = {0x00, 9, 1, 0, 0, 0, 0, 0};
  constexpr u32 DI6 = TD_DI_SET6;
  static const struct {
    unsigned kind;  // 0 bulk OUT, 1 bulk OUT short-not-ok... control IN, control without data
    unsigned len, flags;
    unsigned ntds;
    u32 info[3];
    unsigned lengths[3];
  } cases[] = {
      {0, 10000, 0, 3, {0xf0080000 | DI6, 0xf0080000 | DI6, 0xf00c0000}, {4096, 4096, 1808}},
      {1, 1024, URB_SHORT_NOT_OK, 1, {0xf0100000, 0, 0}, {1024, 0, 0}},
      {2, 8, 0, 3, {0xf2000000 | DI6, 0xf3140000 | DI6, 0xf3080000}, {8, 8, 0}},
      {3, 0, 0, 2, {0xf2000000 | DI6, 0xf3100000, 0}, {8, 0, 0}},
      {0, 128, URB_ZERO_PACKET, 2, {0xf00c0000 | DI6, 0xf00c0000, 0}, {128, 0, 0}},
      // A control URB's status stage ends it: no zero-length data TD is counted, so its last TD interrupts.
      {3, 0, URB_ZERO_PACKET, 2, {0xf2000000 | DI6, 0xf3100000, 0}, {8, 0, 0}},
  };
  for (const auto &c : cases) {
    struct urb *urb = usb_alloc_urb(0, GFP_KERNEL);
    switch (c.kind) {
      case 0:
        usb_fill_bulk_urb(urb, udev, usb_sndbulkpipe(udev, 2), buf, (int)c.len, noop_complete, nullptr);
        break;
      case 1:
        usb_fill_bulk_urb(urb, udev, usb_rcvbulkpipe(udev, 1), buf, (int)c.len, noop_complete, nullptr);
        break;
      case 2:
        usb_fill_control_urb(urb, udev, usb_rcvctrlpipe(udev, 0), setup_in, buf, (int)c.len, noop_complete, nullptr);
        break;
      default:
        usb_fill_control_urb(urb, udev, usb_sndctrlpipe(udev, 0), setup_none, nullptr, 0, noop_complete, nullptr);
    }
    urb->transfer_flags |= c.flags;
    KT_EXPECT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), 0);
    auto *priv = (struct urb_priv *)urb->hcpriv;
    KT_ASSERT_TRUE(t, priv != nullptr);
    KT_EXPECT_EQ(t, priv->length, c.ntds);
    struct ed *ed = priv->ed;
    unsigned n = 0;
    struct td *td;
    list_for_each_entry(td, &ed->td_list, td_list) {
      if (n < 3) {
        KT_EXPECT_EQ(t, td->hwINFO, c.info[n]);
        unsigned len = td->hwBE ? td->hwBE - td->hwCBP + 1 : 0;
        KT_EXPECT_EQ(t, len, c.lengths[n]);
      }
      n++;
    }
    KT_EXPECT_EQ(t, n, c.ntds);
    KT_EXPECT_EQ(t, ed->state, ED_OPER);
    KT_EXPECT_EQ(t, ed->hwTailP, (u32)ed->dummy->td_dma);
    usb_kill_urb(urb);  // the lists are not run: the unlink ends at the next frame
    KT_EXPECT_EQ(t, urb->status, -ENOENT);
    usb_free_urb(urb);
  }
  // Control data above 4096 bytes is refused.
  struct urb *urb = usb_alloc_urb(0, GFP_KERNEL);
  usb_fill_control_urb(urb, udev, usb_rcvctrlpipe(udev, 0), setup_in, buf, 4097, noop_complete, nullptr);
  KT_EXPECT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), -EMSGSIZE);
  usb_free_urb(urb);
  kfree(buf);
  worker_stop(w);
  device_down(udev, &f);
}

// Bulk URBs over scatter-gather lists that reach past the transfer: TDs only as far as the transfer goes.
void t_sg_tds(struct ktest *t) {
  struct ohci_fixture f;
  struct usb_device *udev = device_up(t, &f);
  if (!udev) return;
  struct hc_worker *w = idle_worker(&f);
  static const struct {
    unsigned entries[2];
    unsigned len, ntds;
    unsigned lengths[2];
  } cases[] = {
      {{8192, 0}, 4096, 1, {4096, 0}},
      {{4096, 4096}, 4096, 1, {4096, 0}},
      {{4096, 4096}, 4196, 2, {4096, 100}},
  };
  for (const auto &c : cases) {
    static struct scatterlist sg[2];
    u8 *bufs[2] = {};
    unsigned n_sg = c.entries[1] ? 2 : 1;
    sg_init_table(sg, n_sg);
    for (unsigned i = 0; i < n_sg; i++) {
      bufs[i] = (u8 *)kzalloc(c.entries[i], GFP_KERNEL);
      KT_ASSERT_TRUE(t, bufs[i] != nullptr);
      sg_set_page(&sg[i], virt_to_page(bufs[i]), c.entries[i], (unsigned)((unsigned long)bufs[i] & (PAGE_SIZE - 1)));
    }
    struct urb *urb = usb_alloc_urb(0, GFP_KERNEL);
    usb_fill_bulk_urb(urb, udev, usb_sndbulkpipe(udev, 2), nullptr, (int)c.len, noop_complete, nullptr);
    urb->sg = sg;
    urb->num_sgs = (int)n_sg;
    KT_EXPECT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), 0);
    auto *priv = (struct urb_priv *)urb->hcpriv;
    KT_ASSERT_TRUE(t, priv != nullptr);
    KT_EXPECT_EQ(t, priv->length, c.ntds);
    unsigned n = 0;
    struct td *td;
    list_for_each_entry(td, &priv->ed->td_list, td_list) {
      unsigned len = td->hwBE ? td->hwBE - td->hwCBP + 1 : 0;
      if (n < 2) KT_EXPECT_EQ(t, len, c.lengths[n]);
      n++;
    }
    KT_EXPECT_EQ(t, n, c.ntds);
    usb_kill_urb(urb);
    usb_free_urb(urb);
    for (u8 *b : bufs) kfree(b);
  }
  worker_stop(w);
  device_down(udev, &f);
}

// Disabling an endpoint whose unlink never ends (no frames pass): after the wait the ED leaves the driver's lists.
void t_endpoint_disable_timeout(struct ktest *t) {
  struct ohci_fixture f;
  struct usb_device *udev = device_up(t, &f);
  if (!udev) return;
  struct ohci_hcd *o = hcd_to_ohci(f.hcd);
  u8 *buf = (u8 *)kzalloc(64, GFP_KERNEL);
  struct urb *urb = usb_alloc_urb(0, GFP_KERNEL);
  usb_fill_bulk_urb(urb, udev, usb_sndbulkpipe(udev, 2), buf, 64, noop_complete, nullptr);
  KT_ASSERT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), 0);
  auto *ed = (struct ed *)eps[1].hcpriv;
  KT_ASSERT_TRUE(t, ed != nullptr);
  // The controller retires the one TD into the done queue and stops counting frames.
  unsigned long flags;
  local_irq_save(flags);
  struct td *td = list_first_entry(&ed->td_list, struct td, td_list);
  td->hwINFO &= ~TD_CC;
  td->hwCBP = 0;
  ed->hwHeadP = (ed->hwTailP & TD_MASK) | (ed->hwHeadP & ED_C);
  td->hwNextTD = 0;
  o->hcca->done_head = (u32)td->td_dma;
  f.m->intr_status |= OHCI_INTR_WDH;
  f.drv.irq(f.hcd);
  local_irq_restore(flags);
  KT_EXPECT_EQ(t, urb->status, 0);
  KT_EXPECT_EQ(t, ed->state, ED_UNLINK);
  KT_EXPECT_TRUE(t, o->ed_rm_list == ed);
  ktest_capture_buffer<1024> cap;
  cap.start();
  usb_hcd_disable_endpoint(udev, &eps[1]);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("ED unlink timeout"));
  KT_EXPECT_TRUE(t, eps[1].hcpriv == nullptr);
  KT_EXPECT_TRUE(t, o->ed_rm_list == nullptr);
  KT_EXPECT_TRUE(t, list_empty(&o->eds_in_use));
  usb_free_urb(urb);
  kfree(buf);
  device_down(udev, &f);
}

// The periodic tree: interval 64 runs every 32 frames; the 900 us frame budget; the least loaded branch.
void t_periodic_tree(struct ktest *t) {
  struct ohci_fixture f;
  struct usb_device *udev = device_up(t, &f);
  if (!udev) return;
  struct ohci_hcd *o = hcd_to_ohci(f.hcd);
  struct hc_worker *w = idle_worker(&f);
  u8 *buf = (u8 *)kzalloc(8, GFP_KERNEL);
  struct urb *urb = usb_alloc_urb(0, GFP_KERNEL);
  usb_fill_int_urb(urb, udev, usb_rcvintpipe(udev, 3), buf, 8, noop_complete, nullptr, 64);
  KT_ASSERT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), 0);
  auto *ed = (struct ed *)eps[2].hcpriv;
  KT_EXPECT_EQ(t, ed->interval, 32u);
  unsigned links = 0;
  for (unsigned i = 0; i < 32; i++) links += o->hcca->int_table[i] == (u32)ed->dma;
  KT_EXPECT_EQ(t, links, 1u);
  KT_EXPECT_EQ(t, o->load[ed->branch], (int)ed->load);
  KT_EXPECT_EQ(t, reg(&f, HC_CONTROL) & (OHCI_CTRL_PLE | OHCI_CTRL_IE), OHCI_CTRL_PLE | OHCI_CTRL_IE);
  usb_kill_urb(urb);
  KT_EXPECT_EQ(t, o->load[ed->branch], 0);
  KT_EXPECT_EQ(t, reg(&f, HC_CONTROL) & OHCI_CTRL_PLE, 0u);
  usb_free_urb(urb);
  kfree(buf);
  worker_stop(w);
  detach(udev);

  static const struct {
    int preload[4];  // branches 0-3, repeated every 4
    int interval, load, branch;
  } cases[] = {
      {{500, 500, 500, 500}, 1, 500, -ENOSPC},  // two 500 us EDs every frame
      {{500, 500, 500, 500}, 1, 400, 0},
      {{100, 50, 100, 50}, 2, 10, 1},
      {{100, 100, 100, 100}, 4, 10, 0},         // ties keep the lower branch
      {{900, 0, 900, 0}, 2, 1, 1},
      {{900, 900, 900, 900}, 4, 1, -ENOSPC},
  };
  for (const auto &c : cases) {
    for (unsigned i = 0; i < 32; i++) o->load[i] = c.preload[i % 4];
    KT_EXPECT_EQ(t, ohci_balance(o, c.interval, c.load), c.branch);
  }
  for (auto &l : o->load) l = 0;
  fixture_free(&f);
}

// ---- the list-running worker ----------------------------------------------------------------------------

struct hc_worker {
  struct wheel_timer timer;
  struct ohci_fixture *f;
  bool running;
};

void td_bytes(struct td *td, u8 *bytes, unsigned n, bool to_memory) {
  for (unsigned i = 0; i < n; i++) {
    u8 *p = (u8 *)__va(td->hwCBP + i);
    if (to_memory)
      *p = bytes[i];
    else
      bytes[i] = *p;
  }
}

void retire(struct ohci_model *m, struct ed *ed, struct td *td, unsigned cc, u32 cbp) {
  td->hwINFO = (td->hwINFO & ~TD_CC) | (cc << 28);
  td->hwCBP = cbp;
  u32 next = td->hwNextTD & TD_MASK;
  td->hwNextTD = m->done_accum;
  m->done_accum = (u32)td->td_dma;
  ed->hwHeadP = next | (ed->hwHeadP & (ED_C | ED_H)) | (cc ? ED_H : 0);
}

// An isochronous ED: every TD whose frame has come (one packet each).
void run_iso_ed(struct ohci_model *m, struct ed *ed) {
  for (int guard = 0; guard < 16; guard++) {
    u32 head = ed->hwHeadP & TD_MASK;
    if (head == (ed->hwTailP & TD_MASK)) return;
    auto *td = (struct td *)__va(head);
    u16 fr = (u16)(td->hwINFO & 0xffff);
    if ((s16)(fr - m->frame_now) > 0) return;  // not yet
    u32 start = (td->hwCBP & ~0xfffu) | (td->hwPSW[0] & 0xfff);
    unsigned len = td->hwBE ? td->hwBE - start + 1 : 0;
    if (ed->hwINFO & ED_IN) {
      for (unsigned i = 0; i < len; i++) *(u8 *)__va(start + i) = 0x5a;
      m->iso_in_bytes += len;
      td->hwPSW[0] = (u16)len;  // CC 0, the size received
    } else {
      m->iso_out_bytes += len;
      td->hwPSW[0] = 0;
    }
    retire(m, ed, td, 0, 0);
  }
}

// Runs one ED: all its TDs, or one for a periodic ED.
void run_ed(struct ohci_model *m, struct ed *ed, bool periodic) {
  if ((ed->hwINFO & ED_ISO) && !(ed->hwINFO & ED_SKIP)) {
    run_iso_ed(m, ed);
    return;
  }
  for (int guard = 0; guard < 16; guard++) {
    if (ed->hwINFO & ED_SKIP) return;
    if (ed->hwHeadP & ED_H) return;
    u32 head = ed->hwHeadP & TD_MASK;
    if (head == (ed->hwTailP & TD_MASK)) return;
    auto *td = (struct td *)__va(head);
    unsigned len = td->hwBE ? td->hwBE - td->hwCBP + 1 : 0;
    u32 dp = td->hwINFO & TD_DP;
    if (dp == TD_DP_SETUP) {
      td_bytes(td, m->setup, 8, false);
      m->setups++;
      m->in_pos = 0;
      retire(m, ed, td, 0, 0);
    } else if (m->stall) {
      retire(m, ed, td, TD_CC_STALL, td->hwCBP);
      return;
    } else if (dp == TD_DP_OUT) {
      if (m->out_len + len <= sizeof(m->out_data)) td_bytes(td, m->out_data + m->out_len, len, false);
      m->out_len += len;
      retire(m, ed, td, 0, 0);
    } else {
      if (m->nak_in && len) return;
      unsigned left = m->in_len - m->in_pos, done = len < left ? len : left;
      td_bytes(td, m->in_data + m->in_pos, done, true);
      m->in_pos += done;
      if (done == len)
        retire(m, ed, td, 0, 0);
      else  // short: rounding makes it no error
        retire(m, ed, td, (td->hwINFO & TD_R) ? 0 : TD_DATAUNDERRUN, td->hwCBP + done);
    }
    if (periodic) return;
  }
}

void run_list(struct ohci_model *m, u32 head, bool periodic) {
  for (int n = 0; head && n < 32; n++) {
    auto *ed = (struct ed *)__va(head & ~0xfu);
    run_ed(m, ed, periodic);
    head = ed->hwNextED;
  }
}

void worker_fn(struct wheel_timer *tm) {
  struct hc_worker *w = container_of(tm, struct hc_worker, timer);
  struct ohci_model *m = w->f->m;
  unsigned long flags;
  local_irq_save(flags);
  u32 ctl = m->reg[HC_CONTROL / 4];
  if ((ctl & OHCI_CTRL_HCFS) == OHCI_USB_OPER && m->reg[HC_HCCA / 4]) {
    auto *hcca = (struct ohci_hcca *)__va(m->reg[HC_HCCA / 4]);
    hcca->frame_no++;
    m->frame_now = hcca->frame_no;
    m->intr_status |= OHCI_INTR_SF;
    if (m->lists_off) ctl &= ~(OHCI_CTRL_PLE | OHCI_CTRL_CLE | OHCI_CTRL_BLE);
    if (ctl & OHCI_CTRL_PLE) run_list(m, hcca->int_table[hcca->frame_no % 32], true);
    if (ctl & OHCI_CTRL_CLE) run_list(m, m->reg[HC_CONTROLHEAD / 4], false);
    if (ctl & OHCI_CTRL_BLE) run_list(m, m->reg[HC_BULKHEAD / 4], false);
    if (m->done_accum && !hcca->done_head && !(m->intr_status & OHCI_INTR_WDH)) {
      hcca->done_head = m->done_accum;
      m->done_accum = 0;
      m->intr_status |= OHCI_INTR_WDH;
    }
    if ((m->intr_enable & OHCI_INTR_MIE) && (m->intr_status & m->intr_enable)) w->f->drv.irq(w->f->hcd);
  }
  local_irq_restore(flags);
  if (w->running) mod_timer(&w->timer, jiffies + 1);
}

void worker_start(struct hc_worker *w, struct ohci_fixture *f) {
  w->f = f;
  w->running = true;
  init_timer_key(&w->timer, worker_fn, 0, "ohci_model", nullptr);
  mod_timer(&w->timer, jiffies + 1);
}

void worker_stop(struct hc_worker *w) {
  w->running = false;
  while (try_to_del_timer_sync(&w->timer) < 0) msleep(1);
  del_timer(&w->timer);
}

// A worker that counts frames but runs no list.
struct hc_worker *idle_worker(struct ohci_fixture *f) {
  static struct hc_worker w;
  w = {};
  f->m->lists_off = true;
  worker_start(&w, f);
  return &w;
}

// Transfers run by the modelled controller: control reads, bulk writes and short reads, stalls, interrupt reports.
void t_transfers(struct ktest *t) {
  struct ohci_fixture f;
  struct usb_device *udev = device_up(t, &f);
  if (!udev) return;
  struct ohci_hcd *o = hcd_to_ohci(f.hcd);
  struct ohci_model *m = f.m;
  static const u8 desc[18] = {18, 1, 0x10, 0x01, 0, 0, 0, 64, 0x27, 0x06, 0x01, 0x00, 0, 0, 1, 2, 3, 1};
  memcpy(m->in_data, desc, 18);
  m->in_len = 18;
  static struct hc_worker w;
  w = {};
  worker_start(&w, &f);
  u8 *buf = (u8 *)kzalloc(12288, GFP_KERNEL);

  int r = usb_control_msg(udev, usb_rcvctrlpipe(udev, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN, USB_DT_DEVICE << 8, 0,
                          buf, 64, 1000);
  KT_EXPECT_EQ(t, r, 18);
  KT_EXPECT_MEMEQ(t, buf, desc, 18);
  static const u8 want_setup[8] = {0x80, 6, 0, 1, 0, 0, 64, 0};
  KT_EXPECT_MEMEQ(t, m->setup, want_setup, 8);

  // A bulk write of 10000 bytes in three TDs, byte-exact.
  for (int i = 0; i < 10000; i++) buf[i] = (u8)(i * 13 + 1);
  int actual = -1;
  KT_EXPECT_EQ(t, usb_bulk_msg(udev, usb_sndbulkpipe(udev, 2), buf, 10000, &actual, 1000), 0);
  KT_EXPECT_EQ(t, actual, 10000);
  KT_EXPECT_EQ(t, m->out_len, 10000u);
  KT_EXPECT_MEMEQ(t, m->out_data, buf, 10000);

  // A short read: with rounding it completes; without, the ED halts and the URB gets -121.
  m->in_pos = 0;
  m->in_len = 100;
  actual = -1;
  KT_EXPECT_EQ(t, usb_bulk_msg(udev, usb_rcvbulkpipe(udev, 1), buf, 512, &actual, 1000), 0);
  KT_EXPECT_EQ(t, actual, 100);
  {
    static struct completion done;
    init_completion(&done);
    struct urb *urb = usb_alloc_urb(0, GFP_KERNEL);
    usb_fill_bulk_urb(urb, udev, usb_rcvbulkpipe(udev, 1), buf, 512,
                      [](struct urb *u) { complete((struct completion *)u->context); }, &done);
    urb->transfer_flags |= URB_SHORT_NOT_OK;
    m->in_pos = 0;
    KT_ASSERT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), 0);
    KT_EXPECT_TRUE(t, wait_for_completion_timeout(&done, HZ) > 0);
    KT_EXPECT_EQ(t, urb->status, -EREMOTEIO);
    KT_EXPECT_EQ(t, urb->actual_length, 100u);
    usb_free_urb(urb);
  }
  // The ED runs again after the failed URB.
  m->in_pos = 0;
  m->in_len = 18;
  KT_EXPECT_EQ(t, usb_bulk_msg(udev, usb_rcvbulkpipe(udev, 1), buf, 64, &actual, 1000), 0);
  KT_EXPECT_EQ(t, actual, 18);

  // A stall, and the queue goes on after it.
  m->stall = true;
  r = usb_control_msg(udev, usb_rcvctrlpipe(udev, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN, USB_DT_DEVICE << 8, 0, buf,
                      18, 1000);
  KT_EXPECT_EQ(t, r, -EPIPE);
  m->stall = false;
  m->in_pos = 0;
  r = usb_control_msg(udev, usb_rcvctrlpipe(udev, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN, USB_DT_DEVICE << 8, 0, buf,
                      18, 1000);
  KT_EXPECT_EQ(t, r, 18);

  // A read never answered is unlinked over a frame boundary; the ED is reusable.
  m->nak_in = true;
  KT_EXPECT_EQ(t, usb_bulk_msg(udev, usb_rcvbulkpipe(udev, 1), buf, 64, &actual, 50), -ETIMEDOUT);
  m->nak_in = false;
  m->in_pos = 0;
  KT_EXPECT_EQ(t, usb_bulk_msg(udev, usb_rcvbulkpipe(udev, 1), buf, 64, &actual, 1000), 0);
  KT_EXPECT_EQ(t, actual, 18);

  // Interrupt reports through the periodic branch.
  static const u8 report[8] = {0, 0, 0x05, 0, 0, 0, 0, 0};
  for (int round = 0; round < 2; round++) {
    memcpy(m->in_data, report, 8);
    m->in_pos = 0;
    m->in_len = 8;
    memset(buf, 0xee, 8);
    KT_EXPECT_EQ(t, usb_interrupt_msg(udev, usb_rcvintpipe(udev, 3), buf, 8, &actual, 2000), 0);
    KT_EXPECT_EQ(t, actual, 8);
    KT_EXPECT_MEMEQ(t, buf, report, 8);
  }
  KT_EXPECT_EQ(t, f.hcd->self.bandwidth_int_reqs, 0);

  // Idle EDs leave their lists; PLE goes off with the last periodic request.
  for (int i = 0; i < 100 && !list_empty(&o->eds_in_use); i++) msleep(5);
  KT_EXPECT_TRUE(t, list_empty(&o->eds_in_use));
  KT_EXPECT_EQ(t, reg(&f, HC_CONTROL) & OHCI_CTRL_PLE, 0u);
  worker_stop(&w);
  kfree(buf);
  device_down(udev, &f);
}

// The root hub: 8 ports (a 2-byte bitmap, an 11-byte descriptor), a level-triggered RHSC, requests and resets.
void t_root_hub(struct ktest *t) {
  struct ohci_fixture f;
  KT_ASSERT_TRUE(t, fixture_make(&f));
  f.m->reg[HC_RH_A / 4] = 8;
  // The controller set up and run without a registered root hub: no hub driver acts on these ports.
  set_bit(HCD_FLAG_HW_ACCESSIBLE, &f.hcd->flags);
  KT_ASSERT_EQ(t, f.drv.reset(f.hcd), 0);
  KT_ASSERT_EQ(t, f.drv.start(f.hcd), 0);
  struct ohci_hcd *o = hcd_to_ohci(f.hcd);
  KT_EXPECT_EQ(t, o->num_ports, 8);
  auto hub = [&](u16 req, u16 value, u16 index, char *buf = nullptr, u16 len = 0) {
    return f.drv.hub_control(f.hcd, req, value, index, buf, len);
  };
  char desc[16];
  memset(desc, 0, sizeof(desc));
  KT_EXPECT_EQ(t, hub(0xa006, 0x2900, 0, desc, sizeof(desc)), 0);
  static const u8 want[11] = {11, 0x29, 8, 0x08, 0, 0, 0, 0, 0, 0xff, 0xff};
  KT_EXPECT_MEMEQ(t, desc, want, 11);

  // A connection change on port 8 with RHSC level-triggered: polled, RHSC kept off until the change is cleared.
  f.m->level_rhsc = true;
  f.m->reg[(HC_RH_PORTSTATUS + 4 * 7) / 4] = RH_PS_CCS | (1u << 8) | (1u << 16);
  f.m->intr_enable &= ~OHCI_INTR_RHSC;  // as the interrupt handler leaves it
  char bm[2] = {0x55, 0x55};
  KT_EXPECT_EQ(t, f.drv.hub_status_data(f.hcd, bm), 2);
  KT_EXPECT_EQ(t, bm[0], 0);
  KT_EXPECT_EQ(t, bm[1], 1);
  KT_EXPECT_TRUE(t, hcd_flag(f.hcd, HCD_FLAG_POLL_RH));
  KT_EXPECT_EQ(t, f.m->intr_enable & OHCI_INTR_RHSC, 0u);
  char ps[4];
  KT_EXPECT_EQ(t, hub(0xa300, 0, 8, ps, 4), 0);
  KT_EXPECT_EQ(t, (u8)ps[0], 0x01);
  KT_EXPECT_EQ(t, (u8)ps[2], 0x01);
  KT_EXPECT_EQ(t, hub(0x2301, 16, 8), 0);
  KT_EXPECT_EQ(t, f.drv.hub_status_data(f.hcd, bm), 0);
  KT_EXPECT_FALSE(t, hcd_flag(f.hcd, HCD_FLAG_POLL_RH));
  KT_EXPECT_EQ(t, f.m->intr_enable & OHCI_INTR_RHSC, OHCI_INTR_RHSC);

  // Resets: 50 ms of pulses while the frame counter stands still gives six; a device that leaves stops them.
  f.m->reg[(HC_RH_PORTSTATUS + 0) / 4] = RH_PS_CCS | (1u << 8);
  f.m->reg[(HC_RH_PORTSTATUS + 4) / 4] = RH_PS_CCS | (1u << 8);
  f.m->disconnect_on_reset[1] = true;
  KT_EXPECT_EQ(t, hub(0x2303, 4, 1), 0);
  KT_EXPECT_EQ(t, hub(0x2303, 4, 2), 0);
  KT_EXPECT_EQ(t, f.m->prs_writes[0], 6u);
  KT_EXPECT_EQ(t, f.m->prs_writes[1], 1u);
  KT_EXPECT_EQ(t, hub(0xa300, 0, 1, ps, 4), 0);
  KT_EXPECT_EQ(t, (u8)ps[0] & 0x3, 0x3);       // connected and enabled
  KT_EXPECT_EQ(t, (u8)ps[2] & 0x10, 0x10);     // reset change
  KT_EXPECT_EQ(t, hub(0xa300, 0, 2, ps, 4), 0);
  KT_EXPECT_EQ(t, (u8)ps[0] & 0x1, 0);

  // The features that write one bit, and the requests refused.
  static const struct {
    u16 req, value, index;
    int ret;
    unsigned port;
    u32 bits_set, bits_clear;
  } reqs[] = {
      {0x2303, 2, 3, 0, 2, RH_PS_PSS, 0},     {0x2301, 2, 3, 0, 2, 1u << 18, RH_PS_PSS},
      {0x2303, 8, 3, 0, 2, 1u << 8, 0},       {0x2301, 8, 3, 0, 2, 0, 1u << 8},
      {0x2303, 99, 3, -EPIPE, 2, 0, 0},       {0x2301, 3, 3, -EPIPE, 2, 0, 0},
      {0x2303, 4, 9, -EPIPE, 0, 0, 0},        {0xa300, 0, 0, -EPIPE, 0, 0, 0},
      {0x2001, 2, 0, -EPIPE, 0, 0, 0},        {0x2003, 5, 0, -EPIPE, 0, 0, 0},
      {0x2003, 1, 0, 0, 0, 0, 0},             {0x1234, 0, 0, -EPIPE, 0, 0, 0},
  };
  for (const auto &c : reqs) {
    char b[4];
    KT_EXPECT_EQ(t, hub(c.req, c.value, c.index, b, 4), c.ret);
    u32 st = f.m->reg[(HC_RH_PORTSTATUS + 4 * c.port) / 4];
    KT_EXPECT_EQ(t, st & (c.bits_set | c.bits_clear), c.bits_set);
  }
  KT_EXPECT_EQ(t, hub(0x2001, 1, 0), 0);
  KT_EXPECT_EQ(t, f.m->rh_status_written, 1u << 17);

  // 255 ports, as set-up leaves a controller that was gone: the descriptor's whole 71 bytes, nothing past them.
  int saved_ports = o->num_ports;
  o->num_ports = 255;
  static u8 big[80];
  memset(big, 0xee, sizeof(big));
  KT_EXPECT_EQ(t, hub(0xa006, 0x2900, 0, (char *)big, sizeof(big)), 0);
  static const u8 big_head[9] = {71, 0x29, 255, 0x08, 0, 0, 0, 0, 0};
  KT_EXPECT_MEMEQ(t, big, big_head, sizeof(big_head));
  unsigned ff = 0;
  for (unsigned i = 9; i < 71; i++) ff += big[i] == 0xff;
  KT_EXPECT_EQ(t, ff, 62u);
  KT_EXPECT_EQ(t, big[71], 0xee);
  o->num_ports = saved_ports;

  // The AMD-756 quirk: junk reads of HcRhDescriptorA and the port status are read again; a controller gone reads
  // as a bogus NDP, stops the bitmap and halts the root hub.
  unsigned saved_flags = o->flags;
  enum ohci_rh_state saved_state = o->rh_state;
  o->flags = OHCI_QUIRK_AMD756;
  f.m->reg[HC_RH_A / 4] |= 5u << 24;  // POTPGT 5
  f.m->garbage_reads = 3;
  KT_EXPECT_EQ(t, hub(0xa006, 0x2900, 0, desc, sizeof(desc)), 0);
  KT_EXPECT_EQ(t, (u8)desc[5], 5);
  KT_EXPECT_EQ(t, f.m->garbage_reads, 0u);
  f.m->garbage_reads = 2;
  KT_EXPECT_EQ(t, hub(0xa300, 0, 1, ps, 4), 0);
  u32 ps1 = f.m->reg[HC_RH_PORTSTATUS / 4];
  KT_EXPECT_EQ(t, (u32)(u8)ps[0] | (u32)(u8)ps[1] << 8 | (u32)(u8)ps[2] << 16 | (u32)(u8)ps[3] << 24, ps1);
  f.m->gone = true;
  ktest_capture_buffer<1024> cap;
  cap.start();
  KT_EXPECT_EQ(t, f.drv.hub_status_data(f.hcd, bm), 0);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("bogus NDP, rereads as NDP=255"));
  KT_EXPECT_EQ(t, (int)o->rh_state, (int)OHCI_RH_HALTED);
  f.m->gone = false;
  o->flags = saved_flags;
  o->rh_state = saved_state;
  clear_bit(HCD_FLAG_HW_ACCESSIBLE, &f.hcd->flags);
  KT_EXPECT_EQ(t, hub(0xa300, 0, 1, ps, 4), -ESHUTDOWN);
  KT_EXPECT_EQ(t, f.drv.hub_status_data(f.hcd, bm), 0);
  f.drv.stop(f.hcd);
  fixture_free(&f);
}

// The PCI quirk table: the functions it names and what each quirk does.
void t_pci_quirks(struct ktest *t) {
  struct ohci_fixture f;
  KT_ASSERT_TRUE(t, fixture_make(&f));
  struct ohci_hcd *o = hcd_to_ohci(f.hcd);
  static const struct {
    u16 vendor, device, subvendor, subdevice;
    bool has_quirk;
    int ret;
    unsigned flags_before, flags_after;
  } cases[] = {
      {0x1022, 0x740c, 0, 0, true, 0, 0x1fff, OHCI_QUIRK_AMD756},  // exactly this flag
      {0x106b, 0x003f, 0x1af4, 0x1100, true, 0, 0, OHCI_QUIRK_QEMU},
      {0x106b, 0x003f, 0x1af4, 0x1101, false, 0, 0, 0},
      {0x102f, 0x01b6, 0, 0, true, -ENXIO, 0, 0},
      {0x1033, 0x0035, 0, 0, true, 0, 0, OHCI_QUIRK_NEC},
      {0x0e11, 0xa0f8, 0, 0, true, 0, 0, OHCI_QUIRK_ZFMICRO},
      {0x1045, 0xc861, 0, 0, true, 0, 0, 0},
      {0x10b9, 0x5237, 0x1179, 0x0004, true, 0, 0, 0},
      {0x10b9, 0x5237, 0x1179, 0x0005, false, 0, 0, 0},
      {0x8086, 0x7020, 0, 0, false, 0, 0, 0},
  };
  for (const auto &c : cases) {
    static struct pci_dev pdev;
    pdev = {};
    pdev.vendor = c.vendor;
    pdev.device = c.device;
    pdev.subsystem_vendor = c.subvendor;
    pdev.subsystem_device = c.subdevice;
    auto quirk = ohci_pci_quirk_for(&pdev);
    KT_EXPECT_EQ(t, quirk != nullptr, c.has_quirk);
    if (!quirk) continue;
    o->flags = c.flags_before;
    ktest_capture_buffer<1024> cap;
    cap.start();
    KT_EXPECT_EQ(t, quirk(f.hcd), c.ret);
    cap.stop();
    KT_EXPECT_EQ(t, o->flags, c.flags_after);
    if (c.ret) KT_EXPECT_TRUE(t, cap.has("unsupported big endian Toshiba quirk"));
  }
  o->flags = 0;
  fixture_free(&f);
}

struct urb *iso_urb(struct usb_device *udev, unsigned epi, u8 *buf, unsigned packets, unsigned len, bool asap,
                    struct completion *done) {
  struct urb *urb = usb_alloc_urb((int)packets, GFP_KERNEL);
  urb->dev = udev;
  urb->pipe = usb_rcvisocpipe(udev, eps[epi].desc.bEndpointAddress & 0xf);
  urb->transfer_buffer = buf;
  urb->transfer_buffer_length = packets * len;
  urb->number_of_packets = (int)packets;
  urb->interval = 1;
  urb->transfer_flags = asap ? URB_ISO_ASAP : 0;
  urb->complete = [](struct urb *u) { complete((struct completion *)u->context); };
  urb->context = done;
  for (unsigned i = 0; i < packets; i++) {
    urb->iso_frame_desc[i].offset = i * len;
    urb->iso_frame_desc[i].length = len;
  }
  return urb;
}

// Isochronous IN by frame; a URB queued wholly too late is given back right after the one before it.
void t_iso(struct ktest *t) {
  struct ohci_fixture f;
  struct usb_device *udev = device_up(t, &f);
  if (!udev) return;
  struct ohci_hcd *o = hcd_to_ohci(f.hcd);
  ep_init(udev, 3, 0x84, USB_ENDPOINT_XFER_ISOC, 64, 1);
  static struct hc_worker w;
  w = {};
  worker_start(&w, &f);
  u8 *buf = (u8 *)kzalloc(1024, GFP_KERNEL);
  static struct completion done[4];
  for (auto &d : done) init_completion(&d);

  struct urb *a = iso_urb(udev, 3, buf, 4, 64, true, &done[0]);
  KT_ASSERT_EQ(t, usb_submit_urb(a, GFP_KERNEL), 0);
  auto *ed = (struct ed *)eps[3].hcpriv;
  KT_EXPECT_EQ(t, ed->hwINFO & (ED_ISO | ED_IN), ED_ISO | ED_IN);
  KT_EXPECT_TRUE(t, (s16)(a->start_frame - ohci_frame_no(o)) >= 7);  // at least 8 frames ahead
  KT_EXPECT_EQ(t, reg(&f, HC_CONTROL) & (OHCI_CTRL_PLE | OHCI_CTRL_IE), OHCI_CTRL_PLE | OHCI_CTRL_IE);
  KT_EXPECT_TRUE(t, wait_for_completion_timeout(&done[0], HZ) > 0);
  KT_EXPECT_EQ(t, a->status, 0);
  KT_EXPECT_EQ(t, a->actual_length, 256u);
  unsigned good = 0;
  for (int i = 0; i < 4; i++) good += a->iso_frame_desc[i].status == 0 && a->iso_frame_desc[i].actual_length == 64;
  KT_EXPECT_EQ(t, good, 4u);
  KT_EXPECT_EQ(t, buf[255], 0x5a);

  // B is queued; time jumps 200 frames; C (not as soon as possible) lies wholly in the past, D moves forward.
  struct urb *b = iso_urb(udev, 3, buf, 2, 64, true, &done[1]);
  struct urb *c = iso_urb(udev, 3, buf + 256, 3, 64, false, &done[2]);
  struct urb *d = iso_urb(udev, 3, buf + 512, 2, 64, true, &done[3]);
  KT_ASSERT_EQ(t, usb_submit_urb(b, GFP_KERNEL), 0);
  unsigned long flags;
  local_irq_save(flags);
  o->hcca->frame_no = (u16)(o->hcca->frame_no + 200);
  f.m->frame_now = o->hcca->frame_no;
  local_irq_restore(flags);
  KT_ASSERT_EQ(t, usb_submit_urb(c, GFP_KERNEL), 0);
  KT_ASSERT_EQ(t, usb_submit_urb(d, GFP_KERNEL), 0);
  KT_EXPECT_TRUE(t, (s16)(d->start_frame - ohci_frame_no(o)) >= 0);
  for (int i = 1; i < 4; i++) KT_EXPECT_TRUE(t, wait_for_completion_timeout(&done[i], HZ) > 0);
  KT_EXPECT_EQ(t, b->status, 0);
  KT_EXPECT_EQ(t, b->actual_length, 128u);
  KT_EXPECT_EQ(t, c->status, 0);
  KT_EXPECT_EQ(t, c->actual_length, 0u);
  KT_EXPECT_EQ(t, d->status, 0);
  KT_EXPECT_EQ(t, d->actual_length, 128u);
  KT_EXPECT_EQ(t, f.hcd->self.bandwidth_isoc_reqs, 0);
  usb_free_urb(a);
  usb_free_urb(b);
  usb_free_urb(c);
  usb_free_urb(d);
  for (int i = 0; i < 100 && !list_empty(&o->eds_in_use); i++) msleep(5);
  worker_stop(&w);
  kfree(buf);
  device_down(udev, &f);
}

// An isochronous URB submitted after its stream ended, while the ED is still being unlinked, starts anew.
void t_iso_after_stream_end(struct ktest *t) {
  struct ohci_fixture f;
  struct usb_device *udev = device_up(t, &f);
  if (!udev) return;
  struct ohci_hcd *o = hcd_to_ohci(f.hcd);
  ep_init(udev, 3, 0x84, USB_ENDPOINT_XFER_ISOC, 64, 1);
  u8 *buf = (u8 *)kzalloc(128, GFP_KERNEL);
  static struct completion done[2];
  for (auto &d : done) init_completion(&d);
  struct urb *a = iso_urb(udev, 3, buf, 1, 64, false, &done[0]);
  KT_ASSERT_EQ(t, usb_submit_urb(a, GFP_KERNEL), 0);
  auto *ed = (struct ed *)eps[3].hcpriv;
  KT_ASSERT_TRUE(t, ed != nullptr);
  // Frame 20: the controller has run A's packet; frames then stand still.
  unsigned long flags;
  local_irq_save(flags);
  o->hcca->frame_no = 20;
  struct td *td = list_first_entry(&ed->td_list, struct td, td_list);
  td->hwINFO &= ~TD_CC;
  td->hwPSW[0] = 64;
  ed->hwHeadP = ed->hwTailP & TD_MASK;
  td->hwNextTD = 0;
  o->hcca->done_head = (u32)td->td_dma;
  f.m->intr_status |= OHCI_INTR_WDH;
  f.drv.irq(f.hcd);
  local_irq_restore(flags);
  KT_EXPECT_EQ(t, a->status, 0);
  KT_EXPECT_EQ(t, ed->state, ED_UNLINK);
  // B follows with no URB before it: its packet is queued ahead, not skipped as late.
  struct urb *b = iso_urb(udev, 3, buf + 64, 1, 64, false, &done[1]);
  KT_ASSERT_EQ(t, usb_submit_urb(b, GFP_KERNEL), 0);
  auto *priv = (struct urb_priv *)b->hcpriv;
  KT_EXPECT_EQ(t, priv->td_cnt, 0u);
  KT_EXPECT_FALSE(t, list_empty(&ed->td_list));
  KT_EXPECT_TRUE(t, (s16)(b->start_frame - 21) >= 0);
  // Cancelled, it is given back once the frame passes.
  usb_unlink_urb(b);
  local_irq_save(flags);
  o->hcca->frame_no = 30;
  f.m->intr_status |= OHCI_INTR_SF;
  f.drv.irq(f.hcd);
  local_irq_restore(flags);
  KT_EXPECT_EQ(t, b->status, -ECONNRESET);
  usb_free_urb(a);
  usb_free_urb(b);
  kfree(buf);
  device_down(udev, &f);
}

// The debug files: the control list with its TDs, the periodic tree and the registers.
void t_debug_files(struct ktest *t) {
  struct ohci_fixture f;
  struct usb_device *udev = device_up(t, &f);
  if (!udev) return;
  struct hc_worker *w = idle_worker(&f);
  u8 *buf = (u8 *)kzalloc(64, GFP_KERNEL);
  static u8 setup_in[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
  struct urb *c = usb_alloc_urb(0, GFP_KERNEL), *i = usb_alloc_urb(0, GFP_KERNEL);
  usb_fill_control_urb(c, udev, usb_rcvctrlpipe(udev, 0), setup_in, buf, 18, noop_complete, nullptr);
  usb_fill_int_urb(i, udev, usb_rcvintpipe(udev, 3), buf + 32, 8, noop_complete, nullptr, 8);
  KT_ASSERT_EQ(t, usb_submit_urb(c, GFP_KERNEL), 0);
  KT_ASSERT_EQ(t, usb_submit_urb(i, GFP_KERNEL), 0);
  static char text[4096];
  KT_ASSERT_TRUE(t, read_debug_file(t, f.hcd, "async", text, sizeof(text)));
  KT_EXPECT_TRUE(t, strstr(text, "fs dev3 ep0 max 64 ") != nullptr);
  KT_EXPECT_TRUE(t, strstr(text, " setup 8 cc=f urb ") != nullptr);
  KT_EXPECT_TRUE(t, strstr(text, " in 18 cc=f urb ") != nullptr);
  KT_EXPECT_TRUE(t, strstr(text, " out 0 cc=f urb ") != nullptr);
  KT_ASSERT_TRUE(t, read_debug_file(t, f.hcd, "periodic", text, sizeof(text)));
  KT_EXPECT_TRUE(t, strncmp(text, "size = 32\n", 10) == 0);
  KT_EXPECT_TRUE(t, strstr(text, "(fs dev3 ep3in-int qlen 1 max 8 ") != nullptr);
  KT_ASSERT_TRUE(t, read_debug_file(t, f.hcd, "registers", text, sizeof(text)));
  KT_EXPECT_TRUE(t, strstr(text, "\nOHCI Host Controller\nohci_hcd\n") != nullptr);
  KT_EXPECT_TRUE(t, strstr(text, "OHCI 1.0, NO legacy support registers, rh state running\n") != nullptr);
  KT_EXPECT_TRUE(t, strstr(text, "control 0x0bf HCFS=operational BLE CLE IE PLE CBSR=3\n") != nullptr ||
                        strstr(text, "control 0x09f HCFS=operational CLE IE PLE CBSR=3\n") != nullptr);
  KT_EXPECT_TRUE(t, strstr(text, "fmintvl 0x") != nullptr && strstr(text, "FSMPS=0x2778 FI=0x2edf\n") != nullptr);
  KT_EXPECT_TRUE(t, strstr(text, "roothub.a ") != nullptr && strstr(text, " NDP=2(2)\n") != nullptr);
  usb_kill_urb(c);
  usb_kill_urb(i);
  usb_free_urb(c);
  usb_free_urb(i);
  kfree(buf);
  worker_stop(w);
  device_down(udev, &f);
}

// ohci_hcd.distrust_firmware: the ports are powered together (no power switching).
void t_distrust_firmware(struct ktest *t) {
  distrust_firmware = true;
  struct ohci_fixture f;
  KT_ASSERT_TRUE(t, fixture_make(&f));
  int r = fixture_add(&f);
  distrust_firmware = false;
  KT_ASSERT_EQ(t, r, 0);
  KT_EXPECT_EQ(t, hcd_to_ohci(f.hcd)->flags & OHCI_QUIRK_HUB_POWER, OHCI_QUIRK_HUB_POWER);
  KT_EXPECT_EQ(t, reg(&f, HC_RH_A) & RH_A_NPS, RH_A_NPS);
  KT_EXPECT_EQ(t, reg(&f, HC_RH_B), 0u);
  fixture_free(&f);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_driver_table), KTEST_CASE(t_setup_and_run), KTEST_CASE(t_interrupt),
    KTEST_CASE(t_tds),          KTEST_CASE(t_periodic_tree), KTEST_CASE(t_transfers),
    KTEST_CASE(t_root_hub),     KTEST_CASE(t_pci_quirks),    KTEST_CASE(t_iso),
    KTEST_CASE(t_debug_files),  KTEST_CASE(t_distrust_firmware),
    KTEST_CASE(t_sg_tds),       KTEST_CASE(t_endpoint_disable_timeout),
    KTEST_CASE(t_iso_after_stream_end),
};

}  // namespace

KTEST_SUITE(ohci, cases);
KTEST_TIMING(ohci);
