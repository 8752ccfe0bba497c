// xHCI commands and events: queueing commands on the command ring, the
// 5 s time-out with the ring abort and the No-Op rewrite, the event loop
// with the dequeue pointer handed back every 129 events, command
// completions and port status changes.
#include "xhci.h"

#include "nolvo/bitops.h"
#include "nolvo/delay.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/usb.h"
#include "nolvo/usb_hcd.h"
#include "nolvo/usb_hub.h"

namespace {

// Whether the controller has stopped taking commands.
bool xhci_not_running(const struct xhci_controller *xhci) {
  return xhci->run_state & (XHCI_STATE_DYING | XHCI_STATE_HALTED);
}

// Restarts the full time-out whether or not the timer is already pending, so each command that
// reaches the head of the list gets its whole time.
void cmd_timer_arm(struct xhci_controller *xhci) {
  mod_delayed_work(system_wq, &xhci->cmd_timer, XHCI_CMD_DEFAULT_TIMEOUT);
}

// Gives a finished command to its waiter with `status`, or frees it.
void cmd_finish(struct xhci_controller *xhci, struct xhci_command *cmd, u32 status) {
  // The command is unlinked and its status stored before complete(), because the woken waiter may
  // free it at once. A command without a completion has no waiter to do that, so it is freed here.
  list_del_init(&cmd->cmd_list);
  if (cmd->completion) {
    cmd->status = status;
    complete(cmd->completion);
  } else {
    xhci_cmd_delete(xhci, cmd);
  }
}

// Submissions are added at the tail, so the head is the oldest command, the one the controller
// should answer next. Null means nothing is outstanding.
struct xhci_command *first_cmd(struct xhci_controller *xhci) {
  if (list_empty(&xhci->cmd_list)) return nullptr;
  return list_first_entry(&xhci->cmd_list, struct xhci_command, cmd_list);
}

}  // namespace

// Queues one command without ringing the doorbell; the caller does that, which lets several
// commands go out together. On an error the command was not linked and still belongs to the
// caller. On success it belongs to the list until cmd_finish. It changes the list and ring with no
// locking of its own, so the controller lock must be held.
int xhci_cmd_submit(struct xhci_controller *xhci, struct xhci_command *cmd, u32 w0, u32 w1, u32 w2, u32 w3,
                    bool must_succeed) {
  if (xhci_not_running(xhci)) return -ESHUTDOWN;
  // An ordinary command asks for one TRB more than the reserve and so cannot eat into it. With 2
  // reserved it needs room for 3, while a must_succeed command is content with 2.
  unsigned int reserved = xhci->cmd_ring_reserved_trbs;
  if (!must_succeed) reserved++;
  int ret = trb_ring_make_room(xhci, xhci->cmd_ring, EP_STATE_RUNNING, reserved, GFP_ATOMIC);
  if (ret < 0) {
    dev_err(xhci->dev, "ERR: No room for command on command ring\n");
    if (must_succeed) dev_err(xhci->dev, "ERR: Reserved TRB counting for unfailable commands failed.\n");
    return ret;
  }
  // Taken after room was made and before the push, so it names the TRB that will carry this
  // command. The completion handler compares it with the ring's dequeue pointer.
  cmd->ring_trb = xhci->cmd_ring->enqueue;
  // The timer covers only the command at the head. If others are waiting, it is already running
  // for one of them, and this command gets its turn in handle_cmd_completion.
  if (list_empty(&xhci->cmd_list)) {
    xhci->current_command = cmd;
    cmd_timer_arm(xhci);
  }
  list_add_tail(&cmd->cmd_list, &xhci->cmd_list);
  trb_ring_push(xhci, xhci->cmd_ring, false, w0, w1, w2, w3 | xhci->cmd_ring->cycle);
  return 0;
}

int xhci_cmd_slot(struct xhci_controller *xhci, struct xhci_command *cmd, u32 trb_type, u32 slot_id) {
  return xhci_cmd_submit(xhci, cmd, 0, 0, 0, TRB_TYPE(trb_type) | SLOT_ID_FOR_TRB(slot_id), false);
}

int xhci_cmd_address(struct xhci_controller *xhci, struct xhci_command *cmd, dma_address in_ctx, u32 slot_id,
                     enum xhci_setup_dev setup) {
  // TRB_BSR asks the controller to set up the slot's contexts without sending SET_ADDRESS to the
  // device.
  u32 w3 = TRB_TYPE(TRB_ADDR_DEV) | SLOT_ID_FOR_TRB(slot_id) | (setup == SETUP_CONTEXT_ONLY ? TRB_BSR : 0);
  return xhci_cmd_submit(xhci, cmd, (u32)in_ctx, (u32)((u64)in_ctx >> 32), 0, w3, false);
}

int xhci_cmd_configure(struct xhci_controller *xhci, struct xhci_command *cmd, dma_address in_ctx, u32 slot_id,
                       bool must_succeed) {
  return xhci_cmd_submit(xhci, cmd, (u32)in_ctx, (u32)((u64)in_ctx >> 32), 0,
                         TRB_TYPE(TRB_CONFIG_EP) | SLOT_ID_FOR_TRB(slot_id), must_succeed);
}

