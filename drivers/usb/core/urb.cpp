// URBs: allocation and references, the checks of submission, unlink, kill,
// poison and block, and anchors that group URBs in flight.
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "nolvo/scatterlist.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "usb_internal.h"

// Runs the driver's side of a URB's life, from allocation to submission, cancellation and
// grouping. Submission validates the URB against its endpoint, fills in derived fields such as ep
// and direction, and only then hands it to the host controller layer. Cancellation goes back
// through that layer, and the waiting forms sleep on the one queue declared here until use_count
// reaches zero. The reject count is shared by kill, poison, block and poisoned anchors, so each
// raise needs its own drop. Anchors hold a reference on each listed URB, and their lock guards the
// list and the poisoned mark.
DECLARE_WAIT_QUEUE_HEAD(usb_kill_urb_queue);
bool usb_warned_submitted_active;

// ---- records --------------------------------------------------------------------------------------

void usb_init_urb(struct urb *urb) {
  if (!urb) return;
  memset(urb, 0, sizeof(*urb));
  // The creator owns this first reference and gives it back with usb_free_urb.
  urb->kref = 1;
  INIT_LIST_HEAD(&urb->urb_list);
  INIT_LIST_HEAD(&urb->anchor_list);
}

// The isochronous descriptors lie directly behind the struct in one allocation, so iso_packets is
// fixed for the URB's life. Zero is right for the other transfer types.
struct urb *usb_alloc_urb(int iso_packets, gfp_t mem_flags) {
  if (iso_packets < 0) return nullptr;
  size_t size;
  // Both the product and the sum are checked, since a wrapped size would yield a block smaller
  // than the descriptors cleared below.
  if (__builtin_mul_overflow((size_t)iso_packets, sizeof(struct usb_iso_packet_descriptor), &size) ||
      __builtin_add_overflow(size, sizeof(struct urb), &size))
    return nullptr;
  struct urb *urb = (struct urb *)kmalloc(size, mem_flags);
  if (!urb) return nullptr;
  usb_init_urb(urb);
  // usb_init_urb clears only sizeof(struct urb), so the trailing descriptors need their own
  // clearing.
  memset(urb->iso_frame_desc, 0, (size_t)iso_packets * sizeof(struct usb_iso_packet_descriptor));
  return urb;
}

struct urb *usb_get_urb(struct urb *urb) {
  if (urb) __atomic_add_fetch(&urb->kref, 1, __ATOMIC_SEQ_CST);
  return urb;
}

// Drops one reference; only the last one frees. With URB_FREE_BUFFER set the transfer buffer goes
// too, so that buffer must come from kmalloc and must not be freed by the driver as well.
void usb_free_urb(struct urb *urb) {
  if (!urb) return;
  if (__atomic_sub_fetch(&urb->kref, 1, __ATOMIC_SEQ_CST) != 0) return;
  if (urb->transfer_flags & URB_FREE_BUFFER) kfree(urb->transfer_buffer);
  kfree(urb);
}

// ---- anchors --------------------------------------------------------------------------------------

void init_usb_anchor(struct usb_anchor *anchor) {
  memset(anchor, 0, sizeof(*anchor));
  INIT_LIST_HEAD(&anchor->urb_list);
  init_waitqueue_head(&anchor->wait);
  spin_lock_init(&anchor->lock);
}

// Waiters need both conditions: an empty list does not count while wakeups are suspended.
static bool anchor_idle(struct usb_anchor *anchor) {
  return atomic_read(&anchor->suspend_wakeups) == 0 && list_empty(&anchor->urb_list);
}

// The anchor takes its own reference, so a driver may drop its own right after submitting. The URB
// must not be on another anchor, because it has a single anchor_list link.
void usb_anchor_urb(struct urb *urb, struct usb_anchor *anchor) {
  unsigned long flags;
  spin_lock_irqsave(&anchor->lock, flags);
  usb_get_urb(urb);
  list_add_tail(&urb->anchor_list, &anchor->urb_list);
  urb->anchor = anchor;
  // A URB that joins a poisoned anchor is rejected at once; usb_unpoison_anchored_urbs later drops
  // this count for the URBs still listed.
  if (unlikely(anchor->poisoned)) atomic_inc(&urb->reject);
  spin_unlock_irqrestore(&anchor->lock, flags);
}

