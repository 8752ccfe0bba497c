// The EHCI controller: set-up, run, stop and shutdown, the interrupt
// handler, the one high-resolution timer multiplexing twelve housekeeping
// events, the "uframe_periodic_max" attribute, the parameters and the
// driver's registration.
#include "ehci.h"

#include "nolvo/delay.h"
#include "nolvo/device.h"
#include "nolvo/dma-mapping.h"
#include "nolvo/dmapool.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/interrupt.h"
#include "nolvo/jiffies.h"
#include "nolvo/kstrtox.h"
#include "nolvo/printk.h"
#include "nolvo/rwsem.h"
#include "nolvo/slab.h"
#include "nolvo/sysfs.h"
#include "nolvo/timekeeping.h"
#include "nolvo/timer.h"
#include "nolvo/usb.h"
#include "nolvo/usb_pci_quirks.h"

// Drives an EHCI controller through its registers, from set-up to shutdown. ehci_init_driver fills
// the table the USB core calls through: set-up builds the pools, the frame list and the head of
// the async list, start sets the run bit and takes the ports, and stop silences the controller and
// frees the memory. In between, work comes from ehci_irq and ehci_timer_expired, which both hold
// e->lock and lead to ehci_work, the scan of the schedules. e->command shadows the command
// register, and e->rh_state decides whether interrupts are claimed and the I/O watchdog is armed.
#define MODULE_PARAM_PREFIX "ehci_hcd."
#include "nolvo/moduleparam.h"

