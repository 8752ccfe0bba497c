// xHCI transfers: URBs queued as TDs on endpoint rings (control, bulk and
// interrupt), transfer events turned back into URB results, cancellation
// through Stop Endpoint, and halted endpoints recovered with Reset
// Endpoint and Set TR Dequeue Pointer.
#include "xhci.h"

#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/timer.h"
#include "nolvo/printk.h"
#include "nolvo/ratelimit.h"
#include "nolvo/scatterlist.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/usb.h"
#include "nolvo/usb_ch9.h"
#include "nolvo/usb_hcd.h"
#include "nolvo/usb_hub.h"
#include "nolvo/usb_pci_quirks.h"

namespace {

// Per-URB bookkeeping kept in urb->hcpriv, allocated in one piece with its TDs at the end and
// zeroed by xhci_urb_enqueue. An isochronous URB has one TD per packet, a bulk OUT URB that must
// end with a zero-length packet has two, others have one. A TD's position in td[] is also the
// index of its isochronous frame descriptor.
struct xhci_urb_priv {
  unsigned int num_tds;
  // Counted up by td_cleanup; the URB goes back when it reaches num_tds. Cancellation starts at
  // this index, which relies on TDs finishing in array order.
  unsigned int num_tds_done;
  struct xhci_td td[];
};

// After a short transfer, one further event that matches no TD is dropped without an error
// message.
constexpr u64 XHCI_SPURIOUS_SUCCESS = 1ull << 4;
// A success event that still reports a residue is handled as a short packet, so the residue is
// believed.
constexpr u64 XHCI_TRUST_TX_LENGTH = 1ull << 10;
// Turns off the soft-reset retries of transaction errors on bulk and interrupt endpoints.
constexpr u64 XHCI_NO_SOFT_RETRY = 1ull << 40;
// Makes a controller older than 0x100 count the TD size in packets instead of KiB and take the
// transfer type of a setup TRB.
constexpr u64 XHCI_MTK = 1ull << 21;
// The cycle bit in the endpoint context is not used; xhci_dequeue_past_td reads it from the TRB at
// the controller's dequeue address.
constexpr u64 XHCI_EP_CTX_BROKEN_DCS = 1ull << 42;

struct usb_hcd *urb_hcd(struct urb *urb) { return bus_to_hcd(urb->dev->bus); }

// The bus whose isochronous requests are counted: the primary instance's.
struct usb_bus *xhci_to_hcd_bus(struct xhci_controller *xhci) { return &xhci->usb2_hcd->self; }

// TRBs for a buffer: one per 64 KiB boundary crossed, at least one.
unsigned int count_trbs(u64 addr, u64 len) {
  // The offset inside the first 64 KiB block plus the length, rounded up, counts the blocks
  // touched. Offset 0xff00 with 0x200 bytes gives 0x200ff >> 16 = 2; offset 0 with 0x10000 bytes
  // gives 1. A zero length at offset 0 gives 0 and is raised to 1, as an empty transfer still
  // needs a TRB.
  unsigned int n = (unsigned int)(((addr & 0xffff) + len + 0xffff) >> 16);
  return n ? n : 1;
}

// Bytes until the next 64 KiB boundary of the bus address.
u32 trb_buff_len_limit(u64 addr) { return 0x10000u - (u32)(addr & 0xffff); }

}  // namespace

// Value of the TD Size field: what is left of the TD, capped at 31. Controllers before 0x100 count
// KiB and include this TRB's own bytes; newer ones count packets after this TRB; the MTK quirk on
// an old version counts packets, this TRB's included. For a TD of 4096 bytes, packets of 512, 1024
// bytes transferred and a TRB of 1024, the three results are 3, 4 and 6.
u32 xhci_td_remainder(const struct xhci_controller *xhci, unsigned int transferred, unsigned int trb_len,
                      unsigned int td_total, unsigned int maxp, bool last) {
  bool old = xhci->hci_version < 0x100;
  if (old && !(xhci->quirks & XHCI_MTK)) {
    u32 rem = (td_total - transferred) >> 10;
    return rem < 31 ? rem : 31;
  }
  // Nothing follows the last TRB, an empty TD or a TRB that holds the whole TD. The test of maxp
  // also keeps the divisions below from dividing by zero.
  if (last || td_total == 0 || trb_len == td_total || !maxp) return 0;
  unsigned int t = old ? transferred : transferred + trb_len;
  // Rounded up so that a short final packet counts: 1025 bytes in packets of 512 make 3. The
  // division of t below rounds down, so a packet sent in part still counts as remaining.
  u32 total_packets = (td_total + maxp - 1) / maxp;
  u32 rem = total_packets - t / maxp;
  return rem < 31 ? rem : 31;
}