// The common step: the anchor's lock is held.
static void __usb_unanchor_urb(struct urb *urb, struct usb_anchor *anchor) {
  urb->anchor = nullptr;
  // The URB leaves the list before its reference is dropped, as that drop may free it. The wakeup
  // comes last, when the list already shows the removal.
  list_del(&urb->anchor_list);
  usb_free_urb(urb);
  if (anchor_idle(anchor)) wake_up(&anchor->wait);
}

void usb_unanchor_urb(struct urb *urb) {
  if (!urb) return;
  // Read without the lock merely to learn which lock to take; the comparison under the lock
  // decides.
  struct usb_anchor *anchor = urb->anchor;
  if (!anchor) return;
  unsigned long flags;
  spin_lock_irqsave(&anchor->lock, flags);
  // Two racing callers unanchor once.
  if (likely(anchor == urb->anchor)) __usb_unanchor_urb(urb, anchor);
  spin_unlock_irqrestore(&anchor->lock, flags);
}

// Takes the oldest URB off the anchor, or returns null when there is none. The caller owns the
// returned reference and must drop it.
struct urb *usb_get_from_anchor(struct usb_anchor *anchor) {
  struct urb *victim = nullptr;
  unsigned long flags;
  spin_lock_irqsave(&anchor->lock, flags);
  if (!list_empty(&anchor->urb_list)) {
    victim = list_first_entry(&anchor->urb_list, struct urb, anchor_list);
    // Taken before the unanchoring, which drops the anchor's reference and could otherwise free
    // the URB.
    usb_get_urb(victim);
    __usb_unanchor_urb(victim, anchor);
  }
  spin_unlock_irqrestore(&anchor->lock, flags);
  return victim;
}

// The kill and poison loops: newest first, the lock dropped around each cancel.
static void cancel_anchored(struct usb_anchor *anchor, bool poison) {
  for (;;) {
    spin_lock_irq(&anchor->lock);
    // Set under the lock before the list is walked, so a URB anchored while the lock is dropped
    // meets the mark in usb_anchor_urb.
    if (poison) anchor->poisoned = 1;
    while (!list_empty(&anchor->urb_list)) {
      struct urb *victim = list_last_entry(&anchor->urb_list, struct urb, anchor_list);
      // Keeps the victim alive once the lock is dropped, when its completion may unanchor it. The
      // lock has to go because kill and poison sleep.
      usb_get_urb(victim);
      spin_unlock_irq(&anchor->lock);
      if (poison)
        usb_poison_urb(victim);
      else
        usb_kill_urb(victim);
      usb_free_urb(victim);
      spin_lock_irq(&anchor->lock);
    }
    // The list can be empty while wakeups are suspended, which means a URB may yet be anchored
    // again; the outer loop then sleeps and looks once more.
    bool idle = anchor_idle(anchor);
    spin_unlock_irq(&anchor->lock);
    if (idle) return;
    msleep(1);
  }
}

void usb_kill_anchored_urbs(struct usb_anchor *anchor) { cancel_anchored(anchor, false); }
void usb_poison_anchored_urbs(struct usb_anchor *anchor) { cancel_anchored(anchor, true); }

void usb_unpoison_anchored_urbs(struct usb_anchor *anchor) {
  unsigned long flags;
  struct urb *lazarus;
  spin_lock_irqsave(&anchor->lock, flags);
  // Drops one reject count per listed URB and clears the mark under the same lock, so no URB can
  // join between the two steps.
  list_for_each_entry(lazarus, &anchor->urb_list, anchor_list) usb_unpoison_urb(lazarus);
  anchor->poisoned = 0;
  spin_unlock_irqrestore(&anchor->lock, flags);
}

// Asynchronous: each URB is unanchored first and then unlinked, so the loop ends without waiting
// for completions.
void usb_unlink_anchored_urbs(struct usb_anchor *anchor) {
  struct urb *victim;
  while ((victim = usb_get_from_anchor(anchor)) != nullptr) {
    usb_unlink_urb(victim);
    usb_free_urb(victim);
  }
}

