// A test driver for QEMU's NVMe controller, registered only with the
// "pci_sriov_test" switch: it binds physical functions and configures their
// virtual functions through "sriov_numvfs" with the simple configure call.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/pci.h"
#include "nolvo/setup.h"

static bool sriov_test_switch;

static int __init sriov_test_setup(char *) {
  sriov_test_switch = true;
  return 1;
}
__setup("pci_sriov_test", sriov_test_setup);

static int sriov_test_probe(struct pci_dev *dev, const struct pci_id_entry *) {
  if (!dev->is_pf) return -ENODEV;
  // Firmware leaves VF BARs unprogrammed; bus-wide resource assignment will
  // place them at start-up.  Until it does, they are placed here by the
  // path SR-IOV itself uses (the VF BAR's share as the alignment).
  for (int i = PCI_IOV_RESOURCES; i <= PCI_IOV_RESOURCE_END; i++) {
    struct resource *res = &dev->resource[i];
    if (res->flags && !res->parent) pci_assign_resource(dev, i);
  }
  return 0;
}

static const struct pci_id_entry sriov_test_ids[] = {PCI_DEVICE_ID_ENTRY(0x1b36, 0x0010), {}};
static struct pci_driver_record sriov_test_driver = {
    .name = "sriov-test",
    .id_table = sriov_test_ids,
    .probe = sriov_test_probe,
    .sriov_configure = pci_sriov_configure_simple,
};

static int __init sriov_test_driver_init(void) {
  if (!sriov_test_switch) return 0;
  return pci_register_driver(&sriov_test_driver);
}
device_initcall(sriov_test_driver_init);