namespace {

// Where a TD begins, taken by prepare_transfer before its first TRB is written. start_cycle has to
// be remembered because the ring's own cycle bit can flip while the TD is written across a
// toggling link, yet the first TRB must be handed over with the value it started from.
struct td_start {
  struct trb_ring *ring;
  struct xhci_td *td;
  struct xhci_trb *first;
  u32 start_cycle;
};

// Makes room for num_trbs and registers TD number td_index of the URB at the ring's enqueue
// pointer; the TRBs themselves are written by the caller. The URB is linked to its endpoint with
// TD 0, so that one has to come first. On an error return the TD is not on the pending list.
// xhci_urb_enqueue holds xhci->lock around this.
int prepare_transfer(struct xhci_controller *xhci, struct xhci_slot_device *vdev, unsigned int ep_index,
                     unsigned int num_trbs, struct urb *urb, unsigned int td_index, gfp_t flags,
                     struct td_start *out) {
  struct xhci_endpoint *ep = &vdev->endpoints[ep_index];
  struct trb_ring *ring = ep->ring;
  // Each stream has a ring of its own, chosen by the URB's stream id; an id without a ring is
  // refused with -EINVAL.
  if ((ep->state & EP_HAS_STREAMS) && ep->stream_set) ring = xhci_stream_set_ring(ep->stream_set, urb->stream_id);
  if (!ring) return -EINVAL;
  u32 state = ctx_endpoint(xhci, vdev->device_ctx, ep_index)->ep_info & EP_STATE_MASK;
  // Comes before any linking: if there is no room, neither the URB nor the TD is on a list and the
  // caller has nothing to take back.
  int ret = trb_ring_make_room(xhci, ring, state, num_trbs, flags);
  if (ret) return ret;
  struct xhci_urb_priv *priv = (struct xhci_urb_priv *)urb->hcpriv;
  struct xhci_td *td = &priv->td[td_index];
  // Both heads point at themselves from here on, so td_cleanup can take a TD off both lists even
  // when it was never cancelled.
  INIT_LIST_HEAD(&td->td_list);
  INIT_LIST_HEAD(&td->cancelled_td_list);
  if (td_index == 0) {
    ret = usb_hcd_link_urb_to_ep(urb_hcd(urb), urb);
    if (ret) return ret;
  }
  // Set only once the URB is linked. The undo path of queue_isoc reads a null urb as a TD that was
  // never queued.
  td->urb = urb;
  // Pending order is ring order. The event handler compares an event with the head of this list,
  // so a TD added elsewhere would not be found in time.
  list_add_tail(&td->td_list, &ring->pending_tds);
  td->start_seg = ring->enqueue_segment;
  td->first_trb = ring->enqueue;
  out->ring = ring;
  out->td = td;
  out->first = ring->enqueue;
  out->start_cycle = ring->cycle;
  return 0;
}

// The first TRB was written with the inverse cycle bit: handing it over
// now lets the controller see the whole TD at once.
void giveback_first_trb(struct xhci_controller *xhci, unsigned int slot_id, unsigned int ep_index,
                        unsigned int stream_id, struct td_start *s) {
  // The other TRB words must be in memory before the cycle bit of the first TRB changes. Without
  // the barrier the controller could enter the TD and read TRBs that are half written.
  smp_wmb();
  // cycle_for wrote the opposite value, so a start_cycle of 1 means the bit is now 0 and gets set,
  // and a start_cycle of 0 means it is now 1 and gets cleared.
  if (s->start_cycle)
    s->first->field[3] |= TRB_CYCLE;
  else
    s->first->field[3] &= ~TRB_CYCLE;
  // The doorbell comes after the hand-over, as a controller woken earlier would find the first TRB
  // not yet its own and stop again.
  xhci_ring_ep_doorbell(xhci, slot_id, ep_index, stream_id);
}

// The cycle bit of a TRB being written: inverted for the TD's first one.
u32 cycle_for(const struct td_start *s, const struct trb_ring *ring, bool first) {
  // With start_cycle 1 the first TRB is written with 0 and the controller stops in front of it.
  // Later TRBs take the ring's current bit, which may differ from start_cycle once a toggling link
  // has been crossed; they cannot be reached while the first one is held back.
  return first ? (s->start_cycle ^ 1) : ring->cycle;
}

// Has to run just before the TD's last TRB is pushed, while the enqueue pointer still stands on
// the slot that TRB will take.
void record_last(struct xhci_td *td, struct trb_ring *ring) {
  td->last_trb = ring->enqueue;
  td->last_trb_seg = ring->enqueue_segment;
}

// Built byte by byte, lowest first, so the pointer needs no alignment and the CPU's byte order
// does not matter.
u32 le32_of(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

// Queues a control URB as one TD: a setup TRB, one data TRB if there is a length, and a status
// TRB. The status TRB asks for the completion event; an IN data TRB adds one for a short packet,
// from which the event handler takes the length. The controller is kept out until all TRBs are
// written.
int queue_control(struct xhci_controller *xhci, gfp_t flags, struct urb *urb, unsigned int slot_id,
                  unsigned int ep_index) {
  if (!urb->setup_packet) return -EINVAL;
  struct xhci_slot_device *vdev = xhci->devs[slot_id];
  unsigned int len = urb->transfer_buffer_length;
  struct td_start s;
  int ret = prepare_transfer(xhci, vdev, ep_index, len ? 3 : 2, urb, 0, flags, &s);
  if (ret) return ret;
  struct trb_ring *ring = s.ring;
  const u8 *setup = urb->setup_packet;
  // The first setup byte carries the direction of the data stage in its top bit.
  bool in = (setup[0] & USB_DIR_IN) != 0;
  // Immediate data: the eight setup bytes travel in the TRB itself, which is why its length is 8
  // and its first two words hold no address.
  u32 w3 = TRB_TYPE(TRB_SETUP) | TRB_IDT;
  // The transfer type announces the data stage: 3 for IN, 2 for OUT, and 0 is left when there is
  // none.
  if (xhci->hci_version >= 0x100 || (xhci->quirks & XHCI_MTK)) {
    if (len) w3 |= TRB_TX_TYPE(in ? 3 : 2);
  }
  trb_ring_push(xhci, ring, true, le32_of(setup), le32_of(setup + 4), TRB_LEN(8) | TRB_INTR_TARGET(0),
                w3 | cycle_for(&s, ring, true));
  if (len) {
    u32 d3 = TRB_TYPE(TRB_DATA) | ring->cycle;
    u32 w0 = (u32)urb->transfer_dma, w1 = (u32)((u64)urb->transfer_dma >> 32);
    if (in) d3 |= TRB_ISP | TRB_DIR_IN;
    // A small payload goes into the two address words instead of a buffer address. The array is
    // zeroed, so a payload of 3 bytes leaves the other 5 at 0. Its eight bytes are the limit for
    // len, which rests on xhci_urb_suitable_for_idt.
    if (xhci_urb_suitable_for_idt(urb)) {
      u8 data[8] = {};
      memcpy(data, urb->transfer_buffer, len);
      w0 = le32_of(data);
      w1 = le32_of(data + 4);
      d3 |= TRB_IDT;
    }
    // Passed as the last TRB, this gives 0 except on old controllers without the MTK quirk, which
    // get the length in KiB: 4096 bytes give 4.
    u32 rem = xhci_td_remainder(xhci, 0, len, len, (unsigned int)usb_endpoint_maxp(&urb->ep->desc), true);
    trb_ring_push(xhci, ring, true, w0, w1, TRB_LEN(len) | TRB_TD_SIZE(rem) | TRB_INTR_TARGET(0), d3);
  }
  // The status TRB pushed next is the TD's last one, so the position is taken now.
  record_last(s.td, ring);
  u32 st = TRB_TYPE(TRB_STATUS) | TRB_IOC | ring->cycle;
  // The status stage runs against the data stage: OUT after IN data, IN after OUT data or when
  // there was no data.
  if (!len || !in) st |= TRB_DIR_IN;
  trb_ring_push(xhci, ring, false, 0, 0, TRB_INTR_TARGET(0), st);
  giveback_first_trb(xhci, slot_id, ep_index, 0, &s);
  return 0;
}

// The buffer a bulk TD walks: the transfer buffer, or the URB's mapped
// scatter list entry by entry (empty entries skipped).
struct buf_cursor {
  // Current list entry, or null when the URB has one flat buffer.
  struct scatterlist *sg;
  unsigned int entries_left;  // after the current one
  u64 addr;
  unsigned int rem;  // bytes left in the current buffer
};

// Moves on while the current entry is empty. If the list ends first, rem stays 0, which
// cursor_advance takes as the end of the buffer.
void cursor_next_nonempty(struct buf_cursor *c) {
  while (!c->rem && c->sg && c->entries_left) {
    c->sg = sg_next(c->sg);
    if (!c->sg) return;
    c->entries_left--;
    c->addr = c->sg->dma_address;
    c->rem = c->sg->dma_length;
  }
}

// DMA mapping may merge neighbouring entries, so the mapped count can be smaller than num_sgs and
// is the one that matches the DMA addresses. num_sgs stands in when no mapped count is recorded.
unsigned int urb_sg_entries(const struct urb *urb) {
  return urb->num_mapped_sgs > 0 ? (unsigned int)urb->num_mapped_sgs : (unsigned int)urb->num_sgs;
}

void cursor_init(struct buf_cursor *c, struct urb *urb) {
  if (urb->num_sgs && urb->sg) {
    c->sg = urb->sg;
    // Cannot wrap below zero: num_sgs is nonzero here, so urb_sg_entries returns at least 1.
    c->entries_left = urb_sg_entries(urb) - 1;
    c->addr = c->sg->dma_address;
    c->rem = c->sg->dma_length;
    cursor_next_nonempty(c);
  } else {
    c->sg = nullptr;
    c->entries_left = 0;
    c->addr = urb->transfer_dma;
    c->rem = urb->transfer_buffer_length;
  }
}

// Moves n bytes forward, over as many entries as that takes: 300 bytes with 100 left in the entry
// use up those 100 and go 200 into what follows. An entry that is used up is left at once, so addr
// is already right for the next TRB. Bytes beyond the end of the buffer are ignored.
void cursor_advance(struct buf_cursor *c, unsigned int n) {
  while (n) {
    unsigned int take = n < c->rem ? n : c->rem;
    c->addr += take;
    c->rem -= take;
    n -= take;
    if (!c->rem) {
      if (!c->sg || !c->entries_left) return;
      c->rem = 0;
      cursor_next_nonempty(c);
      if (!c->rem) return;
    }
  }
}

// TRBs of a bulk TD: per buffer, entries counted until the URB length is
// covered; -22 for a scatter list shorter than the URB.
int bulk_trb_count(struct urb *urb) {
  unsigned int full_len = urb->transfer_buffer_length;
  // A flat buffer is split at 64 KiB boundaries alone, so one count covers it.
  if (!urb->num_sgs || !urb->sg) return (int)count_trbs(urb->transfer_dma, full_len);
  // An empty URB still takes one TRB, whatever its scatter list holds.
  if (!full_len) return 1;
  unsigned int n = 0, covered = 0, entries = urb_sg_entries(urb);
  struct scatterlist *sg = urb->sg;
  for (unsigned int i = 0; i < entries && sg && covered < full_len; i++, sg = sg_next(sg)) {
    // An entry may reach past the URB's length; with 100 bytes still to cover, an entry of 4096
    // counts as 100.
    unsigned int len = sg->dma_length < full_len - covered ? sg->dma_length : full_len - covered;
    if (len) n += count_trbs(sg->dma_address, len);
    covered += len;
  }
  return covered < full_len ? -EINVAL : (int)n;
}

// A TRB shorter than a packet before a link TRB: the next packet's bytes
// go through the segment's bounce buffer instead (OUT data copied in
// now, IN data copied out when the TD is done).  0 when it cannot be
// used (no bounce buffer, too small, no buffer to copy from or to).
unsigned int bounce_setup(struct xhci_controller *xhci, struct urb *urb, struct trb_segment *seg,
                          struct xhci_td *td, unsigned int queued, unsigned int maxp) {
  unsigned int full_len = urb->transfer_buffer_length;
  // What completes the packet in progress: with maxp 512 and 1000 bytes queued, 1000 % 512 is 488,
  // so 24 bytes are missing. On a packet boundary this is a whole packet. The next line caps it at
  // the end of the URB.
  unsigned int len = maxp - queued % maxp;
  if (len > full_len - queued) len = full_len - queued;
  if (!seg->bounce_buf || len > seg->bounce_len) return 0;
  bool sg = urb->num_sgs && urb->sg;
  // The copy is made by the CPU and needs a buffer address it can use; the DMA address alone is no
  // help.
  if (!sg && !urb->transfer_buffer) return 0;
  if (usb_urb_dir_out(urb)) {
    if (sg) {
      // The copy walks the list by CPU address, so it is bounded by num_sgs and not by the count
      // left after DMA mapping.
      size_t got = sg_pcopy_to_buffer(urb->sg, (unsigned int)urb->num_sgs, seg->bounce_buf, len, queued);
      if (got != len) {
        dev_warn(xhci->dev, "WARN Wrong bounce buffer write length: %zu != %d\n", got, (int)len);
        return 0;
      }
    } else {
      memcpy(seg->bounce_buf, (const u8 *)urb->transfer_buffer + queued, len);
    }
  }
  // Offset and length stay with the segment and the TD points to it, so that td_unbounce can find
  // where IN data belongs when the TD ends.
  seg->bounce_offs = queued;
  seg->bounce_used = len;
  td->bounce_seg = seg;
  return len;
}

// Queues a bulk or interrupt URB as one chained TD, followed by an empty TD if xhci_urb_enqueue
// planned for two. TRBs are cut at 64 KiB boundaries, at the ends of scatter list entries and,
// before a link TRB, at packet boundaries. The first TRB is handed over last, which releases both
// TDs together.
int queue_bulk(struct xhci_controller *xhci, gfp_t flags, struct urb *urb, unsigned int slot_id,
               unsigned int ep_index) {
  struct xhci_slot_device *vdev = xhci->devs[slot_id];
  struct xhci_urb_priv *priv = (struct xhci_urb_priv *)urb->hcpriv;
  unsigned int full_len = urb->transfer_buffer_length;
  unsigned int maxp = (unsigned int)usb_endpoint_maxp(&urb->ep->desc);
  // Counted before anything is linked, so a scatter list that is too short is refused with the
  // ring untouched.
  int count = bulk_trb_count(urb);
  if (count < 0) return count;
  // Shortening a TRB before a link TRB puts the rest in one more TRB for
  // each link crossed.
  unsigned int num_trbs = (unsigned int)count;
  // A TD of one TRB is never chained and needs no spare. Three TRBs ask for 3 + 1 + 0 = 4 as long
  // as a segment holds more than three.
  if (num_trbs > 1) num_trbs += 1 + num_trbs / USABLE_TRBS_PER_SEGMENT;
  // The room asked for covers the zero-length TD as well, so that a URB
  // whose second TD would not fit is refused before anything is written.
  bool zero_td = priv->num_tds > 1;
  if (zero_td) num_trbs++;
  bool in = usb_urb_dir_in(urb);
  bool idt = xhci_urb_suitable_for_idt(urb);
  struct td_start s;
  int ret = prepare_transfer(xhci, vdev, ep_index, num_trbs, urb, 0, flags, &s);
  if (ret) return ret;
  struct trb_ring *ring = s.ring;
  s.td->bounce_seg = nullptr;
  struct buf_cursor cur;
  cursor_init(&cur, urb);
  unsigned int queued = 0;
  bool first = true;
  for (;;) {
    // The TRB ends at the nearest of three limits: the 64 KiB boundary, the end of the current
    // buffer and the end of the URB. An entry of 4096 bytes at an address ending in 0xfe00 gives a
    // TRB of 512 bytes and then one of 3584.
    u32 len = trb_buff_len_limit(cur.addr);
    if (len > cur.rem) len = cur.rem;
    if (len > full_len - queued) len = full_len - queued;
    bool more = queued + len < full_len;
    u32 field = TRB_TYPE(TRB_NORMAL) | cycle_for(&s, ring, first);
    u64 addr = cur.addr;
    if (more) {
      field |= TRB_CHAIN;
      // A chained TRB before a link TRB ends on a packet boundary.
      if (trb_is_link(ring->enqueue + 1) && maxp && (queued + len) % maxp) {
        // Bytes past the last packet boundary. With maxp 512, nothing queued and a length of 1300,
        // r is 276 and the TRB is cut to 1024 bytes; the 276 go into the next TRB.
        u32 r = (queued + len) % maxp;
        // If r is not below len, there is no packet boundary inside this TRB and cutting would
        // leave nothing. With 512 bytes queued and a length of 100, r is 100, so the bounce buffer
        // is tried; if that fails too, the TRB stays as it is.
        if (r < len) {
          len -= r;
        } else if (unsigned int b = bounce_setup(xhci, urb, ring->enqueue_segment, s.td, queued, maxp)) {
          // The TRB now covers b bytes, possibly from several scatter list entries. The cursor is
          // advanced by the same amount below, so the bounced bytes are not queued a second time.
          len = b;
          addr = ring->enqueue_segment->bounce_dma;
        }
      }
      // A bounced packet may take in the rest of the URB, so the question whether this is the last
      // TRB is asked again and the chain bit dropped if it is.
      more = queued + len < full_len;
      if (!more) field &= ~TRB_CHAIN;
    }
    // The completion event is asked for on the last TRB, whose position must be noted before the
    // push moves the enqueue pointer.
    if (!more) {
      field |= TRB_IOC;
      record_last(s.td, ring);
    }
    // A short IN packet then raises an event at the TRB where it happened, from which the handler
    // adds up the length.
    if (in) field |= TRB_ISP;
    u32 w0 = (u32)addr, w1 = (u32)(addr >> 32);
    // As in queue_control, the payload takes the place of the address and unused bytes are zero.
    if (!more && idt) {
      u8 data[8] = {};
      memcpy(data, urb->transfer_buffer, full_len);
      w0 = le32_of(data);
      w1 = le32_of(data + 4);
      field |= TRB_IDT;
    }
    // queued does not yet include this TRB, which is what xhci_td_remainder expects as the amount
    // transferred.
    u32 rem = xhci_td_remainder(xhci, queued, len, full_len, maxp, !more);
    trb_ring_push(xhci, ring, more || zero_td, w0, w1, TRB_LEN(len) | TRB_TD_SIZE(rem) | TRB_INTR_TARGET(0),
                  field);
    first = false;
    queued += len;
    cursor_advance(&cur, len);
    if (!more) break;
  }
  if (zero_td) {
    // Its room was made with the first TD's, so this cannot fail.
    struct td_start z;
    if (!WARN_ON(prepare_transfer(xhci, vdev, ep_index, 1, urb, 1, flags, &z))) {
      z.td->bounce_seg = nullptr;
      record_last(z.td, ring);
      // Carries the ring's normal cycle bit. That is allowed because it lies behind the first TD's
      // first TRB, which the controller cannot pass until giveback_first_trb below.
      trb_ring_push(xhci, ring, false, 0, 0, TRB_INTR_TARGET(0), TRB_TYPE(TRB_NORMAL) | TRB_IOC | ring->cycle);
    }
  }
  // Reports a mismatch between the TRBs written and the URB's length; the TD is started all the
  // same.
  if (queued != full_len)
    dev_err(&urb->dev->dev, "%s - ep %#x - Miscalculated tx length, queued %#x (%d), asked for %#x (%d)\n",
            "check_trb_math", urb->ep->desc.bEndpointAddress, queued, queued, full_len, full_len);
  giveback_first_trb(xhci, slot_id, ep_index, urb->stream_id, &s);
  return 0;
}

// Reports the polling interval the controller really uses in urb->interval and then queues the URB
// just like a bulk one.
int queue_interrupt(struct xhci_controller *xhci, gfp_t flags, struct urb *urb, unsigned int slot_id,
                    unsigned int ep_index) {
  struct xhci_ep_ctx *ctx = ctx_endpoint(xhci, xhci->devs[slot_id]->device_ctx, ep_index);
  // The context holds the interval as an exponent in units of 125 microseconds: 3 means 8
  // microframes, or one frame.
  int interval = 1 << ((ctx->ep_info >> 16) & 0xff);
  // Low- and full-speed intervals are counted in frames, so 8 microframes become 1. Exponents
  // below 3 would give 0 here and are raised to 1 on the next line.
  if (urb->dev->speed == USB_SPEED_LOW || urb->dev->speed == USB_SPEED_FULL) interval /= 8;
  if (interval < 1) interval = 1;
  urb->interval = interval;
  return queue_bulk(xhci, flags, urb, slot_id, ep_index);
}


// Rounds up to a multiple of m, 1234 to 1240 for m = 8; m = 0 leaves the value alone.
unsigned int round_up_to(unsigned int v, unsigned int m) { return m ? (v + m - 1) / m * m : v; }

// The frame id of packet i, or -1 when SIA has to be used.
int isoc_frame_id(struct xhci_controller *xhci, struct urb *urb, unsigned int index) {
  // The scheduling threshold: the low three bits are a count, and bit 3 says it is in frames
  // rather than microframes, hence the factor 8.
  unsigned int ist = xhci->hcs_params2 & 7;
  if (xhci->hcs_params2 & 8) ist *= 8;
  u32 mfindex = xhci_readl(xhci->run_regs + XHCI_RT_MFINDEX);
  // Derived from urb->start_frame, which the call for packet 0 may change below. The packets
  // therefore have to be asked for in order.
  unsigned int start = (unsigned int)urb->start_frame + index * (unsigned int)urb->interval;
  if (urb->dev->speed >= USB_SPEED_HIGH) start /= 8;  // microframes to frames
  // Frame ids have 11 bits and wrap at 2048.
  unsigned int id = start % 2048;
  // The window of frames the controller accepts: e is the earliest after the scheduling threshold,
  // g lies 895 frames after the present one. With mfindex 800 and a threshold of 8 microframes, e
  // is 816 / 8 = 102 and g is 7960 / 8 = 995.
  unsigned int e = ((mfindex + ist + 8) / 8) % 2048, g = ((mfindex + 895 * 8) / 8) % 2048;
  // Because the numbers wrap, the window can consist of two pieces: with e = 1900 and g = 746,
  // both 2000 and 100 are inside.
  bool inside = e < g ? (id >= e && id <= g) : e > g ? (id >= e || id <= g) : false;
  // Packet 0 may still be moved. If its frame lies outside the window or is the earliest one, the
  // URB starts one frame after e, and changing urb->start_frame moves the later packets along with
  // it.
  if (index == 0 && (!inside || id == e)) {
    id = (e + 1) % 2048;
    urb->start_frame = urb->dev->speed >= USB_SPEED_HIGH ? (int)((e + 1) * 8) : (int)(e + 1);
    return (int)id;
  }
  // Later packets cannot be moved without breaking their spacing, so this one gives up its frame
  // id and is sent as soon as possible.
  if (!inside) {
    dev_warn(xhci->dev, "Frame ID %d (reg %d, index %d) beyond range (%d, %d)\n", (int)id, (int)mfindex,
             (int)index, (int)e, (int)g);
    dev_warn(xhci->dev, "Ignore frame ID field, use SIA bit instead\n");
    return -1;
  }
  return (int)id;
}

// Queues an isochronous URB with one TD per packet. The very first TRB of packet 0 is held back
// until all packets are written, so they are released together; if a packet fails, the undo path
// puts the ring back where it was.
int queue_isoc(struct xhci_controller *xhci, gfp_t flags, struct urb *urb, unsigned int slot_id,
               unsigned int ep_index) {
  struct xhci_slot_device *vdev = xhci->devs[slot_id];
  struct xhci_endpoint *ep = &vdev->endpoints[ep_index];
  struct trb_ring *ring = ep->ring;
  if (!ring) return -EINVAL;
  struct xhci_ep_ctx *ctx = ctx_endpoint(xhci, vdev->device_ctx, ep_index);
  // The same exponent as in queue_interrupt; slow devices get it in frames, at least 1, the others
  // in microframes.
  unsigned int interval = 1u << ((ctx->ep_info >> 16) & 0xff);
  bool slow = urb->dev->speed == USB_SPEED_LOW || urb->dev->speed == USB_SPEED_FULL;
  urb->interval = (int)(slow ? (interval / 8 ? interval / 8 : 1) : interval);
  unsigned int num_trbs = 0;
  // Adds up the TRBs of all packets so that room is made once, before anything is written, and a
  // lack of it shows before the first TD instead of halfway through the URB.
  for (int i = 0; i < urb->number_of_packets; i++)
    num_trbs += count_trbs(urb->transfer_dma + urb->iso_frame_desc[i].offset, urb->iso_frame_desc[i].length);
  u32 state = ctx->ep_info & EP_STATE_MASK;
  int ret = trb_ring_make_room(xhci, ring, state, num_trbs, flags);
  if (ret) return ret;
  // The controller's capability to take a frame id for each TD of a running stream; without it the
  // TDs are sent as soon as possible.
  bool cfc = (xhci->hcc_params1 & (1u << 11)) != 0;
  unsigned int start;
  // While earlier TDs are pending on a running endpoint, this URB continues at the frame where the
  // previous one ended, leaving no gap. Otherwise the start is worked out from the present
  // microframe.
  if (cfc && !list_empty(&ring->pending_tds) && state == EP_STATE_RUNNING) {
    start = ep->next_frame_id;
  } else {
    unsigned int ist = xhci->hcs_params2 & 7;
    if (xhci->hcs_params2 & 8) ist *= 8;
    // Present microframe, threshold and a margin of 10, rounded up to a whole frame and then to
    // the interval. With mfindex 1000 and a threshold of 8 this is 1018, rounded to 1024. High
    // speed with an interval of 8 keeps 1024; full speed with an interval of 1 frame gets 1024 / 8
    // = frame 128.
    start = round_up_to((xhci_readl(xhci->run_regs + XHCI_RT_MFINDEX) & 0x3fff) + ist + 10, 8);
    start = slow ? round_up_to(start, (unsigned int)urb->interval * 8) / 8 : round_up_to(start, interval);
  }
  urb->start_frame = (int)start;
  // Saved for undoing the TDs written so far.
  struct xhci_trb *saved_enq = ring->enqueue;
  struct trb_segment *saved_seg = ring->enqueue_segment;
  u32 saved_cycle = ring->cycle;
  unsigned int saved_free = ring->free_trbs;
  unsigned int maxp = (unsigned int)usb_endpoint_maxp(&urb->ep->desc);
  bool in = usb_urb_dir_in(urb);
  // Keeps the start of packet 0, whose first TRB is handed over at the end; s is filled anew for
  // each packet.
  struct td_start first = {};
  for (int i = 0; i < urb->number_of_packets; i++) {
    u64 addr = urb->transfer_dma + urb->iso_frame_desc[i].offset;
    unsigned int td_len = urb->iso_frame_desc[i].length;
    unsigned int trbs = count_trbs(addr, td_len);
    struct td_start s;
    ret = prepare_transfer(xhci, vdev, ep_index, trbs, urb, (unsigned int)i, flags, &s);
    if (ret) goto undo;
    if (i == 0) first = s;
    u32 tbc = 0, tlbpc = 0;
    if (xhci->hci_version >= 0x100) {
      // Packets in this TD, rounded up. An empty TD counts as one, as the fields below hold a
      // number minus one.
      unsigned int p = maxp ? (td_len + maxp - 1) / maxp : 1;
      if (!p) p = 1;
      // Without SuperSpeed bursts, this field is just the number of packets minus one.
      if (urb->dev->speed < USB_SPEED_SUPER) {
        tlbpc = p - 1;
      } else {
        // A burst holds b + 1 packets, and both fields are stored minus one. With bMaxBurst 3 and
        // 10 packets there are 3 bursts, so tbc is 2; the last one holds 10 % 4 = 2 packets, so
        // tlbpc is 1. A last burst that is full gives r = 0 and tlbpc = b.
        unsigned int b = urb->ep->ss_ep_comp.bMaxBurst;
        tbc = (p + b) / (b + 1) - 1;
        unsigned int r = p % (b + 1);
        tlbpc = r ? r - 1 : b;
      }
    }
    // Start as soon as possible unless the controller takes frame ids, the URB does not ask for
    // ASAP, and isoc_frame_id finds a frame inside the window.
    u32 sia_or_frame = TRB_SIA;
    if (cfc && !(urb->transfer_flags & URB_ISO_ASAP)) {
      int id = isoc_frame_id(xhci, urb, (unsigned int)i);
      if (id >= 0) sia_or_frame = TRB_FRAME_ID((u32)id);
    }
    unsigned int queued = 0;
    for (unsigned int j = 0; j < trbs; j++) {
      u32 len = trb_buff_len_limit(addr);
      if (len > td_len - queued) len = td_len - queued;
      bool last = j == trbs - 1;
      u32 field = j == 0 ? TRB_TYPE(TRB_ISOC) | TRB_TLBPC(tlbpc) | TRB_TBC(tbc) | sia_or_frame
                         : TRB_TYPE(TRB_NORMAL);
      // Only the first TRB of packet 0 is written with the inverted bit. The first TRBs of later
      // packets can carry the ring's bit at once, as they lie behind it.
      field |= cycle_for(&s, ring, i == 0 && j == 0);
      if (i != 0 && j == 0) field = (field & ~TRB_CYCLE) | ring->cycle;
      if (in) field |= TRB_ISP;
      if (!last) {
        field |= TRB_CHAIN;
      } else {
        record_last(s.td, ring);
        field |= TRB_IOC;
        bool last_td = i == urb->number_of_packets - 1;
        // The events of all but the last packet are kept from raising an interrupt on controllers
        // from 0x100 on. With quirk bit 15 set, packets 8, 16, 24 and so on still raise one.
        if (xhci->hci_version >= 0x100 && !last_td &&
            !((xhci->quirks & (1ull << 15)) && i && (i % 8) == 0))
          field |= TRB_BEI;
      }
      u32 rem = xhci_td_remainder(xhci, queued, len, td_len, maxp, last);
      trb_ring_push(xhci, ring, !last || i < urb->number_of_packets - 1, (u32)addr, (u32)(addr >> 32),
                    TRB_LEN(len) | TRB_TD_SIZE(rem) | TRB_INTR_TARGET(0), field);
      queued += len;
      addr += len;
    }
    // The number of TRBs came from count_trbs and their lengths from the 64 KiB cuts; if the two
    // disagree, the TD does not cover its packet and the whole URB is taken back.
    if (queued != td_len) {
      dev_err(xhci->dev, "ISOC TD length unmatch\n");
      ret = -EINVAL;
      goto undo;
    }
  }
  // The frame right after this URB's last packet, in the same unit as start, for the next URB to
  // continue from.
  if (cfc) ep->next_frame_id = start + (unsigned int)urb->number_of_packets * (unsigned int)urb->interval;
  // Tested before the count goes up, so it is true for the first isochronous URB on the bus.
  // giveback_urb makes the opposite call when the count is back at 0.
  if (xhci_to_hcd_bus(xhci)->bandwidth_isoc_reqs == 0 && (xhci->quirks & XHCI_AMD_PLL_FIX))
    usb_amd_quirk_pll_disable();
  xhci_to_hcd_bus(xhci)->bandwidth_isoc_reqs++;
  giveback_first_trb(xhci, slot_id, ep_index, urb->stream_id, &first);
  return 0;
// Takes back what was written: TDs leave the pending list, their TRBs become no-ops, and position,
// cycle bit and free count return to the saved values. The controller has not entered any of it,
// as the first TRB was never handed over. The private data is freed by xhci_urb_enqueue when it
// sees the error.
undo:
  {
    struct xhci_urb_priv *priv = (struct xhci_urb_priv *)urb->hcpriv;
    for (int i = 0; i < urb->number_of_packets; i++) {
      struct xhci_td *td = &priv->td[i];
      // A zeroed entry: prepare_transfer did not get as far as queueing this TD.
      if (!td->urb) continue;
      list_del_init(&td->td_list);
      // last_trb is set when the TD's last TRB is reached, so a null value means there is no
      // complete range to turn into no-ops.
      if (td->last_trb) td_make_noop(xhci, ring, td, true);
    }
    ring->enqueue = saved_enq;
    ring->enqueue_segment = saved_seg;
    ring->cycle = saved_cycle;
    ring->free_trbs = saved_free;
    // TD 0 has its urb set only after the URB was linked to the endpoint, so the unlinking happens
    // exactly when there was a linking.
    if (priv->td[0].urb) usb_hcd_unlink_urb_from_ep(urb_hcd(urb), urb);
  }
  return ret;
}

// Clearing the pointer matters as well as freeing: xhci_urb_dequeue reads a null hcpriv as a URB
// without TDs.
void free_priv(struct urb *urb) {
  kfree(urb->hcpriv);
  urb->hcpriv = nullptr;
}

// Gives a URB back with the lock held (the framework's tasklets run it).
void giveback_urb(struct urb *urb, int status) {
  struct usb_hcd *hcd = urb_hcd(urb);
  if (usb_pipeisoc(urb->pipe)) {
    // The count is kept on the primary instance's bus, so a URB of the secondary instance is
    // counted down there too.
    struct usb_bus *bus = &(hcd->primary_hcd ? hcd->primary_hcd : hcd)->self;
    if (bus->bandwidth_isoc_reqs > 0) bus->bandwidth_isoc_reqs--;
    if (bus->bandwidth_isoc_reqs == 0 && (hcd_to_xhci(hcd)->quirks & XHCI_AMD_PLL_FIX))
      usb_amd_quirk_pll_enable();
  }
  // All TDs of the URB live in this memory, so callers must not touch a TD after the call that
  // gives the URB back. It is freed first because the URB belongs to its driver again after the
  // last line.
  free_priv(urb);
  usb_hcd_unlink_urb_from_ep(hcd, urb);
  usb_hcd_giveback_urb(hcd, urb, status);
}

// The bounce buffer of a TD is given up; IN data goes to its place in
// the URB's buffer or scatter list.
void td_unbounce(struct xhci_td *td) {
  struct trb_segment *seg = td->bounce_seg;
  if (!seg) return;
  td->bounce_seg = nullptr;
  struct urb *urb = td->urb;
  // OUT data was copied when the TD was queued, so only IN data has to move now.
  if (usb_urb_dir_in(urb) && seg->bounce_used) {
    if (urb->num_sgs && urb->sg) {
      size_t got = sg_pcopy_from_buffer(urb->sg, (unsigned int)urb->num_sgs, seg->bounce_buf, seg->bounce_used,
                                        seg->bounce_offs);
      if (got != seg->bounce_used)
        dev_warn(&urb->dev->dev, "WARN Wrong bounce buffer read length: %zu != %d\n", got, (int)seg->bounce_used);
    } else if (urb->transfer_buffer) {
      memcpy((u8 *)urb->transfer_buffer + seg->bounce_offs, seg->bounce_buf, seg->bounce_used);
    }
  }
  // An offset and length of 0 leave nothing of this TD behind for the segment's next use.
  seg->bounce_used = 0;
  seg->bounce_offs = 0;
}

// A TD is done: off the lists, its URB given back with the last one.
void td_cleanup(struct xhci_td *td, int status) {
  // Callers set the URB's or frame's length first and, if the ring has to move past the TD, do
  // that first too, because the TD may be freed in here.
  struct urb *urb = td->urb;
  // Has to come before the URB goes back, as its driver may read the buffer from then on.
  td_unbounce(td);
  // A length above what was asked for cannot be right: it is reported as 0, and the status is
  // dropped with it.
  if (urb->actual_length > urb->transfer_buffer_length) {
    dev_warn(&urb->dev->dev, "URB req %u and actual %u transfer length mismatch\n", urb->transfer_buffer_length,
             urb->actual_length);
    urb->actual_length = 0;
    status = 0;
  }
  list_del_init(&td->td_list);
  list_del_init(&td->cancelled_td_list);
  struct xhci_urb_priv *priv = (struct xhci_urb_priv *)urb->hcpriv;
  priv->num_tds_done++;
  // With several TDs, the status of the last one to finish is the one the URB gets. Isochronous
  // URBs get 0, as their results are in the frame descriptors.
  if (priv->num_tds_done == priv->num_tds) giveback_urb(urb, usb_pipeisoc(urb->pipe) ? 0 : status);
}

// Moves the ring's dequeue pointer past a TD.
void ring_skip_td(struct xhci_controller *xhci, struct trb_ring *ring, struct xhci_td *td) {
  while (ring->dequeue != td->last_trb) trb_ring_pop(xhci, ring);
  // The loop stops on the TD's last TRB and this pop steps past it. last_trb has to lie on this
  // ring, or the loop would not find its end.
  trb_ring_pop(xhci, ring);
}

struct dequeue_state {
  struct trb_segment *seg;
  struct xhci_trb *trb;
  u32 cycle;
};

// The controller's dequeue pointer of a ring with its cycle bit: the
// stream context of a stream ring, else the endpoint context.
u64 hw_dequeue(struct xhci_controller *xhci, struct xhci_slot_device *vdev, unsigned int ep_index,
               struct trb_ring *ring) {
  struct xhci_endpoint *ep = &vdev->endpoints[ep_index];
  // A ring without a stream id, or with one outside the context array, falls through to the
  // endpoint context. The value still has its low flag bits; callers mask them off.
  if (ring->stream_id && ep->stream_set && ring->stream_id < ep->stream_set->context_entries)
    return ep->stream_set->context_array[ring->stream_id].stream_ring;
  return ctx_endpoint(xhci, vdev->device_ctx, ep_index)->deq;
}

// The ring a URB was queued on: its stream's ring on an endpoint with
// streams, else the endpoint's ring.
struct trb_ring *urb_ring(struct xhci_endpoint *ep, struct urb *urb) {
  if ((ep->state & EP_HAS_STREAMS) && ep->stream_set) return xhci_stream_set_ring(ep->stream_set, urb->stream_id);
  return ep->ring;
}

// Whether a segment is one of a ring's: a TD whose segment is not was
// queued on a ring since replaced.
bool ring_has_segment(struct trb_ring *ring, struct trb_segment *seg) {
  // Bounded by segment_count, because the segments are linked in a circle and a walk to a null
  // pointer would not end.
  struct trb_segment *s = ring->first_segment;
  for (unsigned int i = 0; s && i < ring->segment_count; i++, s = s->next)
    if (s == seg) return true;
  return false;
}

// The TRB of a ring at a bus address, or none.
struct xhci_trb *trb_at(struct trb_ring *ring, dma_address addr) {
  // TRBs are 16 bytes, so the distance from the segment's start divided by 16 is the index.
  struct trb_segment *seg = ring->first_segment;
  for (unsigned int i = 0; seg && i < ring->segment_count; i++, seg = seg->next)
    if (addr >= seg->dma && addr < seg->dma + TRB_SEGMENT_SIZE) return &seg->trbs[(addr - seg->dma) / 16];
  return nullptr;
}

}  // namespace

// The position after a TD.  The cycle bit the controller saved belongs
// to its own dequeue TRB, so the walk from the ring's dequeue pointer
// flips it only at toggling link TRBs past that TRB.  Without a TD the
// position is the ring's enqueue.  False when it cannot be found.
bool xhci_dequeue_past_td(struct xhci_controller *xhci, struct xhci_slot_device *vdev, unsigned int ep_index,
                          struct trb_ring *ring, struct xhci_td *td, struct trb_segment **seg_out,
                          struct xhci_trb **trb_out, u32 *cycle_out) {
  if (!td) {
    // Moving to the enqueue pointer while TDs are pending would jump over them and leave their
    // URBs waiting, so this is refused.
    if (!list_empty(&ring->pending_tds)) {
      dev_warn(xhci->dev, "Can't find new dequeue state, missing cur_td\n");
      return false;
    }
    struct trb_segment *seg = ring->enqueue_segment;
    struct xhci_trb *trb = ring->enqueue;
    u32 cycle = ring->cycle;
    // A link left under the enqueue pointer is stepped over, as the
    // ring's own dequeue pointer never rests on one.
    while (trb_is_link(trb)) {
      if (link_trb_toggles(trb)) cycle ^= 1;
      seg = seg->next;
      trb = seg->trbs;
    }
    *seg_out = seg;
    *trb_out = trb;
    *cycle_out = cycle;
    return true;
  }
  // trace: "Finding endpoint context"
  u64 hw = hw_dequeue(xhci, vdev, ep_index, ring);
  // TRBs are aligned to 16 bytes, which frees the low four bits of the pointer for flags; bit 0 is
  // the cycle bit.
  dma_address hw_addr = (dma_address)(hw & ~0xfull);
  u32 cycle = (u32)(hw & 1);
  // With this quirk the bit is taken from the TRB the controller stands on. Stream rings keep
  // using their stream context.
  if ((xhci->quirks & XHCI_EP_CTX_BROKEN_DCS) && !ring->stream_id) {
    if (struct xhci_trb *at = trb_at(ring, hw_addr)) cycle = at->field[3] & TRB_CYCLE;
  }
  struct trb_segment *seg = ring->dequeue_segment;
  struct xhci_trb *trb = ring->dequeue;
  bool hw_found = false, last_found = false;
  // Walks until both the controller's position and the TD's last TRB have been met, in either
  // order. For a TD in TRBs 4 to 6, a controller at 5 gives position 7, and a controller already
  // at 9 gives 9.
  do {
    if (!hw_found && trb_bus_address(seg, trb) == hw_addr) {
      hw_found = true;
      // The controller is already past the TD, so its own position is the answer and the saved
      // cycle bit fits it unchanged.
      if (last_found) break;
    }
    if (trb == td->last_trb) last_found = true;
    // Before the controller's position is met, the saved bit says nothing about the TRBs walked
    // over, so links there do not count.
    if (hw_found && trb_is_link(trb) && link_trb_toggles(trb)) cycle ^= 1;
    if (trb_is_link(trb) || trb_last_in_segment(seg, trb)) {
      seg = seg->next;
      trb = seg->trbs;
    } else {
      trb++;
    }
    // Once round the ring without meeting both: one of the two positions is not on it. Without
    // this test the loop would not end.
    if (trb == ring->dequeue) {
      dev_warn(xhci->dev, "Error: Failed finding new dequeue state\n");
      return false;
    }
  } while (!hw_found || !last_found);
  // The new position is a TRB, never a link.
  while (trb_is_link(trb)) {
    if (link_trb_toggles(trb)) cycle ^= 1;
    seg = seg->next;
    trb = seg->trbs;
  }
  // trace: "Cycle state = 0x%x", "New dequeue segment = %p (virtual)", "New dequeue pointer = 0x%llx (DMA)"
  *seg_out = seg;
  *trb_out = trb;
  *cycle_out = cycle;
  return true;
}

namespace {

// Queues Set TR Dequeue Pointer and notes the target, so that xhci_handle_set_deq_completion can
// move the ring's own dequeue pointer to the same place. The command doorbell is left to the
// caller. There is one place for a target per endpoint, hence at most one such command at a time.
int queue_set_deq(struct xhci_controller *xhci, unsigned int slot_id, unsigned int ep_index, unsigned int stream,
                  struct trb_segment *seg, struct xhci_trb *trb, u32 cycle) {
  struct xhci_endpoint *ep = &xhci->devs[slot_id]->endpoints[ep_index];
  dma_address addr = trb_bus_address(seg, trb);
  if (!addr) {
    dev_warn(xhci->dev, "WARN Cannot submit Set TR Deq Ptr\n");
    dev_warn(xhci->dev, "WARN deq seg = %p, deq pt = %p\n", seg, trb);
    return -EINVAL;
  }
  if (ep->state & SET_DEQ_PENDING) {
    dev_warn(xhci->dev, "WARN Cannot submit Set TR Deq Ptr\n");
    dev_warn(xhci->dev, "A Set TR Deq Ptr command is pending.\n");
    return -EBUSY;
  }
  struct xhci_command *cmd = xhci_cmd_new(xhci, false, GFP_ATOMIC);
  if (!cmd) return -ENOMEM;
  // The cycle bit shares the low word with the address. A stream also needs its context type there
  // and its id in the upper half of the third word.
  u32 w0 = (u32)addr | cycle | (stream ? SCT_FOR_CTX(SCT_PRI_TR) : 0);
  int ret = xhci_cmd_submit(xhci, cmd, w0, (u32)((u64)addr >> 32), stream << 16,
                            TRB_TYPE(TRB_SET_DEQ) | SLOT_ID_FOR_TRB(slot_id) | EP_ID_FOR_TRB(ep_index), false);
  if (ret) {
    xhci_cmd_delete(xhci, cmd);
    return ret;
  }
  // Noted only after the command was accepted. A pending flag left by a failed submit would have
  // no completion to clear it and would block later moves.
  ep->queued_deq_seg = seg;
  ep->queued_deq_ptr = trb;
  ep->state |= SET_DEQ_PENDING;
  return 0;
}

}  // namespace

namespace {

// Quirk bit 1: the controller takes the new dequeue pointer from a
// Configure Endpoint queued when Reset Endpoint completes, so the slot's
// input context is made ready for it here.  The ring's own dequeue
// pointer moves there at once, as no Set TR Dequeue completion will.
void setup_input_ctx_for_quirk(struct xhci_controller *xhci, struct xhci_slot_device *vdev, unsigned int ep_index,
                               struct trb_ring *ring, struct trb_segment *seg, struct xhci_trb *trb, u32 cycle) {
  // trace: "Setting up input context for configure endpoint command"
  struct xhci_input_control_ctx *ctrl = ctx_input_control(vdev->input_ctx);
  if (!ctrl) {
    dev_warn(xhci->dev, "%s: Could not get input context, bad type.\n", "xhci_setup_input_ctx_for_quirk");
    return;
  }
  // Copied before the dequeue pointer is written, as the copy would otherwise put the old pointer
  // back.
  xhci_copy_endpoint_ctx(xhci, vdev->input_ctx, vdev->device_ctx, ep_index);
  dma_address addr = trb_bus_address(seg, trb);
  if (!addr) {
    dev_warn(xhci->dev, "WARN Cannot submit config ep after reset ep command\n");
    dev_warn(xhci->dev, "WARN deq seg = %p, deq ptr = %p\n", seg, trb);
    return;
  }
  ctx_endpoint(xhci, vdev->input_ctx, ep_index)->deq = (u64)addr | cycle;
  // Bit 0 stands for the slot, so endpoint index 2 uses bit 3. Dropping and adding the same
  // endpoint in one command makes the controller load it afresh, with the new dequeue pointer.
  u32 flag = 1u << (ep_index + 1);
  ctrl->drop_flags = flag;
  ctrl->add_flags = flag;
  xhci_copy_slot_ctx(xhci, vdev->input_ctx, vdev->device_ctx);
  ctrl->add_flags |= 1u;
  // Allows about one full round, so a target that is not on the ring ends the loop below.
  unsigned int guard = ring->segment_count * TRBS_PER_SEGMENT + 1;
  while (ring->dequeue != trb && guard--) trb_ring_pop(xhci, ring);
}

}  // namespace

// Queues Reset Endpoint and, for a hard reset, the move of the dequeue pointer past td, then rings
// the command doorbell once for both. Commands run in order, so the reset comes first. A soft
// reset keeps the position and the controller tries the TD again. With a null td the target is the
// enqueue pointer, which needs an empty ring. Giving td back is the caller's job.
void xhci_recover_halted_endpoint(struct xhci_controller *xhci, unsigned int slot_id, unsigned int ep_index,
                                  struct trb_ring *ring, struct xhci_td *td, bool soft) {
  struct xhci_slot_device *vdev = xhci->devs[slot_id];
  if (!vdev || (vdev->flags & VDEV_PORT_ERROR)) return;
  struct xhci_command *cmd = xhci_cmd_new(xhci, false, GFP_ATOMIC);
  if (!cmd) return;
  struct xhci_endpoint *ep = &vdev->endpoints[ep_index];
  ep->state |= EP_HALTED;
  if (xhci_cmd_reset_endpoint(xhci, cmd, slot_id, ep_index, soft)) {
    xhci_cmd_delete(xhci, cmd);
    return;
  }
  if (!soft) {
    // Tells xhci_endpoint_reset that this reset has already cleared the toggle, so the next call
    // there has nothing left to do.
    ep->state |= EP_HARD_CLEAR_TOGGLE;
    struct trb_segment *seg;
    struct xhci_trb *trb;
    u32 cycle;
    // trace: "Cleaning up stalled endpoint ring"
    if (ring && xhci_dequeue_past_td(xhci, vdev, ep_index, ring, td, &seg, &trb, &cycle)) {
      // With the quirk no Set TR Dequeue Pointer is queued; the input context carries the new
      // pointer instead.
      if (xhci->quirks & XHCI_RESET_EP_QUIRK) {
        setup_input_ctx_for_quirk(xhci, vdev, ep_index, ring, seg, trb, cycle);
      } else {
        // trace: "Queueing new dequeue state"
        queue_set_deq(xhci, slot_id, ep_index, ring->stream_id, seg, trb, cycle);
      }
    }
  }
  xhci_cmd_doorbell(xhci);
}

// Finishes what queue_set_deq began. On success the ring's own dequeue pointer follows the
// controller's; on any result the pending state is cleared and the endpoint's doorbells are rung
// so that its transfers go on.
void xhci_handle_set_deq_completion(struct xhci_controller *xhci, unsigned int slot_id, unsigned int ep_index,
                                    u32 code) {
  struct xhci_slot_device *vdev = xhci->devs[slot_id];
  if (!vdev || ep_index >= XHCI_ENDPOINTS) return;
  struct xhci_endpoint *ep = &vdev->endpoints[ep_index];
  // The command's ring: on an endpoint with streams, the stream ring
  // that owns the queued segment.
  struct trb_ring *ring = ep->ring;
  if ((ep->state & EP_HAS_STREAMS) && ep->stream_set) {
    // The stream is not stored with the command, so its ring is found through the address of the
    // queued segment.
    ring = ep->queued_deq_seg ? xhci_stream_set_by_address(ep->stream_set, ep->queued_deq_seg->dma) : nullptr;
  }
  switch (code) {
    case COMP_SUCCESS:
      if (ring && ep->queued_deq_ptr) {
        // trace: "Successful Set TR Deq Ptr cmd, deq = @%08llx"
        u64 hw = hw_dequeue(xhci, vdev, ep_index, ring) & (ring->stream_id ? ~0xfull : ~1ull);
        // The controller's context must show the requested position. If it does not, the ring's
        // pointer stays where it was, and the break still leads to the clean-up below.
        if (hw != (u64)trb_bus_address(ep->queued_deq_seg, ep->queued_deq_ptr)) {
          dev_warn(xhci->dev, "Mismatch between completed Set TR Deq Ptr command & xHCI internal state.\n");
          dev_warn(xhci->dev, "ep deq seg = %p, deq ptr = %p\n", ep->queued_deq_seg, ep->queued_deq_ptr);
          break;
        }
        // Popping changes the segment, the pointer and the free count, so all three are kept for
        // putting back if the target is not met.
        struct trb_segment *seg = ring->dequeue_segment;
        struct xhci_trb *deq = ring->dequeue;
        unsigned int free = ring->free_trbs;
        unsigned int guard = ring->segment_count * TRBS_PER_SEGMENT + 1;
        while (ring->dequeue != ep->queued_deq_ptr && guard--) trb_ring_pop(xhci, ring);
        if (ring->dequeue != ep->queued_deq_ptr) {
          // Walked round without meeting it: the ring stays as it was.
          ring->dequeue_segment = seg;
          ring->dequeue = deq;
          ring->free_trbs = free;
        }
      }
      break;
    case COMP_TRB_ERROR:
      dev_warn(xhci->dev, "WARN Set TR Deq Ptr cmd invalid because of stream ID configuration\n");
      break;
    case 11:
      dev_warn(xhci->dev, "WARN Set TR Deq Ptr cmd failed because slot %u was not enabled.\n", slot_id);
      break;
    case 19:
      dev_warn(xhci->dev, "WARN Set TR Deq Ptr cmd failed due to incorrect slot or ep state.\n");
      break;
    default:
      dev_warn(xhci->dev, "WARN Set TR Deq Ptr cmd with unknown completion code of %u.\n", code);
      break;
  }
  // Cleared whatever the completion code was; otherwise queue_set_deq would answer -EBUSY for this
  // endpoint from then on.
  ep->state &= ~SET_DEQ_PENDING;
  ep->queued_deq_seg = nullptr;
  ep->queued_deq_ptr = nullptr;
  xhci_ring_endpoint_rings(xhci, slot_id, ep_index);
}

// Carries out the cancellations collected by xhci_urb_dequeue once the endpoint has stopped. The
// first pass takes the cancelled TDs out of the controller's way, the second gives them back. In
// between, either one Set TR Dequeue Pointer is started or the endpoint is set going again.
void xhci_handle_cancelled_tds(struct xhci_controller *xhci, unsigned int slot_id, unsigned int ep_index) {
  struct xhci_slot_device *vdev = xhci->devs[slot_id];
  if (!vdev || ep_index >= XHCI_ENDPOINTS) return;
  struct xhci_endpoint *ep = &vdev->endpoints[ep_index];
  // The flag and the timer go first, so that stop_watchdog does not take an answered command for a
  // dead controller.
  ep->state &= ~EP_STOP_CMD_PENDING;
  del_timer(&ep->stop_cmd_timer);
  // Nothing is left to cancel, for example because the TDs finished before the stop took effect;
  // the endpoint just resumes.
  if (list_empty(&ep->cancelled_tds)) {
    xhci_ring_endpoint_rings(xhci, slot_id, ep_index);
    return;
  }
  bool moved = false;
  struct trb_ring *moved_ring = nullptr;
  struct trb_segment *seg = nullptr;
  struct xhci_trb *trb = nullptr;
  u32 cycle = 0;
  struct xhci_td *td, *next;
  list_for_each_entry(td, &ep->cancelled_tds, cancelled_td_list) {
    // trace: "Removing canceled TD starting at 0x%llx (dma)."
    // Each TD on the ring of its URB's stream, against that ring's
    // dequeue pointer as the controller left it.
    struct trb_ring *ring = urb_ring(ep, td->urb);
    if (!ring) {
      dev_warn(xhci->dev, "WARN Cancelled URB %p has invalid stream ID %u.\n", td->urb, td->urb->stream_id);
    } else {
      dma_address hw_deq = (dma_address)(hw_dequeue(xhci, vdev, ep_index, ring) & ~0xfull);
      // The controller stopped inside this TD and would go on in the middle of it, so its dequeue
      // pointer has to move past the end.
      if (td_find_segment(td->start_seg, td->first_trb, td->last_trb, hw_deq, false)) {
        if (xhci_dequeue_past_td(xhci, vdev, ep_index, ring, td, &seg, &trb, &cycle)) {
          moved = true;
          moved_ring = ring;
        }
      } else {
        // The controller does not stand in this TD. No-ops keep the ring's layout, and it walks
        // over them without moving data.
        td_make_noop(xhci, ring, td, false);
      }
    }
    // Off the pending list, so that no later event is matched to it; the cancelled list still
    // holds it for the second pass.
    list_del_init(&td->td_list);
  }
  // If no move was needed or the command could not be queued, the endpoint is restarted at once.
  // Otherwise the restart comes from xhci_handle_set_deq_completion, once the pointer has moved.
  if (moved) moved = !queue_set_deq(xhci, slot_id, ep_index, moved_ring->stream_id, seg, trb, cycle);
  if (moved)
    xhci_cmd_doorbell(xhci);
  else
    xhci_ring_endpoint_rings(xhci, slot_id, ep_index);
  // The TDs stay on the cancelled list, where xhci_kill_endpoint_urbs finds them.
  if (xhci->run_state & XHCI_STATE_DYING) return;
  // The safe form of the loop is needed because td_cleanup unlinks the entry and may free the
  // memory it lies in. The status is the one given when the URB was unlinked.
  list_for_each_entry_safe(td, next, &ep->cancelled_tds, cancelled_td_list) td_cleanup(td, td->urb->unlinked);
}

namespace {

// Turns a completion code into a URB status. halted is set for a stall alone and otherwise left as
// it was. -EINPROGRESS marks codes that are no failure of the TD; the event handler turns it into
// 0.
int status_of(u32 code, struct xhci_controller *xhci, unsigned int slot, unsigned int ep, bool *halted) {
  switch (code) {
    case COMP_SUCCESS:
    case COMP_SHORT_PACKET:
      return 0;
    case 2:
      dev_warn(xhci->dev, "WARN: HC couldn't access mem fast enough for slot %u ep %u\n", slot, ep);
      return -ENOSR;
    case 3:
      return -EOVERFLOW;
    case 4:
    case 36:
      return -EPROTO;
    case COMP_TRB_ERROR:
      dev_warn(xhci->dev, "WARN: TRB error for slot %u ep %u on endpoint\n", slot, ep);
      return -EILSEQ;
    case COMP_STALL_ERROR:
      *halted = true;
      return -EPIPE;
    case 22:
      dev_warn(xhci->dev, "WARN: detect an incompatible device for slot %u ep %u", slot, ep);
      return -EPROTO;
    case 18:
      dev_warn(xhci->dev, "WARN: bandwidth overrun event for slot %u ep %u on endpoint\n", slot, ep);
      return -EINPROGRESS;
    case 31:
      dev_warn(xhci->dev, "WARN: buffer overrun event for slot %u ep %u on endpoint", slot, ep);
      return -EINPROGRESS;
    default:
      // Codes from 224 up are vendor-defined information and count as success here.
      if (code >= 224) return 0;
      return -EINPROGRESS;
  }
}

// An event that cannot be handled, as it stands on the event ring.
void dump_event(struct xhci_controller *xhci, const struct xhci_trb *event) {
  // The address is worked out within the event ring's dequeue segment, so the event has to be the
  // one being handled there; without an event ring 0 is printed.
  dma_address at = xhci->event_ring ? trb_bus_address(xhci->event_ring->dequeue_segment, event) : 0;
  dev_err(xhci->dev, "@%016llx %08x %08x %08x %08x\n", (unsigned long long)at, event->field[0], event->field[1],
          event->field[2], event->field[3]);
}

// The completion codes a transfer event may carry; any other means the
// controller is confused, and no TD is completed by it.
bool known_transfer_code(u32 code) {
  switch (code) {
    case COMP_SUCCESS:
    case 2:
    case 3:
    case 4:
    case COMP_TRB_ERROR:
    case COMP_STALL_ERROR:
    case COMP_SHORT_PACKET:
    case 14:
    case 15:
    case 18:
    case 20:
    case 22:
    case 23:
    case 26:
    case 27:
    case 28:
    case 31:
    case 36:
      return true;
    default:
      return code >= 224 && code <= 255;
  }
}

}  // namespace

// A controller that reports every short transfer as a success would
// otherwise fill the log with one warning per transfer.
static DEFINE_RATELIMIT_RECORD(short_tx_warnings, 5 * HZ, 10);

// Turns one transfer event into progress on one TD. It finds the endpoint and ring, deals with
// codes that belong to no TD, matches the TRB address with the oldest pending TD, works out length
// and status by transfer type, recovers a halted endpoint and ends in td_cleanup. Early returns
// leave the TD pending: stopped transfers wait for the stop completion, control data for its
// status stage. xhci->lock has to be held, as URBs are given back from here.
void xhci_handle_transfer_event(struct xhci_controller *xhci, struct xhci_trb *event) {
  u32 slot_id = TRB_TO_SLOT_ID(event->field[3]);
  u32 ep_id = TRB_TO_EP_ID(event->field[3]);
  u32 code = GET_COMP_CODE(event->field[2]);
  // For most codes the bytes not transferred; for code 28 the bytes that were.
  u32 residue = EVENT_TRB_LEN(event->field[2]);
  dma_address addr = (dma_address)event->field[0];
  // Endpoint ids start at 1. An id of 0 wraps to the largest unsigned value and fails the range
  // test below.
  unsigned int ep_index = ep_id - 1;
  struct xhci_slot_device *vdev = nullptr;
  if (slot_id == 0 || slot_id >= XHCI_MAX_SLOTS)
    dev_warn(xhci->dev, "Invalid slot_id %u\n", slot_id);
  else if (ep_index >= XHCI_ENDPOINTS)
    dev_warn(xhci->dev, "Invalid endpoint index %u\n", ep_index);
  else if (!(vdev = xhci->devs[slot_id]))
    dev_warn(xhci->dev, "No xhci virt device for slot_id %u\n", slot_id);
  if (!vdev) {
    dev_err(xhci->dev, "ERROR Invalid Transfer event\n");
    dump_event(xhci, event);
    return;
  }
  struct xhci_endpoint *ep = &vdev->endpoints[ep_index];
  if ((ctx_endpoint(xhci, vdev->device_ctx, ep_index)->ep_info & EP_STATE_MASK) == EP_STATE_DISABLED) {
    dev_err(xhci->dev, "ERROR Transfer event for disabled endpoint slot %u ep %u\n", slot_id, ep_index);
    dump_event(xhci, event);
    return;
  }
  struct trb_ring *ring = ep->ring;
  // The event does not name a stream, so the ring is looked up by the address of the TRB.
  if ((ep->state & EP_HAS_STREAMS) && ep->stream_set) ring = xhci_stream_set_by_address(ep->stream_set, addr);
  if (!ring) {
    // An error that stops the endpoint still needs a reset though no stream ring matched; it is a
    // soft one, with no TD to move past. Codes 14, 15 and 27 are dropped without a message.
    if (code == 4 || code == COMP_STALL_ERROR || code == 10 || code == 34) {
      if (ep->ring) xhci_recover_halted_endpoint(xhci, slot_id, ep_index, ep->ring, nullptr, true);
    } else if (code != 14 && code != 15 && code != 27) {
      dev_err(xhci->dev, "ERROR Transfer event for unknown stream ring slot %u ep %u\n", slot_id, ep_index);
      dump_event(xhci, event);
    }
    return;
  }
  // A success that left bytes over was really short. It is treated so if the quirk says the
  // residue holds, or if the previous event on this ring was short too.
  if (code == COMP_SUCCESS && residue) {
    if ((xhci->quirks & XHCI_TRUST_TX_LENGTH) || ring->last_td_short)
      code = COMP_SHORT_PACKET;
    else if (__ratelimit(&short_tx_warnings))
      dev_warn(xhci->dev, "WARN Successful completion on short TX for slot %u ep %u: needs XHCI_TRUST_TX_LENGTH quirk?\n",
               slot_id, ep_index);
  }
  // Missed service and no ping response: the TDs the controller passed
  // over are given back with the next event of the endpoint.
  if (code == 20 || code == 23) {
    // trace: "Miss service interval error for slot %u ep %u, set skip flag"
    ep->skip = true;
    return;
  }
  bool known = known_transfer_code(code);
  if (!known)
    dev_warn(xhci->dev, "ERROR Unknown event condition %u for slot %u ep %u , HC probably busted\n", code, slot_id,
             ep_index);
  // An empty isochronous ring or an unknown code completes no TD, but
  // ends a skip.
  if ((code == 14 || code == 15 || !known) && !ep->skip) return;
  bool ctx_halted_now =
      (ctx_endpoint(xhci, vdev->device_ctx, ep_index)->ep_info & EP_STATE_MASK) == EP_STATE_HALTED;
  // The TDs queued when the event came: a skip ends when all are passed.
  unsigned int td_num = 0;
  // Bounds the loop below: each missed TD lowers the count, and at 0 the skip ends even if more
  // TDs have been queued since.
  if (ep->skip) {
    struct list_head *pos;
    list_for_each(pos, &ring->pending_tds) td_num++;
  }
  struct xhci_td *td;
  struct trb_segment *seg;
  for (;;) {
    if (list_empty(&ring->pending_tds)) {
      // Stopped events on an empty ring and an extra event after a short TD are to be expected, so
      // they cause no warning.
      if (code != 26 && code != 27 && !ring->last_td_short)
        dev_warn(xhci->dev, "WARN Event TRB for slot %d ep %d with no TDs queued?\n", (int)slot_id, (int)ep_index);
      ep->skip = false;
      // No TD is left to blame, but the endpoint is halted and stays so without a reset. With a
      // null td the dequeue pointer goes to the enqueue pointer.
      if (code == COMP_STALL_ERROR || ((code == 3 || code == 4 || code == 36) && ctx_halted_now))
        xhci_recover_halted_endpoint(xhci, slot_id, ep_index, ring, nullptr, false);
      return;
    }
    if (ep->skip && td_num == 0) {
      ep->skip = false;
      return;
    }
    td = list_first_entry(&ring->pending_tds, struct xhci_td, td_list);
    // The search starts at the ring's dequeue pointer and not at the TD's first TRB, so an event
    // on a no-op left in front of the TD is matched as well.
    seg = td_find_segment(ring->dequeue_segment, ring->dequeue, td->last_trb, addr, false);
    if (seg) break;
    if (code == 26 || code == 27) return;
    bool isoc = usb_endpoint_xfer_isoc(&td->urb->ep->desc);
    // Passing over a TD is allowed only for isochronous transfers during a skip; any other
    // unmatched event completes nothing.
    if (!(ep->skip && isoc)) {
      // An extra event after a short TD. Clearing the flag means that just one is let through
      // silently.
      if ((xhci->quirks & XHCI_SPURIOUS_SUCCESS) && ring->last_td_short) {
        ring->last_td_short = false;
        return;
      }
      dev_err(xhci->dev, "ERROR Transfer event TRB DMA ptr not part of current TD ep_index %d comp_code %u\n",
              (int)ep_index, code);
      td_find_segment(ring->dequeue_segment, ring->dequeue, td->last_trb, addr, true);
      return;
    }
    // A TD the controller missed: its frame is given back empty.
    struct urb *missed = td->urb;
    struct xhci_urb_priv *mpriv = (struct xhci_urb_priv *)missed->hcpriv;
    // The TD's position in the array is its packet number.
    struct usb_iso_packet_descriptor *frame = &missed->iso_frame_desc[td - mpriv->td];
    frame->status = -EXDEV;
    frame->actual_length = 0;
    // The ring is moved first, because td_cleanup may free the TD whose last TRB marks the place.
    ring_skip_td(xhci, ring, td);
    td_cleanup(td, 0);
    td_num--;
  }
  ep->skip = false;
  if (code == 14 || code == 15 || !known) return;  // no TD of its own
  // Remembered for the next event, which may be an extra one for the same TD.
  ring->last_td_short = code == COMP_SHORT_PACKET;
  struct xhci_trb *ev_trb = &seg->trbs[(addr - seg->dma) / sizeof(struct xhci_trb)];
  bool halted = false;
  int status = status_of(code, xhci, slot_id, ep_index, &halted);
  // A no-op stems from a cancelled transfer, so no result is taken from the event. If it halted
  // the endpoint, the endpoint still has to be recovered.
  if (trb_is_noop(ev_trb)) {
    if (halted || ((code == 3 || code == 4 || code == 36) &&
                   (ctx_endpoint(xhci, vdev->device_ctx, ep_index)->ep_info & EP_STATE_MASK) == EP_STATE_HALTED))
      xhci_recover_halted_endpoint(xhci, slot_id, ep_index, ring, td, false);
    return;
  }
  struct urb *urb = td->urb;
  u32 requested = urb->transfer_buffer_length;
  u32 trb_type = TRB_FIELD_TO_TYPE(ev_trb->field[3]);
  bool data_trb = trb_type == TRB_DATA || trb_type == TRB_NORMAL;
  bool ctx_halted =
      (ctx_endpoint(xhci, vdev->device_ctx, ep_index)->ep_info & EP_STATE_MASK) == EP_STATE_HALTED;
  // A stall counts as a halt in itself; codes 3, 4 and 36 do so only when the endpoint context
  // shows the halted state.
  bool halt_event = halted || ((code == 3 || code == 4 || code == 36) && ctx_halted);
  if (status == -EINPROGRESS) status = 0;
  if (usb_endpoint_xfer_isoc(&urb->ep->desc)) {
    struct xhci_urb_priv *priv = (struct xhci_urb_priv *)urb->hcpriv;
    struct usb_iso_packet_descriptor *frame = &urb->iso_frame_desc[td - priv->td];
    int short_status = (urb->transfer_flags & URB_SHORT_NOT_OK) ? -EREMOTEIO : 0;
    // Two ways to get the frame's length: sum adds up the TRBs as far as the event, requested_len
    // takes the whole packet. With neither, the descriptor's length stays as it is.
    bool sum = false, requested_len = false;
    switch (code) {
      case COMP_SUCCESS:
        if (!residue) {
          frame->status = 0;
          requested_len = true;
        } else {
          frame->status = short_status;
          sum = (xhci->quirks & XHCI_TRUST_TX_LENGTH) != 0;
          requested_len = !sum;
        }
        break;
      case COMP_SHORT_PACKET:
        frame->status = short_status;
        sum = true;
        break;
      case 2:
      case COMP_TRB_ERROR:
      case 36:
        frame->status = -EPERM;
        sum = true;
        break;
      case 3:
      case 31:
        frame->status = -EOVERFLOW;
        requested_len = true;
        break;
      case 4:
        frame->status = -EPROTO;
        requested_len = true;
        if (ev_trb != td->last_trb) return;  // finished by its last TRB's event
        break;
      case COMP_STALL_ERROR:
      case 22:
        frame->status = -EPROTO;
        requested_len = true;
        break;
      case 18:
        frame->status = -ECOMM;
        requested_len = true;
        break;
      case 26:
        sum = true;
        break;
      case 27:
        frame->actual_length = 0;
        return;
      // Here the event's length field holds the bytes done, so it is used directly and not
      // subtracted.
      case 28:
        frame->status = short_status;
        frame->actual_length = residue;
        urb->actual_length += residue;
        return;
      default:
        if (code >= 224) {
          frame->status = -EPERM;
          sum = true;
        }
        break;
    }
    if (sum) {
      // Bytes of the TRBs before the one in the event, plus what that one moved: a TRB of 1024
      // with a residue of 200 adds 824. A residue larger than the TRB adds nothing, where a plain
      // subtraction would wrap.
      u32 done = ev_trb == td->first_trb ? 0 : td_sum_lengths(ring, td->start_seg, td->first_trb, ev_trb);
      u32 len = TRB_LEN(ev_trb->field[2]);
      frame->actual_length = done + (len > residue ? len - residue : 0);
    } else if (requested_len) {
      frame->actual_length = frame->length;
    }
    urb->actual_length += frame->actual_length;
    if (code == 26) return;  // the stop completion gives the TD back
    ring_skip_td(xhci, ring, td);
    td_cleanup(td, 0);
    return;
  }
  // A control TD can produce two events: a short or failed data stage, and the status stage. The
  // data event only records the length unless the endpoint halted.
  if (usb_endpoint_xfer_control(&urb->ep->desc)) {
    switch (code) {
      case COMP_SUCCESS:
        // Only the status TRB asks for an event on success, so a success on another TRB is out of
        // place and the URB fails.
        if (trb_type != TRB_STATUS) {
          dev_warn(xhci->dev, "WARN: Success on ctrl %s TRB without IOC set?\n",
                   trb_type == TRB_SETUP ? "setup" : "data");
          status = -ESHUTDOWN;
        }
        break;
      case 28:
        if (data_trb)
          urb->actual_length = residue;
        else
          dev_warn(xhci->dev, "WARN: Stopped Short Packet on ctrl setup or status TRB\n");
        return;  // the stop completion gives the TD back
      case 26:
        if (data_trb)
          urb->actual_length = requested - residue;
        else if (trb_type == TRB_STATUS)
          urb->actual_length = requested;
        else if (trb_type == TRB_SETUP)
          urb->actual_length = 0;
        else
          dev_warn(xhci->dev, "WARN: unexpected TRB Type %d\n", (int)trb_type);
        return;
      case 27:
        return;
      default:
        break;
    }
    // The TD ends here without its status stage. An error in the data stage gives the length;
    // otherwise a length recorded earlier stays, and without one nothing was transferred.
    if (halt_event) {
      if (data_trb)
        urb->actual_length = requested - residue;
      else if (!td->urb_length_set)
        urb->actual_length = 0;
    } else if (data_trb) {
      // The status stage's event finishes the TD.
      urb->actual_length = requested - residue;
      // Protects the length from the status event, which would otherwise set the full request: 64
      // bytes asked for with a residue of 46 stay 18.
      td->urb_length_set = true;
      return;
    } else if (trb_type == TRB_STATUS) {
      // No data event came before, so nothing fell short and the whole length was moved.
      if (!td->urb_length_set) urb->actual_length = requested;
    }
  } else {
    switch (code) {
      case COMP_SUCCESS:
        // Ends a row of transaction errors; the soft retries below are counted per row.
        ring->err_count = 0;
        if (ev_trb != td->last_trb || residue) dev_warn(xhci->dev, "WARN Successful completion on short TX\n");
        break;
      case 28:
        // The event holds the bytes done; the stop completion gives the TD back.
        urb->actual_length = residue > requested ? 0 : residue;
        if (residue > requested) dev_warn(xhci->dev, "bad transfer trb length %d in event trb\n", (int)residue);
        return;
      case 26:
      case 27: {
        // The bytes done so far stay with the TD that the stop completion
        // gives back; a length the controller calls invalid counts as none.
        u32 len = code == 26 ? TRB_LEN(ev_trb->field[2]) : 0, r = code == 26 ? residue : 0;
        u32 done = td_sum_lengths(ring, td->start_seg, td->first_trb, ev_trb);
        // For TRBs of 1024 bytes, a stop in the second with a residue of 24 gives 1024 + 1000 =
        // 2024. On the last TRB the residue is taken from the whole request.
        urb->actual_length = (code == 26 && ev_trb == td->last_trb) ? requested - r : done + (len > r ? len - r : 0);
        if (r > requested) {
          dev_warn(xhci->dev, "bad transfer trb length %d in event trb\n", (int)r);
          urb->actual_length = 0;
        }
        return;
      }
      case 4:
        if (!(xhci->quirks & XHCI_NO_SOFT_RETRY)) {
          // The old value is tested, so 0 to 3 pass and a row of errors gets up to four soft
          // retries; the fifth error fails the TD. A nonzero low byte of tt_info, meaning a device
          // behind a transaction translator, rules out the retry.
          unsigned int before = ring->err_count++;
          if (before <= 3 && !(ctx_slot(xhci, vdev->device_ctx)->tt_info & 0xff)) {
            // The controller retries after a soft reset; the TD stays.
            xhci_recover_halted_endpoint(xhci, slot_id, ep_index, ring, td, true);
            return;
          }
        }
        break;
      default:
        break;
    }
    // On the last TRB all earlier ones are complete, so the residue is subtracted from the whole
    // request. On an earlier TRB the lengths up to there are added up instead.
    if (ev_trb == td->last_trb) {
      urb->actual_length = requested - residue;
    } else {
      u32 sum = td_sum_lengths(ring, td->start_seg, td->first_trb, ev_trb);
      urb->actual_length = sum + TRB_LEN(ev_trb->field[2]) - residue;
    }
    // A residue above the request would have made the subtraction wrap, so the length is set to 0.
    if (residue > requested) {
      dev_warn(xhci->dev, "bad transfer trb length %d in event trb\n", (int)residue);
      urb->actual_length = 0;
    }
  }
  if (halt_event) {
    // A low- or full-speed device behind a high-speed hub's translator:
    // its buffer is cleared once (not for a stall on endpoint 0 nor for
    // interrupt pipes).
    struct usb_device *udev = urb->dev;
    if (!(code == COMP_STALL_ERROR && ep_index == 0) && udev->tt && udev->tt->hub && udev->tt->hub->parent &&
        !usb_pipeint(urb->pipe) && !(ep->state & EP_CLEARING_TT)) {
      ep->state |= EP_CLEARING_TT;
      // The flag is set before the call, so that a completion reaching
      // xhci_clear_tt_buffer_complete finds it. If the clearing could not be started, no
      // completion will come and the flag is dropped here.
      if (usb_hub_clear_tt_buffer(urb)) ep->state &= ~EP_CLEARING_TT;
    }
    // Reset Endpoint, then Set TR Dequeue past this TD; the TD is given
    // back now.
    xhci_recover_halted_endpoint(xhci, slot_id, ep_index, ring, td, false);
  } else {
    // The controller goes on by itself and only the ring's own pointer has to follow. After a halt
    // that pointer moves when the dequeue command completes.
    ring_skip_td(xhci, ring, td);
  }
  td_cleanup(td, status);
}

namespace {

// Endpoint 0 of a full-speed device is addressed with 64-byte packets;
// once the device descriptor gives another size the controller learns it
// through Evaluate Context, before the URB that uses it.
int check_maxpacket(struct xhci_controller *xhci, unsigned int slot_id, unsigned int ep_index, struct urb *urb,
                    gfp_t flags) {
  struct xhci_slot_device *vdev = xhci->devs[slot_id];
  // The upper half of this context word is the packet size the controller works with.
  u32 hw_maxp = ctx_endpoint(xhci, vdev->device_ctx, ep_index)->ep_info2 >> 16;
  u32 maxp = (u32)usb_endpoint_maxp(&urb->dev->ep0.desc);
  if (hw_maxp == maxp) return 0;
  // trace: "Max Packet Size for ep 0 changed.", "Max packet size in usb_device = %d",
  // "Max packet size in xHCI HW = %d", "Issuing evaluate context command."
  struct xhci_command *cmd = xhci_cmd_new(xhci, true, flags);
  if (!cmd) return -ENOMEM;
  // The slot's own input context serves here, with the endpoint context copied from the
  // controller's current one so that only the packet size differs.
  cmd->in_ctx = vdev->input_ctx;  // borrowed: given back before the command is freed
  struct xhci_input_control_ctx *ctrl = ctx_input_control(cmd->in_ctx);
  int ret;
  if (!ctrl) {
    dev_warn(xhci->dev, "%s: Could not get input context, bad type.\n", "xhci_check_maxpacket");
    ret = -ENOMEM;
  } else {
    xhci_copy_endpoint_ctx(xhci, vdev->input_ctx, vdev->device_ctx, ep_index);
    struct xhci_ep_ctx *ep = ctx_endpoint(xhci, vdev->input_ctx, ep_index);
    // The state field belongs to the controller and is left zero in an input context.
    ep->ep_info &= ~EP_STATE_MASK;
    ep->ep_info2 = (ep->ep_info2 & 0xffffu) | (maxp << 16);
    ctrl->add_flags = 1u << 1;  // endpoint 0 alone
    ctrl->drop_flags = 0;
    ret = xhci_configure_endpoint(xhci, urb->dev, cmd, true, false);
    ctrl->add_flags = 1u;  // the slot flag the bandwidth calls start from
  }
  cmd->in_ctx = nullptr;
  xhci_cmd_delete(xhci, cmd);
  return ret;
}

}  // namespace

// Checks the URB, allocates its TDs and, under the lock, passes it to the queue function for its
// transfer type. After an error hcpriv is null again and the caller keeps the URB; after success
// the URB comes back through giveback_urb.
int xhci_urb_enqueue(struct usb_hcd *hcd, struct urb *urb, gfp_t mem_flags) {
  struct xhci_controller *xhci = hcd_to_xhci(hcd);
  if (!urb || !urb->ep || !urb->dev) return -EINVAL;
  int ret = xhci_check_args(hcd, urb->dev, urb->ep, true, true, "xhci_urb_enqueue");
  // A positive result means there is nothing to do for this device, which for a URB still has to
  // be an error, as it was not queued.
  if (ret) return ret > 0 ? -EINVAL : ret;
  unsigned int slot_id = (unsigned int)urb->dev->slot_id;
  unsigned int ep_index = xhci_get_endpoint_index(&urb->ep->desc);
  if (!test_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags)) return -ESHUTDOWN;
  struct xhci_slot_device *vdev = xhci->devs[slot_id];
  if (vdev->flags & VDEV_PORT_ERROR) return -ENODEV;
  // Scatter lists serve bulk and interrupt URBs; a control data stage or
  // an isochronous packet has one buffer.
  if (urb->num_sgs && (usb_endpoint_xfer_control(&urb->ep->desc) || usb_endpoint_xfer_isoc(&urb->ep->desc)))
    return -EINVAL;
  unsigned int num_tds = 1;
  if (usb_endpoint_xfer_isoc(&urb->ep->desc)) num_tds = (unsigned int)urb->number_of_packets;
  if (!num_tds) return -EINVAL;
  unsigned int maxp = (unsigned int)usb_endpoint_maxp(&urb->ep->desc);
  // A bulk OUT transfer that fills its last packet has no short packet to mark its end. With
  // packets of 512, 1024 bytes get an extra empty TD if the driver asked for one; 1000 bytes end
  // short anyway.
  if (usb_endpoint_xfer_bulk(&urb->ep->desc) && usb_urb_dir_out(urb) && (urb->transfer_flags & URB_ZERO_PACKET) &&
      urb->transfer_buffer_length && maxp && urb->transfer_buffer_length % maxp == 0)
    num_tds = 2;
  // Zeroed memory matters: a null urb or last_trb marks a TD not yet queued, and the count of
  // finished TDs starts at 0.
  struct xhci_urb_priv *priv =
      (struct xhci_urb_priv *)kzalloc(sizeof(*priv) + num_tds * sizeof(struct xhci_td), mem_flags);
  if (!priv) return -ENOMEM;
  priv->num_tds = num_tds;
  urb->hcpriv = priv;
  // Done before the lock is taken, because it issues a command and may have to wait for its
  // completion.
  if (usb_endpoint_xfer_control(&urb->ep->desc) && urb->dev->speed == USB_SPEED_FULL) {
    ret = check_maxpacket(xhci, slot_id, ep_index, urb, mem_flags);
    if (ret < 0) {
      free_priv(urb);
      return ret;
    }
  }
  unsigned long flags;
  spin_lock_irqsave(&xhci->lock, flags);
  // The states are tested under the same lock as the queueing, so the controller cannot be
  // declared dead, nor an endpoint begin its toggle reset, in between.
  if (xhci->run_state & XHCI_STATE_DYING) {
    ret = -ESHUTDOWN;
  } else if (vdev->endpoints[ep_index].state & (EP_GETTING_STREAMS | EP_GETTING_NO_STREAMS)) {
    dev_warn(xhci->dev, "WARN: Can't enqueue URB, ep in streams transition state %x\n",
             vdev->endpoints[ep_index].state);
    ret = -EINVAL;
  } else if (vdev->endpoints[ep_index].state & EP_SOFT_CLEAR_TOGGLE) {
    dev_warn(xhci->dev, "Can't enqueue URB while manually clearing toggle\n");
    ret = -EINVAL;
  } else if (usb_endpoint_xfer_control(&urb->ep->desc)) {
    // From here allocations use GFP_ATOMIC instead of mem_flags, since sleeping is not allowed
    // under a spinlock.
    ret = queue_control(xhci, GFP_ATOMIC, urb, slot_id, ep_index);
  } else if (usb_endpoint_xfer_bulk(&urb->ep->desc)) {
    ret = queue_bulk(xhci, GFP_ATOMIC, urb, slot_id, ep_index);
  } else if (usb_endpoint_xfer_isoc(&urb->ep->desc)) {
    ret = queue_isoc(xhci, GFP_ATOMIC, urb, slot_id, ep_index);
  } else {
    ret = queue_interrupt(xhci, GFP_ATOMIC, urb, slot_id, ep_index);
  }
  // Freed before the lock is dropped, so a cancellation that takes the lock next finds a null
  // hcpriv and not freed memory.
  if (ret) free_priv(urb);
  spin_unlock_irqrestore(&xhci->lock, flags);
  return ret;
}

