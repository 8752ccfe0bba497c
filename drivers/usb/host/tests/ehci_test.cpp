// The EHCI controller on a register model of its window: capability
// registers, a command register whose reset and run bits the model obeys
// (with switches for a controller that never finishes its reset, never
// halts, refuses to run or is gone), status bits cleared by writing 1 and
// schedule status following the enable bits.  The cases: set-up and start
// with the frame-list size, park and threshold clamps; halting and reset
// failures; the interrupt's unclaimed, acknowledged, fatal and removed
// cases; timer events in order with a future one kept; the
// "uframe_periodic_max" attribute; stop handing the ports back; the
// registration-order warning.
#include "../ehci.h"
#include "ehci_model.h"

#include "nolvo/completion.h"
#include "nolvo/delay.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/ioport.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/platform_device.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"
#include "nolvo/jiffies.h"
#include "nolvo/timer.h"
#include "nolvo/usb.h"
#include "nolvo/usb_hub.h"
#include "nolvo/x86/pgtable.h"

using namespace ehci;
using namespace ehci_model_ns;

namespace {

void t_driver_table(struct ktest *t) {
  static const struct ehci_overrides over = {64, nullptr, nullptr};
  struct usb_host_driver_ops a, b;
  ehci_init_driver(&a, nullptr);
  ehci_init_driver(&b, &over);
  KT_EXPECT_STREQ(t, a.description, "ehci_hcd");
  KT_EXPECT_STREQ(t, a.product_desc, "EHCI Host Controller");
  KT_EXPECT_EQ(t, a.flags, 0x0123);
  KT_EXPECT_EQ(t, a.hcd_priv_size, sizeof(struct ehci_hcd));
  KT_EXPECT_EQ(t, b.hcd_priv_size, sizeof(struct ehci_hcd) + 64);
  KT_EXPECT_TRUE(t, a.reset == ehci_setup && b.reset == ehci_setup);
  KT_EXPECT_TRUE(t, a.pci_suspend == nullptr && a.pci_resume == nullptr && a.port_power == nullptr);
}

// Set-up and start: frame-list size, the command word's park, threshold and per-port bits, the registers written.
void t_setup_and_start(struct ktest *t) {
  static const struct {
    u32 hcc;
    int log2;
    unsigned park_in;
    unsigned periodic_size, i_thresh;
    u32 cmd_bits;  // USBCMD bits expected besides RUN
    int log2_after;
    unsigned park_after;
  } cases[] = {
      {0, 0, 0, 1024, 2, 1u << 16, 0, 0},
      {1u << 1, 3, 0, 512, 2, (1u << 19) | (1u << 2), 3, 0},                          // programmable list
      {(1u << 2) | (5u << 4), 7, 9, 1024, 7, (1u << 16) | CMD_PARK | (3u << 8), 0, 3},  // clamps
      {(1u << 7) | (1u << 18), -1, 2, 1024, 0, (1u << 16) | CMD_PPCEE, 0, 2},          // no park capability
  };
  for (const auto &c : cases) {
    log2_irq_thresh = c.log2;
    park = c.park_in;
    struct ehci_fixture f;
    KT_ASSERT_TRUE(t, fixture_make(&f, c.hcc));
    ktest_capture_buffer<2048> cap;
    cap.start();
    int r = fixture_add(&f);
    cap.stop();
    KT_EXPECT_EQ(t, r, 0);
    if (r == 0) {
      struct ehci_hcd *e = hcd_to_ehci(f.hcd);
      KT_EXPECT_EQ(t, e->periodic_size, c.periodic_size);
      KT_EXPECT_EQ(t, e->i_thresh, c.i_thresh);
      KT_EXPECT_EQ(t, opreg(f.m, USBCMD), c.cmd_bits | CMD_RUN);
      KT_EXPECT_EQ(t, log2_irq_thresh, c.log2_after);
      KT_EXPECT_EQ(t, park, c.park_after);
      KT_EXPECT_EQ(t, opreg(f.m, PERIODICLISTBASE), e->periodic_dma);
      KT_EXPECT_EQ(t, opreg(f.m, ASYNCLISTADDR), e->async->qh_dma);
      KT_EXPECT_EQ(t, opreg(f.m, CONFIGFLAG), 1u);
      KT_EXPECT_EQ(t, opreg(f.m, USBINTR), 0x37u);
      KT_EXPECT_EQ(t, (int)e->rh_state, (int)EHCI_RH_RUNNING);
      KT_EXPECT_EQ(t, e->sbrn, 0x20);
      KT_EXPECT_TRUE(t, e->need_io_watchdog);
      KT_EXPECT_EQ(t, e->uframe_periodic_max, 100u);
      KT_EXPECT_TRUE(t, f.hcd->uses_new_polling);
      unsigned terminated = 0;
      for (unsigned i = 0; i < e->periodic_size; i++) terminated += e->periodic[i] == LIST_END;
      KT_EXPECT_EQ(t, terminated, e->periodic_size);
      // The reclamation head: linked to itself, H bit, halted, its dummy as alternate.
      KT_EXPECT_EQ(t, e->async->hw->hw_next, e->async->qh_dma | Q_TYPE_QH);
      KT_EXPECT_EQ(t, e->async->hw->hw_info1, QH_HEAD);
      KT_EXPECT_EQ(t, e->async->hw->hw_token, QTD_STS_HALT);
      KT_EXPECT_EQ(t, e->async->hw->hw_qtd_next, LIST_END);
      KT_EXPECT_EQ(t, e->async->hw->hw_alt_next, e->async->dummy->qtd_dma);
      KT_EXPECT_EQ(t, e->async->qh_dma % 32, 0u);
      KT_EXPECT_TRUE(t, cap.has("USB 2.0 started, EHCI 1.00"));
      KT_EXPECT_FALSE(t, cap.has("overcurrent ignored"));
      KT_EXPECT_EQ(t, f.hcd->self.sg_tablesize, ~0u);
      // The frame number: FRINDEX / 8 within the list.
      opreg(f.m, FRINDEX) = (c.periodic_size + 5) * 8 + 3;
      KT_EXPECT_EQ(t, f.drv.get_frame_number(f.hcd), 5);
    }
    fixture_free(&f);
  }
  log2_irq_thresh = 0;
  park = 0;
}

// The bus glue's quirks as set-up and start use them: the dummy queue head in every empty frame-list slot,
// the HOSTPC vendor registers written by the reset, the Aspeed start that watches RUN, the over-current note.
void t_setup_quirks(struct ktest *t) {
  static const struct {
    bool dummy_qh, hostpc, aspeed, spurious_oc;
  } cases[] = {
      {true, false, false, false},
      {false, true, false, false},
      {false, false, true, true},
  };
  for (const auto &c : cases) {
    struct ehci_fixture f;
    KT_ASSERT_TRUE(t, fixture_make(&f, 0));
    struct ehci_hcd *e = hcd_to_ehci(f.hcd);
    e->use_dummy_qh = c.dummy_qh;
    e->has_hostpc = c.hostpc;
    e->is_aspeed = c.aspeed;
    e->spurious_oc = c.spurious_oc;
    f.m->refuse_run = c.aspeed;  // HCHALTED stays set: an Aspeed start watches RUN instead
    ktest_capture_buffer<2048> cap;
    cap.start();
    int r = fixture_add(&f);
    cap.stop();
    KT_EXPECT_EQ(t, r, 0);
    if (r == 0) {
      KT_EXPECT_EQ(t, e->dummy != nullptr, c.dummy_qh);
      u32 slot = c.dummy_qh ? (u32)e->dummy->qh_dma : LIST_END;  // the dummy's address, type field 0
      unsigned same = 0;
      for (unsigned i = 0; i < e->periodic_size; i++) same += e->periodic[i] == slot;
      KT_EXPECT_EQ(t, same, e->periodic_size);
      if (c.dummy_qh) {
        KT_EXPECT_EQ(t, e->dummy->hw->hw_next, LIST_END);
        KT_EXPECT_EQ(t, e->dummy->hw->hw_qtd_next, LIST_END);
        KT_EXPECT_EQ(t, e->dummy->hw->hw_alt_next, LIST_END);
      }
      KT_EXPECT_EQ(t, opreg(f.m, USBMODE_EX), c.hostpc ? 0x23u : 0u);
      KT_EXPECT_EQ(t, opreg(f.m, TXFILLTUNING), c.hostpc ? 0x80000u : 0u);
      KT_EXPECT_EQ(t, (int)e->rh_state, (int)EHCI_RH_RUNNING);
      KT_EXPECT_EQ(t, cap.has("USB 2.0 started, EHCI 1.00, overcurrent ignored"), c.spurious_oc);
    }
    fixture_free(&f);
  }
}

// Failures of set-up and start: a reset that never ends, a halt that never comes, a refused run, a gone controller.
void t_setup_failures(struct ktest *t) {
  struct ehci_fixture f;
  KT_ASSERT_TRUE(t, fixture_make(&f, 0));
  struct ehci_hcd *e = hcd_to_ehci(f.hcd);
  // The handshake itself.
  opreg(f.m, CONFIGFLAG) = 5;
  e->regs = f.m->window + CAPLEN;
  KT_EXPECT_EQ(t, ehci_handshake(e, ehci_op(e, CONFIGFLAG), 7, 5, 10), 0);
  KT_EXPECT_EQ(t, ehci_handshake(e, ehci_op(e, CONFIGFLAG), 7, 4, 10), -ETIMEDOUT);
  f.m->gone = true;
  KT_EXPECT_EQ(t, ehci_handshake(e, ehci_op(e, CONFIGFLAG), 7, 5, 10), -ENODEV);
  KT_EXPECT_EQ(t, ehci_reset(e), -ENODEV);
  f.m->gone = false;
  f.m->reset_stuck = true;
  KT_EXPECT_EQ(t, ehci_reset(e), -ETIMEDOUT);
  f.m->reset_stuck = false;

  // A controller that never halts: set-up fails and frees what it made.
  f.m->never_halt = true;
  KT_EXPECT_EQ(t, fixture_add(&f), -ETIMEDOUT);
  KT_EXPECT_TRUE(t, e->async == nullptr && e->periodic == nullptr && e->qh_pool == nullptr);
  fixture_free(&f);

  // A controller that refuses to run.
  KT_ASSERT_TRUE(t, fixture_make(&f, 0));
  f.m->refuse_run = true;
  ktest_capture_buffer<2048> cap;
  cap.start();
  KT_EXPECT_EQ(t, fixture_add(&f), -ETIMEDOUT);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("USB 2.0, controller refused to start: -110"));
  // Nothing stops it later: it has given its ports back and freed its memory.
  e = hcd_to_ehci(f.hcd);
  KT_EXPECT_EQ(t, opreg(f.m, CONFIGFLAG), 0u);
  KT_EXPECT_EQ(t, opreg(f.m, USBCMD) & CMD_RUN, 0u);
  KT_EXPECT_TRUE(t, e->async == nullptr && e->periodic == nullptr && e->pshadow == nullptr && e->qh_pool == nullptr);
  KT_EXPECT_TRUE(t, list_empty(&f.pdev->dev.dma_pool_list));
  KT_EXPECT_FALSE(t, hrtimer_is_queued(&e->hrtimer));
  fixture_free(&f);
}

