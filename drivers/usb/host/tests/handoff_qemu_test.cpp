// QEMU's USB controllers after the start-up hand-off, booted with
// usbcore.nousb so that no driver touches them afterwards: the OHCI the
// firmware left running (with a keyboard on it) is reset with its
// interrupt sources off, the EHCI is halted with its legacy SMI enables clear,
// the xHCI is halted with its interrupts off.
#include "nolvo/kernel.h"
#include "nolvo/iomap.h"
#include "nolvo/ktest.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"

namespace {

// Each controller of `cls` on the machine: `check` with its registers.
int for_each_controller(struct ktest *t, u32 cls, void (*check)(struct ktest *t, struct pci_dev *pdev, u8 *regs)) {
  int n = 0;
  struct pci_dev *pdev = nullptr;
  while ((pdev = pci_get_class(cls, pdev))) {
    u8 *regs = (u8 *)pci_iomap(pdev, 0, 0);
    if (!KT_EXPECT_TRUE(t, regs != nullptr)) continue;
    printk(KERN_INFO "usb_handoff: %s: class %06x\n", pci_name(pdev), cls);
    check(t, pdev, regs);
    pci_iounmap(pdev, regs);
    n++;
  }
  return n;
}

void t_ohci(struct ktest *t) {
  int n = for_each_controller(t, 0x0c0310, [](struct ktest *kt, struct pci_dev *, u8 *regs) {
    u32 control = ioread32(regs + 0x04);
    printk(KERN_INFO "usb_handoff: HcControl %08x HcInterruptEnable %08x\n", control, ioread32(regs + 0x10));
    // Out of the operational state the firmware left (0xb7: lists on):
    // the software reset ends in USBSUSPEND with every list off.
    KT_EXPECT_TRUE(kt, (control & 0xc0) != 0x80);
    KT_EXPECT_EQ(kt, control & 0x3c, 0u);
    KT_EXPECT_EQ(kt, control & 0x100, 0u);             // no SMI routing
    KT_EXPECT_EQ(kt, ioread32(regs + 0x10) & 0x4000007fu, 0u);  // no interrupt source enabled
    KT_EXPECT_EQ(kt, ioread32(regs + 0x08) & 1, 0u);   // the reset finished
    KT_EXPECT_EQ(kt, ioread32(regs + 0x34) & 0x3fff, 0x2edfu);  // frame interval kept
  });
  KT_EXPECT_EQ(t, n, 1);
}

void t_ehci(struct ktest *t) {
  int n = for_each_controller(t, 0x0c0320, [](struct ktest *kt, struct pci_dev *pdev, u8 *regs) {
    u8 *op = regs + ioread8(regs);
    u32 hcc = ioread32(regs + 8), legctl = 0;
    int eecp = (hcc >> 8) & 0xff;
    printk(KERN_INFO "usb_handoff: USBCMD %08x USBSTS %08x USBINTR %08x EECP %02x\n", ioread32(op), ioread32(op + 4),
              ioread32(op + 8), eecp);
    KT_EXPECT_EQ(kt, ioread32(op) & 1, 0u);
    KT_EXPECT_EQ(kt, ioread32(op + 4) & (1u << 12), 1u << 12);
    KT_EXPECT_EQ(kt, ioread32(op + 8), 0u);
    KT_EXPECT_EQ(kt, eecp, 0x68);
    pci_read_config_dword(pdev, 0x6c, &legctl);
    KT_EXPECT_EQ(kt, legctl & 0xffff, 0u);  // the SMI enables
    u32 legsup = 0;
    pci_read_config_dword(pdev, 0x68, &legsup);
    KT_EXPECT_EQ(kt, legsup & (1u << 16), 0u);
  });
  KT_EXPECT_EQ(t, n, 1);
}

void t_xhci(struct ktest *t) {
  int n = for_each_controller(t, 0x0c0330, [](struct ktest *kt, struct pci_dev *, u8 *regs) {
    u8 *op = regs + ioread8(regs);
    printk(KERN_INFO "usb_handoff: USBCMD %08x USBSTS %08x\n", ioread32(op), ioread32(op + 4));
    KT_EXPECT_EQ(kt, ioread32(op) & 0x40d, 0u);
    KT_EXPECT_EQ(kt, ioread32(op + 4) & 1, 1u);
  });
  KT_EXPECT_EQ(t, n, 1);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_ohci),
    KTEST_CASE(t_ehci),
    KTEST_CASE(t_xhci),
};

} // namespace

KTEST_SUITE_CONFIGURED(usb_handoff, cases);
KTEST_CONFIG(usb_handoff, "pc",
             "-device pci-ohci,id=ohci -device usb-kbd,bus=ohci.0 -device usb-ehci -device qemu-xhci",
             "usbcore.nousb=1");
KTEST_CONFIG(usb_handoff, "q35",
             "-machine q35 -device pci-ohci,id=ohci -device usb-kbd,bus=ohci.0 -device usb-ehci -device qemu-xhci",
             "usbcore.nousb=1");
