// The PCI glue of the controller framework on made-up functions: a
// controller without an interrupt, probe and remove of a memory-mapped
// driver, and an EHCI function probed beside its bound OHCI companion.
#include "../../../pci/tests/fake_pci.h"

#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/pci.h"
#include "nolvo/string.h"
#include "nolvo/usb_hcd.h"

namespace {

enum : u32 { MEM_BASE = 0xe0200000u, BAR_SIZE = 0x1000u };



// What the drivers of the test saw.
struct {
  unsigned int started, stopped, irqs;
} seen;

int hc_start(struct usb_hcd *) { return seen.started++, 0; }
void hc_stop(struct usb_hcd *) { seen.stopped++; }
irqreturn_t hc_irq(struct usb_hcd *) { return seen.irqs++, IRQ_UNCLAIMED; }
int hc_status(struct usb_hcd *, char *) { return 0; }
int hc_control(struct usb_hcd *, u16 typeReq, u16, u16, char *buf, u16 wLength) {
  switch (typeReq) {
    case 0xa000:  // GetHubStatus
    case 0xa300:  // GetPortStatus: nothing connected
      memset(buf, 0, 4);
      return 0;
    case 0xa006:  // GetHubDescriptor: two ports
      if (wLength < 9) return -EPIPE;
      memset(buf, 0, 9);
      buf[0] = 9;
      buf[1] = 0x29;
      buf[2] = 2;
      return 9;
    default:
      return 0;
  }
}

constexpr struct usb_host_driver_ops make_ops(const char *name, int flags) {
  struct usb_host_driver_ops o = {};
  o.description = name;
  o.product_desc = name;
  o.flags = flags;
  o.irq = hc_irq;
  o.start = hc_start;
  o.stop = hc_stop;
  o.hub_status_data = hc_status;
  o.hub_control = hc_control;
  return o;
}

constinit const struct usb_host_driver_ops ohci_ops = make_ops("glue-ohci", HCD_MEMORY | HCD_USB11 | HCD_DMA);
constinit const struct usb_host_driver_ops ehci_ops = make_ops("glue-ehci", HCD_MEMORY | HCD_USB2 | HCD_DMA);
const struct pci_id_entry any_id = {PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0};
struct pci_driver_record companion_driver = {};

struct fake_pci fk;
struct fake_device fds[2];

// Functions 0 (OHCI) and 1 (EHCI) of slot 3, each with a BAR 0 of its own
// and, when `with_irq`, an interrupt line.
bool set_up(struct ktest *t, bool with_irq) {
  memset(&seen, 0, sizeof(seen));
  fake_pci_begin(&fk);
  static const u32 classes[2] = {0x0c0310, 0x0c0320};
  for (int f = 0; f < 2; f++) {
    struct fake_fn *fn = fake_fn_add(&fk, 0, (u8)PCI_DEVFN(3, f), 0x1234, (u16)(0x10 + f), classes[f], 0x80);
    if (!KT_EXPECT_TRUE(t, fn != nullptr)) return false;

    KT_EXPECT_EQ(t, fake_device_begin(&fds[f], fn), 0);
    fake_bar(fn, 0, BAR_SIZE, 0, MEM_BASE + (u32)f * BAR_SIZE);  // registers never touched: no model behind it
  }
  if (!KT_EXPECT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr)) return false;
  for (int f = 0; f < 2; f++) {
    struct pci_dev *pdev = fake_pci_dev(&fk, 0, (u8)PCI_DEVFN(3, f));
    if (!KT_EXPECT_TRUE(t, pdev != nullptr)) return false;
    KT_EXPECT_EQ(t, pci_claim_resource(pdev, 0), 0);
    pdev->irq = with_irq ? fds[f].irq : 0;
  }
  return true;
}

void tear_down() {
  fake_pci_end(&fk);
  for (auto &fd : fds) {
    fake_device_end(&fd);
    memset(&fd, 0, sizeof(fd));
  }
}

struct pci_dev *fn_dev(int f) { return fake_pci_dev(&fk, 0, (u8)PCI_DEVFN(3, f)); }
struct usb_hcd *hcd_of(int f) { return (struct usb_hcd *)dev_get_drvdata(&fn_dev(f)->dev); }

void t_no_irq(struct ktest *t) {
  // A full-speed controller whose function has no interrupt is refused.
  KT_ASSERT_TRUE(t, set_up(t, false));
  ktest_capture_buffer<1024> cap;
  cap.start();
  int r = usb_hcd_pci_probe(fn_dev(0), &any_id, &ohci_ops);
  cap.stop();
  KT_EXPECT_EQ(t, r, -ENODEV);
  KT_EXPECT_TRUE(t, cap.has("Found HC with no IRQ. Check BIOS/PCI"));
  KT_EXPECT_TRUE(t, cap.has("fail, -19"));
  KT_EXPECT_TRUE(t, hcd_of(0) == nullptr);
  KT_EXPECT_FALSE(t, pci_is_enabled(fn_dev(0)));
  // No id or no driver table: -22.
  KT_EXPECT_EQ(t, usb_hcd_pci_probe(fn_dev(0), nullptr, &ohci_ops), -EINVAL);
  KT_EXPECT_EQ(t, usb_hcd_pci_probe(fn_dev(0), &any_id, nullptr), -EINVAL);
  tear_down();
}