// Remote wake-up through the port-change interrupt: only suspended, enabled ports that signal
// resume and are not the companion's start their 40 ms resume; with per-port change detection
// only the ports whose change bit is set are looked at.
void t_interrupt_remote_wakeup(struct ktest *t) {
  constexpr u32 RESUMING = PORT_POWER | PORT_CONNECT | PORT_PE | PORT_SUSPEND | PORT_RESUME;
  static const struct {
    u32 hcc;
    u32 portsc[NPORTS];
    u32 ppcd;  // per-port change bits raised with PCD
    unsigned long resuming;
  } cases[] = {
      // Port 1 resumes, port 2 is still suspended, port 3 is disabled, port 4 is the companion's.
      {0, {RESUMING, RESUMING & ~PORT_RESUME, RESUMING & ~PORT_PE, RESUMING | PORT_OWNER}, 0, 1ul << 0},
      // A port that left suspend without resume signalling counts as resuming too.
      {0, {0, PORT_POWER | PORT_CONNECT | PORT_PE, 0, 0}, 0, 1ul << 1},
      // Per-port detection: of two resuming ports only the flagged one.
      {1u << 18, {RESUMING, 0, RESUMING, 0}, 1u << (16 + 2), 1ul << 2},
  };
  for (const auto &c : cases) {
    struct ehci_fixture f;
    if (!fixture_up(t, &f, c.hcc)) return;
    struct ehci_hcd *e = hcd_to_ehci(f.hcd);
    for (unsigned p = 0; p < NPORTS; p++) opreg(f.m, PORTSC0 + 4 * p) = c.portsc[p];
    e->suspended_ports = (1ul << NPORTS) - 1;
    f.m->sts_events = STS_PCD | c.ppcd;
    // With interrupts off the hub driver cannot look at the ports (and end a resume) meanwhile.
    unsigned long flags, reset_done[NPORTS];
    local_irq_save(flags);
    unsigned long now = jiffies;
    irqreturn_t r = f.drv.irq(f.hcd);
    unsigned long resuming = e->resuming_ports, bus_resuming = f.hcd->self.resuming_ports;
    bool rh_timer = timer_pending(&f.hcd->rh_timer);
    memcpy(reset_done, e->reset_done, sizeof(reset_done));
    local_irq_restore(flags);
    KT_EXPECT_EQ(t, r, IRQ_CLAIMED);
    KT_EXPECT_EQ(t, resuming, c.resuming);
    KT_EXPECT_EQ(t, bus_resuming, c.resuming);
    KT_EXPECT_TRUE(t, rh_timer);
    for (unsigned p = 0; p < NPORTS; p++)
      KT_EXPECT_EQ(t, reset_done[p], (c.resuming & (1ul << p)) ? now + __msecs_to_jiffies(40) : 0ul);
    e->suspended_ports = e->resuming_ports = 0;
    f.hcd->self.resuming_ports = 0;
    fixture_free(&f);
  }
}

// The interrupt: unclaimed cases acknowledge nothing; FLR alone is acknowledged; FATAL and all-ones kill.
void t_interrupt(struct ktest *t) {
  static const struct {
    u32 events;
    bool halted, gone;
    irqreturn_t ret;
    unsigned sts_writes;
    bool dies;
  } cases[] = {
      {0, false, false, IRQ_UNCLAIMED, 0, false},
      {STS_INT, true, false, IRQ_UNCLAIMED, 0, false},
      {STS_FLR, false, false, IRQ_CLAIMED, 1, false},
      {STS_INT | STS_PCD, false, false, IRQ_CLAIMED, 1, false},
      {STS_FATAL, false, false, IRQ_CLAIMED, 1, true},
      {0, false, true, IRQ_CLAIMED, 0, true},
  };
  for (const auto &c : cases) {
    struct ehci_fixture f;
    if (!fixture_up(t, &f)) return;
    struct ehci_hcd *e = hcd_to_ehci(f.hcd);
    if (c.halted) e->rh_state = EHCI_RH_HALTED;
    f.m->sts_events = c.events;
    f.m->sts_writes = 0;
    f.m->gone = c.gone;
    ktest_capture_buffer<2048> cap;
    cap.start();
    irqreturn_t r = f.drv.irq(f.hcd);
    cap.stop();
    KT_EXPECT_EQ(t, r, c.ret);
    KT_EXPECT_EQ(t, f.m->sts_writes, c.sts_writes);
    KT_EXPECT_EQ(t, hcd_flag(f.hcd, HCD_FLAG_DEAD), c.dies);
    if (c.dies) {
      KT_EXPECT_TRUE(t, e->shutdown);
      // A gone controller reads as halted at once; the model halts as RUN is cleared.
      KT_EXPECT_EQ(t, (int)e->rh_state, (int)EHCI_RH_HALTED);
      KT_EXPECT_EQ(t, cap.has("fatal error"), (c.events & STS_FATAL) != 0);
      if (!c.gone) {
        KT_EXPECT_EQ(t, opreg(f.m, CONFIGFLAG), 0u);
        KT_EXPECT_EQ(t, opreg(f.m, USBCMD) & (CMD_RUN | CMD_ASE | CMD_PSE), 0u);
      }
    } else if (c.ret == IRQ_CLAIMED) {
      KT_EXPECT_EQ(t, f.m->sts_events, 0u);
    } else {
      KT_EXPECT_EQ(t, f.m->sts_events, c.events);
    }
    f.m->gone = false;
    fixture_free(&f);
  }
}

// IAA ends the doorbell's watchdog: event 8 is disarmed, and when it was the earliest the earliest
// becomes 9, so that a later arming of event 8 starts the timer again.
void t_interrupt_iaa(struct ktest *t) {
  struct ehci_fixture f;
  if (!fixture_up(t, &f)) return;
  struct ehci_hcd *e = hcd_to_ehci(f.hcd);
  unsigned long flags;
  local_irq_save(flags);
  hrtimer_cancel(&e->hrtimer);
  e->enabled_hrtimer_events = 0;
  e->next_hrtimer_event = EHCI_HRTIMER_NO_EVENT;
  e->iaa_in_progress = true;
  ehci_enable_event(e, EHCI_HRTIMER_IAA_WATCHDOG, true);
  ehci_enable_event(e, EHCI_HRTIMER_IO_WATCHDOG, true);
  f.m->sts_events = STS_IAA;
  irqreturn_t r = f.drv.irq(f.hcd);
  unsigned events = e->enabled_hrtimer_events, next = e->next_hrtimer_event;
  bool iaa = e->iaa_in_progress;
  ehci_enable_event(e, EHCI_HRTIMER_IAA_WATCHDOG, true);
  unsigned rearmed = e->next_hrtimer_event;
  local_irq_restore(flags);
  KT_EXPECT_EQ(t, r, IRQ_CLAIMED);
  KT_EXPECT_EQ(t, events, 1u << EHCI_HRTIMER_IO_WATCHDOG);
  KT_EXPECT_EQ(t, next, (unsigned)EHCI_HRTIMER_DISABLE_PERIODIC);
  KT_EXPECT_FALSE(t, iaa);
  KT_EXPECT_EQ(t, rearmed, (unsigned)EHCI_HRTIMER_IAA_WATCHDOG);
  KT_EXPECT_EQ(t, f.m->sts_events, 0u);
  fixture_free(&f);
}

