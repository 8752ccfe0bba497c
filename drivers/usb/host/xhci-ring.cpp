// xHCI rings: segments of 256 TRBs chained by link TRBs, the producer's
// cycle bit and link hand-over, the room check with ring expansion, the
// consumer's dequeue, TRB bus addresses and the address self-test, and
// the rewriting of TDs as no-ops.
#include "xhci.h"

#include "nolvo/atomic.h"
#include "nolvo/device.h"
#include "nolvo/dma-mapping.h"
#include "nolvo/dmapool.h"
#include "nolvo/errno.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/xarray.h"

namespace {

// Indexed by TRB type number, so each gap needs its nullptr: 6 is Link, 24 to 31 are empty and 32
// is Transfer Event.
const char *const trb_type_names[] = {
    nullptr,
    "Normal",
    "Setup Stage",
    "Data Stage",
    "Status Stage",
    "Isoch",
    "Link",
    "Event Data",
    "No-Op",
    "Enable Slot Command",
    "Disable Slot Command",
    "Address Device Command",
    "Configure Endpoint Command",
    "Evaluate Context Command",
    "Reset Endpoint Command",
    "Stop Ring Command",
    "Set TR Dequeue Pointer Command",
    "Reset Device Command",
    "Force Event Command",
    "Negotiate Bandwidth Command",
    "Set Latency Tolerance Value Command",
    "Get Port Bandwidth Command",
    "Force Header Command",
    "No-Op Command",
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    "Transfer Event",
    "Command Completion Event",
    "Port Status Change Event",
    "Bandwidth Request Event",
    "Doorbell Event",
    "Host Controller Event",
    "Device Notification Event",
    "MFINDEX Wrap Event",
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    "NEC Command Completion Event",
    "NET Get Firmware Revision Command",
};

// Also takes a partly built segment, since each buffer is released only if it was allocated.
void segment_free(struct xhci_controller *xhci, struct trb_segment *seg) {
  if (seg->trbs) dma_pool_free(xhci->segment_pool, seg->trbs, seg->dma);
  if (seg->bounce_buf) dma_free_coherent(xhci->dev, seg->bounce_len, seg->bounce_buf, seg->bounce_dma);
  kfree(seg);
}

// Frees a chain from first up to and including last (or round to first).
void chain_free(struct xhci_controller *xhci, struct trb_segment *first, struct trb_segment *last) {
  struct trb_segment *seg = first;
  while (seg) {
    // The successor is read before the segment is freed, because the loop still needs it for the
    // end test and for the next step.
    struct trb_segment *next = seg->next;
    bool end = seg == last || next == first;
    segment_free(xhci, seg);
    if (end) break;
    seg = next;
  }
}

// Writes the link TRB at the end of prev pointing at next.
void link_segments(struct xhci_controller *xhci, struct trb_segment *prev, struct trb_segment *next,
                   enum trb_ring_type type) {
  // The software chain is set for every ring type, but an event ring has no link TRBs, so its last
  // slot is left alone.
  prev->next = next;
  if (type == TYPE_EVENT) return;
  struct xhci_trb *link = &prev->trbs[TRBS_PER_SEGMENT - 1];
  // The upper address word is written as zero, so the bus address of next has to fit in the low
  // word.
  link->field[0] = next->dma;
  link->field[1] = 0;
  // Only the type is replaced. The cycle and toggle bits survive, which lets trb_ring_grow relink
  // a segment in use without changing who owns its link.
  u32 w3 = (link->field[3] & ~TRB_TYPE_BITMASK) | TRB_TYPE(TRB_LINK);
  if (xhci_link_chain_quirk(xhci, type)) w3 |= TRB_CHAIN;
  link->field[3] = w3;
}

// Removes the entries from first up to but not including stop; a null stop means the whole circle.
// It follows the next pointers, so it has to run before the segments are freed.
void segment_map_remove(struct trb_ring *ring, struct trb_segment *first, struct trb_segment *stop) {
  for (struct trb_segment *seg = first; seg && seg != stop; seg = seg->next) {
    // A segment spans 4096 bytes, so dropping the low 12 bits of its address gives one key per
    // segment: 0x12345000 becomes 0x12345.
    xa_erase(ring->segment_map, seg->dma >> 12);
    if (seg->next == first) break;
  }
}

// Index of a TRB within its segment.
unsigned int trb_index(const struct trb_segment *seg, const struct xhci_trb *trb) {
  return (unsigned int)(trb - seg->trbs);
}

}  // namespace

