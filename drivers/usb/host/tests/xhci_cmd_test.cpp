// xHCI commands and events against a register model that walks the
// command ring and answers on the event ring: the command TRBs, matching
// completions, the reserved TRBs, the dequeue pointer handed back every
// 129 events, the time-out with the ring abort (answered, never stopping,
// never reporting the stop), the No-Op rewrite on a stopped ring, a
// controller gone, and port status events.
#include "xhci_cmd_model.h"

#include "nolvo/device.h"
#include "nolvo/dma-mapping.h"
#include "nolvo/dmapool.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ioport.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "nolvo/usb.h"
#include "nolvo/usb_hcd.h"

namespace {

// The TRBs each wrapper writes, with the ring's cycle bit.
void t_command_trbs(struct ktest *t) {
  cmd_fixture f;
  KT_ASSERT_TRUE(t, f.make());
  f.m->hang = true;
  struct xhci_controller *x = f.xhci;
  struct xhci_command *cmds[9];
  for (auto *&c : cmds) {
    c = xhci_cmd_new(x, false, GFP_KERNEL);
    KT_ASSERT_TRUE(t, c);
  }
  const dma_address ctx = 0x12340040u;
  KT_EXPECT_EQ(t, xhci_cmd_slot(x, cmds[0], TRB_ENABLE_SLOT, 0), 0);
  KT_EXPECT_EQ(t, xhci_cmd_slot(x, cmds[1], TRB_DISABLE_SLOT, 7), 0);
  KT_EXPECT_EQ(t, xhci_cmd_address(x, cmds[2], ctx, 7, SETUP_CONTEXT_ONLY), 0);
  KT_EXPECT_EQ(t, xhci_cmd_address(x, cmds[3], ctx, 7, SETUP_CONTEXT_ADDRESS), 0);
  KT_EXPECT_EQ(t, xhci_cmd_configure(x, cmds[4], ctx, 7, false), 0);
  KT_EXPECT_EQ(t, xhci_cmd_evaluate(x, cmds[5], ctx, 7, true), 0);
  KT_EXPECT_EQ(t, xhci_cmd_reset_endpoint(x, cmds[6], 7, 2, true), 0);
  KT_EXPECT_EQ(t, xhci_cmd_stop_endpoint(x, cmds[7], 7, 30, true), 0);
  KT_EXPECT_EQ(t, xhci_cmd_reset_device(x, cmds[8], 7), 0);
  const struct {
    u32 w0, w3;
  } want[] = {
      {0, (9u << 10) | 1},
      {0, (10u << 10) | (7u << 24) | 1},
      {ctx, (11u << 10) | (7u << 24) | (1u << 9) | 1},
      {ctx, (11u << 10) | (7u << 24) | 1},
      {ctx, (12u << 10) | (7u << 24) | 1},
      {ctx, (13u << 10) | (7u << 24) | 1},
      {0, (14u << 10) | (7u << 24) | (3u << 16) | (1u << 9) | 1},
      {0, (15u << 10) | (7u << 24) | (31u << 16) | (1u << 23) | 1},
      {0, (17u << 10) | (7u << 24) | 1},
  };
  for (unsigned int i = 0; i < ARRAY_SIZE(want); i++) {
    struct xhci_trb *trb = &x->cmd_ring->first_segment->trbs[i];
    KT_EXPECT_TRUE(t, cmds[i]->ring_trb == trb);
    if (trb->field[0] != want[i].w0 || trb->field[1] != 0 || trb->field[2] != 0 || trb->field[3] != want[i].w3)
      KT_FAIL(t, "command %u: %08x %08x %08x %08x", i, trb->field[0], trb->field[1], trb->field[2],
              trb->field[3]);
  }
  // The first command is the one the time-out watches.
  KT_EXPECT_TRUE(t, x->current_command == cmds[0]);
  KT_EXPECT_TRUE(t, delayed_work_pending(&x->cmd_timer));
  // A halted or dying controller takes no commands.
  struct xhci_command *late = xhci_cmd_new(x, false, GFP_KERNEL);
  const u32 states[] = {XHCI_STATE_HALTED, XHCI_STATE_DYING};
  for (u32 s : states) {
    x->run_state = s;
    KT_EXPECT_EQ(t, xhci_cmd_slot(x, late, TRB_ENABLE_SLOT, 0), -ESHUTDOWN);
  }
  x->run_state = 0;
  xhci_cmd_delete(x, late);
}

// Completions reach their commands in order; the slot Enable Slot got
// (0 when none was free); a completion for another TRB is ignored.
void t_completions(struct ktest *t) {
  cmd_fixture f;
  KT_ASSERT_TRUE(t, f.make());
  struct xhci_controller *x = f.xhci;
  struct xhci_command *a = xhci_cmd_new(x, true, GFP_KERNEL);
  struct xhci_command *b = xhci_cmd_new(x, true, GFP_KERNEL);
  KT_ASSERT_TRUE(t, a && b);
  f.m->slot_answer = 5;
  KT_ASSERT_EQ(t, f.submit(a, TRB_ENABLE_SLOT), 0);
  run_event_loop(x);
  KT_EXPECT_TRUE(t, completion_done(a->completion));
  KT_EXPECT_EQ(t, a->status, COMP_SUCCESS);
  KT_EXPECT_EQ(t, a->slot_id, 5);
  KT_EXPECT_TRUE(t, list_empty(&x->cmd_list));
  KT_EXPECT_TRUE(t, x->current_command == nullptr);
  KT_EXPECT_TRUE(t, x->cmd_ring->dequeue == &x->cmd_ring->first_segment->trbs[1]);
  f.m->code_for[TRB_ENABLE_SLOT] = COMP_NO_SLOTS_AVAILABLE_ERROR;
  KT_ASSERT_EQ(t, f.submit(b, TRB_ENABLE_SLOT), 0);
  run_event_loop(x);
  KT_EXPECT_EQ(t, b->status, COMP_NO_SLOTS_AVAILABLE_ERROR);
  KT_EXPECT_EQ(t, b->slot_id, 0);
  // A fire-and-forget command is freed by its completion.
  struct xhci_command *quiet = xhci_cmd_new(x, false, GFP_KERNEL);
  KT_ASSERT_EQ(t, f.submit(quiet, TRB_CMD_NOOP), 0);
  run_event_loop(x);
  KT_EXPECT_TRUE(t, list_empty(&x->cmd_list));
  // A completion naming another TRB is reported and not taken.
  struct xhci_command *c = xhci_cmd_new(x, true, GFP_KERNEL);
  f.m->hang = true;
  KT_ASSERT_EQ(t, f.submit(c, TRB_CMD_NOOP), 0);
  struct xhci_trb *deq = x->cmd_ring->dequeue;
  post_event(f.m, (u32)walker_addr(f.m) + 16, 0, COMP_SUCCESS << 24, TRB_TYPE(TRB_COMPLETION));
  capture.start();
  run_event_loop(x);
  capture.stop();
  KT_EXPECT_TRUE(t, capture.has("ERROR mismatched command completion event\n"));
  KT_EXPECT_FALSE(t, completion_done(c->completion));
  KT_EXPECT_TRUE(t, x->current_command == c);
  KT_EXPECT_TRUE(t, x->cmd_ring->dequeue == deq);
  // Flushing gives every queued command 25.
  xhci_flush_commands(x);
  KT_EXPECT_EQ(t, c->status, COMP_COMMAND_ABORTED);
  KT_EXPECT_TRUE(t, completion_done(c->completion));
  KT_EXPECT_TRUE(t, x->current_command == nullptr);
  xhci_cmd_delete(x, a);
  xhci_cmd_delete(x, b);
  xhci_cmd_delete(x, c);
}

// Ordinary commands leave the reserved TRBs to those that must succeed.
void t_reserved_trbs(struct ktest *t) {
  cmd_fixture f;
  KT_ASSERT_TRUE(t, f.make());
  struct xhci_controller *x = f.xhci;
  f.m->hang = true;
  x->cmd_ring_reserved_trbs = 3;
  unsigned int accepted = 0;
  capture.start();
  for (;;) {
    struct xhci_command *c = xhci_cmd_new(x, false, GFP_KERNEL);
    if (!c) break;
    int r = xhci_cmd_slot(x, c, TRB_CMD_NOOP, 0);
    if (r) {
      KT_EXPECT_EQ(t, r, -ENOMEM);
      xhci_cmd_delete(x, c);
      break;
    }
    accepted++;
  }
  // 254 free TRBs; each ordinary one leaves 3 behind.
  KT_EXPECT_EQ(t, accepted, 251u);
  KT_EXPECT_TRUE(t, capture.has("ERR: No room for command on command ring\n"));
  KT_EXPECT_FALSE(t, capture.has("Reserved TRB counting"));
  struct xhci_command *must = xhci_cmd_new(x, false, GFP_KERNEL);
  KT_EXPECT_EQ(t, xhci_cmd_evaluate(x, must, 0x1000, 1, true), 0);
  struct xhci_command *more = xhci_cmd_new(x, false, GFP_KERNEL);
  KT_EXPECT_EQ(t, xhci_cmd_evaluate(x, more, 0x1000, 1, true), -ENOMEM);
  capture.stop();
  KT_EXPECT_TRUE(t, capture.has("ERR: Reserved TRB counting for unfailable commands failed.\n"));
  xhci_cmd_delete(x, more);
}

// 300 pending events: ERDP written after the 129th, the 258th and at the
// end, each time with the busy bit; the last names the new dequeue.
void t_erdp_updates(struct ktest *t) {
  cmd_fixture f;
  KT_ASSERT_TRUE(t, f.make(2));
  struct xhci_controller *x = f.xhci;
  for (int i = 0; i < 300; i++) post_event(f.m, 0, 0, COMP_SUCCESS << 24, TRB_TYPE(60));
  run_event_loop(x);
  KT_EXPECT_EQ(t, f.m->erdp_writes, 3u);
  KT_EXPECT_EQ(t, f.m->erdp_ehb, 3u);
  dma_address deq = trb_bus_address(x->event_ring->dequeue_segment, x->event_ring->dequeue);
  KT_EXPECT_EQ(t, f.m->erdp_lo & ~0xfu, (u32)deq);
  KT_EXPECT_TRUE(t, x->event_ring->dequeue == &x->event_ring->first_segment->next->trbs[300 - 256]);
  // No event: only the busy bit is cleared, the pointer written as read.
  f.m->erdp_writes = 0;
  run_event_loop(x);
  KT_EXPECT_EQ(t, f.m->erdp_writes, 1u);
  KT_EXPECT_EQ(t, f.m->erdp_lo & ~0xfu, (u32)deq);
}

// Time-outs: the ring aborted and answering (the command's waiter sees
// 25, the next command runs); a stopped ring resumed with the timed-out
// command made a No-Op (reported 24); the stop never reported (all
// flushed with 25); the ring never stopping and a controller gone (dead).
void t_timeouts(struct ktest *t) {
  {
    cmd_fixture f;
    KT_ASSERT_TRUE(t, f.make());
    struct xhci_controller *x = f.xhci;
    struct xhci_command *a = xhci_cmd_new(x, true, GFP_KERNEL);
    struct xhci_command *b = xhci_cmd_new(x, true, GFP_KERNEL);
    f.m->hang = true;
    f.m->abort_events = true;
    KT_ASSERT_EQ(t, f.submit(a, TRB_ADDR_DEV, 3), 0);
    KT_ASSERT_EQ(t, f.submit(b, TRB_RESET_DEV, 3), 0);
    capture.start();
    f.time_out();
    capture.stop();
    KT_EXPECT_EQ(t, a->status, COMP_COMMAND_ABORTED);
    KT_EXPECT_TRUE(t, completion_done(a->completion));
    KT_EXPECT_EQ(t, x->cmd_ring_state, CMD_RING_STATE_RUNNING);
    KT_EXPECT_TRUE(t, x->current_command == b);
    run_event_loop(x);
    KT_EXPECT_EQ(t, b->status, COMP_SUCCESS);
    KT_EXPECT_TRUE(t, list_empty(&x->cmd_list));
    KT_EXPECT_FALSE(t, capture.has("Abort failed"));
    xhci_cmd_delete(x, a);
    xhci_cmd_delete(x, b);
  }
  {
    cmd_fixture f;
    KT_ASSERT_TRUE(t, f.make());
    struct xhci_controller *x = f.xhci;
    struct xhci_command *a = xhci_cmd_new(x, true, GFP_KERNEL);
    struct xhci_command *b = xhci_cmd_new(x, true, GFP_KERNEL);
    f.m->hang = true;
    KT_ASSERT_EQ(t, f.submit(a, TRB_ADDR_DEV, 3), 0);
    KT_ASSERT_EQ(t, f.submit(b, TRB_ENABLE_SLOT), 0);
    f.m->crr = false;  // the ring stopped with both still queued
    f.m->hang = false;
    u32 cycle = a->ring_trb->field[3] & TRB_CYCLE;
    f.time_out();
    KT_EXPECT_EQ(t, TRB_FIELD_TO_TYPE(a->ring_trb->field[3]), (u32)TRB_CMD_NOOP);
    KT_EXPECT_EQ(t, a->ring_trb->field[3] & TRB_CYCLE, cycle);
    KT_EXPECT_EQ(t, a->ring_trb->field[0], 0u);
    run_event_loop(x);
    KT_EXPECT_EQ(t, a->status, COMP_COMMAND_RING_STOPPED);
    KT_EXPECT_EQ(t, b->status, COMP_SUCCESS);
    KT_EXPECT_TRUE(t, list_empty(&x->cmd_list));
    xhci_cmd_delete(x, a);
    xhci_cmd_delete(x, b);
  }
  {
    // The ring stops but never says so: after 2 s everything is flushed.
    cmd_fixture f;
    KT_ASSERT_TRUE(t, f.make());
    struct xhci_controller *x = f.xhci;
    struct xhci_command *a = xhci_cmd_new(x, true, GFP_KERNEL);
    struct xhci_command *b = xhci_cmd_new(x, false, GFP_KERNEL);
    f.m->hang = true;
    KT_ASSERT_EQ(t, f.submit(a, TRB_ADDR_DEV, 3), 0);
    KT_ASSERT_EQ(t, f.submit(b, TRB_ENABLE_SLOT), 0);
    f.time_out();
    KT_EXPECT_EQ(t, a->status, COMP_COMMAND_ABORTED);
    KT_EXPECT_TRUE(t, list_empty(&x->cmd_list));
    KT_EXPECT_TRUE(t, x->current_command == nullptr);
    KT_EXPECT_EQ(t, x->run_state & XHCI_STATE_DYING, 0u);
    xhci_cmd_delete(x, a);
  }
  {
    // The ring never stops: halted and declared dead after 5 s.
    cmd_fixture f;
    KT_ASSERT_TRUE(t, f.make());
    struct xhci_controller *x = f.xhci;
    struct xhci_command *a = xhci_cmd_new(x, true, GFP_KERNEL);
    f.m->hang = true;
    f.m->stuck = true;
    KT_ASSERT_EQ(t, f.submit(a, TRB_ADDR_DEV, 3), 0);
    capture.start();
    f.time_out();
    capture.stop();
    KT_EXPECT_TRUE(t, capture.has("Abort failed to stop command ring: -110\n"));
    KT_EXPECT_TRUE(t, capture.has("xHCI host controller not responding, assume dead\n"));
    KT_EXPECT_EQ(t, x->run_state & XHCI_STATE_DYING, XHCI_STATE_DYING);
    KT_EXPECT_EQ(t, a->status, COMP_COMMAND_ABORTED);
    KT_EXPECT_TRUE(t, list_empty(&x->cmd_list));
    KT_EXPECT_EQ(t, f.m->op[0] & CMD_RUN, 0u);
    xhci_cmd_delete(x, a);
  }
  {
    // CRCR reads all ones: dead at once; while removing, only flushed.
    for (int removing = 0; removing < 2; removing++) {
      cmd_fixture f;
      KT_ASSERT_TRUE(t, f.make());
      struct xhci_controller *x = f.xhci;
      struct xhci_command *a = xhci_cmd_new(x, true, GFP_KERNEL);
      f.m->hang = true;
      KT_ASSERT_EQ(t, f.submit(a, TRB_ADDR_DEV, 3), 0);
      f.m->gone = true;
      if (removing) x->run_state |= XHCI_STATE_REMOVING;
      f.time_out();
      KT_EXPECT_EQ(t, !!(x->run_state & XHCI_STATE_DYING), !removing);
      KT_EXPECT_EQ(t, list_empty(&x->cmd_list), !removing);
      f.m->gone = false;
      xhci_flush_commands(x);
      xhci_cmd_delete(x, a);
    }
  }
}

// Port status events: bad port ids and ports without a hub are reported
// and consumed; a high-speed port's Resume sets one 40 ms deadline.
void t_port_events(struct ktest *t) {
  cmd_fixture f;
  KT_ASSERT_TRUE(t, f.make());
  struct xhci_controller *x = f.xhci;
  x->hcs_params1 = 3u << 24;
  x->num_hw_ports = 3;
  x->hw_ports = (struct xhci_root_port *)kcalloc(3, sizeof(struct xhci_root_port), GFP_KERNEL);
  KT_ASSERT_TRUE(t, x->hw_ports);
  struct xhci_root_port *ports[2] = {&x->hw_ports[0], &x->hw_ports[1]};
  struct usb_host_driver_ops drv;
  struct xhci_driver_overrides over = {};
  xhci_init_driver(&drv, &over);
  struct usb_hcd *hcd = usb_create_hcd(&drv, x->dev, "ktest_xhci_cmd");
  KT_ASSERT_TRUE(t, hcd);
  x->usb2_hcd = hcd;
  x->usb2_rhub.hcd = hcd;
  x->usb2_rhub.ports = ports;
  x->usb2_rhub.num_ports = 2;
  for (unsigned int i = 0; i < 3; i++) {
    x->hw_ports[i].portsc = (volatile u32 *)(f.m->cookie + XHCI_OP_PORTSC_BASE + 16 * i);
    x->hw_ports[i].hw_index = i;
    init_completion(&x->hw_ports[i].u3_exit_done);
    init_completion(&x->hw_ports[i].rexit_done);
  }
  for (unsigned int i = 0; i < 2; i++) {
    x->hw_ports[i].rhub = &x->usb2_rhub;
    x->hw_ports[i].hcd_portnum = (u8)i;
  }
  // Port 3 belongs to no hub.
  auto port_event = [&](u32 id) {
    post_event(f.m, id << 24, 0, COMP_SUCCESS << 24, TRB_TYPE(TRB_PORT_STATUS));
  };
  capture.start();
  port_event(0);
  port_event(4);
  port_event(3);
  run_event_loop(x);
  capture.stop();
  KT_EXPECT_EQ(t, capture.count("Port change event with invalid port ID"), 2u);
  KT_EXPECT_TRUE(t, capture.has("Port change event, no port for port ID 3\n"));
  KT_EXPECT_TRUE(t, x->event_ring->dequeue == &x->event_ring->first_segment->trbs[3]);
  // A high-speed device signals resume on port 2 (hardware index 1).
  f.m->op[(XHCI_OP_PORTSC_BASE + 16) / 4] =
      PORT_CONNECT | PORT_PE | PORT_POWER | (XDEV_HS << 10) | XDEV_RESUME | PORT_PLC;
  f.m->op[0] = CMD_RUN;
  port_event(2);
  unsigned long before = jiffies;
  run_event_loop(x);
  struct xhci_hub_state *bs = &x->usb2_rhub.bus_state;
  KT_EXPECT_EQ(t, bs->resuming_ports, 2u);
  unsigned long deadline = bs->resume_done[1];
  KT_EXPECT_GE(t, deadline, before + 4);
  KT_EXPECT_LE(t, deadline, jiffies + 4);
  KT_EXPECT_TRUE(t, test_bit(HCD_FLAG_POLL_RH, &hcd->flags));
  // The change bit was cleared with a neutral write.
  KT_EXPECT_EQ(t, f.m->op[(XHCI_OP_PORTSC_BASE + 16) / 4] & ~PORT_PLC,
               PORT_CONNECT | PORT_POWER | (XDEV_HS << 10) | XDEV_RESUME);
  // A second event during the resume keeps the deadline.
  f.m->op[(XHCI_OP_PORTSC_BASE + 16) / 4] |= PORT_PLC;
  port_event(2);
  run_event_loop(x);
  KT_EXPECT_EQ(t, bs->resume_done[1], deadline);
  del_timer(&hcd->rh_timer);
  usb_put_hcd(hcd);
}

struct ktest_case cases[] = {
    KTEST_CASE(t_command_trbs), KTEST_CASE(t_completions), KTEST_CASE(t_reserved_trbs),
    KTEST_CASE(t_erdp_updates), KTEST_CASE(t_timeouts),    KTEST_CASE(t_port_events),
};

}  // namespace

KTEST_SUITE(xhci_cmd, cases);