namespace {

// Runs when a Stop Endpoint command queued by xhci_urb_dequeue was not answered in time; the
// controller is then halted and declared dead. The flag is tested under the lock because the
// completion may have cleared it just as the timer fired, in which case nothing happens.
void stop_watchdog(struct wheel_timer *t) {
  struct xhci_endpoint *ep = container_of(t, struct xhci_endpoint, stop_cmd_timer);
  struct xhci_controller *xhci = ep->xhci;
  unsigned long flags;
  spin_lock_irqsave(&xhci->lock, flags);
  if (ep->state & EP_STOP_CMD_PENDING) {
    ep->state &= ~EP_STOP_CMD_PENDING;
    u32 sts = xhci_readl(xhci->op_regs + XHCI_OP_USBSTS);
    dev_warn(xhci->dev, "xHCI host not responding to stop endpoint command.\n");
    // The set status bits are spelled out after the number: 0x5 prints HCHalted and HSE.
    dev_warn(xhci->dev, "USBSTS: 0x%08x%s%s%s%s%s%s%s%s%s\n", sts, (sts & 1) ? " HCHalted" : "",
             (sts & 4) ? " HSE" : "", (sts & 8) ? " EINT" : "", (sts & 16) ? " PCD" : "",
             (sts & 0x100) ? " SSS" : "", (sts & 0x200) ? " RSS" : "", (sts & 0x400) ? " SRE" : "",
             (sts & 0x800) ? " CNR" : "", (sts & 0x1000) ? " HCE" : "");
    xhci_controller_halt(xhci);
    xhci_declare_dead(xhci);
    // trace: "xHCI host controller is dead."
  }
  spin_unlock_irqrestore(&xhci->lock, flags);
}

}  // namespace

