// Chipset services of USB PCI controllers: the AMD southbridge record with
// its PLL and prefetch workarounds, the Intel port switching between EHCI
// and xHCI, the ASMedia flow-control setting, the UHCI reset, and the
// hand-off of every USB controller from the firmware (a final PCI fix-up).
#pragma once

#include "nolvo/types.h"

struct pci_dev;

// Register layouts the hand-off and the host-controller drivers share.
enum : int {
  UHCI_USBLEGSUP = 0xc0,        // legacy support word in configuration space
  UHCI_USBLEGSUP_RWC = 0x8f00,  // the write-1-to-clear status bits and PIRQ off
  UHCI_USBLEGSUP_RO = 0x5040,   // read-only bits
  UHCI_USBCMD = 0,
  UHCI_USBINTR = 4,
  UHCI_USBCMD_RUN = 0x0001,
  UHCI_USBCMD_HCRESET = 0x0002,
  UHCI_USBCMD_EGSM = 0x0008,
  UHCI_USBCMD_CONFIGURE = 0x0040,
  UHCI_USBINTR_RESUME = 0x0002,
};

bool usb_amd_quirk_pll_check(void);
bool usb_amd_hang_symptom_quirk(void);
bool usb_amd_prefetch_quirk(void);
bool usb_hcd_amd_remote_wakeup_quirk(struct pci_dev *pdev);
void usb_amd_quirk_pll_disable(void);
void usb_amd_quirk_pll_enable(void);
void usb_amd_dev_put(void);
void sb800_prefetch(struct pci_dev *pdev, bool on);
bool usb_amd_pt_check_port(struct pci_dev *pdev, int port);

void uhci_reset_hc(struct pci_dev *pdev, unsigned long base);
int uhci_check_and_reset_hc(struct pci_dev *pdev, unsigned long base);

void usb_enable_intel_xhci_ports(struct pci_dev *xhci_pdev);
void usb_disable_xhci_ports(struct pci_dev *xhci_pdev);
void usb_asmedia_modifyflowcontrol(struct pci_dev *pdev);

// The final fix-up of class 0x0c03 functions (also called by tests).
void usb_early_handoff(struct pci_dev *pdev);