const char *xhci_trb_type_string(u32 type) {
  if (type < ARRAY_SIZE(trb_type_names) && trb_type_names[type]) return trb_type_names[type];
  return "UNKNOWN";
}

// True when link TRBs must keep their chain bit set at all times: on every ring under the first
// quirk, on isochronous rings only under the second. The code that writes or hands over links asks
// here first.
bool xhci_link_chain_quirk(const struct xhci_controller *xhci, enum trb_ring_type type) {
  return (xhci->quirks & XHCI_LINK_TRB_QUIRK) || (type == TYPE_ISOC && (xhci->quirks & XHCI_AMD_0x96_HOST));
}

// The new TRBs must look unowned to a producer using the given cycle. Zeroed memory already does
// so for cycle 1, while cycle 0 needs the bit set in each TRB. On failure nothing stays allocated.
struct trb_segment *trb_segment_new(struct xhci_controller *xhci, u32 cycle, unsigned int bounce_size,
                                    gfp_t flags) {
  struct trb_segment *seg = (struct trb_segment *)kzalloc(sizeof(*seg), flags);
  if (!seg) return nullptr;
  seg->trbs = (struct xhci_trb *)dma_pool_zalloc(xhci->segment_pool, flags, &seg->dma);
  if (!seg->trbs) {
    kfree(seg);
    return nullptr;
  }
  // Cycle state 0: every TRB carries cycle 1, so none is valid yet.
  if (cycle == 0)
    for (unsigned int i = 0; i < TRBS_PER_SEGMENT; i++) seg->trbs[i].field[3] = TRB_CYCLE;
  if (bounce_size) {
    seg->bounce_len = bounce_size;
    seg->bounce_buf = dma_alloc_coherent(xhci->dev, bounce_size, &seg->bounce_dma, flags);
    if (!seg->bounce_buf) {
      seg->bounce_len = 0;
      segment_free(xhci, seg);
      return nullptr;
    }
  }
  seg->next = nullptr;
  return seg;
}

// Builds a closed circle, the last segment linking back to the first. No toggle bit is set here,
// as only the caller knows where the ring's end will be. The outputs are written on success alone,
// and a count of 0 still yields one segment.
int trb_chain_new(struct xhci_controller *xhci, struct trb_segment **first, struct trb_segment **last,
                  unsigned int count, u32 cycle, enum trb_ring_type type, unsigned int bounce_size,
                  gfp_t flags) {
  struct trb_segment *head = trb_segment_new(xhci, cycle, bounce_size, flags);
  if (!head) return -ENOMEM;
  struct trb_segment *prev = head;
  for (unsigned int i = 1; i < count; i++) {
    struct trb_segment *next = trb_segment_new(xhci, cycle, bounce_size, flags);
    if (!next) {
      // The circle is not closed yet, so prev marks the end of what has to be freed.
      chain_free(xhci, head, prev);
      return -ENOMEM;
    }
    link_segments(xhci, prev, next, type);
    prev = next;
  }
  link_segments(xhci, prev, head, type);
  *first = head;
  *last = prev;
  return 0;
}

// With 0 segments the caller gets a bare ring without TRBs, which trb_ring_destroy also accepts.
// Otherwise enqueue and dequeue start on the same TRB, which is the empty state.
struct trb_ring *trb_ring_new(struct xhci_controller *xhci, unsigned int segments, u32 cycle,
                              enum trb_ring_type type, unsigned int bounce_size, gfp_t flags) {
  struct trb_ring *ring = (struct trb_ring *)kzalloc(sizeof(*ring), flags);
  if (!ring) return nullptr;
  ring->segment_count = segments;
  INIT_LIST_HEAD(&ring->pending_tds);
  ring->type = type;
  ring->bounce_size = bounce_size;
  if (segments == 0) return ring;
  if (trb_chain_new(xhci, &ring->first_segment, &ring->last_segment, segments, cycle, type, bounce_size,
                    flags)) {
    kfree(ring);
    return nullptr;
  }
  // The toggle sits on the last link alone, so the cycle turns over once per trip round the ring.
  if (type != TYPE_EVENT) ring->last_segment->trbs[TRBS_PER_SEGMENT - 1].field[3] |= LINK_TOGGLE;
  ring->enqueue = ring->dequeue = ring->first_segment->trbs;
  ring->enqueue_segment = ring->dequeue_segment = ring->first_segment;
  ring->cycle = cycle;
  // One slot is held back so that a full ring does not bring enqueue round onto dequeue, which
  // would look empty.
  ring->free_trbs = segments * USABLE_TRBS_PER_SEGMENT - 1;
  return ring;
}