namespace ehci {

// With the prefix above, the boot options read ehci_hcd.ignore_oc and so on. Mode 0444 makes them
// read-only in sysfs, but ehci_setup itself corrects park and log2_irq_thresh when they are out of
// range.
bool ignore_oc;
unsigned int park;
int log2_irq_thresh;
module_param(ignore_oc, bool, 0444);
module_param(park, uint, 0444);
module_param(log2_irq_thresh, int, 0444);

static const char hcd_name[] = "ehci_hcd";

// ---- register handshakes and reset -----------------------------------------------------------------

int ehci_handshake(struct ehci_hcd *e, void *reg, u32 mask, u32 done, int usec) {
  // Busy-waits about a microsecond between reads until the masked bits equal done. The register is
  // read before the count is tested, so it is read at least once even with usec 0. A timeout of 16
  // * 125 is 16 microframes, or about 2 ms.
  do {
    u32 result = ehci_readl(e, reg);
    if (result == ~0u) return -ENODEV;  // the controller was removed
    if ((result & mask) == done) return 0;
    __udelay(1);
    usec--;
  } while (usec > 0);
  return -ETIMEDOUT;
}

static bool ehci_is_tdi(struct ehci_hcd *e) { return ehci_to_hcd(e)->has_tt; }

// Sets host mode on controllers with an integrated transaction translator.
static void tdi_reset(struct ehci_hcd *e) {
  // The mode is written after each successful reset, and ehci_halt skips a controller that is not
  // in this mode.
  u32 mode = ehci_op_read(e, USBMODE);
  mode |= USBMODE_CM_HC;
  ehci_op_write(e, USBMODE, mode);
}

// Stops the controller and waits up to 2 ms for the halted bit. It takes e->lock and waits for a
// running interrupt handler, so call it neither with the lock held nor from the handler.
int ehci_halt(struct ehci_hcd *e) {
  struct usb_hcd *hcd = ehci_to_hcd(e);
  unsigned long flags;
  spin_lock_irqsave(&e->lock, flags);
  ehci_op_write(e, USBINTR, 0);
  // A controller with an integrated translator not in host mode cannot be halted.
  if (ehci_is_tdi(e) && (ehci_op_read(e, USBMODE) & USBMODE_CM_MASK) != USBMODE_CM_HC) {
    spin_unlock_irqrestore(&e->lock, flags);
    return 0;
  }
  // The shadow loses the run bit too, otherwise the next write of e->command would start the
  // controller again.
  e->command &= ~CMD_RUN;
  u32 temp = ehci_op_read(e, USBCMD);
  temp &= ~(CMD_RUN | CMD_IAAD);
  ehci_op_write(e, USBCMD, temp);
  spin_unlock_irqrestore(&e->lock, flags);
  // Interrupts are masked by now. After this wait no handler is still working on the old state.
  synchronize_irq(hcd->irq);
  return ehci_handshake(e, ehci_op(e, USBSTS), STS_HALT, STS_HALT, 16 * 125);
}

int ehci_reset(struct ehci_hcd *e) {
  u32 command = ehci_op_read(e, USBCMD);
  command |= CMD_RESET;
  ehci_op_write(e, USBCMD, command);
  e->rh_state = EHCI_RH_HALTED;
  // The controller clears the reset bit itself when it is done, which may take up to 250 ms here.
  int retval = ehci_handshake(e, ehci_op(e, USBCMD), CMD_RESET, 0, 250 * 1000);
  if (e->has_hostpc) {
    ehci_op_write(e, USBMODE_EX, 0x23);  // host mode, VBUS power select
    ehci_op_write(e, TXFILLTUNING, 0x80000);
  }
  if (retval) return retval;
  if (ehci_is_tdi(e)) tdi_reset(e);
  // These bits describe ports as they were before the reset.
  e->port_c_suspend = e->suspended_ports = e->resuming_ports = 0;
  return 0;
}

// ---- the timer events ------------------------------------------------------------------------------

// The fixed delay of each event, in nanoseconds.
static constexpr s64 event_delays_ns[EHCI_HRTIMER_NUM_EVENTS] = {
    1 * 1000000,     // poll_async_status
    1 * 1000000,     // poll_periodic_status
    1 * 1000000,     // poll_dead
    1125 * 1000,     // unlink_intr
    2 * 1000000,     // free_iso_descriptors
    2 * 1000000,     // active_unlink
    5 * 1000000,     // start_unlink_intr
    6 * 1000000,     // async_unlinks
    10 * 1000000,    // iaa_watchdog
    10 * 1000000,    // disable_periodic
    15 * 1000000,    // disable_async
    100 * 1000000,   // io_watchdog
};

// Arms one event; the callers here hold e->lock. With resched the deadline is now plus the event's
// delay, without it the old deadline stays. One timer serves all events, and a lower number means
// an equal or shorter delay, so it is restarted only for a lower number than the one it runs for.
// With event 11 pending, arming event 8 restarts it for 10 ms, while arming 11 after 8 only sets
// the bit, and the expiry for 8 arms 11 again.
void ehci_enable_event(struct ehci_hcd *e, unsigned event, bool resched) {
  s64 *timeout = &e->hr_timeouts[event];
  if (resched) *timeout = ktime_get() + event_delays_ns[event];
  e->enabled_hrtimer_events |= 1u << event;
  // Track only the earliest armed event.
  if (event < e->next_hrtimer_event) {
    e->next_hrtimer_event = event;
    // The deadline is absolute, and the 1000000 ns of slack let the kernel merge this wakeup with
    // others.
    hrtimer_start_range_ns(&e->hrtimer, *timeout, 1000000, HRT_ABS);
  }
}

void ehci_arm_io_watchdog(struct ehci_hcd *e) {
  if (e->rh_state != EHCI_RH_RUNNING) return;
  // An armed watchdog keeps its deadline. Otherwise steady traffic would push it back on each scan
  // and it would never expire.
  if (e->enabled_hrtimer_events & (1u << EHCI_HRTIMER_IO_WATCHDOG)) return;
  // Isochronous streams need the watchdog on any controller, other transfers only where
  // need_io_watchdog is set.
  if (e->isoc_count > 0 || (e->need_io_watchdog && (e->async_count + e->intr_count > 0)))
    ehci_enable_event(e, EHCI_HRTIMER_IO_WATCHDOG, true);
}

// A scan of all schedules; a scan asked for during one is run after it.
static void ehci_work(struct ehci_hcd *e) {
  // Entered with e->lock held. A nested call only leaves a note, so the scans never run inside
  // each other and the outer loop makes another pass.
  if (e->scanning) {
    e->need_rescan = true;
    return;
  }
  e->scanning = true;
  do {
    e->need_rescan = false;
    ehci_scan_async(e);
    ehci_scan_intr(e);
    ehci_scan_isoc(e);
  } while (e->need_rescan);
  e->scanning = false;
  ehci_arm_io_watchdog(e);
}

void ehci_scan_schedules(struct ehci_hcd *e) { ehci_work(e); }

// Event 2: a dying controller should halt; then every URB is given back.
static void ehci_handle_controller_death(struct ehci_hcd *e) {
  if (!(ehci_op_read(e, USBSTS) & STS_HALT)) {
    // The first five calls that find the controller still running arm another poll 1 ms later, and
    // the sixth gives up and cleans up anyway.
    if (e->died_poll_count++ < 5) {
      ehci_enable_event(e, EHCI_HRTIMER_POLL_DEAD, true);
      return;
    }
    dev_warn(ehci_to_hcd(e)->self.controller, "Waited too long for the controller to stop, giving up\n");
  }
  // Set before the scan, so that ehci_work does not arm the I/O watchdog again and ehci_irq leaves
  // later interrupts unclaimed.
  e->rh_state = EHCI_RH_HALTED;
  ehci_op_write(e, CONFIGFLAG, 0);
  ehci_op_write(e, USBINTR, 0);
  ehci_work(e);
  ehci_end_unlink_async(e);
}

// Event 11: scan as if an interrupt had come.
static void ehci_io_watchdog(struct ehci_hcd *e) { ehci_work(e); }

using event_fn = void (*)(struct ehci_hcd *);
// The index is the event number, so the order must match event_delays_ns and the EHCI_HRTIMER_
// constants. Handlers are called with e->lock held.
static const event_fn event_handlers[EHCI_HRTIMER_NUM_EVENTS] = {
    ehci_poll_ass,                 // 0
    ehci_poll_pss,                 // 1
    ehci_handle_controller_death,  // 2
    ehci_end_unlink_intr,          // 3
    ehci_free_cached_lists,        // 4
    ehci_handle_active_unlink,     // 5
    ehci_start_unlink_intrs,       // 6
    ehci_unlink_empty_async,       // 7
    ehci_iaa_watchdog,             // 8
    ehci_disable_periodic,         // 9
    ehci_disable_async,            // 10
    ehci_io_watchdog,              // 11
};

enum hrtimer_restart ehci_timer_expired(struct hrtimer *t) {
  struct ehci_hcd *e = container_of(t, struct ehci_hcd, hrtimer);
  unsigned long flags;
  spin_lock_irqsave(&e->lock, flags);
  unsigned events = e->enabled_hrtimer_events;
  // The mask is emptied before any handler runs, so an event armed by a handler lands in the new
  // mask. Only events in the saved copy are looked at in this pass.
  e->enabled_hrtimer_events = 0;
  e->next_hrtimer_event = EHCI_HRTIMER_NO_EVENT;
  // Expired events run in ascending order; the others are armed again.
  s64 now = ktime_get();
  // Going upwards also means the first event armed again restarts the timer, and higher ones
  // merely set their bits. The time is read once, so an event falling due during the loop waits
  // for the next expiry.
  for (unsigned ev = 0; ev < EHCI_HRTIMER_NUM_EVENTS; ev++) {
    if (!(events & (1u << ev))) continue;
    if (now >= e->hr_timeouts[ev])
      event_handlers[ev](e);
    else
      ehci_enable_event(e, ev, false);
  }
  spin_unlock_irqrestore(&e->lock, flags);
  // Whatever is still armed has already restarted the timer through ehci_enable_event.
  return HRT_NORESTART;
}

// ---- memory ----------------------------------------------------------------------------------------

static void ehci_mem_cleanup(struct ehci_hcd *e) {
  struct device *dev = ehci_to_hcd(e)->self.sysdev;
  // Serves both the normal stop and a half-finished ehci_mem_init, hence the tests and the cleared
  // pointers. The queue heads are destroyed while the pools still exist.
  if (e->async) ehci_qh_destroy(e, e->async);
  e->async = nullptr;
  if (e->dummy) ehci_qh_destroy(e, e->dummy);
  e->dummy = nullptr;
  dma_pool_destroy(e->qtd_pool);
  e->qtd_pool = nullptr;
  dma_pool_destroy(e->qh_pool);
  e->qh_pool = nullptr;
  dma_pool_destroy(e->itd_pool);
  e->itd_pool = nullptr;
  dma_pool_destroy(e->sitd_pool);
  e->sitd_pool = nullptr;
  if (e->periodic) dma_free_coherent(dev, e->periodic_size * sizeof(u32), e->periodic, e->periodic_dma);
  e->periodic = nullptr;
  kfree(e->pshadow);
  e->pshadow = nullptr;
}

static int ehci_mem_init(struct ehci_hcd *e, gfp_t flags) {
  struct device *dev = ehci_to_hcd(e)->self.sysdev;
  // EHCI wants its descriptors aligned to 32 bytes and not crossing a 4096-byte page, which the
  // last two arguments ensure.
  e->qtd_pool = dma_pool_create("ehci_qtd", dev, 96, 32, 4096);
  e->qh_pool = dma_pool_create("ehci_qh", dev, 96, 32, 4096);
  e->itd_pool = dma_pool_create("ehci_itd", dev, 160, 32, 4096);
  e->sitd_pool = dma_pool_create("ehci_sitd", dev, 96, 32, 4096);
  if (!e->qtd_pool || !e->qh_pool || !e->itd_pool || !e->sitd_pool) goto fail;
  e->async = ehci_qh_alloc(e, flags);
  if (!e->async) goto fail;
  // One 32-bit link per frame: 1024 entries take 4096 bytes. periodic_size must be final by now,
  // since the freeing size is computed from it again.
  e->periodic = (u32 *)dma_alloc_coherent(dev, e->periodic_size * sizeof(u32), &e->periodic_dma, flags);
  if (!e->periodic) goto fail;
  if (e->use_dummy_qh) {
    e->dummy = ehci_qh_alloc(e, flags);
    if (!e->dummy) goto fail;
    // All three links terminate, so a controller that needs a real queue head in each empty frame
    // finds no work in it.
    e->dummy->hw->hw_next = LIST_END;
    e->dummy->hw->hw_qtd_next = LIST_END;
    e->dummy->hw->hw_alt_next = LIST_END;
    for (unsigned i = 0; i < e->periodic_size; i++) e->periodic[i] = e->dummy->qh_dma;
  } else {
    for (unsigned i = 0; i < e->periodic_size; i++) e->periodic[i] = LIST_END;
  }
  e->pshadow = (union ehci_shadow *)kcalloc(e->periodic_size, sizeof(union ehci_shadow), flags);
  if (!e->pshadow) goto fail;
  return 0;
fail:
  ehci_mem_cleanup(e);
  return -ENOMEM;
}

// ---- set-up, start, stop -------------------------------------------------------------------------

int ehci_setup(struct usb_hcd *hcd) {
  struct ehci_hcd *e = hcd_to_ehci(hcd);
  e->caps = hcd->regs;
  // The low byte of the first capability register is the length of that block, and the operational
  // registers follow it. A value of 0x01000020 puts them at offset 0x20.
  e->regs = (u8 *)hcd->regs + (ioread32(e->caps) & 0xff);
  e->hcs_params = ioread32(ehci_cap(e, HCSPARAMS));
  // Reads as USB 2.0 in the messages. Being nonzero, it also tells ehci_shutdown that set-up has
  // run.
  e->sbrn = 0x20;
  spin_lock_init(&e->lock);

  e->need_io_watchdog = 1;
  hrtimer_init(&e->hrtimer, CLOCK_MONOTONIC, HRT_ABS);
  e->hrtimer.callback = ehci_timer_expired;
  e->next_hrtimer_event = EHCI_HRTIMER_NO_EVENT;

  u32 hcc_params = ioread32(ehci_cap(e, HCCPARAMS));
  e->uframe_periodic_max = DEFAULT_UFRAME_PERIODIC_MAX;
  // A controller with a programmable list length is given the shorter list. The command word built
  // below must select the same 512 entries.
  e->periodic_size = HCC_PGM_FRAMELISTLEN(hcc_params) ? 512 : 1024;
  INIT_LIST_HEAD(&e->async_unlink);
  INIT_LIST_HEAD(&e->async_idle);
  INIT_LIST_HEAD(&e->intr_qh_list);
  INIT_LIST_HEAD(&e->intr_unlink);
  INIT_LIST_HEAD(&e->intr_unlink_wait);
  INIT_LIST_HEAD(&e->cached_itd_list);
  INIT_LIST_HEAD(&e->cached_sitd_list);
  INIT_LIST_HEAD(&e->tt_list);

  int retval = ehci_mem_init(e, GFP_KERNEL);
  if (retval < 0) return retval;

  // A controller that caches whole frames gets 0. Otherwise the reported number of microframes is
  // raised by 2, so 1 becomes 3.
  e->i_thresh = HCC_ISOC_CACHE(hcc_params) ? 0 : 2 + HCC_ISOC_THRES(hcc_params);

  // The head of the reclamation list: a halted queue head linked to itself.
  struct ehci_qh_hw *hw = e->async->hw;
  // The async list is a ring that is never empty. The head flag lets the controller notice a full
  // round, and the halted status keeps it from running transfers on this entry.
  hw->hw_next = e->async->qh_dma | Q_TYPE_QH;
  hw->hw_info1 = QH_HEAD;
  hw->hw_token = QTD_STS_HALT;
  hw->hw_qtd_next = LIST_END;
  hw->hw_alt_next = e->async->dummy->qtd_dma;
  e->async->qh_state = QH_STATE_LINKED;

  if (log2_irq_thresh < 0 || log2_irq_thresh > 6) log2_irq_thresh = 0;
  // The interrupt threshold is a power of two in microframes, held from bit 16 up. A
  // log2_irq_thresh of 3 sets bit 19, which is 8 microframes or 1 ms between interrupts at the
  // most frequent.
  u32 temp = 1u << (16 + log2_irq_thresh);
  if (HCC_PER_PORT_CHANGE_EVENT(hcc_params)) {
    e->has_ppcd = 1;
    temp |= CMD_PPCEE;
  }
  if (HCC_CANPARK(hcc_params) && park) {
    // The count has to fit its field in the command register, so larger requests become 3.
    if (park > 3) park = 3;
    temp |= CMD_PARK | (park << CMD_PARK_CNT_SHIFT);
  }
  if (HCC_PGM_FRAMELISTLEN(hcc_params)) temp |= 1u << CMD_FLS_SHIFT;  // 512 entries
  // Only the shadow is set here. ehci_start writes it to the controller together with the run bit.
  e->command = temp;

  if (!hcd->localmem_pool) hcd->self.sg_tablesize = ~0u;
  e->old_current = ~0u;

  // Whatever ran the controller before may have left it going, so it is halted before it is reset.
  retval = ehci_halt(e);
  if (retval) {
    ehci_mem_cleanup(e);
    return retval;
  }
  ehci_reset(e);
  return 0;
}

static ssize_t uframe_periodic_max_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct ehci_hcd *e = hcd_to_ehci((struct usb_hcd *)dev_get_drvdata(dev));
  return sysfs_emit(buf, "%d\n", e->uframe_periodic_max);
}