int xhci_cmd_evaluate(struct xhci_controller *xhci, struct xhci_command *cmd, dma_address in_ctx, u32 slot_id,
                      bool must_succeed) {
  return xhci_cmd_submit(xhci, cmd, (u32)in_ctx, (u32)((u64)in_ctx >> 32), 0,
                         TRB_TYPE(TRB_EVAL_CONTEXT) | SLOT_ID_FOR_TRB(slot_id), must_succeed);
}

int xhci_cmd_reset_endpoint(struct xhci_controller *xhci, struct xhci_command *cmd, u32 slot_id,
                            unsigned int ep_index, bool soft) {
  // The endpoint index counts from 0 but the TRB holds an ID counting from 1, so the completion
  // code subtracts 1 again. TRB_TSP is read back from the TRB on completion, where it causes the
  // endpoint's rings to be rung.
  u32 w3 = TRB_TYPE(TRB_RESET_EP) | SLOT_ID_FOR_TRB(slot_id) | EP_ID_FOR_TRB(ep_index) | (soft ? TRB_TSP : 0);
  return xhci_cmd_submit(xhci, cmd, 0, 0, 0, w3, false);
}

int xhci_cmd_stop_endpoint(struct xhci_controller *xhci, struct xhci_command *cmd, u32 slot_id,
                           unsigned int ep_index, bool suspend) {
  // The suspend bit also steers the completion: a stop without a waiter goes on to the cancelled
  // transfers only when the bit is clear.
  u32 w3 = TRB_TYPE(TRB_STOP_RING) | SLOT_ID_FOR_TRB(slot_id) | EP_ID_FOR_TRB(ep_index) |
           (suspend ? TRB_SUSPEND : 0);
  return xhci_cmd_submit(xhci, cmd, 0, 0, 0, w3, false);
}

int xhci_cmd_reset_device(struct xhci_controller *xhci, struct xhci_command *cmd, u32 slot_id) {
  return xhci_cmd_submit(xhci, cmd, 0, 0, 0, TRB_TYPE(TRB_RESET_DEV) | SLOT_ID_FOR_TRB(slot_id), false);
}

// The caller supplies the whole of w3, TRB type included; only the cycle bit is added on
// submission.
int xhci_cmd_vendor(struct xhci_controller *xhci, struct xhci_command *cmd, u32 w0, u32 w1, u32 w2, u32 w3) {
  return xhci_cmd_submit(xhci, cmd, w0, w1, w2, w3, false);
}

void xhci_cmd_doorbell(struct xhci_controller *xhci) {
  // While the ring is being aborted or is stopped, the doorbell stays quiet. Commands queued
  // meanwhile are started by xhci_cmd_ring_resume, which sets the running state before it rings.
  if (!(xhci->cmd_ring_state & CMD_RING_STATE_RUNNING)) return;
  xhci_writel(0, xhci->dba);
  xhci_readl(xhci->dba);  // flush the posted write
}

void xhci_ring_ep_doorbell(struct xhci_controller *xhci, unsigned int slot_id, unsigned int ep_index,
                           unsigned int stream_id) {
  // The slot must hold a device, since the pointer is used without a check; callers such as
  // xhci_ring_endpoint_rings test it first.
  struct xhci_endpoint *ep = &xhci->devs[slot_id]->endpoints[ep_index];
  // A halted endpoint, one with a stop or dequeue change pending, or one
  // whose translator buffer is being cleared is not rung.
  if (ep->state & (EP_HALTED | EP_STOP_CMD_PENDING | SET_DEQ_PENDING | EP_CLEARING_TT)) return;
  // The low byte is the endpoint index plus 1 and the stream ID sits in the upper half: index 2
  // with stream 3 writes 0x00030003. Each slot has its own 32-bit doorbell, and number 0 is the
  // command ring's.
  xhci_writel(((ep_index + 1) & 0xff) | (stream_id << 16), xhci->dba + 4 * slot_id);
}

// Rings the doorbell of each of an endpoint's rings that has work queued.
void xhci_ring_endpoint_rings(struct xhci_controller *xhci, unsigned int slot_id, unsigned int ep_index) {
  struct xhci_slot_device *vdev = xhci->devs[slot_id];
  if (!vdev) return;
  struct xhci_endpoint *ep = &vdev->endpoints[ep_index];
  if (!(ep->state & EP_HAS_STREAMS)) {
    if (ep->ring && !list_empty(&ep->ring->pending_tds)) xhci_ring_ep_doorbell(xhci, slot_id, ep_index, 0);
    return;
  }
  struct xhci_stream_set *set = ep->stream_set;
  if (!set) return;
  // Stream ID 0 is reserved, so the walk starts at 1; IDs without a ring are skipped.
  for (unsigned int id = 1; id < set->stream_count; id++) {
    struct trb_ring *r = set->rings_by_stream[id];
    if (r && !list_empty(&r->pending_tds)) xhci_ring_ep_doorbell(xhci, slot_id, ep_index, id);
  }
}

