// xHCI devices and endpoints: enabling, addressing and disabling slots,
// endpoint contexts from descriptors, the add/drop/check/reset sequence
// committed with one Configure Endpoint command, device reset, hub
// information, the active endpoint-context budget of quirk bit 5 and the
// software bandwidth check of quirk bit 8 (xhci-bw.cpp).
#include "xhci.h"

#include "nolvo/bitops.h"
#include "nolvo/errno.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/usb.h"
#include "nolvo/usb_ch9.h"
#include "nolvo/usb_hcd.h"
#include "nolvo/usb_hub.h"

namespace {

// Each context has one bit in the add and drop flags: bit 0 for the slot, bit 1 for endpoint 0,
// and bit index + 1 for any other endpoint. Address 0x81 has index 2, so its flag is bit 3, or
// 0x8.
constexpr u32 SLOT_FLAG = 1u << 0, EP0_FLAG = 1u << 1;
constexpr u32 DEV_MTT = 1u << 25, DEV_HUB = 1u << 26;
// The speed code starts at bit 20 of the slot context's dev_info, directly above the 20-bit route
// string. This is why the route is masked with 0xfffff before the two are combined.
constexpr u32 SLOT_SPEED_FS = 1u << 20, SLOT_SPEED_LS = 2u << 20, SLOT_SPEED_HS = 3u << 20,
              SLOT_SPEED_SS = 4u << 20, SLOT_SPEED_SSP = 5u << 20;
// Endpoint types as they go into ep_info2 from bit 3 up. The OUT values equal the USB transfer
// type and the IN values are 4 higher, so bulk IN is 6; control is 4 for both directions.
constexpr u32 CTRL_EP = 4, ISOC_OUT_EP = 1, BULK_OUT_EP = 2, INT_OUT_EP = 3;
// The state is the top five bits of dev_state and the device address the low eight. A dev_state of
// 0x08000005 means state 1 (default) and address 5.
constexpr u32 SLOT_STATE(u32 dev_state) { return dev_state >> 27; }
constexpr u32 SLOT_STATE_DEFAULT = 1;

// Waits for a queued command with the lock released; the command ring
// doorbell is rung first.
int queue_and_wait(struct xhci_controller *xhci, struct xhci_command *cmd, int (*queue)(struct xhci_controller *,
                                                                                        struct xhci_command *, void *),
                   void *arg) {
  unsigned long flags;
  spin_lock_irqsave(&xhci->lock, flags);
  int ret = queue(xhci, cmd, arg);
  if (!ret) xhci_cmd_doorbell(xhci);
  spin_unlock_irqrestore(&xhci->lock, flags);
  // A command that was not queued never completes, so waiting for it would block for good.
  if (ret) return ret;
  wait_for_completion(cmd->completion);
  // Zero means that the command has finished, not that it succeeded. Callers must still look at
  // cmd->status, and must not hold xhci->lock, which is taken here, or be in a context that cannot
  // sleep.
  return 0;
}

// The argument is an array of two words, the TRB type and the slot number. It is read before
// queue_and_wait starts to wait, so it can live on the caller's stack.
int queue_slot_cmd(struct xhci_controller *xhci, struct xhci_command *cmd, void *arg) {
  u32 *a = (u32 *)arg;
  return xhci_cmd_slot(xhci, cmd, a[0], a[1]);
}

// Endpoints new to the controller: added and not also dropped, past ep 0.
unsigned int new_ep_count(const struct xhci_input_control_ctx *ctrl) {
  // The mask ~3 removes the slot and endpoint 0 bits. With add flags 0xd and drop flags 0x8, bits
  // 2 and 3 are added but bit 3 is also dropped, so one endpoint is new. An endpoint that is
  // dropped and added again keeps the context it already has in the budget.
  return (unsigned int)hweight32(ctrl->add_flags & ~3u & ~ctrl->drop_flags);
}
// The mirror of new_ep_count: endpoints that go away and do not come back. xhci_configure_endpoint
// takes this number off the budget only after the controller has accepted the change.
unsigned int dropped_ep_count(const struct xhci_input_control_ctx *ctrl) {
  return (unsigned int)hweight32(ctrl->drop_flags & ~3u & ~ctrl->add_flags);
}

// The endpoint address of an endpoint index, as messages show it: number
// (index + 1) / 2, IN when the index is even.
unsigned int endpoint_address(unsigned int ep_index) {
  // Index 1 gives number 1 and OUT, so 0x01; index 2 gives number 1 and IN, so 0x81. This reverses
  // xhci_get_endpoint_index for endpoints other than control ones.
  return ((ep_index + 1) / 2) | (ep_index % 2 ? 0u : 0x80u);
}

// A command borrowing the slot's input context gives it back before it
// is freed.
struct xhci_command *cmd_without_ctx(struct xhci_command *cmd) {
  // The input context belongs to the slot record and is used again by later commands. Deleting a
  // command that still pointed at it would leave the ownership of that context unclear, so the
  // pointer is cleared first.
  cmd->in_ctx = nullptr;
  return cmd;
}

}  // namespace

// The endpoint index of a descriptor: 2 x number for control, else
// 2 x number + (IN ? 1 : 0) - 1.
unsigned int xhci_get_endpoint_index(const struct usb_endpoint_descriptor *desc) {
  // Bulk OUT 1 gives 2 - 1 = 1, bulk IN 1 gives 2 + 1 - 1 = 2, and control endpoint 0 gives 0. The
  // result indexes both the endpoints array and the contexts, and index + 1 is the bit in the add
  // and drop flags.
  unsigned int num = (unsigned int)usb_endpoint_num(desc);
  if (usb_endpoint_xfer_control(desc)) return num * 2;
  return num * 2 + (usb_endpoint_dir_in(desc) ? 1 : 0) - 1;
}

// Shared argument checks of the device slots: 1 for the root hub (nothing
// to do), 0 to go on, or a negative error.
int xhci_check_args(struct usb_hcd *hcd, struct usb_device *udev, struct usb_endpoint_entry *ep, bool check_ep,
                    bool check_slot, const char *func) {
  if (!hcd || (check_ep && !ep) || !udev) return -EINVAL;
  // The root hub is the device without a parent. It has no slot of its own, so callers must treat
  // 1 as a separate result and not go on to use slot_id.
  if (!udev->parent) return 1;
  struct xhci_controller *xhci = hcd_to_xhci(hcd);
  if (check_slot) {
    // Slot 0 stands for no slot assigned. The upper bound keeps the index inside devs before the
    // record is looked up.
    if (!udev->slot_id || udev->slot_id >= (int)XHCI_MAX_SLOTS) return -EINVAL;
    struct xhci_slot_device *vdev = xhci->devs[udev->slot_id];
    // A record may exist for the slot number and still belong to another usb_device, so the back
    // pointer has to match too.
    if (!vdev || vdev->udev != udev) {
      // trace: "%s called with udev %p not matching the slot"
      (void)func;
      return -EINVAL;
    }
  }
  // This test comes last on purpose: with check_slot set, -ENODEV tells the caller that the slot
  // record was found and matches. xhci_free_dev relies on this to release the record of a halted
  // controller.
  if (xhci->run_state & XHCI_STATE_HALTED) return -ENODEV;
  return 0;
}