static ssize_t uframe_periodic_max_store(struct device *dev, struct device_attribute_file *, const char *buf,
                                         size_t count) {
  struct ehci_hcd *e = hcd_to_ehci((struct usb_hcd *)dev_get_drvdata(dev));
  unsigned int v;
  if (kstrtouint(buf, 0, &v) < 0) return -EINVAL;
  // The value is in microseconds of a 125 microsecond microframe. 100 is the 80% that USB 2.0
  // allows, and at least 1 has to stay free for other traffic, so 100 to 124 pass.
  if (v < 100 || v >= 125) {
    dev_info(dev, "rejecting invalid request for uframe_periodic_max=%u\n", v);
    return -EINVAL;
  }
  ssize_t ret = -EINVAL;
  unsigned long flags;
  spin_lock_irqsave(&e->lock, flags);
  // Raising the limit cannot conflict with anything, but a lower one must still cover the busiest
  // microframe. The lock is kept from this test to the store, so no bandwidth is claimed in
  // between.
  if (v < e->uframe_periodic_max) {
    unsigned allocated_max = ehci_max_bandwidth(e);
    if (allocated_max > v) {
      dev_info(dev, "cannot decrease uframe_periodic_max because periodic bandwidth is already allocated (%u > %u)\n",
               allocated_max, v);
      goto out;
    }
  }
  // For example 110 is logged as 88%.
  dev_info(dev, "setting max periodic bandwidth to %u%% (== %u usec/uframe)\n", 100 * v / 125, v);
  if (v != 100) dev_warn(dev, "max periodic bandwidth set is non-standard\n");
  e->uframe_periodic_max = v;
  ret = (ssize_t)count;
out:
  spin_unlock_irqrestore(&e->lock, flags);
  return ret;
}