void trb_ring_destroy(struct xhci_controller *xhci, struct trb_ring *ring) {
  if (!ring) return;
  if (ring->first_segment) {
    // The map entries go first, so that no address lookup can lead to a ring whose memory is being
    // released.
    if (ring->type == TYPE_STREAM && ring->segment_map) segment_map_remove(ring, ring->first_segment, nullptr);
    chain_free(xhci, ring->first_segment, ring->last_segment);
  }
  kfree(ring);
}

// Splices new segments in directly after the enqueue segment. Everything that can fail happens
// before the splice, so an error leaves the ring as it was.
int trb_ring_grow(struct xhci_controller *xhci, struct trb_ring *ring, unsigned int trbs, gfp_t flags) {
  unsigned int count = (trbs + USABLE_TRBS_PER_SEGMENT - 1) / USABLE_TRBS_PER_SEGMENT;
  // At least doubles the ring: with 2 segments and a need of 10 TRBs, the rounded count of 1 is
  // raised to 2 and the ring ends with 4.
  if (count < ring->segment_count) count = ring->segment_count;
  struct trb_segment *first, *last;
  int err = trb_chain_new(xhci, &first, &last, count, ring->cycle, ring->type, ring->bounce_size, flags);
  if (err) return -ENOMEM;
  if (ring->type == TYPE_STREAM && ring->segment_map) {
    for (struct trb_segment *seg = first;; seg = seg->next) {
      // The new segments are entered in the map before the controller can reach them, so any
      // address it reports from them can be resolved.
      err = xa_insert(ring->segment_map, seg->dma >> 12, ring, flags);
      if (err) {
        // The segment whose insertion failed has no entry, so it is the exclusive stop.
        segment_map_remove(ring, first, seg);
        chain_free(xhci, first, last);
        return err;
      }
      if (seg == last) break;
    }
  }
  struct trb_segment *after = ring->enqueue_segment->next;
  // The new tail is joined to the old successor before the enqueue segment points at the new head;
  // in the opposite order the controller could circle inside the new segments.
  link_segments(xhci, last, after, ring->type);
  link_segments(xhci, ring->enqueue_segment, first, ring->type);
  // When the splice falls after the last segment, the new tail becomes the ring's end and takes
  // over the toggle. Left on the old link, it would turn the cycle too early.
  if (ring->type != TYPE_EVENT && ring->enqueue_segment == ring->last_segment) {
    ring->last_segment->trbs[TRBS_PER_SEGMENT - 1].field[3] &= ~LINK_TOGGLE;
    last->trbs[TRBS_PER_SEGMENT - 1].field[3] |= LINK_TOGGLE;
    ring->last_segment = last;
  }
  ring->segment_count += count;
  ring->free_trbs += count * USABLE_TRBS_PER_SEGMENT;
  // trace: "ring expansion succeed, now has %d segments"
  return 0;
}

// Writes one TRB and moves enqueue on. The caller must have made room and must put the right cycle
// bit in w3, since ring->cycle is not applied here.
void trb_ring_push(struct xhci_controller *xhci, struct trb_ring *ring, bool more_trbs_coming, u32 w0,
                   u32 w1, u32 w2, u32 w3) {
  struct xhci_trb *trb = ring->enqueue;
  trb->field[0] = w0;
  trb->field[1] = w1;
  trb->field[2] = w2;
  // The last word carries the cycle bit that hands the TRB to the controller, so the other three
  // words must be visible before it.
  smp_wmb();
  trb->field[3] = w3;
  if (!trb_is_link(trb)) ring->free_trbs--;
  u32 chain = trb->field[3] & TRB_CHAIN;
  ring->enqueue++;
  while (trb_is_link(ring->enqueue)) {
    // At the end of a TD the link is not handed over yet. Enqueue rests on it until
    // trb_ring_make_room crosses it for the next TD.
    if (!chain && !more_trbs_coming) break;
    struct xhci_trb *link = ring->enqueue;
    // The link takes on the chain bit of the TRB before it, so a TD that crosses segments stays in
    // one piece.
    if (!xhci_link_chain_quirk(xhci, ring->type)) link->field[3] = (link->field[3] & ~TRB_CHAIN) | chain;
    smp_wmb();
    // Flipping the cycle bit gives the link to the controller, so its chain bit has to be settled
    // first. Past a toggling link the producer goes on with the opposite cycle.
    link->field[3] ^= TRB_CYCLE;
    if (link_trb_toggles(link)) ring->cycle ^= 1;
    ring->enqueue_segment = ring->enqueue_segment->next;
    ring->enqueue = ring->enqueue_segment->trbs;
  }
}