// Disables a slot and settles the endpoint-context budget, but leaves the slot record alone. Call
// it before xhci_slot_device_free, since the budget is counted from the record's rings. It waits
// for the command, so no spinlock may be held. A result of 0 means the command was answered or
// given up, whatever its completion code.
int xhci_slot_disable(struct xhci_controller *xhci, int slot_id) {
  struct xhci_command *cmd = xhci_cmd_new(xhci, true, GFP_KERNEL);
  if (!cmd) return -ENOMEM;
  xhci_debugfs_slot_remove(xhci, slot_id);
  // A status register that reads as all ones is what a controller gone from the bus returns. No
  // command would be answered then, so the function leaves before queueing one.
  u32 state = xhci_readl(xhci->op_regs + XHCI_OP_USBSTS);
  if (state == 0xffffffffu || (xhci->run_state & (XHCI_STATE_DYING | XHCI_STATE_HALTED))) {
    xhci_cmd_delete(xhci, cmd);
    return -ENODEV;
  }
  // The slot's endpoint-context budget: its endpoint 0 and every endpoint
  // with a ring. A slot without a record has counted nothing.
  unsigned int budget = 0;
  if (struct xhci_slot_device *vdev = xhci->devs[slot_id]) {
    // Endpoint 0 counts as one, matching the context that xhci_alloc_dev adds to the budget. A
    // slot with rings at indexes 1 and 2 gives 1 + 2 = 3.
    budget = 1;
    for (unsigned int i = 1; i < XHCI_ENDPOINTS; i++) budget += vdev->endpoints[i].ring != nullptr;
  }
  u32 args[2] = {TRB_DISABLE_SLOT, (u32)slot_id};
  int ret = queue_and_wait(xhci, cmd, queue_slot_cmd, args);
  if (!ret && cmd->status != COMP_SUCCESS)
    dev_warn(xhci->dev, "Unsuccessful disable slot %u command, status %d\n", (u32)slot_id, (int)cmd->status);
  // The budget comes back only when the controller answered the command:
  // one aborted by the time-out (25) or flushed as a No-Op (24) may still
  // leave the slot enabled.
  bool answered = cmd->status != COMP_COMMAND_ABORTED && cmd->status != COMP_COMMAND_RING_STOPPED;
  if (!ret && answered && (xhci->quirks & XHCI_EP_LIMIT_QUIRK)) {
    unsigned long flags;
    spin_lock_irqsave(&xhci->lock, flags);
    // The subtraction is limited to the current count because num_active_eps is compared as an
    // unsigned number. Wrapping below zero would make it huge and refuse every later endpoint.
    xhci->num_active_eps -= budget < xhci->num_active_eps ? budget : xhci->num_active_eps;
    spin_unlock_irqrestore(&xhci->lock, flags);
  }
  xhci_cmd_delete(xhci, cmd);
  return ret;
}

// Returns 1 on success and 0 on failure, not an error code; xhci_reset_device converts this. On
// success udev->slot_id is set, the slot record exists and, with the limit quirk, endpoint 0 is in
// the budget.
int xhci_alloc_dev(struct usb_hcd *hcd, struct usb_device *udev) {
  struct xhci_controller *xhci = hcd_to_xhci(hcd);
  struct xhci_command *cmd = xhci_cmd_new(xhci, true, GFP_KERNEL);
  if (!cmd) return 0;
  // The slot number is 0 here because the controller chooses it and reports it with the
  // completion.
  u32 args[2] = {TRB_ENABLE_SLOT, 0};
  int ret = queue_and_wait(xhci, cmd, queue_slot_cmd, args);
  // Slot number and status are copied out because the command is deleted before they are examined.
  int slot_id = cmd->slot_id;
  u32 status = cmd->status;
  xhci_cmd_delete(xhci, cmd);
  if (ret) return 0;
  if (!slot_id || status != COMP_SUCCESS) {
    dev_err(xhci->dev, "Error while assigning device slot ID\n");
    dev_err(xhci->dev, "Max number of devices this xHCI host supports is %u.\n",
            HCS_MAX_SLOTS(xhci->hcs_params1));
    return 0;
  }
  if (xhci->quirks & XHCI_EP_LIMIT_QUIRK) {
    // The slot needs one context for endpoint 0. With a limit of 64 and 64 active, 65 exceeds it
    // and the slot is given back; with 63 active it still fits.
    if (xhci->num_active_eps + 1 > xhci->limit_active_eps) {
      // trace: "Not enough ep ctxs: %u active, need to add 1, limit is %u."
      dev_warn(xhci->dev, "Not enough host resources, active endpoint contexts = %u\n", xhci->num_active_eps);
      xhci_slot_disable(xhci, slot_id);
      return 0;
    }
    xhci->num_active_eps++;
  }
  if (!xhci_slot_device_alloc(xhci, slot_id, udev, GFP_NOIO)) {
    dev_warn(xhci->dev, "Could not allocate xHCI USB device data structures\n");
    // Without a record the Disable Slot gives nothing back: the context
    // counted above goes here.
    if ((xhci->quirks & XHCI_EP_LIMIT_QUIRK) && xhci->num_active_eps) xhci->num_active_eps--;
    xhci_slot_disable(xhci, slot_id);
    return 0;
  }
  udev->slot_id = slot_id;
  xhci_debugfs_slot_add(xhci, slot_id);
  return 1;
}

// Takes the slot from the device and releases its record. The order matters: the stop timers are
// cancelled and the record detached from the device, then the slot is disabled while its rings can
// still be counted, and only then is the record freed.
void xhci_free_dev(struct usb_hcd *hcd, struct usb_device *udev) {
  struct xhci_controller *xhci = hcd_to_xhci(hcd);
  int ret = xhci_check_args(hcd, udev, nullptr, false, true, "xhci_free_dev");
  // A halted controller is no reason to stop: xhci_check_args gives -ENODEV only after it has
  // matched the slot record, so the memory can still be released. Other errors mean there is no
  // record to work on.
  if (ret < 0 && ret != -ENODEV) return;
  if (ret > 0) return;
  struct xhci_slot_device *vdev = xhci->devs[udev->slot_id];
  for (unsigned int i = 0; i < XHCI_ENDPOINTS; i++) {
    vdev->endpoints[i].state &= ~EP_STOP_CMD_PENDING;
    del_timer(&vdev->endpoints[i].stop_cmd_timer);
  }
  vdev->udev = nullptr;
  // The result is not looked at, because the record has to be freed even if the controller no
  // longer accepts commands.
  xhci_slot_disable(xhci, udev->slot_id);
  xhci_slot_device_free(xhci, udev->slot_id);
  udev->slot_id = 0;
}

