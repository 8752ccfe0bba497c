// The OHCI lists: endpoint descriptors on the control, bulk and periodic
// lists (the 32-branch interrupt tree with its 900 us budget per frame),
// transfer descriptors appended behind each ED's dummy, the done queue the
// controller writes back and the driver's done list, unlinking EDs over a
// frame boundary, and giving URBs back.
#include "ohci.h"

#include "nolvo/bug.h"
#include "nolvo/delay.h"
#include "nolvo/jiffies.h"
#include "nolvo/device.h"
#include "nolvo/dmapool.h"
#include "nolvo/errno.h"
#include "nolvo/printk.h"
#include "nolvo/scatterlist.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/usb.h"
#include "nolvo/usb_pci_quirks.h"
#include "nolvo/pci.h"

namespace ohci {

// Carries URBs through an OHCI controller. Enqueue reserves the TDs, schedules an idle ED and
// fills the TDs behind the ED's dummy; finished TDs return by DMA address, are found through a
// hash and join the done list, from which ohci_work counts them against their URB and gives it
// back after the last. An ED leaves by way of ed_rm_list and is reused or freed after a frame has
// passed. The record's lock guards these lists but is dropped during a completion, so loops must
// read shared state again. This compiler barrier keeps descriptor writes ahead of the write that
// exposes them.
static inline void hw_wmb() { barrier(); }

// The status a condition code gives.
static const int cc_to_error[16] = {
    0,           -EILSEQ,   -EPROTO, -EILSEQ,   -EPIPE,     -ETIME,    -EPROTO,    -EPROTO,
    -EOVERFLOW, -EREMOTEIO, -EIO,    -EIO,      -ECOMM_ERR,     -ENOSR,    -EALREADY,  -EALREADY,
};
// The mask keeps the index inside the table. Codes 14 and 15 stand for a TD the controller has not
// processed.
int ohci_td_status_of(unsigned cc) { return cc_to_error[cc & 0xf]; }

// Compares 16-bit frame numbers across the wrap: 0xfffe against 0x0001 gives a difference of -3,
// so it counts as earlier. This holds while the two are less than 32768 frames apart.
static bool tick_before(u16 t1, u16 t2) { return (s16)(t1 - t2) < 0; }

// ---- descriptors ----------------------------------------------------------------------------------

static struct td *td_alloc(struct ohci_hcd *o, gfp_t flags) {
  dma_address dma;
  auto *td = (struct td *)dma_pool_zalloc(o->td_cache, flags, &dma);
  if (!td) return nullptr;
  td->hwNextTD = (u32)dma;  // hardware ignores it while it is a dummy
  td->td_dma = dma;
  INIT_LIST_HEAD(&td->td_list);
  return td;
}

void ohci_td_free(struct ohci_hcd *o, struct td *td) {
  // A TD that was not filled is not in the hash; the walk then ends at null and just the pool
  // memory is returned. A filled one must leave its chain first, or later lookups would follow
  // freed memory.
  struct td **prev = &o->td_hash[TD_HASH_FUNC(td->td_dma)];
  while (*prev && *prev != td) prev = &(*prev)->td_hash;
  if (*prev) *prev = td->td_hash;
  dma_pool_free(o->td_cache, td, td->td_dma);
}

static struct ed *ed_alloc(struct ohci_hcd *o, gfp_t flags) {
  dma_address dma;
  auto *ed = (struct ed *)dma_pool_zalloc(o->ed_cache, flags, &dma);
  if (!ed) return nullptr;
  INIT_LIST_HEAD(&ed->td_list);
  INIT_LIST_HEAD(&ed->in_use_list);
  ed->dma = dma;
  return ed;
}

static void ed_free(struct ohci_hcd *o, struct ed *ed) { dma_pool_free(o->ed_cache, ed, ed->dma); }

struct td *ohci_dma_to_td(struct ohci_hcd *o, dma_address td_dma) {
  // The low bits of a hardware pointer carry flags, so they are stripped before the comparison.
  // Null means that no filled TD has this address.
  td_dma &= TD_MASK;
  struct td *td = o->td_hash[TD_HASH_FUNC(td_dma)];
  while (td && td->td_dma != td_dma) td = td->td_hash;
  return td;
}

static void urb_free_priv(struct ohci_hcd *o, struct urb_priv *urb_priv) {
  // Frees as many TDs as length says, so a reservation that broke off must lower length first.
  // Unlinking pending also works for an URB that was not submitted, because enqueue initialises
  // that list head.
  for (int i = urb_priv->length - 1; i >= 0; i--)
    if (urb_priv->td[i]) ohci_td_free(o, urb_priv->td[i]);
  list_del(&urb_priv->pending);
  kfree(urb_priv);
}

// ---- the periodic tree ----------------------------------------------------------------------------

// The least loaded branch with room for `load` in each of its frames; -28 when none has.
int ohci_balance(struct ohci_hcd *o, int interval, int load) {
  int branch = -ENOSPC;
  // A longer isochronous interval still takes one place in the 32-entry table.
  if (interval > (int)NUM_INTS) interval = NUM_INTS;
  for (int i = 0; i < interval; i++) {
    // The strict comparison keeps the lower branch on a tie, so an empty tree fills from branch 0.
    if (branch < 0 || o->load[branch] > o->load[i]) {
      int j;
      // With interval 8, candidate 3 checks frames 3, 11, 19 and 27, and one overfull frame rules
      // it out. A load of 100 fits on top of 800 but not on 801.
      for (j = i; j < (int)NUM_INTS; j += interval)
        if (o->load[j] + load > 900) break;
      if (j < (int)NUM_INTS) continue;
      branch = i;
    }
  }
  return branch;
}

static void periodic_link(struct ohci_hcd *o, struct ed *ed) {
  for (unsigned i = ed->branch; i < NUM_INTS; i += ed->interval) {
    struct ed **prev = &o->periodic[i];
    u32 *prev_p = &o->hcca->int_table[i];
    struct ed *here = *prev;
    // Longer intervals first: shorter ones are shared tails.
    while (here && ed != here) {
      // EDs of the same interval are passed over, so the new one goes behind them.
      if (ed->interval > here->interval) break;
      prev = &here->ed_next;
      prev_p = &here->hwNextED;
      here = *prev;
    }
    // Branches share their tails, so an earlier round may already have linked this ED into the
    // chain; then just this frame's load is counted.
    if (ed != here) {
      ed->ed_next = here;
      if (here) ed->hwNextED = *prev_p;
      // The ED's onward pointer must be written before the table or the previous ED leads to it,
      // since the controller may be walking this branch.
      hw_wmb();
      *prev = ed;
      *prev_p = (u32)ed->dma;
      hw_wmb();
    }
    o->load[i] += ed->load;
  }
  // The load is averaged over the interval, so 100 us every 8 frames adds 12. Unlinking subtracts
  // the same rounded figure, so no error builds up.
  ohci_to_hcd(o)->self.bandwidth_allocated += ed->load / ed->interval;
}

static void periodic_unlink(struct ohci_hcd *o, struct ed *ed) {
  for (unsigned i = ed->branch; i < NUM_INTS; i += ed->interval) {
    struct ed **prev = &o->periodic[i];
    u32 *prev_p = &o->hcca->int_table[i];
    struct ed *temp;
    while (*prev && (temp = *prev) != ed) {
      prev_p = &temp->hwNextED;
      prev = &temp->ed_next;
    }
    // Through a shared tail the ED may already be gone from this branch; the load must still come
    // off.
    if (*prev) {
      *prev_p = ed->hwNextED;
      *prev = ed->ed_next;
    }
    o->load[i] -= ed->load;
  }
  ohci_to_hcd(o)->self.bandwidth_allocated -= ed->load / ed->interval;
}

// ---- scheduling EDs -------------------------------------------------------------------------------

static int ed_schedule(struct ohci_hcd *o, struct ed *ed) {
  ed->ed_prev = nullptr;
  ed->ed_next = nullptr;
  ed->hwNextED = 0;
  hw_wmb();
  switch (ed->type) {
    case PIPE_CONTROL:
      // An empty list is started through the head register; otherwise the old tail is linked to
      // the new ED.
      if (!o->ed_controltail) {
        ohci_writel(o, (u32)ed->dma, HC_CONTROLHEAD);
      } else {
        o->ed_controltail->ed_next = ed;
        o->ed_controltail->hwNextED = (u32)ed->dma;
      }
      ed->ed_prev = o->ed_controltail;
      // While EDs wait on the remove list, the control list stays off here; finish_unlinks
      // switches it on again once that list is empty.
      if (!o->ed_controltail && !o->ed_rm_list) {
        hw_wmb();
        o->hc_control |= OHCI_CTRL_CLE;
        // A zero current pointer makes the controller start from the head register.
        ohci_writel(o, 0, HC_CONTROLCURRENT);
        ohci_writel(o, o->hc_control, HC_CONTROL);
      }
      o->ed_controltail = ed;
      break;
    case PIPE_BULK:
      if (!o->ed_bulktail) {
        ohci_writel(o, (u32)ed->dma, HC_BULKHEAD);
      } else {
        o->ed_bulktail->ed_next = ed;
        o->ed_bulktail->hwNextED = (u32)ed->dma;
      }
      ed->ed_prev = o->ed_bulktail;
      if (!o->ed_bulktail && !o->ed_rm_list) {
        hw_wmb();
        o->hc_control |= OHCI_CTRL_BLE;
        ohci_writel(o, 0, HC_BULKCURRENT);
        ohci_writel(o, o->hc_control, HC_CONTROL);
      }
      o->ed_bulktail = ed;
      break;
    default: {
      int branch = ohci_balance(o, ed->interval, ed->load);
      // No branch has room: the ED stays out of the schedule and its state is not changed, so
      // enqueue can fail the URB.
      if (branch < 0) return branch;
      ed->branch = (u8)branch;
      periodic_link(o, ed);
    }
  }
  ed->state = ED_OPER;
  return 0;
}

// Takes an ED off its list; the controller may still see it until the next frame.
void ohci_ed_deschedule(struct ohci_hcd *o, struct ed *ed) {
  // The skip bit goes in first, so the controller passes over the ED while the links around it
  // change.
  ed->hwINFO |= ED_SKIP;
  hw_wmb();
  ed->state = ED_UNLINK;
  switch (ed->type) {
    case PIPE_CONTROL:
      // Without a predecessor the ED is the head, so the register has to change; if nothing
      // follows it either, the whole list is switched off.
      if (!ed->ed_prev) {
        if (!ed->hwNextED) {
          o->hc_control &= ~OHCI_CTRL_CLE;
          ohci_writel(o, o->hc_control, HC_CONTROL);
        } else {
          ohci_writel(o, ed->hwNextED, HC_CONTROLHEAD);
        }
      } else {
        ed->ed_prev->ed_next = ed->ed_next;
        // The ED keeps its own hwNextED, so a controller already standing on it still finds the
        // rest of the list. finish_unlinks clears that pointer later.
        ed->ed_prev->hwNextED = ed->hwNextED;
      }
      if (o->ed_controltail == ed) {
        o->ed_controltail = ed->ed_prev;
        if (o->ed_controltail) o->ed_controltail->ed_next = nullptr;
      } else if (ed->ed_next) {
        ed->ed_next->ed_prev = ed->ed_prev;
      }
      break;
    case PIPE_BULK:
      if (!ed->ed_prev) {
        if (!ed->hwNextED) {
          o->hc_control &= ~OHCI_CTRL_BLE;
          ohci_writel(o, o->hc_control, HC_CONTROL);
        } else {
          ohci_writel(o, ed->hwNextED, HC_BULKHEAD);
        }
      } else {
        ed->ed_prev->ed_next = ed->ed_next;
        ed->ed_prev->hwNextED = ed->hwNextED;
      }
      if (o->ed_bulktail == ed) {
        o->ed_bulktail = ed->ed_prev;
        if (o->ed_bulktail) o->ed_bulktail->ed_next = nullptr;
      } else if (ed->ed_next) {
        ed->ed_next->ed_prev = ed->ed_prev;
      }
      break;
    default:
      periodic_unlink(o, ed);
      break;
  }
}

static struct ed *ed_get(struct ohci_hcd *o, struct usb_endpoint_entry *ep, struct usb_device *udev, unsigned pipe,
                         int interval, gfp_t flags) {
  auto *ed = (struct ed *)ep->hcpriv;
  // An endpoint keeps one ED, with its settings from the first submission, until
  // ohci_endpoint_disable drops it.
  if (ed) return ed;
  ed = ed_alloc(o, flags);
  if (!ed) return nullptr;
  struct td *td = td_alloc(o, flags);
  if (!td) {
    ed_free(o, ed);
    return nullptr;
  }
  ed->dummy = td;
  ed->hwTailP = (u32)td->td_dma;
  // Equal head and tail pointers tell the controller that the queue is empty; the dummy holds the
  // place for the next TD.
  ed->hwHeadP = ed->hwTailP;
  ed->state = ED_IDLE;
  bool is_out = !(ep->desc.bEndpointAddress & USB_DIR_IN);
  ed->type = (u8)usb_pipetype(pipe);
  // Device 5, endpoint 2 and a packet size of 64 give 5 | 2 << 7 | 64 << 16, which is 0x400105.
  u32 info = (u32)usb_pipedevice(pipe);
  info |= (u32)(ep->desc.bEndpointAddress & 0xf) << 7;
  info |= (u32)(usb_endpoint_maxp(&ep->desc) & 0x7ff) << 16;
  if (udev->speed == USB_SPEED_LOW) info |= ED_LOWSPEED;
  // A control ED gets no direction, because its SETUP, data and status TDs each name their own.
  if (ed->type != PIPE_CONTROL) {
    info |= is_out ? ED_OUT : ED_IN;
    if (ed->type != PIPE_BULK) {
      if (ed->type == PIPE_ISOCHRONOUS)
        info |= ED_ISO;
      else if (interval > 32)
        interval = 32;
      // Zero must not get through: the tree loops step by the interval and the bandwidth sum
      // divides by it.
      ed->interval = (u16)(interval > 0 ? interval : 1);
      // Dividing the bus time in nanoseconds by 1000 gives microseconds, the unit of the 900
      // limit.
      ed->load = (u16)(usb_calc_bus_time(udev->speed, !is_out, ed->type == PIPE_ISOCHRONOUS,
                                         usb_endpoint_maxp(&ep->desc)) /
                       1000);
    }
  }
  ed->hwINFO = info;
  ep->hcpriv = ed;
  return ed;
}

void ohci_start_ed_unlink(struct ohci_hcd *o, struct ed *ed) {
  // This bit marks a real unlink, so takeback_td does not mistake the ED for a halted one and
  // clear its skip bit.
  ed->hwINFO |= ED_DEQUEUE;
  ohci_ed_deschedule(o, ed);
  ed->ed_next = o->ed_rm_list;
  ed->ed_prev = nullptr;
  o->ed_rm_list = ed;
  // The controller has forgotten it at the next start of frame.
  ohci_writel(o, OHCI_INTR_SF, HC_INTRSTATUS);
  ohci_writel(o, OHCI_INTR_SF, HC_INTRENABLE);
  // The read pushes the writes before it out to the controller.
  ohci_readl(o, HC_CONTROL);
  // Started in frame 100, the ED gets tick 101 and stays untouched until the counter reaches it.
  ed->tick = (u16)(ohci_frame_no(o) + 1);
}

// ---- filling TDs ----------------------------------------------------------------------------------

static void td_fill(struct ohci_hcd *o, u32 info, dma_address data, unsigned len, struct urb *urb, int index) {
  auto *urb_priv = (struct urb_priv *)urb->hcpriv;
  bool is_iso = info & TD_ISO;
  // The URB's last TD interrupts promptly; the others ask for a delayed interrupt, as does the
  // last with URB_NO_INTERRUPT.
  if (index != urb_priv->length - 1 || (urb->transfer_flags & URB_NO_INTERRUPT)) info |= TD_DI_SET6;
  // The ED's dummy takes this work; the URB's reserved TD becomes the new dummy.
  struct td *td_pt = urb_priv->td[index];
  struct td *td = urb_priv->td[index] = urb_priv->ed->dummy;
  // The hardware already points at the old dummy, so the work must go into that very block; the
  // spare TD then marks the new end.
  urb_priv->ed->dummy = td_pt;
  td->ed = urb_priv->ed;
  td->next_dl_td = nullptr;
  td->index = index;
  td->urb = urb;
  td->data_dma = data;
  if (!len) data = 0;
  td->hwINFO = info;
  if (is_iso) {
    // The page goes into hwCBP and the offset into the packet word: address 0x12345678 gives
    // 0x12345000 and 0xe678.
    td->hwCBP = (u32)(data & ~0xfffu);
    td->hwPSW[0] = (u16)((data & 0x0fff) | 0xe000);
  } else {
    td->hwCBP = (u32)data;
  }
  // Holds the address of the last byte, not the one after it: 64 bytes at 0x1000 end at 0x103f. An
  // empty TD has zero in both pointers.
  td->hwBE = data ? (u32)(data + len - 1) : 0;
  td->hwNextTD = (u32)td_pt->td_dma;
  list_add_tail(&td->td_list, &td->ed->td_list);
  unsigned hash = TD_HASH_FUNC(td->td_dma);
  td->td_hash = o->td_hash[hash];
  o->td_hash[hash] = td;
  // The TD must be complete before the tail pointer moves past it.
  hw_wmb();
  td->ed->hwTailP = td->hwNextTD;  // the controller may start on it now
}

static void periodic_on(struct ohci_hcd *o) {
  hw_wmb();
  o->hc_control |= OHCI_CTRL_PLE | OHCI_CTRL_IE;
  ohci_writel(o, o->hc_control, HC_CONTROL);
}

static struct pci_dev *ohci_pci_dev(struct ohci_hcd *o) {
  struct device *dev = ohci_to_hcd(o)->self.controller;
  // The conversion is valid for a device on the PCI bus alone; a platform controller yields null
  // and callers skip the prefetch setting.
  return dev && dev->bus == &pci_bus_type ? to_pci_dev(dev) : nullptr;
}

static void td_submit_urb(struct ohci_hcd *o, struct urb *urb) {
  struct usb_hcd *hcd = ohci_to_hcd(o);
  auto *urb_priv = (struct urb_priv *)urb->hcpriv;
  struct ed *ed = urb_priv->ed;
  unsigned data_len = urb->transfer_buffer_length;
  dma_address data = urb->transfer_dma;
  bool is_out = usb_pipeout(urb->pipe);
  int cnt = 0;
  bool periodic = false;
  struct scatterlist *sg = nullptr;
  int n_sg = urb->num_mapped_sgs;
  unsigned this_sg_len = data_len;

  // The device's toggle decides, unless the ED carries it already.
  if (!usb_gettoggle(urb->dev, usb_pipeendpoint(urb->pipe), is_out)) {
    // A clear toggle in the device means a fresh start at DATA0, so the ED's carry bit is reset.
    // Setting it here records that the ED keeps the sequence from now on.
    usb_settoggle(urb->dev, usb_pipeendpoint(urb->pipe), is_out, 1);
    ed->hwHeadP &= ~ED_C;
  }
  list_add(&urb_priv->pending, &o->pending);

  if (n_sg > 0 && urb->sg) {
    sg = urb->sg;
    data = sg->dma_address;
    this_sg_len = sg->dma_length < data_len ? sg->dma_length : data_len;
  } else {
    // With a count of zero the loop below treats the buffer as one piece and ends after it.
    n_sg = 0;
  }

  switch (ed->type) {
    case PIPE_INTERRUPT:
      // True for the first periodic URB in flight, counting interrupt and isochronous ones
      // together; the periodic lists are then switched on after the TDs are filled.
      periodic = hcd->self.bandwidth_int_reqs++ == 0 && hcd->self.bandwidth_isoc_reqs == 0;
      [[fallthrough]];
    case PIPE_BULK: {
      u32 info = is_out ? TD_T_TOGGLE | TD_CC | TD_DP_OUT : TD_T_TOGGLE | TD_CC | TD_DP_IN;
      for (;;) {
        // A TD can cross one page boundary, so 4096 bytes fit at whatever alignment. A 10000-byte
        // buffer becomes TDs of 4096, 4096 and 1808 bytes, the same count that enqueue reserved.
        unsigned n = this_sg_len < 4096 ? this_sg_len : 4096;
        // Only the TD that ends the data may be short without halting the ED.
        if (n >= data_len || (n_sg == 1 && n >= this_sg_len))
          if (!(urb->transfer_flags & URB_SHORT_NOT_OK)) info |= TD_R;
        td_fill(o, info, data, n, urb, cnt);
        this_sg_len -= n;
        data_len -= n;
        data += n;
        cnt++;
        if (this_sg_len == 0) {
          // The list may reach past the transfer: its end stops the TDs.
          if (--n_sg <= 0 || data_len == 0) break;
          sg = sg_next(sg);
          if (!sg) break;
          data = sg->dma_address;
          this_sg_len = sg->dma_length < data_len ? sg->dma_length : data_len;
        }
      }
      // A slot left over shows that enqueue reserved a TD for the closing empty packet.
      if ((urb->transfer_flags & URB_ZERO_PACKET) && cnt < urb_priv->length) {
        td_fill(o, info, 0, 0, urb, cnt);
        cnt++;
      }
      if (ed->type == PIPE_BULK) {
        hw_wmb();
        // Tells the controller that the bulk list has work again; it stops serving the list once
        // it finds none.
        ohci_writel(o, OHCI_BLF, HC_CMDSTATUS);
      }
      break;
    }
    case PIPE_CONTROL: {
      u32 info = TD_CC | TD_DP_SETUP | TD_T_DATA0;
      td_fill(o, info, urb->setup_dma, 8, urb, cnt++);
      if (data_len > 0) {
        info = TD_CC | TD_R | TD_T_DATA1;
        info |= is_out ? TD_DP_OUT : TD_DP_IN;
        td_fill(o, info, data, data_len, urb, cnt++);
      }
      // The status stage runs against the data direction, and inwards when there is no data; it
      // uses DATA1.
      info = (is_out || data_len == 0) ? TD_CC | TD_DP_IN | TD_T_DATA1 : TD_CC | TD_DP_OUT | TD_T_DATA1;
      td_fill(o, info, 0, 0, urb, cnt++);
      hw_wmb();
      ohci_writel(o, OHCI_CLF, HC_CMDSTATUS);
      break;
    }
    case PIPE_ISOCHRONOUS:
      // Begins at td_cnt because enqueue has already counted late packets as finished. With td_cnt
      // 2 of 8 packets, TDs are filled for packets 2 to 7.
      for (cnt = urb_priv->td_cnt; cnt < urb->number_of_packets; cnt++) {
        u16 frame = (u16)(urb->start_frame + cnt * urb->interval);
        td_fill(o, TD_CC | TD_ISO | frame, data + urb->iso_frame_desc[cnt].offset, urb->iso_frame_desc[cnt].length,
                urb, cnt);
      }
      if (hcd->self.bandwidth_isoc_reqs == 0) {
        if (o->flags & OHCI_QUIRK_AMD_PLL) usb_amd_quirk_pll_disable();
        if ((o->flags & OHCI_QUIRK_AMD_PREFETCH) && ohci_pci_dev(o)) sb800_prefetch(ohci_pci_dev(o), true);
      }
      periodic = hcd->self.bandwidth_isoc_reqs++ == 0 && hcd->self.bandwidth_int_reqs == 0;
      break;
  }
  if (periodic) periodic_on(o);
}

// ---- completing TDs -------------------------------------------------------------------------------

// The status of a finished TD; the URB's lengths grow by what it moved.
static int td_done(struct ohci_hcd *, struct urb *urb, struct td *td) {
  u32 tdINFO = td->hwINFO;
  int status = -EINPROGRESS;
  list_del(&td->td_list);
  if (tdINFO & TD_ISO) {
    u16 tdPSW = td->hwPSW[0];
    if ((tdINFO & TD_CC) == TD_CC) return status;  // never touched
    // The controller's packet word holds the code in its top four bits and the received length
    // below: 0x9040 means code 9 and 64 bytes.
    unsigned cc = (tdPSW >> 12) & 0xf;
    unsigned dlen;
    if (usb_pipeout(urb->pipe)) {
      dlen = urb->iso_frame_desc[td->index].length;
    } else {
      // A short inbound packet is normal for a stream and is not reported as an error.
      if (cc == TD_DATAUNDERRUN) cc = TD_CC_NOERROR;
      dlen = tdPSW & 0x3ff;
    }
    urb->actual_length += dlen;
    urb->iso_frame_desc[td->index].actual_length = dlen;
    urb->iso_frame_desc[td->index].status = cc_to_error[cc];
    return status;
  }
  unsigned cc = TD_CC_GET(tdINFO);
  if (cc == TD_DATAUNDERRUN && !(urb->transfer_flags & URB_SHORT_NOT_OK)) cc = TD_CC_NOERROR;
  // Codes 14 and 15 belong to TDs not processed, such as those of a cancelled URB, and leave the
  // status unchanged.
  if (cc != TD_CC_NOERROR && cc < 14) status = cc_to_error[cc];
  // The SETUP stage moves no data of the URB.
  if ((usb_pipetype(urb->pipe) != PIPE_CONTROL || td->index != 0) && td->hwBE != 0) {
    // A zero hwCBP means the whole buffer was used. For 64 bytes at 0x1000 with hwBE 0x103f that
    // gives 64; a transfer that stopped with hwCBP at 0x1010 gives 16.
    if (td->hwCBP == 0)
      urb->actual_length += td->hwBE - (u32)td->data_dma + 1;
    else
      urb->actual_length += td->hwCBP - (u32)td->data_dma;
  }
  return status;
}

static void finish_urb(struct ohci_hcd *o, struct urb *urb, int status) {
  struct usb_hcd *hcd = ohci_to_hcd(o);
  struct usb_endpoint_entry *ep = urb->ep;
  for (;;) {
    auto *urb_priv = (struct urb_priv *)urb->hcpriv;
    urb_free_priv(o, urb_priv);
    urb->hcpriv = nullptr;
    // No TD reported an error, so the URB succeeded.
    if (status == -EINPROGRESS) status = 0;
    switch (usb_pipetype(urb->pipe)) {
      case PIPE_ISOCHRONOUS:
        if (--hcd->self.bandwidth_isoc_reqs == 0) {
          if (o->flags & OHCI_QUIRK_AMD_PLL) usb_amd_quirk_pll_enable();
          if ((o->flags & OHCI_QUIRK_AMD_PREFETCH) && ohci_pci_dev(o)) sb800_prefetch(ohci_pci_dev(o), false);
        }
        break;
      case PIPE_INTERRUPT:
        hcd->self.bandwidth_int_reqs--;
        break;
    }
    usb_hcd_unlink_urb_from_ep(hcd, urb);
    // The completion may submit or cancel URBs, which takes this lock. The URB must already be off
    // its endpoint and without private data by then.
    spin_unlock(&o->lock);
    usb_hcd_giveback_urb(hcd, urb, status);
    spin_lock(&o->lock);
    // Tested after the completion, since that may have queued another periodic URB; the lists then
    // stay on.
    if (hcd->self.bandwidth_isoc_reqs == 0 && hcd->self.bandwidth_int_reqs == 0) {
      o->hc_control &= ~(OHCI_CTRL_PLE | OHCI_CTRL_IE);
      ohci_writel(o, o->hc_control, HC_CONTROL);
    }
    // An isochronous URB queued wholly too late goes right behind.
    if (list_empty(&ep->urb_list)) break;
    urb = list_first_entry(&ep->urb_list, struct urb, urb_list);
    auto *next = (struct urb_priv *)urb->hcpriv;
    // A td_cnt above length is the mark enqueue leaves on a wholly late URB. It has no TDs in the
    // hardware, so no done-queue entry would complete it.
    if (!next || !usb_pipeisoc(urb->pipe) || next->td_cnt <= next->length) break;
    status = 0;
  }
}

// A TD with an error halted its ED: the URB's later TDs are taken off, the ED skipped until given back.
static void ed_halted(struct ohci_hcd *, struct td *td) {
  struct urb *urb = td->urb;
  auto *urb_priv = (struct urb_priv *)urb->hcpriv;
  struct ed *ed = td->ed;
  struct list_head *tmp = td->td_list.next;
  u32 toggle = ed->hwHeadP & ED_C;
  // The skip bit takes over from the halt bit, so the ED stays stopped when the halt is cleared.
  ed->hwINFO |= ED_SKIP;
  hw_wmb();
  ed->hwHeadP &= ~ED_H;
  while (tmp != &ed->td_list) {
    struct td *next = list_entry(tmp, struct td, td_list);
    tmp = next->td_list.next;
    if (next->urb != urb) break;
    list_del_init(&next->td_list);
    // Counting the removed TDs makes the failed one complete the URB, so its status is the one
    // reported. With four TDs and a failure at index 1, two are counted here, then TD 0 and TD 1
    // bring the count to four.
    urb_priv->td_cnt++;
    // The head moves past the removed TD while the toggle carry is kept for the next URB.
    ed->hwHeadP = (next->hwNextTD & TD_MASK) | toggle;
  }
}

void ohci_add_to_done_list(struct ohci_hcd *o, struct td *td) {
  if (td->next_dl_td) return;  // already on the list
  // The ED's earlier TDs go first: they finish in order even when reported out of order.
  struct ed *ed = td->ed;
  struct td *td_prev = td;
  // If C of A, B and C is reported first, A and B are placed ahead of it; their own reports later
  // return at the first check.
  for (struct list_head *p = td->td_list.prev; p != &ed->td_list; p = p->prev) {
    struct td *td2 = list_entry(p, struct td, td_list);
    if (td2->next_dl_td) break;
    td2->next_dl_td = td_prev;
    td_prev = td2;
  }
  if (o->dl_end)
    o->dl_end->next_dl_td = td_prev;
  else
    o->dl_start = td_prev;
  // The self-pointer keeps next_dl_td non-null, which is how a listed TD is recognised, so the end
  // must be found through dl_end.
  o->dl_end = td->next_dl_td = td;  // the last one points at itself
  struct td *pend = ed->pending_td;
  if (pend && pend->next_dl_td) ed->pending_td = nullptr;
}

void ohci_take_done_queue(struct ohci_hcd *o) {
  u32 td_dma = o->hcca->done_head;
  o->hcca->done_head = 0;
  hw_wmb();
  // The controller chains finished TDs newest first through hwNextTD; ohci_add_to_done_list
  // restores the order within an ED.
  while (td_dma) {
    struct td *td = ohci_dma_to_td(o, td_dma);
    if (!td) {
      dev_err(ohci_to_hcd(o)->self.controller, "bad entry %8x\n", td_dma);
      // Without the TD there is no link to follow, so the rest of this queue is abandoned.
      break;
    }
    td->hwINFO |= TD_DONE;
    unsigned cc = TD_CC_GET(td->hwINFO);
    if (cc != TD_CC_NOERROR && (td->ed->hwHeadP & ED_H)) ed_halted(o, td);
    td_dma = td->hwNextTD & TD_MASK;
    ohci_add_to_done_list(o, td);
  }
}

static void takeback_td(struct ohci_hcd *o, struct td *td) {
  struct urb *urb = td->urb;
  auto *urb_priv = (struct urb_priv *)urb->hcpriv;
  struct ed *ed = td->ed;
  int status = td_done(o, urb, td);
  urb_priv->td_cnt++;
  if (urb_priv->td_cnt >= urb_priv->length) finish_urb(o, urb, status);
  // Checked after finish_urb, whose completion may have queued new work. An ED left empty is
  // unlinked and becomes idle once its frame has passed.
  if (list_empty(&ed->td_list)) {
    if (ed->state == ED_OPER) ohci_start_ed_unlink(o, ed);
  } else if ((ed->hwINFO & (ED_SKIP | ED_DEQUEUE)) == ED_SKIP) {
    // A halted ED runs again once its failed URB is gone.
    struct td *first = list_first_entry(&ed->td_list, struct td, td_list);
    // If the next TD is already done, it must be taken back first, and the ED stays skipped until
    // then.
    if (!(first->hwINFO & TD_DONE)) {
      ed->hwINFO &= ~ED_SKIP;
      if (ed->type == PIPE_CONTROL)
        ohci_writel(o, OHCI_CLF, HC_CMDSTATUS);
      else if (ed->type == PIPE_BULK)
        ohci_writel(o, OHCI_BLF, HC_CMDSTATUS);
    }
  }
}

static void finish_unlinks(struct ohci_hcd *o) {
  u16 tick = ohci_frame_no(o);
rescan_all:
  for (struct ed **last = &o->ed_rm_list, *ed = *last; ed; ed = *last) {
    bool running = o->rh_state == OHCI_RH_RUNNING;
    // A controller that is not running produces no more frames, so its EDs are handled without
    // waiting.
    if (running && tick_before(tick, ed->tick)) {
    skip_ed:
      last = &ed->ed_next;
      continue;
    }
    if (!list_empty(&ed->td_list)) {
      struct td *td = list_first_entry(&ed->td_list, struct td, td_list);
      u32 head = ed->hwHeadP & TD_MASK;
      // A head beyond the first TD means the controller has finished that TD and its done report
      // is still on the way.
      if (td->td_dma != head && running) goto skip_ed;
      if (td->next_dl_td) goto skip_ed;  // its give-back comes first
    }
    ed->hwHeadP &= ~ED_H;
    ed->hwNextED = 0;
    hw_wmb();
    ed->hwINFO &= ~(ED_SKIP | ED_DEQUEUE);
    *last = ed->ed_next;
    ed->ed_next = nullptr;
    bool modified = false, completed;
    do {
      completed = false;
      // Points at the hardware link that leads to the current TD: the ED's head, or the hwNextTD
      // of the last TD kept.
      u32 *prev = &ed->hwHeadP;
      struct list_head *entry, *tmp;
      for (entry = ed->td_list.next; entry != &ed->td_list; entry = tmp) {
        tmp = entry->next;
        struct td *td = list_entry(entry, struct td, td_list);
        struct urb *urb = td->urb;
        auto *urb_priv = (struct urb_priv *)urb->hcpriv;
        if (!urb->unlinked) {
          prev = &td->hwNextTD;
          continue;
        }
        // Patch the hardware chain around it, keeping the flag bits.
        u32 savebits = *prev & ~TD_MASK;
        *prev = td->hwNextTD | savebits;
        u32 tdINFO = td->hwINFO;
        // Only a TD that names its toggle changes the carry bit; one that follows the ED's toggle
        // leaves it alone.
        if ((tdINFO & TD_T) == TD_T_DATA0)
          ed->hwHeadP &= ~ED_C;
        else if ((tdINFO & TD_T) == TD_T_DATA1)
          ed->hwHeadP |= ED_C;
        td_done(o, urb, td);
        urb_priv->td_cnt++;
        if (urb_priv->td_cnt >= urb_priv->length) {
          modified = completed = true;
          finish_urb(o, urb, 0);
          break;  // the list may have changed under the completion
        }
      }
    } while (completed && !list_empty(&ed->td_list));

    if (list_empty(&ed->td_list)) {
      ed->state = ED_IDLE;
      list_del_init(&ed->in_use_list);
    } else if (o->rh_state == OHCI_RH_RUNNING) {
      // Other URBs still have TDs here, so the ED goes back on the schedule.
      ed_schedule(o, ed);
    } else {
      ed->ed_next = o->ed_rm_list;
      o->ed_rm_list = ed;
      // The ED was put back at the front, so the walk must step over it or it would meet the same
      // ED again.
      if (last == &o->ed_rm_list) last = &ed->ed_next;
    }
    // The lock was dropped in finish_urb, so the remove list may have changed and last may be
    // stale.
    if (modified) goto rescan_all;
  }

  // Restart the lists the unlinks stopped.
  if (o->rh_state == OHCI_RH_RUNNING && !o->ed_rm_list) {
    u32 command = 0, control = 0;
    if (o->ed_controltail) {
      command |= OHCI_CLF;
      if (o->flags & OHCI_QUIRK_ZFMICRO) ohci_mdelay(1);
      if (!(o->hc_control & OHCI_CTRL_CLE)) {
        control |= OHCI_CTRL_CLE;
        ohci_writel(o, 0, HC_CONTROLCURRENT);
      }
    }
    if (o->ed_bulktail) {
      command |= OHCI_BLF;
      if (o->flags & OHCI_QUIRK_ZFMICRO) ohci_mdelay(1);
      if (!(o->hc_control & OHCI_CTRL_BLE)) {
        control |= OHCI_CTRL_BLE;
        ohci_writel(o, 0, HC_BULKCURRENT);
      }
    }
    if (control) {
      o->hc_control |= control;
      if (o->flags & OHCI_QUIRK_ZFMICRO) ohci_mdelay(1);
      ohci_writel(o, o->hc_control, HC_CONTROL);
    }
    if (command) {
      if (o->flags & OHCI_QUIRK_ZFMICRO) ohci_mdelay(1);
      ohci_writel(o, command, HC_CMDSTATUS);
    }
  }
}

void ohci_work(struct ohci_hcd *o) {
  // finish_urb releases the lock, so a second caller can arrive in mid-pass. It leaves a request,
  // and the running pass goes round again.
  if (o->working) {
    o->restart_work = 1;
    return;
  }
  o->working = 1;
  do {
    // Cleared before the pass, so that a request made during it is not lost.
    o->restart_work = 0;
    while (o->dl_start) {
      struct td *td = o->dl_start;
      if (td == o->dl_end)
        o->dl_start = o->dl_end = nullptr;
      else
        o->dl_start = td->next_dl_td;
      takeback_td(o, td);
    }
    // Comes after the done list, because finish_unlinks skips an ED whose first TD still waits
    // there.
    if (o->ed_rm_list) finish_unlinks(o);
  } while (o->restart_work);
  o->working = 0;
}

// ---- submission and cancellation ------------------------------------------------------------------

int ohci_urb_enqueue(struct usb_hcd *hcd, struct urb *urb, gfp_t mem_flags) {
  struct ohci_hcd *o = hcd_to_ohci(hcd);
  unsigned pipe = urb->pipe;
  unsigned long flags;
  spin_lock_irqsave(&o->lock, flags);
  // The lock keeps two submitters from creating two EDs for one endpoint, and allocation under it
  // must not sleep.
  struct ed *ed = ed_get(o, urb->ep, urb->dev, pipe, urb->interval, GFP_ATOMIC);  // under the lock
  spin_unlock_irqrestore(&o->lock, flags);
  if (!ed) return -ENOMEM;

  int size = 0;
  switch (ed->type) {
    case PIPE_CONTROL:
      // The data stage gets a single TD, which is filled with at most 4096 bytes. The two TDs
      // counted next are SETUP and status.
      if (urb->transfer_buffer_length > 4096) return -EMSGSIZE;
      size = 2;
      [[fallthrough]];
    default:
      if (urb->num_mapped_sgs > 0 && urb->sg) {
        // Each entry as far as the transfer reaches into it, as the TDs are filled.
        struct scatterlist *sg = urb->sg;
        unsigned left = urb->transfer_buffer_length;
        for (int i = 0; i < urb->num_mapped_sgs && sg && left; i++, sg = sg_next(sg)) {
          unsigned n = sg->dma_length < left ? sg->dma_length : left;
          size += (n + 4095) / 4096;
          left -= n;
        }
      } else {
        size += (urb->transfer_buffer_length + 4095) / 4096;
      }
      // A control URB has no zero-length data TD: its status stage ends it.
      if (size == 0) {
        // A zero-length bulk or interrupt transfer still needs one empty TD.
        size++;
      } else if (ed->type != PIPE_CONTROL && (urb->transfer_flags & URB_ZERO_PACKET) &&
                 usb_endpoint_maxp(&urb->ep->desc) &&
                 urb->transfer_buffer_length % usb_endpoint_maxp(&urb->ep->desc) == 0) {
        // 128 bytes with a packet size of 64 need one data TD and one empty TD, since no short
        // packet would mark the end.
        size++;
      }
      break;
    case PIPE_ISOCHRONOUS:
      size = urb->number_of_packets;
      break;
  }
  // The count is stored in 16 bits.
  if (size <= 0 || size > 0xffff) return -EINVAL;

  auto *urb_priv = (struct urb_priv *)kzalloc(sizeof(struct urb_priv) + (size_t)size * sizeof(struct td *), mem_flags);
  if (!urb_priv) return -ENOMEM;
  INIT_LIST_HEAD(&urb_priv->pending);
  urb_priv->length = (u16)size;
  urb_priv->ed = ed;
  for (int i = 0; i < size; i++) {
    urb_priv->td[i] = td_alloc(o, mem_flags);
    if (!urb_priv->td[i]) {
      // Limits the clean-up to the TDs that were really allocated.
      urb_priv->length = (u16)i;
      urb_free_priv(o, urb_priv);
      return -ENOMEM;
    }
  }

  spin_lock_irqsave(&o->lock, flags);
  int retval = 0;
  bool new_stream = false;
  // Tested under the lock, as the controller may have stopped while the TDs were being allocated.
  if (!hcd_flag(hcd, HCD_FLAG_HW_ACCESSIBLE) || o->rh_state != OHCI_RH_RUNNING) {
    retval = -ENODEV;
    goto fail;
  }
  retval = usb_hcd_link_urb_to_ep(hcd, urb);
  if (retval) goto fail;

  if (ed->state == ED_IDLE) {
    retval = ed_schedule(o, ed);
    if (retval < 0) {
      usb_hcd_unlink_urb_from_ep(hcd, urb);
      goto fail;
    }
    // The watchdog runs while EDs are in use.
    if (o->prev_frame_no == IO_WATCHDOG_OFF && list_empty(&o->eds_in_use) && !(o->flags & OHCI_QUIRK_QEMU)) {
      o->prev_frame_no = ohci_frame_no(o);
      mod_timer(&o->io_watchdog, jiffies + __msecs_to_jiffies(IO_WATCHDOG_DELAY_MS));
    }
    list_add(&ed->in_use_list, &o->eds_in_use);
    new_stream = ed->type == PIPE_ISOCHRONOUS;
  } else if (ed->type == PIPE_ISOCHRONOUS && ed->state == ED_UNLINK &&
             list_is_first(&urb->urb_list, &urb->ep->urb_list)) {
    // The stream ended and its ED is still being unlinked: no URB before this one gives it back, so it
    // starts anew as on an idle ED rather than continuing from the last frame.
    new_stream = true;
  } else if (ed->type == PIPE_ISOCHRONOUS) {
    u16 next = (u16)(ohci_frame_no(o) + 1);
    u16 frame = (u16)(ed->last_iso + ed->interval);
    u16 length = (u16)(ed->interval * (size - 1));
    if (tick_before(frame, next)) {
      // With interval 8, a due frame of 100 and next at 117, this adds 24 and gives 124, the first
      // of 100, 108, 116, 124 that is not past. The mask needs an interval that is a power of two.
      if (urb->transfer_flags & URB_ISO_ASAP) {
        // The first slot of the stream not in the past.
        frame = (u16)(frame + ((u16)(next - frame + ed->interval - 1) & (u16)-(int)ed->interval));
      } else {
        // Late packets are skipped.
        urb_priv->td_cnt = (u16)(((u16)(next - frame) + ed->interval - 1) / ed->interval);
        // For the same numbers three packets are skipped. The extra step lifts td_cnt above
        // length, the mark finish_urb looks for.
        if (urb_priv->td_cnt >= urb_priv->length) ++urb_priv->td_cnt;  // wholly late
      }
    }
    urb->start_frame = frame;
    ed->last_iso = (u16)(frame + length);
  }
  if (new_stream) {
    u16 frame = ohci_frame_no(o);
    // Starts at least 8 frames ahead before rounding down to the interval and adding the branch:
    // frame 100, interval 8 and branch 3 give 108, then 104, then 107.
    frame = (u16)(frame + (ed->interval > 8 ? ed->interval : 8));
    frame &= (u16)~(ed->interval - 1);
    frame |= ed->branch;
    urb->start_frame = frame;
    ed->last_iso = (u16)(frame + ed->interval * (size - 1));
  }
  // Must be set before td_submit_urb, which finds the ED and the TDs through it.
  urb->hcpriv = urb_priv;
  td_submit_urb(o, urb);
  spin_unlock_irqrestore(&o->lock, flags);
  return 0;

fail:
  // The ED stays with the endpoint for the next submission.
  urb_free_priv(o, urb_priv);
  spin_unlock_irqrestore(&o->lock, flags);
  return retval;
}

int ohci_urb_dequeue(struct usb_hcd *hcd, struct urb *urb, int status) {
  struct ohci_hcd *o = hcd_to_ohci(hcd);
  unsigned long flags;
  spin_lock_irqsave(&o->lock, flags);
  int rc = usb_hcd_check_unlink_urb(hcd, urb, status);
  if (rc == 0) {
    auto *urb_priv = (struct urb_priv *)urb->hcpriv;
    // The URB is not given back here: its ED is unlinked first and finish_unlinks removes the TDs
    // a frame later. An ED already being unlinked needs no second start.
    if (urb_priv && urb_priv->ed->state == ED_OPER) ohci_start_ed_unlink(o, urb_priv->ed);
    // A stopped controller raises no frame interrupt, so the clean-up runs at once.
    if (o->rh_state != OHCI_RH_RUNNING) ohci_work(o);
  }
  spin_unlock_irqrestore(&o->lock, flags);
  return rc;
}

void ohci_endpoint_disable(struct usb_hcd *hcd, struct usb_endpoint_entry *ep) {
  struct ohci_hcd *o = hcd_to_ohci(hcd);
  unsigned long flags;
  unsigned limit = 1000;
rescan:
  spin_lock_irqsave(&o->lock, flags);
  auto *ed = (struct ed *)ep->hcpriv;
  if (!ed) goto done;
  if (o->rh_state != OHCI_RH_RUNNING) {
  sanitize:
    // Also entered after the timeout: the state is forced to idle and ohci_work gives back what it
    // can.
    ed->state = ED_IDLE;
    ohci_work(o);
  }
  switch (ed->state) {
    case ED_UNLINK:
      if (limit-- == 0) {
        dev_warn(hcd->self.controller, "ED unlink timeout\n");
        goto sanitize;
      }
      // The lock must be released before sleeping, and the jump back reads the endpoint's ED
      // afresh.
      spin_unlock_irqrestore(&o->lock, flags);
      schedule_timeout_uninterruptible(1);
      goto rescan;
    case ED_IDLE:
      if (list_empty(&ed->td_list)) {
        // Forced idle, it may still wait on the remove list for a frame that never came.
        for (struct ed **p = &o->ed_rm_list; *p; p = &(*p)->ed_next)
          if (*p == ed) {
            *p = ed->ed_next;
            break;
          }
        list_del_init(&ed->in_use_list);
        // The dummy belongs to the ED and not to an URB, so it is freed here.
        ohci_td_free(o, ed->dummy);
        ed_free(o, ed);
        break;
      }
      [[fallthrough]];
    default:
      // The ED itself stays allocated, as TDs or the schedule may still refer to it.
      dev_err(hcd->self.controller, "leak ed %p (#%02x) state %d%s\n", ed, ep->desc.bEndpointAddress, ed->state,
              list_empty(&ed->td_list) ? "" : " (has tds)");
      ohci_td_free(o, ed->dummy);
      break;
  }
  // The next submission on this endpoint builds a new ED.
  ep->hcpriv = nullptr;
done:
  spin_unlock_irqrestore(&o->lock, flags);
}

}  // namespace ohci