void xhci_ring_slot_endpoints(struct xhci_controller *xhci, unsigned int slot_id) {
  if (!xhci->devs[slot_id]) return;
  for (unsigned int i = 0; i < XHCI_ENDPOINTS; i++) xhci_ring_endpoint_rings(xhci, slot_id, i);
}

// Ends all queued commands as aborted without touching the ring. Clearing current_command makes a
// late watchdog run return early instead of using a freed command. The loop ends because
// cmd_finish unlinks what it is given.
void xhci_flush_commands(struct xhci_controller *xhci) {
  xhci->current_command = nullptr;
  while (struct xhci_command *cmd = first_cmd(xhci)) cmd_finish(xhci, cmd, COMP_COMMAND_ABORTED);
}

// The ring stopped: commands the driver gave up on become No-Ops that
// will complete with "Command Ring Stopped"; the ring restarts at `cur`.
void xhci_cmd_ring_resume(struct xhci_controller *xhci, struct xhci_command *cur) {
  struct xhci_command *cmd;
  list_for_each_entry(cmd, &xhci->cmd_list, cmd_list) {
    // The watchdog set this status on the command that timed out; the others keep their TRBs and
    // run normally after the restart.
    if (cmd->status != COMP_COMMAND_ABORTED) continue;
    // Remembered for the No-Op's completion, which passes this code to the waiter in place of
    // success.
    cmd->status = COMP_COMMAND_RING_STOPPED;
    struct xhci_trb *trb = cmd->ring_trb;
    u32 w3 = trb->field[3];
    if (trb_is_link(trb)) {
      trb->field[3] = w3 & ~TRB_CHAIN;
      continue;
    }
    // The parameters are cleared before the word with the type is written, with a barrier between,
    // so the controller cannot see a No-Op with the old command's parameters. The cycle bit is
    // kept, as it tells who owns the TRB.
    trb->field[0] = trb->field[1] = trb->field[2] = 0;
    smp_wmb();
    trb->field[3] = (w3 & TRB_CYCLE) | TRB_TYPE(TRB_CMD_NOOP);
  }
  xhci->cmd_ring_state = CMD_RING_STATE_RUNNING;
  struct trb_ring *ring = xhci->cmd_ring;
  // With nothing left between dequeue and enqueue, or a dying controller, no timer is armed and no
  // doorbell rung; the next submission to an empty list arms the timer itself.
  if (ring->dequeue != ring->enqueue && !(xhci->run_state & XHCI_STATE_DYING)) {
    xhci->current_command = cur;
    cmd_timer_arm(xhci);
    xhci_cmd_doorbell(xhci);
  }
}

// Called with the lock held (flags of the irqsave); releases it while
// waiting for the Command Ring Stopped event.
int xhci_cmd_ring_abort(struct xhci_controller *xhci, unsigned long *flags) {
  struct trb_ring *ring = xhci->cmd_ring;
  // Done before the abort is requested. An earlier stop used complete_all, which would otherwise
  // let the wait below return at once.
  reinit_completion(&xhci->cmd_ring_stop_completion);
  struct trb_segment *seg = ring->dequeue_segment;
  struct xhci_trb *next = ring->dequeue + 1;
  // The register gets the address of the TRB after the current one. If the current one is the last
  // of its segment, or a link follows it, that is the first TRB of the next segment.
  if (trb_last_in_segment(seg, ring->dequeue) || trb_is_link(next)) {
    seg = seg->next;
    next = seg->trbs;
  }
  u64 crcr = trb_bus_address(seg, next) | (1u << 2);
  xhci_write64(crcr, xhci->op_regs + XHCI_OP_CRCR);
  // Waits for the bit that the watchdog found set to go clear. If it stays set the controller is
  // halted and declared dead, and the function returns with the lock still held.
  int ret = xhci_wait_register(xhci->op_regs + XHCI_OP_CRCR, 1u << 3, 0, XHCI_CMD_ABORT_USEC);
  if (ret < 0) {
    dev_err(xhci->dev, "Abort failed to stop command ring: %d\n", ret);
    xhci_controller_halt(xhci);
    xhci_declare_dead(xhci);
    return ret;
  }
  // The stop event is handled under this same lock, so waiting with it held would block the very
  // event awaited. This wait sleeps, so the caller must be in process context, and anything read
  // before it may be stale afterwards.
  spin_unlock_irqrestore(&xhci->lock, *flags);
  unsigned long left = wait_for_completion_timeout(&xhci->cmd_ring_stop_completion, 2 * HZ);
  spin_lock_irqsave(&xhci->lock, *flags);
  if (!left) {
    // trace: "No stop event for abort, ring start fail?"
    xhci_flush_commands(xhci);
  } else {
    // The head is looked up only now, because commands may have completed or been added while the
    // lock was free.
    xhci_cmd_ring_resume(xhci, first_cmd(xhci));
  }
  return 0;
}