const struct device_attribute_file dev_attr_uframe_periodic_max = {
    {"uframe_periodic_max", 0644}, uframe_periodic_max_show, uframe_periodic_max_store};

static void ehci_stop(struct usb_hcd *hcd);

// Hands the controller its two lists, sets it running and routes the ports to it. Interrupts are
// enabled only after the controller has shown that it runs.
static int ehci_start(struct usb_hcd *hcd) {
  struct ehci_hcd *e = hcd_to_ehci(hcd);
  hcd->uses_new_polling = 1;

  ehci_op_write(e, PERIODICLISTBASE, e->periodic_dma);
  ehci_op_write(e, ASYNCLISTADDR, e->async->qh_dma);
  u32 hcc_params = ioread32(ehci_cap(e, HCCPARAMS));
  // This register supplies the upper 32 bits of all list and descriptor addresses, so 0 keeps them
  // in the first 4 GB.
  if (HCC_64BIT_ADDR(hcc_params)) ehci_op_write(e, CTRLDSSEGMENT, 0);

  // One-shot requests and schedule enables must not be left in the shadow, or the write that
  // starts the controller would trigger them. The schedules are turned on later, when there is
  // work for them.
  e->command &= ~(CMD_LRESET | CMD_IAAD | CMD_PSE | CMD_ASE | CMD_RESET);
  e->command |= CMD_RUN;
  ehci_op_write(e, USBCMD, e->command);

  // No port reset may run while the ports change owner.
  down_write(&ehci_cf_port_reset_rwsem);
  e->rh_state = EHCI_RH_RUNNING;
  // Routes the ports from the companion controllers to this one.
  ehci_op_write(e, CONFIGFLAG, 1);
  ehci_op_read(e, USBCMD);  // flush the writes
  msleep(5);
  int rc;
  // These controllers are judged by the run bit reading back as 1, the others by the halted bit
  // going away.
  if (e->is_aspeed)
    rc = ehci_handshake(e, ehci_op(e, USBCMD), CMD_RUN, 1, 100 * 1000);
  else
    rc = ehci_handshake(e, ehci_op(e, USBSTS), STS_HALT, 0, 100 * 1000);
  up_write(&ehci_cf_port_reset_rwsem);
  if (rc) {
    dev_err(hcd->self.controller, "USB %x.%x, controller refused to start: %d\n", e->sbrn >> 4, e->sbrn & 0xf, rc);
    // Nobody stops a controller whose start failed: it is stopped here, so
    // that it gives its ports back and what set-up made is freed.
    ehci_stop(hcd);
    return rc;
  }

  // The upper half of the register is the interface version in BCD: 0x0100 prints as 1.00.
  u32 version = ioread32(e->caps) >> 16;
  dev_info(hcd->self.controller, "USB %x.%x started, EHCI %x.%02x%s\n", e->sbrn >> 4, e->sbrn & 0xf, version >> 8,
           version & 0xff, (ignore_oc || e->spurious_oc) ? ", overcurrent ignored" : "");
  ehci_op_write(e, USBINTR, INTR_MASK);

  // The companion attribute first; the other one only if that succeeded or is not needed.
  int err = 0;
  if (!hcd->has_tt) {
    err = device_create_file(hcd->self.controller, &dev_attr_companion);
    // What was created is recorded, so that ehci_stop removes just that. A failure here does not
    // fail the start.
    e->companion_attr_made = err == 0;
  }
  if (err == 0) e->periodic_attr_made = device_create_file(hcd->self.controller, &dev_attr_uframe_periodic_max) == 0;
  return 0;
}

