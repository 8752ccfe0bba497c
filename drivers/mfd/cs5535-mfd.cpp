// The CS5535/CS5536 multi-function PCI function: each of its blocks
// (SMBus, GPIO, timers, power management) is decoded through a base
// address register of its own and becomes a platform device of its own.
#include "nolvo/kernel.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/ioport.h"
#include "nolvo/mfd.h"
#include "nolvo/pci.h"
#include "nolvo/platform_device.h"

namespace {

constexpr const char *DRV_NAME = "cs5535-mfd";
constexpr int SMB_BAR = 0, GPIO_BAR = 1, MFGPT_BAR = 2, PMS_BAR = 4, NR_BARS = 6;

// One chip per system: the cells point at these copies of its regions.
struct resource bar_resources[NR_BARS];

const struct mfd_cell cells[] = {
    {.name = "cs5535-smb", .num_resources = 1, .resources = &bar_resources[SMB_BAR]},
    {.name = "cs5535-gpio", .num_resources = 1, .resources = &bar_resources[GPIO_BAR]},
    {.name = "cs5535-mfgpt", .num_resources = 1, .resources = &bar_resources[MFGPT_BAR]},
    {.name = "cs5535-pms", .num_resources = 1, .resources = &bar_resources[PMS_BAR]},
};

int cs5535_mfd_probe(struct pci_dev *pdev, const struct pci_id_entry *) {
  int err = pci_enable_device(pdev);
  if (err) return err;
  for (int bar = 0; bar < NR_BARS; bar++) {
    struct resource *r = &bar_resources[bar];
    *r = {};
    r->flags = IORESOURCE_IO;
    r->start = pci_resource_start(pdev, bar);
    r->end = pci_resource_end(pdev, bar);
  }
  err = pci_request_region(pdev, PMS_BAR, DRV_NAME);
  if (err) {
    dev_err(&pdev->dev, "Failed to request PMS_BAR's IO region\n");
    pci_disable_device(pdev);
    return err;
  }
  err = mfd_add_devices(&pdev->dev, PLATFORM_DEVID_NONE, cells, (int)ARRAY_SIZE(cells), nullptr, 0, nullptr);
  if (err) {
    dev_err(&pdev->dev, "Failed to add CS5535 sub-devices: %d\n", err);
    pci_release_region(pdev, PMS_BAR);
    pci_disable_device(pdev);
    return err;
  }
  dev_info(&pdev->dev, "%zu devices registered.\n", ARRAY_SIZE(cells));
  return 0;
}

void cs5535_mfd_remove(struct pci_dev *pdev) {
  mfd_remove_devices(&pdev->dev);
  pci_release_region(pdev, PMS_BAR);
  pci_disable_device(pdev);
}

const struct pci_id_entry cs5535_mfd_ids[] = {
    PCI_DEVICE_ID_ENTRY(0x100b, 0x002b),  // CS5535
    PCI_DEVICE_ID_ENTRY(0x1022, 0x2090),  // CS5536
    {},
};

struct pci_driver_record cs5535_mfd_driver = {
    .name = DRV_NAME,
    .id_table = cs5535_mfd_ids,
    .probe = cs5535_mfd_probe,
    .remove = cs5535_mfd_remove,
};

} // namespace

static int cs5535_mfd_init(void) { return pci_register_driver(&cs5535_mfd_driver); }
fs_initcall(cs5535_mfd_init);