void xhci_cmd_watchdog(struct work_item *work) {
  struct xhci_controller *xhci = container_of(to_delayed_work(work), struct xhci_controller, cmd_timer);
  unsigned long flags;
  spin_lock_irqsave(&xhci->lock, flags);
  // The timer may have expired just as a completion was being handled. Then either no command is
  // left, or the timer was armed again for the next one and this expiry says nothing about it.
  if (!xhci->current_command || delayed_work_pending(&xhci->cmd_timer)) {
    spin_unlock_irqrestore(&xhci->lock, flags);
    return;
  }
  // Marked before the ring is touched: the resume uses the mark to pick the TRB to rewrite, and
  // the completion handler uses it to recognise an abort requested by the driver.
  xhci->current_command->status = COMP_COMMAND_ABORTED;
  u64 crcr = xhci_read64(xhci->op_regs + XHCI_OP_CRCR);
  // All ones is what reads return once the device has gone from the bus. During removal that is
  // expected, so the controller is not declared dead again.
  if (crcr == ~0ull) {
    if (!(xhci->run_state & XHCI_STATE_REMOVING)) xhci_declare_dead(xhci);
  } else if ((xhci->cmd_ring_state & CMD_RING_STATE_RUNNING) && (crcr & (1u << 3))) {
    // trace: "Command timeout, USBSTS:..."
    xhci->cmd_ring_state = CMD_RING_STATE_ABORTED;
    // The state set just before keeps new submissions from ringing the doorbell while the abort
    // has the lock released.
    xhci_cmd_ring_abort(xhci, &flags);
  } else if (xhci->run_state & XHCI_STATE_REMOVING) {
    xhci_flush_commands(xhci);
  } else {
    // trace: "Command timeout on stopped ring"
    xhci_cmd_ring_resume(xhci, xhci->current_command);
  }
  spin_unlock_irqrestore(&xhci->lock, flags);
}