namespace {

// The two words are the slot number and the setup kind. The input context is taken from the
// command, so cmd->in_ctx must be set before this is queued.
int queue_address(struct xhci_controller *xhci, struct xhci_command *cmd, void *arg) {
  u32 *a = (u32 *)arg;
  return xhci_cmd_address(xhci, cmd, cmd->in_ctx->dma, a[0], (enum xhci_setup_dev)a[1]);
}

// The root-hub port (1-based, of the instance's numbering) the device
// hangs below.
int root_port_of(struct usb_device *udev) {
  // Climbs until the parent is the root hub, the one device without a parent. For a device plugged
  // into an outer hub this gives the root port of the outermost hub, not the port on the nearest
  // hub.
  struct usb_device *top = udev;
  while (top->parent && top->parent->parent) top = top->parent;
  return top->portnum;
}

// Fills the slot and endpoint 0 contexts for the first address command of a slot. It writes a
// non-zero dev_info, which xhci_setup_device later reads as a sign that this step is done. Fails
// with -EINVAL on an unknown speed or a root port outside the hub's range.
int prepare_first_address(struct xhci_controller *xhci, struct usb_hcd *hcd, struct xhci_slot_device *vdev,
                          struct usb_device *udev) {
  struct xhci_slot_ctx *slot = ctx_slot(xhci, vdev->input_ctx);
  struct xhci_ep_ctx *ep0 = ctx_endpoint(xhci, vdev->input_ctx, 0);
  u32 speed, maxp;
  // The packet size is a starting value for endpoint 0, chosen from the speed alone because the
  // device descriptor is not consulted here.
  switch (udev->speed) {
    case USB_SPEED_LOW: speed = SLOT_SPEED_LS; maxp = 8; break;
    case USB_SPEED_FULL: speed = SLOT_SPEED_FS; maxp = 64; break;
    case USB_SPEED_HIGH: speed = SLOT_SPEED_HS; maxp = 64; break;
    case USB_SPEED_SUPER: speed = SLOT_SPEED_SS; maxp = 512; break;
    case USB_SPEED_SUPER_PLUS: speed = SLOT_SPEED_SSP; maxp = 512; break;
    default: return -EINVAL;
  }
  // LAST_CTX(1) says that endpoint 0 is the last valid context. xhci_check_bandwidth raises the
  // number when further endpoints are added.
  slot->dev_info = LAST_CTX(1) | (udev->route & 0xfffff) | speed;
  // The root port in the numbering of the instance of the device's speed
  // class, as find_raw_port_number gives it (1 + hardware index).
  int port1 = root_port_of(udev);
  struct xhci_root_hub *rhub = udev->speed >= USB_SPEED_SUPER ? &xhci->usb3_rhub : &xhci->usb2_rhub;
  // Ports count from 1 while the ports array counts from 0, so both ends are checked before port1
  // - 1 is used as an index.
  if (port1 <= 0 || (unsigned int)port1 > rhub->num_ports) return -EINVAL;
  int raw = (int)rhub->ports[port1 - 1]->hw_index + 1;
  (void)hcd;
  // The raw port goes into bits 16 to 23. A hardware index of 4 gives raw port 5 and dev_info2
  // 0x50000.
  slot->dev_info2 = ((u32)raw & 0xff) << 16;
  vdev->fake_port = (u8)port1;
  vdev->real_port = (u8)raw;
  xhci_bw_bind_device(xhci, vdev, udev);
  // The translator is recorded only when its hub has a parent. A translator in the root hub has no
  // hub slot to refer to.
  if (udev->tt && udev->tt->hub && udev->tt->hub->parent) {
    // The hub's slot is in the low byte and its port in the next one: port 2 of the hub in slot 3
    // gives 0x203.
    slot->tt_info = ((u32)udev->ttport << 8) | (u32)udev->tt->hub->slot_id;
    if (udev->tt->multi) slot->dev_info |= DEV_MTT;
  }
  // Type 4 from bit 3, an error count of 3 from bit 1 and the packet size from bit 16. A high
  // speed device with 64 bytes gets 0x400026.
  ep0->ep_info2 = (CTRL_EP << 3) | (3u << 1) | (maxp << 16);
  // The ring address has its low bits free, so bit 0 carries the cycle state with which the
  // controller starts reading.
  ep0->deq = vdev->endpoints[0].ring->first_segment->dma | vdev->endpoints[0].ring->cycle;
  return 0;
}

// Serves both xhci_enable_device, which sets up the context only, and xhci_address_device, which
// also assigns the address. The mutex is held over the whole command, so two devices cannot be in
// this step at once. The command borrows the slot's input context, and each way out that has a
// command hands it back before deleting it.
int xhci_setup_device(struct usb_hcd *hcd, struct usb_device *udev, enum xhci_setup_dev setup) {
  struct xhci_controller *xhci = hcd_to_xhci(hcd);
  const char *act = setup == SETUP_CONTEXT_ONLY ? "context" : "address";
  mutex_lock(&xhci->mutex);
  int ret = 0;
  struct xhci_slot_device *vdev;
  struct xhci_command *cmd = nullptr;
  struct xhci_input_control_ctx *ctrl;
  struct xhci_slot_ctx *slot;
  // Any run_state bit stops the setup, not just the dying or halted one.
  if (xhci->run_state) {
    ret = -ESHUTDOWN;
    goto out;
  }
  if (!udev->slot_id) {
    // trace: "Bad Slot ID %d"
    ret = -EINVAL;
    goto out;
  }
  vdev = xhci->devs[udev->slot_id];
  if (!vdev) {
    dev_warn(xhci->dev, "Virt dev invalid for slot_id 0x%x!\n", (u32)udev->slot_id);
    ret = -EINVAL;
    goto out;
  }
  // A slot already in the default state has had its context set up, so a second request for that
  // returns 0 without a command.
  if (setup == SETUP_CONTEXT_ONLY && SLOT_STATE(ctx_slot(xhci, vdev->device_ctx)->dev_state) == SLOT_STATE_DEFAULT)
    goto out;
  cmd = xhci_cmd_new(xhci, true, GFP_KERNEL);
  if (!cmd) {
    ret = -ENOMEM;
    goto out;
  }
  cmd->in_ctx = vdev->input_ctx;
  ctrl = ctx_input_control(vdev->input_ctx);
  if (!ctrl) {
    dev_warn(xhci->dev, "%s: Could not get input context, bad type.\n", "xhci_setup_device");
    ret = -EINVAL;
    goto out;
  }
  slot = ctx_slot(xhci, vdev->input_ctx);
  // A zero dev_info marks an input slot context that has not been filled yet. Otherwise the
  // contexts are kept and just the dequeue pointer of endpoint 0 is renewed, since its ring may
  // have moved on. It is set to the enqueue position, so transfers already handled are not run
  // again.
  if (!slot->dev_info) {
    ret = prepare_first_address(xhci, hcd, vdev, udev);
    if (ret) goto out;
  } else {
    struct trb_ring *ring = vdev->endpoints[0].ring;
    ctx_endpoint(xhci, vdev->input_ctx, 0)->deq =
        trb_bus_address(ring->enqueue_segment, ring->enqueue) | ring->cycle;
  }
  ctrl->add_flags = SLOT_FLAG | EP0_FLAG;
  ctrl->drop_flags = 0;
  {
    u32 args[2] = {(u32)udev->slot_id, (u32)setup};
    ret = queue_and_wait(xhci, cmd, queue_address, args);
    if (ret) {
      // trace: "FIXME: allocate a command ring segment"
      goto out;
    }
  }
  switch (cmd->status) {
    case COMP_SUCCESS:
      // trace: "Successful setup %s command"
      ctrl->add_flags = 0;
      ctrl->drop_flags = 0;
      // The controller picks the address itself and writes it to the low byte of the output slot
      // context, so it is read back from there.
      udev->devnum = (int)(ctx_slot(xhci, vdev->device_ctx)->dev_state & 0xff);
      break;
    case COMP_COMMAND_RING_STOPPED:
    case COMP_COMMAND_ABORTED:
      dev_warn(xhci->dev, "Timeout while waiting for setup device command\n");
      ret = -ETIME;
      break;
    case 22:
      dev_warn(xhci->dev, "ERROR: Incompatible device for setup %s command\n", act);
      ret = -ENODEV;
      break;
    case 11:
    case 19:
      dev_err(xhci->dev, "Setup ERROR: setup %s command for slot %d.\n", act, udev->slot_id);
      ret = -EINVAL;
      break;
    // The device did not answer, so its slot is given up and a fresh one requested. The error is
    // still returned: the caller has to begin again, now with the new slot_id. If the disable
    // failed, no new slot is requested and slot_id stays 0.
    case 4: {
      dev_warn(xhci->dev, "Device not responding to setup %s.\n", act);
      int slot_id = udev->slot_id;
      // The mutex is released before the slot is disabled and requested anew. This branch
      // therefore returns directly, as the shared exit would unlock it a second time.
      mutex_unlock(&xhci->mutex);
      int d = xhci_slot_disable(xhci, slot_id);
      xhci_slot_device_free(xhci, slot_id);
      udev->slot_id = 0;
      if (!d) xhci_alloc_dev(hcd, udev);
      xhci_cmd_delete(xhci, cmd_without_ctx(cmd));
      return -EPROTO;
    }
    default:
      dev_err(xhci->dev, "ERROR: unexpected setup %s command completion code 0x%x.\n", act, cmd->status);
      ret = -EINVAL;
      break;
  }
out:
  mutex_unlock(&xhci->mutex);
  if (cmd) xhci_cmd_delete(xhci, cmd_without_ctx(cmd));
  return ret;
}

}  // namespace

int xhci_address_device(struct usb_hcd *hcd, struct usb_device *udev) {
  return xhci_setup_device(hcd, udev, SETUP_CONTEXT_ADDRESS);
}

int xhci_enable_device(struct usb_hcd *hcd, struct usb_device *udev) {
  return xhci_setup_device(hcd, udev, SETUP_CONTEXT_ONLY);
}

namespace {

// Rounds down to a power of two: 80 gives 6, since 2^6 = 64 is the largest that fits. Zero gives 0
// because it has no logarithm.
unsigned int ilog2_u(unsigned int v) { return v ? (unsigned int)fls(v) - 1 : 0; }

unsigned int clamp_u(unsigned int v, unsigned int lo, unsigned int hi) { return v < lo ? lo : v > hi ? hi : v; }

// An interval given in 2^(bInterval-1) units, clamped to 1..16.
unsigned int exponent_interval(struct xhci_controller *xhci, struct usb_device *udev,
                               const struct usb_endpoint_descriptor *d) {
  // A bInterval of 4 gives exponent 3. For full speed 3 more is added, because the controller
  // counts in microframes of 125 us and a frame holds eight: 2^6 = 64 microframes are the 8 frames
  // asked for. A bInterval of 0 is raised to 1 and one of 20 lowered to 16, both with a warning.
  unsigned int b = d->bInterval;
  unsigned int interval = clamp_u(b, 1, 16) - 1;
  if (interval != b - 1)
    dev_warn(&udev->dev, "ep %#x - rounding interval to %d %sframes\n", d->bEndpointAddress, 1 << interval,
             udev->speed == USB_SPEED_FULL ? "" : "micro");
  if (udev->speed == USB_SPEED_FULL) interval += 3;
  (void)xhci;
  return interval;
}

}  // namespace