// Prepares the timer without starting it; it has to be done before the first cancellation on the
// endpoint arms it.
void xhci_endpoint_timer_init(struct xhci_endpoint *ep) {
  init_timer_key(&ep->stop_cmd_timer, stop_watchdog, 0, "xhci_stop_ep", nullptr);
}

// Starts the cancellation of a URB. Normally its TDs go on the endpoint's cancelled list, the
// endpoint is stopped, and the URB is given back later by xhci_handle_cancelled_tds. It is given
// back right here if the device or ring is gone, the ring was replaced or the controller is
// halted.
int xhci_urb_dequeue(struct usb_hcd *hcd, struct urb *urb, int status) {
  struct xhci_controller *xhci = hcd_to_xhci(hcd);
  unsigned long flags;
  spin_lock_irqsave(&xhci->lock, flags);
  // Fails if the URB is no longer linked to its endpoint, that is, already finished; it must not
  // be touched then.
  int ret = usb_hcd_check_unlink_urb(hcd, urb, status);
  if (ret) {
    spin_unlock_irqrestore(&xhci->lock, flags);
    return ret;
  }
  struct xhci_urb_priv *priv = (struct xhci_urb_priv *)urb->hcpriv;
  struct xhci_slot_device *vdev = urb->dev->slot_id ? xhci->devs[urb->dev->slot_id] : nullptr;
  unsigned int ep_index = xhci_get_endpoint_index(&urb->ep->desc);
  struct xhci_endpoint *ep = vdev ? &vdev->endpoints[ep_index] : nullptr;
  struct trb_ring *ring = ep ? urb_ring(ep, urb) : nullptr;
  // Without a slot device, or with TDs but no ring, the URB is given back at once. If the device
  // is there but the URB has no private data, there is nothing to take back.
  if (!vdev || !priv || !ring) {
    if (priv || !vdev) {
      giveback_urb(urb, -ESHUTDOWN);
    }
    spin_unlock_irqrestore(&xhci->lock, flags);
    return 0;
  }
  u32 sts = xhci_readl(xhci->op_regs + XHCI_OP_USBSTS);
  // A read of all ones is what a device gone from the bus returns, so no command could be answered
  // any more.
  if (sts == 0xffffffffu || (xhci->run_state & XHCI_STATE_DYING)) {
    xhci_declare_dead(xhci);
    spin_unlock_irqrestore(&xhci->lock, flags);
    return ret;
  }
  // The TDs lie on a ring that has since been replaced. Stopping the endpoint would not reach
  // them, so the URB is given back directly.
  if (!ring_has_segment(ring, priv->td[0].start_seg)) {
    dev_err(xhci->dev, "Canceled URB td not found on endpoint ring");
    for (unsigned int i = priv->num_tds_done; i < priv->num_tds; i++) list_del_init(&priv->td[i].cancelled_td_list);
    giveback_urb(urb, -ESHUTDOWN);
    spin_unlock_irqrestore(&xhci->lock, flags);
    return ret;
  }
  // A halted controller does not work on its rings, so the TDs can be taken off without a stop
  // command, which would not be carried out.
  if (xhci->run_state & XHCI_STATE_HALTED) {
    // trace: "HC halted, freeing TD manually."
    for (unsigned int i = priv->num_tds_done; i < priv->num_tds; i++) {
      list_del_init(&priv->td[i].td_list);
      list_del_init(&priv->td[i].cancelled_td_list);
    }
    giveback_urb(urb, -ESHUTDOWN);
    spin_unlock_irqrestore(&xhci->lock, flags);
    return ret;
  }
  for (unsigned int i = priv->num_tds_done; i < priv->num_tds; i++)
    list_add_tail(&priv->td[i].cancelled_td_list, &ep->cancelled_tds);
  // One Stop Endpoint serves all URBs cancelled while it is pending: later ones just join the list
  // that its completion works through.
  if (!(ep->state & EP_STOP_CMD_PENDING)) {
    struct xhci_command *cmd = xhci_cmd_new(xhci, false, GFP_ATOMIC);
    if (!cmd) {
      spin_unlock_irqrestore(&xhci->lock, flags);
      return -ENOMEM;
    }
    // Flag and timer are set together, as stop_watchdog acts only on an endpoint whose flag is
    // still up.
    ep->state |= EP_STOP_CMD_PENDING;
    mod_timer(&ep->stop_cmd_timer, jiffies + XHCI_CMD_DEFAULT_TIMEOUT);
    if (xhci_cmd_stop_endpoint(xhci, cmd, (u32)urb->dev->slot_id, ep_index, false))
      xhci_cmd_delete(xhci, cmd);
    else
      xhci_cmd_doorbell(xhci);
  }
  spin_unlock_irqrestore(&xhci->lock, flags);
  return ret;
}