namespace {

// Configure Endpoint queued after a Reset Endpoint under quirk bit 1.
void config_ep_after_reset(struct xhci_controller *xhci, struct xhci_command *cmd, u32 slot_id) {
  struct xhci_slot_device *vdev = xhci->devs[slot_id];
  if (!vdev || !vdev->input_ctx) return;
  struct xhci_input_control_ctx *ctrl = ctx_input_control(vdev->input_ctx);
  if (!ctrl) {
    dev_warn(xhci->dev, "Could not get input context, bad type.\n");
    return;
  }
  u32 add = ctrl->add_flags, drop = ctrl->drop_flags;
  // Context flag bits are the endpoint index plus 1, with bit 0 for the slot. An add mask of 0x9
  // has its highest bit at 3, fls gives 4, and the index is 2. A mask with only the slot bit gives
  // -1 and is rejected below.
  int ep_index = add ? (int)fls(add) - 2 : -1;  // highest set bit - 1
  if (!(xhci->quirks & XHCI_RESET_EP_QUIRK) || ep_index < 0 || ep_index >= (int)XHCI_ENDPOINTS) return;
  struct xhci_endpoint *ep = &vdev->endpoints[ep_index];
  // Accepts only a drop and re-add of the same endpoints plus the slot flag, for example drop 0x8
  // and add 0x9, and only while the endpoint is marked halted.
  if (add != drop + 1 || !(ep->state & EP_HALTED)) return;
  (void)cmd;
  // trace: "Completed config ep cmd - last ep index = %d, state = %d"
  ep->state &= ~EP_HALTED;
  // The halted flag has to be cleared first, or the doorbell function would refuse to ring.
  xhci_ring_endpoint_rings(xhci, slot_id, (unsigned int)ep_index);
}

// Without the quirk the endpoint leaves its halted state here. With it, a Configure Endpoint
// follows first and config_ep_after_reset clears the flag once that completes.
void reset_ep_complete(struct xhci_controller *xhci, u32 slot_id, u32 w3) {
  struct xhci_slot_device *vdev = xhci->devs[slot_id];
  if (!vdev) return;
  unsigned int ep_index = TRB_TO_EP_ID(w3) ? TRB_TO_EP_ID(w3) - 1 : 0;
  // trace: "Ignoring reset ep completion code of %u"
  if (xhci->quirks & XHCI_RESET_EP_QUIRK) {
    // Made without a completion: that is how handle_cmd_completion knows to call
    // config_ep_after_reset, and cmd_finish then frees it. The lock is held here, so the
    // allocation must not sleep.
    struct xhci_command *cmd = xhci_cmd_new(xhci, false, GFP_ATOMIC);
    if (!cmd) return;
    // trace: "Queueing configure endpoint command"
    if (xhci_cmd_configure(xhci, cmd, vdev->input_ctx->dma, slot_id, false)) {
      xhci_cmd_delete(xhci, cmd);
      return;
    }
    xhci_cmd_doorbell(xhci);
  } else {
    vdev->endpoints[ep_index].state &= ~EP_HALTED;
  }
  // Under the quirk this rings nothing as long as EP_HALTED is set; the ring then happens after
  // the Configure Endpoint.
  if (w3 & TRB_TSP) xhci_ring_endpoint_rings(xhci, slot_id, ep_index);
}

// Commands complete in ring order, so the event must name the TRB at the dequeue pointer and the
// head of the list must own that TRB. Then the work for its type is done, the timer moves to the
// next command, the waiter is woken and the TRB is consumed.
void handle_cmd_completion(struct xhci_controller *xhci, struct xhci_trb *event) {
  struct trb_ring *ring = xhci->cmd_ring;
  u64 addr = (u64)event->field[0] | (u64)event->field[1] << 32;
  u32 slot_id = TRB_TO_SLOT_ID(event->field[3]);
  u32 code = GET_COMP_CODE(event->field[2]);
  dma_address deq = trb_bus_address(ring->dequeue_segment, ring->dequeue);
  if (!deq || deq != addr) {
    dev_warn(xhci->dev, "ERROR mismatched command completion event\n");
    return;
  }
  // This form does not wait for a running watchdog. Waiting would deadlock, since the watchdog
  // takes the lock held here; it rechecks the state itself instead.
  cancel_delayed_work(&xhci->cmd_timer);
  // This event reports that the ring stopped, not that a command finished, so neither the list nor
  // the dequeue pointer moves. It wakes xhci_cmd_ring_abort.
  if (code == COMP_COMMAND_RING_STOPPED) {
    complete_all(&xhci->cmd_ring_stop_completion);
    return;
  }
  struct xhci_command *cmd = first_cmd(xhci);
  if (!cmd || cmd->ring_trb != ring->dequeue) {
    dev_err(xhci->dev, "Command completion event does not match command\n");
    return;
  }
  bool driver_aborted = false;
  if (code == COMP_COMMAND_ABORTED) {
    xhci->cmd_ring_state = CMD_RING_STATE_STOPPED;
    // An abort the watchdog asked for skips the work by type below, but the command is still
    // finished and its TRB consumed.
    driver_aborted = cmd->status == COMP_COMMAND_ABORTED;
  }
  if (!driver_aborted) {
    // Read from the ring and not from the command's builder, so a command rewritten by
    // xhci_cmd_ring_resume is seen as the No-Op it has become.
    u32 w3 = cmd->ring_trb->field[3];
    u32 type = TRB_FIELD_TO_TYPE(w3);
    u32 cmd_slot = TRB_TO_SLOT_ID(w3);
    switch (type) {
      case TRB_ENABLE_SLOT:
        // Slot 0 tells the waiter that no slot was given.
        cmd->slot_id = code == COMP_SUCCESS ? (int)slot_id : 0;
        break;
      case TRB_DISABLE_SLOT:
        // Quirk bit 5 gives back the slot's endpoint budget with the
        // bandwidth operations.
        break;
      case TRB_ADDR_DEV:
      case TRB_EVAL_CONTEXT:
        break;
      case TRB_RESET_DEV:
        if (!xhci->devs[cmd_slot])
          dev_warn(xhci->dev, "Reset device command completion for disabled slot %u\n", cmd_slot);
        break;
      case TRB_CONFIG_EP:
        // With a waiter, the waiter deals with the result; without one, this may be the command
        // queued by reset_ep_complete.
        if (!cmd->completion) config_ep_after_reset(xhci, cmd, cmd_slot);
        break;
      case TRB_RESET_EP:
        reset_ep_complete(xhci, cmd_slot, w3);
        break;
      case TRB_STOP_RING:
        if (!cmd->completion) {
          if (w3 & TRB_SUSPEND) {
            if (!xhci->devs[cmd_slot])
              dev_warn(xhci->dev, "Stop endpoint command completion for disabled slot %u\n", cmd_slot);
          } else {
            xhci_handle_cancelled_tds(xhci, cmd_slot, TRB_TO_EP_ID(w3) - 1);
          }
        }
        break;
      case TRB_SET_DEQ:
        xhci_handle_set_deq_completion(xhci, cmd_slot, TRB_TO_EP_ID(w3) - 1, code);
        break;
      case TRB_CMD_NOOP:
        // A No-Op standing in for a timed-out command succeeds on the ring, but its waiter must
        // learn that the real command did not run to completion.
        if (cmd->status == COMP_COMMAND_RING_STOPPED) code = COMP_COMMAND_RING_STOPPED;
        break;
      case TRB_NEC_GET_FW:
        if (!(xhci->quirks & XHCI_NEC_HOST)) {
          dev_warn(xhci->dev, "WARN NEC_GET_FW command on non-NEC host\n");
          break;
        }
        // trace: "NEC firmware version %2x.%02x"
        break;
      default:
        dev_info(xhci->dev, "INFO unknown command type %d\n", type);
        break;
    }
  }
  // Read after the switch, because reset_ep_complete may have appended a command, and before
  // cmd_finish, which may free this one. If the link points back to the list head, this was the
  // last command.
  struct list_head *next = cmd->cmd_list.next;
  if (next != &xhci->cmd_list) {
    xhci->current_command = list_entry(next, struct xhci_command, cmd_list);
    cmd_timer_arm(xhci);
  } else if (xhci->current_command == cmd) {
    xhci->current_command = nullptr;
  }
  cmd_finish(xhci, cmd, code);
  trb_ring_pop(xhci, ring);
}

}  // namespace