// A dying controller that never halts is given up after five polls.
void t_death_without_halt(struct ktest *t) {
  struct ehci_fixture f;
  if (!fixture_up(t, &f)) return;
  struct ehci_hcd *e = hcd_to_ehci(f.hcd);
  f.m->never_halt = true;
  f.m->sts_events = STS_FATAL;
  ktest_capture_buffer<2048> cap;
  cap.start();
  KT_EXPECT_EQ(t, f.drv.irq(f.hcd), IRQ_CLAIMED);
  KT_EXPECT_EQ(t, (int)e->rh_state, (int)EHCI_RH_STOPPING);
  for (int i = 0; i < 200 && e->rh_state != EHCI_RH_HALTED; i++) msleep(2);
  cap.stop();
  KT_EXPECT_EQ(t, (int)e->rh_state, (int)EHCI_RH_HALTED);
  KT_EXPECT_EQ(t, e->died_poll_count, 6);
  KT_EXPECT_EQ(t, cap.count("Waited too long for the controller to stop, giving up"), 1u);
  f.m->never_halt = false;
  fixture_free(&f);
}

// Timer expiry: due events run in ascending order, a future one stays armed with its old expiry.
void t_timer_events(struct ktest *t) {
  struct ehci_fixture f;
  if (!fixture_up(t, &f)) return;
  struct ehci_hcd *e = hcd_to_ehci(f.hcd);
  unsigned long flags;
  local_irq_save(flags);
  hrtimer_cancel(&e->hrtimer);
  e->command |= CMD_ASE | CMD_PSE;
  ehci_op_write(e, USBCMD, e->command);
  s64 now = ktime_get();
  e->enabled_hrtimer_events = (1u << EHCI_HRTIMER_DISABLE_PERIODIC) | (1u << EHCI_HRTIMER_DISABLE_ASYNC) |
                              (1u << EHCI_HRTIMER_IO_WATCHDOG);
  e->hr_timeouts[EHCI_HRTIMER_DISABLE_PERIODIC] = now - 1;
  e->hr_timeouts[EHCI_HRTIMER_DISABLE_ASYNC] = now - 1;
  s64 future = now + 5000000000ll;
  e->hr_timeouts[EHCI_HRTIMER_IO_WATCHDOG] = future;
  f.m->cmd_writes = 0;
  ehci_timer_expired(&e->hrtimer);
  local_irq_restore(flags);
  KT_EXPECT_EQ(t, f.m->cmd_writes, 2u);
  KT_EXPECT_EQ(t, f.m->cmd_log[0] & (CMD_ASE | CMD_PSE), CMD_ASE);  // event 9 first
  KT_EXPECT_EQ(t, f.m->cmd_log[1] & (CMD_ASE | CMD_PSE), 0u);
  KT_EXPECT_EQ(t, e->enabled_hrtimer_events, 1u << EHCI_HRTIMER_IO_WATCHDOG);
  KT_EXPECT_EQ(t, e->next_hrtimer_event, (unsigned)EHCI_HRTIMER_IO_WATCHDOG);
  KT_EXPECT_EQ(t, e->hr_timeouts[EHCI_HRTIMER_IO_WATCHDOG], future);
  KT_EXPECT_TRUE(t, hrtimer_is_queued(&e->hrtimer));
  // Arming an earlier event makes it the earliest; a later one leaves the earliest alone.
  local_irq_save(flags);
  ehci_enable_event(e, EHCI_HRTIMER_FREE_ITDS, true);
  unsigned earliest = e->next_hrtimer_event;
  ehci_enable_event(e, EHCI_HRTIMER_DISABLE_ASYNC, true);
  unsigned still = e->next_hrtimer_event;
  local_irq_restore(flags);
  KT_EXPECT_EQ(t, earliest, (unsigned)EHCI_HRTIMER_FREE_ITDS);
  KT_EXPECT_EQ(t, still, (unsigned)EHCI_HRTIMER_FREE_ITDS);
  fixture_free(&f);
}

void t_uframe_periodic_max(struct ktest *t) {
  struct ehci_fixture f;
  if (!fixture_up(t, &f)) return;
  struct ehci_hcd *e = hcd_to_ehci(f.hcd);
  struct device *dev = f.hcd->self.controller;
  auto *attr = const_cast<struct device_attribute_file *>(&dev_attr_uframe_periodic_max);
  static const struct {
    const char *in;
    ssize_t ret;
    unsigned after;
    const char *msg;
  } cases[] = {
      {"125", -EINVAL, 100, "rejecting invalid request for uframe_periodic_max=125"},
      {"99", -EINVAL, 100, "rejecting invalid request for uframe_periodic_max=99"},
      {"abc", -EINVAL, 100, nullptr},
      {"110\n", 4, 110, "setting max periodic bandwidth to 88% (== 110 usec/uframe)"},
      {"0x64", 4, 100, "setting max periodic bandwidth to 80% (== 100 usec/uframe)"},
      {"0170", 4, 120, "max periodic bandwidth set is non-standard"},
  };
  for (const auto &c : cases) {
    ktest_capture_buffer<1024> cap;
    cap.start();
    ssize_t r = attr->store(dev, attr, c.in, strlen(c.in));
    cap.stop();
    KT_EXPECT_EQ(t, r, c.ret);
    KT_EXPECT_EQ(t, e->uframe_periodic_max, c.after);
    if (c.msg) KT_EXPECT_TRUE(t, cap.has(c.msg));
  }
  // 100 is standard: no warning.
  ktest_capture_buffer<1024> cap;
  cap.start();
  KT_EXPECT_EQ(t, attr->store(dev, attr, "100", 3), 3);
  cap.stop();
  KT_EXPECT_FALSE(t, cap.has("non-standard"));
  // A decrease below an allocation is refused; an increase is not.
  KT_EXPECT_EQ(t, attr->store(dev, attr, "115", 3), 3);
  e->bandwidth[17] = 108;
  cap.start();
  KT_EXPECT_EQ(t, attr->store(dev, attr, "105", 3), -EINVAL);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("cannot decrease uframe_periodic_max because periodic bandwidth is already allocated (108 > 105)"));
  KT_EXPECT_EQ(t, attr->store(dev, attr, "108", 3), 3);
  KT_EXPECT_EQ(t, attr->store(dev, attr, "120", 3), 3);
  e->bandwidth[17] = 0;
  static char page[4096] __aligned(4096);
  KT_EXPECT_EQ(t, attr->show(dev, attr, page), 4);
  KT_EXPECT_STREQ(t, page, "120\n");
  fixture_free(&f);
}

// Stop halts the controller, switches the ports off with their change bits cleared and gives them back.
void t_stop(struct ktest *t) {
  struct ehci_fixture f;
  if (!fixture_up(t, &f)) return;
  for (unsigned p = 0; p < NPORTS; p++) opreg(f.m, PORTSC0 + 4 * p) = PORT_POWER | PORT_CONNECT;
  usb_remove_hcd(f.hcd);
  f.added = false;
  struct ehci_hcd *e = hcd_to_ehci(f.hcd);
  KT_EXPECT_EQ(t, opreg(f.m, CONFIGFLAG), 0u);
  KT_EXPECT_EQ(t, opreg(f.m, USBINTR), 0u);
  // The last writes before the final reset: power off, change bits cleared.
  for (unsigned p = 0; p < NPORTS; p++) KT_EXPECT_EQ(t, f.m->portsc_written[p], PORT_RWC_BITS);
  KT_EXPECT_EQ(t, (int)e->rh_state, (int)EHCI_RH_HALTED);
  KT_EXPECT_TRUE(t, e->async == nullptr && e->periodic == nullptr && e->pshadow == nullptr);
  KT_EXPECT_FALSE(t, hrtimer_is_queued(&e->hrtimer));
  fixture_free(&f);
}

void t_registration_order(struct ktest *t) {
  unsigned long saved = usb_hcds_loaded;
  static const struct {
    unsigned long before;
    bool warns;
  } cases[] = {{0, false}, {1ul << USB_OHCI_LOADED, true}, {1ul << USB_UHCI_LOADED, true}};
  for (const auto &c : cases) {
    usb_hcds_loaded = c.before;
    ktest_capture_buffer<1024> cap;
    cap.start();
    KT_EXPECT_EQ(t, ehci_driver_register(), 0);
    cap.stop();
    KT_EXPECT_TRUE(t, cap.has("ehci_hcd: USB 2.0 'Enhanced' Host Controller (EHCI) Driver"));
    KT_EXPECT_EQ(t, cap.has("Warning! ehci_hcd should always be loaded before uhci_hcd and ohci_hcd, not after"),
                 c.warns);
    KT_EXPECT_TRUE(t, test_bit(USB_EHCI_LOADED, &usb_hcds_loaded));
  }
  usb_hcds_loaded = saved;
}


// ---- the root hub ----------------------------------------------------------------------------------

constexpr u16 GET_PORT_STATUS = 0xa300, SET_PORT_FEATURE = 0x2303, CLEAR_PORT_FEATURE = 0x2301;

int hub(struct ehci_fixture *f, u16 req, u16 value, u16 index, void *buf = nullptr, u16 len = 0) {
  char scratch[16] = {};
  return f->drv.hub_control(f->hcd, req, value, index, buf ? (char *)buf : scratch, len);
}

