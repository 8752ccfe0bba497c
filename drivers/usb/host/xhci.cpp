// xHCI controller set-up and run: the register-level steps (waiting for a
// register, quiescing and halting, starting and resetting the controller).
#include "xhci.h"

#include "nolvo/delay.h"
#include "nolvo/device.h"
#include "nolvo/dma-mapping.h"
#include "nolvo/dmi.h"
#include "nolvo/errno.h"
#include "nolvo/interrupt.h"
#include "nolvo/io.h"
#include "nolvo/jiffies.h"
#include "nolvo/moduleparam.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"
#include "nolvo/pci.h"
#include "nolvo/sprintf.h"
#include "nolvo/timekeeping.h"
#include "nolvo/usb.h"
#include "nolvo/usb_hcd.h"
#include "nolvo/usb_pci_quirks.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "xhci_hcd."

unsigned long long xhci_quirks_param;
module_param_named(quirks, xhci_quirks_param, ullong, 0444);
int xhci_link_quirk_param;
module_param_named(link_quirk, xhci_link_quirk_param, int, 0644);

namespace {

u8 *op_reg(struct xhci_controller *xhci, unsigned int off) { return xhci->op_regs + off; }

}  // namespace

// Polls until (value & mask) == expected.  A register reading all ones means
// the controller is gone (-ENODEV); a given timeout that runs out is
// -ETIMEDOUT after one last read.  A timeout of 0 waits without end.
int xhci_wait_register(volatile void *reg, u32 mask, u32 expected, u64 timeout_us) {
  u8 *r = (u8 *)reg;
  s64 deadline = timeout_us ? ktime_get() + (s64)(timeout_us * 1000) : 0;
  u32 v = xhci_readl(r);
  while ((v & mask) != expected) {
    if (v == 0xffffffffu) return -ENODEV;
    if (timeout_us && ktime_get() >= deadline) {
      v = xhci_readl(r);
      if ((v & mask) == expected) return 0;
      if (v == 0xffffffffu) return -ENODEV;
      return -ETIMEDOUT;
    }
    __udelay(1);
    v = xhci_readl(r);
  }
  return 0;
}

// Clears the interrupt, host-system-error and wrap-event enables, and the
// run bit unless the controller already shows halted.
void xhci_controller_quiet(struct xhci_controller *xhci) {
  u32 mask = CMD_EIE | CMD_HSEIE | CMD_EWE;
  u32 halted = xhci_readl(op_reg(xhci, XHCI_OP_USBSTS)) & STS_HALT;
  if (!halted) mask |= CMD_RUN;
  u32 cmd = xhci_readl(op_reg(xhci, XHCI_OP_USBCMD));
  xhci_writel(cmd & ~mask, op_reg(xhci, XHCI_OP_USBCMD));
}

int xhci_controller_halt(struct xhci_controller *xhci) {
  // trace: "// Halt the HC"
  xhci_controller_quiet(xhci);
  int ret = xhci_wait_register(op_reg(xhci, XHCI_OP_USBSTS), STS_HALT, STS_HALT, XHCI_MAX_HALT_USEC);
  if (ret) {
    dev_warn(xhci->dev, "Host halt failed, %d\n", ret);
    return ret;
  }
  xhci->run_state |= XHCI_STATE_HALTED;
  xhci->cmd_ring_state = CMD_RING_STATE_STOPPED;
  return 0;
}

int xhci_controller_start(struct xhci_controller *xhci) {
  u32 cmd = xhci_readl(op_reg(xhci, XHCI_OP_USBCMD)) | CMD_RUN;
  // trace: "// Turn on HC, cmd = 0x%x."
  xhci_writel(cmd, op_reg(xhci, XHCI_OP_USBCMD));
  int ret = xhci_wait_register(op_reg(xhci, XHCI_OP_USBSTS), STS_HALT, 0, XHCI_MAX_HALT_USEC);
  if (ret == -ETIMEDOUT)
    dev_err(xhci->dev, "Host took too long to start, waited %u microseconds.\n", XHCI_MAX_HALT_USEC);
  if (!ret) {
    xhci->run_state = 0;
    xhci->grace_deadline = jiffies + XHCI_START_GRACE_TICKS;
  }
  return ret;
}