// The slot of the device on a root-hub port (1-based) of this instance.
int xhci_slot_on_port(struct xhci_controller *xhci, struct usb_hcd *hcd, unsigned int port1) {
  // One port number can exist on both root hubs, so a device matches only if its speed class also
  // fits the instance. Without a match the result is 0, which is not a valid slot.
  bool usb3 = hcd == xhci->usb3_hcd && hcd != xhci->usb2_hcd;
  for (int slot = 1; slot < (int)XHCI_MAX_SLOTS; slot++) {
    struct xhci_slot_device *vdev = xhci->devs[slot];
    if (!vdev || !vdev->udev) continue;
    bool dev_usb3 = vdev->udev->speed >= USB_SPEED_SUPER;
    if (dev_usb3 == usb3 && vdev->fake_port == port1) return slot;
  }
  return 0;
}

namespace {

// The PHY reset of quirk bit 34 after a USB 2 disconnect.
void phy_reset_after_disconnect(struct xhci_controller *xhci) {
  u8 *base = xhci->cap_regs;
  // At most 4 rounds of 210 microseconds, so up to 840 microseconds of busy waiting with the
  // controller lock held. It ends early once bit 0 of the status read is set.
  for (int i = 0; i < 4; i++) {
    xhci_writel(0x6f, base + 0x1048);
    __udelay(10);
    xhci_writel(0x7f, base + 0x1048);
    __udelay(200);
    if (xhci_readl(base + 0x1070) & 1) break;
  }
}

// Returns whether the root hub should be polled.
bool handle_port_status(struct xhci_controller *xhci, struct xhci_trb *event) {
  // A failed code is only logged; the port's state is read from its register below in any case.
  if (GET_COMP_CODE(event->field[2]) != COMP_SUCCESS)
    dev_warn(xhci->dev, "WARN: xHC returned failed port status event\n");
  u32 port_id = (event->field[0] >> 24) & 0xff;
  unsigned int max_ports = HCS_MAX_PORTS(xhci->hcs_params1);
  // Port IDs count from 1. The ID must lie within both the count the controller reports and the
  // size of the port array before it is used as an index. Each exit of this function consumes the
  // event itself, this one included.
  if (port_id == 0 || port_id - 1 >= max_ports || port_id - 1 >= xhci->num_hw_ports) {
    dev_warn(xhci->dev, "Port change event with invalid port ID %d\n", (int)port_id);
    trb_ring_pop(xhci, xhci->event_ring);
    return false;
  }
  struct xhci_root_port *port = &xhci->hw_ports[port_id - 1];
  if (!port->rhub || port->hcd_portnum == DUPLICATE_ENTRY) {
    dev_warn(xhci->dev, "Port change event, no port for port ID %u\n", port_id);
    trb_ring_pop(xhci, xhci->event_ring);
    return false;
  }
  struct xhci_root_hub *rhub = port->rhub;
  struct usb_hcd *hcd = rhub->hcd;
  bool usb3 = rhub == &xhci->usb3_rhub;
  if (usb3 && !xhci->usb3_hcd) {
    trb_ring_pop(xhci, xhci->event_ring);
    return false;
  }
  if (!hcd) {
    trb_ring_pop(xhci, xhci->event_ring);
    return false;
  }
  struct xhci_hub_state *bus_state = &rhub->bus_state;
  unsigned int hcd_portnum = port->hcd_portnum;
  u32 portsc = xhci_readl(port->portsc);
  bool poll = true;
  // trace: "Port change event, %d-%d, id %d, portsc: 0x%x"
  if (usb3 && (portsc & PORT_PLS_MASK) == XDEV_INACTIVE) {
    // The lookup takes a port number counting from 1, while hcd_portnum counts from 0.
    int slot = xhci_slot_on_port(xhci, hcd, hcd_portnum + 1);
    if (slot && xhci->devs[slot]) xhci->devs[slot]->flags |= VDEV_PORT_ERROR;
  }
  bool superspeed = DEV_PORT_SPEED(portsc) >= XDEV_SS_SPEED;
  if ((portsc & PORT_PLC) && (portsc & PORT_PLS_MASK) == XDEV_RESUME) {
    // trace: "port resume event for port %d"
    if (!(xhci_readl(xhci->op_regs + XHCI_OP_USBCMD) & CMD_RUN)) {
      dev_warn(xhci->dev, "xHC is not running.\n");
      goto cleanup;
    }
    if (superspeed) {
      // trace: "remote wake SS port %d"
      bus_state->port_remote_wakeup |= 1u << hcd_portnum;
      // The change is acknowledged before the link is sent to U0, so that reaching U0 shows up as
      // a new change. That later event finishes the resume in the branch for U0, U1 and U2.
      xhci_port_clear_change(port, PORT_PLC);
      usb_hcd_start_port_resume(&hcd->self, (int)hcd_portnum);
      xhci_port_set_link_state(port, XDEV_U0);
      // The next change reports U0.
      poll = false;
      goto cleanup;
    }
    // Only the first resume event of a port sets the deadline; repeats must not push it back. The
    // root hub timer polls at that deadline, so the poll flag is set here and no immediate poll is
    // asked for.
    if (!(bus_state->resuming_ports & (1u << hcd_portnum))) {
      // trace: "resume HS port %d"
      bus_state->resume_done[hcd_portnum] = jiffies + 4;  // 40 ms
      bus_state->resuming_ports |= 1u << hcd_portnum;
      set_bit(HCD_FLAG_POLL_RH, &hcd->flags);
      mod_timer(&hcd->rh_timer, bus_state->resume_done[hcd_portnum]);
      usb_hcd_start_port_resume(&hcd->self, (int)hcd_portnum);
      poll = false;
    }
  }
  if ((portsc & PORT_PLC) && superspeed) {
    u32 link = portsc & PORT_PLS_MASK;
    if (link == XDEV_U0 || link == XDEV_U1 || link == XDEV_U2) {
      // trace: "resume SS port %d finished"
      complete(&port->u3_exit_done);
      int slot = xhci_slot_on_port(xhci, hcd, hcd_portnum + 1);
      // Transfers queued while the link was suspended have had no effective doorbell, so the rings
      // with pending work are rung now.
      if (slot) xhci_ring_slot_endpoints(xhci, (unsigned int)slot);
      // A wake started by the device is reported to the hub driver directly instead of through a
      // poll. Other resumes keep poll set.
      if (bus_state->port_remote_wakeup & (1u << hcd_portnum)) {
        xhci_port_clear_change(port, PORT_PLC);
        if (hcd->self.root_hub) usb_wakeup_notification(hcd->self.root_hub, hcd_portnum + 1);
        poll = false;
        goto cleanup;
      }
    }
  }
  if (!superspeed && (bus_state->rexit_ports & (1u << hcd_portnum))) {
    // trace: "resume exit for port %d"
    bus_state->rexit_ports &= ~(1u << hcd_portnum);
    // Somebody is waiting for this port to leave resume; waking that waiter replaces the poll.
    complete(&port->rexit_done);
    poll = false;
    goto cleanup;
  }
  if (!usb3) {
    xhci_port_clear_change(port, PORT_PLC);
    // Only a connect change that leaves nothing connected counts as a disconnect here.
    if ((xhci->quirks & XHCI_PHY_RESET_QUIRK) && (portsc & PORT_CSC) && !(portsc & PORT_CONNECT))
      phy_reset_after_disconnect(xhci);
  }
cleanup:
  trb_ring_pop(xhci, xhci->event_ring);
  if (poll) set_bit(HCD_FLAG_POLL_RH, &hcd->flags);
  return poll;
}

// Writes the event ring dequeue pointer back with the busy bit (write 1
// to clear) set.
void update_erst_dequeue(struct xhci_controller *xhci, struct xhci_trb *saved) {
  u8 *erdp_reg = xhci->ir_set + XHCI_IR_ERDP;
  u64 reg = xhci_read64(erdp_reg);
  u64 val = reg;
  struct trb_ring *ring = xhci->event_ring;
  // If no event was consumed, the old pointer is written back and just the busy bit is cleared.
  if (ring->dequeue != saved) {
    dma_address deq = trb_bus_address(ring->dequeue_segment, ring->dequeue);
    if (!deq) dev_warn(xhci->dev, "WARN something wrong with SW event ring dequeue ptr\n");
    if ((reg >> 32) == 0 && (reg & ~ERST_PTR_MASK & 0xffffffffull) == ((u64)deq & ~ERST_PTR_MASK)) return;
    val = ((u64)deq & ~ERST_PTR_MASK & 0xffffffffull) | (reg & ERST_PTR_MASK);
  }
  xhci_write64(val | ERST_EHB, erdp_reg);
}

}  // namespace