u32 port_status(struct ehci_fixture *f, unsigned port1, int *ret = nullptr) {
  u8 b[4] = {};
  int r = hub(f, GET_PORT_STATUS, 0, (u16)port1, b, 4);
  if (ret) *ret = r;
  return (u32)b[0] | (u32)b[1] << 8 | (u32)b[2] << 16 | (u32)b[3] << 24;
}

void plug(struct ehci_fixture *f, unsigned port1, model_dev d) {
  f->m->port_dev[port1 - 1] = d;
  u32 &r = opreg(f->m, PORTSC0 + 4 * (port1 - 1));
  r = PORT_POWER | PORT_CONNECT | PORT_CSC | (d == LOW_SPEED ? PORT_LS_K << 10 : 0);
}

// Hub descriptors and change bitmaps by port count.
void t_rh_descriptor_and_bitmap(struct ktest *t) {
  static const struct {
    u32 hcs;
    u8 desc[11];
    int bitmap_len;
    unsigned changed_port;
    u8 bitmap[2];
  } cases[] = {
      {4 | (1u << 4), {9, 0x29, 4, 0x09, 0, 10, 0, 0, 0xff}, 1, 3, {1 << 3, 0}},
      {8, {11, 0x29, 8, 0x0a, 0, 10, 0, 0, 0, 0xff, 0xff}, 2, 8, {0, 1}},
  };
  for (const auto &c : cases) {
    struct ehci_fixture f;
    if (!fixture_up(t, &f, 0, c.hcs)) return;
    u8 d[16];
    memset(d, 0xee, sizeof(d));
    KT_EXPECT_EQ(t, hub(&f, 0xa006, 0x2900, 0, d, sizeof(d)), 0);
    KT_EXPECT_MEMEQ(t, d, c.desc, c.desc[0]);
    KT_EXPECT_EQ(t, d[c.desc[0]], 0xee);
    char bm[2] = {0x55, 0x55};
    KT_EXPECT_EQ(t, f.drv.hub_status_data(f.hcd, bm), 0);  // nothing changed yet
    plug(&f, c.changed_port, HIGH_SPEED);
    KT_EXPECT_EQ(t, f.drv.hub_status_data(f.hcd, bm), c.bitmap_len);
    KT_EXPECT_MEMEQ(t, bm, c.bitmap, (size_t)c.bitmap_len);
    fixture_free(&f);
  }
}

// Port resets by device speed: high speed is enabled; full speed after its reset and low speed at once go to the companion.
void t_rh_reset_and_handover(struct ktest *t) {
  static const struct {
    model_dev dev;
    bool resets;
    u32 after;  // port status after the reset's deadline
    bool handed_over;
  } cases[] = {
      {HIGH_SPEED, true, 0x100000 | 0x10000 | 0x400 | 0x100 | 0x2 | 0x1, false},
      {FULL_SPEED, true, 0x100000 | 0x10000 | 0x100, true},
      {LOW_SPEED, false, 0x10000 | 0x100, true},
  };
  for (const auto &c : cases) {
    struct ehci_fixture f;
    if (!fixture_up(t, &f)) return;
    struct ehci_hcd *e = hcd_to_ehci(f.hcd);
    plug(&f, 2, c.dev);
    KT_EXPECT_EQ(t, port_status(&f, 2), 0x10000u | 0x400 | 0x100 | 0x1);  // connected: reported high speed
    KT_EXPECT_EQ(t, hub(&f, SET_PORT_FEATURE, 4, 2), 0);
    KT_EXPECT_EQ(t, e->reset_done[1] != 0, c.resets);
    if (c.resets) {
      // Before the deadline the reset goes on; the first request after it ends the reset.
      e->reset_done[1] = jiffies + 10 * HZ;
      KT_EXPECT_EQ(t, port_status(&f, 2) & 0x100010, 0x10u);
      e->reset_done[1] = jiffies - 1;
    }
    KT_EXPECT_EQ(t, port_status(&f, 2), c.after);
    KT_EXPECT_EQ(t, opreg(f.m, PORTSC0 + 4) & PORT_RESET, 0u);
    KT_EXPECT_EQ(t, f.drv.port_handed_over(f.hcd, 2), c.handed_over ? 1 : 0);
    fixture_free(&f);
  }
}

// Over-current changes, ignored or not; requests out of range.
void t_rh_overcurrent_and_errors(struct ktest *t) {
  for (int ignored = 0; ignored < 2; ignored++) {
    ignore_oc = ignored;
    struct ehci_fixture f;
    if (!fixture_up(t, &f)) return;
    opreg(f.m, PORTSC0) = PORT_POWER | PORT_OCC;
    char bm[1] = {0};
    KT_EXPECT_EQ(t, f.drv.hub_status_data(f.hcd, bm), ignored ? 0 : 1);
    KT_EXPECT_EQ(t, port_status(&f, 1) & 0x80000, ignored ? 0u : 0x80000u);
    fixture_free(&f);
  }
  ignore_oc = false;
  struct ehci_fixture f;
  if (!fixture_up(t, &f)) return;
  static const struct {
    u16 req, value, index;
  } bad[] = {
      {GET_PORT_STATUS, 0, 0}, {GET_PORT_STATUS, 0, 5},   {SET_PORT_FEATURE, 4, 0}, {SET_PORT_FEATURE, 99, 1},
      {CLEAR_PORT_FEATURE, 1, 9}, {CLEAR_PORT_FEATURE, 3, 1}, {0x2003, 7, 0},       {0xa301, 0, 1},
      {SET_PORT_FEATURE, 21, 1 | (6 << 8)},
      // Only Set Port Feature carries a selector in wIndex's high byte.
      {GET_PORT_STATUS, 0, 0x0101}, {CLEAR_PORT_FEATURE, 1, 0x0101},
  };
  for (const auto &b : bad) {
    int r;
    if (b.req == GET_PORT_STATUS)
      port_status(&f, b.index, &r);
    else
      r = hub(&f, b.req, b.value, b.index);
    KT_EXPECT_EQ(t, r, -EPIPE);
  }
  KT_EXPECT_EQ(t, hub(&f, 0x2001, 1, 0), 0);
  // Port power: off and on again.
  KT_EXPECT_EQ(t, hub(&f, CLEAR_PORT_FEATURE, 8, 3), 0);
  KT_EXPECT_EQ(t, opreg(f.m, PORTSC0 + 8) & PORT_POWER, 0u);
  KT_EXPECT_EQ(t, hub(&f, SET_PORT_FEATURE, 8, 3), 0);
  KT_EXPECT_EQ(t, opreg(f.m, PORTSC0 + 8) & PORT_POWER, PORT_POWER);
  // A debug port in use on port 2: Set Port Feature there gives -19 and leaves PORTSC alone; once it is idle, the
  // request goes through.
  struct ehci_hcd *e = hcd_to_ehci(f.hcd);
  e->hcs_params |= 2u << 20;
  e->debug = (u8 *)f.m->window + CAPLEN + 0xa0;
  opreg(f.m, 0xa0) = 1u << 28;
  opreg(f.m, PORTSC0 + 4) = 0;
  KT_EXPECT_EQ(t, hub(&f, SET_PORT_FEATURE, 8, 2), -ENODEV);
  KT_EXPECT_EQ(t, opreg(f.m, PORTSC0 + 4), 0u);
  KT_EXPECT_EQ(t, hub(&f, SET_PORT_FEATURE, 8, 1), 0);
  opreg(f.m, 0xa0) = 0;
  KT_EXPECT_EQ(t, hub(&f, SET_PORT_FEATURE, 8, 2), 0);
  KT_EXPECT_EQ(t, opreg(f.m, PORTSC0 + 4) & PORT_POWER, PORT_POWER);
  e->debug = nullptr;
  fixture_free(&f);
}

// Suspend, then a host-initiated resume finished by Get Port Status after its deadline.
void t_rh_suspend_resume(struct ktest *t) {
  struct ehci_fixture f;
  if (!fixture_up(t, &f)) return;
  struct ehci_hcd *e = hcd_to_ehci(f.hcd);
  plug(&f, 1, HIGH_SPEED);
  KT_EXPECT_EQ(t, hub(&f, SET_PORT_FEATURE, 2, 1), -EPIPE);  // not enabled
  KT_EXPECT_EQ(t, hub(&f, SET_PORT_FEATURE, 4, 1), 0);
  e->reset_done[0] = jiffies - 1;
  port_status(&f, 1);
  KT_EXPECT_EQ(t, hub(&f, CLEAR_PORT_FEATURE, 16, 1), 0);
  KT_EXPECT_EQ(t, hub(&f, SET_PORT_FEATURE, 2, 1), 0);
  u32 sc = opreg(f.m, PORTSC0);
  KT_EXPECT_EQ(t, sc & (PORT_SUSPEND | PORT_WAKE_BITS), PORT_SUSPEND | PORT_WKDISC_E | PORT_WKOC_E);
  KT_EXPECT_TRUE(t, test_bit(0, &e->suspended_ports));
  KT_EXPECT_EQ(t, port_status(&f, 1), 0x400u | 0x100 | 0x4 | 0x2 | 0x1);
  KT_EXPECT_EQ(t, hub(&f, CLEAR_PORT_FEATURE, 2, 1), 0);
  KT_EXPECT_EQ(t, opreg(f.m, PORTSC0) & PORT_RESUME, PORT_RESUME);
  KT_EXPECT_TRUE(t, test_bit(0, &e->resuming_ports));
  char bm[1];
  KT_EXPECT_EQ(t, f.drv.hub_status_data(f.hcd, bm), 1);  // resuming: polled
  KT_EXPECT_EQ(t, port_status(&f, 1) & 0x40000, 0u);  // still resuming before the deadline
  e->reset_done[0] = jiffies - 1;
  KT_EXPECT_EQ(t, port_status(&f, 1), 0x40000u | 0x400 | 0x100 | 0x2 | 0x1);
  KT_EXPECT_EQ(t, opreg(f.m, PORTSC0) & (PORT_RESUME | PORT_SUSPEND), 0u);
  KT_EXPECT_FALSE(t, test_bit(0, &e->suspended_ports) || test_bit(0, &e->resuming_ports));
  KT_EXPECT_EQ(t, hub(&f, CLEAR_PORT_FEATURE, 18, 1), 0);
  KT_EXPECT_EQ(t, port_status(&f, 1) & 0x40000, 0u);
  fixture_free(&f);
}