int xhci_controller_reset(struct xhci_controller *xhci, u64 timeout_us) {
  u32 state = xhci_readl(op_reg(xhci, XHCI_OP_USBSTS));
  if (state == 0xffffffffu) {
    dev_warn(xhci->dev, "Host not accessible, reset failed.\n");
    return -ENODEV;
  }
  if (!(state & STS_HALT)) {
    dev_warn(xhci->dev, "Host controller not halted, aborting reset.\n");
    return 0;
  }
  // trace: "// Reset the HC"
  xhci_writel(xhci_readl(op_reg(xhci, XHCI_OP_USBCMD)) | CMD_RESET, op_reg(xhci, XHCI_OP_USBCMD));
  // Quirk bit 12: the reset bit must not be polled during the first
  // millisecond.
  if (xhci->quirks & (1ull << 12)) __udelay(1000);
  int ret = xhci_wait_register(op_reg(xhci, XHCI_OP_USBCMD), CMD_RESET, 0, timeout_us);
  if ((xhci->quirks & (1ull << 28)) && xhci->dev && xhci->dev->bus == &pci_bus_type)
    usb_asmedia_modifyflowcontrol(to_pci_dev(xhci->dev));
  if (ret) return ret;
  // trace: "Wait for controller to be ready for doorbell rings"
  ret = xhci_wait_register(op_reg(xhci, XHCI_OP_USBSTS), STS_CNR, 0, timeout_us);
  xhci->usb2_rhub.bus_state = {};
  xhci->usb3_rhub.bus_state = {};
  return ret;
}

// Register blocks and parameter copies, then the quirk set: the
// parameter's bits first, the glue's rules next, bit 4 above version 0x96.
void xhci_read_params(struct xhci_controller *xhci, xhci_get_quirks_fn get_quirks) {
  u8 *cap = xhci->cap_regs;
  u32 dw0 = xhci_readl(cap);
  xhci->op_regs = cap + (dw0 & 0xff);
  xhci->run_regs = cap + (xhci_readl(cap + XHCI_CAP_RTSOFF) & ~0x1fu);
  xhci->hcs_params1 = xhci_readl(cap + XHCI_CAP_HCSPARAMS1);
  xhci->hcs_params2 = xhci_readl(cap + XHCI_CAP_HCSPARAMS2);
  xhci->hcs_params3 = xhci_readl(cap + XHCI_CAP_HCSPARAMS3);
  xhci->hcc_params1 = xhci_readl(cap + XHCI_CAP_HCCPARAMS1);
  xhci->hci_version = (u16)(dw0 >> 16);
  if (xhci->hci_version > 0x100) xhci->hcc_params2 = xhci_readl(cap + XHCI_CAP_HCCPARAMS2);
  xhci->quirks |= xhci_quirks_param;
  if (get_quirks) get_quirks(xhci->dev, xhci);
  if (xhci->hci_version > 0x96) xhci->quirks |= 1ull << 4;
}

// Interface version 0x95 keeps the chain bit of link TRBs when asked to.
void xhci_link_quirk_check(struct xhci_controller *xhci) {
  // trace: "xhci_init"
  if (xhci->hci_version == 0x95 && xhci_link_quirk_param) {
    // trace: "QUIRK: Not clearing Link TRB chain bits."
    xhci->quirks |= 1ull << 0;
  } else {
    // trace: "xHCI doesn't need link TRB QUIRK"
  }
}

// MSI-X vectors asked for: one per interrupter, at most two.
unsigned int xhci_msix_vector_count(const struct xhci_controller *xhci) {
  unsigned int n = HCS_MAX_INTRS(xhci->hcs_params1);
  return n < 2 ? n : 2;
}