// Runs with the lock held; a port status change polls the root hub with
// the lock released.
void xhci_event_loop(struct xhci_controller *xhci) {
  struct trb_ring *ring = xhci->event_ring;
  if (!ring || !ring->dequeue) {
    dev_err(xhci->dev, "ERROR event ring not ready\n");
    return;
  }
  struct xhci_trb *saved = ring->dequeue;
  unsigned int budget = EVENTS_PER_ERDP_UPDATE;
  for (;;) {
    if (!ring->dequeue) {
      dev_err(xhci->dev, "ERROR event ring not ready\n");
      break;
    }
    struct xhci_trb *event = ring->dequeue;
    // The controller owns a TRB until its cycle bit matches the ring's, so a mismatch means there
    // are no more events.
    if ((event->field[3] & TRB_CYCLE) != ring->cycle) break;
    // Keeps the reads of the other event fields from moving ahead of the cycle check, which could
    // yield stale contents.
    smp_rmb();
    u32 type = TRB_FIELD_TO_TYPE(event->field[3]);
    bool advance = true;
    switch (type) {
      case TRB_PORT_STATUS: {
        struct xhci_root_port *port = nullptr;
        u32 id = (event->field[0] >> 24) & 0xff;
        // The port is looked up before the handler runs, because the handler consumes the event.
        if (id && id <= xhci->num_hw_ports) port = &xhci->hw_ports[id - 1];
        bool poll = handle_port_status(xhci, event);
        // The event is already consumed at this point. It has to be, since the lock is dropped
        // below and the same event must not be found again at the dequeue pointer.
        advance = false;
        if (poll && port && port->rhub && port->rhub->hcd) {
          spin_unlock(&xhci->lock);
          usb_hcd_poll_rh_status(port->rhub->hcd);
          spin_lock(&xhci->lock);
        }
        break;
      }
      case TRB_TRANSFER:
        xhci_handle_transfer_event(xhci, event);
        break;
      case TRB_COMPLETION:
        handle_cmd_completion(xhci, event);
        break;
      case TRB_DEV_NOTE: {
        u32 slot = TRB_TO_SLOT_ID(event->field[3]);
        struct usb_device *udev = xhci->devs[slot] ? xhci->devs[slot]->udev : nullptr;
        if (!udev)
          dev_warn(xhci->dev, "Device Notification event for unused slot %u\n", slot);
        else if (udev->parent)
          usb_wakeup_notification(udev->parent, udev->portnum);
        break;
      }
      default:
        // The vendor completion is decoded like an ordinary one, but only with the quirk set.
        // Types from this value upwards that are not handled are dropped without a message.
        if (type == TRB_NEC_CMD_COMP && (xhci->quirks & XHCI_NEC_HOST))
          handle_cmd_completion(xhci, event);
        else if (type < TRB_NEC_CMD_COMP)
          dev_warn(xhci->dev, "ERROR unknown event type %d\n", (int)type);
        break;
    }
    if (advance) trb_ring_pop(xhci, ring);
    if (xhci->run_state & XHCI_STATE_DYING) break;
    // Returning the pointer during a long burst gives the controller free TRBs again before the
    // loop has ended.
    if (--budget == 0) {
      update_erst_dequeue(xhci, saved);
      saved = ring->dequeue;
      budget = EVENTS_PER_ERDP_UPDATE;
    }
  }
  update_erst_dequeue(xhci, saved);
}

