// The EHCI asynchronous schedule: control and bulk transfers as chains of
// qTDs appended to their endpoint's queue head behind a dummy qTD, the
// circular list of queue heads, the scan of finished qTDs with software
// retries of transaction errors, and unlinking through the doorbell (IAA)
// cycle with its watchdog.
#include "ehci.h"

#include "nolvo/bitops.h"
#include "nolvo/bug.h"
#include "nolvo/device.h"
#include "nolvo/dmapool.h"
#include "nolvo/errno.h"
#include "nolvo/printk.h"
#include "nolvo/scatterlist.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/usb.h"
#include "nolvo/usb_hub.h"

namespace ehci {

constexpr int ECOMM_ERR = 70;  // communication error on send: a data buffer error on OUT

// Both keep the compiler from moving descriptor accesses across them. They stand where one store
// has to come before the next, or a status read before what depends on it.
static inline void hw_wmb() { barrier(); }
static inline void hw_rmb() { barrier(); }

// ---- qTDs and queue heads --------------------------------------------------------------------------

static void qtd_init(struct ehci_qtd *qtd, dma_address dma) {
  memset(qtd->hw, 0, sizeof(*qtd->hw));
  qtd->qtd_dma = dma;
  // Halted and with no successor, a fresh qTD is one the controller will not run. That is what
  // lets it serve as the dummy at the end of a queue.
  qtd->hw->hw_token = QTD_STS_HALT;
  qtd->hw->hw_next = LIST_END;
  qtd->hw->hw_alt_next = LIST_END;
  INIT_LIST_HEAD(&qtd->qtd_list);
  qtd->urb = nullptr;
  qtd->length = 0;
}

static struct ehci_qtd *ehci_qtd_alloc(struct ehci_hcd *e, gfp_t flags) {
  auto *qtd = (struct ehci_qtd *)kzalloc(sizeof(struct ehci_qtd), flags);
  if (!qtd) return nullptr;
  dma_address dma;
  // A qTD has two parts: this software record and the hardware part from the DMA pool. The bus
  // address is kept because both the chain links and the later free need it.
  qtd->hw = (struct ehci_qtd_hw *)dma_pool_alloc(e->qtd_pool, flags, &dma);
  if (!qtd->hw) {
    kfree(qtd);
    return nullptr;
  }
  qtd_init(qtd, dma);
  return qtd;
}

static void ehci_qtd_free(struct ehci_hcd *e, struct ehci_qtd *qtd) {
  dma_pool_free(e->qtd_pool, qtd->hw, qtd->qtd_dma);
  kfree(qtd);
}

struct ehci_qh *ehci_qh_alloc(struct ehci_hcd *e, gfp_t flags) {
  auto *qh = (struct ehci_qh *)kzalloc(sizeof(struct ehci_qh), flags);
  if (!qh) return nullptr;
  qh->hw = (struct ehci_qh_hw *)dma_pool_zalloc(e->qh_pool, flags, &qh->qh_dma);
  if (!qh->hw) goto fail;
  INIT_LIST_HEAD(&qh->qtd_list);
  INIT_LIST_HEAD(&qh->intr_node);
  INIT_LIST_HEAD(&qh->unlink_node);
  INIT_LIST_HEAD(&qh->ps.ps_list);
  qh->ps.phase = NO_FRAME;
  // A queue head owns a dummy from the start, so the first chain is appended in the same way as
  // later ones.
  qh->dummy = ehci_qtd_alloc(e, flags);
  if (!qh->dummy) goto fail_hw;
  return qh;
fail_hw:
  dma_pool_free(e->qh_pool, qh->hw, qh->qh_dma);
fail:
  kfree(qh);
  return nullptr;
}

void ehci_qh_destroy(struct ehci_hcd *e, struct ehci_qh *qh) {
  // Leftovers are only logged and the memory is freed all the same, so the caller must have
  // unlinked and emptied the queue head.
  if (!list_empty(&qh->qtd_list) || qh->qh_next) dev_err(ehci_to_hcd(e)->self.controller, "unused qh not empty!\n");
  if (qh->dummy) ehci_qtd_free(e, qh->dummy);
  dma_pool_free(e->qh_pool, qh->hw, qh->qh_dma);
  kfree(qh);
}

void ehci_qtd_list_free(struct ehci_hcd *e, struct list_head *head) {
  struct ehci_qtd *qtd, *tmp;
  list_for_each_entry_safe(qtd, tmp, head, qtd_list) {
    list_del(&qtd->qtd_list);
    ehci_qtd_free(e, qtd);
  }
}

// Fills one qTD with up to five pages of the buffer; short packets may only end a transfer.
static size_t ehci_fill_qtd(struct ehci_qtd *qtd, dma_address buf, size_t len, u32 token, unsigned maxpacket) {
  struct ehci_qtd_hw *hw = qtd->hw;
  hw->hw_buf[0] = buf;
  hw->hw_buf_hi[0] = 0;
  // The first page counts only from the buffer's offset to its end. With offset 0xf00, 20000 bytes
  // and 512-byte packets that is 256 bytes, and four more pages make 16640. Data remains after
  // this qTD, so the odd 256 bytes are cut off and it carries 16384. Otherwise a short packet
  // would go out in the middle of the transfer.
  size_t count = 0x1000 - (buf & 0x0fff);
  if (len < count) {
    count = len;
  } else {
    buf += 0x1000;
    buf &= ~0x0fffu;
    for (int i = 1; count < len && i < 5; i++) {
      hw->hw_buf[i] = buf;
      hw->hw_buf_hi[i] = 0;
      buf += 0x1000;
      count = count + 0x1000 < len ? count + 0x1000 : len;
    }
    if (count != len) count -= count % maxpacket;
  }
  hw->hw_token = token | (u32)(count << 16);
  qtd->length = count;
  return count;
}

// ---- building a chain -----------------------------------------------------------------------------

static unsigned ep_maxpacket(struct urb *urb) { return (unsigned)usb_endpoint_maxp(&urb->ep->desc) & 0x7ff; }

// The chain of qTDs of a control, bulk or interrupt URB in `head`; false when out of memory (the chain is freed).
bool ehci_build_qtd_chain(struct ehci_hcd *e, struct urb *urb, struct list_head *head, gfp_t flags) {
  u32 token = (EHCI_TUNE_CERR << 10) | QTD_STS_ACTIVE;
  struct ehci_qtd *qtd = ehci_qtd_alloc(e, flags), *qtd_prev;
  if (!qtd) return false;
  list_add_tail(&qtd->qtd_list, head);
  qtd->urb = urb;
  size_t len = urb->transfer_buffer_length;
  bool is_input = usb_pipein(urb->pipe);

  if (usb_pipecontrol(urb->pipe)) {
    // The setup packet has its own DMA buffer and is 8 bytes long. The token has no toggle bit
    // yet, so it goes out as DATA0.
    ehci_fill_qtd(qtd, urb->setup_dma, 8, token | (PID_SETUP << 8), 8);
    token ^= QTD_TOGGLE;  // the data stage starts with DATA1
    qtd_prev = qtd;
    qtd = ehci_qtd_alloc(e, flags);
    if (!qtd) goto cleanup;
    qtd->urb = urb;
    qtd_prev->hw->hw_next = qtd->qtd_dma;
    list_add_tail(&qtd->qtd_list, head);
    if (len == 0) token |= PID_IN << 8;  // no data stage: the status stage is IN
  }

  {
    struct scatterlist *sg = nullptr;
    int i = 0;
    dma_address buf;
    size_t this_sg_len;
    if (urb->num_sgs) {
      sg = urb->sg;
      buf = sg->dma_address;
      // A scatter entry may be longer than what the URB still asks for, so it is cut to the
      // remaining length.
      this_sg_len = sg->dma_length < len ? sg->dma_length : len;
    } else {
      buf = urb->transfer_dma;
      this_sg_len = len;
    }
    if (is_input) token |= PID_IN << 8;
    unsigned maxpacket = ep_maxpacket(urb);
    // Data qTDs; the first of a transfer with no data is the zero-length one.
    for (;;) {
      size_t this_qtd_len = ehci_fill_qtd(qtd, buf, this_sg_len, token, maxpacket ? maxpacket : 8);
      this_sg_len -= this_qtd_len;
      len -= this_qtd_len;
      buf += (dma_address)this_qtd_len;
      // A short read on an IN qTD stops the queue at this URB.
      if (is_input) qtd->hw->hw_alt_next = e->async->hw->hw_alt_next;
      if (maxpacket && (maxpacket & (this_qtd_len + (maxpacket - 1))) == 0) token ^= QTD_TOGGLE;
      if (this_sg_len == 0) {
        // The loop ends when the URB's length is used up or the scatter entries run out. Entries
        // do not share a qTD: each new one starts with a qTD of its own.
        if (len == 0 || !sg) break;
        sg = sg_next(sg);
        if (!sg || ++i >= urb->num_sgs) break;
        buf = sg->dma_address;
        this_sg_len = sg->dma_length < len ? sg->dma_length : len;
      }
      qtd_prev = qtd;
      qtd = ehci_qtd_alloc(e, flags);
      if (!qtd) goto cleanup;
      qtd->urb = urb;
      qtd_prev->hw->hw_next = qtd->qtd_dma;
      list_add_tail(&qtd->qtd_list, head);
    }
  }

  // A short read just completes the URB unless short reads are errors.
  if (!(urb->transfer_flags & URB_SHORT_NOT_OK) || usb_pipecontrol(urb->pipe)) qtd->hw->hw_alt_next = LIST_END;

  // A control transfer with data still lacks its status stage. An OUT transfer with
  // URB_ZERO_PACKET whose length is a multiple of the packet size, such as 1024 bytes at 512, gets
  // an empty packet so that the device can tell where it ends.
  if (urb->transfer_buffer_length) {
    bool one_more = false;
    if (usb_pipecontrol(urb->pipe)) {
      one_more = true;
      token ^= 0x0100;  // the status stage reverses the direction
      token |= QTD_TOGGLE;
    } else if (usb_pipeout(urb->pipe) && (urb->transfer_flags & URB_ZERO_PACKET) && ep_maxpacket(urb) &&
               !(urb->transfer_buffer_length % ep_maxpacket(urb))) {
      one_more = true;
    }
    if (one_more) {
      qtd_prev = qtd;
      qtd = ehci_qtd_alloc(e, flags);
      if (!qtd) goto cleanup;
      qtd->urb = urb;
      qtd_prev->hw->hw_next = qtd->qtd_dma;
      list_add_tail(&qtd->qtd_list, head);
      // With a length of 0, ehci_fill_qtd does not reach its modulo, so a packet size of 0 can be
      // passed.
      ehci_fill_qtd(qtd, 0, 0, token, 0);
    }
  }

  // Only the last qTD asks for an interrupt on completion, not each one of a long chain.
  if (!(urb->transfer_flags & URB_NO_INTERRUPT)) qtd->hw->hw_token |= QTD_IOC;
  return true;

cleanup:
  // The qTDs made so far are all on the list, so this frees the whole partial chain.
  ehci_qtd_list_free(e, head);
  return false;
}

// ---- queue heads ------------------------------------------------------------------------------------

static struct ehci_qh *ehci_make_qh(struct ehci_hcd *e, struct urb *urb, gfp_t flags) {
  struct ehci_qh *qh = ehci_qh_alloc(e, flags);
  if (!qh) return nullptr;
  unsigned type = usb_pipetype(urb->pipe);
  unsigned maxp = (unsigned)usb_endpoint_maxp(&urb->ep->desc);
  unsigned mult = (unsigned)usb_endpoint_maxp_mult(&urb->ep->desc);
  if (maxp > 1024) {
    ehci_qh_destroy(e, qh);
    return nullptr;
  }
  struct usb_device *udev = urb->dev;
  // The device address takes bits 0 to 6 and the endpoint number bits 8 to 11, from where
  // ehci_qh_refresh reads it back.
  u32 info1 = (u32)usb_pipedevice(urb->pipe) | (u32)usb_pipeendpoint(urb->pipe) << 8;
  u32 info2 = 0;
  switch (udev->speed) {
    case USB_SPEED_LOW:
    case USB_SPEED_FULL: {
      if (udev->speed == USB_SPEED_LOW) info1 |= QH_LOW_SPEED;
      // With QH_TOGGLE_CTL the controller takes DATA0 or DATA1 from each qTD, as the stages of a
      // control transfer need. For the other types the toggle in the overlay runs on from one qTD
      // to the next.
      if (type == PIPE_CONTROL) info1 |= QH_CONTROL_EP | QH_TOGGLE_CTL;
      info1 |= maxp << 16;
      info2 |= EHCI_TUNE_MULT_TT << 30;
      info2 |= (u32)udev->ttport << 23;
      // The address of the translator's hub, unless the translator is the root hub's own.
      if (udev->tt && udev->tt->hub && udev->tt->hub != ehci_to_hcd(e)->self.root_hub)
        info2 |= (u32)udev->tt->hub->devnum << 16;
      break;
    }
    case USB_SPEED_HIGH:
      info1 |= QH_HIGH_SPEED;
      if (type == PIPE_CONTROL) {
        info1 |= (EHCI_TUNE_RL_HS << 28) | (64u << 16) | QH_TOGGLE_CTL;
        info2 |= EHCI_TUNE_MULT_HS << 30;
      } else if (type == PIPE_BULK) {
        info1 |= (EHCI_TUNE_RL_HS << 28) | (maxp << 16);
        info2 |= EHCI_TUNE_MULT_HS << 30;
      } else {
        info1 |= maxp << 16;
        info2 |= mult << 30;
      }
      break;
    default:
      ehci_qh_destroy(e, qh);
      return nullptr;
  }
  if (type == PIPE_INTERRUPT) ehci_make_intr_ps(e, qh, urb);
  qh->qh_state = QH_STATE_IDLE;
  qh->hw->hw_info1 = info1;
  qh->hw->hw_info2 = info2;
  qh->is_out = !usb_pipein(urb->pipe);
  qh->udev = udev;
  // A 1 here means that the toggle in the overlay is to be kept. A new queue head has a zeroed
  // overlay, which already stands for DATA0.
  usb_settoggle(udev, usb_pipeendpoint(urb->pipe), qh->is_out, 1);
  return qh;
}

// Prepares an idle queue head's overlay before it is linked.
void ehci_qh_refresh(struct ehci_hcd *e, struct ehci_qh *qh) {
  struct ehci_qh_hw *hw = qh->hw;
  if (list_empty(&qh->qtd_list)) return;
  struct ehci_qtd *qtd = list_first_entry(&qh->qtd_list, struct ehci_qtd, qtd_list);
  // An active overlay holds a qTD that the controller had begun. It is left to continue there, and
  // only the pointer to the qTD after it is renewed.
  if (hw->hw_token & QTD_STS_ACTIVE) {
    hw->hw_qtd_next = qtd->hw->hw_next;
    if (qh->should_be_inactive) dev_warn(ehci_to_hcd(e)->self.controller, "qh %p should be inactive!\n", qh);
  } else {
    // Otherwise the controller has to load the first qTD itself. It does so because the token
    // below loses its active and halted bits; just the toggle and the ping state survive.
    hw->hw_qtd_next = qtd->qtd_dma;
    hw->hw_alt_next = LIST_END;
    // The device's toggle decides unless the qTDs carry it.
    if (!(hw->hw_info1 & QH_TOGGLE_CTL)) {
      struct usb_device *udev = qtd->urb->dev;
      unsigned epnum = (hw->hw_info1 >> 8) & 0xf;
      // A cleared bit is how ehci_endpoint_reset asks for a new start at DATA0. It is set again at
      // once, so that later refreshes keep the running toggle.
      if (!usb_gettoggle(udev, epnum, qh->is_out)) {
        hw->hw_token &= ~QTD_TOGGLE;
        usb_settoggle(udev, epnum, qh->is_out, 1);
      }
    }
    hw->hw_token &= QTD_TOGGLE | QTD_STS_PING;
  }
  qh->should_be_inactive = false;
}

// ---- the enable handshake --------------------------------------------------------------------------

void ehci_poll_ass(struct ehci_hcd *e) {
  if (e->rh_state != EHCI_RH_RUNNING) return;
  u32 want = e->command & CMD_ASE;
  u32 actual = ehci_op_read(e, USBSTS) & STS_ASS;
  // CMD_ASE is bit 5 and STS_ASS bit 15, so a shift by 10 lines them up: 0x20 becomes 0x8000. The
  // enable bit should not be changed while the two differ, so the timer looks again, at most twice
  // in a row, before the code goes on regardless.
  if ((want << 10) != actual) {
    // The controller has not followed the last change yet.
    if (e->ASS_poll_count++ < 2) {
      ehci_enable_event(e, EHCI_HRTIMER_POLL_ASS, true);
      return;
    }
  }
  e->ASS_poll_count = 0;
  // Switching on happens at once, but switching off is left to a timer event, so a short gap
  // between transfers does not stop the schedule.
  if (want == 0) {
    if (e->async_count > 0) {
      e->command |= CMD_ASE;
      ehci_op_write(e, USBCMD, e->command);
      ehci_op_read(e, USBCMD);
    }
  } else if (e->async_count == 0) {
    ehci_enable_event(e, EHCI_HRTIMER_DISABLE_ASYNC, true);
  }
}

// Event 10: the schedule stayed empty, so the controller stops reading it.
void ehci_disable_async(struct ehci_hcd *e) {
  if (e->async_count) return;
  e->command &= ~CMD_ASE;
  ehci_op_write(e, USBCMD, e->command);
}

static void enable_async(struct ehci_hcd *e) {
  // async_count covers the queue heads that are linked and those still being unlinked. Only the
  // step from 0 to 1 has work to do, and it also cancels a stop that is still pending.
  if (e->async_count++) return;
  e->enabled_hrtimer_events &= ~(1u << EHCI_HRTIMER_DISABLE_ASYNC);
  ehci_poll_ass(e);
  ehci_arm_io_watchdog(e);
}

static void disable_async(struct ehci_hcd *e) {
  if (--e->async_count) return;
  ehci_poll_ass(e);
}

static void ehci_link_async_qh(struct ehci_hcd *e, struct ehci_qh *qh) {
  if (qh->clearing_tt) return;  // linked again when the translator's buffer is cleared
  WARN_ON(qh->qh_state != QH_STATE_IDLE);
  ehci_qh_refresh(e, qh);
  struct ehci_qh *head = e->async;
  // The new queue head goes right behind the list head. Its own links are filled in before the
  // barrier, so a controller that follows the head's new pointer finds a valid successor there.
  qh->qh_next = head->qh_next;
  qh->hw->hw_next = head->hw->hw_next;
  hw_wmb();
  head->qh_next = qh;
  head->hw->hw_next = qh->qh_dma | Q_TYPE_QH;
  qh->qh_state = QH_STATE_LINKED;
  qh->xacterrs = 0;
  qh->unlink_reason = 0;
  enable_async(e);
}

// ---- unlinking ---------------------------------------------------------------------------------------

static void start_iaa_cycle(struct ehci_hcd *e) {
  // A stopped controller holds no queue head, so the unlink can end at once. Otherwise the
  // doorbell is rung for one cycle at a time; a queue head that comes along meanwhile waits on
  // async_unlink. The watchdog event covers an interrupt that gets lost.
  if (e->rh_state < EHCI_RH_RUNNING) {
    ehci_end_unlink_async(e);
  } else if (e->rh_state == EHCI_RH_RUNNING && !e->iaa_in_progress) {
    hw_wmb();
    ehci_op_write(e, USBCMD, e->command | CMD_IAAD);
    ehci_op_read(e, USBCMD);
    e->iaa_in_progress = true;
    ehci_enable_event(e, EHCI_HRTIMER_IAA_WATCHDOG, true);
  }
}

static void single_unlink_async(struct ehci_hcd *e, struct ehci_qh *qh) {
  qh->qh_state = QH_STATE_UNLINK_WAIT;
  list_add_tail(&qh->unlink_node, &e->async_unlink);
  // The list has no back links, so the predecessor is found from the head, and qh must be on the
  // list or the walk runs off its end. The hw_next of qh itself is left alone: a controller still
  // reading it finds its way back into the ring.
  struct ehci_qh *prev = e->async;
  while (prev->qh_next != qh) prev = prev->qh_next;
  prev->hw->hw_next = qh->hw->hw_next;
  prev->qh_next = qh->qh_next;
  // A scan may be under way with this queue head as its next stop, so the cursor moves past it.
  if (e->qh_scan_next == qh) e->qh_scan_next = qh->qh_next;
}

static void ehci_start_unlink_async(struct ehci_hcd *e, struct ehci_qh *qh) {
  if (qh->qh_state != QH_STATE_LINKED) return;
  single_unlink_async(e, qh);
  start_iaa_cycle(e);
}


void ehci_end_unlink_async(struct ehci_hcd *e) {
  // On a running controller a queue head goes through two doorbell cycles. After the first it
  // moves from UNLINK_WAIT to UNLINK and another cycle starts; after the second it goes to
  // async_idle, where the loop at the end gives back finished URBs and links it again if work is
  // left.
  if (list_empty(&e->async_unlink)) return;
  struct ehci_qh *qh = list_first_entry(&e->async_unlink, struct ehci_qh, unlink_node);
  // This is true when a completion in the loop below has led back here. The nested call then only
  // moves queue heads along, and the outer loop deals with those on async_idle.
  bool early_exit = e->async_unlinking;
  bool wait = false;

  if (e->rh_state < EHCI_RH_RUNNING) {
    list_splice_tail_init(&e->async_unlink, &e->async_idle);
  } else if (qh->qh_state == QH_STATE_UNLINK) {
    list_move_tail(&qh->unlink_node, &e->async_idle);
  } else {
    // The controller may still hold it: it is safe once it stopped or its state stopped changing.
    struct ehci_qh_hw *hw = qh->hw;
    bool safe = (qh->unlink_reason & (QH_UNLINK_HALTED | QH_UNLINK_SHORT_READ | QH_UNLINK_DUMMY_OVERLAY)) ||
                ((qh->unlink_reason & QH_UNLINK_QUEUE_EMPTY) && list_empty(&qh->qtd_list)) ||
                (hw->hw_token & QTD_STS_HALT);
    // A changed qTD pointer or token means that the controller is still at work, so the new values
    // are stored and a timer event compares again. old_current is reset to ~0, which is no qTD
    // address, so at least two samples are taken.
    if (!safe && (hw->hw_current != e->old_current || hw->hw_token != e->old_token)) {
      e->old_current = hw->hw_current;
      e->old_token = hw->hw_token;
      ehci_enable_event(e, EHCI_HRTIMER_ACTIVE_UNLINK, true);
      return;
    }
    qh->qh_state = QH_STATE_UNLINK;
    early_exit = true;
  }
  e->old_current = ~0u;
  if (!list_empty(&e->async_unlink)) start_iaa_cycle(e);
  if (early_exit || wait) return;

  e->async_unlinking = true;
  while (!list_empty(&e->async_idle)) {
    qh = list_first_entry(&e->async_idle, struct ehci_qh, unlink_node);
    list_del_init(&qh->unlink_node);
    qh->qh_state = QH_STATE_IDLE;
    qh->qh_next = nullptr;
    if (!list_empty(&qh->qtd_list)) ehci_qh_completions(e, qh);
    // Unfinished URBs, or ones queued during the unlink, bring the queue head back. It is linked
    // before disable_async drops the old count, so async_count does not touch 0 in between and the
    // schedule keeps running.
    if (!list_empty(&qh->qtd_list) && e->rh_state == EHCI_RH_RUNNING) ehci_link_async_qh(e, qh);
    disable_async(e);
  }
  e->async_unlinking = false;
}

// Event 5: the queue head's state may have stopped changing now.
void ehci_handle_active_unlink(struct ehci_hcd *e) { ehci_end_unlink_async(e); }

// Event 8: a doorbell interrupt that never came.
void ehci_iaa_watchdog(struct ehci_hcd *e) {
  if (!e->iaa_in_progress || e->rh_state != EHCI_RH_RUNNING) return;
  u32 cmd = ehci_op_read(e, USBCMD);
  u32 status = ehci_op_read(e, USBSTS);
  // If the controller did finish the cycle, the status bit is acknowledged so that it is not taken
  // for the end of the next one. The unlink goes on in either case.
  if ((status & STS_IAA) || !(cmd & CMD_IAAD)) ehci_op_write(e, USBSTS, STS_IAA);
  e->iaa_in_progress = false;
  ehci_end_unlink_async(e);
}

// Event 7: unlink the empty queue heads, one per cycle.
void ehci_unlink_empty_async(struct ehci_hcd *e) {
  struct ehci_qh *qh_to_unlink = nullptr;
  int count = 0;
  for (struct ehci_qh *qh = e->async->qh_next; qh; qh = qh->qh_next) {
    if (list_empty(&qh->qtd_list) && qh->qh_state == QH_STATE_LINKED) {
      ++count;
      // ehci_scan_async stamps a queue head when it runs empty. Stamped 5, with the event then
      // armed and the cycle raised to 6, it is unlinked when the event fires. Stamped 6 while that
      // event was already pending, it is passed over once, and the next event, in cycle 7, takes
      // it.
      if (qh->unlink_cycle != e->async_unlink_cycle) qh_to_unlink = qh;
    }
  }
  if (list_empty(&e->async_unlink) && qh_to_unlink) {
    qh_to_unlink->unlink_reason |= QH_UNLINK_QUEUE_EMPTY;
    ehci_start_unlink_async(e, qh_to_unlink);
    --count;
  }
  if (count > 0) {
    ehci_enable_event(e, EHCI_HRTIMER_ASYNC_UNLINKS, true);
    ++e->async_unlink_cycle;
  }
}

// ---- completions -----------------------------------------------------------------------------------

void ehci_urb_done(struct ehci_hcd *e, struct urb *urb, int status) {
  struct usb_hcd *hcd = ehci_to_hcd(e);
  if (usb_pipeint(urb->pipe)) hcd->self.bandwidth_int_reqs--;
  // For an URB that was not cancelled, -EINPROGRESS means that no error was met and -EREMOTEIO
  // that it was merely short. Both are reported as success.
  if (!urb->unlinked && (status == -EINPROGRESS || status == -EREMOTEIO)) status = 0;
  usb_hcd_unlink_urb_from_ep(hcd, urb);
  usb_hcd_giveback_urb(hcd, urb, status);
}

// The status of a finished qTD; the URB's length grows by what it moved.
static int qtd_copy_status(struct ehci_hcd *e, struct urb *urb, size_t length, u32 token) {
  (void)e;
  int status = -EINPROGRESS;
  // The token counts the bytes not moved: a qTD of 1024 bytes with 24 left adds 1000. The setup
  // packet is no part of the URB's data and does not count.
  if (QTD_PID(token) != PID_SETUP) urb->actual_length += (u32)(length - QTD_LENGTH(token));
  if (urb->unlinked) return status;
  if (QTD_PID(token) == PID_IN && QTD_LENGTH(token)) status = -EREMOTEIO;
  // The order of the tests matters. Babble comes first, as it halts the queue whatever the error
  // counter says. A halt with tries left on the counter was not caused by repeated errors, so it
  // is taken for a stall and becomes -EPIPE.
  if (token & QTD_STS_HALT) {
    if (token & QTD_STS_BABBLE)
      status = -EOVERFLOW;
    else if ((token & QTD_STS_MMF) && QTD_PID(token) == PID_IN)
      status = -EPROTO;
    else if (QTD_CERR(token))
      status = -EPIPE;
    else if (token & QTD_STS_MMF)
      status = -EPROTO;
    else if (token & QTD_STS_DBE)
      status = QTD_PID(token) == PID_IN ? -ENOSR : -ECOMM_ERR;
    else
      status = -EPROTO;  // transaction error or anything else
  }
  return status;
}

// A failed or unlinked split transfer may leave the translator's buffer busy: the hub driver clears it,
// and the queue head waits for that before it is linked again.
static void ehci_clear_tt_buffer(struct ehci_hcd *e, struct ehci_qh *qh, struct urb *urb, u32) {
  struct usb_device *udev = urb->dev;
  if (!udev->tt || udev->speed == USB_SPEED_HIGH || usb_pipeint(urb->pipe) || qh->clearing_tt) return;
  // The root hub's own translator needs no request.
  struct usb_hcd *hcd = ehci_to_hcd(e);
  if (hcd->has_tt && udev->tt->hub == hcd->self.root_hub) return;
  // The flag is set only if the hub driver accepted the request. Until
  // ehci_clear_tt_buffer_complete clears it, ehci_link_async_qh turns the queue head away.
  if (usb_hub_clear_tt_buffer(urb) == 0) qh->clearing_tt = true;
}

int ehci_qh_completions(struct ehci_hcd *e, struct ehci_qh *qh) {
  struct ehci_qh_hw *hw = qh->hw;
  u8 state = qh->qh_state;
  // An URB cancelled from within a completion finds this state and just leaves a note, so the list
  // is not processed a second time underneath this loop. The former state is restored at the end.
  qh->qh_state = QH_STATE_COMPLETING;
  bool stopped = state == QH_STATE_IDLE;

rescan:
  struct ehci_qtd *last = nullptr;
  int last_status = -EINPROGRESS;
  qh->dequeue_during_giveback = false;
  // The dummy as this pass starts: work appended during completions begins there and waits for later.
  struct ehci_qtd *end = qh->dummy;

  struct ehci_qtd *qtd, *tmp;
  list_for_each_entry_safe(qtd, tmp, &qh->qtd_list, qtd_list) {
    struct urb *urb = qtd->urb;
    // The qTD taken off in the previous round is held in last until the next one shows whether its
    // URB goes on. The URB is given back when another one follows or the loop ends, so it
    // completes after its final qTD.
    if (last) {
      if (last->urb != urb) {
        ehci_urb_done(e, last->urb, last_status);
        last_status = -EINPROGRESS;
      }
      ehci_qtd_free(e, last);
      last = nullptr;
    }
    if (qtd == end) break;

  retry_xacterr:
    hw_rmb();
    u32 token = qtd->hw->hw_token;
    if (!(token & QTD_STS_ACTIVE)) {
      if ((token & QTD_STS_HALT) && (token & QTD_STS_XACT) && QTD_CERR(token) == 0 &&
          ++qh->xacterrs < QH_XACTERR_MAX && !urb->unlinked) {
        // A transaction error the hardware gave up on: try again.
        token &= ~QTD_STS_HALT;
        token |= QTD_STS_ACTIVE | (EHCI_TUNE_CERR << 10);
        // Both copies of the token need the change. The overlay comes second, because the
        // controller works from it and may start as soon as it is active. xacterrs limits the
        // retries and returns to 0 when a qTD is taken off.
        qtd->hw->hw_token = token;
        hw_wmb();
        hw->hw_token = token;
        goto retry_xacterr;
      }
      if (token & QTD_STS_HALT) {
        stopped = true;
        qh->unlink_reason |= QH_UNLINK_HALTED;
      } else if (QTD_PID(token) == PID_IN && QTD_LENGTH(token) && qtd->hw->hw_alt_next != LIST_END) {
        // A short read stops the queue only if the alternate pointer leads somewhere. With
        // LIST_END the controller simply carries on to the next qTD.
        stopped = true;
        qh->unlink_reason |= QH_UNLINK_SHORT_READ;
      }
    } else if (!stopped && e->rh_state >= EHCI_RH_RUNNING) {
      break;  // the controller owns the rest
    } else {
      // The qTD is active, but the controller will not run it now. It is taken off if its URB was
      // cancelled, had already failed in an earlier qTD, or the controller has shut down;
      // otherwise it stays queued.
      stopped = true;
      if (e->rh_state < EHCI_RH_RUNNING) {
        last_status = -ESHUTDOWN;
        qh->unlink_reason |= QH_UNLINK_SHUTDOWN;
      } else if (last_status == -EINPROGRESS && !urb->unlinked) {
        continue;  // an active qTD of a stopped queue: skipped
      }
      // The first qTD of an idle queue head whose overlay is still active.
      if (state == QH_STATE_IDLE && qtd == list_first_entry(&qh->qtd_list, struct ehci_qtd, qtd_list) &&
          (hw->hw_token & QTD_STS_ACTIVE)) {
        // The overlay is more recent than the qTD in memory, so its token tells how much was
        // really moved. Clearing the active bit makes ehci_qh_refresh start from the first qTD
        // that is left, and should_be_inactive lets it warn if the bit is set again.
        token = hw->hw_token;
        hw->hw_token &= ~QTD_STS_ACTIVE;
        qh->should_be_inactive = true;
        ehci_clear_tt_buffer(e, qh, urb, token);
      }
    }

    // The first error of an URB stays: its later qTDs are taken off without their tokens being
    // looked at.
    if (last_status == -EINPROGRESS) {
      last_status = qtd_copy_status(e, urb, qtd->length, token);
      // A short qTD that ends in LIST_END is a normal end of the data, so it does not count as an
      // error and a status stage behind it is still checked.
      if (last_status == -EREMOTEIO && qtd->hw->hw_alt_next == LIST_END) last_status = -EINPROGRESS;
      if (last_status != -EINPROGRESS && last_status != -EREMOTEIO && last_status != -EPIPE)
        ehci_clear_tt_buffer(e, qh, urb, token);
    }

    // Patch the hardware chain around a qTD removed from a stopped queue.
    if (stopped && qtd->qtd_list.prev != &qh->qtd_list) {
      // Skipped qTDs stay in front of this one, so the nearest of them has to point past it.
      struct ehci_qtd *prev = list_entry(qtd->qtd_list.prev, struct ehci_qtd, qtd_list);
      prev->hw->hw_next = qtd->hw->hw_next;
    }
    list_del(&qtd->qtd_list);
    last = qtd;
    qh->xacterrs = 0;
  }

  if (last) {
    ehci_urb_done(e, last->urb, last_status);
    ehci_qtd_free(e, last);
  }
  // A completion cancelled another URB of this idle queue head, and no unlink is coming to collect
  // it, so the list is walked again. For a linked one, the returned QH_UNLINK_REQUESTED makes
  // ehci_scan_async start the unlink.
  if (qh->dequeue_during_giveback && state == QH_STATE_IDLE) goto rescan;

  qh->qh_state = state;
  // LIST_END in the overlay shows that the controller loaded the dummy before a chain was put into
  // it. It would not notice that chain, so the queue head has to be unlinked and refreshed.
  if (stopped || hw->hw_qtd_next == LIST_END) qh->unlink_reason |= QH_UNLINK_DUMMY_OVERLAY;
  return qh->unlink_reason;
}

void ehci_scan_async(struct ehci_hcd *e) {
  bool check_unlinks_later = false;
  // The cursor is kept in the controller's record, not in a local variable, so that
  // single_unlink_async can correct it if a completion takes the next queue head off the list.
  e->qh_scan_next = e->async->qh_next;
  while (e->qh_scan_next) {
    struct ehci_qh *qh = e->qh_scan_next;
    e->qh_scan_next = qh->qh_next;
    if (list_empty(&qh->qtd_list)) continue;
    int temp = ehci_qh_completions(e, qh);
    if (temp) {
      ehci_start_unlink_async(e, qh);
    } else if (list_empty(&qh->qtd_list) && qh->qh_state == QH_STATE_LINKED) {
      qh->unlink_cycle = e->async_unlink_cycle;
      check_unlinks_later = true;
    }
  }
  if (check_unlinks_later && e->rh_state == EHCI_RH_RUNNING &&
      !(e->enabled_hrtimer_events & (1u << EHCI_HRTIMER_ASYNC_UNLINKS))) {
    ehci_enable_event(e, EHCI_HRTIMER_ASYNC_UNLINKS, true);
    ++e->async_unlink_cycle;
  }
}

// ---- submission and cancellation --------------------------------------------------------------------

// Appends a chain behind the queue head's dummy: the old dummy becomes the chain's first qTD last of all.
struct ehci_qh *ehci_qh_append_tds(struct ehci_hcd *e, struct urb *urb, struct list_head *qtd_list, gfp_t flags) {
  auto *qh = (struct ehci_qh *)urb->ep->hcpriv;
  if (!qh) {
    qh = ehci_make_qh(e, urb, flags);
    if (!qh) return nullptr;
    urb->ep->hcpriv = qh;
  }
  // A device being reset answers at address 0.
  if (usb_pipeendpoint(urb->pipe) == 0 && usb_pipedevice(urb->pipe) == 0) qh->hw->hw_info1 &= ~0x7fu;

