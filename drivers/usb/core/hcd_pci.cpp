// The PCI glue of the host-controller framework: probe, remove and shutdown
// for the PCI drivers of EHCI, OHCI, UHCI and xHCI controllers, with the
// coupling of an EHCI controller to the OHCI/UHCI companions of its slot.
#include "nolvo/errno.h"
#include "nolvo/io.h"
#include "nolvo/ioport.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/rwsem.h"
#include "nolvo/usb_hcd.h"
#include "nolvo/usb_pci_quirks.h"
#include "usb_internal.h"

namespace {

constexpr u32 CL_UHCI = 0x0c0300, CL_OHCI = 0x0c0310, CL_EHCI = 0x0c0320;

// Orders an EHCI controller's registration against its companions'.
DECLARE_RWSEM(companions_rwsem);

bool is_usb11_class(u32 cls) { return (cls & ~0x10u) == CL_UHCI; }  // UHCI or OHCI
bool below_usb3(const struct usb_host_driver_ops *driver) { return (driver->flags & HCD_MASK) < HCD_USB3; }

using companion_fn = void (*)(struct pci_dev *pdev, struct usb_hcd *hcd, struct pci_dev *companion,
                              struct usb_hcd *companion_hcd);

// Calls fn for every other function of the slot that is a UHCI, OHCI or EHCI
// controller bound to a framework driver and having a root hub.
void for_each_companion(struct pci_dev *pdev, struct usb_hcd *hcd, companion_fn fn) {
  unsigned int slot = PCI_SLOT(pdev->devfn);
  for (unsigned int func = 0; func < 8; func++) {
    struct pci_dev *companion = pci_get_slot(pdev->bus, PCI_DEVFN(slot, func));
    if (!companion) continue;
    if (companion != pdev && (companion->class_code == CL_UHCI || companion->class_code == CL_OHCI ||
                              companion->class_code == CL_EHCI) &&
        companion->bound_driver) {
      struct usb_hcd *companion_hcd = (struct usb_hcd *)dev_get_drvdata(&companion->dev);
      if (companion_hcd && companion_hcd->self.root_hub) fn(pdev, hcd, companion, companion_hcd);
    }
    pci_dev_put(companion);
  }
}

// Before an EHCI controller is added: its full-speed companions go unconfigured (root hub locked).
void ehci_pre_add(struct pci_dev *, struct usb_hcd *, struct pci_dev *companion, struct usb_hcd *companion_hcd) {
  if (!is_usb11_class(companion->class_code)) return;
  struct usb_device *udev = companion_hcd->self.root_hub;
  usb_lock_device(udev);
  usb_set_configuration(udev, 0);
}

// After it was added: they learn their high-speed companion and are configured again.
void ehci_post_add(struct pci_dev *pdev, struct usb_hcd *hcd, struct pci_dev *companion,
                   struct usb_hcd *companion_hcd) {
  if (!is_usb11_class(companion->class_code)) return;
  struct usb_device *udev = companion_hcd->self.root_hub;
  if (dev_get_drvdata(&pdev->dev)) {  // the EHCI add succeeded
    companion_hcd->self.hs_companion = &hcd->self;
    usb_set_configuration(udev, 1);
  }
  usb_unlock_device(udev);
}

// A full-speed controller added after its EHCI function learns its high-speed companion.
void non_ehci_add(struct pci_dev *pdev, struct usb_hcd *hcd, struct pci_dev *companion,
                  struct usb_hcd *companion_hcd) {
  if (is_usb11_class(pdev->class_code) && companion->class_code == CL_EHCI)
    hcd->self.hs_companion = &companion_hcd->self;
}

// Removal of an EHCI controller: its companions lose their high-speed companion.
void ehci_remove(struct pci_dev *, struct usb_hcd *, struct pci_dev *companion, struct usb_hcd *companion_hcd) {
  if (is_usb11_class(companion->class_code)) companion_hcd->self.hs_companion = nullptr;
}

}  // namespace

