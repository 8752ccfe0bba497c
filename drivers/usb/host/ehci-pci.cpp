// The EHCI PCI glue "ehci-pci": the device table, the functions left to
// other drivers, and the PCI set-up that applies the vendors' quirks, finds
// the debug port, runs the generic set-up and fixes what it cannot know.
#include "ehci.h"

#include "nolvo/device.h"
#include "nolvo/dma-mapping.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/usb.h"
#include "nolvo/usb_pci_quirks.h"

namespace ehci {

static const char hcd_name[] = "ehci-pci";

constexpr u16 PCI_VENDOR_ATI = 0x1002, PCI_VENDOR_AMD = 0x1022, PCI_VENDOR_TOSHIBA = 0x102f,
              PCI_VENDOR_NEC = 0x1033, PCI_VENDOR_STMICRO = 0x104a, PCI_VENDOR_NVIDIA = 0x10de,
              PCI_VENDOR_VIA = 0x1106, PCI_VENDOR_GENESYS = 0x17a0, PCI_VENDOR_NETMOS = 0x192e,
              PCI_VENDOR_HUAWEI = 0x19e5, PCI_VENDOR_ASPEED = 0x1a03, PCI_VENDOR_INTEL = 0x8086,
              PCI_VENDOR_MOSCHIP = 0x9710;
constexpr int PCI_CAP_ID_EHCI_DEBUG = 10;

// Intel functions other drivers take.
static bool is_refused(const struct pci_dev *pdev) {
  // A match makes the probe return -ENODEV before any set-up, so the function stays free for
  // another driver although the class entry in pci_ids covers it.
  return pdev->vendor == PCI_VENDOR_INTEL &&
         (pdev->device == 0x0811 || pdev->device == 0x0829 || pdev->device == 0xe006);
}

static void set_dummy_qh(struct usb_hcd *hcd, struct ehci_hcd *e) {
  e->use_dummy_qh = 1;
  dev_info(hcd->self.controller, "applying AMD SB700/SB800/Hudson-2/3 EHCI dummy qh workaround\n");
}

// The PCI set-up: the reset operation of the driver table.
int ehci_pci_prepare(struct usb_hcd *hcd) {
  struct ehci_hcd *e = hcd_to_ehci(hcd);
  struct pci_dev *pdev = to_pci_dev(hcd->self.controller);
  struct device *dev = hcd->self.controller;
  // This has to come first: the debug port code below reads HCSPARAMS through ehci_cap before
  // ehci_setup has run.
  e->caps = hcd->regs;

  // The flags are set ahead of ehci_setup so that the generic set-up finds them in place.
  switch (pdev->vendor) {
    case PCI_VENDOR_ATI:
      if (usb_amd_quirk_pll_check()) e->amd_pll_fix = 1;
      if (pdev->device == 0x4396) set_dummy_qh(hcd, e);
      if ((pdev->device == 0x4386 || pdev->device == 0x4396) && usb_amd_hang_symptom_quirk()) {
        dev_info(dev, "applying AMD SB600/SB700 USB freeze workaround\n");
        u8 tmp;
        pci_read_config_byte(pdev, 0x53, &tmp);
        pci_write_config_byte(pdev, 0x53, tmp | (1u << 3));
      }
      break;
    case PCI_VENDOR_AMD:
      if (usb_amd_quirk_pll_check()) e->amd_pll_fix = 1;
      if (pdev->device == 0x7463) {
        dev_info(dev, "ignoring AMD8111 (errata)\n");
        return -EIO;
      }
      if (pdev->device == 0x7808) set_dummy_qh(hcd, e);
      break;
    case PCI_VENDOR_TOSHIBA:
      if (pdev->device == 0x01b5) dev_warn(dev, "unsupported big endian Toshiba quirk\n");
      break;
    case PCI_VENDOR_NVIDIA:
      switch (pdev->device) {
        case 0x0068:
          // Revisions below 0xa4 lose selective suspend: the hub code then answers port suspend
          // with success and leaves the port alone.
          if (pdev->revision < 0xa4) e->no_selective_suspend = 1;
          break;
        case 0x003c:
        case 0x005b:
        case 0x00d8:
        case 0x00e8:
          // A 31-bit mask keeps coherent memory, which the controller reads and writes, below 2
          // GB. If it cannot be set, the set-up goes on with a warning.
          if (dma_set_coherent_mask(&pdev->dev, DMA_BIT_MASK(31)) < 0)
            dev_warn(dev, "can't enable NVidia workaround for >2GB RAM\n");
          break;
      }
      break;
    case PCI_VENDOR_VIA:
      // The mask accepts revisions 0x60 to 0x6f.
      if (pdev->device == 0x3104 && (pdev->revision & 0xf0) == 0x60) {
        u8 tmp;
        pci_read_config_byte(pdev, 0x4b, &tmp);
        if (!(tmp & 0x20)) pci_write_config_byte(pdev, 0x4b, tmp | 0x20);
      }
      break;
    case PCI_VENDOR_NETMOS:
      // has_tt makes the hub code keep full- and low-speed devices on this controller instead of
      // handing them to a companion.
      if (pdev->device == 0x0101) hcd->has_tt = 1;
      break;
    case PCI_VENDOR_HUAWEI:
      if (pdev->device == 0xa239) {
        dev_info(dev, "applying Synopsys HC workaround\n");
        e->has_synopsys_hc_bug = 1;
      }
      break;
    case PCI_VENDOR_ASPEED:
      if (pdev->device == 0x2603) {
        dev_info(dev, "applying Aspeed HC workaround\n");
        e->is_aspeed = 1;
      }
      break;
    case PCI_VENDOR_INTEL:
      if (pdev->device == 0x2e70) hcd->has_tt = 1;
      break;
    case PCI_VENDOR_MOSCHIP:
      dev_info(dev, "applying MosChip frame-index workaround\n");
      e->frame_index_bug = 1;
      break;
  }

  // The debug port, remembered only while the firmware uses it.
  e->debug = nullptr;
  u8 pos = pci_find_capability(pdev, PCI_CAP_ID_EHCI_DEBUG);
  if (pos) {
    u32 temp;
    pci_read_config_dword(pdev, pos, &temp);
    // The top three bits name the BAR, 1 being the first, and the 13 bits below them the offset in
    // it. A value of 0x20a0000a gives 1 and 0xa0, which is added to the registers already mapped.
    // Other BARs are ignored.
    if ((temp >> 29) == 1) {
      void *debug = (u8 *)e->caps + ((temp >> 16) & 0x1fff);
      u32 ctrl = ioread32(debug);
      u32 hcs = ioread32(ehci_cap(e, HCSPARAMS));
      dev_info(dev, "debug port %d%s\n", (int)HCS_DEBUG_PORT(hcs), (ctrl & (1u << 28)) ? " IN USE" : "");
      // Once e->debug is set, set_port_feature looks at the same bit 28 and refuses to change that
      // port while it is on.
      if (ctrl & (1u << 28)) e->debug = debug;
    }
  }

  int retval = ehci_setup(hcd);
  if (retval) return retval;

  if (pdev->vendor == PCI_VENDOR_NVIDIA && pdev->device == 0x0d9d) {
    dev_info(dev, "disable ppcd for nvidia mcp89\n");
    // With has_ppcd cleared, ehci_hub_status_data reads every port instead of going by the change
    // bits in USBSTS. The enable bit also leaves the cached command word, so that later writes
    // from it do not set it.
    e->has_ppcd = 0;
    e->command &= ~CMD_PPCEE;
  }
  if (pdev->vendor == PCI_VENDOR_AMD || pdev->vendor == PCI_VENDOR_NEC || pdev->vendor == PCI_VENDOR_INTEL)
    e->need_io_watchdog = 0;

  // Genesys Logic controllers report more ports than their companions serve.
  unsigned n = (HCS_N_CC(e->hcs_params) * HCS_N_PCC(e->hcs_params)) & 0xf;
  if (n && n < HCS_N_PORTS(e->hcs_params) && pdev->vendor == PCI_VENDOR_GENESYS)
    e->hcs_params = (e->hcs_params & ~0xfu) | n;

  if (!((pdev->vendor == PCI_VENDOR_HUAWEI && pdev->device == 0xa239) ||
        (pdev->vendor == PCI_VENDOR_STMICRO && pdev->device == 0xcc00)))
    pci_read_config_byte(pdev, 0x60, &e->sbrn);

  if (!device_can_wakeup(&pdev->dev.power)) {
    u16 port_wake;
    pci_read_config_word(pdev, 0x62, &port_wake);
    // A function not marked as able to wake the system is marked so after all if bit 0 of its port
    // wake register is set.
    if (port_wake & 1) {
      dev_warn(dev, "Enabling legacy PCI PM\n");
      pdev->dev.power.can_wakeup = true;
    }
  }
  pci_set_mwi(pdev);  // a failure changes nothing

  if (pdev->vendor == PCI_VENDOR_INTEL && pdev->device == 0x0939) ehci_op_write(e, 0x84, 0x007f007f);
  return 0;
}

static const struct ehci_overrides pci_overrides = {0, ehci_pci_prepare, nullptr};

static struct usb_host_driver_ops ehci_pci_hc_driver;

int ehci_pci_probe(struct pci_dev *pdev, const struct pci_id_entry *id) {
  if (is_refused(pdev)) return -ENODEV;
  return usb_hcd_pci_probe(pdev, id, &ehci_pci_hc_driver);
}

static void ehci_pci_remove(struct pci_dev *pdev) {
  // Undoes the pci_set_mwi of the set-up before the generic removal lets go of the device.
  pci_clear_mwi(pdev);
  usb_hcd_pci_remove(pdev);
}

// The first entry matches any vendor by the full EHCI class code. The second goes by vendor and
// device alone, as its class mask of 0 lets any class pass. The empty entry ends the table.
static const struct pci_id_entry pci_ids[] = {
    {PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0x0c0320, 0xffffff, 0},
    {PCI_VENDOR_STMICRO, 0xcc00, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
    {},
};

static struct pci_driver_record ehci_pci_driver = {
    .name = hcd_name,
    .id_table = pci_ids,
    .probe = ehci_pci_probe,
    .remove = ehci_pci_remove,
    .shutdown = usb_hcd_pci_shutdown,
};

const struct usb_host_driver_ops *ehci_pci_driver_ops(void) { return &ehci_pci_hc_driver; }

int ehci_pci_register(void) {
  if (usb_disabled()) return -ENODEV;
  pr_info("%s: EHCI PCI platform driver\n", hcd_name);
  // The operations table must be complete before the driver is registered: registration may at
  // once probe controllers that are present, and the probe passes this table on.
  ehci_init_driver(&ehci_pci_hc_driver, &pci_overrides);
  ehci_pci_hc_driver.pci_suspend = nullptr;
  ehci_pci_hc_driver.pci_resume = nullptr;
  return __pci_register_driver(&ehci_pci_driver, nullptr, "ehci_pci");
}

}  // namespace ehci

static int __init ehci_pci_init(void) { return ehci::ehci_pci_register(); }
device_initcall(ehci_pci_init);