// Waits, for up to 1000 sleeps of a millisecond or more, until xhci_clear_tt_buffer_complete has
// cleared the flag; READ_ONCE makes each round look at memory again. As it sleeps, it needs
// process context and must be called without the lock.
void xhci_endpoint_disable(struct usb_hcd *hcd, struct usb_endpoint_entry *host_ep) {
  struct xhci_controller *xhci = hcd_to_xhci(hcd);
  struct usb_device *udev = (struct usb_device *)host_ep->hcpriv;
  if (udev && udev->slot_id > 0 && udev->slot_id < (int)XHCI_MAX_SLOTS && xhci->devs[udev->slot_id]) {
    struct xhci_endpoint *ep = &xhci->devs[udev->slot_id]->endpoints[xhci_get_endpoint_index(&host_ep->desc)];
    // Wait for a translator buffer clearing in progress.
    for (int i = 0; i < 1000 && (READ_ONCE(ep->state) & EP_CLEARING_TT); i++) msleep(1);
  }
  // Makes later calls of xhci_endpoint_reset and xhci_clear_tt_buffer_complete for this endpoint
  // return early.
  host_ep->hcpriv = nullptr;
}

// The end of the buffer clearing begun by the transfer event handler: the flag is dropped under
// the lock and the endpoint's doorbells are rung so that queued transfers resume.
void xhci_clear_tt_buffer_complete(struct usb_hcd *hcd, struct usb_endpoint_entry *host_ep) {
  struct xhci_controller *xhci = hcd_to_xhci(hcd);
  struct usb_device *udev = (struct usb_device *)host_ep->hcpriv;
  if (!udev || !udev->slot_id || !xhci->devs[udev->slot_id]) return;
  unsigned int ep_index = xhci_get_endpoint_index(&host_ep->desc);
  unsigned long flags;
  spin_lock_irqsave(&xhci->lock, flags);
  xhci->devs[udev->slot_id]->endpoints[ep_index].state &= ~EP_CLEARING_TT;
  xhci_ring_endpoint_rings(xhci, (unsigned int)udev->slot_id, ep_index);
  spin_unlock_irqrestore(&xhci->lock, flags);
}