// Returns the service interval as an exponent of two in microframes. Which rule applies depends on
// speed and transfer type; endpoints without a polling interval get 0.
unsigned int xhci_endpoint_interval(struct xhci_controller *xhci, struct usb_device *udev,
                                    const struct usb_endpoint_descriptor *d) {
  unsigned int interval = 0;
  bool periodic = usb_endpoint_xfer_int(d) || usb_endpoint_xfer_isoc(d);
  switch (udev->speed) {
    case USB_SPEED_HIGH:
      if (usb_endpoint_xfer_control(d) || usb_endpoint_xfer_bulk(d)) {
        // For high speed control and bulk endpoints bInterval is a plain count of microframes, not
        // an exponent, hence the logarithm in place of exponent_interval.
        interval = d->bInterval ? ilog2_u(d->bInterval) : 0;
        break;
      }
      interval = exponent_interval(xhci, udev, d);
      break;
    case USB_SPEED_SUPER:
    case USB_SPEED_SUPER_PLUS:
      if (periodic) interval = exponent_interval(xhci, udev, d);
      break;
    case USB_SPEED_FULL:
      if (usb_endpoint_xfer_isoc(d)) {
        interval = exponent_interval(xhci, udev, d);
        break;
      }
      // Full speed interrupt endpoints share the low speed rule, because both give bInterval as a
      // plain number of frames.
      [[fallthrough]];
    case USB_SPEED_LOW:
      // The factor 8 turns frames into microframes, and rounding down polls no later than asked. A
      // bInterval of 10 gives 80, exponent 6 and thus 8 ms; 255 gives 2040 and exponent 10. The
      // lower bound 3 is one frame and also covers a bInterval of 0.
      if (periodic) interval = clamp_u(ilog2_u(8u * d->bInterval), 3, 10);
      break;
    default:
      break;
  }
  // With this quirk, periodic endpoints at high speed and above are serviced at least every 2^6 =
  // 64 microframes, or 8 ms.
  if ((xhci->quirks & (1ull << 26)) && periodic && udev->speed >= USB_SPEED_HIGH && interval > 6) interval = 6;
  return interval;
}

// Translates a descriptor into the input endpoint context and allocates a ring for it. The ring is
// kept in pending_ring, apart from the ring in use, so that xhci_check_bandwidth can put it to
// work or xhci_reset_bandwidth can discard it. On -ENOMEM the context has not been written.
int xhci_endpoint_ctx_build(struct xhci_controller *xhci, struct xhci_slot_device *vdev, struct usb_device *udev,
                            struct usb_endpoint_entry *ep, gfp_t flags) {
  const struct usb_endpoint_descriptor *d = &ep->desc;
  unsigned int ep_index = xhci_get_endpoint_index(d);
  struct xhci_ep_ctx *ctx = ctx_endpoint(xhci, vdev->input_ctx, ep_index);
  u32 xfer = (u32)usb_endpoint_type(d);
  // IN adds 4 to the transfer type: interrupt OUT is 3 and interrupt IN is 7.
  u32 type = xfer == USB_ENDPOINT_XFER_CONTROL ? CTRL_EP : xfer + (usb_endpoint_dir_in(d) ? 4 : 0);
  bool ss = udev->speed >= USB_SPEED_SUPER;
  bool periodic = xfer == USB_ENDPOINT_XFER_INT || xfer == USB_ENDPOINT_XFER_ISOC;
  unsigned int interval = xhci_endpoint_interval(xhci, udev, d);
  u32 maxp = (u32)usb_endpoint_maxp(d) & 0x7ff;
  if (udev->speed == USB_SPEED_HIGH && xfer == USB_ENDPOINT_XFER_BULK) maxp = 512;
  if (udev->speed == USB_SPEED_FULL && xfer == USB_ENDPOINT_XFER_BULK) {
    // Full speed bulk sizes are brought to a power of two from 8 to 64. A descriptor with 20 gives
    // 16, and one with 0 gives 8.
    maxp = maxp ? 1u << ilog2_u(maxp) : 8;
    maxp = clamp_u(maxp, 8, 64);
  }
  u32 burst = 0, mult = 0;
  if (ss)
    burst = ep->ss_ep_comp.bMaxBurst;
  else if (udev->speed == USB_SPEED_HIGH && periodic)
    burst = (d->wMaxPacketSize >> 11) & 3;
  if (ss && xfer == USB_ENDPOINT_XFER_ISOC) mult = ep->ss_ep_comp.bmAttributes & 3;
  if (xhci->hci_version > 0x100 && (xhci->hcc_params2 & (1u << 4))) mult = 0;
  u32 payload = 0;
  // Bytes per service interval, needed for periodic endpoints only. SuperSpeed devices state it in
  // their companion descriptors; for others it is computed. A high speed endpoint with 1024 bytes
  // and two additional transactions needs 1024 * 3 = 3072.
  if (periodic) {
    if (udev->speed == USB_SPEED_SUPER_PLUS && (ep->ss_ep_comp.bmAttributes & (1u << 7)))
      payload = ep->ssp_isoc_ep_comp.dwBytesPerInterval;
    else if (ss)
      payload = ep->ss_ep_comp.wBytesPerInterval;
    else
      payload = maxp * (burst + 1);
  }
  // Isochronous transfers are not repeated after an error, so their error count is 0; the others
  // get three tries.
  u32 cerr = xfer == USB_ENDPOINT_XFER_ISOC ? 0 : 3;
  u32 avg = xfer == USB_ENDPOINT_XFER_CONTROL && xhci->hci_version >= 0x100 ? 8 : payload;
  // The order follows the USB transfer type numbers, since xfer is the index: control 0,
  // isochronous 1, bulk 2, interrupt 3.
  static const enum trb_ring_type ring_types[] = {TYPE_CTRL, TYPE_ISOC, TYPE_BULK, TYPE_INTR};
  struct xhci_endpoint *vep = &vdev->endpoints[ep_index];
  vep->pending_ring = trb_ring_new(xhci, 2, 1, ring_types[xfer], maxp, flags);
  if (!vep->pending_ring) return -ENOMEM;
  vep->skip = false;
  // The payload is split over two words: its bits from 16 up go here and the low 16 bits into
  // tx_info. A payload of 0x12000 puts 1 here and 0x2000 there.
  ctx->ep_info = ((payload >> 16) << 24) | (interval << 16) | (mult << 8);
  ctx->ep_info2 = (maxp << 16) | (burst << 8) | (type << 3) | (cerr << 1);
  ctx->deq = vep->pending_ring->first_segment->dma | vep->pending_ring->cycle;
  ctx->tx_info = ((payload & 0xffff) << 16) | avg;
  return 0;
}

// Records a wish to add an endpoint; the controller hears of it when xhci_check_bandwidth sends
// the gathered changes. Endpoint 0 is skipped with success, because it is set up together with the
// slot.
int xhci_add_endpoint(struct usb_hcd *hcd, struct usb_device *udev, struct usb_endpoint_entry *ep) {
  int ret = xhci_check_args(hcd, udev, ep, true, true, "xhci_add_endpoint");
  if (ret < 0) return ret;
  if (ret > 0) return 0;
  struct xhci_controller *xhci = hcd_to_xhci(hcd);
  if (xhci->run_state & XHCI_STATE_DYING) return -ENODEV;
  unsigned int ep_index = xhci_get_endpoint_index(&ep->desc);
  u32 flag = 1u << (ep_index + 1);
  if (flag == SLOT_FLAG || flag == EP0_FLAG) return 0;
  struct xhci_slot_device *vdev = xhci->devs[udev->slot_id];
  struct xhci_input_control_ctx *ctrl = ctx_input_control(vdev->input_ctx);
  // An endpoint with a ring is in use, so it can be added only if it was dropped earlier in the
  // same sequence.
  if (vdev->endpoints[ep_index].ring && !(ctrl->drop_flags & flag)) {
    dev_warn(xhci->dev, "Trying to add endpoint 0x%x without dropping it.\n", ep->desc.bEndpointAddress);
    return -EINVAL;
  }
  // Building the context again would replace pending_ring and lose the ring already allocated, so
  // a repeated add ends here.
  if (ctrl->add_flags & flag) {
    dev_warn(xhci->dev, "xHCI %s called with enabled ep %p\n", "xhci_add_endpoint", (void *)ep);
    return 0;
  }
  if (xhci_endpoint_ctx_build(xhci, vdev, udev, ep, GFP_NOIO) < 0) return -ENOMEM;
  // The flag is set after the build has succeeded, so a failed allocation never leaves an add flag
  // without a ring.
  ctrl->add_flags |= flag;
  ep->hcpriv = udev;
  return 0;
}