// The moderation interval (250 ns units), the interrupter enable in USBCMD
// and interrupter 0's enable bit (its pending bit written as 0, so left).
void xhci_interrupter_enable(struct xhci_controller *xhci) {
  // trace: "// Set the interrupt modulation register"
  u32 imod = xhci_readl(xhci->ir_set + XHCI_IR_IMOD);
  imod = (imod & ~0xffffu) | ((xhci->irq_moderation_ns / 250) & 0xffff);
  xhci_writel(imod, xhci->ir_set + XHCI_IR_IMOD);
  u32 cmd = xhci_readl(op_reg(xhci, XHCI_OP_USBCMD)) | CMD_EIE;
  // trace: "// Enable interrupts, cmd = 0x%x."
  xhci_writel(cmd, op_reg(xhci, XHCI_OP_USBCMD));
  u32 iman = (xhci_readl(xhci->ir_set + XHCI_IR_IMAN) & ~(IMAN_IP | IMAN_IE)) | IMAN_IE;
  // trace: "// Enabling event ring interrupter %p by writing 0x%x to irq_pending"
  xhci_writel(iman, xhci->ir_set + XHCI_IR_IMAN);
}

// MFINDEX counts microframes; frames are eight of them.
int xhci_frame_number(struct xhci_controller *xhci) {
  return (int)(xhci_readl(xhci->run_regs + XHCI_RT_MFINDEX) >> 3);
}

// Sent as immediate data: not isochronous, OUT, an endpoint maximum packet
// of at least 8, at most 8 bytes, a buffer the submitter did not map and no
// scatter list.
bool xhci_urb_suitable_for_idt(const struct urb *urb) {
  return !usb_pipeisoc(urb->pipe) && usb_urb_dir_out(urb) && usb_endpoint_maxp(&urb->ep->desc) >= 8 &&
         urb->transfer_buffer_length <= 8 && !(urb->transfer_flags & URB_NO_TRANSFER_DMA_MAP) && !urb->num_sgs;
}

static_assert(sizeof(struct xhci_controller) <= XHCI_PRIV_SIZE, "the controller record fits its private area");

// Both instances share the record in the primary's private area.
struct xhci_controller *hcd_to_xhci(struct usb_hcd *hcd) {
  struct usb_hcd *primary = hcd->primary_hcd ? hcd->primary_hcd : hcd;
  return (struct xhci_controller *)hcd_priv(primary);
}

namespace {

int xhci_get_frame(struct usb_hcd *hcd) { return xhci_frame_number(hcd_to_xhci(hcd)); }

// 1 + the hardware index of port `port1` (1-based) of this instance's hub.
int xhci_find_raw_port_number(struct usb_hcd *hcd, int port1) {
  struct xhci_controller *xhci = hcd_to_xhci(hcd);
  struct xhci_root_hub *rhub = usb_hcd_is_primary_hcd(hcd) ? &xhci->usb2_rhub : &xhci->usb3_rhub;
  return (int)rhub->ports[port1 - 1]->hw_index + 1;
}

// Immediate-data URBs travel inside the TRB and are never mapped.
int xhci_map_urb_for_dma(struct usb_hcd *hcd, struct urb *urb, gfp_t mem_flags) {
  if (xhci_urb_suitable_for_idt(urb)) return 0;
  return usb_hcd_map_urb_for_dma(hcd, urb, mem_flags);
}

int xhci_lpm_nop(struct usb_hcd *, struct usb_device *) { return 0; }
int xhci_lpm_state_nop(struct usb_hcd *, struct usb_device *, int) { return 0; }

}  // namespace

