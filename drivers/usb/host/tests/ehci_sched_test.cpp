// The EHCI periodic schedule: the scheduling records of interrupt
// endpoints, the microframe and translator checks against filled tables,
// interrupt queue heads placed in the frame list (every microframe, every
// other frame, longer periods first, split transactions in their
// microframes, no room), and transfers run by a model that walks the frame
// list frame by frame as the controller would: interrupt qTDs, iTDs and
// siTDs completed, data moved both ways, URBs given back with their packet
// statuses, descriptors cached and freed, PSE off again when the schedule
// is empty.
#include "../ehci.h"
#include "ehci_model.h"

#include "nolvo/completion.h"
#include "nolvo/delay.h"
#include "nolvo/dmapool.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "nolvo/usb.h"
#include "nolvo/usb_hub.h"
#include "nolvo/x86/pgtable.h"

using namespace ehci;
using namespace ehci_model_ns;

namespace {

// ---- devices ----------------------------------------------------------------------------------------

struct test_dev {
  struct usb_device *udev;
  struct usb_device hub;  // the high-speed hub whose translator serves a full-speed device
  struct usb_tt tt;
  struct usb_endpoint_entry ep[4];
};

void ep_init(struct usb_endpoint_entry *ep, u8 addr, u8 type, u16 maxp, u8 interval) {
  *ep = {};
  ep->desc = {7, USB_DT_ENDPOINT, addr, type, maxp, interval};
  ep->enabled = 1;
  INIT_LIST_HEAD(&ep->urb_list);
}

bool dev_attach(struct test_dev *d, struct ehci_fixture *f, int speed) {
  *d = {};
  d->udev = usb_alloc_dev(f->hcd->self.root_hub, &f->hcd->self, 1);
  if (!d->udev) return false;
  d->udev->speed = (enum usb_device_speed)speed;
  d->udev->level = 1;
  d->udev->devnum = 2;
  d->udev->state = USB_STATE_CONFIGURED;
  d->udev->ep0.desc.wMaxPacketSize = 64;
  if (speed != USB_SPEED_HIGH) {
    d->hub.devnum = 5;
    d->hub.maxchild = 4;
    d->tt.hub = &d->hub;
    d->tt.think_time = 666;
    d->udev->tt = &d->tt;
    d->udev->ttport = 2;
  }
  return true;
}

void dev_add_ep(struct test_dev *d, unsigned i, u8 addr, u8 type, u16 maxp, u8 interval) {
  ep_init(&d->ep[i], addr, type, maxp, interval);
  if (addr & USB_DIR_IN)
    d->udev->ep_in[addr & 0xf] = &d->ep[i];
  else
    d->udev->ep_out[addr & 0xf] = &d->ep[i];
}

void dev_detach(struct test_dev *d) {
  for (auto &ep : d->ep)
    if (ep.enabled) usb_hcd_disable_endpoint(d->udev, &ep);
  for (int i = 0; i < 16; i++) d->udev->ep_in[i] = d->udev->ep_out[i] = nullptr;
  // What the hub driver does as it frees a device.
  struct usb_hcd *hcd = bus_to_hcd(d->udev->bus);
  if (hcd->driver->free_dev) hcd->driver->free_dev(hcd, d->udev);
  d->udev->state = USB_STATE_NOTATTACHED;
  usb_put_dev(d->udev);
}

void noop_complete(struct urb *) {}
void complete_done(struct urb *urb) { complete((struct completion *)urb->context); }

// ---- the scheduling records -------------------------------------------------------------------------

void t_intr_records(struct ktest *t) {
  struct ehci_fixture f;
  if (!fixture_up(t, &f)) return;
  struct ehci_hcd *e = hcd_to_ehci(f.hcd);
  static const struct {
    int speed;
    u8 addr;
    u16 maxp;
    u8 binterval;
    int interval;
    int interval_after;
    unsigned period, bw_uperiod, bw_period;
    bool split;
  } cases[] = {
      {USB_SPEED_HIGH, 0x81, 8, 3, 4, 1, 0, 1, 0, false},           // 4 microframes: every microframe
      {USB_SPEED_HIGH, 0x81, 64, 5, 16, 16, 2, 16, 2, false},       // every other frame
      {USB_SPEED_HIGH, 0x81, 64, 16, 16384, 8192, 1024, 64, 8, false},  // capped to the frame list
      {USB_SPEED_FULL, 0x81, 8, 10, 8, 8, 8, 64, 8, true},
      {USB_SPEED_LOW, 0x01, 8, 255, 2000, 1024, 1024, 64, 8, true},
      {USB_SPEED_FULL, 0x81, 8, 2, 2, 2, 2, 16, 2, true},
  };
  for (const auto &c : cases) {
    struct test_dev d;
    KT_ASSERT_TRUE(t, dev_attach(&d, &f, c.speed));
    dev_add_ep(&d, 0, c.addr, USB_ENDPOINT_XFER_INT, c.maxp, c.binterval);
    struct urb *urb = usb_alloc_urb(0, GFP_KERNEL);
    urb->dev = d.udev;
    urb->ep = &d.ep[0];
    urb->pipe = (c.addr & USB_DIR_IN) ? usb_rcvintpipe(d.udev, c.addr & 0xf) : usb_sndintpipe(d.udev, c.addr & 0xf);
    urb->interval = c.interval;
    struct ehci_qh qh = {};
    INIT_LIST_HEAD(&qh.ps.ps_list);
    ehci_make_intr_ps(e, &qh, urb);
    KT_EXPECT_EQ(t, urb->interval, c.interval_after);
    KT_EXPECT_EQ(t, qh.ps.period, c.period);
    KT_EXPECT_EQ(t, qh.ps.bw_uperiod, c.bw_uperiod);
    KT_EXPECT_EQ(t, qh.ps.bw_period, c.bw_period);
    KT_EXPECT_EQ(t, qh.ps.phase, NO_FRAME);
    unsigned hs = (unsigned)((usb_calc_bus_time(USB_SPEED_HIGH, c.addr & USB_DIR_IN, 0, c.maxp) + 999) / 1000);
    if (!c.split) {
      KT_EXPECT_EQ(t, qh.ps.usecs, hs);
      KT_EXPECT_EQ(t, qh.ps.c_usecs, 0u);
      KT_EXPECT_EQ(t, qh.ps.tt_usecs, 0u);
    } else {
      bool in = c.addr & USB_DIR_IN;
      KT_EXPECT_EQ(t, qh.ps.usecs, in ? 1u : hs + 1);
      KT_EXPECT_EQ(t, qh.ps.c_usecs, in ? hs + 1 : 1u);
      unsigned tt = (unsigned)((666 + usb_calc_bus_time(c.speed, in, 0, c.maxp) + 999) / 1000);
      KT_EXPECT_EQ(t, qh.ps.tt_usecs, tt);
    }
    usb_free_urb(urb);
    dev_detach(&d);
  }
  fixture_free(&f);
}

// The microframe check and the translator's budget against filled tables.
void t_bandwidth_checks(struct ktest *t) {
  struct ehci_fixture f;
  if (!fixture_up(t, &f)) return;
  struct ehci_hcd *e = hcd_to_ehci(f.hcd);
  memset(e->bandwidth, 0, sizeof(e->bandwidth));
  e->bandwidth[8 + 3] = 90;  // frame 1, microframe 3
  static const struct {
    unsigned frame, uframe, uperiod, usecs;
    bool ok;
  } uf_cases[] = {
      {1, 3, 8, 20, false}, {1, 3, 8, 10, true},  {0, 3, 8, 20, false},  // frame 0 every frame reaches frame 1
      {0, 3, 16, 20, true}, {1, 2, 8, 20, true},  {1, 8, 8, 1, false},  {0, 0, 1, 20, false},
      {0, 0, 1, 10, true},  {2, 3, 64, 101, false},
  };
  for (const auto &c : uf_cases)
    KT_EXPECT_EQ(t, ehci_check_uframe(e, c.frame, c.uframe, c.uperiod, c.usecs), c.ok);
  e->uframe_periodic_max = 110;
  KT_EXPECT_TRUE(t, ehci_check_uframe(e, 1, 3, 8, 20));
  e->uframe_periodic_max = 100;
  memset(e->bandwidth, 0, sizeof(e->bandwidth));

  // Translator checks: the frame's 900 us, the budget's microframe limits and the carry into microframe 7.
  struct ehci_tt tt = {};
  INIT_LIST_HEAD(&tt.ps_list);
  struct ehci_per_sched ps = {};
  ps.bw_period = 1;
  static const struct {
    unsigned frame_time;           // already used in every frame
    unsigned budget_uf, budget_v;  // one microframe of every frame already busy
    unsigned tt_usecs, uframe;
    bool ok;
  } tt_cases[] = {
      {0, 0, 0, 100, 0, true},    {890, 0, 0, 20, 0, false}, {880, 0, 0, 20, 0, true},
      {0, 6, 20, 20, 6, false},   {0, 6, 20, 10, 6, true},   {0, 0, 0, 10, 7, false},
      {0, 5, 125, 10, 5, false},  {0, 3, 10, 200, 3, false}, {0, 4, 0, 200, 3, true},
      {0, 5, 100, 60, 5, false},  {0, 5, 100, 40, 5, true},
  };
  for (const auto &c : tt_cases) {
    for (unsigned fr = 0; fr < 8; fr++) tt.bandwidth[fr] = (u16)c.frame_time;
    memset(e->tt_budget, 0, sizeof(e->tt_budget));
    for (unsigned fr = 0; fr < 8; fr++) e->tt_budget[fr * 8 + c.budget_uf] = (u8)c.budget_v;
    ps.tt_usecs = (u16)c.tt_usecs;
    KT_EXPECT_EQ(t, ehci_tt_available(e, &ps, &tt, 0, c.uframe), c.ok);
  }
  ps.bw_period = 0;
  KT_EXPECT_FALSE(t, ehci_tt_available(e, &ps, &tt, 0, 0));

  // The budget of a translator's records: time beyond a microframe's limit carries over.
  struct ehci_per_sched a = {};
  a.tt_usecs = 300;
  a.bw_uperiod = 64;
  a.bw_phase = 2;
  a.phase_uf = 1;
  list_add_tail(&a.ps_list, &tt.ps_list);
  u8 budget[64];
  ehci_compute_tt_budget(budget, &tt);
  KT_EXPECT_EQ(t, budget[17], 125);
  KT_EXPECT_EQ(t, budget[18], 125);
  KT_EXPECT_EQ(t, budget[19], 50);
  KT_EXPECT_EQ(t, budget[16] + budget[20] + budget[1], 0);
  fixture_free(&f);
}

// ---- interrupt queue heads in the frame list --------------------------------------------------------

struct ehci_qh *submit_int(struct ktest *t, struct test_dev *d, unsigned epi, struct urb **urbp, u8 *buf, int len,
                           int binterval, int expect = 0) {
  struct urb *urb = usb_alloc_urb(0, GFP_KERNEL);
  u8 addr = d->ep[epi].desc.bEndpointAddress;
  unsigned pipe = (addr & USB_DIR_IN) ? usb_rcvintpipe(d->udev, addr & 0xf) : usb_sndintpipe(d->udev, addr & 0xf);
  usb_fill_int_urb(urb, d->udev, pipe, buf, len, noop_complete, nullptr, binterval);
  int r = usb_submit_urb(urb, GFP_KERNEL);
  KT_EXPECT_EQ(t, r, expect);
  *urbp = urb;
  return r ? nullptr : (struct ehci_qh *)d->ep[epi].hcpriv;
}

unsigned frames_holding(struct ehci_hcd *e, struct ehci_qh *qh) {
  unsigned n = 0;
  for (unsigned i = 0; i < e->periodic_size; i++)
    for (union ehci_shadow s = e->pshadow[i]; s.ptr; s = s.qh->qh_next_periodic)
      if (s.qh == qh) n++;
  return n;
}

unsigned bandwidth_sum(struct ehci_hcd *e) {
  unsigned s = 0;
  for (u8 b : e->bandwidth) s += b;
  return s;
}

void t_intr_linking(struct ktest *t) {
  struct ehci_fixture f;
  if (!fixture_up(t, &f)) return;
  struct ehci_hcd *e = hcd_to_ehci(f.hcd);
  struct test_dev d;
  KT_ASSERT_TRUE(t, dev_attach(&d, &f, USB_SPEED_HIGH));
  dev_add_ep(&d, 0, 0x81, USB_ENDPOINT_XFER_INT, 8, 3);   // 4 microframes
  dev_add_ep(&d, 1, 0x82, USB_ENDPOINT_XFER_INT, 64, 5);  // 16 microframes
  dev_add_ep(&d, 2, 0x83, USB_ENDPOINT_XFER_INT, 64, 7);  // 64 microframes
  u8 *buf = (u8 *)kzalloc(256, GFP_KERNEL);
  struct urb *u0, *u1, *u2;

  struct ehci_qh *q0 = submit_int(t, &d, 0, &u0, buf, 8, 3);
  KT_ASSERT_TRUE(t, q0 != nullptr);
  KT_EXPECT_EQ(t, u0->interval, 1);
  KT_EXPECT_EQ(t, q0->qh_state, QH_STATE_LINKED);
  KT_EXPECT_EQ(t, q0->hw->hw_info2 & 0xffff, 0xffu);
  KT_EXPECT_EQ(t, frames_holding(e, q0), e->periodic_size);
  for (unsigned i = 0; i < 64; i++) KT_EXPECT_EQ(t, e->bandwidth[i], q0->ps.usecs);
  KT_EXPECT_EQ(t, opreg(f.m, USBCMD) & CMD_PSE, CMD_PSE);
  KT_EXPECT_EQ(t, e->periodic_count, 1u);

  struct ehci_qh *q1 = submit_int(t, &d, 1, &u1, buf + 64, 64, 5);
  KT_ASSERT_TRUE(t, q1 != nullptr);
  KT_EXPECT_EQ(t, q1->ps.period, 2u);
  KT_EXPECT_EQ(t, frames_holding(e, q1), e->periodic_size / 2);
  unsigned ph = q1->ps.phase;
  KT_EXPECT_TRUE(t, ph < 2);
  KT_EXPECT_EQ(t, q1->hw->hw_info2 & 0xffff, 1u << q1->ps.phase_uf);
  // The longer period comes first and shares the shorter one as its tail.
  KT_EXPECT_TRUE(t, e->pshadow[ph].qh == q1 && q1->qh_next_periodic.qh == q0);
  KT_EXPECT_EQ(t, e->periodic[ph], q1->qh_dma | Q_TYPE_QH);
  KT_EXPECT_EQ(t, q1->hw->hw_next, q0->qh_dma | Q_TYPE_QH);
  KT_EXPECT_TRUE(t, e->pshadow[ph ^ 1].qh == q0);
  KT_EXPECT_EQ(t, q0->hw->hw_next, LIST_END);

  struct ehci_qh *q2 = submit_int(t, &d, 2, &u2, buf + 128, 64, 7);
  KT_ASSERT_TRUE(t, q2 != nullptr);
  KT_EXPECT_EQ(t, q2->ps.period, 8u);
  unsigned p2 = q2->ps.phase;
  KT_EXPECT_TRUE(t, e->pshadow[p2].qh == q2);
  if ((p2 & 1) == ph) KT_EXPECT_TRUE(t, q2->qh_next_periodic.qh == q1);
  else KT_EXPECT_TRUE(t, q2->qh_next_periodic.qh == q0);
  KT_EXPECT_EQ(t, e->intr_count, 3u);

  // Unlinking the middle one leaves the others' chains intact.
  usb_kill_urb(u1);
  KT_EXPECT_EQ(t, u1->status, -ENOENT);
  KT_EXPECT_EQ(t, frames_holding(e, q1), 0u);
  KT_EXPECT_EQ(t, q1->qh_state, QH_STATE_IDLE);
  KT_EXPECT_EQ(t, frames_holding(e, q0), e->periodic_size);
  KT_EXPECT_EQ(t, frames_holding(e, q2), e->periodic_size / 8);
  KT_EXPECT_EQ(t, e->periodic[ph], (p2 == ph ? q2->qh_dma : q0->qh_dma) | Q_TYPE_QH);
  // Its bandwidth stays reserved until the endpoint goes: 4 of the 64 microframes.
  unsigned before = bandwidth_sum(e), usecs1 = q1->ps.usecs;
  usb_hcd_disable_endpoint(d.udev, &d.ep[1]);
  KT_EXPECT_EQ(t, bandwidth_sum(e), before - 4 * usecs1);
  KT_EXPECT_TRUE(t, d.ep[1].hcpriv == nullptr);
  usb_kill_urb(u0);
  usb_kill_urb(u2);
  KT_EXPECT_EQ(t, e->intr_count, 0u);
  for (unsigned i = 0; i < e->periodic_size; i++) KT_EXPECT_EQ(t, e->periodic[i], LIST_END);
  usb_free_urb(u0);
  usb_free_urb(u1);
  usb_free_urb(u2);
  kfree(buf);
  dev_detach(&d);
  KT_EXPECT_EQ(t, bandwidth_sum(e), 0u);
  fixture_free(&f);
}

// Split transactions: the start-split never in microframes 6 or 7, complete-splits two to four later.
void t_intr_splits(struct ktest *t) {
  struct ehci_fixture f;
  if (!fixture_up(t, &f)) return;
  struct ehci_hcd *e = hcd_to_ehci(f.hcd);
  u8 *buf = (u8 *)kzalloc(64, GFP_KERNEL);
  static const struct {
    unsigned full_below;  // microframes 0 .. n-1 of every frame already at the maximum
    int ret;
    unsigned uframe;
    u32 cmask;
  } cases[] = {
      {0, 0, 0, 0x1c},
      {3, 0, 3, 0xe0},
      {5, 0, 5, 0x80},
      {6, -ENOSPC, 0, 0},
  };
  for (const auto &c : cases) {
    struct test_dev d;
    KT_ASSERT_TRUE(t, dev_attach(&d, &f, USB_SPEED_FULL));
    dev_add_ep(&d, 0, 0x81, USB_ENDPOINT_XFER_INT, 8, 8);
    memset(e->bandwidth, 0, sizeof(e->bandwidth));
    for (unsigned i = 0; i < 64; i++)
      if ((i & 7) < c.full_below) e->bandwidth[i] = 100;
    struct urb *urb;
    struct ehci_qh *qh = submit_int(t, &d, 0, &urb, buf, 8, 8, c.ret);
    if (c.ret == 0 && qh) {
      KT_EXPECT_EQ(t, qh->ps.phase_uf, c.uframe);
      KT_EXPECT_EQ(t, qh->hw->hw_info2 & 0xffff, (1u << c.uframe) | c.cmask << 8);
      KT_EXPECT_EQ(t, frames_holding(e, qh), e->periodic_size / 8);
      // The translator's record holds the endpoint's full-speed time in its frame.
      auto *tt = (struct ehci_tt *)d.tt.hcpriv;
      KT_ASSERT_TRUE(t, tt != nullptr);
      KT_EXPECT_EQ(t, tt->bandwidth[qh->ps.bw_phase], qh->ps.tt_usecs);
      KT_EXPECT_FALSE(t, list_empty(&tt->ps_list));
      // The complete-splits' time sits in their microframes.
      unsigned base = qh->ps.bw_phase * 8;
      for (unsigned j = 0; j < 8; j++) {
        unsigned want = (j < c.full_below ? 100u : 0u) + (j == c.uframe ? qh->ps.usecs : 0u) +
                        ((c.cmask >> j) & 1 ? qh->ps.c_usecs : 0u);
        KT_EXPECT_EQ(t, e->bandwidth[base + j], want);
      }
      usb_kill_urb(urb);
    } else {
      KT_EXPECT_TRUE(t, d.ep[0].hcpriv == nullptr || ((struct ehci_qh *)d.ep[0].hcpriv)->qh_state == QH_STATE_IDLE);
    }
    usb_free_urb(urb);
    dev_detach(&d);
    // Freeing the device dropped the translator's record.
    KT_EXPECT_TRUE(t, d.tt.hcpriv == nullptr);
    KT_EXPECT_TRUE(t, list_empty(&e->tt_list));
  }
  memset(e->bandwidth, 0, sizeof(e->bandwidth));
  kfree(buf);
  fixture_free(&f);
}

// ---- a controller walking the frame list ------------------------------------------------------------
//
// On every clock tick the model advances FRINDEX by two frames and runs
// the frames it passed: interrupt queue heads from their overlays (IN
// answered from a table, OUT kept), every active iTD transaction and every
// active siTD (IN filled with a counting pattern, OUT bytes counted), and
// raises the interrupt for IOC.

struct periodic_model {
  struct wheel_timer timer;
  struct ehci_fixture *f;
  bool running;
  unsigned frame;  // the next frame to run
  u8 in_data[64];
  unsigned in_len;
  unsigned in_reports;
  unsigned iso_in_bytes, iso_out_bytes, itds_run, sitds_run;
  u8 pattern;
  u8 out_first;  // the first OUT byte seen
  bool out_seen;
  bool missed;  // leave isochronous descriptors untouched (the controller misses them)
};

void buf_bytes(u32 addr0, u32 page1, unsigned n, bool to_memory, u8 *bytes, struct periodic_model *pm) {
  for (unsigned i = 0; i < n; i++) {
    u32 a = addr0 + i;
    if ((a & ~0xfffu) != (addr0 & ~0xfffu)) a = (page1 & ~0xfffu) + (a & 0xfff);
    u8 *p = (u8 *)__va(a);
    if (to_memory) {
      *p = pm->pattern++;
    } else {
      if (!pm->out_seen) {
        pm->out_first = *p;
        pm->out_seen = true;
      }
    }
    (void)bytes;
  }
}

void run_int_qh(struct periodic_model *pm, struct ehci_qh_hw *qh) {
  struct ehci_model *m = pm->f->m;
  if (qh->hw_token & QTD_STS_HALT) return;
  u32 cur = (qh->hw_token & QTD_STS_ACTIVE) ? qh->hw_current : qh->hw_qtd_next;
  if (cur & LIST_END) return;
  auto *td = (struct ehci_qtd_hw *)__va(cur & ~31u);
  u32 tok = td->hw_token;
  if (!(tok & QTD_STS_ACTIVE)) return;
  qh->hw_current = cur;
  unsigned len = QTD_LENGTH(tok), done = len;
  if (QTD_PID(tok) == PID_IN) {
    if (!pm->in_len) {  // NAK: nothing to report
      qh->hw_token = tok;
      qh->hw_qtd_next = td->hw_next;
      return;
    }
    done = len < pm->in_len ? len : pm->in_len;
    unsigned off0 = td->hw_buf[0] & 0xfff;
    for (unsigned i = 0; i < done; i++) {
      unsigned pos = off0 + i;
      *(u8 *)__va((td->hw_buf[pos >> 12] & ~0xfffu) + (pos & 0xfff)) = pm->in_data[i];
    }
    pm->in_reports++;
  }
  tok = (tok & ~(QTD_STS_ACTIVE | (0x7fffu << 16))) | ((len - done) << 16);
  td->hw_token = tok;
  qh->hw_token = tok;
  qh->hw_qtd_next = td->hw_next;
  m->sts_events |= STS_INT;
}

void run_frame(struct periodic_model *pm, unsigned frame) {
  struct ehci_model *m = pm->f->m;
  struct ehci_hcd *e = hcd_to_ehci(pm->f->hcd);
  u32 link = ((u32 *)__va(opreg(m, PERIODICLISTBASE)))[frame & (e->periodic_size - 1)];
  for (int guard = 0; guard < 64 && !(link & LIST_END); guard++) {
    u32 type = Q_NEXT_TYPE(link);
    void *obj = __va(link & ~31u);
    if (type == Q_TYPE_QH) {
      auto *qh = (struct ehci_qh_hw *)obj;
      run_int_qh(pm, qh);
      link = qh->hw_next;
    } else if (type == Q_TYPE_ITD) {
      auto *itd = (struct ehci_itd *)obj;
      if (!pm->missed) {
        for (unsigned uf = 0; uf < 8; uf++) {
          u32 t = itd->hw_transaction[uf];
          if (!(t & ITD_ACTIVE)) continue;
          unsigned len = ITD_LENGTH(t), pg = (t >> 12) & 7;
          u32 addr = (itd->hw_bufp[pg] & ~0xfffu) + (t & 0xfff);
          bool in = itd->hw_bufp[1] & (1u << 11);
          buf_bytes(addr, pg < 6 ? itd->hw_bufp[pg + 1] : 0, len, in, nullptr, pm);
          if (in)
            pm->iso_in_bytes += len;
          else
            pm->iso_out_bytes += len;
          itd->hw_transaction[uf] = t & ~ITD_ACTIVE;
          if (t & ITD_IOC) m->sts_events |= STS_INT;
        }
        pm->itds_run++;
      }
      link = itd->hw_next;
    } else if (type == Q_TYPE_SITD) {
      auto *sitd = (struct ehci_sitd *)obj;
      u32 r = sitd->hw_results;
      if ((r & SITD_ACTIVE) && !pm->missed) {
        unsigned len = SITD_LENGTH(r);
        bool in = sitd->hw_fullspeed_ep & (1u << 31);
        buf_bytes(sitd->hw_buf[0], sitd->hw_buf[1], len, in, nullptr, pm);
        if (in)
          pm->iso_in_bytes += len;
        else
          pm->iso_out_bytes += len;
        sitd->hw_results = r & ~(SITD_ACTIVE | (0x3ffu << 16));
        if (r & SITD_IOC) m->sts_events |= STS_INT;
        pm->sitds_run++;
      }
      link = sitd->hw_next;
    } else {
      break;
    }
  }
}

void pm_tick(struct wheel_timer *tm) {
  struct periodic_model *pm = container_of(tm, struct periodic_model, timer);
  struct ehci_model *m = pm->f->m;
  unsigned long flags;
  local_irq_save(flags);
  u32 cmd = opreg(m, USBCMD);
  if (cmd & CMD_RUN) {
    // Two frames pass, and the controller has run them by the time FRINDEX shows it.
    u32 fr = (opreg(m, FRINDEX) + 16) & 0x3fff;
    opreg(m, FRINDEX) = fr;
    unsigned now = fr >> 3;
    if (cmd & CMD_PSE)
      for (; pm->frame != now; pm->frame = (pm->frame + 1) & 0x7ff) run_frame(pm, pm->frame);
    pm->frame = now;
  }
  if (m->sts_events & STS_HANDLED) pm->f->drv.irq(pm->f->hcd);
  local_irq_restore(flags);
  if (pm->running) mod_timer(&pm->timer, jiffies + 1);
}

void pm_start(struct periodic_model *pm, struct ehci_fixture *f) {
  pm->f = f;
  pm->running = true;
  pm->frame = opreg(f->m, FRINDEX) >> 3;
  init_timer_key(&pm->timer, pm_tick, 0, "ehci_periodic_model", nullptr);
  mod_timer(&pm->timer, jiffies + 1);
}

void pm_stop(struct periodic_model *pm) {
  pm->running = false;
  while (try_to_del_timer_sync(&pm->timer) < 0) msleep(1);
  del_timer(&pm->timer);
}

// Interrupt reports read through the frame list; an empty queue head leaves the schedule and PSE goes off.
void t_intr_transfers(struct ktest *t) {
  struct ehci_fixture f;
  if (!fixture_up(t, &f)) return;
  struct ehci_hcd *e = hcd_to_ehci(f.hcd);
  static struct periodic_model pm;
  pm = {};
  static const u8 report[8] = {0, 0, 0x04, 0, 0, 0, 0, 0};  // a key press
  memcpy(pm.in_data, report, 8);
  pm.in_len = 8;
  pm_start(&pm, &f);
  static const int speeds[] = {USB_SPEED_HIGH, USB_SPEED_FULL};
  for (int speed : speeds) {
    struct test_dev d;
    KT_ASSERT_TRUE(t, dev_attach(&d, &f, speed));
    dev_add_ep(&d, 0, 0x81, USB_ENDPOINT_XFER_INT, 8, speed == USB_SPEED_HIGH ? 4 : 8);
    u8 *buf = (u8 *)kzalloc(8, GFP_KERNEL);
    for (int round = 0; round < 3; round++) {
      int actual = -1;
      memset(buf, 0xff, 8);
      int r = usb_interrupt_msg(d.udev, usb_rcvintpipe(d.udev, 1), buf, 8, &actual, 1000);
      KT_EXPECT_EQ(t, r, 0);
      KT_EXPECT_EQ(t, actual, 8);
      KT_EXPECT_MEMEQ(t, buf, report, 8);
    }
    KT_EXPECT_EQ(t, f.hcd->self.bandwidth_int_reqs, 0);
    // Nothing more queued: the queue head leaves the frame list and the schedule goes off.
    for (int i = 0; i < 200 && (e->intr_count || (opreg(f.m, USBCMD) & CMD_PSE)); i++) msleep(5);
    KT_EXPECT_EQ(t, e->intr_count, 0u);
    KT_EXPECT_EQ(t, opreg(f.m, USBCMD) & CMD_PSE, 0u);
    // A read nobody answers is cancelled by its timeout.
    pm.in_len = 0;
    int actual = -1;
    KT_EXPECT_EQ(t, usb_interrupt_msg(d.udev, usb_rcvintpipe(d.udev, 1), buf, 8, &actual, 50), -ETIMEDOUT);
    pm.in_len = 8;
    kfree(buf);
    dev_detach(&d);
    KT_EXPECT_EQ(t, bandwidth_sum(e), 0u);
  }
  KT_EXPECT_TRUE(t, pm.in_reports >= 6);
  pm_stop(&pm);
  fixture_free(&f);
}

struct urb *iso_urb(struct test_dev *d, unsigned epi, u8 *buf, unsigned packets, unsigned len, int interval,
                    struct completion *done) {
  struct urb *urb = usb_alloc_urb((int)packets, GFP_KERNEL);
  if (!urb) return nullptr;
  u8 addr = d->ep[epi].desc.bEndpointAddress;
  urb->dev = d->udev;
  urb->pipe = (addr & USB_DIR_IN) ? usb_rcvisocpipe(d->udev, addr & 0xf) : usb_sndisocpipe(d->udev, addr & 0xf);
  urb->transfer_buffer = buf;
  urb->transfer_buffer_length = packets * len;
  urb->number_of_packets = (int)packets;
  urb->interval = interval;
  urb->transfer_flags = URB_ISO_ASAP;
  urb->complete = complete_done;
  urb->context = done;
  for (unsigned i = 0; i < packets; i++) {
    urb->iso_frame_desc[i].offset = i * len;
    urb->iso_frame_desc[i].length = len;
  }
  return urb;
}

// High-speed isochronous IN and OUT through iTDs; a URB whose slots the controller missed.
void t_itd_transfers(struct ktest *t) {
  struct ehci_fixture f;
  if (!fixture_up(t, &f)) return;
  struct ehci_hcd *e = hcd_to_ehci(f.hcd);
  e->amd_pll_fix = 1;
  static struct periodic_model pm;
  pm = {};
  pm_start(&pm, &f);
  struct test_dev d;
  KT_ASSERT_TRUE(t, dev_attach(&d, &f, USB_SPEED_HIGH));
  dev_add_ep(&d, 0, 0x83, USB_ENDPOINT_XFER_ISOC, 1024, 1);  // every microframe
  dev_add_ep(&d, 1, 0x04, USB_ENDPOINT_XFER_ISOC, 512, 4);   // every 8 microframes
  u8 *buf = (u8 *)kzalloc(16 * 1024, GFP_KERNEL);
  static struct completion done;

  // IN: 16 packets of 1000 bytes, crossing pages, two frames.
  init_completion(&done);
  struct urb *urb = iso_urb(&d, 0, buf, 16, 1000, 1, &done);
  KT_ASSERT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), 0);
  KT_EXPECT_EQ(t, f.hcd->self.bandwidth_isoc_reqs, 1);
  auto *stream = (struct ehci_iso_stream *)d.ep[0].hcpriv;
  KT_ASSERT_TRUE(t, stream != nullptr && stream->hw == nullptr);
  KT_EXPECT_EQ(t, stream->buf0, (3u << 8) | 2u);
  KT_EXPECT_EQ(t, stream->buf1, (1u << 11) | 1024u);
  KT_EXPECT_EQ(t, stream->ps.bw_uperiod, 1u);
  for (unsigned i = 0; i < 64; i++) KT_EXPECT_EQ(t, e->bandwidth[i], stream->ps.usecs);
  KT_EXPECT_TRUE(t, urb->start_frame >= 0 && urb->start_frame < (int)(e->periodic_size * 8));
  KT_EXPECT_TRUE(t, wait_for_completion_timeout(&done, 2 * HZ) > 0);
  KT_EXPECT_EQ(t, urb->status, 0);
  KT_EXPECT_EQ(t, urb->error_count, 0);
  KT_EXPECT_EQ(t, urb->actual_length, 16000u);
  unsigned good = 0;
  for (int i = 0; i < 16; i++) good += urb->iso_frame_desc[i].status == 0 && urb->iso_frame_desc[i].actual_length == 1000;
  KT_EXPECT_EQ(t, good, 16u);
  // The counting pattern arrived in order, across the page crossings.
  unsigned in_order = 0;
  for (unsigned i = 1; i < 16000; i++) in_order += (u8)(buf[i] - buf[i - 1]) == 1;
  KT_EXPECT_EQ(t, in_order, 15999u);
  KT_EXPECT_EQ(t, f.hcd->self.bandwidth_isoc_reqs, 0);
  usb_free_urb(urb);

  // OUT: 4 packets, one per frame.
  init_completion(&done);
  for (unsigned i = 0; i < 2048; i++) buf[i] = 0xa5;
  urb = iso_urb(&d, 1, buf, 4, 512, 8, &done);
  KT_ASSERT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), 0);
  auto *out = (struct ehci_iso_stream *)d.ep[1].hcpriv;
  KT_EXPECT_EQ(t, out->ps.bw_uperiod, 8u);
  KT_EXPECT_TRUE(t, wait_for_completion_timeout(&done, 2 * HZ) > 0);
  KT_EXPECT_EQ(t, urb->status, 0);
  KT_EXPECT_EQ(t, urb->actual_length, 2048u);
  KT_EXPECT_TRUE(t, pm.out_seen && pm.out_first == 0xa5);
  KT_EXPECT_EQ(t, pm.iso_out_bytes, 2048u);
  // A different interval on the same stream is refused.
  struct urb *bad = iso_urb(&d, 1, buf, 1, 512, 16, &done);
  KT_EXPECT_EQ(t, usb_submit_urb(bad, GFP_KERNEL), -EINVAL);
  usb_free_urb(bad);
  usb_free_urb(urb);

  // Missed slots: each packet counts an error, the URB still completes.
  pm.missed = true;
  init_completion(&done);
  urb = iso_urb(&d, 1, buf, 3, 512, 8, &done);
  KT_ASSERT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), 0);
  KT_EXPECT_TRUE(t, wait_for_completion_timeout(&done, 2 * HZ) > 0);
  KT_EXPECT_EQ(t, urb->status, 0);
  KT_EXPECT_EQ(t, urb->error_count, 3);
  KT_EXPECT_EQ(t, urb->actual_length, 0u);
  usb_free_urb(urb);
  pm.missed = false;

  // The descriptors go to the cache and back to the pool; the streams' bandwidth goes with the endpoints.
  for (int i = 0; i < 100 && !list_empty(&e->cached_itd_list); i++) msleep(5);
  KT_EXPECT_TRUE(t, list_empty(&e->cached_itd_list));
  for (int i = 0; i < 200 && (opreg(f.m, USBCMD) & CMD_PSE); i++) msleep(5);
  KT_EXPECT_EQ(t, opreg(f.m, USBCMD) & CMD_PSE, 0u);
  KT_EXPECT_EQ(t, e->isoc_count, 0u);
  KT_EXPECT_EQ(t, f.hcd->self.bandwidth_allocated, 0);
  dev_detach(&d);
  KT_EXPECT_EQ(t, bandwidth_sum(e), 0u);
  pm_stop(&pm);
  kfree(buf);
  fixture_free(&f);
}