// Marks an endpoint for removal. Its ring stays in place until the controller has accepted the
// change, because the endpoint goes on working if the sequence is abandoned.
int xhci_drop_endpoint(struct usb_hcd *hcd, struct usb_device *udev, struct usb_endpoint_entry *ep) {
  int ret = xhci_check_args(hcd, udev, ep, true, true, "xhci_drop_endpoint");
  if (ret < 0) return ret;
  if (ret > 0) return 0;
  struct xhci_controller *xhci = hcd_to_xhci(hcd);
  if (xhci->run_state & XHCI_STATE_DYING) return -ENODEV;
  unsigned int ep_index = xhci_get_endpoint_index(&ep->desc);
  u32 flag = 1u << (ep_index + 1);
  if (flag == SLOT_FLAG || flag == EP0_FLAG) return 0;
  struct xhci_slot_device *vdev = xhci->devs[udev->slot_id];
  struct xhci_input_control_ctx *ctrl = ctx_input_control(vdev->input_ctx);
  struct xhci_ep_ctx *out = ctx_endpoint(xhci, vdev->device_ctx, ep_index);
  // The controller's own output context decides whether there is anything to drop. The add flag is
  // cleared too, so that a later xhci_add_endpoint in this sequence starts afresh.
  if ((out->ep_info & EP_STATE_MASK) != EP_STATE_DISABLED && !(ctrl->drop_flags & flag)) {
    ctrl->add_flags &= ~flag;
    ctrl->drop_flags |= flag;
    memset(ctx_endpoint(xhci, vdev->input_ctx, ep_index), 0, 20);
  } else if (vdev->endpoints[ep_index].ring) {
    dev_warn(xhci->dev, "xHCI %s called with disabled ep %p\n", "xhci_drop_endpoint", (void *)ep);
  }
  return 0;
}

namespace {

// Carries the arguments of both command kinds to queue_config. must_succeed is handed on as it is;
// among the callers here, xhci_free_streams sets it.
struct config_args {
  dma_address in_ctx;
  u32 slot_id;
  bool evaluate, must_succeed;
};

int queue_config(struct xhci_controller *xhci, struct xhci_command *cmd, void *arg) {
  auto *a = (struct config_args *)arg;
  return a->evaluate ? xhci_cmd_evaluate(xhci, cmd, a->in_ctx, a->slot_id, a->must_succeed)
                     : xhci_cmd_configure(xhci, cmd, a->in_ctx, a->slot_id, a->must_succeed);
}

// Turns the completion code into an error number. Any non-zero result makes
// xhci_configure_endpoint undo its budget and bandwidth changes, so a code added here as success
// also keeps them.
int configure_result(struct xhci_controller *xhci, u32 code) {
  switch (code) {
    case COMP_SUCCESS:
      // trace: "Successful Endpoint Configure command"
      return 0;
    case COMP_COMMAND_RING_STOPPED:
    case COMP_COMMAND_ABORTED:
      dev_warn(xhci->dev, "Timeout while waiting for configure endpoint command\n");
      return -ETIME;
    case 7:
      dev_warn(xhci->dev, "Not enough host controller resources for new device state.\n");
      return -ENOMEM;
    case 8:
    case 35:
      dev_warn(xhci->dev, "Not enough bandwidth for new device state.\n");
      return -ENOSPC;
    case 22:
      dev_warn(xhci->dev, "ERROR: Incompatible device for endpoint configure command.\n");
      return -ENODEV;
    case COMP_TRB_ERROR:
      dev_warn(xhci->dev, "ERROR: Endpoint drop flag = 0, add flag = 1, and endpoint is not disabled.\n");
      return -EINVAL;
    default:
      dev_err(xhci->dev, "ERROR: unexpected command completion code 0x%x.\n", code);
      return -EINVAL;
  }
}

int evaluate_result(struct xhci_controller *xhci, u32 code) {
  switch (code) {
    case COMP_SUCCESS:
      // trace: "Successful evaluate context command"
      return 0;
    case COMP_COMMAND_RING_STOPPED:
    case COMP_COMMAND_ABORTED:
      dev_warn(xhci->dev, "Timeout while waiting for evaluate context command\n");
      return -ETIME;
    case 22:
      dev_warn(xhci->dev, "ERROR: Incompatible device for evaluate context command.\n");
      return -ENODEV;
    case 19:
      dev_warn(xhci->dev, "WARN: invalid context state for evaluate context command.\n");
      return -EINVAL;
    case 11:
      dev_warn(xhci->dev, "WARN: slot not enabled for evaluate context command.\n");
      return -EINVAL;
    case 17:
      dev_warn(xhci->dev, "WARN: xHCI driver setup invalid evaluate context command.\n");
      return -EINVAL;
    case 29:
      dev_warn(xhci->dev, "WARN: Max Exit Latency too large\n");
      return -EINVAL;
    default:
      dev_err(xhci->dev, "ERROR: unexpected command completion code 0x%x.\n", code);
      return -EINVAL;
  }
}

}  // namespace

// Commits the input context of cmd to the controller with a Configure Endpoint or Evaluate Context
// command and waits for it. Budget and bandwidth are reserved before queueing and taken back on
// each failure path. The caller keeps ownership of cmd and must leave the flags in its input
// context untouched until this returns.
int xhci_configure_endpoint(struct xhci_controller *xhci, struct usb_device *udev, struct xhci_command *cmd,
                            bool evaluate, bool must_succeed) {
  if (xhci->run_state & XHCI_STATE_DYING) return -ESHUTDOWN;
  struct xhci_input_control_ctx *ctrl = cmd->in_ctx ? ctx_input_control(cmd->in_ctx) : nullptr;
  if (!ctrl) {
    dev_warn(xhci->dev, "%s: Could not get input context, bad type.\n", "xhci_configure_endpoint");
    return -ENOMEM;
  }
  unsigned int added = 0;
  bool budget = (xhci->quirks & XHCI_EP_LIMIT_QUIRK) != 0;
  if (cmd->completion) reinit_completion(cmd->completion);  // a command used again (stream release)
  unsigned long flags;
  spin_lock_irqsave(&xhci->lock, flags);
  // Check, reservation and queueing share one lock hold, so two devices cannot both claim the last
  // free contexts. Only additions are counted now; drops are credited after success, because a
  // refused command leaves those endpoints active.
  if (budget) {
    added = new_ep_count(ctrl);
    if (xhci->num_active_eps + added > xhci->limit_active_eps) {
      // trace: "Not enough ep ctxs: %u active, need to add %u, limit is %u."
      dev_warn(xhci->dev, "Not enough host resources, active endpoint contexts = %u\n", xhci->num_active_eps);
      spin_unlock_irqrestore(&xhci->lock, flags);
      return -ENOMEM;
    }
    xhci->num_active_eps += added;
    // trace: "Adding %u ep ctxs, %u now active."
  }
  struct xhci_slot_device *vdev = udev->slot_id > 0 && udev->slot_id < (int)XHCI_MAX_SLOTS
                                      ? xhci->devs[udev->slot_id]
                                      : nullptr;
  bool sw_bw = (xhci->quirks & XHCI_SW_BW_CHECKING) && vdev;
  // A software refusal returns before anything is queued, so the only thing to take back is the
  // budget reserved just above.
  if (sw_bw && xhci_reserve_bandwidth(xhci, vdev, cmd->in_ctx)) {
    if (budget) xhci->num_active_eps -= added;
    // trace: "Removing %u failed ep ctxs, %u now active."
    spin_unlock_irqrestore(&xhci->lock, flags);
    dev_warn(xhci->dev, "Not enough bandwidth\n");
    return -ENOMEM;
  }
  struct config_args a = {cmd->in_ctx->dma, (u32)udev->slot_id, evaluate, must_succeed};
  // queue_and_wait is not used here because it takes the lock itself, and the reservations have to
  // stay under the same hold as the queueing.
  int ret = queue_config(xhci, cmd, &a);
  if (ret) {
    if (budget) xhci->num_active_eps -= added;
    if (sw_bw) xhci_bw_undo(xhci, vdev, cmd->in_ctx);
    // trace: "FIXME allocate a new ring segment"
    spin_unlock_irqrestore(&xhci->lock, flags);
    return -ENOMEM;
  }
  xhci_cmd_doorbell(xhci);
  spin_unlock_irqrestore(&xhci->lock, flags);
  wait_for_completion(cmd->completion);
  // The two commands need separate tables since they share just some of the completion codes and
  // word their messages differently.
  ret = evaluate ? evaluate_result(xhci, cmd->status) : configure_result(xhci, cmd->status);
  if (ret && sw_bw) {
    // The controller kept its old state: so does the table.
    spin_lock_irqsave(&xhci->lock, flags);
    xhci_bw_undo(xhci, vdev, cmd->in_ctx);
    spin_unlock_irqrestore(&xhci->lock, flags);
  }
  if (budget) {
    spin_lock_irqsave(&xhci->lock, flags);
    if (ret) {
      xhci->num_active_eps -= added;
      // trace: "Removing %u failed ep ctxs, %u now active."
    } else {
      // The flags are read again after the wait. If two endpoints were dropped and one new one
      // added, the count rose by 1 before the command and falls by 2 here.
      unsigned int dropped = dropped_ep_count(ctrl);
      xhci->num_active_eps -= dropped < xhci->num_active_eps ? dropped : xhci->num_active_eps;
      // trace: "Removing %u dropped ep ctxs, %u now active."
    }
    spin_unlock_irqrestore(&xhci->lock, flags);
  }
  return ret;
}