// Queues a stop for each running endpoint from the highest down to index 1, then one for endpoint
// 0, and waits for that last one alone. As commands complete in order, the earlier ones are done
// by then. It sleeps, so it must be called without the lock.
int xhci_slot_stop_all(struct xhci_controller *xhci, int slot_id, bool suspend) {
  struct xhci_slot_device *vdev = xhci->devs[slot_id];
  if (!vdev) return -EINVAL;
  struct xhci_command *cmd = xhci_cmd_new(xhci, true, GFP_NOIO);
  if (!cmd) return -ENOMEM;
  unsigned long flags;
  spin_lock_irqsave(&xhci->lock, flags);
  for (int i = (int)XHCI_ENDPOINTS - 1; i > 0; i--) {
    if (!vdev->endpoints[i].ring || !vdev->endpoints[i].ring->dequeue) continue;
    struct xhci_ep_ctx *ctx = ctx_endpoint(xhci, vdev->device_ctx, (unsigned int)i);
    // Stopping an endpoint that is not running would only earn a context state error.
    if ((ctx->ep_info & EP_STATE_MASK) != EP_STATE_RUNNING) continue;
    // The spinlock is held, so this allocation must not sleep, unlike the one above. Once queued,
    // the command belongs to the list and is freed by cmd_finish, as it has no waiter.
    struct xhci_command *one = xhci_cmd_new(xhci, false, GFP_NOWAIT);
    if (!one) {
      spin_unlock_irqrestore(&xhci->lock, flags);
      xhci_cmd_delete(xhci, cmd);
      return -ENOMEM;
    }
    int ret = xhci_cmd_stop_endpoint(xhci, one, (u32)slot_id, (unsigned int)i, suspend);
    if (ret) {
      spin_unlock_irqrestore(&xhci->lock, flags);
      xhci_cmd_delete(xhci, one);
      xhci_cmd_delete(xhci, cmd);
      return ret;
    }
  }
  int ret = xhci_cmd_stop_endpoint(xhci, cmd, (u32)slot_id, 0, suspend);
  if (ret) {
    spin_unlock_irqrestore(&xhci->lock, flags);
    xhci_cmd_delete(xhci, cmd);
    return ret;
  }
  xhci_cmd_doorbell(xhci);
  spin_unlock_irqrestore(&xhci->lock, flags);
  // The completion comes from the event loop, which needs the lock, so the lock is released before
  // waiting.
  wait_for_completion(cmd->completion);
  // A time-out is only logged: ret is still 0 from the submission, so the caller sees success.
  if (cmd->status == COMP_COMMAND_ABORTED || cmd->status == COMP_COMMAND_RING_STOPPED) {
    dev_warn(xhci->dev, "Timeout while waiting for stop endpoint command\n");
  }
  xhci_cmd_delete(xhci, cmd);
  return ret;
}