void t_probe_remove(struct ktest *t) {
  KT_ASSERT_TRUE(t, set_up(t, true));
  struct pci_dev *pdev = fn_dev(0);
  KT_ASSERT_EQ(t, usb_hcd_pci_probe(pdev, &any_id, &ohci_ops), 0);
  struct usb_hcd *hcd = hcd_of(0);
  KT_ASSERT_TRUE(t, hcd != nullptr);
  KT_EXPECT_EQ(t, hcd->rsrc_start, (u64)MEM_BASE);
  KT_EXPECT_EQ(t, hcd->rsrc_len, (u64)BAR_SIZE);
  KT_EXPECT_TRUE(t, hcd->regs != nullptr);
  KT_EXPECT_EQ(t, hcd->irq, fds[0].irq);
  KT_EXPECT_EQ(t, seen.started, 1u);
  KT_EXPECT_TRUE(t, pdev->bus_master_on);
  KT_EXPECT_TRUE(t, pdev->dev.power.should_wakeup);
  KT_EXPECT_TRUE(t, hcd->self.root_hub != nullptr && hcd->rh_registered);
  KT_EXPECT_TRUE(t, hcd->self.hs_companion == nullptr);  // no EHCI in the slot
  // The region is held: a second claim of the window is refused.
  KT_EXPECT_TRUE(t, request_mem_region(MEM_BASE, BAR_SIZE, "again") == nullptr);

  usb_hcd_pci_remove(pdev);
  KT_EXPECT_EQ(t, seen.irqs, 1u);  // the one call that lets a driver notice a lost controller
  KT_EXPECT_EQ(t, seen.stopped, 1u);
  KT_EXPECT_TRUE(t, hcd_of(0) == nullptr);
  KT_EXPECT_FALSE(t, pci_is_enabled(pdev));
  struct resource *again = request_mem_region(MEM_BASE, BAR_SIZE, "again");
  KT_EXPECT_TRUE(t, again != nullptr);
  if (again) release_mem_region(MEM_BASE, BAR_SIZE);
  usb_hcd_pci_remove(pdev);  // nothing without a controller
  tear_down();
}

void t_ehci_companion(struct ktest *t) {
  // The OHCI companion is bound first; then the EHCI function of its slot is probed.
  KT_ASSERT_TRUE(t, set_up(t, true));
  struct pci_dev *ohci = fn_dev(0), *ehci = fn_dev(1);
  KT_ASSERT_EQ(t, usb_hcd_pci_probe(ohci, &any_id, &ohci_ops), 0);
  ohci->bound_driver = &companion_driver;
  struct usb_hcd *ohcd = hcd_of(0);
  KT_ASSERT_TRUE(t, ohcd->self.root_hub->actconfig != nullptr);
  ktest_capture_buffer<4096> cap;
  cap.start();
  int r = usb_hcd_pci_probe(ehci, &any_id, &ehci_ops);
  cap.stop();
  KT_ASSERT_EQ(t, r, 0);
  struct usb_hcd *ehcd = hcd_of(1);
  KT_ASSERT_TRUE(t, ehcd != nullptr);
  KT_EXPECT_TRUE(t, ohcd->self.hs_companion == &ehcd->self);
  // The companion's root hub was unconfigured around the EHCI add and configured again.
  struct usb_device *orh = ohcd->self.root_hub;
  KT_EXPECT_TRUE(t, orh->actconfig != nullptr && orh->actconfig->desc.bConfigurationValue == 1);
  KT_EXPECT_EQ(t, orh->state, USB_STATE_CONFIGURED);
  // The hub driver found two hubs meanwhile: the EHCI root hub and the companion's, bound again.
  KT_EXPECT_EQ(t, cap.count("USB hub found"), 2u);
  KT_EXPECT_TRUE(t, ehcd->self.hs_companion == nullptr);
  // The companion's root hub was unlocked again.
  KT_EXPECT_TRUE(t, mutex_trylock(&ohcd->self.root_hub->dev.mutex));
  mutex_unlock(&ohcd->self.root_hub->dev.mutex);

  // Removing the EHCI controller clears the companion's link.
  usb_hcd_pci_remove(ehci);
  KT_EXPECT_TRUE(t, ohcd->self.hs_companion == nullptr);
  ohci->bound_driver = nullptr;
  usb_hcd_pci_remove(ohci);
  tear_down();
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_no_irq),
    KTEST_CASE(t_probe_remove),
    KTEST_CASE(t_ehci_companion),
};

}  // namespace

KTEST_SUITE(usb_hcd_pci, cases);