// The "companion" attribute: the mask, the owner bit and the input checks.
void t_rh_companion_attribute(struct ktest *t) {
  struct ehci_fixture f;
  if (!fixture_up(t, &f)) return;
  struct ehci_hcd *e = hcd_to_ehci(f.hcd);
  struct device *dev = f.hcd->self.controller;
  auto *attr = const_cast<struct device_attribute_file *>(&dev_attr_companion);
  plug(&f, 2, HIGH_SPEED);
  static const struct {
    const char *in;
    ssize_t ret;
    unsigned long mask;
  } cases[] = {
      {"2", 1, 1ul << 1}, {"4", 1, (1ul << 1) | (1ul << 3)}, {"5", -ENOENT, (1ul << 1) | (1ul << 3)},
      {"0", -ENOENT, (1ul << 1) | (1ul << 3)}, {"x", -EINVAL, (1ul << 1) | (1ul << 3)}, {"-4", 2, 1ul << 1},
      {"-2147483648", -ENOENT, 1ul << 1},
  };
  for (const auto &c : cases) {
    KT_EXPECT_EQ(t, attr->store(dev, attr, c.in, strlen(c.in)), c.ret);
    KT_EXPECT_EQ(t, e->companion_ports, c.mask);
  }
  KT_EXPECT_EQ(t, opreg(f.m, PORTSC0 + 4) & PORT_OWNER, PORT_OWNER);
  static char page[4096] __aligned(4096);
  KT_EXPECT_EQ(t, attr->show(dev, attr, page), 2);
  KT_EXPECT_STREQ(t, page, "2\n");
  fixture_free(&f);
}


// ---- the asynchronous schedule ---------------------------------------------------------------------
//
// The model walks the asynchronous list as the controller would on every
// clock tick: queue heads from ASYNCLISTADDR, their qTDs from the overlay,
// SETUP and OUT bytes kept, IN bytes served from a table (short when it
// runs out), the doorbell answered with IAA, and switches for NAKed INs,
// stalls and transaction errors.

struct model_function {
  u8 setup[8];
  unsigned setups;
  u8 in_data[512];
  unsigned in_len, in_pos;
  u8 out_data[2048];
  unsigned out_len;
  int xact_errors;  // the next n transactions fail with CERR used up
  bool stall, nak_in;
  unsigned in_max;  // when not 0, the most bytes one IN qTD is served
};

struct hw_tick {
  struct wheel_timer timer;
  struct ehci_fixture *f;
  struct model_function fn;
  bool running;
  unsigned ticks;
};

void qtd_copy(struct ehci_qtd_hw *td, u8 *bytes, unsigned n, bool to_memory) {
  unsigned off0 = td->hw_buf[0] & 0xfff;
  for (unsigned i = 0; i < n; i++) {
    unsigned pos = off0 + i;
    u32 addr = (td->hw_buf[pos >> 12] & ~0xfffu) + (pos & 0xfff);
    u8 *p = (u8 *)__va(addr);
    if (to_memory)
      *p = bytes[i];
    else
      bytes[i] = *p;
  }
}

void run_qh(struct ehci_model *m, struct model_function *fn, struct ehci_qh_hw *qh) {
  if (qh->hw_token & QTD_STS_HALT) return;
  u32 cur = (qh->hw_token & QTD_STS_ACTIVE) ? qh->hw_current : qh->hw_qtd_next;
  for (int guard = 0; guard < 64 && !(cur & LIST_END); guard++) {
    auto *td = (struct ehci_qtd_hw *)__va(cur & ~31u);
    u32 tok = td->hw_token;
    if (!(tok & QTD_STS_ACTIVE)) break;
    qh->hw_current = cur;
    unsigned pid = QTD_PID(tok), len = QTD_LENGTH(tok);
    if (fn->xact_errors > 0 || (fn->stall && pid != PID_SETUP)) {
      if (fn->xact_errors > 0) {
        fn->xact_errors--;
        tok = (tok & ~(QTD_STS_ACTIVE | (3u << 10))) | QTD_STS_HALT | QTD_STS_XACT;
      } else {
        tok = (tok & ~QTD_STS_ACTIVE) | QTD_STS_HALT;
      }
      td->hw_token = tok;
      qh->hw_token = tok;
      m->sts_events |= STS_ERR;
      return;
    }
    if (pid == PID_IN && fn->nak_in && len) {
      qh->hw_token = tok;
      qh->hw_qtd_next = td->hw_next;
      return;
    }
    unsigned done = len;
    if (pid == PID_SETUP) {
      qtd_copy(td, fn->setup, 8, false);
      fn->setups++;
      fn->in_pos = 0;
    } else if (pid == PID_OUT) {
      if (fn->out_len + len <= sizeof(fn->out_data)) qtd_copy(td, fn->out_data + fn->out_len, len, false);
      fn->out_len += len;
    } else {
      unsigned left = fn->in_len - fn->in_pos;
      done = len < left ? len : left;
      if (fn->in_max && done > fn->in_max) done = fn->in_max;
      qtd_copy(td, fn->in_data + fn->in_pos, done, true);
      fn->in_pos += done;
    }
    tok = (tok & ~(QTD_STS_ACTIVE | (0x7fffu << 16))) | ((len - done) << 16);
    td->hw_token = tok;
    qh->hw_token = tok;
    if (tok & QTD_IOC) m->sts_events |= STS_INT;
    u32 next = td->hw_next;
    if (pid == PID_IN && done < len) {
      m->sts_events |= STS_INT;
      if (!(td->hw_alt_next & LIST_END)) next = td->hw_alt_next;
    }
    cur = next;
  }
  qh->hw_qtd_next = cur;
}

void hw_step(struct hw_tick *h) {
  struct ehci_model *m = h->f->m;
  u32 cmd = opreg(m, USBCMD);
  if ((cmd & CMD_RUN) && (cmd & CMD_ASE)) {
    u32 start = opreg(m, ASYNCLISTADDR) & ~31u, qhd = start;
    for (int n = 0; n < 64; n++) {
      auto *qh = (struct ehci_qh_hw *)__va(qhd);
      if (!(qh->hw_info1 & QH_HEAD)) run_qh(m, &h->fn, qh);
      qhd = qh->hw_next & ~31u;
      if (qhd == start) break;
    }
  }
  if (cmd & CMD_IAAD) {
    opreg(m, USBCMD) = cmd & ~CMD_IAAD;
    m->sts_events |= STS_IAA;
  }
  if (m->sts_events & STS_HANDLED) h->f->drv.irq(h->f->hcd);
}

void hw_tick_fn(struct wheel_timer *t) {
  struct hw_tick *h = container_of(t, struct hw_tick, timer);
  unsigned long flags;
  local_irq_save(flags);
  hw_step(h);
  local_irq_restore(flags);
  h->ticks++;
  if (h->running) mod_timer(&h->timer, jiffies + 1);
}

void hw_start(struct hw_tick *h, struct ehci_fixture *f) {
  h->f = f;
  h->running = true;
  init_timer_key(&h->timer, hw_tick_fn, 0, "ehci_model", nullptr);
  mod_timer(&h->timer, jiffies + 1);
}

void hw_stop(struct hw_tick *h) {
  h->running = false;
  while (try_to_del_timer_sync(&h->timer) < 0) msleep(1);
  del_timer(&h->timer);
}

struct usb_endpoint_entry bulk_in_ep, bulk_out_ep;

void noop_complete(struct urb *) {}
void complete_done(struct urb *urb) { complete((struct completion *)urb->context); }

struct usb_device *attach_hs(struct ehci_fixture *f) {
  struct usb_device *udev = usb_alloc_dev(f->hcd->self.root_hub, &f->hcd->self, 1);
  if (!udev) return nullptr;
  udev->speed = USB_SPEED_HIGH;
  udev->level = 1;
  udev->devnum = 2;
  udev->state = USB_STATE_CONFIGURED;
  udev->ep0.desc.wMaxPacketSize = 64;
  bulk_in_ep = {};
  bulk_in_ep.desc = {7, USB_DT_ENDPOINT, 0x81, USB_ENDPOINT_XFER_BULK, 512, 0};
  bulk_in_ep.enabled = 1;
  INIT_LIST_HEAD(&bulk_in_ep.urb_list);
  bulk_out_ep = {};
  bulk_out_ep.desc = {7, USB_DT_ENDPOINT, 0x02, USB_ENDPOINT_XFER_BULK, 512, 0};
  bulk_out_ep.enabled = 1;
  INIT_LIST_HEAD(&bulk_out_ep.urb_list);
  udev->ep_in[1] = &bulk_in_ep;
  udev->ep_out[2] = &bulk_out_ep;
  return udev;
}

