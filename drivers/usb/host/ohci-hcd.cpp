// The OHCI controller: initialisation with the take-over from SMM
// firmware, running it (reset, frame interval, periodic start, root-hub
// power), stop and shutdown, the interrupt handler, the I/O watchdog that
// kills controllers which stop writing back the done queue or counting
// frames, the NEC restart, the parameters and the driver's registration.
#include "ohci.h"

#include "nolvo/delay.h"
#include "nolvo/device.h"
#include "nolvo/dma-mapping.h"
#include "nolvo/dmapool.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/interrupt.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/usb.h"
#include "nolvo/usb_pci_quirks.h"

#define MODULE_PARAM_PREFIX "ohci_hcd."
#include "nolvo/moduleparam.h"

namespace ohci {

// When set, ohci_init_controller does not ask firmware for the controller, even if HC_CONTROL
// still shows OHCI_CTRL_IR.
bool no_handshake;
// Sets OHCI_QUIRK_HUB_POWER, which makes ohci_run mark the root-hub ports as always powered
// (RH_A_NPS).
bool distrust_firmware;
module_param(no_handshake, bool, 0);
module_param(distrust_firmware, bool, 0);

static const char hcd_name[] = "ohci_hcd";

// Busy-waits in 1000 us steps and never sleeps; 0 returns at once.
void ohci_mdelay(unsigned ms) {
  while (ms--) __udelay(1000);
}

static struct device *ctrl_dev(struct ohci_hcd *o) { return ohci_to_hcd(o)->self.controller; }

// ---- initialisation -------------------------------------------------------------------------------

void ohci_usb_reset(struct ohci_hcd *o) {
  // Only RWC survives the mask. The functional state drops to USB reset, and list processing and
  // interrupt routing go off. The result stays in hc_control, so a later ohci_run takes its 50 ms
  // reset branch.
  o->hc_control = ohci_readl(o, HC_CONTROL);
  o->hc_control &= OHCI_CTRL_RWC;
  ohci_writel(o, o->hc_control, HC_CONTROL);
  o->rh_state = OHCI_RH_HALTED;
}

static void io_watchdog_func(struct wheel_timer *t);
static void ohci_nec_restart(struct work_item *work);

// Serves both the first set-up and ohci_restart; a non-null hcca tells them apart. Hence the
// failure paths below put hcca back to null, or the next call would pass for a restart.
static int ohci_init_controller(struct ohci_hcd *o) {
  struct usb_hcd *hcd = ohci_to_hcd(o);
  if (!hcd->localmem_pool) hcd->self.sg_tablesize = ~0u;
  if (distrust_firmware) o->flags |= OHCI_QUIRK_HUB_POWER;
  o->rh_state = OHCI_RH_HALTED;

  // SMM firmware owns the controller: ask for it.
  if (!no_handshake && (ohci_readl(o, HC_CONTROL) & OHCI_CTRL_IR)) {
    // The ownership-change interrupt has to be enabled before the request, since that interrupt is
    // what tells the SMM firmware to let go.
    ohci_writel(o, OHCI_INTR_OC, HC_INTRENABLE);
    ohci_writel(o, OHCI_OCR, HC_CMDSTATUS);
    // 500 polls with a 10 ms sleep each: firmware has at least 5 seconds to clear IR before the
    // set-up fails with -EBUSY.
    int temp = 500;
    while (ohci_readl(o, HC_CONTROL) & OHCI_CTRL_IR) {
      msleep(10);
      if (--temp == 0) {
        dev_err(ctrl_dev(o), "USB HC takeover failed!  (BIOS/SMM bug)\n");
        return -EBUSY;
      }
    }
    ohci_usb_reset(o);
  }

  ohci_writel(o, OHCI_INTR_MIE, HC_INTRDISABLE);
  // Carries over a remote-wakeup setting found in the register; ohci_run turns it into the
  // device's can_wakeup.
  if (ohci_readl(o, HC_CONTROL) & OHCI_CTRL_RWC) o->hc_control |= OHCI_CTRL_RWC;
  // A count that is already set is kept. All ones means that the controller does not answer, and
  // the count becomes 255.
  if (o->num_ports == 0) {
    u32 a = ohci_readl(o, HC_RH_A);
    if (a == ~0u) {
      o->rh_state = OHCI_RH_HALTED;
      o->num_ports = 255;
    } else {
      o->num_ports = (int)(a & RH_A_NDP);
    }
  }
  // Leaving here matters: nec_work may be the very work item running this call, and initialising
  // it, the timer or the pools again would destroy live state.
  if (o->hcca) return 0;  // a restart

  init_timer_key(&o->io_watchdog, io_watchdog_func, 0, "ohci_io_watchdog", nullptr);
  INIT_WORK(&o->nec_work, ohci_nec_restart);
  o->prev_frame_no = IO_WATCHDOG_OFF;
  struct device *dev = hcd->self.sysdev;
  o->hcca = (struct ohci_hcca *)dma_alloc_coherent(dev, sizeof(struct ohci_hcca), &o->hcca_dma, GFP_KERNEL);
  if (!o->hcca) return -ENOMEM;
  // The low eight address bits must be zero: a DMA address ending in 0x100 passes, one ending in
  // 0x180 does not.
  if ((o->hcca_dma & 0xff) != 0) {  // the controller needs 256-byte alignment
    dma_free_coherent(dev, sizeof(struct ohci_hcca), o->hcca, o->hcca_dma);
    o->hcca = nullptr;
    return -ENOMEM;
  }
  o->td_cache = dma_pool_create("ohci_td", dev, sizeof(struct td) > 64 ? sizeof(struct td) : 64, 32, 0);
  o->ed_cache = dma_pool_create("ohci_ed", dev, 80, 16, 0);
  if (!o->td_cache || !o->ed_cache) {
    dma_pool_destroy(o->td_cache);
    dma_pool_destroy(o->ed_cache);
    o->td_cache = o->ed_cache = nullptr;
    dma_free_coherent(dev, sizeof(struct ohci_hcca), o->hcca, o->hcca_dma);
    o->hcca = nullptr;
    return -ENOMEM;
  }
  return 0;
}

int ohci_setup(struct usb_hcd *hcd) {
  struct ohci_hcd *o = hcd_to_ohci(hcd);
  // ohci_restart goes straight to ohci_init_controller, so the lock and both lists, with their
  // pending URBs, outlive a restart.
  spin_lock_init(&o->lock);
  o->regs = hcd->regs;
  INIT_LIST_HEAD(&o->pending);
  INIT_LIST_HEAD(&o->eds_in_use);
  return ohci_init_controller(o);
}

// ---- running ----------------------------------------------------------------------------------------

static int ohci_run(struct ohci_hcd *o) {
  struct usb_hcd *hcd = ohci_to_hcd(o);
  o->rh_state = OHCI_RH_HALTED;
  // Computed once, then kept to be written back after each controller reset, which loses it. The
  // low 14 bits hold the frame interval, the bits from 16 up the largest data packet: fi = 11999
  // (0x2edf) gives 6 * 11789 / 7 = 10104 (0x2778), so 0x27782edf.
  if (o->fminterval == 0) {
    u32 fi = ohci_readl(o, HC_FMINTERVAL) & 0x3fff;
    o->fminterval = fi | (((6 * (fi - 210)) / 7) << 16);
  }
  if (o->hc_control & OHCI_CTRL_RWC) hcd->self.controller->power.can_wakeup = true;

  unsigned val = 0;
  // The cached hc_control decides, not the register. An operational controller needs no wait, a
  // suspended or resuming one gets 10 ms of resume, and anything else 50 ms of reset.
  switch (o->hc_control & OHCI_CTRL_HCFS) {
    case OHCI_USB_OPER:
      break;
    case OHCI_USB_SUSPEND:
    case OHCI_USB_RESUME:
      o->hc_control &= OHCI_CTRL_RWC;
      o->hc_control |= OHCI_USB_RESUME;
      val = 10;
      break;
    default:
      o->hc_control &= OHCI_CTRL_RWC;
      o->hc_control |= OHCI_USB_RESET;
      val = 50;
      break;
  }
  ohci_writel(o, o->hc_control, HC_CONTROL);
  // The read pushes the posted write out to the controller, so the sleep counts from the real
  // state change.
  ohci_readl(o, HC_CONTROL);
  if (val) msleep(val);
  memset(o->hcca, 0, sizeof(struct ohci_hcca));

  bool retried = false;
  unsigned long flags;
retry:
  // Interrupts stay off from the controller reset to the write of OHCI_USB_OPER, because nothing
  // may stretch that stretch beyond the 2 ms limit noted below.
  spin_lock_irqsave(&o->lock, flags);
  ohci_writel(o, OHCI_HCR, HC_CMDSTATUS);
  // Allows 29 waits of 1 us; the 30th read that still shows HCR set gives up.
  for (int t = 30; ohci_readl(o, HC_CMDSTATUS) & OHCI_HCR;) {
    if (--t == 0) {
      spin_unlock_irqrestore(&o->lock, flags);
      dev_err(ctrl_dev(o), "USB HC reset timed out!\n");
      return -1;
    }
    __udelay(1);
  }
  // Suspended now: operational within 2 ms.
  if (o->flags & OHCI_QUIRK_INITRESET) {
    ohci_writel(o, o->hc_control, HC_CONTROL);
    ohci_readl(o, HC_CONTROL);
  }
  ohci_writel(o, 0, HC_CONTROLHEAD);
  ohci_writel(o, 0, HC_BULKHEAD);
  ohci_writel(o, (u32)o->hcca_dma, HC_HCCA);
  // The periodic schedule: frame interval with FIT inverted, and the start at 90 %.
  u32 fit = ohci_readl(o, HC_FMINTERVAL) & FIT;
  // Flipping FIT marks the interval as newly loaded. With an interval of 11999, the periodic start
  // below becomes 9 * 11999 / 10 = 10799 (0x2a2f).
  ohci_writel(o, (fit ^ FIT) | o->fminterval, HC_FMINTERVAL);
  ohci_writel(o, ((9 * (o->fminterval & 0x3fff)) / 10) & 0x3fff, HC_PERIODICSTART);
  // Reads back whether the controller kept the values. If not, the whole reset is repeated once
  // with OHCI_QUIRK_INITRESET, which writes HC_CONTROL before the other registers. The flag stays
  // set, so later runs use it from the start. The lock is dropped first because the retry takes it
  // again.
  if ((ohci_readl(o, HC_FMINTERVAL) & 0x3fff0000) == 0 || !ohci_readl(o, HC_PERIODICSTART)) {
    if (!(o->flags & OHCI_QUIRK_INITRESET) && !retried) {
      o->flags |= OHCI_QUIRK_INITRESET;
      retried = true;
      spin_unlock_irqrestore(&o->lock, flags);
      goto retry;
    }
    spin_unlock_irqrestore(&o->lock, flags);
    dev_err(ctrl_dev(o), "init err (%08x %04x)\n", ohci_readl(o, HC_FMINTERVAL), ohci_readl(o, HC_PERIODICSTART));
    return -EOVERFLOW;
  }

  // The root hub is polled until ohci_hub_status_data finds the ports quiet or RHSC enabled.
  set_bit(HCD_FLAG_POLL_RH, &hcd->flags);
  hcd->uses_new_polling = 1;
  o->hc_control &= OHCI_CTRL_RWC;
  o->hc_control |= OHCI_CONTROL_INIT | OHCI_USB_OPER;
  ohci_writel(o, o->hc_control, HC_CONTROL);
  // Must precede the interrupt enable: ohci_irq disowns interrupts while the state is halted.
  // Stale status bits are cleared in between, so that they do not fire at once.
  o->rh_state = OHCI_RH_RUNNING;
  ohci_writel(o, RH_HS_DRWE, HC_RH_STATUS);
  ohci_writel(o, ~0u, HC_INTRSTATUS);
  ohci_writel(o, OHCI_INTR_INIT, HC_INTRENABLE);

  // Root-hub power: no over-current protection is trusted to be per port.
  u32 a = ohci_readl(o, HC_RH_A);
  // Rereads up to ten times while bits expected to be clear are set; the last value is used even
  // if they remain.
  if (o->flags & OHCI_QUIRK_AMD756)
    for (int i = 0; i < 10 && (a & 0xfc0fe000u); i++) a = ohci_readl(o, HC_RH_A);
  a &= ~RH_A_NOCP;
  a |= RH_A_OCPM;
  if (o->flags & OHCI_QUIRK_SUPERIO) {
    // The mask also removes the OCPM bit just set, as well as NPS. With POTPGT at 0, the
    // power-good wait at the end is 0 ms.
    a &= 0x00ffe4ffu;  // bits 0-7, 10, 13-23: ganged power, POTPGT 0
    a |= RH_A_NOCP;
  } else if (o->flags & (OHCI_QUIRK_AMD756 | OHCI_QUIRK_HUB_POWER)) {
    a |= RH_A_NPS;
  }
  ohci_writel(o, a, HC_RH_A);
  ohci_writel(o, RH_HS_LPSC, HC_RH_STATUS);
  // The upper half selects the ports whose power is switched individually; with NPS set there is
  // no switching, so nothing is selected.
  ohci_writel(o, (a & RH_A_NPS) ? 0 : 0xffff0000u, HC_RH_B);
  ohci_readl(o, HC_CONTROL);
  // The power-good wait follows the unlock because it can busy-wait for up to 510 ms. POTPGT sits
  // in bits 24-31 in units of 2 ms, so shifting by 23 doubles it: 15 gives 30 ms.
  spin_unlock_irqrestore(&o->lock, flags);

  // Power-on to power-good.
  ohci_mdelay((a >> 23) & 0x1fe);
  return 0;
}

static void ohci_stop(struct usb_hcd *hcd);

static int ohci_start(struct usb_hcd *hcd) {
  struct ohci_hcd *o = hcd_to_ohci(hcd);
  int ret = ohci_run(o);
  if (ret < 0) {
    dev_err(hcd->self.controller, "can't start\n");
    // ohci_stop releases what the set-up allocated; the error from ohci_run is still returned.
    ohci_stop(hcd);
  }
  return ret;
}

static void ohci_stop(struct usb_hcd *hcd) {
  struct ohci_hcd *o = hcd_to_ohci(hcd);
  // The order counts: a queued restart could bring the controller back up, so it finishes first.
  // Then the timer goes, and the controller is silenced before its DMA memory is freed.
  if (o->flags & OHCI_QUIRK_NEC) flush_work(&o->nec_work);
  // In the loop below, a negative result means that the watchdog is running at that moment;
  // sleeping lets it finish before the deletion is tried again.
  o->prev_frame_no = IO_WATCHDOG_OFF;
  while (try_to_del_timer_sync(&o->io_watchdog) < 0) msleep(1);
  ohci_writel(o, OHCI_INTR_MIE, HC_INTRDISABLE);
  // Out of the operational state the controller no longer walks the lists, so the pools and the
  // HCCA can be released below.
  ohci_usb_reset(o);
  if (hcd->irq > 0) free_irq(hcd->irq, hcd);
  hcd->irq = 0;
  if (o->flags & OHCI_QUIRK_AMD_PLL) usb_amd_dev_put();
  dma_pool_destroy(o->td_cache);
  dma_pool_destroy(o->ed_cache);
  o->td_cache = o->ed_cache = nullptr;
  if (o->hcca) dma_free_coherent(hcd->self.sysdev, sizeof(struct ohci_hcca), o->hcca, o->hcca_dma);
  o->hcca = nullptr;
  o->hcca_dma = 0;
}

static void ohci_shutdown(struct usb_hcd *hcd) {
  struct ohci_hcd *o = hcd_to_ohci(hcd);
  unsigned long flags;
  // Only quiets the hardware: no memory, interrupt line or timer is released here, unlike in
  // ohci_stop.
  spin_lock_irqsave(&o->lock, flags);
  ohci_writel(o, ~0u, HC_INTRDISABLE);
  ohci_writel(o, OHCI_HCR, HC_CMDSTATUS);
  __udelay(10);
  ohci_writel(o, o->fminterval, HC_FMINTERVAL);
  o->rh_state = OHCI_RH_HALTED;
  spin_unlock_irqrestore(&o->lock, flags);
}

static int ohci_get_frame(struct usb_hcd *hcd) { return ohci_frame_no(hcd_to_ohci(hcd)); }

// ---- the I/O watchdog -------------------------------------------------------------------------------

static void io_watchdog_func(struct wheel_timer *t) {
  struct ohci_hcd *o = container_of(t, struct ohci_hcd, io_watchdog);
  bool takeback_all_pending = false;
  unsigned long flags;
  spin_lock_irqsave(&o->lock, flags);

  // A controller that should have written back the done queue but has not.
  u32 status = ohci_readl(o, HC_INTRSTATUS);
  // No write-back is waiting and none was counted since the last tick. A done head that was
  // already non-zero then has been stuck for a whole period, so the controller is given up.
  if (!(status & OHCI_INTR_WDH) && o->wdh_cnt == o->prev_wdh_cnt) {
    if (o->prev_donehead) {
      dev_err(ctrl_dev(o), "HcDoneHead not written back; disabled\n");
    died:
      // Also the target of the frame-counter check below. It leaves through done, so the timer is
      // not armed again.
      usb_hc_died(ohci_to_hcd(o));
      ohci_writel(o, ~0u, HC_INTRDISABLE);
      ohci_writel(o, OHCI_HCR, HC_CMDSTATUS);
      __udelay(10);
      ohci_writel(o, o->fminterval, HC_FMINTERVAL);
      o->rh_state = OHCI_RH_HALTED;
      goto done;
    }
    takeback_all_pending = true;  // the controller is idle
  }

  {
    struct ed *ed;
    list_for_each_entry(ed, &o->eds_in_use, in_use_list) {
      struct td *td = ed->pending_td;
      // A passed TD gets a grace of two write-backs before it is taken back. Noted at wdh_cnt 7,
      // its limit is 9: at 8 the difference is -1 and it waits, at 9 it is 0 and it goes. The
      // signed difference also survives a counter wrap.
      if (td && (takeback_all_pending || (int)(o->wdh_cnt - ed->takeback_wdh_cnt) >= 0)) {
        ed->pending_td = nullptr;
        ohci_add_to_done_list(o, td);
      }
      // The last TD the controller has passed: from the pending one, or the ED's last on the done list.
      td = ed->pending_td;
      if (!td) {
        struct td *td2;
        list_for_each_entry(td2, &ed->td_list, td_list) {
          // A null next_dl_td marks the first TD that is not on the done list yet.
          if (!td2->next_dl_td) break;
          td = td2;
        }
      }
      struct td *td_start = td;
      u32 head = ed->hwHeadP & TD_MASK;
      // TDs ahead of the one in hwHeadP have been passed by the controller. With A, B, C queued,
      // none of them done and the head at C, the walk ends with td = B, which becomes pending_td.
      for (struct list_head *pos = td ? td->td_list.next : ed->td_list.next; pos != &ed->td_list; pos = pos->next) {
        struct td *n = list_entry(pos, struct td, td_list);
        if (n->td_dma == head) break;
        td = n;
      }
      if (td != td_start) {
        ed->takeback_wdh_cnt = o->wdh_cnt + 2;
        ed->pending_td = td;
      }
    }
  }
  ohci_work(o);

  if (o->rh_state == OHCI_RH_RUNNING) {
    u16 frame_no = ohci_frame_no(o);
    if (frame_no == (u16)o->prev_frame_no) {
      // The frame counter stands still while a port is active.
      bool active = false;
      for (int i = 0; i < o->num_ports && i < 15; i++) {
        u32 ps = ohci_readl(o, HC_RH_PORTSTATUS + 4u * (unsigned)i);
        // Only a port that is enabled and not suspended requires frames to advance; without one, a
        // standing counter is tolerated.
        if ((ps & RH_PS_PES) && !(ps & RH_PS_PSS)) active = true;
      }
      if (active) {
        dev_err(ctrl_dev(o), "frame counter not updating; disabled\n");
        goto died;
      }
    }
    if (!list_empty(&o->eds_in_use)) {
      // Snapshots that the next tick compares against. The timer is armed again only while EDs are
      // in use; otherwise prev_frame_no goes back to IO_WATCHDOG_OFF.
      o->prev_frame_no = frame_no;
      o->prev_wdh_cnt = o->wdh_cnt;
      o->prev_donehead = ohci_readl(o, HC_DONEHEAD);
      mod_timer(&o->io_watchdog, jiffies + __msecs_to_jiffies(IO_WATCHDOG_DELAY_MS));
      spin_unlock_irqrestore(&o->lock, flags);
      return;
    }
  }
done:
  o->prev_frame_no = IO_WATCHDOG_OFF;
  spin_unlock_irqrestore(&o->lock, flags);
}

// ---- the interrupt ----------------------------------------------------------------------------------

static void ohci_nec_restart(struct work_item *work) {
  struct ohci_hcd *o = container_of(work, struct ohci_hcd, nec_work);
  int status = ohci_restart(o);
  if (status) dev_err(ctrl_dev(o), "Restarting NEC controller failed in %s, %d\n", "ohci_restart", status);
}

static irqreturn_t ohci_irq(struct usb_hcd *hcd) {
  struct ohci_hcd *o = hcd_to_ohci(hcd);
  u32 ints = ohci_readl(o, HC_INTRSTATUS);
  if (ints == ~0u) {  // the controller is gone
    o->rh_state = OHCI_RH_HALTED;
    usb_hc_died(hcd);
    return IRQ_CLAIMED;
  }
  // Sources that are not enabled are ignored; if nothing is left, the interrupt is reported as not
  // ours.
  ints &= ohci_readl(o, HC_INTRENABLE);
  if (ints == 0 || o->rh_state == OHCI_RH_HALTED) return IRQ_UNCLAIMED;

  if (ints & OHCI_INTR_UE) {
    if (o->flags & OHCI_QUIRK_NEC) {
      dev_err(hcd->self.controller, "OHCI Unrecoverable Error, scheduling NEC chip restart\n");
      // Masks the error so that it does not fire again before the work item runs. The restart
      // sleeps, so it cannot be done in the handler.
      ohci_writel(o, OHCI_INTR_UE, HC_INTRDISABLE);
      schedule_work(&o->nec_work);
    } else {
      dev_err(hcd->self.controller, "OHCI Unrecoverable Error, disabled\n");
      o->rh_state = OHCI_RH_HALTED;
      usb_hc_died(hcd);
    }
    // Halts rh_state for the NEC case too, so the rest of the handler still runs ohci_work but
    // skips the acknowledgement at its end.
    ohci_usb_reset(o);
  }

  if (ints & OHCI_INTR_RHSC) {
    ohci_writel(o, OHCI_INTR_RD | OHCI_INTR_RHSC, HC_INTRSTATUS);
    // The root-hub poll enables it again once the change is seen.
    ohci_writel(o, OHCI_INTR_RHSC, HC_INTRDISABLE);
    usb_hcd_poll_rh_status(hcd);
  } else if (ints & OHCI_INTR_RD) {
    ohci_writel(o, OHCI_INTR_RD, HC_INTRSTATUS);
    set_bit(HCD_FLAG_POLL_RH, &hcd->flags);
  }

  unsigned long flags;
  spin_lock_irqsave(&o->lock, flags);
  // The done queue is taken before WDH is acknowledged below, because the controller holds back
  // its next write-back until then.
  if (ints & OHCI_INTR_WDH) ohci_take_done_queue(o);
  ohci_work(o);
  // Start-of-frame interrupts serve EDs waiting to be unlinked; with ed_rm_list empty they would
  // only cost a wake-up every millisecond.
  if ((ints & OHCI_INTR_SF) && !o->ed_rm_list) {
    if (o->rh_state != OHCI_RH_RUNNING) {
      spin_unlock_irqrestore(&o->lock, flags);
      return IRQ_CLAIMED;
    }
    ohci_writel(o, OHCI_INTR_SF, HC_INTRDISABLE);
  }
  if (o->rh_state == OHCI_RH_RUNNING) {
    ohci_writel(o, ints, HC_INTRSTATUS);
    // The count by which the watchdog tells a working controller from a stuck one and times its
    // grace period.
    if (ints & OHCI_INTR_WDH) ++o->wdh_cnt;
    ohci_writel(o, OHCI_INTR_MIE, HC_INTRENABLE);
    ohci_readl(o, HC_CONTROL);
  }
  spin_unlock_irqrestore(&o->lock, flags);
  return IRQ_CLAIMED;
}

// ---- restarting ---------------------------------------------------------------------------------------

int ohci_restart(struct ohci_hcd *o) {
  struct usb_hcd *hcd = ohci_to_hcd(o);
  // The HCCA still exists, so this repeats only the firmware hand-over and the register set-up,
  // without allocating.
  int status = ohci_init_controller(o);
  if (status) return status;
  unsigned long flags;
  spin_lock_irqsave(&o->lock, flags);
  o->rh_state = OHCI_RH_HALTED;
  // Every pending URB is given back: the schedule starts empty.
  struct urb_priv *priv;
  list_for_each_entry(priv, &o->pending, pending) {
    struct urb *urb = nullptr;
    // Entries of td can be null, so the first one present supplies the URB.
    for (unsigned i = 0; i < priv->length && !urb; i++)
      if (priv->td[i]) urb = priv->td[i]->urb;
    struct ed *ed = priv->ed;
    // URBs can share an ED: the first one moves it to ed_rm_list, and the changed state keeps the
    // others from linking it twice.
    if (ed->state == ED_OPER) {
      ed->state = ED_UNLINK;
      ed->hwINFO |= ED_DEQUEUE;
      ohci_ed_deschedule(o, ed);
      ed->ed_next = o->ed_rm_list;
      ed->ed_prev = nullptr;
      o->ed_rm_list = ed;
    }
    // An URB that is already being unlinked keeps its own status.
    if (urb && !urb->unlinked) urb->unlinked = -ESHUTDOWN;
  }
  ohci_work(o);
  spin_unlock_irqrestore(&o->lock, flags);

  for (unsigned i = 0; i < NUM_INTS; i++) {
    o->load[i] = 0;
    o->hcca->int_table[i] = 0;
  }
  o->ed_rm_list = nullptr;
  o->ed_controltail = nullptr;
  o->ed_bulktail = nullptr;
  // Runs without the lock, since ohci_run sleeps and takes the lock itself.
  status = ohci_run(o);
  if (status) dev_err(hcd->self.controller, "can't restart, %d\n", status);
  return status;
}

// ---- the driver table -------------------------------------------------------------------------------

void ohci_init_driver(struct usb_host_driver_ops *drv, const struct ohci_driver_overrides *over) {
  *drv = {};
  drv->description = hcd_name;
  drv->product_desc = "OHCI Host Controller";
  drv->hcd_priv_size = sizeof(struct ohci_hcd);
  drv->irq = ohci_irq;
  drv->flags = HCD_MEMORY | HCD_DMA | HCD_USB11;
  drv->reset = ohci_setup;
  drv->start = ohci_start;
  drv->stop = ohci_stop;
  drv->shutdown = ohci_shutdown;
  drv->get_frame_number = ohci_get_frame;
  drv->urb_enqueue = ohci_urb_enqueue;
  drv->urb_dequeue = ohci_urb_dequeue;
  drv->endpoint_disable = ohci_endpoint_disable;
  drv->hub_status_data = ohci_hub_status_data;
  drv->hub_control = ohci_hub_control;
  if (over) {
    if (over->product_desc) drv->product_desc = over->product_desc;
    // Reserves room for the board's own data on top of struct ohci_hcd.
    drv->hcd_priv_size += over->extra_priv_size;
    if (over->reset) drv->reset = over->reset;
  }
}
static_assert((HCD_MEMORY | HCD_DMA | HCD_USB11) == 0x13, "the driver's flags");

// Binds no controller: it fails with -ENODEV when USB is disabled, and otherwise only records that
// the driver is present. The driver tables are filled separately by ohci_init_driver.
int ohci_driver_register(void) {
  if (usb_disabled()) return -ENODEV;
  pr_info("%s: USB 1.1 'Open' Host Controller (OHCI) Driver\n", hcd_name);
  set_bit(USB_OHCI_LOADED, &usb_hcds_loaded);
  return 0;
}

}  // namespace ohci

static int __init ohci_hcd_mod_init(void) { return ohci::ohci_driver_register(); }
device_initcall(ohci_hcd_mod_init);