int usb_hcd_pci_probe(struct pci_dev *dev, const struct pci_id_entry *id, const struct usb_host_driver_ops *driver) {
  struct usb_hcd *hcd;
  int retval, hcd_irq = 0;

  if (usb_disabled()) return -ENODEV;
  if (!id || !driver) return -EINVAL;
  if (pci_enable_device(dev) < 0) return -ENODEV;

  // USB 3 drivers manage their own interrupts.
  if (below_usb3(driver)) {
    retval = pci_alloc_irq_vectors(dev, 1, 1, PCI_IRQ_LEGACY | PCI_IRQ_MSI);
    if (retval < 0) {
      dev_err(&dev->dev, "Found HC with no IRQ. Check BIOS/PCI %s setup!\n", pci_name(dev));
      retval = -ENODEV;
      goto disable_pci;
    }
    hcd_irq = pci_irq_vector(dev, 0);
  }

  hcd = usb_create_hcd(driver, &dev->dev, pci_name(dev));
  if (!hcd) {
    retval = -ENOMEM;
    goto free_irq_vectors;
  }
  hcd->amd_resume_bug = usb_hcd_amd_remote_wakeup_quirk(dev) &&
                        ((driver->flags & HCD_MASK) == HCD_USB11 || (driver->flags & HCD_MASK) == HCD_USB3);

  if (driver->flags & HCD_MEMORY) {
    hcd->rsrc_start = pci_resource_start(dev, 0);
    hcd->rsrc_len = pci_resource_len(dev, 0);
    if (!request_mem_region(hcd->rsrc_start, hcd->rsrc_len, driver->description)) {
      dev_dbg(&dev->dev, "controller already in use\n");
      retval = -EBUSY;
      goto put_hcd;
    }
    hcd->regs = ioremap(hcd->rsrc_start, (unsigned long)hcd->rsrc_len);
    if (!hcd->regs) {
      dev_dbg(&dev->dev, "error mapping memory\n");
      retval = -EFAULT;
      goto release_mem_region;
    }
  } else {
    int region;
    for (region = 0; region < PCI_STD_RESOURCE_END + 1; region++) {
      if (!(pci_resource_flags(dev, region) & IORESOURCE_IO)) continue;
      hcd->rsrc_start = pci_resource_start(dev, region);
      hcd->rsrc_len = pci_resource_len(dev, region);
      if (request_region(hcd->rsrc_start, hcd->rsrc_len, driver->description)) break;
    }
    if (region == PCI_STD_RESOURCE_END + 1) {
      dev_dbg(&dev->dev, "no i/o regions available\n");
      retval = -EBUSY;
      goto put_hcd;
    }
  }

  pci_set_master(dev);

  if (dev->class_code == CL_EHCI) {
    down_write(&companions_rwsem);
    dev_set_drvdata(&dev->dev, hcd);
    for_each_companion(dev, hcd, ehci_pre_add);
    retval = usb_add_hcd(hcd, (unsigned int)hcd_irq, IRQ_REQ_SHARED);
    if (retval != 0) dev_set_drvdata(&dev->dev, nullptr);
    for_each_companion(dev, hcd, ehci_post_add);
    up_write(&companions_rwsem);
  } else {
    down_read(&companions_rwsem);
    dev_set_drvdata(&dev->dev, hcd);
    retval = usb_add_hcd(hcd, (unsigned int)hcd_irq, IRQ_REQ_SHARED);
    if (retval != 0)
      dev_set_drvdata(&dev->dev, nullptr);
    else
      for_each_companion(dev, hcd, non_ehci_add);
    up_read(&companions_rwsem);
  }
  if (retval != 0) goto unmap_registers;

  dev->dev.power.can_wakeup = true;
  dev->dev.power.should_wakeup = true;
  return 0;

unmap_registers:
  if (driver->flags & HCD_MEMORY) {
    iounmap(hcd->regs);
  release_mem_region:
    release_mem_region(hcd->rsrc_start, hcd->rsrc_len);
  } else {
    release_region(hcd->rsrc_start, hcd->rsrc_len);
  }
put_hcd:
  usb_put_hcd(hcd);
free_irq_vectors:
  if (below_usb3(driver)) pci_free_irq_vectors(dev);
disable_pci:
  pci_disable_device(dev);
  dev_err(&dev->dev, "init %s fail, %d\n", pci_name(dev), retval);
  return retval;
}

void usb_hcd_pci_remove(struct pci_dev *dev) {
  struct usb_hcd *hcd = (struct usb_hcd *)dev_get_drvdata(&dev->dev);
  if (!hcd) return;
  const struct usb_host_driver_ops *driver = hcd->driver;

  // One call of the handler lets the driver notice a controller that went away.
  unsigned long flags;
  local_irq_save(flags);
  usb_hcd_irq(0, hcd);
  local_irq_restore(flags);

  if (dev->class_code == CL_EHCI) {
    down_write(&companions_rwsem);
    for_each_companion(dev, hcd, ehci_remove);
    usb_remove_hcd(hcd);
    dev_set_drvdata(&dev->dev, nullptr);
    up_write(&companions_rwsem);
  } else {
    down_read(&companions_rwsem);
    hcd->self.hs_companion = nullptr;
    usb_remove_hcd(hcd);
    dev_set_drvdata(&dev->dev, nullptr);
    up_read(&companions_rwsem);
  }

  if (driver->flags & HCD_MEMORY) {
    iounmap(hcd->regs);
    release_mem_region(hcd->rsrc_start, hcd->rsrc_len);
  } else {
    release_region(hcd->rsrc_start, hcd->rsrc_len);
  }
  usb_put_hcd(hcd);
  if (below_usb3(driver)) pci_free_irq_vectors(dev);
  pci_disable_device(dev);
}

void usb_hcd_pci_shutdown(struct pci_dev *dev) {
  struct usb_hcd *hcd = (struct usb_hcd *)dev_get_drvdata(&dev->dev);
  if (!hcd) return;
  if (hcd_flag(hcd, HCD_FLAG_HW_ACCESSIBLE) && hcd->driver->shutdown) {
    hcd->driver->shutdown(hcd);
    if (usb_hcd_is_primary_hcd(hcd) && hcd->irq > 0) free_irq(hcd->irq, hcd);
    pci_disable_device(dev);
  }
}
