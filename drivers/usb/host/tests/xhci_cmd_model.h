// A register model of an xHCI controller for the suites: it walks the
// command ring when the command doorbell is rung and answers on the event
// ring (codes by command type, commands that hang, aborts that stop the
// ring or never do, an optional hook for what a command does to the
// device contexts), and counts ERDP writes.
#pragma once

#include "../xhci.h"

#include "nolvo/device.h"
#include "nolvo/dma-mapping.h"
#include "nolvo/dmapool.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ioport.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"

namespace {

u64 mask = DMA_BIT_MASK(32);
[[maybe_unused]] ktest_capture_buffer<8192> capture;

constexpr unsigned int WINDOW = 0x1000, IR = 0x800, DB = 0xc00;

struct cmd_model;
typedef void (*cmd_hook)(struct cmd_model *m, struct xhci_trb *trb);

struct cmd_model {
  cmd_hook on_command;  // what a command does besides its completion
  bool auto_events;     // the event loop runs a tick after each answer
  struct iomap_model io;
  u8 cookie[WINDOW];  // the window's addresses; never read
  u32 op[0x200];
  u32 ir[8];
  bool gone;          // every register reads all ones
  bool crr;           // command ring running
  bool hang;          // commands are taken but not answered
  bool stuck;         // an abort never stops the ring
  bool abort_events;  // an abort reports Command Aborted and Ring Stopped
  u32 code_for[64];   // completion code by command type (0: success)
  u32 slot_answer;
  unsigned int erdp_writes, erdp_ehb;
  u32 erdp_lo;
  unsigned int doorbells;
  // The controller's view of the command ring.
  struct trb_segment *cseg;
  unsigned int cidx;
  u32 ccycle;
  // The event ring producer.
  struct trb_segment *eseg, *efirst;
  unsigned int eidx;
  u32 ecycle;
  struct xhci_controller *xhci;
  struct wheel_timer event_timer;
};

void post_event(struct cmd_model *m, u32 w0, u32 w1, u32 w2, u32 w3) {
  struct xhci_trb *e = &m->eseg->trbs[m->eidx];
  e->field[0] = w0;
  e->field[1] = w1;
  e->field[2] = w2;
  e->field[3] = w3 | m->ecycle;
  if (++m->eidx == TRBS_PER_SEGMENT) {
    m->eidx = 0;
    m->eseg = m->eseg->next;
    if (m->eseg == m->efirst) m->ecycle ^= 1;
  }
}

dma_address walker_addr(struct cmd_model *m) { return m->cseg->dma + 16 * m->cidx; }

// Skips link TRBs the driver handed over.
struct xhci_trb *walker_trb(struct cmd_model *m) {
  for (;;) {
    struct xhci_trb *trb = &m->cseg->trbs[m->cidx];
    if ((trb->field[3] & TRB_CYCLE) != m->ccycle) return nullptr;
    if (!trb_is_link(trb)) return trb;
    if (trb->field[3] & LINK_TOGGLE) m->ccycle ^= 1;
    m->cseg = m->cseg->next;
    m->cidx = 0;
  }
}

void complete_at_walker(struct cmd_model *m, u32 code, u32 slot) {
  dma_address a = walker_addr(m);
  post_event(m, (u32)a, 0, code << 24, TRB_TYPE(TRB_COMPLETION) | SLOT_ID_FOR_TRB(slot));
  m->cidx++;
}

// A Set TR Dequeue Pointer the controller carries out: the new position
// goes to the endpoint's context, or to its stream's context.
void model_set_deq(struct cmd_model *m, const struct xhci_trb *trb) {
  u32 slot = TRB_TO_SLOT_ID(trb->field[3]), ep_id = TRB_TO_EP_ID(trb->field[3]), stream = trb->field[2] >> 16;
  struct xhci_slot_device *vdev = slot < XHCI_MAX_SLOTS ? m->xhci->devs[slot] : nullptr;
  if (!vdev || !ep_id) return;
  u64 deq = (u64)trb->field[0] | (u64)trb->field[1] << 32;
  struct xhci_stream_set *set = vdev->endpoints[ep_id - 1].stream_set;
  if (stream && set && stream < set->context_entries)
    set->context_array[stream].stream_ring = deq;
  else if (!stream)
    ctx_endpoint(m->xhci, vdev->device_ctx, ep_id - 1)->deq = deq & ~0xeull;
}

void run_commands(struct cmd_model *m) {
  m->crr = true;
  while (struct xhci_trb *trb = walker_trb(m)) {
    if (m->hang) return;
    u32 type = TRB_FIELD_TO_TYPE(trb->field[3]);
    u32 code = m->code_for[type] ? m->code_for[type] : COMP_SUCCESS;
    if (type == TRB_SET_DEQ && code == COMP_SUCCESS) model_set_deq(m, trb);
    if (m->on_command && code == COMP_SUCCESS) m->on_command(m, trb);
    complete_at_walker(m, code, type == TRB_ENABLE_SLOT ? m->slot_answer : TRB_TO_SLOT_ID(trb->field[3]));
    if (m->auto_events) mod_timer(&m->event_timer, jiffies + 1);
  }
}

void run_event_loop(struct xhci_controller *xhci) {
  unsigned long flags;
  spin_lock_irqsave(&xhci->lock, flags);
  xhci_event_loop(xhci);
  spin_unlock_irqrestore(&xhci->lock, flags);
}

void event_timer_fn(struct wheel_timer *t) {
  struct cmd_model *m = container_of(t, struct cmd_model, event_timer);
  run_event_loop(m->xhci);
}

u32 model_read(struct iomap_model *io, unsigned long off, unsigned int) {
  auto *m = container_of(io, struct cmd_model, io);
  if (m->gone) return 0xffffffffu;
  if (off == XHCI_OP_CRCR) return m->crr ? 8u : 0u;
  if (off == XHCI_OP_CRCR + 4) return 0;
  if (off < IR) return m->op[off / 4];
  if (off < DB) return m->ir[((off - IR) / 4) & 7];
  return 0;
}

void model_write(struct iomap_model *io, unsigned long off, u32 val, unsigned int) {
  auto *m = container_of(io, struct cmd_model, io);
  if (off == XHCI_OP_USBCMD) {
    m->op[0] = val;
    if (val & CMD_RUN)
      m->op[1] &= ~STS_HALT;
    else
      m->op[1] |= STS_HALT;
    return;
  }
  if (off == XHCI_OP_CRCR) {
    if (!(val & (1u << 2)) || m->stuck) return;
    m->crr = false;
    if (m->abort_events) {
      // The command being run is aborted, then the ring reports its stop
      // at the next TRB; the events are handled a tick later.
      if (walker_trb(m)) complete_at_walker(m, COMP_COMMAND_ABORTED, 0);
      walker_trb(m);
      post_event(m, (u32)walker_addr(m), 0, COMP_COMMAND_RING_STOPPED << 24, TRB_TYPE(TRB_COMPLETION));
      mod_timer(&m->event_timer, jiffies + 1);
    }
    m->hang = false;
    return;
  }
  if (off < IR) {
    m->op[off / 4] = val;
    return;
  }
  if (off < DB) {
    unsigned int r = (off - IR) / 4;
    if (off - IR == XHCI_IR_ERDP) {
      m->erdp_writes++;
      m->erdp_lo = val;
      if (val & ERST_EHB) m->erdp_ehb++;
    }
    m->ir[r & 7] = val;
    return;
  }
  if (off == DB) {
    m->doorbells++;
    run_commands(m);
  }
}

struct cmd_fixture {
  struct cmd_model *m = nullptr;
  struct xhci_controller *xhci = nullptr;
  bool added = false;
  bool own = true;  // the controller record is the fixture's