void detach(struct usb_device *udev) {
  usb_hcd_disable_endpoint(udev, &bulk_in_ep);
  usb_hcd_disable_endpoint(udev, &bulk_out_ep);
  usb_hcd_disable_endpoint(udev, &udev->ep0);
  udev->ep_in[1] = nullptr;
  udev->ep_out[2] = nullptr;
  udev->state = USB_STATE_NOTATTACHED;
  usb_put_dev(udev);
}

// A started controller with the high-speed device attached, each step a check of the case: nullptr where
// one failed.
struct usb_device *async_up(struct ktest *t, struct ehci_fixture *f) {
  if (!fixture_up(t, f)) return nullptr;
  struct usb_device *udev = attach_hs(f);
  KT_EXPECT_TRUE(t, udev != nullptr);
  return udev;
}

void async_down(struct usb_device *udev, struct ehci_fixture *f) {
  detach(udev);
  fixture_free(f);
}

// The qTD chains of URBs, seen before the controller runs them.
void t_async_chains(struct ktest *t) {
  struct ehci_fixture f;
  struct usb_device *udev = async_up(t, &f);
  if (!udev) return;
  u8 *buf = (u8 *)kmalloc(3 * 4096 * 2, GFP_KERNEL);  // page-aligned: a large kmalloc
  static u8 setup[8] = {0x00, 0x09, 1, 0, 0, 0, 0, 0};
  static const struct {
    unsigned type;  // 0 control without data, 1 bulk IN, 2 bulk OUT
    unsigned offset, len, flags;
    unsigned nqtds;
    u32 tokens[3];  // low 16 bits of each token, then the lengths
    unsigned lengths[3];
  } cases[] = {
      {0, 0, 0, 0, 2, {0x0e80, 0x0d80, 0}, {8, 0, 0}},
      {1, 0, 20480, 0, 1, {0x0d80 | 0x8000, 0, 0}, {20480, 0, 0}},
      {1, 100, 20480, 0, 2, {0x0d80, 0x0d80 | 0x8000, 0}, {19968, 512, 0}},
      {2, 0, 512, URB_ZERO_PACKET, 2, {0x0c80, 0x0c80 | 0x8000, 0}, {512, 0, 0}},
      {2, 0, 511, URB_ZERO_PACKET, 1, {0x0c80 | 0x8000, 0, 0}, {511, 0, 0}},
  };
  for (const auto &c : cases) {
    struct urb *urb = usb_alloc_urb(0, GFP_KERNEL);
    KT_ASSERT_TRUE(t, urb != nullptr);
    if (c.type == 0)
      usb_fill_control_urb(urb, udev, usb_sndctrlpipe(udev, 0), setup, nullptr, 0, noop_complete, nullptr);
    else if (c.type == 1)
      usb_fill_bulk_urb(urb, udev, usb_rcvbulkpipe(udev, 1), buf + c.offset, (int)c.len, noop_complete, nullptr);
    else
      usb_fill_bulk_urb(urb, udev, usb_sndbulkpipe(udev, 2), buf + c.offset, (int)c.len, noop_complete, nullptr);
    urb->transfer_flags |= c.flags;
    KT_EXPECT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), 0);
    auto *qh = (struct ehci_qh *)urb->hcpriv;
    KT_ASSERT_TRUE(t, qh != nullptr);
    unsigned n = 0;
    struct ehci_qtd *qtd;
    list_for_each_entry(qtd, &qh->qtd_list, qtd_list) {
      if (n < 3) {
        KT_EXPECT_EQ(t, qtd->hw->hw_token & 0xffff, c.tokens[n] | (n == c.nqtds - 1 ? 0x8000u : 0));
        KT_EXPECT_EQ(t, QTD_LENGTH(qtd->hw->hw_token), c.lengths[n]);
      }
      n++;
    }
    KT_EXPECT_EQ(t, n, c.nqtds);
    if (c.type == 0) {
      struct ehci_qtd *last = list_last_entry(&qh->qtd_list, struct ehci_qtd, qtd_list);
      KT_EXPECT_EQ(t, last->hw->hw_token & QTD_TOGGLE, QTD_TOGGLE);  // status stage DATA1
    }
    KT_EXPECT_EQ(t, qh->qh_state, QH_STATE_LINKED);
    usb_kill_urb(urb);  // no hardware runs: the doorbell's watchdog ends the unlink
    KT_EXPECT_EQ(t, urb->status, -ENOENT);
    usb_free_urb(urb);
  }
  // Control data above 16 KiB is refused.
  struct urb *urb = usb_alloc_urb(0, GFP_KERNEL);
  static u8 big[8] = {0x80, 6, 0, 1, 0, 0, 0x01, 0x40};
  usb_fill_control_urb(urb, udev, usb_rcvctrlpipe(udev, 0), big, buf, 16385, noop_complete, nullptr);
  KT_EXPECT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), -EMSGSIZE);
  usb_free_urb(urb);
  kfree(buf);
  async_down(udev, &f);
}