// Waits for both schedules to follow their enable bits, then turns them off.
void ehci_quiesce(struct ehci_hcd *e) {
  if (e->rh_state != EHCI_RH_RUNNING) return;
  // The enable bits lie ten places below their status bits, so the shift gives the status to
  // expect: with only CMD_ASE set, 0x20 becomes 0x8000, which is STS_ASS. An enable bit must not
  // be changed while its status still lags behind.
  u32 temp = (e->command << 10) & (STS_ASS | STS_PSS);
  ehci_handshake(e, ehci_op(e, USBSTS), STS_ASS | STS_PSS, temp, 16 * 125);
  unsigned long flags;
  spin_lock_irqsave(&e->lock, flags);
  e->command &= ~(CMD_ASE | CMD_PSE);
  ehci_op_write(e, USBCMD, e->command);
  spin_unlock_irqrestore(&e->lock, flags);
  ehci_handshake(e, ehci_op(e, USBSTS), STS_ASS | STS_PSS, 0, 16 * 125);
}

// Halts the controller, powers the ports off and gives them to the firmware and companions.
static void ehci_silence_controller(struct ehci_hcd *e) {
  // Halting comes first, so that no transfer is under way when the ports lose power.
  ehci_halt(e);
  unsigned long flags;
  spin_lock_irqsave(&e->lock, flags);
  e->rh_state = EHCI_RH_HALTED;
  for (int port = (int)HCS_N_PORTS(e->hcs_params); port-- > 0;) {
    // The port power call is made without e->lock. rh_state is already halted, so an interrupt
    // arriving in the gap is not claimed.
    spin_unlock_irqrestore(&e->lock, flags);
    ehci_port_power(e, port, false);
    spin_lock_irqsave(&e->lock, flags);
    // Change bits are cleared by writing ones to them.
    ehci_op_write(e, PORTSC0 + 4 * (unsigned)port, PORT_RWC_BITS);
  }
  ehci_op_write(e, CONFIGFLAG, 0);
  // Reading back pushes the posted write out to the controller before the function returns.
  ehci_op_read(e, CONFIGFLAG);
  spin_unlock_irqrestore(&e->lock, flags);
}