// A URB submitted from the last one's completion after the host fell behind lies wholly in the past: it is
// given back at once with every packet counted as an error, reporting the slots it would have had.
struct late_ctx {
  struct urb *next;
  struct ehci_model *m;
  int submit_rc;
};

void late_first_complete(struct urb *urb) {
  auto *c = (struct late_ctx *)urb->context;
  opreg(c->m, FRINDEX) = (opreg(c->m, FRINDEX) + 200 * 8) & 0x3fff;  // 200 frames pass
  c->submit_rc = usb_submit_urb(c->next, GFP_ATOMIC);
}

void t_itd_late(struct ktest *t) {
  struct ehci_fixture f;
  if (!fixture_up(t, &f)) return;
  struct ehci_hcd *e = hcd_to_ehci(f.hcd);
  static struct periodic_model pm;
  pm = {};
  pm_start(&pm, &f);
  struct test_dev d;
  KT_ASSERT_TRUE(t, dev_attach(&d, &f, USB_SPEED_HIGH));
  dev_add_ep(&d, 0, 0x83, USB_ENDPOINT_XFER_ISOC, 64, 4);  // every 8 microframes
  u8 *buf = (u8 *)kzalloc(512, GFP_KERNEL);
  static struct completion done;
  static struct late_ctx c;
  init_completion(&done);
  c = {};
  c.m = f.m;
  c.submit_rc = 1;
  struct urb *first = iso_urb(&d, 0, buf, 2, 64, 8, nullptr);
  struct urb *late = iso_urb(&d, 0, buf, 4, 64, 8, &done);
  KT_ASSERT_TRUE(t, first != nullptr && late != nullptr);
  first->complete = late_first_complete;
  first->context = &c;
  late->transfer_flags = 0;  // its slots follow the first URB's
  late->start_frame = -1;
  c.next = late;
  KT_ASSERT_EQ(t, usb_submit_urb(first, GFP_KERNEL), 0);
  int first_start = first->start_frame;
  KT_EXPECT_TRUE(t, wait_for_completion_timeout(&done, 10 * HZ) > 0);
  KT_EXPECT_EQ(t, c.submit_rc, 0);
  KT_EXPECT_EQ(t, first->status, 0);
  KT_EXPECT_EQ(t, late->status, 0);
  KT_EXPECT_EQ(t, late->error_count, 4);
  KT_EXPECT_EQ(t, late->actual_length, 0u);
  KT_EXPECT_EQ(t, late->start_frame, (first_start + 2 * 8) & (int)(e->periodic_size * 8 - 1));
  usb_free_urb(first);
  usb_free_urb(late);
  for (int i = 0; i < 200 && (opreg(f.m, USBCMD) & CMD_PSE); i++) msleep(5);
  KT_EXPECT_EQ(t, e->isoc_count, 0u);
  pm_stop(&pm);
  dev_detach(&d);
  KT_EXPECT_EQ(t, bandwidth_sum(e), 0u);
  kfree(buf);
  fixture_free(&f);
}

