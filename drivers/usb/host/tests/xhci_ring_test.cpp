// xHCI rings: new rings and their links, the link TRB left under enqueue
// and handed over by the next room check, growth that keeps TRB order
// and moves the toggle bit only from a last enqueue segment, the command
// ring that never grows, the room check's endpoint states, the event
// ring's consumer cycle, TDs rewritten as no-ops and their lengths,
// stream rings in their segment map, the address self-test and the
// decoder's type names.
#include "../xhci.h"

#include "nolvo/device.h"
#include "nolvo/dma-mapping.h"
#include "nolvo/dmapool.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/string.h"
#include "nolvo/xarray.h"

namespace {

u64 mask = DMA_BIT_MASK(32);
ktest_capture_buffer<4096> capture;

struct ring_fixture {
  struct xhci_controller xhci = {};
  ring_fixture(u64 quirks = 0) {
    xhci.dev = root_device_register("ktest_xhci_ring");
    if (IS_ERR(xhci.dev)) {
      xhci.dev = nullptr;
      return;
    }
    xhci.dev->streaming_mask = &mask;
    xhci.dev->coherent_mask = DMA_BIT_MASK(32);
    xhci.quirks = quirks;
    xhci.segment_pool = dma_pool_create("xHCI ring segments", xhci.dev, TRB_SEGMENT_SIZE, TRB_SEGMENT_SIZE,
                                        TRB_SEGMENT_SIZE);
  }
  ~ring_fixture() {
    if (xhci.segment_pool) dma_pool_destroy(xhci.segment_pool);
    if (xhci.dev) root_device_unregister(xhci.dev);
  }
  bool ok() const { return xhci.dev && xhci.segment_pool; }
  struct trb_ring *ring(unsigned int segs, enum trb_ring_type type, u32 cycle = 1) {
    return trb_ring_new(&xhci, segs, cycle, type, 0, GFP_KERNEL);
  }
  // n TRBs of type Normal carrying their sequence number in word 0.
  void fill(struct trb_ring *r, unsigned int n, u32 first_seq, bool chain_last = false, bool more = false) {
    for (unsigned int i = 0; i < n; i++) {
      bool last = i + 1 == n;
      u32 w3 = TRB_TYPE(TRB_NORMAL) | r->cycle | ((last && !chain_last) ? 0 : TRB_CHAIN);
      trb_ring_push(&xhci, r, !last || more, first_seq + i, 0, TRB_LEN(i + 1), w3);
    }
  }
};

struct xhci_trb *link_of(struct trb_segment *seg) { return &seg->trbs[TRBS_PER_SEGMENT - 1]; }

void t_new_rings(struct ktest *t) {
  ring_fixture f;
  KT_ASSERT_TRUE(t, f.ok());
  struct new_case {
    unsigned int segs;
    enum trb_ring_type type;
    u32 cycle;
    unsigned int free_trbs;
  } cases[] = {
      {1, TYPE_COMMAND, 1, 254}, {2, TYPE_BULK, 1, 509}, {3, TYPE_ISOC, 0, 764}, {2, TYPE_EVENT, 1, 509},
  };
  for (const auto &c : cases) {
    struct trb_ring *r = f.ring(c.segs, c.type, c.cycle);
    KT_ASSERT_TRUE(t, r);
    KT_EXPECT_EQ(t, r->free_trbs, c.free_trbs);
    KT_EXPECT_EQ(t, r->segment_count, c.segs);
    KT_EXPECT_EQ(t, r->cycle, c.cycle);
    KT_EXPECT_TRUE(t, r->enqueue == r->first_segment->trbs && r->dequeue == r->enqueue);
    unsigned int n = 0, toggles = 0;
    struct trb_segment *seg = r->first_segment;
    do {
      struct xhci_trb *link = link_of(seg);
      if (c.type == TYPE_EVENT) {
        KT_EXPECT_FALSE(t, trb_is_link(link));
      } else {
        KT_EXPECT_TRUE(t, trb_is_link(link));
        KT_EXPECT_EQ(t, link->field[0], seg->next->dma);
        KT_EXPECT_EQ(t, link->field[3] & TRB_CHAIN, 0u);
        if (link_trb_toggles(link)) {
          toggles++;
          KT_EXPECT_TRUE(t, seg == r->last_segment);
        }
      }
      // A ring built for cycle 0 shows the controller no valid TRB.
      KT_EXPECT_EQ(t, seg->trbs[0].field[3] & TRB_CYCLE, c.cycle ? 0u : 1u);
      KT_EXPECT_EQ(t, seg->dma & 4095u, 0u);
      seg = seg->next;
      n++;
    } while (seg != r->first_segment && n < 10);
    KT_EXPECT_EQ(t, n, c.segs);
    KT_EXPECT_EQ(t, toggles, c.type == TYPE_EVENT ? 0u : 1u);
    trb_ring_destroy(&f.xhci, r);
  }
  // Zero segments: an empty record.
  struct trb_ring *empty = f.ring(0, TYPE_BULK);
  KT_ASSERT_TRUE(t, empty);
  KT_EXPECT_TRUE(t, !empty->first_segment && !empty->enqueue && empty->free_trbs == 0);
  trb_ring_destroy(&f.xhci, empty);
}

// The link-TRB chain quirk: bit 0 on every ring, bit 9 on isochronous rings only.
void t_link_chain_quirk(struct ktest *t) {
  struct quirk_case {
    u64 quirks;
    enum trb_ring_type type;
    bool chain;
  } cases[] = {
      {0, TYPE_BULK, false},
      {XHCI_LINK_TRB_QUIRK, TYPE_BULK, true},
      {XHCI_AMD_0x96_HOST, TYPE_BULK, false},
      {XHCI_AMD_0x96_HOST, TYPE_ISOC, true},
  };
  for (const auto &c : cases) {
    ring_fixture f(c.quirks);
    KT_ASSERT_TRUE(t, f.ok());
    struct trb_ring *r = f.ring(2, c.type);
    KT_ASSERT_TRUE(t, r);
    KT_EXPECT_EQ(t, (link_of(r->first_segment)->field[3] & TRB_CHAIN) != 0, c.chain);
    // A TD ending right before the link, then the room check's hand-over.
    f.fill(r, 255, 0);
    KT_EXPECT_TRUE(t, r->enqueue == link_of(r->first_segment));
    KT_EXPECT_EQ(t, trb_ring_make_room(&f.xhci, r, EP_STATE_RUNNING, 1, GFP_KERNEL), 0);
    KT_EXPECT_EQ(t, (link_of(r->first_segment)->field[3] & TRB_CHAIN) != 0, c.chain);
    trb_ring_destroy(&f.xhci, r);
  }
}

void t_link_left_on_enqueue(struct ktest *t) {
  ring_fixture f;
  KT_ASSERT_TRUE(t, f.ok());
  struct trb_ring *r = f.ring(2, TYPE_BULK);
  KT_ASSERT_TRUE(t, r);
  struct trb_segment *s0 = r->first_segment, *s1 = s0->next;
  // A TD whose last TRB lands just before the first link, no chain, nothing more coming.
  f.fill(r, 255, 0);
  KT_EXPECT_TRUE(t, r->enqueue == link_of(s0) && r->enqueue_segment == s0);
  KT_EXPECT_EQ(t, link_of(s0)->field[3] & TRB_CYCLE, 0u);
  KT_EXPECT_EQ(t, r->free_trbs, 509u - 255u);
  // The next room check hands it over without toggling (not the last segment).
  KT_EXPECT_EQ(t, trb_ring_make_room(&f.xhci, r, EP_STATE_RUNNING, 1, GFP_KERNEL), 0);
  KT_EXPECT_EQ(t, link_of(s0)->field[3] & TRB_CYCLE, 1u);
  KT_EXPECT_TRUE(t, r->enqueue == s1->trbs && r->cycle == 1);
  // The controller consumes the first segment; the second fills up to its link.
  for (int i = 0; i < 255; i++) trb_ring_pop(&f.xhci, r);
  KT_EXPECT_TRUE(t, r->dequeue == s1->trbs && r->free_trbs == 509u);
  f.fill(r, 255, 1000);
  KT_EXPECT_TRUE(t, r->enqueue == link_of(s1) && r->cycle == 1);
  KT_EXPECT_EQ(t, trb_ring_make_room(&f.xhci, r, EP_STATE_STOPPED, 1, GFP_KERNEL), 0);
  KT_EXPECT_TRUE(t, r->enqueue == s0->trbs && r->cycle == 0);
  KT_EXPECT_EQ(t, link_of(s1)->field[3] & TRB_CYCLE, 1u);
  // A chained TRB before the link hands it over at once, with the chain bit copied.
  for (int i = 0; i < 255; i++) trb_ring_pop(&f.xhci, r);
  f.fill(r, 254, 2000);
  f.fill(r, 1, 3000, true, true);
  KT_EXPECT_TRUE(t, r->enqueue == s1->trbs);
  KT_EXPECT_EQ(t, link_of(s0)->field[3] & (TRB_CHAIN | TRB_CYCLE), TRB_CHAIN);
  trb_ring_destroy(&f.xhci, r);
}

// Walks the ring from the first segment and checks the sequence numbers
// of the first n pushed TRBs in ring order.
bool ring_order_is(struct trb_ring *r, struct trb_segment *from, u32 first_seq, unsigned int n) {
  struct trb_segment *seg = from;
  struct xhci_trb *trb = seg->trbs;
  for (unsigned int i = 0; i < n; i++) {
    if (trb_is_link(trb)) {
      seg = seg->next;
      trb = seg->trbs;
    }
    if (trb->field[0] != first_seq + i) return false;
    trb++;
  }
  (void)r;
  return true;
}

void t_grow(struct ktest *t) {
  struct grow_case {
    unsigned int fill;   // TRBs pushed (and kept) before the room check
    unsigned int ask;    // TRBs the room check asks for
    unsigned int segs;   // segments after growth
    bool toggle_moves;   // the enqueue segment was the last one
  } cases[] = {
      {100, 600, 4, false},   // short of 191: at least doubles
      {300, 300, 4, true},    // enqueue in the last segment
      {10, 1300, 6, false},   // 801 short: ceiling(801 / 255) = 4 new segments
  };
  for (const auto &c : cases) {
    ring_fixture f;
    KT_ASSERT_TRUE(t, f.ok());
    struct trb_ring *r = f.ring(2, TYPE_BULK);
    KT_ASSERT_TRUE(t, r);
    struct trb_segment *old_first = r->first_segment, *old_last = r->last_segment;
    f.fill(r, c.fill, 0, false, true);
    unsigned int before = r->free_trbs;
    KT_EXPECT_EQ(t, trb_ring_make_room(&f.xhci, r, EP_STATE_RUNNING, c.ask, GFP_KERNEL), 0);
    KT_EXPECT_EQ(t, r->segment_count, c.segs);
    KT_EXPECT_EQ(t, r->free_trbs, before + (c.segs - 2) * 255);
    KT_EXPECT_GE(t, r->free_trbs, c.ask);
    KT_EXPECT_EQ(t, r->last_segment != old_last, c.toggle_moves);
    KT_EXPECT_EQ(t, link_trb_toggles(link_of(old_last)), !c.toggle_moves);
    KT_EXPECT_TRUE(t, link_trb_toggles(link_of(r->last_segment)));
    // One toggle bit in the whole circle, which closes after segment_count segments.
    unsigned int n = 0, toggles = 0;
    struct trb_segment *seg = old_first;
    do {
      toggles += link_trb_toggles(link_of(seg));
      KT_EXPECT_EQ(t, link_of(seg)->field[0], seg->next->dma);
      seg = seg->next;
    } while (++n < 20 && seg != old_first);
    KT_EXPECT_EQ(t, n, c.segs);
    KT_EXPECT_EQ(t, toggles, 1u);
    // The TRBs pushed so far keep their order, and pushing goes on after them.
    f.fill(r, c.ask, c.fill, false, false);
    KT_EXPECT_TRUE(t, ring_order_is(r, old_first, 0, c.fill + c.ask));
    trb_ring_destroy(&f.xhci, r);
  }
}

// Room counted from the dequeue position: free TRBs enough by count but
// not past dequeue's index still grows the ring (by at least its size).
void t_room_behind_dequeue(struct ktest *t) {
  ring_fixture f;
  KT_ASSERT_TRUE(t, f.ok());
  struct trb_ring *r = f.ring(1, TYPE_INTR);
  KT_ASSERT_TRUE(t, r);
  f.fill(r, 200, 0, false, true);
  for (int i = 0; i < 200; i++) trb_ring_pop(&f.xhci, r);
  KT_EXPECT_EQ(t, r->free_trbs, 254u);
  KT_EXPECT_EQ(t, trb_ring_make_room(&f.xhci, r, EP_STATE_RUNNING, 54, GFP_KERNEL), 0);
  KT_EXPECT_EQ(t, r->segment_count, 1u);
  KT_EXPECT_EQ(t, trb_ring_make_room(&f.xhci, r, EP_STATE_RUNNING, 100, GFP_KERNEL), 0);
  KT_EXPECT_EQ(t, r->segment_count, 2u);
  KT_EXPECT_EQ(t, r->free_trbs, 509u);
  trb_ring_destroy(&f.xhci, r);
}

void t_command_ring_never_grows(struct ktest *t) {
  ring_fixture f;
  KT_ASSERT_TRUE(t, f.ok());
  struct trb_ring *r = f.ring(1, TYPE_COMMAND);
  KT_ASSERT_TRUE(t, r);
  f.fill(r, 250, 0, false, true);
  KT_EXPECT_EQ(t, trb_ring_make_room(&f.xhci, r, EP_STATE_RUNNING, 4, GFP_KERNEL), 0);
  capture.start();
  int err = trb_ring_make_room(&f.xhci, r, EP_STATE_RUNNING, 5, GFP_KERNEL);
  capture.stop();
  KT_EXPECT_EQ(t, err, -ENOMEM);
  KT_EXPECT_TRUE(t, capture.has("Do not support expand command ring\n"));
  KT_EXPECT_EQ(t, r->segment_count, 1u);
  trb_ring_destroy(&f.xhci, r);
}

void t_room_endpoint_states(struct ktest *t) {
  ring_fixture f;
  KT_ASSERT_TRUE(t, f.ok());
  struct trb_ring *r = f.ring(1, TYPE_BULK);
  KT_ASSERT_TRUE(t, r);
  struct state_case {
    u32 state;
    int err;
    const char *msg;
  } cases[] = {
      {EP_STATE_DISABLED, -ENOENT, "WARN urb submitted to disabled ep\n"},
      {EP_STATE_RUNNING, 0, nullptr},
      {EP_STATE_HALTED, 0, nullptr},
      {EP_STATE_STOPPED, 0, nullptr},
      {EP_STATE_ERROR, -EINVAL, "WARN waiting for error on ep to be cleared\n"},
      {5, -EINVAL, "ERROR unknown endpoint state for ep\n"},
      {7, -EINVAL, "ERROR unknown endpoint state for ep\n"},
  };
  for (const auto &c : cases) {
    capture.start();
    int err = trb_ring_make_room(&f.xhci, r, c.state, 1, GFP_KERNEL);
    capture.stop();
    KT_EXPECT_EQ(t, err, c.err);
    if (c.msg) KT_EXPECT_TRUE(t, capture.has(c.msg));
    else KT_EXPECT_EQ(t, capture.buf[0], 0);
  }
  trb_ring_destroy(&f.xhci, r);
}

void t_event_ring_cycle(struct ktest *t) {
  ring_fixture f;
  KT_ASSERT_TRUE(t, f.ok());
  struct trb_ring *r = f.ring(2, TYPE_EVENT);
  KT_ASSERT_TRUE(t, r);
  struct trb_segment *s0 = r->first_segment, *s1 = s0->next;
  for (int i = 0; i < 255; i++) trb_ring_pop(&f.xhci, r);
  KT_EXPECT_TRUE(t, r->dequeue == &s0->trbs[255] && r->cycle == 1);
  trb_ring_pop(&f.xhci, r);
  KT_EXPECT_TRUE(t, r->dequeue == s1->trbs && r->cycle == 1);
  for (int i = 0; i < 255; i++) trb_ring_pop(&f.xhci, r);
  KT_EXPECT_EQ(t, r->cycle, 1u);
  trb_ring_pop(&f.xhci, r);
  KT_EXPECT_TRUE(t, r->dequeue == s0->trbs && r->cycle == 0);
  KT_EXPECT_EQ(t, r->free_trbs, 509u);
  trb_ring_destroy(&f.xhci, r);
}

void t_td_noop_and_lengths(struct ktest *t) {
  ring_fixture f;
  KT_ASSERT_TRUE(t, f.ok());
  struct trb_ring *r = f.ring(2, TYPE_BULK);
  KT_ASSERT_TRUE(t, r);
  struct trb_segment *s0 = r->first_segment, *s1 = s0->next;
  f.fill(r, 250, 0, false, true);
  // A TD of 8 TRBs that crosses the link: 5 in the first segment, 3 in the next.
  struct xhci_td td = {};
  td.start_seg = r->enqueue_segment;
  td.first_trb = r->enqueue;
  f.fill(r, 8, 500, false, false);
  td.last_trb = &s1->trbs[2];
  KT_EXPECT_TRUE(t, r->enqueue == &s1->trbs[3]);
  KT_EXPECT_EQ(t, link_of(s0)->field[3] & TRB_CHAIN, TRB_CHAIN);
  // Lengths 1..8 from the first TRB to the enqueue pointer; 1..4 up to the fifth.
  KT_EXPECT_EQ(t, td_sum_lengths(r, s0, td.first_trb, r->enqueue), 36u);
  KT_EXPECT_EQ(t, td_sum_lengths(r, s0, td.first_trb, &s0->trbs[254]), 10u);
  u32 cycles[8];
  for (int i = 0; i < 8; i++) cycles[i] = (i < 5 ? s0->trbs[250 + i] : s1->trbs[i - 5]).field[3] & TRB_CYCLE;
  td_make_noop(&f.xhci, r, &td, true);
  for (int i = 0; i < 8; i++) {
    struct xhci_trb *trb = i < 5 ? &s0->trbs[250 + i] : &s1->trbs[i - 5];
    KT_EXPECT_EQ(t, TRB_FIELD_TO_TYPE(trb->field[3]), (u32)TRB_TR_NOOP);
    KT_EXPECT_TRUE(t, trb->field[0] == 0 && trb->field[1] == 0 && trb->field[2] == 0);
    u32 want = (i == 0 || i == 7) ? cycles[i] : cycles[i] ^ 1;
    KT_EXPECT_EQ(t, trb->field[3], want | TRB_TYPE(TRB_TR_NOOP));
  }
  KT_EXPECT_TRUE(t, trb_is_link(link_of(s0)));
  KT_EXPECT_EQ(t, link_of(s0)->field[3] & TRB_CHAIN, 0u);
  KT_EXPECT_EQ(t, td_sum_lengths(r, s0, td.first_trb, r->enqueue), 0u);
  trb_ring_destroy(&f.xhci, r);
}

// Stream rings: grown segments join the stream's segment map, destroy leaves it empty.
void t_stream_segment_map(struct ktest *t) {
  ring_fixture f;
  KT_ASSERT_TRUE(t, f.ok());
  struct xa_array map;
  xa_init(&map);
  struct trb_ring *r = trb_ring_new(&f.xhci, 2, 1, TYPE_STREAM, 512, GFP_KERNEL);
  KT_ASSERT_TRUE(t, r);
  r->segment_map = &map;
  r->stream_id = 3;
  struct trb_segment *seg = r->first_segment;
  for (int i = 0; i < 2; i++, seg = seg->next) {
    KT_EXPECT_EQ(t, seg->bounce_len, 512u);
    KT_EXPECT_TRUE(t, seg->bounce_buf != nullptr);
    KT_EXPECT_EQ(t, xa_insert(&map, seg->dma >> 12, r, GFP_KERNEL), 0);
  }
  KT_EXPECT_EQ(t, trb_ring_grow(&f.xhci, r, 10, GFP_KERNEL), 0);
  KT_EXPECT_EQ(t, r->segment_count, 4u);
  unsigned int mapped = 0;
  seg = r->first_segment;
  for (int i = 0; i < 4; i++, seg = seg->next) mapped += xa_load(&map, seg->dma >> 12) == r;
  KT_EXPECT_EQ(t, mapped, 4u);
  // Destroying one stream's ring removes its entries only.
  struct trb_ring *other = trb_ring_new(&f.xhci, 1, 1, TYPE_STREAM, 0, GFP_KERNEL);
  KT_ASSERT_TRUE(t, other);
  other->segment_map = &map;
  KT_EXPECT_EQ(t, xa_insert(&map, other->first_segment->dma >> 12, other, GFP_KERNEL), 0);
  trb_ring_destroy(&f.xhci, r);
  seg = other->first_segment;
  KT_EXPECT_TRUE(t, xa_load(&map, seg->dma >> 12) == other);
  trb_ring_destroy(&f.xhci, other);
  KT_EXPECT_TRUE(t, xa_empty(&map));
  xa_destroy(&map);
}

void t_address_self_test(struct ktest *t) {
  ring_fixture f;
  KT_ASSERT_TRUE(t, f.ok());
  f.xhci.event_ring = f.ring(1, TYPE_EVENT);
  f.xhci.cmd_ring = f.ring(1, TYPE_COMMAND);
  KT_ASSERT_TRUE(t, f.xhci.event_ring && f.xhci.cmd_ring);
  KT_EXPECT_EQ(t, trb_address_self_test(&f.xhci), 0);
  // With the event ring's segment standing in for the command ring's, the
  // first complex case finds a segment where none may be found: reported
  // under the controller's name, rerun with the search's own lines.
  struct trb_ring *cmd_ring = f.xhci.cmd_ring;
  f.xhci.cmd_ring = f.xhci.event_ring;
  capture.start();
  KT_EXPECT_LT(t, trb_address_self_test(&f.xhci), 0);
  capture.stop();
  f.xhci.cmd_ring = cmd_ring;
  KT_EXPECT_TRUE(t, capture.has("ktest_xhci_ring: WARN: Complex TRB math test 0 failed!\n"));
  KT_EXPECT_TRUE(t, capture.has("ktest_xhci_ring: Expected seg "));
  KT_EXPECT_FALSE(t, capture.has("Simple TRB math"));
  KT_EXPECT_TRUE(t, capture.has("Looking for event-dma "));
  struct trb_segment *ev = f.xhci.event_ring->first_segment;
  // Bus addresses of TRBs in and out of their segment.
  KT_EXPECT_EQ(t, trb_bus_address(ev, &ev->trbs[0]), ev->dma);
  KT_EXPECT_EQ(t, trb_bus_address(ev, &ev->trbs[255]), ev->dma + 4080);
  KT_EXPECT_EQ(t, trb_bus_address(ev, &ev->trbs[256]), 0u);
  KT_EXPECT_EQ(t, trb_bus_address(ev, &ev->trbs[0] - 1), 0u);
  // A search with a wrong answer reports itself and fails: a span that
  // ends at the segment's start finds nothing for its last TRB's neighbour.
  struct xhci_trb *t0 = ev->trbs;
  KT_EXPECT_TRUE(t, td_find_segment(ev, &t0[10], &t0[20], ev->dma + 10 * 16, false) == ev);
  KT_EXPECT_TRUE(t, td_find_segment(ev, &t0[10], &t0[20], ev->dma + 20 * 16, false) == ev);
  KT_EXPECT_TRUE(t, td_find_segment(ev, &t0[10], &t0[20], ev->dma + 21 * 16, false) == nullptr);
  KT_EXPECT_TRUE(t, td_find_segment(ev, &t0[10], &t0[20], ev->dma + 9 * 16, false) == nullptr);
  capture.start();
  td_find_segment(ev, &t0[0], &t0[3], ev->dma + 64, true);
  capture.stop();
  KT_EXPECT_TRUE(t, capture.has("Looking for event-dma "));
  trb_ring_destroy(&f.xhci, f.xhci.event_ring);
  trb_ring_destroy(&f.xhci, f.xhci.cmd_ring);
}

// A TD that spans two segments of a transfer ring is found in either.
void t_find_across_segments(struct ktest *t) {
  ring_fixture f;
  KT_ASSERT_TRUE(t, f.ok());
  struct trb_ring *r = f.ring(2, TYPE_BULK);
  KT_ASSERT_TRUE(t, r);
  struct trb_segment *s0 = r->first_segment, *s1 = s0->next;
  struct find_case {
    dma_address addr;
    struct trb_segment *want;
  } cases[] = {
      {s0->dma + 250 * 16, s0}, {s0->dma + 254 * 16, s0}, {s1->dma, s1},
      {s1->dma + 2 * 16, s1},   {s1->dma + 3 * 16, nullptr}, {s0->dma + 249 * 16, nullptr},
  };
  for (const auto &c : cases) {
    struct trb_segment *got = td_find_segment(s0, &s0->trbs[250], &s1->trbs[2], c.addr, false);
    if (got != c.want) KT_FAIL(t, "address %#x: segment %p, expected %p", c.addr, got, c.want);
  }
  trb_ring_destroy(&f.xhci, r);
}

void t_trb_type_names(struct ktest *t) {
  struct name_case {
    u32 type;
    const char *name;
  } cases[] = {
      {1, "Normal"}, {6, "Link"}, {8, "No-Op"}, {15, "Stop Ring Command"}, {23, "No-Op Command"},
      {24, "UNKNOWN"}, {33, "Command Completion Event"}, {39, "MFINDEX Wrap Event"}, {40, "UNKNOWN"},
      {48, "NEC Command Completion Event"}, {49, "NET Get Firmware Revision Command"}, {0, "UNKNOWN"},
      {63, "UNKNOWN"},
  };
  for (const auto &c : cases) KT_EXPECT_STREQ(t, xhci_trb_type_string(c.type), c.name);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_new_rings),
    KTEST_CASE(t_link_chain_quirk),
    KTEST_CASE(t_link_left_on_enqueue),
    KTEST_CASE(t_grow),
    KTEST_CASE(t_room_behind_dequeue),
    KTEST_CASE(t_command_ring_never_grows),
    KTEST_CASE(t_room_endpoint_states),
    KTEST_CASE(t_event_ring_cycle),
    KTEST_CASE(t_td_noop_and_lengths),
    KTEST_CASE(t_stream_segment_map),
    KTEST_CASE(t_address_self_test),
    KTEST_CASE(t_find_across_segments),
    KTEST_CASE(t_trb_type_names),
};

}  // namespace

KTEST_SUITE(xhci_ring, cases);