  // The controller record is made here, or is the one given (say, in an
  // instance's private area).
  bool make(unsigned int event_segments = 1, struct xhci_controller *given = nullptr,
            const char *name = "ktest_xhci_cmd") {
    m = (struct cmd_model *)kzalloc(sizeof(*m), GFP_KERNEL);
    own = !given;
    xhci = given ? given : (struct xhci_controller *)kzalloc(sizeof(*xhci), GFP_KERNEL);
    if (!m || !xhci) return false;
    m->io.kind = IORESOURCE_MEM;
    m->io.bus_start = 0xfe800000u;
    m->io.len = WINDOW;
    m->io.cookie = m->cookie;
    m->io.read = model_read;
    m->io.write = model_write;
    if (iomap_model_add(&m->io)) return false;
    added = true;
    init_timer_key(&m->event_timer, event_timer_fn, 0, "xhci_cmd_model", nullptr);
    m->xhci = xhci;
    xhci->dev = root_device_register(name);
    if (IS_ERR(xhci->dev)) {
      xhci->dev = nullptr;
      return false;
    }
    xhci->dev->streaming_mask = &mask;
    xhci->dev->coherent_mask = DMA_BIT_MASK(32);
    spin_lock_init(&xhci->lock);
    xhci->segment_pool = dma_pool_create("xHCI ring segments", xhci->dev, 4096, 4096, 4096);
    xhci->device_pool = dma_pool_create("xHCI input/output contexts", xhci->dev, 2112, 64, 4096);
    xhci->small_streams_pool = dma_pool_create("xHCI 256 byte stream ctx arrays", xhci->dev, 256, 16, 0);
    xhci->medium_streams_pool = dma_pool_create("xHCI 1KB stream ctx arrays", xhci->dev, 1024, 16, 0);
    if (!xhci->segment_pool || !xhci->device_pool || !xhci->small_streams_pool || !xhci->medium_streams_pool)
      return false;
    xhci->op_regs = m->cookie;
    xhci->cap_regs = m->cookie;
    xhci->ir_set = m->cookie + IR;
    xhci->dba = m->cookie + DB;
    xhci->cmd_ring = trb_ring_new(xhci, 1, 1, TYPE_COMMAND, 0, GFP_KERNEL);
    xhci->event_ring = trb_ring_new(xhci, event_segments, 1, TYPE_EVENT, 0, GFP_KERNEL);
    if (!xhci->cmd_ring || !xhci->event_ring) return false;
    xhci->dcbaa = (struct xhci_dcbaa *)kzalloc(sizeof(struct xhci_dcbaa), GFP_KERNEL);
    if (!xhci->dcbaa) return false;
    INIT_LIST_HEAD(&xhci->cmd_list);
    INIT_DELAYED_WORK(&xhci->cmd_timer, xhci_cmd_watchdog);
    init_completion(&xhci->cmd_ring_stop_completion);
    xhci->cmd_ring_state = CMD_RING_STATE_RUNNING;
    m->cseg = xhci->cmd_ring->first_segment;
    m->ccycle = 1;
    m->eseg = m->efirst = xhci->event_ring->first_segment;
    m->ecycle = 1;
    return true;
  }
  ~cmd_fixture() { teardown(); }
  void teardown() {
    if (xhci) {
      del_timer(&m->event_timer);
      if (xhci->cmd_ring) {
        cancel_delayed_work_sync(&xhci->cmd_timer);
        xhci_flush_commands(xhci);
      }
      if (xhci->dcbaa)
        for (int slot = 1; slot < (int)XHCI_MAX_SLOTS; slot++) xhci_slot_device_free(xhci, slot);
      kfree(xhci->dcbaa);
      trb_ring_destroy(xhci, xhci->cmd_ring);
      trb_ring_destroy(xhci, xhci->event_ring);
      if (xhci->segment_pool) dma_pool_destroy(xhci->segment_pool);
      if (xhci->device_pool) dma_pool_destroy(xhci->device_pool);
      if (xhci->small_streams_pool) dma_pool_destroy(xhci->small_streams_pool);
      if (xhci->medium_streams_pool) dma_pool_destroy(xhci->medium_streams_pool);
      if (xhci->dev) root_device_unregister(xhci->dev);
      kfree(xhci->hw_ports);
    }
    if (added) iomap_model_remove(&m->io);
    kfree(m);
    if (own) kfree(xhci);
    m = nullptr;
    xhci = nullptr;
    added = false;
  }
  int submit(struct xhci_command *cmd, u32 type, u32 slot = 0) {
    unsigned long flags;
    spin_lock_irqsave(&xhci->lock, flags);
    int r = xhci_cmd_slot(xhci, cmd, type, slot);
    if (!r) xhci_cmd_doorbell(xhci);
    spin_unlock_irqrestore(&xhci->lock, flags);
    return r;
  }
  // Runs the time-out as if its 5 s had passed.
  void time_out() {
    cancel_delayed_work_sync(&xhci->cmd_timer);
    xhci_cmd_watchdog(&xhci->cmd_timer.work);
  }
};

}  // namespace