// Order matters here: events off, schedules off, controller halted and reset, timer cancelled, and
// only then the memory freed that the hardware and the handlers were using.
static void ehci_stop(struct usb_hcd *hcd) {
  struct ehci_hcd *e = hcd_to_ehci(hcd);
  unsigned long flags;
  spin_lock_irqsave(&e->lock, flags);
  // An expiry that comes from now on finds no event to run.
  e->enabled_hrtimer_events = 0;
  spin_unlock_irqrestore(&e->lock, flags);
  ehci_quiesce(e);
  ehci_silence_controller(e);
  ehci_reset(e);
  // Waits for a running callback, which itself takes e->lock, so the lock must not be held here.
  hrtimer_cancel(&e->hrtimer);
  if (e->companion_attr_made) device_remove_file(hcd->self.controller, &dev_attr_companion);
  if (e->periodic_attr_made) device_remove_file(hcd->self.controller, &dev_attr_uframe_periodic_max);
  e->companion_attr_made = e->periodic_attr_made = false;
  spin_lock_irqsave(&e->lock, flags);
  // Cached descriptors go back to their pools before ehci_mem_cleanup destroys those.
  ehci_free_cached_lists(e);
  spin_unlock_irqrestore(&e->lock, flags);
  ehci_mem_cleanup(e);
  if (e->amd_pll_fix) usb_amd_dev_put();
}