// To be called before the first TRB of a TD is pushed. It checks the endpoint state, grows the
// ring if needed and leaves enqueue on an ordinary TRB.
int trb_ring_make_room(struct xhci_controller *xhci, struct trb_ring *ring, u32 ep_state,
                       unsigned int trbs, gfp_t flags) {
  switch (ep_state) {
    case EP_STATE_DISABLED:
      dev_warn(xhci->dev, "WARN urb submitted to disabled ep\n");
      return -ENOENT;
    case EP_STATE_ERROR:
      dev_warn(xhci->dev, "WARN waiting for error on ep to be cleared\n");
      return -EINVAL;
    case EP_STATE_RUNNING:
    case EP_STATE_HALTED:
    case EP_STATE_STOPPED:
      break;
    default:
      dev_err(xhci->dev, "ERROR unknown endpoint state for ep\n");
      return -EINVAL;
  }
  for (;;) {
    bool room = ring->free_trbs >= trbs;
    // Transfer rings hold back the slots ahead of dequeue in its own segment: with dequeue at
    // index 100, a TD of 10 TRBs needs 110 free. If enqueue wrapped in behind dequeue there, a
    // later splice after that segment would land among pending TRBs.
    if (room && ring->type != TYPE_COMMAND && ring->type != TYPE_EVENT)
      room = ring->free_trbs >= trbs + trb_index(ring->dequeue_segment, ring->dequeue);
    if (room) break;
    if (ring->type == TYPE_COMMAND) {
      dev_err(xhci->dev, "Do not support expand command ring\n");
      return -ENOMEM;
    }
    // trace: "ERROR no room on ep ring, try ring expansion"
    unsigned int need = trbs > ring->free_trbs ? trbs - ring->free_trbs : 1;
    // The need is 1 when enough slots are free but the reserve is not met. Growth still at least
    // doubles the ring, and the loop then tests again.
    if (trb_ring_grow(xhci, ring, need, flags)) {
      dev_err(xhci->dev, "Ring expansion failed\n");
      return -ENOMEM;
    }
  }
  // Crosses a link on which the previous TD stopped. No TD is in progress, so the chain bit is
  // cleared unless the quirk demands it.
  while (trb_is_link(ring->enqueue)) {
    struct xhci_trb *link = ring->enqueue;
    if (xhci_link_chain_quirk(xhci, ring->type))
      link->field[3] |= TRB_CHAIN;
    else
      link->field[3] &= ~TRB_CHAIN;
    smp_wmb();
    link->field[3] ^= TRB_CYCLE;
    if (link_trb_toggles(link)) ring->cycle ^= 1;
    ring->enqueue_segment = ring->enqueue_segment->next;
    ring->enqueue = ring->enqueue_segment->trbs;
  }
  return 0;
}

// Moves the dequeue position on by one TRB. Only an event ring changes its cycle here, because
// there the driver is the consumer; on the other rings the cycle belongs to the producer side.
void trb_ring_pop(struct xhci_controller *, struct trb_ring *ring) {
  if (ring->type == TYPE_EVENT) {
    if (!trb_last_in_segment(ring->dequeue_segment, ring->dequeue)) {
      ring->dequeue++;
      return;
    }
    if (ring->dequeue_segment == ring->last_segment) ring->cycle ^= 1;
    ring->dequeue_segment = ring->dequeue_segment->next;
    ring->dequeue = ring->dequeue_segment->trbs;
    return;
  }
  if (!trb_is_link(ring->dequeue)) {
    // Links are not counted as free, just as trb_ring_push does not charge for them.
    ring->free_trbs++;
    ring->dequeue++;
  }
  while (trb_is_link(ring->dequeue)) {
    ring->dequeue_segment = ring->dequeue_segment->next;
    ring->dequeue = ring->dequeue_segment->trbs;
  }
}