// Full-speed isochronous through siTDs: the split masks, OUT start-splits of 188 bytes, IN complete-splits.
void t_sitd_transfers(struct ktest *t) {
  struct ehci_fixture f;
  if (!fixture_up(t, &f)) return;
  struct ehci_hcd *e = hcd_to_ehci(f.hcd);
  static struct periodic_model pm;
  pm = {};
  struct test_dev d;
  KT_ASSERT_TRUE(t, dev_attach(&d, &f, USB_SPEED_FULL));
  dev_add_ep(&d, 0, 0x05, USB_ENDPOINT_XFER_ISOC, 400, 1);
  dev_add_ep(&d, 1, 0x86, USB_ENDPOINT_XFER_ISOC, 192, 1);
  u8 *buf = (u8 *)kzalloc(4096, GFP_KERNEL);
  static struct completion done;

  // OUT of 400 bytes: three start-splits, position "begin"; inspected before the controller runs.
  init_completion(&done);
  for (unsigned i = 0; i < 1600; i++) buf[i] = 0x3c;
  struct urb *urb = iso_urb(&d, 0, buf, 4, 400, 1, &done);
  KT_ASSERT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), 0);
  auto *stream = (struct ehci_iso_stream *)d.ep[0].hcpriv;
  KT_ASSERT_TRUE(t, stream != nullptr);
  KT_EXPECT_EQ(t, stream->address, (2u << 24) | (5u << 16) | (5u << 8) | 2u);
  KT_EXPECT_EQ(t, stream->splits & 0xff, 0x07u << stream->ps.phase_uf);
  KT_EXPECT_TRUE(t, stream->ps.phase_uf < 6);
  KT_EXPECT_EQ(t, (unsigned)urb->start_frame < e->periodic_size, true);
  unsigned n = 0;
  struct ehci_sitd *sitd;
  list_for_each_entry(sitd, &stream->td_list, sitd_list) {
    KT_EXPECT_EQ(t, sitd->hw_buf[1] & 0xf, 3u | 8u);
    KT_EXPECT_EQ(t, SITD_LENGTH(sitd->hw_results), 400u);
    KT_EXPECT_EQ(t, sitd->hw_results & SITD_ACTIVE, SITD_ACTIVE);
    KT_EXPECT_EQ(t, sitd->hw_results & SITD_IOC, n == 3 ? SITD_IOC : 0u);
    KT_EXPECT_EQ(t, sitd->hw_backpointer, LIST_END);
    n++;
  }
  KT_EXPECT_EQ(t, n, 4u);
  auto *tt = (struct ehci_tt *)d.tt.hcpriv;
  KT_ASSERT_TRUE(t, tt != nullptr);
  for (unsigned fr = 0; fr < 8; fr++) KT_EXPECT_EQ(t, tt->bandwidth[fr], stream->ps.tt_usecs);
  pm_start(&pm, &f);
  KT_EXPECT_TRUE(t, wait_for_completion_timeout(&done, 2 * HZ) > 0);
  KT_EXPECT_EQ(t, urb->status, 0);
  KT_EXPECT_EQ(t, urb->actual_length, 1600u);
  KT_EXPECT_EQ(t, pm.iso_out_bytes, 1600u);
  KT_EXPECT_TRUE(t, pm.out_first == 0x3c);
  usb_free_urb(urb);

  // IN of 192 bytes: start-split in one microframe, complete-splits from two after it.
  init_completion(&done);
  urb = iso_urb(&d, 1, buf, 8, 192, 1, &done);
  KT_ASSERT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), 0);
  auto *in = (struct ehci_iso_stream *)d.ep[1].hcpriv;
  unsigned uf = in->ps.phase_uf;
  KT_EXPECT_EQ(t, in->splits, ((1u | (0xfu << 10)) << uf) & 0xffff);
  KT_EXPECT_EQ(t, in->address >> 31, 1u);
  KT_EXPECT_TRUE(t, wait_for_completion_timeout(&done, 2 * HZ) > 0);
  KT_EXPECT_EQ(t, urb->status, 0);
  KT_EXPECT_EQ(t, urb->actual_length, 8u * 192);
  KT_EXPECT_EQ(t, urb->error_count, 0);
  usb_free_urb(urb);

  // A request longer than the frame list would overflow the ring.
  struct urb *big = iso_urb(&d, 1, buf, 1100, 1, 1, &done);
  KT_EXPECT_EQ(t, usb_submit_urb(big, GFP_KERNEL), -EFBIG);
  usb_free_urb(big);

  pm_stop(&pm);
  dev_detach(&d);
  KT_EXPECT_EQ(t, bandwidth_sum(e), 0u);
  KT_EXPECT_TRUE(t, d.tt.hcpriv == nullptr);
  kfree(buf);
  fixture_free(&f);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_intr_records),   KTEST_CASE(t_bandwidth_checks), KTEST_CASE(t_intr_linking),
    KTEST_CASE(t_intr_splits),    KTEST_CASE(t_intr_transfers),   KTEST_CASE(t_itd_transfers),
    KTEST_CASE(t_sitd_transfers), KTEST_CASE(t_itd_late),
};

}  // namespace

KTEST_SUITE(ehci_sched, cases);