// Sends the adds and drops gathered since the last commit, then brings the rings into line with
// the result. On failure the pending rings and flags stay as they are, and xhci_reset_bandwidth
// has to clear them before a new sequence begins.
int xhci_check_bandwidth(struct usb_hcd *hcd, struct usb_device *udev) {
  int ret = xhci_check_args(hcd, udev, nullptr, false, true, "xhci_check_bandwidth");
  if (ret < 0) return ret;
  if (ret > 0) return 0;
  struct xhci_controller *xhci = hcd_to_xhci(hcd);
  if (xhci->run_state & (XHCI_STATE_DYING | XHCI_STATE_REMOVING)) return -ENODEV;
  struct xhci_slot_device *vdev = xhci->devs[udev->slot_id];
  struct xhci_input_control_ctx *ctrl = ctx_input_control(vdev->input_ctx);
  ctrl->drop_flags &= ~(SLOT_FLAG | EP0_FLAG);
  // The slot flag is included because the slot context changes as well: its last valid context is
  // rewritten below. Endpoint 0 is in neither set, as it is not reconfigured this way.
  ctrl->add_flags = (ctrl->add_flags & ~EP0_FLAG) | SLOT_FLAG;
  if (ctrl->add_flags == SLOT_FLAG && ctrl->drop_flags == 0) return 0;
  struct xhci_command *cmd = xhci_cmd_new(xhci, true, GFP_KERNEL);
  if (!cmd) return -ENOMEM;
  cmd->in_ctx = vdev->input_ctx;
  // Finds the highest endpoint that exists after the change: newly added, or in use and not
  // dropped. If that is index 2 (address 0x81), the field becomes 3, as it counts from the slot
  // context at 0.
  unsigned int last = 0;
  for (unsigned int i = 0; i < XHCI_ENDPOINTS; i++) {
    u32 f = 1u << (i + 1);
    if ((ctrl->add_flags & f) || (vdev->endpoints[i].ring && !(ctrl->drop_flags & f))) last = i;
  }
  struct xhci_slot_ctx *slot = ctx_slot(xhci, vdev->input_ctx);
  slot->dev_info = (slot->dev_info & ~LAST_CTX_MASK) | LAST_CTX(last + 1);
  ret = xhci_configure_endpoint(xhci, udev, cmd, false, false);
  if (!ret) {
    for (unsigned int i = 1; i < XHCI_ENDPOINTS; i++) {
      u32 f = 1u << (i + 1);
      struct xhci_endpoint *ep = &vdev->endpoints[i];
      // Endpoints that were dropped and not added again lose their streams and ring. This waits
      // for a successful command, as until then the controller may still read the ring.
      if ((ctrl->drop_flags & f) && !(ctrl->add_flags & f)) {
        if (ep->stream_set) {
          dev_warn(xhci->dev, "WARN: endpoint 0x%02x has streams on set_interface, freeing streams.\n",
                   endpoint_address(i));
          xhci_stream_set_free(xhci, ep->stream_set);
          ep->stream_set = nullptr;
          ep->state &= ~EP_HAS_STREAMS;
        }
        xhci_debugfs_endpoint_remove(xhci, vdev, i);
        trb_ring_destroy(xhci, ep->ring);
        ep->ring = nullptr;
      }
    }
    // The loop above still needed the add and drop flags, so the input context is cleared after
    // it.
    xhci_zero_in_ctx(xhci, vdev);
    for (unsigned int i = 1; i < XHCI_ENDPOINTS; i++) {
      struct xhci_endpoint *ep = &vdev->endpoints[i];
      if (!ep->pending_ring) continue;
      // An old ring still present here belongs to an endpoint that was dropped and added in one
      // go; the first loop left it alone. It is destroyed before the pending ring takes its place.
      if (ep->ring) {
        if (ep->stream_set) {
          dev_warn(xhci->dev, "WARN: endpoint 0x%02x has streams on set_interface, freeing streams.\n",
                   endpoint_address(i));
          xhci_stream_set_free(xhci, ep->stream_set);
          ep->stream_set = nullptr;
          ep->state &= ~EP_HAS_STREAMS;
        }
        trb_ring_destroy(xhci, ep->ring);
      }
      ep->ring = ep->pending_ring;
      ep->pending_ring = nullptr;
      xhci_debugfs_endpoint_add(xhci, vdev, i);
    }
  }
  xhci_cmd_delete(xhci, cmd_without_ctx(cmd));
  return ret;
}

// Abandons a sequence of adds and drops. The rings in use and the budget need no change, since
// neither is touched before xhci_check_bandwidth.
void xhci_reset_bandwidth(struct usb_hcd *hcd, struct usb_device *udev) {
  if (xhci_check_args(hcd, udev, nullptr, false, true, "xhci_reset_bandwidth") != 0) return;
  struct xhci_controller *xhci = hcd_to_xhci(hcd);
  struct xhci_slot_device *vdev = xhci->devs[udev->slot_id];
  for (unsigned int i = 0; i < XHCI_ENDPOINTS; i++) {
    trb_ring_destroy(xhci, vdev->endpoints[i].pending_ring);
    vdev->endpoints[i].pending_ring = nullptr;
  }
  xhci_zero_in_ctx(xhci, vdev);
}

namespace {

int queue_reset_device(struct xhci_controller *xhci, struct xhci_command *cmd, void *arg) {
  return xhci_cmd_reset_device(xhci, cmd, *(u32 *)arg);
}

}  // namespace

// Tells the controller that the device was reset on its port, then releases everything but
// endpoint 0. The device has to be configured again before its other endpoints work.
int xhci_reset_device(struct usb_hcd *hcd, struct usb_device *udev) {
  // The slot is not checked here because a device without a matching record is a valid case: it
  // gets a new slot below.
  int ret = xhci_check_args(hcd, udev, nullptr, false, false, "xhci_reset_device");
  if (ret < 0) return ret;
  if (ret > 0) return 0;
  struct xhci_controller *xhci = hcd_to_xhci(hcd);
  struct xhci_slot_device *vdev = udev->slot_id > 0 && udev->slot_id < (int)XHCI_MAX_SLOTS
                                      ? xhci->devs[udev->slot_id]
                                      : nullptr;
  if (!vdev || vdev->udev != udev) return xhci_alloc_dev(hcd, udev) ? 0 : -EINVAL;
  // A slot in state 0 has not been set up by an address command yet, so there is nothing to reset.
  if (SLOT_STATE(ctx_slot(xhci, vdev->device_ctx)->dev_state) == 0) return 0;
  struct xhci_command *cmd = xhci_cmd_new(xhci, true, GFP_NOIO);
  if (!cmd) return -ENOMEM;
  u32 slot_id = (u32)udev->slot_id;
  ret = queue_and_wait(xhci, cmd, queue_reset_device, &slot_id);
  if (ret) {
    xhci_cmd_delete(xhci, cmd);
    return ret;
  }
  u32 code = cmd->status;
  xhci_cmd_delete(xhci, cmd);
  switch (code) {
    case 11:
    case 19:
      return 0;
    case COMP_COMMAND_RING_STOPPED:
    case COMP_COMMAND_ABORTED:
      dev_warn(xhci->dev, "Timeout waiting for reset device command\n");
      return -ETIME;
    default:
      // Codes from 224 up are let through like success, and the endpoints are released below.
      if (code != COMP_SUCCESS && code < 224) {
        dev_warn(xhci->dev, "Unknown completion code %u for reset device command.\n", code);
        return -EINVAL;
      }
      break;
  }
  unsigned int counted = 0;
  xhci_bw_endpoints_release(xhci, vdev);
  // The loop starts at 1 because endpoint 0 survives the reset with its ring and its place in the
  // budget. Each ring found is one context to give back, as in xhci_slot_disable.
  for (unsigned int i = 1; i < XHCI_ENDPOINTS; i++) {
    struct xhci_endpoint *ep = &vdev->endpoints[i];
    if (ep->stream_set) {
      dev_warn(xhci->dev, "WARN: endpoint 0x%02x has streams on device reset, freeing streams.\n",
               endpoint_address(i));
      xhci_stream_set_free(xhci, ep->stream_set);
      ep->stream_set = nullptr;
    }
    if (ep->ring) {
      counted++;
      xhci_debugfs_endpoint_remove(xhci, vdev, i);
      trb_ring_destroy(xhci, ep->ring);
      ep->ring = nullptr;
    }
    // Clearing the whole state also drops EP_HAS_STREAMS, in keeping with the stream set freed
    // above.
    ep->state = 0;
  }
  if ((xhci->quirks & XHCI_EP_LIMIT_QUIRK) && counted) {
    xhci->num_active_eps -= counted < xhci->num_active_eps ? counted : xhci->num_active_eps;
    // trace: "Dropped %u ep ctxs, flags = 0x%x, %u now active."
  }
  vdev->flags = 0;
  return 0;
}