void xhci_init_driver(struct usb_host_driver_ops *drv, const struct xhci_driver_overrides *over) {
  memset(drv, 0, sizeof(*drv));
  drv->description = "xhci-hcd";
  drv->product_desc = "xHCI Host Controller";
  drv->hcd_priv_size = XHCI_PRIV_SIZE;
  drv->flags = HCD_MEMORY | HCD_DMA | HCD_SHARED | HCD_USB3 | HCD_BH;
  drv->irq = xhci_irq;
  drv->start = xhci_run;
  drv->stop = xhci_stop;
  drv->shutdown = xhci_shutdown;
  drv->hub_status_data = xhci_hub_status_data;
  drv->hub_control = xhci_hub_control;
  drv->urb_enqueue = xhci_urb_enqueue;
  drv->urb_dequeue = xhci_urb_dequeue;
  drv->endpoint_disable = xhci_endpoint_disable;
  drv->endpoint_reset = xhci_endpoint_reset;
  drv->clear_tt_buffer_complete = xhci_clear_tt_buffer_complete;
  drv->alloc_dev = xhci_alloc_dev;
  drv->free_dev = xhci_free_dev;
  drv->add_endpoint = xhci_add_endpoint;
  drv->drop_endpoint = xhci_drop_endpoint;
  drv->check_bandwidth = xhci_check_bandwidth;
  drv->reset_bandwidth = xhci_reset_bandwidth;
  drv->address_device = xhci_address_device;
  drv->enable_device = xhci_enable_device;
  drv->update_hub_device = xhci_update_hub_device;
  drv->reset_device = xhci_reset_device;
  drv->alloc_streams = xhci_alloc_streams;
  drv->free_streams = xhci_free_streams;
  drv->get_frame_number = xhci_get_frame;
  drv->find_raw_port_number = xhci_find_raw_port_number;
  drv->map_urb_for_dma = xhci_map_urb_for_dma;
  drv->update_device = xhci_lpm_nop;
  drv->set_usb2_hw_lpm = xhci_lpm_state_nop;
  drv->enable_usb3_lpm_timeout = xhci_lpm_state_nop;
  drv->disable_usb3_lpm_timeout = xhci_lpm_state_nop;
  if (!over) return;
  drv->hcd_priv_size += over->extra_priv_size;
  if (over->reset) drv->reset = over->reset;
  if (over->start) drv->start = over->start;
  if (over->check_bandwidth) drv->check_bandwidth = over->check_bandwidth;
  if (over->reset_bandwidth) drv->reset_bandwidth = over->reset_bandwidth;
}

namespace {

// HP workstations whose USB 3 ports can fall into compliance mode.
bool xhci_compliance_mode_system(void) {
  const char *vendor = dmi_get_system_info(DMI_SYS_VENDOR);
  const char *product = dmi_get_system_info(DMI_PRODUCT_NAME);
  if (!vendor || !product || !strstr(vendor, "Hewlett-Packard")) return false;
  return strstr(product, "Z420") || strstr(product, "Z620") || strstr(product, "Z820") ||
         strstr(product, "Z1 Workstation");
}

// The shared instance: its speed class from the USB 3 root hub's minor
// revision.
void xhci_setup_usb3(struct xhci_controller *xhci, struct usb_hcd *hcd) {
  u8 minor = xhci->usb3_rhub.min_rev;
  struct usb_device *rh = hcd->self.root_hub;
  if (minor == 0x01 || (minor >= 0x10 && minor <= 0x1f)) {
    hcd->speed = HCD_USB31;
    if (rh) rh->speed = USB_SPEED_SUPER_PLUS;
  } else if (minor >= 0x20 && minor <= 0x2f) {
    hcd->speed = HCD_USB32;
    if (rh) {
      rh->speed = USB_SPEED_SUPER_PLUS;
      rh->rx_lanes = 2;
      rh->tx_lanes = 2;
    }
  }
  // The release's minor digit: 0x01 is the old form of 3.1, others are
  // kept as 0xMn.
  unsigned int digit = minor == 0x01 ? 1 : minor >> 4;
  dev_info(xhci->dev, "Host supports USB 3.%x %sSuperSpeed\n", digit, minor >= 0x10 ? "Enhanced " : "");
  // The USB 3 root hub's instance: its ports' change events poll it.
  xhci->usb3_hcd = hcd;
  xhci->usb3_rhub.hcd = hcd;
}

}  // namespace