namespace {

void kill_ring_urbs(struct trb_ring *ring) {
  if (!ring) return;
  // Takes the head anew each time: td_cleanup unlinks it, so the loop ends, and a saved next
  // pointer could lead into memory freed with a URB.
  while (!list_empty(&ring->pending_tds)) {
    struct xhci_td *td = list_first_entry(&ring->pending_tds, struct xhci_td, td_list);
    // trace: "Killing URBs for slot ID %u, ep index %u"
    td_cleanup(td, -ESHUTDOWN);
  }
}

}  // namespace

// A dead controller gives back every URB of an endpoint with -ESHUTDOWN.
void xhci_kill_endpoint_urbs(struct xhci_controller *xhci, unsigned int slot_id, unsigned int ep_index) {
  struct xhci_endpoint *ep = &xhci->devs[slot_id]->endpoints[ep_index];
  if ((ep->state & (EP_HAS_STREAMS | EP_GETTING_STREAMS)) && ep->stream_set) {
    // Stream 0 is reserved, so the ids start at 1. kill_ring_urbs skips streams without a ring.
    for (unsigned int id = 1; id < ep->stream_set->stream_count; id++)
      kill_ring_urbs(ep->stream_set->rings_by_stream[id]);
  } else {
    kill_ring_urbs(ep->ring);
  }
  // What is left here had already been taken off its ring by xhci_handle_cancelled_tds but not yet
  // given back. TDs that were on both lists are gone, as td_cleanup takes them off both.
  while (!list_empty(&ep->cancelled_tds)) {
    struct xhci_td *td = list_first_entry(&ep->cancelled_tds, struct xhci_td, cancelled_td_list);
    td_cleanup(td, -ESHUTDOWN);
  }
}