// Transfers run by the modelled controller: control reads, bulk writes, short reads, stalls, retried errors.
void t_async_transfers(struct ktest *t) {
  struct ehci_fixture f;
  struct usb_device *udev = async_up(t, &f);
  if (!udev) return;
  static struct hw_tick h;
  h = {};
  static const u8 desc[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x27, 0x06, 0x01, 0x00, 0, 0, 1, 2, 3, 1};
  memcpy(h.fn.in_data, desc, 18);
  h.fn.in_len = 18;
  hw_start(&h, &f);
  u8 *buf = (u8 *)kzalloc(2048, GFP_KERNEL);

  int r = usb_control_msg(udev, usb_rcvctrlpipe(udev, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN, USB_DT_DEVICE << 8, 0,
                          buf, 64, 1000);
  KT_EXPECT_EQ(t, r, 18);
  KT_EXPECT_MEMEQ(t, buf, desc, 18);
  static const u8 want_setup[8] = {0x80, 6, 0, 1, 0, 0, 64, 0};
  KT_EXPECT_MEMEQ(t, h.fn.setup, want_setup, 8);

  // A bulk write of 1500 bytes, then a 512-byte read answered short.
  for (int i = 0; i < 1500; i++) buf[i] = (u8)(i * 7);
  int actual = -1;
  KT_EXPECT_EQ(t, usb_bulk_msg(udev, usb_sndbulkpipe(udev, 2), buf, 1500, &actual, 1000), 0);
  KT_EXPECT_EQ(t, actual, 1500);
  KT_EXPECT_EQ(t, h.fn.out_len, 1500u);
  KT_EXPECT_MEMEQ(t, h.fn.out_data, buf, 1500);
  h.fn.in_pos = 0;
  h.fn.in_len = 100;
  actual = -1;
  KT_EXPECT_EQ(t, usb_bulk_msg(udev, usb_rcvbulkpipe(udev, 1), buf, 512, &actual, 1000), 0);
  KT_EXPECT_EQ(t, actual, 100);

  // A short read with short-not-ok stops the queue head: that URB fails, the one queued behind it still runs.
  {
    static struct completion done[2];
    struct urb *urbs[2];
    u8 *bufs = (u8 *)kzalloc(1024, GFP_KERNEL);
    h.fn.in_pos = 0;
    h.fn.in_len = 100;
    hw_stop(&h);  // both queued before the controller looks
    for (int i = 0; i < 2; i++) {
      init_completion(&done[i]);
      urbs[i] = usb_alloc_urb(0, GFP_KERNEL);
      usb_fill_bulk_urb(urbs[i], udev, usb_rcvbulkpipe(udev, 1), bufs + 512 * i, 512, complete_done, &done[i]);
      if (i == 0) urbs[i]->transfer_flags |= URB_SHORT_NOT_OK;
      KT_EXPECT_EQ(t, usb_submit_urb(urbs[i], GFP_KERNEL), 0);
    }
    h.fn.in_data[0] = 0x5a;
    hw_start(&h, &f);
    for (int i = 0; i < 2; i++) wait_for_completion(&done[i]);
    KT_EXPECT_EQ(t, urbs[0]->status, -EREMOTEIO);
    KT_EXPECT_EQ(t, urbs[0]->actual_length, 100u);
    KT_EXPECT_EQ(t, bufs[0], 0x5a);
    KT_EXPECT_EQ(t, urbs[1]->status, 0);
    KT_EXPECT_EQ(t, urbs[1]->actual_length, 0u);  // the table ran out: a zero-length answer
    for (int i = 0; i < 2; i++) usb_free_urb(urbs[i]);
    kfree(bufs);
  }

  // Transaction errors: retried up to 31 times in software, then -71.
  static const struct {
    int errors;
    int ret;
  } xact[] = {{5, 0}, {31, 0}, {40, -EPROTO}};
  for (const auto &c : xact) {
    h.fn.in_pos = 0;
    h.fn.in_len = 18;
    h.fn.xact_errors = c.errors;
    r = usb_control_msg(udev, usb_rcvctrlpipe(udev, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN, USB_DT_DEVICE << 8, 0,
                        buf, 18, 2000);
    KT_EXPECT_EQ(t, r, c.ret == 0 ? 18 : c.ret);
    h.fn.xact_errors = 0;
  }
  // A stall.
  h.fn.stall = true;
  r = usb_control_msg(udev, usb_rcvctrlpipe(udev, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN, USB_DT_DEVICE << 8, 0, buf,
                      18, 1000);
  KT_EXPECT_EQ(t, r, -EPIPE);
  h.fn.stall = false;
  // The queue goes on after the stall.
  h.fn.in_pos = 0;
  r = usb_control_msg(udev, usb_rcvctrlpipe(udev, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN, USB_DT_DEVICE << 8, 0, buf,
                      18, 1000);
  KT_EXPECT_EQ(t, r, 18);

  // A read the device never answers times out: the URB is unlinked through the doorbell.
  h.fn.nak_in = true;
  actual = -1;
  KT_EXPECT_EQ(t, usb_bulk_msg(udev, usb_rcvbulkpipe(udev, 1), buf, 512, &actual, 50), -ETIMEDOUT);
  h.fn.nak_in = false;
  struct ehci_hcd *e = hcd_to_ehci(f.hcd);
  auto *qh = (struct ehci_qh *)bulk_in_ep.hcpriv;
  KT_EXPECT_TRUE(t, qh && list_empty(&qh->qtd_list));
  h.fn.in_pos = 0;
  h.fn.in_len = 18;
  KT_EXPECT_EQ(t, usb_bulk_msg(udev, usb_rcvbulkpipe(udev, 1), buf, 512, &actual, 1000), 0);
  KT_EXPECT_EQ(t, actual, 18);

  // Empty queue heads leave the schedule, and ASE goes off after the schedule stays empty.
  for (int i = 0; i < 100 && e->async_count; i++) msleep(5);
  KT_EXPECT_EQ(t, e->async_count, 0u);
  for (int i = 0; i < 100 && (opreg(f.m, USBCMD) & CMD_ASE); i++) msleep(5);
  KT_EXPECT_EQ(t, opreg(f.m, USBCMD) & CMD_ASE, 0u);

  hw_stop(&h);
  kfree(buf);
  detach(udev);
  KT_EXPECT_TRUE(t, bulk_in_ep.hcpriv == nullptr && bulk_out_ep.hcpriv == nullptr);
  fixture_free(&f);
}

// A controller that dies gives every queued URB back with -108.
void t_async_death(struct ktest *t) {
  struct ehci_fixture f;
  struct usb_device *udev = async_up(t, &f);
  if (!udev) return;
  u8 *buf = (u8 *)kzalloc(512, GFP_KERNEL);
  struct urb *urb = usb_alloc_urb(0, GFP_KERNEL);
  usb_fill_bulk_urb(urb, udev, usb_rcvbulkpipe(udev, 1), buf, 512, noop_complete, nullptr);
  KT_ASSERT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), 0);
  f.m->sts_events = STS_FATAL;
  unsigned long flags;
  local_irq_save(flags);
  f.drv.irq(f.hcd);
  local_irq_restore(flags);
  for (int i = 0; i < 100 && atomic_read(&urb->use_count); i++) msleep(2);
  KT_EXPECT_EQ(t, urb->status, -ESHUTDOWN);
  usb_free_urb(urb);
  kfree(buf);
  async_down(udev, &f);
}

// Waits for a URB's completion with a bound far above need, so a queue that never runs fails the case
// instead of hanging the suite; such a URB is killed.
bool wait_urb(struct completion *done, struct urb *urb) {
  if (wait_for_completion_timeout(done, 30 * HZ)) return true;
  usb_kill_urb(urb);
  return false;
}

// A short read in the first of two data qTDs stops the queue head even without short-not-ok: that URB
// completes with what came, its second qTD is dropped, and the URB queued behind runs once the head is
// relinked.
void t_async_short_early(struct ktest *t) {
  struct ehci_fixture f;
  struct usb_device *udev = async_up(t, &f);
  if (!udev) return;
  static struct hw_tick h;
  h = {};
  for (unsigned i = 0; i < 200; i++) h.fn.in_data[i] = (u8)(i + 1);
  h.fn.in_len = 200;
  h.fn.in_max = 100;
  u8 *buf = (u8 *)kmalloc(3 * 4096 * 2, GFP_KERNEL);  // page-aligned: a large kmalloc
  u8 *small = (u8 *)kzalloc(512, GFP_KERNEL);
  memset(buf, 0, 3 * 4096 * 2);
  static struct completion done[2];
  struct urb *urbs[2];
  for (int i = 0; i < 2; i++) {
    init_completion(&done[i]);
    urbs[i] = usb_alloc_urb(0, GFP_KERNEL);
    KT_ASSERT_TRUE(t, urbs[i] != nullptr);
  }
  // 20480 bytes from offset 100: two qTDs, the first ending on a packet boundary.
  usb_fill_bulk_urb(urbs[0], udev, usb_rcvbulkpipe(udev, 1), buf + 100, 20480, complete_done, &done[0]);
  usb_fill_bulk_urb(urbs[1], udev, usb_rcvbulkpipe(udev, 1), small, 512, complete_done, &done[1]);
  for (int i = 0; i < 2; i++) KT_EXPECT_EQ(t, usb_submit_urb(urbs[i], GFP_KERNEL), 0);
  auto *qh = (struct ehci_qh *)bulk_in_ep.hcpriv;
  KT_ASSERT_TRUE(t, qh != nullptr);
  unsigned n = 0;
  struct ehci_qtd *qtd;
  list_for_each_entry(qtd, &qh->qtd_list, qtd_list) n++;
  KT_EXPECT_EQ(t, n, 3u);
  hw_start(&h, &f);
  for (int i = 0; i < 2; i++) KT_EXPECT_TRUE(t, wait_urb(&done[i], urbs[i]));
  KT_EXPECT_EQ(t, urbs[0]->status, 0);
  KT_EXPECT_EQ(t, urbs[0]->actual_length, 100u);
  KT_EXPECT_EQ(t, buf[100], 1);
  KT_EXPECT_EQ(t, buf[199], 100);
  KT_EXPECT_EQ(t, buf[200], 0);
  KT_EXPECT_EQ(t, urbs[1]->status, 0);
  KT_EXPECT_EQ(t, urbs[1]->actual_length, 100u);
  KT_EXPECT_EQ(t, small[0], 101);
  KT_EXPECT_EQ(t, small[99], 200);
  unsigned long flags;
  spin_lock_irqsave(&hcd_to_ehci(f.hcd)->lock, flags);
  KT_EXPECT_TRUE(t, list_empty(&qh->qtd_list));
  spin_unlock_irqrestore(&hcd_to_ehci(f.hcd)->lock, flags);
  hw_stop(&h);
  for (int i = 0; i < 2; i++) usb_free_urb(urbs[i]);
  kfree(small);
  kfree(buf);
  async_down(udev, &f);
}

// The endpoint words of queue heads by speed and type: full- and low-speed devices name their translator's
// hub and port (no hub address for the root hub's own translator), and a packet size above 1024 is refused.
void t_async_qh_words(struct ktest *t) {
  struct ehci_fixture f;
  if (!fixture_up(t, &f)) return;
  static struct usb_device hub;  // a high-speed hub whose translator serves the slower devices
  static struct usb_tt tt;
  hub = {};
  hub.devnum = 5;
  hub.speed = USB_SPEED_HIGH;
  enum { ROOT_TT = 1, HUB_TT = 2 };
  static const struct {
    int speed;
    int tt;
    u8 ep;  // 0: control endpoint 0, else a bulk endpoint address
    u16 maxp;
    int ret;
    u32 info1, info2;
  } cases[] = {
      {USB_SPEED_HIGH, 0, 0, 64, 0, 0x40406002, 0x40000000},
      {USB_SPEED_HIGH, 0, 0x81, 512, 0, 0x42002102, 0x40000000},
      {USB_SPEED_HIGH, 0, 0x02, 1025, -ENOMEM, 0, 0},
      {USB_SPEED_FULL, HUB_TT, 0, 8, 0, 0x08084002, 0x41050000},
      {USB_SPEED_LOW, HUB_TT, 0, 8, 0, 0x08085002, 0x41050000},
      {USB_SPEED_FULL, HUB_TT, 0x81, 64, 0, 0x00400102, 0x41050000},
      {USB_SPEED_FULL, ROOT_TT, 0x02, 64, 0, 0x00400202, 0x41000000},
  };
  u8 *buf = (u8 *)kzalloc(1024, GFP_KERNEL);
  static u8 setup[8] = {0x00, 0x09, 1, 0, 0, 0, 0, 0};
  for (const auto &c : cases) {
    struct usb_device *udev = usb_alloc_dev(f.hcd->self.root_hub, &f.hcd->self, 1);
    KT_ASSERT_TRUE(t, udev != nullptr);
    udev->speed = (enum usb_device_speed)c.speed;
    udev->level = 1;
    udev->devnum = 2;
    udev->state = USB_STATE_CONFIGURED;
    if (c.tt) {
      tt = {};
      tt.hub = c.tt == HUB_TT ? &hub : f.hcd->self.root_hub;
      udev->tt = &tt;
      udev->ttport = 2;
    }
    static struct usb_endpoint_entry bulk;
    struct usb_endpoint_entry *ep = &udev->ep0;
    struct urb *urb = usb_alloc_urb(0, GFP_KERNEL);
    KT_ASSERT_TRUE(t, urb != nullptr);
    if (c.ep == 0) {
      udev->ep0.desc.wMaxPacketSize = c.maxp;
      usb_fill_control_urb(urb, udev, usb_sndctrlpipe(udev, 0), setup, nullptr, 0, noop_complete, nullptr);
    } else {
      bulk = {};
      bulk.desc = {7, USB_DT_ENDPOINT, c.ep, USB_ENDPOINT_XFER_BULK, c.maxp, 0};
      bulk.enabled = 1;
      INIT_LIST_HEAD(&bulk.urb_list);
      ep = &bulk;
      if (c.ep & USB_DIR_IN) {
        udev->ep_in[c.ep & 0xf] = ep;
        usb_fill_bulk_urb(urb, udev, usb_rcvbulkpipe(udev, c.ep & 0xf), buf, 512, noop_complete, nullptr);
      } else {
        udev->ep_out[c.ep & 0xf] = ep;
        usb_fill_bulk_urb(urb, udev, usb_sndbulkpipe(udev, c.ep & 0xf), buf, 512, noop_complete, nullptr);
      }
    }
    KT_EXPECT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), c.ret);
    auto *qh = (struct ehci_qh *)ep->hcpriv;
    if (c.ret == 0) {
      KT_ASSERT_TRUE(t, qh != nullptr);
      KT_EXPECT_EQ(t, qh->hw->hw_info1, c.info1);
      KT_EXPECT_EQ(t, qh->hw->hw_info2, c.info2);
      usb_kill_urb(urb);  // no hardware runs: the doorbell's watchdog ends the unlink
    } else {
      KT_EXPECT_TRUE(t, qh == nullptr);
    }
    usb_free_urb(urb);
    if (ep != &udev->ep0) usb_hcd_disable_endpoint(udev, ep);
    usb_hcd_disable_endpoint(udev, &udev->ep0);
    udev->ep_in[1] = udev->ep_out[2] = nullptr;
    udev->tt = nullptr;
    udev->state = USB_STATE_NOTATTACHED;
    usb_put_dev(udev);
  }
  kfree(buf);
  fixture_free(&f);
}