// The reset work of both instances; the primary does the controller's.
int xhci_gen_setup(struct usb_hcd *hcd, xhci_get_quirks_fn get_quirks) {
  struct xhci_controller *xhci = hcd_to_xhci(hcd);
  hcd->self.sg_tablesize = ~0u;
  hcd->self.no_sg_constraint = 1;
  hcd->self.no_stop_on_short = 1;
  if (!usb_hcd_is_primary_hcd(hcd)) {
    xhci_setup_usb3(xhci, hcd);
    return 0;
  }
  xhci->usb2_hcd = hcd;
  xhci->usb2_rhub.hcd = hcd;
  hcd->speed = HCD_USB2;
  if (hcd->self.root_hub) hcd->self.root_hub->speed = USB_SPEED_HIGH;
  hcd->has_tt = 1;
  mutex_init(&xhci->mutex);
  xhci->cap_regs = (u8 *)hcd->regs;
  if (!xhci->dev) xhci->dev = hcd->self.controller;
  xhci_read_params(xhci, get_quirks);
  int ret = xhci_controller_halt(xhci);
  if (ret) return ret;
  // Quirk bit 32's zeroing of 64-bit base registers applies only behind an
  // IOMMU; this platform has none.
  ret = xhci_controller_reset(xhci, XHCI_RESET_LONG_USEC);
  if (ret) return ret;
  struct device *dev = hcd->self.sysdev ? hcd->self.sysdev : hcd->self.controller;
  if (dev) {
    u64 mask = 0xffffffffull;
    if (xhci->quirks & (1ull << 23)) {
      xhci->hcc_params1 &= ~1u;
    } else if ((xhci->hcc_params1 & 1u) && !dma_set_mask(dev, ~0ull)) {
      mask = ~0ull;
    }
    dma_set_mask(dev, mask);
    dma_set_coherent_mask(dev, mask);
  }
  xhci_link_quirk_check(xhci);
  ret = xhci_memory_setup(xhci, GFP_KERNEL);  // halts and resets on failure
  if (ret) return ret;
  // trace: "Finished xhci_init"
  if (xhci_compliance_mode_system()) {
    xhci->quirks |= XHCI_COMP_MODE_QUIRK;
    xhci_compliance_timer_start(xhci);
  }
  dev_info(xhci->dev, "hcc params 0x%08x hci version 0x%x quirks 0x%016llx\n", xhci->hcc_params1,
           xhci->hci_version, (unsigned long long)xhci->quirks);
  return 0;
}

void xhci_declare_dead(struct xhci_controller *xhci) {
  if (xhci->run_state & XHCI_STATE_DYING) return;
  dev_err(xhci->dev, "xHCI host controller not responding, assume dead\n");
  xhci->run_state |= XHCI_STATE_DYING;
  if (xhci->cmd_ring) xhci_flush_commands(xhci);
  for (unsigned int slot = 1; slot < XHCI_MAX_SLOTS; slot++)
    if (xhci->devs[slot])
      for (unsigned int i = 0; i < XHCI_ENDPOINTS; i++) xhci_kill_endpoint_urbs(xhci, slot, i);
  if (!(xhci->run_state & XHCI_STATE_REMOVING) && xhci->usb2_hcd) usb_hc_died(xhci->usb2_hcd);
}

namespace {

struct pci_dev *xhci_pci_of(struct usb_hcd *hcd) {
  struct device *dev = hcd->self.controller;
  return dev && dev->bus == &pci_bus_type ? to_pci_dev(dev) : nullptr;
}

}  // namespace

// The interrupt entry of the line and of the MSI vectors.
irqreturn_t xhci_irq(struct usb_hcd *hcd) {
  struct xhci_controller *xhci = hcd_to_xhci(hcd);
  irqreturn_t ret = IRQ_CLAIMED;
  unsigned long flags;
  spin_lock_irqsave(&xhci->lock, flags);
  u32 status = xhci_readl(op_reg(xhci, XHCI_OP_USBSTS));
  if (status == 0xffffffffu) {
    xhci_declare_dead(xhci);
  } else if (!(status & STS_EINT)) {
    ret = IRQ_UNCLAIMED;
  } else if (status & STS_FATAL) {
    dev_warn(xhci->dev, "WARNING: Host System Error\n");
    xhci_controller_halt(xhci);
  } else {
    // USBSTS's event-interrupt bit is write 1 to clear; the others written
    // as 0 are left alone.
    xhci_writel(STS_EINT, op_reg(xhci, XHCI_OP_USBSTS));
    if (!hcd->msi_enabled && !hcd->msix_enabled) {
      u32 iman = xhci_readl(xhci->ir_set + XHCI_IR_IMAN);
      xhci_writel(iman | IMAN_IP, xhci->ir_set + XHCI_IR_IMAN);
    }
    if (xhci->run_state & (XHCI_STATE_DYING | XHCI_STATE_HALTED)) {
      // trace: "xHCI dying, ignoring interrupt. Shouldn't IRQs be disabled?"
      u64 erdp = xhci_read64(xhci->ir_set + XHCI_IR_ERDP);
      xhci_write64(erdp | ERST_EHB, xhci->ir_set + XHCI_IR_ERDP);
    } else {
      xhci_event_loop(xhci);
    }
  }
  spin_unlock_irqrestore(&xhci->lock, flags);
  return ret;
}