// Resets the host's data toggle or sequence number of an idle bulk or interrupt endpoint: it stops
// the endpoint, then drops and adds it again with one Configure Endpoint. It waits for both
// commands and so needs process context.
void xhci_endpoint_reset(struct usb_hcd *hcd, struct usb_endpoint_entry *host_ep) {
  struct xhci_controller *xhci = hcd_to_xhci(hcd);
  struct usb_device *udev = (struct usb_device *)host_ep->hcpriv;
  if (!udev || !udev->slot_id || !xhci->devs[udev->slot_id]) return;
  struct xhci_slot_device *vdev = xhci->devs[udev->slot_id];
  unsigned int ep_index = xhci_get_endpoint_index(&host_ep->desc);
  struct xhci_endpoint *ep = &vdev->endpoints[ep_index];
  // A hard Reset Endpoint has already cleared the toggle, so using up the flag is all that is left
  // to do.
  if (ep->state & EP_HARD_CLEAR_TOGGLE) {
    ep->state &= ~EP_HARD_CLEAR_TOGGLE;
    return;
  }
  // Control transfers start their toggle anew with each setup stage and isochronous ones keep none
  // between transfers, so neither needs this.
  if (ep_index == 0 || !(usb_endpoint_xfer_bulk(&host_ep->desc) || usb_endpoint_xfer_int(&host_ep->desc)))
    return;
  struct xhci_command *stop = xhci_cmd_new(xhci, true, GFP_NOWAIT);
  struct xhci_command *cfg = xhci_cmd_new_with_ctx(xhci, true, GFP_NOWAIT);
  if (!stop || !cfg) goto out;
  unsigned long flags;
  spin_lock_irqsave(&xhci->lock, flags);
  // Set under the lock before the ring is looked at: xhci_urb_enqueue refuses URBs from now on, so
  // a ring found empty stays empty until the flag is cleared.
  ep->state |= EP_SOFT_CLEAR_TOGGLE;
  if (ep->ring && !list_empty(&ep->ring->pending_tds)) {
    spin_unlock_irqrestore(&xhci->lock, flags);
    dev_err(xhci->dev, "EP not empty, refuse reset\n");
    goto clear;
  }
  if (xhci_cmd_stop_endpoint(xhci, stop, (u32)udev->slot_id, ep_index, false)) {
    spin_unlock_irqrestore(&xhci->lock, flags);
    goto clear;
  }
  xhci_cmd_doorbell(xhci);
  spin_unlock_irqrestore(&xhci->lock, flags);
  // Waited for without the lock, since sleeping under a spinlock is not allowed and the completion
  // has to be handled meanwhile.
  wait_for_completion(stop->completion);
  spin_lock_irqsave(&xhci->lock, flags);
  {
    struct xhci_input_control_ctx *ctrl = ctx_input_control(cfg->in_ctx);
    // Endpoint index plus one, as bit 0 is the slot's: index 2 gives 8. With this bit in both sets
    // the endpoint is dropped and added at once, which starts its toggle afresh; the slot flag
    // goes with the added ones.
    u32 f = 1u << (ep_index + 1);
    ctrl->add_flags = f | 1u;
    ctrl->drop_flags = f;
    xhci_copy_slot_ctx(xhci, cfg->in_ctx, vdev->device_ctx);
    xhci_copy_endpoint_ctx(xhci, cfg->in_ctx, vdev->device_ctx, ep_index);
    int ret = xhci_cmd_configure(xhci, cfg, cfg->in_ctx->dma, (u32)udev->slot_id, false);
    if (!ret) xhci_cmd_doorbell(xhci);
    spin_unlock_irqrestore(&xhci->lock, flags);
    // Waits only for a command that was accepted, as a refused one would not complete.
    if (!ret) wait_for_completion(cfg->completion);
  }
clear:
  // Paths that have set the flag come through here. If it stayed set, xhci_urb_enqueue would go on
  // refusing URBs for this endpoint.
  ep->state &= ~EP_SOFT_CLEAR_TOGGLE;
out:
  xhci_cmd_delete(xhci, stop);
  xhci_cmd_delete(xhci, cfg);
}