// Tells the controller that a device is a hub, with its port count and translator data. The
// command has an input context of its own, so changes being gathered in the slot's input context
// are not disturbed, and deleting the command needs no cmd_without_ctx.
int xhci_update_hub_device(struct usb_hcd *hcd, struct usb_device *hdev, struct usb_tt *tt, gfp_t mem_flags) {
  struct xhci_controller *xhci = hcd_to_xhci(hcd);
  if (!hdev->parent) return 0;
  struct xhci_slot_device *vdev = hdev->slot_id > 0 && hdev->slot_id < (int)XHCI_MAX_SLOTS
                                      ? xhci->devs[hdev->slot_id]
                                      : nullptr;
  if (!vdev) {
    dev_warn(xhci->dev, "Cannot update hub desc for unknown device.\n");
    return -EINVAL;
  }
  struct xhci_command *cmd = xhci_cmd_new_with_ctx(xhci, true, mem_flags);
  if (!cmd) return -ENOMEM;
  struct xhci_input_control_ctx *ctrl = ctx_input_control(cmd->in_ctx);
  if (!ctrl) {
    dev_warn(xhci->dev, "%s: Could not get input context, bad type.\n", "xhci_update_hub_device");
    xhci_cmd_delete(xhci, cmd);
    return -ENOMEM;
  }
  if (hdev->speed == USB_SPEED_HIGH && xhci_tt_records_alloc(xhci, vdev, hdev, tt, mem_flags)) {
    xhci_cmd_delete(xhci, cmd);
    return -ENOMEM;
  }
  // Starting from the controller's current slot context keeps route, speed and root port; just the
  // hub fields are changed on top of it.
  xhci_copy_slot_ctx(xhci, cmd->in_ctx, vdev->device_ctx);
  // With only the slot flag set, new_ep_count is 0 and the endpoint budget is not affected.
  ctrl->add_flags |= SLOT_FLAG;
  struct xhci_slot_ctx *slot = ctx_slot(xhci, cmd->in_ctx);
  slot->dev_info |= DEV_HUB;
  if (tt && tt->multi)
    slot->dev_info |= DEV_MTT;
  else if (hdev->speed == USB_SPEED_FULL)
    slot->dev_info &= ~DEV_MTT;
  if (xhci->hci_version > 0x95) {
    slot->dev_info2 |= (u32)hdev->maxchild << 24;
    if (tt && (xhci->hci_version < 0x100 || hdev->speed == USB_SPEED_HIGH)) {
      // Converts think time from nanoseconds to steps of 666 counted from 0: 666 gives 0, 1332
      // gives 1 and 2664 gives 3, which fills the two bits.
      u32 think = tt->think_time ? tt->think_time / 666 - 1 : 0;
      slot->tt_info |= (think & 3) << 16;
    }
  }
  // The copy brought along the state and address from the output context, and these are not input
  // for the controller.
  slot->dev_state = 0;
  // Controllers up to version 0x95 get an Evaluate Context command here, later ones a Configure
  // Endpoint command.
  int ret = xhci_configure_endpoint(xhci, hdev, cmd, xhci->hci_version <= 0x95, false);
  xhci_cmd_delete(xhci, cmd);
  return ret;
}

namespace {

constexpr u64 XHCI_BROKEN_STREAMS = 1ull << 19;
// The exponent of the largest stream context array, in bits 12 to 15. Zero means no streams, and
// xhci_alloc_streams then gives -ENOSYS; otherwise the array holds up to 2^(value + 1) entries.
constexpr u32 HCC_MAX_PSA(u32 p) { return (p >> 12) & 0xf; }

// Gives the smallest power of two that is not below v: 17 gives 32, 16 stays 16 and 0 gives 1.
unsigned int roundup_pow2(unsigned int v) {
  unsigned int p = 1;
  while (p < v) p <<= 1;
  return p;
}

}  // namespace