irqreturn_t xhci_msi_irq(int, void *hcd) { return xhci_irq((struct usb_hcd *)hcd); }

namespace {

void xhci_free_irq(struct xhci_controller *xhci) {
  struct usb_hcd *hcd = xhci->usb2_hcd;
  if (!hcd || (xhci->quirks & XHCI_PLAT) || hcd->irq > 0) return;
  struct pci_dev *pdev = xhci_pci_of(hcd);
  if (!pdev) return;
  if (hcd->msix_enabled) {
    for (unsigned int i = 0; i < xhci->msix_count; i++) free_irq((unsigned int)pci_irq_vector(pdev, i), hcd);
  } else if (hcd->msi_enabled) {
    free_irq((unsigned int)pci_irq_vector(pdev, 0), hcd);
  }
  pci_free_irq_vectors(pdev);
  hcd->msix_enabled = 0;
  hcd->msi_enabled = 0;
}

// MSI-X (one vector per interrupter, at most two), then one MSI vector.
int xhci_setup_msix(struct xhci_controller *xhci, struct usb_hcd *hcd, struct pci_dev *pdev) {
  xhci->msix_count = xhci_msix_vector_count(xhci);
  int ret = pci_alloc_irq_vectors(pdev, xhci->msix_count, xhci->msix_count, PCI_IRQ_MSIX);
  if (ret < 0) {
    // trace: "Failed to enable MSI-X"
    return ret;
  }
  for (unsigned int i = 0; i < xhci->msix_count; i++) {
    ret = request_irq((unsigned int)pci_irq_vector(pdev, i), xhci_msi_irq, 0, "xhci_hcd", hcd);
    if (ret) {
      // trace: "disable MSI-X interrupt"
      while (i--) free_irq((unsigned int)pci_irq_vector(pdev, i), hcd);
      pci_free_irq_vectors(pdev);
      return ret;
    }
  }
  hcd->msix_enabled = 1;
  return 0;
}

int xhci_setup_msi(struct usb_hcd *hcd, struct pci_dev *pdev) {
  int ret = pci_alloc_irq_vectors(pdev, 1, 1, PCI_IRQ_MSI);
  if (ret < 0) {
    // trace: "failed to allocate MSI entry"
    return ret;
  }
  ret = request_irq((unsigned int)pci_irq_vector(pdev, 0), xhci_msi_irq, 0, "xhci_hcd", hcd);
  if (ret) {
    // trace: "disable MSI interrupt"
    pci_free_irq_vectors(pdev);
    return ret;
  }
  hcd->msi_enabled = 1;
  return 0;
}

int xhci_try_enable_msi(struct xhci_controller *xhci, struct usb_hcd *hcd) {
  struct pci_dev *pdev = xhci_pci_of(hcd);
  if (!(xhci->quirks & XHCI_BROKEN_MSI) && pdev) {
    // The line the framework may have requested gives way to the vectors.
    if (hcd->irq) {
      free_irq(hcd->irq, hcd);
      hcd->irq = 0;
    }
    if (!xhci_setup_msix(xhci, hcd, pdev) || !xhci_setup_msi(hcd, pdev)) return 0;
  }
  unsigned int line = pdev ? pdev->irq : 0;
  if (!line) {
    dev_err(xhci->dev, "No msi-x/msi found and no IRQ in BIOS\n");
    return -EINVAL;
  }
  if (!hcd->irq_descr[0]) {
    snprintf(hcd->irq_descr, sizeof(hcd->irq_descr), "%s:usb%d", hcd->driver->description, hcd->self.busnum);
    int ret = request_irq(line, usb_hcd_irq, IRQ_REQ_SHARED, hcd->irq_descr, hcd);
    if (ret) {
      dev_err(xhci->dev, "request interrupt %d failed\n", line);
      return ret;
    }
    hcd->irq = line;
  } else if (!hcd->irq) {
    int ret = request_irq(line, usb_hcd_irq, IRQ_REQ_SHARED, hcd->irq_descr, hcd);
    if (ret) {
      dev_err(xhci->dev, "request interrupt %d failed\n", line);
      return ret;
    }
    hcd->irq = line;
  }
  return 0;
}

// Every USB 3 port has reached U0.
bool all_usb3_ports_u0(const struct xhci_controller *xhci) {
  unsigned int n = xhci->usb3_rhub.num_ports;
  u32 all = n >= 32 ? ~0u : (1u << n) - 1;
  return (xhci->port_status_u0 & all) == all;
}

void compliance_mode_recovery(struct wheel_timer *t) {
  struct xhci_controller *xhci = container_of(t, struct xhci_controller, comp_mode_recovery_timer);
  struct xhci_root_hub *rhub = &xhci->usb3_rhub;
  for (unsigned int i = 0; i < rhub->num_ports; i++) {
    u32 portsc = xhci_readl(rhub->ports[i]->portsc);
    if ((portsc & PORT_PLS_MASK) == XDEV_COMP_MODE) {
      // trace: "Compliance mode detected->port %d", "Attempting compliance mode recovery"
      if (xhci->usb3_hcd) usb_hcd_poll_rh_status(xhci->usb3_hcd);
    }
  }
  if (!all_usb3_ports_u0(xhci)) mod_timer(&xhci->comp_mode_recovery_timer, jiffies + 200);
}

// A failed start of the primary is never stopped, and its instance goes
// with the probe: the interrupts it took, the recovery timer, the AMD
// chipset reference and the memory of the set-up are given back here, as
// the stop would.
int xhci_run_failed(struct xhci_controller *xhci, int err) {
  xhci_free_irq(xhci);
  if (xhci->quirks & XHCI_COMP_MODE_QUIRK) del_timer(&xhci->comp_mode_recovery_timer);
  if (xhci->quirks & XHCI_AMD_PLL_FIX) usb_amd_dev_put();
  xhci_memory_teardown(xhci);
  return err;
}

}  // namespace