// Lets go of the URBs without cancelling them; those in flight carry on, no longer tracked by the
// anchor.
void usb_scuttle_anchored_urbs(struct usb_anchor *anchor) {
  for (;;) {
    spin_lock_irq(&anchor->lock);
    while (!list_empty(&anchor->urb_list)) {
      struct urb *victim = list_last_entry(&anchor->urb_list, struct urb, anchor_list);
      __usb_unanchor_urb(victim, anchor);
    }
    bool idle = anchor_idle(anchor);
    spin_unlock_irq(&anchor->lock);
    if (idle) return;
    msleep(1);
  }
}

// Suspensions nest: with two in force, the first resume leaves waiters asleep and only the second
// can wake them.
void usb_anchor_suspend_wakeups(struct usb_anchor *anchor) {
  if (anchor) atomic_inc(&anchor->suspend_wakeups);
}

void usb_anchor_resume_wakeups(struct usb_anchor *anchor) {
  if (!anchor) return;
  if (atomic_dec_and_test(&anchor->suspend_wakeups) && list_empty(&anchor->urb_list)) wake_up(&anchor->wait);
}

bool usb_anchor_empty(struct usb_anchor *anchor) { return list_empty(&anchor->urb_list); }

// The timeout is in milliseconds. Returns 0 if the anchor is still busy at the end, otherwise the
// jiffies left, at least 1.
int usb_wait_anchor_empty_timeout(struct usb_anchor *anchor, unsigned int timeout) {
  return (int)wait_event_timeout(anchor->wait, anchor_idle(anchor), __msecs_to_jiffies(timeout));
}

// ---- type checks ----------------------------------------------------------------------------------

static const int pipetypes[4] = {PIPE_CONTROL, PIPE_ISOCHRONOUS, PIPE_BULK, PIPE_INTERRUPT};

// Pipes and endpoint descriptors number the transfer types differently, so the endpoint's type is
// translated through pipetypes before comparing.
int usb_pipe_type_check(struct usb_device *dev, unsigned int pipe) {
  const struct usb_endpoint_entry *ep = usb_pipe_endpoint(dev, pipe);
  if (!ep) return -EINVAL;
  if ((int)usb_pipetype(pipe) != pipetypes[usb_endpoint_type(&ep->desc)]) return -EINVAL;
  return 0;
}

int usb_urb_ep_type_check(const struct urb *urb) { return usb_pipe_type_check(urb->dev, urb->pipe); }

// ---- submission -----------------------------------------------------------------------------------