// Only silences the hardware for power-off or restart. Unlike ehci_stop it frees no memory and
// leaves the attributes in place.
static void ehci_shutdown(struct usb_hcd *hcd) {
  struct ehci_hcd *e = hcd_to_ehci(hcd);
  if (!e->sbrn) return;  // set-up never ran
  unsigned long flags;
  spin_lock_irqsave(&e->lock, flags);
  e->shutdown = true;
  e->rh_state = EHCI_RH_STOPPING;
  e->enabled_hrtimer_events = 0;
  spin_unlock_irqrestore(&e->lock, flags);
  ehci_silence_controller(e);
  hrtimer_cancel(&e->hrtimer);
}

static int ehci_get_frame(struct usb_hcd *hcd) {
  struct ehci_hcd *e = hcd_to_ehci(hcd);
  u32 uf = ehci_op_read(e, FRINDEX);
  // On controllers with this flaw a reading at the start of a frame is not relied on, so a second
  // one replaces it.
  if (e->frame_index_bug && (uf & 7) == 0) uf = ehci_op_read(e, FRINDEX);
  // The register counts microframes, eight to a frame. A reading of 0x2345 is frame 1128, which is
  // entry 104 of a 1024-entry list.
  return (int)((uf >> 3) % e->periodic_size);
}

// ---- the interrupt ---------------------------------------------------------------------------------

// `status`: what the interrupt read from USBSTS, with the per-port change bits.
static void ehci_pcd(struct ehci_hcd *e, u32 status) {
  struct usb_hcd *hcd = ehci_to_hcd(e);
  u32 ppcd = ~0u;
  // With per-port bits only the flagged ports are read: a status of 0x00020004 gives mask 2, so
  // just port index 1. Without them the mask stays all ones and each port is checked.
  if (e->has_ppcd) ppcd = status >> 16;
  for (int i = (int)HCS_N_PORTS(e->hcs_params); i-- > 0;) {
    if (!(ppcd & (1u << i))) continue;
    u32 pstatus = ehci_op_read(e, PORTSC0 + 4 * (unsigned)i);
    // The port belongs to a companion controller at the moment, which handles its changes.
    if (pstatus & PORT_OWNER) continue;
    bool suspended = test_bit(i, &e->suspended_ports);
    bool resuming = (pstatus & (PORT_RESUME | PORT_SUSPEND)) != PORT_SUSPEND;  // resume set or not suspended
    // Catches a suspended port whose device has signalled wakeup. A nonzero reset_done means the
    // port is already being timed, so a repeated interrupt does not extend the wait.
    if (suspended && resuming && (pstatus & PORT_PE) && !e->reset_done[i]) {
      e->reset_done[i] = jiffies + __msecs_to_jiffies(40);
      set_bit(i, &e->resuming_ports);
      usb_hcd_start_port_resume(&hcd->self, i);
      // The root hub is looked at again after 40 ms, when the resume signalling may be ended.
      mod_timer(&hcd->rh_timer, e->reset_done[i]);
    }
  }
}