// Waits, bounded generously for a slow host, until a queue head has left the schedule.
void wait_qh_idle(struct ehci_qh *qh) {
  for (int i = 0; i < 4000 && READ_ONCE(qh->qh_state) != QH_STATE_IDLE; i++) msleep(5);
}

// Dequeuing the middle one of three queued URBs: its qTDs are cut out of the hardware chain while the queue
// head is out of the schedule, and the URBs before and after it run in order once it is back.
void t_async_dequeue_middle(struct ktest *t) {
  struct ehci_fixture f;
  struct usb_device *udev = async_up(t, &f);
  if (!udev) return;
  static struct hw_tick h;
  h = {};
  for (unsigned i = 0; i < 300; i++) h.fn.in_data[i] = (u8)(i + 1);
  h.fn.in_len = 300;
  h.fn.in_max = 100;
  u8 *bufs = (u8 *)kzalloc(3 * 512, GFP_KERNEL);
  static struct completion done[3];
  struct urb *urbs[3];
  for (int i = 0; i < 3; i++) {
    init_completion(&done[i]);
    urbs[i] = usb_alloc_urb(0, GFP_KERNEL);
    KT_ASSERT_TRUE(t, urbs[i] != nullptr);
    usb_fill_bulk_urb(urbs[i], udev, usb_rcvbulkpipe(udev, 1), bufs + 512 * i, 512, complete_done, &done[i]);
    KT_EXPECT_EQ(t, usb_submit_urb(urbs[i], GFP_KERNEL), 0);
  }
  auto *qh = (struct ehci_qh *)bulk_in_ep.hcpriv;
  KT_ASSERT_TRUE(t, qh != nullptr);
  // No hardware runs: the doorbell's watchdog ends each unlink cycle.
  KT_EXPECT_EQ(t, usb_unlink_urb(urbs[1]), -EINPROGRESS);
  KT_EXPECT_TRUE(t, wait_urb(&done[1], urbs[1]));
  KT_EXPECT_EQ(t, urbs[1]->status, -ECONNRESET);
  KT_EXPECT_EQ(t, urbs[1]->actual_length, 0u);
  hw_start(&h, &f);
  KT_EXPECT_TRUE(t, wait_urb(&done[0], urbs[0]));
  KT_EXPECT_TRUE(t, wait_urb(&done[2], urbs[2]));
  hw_stop(&h);
  KT_EXPECT_EQ(t, urbs[0]->status, 0);
  KT_EXPECT_EQ(t, urbs[0]->actual_length, 100u);
  KT_EXPECT_EQ(t, bufs[0], 1);
  KT_EXPECT_EQ(t, urbs[2]->status, 0);
  KT_EXPECT_EQ(t, urbs[2]->actual_length, 100u);
  KT_EXPECT_EQ(t, bufs[1024], 101);
  KT_EXPECT_EQ(t, bufs[1024 + 99], 200);
  static const u8 untouched[512] = {};
  KT_EXPECT_MEMEQ(t, bufs + 512, untouched, 512);
  for (int i = 0; i < 3; i++) usb_free_urb(urbs[i]);
  kfree(bufs);
  async_down(udev, &f);
}

// Resetting a bulk endpoint makes the next transfer start with DATA0; without a reset the toggle the
// device left in the overlay is kept when the queue head is linked again.
void t_async_endpoint_reset(struct ktest *t) {
  struct ehci_fixture f;
  struct usb_device *udev = async_up(t, &f);
  if (!udev) return;
  struct ehci_hcd *e = hcd_to_ehci(f.hcd);
  static struct hw_tick h;
  h = {};
  u8 *buf = (u8 *)kzalloc(512, GFP_KERNEL);
  static const struct {
    bool reset;
    u32 toggle;  // of the overlay once linked again
  } cases[] = {{false, QTD_TOGGLE}, {true, 0}};
  for (const auto &c : cases) {
    hw_start(&h, &f);
    int actual = -1;
    KT_EXPECT_EQ(t, usb_bulk_msg(udev, usb_sndbulkpipe(udev, 2), buf, 512, &actual, 1000), 0);
    hw_stop(&h);
    auto *qh = (struct ehci_qh *)bulk_out_ep.hcpriv;
    KT_ASSERT_TRUE(t, qh != nullptr);
    unsigned long flags;
    spin_lock_irqsave(&e->lock, flags);
    qh->hw->hw_token |= QTD_TOGGLE;  // the device expects DATA1 next
    spin_unlock_irqrestore(&e->lock, flags);
    if (c.reset) usb_reset_endpoint(udev, 0x02);
    wait_qh_idle(qh);  // unlinked by the reset, or as an empty queue head
    KT_EXPECT_EQ(t, qh->qh_state, QH_STATE_IDLE);
    struct completion done;
    init_completion(&done);
    struct urb *urb = usb_alloc_urb(0, GFP_KERNEL);
    KT_ASSERT_TRUE(t, urb != nullptr);
    usb_fill_bulk_urb(urb, udev, usb_sndbulkpipe(udev, 2), buf, 512, complete_done, &done);
    KT_EXPECT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), 0);
    spin_lock_irqsave(&e->lock, flags);
    KT_EXPECT_EQ(t, qh->qh_state, QH_STATE_LINKED);
    KT_EXPECT_EQ(t, qh->hw->hw_token & QTD_TOGGLE, c.toggle);
    spin_unlock_irqrestore(&e->lock, flags);
    KT_EXPECT_EQ(t, usb_gettoggle(udev, 2, 1), 1);
    hw_start(&h, &f);
    KT_EXPECT_TRUE(t, wait_urb(&done, urb));
    hw_stop(&h);
    KT_EXPECT_EQ(t, urb->status, 0);
    usb_free_urb(urb);
  }
  kfree(buf);
  async_down(udev, &f);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_driver_table),     KTEST_CASE(t_setup_and_start), KTEST_CASE(t_setup_failures),
    KTEST_CASE(t_interrupt),        KTEST_CASE(t_death_without_halt), KTEST_CASE(t_timer_events),
    KTEST_CASE(t_interrupt_remote_wakeup), KTEST_CASE(t_setup_quirks), KTEST_CASE(t_interrupt_iaa),
    KTEST_CASE(t_uframe_periodic_max), KTEST_CASE(t_stop),         KTEST_CASE(t_registration_order),
    KTEST_CASE(t_rh_descriptor_and_bitmap), KTEST_CASE(t_rh_reset_and_handover), KTEST_CASE(t_rh_overcurrent_and_errors),
    KTEST_CASE(t_rh_suspend_resume), KTEST_CASE(t_rh_companion_attribute),
    KTEST_CASE(t_async_chains), KTEST_CASE(t_async_transfers), KTEST_CASE(t_async_death),
    KTEST_CASE(t_async_short_early), KTEST_CASE(t_async_qh_words), KTEST_CASE(t_async_dequeue_middle),
    KTEST_CASE(t_async_endpoint_reset),
};

}  // namespace

KTEST_SUITE(ehci, cases);