int usb_submit_urb(struct urb *urb, gfp_t mem_flags) {
  if (!urb || !urb->complete) return -EINVAL;
  // A set hcpriv marks a URB the host controller layer still holds. The warning is given once per
  // boot, but each such call gets -EBUSY.
  if (urb->hcpriv) {
    if (!usb_warned_submitted_active) {
      usb_warned_submitted_active = true;
      WARN(1, "URB %pK submitted while active\n", urb);
    }
    return -EBUSY;
  }

  struct usb_device *dev = urb->dev;
  if (!dev || dev->state < USB_STATE_UNAUTHENTICATED) return -ENODEV;

  struct usb_endpoint_entry *ep = usb_pipe_endpoint(dev, urb->pipe);
  if (!ep) return -ENOENT;

  // From here on the URB counts as submitted for unlink and kill, which do nothing useful while ep
  // is null.
  urb->ep = ep;
  urb->status = -EINPROGRESS;
  urb->actual_length = 0;

  int xfertype = usb_endpoint_type(&ep->desc);
  int is_out;
  if (xfertype == USB_ENDPOINT_XFER_CONTROL) {
    struct usb_ctrlrequest *setup = (struct usb_ctrlrequest *)urb->setup_packet;
    if (!setup) return -ENOEXEC;
    // A control transfer takes its direction from the setup packet. A read request with wLength 18
    // is IN; with wLength 0 it has no data stage and counts as OUT.
    is_out = !(setup->bRequestType & USB_DIR_IN) || !setup->wLength;
  } else {
    is_out = usb_endpoint_dir_out(&ep->desc);
  }

  // Clears direction and mapping bits left by an earlier submission, since URBs are reused.
  urb->transfer_flags &= ~(URB_DIR_MASK | URB_DMA_MAP_SINGLE | URB_DMA_MAP_PAGE | URB_DMA_MAP_SG | URB_MAP_LOCAL |
                           URB_SETUP_MAP_SINGLE | URB_SETUP_MAP_LOCAL | URB_DMA_SG_COMBINED);
  urb->transfer_flags |= (is_out ? URB_DIR_OUT : URB_DIR_IN);

  // Before configuration only control endpoints may be used.
  if (xfertype != USB_ENDPOINT_XFER_CONTROL && dev->state < USB_STATE_CONFIGURED) return -ENODEV;

  int max = usb_endpoint_maxp(&ep->desc);
  // Also keeps the remainder below from dividing by zero.
  if (max <= 0) return -EMSGSIZE;

  if (xfertype == USB_ENDPOINT_XFER_ISOC) {
    if (dev->speed >= USB_SPEED_SUPER) {
      // With max 1024, bMaxBurst 2 and the low attribute bits 1, an interval carries 1024 * 3 * 2
      // = 6144 bytes.
      int burst = 1 + ep->ss_ep_comp.bMaxBurst;
      int mult = (ep->ss_ep_comp.bmAttributes & 3) + 1;
      max *= burst;
      max *= mult;
    }
    if (dev->speed == USB_SPEED_SUPER_PLUS && (ep->ss_ep_comp.bmAttributes & 0x80))
      max = (int)ep->ssp_isoc_ep_comp.dwBytesPerInterval;
    if (dev->speed == USB_SPEED_HIGH) max *= usb_endpoint_maxp_mult(&ep->desc);
    if (urb->number_of_packets <= 0) return -EINVAL;
    for (int n = 0; n < urb->number_of_packets; n++) {
      unsigned int len = urb->iso_frame_desc[n].length;
      if (len > (unsigned int)max) return -EMSGSIZE;
      // Preset so that a packet the controller never reaches does not read as done.
      urb->iso_frame_desc[n].status = -EXDEV;
      urb->iso_frame_desc[n].actual_length = 0;
    }
  } else if (urb->num_sgs && !urb->dev->bus->no_sg_constraint && dev->speed != USB_SPEED_WIRELESS) {
    struct scatterlist *sg;
    int i;
    // Each entry but the last must be a whole number of packets, or a short packet would fall
    // mid-transfer. With max 512, lengths 1024, 512, 100 pass and 1000, 512 fails.
    for_each_sg(urb->sg, sg, urb->num_sgs - 1, i) {
      if (sg->length % (unsigned int)max) return -EINVAL;
    }
  }

  if (urb->transfer_buffer_length > 0x7fffffffu) return -EMSGSIZE;

  // A mismatch, like the flag check below, only warns; submission goes on.
  if (usb_pipe_type_check(urb->dev, urb->pipe))
    WARN(1, "%s %s: BOGUS urb xfer, pipe %x != type %x\n", dev_driver_string(&dev->dev), dev_name(&dev->dev),
         usb_pipetype(urb->pipe), pipetypes[xfertype]);

  unsigned int allowed = URB_NO_TRANSFER_DMA_MAP | URB_NO_INTERRUPT | URB_DIR_MASK | URB_FREE_BUFFER;
  switch (xfertype) {
    case USB_ENDPOINT_XFER_BULK:
    case USB_ENDPOINT_XFER_INT:
      if (is_out) allowed |= URB_ZERO_PACKET;
      // Bulk and interrupt go on to the shared case, so IN gains URB_SHORT_NOT_OK and OUT keeps
      // URB_ZERO_PACKET.
      [[fallthrough]];
    default:  // all non-isochronous endpoints
      if (!is_out) allowed |= URB_SHORT_NOT_OK;
      break;
    case USB_ENDPOINT_XFER_ISOC:
      allowed |= URB_ISO_ASAP;
      break;
  }
  unsigned int given = urb->transfer_flags;
  if (given & ~allowed)
    WARN(1, "%s %s: BOGUS urb flags, %x --> %x\n", dev_driver_string(&dev->dev), dev_name(&dev->dev), given,
         allowed);

  switch (xfertype) {
    case USB_ENDPOINT_XFER_ISOC:
    case USB_ENDPOINT_XFER_INT: {
      int limit;
      if (dev->speed == USB_SPEED_WIRELESS) {
        if ((urb->interval < 6) && (xfertype == USB_ENDPOINT_XFER_INT)) return -EINVAL;
        if (urb->interval <= 0 || urb->interval > 16) return -EINVAL;
        break;  // no rounding
      }
      if (urb->interval <= 0) return -EINVAL;
      switch (dev->speed) {
        case USB_SPEED_SUPER_PLUS:
        case USB_SPEED_SUPER:
          if (urb->interval > (1 << 15)) return -EINVAL;
          limit = 1 << 15;
          break;
        case USB_SPEED_HIGH:
          // High speed and full-speed isochronous clamp a long interval, while super speed and
          // slower interrupt endpoints refuse it.
          if (urb->interval > (1024 * 8)) urb->interval = 1024 * 8;
          limit = 1024 * 8;
          break;
        case USB_SPEED_FULL:
        case USB_SPEED_LOW:
          if (xfertype == USB_ENDPOINT_XFER_INT) {
            if (urb->interval > 255) return -EINVAL;
            limit = 128;
          } else {
            if (urb->interval > 1024) urb->interval = 1024;
            limit = 1024;
          }
          break;
        default:
          return -EINVAL;
      }
      // Rounds down to a power of two, so polling is never rarer than asked: 10 becomes 8, and a
      // full-speed interrupt interval of 255 becomes 128. The driver sees the result in
      // urb->interval.
      int pow2 = 1;
      while (pow2 * 2 <= urb->interval) pow2 *= 2;
      urb->interval = pow2 < limit ? pow2 : limit;
      break;
    }
    default:
      break;
  }

  return usb_hcd_submit_urb(urb, mem_flags);
}