// Collects and acknowledges status bits until none are pending, then acts on all of them together
// under e->lock.
static irqreturn_t ehci_irq(struct usb_hcd *hcd) {
  struct ehci_hcd *e = hcd_to_ehci(hcd);
  unsigned long flags;
  spin_lock_irqsave(&e->lock, flags);
  u32 status = ehci_op_read(e, USBSTS), cmd_status = 0;
  bool bh = false, pcd = false;
  for (;;) {
    if (status == ~0u) {  // the controller is gone
      dev_printk(KERN_DEBUG, hcd->self.controller, "device removed\n");
      goto dead;
    }
    // Bits from all passes are gathered, because acknowledging removes them from the register.
    cmd_status |= status;
    u32 masked = status & STS_HANDLED;
    // Either nothing here raised the interrupt or the controller is already halted, so the
    // interrupt is left to others on the line.
    if (!masked || e->rh_state == EHCI_RH_HALTED) {
      spin_unlock_irqrestore(&e->lock, flags);
      return IRQ_UNCLAIMED;
    }
    ehci_op_write(e, USBSTS, masked);  // acknowledge
    status = ehci_op_read(e, USBSTS);
    if (!(status & INTR_MASK)) break;  // an edge-triggered bit may have come meanwhile
  }

  if (cmd_status & (STS_INT | STS_ERR)) bh = true;
  if (cmd_status & STS_IAA) {
    // The doorbell was answered, so its watchdog is withdrawn. The hardware timer is not stopped:
    // if it expires on the old deadline, it just finds the event missing and arms the remaining
    // ones again.
    e->enabled_hrtimer_events &= ~(1u << EHCI_HRTIMER_IAA_WATCHDOG);
    // A later arming of the watchdog restarts the timer.
    if (e->next_hrtimer_event == EHCI_HRTIMER_IAA_WATCHDOG) e->next_hrtimer_event = EHCI_HRTIMER_DISABLE_PERIODIC;
    // Points such a controller back at the list head before the unlinked queue heads are finished
    // with below.
    if (e->has_synopsys_hc_bug) ehci_op_write(e, ASYNCLISTADDR, e->async->qh_dma);
    e->iaa_in_progress = false;
    ehci_end_unlink_async(e);
  }
  if (cmd_status & STS_PCD) {
    ehci_pcd(e, cmd_status);
    pcd = true;
  }
  if (cmd_status & STS_FATAL) {
    dev_err(hcd->self.controller, "fatal error\n");
    goto dead;
  }
  if (bh) ehci_work(e);
  spin_unlock_irqrestore(&e->lock, flags);
  // The root hub is polled after the lock is released and so sees the port state recorded by
  // ehci_pcd.
  if (pcd) usb_hcd_poll_rh_status(hcd);
  return IRQ_CLAIMED;

dead:
  usb_hc_died(hcd);
  // The state leaves RUNNING and the enable bits are dropped before the death handler runs, so the
  // schedules are not taken for live ones. That handler either finishes at once or keeps polling
  // from the timer until the controller halts.
  e->shutdown = true;
  e->rh_state = EHCI_RH_STOPPING;
  e->command &= ~(CMD_RUN | CMD_ASE | CMD_PSE);
  ehci_op_write(e, USBCMD, e->command);
  ehci_op_write(e, USBINTR, 0);
  ehci_handle_controller_death(e);
  spin_unlock_irqrestore(&e->lock, flags);
  if (pcd) usb_hcd_poll_rh_status(hcd);
  return IRQ_CLAIMED;
}

// ---- the driver table ------------------------------------------------------------------------------

void ehci_init_driver(struct usb_host_driver_ops *drv, const struct ehci_overrides *over) {
  *drv = {};
  drv->description = hcd_name;
  drv->product_desc = "EHCI Host Controller";
  drv->hcd_priv_size = sizeof(struct ehci_hcd);
  drv->irq = ehci_irq;
  drv->flags = HCD_MEMORY | HCD_DMA | HCD_USB2 | HCD_BH;
  drv->reset = ehci_setup;
  drv->start = ehci_start;
  drv->stop = ehci_stop;
  drv->shutdown = ehci_shutdown;
  drv->get_frame_number = ehci_get_frame;
  drv->urb_enqueue = ehci_urb_enqueue;
  drv->urb_dequeue = ehci_urb_dequeue;
  drv->endpoint_disable = ehci_endpoint_disable;
  drv->endpoint_reset = ehci_endpoint_reset;
  drv->hub_status_data = ehci_hub_status_data;
  drv->hub_control = ehci_hub_control;
  drv->relinquish_port = ehci_relinquish_port;
  drv->port_handed_over = ehci_port_handed_over;
  drv->clear_tt_buffer_complete = ehci_clear_tt_buffer_complete;
  drv->free_dev = ehci_free_dev;
  if (over) {
    // The glue's private data shares one allocation with struct ehci_hcd, so the size grows
    // instead of being replaced.
    drv->hcd_priv_size += over->extra_priv_size;
    if (over->reset) drv->reset = over->reset;
    if (over->port_power) drv->port_power = over->port_power;
  }
}
static_assert((HCD_MEMORY | HCD_DMA | HCD_USB2 | HCD_BH) == 0x0123, "the driver's flags");

// Registers no hardware itself. It fails with -ENODEV when USB is disabled, and otherwise marks
// EHCI as loaded for the other host drivers to see.
int ehci_driver_register(void) {
  if (usb_disabled()) return -ENODEV;
  pr_info("%s: USB 2.0 'Enhanced' Host Controller (EHCI) Driver\n", hcd_name);
  set_bit(USB_EHCI_LOADED, &usb_hcds_loaded);
  // Companion drivers that come first may take over high-speed devices at full speed until the
  // ports are rerouted, which is worth a warning but not a failure.
  if (test_bit(USB_UHCI_LOADED, &usb_hcds_loaded) || test_bit(USB_OHCI_LOADED, &usb_hcds_loaded))
    pr_warn("Warning! ehci_hcd should always be loaded before uhci_hcd and ohci_hcd, not after\n");
  return 0;
}

}  // namespace ehci

// Start-up announces the driver; its PCI glue registers "ehci-pci" after it.
static int __init ehci_hcd_init(void) { return ehci::ehci_driver_register(); }
device_initcall(ehci_hcd_init);