  if (!list_empty(qtd_list)) {
    struct ehci_qtd *qtd = list_first_entry(qtd_list, struct ehci_qtd, qtd_list);
    u32 token = qtd->hw->hw_token;
    // The copy made below carries this halted token, so the controller cannot start on the old
    // dummy while it is being filled.
    qtd->hw->hw_token = QTD_STS_HALT;

    struct ehci_qtd *dummy = qh->dummy;
    dma_address dma = dummy->qtd_dma;
    // The controller may already point at the dummy, so the dummy takes over the first qTD's
    // contents and keeps its own address. With dummy D and a chain A, B, the queue gets D holding
    // A's contents, then B, and the emptied A becomes the new dummy behind B.
    memcpy(dummy->hw, qtd->hw, sizeof(*qtd->hw));
    dummy->urb = qtd->urb;
    dummy->length = qtd->length;
    dummy->qtd_dma = dma;

    list_del(&qtd->qtd_list);
    list_add(&dummy->qtd_list, qtd_list);
    list_splice_tail(qtd_list, &qh->qtd_list);

    qtd_init(qtd, qtd->qtd_dma);
    qh->dummy = qtd;
    struct ehci_qtd *last = list_entry(qh->qtd_list.prev, struct ehci_qtd, qtd_list);
    last->hw->hw_next = qtd->qtd_dma;

    hw_wmb();
    // This store releases the chain. The links and the new dummy must be in place before it, hence
    // the barrier.
    dummy->hw->hw_token = token;
    urb->hcpriv = qh;
  }
  return qh;
}

static int submit_async(struct ehci_hcd *e, struct urb *urb, struct list_head *qtd_list, gfp_t flags) {
  struct usb_hcd *hcd = ehci_to_hcd(e);
  unsigned long irqflags;
  spin_lock_irqsave(&e->lock, irqflags);
  int rc;
  struct ehci_qh *qh;
  if (!hcd_flag(hcd, HCD_FLAG_HW_ACCESSIBLE)) {
    rc = -ESHUTDOWN;
    goto done;
  }
  rc = usb_hcd_link_urb_to_ep(hcd, urb);
  if (rc) goto done;
  qh = ehci_qh_append_tds(e, urb, qtd_list, GFP_ATOMIC);  // under the lock: no sleeping allocation
  if (!qh) {
    usb_hcd_unlink_urb_from_ep(hcd, urb);
    rc = -ENOMEM;
    goto done;
  }
  // Only an idle queue head needs linking. On a linked one the controller finds the chain in the
  // former dummy, and one being unlinked is linked again by ehci_end_unlink_async.
  if (qh->qh_state == QH_STATE_IDLE) ehci_link_async_qh(e, qh);
done:
  spin_unlock_irqrestore(&e->lock, irqflags);
  // Failures happen before the append, so the whole chain is still on qtd_list. After a success
  // the qTDs belong to the queue head and must not be freed here.
  if (rc) ehci_qtd_list_free(e, qtd_list);
  return rc;
}

int ehci_urb_enqueue(struct usb_hcd *hcd, struct urb *urb, gfp_t mem_flags) {
  struct ehci_hcd *e = hcd_to_ehci(hcd);
  struct list_head qtd_list;
  INIT_LIST_HEAD(&qtd_list);
  switch (usb_pipetype(urb->pipe)) {
    case PIPE_CONTROL:
      // Whatever its offset, a qTD reaches at least 16 KB, so a data stage within this limit fits
      // in one unless it is scattered.
      if (urb->transfer_buffer_length > (16 * 1024)) return -EMSGSIZE;
      [[fallthrough]];
    case PIPE_BULK:
      // The chain is built before the lock is taken, so this allocation can use the caller's own
      // flags.
      if (!ehci_build_qtd_chain(e, urb, &qtd_list, mem_flags)) return -ENOMEM;
      return submit_async(e, urb, &qtd_list, mem_flags);
    case PIPE_INTERRUPT:
      if (!ehci_build_qtd_chain(e, urb, &qtd_list, mem_flags)) return -ENOMEM;
      return ehci_intr_submit(e, urb, &qtd_list, mem_flags);
    default:
      if (urb->dev->speed == USB_SPEED_HIGH) return ehci_itd_submit(e, urb, mem_flags);
      return ehci_sitd_submit(e, urb, mem_flags);
  }
}

int ehci_urb_dequeue(struct usb_hcd *hcd, struct urb *urb, int status) {
  struct ehci_hcd *e = hcd_to_ehci(hcd);
  unsigned long flags;
  spin_lock_irqsave(&e->lock, flags);
  int rc = usb_hcd_check_unlink_urb(hcd, urb, status);
  if (rc || usb_pipeisoc(urb->pipe)) goto done;
  {
    auto *qh = (struct ehci_qh *)urb->hcpriv;
    if (!qh) goto done;
    qh->unlink_reason |= QH_UNLINK_REQUESTED;
    // A linked queue head must leave the schedule before its URB can be given back, while an idle
    // one can be completed on the spot. In the unlinking states nothing is needed, as the unlink
    // already under way collects the URB.
    switch (qh->qh_state) {
      case QH_STATE_LINKED:
        if (usb_pipetype(urb->pipe) == PIPE_INTERRUPT)
          ehci_start_unlink_intr(e, qh);
        else
          ehci_start_unlink_async(e, qh);
        break;
      case QH_STATE_COMPLETING:
        qh->dequeue_during_giveback = true;
        break;
      case QH_STATE_IDLE:
        ehci_qh_completions(e, qh);  // it may wait behind a Clear-TT-Buffer
        break;
      default:
        break;
    }
  }
done:
  spin_unlock_irqrestore(&e->lock, flags);
  return rc;
}

void ehci_endpoint_disable(struct usb_hcd *hcd, struct usb_endpoint_entry *ep) {
  struct ehci_hcd *e = hcd_to_ehci(hcd);
  unsigned long flags;
rescan:
  spin_lock_irqsave(&e->lock, flags);
  auto *qh = (struct ehci_qh *)ep->hcpriv;
  if (!qh) goto done;
  // hcpriv holds either a queue head or an isochronous stream, and a null hw marks the stream.
  // Both structures must therefore keep hw in the same place.
  if (!qh->hw) {
    // An isochronous stream: freed once its last descriptor has left the schedule.
    if (!ehci_iso_stream_release(e, (struct ehci_iso_stream *)ep->hcpriv)) goto idle_timeout;
    goto done;
  }
  qh->unlink_reason |= QH_UNLINK_REQUESTED;
  switch (qh->qh_state) {
    case QH_STATE_LINKED:
      if (list_empty(&qh->qtd_list))
        qh->unlink_reason |= QH_UNLINK_QUEUE_EMPTY;
      else
        WARN_ON(1);
      if (usb_endpoint_xfer_int(&ep->desc))
        ehci_start_unlink_intr(e, qh);
      else
        ehci_start_unlink_async(e, qh);
      [[fallthrough]];
    case QH_STATE_UNLINK:
    case QH_STATE_UNLINK_WAIT:
    case QH_STATE_COMPLETING:
    idle_timeout:
      spin_unlock_irqrestore(&e->lock, flags);
      // The lock is released for one tick so that the unlink can make progress. After that hcpriv
      // is read again from the start.
      schedule_timeout_uninterruptible(1);
      goto rescan;
    case QH_STATE_IDLE:
      // The hub driver's answer still refers to this queue head through hcpriv, so it is not freed
      // while the translator's buffer is being cleared.
      if (qh->clearing_tt) goto idle_timeout;
      if (list_empty(&qh->qtd_list)) {
        if (usb_endpoint_xfer_int(&ep->desc)) ehci_release_intr_bandwidth(e, qh);
        ehci_qh_destroy(e, qh);
        break;
      }
      [[fallthrough]];
    default:
      dev_err(hcd->self.controller, "qh %p (#%02x) state %d%s\n", qh, ep->desc.bEndpointAddress, qh->qh_state,
              list_empty(&qh->qtd_list) ? "" : "(has tds)");
      break;
  }
done:
  ep->hcpriv = nullptr;
  spin_unlock_irqrestore(&e->lock, flags);
}

void ehci_endpoint_reset(struct usb_hcd *hcd, struct usb_endpoint_entry *ep) {
  struct ehci_hcd *e = hcd_to_ehci(hcd);
  unsigned type = ep->desc.bmAttributes & 3;
  if (type != USB_ENDPOINT_XFER_BULK && type != USB_ENDPOINT_XFER_INT) return;
  unsigned long flags;
  spin_lock_irqsave(&e->lock, flags);
  auto *qh = (struct ehci_qh *)ep->hcpriv;
  if (qh) {
    if (!list_empty(&qh->qtd_list)) {
      WARN_ONCE(1, "clear_halt for a busy endpoint\n");
    } else {
      // Relinking sets the toggle up again from the cleared bit.
      unsigned epnum = ep->desc.bEndpointAddress & 0xf;
      bool is_out = !(ep->desc.bEndpointAddress & USB_DIR_IN);
      usb_settoggle(qh->udev, epnum, is_out, 0);
      // The controller keeps the toggle in the overlay, where it cannot be changed while linked.
      // The unlink takes the queue head out, and the refresh at its next linking starts it at
      // DATA0.
      qh->unlink_reason |= QH_UNLINK_REQUESTED;
      if (qh->qh_state == QH_STATE_LINKED) {
        if (type == USB_ENDPOINT_XFER_BULK)
          ehci_start_unlink_async(e, qh);
        else
          ehci_start_unlink_intr(e, qh);
      }
    }
  }
  spin_unlock_irqrestore(&e->lock, flags);
}

void ehci_clear_tt_buffer_complete(struct usb_hcd *hcd, struct usb_endpoint_entry *ep) {
  struct ehci_hcd *e = hcd_to_ehci(hcd);
  unsigned long flags;
  spin_lock_irqsave(&e->lock, flags);
  auto *qh = (struct ehci_qh *)ep->hcpriv;
  if (qh) {
    // The flag has to be cleared first, or ehci_link_async_qh would refuse again. Linking here
    // makes up for the attempt it turned away while the request was pending.
    qh->clearing_tt = false;
    if (qh->qh_state == QH_STATE_IDLE && !list_empty(&qh->qtd_list) && e->rh_state == EHCI_RH_RUNNING)
      ehci_link_async_qh(e, qh);
  }
  spin_unlock_irqrestore(&e->lock, flags);
}

}  // namespace ehci