void xhci_compliance_timer_start(struct xhci_controller *xhci) {
  xhci->port_status_u0 = 0;
  init_timer_key(&xhci->comp_mode_recovery_timer, compliance_mode_recovery, 0, "xhci_comp_mode", nullptr);
  mod_timer(&xhci->comp_mode_recovery_timer, jiffies + 200);
  // trace: "Compliance mode recovery timer initialized"
}

int xhci_run(struct usb_hcd *hcd) {
  struct xhci_controller *xhci = hcd_to_xhci(hcd);
  hcd->uses_new_polling = 1;
  if (!usb_hcd_is_primary_hcd(hcd)) {
    if (xhci_controller_start(xhci)) {
      xhci_controller_halt(xhci);
      return -ENODEV;
    }
    hcd->state = HC_STATE_RUNNING;
    xhci->cmd_ring_state = CMD_RING_STATE_RUNNING;
    if (xhci->quirks & XHCI_NEC_HOST) xhci_cmd_doorbell(xhci);
    // trace: "Finished xhci_run for USB3 roothub"
    return 0;
  }
  // trace: "xhci_run"
  if (!(xhci->quirks & XHCI_PLAT)) {
    int ret = xhci_try_enable_msi(xhci, hcd);
    if (ret) return xhci_run_failed(xhci, ret);
  }
  // trace: "ERST deq = 64'h%0lx"
  xhci_interrupter_enable(xhci);
  if (xhci->quirks & XHCI_NEC_HOST) {
    struct xhci_command *cmd = xhci_cmd_new(xhci, false, GFP_ATOMIC);
    if (!cmd) return xhci_run_failed(xhci, -ENOMEM);
    // Queued with the ring not yet running: the run of the shared
    // instance rings the doorbell.  The set-up's halt marked the
    // controller halted, which refuses commands, so it is queued directly.
    u32 saved = xhci->run_state;
    xhci->run_state &= ~XHCI_STATE_HALTED;
    int ret = xhci_cmd_vendor(xhci, cmd, 0, 0, 0, TRB_TYPE(TRB_NEC_GET_FW));
    xhci->run_state = saved;
    if (ret) xhci_cmd_delete(xhci, cmd);
  }
  // trace: "Finished xhci_run for USB2 roothub"
  xhci_debugfs_init(xhci);
  return 0;
}