// ---- cancellation ---------------------------------------------------------------------------------

int usb_unlink_urb(struct urb *urb) {
  // Asks for cancellation and returns without waiting; the completion handler may run later. The
  // -ECONNRESET passed on tells this apart from kill and poison, which pass -ENOENT.
  if (!urb) return -EINVAL;
  if (!urb->dev) return -ENODEV;
  if (!urb->ep) return -EIDRM;
  return usb_hcd_unlink_urb(urb, -ECONNRESET);
}

void usb_kill_urb(struct urb *urb) {
  if (!(urb && urb->dev && urb->ep)) return;
  // Raised before the unlink and dropped only after the wait, so the count covers the whole time
  // in which a completion handler might resubmit. The wait sleeps, so callers must be able to.
  atomic_inc(&urb->reject);
  usb_hcd_unlink_urb(urb, -ENOENT);
  wait_event(usb_kill_urb_queue, atomic_read(&urb->use_count) == 0);
  atomic_dec(&urb->reject);
}

void usb_poison_urb(struct urb *urb) {
  if (!urb) return;
  // Counted even for a URB that was never submitted, so that usb_unpoison_urb balances in both
  // cases. Unlike kill, the count stays up on return.
  atomic_inc(&urb->reject);
  if (!urb->dev || !urb->ep) return;
  usb_hcd_unlink_urb(urb, -ENOENT);
  wait_event(usb_kill_urb_queue, atomic_read(&urb->use_count) == 0);
}

// Undoes one usb_poison_urb or one usb_block_urb; extra calls would drive the count below zero.
void usb_unpoison_urb(struct urb *urb) {
  if (!urb) return;
  atomic_dec(&urb->reject);
}

// Raises the count only: a URB in flight is neither unlinked nor waited for.
void usb_block_urb(struct urb *urb) {
  if (!urb) return;
  atomic_inc(&urb->reject);
}
