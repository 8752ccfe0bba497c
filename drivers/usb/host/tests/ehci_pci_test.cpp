// The EHCI PCI glue on made-up PCI functions (their configuration space)
// with the controller's registers served by the EHCI register model: the functions left to other drivers, the
// vendors' quirks before and after set-up (AMD-8111 refused, the MCP89's
// per-port change detection, no I/O watchdog for Intel, Genesys Logic's
// port count), the serial bus release number from the configuration
// space, and the debug port found in use.
#include "../../../pci/tests/fake_pci.h"
#include "ehci_model.h"

#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/pci.h"
#include "nolvo/string.h"

using namespace ehci;
using namespace ehci_model_ns;

namespace {

constexpr u32 MEM_BASE = 0xfd800000u;  // the model's window
constexpr int PCI_CAP_ID_DEBUG = 10;


void t_quirks(struct ktest *t) {
  static const struct {
    u16 vendor, device;
    u32 hcs;                 // HCSPARAMS: ports, companions, debug port
    bool debug_in_use;
    int probe;               // what probing gives
    const char *msg;
    unsigned ports;          // N_PORTS after set-up
    bool ppcd, io_watchdog, debug_kept;
    u8 sbrn;
  } cases[] = {
      {0x1234, 0x0001, 4 | (1u << 8) | (2u << 12), false, 0, nullptr, 4, true, true, false, 0x21},
      {0x17a0, 0x8084, 4 | (1u << 8) | (2u << 12), false, 0, nullptr, 2, true, true, false, 0x21},  // Genesys Logic
      {0x8086, 0x0811, 4, false, -ENODEV, nullptr, 0, false, false, false, 0},                         // left to others
      {0x8086, 0x24cd, 4 | (1u << 20), true, 0, "debug port 1 IN USE", 4, true, false, true, 0x21},
      {0x1022, 0x7463, 4, false, -EIO, "ignoring AMD8111 (errata)", 0, false, false, false, 0},
      {0x10de, 0x0d9d, 4, false, 0, "disable ppcd for nvidia mcp89", 4, false, true, false, 0x21},
  };
  for (const auto &c : cases) {
    static struct fake_pci fk;
    struct ehci_model *m = (struct ehci_model *)kzalloc(sizeof(struct ehci_model), GFP_KERNEL);
    KT_ASSERT_TRUE(t, m != nullptr);
    m->hcs = c.hcs;
    m->hcc = 1u << 18;  // per-port change detection
    m->io.kind = IORESOURCE_MEM;
    m->io.bus_start = MEM_BASE;
    m->io.len = WINDOW;
    m->io.cookie = m->window;
    m->io.read = model_read;
    m->io.write = model_write;
    KT_ASSERT_EQ(t, iomap_model_add(&m->io), 0);
    if (c.debug_in_use) m->op[(0xa0 - CAPLEN) / 4] = 1u << 28;
    fake_pci_begin(&fk);
    struct fake_fn *fn = fake_fn_add(&fk, 0, (u8)PCI_DEVFN(4, 0), c.vendor, c.device, 0x0c0320, 0);
    KT_ASSERT_TRUE(t, fn != nullptr);
    fake_poke(fn, 0x60, 1, 0x21);  // SBRN, told apart from the default 0x20
    u8 cap = fake_cap(fn, PCI_CAP_ID_DEBUG, 4);
    fake_poke(fn, cap + 2, 2, (1u << 13) | 0xa0);  // BAR 1 (bits 29-31 of the dword), offset 0xa0
    KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
    struct pci_dev *pdev = fake_pci_dev(&fk, 0, (u8)PCI_DEVFN(4, 0));
    KT_ASSERT_TRUE(t, pdev != nullptr);
    static const struct pci_id_entry id = {PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0x0c0320, 0xffffff, 0};
    ktest_capture_buffer<4096> cap_log;
    if (c.probe == -ENODEV) {
      KT_EXPECT_EQ(t, ehci_pci_probe(pdev, &id), -ENODEV);  // before anything is touched
      KT_EXPECT_TRUE(t, dev_get_drvdata(&pdev->dev) == nullptr);
    } else {
      // The glue's driver table on the function, its registers served by the model.
      struct usb_hcd *hcd = usb_create_hcd(ehci_pci_driver_ops(), &pdev->dev, pci_name(pdev));
      KT_ASSERT_TRUE(t, hcd != nullptr);
      hcd->regs = m->window;
      cap_log.start();
      int r = usb_add_hcd(hcd, 0, 0);
      cap_log.stop();
      KT_EXPECT_EQ(t, r, c.probe);
      if (c.msg) KT_EXPECT_TRUE(t, cap_log.has(c.msg));
      if (r == 0) {
        struct ehci_hcd *e = hcd_to_ehci(hcd);
        KT_EXPECT_EQ(t, HCS_N_PORTS(e->hcs_params), c.ports);
        KT_EXPECT_EQ(t, (bool)e->has_ppcd, c.ppcd);
        KT_EXPECT_EQ(t, (e->command & CMD_PPCEE) != 0, c.ppcd);
        KT_EXPECT_EQ(t, (bool)e->need_io_watchdog, c.io_watchdog);
        KT_EXPECT_EQ(t, e->debug != nullptr, c.debug_kept);
        KT_EXPECT_EQ(t, e->sbrn, c.sbrn);
        KT_EXPECT_EQ(t, (int)e->rh_state, (int)EHCI_RH_RUNNING);
        usb_remove_hcd(hcd);
      }
      usb_put_hcd(hcd);
    }
    fake_pci_end(&fk);
    iomap_model_remove(&m->io);
    kfree(m);
  }
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_quirks),
};

}  // namespace

KTEST_SUITE(ehci_pci, cases);