void xhci_stop(struct usb_hcd *hcd) {
  struct xhci_controller *xhci = hcd_to_xhci(hcd);
  mutex_lock(&xhci->mutex);
  if (!usb_hcd_is_primary_hcd(hcd)) {
    mutex_unlock(&xhci->mutex);
    return;
  }
  unsigned long flags;
  spin_lock_irqsave(&xhci->lock, flags);
  xhci->run_state |= XHCI_STATE_HALTED;
  xhci->cmd_ring_state = CMD_RING_STATE_STOPPED;
  xhci_controller_halt(xhci);
  xhci_controller_reset(xhci, XHCI_RESET_SHORT_USEC);
  spin_unlock_irqrestore(&xhci->lock, flags);
  xhci_free_irq(xhci);
  // The recovery timer may still be pending when the last USB 3 port has
  // just reached U0; it reads the ports freed below, so it goes either way.
  if (xhci->quirks & XHCI_COMP_MODE_QUIRK) {
    del_timer(&xhci->comp_mode_recovery_timer);
    // trace (unless every USB 3 port has reached U0):
    // "%s: compliance mode recovery timer deleted"
  }
  if (xhci->quirks & XHCI_AMD_PLL_FIX) usb_amd_dev_put();
  // trace: "// Disabling event ring interrupts"
  u32 sts = xhci_readl(op_reg(xhci, XHCI_OP_USBSTS));
  xhci_writel((sts & ~0x1fffu) | STS_EINT, op_reg(xhci, XHCI_OP_USBSTS));
  if (xhci->ir_set) {
    u32 iman = xhci_readl(xhci->ir_set + XHCI_IR_IMAN);
    xhci_writel(iman & ~(IMAN_IP | IMAN_IE), xhci->ir_set + XHCI_IR_IMAN);
  }
  // trace: "cleaning up memory"
  xhci_memory_teardown(xhci);
  xhci_debugfs_exit(xhci);
  // trace: "xhci_stop completed - status = %x"
  mutex_unlock(&xhci->mutex);
}

void xhci_shutdown(struct usb_hcd *hcd) {
  struct xhci_controller *xhci = hcd_to_xhci(hcd);
  struct pci_dev *pdev = xhci_pci_of(hcd);
  if ((xhci->quirks & XHCI_SPURIOUS_REBOOT) && pdev) usb_disable_xhci_ports(pdev);
  struct usb_hcd *both[] = {xhci->usb2_hcd, xhci->usb3_hcd};
  for (struct usb_hcd *h : both) {
    if (!h) continue;
    clear_bit(HCD_FLAG_POLL_RH, &h->flags);
    del_timer(&h->rh_timer);
  }
  unsigned long flags;
  spin_lock_irqsave(&xhci->lock, flags);
  xhci_controller_halt(xhci);
  if (xhci->quirks & (XHCI_SPURIOUS_WAKEUP | XHCI_RESET_TO_DEFAULT))
    xhci_controller_reset(xhci, XHCI_RESET_SHORT_USEC);
  spin_unlock_irqrestore(&xhci->lock, flags);
  xhci_free_irq(xhci);
  // trace: "xhci_shutdown completed - status = %x"
}