// Gives a group of bulk endpoints the same number of streams and returns how many the caller can
// use, which may be fewer than asked. It checks and marks the endpoints under the lock, allocates
// without it, commits all of them with one command and, if a step fails, takes every endpoint back
// to its plain ring.
int xhci_alloc_streams(struct usb_hcd *hcd, struct usb_device *udev, struct usb_endpoint_entry **eps,
                       unsigned int num_eps, unsigned int num_streams, gfp_t mem_flags) {
  struct xhci_controller *xhci = hcd_to_xhci(hcd);
  if ((xhci->quirks & XHCI_BROKEN_STREAMS) || !HCC_MAX_PSA(xhci->hcc_params1)) return -ENOSYS;
  if (!num_eps || !eps) return -EINVAL;
  num_streams += 1;  // stream 0 is reserved
  struct xhci_command *cfg = xhci_cmd_new_with_ctx(xhci, true, mem_flags);
  if (!cfg) return -ENOMEM;
  struct xhci_input_control_ctx *ctrl = ctx_input_control(cfg->in_ctx);
  if (!ctrl) {
    dev_warn(xhci->dev, "%s: Could not get input context, bad type.\n", "xhci_alloc_streams");
    xhci_cmd_delete(xhci, cfg);
    return -ENOMEM;
  }
  unsigned long flags;
  spin_lock_irqsave(&xhci->lock, flags);
  u32 changed = 0;
  int ret = 0;
  struct xhci_slot_device *vdev = nullptr;
  for (unsigned int i = 0; i < num_eps && !ret; i++) {
    ret = xhci_check_args(hcd, udev, eps[i], true, true, "xhci_alloc_streams");
    if (ret) {
      if (ret > 0) ret = -EINVAL;
      break;
    }
    vdev = xhci->devs[udev->slot_id];
    unsigned int idx = xhci_get_endpoint_index(&eps[i]->desc);
    struct xhci_endpoint *ep = &vdev->endpoints[idx];
    u32 max_streams = eps[i]->ss_ep_comp.bmAttributes & 0x1f;
    if (!eps[i]->ss_ep_comp.bLength || !max_streams || !usb_endpoint_xfer_bulk(&eps[i]->desc)) {
      dev_warn(xhci->dev, "WARN: SuperSpeed Endpoint Companion descriptor for ep 0x%x does not support streams\n",
               eps[i]->desc.bEndpointAddress);
      ret = -EINVAL;
    } else if (ep->state & (EP_HAS_STREAMS | EP_GETTING_STREAMS)) {
      dev_warn(xhci->dev, "WARN: SuperSpeed bulk endpoint 0x%x already has streams set up.\n",
               eps[i]->desc.bEndpointAddress);
      dev_warn(xhci->dev, "Send email to xHCI maintainer and ask for dynamic stream context array reallocation.\n");
      ret = -EINVAL;
    } else if (ep->ring && !list_empty(&ep->ring->pending_tds)) {
      dev_warn(xhci->dev, "Cannot setup streams for SuperSpeed bulk endpoint 0x%x; URBs are pending.\n",
               eps[i]->desc.bEndpointAddress);
      ret = -EINVAL;
    } else {
      // An endpoint states its streams as an exponent, and stream 0 comes on top: 4 gives 16 + 1 =
      // 17. Since num_streams only shrinks in this loop, it ends at what the weakest endpoint can
      // do.
      unsigned int limit = (1u << max_streams) + 1;
      if (num_streams > limit) num_streams = limit;
      changed |= 1u << (idx + 1);
    }
  }
  if (!ret && num_streams <= 1) {
    dev_warn(xhci->dev, "WARN: endpoints can't handle more than one stream.\n");
    ret = -EINVAL;
  }
  if (ret) {
    spin_unlock_irqrestore(&xhci->lock, flags);
    xhci_cmd_delete(xhci, cfg);
    return ret;
  }
  // The marks are set in a second pass, once all endpoints have passed, so a refusal above has
  // nothing to undo. They make a concurrent call fail while the lock is released for the
  // allocations.
  for (unsigned int i = 0; i < num_eps; i++)
    vdev->endpoints[xhci_get_endpoint_index(&eps[i]->desc)].state |= EP_GETTING_STREAMS;
  spin_unlock_irqrestore(&xhci->lock, flags);
  // The context array must be a power of two in size and fit the controller. For 16 streams,
  // num_streams is 17 and the array 32; if the controller's field is 3, both fall to 16 and the
  // caller gets 15.
  unsigned int ctxs = roundup_pow2(num_streams);
  unsigned int max_ctxs = 1u << (HCC_MAX_PSA(xhci->hcc_params1) + 1);
  if (ctxs > max_ctxs) ctxs = max_ctxs;
  if (num_streams > ctxs) num_streams = ctxs;
  for (unsigned int i = 0; i < num_eps; i++) {
    unsigned int idx = xhci_get_endpoint_index(&eps[i]->desc);
    struct xhci_endpoint *ep = &vdev->endpoints[idx];
    ep->stream_set = xhci_stream_set_alloc(xhci, ctxs, num_streams, (unsigned int)usb_endpoint_maxp(&eps[i]->desc),
                                           mem_flags);
    if (!ep->stream_set) {
      ret = -ENOMEM;
      break;
    }
    xhci_copy_endpoint_ctx(xhci, cfg->in_ctx, vdev->device_ctx, idx);
    xhci_streams_input_ctx_set(xhci, ctx_endpoint(xhci, cfg->in_ctx, idx), ep->stream_set);
  }
  if (!ret) {
    // Dropping and adding the same endpoints switches them to streams in one step. Such endpoints
    // count as neither new nor dropped, so the budget stays the same.
    ctrl->add_flags = changed | 1u;
    ctrl->drop_flags = changed;
    xhci_copy_slot_ctx(xhci, cfg->in_ctx, vdev->device_ctx);
    ret = xhci_configure_endpoint(xhci, udev, cfg, false, false);
  }
  for (unsigned int i = 0; i < num_eps; i++) {
    unsigned int idx = xhci_get_endpoint_index(&eps[i]->desc);
    struct xhci_endpoint *ep = &vdev->endpoints[idx];
    ep->state &= ~EP_GETTING_STREAMS;
    // The commit is all or nothing, so one result decides for the whole group. ep->ring is not
    // released when streams start, because xhci_free_streams puts it back into use.
    if (!ret) {
      ep->state |= EP_HAS_STREAMS;
      eps[i]->streams = (int)num_streams - 1;
      xhci_debugfs_streams_add(xhci, vdev, idx);
    } else {
      xhci_stream_set_free(xhci, ep->stream_set);
      ep->stream_set = nullptr;
      memset(ctx_endpoint(xhci, cfg->in_ctx, idx), 0, sizeof(struct xhci_ep_ctx));
    }
  }
  xhci_cmd_delete(xhci, cfg);
  // Failures after the checks are reported as -ENOMEM, whichever error the configure step gave.
  // Stream 0 is left out of the returned count.
  return ret ? -ENOMEM : (int)num_streams - 1;
}

// Returns a group of endpoints from streams to their plain rings. All endpoints are checked before
// the first one is changed, so a refusal leaves the group as it was.
int xhci_free_streams(struct usb_hcd *hcd, struct usb_device *udev, struct usb_endpoint_entry **eps,
                      unsigned int num_eps, gfp_t) {
  struct xhci_controller *xhci = hcd_to_xhci(hcd);
  if (!num_eps || !eps) return -EINVAL;
  unsigned long flags;
  spin_lock_irqsave(&xhci->lock, flags);
  struct xhci_slot_device *vdev = nullptr;
  u32 changed = 0;
  for (unsigned int i = 0; i < num_eps; i++) {
    int ret = xhci_check_args(hcd, udev, eps[i], true, true, "xhci_free_streams");
    if (ret) {
      spin_unlock_irqrestore(&xhci->lock, flags);
      return ret > 0 ? -EINVAL : ret;
    }
    vdev = xhci->devs[udev->slot_id];
    unsigned int idx = xhci_get_endpoint_index(&eps[i]->desc);
    struct xhci_endpoint *ep = &vdev->endpoints[idx];
    if (ep->state & EP_GETTING_NO_STREAMS) {
      dev_warn(xhci->dev, "WARN Can't disable streams for endpoint 0x%x, streams are being disabled already\n",
               eps[i]->desc.bEndpointAddress);
      spin_unlock_irqrestore(&xhci->lock, flags);
      return -EINVAL;
    }
    if (!(ep->state & EP_HAS_STREAMS) || !ep->stream_set) {
      dev_warn(xhci->dev, "WARN Can't disable streams for endpoint 0x%x, streams are already disabled!\n",
               eps[i]->desc.bEndpointAddress);
      dev_warn(xhci->dev, "WARN xhci_free_streams() called with non-streams endpoint\n");
      spin_unlock_irqrestore(&xhci->lock, flags);
      return -EINVAL;
    }
    changed |= 1u << (idx + 1);
  }
  // The command was stored with the stream set, so nothing has to be allocated to give streams
  // back. The first endpoint's command serves the whole group; it stays with its set and is not
  // deleted here.
  struct xhci_command *cmd =
      vdev->endpoints[xhci_get_endpoint_index(&eps[0]->desc)].stream_set->release_command;
  struct xhci_input_control_ctx *ctrl = ctx_input_control(cmd->in_ctx);
  for (unsigned int i = 0; i < num_eps; i++) {
    unsigned int idx = xhci_get_endpoint_index(&eps[i]->desc);
    struct xhci_endpoint *ep = &vdev->endpoints[idx];
    ep->state |= EP_GETTING_NO_STREAMS;
    xhci_copy_endpoint_ctx(xhci, cmd->in_ctx, vdev->device_ctx, idx);
    // The plain ring kept in ep->ring since before the streams becomes the endpoint's transfer
    // ring again.
    xhci_streams_input_ctx_clear(ctx_endpoint(xhci, cmd->in_ctx, idx), ep->ring);
  }
  ctrl->add_flags = changed | 1u;
  ctrl->drop_flags = changed;
  xhci_copy_slot_ctx(xhci, cmd->in_ctx, vdev->device_ctx);
  spin_unlock_irqrestore(&xhci->lock, flags);
  int ret = xhci_configure_endpoint(xhci, udev, cmd, false, true);
  // The sets are taken off their endpoints under the lock and freed after it: freeing a
  // set's rings and context array gives back coherent memory, which may sleep.
  struct xhci_stream_set *freed[XHCI_ENDPOINTS] = {};
  unsigned int nfreed = 0;
  spin_lock_irqsave(&xhci->lock, flags);
  for (unsigned int i = 0; i < num_eps; i++) {
    unsigned int idx = xhci_get_endpoint_index(&eps[i]->desc);
    struct xhci_endpoint *ep = &vdev->endpoints[idx];
    ep->state &= ~EP_GETTING_NO_STREAMS;
    // If the command failed, the controller may still use the stream contexts, so the sets and
    // EP_HAS_STREAMS stay and the call can be repeated.
    if (ret) continue;
    // Clearing the pointer right after this means that an endpoint listed twice has its set
    // collected, and later freed, just once.
    if (ep->stream_set && nfreed < XHCI_ENDPOINTS) freed[nfreed++] = ep->stream_set;
    ep->stream_set = nullptr;
    ep->state &= ~EP_HAS_STREAMS;
    eps[i]->streams = 0;
  }
  spin_unlock_irqrestore(&xhci->lock, flags);
  for (unsigned int i = 0; i < nfreed; i++) xhci_stream_set_free(xhci, freed[i]);
  return ret;
}
