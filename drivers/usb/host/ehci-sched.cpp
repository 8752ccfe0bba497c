// The EHCI periodic schedule: the frame list with its shadow table, the
// interrupt queue heads placed in it as a tree sorted by period, high-speed
// isochronous transfers in iTDs and full-speed ones in siTDs behind a
// transaction translator, and the bandwidth bookkeeping of the 8-frame
// window, the translators' frames and their microframe budgets.
#include "ehci.h"

#include "nolvo/bitops.h"
#include "nolvo/bug.h"
#include "nolvo/device.h"
#include "nolvo/dmapool.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/usb.h"
#include "nolvo/usb_hub.h"
#include "nolvo/usb_pci_quirks.h"

namespace ehci {

constexpr int ECOMM_ERR = 70;  // communication error on send: a data buffer error on OUT
// Bandwidth is booked over a repeating window of 64 microframes, that is 8 frames of 8. An
// endpoint with a longer period is charged as if it ran once in every window, so the bw_ periods
// used below stop at 64 microframes or 8 frames.
constexpr unsigned BANDWIDTH_SIZE = 64, BANDWIDTH_FRAMES = 8;
constexpr unsigned TT_FRAME_MAX = 900;  // full/low-speed microseconds per frame of a translator
// What each microframe of a translator's full-speed frame can carry.
static constexpr u8 max_tt_usecs[8] = {125, 125, 125, 125, 125, 125, 30, 0};

// Stands between filling in a descriptor and writing the hardware link that exposes it, so that
// the controller is not led to an object whose own next link is still unset.
static inline void hw_wmb() { barrier(); }
static inline void hw_rmb() { barrier(); }

// Rounds up so that a cost is not booked too low: 1000 ns gives 1, 1001 ns gives 2.
static unsigned ns_to_us(long ns) { return (unsigned)((ns + 999) / 1000); }
// High-speed time of one transaction of `bytes`.
static unsigned hs_usecs(bool is_in, unsigned bytes) {
  return ns_to_us(usb_calc_bus_time(USB_SPEED_HIGH, is_in, 0, (int)bytes));
}
// High-speed time of one isochronous packet of `bytes`.
static unsigned hs_usecs_iso(unsigned bytes) {
  // 56 * bytes / 6 is the bit count with worst-case bit stuffing (8 bits times 7/6), and 2083 is
  // the picoseconds of one bit at 480 Mb/s. For 1024 bytes: 9557 bits, 20546 ns after the
  // division, 20551 with the 5 added, so 21 us.
  unsigned long ns = (2083ul * ((56ul * bytes) / 6) + 639481ul) / 1000 + 5;
  return (unsigned)((ns + 999) / 1000);
}

static struct usb_hcd *to_hcd(struct ehci_hcd *e) { return ehci_to_hcd(e); }

// ---- the frame chains -------------------------------------------------------------------------------

// The software and hardware next of an object whose type the link to it gives.
static union ehci_shadow *periodic_next_shadow(union ehci_shadow *here, u32 type) {
  // The shadow union does not say which member is valid; the type comes from the hardware link
  // that leads to the object. A type taken from another link would read the next pointer at the
  // wrong structure's offset.
  switch (type) {
    case Q_TYPE_QH:
      return &here->qh->qh_next_periodic;
    case Q_TYPE_SITD:
      return &here->sitd->sitd_next;
    default:
      return &here->itd->itd_next;
  }
}

// Hardware twin of periodic_next_shadow. Walkers advance both with the same type, which keeps the
// shadow chain and the chain the controller reads in step.
static u32 *shadow_next_periodic(union ehci_shadow *here, u32 type) {
  switch (type) {
    case Q_TYPE_QH:
      return &here->qh->hw->hw_next;
    case Q_TYPE_SITD:
      return &here->sitd->hw_next;
    default:
      return &here->itd->hw_next;
  }
}

// What an emptied link points at: the list end, or the dummy queue head with that quirk.
static u32 empty_link(struct ehci_hcd *e, u32 next) {
  // Only a list end is replaced; a link to a real object passes through unchanged.
  if (e->use_dummy_qh && e->dummy && next == LIST_END) return e->dummy->qh_dma;
  return next;
}

// Takes one object out of a frame's chain.
static void periodic_unlink(struct ehci_hcd *e, unsigned frame, void *ptr) {
  // prev_p and hw_p point at the two links leading to the current object, so removal is a plain
  // overwrite of both, whether the object is first in the frame or further down.
  union ehci_shadow *prev_p = &e->pshadow[frame];
  u32 *hw_p = &e->periodic[frame];
  union ehci_shadow here = *prev_p;
  while (here.ptr && here.ptr != ptr) {
    // The type describes the object held in here, so it has to be read before hw_p moves on to the
    // next link.
    u32 type = Q_NEXT_TYPE(*hw_p);
    prev_p = periodic_next_shadow(&here, type);
    hw_p = shadow_next_periodic(&here, type);
    here = *prev_p;
  }
  if (!here.ptr) return;  // already gone
  // The removed object's own links stay as they are, so a controller that is still reading it can
  // go on to the rest of the chain.
  u32 type = Q_NEXT_TYPE(*hw_p);
  u32 *next_p = shadow_next_periodic(&here, type);
  *prev_p = *periodic_next_shadow(&here, type);
  *hw_p = empty_link(e, *next_p);
}

// ---- translators ------------------------------------------------------------------------------------

// The record of the translator serving a device (made on first use); null when none serves it.
struct ehci_tt *ehci_find_tt(struct ehci_hcd *e, struct usb_device *udev) {
  // There are three outcomes: null for a device without a translator, an ERR_PTR for a port out of
  // range or a failed allocation, and otherwise the record. Callers have to tell the last two
  // apart with IS_ERR before they use the pointer.
  struct usb_tt *utt = udev->tt;
  if (!utt) return nullptr;
  struct ehci_tt **ptt, **tt_index = nullptr;
  bool allocated_index = false;
  int port = 0;
  // With one translator per port, hcpriv holds an array of record pointers, one for each hub port;
  // with a single translator, hcpriv is the record pointer itself. ehci_drop_tt relies on the same
  // two layouts.
  if (utt->multi) {
    tt_index = (struct ehci_tt **)utt->hcpriv;
    // Ports count from 1 and the array from 0, so ttport 3 uses entry 2, and ttport 0 gives -1 and
    // is refused below.
    port = udev->ttport - 1;
    int nports = utt->hub ? utt->hub->maxchild : 0;
    if (port < 0 || port >= nports) return (struct ehci_tt *)ERR_PTR(-EINVAL);
    if (!tt_index) {
      tt_index = (struct ehci_tt **)kcalloc((size_t)nports, sizeof(*tt_index), GFP_ATOMIC);
      if (!tt_index) return (struct ehci_tt *)ERR_PTR(-ENOMEM);
      utt->hcpriv = tt_index;
      allocated_index = true;
    }
    ptt = &tt_index[port];
  } else {
    ptt = (struct ehci_tt **)&utt->hcpriv;
  }
  struct ehci_tt *tt = *ptt;
  if (!tt) {
    // Atomic allocation, because the schedulers come here with e->lock held.
    tt = (struct ehci_tt *)kzalloc(sizeof(*tt), GFP_ATOMIC);
    if (!tt) {
      // The array is taken back only if this very call made it; an older one may hold the records
      // of other ports.
      if (allocated_index) {
        utt->hcpriv = nullptr;
        kfree(tt_index);
      }
      return (struct ehci_tt *)ERR_PTR(-ENOMEM);
    }
    list_add_tail(&tt->tt_list, &e->tt_list);
    INIT_LIST_HEAD(&tt->ps_list);
    tt->usb_tt = utt;
    tt->tt_port = port;
    *ptt = tt;
  }
  return tt;
}

void ehci_drop_tt(struct ehci_hcd *e, struct usb_device *udev) {
  (void)e;
  // Undoes ehci_find_tt once no endpoint is booked on the record. For a translator per port the
  // array goes too, but only when no other port still has a record in it.
  struct usb_tt *utt = udev->tt;
  if (!utt || !utt->hcpriv) return;
  struct ehci_tt **ptt, **tt_index = nullptr;
  int others = 0;
  if (utt->multi) {
    tt_index = (struct ehci_tt **)utt->hcpriv;
    int port = udev->ttport - 1, nports = utt->hub ? utt->hub->maxchild : 0;
    if (port < 0 || port >= nports) return;
    ptt = &tt_index[port];
    for (int i = 0; i < nports; i++)
      if (i != port && tt_index[i]) others++;
  } else {
    ptt = (struct ehci_tt **)&utt->hcpriv;
  }
  struct ehci_tt *tt = *ptt;
  // Endpoints join ps_list in tt_account when they reserve, so a non-empty list means that
  // bandwidth is still booked here and the record has to stay.
  if (!tt || !list_empty(&tt->ps_list)) return;  // still in use
  list_del(&tt->tt_list);
  *ptt = nullptr;
  kfree(tt);
  if (tt_index && others == 0) {
    utt->hcpriv = nullptr;
    kfree(tt_index);
  }
}

// The time each microframe of the translator's frames is busy; time beyond a microframe's limit carries over.
void ehci_compute_tt_budget(u8 budget[64], const struct ehci_tt *tt) {
  // Rebuilds the whole table from the endpoints booked on the translator. For example, 300 us
  // starting in microframe 10 fill 10 and 11 with 125 each and leave 50 in 12.
  memset(budget, 0, BANDWIDTH_SIZE);
  if (!tt) return;
  const struct ehci_per_sched *ps;
  list_for_each_entry(ps, &tt->ps_list, ps_list) {
    // A zero period would keep the loop below from advancing.
    if (!ps->bw_uperiod) continue;
    // Visits each start in the window: phase 1, microframe 2 and period 16 give 10, 26, 42 and 58.
    for (unsigned uframe = ps->bw_phase * 8u + ps->phase_uf; uframe < BANDWIDTH_SIZE; uframe += ps->bw_uperiod) {
      unsigned x = ps->tt_usecs;
      // The bound is the first microframe of the next frame (10 | 7, plus 1, is 16), so time is
      // not carried from one full-speed frame into the next.
      for (unsigned uf = uframe; uf < (uframe | 7) + 1 && x; uf++) {
        unsigned v = budget[uf] + x, lim = max_tt_usecs[uf & 7];
        // Microframe 7 has nowhere to carry to and takes the whole rest, so a non-zero value there
        // shows that the frame is overfull.
        if (v > lim && (uf & 7) < 7) {
          x = v - lim;
          budget[uf] = (u8)lim;
        } else {
          budget[uf] = (u8)(v > 255 ? 255 : v);
          x = 0;
        }
      }
    }
  }
}

// ---- bandwidth checks ---------------------------------------------------------------------------------

bool ehci_check_uframe(const struct ehci_hcd *e, unsigned frame, unsigned uframe, unsigned uperiod, unsigned usecs) {
  // Tells whether usecs more fit in every microframe the pattern touches. An endpoint is admitted
  // only if all its repetitions in the window have room, because one reservation covers them all.
  if (uframe >= 8) return false;
  if (!uperiod) return false;
  // Has to come before the subtraction, which is unsigned and would wrap to a huge limit.
  if (usecs > e->uframe_periodic_max) return false;
  unsigned limit = e->uframe_periodic_max - usecs;
  for (unsigned uf = frame * 8 + uframe; uf < BANDWIDTH_SIZE; uf += uperiod)
    if (e->bandwidth[uf] > limit) return false;
  return true;
}

// Tries the transfer against e->tt_budget, which must have been filled by ehci_compute_tt_budget
// for this same translator beforehand. Nothing is reserved here; the trial runs on a local copy.
bool ehci_tt_available(struct ehci_hcd *e, const struct ehci_per_sched *ps, const struct ehci_tt *tt, unsigned frame,
                       unsigned uframe) {
  unsigned period = ps->bw_period;
  if (!tt || period == 0 || uframe >= 7) return false;
  // The mask needs a period that is a power of two. Period 4 and frame 6 start at frame 2 and then
  // check 2 and 6.
  for (frame &= period - 1; frame < BANDWIDTH_FRAMES; frame += period) {
    // First limit: the sum of all transfers in the full-speed frame, whatever microframes they
    // use.
    if (tt->bandwidth[frame] + ps->tt_usecs > TT_FRAME_MAX) return false;
    unsigned budget[8];
    for (unsigned i = 0; i < 8; i++) budget[i] = e->tt_budget[frame * 8 + i];
    if (budget[uframe] >= max_tt_usecs[uframe]) return false;
    // A transfer longer than a microframe needs the following ones empty.
    if (ps->tt_usecs > 125) {
      // Counts the whole microframes the transfer fills: 300 us give 2, so a start in microframe 1
      // needs 1 and 2 empty. The remaining 50 us may share microframe 3.
      unsigned ufs = ps->tt_usecs / 125u;
      for (unsigned i = uframe; i < uframe + ufs && i < 8; i++)
        if (budget[i] > 0) return false;
    }
    budget[uframe] += ps->tt_usecs;
    // Pushes the excess forward as the translator would run it. Added to an empty microframe 0,
    // 300 us become 125, 125 and 50.
    for (unsigned i = 0; i < 7; i++) {
      if (budget[i] > max_tt_usecs[i]) {
        budget[i + 1] += budget[i] - max_tt_usecs[i];
        budget[i] = max_tt_usecs[i];
      }
    }
    // Microframe 7 can carry nothing, so any time that arrives there means the transfer would not
    // finish within its frame.
    if (budget[7] > max_tt_usecs[7]) return false;
  }
  return true;
}

// ---- interrupt queue heads ---------------------------------------------------------------------------

void ehci_make_intr_ps(struct ehci_hcd *e, struct ehci_qh *qh, struct urb *urb) {
  // Works out costs and periods only. Setting the phase to NO_FRAME marks the queue head as having
  // no slot, which is what makes qh_schedule look for one and reserve it.
  struct usb_device *udev = urb->dev;
  struct ehci_per_sched *ps = &qh->ps;
  bool is_in = usb_pipein(urb->pipe);
  // The low 11 bits are the packet size; the number of packets per microframe is fetched
  // separately and multiplied in below.
  unsigned maxp = (unsigned)usb_endpoint_maxp(&urb->ep->desc) & 0x7ff;
  unsigned mult = (unsigned)usb_endpoint_maxp_mult(&urb->ep->desc);
  unsigned binterval = urb->ep->desc.bInterval ? urb->ep->desc.bInterval : 1;
  ps->udev = udev;
  ps->phase = NO_FRAME;
  unsigned usecs = hs_usecs(is_in, mult * maxp);
  if (udev->speed == USB_SPEED_HIGH) {
    ps->c_usecs = 0;
    ps->usecs = (u8)usecs;
    ps->tt_usecs = 0;
    int interval = urb->interval;
    // Intervals of 2 and 4 microframes are polled in every microframe instead. The new value is
    // written back to the URB so that its owner sees the interval actually used.
    if (interval > 1 && interval < 8) {
      interval = 1;  // every microframe
      urb->interval = 1;
    } else if (interval > (int)e->periodic_size * 8) {
      interval = (int)e->periodic_size * 8;
      urb->interval = interval;
    }
    if (interval < 1) interval = 1;
    // Converts microframes to frames: 8 gives 1, while 1 gives 0, the value that stands for every
    // microframe in qh_schedule and qh_link_periodic.
    ps->period = (u16)(interval >> 3);
    // At high speed bInterval is an exponent: 4 gives 1 << 3, or 8 microframes, and 8 or more
    // gives the full window of 64. The booking period then drops to the URB's interval if that is
    // shorter.
    unsigned bw = binterval > 7 ? 64 : 1u << (binterval - 1);
    if (bw > 64) bw = 64;
    if (bw > (unsigned)interval) bw = (unsigned)interval;
    ps->bw_uperiod = (u8)bw;
    ps->bw_period = (u8)(bw >> 3);
  } else {
    unsigned think = udev->tt ? udev->tt->think_time : 0;
    // A split transaction has two high-speed halves. For IN the data comes back in the
    // complete-split, so that half carries the cost and the start-split is booked at 1 us; for OUT
    // it is the other way round.
    if (is_in) {
      ps->c_usecs = (u8)(usecs + 1);
      ps->usecs = 1;
    } else {
      ps->usecs = (u8)(usecs + 1);
      ps->c_usecs = 1;
    }
    // Time on the full- or low-speed bus behind the hub, with the hub's think time added. A
    // non-zero value is also how tt_account recognises an endpoint that uses a translator.
    ps->tt_usecs = (u16)ns_to_us((long)think + usb_calc_bus_time(udev->speed, is_in, 0, (int)maxp));
    int interval = urb->interval;
    if (interval > (int)e->periodic_size) {
      interval = (int)e->periodic_size;
      urb->interval = interval;
    }
    if (interval < 1) interval = 1;
    ps->period = (u16)interval;
    // At these speeds bInterval counts frames and need not be a power of two, so it is rounded
    // down to one: 6 gives 4, and 10 is first capped at 8. With an interval of 4 the booking is 4
    // frames, or 32 microframes.
    unsigned cap = binterval < 8 ? binterval : 8, pow2 = 1;
    while (pow2 * 2 <= cap) pow2 *= 2;
    unsigned bw = (unsigned)interval < pow2 ? (unsigned)interval : pow2;
    ps->bw_period = (u8)bw;
    ps->bw_uperiod = (u8)(bw * 8);
  }
}

// Reserves (sign 1) or releases (sign -1) a queue head's or stream's bandwidth in the translator.
static void tt_account(struct ehci_hcd *e, struct ehci_per_sched *ps, int sign) {
  // High-speed endpoints have no translator time and stop here.
  if (!ps->tt_usecs) return;
  struct ehci_tt *tt = ehci_find_tt(e, ps->udev);
  if (IS_ERR_OR_NULL(tt)) return;
  // Being on ps_list does two things: ehci_compute_tt_budget counts the endpoint, and ehci_drop_tt
  // keeps the record.
  if (sign > 0)
    list_add_tail(&ps->ps_list, &tt->ps_list);
  else
    list_del_init(&ps->ps_list);
  if (!ps->bw_period) return;
  // Period 4 with phase 1 changes frames 1 and 5. A release walks the same frames with the sign
  // turned, so phase and period must not change between the two calls.
  for (unsigned i = ps->bw_phase; i < BANDWIDTH_FRAMES; i += ps->bw_period)
    tt->bandwidth[i] = (u16)(tt->bandwidth[i] + sign * (int)ps->tt_usecs);
}

static void reserve_release_intr_bandwidth(struct ehci_hcd *e, struct ehci_qh *qh, int sign) {
  struct ehci_per_sched *ps = &qh->ps;
  // Without a phase nothing was reserved, so a release at this point must not subtract anything.
  if (ps->phase == NO_FRAME || !ps->bw_uperiod) return;
  int usecs = sign * (int)ps->usecs, c_usecs = sign * (int)ps->c_usecs;
  for (unsigned i = ps->bw_phase * 8u + ps->phase_uf; i < BANDWIDTH_SIZE; i += ps->bw_uperiod)
    e->bandwidth[i] = (u8)(e->bandwidth[i] + usecs);
  // Complete-splits sit in bits 8 to 15 of cs_mask and start at least two microframes after the
  // start-split, hence j from 2. A start in microframe 1 gives mask 0x3802 and charges c_usecs in
  // 3, 4 and 5.
  if (ps->c_usecs) {
    for (unsigned i = ps->bw_phase * 8u; i < BANDWIDTH_SIZE; i += ps->bw_uperiod)
      for (unsigned j = 2; j < 8; j++)
        if (ps->cs_mask & (1u << (8 + j))) e->bandwidth[i + j] = (u8)(e->bandwidth[i + j] + c_usecs);
  }
  tt_account(e, ps, sign);
}

// Gives up the slot itself, which unlinking alone does not do. The phase is cleared after the
// release because the release reads it; a second call then finds NO_FRAME and changes nothing.
void ehci_release_intr_bandwidth(struct ehci_hcd *e, struct ehci_qh *qh) {
  reserve_release_intr_bandwidth(e, qh, -1);
  qh->ps.phase = NO_FRAME;
}

// Whether a queue head fits at (frame, microframe); the split-completion mask it would get.
static bool check_intr_schedule(struct ehci_hcd *e, unsigned frame, unsigned uframe, struct ehci_qh *qh, u32 *c_maskp,
                                const struct ehci_tt *tt) {
  struct ehci_per_sched *ps = &qh->ps;
  if (ps->c_usecs && uframe >= 6) return false;  // a split needs room for its complete-splits
  if (!ehci_check_uframe(e, frame, uframe, ps->bw_uperiod, ps->usecs)) return false;
  if (!ps->c_usecs) {
    *c_maskp = 0;
    return true;
  }
  // Also refuses a split endpoint for which no translator was found, since the check returns false
  // for a null tt.
  if (!ehci_tt_available(e, ps, tt, frame, uframe)) return false;
  u32 mask = 0;
  // Up to three complete-splits, from two microframes after the start: a start in 1 gives 3, 4 and
  // 5, and a start in 5 leaves only 7. Each of them must have room for c_usecs.
  for (unsigned i = uframe + 2; i < 8 && i <= uframe + 4; i++) {
    if (!ehci_check_uframe(e, frame, i, ps->bw_uperiod, ps->c_usecs)) return false;
    mask |= 1u << i;
  }
  *c_maskp = mask;
  return true;
}

// Finds and reserves a slot but does not link the queue head; qh_link_periodic does that. A
// failure leaves the phase at NO_FRAME, so a later submission can try again.
static int qh_schedule(struct ehci_hcd *e, struct ehci_qh *qh) {
  struct ehci_qh_hw *hw = qh->hw;
  struct ehci_per_sched *ps = &qh->ps;
  hw->hw_next = LIST_END;
  if (ps->phase != NO_FRAME) return 0;  // its old slot is still reserved

  struct ehci_tt *tt = ehci_find_tt(e, ps->udev);
  if (IS_ERR(tt)) return (int)PTR_ERR(tt);
  // e->tt_budget is one table shared by all translators, so it is refilled before each search.
  ehci_compute_tt_budget(e->tt_budget, tt);

  int status = -ENOSPC;
  unsigned uframe = 0, frame = 0;
  u32 c_mask = 0;
  if (ps->bw_period) {
    // Tries each frame of the booking period once. random_frame keeps advancing from call to call,
    // which spreads endpoints over the frames instead of piling them on the first. On success the
    // loop condition ends the search with frame and uframe kept.
    for (unsigned i = ps->bw_period; i > 0 && status; i--) {
      frame = ++e->random_frame & (ps->bw_period - 1u);
      for (uframe = 0; uframe < 8; uframe++) {
        if (check_intr_schedule(e, frame, uframe, qh, &c_mask, tt)) {
          status = 0;
          break;
        }
      }
    }
  } else {
    // Polled in every microframe: a period of 1 makes the check from 0 cover all 64 entries.
    if (check_intr_schedule(e, 0, 0, qh, &c_mask, tt)) status = 0;
  }
  if (status) return status;

  // The same random_frame gives the phase, so its low bits are the frame just checked. With 45, a
  // booking period of 8 and a period of 32, frame 5 was checked, the phase is 13 and bw_phase is 5
  // again.
  ps->phase = (u16)(ps->period ? (e->random_frame & (ps->period - 1u)) : 0);
  ps->bw_phase = (u8)(ps->bw_period ? (ps->phase & (ps->bw_period - 1u)) : 0);
  ps->phase_uf = (u8)uframe;
  // Low byte: start microframe; high byte: complete-splits. A period of 0 gets a start bit in all
  // eight microframes.
  ps->cs_mask = (u16)(ps->period ? ((1u << uframe) | (c_mask << 8)) : 0xff);
  hw->hw_info2 = (hw->hw_info2 & ~0xffffu) | ps->cs_mask;
  // Has to follow the assignments above, since it reads the phase, the microframe and the mask to
  // know what to book.
  reserve_release_intr_bandwidth(e, qh, 1);
  return 0;
}

// ---- the periodic enable handshake --------------------------------------------------------------------

void ehci_poll_pss(struct ehci_hcd *e) {
  // Brings the controller's periodic enable bit into line with periodic_count, and changes it only
  // after the previous change has taken effect or the polling has run out.
  if (e->rh_state != EHCI_RH_RUNNING) return;
  u32 want = e->command & CMD_PSE;
  u32 actual = ehci_op_read(e, USBSTS) & STS_PSS;
  // The enable bit is bit 4 of the command register and its status is bit 14, so a shift by 10
  // makes them comparable. While they differ, the timer polls again twice, and the third look goes
  // on regardless.
  if ((want << 10) != actual) {
    if (e->PSS_poll_count++ < 2) {
      ehci_enable_event(e, EHCI_HRTIMER_POLL_PSS, true);
      return;
    }
  }
  e->PSS_poll_count = 0;
  if (want == 0) {
    if (e->periodic_count > 0) {
      e->command |= CMD_PSE;
      ehci_op_write(e, USBCMD, e->command);
    }
  } else if (e->periodic_count == 0) {
    // Turning off is delayed by a timer, so a schedule that fills again soon does not make the bit
    // toggle.
    ehci_enable_event(e, EHCI_HRTIMER_DISABLE_PERIODIC, true);
  }
}

// Event 9: the schedule stayed empty, so the controller stops reading it.
void ehci_disable_periodic(struct ehci_hcd *e) {
  // The count is tested again because something may have been linked while the timer ran.
  if (e->periodic_count == 0) {
    e->command &= ~CMD_PSE;
    ehci_op_write(e, USBCMD, e->command);
  }
}

static void enable_periodic(struct ehci_hcd *e) {
  // periodic_count has one entry for each linked interrupt queue head and for each scheduled
  // isochronous URB; only the step from 0 to 1 touches the controller.
  if (e->periodic_count++) return;
  // Drops a pending switch-off that was armed while the schedule was empty.
  e->enabled_hrtimer_events &= ~(1u << EHCI_HRTIMER_DISABLE_PERIODIC);
  ehci_poll_pss(e);
  ehci_arm_io_watchdog(e);
}

static void disable_periodic(struct ehci_hcd *e) {
  if (--e->periodic_count) return;
  ehci_poll_pss(e);
}

// ---- linking and unlinking interrupt queue heads -----------------------------------------------------

static void qh_link_periodic(struct ehci_hcd *e, struct ehci_qh *qh) {
  // A period of 0 means every microframe, so the queue head goes into every frame; its mask then
  // selects the microframes.
  unsigned period = qh->ps.period ? qh->ps.period : 1;
  for (unsigned i = qh->ps.phase; i < e->periodic_size; i += period) {
    union ehci_shadow *prev = &e->pshadow[i];
    u32 *hw_p = &e->periodic[i];
    union ehci_shadow here = *prev;
    // The frame's isochronous descriptors come first.
    while (here.ptr) {
      u32 type = Q_NEXT_TYPE(*hw_p);
      if (type == Q_TYPE_QH) break;
      prev = periodic_next_shadow(&here, type);
      hw_p = shadow_next_periodic(&here, type);
      here = *prev;
    }
    // Longer periods first, so shorter ones are shared tails of many frames.
    while (here.ptr && qh != here.qh) {
      // Equal periods do not stop the walk, so a new queue head goes behind those with the same
      // period.
      if (qh->ps.period > here.qh->ps.period) break;
      prev = &here.qh->qh_next_periodic;
      hw_p = &here.qh->hw->hw_next;
      here = *prev;
    }
    // Frames share their tails, so an earlier pass may already have put this queue head into the
    // chain. It is found there and must not be linked a second time, which would tie the chain
    // into a loop.
    if (qh != here.qh) {
      qh->qh_next_periodic = here;
      qh->hw->hw_next = *hw_p;
      // The queue head's own next link must be in memory before the frame's link exposes it to the
      // controller.
      hw_wmb();
      prev->qh = qh;
      *hw_p = qh->qh_dma | Q_TYPE_QH;
    }
  }
  qh->qh_state = QH_STATE_LINKED;
  qh->xacterrs = 0;
  qh->unlink_reason = 0;
  // Booked as average microseconds per frame: 30 us every 8 frames count as 3, and an endpoint
  // polled in each microframe counts eight times. qh_unlink_periodic subtracts the same
  // expression, so the total comes back to where it was.
  to_hcd(e)->self.bandwidth_allocated +=
      qh->ps.bw_period ? (qh->ps.usecs + qh->ps.c_usecs) / qh->ps.bw_period : qh->ps.usecs * 8;
  list_add(&qh->intr_node, &e->intr_qh_list);
  ++e->intr_count;
  enable_periodic(e);
}

// Takes the queue head out of the frames it was linked in but keeps its bandwidth reserved.
// intr_count and periodic_count stay raised until end_unlink_intr_qh, because the controller may
// still be reading it.
static void qh_unlink_periodic(struct ehci_hcd *e, struct ehci_qh *qh) {
  unsigned period = qh->ps.period ? qh->ps.period : 1;
  for (unsigned i = qh->ps.phase; i < e->periodic_size; i += period) periodic_unlink(e, i, qh);
  to_hcd(e)->self.bandwidth_allocated -=
      qh->ps.bw_period ? (qh->ps.usecs + qh->ps.c_usecs) / qh->ps.bw_period : qh->ps.usecs * 8;
  qh->qh_state = QH_STATE_UNLINK;
  qh->qh_next_periodic.ptr = nullptr;
  // ehci_scan_intr may be in the middle of the list with its cursor on this very entry; moving the
  // cursor on keeps the scan from following a removed node.
  if (e->intr_scan_next == &qh->intr_node) e->intr_scan_next = qh->intr_node.next;
  list_del_init(&qh->intr_node);
}

// unlink_node serves both the waiting list and the list of queue heads being unlinked. The state
// check matters: only a linked queue head is merely waiting and can be taken back.
static void cancel_unlink_wait_intr(struct ehci_qh *qh) {
  if (qh->qh_state != QH_STATE_LINKED || list_empty(&qh->unlink_node)) return;
  list_del_init(&qh->unlink_node);
}

void ehci_start_unlink_intr(struct ehci_hcd *e, struct ehci_qh *qh) {
  // A queue head that is idle or already being unlinked is left alone, so repeated calls do no
  // harm.
  if (qh->qh_state != QH_STATE_LINKED) return;
  cancel_unlink_wait_intr(qh);
  qh_unlink_periodic(e, qh);
  hw_wmb();
  // The controller may still hold it for about nine microframes.
  qh->unlink_cycle = e->intr_unlink_cycle;
  list_add_tail(&qh->unlink_node, &e->intr_unlink);
  if (e->intr_unlinking) {
    // the running pass takes it
  } else if (e->rh_state < EHCI_RH_RUNNING) {
    // A controller that is not running reads nothing, so there is no need to wait for the timer.
    ehci_end_unlink_intr(e);
  } else if (e->intr_unlink.next == &qh->unlink_node) {
    // Only the first entry arms the timer and advances the cycle. With cycle 5 it is stamped 5 and
    // the counter becomes 6; one added later is stamped 6. When the event fires, the first is
    // finished and the second, whose stamp equals the counter, waits a further round.
    ehci_enable_event(e, EHCI_HRTIMER_UNLINK_INTR, true);
    ++e->intr_unlink_cycle;
  }
}

// An empty queue head waits a while before it leaves the schedule.
static void start_unlink_intr_wait(struct ehci_hcd *e, struct ehci_qh *qh) {
  // Uses the same cycle stamps as ehci_start_unlink_intr, with a counter and a timer of its own. A
  // URB submitted in the meantime takes the queue head off this list through
  // cancel_unlink_wait_intr.
  qh->unlink_cycle = e->intr_unlink_wait_cycle;
  list_add_tail(&qh->unlink_node, &e->intr_unlink_wait);
  if (e->rh_state < EHCI_RH_RUNNING) {
    ehci_start_unlink_intrs(e);
  } else if (e->intr_unlink_wait.next == &qh->unlink_node) {
    ehci_enable_event(e, EHCI_HRTIMER_START_UNLINK_INTR, true);
    ++e->intr_unlink_wait_cycle;
  }
}

static void end_unlink_intr_qh(struct ehci_hcd *e, struct ehci_qh *qh) {
  qh->qh_state = QH_STATE_IDLE;
  qh->hw->hw_next = LIST_END;
  if (!list_empty(&qh->qtd_list)) ehci_qh_completions(e, qh);
  // URBs queued meanwhile put it back.
  if (!list_empty(&qh->qtd_list) && e->rh_state == EHCI_RH_RUNNING) {
    // The slot was kept during the unlink, so this normally returns 0 at once without a new
    // search.
    int rc = qh_schedule(e, qh);
    if (rc == 0) {
      ehci_qh_refresh(e, qh);
      qh_link_periodic(e, qh);
    } else {
      dev_err(to_hcd(e)->self.controller, "can't reschedule qh %p, err %d\n", qh, rc);
    }
  }
  // Counted down last. If the queue head was linked again, the counts have already gone up, so
  // they do not pass through zero and the schedule is not switched off in between.
  --e->intr_count;
  disable_periodic(e);
}

// Event 3: the controller has forgotten the queue heads unlinked a cycle ago.
void ehci_end_unlink_intr(struct ehci_hcd *e) {
  bool stopped = e->rh_state < EHCI_RH_RUNNING;
  // While this is set, ehci_start_unlink_intr only appends to the list, and the loop below or the
  // timer armed after it picks the entry up. It keeps that function from calling back into this
  // one.
  e->intr_unlinking = true;
  while (!list_empty(&e->intr_unlink)) {
    struct ehci_qh *qh = list_first_entry(&e->intr_unlink, struct ehci_qh, unlink_node);
    // Entries are in stamping order, so the first one with the current cycle ends the pass; those
    // behind it are no older.
    if (!stopped && qh->unlink_cycle == e->intr_unlink_cycle) break;
    list_del_init(&qh->unlink_node);
    end_unlink_intr_qh(e, qh);
  }
  if (!list_empty(&e->intr_unlink)) {
    ehci_enable_event(e, EHCI_HRTIMER_UNLINK_INTR, true);
    ++e->intr_unlink_cycle;
  }
  e->intr_unlinking = false;
}

// Event 6: empty queue heads that stayed empty leave the schedule.
void ehci_start_unlink_intrs(struct ehci_hcd *e) {
  bool stopped = e->rh_state < EHCI_RH_RUNNING;
  while (!list_empty(&e->intr_unlink_wait)) {
    struct ehci_qh *qh = list_first_entry(&e->intr_unlink_wait, struct ehci_qh, unlink_node);
    if (!stopped && qh->unlink_cycle == e->intr_unlink_wait_cycle) break;
    // Has to leave the waiting list first, because ehci_start_unlink_intr puts the same node on
    // the list of those being unlinked.
    list_del_init(&qh->unlink_node);
    qh->unlink_reason |= QH_UNLINK_QUEUE_EMPTY;
    ehci_start_unlink_intr(e, qh);
  }
  if (!list_empty(&e->intr_unlink_wait)) {
    ehci_enable_event(e, EHCI_HRTIMER_START_UNLINK_INTR, true);
    ++e->intr_unlink_wait_cycle;
  }
}

void ehci_scan_intr(struct ehci_hcd *e) {
  struct list_head *pos = e->intr_qh_list.next;
  while (pos != &e->intr_qh_list) {
    struct ehci_qh *qh = list_entry(pos, struct ehci_qh, intr_node);
    // The cursor lives in e rather than on the stack because completions can unlink other queue
    // heads; qh_unlink_periodic then moves it on.
    e->intr_scan_next = pos->next;
    // A queue head that was already empty is passed over: it may be on the waiting list, and
    // adding its node a second time would corrupt that list.
    if (!list_empty(&qh->qtd_list)) {
      int temp = ehci_qh_completions(e, qh);
      if (temp)
        ehci_start_unlink_intr(e, qh);
      else if (list_empty(&qh->qtd_list) && qh->qh_state == QH_STATE_LINKED)
        start_unlink_intr_wait(e, qh);
    }
    pos = e->intr_scan_next;
  }
  e->intr_scan_next = nullptr;
}

int ehci_intr_submit(struct ehci_hcd *e, struct urb *urb, struct list_head *qtd_list, gfp_t flags) {
  struct usb_hcd *hcd = to_hcd(e);
  struct list_head empty;
  INIT_LIST_HEAD(&empty);
  unsigned long irqflags;
  spin_lock_irqsave(&e->lock, irqflags);
  int status;
  struct ehci_qh *qh;
  if (!hcd_flag(hcd, HCD_FLAG_HW_ACCESSIBLE)) {
    status = -ESHUTDOWN;
    goto done;
  }
  status = usb_hcd_link_urb_to_ep(hcd, urb);
  if (status) goto done;
  // Called with an empty list first, just to obtain the queue head. The transfers are handed over
  // only after a slot is found, so on failure qtd_list still holds them for the release at the
  // end.
  qh = ehci_qh_append_tds(e, urb, &empty, GFP_ATOMIC);  // under the lock: no sleeping allocation
  if (!qh) {
    usb_hcd_unlink_urb_from_ep(hcd, urb);
    status = -ENOMEM;
    goto done;
  }
  if (qh->qh_state == QH_STATE_IDLE) {
    status = qh_schedule(e, qh);
    if (status) {
      usb_hcd_unlink_urb_from_ep(hcd, urb);
      goto done;
    }
  }
  qh = ehci_qh_append_tds(e, urb, qtd_list, GFP_ATOMIC);
  // An idle queue head is linked now. A linked one only has its pending unlink called off, and one
  // being unlinked is put back by end_unlink_intr_qh, which finds the new transfers.
  if (qh->qh_state == QH_STATE_IDLE) {
    ehci_qh_refresh(e, qh);
    qh_link_periodic(e, qh);
  } else {
    cancel_unlink_wait_intr(qh);
  }
  hcd->self.bandwidth_int_reqs++;
done:
  spin_unlock_irqrestore(&e->lock, irqflags);
  if (status) ehci_qtd_list_free(e, qtd_list);
  return status;
}

// ---- isochronous streams ------------------------------------------------------------------------------

static void iso_stream_init(struct ehci_hcd *e, struct ehci_iso_stream *stream, struct urb *urb) {
  // Start-split masks for OUT, with as many consecutive microframes as there are splits, counted
  // from 0: three splits use 0x07. iso_stream_schedule shifts the mask to the microframe it finds.
  static const u8 smask_out[] = {0x01, 0x03, 0x07, 0x0f, 0x1f, 0x3f};
  struct usb_device *dev = urb->dev;
  unsigned pipe = urb->pipe;
  unsigned epnum = usb_pipeendpoint(pipe);
  bool is_in = usb_pipein(pipe);
  unsigned maxp = (unsigned)usb_endpoint_maxp(&urb->ep->desc) & 0x7ff;
  unsigned binterval = urb->ep->desc.bInterval ? urb->ep->desc.bInterval : 1;
  unsigned interval = urb->interval > 0 ? (unsigned)urb->interval : 1;
  unsigned pow2 = binterval > 7 ? 128 : 1u << (binterval - 1);
  if (dev->speed == USB_SPEED_HIGH) {
    unsigned mult = (unsigned)usb_endpoint_maxp_mult(&urb->ep->desc);
    stream->highspeed = 1;
    // The three words hold the fixed low bits of the iTD's first buffer pointers; itd_link_urb ORs
    // the page addresses in above them.
    stream->buf0 = epnum << 8 | (unsigned)usb_pipedevice(pipe);
    stream->buf1 = (is_in ? 1u << 11 : 0) | maxp;
    stream->buf2 = mult;
    // From here on maxp is the payload of a whole microframe: 1024 bytes three times give 3072.
    maxp *= mult;
    stream->ps.usecs = (u8)hs_usecs_iso(maxp);
    unsigned bw = pow2 < 64 ? pow2 : 64;
    if (bw > interval) bw = interval;
    stream->ps.bw_uperiod = (u8)bw;
    stream->ps.bw_period = (u8)(bw >> 3);
    stream->uperiod = (u16)interval;
    stream->ps.period = (u16)(interval >> 3);
    stream->bandwidth = stream->ps.usecs * 8u / bw;
  } else {
    u32 addr = (u32)dev->ttport << 24;
    struct usb_tt *utt = dev->tt;
    // The hub's address, unless the root hub holds the translator.
    if (utt && utt->hub && utt->hub != to_hcd(e)->self.root_hub) addr |= (u32)utt->hub->devnum << 16;
    addr |= epnum << 8 | (unsigned)usb_pipedevice(pipe);
    stream->ps.usecs = (u8)hs_usecs_iso(maxp);
    unsigned think = utt ? utt->think_time : 0;
    stream->ps.tt_usecs = (u16)ns_to_us((long)think + usb_calc_bus_time(USB_SPEED_FULL, is_in, 1, (int)maxp));
    // A full-speed bus moves about 188 bytes in a microframe, so 400 bytes need (400 + 187) / 188
    // = 3 splits.
    unsigned hs_transfers = (maxp + 187) / 188;
    if (hs_transfers < 1) hs_transfers = 1;
    if (hs_transfers > 6) hs_transfers = 6;
    if (is_in) {
      addr |= 1u << 31;
      stream->ps.c_usecs = stream->ps.usecs;
      stream->ps.usecs = 1;
      // One start-split in microframe 0 and hs_transfers + 2 complete-splits from microframe 2.
      // One transfer gives 0x1c01, which is complete-splits in 2, 3 and 4.
      stream->ps.cs_mask = (u16)((1u | (((1u << (hs_transfers + 2)) - 1) << 10)) & 0xffff);
    } else {
      stream->ps.cs_mask = smask_out[hs_transfers - 1];
    }
    unsigned bw = pow2 < 8 ? pow2 : 8;
    if (bw > interval) bw = interval;
    stream->ps.bw_period = (u8)bw;
    stream->ps.bw_uperiod = (u8)(bw * 8);
    stream->ps.period = (u16)interval;
    // Full-speed intervals count frames, while the placement code works in microframes, so both
    // forms are kept.
    stream->uperiod = (u16)(interval * 8);
    stream->bandwidth = (stream->ps.usecs + stream->ps.c_usecs) / bw;
    stream->address = addr;
  }
  stream->ps.udev = dev;
  stream->bEndpointAddress = (u8)((is_in ? USB_DIR_IN : 0) | epnum);
  stream->maxp = (u16)maxp;
}

static struct ehci_iso_stream *iso_stream_find(struct ehci_hcd *e, struct urb *urb) {
  struct usb_endpoint_entry *ep = urb->ep;
  unsigned long flags;
  spin_lock_irqsave(&e->lock, flags);
  // hcpriv may belong to a queue head instead. The hw field tells them apart: it is null in a
  // zeroed stream, and the test needs the field at the same offset in both types.
  auto *stream = (struct ehci_iso_stream *)ep->hcpriv;
  if (!stream) {
    stream = (struct ehci_iso_stream *)kzalloc(sizeof(*stream), GFP_ATOMIC);
    if (stream) {
      INIT_LIST_HEAD(&stream->td_list);
      INIT_LIST_HEAD(&stream->free_list);
      INIT_LIST_HEAD(&stream->ps.ps_list);
      stream->next_uframe = NO_FRAME;
      stream->ps.phase = NO_FRAME;
      iso_stream_init(e, stream, urb);
      ep->hcpriv = stream;
    }
  } else if (stream->hw) {
    stream = nullptr;  // not an isochronous endpoint's
  }
  spin_unlock_irqrestore(&e->lock, flags);
  return stream;
}

static void reserve_release_iso_bandwidth(struct ehci_hcd *e, struct ehci_iso_stream *stream, int sign) {
  struct ehci_per_sched *ps = &stream->ps;
  if (ps->phase == NO_FRAME || !ps->bw_uperiod) return;
  int usecs = sign * (int)ps->usecs;
  if (stream->highspeed) {
    for (unsigned i = ps->bw_phase * 8u + ps->phase_uf; i < BANDWIDTH_SIZE; i += ps->bw_uperiod)
      e->bandwidth[i] = (u8)(e->bandwidth[i] + usecs);
  } else {
    int c_usecs = sign * (int)ps->c_usecs;
    // The mask must already be shifted to its real start microframe, so the reservation comes
    // after that step in iso_stream_schedule. 0x3802 charges usecs in microframe 1 and c_usecs in
    // 3, 4 and 5.
    unsigned s_mask = ps->cs_mask & 0xff, c_mask = ps->cs_mask >> 8;
    for (unsigned i = ps->bw_phase * 8u; i < BANDWIDTH_SIZE; i += ps->bw_uperiod) {
      for (unsigned j = 0; j < 8; j++) {
        if (s_mask & (1u << j)) e->bandwidth[i + j] = (u8)(e->bandwidth[i + j] + usecs);
        if (c_mask & (1u << j)) e->bandwidth[i + j] = (u8)(e->bandwidth[i + j] + c_usecs);
      }
    }
    tt_account(e, ps, sign);
  }
}

static void start_free_itds(struct ehci_hcd *e) {
  // One round at a time. The last entries present now are remembered, and ehci_free_cached_lists
  // stops at them, so a descriptor cached later gets a full delay of its own.
  if (e->enabled_hrtimer_events & (1u << EHCI_HRTIMER_FREE_ITDS)) return;
  e->last_itd_to_free =
      list_empty(&e->cached_itd_list) ? nullptr : list_last_entry(&e->cached_itd_list, struct ehci_itd, itd_list);
  e->last_sitd_to_free = list_empty(&e->cached_sitd_list)
                             ? nullptr
                             : list_last_entry(&e->cached_sitd_list, struct ehci_sitd, sitd_list);
  ehci_enable_event(e, EHCI_HRTIMER_FREE_ITDS, true);
}

// Frees a stream whose descriptors have all left the schedule; false while some remain.
bool ehci_iso_stream_release(struct ehci_hcd *e, struct ehci_iso_stream *stream) {
  if (!list_empty(&stream->td_list)) return false;
  reserve_release_iso_bandwidth(e, stream, -1);
  if (!list_empty(&stream->free_list)) {
    // The controller may have read these descriptors a moment ago, so they go through the delayed
    // list instead of straight back to the pool.
    list_splice_tail_init(&stream->free_list, stream->highspeed ? &e->cached_itd_list : &e->cached_sitd_list);
    start_free_itds(e);
  }
  kfree(stream);
  return true;
}

// Returns descriptors that were reserved but not linked to the stream's free list. That list is
// shared, so callers hold e->lock; a null sched is accepted.
static void iso_sched_free(struct ehci_iso_stream *stream, struct ehci_iso_sched *sched) {
  if (!sched) return;
  list_splice(&sched->td_list, &stream->free_list);
  kfree(sched);
}

static struct ehci_iso_sched *iso_sched_alloc(unsigned packets, gfp_t flags) {
  auto *sched = (struct ehci_iso_sched *)kzalloc(sizeof(struct ehci_iso_sched) + packets * sizeof(struct ehci_iso_packet), flags);
  if (sched) INIT_LIST_HEAD(&sched->td_list);
  return sched;
}

static void itd_sched_init(struct ehci_iso_sched *sched, struct urb *urb) {
  dma_address dma = urb->transfer_dma;
  // In microframes, as high-speed intervals are; sitd_sched_init counts frames, and
  // iso_stream_schedule converts those.
  sched->span = (unsigned)urb->number_of_packets * (unsigned)urb->interval;
  for (int i = 0; i < urb->number_of_packets; i++) {
    struct ehci_iso_packet *uf = &sched->packet[i];
    unsigned length = urb->iso_frame_desc[i].length & 0xfff;
    u64 buf = dma + urb->iso_frame_desc[i].offset;
    u32 trans = ITD_ACTIVE | (u32)(buf & 0x0fff) | (u32)length << 16;
    if (i + 1 == urb->number_of_packets && !(urb->transfer_flags & URB_NO_INTERRUPT)) trans |= ITD_IOC;
    uf->transaction = trans;
    uf->bufp = buf & ~(u64)0x0fff;
    // True if the end lies in another page than the start: 0x200 bytes at 0x1f00 end at 0x2100 and
    // cross. Ending exactly on the boundary counts as crossing too.
    uf->cross = ((buf + length) & ~(u64)0x0fff) != uf->bufp;
  }
}

static void sitd_sched_init(struct ehci_iso_sched *sched, struct ehci_iso_stream *stream, struct urb *urb) {
  dma_address dma = urb->transfer_dma;
  sched->span = (unsigned)urb->number_of_packets * stream->ps.period;
  for (int i = 0; i < urb->number_of_packets; i++) {
    struct ehci_iso_packet *pkt = &sched->packet[i];
    unsigned length = urb->iso_frame_desc[i].length & 0x3ff;
    u64 buf = dma + urb->iso_frame_desc[i].offset;
    u32 trans = SITD_ACTIVE | (u32)length << 16;
    if (i + 1 == urb->number_of_packets && !(urb->transfer_flags & URB_NO_INTERRUPT)) trans |= SITD_IOC;
    pkt->transaction = trans;
    pkt->bufp = buf;
    pkt->buf1 = (u32)((buf + length) & ~(u64)0x0fff);
    if (pkt->buf1 != (u32)(buf & ~(u64)0x0fff)) pkt->cross = 1;
    // OUT: the number of 188-byte start-splits, and "begin" when there are several.
    if (stream->bEndpointAddress & USB_DIR_IN) continue;
    // For 400 bytes this is 3, and with the "begin" bit 11; 100 bytes give a plain 1.
    unsigned splits = (length + 187) / 188;
    if (splits > 1) splits |= 1u << 3;
    pkt->buf1 |= splits;
  }
}

// Reserves the descriptors a URB needs: the stream's free ones not in use this frame, else new ones.
static int iso_reserve(struct ehci_hcd *e, struct ehci_iso_stream *stream, struct ehci_iso_sched *sched,
                       unsigned count, gfp_t flags) {
  for (unsigned i = 0; i < count; i++) {
    unsigned long irqflags;
    spin_lock_irqsave(&e->lock, irqflags);
    struct list_head *node = nullptr;
    if (!list_empty(&stream->free_list)) {
      if (stream->highspeed) {
        struct ehci_itd *itd = list_first_entry(&stream->free_list, struct ehci_itd, itd_list);
        // A descriptor last used in the frame being scanned may still be in the controller's
        // hands, so a new one is allocated rather than overwriting it.
        if (itd->frame != e->now_frame) node = &itd->itd_list;
      } else {
        struct ehci_sitd *sitd = list_first_entry(&stream->free_list, struct ehci_sitd, sitd_list);
        if (sitd->frame != e->now_frame) node = &sitd->sitd_list;
      }
      if (node) list_del(node);
    }
    // The lock is dropped before the pool allocation, since the caller's flags may allow it to
    // sleep.
    spin_unlock_irqrestore(&e->lock, irqflags);
    dma_address dma;
    if (stream->highspeed) {
      struct ehci_itd *itd;
      if (node) {
        itd = list_entry(node, struct ehci_itd, itd_list);
        // Saved before the memset below wipes it; the bus address cannot be found again from the
        // pointer.
        dma = itd->itd_dma;
      } else {
        itd = (struct ehci_itd *)dma_pool_alloc(e->itd_pool, flags, &dma);
        // What was reserved so far stays on sched->td_list, and iso_submit hands it back through
        // iso_sched_free.
        if (!itd) return -ENOMEM;
      }
      memset(itd, 0, sizeof(*itd));
      itd->itd_dma = dma;
      itd->frame = NO_FRAME;
      list_add(&itd->itd_list, &sched->td_list);
    } else {
      struct ehci_sitd *sitd;
      if (node) {
        sitd = list_entry(node, struct ehci_sitd, sitd_list);
        dma = sitd->sitd_dma;
      } else {
        sitd = (struct ehci_sitd *)dma_pool_alloc(e->sitd_pool, flags, &dma);
        if (!sitd) return -ENOMEM;
      }
      memset(sitd, 0, sizeof(*sitd));
      sitd->sitd_dma = dma;
      sitd->frame = NO_FRAME;
      list_add(&sitd->sitd_list, &sched->td_list);
    }
  }
  return 0;
}

// Whether a high-speed stream fits at microframe `uframe` of the pattern.
static bool itd_slot_ok(struct ehci_hcd *e, struct ehci_iso_stream *stream, unsigned uframe) {
  unsigned usecs = stream->ps.usecs;
  if (usecs > e->uframe_periodic_max) return false;
  unsigned limit = e->uframe_periodic_max - usecs;
  // Reduced to the first repetition in the window, so that the microframes before the candidate
  // are checked as well.
  for (uframe %= stream->ps.bw_uperiod; uframe < BANDWIDTH_SIZE; uframe += stream->ps.bw_uperiod)
    if (e->bandwidth[uframe] > limit) return false;
  return true;
}

// Whether a full-speed stream fits with its start-split in `uframe`.
static bool sitd_slot_ok(struct ehci_hcd *e, struct ehci_iso_stream *stream, unsigned uframe,
                         const struct ehci_tt *tt) {
  u32 mask = (u32)stream->ps.cs_mask << (uframe & 7);
  // With three OUT splits, 0x07 << 5 is 0xe0 and is refused, while 0x07 << 4 is 0x70 and passes.
  if (((stream->ps.cs_mask & 0xffu) << (uframe & 7)) >= (1u << 7)) return false;  // a start-split in microframe 7
  // Refuses complete-splits that would run past the end of the frame: 0x1c01 << 4 needs a 17th
  // bit, while a shift by 3 gives 0xe008 and still fits.
  if (mask & ~0xffffu) return false;
  if (!ehci_tt_available(e, &stream->ps, tt, (uframe >> 3) % BANDWIDTH_FRAMES, uframe & 7)) return false;
  unsigned max = e->uframe_periodic_max;
  if (stream->ps.usecs > max || stream->ps.c_usecs > max) return false;
  unsigned s_limit = max - stream->ps.usecs, c_limit = max - stream->ps.c_usecs;
  for (unsigned f = (uframe % stream->ps.bw_uperiod) & ~7u; f < BANDWIDTH_SIZE; f += stream->ps.bw_uperiod) {
    for (unsigned j = 0; j < 8; j++) {
      if ((mask & (1u << j)) && e->bandwidth[f + j] > s_limit) return false;
      if ((mask & (1u << (8 + j))) && e->bandwidth[f + j] > c_limit) return false;
    }
  }
  return true;
}

// True while a completion handler of this endpoint runs. A URB submitted from there continues the
// stream even though its descriptor list has just become empty.
static bool completion_in_progress(struct usb_hcd *hcd, struct usb_endpoint_entry *ep) {
  return hcd->high_prio_bh.completing_ep == ep;
}

// Places a URB in the schedule: 0 placed, 1 wholly in the past, or an error.
static int iso_stream_schedule(struct ehci_hcd *e, struct urb *urb, struct ehci_iso_stream *stream) {
  auto *sched = (struct ehci_iso_sched *)urb->hcpriv;
  // Length of the frame list in microframes: 1024 frames give 8192. It must be a power of two, as
  // positions are wrapped with mod - 1.
  unsigned mod = e->periodic_size << 3;
  unsigned span = sched->span;
  if (!stream->highspeed) span <<= 3;
  unsigned period = stream->uperiod;
  bool has_tds = !list_empty(&stream->td_list);
  bool new_stream = false;
  unsigned start, next, now, base, skip = 0, wrap = 0;
  int status = 0;

  if (!has_tds && !completion_in_progress(to_hcd(e), urb->ep)) {
    // The stream (re)starts.
    if (stream->ps.phase == NO_FRAME) {
      struct ehci_tt *tt = ehci_find_tt(e, stream->ps.udev);
      if (IS_ERR(tt)) {
        status = (int)PTR_ERR(tt);
        goto fail;
      }
      ehci_compute_tt_budget(e->tt_budget, tt);
      // A frame-aligned start below the period, different on each call: period 64 and counter 3
      // give 40. The loop then walks down from 103 to 40 and tries each slot of the period once;
      // the slot checks reduce s themselves.
      start = ((0u - (++e->random_frame)) << 3) & (period - 1);
      bool done = false;
      for (unsigned s = start + period; s-- > start;) {
        if (stream->highspeed) {
          done = itd_slot_ok(e, stream, s);
        } else {
          if ((s & 7) >= 6) continue;
          done = sitd_slot_ok(e, stream, s, tt);
        }
        if (done) {
          start = s;
          break;
        }
      }
      if (!done) {
        status = -ENOSPC;
        goto fail;
      }
      stream->ps.phase = (u16)((start >> 3) & (stream->ps.period - 1u));
      stream->ps.bw_phase = (u8)(stream->ps.bw_period ? (stream->ps.phase & (stream->ps.bw_period - 1u)) : 0);
      stream->ps.phase_uf = (u8)(start & 7);
      if (!stream->highspeed) {
        // Done once, when the stream gets its slot; the later restarts in the branch below reuse
        // the phase and must not shift again.
        stream->ps.cs_mask = (u16)(stream->ps.cs_mask << (start & 7));
        stream->splits = stream->ps.cs_mask;
      }
      reserve_release_iso_bandwidth(e, stream, 1);
    } else {
      start = ((unsigned)stream->ps.phase << 3) + stream->ps.phase_uf;
    }
    stream->next_uframe = start;
    new_stream = true;
  }

  now = ehci_op_read(e, FRINDEX) & (mod - 1);
  // The earliest microframe that may still be filled: a fixed distance if the controller
  // prefetches by threshold, else a frame boundary. 14 gives 16, and 15 gives 24 because the next
  // boundary is too near.
  next = e->i_thresh ? now + e->i_thresh : (now + 9) & ~7u;
  if (!e->isoc_count) e->last_iso_frame = now >> 3;
  // From here positions count from the last scanned frame, so plain comparisons hold across the
  // wrap: with 8192 microframes and base 8000, position 10 becomes 202.
  base = e->last_iso_frame << 3;
  next = (next - base) & (mod - 1);
  start = (stream->next_uframe - base) & (mod - 1);

  if (new_stream) goto do_asap;
  {
    unsigned now2 = (now - base) & (mod - 1);
    if (has_tds && start < period) {
      status = -EFBIG;  // the request would overflow the ring
      goto fail;
    }
    if (has_tds || start <= now2 + period) {
      if ((urb->transfer_flags & URB_ISO_ASAP) && start < next) goto do_asap;
      if (start >= now2) goto use_start;
    } else {
      // The stream ran empty and its slot has passed.
      if (urb->transfer_flags & URB_ISO_ASAP) goto do_asap;
      // The slot looks far ahead but really lies behind, so now is moved one lap on to make the
      // distance come out positive.
      wrap = mod;
      now2 += mod;
    }
    // Skip the packets whose slots have passed.
    skip = (now2 - start + period - 1) & ~(period - 1);
    if (skip >= span) {
      if (has_tds) {
        skip = span - period;  // keep the last descriptor for the scan
      } else {
        // Wholly in the past: given back at once, its slots still taken from the stream.
        skip = span;
        status = 1;
        iso_sched_free(stream, sched);
        sched = nullptr;
        urb->hcpriv = nullptr;
      }
    }
    // Skipped packets count as errors, and linking begins at the first one that can still run.
    urb->error_count = (int)(skip / period);
    if (sched) sched->first_packet = urb->error_count;
    goto use_start;
  }

do_asap:
  // The first slot from next on that keeps the stream's place in its period: start 5, next 202 and
  // period 8 give 205.
  start = next + ((start - next) & (period - 1));
  skip = 0;

use_start:
  // The last packet must fall within one lap of base, or it would share a frame with descriptors
  // not yet scanned.
  if (start + span - period >= mod + wrap) {
    status = -EFBIG;
    goto fail;
  }
  start += base;
  // The position of the first packet to be linked; the link functions move it on from there. A URB
  // wholly in the past has skip equal to span, so the stream resumes right after it.
  stream->next_uframe = (start + skip) & (mod - 1);
  urb->start_frame = (int)(start & (mod - 1));
  if (!stream->highspeed) urb->start_frame >>= 3;
  return status;

fail:
  iso_sched_free(stream, sched);
  urb->hcpriv = nullptr;
  return status;
}

// ---- linking isochronous URBs -------------------------------------------------------------------------

static void iso_link_start(struct ehci_hcd *e, struct ehci_iso_stream *stream) {
  struct usb_hcd *hcd = to_hcd(e);
  // Must run before descriptors reach td_list: the empty list is what shows that the stream is
  // starting, so its bandwidth is added once and not for each URB. iso_urb_done takes it off with
  // the last descriptor.
  if (list_empty(&stream->td_list)) hcd->self.bandwidth_allocated += (int)stream->bandwidth;
  if (hcd->self.bandwidth_isoc_reqs == 0 && e->amd_pll_fix) usb_amd_quirk_pll_disable();
  hcd->self.bandwidth_isoc_reqs++;
}

static void itd_link(struct ehci_hcd *e, unsigned frame, struct ehci_itd *itd) {
  union ehci_shadow *prev = &e->pshadow[frame];
  u32 *hw_p = &e->periodic[frame];
  union ehci_shadow here = *prev;
  // Passes the isochronous descriptors already in the frame and stops before the queue heads, the
  // order that qh_link_periodic and ehci_scan_isoc count on.
  while (here.ptr) {
    u32 type = Q_NEXT_TYPE(*hw_p);
    if (type == Q_TYPE_QH) break;
    prev = periodic_next_shadow(&here, type);
    hw_p = shadow_next_periodic(&here, type);
    here = *prev;
  }
  itd->itd_next = here;
  itd->hw_next = *hw_p;
  prev->itd = itd;
  itd->frame = frame;
  hw_wmb();
  *hw_p = itd->itd_dma | Q_TYPE_ITD;
}

static void itd_link_urb(struct ehci_hcd *e, struct urb *urb, unsigned mod, struct ehci_iso_stream *stream) {
  auto *sched = (struct ehci_iso_sched *)urb->hcpriv;
  iso_link_start(e, stream);
  unsigned next_uframe = stream->next_uframe & (mod - 1);
  struct ehci_itd *itd = nullptr;
  unsigned frame = 0;
  for (unsigned packet = sched->first_packet; packet < (unsigned)urb->number_of_packets;) {
    if (!itd) {
      if (list_empty(&sched->td_list)) break;  // reserved by count: cannot run out
      itd = list_first_entry(&sched->td_list, struct ehci_itd, itd_list);
      list_move_tail(&itd->itd_list, &stream->td_list);
      itd->stream = stream;
      itd->urb = urb;
      itd->hw_next = LIST_END;
      itd->hw_bufp[0] = stream->buf0;
      itd->hw_bufp[1] = stream->buf1;
      itd->hw_bufp[2] = stream->buf2;
      // -1 marks a microframe without a packet, which itd_complete skips.
      for (unsigned i = 0; i < 8; i++) itd->index[i] = -1;
      itd->pg = 0;
      frame = next_uframe >> 3;
    }
    unsigned uframe = next_uframe & 7;
    struct ehci_iso_packet *uf = &sched->packet[packet];
    unsigned pg = itd->pg;
    itd->index[uframe] = (short)packet;
    itd->hw_transaction[uframe] = uf->transaction | pg << 12;
    // ORed in, because the low bits of the first words already hold the address, direction and
    // packet size. A page shared by several packets is simply set again.
    itd->hw_bufp[pg] |= (u32)uf->bufp;
    itd->hw_bufp_hi[pg] = 0;
    if (uf->cross && pg < 6) {
      itd->pg = ++pg;
      itd->hw_bufp[pg] |= (u32)(uf->bufp + 4096);
    }
    next_uframe = (next_uframe + stream->uperiod) & (mod - 1);
    packet++;
    // One iTD serves a frame. With a period of 2, microframes 0, 2, 4 and 6 share it, and it is
    // linked once the next packet falls in another frame or the URB ends.
    if ((next_uframe >> 3) != frame || packet == (unsigned)urb->number_of_packets) {
      itd_link(e, frame & (e->periodic_size - 1), itd);
      itd = nullptr;
    }
  }
  stream->next_uframe = next_uframe;
  // count allowed for a start in mid-frame, so a descriptor may be left over; it returns to the
  // stream here.
  iso_sched_free(stream, sched);
  urb->hcpriv = stream;
  ++e->isoc_count;
  enable_periodic(e);
}

static void sitd_link(struct ehci_hcd *e, unsigned frame, struct ehci_sitd *sitd) {
  // Goes to the head of the frame, ahead of the iTDs and queue heads; its links are complete
  // before the frame list points at it.
  sitd->sitd_next = e->pshadow[frame];
  sitd->hw_next = e->periodic[frame];
  e->pshadow[frame].sitd = sitd;
  sitd->frame = frame;
  hw_wmb();
  e->periodic[frame] = sitd->sitd_dma | Q_TYPE_SITD;
}

static void sitd_link_urb(struct ehci_hcd *e, struct urb *urb, unsigned mod, struct ehci_iso_stream *stream) {
  auto *sched = (struct ehci_iso_sched *)urb->hcpriv;
  iso_link_start(e, stream);
  unsigned next_uframe = stream->next_uframe;
  for (unsigned packet = sched->first_packet; packet < (unsigned)urb->number_of_packets; packet++) {
    if (list_empty(&sched->td_list)) break;
    struct ehci_sitd *sitd = list_first_entry(&sched->td_list, struct ehci_sitd, sitd_list);
    list_move_tail(&sitd->sitd_list, &stream->td_list);
    sitd->stream = stream;
    sitd->urb = urb;
    struct ehci_iso_packet *pkt = &sched->packet[packet];
    sitd->hw_next = LIST_END;
    sitd->hw_fullspeed_ep = stream->address;
    sitd->hw_uframe = stream->splits;
    sitd->hw_results = pkt->transaction;
    sitd->hw_backpointer = LIST_END;
    sitd->hw_buf[0] = (u32)pkt->bufp;
    sitd->hw_buf_hi[0] = 0;
    sitd->hw_buf[1] = pkt->buf1;
    sitd->hw_buf_hi[1] = 0;
    sitd->index = packet;
    sitd_link(e, (next_uframe >> 3) & (e->periodic_size - 1), sitd);
    next_uframe = (next_uframe + stream->uperiod) & (mod - 1);
  }
  stream->next_uframe = next_uframe;
  iso_sched_free(stream, sched);
  urb->hcpriv = stream;
  ++e->isoc_count;
  enable_periodic(e);
}

static int iso_submit(struct ehci_hcd *e, struct urb *urb, gfp_t flags, bool highspeed) {
  struct usb_hcd *hcd = to_hcd(e);
  struct ehci_iso_stream *stream = iso_stream_find(e, urb);
  if (!stream) return -ENOMEM;
  // The stream's period was fixed by its first URB and its bandwidth booked for it, so a URB with
  // another interval is refused.
  if (highspeed ? (unsigned)urb->interval != stream->uperiod : (unsigned)urb->interval != stream->ps.period)
    return -EINVAL;
  if (urb->number_of_packets <= 0) return -EINVAL;

  unsigned packets = (unsigned)urb->number_of_packets;
  struct ehci_iso_sched *sched = iso_sched_alloc(packets, flags);
  if (!sched) return -ENOMEM;
  unsigned count;
  if (highspeed) {
    itd_sched_init(sched, urb);
    // Twenty packets at interval 1 give (20 + 7) / 8 + 1 = 4: starting in microframe 7 they really
    // touch four frames. From interval 8 on each packet has a frame of its own.
    count = urb->interval >= 8 ? packets : (sched->span + 7) / 8 + 1;
  } else {
    sitd_sched_init(sched, stream, urb);
    count = packets;
  }
  unsigned long irqflags;
  int status = iso_reserve(e, stream, sched, count, flags);
  if (status) {
    spin_lock_irqsave(&e->lock, irqflags);
    iso_sched_free(stream, sched);
    spin_unlock_irqrestore(&e->lock, irqflags);
    return status;
  }
  urb->hcpriv = sched;
  urb->error_count = 0;

  spin_lock_irqsave(&e->lock, irqflags);
  if (!hcd_flag(hcd, HCD_FLAG_HW_ACCESSIBLE)) {
    status = -ESHUTDOWN;
    goto done_not_linked;
  }
  status = usb_hcd_link_urb_to_ep(hcd, urb);
  if (status) goto done_not_linked;
  status = iso_stream_schedule(e, urb, stream);
  if (status == 0) {
    if (highspeed)
      itd_link_urb(e, urb, e->periodic_size << 3, stream);
    else
      sitd_link_urb(e, urb, e->periodic_size << 3, stream);
  } else if (status > 0) {
    // Wholly in the past: given back at once.
    status = 0;
    // No descriptor carries this URB, so no scan would find it; it is completed here, and the
    // submission still reports success.
    ehci_urb_done(e, urb, 0);
  } else {
    // iso_stream_schedule has already freed the plan and cleared hcpriv on its error path.
    usb_hcd_unlink_urb_from_ep(hcd, urb);
  }
  spin_unlock_irqrestore(&e->lock, irqflags);
  return status;

done_not_linked:
  iso_sched_free(stream, sched);
  urb->hcpriv = nullptr;
  spin_unlock_irqrestore(&e->lock, irqflags);
  return status;
}

int ehci_itd_submit(struct ehci_hcd *e, struct urb *urb, gfp_t flags) { return iso_submit(e, urb, flags, true); }
int ehci_sitd_submit(struct ehci_hcd *e, struct urb *urb, gfp_t flags) { return iso_submit(e, urb, flags, false); }

// ---- completing isochronous descriptors ---------------------------------------------------------------

// The counts after an isochronous URB's last packet; true when given back.
static void iso_urb_done(struct ehci_hcd *e, struct urb *urb, struct ehci_iso_stream *stream, bool singular) {
  struct usb_hcd *hcd = to_hcd(e);
  ehci_urb_done(e, urb, 0);
  --e->isoc_count;
  disable_periodic(e);
  if (--hcd->self.bandwidth_isoc_reqs == 0 && e->amd_pll_fix) usb_amd_quirk_pll_enable();
  // Singular means that the descriptor now completing is the stream's last; it is still on td_list
  // because the callers move it afterwards.
  if (singular) hcd->self.bandwidth_allocated -= (int)stream->bandwidth;
}

static bool itd_complete(struct ehci_hcd *e, struct ehci_itd *itd) {
  struct urb *urb = itd->urb;
  struct ehci_iso_stream *stream = itd->stream;
  bool retval = false;
  for (unsigned uframe = 0; uframe < 8; uframe++) {
    if (itd->index[uframe] < 0) continue;
    unsigned urb_index = (unsigned)itd->index[uframe];
    struct usb_iso_packet_descriptor *desc = &urb->iso_frame_desc[urb_index];
    u32 t = itd->hw_transaction[uframe];
    itd->hw_transaction[uframe] = 0;
    if (t & (ITD_DBE | ITD_BABBLE | ITD_XACT)) {
      urb->error_count++;
      if (t & ITD_DBE)
        desc->status = usb_pipein(urb->pipe) ? -ENOSR : -ECOMM_ERR;
      else if (t & ITD_BABBLE)
        desc->status = -EOVERFLOW;
      else
        desc->status = -EPROTO;
      // After babble the length field is not used, so the packet adds nothing to the URB's total.
      if (!(t & ITD_BABBLE)) {
        desc->actual_length = ITD_LENGTH(t);
        urb->actual_length += desc->actual_length;
      }
    } else if (!(t & ITD_ACTIVE)) {
      desc->status = 0;
      desc->actual_length = ITD_LENGTH(t);
      urb->actual_length += desc->actual_length;
    } else {
      urb->error_count++;  // missed: the controller never reached it
    }
    if (urb_index + 1 == (unsigned)urb->number_of_packets) {
      iso_urb_done(e, urb, stream, list_is_singular(&stream->td_list));
      retval = true;
    }
  }
  itd->urb = nullptr;
  list_move_tail(&itd->itd_list, &stream->free_list);
  // The stream has run dry, so its descriptors go to the delayed release. While others are still
  // scheduled they stay on free_list for iso_reserve to use again.
  if (list_empty(&stream->td_list)) {
    list_splice_tail_init(&stream->free_list, &e->cached_itd_list);
    start_free_itds(e);
  }
  return retval;
}

static bool sitd_complete(struct ehci_hcd *e, struct ehci_sitd *sitd) {
  struct urb *urb = sitd->urb;
  struct ehci_iso_stream *stream = sitd->stream;
  bool retval = false;
  unsigned urb_index = sitd->index;
  struct usb_iso_packet_descriptor *desc = &urb->iso_frame_desc[urb_index];
  u32 t = sitd->hw_results;
  if (t & SITD_ERRS) {
    urb->error_count++;
    if (t & SITD_DBE)
      desc->status = usb_pipein(urb->pipe) ? -ENOSR : -ECOMM_ERR;
    else if (t & SITD_BABBLE)
      desc->status = -EOVERFLOW;
    else
      desc->status = -EPROTO;
  } else if (t & SITD_ACTIVE) {
    urb->error_count++;  // missed
  } else {
    desc->status = 0;
    // This field holds the bytes left over, unlike the iTD's: 400 asked and 100 left give 300.
    desc->actual_length = desc->length - SITD_LENGTH(t);
    urb->actual_length += desc->actual_length;
  }
  if (urb_index + 1 == (unsigned)urb->number_of_packets) {
    iso_urb_done(e, urb, stream, list_is_singular(&stream->td_list));
    retval = true;
  }
  sitd->urb = nullptr;
  list_move_tail(&sitd->sitd_list, &stream->free_list);
  if (list_empty(&stream->td_list)) {
    list_splice_tail_init(&stream->free_list, &e->cached_sitd_list);
    start_free_itds(e);
  }
  return retval;
}

void ehci_scan_isoc(struct ehci_hcd *e) {
  unsigned fmask = e->periodic_size - 1;
  // A live controller is followed up to its current frame. Otherwise the end is set just behind
  // the start, so the loop goes once round the whole list and completes everything.
  bool live = e->rh_state >= EHCI_RH_RUNNING;
  unsigned now_frame;
  if (live)
    now_frame = (ehci_op_read(e, FRINDEX) >> 3) & fmask;
  else
    now_frame = (e->last_iso_frame - 1) & fmask;  // everything
  e->now_frame = now_frame;

  unsigned frame = e->last_iso_frame;
  for (;;) {
  restart:
    union ehci_shadow *q_p = &e->pshadow[frame];
    u32 *hw_p = &e->periodic[frame];
    union ehci_shadow q = *q_p;
    u32 type = Q_NEXT_TYPE(*hw_p);
    bool modified = false;
    while (q.ptr) {
      if (type == Q_TYPE_ITD) {
        // Only in the current frame can an active iTD still be run; in an earlier frame the bit
        // means that the packet was missed, and it is completed as such.
        if (frame == now_frame && live) {
          hw_rmb();
          unsigned uf;
          for (uf = 0; uf < 8; uf++)
            if (q.itd->hw_transaction[uf] & ITD_ACTIVE) break;
          if (uf < 8) {  // still being run: look again later
            q_p = &q.itd->itd_next;
            hw_p = &q.itd->hw_next;
            type = Q_NEXT_TYPE(q.itd->hw_next);
            q = *q_p;
            continue;
          }
        }
        struct ehci_itd *itd = q.itd;
        *q_p = itd->itd_next;
        *hw_p = empty_link(e, itd->hw_next);
        type = Q_NEXT_TYPE(itd->hw_next);
        hw_wmb();
        modified = itd_complete(e, itd);
        // Read again after the completion, which may have changed the chain.
        q = *q_p;
      } else if (type == Q_TYPE_SITD) {
        // An active siTD is also left alone in the frame just before the current one, since its
        // complete-splits may not be over yet.
        if ((frame == now_frame || ((frame + 1) & fmask) == now_frame) && live &&
            (q.sitd->hw_results & SITD_ACTIVE)) {
          q_p = &q.sitd->sitd_next;
          hw_p = &q.sitd->hw_next;
          type = Q_NEXT_TYPE(q.sitd->hw_next);
          q = *q_p;
          continue;
        }
        struct ehci_sitd *sitd = q.sitd;
        *q_p = sitd->sitd_next;
        *hw_p = empty_link(e, sitd->hw_next);
        type = Q_NEXT_TYPE(sitd->hw_next);
        hw_wmb();
        modified = sitd_complete(e, sitd);
        q = *q_p;
      } else {
        break;  // queue heads follow the isochronous descriptors
      }
      // Giving back a URB can bring new submissions into this frame, so its chain is walked again
      // from the head.
      if (modified && e->isoc_count > 0) goto restart;
    }
    if (frame == now_frame) break;
    // The frame left behind may still hold active siTDs.
    e->last_iso_frame = frame;
    frame = (frame + 1) & fmask;
  }
}

// Event 4: descriptors cached since a while are no longer read by the controller.  A stopped
// controller reads none: then all go.
void ehci_free_cached_lists(struct ehci_hcd *e) {
  bool all = e->rh_state < EHCI_RH_RUNNING;
  struct ehci_itd *last_itd = e->last_itd_to_free;
  struct ehci_sitd *last_sitd = e->last_sitd_to_free;
  while ((all || last_itd) && !list_empty(&e->cached_itd_list)) {
    struct ehci_itd *itd = list_first_entry(&e->cached_itd_list, struct ehci_itd, itd_list);
    list_del(&itd->itd_list);
    // Compared before the release, as the pointer may not be used afterwards.
    bool was_last = itd == last_itd;
    dma_pool_free(e->itd_pool, itd, itd->itd_dma);
    if (was_last && !all) break;
  }
  while ((all || last_sitd) && !list_empty(&e->cached_sitd_list)) {
    struct ehci_sitd *sitd = list_first_entry(&e->cached_sitd_list, struct ehci_sitd, sitd_list);
    list_del(&sitd->sitd_list);
    bool was_last = sitd == last_sitd;
    dma_pool_free(e->sitd_pool, sitd, sitd->sitd_dma);
    if (was_last && !all) break;
  }
  e->last_itd_to_free = nullptr;
  e->last_sitd_to_free = nullptr;
  // Entries cached after the marker was set remain; they get a new marker and another delay.
  if (!list_empty(&e->cached_itd_list) || !list_empty(&e->cached_sitd_list)) start_free_itds(e);
}

// The largest allocation of any microframe of the bandwidth table.
unsigned ehci_max_bandwidth(const struct ehci_hcd *e) {
  unsigned m = 0;
  for (u8 b : e->bandwidth) m = b > m ? b : m;
  return m;
}

}  // namespace ehci