// A result of 0 means that the TRB is not in this segment, and td_find_segment uses it as that
// test. At 16 bytes per TRB, index 3 of a segment at a gives a + 48.
dma_address trb_bus_address(const struct trb_segment *seg, const struct xhci_trb *trb) {
  if (!seg || !trb || trb < seg->trbs) return 0;
  unsigned long offset = (unsigned long)((const char *)trb - (const char *)seg->trbs);
  if (offset > TRB_SEGMENT_LAST_OFFSET) return 0;
  return seg->dma + (dma_address)offset;
}

// Finds the segment in which addr falls within the TD, or null if it lies outside. Bounds are the
// starting addresses of TRBs, both included: a TD from index 3 to 6 covers a + 48 to a + 96, so a
// + 32 is refused.
struct trb_segment *td_find_segment(struct trb_segment *start_seg, struct xhci_trb *first_trb,
                                    struct xhci_trb *last_trb, dma_address addr, bool debug) {
  struct trb_segment *seg = start_seg;
  dma_address start_dma = trb_bus_address(start_seg, first_trb);
  struct xhci_trb *start_trb = first_trb;
  if (!start_dma) return nullptr;
  do {
    if (start_dma == 0) return nullptr;
    // The last TRB of this segment, and its bus address.
    struct xhci_trb *end_seg_trb = &seg->trbs[TRBS_PER_SEGMENT - 1];
    dma_address end_seg_dma = trb_bus_address(seg, end_seg_trb);
    // The TD's last TRB, when it lies in this segment.
    dma_address end_trb_dma = trb_bus_address(seg, last_trb);
    if (debug)
      pr_warn("Looking for event-dma %016llx trb-start %016llx trb-end %016llx seg-start %016llx seg-end "
              "%016llx\n",
              (unsigned long long)addr, (unsigned long long)start_dma, (unsigned long long)end_trb_dma,
              (unsigned long long)seg->dma, (unsigned long long)end_seg_dma);
    if (end_trb_dma > 0) {
      // The TD ends in this segment.
      if (start_dma <= end_trb_dma) {
        if (addr >= start_dma && addr <= end_trb_dma) return seg;
      } else {
        // The TD wrapped round this segment: its tail from the start, its head to the end.
        if ((addr >= start_dma && addr <= end_seg_dma) || (addr >= seg->dma && addr <= end_trb_dma))
          return seg;
      }
      return nullptr;
    }
    // The TD goes on past this segment.
    if (addr >= start_dma && addr <= end_seg_dma) return seg;
    // From the second segment on, the TD covers everything from the first slot. Coming back to
    // start_seg ends the search.
    seg = seg->next;
    start_trb = seg->trbs;
    start_dma = trb_bus_address(seg, start_trb);
  } while (seg != start_seg);
  return nullptr;
}

// Each TRB keeps its cycle bit, so ownership does not change unless flip_cycle is set. Links stay
// links, since the ring would otherwise lose its path to the next segment, and just drop their
// chain bit.
void td_make_noop(struct xhci_controller *, struct trb_ring *, struct xhci_td *td, bool flip_cycle) {
  struct trb_segment *seg = td->start_seg;
  struct xhci_trb *trb = td->first_trb;
  for (;;) {
    if (trb_is_link(trb)) {
      trb->field[3] &= ~TRB_CHAIN;
    } else {
      trb->field[0] = trb->field[1] = trb->field[2] = 0;
      trb->field[3] = (trb->field[3] & TRB_CYCLE) | TRB_TYPE(TRB_TR_NOOP);
    }
    // The first and last TRB are exempt, so a TD of one or two TRBs has nothing flipped.
    if (flip_cycle && trb != td->first_trb && trb != td->last_trb) trb->field[3] ^= TRB_CYCLE;
    if (trb == td->last_trb) break;
    if (trb_is_link(trb) || trb_last_in_segment(seg, trb)) {
      seg = seg->next;
      trb = seg->trbs;
    } else {
      trb++;
    }
  }
}

// Adds the lengths from the first TRB up to but not including stop, which must lie ahead on the
// same ring or the walk does not end. No-op TRBs and links add nothing.
unsigned int td_sum_lengths(struct trb_ring *, struct trb_segment *seg, struct xhci_trb *from,
                            struct xhci_trb *stop) {
  unsigned int sum = 0;
  struct xhci_trb *trb = from;
  while (trb != stop) {
    if (trb_is_link(trb) || trb_last_in_segment(seg, trb)) {
      seg = seg->next;
      trb = seg->trbs;
      continue;
    }
    if (!trb_is_noop(trb)) sum += TRB_LEN(trb->field[2]);
    trb++;
  }
  return sum;
}

namespace {

struct address_case {
  dma_address addr;
  struct trb_segment *start_seg;
  struct xhci_trb *first_trb;
  struct xhci_trb *last_trb;
  struct trb_segment *expected;
};

// A mismatch is reported under the controller's name.
bool address_case_passes(struct xhci_controller *xhci, const char *kind, int i, const struct address_case &c) {
  // An expected null means that the address has to be refused. After a mismatch the same search
  // runs again with debug on, to log the bounds it compared.
  struct trb_segment *got = td_find_segment(c.start_seg, c.first_trb, c.last_trb, c.addr, false);
  if (got == c.expected) return true;
  dev_warn(xhci->dev, "WARN: %s TRB math test %d failed!\n", kind, i);
  dev_warn(xhci->dev, "Tested TRB math w/ seg %p and input DMA 0x%llx\n", c.start_seg,
           (unsigned long long)c.addr);
  dev_warn(xhci->dev, "starting TRB %p (0x%llx DMA), ending TRB %p (0x%llx DMA)\n", c.first_trb,
           (unsigned long long)trb_bus_address(c.start_seg, c.first_trb), c.last_trb,
           (unsigned long long)trb_bus_address(c.start_seg, c.last_trb));
  dev_warn(xhci->dev, "Expected seg %p, got seg %p\n", c.expected, got);
  td_find_segment(c.start_seg, c.first_trb, c.last_trb, c.addr, true);
  return false;
}

}  // namespace

// Needs the event and command rings to exist already. It checks td_find_segment against known
// answers and returns -1 at the first mismatch.
int trb_address_self_test(struct xhci_controller *xhci) {
  struct trb_segment *ev = xhci->event_ring->first_segment;
  struct trb_segment *cmd = xhci->cmd_ring->first_segment;
  struct xhci_trb *t = ev->trbs, *k = cmd->trbs;
  dma_address a = ev->dma, b = cmd->dma;
  // The TD here spans a whole segment: its last TRB starts at a + 255 * 16 = a + 4080, so that
  // address is accepted and a + 4081 is not.
  const struct address_case simple[] = {
      {0, ev, &t[0], &t[255], nullptr},
      {a - 16, ev, &t[0], &t[255], nullptr},
      {a - 1, ev, &t[0], &t[255], nullptr},
      {a, ev, &t[0], &t[255], ev},
      {a + 4080, ev, &t[0], &t[255], ev},
      {a + 4081, ev, &t[0], &t[255], nullptr},
      {a + 4096, ev, &t[0], &t[255], nullptr},
      {0xffffffffu, ev, &t[0], &t[255], nullptr},
  };
  // These mix TRBs of both rings or use short and wrapped TDs. From index 253 to 1 the TD covers a
  // + 4048 and up, plus a to a + 16, so a + 32 and a + 4032 both fall in the gap.
  const struct address_case complex[] = {
      {b, ev, &t[0], &t[255], nullptr},    {b, ev, &t[0], &k[255], nullptr},
      {b, ev, &k[0], &k[255], nullptr},    {a + 64, ev, &t[0], &t[3], nullptr},
      {a + 32, ev, &t[3], &t[6], nullptr}, {a + 32, ev, &t[253], &t[1], nullptr},
      {a + 4032, ev, &t[253], &t[1], nullptr}, {b + 32, ev, &t[253], &t[1], nullptr},
  };
  for (int i = 0; i < (int)ARRAY_SIZE(simple); i++)
    if (!address_case_passes(xhci, "Simple", i, simple[i])) return -1;
  for (int i = 0; i < (int)ARRAY_SIZE(complex); i++)
    if (!address_case_passes(xhci, "Complex", i, complex[i])) return -1;
  return 0;
}
